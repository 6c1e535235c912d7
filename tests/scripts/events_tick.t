// A top-level on_tick and a class-bound on_tick with two instances: the
// newest binding's record runs first, each instance once per tick.
int32 ticks = 0
define object ticker
  property int32 seen = 0
  method on_tick()
    .seen += 1
  end method
end define
ticker a
ticker b
method on_tick()
  ticks += 1
  if ticks == 3
    debug("top-level ticks " + ticks + ", a " + a.seen + ", b " + b.seen)
    system.quit()
  end if
end method
debug("top-level code done")
