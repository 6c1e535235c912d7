// The window layer over SDL2: the application's one top-level window with its
// OpenGL context, its events in the shape the window procedure reads (virtual
// key and extended bit, UTF-16 units, wheel steps of 120, signed positions,
// size kinds, activation, close request, hover and leave), the cursor, mouse
// capture and clipping, display modes, clipboard text and the message box.
//
// With a display SDL's x11 driver serves it; without one the offscreen driver
// (OpenGL through EGL). The offscreen driver has no window manager, so this
// layer reports back what one would (the window's creation, position changes,
// minimising, maximising and restoring) as events of its own.
//
// Main thread only, except pw_post_app_message.
#pragma once
#include <cstdint>
#include <string>

// --- Video driver ---

enum pw_driver_choice : int32_t {
    PW_DRIVER_AUTO, // SDL_VIDEODRIVER when set; else x11 when DISPLAY answers, else offscreen
    PW_DRIVER_OFFSCREEN,
    PW_DRIVER_X11,
};

// Starts SDL's video with no signal handlers and nothing printed; SDL is
// loaded with the first start (false, with the loader's warning, when it
// cannot be). While a
// driver runs, PW_DRIVER_AUTO keeps it and another choice restarts video with
// that driver. False when no driver can start.
bool pw_init(pw_driver_choice choice);
// Destroys the window and stops SDL's video.
void pw_shutdown();
// True while a driver runs.
bool pw_video_running();
// While video is stopped and PW_DRIVER_AUTO would start the offscreen
// driver: its desktop mode, without starting it (or loading SDL). False
// otherwise (outputs left unchanged).
bool pw_offscreen_desktop_mode(int32_t *width, int32_t *height, int32_t *depth);
// "x11", "offscreen", or "" while video is stopped.
const char *pw_driver();
// The X display the x11 driver is connected to ("" for other drivers), for
// the raw-input layer.
std::string pw_x11_display_name();

// --- The window ---

struct pw_window;

struct pw_window_params {
    const char16_t *title;       // null reads as empty
    int32_t x, y, width, height; // client rectangle on the screen
    bool framed;                 // with a frame and caption; else a borderless popup
    bool fullscreen;             // at the mode chosen by pw_display_mode_set
    bool opengl;                 // able to hold an OpenGL context
    bool multisample;            // with a multisampled visual when one exists
};

// Creates the window hidden. Only one window exists at a time: null while one
// does, or when video cannot start or the window cannot be made. A window
// asked for with OpenGL is made without it, so that making it loads no driver;
// pw_window_enable_opengl (or the first context) makes it able, and
// pw_window_has_opengl tells when it is.
pw_window *pw_window_create(const pw_window_params *params);
void pw_window_destroy(pw_window *w);
// Reports what a window with this client rectangle reports when it is made
// (or when it changes) on a driver without a window manager, before it
// exists and without starting video: a size (restored) and a place, each
// only when it differs from the last one reported so. The window made next
// reports only what differs from them.
void pw_report_ahead(int32_t x, int32_t y, int32_t width, int32_t height);
// The window is not to come: what was reported ahead and not taken yet is
// dropped (as a destroyed window's events are), and the next window reports
// everything.
void pw_report_ahead_drop();
bool pw_window_has_opengl(const pw_window *w);
// Makes a window asked for with OpenGL able to hold a context, which loads
// the driver: the window is made anew in the same place, size and state
// (its event id changes; its events go on as before). True when the window
// can hold a context; a window that cannot stays as it was, and is not tried
// again.
bool pw_window_enable_opengl(pw_window *w);
// Paints a window's client area in one colour through the window system, for
// a window that shows no OpenGL frame yet; nothing without an X display.
void pw_window_fill(pw_window *w, uint8_t red, uint8_t green, uint8_t blue);
bool pw_window_is_fullscreen(const pw_window *w);
// Whether the window has (or, on drivers that draw no frames, would have) a frame.
bool pw_window_is_framed(const pw_window *w);
// SDL's id of the window (tests address injected events with it).
uint32_t pw_window_event_id(const pw_window *w);
// The native window (an X window id under x11, 0 otherwise).
uint64_t pw_window_native_id(const pw_window *w);

