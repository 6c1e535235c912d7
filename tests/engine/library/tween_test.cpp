// Tweens: the interpolation against the clock and the tick delta, every
// typed entry of TWEEN and SET_AT, queued and replaced targets, cancel and
// restart, a standing clock, string targets and their references, and
// fields that go away (destroyed objects, stack slots, mismatched kinds,
// setters that clear everything mid-update).
#include "engine/library/tween.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "support/probe_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace
{

// Filled in once by SetUpTestSuite with a free built-in id; the tests create their objects from
// it.
int32_t probe_type;
// The hook installed in SetUpTestSuite reads this at each call, so a test changes the length of a
// tick by assigning here. SetUp puts it back to 20.
uint32_t tick_delta = 20;
int32_t setter_runs;
// Extra work for i32_setter, which therefore runs while tween_update is still walking its nodes.
// SetUp empties it so that one test's action does not reach the next.
std::function<void(object_header *)> setter_action;

// Registered for the i32 property alone, so setter_runs counts the writes made through that
// property; a tween given a plain offset does not raise it.
void i32_setter(object_header *o)
{
    setter_runs++;
    if (setter_action) setter_action(o);
}

int32_t atom(const char *name)
{
    return atom_intern_name(name);
}

class Tweens : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        events_init();
        register_all_classes();
        tween_init();
        tween_tick_delta_hook = [] { return tick_delta; };
        probe_type = probe_free_builtin_id();
        register_class(probe_type, int32_t(sizeof(probe_object)), atom("tw_probe"), nullptr);
        set_parent_class(probe_type, TYPE_OBJECT);
        // These five fields can be tweened by name. The others the tests use, such as i64 or u8,
        // have no property and are reached by offset.
        register_property("i8", probe_type, offsetof(probe_object, i8), TYPE_INT8, nullptr, 0);
        register_property("i16", probe_type, offsetof(probe_object, i16), TYPE_INT16, nullptr, 0);
        register_property("i32", probe_type, offsetof(probe_object, i32), TYPE_INT32, i32_setter, 0);
        register_property("r32", probe_type, offsetof(probe_object, r32), TYPE_REAL32, nullptr, 0);
        register_property("text", probe_type, offsetof(probe_object, text), TYPE_STRING, nullptr, 0);
    }
    void SetUp() override
    {
        vm_reset();
        // Due times in the tests count from 1000: a target due at 2000 lies 50 ticks of 20 ahead.
        vm_set_clock(1000);
        tick_delta = 20;
        setter_runs = 0;
        setter_action = nullptr;
        p = reinterpret_cast<probe_object *>(object_create(probe_type));
        // Both registers hold the same object. The tests use VM_R_SELF with a property atom and
        // register 8 with a field offset.
        vm_state.registers[VM_R_SELF] = uint64_t(reinterpret_cast<uintptr_t>(p));
        vm_state.registers[8] = uint64_t(reinterpret_cast<uintptr_t>(p));
    }
    void TearDown() override
    {
        // Tweens go before the object does, so no node is left pointing at a field that is about
        // to be freed.
        tween_clear_all();
        EXPECT_EQ(tween_nodes(), nullptr);
        // A test may already have destroyed its object. The reference held by text is given back
        // first, while the field can still be read.
        if (object_is_live(&p->header)) {
            vm_string_unref(p->text);
            object_free(&p->header);
        }
        vm_reset();
        vm_set_clock(0);
    }
    // Ticks of the tick delta until the clock reaches the time.
    static void run_until(uint32_t time)
    {
        while (vm_clock() < time) {
            // The clock moves before the update, so each update sees the end of its tick. From
            // 1000 to 1500 this makes 25 updates.
            vm_set_clock(vm_clock() + tick_delta);
            tween_update();
        }
    }
    // Makes one jump and one update however far the time lies ahead, where run_until makes one
    // update per tick delta.
    static void tick(uint32_t time)
    {
        vm_set_clock(time);
        tween_update();
    }
    probe_object *p;
};

