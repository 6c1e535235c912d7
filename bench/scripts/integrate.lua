local function curve(x, c)
  return x * x * (c - x) + c / (1 + x * x)
end
local total = 0.0
for m = 1, 80 do
  local c = m * 0.25
  local steps = 20000
  local h = 3.0 / steps
  local s = curve(0, c) + curve(3.0, c)
  for i = 1, steps - 1 do
    local x = i * h
    if i % 2 == 1 then
      s = s + 4 * curve(x, c)
    else
      s = s + 2 * curve(x, c)
    end
  end
  total = total + s * h / 3
end
print(math.floor(total * 1000))
