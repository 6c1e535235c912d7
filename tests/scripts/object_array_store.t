// An array of objects: storing an object into a missing element makes no
// object of its own (no initializer runs, no extra instance gets the class's
// handlers); reading a member of a missing element makes one on demand.
int32 made = 0
define object token
  property int32 level = 0
  made += 1
  method on_tick()
    .level += 1
  end method
end define
token list[]
token a
token b
debug("made by the two variables: " + made)
list[0] = a
list[5] = b
token pair[] = {a, b}
debug("after storing three elements: " + made)
debug("elements are the stored objects: " + (list[0] == a) + " " + (list[5] == b) + " " + (pair[1] == b))
list[2].level = 7
debug("a member of a missing element makes one: " + made + ", level " + list[2].level)
token missing = list[9]
debug("reading a missing element makes one: " + made + ", is an object " + missing.is_undef())
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 3
    debug("instances ticking: a " + a.level + " b " + b.level + " made on demand " + list[2].level)
    system.quit()
  end if
end method
