define object point
  property int32 x = 0
  property int32 y = 0
end define
point p
loop int32 i = 1 .. 5000000
  p.x = p.x + 1
  p.y = p.x + p.y
end loop
debug("" + p.x + " " + p.y)
system.quit()
