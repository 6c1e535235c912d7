// A few bodies pulling on each other, stepped in time with reals.
real64 px[]
real64 py[]
real64 vx[]
real64 vy[]
real64 mass[]
int32 n = 6
loop int32 i = 0 .. n - 1
  px[i] = i * 1.5
  py[i] = (i % 3) * 2.0 - 1.0
  vx[i] = 0.0
  vy[i] = 0.1 * i
  mass[i] = 1.0 + i * 0.25
end loop
real64 dt = 0.001
loop int32 tick = 1 .. 40000
  loop int32 i = 0 .. n - 1
    real64 ax = 0.0
    real64 ay = 0.0
    loop int32 j = 0 .. n - 1
      if j != i
        real64 dx = px[j] - px[i]
        real64 dy = py[j] - py[i]
        real64 d2 = dx * dx + dy * dy + 0.01
        real64 inv = mass[j] / (d2 * sqrt(d2))
        ax += dx * inv
        ay += dy * inv
      end if
    end loop
    vx[i] += ax * dt
    vy[i] += ay * dt
  end loop
  loop int32 i = 0 .. n - 1
    px[i] += vx[i] * dt
    py[i] += vy[i] * dt
  end loop
end loop
real64 e = 0.0
loop int32 i = 0 .. n - 1
  e += mass[i] * (vx[i] * vx[i] + vy[i] * vy[i])
end loop
debug(format_decimal(e, 6))
system.quit()
