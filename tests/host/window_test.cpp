/*
 * Exercises the host window layer through its public functions and checks four views of the
 * result: the return value, the window record, what SDL or the X server says, and the reports
 * arriving in the callback slots. Calls and pushed SDL events leave messages that pump_messages
 * turns into slot callbacks; recorders append those to one shared list, so a test pumps before it
 * compares the list. Most tests run on an offscreen driver with a new record per test. The last
 * two start a private Xvfb server, open a real X11 window there and check it over a second
 * connection of their own.
 */
#include "host/window.h"

#include "engine/wstring.h"
#include "host/input.h"
#include "platform/input.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <dlfcn.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// One callback invocation: the slot it came through and its four arguments. Comparing whole
// vectors of these checks order, arguments and count together, so a repeated report fails a test
// just as a lost one does.
struct slot_call {
    int32_t slot, a, b, c, d;
    bool operator==(const slot_call &o) const
    {
        return slot == o.slot && a == o.a && b == o.b && c == o.c && d == o.d;
    }
};

// Lets gtest print a readable list when two call vectors differ, instead of the raw bytes of the
// struct.
std::ostream &operator<<(std::ostream &os, const slot_call &c)
{
    return os << "slot " << c.slot << " (" << c.a << ", " << c.b << ", " << c.c << ", " << c.d << ")";
}

// Global because the recorders are plain function pointers with no context argument. It is cleared
// at set-up and again by open().
std::vector<slot_call> calls;

// The slot number is a template argument because a callback receives only the four integers; each
// S yields a separate function that knows its own slot.
template <int S>
void record_slot(int32_t a, int32_t b, int32_t c, int32_t d)
{
    calls.push_back({S, a, b, c, d});
}

// The fold expands to one window_set_callback per index, so a sequence 0, 1, 2 puts record_slot<0>
// in slot 0, record_slot<1> in slot 1 and record_slot<2> in slot 2.
template <int... S>
void install_recorders(std::integer_sequence<int, S...>)
{
    (window_set_callback(S, record_slot<S>), ...);
}

// Three rounds give messages that are queued while an earlier round is being handled a chance to
// arrive before the test looks at the results.
void pump()
{
    for (int i = 0; i < 3; i++) pump_messages();
}

// Queues an event as if the system had sent it to the record's window. Nothing reacts until the
// next pump, and the record must hold a handle, since the window id is taken from it.
void push_window_event(uint8_t what, int32_t d1 = 0, int32_t d2 = 0)
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = pw_window_event_id(window_global->handle);
    e.window.event = what;
    e.window.data1 = d1;
    e.window.data2 = d2;
    SDL_PushEvent(&e);
}

// Asks SDL and not the record, so a test can tell a size that was applied from one that was merely
// stored.
void sdl_client_size(int *w, int *h)
{
    SDL_GetWindowSize(SDL_GetWindowFromID(pw_window_event_id(window_global->handle)), w, h);
}

// The window record on the offscreen driver, every slot recorded.
struct WindowTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(pw_init(PW_DRIVER_OFFSCREEN));
        // Without the record an earlier suite left behind, or the events it left queued.
        window_state_free();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        window_state_new();
        install_recorders(std::make_integer_sequence<int, WINDOW_SLOT_COUNT>());
        calls.clear();
    }
    void TearDown() override
    {
        // The hooks are cleared too, so that a lambda set by one test does not run when the next
        // test opens its window.
        window_state_free();
        window_set_device_hook(nullptr);
        window_set_show_hook(nullptr);
        // A fresh cursor count for the next test.
        while (pw_cursor_show_count() < 0) pw_cursor_show(true);
        while (pw_cursor_show_count() > 0) pw_cursor_show(false);
    }
    // Opens with whatever the test has stored so far, then delivers and drops the opening reports,
    // so that the list holds just what the test causes afterwards. Tests that check the opening
    // reports call window_open directly.
    void open()
    {
        ASSERT_EQ(window_open(), 0);
        pump();
        calls.clear();
    }
};

} // namespace

TEST_F(WindowTest, RecordStartsWithItsDefaults)
{
    window_record *w = window_global;
    EXPECT_EQ(window_state_new(), w); // one record
    EXPECT_EQ(w->state, WINDOW_CLOSED);
    EXPECT_EQ(w->x, 10);
    EXPECT_EQ(w->y, 10);
    EXPECT_EQ(w->width, 600);
    EXPECT_EQ(w->height, 400);
    EXPECT_EQ(w->mode, 1);
    EXPECT_EQ(w->depth, 0);
    EXPECT_EQ(std::u16string(wstring_chars(w->title)), u"Tesmor Viewer");
    EXPECT_EQ(w->handle, nullptr);
    EXPECT_EQ(w->touch_usage_page, 0xFFA0);
}

TEST_F(WindowTest, CallbackSlotsOutsideTheTableAreIgnored)
{
    // A recorder numbered 99 is offered at both indexes. Had either been stored in the table, a 99
    // would turn up below where the slot's own number is expected, and window_call(24) must not
    // add an entry to the count.
    window_set_callback(24, record_slot<99>);
    window_set_callback(-1, record_slot<99>);
    for (int s = 0; s < WINDOW_SLOT_COUNT; s++) window_call(s);
    window_call(24);
    ASSERT_EQ(calls.size(), size_t(WINDOW_SLOT_COUNT));
    for (int s = 0; s < WINDOW_SLOT_COUNT; s++) EXPECT_EQ(calls[size_t(s)].slot, s);
}

