// Key codes as keyboard events carry them, and clipboard text.
debug("arrows " + key.up + " " + key.down + " " + key.right + " " + key.left)
debug("paging " + key.page_up + " " + key.page_down + " " + key.home + " " + key.end)
debug("keywords " + key.return + " " + key.break + " " + key.delete)
debug("keypad " + key.keypad_0 + " " + key.keypad_9 + " " + key.enter)
debug("functions " + key.f1 + " " + key.f15)
debug("shifts " + key.shift + " " + key.left_shift + " " + key.right_shift)
debug("modifiers " + key.right_ctrl + " " + key.left_ctrl + " " + key.right_alt + " " + key.left_alt)
debug("last " + key.undo)
string copied = "copied text"
copied.to_clipboard()
debug("clipboard: " + from_clipboard())
string empty = ""
empty.to_clipboard()
debug("after an empty string: '" + from_clipboard() + "'")
system.quit()
