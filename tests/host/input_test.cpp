/*
 * Drives host input from both ends and compares what comes out, in order, with expected text. Fake
 * SDL events are pushed and pumped; the window slot callbacks, replaced by recorders, append a
 * line to `seen` for each call. Because the recorders stand where the app's own slot handlers
 * would be, those handlers are tested by calling them directly: they queue events, which
 * `dispatched` runs through recording handlers that append to the same `seen`. Touch and finger
 * input skips the slots and shows up after `dispatched`. Lock keys, contacts and the recorded
 * lines persist within a test, so the order of steps and the calls to `seen.clear()` matter.
 */
#include "host/input.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/mouse_route.h"
#include "engine/machine/vm.h"
#include "host/classes/system_class.h"
#include "host/window.h"
#include "platform/os_helpers.h"
#include "support/vm_asm.h"
#include "support/window_events.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Every slot call and every handler run, in order, as text.
std::vector<std::string> seen;

// Builds one log line, a name followed by the arguments in decimal with single spaces: `slot10`
// with {97, 0, 0, 0} gives "slot10 97 0 0 0". The expected strings in the tests depend on this
// exact format.
std::string call_text(const char *what, const std::vector<int64_t> &args)
{
    std::string s = what;
    for (int64_t a : args) s += " " + std::to_string(a);
    return s;
}

// A slot callback receives four integers and no slot number, so each slot gets its own
// instantiation with the number compiled in.
template <int S>
void record_slot(int32_t a, int32_t b, int32_t c, int32_t d)
{
    seen.push_back(call_text(("slot" + std::to_string(S)).c_str(), {a, b, c, d}));
}

template <int... S>
void install_recorders(std::integer_sequence<int, S...>)
{
    (window_set_callback(S, record_slot<S>), ...);
}

// The clock the window layer reads during a test. Time stands still unless a test assigns a new
// value, which makes the hover timing exact.
uint32_t fake_now;
// Keyboard state by virtual key, copied out on each request. The tests set 0x80 for a key that is
// held and 1 for a lock that is on.
uint8_t fake_keys[256];

// The events the slot handlers post or route, with the int32 arguments their
// handlers receive and the name a top-level handler records them under
// (null: routed only).
struct posted_event {
    int32_t event;
    int32_t words;
    bool routed;
    const char *global_name;
};
// The position in this table is the index used by `handlers` and by the `posted_recorder`
// instantiations. `words` must match what the event really passes, since `record_posted` uses it
// to find the arguments on the VM stack.
constexpr posted_event posted[] = {
    {EVENT_ON_KEY_DOWN, 2, false, "key_down"},      {EVENT_ON_KEY_PRESS, 2, false, "key_press"},
    {EVENT_ON_KEY_UP, 2, false, "key_up"},          {EVENT_ON_MOUSE_DOWN, 3, true, "global"},
    {EVENT_ON_MOUSE_UP, 3, true, "global"},         {EVENT_ON_MOUSE_MOVE, 3, true, "global"},
    {EVENT_ON_MOUSE_DWELL, 3, true, "global"},      {EVENT_ON_MOUSE_WHEEL, 4, true, "global"},
    {EVENT_ON_MOUSE_ENTER, 3, false, "global"},     {EVENT_ON_MOUSE_LEAVE, 0, false, "global"},
    {EVENT_ON_NEXT_MOUSE_DOWN, 3, true, nullptr},   {EVENT_ON_RAW_MOUSE_DOWN, 3, false, "global"},
    {EVENT_ON_RAW_MOUSE_UP, 3, false, "global"},    {EVENT_ON_RAW_MOUSE_MOVE, 3, false, "global"},
    {EVENT_ON_RAW_MOUSE_WHEEL, 4, false, "global"}, {EVENT_ON_TOUCH_DOWN, 5, false, "all"},
    {EVENT_ON_TOUCH_MOVE, 5, false, "all"},         {EVENT_ON_TOUCH_UP, 5, false, "all"},
};
constexpr int POSTED_COUNT = int(sizeof posted / sizeof posted[0]);

// Who ran: a top-level handler, the handler of the object under the cursor
// (the pad), or that of the object holding the capture.
enum { RAN_TOP_LEVEL, RAN_PAD, RAN_CAPTURE };

// Called from inside a running handler, while its arguments are still on the VM stack. A null
// `global_name` does no harm here, because `bind_handlers` adds no top-level handler for such an
// event.
void record_posted(int index, int who)
{
    const posted_event &p = posted[index];
    // The arguments start one word above the stack pointer. The register holds an address that can
    // be used directly as a native pointer.
    const auto *sp = reinterpret_cast<const uint8_t *>(uintptr_t(vm_state.registers[VM_R_SP] + 4));
    std::vector<int64_t> args = {p.event};
    for (int32_t i = 0; i < p.words; i++) {
        int32_t v;
        // The first argument lies deepest, so the offsets run downwards. With three words,
        // argument 0 is read at offset 8, argument 1 at 4 and argument 2 at 0, which puts them in
        // the log in call order. `memcpy` avoids any demand on alignment.
        memcpy(&v, sp + 4 * (p.words - 1 - i), sizeof v);
        args.push_back(v);
    }
    const char *name = who == RAN_TOP_LEVEL ? p.global_name : who == RAN_PAD ? "route" : "route_to_capture";
    seen.push_back(call_text(name, args));
}

