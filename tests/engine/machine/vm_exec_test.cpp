// Instruction execution: every opcode family on the kinds it takes, the
// run-time error lines, handler runs, script events and the main program.
#include "engine/machine/timers.h"
#include "engine/machine/vm.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/object.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/variant.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/event_bindings.h"
#include "support/real_nans.h"
#include "support/test_array.h"
#include "support/vm_asm.h"
#include "support/static_areas.h"

namespace
{

// Puts the raw bytes of a value at the start of a zeroed 64-bit word, so nothing is sign-extended:
// int8 -1 gives 0xFF and not all ones. The type must be at most 8 bytes, or the copy would run
// past the word.
template <typename T>
uint64_t bits(T v)
{
    uint64_t b = 0;
    memcpy(&b, &v, sizeof v);
    return b;
}
// This helper and its neighbours narrow first and then take the bits, so a table can write a
// signed value plainly: i8(-128) becomes 0x80 and i16(-2) becomes 0xFFFE.
uint64_t i8(int64_t v)
{
    return bits(int8_t(v));
}
uint64_t i16(int64_t v)
{
    return bits(int16_t(v));
}
uint64_t i32(int64_t v)
{
    return bits(int32_t(v));
}
uint64_t i64(int64_t v)
{
    return bits(v);
}
uint64_t f32(float v)
{
    return bits(v);
}
uint64_t f64(double v)
{
    return bits(v);
}

// The tests paste values into the assembler text in this form. The longest result is 0x with 16
// digits and the end mark, 19 characters, so the buffer is large enough.
std::string hex(uint64_t v)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}
// Writes a live address into the program text. Whatever it points to must still exist when the
// program runs.
std::string ptr(const void *p)
{
    return hex(uint64_t(uintptr_t(p)));
}
// The kind indexes the table unchecked, so it must be one of the assembler's kinds and not a
// class's type id such as PROBE_TYPE.
std::string kind_name(int32_t kind)
{
    return vm_asm_kind_names[kind];
}

// A new string for an immediate; the code buffer that uses it owns it.
std::string text_imm(const char *utf8)
{
    // Until a program assembles the text, the string is reachable only through the number written
    // in it.
    return ptr(wstring_from_utf8(utf8));
}

// Assembled code that holds its string immediates, as the code generator arranges.
struct program {
    // The strings named by the code live as long as this buffer, apart from references that
    // registers, fields or variants have taken meanwhile.
    byte_buffer *code;
    explicit program(const std::string &text)
    {
        std::string error;
        code = vm_asm_buffer(text, &error);
        EXPECT_NE(code, nullptr) << error << "\n" << text;
        // After a failed assembly an empty buffer takes its place. The test is already marked as
        // failed, and the loop below and the destructor still have something valid to work on.
        if (!code) code = buffer_new();
        opcode_instruction ins;
        // Instructions differ in length, so the walk decodes each one to find the next. It ends
        // when the decoder answers 0 or less. Only string immediates are held, since other
        // immediates are plain values or addresses the test owns.
        for (int32_t pc = 0, n; (n = opcode_decode(code->data, code->length, pc, &ins)) > 0; pc += n)
            if (opcode_format_of(ins.op) == OPF_IMM && ins.type == KIND_STRING)
                vm_code_hold_string(reinterpret_cast<wstring *>(uintptr_t(ins.imm)));
    }
    // Frees through the machine and not as a bare buffer, so the references taken on string
    // immediates are given back too.
    ~program() { vm_code_free(code); }
    // A copy would free the same buffer a second time.
    program(const program &) = delete;
    program &operator=(const program &) = delete;
};

// Runs the code from offset 0 on a reset machine; answers what it logged.
std::string run(const program &p)
{
    // Capturing starts before the reset and ends after the last step, so a test that expects an
    // empty log also covers the reset.
    testing::internal::CaptureStderr();
    vm_reset();
    vm_set_pc(0);
    int64_t remaining = p.code->length;
    // Stepping ends when vm_step answers 0, when the remaining count is used up, or after 100000
    // steps. The last limit keeps a program that loops for ever from hanging the tests.
    for (int32_t steps = 0; remaining > 0 && steps < 100000; steps++) {
        int32_t advance = vm_step(p.code);
        if (advance == 0) break;
        remaining -= advance;
    }
    return testing::internal::GetCapturedStderr();
}

// Reads only as many bytes as the kind is wide. Narrow results leave the rest of the register as
// it was, so comparing the whole register would also compare leftovers.
uint64_t reg_bits(int32_t r, int32_t kind)
{
    uint64_t v = 0;
    memcpy(&v, &vm_state.registers[r], size_t(opcode_imm_size(uint8_t(kind))));
    return v;
}
// Gives the pointer without taking a reference. It stays good only while the register, a field or
// a code buffer still holds the string.
wstring *reg_string(int32_t r)
{
    return reinterpret_cast<wstring *>(uintptr_t(vm_state.registers[r]));
}
// A null string gets a text of its own, so a failed check shows the difference between null and
// empty.
std::string text_of(const wstring *s)
{
    return s ? wstring_to_utf8(s) : "<null>";
}

// --- A class with fields for member access ---

struct probe {
    // The header must come first, because the machine works with object_header pointers and the
    // tests cast between the two types.
    object_header header;
    int32_t speed;
    float ratio;
    wstring *label;
    object_header *target;
    uint8_t flag;
    uint8_t guard[7];
};

// The NEW test writes this number out in its program text, so the two must change together.
constexpr int32_t PROBE_TYPE = 172;
int probe_setter_calls;

// Counts calls and ignores the object. That is enough to tell an access by name, which runs the
// setter, from a plain memory access, which does not.
void probe_setter(object_header *)
{
    probe_setter_calls++;
}

int32_t atom(const char *name)
{
    return atom_intern_name(name);
}

void register_probe_class()
{
    // Registered classes outlast a single test, and this runs before each one, so a second
    // registration is skipped.
    if (find_class(PROBE_TYPE)) return;
    register_class(PROBE_TYPE, int32_t(sizeof(probe)), atom("vm_probe"), nullptr);
    // speed is the one property with a setter here; the others are plain fields, so a change of
    // the setter count can only come from speed.
    register_property("speed", PROBE_TYPE, int32_t(offsetof(probe, speed)), TYPE_INT32, probe_setter, 0);
    register_property("ratio", PROBE_TYPE, int32_t(offsetof(probe, ratio)), TYPE_REAL32, nullptr, 0);
    register_property("label", PROBE_TYPE, int32_t(offsetof(probe, label)), TYPE_STRING, nullptr, 0);
    register_property("target", PROBE_TYPE, int32_t(offsetof(probe, target)), TYPE_OBJECT, nullptr, 0);
    register_property("flag", PROBE_TYPE, int32_t(offsetof(probe, flag)), TYPE_BOOL, nullptr, 0);
    // A binding of no event: by-name accesses of speed go to the events
    // module, as for any bound property, which finds nothing to fire.
    property_add_handler(atom("speed"), PROBE_TYPE, nullptr);
}

// The object comes back by value, so its address is that of the caller's variable and must be
// taken there. Without a name the atom is 0, which the error lines print as (null).
probe make_probe(const char *name)
{
    probe p{};
    p.header.type_id = PROBE_TYPE;
    p.header.name = name ? atom(name) : 0;
    p.header.cls = find_class(PROBE_TYPE);
    return p;
}

class VmExec : public testing::Test
{
  protected:
    // The tests' code reads and writes fields in the static areas.
    static void SetUpTestSuite() { zero_static_areas(); }
    void SetUp() override
    {
        register_probe_class();
        // The hooks are emptied before the reset, so nothing a previous test installed can still
        // be called.
        vm_hooks = vm_hook_table{};
        vm_reset();
        probe_setter_calls = 0;
    }
    void TearDown() override
    {
        // The test's programs are gone by now, but registers may still hold strings. The reset
        // gives those holds back.
        vm_reset();
        vm_hooks = vm_hook_table{};
    }
};

// --- Arithmetic ---

struct arith_case {
    // a and b are raw register contents for r8 and r9, and want is compared at the width of the
    // kind. For NEG and NOT the second operand is ignored and written as 0.
    const char *op;
    int32_t kind;
    uint64_t a, b, want;
};

TEST_F(VmExec, ArithmeticPerKind)
{
    // Results are cut to the kind: int16 300 * 300 is 90000, which leaves 24464. Up to 32 bits a
    // shift count is taken modulo 32, so int32 1 << 33 is 2 and uint32 1 << 32 is 1, while uint8 1
    // << 8 is bit 8 and is cut to 0. The 64-bit kinds shift everything out at 64: 0, or -1 for a
    // negative right shift. int8 -128 / -1 wraps quietly, and negating 0.0 must set the sign bit.
    const arith_case cases[] = {
        {"ADD", KIND_INT8, i8(127), i8(1), i8(-128)},
        {"ADD", KIND_INT16, i16(32767), i16(1), i16(-32768)},
        {"ADD", KIND_INT32, i32(INT32_MAX), i32(1), i32(INT32_MIN)},
        {"ADD", KIND_INT64, i64(INT64_MAX), i64(1), i64(INT64_MIN)},
        {"ADD", KIND_UINT8, 255, 1, 0},
        {"ADD", KIND_UINT16, 65535, 2, 1},
        {"ADD", KIND_UINT32, 0xFFFFFFFF, 2, 1},
        {"ADD", KIND_UINT64, UINT64_MAX, 1, 0},
        {"ADD", KIND_REAL32, f32(1.5f), f32(2.25f), f32(3.75f)},
        {"ADD", KIND_REAL64, f64(0.1), f64(0.2), f64(0.1 + 0.2)},
        {"SUB", KIND_INT8, i8(-128), i8(1), i8(127)},
        {"SUB", KIND_UINT8, 0, 1, 255},
        {"SUB", KIND_INT32, i32(5), i32(7), i32(-2)},
        {"SUB", KIND_UINT64, 0, 1, UINT64_MAX},
        {"SUB", KIND_REAL32, f32(1.0f), f32(0.25f), f32(0.75f)},
        {"SUB", KIND_REAL64, f64(1.0), f64(3.0), f64(-2.0)},
        {"MUL", KIND_INT8, i8(-128), i8(-1), i8(-128)},
        {"MUL", KIND_INT16, i16(300), i16(300), i16(24464)},
        {"MUL", KIND_UINT16, 65535, 65535, 1},
        {"MUL", KIND_UINT8, 16, 17, 16},
        {"MUL", KIND_INT32, i32(-3), i32(7), i32(-21)},
        {"MUL", KIND_UINT32, 0x10000, 0x10000, 0},
        {"MUL", KIND_INT64, 0x100000001, 0x100000001, 0x200000001},
        {"MUL", KIND_REAL32, f32(0.5f), f32(0.5f), f32(0.25f)},
        {"MUL", KIND_REAL64, f64(1.5), f64(-2.0), f64(-3.0)},
        {"DIV", KIND_INT8, i8(-7), i8(2), i8(-3)},
        {"DIV", KIND_INT8, i8(-128), i8(-1), i8(-128)},
        {"DIV", KIND_INT16, i16(-30000), i16(7), i16(-4285)},
        {"DIV", KIND_INT32, i32(-7), i32(2), i32(-3)},
        {"DIV", KIND_INT64, i64(-9), i64(4), i64(-2)},
        {"DIV", KIND_UINT8, 200, 3, 66},
        {"DIV", KIND_UINT16, 65535, 256, 255},
        {"DIV", KIND_UINT32, 0xFFFFFFFF, 2, 0x7FFFFFFF},
        {"DIV", KIND_UINT64, UINT64_MAX, 3, 0x5555555555555555},
        {"DIV", KIND_REAL32, f32(7.0f), f32(2.0f), f32(3.5f)},
        {"DIV", KIND_REAL64, f64(1.0), f64(0.0), f64(HUGE_VAL)},
        {"DIV", KIND_REAL64, f64(-1.0), f64(0.0), f64(-HUGE_VAL)},
        {"MOD", KIND_INT8, i8(7), i8(-3), i8(1)},
        {"MOD", KIND_INT32, i32(-7), i32(3), i32(-1)},
        {"MOD", KIND_INT64, i64(-9), i64(4), i64(-1)},
        {"MOD", KIND_UINT16, 65535, 10, 5},
        {"MOD", KIND_UINT32, 7, 3, 1},
        {"MOD", KIND_UINT64, 10, 4, 2},
        {"MOD", KIND_REAL32, f32(5.5f), f32(2.0f), f32(1.5f)},
        {"MOD", KIND_REAL64, f64(-7.5), f64(2.0), f64(-1.5)},
        {"AND", KIND_INT8, i8(-16), i8(0x3C), i8(0x30)},
        {"AND", KIND_INT64, i64(-1), 0x0F0F, 0x0F0F},
        {"OR", KIND_UINT16, 0x0F0F, 0xF000, 0xFF0F},
        {"OR", KIND_INT32, i32(0x10), i32(0x01), i32(0x11)},
        {"XOR", KIND_UINT8, 0xFF, 0x0F, 0xF0},
        {"XOR", KIND_UINT64, UINT64_MAX, 1, UINT64_MAX - 1},
        {"SHL", KIND_INT32, i32(1), i32(33), i32(2)},
        {"SHL", KIND_UINT32, 1, 32, 1},
        {"SHL", KIND_UINT8, 1, 8, 0},
        {"SHL", KIND_INT8, i8(1), i8(7), i8(-128)},
        {"SHL", KIND_UINT16, 1, 15, 0x8000},
        {"SHL", KIND_UINT16, 1, 16, 0},
        {"SHL", KIND_INT64, i64(1), i64(64), 0},
        {"SHL", KIND_UINT64, 1, 63, 0x8000000000000000},
        {"SHR", KIND_INT8, i8(-128), i8(1), i8(-64)},
        {"SHR", KIND_UINT8, 0x80, 1, 0x40},
        {"SHR", KIND_INT16, i16(-2), i16(20), i16(-1)},
        {"SHR", KIND_INT32, i32(-1), i32(40), i32(-1)},
        {"SHR", KIND_UINT32, 0x80000000, 31, 1},
        {"SHR", KIND_INT64, i64(-8), i64(2), i64(-2)},
        {"SHR", KIND_INT64, i64(-8), i64(64), i64(-1)},
        {"SHR", KIND_UINT64, UINT64_MAX, 60, 15},
        {"SHR", KIND_UINT64, UINT64_MAX, 64, 0},
        {"NEG", KIND_INT8, i8(-128), 0, i8(-128)},
        {"NEG", KIND_INT32, i32(5), 0, i32(-5)},
        {"NEG", KIND_UINT32, 1, 0, 0xFFFFFFFF},
        {"NEG", KIND_INT64, i64(INT64_MIN), 0, i64(INT64_MIN)},
        {"NEG", KIND_UINT64, 1, 0, UINT64_MAX},
        {"NEG", KIND_REAL32, f32(1.5f), 0, f32(-1.5f)},
        {"NEG", KIND_REAL64, f64(0.0), 0, f64(-0.0)},
        {"NOT", KIND_UINT8, 0x0F, 0, 0xF0},
        {"NOT", KIND_INT16, 0, 0, i16(-1)},
        {"NOT", KIND_UINT32, 0, 0, 0xFFFFFFFF},
        {"NOT", KIND_INT64, i64(-1), 0, 0},
    };
    for (const arith_case &c : cases) {
        std::string k = kind_name(c.kind);
        // Both registers are loaded even for the one-operand instructions, which keeps one program
        // shape for the whole table. The result replaces the first operand in r8.
        program p("LOAD_IMM " + k + " r8, r0, " + hex(c.a) + "\nLOAD_IMM " + k + " r9, r0, " + hex(c.b) +
                  "\n" + c.op + " " + k + " r8, r9\nEND\n");
        EXPECT_EQ(run(p), "") << c.op << " " << k;
        // Reals are compared as bits too, so -0.0 and 0.0 count as different here.
        EXPECT_EQ(reg_bits(8, c.kind), c.want) << c.op << " " << k << " " << hex(c.a) << ", " << hex(c.b);
    }
}

