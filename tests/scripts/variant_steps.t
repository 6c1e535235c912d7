// Increments, decrements and compound assignments on variants: ++ and --
// keep the variant's own kind, += and -= promote to the common kind, and a
// kind that takes no step reports "Variant error" and goes on.
int32 i5 = 5
variant v = i5
v++
debug("int32 5, v++: " + v)
v--
debug("v--: " + v)
++v
debug("++v: " + v)
--v
debug("--v: " + v)
v += 1
debug("v += 1: " + v)
v -= 2
debug("v -= 2: " + v)
variant before = v++
debug("before = v++: " + before + ", v " + v)
variant after = ++v
debug("after = ++v: " + after + ", v " + v)
variant was = v--
debug("was = v--: " + was + ", v " + v)

uint32 u_max = 4294967295
variant u = u_max
u++
debug("uint32 max, u++ wraps at 32 bits: " + u)
u--
debug("uint32 0, u-- wraps: " + u)
uint32 u0 = 0
int32 i2 = 2
variant z = u0
z -= i2
debug("uint32 0 -= int32 2 is int32: " + z)
int64 l_big = 4294967295
variant l = l_big
l++
debug("int64 4294967295, l++ carries: " + l)
real64 d_half = 0.5
variant d = d_half
d++
d += 1
debug("real64 0.5, d++ and d += 1: " + d)
variant nothing
nothing++
debug("a null variant steps as uint32 0: " + nothing)

string s_ten = "10"
variant s = s_ten
s += 5
debug("string 10 += 5 appends: " + s)
s++
debug("string s++ gives an empty string: [" + s + "]")
s = s_ten
s--
s = s_ten
s -= 1
debug("still running")

// A variant property, through its object and by name inside a method.
define object holder
  property variant value
  end
  method bump()
    .value++
    .value += 10
  end method
end define
holder h
h.value = i5
h.value++
h.value -= 3
debug("property: " + h.value)
h.bump()
debug("by name: " + h.value)
system.quit()
