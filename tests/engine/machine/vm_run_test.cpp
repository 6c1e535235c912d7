// Running programs: what a stopped top-level run leaves to the handlers that
// run after it, and how the memory of released objects is kept from code
// that may still name them (waiting while code runs, static variables that
// name them cleared when it goes back).
#include "engine/machine/vm.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/vm_asm.h"

namespace
{

std::string ptr(const void *p)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(uintptr_t(p)));
    return text;
}

uint64_t address(const void *p)
{
    return uint64_t(uintptr_t(p));
}

class VmRun : public testing::Test
{
  protected:
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override { vm_reset(); }
    void TearDown() override
    {
        vm_set_program_code(nullptr);
        vm_reset();
    }
};

int handler_runs;
void count_run()
{
    handler_runs++;
}

// The top-level code stops with frames and values on the stack; the block
// of a handler that runs afterwards must find the stack empty.
TEST_F(VmRun, AStoppedTopLevelRunLeavesTheStackEmpty)
{
    struct stop_case {
        const char *name;
        std::string code;
        std::string log;
    } cases[] = {
        {"runaway recursion", "again: NOP\nCALL none r0, r0, again\n", "error: @00000001 Stack overflow\n"},
        {"an error with values pushed",
         "PUSH_IMM int64 r0, r0, 1\nPUSH_IMM int64 r0, r0, 2\nLOAD_IMM int32 r8, r0, 1\nDIV int32 r8, r0\n",
         "error: @00000020 Integer division by zero\n"},
        {"an end inside a method", "CALL none r0, r0, body\nEND\nbody: PUSH_IMM int64 r0, r0, 5\nEND\n", ""},
    };
    for (const stop_case &c : cases) {
        std::string error;
        byte_buffer *code = vm_asm_buffer(c.code, &error);
        ASSERT_NE(code, nullptr) << error;
        syntax_node *handler = vm_asm_native_handler(code, count_run);
        handler_runs = 0;
        testing::internal::CaptureStderr();
        vm_run_main(code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
        EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top()) << c.name;
        EXPECT_EQ(vm_state.registers[VM_R_FRAME], vm_stack_top()) << c.name;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; i++) vm_run_block(handler);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(handler_runs, 3) << c.name;
        symbol_free(handler->symbol);
        node_free(handler);
        vm_code_free(code);
    }
}

// --- Released objects ---

// A variable declared as the compiler does: at the top level (static area
// 1) or in an object body (static area 2).
symbol_record *declare(const char *name, int32_t type, uint8_t base)
{
    static syntax_node *body_self = nullptr;
    if (!body_self) {
        body_self = syntax_node_new(NODE_DECLARATION, 0);
        body_self->type = TYPE_OBJECT;
    }
    symbol_parse_state saved = symbol_state;
    symbol_state = symbol_parse_state{};
    if (base == SYMBOL_BASE_STATIC_2) symbol_state.self_node = body_self;
    symbol_record *s = declare_variable(atom_intern_name(name), type);
    symbol_state = saved;
    return s;
}

uint8_t *slot(const symbol_record *s)
{
    uint64_t area = vm_static_area(s->base == SYMBOL_BASE_STATIC_2 ? 2 : 1);
    return reinterpret_cast<uint8_t *>(uintptr_t(area + uint64_t(s->offset)));
}

uint64_t read_slot(const symbol_record *s)
{
    uint64_t v;
    memcpy(&v, slot(s), sizeof v);
    return v;
}

void write_slot(const symbol_record *s, uint64_t v)
{
    memcpy(slot(s), &v, sizeof v);
}

TEST_F(VmRun, StaticVariablesNamingAReleasedObjectBecomeNull)
{
    object_header *gone = object_create(TYPE_OBJECT);
    object_header *kept = object_create(TYPE_OBJECT);
    ASSERT_NE(gone, nullptr);
    struct variable_case {
        const char *name;
        int32_t type;
        uint8_t base;
        object_header *names;
        bool shares_with_an_integer; // another variable, of type int64, uses the same slot
        bool cleared;
    } cases[] = {
        {"object at the top level", TYPE_OBJECT, SYMBOL_BASE_STATIC_1, gone, false, true},
        {"array at the top level", type_make_array(TYPE_OBJECT, 1), SYMBOL_BASE_STATIC_1, gone, false, true},
        {"object in an object body", TYPE_OBJECT, SYMBOL_BASE_STATIC_2, gone, false, true},
        {"object naming a live object", TYPE_OBJECT, SYMBOL_BASE_STATIC_1, kept, false, false},
        {"int64 with the same bits", TYPE_INT64, SYMBOL_BASE_STATIC_1, gone, false, false},
        {"object sharing its slot with an int64", TYPE_OBJECT, SYMBOL_BASE_STATIC_2, gone, true, false},
    };
    std::vector<symbol_record *> variables;
    int serial = 0;
    for (const variable_case &c : cases) {
        // An int32 first, so that the slots do not all start on 8 bytes.
        declare(("vm_run_pad" + std::to_string(serial)).c_str(), TYPE_INT32, c.base);
        symbol_record *s = declare(("vm_run_var" + std::to_string(serial++)).c_str(), c.type, c.base);
        if (c.shares_with_an_integer) {
            symbol_record *other =
                declare(("vm_run_var" + std::to_string(serial++)).c_str(), TYPE_INT64, c.base);
            other->offset = s->offset;
        }
        write_slot(s, address(c.names));
        variables.push_back(s);
    }
    object_destroy(gone);
    object_release_pending();
    for (size_t i = 0; i < variables.size(); i++)
        EXPECT_EQ(read_slot(variables[i]), cases[i].cleared ? 0u : address(cases[i].names)) << cases[i].name;
    for (symbol_record *s : variables) write_slot(s, 0);
    object_destroy(kept);
}

