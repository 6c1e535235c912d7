// Mouse routing over a fake scene: which objects receive each routed event
// (top-most first, consuming and noconsume handlers, hit tests, presses
// outside, the capture object), the hover set with its enter and leave
// order, on_next_mouse_down through the window's press handler, text links,
// and objects destroyed while the module or a walk still knows them. The
// handlers are native blocks that record what they were given; the last
// test compiles real script handlers, `noconsume` included.
#include "engine/machine/mouse_route.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/compile.h"
#include "engine/machine/events.h"
#include "engine/log.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "host/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/vm_asm.h"

namespace
{

// Class id the fixture's fifth kind derives from. Objects of that kind are the ones the tests
// expect to reach the scene's link hook; the other four kinds derive from TYPE_OBJECT and must
// not.
constexpr int32_t TEXT_TYPE = 146;

// --- Recording handlers ---

std::vector<std::string> runs;
// A native recorder knows only its template id, so the event it was bound to is looked up here.
// bind appends one entry per handler and SetUp empties the list, so ids restart at 0 for each test
// and each table case.
std::vector<int32_t> handler_event; // by handler id

// These words begin the strings the tests compare against. An event without its own case shows as
// its number, so an unexpected one still stands out in a failure message.
std::string short_name(int32_t event)
{
    switch (event) {
        case EVENT_ON_MOUSE_DOWN: return "down";
        case EVENT_ON_MOUSE_DOWN_OUTSIDE: return "outside";
        case EVENT_ON_MOUSE_DWELL: return "dwell";
        case EVENT_ON_MOUSE_ENTER: return "enter";
        case EVENT_ON_MOUSE_LEAVE: return "leave";
        case EVENT_ON_MOUSE_MOVE: return "move";
        case EVENT_ON_MOUSE_UP: return "up";
        case EVENT_ON_MOUSE_WHEEL: return "wheel";
        case EVENT_ON_NEXT_MOUSE_DOWN: return "next";
        default: return "event" + std::to_string(event);
    }
}

// "event target arguments...", read from the stack below the return
// position: the arguments last pushed first, then the target.
void record_run(int id)
{
    // Zeroed because the copy below may fill only part of it. The longest layout is the wheel's:
    // four words in bytes 0 to 15, then the target pointer at offset 16.
    uint8_t stack[32] = {};
    uint64_t sp = vm_state.registers[VM_R_SP] + 4;
    // The copy is cut at the stack top: a handler called with few arguments on an almost empty
    // stack has fewer than 32 bytes to read.
    memcpy(stack, reinterpret_cast<const void *>(uintptr_t(sp)),
           size_t(std::min<uint64_t>(sizeof stack, vm_stack_top() - sp)));
    auto word = [&](int offset) {
        int32_t v;
        memcpy(&v, stack + offset, sizeof v);
        return v;
    };
    int32_t event = handler_event[size_t(id)];
    // The argument count depends on the event and must match what the dispatcher pushes, since the
    // target's offset follows from it. With three words the target is at offset 12, with four at
    // 16, and for a leave at 0.
    int32_t words = event == EVENT_ON_MOUSE_LEAVE ? 0 : event == EVENT_ON_MOUSE_WHEEL ? 4 : 3;
    object_header *target;
    memcpy(&target, stack + 4 * words, sizeof target);
    // The liveness check comes before the name is read, so a null or dead target prints as "-"
    // instead of being dereferenced.
    std::string text =
        short_name(event) + " " + (object_is_live(target) ? wstring_to_utf8(atom_text(target->name)) : "-");
    // Counting down restores push order. For a press, x is at offset 8, y at 4 and buttons at 0,
    // which gives "down C 4 4 1".
    for (int32_t i = words - 1; i >= 0; i--) text += " " + std::to_string(word(4 * i));
    runs.push_back(text);
}

// One function is instantiated per id, because a native handler is a plain function without a
// parameter that could tell it which binding it serves.
template <int ID>
void recorder()
{
    record_run(ID);
}

// Expands the sequence 0, 1, 2... into recorder<0>, recorder<1>, recorder<2>..., so that the array
// index equals the id the function records.
template <int... I>
constexpr std::array<native_function, sizeof...(I)> make_recorders(std::integer_sequence<int, I...>)
{
    return {recorder<I>...};
}
// The size limits how many handlers can be bound between two SetUp calls; bind asserts it. Raise
// the number here if a test needs more.
constexpr auto recorders = make_recorders(std::make_integer_sequence<int, 40>());

byte_buffer *native_program;

// --- The fake scene ---

struct fake_object {
    object_header *object;
    float box[4];   // left, top, right, bottom
    bool hit;       // the hit test's answer
    bool has_local; // whether a local point can be computed
};

std::vector<fake_object> scene;
// Storage behind the pointer scene_drawn_objects returns. Being a copy, it stays intact when a
// hit-test hook clears scene in the middle of a walk; the next call for the drawn objects
// overwrites it.
std::vector<object_header *> scene_drawn;
// Lets a test destroy objects or change the scene while the module is walking it. Empty by
// default, and emptied again by SetUp.
std::function<void(object_header *)> on_hit_test; // runs inside the hit test
struct text_link_call {
    object_header *object;
    int32_t event, x, y, buttons, delta;
};
std::vector<text_link_call> text_link_calls;
// The answer scene_text_links gives: true tells the walk that a link consumed the event. It stays
// set until a test or SetUp changes it.
bool text_links_stop;
std::vector<bool> window_captures;

// The result points into scene, so it is good only until scene is changed. Null means the object
// is not drawn, and the scene functions below turn that into false.
fake_object *scene_find(object_header *object)
{
    for (fake_object &f : scene)
        if (f.object == object) return &f;
    return nullptr;
}

// The order is the drawing order, bottom first. The routing tests rely on the last entry being the
// top-most object.
object_header *const *scene_drawn_objects(int32_t *count)
{
    scene_drawn.clear();
    for (const fake_object &f : scene) scene_drawn.push_back(f.object);
    *count = int32_t(scene_drawn.size());
    return scene_drawn.data();
}

bool scene_screen_box(object_header *object, float box[4])
{
    fake_object *f = scene_find(object);
    if (!f) return false;
    memcpy(box, f->box, sizeof f->box);
    return true;
}

// The hook runs before the lookup on purpose. It may clear scene, and a pointer fetched earlier
// would then dangle; looked up afterwards, a removed object simply fails the test.
bool scene_hit_test(object_header *object, float, float)
{
    if (on_hit_test) on_hit_test(object);
    fake_object *f = scene_find(object);
    return f && f->hit;
}

// Local coordinates: the offset from the box's top-left corner.
bool scene_screen_to_local(object_header *object, float x, float y, float *local_x, float *local_y)
{
    fake_object *f = scene_find(object);
    // False has two sources: an object that is not in the scene, such as a link object, and one
    // placed with has_local off. Neither output is written in that case.
    if (!f || !f->has_local) return false;
    *local_x = x - f->box[0];
    *local_y = y - f->box[1];
    return true;
}

// Logs the call exactly as received, so a test can check the point and delta handed over, and
// delivers nothing itself. A test that wants a real delivery swaps in another hook.
bool scene_text_links(object_header *object, int32_t event, int32_t x, int32_t y, int32_t buttons,
                      int32_t delta)
{
    text_link_calls.push_back({object, event, x, y, buttons, delta});
    return text_links_stop;
}

const mouse_route_scene fake_scene = {scene_drawn_objects, scene_screen_box, scene_hit_test,
                                      scene_screen_to_local, scene_text_links};

void record_window_capture(bool capture)
{
    window_captures.push_back(capture);
}

// The registrations are process-wide and must happen once, even if the suite is set up repeatedly;
// the static initialiser guarantees that. The order inside matters: the compiler first, then
// events and classes, and the routing module after them.
void set_up_suite_once()
{
    static bool done = [] {
        compiler_init(); // before any other atom
        events_init();
        register_all_classes();
        mouse_route_init();
        // Stands in only where register_all_classes left this id unused; otherwise the existing
        // class becomes the text base.
        if (!find_class(TEXT_TYPE)) {
            register_class(TEXT_TYPE, int32_t(sizeof(object_header)), atom_intern_name("mr_text_base"),
                           nullptr);
            set_parent_class(TEXT_TYPE, TYPE_OBJECT);
        }
        parser_mark_baseline();
        return true;
    }();
    (void) done;
}

// --- Fixture ---

class MouseRoute : public testing::Test
{
  protected:
    // Builds the five classes that place and bind address by index: 0 to 3 are plain objects, 4 is
    // a text. They live for the whole suite, while objects and bindings are made anew for each
    // test.
    static void SetUpTestSuite()
    {
        set_up_suite_once();
        native_program = buffer_new();
        for (int i = 0; i < 4; i++) {
            class_record *c = class_new_dynamic(atom_intern_name(("mr_kind" + std::to_string(i)).c_str()));
            set_parent_class(c->type_id, TYPE_OBJECT);
            kinds.push_back(c);
        }
        class_record *text = class_new_dynamic(atom_intern_name("mr_text"));
        set_parent_class(text->type_id, TEXT_TYPE);
        kinds.push_back(text);
    }
    // Also called directly by the table test before each case, so it must work on a fixture that
    // is already set up. The order counts: a dispatch does nothing until program_started is true,
    // and leftover records have to drain while handler_event still holds their ids, before it and
    // runs are cleared.
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(native_program);
        vm_state.program_started = true;
        events_dispatch();
        // Bindings hang on global event rows and would otherwise outlive the test that made them,
        // recording under ids that now belong to other handlers.
        for (int32_t e = 0; e < EVENT_COUNT; e++) event_row_of(e)->bindings = nullptr;
        handler_event.clear();
        runs.clear();
        scene.clear();
        on_hit_test = nullptr;
        text_link_calls.clear();
        text_links_stop = false;
        window_captures.clear();
        mouse_route_reset();
        mouse_route_set_scene(&fake_scene);
        mouse_route_set_window_capture(record_window_capture);
    }
    // Objects are freed first, then a dispatch drains whatever is still queued, and only then are
    // the scene and capture hook taken away. Clearing made allows a second call, which the table
    // test causes.
    void TearDown() override
    {
        for (object_header *o : made) object_free(o);
        made.clear();
        events_dispatch();
        mouse_route_set_scene(nullptr);
        mouse_route_set_window_capture(nullptr);
        vm_reset();
    }

