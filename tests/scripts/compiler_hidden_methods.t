// A method of a class or of an instance object named like a registered
// method of its class chain is declared with a warning (the compile goes
// on): calls on the objects keep reaching the registered method, and only
// the class's own body reaches the script method. play and stop of the
// object class run the script methods of their name, so those are no
// warning, nor is a name no registered method has.
int32 added = 0
define object bag
  method add(int32 v)
    added = added + v
  end method
  method add_twice(int32 v)
    .add(v)
    .add(v)
  end method
  method play()
    debug("script play of " + .nameof())
  end method
  method grow()
  end method
end define
instance object box
  method remove(int32 v)
  end method
end instance
bag b
bag c
b.add_twice(5)
debug("inside the class the script add runs: added " + added)
b.add(c)
debug("b.add(c) is the registered add: children " + b.children_count() + ", added " + added)
b.play()
system.quit()
