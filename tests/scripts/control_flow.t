// if / elseif / else, switch, the three loop forms, steps, exitloop, with.
// (with first: a block-scoped string must not reuse an earlier block's int slot)
string w = "with"
with w as alias
  debug(alias + " statement")
end with
string down = ""
string steps = ""
int32 x = 2
if x == 1
  debug("one")
elseif x == 2
  debug("two")
else
  debug("other")
end if
if x > 5
  debug("big")
else
  debug("small")
end
if x
  debug("a number is a condition")
end if
loop int32 v = 1 .. 5
  switch v
  case 1, 2
    debug("case 1,2: " + v)
  case 3 .. 4
    debug("case 3..4: " + v)
  else
    debug("else: " + v)
  end switch
end loop
switch "b"
case "a"
  debug("a")
case "b"
  debug("string case b")
end switch
int32 sum = 0
loop int32 i = 1 .. 10
  sum += i
end loop
debug("sum 1..10 = " + sum)
int32 j
loop j = 10 .. 1 step -3
  down += " " + j
end loop
debug("down" + down + ", after the loop j = " + j)
int32 n = 0
loop n < 100
  n++
  if n == 7
    exitloop
  end if
end loop
debug("exitloop at " + n)
int32 k = 0
loop
  k += 1
end loop k >= 4
debug("end condition k = " + k)
int32 st = 2
loop int32 m = 0 .. 9 step st
  steps += " " + m
end loop
debug("run-time step" + steps)
int32 outer = 0
loop int32 a = 1 .. 3
  loop int32 b = 1 .. 3
    if b > a
      exitloop
    end if
    outer++
  end loop
end loop
debug("nested loops " + outer)
system.quit()
