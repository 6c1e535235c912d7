// A new object of a script class per step, its initializer run, two
// properties written and read.
define object point
  property int32 x = 0
  property int32 y = 0
end define
int64 sum = 0
loop int32 i = 1 .. 300000
  point q
  q.x = i
  q.y = q.x & 7
  sum += q.y
end loop
debug("" + sum)
system.quit()
