// More indices than an ARRAY has dimensions: past the last dimension a
// number or string element is no row, so the read gives the default value
// and the write goes nowhere; the elements stay as they were.
int32 a[]
a[1] = 5
debug("read past a number: " + a[1][2] + ", a[1] " + a[1] + ", length " + a.length())
a[1][2] = 9
a[3][0] = 4
debug("write past a number: a[1] " + a[1] + ", length " + a.length())
int32 g[][]
g[1][2] = 7
debug("three indices of a grid: " + g[1][2][3] + ", g[1][2] " + g[1][2])
g[1][2][3] = 8
debug("after a write: g[1][2] " + g[1][2] + ", rows " + g.length() + ", row 1 length " + g[1].length())
string s[]
s[0] = "text"
debug("past a string: [" + s[0][1] + "] " + s[0])
system.quit()
