// Mouse garden: a swarm of coloured balls in a group that follows the mouse
// once it moves, and a ring that sits on the cursor. A ball under the
// cursor grows; pressing one brings it to the front and turns the swarm.
//
//   scripts/run examples/mouse_garden.t

system.window_title = "Mouse garden"
system.window_width = 640
system.window_height = 480
system.window_color = 0x203048FF

bool following = 0

define image ball
  .filename = "pictures/ball.tga"
  .origin_x = 16
  .origin_y = 16
  method on_mouse_enter(int32 x, int32 y, int32 buttons)
    .scale_width = 1.5
    .scale_height = 1.5
  end method
  method on_mouse_leave()
    .scale_width = 1
    .scale_height = 1
  end method
  method on_mouse_down(int32 x, int32 y, int32 buttons)
    .bring_to_front()
    swarm.angle += 30
    debug("pressed " + .nameof())
  end method
end define

// The swarm's own place is its centre; the balls sit around it.
instance group swarm
  .x = 320
  .y = 240
  instance ball red
    .tint = 0xFF5050FF
    .x = -60
  end
  instance ball yellow
    .tint = 0xFFE040FF
    .x = -30
    .y = -52
  end
  instance ball green
    .tint = 0x50E060FF
    .x = 30
    .y = -52
  end
  instance ball cyan
    .tint = 0x40D0FFFF
    .x = 60
  end
  instance ball blue
    .tint = 0x6070FFFF
    .x = 30
    .y = 52
  end
  instance ball violet
    .tint = 0xC060FFFF
    .x = -30
    .y = 52
  end
end

// Drawn last, so it stays on top; it has no handlers, so presses go
// through it to the balls.
instance image ring
  .filename = "pictures/ring.tga"
  .origin_x = 32
  .origin_y = 32
  .tint_alpha = 160
  .visible = 0
end

method on_mouse_move(int32 x, int32 y, int32 buttons)
  following = 1
  ring.visible = 1
  ring.x = x
  ring.y = y
end method

// Each tick the swarm eases a fifth of the way towards the cursor.
method on_tick()
  if following
    swarm.x += (system.cursor_x - swarm.x) / 5
    swarm.y += (system.cursor_y - swarm.y) / 5
  end if
end method

debug("mouse garden: move the mouse, press a ball")
