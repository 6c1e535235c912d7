// Increments inside call arguments: the argument keeps the type of the
// expression it heads, so the call finds its method (natives and script
// methods alike); postfix forms pass the value from before, prefix forms
// the value after.
method twice(int32 n) returns int32
  return n * 2
end method

method joined(string a, int32 b) returns string
  return a + "/" + b
end method

int32 k = 1
debug("" + k++)
debug("" + ++k)
debug("" + (k++ + 10))
debug("" + twice(k++))
debug("" + twice(--k))
debug(joined("k" + k--, k))
real64 r = 0.5
debug("" + r++ + " " + r)
debug("" + k)
system.quit()
