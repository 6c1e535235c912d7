// The camera, light and texture_2d classes from a script: a camera steered
// in its own frame, the light classes under both names, and texture_2d
// generators with the texture constants.
instance camera cam
end instance
cam.forward(5)
debug("forward " + cam.position_z + " look_at " + cam.look_at_z)
cam.yaw(90)
debug("yaw look_at " + cam.look_at_x + " " + cam.look_at_y + " " + cam.look_at_z + " up_y " + cam.up_y)
debug("defaults speed " + cam.speed + " fog_end " + cam.fog_end + " linear " + cam.linear_fog + " pov " + cam.pov_offset_z)
cam.attach(cam)
instance light sun
end instance
instance spotlight spot
end instance
instance light_point lamp
  .radius = 4
end instance
debug("sun diffuse " + sun.diffuse.rgba + " spot radius " + spot.radius + " lamp radius " + lamp.radius + " shadows " + sun.cast_shadows)
instance texture_2d tex
  .width = 4
  .height = 2
end instance
tex.do_constant(texture.rgba, 0.5)
tex.do_stair_step(texture.r, 4)
tex.do_horizontal_gradient(texture.add + texture.g)
tex.do_pseudo_color(color.black, color.white)
tex.do_colorize(0, color.red, 255, color.blue)
debug("texture " + tex.width + "x" + tex.height + " constants " + texture.rgb + " " + texture.subtract + " " + texture.repeat)
system.quit()