    // An object of kind (its own class, so its handlers are its own) drawn
    // after the ones placed before it.
    object_header *place(int kind, const char *name, float left, float top, float right, float bottom,
                         bool hit = true, bool has_local = true)
    {
        object_header *o = object_create(kinds[size_t(kind)]->type_id);
        o->name = atom_intern_name(name);
        made.push_back(o);
        // Appending makes the newest object the top-most one. Its index in scene is also the slot
        // number the table cases use.
        scene.push_back({o, {left, top, right, bottom}, hit, has_local});
        return o;
    }
    // Gives the class of a kind a new recorder for the event. The handler belongs to the class, so
    // two objects of the same kind would share it. An ASSERT failing here leaves only this
    // function, not the calling test.
    static void bind(int kind, int32_t event, bool noconsume = false)
    {
        int id = int(handler_event.size());
        ASSERT_LT(size_t(id), recorders.size());
        handler_event.push_back(event);
        syntax_node *h = vm_asm_native_handler(native_program, recorders[size_t(id)]);
        ASSERT_NE(h, nullptr);
        // The node's op is what marks a handler as noconsume; the last test finds the same value
        // on a handler compiled from script.
        h->op = noconsume ? MODE_METHOD_NOCONSUME : MODE_METHOD;
        event_handler_list_add(event_row_of(event), h, kinds[size_t(kind)]->type_id);
    }
    void destroy(object_header *o)
    {
        // Removed from made first, or TearDown would free it a second time. The entry in scene is
        // left alone: a caller that wants it gone erases it separately.
        made.erase(std::find(made.begin(), made.end(), o));
        object_free(o);
    }
    // Routing only posts; the handlers run in this dispatch. Swapping runs out leaves it empty, so
    // each call returns just what happened since the previous one.
    static std::vector<std::string> dispatched()
    {
        events_dispatch();
        std::vector<std::string> out;
        out.swap(runs);
        return out;
    }
    // Returns a copy in the module's order, upper objects first, so a comparison checks the order
    // as well as the members.
    static std::vector<object_header *> hovered()
    {
        int32_t n = 0;
        const object_header *const *h = mouse_route_hovered(&n);
        std::vector<object_header *> out;
        for (int32_t i = 0; i < n; i++) out.push_back(const_cast<object_header *>(h[i]));
        return out;
    }

