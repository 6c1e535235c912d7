// A method called per element builds a key from a string and a number and
// compares it with the key before; the changes are counted and the keys'
// lengths summed.
method key_of(string prefix, int32 i) returns string
  string k = prefix + (i % 1000)
  return k
end method
string last = ""
int32 changes = 0
int64 total = 0
loop int32 i = 0 .. 299999
  string k = key_of("id", i / 3)
  if k != last
    changes += 1
    last = k
  end if
  total += k.length()
end loop
debug("" + changes + " " + total)
system.quit()
