/*
 * Puts one SDL window, its OpenGL context, pointer, keyboard and clipboard behind a small pw_
 * interface. SDL events pass through translate(), which turns each into zero or more pw_event
 * records in the pending queue; pw_poll hands them out one at a time and pw_wait sleeps until some
 * may be there. Events SDL does not supply, such as hover or state changes under the offscreen
 * driver, are pushed into the same queue after SDL's own are drained. State is file-wide without a
 * lock, and there is at most one window. pw_init starts video, pw_window_create calls it if
 * needed, and pw_shutdown undoes both.
 */
#include "platform/window.h"

#include "platform/lazy_lib.h"
#include "platform/os.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <link.h>

// The handle callers hold. It outlives the SDL window inside it: pw_window_enable_opengl swaps sdl
// and id for a new window while the handle stays the same.
struct pw_window {
    SDL_Window *sdl;
    uint32_t id;
    bool opengl;
    bool opengl_wanted; // asked for; made at the first context
    bool multisample;
    bool fullscreen;
    bool framed;
    bool minimized, maximized;     // as last reported in events
    pw_event last_move, last_size; // as last reported
    // False until the first report, so that a first move or size goes out even when its values are
    // all zero.
    bool move_reported, size_reported;
};

namespace
{

bool video_running = false;
std::string driver_name;
// The only window, or null. pw_window_create refuses a second one, and most events are dropped
// while this is null.
pw_window *the_window = nullptr;
// Events ready for pw_poll, oldest first. It can hold events before video runs, through
// pw_report_ahead.
std::deque<pw_event> pending;
// The SDL event type that carries app messages; 0 until pw_init has registered one, then kept
// across pw_shutdown.
uint32_t app_event_type = 0;

// Hover tracking (SDL has no hover message).
bool pointer_inside = false;
int32_t pointer_x = 0, pointer_y = 0;
// Set by pw_track_mouse and cleared by the hover it leads to, by the pointer leaving, or by the
// window changing hands.
bool hover_armed = false;
uint32_t hover_start = 0;

// Show and hide calls are counted, and the cursor is visible from 0 upwards. It may change before
// video runs; pw_init then applies it.
int32_t cursor_count = 0;
int32_t cursor_shape_now = PW_CURSOR_ARROW;
SDL_Cursor *cursors[5] = {};
bool captured = false;

// Stands in for the system clipboard under every driver but x11, so copies stay within the
// process.
std::u16string local_clipboard;

// Guards fullscreen_mode, which holds nothing usable until pw_display_mode_set has found a match.
bool fullscreen_mode_chosen = false;
SDL_DisplayMode fullscreen_mode{};

pw_keyboard_state_fn keyboard_source = nullptr;

uint32_t sdl_clock()
{
    return SDL_GetTicks();
}
// Hover timing reads this and not SDL directly, so pw_set_clock can put in a clock of its own.
pw_clock_fn clock_source = sdl_clock;

// SDL messages go nowhere: the program's own log is the only channel.
void quiet_log(void *, int, SDL_LogPriority, const char *) {}

std::u16string utf8_to_u16(const char *text)
{
    std::u16string out;
    if (!text || !*text) return out;
    // The length includes the terminating zero, so the converted text ends in a zero unit, which
    // the loop below relies on to stop.
    char *conv = SDL_iconv_string("UTF-16LE", "UTF-8", text, strlen(text) + 1);
    if (!conv) return out;
    // Copied unit by unit: the converted text carries no alignment promise.
    for (const char *p = conv;; p += 2) {
        char16_t u;
        memcpy(&u, p, 2);
        if (!u) break;
        out.push_back(u);
    }
    SDL_free(conv);
    return out;
}

std::string u16_to_utf8(const char16_t *text)
{
    std::string out;
    if (!text || !*text) return out;
    size_t n = 0;
    while (text[n]) n++;
    // Counted in bytes: n units and the terminator, two bytes each. The converted zero ends the C
    // string that is copied next.
    char *conv = SDL_iconv_string("UTF-8", "UTF-16LE", reinterpret_cast<const char *>(text), (n + 1) * 2);
    if (!conv) return out;
    out = conv;
    SDL_free(conv);
    return out;
}

bool no_window_manager()
{
    return driver_name == "offscreen";
}

void translate(const SDL_Event &ev);

// Events this layer makes itself follow what SDL already holds.
void take_sdl_events()
{
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) translate(ev);
}

pw_event new_event(int32_t kind)
{
    // All other fields start at zero; push_changed compares fields a given kind does not use, so
    // they must have a fixed value.
    pw_event e{};
    e.kind = kind;
    return e;
}

// --- Virtual keys ---

struct scancode_entry {
    int16_t scancode;
    uint8_t key;
    uint8_t extended;
};

// Searched in order by pw_scancode_virtual_key. Letters, digits, function keys and the keypad's
// digits and period are not here, as they are worked out there by arithmetic. Several scancodes
// may share a key: both shift keys give 16, and side_key tells them apart.
const scancode_entry scancode_table[] = {
    {SDL_SCANCODE_RETURN, 13, 0},
    {SDL_SCANCODE_ESCAPE, 27, 0},
    {SDL_SCANCODE_BACKSPACE, 8, 0},
    {SDL_SCANCODE_TAB, 9, 0},
    {SDL_SCANCODE_SPACE, 32, 0},
    {SDL_SCANCODE_MINUS, 189, 0},
    {SDL_SCANCODE_EQUALS, 187, 0},
    {SDL_SCANCODE_LEFTBRACKET, 219, 0},
    {SDL_SCANCODE_RIGHTBRACKET, 221, 0},
    {SDL_SCANCODE_BACKSLASH, 220, 0},
    {SDL_SCANCODE_NONUSHASH, 220, 0},
    {SDL_SCANCODE_SEMICOLON, 186, 0},
    {SDL_SCANCODE_APOSTROPHE, 222, 0},
    {SDL_SCANCODE_GRAVE, 192, 0},
    {SDL_SCANCODE_COMMA, 188, 0},
    {SDL_SCANCODE_PERIOD, 190, 0},
    {SDL_SCANCODE_SLASH, 191, 0},
    {SDL_SCANCODE_CAPSLOCK, 20, 0},
    {SDL_SCANCODE_PRINTSCREEN, 44, 1},
    {SDL_SCANCODE_SCROLLLOCK, 145, 0},
    {SDL_SCANCODE_PAUSE, 19, 0},
    {SDL_SCANCODE_INSERT, 45, 1},
    {SDL_SCANCODE_HOME, 36, 1},
    {SDL_SCANCODE_PAGEUP, 33, 1},
    {SDL_SCANCODE_DELETE, 46, 1},
    {SDL_SCANCODE_END, 35, 1},
    {SDL_SCANCODE_PAGEDOWN, 34, 1},
    {SDL_SCANCODE_RIGHT, 39, 1},
    {SDL_SCANCODE_LEFT, 37, 1},
    {SDL_SCANCODE_DOWN, 40, 1},
    {SDL_SCANCODE_UP, 38, 1},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144, 1},
    {SDL_SCANCODE_KP_DIVIDE, 111, 1},
    {SDL_SCANCODE_KP_MULTIPLY, 106, 0},
    {SDL_SCANCODE_KP_MINUS, 109, 0},
    {SDL_SCANCODE_KP_PLUS, 107, 0},
    {SDL_SCANCODE_KP_ENTER, 13, 1},
    {SDL_SCANCODE_APPLICATION, 93, 1},
    {SDL_SCANCODE_HELP, 47, 0},
    {SDL_SCANCODE_CANCEL, 3, 0},
    {SDL_SCANCODE_CLEAR, 12, 0},
    {SDL_SCANCODE_SYSREQ, 44, 0},
    {SDL_SCANCODE_LCTRL, 17, 0},
    {SDL_SCANCODE_LSHIFT, 16, 0},
    {SDL_SCANCODE_LALT, 18, 0},
    {SDL_SCANCODE_LGUI, 91, 1},
    {SDL_SCANCODE_RCTRL, 17, 1},
    {SDL_SCANCODE_RSHIFT, 16, 0},
    {SDL_SCANCODE_RALT, 18, 1},
    {SDL_SCANCODE_RGUI, 92, 1},
};