TEST_F(VmExec, ResultsWriteOnlyTheirWidth)
{
    // The registers are filled with patterns so that stray writes show. The int8 sum turns the low
    // byte 0x10 into 0x11 and leaves the AA bytes alone; a comparison writes one byte, turning
    // ...7788 into ...7701, even though its operands are 64 bits wide.
    program p("LOAD_IMM uint64 r8, r0, 0xAAAAAAAAAAAAAA10\nLOAD_IMM int8 r9, r0, 1\nADD int8 r8, r9\n"
              "LOAD_IMM uint64 r10, r0, 0x1122334455667788\nLOAD_IMM uint64 r11, r0, 0x1122334455667788\n"
              "SET_EQ uint64 r10, r11\nEND\n");
    EXPECT_EQ(run(p), "");
    EXPECT_EQ(vm_state.registers[8], 0xAAAAAAAAAAAAAA11ull);
    EXPECT_EQ(vm_state.registers[10], 0x1122334455667701ull);
}

// Unlike the register form, the source r9 and the target r8 differ here and the second operand
// sits in the instruction. Wrapping is the same: int8 120 + 10 is 130, which reads as -126.
TEST_F(VmExec, ImmediateArithmetic)
{
    struct imm_case {
        const char *op;
        int32_t kind;
        uint64_t b, imm, want;
    } cases[] = {
        {"ADD_IMM", KIND_INT8, i8(120), i8(10), i8(-126)},
        {"ADD_IMM", KIND_UINT32, 0xFFFFFFF0, 0x20, 0x10},
        {"ADD_IMM", KIND_INT64, i64(-1), i64(-1), i64(-2)},
        {"ADD_IMM", KIND_REAL32, f32(1.0f), f32(0.5f), f32(1.5f)},
        {"SUB_IMM", KIND_UINT16, 0, 1, 0xFFFF},
        {"SUB_IMM", KIND_INT32, i32(3), i32(5), i32(-2)},
        {"SUB_IMM", KIND_REAL64, f64(2.0), f64(0.25), f64(1.75)},
    };
    for (const imm_case &c : cases) {
        std::string k = kind_name(c.kind);
        program p("LOAD_IMM " + k + " r9, r0, " + hex(c.b) + "\n" + c.op + " " + k + " r8, r9, " +
                  hex(c.imm) + "\nEND\n");
        EXPECT_EQ(run(p), "") << c.op << " " << k;
        EXPECT_EQ(reg_bits(8, c.kind), c.want) << c.op << " " << k;
    }
}

// Real arithmetic on NaNs, in each form it takes (registers, an immediate,
// memory): the first operand's NaN, quieted, before the second's, whatever
// order the compiled interpreter computes in.
TEST_F(VmExec, RealArithmeticGivesTheFirstOperandsNaN)
{
    // Each row is run at both real widths. The rows come from the shared NaN table, which supplies
    // the operand bits and the bits the result must have.
    for (int32_t kind : {KIND_REAL32, KIND_REAL64}) {
        const std::string k = kind_name(kind) + " ";
        for (const real_nan_case &c : real_nan_cases(kind == KIND_REAL64)) {
            // x is always loaded into r9 first and each form then moves it to where its first
            // operand lives. y stays as text, because it is either loaded later or written
            // straight into the instruction.
            const std::string x = "LOAD_IMM " + k + "r9, r0, " + hex(c.x) + "\n", y = hex(c.y);
            std::vector<std::string> forms;
            // In the register form x goes on to r8 before r9 is reloaded with y, so the
            // instruction sees x as the first operand.
            for (const char *op : {"ADD ", "SUB ", "MUL ", "DIV ", "MOD "})
                forms.push_back(x + "MOVE " + k + "r8, r9\nLOAD_IMM " + k + "r9, r0, " + y + "\n" + op + k +
                                "r8, r9\n");
            // Here x stays in r9 as the first operand and y is the immediate.
            for (const char *op : {"ADD_IMM ", "SUB_IMM "})
                forms.push_back(x + op + k + "r8, r9, " + y + "\n");
            // In the memory form the field is the first operand: x is stored at offset 200, y then
            // replaces it in r9, and the changed field is read back into r8 for the check.
            for (const char *op : {"ADD_MEM ", "SUB_MEM "})
                forms.push_back(x + "STORE_MEM " + k + "r4, r9, 200\nLOAD_IMM " + k + "r9, r0, " + y + "\n" +
                                op + k + "r4, r9, 200\nLOAD_MEM " + k + "r8, r4, 200\n");
            for (const std::string &form : forms) {
                program p(form + "END\n");
                EXPECT_EQ(run(p), "") << form;
                // Compares the exact bits. An ordinary comparison of NaNs is always unequal and
                // could not tell one NaN from another.
                EXPECT_EQ(reg_bits(8, kind), c.want) << c.what << ":\n" << form;
            }
        }
    }
}

// A kind an instruction does not take stops the block; so do division by
// zero and the most negative value divided by -1, each with its line.
TEST_F(VmExec, RefusedOperationsStopTheBlock)
{
    // Each body runs after a NOP, so a first instruction that fails does so at offset 1. In the
    // overflow rows two loads come before it: 8 bytes each for int32 give 1 + 16 = 0x11, and 12
    // bytes each for int64 give 1 + 24 = 0x19.
    struct stop_case {
        std::string body;
        std::string log;
    } cases[] = {
        {"AND real64 r8, r9", "error: @00000001 Invalid instruction\n"},
        {"SHL real32 r8, r9", "error: @00000001 Invalid instruction\n"},
        {"SUB string r8, r9", "error: @00000001 Invalid instruction\n"},
        {"NOT real64 r8, r9", "error: @00000001 Invalid instruction\n"},
        {"MUL object r8, r9", "error: @00000001 Invalid instruction\n"},
        {"SET_LT object r8, r9", "error: @00000001 Invalid instruction\n"},
        {"ADD_IMM string r8, r9, 0", "error: @00000001 Invalid instruction\n"},
        {"MOVE none r8, r9", "error: @00000001 Invalid instruction\n"},
        {"DIV int32 r8, r9", "error: @00000001 Integer division by zero\n"},
        {"MOD uint8 r8, r9", "error: @00000001 Integer division by zero\n"},
        {"DIV int64 r8, r9", "error: @00000001 Integer division by zero\n"},
        {"LOAD_IMM int32 r8, r0, 0x80000000\nLOAD_IMM int32 r9, r0, -1\nDIV int32 r8, r9",
         "error: @00000011 Integer division overflow\n"},
        {"LOAD_IMM int64 r8, r0, 0x8000000000000000\nLOAD_IMM int64 r9, r0, -1\nMOD int64 r8, r9",
         "error: @00000019 Integer division overflow\n"},
    };
    for (const stop_case &c : cases) {
        program p("NOP\n" + c.body + "\nLOAD_IMM int32 r10, r0, 1\nEND\n");
        // The reset inside run leaves these registers alone, so the values set here reach the
        // program. The zeros make the plain DIV and MOD rows divide by zero.
        vm_state.registers[8] = vm_state.registers[9] = 0;
        // The load after the failing instruction would replace this 77, so finding it unchanged
        // proves that nothing further ran.
        vm_state.registers[10] = 77;
        EXPECT_EQ(run(p), c.log) << c.body;
        EXPECT_EQ(vm_state.registers[10], 77u) << c.body; // the block stopped there
    }
    // The machine goes on normally afterwards.
    program ok("LOAD_IMM int32 r8, r0, 9\nLOAD_IMM int32 r9, r0, 3\nDIV int32 r8, r9\nEND\n");
    EXPECT_EQ(run(ok), "");
    EXPECT_EQ(reg_bits(8, KIND_INT32), 3u);
}

// --- Comparisons and branches ---

struct compare_case {
    // One row feeds six programs. want has one digit for each comparison, so "011100" means not
    // equal, less, and less or equal.
    int32_t kind;
    uint64_t a, b;
    const char *text_a, *text_b; // string operands
    const char *want;            // results of SET_EQ SET_NE SET_LT SET_LE SET_GT SET_GE
};

// For strings the value is ignored and a new string is made at each call, so that every program
// owns its own immediates.
std::string operand(int32_t kind, uint64_t value, const char *text)
{
    return kind == KIND_STRING ? text_imm(text) : hex(value);
}

