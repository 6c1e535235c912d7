// Operating-system layer: threads, re-entrant locks, the monotonic clock,
// sleeping, a periodic timer thread, the host name, the debug channel and
// the ending signals.
#pragma once
#include <cstddef>
#include <cstdint>

struct os_mutex;
struct os_timer;

typedef void (*os_thread_fn)(void *param);
typedef void (*os_timer_fn)(void *param);

// Re-entrant lock (the same thread may take it more than once).
os_mutex *os_mutex_new();
void os_mutex_free(os_mutex *m);
void os_mutex_enter(os_mutex *m);
void os_mutex_leave(os_mutex *m);

// Starts a detached thread; priority codes -2..3 map onto the scheduler's
// nice range where permitted. Returns the thread's id, 0 when it cannot start.
uintptr_t os_thread_start(os_thread_fn fn, void *param, int priority);

// Monotonic time in nanoseconds.
uint64_t os_monotonic_ns();
void os_sleep_ms(uint32_t ms);

// A thread that calls fn(param) every period_ms, sleeping to absolute times so
// the period does not drift. os_timer_stop waits for the thread to end.
os_timer *os_timer_start(uint32_t period_ms, os_timer_fn fn, void *param);
void os_timer_stop(os_timer *t);

// Host name as UTF-8; false when it cannot be read.
bool os_host_name(char *buf, size_t size);

// Writes one whole line to the debug channel (standard error) with one write
// call, under a lock so lines of different threads never interleave.
void os_debug_write(const char *text, size_t n);

// Ending signals (SIGTERM, SIGINT): the first one only records a request to
// quit, which the main loop reads; a second one ends the process at once
// with the signal's default action. A signal the parent left ignored stays
// ignored. Installed once at start-up, before any library can install its
// own handlers.
void os_quit_signals_install();
// True once an ending signal came.
bool os_quit_requested();
// A descriptor that becomes readable at the first ending signal and stays
// so (nobody reads it), for waits that must end then; -1 before
// os_quit_signals_install.
int os_quit_fd();
// Runs fn(param) on the calling thread. Should an ending signal come (or
// have come) during the call, every child process started meanwhile is
// killed, so a library call that waits for a process of its own (a modal
// dialog shown by a child) returns and the program can quit.
void os_run_ending_children_on_quit(void (*fn)(void *), void *param);
