// 0/1 knapsack by dynamic programming over one row, items made by a small generator.
int32 weights[]
int32 values[]
int64 seed = 7
int32 n = 120
loop int32 i = 0 .. n - 1
  seed = (seed * 69069 + 1) % 4294967296
  weights[i] = 1 + (seed / 65536) % 40
  values[i] = 1 + (seed / 256) % 100
end loop
int64 total = 0
loop int32 round = 1 .. 6
  int32 cap = 800 + round * 50
  int32 best[]
  loop int32 c = 0 .. cap
    best[c] = 0
  end loop
  loop int32 i = 0 .. n - 1
    int32 w = weights[i]
    int32 v = values[i]
    int32 c = cap
    loop c >= w
      int32 take = best[c - w] + v
      if take > best[c]
        best[c] = take
      end if
      c -= 1
    end loop
  end loop
  total += best[cap]
  best.destroy()
end loop
debug("" + total)
system.quit()
