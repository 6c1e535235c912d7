// Counting loops filling an array from their count and summing it back with
// a test of each element.
int32 a[]
loop int32 i = 0 .. 999999
  a[i] = i % 7
end loop
int64 odd = 0
loop int32 i = 0 .. 999999
  if a[i] > 3
    odd += a[i]
  end if
end loop
debug("" + odd)
system.quit()
