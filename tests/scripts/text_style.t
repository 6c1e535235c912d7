// Styles and text objects from a script: style defaults and the alpha byte
// of the colour, the face a family and weight choose, the installed
// families, typing and selecting through the sending methods, wrapping a
// selection in markup, and escaping outside text.
instance style base
  .family = "DejaVu Sans"
  .fontsize = 20
end instance
base.alpha = 128
debug("alpha " + base.alpha + " rgba " + base.fontcolor.rgba + " kerning " + base.kerning + " bold " + base.bold + " linespacing " + base.linespacing)
debug("align constants " + style.align_left + " " + style.align_centre + " " + style.align_center + " " + style.align_right + " " + style.align_full + " " + style.align_loose)
debug("regular face " + (base.fontname.instr("DejaVuSans.ttf", 0, 0) > 0))
base.bold = 700
debug("bold face " + (base.fontname.instr("DejaVuSans-Bold.ttf", 0, 0) > 0))
string families[] = system.font_families()
int32 found = 0
loop int32 i = 0 .. families.length() - 1
  if families[i] == "DejaVu Sans"
    found++
  end if
end loop
debug("families hold DejaVu Sans " + found)
instance text_2d field
  .style = base
end instance
field.send_keypress(111)
field.send_keypress(110)
field.send_keypress(101)
field.send_keypress(32)
field.send_keypress(116)
field.send_keypress(119)
field.send_keypress(111)
debug("typed \"" + field.text + "\" cursor " + field.cursor_char + " multiline " + field.multiline)
field.select_range(4, 7)
field.apply_style("<b>", "</b>")
debug("wrapped \"" + field.text + "\" cursor " + field.cursor_char)
field.remove_style_range(0, 14)
debug("removed \"" + field.text + "\"")
field.send_keydown(8)
debug("backspace \"" + field.text + "\"")
debug("escaped " + "<b>".escape_markup().length() + " " + ("<b>".escape_markup() == "<b>"))
system.quit()
