// Timers and timed continuations: the three classes, start/stop and the
// active list, periodic and one-shot expiry posting on_timer, destroyed
// timers, and the continuation queue (order of equal times, catching up a
// repeating block, blocks queued while the due ones run, registers kept).
#include "engine/machine/timers.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/vm_asm.h"

namespace
{

std::vector<std::string> ran; // blocks and handlers in the order they ran
byte_buffer *code;
int32_t block_entry[4];
int32_t timer_handler_entry;

template <char NAME>
void block_native()
{
    ran.push_back(std::string(1, NAME) + "@" + std::to_string(vm_clock()));
    if (NAME == 'S') vm_timed_queue_insert(code, block_entry[2], vm_clock(), 0); // itself, now
}

// What a block run in a frame copy sees through r5: an int32 local at -8,
// a string at +8 and an object at +16.
struct frame_view {
    int32_t local;
    wstring *text;
    uint64_t object;
};
std::vector<frame_view> frames_seen;

void frame_native()
{
    auto at = [](int32_t offset) {
        return reinterpret_cast<const void *>(
            uintptr_t(vm_state.registers[VM_R_FRAME] + uint64_t(int64_t(offset))));
    };
    frame_view v;
    memcpy(&v.local, at(-8), sizeof v.local);
    memcpy(&v.text, at(8), sizeof v.text);
    memcpy(&v.object, at(16), sizeof v.object);
    frames_seen.push_back(v);
}

void timer_native()
{
    object_header *o;
    memcpy(&o, reinterpret_cast<void *>(uintptr_t(vm_state.registers[VM_R_SP] + 4)), sizeof o);
    ran.push_back("on_timer " + std::string(wstring_to_utf8(atom_text(o->name))) + "@" +
                  std::to_string(vm_clock()));
}

// Appends "CALL_NATIVE native" and the end: END for a block, RET for a handler.
int32_t append(native_function native, const char *end)
{
    std::vector<uint8_t> bytes(code->data, code->data + code->length);
    if (bytes.empty()) vm_asm("NOP", &bytes, nullptr);
    int32_t entry = int32_t(bytes.size());
    char text[128];
    snprintf(text, sizeof text, "LOAD_IMM int32 r8, r0, 5\nCALL_NATIVE none r0, r0, 0x%llx\n%s",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(native)), end);
    std::string error;
    EXPECT_TRUE(vm_asm(text, &bytes, &error)) << error;
    buffer_set_bytes(code, bytes.data(), int32_t(bytes.size()));
    return entry;
}

class Timers : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        events_init();
        register_all_classes();
        code = buffer_new();
        block_entry[0] = append(block_native<'A'>, "END");
        block_entry[1] = append(block_native<'B'>, "END");
        block_entry[2] = append(block_native<'S'>, "END");
        block_entry[3] = append(frame_native, "END");
        timer_handler_entry = append(timer_native, "RET");
        syntax_node *h = syntax_node_new(NODE_METHOD, 4);
        h->symbol = symbol_alloc();
        h->symbol->kind = SYMBOL_METHOD;
        h->symbol->code_offset = timer_handler_entry;
        event_handler_list_add(event_row_of(EVENT_ON_TIMER), h, TYPE_TIMER);
    }
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(code);
        vm_state.program_started = true;
        vm_set_clock(1000);
        ran.clear();
    }
    void TearDown() override
    {
        for (object_header *o : made) object_free(o);
        made.clear();
        EXPECT_EQ(timers_active(), nullptr);
        vm_timed_queue_clear();
        events_dispatch();
        vm_set_clock(0);
    }
    timer_object *timer(int32_t type, const char *name, uint32_t interval)
    {
        auto *t = reinterpret_cast<timer_object *>(object_create(type));
        t->header.name = atom_intern_name(name);
        t->interval = interval;
        made.push_back(&t->header);
        return t;
    }
    static void call(const char *method, timer_object *t)
    {
        method_descriptor *m = find_method(atom_intern_name(method), t->header.type_id);
        ASSERT_NE(m, nullptr);
        vm_push_object(&t->header);
        m->native();
    }
    static void tick_at(uint32_t time)
    {
        vm_set_clock(time);
        timers_tick();
        events_dispatch();
    }
    std::vector<object_header *> made;
};

