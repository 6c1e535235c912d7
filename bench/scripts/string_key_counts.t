// Counting words by string key, built from numbers.
int32 counts[]
int64 seed = 7
loop int32 i = 1 .. 1000000
  seed = (seed * 48271) % 2147483647
  string w = "w" + (seed % 5000)
  counts[w] += 1
end loop
int32 best = 0
loop int32 i = 0 .. 4999
  string w = "w" + i
  if counts[w] > best
    best = counts[w]
  end if
end loop
debug("" + counts.length() + " " + best)
system.quit()
