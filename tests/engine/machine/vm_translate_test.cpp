// The executable form of code buffers: entering fused groups in the middle,
// code appended and cut back after it was translated, bad bytes, stack
// overflow depth, the message pump's rhythm and by-name lookups that follow
// registry changes. Each case runs the code as a block, as the main program
// or step by step, and checks what the bytes mean.
#include "engine/machine/vm.h"
#include "engine/machine/vm_native.h"
#include "engine/machine/vm_step.h"
#include "engine/machine/vm_translate.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/vm_asm.h"
#include "support/vm_loops.h"

namespace
{

byte_buffer *assemble(const std::string &text)
{
    std::string error;
    byte_buffer *code = vm_asm_buffer(text, &error);
    EXPECT_NE(code, nullptr) << error << "\n" << text;
    return code ? code : buffer_new();
}

void append(byte_buffer *code, const std::string &text)
{
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(vm_asm(text, &bytes, &error)) << error;
    buffer_append(code, bytes.data(), int32_t(bytes.size()));
}

// Translates the code reachable from pc now, as a step there would: a run
// entering later in it then enters its groups in the middle.
void translate_from(byte_buffer *code, uint32_t pc)
{
    vm_translation_enter();
    vm_translation_lookup_now(vm_translation_for(code, pc, false), code, pc);
    vm_translation_leave();
}

int32_t *area_int32(int32_t offset)
{
    return reinterpret_cast<int32_t *>(uintptr_t(vm_static_area(2) + uint64_t(offset)));
}

// The position of the last instruction `op` in the code (0 when none).
uint32_t last_position_of(const byte_buffer *code, uint8_t op)
{
    uint32_t at = 0;
    opcode_instruction ins;
    for (int32_t pc = 0, n; (n = opcode_decode(code->data, code->length, pc, &ins)) > 0; pc += n)
        if (ins.op == op) at = uint32_t(pc);
    return at;
}

// Runs the code as a block from entry; answers what it logged.
std::string run_block(byte_buffer *code, int32_t entry)
{
    testing::internal::CaptureStderr();
    vm_run_code(code, entry, nullptr, false);
    return testing::internal::GetCapturedStderr();
}

// Steps from entry on a reset machine, as a caller of vm_step would.
std::string run_steps(byte_buffer *code, int32_t entry)
{
    testing::internal::CaptureStderr();
    vm_reset();
    vm_set_pc(uint32_t(entry));
    int64_t remaining = code->length - entry;
    for (int32_t steps = 0; remaining > 0 && steps < 100000; steps++) {
        int32_t advance = vm_step(code);
        if (advance == 0) break;
        remaining -= advance;
    }
    return testing::internal::GetCapturedStderr();
}

// Runs the machine as it stands from pc, one step at a time or as a block
// to the end of the code; answers what it logged.
std::string run_from(byte_buffer *code, uint32_t pc, bool by_steps)
{
    testing::internal::CaptureStderr();
    vm_set_pc(pc);
    if (by_steps) {
        for (int32_t i = 0; i < 100 && vm_step(code) != 0; i++) {
        }
    } else {
        vm_run_steps(code, code->length - int64_t(pc));
    }
    return testing::internal::GetCapturedStderr();
}

// Runs the code as the main program calling take at each of its pumps, or
// by steps calling it before every 1,024th step.
void (*pump_take)() = nullptr;
void run_taking(byte_buffer *code, bool by_steps, void (*take)())
{
    if (by_steps) {
        for (int64_t n = 0; n < 100000; n++) {
            if (n % 1024 == 0) take();
            if (vm_step(code) == 0) break;
        }
        return;
    }
    pump_take = take;
    vm_hooks.pump_messages = [] { pump_take(); };
    vm_run_main(code);
    vm_hooks.pump_messages = nullptr;
}

// Code is translated the first time it runs, so that each case runs its
// records (VmTranslateHot below keeps the machine's own rule).
class VmTranslate : public testing::Test
{
  protected:
    void SetUp() override
    {
        vm_hooks = vm_hook_table{};
        vm_reset();
        // Registers as a process starts them: a narrow load leaves the upper bits.
        memset(vm_state.registers, 0, sizeof vm_state.registers);
        vm_reset();
        memset(area_int32(0), 0, 256);
        hot_after = vm_translation_hot_after;
        vm_translation_hot_after = translate_after();
        // Loops run on the records' handlers here (machine code for loops
        // has tests of its own).
        vm_native_enabled = false;
    }
    void TearDown() override
    {
        vm_native_enabled = true;
        vm_translation_hot_after = hot_after;
        vm_reset();
        vm_hooks = vm_hook_table{};
        vm_state.program_started = false;
    }
    virtual int32_t translate_after() const { return 1; }
    int32_t hot_after = 0;
};

// A compare and its branch run as one group, and so do a constant, the
// compare and the branch; entering at a member (by a handler's entry or a
// jump) runs from that member with the registers as they are.
TEST_F(VmTranslate, EnteringAFusedGroupInTheMiddleRunsTheMember)
{
    const std::string body = "      LOAD_IMM int32 r9, r0, 2\n" // 0008
                             "set:  SET_LT int32 r8, r9\n"      // 0010
                             "br:   BEQ uint8 r8, r0, taken\n"  // 0014
                             "      LOAD_IMM int32 r10, r0, 2\n"
                             "      STORE_MEM int32 r4, r10, 64\n"
                             "      END\n"
                             "taken: LOAD_IMM int32 r10, r0, 1\n"
                             "      STORE_MEM int32 r4, r10, 64\n"
                             "      END\n";
    struct entry_case {
        const char *what;
        std::string prelude; // 8 bytes: a jump, or a NOP and padding
        int32_t entry;
        int32_t want;
    } cases[] = {
        // 5 < 2 is false: BEQ against r0 branches.
        {"whole group", "NOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\n", 0, 1},
        // r9 keeps 9 from before: 5 < 9, no branch.
        {"entry at the compare", "NOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\n", 0x10, 2},
        // r8 is 5, not 0: no branch.
        {"entry at the branch", "NOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\n", 0x14, 2},
        {"jump to the branch", "JUMP none r0, r0, br\n", 0, 2},
        {"jump to the compare", "JUMP none r0, r0, set\n", 0, 2},
    };
    for (const entry_case &c : cases) {
        byte_buffer *code = assemble(c.prelude + body);
        *area_int32(64) = 0;
        vm_state.registers[8] = 5;
        vm_state.registers[9] = 9;
        translate_from(code, 0);
        EXPECT_EQ(run_block(code, c.entry), "") << c.what;
        EXPECT_EQ(*area_int32(64), c.want) << c.what;
        EXPECT_GE(vm_translation_stats_of(code).fused, 1) << c.what;
        // One instruction at a time the bytes mean the same.
        *area_int32(64) = 0;
        vm_state.registers[8] = 5;
        vm_state.registers[9] = 9;
        testing::internal::CaptureStderr();
        vm_set_pc(uint32_t(c.entry));
        for (int32_t i = 0; i < 100 && vm_step(code) != 0; i++) {
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(*area_int32(64), c.want) << c.what << " by steps";
        vm_code_free(code);
    }
}

// Code appended after the buffer ran (as eval and include append to the
// program) runs, also by falling through from the old end; code cut back
// and written anew runs as its new bytes say.
TEST_F(VmTranslate, AppendedAndTruncatedCodeRunsAsItsBytes)
{
    byte_buffer *code = assemble("LOAD_IMM int32 r10, r0, 7\nSTORE_MEM int32 r4, r10, 72\n");
    int32_t first_end = code->length;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(72), 7);

    append(code, "LOAD_IMM int32 r10, r0, 9\nSTORE_MEM int32 r4, r10, 76\nEND\n");
    *area_int32(72) = 0;
    EXPECT_EQ(run_block(code, first_end), "");
    EXPECT_EQ(*area_int32(72), 0) << "only the new code ran";
    EXPECT_EQ(*area_int32(76), 9);
    *area_int32(76) = 0;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(72), 7);
    EXPECT_EQ(*area_int32(76), 9) << "fell through into the appended code";
    EXPECT_EQ(vm_translation_stats_of(code).segments, 2);

    vm_code_truncate(code, first_end);
    append(code, "LOAD_IMM int32 r10, r0, 11\nSTORE_MEM int32 r4, r10, 80\nEND\n");
    *area_int32(76) = 0;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(76), 0) << "the cut code is gone";
    EXPECT_EQ(*area_int32(80), 11);

    // Cut inside what was translated together, then grown differently.
    vm_code_truncate(code, first_end - 8);
    append(code, "STORE_MEM int32 r4, r0, 72\nEND\n");
    *area_int32(72) = 5;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(72), 0);
    vm_code_free(code);

    // A buffer rewritten in place behind the machine's back is translated anew.
    code = assemble("LOAD_IMM int32 r10, r0, 3\nSTORE_MEM int32 r4, r10, 84\nEND\n");
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(84), 3);
    code->data[4] = 4; // the immediate
    EXPECT_EQ(run_steps(code, 0), "");
    EXPECT_EQ(*area_int32(84), 4);
    vm_code_free(code);
}

// Code far larger than an eval's append (its tables no longer fit small
// allocations) counts every instruction, grows by a second large part and
// runs only what is left after a cut between the two.
TEST_F(VmTranslate, LargeCodeGrowsAndShrinksAsItsBytes)
{
    std::string block;
    for (int32_t i = 0; i < 20000; i++) block += "INC_MEM int32 r4, r0, 72\n";
    byte_buffer *code = assemble(block + "END\n");
    int32_t first_end = code->length - 1;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(72), 20000);

    vm_code_truncate(code, first_end);
    append(code, block + "END\n");
    *area_int32(72) = 0;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(72), 40000);
    *area_int32(72) = 0;
    EXPECT_EQ(run_block(code, first_end + 8 * 15000), "");
    EXPECT_EQ(*area_int32(72), 5000) << "entered the second part at an instruction";

    vm_code_truncate(code, 8 * 12345);
    append(code, "END\n");
    *area_int32(72) = 0;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(72), 12345);

    // A position looked up before a cut is looked up again in what replaces
    // it, here one byte off the old instructions.
    *area_int32(72) = 0;
    EXPECT_EQ(run_block(code, 8 * 12000), "");
    EXPECT_EQ(*area_int32(72), 345);
    vm_code_truncate(code, 8 * 11000);
    append(code, "NOP\n" + block + "END\n");
    *area_int32(72) = 0;
    EXPECT_EQ(run_block(code, 8 * 12000 + 1), "");
    EXPECT_EQ(*area_int32(72), 19000);
    vm_code_free(code);
}

// Reaches are counted for each position apart, however many positions are
// counted (the count table grows many times over here, in rounds, so that
// every count is carried across a growth): a position turns hot at exactly
// its hot_after-th reach, and a cut starts the counts again.
TEST_F(VmTranslate, EveryPositionTurnsHotAtItsOwnCount)
{
    vm_translation_hot_after = 3;
    constexpr uint32_t positions = 20000;
    std::string nops;
    for (uint32_t i = 0; i < positions; i++) nops += "NOP\n";
    byte_buffer *code = assemble(nops + "END\n");
    vm_translation_enter();
    vm_translation *t = vm_translation_for(code, 0, false);
    for (int32_t round = 1; round < vm_translation_hot_after; round++)
        for (uint32_t pc = 0; pc < positions; pc++)
            ASSERT_EQ(vm_translation_lookup(t, code, pc), nullptr) << "reach " << round << " of " << pc;
    // From the top down, so that translating one leaves those below it counted.
    for (uint32_t pc : {positions - 1, positions / 2 + 7, positions / 3, 63u, 1u, 0u})
        EXPECT_NE(vm_translation_lookup(t, code, pc), nullptr)
            << "reach " << vm_translation_hot_after << " of " << pc;
    vm_translation_leave();

    vm_code_truncate(code, 0);
    append(code, "NOP\nNOP\nEND\n");
    vm_translation_enter();
    t = vm_translation_for(code, 0, false);
    EXPECT_EQ(vm_translation_lookup(t, code, 1), nullptr) << "the first reach after a cut";
    EXPECT_EQ(vm_translation_lookup(t, code, 1), nullptr) << "the second reach after a cut";
    EXPECT_NE(vm_translation_lookup(t, code, 1), nullptr) << "the third reach after a cut";
    vm_translation_leave();
    vm_code_free(code);
}

// Bytes that do not decode stop the block with the line a step gives, at the
// position of the bad instruction; running off the end is a quiet stop.
TEST_F(VmTranslate, BadBytesAreReportedAtTheirPosition)
{
    struct bad_case {
        const char *what;
        std::string code;
        std::vector<uint8_t> tail; // raw bytes after the code
        std::string log;
    } cases[] = {
        {"opcode above 58", "NOP\nNOP\n", {0xFF}, "error: @00000002 Invalid instruction\n"},
        {"type byte above 14", "NOP\n", {OP_MOVE, 15, 8, 9}, "error: @00000001 Invalid instruction\n"},
        {"register above 63", "NOP\n", {OP_MOVE, 3, 64, 9}, "error: @00000001 Invalid instruction\n"},
        {"truncated at the end", "NOP\n", {OP_LOAD_MEM, 3, 8}, "error: @00000001 Invalid instruction\n"},
        {"jump past the end", "JUMP none r0, r0, 64\nEND\n", {}, ""},
        {"jump backwards before the start",
         "NOP\nJUMP none r0, r0, -8\n",
         {},
         "error: @fffffff9 Invalid instruction\n"},
        {"jump to the end exactly", "JUMP none r0, r0, 8\n", {}, ""},
        // Inside LOAD_IMM at 8 the immediate's first byte is 35: END.
        {"jump into an instruction",
         "JUMP none r0, r0, 12\nLOAD_IMM int32 r8, r0, 35\nSTORE_MEM int32 r4, r0, 88\n",
         {},
         ""},
        {"kind an opcode does not take",
         "NOP\nINC_MEM string r4, r0, 8\n",
         {},
         "error: @00000001 Invalid instruction\n"},
    };
    // Translated the first time, and (the machine's rule) run decoded.
    for (int32_t after : {1, hot_after}) {
        vm_translation_hot_after = after;
        for (const bad_case &c : cases) {
            byte_buffer *code = assemble(c.code);
            buffer_append(code, c.tail.data(), int32_t(c.tail.size()));
            *area_int32(88) = 1;
            EXPECT_EQ(run_block(code, 0), c.log) << c.what << ", hot after " << after;
            EXPECT_EQ(run_block(code, 0), c.log) << c.what << ", again, hot after " << after;
            EXPECT_EQ(run_steps(code, 0), c.log) << c.what << " by steps";
            EXPECT_EQ(*area_int32(88), 1) << c.what;
            vm_code_free(code);
        }
    }
}

// Deep recursion stops at the same push a step-by-step run stops at.
TEST_F(VmTranslate, StackOverflowComesAtTheSameDepth)
{
    byte_buffer *code = assemble("      CALL none r0, r0, f\n"      // 0000
                                 "      END\n"                      // 0008
                                 "f:    INC_MEM int32 r4, r0, 96\n" // 0009
                                 "      PUSH uint32 r5, r0\n"       // 0011
                                 "      MOVE uint32 r5, r7\n"       // 0015
                                 "      CALL none r0, r0, f\n");    // 0019
    // As a block the return position takes 4 of the 8,192 bytes: pushes
    // alternate CALL, PUSH, ...; the 2,048th (a PUSH, at level 1,024) fails.
    *area_int32(96) = 0;
    EXPECT_EQ(run_block(code, 0), "error: @00000011 Stack overflow\n");
    EXPECT_EQ(*area_int32(96), 1024);
    // From a reset machine the 2,049th push fails: the CALL of level 1,024.
    *area_int32(96) = 0;
    EXPECT_EQ(run_steps(code, 0), "error: @00000019 Stack overflow\n");
    EXPECT_EQ(*area_int32(96), 1024);
    EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_base()) << "the failed push left the stack pointer";
    vm_code_free(code);

    // Popping more than was pushed.
    code = assemble("POP uint32 r8, r0\nPOP uint32 r8, r0\nRET\n");
    vm_reset();
    EXPECT_EQ(run_block(code, 0), "error: @00000004 Stack underflow\n");
    EXPECT_EQ(run_steps(code, 0), "error: @00000000 Stack underflow\n");
    vm_code_free(code);
}

// A variable and a constant added or subtracted run as one group, in the
// width of their kind; entered at the constant, the member's own records
// run with the registers as they are.
TEST_F(VmTranslate, AVariableAndAConstantRunAsOneGroup)
{
    struct sum_case {
        const char *what;
        const char *kind, *op;
        int64_t variable, constant;
        int32_t entry;    // 0, or 0x18 (the LOAD_IMM)
        uint64_t r8;      // the whole register afterwards (r8 starts as 0x5555555555555555)
        const char *then; // what follows the sum: a STORE_MEM or a PUSH of it
        bool full_stack;  // the stack pointer starts at the stack's base
        std::string log;
    } cases[] = {
        {"int32 minus", "int32", "SUB", 10, 3, 0, 0x5555555500000007u, "STORE_MEM", false, ""},
        {"int32 plus across the wrap", "int32", "ADD", 2147483647, 1, 0, 0x5555555580000000u, "STORE_MEM",
         false, ""},
        {"int64 minus", "int64", "SUB", -5, 7, 0, uint64_t(int64_t(-12)), "STORE_MEM", false, ""},
        {"uint8 plus wraps in its byte", "uint8", "ADD", 250, 9, 0, 0x5555555555555503u, "STORE_MEM", false,
         ""},
        {"entered at the constant", "int32", "SUB", 10, 3, 0x18, 0x5555555555555552u, "STORE_MEM", false, ""},
        {"pushed", "int32", "SUB", 10, 3, 0, 0x5555555500000007u, "PUSH", false, ""},
        {"pushed in 64 bits", "int64", "ADD", 1, -3, 0, uint64_t(int64_t(-2)), "PUSH", false, ""},
        {"pushed onto a full stack", "int32", "ADD", 10, 3, 0, 0x555555550000000du, "PUSH", true,
         "error: @00000024 Stack overflow\n"},
    };
    for (const sum_case &c : cases) {
        bool push = std::string(c.then) == "PUSH";
        char text[600];
        snprintf(text, sizeof text,
                 "      JUMP none r0, r0, head\n"   // 0000
                 "      LOAD_MEM %s r8, r4, 64\n"   // 0008, jumped over
                 "head: LOAD_MEM %s r8, r4, 64\n"   // 0010
                 "      LOAD_IMM %s r9, r0, %lld\n" // 0018
                 "      %s %s r8, r9\n"             // after the immediate
                 "      %s %s %s\n"
                 "      END\n",
                 c.kind, c.kind, c.kind, static_cast<long long>(c.constant), c.op, c.kind, c.then, c.kind,
                 push ? "r8, r0" : "r4, r8, 72");
        byte_buffer *code = assemble(text);
        int64_t variable = c.variable;
        size_t size = std::string(c.kind) == "uint8" ? 1 : std::string(c.kind) == "int32" ? 4 : 8;
        memset(area_int32(64), 0, 16);
        memcpy(area_int32(64), &variable, size);
        vm_state.registers[8] = 0x5555555555555555u;
        uint64_t sp = c.full_stack ? vm_stack_base() : vm_stack_top();
        vm_state.registers[VM_R_SP] = sp;
        translate_from(code, 0);
        testing::internal::CaptureStderr();
        vm_set_pc(uint32_t(c.entry));
        vm_run_steps(code, code->length - c.entry);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.what;
        EXPECT_EQ(vm_state.registers[8], c.r8) << c.what;
        EXPECT_GE(vm_translation_group_at(code, 0x10).steps, push ? 4 : 3) << c.what;
        if (push && !c.full_stack) {
            uint64_t pushed = 0;
            EXPECT_EQ(vm_state.registers[VM_R_SP], sp - size) << c.what;
            memcpy(&pushed, reinterpret_cast<const void *>(uintptr_t(sp - size)), size);
            EXPECT_EQ(pushed, size == 8 ? c.r8 : c.r8 & 0xffffffffu) << c.what;
        }
        if (c.full_stack) {
            EXPECT_EQ(vm_state.registers[VM_R_SP], sp) << c.what;
        }
        vm_code_free(code);
    }
    // Registers that held strings let them go, as steps do.
    wstring *held = wstring_from_utf8("held");
    vm_string_ref(held); // kept alive across the runs
    for (const char *then : {"STORE_MEM int32 r4, r8, 72", "PUSH int32 r8, r0"}) {
        byte_buffer *code = assemble(std::string("LOAD_MEM int32 r8, r4, 64\nLOAD_IMM int32 r9, r0, 3\n"
                                                 "SUB int32 r8, r9\n") +
                                     then + "\nEND\n");
        uint64_t r8[2], r9[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            vm_reset();
            vm_set_string_register(8, held);
            vm_set_string_register(9, held);
            *area_int32(64) = 10;
            vm_set_pc(0);
            if (by_steps) {
                while (vm_step(code) != 0) {
                }
            } else {
                vm_run_steps(code, code->length);
            }
            r8[by_steps] = vm_state.registers[8];
            r9[by_steps] = vm_state.registers[9];
            EXPECT_EQ(vm_state.held_count, 0) << then;
            EXPECT_EQ(held->refcount, 1) << then;
        }
        EXPECT_EQ(r8[0], r8[1]) << then;
        EXPECT_EQ(r9[0], r9[1]) << then;
        EXPECT_EQ(uint32_t(r8[0]), 7u) << then;
        vm_code_free(code);
    }
    vm_string_unref(held);
}

