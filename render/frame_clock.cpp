// The frame clock over a replaceable counter.
#include "render/frame_clock.h"

#include "platform/os.h"

// Turns readings of one counter, shared by every clock, into seconds since each clock's own first
// reading, and each tick into a time stamp and a step from the tick before.
static frame_clock_counter_fn frame_clock_counter = os_monotonic_ns;
static uint64_t frame_clock_frequency = 1000000000u;

void frame_clock_set_counter(frame_clock_counter_fn fn, uint64_t frequency)
{
    if (!fn || frequency == 0) {
        fn = os_monotonic_ns;
        frequency = 1000000000u;
    }
    frame_clock_counter = fn;
    frame_clock_frequency = frequency;
}

void frame_clock_init(frame_clock *clock)
{
    *clock = frame_clock{};
}

long double frame_clock_seconds(frame_clock *clock)
{
    uint64_t reading = frame_clock_counter();
    if (!clock->started) {
        clock->counter_base = reading;
        clock->started = 1;
    }
    // The subtraction below is unsigned, so a smaller reading would wrap to an enormous time.
    if (reading < clock->counter_base) return 0;
    return (long double) (reading - clock->counter_base) / (long double) frame_clock_frequency;
}

void frame_clock_tick(frame_clock *clock)
{
    long double now = frame_clock_seconds(clock);
    long double delta = now - clock->last_seconds;
    if (!(delta > 0)) delta = 0;
    // Stored even after a step back, so the next delta counts from the lower reading.
    clock->last_seconds = now;
    clock->time = float(now);
    clock->frame_delta = float(delta);
}
