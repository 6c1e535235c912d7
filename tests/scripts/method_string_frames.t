// Strings in method frames: parameters, locals, results and temporaries
// each keep what they hold until the frame is left, and leaving it lets
// them go without touching what the caller or the result still holds.
string base = "ba" + "se"
// Building strings in a method and returning a local.
method tagged(int32 i) returns string
  string s = "n" + i
  s = s + "/"
  s += "x"
  return s
end method
string last
int64 total = 0
loop int32 i = 1 .. 2000
  last = tagged(i)
  total += last.length()
end loop
debug("built: " + last + " total " + total)
// A parameter given other strings leaves the caller's variable as it was.
method decorate(string a) returns string
  a += "!"
  a = "<" + a + ">"
  return a
end method
debug("decorated: " + decorate(base) + " kept: " + base)
// A local of a loop body is a new string each time round.
method joined(int32 n) returns string
  string all = ""
  loop int32 k = 1 .. n
    string part = "" + k
    all = all + part
  end loop
  return all
end method
debug("joined: " + joined(5))
// Several results, one of them a parameter, one dropped by the caller.
method pair(string a, string b) returns string, string
  string first = b + a
  return first, a
end method
string p
string q
p, q = pair(base, "x")
pair(base, "y")
debug("pair: " + p + " " + q)
// Recursion hands strings down and results back up.
method nest(string s, int32 depth) returns string
  string t = "(" + s + ")"
  if depth == 0
    return t
  end if
  return nest(t, depth - 1)
end method
debug("nest: " + nest(base, 3))
// A string temporary waits on the stack across a call.
debug("temporary: " + (base + tagged(7) + base))
// Sibling scopes: a string local beside numbers of another scope.
method scopes(int32 k) returns string
  string out = ""
  if k > 0
    string s = "pos"
    out = s
  end if
  if k > 0
    int64 big = 123456789
    int32 small = 4
    out = out + " " + (big + small)
  end if
  loop int32 j = 1 .. 2
    string u = "u" + j
    out = out + " " + u
  end loop
  return out
end method
debug("scopes: " + scopes(1))
// A handler that gives its string parameter another string.
define video_source watched
  method on_error(string message)
    message = "handled: " + message
    string copy = message
    debug(copy)
    debug("base still " + base)
    system.quit()
  end method
end define
watched w
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 1
    w.filename = "method_string_frames_missing.ogg"
    w.play()
  end if
end method
