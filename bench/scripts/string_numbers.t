// Numbers to strings and back, and comparisons of both.
int64 sum = 0
int32 below = 0
int32 same = 0
loop int32 i = 1 .. 300000
  string s = "" + i
  int32 n = s
  sum += n
  if s < "5"
    below += 1
  end if
  if n == i && s == "" + n
    same += 1
  end if
end loop
debug("" + sum + " " + below + " " + same)
system.quit()