// Strings joined (into a null string, one held elsewhere too, one held
// only by its register, with r0) and numbers of every kind turned into
// text run by their records as their steps do.
TEST_F(VmTranslate, StringsJoinedAndNumbersAsTextRunAsTheirSteps)
{
    wstring *left = wstring_from_utf8("left"), *right = wstring_from_utf8("right");
    vm_string_ref(left); // kept alive across the runs
    vm_string_ref(right);
    auto *fields = reinterpret_cast<wstring **>(area_int32(128));
    const std::string load_left = "LOAD_MEM string r8, r4, 128\n",
                      load_right = "LOAD_MEM string r9, r4, 136\n";
    struct join_case {
        const char *what;
        std::string code;
    } cases[] = {
        {"into null", "MOVE int64 r8, r0\n" + load_right + "ADD string r8, r9\n"},
        {"into a string held elsewhere", load_left + load_right + "ADD string r8, r9\nADD string r8, r9\n"},
        {"with r0", load_left + "ADD string r8, r0\n"},
        {"a number's text joined",
         "LOAD_IMM int32 r8, r0, -42\nTO_STRING int32 r8, r0\n" + load_right + "ADD string r8, r9\n"},
    };
    std::vector<join_case> all(std::begin(cases), std::end(cases));
    const char *const kinds[] = {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"};
    for (const char *k : kinds)
        all.push_back({k, std::string("LOAD_MEM ") + k + " r8, r4, 144\nTO_STRING " + k + " r8, r0\n"});
    all.push_back({"real32", "LOAD_IMM real32 r8, r0, 0x3fc00000\nTO_STRING real32 r8, r0\n"});
    all.push_back({"real64", "LOAD_IMM real64 r8, r0, 0xc00c000000000000\nTO_STRING real64 r8, r0\n"});
    all.push_back({"real64 NaN", "LOAD_IMM real64 r8, r0, 0x7ff8000000000001\nTO_STRING real64 r8, r0\n"});
    for (const join_case &c : all) {
        std::string texts[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            byte_buffer *code = assemble(c.code + "END\nEND\n");
            vm_reset();
            vm_string_ref(left); // the fields' references
            vm_string_ref(right);
            fields[0] = left;
            fields[1] = right;
            const uint64_t minus_ten = 0xfffffffffffffff6ull;
            memcpy(area_int32(144), &minus_ten, 8);
            // (by records translated at once; by steps never translated,
            // each instruction decoded and run as a step)
            vm_translation_hot_after = by_steps ? INT32_MAX : 1;
            if (!by_steps) translate_from(code, 0);
            EXPECT_EQ(run_from(code, 0, false), "") << c.what;
            const auto *r8 = reinterpret_cast<const wstring *>(uintptr_t(vm_state.registers[8]));
            texts[by_steps] = r8 ? wstring_to_utf8(r8) : "<null>";
            EXPECT_EQ(vm_state.holds[8], r8) << c.what;
            vm_reset();
            EXPECT_EQ(left->refcount, 2) << c.what;
            EXPECT_EQ(right->refcount, 2) << c.what;
            EXPECT_EQ(wstring_to_utf8(left), std::string("left"));
            vm_string_unref(fields[0]);
            vm_string_unref(fields[1]);
            fields[0] = fields[1] = nullptr;
            vm_code_free(code);
        }
        EXPECT_EQ(texts[0], texts[1]) << c.what;
    }
    vm_string_unref(left);
    vm_string_unref(right);
}

// Strings as immediates and on the stack (pushed from registers and as
// immediates, popped into registers, past the stack's ends) run by their
// records as their steps do: the same registers, holds, counts, stack
// pointer and errors.
TEST_F(VmTranslate, StringsOnTheStackRunAsTheirSteps)
{
    wstring *text = wstring_from_utf8("text");
    vm_string_ref(text); // kept alive across the runs
    auto hex = [](const void *p) { return std::to_string(uint64_t(uintptr_t(p))); };
    const std::string imm = hex(text);
    struct stack_case {
        const char *what;
        std::string code;
        int32_t room; // bytes from the stack's base to the stack pointer at the start
        int32_t immediates;
    } cases[] = {
        {"pushed and popped",
         "LOAD_MEM string r8, r4, 128\nPUSH string r8, r0\nPUSH_IMM string r0, r0, " + imm +
             "\nPUSH string r0, r0\nPOP string r9, r0\nPOP string r10, r0\nPOP string r8, r0\nLOAD_IMM "
             "string "
             "r11, r0, " +
             imm + "\nLOAD_IMM string r11, r0, " + imm + "\n",
         64, 3},
        // (as the code releases string arguments after a call: the slots
        // through the stack pointer, one emptied and one given another text)
        {"slots released and replaced through the stack pointer",
         "LOAD_MEM string r8, r4, 128\nPUSH string r8, r0\nPUSH_IMM string r0, r0, " + imm +
             "\nSTORE_MEM string r7, r0, 0\nLOAD_IMM string r9, r0, " + imm +
             "\nSTORE_MEM string r7, r9, 8\nSTORE_MEM string r7, r0, 8\nSTORE_MEM string r7, r8, 0\nADD_IMM "
             "uint32 r7, r7, 16\n",
         64, 2},
        {"a push past the stack's end",
         "LOAD_MEM string r8, r4, 128\nPUSH string r8, r0\nPUSH string r8, r0\n", 12, 0},
        {"an immediate pushed past the stack's end", "PUSH_IMM string r0, r0, " + imm + "\n", 4, 1},
        {"a pop past the stack's start",
         "LOAD_MEM string r8, r4, 128\nPUSH string r8, r0\nPOP string r9, r0\nPOP string r9, r0\n",
         VM_STACK_SIZE - 4, 0},
    };
    auto *field = reinterpret_cast<wstring **>(area_int32(128));
    for (const stack_case &c : cases) {
        std::string logs[2];
        uint64_t regs[2][4], sp[2];
        int32_t counts[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            byte_buffer *code = assemble(c.code + "END\nEND\n");
            for (int32_t i = 0; i < c.immediates; i++) {
                vm_string_ref(text); // (the code's references, as the code generator's)
                vm_code_hold_string(text);
            }
            vm_reset();
            vm_string_ref(text); // the field's
            *field = text;
            vm_state.registers[VM_R_SP] = vm_stack_base() + uint64_t(c.room);
            for (int32_t r = 8; r < 12; r++) vm_state.registers[r] = 0;
            memset(reinterpret_cast<void *>(uintptr_t(vm_stack_base())), 0, VM_STACK_SIZE);
            // (by records translated at once; by steps never translated,
            // each instruction decoded and run as a step)
            vm_translation_hot_after = by_steps ? INT32_MAX : 1;
            if (!by_steps) translate_from(code, 0);
            logs[by_steps] = run_from(code, 0, false);
            for (int32_t r = 0; r < 4; r++) {
                regs[by_steps][r] = vm_state.registers[8 + r];
                EXPECT_EQ(vm_state.holds[8 + r] != nullptr, vm_state.registers[8 + r] != 0)
                    << c.what << " r" << 8 + r;
            }
            sp[by_steps] = vm_state.registers[VM_R_SP];
            counts[by_steps] = text->refcount;
            vm_reset();
            vm_string_unref(*field);
            *field = nullptr;
            vm_code_free(code);
            // (the slots' references stay with the stack, as the steps leave them)
            while (text->refcount > 1) vm_string_unref(text);
        }
        EXPECT_EQ(logs[0], logs[1]) << c.what;
        for (int32_t r = 0; r < 4; r++) EXPECT_EQ(regs[0][r], regs[1][r]) << c.what << " r" << 8 + r;
        EXPECT_EQ(sp[0], sp[1]) << c.what;
        EXPECT_EQ(counts[0], counts[1]) << c.what;
        EXPECT_EQ(logs[0].empty(), std::string(c.what).find("past") == std::string::npos)
            << c.what << ": " << logs[0];
    }
    vm_string_unref(text);
}

// Two strings loaded from fields and compared (with the branch on the
// flag, or without) run as one group and leave what their steps leave:
// the flag over the first string's upper bytes, no hold on its register,
// the second held, every count as it was; a null base stops at its load.
TEST_F(VmTranslate, TwoStringsLoadedAndComparedRunAsTheirSteps)
{
    wstring *texts[] = {wstring_from_utf8("name12"), wstring_from_utf8("name12"), wstring_from_utf8("name3"),
                        wstring_from_utf8("name1234"), wstring_from_utf8("")};
    for (wstring *t : texts) vm_string_ref(t); // kept alive across the runs
    const char *const ops[] = {"SET_EQ", "SET_NE", "SET_LT", "SET_LE", "SET_GT", "SET_GE"};
    auto *fields = reinterpret_cast<wstring **>(area_int32(128));
    for (const char *op : ops)
        for (int32_t branch = 0; branch < 2; branch++)
            for (int32_t x = 0; x < 5; x++)
                for (int32_t y : {0, 1, 2, 3, 4}) {
                    // (y's base is r11: null in the last runs)
                    std::string text = "LOAD_MEM int64 r11, r4, 120\nLOAD_MEM string r8, r4, 128\n"
                                       "LOAD_MEM string r9, r11, 136\n" +
                                       std::string(op) + " string r8, r9\n";
                    text += branch ? "BEQ uint8 r8, r0, 16\nINC_MEM int32 r4, r0, 64\nEND\nEND\n"
                                   : "STORE_MEM uint8 r4, r8, 64\nEND\nEND\n";
                    for (int32_t null_base = 0; null_base < 2; null_base++) {
                        std::string logs[2];
                        uint64_t r8[2], r9[2];
                        int32_t out[2];
                        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
                            byte_buffer *code = assemble(text);
                            vm_reset();
                            fields[0] = texts[x];
                            fields[1] = texts[y];
                            vm_string_ref(texts[x]);
                            vm_string_ref(texts[y]);
                            *reinterpret_cast<uint64_t *>(area_int32(120)) =
                                null_base ? 0 : vm_static_area(2);
                            *area_int32(64) = 0;
                            // r8 held a string before: its hold goes
                            vm_set_string_register(8, texts[4]);
                            // (by records translated at once; by steps never
                            // translated, each instruction decoded and run as a step)
                            vm_translation_hot_after = by_steps ? INT32_MAX : 1;
                            if (!by_steps) translate_from(code, 0);
                            logs[by_steps] = run_from(code, 0, false);
                            if (!by_steps) {
                                EXPECT_GE(vm_translation_stats_of(code).fused, 1);
                            }
                            r8[by_steps] = vm_state.registers[8];
                            r9[by_steps] = vm_state.registers[9];
                            out[by_steps] = *area_int32(64);
                            EXPECT_EQ(vm_state.holds[8], null_base ? texts[x] : nullptr) << op;
                            EXPECT_EQ(vm_state.holds[9], null_base ? nullptr : texts[y]) << op;
                            vm_reset();
                            vm_string_unref(fields[0]);
                            vm_string_unref(fields[1]);
                            for (wstring *t : texts) {
                                EXPECT_EQ(t->refcount, 1) << op << " " << x << " " << y;
                            }
                            vm_code_free(code);
                        }
                        std::string what = std::string(op) + (branch ? " branch " : " ") + std::to_string(x) +
                                           " " + std::to_string(y) + (null_base ? " null" : "");
                        EXPECT_EQ(logs[0], logs[1]) << what;
                        EXPECT_EQ(r8[0], r8[1]) << what;
                        EXPECT_EQ(r9[0], r9[1]) << what;
                        EXPECT_EQ(out[0], out[1]) << what;
                        if (null_base) {
                            EXPECT_EQ(
                                logs[0],
                                "error: @00000010 Probable access of object property before instantiation\n")
                                << what;
                        }
                    }
                }
    for (wstring *t : texts) wstring_free(t);
}

// A method that calls itself `levels` deep through an entry, a test of its
// parameter, an argument made from it and a drop of the argument after.
// With count_first the entry goes on into a count of the calls (at 100)
// instead of the test of its parameter.
std::string recursion_code(int32_t levels, bool count_first = false)
{
    return "        PUSH_IMM int32 r0, r0, " + std::to_string(levels) +
           "\n"
           "        CALL none r0, r0, f\n"
           "        ADD_IMM uint32 r7, r7, 4\n"
           "        END\n"
           "f:      PUSH uint32 r5, r0\n"
           "        MOVE uint32 r5, r7\n" +
           std::string(count_first ? "        INC_MEM int32 r4, r0, 100\n" : "") +
           "        LOAD_MEM int32 r8, r5, 8\n"
           "        LOAD_IMM int32 r9, r0, 1\n"
           "        SET_LT int32 r8, r9\n"
           "        BEQ uint8 r8, r0, deeper\n"
           "        POP uint32 r5, r0\n"
           "        RET\n"
           "deeper: INC_MEM int32 r4, r0, 96\n"
           "        LOAD_MEM int32 r8, r5, 8\n"
           "        LOAD_IMM int32 r9, r0, 1\n"
           "        SUB int32 r8, r9\n"
           "        PUSH int32 r8, r0\n"
           "        CALL none r0, r0, f\n"
           "        ADD_IMM uint32 r7, r7, 4\n"
           "        POP uint32 r5, r0\n"
           "        RET\n";
}

// A method's entry runs on into the test of its parameter on the new frame
// at once (or into what else follows it), and a call to it runs on into the
// entry; what recursion through them leaves (the count, the registers, a
// stack overflow and its position, also where the stack has room for the
// call's push and not the entry's) is what steps leave.
TEST_F(VmTranslate, MethodEntriesTestTheirParameterAsStepsDo)
{
    struct entry_case {
        const char *what;
        int32_t levels;
        int32_t count; // calls that went deeper
        bool overflow;
    } cases[] = {
        {"a shallow recursion", 10, 10, false},
        {"one level", 1, 1, false},
        {"no level", 0, 0, false},
        {"a recursion deeper than the stack", 100000, -1, true},
    };
    for (const entry_case &c : cases)
        for (bool count_first : {false, true}) {
            SCOPED_TRACE(count_first ? "the entry goes on into a count" : "the entry goes on into the test");
            byte_buffer *code = assemble(recursion_code(c.levels, count_first));
            struct outcome {
                std::string log;
                int32_t count, calls;
                uint64_t r5, r7, r8, r9;
            } got[2];
            for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
                *area_int32(96) = 0;
                *area_int32(100) = 0;
                outcome &o = got[by_steps];
                if (by_steps) {
                    o.log = run_steps(code, 0);
                } else {
                    // As a block from a reset machine that keeps its registers afterwards.
                    testing::internal::CaptureStderr();
                    vm_reset();
                    vm_set_pc(0);
                    vm_run_steps(code, code->length);
                    o.log = testing::internal::GetCapturedStderr();
                }
                o.count = *area_int32(96);
                o.calls = *area_int32(100);
                o.r5 = vm_state.registers[VM_R_FRAME];
                o.r7 = vm_state.registers[VM_R_SP];
                o.r8 = vm_state.registers[8];
                o.r9 = vm_state.registers[9];
            }
            EXPECT_EQ(vm_translation_group_at(code, 0x19).steps, count_first ? 7 : 6)
                << c.what << ": the entry runs on into what follows it";
            EXPECT_EQ(got[0].log, got[1].log) << c.what;
            EXPECT_EQ(got[0].log.find("Stack overflow") != std::string::npos, c.overflow)
                << c.what << ": " << got[0].log;
            EXPECT_EQ(got[0].count, got[1].count) << c.what;
            EXPECT_EQ(got[0].calls, got[1].calls) << c.what;
            if (c.count >= 0) {
                EXPECT_EQ(got[0].count, c.count) << c.what;
            }
            EXPECT_EQ(got[0].r5, got[1].r5) << c.what;
            EXPECT_EQ(got[0].r7, got[1].r7) << c.what;
            EXPECT_EQ(got[0].r8, got[1].r8) << c.what;
            EXPECT_EQ(got[0].r9, got[1].r9) << c.what;
            vm_code_free(code);
        }
}

// A string held in r5 at a call that runs on into its method's entry, or at
// a method's exit, takes the path of the members one by one: the hold goes
// where the steps drop it, and the runs leave the same registers, stack,
// count and string references.
TEST_F(VmTranslate, AFrameHoldingAStringCallsAndLeavesAsItsSteps)
{
    wstring *text = wstring_from_utf8("frame");
    vm_string_ref(text); // kept alive across the runs
    auto *field = reinterpret_cast<wstring **>(area_int32(128));
    const std::string hold = "       LOAD_MEM string r5, r4, 128\n";
    struct frame_case {
        const char *what;
        bool at_call, at_exit;
    } cases[] = {
        {"held at the call", true, false},
        {"held at the exit", false, true},
        {"held at both", true, true},
        {"held at neither", false, false},
    };
    for (const frame_case &c : cases) {
        std::string call = std::string(c.at_call ? hold : "") + "       PUSH_IMM int32 r0, r0, 7\n" +
                           "       CALL none r0, r0, f\n" + "       ADD_IMM uint32 r7, r7, 4\n";
        const std::string text_of_code = "       JUMP none r0, r0, main\n"
                                         "f:     PUSH uint32 r5, r0\n"
                                         "       MOVE uint32 r5, r7\n"
                                         "       INC_MEM int32 r4, r0, 96\n"
                                         "       LOAD_MEM int32 r8, r7, 8\n" +
                                         std::string(c.at_exit ? hold : "") +
                                         "       POP uint32 r5, r0\n"
                                         "       RET\n"
                                         "main:  " +
                                         call + call + "       END\n       END\n";
        struct outcome {
            std::string log;
            int32_t count, refs;
            uint64_t r5, r7, r8;
            const wstring *held;
        } got[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            byte_buffer *code = assemble(text_of_code);
            vm_reset();
            vm_string_ref(text); // the field's
            *field = text;
            *area_int32(96) = 0;
            vm_state.registers[8] = 0;
            vm_translation_hot_after = by_steps ? INT32_MAX : 1;
            if (!by_steps) {
                translate_from(code, 0);
                EXPECT_GT(vm_translation_group_at(code, 8).steps, 2) << c.what << ": the entry runs on";
            }
            outcome &o = got[by_steps];
            o.log = run_from(code, 0, false);
            o.count = *area_int32(96);
            o.r5 = vm_state.registers[VM_R_FRAME];
            o.r7 = vm_state.registers[VM_R_SP];
            o.r8 = vm_state.registers[8];
            o.held = vm_state.holds[VM_R_FRAME];
            o.refs = text->refcount;
            vm_reset();
            vm_string_unref(*field);
            *field = nullptr;
            vm_code_free(code);
            while (text->refcount > 1) vm_string_unref(text);
        }
        EXPECT_EQ(got[0].log, "") << c.what;
        EXPECT_EQ(got[0].log, got[1].log) << c.what;
        EXPECT_EQ(got[0].count, 2) << c.what;
        EXPECT_EQ(got[0].count, got[1].count) << c.what;
        EXPECT_EQ(got[0].r5, got[1].r5) << c.what;
        EXPECT_EQ(got[0].r7, got[1].r7) << c.what;
        EXPECT_EQ(got[0].r8, 7u) << c.what;
        EXPECT_EQ(got[0].r8, got[1].r8) << c.what;
        EXPECT_EQ(got[0].held, got[1].held) << c.what;
        EXPECT_EQ(got[0].refs, got[1].refs) << c.what;
    }
    vm_string_unref(text);
}

// A call translated before the method it calls runs on into the entry once
// the entry is translated (its target found late); what the calls leave is
// what steps leave.
TEST_F(VmTranslate, ACallTranslatedBeforeItsMethodRunsAsItsSteps)
{
    const std::string jump = "       JUMP none r0, r0, top\n";
    const std::string method = "f:     PUSH uint32 r5, r0\n"
                               "       MOVE uint32 r5, r7\n"
                               "       LOAD_MEM int32 r8, r5, 8\n"
                               "       LOAD_IMM int32 r9, r0, 0\n"
                               "       SET_LT int32 r8, r9\n"
                               "       BEQ uint8 r8, r0, add\n"
                               "       INC_MEM int32 r4, r0, 104\n" // a negative argument: never
                               "add:   LOAD_MEM int32 r10, r5, 8\n"
                               "       ADD_MEM int32 r4, r10, 96\n"
                               "       POP uint32 r5, r0\n"
                               "       RET\n";
    byte_buffer *code = assemble(jump + method +
                                 "top:   LOAD_IMM int32 r11, r0, 0\n"
                                 "again: PUSH int32 r11, r0\n"
                                 "       CALL none r0, r0, f\n"
                                 "       ADD_IMM uint32 r7, r7, 4\n"
                                 "       ADD_IMM int32 r11, r11, 1\n"
                                 "       MOVE int32 r12, r11\n"
                                 "       LOAD_IMM int32 r13, r0, 50\n"
                                 "       SET_LT int32 r12, r13\n"
                                 "       BNE uint8 r12, r0, again\n"
                                 "       END\n");
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(vm_asm("JUMP none r0, r0, 0\n" + method, &bytes, &error)) << error;
    uint32_t top = uint32_t(bytes.size());
    std::vector<uint64_t> got[2];
    for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
        *area_int32(96) = 0;
        *area_int32(104) = 0;
        if (by_steps) {
            EXPECT_EQ(run_steps(code, 0), "");
        } else {
            translate_from(code, top); // the loop first: the call's target is not translated yet
            EXPECT_EQ(vm_translation_group_at(code, 0x08).steps, 0);
            // As a block from a reset machine that keeps its registers afterwards.
            testing::internal::CaptureStderr();
            vm_reset();
            vm_set_pc(0);
            vm_run_steps(code, code->length);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_GT(vm_translation_group_at(code, 0x08).steps, 2) << "the entry was translated in the run";
        }
        got[by_steps] = {uint64_t(*area_int32(96)),      uint64_t(*area_int32(104)),
                         vm_state.registers[VM_R_FRAME], vm_state.registers[VM_R_SP],
                         vm_state.registers[8],          vm_state.registers[10]};
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0][0], 1225u);
    vm_code_free(code);
}