TEST_F(WindowTest, OpenWithoutAClientSizeMakesNoWindow)
{
    // Zero width, zero height and a negative width. A refused open has to leave the record closed,
    // which is also what lets the loop try again without closing in between.
    for (auto size : {std::pair{0, 400}, std::pair{600, 0}, std::pair{-5, 10}}) {
        window_set_size(size.first, size.second);
        EXPECT_EQ(window_open(), -1);
        EXPECT_EQ(window_global->handle, nullptr);
        EXPECT_EQ(window_global->state, WINDOW_CLOSED);
    }
}

TEST_F(WindowTest, OpenReportsItsSizeAndPlaceThenShowsAndCloses)
{
    window_set_position(30, 40);
    window_set_size(320, 200);
    ASSERT_EQ(window_open(), 0);
    window_record *w = window_global;
    EXPECT_EQ(w->state, WINDOW_NORMAL);
    EXPECT_EQ(w->cursor_visible, 1);
    EXPECT_EQ(w->style, WINDOW_STYLE_FRAMED); // framed already: applying the style changed nothing
    EXPECT_EQ(w->ex_style, WINDOW_EXSTYLE_APPWINDOW);
    EXPECT_EQ(window_open(), -1); // one window
    pump();
    // Slot 8 comes first, then the client size through slot 4, then the position through slot 5.
    // The values are the ones stored before the open, 320 by 200 at 30, 40.
    std::vector<slot_call> want = {{8, 0, 0, 0, 0}, {4, 320, 200, 0, 0}, {5, 30, 40, 0, 0}};
    EXPECT_EQ(calls, want);
    SDL_Window *sdl = SDL_GetWindowFromID(pw_window_event_id(w->handle));
    EXPECT_TRUE(SDL_GetWindowFlags(sdl) & SDL_WINDOW_SHOWN);
    EXPECT_STREQ(SDL_GetWindowTitle(sdl), "Tesmor Viewer");

    EXPECT_EQ(window_close(), 0);
    EXPECT_EQ(w->state, WINDOW_CLOSED);
    EXPECT_EQ(w->handle, nullptr);
    // Cleared before the pump, so a message the closed window had left in the queue would show up
    // as a call.
    calls.clear();
    pump();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(window_minimize(), -1); // nothing to show while closed
    EXPECT_EQ(w->state, WINDOW_CLOSED);
}

TEST_F(WindowTest, DeviceHookShowsTheWindowAndItsRefusalRefusesOpen)
{
    // The hook is a lambda without captures, so its counter must be static. It is zeroed by hand
    // because a static keeps its value when the test is repeated in one process.
    static int made;
    made = 0;
    window_set_device_hook([](window_record *w) {
        made++;
        // The hook already finds a handle in the record here, so it runs after the window is made
        // and can show it itself.
        pw_window_show(w->handle, PW_SHOW_NORMAL);
        return 0;
    });
    EXPECT_EQ(window_open(), 0);
    EXPECT_EQ(made, 1);
    // Needed before the second attempt: an open window would make window_open return -1 by itself
    // and hide whether the hook's refusal had any effect.
    window_close();
    window_set_device_hook([](window_record *) { return -1; });
    EXPECT_EQ(window_open(), -1);
}

// Start-up's open leaves the window to its first use: the record reads as
// open, and the handlers get the reports the window would have sent when
// made at once and then set (size and place, each once per change); the
// window made later has the values stored meanwhile and reports nothing
// again. The device hook runs at once, the show hook when it is made.
TEST_F(WindowTest, OpenAtFirstUseReportsAsTheWindowWouldAndMakesItLater)
{
    // Run once against a window made at once and once against one still to come, so the two lists
    // of reports can be compared directly.
    auto set_values = [] {
        EXPECT_EQ(window_set_title(u"Later"), 0);
        EXPECT_EQ(window_set_size(321, 123), 0);
        EXPECT_EQ(window_set_size(321, 123), 0); // unchanged: no report
        EXPECT_EQ(window_set_position(44, 55), 0);
    };
    window_record *w = window_global;
    // First pass, giving the yardstick. It bypasses open() because the opening reports belong to
    // the comparison.
    ASSERT_EQ(window_open(), 0);
    set_values();
    pump();
    const std::vector<slot_call> made_at_once = calls;
    // Two empty lists would compare equal further down and prove nothing.
    ASSERT_FALSE(made_at_once.empty());
    window_close();
    // Back to the defaults the first pass began with. Otherwise 321 by 123 would count as
    // unchanged in the second pass and its report would be missing.
    window_set_title(u"Tesmor Viewer");
    window_set_size(600, 400);
    window_set_position(10, 10);
    calls.clear();

    static int devices, shown;
    devices = shown = 0;
    window_set_device_hook([](window_record *w) {
        devices++;
        // Refuses if a handle exists, so the successful open below also proves that the device
        // hook ran before the window was made.
        return w->handle ? -1 : 0;
    });
    window_set_show_hook([](window_record *w) {
        shown++;
        pw_window_show(w->handle, PW_SHOW_NORMAL);
        return 0;
    });
    EXPECT_EQ(window_realize(), -1); // nothing asked for
    ASSERT_EQ(window_open_at_first_use(), 0);
    EXPECT_EQ(window_open_at_first_use(), -1);
    EXPECT_EQ(window_open(), -1);
    EXPECT_EQ(w->state, WINDOW_NORMAL);
    EXPECT_EQ(w->handle, nullptr);
    EXPECT_EQ(devices, 1);
    set_values();
    pump();
    // Same reports in the same order as in the first pass, although no window exists yet to send
    // them.
    EXPECT_EQ(calls, made_at_once);
    EXPECT_EQ(w->handle, nullptr);
    EXPECT_EQ(shown, 0);

    calls.clear();
    EXPECT_EQ(window_realize(), 0);
    ASSERT_NE(w->handle, nullptr);
    EXPECT_EQ(window_realize(), 0); // made once
    // Still 1: making the window does not run the device hook a second time, while the show hook
    // has now run once.
    EXPECT_EQ(devices, 1);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(w->state, WINDOW_NORMAL);
    EXPECT_EQ(w->style, WINDOW_STYLE_FRAMED);
    SDL_Window *sdl = SDL_GetWindowFromID(pw_window_event_id(w->handle));
    EXPECT_TRUE(SDL_GetWindowFlags(sdl) & SDL_WINDOW_SHOWN);
    EXPECT_STREQ(SDL_GetWindowTitle(sdl), "Later");
    int32_t x = 0, y = 0, width = 0, height = 0;
    // Read from the platform window, not the record, to show that the values stored while there
    // was no window reached it.
    pw_window_client_rect(w->handle, &x, &y, &width, &height);
    EXPECT_EQ(std::vector<int32_t>({x, y, width, height}), std::vector<int32_t>({44, 55, 321, 123}));
    // The new window produces its own size and place messages. They match what was already
    // reported, so nothing may reach the slots again.
    pump();
    EXPECT_TRUE(calls.empty());
    // Changes after it was made are reported by the window itself.
    EXPECT_EQ(window_set_position(45, 55), 0);
    pump();
    EXPECT_EQ(calls, std::vector<slot_call>({{5, 45, 55, 0, 0}}));
}

