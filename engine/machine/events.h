// Script events: the table of the 53 built-in events with their handler
// bindings, the queue that every poster fills and the main loop dispatches
// once per pass, the on_get/on_set property events and the moved/resized
// notifications that fire once per dispatch.
//
// A handler is a compiled method named after its event, written at top
// level (unbound) or in a class body (bound to that class). Posting may
// happen on any thread: each record is made and filled under the queue
// lock, and nothing is queued before the program's top-level code has
// finished. Dispatch runs on the main thread; it copies each record out
// under the lock and runs it with the lock released, so other threads may
// post meanwhile. Bindings, the on_get/on_set guard and the two sets are
// main-thread state.
#pragma once
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "platform/os_helpers.h"

#include <cstdint>

struct syntax_node;

constexpr int32_t EVENT_COUNT = 53;

// Event numbers: the names in alphabetical order.
enum : int32_t {
    EVENT_ON_COLLISION_END = 0,
    EVENT_ON_COLLISION_START = 1,
    EVENT_ON_COMPLETE = 2,
    EVENT_ON_ERROR = 3,
    EVENT_ON_FATAL_ERROR = 4,
    EVENT_ON_FOCUS = 5,
    EVENT_ON_FOCUS_GAIN = 6,
    EVENT_ON_FOCUS_LOST = 7,
    EVENT_ON_FULLSCREEN = 8,
    EVENT_ON_GET = 9,
    EVENT_ON_GOODBYE = 10,
    EVENT_ON_HELLO = 11,
    EVENT_ON_KEY_DOWN = 12,
    EVENT_ON_KEY_PRESS = 13,
    EVENT_ON_KEY_UP = 14,
    EVENT_ON_LOAD = 15,
    EVENT_ON_MAXIMIZE = 16,
    EVENT_ON_MINIMIZE = 17,
    EVENT_ON_MOUSE_DOWN = 18,
    EVENT_ON_MOUSE_DOWN_OUTSIDE = 19,
    EVENT_ON_MOUSE_DWELL = 20,
    EVENT_ON_MOUSE_ENTER = 21,
    EVENT_ON_MOUSE_LEAVE = 22,
    EVENT_ON_MOUSE_MOVE = 23,
    EVENT_ON_MOUSE_UP = 24,
    EVENT_ON_MOUSE_WHEEL = 25,
    EVENT_ON_MOVE = 26,
    EVENT_ON_NETWORK_ERROR = 27,
    EVENT_ON_NEXT_MOUSE_DOWN = 28,
    EVENT_ON_PEN_DOUBLE_TAP = 29,
    EVENT_ON_PEN_DOWN = 30,
    EVENT_ON_PEN_DWELL = 31,
    EVENT_ON_PEN_GESTURE = 32,
    EVENT_ON_PEN_MOVE = 33,
    EVENT_ON_PEN_OVER = 34,
    EVENT_ON_PEN_TAP = 35,
    EVENT_ON_PEN_UP = 36,
    EVENT_ON_PING = 37,
    EVENT_ON_PROGRESS = 38,
    EVENT_ON_QUIT = 39,
    EVENT_ON_RAW_MOUSE_DOWN = 40,
    EVENT_ON_RAW_MOUSE_MOVE = 41,
    EVENT_ON_RAW_MOUSE_UP = 42,
    EVENT_ON_RAW_MOUSE_WHEEL = 43,
    EVENT_ON_RECEIVE = 44,
    EVENT_ON_RESIZE = 45,
    EVENT_ON_SET = 46,
    EVENT_ON_TICK = 47,
    EVENT_ON_TIMER = 48,
    EVENT_ON_TOUCH_DOWN = 49,
    EVENT_ON_TOUCH_MOVE = 50,
    EVENT_ON_TOUCH_UP = 51,
    EVENT_ON_UNLOAD = 52,
};

// One handler of an event: the method's syntax node (its symbol gives the
// code offset in the program's code buffer) and the class in whose body it
// was written, or null for a top-level handler.
struct event_binding {
    syntax_node *handler;
    class_record *cls;
    event_binding *next;
};

// One row of the event table; the row number is the event number.
struct event_row {
    const char *name;
    int32_t atom;            // the name's atom, interned by events_init
    event_binding *bindings; // newest first
};

// One queued run of a handler.
struct event_queue_record {
    int32_t event;
    syntax_node *handler;           // null: the record does nothing
    object_header *target;          // the one object to run for, or null
    class_record *target_class;     // run once per instance of this class at dispatch time, or null
    int32_t reserved;               // always 0
    int32_t arguments[5];           // integer arguments by event
    object_header *object_argument; // the peer user object (on_hello, on_goodbye, on_ping, on_receive)
    char *text;                     // on_error, on_fatal_error, on_network_error: private UTF-8 copy
    wstring *string_argument;       // on_receive: private copy of the received string
};

// --- Table and bindings ---

