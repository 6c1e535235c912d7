// Takeuchi's function: deep recursion with three arguments.
method tak(int32 x, int32 y, int32 z) returns int32
  if y >= x
    return z
  end if
  return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
end method
int64 sum = 0
loop int32 i = 1 .. 6
  sum += tak(22 + i % 3, 16, 8)
end loop
debug("" + sum)
system.quit()
