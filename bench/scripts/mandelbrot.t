// Mandelbrot set membership counted over a grid of reals.
int32 inside = 0
int32 size = 320
loop int32 py = 0 .. size - 1
  real64 ci = py * 2.0 / size - 1.0
  loop int32 px = 0 .. size - 1
    real64 cr = px * 3.0 / size - 2.0
    real64 zr = 0
    real64 zi = 0
    int32 k = 0
    loop k < 200 && zr * zr + zi * zi <= 4.0
      real64 t = zr * zr - zi * zi + cr
      zi = 2 * zr * zi + ci
      zr = t
      k += 1
    end loop
    if k == 200
      inside += 1
    end if
  end loop
end loop
debug("" + inside)
system.quit()
