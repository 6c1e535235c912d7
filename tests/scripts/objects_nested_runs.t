// Initializers run inside the code that makes their objects: ones that
// make objects of their own class to a depth (with texts and arrays of
// their own), one that destroys its object and one that stops on an error;
// the code around them goes on with its variables as they were.
int32 made = 0
int32 x = 5
int32 y = 11
define object twig
  property int32 depth = 0
  property string path = "t"
  property int32 seen[]
  end
  made += 1
  .seen[0] = made
  if made % 4 != 0
    twig inner
    inner.depth = .depth + 1
    .path = .path + ">" + inner.depth
  end if
end define
int64 sum = 0
loop int32 i = 1 .. 6
  twig t
  sum += t.depth * 100 + t.seen[0] + i
end loop
debug("nested creation: made " + made + ", sum " + sum)
define object brief
  property int32 v = 7
  .destroy()
end define
brief gone
debug("destroyed in its initializer: " + gone.is_undef())
define object faulty
  property int32 v = 1
  int32 zero = 0
  .v = 10 / zero
  .v = 2
end define
faulty f
debug("stopped in its initializer: " + f.v + " " + f.is_undef())
debug("after: " + (x * 3 + y * 2) + " " + made)
system.quit()