// While script code runs, the words of its registers and stack are not
// known to be references, so an object it destroys keeps its memory (and
// the variables naming it keep their value) until the code is over.
symbol_record *watched;
object_header *victim, *made_during_run;
uint64_t watched_during_run;

void destroy_and_make()
{
    object_destroy(victim);
    object_release_pending();
    made_during_run = object_create(TYPE_OBJECT);
    watched_during_run = read_slot(watched);
}

TEST_F(VmRun, ReleasedMemoryWaitsUntilTheCodeIsOver)
{
    watched = declare("vm_run_watched", TYPE_OBJECT, SYMBOL_BASE_STATIC_1);
    struct run_case {
        const char *name;
        bool top_level;
    } cases[] = {{"a handler block", false}, {"the top-level code", true}};
    for (const run_case &c : cases) {
        std::string error;
        byte_buffer *code = vm_asm_buffer("CALL_NATIVE none r0, r0, " +
                                              ptr(reinterpret_cast<void *>(&destroy_and_make)) + "\nEND\n",
                                          &error);
        ASSERT_NE(code, nullptr) << error;
        syntax_node *handler = vm_asm_native_handler(code, destroy_and_make);
        victim = object_create(TYPE_OBJECT);
        write_slot(watched, address(victim));
        if (c.top_level) {
            vm_run_main(code);
        } else {
            vm_set_program_code(code);
            vm_run_block(handler);
        }
        EXPECT_NE(made_during_run, victim) << c.name;
        EXPECT_EQ(watched_during_run, address(victim)) << c.name;
        object_release_pending();
        EXPECT_EQ(read_slot(watched), 0u) << c.name;
        object_destroy(made_during_run);
        symbol_free(handler->symbol);
        node_free(handler);
        vm_code_free(code);
    }
}

// What the caller of a handler run sees of the machine: every register,
// every hold slot and the stack above its stack pointer.
struct vm_run_view {
    uint64_t registers[VM_REGISTER_COUNT];
    wstring *holds[VM_REGISTER_COUNT];
    std::vector<uint8_t> stack;
};

vm_run_view view_of_machine()
{
    vm_run_view v;
    memcpy(v.registers, vm_state.registers, sizeof v.registers);
    memcpy(v.holds, vm_state.holds, sizeof v.holds);
    const auto *sp = reinterpret_cast<const uint8_t *>(uintptr_t(vm_state.registers[VM_R_SP]));
    v.stack.assign(sp, reinterpret_cast<const uint8_t *>(uintptr_t(vm_stack_top())));
    return v;
}

bool same_view(const vm_run_view &a, const vm_run_view &b)
{
    return memcmp(a.registers, b.registers, sizeof a.registers) == 0 &&
           memcmp(a.holds, b.holds, sizeof a.holds) == 0 && a.stack == b.stack;
}

wstring *nested_string;
byte_buffer *nested_code;
bool nested_kept_caller;

// A handler that runs another handler (an object made inside an
// initializer): the inner run writes registers, holds a string, pushes and
// stops on an error; the outer one must find its machine as it was.
void run_nested()
{
    vm_run_view before = view_of_machine();
    vm_run_code(nested_code, 0, nullptr, true);
    nested_kept_caller = same_view(before, view_of_machine());
}