// The pad with num lock off gives the editing keys (not extended).
const uint8_t pad_digit_keys[10] = {45, 35, 40, 34, 37, 12, 39, 36, 38, 33};

// Left and right keys of the modifiers, for the keyboard-state table.
int32_t side_key(int32_t scancode)
{
    switch (scancode) {
        case SDL_SCANCODE_LSHIFT: return 160;
        case SDL_SCANCODE_RSHIFT: return 161;
        case SDL_SCANCODE_LCTRL: return 162;
        case SDL_SCANCODE_RCTRL: return 163;
        case SDL_SCANCODE_LALT: return 164;
        case SDL_SCANCODE_RALT: return 165;
        default: return 0;
    }
}

// Fills the table from SDL's current state, not from the queued events, so it can be ahead of what
// pw_poll has handed out. The top bit means held down, the lowest bit means a lock is switched on.
void sdl_keyboard_state(uint8_t state[256])
{
    memset(state, 0, 256);
    // Without video there is no keyboard to ask, and the table stays all zero.
    if (!video_running) return;
    int n = 0;
    const Uint8 *keys = SDL_GetKeyboardState(&n);
    SDL_Keymod mod = SDL_GetModState();
    bool num = (mod & KMOD_NUM) != 0;
    for (int sc = 0; sc < n; sc++) {
        if (!keys[sc]) continue;
        pw_virtual_key vk = pw_scancode_virtual_key(sc, num);
        if (vk.key > 0 && vk.key < 256) state[vk.key] |= 0x80;
        // Modifiers are marked twice: a held left shift sets entry 16 through the table and entry
        // 160 here.
        if (int32_t side = side_key(sc)) state[side] |= 0x80;
    }
    if (mod & KMOD_NUM) state[144] |= 1;
    if (mod & KMOD_CAPS) state[20] |= 1;
    if (mod & KMOD_SCROLL) state[145] |= 1;
}

// --- Event translation ---

void client_to_screen(const pw_window *w, int32_t x, int32_t y, int32_t *sx, int32_t *sy)
{
    // Takes SDL's window position as the place of the client area's top left corner.
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(w->sdl, &wx, &wy);
    *sx = wx + x;
    *sy = wy + y;
}

// One report per change, as a window system sends them.
void push_changed(pw_event &last, bool &reported, const pw_event &e)
{
    // The size kind counts as part of the change: a window maximized at an unchanged width and
    // height is still reported. Moves leave the size fields at zero and sizes leave x and y at
    // zero, so the one comparison serves both.
    if (reported && last.x == e.x && last.y == e.y && last.size_kind == e.size_kind &&
        last.width == e.width && last.height == e.height)
        return;
    reported = true;
    last = e;
    pending.push_back(e);
}

void push_move(pw_window *w, int32_t x, int32_t y)
{
    pw_event e = new_event(PW_EVENT_MOVE);
    e.x = x;
    e.y = y;
    push_changed(w->last_move, w->move_reported, e);
}

void push_size(pw_window *w, int32_t kind, int32_t width, int32_t height)
{
    pw_event e = new_event(PW_EVENT_SIZE);
    e.size_kind = kind;
    e.width = width;
    e.height = height;
    push_changed(w->last_size, w->size_reported, e);
}

void current_size(const pw_window *w, int32_t *width, int32_t *height)
{
    int cw = 0, ch = 0;
    SDL_GetWindowSize(w->sdl, &cw, &ch);
    *width = cw;
    *height = ch;
}

void window_event(pw_window *w, uint8_t what, int32_t data1, int32_t data2)
{
    int32_t width, height;
    switch (what) {
        case SDL_WINDOWEVENT_MOVED: push_move(w, data1, data2); break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            // Sizes that arrive while minimized are left out; RESTORED or MAXIMIZED clears the
            // flag and asks for the size afresh.
            if (w->minimized) break;
            push_size(w, w->maximized ? PW_SIZE_MAXIMIZED : PW_SIZE_RESTORED, data1, data2);
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            w->minimized = true;
            push_size(w, PW_SIZE_MINIMIZED, 0, 0);
            break;
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
            w->minimized = false;
            w->maximized = what == SDL_WINDOWEVENT_MAXIMIZED;
            // These events carry no size, so the window is asked. This also lets pw_window_show
            // call in here with zeros for the data.
            current_size(w, &width, &height);
            push_size(w, w->maximized ? PW_SIZE_MAXIMIZED : PW_SIZE_RESTORED, width, height);
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST: {
            pw_event e = new_event(PW_EVENT_ACTIVATE);
            e.active = what == SDL_WINDOWEVENT_FOCUS_GAINED;
            pending.push_back(e);
            break;
        }
        case SDL_WINDOWEVENT_CLOSE: pending.push_back(new_event(PW_EVENT_CLOSE)); break;
        case SDL_WINDOWEVENT_EXPOSED: pending.push_back(new_event(PW_EVENT_PAINT)); break;
        case SDL_WINDOWEVENT_LEAVE:
            // Both flags fall together: a hover needs a pointer at rest inside, and tracking must
            // be asked for again after a leave.
            pointer_inside = false;
            hover_armed = false;
            pending.push_back(new_event(PW_EVENT_LEAVE));
            break;
        default: break;
    }
}

