// Classes that appear while objects exist: objects made afterwards have the
// layout and defaults of the classes as they are then, and blocks used
// before start again from the defaults.
define object point
  property int32 x = 3
  property real64 r = 0.5
end define
point a
a.x = 40
debug("a " + a.x + " " + a.r + " " + a.sizeof())
eval("define point point3\n  property int32 z = 5\n  property string title = \"p3\"\nend define")
eval("point3 c\ndebug(\"c \" + c.x + \" \" + c.r + \" \" + c.z + \" \" + c.title + \" \" + c.sizeof())")
loop int32 i = 1 .. 3
  point p
  debug("p " + p.x + " " + p.r)
  p.x = 99
  p.destroy()
end loop
eval("define point3 point4\n  property int64 w = -7\nend define\npoint4 e\ndebug(\"e \" + e.x + \" \" + e.z + \" \" + e.w + \" \" + e.title + \" \" + e.sizeof())")
eval("point3 f\ndebug(\"f \" + f.x + \" \" + f.z + \" \" + f.title)")
debug("a still " + a.x + " " + a.sizeof())
system.quit()