    static std::vector<class_record *> kinds;
    std::vector<object_header *> made;
};

std::vector<class_record *> MouseRoute::kinds;

using strings = std::vector<std::string>;

// One input of a routing case.
struct input_step {
    // ROUTE calls the routing function directly. PRESS and MOVE enter through the window's input
    // handlers, the path that also covers on_next_mouse_down and the capture object. TRAP and
    // RELEASE set and drop the capture.
    enum { ROUTE, PRESS, MOVE, TRAP, RELEASE } kind;
    int32_t event, x, y, buttons, delta;
    int trap_kind; // TRAP: the object of this scene slot
};
input_step route(int32_t event, int32_t x, int32_t y, int32_t buttons = 0, int32_t delta = 0)
{
    return {input_step::ROUTE, event, x, y, buttons, delta, 0};
}
input_step press(int32_t x, int32_t y, int32_t buttons = 1)
{
    return {input_step::PRESS, 0, x, y, buttons, 0, 0};
}
input_step move(int32_t x, int32_t y, int32_t buttons = 0)
{
    return {input_step::MOVE, 0, x, y, buttons, 0, 0};
}
input_step trap(int slot)
{
    return {input_step::TRAP, 0, 0, 0, 0, 0, slot};
}
input_step release()
{
    return {input_step::RELEASE, 0, 0, 0, 0, 0, 0};
}

// An object's description without the object, so that it can be shared between cases; the loop
// creates a fresh object from it each time.
struct placed {
    const char *name;
    float left, top, right, bottom;
    bool hit = true, has_local = true;
};
struct handler_spec {
    int slot; // the scene slot whose class gets the handler
    int32_t event;
    bool noconsume = false;
};

