local size = 64
local grid = {}
for i = 0, size * size - 1 do
  grid[i] = 0
end
local x = size // 2
local y = size // 2
local dx = 0
local dy = -1
for walk = 1, 3000000 do
  local cell = y * size + x
  local count = grid[cell]
  local t = dx
  if count % 2 == 0 then
    dx = dy
    dy = -t
  else
    dx = -dy
    dy = t
  end
  grid[cell] = (count + 1) % 5
  x = (x + dx + size) % size
  y = (y + dy + size) % size
end
local sum = 0
local most = 0
for i = 0, size * size - 1 do
  sum = sum + grid[i] * (i % 7 + 1)
  if grid[i] > most then
    most = grid[i]
  end
end
print(x .. " " .. y .. " " .. sum .. " " .. most)
