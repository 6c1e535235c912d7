// Texts measured in a loop: words of several lengths kept in an array,
// their lengths summed and the longest and shortest kept with min and max.
string words[]
loop int32 i = 0 .. 63
  string w = "w" + (i * 7919 % 1000)
  loop int32 k = 0 .. i % 5
    w = w + "-" + k
  end loop
  words[i] = w
end loop
int64 total = 0
int32 longest = 0
int32 shortest = 1000
loop int32 pass = 1 .. 30000
  loop int32 i = 0 .. 63
    string w = words[i]
    int32 n = w.length()
    total += n + abs(n - 8)
    longest = max(longest, n)
    shortest = min(shortest, n)
  end loop
end loop
debug("" + total + " " + longest + " " + shortest)
system.quit()
