loop int32 i = 1 .. 2
end loop
string s = "x"
debug(s)
loop int32 j = 1 .. 2
end loop
string t = "y"
debug(t)
system.quit()
