constant int32 limit, string title = 100, "demo"
method area(int32 w : 1, int32 h) returns int32, string
  local int32 a = w * h
  return a, title + "!"
end method
int32 n
string s
n, s = area(3, 4)
n = n++ + --n
s = "quote \"x\" \x41\101" + 'single' + `back`
absorb method paint(real64 t) is n > 0
public property int32 level, uint8 flags[][] is 1
