local n = 2000
local v = {}
local s = 99
for i = 0, n - 1 do
  s = (s * 1103515245 + 12345) % 2147483648
  v[i] = ((s // 65536) % 100) + 0.0
end
for pass = 1, 1200 do
  for i = 1, n - 2 do
    v[i] = (v[i - 1] + v[i] + v[i + 1]) / 3.0
  end
end
local weighted = 0.0
for i = 0, n - 1 do weighted = weighted + v[i] * (i % 7) end
print(math.floor(weighted))
