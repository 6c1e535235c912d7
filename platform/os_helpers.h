// Operating-system helpers the rest of the program calls: threads, locks, the
// periodic timer, the millisecond clock, sleeping, the computer name and the
// values under the registry's classes root.
#pragma once
#include <cstdint>

struct os_mutex;
typedef os_mutex *lock_handle;

typedef void (*thread_start_fn)(void *param);
typedef void (*timer_fn)();

// Starts a thread; priority -2 lowest .. 2 highest, 3 time critical, any other
// code normal. Returns the thread handle or null.
void *thread_create(thread_start_fn fn, void *param, int priority);

int mutex_create(lock_handle *lock);
int mutex_destroy(lock_handle lock);
int mutex_lock(lock_handle lock);
int mutex_unlock(lock_handle lock);

// A lock held for the scope; a null lock is skipped like mutex_lock does.
struct lock_guard {
    lock_handle lock;
    explicit lock_guard(lock_handle l) : lock(l) { mutex_lock(lock); }
    ~lock_guard() { mutex_unlock(lock); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// Starts a periodic timer calling fn every period ms on the timer thread;
// returns its id (0 on failure). timer_stop ends it and waits for the thread.
uint32_t timer_start_periodic(timer_fn fn, uint32_t period_ms);
void timer_stop(uint32_t id);

// Milliseconds since the clock base: set by clock_set_base when the window
// record is made, or at the first clock_ms call before that.
void clock_set_base();
int32_t clock_ms();
void sleep_ms(uint32_t ms);

// The computer name (at most 256 characters), "Unknown" when it cannot be read.
const char16_t *computer_name();

// Text values under the classes root. read: 0, or -1 when the value is missing;
// the text is cut to fit and always terminated inside the buffer (size in bytes).
int read_classes_root_value(const char *key, const char *name, char *buffer, int buffer_size);
// value_type is kept for the callers' sake; every value is stored as text.
int write_classes_root_value(const char *key, const char *name, int value_type, const char *text);
