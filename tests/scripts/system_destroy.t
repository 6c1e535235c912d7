// The system object stays for the whole run: destroying it, or the parent
// of a top-level object, is refused with a warning, and the program goes
// on: its objects keep their parent, handlers run and quit ends it.
object top
system.destroy()
top.parent.destroy()
debug("system " + system.nameof() + ", parent of top " + top.parent.nameof() + ", children " + (system.children_count() > 0))
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 2
    debug("tick 2")
    system.quit()
  end if
end method