// The characters a keyboard translation adds to a key press besides typed
// text: backspace, tab, return and escape, and the control characters of
// control with a letter.
char16_t key_character(const SDL_Keysym &ks)
{
    bool ctrl = (ks.mod & KMOD_CTRL) != 0;
    bool alt = (ks.mod & KMOD_ALT) != 0;
    int sc = ks.scancode;
    // SDL numbers the letters in a row, so control with C gives 1 + 2 = 3. With alt held as well
    // no control character is made, since control and alt together can be typing text.
    if (ctrl && !alt && sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z)
        return char16_t(1 + sc - SDL_SCANCODE_A);
    // Reached for these keys because SDL's text input does not deliver them as text.
    if (sc == SDL_SCANCODE_BACKSPACE) return ctrl ? 127 : 8;
    if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) return ctrl ? 10 : 13;
    if (sc == SDL_SCANCODE_TAB && !ctrl && !alt) return 9;
    if (sc == SDL_SCANCODE_ESCAPE && !alt) return 27;
    return 0;
}

void key_event(const SDL_KeyboardEvent &k)
{
    pw_virtual_key vk = pw_scancode_virtual_key(k.keysym.scancode, (k.keysym.mod & KMOD_NUM) != 0);
    // A scancode without a virtual key makes no event at all, neither press nor release.
    if (!vk.key) return;
    bool down = k.type == SDL_KEYDOWN;
    pw_event e = new_event(down ? PW_EVENT_KEY_DOWN : PW_EVENT_KEY_UP);
    e.key = vk.key;
    e.extended = vk.extended;
    // SDL marks automatic repeats of a held key; a release is not counted as one.
    e.repeat = down && k.repeat;
    pending.push_back(e);
    if (!down) return;
    // The character follows its own key press in the queue. Return, for example, gives a key-down
    // with key 13 and then a character 13; the release gives only a key-up.
    if (char16_t c = key_character(k.keysym)) {
        pw_event ch = new_event(PW_EVENT_CHAR);
        ch.unit = c;
        pending.push_back(ch);
    }
}

void text_event(const char *text)
{
    // Left alt with a key is a menu key, not text (alt-gr, on the right, types).
    SDL_Keymod mod = SDL_GetModState();
    // Left alt alone suppresses the text. With control or right alt also held the text passes, as
    // those combinations reach third-level characters.
    if ((mod & KMOD_LALT) && !(mod & (KMOD_CTRL | KMOD_RALT))) return;
    // One event per UTF-16 unit, so a character beyond U+FFFF arrives as two events, high
    // surrogate first.
    for (char16_t u : utf8_to_u16(text)) {
        pw_event e = new_event(PW_EVENT_CHAR);
        e.unit = u;
        pending.push_back(e);
    }
}

// What pw_report_ahead told of the window to come: the window made next
// does not report it again.
pw_event ahead_size, ahead_move;
// While set, ahead_size and ahead_move hold valid reports. pw_window_create takes them over as its
// last reports and clears both flags.
bool ahead_size_reported = false, ahead_move_reported = false;

// Set when a window was made anew under a pointer already inside it: the
// new window's first motion at that same place is no movement.
bool remade_under_pointer = false;

void motion_event(pw_window *w, int32_t x, int32_t y, uint32_t buttons)
{
    // A window hears of the pointer outside its client area only while a
    // button held in it keeps the pointer; SDL also reports the pointer's
    // place when the window appears, wherever it is.
    int32_t width = 0, height = 0;
    SDL_GetWindowSize(w->sdl, &width, &height);
    // With an 800 wide client area, x = 800 is already outside. While a button is held such places
    // pass, so a drag goes on beyond the edge, and x or y may then be negative.
    if (!buttons && (x < 0 || y < 0 || x >= width || y >= height)) return;
    // Used up by the first motion that gets this far, whether or not it is swallowed: a motion to
    // a different place is real movement.
    if (remade_under_pointer) {
        remade_under_pointer = false;
        if (pointer_inside && x == pointer_x && y == pointer_y) return;
    }
    pw_event e = new_event(PW_EVENT_MOUSE_MOVE);
    e.x = x;
    e.y = y;
    client_to_screen(w, x, y, &e.screen_x, &e.screen_y);
    pointer_inside = true;
    // Remembered because wheel and hover events take their position from here.
    pointer_x = x;
    pointer_y = y;
    pending.push_back(e);
}

void button_event(const SDL_MouseButtonEvent &b)
{
    int32_t button;
    switch (b.button) {
        case SDL_BUTTON_LEFT: button = PW_BUTTON_LEFT; break;
        case SDL_BUTTON_MIDDLE: button = PW_BUTTON_MIDDLE; break;
        case SDL_BUTTON_RIGHT: button = PW_BUTTON_RIGHT; break;
        // Extra buttons make no event.
        default: return;
    }
    pw_event e = new_event(b.type == SDL_MOUSEBUTTONDOWN ? PW_EVENT_BUTTON_DOWN : PW_EVENT_BUTTON_UP);
    e.button = button;
    e.x = b.x;
    e.y = b.y;
    pending.push_back(e);
}

void wheel_event(const SDL_MouseWheelEvent &m)
{
    // With the flipped direction SDL reports the opposite sign; undoing it makes one sign mean the
    // same way on all settings. Purely sideways scrolling has y = 0 and is dropped.
    int32_t steps = m.direction == SDL_MOUSEWHEEL_FLIPPED ? -m.y : m.y;
    if (!steps) return;
    pw_event e = new_event(PW_EVENT_WHEEL);
    e.wheel = steps * PW_WHEEL_STEP;
    e.x = pointer_x;
    e.y = pointer_y;
    pending.push_back(e);
}

void finger_event(pw_window *w, const SDL_TouchFingerEvent &f)
{
    pw_event e = new_event(PW_EVENT_TOUCH);
    e.touch_id = f.fingerId;
    e.touch_state = f.type == SDL_FINGERDOWN ? PW_TOUCH_DOWN
                    : f.type == SDL_FINGERUP ? PW_TOUCH_UP
                                             : PW_TOUCH_MOVE;
    int32_t width, height;
    current_size(w, &width, &height);
    // SDL gives finger places as fractions of the window: 0.5 across an 800 wide window is client
    // x 400, to which the window's place is then added.
    client_to_screen(w, int32_t(f.x * float(width)), int32_t(f.y * float(height)), &e.screen_x, &e.screen_y);
    pending.push_back(e);
}

bool for_our_window(uint32_t id)
{
    // SDL uses id 0 when it ties an event to no window; with a single window it is taken as meant
    // for it. Needs the_window to be set, which translate checks first.
    return id == 0 || id == the_window->id;
}

