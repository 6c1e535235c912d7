// An array of reals smoothed in place, pass after pass: each value becomes
// the mean of itself and its two neighbours (the left one already
// smoothed in this pass), the ends held; then a weighted sum of the values.
int32 n = 2000
real64 v[]
int64 s = 99
loop int32 i = 0 .. n - 1
  s = (s * 1103515245 + 12345) % 2147483648
  v[i] = (s / 65536) % 100
end loop
loop int32 pass = 1 .. 1200
  loop int32 i = 1 .. n - 2
    v[i] = (v[i - 1] + v[i] + v[i + 1]) / 3.0
  end loop
end loop
real64 weighted = 0.0
loop int32 i = 0 .. n - 1
  weighted += v[i] * (i % 7)
end loop
int64 rounded = weighted
debug("" + rounded)
system.quit()