// Interns the 53 names, makes the binding pool, the queue lock and the two
// sets. Runs once, before the classes are registered and anything is
// compiled (until then no name is a built-in event); later calls do nothing.
void events_init();
// The row of the event number, or null outside 0..52.
event_row *event_row_of(int32_t event);
// The event number of a row of the table.
int32_t event_number(const event_row *row);
// The row of the event with that name atom, or null.
event_row *event_slot_by_name(int32_t name);
// Prepends a binding; a class type id of 0 or less binds to no object.
void event_handler_list_add(event_row *row, syntax_node *handler, int32_t class_type);
// The kinds (KIND_INT32, KIND_REAL32, KIND_STRING, KIND_OBJECT) of the
// arguments the event pushes for its handler, in order; answers their count.
constexpr int32_t EVENT_MAX_ARGUMENTS = 5;
int32_t event_argument_kinds(int32_t event, int32_t kinds[EVENT_MAX_ARGUMENTS]);
// The parameters a handler's method names, its receiver not counted.
int32_t event_handler_parameter_count(const syntax_node *handler);
bool event_has_handlers(int32_t event);
// The binding whose handler runs for the object: through the first proxy
// covering the object that has a binding for the proxy's class chain, else
// the newest binding of the object's own class chain; null when none.
// Top-level bindings are never found here.
event_binding *event_find_handler(int32_t event, const object_header *object);

// The queue lock (taken by the proxy list too, since posters read it).
lock_handle event_queue_lock();

// --- Dispatch ---

// Adds the object to the moved or resized set (once per dispatch).
void mark_object_moved(object_header *object);
void mark_object_resized(object_header *object);
// Runs every queued record, those posted meanwhile included, empties the
// queue, then fires on_move and on_resize for the objects marked since the
// last dispatch. Nothing before the program has started.
void events_dispatch();
// Records queued and not yet run.
int32_t event_queue_count();

// --- Property events ---

// For each on_get (on_set) binding of the property, when no such event is
// already running: fire_on_get (fire_on_set) for the object.
void fire_on_get_guarded(object_header *object, property_descriptor *property);
void fire_on_set_guarded(object_header *object, property_descriptor *property);
// Runs, for the object, every handler of the event bound to a class whose
// instance list holds the object.
void fire_on_get(object_header *object);
void fire_on_set(object_header *object);
void fire_on_move(object_header *object);
void fire_on_resize(object_header *object);
// After a field of the object was written outside a script store (tweens,
// undo): flushes its computed-array writes, then for every property whose
// bytes cover the offset runs its setter and fires on_set as
// fire_on_set_guarded does.
void object_property_written(object_header *object, int32_t offset);

// --- Posting families ---

void post_event_for_object(int32_t event, object_header *object);
void post_event_for_object_2(int32_t event, object_header *object, int32_t a, int32_t b);
void post_event_for_object_4(int32_t event, object_header *object, int32_t a, int32_t b, int32_t c,
                             int32_t d);
void post_event_text(int32_t event, object_header *object, const char *text);
void post_event_all(int32_t event);
void post_event_all_4(int32_t event, int32_t a, int32_t b, int32_t c, int32_t d);
void post_event_all_5(int32_t event, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
void post_event_all_object(int32_t event, object_header *object, const wstring *text);
void post_event_global_2(int32_t event, int32_t a, int32_t b);
void post_event_global_4(int32_t event, int32_t a, int32_t b, int32_t c, int32_t d);

// --- Named posts ---
// The window's input posts the global mouse, raw mouse and touch events
// itself through post_event_global_4 and post_event_all_5.

void post_on_collision_end(object_header *object);
void post_on_collision_start(object_header *object);
void post_on_complete(object_header *object);
void post_on_progress(object_header *object, int32_t done, int32_t total);
void post_on_key_down(int32_t key, int32_t modifiers);
void post_on_key_press(int32_t key, int32_t modifiers);
void post_on_key_up(int32_t key, int32_t modifiers);
void post_on_maximize();
void post_on_minimize();
void post_on_quit();
void post_on_resize();
void post_on_tick();
// In the object's local coordinates.
void post_on_mouse_down(object_header *object, int32_t x, int32_t y, int32_t buttons);
void post_on_next_mouse_down(object_header *object, int32_t x, int32_t y, int32_t buttons);
void post_on_mouse_down_outside(object_header *object, int32_t x, int32_t y, int32_t buttons);
void post_on_mouse_dwell(object_header *object, int32_t x, int32_t y, int32_t buttons);
void post_on_mouse_enter(object_header *object, int32_t x, int32_t y, int32_t buttons);
void post_on_mouse_move(object_header *object, int32_t x, int32_t y, int32_t buttons);
void post_on_mouse_up(object_header *object, int32_t x, int32_t y, int32_t buttons);
void post_on_mouse_leave(object_header *object);
void post_on_mouse_wheel(object_header *object, int32_t x, int32_t y, int32_t buttons, int32_t delta);
void post_on_pen_double_tap(int32_t x, int32_t y);
void post_on_pen_tap(int32_t x, int32_t y);
void post_on_pen_up(int32_t x, int32_t y);
void post_on_pen_down(int32_t x, int32_t y, float pressure);
void post_on_pen_move(int32_t x, int32_t y, float pressure);
void post_on_pen_gesture(int32_t x, int32_t y, int32_t gesture);
void post_on_timer(object_header *timer);
void post_on_goodbye(object_header *user);
void post_on_hello(object_header *user);
void post_on_ping(object_header *user);
void post_on_receive(object_header *user, const wstring *text);
// Formats at most 4,096 bytes and posts the text for the object.
void post_on_error(object_header *object, const char *format, ...);
