// Pen and tablet input: finds the pen devices of the raw-input layer at
// start-up, turns their tablet packets into on_pen_down, on_pen_move and
// on_pen_up, short contacts into on_pen_tap and on_pen_double_tap, takes
// up pens plugged in later, and registers the script class `pen_gesture`
// with its gesture constants. No gesture recogniser runs here, so
// on_pen_gesture is not posted. Main thread only.
#pragma once
#include "platform/input.h"

#include <cstdint>

constexpr int32_t PEN_GESTURE_TYPE_ID = 23;

// Where the pen events go; start-up's defaults post the script events. A
// null entry posts nothing.
struct pen_hooks {
    void (*down)(int32_t x, int32_t y, float pressure);
    void (*move)(int32_t x, int32_t y, float pressure);
    void (*up)(int32_t x, int32_t y);
    void (*tap)(int32_t x, int32_t y);
    void (*double_tap)(int32_t x, int32_t y);
};

// A contact is a tap when the pen is lifted at most PEN_TAP_MAX_MS after it
// touched and no packet between lay farther than PEN_TAP_MAX_DISTANCE pixels
// (in x or y) from where it touched. A tap that touched at most
// PEN_DOUBLE_TAP_MS after the previous tap touched, within
// PEN_DOUBLE_TAP_DISTANCE pixels of it, is a double tap instead.
constexpr uint32_t PEN_TAP_MAX_MS = 250;
constexpr int32_t PEN_TAP_MAX_DISTANCE = 4;
constexpr uint32_t PEN_DOUBLE_TAP_MS = 500;
constexpr int32_t PEN_DOUBLE_TAP_DISTANCE = 8;
extern pen_hooks pen_hook;

// True when a tablet is present: the raw-input layer found a pen device,
// whose events it then delivers; the window record's tablet pressure maximum
// becomes that device's pressure range. Otherwise it logs
// "info: Wacom tablet not installed.\n" when the raw-input layer is open,
// and "info: WINTAB services not available.\n" in any case.
bool pen_init();

// One tablet packet (PI_EVENT_PEN; others are ignored), x and y on the
// screen. A pressure above 0 posts on_pen_down (the first) or on_pen_move,
// at the position less the window's, with pressure / (maximum + 1); a
// pressure of 0, or leaving the range, while down posts on_pen_up, then
// on_pen_tap or on_pen_double_tap (at the touching point) for a short
// contact. Times are the packets' own.
void pen_packet(const pi_event *packet);
// The raw-input layer found the devices changed (PI_EVENT_DEVICES): the
// system's `is_tablet` tells whether a pen device is present now, and the
// window record takes the first pen's pressure range when it had none.
void pen_devices_changed();
// Forgets whether the pen is down and the last tap (window close, tests).
void pen_reset();

// Runs pen_init, stores its answer in the system property `is_tablet` and
// registers `pen_gesture` (parent object) with its 40 constants.
void register_pen_gesture_class();
