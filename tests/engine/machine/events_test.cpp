// Events: the table and name lookup, bindings and handler lookup, posting
// and dispatch (arguments by event, class-bound records over the instances
// of the moment, posts during a dispatch and before the program started),
// objects destroyed with records queued, on_move/on_resize once per
// dispatch, the on_get/on_set guard, and posting from several threads while
// the main thread dispatches.
#include "engine/machine/events.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/event_bindings.h"
#include "support/vm_asm.h"

namespace
{

// What one handler run saw: which handler, and the stack below the return
// position (the arguments, last pushed first, then the target).
struct run_record {
    int id;
    uint8_t stack[48];
    std::string text; // the string on top of the arguments, for the events that push one

    int32_t word(int offset) const
    {
        int32_t v;
        memcpy(&v, stack + offset, sizeof v);
        return v;
    }
    float real(int offset) const
    {
        float v;
        memcpy(&v, stack + offset, sizeof v);
        return v;
    }
    object_header *object(int offset) const
    {
        object_header *o;
        memcpy(&o, stack + offset, sizeof o);
        return o;
    }
};

std::vector<run_record> runs;
std::vector<std::function<void()>> run_actions; // by handler id: what the handler does besides recording

void record_run(int id, bool with_text)
{
    run_record r{id, {}, {}};
    uint64_t sp = vm_state.registers[VM_R_SP] + 4;
    uint64_t n = std::min<uint64_t>(sizeof r.stack, vm_stack_top() - sp);
    memcpy(r.stack, reinterpret_cast<const void *>(uintptr_t(sp)), size_t(n));
    if (with_text) {
        // Held and released as a register would: the string must outlive that.
        auto *s = reinterpret_cast<wstring *>(uintptr_t(r.object(0)));
        vm_string_ref(s);
        vm_string_unref(s);
        r.text = wstring_to_utf8(s);
    }
    runs.push_back(r);
    if (size_t(id) < run_actions.size() && run_actions[size_t(id)]) run_actions[size_t(id)]();
}

template <int ID>
void recorder()
{
    record_run(ID, false);
}

template <int ID>
void text_recorder()
{
    record_run(ID, true);
}

const native_function recorders[] = {recorder<0>, recorder<1>, recorder<2>,
                                     recorder<3>, recorder<4>, recorder<5>};

byte_buffer *program;

syntax_node *handler(native_function native)
{
    return vm_asm_native_handler(program, native);
}

syntax_node *handler(int id)
{
    return handler(recorders[id]);
}

class Events : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        events_init();
        register_all_classes();
        program = buffer_new();
        base = script_class("ev_base");
        derived = script_class("ev_derived", base->type_id);
        other = script_class("ev_other");
    }
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(program);
        vm_state.program_started = true;
        events_dispatch();
        for (int32_t e = 0; e < EVENT_COUNT; e++) event_row_of(e)->bindings = nullptr;
        runs.clear();
        run_actions.clear();
    }
    void TearDown() override
    {
        for (object_header *o : made) object_free(o);
        made.clear();
        events_dispatch();
        vm_reset();
    }
    object_header *make(class_record *c, const char *name)
    {
        object_header *o = object_create(c->type_id);
        o->name = atom_intern_name(name);
        made.push_back(o);
        return o;
    }
    static void bind(int32_t event, int id, const class_record *c = nullptr)
    {
        event_handler_list_add(event_row_of(event), handler(id), c ? c->type_id : 0);
    }
    // "id:target" per run; "-" for no target, which the no-argument events leave below the return position.
    static std::vector<std::string> targets(int target_offset = 0)
    {
        std::vector<std::string> out;
        for (const run_record &r : runs) {
            object_header *o = r.object(target_offset);
            bool live = object_is_live(o);
            out.push_back(std::to_string(r.id) + ":" + (live ? wstring_to_utf8(atom_text(o->name)) : "-"));
        }
        return out;
    }

    static class_record *base, *derived, *other;
    std::vector<object_header *> made;
};

