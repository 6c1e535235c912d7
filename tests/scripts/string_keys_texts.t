// String keys and the texts scripts build for them: values in slot order
// after growth, erase and clear (placement by the text's hash), a key
// string changed after it was stored, integers of every width turned into
// text at their extremes, and strings joined past the first allocation.
int32 counts[]
int32 number[]
int32 i = 0
loop i < 2000
  string word = "w" + (i * 7919 % 500)
  counts[word] += 1
  number[word] = i * 7919 % 500
  i++
end loop
variant order[] = number.values()
string firsts = ""
i = 0
loop i < 16
  firsts += " " + order[i]
  i++
end loop
debug("2000 adds on " + counts.length() + " keys: " + counts["w0"] + " " + counts["w499"] + " [" + counts["w500"] + "], slot order" + firsts)

// Values in slot order show where every key sits.
variant shown[]
method listed() returns string
  string out = ""
  int32 n = 0
  loop n < shown.length()
    out += " " + shown[n]
    n++
  end loop
  return out
end method

int32 names[]
i = 0
loop i < 40
  names["key" + i] = i
  i++
end loop
names[3] = 103
names[-1] = 99
shown = names.values()
debug("values in slot order:" + listed())
names.erase(0)
shown = names.values()
debug("after erase 0:" + listed() + " | " + names[2] + " " + names["key39"])
names.clear()
debug("after clear: length " + names.length() + " [" + names["key5"] + "]")
names["key5"] = 5
names["key6"] = 6
shown = names.values()
debug("keys again after clear:" + listed() + " " + names["key5"])

// A key string changed in place after it was stored: the array keeps the text it had.
int32 held[]
string w = "ab"
held[w] = 1
w += "c"
held[w] = 2
w += "d"
debug("changed key: " + held["ab"] + " " + held["abc"] + " [" + held[w] + "] " + held.length() + " " + w)
string hk[] = held.keys()
debug("keys: " + hk.join(","))
// Keys of the same length and of equal hashes' neighbours stay apart.
int32 near[]
near["a"] = 1
near["b"] = 2
near["ab"] = 3
near["ba"] = 4
near[""] = 5
debug("near keys: " + near["a"] + near["b"] + near["ab"] + near["ba"] + near[""] + " [" + near["aa"] + "]")

// Integers to text at every width, from run-time values.
int32 one = 1
i = 0
loop i < 1
  int64 big = int64.max - i
  int64 small = int64.min + i
  uint64 top = uint64.max - i
  int32 low = int32.min + i
  uint32 ulow = uint32.max - i
  int8 b = int8.min + i
  uint8 ub = uint8.max - i
  int16 h = int16.min + i
  debug("int64 " + big + " " + small + " " + (small + one) + " " + (i - one) + " " + i)
  debug("uint64 " + top + " " + (top - one) + ", int32 " + low + " " + (low + one) + " uint32 " + ulow)
  debug("small widths " + b + " " + ub + " " + h + " " + (i - 10) + " " + (i - 100) + " " + (i + 1000000000))
  i++
end loop
string digits = ""
int64 p = 1
loop p < 1000000000000000000
  digits += " " + p + " " + (p - 1) + " " + (-p)
  p = p * 10
end loop
debug("powers of ten:" + digits)
// Reals keep their own text.
real64 r = 0.1
debug("reals " + r + " " + (r * 3) + " " + (1.0 / 3) + " " + (r * 1000000000))

// Joins past the first allocation and of empty parts.
string long = ""
i = 0
loop i < 6
  long = long + "0123456789" + i
  i++
end loop
string empty = ""
debug("joined " + long.length() + ": " + long + " [" + (empty + empty) + "] " + (empty + long).length() + " " + (long + empty).length())
string copy = long
copy += "!"
debug("a shared string appended to is copied: " + long.length() + " " + copy.length())
system.quit()