void translate(const SDL_Event &ev)
{
    pw_window *w = the_window;
    // Handled before the window test, so app messages arrive without a window too. The second
    // condition keeps the unregistered value 0 from matching an event.
    if (ev.type == app_event_type && app_event_type) {
        pw_event e = new_event(PW_EVENT_APP);
        e.app_code = uint32_t(ev.user.code);
        e.app_data = ev.user.data1;
        pending.push_back(e);
        return;
    }
    if (!w) return;
    switch (ev.type) {
        case SDL_WINDOWEVENT:
            // The id test drops events of an earlier window, including the one
            // pw_window_enable_opengl has replaced.
            if (ev.window.windowID == w->id)
                window_event(w, ev.window.event, ev.window.data1, ev.window.data2);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            if (for_our_window(ev.key.windowID)) key_event(ev.key);
            break;
        case SDL_TEXTINPUT:
            if (for_our_window(ev.text.windowID)) text_event(ev.text.text);
            break;
        case SDL_MOUSEMOTION:
            if (ev.motion.windowID == w->id) motion_event(w, ev.motion.x, ev.motion.y, ev.motion.state);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (ev.button.windowID == w->id) button_event(ev.button);
            break;
        case SDL_MOUSEWHEEL:
            if (ev.wheel.windowID == w->id) wheel_event(ev.wheel);
            break;
        case SDL_FINGERDOWN:
        case SDL_FINGERUP:
        case SDL_FINGERMOTION:
            if (for_our_window(ev.tfinger.windowID)) finger_event(w, ev.tfinger);
            break;
        default: break;
    }
}

void check_hover()
{
    if (!the_window || !hover_armed || !pointer_inside) return;
    // The unsigned difference stays right when the 32-bit clock wraps: from 4294967290 to 4 counts
    // as 10.
    if (clock_source() - hover_start < PW_HOVER_MS) return;
    // One hover for each pw_track_mouse; the next needs a new call.
    hover_armed = false;
    pw_event e = new_event(PW_EVENT_HOVER);
    e.x = pointer_x;
    e.y = pointer_y;
    pending.push_back(e);
}

// The OpenGL libraries stay loaded once used: SDL unloads them with every
// window, and what they allocated is then lost to them (and reported as
// leaked); loading them again for each window gains nothing.
void keep_gl_libraries()
{
    static bool kept = false;
    if (kept) return;
    kept = true;
    static const char *const names[] = {"libGLdispatch.so.0", "libEGL.so.1", "libEGL_mesa.so.0",
                                        "libGL.so.1",         "libGLX.so.0", "libGLX_mesa.so.0"};
    // The handles are dropped on purpose, as NODELETE keeps each library mapped. A name that is
    // not installed just fails to load and is passed over.
    for (const char *name : names) dlopen(name, RTLD_NOW | RTLD_NODELETE);
}

bool start_driver(const char *name)
{
    // Over the environment's SDL_VIDEODRIVER: the choice was made here.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, name, SDL_HINT_OVERRIDE);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    // Asks SDL for the name, as other code compares driver_name with "x11" and "offscreen" to
    // choose its path.
    driver_name = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : name;
    return true;
}

SDL_Cursor *system_cursor(int32_t shape)
{
    static const SDL_SystemCursor ids[5] = {SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_ARROW,
                                            SDL_SYSTEM_CURSOR_WAIT, SDL_SYSTEM_CURSOR_SIZEALL,
                                            SDL_SYSTEM_CURSOR_HAND};
    // Made on first use and kept until free_cursors. The shape is used as an index, so callers
    // must pass one that pw_cursor_set_shape has accepted; the result may be null when the driver
    // has no such cursor.
    if (!cursors[shape]) cursors[shape] = SDL_CreateSystemCursor(ids[shape]);
    return cursors[shape];
}

void free_cursors()
{
    for (auto &c : cursors) {
        if (c) SDL_FreeCursor(c);
        // Cleared as well as freed, so a later video start makes new cursors and does not hand out
        // dead ones.
        c = nullptr;
    }
}

bool enter_fullscreen(pw_window *w)
{
    // Without a mode chosen through pw_display_mode_set the window stays as it is. The mode is set
    // before the switch, so that the switch uses it at once.
    if (!fullscreen_mode_chosen) return false;
    if (SDL_SetWindowDisplayMode(w->sdl, &fullscreen_mode) != 0) return false;
    if (SDL_SetWindowFullscreen(w->sdl, SDL_WINDOW_FULLSCREEN) != 0) return false;
    w->fullscreen = true;
    return true;
}

} // namespace

// --- Video driver ---

bool pw_init(pw_driver_choice choice)
{
    if (video_running) {
        // AUTO accepts whatever runs. Otherwise only offscreen or not offscreen is compared:
        // asking for X11 while some other on-screen driver runs keeps that driver. A mismatch
        // restarts video, which destroys the window.
        if (choice == PW_DRIVER_AUTO || (choice == PW_DRIVER_OFFSCREEN) == (driver_name == "offscreen"))
            return true;
        pw_shutdown();
    }
    // SDL is loaded with the first start of video (platform/lazy_lib.h).
    if (!lazy_library_load(&lazy_lib_sdl)) return false;
    SDL_LogSetOutputFunction(quiet_log, nullptr);
    // Leaves SIGINT and SIGTERM to the program's own handling; SDL would turn them into quit
    // events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The window class other instances look for (kept when the user set one).
    setenv("SDL_VIDEO_X11_WMCLASS", "Tesmor", 0);
    SDL_SetHint(SDL_HINT_MOUSE_AUTO_CAPTURE, "0");       // capture only when asked
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1"); // the activating click counts
    // A fullscreen window stays up when another window takes the focus.
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    // Closing the window raises no SDL quit event; it is told only as PW_EVENT_CLOSE.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    bool ok = false;
    const char *display = getenv("DISPLAY");
    const char *forced = getenv("SDL_VIDEODRIVER");
    // A driver named in the environment counts only for AUTO, and then there is no fallback if it
    // fails.
    if (choice == PW_DRIVER_AUTO && forced && *forced) {
        ok = start_driver(forced);
    } else {
        // AUTO tries x11 when DISPLAY is set and falls back to offscreen. An explicit X11 does not
        // fall back, so its caller learns of the failure.
        bool want_x11 = choice == PW_DRIVER_X11 || (choice == PW_DRIVER_AUTO && display && *display);
        if (want_x11) ok = start_driver("x11");
        if (!ok && choice != PW_DRIVER_X11) ok = start_driver("offscreen");
    }
    if (!ok) {
        driver_name.clear();
        return false;
    }
    video_running = true;
    // Registered once for the process; a later video start finds the type already set and uses it
    // again.
    if (!app_event_type) {
        uint32_t t = SDL_RegisterEvents(1);
        if (t != uint32_t(-1)) app_event_type = t;
    }
    // The cursor as it was asked for before video ran.
    if (cursor_count < 0) SDL_ShowCursor(SDL_DISABLE);
    // A shape chosen while video was off, or before the last shutdown, is put in place now.
    if (cursor_shape_now != PW_CURSOR_ARROW)
        if (SDL_Cursor *c = system_cursor(cursor_shape_now)) SDL_SetCursor(c);
    return true;
}

