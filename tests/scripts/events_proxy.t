// A proxy lends its class's on_timer handler to the timer added to it,
// and stops once the timer is removed.
define proxy relay
  method on_timer()
    debug("relayed on_timer for " + .nameof())
  end method
end define
timer_oneshot pulse
pulse.interval = 20
relay r
r.add(pulse)
r.add(pulse)
pulse.start()
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 5
    r.remove(pulse)
    pulse.start()
  end if
  if ticks == 10
    debug("after remove: nothing relayed")
    system.quit()
  end if
end method
