// srand, rand and math_rand_normal: after a seed the one generator of the
// runtime gives the same sequence every time.
uint32 seeds[] = {1, 0, 12345, 4294967295}
loop int32 i = 0 .. seeds.length() - 1
  srand(seeds[i])
  string drawn = ""
  loop int32 k = 1 .. 6
    int32 v = rand(32767)
    drawn += " " + v
  end loop
  debug("seed " + seeds[i] + ":" + drawn)
end loop

// rand() is the draw divided by 32767, rand(x) the draw times x / 32767.
srand(2)
debug("rand() after seed 2: " + format_decimal(rand(), 12) + " " + format_decimal(rand(), 12))
srand(2)
real64 limits[] = {10, 1, 0, -5, 1000000}
loop int32 i = 0 .. limits.length() - 1
  debug("rand(" + limits[i] + ") " + format_decimal(rand(limits[i]), 9))
end loop

// The same seed again gives the same draws.
srand(99)
real64 first = rand(1000)
real64 second = rand(1000)
srand(99)
debug("seed 99 twice: " + (rand(1000) == first) + (rand(1000) == second))

// math_rand_normal: pairs from two draws (Box-Muller), the sine value first,
// the cosine value on the next call.
srand(7)
loop int32 k = 1 .. 4
  debug("normal " + k + ": " + format_decimal(math_rand_normal(), 12))
end loop
// A seed also forgets the kept cosine value: the sequence starts over.
srand(7)
real64 n1 = math_rand_normal()
srand(7)
debug("normal after the same seed: " + (math_rand_normal() == n1))
system.quit()
