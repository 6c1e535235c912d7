// Particles as objects with a method that steps them under gravity and
// bounces them off the floor.
define object mote
  property real64 x = 0
  property real64 y = 0
  property real64 vx = 0
  property real64 vy = 0
  method advance(real64 dt) returns int32
    .vy = .vy - 9.81 * dt
    .x = .x + .vx * dt
    .y = .y + .vy * dt
    if .y < 0
      .y = -.y
      .vy = -.vy * 0.9
      return 1
    end if
    return 0
  end method
end define
mote ps[]
loop int32 i = 0 .. 999
  ps[i].x = i
  ps[i].y = 10 + i % 7
  ps[i].vx = (i % 11) * 0.1
end loop
int64 bounces = 0
loop int32 t = 1 .. 500
  loop int32 i = 0 .. 999
    bounces += ps[i].advance(0.01)
  end loop
end loop
real64 sx = 0
loop int32 i = 0 .. 999
  sx += ps[i].x + ps[i].y
end loop
int64 isx = sx
debug("" + bounces + " " + isx)
system.quit()