// A native handler takes no parameters, so the table index and the kind of handler are template
// arguments.
template <int I, int WHO>
void posted_recorder()
{
    record_posted(I, WHO);
}

byte_buffer *program;
class_record *pad_class, *capture_class;
// Handler nodes by posted index and who.
syntax_node *handlers[POSTED_COUNT][3];

// Creates three handler nodes for each row of `posted`, including combinations that
// `bind_handlers` leaves unbound. `program` must exist first, as the nodes are built in it.
template <int... I>
void make_handlers(std::integer_sequence<int, I...>)
{
    ((handlers[I][RAN_TOP_LEVEL] = vm_asm_native_handler(program, posted_recorder<I, RAN_TOP_LEVEL>),
      handlers[I][RAN_PAD] = vm_asm_native_handler(program, posted_recorder<I, RAN_PAD>),
      handlers[I][RAN_CAPTURE] = vm_asm_native_handler(program, posted_recorder<I, RAN_CAPTURE>)),
     ...);
}

// Binds the top-level handler under type id 0 and the object handlers under the type ids of the
// two classes. It adds to the existing lists, so binding twice without `unbind_handlers` between
// would record each run twice.
void bind_handlers()
{
    for (int i = 0; i < POSTED_COUNT; i++) {
        event_row *row = event_row_of(posted[i].event);
        if (posted[i].global_name) event_handler_list_add(row, handlers[i][RAN_TOP_LEVEL], 0);
        if (posted[i].routed) {
            event_handler_list_add(row, handlers[i][RAN_PAD], pad_class->type_id);
            event_handler_list_add(row, handlers[i][RAN_CAPTURE], capture_class->type_id);
        }
    }
}

// Drops the whole binding list of each event in `posted`, whoever added to it. The nodes stay in
// `handlers` and can be bound again for the next test.
void unbind_handlers()
{
    for (const posted_event &p : posted) event_row_of(p.event)->bindings = nullptr;
}

// The scene routing sees: the pad, covering the window, in window coordinates.
object_header *pad;
object_header *capture_holder;

// One object, found at every position the tests use. Local coordinates equal window coordinates,
// so a routed event logs the same x and y as the top-level one.
const mouse_route_scene pad_scene = {
    [](int32_t *count) -> object_header *const * {
        *count = 1;
        return &pad;
    },
    [](object_header *, float box[4]) {
        box[0] = box[1] = 0;
        box[2] = box[3] = 10000;
        return true;
    },
    nullptr,
    [](object_header *, float x, float y, float *local_x, float *local_y) {
        *local_x = x;
        *local_y = y;
        return true;
    },
    nullptr,
};

// Runs what the slot handlers queued: the handler runs, in order.
const std::vector<std::string> &dispatched()
{
    events_dispatch();
    return seen;
}

// The cursor fields of a stand-in system object.
system_object cursor_fields;

// Queues the event without handling it; nothing is recorded until `pump`. `mod` is the modifier
// state carried by this one event, separate from modifier keys pushed earlier as keys of their
// own.
void push_key(SDL_Scancode sc, bool down, uint16_t mod = 0, bool repeat = false)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
}

void push_wheel(int32_t y, bool flipped)
{
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = window_id();
    e.wheel.y = y;
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    SDL_PushEvent(&e);
}

void push_window_event(uint8_t what)
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = window_id();
    e.window.event = what;
    SDL_PushEvent(&e);
}

// `x` and `y` are fractions of the window from 0 to 1, as SDL reports fingers, not pixels.
void push_finger(uint32_t type, int64_t finger, float x, float y)
{
    SDL_Event e{};
    e.type = type;
    e.tfinger.windowID = window_id();
    e.tfinger.fingerId = finger;
    e.tfinger.x = x;
    e.tfinger.y = y;
    SDL_PushEvent(&e);
}

// Runs the message loop for three rounds. It also lets timed work happen, so tests call it after
// changing `fake_now` even when nothing was pushed.
void pump()
{
    for (int i = 0; i < 3; i++) pump_messages();
}

using calls = std::vector<std::string>;

