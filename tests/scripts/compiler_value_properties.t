// A value that is not an object has no object properties: `parent` (which
// every class inherits from object) on a number, a string, a colour or a
// variant is a compile error on its line, written or read, and nothing of
// the code runs. The variables beside it keep their values.
object o
int32 before = 1
int32 a = 5
int32 b = 7
int32 c = 9
string s = "text"
string cases[] = {"a.parent = o", "debug(\"read \" + a.parent)", "s.parent = o", "real64 r = 1.5\nr.parent = o", "color k = color.red\nk.parent = o", "datetime d = date(2001, 2, 3)\nd.parent = o", "variant v = 3\nv.parent = o", "int32 row[]\nrow[2].parent = o", "method m(int32 p)\n  p.parent = o\nend method", "color k = color.red\nk.r.parent = o", "object q = a.parent.parent"}
loop int32 i = 0 .. cases.length() - 1
  eval(cases[i] + "\ndebug(\"not printed\")")
end loop
debug("beside: " + before + " " + a + " " + b + " " + c + " " + s)
// A colour's channels are its own bytes: they stay properties of the value.
color k = 0x11223344
k.g = 0x99
int32 g = k.g
color ks[]
ks[1] = k
debug("channels " + to_hex(k.rgba) + " " + g + " " + ks[1].b + " " + ks[1].alpha)
system.quit()
