// Numbers written as roman numerals and read back, checked against the number.
int32 vals[] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1}
string syms[] = {"M", "CM", "D", "CD", "C", "XC", "L", "XL", "X", "IX", "V", "IV", "I"}
method to_roman(int32 n) returns string
  string out = ""
  int32 i = 0
  loop n > 0
    loop n >= vals[i]
      out = out + syms[i]
      n -= vals[i]
    end loop
    i += 1
  end loop
  return out
end method
method digit(string c) returns int32
  if c == "I"
    return 1
  end if
  if c == "V"
    return 5
  end if
  if c == "X"
    return 10
  end if
  if c == "L"
    return 50
  end if
  if c == "C"
    return 100
  end if
  if c == "D"
    return 500
  end if
  return 1000
end method
method from_roman(string s) returns int32
  int32 total = 0
  int32 n = s.length()
  loop int32 i = 0 .. n - 1
    int32 d = digit(s.mid(i, 1))
    if i + 1 < n && digit(s.mid(i + 1, 1)) > d
      total -= d
    else
      total += d
    end if
  end loop
  return total
end method
int64 chars = 0
int32 bad = 0
loop int32 round = 1 .. 4
  loop int32 k = 1 .. 3999
    string r = to_roman(k)
    chars += r.length()
    if from_roman(r) != k
      bad += 1
    end if
  end loop
end loop
debug("" + chars + " " + bad)
system.quit()