// A member of a fused group that fails stops at its own position, with
// the members before it done.
TEST_F(VmTranslate, AFailingMemberOfAGroupStopsAtItsPosition)
{
    // (each program ends past its groups: a group reaching the code's end
    // runs its members one by one)
    struct fail_case {
        const char *what;
        std::string code;
        std::string log;
        uint64_t r8;
    } cases[] = {
        {"sum into a null base",
         "MOVE int64 r11, r0\nLOAD_IMM int32 r8, r0, -3\nTO_INT64 int32 r8, r0\nADD_MEM int64 r11, r8, "
         "16\nEND\nEND\n",
         "error: @00000010 Probable access of object property before instantiation\n", uint64_t(int64_t(-3))},
        {"counting into a null base",
         "MOVE int64 r11, r0\nLOAD_IMM int32 r8, r0, 6\nINC_MEM int32 r11, r0, 16\nJUMP none r0, r0, "
         "-8\nEND\n",
         "error: @0000000c Probable access of object property before instantiation\n", 6},
        {"a variable and a constant, the variable on a null base",
         "MOVE int64 r11, r0\nLOAD_IMM int32 r8, r0, 4\nLOAD_MEM int32 r8, r11, 16\nLOAD_IMM int32 r9, r0, "
         "1\nSUB int32 r8, r9\nEND\nEND\n",
         "error: @0000000c Probable access of object property before instantiation\n", 4},
        {"an ARRAY variable on a null base and its INDEX",
         "MOVE int64 r11, r0\nLOAD_IMM int32 r8, r0, 5\nLOAD_MEM object r6, r11, 16\nINDEX int32 r8, "
         "0\nEND\nEND\n",
         "error: @0000000c Probable access of object property before instantiation\n", 5},
        {"an ARRAY variable on a null base, a row and its element",
         "MOVE int64 r11, r0\nLOAD_IMM int32 r8, r0, 5\nLOAD_MEM object r6, r11, 16\nINDEX int32 r8, "
         "2\nINDEX int32 r8, 0\nLOAD_MEM int32 r9, r6, 0\nEND\nEND\n",
         "error: @0000000c Probable access of object property before instantiation\n", 5},
        {"method exit with an empty stack",
         "LOAD_IMM int32 r8, r0, 1\nMOVE uint32 r7, r5\nPOP uint32 r5, r0\nRET\nEND\n",
         "error: @0000000c Stack underflow\n", 1},
        {"method exit whose frame pops and whose return finds the stack empty",
         "LOAD_IMM int32 r8, r0, 2\nPUSH uint32 r8, r0\nPOP uint32 r5, r0\nRET\nEND\n",
         "error: @00000010 Stack underflow\n", 2},
    };
    for (const fail_case &c : cases) {
        byte_buffer *code = assemble(c.code);
        vm_state.registers[8] = 0; // an int32 write keeps the upper bytes
        testing::internal::CaptureStderr();
        vm_run_main(code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.what;
        EXPECT_EQ(vm_state.registers[8], c.r8) << c.what;
        EXPECT_GE(vm_translation_stats_of(code).fused, 1) << c.what;
        vm_code_free(code);
    }
}

std::vector<std::pair<uint64_t, uint32_t>> pumps; // r8 and PC at each pump

// The main program lets the window pump before its first step and after
// every 1,024 instructions, also when the 1,024th is the first of a group.
TEST_F(VmTranslate, TheMainProgramPumpsEvery1024Instructions)
{
    byte_buffer *code = assemble("      LOAD_IMM int32 r9, r0, 1000\n" // 0000, steps 1-5
                                 "      NOP\nNOP\nNOP\nNOP\n"
                                 "top:  NOP\n"                     // 000c
                                 "      ADD_IMM int32 r8, r8, 1\n" // 000d
                                 "      MOVE int32 r10, r8\n"      // 0015
                                 "      SET_LT int32 r10, r9\n"    // 0019
                                 "      BNE uint8 r10, r0, top\n"  // 001d
                                 "      END\n");
    pumps.clear();
    vm_hooks.pump_messages = [] { pumps.emplace_back(vm_state.registers[8], vm_pc()); };
    vm_state.registers[8] = 0;
    vm_run_main(code);
    // Iteration j's instructions are steps 6 + 5j to 10 + 5j.
    std::vector<std::pair<uint64_t, uint32_t>> want = {
        {0, 0},      // before the first step
        {204, 0x1d}, // step 1,024: the SET_LT of iteration 203
        {409, 0x19}, // step 2,048: the MOVE of iteration 408
        {614, 0x15}, // step 3,072: the ADD_IMM of iteration 613
        {818, 0x0d}, // step 4,096: the NOP of iteration 818
    };
    EXPECT_EQ(pumps, want);
    EXPECT_EQ(vm_state.registers[8], 1000u);
    vm_code_free(code);
}

// The main program pumps at its 1,024th steps also inside method entries,
// argument pushes and returns that run as groups: r8 and the position are
// those a step-by-step run has after as many steps.
// Runs the code step by step, then as the main program (the int32 at
// `counter` in the area zeroed before each): the main program pumps after
// the same steps, with r8 and PC as the steps left them.
void expect_pumps_as_steps(byte_buffer *code, int32_t counter)
{
    std::vector<std::pair<uint64_t, uint32_t>> trace; // after each step
    *area_int32(counter) = 0;
    vm_reset();
    vm_state.registers[8] = 0;
    vm_set_pc(0);
    while (vm_step(code) != 0) trace.emplace_back(vm_state.registers[8], vm_pc());
    ASSERT_GT(trace.size(), 4096u);
    std::vector<std::pair<uint64_t, uint32_t>> want = {{0, 0}};
    for (size_t n = 1024; n <= trace.size(); n += 1024) want.push_back(trace[n - 1]);

    *area_int32(counter) = 0;
    pumps.clear();
    vm_hooks.pump_messages = [] { pumps.emplace_back(vm_state.registers[8], vm_pc()); };
    vm_reset();
    vm_state.registers[8] = 0;
    vm_run_main(code);
    EXPECT_EQ(pumps, want);
}

TEST_F(VmTranslate, PumpsComeAtTheirStepInsideCallsAndReturns)
{
    for (bool count_first : {false, true}) {
        byte_buffer *code = assemble(recursion_code(300, count_first));
        expect_pumps_as_steps(code, 96);
        EXPECT_EQ(*area_int32(96), 300);
        vm_code_free(code);
    }
}

// Inside the element groups too: a loop writing and reading elements of an
// ARRAY and of an ARRAY of rows (the first run by steps makes them, the
// main program finds them), 20 instructions a turn, 301 turns.
TEST_F(VmTranslate, PumpsComeAtTheirStepInsideElementGroups)
{
    register_array_class();
    array_object *line = array_new(TYPE_INT32, 1), *grid = array_new(TYPE_INT32, 2);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(grid, nullptr);
    for (auto [offset, a] : {std::pair{200, line}, std::pair{208, grid}}) {
        uint64_t at = uint64_t(uintptr_t(a));
        memcpy(area_int32(offset), &at, 8);
    }
    byte_buffer *code = assemble("top:  LOAD_MEM int32 r8, r4, 96\n"
                                 "      LOAD_MEM object r6, r4, 200\n"
                                 "      INDEX int32 r8, 1\n"
                                 "      STORE_MEM int32 r6, r8, 0\n"
                                 "      LOAD_IMM int32 r9, r0, 7\n"
                                 "      LOAD_MEM object r6, r4, 208\n"
                                 "      INDEX int32 r9, 3\n"
                                 "      INDEX int32 r8, 1\n"
                                 "      STORE_MEM int32 r6, r8, 0\n"
                                 "      LOAD_MEM object r6, r4, 208\n"
                                 "      INDEX int32 r9, 2\n"
                                 "      INDEX int32 r8, 0\n"
                                 "      LOAD_MEM int32 r10, r6, 0\n"
                                 "      LOAD_MEM object r6, r4, 200\n"
                                 "      INDEX int32 r8, 0\n"
                                 "      LOAD_MEM int32 r11, r6, 0\n"
                                 "      INC_MEM int32 r4, r0, 96\n"
                                 "      LOAD_IMM int32 r9, r0, 300\n"
                                 "      SET_LT int32 r8, r9\n"
                                 "      BNE uint8 r8, r0, top\n"
                                 "      END\n");
    expect_pumps_as_steps(code, 96);
    EXPECT_EQ(*area_int32(96), 301);
    EXPECT_EQ(vm_state.registers[10], 300u);
    EXPECT_GE(vm_translation_group_at(code, 0x24).steps, 4) << "the row's element as one group";
    vm_code_free(code);
    object_free(&grid->header);
    object_free(&line->header);
}

// An argument's push that cannot run on into what follows (a known entry)
// takes its own turn at the budget: the pumps still come at their step.
TEST_F(VmTranslate, PumpsComeAtTheirStepAfterAPushBeforeAnEntry)
{
    byte_buffer *code = assemble("      JUMP none r0, r0, top\n"
                                 "      JUMP none r0, r0, mid\n" // never runs: mid is a known entry
                                 "top:  LOAD_MEM int32 r8, r4, 64\n"
                                 "      LOAD_IMM int32 r9, r0, 1\n"
                                 "      ADD int32 r8, r9\n"
                                 "      PUSH int32 r8, r0\n"
                                 "mid:  POP int32 r10, r0\n"
                                 "      STORE_MEM int32 r4, r8, 64\n"
                                 "      LOAD_IMM int32 r11, r0, 3000\n"
                                 "      SET_LT int32 r10, r11\n"
                                 "      BNE uint8 r10, r0, top\n"
                                 "      END\n");
    expect_pumps_as_steps(code, 64);
    EXPECT_EQ(*area_int32(64), 3000);
    vm_code_free(code);
}

// A by-name access keeps the property it found until the registry changes.
struct cached_probe {
    object_header header;
    int32_t base_speed;
    int32_t own_speed;
};
constexpr int32_t CACHE_BASE_TYPE = 175;
constexpr int32_t CACHE_DERIVED_TYPE = 176;

// The atom of a property name, never 0 (which names no property in code).
int32_t property_atom(const char *name)
{
    atom_intern_name("probe_filler");
    int32_t atom = atom_intern_name(name);
    EXPECT_NE(atom, 0);
    return atom;
}

void register_probe_class(int32_t type, const char *name)
{
    register_class(type, int32_t(sizeof(cached_probe)), atom_intern_name(name), nullptr);
}

// An ARRAY variable's load and its INDEX run as one group, on into the
// element's write or read; run as a block, as the main program or step by
// step, and entered at the INDEX, the code leaves what its steps leave:
// elements written and read, a missing row of a grid read as zero.
TEST_F(VmTranslate, ArrayElementGroupsRunAsTheirSteps)
{
    register_array_class();
    array_object *a = array_new(TYPE_INT32, 1);
    array_object *grid = array_new(TYPE_INT32, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(grid, nullptr);
    auto hex = [](const void *p) { return std::to_string(uint64_t(uintptr_t(p))); };
    const std::string text = "LOAD_IMM object r9, r0, " + hex(a) +
                             "\n"                             // 0000
                             "STORE_MEM object r4, r9, 200\n" // 000c
                             "LOAD_IMM object r9, r0, " +
                             hex(grid) +
                             "\n"                             // 0014
                             "STORE_MEM object r4, r9, 208\n" // 0020
                             "LOAD_IMM int32 r8, r0, 3\n"     // 0028
                             "LOAD_IMM int32 r10, r0, 42\n"   // 0030
                             "LOAD_MEM object r6, r4, 200\n"  // 0038
                             "INDEX int32 r8, 1\n"            // 0040
                             "STORE_MEM int32 r6, r10, 0\n"   // 0044
                             "LOAD_MEM object r6, r4, 200\n"  // 004c
                             "INDEX int32 r8, 0\n"            // 0054
                             "LOAD_MEM int32 r11, r6, 0\n"    // 0058
                             "LOAD_MEM object r6, r4, 208\n"  // 0060
                             "INDEX uint8 r8, 2\n"            // 0068
                             "INDEX int32 r8, 0\n"            // 006c
                             "LOAD_MEM int32 r12, r6, 0\n"    // 0070
                             "STORE_MEM int32 r4, r11, 216\n" // 0078
                             "STORE_MEM int32 r4, r12, 220\n" // 0080
                             "END\nEND\n";
    for (int32_t how = 0; how < 5; how++) {
        byte_buffer *code = assemble(text);
        *array_at_index(a->table, 3) = 0;
        vm_state.registers[11] = vm_state.registers[12] = 99;
        *area_int32(216) = *area_int32(220) = 99;
        std::string log;
        if (how == 0) {
            log = run_block(code, 0);
        } else if (how == 1) {
            testing::internal::CaptureStderr();
            vm_run_main(code);
            log = testing::internal::GetCapturedStderr();
        } else if (how == 2) {
            log = run_from(code, 0, true);
        } else {
            // Translated whole first, then run up to the first INDEX (or the
            // store of its element) and entered there.
            uint32_t at = how == 3 ? 0x40 : 0x44;
            translate_from(code, 0);
            EXPECT_GE(vm_translation_group_at(code, 0x38).steps, 3) << "with the element's store";
            testing::internal::CaptureStderr();
            vm_set_pc(0);
            vm_run_steps(code, at);
            vm_run_steps(code, code->length - at);
            log = testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(log, "") << how;
        EXPECT_EQ(*array_get_index(a->table, 3), 42u) << how;
        EXPECT_EQ(*area_int32(216), 42) << how;
        EXPECT_EQ(*area_int32(220), 0) << how;
        EXPECT_EQ(array_get_index(grid->table, 3), nullptr) << "a read makes no row: " << how;
        if (how < 2) {
            EXPECT_GE(vm_translation_stats_of(code).fused, 1) << how;
        }
        vm_code_free(code);
    }
    object_free(&grid->header);
    object_free(&a->header);
}

TEST_F(VmTranslate, ByNameAccessFollowsRegistryChanges)
{
    int32_t speed = property_atom("speed");
    register_probe_class(CACHE_BASE_TYPE, "cache_base");
    register_probe_class(CACHE_DERIVED_TYPE, "cache_derived");
    set_parent_class(CACHE_DERIVED_TYPE, CACHE_BASE_TYPE);
    register_property("speed", CACHE_BASE_TYPE, int32_t(offsetof(cached_probe, base_speed)), TYPE_INT32,
                      nullptr, 0);
    cached_probe o{};
    o.header.type_id = CACHE_DERIVED_TYPE;
    o.header.cls = find_class(CACHE_DERIVED_TYPE);
    o.base_speed = 3;
    o.own_speed = 4;
    char text[160];
    snprintf(text, sizeof text,
             "LOAD_IMM object r6, r0, 0x%llx\nLOAD_MEM int32 r9, r6, %d\nSTORE_MEM int32 r4, r9, 100\n"
             "ADD_IMM int32 r9, r9, 10\nSTORE_MEM int32 r6, r9, %d\nEND\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&o)), speed, speed);
    byte_buffer *code = assemble(text);
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(100), 3);
    EXPECT_EQ(o.base_speed, 13);
    // The derived class now declares its own: the same code finds it.
    register_property("speed", CACHE_DERIVED_TYPE, int32_t(offsetof(cached_probe, own_speed)), TYPE_INT32,
                      nullptr, 0);
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(100), 4);
    EXPECT_EQ(o.own_speed, 14);
    EXPECT_EQ(o.base_speed, 13);
    // An object of another type at the same instructions (entered past the
    // LOAD_IMM of 12 bytes, with r6 set beforehand).
    cached_probe b{};
    b.header.type_id = CACHE_BASE_TYPE;
    b.header.cls = find_class(CACHE_BASE_TYPE);
    b.base_speed = 21;
    vm_state.registers[VM_R_SELF] = uint64_t(reinterpret_cast<uintptr_t>(&b));
    EXPECT_EQ(run_block(code, 12), "");
    EXPECT_EQ(*area_int32(100), 21);
    EXPECT_EQ(b.base_speed, 31);
    // A null self object stops the block as a step does.
    vm_state.registers[VM_R_SELF] = 0;
    EXPECT_EQ(run_block(code, 12),
              "error: @0000000c Probable access of object property before instantiation\n");
    vm_code_free(code);
}

// No group runs past a position that a branch, a call's return or a
// timed block is known to enter: the group ends before it, and entering
// there runs what the bytes say.
TEST_F(VmTranslate, NoGroupSpansAKnownEntry)
{
    const std::string test = "      LOAD_MEM int32 r8, r4, 64\n" // 0008
                             "imm:  LOAD_IMM int32 r9, r0, 3\n"  // 0010
                             "set:  SET_LT int32 r8, r9\n"       // 0018
                             "br:   BEQ uint8 r8, r0, out\n"     // 001c
                             "      INC_MEM int32 r4, r0, 64\n"  // 0024
                             "      JUMP none r0, r0, -36\n"     // 002c
                             "out:  LOAD_IMM int32 r10, r0, 1\n" // 0034
                             "      STORE_MEM int32 r4, r10, 68\n"
                             "      END\n";
    struct entry_case {
        const char *what;
        std::string prelude; // 8 bytes
        uint32_t entered;    // the position entered from outside the loop's own flow
        int32_t passes;      // of the loop, from r8 = 0 and r9 = 3 at the start
    } cases[] = {
        {"no entry but the loop's", "NOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\n", 0x08, 3},
        {"a jump to the immediate", "JUMP none r0, r0, imm\n", 0x10, 3},
        {"a jump to the compare", "JUMP none r0, r0, set\n", 0x18, 3},
        // r8 = 0 equals r0: out at once.
        {"a jump to the branch", "JUMP none r0, r0, br\n", 0x1c, 0},
        {"a timed block at the compare", "SCHEDULE none r0, r0, set\n", 0x18, 3},
    };
    for (const entry_case &c : cases) {
        byte_buffer *code = assemble(c.prelude + test);
        *area_int32(64) = 0;
        *area_int32(68) = 0;
        vm_state.registers[8] = 0;
        vm_state.registers[9] = 3;
        EXPECT_EQ(run_block(code, 0), "") << c.what;
        EXPECT_EQ(*area_int32(68), 1) << c.what;
        EXPECT_EQ(*area_int32(64), c.passes) << c.what;
        const uint32_t entries[] = {0x08, c.entered, 0x34};
        for (uint32_t pc = 0; pc < uint32_t(code->length); pc++) {
            vm_translation_group g = vm_translation_group_at(code, pc);
            for (uint32_t entry : entries)
                EXPECT_FALSE(entry > pc && entry < pc + uint32_t(g.span))
                    << c.what << ": the group at " << pc << " covers the entry " << entry;
        }
        // Without an entry inside it, the test is one group of four.
        if (c.entered == 0x08) {
            EXPECT_EQ(vm_translation_group_at(code, 0x08).steps, 4) << c.what;
        }
        vm_code_free(code);
    }
}

// A branch in code appended later may enter a group translated before in
// its middle: the member runs alone from there.
TEST_F(VmTranslate, AppendedCodeEntersAnOldGroupInTheMiddle)
{
    byte_buffer *code = assemble("      JUMP none r0, r0, 40\n"       // 0000: to the appended code
                                 "      LOAD_IMM int32 r9, r0, 7\n"   // 0008
                                 "      ADD int32 r8, r9\n"           // 0010
                                 "      STORE_MEM int32 r4, r8, 72\n" // 0014
                                 "      END\n"                        // 001c
                                 "      NOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\n");
    ASSERT_EQ(code->length, 40);
    vm_state.registers[8] = 1;
    EXPECT_EQ(run_block(code, 8), "");
    EXPECT_EQ(*area_int32(72), 8);
    EXPECT_GE(vm_translation_group_at(code, 8).steps, 3) << "the three instructions run as one chain";
    // The appended code sets r9 and r8 and jumps to the ADD.
    append(code, "LOAD_IMM int32 r9, r0, 100\nLOAD_IMM int32 r8, r0, 5\nJUMP none r0, r0, -40\n");
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(72), 105) << "the LOAD_IMM of 7 did not run";
    vm_code_free(code);
}

// A group cut by truncation goes with the cut: the code written after the
// cut is what runs after the group's first instructions.
TEST_F(VmTranslate, TruncationInsideAChainRunsTheNewCode)
{
    byte_buffer *code =
        assemble("LOAD_IMM int32 r8, r0, 4\nLOAD_IMM int32 r9, r0, 5\nSTORE_MEM int32 r4, r9, 76\nEND\n");
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(76), 5);
    EXPECT_GE(vm_translation_group_at(code, 0).steps, 3);
    vm_code_truncate(code, 8);
    append(code, "STORE_MEM int32 r4, r8, 76\nEND\n");
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(76), 4);
    vm_code_free(code);
}

// The main program pumps after every 1,024 instructions also while they run
// as the merged end and test of a counting loop (six instructions at once),
// with and without a sum of the count in the loop's body.
TEST_F(VmTranslate, PumpsComeAtTheirStepInsideACountingLoop)
{
    const std::string end = "      INC_MEM int32 r4, r0, 64\n" // the loop's end
                            "      JUMP none r0, r0, top\n"
                            "out:  END\n";
    const std::string int64_sum = "      LOAD_MEM int32 r8, r4, 64\n" // 001c
                                  "      TO_INT64 int32 r8, r0\n"     // 0024
                                  "      ADD_MEM int64 r4, r8, 72\n"; // 0028
    const std::string real64_sum = "      LOAD_MEM int32 r8, r4, 64\n"
                                   "      TO_REAL64 int32 r8, r0\n"
                                   "      ADD_MEM real64 r4, r8, 72\n";
    const std::vector<uint32_t> sum_pcs = {0x00, 0x08, 0x10, 0x14, 0x1c, 0x24, 0x28, 0x30, 0x38};
    struct loop_case {
        const char *what;
        const char *limit, *set;       // for 2000 passes
        std::string body;              // from 001c
        std::vector<uint32_t> next_pc; // after each count of a pass's instructions
        uint32_t loop_end;             // position of the INC_MEM
        int32_t loop_end_steps;        // at least, run at once from the loop's end
        int64_t sum;                   // the int64 at 72
        bool real = false;             // the sum at 72 is a real64
    } cases[] = {
        {"an empty body", "2000", "SET_LT", "", {0x00, 0x08, 0x10, 0x14, 0x1c, 0x24}, 0x1c, 6, 0},
        {"a sum in a wider variable", "2000", "SET_LT", int64_sum, sum_pcs, 0x30, 6, 1999000},
        {"a count up to a bound summed into an int64", "1999", "SET_LE", int64_sum, sum_pcs, 0x30, 6,
         1999000},
        {"a count up to a bound summed into a real64", "1999", "SET_LE", real64_sum, sum_pcs, 0x30, 6,
         1999000, true},
    };
    for (const loop_case &c : cases) {
        byte_buffer *code = assemble(std::string("top:  LOAD_MEM int32 r8, r4, 64\n" // 0000
                                                 "      LOAD_IMM int32 r9, r0, ") +
                                     c.limit + // 0008
                                     "\n      " + c.set +
                                     " int32 r8, r9\n"                 // 0010
                                     "      BEQ uint8 r8, r0, out\n" + // 0014
                                     c.body +
                                     end);
        *area_int32(64) = 0;
        int64_t sum = 0;
        memcpy(area_int32(72), &sum, sizeof sum);
        pumps.clear();
        vm_hooks.pump_messages = [] { pumps.emplace_back(uint64_t(*area_int32(64)), vm_pc()); };
        vm_run_main(code);
        EXPECT_EQ(*area_int32(64), 2000) << c.what;
        if (c.real) {
            double real;
            memcpy(&real, area_int32(72), sizeof real);
            sum = int64_t(real);
        } else {
            memcpy(&sum, area_int32(72), sizeof sum);
        }
        EXPECT_EQ(sum, c.sum) << c.what;
        EXPECT_GE(vm_translation_group_at(code, c.loop_end).steps, c.loop_end_steps)
            << c.what << ": the loop's end and test run as one";
        // After n steps: n / per whole passes, then n % per instructions of
        // the next; the counter moves at the pass's last but one.
        const uint64_t per = c.next_pc.size();
        std::vector<std::pair<uint64_t, uint32_t>> want = {{0, 0}};
        for (uint64_t n = 1024; n < 2000 * per; n += 1024)
            want.emplace_back(n / per + (n % per >= per - 1 ? 1 : 0), c.next_pc[n % per]);
        EXPECT_EQ(pumps, want) << c.what;
        vm_code_free(code);
    }
}

// A count up to a bound whose body is one sum of the count: at every pump
// of the main program the registers, the count, the sum and the strings
// held are those of as many steps, also when the loop is entered at its end with strings held in the
// test's registers and another value in the bound's.
TEST_F(VmTranslate, ACountUpToABoundIsItsStepsAtEveryPump)
{
    wstring *held = wstring_from_utf8("held");
    vm_string_ref(held); // kept alive across the runs
    struct pass_case {
        const char *what;
        bool at_end;      // the run begins at the loop's end
        const char *sum;  // the body
        int32_t held_reg; // holds a string at the start (0: none)
        int32_t area;     // of the sum's base (r4: 2, r3: 1)
    } cases[] = {
        {"from its test, into an int64", false,
         "LOAD_MEM int32 r8, r4, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, 72\n", 0, 2},
        {"entered at its end, through the count's register", true,
         "LOAD_MEM int32 r8, r4, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, 72\n", 8, 2},
        {"entered at its end, through the bound's register into a real64 in another base", true,
         "LOAD_MEM int32 r9, r4, 64\nTO_REAL64 int32 r9, r0\nADD_MEM real64 r3, r9, 72\n", 9, 1},
        {"entered at its end, through a register of the body's own holding a string", true,
         "LOAD_MEM int32 r10, r4, 64\nTO_INT64 int32 r10, r0\nADD_MEM int64 r4, r10, 72\n", 10, 2},
        {"from its test, into a sum of the same width", false,
         "LOAD_MEM int32 r10, r4, 64\nADD_MEM int32 r4, r10, 72\n", 0, 2},
    };
    using snapshot = std::array<uint64_t, 7>; // pc, count, r8, r9, sum, strings held, r10
    static void (*take)() = nullptr;
    static std::vector<snapshot> *into = nullptr;
    static int32_t held_reg;
    static uint32_t entry;
    static wstring *held_string;
    held_string = held;
    for (const pass_case &c : cases) {
        const std::string test = "top:  LOAD_MEM int32 r8, r4, 64\n"
                                 "      LOAD_IMM int32 r9, r0, 1000\n"
                                 "      SET_LE int32 r8, r9\n"
                                 "      BEQ uint8 r8, r0, out\n";
        byte_buffer *code = assemble(test + c.sum +
                                     "      INC_MEM int32 r4, r0, 64\n"
                                     "      JUMP none r0, r0, top\n"
                                     "out:  END\n");
        static uint64_t sum_at;
        sum_at = vm_static_area(c.area) + 72;
        take = [] {
            if (into->empty()) {
                if (held_reg) vm_set_string_register(held_reg, held_string);
                vm_set_pc(entry);
            }
            snapshot s = {
                vm_pc(), uint64_t(*area_int32(64)),     vm_state.registers[8], vm_state.registers[9],
                0,       uint64_t(vm_state.held_count), vm_state.registers[10]};
            memcpy(&s[4], reinterpret_cast<void *>(uintptr_t(sum_at)), 8);
            into->push_back(s);
        };
        // A first run translates the code; the runs compared then begin at
        // the top or (by the main program's first pump) at the loop's end.
        vm_run_main(code);
        entry = c.at_end ? last_position_of(code, OP_INC_MEM) : 0;
        EXPECT_EQ(entry != 0, c.at_end) << c.what;
        std::vector<snapshot> got[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            vm_reset();
            *area_int32(64) = 0;
            memset(reinterpret_cast<void *>(uintptr_t(sum_at)), 0, 8);
            vm_state.registers[8] = vm_state.registers[9] = vm_state.registers[10] = 0x5a5a5a5a5a5a5a5aull;
            // (the main program begins with a reset of the holds: the string
            // and the entry are set at the pump before its first step)
            held_reg = c.held_reg;
            into = &got[by_steps];
            run_taking(code, by_steps != 0, take);
        }
        EXPECT_EQ(*area_int32(64), 1001) << c.what;
        EXPECT_GT(got[0].size(), 5u) << c.what;
        EXPECT_EQ(got[0], got[1]) << c.what;
        vm_code_free(code);
    }
    vm_reset();
    EXPECT_EQ(held->refcount, 1);
    vm_string_unref(held);
}

