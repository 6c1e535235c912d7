string s = ""
loop int32 i = 1 .. 30000
  s += "x"
end loop
debug("" + s.length())
system.quit()