TEST_F(VmExec, ComparisonsPerKind)
{
    // NaN is unequal even to itself: in its row only SET_NE gives 1, and the four ordered
    // comparisons all give 0.
    const uint64_t nan = f64(std::numeric_limits<double>::quiet_NaN());
    // The same bytes appear under signed and unsigned kinds to show that the kind decides: 0xFF
    // against 1 is less as int8 and greater as uint8. The two zeros of real64 have different bits
    // and still compare equal.
    const compare_case cases[] = {
        {KIND_INT8, i8(-1), i8(1), nullptr, nullptr, "011100"},
        {KIND_UINT8, 255, 1, nullptr, nullptr, "010011"},
        {KIND_INT16, i16(5), i16(5), nullptr, nullptr, "100101"},
        {KIND_UINT16, 1, 65535, nullptr, nullptr, "011100"},
        {KIND_INT32, i32(-1), i32(1), nullptr, nullptr, "011100"},
        {KIND_UINT32, 0xFFFFFFFF, 1, nullptr, nullptr, "010011"},
        {KIND_INT64, i64(INT64_MIN), 0, nullptr, nullptr, "011100"},
        {KIND_UINT64, UINT64_MAX, 0, nullptr, nullptr, "010011"},
        {KIND_REAL32, f32(1.5f), f32(2.5f), nullptr, nullptr, "011100"},
        {KIND_REAL64, nan, nan, nullptr, nullptr, "010000"},
        {KIND_REAL64, f64(-0.0), f64(0.0), nullptr, nullptr, "100101"},
        {KIND_STRING, 0, 0, "abc", "abd", "011100"},
        {KIND_STRING, 0, 0, "same", "same", "100101"},
        {KIND_STRING, 0, 0, "b", "", "010011"},
    };
    // The order must match the digits in want, because both are read with the same index.
    const char *const ops[] = {"SET_EQ", "SET_NE", "SET_LT", "SET_LE", "SET_GT", "SET_GE"};
    for (const compare_case &c : cases) {
        std::string k = kind_name(c.kind);
        for (int i = 0; i < 6; i++) {
            // A comparison writes its result over r8, so each of the six needs a program that
            // loads the operands afresh.
            program p("LOAD_IMM " + k + " r8, r0, " + operand(c.kind, c.a, c.text_a) + "\nLOAD_IMM " + k +
                      " r9, r0, " + operand(c.kind, c.b, c.text_b) + "\n" + ops[i] + " " + k +
                      " r8, r9\nEND\n");
            EXPECT_EQ(run(p), "");
            // Only the low byte is the result; above it the register still has bytes of the first
            // operand.
            EXPECT_EQ(vm_state.registers[8] & 0xFF, uint64_t(c.want[i] - '0'))
                << ops[i] << " " << k << " row " << (&c - cases);
            // After the comparison r8 is a number, so the reference it took for the string operand
            // must be gone.
            EXPECT_EQ(vm_state.holds[8], nullptr) << "a comparison result releases the string";
        }
    }
    // The two probes have the same contents, so only their addresses differ. Objects must compare
    // by identity: a equals a but not b.
    probe a = make_probe(nullptr), b = make_probe(nullptr);
    for (const auto &[other, eq] : {std::pair{&a, 1}, std::pair{&b, 0}}) {
        // The object is copied to r10 first, because SET_EQ replaces the pointer in r8 and SET_NE
        // would have nothing left to compare.
        program p("LOAD_IMM object r8, r0, " + ptr(&a) + "\nLOAD_IMM object r9, r0, " + ptr(other) +
                  "\nMOVE object r10, r8\nSET_EQ object r8, r9\nSET_NE object r10, r9\nEND\n");
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(vm_state.registers[8] & 0xFF, uint64_t(eq));
        EXPECT_EQ(vm_state.registers[10] & 0xFF, uint64_t(!eq));
    }
}

TEST_F(VmExec, BranchesPerKind)
{
    const uint64_t nan = f64(std::numeric_limits<double>::quiet_NaN());
    probe o = make_probe(nullptr);
    struct branch_case {
        int32_t kind;
        uint64_t a, b;
        const char *text_a, *text_b;
        bool equal;
    } cases[] = {
        {KIND_INT8, i8(-1), i8(-1), nullptr, nullptr, true},
        {KIND_UINT16, 1, 2, nullptr, nullptr, false},
        {KIND_INT32, i32(-5), i32(5), nullptr, nullptr, false},
        {KIND_INT64, i64(-5), i64(-5), nullptr, nullptr, true},
        {KIND_UINT32, 7, 7, nullptr, nullptr, true},
        {KIND_UINT64, 1, UINT64_MAX, nullptr, nullptr, false},
        {KIND_REAL32, f32(0.5f), f32(0.5f), nullptr, nullptr, true},
        {KIND_REAL64, nan, nan, nullptr, nullptr, false},
        {KIND_REAL64, f64(0.0), f64(-0.0), nullptr, nullptr, true},
        {KIND_STRING, 0, 0, "a", "a", true},
        {KIND_STRING, 0, 0, "a", "b", false},
        {KIND_OBJECT, uint64_t(uintptr_t(&o)), uint64_t(uintptr_t(&o)), nullptr, nullptr, true},
        {KIND_OBJECT, uint64_t(uintptr_t(&o)), 0, nullptr, nullptr, false},
    };
    for (const branch_case &c : cases) {
        std::string k = kind_name(c.kind);
        // Every row runs with both branches, so each pair of operands is seen once with the jump
        // taken and once falling through.
        for (const char *op : {"BEQ", "BNE"}) {
            program p(
                "LOAD_IMM " + k + " r8, r0, " + operand(c.kind, c.a, c.text_a) + "\nLOAD_IMM " + k +
                " r9, r0, " + operand(c.kind, c.b, c.text_b) + "\n" + op + " " + k +
                " r8, r9, taken\nLOAD_IMM int32 r10, r0, 1\nEND\ntaken: LOAD_IMM int32 r10, r0, 2\nEND\n");
            EXPECT_EQ(run(p), "");
            // BEQ must jump for equal operands and BNE for unequal ones. Comparing the two truth
            // values covers both: BNE with an unequal pair is false == false, so taken.
            bool taken = (std::string(op) == "BEQ") == c.equal;
            // The program leaves 2 in r10 at the label and 1 on the way past it. The END before
            // the label keeps the second case from running on into the first.
            EXPECT_EQ(reg_bits(10, KIND_INT32), taken ? 2u : 1u) << op << " " << k << " row " << (&c - cases);
        }
    }
    // Only the width of the type byte is compared.
    program p("LOAD_IMM uint64 r8, r0, 0xFF01\nLOAD_IMM uint64 r9, r0, 0xAA01\nBEQ uint8 r8, r9, yes\nEND\n"
              "yes: LOAD_IMM int32 r10, r0, 3\nEND\n");
    EXPECT_EQ(run(p), "");
    EXPECT_EQ(reg_bits(10, KIND_INT32), 3u);
}

TEST_F(VmExec, JumpsGoBothWays)
{
    // Counts r8 down from 3, adding to r9 each time, with a backward branch.
    program p("LOAD_IMM int32 r8, r0, 3\nLOAD_IMM int32 r11, r0, 1\n"
              "loop: BEQ int32 r8, r0, done\nADD int32 r9, r8\nSUB int32 r8, r11\nJUMP none r0, r0, loop\n"
              "done: END\n");
    // r9 is the running sum and no instruction sets it, so it must start at 0. The loop adds 3, 2
    // and 1 and leaves when r8 equals r0, which gives 6.
    vm_state.registers[9] = 0;
    EXPECT_EQ(run(p), "");
    EXPECT_EQ(reg_bits(9, KIND_INT32), 6u);
}

// --- Conversions ---

TEST_F(VmExec, ConversionsPerKind)
{
    // A row uses either value or text as its source, depending on the kind, and either want or
    // want_text for the result.
    struct convert_case {
        const char *op;
        int32_t kind;
        uint64_t value;
        const char *text; // string source
        int32_t dest;
        uint64_t want;
        const char *want_text; // string result
    } cases[] = {
        {"TO_UINT32", KIND_INT8, i8(-1), nullptr, KIND_UINT32, 0xFFFFFFFF, nullptr},
        {"TO_INT64", KIND_UINT8, 255, nullptr, KIND_INT64, 255, nullptr},
        {"TO_INT32", KIND_REAL64, f64(-2.7), nullptr, KIND_INT32, i32(-2), nullptr},
        {"TO_INT8", KIND_INT32, 0x1FF, nullptr, KIND_INT8, i8(-1), nullptr},
        {"TO_INT16", KIND_UINT8, 200, nullptr, KIND_INT16, 200, nullptr},
        {"TO_UINT16", KIND_INT16, i16(-2), nullptr, KIND_UINT16, 0xFFFE, nullptr},
        {"TO_UINT8", KIND_REAL32, f32(300.7f), nullptr, KIND_UINT8, 44, nullptr},
        {"TO_UINT64", KIND_INT32, i32(-1), nullptr, KIND_UINT64, UINT64_MAX, nullptr},
        {"TO_REAL32", KIND_UINT64, UINT64_MAX, nullptr, KIND_REAL32, f32(18446744073709551615.0f), nullptr},
        {"TO_REAL64", KIND_INT32, i32(-3), nullptr, KIND_REAL64, f64(-3.0), nullptr},
        {"TO_REAL64", KIND_REAL32, f32(0.5f), nullptr, KIND_REAL64, f64(0.5), nullptr},
        // From reals: out of range and NaN give int64's most negative value, cut to the width.
        {"TO_REAL32", KIND_REAL64, f64(0.1), nullptr, KIND_REAL32, f32(0.1f), nullptr},
        {"TO_INT64", KIND_REAL64, f64(1e19), nullptr, KIND_INT64, i64(INT64_MIN), nullptr},
        {"TO_INT32", KIND_REAL64, f64(3e9), nullptr, KIND_INT32, 0xB2D05E00, nullptr},
        {"TO_INT64", KIND_REAL32, f32(NAN), nullptr, KIND_INT64, i64(INT64_MIN), nullptr},
        {"TO_UINT64", KIND_REAL64, f64(-1.5), nullptr, KIND_UINT64, UINT64_MAX, nullptr},
        {"TO_UINT32", KIND_REAL64, f64(4294967296.5), nullptr, KIND_UINT32, 0, nullptr},
        {"TO_INT16", KIND_REAL32, f32(-40000.9f), nullptr, KIND_INT16, i16(-40000), nullptr},
        {"TO_INT32", KIND_INT32, i32(-9), nullptr, KIND_INT32, i32(-9), nullptr},
        {"TO_INT32", KIND_STRING, 0, "12ab", KIND_INT32, 12, nullptr},
        {"TO_REAL64", KIND_STRING, 0, " 2.5", KIND_REAL64, f64(2.5), nullptr},
        {"TO_UINT8", KIND_STRING, 0, "-1", KIND_UINT8, 255, nullptr},
        {"TO_STRING", KIND_REAL32, f32(0.1f), nullptr, KIND_STRING, 0, "0.100000"},
        {"TO_STRING", KIND_REAL64, f64(2.0), nullptr, KIND_STRING, 0, "2.00000"},
        {"TO_STRING", KIND_INT64, i64(-5), nullptr, KIND_STRING, 0, "-5"},
        {"TO_STRING", KIND_UINT64, UINT64_MAX, nullptr, KIND_STRING, 0, "18446744073709551615"},
        {"TO_STRING", KIND_INT8, i8(-7), nullptr, KIND_STRING, 0, "-7"},
        {"TO_STRING", KIND_UINT16, 65535, nullptr, KIND_STRING, 0, "65535"},
    };
    for (const convert_case &c : cases) {
        std::string k = kind_name(c.kind);
        program p("LOAD_IMM " + k + " r8, r0, " + operand(c.kind, c.value, c.text) + "\n" + c.op + " " + k +
                  " r8, r0\nEND\n");
        EXPECT_EQ(run(p), "") << c.op << " " << k;
        // A string result is checked by its text, since its address is not known in advance. The
        // register must be its one holder, or the string would leak or go away too early.
        if (c.want_text) {
            EXPECT_EQ(text_of(reg_string(8)), c.want_text) << c.op << " " << k;
            EXPECT_EQ(vm_state.holds[8], reg_string(8));
            EXPECT_EQ(reg_string(8)->refcount, 1);
        } else {
            // Read at the width of the target kind, because a narrow result leaves the upper bytes
            // of the source in place.
            EXPECT_EQ(reg_bits(8, c.dest), c.want) << c.op << " " << k;
        }
        if (c.kind == KIND_STRING) {
            EXPECT_EQ(vm_state.holds[8], nullptr) << "a string source releases its hold";
        }
    }
}

