// The frame clock: one time stamp per frame and the time since the previous
// frame, for everything that animates per frame (objects moving by speed, the
// camera, particles, text). The render context owns one and ticks it at the
// start of every frame.
//
// The counter is the monotonic clock by default; tests replace it with
// frame_clock_set_counter. Main thread only.
#pragma once
#include <cstdint>

struct frame_clock {
    uint64_t counter_base; // counter reading of the first call
    float time;            // seconds since the base: this frame's time stamp
    float frame_delta;     // seconds since the previous frame's time stamp, never negative
    uint8_t started;       // the base has been taken
    // The previous tick's reading in full precision, so that deltas stay
    // exact after hours of running, where real32 seconds would round them.
    long double last_seconds;
};

// A counter reading and the counter's ticks per second.
typedef uint64_t (*frame_clock_counter_fn)();

// Everything 0 (the next call takes the base).
void frame_clock_init(frame_clock *clock);
// Seconds since the base (the first call takes the base and answers 0). A
// reading below the base (a counter that stepped back) answers 0.
long double frame_clock_seconds(frame_clock *clock);
// time = frame_clock_seconds; frame_delta = time - previous time, 0 when the
// counter stepped back.
void frame_clock_tick(frame_clock *clock);

// Replaces the counter of every clock; null (or a frequency of 0) restores
// the monotonic clock in nanoseconds.
void frame_clock_set_counter(frame_clock_counter_fn fn, uint64_t frequency);
