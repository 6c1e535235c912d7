local function tak(x, y, z)
  if y < x then
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
  end
  return z
end
local sum = 0
for i = 1, 4 do
  sum = sum + tak(22 + i % 2, 16, 8)
end
print(sum)