bool pw_video_running()
{
    return video_running;
}

bool pw_offscreen_desktop_mode(int32_t *width, int32_t *height, int32_t *depth)
{
    // Answers only before video starts, without loading SDL; once it runs, pw_display_mode_get is
    // the one to ask.
    if (video_running) return false;
    const char *forced = getenv("SDL_VIDEODRIVER");
    const char *display = getenv("DISPLAY");
    // The same choice as pw_init makes for AUTO: a driver named in the environment decides,
    // otherwise a missing or empty DISPLAY means offscreen.
    bool offscreen = forced && *forced ? strcmp(forced, "offscreen") == 0 : !(display && *display);
    if (!offscreen) return false;
    // The one mode of SDL's offscreen driver (tests compare it with SDL's answer).
    *width = 1024;
    *height = 768;
    *depth = 24;
    return true;
}

void pw_shutdown()
{
    // Goes first, while SDL's video is still running to take the window down.
    if (the_window) pw_window_destroy(the_window);
    if (!video_running) return;
    // Cursors belong to the video driver, so they are freed before it stops.
    free_cursors();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    video_running = false;
    driver_name.clear();
    pending.clear();
    fullscreen_mode_chosen = false;
    ahead_size_reported = ahead_move_reported = false;
    // The count starts again at visible, while the chosen shape is kept for the next start.
    cursor_count = 0;
    captured = false;
}

const char *pw_driver()
{
    return driver_name.c_str();
}

std::string pw_x11_display_name()
{
    if (driver_name != "x11") return "";
    SDL_SysWMinfo info;
    // SDL checks this version to know the layout of the structure, so it must be filled in before
    // the call.
    SDL_VERSION(&info.version);
    // The name of the window's own connection is preferred; without a window it falls back to the
    // environment.
    if (the_window && SDL_GetWindowWMInfo(the_window->sdl, &info) && info.subsystem == SDL_SYSWM_X11 &&
        info.info.x11.display)
        return DisplayString(info.info.x11.display);
    const char *d = getenv("DISPLAY");
    return d ? d : "";
}

// --- The window ---

pw_window *pw_window_create(const pw_window_params *p)
{
    if (!p || the_window) return nullptr;
    if (!pw_init(PW_DRIVER_AUTO)) return nullptr;
    int32_t width = p->width < 1 ? 1 : p->width, height = p->height < 1 ? 1 : p->height;
    // Made hidden, so that nothing shows until pw_window_show.
    Uint32 flags = SDL_WINDOW_HIDDEN;
    if (!p->framed) flags |= SDL_WINDOW_BORDERLESS;
    std::string title = u16_to_utf8(p->title);
    // An OpenGL window loads the driver; it is made when the first context
    // is (pw_window_enable_opengl).
    SDL_Window *sdl = SDL_CreateWindow(title.c_str(), p->x, p->y, width, height, flags);
    if (!sdl) return nullptr;
    pw_window *w = new pw_window{};
    w->sdl = sdl;
    w->id = SDL_GetWindowID(sdl);
    // Takes over what pw_report_ahead told. If it announced 800 by 600 and the window came out so,
    // the push_size below stays silent; a different result is reported.
    w->last_size = ahead_size;
    w->size_reported = ahead_size_reported;
    w->last_move = ahead_move;
    w->move_reported = ahead_move_reported;
    ahead_size_reported = ahead_move_reported = false;
    w->opengl_wanted = p->opengl;
    w->multisample = p->multisample;
    w->framed = p->framed;
    // Must be set before take_sdl_events below, since translate drops window events while there is
    // no window.
    the_window = w;
    pointer_inside = false;
    hover_armed = false;
    if (p->fullscreen) enter_fullscreen(w);
    // A window system reports a new window's size and place.
    take_sdl_events();
    int32_t cw, ch;
    current_size(w, &cw, &ch);
    // Reports the real values, which may differ from those asked for. If the events just taken
    // already told them, push_changed drops the repeat.
    push_size(w, PW_SIZE_RESTORED, cw, ch);
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(sdl, &wx, &wy);
    push_move(w, wx, wy);
    return w;
}

void pw_window_destroy(pw_window *w)
{
    if (!w) return;
    // Leaving fullscreen first brings the desktop's mode back before the window is gone.
    if (w->fullscreen) SDL_SetWindowFullscreen(w->sdl, 0);
    SDL_DestroyWindow(w->sdl);
    if (the_window == w) {
        the_window = nullptr;
        // Everything still queued goes, so the next window's reader gets nothing that belonged to
        // this one.
        pending.clear();
        pointer_inside = false;
        hover_armed = false;
        captured = false;
        // Events SDL still holds for the window are dropped by their id.
        SDL_PumpEvents();
        // The range covers window, keyboard, mouse and touch events. App messages have higher type
        // numbers, so those still in SDL's queue stay. The pump comes first to bring in what the
        // system has ready, so that it is flushed too.
        SDL_FlushEvents(SDL_WINDOWEVENT, SDL_MULTIGESTURE);
    }
    delete w;
}

// Queues the size and place of a window that does not exist yet, clamped as pw_window_create
// clamps them. pw_poll delivers them even before video runs. Repeating the call with the same
// values queues nothing.
void pw_report_ahead(int32_t x, int32_t y, int32_t width, int32_t height)
{
    pw_event size = new_event(PW_EVENT_SIZE);
    size.size_kind = PW_SIZE_RESTORED;
    size.width = width < 1 ? 1 : width;
    size.height = height < 1 ? 1 : height;
    push_changed(ahead_size, ahead_size_reported, size);
    pw_event move = new_event(PW_EVENT_MOVE);
    move.x = x;
    move.y = y;
    push_changed(ahead_move, ahead_move_reported, move);
}

void pw_report_ahead_drop()
{
    // With a window present the queue holds its events and is kept; only the advance reports are
    // forgotten.
    if (!the_window) pending.clear();
    ahead_size_reported = ahead_move_reported = false;
}

bool pw_window_has_opengl(const pw_window *w)
{
    return w && w->opengl;
}

