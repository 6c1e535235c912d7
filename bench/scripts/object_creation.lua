local Point = {}
Point.__index = Point
function Point.new()
  return setmetatable({x = 0, y = 0}, Point)
end
local sum = 0
for i = 1, 300000 do
  local q = Point.new()
  q.x = i
  q.y = q.x & 7
  sum = sum + q.y
end
print(sum)
