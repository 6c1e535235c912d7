// Pen and tablet input: finds the pen devices of the raw-input layer at
// start-up, turns their tablet packets into on_pen_down, on_pen_move and
// on_pen_up, and registers the script class `pen_gesture` with its gesture
// constants. Main thread only.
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
};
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
// pressure of 0, or leaving the range, while down posts on_pen_up.
void pen_packet(const pi_event *packet);
// Forgets whether the pen is down (window close, tests).
void pen_reset();

// Runs pen_init, stores its answer in the system property `is_tablet` and
// registers `pen_gesture` (parent object) with its 40 constants.
void register_pen_gesture_class();
