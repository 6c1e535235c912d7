// A binary tree of objects built to a depth by a method, then summed many
// times by a method of the nodes calling itself on their children.
define object node
  property int32 value = 0
  property int32 leaf = 1
  property node left
  end
  property node right
  end
  method total() returns int64
    if .leaf != 0
      return .value
    end if
    return .value + .left.total() + .right.total()
  end method
end define
method build(int32 depth, int32 v) returns node
  node n
  n.value = v
  if depth > 0
    n.leaf = 0
    n.left = build(depth - 1, v * 2)
    n.right = build(depth - 1, v * 2 + 1)
  end if
  return n
end method
node root = build(12, 1)
int64 sum = 0
loop int32 k = 1 .. 200
  sum += root.total()
end loop
debug("" + sum)
system.quit()
