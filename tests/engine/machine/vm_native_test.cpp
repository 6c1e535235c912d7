// Loops run as machine code: for bodies of every kind of instruction the
// code takes (integers of each width, comparisons, reals with NaNs,
// conversions, branches inside the body and out of it, loops inside the
// body, array elements by keys of every integer kind, a base turning null
// mid-run (between its uses in one stretch too), a string held when the
// loop begins, natives called, objects made and addresses taken by name),
// the main program's state at each of its pumps, what it logs and where it
// ends are those of as many steps.
#include "engine/machine/atom.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/machine/vm_native.h"
#include "engine/machine/vm_translate.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/real_nans.h"
#include "support/test_array.h"
#include "support/vm_loops.h"

namespace
{

// One row of the table of hand-written loops. Only the body is written out: vm_loop_run_both puts
// it inside the counting loop, so a row has just the instructions under test, whether an error is
// expected, and a register to preload.
struct native_case {
    const char *what;
    // Text for the assembler, one instruction a line. A body may branch to its own labels and to
    // out, the label that ends the program. It reads the loop's count at byte 64 from r4 and must
    // leave that field as it finds it, since the number of passes hangs on it.
    std::string body;     // between the loop's test and its end
    // Zero means that no register holds a string; r0 is what the bodies read wherever they need a
    // zero, so it is free to serve as the mark.
    int32_t held_reg = 0; // holds a string when the loop begins
    // Compared with whether the log is empty, so a row that stops with an error must set it, and a
    // row that logs without it set fails.
    bool logs = false;    // stops with an error
};

// The loop as machine code is its decoded steps at every pump, in what it
// logs and where it ends; *into (when given) gets the runs. Without `logs`
// either may happen (a random body may divide the most negative value by
// -1), alike in both runs.
void expect_steps(const std::string &body, int32_t held_reg, std::optional<bool> logs,
                  vm_loop_runs *into = nullptr)
{
    // Stands in when the caller wants no runs back, so that the reference below has an object to
    // bind to in either case.
    vm_loop_runs own;
    vm_loop_runs &runs = into ? *into : own;
    std::string error;
    // ASSERT_TRUE returns from this helper only and not from the test that called it. The caller
    // goes on with runs that may hold no states, which is why the tests look at empty() or
    // HasFailure() before they take back() of them.
    ASSERT_TRUE(vm_loop_run_both(body, held_reg, &runs, &error)) << error;
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    // Asked only on Linux with these two processors. Elsewhere the two runs must still be alike,
    // but nothing is claimed about machine code having been made.
    EXPECT_TRUE(runs.compiled) << "the loop became machine code";
    // Apart from having been compiled, the code must have been entered. A loop that was compiled
    // and then left to the steps would pass the comparisons below without testing anything.
    EXPECT_TRUE(runs.ran) << "its code ran";
#endif
    // At least three pumps must have been seen. Two empty lists are equal as well, so without this
    // a program that ended at once would count as a success.
    EXPECT_GT(runs.states[0].size(), 2u);
    // The whole history is compared and not just the end, so a register or field that is wrong at
    // one pump and overwritten later still shows.
    EXPECT_EQ(runs.states[0], runs.states[1]);
    EXPECT_EQ(runs.logged[0], runs.logged[1]);
    // With no expectation given, the comparison of the two logs above is the whole check. With
    // one, the log must be empty exactly when no error is expected, and the text logged is printed
    // on a mismatch.
    if (logs) {
        EXPECT_EQ(runs.logged[0].empty(), !*logs) << runs.logged[0];
    }
}

// The whole text run as machine code (which was made and ran) is its
// decoded steps at more than `pumps` pumps and in what it logs.
void expect_code_alike(const std::string &text, size_t pumps, vm_loop_runs *runs)
{
    // Takes a complete program where expect_steps takes a loop's body, and runs it with no
    // register holding a string. It puts no demand on the log beyond the two being equal, since a
    // body drawn at random may stop with an error.
    std::string error;
    ASSERT_TRUE(vm_code_run_both(text, 0, runs, &error)) << error;
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    // Both flags are asked for in one check, so a failure here does not tell whether the code was
    // not made or was made and not entered.
    EXPECT_TRUE(runs->compiled && runs->ran) << "the code became machine code and ran";
#endif
    // Strictly more than pumps: a caller passing 2 needs at least three states, one passing 10 at
    // least eleven. It keeps the comparison below from passing on two short or empty histories.
    EXPECT_GT(runs->states[0].size(), pumps);
    EXPECT_EQ(runs->states[0], runs->states[1]);
    EXPECT_EQ(runs->logged[0], runs->logged[1]);
}

// The hooks, the registers and the threshold at which code turns hot are globals, so each test
// starts from cleared ones and hands them back. The threshold is lowered to 1 to have code
// translated early; with a high one a short test could finish on the decoded steps alone.
class VmNative : public testing::Test
{
  protected:
    void SetUp() override
    {
        // An empty hook table, so that nothing installed by an earlier test is called during this
        // one.
        vm_hooks = vm_hook_table{};
        vm_reset();
        // Read before the next line overwrites it; TearDown puts this value back for tests outside
        // the fixture.
        hot_after = vm_translation_hot_after;
        vm_translation_hot_after = 1;
    }
    void TearDown() override
    {
        // Restored before anything else, so tests that run after this fixture meet the threshold
        // they would have met without it.
        vm_translation_hot_after = hot_after;
        // The type id of the class made for object bodies belongs to the machine's state that is
        // reset next. Zeroed here, it is not carried over into a test that starts with a fresh
        // machine; the tests that need the class ask for it again through vm_loop_object_class().
        vm_loop_object_type = 0;
        vm_reset();
        vm_hooks = vm_hook_table{};
        // Set apart from the reset, so a test that ran a main program does not leave the machine
        // marked as started for the next one.
        vm_state.program_started = false;
    }
    // The threshold found by SetUp, kept for TearDown. Local variables named hot_after in the
    // tests hide it where they are declared.
    int32_t hot_after = 0;
};

TEST_F(VmNative, LoopsAreTheirStepsAtEveryPump)
{
    // In these bodies r4 is the base of a memory area whose byte 64 holds the count, and results
    // go to bytes 72 and up. Most are added to a field with ADD_MEM instead of stored, so a wrong
    // value in one pass stays in the sum and shows at each later pump. Registers from r8 up are
    // scratch. Where a row writes with one width and reads with another, the bits left above the
    // narrow value are part of what is compared.
    const native_case cases[] = {
        {"integers of every width", "LOAD_MEM int32 r10, r4, 64\n"
                                    "LOAD_IMM int32 r11, r0, 3\n"
                                    "MUL int32 r10, r11\n"
                                    "TO_INT64 int32 r10, r0\n"
                                    "ADD_MEM int64 r4, r10, 72\n"
                                    "LOAD_MEM uint8 r12, r4, 80\n"
                                    "LOAD_IMM uint8 r13, r0, 77\n"
                                    "ADD uint8 r12, r13\n"
                                    "MUL uint8 r12, r13\n"
                                    "STORE_MEM uint8 r4, r12, 80\n"
                                    "LOAD_MEM int16 r14, r4, 82\n"
                                    "SUB_IMM int16 r14, r14, 1234\n"
                                    "XOR int16 r14, r12\n"
                                    "STORE_MEM int16 r4, r14, 82\n"
                                    "LOAD_MEM int64 r15, r4, 88\n"
                                    "MOVE int64 r11, r15\n"
                                    "LOAD_IMM int64 r13, r0, 0x123456789\n"
                                    "OR int64 r11, r13\n"
                                    "SUB int64 r15, r11\n"
                                    "ADD_IMM int64 r15, r15, 99\n"
                                    "AND int32 r15, r13\n"
                                    "STORE_MEM int64 r4, r15, 88\n"
                                    "DEC_MEM uint16 r4, r0, 96\n"
                                    "INC_MEM uint8 r4, r0, 98\n"
                                    "SUB_MEM int32 r4, r10, 100\n"
                                    "MOVE uint16 r14, r10\n"
                                    "STORE_MEM uint16 r4, r14, 104\n"
                                    "LOAD_IMM int16 r13, r0, -300\n"
                                    "ADD int16 r14, r13\n"
                                    "STORE_MEM int16 r4, r14, 106\n"
                                    "LOAD_IMM int64 r11, r0, -5\n"
                                    "ADD_IMM int64 r11, r11, 0x123456789\n"
                                    "SUB_IMM uint8 r12, r12, 200\n"
                                    "SUB_IMM int64 r11, r11, -7\n"
                                    "STORE_MEM int64 r4, r11, 108\n"
                                    "STORE_MEM uint8 r4, r12, 116\n"
                                    "XOR int64 r15, r10\n"
                                    "OR int32 r13, r10\n"
                                    "AND uint8 r13, r12\n"
                                    "SUB int32 r13, r15\n"
                                    "XOR int32 r13, r11\n"
                                    "STORE_MEM int64 r4, r13, 120\n"
                                    "STORE_MEM int64 r4, r15, 88\n"
                                    "NOP\n"},
        {"comparisons of each kind, kept as counts", "LOAD_MEM int32 r10, r4, 64\n"
                                                     "LOAD_IMM int32 r11, r0, 350\n"
                                                     "MOVE int32 r12, r10\n"
                                                     "SET_LT int32 r12, r11\n"
                                                     "ADD_MEM uint8 r4, r12, 72\n"
                                                     "MOVE int64 r12, r10\n"
                                                     "SET_GE uint16 r12, r11\n"
                                                     "ADD_MEM uint8 r4, r12, 73\n"
                                                     "MOVE int64 r12, r10\n"
                                                     "SET_GT int8 r12, r11\n"
                                                     "ADD_MEM uint8 r4, r12, 74\n"
                                                     "MOVE int64 r12, r15\n"
                                                     "SET_LE uint64 r12, r14\n"
                                                     "ADD_MEM uint8 r4, r12, 75\n"
                                                     "MOVE int64 r12, r10\n"
                                                     "SET_EQ int32 r12, r11\n"
                                                     "ADD_MEM uint8 r4, r12, 76\n"
                                                     "MOVE int64 r12, r10\n"
                                                     "SET_NE uint8 r12, r11\n"
                                                     "ADD_MEM uint8 r4, r12, 77\n"
                                                     "MOVE int64 r12, r10\n"
                                                     "SET_LT int64 r12, r14\n"
                                                     "ADD_MEM uint8 r4, r12, 78\n"
                                                     "MOVE int64 r12, r10\n"
                                                     "SET_GE uint32 r12, r11\n"
                                                     "ADD_MEM uint8 r4, r12, 79\n"},
        {"reals, NaNs among them", "LOAD_MEM int32 r10, r4, 64\n"
                                   "TO_REAL64 int32 r10, r0\n"
                                   "LOAD_IMM real64 r11, r0, 0.5\n"
                                   "MUL real64 r10, r11\n"
                                   "ADD_MEM real64 r4, r10, 72\n"
                                   "INC_MEM real32 r4, r0, 80\n"
                                   "LOAD_MEM real32 r12, r4, 80\n"
                                   "LOAD_IMM real32 r13, r0, 3.0\n"
                                   "DIV real32 r12, r13\n"
                                   "SUB_IMM real32 r12, r12, 0.25\n"
                                   "ADD_IMM real64 r11, r11, 1.5\n"
                                   "SUB real64 r10, r11\n"
                                   "ADD real32 r12, r13\n"
                                   "SUB_MEM real32 r4, r12, 84\n"
                                   "DEC_MEM real64 r4, r0, 88\n"
                                   "MOVE int64 r13, r10\n"
                                   "SET_GT real64 r13, r11\n"
                                   "ADD_MEM uint8 r4, r13, 96\n"
                                   "LOAD_IMM real64 r14, r0, 0.0\n"
                                   "DIV real64 r14, r14\n"
                                   "MOVE int64 r15, r14\n"
                                   "SET_NE real64 r15, r14\n"
                                   "ADD_MEM uint8 r4, r15, 97\n"
                                   "MOVE int64 r15, r14\n"
                                   "SET_EQ real64 r15, r14\n"
                                   "ADD_MEM uint8 r4, r15, 98\n"
                                   "MOVE int64 r15, r14\n"
                                   "SET_GE real64 r15, r11\n"
                                   "ADD_MEM uint8 r4, r15, 99\n"
                                   "MOVE int64 r15, r11\n"
                                   "SET_LT real64 r15, r14\n"
                                   "ADD_MEM uint8 r4, r15, 100\n"
                                   "MOVE int64 r15, r12\n"
                                   "SET_LE real32 r15, r13\n"
                                   "ADD_MEM uint8 r4, r15, 101\n"
                                   "MOVE int64 r15, r12\n"
                                   "SET_EQ real32 r15, r12\n"
                                   "ADD_MEM uint8 r4, r15, 102\n"},
        {"conversions", "LOAD_MEM int32 r10, r4, 64\n"
                        "LOAD_IMM int32 r11, r0, 0x7ffffff3\n"
                        "MUL int32 r10, r11\n"
                        "MOVE int32 r12, r10\n"
                        "TO_INT8 int32 r12, r0\n"
                        "TO_UINT16 int8 r12, r0\n"
                        "TO_INT64 uint16 r12, r0\n"
                        "ADD_MEM int64 r4, r12, 72\n"
                        "MOVE int32 r13, r10\n"
                        "TO_REAL32 int32 r13, r0\n"
                        "ADD_MEM real32 r4, r13, 80\n"
                        "MOVE int64 r14, r10\n"
                        "TO_REAL64 int64 r14, r0\n"
                        "ADD_MEM real64 r4, r14, 88\n"
                        "MOVE int32 r15, r10\n"
                        "TO_UINT64 uint32 r15, r0\n"
                        "ADD_MEM uint64 r4, r15, 96\n"
                        "MOVE int32 r15, r10\n"
                        "TO_INT16 uint8 r15, r0\n"
                        "TO_REAL64 uint32 r15, r0\n"
                        "ADD_MEM real64 r4, r15, 104\n"
                        "MOVE int32 r13, r10\n"
                        "TO_INT32 int32 r13, r0\n"
                        "TO_UINT8 int16 r13, r0\n"
                        "STORE_MEM int8 r4, r13, 112\n"},
        {"a branch inside the body", "LOAD_MEM int32 r10, r4, 64\n"
                                     "LOAD_IMM int32 r11, r0, 1\n"
                                     "AND int32 r10, r11\n"
                                     "BEQ int32 r10, r0, even\n"
                                     "INC_MEM int32 r4, r0, 72\n"
                                     "JUMP none r0, r0, join\n"
                                     "even: DEC_MEM int32 r4, r0, 76\n"
                                     "BNE int32 r10, r11, join\n"
                                     "INC_MEM int32 r4, r0, 80\n"
                                     "join: LOAD_MEM int64 r12, r4, 64\n"
                                     "LOAD_IMM int16 r13, r0, 0x10\n"
                                     "AND int64 r12, r13\n"
                                     "BNE int16 r12, r0, high\n"
                                     "INC_MEM int64 r4, r0, 88\n"
                                     "high: MOVE int64 r14, r12\n"
                                     "BEQ int64 r14, r13, last\n"
                                     "INC_MEM uint16 r4, r0, 96\n"
                                     "last: NOP\n"},
        {"a way out of the middle", "LOAD_MEM int32 r10, r4, 64\n"
                                    "LOAD_IMM int32 r11, r0, 555\n"
                                    "BEQ int32 r10, r11, out\n"
                                    "INC_MEM int64 r4, r0, 72\n"},
        {"a jump out of the middle", "LOAD_MEM int32 r10, r4, 64\n"
                                     "LOAD_IMM int32 r11, r0, 555\n"
                                     "BNE int32 r10, r11, stay\n"
                                     "JUMP none r0, r0, out\n"
                                     "stay: INC_MEM int64 r4, r0, 72\n"},
        {"a loop inside, tested at its head", "LOAD_MEM int32 r10, r4, 64\n"
                                              "LOAD_IMM int32 r11, r0, 13\n"
                                              "MOD int32 r10, r11\n"
                                              "LOAD_IMM int32 r12, r0, 0\n"
                                              "inner: BEQ int32 r12, r10, done\n"
                                              "ADD_MEM int32 r4, r12, 72\n"
                                              "ADD_IMM int32 r12, r12, 1\n"
                                              "JUMP none r0, r0, inner\n"
                                              "done: INC_MEM int64 r4, r0, 80\n"},
        {"loops two deep, tested at their ends, one leaving the outer loop",
         "LOAD_MEM int32 r10, r4, 64\n"
         "LOAD_IMM int32 r11, r0, 5\n"
         "MOD int32 r10, r11\n"
         "ADD_IMM int32 r10, r10, 1\n"
         "middle: MOVE int32 r12, r10\n"
         "deep: INC_MEM int32 r4, r0, 88\n"
         "LOAD_MEM int32 r13, r4, 88\n"
         "LOAD_IMM int32 r14, r0, 4000\n"
         "BEQ int32 r13, r14, out\n"
         "SUB_IMM int32 r12, r12, 1\n"
         "BNE int32 r12, r0, deep\n"
         "SUB_IMM int32 r10, r10, 1\n"
         "BNE int32 r10, r0, middle\n"},
        {"a base turning null",
         "LOAD_MEM int64 r12, r4, 120\n"
         "LOAD_MEM int32 r10, r4, 64\n"
         "LOAD_IMM int32 r11, r0, 444\n"
         "BNE int32 r10, r11, keep\n"
         "STORE_MEM int64 r4, r0, 120\n"
         "keep: ADD_MEM int32 r12, r10, 72\n",
         0, true},
        // (no branch between: the base's first test holds for the stretch
        // until the write, not after it)
        {"a base used, written null and used again in one stretch",
         "LOAD_MEM int64 r12, r4, 120\n"
         "LOAD_MEM int32 r10, r4, 64\n"
         "ADD_MEM int32 r12, r10, 72\n"
         "MOVE int32 r13, r10\n"
         "LOAD_IMM int32 r11, r0, 444\n"
         "SET_NE int32 r13, r11\n"
         "TO_INT64 uint8 r13, r0\n"
         "MUL int64 r12, r13\n"
         "ADD_MEM int32 r12, r10, 76\n"
         "LOAD_MEM int32 r14, r12, 80\n",
         0, true},
        {"integer division and remainder of every width", "LOAD_MEM int32 r10, r4, 64\n"
                                                          "SUB_IMM int32 r10, r10, 350\n"
                                                          "LOAD_IMM int32 r11, r0, 7\n"
                                                          "MOVE int32 r12, r10\n"
                                                          "DIV int32 r12, r11\n"
                                                          "MOD int32 r10, r11\n"
                                                          "ADD_MEM int32 r4, r12, 72\n"
                                                          "ADD_MEM int32 r4, r10, 76\n"
                                                          "LOAD_IMM int8 r13, r0, -128\n"
                                                          "LOAD_IMM int8 r14, r0, -1\n"
                                                          "DIV int8 r13, r14\n"
                                                          "ADD_MEM int8 r4, r13, 80\n"
                                                          "LOAD_IMM int16 r13, r0, -32768\n"
                                                          "MOD int16 r13, r14\n"
                                                          "ADD_MEM int16 r4, r13, 82\n"
                                                          "LOAD_MEM uint16 r13, r4, 64\n"
                                                          "LOAD_IMM uint16 r14, r0, 0xfff1\n"
                                                          "MUL uint16 r13, r14\n"
                                                          "LOAD_IMM uint16 r15, r0, 13\n"
                                                          "MOD uint16 r13, r15\n"
                                                          "ADD_MEM uint16 r4, r13, 84\n"
                                                          "LOAD_MEM uint32 r13, r4, 64\n"
                                                          "SUB_IMM uint32 r13, r13, 9\n"
                                                          "LOAD_IMM uint32 r15, r0, 0x10001\n"
                                                          "DIV uint32 r13, r15\n"
                                                          "ADD_MEM uint32 r4, r13, 88\n"
                                                          "LOAD_MEM int64 r13, r4, 64\n"
                                                          "SUB_IMM int64 r13, r13, 1000\n"
                                                          "LOAD_IMM int64 r15, r0, 0xfffffffedcba9877\n"
                                                          "MUL int64 r13, r15\n"
                                                          "LOAD_IMM int64 r14, r0, -3\n"
                                                          "MOD int64 r13, r14\n"
                                                          "ADD_MEM int64 r4, r13, 96\n"
                                                          "LOAD_IMM uint64 r14, r0, 0xfffffffffffffffd\n"
                                                          "DIV uint64 r15, r14\n"
                                                          "ADD_MEM uint64 r4, r15, 104\n"
                                                          "LOAD_IMM int32 r14, r0, -1\n"
                                                          "LOAD_IMM int32 r15, r0, -2147483647\n"
                                                          "DIV int32 r15, r14\n"
                                                          "ADD_MEM int32 r4, r15, 112\n"},
        {"a division by zero mid-run",
         "LOAD_MEM int32 r10, r4, 64\n"
         "SUB_IMM int32 r10, r10, 300\n"
         "LOAD_IMM int32 r11, r0, 1000\n"
         "DIV int32 r11, r10\n"
         "ADD_MEM int32 r4, r11, 72\n",
         0, true},
        {"a remainder by zero mid-run",
         "LOAD_MEM uint16 r10, r4, 64\n"
         "SUB_IMM uint16 r10, r10, 600\n"
         "LOAD_IMM uint16 r11, r0, 50000\n"
         "MOD uint16 r11, r10\n"
         "ADD_MEM uint16 r4, r11, 72\n",
         0, true},
        {"an int32 quotient that overflows mid-run",
         "LOAD_MEM int32 r10, r4, 64\n"
         "LOAD_IMM int32 r11, r0, 300\n"
         "SET_EQ int32 r10, r11\n"
         "TO_INT32 uint8 r10, r0\n"
         "LOAD_IMM int32 r12, r0, -2147483648\n"
         "LOAD_IMM int32 r13, r0, 1\n"
         "SUB int32 r13, r10\n"
         "SUB int32 r13, r10\n"
         "DIV int32 r12, r13\n"
         "ADD_MEM int32 r4, r12, 72\n",
         0, true},
        {"an int64 remainder that overflows mid-run",
         "LOAD_MEM int64 r10, r4, 64\n"
         "LOAD_IMM int64 r11, r0, 0xffffffff\n"
         "AND int64 r10, r11\n"
         "LOAD_IMM int64 r11, r0, 222\n"
         "SET_EQ int64 r10, r11\n"
         "LOAD_IMM int64 r12, r0, 0x8000000000000000\n"
         "LOAD_IMM int64 r13, r0, 2\n"
         "TO_INT64 uint8 r10, r0\n"
         "SUB int64 r13, r10\n"
         "SUB int64 r13, r10\n"
         "SUB int64 r13, r10\n"
         "MOD int64 r12, r13\n"
         "ADD_MEM int64 r4, r12, 72\n",
         0, true},
        // (the copies of registers kept in machine registers move to others
        // inside the inner loop: its head must not take the old ones)
        {"a loop inside writing registers read at its head", "LOAD_MEM int32 r9, r4, 64\n"
                                                             "LOAD_IMM int32 r8, r0, 7\n"
                                                             "AND int32 r9, r8\n"
                                                             "l0: BEQ int32 r9, r0, l1\n"
                                                             "LOAD_IMM int32 r10, r0, 101\n"
                                                             "LOAD_IMM int32 r11, r0, 102\n"
                                                             "LOAD_IMM int32 r12, r0, 103\n"
                                                             "LOAD_IMM int32 r13, r0, 104\n"
                                                             "LOAD_IMM int32 r14, r0, 105\n"
                                                             "LOAD_IMM int32 r15, r0, 106\n"
                                                             "SUB_IMM int32 r9, r9, 1\n"
                                                             "ADD_MEM int32 r4, r10, 72\n"
                                                             "ADD_MEM int32 r4, r15, 80\n"
                                                             "JUMP none r0, r0, l0\n"
                                                             "l1: ADD_MEM int32 r4, r9, 76\n"},
        {"a string held in a register the loop writes",
         "LOAD_MEM int32 r15, r4, 64\n"
         "ADD_MEM int32 r4, r15, 72\n",
         15},
        {"a string held in a register the loop leaves alone",
         "LOAD_MEM int32 r15, r4, 64\n"
         "ADD_MEM int32 r4, r15, 72\n",
         14},
    };
    // The null rows stop in different passes. In the first, pass 444 loads its base before it
    // stores null at byte 120, so its addition still works and pass 445 finds the null. In the
    // second, r13 becomes 444 != 444, that is 0, and the multiplication clears the base in a
    // register: the same pass has added at byte 72 and stops at byte 76.
    for (const native_case &c : cases) {
        // Names the row in each failure reported below, as the checks themselves sit in a shared
        // helper and would otherwise all point to the same place.
        SCOPED_TRACE(c.what);
        // Overflow depends on the width: -128 / -1 in int8 must go on without an error, while the
        // smallest int32 divided by -1 must stop. That row makes its divisor as 1 - 2 * (count ==
        // 300), which is 1 in each earlier pass and -1 at pass 300. The int64 row uses 2 - 3 *
        // (count == 222) in the same way.
        expect_steps(c.body, c.held_reg, c.logs);
    }
}

// Real arithmetic on NaNs in each form the code takes (registers, an
// immediate, memory) gives the first operand's NaN, quieted, before the
// second's, as machine code and as steps.
TEST_F(VmNative, RealArithmeticOnNaNsGivesTheFirstOperandsNaN)
{
    // Each NaN case is tried in both widths, and in each width with eight bodies: four operations
    // on registers, two with an immediate and two on memory.
    for (bool f64 : {false, true}) {
        const std::string k = f64 ? "real64 " : "real32 ";
        for (const real_nan_case &c : real_nan_cases(f64)) {
            char x[24], y[24];
            // The operands are written as bit patterns, since a NaN's sign, payload and quiet bit
            // have no decimal spelling. The longest text is 0x with 16 digits and the ending zero,
            // 19 characters, which fits the 24.
            snprintf(x, sizeof x, "0x%llx", static_cast<unsigned long long>(c.x));
            snprintf(y, sizeof y, "0x%llx", static_cast<unsigned long long>(c.y));
            // x goes to r11 and is the first operand in each form; y goes to r12 or into the
            // instruction itself and is the second. The order matters, because the test is about
            // which of two NaNs is kept.
            const std::string load_x = "LOAD_IMM " + k + "r11, r0, " + x + "\n";
            const std::string load_y = "LOAD_IMM " + k + "r12, r0, " + y + "\n";
            std::vector<std::string> bodies;
            // The register form overwrites its first operand, so the result is in r11 and is then
            // stored at byte 72, the field read at the end.
            for (const char *op : {"ADD ", "SUB ", "MUL ", "DIV "})
                bodies.push_back(load_x + load_y + op + k + "r11, r12\nSTORE_MEM " + k + "r4, r11, 72\n");
            // Here y is part of the instruction and r12 is not loaded at all. The result goes to
            // r13, a register other than the operand's, so the form with a separate destination is
            // covered as well.
            for (const char *op : {"ADD_IMM ", "SUB_IMM "})
                bodies.push_back(load_x + op + k + "r13, r11, " + y + "\nSTORE_MEM " + k + "r4, r13, 72\n");
            // In the memory form the variable is the first operand. So x is stored at byte 72
            // before the operation and y is the register added to it or taken from it; the result
            // is then already in the field that is read.
            for (const char *op : {"ADD_MEM ", "SUB_MEM "})
                bodies.push_back(load_x + "STORE_MEM " + k + "r4, r11, 72\n" + load_y + op + k +
                                 "r4, r12, 72\n");
            // Each body stores x afresh or computes from registers loaded in the same pass, so
            // each pass gives the same result and the last state stands for all of them.
            for (const std::string &body : bodies) {
                SCOPED_TRACE(std::string(c.what) + ":\n" + body);
                vm_loop_runs runs;
                // False is passed because arithmetic on NaNs must not log or stop, unlike an
                // integer division by zero.
                expect_steps(body, 0, false, &runs);
                // A real32 result fills only bytes 72 to 75, the low half of the word on these
                // little-endian machines. The mask drops bytes 76 to 79, which the body does not
                // write.
                const uint64_t mask = f64 ? ~uint64_t(0) : 0xffffffff;
                // Each run is held against the wanted bits. That the two are alike has been
                // checked already, but they could be alike and both wrong.
                for (const std::vector<vm_loop_state> &states : runs.states)
                    if (!states.empty()) {
                        // A state lists 14 registers, r2 to r15, and then the area's words from
                        // byte 64. Byte 72 is therefore entry 14 + (72 - 64) / 8 = 15.
                        EXPECT_EQ(states.back()[15] & mask, c.want);
                    } // bytes 72 .. 79
            }
        }
    }
}

// Two numbers that make a NaN give the negative quiet NaN without payload
// on every machine, as machine code and as steps, in registers and in a
// variable's += and -=.
TEST_F(VmNative, NaNsMadeOfNumbersAreTheNegativeQuietNaN)
{
    // Neither operand is a NaN here, so the result cannot be taken over from one. The bits come
    // from the operation itself, which is where processors differ: x86-64 makes a negative quiet
    // NaN and AArch64 a positive one by default.
    for (bool f64 : {false, true}) {
        const std::string k = f64 ? "real64 " : "real32 ";
        // Infinities as bit patterns: the exponent bits all set and the fraction zero, with the
        // sign bit set for the negative one.
        const char *inf = f64 ? "0x7ff0000000000000" : "0x7f800000";
        const char *minus_inf = f64 ? "0xfff0000000000000" : "0xff800000";
        // The invalid operations of each kind: inf - inf, inf + -inf, 0 * inf and 0 / 0, then the
        // subtraction and the addition again with the first operand in memory.
        const struct {
            const char *op, *x, *y;
        } cases[] = {{"SUB ", inf, inf},     {"ADD ", inf, minus_inf}, {"MUL ", "0x0", inf},
                     {"DIV ", "0x0", "0x0"}, {"SUB_MEM ", inf, inf},   {"ADD_MEM ", minus_inf, inf}};
        for (const auto &c : cases) {
            // Both operands are loaded in each pass, so the operation meets the same two numbers
            // every time and not the NaN that the pass before left in r11.
            const std::string load =
                "LOAD_IMM " + k + "r11, r0, " + c.x + "\nLOAD_IMM " + k + "r12, r0, " + c.y + "\n";
            // The fourth character tells the forms apart: SUB_MEM has an underscore there and SUB
            // a space. For the memory form x is stored first and becomes the variable operated on;
            // for the other the result is stored from r11 afterwards.
            std::string body = c.op[3] == '_'
                                   ? load + "STORE_MEM " + k + "r4, r11, 72\n" + c.op + k + "r4, r12, 72\n"
                                   : load + c.op + k + "r11, r12\nSTORE_MEM " + k + "r4, r11, 72\n";
            SCOPED_TRACE(body);
            vm_loop_runs runs;
            expect_steps(body, 0, false, &runs);
            // For real32 only the low four bytes of the word belong to the result, as in the test
            // above.
            const uint64_t mask = f64 ? ~uint64_t(0) : 0xffffffff;
            for (const std::vector<vm_loop_state> &states : runs.states)
                if (!states.empty()) {
                    // The expected bits are the sign, the whole exponent and the top bit of the
                    // fraction, with nothing below: 0xfff8000000000000 in 64 bits and 0xffc00000
                    // in 32.
                    EXPECT_EQ(states.back()[15] & mask, f64 ? 0xfff8000000000000 : 0xffc00000);
                }
        }
    }
}

// What the hooks of a computed table saw: the sum of the values put, by
// the table's user (the fixture's number).
int64_t hooked_put_sums[2];
// The value depends on the key alone, so a read of key 5 must give 15 whatever the slot holds.
// Code that took the value straight from the slot would give the 50 put there by the case's setup.
void hooked_get(void *, int64_t key, void *value)
{
    *static_cast<int64_t *>(value) = key * 3;
}
void hooked_put(void *user, int64_t, void *value)
{
    // The user pointer is no address here but the number of the run, 0 for machine code and 1 for
    // steps, smuggled through a pointer. Masking it with 1 keeps the index inside the two sums.
    hooked_put_sums[uintptr_t(user) & 1] += *static_cast<int64_t *>(value);
}
// A fill hook storing 77 under key 5 (the table is its user).
void filling(void *user)
{
    *array_at_index(static_cast<array_table *>(user), 5) = 77;
}

// Puts the keys in the order listed. The order counts: of keys that share a home slot the first
// listed gets it and the later ones are placed elsewhere.
void put_keys(array_table *t, std::initializer_list<std::pair<int64_t, uint64_t>> keys)
{
    // array_at_index makes the element when the key is missing and returns its slot, so the same
    // call serves for new and for existing keys.
    for (const auto &[key, value] : keys) *array_at_index(t, key) = value;
}

// The integer keys a table's slots hold, with their values (for object
// elements: made or not), read from the slots themselves (past any hooks).
std::map<int64_t, uint64_t> table_keys(const array_table *t, bool objects)
{
    // An ordered map, so two tables compare equal when they hold the same keys and values, even
    // where the keys lie in different slots.
    std::map<int64_t, uint64_t> keys;
    // Walks the whole capacity and not the count, as the slots in use are scattered. The tag
    // decides which of them hold an integer key; free slots and slots with keys of another kind
    // are passed over.
    for (int32_t s = 0; s < t->capacity; s++)
        if (t->tags[s] == ARRAY_TAG_INTEGER)
            keys[t->slots[s].key.index] = objects ? t->slots[s].value != 0 : t->slots[s].value;
    return keys;
}

// The same table after the code ran as after the steps did: count, capacity
// (a table due to grow grew) and keys.
void expect_tables_alike(const array_table *code, const array_table *steps, bool objects)
{
    // Count and capacity are compared beside the contents because the map cannot show them: a
    // table that grew one write too early or too late holds the same keys in a different number of
    // slots.
    EXPECT_EQ(code->count, steps->count);
    EXPECT_EQ(code->capacity, steps->capacity);
    // With objects set, only made or not made is compared. The slots then hold pointers, and the
    // two tables' objects are separate allocations with different addresses.
    EXPECT_EQ(table_keys(code, objects), table_keys(steps, objects));
}

// Element slots found at once in their home slot and by the helper beside
// it: each case's table made twice alike, one run as machine code and the
// other as steps, their states (but r6, the slot addresses) and tables
// alike afterwards.
void expect_tables_found_as_stepped()
{
    // Each case describes a table and a loop body working on it. The table cannot be shared by the
    // two runs, since the first would change what the second finds, so setup is called once for
    // each of two tables.
    struct table_case {
        const char *what;
        int32_t element;
        // run is 0 for the table given to machine code and 1 for the one given to steps. Only the
        // computed table uses it, to tell whose put hook was called; the other setups must build
        // the same table for both.
        void (*setup)(array_table *t, int32_t run);
        // The mark is replaced by an instruction loading the table's reference, which differs
        // between the two runs. It stands before each fresh lookup because INDEX leaves the
        // element's slot in r6 in place of the ARRAY.
        const char *body; // {A}: the ARRAY into r6; r10 the count
        // With 2, the outer table's slots hold rows, each an array of its own, and the rows are
        // compared one by one at the end.
        int32_t dims = 1;
        // Set where the body's reads must find zero in spite of writes before them; the sum at
        // byte 104 then has to be zero at each pump and in each run.
        bool reads_zero = false; // every read summed at byte 104 finds zero
    };
    // The number after INDEX says how the element is used: 0 reads it, 1 finds it for a write and
    // makes it when missing, and 2 and 3 are the same two for a row that another INDEX goes on
    // from. So INDEX with 3 and then with 1 makes a missing row and an element in it, while 2 and
    // then 0 makes neither.
    const table_case cases[] = {
        {"keys displaced from their home slot, and a missing one whose home slot is taken", TYPE_INT64,
         [](array_table *t, int32_t) {
             // The three keys lie 64 apart, as does 133, which the body asks for without its being
             // there. 5 is listed first and takes the home slot; 69 and -59 then have to be placed
             // beside it. The body must get 690, 590 and 50, and zero for 133.
             put_keys(t, {{5, 50}, {69, 690}, {-59, 590}});
         },
         "{A}LOAD_IMM int64 r11, r0, 69\nINDEX int64 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 72\n"
         "{A}LOAD_IMM int8 r11, r0, -59\nINDEX int8 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 80\n"
         "{A}LOAD_IMM int64 r11, r0, 5\nINDEX int64 r11, 1\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 88\n"
         "{A}LOAD_IMM int64 r11, r0, 133\nINDEX int64 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 96\n"},
        {"negative keys, at home and displaced, and new ones written as the table grows", TYPE_INT64,
         [](array_table *t, int32_t) {
             // The body also writes the key -count - 100. Passes 350 to 699 thus add the 350 keys
             // from -450 to -799, enough to make the table grow under the loop. Key -1 reads as 11
             // once and afterwards as the count that the pass before wrote.
             put_keys(t, {{-1, 11}, {-64, 22}, {INT64_MIN, 33}});
         },
         "{A}LOAD_IMM int8 r11, r0, -1\nINDEX int8 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, r14, "
         "72\n"
         "{A}LOAD_IMM int32 r11, r0, -64\nINDEX int32 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 80\n"
         "{A}LOAD_IMM int64 r11, r0, 0x8000000000000000\nINDEX int64 r11, 0\nLOAD_MEM int64 r14, r6, 0\n"
         "ADD_MEM int64 r4, r14, 88\n"
         "MOVE int64 r12, r10\nNEG int64 r12, r0\nADD_IMM int64 r12, r12, -100\n"
         "{A}INDEX int64 r12, 1\nSTORE_MEM int64 r6, r10, 0\n"
         "{A}LOAD_IMM int8 r11, r0, -1\nINDEX int8 r11, 1\nSTORE_MEM int64 r6, r10, 0\n"
         "{A}INDEX int64 r12, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, r14, 96\n"},
        {"a table due to grow (after 32 new keys) written by keys in their home slots", TYPE_INT64,
         [](array_table *t, int32_t) {
             // Fills the table with 32 keys fewer than three quarters of the initial capacity and
             // one more. The body's keys are count & 31, which makes exactly 32 new ones, so the
             // threshold is reached by the last of them and not at some point that depends on the
             // capacity. Starting at 100 keeps these keys apart from 0 to 31.
             for (int64_t key = 100; key < 100 + ARRAY_INITIAL_CAPACITY * 3 / 4 + 1 - 32; key++)
                 *array_at_index(t, key) = key * 10;
         },
         "MOVE int64 r12, r10\nLOAD_IMM int64 r13, r0, 31\nAND int64 r12, r13\n"
         "{A}INDEX int64 r12, 1\nSTORE_MEM int64 r6, r10, 0\n"
         "{A}LOAD_IMM int32 r11, r0, 8\nINDEX int32 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 72\n"
         "{A}LOAD_IMM int32 r11, r0, 7\nINDEX int32 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 80\n"},
        {"a computed table (its slots hold other values)", TYPE_INT64,
         [](array_table *t, int32_t run) {
             // The slots get 50 and 60 while no hooks are in place. With the hooks set afterwards
             // these values must not be what the loop reads.
             put_keys(t, {{5, 50}, {6, 60}});
             // The run's number is kept in the pointer and taken out again by hooked_put. It is
             // not dereferenced.
             t->user = reinterpret_cast<void *>(uintptr_t(run));
             // The hooks are passed as plain function pointers of one type, and each is cast
             // because their signatures differ. hooked_get and hooked_put must keep the parameters
             // the table calls them with, since the compiler no longer checks them here.
             array_table_set_hook(t, ARRAY_HOOK_GET, reinterpret_cast<void (*)()>(hooked_get));
             array_table_set_hook(t, ARRAY_HOOK_PUT, reinterpret_cast<void (*)()>(hooked_put));
         },
         "{A}LOAD_IMM int32 r11, r0, 5\nINDEX int32 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 72\n"
         "{A}LOAD_IMM int32 r11, r0, 6\nINDEX int32 r11, 1\nSTORE_MEM int64 r6, r10, 0\n"},
        {"a table filled at its first write", TYPE_INT64,
         [](array_table *t, int32_t) {
             // Put before the hook is in place, so the slot holds 50 when the loop first asks for
             // the element to write. Reading 77 afterwards shows that the hook ran and that the
             // slot was read after it and not before.
             put_keys(t, {{5, 50}});
             // The hook gets nothing but its user pointer, so the table is handed to it that way.
             t->user = t;
             array_table_set_hook(t, ARRAY_HOOK_FILL, reinterpret_cast<void (*)()>(filling));
         },
         "{A}LOAD_IMM int32 r11, r0, 5\nINDEX int32 r11, 1\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 72\n"},
        {"writes to missing keys, read back, and reads of missing ones", TYPE_INT64,
         [](array_table *, int32_t) {},
         "MOVE int64 r12, r10\nLOAD_IMM int64 r13, r0, 3\nMUL int64 r12, r13\n"
         "{A}INDEX int64 r12, 1\nSTORE_MEM int64 r6, r10, 0\n"
         "{A}INDEX int64 r12, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, r14, 72\n"
         "ADD_IMM int64 r12, r12, 1\n{A}INDEX int64 r12, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, "
         "r14, 80\n"},
        {"object elements: made on reads of empty slots in their home slots, not for writes",
         type_make_array(TYPE_INT32, 1),
         [](array_table *t, int32_t) {
             // Asking for a slot makes the key and leaves its value empty. The body reads keys
             // 1350 to 1699 in passes 350 to 699, all among these 700, and reads each twice: the
             // first read makes the object and the second finds it made. The writes go to keys
             // from 2350 up, which are not here.
             for (int64_t key = 1000; key < 1700; key++) array_at_index(t, key); // (each empty at home)
         },
         "MOVE int32 r11, r10\nADD_IMM int32 r11, r11, 1000\n{A}INDEX int32 r11, 0\n{A}INDEX int32 r11, 0\n"
         "MOVE int32 r12, r10\nADD_IMM int32 r12, r12, 2000\n{A}INDEX int32 r12, 1\n"},
        {"rows: made ones found at home, an empty row slot, rows made on writes, a missing row read "
         "through the zero slot, an element taken for a row past the last dimension",
         TYPE_INT64,
         [](array_table *t, int32_t) {
             // Of the rows the body chooses with count & 7, only 1 and 3 are made beforehand. Row
             // 5 has a slot with nothing in it, and the others have no slot at all, so the three
             // states a row can be in are met in turn.
             for (int64_t key : {1, 3}) {
                 // The row is an ordinary one-dimensional array whose address is the outer slot's
                 // value. Its element 400 gets 7 or 21, so the two rows differ and a mix-up of
                 // rows shows when they are compared afterwards.
                 array_object *row = array_new(TYPE_INT64, 1);
                 *array_at_index(row->table, 400) = uint64_t(key * 7);
                 *array_at_index(t, key) = uint64_t(uintptr_t(row));
             }
             *array_at_index(t, 5) = 0;
         },
         "MOVE int64 r12, r10\nLOAD_IMM int64 r13, r0, 7\nAND int64 r12, r13\nMOVE int64 r11, r10\n"
         "{A}INDEX int64 r12, 2\nINDEX int64 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, r14, 72\n"
         "{A}INDEX int64 r12, 3\nINDEX int64 r11, 1\nSTORE_MEM int64 r6, r10, 0\n"
         "{A}INDEX int64 r12, 2\nINDEX int64 r11, 0\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, r14, 80\n"
         "LOAD_IMM int64 r13, r0, 9\n{A}INDEX int64 r13, 2\nINDEX int64 r11, 0\nLOAD_MEM int64 r14, r6, 0\n"
         "ADD_MEM int64 r4, r14, 88\n"
         "{A}INDEX int64 r12, 2\nINDEX int64 r11, 2\nLOAD_MEM int64 r14, r6, 0\nADD_MEM int64 r4, r14, 96\n",
         2},
        {"the zero slot of a missing row written with a type id's dimension bits, then indexed as a row and "
         "read again",
         TYPE_INT64, [](array_table *, int32_t) {},
         "LOAD_IMM int64 r13, r0, 9\nLOAD_IMM int64 r14, r0, 0x7f0000007f000000\n"
         "{A}INDEX int64 r13, 2\nINDEX int64 r10, 1\nSTORE_MEM int64 r6, r14, 0\n"
         "INDEX int64 r10, 2\nINDEX int64 r10, 1\nSTORE_MEM int64 r6, r14, 0\n"
         "INDEX int64 r10, 0\nLOAD_MEM int64 r15, r6, 0\nADD_MEM int64 r4, r15, 104\n"
         "STORE_MEM int64 r6, r14, 0\nINDEX int64 r10, 0\nLOAD_MEM int64 r15, r6, 0\nADD_MEM int64 r4, r15, "
         "104\n",
         2, true},
    };
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Two tables with the same setup, one for each run. Both live until the end of the pass,
        // so the addresses written into the two bodies stay good while the loops run and while the
        // tables are compared.
        test_array code(c.element, c.dims), steps(c.element, c.dims);
        c.setup(code.a->table, 0);
        c.setup(steps.a->table, 1);
        // The put hook adds to these, so the sums must start from zero for each case to compare
        // only what its own loop put.
        hooked_put_sums[0] = hooked_put_sums[1] = 0;
        // Makes the body for one table. The two texts differ in nothing but the reference loaded
        // into r6, so any other difference between the runs comes from how they were executed.
        auto fill = [&](const test_array &a) {
            char load[64];
            // The reference is written into the program as an immediate. It is the value the
            // register is to hold, as test_array gives it, and the test_array must outlive the
            // run.
            snprintf(load, sizeof load, "LOAD_IMM object r6, r0, 0x%llx\n",
                     static_cast<unsigned long long>(a.reg()));
            // (the first passes skip it: the tables meet the machine code first)
            std::string body = std::string("LOAD_MEM int32 r10, r4, 64\nTO_INT64 int32 r10, r0\n"
                                           "MOVE int64 r12, r10\nLOAD_IMM int64 r13, r0, 350\n"
                                           "SET_LT int64 r12, r13\nBNE uint8 r12, r0, skip\n") +
                               c.body + "skip: LOAD_IMM object r6, r0, 0\n";
            // Replaces each mark, going on behind the text just put in. The position has to be
            // moved by the length of the new text and not of the mark, or the search would go over
            // what was inserted again.
            for (size_t at = body.find("{A}"); at != std::string::npos;
                 at = body.find("{A}", at + strlen(load)))
                body.replace(at, 3, load);
            return body;
        };
        const std::string code_body = fill(code), steps_body = fill(steps);
        // An earlier case may have left r6 with a slot's address. Both runs are to begin with it
        // empty, as the body leaves it at the end of each pass.
        vm_state.registers[VM_R_SELF] = 0;
        vm_loop_runs runs;
        std::string error;
        // The last argument gives the steps a body of their own, which the other tests do without.
        // ASSERT_TRUE returns from this function only; the test that called it would go on after
        // the call.
        ASSERT_TRUE(vm_loop_run_both(code_body, 0, &runs, &error, &steps_body)) << error;
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
        EXPECT_TRUE(runs.compiled && runs.ran) << "the loop became machine code and ran";
#endif
        // The two tables lie at different addresses, so r6 differs at pumps where it points into
        // one of them. Entry 4 is r6, as the registers in a state begin with r2. It is cleared in
        // both runs before they are compared.
        for (std::vector<vm_loop_state> &states : runs.states)
            for (vm_loop_state &state : states) state[4] = 0; // r6: slots of either table
        EXPECT_GT(runs.states[0].size(), 2u);
        EXPECT_EQ(runs.states[0], runs.states[1]);
        // Asked of each state and not just of the last, since a wrong value could be added in one
        // pass and cancelled in a later one. The runs being alike is not enough here: both could
        // read back what was written to the zero slot.
        if (c.reads_zero) {
            for (const std::vector<vm_loop_state> &states : runs.states)
                for (const vm_loop_state &state : states) {
                    // The entry for byte 104: 14 registers come first and then one word for each 8
                    // bytes from byte 64, which makes 14 + 5 = 19.
                    EXPECT_EQ(state[14 + (104 - 64) / 8], 0u);
                }
        }
        EXPECT_EQ(runs.logged[0], runs.logged[1]);
        // Both runs must have put the same total through the hook. For cases without a put hook
        // both sums are still the zeros set above.
        EXPECT_EQ(hooked_put_sums[0], hooked_put_sums[1]);
        // The values are pointers when the elements are objects, and also in the outer table of a
        // two-dimensional array, whose slots hold rows even though the element type is an integer.
        // In both cases only whether they are made can be compared.
        expect_tables_alike(code.a->table, steps.a->table, type_kind(c.element) == KIND_OBJECT || c.dims > 1);
        // The outer keys were found equal just above, so the keys of one table serve for both.
        // Asked for as objects, each comes with 1 for a made row and 0 for an empty slot.
        for (const auto &[key, made] : table_keys(code.a->table, true)) {
            // Elements of a one-dimensional table are not rows, and an empty slot has no row to
            // look into; following either as a pointer would go wrong.
            if (c.dims == 1 || !made) continue;
            // The key is copied into the lambda by name, because a structured binding could not be
            // captured directly before C++20.
            auto row = [key = key](const test_array &a) {
                return reinterpret_cast<array_object *>(uintptr_t(*array_get_index(a.a->table, key)))->table;
            };
            // The rows' elements are integers, so here the values themselves are compared.
            expect_tables_alike(row(code), row(steps), false);
        }
        // Stops at the first failing case, so the report shows that one and not the ones after it.
        if (testing::Test::HasFailure()) break;
    }
}

