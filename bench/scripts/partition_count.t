// Partitions of n into parts no larger than k, by plain recursion with three arguments.
method parts(int32 n, int32 k, int32 depth) returns int64
  if n == 0
    return 1
  end if
  if n < 0 || k == 0
    return 0
  end if
  return parts(n - k, k, depth + 1) + parts(n, k - 1, depth + 1)
end method
int64 sum = 0
loop int32 n = 40 .. 46
  sum += parts(n, n, 0)
end loop
debug("" + sum)
system.quit()
