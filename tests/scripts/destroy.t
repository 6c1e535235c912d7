// Destroying an object leaves nothing that refers to it: the focus, tweens,
// timers and queued events, instance lists, its children, object fields and
// arrays of other objects; a variable still naming it reads as no object.
define object holder
  property int32 level = 0
  property object ref
  end
end define
// The name, or null for no object (a destroyed one included).
method show(object o) returns string
  if o.is_undef()
    return o.nameof()
  end if
  return "null"
end method

// Focus, children, references from fields and arrays
holder h1
holder h2
holder kid1
holder kid2
h1.add(kid1)
h1.add(kid2)
h2.ref = h1
object seen[] = h1.parent.children()
h1.grab_focus()
debug("before: focus " + show(focus()) + ", ref " + show(h2.ref) + ", seen " + show(seen[0]))
h1.level = 100 in 200 tween linear
h1.destroy()
debug("focus after destroy: " + show(focus()))
// An element of an object array that was cleared reads as a new unnamed object.
debug("field and array references: " + show(h2.ref) + " [" + seen[0].nameof() + "]")
debug("children keep living without a parent: " + show(kid1.parent) + " " + show(kid2.parent) + " " + kid1.sibling_next().is_undef())
h2.add(kid1)
debug("and can join another parent: " + show(kid1.parent) + " " + h2.children_count())
debug("the variable reads as no object: " + h1.is_undef() + " [" + h1.nameof() + "] " + h1.children_count())
h1.rename("late")
h2.add(h1)
h1.add(kid2)
h1.set_parent(h2)
debug("methods of a destroyed object change nothing: " + h2.children_count() + " " + show(kid2.parent))
holder h3
holder h4
debug("new objects are sound: " + h3.nameof() + " " + h4.nameof() + " level " + h3.level + " " + h4.level)
// Released memory is used again only once nothing refers to it: release
// enough objects for that, then make new ones that take it over.
holder spare[]
int32 i = 0
loop i < 300
  spare[i].level = 0
  i++
end loop
spare.clear()
holder fresh[]
i = 0
loop i < 300
  fresh[i].level = 0
  i++
end loop
debug("after many releases: " + spare.length() + " " + fresh.length() + " " + show(h2.ref))

// destroy_from releases a whole subtree
holder top
holder t1
holder t2
holder t3
top.add(t1)
t1.add(t2)
top.add(t3)
top.ref = t2
object below[] = top.descendants()
top.destroy_from()
debug("destroy_from: " + top.children_count() + " children, released [" + below[0].nameof() + below[1].nameof() + below[2].nameof() + "], field " + show(top.ref) + ", top still " + show(top))

// Timers, queued events and instance lists over the next ticks
int32 ticks = 0
define timer_periodic beat
  method on_timer()
    debug("beat at tick " + ticks)
  end method
end define
define object ticker
  property object victim
  end
  method on_tick()
    debug("tick " + ticks + " " + .nameof())
    if ticks == 2 && .victim.is_undef()
      .victim.destroy()
    end if
  end method
end define
beat b
b.interval = 1
b.start()
ticker k1
ticker k2
ticker k3
// k1 destroys k3 before its turn; k2 destroys itself.
k1.victim = k3
k2.victim = k2
method on_tick()
  ticks += 1
  if ticks == 2
    // The timer's on_timer of this tick is already queued.
    b.destroy()
  end if
  if ticks == 4
    int32 total = 0
    i = 0
    loop i < 300
      total += fresh[i].level
      i++
    end loop
    debug("the tween of the destroyed object touches no new object: " + total + " " + h3.level + " " + h4.level)
    system.quit()
  end if
end method
debug("top-level code done")