// Object A spans 10.5..30 (local 0 at 10.5, so local points have fractions to
// truncate), B 50.5..70 beside it, C over A's right half.
const placed A = {"A", 10.5f, 10.5f, 30, 30}, B = {"B", 50.5f, 10.5f, 70, 30},
             C = {"C", 20.5f, 10.5f, 40, 30};
// The same boxes as A and C, but the hit test rejects each point: the object lies under the cursor
// by its box alone.
const placed A_NO_HIT = {"A", 10.5f, 10.5f, 30, 30, false}, C_NO_HIT = {"C", 20.5f, 10.5f, 40, 30, false};
// Accepts hits but cannot compute a local point, which is how the table shows that no
// on_mouse_down_outside is given without one.
const placed B_NO_LOCAL = {"B", 50.5f, 10.5f, 70, 30, true, false};

TEST_F(MouseRoute, EventsReachTheObjectsUnderThePointTopMostFirst)
{
    const int32_t DOWN = EVENT_ON_MOUSE_DOWN, UP = EVENT_ON_MOUSE_UP, ENTER = EVENT_ON_MOUSE_ENTER,
                  LEAVE = EVENT_ON_MOUSE_LEAVE, MOVE_EV = EVENT_ON_MOUSE_MOVE,
                  OUT = EVENT_ON_MOUSE_DOWN_OUTSIDE;
    // Expected points are the window point minus the box's corner, truncated. For (25, 15), C
    // gives 4.5 and 4.5, so "4 4", and A gives 14.5 and 4.5, so "14 4". For (5, 60), A gives -5.5
    // and 49.5, so "-5 49": towards zero, not down to -6.
    struct route_case {
        const char *what;
        std::vector<placed> objects; // in drawing order
        std::vector<handler_spec> handlers;
        std::vector<input_step> steps;
        strings expected;
    } cases[] = {
        {"a consuming handler stops the walk at the top-most object",
         {A, C},
         {{0, DOWN}, {1, DOWN}},
         {route(DOWN, 25, 15, 1)},
         {"down C 4 4 1"}},
        {"a noconsume handler lets the event go on, upper first",
         {A, C},
         {{0, DOWN}, {1, DOWN, true}},
         {route(DOWN, 25, 15, 1)},
         {"down C 4 4 1", "down A 14 4 1"}},
        {"a noconsume handler below a consuming one changes nothing",
         {A, C},
         {{0, DOWN, true}, {1, DOWN}},
         {route(DOWN, 25, 15, 1)},
         {"down C 4 4 1"}},
        {"a rejecting hit test neither receives nor stops",
         {A, C_NO_HIT},
         {{0, DOWN}, {1, DOWN}},
         {route(DOWN, 25, 15, 1)},
         {"down A 14 4 1"}},
        {"an object without a handler does not stop the walk",
         {A, C},
         {{0, UP}, {1, DOWN}},
         {route(UP, 25, 15, 2)},
         {"up A 14 4 2"}},
        {"the box is inclusive on all sides",
         {A},
         {{0, UP}},
         {route(UP, 30, 30), route(UP, 31, 30)},
         {"up A 19 19 0"}},
        {"up, dwell and wheel carry the local point, wheel its delta",
         {A},
         {{0, UP}, {0, EVENT_ON_MOUSE_DWELL}, {0, EVENT_ON_MOUSE_WHEEL}},
         {route(UP, 12, 13, 4), route(EVENT_ON_MOUSE_DWELL, 14, 15, 0),
          route(EVENT_ON_MOUSE_WHEEL, 16, 17, 1, -120)},
         {"up A 1 2 4", "dwell A 3 4 0", "wheel A 5 6 1 -120"}},
        {"a press outside gives on_mouse_down_outside in local coordinates, truncated towards zero",
         {A, B_NO_LOCAL},
         {{0, OUT}, {1, OUT}, {0, DOWN}},
         {route(DOWN, 5, 60, 1)},
         {"outside A -5 49 1"}},
        {"on_mouse_down_outside does not stop the walk; only presses give it",
         {A, C},
         {{0, DOWN}, {1, OUT}},
         {route(DOWN, 15, 15, 1), route(UP, 45, 15, 1)},
         {"outside C -5 4 1", "down A 4 4 1"}},
        {"the first move over an object: on_mouse_move, then on_mouse_enter",
         {A},
         {{0, ENTER}, {0, MOVE_EV}},
         {move(15, 15)},
         {"move A 4 4 0", "enter A 4 4 0"}},
        {"moving within an object gives no second enter",
         {A},
         {{0, ENTER}, {0, MOVE_EV}},
         {move(15, 15), move(20, 22, 1)},
         {"move A 4 4 0", "enter A 4 4 0", "move A 9 11 1"}},
        {"moving from A onto B: A's leave before B's enter, in the same move",
         {A, B},
         {{0, ENTER}, {0, LEAVE}, {1, ENTER}, {1, LEAVE}},
         {move(15, 15), move(55, 15), move(100, 100)},
         {"enter A 4 4 0", "leave A", "enter B 4 4 0", "leave B"}},
        {"a consuming enter hides the objects below it",
         {A, C},
         {{0, ENTER}, {1, ENTER}},
         {move(25, 15)},
         {"enter C 4 4 0"}},
        {"objects entered under a noconsume enter, upper first",
         {A, C},
         {{0, ENTER}, {1, ENTER, true}},
         {move(25, 15)},
         {"enter C 4 4 0", "enter A 14 4 0"}},
        {"an object whose hit test rejects the point is not entered",
         {A_NO_HIT},
         {{0, ENTER}},
         {move(15, 15)},
         {}},
        {"the capture object receives events away from it; hover tracking goes on",
         {A, B},
         {{0, MOVE_EV}, {0, DOWN}, {1, MOVE_EV}, {1, DOWN}, {1, ENTER}},
         {trap(0), move(60, 20), press(60, 20), release(), press(60, 20)},
         {"move A 49 9 0", "enter B 9 9 0", "down A 49 9 1", "down B 9 9 1"}},
        {"a press gives the last-pressed object on_next_mouse_down before the new press is routed",
         {A, B},
         {{0, DOWN}, {0, EVENT_ON_NEXT_MOUSE_DOWN}, {1, DOWN}, {1, EVENT_ON_NEXT_MOUSE_DOWN}},
         {press(15, 15), press(55, 16, 4), press(100, 100)},
         {"down A 4 4 1", "next A 44 5 4", "down B 4 5 4", "next B 49 89 1"}},
        {"only an object that received on_mouse_down becomes the last pressed",
         {A, B},
         {{0, EVENT_ON_NEXT_MOUSE_DOWN}, {1, DOWN}},
         {press(15, 15), press(55, 15)},
         {"down B 4 4 1"}},
    };
    for (const route_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty scene, no bindings and ids from 0. The framework has already
        // run SetUp once, and its final TearDown finds nothing left to free.
        SetUp();
        std::vector<object_header *> slots;
        for (size_t i = 0; i < c.objects.size(); i++) {
            const placed &p = c.objects[i];
            // The slot number doubles as the kind, giving every object of a case its own class.
            // That is what lets a handler_spec name a slot and reach just one object.
            slots.push_back(place(int(i), p.name, p.left, p.top, p.right, p.bottom, p.hit, p.has_local));
        }
        for (const handler_spec &h : c.handlers) bind(h.slot, h.event, h.noconsume);
        for (const input_step &s : c.steps) {
            switch (s.kind) {
                case input_step::ROUTE: route_mouse_event(s.event, s.x, s.y, s.buttons, s.delta); break;
                // Goes through the window's handler because that is where the previously pressed
                // object is told first. After a press on A, pressing (55, 16) with buttons 4 gives
                // "next A 44 5 4", from 44.5 and 5.5 in A's coordinates, and then B's own press.
                case input_step::PRESS: app_mouse_down(s.x, s.y, s.buttons, 0); break;
                case input_step::MOVE: app_mouse_move(s.x, s.y, s.buttons, 0); break;
                case input_step::TRAP: mouse_route_trap(slots[size_t(s.trap_kind)]); break;
                case input_step::RELEASE: mouse_route_release(); break;
            }
        }
        // Nothing has been dispatched until here, so the list shows the order in which all steps
        // of the case posted their events.
        EXPECT_EQ(dispatched(), c.expected);
        TearDown();
    }
}

