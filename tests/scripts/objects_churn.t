// Objects made and destroyed in numbers: elements of arrays made on demand
// and destroyed in a scattered order, a tree of children torn down out of
// order, string keys, erase moving the keys of made elements, an array
// destroyed while it holds destroyed elements, and references to destroyed
// objects that stay until the code that destroyed them is over.
int32 made = 0
define object cell
  property int32 level = 0
  property string tag = ""
  made += 1
end define
cell grid[]
int32 n = 2000
int32 i = 0
loop i < n
  grid[i].level = i
  i++
end loop
cell kept = grid[5]
cell other = grid[6]
// Every 13th cyclically, the first ten aside.
i = 0
int32 gone = 0
loop i < n
  int32 k = (i * 13) % n
  if k >= 10
    grid[k].destroy()
    gone++
  end if
  i++
end loop
debug("destroyed " + gone + ", made " + made + ", length " + grid.length() + ", children " + grid.children_count())
debug("kept " + kept.level + " " + grid[5].level + ", a destroyed one made again: " + grid[500].level + ", made " + made)
// Erase moves the keys above it down, the made elements with them.
grid[3].level = 33
grid.erase(1)
debug("after erase: " + grid[2].level + " " + grid[4].level + ", length " + grid.length())
grid[2].destroy()
debug("the moved element destroyed: " + grid[2].level + ", made " + made)
// String keys, then the array cleared while some of its elements are gone.
cell named[]
loop i = 0 .. 99
  named["k" + i].level = i
end loop
loop i = 0 .. 99
  if i % 3 == 0
    named["k" + i].destroy()
  end if
end loop
int64 sum = 0
loop i = 0 .. 99
  sum += named["k" + i].level
end loop
debug("string keys: sum " + sum + ", children " + named.children_count())
named.clear()
debug("cleared: " + named.length() + " " + named.children_count())
// A tree of children torn down in a scattered order.
object root
object kids[]
loop i = 0 .. 499
  object c
  root.add(c)
  kids[i] = c
end loop
loop i = 0 .. 499
  int32 k = (i * 7) % 500
  if k % 2 == 1
    kids[k].destroy()
  end if
end loop
debug("tree: " + root.children_count())
root.destroy_from()
debug("torn down: " + root.children_count())
// The array destroyed with destroyed elements in it.
other.destroy()
grid.destroy()
debug("grid destroyed: " + grid.length() + " " + kept.is_undef())
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 1
    cell fresh[]
    loop i = 0 .. 2999
      fresh[i].level = i
    end loop
    debug("next run: " + (kept == other) + " " + fresh[2999].level + ", made " + made)
    system.quit()
  end if
end method