// What a counting loop leaves (its counter, a sum kept in a wider
// variable, every byte of the registers, the strings they held) is what its
// steps leave, for each comparison, kind and branch sense of the loop's
// test; also when the test compares another register than the one it
// loaded, which the loop's end then does not merge with it, nor with a test
// that branches when its flag is 1 (a BNE, which code generation does not
// write for a loop's test).
TEST_F(VmTranslate, CountingLoopsLeaveWhatTheirStepsLeave)
{
    wstring *held = wstring_from_utf8("held");
    vm_string_ref(held); // kept alive across the runs
    char held_at[40];
    snprintf(held_at, sizeof held_at, "0x%llx", static_cast<unsigned long long>(uintptr_t(held)));
    struct loop_case {
        const char *what;
        const char *kind;   // of the counter at 64
        const char *set;    // the test's comparison
        const char *branch; // out of the loop on its result
        int64_t start, limit;
        const char *flag; // the register the comparison writes
        std::string body;
        int32_t end_steps;      // run at once from the loop's end
        bool test_last = false; // the test after the loop's end, branching back to the body
        bool held = true;       // r9 and r11 hold strings at the start
    } cases[] = {
        {"int32 <", "int32", "SET_LT", "BEQ", 0, 40, "r8",
         "LOAD_MEM int32 r8, r4, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, 72\n", 6},
        {"int32 <=", "int32", "SET_LE", "BEQ", -5, 30, "r8",
         "LOAD_MEM int32 r8, r4, 64\nTO_REAL64 int32 r8, r0\nADD_MEM real64 r4, r8, 72\n", 6},
        {"int32 >", "int32", "SET_GT", "BNE", -20, 10, "r8", "", 2},
        {"int32 >=", "int32", "SET_GE", "BNE", 3, 17, "r8",
         "LOAD_MEM int32 r11, r4, 64\nTO_INT64 int32 r11, r0\nADD_MEM int64 r4, r11, 72\n", 2},
        {"int32 ==", "int32", "SET_EQ", "BNE", 0, 25, "r8", "", 2},
        {"int32 !=", "int32", "SET_NE", "BEQ", 0, 25, "r8", "", 6},
        {"int32 != across the wrap", "int32", "SET_NE", "BEQ", 2147483643, -2147483645, "r8", "", 6},
        {"int64 <", "int64", "SET_LT", "BEQ", -3, 33, "r8", "", 6},
        {"int64 <=", "int64", "SET_LE", "BEQ", 0, 12, "r8", "", 6},
        {"int64 >", "int64", "SET_GT", "BNE", 0, 12, "r8", "", 2},
        {"int64 >=", "int64", "SET_GE", "BNE", 0, 12, "r8", "", 2},
        {"int64 ==", "int64", "SET_EQ", "BNE", 0, 12, "r8", "", 2},
        {"int64 !=", "int64", "SET_NE", "BEQ", 0, 12, "r8", "", 6},
        // r10 is the counter of the pass before, written by the body.
        {"int32 < of another register", "int32", "SET_LT", "BEQ", 0, 9, "r10", "MOVE int32 r10, r8\n", 2},
        {"int32 < tested after the end", "int32", "SET_LT", "BNE", 0, 30, "r8",
         "LOAD_MEM int32 r8, r4, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, 72\n", 2, true},
        {"int64 >= tested after the end", "int64", "SET_GE", "BEQ", 0, 7, "r8", "", 6, true},
        // Tests that stay true up to the counter's wrap, or for one pass.
        {"int32 > up to the wrap", "int32", "SET_GT", "BEQ", 2147483640, 2147483630, "r8",
         "LOAD_MEM int32 r8, r4, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, 72\n", 6},
        {"int32 >= up to the wrap", "int32", "SET_GE", "BEQ", 2147483645, 2147483645, "r8", "", 6},
        {"int64 == for one pass", "int64", "SET_EQ", "BEQ", 7, 7, "r8", "", 6},
        // A sum through a register the test does not write (its hold is the
        // sum's to drop), and one into another base than the counter's.
        {"int32 < summed through another register", "int32", "SET_LT", "BEQ", 0, 20, "r8",
         "LOAD_MEM int32 r11, r4, 64\nTO_INT64 int32 r11, r0\nADD_MEM int64 r4, r11, 72\n", 6},
        {"int32 < summed into another base", "int32", "SET_LT", "BEQ", -4, 21, "r8",
         "LOAD_MEM int32 r8, r4, 64\nTO_REAL64 int32 r8, r0\nADD_MEM real64 r3, r8, 200\n", 6},
        {"int32 < summing another variable", "int32", "SET_LT", "BEQ", 0, 15, "r8",
         "LOAD_MEM int32 r8, r4, 68\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, 72\n", 6},
        // Bodies that begin with a test of the counter.
        {"int32 < with a body testing its counter", "int32", "SET_LT", "BEQ", 0, 12, "r8",
         "LOAD_MEM int32 r10, r4, 64\nLOAD_IMM int32 r11, r0, 5\nSET_LT int32 r10, r11\nBEQ uint8 r10, r0, "
         "skip\n"
         "INC_MEM int64 r3, r0, 200\nskip: ",
         6},
        {"int64 <= with a body testing its counter", "int64", "SET_LE", "BEQ", -3, 9, "r8",
         "LOAD_MEM int64 r10, r4, 64\nLOAD_IMM int64 r11, r0, 2\nSET_GE int64 r10, r11\nBEQ uint8 r10, r0, "
         "skip\n"
         "INC_MEM int64 r3, r0, 200\nskip: ",
         6},
        // The register the sum goes through takes a string in the first
        // pass: the next pass's sum lets it go.
        {"int32 < summed through a register holding a string", "int32", "SET_LT", "BEQ", 0, 6, "r8",
         "LOAD_MEM int32 r11, r4, 64\nTO_INT64 int32 r11, r0\nADD_MEM int64 r4, r11, 72\n"
         "LOAD_MEM int32 r12, r4, 64\nLOAD_IMM int32 r13, r0, 0\nSET_EQ int32 r12, r13\nBEQ uint8 r12, r0, "
         "skip\n"
         "LOAD_IMM string r11, r0, " +
             std::string(held_at) + "\nskip: ",
         6},
        // Counts up to a bound whose body is one sum of the count, with no
        // string held (the passes then run whole at the loop's end).
        {"int32 <= summed into an int64", "int32", "SET_LE", "BEQ", -5, 30, "r8",
         "LOAD_MEM int32 r8, r4, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, 72\n", 6, false, false},
        {"int32 <= summed into a real64 in another base", "int32", "SET_LE", "BEQ", -4, 21, "r8",
         "LOAD_MEM int32 r8, r4, 64\nTO_REAL64 int32 r8, r0\nADD_MEM real64 r3, r8, 200\n", 6, false, false},
        {"int32 <= summed through the bound's register", "int32", "SET_LE", "BEQ", 0, 17, "r8",
         "LOAD_MEM int32 r9, r4, 64\nTO_INT64 int32 r9, r0\nADD_MEM int64 r4, r9, 72\n", 6, false, false},
    };
    for (const loop_case &c : cases) {
        const std::string k = c.kind;
        const std::string test = "top:  LOAD_MEM " + k + " r8, r4, 64\n      LOAD_IMM " + k + " r9, r0, " +
                                 std::to_string(c.limit) + "\n      " + c.set + " " + k + " " + c.flag +
                                 ", r9\n      " + c.branch + " uint8 " + c.flag + ", r0, ";
        const std::string end = "      INC_MEM " + k + " r4, r0, 64\n      JUMP none r0, r0, top\n";
        byte_buffer *code = assemble(c.test_last ? "      JUMP none r0, r0, top\nbody: " + c.body + end +
                                                       test + "body\n      END\n"
                                                 : test + "out\n" + c.body + end + "out:  END\n");
        // The code owns a reference on its string immediate, as generated code does.
        if (c.body.find(held_at) != std::string::npos) vm_code_hold_string(held);
        uint32_t loop_end = last_position_of(code, OP_INC_MEM);
        struct outcome {
            std::string log;
            std::vector<uint64_t> registers;
            int64_t counter;
            int64_t sum, other_sum;
            int32_t held_count;
        } got[2];
        // From the start, then (translated by then) from the loop's end and
        // from its jump: a run entering there runs the jump's own record.
        for (uint32_t entry : {0u, loop_end, loop_end + 8})
            for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
                vm_reset();
                for (int32_t r = 8; r <= 11; r++) vm_state.registers[r] = 0xa5a5a5a5a5a5a5a5ull;
                if (c.held) {
                    vm_set_string_register(9, held);
                    vm_set_string_register(11, held);
                }
                memset(area_int32(64), 0, 16);
                memcpy(area_int32(64), &c.start, k == "int64" ? 8 : 4);
                uint64_t other = vm_static_area(1) + 200;
                memset(reinterpret_cast<void *>(uintptr_t(other)), 0, 8);
                testing::internal::CaptureStderr();
                vm_set_pc(entry);
                if (by_steps) {
                    for (int32_t i = 0; i < 100000 && vm_step(code) != 0; i++) {
                    }
                } else {
                    vm_run_steps(code, code->length - entry);
                }
                outcome &o = got[by_steps];
                o.log = testing::internal::GetCapturedStderr();
                o.registers.assign(vm_state.registers + 8, vm_state.registers + 12);
                memcpy(&o.counter, area_int32(64), 8);
                memcpy(&o.sum, area_int32(72), 8);
                memcpy(&o.other_sum, reinterpret_cast<void *>(uintptr_t(other)), 8);
                o.held_count = vm_state.held_count;
                for (int32_t r : {6, 11})
                    if (vm_state.holds[r]) vm_release_string(r);
                if (by_steps == 0) continue;
                EXPECT_EQ(got[0].log, "") << c.what << " from " << entry;
                EXPECT_EQ(got[1].log, "") << c.what << " by steps from " << entry;
                EXPECT_EQ(got[0].registers, got[1].registers) << c.what << " from " << entry;
                EXPECT_EQ(got[0].counter, got[1].counter) << c.what << " from " << entry;
                EXPECT_EQ(got[0].sum, got[1].sum) << c.what << " from " << entry;
                EXPECT_EQ(got[0].other_sum, got[1].other_sum) << c.what << " from " << entry;
                EXPECT_EQ(got[0].held_count, got[1].held_count) << c.what << " from " << entry;
                EXPECT_NE(got[0].counter, c.start) << c.what << " from " << entry << ": the loop ran";
            }
        EXPECT_EQ(vm_translation_group_at(code, loop_end).steps, c.end_steps) << c.what;
        vm_code_free(code);
    }
    vm_reset();
    EXPECT_EQ(held->refcount, 1);
    vm_string_unref(held);
}

// A count summed into a null base that runs its passes whole at the loop's
// end: entered there, the end and the test run and the sum stops at its own
// position, as steps would.
TEST_F(VmTranslate, ACountSummedIntoANullBaseStopsAtTheSum)
{
    byte_buffer *code = assemble("top:  LOAD_MEM int32 r8, r4, 64\n" // 0000
                                 "      LOAD_IMM int32 r9, r0, 10\n" // 0008
                                 "      SET_LE int32 r8, r9\n"       // 0010
                                 "      BEQ uint8 r8, r0, out\n"     // 0014
                                 "      LOAD_MEM int32 r8, r4, 64\n" // 001c
                                 "      TO_INT64 int32 r8, r0\n"     // 0024
                                 "      ADD_MEM int64 r12, r8, 0\n"  // 0028
                                 "      INC_MEM int32 r4, r0, 64\n"  // 0030
                                 "      JUMP none r0, r0, top\n"     // 0038
                                 "out:  END\n");
    uint64_t sum_at = vm_static_area(1) + 200;
    std::string log[2];
    uint64_t r8[2], r9[2];
    int32_t counter[2];
    for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
        // A first run translates the loop and sums 0..10.
        vm_reset();
        *area_int32(64) = 0;
        memset(reinterpret_cast<void *>(uintptr_t(sum_at)), 0, 8);
        vm_state.registers[12] = sum_at;
        vm_run_steps(code, code->length);
        int64_t sum;
        memcpy(&sum, reinterpret_cast<void *>(uintptr_t(sum_at)), 8);
        EXPECT_EQ(sum, 55);
        *area_int32(64) = 3;
        vm_state.registers[12] = 0;
        log[by_steps] = run_from(code, 0x30, by_steps != 0);
        r8[by_steps] = vm_state.registers[8];
        r9[by_steps] = vm_state.registers[9];
        counter[by_steps] = *area_int32(64);
    }
    EXPECT_EQ(log[0], "error: @00000028 Probable access of object property before instantiation\n");
    EXPECT_EQ(log[1], log[0]);
    EXPECT_EQ(r8[0], r8[1]);
    EXPECT_EQ(r8[0], 4u) << "the count, widened before the sum";
    EXPECT_EQ(r9[0], r9[1]);
    EXPECT_EQ(counter[0], 4);
    EXPECT_EQ(counter[1], 4);
    vm_code_free(code);
}

// The stack pointer moved by an immediate, in each kind and both ways,
// alone and running on into what follows: the registers and the errors
// (at the move's own position) are those of steps.
TEST_F(VmTranslate, StackPointerMovesRunAsTheirSteps)
{
    struct move_case {
        const char *what;
        std::string code; // KIND stands for the kind of the moves
        bool fails;
    } cases[] = {
        {"reserve, drop and pop",
         "PUSH_IMM int32 r0, r0, 7\nPUSH_IMM int32 r0, r0, 9\nSUB_IMM KIND r7, r7, 8\nADD_IMM KIND r7, r7, "
         "12\n"
         "POP int32 r8, r0\nEND\n",
         false},
        {"a drop alone", "PUSH_IMM int32 r0, r0, 7\nPUSH_IMM int32 r0, r0, 9\nADD_IMM KIND r7, r7, 4\nEND\n",
         false},
        {"a drop past the top",
         "PUSH_IMM int32 r0, r0, 7\nADD_IMM KIND r7, r7, 8\nLOAD_IMM int32 r8, r0, 1\nEND\n", true},
        {"a reserve past the bottom", "LOAD_IMM int32 r8, r0, 2\nSUB_IMM KIND r7, r7, 1000000\nEND\n", true},
        {"a drop from another register",
         "MOVE uint64 r9, r7\nPUSH_IMM int32 r0, r0, 3\nADD_IMM KIND r7, r9, 0\nEND\n", false},
    };
    for (const char *kind : {"uint32", "int32", "uint64", "int64"}) {
        for (const move_case &c : cases) {
            std::string text = c.code;
            for (size_t at; (at = text.find("KIND")) != std::string::npos;) text.replace(at, 4, kind);
            byte_buffer *code = assemble(text);
            std::string log[2];
            uint64_t r7[2], r8[2];
            for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
                vm_reset();
                vm_state.registers[8] = 0;
                log[by_steps] = run_from(code, 0, by_steps != 0);
                r7[by_steps] = vm_state.registers[VM_R_SP];
                r8[by_steps] = vm_state.registers[8];
            }
            EXPECT_EQ(log[0], log[1]) << kind << " " << c.what;
            EXPECT_EQ(log[0].empty(), !c.fails) << kind << " " << c.what << ": " << log[0];
            EXPECT_EQ(r7[0], r7[1]) << kind << " " << c.what;
            EXPECT_EQ(r8[0], r8[1]) << kind << " " << c.what;
            vm_code_free(code);
        }
    }
}

// After a call its arguments are dropped and its result popped in one
// group: what it leaves (the registers, the stack pointer, a stack error at
// the failing member's position) is what steps leave, also when the run
// enters the group at the pop.
TEST_F(VmTranslate, DroppedArgumentsAndPoppedResultsRunAsTheirSteps)
{
    // (a second END, so that no group reaches the code's end: such a group
    // runs its members one by one)
    const std::string after = "      STORE_MEM int32 r4, r8, 64\n      END\n      END\n";
    const std::string kept = "LOAD_IMM int32 r8, r0, 0\nPOP int32 r8, r0\n" + after;
    const std::string two_pops = "ADD_IMM uint32 r7, r7, 4\nPOP int32 r9, r0\nPOP int32 r8, r0\n" + after;
    struct drop_case {
        const char *what;
        std::vector<int32_t> pushed; // before the run, the last on top
        std::string code;
        int32_t entry; // the pop's position, or 0
        bool fails;
    } cases[] = {
        {"one argument and the result",
         {5, 6},
         "ADD_IMM uint32 r7, r7, 4\nPOP int32 r8, r0\n" + after,
         0,
         false},
        {"two arguments, the result used at once",
         {5, 6, 7},
         "ADD_IMM uint32 r7, r7, 8\nPOP int32 r8, r0\nADD_IMM int32 r8, r8, 1\n" + after,
         0,
         false},
        {"a drop past the top", {5}, "ADD_IMM uint32 r7, r7, 8\nPOP int32 r8, r0\n" + after, 0, true},
        {"a pop at the top", {5}, "ADD_IMM uint32 r7, r7, 4\nPOP int32 r8, r0\n" + after, 0, true},
        {"a wide result", {5, 6, 7}, "ADD_IMM uint32 r7, r7, 4\nPOP int64 r8, r0\n" + after, 0, false},
        {"entry at the pop", {5, 6}, "ADD_IMM uint32 r7, r7, 4\nPOP int32 r8, r0\n" + after, 8, false},
        // The result kept on the stack across a next call: pushed back, then
        // popped again after r8 changed.
        {"a result pushed back",
         {5, 6},
         "ADD_IMM uint32 r7, r7, 4\nPOP int32 r8, r0\nPUSH int32 r8, r0\n" + kept,
         0,
         false},
        {"a wide result pushed back",
         {5, 6, 7},
         "ADD_IMM uint32 r7, r7, 4\nPOP int64 r8, r0\nPUSH int64 r8, r0\nLOAD_IMM int64 r8, r0, 0\nPOP int64 "
         "r8, r0\n" +
             after,
         0,
         false},
        {"a result pushed back from the top",
         {5},
         "ADD_IMM uint32 r7, r7, 4\nPOP int32 r8, r0\nPUSH int32 r8, r0\n" + kept,
         0,
         true},
        {"entry at the push back",
         {5, 6},
         "ADD_IMM uint32 r7, r7, 4\nPOP int32 r8, r0\nPUSH int32 r8, r0\n" + kept,
         12,
         false},
        {"r0 pushed after a pop into it",
         {5, 6},
         "ADD_IMM uint32 r7, r7, 4\nPOP int32 r0, r0\nPUSH int32 r0, r0\n" + kept,
         0,
         false},
        // The result, then the temporary kept under it across the call.
        {"a result and the temporary under it", {5, 6, 7}, two_pops, 0, false},
        {"both pops into one register",
         {5, 6, 7},
         "ADD_IMM uint32 r7, r7, 4\nPOP int32 r8, r0\nPOP int32 r8, r0\n" + after,
         0,
         false},
        {"the second pop past the top", {6, 7}, two_pops, 0, true},
        {"entry at the second pop", {5, 6, 7}, two_pops, 12, false},
        {"a wide result and temporary",
         {5, 6, 7, 8, 9},
         "ADD_IMM uint32 r7, r7, 4\nPOP int64 r9, r0\nPOP int64 r8, r0\n" + after,
         0,
         false},
    };
    for (const drop_case &c : cases) {
        byte_buffer *code = assemble(c.code);
        struct outcome {
            std::string log;
            uint64_t r7, r8, r9;
            int32_t stored;
        } got[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            vm_reset();
            vm_state.registers[8] = 0;
            vm_state.registers[9] = 0;
            *area_int32(64) = -1;
            for (int32_t v : c.pushed) vm_push_int32(v);
            testing::internal::CaptureStderr();
            if (c.entry) {
                // Translated whole first, so that the pop's group is known.
                vm_set_pc(0);
                vm_run_steps(code, 1);
                vm_set_pc(uint32_t(c.entry));
            } else {
                vm_set_pc(0);
            }
            if (by_steps) {
                for (int32_t i = 0; i < 100 && vm_step(code) != 0; i++) {
                }
            } else {
                vm_run_steps(code, code->length - c.entry);
            }
            outcome &o = got[by_steps];
            o.log = testing::internal::GetCapturedStderr();
            o.r7 = vm_state.registers[VM_R_SP];
            o.r8 = vm_state.registers[8];
            o.r9 = vm_state.registers[9];
            o.stored = *area_int32(64);
        }
        EXPECT_EQ(got[0].log, got[1].log) << c.what;
        EXPECT_EQ(got[0].log.empty(), !c.fails) << c.what << ": " << got[0].log;
        EXPECT_EQ(got[0].r7, got[1].r7) << c.what;
        EXPECT_EQ(got[0].r8, got[1].r8) << c.what;
        EXPECT_EQ(got[0].r9, got[1].r9) << c.what;
        EXPECT_EQ(got[0].stored, got[1].stored) << c.what;
        EXPECT_GE(vm_translation_group_at(code, 0).steps, 2) << c.what;
        vm_code_free(code);
    }
}

// A variable loaded and pushed (an argument) runs as one group in the
// width of its kind, on into what follows; a null base, a stack without
// room, a string held by the register, an entry at the push and a base of
// the stack pointer or of the register itself leave what the steps leave.
TEST_F(VmTranslate, VariablesPushedAsArgumentsRunAsTheirSteps)
{
    wstring *text = wstring_from_utf8("text");
    vm_string_ref(text); // kept alive across the runs
    // (pops and a store after, so that the pushed value is seen)
    const std::string after = "POP int64 r10, r0\nSTORE_MEM int64 r4, r10, 96\n";
    struct push_case {
        const char *what;
        std::string code;
        int32_t room;  // bytes from the stack's base to the stack pointer at the start
        int32_t entry; // the position run from after the whole code was translated, or 0
        bool fails;
    } cases[] = {
        {"int32", "LOAD_MEM int32 r8, r4, 72\nPUSH int32 r8, r0\nLOAD_IMM int32 r8, r0, 5\n" + after, 64, 0,
         false},
        {"uint8 into a wide register", "LOAD_MEM uint8 r8, r4, 73\nPUSH uint8 r8, r0\nPOP uint8 r9, r0\n", 64,
         0, false},
        {"int16", "LOAD_MEM int16 r8, r4, 74\nPUSH int16 r8, r0\nPOP int16 r9, r0\n", 64, 0, false},
        {"real64", "LOAD_MEM real64 r8, r4, 80\nPUSH real64 r8, r0\n" + after, 64, 0, false},
        {"an object", "LOAD_MEM object r8, r4, 88\nPUSH object r8, r0\n" + after, 64, 0, false},
        {"two arguments and a call's slot",
         "PUSH int32 r0, r0\nLOAD_MEM int32 r8, r4, 72\nPUSH int32 r8, r0\nLOAD_MEM int32 r9, r4, 76\nPUSH "
         "int32 r9, r0\n" +
             after + "POP int32 r11, r0\n",
         64, 0, false},
        {"a null base", "LOAD_MEM int32 r8, r11, 72\nPUSH int32 r8, r0\n" + after, 64, 0, true},
        {"no room for the push", "LOAD_MEM int32 r8, r4, 72\nPUSH int32 r8, r0\n" + after, 2, 0, true},
        {"no room for a wide push", "LOAD_MEM int64 r8, r4, 80\nPUSH int64 r8, r0\n" + after, 6, 0, true},
        {"room for the first push only",
         "LOAD_MEM int32 r8, r4, 72\nPUSH int32 r8, r0\nLOAD_MEM int32 r9, r4, 76\nPUSH int32 r9, r0\n", 4, 0,
         true},
        {"a string held by the register",
         "LOAD_MEM string r8, r4, 128\nLOAD_MEM int32 r8, r4, 72\nPUSH int32 r8, r0\n" + after, 64, 0, false},
        {"entry at the push", "LOAD_MEM int32 r8, r4, 72\nPUSH int32 r8, r0\n" + after, 64, 8, false},
        {"a slot of the stack pushed again",
         "PUSH_IMM int32 r0, r0, 9\nLOAD_MEM int32 r8, r7, 0\nPUSH int32 r8, r0\n" + after, 64, 0, false},
        {"the register its own base",
         "MOVE uint64 r8, r4\nLOAD_MEM uint64 r8, r8, 80\nPUSH uint64 r8, r0\n" + after, 64, 0, false},
    };
    auto *field = reinterpret_cast<wstring **>(area_int32(128));
    for (const push_case &c : cases) {
        std::string logs[2];
        uint64_t regs[2][4], sp[2], stored[2];
        int32_t counts[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            byte_buffer *code = assemble(c.code + "END\nEND\n");
            vm_reset();
            vm_string_ref(text); // the field's
            *field = text;
            *area_int32(72) = -123456;
            *area_int32(76) = 77;
            *reinterpret_cast<double *>(area_int32(80)) = -2.5;
            *reinterpret_cast<uint64_t *>(area_int32(88)) = 0x123456789abcull;
            *reinterpret_cast<uint64_t *>(area_int32(96)) = 0;
            vm_state.registers[VM_R_SP] = vm_stack_base() + uint64_t(c.room);
            for (int32_t r = 8; r < 12; r++)
                vm_state.registers[r] = 0x5555555555555555ull * uint64_t(r != 11);
            memset(reinterpret_cast<void *>(uintptr_t(vm_stack_base())), 0, VM_STACK_SIZE);
            vm_translation_hot_after = by_steps ? INT32_MAX : 1;
            if (!by_steps) translate_from(code, 0);
            if (!by_steps && c.entry) {
                EXPECT_GE(vm_translation_group_at(code, uint32_t(c.entry) - 8).steps, 2) << c.what;
            }
            if (!by_steps && !c.entry && c.room == 64 && c.code.rfind("LOAD_MEM int", 0) == 0) {
                EXPECT_GE(vm_translation_group_at(code, 0).steps, 3) << c.what << ": on into what follows";
            }
            logs[by_steps] = run_from(code, uint32_t(c.entry), false);
            for (int32_t r = 0; r < 4; r++) regs[by_steps][r] = vm_state.registers[8 + r];
            sp[by_steps] = vm_state.registers[VM_R_SP];
            stored[by_steps] = *reinterpret_cast<uint64_t *>(area_int32(96));
            vm_reset();
            counts[by_steps] = text->refcount;
            vm_string_unref(*field);
            *field = nullptr;
            vm_code_free(code);
        }
        EXPECT_EQ(logs[0], logs[1]) << c.what;
        EXPECT_EQ(logs[0].empty(), !c.fails) << c.what << ": " << logs[0];
        for (int32_t r = 0; r < 4; r++) EXPECT_EQ(regs[0][r], regs[1][r]) << c.what << " r" << 8 + r;
        EXPECT_EQ(sp[0], sp[1]) << c.what;
        EXPECT_EQ(stored[0], stored[1]) << c.what;
        EXPECT_EQ(counts[0], counts[1]) << c.what;
    }
    vm_string_unref(text);
}

// A run of a given length ends where the advances of its steps add up to
// it, also when a jump, a call or a taken branch goes to a known position
// at or past that end: PC and the registers are those of steps.
TEST_F(VmTranslate, ARunEndsAtItsLengthAcrossKnownTargets)
{
    const std::string codes[] = {
        "      JUMP none r0, r0, on\n      LOAD_IMM int32 r8, r0, 5\non:   LOAD_IMM int32 r9, r0, 1\n"
        "      ADD_IMM int32 r8, r8, 1\n      END\n",
        "      CALL none r0, r0, f\n      ADD_IMM int32 r8, r8, 2\n      END\nf:    LOAD_IMM int32 r9, r0, "
        "3\n"
        "      RET\n",
        "      LOAD_IMM int32 r9, r0, 2\n      SET_LT int32 r8, r9\n      BNE uint8 r8, r0, on\n"
        "      LOAD_IMM int32 r8, r0, 7\non:   ADD_IMM int32 r8, r8, 4\n      END\n",
    };
    for (const std::string &text : codes) {
        byte_buffer *code = assemble(text);
        for (int64_t remaining = 1; remaining <= code->length + 8; remaining++) {
            uint32_t pc[2];
            uint64_t r8[2], r9[2];
            for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
                vm_reset();
                vm_state.registers[8] = 0;
                vm_state.registers[9] = 0;
                vm_set_pc(0);
                if (by_steps) {
                    for (int64_t left = remaining; left > 0;) {
                        int32_t advance = vm_step(code);
                        if (advance == 0) break;
                        left -= advance;
                    }
                } else {
                    vm_run_steps(code, remaining);
                }
                pc[by_steps] = vm_pc();
                r8[by_steps] = vm_state.registers[8];
                r9[by_steps] = vm_state.registers[9];
            }
            EXPECT_EQ(pc[0], pc[1]) << text << "remaining " << remaining;
            EXPECT_EQ(r8[0], r8[1]) << text << "remaining " << remaining;
            EXPECT_EQ(r9[0], r9[1]) << text << "remaining " << remaining;
        }
        vm_code_free(code);
    }
}

