// Main loop, frame tick, window geometry handlers and frame statistics.
#include "host/mainloop.h"

#include "engine/machine/events.h"
#include "engine/log.h"
#include "engine/machine/timers.h"
#include "engine/library/tween.h"
#include "engine/machine/vm.h"
#include "host/activex_pipe.h"
#include "host/classes/http_class.h"
#include "host/input.h"
#include "host/classes/network_class.h"
#include "platform/os_helpers.h"
#include "host/classes/system_class.h"
#include "host/window.h"
#include "media/sound.h"
#include "media/webcam.h"
#include "platform/os.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/image.h"
#include "render/redraw.h"
#include "render/scene.h"
#include "render/texture.h"
#include "scene/font.h"
#include "scene/shape.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

static const uint32_t MAINLOOP_TICK_MS = 20;
static const uint32_t MAINLOOP_PROGRESS_MS = 20;
static const uint32_t MAINLOOP_ACTIVE_SLEEP_MS = 5;
static const uint32_t MAINLOOP_INACTIVE_SLEEP_MS = 100;
static const int32_t MAINLOOP_DEFAULT_REFRESH_HZ = 60;
// Frames presented back to back that tell whether the swap waits for the
// vertical blank: it does when they came at least 6/10 of a refresh apart.
static const int32_t MAINLOOP_SYNC_PROBE_FRAMES = 30;

static uint64_t mainloop_frame_due_ns;    // with vertical sync: when the next pass may begin
static uint64_t mainloop_last_present_ns; // the last frame presented back to back, 0 none
static uint64_t mainloop_probe_ns;        // the intervals measured so far
static int32_t mainloop_probe_frames;
static int8_t mainloop_swap_waits = -1; // -1 not yet known
static int32_t mainloop_refresh_hz;     // the display's, once known
static uint64_t mainloop_frames;        // frames drawn by the loop

static uint32_t mainloop_progress_time; // last call of slot 23 through window_pump_progress

static std::mutex mainloop_fps_lock;
static char mainloop_fps_line[256];
static uint32_t mainloop_fps_serial; // counts the lines made, under the lock

static bool mainloop_shown(const window_record *w)
{
    return w->state == WINDOW_NORMAL || w->state == WINDOW_MAXIMIZED;
}

static void mainloop_show_fps();

// One frame of the scene from the root visual object, when it would show
// something the last one did not (true); else the window keeps the last one.
static bool mainloop_draw_frame()
{
    object_header *root = render_scene_root();
    if (!render_redraw_needed(root)) return false;
    render_redraw_begin();
    render_begin_frame();
    render_scene_current_viewport(root, true);
    render_end_frame();
    render_redraw_done(root);
    mainloop_frames++;
    return true;
}

uint64_t main_loop_frames_drawn()
{
    return mainloop_frames;
}

// Nothing to draw: the loop waits for the window's next event, at most until
// the next tick is due, when script time moves on.
static void mainloop_idle_wait()
{
    mainloop_last_present_ns = 0; // the next frame is not presented back to back
    uint32_t wait = MAINLOOP_TICK_MS;
    if (system_global && vm_program_started()) {
        const uint32_t passed = uint32_t(clock_ms()) - system_global->last_tick_time;
        wait = passed < MAINLOOP_TICK_MS ? MAINLOOP_TICK_MS - passed : 0;
    }
    if (wait > 0) pw_wait(wait);
}

