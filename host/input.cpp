/*
 * Turns platform input into script events in two stages. The input_ functions, the key functions
 * and the raw input reports first bring the global window_record up to date, then call one of its
 * slots with the new state. The app_ handlers have the signature of those slots and post the
 * matching events, globally and, for the pointer, to objects as well. Touch bypasses the slots:
 * both of its sources meet in touch_contact, which posts directly and shares the two contact
 * entries below. pump_messages drives the whole by draining the platform's queues.
 */
#include "host/input.h"

#include "engine/log.h"
#include "engine/machine/events.h"
#include "engine/machine/mouse_route.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"
#include "platform/os_helpers.h"
#include "host/classes/system_class.h"
#include "host/pen.h"
#include "host/window.h"

#include <cstdlib>
#include <cstring>

namespace
{

// State of the two contacts followed. A finger identifier means something only while its contact
// is down; input_touch overwrites it when the entry is taken again.
bool contact_down[2] = {};
int64_t contact_finger[2] = {};

// Key and mouse bits share one word; the mask keeps modifiers and locks out of mouse events.
int32_t mouse_bits(const window_record *w)
{
    return w->bits & INPUT_MOUSE_MASK;
}

// Zero for any other key, so callers can apply the result to `bits` without testing it first.
int32_t modifier_bit(int32_t code)
{
    switch (code) {
        case KEY_SHIFT: return INPUT_BIT_SHIFT;
        case KEY_LEFT_CONTROL: return INPUT_BIT_LEFT_CONTROL;
        case KEY_RIGHT_CONTROL: return INPUT_BIT_RIGHT_CONTROL;
        case KEY_LEFT_ALT: return INPUT_BIT_LEFT_ALT;
        case KEY_RIGHT_ALT: return INPUT_BIT_RIGHT_ALT;
        default: return 0;
    }
}

// Zero for any other key, which makes the exclusive-or in key_down leave `bits` alone.
int32_t lock_bit(int32_t code)
{
    switch (code) {
        case KEY_NUM_LOCK: return INPUT_BIT_NUM_LOCK;
        case KEY_CAPS_LOCK: return INPUT_BIT_CAPS_LOCK;
        case KEY_SCROLL_LOCK: return INPUT_BIT_SCROLL_LOCK;
        default: return 0;
    }
}

// Guards the arrays indexed by key code. Zero is refused because translate_key answers it for keys
// it does not know.
bool valid_code(int32_t code)
{
    return code > 0 && code < WINDOW_KEY_CODES;
}

uint32_t read_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
int32_t read_be16(const uint8_t *p)
{
    return int32_t(p[0]) << 8 | p[1];
}

// The bits are copied, not reached through a cast pointer, which would break the aliasing rules of
// C++.
float read_be_float(const uint8_t *p)
{
    uint32_t bits = read_be32(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// One contact of a touch report: state, x and y as big-endian floats in
// 0..32767 of the desktop, width and height as big-endian 16-bit values.
void report_contact(int32_t contact, const uint8_t *p, int32_t desktop_width, int32_t desktop_height)
{
    const float unit = 1.0f / 32767.0f;
    // Scales the report's range to pixels: on a desktop 1920 wide, 32767 gives 1920 and 16383.5
    // gives 960. A contact takes 13 bytes: state at 0, x at 1, y at 5, width at 9, height at 11.
    float fx = float(desktop_width) * read_be_float(p + 1) * unit;
    float fy = float(desktop_height) * read_be_float(p + 5) * unit;
    touch_contact(contact, p[0], type_real_to_int32(fx), type_real_to_int32(fy), read_be16(p + 9),
                  read_be16(p + 11));
}

int find_raw_mouse(const raw_mouse_table &t, uint64_t device)
{
    for (int i = 0; i < t.count; i++)
        if (t.mice[i].device == device) return i;
    return -1;
}

// Adds a bit naming the device, shifted by its table index, to the ordinary button state. The mask
// is applied last, so that bit must lie inside INPUT_MOUSE_MASK to survive.
int32_t raw_bits(const window_record *w, int index)
{
    return (INPUT_BIT_RAW_MOUSE_0 << index | w->bits) & INPUT_MOUSE_MASK;
}

// Signed overflow is undefined in C++, so the sum is made unsigned: 2147483647 plus 1 becomes
// -2147483648.
int32_t wrapping_add(int32_t a, int32_t b)
{
    return int32_t(uint32_t(a) + uint32_t(b));
}

void post_global(int32_t event, int32_t a, int32_t b, int32_t c, int32_t d)
{
    post_event_global_4(event, a, b, c, d);
}

// The system object's cursor_x and cursor_y.
void set_cursor(int32_t x, int32_t y)
{
    if (!system_global) return;
    system_global->cursor_x = x;
    system_global->cursor_y = y;
}

// To the object holding the capture, else to the objects under the point.
void route(int32_t event, int32_t x, int32_t y, int32_t bits, int32_t delta)
{
    if (object_header *capture = mouse_route_capture())
        route_mouse_event_to(capture, event, x, y, bits, delta);
    else
        route_mouse_event(event, x, y, bits, delta);
}

// The cursor fields are written first, then the global event is posted, then the objects get
// theirs. The system object thus already holds the new position when either event goes out.
void mouse_event(int32_t event, int32_t x, int32_t y, int32_t bits, int32_t delta)
{
    set_cursor(x, y);
    post_global(event, x, y, bits, delta);
    route(event, x, y, bits, delta);
}

} // namespace

// Maps Windows virtual keys to the engine's key codes, 0 for those without one. The general
// Control and Alt keys, 17 and 18, also give 0, since input_key_message must choose a side for
// them.
int32_t translate_key(int32_t vk)
{
    switch (vk) {
        case 8:
        case 9:
        case 12:
        case 13:
        case 19:
        case 27:
        case 32: return vk;
        default: break;
    }
    if (vk >= 48 && vk <= 57) return vk;
    // Letters become lower-case ASCII: 65 (A) gives 97 (a).
    if (vk >= 65 && vk <= 90) return vk + 32;
    // The keypad digits, 96 to 105, become 256 to 265, apart from the digits of the main row,
    // which keep 48 to 57.
    if (vk >= 96 && vk <= 105) return vk + 160;
    // The function keys from F1 on: 112 gives 282 and 126 gives 296.
    if (vk >= 112 && vk <= 126) return vk + 170;
    switch (vk) {
        case 110: return 266;
        case 111: return 267;
        case 106: return 268;
        case 109: return 269;
        case 107: return 270;
        case 38: return 273;
        case 40: return 274;
        case 39: return 275;
        case 37: return 276;
        case 45: return 277;
        case 36: return 278;
        case 35: return 279;
        case 33: return 280;
        case 34: return 281;
        case 46: return 127;
        case 144: return KEY_NUM_LOCK;
        case 20: return KEY_CAPS_LOCK;
        case 145: return KEY_SCROLL_LOCK;
        case 16: return KEY_SHIFT;
        case 163: return KEY_RIGHT_CONTROL;
        case 162: return KEY_LEFT_CONTROL;
        case 165: return KEY_RIGHT_ALT;
        case 164: return KEY_LEFT_ALT;
        case 91: return 310;
        case 92: return 311;
        case 47: return 314;
        case 42:
        case 44: return 315;
        case 3: return 317;
        case 93: return 318;
        // From here on, punctuation keys give the ASCII character they carry unshifted on a US
        // keyboard, such as 186 for the semicolon, 59.
        case 186: return 59;
        case 187: return 61;
        case 188: return 44;
        case 189: return 45;
        case 190: return 46;
        case 191: return 47;
        case 192:
        case 223: return 96;
        case 219: return 91;
        case 220: return 92;
        case 221: return 93;
        case 222: return 39;
        default: return 0;
    }
}

// State changes before the call, so the handler of a Shift press already sees the Shift bit. A
// modifier bit is set while its key is held; a lock bit flips on each call and stands for the lock
// being on.
void key_down(int32_t code)
{
    window_record *w = window_global;
    if (!w || !valid_code(code)) return;
    w->key_down[code] = 1;
    w->bits |= modifier_bit(code);
    w->bits ^= lock_bit(code);
    window_call(WINDOW_SLOT_KEY_DOWN, code, w->bits & INPUT_KEY_MASK);
}

// Clears the modifier before the call, so a Shift release is reported without the Shift bit. Lock
// bits stay as the press left them.
void key_up(int32_t code)
{
    window_record *w = window_global;
    if (!w || !valid_code(code)) return;
    w->key_down[code] = 0;
    w->bits &= ~modifier_bit(code);
    window_call(WINDOW_SLOT_KEY_UP, code, w->bits & INPUT_KEY_MASK);
}

// Flips a lock's bit once and leaves its key up, with both events delivered as for a real press.
void key_toggle(int32_t code)
{
    key_down(code);
    key_up(code);
}

void input_key_message(int32_t vk, bool extended, bool down)
{
    int32_t code;
    // Windows sends one virtual key for both Control keys and one for both Alt keys; the extended
    // flag marks the right-hand one.
    if (vk == 17)
        code = extended ? KEY_RIGHT_CONTROL : KEY_LEFT_CONTROL;
    else if (vk == 18)
        code = extended ? KEY_RIGHT_ALT : KEY_LEFT_ALT;
    else
        code = translate_key(vk);
    if (down)
        key_down(code);
    else
        key_up(code);
}

void input_char(char16_t unit)
{
    if (window_global) window_call(WINDOW_SLOT_CHAR, unit, window_global->bits & INPUT_KEY_MASK);
}

// Brings the recorded keys in line with the keyboard, for changes that happened while no key
// messages arrived. Differences go through key_down and key_up, so scripts hear of them as
// ordinary events.
void input_activate_resync()
{
    window_record *w = window_global;
    if (!w) return;
    uint8_t state[256];
    pw_keyboard_state(state);
    static const struct {
        int32_t bit, code, vk;
    } locks[] = {
        {INPUT_BIT_NUM_LOCK, KEY_NUM_LOCK, 144},
        {INPUT_BIT_CAPS_LOCK, KEY_CAPS_LOCK, 20},
        {INPUT_BIT_SCROLL_LOCK, KEY_SCROLL_LOCK, 145},
    };
    // The low bit of a key's state tells whether its lock is on. A toggle is sent only on
    // disagreement, since it always flips the recorded bit.
    for (const auto &l : locks)
        if (((state[l.vk] & 1) != 0) != ((w->bits & l.bit) != 0)) key_toggle(l.code);
    // A code that several virtual keys share is down while any of them is,
    // so that no key gives a spurious up and down.
    bool down[WINDOW_KEY_CODES] = {};
    // The high bit tells that a key is held. Virtual keys 192 and 223 both give code 96: with just
    // 192 held, 223 alone would otherwise report 96 as released.
    for (int vk = 0; vk < 256; vk++)
        if (state[vk] & 0x80) down[translate_key(vk)] = true;
    bool done[WINDOW_KEY_CODES] = {};
    for (int vk = 0; vk < 256; vk++) {
        int32_t code = translate_key(vk);
        // Unknown keys all fall on code 0 and are skipped. Lock keys were settled above, and
        // another key_down would flip their bit again.
        if (!code || lock_bit(code) || done[code]) continue;
        done[code] = true;
        if (down[code] && !w->key_down[code])
            key_down(code);
        else if (!down[code] && w->key_down[code])
            key_up(code);
    }
}

// Keeps the screen position for the system object and the window position for button and wheel
// messages, which bring none of their own. The first move after a leave also delivers an enter,
// ahead of the move.
void input_mouse_move(pw_window *window, int32_t x, int32_t y, int32_t screen_x, int32_t screen_y)
{
    window_record *w = window_global;
    if (!w) return;
    if (system_global) {
        system_global->syscursor_x = screen_x;
        system_global->syscursor_y = screen_y;
    }
    w->mouse_x = x;
    w->mouse_y = y;
    if (!w->mouse_inside) {
        // The system cursor is hidden just while the pointer is inside; input_leave shows it
        // again. Testing its present state avoids a second hide.
        if (!w->cursor_visible && pw_cursor_visible()) pw_cursor_show(false);
        window_call(WINDOW_SLOT_MOUSE_ENTER, x, y, mouse_bits(w));
        w->mouse_inside = 1;
    }
    pw_track_mouse(window);
    window_call(WINDOW_SLOT_MOUSE_MOVE, x, y, mouse_bits(w));
}

void input_button(int32_t button, bool down)
{
    window_record *w = window_global;
    if (!w) return;
    int32_t bit = button == PW_BUTTON_LEFT     ? INPUT_BIT_LEFT
                  : button == PW_BUTTON_MIDDLE ? INPUT_BIT_MIDDLE
                  : button == PW_BUTTON_RIGHT  ? INPUT_BIT_RIGHT
                                               : 0;
    // Buttons other than these three have no bit and give no event.
    if (!bit) return;
    if (down)
        w->bits |= bit;
    else
        w->bits &= ~bit;
    // The bit is already updated: a press includes its own button, a release does not.
    window_call(down ? WINDOW_SLOT_BUTTON_DOWN : WINDOW_SLOT_BUTTON_UP, w->mouse_x, w->mouse_y,
                mouse_bits(w));
}

// The sign is turned round for scripts: a platform delta of 120 arrives as -120.
void input_wheel(int32_t delta)
{
    window_record *w = window_global;
    if (w) window_call(WINDOW_SLOT_WHEEL, w->mouse_x, w->mouse_y, mouse_bits(w), -delta);
}

void input_hover(int32_t x, int32_t y)
{
    window_record *w = window_global;
    if (w) window_call(WINDOW_SLOT_MOUSE_DWELL, x, y, mouse_bits(w));
}

void input_leave()
{
    window_record *w = window_global;
    // A leave comes only after the pointer was inside.
    if (!w || !w->mouse_inside) return;
    w->mouse_inside = 0;
    if (!w->cursor_visible && !pw_cursor_visible()) pw_cursor_show(true);
    window_call(WINDOW_SLOT_MOUSE_LEAVE);
}

// Gives each platform touch identifier a contact number, 0 or 1, for as long as the finger is
// down. If finger 7 holds 0 and finger 9 holds 1, lifting 7 frees 0 for the next finger while 9
// stays 1.
void input_touch(int64_t touch_id, int32_t state, int32_t screen_x, int32_t screen_y)
{
    int contact = -1;
    for (int i = 0; i < 2 && contact < 0; i++)
        if (contact_down[i] && contact_finger[i] == touch_id) contact = i;
    if (contact < 0) {
        // A move or up of a finger that has no contact is dropped; just a down may claim one.
        if (state != PW_TOUCH_DOWN) return;
        for (int i = 0; i < 2 && contact < 0; i++)
            if (!contact_down[i]) contact = i;
        if (contact < 0) return; // two contacts are followed, no more
        contact_finger[contact] = touch_id;
    }
    // touch_contact marks the entry as down or free, so this function must not do so itself: a new
    // contact already marked would have its down event refused.
    touch_contact(contact, state, screen_x, screen_y, 0, 0);
}

// Lets through just the changes that make sense: a down for a contact that is up, a move or up for
// one that is down. Scripts therefore never see two downs in a row without an up or a touch_reset
// between.
void touch_contact(int32_t contact, int32_t state, int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (contact < 0 || contact > 1) return;
    int32_t event;
    switch (state) {
        case PW_TOUCH_DOWN:
            if (contact_down[contact]) return;
            contact_down[contact] = true;
            event = EVENT_ON_TOUCH_DOWN;
            break;
        case PW_TOUCH_MOVE:
            if (!contact_down[contact]) return;
            event = EVENT_ON_TOUCH_MOVE;
            break;
        case PW_TOUCH_UP:
            if (!contact_down[contact]) return;
            contact_down[contact] = false;
            event = EVENT_ON_TOUCH_UP;
            break;
        default: return;
    }
    post_event_all_5(event, x, y, width, height, contact);
}

// Forgets both contacts without posting an up event; later moves and ups of those fingers are
// ignored until a new down.
void touch_reset()
{
    contact_down[0] = contact_down[1] = false;
    contact_finger[0] = contact_finger[1] = 0;
}

void touch_report(const uint8_t *data, size_t size)
{
    // Three header bytes come first, and the third must claim at least one contact of 13 bytes.
    if (!data || size < 3 || data[1] != 0x58 || data[2] <= 12) return;
    // The length byte is the report's own claim: each contact is read only
    // when the report really holds it.
    if (size < 16) return;
    int32_t width = 0, height = 0, depth = 0;
    // Without a display mode the desktop counts as 0 by 0, so finite positions come out as 0 while
    // the contact's state still gets through.
    if (display_mode_get(&width, &height, &depth) < 0) width = height = 0;
    report_contact(0, data + 3, width, height);
    // The second contact needs a claim of at least 26 bytes and 29 real ones: 3 of header and
    // twice 13.
    if (data[2] > 25 && size >= 29) report_contact(1, data + 16, width, height);
}

// Chooses the usage page that raw_input_report compares touch reports with, logs the HID devices
// and registers for raw input. It needs the window record to exist, since the page is kept there.
void register_raw_input()
{
    window_record *w = window_global;
    if (!w) return;
    int32_t page = 0xFFA0;
    char text[64];
    if (read_classes_root_value("Tesmor.Publication.1\\NextWindowUsagePage", "", text, sizeof text) == 0) {
        char *end = nullptr;
        long v = strtol(text, &end, 10);
        // The setting is decimal text. If it has no leading number, or one beyond 16 bits, the
        // default stays; 65440 would equal that default.
        if (end != text && v >= 0 && v <= 0xFFFF) {
            page = int32_t(v);
            log_printf("info: Using %x for NextWindow usage page.\n", page);
        }
    }
    w->touch_usage_page = page;
    int32_t n = pi_device_count();
    log_printf("Number of raw input devices: %d\n", n);
    for (int32_t i = 0; i < n; i++) {
        pi_device_info d;
        if (!pi_device(i, &d) || d.kind != PI_DEVICE_HID) continue;
        log_printf("   %d) %ls vendor = %04x, product = %04x, usage page = %04x, usage = %04x\n", i,
                   to_utf16(d.name).c_str(), d.vendor, d.product, d.usage_page, d.usage);
    }
    if (!pi_register()) log_printf("RegisterRawInputDevices failed\n");
}

// Sends pen, device and touch reports on to their own code and handles mice here. Buttons and
// wheel are delivered at once, but motion is just added up until raw_mouse_report_motion.
void raw_input_report(const pi_event *r)
{
    window_record *w = window_global;
    if (!w || !r) return;
    if (r->kind == PI_EVENT_PEN) {
        pen_packet(r);
        return;
    }
    if (r->kind == PI_EVENT_DEVICES) {
        pen_devices_changed();
        return;
    }
    if (r->kind == PI_EVENT_HID_REPORT) {
        if (r->usage_page == w->touch_usage_page && r->size > 0) touch_report(r->data, size_t(r->size));
        return;
    }
    if (r->kind != PI_EVENT_MOUSE) return;
    raw_mouse_table &t = w->raw_mice;
    int i = find_raw_mouse(t, r->device);
    if (i < 0) {
        // A device's first report merely gives it an entry at 0, 0; its motion and buttons are not
        // used. Once the table is full, further mice are ignored.
        if (t.count < WINDOW_RAW_MICE) t.mice[t.count++] = raw_mouse{r->device, 0, 0, 0, 0};
        return;
    }
    raw_mouse &m = t.mice[i];
    if (r->absolute) {
        m.x = r->x;
        m.y = r->y;
    } else {
        m.x = wrapping_add(m.x, r->x);
        m.y = wrapping_add(m.y, r->y);
    }
    // The position is already updated, so a press carries the new point even though the matching
    // move event follows later.
    int32_t bits = raw_bits(w, i);
    if (r->left_down) window_call(WINDOW_SLOT_RAW_DOWN, m.x, m.y, bits);
    if (r->left_up) window_call(WINDOW_SLOT_RAW_UP, m.x, m.y, bits);
    if (r->wheel) window_call(WINDOW_SLOT_RAW_WHEEL, m.x, m.y, bits, -r->wheel);
}

// Sends at most one move per mouse and call, however many reports came in. A mouse that returned
// to its last reported point sends none.
void raw_mouse_report_motion()
{
    window_record *w = window_global;
    if (!w) return;
    raw_mouse_table &t = w->raw_mice;
    for (int i = 0; i < t.count; i++) {
        raw_mouse &m = t.mice[i];
        if (m.x == m.last_x && m.y == m.last_y) continue;
        window_call(WINDOW_SLOT_RAW_MOVE, m.x, m.y, raw_bits(w, i));
        m.last_x = m.x;
        m.last_y = m.y;
    }
}

// Window events go first; raw input is polled when none is waiting. The time is checked after each
// event, so at least one waiting event is handled, and a steady stream cannot hold the caller much
// beyond 10 ms unless a single event does.
void pump_messages()
{
    int32_t start = clock_ms();
    for (;;) {
        pw_event ev;
        pi_event raw;
        if (pw_poll(&ev))
            window_procedure(window_global ? window_global->handle : nullptr, &ev);
        else if (pi_poll(&raw))
            raw_input_report(&raw);
        else
            break;
        if (uint32_t(clock_ms() - start) > 10) break;
    }
    raw_mouse_report_motion();
}

// --- Slot handlers ---

void app_key_press(int32_t character, int32_t bits, int32_t, int32_t)
{
    post_on_key_press(character, bits);
}

void app_key_down(int32_t key, int32_t bits, int32_t, int32_t)
{
    post_on_key_down(key, bits);
}

void app_key_up(int32_t key, int32_t bits, int32_t, int32_t)
{
    post_on_key_up(key, bits);
}

// Unlike the other pointer handlers, a press has an extra step between setting the cursor and
// posting the global event.
void app_mouse_down(int32_t x, int32_t y, int32_t bits, int32_t)
{
    set_cursor(x, y);
    // The object pressed last hears of the next press before it is routed.
    if (object_header *last = mouse_route_last_pressed()) {
        route_mouse_event_to(last, EVENT_ON_NEXT_MOUSE_DOWN, x, y, bits, 0);
        // Cleared before the press is routed, so that object hears of one following press, and an
        // object recorded during the routing is not lost.
        mouse_route_forget_last_pressed();
    }
    post_global(EVENT_ON_MOUSE_DOWN, x, y, bits, 0);
    route(EVENT_ON_MOUSE_DOWN, x, y, bits, 0);
}

void app_mouse_up(int32_t x, int32_t y, int32_t bits, int32_t)
{
    mouse_event(EVENT_ON_MOUSE_UP, x, y, bits, 0);
}
void app_mouse_move(int32_t x, int32_t y, int32_t bits, int32_t)
{
    mouse_event(EVENT_ON_MOUSE_MOVE, x, y, bits, 0);
}
void app_mouse_dwell(int32_t x, int32_t y, int32_t bits, int32_t)
{
    mouse_event(EVENT_ON_MOUSE_DWELL, x, y, bits, 0);
}

void app_mouse_wheel(int32_t x, int32_t y, int32_t bits, int32_t delta)
{
    mouse_event(EVENT_ON_MOUSE_WHEEL, x, y, bits, delta);
}

// Entering concerns the window as a whole: the cursor fields are set and the event posted
// globally, but it is not routed to objects.
void app_mouse_enter(int32_t x, int32_t y, int32_t bits, int32_t)
{
    set_cursor(x, y);
    post_global(EVENT_ON_MOUSE_ENTER, x, y, bits, 0);
}

// No position comes with a leave; cursor_x and cursor_y keep their last values.
void app_mouse_leave(int32_t, int32_t, int32_t, int32_t)
{
    post_global(EVENT_ON_MOUSE_LEAVE, 0, 0, 0, 0);
}

// Raw positions are totals kept per device, not points in the window, so the raw handlers neither
// move the cursor fields nor route to objects.
void app_raw_mouse_down(int32_t x, int32_t y, int32_t bits, int32_t)
{
    post_global(EVENT_ON_RAW_MOUSE_DOWN, x, y, bits, 0);
}
void app_raw_mouse_up(int32_t x, int32_t y, int32_t bits, int32_t)
{
    post_global(EVENT_ON_RAW_MOUSE_UP, x, y, bits, 0);
}
void app_raw_mouse_move(int32_t x, int32_t y, int32_t bits, int32_t)
{
    post_global(EVENT_ON_RAW_MOUSE_MOVE, x, y, bits, 0);
}

void app_raw_mouse_wheel(int32_t x, int32_t y, int32_t bits, int32_t delta)
{
    post_global(EVENT_ON_RAW_MOUSE_WHEEL, x, y, bits, delta);
}
