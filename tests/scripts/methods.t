// Methods: parameters, results, several results, recursion, forward calls.
method add(int32 a, int32 b) returns int32
  return a + b
end method
method fib(int32 n) returns int32
  if n < 2
    return n
  else
    return fib(n - 1) + fib(n - 2)
  end if
end method
method pair() returns int32, string
  return 4, "four"
end method
method sign(int32 v) returns string
  if v < 0
    return "negative"
  elseif v == 0
    return "zero"
  end if
  return "positive"
end method
method shout(string words)
  debug(words.upper())
end method
debug("add " + add(2, 3))
debug("fib(15) " + fib(15))
int32 n
string word
n, word = pair()
debug("pair " + n + " " + word)
debug("sign " + sign(-2) + " " + sign(0) + " " + sign(9))
shout("quiet")
debug("forward " + twice(21))
method twice(int32 v) returns int32
  return v * 2
end method
int32 depth = 0
method count_down(int32 v)
  depth += 1
  if v > 0
    count_down(v - 1)
  end if
end method
count_down(5)
debug("depth " + depth)
system.quit()