// With vertical sync the presentation paces the loop. Where the swap does
// not wait (a virtual display answers at once), the loop sleeps to the
// display's refresh rate instead of spinning. Which of the two holds is
// measured on the first frames presented back to back.
static void mainloop_pace(bool drawn)
{
    const uint64_t now = os_monotonic_ns();
    if (mainloop_refresh_hz <= 0) mainloop_refresh_hz = pw_display_refresh_rate();
    const int32_t hz = mainloop_refresh_hz > 0 ? mainloop_refresh_hz : MAINLOOP_DEFAULT_REFRESH_HZ;
    const uint64_t period = 1000000000ull / uint64_t(hz);
    if (mainloop_swap_waits < 0) {
        if (drawn && mainloop_last_present_ns) {
            mainloop_probe_ns += now - mainloop_last_present_ns;
            if (++mainloop_probe_frames == MAINLOOP_SYNC_PROBE_FRAMES)
                mainloop_swap_waits = mainloop_probe_ns / uint64_t(mainloop_probe_frames) >= period * 6 / 10;
        }
        mainloop_last_present_ns = drawn ? now : 0;
        mainloop_frame_due_ns = now;
        if (mainloop_swap_waits < 0) return;
    }
    if (drawn && mainloop_swap_waits == 1) {
        mainloop_frame_due_ns = now + period;
        return;
    }
    mainloop_frame_due_ns += period;
    // Behind by more than a frame (a long pass): the count starts again now.
    if (mainloop_frame_due_ns + period < now) mainloop_frame_due_ns = now;
    if (mainloop_frame_due_ns > now) sleep_ms(uint32_t((mainloop_frame_due_ns - now) / 1000000));
}

bool main_loop_pass()
{
    window_record *w = window_global;
    if (w && os_quit_requested()) w->quit = 1; // an ending signal quits as system.quit() does
    if (!w || w->quit) {
        render_release_device();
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
    if (mainloop_shown(w) && w->open_pending) {
        // The first frame opens the window start-up left to come. Opening it
        // took place before the program ran: its time is not counted towards
        // the next tick.
        window_realize();
        if (vm_program_started()) mainloop_program_started();
    }
    const bool drawn = mainloop_shown(w) && mainloop_draw_frame();
    mainloop_show_fps();
    pump_messages();
    if (mainloop_shown(w)) window_call(WINDOW_SLOT_IDLE);
    sound_system_update();
    // A host control may hand over script text to evaluate.
    activex_pipe_poll();
    if (!w->vsync && w->inactive)
        sleep_ms(MAINLOOP_INACTIVE_SLEEP_MS);
    else if (!mainloop_shown(w) || !render_redraw_needed(render_scene_root()))
        mainloop_idle_wait();
    else if (!w->vsync)
        sleep_ms(MAINLOOP_ACTIVE_SLEEP_MS);
    else
        mainloop_pace(drawn);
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
            webcam_sources_update();
        }
    }
    network_service_tick(); // datagrams handed over by the receive thread
    http_deliver_results(); // bodies and completions of the transfer workers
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

// The device dropped its textures: glyphs are rendered again on next use.
void app_render_reset(int32_t, int32_t, int32_t, int32_t)
{
    font_caches_flush_glyphs();
    render_request_redraw();
}

void app_window_resize(int32_t width, int32_t height, int32_t, int32_t)
{
    if (system_global) {
        system_global->window_width = width;
        system_global->window_height = height;
    }
    render_set_client_size(width, height);
    render_set_viewport(0, 0, width, height);
    render_request_redraw();
}

// ---- splash ----

static object_header *mainloop_splash;
static object_header *mainloop_progress; // one filled box, drawn once per step of the row
static double mainloop_progress_count;   // boxes in the row, 0 to 10

// A row of boxes growing from 0 to 10 and starting again, each darker than
// the one before.
static void mainloop_draw_progress(const system_object *s)
{
    if (!mainloop_progress) {
        mainloop_progress = object_create(SHAPE_TYPE_ID);
        shape_object *box = shape_of(mainloop_progress);
        if (!box) return;
        box->filled = 1;
        box->stroke_width = 0;
        box->path.core.closed = 1;
        const float corners[4][3] = {{0, 0, 1}, {0, 20, 1}, {10, 20, 1}, {10, 0, 1}};
        for (int i = 0; i < 4; i++)
            path_append_node(mainloop_progress, i ? LINETO_TYPE_ID : MOVETO_TYPE_ID, corners[i], nullptr,
                             nullptr);
    }
    shape_object *box = shape_of(mainloop_progress);
    if (!box) return;
    const float width = s ? float(s->window_width) : 0, height = s ? float(s->window_height) : 0;
    box->path.base.y = height * 0.75f;
    for (int i = 0; i < int(mainloop_progress_count); i++) {
        box->path.base.x = (width - 120) / 2 + float(12 * i);
        box->fill_color = uint32_t(5 + 25 * i);
        shape_mark_dirty(mainloop_progress);
        render_scene_current_viewport(mainloop_progress, true);
    }
    mainloop_progress_count += 1;
    if (mainloop_progress_count > 10) mainloop_progress_count = 0;
}

