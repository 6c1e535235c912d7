/*
 * Tests the small operating system layer: locks, a periodic timer, threads, the clock, the
 * computer name and the stored registry values. The timer callback takes no argument, so it
 * reports through a global counter guarded by ticks_lock, while the thread function gets its
 * result object as a parameter. Waiting is done on a condition or in a bounded poll where
 * something must happen, and with a fixed sleep where nothing may happen. The last test kills
 * child processes in the middle of registry writes.
 */
#include "platform/os_helpers.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(OsLocks, NullLockIsRefusedWithoutBlocking)
{
    EXPECT_EQ(mutex_lock(nullptr), -1);
    EXPECT_EQ(mutex_unlock(nullptr), -1);
    EXPECT_EQ(mutex_destroy(nullptr), -1);
    // Here the null is the place for the new handle, not a lock.
    EXPECT_EQ(mutex_create(nullptr), -1);
}

TEST(OsLocks, OneThreadTakesALockTwiceAndOthersWait)
{
    lock_handle lock = nullptr;
    ASSERT_EQ(mutex_create(&lock), 0);
    ASSERT_EQ(mutex_lock(lock), 0);
    ASSERT_EQ(mutex_lock(lock), 0); // re-entrant: must not deadlock

    // Atomic, because this thread reads it while the other may be writing.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        mutex_lock(lock);
        entered = true;
        mutex_unlock(lock);
    });
    mutex_unlock(lock);
    // Still held once: the other thread cannot have entered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The sleep before this gives the other thread time to get in wrongly. A slow machine can hide
    // such an error but cannot cause a false failure.
    EXPECT_FALSE(entered.load());
    mutex_unlock(lock);
    // The lock may be destroyed only after the other thread has finished with it.
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(mutex_destroy(lock), 0);
}

namespace
{
std::mutex ticks_lock;
std::condition_variable ticks_changed;
int ticks;

void count_tick()
{
    // Runs on the timer's side, so the counter is changed under the same lock that the waiting
    // test holds when it looks at it.
    std::lock_guard<std::mutex> g(ticks_lock);
    ticks++;
    ticks_changed.notify_all();
}

struct thread_result {
    std::atomic<int> value{0};
};

void thread_body(void *param)
{
    static_cast<thread_result *>(param)->value = 42;
}
} // namespace

TEST(OsTimer, PeriodicTimerFiresAndStops)
{
    // Needs no lock, as no timer is running yet.
    ticks = 0;
    uint32_t id = timer_start_periodic(count_tick, 5);
    ASSERT_NE(id, 0u);
    {
        std::unique_lock<std::mutex> g(ticks_lock);
        // The predicate guards against early wake-ups and ticks that came before the wait. Three
        // ticks take about 15 ms; the 10 seconds only bound a timer that never fires.
        ASSERT_TRUE(ticks_changed.wait_for(g, std::chrono::seconds(10), [] { return ticks >= 3; }));
    }
    timer_stop(id);
    int after_stop;
    {
        std::lock_guard<std::mutex> g(ticks_lock);
        after_stop = ticks;
    }
    // Six periods of 5 ms, enough for a timer that was still running to change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> g(ticks_lock);
    EXPECT_EQ(ticks, after_stop);
    timer_stop(id); // stopping twice is harmless
}

TEST(OsTimer, NullCallbackIsAllowed)
{
    uint32_t id = timer_start_periodic(nullptr, 1);
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    timer_stop(id);
}

TEST(OsThreads, ThreadRunsItsFunction)
{
    thread_result result;
    for (int priority : {-2, 0, 3, 99}) {
        // Without the reset, the 42 of the previous priority would pass for this one.
        result.value = 0;
        ASSERT_NE(thread_create(thread_body, &result, priority), nullptr);
        // The thread touches result for the last time when it stores 42, so seeing that value also
        // means the local is no longer in use.
        for (int i = 0; i < 1000 && result.value == 0; i++) sleep_ms(1);
        EXPECT_EQ(result.value.load(), 42) << priority;
    }
}

TEST(OsClock, MillisecondsIncrease)
{
    int32_t a = clock_ms();
    sleep_ms(15);
    int32_t b = clock_ms();
    EXPECT_GE(b - a, 15);
    clock_set_base();
    // Before the new base the clock had advanced by at least 15 since a was read, so a value below
    // 15 shows that counting restarted.
    EXPECT_LT(clock_ms(), 15);
}

TEST(OsNames, ComputerNameIsNotEmpty)
{
    const char16_t *name = computer_name();
    ASSERT_NE(name, nullptr);
    EXPECT_NE(name[0], 0);
}

TEST(OsRegistry, ReadWriteAndMissingValues)
{
    char buf[64];
    EXPECT_EQ(read_classes_root_value("Tesmor.Test.1", "missing", buf, sizeof buf), -1);
    ASSERT_EQ(write_classes_root_value("Tesmor.Test.1\\Id", "", 1, "12345"), 0);
    // Tab, line break and backslash are characters that a text format would use for itself; they
    // must come back unchanged in both name and value.
    ASSERT_EQ(write_classes_root_value("Tesmor.Test.1", "odd\tname", 1, "line\nwith\\escapes\t"), 0);
    ASSERT_EQ(read_classes_root_value("Tesmor.Test.1\\Id", "", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "12345");
    ASSERT_EQ(read_classes_root_value("Tesmor.Test.1", "odd\tname", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "line\nwith\\escapes\t");
    // Cut to fit, always terminated.
    char small[4];
    // Four bytes leave room for three characters and the terminator, so "12345" becomes "123", and
    // the cut still counts as success.
    ASSERT_EQ(read_classes_root_value("Tesmor.Test.1\\Id", "", small, sizeof small), 0);
    EXPECT_STREQ(small, "123");
    // Overwriting keeps the other values.
    ASSERT_EQ(write_classes_root_value("Tesmor.Test.1\\Id", "", 1, "67890"), 0);
    ASSERT_EQ(read_classes_root_value("Tesmor.Test.1\\Id", "", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "67890");
    ASSERT_EQ(read_classes_root_value("Tesmor.Test.1", "odd\tname", buf, sizeof buf), 0);
}

TEST(OsRegistry, SurvivesACrashBetweenWriteAndRename)
{
    // Two values, each large enough that a write takes several system calls.
    const std::string old_value(200000, 'o');
    const std::string new_value(300000, 'n');
    // Stored before the first fork, so even a child killed before its first write is done leaves a
    // whole value to find.
    ASSERT_TRUE(registry_set("Crash", "v", old_value));
    for (int round = 0; round < 12; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Never ends by itself, so the child cannot run on into the parent's checks.
            // Alternating between two lengths makes each write change the stored size.
            for (int i = 0;; i++) registry_set("Crash", "v", (i & 1) ? old_value : new_value);
        }
        // The delay grows from 1000 to 8700 microseconds over the twelve rounds, so the kill lands
        // at different points of a write.
        usleep(useconds_t(1000 + round * 700));
        kill(child, SIGKILL);
        int status;
        // After this the child is gone and cannot write while the value is read.
        waitpid(child, &status, 0);
        std::string value;
        ASSERT_TRUE(registry_get("Crash", "v", value)) << round;
        // Either value will do, since the kill may come before or after a replacement. A mixture
        // or a cut value would match neither, and its size is printed.
        EXPECT_TRUE(value == old_value || value == new_value) << "round " << round << ": " << value.size();
    }
}
