// A stream of pseudo-random readings kept in a ring buffer of the last 64:
// the window's running sum gives each step's mean, whose histogram of 50
// buckets is counted, then the fullest bucket and the spread are reported.
int32 size = 64
int32 ring[]
int32 hist[]
loop int32 b = 0 .. 49
  hist[b] = 0
end loop
loop int32 i = 0 .. size - 1
  ring[i] = 0
end loop
int64 s = 2024
int32 head = 0
int32 sum = 0
loop int32 n = 1 .. 1500000
  s = (s * 1103515245 + 12345) % 2147483648
  int32 reading = (s / 1024) % 1000
  sum += reading - ring[head]
  ring[head] = reading
  head = (head + 1) % size
  hist[sum / size / 20] += 1
end loop
int32 fullest = 0
int32 used = 0
loop int32 b = 0 .. 49
  if hist[b] > hist[fullest]
    fullest = b
  end if
  if hist[b] > 0
    used += 1
  end if
end loop
debug("" + fullest + " " + hist[fullest] + " " + used)
system.quit()
