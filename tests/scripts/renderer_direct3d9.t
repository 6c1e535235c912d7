// A publication asking for the Direct3D 9 renderer runs on it: particles
// are drawn through that device for a number of frames (the drawing itself
// is checked by readback in the device tests).
instance texture_2d dot
  .width = 4
  .height = 4
end instance
dot.do_constant(texture.rgba, 1)
object cam
instance particle sparks
  .count = 20
  .texture = dot
end instance
cam.add(sparks)
sparks.set_model_b("CREATION", ppm().value(3), ppm().value(0))
sparks.set_model_b("size", ppm().value(10), ppm().value(0))
sparks.do_point_emitter(0, 0, 0)
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 10
    debug("drawn " + ticks + " frames")
    system.quit()
  end if
end method
