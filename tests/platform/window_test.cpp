/*
 * Runs the window layer on SDL's offscreen driver and checks which driver starts, how keys are
 * translated, what events a window reports, and its OpenGL, clipboard and cursor calls. The window
 * tests share a fixture that opens one 64 x 48 window at (-30, 20); many push hand-made SDL events
 * and compare what pw_poll gives back. Opening the window already queues a size and a move event,
 * so tests that count events drain those first. Video belongs to the process, not to a test:
 * TearDown destroys the window but leaves the driver running, so tests that need video stopped
 * call pw_shutdown themselves.
 */
#include "platform/input.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Keeps an environment variable away for a scope.
struct without_env {
    std::string name, value;
    bool had;
    explicit without_env(const char *n) : name(n)
    {
        const char *v = getenv(n);
        // Tells a variable that was unset from one set to an empty string: the second is put back
        // as empty, the first is left alone.
        had = v != nullptr;
        // Copied before unsetenv, since the pointer from getenv need not stay valid once the
        // environment changes.
        if (had) value = v;
        unsetenv(n);
    }
    ~without_env()
    {
        // A variable that was absent at the start is not removed here, so a test that sets it
        // inside the scope has to unset it itself.
        if (had) setenv(name.c_str(), value.c_str(), 1);
    }
};

// Polls until the layer has nothing more to give, so an empty result means that the events pushed
// so far led to no report.
std::vector<pw_event> drain()
{
    std::vector<pw_event> out;
    pw_event e;
    while (pw_poll(&e)) out.push_back(e);
    return out;
}

struct PlatformWindowTest : ::testing::Test {
    pw_window *w = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(pw_init(PW_DRIVER_OFFSCREEN));
        pw_window_params p{};
        p.title = u"t";
        // A negative x shows that places are carried as signed numbers; the move and hover tests
        // count on -30.
        p.x = -30;
        p.y = 20;
        p.width = 64;
        p.height = 48;
        p.framed = true;
        p.opengl = true;
        w = pw_window_create(&p);
        ASSERT_NE(w, nullptr);
    }
    void TearDown() override
    {
        pw_window_destroy(w);
        // Drops a clock set by a test, so that the next test does not run on a time that stands
        // still.
        pw_set_clock(nullptr);
    }
    // SDL copies the event into its own queue, so a temporary or a reused local can be passed.
    void push(const SDL_Event &e) { SDL_PushEvent(const_cast<SDL_Event *>(&e)); }
    // Carries the id of the fixture's window, without which the layer would drop the event as
    // another window's. d1 and d2 are x and y for a move, width and height for a size change.
    SDL_Event window_event(uint8_t what, int32_t d1 = 0, int32_t d2 = 0)
    {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = pw_window_event_id(w);
        e.window.event = what;
        e.window.data1 = d1;
        e.window.data2 = d2;
        return e;
    }
};

} // namespace

TEST(PlatformDriver, AutoTakesOffscreenWithoutADisplay)
{
    // An earlier test may have left a driver running; an empty driver name means that none is.
    pw_shutdown();
    EXPECT_STREQ(pw_driver(), "");
    without_env display("DISPLAY");
    without_env forced("SDL_VIDEODRIVER");
    ASSERT_TRUE(pw_init(PW_DRIVER_AUTO));
    EXPECT_STREQ(pw_driver(), "offscreen");
    EXPECT_EQ(pw_x11_display_name(), "");
    // The failed start also ends the offscreen driver that ran before it: the name is empty again
    // and polling gives nothing.
    EXPECT_FALSE(pw_init(PW_DRIVER_X11)); // no display to reach
    EXPECT_STREQ(pw_driver(), "");
    pw_event e;
    EXPECT_FALSE(pw_poll(&e));
}

