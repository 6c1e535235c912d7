// References to destroyed objects held while many more objects are made
// and destroyed in the same run (so that released memory is given back and
// used again meanwhile): in statics, method locals and parameters, a
// property of a live object, array elements, a property of another
// destroyed object, an array taken from a property, a variant, the middle
// of an expression, and across an initializer and a nested creation. Each
// reads as it read right after its destroy, and never as a newer object.
define object job
  property int32 id = 0
  property string title = ""
  property int32 steps[]
  end
  property job next
  end
end define
define object crate
  property job held
  end
end define
int32 made = 0
// Makes and destroys n jobs, each with a text and an array of its own.
method churn(int32 n)
  loop int32 i = 1 .. n
    job t
    made += 1
    t.id = -i
    t.title = "churn" + (i % 5)
    t.steps[0] = i
    t.destroy()
  end loop
end method
method describe(job j) returns string
  return j.id + " [" + j.title + "] " + j.steps[0] + " " + j.steps.length()
end method
method make(int32 id) returns job
  job j
  j.id = id
  j.title = "job" + id
  j.steps[0] = id * 10
  j.steps[1] = id * 20
  return j
end method

// A static, a property of a live object and an array element.
job s = make(1)
crate b
b.held = make(2)
job elements[]
elements[0] = make(3)
elements[1] = make(4)
s.destroy()
b.held.destroy()
elements[0].destroy()
churn(3000)
debug("static: " + describe(s) + ", property: " + describe(b.held) + ", element: " + describe(elements[0]))
debug("live element: " + describe(elements[1]) + ", same: " + (s == b.held) + " " + (elements[0] == s))

// A chain of destroyed objects reached only through the first.
job head = make(10)
head.next = make(11)
head.next.next = make(12)
job middle = head.next
middle.next.destroy()
middle.destroy()
head.destroy()
churn(3000)
debug("chain: " + head.id + " " + head.next.id + " " + head.next.next.id + " [" + head.next.next.title + "]")

// A method's parameter and mine, destroyed inside it while it runs.
method inside(job p) returns string
  job mine = make(20)
  p.destroy()
  mine.destroy()
  churn(3000)
  return describe(p) + " / " + describe(mine)
end method
debug("inside: " + inside(make(21)))

// An array taken from a property, and writes through a stale reference.
job owner = make(30)
int32 taken[] = owner.steps
owner.destroy()
churn(3000)
owner.id = 31
churn(3000)
debug("taken: " + taken[0] + " " + taken.length() + ", written: " + owner.id)

// In the middle of an expression: the left side read before a call that
// destroys it and makes and destroys many more.
job mid = make(50)
method ruin(job j) returns int32
  j.destroy()
  churn(3000)
  return 5
end method
debug("expression: " + (mid.id + ruin(mid) + mid.id) + " [" + mid.title + "]")

// An initializer that destroys what the code around it holds, and makes
// objects of its own while it runs.
job victim = make(60)
define object maker
  property int32 v = 0
  victim.destroy()
  churn(2000)
  job inner = make(61)
  .v = inner.id
  inner.destroy()
  churn(2000)
end define
maker m
debug("initializer: " + m.v + ", victim " + describe(victim))

// Made objects take the released memory; the stale ones still read as they were.
int64 sum = 0
job fresh[]
loop int32 i = 0 .. 2999
  fresh[i] = make(100 + i)
end loop
loop int32 i = 0 .. 2999
  sum += fresh[i].id + fresh[i].steps[1]
end loop
debug("fresh: " + sum + ", static " + describe(s) + ", chain " + head.next.next.id + ", made " + made)

// A variant naming an object (last: from then on nothing is given back
// before the code is over).
job named = make(40)
variant v = named
named.destroy()
churn(3000)
debug("variant: " + named.id)

int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 1
    // Once the code is over, the stale references read as no object.
    debug("next run: " + s.is_undef() + " " + b.held.is_undef() + " " + elements[0].is_undef() + " " + (s == b.held) + " " + (head == mid) + " " + elements[1].id)
    system.quit()
  end if
end method
