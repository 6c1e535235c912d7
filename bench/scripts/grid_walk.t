// A walker on a square grid kept in a flat array: each step turns by the
// cell's count (left on even, right on odd), bumps the count and moves on,
// wrapping at the edges; the grid's counts are summed at the end.
int32 size = 64
int32 grid[]
loop int32 i = 0 .. size * size - 1
  grid[i] = 0
end loop
int32 x = size / 2
int32 y = size / 2
int32 dx = 0
int32 dy = -1
loop int32 walk = 1 .. 3000000
  int32 cell = y * size + x
  int32 count = grid[cell]
  int32 t = dx
  if count % 2 == 0
    dx = dy
    dy = -t
  else
    dx = -dy
    dy = t
  end if
  grid[cell] = (count + 1) % 5
  x = (x + dx + size) % size
  y = (y + dy + size) % size
end loop
int64 sum = 0
int32 most = 0
loop int32 i = 0 .. size * size - 1
  sum += grid[i] * (i % 7 + 1)
  if grid[i] > most
    most = grid[i]
  end if
end loop
debug("" + x + " " + y + " " + sum + " " + most)
system.quit()
