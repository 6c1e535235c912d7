// Calls of a method that builds a string in its locals from a string and a
// number argument and returns it.
method tagged(string prefix, int32 i) returns string
  string s = prefix + i
  s = s + "/"
  return s
end method
int64 total = 0
loop int32 i = 1 .. 1000000
  string r = tagged("n", i)
  total += r.length()
end loop
debug("" + total)
system.quit()
