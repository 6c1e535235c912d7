local sum = 0
local g
for pass = 1, 40 do
  g = {}
  for y = 0, 199 do
    g[y] = {}
    for x = 0, 199 do
      g[y][x] = (x * y + pass) % 11
    end
  end
  for y = 1, 198 do
    for x = 1, 198 do
      sum = sum + g[y - 1][x] + g[y + 1][x] - g[y][x - 1]
    end
  end
end
print(sum)
