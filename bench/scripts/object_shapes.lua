-- Figures of three kinds, each a subclass whose constructor sets several
-- fields from a running count and builds a text, kept in a window of the
-- 500 newest: each turn makes one, reads it and its neighbour, and drops
-- the oldest.
local counter = 0
local Figure = {}
Figure.__index = Figure
local function figure_init(o)
  counter = counter + 1
  o.serial = counter
  o.side = counter % 13 + 1
  o.title = ""
  return o
end
function Figure:area()
  return self.side * self.side
end
local Carton = setmetatable({}, {__index = Figure})
Carton.__index = Carton
local function carton_init(o)
  figure_init(o)
  o.depth = o.side + 2
  o.hue = o.serial & 255
  o.title = "box" .. o.hue
  return o
end
function Carton.new()
  return carton_init(setmetatable({serial = 0, side = 0, title = "", depth = 0, hue = 0}, Carton))
end
local Ring = setmetatable({}, {__index = Figure})
Ring.__index = Ring
function Ring.new()
  local o = figure_init(setmetatable({serial = 0, side = 0, title = "", radius = 0.0}, Ring))
  o.radius = o.side * 0.5
  o.title = "ring"
  return o
end
local Crate = setmetatable({}, {__index = Carton})
Crate.__index = Crate
function Crate.new()
  local o = carton_init(setmetatable({serial = 0, side = 0, title = "", depth = 0, hue = 0, weight = 0, stamp = 0}, Crate))
  o.weight = o.depth * 3
  o.stamp = o.serial % 1000
  return o
end
local window = {}
local span = 500
local total = 0
for turn = 0, 149999 do
  local slot = turn % span
  window[slot] = nil
  local kind = turn % 3
  local s
  if kind == 0 then
    local b = Carton.new()
    total = total + b.depth + b.hue + #b.title
    s = b
  elseif kind == 1 then
    local d = Ring.new()
    local r = math.floor(d.radius)
    total = total + r + #d.title
    s = d
  else
    local c = Crate.new()
    total = total + c.weight + c.stamp + c.depth
    s = c
  end
  window[slot] = s
  total = total + s:area() + s.serial % 7
  if turn > 0 then
    total = total + window[(turn - 1) % span].side
  end
end
print(total .. " " .. counter)