// What needs the real window makes it; closing drops a window still to come.
TEST_F(WindowTest, OperationsThatNeedTheWindowMakeIt)
{
    // The result and the state expected after the call. Both are needed, as a call may be refused
    // and still have made the window.
    struct need_case {
        const char *name;
        int (*call)();
        int result;
        int32_t state;
    };
    // In the last case mode 1 is already in force, so the call returns -1, yet the window must
    // exist afterwards.
    const need_case cases[] = {
        {"maximize", window_maximize, 0, WINDOW_MAXIMIZED},
        {"minimize", window_minimize, 0, WINDOW_MINIMIZED},
        {"restore", window_restore, 0, WINDOW_NORMAL},
        {"capture", window_set_capture, 0, WINDOW_NORMAL},
        {"same mode", [] { return window_set_mode(1); }, -1, WINDOW_NORMAL},
    };
    for (const need_case &c : cases) {
        ASSERT_EQ(window_open_at_first_use(), 0) << c.name;
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_NE(window_global->handle, nullptr) << c.name;
        EXPECT_EQ(window_global->state, c.state) << c.name;
        // Called after each case, though only the capture case takes the mouse, so the capture
        // does not carry over into the next one.
        window_release_capture();
        EXPECT_EQ(window_close(), 0);
    }
    // Closed before anything needed the window. The request is dropped with it, so a later
    // window_realize has nothing to make and returns -1.
    ASSERT_EQ(window_open_at_first_use(), 0);
    EXPECT_EQ(window_close(), 0);
    EXPECT_EQ(window_global->state, WINDOW_CLOSED);
    EXPECT_EQ(window_realize(), -1);
    EXPECT_EQ(window_global->handle, nullptr);
    calls.clear();
    pump(); // what it reported ahead went with it
    EXPECT_TRUE(calls.empty());
    // Sizes below 1 are refused as by window_open.
    window_set_size(0, 10);
    EXPECT_EQ(window_open_at_first_use(), -1);
    EXPECT_EQ(window_global->state, WINDOW_CLOSED);
}

TEST_F(WindowTest, ShowFunctionsWalkTheStates)
{
    open();
    window_record *w = window_global;
    int cw, ch;
    // Read once and expected after every size report below, the maximized one included: the
    // offscreen driver is expected to keep the client size when it maximizes.
    sdl_client_size(&cw, &ch);
    struct step {
        int (*show)();
        int32_t state;
        std::vector<slot_call> slots;
    };
    // The steps form one walk, each starting from the state the previous one left. Minimizing
    // reports slot 6 alone, while restoring and maximizing add the size through slot 4. The last
    // restore starts from a window minimized while maximized and still has to end in the normal
    // state.
    const step steps[] = {
        {window_minimize, WINDOW_MINIMIZED, {{6, 0, 0, 0, 0}}},
        {window_restore, WINDOW_NORMAL, {{8, 0, 0, 0, 0}, {4, cw, ch, 0, 0}}},
        {window_maximize, WINDOW_MAXIMIZED, {{7, 0, 0, 0, 0}, {4, cw, ch, 0, 0}}},
        {window_minimize, WINDOW_MINIMIZED, {{6, 0, 0, 0, 0}}},
        {window_restore, WINDOW_NORMAL, {{8, 0, 0, 0, 0}, {4, cw, ch, 0, 0}}},
    };
    for (const step &s : steps) {
        calls.clear();
        EXPECT_EQ(s.show(), 0);
        EXPECT_EQ(w->state, s.state); // written by the show call itself
        pump();
        EXPECT_EQ(calls, s.slots);
        EXPECT_EQ(w->state, s.state);
    }
}