// Chained and merged instructions that fail stop at their own position,
// with the instructions before them done, as steps would.
TEST_F(VmTranslate, AFailingInstructionOfAChainStopsAtItsPosition)
{
    // (each program ends with a second END: a group reaching the code's end
    // runs its members one by one)
    struct fail_case {
        const char *what;
        std::string code;
        std::string log;
        uint64_t r8;
    } cases[] = {
        {"a store into a null base after a load",
         "MOVE int64 r11, r0\nLOAD_IMM int32 r8, r0, 5\nSTORE_MEM int32 r11, r8, 16\nEND\nEND\n",
         "error: @0000000c Probable access of object property before instantiation\n", 5},
        {"a pop of an empty stack after a load", "LOAD_IMM int32 r8, r0, 6\nPOP int32 r9, r0\nEND\nEND\n",
         "error: @00000008 Stack underflow\n", 6},
        {"a load, its widening and a sum into a null base",
         "MOVE int64 r11, r0\nLOAD_MEM int32 r8, r4, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r11, r8, "
         "16\nEND\nEND\n",
         "error: @00000010 Probable access of object property before instantiation\n", uint64_t(int64_t(-2))},
        {"a load, its widening to real64 and a sum into a null base",
         "MOVE int64 r11, r0\nLOAD_MEM int32 r8, r4, 64\nTO_REAL64 int32 r8, r0\nADD_MEM real64 r11, r8, "
         "16\nEND\nEND\n",
         "error: @00000010 Probable access of object property before instantiation\n", 0xc000000000000000ull},
        {"a load from a null base before its widening and sum",
         "MOVE int64 r11, r0\nLOAD_MEM int32 r8, r11, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r4, r8, "
         "16\nEND\nEND\n",
         "error: @00000004 Probable access of object property before instantiation\n", 0},
        {"a load and a sum on one null base",
         "MOVE int64 r11, r0\nLOAD_MEM int32 r8, r11, 64\nTO_INT64 int32 r8, r0\nADD_MEM int64 r11, r8, "
         "16\nEND\nEND\n",
         "error: @00000004 Probable access of object property before instantiation\n", 0},
        {"a widening and a sum into a null base",
         "MOVE int64 r11, r0\nLOAD_IMM int32 r8, r0, 7\nTO_REAL64 int32 r8, r0\nADD_MEM real64 r11, r8, "
         "16\nEND\nEND\n",
         "error: @00000010 Probable access of object property before instantiation\n", 0x401c000000000000ull},
        {"a bad byte after a load", "LOAD_IMM int32 r8, r0, 9\n", "error: @00000008 Invalid instruction\n",
         9},
        {"a remainder by zero after a division, chained",
         "LOAD_IMM int32 r8, r0, 9\nLOAD_IMM int32 r9, r0, 2\nDIV int32 r8, r9\nMOD int32 r8, r0\n"
         "LOAD_IMM int32 r8, r0, 1\nEND\nEND\n",
         "error: @00000014 Integer division by zero\n", 4},
        {"a division overflow heading a chain",
         "LOAD_IMM int64 r8, r0, 0x8000000000000000\nLOAD_IMM int64 r9, r0, -1\nDIV int64 r8, r9\n"
         "LOAD_IMM int64 r8, r0, 1\nEND\nEND\n",
         "error: @00000018 Integer division overflow\n", 0x8000000000000000ull},
    };
    for (const fail_case &c : cases) {
        byte_buffer *code = assemble(c.code);
        if (std::string(c.what).find("bad byte") != std::string::npos) {
            uint8_t bad = 0xFF;
            buffer_append(code, &bad, 1);
        }
        *area_int32(64) = -2;
        vm_state.registers[8] = 0;
        testing::internal::CaptureStderr();
        vm_run_main(code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.what;
        EXPECT_EQ(vm_state.registers[8], c.r8) << c.what;
        vm_reset();
        vm_state.registers[8] = 0;
        EXPECT_EQ(run_steps(code, 0), c.log) << c.what << " by steps";
        EXPECT_EQ(vm_state.registers[8], c.r8) << c.what << " by steps";
        vm_code_free(code);
    }
}

// Runs 300 passes of a loop body of kind k (starting at 0x1c, with the
// variables at 72, 80 and 88) as the main program and by steps, and enters
// it at each of its instructions: the registers and variables are those of
// as many steps at every pump and at the end; the body's first record runs
// at least chain_steps instructions.
void expect_loop_runs_as_steps(const std::string &k, const std::string &body, int32_t chain_steps)
{
    // 300 passes of the body, counted at 64 (the loop's test at 0000).
    byte_buffer *code = assemble("top:  LOAD_MEM int32 r14, r4, 64\n"
                                 "      LOAD_IMM int32 r15, r0, 300\n"
                                 "      SET_LT int32 r14, r15\n"
                                 "      BEQ uint8 r14, r0, out\n" +
                                 body +
                                 "      INC_MEM int32 r4, r0, 64\n"
                                 "      JUMP none r0, r0, top\n"
                                 "out:  END\n");
    using snapshot = std::array<uint64_t, 12>; // pc, r8-r15, the variables at 72, 80, 88
    static std::vector<snapshot> *into = nullptr;
    static void (*take)() = [] {
        snapshot s{vm_pc()};
        for (int32_t r = 8; r < 16; r++) s[size_t(r - 7)] = vm_state.registers[r];
        memcpy(&s[9], area_int32(72), 24);
        into->push_back(s);
    };
    auto start = [] {
        vm_reset();
        memset(area_int32(64), 0, 32);
        for (int32_t r = 8; r < 16; r++) vm_state.registers[r] = 0;
    };
    std::vector<snapshot> got[2];
    for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
        start();
        into = &got[by_steps];
        run_taking(code, by_steps != 0, take);
        take();
    }
    EXPECT_EQ(*area_int32(64), 300) << k;
    EXPECT_GT(got[0].size(), 5u) << k;
    EXPECT_EQ(got[0], got[1]) << k;
    EXPECT_GE(vm_translation_group_at(code, 0x1c).steps, chain_steps) << k << ": the body runs as one chain";
    // Entered at each instruction of the body with the machine as a
    // pass left it, once as a block and once by steps.
    opcode_instruction ins;
    uint32_t loop_end = last_position_of(code, OP_INC_MEM);
    for (int32_t at = 0x1c, n; uint32_t(at) < loop_end; at += n) {
        n = opcode_decode(code->data, code->length, at, &ins);
        ASSERT_GT(n, 0);
        std::vector<snapshot> ends[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            start();
            *area_int32(64) = 299;
            for (int32_t r = 8; r < 16; r++) vm_state.registers[r] = 0x4000000000000003ull * uint64_t(r);
            into = &ends[by_steps];
            EXPECT_EQ(run_from(code, uint32_t(at), by_steps != 0), "") << k << " at " << at;
            take();
        }
        EXPECT_EQ(ends[0], ends[1]) << k << " entered at " << at;
    }
    vm_code_free(code);
}

// The arithmetic (integer division and remainder too), compares,
// conversions and memory arithmetic of every number kind run as chains
// (each instruction going straight on into the next) in a loop: at every
// pump of the main program the registers and the variables are those of as
// many steps, and a block entered at any of the instructions leaves what
// steps from there leave.
TEST_F(VmTranslate, ChainsOfArithmeticRunAsTheirSteps)
{
    struct kind_case {
        int32_t kind;
        const char *a, *b; // the operands' immediates
        std::string body;  // what the kind runs besides the shared part
    } cases[] = {
        {KIND_INT8, "0x7d", "0x3",
         "MOD int8 r10, r9\n"
         "MUL int8 r8, r9\nOR int8 r8, r9\nXOR int8 r10, r8\nNOT int8 r10, r0\n"
         "SHL int8 r10, r9\nSHR int8 r11, r9\nTO_UINT16 int8 r11, r0\n"},
        {KIND_INT16, "0x7ffd", "0x5",
         "DIV int16 r11, r9\nMOD int16 r10, r9\n"
         "MUL int16 r8, r9\nXOR int16 r10, r8\nSHR int16 r10, r9\n"
         "TO_INT8 int16 r10, r0\nTO_REAL32 int16 r11, r0\n"},
        {KIND_INT32, "0x7ffffff0", "0x7",
         "DIV int32 r11, r9\nMOD int32 r10, r9\n"
         "MUL int32 r8, r9\nOR int32 r8, r9\nNOT int32 r10, r0\n"
         "SHL int32 r10, r9\nTO_INT64 int32 r10, r0\nTO_REAL64 int32 r11, r0\n"},
        {KIND_INT64, "0x7ffffffffffffff0", "0x9",
         "DIV int64 r11, r9\nMOD int64 r10, r9\n"
         "MUL int64 r8, r9\nXOR int64 r10, r8\nSHR int64 r10, r9\n"
         "TO_INT32 int64 r10, r0\nTO_UINT8 int64 r11, r0\n"},
        {KIND_UINT8, "0xfe", "0x3",
         "DIV uint8 r11, r9\nMOD uint8 r10, r9\n"
         "MUL uint8 r8, r9\nOR uint8 r10, r9\nSHL uint8 r10, r9\n"
         "TO_INT32 uint8 r10, r0\n"},
        {KIND_UINT16, "0xfffe", "0x3",
         "DIV uint16 r11, r9\nMOD uint16 r10, r9\n"
         "MUL uint16 r8, r9\nXOR uint16 r10, r9\nNOT uint16 r10, r0\n"
         "TO_REAL64 uint16 r11, r0\n"},
        {KIND_UINT32, "0xfffffffe", "0x3",
         "DIV uint32 r11, r9\nMOD uint32 r10, r9\n"
         "MUL uint32 r8, r9\nOR uint32 r8, r9\nSHR uint32 r10, r9\n"
         "TO_INT64 uint32 r10, r0\nTO_UINT64 uint32 r11, r0\n"},
        {KIND_UINT64, "0xfffffffffffffffe", "0x3",
         "DIV uint64 r11, r9\nMOD uint64 r10, r9\n"
         "MUL uint64 r8, r9\nXOR uint64 r10, r8\nNOT uint64 r10, r0\n"
         "TO_REAL32 uint64 r11, r0\n"},
        {KIND_REAL32, "0x3fc00000", "0x40400000",
         "MUL real32 r8, r9\nDIV real32 r10, r9\nMOD real32 r10, r9\n"
         "TO_INT32 real32 r11, r0\nTO_REAL64 real32 r10, r0\n"},
        {KIND_REAL64, "0x3ff8000000000000", "0x4008000000000000",
         "MUL real64 r8, r9\nDIV real64 r10, r9\nMOD real64 r10, r9\nDIV real64 r11, r0\n"
         "TO_INT64 real64 r11, r0\nTO_REAL32 real64 r10, r0\nTO_UINT16 real64 r8, r0\n"},
    };
    for (const kind_case &c : cases) {
        const std::string k = vm_asm_kind_names[c.kind];
        const std::string body = "      LOAD_IMM " + k + " r8, r0, " + c.a +
                                 "\n" // 001c
                                 "      LOAD_IMM " +
                                 k + " r9, r0, " + c.b +
                                 "\n"
                                 "      LOAD_MEM " +
                                 k +
                                 " r10, r4, 72\n"
                                 "      ADD " +
                                 k +
                                 " r10, r8\n"
                                 "      SUB " +
                                 k +
                                 " r10, r9\n"
                                 "      ADD_IMM " +
                                 k + " r11, r10, " + c.b +
                                 "\n"
                                 "      SUB_IMM " +
                                 k + " r11, r11, " + c.a + "\n" + c.body + "      INC_MEM " + k +
                                 " r4, r0, 72\n"
                                 "      ADD_MEM " +
                                 k +
                                 " r4, r10, 72\n"
                                 "      SUB_MEM " +
                                 k +
                                 " r4, r9, 80\n"
                                 "      DEC_MEM " +
                                 k +
                                 " r4, r0, 80\n"
                                 "      NEG " +
                                 k +
                                 " r9, r0\n"
                                 "      MOVE " +
                                 k +
                                 " r12, r10\n"
                                 "      SET_LT " +
                                 k +
                                 " r12, r9\n"
                                 "      MOVE " +
                                 k +
                                 " r13, r10\n"
                                 "      SET_NE " +
                                 k +
                                 " r13, r8\n"
                                 "      SET_GE " +
                                 k +
                                 " r10, r11\n"
                                 "      STORE_MEM " +
                                 k + " r4, r11, 88\n";
        expect_loop_runs_as_steps(k, body, 20);
    }
}

// The text with each " K " naming the kind k.
std::string with_kind(std::string text, const std::string &k)
{
    for (size_t at = text.find(" K "); at != std::string::npos; at = text.find(" K ", at))
        text.replace(at + 1, 1, k);
    return text;
}

// Variables as the second operand of arithmetic (a real one also as a
// divisor), two variables combined, and variables compared before a
// branch, in every number kind: the same as steps (see
// expect_loop_runs_as_steps).
TEST_F(VmTranslate, VariablesAsOperandsRunAsTheirSteps)
{
    for (int32_t kind = KIND_INT8; kind <= KIND_REAL64; kind++) {
        std::string body = "      LOAD_IMM K r8, r0, 3\n"
                           "      LOAD_IMM K r9, r0, 2\n"
                           "      INC_MEM K r4, r0, 72\n"
                           "      ADD_MEM K r4, r9, 88\n"
                           "      LOAD_MEM K r10, r4, 72\n"
                           "      LOAD_MEM K r12, r4, 80\n"
                           "      SUB K r10, r12\n"
                           "      LOAD_MEM K r13, r4, 88\n"
                           "      MUL K r8, r13\n"
                           "      LOAD_MEM K r12, r4, 72\n"
                           "      ADD K r13, r12\n"
                           "      LOAD_MEM K r11, r4, 88\n"
                           "      SUB K r11, r10\n";
        if (kind == KIND_REAL32 || kind == KIND_REAL64)
            body += "      LOAD_MEM K r12, r4, 72\n      DIV K r11, r12\n";
        body += "      STORE_MEM K r4, r8, 80\n"
                "      LOAD_MEM K r12, r4, 88\n"
                "      SET_LE K r13, r12\n"
                "      BEQ uint8 r13, r0, past\n"
                "      INC_MEM K r4, r0, 80\n"
                "past: LOAD_MEM K r12, r4, 72\n"
                "      SET_GT K r12, r9\n"
                "      BNE uint8 r12, r0, on\n"
                "      DEC_MEM K r4, r0, 88\n"
                "on:   NOP\n"
                "      LOAD_MEM K r10, r4, 80\n"
                "      LOAD_MEM K r12, r4, 88\n"
                "      SET_LT K r12, r10\n"
                "      BNE uint8 r12, r0, two\n"
                "      INC_MEM K r4, r0, 72\n"
                "two:  NOP\n";
        const std::string k = vm_asm_kind_names[kind];
        expect_loop_runs_as_steps(k, with_kind(body, k), 15);
    }
}

// Constants as the second operand of arithmetic, also of a variable just
// loaded, integer division and remainder by constants among them, in every
// number kind; a division by a constant 0 or -1 fails where steps fail.
TEST_F(VmTranslate, ConstantsAsOperandsRunAsTheirSteps)
{
    for (int32_t kind = KIND_INT8; kind <= KIND_REAL64; kind++) {
        bool real = kind == KIND_REAL32 || kind == KIND_REAL64;
        std::string body = "      LOAD_MEM K r10, r4, 72\n"
                           "      LOAD_IMM K r11, r0, 5\n"
                           "      INC_MEM K r4, r0, 72\n"
                           "      LOAD_IMM K r12, r0, 3\n"
                           "      MUL K r11, r12\n"
                           "      LOAD_IMM K r13, r0, 9\n"
                           "      ADD K r10, r13\n"
                           "      LOAD_IMM K r12, r0, 2\n"
                           "      SUB K r11, r12\n";
        body +=
            real
                ? "      LOAD_IMM K r12, r0, 0x40000000\n      DIV K r10, r12\n"
                  "      LOAD_MEM K r12, r4, 80\n      LOAD_IMM K r13, r0, 0x40400000\n      DIV K r12, r13\n"
                : "      LOAD_IMM K r12, r0, 3\n      DIV K r10, r12\n"
                  "      LOAD_IMM K r13, r0, 7\n      MOD K r11, r13\n"
                  "      LOAD_MEM K r12, r4, 80\n      LOAD_IMM K r13, r0, 6\n      MOD K r12, r13\n";
        // a variable and a constant
        body += "      LOAD_MEM K r13, r4, 88\n      LOAD_IMM K r9, r0, 3\n      MUL K r13, r9\n";
        body += "      ADD_MEM K r4, r10, 80\n"
                "      ADD_MEM K r4, r11, 88\n";
        const std::string k = vm_asm_kind_names[kind];
        expect_loop_runs_as_steps(k, with_kind(body, k), 10);
        if (real) continue;
        // The most negative value of a signed kind (by -1 it overflows at 32
        // and 64 bits), a plain one of an unsigned kind.
        static const char *const dividends[] = {"-128", "-32768", "-2147483648", "-9223372036854775808",
                                                "200",  "200",    "200",         "200"};
        bool is_signed = kind <= KIND_INT64;
        for (const char *divisor : {"0", "-1"}) {
            if (!is_signed && divisor[0] == '-') continue;
            for (const char *op : {"DIV", "MOD"}) {
                std::string text =
                    with_kind(std::string("LOAD_IMM K r8, r0, ") + dividends[kind - KIND_INT8] +
                                  "\nLOAD_IMM K r9, r0, " + divisor + "\n" + op +
                                  " K r8, r9\nSTORE_MEM K r4, r8, 72\nEND\n",
                              k);
                byte_buffer *code = assemble(text);
                std::string logs[2];
                uint64_t r8[2];
                for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
                    vm_reset();
                    logs[by_steps] = run_from(code, 0, by_steps != 0);
                    r8[by_steps] = vm_state.registers[8];
                }
                EXPECT_EQ(logs[0], logs[1]) << k << " " << op << " by " << divisor;
                if (divisor[0] == '0') {
                    EXPECT_NE(logs[0], "") << k << " " << op << " by 0 fails";
                }
                EXPECT_EQ(r8[0], r8[1]) << k << " " << op << " by " << divisor;
                vm_code_free(code);
            }
        }
    }
}

// Two variables combined, as code generation writes them: both loaded
// (from the area's numbers, which random bodies leave NaNs, infinities and
// wrapped integers in), then an operation on the first (an integer
// division or remainder among them, by 0 now and then), or a compare of
// the two in either order and its branch; now and then the second's base
// is null. Labels are "vN".
std::string two_variables(const std::function<uint32_t()> &next, int32_t *labels)
{
    const char *const kinds[] = {"int8",   "int16",  "int32",  "int64",  "uint8",
                                 "uint16", "uint32", "uint64", "real32", "real64"};
    const std::string k = kinds[next() % 10];
    const bool real = k[0] == 'r';
    auto reg = [&] { return "r" + std::to_string(10 + next() % 6); };
    auto offset = [&] { return std::to_string(72 + next() % 41); };
    std::string x = reg(), t = reg();
    while (t == x) t = reg();
    std::string base = "r4";
    if (next() % 25 == 0) {
        base = "r9";
        x = x == "r9" ? "r10" : x;
    }
    std::string text = "LOAD_IMM uint64 r9, r0, 0\nLOAD_MEM " + k + " " + x + ", r4, " + offset() + "\n" +
                       "LOAD_MEM " + k + " " + t + ", " + base + ", " + offset() + "\n";
    if (!real && next() % 5 == 0) {
        // x's division or remainder by t, t stored first: a divisor other
        // than 0 mostly (1, 3, -1, the width's top bit), 0 now and then.
        const int32_t width = k.find("64") != std::string::npos   ? 64
                              : k.find("32") != std::string::npos ? 32
                              : k.find("16") != std::string::npos ? 16
                                                                  : 8;
        const uint64_t all = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
        const uint64_t divisors[] = {1, 3, all, uint64_t(1) << (width - 1), 0};
        char divisor[24];
        snprintf(divisor, sizeof divisor, "0x%llx",
                 static_cast<unsigned long long>(divisors[next() % (next() % 6 ? 4 : 5)]));
        const std::string at = offset();
        text = "LOAD_IMM " + k + " " + t + ", r0, " + divisor + "\nSTORE_MEM " + k + " r4, " + t + ", " + at +
               "\n" + text.substr(0, text.rfind("LOAD_MEM")) + "LOAD_MEM " + k + " " + t + ", " + base +
               ", " + at + "\n";
        return text + (next() % 2 ? "DIV " : "MOD ") + k + " " + x + ", " + t + "\n";
    }
    if (next() % 2) {
        const char *const ops[] = {"ADD ", "SUB ", "MUL ", "DIV "};
        text += ops[next() % (real ? 4 : 3)] + k + " " + x + ", " + t + "\n";
        if (next() % 2) text += "STORE_MEM " + k + " r4, " + x + ", " + offset() + "\n";
        return text;
    }
    const char *const compares[] = {"SET_EQ ", "SET_NE ", "SET_LT ", "SET_LE ", "SET_GT ", "SET_GE "};
    const bool swapped = next() % 2;
    const std::string flag = swapped ? t : x, label = "v" + std::to_string((*labels)++);
    text += compares[next() % 6] + k + " " + flag + ", " + (swapped ? x : t) + "\n";
    text += std::string(next() % 2 ? "BEQ" : "BNE") + " uint8 " + flag + ", r0, " + label + "\n";
    text += "INC_MEM int32 r4, r0, " + offset() + "\n" + label + ": NOP\n";
    return text;
}

// Two variables divided (and taken the remainder of) in every integer
// kind: by 0, and the most negative value of a 32- or 64-bit signed kind
// by -1, fail where steps fail, with what the loads before the division
// left; other divisions (smaller kinds by -1 wrap) give the steps' results.
TEST_F(VmTranslate, TwoVariablesDividedFailWhereStepsFail)
{
    static const char *const dividends[] = {"-128", "-32768", "-2147483648", "-9223372036854775808",
                                            "200",  "200",    "200",         "200"};
    for (int32_t kind = KIND_INT8; kind <= KIND_UINT64; kind++) {
        const std::string k = vm_asm_kind_names[kind];
        for (const char *divisor : {"0", "-1", "7"}) {
            if (kind > KIND_INT64 && divisor[0] == '-') continue;
            for (const char *op : {"DIV", "MOD"}) {
                byte_buffer *code =
                    assemble(with_kind(std::string("LOAD_IMM K r8, r0, ") + dividends[kind - KIND_INT8] +
                                           "\nSTORE_MEM K r4, r8, 72\nLOAD_IMM K r9, r0, " + divisor +
                                           "\nSTORE_MEM K r4, r9, 80\n"
                                           "LOAD_IMM uint64 r10, r0, 5\n"
                                           "LOAD_IMM uint64 r11, r0, 6\n"
                                           "LOAD_MEM K r10, r4, 72\n"
                                           "LOAD_MEM K r11, r4, 80\n" +
                                           op + " K r10, r11\nSTORE_MEM K r4, r10, 88\nEND\n",
                                       k));
                std::string logs[2];
                std::array<uint64_t, 3> ends[2];
                for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
                    vm_reset();
                    memset(area_int32(72), 0, 24);
                    logs[by_steps] = run_from(code, 0, by_steps != 0);
                    uint64_t stored;
                    memcpy(&stored, area_int32(88), 8);
                    ends[by_steps] = {vm_state.registers[10], vm_state.registers[11], stored};
                }
                EXPECT_EQ(logs[0], logs[1]) << k << " " << op << " by " << divisor;
                // (int8 and int16 are divided widened, and wrap)
                const bool fails =
                    divisor[0] == '0' || (divisor[0] == '-' && (kind == KIND_INT32 || kind == KIND_INT64));
                EXPECT_EQ(logs[0].empty(), !fails) << k << " " << op << " by " << divisor;
                EXPECT_EQ(ends[0], ends[1]) << k << " " << op << " by " << divisor;
                vm_code_free(code);
            }
        }
    }
}

// Random bodies (numbers, reals with NaNs, strings held in the registers a
// group loads into) with two variables combined among them run on the
// records' handlers as their decoded steps do: the same state at every pump
// and at the end, the same logs.
// One to three variables of a kind loaded and pushed (as arguments are),
// then popped into other registers; the base is null now and then.
std::string pushed_variables(const std::function<uint32_t()> &next)
{
    const char *const kinds[] = {"int8",   "int16",  "int32",  "int64",  "uint8", "uint16",
                                 "uint32", "uint64", "real32", "real64", "object"};
    const std::string k = kinds[next() % 11];
    const int32_t count = 1 + int32_t(next() % 3);
    std::string text = "LOAD_IMM uint64 r9, r0, 0\n", pops;
    for (int32_t i = 0; i < count; i++) {
        const std::string x = "r" + std::to_string(10 + next() % 6);
        const std::string base = next() % 20 == 0 ? "r9" : "r4";
        text += "LOAD_MEM " + k + " " + x + ", " + base + ", " + std::to_string(72 + next() % 41) + "\n";
        text += "PUSH " + k + " " + x + ", r0\n";
        pops += "POP " + k + " r" + std::to_string(10 + next() % 6) + ", r0\n";
    }
    return text + pops;
}

