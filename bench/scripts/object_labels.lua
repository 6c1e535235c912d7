local Spot = {}
Spot.__index = Spot
function Spot.new() return setmetatable({name = "", x = 0, y = 0}, Spot) end
function Spot:tag() return self.name .. "@" .. self.x .. "," .. self.y end
local spots = {}
local names = {"north", "south", "east", "west", "centre"}
for i = 0, 999 do
  local s = Spot.new()
  s.name = names[i % 5 + 1]
  s.x = (i * 37) % 101
  s.y = (i * 53) % 89
  spots[i] = s
end
local seen = {}
local total, distinct = 0, 0
for pass = 1, 1000 do
  for i = 0, 999 do
    local l = spots[i]:tag()
    total = total + #l
    if (seen[l] or 0) == 0 then distinct = distinct + 1 end
    seen[l] = (seen[l] or 0) + 1
  end
end
print(total .. " " .. distinct)