class_record *Events::base, *Events::derived, *Events::other;

TEST_F(Events, TableHoldsTheFiftyThreeNamesInOrder)
{
    EXPECT_STREQ(event_row_of(0)->name, "on_collision_end");
    EXPECT_STREQ(event_row_of(EVENT_ON_MOUSE_DOWN)->name, "on_mouse_down");
    EXPECT_STREQ(event_row_of(EVENT_ON_PEN_DOUBLE_TAP)->name, "on_pen_double_tap");
    EXPECT_STREQ(event_row_of(EVENT_ON_TICK)->name, "on_tick");
    EXPECT_STREQ(event_row_of(52)->name, "on_unload");
    EXPECT_EQ(event_row_of(-1), nullptr);
    EXPECT_EQ(event_row_of(EVENT_COUNT), nullptr);
    for (int32_t e = 0; e < EVENT_COUNT; e++) {
        event_row *row = event_row_of(e);
        if (e > 0) {
            EXPECT_LT(strcmp(event_row_of(e - 1)->name, row->name), 0) << row->name;
        }
        EXPECT_EQ(event_slot_by_name(atom_intern_name(row->name)), row);
        EXPECT_EQ(event_number(row), e);
    }
    EXPECT_EQ(event_slot_by_name(atom_intern_name("on_ticks")), nullptr);
    // The compiler finds the rows in the events module.
    EXPECT_EQ(declare_method(atom_intern_name("on_key_up"), 0, nullptr)->built_in_event,
              event_row_of(EVENT_ON_KEY_UP));
}

TEST_F(Events, BindingsAreFoundAlongTheClassChainNewestFirst)
{
    object_header *d = make(derived, "d"), *o = make(other, "o");
    EXPECT_FALSE(event_has_handlers(EVENT_ON_MOUSE_DOWN));
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, d), nullptr);

    bind(EVENT_ON_MOUSE_DOWN, 0); // top level: never found for an object
    EXPECT_TRUE(event_has_handlers(EVENT_ON_MOUSE_DOWN));
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, d), nullptr);

    bind(EVENT_ON_MOUSE_DOWN, 1, base);
    event_binding *in_base = event_row_of(EVENT_ON_MOUSE_DOWN)->bindings;
    EXPECT_EQ(in_base->cls, base);
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, d), in_base);
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, o), nullptr);
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, nullptr), nullptr);

    bind(EVENT_ON_MOUSE_DOWN, 2, derived);
    event_binding *in_derived = event_row_of(EVENT_ON_MOUSE_DOWN)->bindings;
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, d), in_derived);
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, make(base, "b")), in_base);
    EXPECT_EQ(event_find_handler(99, d), nullptr);

    post_on_mouse_down(d, 1, 2, 3); // only the newest matching binding runs
    events_dispatch();
    EXPECT_EQ(targets(12), (std::vector<std::string>{"2:d"}));
}

TEST_F(Events, TickRunsTopLevelOnceAndClassHandlersPerInstance)
{
    bind(EVENT_ON_TICK, 0);
    bind(EVENT_ON_TICK, 1, base);
    make(base, "first");
    make(base, "second");
    bind(EVENT_ON_TICK, 2, other); // no instances: no record
    for (int tick = 0; tick < 2; tick++) {
        runs.clear();
        post_on_tick();
        EXPECT_EQ(event_queue_count(), 2);
        events_dispatch();
        EXPECT_EQ(event_queue_count(), 0);
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[0].id, 1);
        EXPECT_EQ(targets()[0], "1:first");
        EXPECT_EQ(targets()[1], "1:second");
        EXPECT_EQ(runs[2].id, 0); // the unbound handler, bound first, runs last
    }
}

TEST_F(Events, EachClassLevelBindingRunsForADerivedObject)
{
    bind(EVENT_ON_TICK, 0, base);
    bind(EVENT_ON_TICK, 1, derived);
    make(derived, "d");
    post_on_tick();
    events_dispatch();
    EXPECT_EQ(targets(), (std::vector<std::string>{"1:d", "0:d"}));
}

