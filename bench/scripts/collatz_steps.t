// Steps of the Collatz sequence for many starts: a loop tested at its end
// inside a counting loop, with division and remainder.
int64 longest = 0
int64 total = 0
loop int32 start = 1 .. 60000
  int64 v = start
  int64 steps = 0
  loop
    if v % 2 == 0
      v = v / 2
    else
      v = v * 3 + 1
    end if
    steps += 1
  end loop v <= 1
  total += steps
  if steps > longest
    longest = steps
  end if
end loop
debug("" + longest + " " + total)
system.quit()
