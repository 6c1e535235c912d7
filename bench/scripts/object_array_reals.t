// Objects taken from an array, their real properties updated: 500 bodies
// on springs, stepped 1,000 times.
define object speck
  property real64 x = 0
  property real64 v = 0
end define
speck ps[]
loop int32 i = 0 .. 499
  ps[i].x = i * 0.5
  ps[i].v = i % 13 - 6
end loop
loop int32 pass = 1 .. 1000
  loop int32 i = 0 .. 499
    speck p = ps[i]
    p.v = p.v - p.x * 0.001
    p.x = p.x + p.v * 0.01
  end loop
end loop
real64 energy = 0
loop int32 i = 0 .. 499
  energy += ps[i].x * ps[i].x + ps[i].v * ps[i].v
end loop
int64 e = energy
debug("" + e)
system.quit()