TEST_F(VmTranslate, RandomBodiesWithTwoVariablesRunAsTheirSteps)
{
    std::mt19937 random(20261220);
    auto next = [&] { return uint32_t(random()); };
    int32_t stopped = 0;
    for (int32_t n = 0; n < 120; n++) {
        int32_t labels = 0;
        std::string body;
        for (int32_t part = 0; part < 3; part++) {
            // (each part's own labels)
            body += std::regex_replace(vm_loop_body(next, n % 5, n % 3 == 0), std::regex("\\bl([0-9]+)"),
                                       "p" + std::to_string(part) + "l$1");
            for (int32_t i = 1 + int32_t(next() % 3); i > 0; i--) body += two_variables(next, &labels);
            if (next() % 2) body += pushed_variables(next);
        }
        SCOPED_TRACE(body);
        vm_loop_runs runs;
        std::string error;
        ASSERT_TRUE(vm_loop_run_both(body, n % 4 == 0 ? 10 + int32_t(next() % 6) : 0, &runs, &error))
            << error;
        // (a null base stops the run at its first pass)
        if (runs.logged[0].empty()) {
            EXPECT_GT(runs.states[0].size(), 2u);
        }
        EXPECT_EQ(runs.states[0], runs.states[1]);
        EXPECT_EQ(runs.logged[0], runs.logged[1]);
        if (HasFailure()) break;
        stopped += !runs.logged[0].empty();
    }
    EXPECT_GT(stopped, 3) << "null bases among them";
}

// By-name arithmetic on a property changes the field; a property with a
// setter has the setter run after each change, as a step does.
int32_t setter_calls;
void count_setter(object_header *)
{
    setter_calls++;
}
constexpr int32_t ARITH_PLAIN_TYPE = 177;
constexpr int32_t ARITH_SETTER_TYPE = 178;

TEST_F(VmTranslate, ByNameArithmeticRunsTheSetter)
{
    int32_t level = property_atom("arith_level");
    register_probe_class(ARITH_PLAIN_TYPE, "arith_plain");
    register_probe_class(ARITH_SETTER_TYPE, "arith_setter");
    register_property("arith_level", ARITH_PLAIN_TYPE, int32_t(offsetof(cached_probe, base_speed)),
                      TYPE_INT32, nullptr, 0);
    register_property("arith_level", ARITH_SETTER_TYPE, int32_t(offsetof(cached_probe, base_speed)),
                      TYPE_INT32, count_setter, 0);
    char text[200];
    snprintf(text, sizeof text,
             "LOAD_IMM int32 r9, r0, 10\nINC_MEM int32 r6, r0, %d\nADD_MEM int32 r6, r9, %d\n"
             "DEC_MEM int32 r6, r0, %d\nSUB_MEM int32 r6, r9, %d\nINC_MEM int32 r6, r0, %d\nEND\n",
             level, level, level, level, level);
    byte_buffer *code = assemble(text);
    struct arith_case {
        const char *what;
        int32_t type;
        int32_t setter_calls;
    } cases[] = {{"no setter", ARITH_PLAIN_TYPE, 0}, {"a setter", ARITH_SETTER_TYPE, 5}};
    for (const arith_case &c : cases) {
        cached_probe o{};
        o.header.type_id = c.type;
        o.header.cls = find_class(c.type);
        o.base_speed = 100;
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            setter_calls = 0;
            o.base_speed = 100;
            vm_reset();
            vm_state.registers[VM_R_SELF] = uint64_t(reinterpret_cast<uintptr_t>(&o));
            if (by_steps) {
                testing::internal::CaptureStderr();
                for (int32_t i = 0; i < 20 && vm_step(code) != 0; i++) {
                }
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
            } else {
                EXPECT_EQ(run_block(code, 0), "") << c.what;
            }
            EXPECT_EQ(o.base_speed, 101) << c.what << (by_steps ? " by steps" : "");
            EXPECT_EQ(setter_calls, c.setter_calls) << c.what << (by_steps ? " by steps" : "");
        }
    }
    vm_code_free(code);
}

// A loop that calls a method with the count as its argument; the method
// adds it up at 100 and divides 1000 by (fail - argument), so the call with
// the argument `fail` stops at the DIV (at 0061).
std::string hot_loop_code(int32_t limit, int32_t fail)
{
    return "      LOAD_IMM int32 r9, r0, " + std::to_string(limit) +
           "\n"                               // 0000
           "top:  ADD_IMM int32 r8, r8, 1\n"  // 0008
           "      PUSH int32 r8, r0\n"        // 0010
           "      CALL none r0, r0, f\n"      // 0014
           "      ADD_IMM uint32 r7, r7, 4\n" // 001c
           "      MOVE int32 r10, r8\n"       // 0024
           "      SET_LT int32 r10, r9\n"     // 0028
           "      BNE uint8 r10, r0, top\n"   // 002c
           "      END\n"                      // 0034
           "f:    PUSH uint32 r5, r0\n"       // 0035
           "      MOVE uint32 r5, r7\n"
           "      LOAD_MEM int32 r11, r5, 8\n"
           "      ADD_MEM int32 r4, r11, 100\n"
           "      LOAD_IMM int32 r12, r0, " +
           std::to_string(fail) +
           "\n"
           "      SUB int32 r12, r11\n"
           "      LOAD_IMM int32 r13, r0, 1000\n"
           "      DIV int32 r13, r12\n" // 0061
           "      POP uint32 r5, r0\n"
           "      RET\n";
}

// Code that runs decoded until it turns hot and then goes on translated
// (also within one run) leaves what steps leave: the registers, the stack,
// PC, the sum and the error at its position; a block that reaches past its
// end stops there either way.
TEST_F(VmTranslate, CodeTurningHotInARunMeansWhatStepsMean)
{
    const int32_t f_at = 0x35;
    struct hot_case {
        const char *what;
        int32_t after; // vm_translation_hot_after
        int32_t limit, fail;
        int32_t remaining; // the block's length, 0 for the whole code
        bool translated;   // after the block
        const char *log;
    } cases[] = {
        {"runs once", 16, 1, 0, 0, false, ""},
        {"one reach short of hot", 16, 15, 0, 0, false, ""},
        {"hot at the last call", 16, 16, 0, 0, true, ""},
        {"hot in the middle of the loop", 16, 40, 0, 0, true, ""},
        {"translated the first time", 1, 40, 0, 0, true, ""},
        {"never hot", 1000, 40, 0, 0, false, ""},
        {"fails before it turns hot", 16, 40, 5, 0, false, "error: @00000061 Integer division by zero\n"},
        {"fails after it turned hot", 16, 40, 30, 0, true, "error: @00000061 Integer division by zero\n"},
        {"a call past the block's end", 16, 40, 0, f_at, false, ""},
    };
    for (const hot_case &c : cases) {
        vm_translation_hot_after = c.after;
        struct outcome {
            std::string log;
            int32_t sum;
            uint32_t pc;
            std::vector<uint64_t> registers;
        } got[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            byte_buffer *code = assemble(hot_loop_code(c.limit, c.fail));
            int32_t remaining = c.remaining ? c.remaining : code->length;
            *area_int32(100) = 0;
            outcome &o = got[by_steps];
            testing::internal::CaptureStderr();
            vm_reset();
            for (int32_t r = 8; r < 14; r++) vm_state.registers[r] = 0;
            vm_set_pc(0);
            if (by_steps) {
                while (vm_pc() < uint32_t(remaining) && vm_step(code) != 0) {
                }
            } else {
                vm_run_steps(code, remaining);
                EXPECT_EQ(vm_translation_stats_of(code).records > 0, c.translated) << c.what;
            }
            o.log = testing::internal::GetCapturedStderr();
            o.sum = *area_int32(100);
            o.pc = vm_pc();
            o.registers.assign(vm_state.registers + VM_R_FRAME, vm_state.registers + 14);
            vm_code_free(code);
        }
        EXPECT_EQ(got[0].log, c.log) << c.what;
        EXPECT_EQ(got[1].log, c.log) << c.what << " by steps";
        EXPECT_EQ(got[0].sum, got[1].sum) << c.what;
        EXPECT_EQ(got[0].pc, got[1].pc) << c.what;
        EXPECT_EQ(got[0].registers, got[1].registers) << c.what;
        if (c.remaining) {
            EXPECT_EQ(got[0].pc, uint32_t(f_at)) << c.what;
        } else if (!c.fail) {
            EXPECT_EQ(got[0].sum, c.limit * (c.limit + 1) / 2) << c.what;
        }
    }
}

// The main program pumps before its first step and after every 1,024
// instructions wherever its code turns hot: in a loop, in a method called
// from it (after the main program or inside its segment, jumped over),
// never, or at once.
TEST_F(VmTranslate, PumpsKeepTheirStepsWhereverCodeTurnsHot)
{
    struct program_case {
        const char *what;
        std::string code;
    } programs[] = {
        {"a loop calling a method", hot_loop_code(900, 0)},
        {"a recursion", recursion_code(300)},
        {"a loop calling a method jumped over", "      JUMP none r0, r0, main\n"
                                                "f:    PUSH uint32 r5, r0\n"
                                                "      MOVE uint32 r5, r7\n"
                                                "      LOAD_MEM int32 r11, r5, 8\n"
                                                "      ADD_MEM int32 r4, r11, 100\n"
                                                "      POP uint32 r5, r0\n"
                                                "      RET\n"
                                                "main: LOAD_IMM int32 r9, r0, 900\n"
                                                "top:  ADD_IMM int32 r8, r8, 1\n"
                                                "      PUSH int32 r8, r0\n"
                                                "      CALL none r0, r0, f\n"
                                                "      ADD_IMM uint32 r7, r7, 4\n"
                                                "      MOVE int32 r10, r8\n"
                                                "      SET_LT int32 r10, r9\n"
                                                "      BNE uint8 r10, r0, top\n"
                                                "      END\n"},
    };
    for (const program_case &p : programs) {
        byte_buffer *code = assemble(p.code);
        std::vector<std::pair<uint64_t, uint32_t>> trace; // after each step
        vm_reset();
        vm_state.registers[8] = 0;
        vm_set_pc(0);
        while (vm_step(code) != 0) trace.emplace_back(vm_state.registers[8], vm_pc());
        ASSERT_GT(trace.size(), 4096u) << p.what;
        std::vector<std::pair<uint64_t, uint32_t>> want = {{0, 0}};
        for (size_t n = 1024; n <= trace.size(); n += 1024) want.push_back(trace[n - 1]);
        vm_code_free(code);
        struct rule_case {
            int32_t after;
            bool translated;
        } rules[] = {{1, true}, {2, true}, {hot_after, true}, {1000, false}, {100000, false}};
        for (const rule_case &rule : rules) {
            int32_t after = rule.after;
            vm_translation_hot_after = after;
            code = assemble(p.code);
            pumps.clear();
            vm_hooks.pump_messages = [] { pumps.emplace_back(vm_state.registers[8], vm_pc()); };
            vm_reset();
            vm_state.registers[8] = 0;
            vm_run_main(code);
            EXPECT_EQ(pumps, want) << p.what << ", hot after " << after;
            EXPECT_EQ(vm_translation_stats_of(code).records > 0, rule.translated) << p.what << ", " << after;
            vm_hooks.pump_messages = nullptr;
            vm_code_free(code);
        }
    }
}

// Code appended to a buffer (as eval appends) and cut back runs as its bytes
// say both before the code turned hot and after: falling through into code
// appended, appended code turning hot by itself, a cut inside translated
// code.
TEST_F(VmTranslate, AppendedAndCutCodeRunsAsItsBytesHotOrNot)
{
    vm_translation_hot_after = hot_after;
    // Counts at 72 as many times as 64 says, then falls through.
    byte_buffer *code = assemble("      LOAD_MEM int32 r9, r4, 64\n" // 0000
                                 "      LOAD_IMM int32 r8, r0, 0\n"  // 0008
                                 "top:  INC_MEM int32 r4, r0, 72\n"  // 0010
                                 "      ADD_IMM int32 r8, r8, 1\n"
                                 "      MOVE int32 r10, r8\n"
                                 "      SET_LT int32 r10, r9\n"
                                 "      BNE uint8 r10, r0, top\n");
    const int32_t first_end = code->length;
    auto run = [&](int32_t times) {
        *area_int32(64) = times;
        memset(area_int32(72), 0, 24);
        EXPECT_EQ(run_block(code, 0), "");
    };
    struct step {
        const char *what;
        int32_t cut;               // cut to this length first (-1: no cut)
        const char *append;        // then appended
        int32_t times, runs;       // loop count and runs
        int32_t at72, at76, at80;  // afterwards
        int32_t records, segments; // afterwards
    } steps[] = {
        {"ran once", -1, "", 3, 1, 3, 0, 0, 0, 0},
        {"falls through into appended code", -1, "INC_MEM int32 r4, r0, 76\nEND\n", 3, 1, 3, 1, 0, 0, 0},
        {"cut and written anew, cold", first_end, "INC_MEM int32 r4, r0, 80\n", 3, 1, 3, 0, 1, 0, 0},
        // From the loop's head (0010) to the end.
        {"turns hot in its loop", -1, "", 40, 1, 40, 0, 1, 6, 1},
        {"appended after it turned hot", -1, "INC_MEM int32 r4, r0, 76\n", 3, 1, 3, 1, 1, 6, 1},
        // The entry turns hot and runs on into the loop's segment and the
        // appended code: one segment from the entry takes them in.
        {"appended code turns hot by itself", -1, "", 1, 40, 1, 1, 1, 9, 1},
        {"cut inside translated code", 0x10, "INC_MEM int32 r4, r0, 80\nEND\n", 5, 1, 0, 0, 1, 0, 0},
    };
    for (const step &s : steps) {
        if (s.cut >= 0) vm_code_truncate(code, s.cut);
        if (*s.append) append(code, s.append);
        for (int32_t i = 0; i < s.runs; i++) run(s.times);
        EXPECT_EQ(*area_int32(72), s.at72) << s.what;
        EXPECT_EQ(*area_int32(76), s.at76) << s.what;
        EXPECT_EQ(*area_int32(80), s.at80) << s.what;
        vm_translation_stats stats = vm_translation_stats_of(code);
        EXPECT_EQ(stats.records, s.records) << s.what;
        EXPECT_EQ(stats.segments, s.segments) << s.what;
        // Steps translate what they run: on a copy, so that this one keeps its state.
        byte_buffer *copy = buffer_new();
        buffer_append(copy, code->data, code->length);
        *area_int32(64) = s.times;
        memset(area_int32(72), 0, 24);
        EXPECT_EQ(run_steps(copy, 0), "") << s.what << " by steps";
        EXPECT_EQ(*area_int32(72), s.at72) << s.what << " by steps";
        EXPECT_EQ(*area_int32(76), s.at76) << s.what << " by steps";
        EXPECT_EQ(*area_int32(80), s.at80) << s.what << " by steps";
        vm_code_free(copy);
    }
    vm_code_free(code);
}

// Bytes that do not decode after a loop are reported at their position
// whether the loop ran decoded or turned hot first.
TEST_F(VmTranslate, BadBytesAfterCodeTurningHotAreReportedAtTheirPosition)
{
    vm_translation_hot_after = hot_after;
    const std::string loop = "      LOAD_MEM int32 r9, r4, 64\n" // 0000
                             "      LOAD_IMM int32 r8, r0, 0\n"  // 0008
                             "top:  ADD_IMM int32 r8, r8, 1\n"   // 0010
                             "      MOVE int32 r10, r8\n"        // 0018
                             "      SET_LT int32 r10, r9\n"      // 001c
                             "      BNE uint8 r10, r0, top\n";   // 0020
    struct bad_case {
        const char *what;
        int32_t times;
        std::vector<uint8_t> tail;
        std::string then; // code after the tail
        std::string log;
    } cases[] = {
        {"bad opcode after a loop run decoded", 3, {0xFF}, "", "error: @00000028 Invalid instruction\n"},
        {"bad opcode after a hot loop", 40, {0xFF}, "", "error: @00000028 Invalid instruction\n"},
        {"bad register after a hot loop",
         40,
         {OP_MOVE, 3, 64, 9},
         "",
         "error: @00000028 Invalid instruction\n"},
        {"truncated after a loop run decoded",
         3,
         {OP_LOAD_MEM, 3, 8},
         "",
         "error: @00000028 Invalid instruction\n"},
        {"good code after a bad byte is not reached",
         40,
         {0xFF},
         "END\n",
         "error: @00000028 Invalid instruction\n"},
    };
    for (const bad_case &c : cases) {
        byte_buffer *code = assemble(loop);
        buffer_append(code, c.tail.data(), int32_t(c.tail.size()));
        if (!c.then.empty()) append(code, c.then);
        *area_int32(64) = c.times;
        testing::internal::CaptureStderr();
        vm_reset();
        vm_set_pc(0);
        vm_run_steps(code, code->length);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.what;
        EXPECT_EQ(vm_pc(), 0x28u) << c.what;
        EXPECT_EQ(int32_t(vm_state.registers[8]), c.times) << c.what;
        EXPECT_EQ(vm_translation_stats_of(code).records > 0, c.times >= hot_after) << c.what;
        EXPECT_EQ(run_steps(code, 0), c.log) << c.what << " by steps";
        vm_code_free(code);
    }
}

int32_t most_lone; // the most lone records seen by lone_probe

void lone_probe()
{
    most_lone = std::max(most_lone, vm_translation_stats_of(vm_state.code).lone);
}

// A loop past bytes that do not decode (reached by a jump over them) runs as
// its bytes say, translated first or never, without a record made for each
// reach of its instructions piling up while it runs.
TEST_F(VmTranslate, ALoopPastBadBytesRunsWithoutRecordsPilingUp)
{
    char probe[40];
    snprintf(probe, sizeof probe, "0x%llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&lone_probe)));
    for (int32_t after : {1, hot_after}) {
        vm_translation_hot_after = after;
        byte_buffer *code = assemble("JUMP none r0, r0, 9\n"); // over the bad byte at 0008
        const uint8_t bad = 0xFF;
        buffer_append(code, &bad, 1);
        append(code, std::string("      LOAD_IMM int32 r8, r0, 0\n" // 0009
                                 "top:  INC_MEM int32 r4, r0, 72\n" // 0011
                                 "      CALL_NATIVE none r0, r0, ") +
                         probe +
                         "\n"
                         "      ADD_IMM int32 r8, r8, 1\n"
                         "      MOVE int32 r10, r8\n"
                         "      LOAD_IMM int32 r9, r0, 2000\n"
                         "      SET_LT int32 r10, r9\n"
                         "      BNE uint8 r10, r0, top\n"
                         "      END\n");
        *area_int32(72) = 0;
        most_lone = 0;
        EXPECT_EQ(run_block(code, 0), "") << "hot after " << after;
        EXPECT_EQ(*area_int32(72), 2000) << "hot after " << after;
        EXPECT_LE(most_lone, 1) << "hot after " << after;
        vm_code_free(code);
    }
}

// A loop and a method it calls, both hot, are translated by themselves: the
// method up to its return past the branches of its if and else, the loop up
// to END; the entry and a method called once keep no records, nor does code
// after the return that nothing reaches.
TEST_F(VmTranslate, HotCodeIsTranslatedByItselfUpToWhereItCanReach)
{
    vm_translation_hot_after = hot_after;
    const std::string text = "       LOAD_IMM int32 r9, r0, 40\n" // 0000
                             "       CALL none r0, r0, once\n"    // 0008
                             "top:   ADD_IMM int32 r8, r8, 1\n"   // 0010
                             "       PUSH int32 r8, r0\n"         // 0018
                             "       CALL none r0, r0, often\n"   // 001c
                             "       ADD_IMM uint32 r7, r7, 4\n"  // 0024
                             "       MOVE int32 r10, r8\n"        // 002c
                             "       SET_LT int32 r10, r9\n"      // 0030
                             "       BNE uint8 r10, r0, top\n"    // 0034
                             "       END\n"                       // 003c
                             "once:  INC_MEM int32 r4, r0, 72\n"  // 003d
                             "       RET\n"                       // 0045
                             "often: PUSH uint32 r5, r0\n"        // 0046
                             "       MOVE uint32 r5, r7\n"        // 004a
                             "       LOAD_MEM int32 r11, r5, 8\n" // 004e
                             "       LOAD_IMM int32 r12, r0, 1\n" // 0056
                             "       AND int32 r12, r11\n"        // 005e
                             "       BEQ uint8 r12, r0, even\n"   // 0062
                             "       INC_MEM int32 r4, r0, 76\n"  // 006a
                             "       JUMP none r0, r0, done\n"    // 0072
                             "even:  INC_MEM int32 r4, r0, 80\n"  // 007a
                             "done:  POP uint32 r5, r0\n"         // 0082
                             "       RET\n"                       // 0086
                             "       INC_MEM int32 r4, r0, 84\n"  // 0087
                             "       END\n";
    struct position_case {
        const char *what;
        uint32_t pc;
        bool translated;
    } positions[] = {
        {"the entry", 0x00, false},        {"the loop's head", 0x10, true},
        {"the loop's END", 0x3c, true},    {"the method called once", 0x3d, false},
        {"the hot method", 0x46, true},    {"its branch", 0x62, true},
        {"past its jump", 0x7a, true},     {"its return", 0x86, true},
        {"after its return", 0x87, false},
    };
    int32_t sums[2][4];
    for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
        byte_buffer *code = assemble(text);
        memset(area_int32(72), 0, 16);
        vm_reset();
        vm_state.registers[8] = 0;
        if (by_steps) {
            EXPECT_EQ(run_steps(code, 0), "");
        } else {
            EXPECT_EQ(run_block(code, 0), "");
            for (const position_case &c : positions)
                EXPECT_EQ(vm_translation_group_at(code, c.pc).steps > 0, c.translated) << c.what;
            EXPECT_EQ(vm_translation_stats_of(code).segments, 2);
        }
        memcpy(sums[by_steps], area_int32(72), sizeof sums[by_steps]);
        vm_code_free(code);
    }
    EXPECT_EQ(sums[0][0], 1);
    EXPECT_EQ(sums[0][1], 20) << "odd counts";
    EXPECT_EQ(sums[0][2], 20) << "even counts";
    EXPECT_EQ(sums[0][3], 0);
    EXPECT_EQ(memcmp(sums[0], sums[1], sizeof sums[0]), 0) << "as steps";
}

// Branches translated after the code they lead to get its records, also
// when that code turned hot after them; a branch into the middle of an
// instruction keeps going through a lookup, so that a cut which drops the
// lone record there leaves the branch sound.
TEST_F(VmTranslate, BranchesBetweenSegmentsSurviveCutsAndLateTranslations)
{
    // Inside LOAD_IMM at 8 the immediate's first byte (0c) is 35: END.
    byte_buffer *code =
        assemble("JUMP none r0, r0, 12\nLOAD_IMM int32 r8, r0, 35\nSTORE_MEM int32 r4, r0, 88\n");
    *area_int32(88) = 1;
    EXPECT_EQ(run_block(code, 0), "");
    append(code, "INC_MEM int32 r4, r0, 92\nJUMP none r0, r0, -20\n"); // 0018; the JUMP (0020) to 000c
    append(code, "INC_MEM int32 r4, r0, 96\nEND\n");                   // 0028
    *area_int32(92) = 0;
    EXPECT_EQ(run_block(code, 0x18), "");
    EXPECT_EQ(run_block(code, 0x28), "");
    vm_code_truncate(code, 0x2c); // drops the lone record at 000c and the last segment
    EXPECT_EQ(run_block(code, 0x18), "");
    EXPECT_EQ(*area_int32(92), 2);
    EXPECT_EQ(*area_int32(88), 1) << "the jump ran into the END inside the LOAD_IMM";
    vm_code_free(code);

    // A loop whose end (reached by a branch) turns hot before its head
    // (reached by the branch back): the end's segment starts at the head, so
    // the loop is one segment; then a cut through the loop drops it.
    vm_translation_hot_after = 2;
    code = assemble("       LOAD_IMM int32 r8, r0, 0\n"  // 0000
                    "head:  ADD_IMM int32 r8, r8, 1\n"   // 0008
                    "       BEQ uint8 r0, r0, tail\n"    // 0010
                    "       INC_MEM int32 r4, r0, 104\n" // 0018
                    "tail:  INC_MEM int32 r4, r0, 100\n" // 0020
                    "       MOVE int32 r10, r8\n"        // 0028
                    "       LOAD_IMM int32 r9, r0, 30\n" // 002c
                    "       SET_LT int32 r10, r9\n"      // 0034
                    "       BNE uint8 r10, r0, head\n"   // 0038
                    "       END\n");                     // 0040
    *area_int32(100) = 0;
    *area_int32(104) = 0;
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(vm_translation_stats_of(code).segments, 1);
    EXPECT_EQ(vm_translation_group_at(code, 0x08).steps > 0, true);
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(100), 60);
    // The entry, reached twice, runs on into the loop: one segment from it
    // takes the loop's in, and a cut through the loop drops it.
    EXPECT_EQ(vm_translation_stats_of(code).segments, 1);
    EXPECT_EQ(vm_translation_group_at(code, 0x00).steps > 0, true);
    vm_code_truncate(code, 0x28);
    append(code, "END\n");
    EXPECT_EQ(vm_translation_stats_of(code).segments, 0);
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(100), 61) << "one pass, to the new END";
    EXPECT_EQ(*area_int32(104), 0);
    EXPECT_EQ(run_steps(code, 0), "");
    EXPECT_EQ(*area_int32(100), 62);
    vm_code_free(code);
}

