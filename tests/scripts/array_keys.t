// ARRAY keys: integer keys including negative and 64-bit ones, string keys,
// both mixed, growth past three quarters of the slots, erase, and keys in
// order (integers by their full 64-bit value before strings).
int32 a[]
a[-1] = 11
a[63] = 22
a[-64] = 33
a[0] = 44
string k[] = a.keys()
debug("negative keys share slots with positive ones: " + a[-1] + " " + a[63] + " " + a[-64] + " " + a[0] + ", length " + a.length() + ", keys " + k.join(","))
debug("a missing element reads 0 and is not made: " + a[5] + " " + a[-5] + ", length " + a.length())
int32 seven = 7
int64 far = -2
a[seven] = 70
a[far] = 80
a[seven + 1] = 90
debug("keys from variables and expressions: " + a[7] + " " + a[-2] + " " + a[8] + ", length " + a.length())

// 64-bit keys
int64 w[]
int64 low = 3000000000
w[5000000000] = 1
w[1] = 2
w[-low] = 3
w[2147483648] = 4
w[-1] = 5
string wk[] = w.keys()
debug("64-bit keys in order: " + wk.join(",") + ", values " + w[-low] + " " + w[5000000000] + " " + w[2147483648])
debug("keys differing only above 32 bits stay apart: " + w[1] + " [" + w[4294967297] + "]")

// String keys
string s[]
s["b"] = "B"
s["a"] = "A"
s["ab"] = "AB"
string who = "a"
debug("string keys: " + s[who] + " " + s["b"] + " " + s[who + "b"] + " [" + s["A"] + "], length " + s.length())
s[10] = "ten"
s[2] = "two"
string sk[] = s.keys()
debug("mixed keys, integers first: " + sk.join(","))
debug("an integer key and a string of its digits differ: " + s[2] + " [" + s["2"] + "]")

// Growth: far more keys than the first 64 slots hold, negative ones too
int32 grown[]
int32 i = 0
loop i < 200
  grown[i - 100] = i
  i++
end loop
int32 sum = 0
int32 found = 0
i = 0
loop i < 200
  if grown[i - 100] == i
    found++
  end if
  sum += grown[i - 100]
  i++
end loop
debug("200 keys after growing: length " + grown.length() + ", found " + found + ", sum " + sum)
string many[]
i = 0
loop i < 100
  many["k" + i] = "v" + i
  i++
end loop
debug("100 string keys after growing: length " + many.length() + " " + many["k0"] + " " + many["k50"] + " " + many["k99"])

// Erase
int32 e[]
i = 0
loop i < 5
  e[i] = i * 10
  i++
end loop
e["x"] = 99
e[-1] = -10
e.erase(2)
string ek[] = e.keys()
debug("erase 2: keys " + ek.join(",") + ", values " + e[-1] + " " + e[0] + " " + e[1] + " " + e[2] + " " + e[3] + " " + e["x"] + ", length " + e.length())
e.erase(9)
debug("erase of a key above all: length " + e.length())
e.erase(-5)
string ek2[] = e.keys()
debug("erase below all renumbers every integer key: " + ek2.join(",") + ", " + e[-2] + " " + e[2] + " " + e["x"])
string names[]
names[0] = "zero"
names[1] = "one"
names[2] = "two"
names.erase(0)
debug("erase in a string array: " + names[0] + " " + names[1] + " [" + names[2] + "], length " + names.length())
int32 empty[]
empty.erase(0)
string nokeys[] = empty.keys()
debug("erase and keys of an empty array: " + empty.length() + " " + nokeys.length())
system.quit()