// The desktop mode start-up takes without starting video is the one the
// offscreen driver gives once started, and only where it is the driver that
// would start.
TEST(PlatformDriver, OffscreenDesktopModeWithoutVideoIsTheDriversOwn)
{
    without_env display("DISPLAY");
    without_env forced("SDL_VIDEODRIVER");
    struct env_case {
        const char *display, *forced;
        bool answers;
    };
    // Empty strings count as unset, and a forced "offscreen" wins over a display such as ":99". A
    // display with nothing forced, or another driver forced, gets no answer.
    const env_case cases[] = {
        {nullptr, nullptr, true},     {"", "", true},          {":99", "offscreen", true},
        {nullptr, "offscreen", true}, {":99", nullptr, false}, {nullptr, "x11", false},
        {nullptr, "dummy", false},
    };
    for (const env_case &c : cases) {
        pw_shutdown();
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.forced ? setenv("SDL_VIDEODRIVER", c.forced, 1) : unsetenv("SDL_VIDEODRIVER");
        // The -1 shows whether a refused call wrote to its outputs: width must still hold it
        // afterwards.
        int32_t width = -1, height = -1, depth = -1;
        EXPECT_EQ(pw_offscreen_desktop_mode(&width, &height, &depth), c.answers)
            << (c.display ? c.display : "(none)") << " " << (c.forced ? c.forced : "(none)");
        // Asking for the mode must not start video as a side effect.
        EXPECT_FALSE(pw_video_running());
        if (!c.answers) {
            EXPECT_EQ(width, -1);
        }
    }
    // The last case leaves SDL_VIDEODRIVER at "dummy", which would make the next call refuse. The
    // scope guards would not remove it either if it was unset when the test began.
    unsetenv("DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    int32_t width = 0, height = 0, depth = 0;
    ASSERT_TRUE(pw_offscreen_desktop_mode(&width, &height, &depth));
    ASSERT_TRUE(pw_init(PW_DRIVER_OFFSCREEN));
    int32_t real_width = 0, real_height = 0, real_depth = 0;
    ASSERT_TRUE(pw_display_mode_get(&real_width, &real_height, &real_depth));
    EXPECT_EQ(width, real_width);
    EXPECT_EQ(height, real_height);
    EXPECT_EQ(depth, real_depth);
    // While video runs the driver itself answers.
    EXPECT_FALSE(pw_offscreen_desktop_mode(&width, &height, &depth));
}

// The cursor hidden or shaped while video is stopped is so once it starts.
TEST(PlatformDriver, CursorAskedForBeforeVideoIsAppliedWhenItStarts)
{
    pw_shutdown();
    EXPECT_FALSE(pw_video_running());
    // The show count works with video stopped too: it goes from 0 to -1 here and is back at 0
    // after the show below. The test relies on earlier tests having left it at 0.
    EXPECT_EQ(pw_cursor_show(false), -1);
    EXPECT_TRUE(pw_cursor_set_shape(PW_CURSOR_HAND));
    ASSERT_TRUE(pw_init(PW_DRIVER_OFFSCREEN));
    EXPECT_TRUE(pw_video_running());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    EXPECT_EQ(pw_cursor_shape(), PW_CURSOR_HAND);
    EXPECT_EQ(pw_cursor_show(true), 0);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    // The shape outlasts a stop and start of video, so it is put back to the arrow for the tests
    // that follow.
    EXPECT_TRUE(pw_cursor_set_shape(PW_CURSOR_ARROW));
}

TEST(PlatformKeys, ScancodesGiveVirtualKeysAndTheExtendedBit)
{
    struct key_case {
        SDL_Scancode sc;
        bool num_lock;
        int32_t key;
        bool extended;
    };
    // Keys that share a code are told apart by the extended bit: Return and keypad Enter are both
    // 13, but only Enter is extended. Keypad 7 is 103 with Num Lock and 36 without, the code of
    // Home, where it is Home that has the bit. The right Shift does not have it, unlike the right
    // Ctrl and Alt. Function keys count up from 112, so F15 is 112 + 14 = 126. Keys without a code
    // give 0.
    const key_case cases[] = {
        {SDL_SCANCODE_A, false, 65, false},          {SDL_SCANCODE_Z, false, 90, false},
        {SDL_SCANCODE_1, false, 49, false},          {SDL_SCANCODE_0, false, 48, false},
        {SDL_SCANCODE_RETURN, false, 13, false},     {SDL_SCANCODE_KP_ENTER, false, 13, true},
        {SDL_SCANCODE_LCTRL, false, 17, false},      {SDL_SCANCODE_RCTRL, false, 17, true},
        {SDL_SCANCODE_LALT, false, 18, false},       {SDL_SCANCODE_RALT, false, 18, true},
        {SDL_SCANCODE_LSHIFT, false, 16, false},     {SDL_SCANCODE_RSHIFT, false, 16, false},
        {SDL_SCANCODE_HOME, false, 36, true},        {SDL_SCANCODE_KP_7, false, 36, false},
        {SDL_SCANCODE_KP_7, true, 103, false},       {SDL_SCANCODE_KP_0, true, 96, false},
        {SDL_SCANCODE_KP_0, false, 45, false},       {SDL_SCANCODE_KP_PERIOD, true, 110, false},
        {SDL_SCANCODE_KP_PERIOD, false, 46, false},  {SDL_SCANCODE_KP_DIVIDE, false, 111, true},
        {SDL_SCANCODE_F1, false, 112, false},        {SDL_SCANCODE_F15, false, 126, false},
        {SDL_SCANCODE_F24, false, 135, false},       {SDL_SCANCODE_GRAVE, false, 192, false},
        {SDL_SCANCODE_LGUI, false, 91, true},        {SDL_SCANCODE_APPLICATION, false, 93, true},
        {SDL_SCANCODE_PRINTSCREEN, false, 44, true}, {SDL_SCANCODE_UNKNOWN, false, 0, false},
        {SDL_SCANCODE_MUTE, false, 0, false},
    };
    for (const key_case &c : cases) {
        pw_virtual_key vk = pw_scancode_virtual_key(c.sc, c.num_lock);
        EXPECT_EQ(vk.key, c.key) << "scancode " << c.sc;
        EXPECT_EQ(vk.extended, c.extended) << "scancode " << c.sc;
    }
}

TEST_F(PlatformWindowTest, CreationReportsSizeAndSignedPlaceOnce)
{
    std::vector<pw_event> got = drain();
    // Exactly two events, the size before the move, although nothing was pushed by the test.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, PW_EVENT_SIZE);
    EXPECT_EQ(got[0].size_kind, PW_SIZE_RESTORED);
    EXPECT_EQ(got[0].width, 64);
    EXPECT_EQ(got[0].height, 48);
    EXPECT_EQ(got[1].kind, PW_EVENT_MOVE);
    EXPECT_EQ(got[1].x, -30);
    EXPECT_EQ(got[1].y, 20);
    // The same place or size again is no change.
    push(window_event(SDL_WINDOWEVENT_MOVED, -30, 20));
    push(window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 64, 48));
    EXPECT_TRUE(drain().empty());
    // Another window's events are not ours.
    SDL_Event other = window_event(SDL_WINDOWEVENT_MOVED, 1, 2);
    // An id that is not the window's own; the place (1, 2) is new, so only the id can be the
    // reason for the silence.
    other.window.windowID = pw_window_event_id(w) + 100;
    push(other);
    EXPECT_TRUE(drain().empty());
}

