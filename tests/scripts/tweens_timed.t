// Timed assignments: a linear tween, a set-at of a string, a real tween,
// a repeating call and a delayed one.
instance object holder
  property int32 level = 0
  property string caption = "start"
  property real32 scale = 1.0
end instance
holder.level = 100 in 200 tween linear
holder.caption = "done" in 100 tween none
holder.scale = 3.0 in 100
int32 runs = 0
method counted()
  runs += 1
end method
counted() every 40
debug("later") in 60
int32 reported = 0
method on_tick()
  if holder.caption == "done" and reported == 0
    debug("caption " + holder.caption + ", scale " + holder.scale)
    reported = 1
  end if
  if holder.level == 100
    debug("level " + holder.level + ", caption " + holder.caption + ", every ran " + (runs > 0))
    system.quit()
  end if
end method
debug("level " + holder.level + ", caption " + holder.caption)