TEST_F(MouseRoute, HoveredSetFollowsTheObjectsUnderTheCursor)
{
    // The boxes overlap from x 10 to 20, with b on top. Both enter handlers are noconsume, as a
    // consuming one on b would keep a out of the hovered set.
    object_header *a = place(0, "a", 0, 0, 20, 20);
    object_header *b = place(1, "b", 10, 0, 30, 20);
    bind(0, EVENT_ON_MOUSE_ENTER, true);
    bind(0, EVENT_ON_MOUSE_LEAVE);
    bind(1, EVENT_ON_MOUSE_ENTER, true);
    bind(1, EVENT_ON_MOUSE_LEAVE);

    route_mouse_event(EVENT_ON_MOUSE_MOVE, 15, 5, 0, 0);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{b, a}));
    // At x 25 only b is left under the cursor, so a is dropped and b is not entered again.
    route_mouse_event(EVENT_ON_MOUSE_MOVE, 25, 5, 0, 0);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{b}));
    // Events other than moves leave the set alone.
    route_mouse_event(EVENT_ON_MOUSE_DOWN, 5, 5, 1, 0);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{b}));
    // An object the last frame did not draw is left on the next move.
    scene.erase(scene.begin() + 1);
    route_mouse_event(EVENT_ON_MOUSE_MOVE, 25, 5, 0, 0);
    EXPECT_TRUE(hovered().empty());
    // The object b was only taken out of the scene, not destroyed, so its leave is still delivered
    // with its name.
    EXPECT_EQ(dispatched(), (strings{"enter b 5 5 0", "enter a 15 5 0", "leave a", "leave b"}));
}

