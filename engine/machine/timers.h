// Timers and timed continuations, both on the virtual-machine clock r1.
//
// The timer classes post on_timer to their instances when due: a one-shot
// timer once, a periodic one every interval from the tick that found it
// due. Timed continuations are blocks of compiled code (the `at`, `in` and
// `every` statements) queued by due time and run by the frame tick; a
// repeating one is queued again one period after its last due time, so a
// late tick catches up within the same call. Main thread only.
#pragma once
#include "engine/buffer.h"
#include "engine/machine/object.h"
#include "engine/ds/pool.h"

#include <cstdint>

struct vm_frame_copy;

constexpr int32_t TYPE_TIMER = 36;
constexpr int32_t TYPE_TIMER_ONESHOT = 153;
constexpr int32_t TYPE_TIMER_PERIODIC = 154;

struct timer_object {
    object_header header;
    uint32_t id;       // property `id`
    uint32_t interval; // property `interval`, milliseconds
    uint8_t running;
    uint32_t due; // clock milliseconds
};

struct timed_continuation {
    uint32_t due; // clock milliseconds
    byte_buffer *code;
    int32_t pc;           // byte offset of the block in the code
    uint32_t period;      // 0 for a single run
    vm_frame_copy *frame; // the method's frame the block runs in, owned; null for none
    timed_continuation *next;
};

// The methods `start` and `stop`.
void timer_start(object_header *timer);
void timer_stop(object_header *timer);
// The running timers.
pooled_list timers_active();
// Posts on_timer for every running timer that is due.
void timers_tick();

// The queue owns the frame copy (vm.h) and releases it after the last run.
void vm_timed_queue_insert(byte_buffer *code, int32_t pc, uint32_t due, uint32_t period,
                           vm_frame_copy *frame = nullptr);
// Runs every continuation due at r1, in order of due time (equal times in
// the order queued), each with the registers saved and restored.
void vm_timed_queue_run_due();
void vm_timed_queue_clear();
// The queue, earliest first.
const timed_continuation *vm_timed_queue_first();

// The classes TIMER (hidden), timer_periodic and timer_oneshot.
void register_timer_classes();
