local p = {x = 0, y = 0}
for i = 1, 5000000 do
  p.x = p.x + 1
  p.y = (p.x + p.y) & 0xFFFFFFFF
end
if p.y >= 0x80000000 then p.y = p.y - 0x100000000 end
print(p.x .. " " .. p.y)
