// Texts of lengths around the room a short text has beside its record
// (made by joining, grown a unit at a time, cut, searched, split, compared
// and used as ARRAY keys), so that texts which fit, just fit and just do not
// fit behave alike, and texts that outgrow their room keep their units.
string letters = "abcdefghijklmnopqrstuvwxyz"
string grown = ""
string lengths = ""
loop int32 i = 1 .. 24
  grown = grown + letters.mid(i - 1, 1)
  lengths = lengths + grown.length() + ","
end loop
debug(grown + " " + lengths)
string made[]
int32 count[]
loop int32 n = 16 .. 23
  string t = grown.mid(0, n - 1) + "é"
  made[n] = t
  count[t] += n
  count[grown.mid(0, n)] += 1
end loop
loop int32 n = 16 .. 23
  string t = made[n]
  string u = grown.left(n - 1) + "e"
  string order = "="
  if t < u
    order = "<"
  end if
  if t > u
    order = ">"
  end if
  debug("" + n + " " + t.length() + " " + order + " " + (t == made[n]) + " " + t.instr("é", 0, 0) + " " + count[t] + " " + count[grown.left(n)] + " [" + t.right(3) + "]")
end loop
string line = ""
loop int32 n = 17 .. 22
  line = line + grown.left(n) + " "
end loop
string pieces[] = line.split(" ")
int32 total = 0
loop int32 i = 0 .. 5
  total += pieces[i].length()
end loop
debug("" + line.length() + " " + total + " [" + pieces[2] + "]")
string pair = grown.left(18) + "😀"
string more = pair + "z"
debug("" + pair.length() + " " + more.length() + " " + (pair < more) + " " + more.instr("z", 0, 0) + " [" + more.mid(18, 3) + "]")
system.quit()
