// Numbers turned into text, padded and compared as texts.
int32 ordered = 0
string prev = ""
int64 lengths = 0
loop int32 i = 1 .. 200000
  int32 v = (i * 7919) % 100003
  string t = "" + v
  loop t.length() < 6
    t = "0" + t
  end loop
  lengths += t.length()
  if t > prev
    ordered += 1
  end if
  prev = t
end loop
debug("" + ordered + " " + lengths)
system.quit()