// An open window on the offscreen driver at (100, 50), 400 x 300, with the
// slot handlers recorded and the events they post run by recording handlers;
// the clock and keyboard are fakes.
struct InputTest : ::testing::Test {
    // Runs once for all tests of the fixture. The classes, the program buffer and the handler
    // nodes made here are reused, while objects, bindings and the window are made anew for each
    // test.
    static void SetUpTestSuite()
    {
        events_init();
        register_all_classes();
        mouse_route_init();
        program = buffer_new();
        pad_class = class_new_dynamic(atom_intern_name("input_test_pad"));
        set_parent_class(pad_class->type_id, TYPE_OBJECT);
        capture_class = class_new_dynamic(atom_intern_name("input_test_capture"));
        set_parent_class(capture_class->type_id, TYPE_OBJECT);
        make_handlers(std::make_integer_sequence<int, POSTED_COUNT>());
    }
    void SetUp() override
    {
        vm_reset();
        // Needed for each test, since `TearDown` takes the program away again. The handler nodes
        // live in this buffer.
        vm_set_program_code(program);
        vm_state.program_started = true;
        // Runs events left in the queue before the bindings are replaced, so they can't reach this
        // test's handlers.
        events_dispatch();
        unbind_handlers();
        bind_handlers();
        pad = object_create(pad_class->type_id);
        capture_holder = object_create(capture_class->type_id);
        mouse_route_reset();
        mouse_route_set_scene(&pad_scene);
        // Saved before the ASSERTs below. If one of them fails, googletest skips the test body but
        // still runs `TearDown`, which puts this pointer back.
        saved_system = system_global;
        cursor_fields = system_object{};
        system_global = &cursor_fields;
        ASSERT_TRUE(pw_init(PW_DRIVER_OFFSCREEN));
        window_state_new();
        window_set_position(100, 50);
        window_set_size(400, 300);
        // Installed before the window opens, so even the calls made while opening go to the
        // recorders. They are discarded at the end of `SetUp`.
        install_recorders(std::make_integer_sequence<int, WINDOW_SLOT_COUNT>());
        ASSERT_EQ(window_open(), 0);
        fake_now = 1000;
        pw_set_clock([] { return fake_now; });
        memset(fake_keys, 0, sizeof fake_keys);
        pw_set_keyboard_state_source([](uint8_t s[256]) { memcpy(s, fake_keys, 256); });
        // Lets the messages and events caused by opening the window run out, then forgets them, so
        // each test starts with an empty log.
        pump();
        events_dispatch();
        seen.clear();
    }
    // Undoes `SetUp` so that nothing leaks into the next test. Queued events run while the pad and
    // the capture holder still exist, and the scene is taken away before `object_free`, because it
    // hands out a pointer to `pad`.
    void TearDown() override
    {
        window_state_free();
        pw_set_clock(nullptr);
        pw_set_keyboard_state_source(nullptr);
        while (pw_cursor_show_count() < 0) pw_cursor_show(true);
        events_dispatch();
        unbind_handlers();
        mouse_route_set_scene(nullptr);
        mouse_route_reset();
        object_free(pad);
        object_free(capture_holder);
        system_global = saved_system;
        vm_set_program_code(nullptr);
        vm_reset();
    }
    system_object *saved_system = nullptr;
};

} // namespace

TEST(TranslateKey, TableOfVirtualKeys)
{
    // Pairs of virtual key and expected code. Letters become lower case (65 + 32 = 97), and F1 and
    // F15 show the shift of the function keys (112 + 170 = 282, 126 + 170 = 296). Several keys may
    // share a code, as 42 and 44 do with 315. Unmapped values and values outside 0 to 255 give 0.
    const std::pair<int32_t, int32_t> table[] = {
        {8, 8},
        {9, 9},
        {12, 12},
        {13, 13},
        {19, 19},
        {27, 27},
        {32, 32},
        {48, 48},
        {57, 57},
        {65, 97},
        {90, 122},
        {96, 256},
        {105, 265},
        {110, 266},
        {111, 267},
        {106, 268},
        {109, 269},
        {107, 270},
        {38, 273},
        {40, 274},
        {39, 275},
        {37, 276},
        {45, 277},
        {36, 278},
        {35, 279},
        {33, 280},
        {34, 281},
        {46, 127},
        {112, 282},
        {126, 296},
        {144, 300},
        {20, 301},
        {145, 302},
        {16, 303},
        {163, 304},
        {162, 305},
        {165, 306},
        {164, 307},
        {91, 310},
        {92, 311},
        {47, 314},
        {42, 315},
        {44, 315},
        {3, 317},
        {93, 318},
        {186, 59},
        {187, 61},
        {188, 44},
        {189, 45},
        {190, 46},
        {191, 47},
        {192, 96},
        {223, 96},
        {219, 91},
        {220, 92},
        {221, 93},
        {222, 39},
        // Not mapped.
        {0, 0},
        {1, 0},
        {17, 0},
        {18, 0},
        {127, 0},
        {160, 0},
        {161, 0},
        {226, 0},
        {255, 0},
        {-1, 0},
        {1000, 0},
    };
    for (auto [vk, code] : table) EXPECT_EQ(translate_key(vk), code) << "virtual key " << vk;
}

// Presses and releases each key and checks the code and bits of both calls. A held modifier has
// its bit set on its own down and cleared on its own up, while a lock keeps its bit on both.
TEST_F(InputTest, KeysGiveTheirCodesAndModifierBits)
{
    struct key_case {
        SDL_Scancode sc;
        uint16_t mod;
        int32_t code, down_bits, up_bits;
    };
    // The rows share one window, so lock state carries over and their order matters. Caps lock
    // appears twice to switch it on and off again. Num lock stays on, which is why scroll lock
    // reports 0x2800, that is 0x2000 | 0x800.
    const key_case cases[] = {
        {SDL_SCANCODE_A, 0, 97, 0, 0},
        {SDL_SCANCODE_LSHIFT, 0, 303, 0x8, 0},
        {SDL_SCANCODE_RSHIFT, 0, 303, 0x8, 0},
        {SDL_SCANCODE_LCTRL, 0, 305, 0x20, 0},
        {SDL_SCANCODE_RCTRL, 0, 304, 0x40, 0},
        {SDL_SCANCODE_LALT, 0, 307, 0x80, 0},
        {SDL_SCANCODE_RALT, 0, 306, 0x100, 0},
        {SDL_SCANCODE_KP_ENTER, 0, 13, 0, 0},
        {SDL_SCANCODE_KP_5, KMOD_NUM, 261, 0, 0},
        {SDL_SCANCODE_KP_7, 0, 278, 0, 0}, // num lock off: the pad is the editing block
        {SDL_SCANCODE_HOME, 0, 278, 0, 0},
        {SDL_SCANCODE_DELETE, 0, 127, 0, 0},
        {SDL_SCANCODE_F15, 0, 296, 0, 0},
        {SDL_SCANCODE_GRAVE, 0, 96, 0, 0},
        {SDL_SCANCODE_CAPSLOCK, 0, 301, 0x1000, 0x1000}, // toggled on the down only
        {SDL_SCANCODE_CAPSLOCK, 0, 301, 0, 0},
        {SDL_SCANCODE_NUMLOCKCLEAR, 0, 300, 0x800, 0x800},
        {SDL_SCANCODE_SCROLLLOCK, 0, 302, 0x2800, 0x2800},
    };
    for (const key_case &c : cases) {
        seen.clear();
        push_key(c.sc, true, c.mod);
        push_key(c.sc, false, c.mod);
        pump();
        calls want = {call_text("slot10", {c.code, c.down_bits, 0, 0}),
                      call_text("slot11", {c.code, c.up_bits, 0, 0})};
        // Code 13 also types a character, and its slot 9 call comes between the down and the up.
        // The other keys in the table type nothing here, because letters arrive as separate text
        // events.
        if (c.code == 13) want.insert(want.begin() + 1, call_text("slot9", {13, 0, 0, 0}));
        EXPECT_EQ(seen, want) << "scancode " << c.sc;
    }
}

