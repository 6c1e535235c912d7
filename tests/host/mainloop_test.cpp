// The main loop and the frame tick. The loop cases run the real start-up
// with a script of their own, headless, each in a child process (start-up
// runs once per process); the child exits 0 when every check held and
// names the first one that failed otherwise.
#include "host/mainloop.h"

#include "app/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/vm.h"
#include "host/startup.h"
#include "host/classes/system_class.h"
#include "host/window.h"
#include "platform/os_helpers.h"
#include "render/context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// ---- statistics ----

TEST(FpsOverlay, LineWithoutFramesDividesNothing)
{
    char line[256];
    fps_overlay_format(line, sizeof line, 0, 3, 4096, 900);
    EXPECT_STREQ(line, "Frames/sec: 0  Texture objects: 3  Level 0 Texels: 4096  Primitives/frame: 0.0");
    fps_overlay_format(line, sizeof line, 50, 0, 0, 125);
    EXPECT_STREQ(line, "Frames/sec: 50  Texture objects: 0  Level 0 Texels: 0  Primitives/frame: 2.5");
}

int frames_in_line()
{
    char line[256];
    fps_overlay_text(line, sizeof line);
    int frames = -1;
    return sscanf(line, "Frames/sec: %d", &frames) == 1 ? frames : -1;
}

// Counting goes on while the timer takes the counts: nothing is lost.
TEST(FpsOverlay, CountsTakenWhileCountingAreNeverLost)
{
    const int total = 200000;
    render_init();
    int32_t frames = 0, primitives = 0;
    render_take_counters(&frames, &primitives);
    std::thread counter([] {
        for (int i = 0; i < total; i++) {
            render_global->frames.fetch_add(1);
            render_global->primitives.fetch_add(2);
        }
    });
    long taken = 0;
    for (int i = 0; i < 1000; i++) {
        fps_overlay_update();
        taken += frames_in_line();
    }
    counter.join();
    fps_overlay_update();
    taken += frames_in_line();
    EXPECT_EQ(taken, total);
    EXPECT_EQ(render_global->frames.load(), 0);
    EXPECT_EQ(render_global->primitives.load(), 0);
    render_free();
}

int progress_calls;
int32_t progress_elapsed;
void progress_slot(int32_t elapsed, int32_t, int32_t, int32_t)
{
    progress_calls++;
    progress_elapsed = elapsed;
}

TEST(WindowPumpProgress, CallsTheSlotOnlyAfterMoreThanTwentyMilliseconds)
{
    window_state_new();
    window_pump_progress(); // without a slot: nothing
    window_set_callback(WINDOW_SLOT_PROGRESS, progress_slot);
    sleep_ms(25);
    window_pump_progress();
    EXPECT_EQ(progress_calls, 1);
    EXPECT_GT(progress_elapsed, 20);
    window_pump_progress(); // right after: too soon
    EXPECT_EQ(progress_calls, 1);
    window_set_callback(WINDOW_SLOT_PROGRESS, nullptr);
    window_state_free();
}

// ---- the loop, in child processes ----

std::string child_dir; // the child's folder, removed when it ends

[[noreturn]] void child_finish(int code)
{
    if (!child_dir.empty()) {
        if (chdir("/") != 0) code = 2;
        if (system(("rm -rf '" + child_dir + "'").c_str()) != 0) code = 2;
    }
    _exit(code);
}

#define CHILD_CHECK(condition)                                                                               \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition);                          \
            child_finish(1);                                                                                 \
        }                                                                                                    \
    } while (0)