TEST_F(WindowTest, StatePropertyConvertsWhereRecordAndSystemMeet)
{
    // Closed and normal both read as property 0, so the conversion cannot be undone for a closed
    // window; setting property 0 below gives the normal state.
    const std::pair<int32_t, int32_t> table[] = {
        {WINDOW_CLOSED, 0}, {WINDOW_NORMAL, 0}, {WINDOW_MINIMIZED, 1}, {WINDOW_MAXIMIZED, 2}};
    for (auto [record, property] : table) EXPECT_EQ(window_state_property(record), property) << record;

    EXPECT_EQ(window_set_state_property(1), -1); // closed
    open();
    const std::pair<int32_t, int32_t> sets[] = {
        {1, WINDOW_MINIMIZED}, {2, WINDOW_MAXIMIZED}, {0, WINDOW_NORMAL}};
    for (auto [property, record] : sets) {
        EXPECT_EQ(window_set_state_property(property), 0);
        EXPECT_EQ(window_global->state, record);
        EXPECT_EQ(window_state_property(window_global->state), property);
    }
    // One past the last valid property value. The refusal must leave the state from the previous
    // step alone.
    EXPECT_EQ(window_set_state_property(3), -1);
    EXPECT_EQ(window_global->state, WINDOW_NORMAL);
}

TEST_F(WindowTest, CloseButtonOnlyRequests)
{
    open();
    // The close event raises close_request and does nothing else: handle and state stay until the
    // program calls window_close, and quit is a separate flag set by window_request_quit.
    push_window_event(SDL_WINDOWEVENT_CLOSE);
    pump();
    EXPECT_EQ(window_global->close_request, 1);
    EXPECT_EQ(window_global->state, WINDOW_NORMAL);
    EXPECT_NE(window_global->handle, nullptr);
    EXPECT_EQ(window_global->quit, 0);
    window_request_quit();
    EXPECT_EQ(window_global->quit, 1);
}

TEST_F(WindowTest, WindowPositionIsReadSigned)
{
    open();
    // -35000 lies below the signed 16-bit minimum of -32768. Cut to 16 bits it would arrive as
    // 30536, so the test catches both a lost sign and a narrowed coordinate.
    push_window_event(SDL_WINDOWEVENT_MOVED, -20, -35000);
    pump();
    std::vector<slot_call> want = {{5, -20, -35000, 0, 0}};
    EXPECT_EQ(calls, want);
}

TEST_F(WindowTest, FocusSetsTheInactiveFlag)
{
    open();
    // Both directions are tested, because a flag stuck at either value would pass one of the two
    // checks.
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    pump();
    EXPECT_EQ(window_global->inactive, 1);
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    pump();
    EXPECT_EQ(window_global->inactive, 0);
}

TEST_F(WindowTest, SizeTitleAndPositionAreStoredClosedAndAppliedOpen)
{
    window_set_size(300, 150);
    window_set_title(u"Caf\u00e9 \U0001F600");
    EXPECT_EQ(window_global->width, 300);
    open();
    SDL_Window *sdl = SDL_GetWindowFromID(pw_window_event_id(window_global->handle));
    EXPECT_STREQ(SDL_GetWindowTitle(sdl), "Caf\xc3\xa9 \xf0\x9f\x98\x80");
    window_set_size(400, 250);
    int cw, ch;
    // Checked before pumping: SDL has the new size as soon as window_set_size returns, and only
    // the report to the slots waits for the messages.
    sdl_client_size(&cw, &ch);
    EXPECT_EQ(cw, 400);
    EXPECT_EQ(ch, 250);
    window_set_position(-40, 70);
    // A null title is accepted and gives an empty one.
    window_set_title(nullptr);
    EXPECT_STREQ(SDL_GetWindowTitle(sdl), "");
    pump();
    // The opening reports were dropped by open(), so slot 8 here belongs to the size change and
    // comes just ahead of its slot 4.
    std::vector<slot_call> want = {{8, 0, 0, 0, 0}, {4, 400, 250, 0, 0}, {5, -40, 70, 0, 0}};
    EXPECT_EQ(calls, want);
}

TEST_F(WindowTest, StyleChangesKeepOrShrinkTheClientSize)
{
    open();
    window_record *w = window_global;
    // The offscreen driver has no frame; give the record one.
    w->frame_left = 4;
    w->frame_top = 24;
    w->frame_extra_width = 4;
    w->frame_extra_height = 4;
    EXPECT_EQ(window_set_mode(1), -1); // already framed: nothing changes
    EXPECT_EQ(w->width, 600);
    // Leaving the frame takes its measures off the client size: the width loses 4 + 4 and goes
    // from 600 to 592, the height loses 24 + 4 and goes from 400 to 372.
    EXPECT_EQ(window_set_mode(0), 0);
    EXPECT_EQ(w->style, WINDOW_STYLE_POPUP | WINDOW_STYLE_VISIBLE);
    EXPECT_EQ(w->width, 592);
    EXPECT_EQ(w->height, 372);
    int cw, ch;
    sdl_client_size(&cw, &ch);
    EXPECT_EQ(cw, 592);
    EXPECT_EQ(ch, 372);
    EXPECT_FALSE(pw_window_is_framed(w->handle));
    // A repeated mode is refused before any arithmetic; otherwise the width would shrink by
    // another 8.
    EXPECT_EQ(window_set_mode(0), -1);
    EXPECT_EQ(w->width, 592);
    EXPECT_EQ(window_set_mode(1), 0);
    EXPECT_EQ(w->style, WINDOW_STYLE_FRAMED | WINDOW_STYLE_VISIBLE);
    EXPECT_EQ(w->width, 592); // framing again keeps the stored client size
    EXPECT_TRUE(pw_window_is_framed(w->handle));
}

