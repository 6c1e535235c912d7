// Natives called in loops and methods (which run as machine code once hot):
// square roots, abs, min and max of numbers, lengths of texts (an empty
// one among them) and of an array; each result is the interpreter's.
string words[]
words[0] = "alpha"
words[1] = ""
words[2] = "a longer text of words"
words[3] = "ab"
int32 counts[]
method spread(int32 n, int32 k) returns int32
  return max(n, k) - min(n, k) + abs(n - 3)
end method
real64 roots = 0.0
int64 sizes = 0
loop int32 i = 0 .. 4999
  roots += sqrt(i * 1.0) + abs(i - 2500)
  counts[i % 13] = min(i, 4000 - i)
  sizes += counts.length()
end loop
int64 lengths = 0
loop int32 i = 0 .. 4999
  string w = words[i % 4]
  lengths += w.length() + max(w.length(), 3)
end loop
int64 spreads = 0
loop int32 i = 0 .. 4999
  spreads += spread(i % 17, i % 11)
end loop
debug(format_decimal(roots, 3) + " " + sizes + " " + counts[5])
debug("" + lengths + " " + spreads)
system.quit()
