// Sum of the distinct prime factors of every number below a bound, by trial
// division.
int64 total = 0
loop int32 n = 2 .. 100000
  int32 m = n
  int32 d = 2
  loop d * d <= m
    if m % d == 0
      total += d
      loop m % d == 0
        m = m / d
      end loop
    end if
    d += 1
  end loop
  if m > 1
    total += m
  end if
end loop
debug("" + total)
system.quit()