// An array's elements found by the interpreter's own step from the code
// (by integer and real keys, a missing one read as the zero slot): each
// pass writes the element of its count and reads it back by a real key;
// the loop is its steps.
TEST_F(VmNative, ArrayElementsAreFoundByTheInterpretersStep)
{
    // The one table is used by both runs. That works because each pass writes the element before
    // it reads it, so nothing left by the first run can reach a sum.
    test_array elements(TYPE_INT64, 1);
    char array[24];
    // The reference goes into the program's text as a hexadecimal immediate, so the table must
    // stay alive for as long as the body is run.
    snprintf(array, sizeof array, "0x%llx", static_cast<unsigned long long>(elements.reg()));
    const std::string load_array = std::string("LOAD_IMM object r6, r0, ") + array + "\n";
    // In pass 21 the key is 21 % 16 = 5 and element 5 gets 21. The key then becomes the real 5.75,
    // which must find element 5 again, so 21 is added at byte 72. A key rounded up would find
    // element 6 with the count of an earlier pass. Key 99 is not written, so byte 80 must stay
    // zero. The ARRAY is loaded before each lookup because INDEX replaces it in r6 with the
    // element's slot.
    const std::string body = "LOAD_MEM int32 r10, r4, 64\n" + load_array +
                             "MOVE int32 r11, r10\n"
                             "LOAD_IMM int32 r12, r0, 16\n"
                             "MOD int32 r11, r12\n"
                             "INDEX int32 r11, 1\n"
                             "STORE_MEM int64 r6, r10, 0\n" +
                             load_array +
                             "TO_REAL64 int32 r11, r0\n"
                             "ADD_IMM real64 r11, r11, 0.75\n"
                             "INDEX real64 r11, 0\n"
                             "LOAD_MEM int32 r14, r6, 0\n"
                             "TO_INT64 int32 r14, r0\n"
                             "ADD_MEM int64 r4, r14, 72\n" +
                             load_array +
                             "LOAD_IMM int32 r13, r0, 99\n"
                             "INDEX int32 r13, 0\n"
                             "LOAD_MEM int64 r15, r6, 0\n"
                             "ADD_MEM int64 r4, r15, 80\n"
                             "LOAD_IMM object r6, r0, 0\n"; // (as the next run begins)
    // (and with r6 holding a string as the first run begins: the first
    // element found drops it)
    for (int32_t held : {0, int32_t(VM_R_SELF)}) {
        // The first round begins with r6 empty, the second with a string in it. The trace shows
        // which of the two failed.
        SCOPED_TRACE(held);
        // r6 is cleared before the runs so that what the round before left in it does not become
        // part of this one's start.
        vm_state.registers[VM_R_SELF] = 0; // (and as the first does)
        vm_loop_runs runs;
        expect_steps(body, held, false, &runs);
        for (const std::vector<vm_loop_state> &states : runs.states)
            if (!states.empty()) {
                // Entry 15 is byte 72, the sum of the elements read back by the real key. It
                // matches the sum of the counts only if each read found the element written in the
                // same pass.
                EXPECT_EQ(states.back()[15], 244650u); // 0 + 1 + ... + 699
                // Entry 16 is byte 80, where the reads of key 99 are added. Anything but zero
                // would mean that a read made an element or found another one's slot.
                EXPECT_EQ(states.back()[16], 0u);
            }
        if (testing::Test::HasFailure()) break;
    }
}

