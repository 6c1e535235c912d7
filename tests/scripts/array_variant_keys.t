// An array indexed by a variant finds the element the variant's value
// names: an integer, a real (truncated) or a string, as the value itself
// would; a database row's value as the key of an object array.
define object item
  property int32 level = 0
end define
item by_id[]
by_id[3].level = 30
by_id[5].level = 50
variant v = 3
debug("by variant " + by_id[v].level)
variant rows[]
rows[0] = 5
debug("by element " + by_id[rows[0]].level)
variant big = 5.7
debug("by real " + by_id[big].level)
int32 nums[]
variant k = 2
nums[k] = 22
debug("nums " + nums[2] + " " + nums[k] + " " + nums.length())
string names[]
variant t = "key"
names[t] = "named"
debug("names " + names["key"] + " " + names[t])
int32 grid[][]
variant r = 1
grid[r][k] = 12
debug("grid " + grid[1][2] + " " + grid[r][k])
variant nothing
debug("null variant " + nums[nothing])
// A key that names no element (an object in a variant) reads through the
// zero slot: no object, the usual error, and the program goes on.
variant o = by_id[3]
eval("debug(\"by object \" + by_id[o].level)")
debug("elements " + by_id.length())
system.quit()