TEST_F(VmExec, ObjectsConvertToTheirTypeName)
{
    probe o = make_probe("p1");
    // An object converts to the name of its class and not to its own name p1; a null one gives the
    // text (null), not a null string.
    for (const auto &[object, want] :
         {std::pair<void *, const char *>{&o, "vm_probe"}, {nullptr, "(null)"}}) {
        program p("LOAD_IMM object r8, r0, " + ptr(object) + "\nTO_STRING object r8, r0\nEND\n");
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(text_of(reg_string(8)), want);
    }
}

// --- Variants (through the variant class) ---

// The variant class, registered once (its default variant).
void install_variants()
{
    // A local static is initialised once per process, so several tests can call this. The comma
    // expression runs the registration and then yields true.
    static const bool registered = (register_variant_class(), true);
    (void) registered;
}

const variant_record *reg_variant(int32_t r)
{
    return reinterpret_cast<const variant_record *>(uintptr_t(vm_state.registers[r]));
}

TEST_F(VmExec, VariantsMadeAndConverted)
{
    install_variants();
    probe o = make_probe(nullptr);
    // A bare header with the array type id is enough, because the conversion goes by the type id.
    // An array cannot be put into a variant: like a null object it gives kind void with payload 0.
    object_header array_object{};
    array_object.type_id = TYPE_ARRAY;
    struct to_variant_case {
        int32_t kind;
        std::string value;
        int32_t want_kind;
        uint64_t want_payload;
    } cases[] = {
        {KIND_INT32, hex(i32(-5)), KIND_INT32, i32(-5)},
        {KIND_UINT8, "200", KIND_UINT8, 200},
        {KIND_REAL64, hex(f64(2.5)), KIND_REAL64, f64(2.5)},
        {KIND_OBJECT, ptr(&o), PROBE_TYPE, uint64_t(uintptr_t(&o))},
        {KIND_OBJECT, ptr(&array_object), KIND_VOID, 0},
        {KIND_OBJECT, "0", KIND_VOID, 0},
    };
    for (const to_variant_case &c : cases) {
        std::string k = kind_name(c.kind);
        // An object's variant takes the object's own type id as its kind, so the probe row expects
        // 172 and not the general object kind.
        program p("LOAD_IMM " + k + " r8, r0, " + c.value + "\nTO_VARIANT " + k + " r8, r0\nEND\n");
        EXPECT_EQ(run(p), "") << k;
        // Stops the test here if no record was made, since the next checks read through the
        // pointer.
        ASSERT_NE(reg_variant(8), nullptr);
        EXPECT_EQ(reg_variant(8)->kind, c.want_kind) << k;
        EXPECT_EQ(reg_variant(8)->payload, c.want_payload) << k;
    }

    // A string variant takes its own reference; the register's hold goes.
    wstring *s = wstring_from_utf8("10");
    {
        program p("LOAD_IMM string r8, r0, " + ptr(s) + "\nTO_VARIANT string r8, r0\nEND\n");
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(reg_variant(8)->kind, KIND_STRING);
        EXPECT_EQ(s->refcount, 2); // the code buffer's and the variant's
        // The register now has the variant's address, so it must no longer count as a holder of
        // the string.
        EXPECT_EQ(vm_state.holds[8], nullptr);
    }
    // Leaving the block freed the program and with it the code buffer's reference. What is left is
    // the variant's, which the next line gives back.
    EXPECT_EQ(s->refcount, 1);
    vm_string_unref(s);

    // From a variant: its own kind and value; a null variant gives 0 or "".
    variant_record *real = variant_make(KIND_REAL64, f64(2.7));
    // Each row loads a variant and converts it by what it holds: 2.7 becomes 2 as an integer and
    // "2.70000" as text. Converting a variant to a variant gives the same record and makes no
    // copy.
    struct from_variant_case {
        const char *op;
        const variant_record *v;
        int32_t dest;
        uint64_t want;
        const char *want_text;
    } from[] = {
        {"TO_INT32", real, KIND_INT32, 2, nullptr},
        {"TO_STRING", real, KIND_STRING, 0, "2.70000"},
        {"TO_INT64", nullptr, KIND_INT64, 0, nullptr},
        {"TO_STRING", nullptr, KIND_STRING, 0, ""},
        {"TO_VARIANT", real, KIND_VARIANT, uint64_t(uintptr_t(real)), nullptr},
    };
    for (const from_variant_case &c : from) {
        program p("LOAD_IMM variant r8, r0, " + ptr(c.v) + "\n" + c.op + " variant r8, r0\nEND\n");
        vm_state.registers[8] = UINT64_MAX;
        EXPECT_EQ(run(p), "") << c.op;
        if (c.want_text) {
            EXPECT_EQ(text_of(reg_string(8)), c.want_text) << c.op;
        } else {
            EXPECT_EQ(reg_bits(8, c.dest), c.want) << c.op;
        }
    }
}

TEST_F(VmExec, VariantArithmeticAndComparison)
{
    install_variants();
    // Both operands are used by every row. An operation that wrote its result into an operand
    // would spoil the rows after it.
    variant_record *two = variant_make(KIND_INT32, 2);
    variant_record *three = variant_make(KIND_INT32, 3);
    struct variant_case {
        const char *op;
        const variant_record *a, *b;
        int64_t want; // value of the new variant, or the byte of a SET_ result
    } cases[] = {
        {"ADD", three, two, 5},    {"SUB", two, three, -1}, {"MUL", two, three, 6},
        {"DIV", three, two, 1},    {"MOD", three, two, 1},  {"SHL", three, two, 12},
        {"SHR", three, two, 0},    {"AND", three, two, 2},  {"OR", three, two, 3},
        {"XOR", three, two, 1},    {"NEG", three, two, -3}, {"NOT", two, two, ~2},
        {"SET_GT", three, two, 1}, {"SET_GE", two, two, 1}, {"SET_LT", three, two, 0},
        {"SET_LE", two, three, 1}, {"SET_EQ", two, two, 1}, {"SET_NE", two, two, 0},
    };
    for (const variant_case &c : cases) {
        program p("LOAD_IMM variant r8, r0, " + ptr(c.a) + "\nLOAD_IMM variant r9, r0, " + ptr(c.b) + "\n" +
                  c.op + " variant r8, r9\nEND\n");
        EXPECT_EQ(run(p), "") << c.op;
        // True when the name starts with SET_. Those instructions leave a byte in r8; the others
        // leave the address of a record, so the two need different checks.
        if (std::string(c.op).rfind("SET_", 0) == 0) {
            EXPECT_EQ(vm_state.registers[8] & 0xFF, uint64_t(c.want)) << c.op;
        } else {
            ASSERT_NE(reg_variant(8), nullptr) << c.op;
            EXPECT_NE(reg_variant(8), c.a) << c.op << " makes a new variant";
            // Payloads of int32 have a zero upper half, so -1 is stored as 0xFFFFFFFF. Cutting
            // both sides to 32 bits makes them comparable.
            EXPECT_EQ(int32_t(reg_variant(8)->payload), int32_t(c.want)) << c.op;
        }
    }
    // r8 always has the variant 3, while r9 has the same record or the variant 2. The branch must
    // go by the values: r10 becomes 2 when it jumps and 1 when it does not.
    for (const auto &[b, equal] : {std::pair{three, true}, std::pair{two, false}}) {
        program p("LOAD_IMM variant r8, r0, " + ptr(three) + "\nLOAD_IMM variant r9, r0, " + ptr(b) +
                  "\nBEQ variant r8, r9, yes\nLOAD_IMM int32 r10, r0, 1\nEND\nyes: LOAD_IMM int32 r10, r0, "
                  "2\nEND\n");
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(reg_bits(10, KIND_INT32), equal ? 2u : 1u);
    }
}

// --- Calls, returns and natives ---

TEST_F(VmExec, CallAndReturn)
{
    // The method lies behind END, so only the CALL reaches it. r9 is loaded after the call, which
    // shows that RET came back to the instruction following it.
    program p("CALL none r0, r0, method\nLOAD_IMM int32 r9, r0, 9\nEND\n"
              "method: LOAD_IMM int32 r8, r0, 8\nRET\n");
    vm_state.registers[8] = vm_state.registers[9] = 0;
    EXPECT_EQ(run(p), "");
    EXPECT_EQ(reg_bits(8, KIND_INT32), 8u);
    EXPECT_EQ(reg_bits(9, KIND_INT32), 9u);
    // The stack pointer is back at the top, so the return address was taken off again.
    EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top());
}

// What the native saw, kept for checking after the run. The text is copied, because the native
// gives its string back before it returns.
struct native_log {
    object_header *object;
    int32_t number;
    std::string text;
    int32_t text_refs;
} native_seen;

// Pops the parameters last first, then the object; pushes (int32, string).
void native_probe()
{
    // The string was pushed last, so it comes off first. take() hands the popped reference over to
    // this function, which must therefore release it itself.
    wstring *text = vm_pop_string().take();
    native_seen.number = vm_pop_int32();
    native_seen.object = vm_pop_object();
    native_seen.text = text_of(text);
    native_seen.text_refs = text ? text->refcount : 0;
    vm_string_unref(text); // the native owned the pushed reference
    // The results are pushed as the number and then the string, so the program has to pop them the
    // other way round.
    vm_push_int32(native_seen.number * 2);
    vm_push_string(wstring_from_utf8("result"));
}

TEST_F(VmExec, NativeCallStackConvention)
{
    probe o = make_probe(nullptr);
    wstring *arg = wstring_from_utf8("arg");
    // The program pushes the object, the number and the string, calls the native by its address
    // and pops the two results. One push takes its value from a register and the others from
    // immediates, so both forms are used.
    program p("PUSH_IMM object r0, r0, " + ptr(&o) + "\nLOAD_IMM int32 r10, r0, 21\nPUSH int32 r10, r0\n" +
              "PUSH_IMM string r0, r0, " + ptr(arg) + "\nCALL_NATIVE none r0, r0, " +
              ptr(reinterpret_cast<void *>(&native_probe)) + "\nPOP string r9, r0\nPOP int32 r8, r0\nEND\n");
    native_seen = {};
    EXPECT_EQ(run(p), "");
    EXPECT_EQ(native_seen.object, &o.header);
    EXPECT_EQ(native_seen.number, 21);
    EXPECT_EQ(native_seen.text, "arg");
    EXPECT_EQ(native_seen.text_refs, 2); // the code buffer's and the pushed one
    // The pushed reference is gone again and the code buffer's is left; the native neither lost
    // nor kept one.
    EXPECT_EQ(arg->refcount, 1);
    EXPECT_EQ(reg_bits(8, KIND_INT32), 42u);
    EXPECT_EQ(text_of(reg_string(9)), "result");
    EXPECT_EQ(vm_state.holds[9], reg_string(9));
    // The new string travelled from the native's push to r9 as a single reference.
    EXPECT_EQ(reg_string(9)->refcount, 1);
    EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top());
}

// Variants and ARRAYs travel nowhere on the stack.
TEST_F(VmExec, PushAndPopSkipVariantsAndArrays)
{
    program p("PUSH variant r8, r0\nPUSH_IMM array r0, r0, 5\nPOP variant r8, r0\nEND\n");
    // The pop must leave this value alone. The stack pointer must not move either, because pushes
    // that took room with a pop that skips would leave the stack out of balance.
    vm_state.registers[8] = 0x55;
    EXPECT_EQ(run(p), "");
    EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top());
    EXPECT_EQ(vm_state.registers[8], 0x55u);
}

void native_flood()
{
    // An int32 takes 4 bytes, so this is exactly one push more than the empty stack has room for.
    for (int i = 0; i < VM_STACK_SIZE / 4 + 1; i++) vm_push_int32(i);
}

