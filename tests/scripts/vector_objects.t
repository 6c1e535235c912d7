// vector objects: the real32 components x, y and z (0 at creation), kept
// per object; matrix objects exist as objects of their own class.
method show(string name, vector v)
  debug(name + " " + v.x + " " + v.y + " " + v.z)
end method

vector a
vector b
show("new", a)
a.x = 1.5
a.y = -2
a.z = 0.25
show("a", a)
show("b untouched", b)
b.x = 3
b.y = 4
b.z = 12
debug("length of b " + sqrt(b.x * b.x + b.y * b.y + b.z * b.z))
// Components are real32: 2^24 + 1 rounds to 2^24, 0.1 is its nearest real32.
b.x = 16777217
debug("2^24 + 1 stored as " + (b.x - 16777216))
b.y = 0.1
debug("0.1 stored as " + (b.y - 0.1 < 0.000001 && b.y - 0.1 > -0.000001) + " " + (b.y == 0.1))
// A second name for the same object sees its writes.
vector same = a
same.z = 7
show("a through same", a)
matrix m
matrix n
debug("matrix objects distinct " + (m == n) + ", same " + (m == m))
system.quit()
