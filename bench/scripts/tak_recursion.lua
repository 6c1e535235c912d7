local function tak(x, y, z)
  if y >= x then return z end
  return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
end
local sum = 0
for i = 1, 6 do sum = sum + tak(22 + i % 3, 16, 8) end
print(sum)