// Starts the program on the script in a folder of its own.
void child_start(const char *script)
{
    char tmpl[] = "/tmp/mainloop_test.XXXXXX";
    CHILD_CHECK(mkdtemp(tmpl) != nullptr);
    std::string dir = tmpl;
    child_dir = dir;
    for (const char *sub : {"/config", "/data", "/run", "/home"}) mkdir((dir + sub).c_str(), 0700);
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    unsetenv("DISPLAY");
    CHILD_CHECK(chdir(dir.c_str()) == 0);
    FILE *f = fopen("app.t", "w");
    CHILD_CHECK(f != nullptr);
    fputs(script, f);
    fclose(f);
    char arg0[] = "tesmor", arg1[] = "app.t";
    char *argv[] = {arg0, arg1, nullptr};
    CHILD_CHECK(startup_begin(2, argv, register_all_classes) == STARTUP_RUN);
    CHILD_CHECK(system_global != nullptr && window_global != nullptr);
}

// Loop passes until the condition holds (at most about ten seconds).
template <typename F>
bool passes_until(F condition)
{
    for (int i = 0; i < 2000; i++) {
        if (condition()) return true;
        if (main_loop_pass()) return false;
    }
    return condition();
}

const char *counting_script = "system.progress_bar_x = 0\n"
                              "system.progress_bar_y = 0\n"
                              "int32 ticks = 0\n"
                              "method on_tick()\n"
                              "  ticks = ticks + 1\n"
                              "  system.progress_bar_x = ticks\n"
                              "end method\n"
                              "method on_minimize()\n"
                              "  system.progress_bar_y = system.progress_bar_y + 1\n"
                              "end method\n";

int32_t ticks()
{
    return system_global->progress_bar_x;
}

