local P = {}
P.__index = P
function P:step(dt)
  self.vy = self.vy - 9.81 * dt
  self.x = self.x + self.vx * dt
  self.y = self.y + self.vy * dt
  if self.y < 0 then
    self.y = -self.y
    self.vy = -self.vy * 0.9
    return 1
  end
  return 0
end
local ps = {}
for i = 0, 999 do
  ps[i] = setmetatable({x = i, y = 10 + i % 7, vx = (i % 11) * 0.1, vy = 0}, P)
end
local bounces = 0
for t = 1, 500 do
  for i = 0, 999 do
    bounces = bounces + ps[i]:step(0.01)
  end
end
local sx = 0
for i = 0, 999 do sx = sx + ps[i].x + ps[i].y end
print(bounces .. " " .. math.floor(sx))
