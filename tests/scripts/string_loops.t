// Strings in hot loops (run as machine code where the machine has it):
// loaded from an array into locals and compared in order and for
// equality (empty texts, equal texts in other records, the same record,
// long shared prefixes, units past ASCII and surrogate pairs), sorted in
// place, joined in a loop (in place while only the variable holds the
// text) and made from numbers of several kinds.
string words[]
words[0] = ""
words[1] = "pear"
words[2] = "pe" + "ar"
words[3] = "peach"
words[4] = "a much longer text that shares its start"
words[5] = "a much longer text that shares its end"
words[6] = "café"
words[7] = "cafe"
words[8] = "😀 smile"
words[9] = words[1]
int32 n = 10
int32 below = 0
int32 equal = 0
int32 above = 0
int32 order = 0
loop int32 pass = 1 .. 50
  loop int32 i = 0 .. n - 1
    string a = words[i]
    loop int32 j = 0 .. n - 1
      string b = words[j]
      if a < b
        below += 1
      end if
      if a == b
        equal += 1
      end if
      if a >= b
        above += 1
      end if
      if b <= a
        order += 1
      end if
    end loop
  end loop
end loop
debug("below " + below + " equal " + equal + " above " + above + " order " + order)

// Insertion sort of the words and of the same words again, by passes.
string sorted[]
loop int32 k = 0 .. 2 * n - 1
  sorted[k] = words[k % n]
end loop
loop int32 i = 1 .. 2 * n - 1
  string v = sorted[i]
  int32 j = i - 1
  loop j >= 0 && sorted[j] > v
    sorted[j + 1] = sorted[j]
    j -= 1
  end loop
  sorted[j + 1] = v
end loop
string line = ""
loop int32 k = 0 .. 2 * n - 1
  line += "[" + sorted[k] + "]"
end loop
debug(line)

// Joins in a loop, and numbers' texts.
string joined = ""
string copy = ""
loop int32 i = 1 .. 300
  joined += "" + (i % 10)
  if i == 150
    copy = joined
  end if
end loop
int64 big = -9000000000
real64 r = -2.5
int8 small = -7
uint16 wide = 65535
string texts = "" + big + " " + r + " " + small + " " + wide + " " + copy.length() + " " + joined.length()
debug(texts + " " + joined.mid(140, 20) + " " + copy.right(5))

// Texts held by one array alone, moved and written over in hot loops, so
// that their last references go there (in registers and in locals).
string held[]
loop int32 k = 0 .. 1999
  held[k] = "t" + k
end loop
string same = "same"
string five = "t5"
int32 kept = 0
int32 shorter = 0
loop int32 k = 0 .. 1999
  string t = held[k]
  held[k] = same
  if t == same
    kept += 1
  end if
  if t < five
    shorter += 1
  end if
end loop
loop int32 k = 0 .. 1998
  held[k] = held[k + 1]
end loop
// An immediate held in a hot loop.
int32 named = 0
loop int32 k = 0 .. 1999
  string u = held[k]
  if u == "same"
    named += 1
  end if
end loop
debug("kept " + kept + " shorter " + shorter + " named " + named + " " + held[0] + " " + held[1999])
system.quit()