TEST_F(VmExec, StackBoundsStopTheBlock)
{
    // The stack grows down and r7 is its pointer, so an empty stack has r7 at the top. Returning
    // or popping there, or adding 4 to r7, goes past the top and underflows; subtracting 9000 goes
    // below the base and overflows. A native that pushes too much is reported at the instruction
    // that called it, here offset 0.
    struct stack_case {
        std::string code;
        std::string log;
    } cases[] = {
        {"recurse: NOP\nCALL none r0, r0, recurse\nEND", "error: @00000001 Stack overflow\n"},
        {"RET", "error: @00000000 Stack underflow\n"},
        {"POP int32 r8, r0\nEND", "error: @00000000 Stack underflow\n"},
        {"SUB_IMM uint32 r7, r7, 9000\nEND", "error: @00000000 Stack overflow\n"},
        {"ADD_IMM uint32 r7, r7, 4\nEND", "error: @00000000 Stack underflow\n"},
        {"CALL_NATIVE none r0, r0, " + ptr(reinterpret_cast<void *>(&native_flood)) + "\nEND",
         "error: @00000000 Stack overflow\n"},
    };
    for (const stack_case &c : cases) {
        program p(c.code + "\n");
        std::string log = run(p);
        EXPECT_EQ(log, c.log) << c.code;
        // After the stop the pointer must lie inside the stack again, and the fault mark must be
        // cleared, or the next program would stop for an error that was not its own.
        uint64_t sp = vm_state.registers[VM_R_SP];
        EXPECT_TRUE(sp >= vm_stack_base() && sp <= vm_stack_top()) << c.code;
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }
    program ok("LOAD_IMM int32 r8, r0, 4\nPUSH int32 r8, r0\nPOP int32 r9, r0\nEND\n");
    EXPECT_EQ(run(ok), "");
    EXPECT_EQ(reg_bits(9, KIND_INT32), 4u);
}

// --- Strings ---

TEST_F(VmExec, StringImmediatesAreHeldAndNeverChanged)
{
    // The test keeps this pointer only to look at it. The program below takes the reference that
    // keeps the string alive.
    wstring *literal = wstring_from_utf8("ab");
    wstring *tail = wstring_from_utf8("c");
    program p("LOAD_IMM string r8, r0, " + ptr(literal) + "\nLOAD_IMM string r9, r0, " + ptr(tail) +
              "\nADD string r8, r9\nEND\n");
    EXPECT_EQ(literal->refcount, 1); // the code buffer's
    // Running the same code again shows up a changed literal: had ADD grown it in place, the
    // second run would start from "abc" and end with "abcc".
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(text_of(reg_string(8)), "abc");
        EXPECT_EQ(text_of(literal), "ab") << "run " << i;
        EXPECT_EQ(literal->refcount, 1); // the register's hold moved to the copy
    }
}

TEST_F(VmExec, AddOnStrings)
{
    wstring *x = wstring_from_utf8("x");
    wstring *y = wstring_from_utf8("y");
    // Each block builds its own program from this text. In between, the holds of r9 and r10 keep x
    // and y alive: one program drops its references when it ends, and the next takes its own
    // before run resets the registers.
    std::string load = "LOAD_IMM string r9, r0, " + ptr(x) + "\nLOAD_IMM string r10, r0, " + ptr(y) + "\n";
    // A string with one holder (a new conversion result) grows in place.
    {
        // r11 keeps the address of the converted string as a plain uint64, so it is not counted as
        // a second holder, which would force a copy. Adding the null string in r0 changes nothing.
        program p(load + "LOAD_IMM int32 r8, r0, 7\nTO_STRING int32 r8, r0\nMOVE uint64 r11, r8\n"
                         "ADD string r8, r9\nADD string r8, r0\nEND\n");
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(text_of(reg_string(8)), "7x");
        // The same address before and after the ADD shows that no new string was made.
        EXPECT_EQ(vm_state.registers[8], vm_state.registers[11]);
    }
    // A null left side takes the right string and holds it.
    {
        program p(load + "LOAD_IMM string r8, r0, 0\nADD string r8, r9\nEND\n");
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(reg_string(8), x);
        EXPECT_EQ(vm_state.holds[8], x);
        EXPECT_EQ(x->refcount, 3); // the code buffer's, r9's and r8's
    }
    // A string shared with a field is copied, and the field keeps its text.
    {
        // Storing the string gives it a second holder, the field. The ADD must therefore build
        // "1y" elsewhere, and the later load still finds "1" in the field.
        program p(load + "LOAD_IMM int32 r8, r0, 1\nTO_STRING int32 r8, r0\nSTORE_MEM string r3, r8, 0\n"
                         "ADD string r8, r10\nLOAD_MEM string r12, r3, 0\nEND\n");
        EXPECT_EQ(run(p), "");
        EXPECT_EQ(text_of(reg_string(8)), "1y");
        EXPECT_EQ(text_of(reg_string(12)), "1");
        EXPECT_EQ(reg_string(12)->refcount, 2); // the field and r12
        program clear("STORE_MEM string r3, r0, 0\nEND\n");
        EXPECT_EQ(run(clear), ""); // the field drops it; the reset dropped r12's hold
    }
}

TEST_F(VmExec, StringsInFieldsAndRegistersAreCounted)
{
    wstring *s = wstring_from_utf8("s");
    wstring *t = wstring_from_utf8("t");
    // The same string goes through every way of holding it: an immediate, a field of the static
    // area, a second register and the stack.
    program p("LOAD_IMM string r8, r0, " + ptr(s) + "\nSTORE_MEM string r3, r8, 16\n" +
              "MOVE string r9, r8\nPUSH string r9, r0\nPOP string r10, r0\nEND\n");
    EXPECT_EQ(run(p), "");
    // The code buffer, r8, the field, r9, the pushed reference (no native
    // took it) and r10.
    EXPECT_EQ(s->refcount, 6);
    program q("LOAD_IMM string r8, r0, " + ptr(t) + "\nSTORE_MEM string r3, r8, 16\nEND\n");
    EXPECT_EQ(run(q), ""); // the reset released p's holds; the store dropped the field's s
    // From the 6 above, the reset took away the holds of r8, r9 and r10 and the store took the
    // field's. The code buffer's and the pushed reference are left.
    EXPECT_EQ(s->refcount, 2);
    // The code buffer, r8 and the field hold it.
    EXPECT_EQ(t->refcount, 3);
    program clear("STORE_MEM string r3, r0, 16\nEND\n");
    EXPECT_EQ(run(clear), "");
    // Storing null releases the field's reference and the reset before it released r8's, which
    // leaves the code buffer's.
    EXPECT_EQ(t->refcount, 1);
    s->refcount = 1; // the one reference PUSH gave away that no native took back
}

TEST_F(VmExec, AddMemOnStringFields)
{
    wstring *tail = wstring_from_utf8("!");
    // A null field takes the right string; a shared string is copied; a
    // string the field alone holds grows in place.
    program p("LOAD_IMM string r9, r0, " + ptr(tail) +
              "\nADD_MEM string r3, r9, 24\nADD_MEM string r3, r9, 24\n" +
              "LOAD_MEM uint64 r11, r3, 24\nADD_MEM string r3, r9, 24\nLOAD_MEM uint64 r12, r3, 24\n" +
              "LOAD_MEM string r8, r3, 24\nADD_MEM string r3, r9, 24\nADD_MEM string r3, r0, 24\nEND\n");
    EXPECT_EQ(run(p), "");
    wstring *field = nullptr;
    // Base register r3 stands for static area 1, so the field can be read directly from there at
    // the offset the program used.
    memcpy(&field, reinterpret_cast<void *>(uintptr_t(vm_static_area(1) + 24)), sizeof field);
    // After the second addition the field must have left the tail for a string of its own;
    // otherwise the immediate itself would grow.
    EXPECT_NE(vm_state.registers[11], uint64_t(uintptr_t(tail)));
    // The third addition found a single holder, so the address stays the same.
    EXPECT_EQ(vm_state.registers[11], vm_state.registers[12]);
    EXPECT_NE(field, reg_string(8));
    EXPECT_EQ(text_of(field), "!!!!");
    EXPECT_EQ(text_of(reg_string(8)), "!!!");
    // The copy made for the field is its own alone; r8 kept the older string.
    EXPECT_EQ(field->refcount, 1);
    EXPECT_EQ(text_of(tail), "!");
    // The static area outlives the test, so the field is emptied here to give its string back.
    program clear("STORE_MEM string r3, r0, 24\nEND\n");
    EXPECT_EQ(run(clear), "");
}

// --- Member access ---

TEST_F(VmExec, PlainMemoryAccessPerKind)
{
    probe o = make_probe(nullptr);
    struct mem_case {
        int32_t kind;
        uint64_t value;
    } cases[] = {
        {KIND_INT8, i8(-2)},
        {KIND_INT16, i16(-300)},
        {KIND_INT32, i32(-70000)},
        {KIND_INT64, i64(-1) << 40},
        {KIND_UINT8, 200},
        {KIND_UINT16, 60000},
        {KIND_UINT32, 0xDEADBEEF},
        {KIND_UINT64, UINT64_MAX - 1},
        {KIND_REAL32, f32(1.25f)},
        {KIND_REAL64, f64(-6.5)},
        {KIND_OBJECT, uint64_t(uintptr_t(&o))},
    };
    for (const mem_case &c : cases) {
        std::string k = kind_name(c.kind);
        // r4 is the base of static area 2, so this is the memory the program below writes to.
        uint8_t *area = reinterpret_cast<uint8_t *>(uintptr_t(vm_static_area(2)));
        // Marks 16 bytes, twice the widest kind, so the byte right behind the stored value always
        // has a known pattern.
        memset(area + 100, 0xAB, 16);
        program p("LOAD_IMM " + k + " r8, r0, " + hex(c.value) + "\nSTORE_MEM " + k + " r4, r8, 100\n" +
                  "LOAD_MEM " + k + " r9, r4, 100\nEND\n");
        EXPECT_EQ(run(p), "") << k;
        EXPECT_EQ(reg_bits(9, c.kind), c.value) << k;
        int32_t width = opcode_imm_size(uint8_t(c.kind));
        // The first byte after the value must still be the mark. For int16 that is offset 102.
        EXPECT_EQ(area[100 + width], 0xAB) << k << " writes its width only";
    }
    struct arith_mem_case {
        const char *op;
        int32_t kind;
        uint64_t field, operand, want;
    } ariths[] = {
        {"INC_MEM", KIND_REAL32, f32(1.5f), 0, f32(2.5f)},
        {"DEC_MEM", KIND_UINT8, 0, 0, 255},
        {"INC_MEM", KIND_UINT64, UINT64_MAX, 0, 0},
        {"DEC_MEM", KIND_REAL64, f64(0.5), 0, f64(-0.5)},
        {"ADD_MEM", KIND_REAL64, f64(1.0), f64(0.5), f64(1.5)},
        {"ADD_MEM", KIND_INT16, i16(32767), i16(1), i16(-32768)},
        {"SUB_MEM", KIND_INT64, 0, 1, i64(-1)},
        {"SUB_MEM", KIND_REAL32, f32(1.0f), f32(2.0f), f32(-1.0f)},
    };
    for (const arith_mem_case &c : ariths) {
        std::string k = kind_name(c.kind);
        // The field is set by the program itself, so no row depends on what the previous one left
        // at offset 200.
        program p("LOAD_IMM " + k + " r8, r0, " + hex(c.field) + "\nSTORE_MEM " + k + " r4, r8, 200\n" +
                  "LOAD_IMM " + k + " r9, r0, " + hex(c.operand) + "\n" + c.op + " " + k + " r4, r9, 200\n" +
                  "LOAD_MEM " + k + " r10, r4, 200\nEND\n");
        EXPECT_EQ(run(p), "") << c.op << " " << k;
        EXPECT_EQ(reg_bits(10, c.kind), c.want) << c.op << " " << k;
    }
}

// --- Property events through the events module ---

// A script class below the probe whose instances get on_get/on_set: each
// handler run notes the event and the watched object's speed at that time.
probe *watched;
std::vector<std::string> watched_events; // "get 7", "set 42", ...
// Made on the first watch and used again by the later ones.
byte_buffer *handler_code;

