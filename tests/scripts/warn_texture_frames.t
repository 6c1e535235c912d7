// A texture whose file is missing says so once, however many frames draw
// with it, and again when its name is set again.
instance texture_2d dot
  .filename = "warn_texture_frames_absent.tga"
end instance
object scene
instance camera cam
  .width = 64
  .height = 64
  .world = scene
end instance
instance particle sparks
  .count = 20
  .texture = dot
end instance
scene.add(sparks)
sparks.set_model_b("CREATION", ppm().value(3), ppm().value(0))
sparks.set_model_b("size", ppm().value(10), ppm().value(0))
sparks.do_point_emitter(0, 0, 0)
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 5
    debug("drawn " + ticks + " frames")
    dot.filename = "warn_texture_frames_absent.tga"
  end if
  if ticks == 10
    debug("drawn " + ticks + " frames")
    system.quit()
  end if
end method