bool pw_window_enable_opengl(pw_window *w)
{
    // Returns how things stand when there is nothing to do: true if the window already has OpenGL,
    // false for null, for a window that did not ask, or after a failed try.
    if (!w || w->opengl || !w->opengl_wanted) return w && w->opengl;
    w->opengl_wanted = false; // tried once: a window that cannot hold OpenGL stays as it is
    keep_gl_libraries();
    // Read from the old window now, as it is gone by the time shown, minimized, maximized and
    // grabbed are applied to the new one.
    Uint32 was = SDL_GetWindowFlags(w->sdl);
    int x = 0, y = 0, width = 1, height = 1;
    SDL_GetWindowPosition(w->sdl, &x, &y);
    SDL_GetWindowSize(w->sdl, &width, &height);
    std::string title = SDL_GetWindowTitle(w->sdl);
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL | (was & SDL_WINDOW_BORDERLESS);
    // SDL reads these attributes when it makes the window, so they have to be set before
    // SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_Window *gl = nullptr;
    // With multisampling wanted it tries four samples, then none; otherwise the only pass is the
    // one without. The first window made ends the loop.
    for (int multisample = w->multisample ? 1 : 0; multisample >= 0 && !gl; multisample--) {
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, multisample);
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, multisample ? 4 : 0);
        gl = SDL_CreateWindow(title.c_str(), x, y, width, height, flags);
    }
    // Up to here the old window has not been touched, so on failure it carries on as a plain one.
    if (!gl) return false;
    // The new window takes the old one's place, size, state and events.
    // What SDL still holds for the old one is taken first (it would be
    // dropped by its id afterwards).
    take_sdl_events();
    // Only for a pointer already inside; motion_event then swallows the new window's first motion
    // if the pointer has not moved.
    remade_under_pointer = pointer_inside;
    bool fullscreen = w->fullscreen;
    if (fullscreen) SDL_SetWindowFullscreen(w->sdl, 0);
    SDL_DestroyWindow(w->sdl);
    w->sdl = gl;
    w->id = SDL_GetWindowID(gl);
    w->opengl = true;
    // Cleared first because enter_fullscreen sets it only on success; if the switch fails, the
    // flag tells the truth.
    w->fullscreen = false;
    if (fullscreen) enter_fullscreen(w);
    // The window is shown before it is minimized or maximized, in line with how the old one got
    // into that state.
    if (was & SDL_WINDOW_SHOWN) SDL_ShowWindow(gl);
    if (was & SDL_WINDOW_MINIMIZED) SDL_MinimizeWindow(gl);
    if (was & SDL_WINDOW_MAXIMIZED) SDL_MaximizeWindow(gl);
    if (was & SDL_WINDOW_MOUSE_GRABBED) SDL_SetWindowGrab(gl, SDL_TRUE);
    // A change the old window had not reported yet is reported now (an
    // unchanged size or place is not reported again).
    take_sdl_events();
    int32_t cw, ch;
    current_size(w, &cw, &ch);
    // Compared with the old window's last report, since last_size stayed in the handle. Only a
    // real difference is queued.
    push_size(w, w->maximized ? PW_SIZE_MAXIMIZED : PW_SIZE_RESTORED, cw, ch);
    SDL_GetWindowPosition(gl, &x, &y);
    push_move(w, x, y);
    return true;
}

void pw_window_fill(pw_window *w, uint8_t red, uint8_t green, uint8_t blue)
{
    // An OpenGL window is painted through its context, and the other drivers have no X window to
    // fill.
    if (!w || w->opengl || driver_name != "x11") return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w->sdl, &info) || info.subsystem != SDL_SYSWM_X11) return;
    Display *display = info.info.x11.display;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, info.info.x11.window, &attributes) || !attributes.visual) return;
    const Visual *v = attributes.visual;
    // The pixel of a true-colour visual: each channel scaled into its mask.
    auto channel = [](uint8_t value, unsigned long mask) -> unsigned long {
        // A missing channel adds nothing; without this test the search for the lowest set bit
        // would not end.
        if (!mask) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) shift++;
        unsigned long top = mask >> shift;
        // Value 128 with mask 0xf800 gives shift 11 and top 31: 128 * 31 / 255 = 15, moved up to
        // 0x7800. Value 255 fills the mask exactly.
        return ((unsigned long) (value) *top / 255) << shift;
    };
    unsigned long pixel =
        channel(red, v->red_mask) | channel(green, v->green_mask) | channel(blue, v->blue_mask);
    // The background is set, not drawn once, so the X server also uses it for parts uncovered
    // later. Clearing paints it now, and the flush sends the requests without waiting for the next
    // event call.
    XSetWindowBackground(display, info.info.x11.window, pixel);
    XClearWindow(display, info.info.x11.window);
    XFlush(display);
}
bool pw_window_is_fullscreen(const pw_window *w)
{
    return w && w->fullscreen;
}
bool pw_window_is_framed(const pw_window *w)
{
    return w && w->framed;
}
uint32_t pw_window_event_id(const pw_window *w)
{
    return w ? w->id : 0;
}

uint64_t pw_window_native_id(const pw_window *w)
{
    // 0 stands for no native window: a null handle or a driver other than X11.
    if (!w) return 0;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w->sdl, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return uint64_t(info.info.x11.window);
}

void pw_window_set_title(pw_window *w, const char16_t *title)
{
    if (!w) return;
    SDL_SetWindowTitle(w->sdl, u16_to_utf8(title).c_str());
}

void pw_window_set_framed(pw_window *w, bool framed)
{
    if (!w) return;
    w->framed = framed;
    SDL_SetWindowBordered(w->sdl, framed ? SDL_TRUE : SDL_FALSE);
}

void pw_window_set_client_size(pw_window *w, int32_t width, int32_t height)
{
    if (!w) return;
    SDL_SetWindowSize(w->sdl, width < 1 ? 1 : width, height < 1 ? 1 : height);
}

void pw_window_set_client_position(pw_window *w, int32_t x, int32_t y)
{
    if (!w) return;
    SDL_SetWindowPosition(w->sdl, x, y);
    // There is no window manager here to report the move, so it is queued by hand. SDL's events
    // are taken first; if they hold the same move, push_changed lets only one through.
    if (no_window_manager()) {
        take_sdl_events();
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(w->sdl, &wx, &wy);
        push_move(w, wx, wy);
    }
}

void pw_window_client_rect(const pw_window *w, int32_t *x, int32_t *y, int32_t *width, int32_t *height)
{
    int wx = 0, wy = 0, cw = 0, ch = 0;
    // A null window gives a rectangle of zeros, and each output may be null when not wanted.
    if (w) {
        SDL_GetWindowPosition(w->sdl, &wx, &wy);
        SDL_GetWindowSize(w->sdl, &cw, &ch);
    }
    if (x) *x = wx;
    if (y) *y = wy;
    if (width) *width = cw;
    if (height) *height = ch;
}

bool pw_window_frame(const pw_window *w, int32_t *left, int32_t *top, int32_t *right, int32_t *bottom)
{
    if (!w) return false;
    // SDL's order is top, left, bottom, right, unlike this function's parameters. On failure the
    // outputs are left untouched.
    int t = 0, l = 0, b = 0, r = 0;
    if (SDL_GetWindowBordersSize(w->sdl, &t, &l, &b, &r) != 0) return false;
    *left = l;
    *top = t;
    *right = r;
    *bottom = b;
    return true;
}

