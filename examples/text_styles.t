// Text styles: styled and marked-up text, wrapping at a width with the
// four alignments, and an editable field with a blinking caret. Type into
// the field; the arrows, home, end, backspace and delete edit it, shift
// with the arrows selects, a click places the caret.
//
//   scripts/run examples/text_styles.t

system.window_title = "Text styles"
system.window_width = 640
system.window_height = 480
system.window_color = 0xF4F0E6FF

// The base style of the page; the others change only what they set, so a
// tag that names them keeps the rest of the text around it.
instance style body
  .family = "DejaVu Sans"
  .fontsize = 16
  .fontcolor = 0x303030FF
end
instance style title
  .family = "DejaVu Serif"
  .fontsize = 30
  .bold = 700
  .fontcolor = 0x203070FF
end
instance style b
  .bold = 700
end
instance style i
  .italic = 1
end
instance style u
  .underline = 1
end
instance style red
  .fontcolor = 0xC02020FF
end
instance style big
  .fontsize = 22
end
instance style mono
  .family = "DejaVu Sans Mono"
end
instance style centred
  .family = "DejaVu Sans"
  .fontsize = 14
  .fontcolor = 0x303030FF
  .align = style.align_centre
end
instance style right
  .family = "DejaVu Sans"
  .fontsize = 14
  .fontcolor = 0x303030FF
  .align = style.align_right
end
instance style full
  .family = "DejaVu Sans"
  .fontsize = 14
  .fontcolor = 0x303030FF
  .align = style.align_full
end

instance text heading
  .style = title
  .x = 20
  .y = 16
  .width = 600
  .height = 40
  .text = "Text styles"
end

// Tags in the text switch to the style objects of those names.
instance text sample
  .style = body
  .x = 20
  .y = 70
  .width = 600
  .height = 60
  .text = "Words can be <b>bold</b>, <i>italic</i>, <u>underlined</u>, <red>red</red>, <big>larger</big> or <mono>monospaced</mono>, and <b><red>tags nest</red></b>. A long line wraps at the width of its text object."
end

// One sentence at a width of 190 in three alignments.
string words = "The quick brown fox jumps over the lazy dog, then runs back into the woods."
instance text left_column
  .style = full
  .x = 20
  .y = 150
  .width = 180
  .height = 120
end
instance text middle_column
  .style = centred
  .x = 230
  .y = 150
  .width = 180
  .height = 120
end
instance text right_column
  .style = right
  .x = 440
  .y = 150
  .width = 180
  .height = 120
end
left_column.text = "<b>Full:</b> " + words
middle_column.text = "<b>Centred:</b> " + words
right_column.text = "<b>Right:</b> " + words

// The field's panel: a filled rectangle with a border.
instance shape panel
  .x = 20
  .y = 300
  .filled = 1
  .fill_color = 0xFFFFFFFF
  .stroke = 0x7080A0FF
  .stroke_width = 2
  .closed = 1
end
panel.do_move(0, 0)
panel.do_lines(600, 0, 600, 110, 0, 110)

// A text object does not listen to input itself: the field's class hands
// the keys and the mouse to it.
define text field_class
  method on_key_down(int32 code, int32 modifiers)
    .send_keydown(code)
  end method
  method on_key_press(int32 character, int32 modifiers)
    .send_keypress(character)
  end method
  method on_mouse_down(int32 x, int32 y, int32 buttons)
    .grab_focus()
    .send_mouse_down(x, y, buttons)
  end method
  method on_mouse_move(int32 x, int32 y, int32 buttons)
    .send_mouse_move(x, y, buttons)
  end method
  method on_mouse_up(int32 x, int32 y, int32 buttons)
    .send_mouse_up(x, y, buttons)
  end method
end define

instance field_class field
  .style = body
  .x = 30
  .y = 310
  .width = 580
  .height = 90
  .text = "Edit me: "
end

instance text status
  .style = centred
  .x = 20
  .y = 430
  .width = 600
  .height = 30
end

// The status line follows the caret.
method on_tick()
  status.text = "caret at character " + field.cursor_char + " of " + field.text.length()
end method

// The focused text object shows the caret; it starts after the text.
field.grab_focus()
field.select_range(field.text.length(), field.text.length())
debug("text styles: type into the field")
