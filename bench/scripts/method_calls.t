// Calls of a script method on an object, with an argument and a result.
define object counter
  property int32 n = 0
  method accumulate(int32 d) returns int32
    .n += d
    return .n
  end method
end define
counter c
int64 sum = 0
loop int32 i = 1 .. 3000000
  sum += c.accumulate(i & 7)
end loop
debug("" + sum)
system.quit()
