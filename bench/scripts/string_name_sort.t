// Names of a surname, a first name and a number (long shared starts)
// sorted by a shell sort, then checked in order.
string first[] = {"Anna", "Bert", "Carla", "Dieter", "Eva", "Frank", "Greta", "Hans"}
string last[] = {"Meier", "Schulz", "Albers", "Vogel", "Krause", "Lang"}
int32 n = 30000
string names[]
int64 seed = 99
loop int32 i = 0 .. n - 1
  seed = (seed * 1103515245 + 12345) % 2147483648
  names[i] = last[seed % 6] + ", " + first[(seed / 6) % 8] + " " + (seed % 1000)
end loop
int32 gap = n / 2
loop gap > 0
  loop int32 i = gap .. n - 1
    string v = names[i]
    int32 j = i
    loop j >= gap && names[j - gap] > v
      names[j] = names[j - gap]
      j -= gap
    end loop
    names[j] = v
  end loop
  gap = gap / 2
end loop
int32 bad = 0
int32 same = 0
loop int32 i = 1 .. n - 1
  if names[i - 1] > names[i]
    bad += 1
  end if
  if names[i - 1] == names[i]
    same += 1
  end if
end loop
debug(names[0] + " | " + names[n / 2] + " | " + names[n - 1] + " " + bad + " " + same)
system.quit()
