// Loops holding loops over arrays, as machine code runs them: a selection
// sort, a sieve, a matrix product, a search leaving two loops at once.
int32 n = 200
int32 a[]
int64 seed = 7
loop int32 i = 0 .. n - 1
  seed = (seed * 1103515245 + 12345) % 2147483648
  a[i] = seed % 1000 - 500
end loop
loop int32 i = 0 .. n - 2
  int32 best = i
  loop int32 j = i + 1 .. n - 1
    if a[j] < a[best]
      best = j
    end if
  end loop
  int32 t = a[i]
  a[i] = a[best]
  a[best] = t
end loop
int64 check = 0
loop int32 i = 0 .. n - 1
  check = (check * 31 + a[i]) % 1000000007
end loop
debug("sorted " + a[0] + " " + a[n - 1] + " " + check)
int32 composite[]
int32 primes = 0
loop int32 i = 2 .. 5000
  if composite[i] == 0
    primes += 1
    int32 k = i * 2
    loop k <= 5000
      composite[k] = 1
      k += i
    end loop
  end if
end loop
debug("primes " + primes)
int64 m[]
loop int32 r = 0 .. 11
  loop int32 c = 0 .. 11
    m[r * 12 + c] = r - c * 2
  end loop
end loop
int64 trace = 0
loop int32 r = 0 .. 11
  loop int32 c = 0 .. 11
    int64 s = 0
    loop int32 k = 0 .. 11
      s += m[r * 12 + k] * m[k * 12 + c]
    end loop
    if r == c
      trace += s
    end if
  end loop
end loop
debug("trace " + trace)
int32 found = -1
int32 tries = 0
loop int32 r = 0 .. 99
  loop int32 c = 0 .. 99
    tries += 1
    if r * c == 391
      found = r * 100 + c
      exitloop
    end if
  end loop
  if found >= 0
    exitloop
  end if
end loop
debug("found " + found + " after " + tries)
system.quit()