// Reads the field at the moment of the event. A get must therefore show the value before a change
// and a set the value after it, so the order of events and writes is checked as well.
void note_get()
{
    watched_events.push_back("get " + std::to_string(watched->speed));
}
void note_set()
{
    watched_events.push_back("set " + std::to_string(watched->speed));
}

// Joins the events with single spaces, so a whole sequence can be compared with one literal such
// as "get 7 set 8".
std::string watched_log()
{
    std::string out;
    for (const std::string &e : watched_events) out += (out.empty() ? "" : " ") + e;
    return out;
}

// An instance of a new script class below the built-in class; its on_get
// and on_set handlers are bound (to the class, and with `bind_speed` to its
// speed property) and noted.
probe *watch(int32_t builtin, const char *name, bool bind_speed)
{
    // The event rows must exist before handlers can be bound to them.
    events_init();
    if (!handler_code) handler_code = buffer_new();
    // A handler is found by its offset in the program code, so the buffer that the handlers are
    // written to must be the current one.
    vm_set_program_code(handler_code);
    class_record *c = script_class(name, builtin);
    // Without bind_speed the handlers belong to the class alone and the property stays unbound,
    // which is what the late-binding test starts from.
    property_descriptor *speed = bind_speed ? find_property(atom("speed"), builtin) : nullptr;
    EXPECT_NE(bind_native_handler(handler_code, EVENT_ON_GET, c, note_get, speed), nullptr);
    EXPECT_NE(bind_native_handler(handler_code, EVENT_ON_SET, c, note_set, speed), nullptr);
    watched = reinterpret_cast<probe *>(object_create(c->type_id));
    // Emptied after the object is made, so events from its creation would not count.
    watched_events.clear();
    return watched;
}

// Drops the bindings watch made (those of speed added since `kept`) and the object.
void unwatch(int32_t builtin, property_handler_binding *kept)
{
    property_descriptor *speed = find_property(atom("speed"), builtin);
    // New bindings go to the front of the list, so taking them off the front until kept comes up
    // removes just the later ones. With a null kept the whole list goes.
    while (speed->handlers && speed->handlers != kept) {
        property_handler_binding *b = speed->handlers;
        speed->handlers = b->next;
        free(b);
    }
    // The list was cut by hand, so the class code has to be told of the change.
    classes_note_change();
    event_row_of(EVENT_ON_GET)->bindings = nullptr;
    event_row_of(EVENT_ON_SET)->bindings = nullptr;
    // The object goes after the bindings, and the pointer is cleared because the noting handlers
    // read through it.
    object_free(&watched->header);
    watched = nullptr;
    vm_set_program_code(nullptr);
}

TEST_F(VmExec, AccessByNameRunsSettersAndEvents)
{
    // Taken before watch adds its own, so this is the binding made with the class and the place
    // where unwatch must stop.
    property_handler_binding *kept = find_property(atom("speed"), PROBE_TYPE)->handlers;
    probe &o = *watch(PROBE_TYPE, "vm_watched_probe", true);
    int32_t speed = atom("speed");
    struct member_case {
        const char *op; // with a = base, b = r8 (42); LOAD_MEM reads into r9
        int32_t want;   // speed afterwards (LOAD_MEM: r9)
        const char *events;
        int setter_calls;
    } cases[] = {
        {"STORE_MEM", 42, "set 42", 1}, {"LOAD_MEM", 7, "get 7", 0},      {"ADD_MEM", 49, "get 7 set 49", 1},
        {"SUB_MEM", -35, "set -35", 1}, {"INC_MEM", 8, "get 7 set 8", 1}, {"DEC_MEM", 6, "get 7 set 6", 1},
    };
    // The same six accesses run twice on the same object: through r6 with the name's atom, and
    // through r11 with the field's offset. Only the first way may fire events or call the setter;
    // the memory result must be the same.
    for (bool by_name : {true, false}) {
        for (const member_case &c : cases) {
            o.speed = 7;
            watched_events.clear();
            probe_setter_calls = 0;
            std::string base = by_name ? "r6" : "r11";
            std::string k = by_name ? std::to_string(speed) : std::to_string(offsetof(probe, speed));
            bool load = std::string(c.op) == "LOAD_MEM";
            std::string ins = load ? "LOAD_MEM int32 r9, " + base + ", " + k
                                   : std::string(c.op) + " int32 " + base + ", r8, " + k;
            program p("LOAD_IMM object r6, r0, " + ptr(&o) + "\nLOAD_IMM object r11, r0, " + ptr(&o) +
                      "\nLOAD_IMM int32 r8, r0, 42\n" + ins + "\nEND\n");
            EXPECT_EQ(run(p), "") << ins;
            // A load is judged by the register it fills, the other instructions by the field they
            // change.
            EXPECT_EQ(load ? int32_t(reg_bits(9, KIND_INT32)) : o.speed, c.want) << ins;
            EXPECT_EQ(watched_log(), by_name ? c.events : "") << ins;
            EXPECT_EQ(probe_setter_calls, by_name ? c.setter_calls : 0) << ins;
        }
    }
    // Other kinds by name: bool (kind 5), real32 and a string field that owns
    // its reference; none of them has bindings, so nothing fires.
    watched_events.clear();
    wstring *first = wstring_from_utf8("first");
    wstring *second = wstring_from_utf8("second");
    program p("LOAD_IMM object r6, r0, " + ptr(&o) + "\nLOAD_IMM uint8 r8, r0, 1\nSTORE_MEM uint8 r6, r8, " +
              std::to_string(atom("flag")) + "\nLOAD_IMM real32 r8, r0, 0.5\nINC_MEM real32 r6, r0, " +
              std::to_string(atom("ratio")) + "\nLOAD_IMM string r8, r0, " + ptr(first) +
              "\nSTORE_MEM string r6, r8, " + std::to_string(atom("label")) + "\nLOAD_IMM string r8, r0, " +
              ptr(second) + "\nSTORE_MEM string r6, r8, " + std::to_string(atom("label")) + "\nEND\n");
    // INC_MEM adds 1 and ignores the 0.5 in r8, so the field goes from 1.0 to 2.0 and not to 1.5.
    o.ratio = 1.0f;
    EXPECT_EQ(run(p), "");
    EXPECT_EQ(o.flag, 1);
    EXPECT_EQ(o.ratio, 2.0f);
    EXPECT_EQ(o.label, second);
    EXPECT_EQ(first->refcount, 1);  // the code buffer's only: the field let it go
    EXPECT_EQ(second->refcount, 3); // the code buffer's, r8's and the field's
    EXPECT_EQ(watched_log(), "");
    // The field's reference is given back by hand before the object is freed, and the pointer is
    // cleared so nobody uses it again.
    vm_string_unref(o.label);
    o.label = nullptr;
    unwatch(PROBE_TYPE, kept);
}

// A property without bindings skips the events module on the fast way; a
// binding added later (as eval or include do) brings the events back for
// code already translated and run.
TEST_F(VmExec, EventsComeBackWhenABindingIsAddedLater)
{
    // A class of its own, because speed of the probe class has a binding from the start and would
    // never take the way without events.
    constexpr int32_t LATE_TYPE = 175;
    if (!find_class(LATE_TYPE)) {
        register_class(LATE_TYPE, int32_t(sizeof(probe)), atom("vm_late_probe"), nullptr);
        register_property("speed", LATE_TYPE, int32_t(offsetof(probe, speed)), TYPE_INT32, nullptr, 0);
    }
    probe &o = *watch(LATE_TYPE, "vm_late_watched", false);
    std::string k = std::to_string(atom("speed"));
    program p("LOAD_IMM object r6, r0, " + ptr(&o) + "\nLOAD_IMM int32 r8, r0, 3\nLOAD_MEM int32 r9, r6, " +
              k + "\nSTORE_MEM int32 r6, r8, " + k + "\nINC_MEM int32 r6, r0, " + k + "\nEND\n");
    struct run_case {
        bool bound; // the property's bindings are added before this run
        const char *events;
    } cases[] = {{false, ""}, {false, ""}, {true, "get 1 set 3 get 3 set 4"}};
    // The same code runs three times, twice unbound and then bound. In the last run the load gives
    // "get 1", the store "set 3", and the increment "get 3 set 4".
    property_descriptor *speed = find_property(atom("speed"), LATE_TYPE);
    for (const run_case &c : cases) {
        if (c.bound) {
            for (int32_t event : {EVENT_ON_GET, EVENT_ON_SET}) {
                // A new binding comes to the front of the list, so its event can be filled in
                // through speed->handlers straight afterwards.
                ASSERT_NE(property_add_handler(speed->name, LATE_TYPE, nullptr), nullptr);
                speed->handlers->event_name = event_row_of(event)->atom;
            }
        }
        o.speed = 1;
        watched_events.clear();
        testing::internal::CaptureStderr();
        vm_reset();
        // Runs the translated code in one go and not step by step, because the shortcut for
        // unbound properties belongs to the translated form.
        vm_run_steps(p.code, p.code->length);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(watched_log(), c.events) << "bound " << c.bound;
        // The final value is the same in all three runs: 3 stored and then incremented. Events may
        // come back, but they must not change the result.
        EXPECT_EQ(o.speed, 4);
        EXPECT_EQ(int32_t(reg_bits(9, KIND_INT32)), 1);
    }
    // The class goes back to no bindings, so the test can run again.
    unwatch(LATE_TYPE, nullptr);
}

TEST_F(VmExec, MemberErrorsStopTheBlock)
{
    // One object has a name and one has none, because the line for a missing property prints the
    // name, and (null) without one.
    probe named = make_probe("p1");
    probe unnamed = make_probe(nullptr);
    std::string speed = std::to_string(atom("speed"));
    std::string missing = std::to_string(atom("nosuch"));
    struct error_case {
        const void *self;
        std::string ins;
        std::string log;
    } cases[] = {
        {nullptr, "LOAD_MEM int32 r9, r6, " + speed,
         "error: @00000014 Probable access of object property before instantiation\n"},
        {nullptr, "STORE_MEM int32 r6, r8, " + speed,
         "error: @00000014 Probable access of object property before instantiation\n"},
        {nullptr, "ADDR_MEM object r9, r6, " + speed,
         "error: @00000014 Probable access of object property before instantiation\n"},
        {&named, "LOAD_MEM int32 r9, r6, " + missing,
         "error: @00000014 Object p1 does not have a property nosuch\n"},
        {&unnamed, "INC_MEM int32 r6, r0, " + missing,
         "error: @00000014 Object (null) does not have a property nosuch\n"},
        {&named, "LOAD_MEM real64 r9, r6, " + speed, "error: Runtime type mismatch\n"},
        {&named, "STORE_MEM uint32 r6, r8, " + speed, "error: Runtime type mismatch\n"},
        {&named, "LOAD_MEM int32 r9, r12, 8",
         "error: @00000014 Probable access of object property before instantiation\n"},
        {&named, "STORE_MEM int32 r12, r8, 8",
         "error: @00000014 Probable access of object property before instantiation\n"},
        {&named, "DEC_MEM int32 r12, r0, 8",
         "error: @00000014 Probable access of object property before instantiation\n"},
    };
    for (const error_case &c : cases) {
        program p("LOAD_IMM object r6, r0, " + ptr(c.self) + "\nLOAD_IMM int32 r8, r0, 1\n" + c.ins +
                  "\nLOAD_IMM int32 r10, r0, 5\nEND\n");
        // r10 would become 5 if the block went on, and r12 is the null base for the plain
        // accesses.
        vm_state.registers[10] = 0;
        vm_state.registers[12] = 0;
        EXPECT_EQ(run(p), c.log) << c.ins;
        EXPECT_EQ(vm_state.registers[10], 0u) << c.ins << ": the block stopped";
        // 0x14 is the start of the failing instruction, not the one after it.
        EXPECT_EQ(vm_pc(), 0x14u) << c.ins << ": PC stays at the failing instruction";
    }
}

