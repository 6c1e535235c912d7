; a bouncing ball with a class of its own
define object ball
  property int32 x, int32 y = 10, 20
  property real32 speed = 1.5
  property int32 hits = 0
  event bounced(int32 side)
  method on_tick()
    .x += 1
    if .x > 640
      raise .bounced(1)
    elseif .x < 0
      .hits++
    end if
  end method
end define
ball b
