// Objects in an array describe themselves: a method builds a label from
// the object's name and coordinates, and the labels are measured and
// counted by text.
define object spot
  property string name = ""
  property int32 x = 0
  property int32 y = 0
  method tag() returns string
    return .name + "@" + .x + "," + .y
  end method
end define
spot spots[]
string names[] = {"north", "south", "east", "west", "centre"}
loop int32 i = 0 .. 999
  spots[i].name = names[i % 5]
  spots[i].x = (i * 37) % 101
  spots[i].y = (i * 53) % 89
end loop
int32 seen[]
int64 total = 0
int32 distinct = 0
loop int32 pass = 1 .. 1000
  loop int32 i = 0 .. 999
    string l = spots[i].tag()
    total += l.length()
    if seen[l] == 0
      distinct += 1
    end if
    seen[l] += 1
  end loop
end loop
debug("" + total + " " + distinct)
system.quit()