TEST_F(Events, PostsBeforeTheProgramStartedNeverRun)
{
    bind(EVENT_ON_TICK, 0);
    bind(EVENT_ON_MOUSE_DOWN, 1, base);
    object_header *b = make(base, "b");
    vm_state.program_started = false;
    post_on_tick();
    post_on_mouse_down(b, 1, 2, 3);
    post_on_key_down(65, 0);
    EXPECT_EQ(event_queue_count(), 0);
    events_dispatch(); // does nothing before the start either
    vm_state.program_started = true;
    events_dispatch();
    EXPECT_TRUE(runs.empty());
}

TEST_F(Events, APostDuringDispatchRunsInTheSameDispatch)
{
    bind(EVENT_ON_TICK, 0);
    run_actions = {[] {
        if (runs.size() < 3) post_on_tick();
        events_dispatch(); // a nested dispatch does nothing
    }};
    post_on_tick();
    events_dispatch();
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_EQ(event_queue_count(), 0);
}

TEST_F(Events, ArgumentsArePushedByEvent)
{
    object_header *b = make(base, "b");
    object_header *focus = make(base, "focus");
    object_header *user = make(other, "peer");
    for (int32_t e :
         {EVENT_ON_MOUSE_WHEEL, EVENT_ON_PEN_DOWN, EVENT_ON_PEN_GESTURE, EVENT_ON_TOUCH_UP, EVENT_ON_KEY_DOWN,
          EVENT_ON_PROGRESS, EVENT_ON_MOUSE_LEAVE, EVENT_ON_RAW_MOUSE_DOWN, EVENT_ON_HELLO}) {
        bind(e, 0);
        bind(e, 1, base);
    }
    event_handler_list_add(event_row_of(EVENT_ON_ERROR), handler(text_recorder<2>), base->type_id);
    event_handler_list_add(event_row_of(EVENT_ON_RECEIVE), handler(text_recorder<3>), 0);

    struct arguments_case {
        const char *what;
        std::function<void()> post;
        std::vector<int32_t> words; // int32 arguments in push order
        int32_t target_offset;      // where the target lies (-1: no target)
    } cases[] = {
        {"wheel for object", [&] { post_on_mouse_wheel(b, 1, 2, 3, 4); }, {1, 2, 3, 4}, 16},
        // The window's input posts the global mouse, raw mouse and touch
        // events through the families.
        {"wheel global", [] { post_event_global_4(EVENT_ON_MOUSE_WHEEL, 5, 6, 7, 8); }, {5, 6, 7, 8}, -1},
        {"raw mouse", [] { post_event_global_4(EVENT_ON_RAW_MOUSE_DOWN, 9, 10, 11, 0); }, {9, 10, 11}, -1},
        {"pen gesture", [] { post_on_pen_gesture(1, 2, 7); }, {1, 2, 7}, 12},
        {"touch", [] { post_event_all_5(EVENT_ON_TOUCH_UP, 1, 2, 3, 4, 5); }, {1, 2, 3, 4, 5}, 20},
        {"progress", [&] { post_on_progress(b, 40, 100); }, {40, 100}, 8},
        {"leave pushes nothing", [&] { post_on_mouse_leave(b); }, {}, 0},
    };
    for (const arguments_case &c : cases) {
        SCOPED_TRACE(c.what);
        runs.clear();
        c.post();
        events_dispatch();
        ASSERT_FALSE(runs.empty());
        const run_record &r = runs.front();
        int32_t n = int32_t(c.words.size());
        for (int32_t i = 0; i < n; i++) EXPECT_EQ(r.word(4 * (n - 1 - i)), c.words[size_t(i)]) << i;
        if (c.target_offset >= 0) {
            EXPECT_EQ(r.object(c.target_offset), b);
        }
    }

    runs.clear();
    post_on_pen_down(3, 4, 0.75f);
    events_dispatch();
    ASSERT_EQ(runs.size(), 3u); // the class's handler for both instances, then the top-level one
    EXPECT_EQ(runs[2].word(8), 3);
    EXPECT_EQ(runs[2].word(4), 4);
    EXPECT_EQ(runs[2].real(0), 0.75f);
    EXPECT_EQ(runs[0].object(12), b);
    EXPECT_EQ(runs[1].object(12), focus);

    // A key goes to the focus object's handler, then to every top-level one.
    runs.clear();
    object_set_focus(focus);
    post_on_key_down(65, 2);
    events_dispatch();
    object_set_focus(nullptr);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(targets(8)[0], "1:focus");
    EXPECT_EQ(runs[0].word(4), 65);
    EXPECT_EQ(runs[0].word(0), 2);
    EXPECT_EQ(runs[1].id, 0);
    EXPECT_EQ(runs[1].word(4), 65);

    // Errors carry only their text; a received string comes with the peer.
    runs.clear();
    post_on_error(b, "error: %s at %d", "bad", 7);
    post_on_hello(user);
    wstring *received = wstring_from_utf8("payload");
    post_on_receive(user, received);
    wstring_free(received); // the queue keeps its own copy
    post_on_receive(user, nullptr);
    events_dispatch();
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[5].text, "");
    EXPECT_EQ(runs[0].id, 2);
    EXPECT_EQ(runs[0].text, "error: bad at 7");
    EXPECT_EQ(runs[0].object(8), b);
    EXPECT_EQ(runs[1].object(0), user); // on_hello for each instance of the class, then top level
    EXPECT_EQ(runs[1].object(8), b);
    EXPECT_EQ(runs[2].object(8), focus);
    EXPECT_EQ(runs[3].id, 0);
    EXPECT_EQ(runs[3].object(0), user);
    EXPECT_EQ(runs[4].text, "payload");
    EXPECT_EQ(runs[4].object(8), user);
}