// Elements by string keys, found by the interpreter's own step: each pass
// writes its count to the element of a text, reads it back by the same
// text in another record and reads a text never written (the zero slot),
// the keys loaded from string fields (held in the register between).
TEST_F(VmNative, ArrayElementsByStringKeys)
{
    // The element is written anew in each pass under the same text, so the table holds one string
    // key throughout and both runs can share it.
    test_array elements(TYPE_INT64, 1);
    char array[64];
    snprintf(array, sizeof array, "LOAD_IMM object r6, r0, 0x%llx\n",
             static_cast<unsigned long long>(elements.reg()));
    // The three keys are string fields of the area at bytes 128, 136 and 144. The first two have
    // equal text in different records, so the lookup must compare text and not the records'
    // addresses. Near the end a plain number is written to r12, which replaces the string there
    // before the next pass, and r6 is emptied so that no slot's address stays in it.
    const std::string body = std::string("LOAD_MEM int32 r10, r4, 64\n"
                                         "TO_INT64 int32 r10, r0\n"
                                         "LOAD_MEM string r12, r4, 128\n") +
                             array +
                             "INDEX string r12, 1\n"
                             "STORE_MEM int64 r6, r10, 0\n"
                             "LOAD_MEM string r12, r4, 136\n" +
                             array +
                             "INDEX string r12, 0\n"
                             "LOAD_MEM int64 r15, r6, 0\n"
                             "ADD_MEM int64 r4, r15, 88\n"
                             "LOAD_MEM string r13, r4, 144\n" +
                             array +
                             "INDEX string r13, 0\n"
                             "LOAD_MEM int64 r15, r6, 0\n"
                             "ADD_MEM int64 r4, r15, 96\n"
                             "LOAD_IMM uint64 r12, r0, 0\n"
                             "LOAD_IMM object r6, r0, 0\n";
    // Both this and the body's last instruction leave r6 empty, so the first pass starts like the
    // others.
    vm_state.registers[VM_R_SELF] = 0;
    vm_loop_runs runs;
    expect_steps(body, 0, false, &runs);
    for (const std::vector<vm_loop_state> &states : runs.states)
        if (!states.empty()) {
            // Entry 17 is byte 88: each pass reads the count it has just written, by the other
            // record of the same text.
            EXPECT_EQ(states.back()[17], 244650u); // 0 + 1 + ... + 699
            // Entry 18 is byte 96. It stays zero because the reading INDEX must not make the
            // element it fails to find.
            EXPECT_EQ(states.back()[18], 0u) << "a text never written";
        }
}