TEST_F(WindowTest, ModeSetWhileClosedIsStoredForOpen)
{
    // With no window to restyle the mode is just stored and the call succeeds; the style is
    // applied when the window opens.
    EXPECT_EQ(window_set_mode(0), 0);
    open();
    EXPECT_EQ(window_global->style, WINDOW_STYLE_POPUP | WINDOW_STYLE_VISIBLE);
    EXPECT_FALSE(pw_window_is_framed(window_global->handle));
}

TEST_F(WindowTest, CursorShowCountChangesOnlyWhenVisibilityDiffers)
{
    open();
    // The count is the platform's show count after the action: 0 means shown and -1 hidden in
    // these steps.
    struct step {
        const char *what;
        void (*act)();
        int32_t count;
    };
    // Stands for the pointer entering: a motion event inside the window.
    auto move = [] {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = pw_window_event_id(window_global->handle);
        e.motion.x = 5;
        e.motion.y = 6;
        SDL_PushEvent(&e);
        pump();
    };
    // The table needs plain function pointers, so its lambdas cannot capture move. A static can be
    // used without a capture, and the unary plus turns the lambda into a pointer.
    static void (*move_fn)() = +move;
    // The steps build on one another. Repeating a request must not move the count to 1 or -2,
    // since a later opposite request would then no longer change what is seen. Leaving the window
    // shows a hidden cursor outside it, and entering hides it again.
    const step steps[] = {
        {"show while shown", [] { window_show_cursor(true); }, 0},
        {"hide", [] { window_show_cursor(false); }, -1},
        {"hide again", [] { window_show_cursor(false); }, -1},
        {"enter while hidden", [] { move_fn(); }, -1},
        {"leave shows it outside",
         [] {
             push_window_event(SDL_WINDOWEVENT_LEAVE);
             pump();
         },
         0},
        {"enter hides it again", [] { move_fn(); }, -1},
        {"show", [] { window_show_cursor(true); }, 0},
        {"leave while wanted",
         [] {
             push_window_event(SDL_WINDOWEVENT_LEAVE);
             pump();
         },
         0},
        {"shape 0 hides", [] { EXPECT_EQ(window_set_cursor_shape(0), 0); }, -1},
        {"shape 0 while hidden", [] { EXPECT_EQ(window_set_cursor_shape(0), 0); }, -1},
        {"a shape does not show", [] { EXPECT_EQ(window_set_cursor_shape(4), 0); }, -1},
    };
    for (const step &s : steps) {
        s.act();
        EXPECT_EQ(pw_cursor_show_count(), s.count) << s.what;
    }
    // Shape 0 brought the count to -1 without touching this flag, which still holds the last
    // window_show_cursor request.
    EXPECT_EQ(window_global->cursor_visible, 1);
}

TEST_F(WindowTest, CursorShapes)
{
    for (int32_t shape : {1, 2, 3, 4}) {
        EXPECT_EQ(window_set_cursor_shape(shape), 0);
        EXPECT_EQ(pw_cursor_shape(), shape);
        EXPECT_EQ(os_set_cursor_shape(shape), 0);
    }
    for (int32_t shape : {5, -1, 100}) {
        EXPECT_EQ(window_set_cursor_shape(shape), -1);
        // 4 was the last shape accepted above, so a refused number leaves the current shape in
        // place.
        EXPECT_EQ(pw_cursor_shape(), 4);
    }
}

TEST_F(WindowTest, CaptureNeedsAWindow)
{
    EXPECT_EQ(window_set_capture(), -1);
    open();
    EXPECT_EQ(window_set_capture(), 0);
    EXPECT_TRUE(pw_mouse_captured());
    // Releases through the os_ function what window_set_capture took; both work on the same
    // capture state.
    EXPECT_EQ(os_release_capture(), 0);
    EXPECT_FALSE(pw_mouse_captured());
}

TEST_F(WindowTest, FullScreenTheDisplayRefusesFallsBackToAWindow)
{
    int32_t dw, dh, depth;
    ASSERT_EQ(display_mode_get(&dw, &dh, &depth), 0);
    EXPECT_EQ(os_desktop_mode(&dw, &dh, &depth), 0);
    ASSERT_GT(dw, 0);
    // Makes sure first that the display really refuses this width, so that the fallback below is
    // caused by the mode and nothing else.
    EXPECT_EQ(display_mode_set(dw + 13, dh, 0), -1);

    window_set_fullscreen(true);
    window_set_size(dw + 13, dh);
    ASSERT_EQ(window_open(), 0);
    // The fallback also clears the request in the record, which is why full screen is asked for
    // again before the second open.
    EXPECT_EQ(window_global->fullscreen, 0);
    EXPECT_EQ(window_global->style, WINDOW_STYLE_FRAMED);
    EXPECT_FALSE(pw_window_is_fullscreen(window_global->handle));
    window_close();

    window_set_fullscreen(true);
    window_set_size(dw, dh);
    ASSERT_EQ(window_open(), 0);
    EXPECT_EQ(window_global->fullscreen, 1);
    EXPECT_TRUE(pw_window_is_fullscreen(window_global->handle));
    // Created as a popup; the framed mode then styles it.
    EXPECT_EQ(window_global->style, WINDOW_STYLE_FRAMED | WINDOW_STYLE_VISIBLE);
    // Hides the cursor so that the close has something to undo.
    window_set_cursor_shape(0);
    EXPECT_FALSE(pw_cursor_visible());
    window_close();
    EXPECT_TRUE(pw_cursor_visible()); // shown again after full screen
}

