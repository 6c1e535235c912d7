// Numeric integration by Simpson's rule of a function given as a method of
// reals, over many intervals, and the area summed over a family of them.
method curve(real64 x, real64 c) returns real64
  return x * x * (c - x) + c / (1 + x * x)
end method
real64 total = 0
loop int32 m = 1 .. 80
  real64 c = m * 0.25
  int32 steps = 20000
  real64 h = 3.0 / steps
  real64 s = curve(0, c) + curve(3.0, c)
  loop int32 i = 1 .. steps - 1
    real64 x = i * h
    if i % 2 == 1
      s += 4 * curve(x, c)
    else
      s += 2 * curve(x, c)
    end if
  end loop
  total += s * h / 3
end loop
int64 scaled = total * 1000
debug("" + scaled)
system.quit()