// Elements by keys of every integer kind, as the interpreter's INDEX
// handlers find them: each pass writes the element of a key its count
// makes in the kind (wrapping, negative and past 2^32 among them: the key
// is widened by the kind's sign), reads it back, reads a key never written
// (the zero slot) and reads through a null ARRAY; a two-dimensional ARRAY
// makes its rows on the way. The keys written are even, those read as
// missing odd; a first run makes every element, so that the two compared
// find the same tables (the element slots are in r6 at the pumps).
TEST_F(VmNative, ArrayElementsByEveryIntegerKindOfKey)
{
    // One kind of key with the multiplier that spreads the counts over its range.
    struct key_case {
        const char *kind;
        // Inserted into the program's text as it stands, so it has to be an immediate that the
        // assembler takes for this kind.
        const char *factor; // the count times this, twice, is the key
    };
    // The products are meant to wrap. For int8 in pass 2, 2 * 37 = 74 is doubled to 148, which is
    // -108 in the kind, and the element is found under -108. For uint8 in pass 1, 201 doubled is
    // 402 and wraps to 146. In the narrow kinds several counts share a key, which does no harm, as
    // each pass reads its element right after writing it.
    const key_case cases[] = {
        {"int8", "37"},   {"int16", "-1234"},  {"int32", "0x3fffff01"},  {"int64", "0x123456789"},
        {"uint8", "201"}, {"uint16", "40001"}, {"uint32", "0x9e3779b1"}, {"uint64", "0x9e3779b97f4a7c15"},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.kind);
        // The second table has two dimensions: the factor is the key of the row and the count's
        // key that of the element in it. What is stored there is the value just read back from the
        // first table, so the two sums must come out equal.
        test_array flat(TYPE_INT64, 1), rows(TYPE_INT64, 2);
        // Gives the instruction that loads an ARRAY into r6. The array is captured by reference
        // only for the call; its address ends up in the text.
        auto load = [](const test_array &a) {
            char text[64];
            snprintf(text, sizeof text, "LOAD_IMM object r6, r0, 0x%llx\n",
                     static_cast<unsigned long long>(a.reg()));
            return std::string(text);
        };
        // {K}: the key's kind, {F}: the factor, {A} and {B}: the ARRAYs' loads.
        std::string body = "LOAD_MEM int32 r10, r4, 64\n"
                           "TO_INT64 int32 r10, r0\n"
                           "MOVE int64 r11, r10\n"
                           "LOAD_IMM {K} r12, r0, {F}\n"
                           "MUL {K} r11, r12\n"
                           "ADD {K} r11, r11\n"
                           "{A}"
                           "INDEX {K} r11, 1\n"
                           "STORE_MEM int64 r6, r10, 0\n"
                           "MOVE int64 r13, r11\n"
                           "TO_INT64 {K} r13, r0\n" // (read back by the key widened apart)
                           "{A}"
                           "INDEX int64 r13, 0\n"
                           "LOAD_MEM int64 r14, r6, 0\n"
                           "ADD_MEM int64 r4, r14, 72\n"
                           "MOVE int64 r13, r11\n"
                           "ADD_IMM {K} r13, r13, 1\n"
                           "{A}"
                           "INDEX {K} r13, 0\n"
                           "LOAD_MEM int64 r15, r6, 0\n"
                           "ADD_MEM int64 r4, r15, 80\n"
                           "LOAD_IMM object r6, r0, 0\n"
                           "INDEX {K} r11, 0\n"
                           "LOAD_MEM int64 r15, r6, 0\n"
                           "ADD_MEM int64 r4, r15, 88\n"
                           "{B}"
                           "INDEX {K} r12, 3\n"
                           "INDEX {K} r11, 1\n"
                           "STORE_MEM int64 r6, r14, 0\n"
                           "{B}"
                           "INDEX {K} r12, 2\n"
                           "INDEX {K} r11, 0\n"
                           "LOAD_MEM int64 r15, r6, 0\n"
                           "ADD_MEM int64 r4, r15, 96\n"
                           "LOAD_IMM object r6, r0, 0\n";
        // The texts put in for the marks. None contains a mark itself, so the order of the
        // replacements does not matter.
        const std::pair<std::string, std::string> fills[] = {
            {"{K}", c.kind}, {"{F}", c.factor}, {"{A}", load(flat)}, {"{B}", load(rows)}};
        // Goes on behind each inserted text, so a text longer or shorter than its mark does not
        // throw the search off.
        for (const auto &[mark, text] : fills)
            for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + text.size()))
                body.replace(at, mark.size(), text);
        // The body starts by using r6 as it is set by its own loads and ends by emptying it;
        // cleared here, the first pass begins as the later ones do.
        vm_state.registers[VM_R_SELF] = 0;
        // This run is only for its effect on the tables and its states are not looked at. Without
        // it the first of the compared runs would find a growing table and the second a finished
        // one, and the slot addresses in r6 would differ.
        vm_loop_runs made;
        std::string error;
        ASSERT_TRUE(vm_loop_run_both(body, 0, &made, &error)) << error;
        vm_loop_runs runs;
        expect_steps(body, 0, false, &runs);
        for (const std::vector<vm_loop_state> &states : runs.states)
            if (!states.empty()) {
                // The last pump is late enough for the sums to be complete: they are checked
                // against the total of all 700 counts.
                const vm_loop_state &end = states.back();
                // Entry 15 is byte 72, summed from the one-dimensional table, and entry 18 is byte
                // 96, summed from the rows. The first reads by the key widened to int64, so a key
                // widened with the wrong sign would miss its element.
                EXPECT_EQ(end[15], end[18]) << "every element read back, by either ARRAY";
                EXPECT_EQ(end[15], 244650u); // 0 + 1 + ... + 699
                // Entry 16 is byte 80. The key looked for is the even one plus 1; wrapping keeps
                // it odd, as the kinds' ranges are powers of two, so it cannot meet a key written
                // in another pass.
                EXPECT_EQ(end[16], 0u) << "a key never written";
                // Entry 17 is byte 88, read after r6 was loaded with zero. A null ARRAY must give
                // the zero slot and must not stop the loop, unlike a null base of a plain load.
                EXPECT_EQ(end[17], 0u) << "a null ARRAY";
            }
        if (HasFailure()) break;
    }
    // Goes on with tables whose slots are laid out on purpose, to reach the lookups that the
    // evenly made keys above need not meet.
    expect_tables_found_as_stepped();
}

