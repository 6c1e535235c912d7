// The main loop and the handlers of the window slots that belong to the
// application as a whole: the frame tick, the window geometry handlers, the
// progress pump and the one-second statistics timer. Main thread only,
// except fps_overlay_update (the timer thread) and the atomic counters it
// reads.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Runs passes until the window's quit flag is set; then closes the window
// and returns 0.
int main_loop();
// One pass of the loop: true when it ended the loop (quit flag seen, window
// closed).
bool main_loop_pass();
// The frames the loop drew. A pass draws only when the frame would differ
// from the last one drawn (render/redraw.h); otherwise the window keeps it.
uint64_t main_loop_frames_drawn();

// The frame tick (slot 3): nothing before the top-level code has finished;
// at least 20 ms after the last tick, advances the machine clock by the time
// passed, posts on_tick, runs the due continuations, tweens and timers and
// polls the started webcam sources;
// on every call, dispatches the queued events.
void app_idle_tick(int32_t, int32_t, int32_t, int32_t);
// Slot 1: after the render device was reset.
void app_render_reset(int32_t, int32_t, int32_t, int32_t);
// Slots 4 to 8: the system object's geometry and state, and their events.
void app_window_resize(int32_t width, int32_t height, int32_t, int32_t);
void app_window_move(int32_t x, int32_t y, int32_t, int32_t);
void app_window_minimize(int32_t, int32_t, int32_t, int32_t);
void app_window_maximize(int32_t, int32_t, int32_t, int32_t);
void app_window_restore(int32_t, int32_t, int32_t, int32_t);

// Slot 23 while the top-level code runs: a frame showing the splash picture
// (the file "/bin/splash.tsm" under the system `path`) centred in the window.
void draw_splash(int32_t, int32_t, int32_t, int32_t);
// Frees the splash picture (start-up, once slot 23 is cleared).
void splash_release();

// For long operations: calls slot 23 with the milliseconds since its
// previous call through here, when set and more than 20 ms passed.
void window_pump_progress();
// What the machine calls while the top-level code runs: the window's
// messages, then the progress pump.
void mainloop_pump();
// The top-level code has finished: its time is the last tick time.
void mainloop_program_started();

// The statistics line from the counts; the primitives per frame are 0 when
// no frame was counted.
void fps_overlay_format(char *out, size_t size, int32_t frames, int32_t texture_objects,
                        int64_t level0_texels, int64_t primitives);
// The periodic timer function: takes the render context's frame and
// primitive counts (each exchanged for 0 in one atomic step) and the live
// texture counts, and formats the statistics line. While the system
// property `show_frames_per_second` is set, the main loop writes each new
// line to the debug channel.
void fps_overlay_update();
// Copies the last statistics line (empty before the first second).
void fps_overlay_text(char *out, size_t size);
