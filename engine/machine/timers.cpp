// Timer classes and the timed-continuation queue.
//
// While the due continuations run, the blocks may queue new ones; those
// wait in a list of their own and join the queue when the call is over, so
// a block that schedules itself at the current time (`every 0`) runs once
// per tick instead of holding the main thread forever. The repeats of a
// periodic continuation are queued straight away and catch up in the call.
#include "engine/machine/timers.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/vm.h"

#include <cstddef>
#include <vector>

namespace
{

pooled_list timers_running;
block_pool *timers_pool;
timed_continuation *timers_queue;    // ascending due time
timed_continuation *timers_arrivals; // queued while due continuations run, oldest first
timed_continuation **timers_arrivals_end = &timers_arrivals;
bool timers_running_due;

// After every queued continuation due at or before it.
void timers_queue_insert(timed_continuation *c)
{
    timed_continuation **place = &timers_queue;
    while (*place && (*place)->due <= c->due) place = &(*place)->next;
    c->next = *place;
    *place = c;
}

timed_continuation *timers_new(byte_buffer *code, int32_t pc, uint32_t due, uint32_t period,
                               vm_frame_copy *frame)
{
    if (!timers_pool) timers_pool = pool_create(int32_t(sizeof(timed_continuation)));
    auto *c = static_cast<timed_continuation *>(pool_alloc_zeroed(timers_pool));
    c->due = due;
    c->code = code;
    c->pc = pc;
    c->period = period;
    c->frame = frame;
    return c;
}

void timers_free_chain(timed_continuation *c)
{
    while (c) {
        timed_continuation *next = c->next;
        vm_frame_release(c->frame);
        pool_free(timers_pool, c);
        c = next;
    }
}

void timers_forget_object(object_header *object)
{
    if (timers_running) list_remove(&timers_running, object); // none running: nothing to look for
}

void timer_start_native()
{
    timer_start(vm_pop_object());
}

void timer_stop_native()
{
    timer_stop(vm_pop_object());
}

} // namespace

void timer_start(object_header *timer)
{
    auto *t = object_as<timer_object>(timer, TYPE_TIMER);
    if (!t) return;
    t->running = 1;
    t->due = vm_clock() + t->interval;
    if (!list_contains(timers_running, timer)) list_append(&timers_running, timer);
}

void timer_stop(object_header *timer)
{
    auto *t = object_as<timer_object>(timer, TYPE_TIMER);
    if (!t) return;
    t->running = 0;
    list_remove(&timers_running, timer);
}

pooled_list timers_active()
{
    return timers_running;
}

void timers_tick()
{
    uint32_t now = vm_clock();
    for (list_node *n = timers_running ? timers_running->first : nullptr; n;) {
        list_node *next = n->next;
        auto *t = static_cast<timer_object *>(n->item);
        n = next;
        if (!t->running || now < t->due) continue;
        if (object_base_type(&t->header) == TYPE_TIMER_ONESHOT) {
            t->running = 0;
            list_remove(&timers_running, t);
        } else {
            t->due = now + t->interval; // a late tick shifts every later expiry
        }
        post_on_timer(&t->header);
    }
}

void vm_timed_queue_insert(byte_buffer *code, int32_t pc, uint32_t due, uint32_t period, vm_frame_copy *frame)
{
    timed_continuation *c = timers_new(code, pc, due, period, frame);
    if (timers_running_due) {
        *timers_arrivals_end = c;
        timers_arrivals_end = &c->next;
    } else {
        timers_queue_insert(c);
    }
}

void vm_timed_queue_run_due()
{
    if (timers_running_due) return;
    timers_running_due = true;
    object_hold_releases();
    std::vector<timed_continuation *> wrapped; // repeats whose next time passed the clock's end
    while (timers_queue && timers_queue->due <= vm_clock()) {
        timed_continuation *c = timers_queue;
        timers_queue = c->next;
        vm_run_code_in_frame(c->code, c->pc, c->frame);
        if (c->period) {
            // The repeat keeps the frame.
            timed_continuation *again = timers_new(c->code, c->pc, c->due + c->period, c->period, c->frame);
            c->frame = nullptr;
            if (again->due < c->due)
                wrapped.push_back(again);
            else
                timers_queue_insert(again);
        }
        vm_frame_release(c->frame);
        pool_free(timers_pool, c);
    }
    object_release_held();
    timers_running_due = false;
    for (timed_continuation *c : wrapped) timers_queue_insert(c);
    timed_continuation *arrived = timers_arrivals;
    timers_arrivals = nullptr;
    timers_arrivals_end = &timers_arrivals;
    while (arrived) {
        timed_continuation *next = arrived->next;
        timers_queue_insert(arrived);
        arrived = next;
    }
}

void vm_timed_queue_clear()
{
    timers_free_chain(timers_queue);
    timers_queue = nullptr;
    timers_free_chain(timers_arrivals);
    timers_arrivals = nullptr;
    timers_arrivals_end = &timers_arrivals;
}

const timed_continuation *vm_timed_queue_first()
{
    return timers_queue;
}

void register_timer_classes()
{
    register_class_hidden(TYPE_TIMER, int32_t(sizeof(timer_object)), atom_intern_name("TIMER"), nullptr);
    set_parent_class(TYPE_TIMER, TYPE_OBJECT);
    register_property("id", TYPE_TIMER, offsetof(timer_object, id), TYPE_UINT32, nullptr, 0u);
    register_property("interval", TYPE_TIMER, offsetof(timer_object, interval), TYPE_UINT32, nullptr, 250u);
    register_method("start", timer_start_native, 0, 1, TYPE_TIMER);
    register_method("stop", timer_stop_native, 0, 1, TYPE_TIMER);
    register_class(TYPE_TIMER_PERIODIC, int32_t(sizeof(timer_object)), atom_intern_name("timer_periodic"),
                   nullptr);
    set_parent_class(TYPE_TIMER_PERIODIC, TYPE_TIMER);
    register_class(TYPE_TIMER_ONESHOT, int32_t(sizeof(timer_object)), atom_intern_name("timer_oneshot"),
                   nullptr);
    set_parent_class(TYPE_TIMER_ONESHOT, TYPE_TIMER);
    object_add_destroy_hook(timers_forget_object);
}