bool pw_window_show(pw_window *w, pw_show how)
{
    if (!w) return false;
    // The offscreen driver has no window manager: report what one would.
    bool emulate = no_window_manager();
    if (emulate) take_sdl_events();
    switch (how) {
        case PW_SHOW_NORMAL:
        case PW_SHOW_RESTORE:
            SDL_ShowWindow(w->sdl);
            // RESTORE goes through SDL in any case; NORMAL does so only to leave a minimized or
            // maximized state, and otherwise just shows the window.
            if (w->minimized || w->maximized || how == PW_SHOW_RESTORE) {
                SDL_RestoreWindow(w->sdl);
                // Goes through the same path as a real event, so the flags and the size report
                // change together.
                if (emulate) window_event(w, SDL_WINDOWEVENT_RESTORED, 0, 0);
            }
            break;
        case PW_SHOW_MINIMIZED:
            SDL_MinimizeWindow(w->sdl);
            if (emulate) window_event(w, SDL_WINDOWEVENT_MINIMIZED, 0, 0);
            break;
        case PW_SHOW_MAXIMIZED:
            SDL_ShowWindow(w->sdl);
            SDL_MaximizeWindow(w->sdl);
            if (emulate) window_event(w, SDL_WINDOWEVENT_MAXIMIZED, 0, 0);
            break;
    }
    return true;
}

// --- Display modes ---

bool pw_display_mode_get(int32_t *width, int32_t *height, int32_t *depth)
{
    if (!video_running) return false;
    SDL_DisplayMode m;
    if (SDL_GetDesktopDisplayMode(0, &m) != 0) return false;
    *width = m.w;
    *height = m.h;
    *depth = int32_t(SDL_BITSPERPIXEL(m.format));
    return true;
}

int32_t pw_display_refresh_rate()
{
    if (!video_running) return 0;
    SDL_DisplayMode m;
    if (SDL_GetDesktopDisplayMode(0, &m) != 0) return 0;
    // SDL gives 0 for an unknown rate, and this function returns 0 for failure as well.
    return m.refresh_rate > 0 ? m.refresh_rate : 0;
}

bool pw_display_mode_set(int32_t width, int32_t height, int32_t depth)
{
    if (!video_running || width < 1 || height < 1) return false;
    SDL_DisplayMode found{};
    bool ok = false;
    // A depth of 0 accepts any depth; width and height must match exactly.
    auto matches = [&](const SDL_DisplayMode &m) {
        return m.w == width && m.h == height && (depth == 0 || int32_t(SDL_BITSPERPIXEL(m.format)) == depth);
    };
    // On failure the count is negative, so the loop is skipped and only the desktop mode is tried.
    int n = SDL_GetNumDisplayModes(0);
    for (int i = 0; i < n && !ok; i++) {
        SDL_DisplayMode m;
        if (SDL_GetDisplayMode(0, i, &m) == 0 && matches(m)) {
            found = m;
            ok = true;
        }
    }
    SDL_DisplayMode desktop;
    if (!ok && SDL_GetDesktopDisplayMode(0, &desktop) == 0 && matches(desktop)) {
        found = desktop;
        ok = true;
    }
    if (!ok) return false;
    // Kept for the next enter_fullscreen. A windowed window is not changed; one already fullscreen
    // gets the mode at once, and the result then tells whether that worked.
    fullscreen_mode = found;
    fullscreen_mode_chosen = true;
    if (the_window && the_window->fullscreen) return SDL_SetWindowDisplayMode(the_window->sdl, &found) == 0;
    return true;
}

void pw_display_mode_restore(pw_window *w)
{
    // Takes only the window out of fullscreen. The chosen mode stays, so a later fullscreen window
    // uses it again.
    if (!w || !w->fullscreen) return;
    SDL_SetWindowFullscreen(w->sdl, 0);
    w->fullscreen = false;
}

// --- OpenGL ---

pw_gl_context pw_gl_context_create(pw_window *w)
{
    // This is where a plain window gets replaced by an OpenGL one, so the native id and event id
    // read before this call may no longer hold.
    if (!pw_window_enable_opengl(w)) return nullptr;
    pw_gl_context c = SDL_GL_CreateContext(w->sdl);
    // The Mesa driver the context loaded stays mapped too, so that what it
    // keeps for the whole run is still told apart by its module at exit.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
            // NOLOAD finds only a module that is already mapped and NODELETE pins it; nothing new
            // is loaded. Returning 0 below lets the walk go on to the remaining modules.
            if (info->dlpi_name && strstr(info->dlpi_name, "_dri.so"))
                dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
    return c;
}

void pw_gl_context_delete(pw_gl_context c)
{
    if (c) SDL_GL_DeleteContext(c);
}

bool pw_gl_make_current(pw_window *w, pw_gl_context c)
{
    // A null context is allowed and releases the current one.
    return w && SDL_GL_MakeCurrent(w->sdl, c) == 0;
}

bool pw_gl_set_swap_interval(int32_t interval)
{
    return SDL_GL_SetSwapInterval(interval) == 0;
}

void pw_gl_swap(pw_window *w)
{
    if (w && w->opengl) SDL_GL_SwapWindow(w->sdl);
}

void *pw_gl_proc_address(const char *name)
{
    return video_running ? SDL_GL_GetProcAddress(name) : nullptr;
}

// --- Cursor and mouse ---

int32_t pw_cursor_show(bool show)
{
    // Two hides need two shows: from 0 the count goes to -1 and -2, and only the second show
    // brings it back to 0 and the cursor into view. The new count is returned.
    cursor_count += show ? 1 : -1;
    if (video_running) SDL_ShowCursor(cursor_count >= 0 ? SDL_ENABLE : SDL_DISABLE);
    return cursor_count;
}

int32_t pw_cursor_show_count()
{
    return cursor_count;
}
bool pw_cursor_visible()
{
    return cursor_count >= 0;
}

bool pw_cursor_set_shape(int32_t shape)
{
    if (shape < PW_CURSOR_ARROW || shape > PW_CURSOR_HAND) return false;
    // Stored even without video; pw_init sets the cursor when it starts.
    cursor_shape_now = shape;
    if (video_running)
        if (SDL_Cursor *c = system_cursor(shape)) SDL_SetCursor(c);
    return true;
}

int32_t pw_cursor_shape()
{
    return cursor_shape_now;
}

bool pw_mouse_capture(pw_window *w, bool capture)
{
    // Capturing needs a window, while releasing works with null.
    if (capture && !w) return false;
    captured = capture;
    // Drivers without capture keep the flag: their events all reach the window.
    if (video_running) SDL_CaptureMouse(capture ? SDL_TRUE : SDL_FALSE);
    return true;
}

bool pw_mouse_captured()
{
    return captured;
}

