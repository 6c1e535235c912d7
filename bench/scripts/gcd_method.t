// Greatest common divisors of many pairs by Euclid's loop, in a method.
method gcd(int64 a, int64 b) returns int64
  loop b != 0
    int64 t = a % b
    a = b
    b = t
  end loop
  return a
end method
int64 total = 0
loop int32 i = 1 .. 1500
  loop int32 j = 1 .. 400
    total += gcd(i * 7 + 3, j * 13 + 1)
  end loop
end loop
debug("" + total)
system.quit()
