local n = 3000
local a = {}
local s = 7
for i = 0, n - 1 do
  s = (s * 48271) % 2147483647
  a[i] = s % 10000
end
local swapped = true
local top = n - 1
while swapped do
  swapped = false
  for i = 0, top - 1 do
    if a[i] > a[i + 1] then
      local t = a[i]
      a[i] = a[i + 1]
      a[i + 1] = t
      swapped = true
    end
  end
  top = top - 1
end
local found = 0
for q = 0, 9999 do
  local lo, hi = 0, n - 1
  while lo <= hi do
    local mid = (lo + hi) // 2
    if a[mid] < q then lo = mid + 1 else hi = mid - 1 end
  end
  if lo < n and a[lo] == q then found = found + 1 end
end
print(a[0] .. " " .. a[n - 1] .. " " .. found)
