// Main loop, frame tick, window geometry handlers and frame statistics.
#include "host/mainloop.h"

#include "engine/events.h"
#include "engine/timers.h"
#include "engine/tween.h"
#include "engine/vm.h"
#include "host/activex_pipe.h"
#include "host/input.h"
#include "host/os_helpers.h"
#include "host/system_class.h"
#include "host/window.h"
#include "media/sound.h"

#include <cstdio>
#include <cstring>
#include <mutex>

render_statistics render_stats;

static const uint32_t MAINLOOP_TICK_MS = 20;
static const uint32_t MAINLOOP_PROGRESS_MS = 20;
static const uint32_t MAINLOOP_ACTIVE_SLEEP_MS = 5;
static const uint32_t MAINLOOP_INACTIVE_SLEEP_MS = 100;

static uint32_t mainloop_progress_time;  // last call of slot 23 through window_pump_progress

static std::mutex mainloop_fps_lock;
static char mainloop_fps_line[256];

static bool mainloop_shown(const window_record *w)
{
    return w->state == WINDOW_NORMAL || w->state == WINDOW_MAXIMIZED;
}

bool main_loop_pass()
{
    window_record *w = window_global;
    if (!w || w->quit) {
        // The render device is released with the window once a renderer exists.
        window_close();
        return true;
    }
    if (w->close_request) {
        // With an on_quit handler the script decides whether to quit.
        if (event_has_handlers(EVENT_ON_QUIT)) {
            w->close_request = 0;
            post_on_quit();
        } else {
            w->quit = 1;
        }
    }
    // Frames are drawn here, while shown, once a renderer exists.
    pump_messages();
    if (mainloop_shown(w)) window_call(WINDOW_SLOT_IDLE);
    sound_system_update();
    // A host control may hand over script text to evaluate.
    activex_pipe_poll();
    if (!w->vsync) sleep_ms(w->inactive ? MAINLOOP_INACTIVE_SLEEP_MS : MAINLOOP_ACTIVE_SLEEP_MS);
    return false;
}

int main_loop()
{
    while (!main_loop_pass()) {
    }
    return 0;
}

// ---- frame tick ----

void app_idle_tick(int32_t, int32_t, int32_t, int32_t)
{
    if (!vm_program_started()) return;
    system_object *s = system_global;
    uint32_t now = uint32_t(clock_ms());
    if (s) {
        uint32_t passed = now - s->last_tick_time;
        if (passed >= MAINLOOP_TICK_MS) {
            s->last_tick_time = now;
            s->tick_delta = passed;
            vm_set_clock(vm_clock() + passed);
            post_on_tick();
            vm_timed_queue_run_due();
            tween_update();
            timers_tick();
            // Webcam sources are polled here once they exist.
        }
    }
    events_dispatch();
}

void mainloop_program_started()
{
    if (system_global) system_global->last_tick_time = uint32_t(clock_ms());
}

void window_pump_progress()
{
    window_record *w = window_global;
    if (!w || !w->callbacks.slot[WINDOW_SLOT_PROGRESS]) return;
    uint32_t now = uint32_t(clock_ms());
    uint32_t passed = now - mainloop_progress_time;
    if (passed <= MAINLOOP_PROGRESS_MS) return;
    mainloop_progress_time = now;
    w->callbacks.slot[WINDOW_SLOT_PROGRESS](int32_t(passed), 0, 0, 0);
}

void mainloop_pump()
{
    pump_messages();
    window_pump_progress();
}

// ---- window geometry ----

// The glyph caches of the fonts are dropped here once the font layer exists.
void app_render_reset(int32_t, int32_t, int32_t, int32_t) {}

void app_window_resize(int32_t width, int32_t height, int32_t, int32_t)
{
    if (system_global) {
        system_global->window_width = width;
        system_global->window_height = height;
    }
    // The viewport follows the client size once a render context exists.
}

void app_window_move(int32_t x, int32_t y, int32_t, int32_t)
{
    if (!system_global) return;
    system_global->window_x = x;
    system_global->window_y = y;
}

void app_window_minimize(int32_t, int32_t, int32_t, int32_t)
{
    if (system_global) system_global->window_state = 1;
    post_on_minimize();
}

void app_window_maximize(int32_t, int32_t, int32_t, int32_t)
{
    if (system_global) system_global->window_state = 2;
    post_on_maximize();
}

void app_window_restore(int32_t, int32_t, int32_t, int32_t)
{
    if (system_global) system_global->window_state = 0;
    post_on_resize();
}

// ---- statistics ----

void fps_overlay_format(char *out, size_t size, int32_t frames, int32_t texture_objects, int64_t level0_texels,
                        int64_t primitives)
{
    double per_frame = frames > 0 ? double(primitives) / double(frames) : 0.0;
    snprintf(out, size, "Frames/sec: %d  Texture objects: %d  Level 0 Texels: %d  Primitives/frame: %.1f", frames,
             texture_objects, int32_t(level0_texels), per_frame);
}

void fps_overlay_update()
{
    // Each count is taken and zeroed in one step, so nothing the main thread
    // counts meanwhile is lost.
    int32_t frames = render_stats.frames.exchange(0);
    int64_t primitives = render_stats.primitives.exchange(0);
    char line[sizeof mainloop_fps_line];
    fps_overlay_format(line, sizeof line, frames, render_stats.texture_objects.load(),
                       render_stats.level0_texels.load(), primitives);
    std::lock_guard<std::mutex> guard(mainloop_fps_lock);
    memcpy(mainloop_fps_line, line, sizeof line);
}

void fps_overlay_text(char *out, size_t size)
{
    if (!out || size == 0) return;
    std::lock_guard<std::mutex> guard(mainloop_fps_lock);
    snprintf(out, size, "%s", mainloop_fps_line);
}
