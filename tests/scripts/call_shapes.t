// Calls of many shapes: arguments taken from variables, real results,
// mutual recursion, a method calling another of the same object, three
// arguments in Ackermann's manner, strings passed down and returned, a
// runtime error deep in called code (which stops the top-level code), and
// recursion passing variables until the stack overflows (which stops the
// handler it began in).
method ack(int32 m, int32 n, int32 depth) returns int32
  if m == 0
    return n + 1 + depth - depth
  end if
  if n == 0
    return ack(m - 1, 1, depth + 1)
  end if
  int32 inner = ack(m, n - 1, depth + 1)
  return ack(m - 1, inner, depth + 1)
end method
method is_even(int32 n) returns int32
  if n == 0
    return 1
  end if
  return is_odd(n - 1)
end method
method is_odd(int32 n) returns int32
  int32 odd = 0
  if n != 0
    odd = is_even(n - 1)
  end if
  return odd
end method
method mix(real64 a, int64 b, real64 c) returns real64
  real64 x = a
  int64 y = b
  real64 z = c
  if y <= 0
    return x + z
  end if
  return mix(z * 0.5, y - 1, x + 1.25) + x
end method
method repeat(string s, int32 n) returns string
  if n == 0
    return ""
  end if
  string part = s
  int32 left = n - 1
  return part + repeat(part, left)
end method
define object tally
  property int32 total = 0
  property int32 calls = 0
  method bump(int32 v) returns int32
    .calls += 1
    .total = .total + v * .calls % 3
    return .total
  end method
  method add_twice(int32 v) returns int32
    int32 w = v
    .bump(w)
    return .bump(w)
  end method
end define
method divide_down(int32 n, int32 d) returns int32
  int32 m = n
  int32 e = d
  if m == 0
    return 100 / e
  end if
  return divide_down(m - 1, e - 1)
end method
int32 depth_reached = 0
method sink(int32 a, int64 b, real64 c)
  int32 x = a
  int64 y = b
  real64 z = c
  depth_reached = x
  sink(x + 1, y, z)
end method
debug("ack " + ack(2, 3, 0) + " " + ack(3, 3, 0))
debug("even " + is_even(300) + " " + is_odd(301) + " " + is_even(7))
debug("mix " + mix(1.5, 20, -2.0))
debug("repeat " + repeat("ab", 5) + " " + repeat("xyz", 3).length())
tally c
int32 i = 0
loop i < 5
  c.add_twice(i)
  i += 1
end loop
debug("tally " + c.total + " " + c.calls)
debug("divide " + divide_down(3, 7))
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 1
    sink(1, 2, 3.5)
  end if
  debug("tick " + ticks + " depth " + depth_reached)
  if ticks == 2
    system.quit()
  end if
end method
debug("divide " + divide_down(3, 3))
debug("never printed: the division stopped the top-level code")
