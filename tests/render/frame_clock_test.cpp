#include "render/frame_clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

uint64_t fake_reading;
uint64_t fake_counter()
{
    return fake_reading;
}

class FrameClock : public ::testing::Test
{
  protected:
    void SetUp() override { frame_clock_init(&clock); }
    void TearDown() override { frame_clock_set_counter(nullptr, 0); }
    // Counter in milliseconds unless a test says otherwise.
    void use_fake(uint64_t start, uint64_t frequency = 1000)
    {
        fake_reading = start;
        frame_clock_set_counter(fake_counter, frequency);
    }
    frame_clock clock{};
};

} // namespace

TEST_F(FrameClock, InitClearsEverything)
{
    clock.counter_base = 5;
    clock.time = 1;
    clock.frame_delta = 2;
    clock.started = 1;
    frame_clock_init(&clock);
    EXPECT_EQ(clock.counter_base, 0u);
    EXPECT_EQ(clock.time, 0);
    EXPECT_EQ(clock.frame_delta, 0);
    EXPECT_EQ(clock.started, 0);
}

TEST_F(FrameClock, TicksFollowTheCounterFromTheFirstReading)
{
    use_fake(123456789);
    struct {
        uint64_t advance_ms;
        float time, delta;
    } steps[] = {
        {0, 0, 0}, // the first reading is the base
        {16, 0.016f, 0.016f},
        {17, 0.033f, 0.017f},
        {0, 0.033f, 0}, // no time passed
        {1000, 1.033f, 1.0f},
    };
    for (const auto &s : steps) {
        fake_reading += s.advance_ms;
        frame_clock_tick(&clock);
        EXPECT_EQ(clock.counter_base, 123456789u);
        EXPECT_NEAR(clock.time, s.time, 1e-6f);
        EXPECT_NEAR(clock.frame_delta, s.delta, 1e-6f);
    }
}

TEST_F(FrameClock, SecondsTakesTheBaseOnce)
{
    use_fake(5000);
    EXPECT_EQ(frame_clock_seconds(&clock), 0);
    fake_reading = 7500;
    EXPECT_DOUBLE_EQ(double(frame_clock_seconds(&clock)), 2.5);
    EXPECT_EQ(clock.counter_base, 5000u);
    // A base of 0 is a base like any other.
    frame_clock_init(&clock);
    use_fake(0);
    EXPECT_EQ(frame_clock_seconds(&clock), 0);
    fake_reading = 250;
    EXPECT_DOUBLE_EQ(double(frame_clock_seconds(&clock)), 0.25);
}

TEST_F(FrameClock, DeltaIsNeverNegative)
{
    use_fake(10000);
    frame_clock_tick(&clock);
    fake_reading += 500;
    frame_clock_tick(&clock);
    fake_reading -= 200; // a counter that steps back
    frame_clock_tick(&clock);
    EXPECT_GE(clock.frame_delta, 0);
    fake_reading = 9000; // even below the base
    frame_clock_tick(&clock);
    EXPECT_GE(clock.frame_delta, 0);
    EXPECT_GE(clock.time, 0);
}

TEST_F(FrameClock, DeltaStaysExactAfterDaysOfRunning)
{
    // Nanoseconds; ten days in, a real32 time stamp has a resolution of
    // about 0.06 s, but the delta of a 60 Hz frame must stay 1/60 s.
    const uint64_t ns_per_frame = 16666667;
    use_fake(0, 1000000000u);
    frame_clock_tick(&clock);
    fake_reading = 10ull * 86400 * 1000000000u;
    frame_clock_tick(&clock);
    for (int i = 0; i < 3; i++) {
        fake_reading += ns_per_frame;
        frame_clock_tick(&clock);
        EXPECT_NEAR(clock.frame_delta, 1.0f / 60, 1e-6f);
    }
    EXPECT_NEAR(clock.time, 864000.05f, 0.1f);
}

TEST_F(FrameClock, RealCounterGoesForward)
{
    frame_clock_set_counter(nullptr, 0);
    frame_clock_tick(&clock);
    EXPECT_EQ(clock.time, 0);
    EXPECT_EQ(clock.frame_delta, 0);
    frame_clock_tick(&clock);
    EXPECT_GE(clock.frame_delta, 0);
    EXPECT_GE(clock.time, 0);
    // A frequency of 0 would divide by zero: it restores the real counter.
    frame_clock_init(&clock);
    use_fake(0, 0);
    frame_clock_tick(&clock);
    fake_reading += 1000;
    frame_clock_tick(&clock);
    EXPECT_TRUE(std::isfinite(clock.frame_delta));
    EXPECT_LT(clock.frame_delta, 1);
}
