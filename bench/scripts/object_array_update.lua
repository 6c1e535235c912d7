local movers = {}
for i = 0, 999 do
  movers[i] = {x = i, vx = i % 7 + 1}
end
local total = 0
for pass = 1, 1500 do
  for k = 0, 999 do
    local m = movers[k]
    m.x = m.x + m.vx
    if m.x > 1000 or m.x < 0 then
      m.vx = -m.vx
    end
    total = total + m.x
  end
end
print(total)
