int64 sum = 0
loop int32 i = 1 .. 30000000
  sum += i * 3
end loop
debug("" + sum)
system.quit()
