// Scene 3D: a small world of primitives seen through a camera: a floor, a
// marbled box, a gold sphere, a spinning torus and a cone, lit by an
// ambient light, a sun and a blue lamp. Drag with the mouse to walk the
// camera around the scene (left and right) and up and down over it.
//
//   scripts/run examples/scene_3d.t

system.window_title = "Scene 3D"
system.window_width = 640
system.window_height = 480
system.window_color = 0x182030FF

// A texture made by the script: fractal noise coloured like marble.
instance texture_2d marble
  .width = 128
  .height = 128
end
marble.do_perlin(texture.rgb, 0.5, 2, 6)
marble.do_colorize(0, 0x30201AFF, 140, 0xB07850FF, 255, 0xF8E8D0FF)

instance material marbled
  .ambient = 0x404040FF
  .diffuse = 0xFFFFFFFF
  .specular = 0x000000FF
  .diffuse_map = marble
end

instance material floor_paint
  .ambient = 0x202830FF
  .diffuse = 0x5A7A5AFF
  .specular = 0x000000FF
end

// The world the camera shows: a plain object whose children are the lights
// and the solids. 3D coordinates: x to the right, y up, z towards the viewer.
instance object scene
  instance light_ambient fill
    .ambient = 0x303038FF
  end
  // A directional light shines from its position towards the origin.
  instance light sun
    .x = 4
    .y = 6
    .z = 5
    .diffuse = 0xFFF4E0FF
    .specular = 0xFFFFFFFF
  end
  // A point light lights what is near it, fading with distance.
  instance light_point lamp
    .x = -3
    .y = 1.5
    .z = 1
    .diffuse = 0x3060FFFF
    .radius = 3
  end
  instance plane floor
    .x_length = 10
    .y_length = 10
    .rotate_x = -90
    .material = floor_paint
  end
  instance box crate
    .x = -1.6
    .y = 0.6
    .x_length = 1.2
    .y_length = 1.2
    .z_length = 1.2
    .rotate_y = 25
    .material = marbled
  end
  instance sphere ball
    .x = 1.5
    .y = 0.7
    .z = 0.3
    .x_radius = 0.7
    .y_radius = 0.7
    .z_radius = 0.7
    .nx = 32
    .ny = 24
    .is_smoothed = 1
    .material = material.gold
  end
  instance torus ring
    .y = 1.6
    .z = -1.5
    .inner_radius = 0.15
    .outer_radius = 0.6
    .nx = 32
    .ny = 16
    .is_smoothed = 1
    .material = material.ruby
  end
  instance cone spike
    .x = 0.2
    .y = 0.5
    .z = 1.6
    .bottom_radius = 0.4
    .height = 1
    .is_smoothed = 1
    .material = material.turquoise
  end
end

// The camera is a 2D object that fills the window and shows the world.
instance camera eye
  .width = 640
  .height = 480
  .field_of_view = 40
  .world = scene
end

// The camera circles the point it looks at: yaw turns around the scene,
// pitch raises the camera over it (both in degrees).
real64 yaw = 20
real64 pitch = 25
real64 distance = 9
int32 last_x = 0
int32 last_y = 0
bool dragging = 0

method place_camera()
  real64 a = yaw * 3.14159265 / 180
  real64 b = pitch * 3.14159265 / 180
  eye.look_at_x = 0
  eye.look_at_y = 0.6
  eye.look_at_z = 0
  eye.position_x = distance * sin(a) * cos(b)
  eye.position_y = 0.6 + distance * sin(b)
  eye.position_z = distance * cos(a) * cos(b)
end method

method on_mouse_down(int32 x, int32 y, int32 buttons)
  dragging = 1
  last_x = x
  last_y = y
end method

method on_mouse_up(int32 x, int32 y, int32 buttons)
  dragging = 0
end method

method on_mouse_move(int32 x, int32 y, int32 buttons)
  if dragging
    yaw -= (x - last_x) / 2.0
    pitch += (y - last_y) / 2.0
    if pitch < 5
      pitch = 5
    end if
    if pitch > 80
      pitch = 80
    end if
    last_x = x
    last_y = y
    place_camera()
  end if
end method

// The torus tumbles on its own.
method on_tick()
  scene.ring.rotate_x += 1
  scene.ring.rotate_y += 2
end method

place_camera()
debug("scene 3d: drag with the mouse to turn around the scene")
