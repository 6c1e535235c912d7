// Declarations, the assignment forms, local, constant, increments, conversions.
int32 a = 5
int64 b
b -= a
debug("b = " + b)
int32 x, int32 y = 1, 2
debug("x y = " + x + " " + y)
x, y = y, x
debug("swapped = " + x + " " + y)
x += 10
debug("x += 10: " + x)
local int32 l = 7
debug("local = " + l)
constant int32 seven = 7
constant string greeting = "hi"
debug(greeting + " " + seven)
int32 p = 1
int32 q = p++ + 10
debug("post: q=" + q + " p=" + p)
q = ++p * 2
debug("pre: q=" + q + " p=" + p)
p--
--p
debug("decremented p=" + p)
real64 r = 1.5
r = r * 2
debug("real " + r)
string s = "ab"
s += "cd"
debug(s)
bool flag = a > 3
debug("flag " + flag)
uint8 small = 300
debug("uint8 300 = " + small)
int8 neg = -3
debug("int8 " + neg)
int32 many[]
many[0], many[1] = 8, 9
debug("element targets " + many[0] + many[1])
string late
debug("unset string [" + late + "]")
system.quit()
