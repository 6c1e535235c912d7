// Arrays whose storage is let go of and taken again: a grid cleared and
// built again, a list cleared and refilled, arrays made and dropped by a
// method, string keys among them, and a queue that grows past a huge page;
// old elements never show, new ones read 0, values keep the slot order.
int32 g[][]
int64 sum = 0
loop int32 pass = 1 .. 3
  g.clear()
  debug("pass " + pass + " after clear: rows " + g.length() + " [" + g[5][5] + "]")
  loop int32 y = 0 .. 59
    loop int32 x = 0 .. 59 - pass * 7
      g[y][x] = x * y + pass
    end loop
  end loop
  sum = 0
  loop int32 y = 0 .. 59
    sum += g[y].length() * 1000 + g[y][59 - pass * 7] + g[y][60]
  end loop
  debug("pass " + pass + ": " + sum + ", row 3 values " + g[3].values().join(","))
end loop

// A list cleared and refilled with fewer keys and string keys.
variant list[]
loop int32 round = 1 .. 3
  list.clear()
  int32 n = 200 / round
  loop int32 i = 0 .. n - 1
    list[i * 3] = i + round
  end loop
  list["r" + round] = round
  string k[] = list.keys()
  debug("round " + round + ": length " + list.length() + ", last key " + k[k.length() - 1] + ", [" + list[1] + "] [" + list["r" + (round - 1)] + "]")
end loop

// Arrays made and dropped by a method: each call starts from nothing.
method counts(int32 seed) returns string
  int32 h[]
  string names[]
  int32 i = 0
  loop i < 500
    h[(i * seed) % 97] += 1
    names["n" + ((i * seed) % 13)] = "v" + i
    i++
  end loop
  return "" + h.length() + " " + h[0] + " " + h[96] + " " + names.length() + " " + names["n0"] + " " + names.keys().join(",")
end method
debug("counts 7: " + counts(7))
debug("counts 5: " + counts(5))
debug("counts 7 again: " + counts(7))

// A queue grown past a huge page, read back, then cleared and used again.
int32 queue[]
int32 tail = 0
loop tail < 140000
  queue[tail] = tail * 3
  tail++
end loop
int64 total = 0
int32 head = 0
loop head < tail
  total += queue[head]
  head++
end loop
debug("queue: " + queue.length() + " " + total + " [" + queue[140000] + "]")
queue.clear()
debug("queue cleared: " + queue.length() + " [" + queue[5] + "] [" + queue[139999] + "]")
queue[7] = 70
debug("queue again: " + queue.length() + " " + queue[7] + " " + queue.values().join(","))
system.quit()