TEST_F(VmRun, AHandlerRunGivesTheCallerItsMachineBack)
{
    nested_string = wstring_from_utf8("nested");
    nested_string->refcount = 1; // the nested code's reference
    std::string error;
    nested_code =
        vm_asm_buffer("LOAD_IMM int64 r9, r0, 99\nLOAD_IMM string r21, r0, " + ptr(nested_string) +
                          "\nPUSH_IMM int64 r0, r0, 3\nLOAD_IMM int32 r8, r0, 1\nDIV int32 r8, r0\n",
                      &error);
    ASSERT_NE(nested_code, nullptr) << error;
    wstring *held = wstring_from_utf8("held");
    held->refcount = 2; // the test's and the code's references
    struct handler_case {
        const char *name;
        std::string code;
        std::string log;
    } cases[] = {
        {"writes registers and holds a string",
         "LOAD_IMM int64 r8, r0, 1\nLOAD_IMM int64 r63, r0, 2\nLOAD_IMM string r12, r0, " + ptr(held) +
             "\nLOAD_IMM string r20, r0, " + ptr(held) + "\nPUSH_IMM int64 r0, r0, 4\nEND\n",
         ""},
        {"stops on an error with values pushed",
         "PUSH_IMM int64 r0, r0, 1\nLOAD_IMM int32 r8, r0, 1\nDIV int32 r8, r0\n",
         "error: @00000014 Integer division by zero\n"},
        {"calls a method",
         "CALL none r0, r0, body\nEND\nbody: LOAD_IMM int64 r30, r0, 5\nPUSH_IMM int64 r0, r0, 5\nEND\n", ""},
        {"recurses until the stack overflows", "again: NOP\nCALL none r0, r0, again\n",
         "error: @00000001 Stack overflow\n"},
        {"runs a nested handler",
         "LOAD_IMM int64 r9, r0, 7\nCALL_NATIVE none r0, r0, " + ptr(reinterpret_cast<void *>(&run_nested)) +
             "\nEND\n",
         "error: @0000002c Integer division by zero\n"},
    };
    for (const handler_case &c : cases) {
        byte_buffer *code = vm_asm_buffer(c.code, &error);
        ASSERT_NE(code, nullptr) << c.name << ": " << error;
        // The caller: a frame with values on the stack, temporaries set and
        // a string held in r12.
        vm_reset();
        vm_push_int64(11);
        vm_push_int32(22);
        vm_state.registers[VM_R_FRAME] = vm_state.registers[VM_R_SP];
        for (int32_t r = VM_R_FIRST_TEMP; r < VM_REGISTER_COUNT; r++) vm_state.registers[r] = 0x5000u + r;
        vm_set_string_register(12, held);
        vm_set_pc(0x1234);
        vm_run_view before = view_of_machine();
        nested_kept_caller = false;
        testing::internal::CaptureStderr();
        vm_run_code(code, 0, nullptr, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
        EXPECT_TRUE(same_view(before, view_of_machine())) << c.name;
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK) << c.name;
        EXPECT_EQ(held->refcount, 3) << c.name; // the caller's hold only
        EXPECT_EQ(nested_string->refcount, 1) << c.name;
        if (std::string(c.name) == "runs a nested handler") {
            EXPECT_TRUE(nested_kept_caller);
        }
        vm_release_string(12);
        vm_translation_free(code);
        buffer_free(code);
    }
    vm_translation_free(nested_code);
    buffer_free(nested_code);
    EXPECT_EQ(held->refcount, 2);
    wstring_free(held);
    wstring_free(nested_string);
}

// A handler run puts back what its code may write however the code buffer
// changed since the last run: code appended naming higher registers, the
// code cut and written again, the bytes rewritten in place at the same
// length, and bytes that do not decode before the code that runs.
TEST_F(VmRun, AHandlerRunPutsBackWhatChangedCodeWrites)
{
    std::string error;
    byte_buffer *code = vm_asm_buffer("LOAD_IMM int64 r8, r0, 1\nEND\n", &error);
    ASSERT_NE(code, nullptr) << error;
    const int32_t first = code->length;
    auto append = [&](const std::string &text) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(vm_asm(text, &bytes, &error)) << error;
        int32_t entry = code->length;
        buffer_append(code, bytes.data(), int32_t(bytes.size()));
        return entry;
    };
    auto run_keeps_caller = [&](int32_t entry) {
        vm_reset();
        for (int32_t r = VM_R_FIRST_TEMP; r < VM_REGISTER_COUNT; r++) vm_state.registers[r] = 0x7000u + r;
        vm_run_view before = view_of_machine();
        vm_run_code(code, entry, nullptr, false);
        return same_view(before, view_of_machine());
    };
    EXPECT_TRUE(run_keeps_caller(0)) << "the first run";
    EXPECT_TRUE(run_keeps_caller(append("LOAD_IMM int64 r40, r0, 2\nEND\n"))) << "code appended";
    vm_code_truncate(code, first);
    EXPECT_TRUE(run_keeps_caller(append("LOAD_IMM int64 r50, r0, 3\nEND\n"))) << "code cut and written again";
    // The same bytes but one register, written over without a cut.
    code->length = 0;
    append("LOAD_IMM int64 r8, r0, 1\nEND\n");
    EXPECT_TRUE(run_keeps_caller(append("LOAD_IMM int64 r60, r0, 3\nEND\n"))) << "code rewritten in place";
    // A jump over bytes that do not decode to code naming r63.
    vm_code_truncate(code, 0);
    append("JUMP none r0, r0, 12\n");
    const uint8_t bad[4] = {0xff, 0xff, 0xff, 0xff};
    buffer_append(code, bad, 4);
    append("LOAD_IMM int64 r63, r0, 5\nEND\n");
    EXPECT_TRUE(run_keeps_caller(0)) << "bytes that do not decode";
    vm_code_free(code);
}

} // namespace
