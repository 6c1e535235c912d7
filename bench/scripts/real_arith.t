// Real arithmetic: a series, a product and a recurrence.
real64 pi = 0
real64 sign = 4
real64 x = 0.5
real64 y = 1
loop int32 k = 0 .. 5000000
  pi += sign / (2 * k + 1)
  sign = -sign
  x = x * 3.7 * (1 - x)
  y = y * 0.999999 + x / 3
end loop
debug("" + pi + " " + x + " " + y)
system.quit()