TEST_F(Tweens, AnInt32FieldMovesInTruncatedStepsAndArrivesExactly)
{
    // 100 units over 1000 clock units is 2 per tick of 20, which gives the table below: 1 tick
    // makes 2, 25 make 50, 49 make 98.
    tween_start_int32(VM_R_SELF, atom("i32"), 100, 2000, TWEEN_MODE_INTERPOLATE);
    ASSERT_NE(tween_nodes(), nullptr);
    EXPECT_EQ(tween_nodes()->property, find_property(atom("i32"), probe_type));
    EXPECT_EQ(tween_nodes()->offset, int32_t(offsetof(probe_object, i32)));
    struct {
        uint32_t time;
        int32_t value;
    } expected[] = {{1020, 2}, {1500, 50}, {1980, 98}, {2000, 100}};
    for (const auto &e : expected) {
        run_until(e.time);
        EXPECT_EQ(p->i32, e.value) << e.time;
    }
    EXPECT_EQ(setter_runs, 50); // every tick, the last one included
    // Five more ticks after the due time find no target, so neither the value nor the setter count
    // changes.
    run_until(2100);
    EXPECT_EQ(p->i32, 100);
    EXPECT_EQ(setter_runs, 50);
    ASSERT_NE(tween_nodes(), nullptr); // the node stays, empty
    EXPECT_EQ(tween_nodes()->targets, nullptr);
}

TEST_F(Tweens, EveryTypedEntryQueuesItsTarget)
{
    // Plain form: register 8 holds the object and k is the offset.
    struct typed_case {
        const char *kind;
        std::function<void(int32_t mode)> start;
        std::function<double()> read;
        double final_value;
        double halfway; // after the first of two ticks, interpolating
    } cases[] = {
        {"int8", [](int32_t m) { tween_start_int8(8, offsetof(probe_object, i8), -3, 1040, m); },
         [this] { return double(p->i8); }, -3, -1},
        {"int16", [](int32_t m) { tween_start_int16(8, offsetof(probe_object, i16), -30000, 1040, m); },
         [this] { return double(p->i16); }, -30000, -15000},
        {"int32", [](int32_t m) { tween_start_int32(8, offsetof(probe_object, i32), 7, 1040, m); },
         [this] { return double(p->i32); }, 7, 3},
        {"int64",
         [](int32_t m) { tween_start_int64(8, offsetof(probe_object, i64), int64_t(1) << 40, 1040, m); },
         [this] { return double(p->i64); }, double(int64_t(1) << 40), double(int64_t(1) << 39)},
        {"uint8", [](int32_t m) { tween_start_uint8(8, offsetof(probe_object, u8), 255, 1040, m); },
         [this] { return double(p->u8); }, 255, 127},
        {"uint16", [](int32_t m) { tween_start_uint16(8, offsetof(probe_object, u16), 65535, 1040, m); },
         [this] { return double(p->u16); }, 65535, 32767},
        {"uint32",
         [](int32_t m) { tween_start_uint32(8, offsetof(probe_object, u32), 4000000000u, 1040, m); },
         [this] { return double(p->u32); }, 4000000000.0, 2000000000.0},
        {"uint64", [](int32_t m) { tween_start_uint64(8, offsetof(probe_object, u64), 1000, 1040, m); },
         [this] { return double(p->u64); }, 1000, 500},
        {"real32", [](int32_t m) { tween_start_real32(8, offsetof(probe_object, r32), 1.5f, 1040, m); },
         [this] { return double(p->r32); }, 1.5, 0.75},
        {"real64", [](int32_t m) { tween_start_real64(8, offsetof(probe_object, r64), -2.5, 1040, m); },
         [this] { return p->r64; }, -2.5, -1.25},
    };
    for (const typed_case &c : cases) {
        SCOPED_TRACE(c.kind);
        // SET leaves the field at zero until the due time; INTERPOLATE must show half the way
        // after the first of the two ticks.
        for (int32_t mode : {TWEEN_MODE_SET, TWEEN_MODE_INTERPOLATE}) {
            // The previous round left the clock at 1040, the very time the next target is due, so
            // it goes back to 1000 first.
            vm_set_clock(1000);
            // Clears the fields between the header and text, so the second mode starts from zero
            // and not from the first mode's final value. The header has to survive, since the
            // object stays in use.
            memset(reinterpret_cast<uint8_t *>(p) + sizeof(object_header), 0,
                   offsetof(probe_object, text) - sizeof(object_header));
            c.start(mode);
            tick(1020);
            // Halves are cut towards zero for integers: 7 gives 3, 255 gives 127 and -3 gives -1,
            // while real32 keeps 0.75.
            EXPECT_EQ(c.read(), mode == TWEEN_MODE_SET ? 0.0 : c.halfway) << mode;
            tick(1040);
            EXPECT_EQ(c.read(), c.final_value) << mode;
        }
    }
    EXPECT_EQ(setter_runs, 0); // the plain form names no property

    // The machine's entry, and the by-name real32 entry of the model classes.
    vm_set_clock(1000);
    // One entry for several kinds: the kind is an argument and the value follows it. The property
    // is found by its atom, as in the typed calls on VM_R_SELF.
    vm_hooks.tween_start(VM_R_SELF, atom("i16"), KIND_INT16, 1234, 1100, TWEEN_MODE_SET);
    tick(1100);
    EXPECT_EQ(p->i16, 1234);
    tween_start_real_by_name(&p->header, atom("r32"), 4.0f, 1200, TWEEN_MODE_SET);
    tick(1200);
    EXPECT_EQ(p->r32, 4.0f);
}

