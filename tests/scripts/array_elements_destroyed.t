// Objects made on demand in an array, destroyed in a scattered order, from
// the back and while held by another array: the rest keep their values, a
// destroyed element is made again on its next read, and the array emptied
// and filled again works alike.
int32 made = 0
define object cell
  property int32 level = 0
  made += 1
end define
cell grid[]
int32 n = 3000
int32 round = 0
loop round < 2
  made = 0
  int32 i = 0
  loop i < n
    grid[i].level = i + 1
    i++
  end loop
  cell held[]
  held[0] = grid[10]
  held[1] = grid[11]
  // Every 7th cyclically: all of them once, in a scattered order, but the
  // two held ones and the last hundred.
  int32 destroyed = 0
  i = 0
  loop i < n
    int32 k = (i * 7) % n
    if k != 10 && k != 11 && k < n - 100
      grid[k].destroy()
      destroyed++
    end if
    i++
  end loop
  int64 sum = 0
  i = n - 100
  loop i < n
    sum += grid[i].level
    i++
  end loop
  debug("round " + round + ": made " + made + ", destroyed " + destroyed + ", the last hundred sum " + sum + ", held " + held[0].level + " " + held[1].level)
  held[0].destroy()
  debug("a held element destroyed reads as new in the grid: " + grid[10].level + ", made " + made)
  // From the back.
  i = n - 1
  loop i >= n - 100
    grid[i].destroy()
    i--
  end loop
  debug("emptied from the back, a read makes one: " + grid[n - 1].level + ", made " + made)
  grid.clear()
  debug("cleared: length " + grid.length())
  round++
end loop
system.quit()