TEST_F(InputTest, HeldModifiersReachKeysButLocksStayOutOfMouseBits)
{
    push_key(SDL_SCANCODE_CAPSLOCK, true);
    push_key(SDL_SCANCODE_CAPSLOCK, false);
    push_key(SDL_SCANCODE_LSHIFT, true);
    push_key(SDL_SCANCODE_RCTRL, true);
    push_key(SDL_SCANCODE_B, true);
    push_motion(7, 8);
    push_button(SDL_BUTTON_LEFT, true);
    pump();
    // Drops the caps lock down and up and the shift down; the checks begin with the right control
    // key.
    seen.erase(seen.begin(), seen.begin() + 3);
    calls want = {
        "slot10 304 4168 0 0", // 0x1000 | 0x40 | 0x8
        "slot10 98 4168 0 0",
        "slot15 7 8 72 0", // shift and right control, no caps lock
        "slot14 7 8 72 0",     "slot12 7 8 73 0",
    };
    EXPECT_EQ(seen, want);
}

// Each repeat is reported as another down: one press and three repeats make four slot 10 calls,
// then the release makes a single slot 11 call.
TEST_F(InputTest, HoldingAKeyRepeatsDownsAndEndsWithOneUp)
{
    push_key(SDL_SCANCODE_X, true);
    for (int i = 0; i < 3; i++) push_key(SDL_SCANCODE_X, true, 0, true);
    push_key(SDL_SCANCODE_X, false);
    pump();
    calls want(4, "slot10 120 0 0 0");
    want.push_back("slot11 120 0 0 0");
    EXPECT_EQ(seen, want);
}