TEST_F(Timers, ClassesAndDefaults)
{
    EXPECT_EQ(find_class_by_name(atom_intern_name("TIMER"), false), nullptr);
    ASSERT_NE(find_class_by_name(atom_intern_name("TIMER"), true), nullptr);
    EXPECT_EQ(find_class(TYPE_TIMER_PERIODIC)->parent, find_class(TYPE_TIMER));
    EXPECT_EQ(find_class(TYPE_TIMER_ONESHOT)->parent, find_class(TYPE_TIMER));
    EXPECT_EQ(find_class(TYPE_TIMER)->parent, find_class(TYPE_OBJECT));
    auto *t = reinterpret_cast<timer_object *>(object_create(TYPE_TIMER_PERIODIC));
    EXPECT_EQ(t->interval, 250u);
    EXPECT_EQ(t->id, 0u);
    EXPECT_EQ(t->running, 0);
    EXPECT_EQ(find_property(atom_intern_name("interval"), TYPE_TIMER_ONESHOT)->offset,
              int32_t(offsetof(timer_object, interval)));
    object_free(&t->header);
}

TEST_F(Timers, APeriodicTimerShiftsFromTheTickThatFoundItDue)
{
    timer_object *t = timer(TYPE_TIMER_PERIODIC, "every100", 100);
    call("start", t);
    call("start", t); // still one entry
    EXPECT_EQ(list_count(timers_active()), 1);
    EXPECT_EQ(t->due, 1100u);
    tick_at(1099);
    EXPECT_TRUE(ran.empty());
    vm_set_clock(1130);
    timers_tick();
    EXPECT_EQ(event_queue_count(), 1); // posted; the handler runs at the dispatch
    EXPECT_EQ(t->due, 1230u);
    EXPECT_TRUE(t->running);
    events_dispatch();
    EXPECT_EQ(ran, (std::vector<std::string>{"on_timer every100@1130"}));
    tick_at(1229);
    tick_at(1230);
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(t->due, 1330u);
    call("stop", t);
    call("stop", t); // stopping a stopped timer does nothing
    EXPECT_EQ(timers_active(), nullptr);
    tick_at(5000);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(Timers, AOneShotFiresOnceAndLeavesTheList)
{
    timer_object *t = timer(TYPE_TIMER_ONESHOT, "once", 100);
    timer_object *other = timer(TYPE_TIMER_PERIODIC, "other", 1000);
    call("start", t);
    call("start", other);
    tick_at(1100);
    EXPECT_EQ(ran, (std::vector<std::string>{"on_timer once@1100"}));
    EXPECT_FALSE(t->running);
    EXPECT_FALSE(list_contains(timers_active(), t));
    EXPECT_TRUE(list_contains(timers_active(), other));
    tick_at(1500);
    EXPECT_EQ(ran.size(), 1u);
    call("start", t); // re-armed from the clock of now
    EXPECT_EQ(t->due, 1600u);
    tick_at(1600);
    EXPECT_EQ(ran.back(), "on_timer once@1600");
    call("stop", other);
}

TEST_F(Timers, ADestroyedTimerLeavesTheActiveList)
{
    timer_object *t = timer(TYPE_TIMER_PERIODIC, "doomed", 10);
    call("start", t);
    made.clear();
    object_free(&t->header);
    EXPECT_EQ(timers_active(), nullptr);
    tick_at(2000);
    EXPECT_TRUE(ran.empty());
}

TEST_F(Timers, EqualDueTimesRunInTheOrderQueued)
{
    vm_timed_queue_insert(code, block_entry[0], 1200, 0);
    vm_timed_queue_insert(code, block_entry[1], 1200, 0);
    vm_timed_queue_insert(code, block_entry[1], 1100, 0);
    vm_timed_queue_insert(code, block_entry[0], 1300, 0);
    vm_state.registers[8] = 77;
    vm_set_clock(1250);
    vm_timed_queue_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"B@1250", "A@1250", "B@1250"}));
    EXPECT_EQ(vm_state.registers[8], 77u); // each block runs with the registers saved and restored
    ASSERT_NE(vm_timed_queue_first(), nullptr);
    EXPECT_EQ(vm_timed_queue_first()->due, 1300u);
    EXPECT_EQ(vm_timed_queue_first()->next, nullptr);
}

TEST_F(Timers, ARepeatingContinuationCatchesUpWithTheClock)
{
    vm_timed_queue_insert(code, block_entry[0], 500, 500);
    vm_set_clock(2000);
    vm_timed_queue_run_due();
    EXPECT_EQ(ran.size(), 4u); // due 500, 1,000, 1,500 and 2,000
    ASSERT_NE(vm_timed_queue_first(), nullptr);
    EXPECT_EQ(vm_timed_queue_first()->due, 2500u);
    EXPECT_EQ(vm_timed_queue_first()->period, 500u);
    EXPECT_EQ(vm_timed_queue_first()->pc, block_entry[0]);
    vm_timed_queue_run_due();
    EXPECT_EQ(ran.size(), 4u);
    vm_timed_queue_clear();
    EXPECT_EQ(vm_timed_queue_first(), nullptr);

    // A repeat whose next time would pass the end of the clock waits for the next call.
    vm_timed_queue_insert(code, block_entry[1], 4294967000u, 500);
    vm_set_clock(4294967295u);
    vm_timed_queue_run_due();
    EXPECT_EQ(ran.size(), 5u);
    ASSERT_NE(vm_timed_queue_first(), nullptr);
    EXPECT_EQ(vm_timed_queue_first()->due, 204u);
}

