// A tree of child objects built and torn down: each round hangs 50 branches
// of 40 leaves under a root, destroys every third leaf and every fifth
// branch in a scattered order, counts what is left and destroys the rest.
define object leaf
  property int32 weight = 0
end define
int64 total = 0
loop int32 round = 1 .. 20
  object root
  object branches[]
  leaf leaves[]
  loop int32 b = 0 .. 49
    object branch
    root.add(branch)
    branches[b] = branch
    loop int32 l = 0 .. 39
      leaf f
      f.weight = b + l + round
      branch.add(f)
      leaves[b * 40 + l] = f
    end loop
  end loop
  loop int32 i = 0 .. 1999
    int32 k = (i * 37) % 2000
    if k % 3 == 0
      leaves[k].destroy()
    end if
  end loop
  loop int32 i = 0 .. 49
    int32 k = (i * 7) % 50
    if k % 5 == 0
      branches[k].destroy_from()
      branches[k].destroy()
    end if
  end loop
  loop int32 b = 0 .. 49
    if b % 5 != 0
      total += branches[b].children_count()
    end if
  end loop
  root.destroy_from()
  root.destroy()
end loop
debug("" + total)
system.quit()
