// Flood fill of a maze-like grid with an explicit stack held in an array.
int32 w = 500
int32 h = 400
int32 grid[][]
int64 s = 7
loop int32 y = 0 .. h - 1
  loop int32 x = 0 .. w - 1
    s = (s * 1103515245 + 12345) % 2147483648
    if (s / 65536) % 10 < 3
      grid[y][x] = 1
    else
      grid[y][x] = 0
    end if
  end loop
end loop
int32 stack[]
int32 regions = 0
int32 biggest = 0
loop int32 y = 0 .. h - 1
  loop int32 x = 0 .. w - 1
    if grid[y][x] == 0
      regions += 1
      int32 top = 0
      stack[top] = y * w + x
      top += 1
      grid[y][x] = 2
      int32 area = 0
      loop top > 0
        top -= 1
        int32 p = stack[top]
        int32 cy = p / w
        int32 cx = p % w
        area += 1
        if cx > 0 && grid[cy][cx - 1] == 0
          grid[cy][cx - 1] = 2
          stack[top] = p - 1
          top += 1
        end if
        if cx < w - 1 && grid[cy][cx + 1] == 0
          grid[cy][cx + 1] = 2
          stack[top] = p + 1
          top += 1
        end if
        if cy > 0 && grid[cy - 1][cx] == 0
          grid[cy - 1][cx] = 2
          stack[top] = p - w
          top += 1
        end if
        if cy < h - 1 && grid[cy + 1][cx] == 0
          grid[cy + 1][cx] = 2
          stack[top] = p + w
          top += 1
        end if
      end loop
      if area > biggest
        biggest = area
      end if
    end if
  end loop
end loop
debug("" + regions + " " + biggest)
system.quit()
