// Insertion sort of an array of strings made from pseudo-random numbers:
// strings compared in a loop's condition and moved between elements.
int32 n = 2000
string a[]
int64 seed = 4242
loop int32 i = 0 .. n - 1
  seed = (seed * 1103515245 + 12345) % 2147483648
  a[i] = "k" + (seed % 100000)
end loop
loop int32 i = 1 .. n - 1
  string v = a[i]
  int32 j = i - 1
  loop j >= 0 && a[j] > v
    a[j + 1] = a[j]
    j -= 1
  end loop
  a[j + 1] = v
end loop
int32 same = 0
loop int32 i = 1 .. n - 1
  if a[i] == a[i - 1]
    same += 1
  end if
end loop
debug(a[0] + " " + a[n / 2] + " " + a[n - 1] + " " + same)
system.quit()