// Bodies drawn at random from the instructions the code takes (a fixed
// seed): each loop compiled and run as its steps run.
TEST_F(VmNative, RandomBodiesAreTheirSteps)
{
    // The sequence of this generator is fixed by the C++ standard, so the same bodies are drawn on
    // every platform. Each body depends on all the draws before it: to see body n again the loop
    // has to be run from the start or the traced text used.
    std::mt19937 random(20261216);
    for (int32_t n = 0; n < 150; n++) {
        // The generator's result type may be wider than 32 bits, hence the cast. The lambda draws
        // from the one generator, so its state moves on from body to body.
        std::string body = vm_loop_body([&] { return uint32_t(random()); });
        SCOPED_TRACE(body);
        // No expectation about the log: a drawn body may stop with an error, and then both runs
        // must stop with the same one at the same place.
        expect_steps(body, 0, std::nullopt);
        // The checks do not end the test by themselves, so without this one bad translation could
        // be reported for many bodies in a row.
        if (HasFailure()) break;
    }
}

// The same with strings among them, loaded, stored, compared (two loads
// and a compare as one) and branched on in registers that numbers are
// written to too.
TEST_F(VmNative, RandomStringBodiesAreTheirSteps)
{
    std::mt19937 random(20261219);
    for (int32_t n = 0; n < 150; n++) {
        // The arguments after the generator choose what is drawn: a weight, which the test of
        // reals raises to 4, then strings, natives and objects. Here strings are turned on.
        std::string body = vm_loop_body([&] { return uint32_t(random()); }, 1, true);
        SCOPED_TRACE(body);
        // A third of the bodies begin with a register already holding a string. As n is then a
        // multiple of 3, n % 6 is 0 or 3 and the register is r10 or r13, both among those that the
        // hand-written bodies use as scratch.
        expect_steps(body, n % 3 == 0 ? 10 + n % 6 : 0, std::nullopt);
        if (HasFailure()) break;
    }
}

