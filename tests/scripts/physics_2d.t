// Two boxes in a world without gravity: the left one is pushed into the
// right one; both get on_collision_start every step they touch and one
// on_collision_end in the first step after they part. A pinned disc stays
// where it was put; the world's width and height move its walls.
int32 ended = 0
define body_2d crate
  property int32 starts = 0
  method on_collision_start()
    .starts += 1
    if .starts == 1
      debug(.nameof() + " starts touching")
    end if
  end method
  method on_collision_end()
    debug(.nameof() + " stops touching after " + .starts + " steps in contact")
    ended += 1
    if ended == 2
      debug("pin at " + w.pin.x + " " + w.pin.y + ", friction read back " + w.left.friction)
      system.quit()
    end if
  end method
end define
instance world_2d w
  .width = 800
  .height = 600
  instance crate left
    .width = 100
    .height = 100
    .friction = 1.5
  end instance
  instance crate right
    .width = 100
    .height = 100
    .friction = 1
  end instance
  instance body_2d pin
    .type = 1
    .width = 60
    .height = 60
    .is_fixed = 1
  end instance
end instance
w.left.set_position(200, 300)
w.right.set_position(400, 300)
w.pin.set_position(600, 100)
w.pin.is_fixed = 1
w.left.add_rel_force(1, 0, 50000)
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 2000
    debug("no contact ended")
    system.quit()
  end if
end method