TEST_F(Events, DestroyedObjectsGetNoRunsAndNoDanglingArguments)
{
    bind(EVENT_ON_MOUSE_DOWN, 0, base);
    bind(EVENT_ON_TICK, 1, base);
    bind(EVENT_ON_HELLO, 2, base);
    object_header *a = make(base, "a");
    make(base, "b");
    object_header *user = make(other, "peer");

    post_on_mouse_down(a, 1, 1, 1);
    post_on_hello(user);
    made.erase(std::find(made.begin(), made.end(), a));
    object_free(a);
    made.erase(std::find(made.begin(), made.end(), user));
    object_free(user);
    events_dispatch();
    ASSERT_EQ(targets(8), (std::vector<std::string>{"2:b"}));
    EXPECT_EQ(runs[0].object(0), nullptr);

    // A class-bound record runs for the instances there are when it runs:
    // one destroyed by an earlier handler is skipped, one made meanwhile is not visited.
    object_header *c = make(base, "c");
    runs.clear();
    run_actions = {nullptr, [&] {
                       if (runs.size() == 1) {
                           made.erase(std::find(made.begin(), made.end(), c));
                           object_free(c);
                           make(base, "late");
                       }
                   }};
    post_on_tick();
    events_dispatch();
    EXPECT_EQ(targets(), (std::vector<std::string>{"1:b"}));
}

TEST_F(Events, MovedAndResizedObjectsFireOncePerDispatch)
{
    bind(EVENT_ON_MOVE, 0, base);
    bind(EVENT_ON_RESIZE, 1, base);
    object_header *a = make(base, "a"), *b = make(base, "b"), *gone = make(base, "gone");
    for (int i = 0; i < 3; i++) {
        mark_object_moved(a);
        mark_object_resized(b);
    }
    mark_object_moved(gone);
    mark_object_moved(nullptr);
    made.erase(std::find(made.begin(), made.end(), gone));
    object_free(gone);
    // A move during the notifications belongs to the next dispatch.
    run_actions = {[&] { mark_object_moved(a); }};
    events_dispatch();
    EXPECT_EQ(targets(), (std::vector<std::string>{"0:a", "1:b"}));
    runs.clear();
    run_actions.clear();
    events_dispatch();
    EXPECT_EQ(targets(), (std::vector<std::string>{"0:a"}));
    runs.clear();
    events_dispatch();
    EXPECT_TRUE(runs.empty());
}

