// Particle objects from a script: probability models made by ppm() and set
// by their chaining methods, models set by name in any case (an unknown
// name changes nothing), the emitters and reset. The drawing itself is
// tested on the offscreen context by the particle unit tests.
srand(5)
particle_probability_model life = ppm().range(0.5, 1.5)
particle_probability_model same = life.normal(1, 0.2)
debug("chaining answers the same model: " + (same == life))
instance texture_2d dot
  .width = 4
  .height = 4
end instance
dot.do_constant(texture.rgba, 1)
object cam
instance particle sparks
  .count = 50
  .texture = dot
end instance
cam.add(sparks)
sparks.set_model_b("CREATION", ppm().value(3), ppm().value(0))
sparks.set_model_b("lifetime", life, ppm().value(0))
sparks.set_model_b("Speed", ppm().range(1, 2), ppm().value(-0.1))
sparks.set_model_b("direction_y", ppm().value(1), ppm().value(0))
sparks.set_model_b("size", ppm().value(10), ppm().value(0))
sparks.set_model_b("color", ppm().color(0xFF8000FF), ppm().value(0))
sparks.set_model_b("unknown", ppm().value(1), ppm().value(1))
sparks.set_model("color", dot, ppm().value(0), 0, 1, ppm().value(0), -1)
sparks.do_point_emitter(0, 1, 0)
sparks.do_texture_emitter(dot)
sparks.do_model_emitter(cam, "frame", 0)
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 20
    sparks.reset()
    sparks.do_point_emitter(0, 0, 0)
  end if
  if ticks == 40
    debug("after " + ticks + " ticks: count " + sparks.count + ", texture " + sparks.texture.width + "x" + sparks.texture.height + ", burst_start " + sparks.burst_start)
    system.quit()
  end if
end method