// Code turning hot just before a segment made earlier, which it runs on
// into, takes that segment into one of its own: a method whose loop turned
// hot before its entry is one segment from the entry. A branch translated
// before that still leads to the old records, which run as their bytes say
// until a cut through them drops them.
TEST_F(VmTranslate, CodeRunningOnIntoAnOlderSegmentTakesItIn)
{
    vm_translation_hot_after = 2;
    byte_buffer *code = assemble("       JUMP none r0, r0, main\n"    // 0000
                                 "f:     PUSH uint32 r5, r0\n"        // 0008
                                 "       MOVE uint32 r5, r7\n"        // 000c
                                 "       LOAD_MEM int32 r9, r5, 8\n"  // 0010
                                 "loop:  INC_MEM int32 r4, r0, 100\n" // 0018
                                 "       SUB_IMM int32 r9, r9, 1\n"   // 0020
                                 "       BNE int32 r9, r0, loop\n"    // 0028
                                 "       POP uint32 r5, r0\n"         // 0030
                                 "       RET\n"                       // 0034
                                 "main:  LOAD_IMM int32 r8, r0, 5\n"  // 0035
                                 "       PUSH int32 r8, r0\n"
                                 "       CALL none r0, r0, f\n"
                                 "       ADD_IMM uint32 r7, r7, 4\n"
                                 "       END\n");
    *area_int32(100) = 0;
    EXPECT_EQ(run_block(code, 0x35), "");
    EXPECT_EQ(vm_translation_group_at(code, 0x08).steps, 0) << "the entry is not hot yet";
    EXPECT_GT(vm_translation_group_at(code, 0x18).steps, 0) << "the loop is";
    EXPECT_EQ(run_block(code, 0x35), "");
    EXPECT_EQ(run_block(code, 0x35), "");
    EXPECT_GT(vm_translation_group_at(code, 0x08).steps, 0);
    vm_translation_stats stats = vm_translation_stats_of(code);
    EXPECT_EQ(stats.records, 13) << "the method and the main program";
    EXPECT_EQ(stats.segments, 2);
    EXPECT_EQ(*area_int32(100), 15);
    EXPECT_EQ(run_steps(code, 0x35), "");
    EXPECT_EQ(*area_int32(100), 20);
    vm_code_free(code);

    // A later segment's branch into the loop, translated before the entry
    // turns hot, still runs the loop's old records after; a cut through the
    // loop drops them and the branch with them.
    code = assemble("       LOAD_IMM int32 r8, r0, 0\n"  // 0000
                    "head:  INC_MEM int32 r4, r0, 100\n" // 0008
                    "       ADD_IMM int32 r8, r8, 1\n"   // 0010
                    "       MOVE int32 r10, r8\n"
                    "       LOAD_IMM int32 r9, r0, 3\n"
                    "       SET_LT int32 r10, r9\n"
                    "       BNE uint8 r10, r0, head\n"
                    "       END\n"
                    "later: LOAD_IMM int32 r8, r0, 1\n"
                    "       JUMP none r0, r0, head\n");
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(vm_asm("LOAD_IMM int32 r8, r0, 0\nINC_MEM int32 r4, r0, 100\nADD_IMM int32 r8, r8, 1\n"
                       "MOVE int32 r10, r8\nLOAD_IMM int32 r9, r0, 3\nSET_LT int32 r10, r9\n"
                       "BNE uint8 r10, r0, -40\nEND\n",
                       &bytes, &error))
        << error;
    const int32_t later = int32_t(bytes.size());
    *area_int32(100) = 0;
    const struct {
        int32_t entry;
        int32_t at100, segments; // afterwards
    } runs[] = {
        {0, 3, 1},      // the loop turns hot
        {later, 5, 1},  // the later code reached once
        {later, 7, 2},  // and again: its jump leads to the loop's records
        {0, 10, 2},     // the entry turns hot, taking the loop's segment in
        {later, 12, 2}, // the jump into the old records
    };
    for (const auto &run : runs) {
        EXPECT_EQ(run_block(code, run.entry), "") << run.entry;
        EXPECT_EQ(*area_int32(100), run.at100) << run.entry;
        EXPECT_EQ(vm_translation_stats_of(code).segments, run.segments) << run.at100;
    }
    vm_code_truncate(code, 0x10);
    append(code, "END\n");
    EXPECT_EQ(vm_translation_stats_of(code).segments, 0);
    EXPECT_EQ(run_block(code, 0), "");
    EXPECT_EQ(*area_int32(100), 13);
    vm_code_free(code);
}

// An inner loop turns hot before the loop holding it: its segment starts at
// the outer loop's head, so that both loops are one segment; run as a block
// or step by step, the passes are the same.
TEST_F(VmTranslate, InnerLoopsHotFirstShareTheOuterLoopsSegment)
{
    const char *source = "       LOAD_IMM int32 r8, r0, 0\n"  // 0000
                         "outer: LOAD_IMM int32 r9, r0, 0\n"  // 0008
                         "inner: ADD_IMM int32 r9, r9, 1\n"   // 0010
                         "       INC_MEM int32 r4, r0, 100\n" // 0018
                         "       MOVE int32 r10, r9\n"        // 0020
                         "       LOAD_IMM int32 r11, r0, 5\n" // 0024
                         "       SET_LT int32 r10, r11\n"     // 002c
                         "       BNE uint8 r10, r0, inner\n"  // 0030
                         "       ADD_IMM int32 r8, r8, 1\n"   // 0038
                         "       MOVE int32 r10, r8\n"        // 0040
                         "       LOAD_IMM int32 r11, r0, 4\n" // 0044
                         "       SET_LT int32 r10, r11\n"     // 004c
                         "       BNE uint8 r10, r0, outer\n"  // 0050
                         "       END\n";                      // 0058
    vm_translation_hot_after = 2;
    for (bool by_steps : {false, true}) {
        SCOPED_TRACE(by_steps ? "steps" : "block");
        byte_buffer *code = assemble(source);
        *area_int32(100) = 0;
        EXPECT_EQ(by_steps ? run_steps(code, 0) : run_block(code, 0), "");
        EXPECT_EQ(*area_int32(100), 20);
        if (!by_steps) {
            EXPECT_EQ(vm_translation_stats_of(code).segments, 1);
            EXPECT_GT(vm_translation_group_at(code, 0x08).steps, 0) << "the outer head is translated";
        }
        vm_code_free(code);
    }
}

} // namespace

// The native a callee below calls: the code from the position after the
// call on is cut and written again, with another value to store.
byte_buffer *rewritten_code;
void rewrite_after_call()
{
    vm_code_truncate(rewritten_code, 0x21);
    append(rewritten_code, "LOAD_IMM int32 r8, r0, 9\nSTORE_MEM int32 r4, r8, 80\nEND\n");
}

// A return goes where its stack slot says, also when the record its call
// left for it no longer stands there: the callee rewrote the slot, or the
// code after the call was cut and written again while the callee ran.
// Each case runs twice as a block (the second run on records made by the
// first) and step by step.
TEST_F(VmTranslate, ReturnsGoWhereTheirStackSlotSays)
{
    char native[40];
    snprintf(native, sizeof native, "0x%llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&rewrite_after_call)));
    auto nops = [](int32_t n) {
        std::string text;
        for (int32_t i = 0; i < n; i++) text += "NOP\n";
        return text;
    };
    const std::string main_part = "main: CALL none r0, r0, f\n"        // 0019
                                  "      LOAD_IMM int32 r8, r0, 1\n"   // 0021: after the call
                                  "      STORE_MEM int32 r4, r8, 80\n" // 0029
                                  "      END\n"                        // 0031
                                  "      LOAD_IMM int32 r8, r0, 2\n"   // 0032: a position no call names
                                  "      STORE_MEM int32 r4, r8, 80\n"
                                  "      END\n";
    const struct {
        const char *name;
        std::string callee; // 17 bytes from 0008, returning
        int32_t stored;
    } cases[] = {
        {"plain", "f: " + nops(16) + "RET\n", 1},
        {"slot rewritten", "f: LOAD_IMM uint32 r9, r0, 0x32\nSTORE_MEM uint32 r7, r9, 0\nRET\n", 2},
        {"code after the call rewritten",
         std::string("f: CALL_NATIVE none r0, r0, ") + native + "\n" + nops(4) + "RET\n", 9},
    };
    for (const auto &c : cases) {
        for (int32_t run = 0; run < 3; run++) {
            byte_buffer *code = assemble("JUMP none r0, r0, main\n" + c.callee + main_part);
            ASSERT_EQ(code->length, 0x43) << c.name;
            rewritten_code = code;
            *area_int32(80) = 0;
            if (run < 2) {
                if (run == 1) {
                    EXPECT_EQ(run_block(code, 0), "") << c.name;
                }
                vm_reset();
                EXPECT_EQ(run_block(code, 0), "") << c.name << ", run " << run;
            } else {
                EXPECT_EQ(run_steps(code, 0), "") << c.name << ", steps";
            }
            EXPECT_EQ(*area_int32(80), c.stored) << c.name << ", run " << run;
            vm_code_free(code);
        }
    }
}

// Runs the code from 0 by the generic step alone (vm_execute on each
// decoded instruction), as the reference for the handlers; answers the log.
std::string run_generic(byte_buffer *code)
{
    testing::internal::CaptureStderr();
    opcode_instruction ins;
    for (int32_t pc = 0, n, i = 0; i < 10000 && (n = opcode_decode(code->data, code->length, pc, &ins)) > 0;
         i++) {
        int32_t advance = n;
        vm_set_pc(uint32_t(pc));
        bool went_on = vm_execute(ins, uint32_t(pc), code, &advance);
        vm_state.registers[VM_R_ZERO] = 0;
        if (!went_on) break;
        pc += advance;
    }
    return testing::internal::GetCapturedStderr();
}

// Strings loaded, stored and compared by their own handlers leave what the
// generic step leaves: registers, the fields' strings, every reference and
// hold, the error at a null base. [r4+0] and [r4+8] hold "apple" and
// "banana", [r4+16] nothing, [r4+24] and [r4+32] strings only those fields
// refer to; r9 holds "banana".
TEST_F(VmTranslate, StringHandlersLeaveWhatTheGenericStepLeaves)
{
    auto field = [](int32_t offset) {
        return reinterpret_cast<wstring **>(uintptr_t(vm_static_area(2) + offset));
    };
    // (a new string has no holder yet; the test keeps one reference on each)
    wstring *apple = wstring_from_utf8("apple"), *banana = wstring_from_utf8("banana");
    vm_string_ref(apple);
    vm_string_ref(banana);
    // Each comparison of "apple", "banana", a null string and r0, its flag
    // stored at [r4 + 40 + n].
    std::string compares;
    int32_t flag_at = 40;
    for (const char *op : {"SET_EQ", "SET_NE", "SET_LT", "SET_LE", "SET_GT", "SET_GE"})
        for (const char *pair : {"r8, r9", "r9, r8", "r8, r8", "r8, r0", "r0, r8", "r10, r9"})
            compares += std::string("LOAD_MEM string r8, r4, 0\nLOAD_MEM string r9, r4, 8\n"
                                    "LOAD_MEM string r10, r4, 16\n") +
                        op + " string " + pair + "\nMOVE uint64 r11, " + std::string(pair).substr(0, 3) +
                        "\nSTORE_MEM uint8 r4, r11, " + std::to_string(flag_at++) + "\n";
    const struct {
        const char *what;
        std::string code;
    } cases[] = {
        {"loads into a held register", "LOAD_MEM string r9, r4, 0\nLOAD_MEM string r9, r4, 8\n"
                                       "LOAD_MEM string r9, r4, 8\nLOAD_MEM string r8, r4, 16\n"
                                       "LOAD_MEM string r10, r4, 24\nLOAD_MEM string r10, r4, 0\n"},
        {"a register loaded from its own base", "MOVE uint64 r8, r4\nLOAD_MEM string r8, r8, 8\n"},
        {"stores over a field, of its own string and of none",
         "LOAD_MEM string r8, r4, 0\nSTORE_MEM string r4, r8, 8\nSTORE_MEM string r4, r8, 8\n"
         "STORE_MEM string r4, r0, 0\nSTORE_MEM string r4, r9, 24\nSTORE_MEM string r4, r10, 16\n"},
        {"a compare into the last holder of its string",
         "LOAD_MEM string r8, r4, 32\nSTORE_MEM string r4, r0, 32\nSET_LT string r8, r9\n"
         "LOAD_MEM string r10, r4, 8\nSTORE_MEM string r4, r0, 8\nSET_EQ string r9, r10\n"},
        {"every comparison, with empty and null strings", compares},
        {"compares and branches in a loop",
         "top: LOAD_MEM string r8, r4, 0\nLOAD_MEM string r10, r4, 8\nSET_LT string r8, r10\n"
         "BEQ uint8 r8, r0, skip\nINC_MEM int32 r4, r0, 80\nskip: LOAD_MEM string r8, r4, 0\n"
         "SET_EQ string r8, r9\nBEQ uint8 r8, r0, on\nINC_MEM int32 r4, r0, 84\non: INC_MEM int32 r4, r0, "
         "88\n"
         "LOAD_MEM int32 r11, r4, 88\nLOAD_IMM int32 r10, r0, 5\nSET_LT int32 r11, r10\n"
         "BNE uint8 r11, r0, top\nLOAD_MEM string r8, r4, 0\nSTORE_MEM string r4, r8, 16\n"},
        // A compare's second string and a stored string stay held by their
        // registers until those are written, on every way on (a branch's,
        // past a jump): a string whose field lets it go lives on there.
        {"a compare's second read after its field let it go",
         "LOAD_MEM string r8, r4, 0\nLOAD_MEM string r10, r4, 32\nSET_LT string r8, r10\n"
         "STORE_MEM string r4, r0, 32\nSTORE_MEM string r4, r10, 16\n"},
        {"a compare's second read after it on the branch's way",
         "LOAD_MEM string r8, r4, 0\nLOAD_MEM string r10, r4, 32\nSET_NE string r8, r10\n"
         "BNE uint8 r8, r0, keep\nLOAD_IMM int32 r10, r0, 1\nJUMP none r0, r0, done\n"
         "keep: STORE_MEM string r4, r0, 32\nSTORE_MEM string r4, r10, 16\ndone: NOP\n"},
        {"a compare's second read after it past a jump",
         "LOAD_MEM string r8, r4, 0\nLOAD_MEM string r10, r4, 32\nSET_EQ string r8, r10\n"
         "BEQ uint8 r8, r0, on\non: JUMP none r0, r0, there\nthere: STORE_MEM string r4, r0, 32\n"
         "STORE_MEM string r4, r10, 16\n"},
        {"a compare's second written after it on both ways",
         "LOAD_MEM string r8, r4, 0\nLOAD_MEM string r10, r4, 32\nSET_LT string r8, r10\n"
         "BEQ uint8 r8, r0, other\nINC_MEM int32 r4, r0, 80\nJUMP none r0, r0, other\n"
         "other: LOAD_IMM int32 r10, r0, 7\nSTORE_MEM string r4, r0, 32\n"
         "LOAD_MEM string r8, r4, 8\nLOAD_MEM string r11, r4, 24\nSET_GE string r8, r11\n"
         "MOVE int32 r11, r0\n"},
        {"stores whose register is written after them",
         "LOAD_MEM string r8, r4, 24\nSTORE_MEM string r4, r8, 16\nLOAD_IMM int32 r8, r0, 1\n"
         "LOAD_MEM string r8, r4, 0\nSTORE_MEM string r4, r8, 0\nMOVE int32 r8, r0\n"
         "STORE_MEM string r4, r9, 8\nLOAD_IMM int32 r9, r0, 2\nLOAD_MEM string r10, r4, 32\n"
         "STORE_MEM string r4, r10, 24\nSTORE_MEM string r4, r0, 32\nLOAD_MEM string r10, r4, 8\n"},
        {"a store whose register is read after it",
         "LOAD_MEM string r8, r4, 32\nSTORE_MEM string r4, r8, 16\nSTORE_MEM string r4, r0, 32\n"
         "STORE_MEM string r4, r0, 16\nSTORE_MEM string r4, r8, 32\n"},
        {"a load from a null base", "LOAD_MEM string r8, r4, 0\nLOAD_MEM string r8, r10, 0\n"},
        {"a store to a null base", "LOAD_MEM string r8, r4, 0\nSTORE_MEM string r10, r8, 8\n"},
    };
    for (const auto &c : cases) {
        byte_buffer *code = assemble(c.code + "END\n");
        struct outcome {
            std::string log;
            std::vector<uint64_t> registers;
            std::vector<uint8_t> flags;
            std::vector<std::string> fields;
            std::vector<wstring *> field_strings;
            int32_t held_count, apple_refs, banana_refs, last_refs;
        } got[3];
        for (int32_t way = 0; way < 3; way++) {
            vm_reset();
            memset(area_int32(0), 0, 96);
            vm_string_ref(apple);
            vm_string_ref(banana);
            *field(0) = apple;
            *field(8) = banana;
            wstring *last = wstring_from_utf8("cherry"); // the field's own, the only reference
            *field(24) = last;
            vm_string_ref(last);                       // the field's
            vm_string_ref(last);                       // the test's, to count what the run leaves
            wstring *only = wstring_from_utf8("date"); // only [r4+32] holds it
            vm_string_ref(only);
            *field(32) = only;
            vm_set_string_register(9, banana);
            vm_state.registers[10] = 0;
            vm_set_pc(0);
            outcome &o = got[way];
            if (way == 0) {
                o.log = run_generic(code);
            } else {
                testing::internal::CaptureStderr();
                if (way == 1) {
                    for (int32_t i = 0; i < 10000 && vm_step(code) != 0; i++) {
                    }
                } else {
                    vm_run_steps(code, code->length);
                }
                o.log = testing::internal::GetCapturedStderr();
                EXPECT_NE(vm_translation_group_at(code, 0).steps, 0) << c.what << ": translated";
            }
            o.registers.assign(vm_state.registers + 8, vm_state.registers + 12);
            o.flags.assign(reinterpret_cast<uint8_t *>(area_int32(40)),
                           reinterpret_cast<uint8_t *>(area_int32(92)));
            for (int32_t at = 0; at <= 32; at += 8) {
                o.field_strings.push_back(*field(at));
                o.fields.push_back(*field(at) ? wstring_to_utf8(*field(at)) : "<null>");
            }
            o.held_count = vm_state.held_count;
            for (int32_t r : {6, 11})
                if (vm_state.holds[r]) vm_release_string(r);
            o.apple_refs = apple->refcount;
            o.banana_refs = banana->refcount;
            o.last_refs = last->refcount;
            for (int32_t at = 0; at <= 32; at += 8) {
                vm_string_unref(*field(at));
                *field(at) = nullptr;
            }
            vm_reset();
            EXPECT_EQ(apple->refcount, 1) << c.what << ", way " << way;
            EXPECT_EQ(banana->refcount, 1) << c.what << ", way " << way;
            EXPECT_EQ(last->refcount, 1) << c.what << ", way " << way;
            vm_string_unref(last);
            if (way == 0) continue;
            EXPECT_EQ(o.log, got[0].log) << c.what << ", way " << way;
            EXPECT_EQ(o.registers, got[0].registers) << c.what << ", way " << way;
            EXPECT_EQ(o.flags, got[0].flags) << c.what << ", way " << way;
            EXPECT_EQ(o.fields, got[0].fields) << c.what << ", way " << way;
            EXPECT_EQ(o.held_count, got[0].held_count) << c.what << ", way " << way;
            EXPECT_EQ(o.apple_refs, got[0].apple_refs) << c.what << ", way " << way;
            EXPECT_EQ(o.banana_refs, got[0].banana_refs) << c.what << ", way " << way;
            EXPECT_EQ(o.last_refs, got[0].last_refs) << c.what << ", way " << way;
        }
        // What the generic step itself gives.
        std::string what = c.what;
        bool null_base = what.find("null base") != std::string::npos;
        EXPECT_EQ(got[0].log.find(VM_BEFORE_INSTANTIATION) != std::string::npos, null_base) << c.what;
        if (!null_base) {
            EXPECT_EQ(got[0].log, "") << c.what;
        }
        if (what.find("every comparison") == 0) {
            std::string flags;
            for (int32_t i = 0; i < 36; i++) flags += char('0' + got[0].flags[size_t(i)]);
            EXPECT_EQ(flags, "001000"
                             "110101"
                             "100001"
                             "101001"
                             "010100"
                             "011100")
                << c.what;
        }
        vm_code_free(code);
    }
    vm_string_unref(apple);
    vm_string_unref(banana);
}

// A get hook answering ten times the key, and a fill hook storing 77 under
// key 5 (the table is its user).
void array_group_get(void *, int64_t key, void *value)
{
    *static_cast<int64_t *>(value) = key * 10;
}
void array_group_fill(void *user)
{
    *array_at_index(static_cast<array_table *>(user), 5) = 77;
}
// A row of int32 elements under key 3 holding 5 under key 4: the row away
// from its home slot (key 67, holding no row, took it first) or its element
// away from its own (key 68 took it).
void array_group_row(array_table *t, bool row_away, bool element_away)
{
    array_object *row = array_new(TYPE_INT32, 1);
    if (element_away) *array_at_index(row->table, 68) = 6;
    *array_at_index(row->table, 4) = 5;
    if (row_away) *array_at_index(t, 67) = 0;
    *array_at_index(t, 3) = uint64_t(uintptr_t(row));
}

// The array groups take the home-slot step at once and the full path
// wherever it has work: run as a block (the groups) and step by step (each
// instruction alone), every case leaves the same registers, holds and
// table. r6 and the element's register hold strings before the group.
TEST_F(VmTranslate, ArrayGroupsTakeTheFullPathWhereItHasWork)
{
    register_array_class();
    const std::string load = "LOAD_MEM object r6, r4, 200\n", read = "LOAD_MEM int32 r11, r6, 0\n",
                      write = "STORE_MEM int32 r6, r10, 0\n";
    // (an element of a row of two dimensions: the row's INDEX then the element's)
    const std::string row_read = "INDEX int32 r8, 2\nINDEX int32 r9, 0\n" + read,
                      row_write = "INDEX int32 r8, 3\nINDEX int32 r9, 1\n" + write;
    struct group_case {
        std::string what;
        int32_t element, dims;
        void (*setup)(array_table *t);
        std::string body; // r8 = 3, r9 = 4, r10 = 42
        int32_t steps;    // at least, of the group at the array's load
        int64_t r11 = -1; // the int32 read into r11 by both runs, when it is known
    };
    const group_case cases[] = {
        {"an element at home read and written", TYPE_INT32, 1,
         [](array_table *t) { *array_at_index(t, 3) = 5; },
         load + "INDEX int32 r8, 0\n" + read + load + "INDEX int32 r8, 1\n" + write, 3},
        {"uint32 keys, one above the int32 range, written and read", TYPE_INT32, 1,
         [](array_table *t) { *array_at_index(t, 3) = 5; },
         load + "INDEX uint32 r8, 0\n" + read + "LOAD_IMM int32 r9, r0, -1\n" + load +
             "INDEX uint32 r9, 1\n" + write + load + "INDEX uint32 r9, 0\n" + read,
         3, 42},
        {"a key away from its home slot", TYPE_INT32, 1,
         [](array_table *t) {
             *array_at_index(t, 67) = 6;
             *array_at_index(t, 3) = 5;
         },
         load + "INDEX int32 r8, 0\n" + read, 3},
        {"object elements made on a read of an empty slot at home", type_make_array(TYPE_INT32, 1), 1,
         [](array_table *t) { *array_at_index(t, 3) = 0; },
         load + "INDEX int32 r8, 0\nLOAD_MEM object r11, r6, 0\n", 3},
        {"an empty slot at home read before the table knows that no object is made for it", TYPE_INT32, 1,
         [](array_table *t) {
             *array_at_index(t, 3) = 0;
             t->owner->home.reads_empty = 0;
         },
         load + "INDEX int32 r8, 0\n" + read + load + "INDEX int32 r8, 0\n" + read, 3, 0},
        {"a store after a read's flags into an empty object slot at home makes the object first",
         type_make_array(TYPE_INT32, 1), 1, [](array_table *t) { *array_at_index(t, 3) = 0; },
         load + "INDEX int32 r8, 0\nSTORE_MEM int64 r6, r0, 0\n", 3},
        {"a load after a write's flags makes the element", TYPE_INT32, 1, [](array_table *) {},
         load + "INDEX int32 r8, 1\n" + read, 3},
        {"a store after a read's flags writes the zero slot", TYPE_INT32, 1, [](array_table *) {},
         load + "INDEX int32 r8, 0\n" + write, 3},
        {"a table due to grow grows on a write to a key at home", TYPE_INT32, 1,
         [](array_table *t) {
             for (int64_t k = 0; k < 49; k++) *array_at_index(t, k) = uint64_t(k);
         },
         load + "INDEX int32 r8, 1\n" + write, 3},
        {"an empty element at home of an ARRAY of variants read as zero", TYPE_VARIANT, 1,
         [](array_table *t) { *array_at_index(t, 3) = 0; },
         load + "INDEX int32 r8, 0\nLOAD_MEM int64 r11, r6, 0\n", 3, 0},
        {"a computed array's elements come from its hook", TYPE_INT32, 1,
         [](array_table *t) {
             *array_at_index(t, 3) = 5;
             array_table_set_hook(t, ARRAY_HOOK_GET, reinterpret_cast<void (*)()>(array_group_get));
         },
         load + "INDEX int32 r8, 0\n" + read, 3},
        {"a fill hook runs at the first write", TYPE_INT32, 1,
         [](array_table *t) {
             *array_at_index(t, 3) = 5;
             t->user = t;
             array_table_set_hook(t, ARRAY_HOOK_FILL, reinterpret_cast<void (*)()>(array_group_fill));
         },
         load + "INDEX int32 r8, 0\n" + read + load + "INDEX int32 r8, 1\n" + write, 3},
        {"rows: made on a write, then found at home", TYPE_INT32, 2, [](array_table *) {},
         load + row_write + load + row_read, 4, 42},
        {"a missing row read through the zero slot", TYPE_INT32, 2, [](array_table *) {}, load + row_read, 4,
         0},
        {"a row away from its home slot", TYPE_INT32, 2,
         [](array_table *t) { array_group_row(t, true, false); }, load + row_read, 4, 5},
        {"a row's element away from its home slot written, then read", TYPE_INT32, 2,
         [](array_table *t) { array_group_row(t, false, true); }, load + row_write + load + row_read, 4, 42},
        {"a row slot holding no row read, then written", TYPE_INT32, 2,
         [](array_table *t) { *array_at_index(t, 3) = 0; }, load + row_read + load + row_write, 4, 0},
        {"object elements of a row made on a read of an empty slot", type_make_array(TYPE_INT32, 1), 2,
         [](array_table *) {},
         load + "INDEX int32 r8, 3\nINDEX int32 r9, 1\nSTORE_MEM int64 r6, r0, 0\n" + load +
             "INDEX int32 r8, 2\nINDEX int32 r9, 0\nLOAD_MEM object r11, r6, 0\n",
         4},
        // (the store leaves a type id with dimensions in the zero slot)
        {"the zero slot of a missing row written, then indexed as a row and read", TYPE_INT32, 2,
         [](array_table *) {},
         load + "INDEX int32 r8, 2\nINDEX int32 r9, 1\nLOAD_IMM int32 r10, r0, 0x7f000000\n" + write +
             "INDEX int32 r9, 2\nINDEX int32 r8, 1\n" + write + "INDEX int32 r8, 0\n" + read,
         2, 0},
    };
    wstring *held = wstring_from_utf8("held");
    held->refcount = 1;
    for (const group_case &c : cases) {
        byte_buffer *code =
            assemble("LOAD_IMM int32 r8, r0, 3\nLOAD_IMM int32 r9, r0, 4\nLOAD_IMM int32 r10, r0, 42\n" +
                     c.body + "END\nEND\n");
        struct outcome {
            std::string log;
            uint64_t r11;
            uint32_t r11_low; // (an int32 read leaves the rest of the word)
            int32_t held_count, count, capacity, children;
            std::map<int64_t, uint64_t> keys;
        } got[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            vm_reset();
            array_object *a = array_new(c.element, c.dims);
            ASSERT_NE(a, nullptr);
            c.setup(a->table);
            uint64_t at = uint64_t(uintptr_t(a));
            memcpy(area_int32(200), &at, 8);
            vm_set_string_register(6, held);
            vm_set_string_register(11, held);
            outcome &o = got[by_steps];
            if (by_steps == 0) translate_from(code, 0);
            o.log = run_from(code, 0, by_steps != 0);
            o.r11 = vm_state.registers[11];
            o.r11_low = uint32_t(o.r11);
            o.held_count = vm_state.held_count;
            for (int32_t r : {6, 11})
                if (vm_state.holds[r]) vm_release_string(r);
            o.count = a->table->count;
            o.capacity = a->table->capacity;
            o.children = list_count(a->header.children);
            const bool objects = c.dims > 1 || type_kind(c.element) == KIND_OBJECT;
            for (int32_t s = 0; s < a->table->capacity; s++)
                if (a->table->tags[s] == ARRAY_TAG_INTEGER)
                    o.keys[a->table->slots[s].key.index] =
                        objects ? a->table->slots[s].value != 0 : a->table->slots[s].value;
            if (objects && o.r11) o.r11 = 1; // (an object made in each run)
            if (by_steps == 0) {
                EXPECT_GE(vm_translation_group_at(code, 24).steps, c.steps) << c.what;
            }
            object_free(&a->header);
        }
        EXPECT_EQ(got[0].log, "") << c.what;
        EXPECT_EQ(got[0].log, got[1].log) << c.what;
        EXPECT_EQ(got[0].r11, got[1].r11) << c.what;
        if (c.r11 >= 0) {
            EXPECT_EQ(got[0].r11_low, uint64_t(c.r11)) << c.what;
            EXPECT_EQ(got[1].r11_low, uint64_t(c.r11)) << c.what;
        }
        EXPECT_EQ(got[0].held_count, got[1].held_count) << c.what;
        EXPECT_EQ(got[0].held_count, c.body.find(" r11, r6, 0") == std::string::npos ? 1 : 0) << c.what;
        EXPECT_EQ(got[0].count, got[1].count) << c.what;
        EXPECT_EQ(got[0].capacity, got[1].capacity) << c.what;
        EXPECT_EQ(got[0].children, got[1].children) << c.what;
        EXPECT_EQ(got[0].keys, got[1].keys) << c.what;
        EXPECT_EQ(held->refcount, 1) << c.what;
        vm_code_free(code);
    }
    vm_string_unref(held);
}

// The integer keys of a table with their values, and for an ARRAY of rows
// each row's keys (under its own key) with theirs.
std::map<int64_t, std::map<int64_t, uint64_t>> array_group_contents(const array_object *a)
{
    std::map<int64_t, std::map<int64_t, uint64_t>> contents;
    const array_table *t = a->table;
    for (int32_t s = 0; s < t->capacity; s++) {
        if (t->tags[s] != ARRAY_TAG_INTEGER) continue;
        const int64_t key = t->slots[s].key.index;
        const uint64_t value = t->slots[s].value;
        if (a->dimensions == 1) {
            contents[0][key] = value;
            continue;
        }
        contents[key][INT64_MIN] = value != 0; // (a row or none)
        const auto *row = reinterpret_cast<const array_object *>(uintptr_t(value));
        if (!row) continue;
        for (int32_t r = 0; r < row->table->capacity; r++)
            if (row->table->tags[r] == ARRAY_TAG_INTEGER)
                contents[key][row->table->slots[r].key.index] = row->table->slots[r].value;
    }
    return contents;
}

// Element reads and writes drawn at random (a fixed seed) on an ARRAY and
// an ARRAY of rows, with keys at home, away from home and missing, rows
// missing, and flags that do not match the access: run as records and as
// steps, each leaves the same registers, holds and tables.
TEST_F(VmTranslate, RandomElementAccessesAreTheirSteps)
{
    register_array_class();
    std::mt19937 random(20261217);
    auto next = [&](uint32_t n) { return uint32_t(random() % n); };
    wstring *held = wstring_from_utf8("held");
    held->refcount = 1;
    for (int32_t n = 0; n < 120; n++) {
        const char *widths[] = {"int32", "int64", "uint8", "real64"};
        auto key_reg = [&] { return std::string(next(2) ? "r8" : "r9"); };
        auto value_reg = [&] { return "r" + std::to_string(10 + next(3)); };
        std::string body;
        for (int32_t i = 0, length = 3 + int32_t(next(12)); i < length; i++) {
            const std::string w = widths[next(4)];
            // (mostly the flags of the access, sometimes another's)
            const bool write = next(2), odd = next(8) == 0;
            const int32_t flags = write != odd ? 1 : 0;
            const std::string element = write ? "STORE_MEM " + w + " r6, " + value_reg() + ", 0\n"
                                              : "LOAD_MEM " + w + " " + value_reg() + ", r6, 0\n";
            switch (next(7)) {
                case 0:
                    body += "LOAD_IMM int32 " + key_reg() + ", r0, " +
                            std::to_string(int32_t(next(9)) - 2 + 64 * int32_t(next(3))) + "\n";
                    break;
                case 5: {
                    // A variable as the (element's) key, kept at 216 or 220,
                    // loaded from a null base now and then, and the ARRAY's
                    // load too; of one dimension or a row's element.
                    const std::string kind = next(3) ? "int32 " : "uint32 ", key = key_reg();
                    body += "LOAD_MEM " + std::string(next(4) ? kind : "int32 ") + key + ", " +
                            (next(24) ? "r4" : "r13") + ", " + std::to_string(216 + 4 * int32_t(next(2))) +
                            "\nLOAD_MEM object r6, " + (next(24) ? "r4" : "r13");
                    if (next(2))
                        body += ", 200\n";
                    else
                        body += ", 208\nINDEX " + kind + key_reg() + ", " +
                                std::to_string(2 + (write != (next(8) == 0) ? 1 : 0)) + "\n";
                    body += "INDEX " + kind + key + ", " + std::to_string(flags) + "\n" + element;
                    break;
                }
                case 6:
                    // (keys for the variables: a key or an element read)
                    body += "STORE_MEM int32 r4, " + (next(2) ? key_reg() : value_reg()) + ", " +
                            std::to_string(216 + 4 * int32_t(next(2))) + "\n";
                    break;
                case 1:
                    body += "LOAD_MEM object r6, r4, 200\nINDEX " +
                            std::string(next(3) ? "int32 " : "uint32 ") + key_reg() + ", " +
                            std::to_string(flags) + "\n" + element;
                    break;
                default: {
                    // (both keys of one kind, mostly)
                    const std::string row = next(3) ? "int32 " : "uint32 ";
                    const std::string column = next(6) ? row : std::string("int64 ");
                    body += "LOAD_MEM object r6, r4, 208\nINDEX " + row + key_reg() + ", " +
                            std::to_string(2 + (write != (next(8) == 0) ? 1 : 0)) + "\nINDEX " + column +
                            key_reg() + ", " + std::to_string(flags) + "\n" + element;
                    break;
                }
            }
        }
        SCOPED_TRACE(body);
        byte_buffer *code =
            assemble("LOAD_IMM int32 r8, r0, 3\nLOAD_IMM int32 r9, r0, 67\n" + body + "END\nEND\n");
        struct outcome {
            std::string log;
            std::array<uint64_t, 5> regs;
            int32_t held_count;
            std::map<int64_t, std::map<int64_t, uint64_t>> line, grid;
            std::array<int32_t, 2> keys;
        } got[2];
        const uint32_t seed = uint32_t(random());
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            vm_reset();
            array_object *line = array_new(TYPE_INT64, 1), *grid = array_new(TYPE_INT64, 2);
            ASSERT_NE(line, nullptr);
            ASSERT_NE(grid, nullptr);
            // Keys at home and away from it (67 after 3), a row of each kind.
            std::mt19937 fill(seed);
            for (int64_t key : {3, 67, 1, 65, 0}) {
                if (fill() % 3 == 0) continue;
                *array_at_index(line->table, key) = fill() % 4;
                if (fill() % 3 == 0) continue;
                auto *row = static_cast<object_header *>(
                    array_slot_by_index(&grid->header, key, ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED));
                for (int64_t inner : {3, 67, 1})
                    if (fill() % 2)
                        *static_cast<uint64_t *>(array_slot_by_index(row, inner, ARRAY_SLOT_CREATE)) =
                            fill() % 4;
            }
            for (auto [offset, a] : {std::pair{200, line}, std::pair{208, grid}}) {
                uint64_t at = uint64_t(uintptr_t(a));
                memcpy(area_int32(offset), &at, 8);
            }
            for (int32_t r = 10; r < 14; r++) vm_state.registers[r] = 0;
            *area_int32(216) = 3;
            *area_int32(220) = 67;
            vm_set_string_register(6, held);
            vm_set_string_register(10, held);
            outcome &o = got[by_steps];
            if (by_steps == 0) translate_from(code, 0);
            o.log = run_from(code, 0, by_steps != 0);
            for (int32_t r = 8; r < 13; r++) o.regs[size_t(r - 8)] = vm_state.registers[r];
            o.held_count = vm_state.held_count;
            for (int32_t r : {6, 10})
                if (vm_state.holds[r]) vm_release_string(r);
            o.keys = {*area_int32(216), *area_int32(220)};
            o.line = array_group_contents(line);
            o.grid = array_group_contents(grid);
            object_free(&grid->header);
            object_free(&line->header);
        }
        EXPECT_EQ(got[0].log, got[1].log);
        EXPECT_EQ(got[0].regs, got[1].regs);
        EXPECT_EQ(got[0].held_count, got[1].held_count);
        EXPECT_EQ(got[0].line, got[1].line);
        EXPECT_EQ(got[0].grid, got[1].grid);
        EXPECT_EQ(got[0].keys, got[1].keys);
        EXPECT_EQ(held->refcount, 1);
        vm_code_free(code);
        if (HasFailure()) break;
    }
    vm_string_unref(held);
}