TEST_F(WindowTest, ApplicationMessagesGoToTheirHandlerFirst)
{
    static uint32_t got_code;
    static void *got_data;
    window_set_app_message_handler([](uint32_t code, void *data) {
        got_code = code;
        got_data = data;
    });
    open();
    int marker;
    // Posted from another thread, and joined so that the message is queued before the pump. The
    // address of marker is only compared, not read through.
    std::thread([&] { pw_post_app_message(77, &marker); }).join();
    pump();
    EXPECT_EQ(got_code, 77u);
    EXPECT_EQ(got_data, &marker);
    // TearDown does not reset this handler, so the test does it.
    window_set_app_message_handler(nullptr);
}

// --- One real window under Xvfb ---

namespace
{

// Returns the child's pid, or -1 if fork failed, which stop() ignores. The child sends its output
// to /dev/null and looks the program up on PATH. keep_fd names one descriptor that has to survive
// into the new program.
pid_t spawn(const std::vector<std::string> &args, int keep_fd = -1)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Drops what the child inherited from the test process, such as open sockets and pipe ends.
    // Without this a child could hold a pipe open after its owner closed it, and the reader would
    // not see the end.
    for (int fd = 3; fd < 256; fd++)
        if (fd != keep_fd) close(fd);
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which live until execvp replaces the process; the
    // cast is there because execvp takes non-const pointers.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
}

