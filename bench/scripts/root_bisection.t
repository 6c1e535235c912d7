// Roots of a family of cubics found by bisection: each step evaluates the
// polynomial by Horner's rule in a method of four reals and keeps the half
// where the sign changes.
method cubic(real64 x, real64 a, real64 b, real64 c) returns real64
  return ((x + a) * x + b) * x + c
end method
method root(real64 a, real64 b, real64 c) returns real64
  real64 lo = -100
  real64 hi = 100
  real64 flo = cubic(lo, a, b, c)
  loop hi - lo > 0.000000001
    real64 mid = (lo + hi) * 0.5
    real64 fmid = cubic(mid, a, b, c)
    if fmid * flo > 0
      lo = mid
      flo = fmid
    else
      hi = mid
    end if
  end loop
  return (lo + hi) * 0.5
end method
real64 sum = 0
loop int32 i = 1 .. 60000
  sum += root(i * 0.001, -2.5, i % 7 - 3)
end loop
int64 scaled = sum * 1000
debug("" + scaled)
system.quit()