// The same with natives called among them (numbers and strings pushed,
// results popped): natives that write registers, the area, the stack and
// string fields behind the code's back, leave a register holding a string,
// push a string, and stop the run at their 1,500th call.
TEST_F(VmNative, RandomBodiesCallingNativesAreTheirSteps)
{
    std::mt19937 random(20261217);
    for (int32_t n = 0; n < 150; n++) {
        // Natives are in all of these bodies and strings in every second one, those with odd n.
        std::string body = vm_loop_body([&] { return uint32_t(random()); }, 1, n % 2 == 1, true);
        SCOPED_TRACE(body);
        // Taken when n % 4 is 1, so n is odd and the body has strings as well. n % 6 is then 1, 3
        // or 5, and the register held is r11, r13 or r15, which are the ones that the test of
        // string bodies does not start with.
        expect_steps(body, n % 4 == 1 ? 10 + n % 6 : 0, std::nullopt);
        if (HasFailure()) break;
    }
}

// The same with objects made among them (of a class, of a type with none)
// and addresses taken by name through r6 (a null one among them, which
// stops the run with its error), beside strings and natives now and then.
TEST_F(VmNative, RandomObjectBodiesAreTheirSteps)
{
    // Called before any body is drawn, so the class exists when a body names it. It has to be made
    // anew in each test that uses it, as TearDown clears its type id.
    vm_loop_object_class();
    std::mt19937 random(20261218);
    for (int32_t n = 0; n < 150; n++) {
        // Objects are in each body. Strings join them when n % 3 is 1 and natives when it is 2, so
        // a third of the bodies have objects alone and none has all three.
        std::string body = vm_loop_body([&] { return uint32_t(random()); }, 1, n % 3 == 1, n % 3 == 2, true);
        SCOPED_TRACE(body);
        // An address taken through a null object ends the run with an error, which is a valid
        // outcome here as long as both runs have it.
        expect_steps(body, 0, std::nullopt);
        if (HasFailure()) break;
    }
}

// The body run as its steps, stopping with the error of a null base.
void expect_stops_at_null_base(const std::string &body)
{
    // True is passed, so a run that logs nothing fails here before the text is looked at.
    vm_loop_runs runs;
    expect_steps(body, 0, true, &runs);
    // Only the first run's log is searched, as expect_steps has compared the two. The message may
    // stand anywhere in the log, so whatever is printed around it does not matter.
    EXPECT_NE(runs.logged[0].find("Probable access of object property before instantiation"),
              std::string::npos);
}

// Strings through a base that turns null mid-run (alone, and as the second
// load of two compared; after a branch, or where a string loaded through
// it before in the same stretch): the code leaves at the load, which
// reports it.
TEST_F(VmNative, StringLoadsFromANullBaseStopThere)
{
    // In pass 300 the comparison leaves 1 in r10, the branch is not taken and the field at byte
    // 120 becomes null; in the passes before, the branch skips the store. r13 is loaded after the
    // label, so it is null in the same pass and the instruction that follows this text is the
    // first to use it.
    const std::string null_at_300 = "LOAD_MEM int32 r10, r4, 64\n"
                                    "LOAD_IMM int32 r11, r0, 300\n"
                                    "SET_EQ int32 r10, r11\n"
                                    "BEQ uint8 r10, r0, on\n"
                                    "STORE_MEM uint64 r4, r0, 120\n"
                                    "on: LOAD_MEM uint64 r13, r4, 120\n";
    // The two loads and the comparison stand side by side so that they can be taken as one
    // instruction. The first string comes through r4, which stays good, and only the second
    // through r13, so the error has to be raised halfway through the group.
    const std::string compared = "LOAD_MEM string r12, r4, 136\nLOAD_MEM string r14, r13, 128\n"
                                 "SET_LT string r12, r14\nBEQ uint8 r12, r0, past\nINC_MEM int32 r4, r0, 72\n"
                                 "past: NOP\n";
    // (the base used by a string first, then made null with no branch
    // between: its first test does not hold after the write)
    const std::string nulled_in_stretch = "LOAD_MEM uint64 r13, r4, 120\n"
                                          "LOAD_MEM string r12, r13, 128\n"
                                          "STORE_MEM string r4, r12, 136\n"
                                          "LOAD_MEM int32 r10, r4, 64\n"
                                          "MOVE int32 r11, r10\n"
                                          "LOAD_IMM int32 r15, r0, 300\n"
                                          "SET_NE int32 r11, r15\n"
                                          "TO_INT64 uint8 r11, r0\n"
                                          "MUL uint64 r13, r11\n";
    // Five bodies: a string loaded through the null base, one stored through it, the compared pair
    // after a branch, the same pair with no branch since the base was last used, and a load alone
    // in that position. In the last two, r13 is multiplied by count != 300 and so becomes zero
    // without a branch that would make the code test it afresh.
    for (const std::string &body :
         {null_at_300 + "LOAD_MEM string r12, r13, 128\nSTORE_MEM string r4, r12, 136\n",
          null_at_300 + "LOAD_MEM string r12, r4, 128\nSTORE_MEM string r13, r12, 136\n",
          null_at_300 + compared, nulled_in_stretch + compared,
          nulled_in_stretch + "LOAD_MEM string r14, r13, 128\n"}) {
        SCOPED_TRACE(body);
        // The wanted end is the same for each body, the error of the null base; at which pump and
        // with what state it comes is compared between the runs.
        expect_stops_at_null_base(body);
    }
}

// An address by name through r6 when r6 is null (no object could be made
// at the 300th pass; alone, and behind a by-name store through it): the
// code leaves at the first, which reports it.
TEST_F(VmNative, AddressesThroughANullObjectStopThere)
{
    // The id of the class is written into the program, so the class has to exist before the text
    // is put together.
    const std::string type = std::to_string(vm_loop_object_class());
    // A by-name instruction carries the name's atom as its last operand, so the name is interned
    // here and its number becomes part of the text.
    const std::string level = std::to_string(atom_intern_name("level"));
    // Each pass makes an object of the class. In pass 300 a second NEW follows with type 9999, for
    // which there is no object to be made, so r6 is null when the by-name instruction comes. In
    // each other pass the branch goes past it and r6 keeps the good object.
    const std::string made = "NEW object r6, r0, 77, " + type +
                             "\n"
                             "LOAD_MEM int32 r10, r4, 64\n"
                             "LOAD_IMM int32 r11, r0, 300\n"
                             "SET_EQ int32 r10, r11\n"
                             "BEQ uint8 r10, r0, on\n"
                             "NEW object r6, r0, 78, 9999\n"
                             "on: NOP\n";
    // Taking r6 from the address leaves the field's offset in the object. That is the same in both
    // runs, while the address depends on where the object was allocated. In the second body the
    // store is the first to use the null r6, so the error belongs to it and the ADDR_MEM behind it
    // is not reached in that pass.
    for (const std::string &body : {made + "ADDR_MEM uint64 r12, r6, " + level + "\nSUB uint64 r12, r6\n",
                                    made + "STORE_MEM int32 r6, r11, " + level +
                                        "\nADDR_MEM object r13, r6, " + level + "\nSUB uint64 r13, r6\n"}) {
        SCOPED_TRACE(body);
        expect_stops_at_null_base(body);
    }
}

// The same with bodies mostly of reals: NaNs of many payloads meet in
// each operation.
TEST_F(VmNative, RandomRealBodiesAreTheirSteps)
{
    std::mt19937 random(20261217);
    for (int32_t n = 0; n < 100; n++) {
        // The second argument is 4 where the other tests leave it at 1; it raises the share of
        // reals among the instructions drawn.
        std::string body = vm_loop_body([&] { return uint32_t(random()); }, 4);
        SCOPED_TRACE(body);
        // Nothing is said about errors, as integer divisions can still be among the instructions.
        expect_steps(body, 0, std::nullopt);
        if (HasFailure()) break;
    }
}

// Loops tested at their end (a BNE back to the first instruction, the
// code going on after it when the test fails) around random bodies: each
// compiled and run as its steps run.
TEST_F(VmNative, LoopsTestedAtTheirEndAreTheirSteps)
{
    std::mt19937 random(20261218);
    for (int32_t n = 0; n < 60; n++) {
        // Only the generator is passed, so the body has no strings, natives or objects, and the
        // loop's form is the one thing that differs from the first test of random bodies.
        const std::string body = vm_loop_body([&] { return uint32_t(random()); });
        SCOPED_TRACE(body);
        vm_loop_runs runs;
        // The loop's test comes after the body, so the body runs before the count is first looked
        // at. The count is raised in memory, compared with 700 in r8, and the branch goes back
        // while it is below. The NOP gives the label an instruction of its own, whatever the body
        // begins with.
        expect_code_alike("top: NOP\n" + body +
                              "INC_MEM int32 r4, r0, 64\n"
                              "LOAD_MEM int32 r8, r4, 64\n"
                              "LOAD_IMM int32 r9, r0, 700\n"
                              "SET_LT int32 r8, r9\n"
                              "BNE uint8 r8, r0, top\n"
                              "LOAD_IMM int64 r8, r0, 77\n"
                              "out: END\n",
                          2, &runs);
        // Has to come before the next check: if the run failed in the helper, the states may be
        // empty and back() must not be called on them.
        if (HasFailure()) break;
        // Entry 6 is r8, which held the result of the loop's test until the instruction after the
        // loop wrote 77 to it. An exit that went to the wrong place would leave 0 there.
        EXPECT_EQ(runs.states[0].back()[6], 77u) << "the code went on after the loop";
        if (HasFailure()) break;
    }
}

