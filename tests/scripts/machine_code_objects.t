// Loops over arrays of objects as machine code runs them: properties read
// and changed by name (integers and reals), a property whose on_set
// handler runs at each store, a loop that meets a destroyed object and one
// that divides by zero in a method (what ran before the error, and the
// error, as the interpreter's).
define object mover
  property real64 w = 0.5
  property int32 x = 0
  property int32 vx = 1
end define
mover ms[]
int32 i = 0
loop i < 100
  mover fresh = ms[i]
  fresh.vx = i % 7 - 3
  fresh.x = i
  i += 1
end loop
int64 total = 0
real64 weight = 0
loop int32 pass = 1 .. 50
  loop int32 k = 0 .. 99
    mover m = ms[k]
    m.x += m.vx
    if m.x > 300 || m.x < -300
      m.vx = -m.vx
    end if
    m.w = m.w * 1.01 + 0.25
    total += m.x
    weight += m.w
  end loop
end loop
debug("total " + total + " weight " + weight)
int32 sets = 0
instance object counter
  property int32 level
    method on_set()
      sets += .level
      if .level % 100 == 0
        debug("on_set " + .level)
      end if
    end method
  end property
end instance
loop int32 i = 1 .. 300
  counter.level = i
end loop
debug("sets " + sets + " level " + counter.level)
ms[70].destroy()
int32 seen = 0
loop int32 k = 0 .. 99
  seen += ms[k].vx
end loop
debug("seen " + seen)
method divide_all()
  loop int32 k = 0 .. 99
    ms[k].x = ms[k].x + 1000 / (k - 80)
    seen += ms[k].x
  end loop
end method
// The error ends the handler that called it; the next tick goes on.
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 1
    divide_all()
  end if
  if ticks == 2
    debug("after a division by zero " + seen + " " + ms[79].x + " " + ms[80].x + " " + ms[81].x)
    system.quit()
  end if
end method