void pw_window_set_title(pw_window *w, const char16_t *title);
void pw_window_set_framed(pw_window *w, bool framed);
// Sizes below 1 are taken as 1.
void pw_window_set_client_size(pw_window *w, int32_t width, int32_t height);
void pw_window_set_client_position(pw_window *w, int32_t x, int32_t y);
void pw_window_client_rect(const pw_window *w, int32_t *x, int32_t *y, int32_t *width, int32_t *height);
// What the frame adds on each side of the client area; false (outputs left
// unchanged) when the driver cannot tell.
bool pw_window_frame(const pw_window *w, int32_t *left, int32_t *top, int32_t *right, int32_t *bottom);

enum pw_show : int32_t {
    PW_SHOW_NORMAL, // shown, restored when minimised or maximised
    PW_SHOW_MINIMIZED,
    PW_SHOW_MAXIMIZED,
    PW_SHOW_RESTORE,
};
// False when w is null.
bool pw_window_show(pw_window *w, pw_show how);

// --- Display modes ---

// The desktop's current mode; false when video is not running.
bool pw_display_mode_get(int32_t *width, int32_t *height, int32_t *depth);
// The desktop's refresh rate in hertz; 0 when video is not running or the
// display does not tell.
int32_t pw_display_refresh_rate();
// Chooses the full-screen mode width x height at depth bits (0: any depth)
// for full-screen windows; false when the display offers no such mode. A
// full-screen window that exists switches to it.
bool pw_display_mode_set(int32_t width, int32_t height, int32_t depth);
// Returns a full-screen window to the desktop mode as a window.
void pw_display_mode_restore(pw_window *w);

// --- OpenGL ---

typedef void *pw_gl_context;
// Null when the window has no OpenGL. The new context is current.
pw_gl_context pw_gl_context_create(pw_window *w);
void pw_gl_context_delete(pw_gl_context c);
bool pw_gl_make_current(pw_window *w, pw_gl_context c);
// 1 waits for the vertical retrace, 0 does not; false when refused.
bool pw_gl_set_swap_interval(int32_t interval);
void pw_gl_swap(pw_window *w);
void *pw_gl_proc_address(const char *name);

// --- Cursor and mouse ---

// Show count in the manner of a counted cursor: the cursor shows while the
// count is 0 or more. Returns the new count.
int32_t pw_cursor_show(bool show);
int32_t pw_cursor_show_count();
bool pw_cursor_visible();

enum pw_cursor_shape : int32_t {
    PW_CURSOR_ARROW = 1,
    PW_CURSOR_WAIT = 2,
    PW_CURSOR_SIZE_ALL = 3,
    PW_CURSOR_HAND = 4,
};
// False for other values. A driver without cursors keeps the shape anyway.
bool pw_cursor_set_shape(int32_t shape);
int32_t pw_cursor_shape();

// Capture keeps mouse events coming to the window while the pointer is
// outside it. Capturing fails without a window.
bool pw_mouse_capture(pw_window *w, bool capture);
bool pw_mouse_captured();
// Confines the cursor to a screen rectangle (within the window); release
// removes the confinement.
bool pw_cursor_clip(pw_window *w, int32_t x, int32_t y, int32_t width, int32_t height);
void pw_cursor_clip_release(pw_window *w);

// --- Keyboard state ---

// The keyboard in a 256-entry virtual-key table: bit 0x80 while the key is
// down, bit 0x01 while a lock key (num 144, caps 20, scroll 145) is on. The
// generic shift, control and alt keys (16, 17, 18) and their left and right
// keys (160-165) are all filled.
typedef void (*pw_keyboard_state_fn)(uint8_t state[256]);
void pw_keyboard_state(uint8_t state[256]);
// Replaces the source of pw_keyboard_state (tests); null restores SDL's.
void pw_set_keyboard_state_source(pw_keyboard_state_fn fn);

// --- Events ---