// Methods run as machine code: recursion, calls of methods without code of
// their own, locals, loops inside, a return to another place than the
// call's, a stack that overflows, mutual recursion, strings held when the
// method is called; each is the decoded steps at every pump, in what it
// logs and where it ends.
TEST_F(VmNative, MethodsAreTheirStepsAtEveryPump)
{
    // fib(n): the argument at [r5 + 8], the result at [r5 + 12].
    const std::string fib = "fib: PUSH uint32 r5, r0\n"
                            "MOVE uint32 r5, r7\n"
                            "LOAD_MEM int32 r8, r5, 8\n"
                            "LOAD_IMM int32 r9, r0, 2\n"
                            "SET_LT int32 r8, r9\n"
                            "BEQ uint8 r8, r0, more\n"
                            "LOAD_MEM int32 r8, r5, 8\n"
                            "STORE_MEM int32 r5, r8, 12\n"
                            "POP uint32 r5, r0\n"
                            "RET\n"
                            "more: PUSH int32 r0, r0\n"
                            "LOAD_MEM int32 r8, r5, 8\n"
                            "SUB_IMM int32 r8, r8, 1\n"
                            "PUSH int32 r8, r0\n"
                            "CALL none r0, r0, fib\n"
                            "ADD_IMM uint32 r7, r7, 4\n"
                            "POP int32 r8, r0\n"
                            "PUSH int32 r8, r0\n"
                            "PUSH int32 r0, r0\n"
                            "LOAD_MEM int32 r8, r5, 8\n"
                            "SUB_IMM int32 r8, r8, 2\n"
                            "PUSH int32 r8, r0\n"
                            "CALL none r0, r0, fib\n"
                            "ADD_IMM uint32 r7, r7, 4\n"
                            "POP int32 r9, r0\n"
                            "POP int32 r8, r0\n"
                            "ADD int32 r8, r9\n"
                            "STORE_MEM int32 r5, r8, 12\n"
                            "POP uint32 r5, r0\n"
                            "RET\n";
    // Calls f(18) and stores its result at 72.
    auto calling = [](const char *f) {
        // The caller pushes room for the result, then the argument. CALL pushes the return address
        // and the method saves r5, each four bytes, so with r5 as the frame's base the old r5 is
        // at 0, the return address at 4, the argument at 8 and the result at 12. After the return
        // the caller drops the argument by adding 4 to r7 and pops the result.
        return std::string("PUSH int32 r0, r0\n"
                           "PUSH_IMM int32 r0, r0, 18\n"
                           "CALL none r0, r0, ") +
               f +
               "\n"
               "ADD_IMM uint32 r7, r7, 4\n"
               "POP int32 r8, r0\n"
               "STORE_MEM int32 r4, r8, 72\n"
               "END\n";
    };
    // Each text is a whole program: the main part, which ends with END, and the methods it calls.
    // With the argument 18, fib gives 2584, the division by 3 gives 6, and the loop with locals
    // adds 0 to 323, as its bound is 18 * 18, and gives 52326.
    const struct method_case {
        const char *what;
        std::string text;
        // Whether a method is expected to become machine code. It is asked for only on the
        // platforms that have a compiler for it.
        bool compiled = true;
        // With a register named here the code is still made but must not be entered, so the run
        // shows that the steps take over and end the same.
        int32_t held_reg = 0;
        // Set for the methods that damage or exhaust the stack. Those must end with an error, and
        // the same one in both runs.
        bool logs = false;
    } cases[] = {
        {"recursion", calling("fib") + fib},
        {"a string held when the method is called", calling("fib") + fib, true, 14},
        {"a callee without code of its own (a division of integers)", calling("f") +
                                                                          "f: PUSH uint32 r5, r0\n"
                                                                          "MOVE uint32 r5, r7\n"
                                                                          "LOAD_MEM int32 r8, r5, 8\n"
                                                                          "PUSH int32 r0, r0\n"
                                                                          "PUSH int32 r8, r0\n"
                                                                          "CALL none r0, r0, g\n"
                                                                          "ADD_IMM uint32 r7, r7, 4\n"
                                                                          "POP int32 r8, r0\n"
                                                                          "STORE_MEM int32 r5, r8, 12\n"
                                                                          "POP uint32 r5, r0\n"
                                                                          "RET\n"
                                                                          "g: PUSH uint32 r5, r0\n"
                                                                          "MOVE uint32 r5, r7\n"
                                                                          "LOAD_IMM int32 r9, r0, 3\n"
                                                                          "LOAD_MEM int32 r8, r5, 8\n"
                                                                          "DIV int32 r8, r9\n"
                                                                          "STORE_MEM int32 r5, r8, 12\n"
                                                                          "ADD_IMM int32 r8, r8, 1000\n"
                                                                          "POP uint32 r5, r0\n"
                                                                          "RET\n"},
        {"locals and a loop inside", calling("f") + "f: PUSH uint32 r5, r0\n"
                                                    "MOVE uint32 r5, r7\n"
                                                    "SUB_IMM uint32 r7, r7, 8\n"
                                                    "STORE_MEM int32 r5, r0, -4\n"
                                                    "STORE_MEM int64 r5, r0, -12\n"
                                                    "top: LOAD_MEM int32 r8, r5, -4\n"
                                                    "LOAD_MEM int32 r9, r5, 8\n"
                                                    "MUL int32 r9, r9\n"
                                                    "SET_LT int32 r8, r9\n"
                                                    "BEQ uint8 r8, r0, done\n"
                                                    "LOAD_MEM int32 r8, r5, -4\n"
                                                    "TO_INT64 int32 r8, r0\n"
                                                    "ADD_MEM int64 r5, r8, -12\n"
                                                    "INC_MEM int32 r5, r0, -4\n"
                                                    "JUMP none r0, r0, top\n"
                                                    "done: LOAD_MEM int64 r8, r5, -12\n"
                                                    "STORE_MEM int32 r5, r8, 12\n"
                                                    "MOVE uint32 r7, r5\n"
                                                    "POP uint32 r5, r0\n"
                                                    "RET\n"},
        {"a return to another place", "PUSH int32 r0, r0\n"
                                      "PUSH_IMM int32 r0, r0, 18\n"
                                      "CALL none r0, r0, f\n"
                                      "STORE_MEM int32 r4, r0, 76\n"
                                      "back: ADD_IMM uint32 r7, r7, 4\n"
                                      "POP int32 r8, r0\n"
                                      "STORE_MEM int32 r4, r8, 72\n"
                                      "END\n"
                                      "f: PUSH uint32 r5, r0\n"
                                      "MOVE uint32 r5, r7\n"
                                      "LOAD_MEM uint32 r8, r5, 4\n"
                                      "ADD_IMM uint32 r8, r8, 8\n"
                                      "STORE_MEM uint32 r5, r8, 4\n"
                                      "LOAD_MEM int32 r8, r5, 8\n"
                                      "STORE_MEM int32 r5, r8, 12\n"
                                      "POP uint32 r5, r0\n"
                                      "RET\n"},
        {"mutual recursion", calling("even") + "even: PUSH uint32 r5, r0\n"
                                               "MOVE uint32 r5, r7\n"
                                               "LOAD_MEM int32 r8, r5, 8\n"
                                               "BNE int32 r8, r0, even_more\n"
                                               "LOAD_IMM int32 r8, r0, 1\n"
                                               "STORE_MEM int32 r5, r8, 12\n"
                                               "POP uint32 r5, r0\n"
                                               "RET\n"
                                               "even_more: PUSH int32 r0, r0\n"
                                               "SUB_IMM int32 r8, r8, 1\n"
                                               "PUSH int32 r8, r0\n"
                                               "CALL none r0, r0, odd\n"
                                               "ADD_IMM uint32 r7, r7, 4\n"
                                               "POP int32 r8, r0\n"
                                               "STORE_MEM int32 r5, r8, 12\n"
                                               "POP uint32 r5, r0\n"
                                               "RET\n"
                                               "odd: PUSH uint32 r5, r0\n"
                                               "MOVE uint32 r5, r7\n"
                                               "LOAD_MEM int32 r8, r5, 8\n"
                                               "BNE int32 r8, r0, odd_more\n"
                                               "STORE_MEM int32 r5, r0, 12\n"
                                               "POP uint32 r5, r0\n"
                                               "RET\n"
                                               "odd_more: PUSH int32 r0, r0\n"
                                               "SUB_IMM int32 r8, r8, 1\n"
                                               "PUSH int32 r8, r0\n"
                                               "CALL none r0, r0, even\n"
                                               "ADD_IMM uint32 r7, r7, 4\n"
                                               "POP int32 r8, r0\n"
                                               "STORE_MEM int32 r5, r8, 12\n"
                                               "POP uint32 r5, r0\n"
                                               "RET\n"},
        {"pops past the stack's top",
         calling("f") + "f: PUSH uint32 r5, r0\n"
                        "MOVE uint32 r5, r7\n"
                        "POP int32 r8, r0\nPOP int32 r8, r0\nPOP int32 r8, r0\n"
                        "POP int32 r8, r0\nPOP int32 r8, r0\nPOP int32 r8, r0\n"
                        "POP uint32 r5, r0\n"
                        "RET\n",
         true, 0, true},
        {"a stack pointer moved out of the stack",
         calling("f") + "f: PUSH uint32 r5, r0\n"
                        "MOVE uint32 r5, r7\n"
                        "ADD_IMM uint32 r7, r7, 16\n"
                        "SUB_IMM uint32 r7, r7, 16\n"
                        "ADD_IMM uint32 r7, r7, 40\n"
                        "MOVE uint32 r7, r5\n"
                        "POP uint32 r5, r0\n"
                        "RET\n",
         true, 0, true},
        {"a stack that overflows",
         calling("f") + "f: PUSH uint32 r5, r0\n"
                        "MOVE uint32 r5, r7\n"
                        "PUSH int32 r0, r0\n"
                        "PUSH_IMM int64 r0, r0, 7\n"
                        "CALL none r0, r0, f\n"
                        "POP uint32 r5, r0\n"
                        "RET\n",
         true, 0, true},
    };
    // In the case of the other return place, the method adds 8 to the return address in its frame.
    // That skips the one instruction between the call and the label back, so byte 76 is not
    // written. Code that returned to where it was called from, without reading the address again,
    // would write it.
    for (const method_case &c : cases) {
        SCOPED_TRACE(c.what);
        vm_loop_runs runs;
        std::string error;
        // Here the assertion stands in the test itself, so a text that does not assemble ends the
        // whole test.
        ASSERT_TRUE(vm_code_run_both(c.text, c.held_reg, &runs, &error)) << error;
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
        EXPECT_EQ(runs.compiled, c.compiled) << "a method became machine code";
        if (c.compiled) {
            // Both directions matter: code that was not entered tests nothing, and code entered
            // while a register holds a string would break the rule that such calls are left to the
            // steps.
            EXPECT_EQ(runs.ran, c.held_reg == 0) << "its code ran (not while a string is held)";
        }
#endif
        // No least number of pumps is asked for, unlike in the loops: these programs call a method
        // once and may be over after a few.
        EXPECT_EQ(runs.states[0], runs.states[1]);
        EXPECT_EQ(runs.logged[0], runs.logged[1]);
        // Covers both ways of being wrong, a case that should stop with an error and does not, and
        // one that logs something unexpected.
        EXPECT_EQ(runs.logged[0].empty(), !c.logs) << runs.logged[0];
    }
}

// Methods whose bodies are drawn at random, called 2^11 times by their
// own recursion, are their steps too.
TEST_F(VmNative, RandomMethodsAreTheirSteps)
{
    std::mt19937 random(1216);
    for (int32_t n = 0; n < 40; n++) {
        // Drawn without strings, natives or objects, so the only new thing against the random
        // loops is the frame around the body and the calls.
        std::string body = vm_loop_body([&] { return uint32_t(random()); });
        SCOPED_TRACE(body);
        vm_loop_runs runs;
        // The body is put into a method that calls itself often enough for the program to pass
        // more than ten pumps, so frames at different depths are seen by the comparison.
        expect_code_alike(vm_method_program(body), 10, &runs);
        if (HasFailure()) break;
    }
}

// Methods making objects and taking addresses by name are their steps too.
TEST_F(VmNative, RandomMethodsWithObjectsAreTheirSteps)
{
    // Makes the class first, so the bodies drawn below can name it.
    vm_loop_object_class();
    std::mt19937 random(1218);
    for (int32_t n = 0; n < 40; n++) {
        // Objects in each body, natives only in those with odd n, and no strings.
        std::string body = vm_loop_body([&] { return uint32_t(random()); }, 1, false, n % 2 == 1, true);
        SCOPED_TRACE(body);
        vm_loop_runs runs;
        expect_code_alike(vm_method_program(body), 10, &runs);
        if (HasFailure()) break;
    }
}

// Methods calling those natives (called by their recursion, and from a
// loop) are their steps too.
TEST_F(VmNative, RandomMethodsCallingNativesAreTheirSteps)
{
    std::mt19937 random(1218);
    for (int32_t n = 0; n < 60; n++) {
        // Natives without strings or objects.
        std::string body = vm_loop_body([&] { return uint32_t(random()); }, 1, false, true);
        SCOPED_TRACE(body);
        vm_loop_runs runs;
        // Odd n puts the method under a loop and even n under its own recursion. Of the odd ones
        // every second, where n % 4 is 3, has the method inside the main program's segment. Three
        // pumps are enough here, as a native may stop the run early.
        expect_code_alike(n % 2 ? vm_calling_loop_program(body, n % 4 == 3) : vm_method_program(body), 2,
                          &runs);
        if (HasFailure()) break;
    }
}

