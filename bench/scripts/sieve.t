// Sieve of Eratosthenes: array writes with a stride under a loop condition,
// into a table that fills as it goes.
int32 n = 300000
int32 composite[]
int32 count = 0
int64 sum = 0
loop int32 i = 2 .. n
  if composite[i] == 0
    count += 1
    sum += i % 1000
    int32 j = i + i
    loop j <= n
      composite[j] = 1
      j += i
    end loop
  end if
end loop
debug("" + count + " " + sum)
system.quit()
