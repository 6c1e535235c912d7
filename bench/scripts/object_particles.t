// A spark list: each pass moves every live spark, destroys the ones
// whose life ran out and makes new ones in their slots, so objects are made
// and destroyed all the time in no particular order.
define object spark
  property int32 x = 0
  property int32 life = 0
end define
spark live[]
int32 n = 4000
int64 sum = 0
int32 seed = 1
loop int32 i = 0 .. n - 1
  live[i].life = i % 50 + 1
end loop
loop int32 pass = 1 .. 60
  loop int32 i = 0 .. n - 1
    spark p = live[i]
    p.x += p.life
    p.life -= 1
    if p.life == 0
      sum += p.x
      p.destroy()
      seed = (seed * 1103 + 12345) % 65536
      live[i].life = seed % 50 + 1
    end if
  end loop
end loop
debug("" + sum)
system.quit()