// Methods whose bodies hold strings (loaded, stored, compared, joined,
// made of numbers; natives among them now and then), called by their
// recursion and from a loop, are their steps too: their writes drop the
// holds their callees left, and their calls wait for the executor while a
// register holds a string.
TEST_F(VmNative, RandomMethodsWithStringsAreTheirSteps)
{
    std::mt19937 random(1219);
    for (int32_t n = 0; n < 60; n++) {
        // Strings in each body, and natives in every third.
        std::string body = vm_loop_body([&] { return uint32_t(random()); }, 1, true, n % 3 == 0);
        SCOPED_TRACE(body);
        vm_loop_runs runs;
        // The choice of program follows n as in the test before: recursion for even n, a loop for
        // odd n, and the method inside the main program for every second odd one.
        expect_code_alike(n % 2 ? vm_calling_loop_program(body, n % 4 == 3) : vm_method_program(body), 2,
                          &runs);
        if (HasFailure()) break;
    }
}

// Loops calling methods run as machine code, the callees' code called from
// the loop's: a method with a loop inside, recursion (deep, and past the
// stack's room), an error in the callee, a callee without code of its own,
// a string held when the loop begins, a method inside the main program's
// segment; each is the decoded steps at every
// pump, in what it logs and where it ends.
TEST_F(VmNative, LoopsCallingMethodsAreTheirStepsAtEveryPump)
{
    // 700 passes, each adding f(count & mask) at byte 116.
    auto looping = [](const char *f, int32_t mask) {
        // Builds the whole loop by hand, with the call in the middle. The mask bounds the argument
        // and so, for a recursive method, the depth: with 15 it goes through 0 to 15 again and
        // again. The call uses the frame described for the methods above: room for the result,
        // then the argument, which is dropped after the return. Each result is added to a sum, so
        // one wrong return value shows from then on.
        return std::string("top: LOAD_MEM int32 r8, r4, 64\n"
                           "LOAD_IMM int32 r9, r0, 700\n"
                           "SET_LT int32 r8, r9\n"
                           "BEQ uint8 r8, r0, out\n"
                           "PUSH int32 r0, r0\n"
                           "LOAD_MEM int32 r8, r4, 64\n"
                           "LOAD_IMM int32 r9, r0, ") +
               std::to_string(mask) +
               "\n"
               "AND int32 r8, r9\n"
               "PUSH int32 r8, r0\n"
               "CALL none r0, r0, " +
               f +
               "\n"
               "ADD_IMM uint32 r7, r7, 4\n"
               "POP int32 r8, r0\n"
               "ADD_MEM int32 r4, r8, 116\n"
               "INC_MEM int32 r4, r0, 64\n"
               "JUMP none r0, r0, top\n"
               "out: END\n";
    };
    // f(n) = f(n - 1) + 1, f(0) = 0: n frames deep.
    const std::string depth = "f: PUSH uint32 r5, r0\n"
                              "MOVE uint32 r5, r7\n"
                              "LOAD_MEM int32 r8, r5, 8\n"
                              "BNE int32 r8, r0, more\n"
                              "STORE_MEM int32 r5, r0, 12\n"
                              "POP uint32 r5, r0\n"
                              "RET\n"
                              "more: PUSH int32 r0, r0\n"
                              "SUB_IMM int32 r8, r8, 1\n"
                              "PUSH int32 r8, r0\n"
                              "CALL none r0, r0, f\n"
                              "ADD_IMM uint32 r7, r7, 4\n"
                              "POP int32 r8, r0\n"
                              "ADD_IMM int32 r8, r8, 1\n"
                              "STORE_MEM int32 r5, r8, 12\n"
                              "POP uint32 r5, r0\n"
                              "RET\n";
    // A program, the number of pieces of machine code it should give, and how it ends.
    const struct calling_case {
        const char *what;
        std::string text;
        // 2 is the loop and its method; 1 is the loop alone, where the callee has an instruction
        // that keeps it from being compiled. Checked only when code is hot at its first run.
        int64_t made; // loops and methods made machine code
        int32_t held_reg = 0;
        bool logs = false;
    } cases[] = {
        {"a method with a remainder loop inside",
         looping("g", 255) + "g: PUSH uint32 r5, r0\n"
                             "MOVE uint32 r5, r7\n"
                             "LOAD_MEM int32 r8, r5, 8\n"
                             "ADD_IMM int32 r8, r8, 91\n"
                             "LOAD_IMM int32 r9, r0, 35\n"
                             "again: BEQ int32 r9, r0, found\n"
                             "MOVE int32 r10, r8\n"
                             "MOD int32 r10, r9\n"
                             "MOVE int32 r8, r9\n"
                             "MOVE int32 r9, r10\n"
                             "JUMP none r0, r0, again\n"
                             "found: STORE_MEM int32 r5, r8, 12\n"
                             "POP uint32 r5, r0\n"
                             "RET\n",
         2},
        {"deep recursion", looping("f", 511) + depth, 2},
        {"recursion past the stack's room", looping("f", 1023) + depth, 2, 0, true},
        {"an error in the callee (a division by zero at pass 300)",
         looping("h", 1) + "h: PUSH uint32 r5, r0\n"
                           "MOVE uint32 r5, r7\n"
                           "LOAD_MEM int32 r8, r4, 64\n"
                           "SUB_IMM int32 r8, r8, 300\n"
                           "LOAD_IMM int32 r9, r0, 6000\n"
                           "DIV int32 r9, r8\n"
                           "STORE_MEM int32 r5, r9, 12\n"
                           "POP uint32 r5, r0\n"
                           "RET\n",
         2, 0, true},
        {"a callee without code of its own (a string moved)",
         looping("s", 3) + "s: PUSH uint32 r5, r0\n"
                           "MOVE uint32 r5, r7\n"
                           "MOVE string r8, r0\n"
                           "LOAD_MEM int32 r8, r5, 8\n"
                           "STORE_MEM int32 r5, r8, 12\n"
                           "POP uint32 r5, r0\n"
                           "RET\n",
         1},
        {"a string held when the loop begins", looping("f", 15) + depth, 2, 14},
        {"a method inside the main program's segment (jumped over)",
         "JUMP none r0, r0, top\n" + depth + looping("f", 63), 2},
    };
    // Code translated the first time it runs, and hot only after reaches
    // enough for a method's loop to turn hot before its entry (whose
    // segment then takes the loop's in).
    for (int32_t hot_after : {1, 16}) {
        // The remainder loop is a greatest common divisor with 35: in pass 4 it starts from 95,
        // goes through the remainders 25, 10, 5 and 0, and returns 5. For depth, f(n) needs n + 1
        // frames of 16 bytes. f(511) thus takes 8192 bytes and must fit, while with the mask 1023
        // the argument is the count itself, up to 699, and some pass before the end must run out
        // of stack.
        for (const calling_case &c : cases) {
            // The threshold is part of the trace because each program is run twice, and a failure
            // may come only with one of the two values.
            SCOPED_TRACE(std::string(c.what) + ", hot after " + std::to_string(hot_after));
            vm_loop_runs runs;
            std::string error;
            // A global read while the program runs, so it is set right before the call and put
            // back right after it.
            vm_loop_hot_after = hot_after;
            bool assembled = vm_code_run_both(c.text, c.held_reg, &runs, &error);
            // Put back before the assertion. A failed ASSERT_TRUE leaves the test at once, and
            // later tests would otherwise run with a threshold of 16.
            vm_loop_hot_after = 1;
            ASSERT_TRUE(assembled) << error;
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
            // With 16, a method's inner loop may be compiled before the method itself, so the
            // number of pieces depends on which turned hot first and is not checked.
            if (hot_after == 1) {
                EXPECT_EQ(runs.made, c.made) << "the loop and the methods with code";
            }
            // A string held when the loop begins keeps the code from being entered, whatever the
            // threshold.
            EXPECT_EQ(runs.ran, c.held_reg == 0) << "the code ran (not while a string is held)";
#endif
            // Also holds for the programs that stop with an error: they too must get through
            // enough passes to have been compared at several pumps.
            EXPECT_GT(runs.states[0].size(), 2u);
            EXPECT_EQ(runs.states[0], runs.states[1]);
            EXPECT_EQ(runs.logged[0], runs.logged[1]);
            // Checked for both thresholds, as the error must come whether or not the callee had
            // become machine code by then.
            EXPECT_EQ(runs.logged[0].empty(), !c.logs) << runs.logged[0];
        }
    }
}

// Loops calling methods whose bodies are drawn at random are their steps
// too, the method after the main program or inside its segment.
TEST_F(VmNative, RandomLoopsCallingMethodsAreTheirSteps)
{
    std::mt19937 random(1217);
    for (int32_t n = 0; n < 40; n++) {
        std::string body = vm_loop_body([&] { return uint32_t(random()); });
        SCOPED_TRACE(body);
        vm_loop_runs runs;
        // (a quarter with code hot only after 16 reaches)
        vm_loop_hot_after = n % 4 == 3 ? 16 : 1;
        // With odd n the method lies inside the main program's segment. The bodies run with the
        // high threshold are those where n % 4 is 3, so they are all of that kind.
        expect_code_alike(vm_calling_loop_program(body, n % 2 == 1), 2, &runs);
        // Reached even when the run failed, since an assertion in the helper returns only from the
        // helper. The next body and the next test thus start from 1 again.
        vm_loop_hot_after = 1;
        if (HasFailure()) break;
    }
}

// A loop's code cut and written again at the same place runs its new bytes
// (the machine code of the old loop goes with its records).
TEST_F(VmNative, ALoopCutAndWrittenAgainRunsItsNewBytes)
{
    // The same loop around a different body. The bodies change r10 between its load and its
    // addition to the sum at byte 72, so the sum tells which version of the code ran.
    auto loop = [](const char *body) {
        return std::string("top: LOAD_MEM int32 r8, r4, 64\n"
                           "LOAD_IMM int32 r9, r0, 700\n"
                           "SET_LT int32 r8, r9\n"
                           "BEQ uint8 r8, r0, out\n"
                           "LOAD_MEM int32 r10, r4, 64\n") +
               body +
               "TO_INT64 int32 r10, r0\n"
               "ADD_MEM int64 r4, r10, 72\n"
               "INC_MEM int32 r4, r0, 64\n"
               "JUMP none r0, r0, top\n"
               "out: END\n";
    };
    std::string error;
    // The buffer is kept for both runs, because the test is about new code in the same place; a
    // fresh buffer for the second would not meet the old loop's records.
    byte_buffer *code = vm_asm_buffer(loop("NOP\n"), &error);
    ASSERT_NE(code, nullptr) << error;
    // The counter covers all the loops compiled so far, also by other tests, so only its growth is
    // compared.
    int64_t compiled = vm_native_compiled;
    // The first body leaves the count alone and gives 0 + 1 + ... + 699 = 244650; the second
    // multiplies it by 3 and gives 733950. If the old machine code ran again, the second sum would
    // be the first one.
    const struct {
        const char *body;
        int64_t sum;
    } runs[] = {{"NOP\n", 244650}, {"LOAD_IMM int32 r11, r0, 3\nMUL int32 r10, r11\n", 733950}};
    for (const auto &run : runs) {
        // The first round runs the buffer as it was assembled; only the second writes it anew.
        if (run.sum != runs[0].sum) {
            // Cutting to length zero is what makes the machine drop what it derived from the old
            // bytes. It has to come before the new ones are appended.
            vm_code_truncate(code, 0);
            std::vector<uint8_t> bytes;
            // Assembled into a separate vector first, so a text with an error in it ends the test
            // before anything is written to the buffer.
            ASSERT_TRUE(vm_asm(loop(run.body), &bytes, &error)) << error;
            buffer_append(code, bytes.data(), int32_t(bytes.size()));
        }
        // Clears the count at byte 64 and the sum at byte 72. The first run leaves the count at
        // 700, with which the second would end before its first pass.
        memset(vm_loop_area(64), 0, 16);
        vm_run_main(code);
        int64_t sum;
        // Copied out byte by byte, so the area is not read through a pointer of another type.
        memcpy(&sum, vm_loop_area(72), 8);
        // The body is printed with a wrong sum, which tells the two rounds apart.
        EXPECT_EQ(sum, run.sum) << run.body;
    }
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    // Exactly two: one loop for the first text and one for the second. A smaller growth would mean
    // that the new code was not compiled, a greater one that a loop was compiled more than once.
    EXPECT_EQ(vm_native_compiled, compiled + 2);
#endif
    (void) compiled;
    // Freed only after the last run and the last look at the counter, as the buffer is the test's
    // own and serves both rounds.
    vm_code_free(code);
}

} // namespace