enum pw_event_kind : int32_t {
    PW_EVENT_NONE,
    PW_EVENT_MOVE,        // x, y: the client area's new screen position (signed)
    PW_EVENT_SIZE,        // size_kind, width, height
    PW_EVENT_ACTIVATE,    // active: the window gained (1) or lost (0) the focus
    PW_EVENT_CLOSE,       // the close button was pressed
    PW_EVENT_PAINT,       // part of the window needs drawing
    PW_EVENT_KEY_DOWN,    // key, extended, repeat
    PW_EVENT_KEY_UP,      // key, extended
    PW_EVENT_CHAR,        // unit: one UTF-16 code unit of typed text
    PW_EVENT_MOUSE_MOVE,  // x, y (client), screen_x, screen_y
    PW_EVENT_BUTTON_DOWN, // button, x, y
    PW_EVENT_BUTTON_UP,   // button, x, y
    PW_EVENT_WHEEL,       // wheel, x, y
    PW_EVENT_HOVER,       // x, y: the pointer rested PW_HOVER_MS after pw_track_mouse
    PW_EVENT_LEAVE,       // the pointer left the client area
    PW_EVENT_TOUCH,       // touch_id, touch_state, screen_x, screen_y
    PW_EVENT_APP,         // app_code, app_data (pw_post_app_message)
};

enum pw_size_kind : int32_t { PW_SIZE_RESTORED, PW_SIZE_MINIMIZED, PW_SIZE_MAXIMIZED };
enum pw_button : int32_t { PW_BUTTON_LEFT = 1, PW_BUTTON_MIDDLE = 2, PW_BUTTON_RIGHT = 3 };
enum pw_touch_state : int32_t { PW_TOUCH_DOWN = 1, PW_TOUCH_MOVE = 2, PW_TOUCH_UP = 3 };

constexpr int32_t PW_WHEEL_STEP = 120;
constexpr uint32_t PW_HOVER_MS = 400;

struct pw_event {
    int32_t kind;
    int32_t x, y;
    int32_t screen_x, screen_y;
    int32_t width, height;
    int32_t size_kind;
    int32_t key;      // virtual key (1-254)
    uint8_t extended; // right control or alt, the cursor and editing block, pad Enter and divide, ...
    uint8_t repeat;   // auto-repeat of a key already down
    uint8_t active;
    int32_t button;
    int32_t wheel; // PW_WHEEL_STEP per step, positive away from the user
    char16_t unit;
    int64_t touch_id;
    int32_t touch_state;
    uint32_t app_code;
    void *app_data;
};

// The next event of the window, false when none is waiting (reports made
// ahead are given while video is stopped too). A pending hover
// notification is given once the queue is empty and its time has come.
bool pw_poll(pw_event *out);
// Sleeps until an event is waiting or ms milliseconds passed, whichever
// comes first (a pending hover notification bounds the wait by its time);
// true when an event is waiting. Without video it sleeps the whole time.
bool pw_wait(uint32_t ms);
// Asks for one PW_EVENT_HOVER when the pointer rests PW_HOVER_MS in the
// client area from now (a new request restarts the time).
void pw_track_mouse(pw_window *w);
// Queues a PW_EVENT_APP for the main thread; any thread. False when video
// is not running.
bool pw_post_app_message(uint32_t code, void *data);

// The millisecond clock of the hover time; null restores SDL's (tests).
typedef uint32_t (*pw_clock_fn)();
void pw_set_clock(pw_clock_fn fn);

// The virtual key and extended bit of an SDL scancode (num_lock: whether the
// pad gives digits); key 0 when the key has no virtual key.
struct pw_virtual_key {
    int32_t key;
    bool extended;
};
pw_virtual_key pw_scancode_virtual_key(int32_t scancode, bool num_lock);

// --- Clipboard and message box ---

// The clipboard's text (empty when it holds none). Drivers without a
// clipboard keep the text inside the process.
bool pw_clipboard_set_text(const char16_t *text);
std::u16string pw_clipboard_text();

enum pw_message_kind : int32_t { PW_MESSAGE_INFO, PW_MESSAGE_WARNING, PW_MESSAGE_ERROR };
// Shows a modal message box over the window (w may be null); false when no
// display can show one. An ending signal (platform/os.h) closes the box,
// and none is shown once one came.
bool pw_message_box(pw_window *w, const char16_t *title, const char16_t *text, pw_message_kind kind);
