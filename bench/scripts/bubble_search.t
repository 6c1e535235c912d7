// Bubble sort with a swapped flag, then a binary search of every value.
int32 n = 3000
int32 a[]
int64 s = 7
loop int32 i = 0 .. n - 1
  s = (s * 48271) % 2147483647
  a[i] = s % 10000
end loop
bool swapped = bool.true
int32 top = n - 1
loop swapped
  swapped = bool.false
  loop int32 i = 0 .. top - 1
    if a[i] > a[i + 1]
      int32 t = a[i]
      a[i] = a[i + 1]
      a[i + 1] = t
      swapped = bool.true
    end if
  end loop
  top -= 1
end loop
int32 found = 0
loop int32 q = 0 .. 9999
  int32 lo = 0
  int32 hi = n - 1
  loop lo <= hi
    int32 mid = (lo + hi) / 2
    if a[mid] < q
      lo = mid + 1
    else
      hi = mid - 1
    end if
  end loop
  if lo < n && a[lo] == q
    found += 1
  end if
end loop
debug("" + a[0] + " " + a[n - 1] + " " + found)
system.quit()
