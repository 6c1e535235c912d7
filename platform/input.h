// The raw-input layer over XInput2 on the window layer's X display: every
// pointing device told apart by its source device (raw motion, the left
// button and the wheel), the device list, and the tablet packets of pen
// devices (position, normal pressure, tilt, buttons and proximity). It has its own connection to
// the display, so the window layer's own XInput2 use is left as it is.
// Without a display (the offscreen driver) it opens nothing and reports
// nothing. Main thread only.
#pragma once
#include <cstdint>
#include <string>

// Connects to the X display (the name from pw_x11_display_name); false when
// the name is empty, the display does not answer or has no XInput2.
bool pi_open(const char *display_name);
void pi_close();
bool pi_is_open();

// The input devices (the physical ones, not the core pointer and keyboard
// that merge them).
enum pi_device_kind : int32_t { PI_DEVICE_MOUSE, PI_DEVICE_KEYBOARD, PI_DEVICE_HID };
constexpr size_t PI_DEVICE_NAME_MAX = 2048;
struct pi_device_info {
    int32_t kind;
    uint64_t handle;
    std::string name;           // as the server gives it (UTF-8), at most PI_DEVICE_NAME_MAX bytes
    uint16_t vendor, product;   // 0 when the device does not tell
    uint16_t usage_page, usage; // the HID usage of a touch device; 0 for others
};
int32_t pi_device_count();
bool pi_device(int32_t index, pi_device_info *out);

// Asks for raw reports of every pointing device. False when refused or not open.
bool pi_register();

enum pi_event_kind : int32_t {
    PI_EVENT_NONE,
    PI_EVENT_MOUSE,      // one raw report of one pointing device
    PI_EVENT_HID_REPORT, // a report of a HID device on a registered usage page
    PI_EVENT_PEN,        // one tablet packet of a pen device
    PI_EVENT_DEVICES,    // devices were plugged in or out: the device and pen lists are read anew
};

// A tablet packet's proximity: the pen entered or left the tablet's range.
enum pi_pen_proximity : int32_t { PI_PEN_IN_RANGE, PI_PEN_ENTERED, PI_PEN_LEFT };

struct pi_event {
    int32_t kind;
    uint64_t device;  // the source device's handle
    uint8_t absolute; // x, y are a position, not a motion
    int32_t x, y;
    uint8_t left_down, left_up;
    int32_t wheel;       // 120 per step, positive away from the user
    uint16_t usage_page; // HID report: its device's usage page
    const uint8_t *data; // HID report bytes, valid until the next pi_poll
    int32_t size;
    // Tablet packets: x, y are screen pixels (absolute is 1).
    int32_t pen_pressure;           // normal pressure above the axis minimum, 0 to pen_pressure_max
    int32_t pen_pressure_max;       // the device's pressure range
    int32_t pen_tilt_x, pen_tilt_y; // axis units; 0 on devices without tilt
    uint32_t pen_buttons;           // bit n - 1 while button n is held
    int32_t pen_proximity;          // pi_pen_proximity
    uint32_t time;                  // tablet packets: the server's time of the event, in ms
};

// The next raw report, false when none is waiting.
bool pi_poll(pi_event *out);

// Pen devices: the pointing devices with an absolute normal-pressure axis
// (tablet styluses, erasers, pen displays). Each keeps its axes and its last
// axis values, since a device event carries only some of them.
struct pi_pen_device {
    uint64_t handle;
    std::string name;      // at most PI_DEVICE_NAME_MAX bytes
    int32_t pressure_axis; // valuator numbers; -1 when absent
    int32_t tilt_x_axis, tilt_y_axis;
    double pressure_min, pressure_max;
    double pressure, tilt_x, tilt_y; // last values read
    uint32_t buttons;                // held buttons
};

// Finds the pen devices and asks for their device events (motion, buttons,
// proximity): their count; 0 when none or not open. Pens plugged in later
// are found and registered when the server announces them (PI_EVENT_DEVICES).
int32_t pi_pen_register();
int32_t pi_pen_count();
bool pi_pen_info(int32_t index, pi_pen_device *out);

// One device event of a pen device as the server sends it.
enum pi_pen_sample_kind : int32_t {
    PI_PEN_MOTION,
    PI_PEN_BUTTON_PRESS,
    PI_PEN_BUTTON_RELEASE,
    PI_PEN_PROXIMITY_IN,
    PI_PEN_PROXIMITY_OUT,
};
struct pi_pen_sample {
    int32_t kind;
    int32_t button;        // presses and releases: 1 and up
    double root_x, root_y; // screen position
    const uint8_t *mask;   // valuator bits set for the values that follow
    int32_t mask_len;      // bytes of mask
    const double *values;  // one per set bit, in bit order
    int32_t value_count;   // values available
    uint32_t time;         // the server's time of the event, in ms
};

// Turns a pen device's event into a tablet packet (PI_EVENT_PEN) and keeps
// the axis values it carries in the device. Values beyond value_count are
// not read; a pressure outside the axis range is held to it; a pen that
// leaves the range reports pressure 0. False for an event kind it does not
// know or a button outside 1 to 32.
bool pi_pen_translate(pi_pen_device *device, const pi_pen_sample *sample, pi_event *out);
