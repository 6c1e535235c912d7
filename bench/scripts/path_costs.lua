-- Cheapest path from the top-left to the bottom-right corner of a grid of
-- cell costs, moving right or down: a table of best costs filled row by row
-- by dynamic programming, then the path walked back from the corner.
local w, h = 300, 300
local cost, best = {}, {}
local s = 12345
for y = 0, h - 1 do
  cost[y] = {}
  best[y] = {}
  for x = 0, w - 1 do
    s = (s * 1103515245 + 12345) % 2147483648
    cost[y][x] = 1 + (s // 65536) % 9
  end
end
local total = 0
for round = 1, 6 do
  best[0][0] = cost[0][0] + round
  for x = 1, w - 1 do
    best[0][x] = best[0][x - 1] + cost[0][x]
  end
  for y = 1, h - 1 do
    best[y][0] = best[y - 1][0] + cost[y][0]
    for x = 1, w - 1 do
      local up = best[y - 1][x]
      local left = best[y][x - 1]
      if up < left then
        best[y][x] = up + cost[y][x]
      else
        best[y][x] = left + cost[y][x]
      end
    end
  end
  local y, x, steps = h - 1, w - 1, 0
  while y > 0 or x > 0 do
    if y == 0 then
      x = x - 1
    elseif x == 0 then
      y = y - 1
    elseif best[y - 1][x] < best[y][x - 1] then
      y = y - 1
    else
      x = x - 1
    end
    steps = steps + 1
  end
  total = total + best[h - 1][w - 1] + steps
end
print(total)