TEST_F(VmExec, AddressOfMembers)
{
    probe o = make_probe("p1");
    probe target = make_probe("t");
    probe kid = make_probe("kid");
    o.target = &target.header;
    // The child is a local object that is only linked into the list, so the list is cleared at the
    // end of the test.
    list_append(&o.header.children, &kid.header);
    // An object property gives the object it points to, any other property the address of its
    // field, and a name that is no property is looked up among the children. A name found nowhere
    // gives null without an error line.
    struct addr_case {
        const char *name;
        uint64_t want;
    } cases[] = {
        {"target", uint64_t(uintptr_t(&target))},
        {"speed", uint64_t(uintptr_t(&o.speed))},
        {"kid", uint64_t(uintptr_t(&kid))},
        {"nobody", 0},
    };
    for (const addr_case &c : cases) {
        program p("LOAD_IMM object r6, r0, " + ptr(&o) + "\nADDR_MEM object r9, r6, " +
                  std::to_string(atom(c.name)) + "\nEND\n");
        // Starts from 1, so the row that expects 0 shows that the instruction really wrote the
        // register.
        vm_state.registers[9] = 1;
        EXPECT_EQ(run(p), "") << c.name;
        EXPECT_EQ(vm_state.registers[9], c.want) << c.name;
    }
    program plain("LOAD_IMM object r10, r0, " + ptr(&o) + "\nADDR_MEM object r9, r10, 8\nEND\n");
    vm_state.registers[9] = 1;
    EXPECT_EQ(run(plain), "");
    EXPECT_EQ(vm_state.registers[9], 1u) << "the plain form does nothing";
    list_clear(&o.header.children);
}

// --- Arrays ---

uint64_t slot_reg(const void *slot)
{
    return uint64_t(uintptr_t(slot));
}

TEST_F(VmExec, IndexKeysPerKind)
{
    test_array a(TYPE_INT32, 1);
    struct key_case {
        int32_t kind;
        uint64_t value;
        int64_t key;
    } cases[] = {
        {KIND_INT8, i8(-1), -1},
        {KIND_UINT8, 255, 255},
        {KIND_INT16, i16(-300), -300},
        {KIND_UINT16, 65535, 65535},
        {KIND_INT32, i32(-5), -5},
        {KIND_UINT32, 0xFFFFFFFF, 4294967295},
        {KIND_INT64, i64(INT64_MIN), INT64_MIN},
        {KIND_UINT64, 1ull << 40, 1ll << 40},
        {KIND_REAL32, f32(2.7f), 2},
        {KIND_REAL64, f64(-3.9), -3},
    };
    // A read (flags 0) of a missing element answers the zero slot and makes
    // nothing; a write (flags 1) makes the element of that key.
    for (const key_case &c : cases) {
        std::string k = kind_name(c.kind);
        // The read comes first, while the element is still missing, and the write then makes it.
        for (int32_t flags : {0, 1}) {
            program p("LOAD_IMM object r6, r0, " + ptr(a.a) + "\nLOAD_IMM " + k + " r8, r0, " + hex(c.value) +
                      "\nINDEX " + k + " r8, " + std::to_string(flags) + "\nEND\n");
            EXPECT_EQ(run(p), "") << k;
            // Looks straight into the table with the expected key, so a key that was converted
            // wrongly shows up as a missing slot.
            uint64_t *slot = array_get_index(a.a->table, c.key);
            if (flags) {
                ASSERT_NE(slot, nullptr) << k;
                EXPECT_EQ(vm_state.registers[VM_R_SELF], slot_reg(slot)) << k;
            } else {
                EXPECT_EQ(slot, nullptr) << k;
                EXPECT_EQ(vm_state.registers[VM_R_SELF], slot_reg(array_zero_slot())) << k;
            }
        }
    }
    // One element for each row, so none of the reads made any.
    EXPECT_EQ(a.a->table->count, int64_t(std::size(cases)));
    wstring *key = wstring_from_utf8("name"); // the code buffer's
    // INDEX replaces the array in r6 by the address of the slot, which is why stores and loads
    // then use offset 0 and why r6 is loaded again before the second INDEX.
    program p("LOAD_IMM object r6, r0, " + ptr(a.a) + "\nLOAD_IMM string r8, r0, " + ptr(key) +
              "\nINDEX string r8, 1\nLOAD_IMM int32 r9, r0, 3\nSTORE_MEM int32 r6, r9, 0\n"
              "LOAD_IMM object r6, r0, " +
              ptr(a.a) + "\nINDEX string r8, 0\nLOAD_MEM int32 r10, r6, 0\nEND\n");
    EXPECT_EQ(run(p), "");
    ASSERT_NE(array_get_key(a.a->table, key), nullptr);
    EXPECT_EQ(*array_get_key(a.a->table, key), 3u);
    EXPECT_EQ(vm_state.registers[VM_R_SELF], slot_reg(array_get_key(a.a->table, key)));
    EXPECT_EQ(reg_bits(10, KIND_INT32), 3u);
    // A variant key is the value it holds (a null one uint32 0); a key that
    // names no element (an ARRAY, an object in a variant) gives the zero
    // slot, never the array itself, and makes nothing.
    install_variants();
    test_array b(TYPE_INT32, 1);
    wstring *v = wstring_from_utf8("v");
    variant_record *twelve = variant_make(KIND_INT32, 12);
    variant_record *real = variant_make(KIND_REAL64, f64(4.5));
    // This is another string object with the same text as v. Finding it later through v shows that
    // string keys match by text and not by address.
    variant_record *text = variant_make(KIND_STRING, uint64_t(uintptr_t(wstring_from_utf8("v"))));
    variant_record *object = variant_make(TYPE_OBJECT, uint64_t(uintptr_t(b.a)));
    struct variant_case {
        const variant_record *key;
        int64_t index; // -1: the string "v"; -2: no element
    } variants[] = {{twelve, 12}, {real, 4}, {nullptr, 0}, {text, -1}, {object, -2}};
    // The count is taken before each run, because a key that names an element must add exactly one
    // and the object key none.
    for (const variant_case &c : variants) {
        int64_t count = b.a->table->count;
        program p("LOAD_IMM object r6, r0, " + ptr(b.a) + "\nLOAD_IMM variant r8, r0, " + ptr(c.key) +
                  "\nINDEX variant r8, 1\nEND\n");
        EXPECT_EQ(run(p), "") << c.index;
        // Chooses where to look by the marker in index: a number in the table, the string v, or
        // the shared zero slot for a key that names nothing.
        uint64_t *slot = c.index >= 0    ? array_get_index(b.a->table, c.index)
                         : c.index == -1 ? array_get_key(b.a->table, v)
                                         : static_cast<uint64_t *>(array_zero_slot());
        ASSERT_NE(slot, nullptr) << c.index;
        EXPECT_EQ(vm_state.registers[VM_R_SELF], slot_reg(slot)) << c.index;
        EXPECT_EQ(b.a->table->count, count + (c.index == -2 ? 0 : 1)) << c.index;
    }
    // The array kind as a key needs no value in r8: whatever is there, the answer is the zero
    // slot.
    program array_key("LOAD_IMM object r6, r0, " + ptr(b.a) + "\nINDEX array r8, 1\nEND\n");
    EXPECT_EQ(run(array_key), "");
    EXPECT_EQ(vm_state.registers[VM_R_SELF], slot_reg(array_zero_slot()));
    // The four elements are 12, 4, 0 and "v", so neither the object key nor the array key added
    // one.
    EXPECT_EQ(b.a->table->count, 4);
    wstring_free(v);
}

// grid[4][2] of a grid without row 4, of an ARRAY variable never made and
// of an object that is no ARRAY read zero, in steps and in the translated
// records; a stray write left in the zero slot is gone. An existing row
// reads its element.
TEST_F(VmExec, MissingRowsReadAsZero)
{
    // The second array gets a real row 4 with 5 in column 2, the contrast that keeps the test from
    // passing when every read simply gives 0.
    test_array grid(TYPE_INT32, 2);
    test_array other(TYPE_INT32, 2);
    auto *row = static_cast<object_header *>(
        array_slot_by_index(&other.a->header, 4, ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED));
    *static_cast<int32_t *>(array_slot_by_index(row, 2, ARRAY_SLOT_CREATE)) = 5;
    probe not_an_array = make_probe("plain");
    struct row_case {
        const void *array;
        uint32_t want;
    } cases[] = {{grid.a, 0}, {nullptr, 0}, {&not_an_array, 0}, {other.a, 5}};
    // Each case runs once step by step and once translated, and both ways must agree.
    for (bool translated : {false, true}) {
        for (const row_case &c : cases) {
            program p("LOAD_IMM object r6, r0, " + ptr(c.array) +
                      "\nLOAD_IMM int32 r8, r0, 4\nINDEX int32 r8, 2\nLOAD_IMM int32 r8, r0, 2\n"
                      "INDEX int32 r8, 0\nLOAD_MEM int32 r10, r6, 0\nEND\n");
            // Neither the old register value nor the 99 planted in the zero slot may show up, so a
            // 0 in r10 must have been produced by the read.
            vm_state.registers[10] = 99;
            *static_cast<uint64_t *>(array_zero_slot()) = 99;
            if (translated) {
                testing::internal::CaptureStderr();
                vm_reset();
                vm_run_steps(p.code, p.code->length);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            } else {
                EXPECT_EQ(run(p), "");
            }
            // The address in the text tells the rows apart when a check fails.
            std::string what = std::string(translated ? "translated " : "steps ") + ptr(c.array);
            EXPECT_EQ(reg_bits(10, KIND_INT32), c.want) << what;
            if (!c.want) {
                EXPECT_EQ(vm_state.registers[VM_R_SELF], slot_reg(array_zero_slot())) << what;
            }
        }
    }
    EXPECT_EQ(grid.a->table->count, 0) << "reads make no rows";
}

// --- Objects, events, timing ---

TEST_F(VmExec, NewMakesNamedObjects)
{
    // The two numbers after the registers are the name and the type id: 321 is put into the object
    // as it stands, and 172 is the probe class.
    program p("NEW object r8, r0, 321, 172\nEND\n");
    EXPECT_EQ(run(p), "");
    auto *made = reinterpret_cast<object_header *>(uintptr_t(vm_state.registers[8]));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->type_id, PROBE_TYPE);
    EXPECT_EQ(made->name, 321);
    // The register is cleared before the object goes, so it does not keep a pointer to freed
    // memory.
    vm_state.registers[8] = 0;
    object_free(made);
    program unknown("NEW object r8, r0, 5, 9999\nEND\n");
    // Starts from 1, so a null result must have been written and is not just what was there
    // before.
    vm_state.registers[8] = 1;
    EXPECT_EQ(run(unknown), "");
    EXPECT_EQ(vm_state.registers[8], 0u) << "a type without a class: null";
}

struct tween_record {
    int32_t reg, k, kind;
    uint64_t value;
    uint32_t due;
    int32_t mode;
};
// The hook is a plain function pointer, so its lambda cannot capture anything and has to write to
// a global.
std::vector<tween_record> tween_records;

TEST_F(VmExec, TimedContinuationsAndTweens)
{
    // Entries left by another test would stand in front of the ones checked here.
    vm_timed_queue_clear();
    tween_records.clear();
    vm_hooks.tween_start = [](int32_t reg, int32_t k, int32_t kind, uint64_t value, uint32_t due,
                              int32_t mode) {
        tween_records.push_back({reg, k, kind, value, due, mode});
    };
    // The block behind END is a NOP and an END of one byte each, so it starts 2 bytes before the
    // end of the code. Both waits take their 500 from r8, and the two value changes take 2.5 from
    // r9 and 1000 from r10.
    program p("LOAD_IMM uint32 r8, r0, 500\nEVERY none r8, r0, block\nSCHEDULE none r8, r0, block\n"
              "LOAD_IMM real32 r9, r0, 2.5\nLOAD_IMM uint32 r10, r0, 1000\nTWEEN real32 r6, r9, 40, r10\n"
              "SET_AT real32 r11, r9, 8, r10\nEND\nblock: NOP\nEND\n");
    EXPECT_EQ(run(p), "");
    // Both are due at 500: the queue keeps them in the order they came.
    const timed_continuation *every = vm_timed_queue_first();
    // Stops the test if the queue is empty, since the next line reads through the pointer.
    ASSERT_NE(every, nullptr);
    const timed_continuation *once = every->next;
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(once->next, nullptr);
    int32_t block = p.code->length - 2;
    EXPECT_EQ(every->code, p.code);
    EXPECT_EQ(every->pc, block);
    EXPECT_EQ(every->due, 500u);
    // EVERY keeps its interval as the period so that it can come round again; SCHEDULE, checked
    // below, has period 0 and runs once.
    EXPECT_EQ(every->period, 500u);
    EXPECT_EQ(once->pc, block);
    EXPECT_EQ(once->due, 500u);
    EXPECT_EQ(once->period, 0u);
    // The entries point at the program's code, which is freed at the end of the test, so they must
    // not stay in the queue.
    vm_timed_queue_clear();
    ASSERT_EQ(tween_records.size(), 2u);
    EXPECT_EQ(tween_records[0].reg, 6);
    EXPECT_EQ(tween_records[0].k, 40);
    EXPECT_EQ(tween_records[0].kind, KIND_REAL32);
    EXPECT_EQ(tween_records[0].value, f32(2.5f));
    EXPECT_EQ(tween_records[0].due, 1000u);
    // Both instructions go through the same hook, and the mode tells them apart: 1 for TWEEN,
    // which interpolates, and 0 for SET_AT, which sets the value at the time.
    EXPECT_EQ(tween_records[0].mode, 1);
    EXPECT_EQ(tween_records[1].reg, 11);
    EXPECT_EQ(tween_records[1].mode, 0);
    // Strings are set at a time, never interpolated.
    program bad("TWEEN string r6, r9, 40, r10\nEND\n");
    EXPECT_EQ(run(bad), "error: @00000000 Invalid instruction\n");
}

