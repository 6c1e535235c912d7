// Keys that pile up in long probe runs: values in slot order before and
// after growth at the 50th key, present and missing keys, a sieve's
// writes, erase and keys in order while the runs are long.
variant v[]
// The values in v, joined by commas.
method listed() returns string
  string s = ""
  int32 k = 0
  loop k < v.length()
    if k > 0
      s += ","
    end if
    int32 x = v[k]
    s += "" + x
    k++
  end loop
  return s
end method
int32 c[]
int32 i = 0
loop i < 49
  c[i * 64] = i
  i++
end loop
v = c.values()
debug("49 keys on one home slot: length " + c.length() + ", values " + listed())
c[1] = 100
v = c.values()
debug("the 50th key grows the table: length " + c.length() + ", values " + listed())
c.erase(64)
v = c.values()
debug("erase 64: length " + c.length() + ", values " + listed())

int32 far[]
i = 0
loop i < 3000
  far[i * 65536] = i + 1
  i++
end loop
int64 sum = 0
int32 missing = 0
i = 0
loop i < 3000
  sum += far[i * 65536]
  if far[i * 65536 + 1] == 0
    missing++
  end if
  i++
end loop
debug("3000 keys on one home slot: length " + far.length() + ", sum " + sum + ", missing " + missing + ", length " + far.length())
string fk[] = far.keys()
debug("their keys in order: " + fk[0] + " " + fk[1] + " " + fk[2999] + ", count " + fk.length())
far.erase(65536)
debug("after erase: " + far[0] + " " + far[65535] + " " + far[65536] + " " + far[131071] + ", length " + far.length())

// Each composite holds its greatest prime factor.
int32 n = 30000
int32 factor[]
int32 primes = 0
int64 total = 0
i = 2
loop i <= n
  if factor[i] == 0
    primes++
    total += i
    int32 m = 2 * i
    loop m <= n
      factor[m] = i
      m += i
    end loop
  end if
  i++
end loop
int64 factors = 0
i = 0
loop i <= n
  factors += factor[i]
  i++
end loop
debug("sieve to " + n + ": primes " + primes + ", sum " + total + ", length " + factor.length() + ", factors " + factors + ", " + factor[29999] + " " + factor[30000])
string ck[] = factor.keys()
debug("composite keys: " + ck[0] + " " + ck[1] + " " + ck[ck.length() - 1])
system.quit()