object_header *link_object;

// The link hook of the fake text: the link object receives the event.
bool deliver_to_link(object_header *, int32_t event, int32_t, int32_t, int32_t buttons, int32_t delta)
{
    // The given point is ignored, so the coordinates in "enter link 7 8 2" do not come from this
    // hook. The stop flag is set by the delivery and passed back, as a real link hook has to do
    // for a consuming link.
    bool stop = false;
    deliver_mouse_event(event, buttons, 0, link_object, event_find_handler(event, link_object), 0, delta,
                        &stop);
    return stop;
}

TEST_F(MouseRoute, EnteredObjectsWithoutALocalPointGetTheWindowPoint)
{
    // A link object of a text is entered through the text's link hook; it
    // is not visual, so its local point cannot be computed.
    object_header *text = place(4, "text", 0, 0, 40, 40);
    // Created without place, so it is in made to be freed but not in the scene; every scene
    // function answers false for it. It uses kind 1, whose handlers are bound below.
    link_object = object_create(kinds[1]->type_id);
    link_object->name = atom_intern_name("link");
    made.push_back(link_object);
    bind(1, EVENT_ON_MOUSE_ENTER);
    bind(1, EVENT_ON_MOUSE_LEAVE);
    // Differs from fake_scene in the link hook alone; boxes, hit tests and local points still come
    // from the same functions.
    mouse_route_scene with_links = fake_scene;
    with_links.route_text_links = deliver_to_link;
    mouse_route_set_scene(&with_links);
    route_mouse_event(EVENT_ON_MOUSE_MOVE, 7, 8, 2, 0);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{link_object}));
    // Outside the text's box, so the link hook does not enter the link again and the link is left.
    route_mouse_event(EVENT_ON_MOUSE_MOVE, 70, 80, 0, 0);
    EXPECT_TRUE(hovered().empty());
    EXPECT_EQ(dispatched(), (strings{"enter link 7 8 2", "leave link"}));

    // A move sent to one object (the capture) tracks hover over the drawn
    // objects too, but gives no on_mouse_enter without a local point.
    route_mouse_event_to(text, EVENT_ON_MOUSE_MOVE, 7, 8, 0, 0);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{link_object}));
    EXPECT_TRUE(dispatched().empty());
}

TEST_F(MouseRoute, TextObjectsRouteTheirLinksFirst)
{
    place(0, "under", 0, 0, 40, 40);
    // Kind 4 makes this a text, and it is drawn over "under". Its corner at 10.5 keeps local and
    // window points apart: (15, 20) becomes 4.5 and 9.5, hence the 4 and 9 checked below.
    object_header *text = place(4, "text", 10.5f, 10.5f, 40, 40);
    bind(0, EVENT_ON_MOUSE_DOWN);
    bind(4, EVENT_ON_MOUSE_DOWN, true);

    // The link hook gets the local point; the text's own noconsume handler
    // follows and the walk goes on.
    route_mouse_event(EVENT_ON_MOUSE_DOWN, 15, 20, 1, 0);
    // One call although two objects lie under the point: "under" is not a text.
    ASSERT_EQ(text_link_calls.size(), 1u);
    EXPECT_EQ(text_link_calls[0].object, text);
    EXPECT_EQ(text_link_calls[0].event, EVENT_ON_MOUSE_DOWN);
    EXPECT_EQ(text_link_calls[0].x, 4);
    EXPECT_EQ(text_link_calls[0].y, 9);
    EXPECT_EQ(text_link_calls[0].buttons, 1);
    EXPECT_EQ(dispatched(), (strings{"down text 4 9 1", "down under 15 20 1"}));

    // A link delivery that consumed the event stops the walk after the text.
    text_link_calls.clear();
    text_links_stop = true;
    route_mouse_event(EVENT_ON_MOUSE_WHEEL, 15, 20, 0, 3);
    ASSERT_EQ(text_link_calls.size(), 1u);
    EXPECT_EQ(text_link_calls[0].delta, 3);
    bind(0, EVENT_ON_MOUSE_UP);
    // The text has no on_mouse_up handler, so only the hook's answer can end the walk before it
    // reaches "under", which does have one.
    route_mouse_event(EVENT_ON_MOUSE_UP, 15, 20, 0, 0);
    EXPECT_TRUE(dispatched().empty());

    // Objects that are not text never reach the hook.
    text_link_calls.clear();
    // This point is inside "under" but left of and above the text. The stop answer is still set
    // and has no effect, because the hook is not asked.
    route_mouse_event(EVENT_ON_MOUSE_UP, 5, 5, 0, 0);
    EXPECT_TRUE(text_link_calls.empty());
    EXPECT_EQ(dispatched(), (strings{"up under 5 5 0"}));
}

