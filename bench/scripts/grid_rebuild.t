// A 2-D grid cleared and built again each pass, then read by neighbours:
// rows made, grown and let go of over and over.
int32 g[][]
int64 sum = 0
loop int32 pass = 1 .. 40
  g.clear()
  loop int32 y = 0 .. 199
    loop int32 x = 0 .. 199
      g[y][x] = (x * y + pass) % 11
    end loop
  end loop
  loop int32 y = 1 .. 198
    loop int32 x = 1 .. 198
      sum += g[y - 1][x] + g[y + 1][x] - g[y][x - 1]
    end loop
  end loop
end loop
debug("" + sum)
system.quit()
