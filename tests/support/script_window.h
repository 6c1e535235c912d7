// A script run as the runtime runs one, for the tests that drive it with
// injected window events: in a folder of its own (test_folder_new; the test
// writes the files the script reads there), the start-up on the offscreen video
// driver with the log captured, passes of the main loop, and the quit that
// gives the log back and removes the folder.
#pragma once
#include "app/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/mouse_route.h"
#include "host/mainloop.h"
#include "host/startup.h"
#include "host/window.h"
#include "support/offscreen_gl.h"
#include "support/test_files.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Drawing, pumping and dispatching: n passes of the main loop.
inline void script_window_passes(int n)
{
    for (int i = 0; i < n; i++) main_loop_pass();
}

// Writes the script as start.t in the folder and starts it as the runtime
// would, its window open and stderr captured; three passes follow, so that
// the first frame is drawn before the test injects events.
inline void script_window_start(const std::string &dir, const char *script)
{
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/start.t";
    ASSERT_NO_FATAL_FAILURE(write_file(path, script));
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    // The start-up makes the window record a run starts with, not the one an
    // earlier run of the process quit; neither its queued events, its event
    // handlers nor its mouse routes reach this one.
    window_state_free();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (int32_t e = 0; e < EVENT_COUNT; e++) event_row_of(e)->bindings = nullptr;
    mouse_route_reset();
    testing::internal::CaptureStderr();
    char arg0[] = "tesmor";
    std::string arg1 = path;
    char *argv[] = {arg0, arg1.data(), nullptr};
    ASSERT_EQ(startup_begin(2, argv, register_all_classes), STARTUP_RUN);
    ASSERT_NE(window_global, nullptr);
    window_realize(); // start-up leaves the window to its first use
    ASSERT_NE(window_global->handle, nullptr);
    keep_gl_driver_loaded();
    script_window_passes(3);
}

// Quits the script, ends the run and removes the folder: the captured log.
inline std::string script_window_finish(const std::string &dir)
{
    window_request_quit();
    script_window_passes(1);
    startup_end();
    std::string log = testing::internal::GetCapturedStderr();
    test_folder_remove(dir);
    return log;
}