TEST_F(InputTest, ActivationResynchronisesLockAndHeldKeys)
{
    // Pressed before the focus went: 's' (its byte is set) and num lock is
    // recorded on; meanwhile num lock went off, caps lock on, 's' was
    // released and 'a' and the left shift pressed.
    push_key(SDL_SCANCODE_S, true);
    push_key(SDL_SCANCODE_NUMLOCKCLEAR, true);
    push_key(SDL_SCANCODE_NUMLOCKCLEAR, false);
    pump();
    seen.clear();
    // The source is read as the real state on activation. The num lock byte, 144, is still 0 from
    // `SetUp`, which is what makes the recorded num lock count as switched off.
    fake_keys[20] = 1;    // caps lock on
    fake_keys[65] = 0x80; // 'a' down
    fake_keys[16] = 0x80; // shift down
    // Virtual key 160 has no code in `translate_key`, so the shift held here gives one down,
    // through 16, and not two.
    fake_keys[160] = 0x80;
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    pump();
    // Locks are put right before held keys, so the later calls already carry the new lock bit:
    // 4096 is 0x1000 for caps lock, and 4104 adds 0x8 for shift. A lock is corrected by a down and
    // an up, a held key by whichever one is due.
    calls want = {
        "slot10 300 0 0 0",    "slot11 300 0 0 0",    // num lock toggled off
        "slot10 301 4096 0 0", "slot11 301 4096 0 0", // caps lock toggled on
        "slot10 303 4104 0 0",                        // shift (virtual key 16) is down
        "slot10 97 4104 0 0",                         // 'a' went down elsewhere
        "slot11 115 4104 0 0",                        // 's' went up elsewhere
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(window_global->inactive, 0);
    // In step now: another activation changes nothing.
    seen.clear();
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    pump();
    EXPECT_TRUE(seen.empty());
}

TEST_F(InputTest, KeysSharingACodeGiveNoSpuriousUpAndDown)
{
    push_key(SDL_SCANCODE_PRINTSCREEN, true); // virtual key 44, code 315 (as 42)
    pump();
    seen.clear();
    // Byte 44 says held and byte 42 says released, yet both stand for code 315. Comparing key by
    // key against state kept per code would release 315 for one and press it for the other, so the
    // test asks for no calls at all.
    fake_keys[44] = 0x80;
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    pump();
    EXPECT_TRUE(seen.empty());
}

TEST_F(InputTest, TextArrivesAsUtf16UnitsWithSurrogatePairs)
{
    push_key(SDL_SCANCODE_LCTRL, true);
    push_key(SDL_SCANCODE_C, true, KMOD_LCTRL); // control-c types character 3
    push_key(SDL_SCANCODE_C, false, KMOD_LCTRL);
    push_key(SDL_SCANCODE_LCTRL, false);
    pump();
    seen.clear();
    // The last character lies beyond 16 bits and arrives as two calls. 0x1F600 - 0x10000 = 0xF600;
    // its upper ten bits give 0xD800 + 0x3D = 55357 and its lower ten give 0xDC00 + 0x200 = 56832.
    push_text("a\xc3\xa9\xf0\x9f\x98\x80"); // a, e acute, U+1F600
    push_key(SDL_SCANCODE_BACKSPACE, true);
    pump();
    calls want = {"slot9 97 0 0 0",    "slot9 233 0 0 0", "slot9 55357 0 0 0",
                  "slot9 56832 0 0 0", "slot10 8 0 0 0",  "slot9 8 0 0 0"};
    EXPECT_EQ(seen, want);
}

// No text event is pushed, so the character comes from the key press itself: `c` is 99, and 99 -
// 96 = 3. The bits, 32, are those of the left control key.
TEST_F(InputTest, ControlLetterTypesItsControlCharacter)
{
    push_key(SDL_SCANCODE_LCTRL, true);
    push_key(SDL_SCANCODE_C, true, KMOD_LCTRL);
    pump();
    calls want = {"slot10 305 32 0 0", "slot10 99 32 0 0", "slot9 3 32 0 0"};
    EXPECT_EQ(seen, want);
}

// The sign is reversed on the way to the slot: y = 1 gives -120 and y = -2 gives 240. A flipped
// wheel reverses it once more, so y = 1 gives 120. Several steps in one event make one call with
// the sum, 3 giving -360.
TEST_F(InputTest, WheelStepsOf120)
{
    push_motion(10, 20);
    pump();
    seen.clear();
    const std::pair<int32_t, bool> steps[] = {{1, false}, {-2, false}, {1, true}, {3, false}};
    for (auto [y, flipped] : steps) push_wheel(y, flipped);
    pump();
    calls want = {"slot18 10 20 0 -120", "slot18 10 20 0 240", "slot18 10 20 0 120", "slot18 10 20 0 -360"};
    EXPECT_EQ(seen, want);
}

// The bits are left 1, middle 2 and right 4. A down reports them with the new button included, an
// up with the released one already gone, so the sequence runs 1, 5, 7, 6, 2, 0.
TEST_F(InputTest, ButtonsSetAndClearTheirBits)
{
    push_motion(3, 4);
    push_button(SDL_BUTTON_LEFT, true);
    push_button(SDL_BUTTON_RIGHT, true);
    push_button(SDL_BUTTON_MIDDLE, true);
    push_button(SDL_BUTTON_LEFT, false);
    push_button(SDL_BUTTON_X1, true); // not reported
    push_button(SDL_BUTTON_RIGHT, false);
    push_button(SDL_BUTTON_MIDDLE, false);
    pump();
    // Drops the enter and the move caused by the first motion.
    seen.erase(seen.begin(), seen.begin() + 2);
    calls want = {"slot12 3 4 1 0", "slot12 3 4 5 0", "slot12 3 4 7 0",
                  "slot13 3 4 6 0", "slot13 3 4 2 0", "slot13 3 4 0 0"};
    EXPECT_EQ(seen, want);
}

TEST_F(InputTest, EnterMoveHoverAndLeave)
{
    push_motion(30, 40);
    pump();
    calls want = {"slot15 30 40 0 0", "slot14 30 40 0 0"};
    EXPECT_EQ(seen, want);
    // The cursor fields hold screen positions: the window's origin (100, 50) plus (30, 40) gives
    // (130, 90). The slot calls and `mouse_x` stay in window coordinates.
    EXPECT_EQ(cursor_fields.syscursor_x, 130);
    EXPECT_EQ(cursor_fields.syscursor_y, 90);
    EXPECT_EQ(window_global->mouse_inside, 1);
    EXPECT_EQ(window_global->mouse_x, 30);
    seen.clear();
    // The motion came at 1000, so 1399 is one millisecond short of the 400 needed for the hover.
    fake_now = 1399;
    pump();
    EXPECT_TRUE(seen.empty());
    fake_now = 1400; // rested PW_HOVER_MS
    pump();
    fake_now = 3000; // once only
    pump();
    EXPECT_EQ(seen, calls{"slot17 30 40 0 0"});
    seen.clear();
    push_motion(31, 40); // moving again asks again, without a new enter
    pump();
    fake_now = 3400;
    pump();
    want = {"slot14 31 40 0 0", "slot17 31 40 0 0"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(cursor_fields.syscursor_x, 131);
    seen.clear();
    push_motion(32, 40);
    push_window_event(SDL_WINDOWEVENT_LEAVE);
    pump();
    fake_now = 9000; // a leave ends the hover request
    pump();
    push_window_event(SDL_WINDOWEVENT_LEAVE); // not inside: nothing
    pump();
    want = {"slot14 32 40 0 0", "slot16 0 0 0 0"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(cursor_fields.syscursor_x, 132);
    EXPECT_EQ(window_global->mouse_inside, 0);
}

TEST_F(InputTest, MouseHandlersPostAndRoute)
{
    // `fn` is called with 1, 2, 3, 4, and `want` shows how many of these the event passes on:
    // three for a press, four for a wheel and none for a leave. `moves_cursor` says whether the
    // handler stores x and y in the system object.
    struct handler_case {
        const char *name;
        window_callback fn;
        bool captured;
        bool moves_cursor;
        calls want;
    };
    const handler_case cases[] = {
        {"down", app_mouse_down, false, true, {"global 18 1 2 3", "route 18 1 2 3"}},
        {"down captured", app_mouse_down, true, true, {"global 18 1 2 3", "route_to_capture 18 1 2 3"}},
        {"up", app_mouse_up, false, true, {"global 24 1 2 3", "route 24 1 2 3"}},
        {"move captured", app_mouse_move, true, true, {"global 23 1 2 3", "route_to_capture 23 1 2 3"}},
        {"dwell", app_mouse_dwell, false, true, {"global 20 1 2 3", "route 20 1 2 3"}},
        {"wheel", app_mouse_wheel, false, true, {"global 25 1 2 3 4", "route 25 1 2 3 4"}},
        {"enter", app_mouse_enter, false, true, {"global 21 1 2 3"}},
        {"leave", app_mouse_leave, false, false, {"global 22"}},
        {"raw down", app_raw_mouse_down, false, false, {"global 40 1 2 3"}},
        {"raw up", app_raw_mouse_up, false, false, {"global 42 1 2 3"}},
        {"raw move", app_raw_mouse_move, false, false, {"global 41 1 2 3"}},
        {"raw wheel", app_raw_mouse_wheel, false, false, {"global 43 1 2 3 4"}},
        {"key down", app_key_down, false, false, {"key_down 12 1 2"}},
        {"key press", app_key_press, false, false, {"key_press 13 1 2"}},
        {"key up", app_key_up, false, false, {"key_up 14 1 2"}},
    };
    for (const handler_case &c : cases) {
        seen.clear();
        // Clears the capture and the remembered press of the previous case. Without it, a press
        // would also log the "next mouse down" event for the pad.
        mouse_route_reset();
        if (c.captured) mouse_route_trap(capture_holder);
        // The value -1 can't come from the call, which passes 1 and 2, so it shows that a handler
        // left the cursor fields alone.
        cursor_fields.cursor_x = cursor_fields.cursor_y = -1;
        c.fn(1, 2, 3, 4);
        EXPECT_EQ(dispatched(), c.want) << c.name;
        EXPECT_EQ(cursor_fields.cursor_x, c.moves_cursor ? 1 : -1) << c.name;
        EXPECT_EQ(cursor_fields.cursor_y, c.moves_cursor ? 2 : -1) << c.name;
    }
    // The object pressed last hears of the next press first, then is forgotten.
    mouse_route_reset();
    seen.clear();
    app_mouse_down(5, 6, 1, 0);
    // The pressed object is remembered during the call itself, before the queued events have run.
    EXPECT_EQ(mouse_route_last_pressed(), pad);
    app_mouse_down(5, 6, 1, 0);
    app_mouse_up(5, 6, 0, 0);
    app_mouse_down(7, 8, 1, 0);
    // Event 28 goes to the object of the previous press and precedes that press's own event 18.
    // The first press has no predecessor and so no 28. The third logs it again, because the second
    // press made the pad the remembered object once more.
    calls want = {"global 18 5 6 1", "route 18 5 6 1", "route 28 5 6 1", "global 18 5 6 1", "route 18 5 6 1",
                  "global 24 5 6 0", "route 24 5 6 0", "route 28 7 8 1", "global 18 7 8 1", "route 18 7 8 1"};
    EXPECT_EQ(dispatched(), want);
}

// An event without handlers isn't even queued, which is checked by the queue's length before
// anything is dispatched.
TEST_F(InputTest, HandlersWithoutBindingsQueueNothing)
{
    unbind_handlers();
    app_mouse_down(1, 2, 3, 0);
    app_mouse_wheel(1, 2, 3, 4);
    app_key_press(1, 2, 0, 0);
    touch_contact(0, 1, 1, 2, 3, 4);
    EXPECT_EQ(event_queue_count(), 0);
    EXPECT_TRUE(dispatched().empty());
}

TEST_F(InputTest, RawMouseTableHoldsEightMiceAndRefusesANinth)
{
    auto report = [](uint64_t device, int32_t dx, int32_t dy, bool absolute = false, bool left_down = false,
                     bool left_up = false, int32_t wheel = 0) {
        pi_event r{};
        r.kind = PI_EVENT_MOUSE;
        r.device = device;
        r.x = dx;
        r.y = dy;
        r.absolute = absolute;
        r.left_down = left_down;
        r.left_up = left_up;
        r.wheel = wheel;
        raw_input_report(&r);
    };
    // Devices 101 to 108 fill the table in order of arrival. The movement in a first report is
    // dropped, so the positions are still 0, and device 109 finds no room.
    for (uint64_t d = 1; d <= 9; d++) report(100 + d, 5, 5); // first reports only register
    raw_mouse_table &t = window_global->raw_mice;
    ASSERT_EQ(t.count, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(t.mice[i].device, uint64_t(101 + i));
        EXPECT_EQ(t.mice[i].x, 0);
    }
    raw_mouse_report_motion();
    EXPECT_TRUE(seen.empty());

    report(101, 3, -2);
    report(101, 4, 1);              // relative motion adds up
    report(108, 500, 600, true);    // absolute sets
    report(109, 7, 7, false, true); // the ninth mouse stays unknown
    // Caps lock is set to show that it is filtered out of the mouse bits, while shift, 0x8, gets
    // through.
    window_global->bits = INPUT_BIT_CAPS_LOCK | INPUT_BIT_SHIFT;
    raw_mouse_report_motion();
    raw_mouse_report_motion(); // reported once
    // The upper half of the bits names the mouse by its place in the table, as 1 << (16 + index).
    // Device 101 at index 0 gives 65536 + 8 = 65544, and device 108 at index 7 gives 8388608 + 8 =
    // 8388616. The relative moves add up to 3 + 4 = 7 and -2 + 1 = -1.
    calls want = {"slot21 7 -1 65544 0", "slot21 500 600 8388616 0"};
    EXPECT_EQ(seen, want);

    seen.clear();
    window_global->bits = 0;
    // Buttons and wheel are reported at once, without `raw_mouse_report_motion`. The wheel changes
    // sign here too, 120 becoming -120.
    report(102, 0, 0, false, true);
    report(102, 0, 0, false, false, true);
    report(103, 0, 0, false, false, false, 120);
    report(103, 0, 0, false, false, false, -240);
    want = {"slot19 0 0 131072 0", "slot20 0 0 131072 0", "slot22 0 0 262144 -120", "slot22 0 0 262144 240"};
    EXPECT_EQ(seen, want);
}

namespace
{

// Splits a float into four bytes, highest first, the order in which the touch parser reads it.
std::vector<uint8_t> be_float(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
}

// A contact: state, x, y (of 32767), width, height.
std::vector<uint8_t> contact(uint8_t state, float x, float y, uint16_t w, uint16_t h)
{
    std::vector<uint8_t> c = {state};
    for (float f : {x, y})
        for (uint8_t b : be_float(f)) c.push_back(b);
    for (uint16_t v : {w, h}) {
        c.push_back(uint8_t(v >> 8));
        c.push_back(uint8_t(v));
    }
    return c;
}

// Puts the three header bytes before the contacts. `length` is written as given and isn't checked
// against them, so a test can claim more or less than the report holds.
std::vector<uint8_t> touch_bytes(uint8_t length, std::initializer_list<std::vector<uint8_t>> contacts)
{
    std::vector<uint8_t> r = {0x01, 0x58, length};
    for (const auto &c : contacts) r.insert(r.end(), c.begin(), c.end());
    return r;
}

} // namespace

TEST_F(InputTest, TouchReportsFromByteFixtures)
{
    int32_t dw, dh, depth;
    ASSERT_EQ(display_mode_get(&dw, &dh, &depth), 0);
    // The desktop size times the value times 1/32767, in real32.
    auto pos = [](int32_t desktop, float v) { return int32_t(float(desktop) * v * (1.0f / 32767.0f)); };
    const float half = 32767.0f / 2;
    const int32_t hx = pos(dw, half), hy = pos(dh, half);
    auto at = [](int32_t e, int32_t x, int32_t y, int32_t w, int32_t h, int32_t c) {
        return call_text("all", {e, x, y, w, h, c});
    };
    struct report_case {
        const char *what;
        std::vector<uint8_t> bytes;
        calls want;
    };
    // Contacts keep their state from one row to the next, so the rows can't be reordered. Events
    // 49, 50 and 51 are down, move and up; a down while down, or a move or up while up, gives
    // nothing. Contact 1 is read from a length of 26 on, so at 25 its down is ignored and it can
    // still go down in the next row.
    const report_case cases[] = {
        {"contact 0 down", touch_bytes(13, {contact(1, half, half, 30, 40)}), {at(49, hx, hy, 30, 40, 0)}},
        {"down again while down", touch_bytes(13, {contact(1, 0, 0, 1, 1)}), {}},
        {"move", touch_bytes(13, {contact(2, 0, 32767, 2, 3)}), {at(50, 0, pos(dh, 32767), 2, 3, 0)}},
        {"contact 1 needs more than 25",
         touch_bytes(25, {contact(2, 0, 0, 1, 1), contact(1, half, half, 5, 6)}),
         {at(50, 0, 0, 1, 1, 0)}},
        {"both contacts",
         touch_bytes(26, {contact(3, 0, 0, 1, 1), contact(1, half, half, 5, 6)}),
         {at(51, 0, 0, 1, 1, 0), at(49, hx, hy, 5, 6, 1)}},
        {"up while up", touch_bytes(13, {contact(3, 0, 0, 1, 1)}), {}},
        {"move while up", touch_bytes(13, {contact(2, 0, 0, 1, 1)}), {}},
        {"length 12 is ignored", touch_bytes(12, {contact(1, 0, 0, 1, 1)}), {}},
        {"another report id byte", {0x01, 0x57, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, {}},
        {"unknown state", touch_bytes(13, {contact(9, 0, 0, 1, 1)}), {}},
        {"contact 1 up",
         touch_bytes(26, {contact(2, 0, 0, 1, 1), contact(3, 0, 0, 7, 8)}),
         {at(51, 0, 0, 7, 8, 1)}},
    };
    for (const report_case &c : cases) {
        seen.clear();
        touch_report(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(dispatched(), c.want) << c.what;
    }
}

TEST_F(InputTest, ShortTouchReportsAreReadOnlyAsFarAsTheyReach)
{
    // The length byte claims two contacts; the report ends inside the second.
    std::vector<uint8_t> r = touch_bytes(26, {contact(1, 0, 0, 1, 2), contact(1, 0, 0, 3, 4)});
    // Twenty bytes hold the header, the whole first contact (3 + 13 = 16) and four bytes of the
    // second, which must not be reported.
    std::vector<uint8_t> cut(r.begin(), r.begin() + 20);
    touch_report(cut.data(), cut.size());
    EXPECT_EQ(dispatched(), calls{"all 49 0 0 1 2 0"});
    // Claiming contact 0 without holding it: nothing is read.
    seen.clear();
    // Contact 0 is still down from the report above. Without the reset another down would be
    // ignored anyway, and the silence would prove nothing about the short sizes.
    touch_reset();
    // Fifteen bytes are one short of a header and a full contact.
    for (size_t n : {0u, 2u, 3u, 15u}) touch_report(r.data(), n);
    touch_report(nullptr, 40);
    EXPECT_TRUE(dispatched().empty());
    // Raw reports of the touch page reach the parser with their real size.
    pi_event hid{};
    hid.kind = PI_EVENT_HID_REPORT;
    hid.usage_page = 0xFFA0;
    hid.data = cut.data();
    hid.size = 15;
    raw_input_report(&hid);
    EXPECT_TRUE(dispatched().empty());
    hid.size = int32_t(cut.size());
    hid.usage_page = 0x0D; // another page
    raw_input_report(&hid);
    EXPECT_TRUE(dispatched().empty());
    // The same bytes now get through as a new down, which also shows that the refused reports did
    // not mark the contact as down.
    hid.usage_page = 0xFFA0;
    raw_input_report(&hid);
    EXPECT_EQ(dispatched(), calls{"all 49 0 0 1 2 0"});
}

// Converting NaN or infinity to an integer with a plain cast is undefined in C++. The test fixes
// the result at INT32_MIN for both, so positive infinity does not become the largest value.
TEST_F(InputTest, TouchPositionsOutOfRangeStayDefined)
{
    std::vector<uint8_t> r = touch_bytes(13, {contact(1, NAN, INFINITY, 0, 0)});
    touch_report(r.data(), r.size());
    EXPECT_EQ(dispatched(), calls{call_text("all", {49, INT32_MIN, INT32_MIN, 0, 0, 0})});
}

TEST_F(InputTest, FingersBecomeTheTwoTouchContacts)
{
    // The window is at (100, 50), 400 x 300.
    push_finger(SDL_FINGERDOWN, 7, 0.5f, 0.5f);
    push_finger(SDL_FINGERDOWN, 8, 0.0f, 0.0f);
    push_finger(SDL_FINGERDOWN, 9, 0.1f, 0.1f); // a third finger is not followed
    push_finger(SDL_FINGERMOTION, 8, 0.25f, 0.5f);
    push_finger(SDL_FINGERUP, 7, 0.5f, 0.5f);
    push_finger(SDL_FINGERMOTION, 9, 0.2f, 0.2f);
    push_finger(SDL_FINGERDOWN, 9, 1.0f, 1.0f); // takes the free contact 0
    pump();
    // Positions are in screen pixels: (0.5, 0.5) gives 100 + 200 = 300 and 50 + 150 = 200. Finger
    // 9 is ignored while both contacts are taken, and its motion is still ignored after finger 7
    // lifts; it needs a new down to claim contact 0. Fingers have no size, so width and height are
    // 0.
    calls want = {"all 49 300 200 0 0 0", "all 49 100 50 0 0 1", "all 50 200 200 0 0 1",
                  "all 51 300 200 0 0 0", "all 49 500 350 0 0 0"};
    EXPECT_EQ(dispatched(), want);
}

TEST_F(InputTest, RegisteringRawInputLogsTheUsagePageAndDevices)
{
    // `mkdtemp` writes the final name into this array, so it can't be a pointer to a literal.
    char dir[] = "/tmp/tesmor-input-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Copied into a string, because the `setenv` below may invalidate what `getenv` returned.
    std::string old = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", dir, 1);
    // Headless: no devices, and registering is refused.
    testing::internal::CaptureStderr();
    register_raw_input();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Number of raw input devices: 0\nRegisterRawInputDevices failed\n");
    EXPECT_EQ(window_global->touch_usage_page, 0xFFA0);

    // The setting is decimal text, while the log prints it in hexadecimal: 65312 is 0xff20.
    ASSERT_EQ(write_classes_root_value("Tesmor.Publication.1\\NextWindowUsagePage", "", 1, "65312"), 0);
    testing::internal::CaptureStderr();
    register_raw_input();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "info: Using ff20 for NextWindow usage page.\n"
              "Number of raw input devices: 0\nRegisterRawInputDevices failed\n");
    EXPECT_EQ(window_global->touch_usage_page, 0xFF20);

    ASSERT_EQ(write_classes_root_value("Tesmor.Publication.1\\NextWindowUsagePage", "", 1, "page"), 0);
    testing::internal::CaptureStderr();
    register_raw_input();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(window_global->touch_usage_page, 0xFFA0); // no number: the default stays

    if (old.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", old.c_str(), 1);
    std::filesystem::remove_all(dir);
}
