// An array of objects filled, updated and emptied in a scattered order
// (every 7919th element cyclically), three times over: element access,
// objects made on demand and destroyed one by one from the middle of
// their lists.
define object item
  property int32 level = 0
end define
item pool[]
int32 n = 30000
int64 sum = 0
loop int32 round = 1 .. 3
  loop int32 i = 0 .. n - 1
    pool[i].level = i
  end loop
  loop int32 i = 0 .. n - 1
    int32 k = (i * 7919) % n
    sum += pool[k].level
    pool[k].destroy()
  end loop
end loop
debug("" + sum)
system.quit()
