// Object creation: property defaults of every number kind, strings and
// arrays, each object's own array properties, initializers from the
// base-most script class down, the built-in defaults in place before a
// script initializer runs, copies that run the initializers too, and the
// instance lists that class-bound events reach.
int32 ticks = 0
define object base
  debug("base init, n " + .n)
  property int32 n = 3
  property uint8 small = 200
  property int16 short = -300
  property int64 big = -5000000000
  property uint64 huge = 18000000000000000000
  property real32 half = 0.5
  property real64 third = 0.25
  property string s = "b"
  property object other
  end
  property int32 list[]
  end
  property string words[]
  end
  .n += 1
  method on_tick()
    debug("base tick " + .nameof())
  end method
end define
define base mid
  debug("mid init, n " + .n + ", s " + .s)
  property string s2 = "m"
end define
define mid leaf
  debug("leaf init, s2 " + .s2)
  method on_tick()
    debug("leaf tick " + .nameof())
  end method
end define
define proxy relay
  debug("relay init sees the built-in default " + .level_end)
end define

base b
debug("defaults: " + b.n + " " + b.small + " " + b.short + " " + b.big + " " + b.huge + " " + b.half + " " + b.third + " " + b.s + " " + b.other.is_undef())
debug("array properties start empty: " + b.list.length() + " " + b.words.length())
b.list[2] = 9
b.words["w"] = "word"
mid m
debug("each object has its own arrays: " + b.list.length() + " " + m.list.length() + " " + b.words["w"] + " [" + m.words["w"] + "]")
leaf l
relay r

// A copy runs the initializers, then takes the source's values.
l.n = 40
l.s = "changed"
l.list[0] = 1
leaf l2 = l.clone()
l2.rename("l2")
debug("clone: n " + l2.n + ", s " + l2.s + ", own new array " + l2.list.length() + ", parent " + l2.parent.is_undef())

// Instance lists: the base binding reaches every object of base and the
// classes derived from it, the leaf binding only leaf objects; a destroyed
// object is in no list.
object plain
l.destroy()
method on_tick()
  ticks += 1
  if ticks == 1
    system.quit()
  end if
end method
