// Products of square matrices kept in flat arrays: three loops deep, an
// element read by a computed key in the innermost.
int32 n = 60
real64 a[]
real64 b[]
real64 c[]
loop int32 i = 0 .. n * n - 1
  a[i] = (i % 17) * 0.25
  b[i] = (i % 13) * 0.5 - 1
end loop
real64 trace = 0
loop int32 round = 1 .. 12
  loop int32 r = 0 .. n - 1
    loop int32 col = 0 .. n - 1
      real64 s = 0
      loop int32 k = 0 .. n - 1
        s += a[r * n + k] * b[k * n + col]
      end loop
      c[r * n + col] = s
    end loop
  end loop
  loop int32 i = 0 .. n - 1
    trace += c[i * n + i]
  end loop
end loop
int64 scaled = trace * 8
debug("" + scaled)
system.quit()
