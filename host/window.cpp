/*
 * Keeps the application's single window in step with a record that exists before the window opens
 * and after it closes. Setters write the record first and touch the real window only when it has a
 * handle, so values set early are picked up by window_create. Opening takes one of two paths:
 * window_open makes the window at once, while window_open_at_first_use sets open_pending and
 * leaves the work to window_realize, which the render handle hook and the show, capture and mode
 * calls run. In the other direction, window_procedure turns platform events into state changes,
 * input calls and callback slots. window_state_new has to come first: without a record, the calls
 * that work on it refuse or do nothing.
 */
#include "host/window.h"

#include "engine/wstring.h"
#include "host/input.h"
#include "host/pen.h"
#include "platform/os_helpers.h"
#include "platform/input.h"
#include "render/context.h"
#include "render/redraw.h"

#include <string>

window_record *window_global = nullptr;

namespace
{

window_device_fn device_hook = nullptr;
window_device_fn show_hook = nullptr;
window_app_message_fn app_message_handler = nullptr;

// All bits of the framed mask must be present; a style with some of them does not count as framed.
bool style_is_framed(uint32_t style)
{
    return (style & WINDOW_STYLE_FRAMED) == WINDOW_STYLE_FRAMED;
}
bool style_is_popup(uint32_t style)
{
    return (style & WINDOW_STYLE_POPUP) != 0;
}

// Takes the frame from the window layer when it can tell (a window manager
// reports it); otherwise the stored frame stays.
void read_frame(window_record *w)
{
    // Filled by the call and copied only after it succeeds, so a failed query cannot put unset
    // values into the record.
    int32_t left, top, right, bottom;
    if (!pw_window_frame(w->handle, &left, &top, &right, &bottom)) return;
    w->frame_left = left;
    w->frame_top = top;
    w->frame_extra_width = right;
    w->frame_extra_height = bottom;
}

// A window still to come reports the change as the window would (see
// window_open_at_first_use).
void report_ahead(const window_record *w)
{
    if (w->open_pending) pw_report_ahead(w->x, w->y, w->width, w->height);
}

// In full screen the display mode decides the size and place.
void apply_size(window_record *w)
{
    if (w->handle && !w->fullscreen) pw_window_set_client_size(w->handle, w->width, w->height);
    report_ahead(w);
}

void apply_position(window_record *w)
{
    if (w->handle && !w->fullscreen) pw_window_set_client_position(w->handle, w->x, w->y);
    report_ahead(w);
}

// Brings the window's style in line with bit 0 of mode, or returns -1 without changing anything
// when it already matches. Going to popup shrinks the stored client size by the frame: with left 8
// and extra width 8, a width of 600 becomes 584. Going back to framed does not add it again, so
// the width stays 584.
int apply_style(window_record *w)
{
    if (w->mode & 1) {
        if (style_is_framed(w->style)) return -1;
        w->style = WINDOW_STYLE_FRAMED | WINDOW_STYLE_VISIBLE;
        pw_window_set_framed(w->handle, true);
    } else {
        if (style_is_popup(w->style)) return -1;
        // The frame has to be measured while the window still has one, before pw_window_set_framed
        // removes it.
        read_frame(w);
        w->style = WINDOW_STYLE_POPUP | WINDOW_STYLE_VISIBLE;
        w->width -= w->frame_left + w->frame_extra_width;
        w->height -= w->frame_top + w->frame_extra_height;
        // A frame larger than the client area would leave zero or a negative size, which
        // window_open refuses; 1 is the smallest size kept.
        if (w->width < 1) w->width = 1;
        if (w->height < 1) w->height = 1;
        pw_window_set_framed(w->handle, false);
    }
    apply_size(w);
    return 0;
}

// Makes the platform window from the record without showing it; the callers apply the style and
// show it. On failure the handle stays null and -1 is returned. Full screen can be given up at two
// points, and each time the record's fullscreen flag and style are changed to describe the framed
// window that results.
int window_create(window_record *w)
{
    w->cursor_visible = 1;
    if (!pw_init(PW_DRIVER_AUTO)) return -1;
    std::string display = pw_x11_display_name();
    // Raw input is optional: when it does not open, raw_input keeps its value and creation goes
    // on.
    if (pi_open(display.c_str())) {
        w->raw_input = 1;
        register_raw_input();
    }
    w->style = WINDOW_STYLE_FRAMED;
    w->ex_style = WINDOW_EXSTYLE_APPWINDOW;
    // A full-screen mode the display refuses leaves a window.
    if (w->fullscreen) {
        if (display_mode_set(w->width, w->height, w->depth) < 0)
            w->fullscreen = 0;
        else
            w->style = WINDOW_STYLE_POPUP;
    }
    pw_window_params p{};
    p.title = wstring_chars(w->title);
    p.x = w->x;
    p.y = w->y;
    p.width = w->width;
    p.height = w->height;
    p.framed = style_is_framed(w->style);
    p.fullscreen = w->fullscreen != 0;
    p.opengl = true;
    p.multisample = w->fsaa != 0;
    w->handle = pw_window_create(&p);
    if (!w->handle) {
        // Raw input was opened before the window, so it is closed again here; otherwise it would
        // stay open with no window to serve.
        pi_close();
        w->raw_input = 0;
        return -1;
    }
    // The display mode may have been accepted and the window still not come up full screen, so the
    // window itself is asked.
    if (w->fullscreen && !pw_window_is_fullscreen(w->handle)) {
        w->fullscreen = 0;
        w->style = WINDOW_STYLE_FRAMED;
        pw_window_set_framed(w->handle, true);
    }
    read_frame(w);
    return 0;
}

// Shared by maximize, restore and minimize. A pending window is made first, and the handle, not
// window_realize's result, decides whether to go on. The state is written last, so a refused show
// leaves the old one.
int show(pw_show how, int32_t state)
{
    window_record *w = window_global;
    window_realize();
    if (!w || !w->handle || !pw_window_show(w->handle, how)) return -1;
    w->state = state;
    return 0;
}

} // namespace

