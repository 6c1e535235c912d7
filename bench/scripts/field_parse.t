// Lines of comma-separated numbers are made as text, then parsed back
// field by field (texts to numbers), summed per column; the sums are
// printed as whole numbers.
string lines[]
loop int32 i = 0 .. 1999
  real64 a = i * 0.25
  int32 b = (i * 37) % 1000
  real64 c = 1000.0 / (i + 1)
  lines[i] = "" + a + "," + b + "," + c
end loop
real64 sa = 0
int64 sb = 0
real64 sc = 0
loop int32 pass = 1 .. 20
  loop int32 i = 0 .. 1999
    string s = lines[i]
    int32 p = s.instr(",", 0, 0)
    string rest = s.mid(p + 1, s.length() - p - 1)
    int32 q = rest.instr(",", 0, 0)
    real64 a = s.mid(0, p)
    int32 b = rest.mid(0, q)
    real64 c = rest.mid(q + 1, rest.length() - q - 1)
    sa += a
    sb += b
    sc += c
  end loop
end loop
int64 ia = sa
int64 ic = sc
debug("" + ia + " " + sb + " " + ic)
system.quit()
