/*
 * Wraps the operating-system layer and the registry in calls that report through plain results: 0
 * or -1, a handle or a numeric id. Timers are known to callers by id, and a locked map leads from
 * the id to the running timer. The millisecond clock counts from a shared base, set explicitly or
 * by the first reading.
 */
#include "platform/os_helpers.h"

#include "platform/os.h"
#include "platform/registry.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

void *thread_create(thread_start_fn fn, void *param, int priority)
{
    return reinterpret_cast<void *>(os_thread_start(fn, param, priority));
}

int mutex_create(lock_handle *lock)
{
    if (!lock) return -1;
    *lock = os_mutex_new();
    return *lock ? 0 : -1;
}

int mutex_destroy(lock_handle lock)
{
    if (!lock) return -1;
    os_mutex_free(lock);
    return 0;
}

int mutex_lock(lock_handle lock)
{
    if (!lock) return -1;
    os_mutex_enter(lock);
    return 0;
}

int mutex_unlock(lock_handle lock)
{
    if (!lock) return -1;
    os_mutex_leave(lock);
    return 0;
}

namespace
{
std::mutex timers_lock;
std::map<uint32_t, os_timer *> timers;
uint32_t next_timer_id = 1;

void timer_trampoline(void *param)
{
    // The callback takes no argument, so the function pointer itself travels as the timer's
    // parameter.
    auto fn = reinterpret_cast<timer_fn>(param);
    if (fn) fn();
}

std::atomic<uint64_t> clock_base{0};
} // namespace

uint32_t timer_start_periodic(timer_fn fn, uint32_t period_ms)
{
    os_timer *t = os_timer_start(period_ms, timer_trampoline, reinterpret_cast<void *>(fn));
    if (!t) return 0;
    std::lock_guard<std::mutex> g(timers_lock);
    uint32_t id = next_timer_id++;
    timers[id] = t;
    return id;
}

void timer_stop(uint32_t id)
{
    os_timer *t;
    {
        std::lock_guard<std::mutex> g(timers_lock);
        auto it = timers.find(id);
        if (it == timers.end()) return;
        t = it->second;
        timers.erase(it);
    }
    // Called after the map's lock is released: it waits for a running callback, which may itself
    // start or stop a timer and need that lock.
    os_timer_stop(t);
}

void clock_set_base()
{
    clock_base.store(os_monotonic_ns());
}

int32_t clock_ms()
{
    uint64_t base = clock_base.load();
    if (base == 0) {
        uint64_t now = os_monotonic_ns();
        // When several threads read the clock first, one exchange wins and all of them load the
        // winner's base.
        clock_base.compare_exchange_strong(base, now);
        base = clock_base.load();
    }
    // Part milliseconds are cut: 250,999,999 ns after the base gives 250. The result turns
    // negative after 2^31 ms, about 24.8 days.
    return int32_t(uint32_t((os_monotonic_ns() - base) / 1000000ull));
}

void sleep_ms(uint32_t ms)
{
    os_sleep_ms(ms);
}

const char16_t *computer_name()
{
    static char16_t name[257] = u"Unknown";
    char narrow[257];
    if (!os_host_name(narrow, sizeof narrow)) return name;
    // Host names are ASCII; anything else is kept byte for byte.
    size_t i = 0;
    // The cast through uint8_t keeps a byte above 127 from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (; narrow[i] && i < 256; i++) name[i] = char16_t(uint8_t(narrow[i]));
    name[i] = 0;
    return name;
}

int read_classes_root_value(const char *key, const char *name, char *buffer, int buffer_size)
{
    if (!key || !buffer || buffer_size <= 0) return -1;
    std::string value;
    if (!registry_get(key, name ? name : "", value)) return -1;
    // A value that does not fit is cut and still succeeds: "hello" into 4 bytes gives "hel" and
    // the terminator.
    size_t n = value.size() < size_t(buffer_size - 1) ? value.size() : size_t(buffer_size - 1);
    memcpy(buffer, value.data(), n);
    buffer[n] = 0;
    return 0;
}

int write_classes_root_value(const char *key, const char *name, int value_type, const char *text)
{
    if (!key) return -1;
    return registry_set(key, name ? name : "", text ? text : "") ? 0 : -1;
}
