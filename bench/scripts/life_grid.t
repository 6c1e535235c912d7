// Conway's life on a 120x120 torus for 60 generations, two grids swapped.
int32 w = 120
int32 h = 120
int32 a[][]
int32 b[][]
int64 s = 99
loop int32 y = 0 .. h - 1
  loop int32 x = 0 .. w - 1
    s = (s * 1103515245 + 12345) % 2147483648
    a[y][x] = (s / 65536) % 2
    b[y][x] = 0
  end loop
end loop
loop int32 g = 1 .. 60
  loop int32 y = 0 .. h - 1
    loop int32 x = 0 .. w - 1
      int32 n = 0
      loop int32 dy = -1 .. 1
        loop int32 dx = -1 .. 1
          if dx != 0 || dy != 0
            n += a[(y + dy + h) % h][(x + dx + w) % w]
          end if
        end loop
      end loop
      if n == 3 || (n == 2 && a[y][x] == 1)
        b[y][x] = 1
      else
        b[y][x] = 0
      end if
    end loop
  end loop
  loop int32 y = 0 .. h - 1
    loop int32 x = 0 .. w - 1
      a[y][x] = b[y][x]
    end loop
  end loop
end loop
int32 alive = 0
loop int32 y = 0 .. h - 1
  loop int32 x = 0 .. w - 1
    alive += a[y][x]
  end loop
end loop
debug("" + alive)
system.quit()
