-- Products of square matrices kept in flat arrays: three loops deep, an
-- element read by a computed key in the innermost.
local n = 60
local a, b, c = {}, {}, {}
for i = 0, n * n - 1 do
  a[i] = (i % 17) * 0.25
  b[i] = (i % 13) * 0.5 - 1
end
local trace = 0
for round = 1, 12 do
  for r = 0, n - 1 do
    for col = 0, n - 1 do
      local s = 0
      for k = 0, n - 1 do
        s = s + a[r * n + k] * b[k * n + col]
      end
      c[r * n + col] = s
    end
  end
  for i = 0, n - 1 do
    trace = trace + c[i * n + i]
  end
end
print(math.floor(trace * 8))