TEST_F(PlatformWindowTest, SizeKindsFollowTheWindowState)
{
    drain();
    push(window_event(SDL_WINDOWEVENT_MINIMIZED));
    push(window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 10, 10)); // not while minimised
    push(window_event(SDL_WINDOWEVENT_MAXIMIZED));
    push(window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 80, 60));
    push(window_event(SDL_WINDOWEVENT_RESTORED));
    std::vector<pw_event> got = drain();
    // Five events go in and four come out, as the 10 x 10 size is dropped while minimised. The
    // maximise report therefore still has the old width of 64, and the 80 x 60 that follows keeps
    // the maximised kind.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].size_kind, PW_SIZE_MINIMIZED);
    EXPECT_EQ(got[1].size_kind, PW_SIZE_MAXIMIZED);
    EXPECT_EQ(got[1].width, 64);
    EXPECT_EQ(got[2].size_kind, PW_SIZE_MAXIMIZED);
    EXPECT_EQ(got[2].width, 80);
    EXPECT_EQ(got[3].size_kind, PW_SIZE_RESTORED);
}

TEST_F(PlatformWindowTest, KeysAddTheCharactersOfTranslation)
{
    drain();
    // Sets only the scancode and the modifiers, not SDL's key symbol, so the characters must come
    // from those two.
    auto key = [&](SDL_Scancode sc, uint16_t mod) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.windowID = pw_window_event_id(w);
        e.key.keysym.scancode = sc;
        e.key.keysym.mod = mod;
        push(e);
    };
    key(SDL_SCANCODE_RETURN, 0);
    key(SDL_SCANCODE_RETURN, KMOD_LCTRL);
    key(SDL_SCANCODE_BACKSPACE, KMOD_RCTRL);
    key(SDL_SCANCODE_Z, KMOD_LCTRL);
    key(SDL_SCANCODE_Z, KMOD_LCTRL | KMOD_LALT); // no character
    key(SDL_SCANCODE_TAB, 0);
    key(SDL_SCANCODE_ESCAPE, 0);
    key(SDL_SCANCODE_A, 0); // text comes as text
    std::vector<int32_t> chars;
    for (const pw_event &e : drain())
        if (e.kind == PW_EVENT_CHAR) chars.push_back(e.unit);
    // Eight keys give six characters. Ctrl turns Return from 13 into 10, Backspace into 127 and Z,
    // the 26th letter, into 26; Ctrl with Alt gives none, and a plain A waits for SDL's text
    // event.
    EXPECT_EQ(chars, (std::vector<int32_t>{13, 10, 127, 26, 9, 27}));
}

