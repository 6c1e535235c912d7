// The application's one top-level window: its record (geometry, flags, input
// state, the 24 callback slots), the operations that open, close, show and
// style it, the cursor and display-mode functions, and the window procedure
// that turns the window layer's events into callback calls. The window
// layer itself knows nothing of scripts: the host installs its handlers in
// the slots. Main thread only.
#pragma once
#include "engine/buffer.h"
#include "platform/window.h"

#include <cstdint>

// Record states (the system property `window_state` counts differently:
// see window_state_property).
enum : int32_t {
    WINDOW_CLOSED = 0,
    WINDOW_NORMAL = 1,
    WINDOW_MINIMIZED = 2,
    WINDOW_MAXIMIZED = 3,
};

// Styles: framed overlapped window, borderless popup, the visible bit that
// applying a style adds, and the extended style "shown in the task bar".
enum : uint32_t {
    WINDOW_STYLE_FRAMED = 0xCF0000,
    WINDOW_STYLE_POPUP = 0x80000000,
    WINDOW_STYLE_VISIBLE = 0x10000000,
    WINDOW_EXSTYLE_APPWINDOW = 0x40000,
};

// Callback slots. Every slot takes four integers; each passes what its
// comment says and zeros after that.
enum window_slot : int32_t {
    WINDOW_SLOT_UNUSED_0 = 0,
    WINDOW_SLOT_RENDER_RESET = 1, // ()
    WINDOW_SLOT_UNUSED_2 = 2,
    WINDOW_SLOT_IDLE = 3,         // () every main-loop pass while shown
    WINDOW_SLOT_RESIZE = 4,       // (width, height)
    WINDOW_SLOT_MOVE = 5,         // (x, y)
    WINDOW_SLOT_MINIMIZE = 6,     // ()
    WINDOW_SLOT_MAXIMIZE = 7,     // ()
    WINDOW_SLOT_RESTORE = 8,      // ()
    WINDOW_SLOT_CHAR = 9,         // (character, bits)
    WINDOW_SLOT_KEY_DOWN = 10,    // (key code, bits)
    WINDOW_SLOT_KEY_UP = 11,      // (key code, bits)
    WINDOW_SLOT_BUTTON_DOWN = 12, // (x, y, bits)
    WINDOW_SLOT_BUTTON_UP = 13,   // (x, y, bits)
    WINDOW_SLOT_MOUSE_MOVE = 14,  // (x, y, bits)
    WINDOW_SLOT_MOUSE_ENTER = 15, // (x, y, bits)
    WINDOW_SLOT_MOUSE_LEAVE = 16, // ()
    WINDOW_SLOT_MOUSE_DWELL = 17, // (x, y, bits)
    WINDOW_SLOT_WHEEL = 18,       // (x, y, bits, delta)
    WINDOW_SLOT_RAW_DOWN = 19,    // (x, y, bits)
    WINDOW_SLOT_RAW_UP = 20,      // (x, y, bits)
    WINDOW_SLOT_RAW_MOVE = 21,    // (x, y, bits)
    WINDOW_SLOT_RAW_WHEEL = 22,   // (x, y, bits, delta)
    WINDOW_SLOT_PROGRESS = 23,    // (elapsed ms)
    WINDOW_SLOT_COUNT = 24,
};

typedef void (*window_callback)(int32_t a, int32_t b, int32_t c, int32_t d);

struct window_callbacks {
    window_callback slot[WINDOW_SLOT_COUNT];
};

// Key codes run to 318; one byte each.
constexpr int32_t WINDOW_KEY_CODES = 512;
constexpr int32_t WINDOW_RAW_MICE = 8;

struct raw_mouse {
    uint64_t device;
    int32_t x, y;           // accumulated position
    int32_t last_x, last_y; // position last reported
};

struct raw_mouse_table {
    int32_t count;
    raw_mouse mice[WINDOW_RAW_MICE];
};

struct window_record {
    int32_t state;
    int32_t x, y;          // window position (client area)
    int32_t width, height; // client size
    // The pixel scale lives in the render context (scale_x, scale_y).
    int32_t depth; // colour depth asked for in full screen (0: any)
    int32_t mode;  // bit 0 set: framed window; clear: borderless popup
    uint8_t fullscreen, vsync, fsaa;
    uint8_t quit;             // ends the main loop
    uint8_t close_request;    // set by the window's close button
    uint8_t cursor_visible;   // wanted cursor visibility
    uint8_t mouse_inside;     // the pointer is inside the client area
    uint8_t inactive;         // another application has the focus
    int32_t mouse_x, mouse_y; // last client coordinates of the pointer
    int32_t bits;             // button and modifier bits (host/input.h)
    wstring *title;           // owned
    window_callbacks callbacks;
    uint8_t key_down[WINDOW_KEY_CODES];
    // The millisecond clock's base is taken when the record is made
    // (clock_set_base of the operating-system helpers).
    pw_window *handle; // null while closed
    uint32_t style, ex_style;
    int32_t frame_left, frame_top, frame_extra_width, frame_extra_height;
    raw_mouse_table raw_mice;
    uint8_t raw_input;        // the raw-input layer answered at creation
    uint8_t open_pending;     // window_open_at_first_use: made by window_realize
    int32_t touch_usage_page; // the HID usage page read as touch reports
    int32_t tablet_pressure_max;
};

