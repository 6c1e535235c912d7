local pi = 0.0
local sign = 4.0
local x = 0.5
local y = 1.0
for k = 0, 5000000 do
  pi = pi + sign / (2 * k + 1)
  sign = -sign
  x = x * 3.7 * (1 - x)
  y = y * 0.999999 + x / 3
end
print(string.format("%#g %#g %#g", pi, x, y))
