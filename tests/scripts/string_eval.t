// eval runs the evaluated code to its end, however many instructions its
// loops execute: every count below is the full count.
int32 count = 0
string loops[] = {"loop int32 i = 1 .. 10000\n  count += 1\nend loop", "loop int32 i = 1 .. 30\n  loop int32 j = 1 .. 40\n    count += 1\n  end loop\nend loop", "loop count < 5000\n  count++\nend loop", "loop\n  count++\n  if count == 777\n    exitloop\n  end if\nend loop", "loop int32 i = 1 .. 1000\n  if i % 2 == 0\n    count += 1\n  end if\nend loop", "loop int32 i = 1 .. 300\n  switch i % 3\n  case 0\n    count += 1\n  end switch\nend loop", "loop int32 i = 1 .. 250\n  count += twice(i) - 2 * i + 1\nend loop"}
method twice(int32 n) returns int32
  return 2 * n
end method
loop int32 k = 0 .. loops.length() - 1
  count = 0
  eval(loops[k])
  debug("loop " + k + " counted " + count)
end loop

// An eval inside a loop of the program, itself looping: 200 times 10.
count = 0
loop int32 k = 1 .. 200
  eval("loop int32 i = 1 .. 10\n  count += 1\nend loop")
end loop
debug("200 evals of 10 steps counted " + count)

// The program goes on after the evaluated code, with its own variables.
int32 after = 5
eval("loop int32 i = 1 .. 2000\n  after += 1\nend loop\n")
after += 1
debug("after the eval: " + after)
system.quit()
