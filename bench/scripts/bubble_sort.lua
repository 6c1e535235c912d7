local n = 2500
local a = {}
local seed = 4711
for i = 0, n - 1 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  a[i] = seed % 50000
end
local swaps = 0
local last = n - 1
local swapped = 1
while swapped == 1 and last > 0 do
  swapped = 0
  local j = 0
  while j < last do
    if a[j] > a[j + 1] then
      local t = a[j]
      a[j] = a[j + 1]
      a[j + 1] = t
      swapped = 1
      swaps = swaps + 1
    end
    j = j + 1
  end
  last = last - 1
end
local check = 0
for i = 0, n - 1 do
  check = (check * 31 + a[i]) % 1000000007
end
print(a[0] .. " " .. a[n - 1] .. " " .. swaps .. " " .. check)
