int32 a[]
loop int32 i = 0 .. 999999
  a[i] = i
end loop
int64 sum = 0
loop int32 j = 0 .. 999999
  sum += a[j]
end loop
debug("" + sum)
system.quit()
