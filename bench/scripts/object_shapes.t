// Figures of three kinds, each a subclass whose initializer sets several
// properties from a running count and builds a text, kept in a window of
// the 500 newest: each turn makes one, reads it and its neighbour through
// their properties and a method, and destroys the oldest, so objects of
// different sizes are made and destroyed all the time.
int32 counter = 0
int32 span = 500
int64 total = 0
define object figure
  property int32 serial = 0
  property int32 side = 0
  property string title = ""
  counter += 1
  .serial = counter
  .side = counter % 13 + 1
  method area() returns int32
    return .side * .side
  end method
end define
define figure carton
  property int32 depth = 0
  property int32 hue = 0
  .depth = .side + 2
  .hue = .serial & 255
  .title = "box" + .hue
end define
define figure ring
  property real64 radius = 0
  .radius = .side * 0.5
  .title = "ring"
end define
define carton crate
  property int32 weight = 0
  property int32 stamp = 0
  .weight = .depth * 3
  .stamp = .serial % 1000
end define
figure window[]
loop int32 turn = 0 .. 149999
  int32 kind = turn % 3
  int32 slot = turn % span
  if turn >= span
    window[slot].destroy()
  end if
  if kind == 0
    carton b
    total += b.depth + b.hue + b.title.length()
    window[slot] = b
  elseif kind == 1
    ring d
    int32 r = d.radius
    total += r + d.title.length()
    window[slot] = d
  else
    crate c
    total += c.weight + c.stamp + c.depth
    window[slot] = c
  end if
  figure s = window[slot]
  total += s.area() + s.serial % 7
  if turn > 0
    total += window[(turn - 1) % span].side
  end if
end loop
debug("" + total + " " + counter)
system.quit()