// The window as the render floor sees it (see render_window_hooks): a
// device asks for it when it is made, which opens a window still to come.
static pw_window *window_render_handle()
{
    window_realize();
    return window_global ? window_global->handle : nullptr;
}

// Answers from the stored size without realizing the window, so asking for the size does not open
// one; 0 x 0 without a record.
static void window_render_client_size(int32_t *width, int32_t *height)
{
    *width = window_global ? window_global->width : 0;
    *height = window_global ? window_global->height : 0;
}

static bool window_render_vsync()
{
    return window_global && window_global->vsync;
}

static bool window_render_fsaa()
{
    return window_global && window_global->fsaa;
}

// Clearing the flag makes window_render_fsaa answer false from then on, and a window created later
// is not asked for multisampling.
static void window_render_fsaa_refused()
{
    if (window_global) window_global->fsaa = 0;
}

static void window_render_vsync_refused()
{
    if (window_global) window_global->vsync = 0;
}

// The entries are matched to the struct's fields by position. The vsync and fsaa functions share a
// signature, so swapping them would compile unnoticed.
static const render_window_hooks window_render_hooks = {
    window_render_handle, window_render_client_size,  window_render_vsync,
    window_render_fsaa,   window_render_fsaa_refused, window_render_vsync_refused};

window_record *window_state_new()
{
    if (window_global) return window_global;
    window_record *w = new window_record{};
    w->x = 10;
    w->y = 10;
    w->width = 600;
    w->height = 400;
    w->mode = 1;
    w->title = wstring_from_utf8("Tesmor Viewer");
    w->touch_usage_page = 0xFFA0;
    window_global = w;
    render_set_window(&window_render_hooks);
    clock_set_base();
    return w;
}

