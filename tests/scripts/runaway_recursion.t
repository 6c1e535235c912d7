// Recursion without end in the top-level code: the stack overflow stops the
// top-level code with one error line, the stack is put back empty, and the
// handlers run afterwards as usual.
method g(int32 n)
  g(n + 1)
end method
int32 ticks = 0
method on_tick()
  ticks += 1
  debug("tick " + ticks)
  if ticks == 2
    system.quit()
  end if
end method
g(0)
debug("never printed: the error stopped the top-level code")