TEST_F(MouseRoute, CaptureTakesTheWindowCaptureWithIt)
{
    object_header *a = place(0, "a", 0, 0, 10, 10);
    mouse_route_trap(a);
    EXPECT_EQ(mouse_route_capture(), a);
    mouse_route_trap_window(); // the capture object stays
    EXPECT_EQ(mouse_route_capture(), a);
    mouse_route_release();
    EXPECT_EQ(mouse_route_capture(), nullptr);
    mouse_route_trap(nullptr); // refused
    EXPECT_EQ(mouse_route_capture(), nullptr);
    // The trap of a and the window trap each take the window capture, and the release gives it up.
    // The refused null trap adds no entry.
    EXPECT_EQ(window_captures, (std::vector<bool>{true, true, false}));
    mouse_route_set_window_capture(nullptr); // nothing installed: the object alone
    mouse_route_trap(a);
    EXPECT_EQ(mouse_route_capture(), a);
}

TEST_F(MouseRoute, DestroyedObjectsLeaveEveryRecord)
{
    object_header *a = place(0, "a", 0, 0, 20, 20);
    object_header *b = place(1, "b", 0, 0, 20, 20);
    bind(0, EVENT_ON_MOUSE_ENTER, true);
    bind(0, EVENT_ON_MOUSE_DOWN, true);
    bind(1, EVENT_ON_MOUSE_ENTER, true);
    bind(1, EVENT_ON_MOUSE_DOWN, true);
    bind(1, EVENT_ON_MOUSE_LEAVE);
    route_mouse_event(EVENT_ON_MOUSE_MOVE, 5, 5, 0, 0);
    route_mouse_event(EVENT_ON_MOUSE_DOWN, 5, 5, 1, 0);
    // Both handlers are noconsume, so b and then a received the press, and the later one replaces
    // the earlier.
    EXPECT_EQ(mouse_route_last_pressed(), a); // the last one the walk reached
    mouse_route_trap(b);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{b, a}));

    // Taken out of the scene before it is freed, so the scene does not offer the destroyed object
    // to a later walk.
    scene.pop_back();
    destroy(b);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{a}));
    EXPECT_EQ(mouse_route_capture(), nullptr);
    // Destroying the capture object releases the window capture as well, without a call to
    // mouse_route_release.
    EXPECT_EQ(window_captures, (std::vector<bool>{true, false}));
    destroy(a);
    EXPECT_TRUE(hovered().empty());
    EXPECT_EQ(mouse_route_last_pressed(), nullptr);
    // Discards what the first half queued, so the comparisons below see only their own events.
    dispatched();

    // Destroyed while a walk is on: an object a scene hook destroys is not
    // visited (no on_mouse_down_outside for one away from the press either),
    // and one gone before its leave is posted gets none.
    object_header *far = place(2, "far", 50, 50, 60, 60);
    bind(2, EVENT_ON_MOUSE_DOWN_OUTSIDE);
    object_header *low = place(0, "low", 0, 0, 20, 20);
    object_header *top = place(1, "top", 0, 0, 20, 20);
    route_mouse_event(EVENT_ON_MOUSE_MOVE, 5, 5, 0, 0);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{top, low}));
    EXPECT_EQ(dispatched(), (strings{"enter top 5 5 0", "enter low 5 5 0"}));
    // The top object is tested first, so low and far vanish while the walk still has them ahead.
    // Both would otherwise get an event from this press: low a noconsume-passed on_mouse_down, far
    // an on_mouse_down_outside. The liveness check limits the destruction to one time.
    on_hit_test = [&](object_header *o) {
        if (o == top && object_is_live(low)) {
            destroy(low);
            destroy(far);
        }
    };
    route_mouse_event(EVENT_ON_MOUSE_DOWN, 5, 5, 1, 0);
    // Not low, which was gone before the press could reach it.
    EXPECT_EQ(mouse_route_last_pressed(), top);
    EXPECT_EQ(hovered(), (std::vector<object_header *>{top}));
    EXPECT_EQ(dispatched(), (strings{"down top 5 5 1"}));
    // Destroys the very object being tested. The scene is cleared first, so the lookup after the
    // hook finds nothing and the hit test fails.
    on_hit_test = [&](object_header *o) {
        if (o == top) {
            scene.clear();
            destroy(top);
        }
    };
    route_mouse_event(EVENT_ON_MOUSE_MOVE, 5, 5, 0, 0);
    EXPECT_TRUE(hovered().empty());
    EXPECT_EQ(mouse_route_last_pressed(), nullptr);
    EXPECT_TRUE(dispatched().empty());
}