TEST_F(Tweens, UnsignedAndNegativeValuesKeepTheirRange)
{
    // Both ends lie above the int64 maximum. Half their distance is 0x07FFFFFFFFFFF800, and the
    // midpoint has 53 significant bits, so a real64 can still hold it exactly.
    p->u64 = 0xF000000000000000u;
    tween_start_uint64(8, offsetof(probe_object, u64), 0xFFFFFFFFFFFFF000u, 1040, TWEEN_MODE_INTERPOLATE);
    tick(1020);
    EXPECT_EQ(p->u64, 0xF7FFFFFFFFFFF800u);
    p->i8 = 0;
    // The clock stands at 1020 here, so a due time of 1060 is two ticks away and 1040 is halfway.
    tween_start_int8(8, offsetof(probe_object, i8), -3, 1060, TWEEN_MODE_INTERPOLATE);
    tick(1040);
    EXPECT_EQ(p->i8, -1); // -1.5 truncated towards zero
}

TEST_F(Tweens, NewTargetsReplaceLaterOnesAndQueueBehindEarlierOnes)
{
    tween_start_int32(VM_R_SELF, atom("i32"), 100, 2000, TWEEN_MODE_SET);
    tween_start_int32(VM_R_SELF, atom("i32"), 50, 1500, TWEEN_MODE_SET); // replaces the one due at 2000
    tween_start_int32(VM_R_SELF, atom("i32"), 80, 1800, TWEEN_MODE_SET); // behind it
    tween_start_int32(VM_R_SELF, atom("i32"), 70, 1800, TWEEN_MODE_SET); // same time: replaces 80
    // Four starts on one field share a single node; the targets are chained below it in order of
    // due time.
    ASSERT_EQ(tween_nodes()->next, nullptr);
    tween_target *first = tween_nodes()->targets;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->due, 1500u);
    // The first target has start 0 and may act at once. A queued one starts when its predecessor
    // is due, hence 1500 for the target due at 1800.
    EXPECT_EQ(first->start, 0u);
    EXPECT_EQ(first->next->due, 1800u);
    EXPECT_EQ(first->next->start, 1500u);
    EXPECT_EQ(first->next->next, nullptr);
    tick(1499);
    EXPECT_EQ(p->i32, 0);
    tick(1500);
    EXPECT_EQ(p->i32, 50);
    tick(1500); // the second target starts at 1500: not before the clock passes it
    EXPECT_EQ(p->i32, 50);
    // Jumping past 1800 still applies the target, and 70 instead of 80 shows that the later call
    // with the same due time won.
    tick(2000);
    EXPECT_EQ(p->i32, 70);
}

