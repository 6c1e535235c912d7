// A string built one character at a time.
string s = ""
loop int32 i = 1 .. 1000000
  s += "x"
end loop
debug("" + s.length())
system.quit()