// --- Compiled script handlers ---

const char SCRIPT[] = "define object mr_panel\n"
                      "  method on_mouse_down(int32 x, int32 y, int32 buttons)\n"
                      "    debug(\"panel \" + .nameof() + \" \" + x + \",\" + y + \" buttons \" + buttons)\n"
                      "  end method\n"
                      "end define\n"
                      "define object mr_overlay\n"
                      "  method on_mouse_down(int32 x, int32 y, int32 buttons) noconsume\n"
                      "    debug(\"overlay \" + .nameof() + \" \" + x + \",\" + y)\n"
                      "  end method\n"
                      "end define\n"
                      "mr_panel panel\n"
                      "mr_overlay overlay\n";

bool serve_script(const char16_t *, byte_buffer *out, int64_t *)
{
    // The length leaves out the literal's terminating zero, which is not part of the source text.
    // The path is ignored, so any file asked for gets this script.
    buffer_append(out, SCRIPT, int32_t(sizeof SCRIPT - 1));
    return true;
}

// Null when the class is unknown or has no instance. The table visit cannot be cut short, so later
// objects are passed over; the script creates just one of each class.
object_header *first_instance(const char *class_name)
{
    class_record *c = find_class_by_name(atom_intern_name(class_name), false);
    object_header *first = nullptr;
    if (c)
        item_table_each(c->instances, [&](void *o) {
            if (!first) first = static_cast<object_header *>(o);
        });
    return first;
}

TEST_F(MouseRoute, CompiledNoconsumeHandlersLetThePressThrough)
{
    std::vector<std::string> messages;
    // The message handler is a lambda without captures, so it reaches the local vector through
    // this static pointer. It is set anew on each run and the handler is removed before messages
    // goes out of scope.
    static std::vector<std::string> *sink;
    sink = &messages;
    set_error_message_handler([](const char *text) { sink->push_back(text); });
    // Must be in place before compile_file, which gets the source of "route.t" from here and not
    // from disk.
    resource_reader_set(serve_script);
    vm_reset();
    wstring *path = wstring_from_utf8("route.t");
    syntax_node *root = compile_file(path, COMPILE_START_FILE);
    wstring_free(path);
    ASSERT_NE(root, nullptr) << (messages.empty() ? "" : messages[0]);
    // Types are checked between parsing and code generation; each stage works on the tree the
    // previous one left, so a failure ends the test.
    ASSERT_TRUE(compile_check_types(root));
    byte_buffer *program = buffer_new();
    ASSERT_TRUE(compile_generate_code(root, program));
    // Running the main code creates the two global objects, so first_instance can find them only
    // after this.
    vm_run_main(program);
    object_header *panel = first_instance("mr_panel"), *overlay = first_instance("mr_overlay");
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(overlay, nullptr);
    // Listed here so that TearDown frees them if a later ASSERT ends the test early.
    made.push_back(panel);
    made.push_back(overlay);
    event_binding *binding = event_find_handler(EVENT_ON_MOUSE_DOWN, overlay);
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->handler->op, MODE_METHOD_NOCONSUME);

    // The overlay on top lets the press through to the panel.
    scene = {{panel, {0, 0, 50, 50}, true, true}, {overlay, {10, 10, 50, 50}, true, true}};
    // The scripts' debug lines go to stderr when the handlers run, so the dispatch has to lie
    // inside the capture. The overlay's corner at (10, 10) turns (15, 20) into "5,10"; the panel's
    // at (0, 0) leaves it unchanged.
    testing::internal::CaptureStderr();
    route_mouse_event(EVENT_ON_MOUSE_DOWN, 15, 20, 1, 0);
    events_dispatch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "overlay overlay 5,10\npanel panel 15,20 buttons 1\n");
    // The panel on top consumes it.
    std::swap(scene[0], scene[1]);
    testing::internal::CaptureStderr();
    route_mouse_event(EVENT_ON_MOUSE_DOWN, 15, 20, 2, 0);
    events_dispatch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "panel panel 15,20 buttons 2\n");

    // The objects go first, then the VM lets go of the program before its buffer is freed, and the
    // syntax tree and parser state follow. With made cleared, TearDown does not free the objects
    // again.
    for (object_header *o : made) object_free(o);
    made.clear();
    vm_set_program_code(nullptr);
    vm_code_free(program);
    compile_release_tree(root);
    parser_reset_all(nullptr);
    resource_reader_set(nullptr);
    set_error_message_handler(nullptr);
    // The streamed messages[0] is evaluated only if the check fails, which is when there is an
    // element to read.
    EXPECT_TRUE(messages.empty()) << messages[0];
}

} // namespace