// The pointer outside the client area is heard of only while a button is held.
TEST_F(PlatformWindowTest, MovesOutsideTheClientAreaComeOnlyWithAButtonHeld)
{
    drain();
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    m.motion.windowID = pw_window_event_id(w);
    // The client area covers x 0 to 63 and y 0 to 47, so 64 and 48 are the first places outside
    // it.
    for (auto [x, y] : {std::pair{64, 10}, {10, 48}, {-1, 10}, {799, 599}}) {
        m.motion.x = x;
        m.motion.y = y;
        push(m);
        EXPECT_TRUE(drain().empty()) << x << ", " << y;
    }
    // The event still holds the last point of the loop, (799, 599), which is now reported as it
    // is, not clamped to the window.
    m.motion.state = SDL_BUTTON_LMASK;
    push(m);
    std::vector<pw_event> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, 799);
    m.motion.state = 0;
    // The last pixel inside, (63, 47), is reported without a button.
    m.motion.x = 63;
    m.motion.y = 47;
    push(m);
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(PlatformWindowTest, HoverComesOnceAfterTheRestTime)
{
    // Static so that the lambda can read it without a capture, which a plain function pointer
    // needs. It is set in a separate statement because a static's initialiser runs only once, even
    // if the test is repeated.
    static uint32_t now;
    now = 500;
    pw_set_clock([] { return now; });
    drain();
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    m.motion.windowID = pw_window_event_id(w);
    m.motion.x = 9;
    m.motion.y = 11;
    push(m);
    std::vector<pw_event> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, PW_EVENT_MOUSE_MOVE);
    // Screen places are the window's place plus the client place: -30 + 9 = -21 and 20 + 11 = 31.
    EXPECT_EQ(got[0].screen_x, -30 + 9);
    EXPECT_EQ(got[0].screen_y, 20 + 11);
    now = 10000;
    EXPECT_TRUE(drain().empty()); // nobody asked
    // The rest time counts from this request, not from the last move: one millisecond short of
    // PW_HOVER_MS gives nothing, the next one gives the hover at the pointer's last place. One
    // request gives one hover, however long the pointer rests.
    pw_track_mouse(w);
    now += PW_HOVER_MS - 1;
    EXPECT_TRUE(drain().empty());
    now += 1;
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, PW_EVENT_HOVER);
    EXPECT_EQ(got[0].x, 9);
    EXPECT_EQ(got[0].y, 11);
    now += 5000;
    EXPECT_TRUE(drain().empty());
}

TEST_F(PlatformWindowTest, OffscreenShowingReportsWhatAWindowManagerWould)
{
    drain();
    // Each step leaves the state the step before it set, beginning from a restored window, so each
    // has one change to report.
    const std::pair<pw_show, int32_t> steps[] = {{PW_SHOW_MAXIMIZED, PW_SIZE_MAXIMIZED},
                                                 {PW_SHOW_MINIMIZED, PW_SIZE_MINIMIZED},
                                                 {PW_SHOW_NORMAL, PW_SIZE_RESTORED}};
    for (auto [how, kind] : steps) {
        ASSERT_TRUE(pw_window_show(w, how));
        std::vector<pw_event> got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, PW_EVENT_SIZE);
        EXPECT_EQ(got[0].size_kind, kind);
    }
    EXPECT_FALSE(pw_window_show(nullptr, PW_SHOW_NORMAL));
    pw_window_set_client_position(w, 5, -6);
    std::vector<pw_event> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, PW_EVENT_MOVE);
    EXPECT_EQ(got[0].y, -6);
}

TEST_F(PlatformWindowTest, OneWindowAtATime)
{
    pw_window_params p{};
    p.width = p.height = 10;
    // The fixture's window is still open, so a second one is refused even with valid parameters.
    EXPECT_EQ(pw_window_create(&p), nullptr);
    EXPECT_EQ(pw_window_create(nullptr), nullptr);
}

