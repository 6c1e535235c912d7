// People kept as objects are put in order by their names (then by age)
// through an array of their numbers, with a heap sort that moves only the
// numbers; then the order is checked and the distinct names counted.
define object person
  property string name = ""
  property int32 age = 0
end define
string given[] = {"Ada", "Bruno", "Cleo", "Dario", "Elin", "Fritz", "Gina", "Hugo", "Ines"}
string family[] = {"Novak", "Berg", "Okafor", "Lind", "Moreau", "Sato", "Quist"}
int32 n = 20000
person people[]
int32 order[]
int64 seed = 2024
loop int32 i = 0 .. n - 1
  seed = (seed * 1103515245 + 12345) % 2147483648
  people[i].name = family[seed % 7] + " " + given[(seed / 7) % 9] + " " + (seed / 63) % 40
  people[i].age = (seed / 2520) % 90
  order[i] = i
end loop
method before(int32 a, int32 b) returns bool
  if people[a].name != people[b].name
    return people[a].name < people[b].name
  end if
  return people[a].age < people[b].age
end method
method sift(int32 top, int32 count)
  int32 root = top
  loop root * 2 + 1 < count
    int32 child = root * 2 + 1
    if child + 1 < count && before(order[child], order[child + 1])
      child += 1
    end if
    if before(order[root], order[child])
      int32 t = order[root]
      order[root] = order[child]
      order[child] = t
      root = child
    else
      root = count
    end if
  end loop
end method
loop int32 i = n / 2 - 1 .. 0 step -1
  sift(i, n)
end loop
loop int32 last = n - 1 .. 1 step -1
  int32 t = order[0]
  order[0] = order[last]
  order[last] = t
  sift(0, last)
end loop
int32 bad = 0
int32 distinct = 1
loop int32 i = 1 .. n - 1
  if before(order[i], order[i - 1])
    bad += 1
  end if
  if people[order[i]].name != people[order[i - 1]].name
    distinct += 1
  end if
end loop
debug(people[order[0]].name + " | " + people[order[n / 2]].name + " | " + people[order[n - 1]].name + " " + bad + " " + distinct)
system.quit()
