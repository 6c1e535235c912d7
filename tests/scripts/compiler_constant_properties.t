// Type.CONSTANT.property reads the property's bytes from the constant's
// value, whatever the property's type and size.
debug("red rgba " + to_hex(color.red.rgba))
debug("white rgba " + to_hex(color.white.rgba) + ", transparent " + color.transparent.rgba)
uint32 sea = color.dark_sea_green.rgba
debug("dark_sea_green " + to_hex(sea))
debug("as a number " + color.blue.rgba)
// The uint8 channels still read one byte each.
debug("lime channels " + color.lime.r + " " + color.lime.g + " " + color.lime.b + " " + color.lime.alpha)
// The property's literal takes part in folding like any other.
debug("folded " + to_hex(color.red.rgba - color.red.alpha))
// A name that is no property of the constant's class is an error on its line.
eval("int32 v = 1\nv = color.red.nothing\ndebug(\"not printed\")")
system.quit()
