// Bubble sort of pseudo-random numbers: passes repeated while one swapped,
// each pass a loop with a two-part condition, the largest settling last.
int32 n = 2500
int32 a[]
int64 seed = 4711
loop int32 i = 0 .. n - 1
  seed = (seed * 1103515245 + 12345) % 2147483648
  a[i] = seed % 50000
end loop
int32 swaps = 0
int32 last = n - 1
int32 swapped = 1
loop swapped == 1 && last > 0
  swapped = 0
  int32 j = 0
  loop j < last
    if a[j] > a[j + 1]
      int32 t = a[j]
      a[j] = a[j + 1]
      a[j + 1] = t
      swapped = 1
      swaps += 1
    end if
    j += 1
  end loop
  last -= 1
end loop
int64 check = 0
loop int32 i = 0 .. n - 1
  check = (check * 31 + a[i]) % 1000000007
end loop
debug("" + a[0] + " " + a[n - 1] + " " + swaps + " " + check)
system.quit()