// window_close works through window_global, so it must run before the record is deleted and the
// pointer cleared. The title is owned by the record and is released with it.
void window_state_free()
{
    window_record *w = window_global;
    if (!w) return;
    window_close();
    wstring_free(w->title);
    delete w;
    window_global = nullptr;
    render_set_window(nullptr);
}

// A null function empties the slot, since window_call skips null entries.
void window_set_callback(int32_t slot, window_callback fn)
{
    if (window_global && slot >= 0 && slot < WINDOW_SLOT_COUNT) window_global->callbacks.slot[slot] = fn;
}

void window_call(int32_t slot, int32_t a, int32_t b, int32_t c, int32_t d)
{
    window_record *w = window_global;
    if (!w || slot < 0 || slot >= WINDOW_SLOT_COUNT) return;
    if (window_callback fn = w->callbacks.slot[slot]) fn(a, b, c, d);
}

namespace
{
// Stores one start-up flag, chosen by member pointer. Only the record changes: window_create reads
// fullscreen and fsaa when the window is made, and the render hooks answer vsync and fsaa from
// here.
int set_flag(uint8_t window_record::*flag, bool value)
{
    if (!window_global) return -1;
    window_global->*flag = value;
    return 0;
}
} // namespace

int window_set_fullscreen(bool flag)
{
    return set_flag(&window_record::fullscreen, flag);
}
int window_set_vsync(bool flag)
{
    return set_flag(&window_record::vsync, flag);
}
int window_set_fsaa(bool flag)
{
    return set_flag(&window_record::fsaa, flag);
}

int window_set_title(const char16_t *text)
{
    window_record *w = window_global;
    if (!w) return -1;
    wstring *old = w->title;
    w->title = wstring_from_wide(text ? text : u"");
    // Released only after the new title is built, because the text passed in may point into the
    // old one.
    wstring_free(old);
    if (w->handle) pw_window_set_title(w->handle, wstring_chars(w->title));
    return 0;
}

namespace
{
typedef int32_t window_record::*record_field;
// Stores both values before applying, so the window sees one change instead of a half-updated
// pair. No range check is made here; the two open functions refuse a width or height below 1.
int store_and_apply(record_field first, record_field second, int32_t a, int32_t b,
                    void (*apply)(window_record *))
{
    window_record *w = window_global;
    if (!w) return -1;
    w->*first = a;
    w->*second = b;
    apply(w);
    return 0;
}
} // namespace

int window_set_size(int32_t width, int32_t height)
{
    return store_and_apply(&window_record::width, &window_record::height, width, height, apply_size);
}

int window_set_position(int32_t x, int32_t y)
{
    return store_and_apply(&window_record::x, &window_record::y, x, y, apply_position);
}

int window_set_mode(int32_t flags)
{
    window_record *w = window_global;
    if (!w) return -1;
    // The answer depends on the style in effect: the window is made first.
    window_realize();
    // Stored after window_realize, so a pending window is first made with the old mode and the
    // answer compares old with new. With a pending window in mode 1, flags 0 turns it into a popup
    // and gives 0, while flags 1 gives -1. Without a window the value waits for the next opening.
    w->mode = flags;
    return w->handle ? apply_style(w) : 0;
}

void window_set_device_hook(window_device_fn fn)
{
    device_hook = fn;
}

void window_set_show_hook(window_device_fn fn)
{
    show_hook = fn;
}

int window_open()
{
    window_record *w = window_global;
    if (!w || w->handle || w->open_pending || w->width < 1 || w->height < 1) return -1;
    if (window_create(w) < 0) return -1;
    w->state = WINDOW_NORMAL;
    // The result is ignored: -1 here only means the window was created in the wanted style
    // already, as with the default mode 1.
    apply_style(w);
    if (device_hook) return device_hook(w) < 0 ? -1 : 0;
    pw_window_show(w->handle, PW_SHOW_NORMAL);
    return 0;
}

