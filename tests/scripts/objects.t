// Classes (define), objects with bodies (instance), properties, methods,
// events raised, .parent, identity, arrays with integer and string keys.
int32 made = 0
define object counter
  made += 1
  property int32 count = 10
  property string tag = "c"
  method bump(int32 by)
    .count += by
  end method
  method describe() returns string
    return .tag + "=" + .count
  end method
end define
counter c1
counter c2
c1.bump(5)
c2.tag = "d"
debug(c1.describe() + " " + c2.describe() + ", initializers run " + made)
define counter loud
  property int32 volume = 3
  method describe() returns string
    return "loud " + .volume + " " + .count
  end method
end define
loud l
l.bump(1)
debug(l.describe())
instance object crate
  property int32 size = 3
  instance object inner
  end instance
  method grow()
    .size += 1
  end method
end instance
crate.grow()
debug("box size " + crate.size)
debug("inner parent is box " + (crate.inner.parent == crate))
debug("box.inner.parent " + (crate.inner.parent.size))
object p
object q
debug("identity " + (p == q) + " " + (p == p))
define object poked
  event poke(int32 n)
  method poke(int32 n)
    debug("poked with " + n)
  end method
end define
poked t
raise t.poke(3)
int32 arr[]
arr[0] = 5
arr[3] = 7
debug("array " + arr[0] + " " + arr[3] + " " + arr[1])
string keyed[]
keyed["one"] = "first"
keyed["two"] = "second"
debug("string keys " + keyed["two"] + " " + keyed["one"] + " [" + keyed["none"] + "]")
int32 g[][]
g = {{1, 2}, {3}}
debug("braced " + g[0][1] + " " + g[1][0])
system.quit()
