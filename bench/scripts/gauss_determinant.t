// Determinants of generated matrices by Gaussian elimination with partial pivoting.
int32 size = 24
real64 total = 0
loop int32 round = 1 .. 150
  real64 m[][]
  loop int32 i = 0 .. size - 1
    loop int32 j = 0 .. size - 1
      m[i][j] = ((i * 7 + j * 13 + round) % 17) - 8.5 + (i == j) * 3
    end loop
  end loop
  real64 det = 1
  loop int32 col = 0 .. size - 1
    int32 piv = col
    loop int32 r = col + 1 .. size - 1
      if abs(m[r][col]) > abs(m[piv][col])
        piv = r
      end if
    end loop
    if piv != col
      loop int32 j = 0 .. size - 1
        real64 t = m[col][j]
        m[col][j] = m[piv][j]
        m[piv][j] = t
      end loop
      det = -det
    end if
    real64 p = m[col][col]
    det = det * p
    loop int32 r = col + 1 .. size - 1
      real64 f = m[r][col] / p
      loop int32 j = col .. size - 1
        m[r][j] = m[r][j] - f * m[col][j]
      end loop
    end loop
  end loop
  total += abs(det) / 1e20
  m.destroy()
end loop
int64 shown = floor(total)
debug("" + shown)
system.quit()