int window_open_at_first_use()
{
    window_record *w = window_global;
    if (!w || w->handle || w->open_pending || w->width < 1 || w->height < 1) return -1;
    w->state = WINDOW_NORMAL;
    // Must be set before report_ahead, which stays silent unless a window is pending.
    w->open_pending = 1;
    report_ahead(w);
    if (device_hook) return device_hook(w) < 0 ? -1 : 0;
    return 0;
}

int window_realize()
{
    window_record *w = window_global;
    if (!w) return -1;
    if (!w->open_pending) return w->handle ? 0 : -1;
    // Cleared before anything else so that a nested call ends at once: the show hook may ask for
    // the render handle, which calls window_realize again and then finds the handle. It also stops
    // apply_style from reporting ahead for a window that now exists.
    w->open_pending = 0;
    if (window_create(w) < 0) {
        w->state = WINDOW_CLOSED;
        // The size and place reported ahead belong to a window that will not come, so they are
        // withdrawn.
        pw_report_ahead_drop();
        return -1;
    }
    apply_style(w);
    if (show_hook) return show_hook(w) < 0 ? -1 : 0;
    pw_window_show(w->handle, PW_SHOW_NORMAL);
    return 0;
}

// Works for an open, a pending and an already closed window, and gives -1 only without a record.
// Besides the window it resets raw input, touch and pen state, so nothing held down carries over
// to the next opening.
int window_close()
{
    window_record *w = window_global;
    if (!w) return -1;
    w->state = WINDOW_CLOSED;
    if (w->open_pending) pw_report_ahead_drop();
    w->open_pending = 0;
    if (w->handle) {
        // Needs the handle, so it comes before the window is destroyed.
        pw_display_mode_restore(w->handle);
        pw_window_destroy(w->handle);
        w->handle = nullptr;
        if (w->fullscreen && !pw_cursor_visible()) pw_cursor_show(true);
    }
    pi_close();
    w->raw_input = 0;
    w->mouse_inside = 0;
    touch_reset();
    pen_reset();
    return 0;
}

int window_maximize()
{
    return show(PW_SHOW_MAXIMIZED, WINDOW_MAXIMIZED);
}
int window_restore()
{
    return show(PW_SHOW_RESTORE, WINDOW_NORMAL);
}
int window_minimize()
{
    return show(PW_SHOW_MINIMIZED, WINDOW_MINIMIZED);
}

int window_request_quit()
{
    if (!window_global) return -1;
    window_global->quit = 1;
    return 0;
}

int window_set_capture()
{
    window_record *w = window_global;
    window_realize();
    if (!w || !w->handle) return -1;
    return pw_mouse_capture(w->handle, true) ? 0 : -1;
}

// Gives 0 even without a window; unlike window_set_capture it does not make a pending one.
int window_release_capture()
{
    pw_mouse_capture(window_global ? window_global->handle : nullptr, false);
    return 0;
}

int window_show_cursor(bool flag)
{
    if (window_global) window_global->cursor_visible = flag;
    if (pw_cursor_visible() != flag) pw_cursor_show(flag);
    return 0;
}

// Shape 0 hides the cursor but leaves cursor_visible, the wanted visibility, as it was.
int window_set_cursor_shape(int32_t shape)
{
    if (shape == 0) {
        if (pw_cursor_visible()) pw_cursor_show(false);
        return 0;
    }
    return pw_cursor_set_shape(shape) ? 0 : -1;
}

int display_mode_get(int32_t *width, int32_t *height, int32_t *depth)
{
    // The pointers are checked first, so a bad call does not start the window layer. pw_init is
    // needed because the mode can be asked for before any window is made.
    if (!width || !height || !depth || !pw_init(PW_DRIVER_AUTO)) return -1;
    return pw_display_mode_get(width, height, depth) ? 0 : -1;
}

int display_mode_set(int32_t width, int32_t height, int32_t depth)
{
    if (!pw_init(PW_DRIVER_AUTO)) return -1;
    return pw_display_mode_set(width, height, depth) ? 0 : -1;
}

