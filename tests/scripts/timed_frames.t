// A timed call written in a method runs after the method returned: it gets
// the values its parameters and locals had when it was scheduled, objects,
// strings and arrays alike, each valid until it runs.
instance group panel
end instance
method later(group g, string words, int32 n)
  debug("later: " + g + " " + g.nameof() + ", " + words + ", " + n)
end method
method with_local()
  group mine = panel
  string note = "local " + "text"
  int32 n = 5
  later(mine, note, n) in 20
  // Changes after the scheduling are not seen by the block.
  note = note + " changed"
  n = 6
end method
with_local()
method with_parameters(group p, string s)
  later(p, s, 7) in 40
end method
with_parameters(panel, "param" + "eter")
// Each scheduling keeps its own values.
method counted(int32 i)
  debug("counted " + i) in 60 + i * 10
end method
loop int32 i = 1 .. 3
  counted(i)
end loop
// A local array and its elements.
method with_array()
  int32 xs[]
  xs[0] = 10
  xs[1] = 11
  debug("array " + xs[0] + " " + xs[1] + " of " + xs.length()) in 100
end method
with_array()
// Members of the object a method of a class runs for.
define object holder
  property int32 level = 3
  method report(string what)
    debug(what + " level " + .level + " of " + .nameof()) in 110
  end method
end define
holder box
box.report("box")
// An object destroyed before the block runs reads as no object.
method doomed()
  group gone
  gone.destroy()
  debug("destroyed [" + gone.nameof() + "]") in 120
end method
doomed()
// A repeating block in a method: every run sees the values of the
// scheduling, and a block it schedules in turn sees the run's values.
int32 runs = 0
method finish(string tag, int32 seen)
  debug("every " + tag + " " + seen + " run " + runs)
  if runs == 3
    system.quit()
  end if
end method
method once_more(string tag)
  int32 seen = 1
  runs += 1
  finish(tag, seen) in 10
  seen = 2
end method
method begin_every(string tag)
  int32 spacing = 200
  once_more(tag) every spacing
  spacing = 1
end method
begin_every("tick")
// A timed assignment to a parameter or local would store into a frame that
// other code owns by then: refused when compiled.
eval("method fade(int32 level)\n  int32 step_count = 0\n  level = 100 in 50 tween linear\n  step_count = 3 in 50\nend method")