// --- Handler runs and script events ---

std::vector<int32_t> handler_runs;
// Pops the number that record_body pushed, so the list shows which handlers ran and in what order.
void native_record()
{
    handler_runs.push_back(vm_pop_int32());
}

// A handler node whose code starts at the offset in the program's code.
struct handler_node {
    syntax_node *node;
    // The machine finds a handler's code through the symbol of its node. Offset 0 stands for a
    // handler without code, so the programs below start with an END and put their first handler at
    // 1.
    explicit handler_node(int32_t offset) : node(syntax_node_new(NODE_METHOD, 0))
    {
        node->symbol = symbol_alloc();
        node->symbol->code_offset = offset;
    }
    ~handler_node()
    {
        // The symbol is reached through the node, so it has to go first.
        symbol_free(node->symbol);
        node_free(node);
    }
    handler_node(const handler_node &) = delete;
    handler_node &operator=(const handler_node &) = delete;
};

// Builds a handler that leaves its number in handler_runs. It takes nothing from its caller's
// frame, so it also runs as a block without an object.
std::string record_body(int32_t id)
{
    return "PUSH_IMM int32 r0, r0, " + std::to_string(id) + "\nCALL_NATIVE none r0, r0, " +
           ptr(reinterpret_cast<void *>(&native_record)) + "\nRET\n";
}

TEST_F(VmExec, HandlerRunLeavesTheRegistersAsTheyWere)
{
    probe o = make_probe(nullptr);
    wstring *mine = wstring_from_utf8("caller's");
    wstring *theirs = wstring_from_utf8("handler's");
    // The handler takes its object from the frame (+8), bumps its speed, and
    // overwrites registers and holds, the caller's string register included.
    program p(
        "END\nPUSH uint32 r5, r0\nMOVE uint32 r5, r7\nLOAD_MEM object r10, r5, 8\nINC_MEM int32 r10, r0, " +
        std::to_string(offsetof(probe, speed)) + "\nLOAD_IMM string r9, r0, " + ptr(theirs) +
        "\nMOVE string r20, r9\nLOAD_IMM int64 r63, r0, -1\nLOAD_IMM uint32 r1, r0, 5\nPOP uint32 r5, "
        "r0\nRET\n");
    vm_set_program_code(p.code);
    // Gives every register from r8 up a pattern of its own, so a register that was not restored,
    // or was mixed up with another, changes the comparison.
    for (int32_t r = 8; r < VM_REGISTER_COUNT; r++)
        vm_state.registers[r] = 0x0101010101010101ull * uint64_t(r);
    // Done after the fill, which would otherwise write over the string pointer. The register is
    // now the one holder of this string.
    vm_set_string_register(9, mine);
    uint64_t before[VM_REGISTER_COUNT];
    // Copies all the registers, the special ones below r8 included, because the handler also
    // writes r1 and moves the stack and frame pointers.
    memcpy(before, vm_state.registers, sizeof before);

    handler_node handler(1), no_code(0);
    testing::internal::CaptureStderr();
    vm_run_handler(handler.node, &o.header);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(o.speed, 1);
    EXPECT_EQ(memcmp(before, vm_state.registers, sizeof before), 0);
    EXPECT_EQ(vm_state.holds[9], mine);
    EXPECT_EQ(mine->refcount, 1);
    // The handler's string is back to the code buffer's reference, although r9 and r20 both held
    // it during the run.
    EXPECT_EQ(theirs->refcount, 1) << "the handler's holds were released";
    EXPECT_EQ(vm_state.holds[20], nullptr);

    // A block without an object, and handlers without code, run the same way.
    wstring *other = wstring_from_utf8("x");
    program q("END\nLOAD_IMM string r9, r0, " + ptr(other) + "\nRET\n");
    // The handler node still says offset 1, which now means the code of q. Its string load must be
    // undone as before, and the null and code-less calls must do nothing.
    vm_set_program_code(q.code);
    vm_run_block(handler.node);
    vm_run_block(nullptr);
    vm_run_block(no_code.node);
    EXPECT_EQ(memcmp(before, vm_state.registers, sizeof before), 0);
    EXPECT_EQ(mine->refcount, 1);
    vm_set_program_code(nullptr);
    // The reset releases the hold of r9, the last reference to the caller's string.
    vm_reset();
}

// An error inside a handler stops that handler only.
TEST_F(VmExec, HandlerErrorsStopOnlyTheHandler)
{
    // The division sits at offset 9, after an END of 1 byte and a load of 8. With 4 more bytes for
    // the DIV, 8 for the second load and 1 for the RET, the recording handler starts at 22, so its
    // offset must follow any change to the first body.
    program p("END\nLOAD_IMM int32 r8, r0, 1\nDIV int32 r8, r0\nLOAD_IMM int32 r9, r0, 1\nRET\n" +
              record_body(7));
    vm_set_program_code(p.code);
    handler_runs.clear();
    vm_state.registers[9] = 0;
    handler_node failing(1), recording(22);
    testing::internal::CaptureStderr();
    vm_run_block(failing.node);
    vm_run_block(recording.node);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: @00000009 Integer division by zero\n");
    // The load after the failing division did not run, while the second handler below ran in full.
    EXPECT_EQ(vm_state.registers[9], 0u);
    EXPECT_EQ(handler_runs, std::vector<int32_t>{7});
    vm_set_program_code(nullptr);
}

TEST_F(VmExec, SendRunsBaseClassHandlersFirst)
{
    // Classes stay registered between runs of the test, so they are made and linked once, under
    // type ids that no other class here uses.
    constexpr int32_t BASE = 173, DERIVED = 174;
    if (!find_class(BASE)) {
        register_class(BASE, int32_t(sizeof(probe)), atom("vm_base"), nullptr);
        register_class(DERIVED, int32_t(sizeof(probe)), atom("vm_derived"), nullptr);
        set_parent_class(DERIVED, BASE);
    }
    // Handlers 1 to 4 record their number.
    std::string code = "END\n";
    int32_t offsets[5] = {};
    for (int32_t id = 1; id <= 4; id++) {
        // Assembles what is there so far just to measure it. Its length is the offset of the body
        // added next, and appending never moves the earlier bodies.
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(vm_asm(code, &bytes, nullptr));
        offsets[id] = int32_t(bytes.size());
        code += record_body(id);
    }
    program p(code);
    vm_set_program_code(p.code);
    class_record *base = find_class(BASE), *derived = find_class(DERIVED);
    handler_node h1(offsets[1]), h2(offsets[2]), h3(offsets[3]), h4(offsets[4]);
    // The third value is the event slot and the last the next older binding. The links set below
    // make the derived list run from handler 2 to 3 to 4.
    script_handler_binding bindings[] = {
        {0, base, 5, h1.node, nullptr},
        {0, derived, 5, h3.node, nullptr}, // older binding
        {0, derived, 6, h4.node, nullptr}, // another slot
        {0, derived, 5, h2.node, nullptr}, // newest binding
    };
    bindings[3].next = &bindings[2];
    bindings[2].next = &bindings[1];
    base->handler_bindings = &bindings[0];
    derived->handler_bindings = &bindings[3];

    handler_runs.clear();
    vm_send(derived, 5);
    // Handler 1 of the base class comes first, then the derived class's own from newest to oldest.
    // Handler 4 is in slot 6 and is passed over.
    EXPECT_EQ(handler_runs, (std::vector<int32_t>{1, 2, 3}));

    probe o = make_probe(nullptr);
    o.header.type_id = DERIVED;
    o.header.cls = derived;
    // The instruction finds the class through the object in r8. The second SEND goes to the null
    // object in r0 and must run nothing, so the list has a single 4.
    program send("LOAD_IMM object r8, r0, " + ptr(&o) + "\nSEND none r8, r0, 6\nSEND none r0, r0, 6\nEND\n");
    handler_runs.clear();
    EXPECT_EQ(run(send), "");
    EXPECT_EQ(handler_runs, std::vector<int32_t>{4});
    // The bindings are local to this test and the classes are not, so the classes must let go of
    // them before the test ends.
    base->handler_bindings = nullptr;
    derived->handler_bindings = nullptr;
    vm_set_program_code(nullptr);
}

// --- The main program ---

int pumps, started_notices;

TEST_F(VmExec, MainProgram)
{
    // The hooks are plain function pointers, so the lambdas capture nothing and count in globals.
    vm_hooks.pump_messages = [] { pumps++; };
    vm_hooks.program_started = [] { started_notices++; };
    struct main_case {
        int32_t nops;
        int want_pumps;
    } cases[] = {{0, 1}, {1023, 1}, {1024, 2}, {2100, 3}};
    // The first pump comes at the start and another after each 1024 instructions that are followed
    // by more. With 1023 NOPs the END is the 1024th instruction, so there is one pump; one NOP
    // more makes it two, and 2100 make it three.
    for (const main_case &c : cases) {
        std::string code;
        for (int32_t i = 0; i < c.nops; i++) code += "NOP\n";
        // The load after END must never run, and r8 staying 0 shows that it did not.
        program p(code + "END\nLOAD_IMM int32 r8, r0, 1\n");
        // Cleared for every row, since the notice is expected once in each run.
        vm_state.program_started = false;
        pumps = started_notices = 0;
        vm_state.registers[8] = 0;
        testing::internal::CaptureStderr();
        vm_run_main(p.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(vm_program_started());
        EXPECT_EQ(pumps, c.want_pumps) << c.nops;
        EXPECT_EQ(started_notices, 1);
        EXPECT_EQ(vm_state.registers[8], 0u) << "END stopped the program";
        EXPECT_EQ(vm_state.program, p.code);
    }
    // The machine still has the last program as its own, and that buffer went away with the loop.
    vm_set_program_code(nullptr);
}

// These bytes are written by hand because each row is broken on purpose: an unknown opcode, an
// unknown kind, an immediate cut short and a native call to address 0.
TEST_F(VmExec, BadCodeStops)
{
    struct bad_case {
        std::vector<uint8_t> bytes;
        std::string log;
    } cases[] = {
        {{OP_NOP, 59}, "error: @00000001 Invalid instruction\n"},
        {{OP_NOP, OP_MOVE, 20, 8, 9}, "error: @00000001 Invalid instruction\n"},
        {{OP_LOAD_IMM, KIND_INT32, 8, 0, 1}, "error: @00000000 Invalid instruction\n"},
        {{OP_CALL_NATIVE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "error: @00000000 Invalid instruction\n"},
        {{OP_NOP}, ""}, // running off the end is an ordinary stop
    };
    for (const bad_case &c : cases) {
        byte_buffer *code = buffer_from_bytes(c.bytes.data(), int32_t(c.bytes.size()));
        testing::internal::CaptureStderr();
        vm_reset();
        // The loop needs no step limit, because no row contains a jump: each ends with an error or
        // at the end of the buffer, where vm_step answers 0.
        while (vm_step(code) != 0) {
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        // The bare buffer is freed directly, since no string immediates were taken for this code.
        buffer_free(code);
    }
}

} // namespace
