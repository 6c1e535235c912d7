// Run-time error lines name the file and line of the failing instruction:
// in the top-level code, methods, class methods, event handlers, timed
// blocks, an included file, eval'd code and a loop hot enough to run
// translated; each error ends only the block it happened in.
define object item
  property int32 level = 0
  property item next
  end
  method show()
    debug("show " + .next.level)
  end method
end define
item first
// Objects of other classes in item variables: one without a level, one
// whose level is a string.
define object bare
end define
define object worded
  property string level = "high"
end define
bare plain
worded texted
item no_level
item string_level
no_level = plain
string_level = texted
int32 zero = 0
int32 ticks = 0
include "error_lines/lib.inc"
method in_method(int32 n)
  int32 v = n
  v = v + first.next.level
end method
method hot_loop()
  int32 total = 0
  loop int32 i = 1 .. 100
    total += 1000 / (60 - i)
  end loop
end method
method on_tick()
  ticks += 1
  if ticks == 1
    in_method(1)
  end if
  if ticks == 2
    first.show()
  end if
  if ticks == 3
    lib_fail()
  end if
  if ticks == 4
    hot_loop()
  end if
  if ticks == 5
    debug("handler " + 7 / zero)
  end if
  if ticks == 6
    debug("no such property " + no_level.level)
  end if
  if ticks == 7
    debug("mismatch " + string_level.level)
  end if
  if ticks == 8
    system.quit()
  end if
end method
debug("timed " + first.next.level) in 1
eval("int32 e = 1\ndebug(\"eval \" + first.next.level)")
debug("top-level " + first.next.level)
debug("never printed: the error stopped the top-level code")
