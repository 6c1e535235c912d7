local w, h = 120, 120
local a, b = {}, {}
local s = 99
for y = 0, h - 1 do
  a[y] = {}; b[y] = {}
  for x = 0, w - 1 do
    s = (s * 1103515245 + 12345) % 2147483648
    a[y][x] = (s // 65536) % 2
    b[y][x] = 0
  end
end
for g = 1, 60 do
  for y = 0, h - 1 do
    for x = 0, w - 1 do
      local n = 0
      for dy = -1, 1 do
        for dx = -1, 1 do
          if dx ~= 0 or dy ~= 0 then
            n = n + a[(y + dy + h) % h][(x + dx + w) % w]
          end
        end
      end
      if n == 3 or (n == 2 and a[y][x] == 1) then b[y][x] = 1 else b[y][x] = 0 end
    end
  end
  for y = 0, h - 1 do
    for x = 0, w - 1 do a[y][x] = b[y][x] end
  end
end
local alive = 0
for y = 0, h - 1 do for x = 0, w - 1 do alive = alive + a[y][x] end end
print(alive)
