local function fmt(x)
  if x == math.floor(x) and math.abs(x) < 1e15 then return string.format("%d", x) end
  return string.format("%.6g", x)
end
local lines = {}
for i = 0, 1999 do
  local a = i * 0.25
  local b = (i * 37) % 1000
  local c = 1000.0 / (i + 1)
  lines[i] = fmt(a) .. "," .. b .. "," .. fmt(c)
end
local sa, sb, sc = 0.0, 0, 0.0
for pass = 1, 20 do
  for i = 0, 1999 do
    local s = lines[i]
    local p = s:find(",", 1, true)
    local rest = s:sub(p + 1)
    local q = rest:find(",", 1, true)
    sa = sa + tonumber(s:sub(1, p - 1))
    sb = sb + math.tointeger(tonumber(rest:sub(1, q - 1)))
    sc = sc + tonumber(rest:sub(q + 1))
  end
end
print(string.format("%d %d %d", math.floor(sa), sb, math.floor(sc)))
