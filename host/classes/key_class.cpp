// Key-code constants and clipboard text. The codes are those the keyboard
// layer reports (host/input.h): letters and digits come as their lower-case
// ASCII codes and have no constants; both shift keys report 303.
#include "host/classes/key_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "host/input.h"
#include "platform/window.h"

#include <string>

namespace
{

struct key_constant {
    const char *name;
    int32_t code;
};

// Names and codes of every constant of `key`; runs of consecutive codes are
// listed as runs.
const key_constant key_constants[] = {
    {"backspace", 8},
    {"tab", 9},
    {"clear", 12},
    {"return", 13},
    {"pause", 19},
    {"escape", 27},
    {"space", 32},
    {"delete", 127},
    {"keypad_period", 266},
    {"keypad_divide", 267},
    {"keypad_multiply", 268},
    {"keypad_minus", 269},
    {"keypad_plus", 270},
    {"enter", 271},
    {"keypad_equals", 272},
    {"up", 273},
    {"down", 274},
    {"right", 275},
    {"left", 276},
    {"insert", 277},
    {"home", 278},
    {"end", 279},
    {"page_up", 280},
    {"page_down", 281},
    {"numlock", KEY_NUM_LOCK},
    {"caps_lock", KEY_CAPS_LOCK},
    {"scroll_lock", KEY_SCROLL_LOCK},
    {"shift", KEY_SHIFT},
    {"right_shift", KEY_SHIFT},
    {"left_shift", KEY_SHIFT},
    {"right_ctrl", KEY_RIGHT_CONTROL},
    {"left_ctrl", KEY_LEFT_CONTROL},
    {"right_alt", KEY_RIGHT_ALT},
    {"left_alt", KEY_LEFT_ALT},
    {"right_meta", 308},
    {"left_meta", 309},
    {"left_super", 310},
    {"right_super", 311},
    {"mode", 312},
    {"compose", 313},
    {"help", 314},
    {"print_screen", 315},
    {"sys_req", 316},
    {"break", 317},
    {"menu", 318},
    {"power", 319},
    {"euro", 320},
    {"undo", 321},
};

// The string from_clipboard last answered, with the module's reference.
wstring *clipboard_cached;

void clipboard_native_to()
{
    vm_string_arg self = vm_pop_string();
    clipboard_set_text(self);
}

// One cached string serves every call while no script holds it; once one
// does, the next call leaves it to the script and makes a new one.
void clipboard_native_from()
{
    if (clipboard_cached && clipboard_cached->refcount > 1) {
        vm_string_unref(clipboard_cached);
        clipboard_cached = nullptr;
    }
    wstring *s = clipboard_get_text(clipboard_cached);
    if (s && s != clipboard_cached) {
        if (!clipboard_cached) s->refcount = 1;
        clipboard_cached = s;
    }
    vm_push_string(clipboard_cached); // the popping code takes its own reference
}

} // namespace

void clipboard_set_text(const wstring *text)
{
    std::u16string copy(wstring_chars(text), size_t(wstring_length(text)));
    pw_clipboard_set_text(copy.c_str());
}

wstring *clipboard_get_text(wstring *out)
{
    std::u16string text = pw_clipboard_text();
    out = out ? wstring_clear(out) : wstring_new();
    if (!out) return nullptr;
    return wstring_append_wide_n(out, text.data(), int32_t(text.size()));
}

void register_key_class()
{
    const int32_t K = KEY_CLASS_TYPE_ID;
    register_class(K, int32_t(sizeof(object_header)), atom_intern_name("key"), nullptr);
    set_parent_class(K, TYPE_OBJECT);
    for (const key_constant &c : key_constants) register_constant(c.name, K, TYPE_INT32, c.code);
    char name[16];
    for (int32_t i = 0; i <= 9; i++) {
        snprintf(name, sizeof name, "keypad_%d", int(i));
        register_constant(name, K, TYPE_INT32, 256 + i);
    }
    for (int32_t i = 1; i <= 15; i++) {
        snprintf(name, sizeof name, "f%d", int(i));
        register_constant(name, K, TYPE_INT32, 281 + i);
    }
}

void register_clipboard_methods()
{
    register_method("to_clipboard", clipboard_native_to, 0, 1, TYPE_STRING);
    register_method("from_clipboard", clipboard_native_from, 1, TYPE_STRING, 0);
}
