// Ball drop: ten balls; click anywhere to drop one from that spot. Balls fall, bounce
// off each other and the walls; a ball that strikes one of the three rings
// scores a point, throws sparks and sends the ring to a new place.
//
//   scripts/run examples/physics_game.t

system.window_title = "Ball drop"
system.window_width = 640
system.window_height = 480
system.window_color = 0x102030FF

int32 score = 0
int32 dropped = 0
int32 ticks = 0

instance style big
  .family = "DejaVu Sans"
  .fontsize = 20
  .bold = 700
  .fontcolor = 0xFFE070FF
end instance

instance text board
  .style = big
  .x = 16
  .y = 10
  .width = 600
  .height = 30
  .text = "Score 0   balls left 10"
end instance

int32 balls_left = 10

method show_score()
  string left = "   balls left " + balls_left
  if balls_left == 0
    left = "   no balls left: game over"
  end if
  board.text = "Score " + score + left
end method

// The sparks live in a small 3D world seen by a camera that covers the
// window; one unit there is one pixel, centred, with y upwards.
object sky
instance camera eye
  .width = 640
  .height = 480
  .world = sky
  .position_z = 895.7
end instance
instance texture_2d dot
  .filename = "pictures/ball.tga"
end instance
instance particle sparks
  .count = 120
  .texture = dot
  .burst_start = 1
end instance
sky.add(sparks)
sparks.set_model_b("creation", ppm().value(0), ppm().value(0))
sparks.set_model_b("lifetime", ppm().range(0.4, 0.9), ppm().value(0))
sparks.set_model_b("speed", ppm().range(80, 260), ppm().value(-150))
sparks.set_model_b("direction_x", ppm().range(-1, 1), ppm().value(0))
sparks.set_model_b("direction_y", ppm().range(-0.4, 1), ppm().value(-2))
sparks.set_model_b("size", ppm().range(120, 200), ppm().value(-160))
sparks.set_model_b("color", ppm().color(0xFFD040FF), ppm().value(0))
int32 burst_until = 0

// Throws one burst of sparks from a window point.
method burst(real32 x, real32 y)
  sparks.do_point_emitter(x - 320, 240 - y, 0)
  sparks.set_model_b("creation", ppm().value(1000), ppm().value(0))
  burst_until = ticks + 2
end method

// A ring that moves when hit. It stays put (fixed) between hits, and after a
// hit it rests a moment so that one bounce scores once.
define body_2d target
  property int32 quiet_until = 0
  .type = 1
  .width = 64
  .height = 64
  .is_fixed = 1
  instance image look
    .filename = "pictures/ring.tga"
    .origin_x = 32
    .origin_y = 32
  end instance
  method move_to(real32 x, real32 y)
    .is_fixed = 0
    .set_position(x, y)
    .is_fixed = 1
  end method
  method on_collision_start()
    if ticks < .quiet_until
      return
    end if
    .quiet_until = ticks + 40
    score += 1
    show_score()
    burst(.x, .y)
    debug("hit " + .nameof() + ", score " + score)
    .move_to(80 + rand(480), 140 + rand(220))
  end method
end define

define body_2d ball
  .type = 1
  .width = 28
  .height = 28
  .mass = 1
  .friction = 0.999
  instance image look
    .filename = "pictures/ball.tga"
    .origin_x = 16
    .origin_y = 16
    .scale_width = 0.9
    .scale_height = 0.9
  end instance
end define

instance world_2d field
  .width = 640
  .height = 480
  .gravity = 400
  instance target ring_a
    .look.tint = 0xFF6060FF
  end instance
  instance target ring_b
    .look.tint = 0x60FF80FF
  end instance
  instance target ring_c
    .look.tint = 0x60A0FFFF
  end instance
end instance
field.ring_a.move_to(140, 330)
field.ring_b.move_to(320, 250)
field.ring_c.move_to(500, 340)

int32 colours[] = {0xFF5050FF, 0xFFE040FF, 0x50E060FF, 0x40D0FFFF, 0xC060FFFF}
method on_mouse_down(int32 x, int32 y, int32 buttons)
  if balls_left == 0
    return
  end if
  // Each press makes a new ball in the world.
  ball b
  field.add(b)
  b.look.tint = colours[dropped % 5]
  b.set_position(x, y)
  dropped += 1
  balls_left -= 1
  show_score()
end method

method on_tick()
  ticks += 1
  if ticks == burst_until
    sparks.set_model_b("creation", ppm().value(0), ppm().value(0))
  end if
end method

debug("ball drop: click to drop balls onto the rings")
