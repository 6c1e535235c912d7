// Insertion sort of pseudo-random numbers: array reads and writes in a loop
// whose condition has two parts.
int32 n = 3000
int32 a[]
int64 seed = 12345
loop int32 i = 0 .. n - 1
  seed = (seed * 1103515245 + 12345) % 2147483648
  a[i] = seed % 100000
end loop
loop int32 i = 1 .. n - 1
  int32 v = a[i]
  int32 j = i - 1
  loop j >= 0 && a[j] > v
    a[j + 1] = a[j]
    j -= 1
  end loop
  a[j + 1] = v
end loop
int64 check = 0
loop int32 i = 0 .. n - 1
  check = (check * 31 + a[i]) % 1000000007
end loop
debug("" + a[0] + " " + a[n / 2] + " " + a[n - 1] + " " + check)
system.quit()
