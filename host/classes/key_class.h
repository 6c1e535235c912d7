// The script class `key` (type 20), whose int32 constants name the key codes
// keyboard events carry, and clipboard text exchange: the string method
// `to_clipboard`, the global `from_clipboard`, and the two calls the text
// editor shares with them. Main thread only.
#pragma once
#include "engine/wstring.h"

constexpr int32_t KEY_CLASS_TYPE_ID = 20;

// Puts the text on the clipboard (a null string gives the empty text).
// Nothing happens when the clipboard cannot be taken.
void clipboard_set_text(const wstring *text);
// Fills the string with the clipboard's text (empty when it holds no text)
// and returns it; the string may move, as with every wstring call. A null
// string makes a new one.
wstring *clipboard_get_text(wstring *out);

// The class `key` with its constants.
void register_key_class();
// `to_clipboard` and `from_clipboard`.
void register_clipboard_methods();
