// Pen packets over the raw-input layer's pen devices.
#include "host/pen.h"

#include "engine/log.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "host/classes/system_class.h"
#include "host/window.h"

#include <cstdint>
#include <cstdlib>

// Turns the pen packets of the raw-input layer into down, move, up, tap and double-tap calls
// through pen_hook. pen_packet drives it: pen_down tells whether a contact is under way,
// pen_contact keeps where and when it began, and once it ends pen_contact_ended weighs it against
// pen_last_tap. That state is static and has no lock, so every call belongs on one thread. The
// pressure range set by pen_init or pen_devices_changed is the scale pen_packet converts to.
pen_hooks pen_hook = {post_on_pen_down, post_on_pen_move, post_on_pen_up, post_on_pen_tap,
                      post_on_pen_double_tap};

static bool pen_down;

// The contact under way and the last tap.
static struct {
    uint32_t time;
    int32_t x, y;
    bool strayed; // a packet lay beyond the tap distance
} pen_contact;
static struct {
    bool valid;
    uint32_t time;
    int32_t x, y;
} pen_last_tap;

// Tests each axis by itself, limits included: at distance 4 an offset of (4, 4) passes and (5, 0)
// fails. The subtraction is done in 64 bits so that distant coordinates cannot overflow.
static bool pen_within(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t distance)
{
    return std::abs(int64_t(x1) - x0) <= distance && std::abs(int64_t(y1) - y0) <= distance;
}

// Time differences wrap with the server's 32-bit clock.
static void pen_contact_ended(uint32_t time)
{
    // Unsigned subtraction survives the wrap: a touch at 0xFFFFFFF0 lifted at 0x10 lasted 32 ms. A
    // long or strayed contact also forgets the earlier tap, so a drag between two taps prevents a
    // double tap.
    if (pen_contact.strayed || time - pen_contact.time > PEN_TAP_MAX_MS) {
        pen_last_tap.valid = false;
        return;
    }
    const int32_t x = pen_contact.x, y = pen_contact.y;
    if (pen_last_tap.valid && pen_contact.time - pen_last_tap.time <= PEN_DOUBLE_TAP_MS &&
        pen_within(pen_last_tap.x, pen_last_tap.y, x, y, PEN_DOUBLE_TAP_DISTANCE)) {
        // A used pair is forgotten: quick taps at 0, 200 and 400 ms give tap, double tap, tap.
        pen_last_tap.valid = false;
        if (pen_hook.double_tap) pen_hook.double_tap(x, y);
        return;
    }
    pen_last_tap = {true, pen_contact.time, x, y};
    if (pen_hook.tap) pen_hook.tap(x, y);
}

bool pen_init()
{
    window_record *w = window_global;
    if (pi_is_open() && pi_pen_register() > 0) {
        pi_pen_device pen;
        if (w && pi_pen_info(0, &pen)) w->tablet_pressure_max = int32_t(pen.pressure_max - pen.pressure_min);
        return true;
    }
    if (pi_is_open()) log_printf("info: Wacom tablet not installed.\n");
    log_printf("info: WINTAB services not available.\n");
    // No ink collector exists here, so this is never a Tablet PC.
    return false;
}

void pen_devices_changed()
{
    window_record *w = window_global;
    pi_pen_device pen;
    const bool present = pi_pen_info(0, &pen);
    // A range already set stays, since pen_packet rescales other devices to it.
    if (present && w && w->tablet_pressure_max <= 0)
        w->tablet_pressure_max = int32_t(pen.pressure_max - pen.pressure_min);
    if (system_global) system_global->is_tablet = present ? 1 : 0;
}

void pen_reset()
{
    pen_down = false;
    pen_contact = {};
    pen_last_tap = {};
}

void pen_packet(const pi_event *p)
{
    if (!p || p->kind != PI_EVENT_PEN) return;
    const window_record *w = window_global;
    const int32_t x = int32_t(int64_t(p->x) - (w ? w->x : 0));
    const int32_t y = int32_t(int64_t(p->y) - (w ? w->y : 0));
    // Pressure in the units of the tablet the record describes: another
    // device's range is rescaled to it.
    int64_t max = w && w->tablet_pressure_max > 0 ? w->tablet_pressure_max : p->pen_pressure_max;
    int64_t pressure = p->pen_pressure;
    // For example, 512 of 1023 against a record maximum of 2047 becomes 1024.
    if (p->pen_pressure_max > 0 && p->pen_pressure_max != max)
        pressure = pressure * max / p->pen_pressure_max;
    // Leaving the range while pressed lifts the pen, or it would stay down.
    if (p->pen_proximity == PI_PEN_LEFT) pressure = 0;
    if (pressure > 0) {
        // The added 1 keeps the divisor above zero when the maximum is 0; full pressure of 1023
        // gives 1023/1024.
        const float scaled = float(double(pressure) / double(max + 1));
        if (!pen_down) {
            pen_down = true;
            pen_contact = {p->time, x, y, false};
            if (pen_hook.down) pen_hook.down(x, y, scaled);
        } else {
            if (!pen_within(pen_contact.x, pen_contact.y, x, y, PEN_TAP_MAX_DISTANCE))
                pen_contact.strayed = true;
            if (pen_hook.move) pen_hook.move(x, y, scaled);
        }
    } else if (pen_down) {
        pen_down = false;
        // The lifting packet is measured too, as the pen may have jumped without a move in
        // between. Once set, strayed holds until the next touch, even if the pen returns.
        if (!pen_within(pen_contact.x, pen_contact.y, x, y, PEN_TAP_MAX_DISTANCE)) pen_contact.strayed = true;
        if (pen_hook.up) pen_hook.up(x, y);
        pen_contact_ended(p->time);
    }
}

// The order is the value scripts see, index plus one: scratch_out is 1, exclamation 40. Inserting
// a name would shift those after it.
static const char *const pen_gesture_names[40] = {
    "scratch_out",
    "triangle",
    "square",
    "star",
    "check",
    "curlicue",
    "double_curlicue",
    "circle",
    "double_circle",
    "semi_circle_left",
    "semi_circle_right",
    "chevron_up",
    "chevron_down",
    "chevron_left",
    "chevron_right",
    "arrow_up",
    "arrow_down",
    "arrow_left",
    "arrow_right",
    "up",
    "down",
    "left",
    "right",
    "up_down",
    "down_up",
    "left_right",
    "right_left",
    "up_left_long",
    "up_right_long",
    "down_left_long",
    "down_right_long",
    "up_left",
    "up_right",
    "down_left",
    "down_right",
    "left_up",
    "left_down",
    "right_up",
    "right_down",
    "exclamation",
};

void register_pen_gesture_class()
{
    const bool tablet = pen_init();
    if (system_global) system_global->is_tablet = tablet ? 1 : 0;
    const int32_t G = PEN_GESTURE_TYPE_ID;
    register_class(G, int32_t(sizeof(object_header)), atom_intern_name("pen_gesture"), nullptr);
    set_parent_class(G, TYPE_OBJECT);
    for (uint32_t i = 0; i < 40; i++) register_constant(pen_gesture_names[i], G, TYPE_UINT32, i + 1);
}
