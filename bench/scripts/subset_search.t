// Subsets of a table of weights that reach a target sum, counted by a
// recursive search that takes or skips each weight, cut short where the
// weights left cannot reach the target.
int32 n = 21
int32 weights[]
int64 left[]
int64 s = 11
loop int32 i = 0 .. n - 1
  s = (s * 1103515245 + 12345) % 2147483648
  weights[i] = 1 + (s / 65536) % 40
end loop
left[n] = 0
loop int32 j = 0 .. n - 1
  int32 i = n - 1 - j
  left[i] = left[i + 1] + weights[i]
end loop
method search(int32 i, int64 sum, int64 target) returns int64
  if sum == target
    return 1
  end if
  if i >= n || sum + left[i] < target
    return 0
  end if
  int64 count = 0
  if sum + weights[i] <= target
    count += search(i + 1, sum + weights[i], target)
  end if
  count += search(i + 1, sum, target)
  return count
end method
int64 total = 0
loop int32 k = 1 .. 3
  total += search(0, 0, left[0] / 2 + k)
end loop
debug("" + total)
system.quit()
