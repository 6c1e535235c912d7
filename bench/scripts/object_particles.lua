local live = {}
local n = 4000
local sum = 0
local seed = 1
for i = 0, n - 1 do
  live[i] = {x = 0, life = i % 50 + 1}
end
for pass = 1, 60 do
  for i = 0, n - 1 do
    local p = live[i]
    p.x = p.x + p.life
    p.life = p.life - 1
    if p.life == 0 then
      sum = sum + p.x
      seed = (seed * 1103 + 12345) % 65536
      live[i] = {x = 0, life = seed % 50 + 1}
    end
  end
end
print(sum)