bool pw_cursor_clip(pw_window *w, int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (!w || width < 0 || height < 0) return false;
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(w->sdl, &wx, &wy);
    // The caller gives screen coordinates and SDL wants them relative to the window: with the
    // window at (100, 50), a clip at (150, 80) becomes (50, 30).
    SDL_Rect r{x - wx, y - wy, width, height};
    return SDL_SetWindowMouseRect(w->sdl, &r) == 0;
}

void pw_cursor_clip_release(pw_window *w)
{
    if (w) SDL_SetWindowMouseRect(w->sdl, nullptr);
}

// --- Keyboard state ---

void pw_keyboard_state(uint8_t state[256])
{
    // A source set by pw_set_keyboard_state_source replaces SDL's state entirely, and null brings
    // SDL's back.
    if (keyboard_source)
        keyboard_source(state);
    else
        sdl_keyboard_state(state);
}

void pw_set_keyboard_state_source(pw_keyboard_state_fn fn)
{
    keyboard_source = fn;
}

pw_virtual_key pw_scancode_virtual_key(int32_t sc, bool num_lock)
{
    // SDL numbers the letters in a row, so C, two after A, gives 67.
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return {65 + sc - SDL_SCANCODE_A, false};
    // SDL places 0 after 9, not before 1, which is why it has a line of its own.
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return {49 + sc - SDL_SCANCODE_1, false};
    if (sc == SDL_SCANCODE_0) return {48, false};
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return {112 + sc - SDL_SCANCODE_F1, false};
    if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return {124 + sc - SDL_SCANCODE_F13, false};
    if ((sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_0) || sc == SDL_SCANCODE_KP_PERIOD) {
        // The keypad also runs 1 to 9 and then 0; -1 marks the period, which is no digit.
        int digit = sc == SDL_SCANCODE_KP_PERIOD ? -1
                    : sc == SDL_SCANCODE_KP_0    ? 0
                                                 : 1 + sc - SDL_SCANCODE_KP_1;
        if (digit < 0) return {num_lock ? 110 : 46, false};
        // Keypad 7 gives 103 with num lock on and 36 with it off.
        return {num_lock ? 96 + digit : pad_digit_keys[digit], false};
    }
    for (const scancode_entry &e : scancode_table)
        if (e.scancode == sc) return {e.key, e.extended != 0};
    // Key 0 means no virtual key; key_event drops such presses.
    return {0, false};
}

// --- Events ---

bool pw_poll(pw_event *out)
{
    // Without video, events queued by pw_report_ahead are still handed out below.
    if (!video_running && pending.empty()) return false;
    if (video_running && pending.empty()) {
        SDL_Event ev;
        while (pending.empty() && SDL_PollEvent(&ev)) translate(ev);
    }
    // Hover comes last, only when nothing else is waiting, so a motion still in SDL's queue moves
    // the remembered place before the hover reports it.
    if (pending.empty()) check_hover();
    if (pending.empty()) return false;
    *out = pending.front();
    pending.pop_front();
    return true;
}

bool pw_wait(uint32_t ms)
{
    if (!pending.empty()) return true;
    if (hover_armed && pointer_inside) {
        // The wait is cut to what is left of the hover time, so the caller wakes when the hover
        // falls due. The result is still false then; the hover itself is made by the next pw_poll.
        const uint32_t rested = uint32_t(clock_source() - hover_start);
        const uint32_t left = rested < PW_HOVER_MS ? PW_HOVER_MS - rested : 0;
        if (left < ms) ms = left;
    }
    if (!video_running) {
        // With no events to wait for, sleeping keeps a polling loop from spinning.
        os_sleep_ms(ms);
        return false;
    }
    SDL_Event ev;
    if (SDL_WaitEventTimeout(&ev, int(ms)) != 1) return false;
    translate(ev);
    // The SDL event may have been one that translates to nothing, so false can come before the
    // time is up.
    return !pending.empty();
}

void pw_track_mouse(pw_window *w)
{
    if (!w) return;
    // A call while already armed starts the rest time over.
    hover_armed = true;
    hover_start = clock_source();
}

bool pw_post_app_message(uint32_t code, void *data)
{
    // Fails until pw_init has registered the type, so video must have started once before messages
    // can be sent.
    if (!app_event_type) return false;
    SDL_Event ev{};
    ev.type = app_event_type;
    // The cast is undone in translate, so the full 32-bit code comes back. The data pointer is
    // passed on as it is and not copied, so what it leads to must live until the message is read.
    ev.user.code = int32_t(code);
    ev.user.data1 = data;
    return SDL_PushEvent(&ev) == 1;
}

void pw_set_clock(pw_clock_fn fn)
{
    clock_source = fn ? fn : sdl_clock;
}

// --- Clipboard and message box ---

bool pw_clipboard_set_text(const char16_t *text)
{
    // Null text empties the clipboard on both paths.
    if (driver_name == "x11") return SDL_SetClipboardText(u16_to_utf8(text).c_str()) == 0;
    local_clipboard = text ? text : u"";
    return true;
}

std::u16string pw_clipboard_text()
{
    if (driver_name != "x11") return local_clipboard;
    // SDL allocates this text, so SDL_free releases it once it has been converted; a null or empty
    // result turns into an empty string.
    char *t = SDL_GetClipboardText();
    std::u16string out = utf8_to_u16(t);
    SDL_free(t);
    return out;
}

namespace
{
// Packs arguments and result into one object, as the callback below captures nothing and receives
// a single pointer.
struct message_box_call {
    Uint32 flags;
    std::string title, text;
    SDL_Window *parent;
    bool shown;
};
} // namespace

bool pw_message_box(pw_window *w, const char16_t *title, const char16_t *text, pw_message_kind kind)
{
    // Once asked to quit, no box holds the program up any more.
    if (driver_name != "x11" || os_quit_requested()) return false;
    // The converted titles and texts live in this object until the box is closed, so the pointers
    // taken by c_str() stay valid throughout.
    message_box_call call{kind == PW_MESSAGE_ERROR     ? SDL_MESSAGEBOX_ERROR
                          : kind == PW_MESSAGE_WARNING ? SDL_MESSAGEBOX_WARNING
                                                       : SDL_MESSAGEBOX_INFORMATION,
                          u16_to_utf8(title), u16_to_utf8(text), w ? w->sdl : nullptr, false};
    // SDL shows the box from a child process and waits for it; an ending
    // signal meanwhile ends that child, which closes the box.
    os_run_ending_children_on_quit(
        [](void *p) {
            auto *c = static_cast<message_box_call *>(p);
            c->shown = SDL_ShowSimpleMessageBox(c->flags, c->title.c_str(), c->text.c_str(), c->parent) == 0;
        },
        &call);
    // Still false when SDL reported an error, so the caller can tell that the message was not
    // shown in the normal way.
    return call.shown;
}
