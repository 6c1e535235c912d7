local ps = {}
for i = 0, 499 do
  ps[i] = {x = i * 0.5, v = i % 13 - 6}
end
for step = 1, 1000 do
  for i = 0, 499 do
    local p = ps[i]
    p.v = p.v - p.x * 0.001
    p.x = p.x + p.v * 0.01
  end
end
local energy = 0
for i = 0, 499 do
  energy = energy + ps[i].x * ps[i].x + ps[i].v * ps[i].v
end
print(math.floor(energy))
