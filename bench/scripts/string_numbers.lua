local sum = 0
local below = 0
local same = 0
for i = 1, 300000 do
  local s = tostring(i)
  local n = math.tointeger(tonumber(s))
  sum = sum + n
  if s < "5" then
    below = below + 1
  end
  if n == i and s == tostring(n) then
    same = same + 1
  end
end
print(sum .. " " .. below .. " " .. same)
