// Cheapest path from the top-left to the bottom-right corner of a grid of
// cell costs, moving right or down: a table of best costs filled row by row
// by dynamic programming, then the path walked back from the corner.
int64 s = 12345
int32 w = 300
int32 h = 300
int32 cost[][]
loop int32 y = 0 .. h - 1
  loop int32 x = 0 .. w - 1
    s = (s * 1103515245 + 12345) % 2147483648
    cost[y][x] = 1 + (s / 65536) % 9
  end loop
end loop
int32 best[][]
int64 total = 0
loop int32 round = 1 .. 6
  best[0][0] = cost[0][0] + round
  loop int32 x = 1 .. w - 1
    best[0][x] = best[0][x - 1] + cost[0][x]
  end loop
  loop int32 y = 1 .. h - 1
    best[y][0] = best[y - 1][0] + cost[y][0]
    loop int32 x = 1 .. w - 1
      int32 up = best[y - 1][x]
      int32 left = best[y][x - 1]
      if up < left
        best[y][x] = up + cost[y][x]
      else
        best[y][x] = left + cost[y][x]
      end if
    end loop
  end loop
  int32 y = h - 1
  int32 x = w - 1
  int32 steps = 0
  loop y > 0 || x > 0
    if y == 0
      x -= 1
    elseif x == 0
      y -= 1
    elseif best[y - 1][x] < best[y][x - 1]
      y -= 1
    else
      x -= 1
    end if
    steps += 1
  end loop
  total += best[h - 1][w - 1] + steps
end loop
debug("" + total)
system.quit()
