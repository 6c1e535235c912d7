// Members after any primary, not only after a name: a literal, a
// parenthesised expression, a class constant and a call result, for value
// classes and objects alike.
debug("literal " + "xyz".length() + " " + "abc".upper())
string s = "ab"
debug("parenthesis " + (s + "cd").upper() + " " + (s + "cde").length())
color white_grey = color.white.to_gray_scale()
debug("constant then method " + to_hex(white_grey.rgba) + " " + to_hex(color.red.to_grey_scale().rgba))
debug("call then property " + to_hex(to_grey_scale(color.red).rgba) + " " + to_grey_scale(color.red).r + " " + to_grey_scale(color.red).alpha)
color c = 0x11223344
debug("parenthesis then property " + (c).g + " " + to_hex((c).rgba))
// The value is read where it stands, between other temporaries.
debug("inside an expression " + (1 + to_grey_scale(c).b * 2) + " " + (to_grey_scale(c).b + to_grey_scale(color.blue).b))
datetime d = date(2001, 2, 3)
debug("datetime " + (d).year() + " " + date(2004, 5, 6).month() + " " + (d).time_t())
// Arithmetic on a datetime gives a number (int64), which has no time_t.
eval("datetime d = date(2001, 2, 3)\nint32 v = (d + 86400).time_t()")

// Objects: a call giving an object, then its property or method.
define object counter
  property int32 count = 10
  method describe() returns string
    return "count " + .count
  end method
end define
counter one
one.count = 3
method pick() returns counter
  return one
end method
debug("object call then property " + pick().count + ", method " + pick().describe())
debug("object parenthesis " + (one).count + " " + (one).describe())

// A call to a method defined further down: its result's property is bound
// once the method is known, never to a variable of the same name.
int32 g = 77
debug("forward call then property " + later().g + " " + to_hex(later().rgba))
method later() returns color
  return color.lime
end method

// Members that the value's class does not have are errors on their line.
eval("int32 v = 1\nv = \"x\".nothing\ndebug(\"not printed\")")
eval("int32 v = 1\n\nv = to_grey_scale(color.red).nothing\ndebug(\"not printed\")")
eval("int32 v = 1\nv = (v + 1).nothing\ndebug(\"not printed\")")
system.quit()
