local function gcd(a, b)
  while b ~= 0 do
    local t = a % b
    a = b
    b = t
  end
  return a
end
local total = 0
for i = 1, 1500 do
  for j = 1, 400 do
    total = total + gcd(i * 7 + 3, j * 13 + 1)
  end
end
print(total)
