// Records of a name and a number, kept in two arrays, sorted by the name
// and then by the number (an insertion sort moving both), then checked in
// order and their distinct names counted.
string parts[] = {"berg", "feld", "hof", "mann", "stein", "wald", "bach", "dorf"}
int32 n = 3000
string names[]
int32 ranks[]
int64 seed = 7
loop int32 i = 0 .. n - 1
  seed = (seed * 1103515245 + 12345) % 2147483648
  names[i] = parts[seed % 8] + parts[(seed / 8) % 8] + parts[(seed / 64) % 8]
  ranks[i] = (seed / 512) % 100
end loop
loop int32 i = 1 .. n - 1
  string name = names[i]
  int32 rank = ranks[i]
  int32 j = i - 1
  loop j >= 0 && (names[j] > name || (names[j] == name && ranks[j] > rank))
    names[j + 1] = names[j]
    ranks[j + 1] = ranks[j]
    j -= 1
  end loop
  names[j + 1] = name
  ranks[j + 1] = rank
end loop
int32 bad = 0
int32 distinct = 1
loop int32 i = 1 .. n - 1
  if names[i - 1] > names[i] || (names[i - 1] == names[i] && ranks[i - 1] > ranks[i])
    bad += 1
  end if
  if names[i - 1] != names[i]
    distinct += 1
  end if
end loop
debug(names[0] + " " + ranks[0] + " " + names[n - 1] + " " + ranks[n - 1] + " " + bad + " " + distinct)
system.quit()
