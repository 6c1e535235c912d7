local n = 21
local weights, left = {}, {}
local s = 11
for i = 0, n - 1 do
  s = (s * 1103515245 + 12345) % 2147483648
  weights[i] = 1 + (s // 65536) % 40
end
left[n] = 0
for j = 0, n - 1 do
  local i = n - 1 - j
  left[i] = left[i + 1] + weights[i]
end
local function search(i, sum, target)
  if sum == target then return 1 end
  if i >= n or sum + left[i] < target then return 0 end
  local count = 0
  if sum + weights[i] <= target then
    count = count + search(i + 1, sum + weights[i], target)
  end
  count = count + search(i + 1, sum, target)
  return count
end
local total = 0
for k = 1, 3 do total = total + search(0, 0, left[0] // 2 + k) end
print(total)
