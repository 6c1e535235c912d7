// Integer division and remainder by constants and by a variable.
int64 sum = 0
int32 d = 3
loop int32 i = 1 .. 3000000
  sum += i / 7 + i % 13 + i / d % 5
  d = d % 11 + 1
end loop
debug("" + sum)
system.quit()
