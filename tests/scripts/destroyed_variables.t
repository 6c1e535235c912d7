// A variable that still names a destroyed object never names a newer one:
// once the object's memory goes back to be used again, the variable reads
// as no object, and methods called through it answer as on no object.
define object holder
  property int32 level = 0
end define
// Destroys what it makes, so that released memory is given back.
method churn(int32 n)
  int32 i = 0
  loop i < n
    holder t
    t.destroy()
    i++
  end loop
end method
// Objects named m that stay: a stale reference would name one of them.
holder keep[]
int32 kept = 0
method make(int32 n)
  int32 i = 0
  loop i < n
    holder m
    keep[kept] = m
    kept++
    i++
  end loop
end method
holder lone
object nobody = lone.child_first()
method show(object o) returns string
  return (o == nobody) + " " + o.is_undef() + " [" + o.nameof() + "] " + o.children_count()
end method

// While code runs, what it destroys keeps its memory, so a parameter or a
// variable that still names it is answered as no object by the methods.
method inside(holder o)
  o.destroy()
  churn(10000)
  make(10000)
  debug("parameter: " + o.is_undef() + " [" + o.nameof() + "]")
end method
holder p
inside(p)
holder doomed
doomed.destroy()
churn(10000)
make(10000)
debug("top level: " + doomed.is_undef() + " [" + doomed.nameof() + "]")

int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 1
    make(10000)
    // The memory went back once the top-level code was over.
    debug("after new objects took over released memory: " + show(doomed))
    system.quit()
  end if
end method
