// Lines built from several strings and numbers, their lengths summed.
int64 total = 0
int32 same = 0
string last = ""
loop int32 i = 1 .. 300000
  string line = "item " + i + " costs " + (i * 3) + " of " + (i % 97) + "."
  total += line.length()
  if line == last
    same += 1
  end if
  last = line
end loop
debug("" + total + " " + same)
system.quit()