// A closed record also gives 0, the same as a normal window, so the result cannot tell the two
// apart.
int32_t window_state_property(int32_t record_state)
{
    switch (record_state) {
        case WINDOW_MINIMIZED: return 1;
        case WINDOW_MAXIMIZED: return 2;
        default: return 0;
    }
}

int window_set_state_property(int32_t value)
{
    switch (value) {
        case 0: return window_restore();
        case 1: return window_minimize();
        case 2: return window_maximize();
        default: return -1;
    }
}

void window_set_app_message_handler(window_app_message_fn fn)
{
    app_message_handler = fn;
}

bool window_procedure(pw_window *window, const pw_event *ev)
{
    window_record *w = window_global;
    // Without a record events are dropped, application messages included.
    if (!w || !ev) return false;
    switch (ev->kind) {
        case PW_EVENT_APP:
            if (app_message_handler) app_message_handler(ev->app_code, ev->app_data);
            return true;
        case PW_EVENT_MOVE: window_call(WINDOW_SLOT_MOVE, ev->x, ev->y); return false;
        case PW_EVENT_SIZE:
            // The state is written before the callbacks run, so a callback that reads it sees the
            // new one. Maximize and restore also send a resize after their own slot; minimize
            // sends none. The record's width and height are not written here: the new size travels
            // in the callback's arguments.
            switch (ev->size_kind) {
                case PW_SIZE_MINIMIZED:
                    w->state = WINDOW_MINIMIZED;
                    window_call(WINDOW_SLOT_MINIMIZE);
                    return true;
                case PW_SIZE_MAXIMIZED:
                    w->state = WINDOW_MAXIMIZED;
                    window_call(WINDOW_SLOT_MAXIMIZE);
                    window_call(WINDOW_SLOT_RESIZE, ev->width, ev->height);
                    return true;
                case PW_SIZE_RESTORED:
                    w->state = WINDOW_NORMAL;
                    window_call(WINDOW_SLOT_RESTORE);
                    window_call(WINDOW_SLOT_RESIZE, ev->width, ev->height);
                    return true;
                default: return false;
            }
        case PW_EVENT_ACTIVATE:
            // Runs while inactive still holds its previous value; the flag is updated on the next
            // line.
            if (ev->active) input_activate_resync();
            w->inactive = !ev->active;
            return false;
        case PW_EVENT_CLOSE:
            // The main loop decides; the window stays.
            w->close_request = 1;
            return true;
        case PW_EVENT_PAINT:
            // Drawing happens in the main loop: the next frame is drawn
            // even when nothing in the scene changed.
            render_request_redraw();
            return true;
        case PW_EVENT_KEY_DOWN:
        case PW_EVENT_KEY_UP:
            input_key_message(ev->key, ev->extended != 0, ev->kind == PW_EVENT_KEY_DOWN);
            return true;
        case PW_EVENT_CHAR: input_char(ev->unit); return false;
        case PW_EVENT_MOUSE_MOVE:
            // Moves that belong to another window, or arrive while the handle is still null, must
            // not change this window's pointer position.
            if (window != w->handle) return false;
            input_mouse_move(window, ev->x, ev->y, ev->screen_x, ev->screen_y);
            return false;
        case PW_EVENT_BUTTON_DOWN:
        case PW_EVENT_BUTTON_UP: input_button(ev->button, ev->kind == PW_EVENT_BUTTON_DOWN); return true;
        case PW_EVENT_WHEEL: input_wheel(ev->wheel); return true;
        case PW_EVENT_HOVER: input_hover(ev->x, ev->y); return false;
        case PW_EVENT_LEAVE: input_leave(); return false;
        case PW_EVENT_TOUCH:
            input_touch(ev->touch_id, ev->touch_state, ev->screen_x, ev->screen_y);
            return true;
        default: return false;
    }
}