void draw_splash(int32_t, int32_t, int32_t, int32_t)
{
    system_object *s = system_global;
    if (!mainloop_splash) {
        mainloop_splash = object_create(IMAGE_TYPE_ID);
        if (mainloop_splash && s) {
            std::u16string name =
                s->path ? std::u16string(wstring_chars(s->path), size_t(wstring_length(s->path)))
                        : std::u16string();
            name += u"/bin/splash.tsm";
            // The splash picture is optional: a missing one is no failure to report.
            if (access(to_utf8(name).c_str(), R_OK) == 0) image_set_file(mainloop_splash, name.c_str());
        }
    }
    auto *image = reinterpret_cast<image_object *>(mainloop_splash);
    // Without a splash picture a frame shows only the window colour, which
    // the window shows already: no device is made for it.
    if (render_device_deferred() && !(image && image->base.width > 0)) return;
    render_begin_frame();
    if (image) {
        if (s) {
            image->base.x = float(s->window_width - int32_t(image->base.width)) / 2;
            image->base.y = float(s->window_height - int32_t(image->base.height)) / 2;
        }
        render_scene_current_viewport(mainloop_splash, true);
    }
    mainloop_draw_progress(s);
    render_end_frame();
}

void splash_release()
{
    if (mainloop_splash) object_free(mainloop_splash);
    mainloop_splash = nullptr;
    if (mainloop_progress) object_free(mainloop_progress);
    mainloop_progress = nullptr;
    mainloop_progress_count = 0;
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

void fps_overlay_format(char *out, size_t size, int32_t frames, int32_t texture_objects,
                        int64_t level0_texels, int64_t primitives)
{
    double per_frame = frames > 0 ? double(primitives) / double(frames) : 0.0;
    snprintf(out, size, "Frames/sec: %d  Texture objects: %d  Level 0 Texels: %d  Primitives/frame: %.1f",
             frames, texture_objects, int32_t(level0_texels), per_frame);
}

void fps_overlay_update()
{
    // Each count is taken and zeroed in one step, so nothing the main thread
    // counts meanwhile is lost.
    int32_t frames = 0, primitives = 0, textures = 0;
    int64_t texels = 0;
    render_take_counters(&frames, &primitives);
    texture_statistics(&textures, &texels);
    char line[sizeof mainloop_fps_line];
    fps_overlay_format(line, sizeof line, frames, textures, texels, primitives);
    std::lock_guard<std::mutex> guard(mainloop_fps_lock);
    memcpy(mainloop_fps_line, line, sizeof line);
    mainloop_fps_serial++;
}

// The statistics line on the debug channel, once per new line, while the
// script asks for it.
static void mainloop_show_fps()
{
    static uint32_t shown;
    if (!system_global || !system_global->show_frames_per_second) return;
    char line[sizeof mainloop_fps_line];
    {
        std::lock_guard<std::mutex> guard(mainloop_fps_lock);
        if (mainloop_fps_serial == shown) return;
        shown = mainloop_fps_serial;
        memcpy(line, mainloop_fps_line, sizeof line);
    }
    log_printf("%s\n", line);
}

void fps_overlay_text(char *out, size_t size)
{
    if (!out || size == 0) return;
    std::lock_guard<std::mutex> guard(mainloop_fps_lock);
    snprintf(out, size, "%s", mainloop_fps_line);
}