int32_t watched_value_setter_runs;
void watched_setter(object_header *)
{
    watched_value_setter_runs++;
}

TEST_F(Events, OnSetIsGuardedAgainstItsOwnWrites)
{
    class_record *c = script_class("ev_watched");
    int32_t offset = class_add_field(atom_intern_name("level"), c->type_id, TYPE_INT32);
    property_descriptor *p = find_property(atom_intern_name("level"), c->type_id);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(bind_native_handler(program, EVENT_ON_SET, c, recorders[0], p), nullptr);
    object_header *o = make(c, "watched");
    make(other, "stranger");

    // The handler writes the property again: no further on_set.
    run_actions = {[&] { fire_on_set_guarded(o, p); }};
    fire_on_set_guarded(o, p);
    EXPECT_EQ(runs.size(), 1u);
    // The machine's by-name store reaches the same guard.
    std::string error;
    byte_buffer *store = vm_asm_buffer("LOAD_IMM object r6, r0, " + std::to_string(uintptr_t(o)) +
                                           "\nLOAD_IMM int32 r8, r0, 5\nSTORE_MEM int32 r6, r8, " +
                                           std::to_string(p->name) + "\nEND\n",
                                       &error);
    ASSERT_NE(store, nullptr) << error;
    vm_set_pc(0);
    vm_run_steps(store, store->length);
    vm_code_free(store);
    EXPECT_EQ(runs.size(), 2u);
    int32_t level;
    memcpy(&level, reinterpret_cast<uint8_t *>(o) + offset, sizeof level);
    EXPECT_EQ(level, 5);
    // on_get bindings are separate: the property has none.
    fire_on_get_guarded(o, p);
    EXPECT_EQ(runs.size(), 2u);

    // After a write outside a script store: the setter, then on_set.
    p->setter = watched_setter;
    watched_value_setter_runs = 0;
    object_property_written(o, offset + 2);
    EXPECT_EQ(watched_value_setter_runs, 1);
    EXPECT_EQ(runs.size(), 3u);
    object_property_written(o, offset + 4); // past the field
    EXPECT_EQ(watched_value_setter_runs, 1);
    p->setter = nullptr;
}

TEST_F(Events, PostsFromFourThreadsEachRunOnce)
{
    bind(EVENT_ON_KEY_DOWN, 0);
    constexpr int32_t threads = 4, posts = 3000;
    std::atomic<int32_t> finished{0};
    std::vector<std::thread> workers;
    for (int32_t t = 0; t < threads; t++)
        workers.emplace_back([t, &finished] {
            for (int32_t i = 0; i < posts; i++) post_event_global_2(EVENT_ON_KEY_DOWN, t, i);
            finished++;
        });
    while (finished.load() < threads) events_dispatch();
    for (std::thread &w : workers) w.join();
    events_dispatch();

    std::vector<int32_t> seen(threads * posts, 0);
    for (const run_record &r : runs) {
        int32_t t = r.word(4), i = r.word(0);
        ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < posts);
        seen[size_t(t * posts + i)]++;
    }
    EXPECT_EQ(runs.size(), size_t(threads * posts));
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int32_t n) { return n == 1; }));
    // Each thread's posts run in the order it made them.
    std::vector<int32_t> last(threads, -1);
    for (const run_record &r : runs) {
        EXPECT_GT(r.word(0), last[size_t(r.word(4))]);
        last[size_t(r.word(4))] = r.word(0);
    }
}

} // namespace