// The one record, reached by every module that needs the window; null until
// window_state_new.
extern window_record *window_global;

// Creates the record with its defaults (or returns the existing one): state
// closed, position (10, 10), client size 600 x 400, framed mode,
// title "Tesmor Viewer". Sets the clock base.
window_record *window_state_new();
// Closes the window and frees the record (shut-down and tests).
void window_state_free();

// Stores a function in slot 0 to 23; other numbers are ignored.
void window_set_callback(int32_t slot, window_callback fn);
// Calls a slot when it is set.
void window_call(int32_t slot, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0);

// Start-up flags, stored for window_open.
int window_set_fullscreen(bool flag);
int window_set_vsync(bool flag);
int window_set_fsaa(bool flag);

// Each stores the value and applies it when the window is open. A null title
// is the empty text.
int window_set_title(const char16_t *text);
int window_set_size(int32_t width, int32_t height);
int window_set_position(int32_t x, int32_t y);
// Stores the mode and, when open, applies the style: -1 when that style is
// already in effect (nothing changes). Framed to popup shrinks the stored
// client size by the frame.
int window_set_mode(int32_t flags);

// Creates the render device when opening: 0, or -1 when it cannot; the device
// shows the window. Without a hook the window is shown plainly.
typedef int (*window_device_fn)(window_record *w);
void window_set_device_hook(window_device_fn fn);

// -1 when the client size is below 1, the window exists already, or it
// cannot be created (or its device cannot); else state normal.
int window_open();
// Start-up's open where no window manager would place the window (the
// offscreen driver): the record is in state normal and the device hook runs
// (with no window yet), but the window itself, with video and the driver, is
// made at its first use (window_realize), so a program that never draws
// never opens one. Its size and place are reported at once, and again when
// they are set, as the window would report them (pw_report_ahead). -1 on
// the same checks as window_open.
int window_open_at_first_use();
// Makes the window window_open_at_first_use left to come, with every value
// stored meanwhile, and shows it through the show hook: 0 when the window
// exists (made now or before), -1 when it could not be made (state closed)
// or none was asked for. The first frame, a device, and the operations whose
// answer needs the real window (show, capture, mode) call it.
int window_realize();
// Shows a window window_realize made: 0 or -1 (its result). Without a hook
// the window is shown plainly.
void window_set_show_hook(window_device_fn fn);
// State closed, the window destroyed, the display mode restored and the
// cursor shown after full screen, raw input closed.
int window_close();
// Show the window maximised, restored or minimised; the state is written only
// when the window could be shown so (-1 while closed).
int window_maximize();
int window_restore();
int window_minimize();
int window_request_quit();

int window_set_capture();
int window_release_capture();
// Records the wanted visibility; changes the cursor's show count only when
// its current visibility differs.
int window_show_cursor(bool flag);
// 0 hides the cursor (when shown); 1 arrow, 2 wait, 3 size-all, 4 hand; -1 for others.
int window_set_cursor_shape(int32_t shape);

// The desktop's current mode.
int display_mode_get(int32_t *width, int32_t *height, int32_t *depth);
// Chooses a full-screen display mode with these fields; -1 when refused.
int display_mode_set(int32_t width, int32_t height, int32_t depth);

// The record counts states 1 normal, 2 minimised, 3 maximised; the system
// property `window_state` counts 0 restored, 1 minimised, 2 maximised.
int32_t window_state_property(int32_t record_state);
// Applies a `window_state` value: 0 restore, 1 minimise, 2 maximise; -1 for
// other values or when the window could not be shown so.
int window_set_state_property(int32_t value);

// The window procedure: handles one event of the window layer. True when the
// event was handled here, false when it went on to the default handling
// (which does nothing further).
bool window_procedure(pw_window *window, const pw_event *ev);

// Receives the window layer's application messages (the evaluation message of
// the embedding pipe); tested before every other event.
typedef void (*window_app_message_fn)(uint32_t code, void *data);
void window_set_app_message_handler(window_app_message_fn fn);

// Forwarders of the window layer for the operating-system helpers' callers:
// the desktop mode query, capture release, cursor shape and visibility.
inline int os_desktop_mode(int32_t *width, int32_t *height, int32_t *depth)
{
    return display_mode_get(width, height, depth);
}
inline int os_release_capture()
{
    return window_release_capture();
}
inline int os_set_cursor_shape(int32_t shape)
{
    return window_set_cursor_shape(shape);
}
inline int os_show_cursor(bool flag)
{
    return window_show_cursor(flag);
}