TEST_F(Tweens, CancelDropsTargetsAndARestartStartsFromTheField)
{
    tween_start_int32(VM_R_SELF, atom("i32"), 100, 2000, TWEEN_MODE_INTERPOLATE);
    run_until(1500);
    EXPECT_EQ(p->i32, 50);
    // Cancelling drops the targets but leaves the field where it was, at 50, and keeps the node
    // for later use.
    tween_cancel(&p->header, atom("i32"));
    EXPECT_EQ(tween_nodes()->targets, nullptr);
    run_until(1600);
    EXPECT_EQ(p->i32, 50);
    // Starts from the 50 now in the field. With 500 clock units left, a tick of 20 covers 1/25 of
    // the distance, so the first step is 2.
    tween_start_int32(VM_R_SELF, atom("i32"), 0, 2100, TWEEN_MODE_INTERPOLATE);
    EXPECT_EQ(tween_nodes()->next, nullptr); // the same node serves again
    run_until(1620);
    EXPECT_EQ(p->i32, 48); // 50 - 50/25
    run_until(2100);
    EXPECT_EQ(p->i32, 0);
    // An unknown name and a null object must both be accepted quietly; returning without a crash
    // is the whole check.
    tween_cancel(&p->header, atom("missing"));
    tween_cancel(nullptr, atom("i32"));
}

TEST_F(Tweens, NothingMovesWhileTheClockStandsOrTicksHaveNoLength)
{
    // The tick delta is still 20 here, but the clock does not advance between the updates, so the
    // field must not move.
    vm_set_clock(0);
    tween_start_int32(VM_R_SELF, atom("i32"), 100, 1000, TWEEN_MODE_INTERPOLATE);
    tween_update();
    tween_update();
    EXPECT_EQ(p->i32, 0);
    // With a delta of zero each step covers no distance, even as the clock runs to 800. Arrival
    // depends on the clock alone, so at 1000 the field still gets its 100.
    tick_delta = 0;
    tick(400);
    tick(800);
    EXPECT_EQ(p->i32, 0);
    tick(1000);
    EXPECT_EQ(p->i32, 100);
}

TEST_F(Tweens, AStringFieldTakesOverTheTargetsCopy)
{
    // The new string carries no counted reference yet. The two refs below make 2, and the field's
    // release at 1100 must leave 1.
    wstring *old = wstring_from_utf8("old");
    vm_string_ref(old); // the field's
    p->text = old;
    vm_string_ref(old); // ours besides
    wstring *source = wstring_from_utf8("new");
    // Text has no halfway value, so even in INTERPOLATE mode the old string stays in place until
    // the due time.
    tween_start_string(VM_R_SELF, atom("text"), source, 1100, TWEEN_MODE_INTERPOLATE);
    tween_start_string(VM_R_SELF, atom("text"), source, 1300, TWEEN_MODE_SET); // a second queued copy
    wstring_set_utf8(source, "changed");                                       // the targets hold copies
    tick(1050);
    EXPECT_EQ(p->text, old);
    tick(1100);
    ASSERT_NE(p->text, old);
    EXPECT_STREQ(wstring_to_utf8(p->text), "new");
    EXPECT_EQ(old->refcount, 1); // the field let its reference go, by count
    vm_string_unref(old);
    wstring *first = p->text;
    // Keeps the string alive after the field drops it, so its count can be read below.
    vm_string_ref(first);
    tween_start_string(VM_R_SELF, atom("text"), source, 1200, TWEEN_MODE_SET); // replaces the one at 1300
    // The clock passes both 1200 and 1300, so a surviving target from 1300 would have put "new"
    // back.
    tick(1300);
    EXPECT_STREQ(wstring_to_utf8(p->text), "changed");
    EXPECT_EQ(first->refcount, 1);
    vm_string_unref(first);
    // A queued string that is never reached is released with its target.
    tween_start_string(VM_R_SELF, atom("text"), source, 5000, TWEEN_MODE_SET);
    // The source can be freed while a target is queued, because the target owns a copy;
    // tween_clear_all in TearDown releases that copy.
    wstring_free(source);
}

