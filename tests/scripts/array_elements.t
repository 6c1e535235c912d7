// ARRAY elements: values copied by element type, rows of two- and
// three-dimensional arrays made on write, braced lists, clear, string
// elements, object elements made on demand, and array properties.
define object item
  property int32 n = 1
  property int32 marks[]
  end
end define

// values: one variant per element, at the element's own width
int64 big[]
big[0] = 5000000000
big[1] = -1
variant bv[] = big.values()
debug("values of int64: " + bv.length() + " " + bv[0] + " " + bv[1])
real64 re[]
re[0] = 1.25
re[1] = -2.5
variant rv[] = re.values()
debug("values of real64: " + rv[0] + " " + rv[1])
uint8 bytes[]
bytes[0] = 255
variant byv[] = bytes.values()
debug("values of uint8: " + byv[0])
int32 vacant[]
variant nv[] = vacant.values()
debug("values of an empty array: " + nv.length())

// Two and three dimensions
int32 g[][]
g[1][2] = 5
debug("2-D write makes row 1: " + g[1][2] + ", rows " + g.length() + ", row 1 length " + g[1].length())
debug("2-D read of a missing row gives 0 and makes nothing: " + g[0][0] + " " + g[7][7] + ", rows " + g.length())
g[1][3] = 6
g[-4][0] = 7
string gk[] = g.keys()
string rk[] = g[1].keys()
debug("rows and columns: " + gk.join(",") + " / " + rk.join(",") + ", " + g[-4][0])
int32 cube[][][]
cube[1][2][3] = 8
cube[1][2][4] = 9
cube[1][5][0] = 10
debug("3-D: " + cube[1][2][3] + " " + cube[1][2][4] + " " + cube[1][5][0] + ", lengths " + cube.length() + " " + cube[1].length() + " " + cube[1][2].length() + " [" + cube[0][0][0] + "] " + cube.length())
int32 braced[][]
braced = {{1, 2, 3}, {4}}
debug("braced list: " + braced[0][2] + " " + braced[1][0] + ", rows " + braced.length() + " " + braced[0].length() + " " + braced[1].length())
string words[][]
words[0][0] = "w00"
words["row"]["col"] = "named"
debug("2-D strings with string keys: " + words[0][0] + " " + words["row"]["col"] + " [" + words["row"]["other"] + "]")

// clear
g.clear()
debug("clear: " + g.length() + " [" + g[1][2] + "]")
g[3][3] = 33
debug("after clear the array is usable: " + g[3][3] + " " + g.length())
words.clear()
debug("clear of strings: " + words.length())

// String elements are values of their own
string s[]
string words = "first"
s[0] = words
words = "second"
s[1] = s[0]
s[0] = "third"
debug("string elements: " + s[0] + " " + s[1] + " " + words)

// Object elements are made on demand, as children of the array
item things[]
things[3].n = 5
debug("object element made on write: " + things[3].n + ", length " + things.length() + ", children " + things.children_count())
debug("and on read: " + things[4].n + ", length " + things.length() + ", children " + things.children_count())
debug("its parent is the array: " + (things[3].parent == things))
things.clear()
debug("clear releases them: " + things.length() + " " + things.children_count())

// Array properties belong to their object
item one
item two
one.marks[0] = 10
one.marks[5] = 15
debug("array property: " + one.marks.length() + " " + one.marks[5] + ", another object's " + two.marks.length())
string mk[] = one.marks.keys()
debug("its keys: " + mk.join(","))
system.quit()