TEST_F(PlatformWindowTest, OffscreenOpenGLDrawsAndReadsBack)
{
    // Asked for, the OpenGL window is made at the first context.
    EXPECT_FALSE(pw_window_has_opengl(w));
    // The fixture's opengl flag only allows this; the window has no OpenGL until it is enabled,
    // which must come before a context is made.
    ASSERT_TRUE(pw_window_enable_opengl(w));
    ASSERT_TRUE(pw_window_has_opengl(w));
    pw_gl_context c = pw_gl_context_create(w);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(pw_gl_make_current(w, c));
    auto clear_color =
        reinterpret_cast<void (*)(float, float, float, float)>(pw_gl_proc_address("glClearColor"));
    auto clear = reinterpret_cast<void (*)(unsigned)>(pw_gl_proc_address("glClear"));
    auto read = reinterpret_cast<void (*)(int, int, int, int, unsigned, unsigned, void *)>(
        pw_gl_proc_address("glReadPixels"));
    // The functions are looked up by name at run time, so all three are checked before the first
    // call.
    ASSERT_TRUE(clear_color && clear && read);
    clear_color(1.0f, 0.0f, 1.0f, 1.0f);
    clear(0x4000);
    uint8_t px[4] = {};
    // Read before the swap, as the back buffer's content is undefined after it. Full and zero
    // channels convert exactly, so 1, 0, 1 must read back as 255, 0, 255.
    read(3, 3, 1, 1, 0x1908 /* RGBA */, 0x1401 /* unsigned byte */, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 255);
    pw_gl_swap(w);
    // The context goes before TearDown destroys the window it was made for.
    pw_gl_context_delete(c);
}

TEST_F(PlatformWindowTest, DisplayModesOfferTheDesktopOnly)
{
    int32_t dw = 0, dh = 0, depth = 0;
    ASSERT_TRUE(pw_display_mode_get(&dw, &dh, &depth));
    EXPECT_GT(dw, 0);
    EXPECT_GT(depth, 0);
    // A depth of 0 leaves the depth open; any other value has to match the desktop's.
    EXPECT_TRUE(pw_display_mode_set(dw, dh, 0));
    EXPECT_TRUE(pw_display_mode_set(dw, dh, depth));
    EXPECT_FALSE(pw_display_mode_set(dw, dh, depth + 1));
    EXPECT_FALSE(pw_display_mode_set(dw - 1, dh, 0));
    EXPECT_FALSE(pw_display_mode_set(0, 0, 0));
}

TEST_F(PlatformWindowTest, ClipboardKeepsUtf16TextWithoutADisplay)
{
    // The last character lies outside the 16-bit range and takes a surrogate pair, so the text is
    // four units long and both halves must survive.
    EXPECT_TRUE(pw_clipboard_set_text(u"x\u00e9\U0001F600"));
    EXPECT_EQ(pw_clipboard_text(), u"x\u00e9\U0001F600");
    // Null empties the clipboard rather than failing.
    EXPECT_TRUE(pw_clipboard_set_text(nullptr));
    EXPECT_EQ(pw_clipboard_text(), u"");
    EXPECT_FALSE(pw_message_box(w, u"title", u"text", PW_MESSAGE_ERROR));
}

TEST_F(PlatformWindowTest, CursorShowCountAndClipping)
{
    int32_t start = pw_cursor_show_count();
    EXPECT_EQ(pw_cursor_show(false), start - 1);
    EXPECT_EQ(pw_cursor_show(false), start - 2);
    // The cursor shows only while the count is 0 or more. Two hides from 0 give -2, so it takes
    // two shows to bring it back.
    EXPECT_EQ(pw_cursor_visible(), start - 2 >= 0);
    EXPECT_EQ(pw_cursor_show(true), start - 1);
    EXPECT_EQ(pw_cursor_show(true), start);
    EXPECT_FALSE(pw_cursor_clip(nullptr, 0, 0, 1, 1));
    EXPECT_FALSE(pw_cursor_clip(w, 0, 0, -1, 1));
    // Nothing was clipped, as both calls above were refused; a release must cope with that.
    pw_cursor_clip_release(w);
    EXPECT_FALSE(pw_mouse_capture(nullptr, true));
}

TEST(PlatformInput, NothingOpensWithoutADisplay)
{
    // A null and an empty display name are both refused, and the calls below then answer false or
    // 0 instead of needing an open connection.
    EXPECT_FALSE(pi_open(nullptr));
    EXPECT_FALSE(pi_open(""));
    EXPECT_FALSE(pi_is_open());
    EXPECT_FALSE(pi_register());
    EXPECT_EQ(pi_device_count(), 0);
    pi_device_info d;
    EXPECT_FALSE(pi_device(0, &d));
    pi_event e;
    EXPECT_FALSE(pi_poll(&e));
}
