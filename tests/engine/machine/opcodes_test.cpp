// Instruction format: lengths, encoding and decoding of every opcode, branch
// distances, the type byte, truncated code, and the test assembler.
#include "engine/machine/opcodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <tuple>

#include "support/vm_asm.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Flattens an instruction into one tuple so that a single EXPECT_EQ compares its eight fields
// together. The int casts serve the failure message: a byte-sized field would otherwise print as a
// character.
auto fields(const opcode_instruction &i)
{
    return std::make_tuple(int(i.op), int(i.type), int(i.a), int(i.b), i.k, i.class_id, int(i.time_reg),
                           i.imm);
}

// One instruction in three forms that must agree. Except for NOP, END and RET, which are a lone
// opcode byte, the code is opcode, kind, a and b, then little-endian operands. Members left out of
// ins are zero. For "ADD_IMM int32 r8, r7, -2" the operand bytes are fe ff ff ff and imm holds
// them zero-extended, 0xfffffffe, not as a sign-extended -2. The distance or offset k is signed
// instead: BNE's f0 ff ff ff reads back as -16.
struct encoding_case {
    const char *text; // the instruction in the assembler's syntax
    bytes code;
    opcode_instruction ins; // op, type, a, b, k, class_id, time_reg, imm
};

// Every opcode once, then OP_LOAD_IMM with every kind for the immediate widths.
const encoding_case encoding_cases[] = {
    {"NOP", {0}, {OP_NOP}},
    {"ADD int32 r8, r9", {1, 3, 8, 9}, {OP_ADD, 3, 8, 9}},
    {"ADD_MEM real64 r3, r8, 16", {2, 10, 3, 8, 16, 0, 0, 0}, {OP_ADD_MEM, 10, 3, 8, 16}},
    {"ADD_IMM int32 r8, r7, -2",
     {3, 3, 8, 7, 0xfe, 0xff, 0xff, 0xff},
     {OP_ADD_IMM, 3, 8, 7, 0, 0, 0, 0xfffffffe}},
    {"AND uint32 r8, r9", {4, 7, 8, 9}, {OP_AND, 7, 8, 9}},
    {"BEQ uint8 r8, r0, 24", {5, 5, 8, 0, 24, 0, 0, 0}, {OP_BEQ, 5, 8, 0, 24}},
    {"BNE int64 r9, r10, -16", {6, 4, 9, 10, 0xf0, 0xff, 0xff, 0xff}, {OP_BNE, 4, 9, 10, -16}},
    {"CALL none r0, r0, 256", {7, 0, 0, 0, 0, 1, 0, 0}, {OP_CALL, 0, 0, 0, 256}},
    {"CALL_NATIVE none r0, r0, 0x00007f1234567890",
     {8, 0, 0, 0, 0x90, 0x78, 0x56, 0x34, 0x12, 0x7f, 0, 0},
     {OP_CALL_NATIVE, 0, 0, 0, 0, 0, 0, 0x00007f1234567890}},
    {"NOT int32 r8, r0", {9, 3, 8, 0}, {OP_NOT, 3, 8, 0}},
    {"TO_INT16 int8 r8, r0", {10, 1, 8, 0}, {OP_TO_INT16, 1, 8, 0}},
    {"TO_INT32 real32 r9, r0", {11, 9, 9, 0}, {OP_TO_INT32, 9, 9, 0}},
    {"TO_INT64 uint32 r10, r0", {12, 7, 10, 0}, {OP_TO_INT64, 7, 10, 0}},
    {"TO_INT8 int32 r11, r0", {13, 3, 11, 0}, {OP_TO_INT8, 3, 11, 0}},
    {"TO_REAL32 real64 r12, r0", {14, 10, 12, 0}, {OP_TO_REAL32, 10, 12, 0}},
    {"TO_REAL64 string r13, r0", {15, 11, 13, 0}, {OP_TO_REAL64, 11, 13, 0}},
    {"TO_STRING object r14, r0", {16, 14, 14, 0}, {OP_TO_STRING, 14, 14, 0}},
    {"TO_UINT16 uint8 r15, r0", {17, 5, 15, 0}, {OP_TO_UINT16, 5, 15, 0}},
    {"TO_UINT32 int16 r16, r0", {18, 2, 16, 0}, {OP_TO_UINT32, 2, 16, 0}},
    {"TO_UINT64 int64 r17, r0", {19, 4, 17, 0}, {OP_TO_UINT64, 4, 17, 0}},
    {"TO_UINT8 uint16 r18, r0", {20, 6, 18, 0}, {OP_TO_UINT8, 6, 18, 0}},
    {"TO_VARIANT uint64 r19, r0", {21, 8, 19, 0}, {OP_TO_VARIANT, 8, 19, 0}},
    {"STORE_MEM string r3, r0, 8", {22, 11, 3, 0, 8, 0, 0, 0}, {OP_STORE_MEM, 11, 3, 0, 8}},
    {"LOAD_IMM uint8 r8, r0, 200", {23, 5, 8, 0, 200}, {OP_LOAD_IMM, 5, 8, 0, 0, 0, 0, 200}},
    {"LOAD_MEM object r6, r3, 305419896",
     {24, 14, 6, 3, 0x78, 0x56, 0x34, 0x12},
     {OP_LOAD_MEM, 14, 6, 3, 0x12345678}},
    {"NEW object r8, r0, 107, 200", {25, 14, 8, 0, 107, 0, 0, 0, 200, 0, 0, 0}, {OP_NEW, 14, 8, 0, 107, 200}},
    {"MOVE object r8, r6", {26, 14, 8, 6}, {OP_MOVE, 14, 8, 6}},
    {"ADDR_MEM int32 r8, r6, 300", {27, 3, 8, 6, 0x2c, 1, 0, 0}, {OP_ADDR_MEM, 3, 8, 6, 300}},
    {"DEC_MEM int16 r5, r0, -4", {28, 2, 5, 0, 0xfc, 0xff, 0xff, 0xff}, {OP_DEC_MEM, 2, 5, 0, -4}},
    {"INDEX int32 r8, 2", {29, 3, 8, 2}, {OP_INDEX, 3, 8, 2}},
    {"DIV real64 r8, r9", {30, 10, 8, 9}, {OP_DIV, 10, 8, 9}},
    {"SET_EQ string r8, r9", {31, 11, 8, 9}, {OP_SET_EQ, 11, 8, 9}},
    {"EVERY uint32 r8, r0, -40", {32, 7, 8, 0, 0xd8, 0xff, 0xff, 0xff}, {OP_EVERY, 7, 8, 0, -40}},
    {"SET_GT int64 r8, r9", {33, 4, 8, 9}, {OP_SET_GT, 4, 8, 9}},
    {"SET_GE uint64 r8, r9", {34, 8, 8, 9}, {OP_SET_GE, 8, 8, 9}},
    {"END", {35}, {OP_END}},
    {"INC_MEM int8 r4, r0, 1", {36, 1, 4, 0, 1, 0, 0, 0}, {OP_INC_MEM, 1, 4, 0, 1}},
    {"JUMP none r0, r0, -60", {37, 0, 0, 0, 0xc4, 0xff, 0xff, 0xff}, {OP_JUMP, 0, 0, 0, -60}},
    {"SHL uint8 r8, r9", {38, 5, 8, 9}, {OP_SHL, 5, 8, 9}},
    {"SHR int32 r8, r9", {39, 3, 8, 9}, {OP_SHR, 3, 8, 9}},
    {"SET_LT uint32 r8, r9", {40, 7, 8, 9}, {OP_SET_LT, 7, 8, 9}},
    {"SET_LE real32 r8, r9", {41, 9, 8, 9}, {OP_SET_LE, 9, 8, 9}},
    {"MOD int64 r8, r9", {42, 4, 8, 9}, {OP_MOD, 4, 8, 9}},
    {"MUL variant r8, r9", {43, 13, 8, 9}, {OP_MUL, 13, 8, 9}},
    {"NEG real64 r63, r0", {44, 10, 63, 0}, {OP_NEG, 10, 63, 0}},
    {"SET_NE object r8, r9", {45, 14, 8, 9}, {OP_SET_NE, 14, 8, 9}},
    {"OR uint16 r8, r9", {46, 6, 8, 9}, {OP_OR, 6, 8, 9}},
    {"POP uint32 r5, r0", {47, 7, 5, 0}, {OP_POP, 7, 5, 0}},
    {"PUSH uint32 r5, r0", {48, 7, 5, 0}, {OP_PUSH, 7, 5, 0}},
    {"PUSH_IMM string r0, r0, 0x00005555aaaa0010",
     {49, 11, 0, 0, 0x10, 0x00, 0xaa, 0xaa, 0x55, 0x55, 0, 0},
     {OP_PUSH_IMM, 11, 0, 0, 0, 0, 0, 0x00005555aaaa0010}},
    {"SEND object r8, r0, 12", {50, 14, 8, 0, 12, 0, 0, 0}, {OP_SEND, 14, 8, 0, 12}},
    {"RET", {51}, {OP_RET}},
    {"SCHEDULE uint32 r9, r0, -100", {52, 7, 9, 0, 0x9c, 0xff, 0xff, 0xff}, {OP_SCHEDULE, 7, 9, 0, -100}},
    {"SUB int32 r8, r9", {53, 3, 8, 9}, {OP_SUB, 3, 8, 9}},
    {"SUB_MEM real32 r3, r9, 20", {54, 9, 3, 9, 20, 0, 0, 0}, {OP_SUB_MEM, 9, 3, 9, 20}},
    {"SUB_IMM real32 r8, r8, 1.5",
     {55, 9, 8, 8, 0, 0, 0xc0, 0x3f},
     {OP_SUB_IMM, 9, 8, 8, 0, 0, 0, 0x3fc00000}},
    {"TWEEN real32 r6, r9, 64, r10", {56, 9, 6, 9, 64, 0, 0, 0, 10}, {OP_TWEEN, 9, 6, 9, 64, 0, 10}},
    {"SET_AT string r3, r9, 24, r11", {57, 11, 3, 9, 24, 0, 0, 0, 11}, {OP_SET_AT, 11, 3, 9, 24, 0, 11}},
    {"XOR int8 r8, r9", {58, 1, 8, 9}, {OP_XOR, 1, 8, 9}},
    // Immediate widths by kind.
    {"LOAD_IMM none r8, r0", {23, 0, 8, 0}, {OP_LOAD_IMM, 0, 8, 0}},
    {"LOAD_IMM int8 r8, r0, -1", {23, 1, 8, 0, 0xff}, {OP_LOAD_IMM, 1, 8, 0, 0, 0, 0, 0xff}},
    {"LOAD_IMM int16 r8, r0, -2", {23, 2, 8, 0, 0xfe, 0xff}, {OP_LOAD_IMM, 2, 8, 0, 0, 0, 0, 0xfffe}},
    {"LOAD_IMM int32 r8, r0, 5", {23, 3, 8, 0, 5, 0, 0, 0}, {OP_LOAD_IMM, 3, 8, 0, 0, 0, 0, 5}},
    {"LOAD_IMM int64 r8, r0, -9223372036854775808",
     {23, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
     {OP_LOAD_IMM, 4, 8, 0, 0, 0, 0, 0x8000000000000000}},
    {"LOAD_IMM uint16 r8, r0, 65535", {23, 6, 8, 0, 0xff, 0xff}, {OP_LOAD_IMM, 6, 8, 0, 0, 0, 0, 0xffff}},
    {"LOAD_IMM uint32 r8, r0, 4294902015",
     {23, 7, 8, 0, 0xff, 0x00, 0xff, 0xff},
     {OP_LOAD_IMM, 7, 8, 0, 0, 0, 0, 0xffff00ff}},
    {"LOAD_IMM uint64 r8, r0, 18446744073709551615",
     {23, 8, 8, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     {OP_LOAD_IMM, 8, 8, 0, 0, 0, 0, UINT64_MAX}},
    {"LOAD_IMM real32 r8, r0, 0.1",
     {23, 9, 8, 0, 0xcd, 0xcc, 0xcc, 0x3d},
     {OP_LOAD_IMM, 9, 8, 0, 0, 0, 0, 0x3dcccccd}},
    {"LOAD_IMM real64 r8, r0, 2.5",
     {23, 10, 8, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x40},
     {OP_LOAD_IMM, 10, 8, 0, 0, 0, 0, 0x4004000000000000}},
    {"LOAD_IMM real64 r8, r0, 0x7ff8000000000001",
     {23, 10, 8, 0, 1, 0, 0, 0, 0, 0, 0xf8, 0x7f},
     {OP_LOAD_IMM, 10, 8, 0, 0, 0, 0, 0x7ff8000000000001}},
    {"LOAD_IMM string r8, r0, 0x0000000000000000",
     {23, 11, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {OP_LOAD_IMM, 11, 8, 0}},
    {"LOAD_IMM array r8, r0, 0x0102030405060708",
     {23, 12, 8, 0, 8, 7, 6, 5, 4, 3, 2, 1},
     {OP_LOAD_IMM, 12, 8, 0, 0, 0, 0, 0x0102030405060708}},
    {"LOAD_IMM variant r8, r0, 0x0000000000000010",
     {23, 13, 8, 0, 0x10, 0, 0, 0, 0, 0, 0, 0},
     {OP_LOAD_IMM, 13, 8, 0, 0, 0, 0, 0x10}},
    {"LOAD_IMM object r8, r0, 0xfedcba9876543210",
     {23, 14, 8, 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe},
     {OP_LOAD_IMM, 14, 8, 0, 0, 0, 0, 0xfedcba9876543210}},
};

// Cuts a disassembled line at its " ;" remark, which the table's texts do not have: "JUMP none r0,
// r0, -60 ; -> 0028" becomes "JUMP none r0, r0, -60". With no remark, find gives npos and substr
// keeps the whole line.
std::string without_comment(const std::string &s)
{
    return s.substr(0, s.find(" ;"));
}

// Checks length, decoder, encoder, assembler and disassembler each against the table's literal
// values. Feeding one into the other alone would let two matching mistakes cancel out.
TEST(opcodes, every_encoding_decodes_and_encodes_back)
{
    // Collects the opcodes met, so that the checks after the loop can prove the table has no gap.
    std::set<int> seen;
    for (const encoding_case &c : encoding_cases) {
        SCOPED_TRACE(c.text);
        const int32_t n = int32_t(c.code.size());
        seen.insert(c.ins.op);
        // The length must follow from opcode and kind alone. LOAD_IMM shows why the kind is
        // needed: 4 + 1 = 5 bytes for uint8, but 4 + 8 = 12 for real64.
        EXPECT_EQ(opcode_length(c.ins.op, c.ins.type), n);

        // Starts zeroed so that fields a layout does not carry, such as imm for ADD, compare equal
        // to the zeros in the table.
        opcode_instruction got{};
        ASSERT_EQ(opcode_decode(c.code.data(), n, 0, &got), n);
        EXPECT_EQ(fields(got), fields(c.ins));

        // Four spare bytes keep out[n] inside the array even for the longest instruction, and the
        // 0xAA fill makes a write beyond the n expected bytes visible.
        uint8_t out[OP_MAX_LENGTH + 4];
        memset(out, 0xAA, sizeof out);
        ASSERT_EQ(opcode_encode(out, sizeof out, c.ins), n);
        EXPECT_EQ(bytes(out, out + n), c.code);
        EXPECT_EQ(out[n], 0xAA) << "wrote past the instruction";

        bytes assembled;
        std::string error;
        ASSERT_TRUE(vm_asm(c.text, &assembled, &error)) << error;
        EXPECT_EQ(assembled, c.code);
        // The disassembler is given position 0 and may append a branch target as a remark, so that
        // part is dropped before comparing with the source text.
        EXPECT_EQ(without_comment(vm_disasm_instruction(got, 0)), c.text);
    }
    // OP_COUNT distinct values whose largest is OP_COUNT - 1 can only be 0 to OP_COUNT - 1 without
    // a hole. A new opcode therefore fails here until it gets a row in encoding_cases.
    EXPECT_EQ(seen.size(), size_t(OP_COUNT));
    EXPECT_EQ(*seen.rbegin(), OP_COUNT - 1);
}

TEST(opcodes, names_and_fixed_lengths)
{
    EXPECT_STREQ(opcode_name(OP_NOP), "OP_NOP");
    EXPECT_STREQ(opcode_name(OP_CALL_NATIVE), "OP_CALL_NATIVE");
    EXPECT_STREQ(opcode_name(OP_XOR), "OP_XOR");
    // OP_COUNT is the first value past the valid opcodes. Each query has its own way to say so: a
    // null name, false, or length 0, which no real instruction has.
    EXPECT_EQ(opcode_name(OP_COUNT), nullptr);
    EXPECT_FALSE(opcode_valid(OP_COUNT));
    EXPECT_EQ(opcode_length(OP_COUNT, 0), 0);
    // LOAD_IMM takes its length from the kind, so an unknown kind leaves it without one. The
    // immediate size reports -1 rather than 0, because kind none really does have no immediate
    // bytes: "LOAD_IMM none r8, r0" is four bytes long.
    EXPECT_EQ(opcode_length(OP_LOAD_IMM, OP_KIND_COUNT), 0);
    EXPECT_EQ(opcode_imm_size(OP_KIND_COUNT), -1);
    // The kind does not change the length of a layout without an immediate.
    for (int op = 0; op < OP_COUNT; op++) {
        // Kinds 0 and 14 are compared because their immediates differ as much as they can, none
        // against eight bytes, so a layout that wrongly looked at the kind would show a
        // difference.
        if (opcode_format_of(uint8_t(op)) != OPF_IMM) {
            EXPECT_EQ(opcode_length(uint8_t(op), 0), opcode_length(uint8_t(op), 14)) << op;
        }
    }
}

// Maps type ids to the 15 kinds an instruction can carry. Several ids share the kind of their
// storage: TYPE_BOOL gives 5 like TYPE_UINT8, and TYPE_DATETIME gives 4 like TYPE_INT64. Script
// classes, array types, unassigned ids and even -1 give 14, the object kind. TYPE_ARRAY gives 14
// too, although kind 12 exists in the encoding.
TEST(opcodes, type_byte_of_type_ids)
{
    const struct {
        type_id type;
        uint8_t kind;
    } cases[] = {
        {TYPE_NONE, 0},
        {TYPE_INT8, 1},
        {TYPE_INT16, 2},
        {TYPE_INT32, 3},
        {TYPE_INT64, 4},
        {TYPE_UINT8, 5},
        {TYPE_UINT16, 6},
        {TYPE_UINT32, 7},
        {TYPE_UINT64, 8},
        {TYPE_REAL32, 9},
        {TYPE_REAL64, 10},
        {TYPE_STRING, 11},
        {TYPE_ARRAY, 14},
        {TYPE_VARIANT, 13},
        {TYPE_OBJECT, 14},
        {TYPE_BOOL, 5},
        {TYPE_COLOR, 7},
        {TYPE_INT64_BARE, 4},
        {TYPE_DATETIME, 4},
        {TYPE_UNKNOWN, 0},
        {100, 14},
        {TYPE_LAST_BUILTIN, 14},
        {TYPE_FIRST_SCRIPT, 14},
        {5000, 14},
        {-1, 14},
        {type_make_array(TYPE_REAL32, 2), 14},
        {type_make_array(TYPE_BOOL, 1), 14},
        {type_make_array(TYPE_FIRST_SCRIPT, 3), 14},
    };
    // Asked twice: the second answer comes from the kinds kept by the first.
    for (int pass = 0; pass < 2; pass++)
        for (const auto &c : cases) EXPECT_EQ(opcode_type_byte(c.type), c.kind) << "type " << c.type;
    // Every id around the kept range, and the array types of some, answer
    // as type_kind does, before and after they are kept.
    for (int pass = 0; pass < 2; pass++)
        for (type_id t = -3; t < OP_KIND_CACHE + 3; t++)
            for (type_id u : {t, type_make_array(t, 1)}) {
                // The ids run from -3 to OP_KIND_CACHE + 2, so they cross both ends of the kept
                // range, where an index that is off by one would read a neighbour's entry.
                // type_kind is the reference answer, and the second pass shows that keeping a kind
                // does not change it.
                EXPECT_EQ(opcode_kind(u), type_kind(u)) << "type " << u;
                EXPECT_EQ(opcode_type_byte(u), uint8_t(type_kind(u))) << "type " << u;
            }
}

// A code buffer with a backward jump and forward branches, laid out with
// labels and checked against hand-computed distances.
TEST(opcodes, branch_distances_forwards_and_backwards)
{
    // The layout is chosen for easy sums: 40 one-byte NOPs put "back" at 40, and 15 four-byte
    // MOVEs end at 40 + 60 = 100, where the first branch starts.
    std::string listing;
    for (int i = 0; i < 40; i++) listing += "NOP\n";
    listing += "back:\n";
    for (int i = 0; i < 15; i++) listing += "MOVE int32 r8, r9\n"; // 40 .. 100
    listing += "JUMP none r0, r0, back\n"                          // 100
               "BEQ uint8 r8, r0, ahead\n"                         // 108
               "CALL none r0, r0, ahead\n"                         // 116
               "RET\n"                                             // 124
               "ahead: END\n";                                     // 125
    bytes code;
    std::string error;
    ASSERT_TRUE(vm_asm(listing, &code, &error)) << error;
    // The END at 125 is one byte long, so the code is 126 bytes. The fixed positions used below
    // rest on this size.
    ASSERT_EQ(code.size(), 126u);

    // A distance counts from the first byte of the branch itself, not from the instruction after
    // it: 40 - 100 = -60 for the JUMP, 125 - 108 = 17 for the BEQ and 125 - 116 = 9 for the CALL.
    const struct {
        int32_t position, k;
    } branches[] = {{100, -60}, {108, 17}, {116, 9}};
    for (const auto &b : branches) {
        opcode_instruction ins;
        ASSERT_EQ(opcode_decode(code.data(), int32_t(code.size()), b.position, &ins), 8);
        EXPECT_EQ(ins.k, b.k) << "at " << b.position;
    }
    EXPECT_EQ(code[100], OP_JUMP);
    // The distance follows the four bytes for opcode, kind and registers, so the JUMP at 100 keeps
    // it in bytes 104 to 107. As a little-endian two's complement number, -60 is c4 ff ff ff.
    EXPECT_EQ(bytes(code.begin() + 104, code.begin() + 108), (bytes{0xc4, 0xff, 0xff, 0xff}));
    // RET is one byte: the next opcode sits right after it.
    EXPECT_EQ(code[124], OP_RET);
    EXPECT_EQ(code[125], OP_END);
    // The listing shows each branch's target.
    std::string text = vm_disasm(code.data(), int32_t(code.size()));
    // Positions and targets are printed as four hex digits while the distance stays decimal: 100
    // is 0064, 40 is 0028, 108 is 006c and 125 is 007d.
    EXPECT_NE(text.find("0064: JUMP none r0, r0, -60 ; -> 0028\n"), std::string::npos) << text;
    EXPECT_NE(text.find("006c: BEQ uint8 r8, r0, 17 ; -> 007d\n"), std::string::npos) << text;
    EXPECT_NE(text.find("007c: RET\n007d: END\n"), std::string::npos) << text;
}

// Must hold each opcode at least once, since the round trip below counts them; a new opcode needs
// a line here as well as a row in encoding_cases. The labels are used both before their
// definition, as with skip and method, and after it, as with start and block, so the assembler has
// to resolve both directions.
const char *const every_opcode_listing = R"(
; every opcode, in the code generator's usual shapes
start:
    NOP
    PUSH uint32 r5, r0
    MOVE uint32 r5, r7
    SUB_IMM uint32 r7, r7, 16
    LOAD_IMM int32 r8, r0, 42
    LOAD_IMM real32 r9, r0, 0.25
    LOAD_IMM real64 r10, r0, -1e+300
    LOAD_IMM string r11, r0, 0x00005555aaaa0010
    ADD_IMM int32 r12, r3, 128
    ADD int32 r8, r12
    SUB int32 r8, r12
    MUL int32 r8, r12
    DIV int32 r8, r12
    MOD int32 r8, r12
    AND uint32 r8, r12
    OR uint32 r8, r12
    XOR uint32 r8, r12
    SHL uint32 r8, r12
    SHR int32 r8, r12
    NOT int32 r8, r0
    NEG real64 r10, r0
    SET_EQ int32 r8, r12
    SET_NE int32 r8, r12
    SET_GT uint32 r8, r12
    SET_GE uint32 r8, r12
    SET_LT int64 r8, r12
    SET_LE real64 r10, r10
    TO_INT8 int32 r8, r0
    TO_INT16 int8 r8, r0
    TO_INT32 int16 r8, r0
    TO_INT64 int32 r8, r0
    TO_UINT8 int64 r8, r0
    TO_UINT16 uint8 r8, r0
    TO_UINT32 uint16 r8, r0
    TO_UINT64 uint32 r8, r0
    TO_REAL32 uint64 r8, r0
    TO_REAL64 real32 r8, r0
    TO_STRING real64 r8, r0
    TO_VARIANT string r8, r0
    STORE_MEM int32 r3, r8, 0
    STORE_MEM int32 r3, r0, 4
    LOAD_MEM object r6, r3, 8
    LOAD_MEM int32 r13, r6, 1234
    ADDR_MEM object r6, r6, 1235
    ADD_MEM int32 r5, r8, -4
    SUB_MEM real64 r4, r10, 16
    INC_MEM int32 r3, r0, 0
    DEC_MEM int32 r6, r0, 1236
    INDEX int32 r8, 3
    INDEX string r11, 1
    NEW object r14, r0, 107, 200
    SEND object r14, r0, 12
    CALL_NATIVE none r0, r0, 0x0000000000401000
    POP int32 r15, r0
    PUSH_IMM int32 r0, r0, -7
    PUSH_IMM none r0, r0
    TWEEN real32 r6, r9, 1237, r16
    SET_AT int32 r3, r8, 12, r16
    BEQ uint8 r8, r0, skip
    BNE uint8 r8, r0, start
    CALL none r0, r0, method
skip:
    JUMP none r0, r0, after
block:
    INC_MEM int32 r3, r0, 20
    END
after:
    SCHEDULE uint32 r16, r0, block
    EVERY uint32 r16, r0, block
    MOVE int32 r7, r5
    POP uint32 r5, r0
    END
method:
    RET
)";

TEST(opcodes, listing_with_every_opcode_round_trips)
{
    bytes code;
    std::string error;
    ASSERT_TRUE(vm_asm(every_opcode_listing, &code, &error)) << error;

    std::set<int> seen;
    // The loop has no step of its own; it moves on by the length decode returns. The assertion on
    // n also keeps it from running forever, because a status that is not positive would leave pos
    // where it is or move it back.
    for (int32_t pos = 0; pos < int32_t(code.size());) {
        opcode_instruction ins;
        int32_t n = opcode_decode(code.data(), int32_t(code.size()), pos, &ins);
        ASSERT_GT(n, 0) << "at " << pos;
        seen.insert(ins.op);
        pos += n;
    }
    EXPECT_EQ(seen.size(), size_t(OP_COUNT));

    // The disassembly assembles to the same bytes (its markers are checked
    // positions) and is a fixed point.
    std::string text = vm_disasm(code.data(), int32_t(code.size()));
    EXPECT_EQ(text.find("??"), std::string::npos) << text;
    bytes again;
    ASSERT_TRUE(vm_asm(text, &again, &error)) << error << "\n" << text;
    EXPECT_EQ(again, code);
    // Disassembling the reassembled bytes must give the same text again, so nothing in the listing
    // format drifts from one pass to the next.
    EXPECT_EQ(vm_disasm(again.data(), int32_t(again.size())), text);

    // The buffer variant must produce the same bytes as the vector one. The caller owns the
    // byte_buffer it returns and releases it with buffer_free.
    byte_buffer *buffer = vm_asm_buffer(every_opcode_listing, &error);
    ASSERT_NE(buffer, nullptr) << error;
    EXPECT_EQ(bytes(buffer->data, buffer->data + buffer->length), code);
    buffer_free(buffer);
}

TEST(opcodes, assembler_rejects_bad_lines)
{
    const struct {
        const char *listing, *message;
    } cases[] = {
        {"NOP\nFROB int32 r1, r2", "line 2: unknown opcode 'FROB'"},
        {"ADD r1, r2", "line 1: kind expected after OP_ADD"},
        {"ADD int32 r1", "line 1: OP_ADD takes 2 operands"},
        {"END int32 r1, r2", "line 1: OP_END takes 0 operands"},
        {"MOVE int32 r64, r1", "line 1: bad register 'r64'"},
        {"MOVE int32 x1, r1", "line 1: bad register 'x1'"},
        {"LOAD_IMM int8 r8, r0, 128", "line 1: bad number '128'"},
        {"LOAD_IMM uint8 r8, r0, -1", "line 1: bad number '-1'"},
        {"LOAD_IMM real32 r8, r0, 1.5x", "line 1: bad real '1.5x'"},
        {"\n\nJUMP none r0, r0, nowhere", "line 3: unknown label 'nowhere'"},
        {"a: NOP\na: NOP", "line 2: label 'a' defined twice"},
        {"NOP\n0000: NOP", "line 2: marker 0000 is not the position of the next instruction"},
        {"LOAD_MEM int32 r8, r3, 4294967296", "line 1: bad number '4294967296'"},
    };
    for (const auto &c : cases) {
        // The output starts with a marker byte. In several cases a valid NOP comes before the bad
        // line, so this also shows that a half-assembled result never reaches the caller.
        bytes code{9};
        std::string error;
        EXPECT_FALSE(vm_asm(c.listing, &code, &error)) << c.listing;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(code, bytes{9}) << "output changed on error";
    }
}

// Decoding a cut instruction reports it and reads only the bytes it is given:
// each prefix is copied into an allocation of exactly its size, so a read past
// it is caught by the address sanitizer.
TEST(opcodes, truncated_instructions_are_detected)
{
    for (const encoding_case &c : encoding_cases) {
        SCOPED_TRACE(c.text);
        // Takes each proper prefix, from no bytes up to one byte short. The full length is left
        // out because it decodes.
        for (size_t n = 0; n < c.code.size(); n++) {
            std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
            memcpy(cut.get(), c.code.data(), n);
            opcode_instruction out{};
            // No row of the table has 77 in k, so a decoder that stored k before finding the cut
            // would be noticed.
            out.k = 77;
            EXPECT_EQ(opcode_decode(cut.get(), int32_t(n), 0, &out), OPD_TRUNCATED) << n << " bytes";
            EXPECT_EQ(out.k, 77) << "output written on error";
        }
    }
    // The last instruction of a code, cut, at a non-zero position.
    bytes code = {OP_NOP, OP_LOAD_IMM, KIND_REAL64, 8, 0, 1, 2, 3};
    // The LOAD_IMM at position 1 needs 4 + 8 = 12 bytes for a real64, but only 7 of the 8 bytes in
    // the buffer are left for it. The NOP before it still decodes.
    opcode_instruction ins;
    EXPECT_EQ(opcode_decode(code.data(), int32_t(code.size()), 0, &ins), 1);
    EXPECT_EQ(opcode_decode(code.data(), int32_t(code.size()), 1, &ins), OPD_TRUNCATED);
    // Position 8 equals the size, so no byte is left to read. A position before the start and a
    // null buffer get the same status, so callers have one result to handle for all of them.
    EXPECT_EQ(opcode_decode(code.data(), int32_t(code.size()), 8, &ins), OPD_TRUNCATED);
    EXPECT_EQ(opcode_decode(code.data(), int32_t(code.size()), -1, &ins), OPD_TRUNCATED);
    EXPECT_EQ(opcode_decode(nullptr, 4, 0, &ins), OPD_TRUNCATED);
    // A cut instruction ends the listing: the marker line is the last one, after the instructions
    // that could still be read.
    EXPECT_EQ(vm_disasm(code.data(), int32_t(code.size())), "0000: NOP\n0001: ?? truncated\n");
}

// Decoder and encoder must agree on the limits: opcodes up to 58, kinds up to 14 and registers up
// to 63. The third register of TWEEN and SET_AT is bounded like the first two.
TEST(opcodes, bad_fields_are_refused_both_ways)
{
    const struct {
        bytes code;
        int32_t status;
    } decode_cases[] = {
        {{59, 0, 0, 0}, OPD_BAD_OPCODE},
        {{255}, OPD_BAD_OPCODE},
        {{OP_ADD, 15, 8, 9}, OPD_BAD_TYPE},
        {{OP_LOAD_IMM, 200, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, OPD_BAD_TYPE},
        {{OP_ADD, 3, 64, 9}, OPD_BAD_REGISTER},
        {{OP_ADD, 3, 8, 255}, OPD_BAD_REGISTER},
        {{OP_TWEEN, 9, 6, 9, 64, 0, 0, 0, 64}, OPD_BAD_REGISTER},
    };
    // The lone byte 255 must give OPD_BAD_OPCODE and not OPD_TRUNCATED, so the opcode is judged
    // before any length. The LOAD_IMM of kind 200 gets 12 bytes, enough for the widest immediate,
    // so shortage cannot be the reason it is refused.
    for (const auto &c : decode_cases) {
        opcode_instruction out{};
        out.k = 77;
        EXPECT_EQ(opcode_decode(c.code.data(), int32_t(c.code.size()), 0, &out), c.status) << int(c.code[0]);
        EXPECT_EQ(out.k, 77);
    }

    const opcode_instruction refused[] = {
        {59},
        {OP_ADD, 15, 8, 9},
        {OP_LOAD_IMM, 15, 8, 0},
        {OP_ADD, 3, 64, 9},
        {OP_MOVE, 3, 8, 64},
        {OP_SET_AT, 3, 8, 9, 0, 0, 64},
    };
    for (const opcode_instruction &ins : refused) {
        // Starts zeroed so that a header written before the bad field was noticed would show in
        // the comparison below.
        uint8_t out[OP_MAX_LENGTH] = {};
        EXPECT_EQ(opcode_encode(out, sizeof out, ins), 0) << int(ins.op);
        EXPECT_EQ(bytes(out, out + sizeof out), bytes(OP_MAX_LENGTH, 0)) << "wrote on refusal";
    }
    // Too little room: nothing written.
    uint8_t small[11] = {};
    // NEW takes 12 bytes and the buffer has 11. The encoder has to compare the full length with
    // the room before it stores the first byte, or part of the instruction would be left behind.
    EXPECT_EQ(opcode_encode(small, sizeof small, {OP_NEW, 14, 8, 0, 1, 2}), 0);
    EXPECT_EQ(bytes(small, small + sizeof small), bytes(sizeof small, 0));
    EXPECT_EQ(opcode_encode(small, 0, {OP_NOP}), 0);
}

// Growth is decided before each append: with a capacity of 256, a length of 240 still fits because
// 240 + 16 is not above 256, while at 252 the buffer grows to 512. The 16 bytes cover this 12-byte
// instruction and the two zero bytes checked after it.
TEST(opcodes, append_grows_by_256_when_less_than_16_bytes_are_left)
{
    byte_buffer *code = buffer_new();
    ASSERT_NE(code, nullptr);
    const opcode_instruction ins = {OP_NEW, KIND_OBJECT, 8, 0, 107, 200};
    bytes expected;
    for (int i = 0; i < 60; i++) {
        // Capacity and the expected growth are taken before the append, which changes both the
        // length and the capacity they are worked out from.
        int32_t before = code->capacity;
        bool grows = code->capacity < code->length + 16;
        ASSERT_EQ(opcode_append(code, ins), 12);
        EXPECT_EQ(code->capacity, grows ? before + 256 : before) << "instruction " << i;
        // Two zero bytes must follow the code after each append. They are not part of length, so
        // the next append overwrites them.
        EXPECT_EQ(code->data[code->length], 0);
        EXPECT_EQ(code->data[code->length + 1], 0);
        expected.insert(expected.end(), {25, 14, 8, 0, 107, 0, 0, 0, 200, 0, 0, 0});
    }
    EXPECT_EQ(bytes(code->data, code->data + code->length), expected);

    // A refused instruction, here with register 99, must return 0 and leave the length alone, so a
    // caller can go on using the buffer. A null buffer is answered with 0 as well.
    const int32_t length = code->length;
    EXPECT_EQ(opcode_append(code, {OP_ADD, 3, 99, 0}), 0);
    EXPECT_EQ(code->length, length);
    EXPECT_EQ(opcode_append(nullptr, ins), 0);
    buffer_free(code);
}

} // namespace
