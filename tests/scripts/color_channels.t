// Colour values: the channel properties over the word 0xRRGGBBAA, writes
// to one channel leaving the others, the whole word, class constants with
// a channel, and the grey of to_gray_scale / to_grey_scale.
method channels(color c) returns string
  return "r " + c.r + " g " + c.g + " b " + c.b + " alpha " + c.alpha + " rgba " + to_hex(c.rgba)
end method

color c
debug("default " + channels(c))
c = 0x11223344
debug("0x11223344 " + channels(c))
c.r = 0xAA
debug("r = 0xAA " + channels(c))
c.b = 0xCC
c.alpha = 0xDD
debug("b = 0xCC, alpha = 0xDD " + channels(c))
c.g = 300
debug("g = 300 keeps the low byte " + channels(c))
c.rgba = 0x01020304
debug("rgba = 0x01020304 " + channels(c))
debug("value as a number " + c)
colour d = colour.red
debug("colour.red " + channels(d) + ", equal to color.red " + (d == color.red))
debug("constant channels red " + color.red.r + " " + color.red.g + " " + color.red.b + " " + color.red.alpha + ", transparent " + color.transparent.r + color.transparent.g + color.transparent.b + color.transparent.alpha)
debug("constant channels dark_sea_green " + color.dark_sea_green.r + " " + color.dark_sea_green.g + " " + color.dark_sea_green.b)

// Grey: r, g and b all 0.239 r + 0.686 g + 0.075 b, cut to an integer;
// alpha kept. White stays white.
color greys[] = {color.white, color.black, color.red, color.lime, color.blue, color.gray, 0x10203040, 0xFF000080, 0x01F8FF07, color.transparent}
loop int32 i = 0 .. greys.length() - 1
  color g = greys[i]
  color gray = g.to_gray_scale()
  color grey = to_grey_scale(g)
  debug("grey of " + to_hex(g.rgba) + " is " + to_hex(gray.rgba) + ", " + to_hex(grey.rgba))
end loop
system.quit()
