-- Lines of comma-separated fields read by a reader object: each call of
-- its method splits a short line into a name and two numbers, adds the
-- numbers to a running total and counts the names by their length.
local Reader = {}
Reader.__index = Reader
function Reader.new() return setmetatable({total = 0, lines = 0, lengths = {}}, Reader) end
local function split(s, sep)
  local out = {}
  local start = 1
  while true do
    local i = string.find(s, sep, start, true)
    if not i then
      out[#out + 1] = string.sub(s, start)
      return out
    end
    out[#out + 1] = string.sub(s, start, i - 1)
    start = i + 1
  end
end
function Reader:read(line)
  local fields = split(line, ",")
  local a = tonumber(fields[2])
  local b = tonumber(fields[3])
  self.total = self.total + a * 3 + b
  self.lines = self.lines + 1
  local n = #fields[1]
  self.lengths[n] = (self.lengths[n] or 0) + 1
end
local r = Reader.new()
for i = 0, 119999 do
  r:read("item" .. (i % 17) .. "," .. (i % 100) .. "," .. (i % 7))
end
print(r.total .. " " .. r.lines .. " " .. (r.lengths[5] or 0) .. " " .. (r.lengths[6] or 0))
