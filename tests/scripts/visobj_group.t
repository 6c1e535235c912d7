// The visual base classes seen through group objects: defaults and the two
// names of one field, bounds after recalculate_scene, the coordinate
// methods and their shared vector, box queries, pos_align, sibling order,
// and on_move / on_resize queued by the setters (once per dispatch). The
// scale changes only after the first on_resize was dispatched, so a slow
// first frame cannot fold the two resizes into one.
int32 resizes = 0
define group sized
  method on_resize()
    resizes += 1
    debug("on_resize " + .nameof() + " " + .width + "x" + .height + " scale " + .scale_width)
  end method
  method on_move()
    debug("on_move " + .nameof() + " " + .x)
  end method
end define
instance group scene
  .width = 400
  .height = 300
  instance group a
    .x = 10
    .y = 20
    .width = 50
    .height = 40
  end instance
  instance group b
    .x = 20
    .y = 30
    .width = 10
    .height = 10
  end instance
  instance group c
    .x = 55
    .y = 20
    .width = 30
    .height = 30
  end instance
  instance group d
    .x = 300
    .y = 200
    .width = 10
    .height = 10
    .query_inert = 1
  end instance
end instance
// The names of the objects in found, in order.
object found[]
method names() returns string
  string words = "[" + found.length() + "]"
  int32 i = 0
  loop i < found.length()
    words += " " + found[i].nameof()
    i++
  end loop
  return words
end method
method order() returns string
  string words = ""
  object kids[] = scene.children()
  int32 i = 0
  loop i < kids.length()
    words += kids[i].nameof()
    i++
  end loop
  return words
end method

group g
debug("defaults visible " + g.visible + " culled " + g.culled + " tint " + g.tint + " alpha " + g.alpha + " blendmode " + g.blendmode + " scale " + g.scale_width + " " + g.scale_height)
g.tint = 0x11223344
debug("alpha of the tint " + g.alpha + " " + g.tint_alpha)
g.alpha = 0x80
debug("tint after alpha " + g.tint)
g.clip_shape = scene
debug("clip_object is clip_shape " + (g.clip_object == scene))

recalculate_scene()
debug("a bounds " + scene.a.bb_left + " " + scene.a.bb_top + " " + scene.a.bb_right + " " + scene.a.bb_bottom)
vector p = scene.a.local_to_system(5, 6, 0)
debug("a local 5,6 is system " + p.x + " " + p.y)
vector back = scene.a.system_to_local(p.x, p.y, 0)
debug("and back " + back.x + " " + back.y)
vector p2 = scene.a.local_to_system(0, 0, 0)
debug("one vector per method " + (p == p2) + ", overwritten " + p.x)
vector delta = scene.a.system_to_local_delta(30, 40, 0, 10, 20, 0)
debug("local delta " + delta.x + " " + delta.y)

found = scene.a.query_inside()
debug("inside a " + names())
found = scene.a.query_touching()
debug("touching a " + names())
found = scene.a.query_not_touching()
debug("not touching a " + names())
found = scene.a.query_align_right(5)
debug("right edge of a within 5 " + names())
found = scene.a.query_align_top_from(scene, 0)
debug("top of a from scene " + names())
vector edge = scene.a.pos_align_right_from(scene)
debug("nearest right edge " + edge.x + " move " + edge.y)

scene.a.bring_to_front()
debug("a to front " + order())
scene.a.bring_to_front()
debug("again " + order())
scene.a.send_to_back()
scene.b.bring_forward()
debug("b forward " + order())
scene.b.send_backward()
debug("b backward " + order())

sized s
s.width = 5
s.height = 6
s.x = 3
s.x = 4
int32 ticks = 0
method on_tick()
  ticks += 1
  if resizes == 1
    if s.scale_width == 1
      s.scale_width = 2
    end if
  end if
  if resizes == 2 || ticks == 1000
    system.quit()
  end if
end method
debug("top-level code done")
