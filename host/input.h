// Keyboard, mouse, raw mouse and touch input of the window: key codes and the
// button and modifier bits of the window record, the input half of the window
// procedure, the message pump, raw mice (up to eight, told apart by device),
// touch contacts, and the handlers of the mouse slots, which keep the system
// object's cursor fields, post the script events and route the mouse events
// (engine/machine/events, engine/machine/mouse_route). Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "platform/input.h"
#include "platform/window.h"

#include <cstddef>
#include <cstdint>

// Button and modifier bits of the window record.
enum : int32_t {
    INPUT_BIT_LEFT = 0x1,
    INPUT_BIT_MIDDLE = 0x2,
    INPUT_BIT_RIGHT = 0x4,
    INPUT_BIT_SHIFT = 0x8,
    INPUT_BIT_LEFT_CONTROL = 0x20,
    INPUT_BIT_RIGHT_CONTROL = 0x40,
    INPUT_BIT_LEFT_ALT = 0x80,
    INPUT_BIT_RIGHT_ALT = 0x100,
    INPUT_BIT_NUM_LOCK = 0x800,
    INPUT_BIT_CAPS_LOCK = 0x1000,
    INPUT_BIT_SCROLL_LOCK = 0x2000,
    INPUT_BIT_RAW_MOUSE_0 = 0x10000, // << i for raw mouse i
    // What keyboard and mouse callbacks receive of the bits (mouse
    // callbacks never carry the lock bits).
    INPUT_KEY_MASK = 0xFF3FEF,
    INPUT_MOUSE_MASK = 0xFF07EF,
};

// Key codes with a meaning of their own here.
enum : int32_t {
    KEY_NUM_LOCK = 300,
    KEY_CAPS_LOCK = 301,
    KEY_SCROLL_LOCK = 302,
    KEY_SHIFT = 303,
    KEY_RIGHT_CONTROL = 304,
    KEY_LEFT_CONTROL = 305,
    KEY_RIGHT_ALT = 306,
    KEY_LEFT_ALT = 307,
};

// Key code of a virtual key; 0 when it has none.
int32_t translate_key(int32_t virtual_key);

// Update the key byte and the bits, then call slot 10 or 11 with (key code,
// bits & INPUT_KEY_MASK). A key code of 0 (or past the table) does nothing.
void key_down(int32_t code);
void key_up(int32_t code);
void key_toggle(int32_t code);

// The input half of the window procedure.
void input_key_message(int32_t virtual_key, bool extended, bool down);
void input_char(char16_t unit);
// On activation: lock keys whose state differs from the bits are toggled,
// then every key whose key byte disagrees with the keyboard goes down or up.
void input_activate_resync();
void input_mouse_move(pw_window *window, int32_t x, int32_t y, int32_t screen_x, int32_t screen_y);
void input_button(int32_t button, bool down);
void input_wheel(int32_t delta);
void input_hover(int32_t x, int32_t y);
void input_leave();
void input_touch(int64_t touch_id, int32_t state, int32_t screen_x, int32_t screen_y);

// Raw input at window creation: the touch usage page (default 0xFFA0, or the
// registry value "Tesmor.Publication.1\NextWindowUsagePage"), the device list
// in the log, and the registration for raw mouse reports.
void register_raw_input();
// One raw report: mice found or added (up to eight; a ninth is dropped, a new
// one's first report only registers it), then slots 19, 20 and 22; HID
// reports of the touch usage page go to touch_report.
void raw_input_report(const pi_event *report);
// Slot 21 for every raw mouse whose position changed since last reported.
void raw_mouse_report_motion();
// A touch HID report: data[1] 0x58, data[2] the length of what follows;
// contact 0 from data[3..15], contact 1 from data[16..28] when data[2] > 25.
// A contact that the report's real size does not hold is not read.
void touch_report(const uint8_t *data, size_t size);
// One contact (0 or 1): state 1 down, 2 move, 3 up; posts on_touch_down,
// on_touch_move or on_touch_up (x, y, width, height, contact).
void touch_contact(int32_t contact, int32_t state, int32_t x, int32_t y, int32_t width, int32_t height);
// Forgets the touch contacts (window close, tests).
void touch_reset();

// Handles window events (and raw reports) until none waits or more than 10
// ms passed, then reports raw-mouse motion.
void pump_messages();

// Slot handlers (the slot's four integers; unused ones are ignored).
void app_key_press(int32_t character, int32_t bits, int32_t, int32_t);
void app_key_down(int32_t key, int32_t bits, int32_t, int32_t);
void app_key_up(int32_t key, int32_t bits, int32_t, int32_t);
void app_mouse_down(int32_t x, int32_t y, int32_t bits, int32_t);
void app_mouse_up(int32_t x, int32_t y, int32_t bits, int32_t);
void app_mouse_move(int32_t x, int32_t y, int32_t bits, int32_t);
void app_mouse_enter(int32_t x, int32_t y, int32_t bits, int32_t);
void app_mouse_leave(int32_t, int32_t, int32_t, int32_t);
void app_mouse_dwell(int32_t x, int32_t y, int32_t bits, int32_t);
void app_mouse_wheel(int32_t x, int32_t y, int32_t bits, int32_t delta);
void app_raw_mouse_down(int32_t x, int32_t y, int32_t bits, int32_t);
void app_raw_mouse_up(int32_t x, int32_t y, int32_t bits, int32_t);
void app_raw_mouse_move(int32_t x, int32_t y, int32_t bits, int32_t);
void app_raw_mouse_wheel(int32_t x, int32_t y, int32_t bits, int32_t delta);
