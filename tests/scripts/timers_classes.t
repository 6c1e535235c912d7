// A one-shot timer fires once; a periodic one every interval until it quits.
define timer_oneshot once
  method on_timer()
    debug("one-shot fired")
  end method
end define
define timer_periodic beat
  property int32 count = 0
  method on_timer()
    .count += 1
    debug("beat " + .count)
    if .count == 3
      system.quit()
    end if
  end method
end define
once o
o.interval = 30
o.start()
beat b
b.interval = 60
b.start()
b.start()
debug("intervals " + o.interval + " and " + b.interval)
