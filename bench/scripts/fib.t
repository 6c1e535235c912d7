method fib(int32 n) returns int32
  if n < 2
    return n
  end if
  return fib(n - 1) + fib(n - 2)
end method
debug("" + fib(32))
system.quit()