TEST(MainLoopDeathTest, CloseRequestGoesToTheOnQuitHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            child_start("int32 quits = 0\n"
                        "method on_quit()\n"
                        "  quits = quits + 1\n"
                        "  system.progress_bar_y = quits\n"
                        "  if quits == 2\n"
                        "    system.quit()\n"
                        "  end if\n"
                        "end method\n");
            system_object *s = system_global;
            CHILD_CHECK(s->progress_bar_y == 20);
            window_global->close_request = 1;
            CHILD_CHECK(passes_until([&] { return s->progress_bar_y == 1; }));
            // The script decides: the window stays and the loop goes on.
            CHILD_CHECK(window_global->quit == 0 && window_global->close_request == 0);
            CHILD_CHECK(window_global->state == WINDOW_NORMAL);
            window_global->close_request = 1;
            CHILD_CHECK(main_loop() == 0);
            CHILD_CHECK(s->progress_bar_y == 2);
            CHILD_CHECK(window_global->state == WINDOW_CLOSED && window_global->handle == nullptr);
            startup_end();
            child_finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

bool client_rect_is(const pw_window *window, int32_t x, int32_t y, int32_t width, int32_t height)
{
    int32_t at_x = 0, at_y = 0, w = 0, h = 0;
    pw_window_client_rect(window, &at_x, &at_y, &w, &h);
    return at_x == x && at_y == y && w == width && h == height;
}

// Without a display the window opens with the first frame, with the
// geometry and title the top-level code set before it; until then the
// script reads what it stored, and the desktop mode was there from the start.
TEST(MainLoopDeathTest, WindowOpensAtTheFirstFrameWithWhatWasSetBefore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            child_start("system.window_width = 320\n"
                        "system.window_height = 200\n"
                        "system.window_x = 30\n"
                        "system.window_y = 40\n"
                        "system.window_title = \"Early\"\n"
                        "system.progress_bar_x = system.desktop_width\n"
                        "system.progress_bar_y = system.desktop_height\n");
            system_object *s = system_global;
            window_record *w = window_global;
            CHILD_CHECK(w->handle == nullptr && w->open_pending == 1 && w->state == WINDOW_NORMAL);
            CHILD_CHECK(s->progress_bar_x == 1024 && s->progress_bar_y == 768);
            CHILD_CHECK(w->width == 320 && w->height == 200 && w->x == 30 && w->y == 40);
            CHILD_CHECK(s->window_width == 320 && s->window_x == 30);
            CHILD_CHECK(!main_loop_pass());
            CHILD_CHECK(w->handle != nullptr && w->open_pending == 0 && w->state == WINDOW_NORMAL);
            CHILD_CHECK(client_rect_is(w->handle, 30, 40, 320, 200));
            CHILD_CHECK(passes_until([&] { return s->window_width == 320 && s->window_y == 40; }));
            window_request_quit();
            CHILD_CHECK(main_loop() == 0);
            CHILD_CHECK(w->handle == nullptr);
            startup_end();
            child_finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A program that quits before its first frame never opens a window.
TEST(MainLoopDeathTest, QuitBeforeTheFirstFrameOpensNoWindow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            child_start("system.quit()\n");
            CHILD_CHECK(window_global->handle == nullptr);
            CHILD_CHECK(main_loop() == 0);
            CHILD_CHECK(window_global->handle == nullptr && window_global->open_pending == 0);
            CHILD_CHECK(window_global->state == WINDOW_CLOSED && !pw_video_running());
            startup_end();
            child_finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainLoopDeathTest, CloseRequestWithoutHandlerEndsTheLoopOnTheNextPass)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            child_start(counting_script);
            window_global->close_request = 1;
            CHILD_CHECK(!main_loop_pass());
            CHILD_CHECK(window_global->quit == 1);
            CHILD_CHECK(main_loop_pass());
            CHILD_CHECK(window_global->state == WINDOW_CLOSED);
            startup_end();
            child_finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainLoopDeathTest, MinimisedWindowGetsNoTicks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            child_start(counting_script);
            system_object *s = system_global;
            CHILD_CHECK(passes_until([&] { return ticks() >= 2; }));
            CHILD_CHECK(window_minimize() == 0);
            CHILD_CHECK(window_global->state == WINDOW_MINIMIZED);
            int32_t before = ticks();
            uint32_t clock_before = vm_clock();
            int32_t start = clock_ms();
            // Messages are still served: the window layer's report of the
            // change reaches the system object.
            while (clock_ms() - start < 150) CHILD_CHECK(!main_loop_pass());
            CHILD_CHECK(ticks() == before);
            CHILD_CHECK(vm_clock() == clock_before);
            CHILD_CHECK(s->window_state == 1);
            CHILD_CHECK(window_restore() == 0);
            CHILD_CHECK(passes_until([&] { return ticks() > before; }));
            CHILD_CHECK(s->window_state == 0);
            // on_minimize was posted while minimised and ran with the first
            // tick after the restore.
            CHILD_CHECK(s->progress_bar_y == 1);
            window_request_quit();
            CHILD_CHECK(main_loop() == 0);
            startup_end();
            child_finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MainLoopDeathTest, TickComesTwentyMillisecondsAfterTheLastAndAdvancesTheClock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            child_start(counting_script);
            system_object *s = system_global;
            CHILD_CHECK(vm_program_started());
            // The top-level code's end is the time of the first tick's start.
            CHILD_CHECK(uint32_t(clock_ms()) - s->last_tick_time < 1000);
            int32_t before = ticks();
            s->last_tick_time = uint32_t(clock_ms());
            app_idle_tick(0, 0, 0, 0);
            CHILD_CHECK(ticks() == before);

            uint32_t clock_before = vm_clock();
            s->last_tick_time = uint32_t(clock_ms()) - 45;
            app_idle_tick(0, 0, 0, 0);
            CHILD_CHECK(ticks() == before + 1);
            CHILD_CHECK(s->tick_delta >= 45);
            CHILD_CHECK(vm_clock() == clock_before + s->tick_delta);

            // The geometry handlers write the system object back.
            app_window_resize(640, 480, 0, 0);
            app_window_move(3, 4, 0, 0);
            CHILD_CHECK(s->window_width == 640 && s->window_height == 480);
            CHILD_CHECK(s->window_x == 3 && s->window_y == 4);
            app_window_maximize(0, 0, 0, 0);
            CHILD_CHECK(s->window_state == 2);
            app_window_minimize(0, 0, 0, 0);
            CHILD_CHECK(s->window_state == 1);
            CHILD_CHECK(event_queue_count() == 1); // on_minimize, bound by the script
            app_window_restore(0, 0, 0, 0);
            CHILD_CHECK(s->window_state == 0);
            s->last_tick_time = uint32_t(clock_ms());
            app_idle_tick(0, 0, 0, 0); // no tick, but the queue is dispatched
            CHILD_CHECK(event_queue_count() == 0 && s->progress_bar_y == 1);
            startup_end();
            child_finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A still scene is drawn once; a store from script code, a tween and an
// exposed window each bring frames, and on_tick runs on while nothing is
// drawn. The test asks through system.progress_bar_y: 1 moves the picture
// once, 2 starts a tween, which answers 3 once it has arrived.
const char *still_script = "instance image pic\n"
                           "end instance\n"
                           "pic.x = 10\n"
                           "int32 ticks = 0\n"
                           "method on_tick()\n"
                           "  ticks = ticks + 1\n"
                           "  system.progress_bar_x = ticks\n"
                           "  if system.progress_bar_y == 1\n"
                           "    pic.x = pic.x + 1\n"
                           "    system.progress_bar_y = 0\n"
                           "  end if\n"
                           "  if system.progress_bar_y == 2\n"
                           "    pic.x = 60 in 100 tween linear\n"
                           "    system.progress_bar_y = 4\n"
                           "  end if\n"
                           "  if system.progress_bar_y == 4 and pic.x == 60\n"
                           "    system.progress_bar_y = 3\n"
                           "  end if\n"
                           "end method\n";

// Passes until `count` more ticks ran; the frames drawn meanwhile.
uint64_t frames_over_ticks(int32_t count)
{
    const uint64_t frames = main_loop_frames_drawn();
    const int32_t until = ticks() + count;
    CHILD_CHECK(passes_until([&] { return ticks() >= until; }));
    return main_loop_frames_drawn() - frames;
}

TEST(MainLoopDeathTest, StillSceneIsDrawnOnceAndChangesDrawItAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            child_start(still_script);
            system_object *s = system_global;
            s->progress_bar_y = 0;
            CHILD_CHECK(passes_until([&] { return main_loop_frames_drawn() >= 1 && ticks() >= 2; }));
            // Settled: loading and the first frames are over.
            int settle = 0;
            while (frames_over_ticks(3) != 0) CHILD_CHECK(++settle < 10);
            // Nothing changes: no frame, while the ticks go on.
            CHILD_CHECK(frames_over_ticks(5) == 0);

            s->progress_bar_y = 1; // one store to the picture from script code
            CHILD_CHECK(passes_until([&] { return s->progress_bar_y == 0; }));
            CHILD_CHECK(frames_over_ticks(4) == 1);

            // The window is exposed: drawn once more, though nothing changed.
            pw_event paint{};
            paint.kind = PW_EVENT_PAINT;
            window_procedure(window_global->handle, &paint);
            CHILD_CHECK(frames_over_ticks(4) == 1);
            app_window_resize(window_global->width, window_global->height, 0, 0);
            CHILD_CHECK(frames_over_ticks(4) == 1);

            // A tween draws a frame for each of its steps, then stops.
            const uint64_t before = main_loop_frames_drawn();
            s->progress_bar_y = 2;
            CHILD_CHECK(passes_until([&] { return s->progress_bar_y == 3; }));
            CHILD_CHECK(main_loop_frames_drawn() - before >= 3);
            frames_over_ticks(2); // the frame of the last step
            CHILD_CHECK(frames_over_ticks(5) == 0);
            window_request_quit();
            CHILD_CHECK(main_loop() == 0);
            startup_end();
            child_finish(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
