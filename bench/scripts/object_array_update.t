// Objects taken from an array, their properties read and written.
define object mover
  property int32 x = 0
  property int32 vx = 1
end define
mover movers[]
loop int32 i = 0 .. 999
  movers[i].x = i
  movers[i].vx = i % 7 + 1
end loop
int64 total = 0
loop int32 pass = 1 .. 1500
  loop int32 k = 0 .. 999
    mover m = movers[k]
    m.x += m.vx
    if m.x > 1000 || m.x < 0
      m.vx = -m.vx
    end if
    total += m.x
  end loop
end loop
debug("" + total)
system.quit()