TEST_F(Tweens, FieldsThatCannotBeTweenedAreLeftAlone)
{
    // No object, an unknown name, a kind the property does not have, a kind outside 1..11.
    vm_state.registers[9] = 0;
    tween_start_int32(9, 24, 5, 1100, TWEEN_MODE_SET);
    tween_start_int32(VM_R_SELF, atom("missing"), 5, 1100, TWEEN_MODE_SET);
    tween_start_int64(VM_R_SELF, atom("i8"), 5, 1100, TWEEN_MODE_SET);
    tween_start_real_by_name(&p->header, atom("i32"), 5.0f, 1100, TWEEN_MODE_SET);
    tween_start_real_by_name(nullptr, atom("r32"), 5.0f, 1100, TWEEN_MODE_SET);
    tween_add(&p->header, offsetof(probe_object, i32), nullptr, 8, 12, 5, 1100, TWEEN_MODE_SET);
    tween_add(nullptr, 24, nullptr, 8, KIND_INT32, 5, 1100, TWEEN_MODE_SET);
    // A slot of the value stack (a method's local) does not outlive the call.
    vm_state.registers[VM_R_FRAME] = vm_stack_top() - 64;
    // The two slots lie 48 and 72 bytes below the top of the stack. Both starts must be refused
    // outright, without even leaving an empty node.
    tween_start_string(VM_R_FRAME, 16, nullptr, 1100, TWEEN_MODE_SET);
    tween_start_int32(VM_R_FRAME, -8, 5, 1100, TWEEN_MODE_SET);
    EXPECT_EQ(tween_nodes(), nullptr);
    // Top-level variables live in a static area: those tween.
    vm_state.registers[VM_R_STATIC1] = vm_static_area(1);
    tween_start_int32(VM_R_STATIC1, 16, 9, 1100, TWEEN_MODE_SET);
    tick(1100);
    int32_t v;
    memcpy(&v, reinterpret_cast<void *>(uintptr_t(vm_static_area(1) + 16)), sizeof v);
    EXPECT_EQ(v, 9);
}

TEST_F(Tweens, DestroyedObjectsAndMidUpdateClearsAreSafe)
{
    tween_start_int32(VM_R_SELF, atom("i32"), 100, 2000, TWEEN_MODE_INTERPOLATE);
    // Freeing the object removes its node at once, without waiting for an update; the 50 ticks
    // that follow must not touch the freed memory.
    object_free(&p->header);
    EXPECT_EQ(tween_nodes(), nullptr);
    run_until(2000);

    // A setter may destroy the object or clear every tween while the update runs.
    p = reinterpret_cast<probe_object *>(object_create(probe_type));
    vm_state.registers[VM_R_SELF] = uint64_t(reinterpret_cast<uintptr_t>(p));
    probe_object *q = reinterpret_cast<probe_object *>(object_create(probe_type));
    tween_start_int32(VM_R_SELF, atom("i32"), 100, 3000, TWEEN_MODE_INTERPOLATE);
    // The second start goes to q, whose node is put ahead of p's in the list.
    vm_state.registers[VM_R_SELF] = uint64_t(reinterpret_cast<uintptr_t>(q));
    tween_start_int32(VM_R_SELF, atom("i32"), 100, 3000, TWEEN_MODE_INTERPOLATE);
    // Destroys the object being updated and also drops p's node, which is next in line, so the
    // update may not follow any pointer it saved before calling the setter.
    setter_action = [](object_header *o) {
        object_free(o);
        tween_clear_all();
    };
    tick(2020);
    EXPECT_EQ(setter_runs, 1);
    EXPECT_FALSE(object_is_live(&q->header)); // the newest node runs first
    EXPECT_TRUE(object_is_live(&p->header));
    // One more step would have made this 2 and run the setter twice; the update has to end once
    // the list is cleared.
    EXPECT_EQ(p->i32, 0);
    EXPECT_EQ(tween_nodes(), nullptr);
    setter_action = nullptr;
}

} // namespace
