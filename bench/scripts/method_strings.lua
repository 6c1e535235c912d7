local function tagged(prefix, i)
  local s = prefix .. i
  s = s .. "/"
  return s
end
local total = 0
for i = 1, 1000000 do
  local r = tagged("n", i)
  total = total + #r
end
print(total)
