local w, h = 500, 400
local grid = {}
local s = 7
for y = 0, h - 1 do
  local row = {}
  grid[y] = row
  for x = 0, w - 1 do
    s = (s * 1103515245 + 12345) % 2147483648
    if (s // 65536) % 10 < 3 then row[x] = 1 else row[x] = 0 end
  end
end
local stack = {}
local regions, biggest = 0, 0
for y = 0, h - 1 do
  for x = 0, w - 1 do
    if grid[y][x] == 0 then
      regions = regions + 1
      local top = 0
      stack[top] = y * w + x
      top = top + 1
      grid[y][x] = 2
      local area = 0
      while top > 0 do
        top = top - 1
        local p = stack[top]
        local cy = p // w
        local cx = p % w
        area = area + 1
        if cx > 0 and grid[cy][cx - 1] == 0 then grid[cy][cx - 1] = 2; stack[top] = p - 1; top = top + 1 end
        if cx < w - 1 and grid[cy][cx + 1] == 0 then grid[cy][cx + 1] = 2; stack[top] = p + 1; top = top + 1 end
        if cy > 0 and grid[cy - 1][cx] == 0 then grid[cy - 1][cx] = 2; stack[top] = p - w; top = top + 1 end
        if cy < h - 1 and grid[cy + 1][cx] == 0 then grid[cy + 1][cx] = 2; stack[top] = p + w; top = top + 1 end
      end
      if area > biggest then biggest = area end
    end
  end
end
print(regions .. " " .. biggest)
