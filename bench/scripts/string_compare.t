// Strings compared in order and for equality, by pairs of a table of names.
string names[]
loop int32 i = 0 .. 999
  names[i] = "name" + ((i * 7919) % 1000)
end loop
int32 below = 0
int32 equal = 0
loop int32 pass = 1 .. 3
  loop int32 i = 0 .. 999
    string a = names[i]
    loop int32 j = 0 .. 999
      string b = names[j]
      if a < b
        below += 1
      end if
      if a == b
        equal += 1
      end if
    end loop
  end loop
end loop
debug("" + below + " " + equal)
system.quit()
