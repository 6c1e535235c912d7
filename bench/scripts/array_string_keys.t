int32 a[]
loop int32 i = 0 .. 299999
  a["k" + i] = i
end loop
int64 sum = 0
loop int32 j = 0 .. 299999
  sum += a["k" + j]
end loop
debug("" + sum)
system.quit()
