// A native method with several results feeds one target per result, as a
// script method does: regex instr answers the index of the first match and
// the index after it (and reports both on the debug channel).
regex r
r.pattern = "[0-9]+"
int32 first = 7
int32 after = 7
first, after = r.instr("ab123c", 0)
debug("method form " + first + " " + after)
first, after = instr(r, "x9", 0)
debug("function form " + first + " " + after)

// Each result is converted to its target's type.
string words
real64 x
words, x = r.instr("abc42", 1)
debug("converted [" + words + "] " + (x + 0.5))

// One target takes the first result; a third target is left as it was.
first = r.instr("12", 1)
debug("one target " + first)
int32 third = 99
first, after, third = r.instr("7", 0)
debug("three targets " + first + " " + after + " " + third)

// Two calls in one assignment: each feeds its own pair of targets.
int32 a
int32 b
int32 c
int32 d
a, b, c, d = r.instr("1a22", 0), r.instr("1a22", 1)
debug("two calls " + a + " " + b + " " + c + " " + d)

// Inside a method: locals as targets, and a temporary live across the call.
method spans(regex re, string s) returns string
  int32 i
  int32 j
  i, j = re.instr(s, 0)
  return "[" + i + ", " + j + ")"
end method
debug("in a method " + spans(r, "ab5678"))
system.quit()