// An element's key loaded from a variable just before its ARRAY's load (a
// group of the key's load and the element's, or a chain into a row's
// element group): run as records and as steps,
// each case leaves the same registers, log, holds and elements, keys at
// their home slot or away from it (67 after 3), rows found or missing.
TEST_F(VmTranslate, KeysLoadedFromVariablesRunAsTheirSteps)
{
    register_array_class();
    const std::string line = "LOAD_MEM object r6, r4, 200\n", grid = "LOAD_MEM object r6, r4, 208\n";
    struct keyed_case {
        const char *what;
        std::string body; // r8 = 3, r9 = 67; 216 holds 3, 220 holds 67; r11 holds a string
        int32_t steps;    // at least, of the group at the key's load (at 16); 0 when it stops there
    };
    const keyed_case cases[] = {
        {"elements at home and away read",
         "LOAD_MEM int32 r10, r4, 216\n" + line + "INDEX int32 r10, 0\n" +
             "LOAD_MEM int32 r12, r6, 0\nLOAD_MEM int32 r10, r4, 220\n" + line +
             "INDEX int32 r10, 0\nLOAD_MEM int32 r13, r6, 0\n",
         4},
        {"an element read into its key's register",
         "LOAD_MEM int32 r10, r4, 220\n" + line + "INDEX int32 r10, 0\nLOAD_MEM int32 r10, r6, 0\n", 4},
        {"a missing element written by a uint32 key",
         "LOAD_MEM uint32 r10, r4, 224\n" + line + "INDEX uint32 r10, 1\nSTORE_MEM int32 r6, r8, 0\n", 4},
        {"a row's elements at home and away read",
         "LOAD_MEM int32 r10, r4, 216\n" + grid + "INDEX int32 r8, 2\nINDEX int32 r10, 0\n" +
             "LOAD_MEM int32 r12, r6, 0\nLOAD_MEM int32 r10, r4, 220\n" + grid +
             "INDEX int32 r8, 2\nINDEX int32 r10, 0\n" + "LOAD_MEM int32 r13, r6, 0\n",
         5},
        {"an element of a row away from home read, the row keyed by the same register",
         "LOAD_MEM int32 r10, r4, 220\n" + grid +
             "INDEX int32 r10, 2\nINDEX int32 r10, 0\nLOAD_MEM int32 r12, r6, 0\n",
         5},
        {"elements written into a row found and a row made",
         "LOAD_MEM int32 r10, r4, 220\n" + grid + "INDEX int32 r8, 3\nINDEX int32 r10, 1\n" +
             "STORE_MEM int32 r6, r8, 0\nLOAD_MEM int32 r10, r4, 216\n" + grid +
             "INDEX int32 r12, 3\nINDEX int32 r10, 1\n" + "STORE_MEM int32 r6, r9, 0\n",
         5},
        {"a missing row's element read by a uint32 key",
         "LOAD_MEM uint32 r10, r4, 216\n" + grid + "INDEX uint32 r9, 2\nINDEX uint32 r10, 0\n" +
             "LOAD_MEM int32 r12, r6, 0\n",
         5},
        {"a key loaded into a register holding a string",
         "LOAD_MEM int32 r11, r4, 216\n" + line + "INDEX int32 r11, 0\nLOAD_MEM int32 r12, r6, 0\n", 4},
        {"a key loaded from a null base",
         "LOAD_MEM int32 r10, r14, 216\n" + line + "INDEX int32 r10, 0\nLOAD_MEM int32 r12, r6, 0\n", 0},
        {"an ARRAY loaded from a null base after its key",
         "LOAD_MEM int32 r10, r4, 220\nLOAD_MEM object r6, r14, 200\n"
         "INDEX int32 r10, 0\nLOAD_MEM int32 r12, r6, 0\n",
         0},
    };
    wstring *held = wstring_from_utf8("held");
    held->refcount = 1;
    for (const keyed_case &c : cases) {
        byte_buffer *code =
            assemble("LOAD_IMM int32 r8, r0, 3\nLOAD_IMM int32 r9, r0, 67\n" + c.body + "END\nEND\n");
        struct outcome {
            std::string log;
            std::array<uint64_t, 6> regs;
            int32_t held_count;
            std::map<int64_t, std::map<int64_t, uint64_t>> line, grid;
        } got[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            vm_reset();
            array_object *a = array_new(TYPE_INT32, 1), *g = array_new(TYPE_INT32, 2);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(g, nullptr);
            *array_at_index(a->table, 3) = 30;
            *array_at_index(a->table, 67) = 670;
            for (int64_t row : {3, 67}) {
                auto *r = static_cast<object_header *>(
                    array_slot_by_index(&g->header, row, ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED));
                for (int64_t inner : {3, 67})
                    *static_cast<uint64_t *>(array_slot_by_index(r, inner, ARRAY_SLOT_CREATE)) =
                        uint64_t(row * 1000 + inner);
            }
            for (auto [offset, array] : {std::pair{200, a}, std::pair{208, g}}) {
                uint64_t at = uint64_t(uintptr_t(array));
                memcpy(area_int32(offset), &at, 8);
            }
            *area_int32(216) = 3;
            *area_int32(220) = 67;
            *area_int32(224) = 5;
            for (int32_t r = 10; r < 15; r++) vm_state.registers[r] = 0;
            vm_set_string_register(11, held);
            outcome &o = got[by_steps];
            if (by_steps == 0) translate_from(code, 0);
            o.log = run_from(code, 0, by_steps != 0);
            for (int32_t r = 8; r < 14; r++) o.regs[size_t(r - 8)] = vm_state.registers[r];
            o.held_count = vm_state.held_count;
            if (vm_state.holds[11]) vm_release_string(11);
            o.line = array_group_contents(a);
            o.grid = array_group_contents(g);
            if (by_steps == 0 && c.steps > 0) {
                EXPECT_GE(vm_translation_group_at(code, 16).steps, c.steps) << c.what;
            }
            object_free(&g->header);
            object_free(&a->header);
        }
        EXPECT_EQ(got[0].log == "", c.steps > 0) << c.what;
        EXPECT_EQ(got[0].log, got[1].log) << c.what;
        EXPECT_EQ(got[0].regs, got[1].regs) << c.what;
        EXPECT_EQ(got[0].held_count, got[1].held_count) << c.what;
        EXPECT_EQ(got[0].line, got[1].line) << c.what;
        EXPECT_EQ(got[0].grid, got[1].grid) << c.what;
        EXPECT_EQ(held->refcount, 1) << c.what;
        vm_code_free(code);
    }
    vm_string_unref(held);
}

// String elements read and written by an int32 key as one group with their
// ARRAY's load and INDEX: run as records and as steps, each leaves the same
// texts in the table and in r11, the same holds and the same references.
TEST_F(VmTranslate, StringElementGroupsRunAsTheirSteps)
{
    register_array_class();
    const std::string load = "LOAD_MEM object r6, r4, 200\n", read = "LOAD_MEM string r11, r6, 0\n",
                      write = "STORE_MEM string r6, r12, 0\n";
    struct string_case {
        const char *what;
        std::string body; // r8 = 3, r9 = 4 (67 with away); r11 and r6 hold "held", r12 is "new"
        bool away;        // key 67 takes 3's home slot first
    };
    const string_case cases[] = {
        {"a string at home read, then written under a new key",
         load + "INDEX int32 r8, 0\n" + read + load + "INDEX int32 r9, 1\n" + write, false},
        {"a string away from home read, then written over",
         load + "INDEX int32 r9, 0\n" + read + load + "INDEX int32 r9, 1\n" + write, true},
        {"a missing string read as null, then the string held stored",
         load + "INDEX int32 r9, 0\n" + read + "MOVE int64 r12, r11\n" + load + "INDEX int32 r8, 1\n" + write,
         false},
        {"strings read and written by keys loaded from a variable, one into r11 holding a string",
         "LOAD_MEM int32 r11, r4, 216\n" + load + "INDEX int32 r11, 0\n" + read +
             "STORE_MEM int32 r4, r8, 216\nLOAD_MEM uint32 r9, r4, 216\n" + load + "INDEX int32 r9, 1\n" +
             write + "LOAD_MEM int32 r9, r4, 216\n" + load + "INDEX int32 r9, 0\n" + read,
         false},
        {"a string stored over itself, then read",
         load + "INDEX int32 r8, 0\n" + read + "MOVE int64 r12, r11\n" + load + "INDEX int32 r8, 1\n" +
             write + load + "INDEX int32 r8, 0\n" + read,
         false},
    };
    wstring *held = wstring_from_utf8("held"), *fresh = wstring_from_utf8("new");
    held->refcount = fresh->refcount = 1;
    for (const string_case &c : cases) {
        byte_buffer *code =
            assemble(std::string("LOAD_IMM int32 r8, r0, 3\nLOAD_IMM int32 r9, r0, ") +
                     (c.away ? "67" : "4") + "\nLOAD_IMM int32 r10, r0, 0\n" + c.body + "END\nEND\n");
        struct outcome {
            std::string log, r11;
            int32_t held_count, held_refs, fresh_refs;
            std::map<int64_t, std::string> texts;
        } got[2];
        for (int32_t by_steps = 0; by_steps < 2; by_steps++) {
            vm_reset();
            array_object *a = array_new(TYPE_STRING, 1);
            ASSERT_NE(a, nullptr);
            if (c.away) *array_at_index(a->table, 67 - 64) = 0;
            ASSERT_TRUE(array_store_string(a->table, c.away ? 67 : 3, wstring_from_utf8("three")));
            uint64_t at = uint64_t(uintptr_t(a));
            memcpy(area_int32(200), &at, 8);
            vm_set_string_register(6, held);
            vm_set_string_register(11, held);
            vm_state.registers[12] = uint64_t(uintptr_t(fresh));
            *area_int32(216) = 0; // (a key some cases keep there)
            outcome &o = got[by_steps];
            if (by_steps == 0) translate_from(code, 0);
            o.log = run_from(code, 0, by_steps != 0);
            const auto *r11 = reinterpret_cast<const wstring *>(uintptr_t(vm_state.registers[11]));
            o.r11 = r11 ? wstring_to_utf8(r11) : "<null>";
            o.held_count = vm_state.held_count;
            for (int32_t r : {6, 11})
                if (vm_state.holds[r]) vm_release_string(r);
            for (int32_t s = 0; s < a->table->capacity; s++)
                if (a->table->tags[s] == ARRAY_TAG_INTEGER) {
                    const auto *text = reinterpret_cast<const wstring *>(uintptr_t(a->table->slots[s].value));
                    o.texts[a->table->slots[s].key.index] = text ? wstring_to_utf8(text) : "<null>";
                }
            o.held_refs = held->refcount;
            o.fresh_refs = fresh->refcount;
            if (by_steps == 0) {
                // (one group, on into the next: the ARRAY and INDEX alone go on into the load only)
                EXPECT_GE(vm_translation_group_at(code, 24).steps, 4) << c.what;
            }
            object_free(&a->header);
        }
        EXPECT_EQ(got[0].log, "") << c.what;
        EXPECT_EQ(got[0].log, got[1].log) << c.what;
        EXPECT_EQ(got[0].r11, got[1].r11) << c.what;
        EXPECT_EQ(got[0].held_count, got[1].held_count) << c.what;
        EXPECT_EQ(got[0].held_refs, got[1].held_refs) << c.what;
        EXPECT_EQ(got[0].fresh_refs, got[1].fresh_refs) << c.what;
        EXPECT_EQ(got[0].texts, got[1].texts) << c.what;
        EXPECT_EQ(held->refcount, 1) << c.what;
        EXPECT_EQ(fresh->refcount, 1) << c.what;
        vm_code_free(code);
    }
    vm_string_unref(fresh);
    vm_string_unref(held);
}
