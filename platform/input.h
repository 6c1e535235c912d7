// The raw-input layer over XInput2 on the window layer's X display: every
// pointing device told apart by its source device (raw motion, the left
// button and the wheel), and the device list. It has its own connection to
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
    std::string name;             // as the server gives it (UTF-8), at most PI_DEVICE_NAME_MAX bytes
    uint16_t vendor, product;     // 0 when the device does not tell
    uint16_t usage_page, usage;   // the HID usage of a touch device; 0 for others
};
int32_t pi_device_count();
bool pi_device(int32_t index, pi_device_info *out);

// Asks for raw reports of every pointing device. False when refused or not open.
bool pi_register();

enum pi_event_kind : int32_t {
    PI_EVENT_NONE,
    PI_EVENT_MOUSE,        // one raw report of one pointing device
    PI_EVENT_HID_REPORT,   // a report of a HID device on a registered usage page
    PI_EVENT_PEN,          // pen position and pressure: reserved for pen input
};

struct pi_event {
    int32_t kind;
    uint64_t device;       // the source device's handle
    uint8_t absolute;      // x, y are a position, not a motion
    int32_t x, y;
    uint8_t left_down, left_up;
    int32_t wheel;         // 120 per step, positive away from the user
    uint16_t usage_page;   // HID report: its device's usage page
    const uint8_t *data;   // HID report bytes, valid until the next pi_poll
    int32_t size;
    float pressure;        // pen: 0 to 1
};

// The next raw report, false when none is waiting.
bool pi_poll(pi_event *out);
