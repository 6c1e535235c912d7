local inside = 0
local size = 320
for py = 0, size - 1 do
  local ci = py * 2.0 / size - 1.0
  for px = 0, size - 1 do
    local cr = px * 3.0 / size - 2.0
    local zr, zi, k = 0.0, 0.0, 0
    while k < 200 and zr * zr + zi * zi <= 4.0 do
      local t = zr * zr - zi * zi + cr
      zi = 2 * zr * zi + ci
      zr = t
      k = k + 1
    end
    if k == 200 then inside = inside + 1 end
  end
end
print(inside)