TEST_F(Timers, BlocksQueuedWhileTheDueOnesRunWaitForTheNextCall)
{
    // The block queues itself at the clock of now each time it runs.
    vm_timed_queue_insert(code, block_entry[2], 1000, 0);
    vm_timed_queue_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"S@1000"}));
    vm_set_clock(1020);
    vm_timed_queue_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"S@1000", "S@1020"}));
    ASSERT_NE(vm_timed_queue_first(), nullptr);
    EXPECT_EQ(vm_timed_queue_first()->due, 1020u);
    // A block outside the code, or with no code, does nothing.
    vm_timed_queue_clear();
    vm_timed_queue_insert(code, code->length + 10, 1000, 0);
    vm_timed_queue_insert(nullptr, 0, 1000, 0);
    vm_timed_queue_run_due();
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(vm_timed_queue_first(), nullptr);
}

// A block queued with a copy of its method's frame runs on that copy after
// the frame itself was overwritten: its number as it was, its string kept
// alive by the copy's own reference (dropped after the last run), its
// object slot cleared once that object is released. The same layout gives
// the same id; a layout that does not fit gives 0 and copies nothing.
TEST_F(Timers, BlocksRunInACopyOfTheFrameTheyWereScheduledIn)
{
    const vm_frame_reference references[] = {{8, KIND_STRING}, {16, KIND_OBJECT}};
    uint32_t layout = vm_frame_layout(16, 24, references, 2);
    ASSERT_NE(layout, 0u);
    EXPECT_EQ(vm_frame_layout(16, 24, references, 2), layout);
    EXPECT_NE(vm_frame_layout(16, 32, references, 2), layout);
    EXPECT_EQ(vm_frame_layout(-1, 24, references, 2), 0u);
    EXPECT_EQ(vm_frame_layout(16, VM_STACK_SIZE, references, 2), 0u);
    const vm_frame_reference outside[] = {{20, KIND_STRING}};
    EXPECT_EQ(vm_frame_layout(16, 24, outside, 1), 0u);
    EXPECT_EQ(vm_frame_capture(0), nullptr);
    EXPECT_EQ(vm_frame_capture(100000), nullptr);

    // A method's frame somewhere on the stack.
    uint64_t r5 = vm_stack_top() - 256;
    auto put = [r5](int32_t offset, const void *value, size_t size) {
        memcpy(reinterpret_cast<void *>(uintptr_t(r5 + uint64_t(int64_t(offset)))), value, size);
    };
    wstring *text = wstring_from_utf8("kept");
    text->refcount = 1; // the frame slot's
    int32_t local = 41;
    uint64_t gone = 0x5000, stays = 0x6000;
    put(-8, &local, sizeof local);
    put(8, &text, sizeof text);
    put(16, &gone, sizeof gone);
    vm_state.registers[VM_R_FRAME] = r5;
    vm_frame_copy *first = vm_frame_capture(layout);
    put(16, &stays, sizeof stays);
    vm_frame_copy *second = vm_frame_capture(layout);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(text->refcount, 3);
    vm_timed_queue_insert(code, block_entry[3], 1100, 0, first);
    vm_timed_queue_insert(code, block_entry[3], 1200, 100, second);
    vm_reset(); // the method returned; its frame is overwritten
    std::vector<uint8_t> junk(512, 0xAB);
    memcpy(reinterpret_cast<void *>(uintptr_t(r5 - 256)), junk.data(), junk.size());
    vm_forget_objects(&gone, 1);

    frames_seen.clear();
    vm_set_clock(1300);
    vm_timed_queue_run_due();
    ASSERT_EQ(frames_seen.size(), 3u); // the repeating one twice
    for (const frame_view &v : frames_seen) {
        EXPECT_EQ(v.local, 41);
        EXPECT_EQ(v.text, text);
    }
    EXPECT_EQ(frames_seen[0].object, 0u);
    EXPECT_EQ(frames_seen[1].object, stays);
    EXPECT_EQ(frames_seen[2].object, stays);
    EXPECT_STREQ(wstring_to_utf8(text), "kept");
    EXPECT_EQ(text->refcount, 2); // the repeating block still holds one
    vm_timed_queue_clear();
    EXPECT_EQ(text->refcount, 1);
    vm_string_unref(text);
    EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top());
}

} // namespace
