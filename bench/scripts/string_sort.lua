local n = 2000
local a = {}
local seed = 4242
for i = 0, n - 1 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  a[i] = "k" .. (seed % 100000)
end
for i = 1, n - 1 do
  local v = a[i]
  local j = i - 1
  while j >= 0 and a[j] > v do
    a[j + 1] = a[j]
    j = j - 1
  end
  a[j + 1] = v
end
local same = 0
for i = 1, n - 1 do
  if a[i] == a[i - 1] then same = same + 1 end
end
print(a[0] .. " " .. a[n // 2] .. " " .. a[n - 1] .. " " .. same)
