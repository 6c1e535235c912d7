int64 sum = 0
loop int32 i = 1 .. 30000000
  sum += i
end loop
debug("" + sum)
system.quit()
