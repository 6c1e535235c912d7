// The 32 compiler messages, each raised by one source string and written by
// the default handler to the debug channel: "file(line) : error: text" or
// "file(line) : warning: text". Warnings leave the source compiled and run.
string deep = "int32 ry = "
loop int32 i = 1 .. 60
  deep += "rx + ("
end loop
deep += "rx"
loop int32 j = 1 .. 60
  deep += ")"
end loop
int32 rx = 1
debug("--- lexer")
eval("int32 a = 1 # 2")
eval("string s = 'abc")
eval("real64 r = 2e")
eval("real64 r = 1.e3")
eval("int32 h = 0x")
eval("int32 b = 0b")
eval("int32 c = 1 /* open")
debug("--- statements")
eval("int32 a = (1")
eval("constant int32 c3 = 1, 2")
eval("constant int32 c1, int32 c2 = 1")
eval("real64 tw\ntw = 1 in 10 tween {linear, none}")
debug("--- expressions")
eval("method tm(nosuchtype v)\nend method")
eval(".x = 1")
eval("int32 cp = color.red.nosuch")
eval("int32 ce = color.nosuch")
eval("string il = \"a\" - \"b\"")
debug("--- declarations")
eval("int32 nv\ninclude nv")
eval("method notev()\nend method\nraise notev()")
eval("int32 nc\nconstant int32 k = nc")
eval("constant int32 kk = 1\nconstant int32 kk = 2")
eval("event ev()")
eval("method outer()\n  method inner()\n  end method\nend method")
eval("property int32 pp")
eval("method rv()\n  return 1\nend method")
eval("return 1")
debug("--- names")
eval("string ws = \"abc\"\nws = ws.left()")
eval("string wt = \"abc\"\nwt = wt.left(1, 2)")
eval("int32 na\nna[1] = 2")
eval("nobody = 1")
eval("nothing_like_it()")
eval("include \"no_such_file.inc\"")
debug("--- code")
eval(deep)
debug("--- end")
system.quit()