void stop(pid_t pid)
{
    // The check matters: kill with 0 signals the whole process group and with -1 every process it
    // may reach. A pid of 0 here means that nothing was started.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool on_path(const char *name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin";
    size_t start = 0;
    // For "/usr/bin:/bin" the first round ends at the colon at index 8 and tries "/usr/bin"; the
    // next starts at 9, finds no further colon, tries "/bin" and leaves the loop.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Checks about every 20 ms and returns as soon as done() holds, with one last check when the time
// is up. A limit of 5000 means up to 250 sleeps, plus whatever done() itself takes.
template <class F>
bool wait_until(F done, int max_ms)
{
    for (int waited = 0; waited < max_ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// PNG stores its integers with the high byte first: 640 becomes 00 00 02 80.
void put_be32(std::string &s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
}

// The length field counts the data alone, while the CRC covers type and data together. type must
// have four characters. An empty chunk such as IEND still takes 12 bytes.
void png_chunk(std::string &out, const char *type, const std::string &data)
{
    std::string body = std::string(type, 4) + data;
    put_be32(out, uint32_t(data.size()));
    out += body;
    put_be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
}

// Expects three bytes per pixel, rows from the top with no padding, so rgb must hold width *
// height * 3 bytes. Returns false if compressing, opening, writing or closing fails.
bool write_png(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb)
{
    std::string raw;
    for (int y = 0; y < height; y++) {
        // Every PNG row begins with a filter byte; 0 means the row follows unfiltered. A 640-pixel
        // row therefore takes 1921 bytes.
        raw.push_back(0);
        raw.append(reinterpret_cast<const char *>(&rgb[size_t(y) * size_t(width) * 3]), size_t(width) * 3);
    }
    // compressBound gives the largest size the result can have. compress2 then writes the real
    // size into packed_size, and the string is cut to it.
    uLongf packed_size = compressBound(uLong(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 9) != Z_OK)
        return false;
    packed.resize(packed_size);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_be32(header, uint32_t(width));
    put_be32(header, uint32_t(height));
    // The length is passed explicitly because the literal contains zero bytes and would otherwise
    // end at the first of them.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    png_chunk(png, "IHDR", header);
    png_chunk(png, "IDAT", packed);
    png_chunk(png, "IEND", "");
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose comes first in the expression so the file is closed even after a short write; its own
    // result counts too, as buffered data may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

// An environment variable set for a test and put back after it.
struct scoped_env {
    std::string name, old;
    // had tells a variable that was unset from one that was empty, so the destructor can remove
    // the first and restore the second.
    bool had = false, changed = false;
    explicit scoped_env(const char *n) : name(n) {}
    void set(const std::string &value)
    {
        // The old value is remembered on the first set only; a second one would otherwise save the
        // test's own value as the old one.
        if (!changed) {
            const char *v = getenv(name.c_str());
            had = v != nullptr;
            if (had) old = v;
        }
        changed = true;
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~scoped_env()
    {
        if (!changed) return;
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Skips itself when no server can be had. Its tests call pw_init themselves, after SetUp has
// pointed DISPLAY at the private server.
struct XvfbWindowTest : ::testing::Test {
    // 0 means not started, which stop() passes over, so TearDown works however far SetUp got.
    pid_t server = 0, manager = 0;
    Display *dpy = nullptr;
    // As members these are put back when the fixture is destroyed, after TearDown, so the platform
    // layer still shuts down with the test's environment.
    scoped_env display_env{"DISPLAY"}, config_env{"XDG_CONFIG_HOME"}, bus_env{"DBUS_SESSION_BUS_ADDRESS"};
    std::string config_dir;

    void SetUp() override
    {
        // Ends the driver an earlier test may have left running, so that the test's pw_init can
        // start the X11 one.
        pw_shutdown();
        if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        // Opening the window reads the registry store: a private one.
        char dir[] = "/tmp/tesmor-xvfb-XXXXXX";
        // mkdtemp writes the final name over the X characters, so dir has to be a writable array.
        ASSERT_NE(mkdtemp(dir), nullptr);
        config_dir = dir;
        config_env.set(config_dir);
        // Off the user's session bus, and no bus launched for the test.
        bus_env.set("unix:path=" + config_dir + "/no-bus");
        // With -displayfd the server picks a free display number itself and writes it, followed by
        // a newline, to this pipe once it is ready. That serves both as the choice of display and
        // as the signal to go on.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24",
                        "-nolisten", "tcp", "-noreset"},
                       fds[1]);
        // The parent's copy of the write end must go: if the server dies early, read then returns
        // 0 and the loop ends with an empty number, instead of waiting for the timeout.
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Reads byte by byte up to the newline, waiting at most 10 seconds for each. "7" and a
        // newline give the display name ":7".
        while (poll(&p, 1, 10000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) GTEST_SKIP() << "Xvfb could not start";
        std::string display = ":" + number;
        // Set before the window manager is started, which inherits it, and before the test's
        // pw_init.
        display_env.set(display);
        dpy = XOpenDisplay(display.c_str());
        if (!dpy) GTEST_SKIP() << "Xvfb does not answer on " << display;
        // A window manager draws the title bar; without one the window is bare.
        if (on_path("twm")) {
            manager = spawn({"twm"});
            // A window manager selects SubstructureRedirect on the root window, so the mask
            // appearing there shows that twm is in charge. Windows opened earlier would be mapped
            // without it. After 5 seconds the test goes on regardless.
            wait_until(
                [&] {
                    XWindowAttributes a;
                    XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &a);
                    return (a.all_event_masks & SubstructureRedirectMask) != 0;
                },
                5000);
        }
    }
    void TearDown() override
    {
        // Clients go before the server: first the window and its driver, then the test's own
        // connection, then twm and last Xvfb. Xlib ends the whole process by default when a
        // connection breaks, so stopping the server earlier could take the test program down.
        window_state_free();
        pw_shutdown();
        if (dpy) XCloseDisplay(dpy);
        stop(manager);
        stop(server);
        if (!config_dir.empty()) std::filesystem::remove_all(config_dir);
    }
};

} // namespace

TEST_F(XvfbWindowTest, ScreenshotShowsTheTitledWindowAtItsClientSize)
{
    ASSERT_TRUE(pw_init(PW_DRIVER_X11));
    ASSERT_STREQ(pw_driver(), "x11");
    window_state_new();
    window_set_title(u"Tesmor Viewer");
    window_set_size(320, 200);
    window_set_position(60, 60);
    testing::internal::CaptureStderr();
    ASSERT_EQ(window_open(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(window_global->raw_input, 1);
    // rfind with position 0 can match only at the start, so this checks that the log begins with
    // the text.
    EXPECT_EQ(log.rfind("Number of raw input devices: ", 0), 0u) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;

    pw_window *handle = window_global->handle;
    // The first context makes the window anew with OpenGL.
    pw_gl_context gl = pw_gl_context_create(handle);
    ASSERT_NE(gl, nullptr);
    // Taken after the context is created, since that step may replace the X window and with it the
    // id.
    Window xw = Window(pw_window_native_id(handle));
    ASSERT_NE(xw, 0u);
    auto clear_color =
        reinterpret_cast<void (*)(float, float, float, float)>(pw_gl_proc_address("glClearColor"));
    auto clear = reinterpret_cast<void (*)(unsigned)>(pw_gl_proc_address("glClear"));
    auto finish = reinterpret_cast<void (*)()>(pw_gl_proc_address("glFinish"));
    ASSERT_TRUE(clear_color && clear && finish);
    auto frame = [&] {
        pump_messages();
        // The colour comes back from the screenshot below: 0.2, 0.4 and 0.8 times 255 are 51, 102
        // and 204, which is 0x3366CC.
        clear_color(0.2f, 0.4f, 0.8f, 1.0f);
        clear(0x4000);
        finish();
        pw_gl_swap(handle);
    };
    // Frames are drawn while waiting because they also pump the messages. IsViewable requires the
    // window and its ancestors to be mapped, so a frame added by the window manager is covered as
    // well.
    bool viewable = wait_until(
        [&] {
            frame();
            XWindowAttributes a;
            return XGetWindowAttributes(dpy, xw, &a) && a.map_state == IsViewable;
        },
        5000);
    ASSERT_TRUE(viewable);
    // More frames after the window became viewable, so the screenshot finds content drawn while it
    // was on screen.
    for (int i = 0; i < 5; i++) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    char *name = nullptr;
    ASSERT_TRUE(XFetchName(dpy, xw, &name));
    EXPECT_STREQ(name, "Tesmor Viewer");
    XFree(name);
    XClassHint hint{};
    if (XGetClassHint(dpy, xw, &hint)) {
        EXPECT_STREQ(hint.res_class, "Tesmor");
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy, xw, &a));
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.height, 200);

    Window root = DefaultRootWindow(dpy), child;
    int rx = 0, ry = 0;
    // Finds the client area's corner on the root window. A window manager may place the window
    // inside a frame of its own, so neither the attributes' x and y nor the requested 60, 60 can
    // be relied on here.
    XTranslateCoordinates(dpy, xw, root, 0, 0, &rx, &ry, &child);
    const int sw = 640, sh = 480;
    // Takes the root window, so the picture includes the title bar and the surroundings of the
    // client area.
    XImage *img = XGetImage(dpy, root, 0, 0, sw, sh, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    std::vector<uint8_t> rgb(size_t(sw) * sh * 3);
    for (int y = 0; y < sh; y++)
        for (int x = 0; x < sw; x++) {
            // The pixel holds red, green and blue from the high byte down: 0x3366CC is split into
            // 0x33, 0x66 and 0xCC.
            unsigned long px = XGetPixel(img, x, y);
            uint8_t *out = &rgb[(size_t(y) * sw + x) * 3];
            out[0] = uint8_t(px >> 16);
            out[1] = uint8_t(px >> 8);
            out[2] = uint8_t(px);
        }
    // The middle of the 320 by 200 client area; the second sample lies at the same height, 10
    // pixels beyond the right edge. The mask in the checks drops bits above the 24 colour bits.
    unsigned long centre = XGetPixel(img, rx + 160, ry + 100);
    unsigned long outside = XGetPixel(img, rx + 330, ry + 100);
    XDestroyImage(img);
    EXPECT_EQ(centre & 0xFFFFFF, 0x3366CCu);
    EXPECT_NE(outside & 0xFFFFFF, 0x3366CCu); // the client area ends at its width

    std::string path = testing::TempDir() + "tesmor_window_xvfb.png";
    ASSERT_TRUE(write_png(path, sw, sh, rgb));
    printf("screenshot: %s (client area at %d, %d)\n", path.c_str(), rx, ry);
    // Deleted while its window still exists; TearDown frees the window afterwards.
    pw_gl_context_delete(gl);
}

// Devices plugged in or out after start-up are announced by the server: a new
// master device brings an XTEST pointer and keyboard of its own, and taking it
// away removes them again. The raw-input layer reads its lists anew each time
// (and registers the pen devices again, of which Xvfb has none).
TEST_F(XvfbWindowTest, DevicesPluggedInLaterAreReadAnew)
{
    ASSERT_TRUE(pw_init(PW_DRIVER_X11));
    window_state_new();
    testing::internal::CaptureStderr();
    ASSERT_EQ(window_open(), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pi_is_open());
    EXPECT_EQ(pi_pen_register(), 0);
    // The XInput functions are looked up at run time, so the test uses the header for its types
    // only.
    void *xi = dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(xi, nullptr);
    auto change =
        reinterpret_cast<int (*)(Display *, XIAnyHierarchyChangeInfo *, int)>(dlsym(xi, "XIChangeHierarchy"));
    auto query = reinterpret_cast<XIDeviceInfo *(*) (Display *, int, int *)>(dlsym(xi, "XIQueryDevice"));
    auto free_info = reinterpret_cast<void (*)(XIDeviceInfo *)>(dlsym(xi, "XIFreeDeviceInfo"));
    ASSERT_TRUE(change && query && free_info);

    // Takes events off the raw-input queue until a device change turns up, dropping other kinds on
    // the way, and gives up after 5 seconds.
    auto changed = [] {
        return wait_until(
            [] {
                pi_event e;
                while (pi_poll(&e))
                    if (e.kind == PI_EVENT_DEVICES) return true;
                return false;
            },
            5000);
    };
    auto device_named = [](const char *name) {
        pi_device_info d;
        // pi_device returns false past the end of the list, which ends the search.
        for (int32_t i = 0; pi_device(i, &d); i++)
            if (d.name == name) return true;
        return false;
    };
    // pi_device reads the list as it stands, without asking the server.
    EXPECT_FALSE(device_named("plugged XTEST pointer"));
    char name[] = "plugged";
    XIAddMasterInfo add{XIAddMaster, name, True, True};
    change(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo *>(&add), 1);
    // The request goes out on the test's own connection and could sit in Xlib's buffer while
    // changed() watches the other one. XSync sends it and waits until the server has handled it.
    XSync(dpy, False);
    ASSERT_TRUE(changed());
    EXPECT_TRUE(device_named("plugged XTEST pointer"));
    EXPECT_TRUE(device_named("plugged XTEST keyboard"));
    EXPECT_EQ(pi_pen_count(), 0);

    // Removing needs the numeric id, which the server assigned, so the pointer half of the new
    // master is looked up by name. If it is missing, master stays -1 and the assertion stops the
    // test before a wrong id is sent.
    int n = 0, master = -1;
    XIDeviceInfo *list = query(dpy, XIAllDevices, &n);
    for (int i = 0; list && i < n; i++)
        if (std::string(list[i].name) == "plugged pointer") master = list[i].deviceid;
    if (list) free_info(list);
    ASSERT_GE(master, 0);
    // XIFloating leaves devices attached to the removed master without one, so the two return ids
    // after it are not used.
    XIRemoveMasterInfo remove{XIRemoveMaster, master, XIFloating, 0, 0};
    change(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo *>(&remove), 1);
    XSync(dpy, False);
    ASSERT_TRUE(changed());
    EXPECT_FALSE(device_named("plugged XTEST pointer"));
    dlclose(xi);
}
