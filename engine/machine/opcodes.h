// Virtual machine instruction format: opcode numbers, instruction lengths and
// the encoder and decoder of one instruction.
//
// An instruction is little-endian and variable-length:
//   byte 0   opcode (0-58)
//   byte 1   type byte T: the value kind of the operation's type (0-14)
//   byte 2   register a (0-63)
//   byte 3   register b (0-63; OP_INDEX uses it for flags)
//   byte 4.. operands by opcode (see opcode_format)
// OP_NOP, OP_END and OP_RET are one byte long: only the opcode is written.
//
// References are native pointers: string and object immediates are 8 bytes and
// OP_CALL_NATIVE carries a 64-bit function address in bytes 4-11. The code
// buffer therefore holds process addresses and is never written to a file.
#pragma once
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/buffer.h"
#include "engine/machine/types.h"

enum opcode : uint8_t {
    OP_NOP = 0,         // nothing
    OP_ADD = 1,         // a += b
    OP_ADD_MEM = 2,     // [a + k] += b
    OP_ADD_IMM = 3,     // a = b + immediate
    OP_AND = 4,         // a &= b
    OP_BEQ = 5,         // branch by k when a == b
    OP_BNE = 6,         // branch by k when a != b
    OP_CALL = 7,        // push position + 8 as uint32, branch by k
    OP_CALL_NATIVE = 8, // call the native function at the address operand
    OP_NOT = 9,         // a = ~a
    OP_TO_INT16 = 10,   // convert a from kind T in place
    OP_TO_INT32 = 11,
    OP_TO_INT64 = 12,
    OP_TO_INT8 = 13,
    OP_TO_REAL32 = 14,
    OP_TO_REAL64 = 15,
    OP_TO_STRING = 16,
    OP_TO_UINT16 = 17,
    OP_TO_UINT32 = 18,
    OP_TO_UINT64 = 19,
    OP_TO_UINT8 = 20,
    OP_TO_VARIANT = 21,
    OP_STORE_MEM = 22, // [a + k] = b (b = 0 stores zero)
    OP_LOAD_IMM = 23,  // a = immediate
    OP_LOAD_MEM = 24,  // a = [b + k]
    OP_NEW = 25,       // a = new object of class id, named by the tag atom
    OP_MOVE = 26,      // a = b
    OP_ADDR_MEM = 27,  // a = address of [b + k]
    OP_DEC_MEM = 28,   // [a + k] -= 1
    OP_INDEX = 29,     // r6 = element of the ARRAY in r6 at key a; b = flags
    OP_DIV = 30,       // a /= b
    OP_SET_EQ = 31,    // a = (a == b)
    OP_EVERY = 32,     // schedule the block at position + k repeatedly
    OP_SET_GT = 33,    // a = (a > b)
    OP_SET_GE = 34,    // a = (a >= b)
    OP_END = 35,       // stop this code run
    OP_INC_MEM = 36,   // [a + k] += 1
    OP_JUMP = 37,      // branch by k
    OP_SHL = 38,       // a <<= b
    OP_SHR = 39,       // a >>= b
    OP_SET_LT = 40,    // a = (a < b)
    OP_SET_LE = 41,    // a = (a <= b)
    OP_MOD = 42,       // a %= b
    OP_MUL = 43,       // a *= b
    OP_NEG = 44,       // a = -a
    OP_SET_NE = 45,    // a = (a != b)
    OP_OR = 46,        // a |= b
    OP_POP = 47,       // pop a value of kind T into a
    OP_PUSH = 48,      // push a as kind T (a = 0 pushes a zero)
    OP_PUSH_IMM = 49,  // push the immediate
    OP_SEND = 50,      // run the handlers of event key k for the object in a
    OP_RET = 51,       // pop the return position
    OP_SCHEDULE = 52,  // schedule the block at position + k once
    OP_SUB = 53,       // a -= b
    OP_SUB_MEM = 54,   // [a + k] -= b
    OP_SUB_IMM = 55,   // a = b - immediate
    OP_TWEEN = 56,     // move [a + k] towards b by the due time in reg byte 8
    OP_SET_AT = 57,    // set [a + k] to b at the due time in reg byte 8
    OP_XOR = 58,       // a ^= b
};

constexpr int32_t OP_COUNT = 59; // opcodes 0 .. OP_COUNT - 1
constexpr int32_t OP_REGISTER_COUNT = 64;
constexpr int32_t OP_KIND_COUNT = 15; // value kinds 0 .. 14
constexpr int32_t OP_MAX_LENGTH = 12; // longest instruction in bytes
constexpr int32_t OP_CALL_LENGTH = 8; // OP_CALL pushes its position + this

// Operand layouts. The length of every layout is fixed except OPF_IMM, which
// is 4 + opcode_imm_size(T).
enum opcode_format : uint8_t {
    OPF_BYTE,   // 1: opcode only (OP_NOP, OP_END, OP_RET)
    OPF_REGS,   // 4: opcode, T, a, b
    OPF_K,      // 8: + int32 k at 4 (memory offset, property atom or event key)
    OPF_BRANCH, // 8: + int32 k at 4, a distance from this instruction's first byte
    OPF_NATIVE, // 12: + 64-bit native function address at 4
    OPF_NEW,    // 12: + int32 tag atom at 4, int32 class type id at 8
    OPF_TIMED,  // 9: + int32 k at 4, byte 8 = register holding the due time
    OPF_IMM,    // 4 + size(T): + immediate at 4 in the width of kind T
};

// One decoded instruction (fields in encoding order, so {OP_MOVE, KIND_INT32, 8,
// 9} reads as written). Fields an opcode does not carry are zero.
struct opcode_instruction {
    uint8_t op = 0;       // opcode
    uint8_t type = 0;     // type byte: value kind 0-14
    uint8_t a = 0;        // register a
    uint8_t b = 0;        // register b (OP_INDEX: flags)
    int32_t k = 0;        // k operand; OP_NEW: the tag atom
    int32_t class_id = 0; // OP_NEW: class type id
    uint8_t time_reg = 0; // OP_TWEEN, OP_SET_AT: register holding the due time
    // OPF_IMM: the immediate as a 64-bit payload (the raw little-endian bytes,
    // zero-extended: integers in the low bits, real32 as its 32 bits, real64 as
    // its 64 bits, strings and objects as the pointer). OP_CALL_NATIVE: the
    // native function's address.
    uint64_t imm = 0;
};

// Decoder results other than a length.
enum opcode_decode_error : int32_t {
    OPD_TRUNCATED = -1,    // the instruction runs past the end of the code
    OPD_BAD_OPCODE = -2,   // opcode above 58
    OPD_BAD_TYPE = -3,     // type byte above 14
    OPD_BAD_REGISTER = -4, // register a, b or the time register above 63
};

// Layout of an opcode; OPF_REGS for numbers outside 0-58 (check opcode_valid).
opcode_format opcode_format_of(uint8_t op);
bool opcode_valid(uint8_t op);

// Width of an immediate of value kind T: 1 for kinds 1 and 5, 2 for 2 and 6,
// 4 for 3, 7 and 9, 8 for 4, 8 and 10 and for the references 11-14, 0 for
// kind 0; -1 for kinds above 14.
int32_t opcode_imm_size(uint8_t kind);

// Length in bytes of an instruction with this opcode and type byte; 0 when the
// opcode is not valid or (for immediates) the kind is above 14.
int32_t opcode_length(uint8_t op, uint8_t kind);

// The value kind of a type id, as type_kind gives it (bool 5, color 7,
// datetime and type 48 4, UNKNOWN 0, classes and array types 14). The kinds
// of the ids below OP_KIND_CACHE are kept once asked for: the compiler asks
// at every operand and every instruction it writes.
constexpr int32_t OP_KIND_CACHE = 256;
extern std::atomic<uint8_t> opcode_kind_cache[OP_KIND_CACHE]; // kind + 1; 0 until asked
int32_t opcode_kind_uncached(type_id type);
inline int32_t opcode_kind(type_id type)
{
    if (uint32_t(type) < uint32_t(OP_KIND_CACHE)) {
        uint8_t known = opcode_kind_cache[type].load(std::memory_order_relaxed);
        if (known) return known - 1;
    }
    return opcode_kind_uncached(type);
}
// The type byte for a type id: its value kind.
inline uint8_t opcode_type_byte(type_id type)
{
    return uint8_t(opcode_kind(type));
}

// The layout of each opcode, the length of each layout (an immediate's
// width added for OPF_IMM) and the immediate width of each kind: what the
// encoder below reads for every instruction a compile writes.
extern const std::array<opcode_format, OP_COUNT> opcode_formats;
extern const int8_t opcode_format_lengths[OPF_IMM + 1];
extern const int8_t opcode_imm_sizes[OP_KIND_COUNT];
// The length of an instruction of layout f and kind (a kind below
// OP_KIND_COUNT).
inline int32_t opcode_layout_length(opcode_format f, uint8_t kind)
{
    return opcode_format_lengths[f] + (f == OPF_IMM ? opcode_imm_sizes[kind] : 0);
}

// Little-endian stores of the encoder: a whole word at once where the
// machine is little-endian.
inline void opcode_put_le(uint8_t *p, uint64_t v, int32_t n)
{
    if constexpr (std::endian::native == std::endian::little) {
        switch (n) {
            case 8: std::memcpy(p, &v, 8); return;
            case 4: {
                uint32_t w = uint32_t(v);
                std::memcpy(p, &w, 4);
                return;
            }
            case 2: {
                uint16_t w = uint16_t(v);
                std::memcpy(p, &w, 2);
                return;
            }
            default: break;
        }
    }
    for (int32_t i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}

// Writes one instruction into out[0 .. room). Returns its length, or 0 when it
// does not fit or a field is out of range (opcode, kind, registers); then
// nothing is written. Inline: the compiler's emitter passes fields it has just
// set, which then need no record in memory.
inline int32_t opcode_encode(uint8_t *out, int32_t room, const opcode_instruction &ins)
{
    if (ins.op >= OP_COUNT) return 0;
    opcode_format f = opcode_formats[ins.op];
    if (f == OPF_BYTE) {
        if (room < 1) return 0;
        out[0] = ins.op;
        return 1;
    }
    if (ins.type >= OP_KIND_COUNT || ins.a >= OP_REGISTER_COUNT || ins.b >= OP_REGISTER_COUNT ||
        (f == OPF_TIMED && ins.time_reg >= OP_REGISTER_COUNT))
        return 0;
    int32_t n = opcode_layout_length(f, ins.type);
    if (n > room) return 0;
    uint32_t head =
        uint32_t(ins.op) | uint32_t(ins.type) << 8 | uint32_t(ins.a) << 16 | uint32_t(ins.b) << 24;
    opcode_put_le(out, head, 4);
    switch (f) {
        case OPF_K:
        case OPF_BRANCH: opcode_put_le(out + 4, uint32_t(ins.k), 4); break;
        case OPF_NATIVE: opcode_put_le(out + 4, ins.imm, 8); break;
        case OPF_NEW:
            opcode_put_le(out + 4, uint32_t(ins.k), 4);
            opcode_put_le(out + 8, uint32_t(ins.class_id), 4);
            break;
        case OPF_TIMED:
            opcode_put_le(out + 4, uint32_t(ins.k), 4);
            out[8] = ins.time_reg;
            break;
        case OPF_IMM: opcode_put_le(out + 4, ins.imm, n - 4); break;
        default: break;
    }
    return n;
}

// Appends one instruction to a code buffer and advances its length. When the
// capacity is less than length + 16 it first grows by 256 bytes; two zero bytes
// follow the data afterwards. Returns the length written, or 0 (buffer
// unchanged) for an instruction opcode_encode refuses or when the buffer
// cannot grow.
int32_t opcode_append(byte_buffer *code, const opcode_instruction &ins);

// Reads the instruction at code[position] of a code of `length` bytes into
// *out. Returns its length (> 0), or an opcode_decode_error with *out unchanged.
// Never reads at or past code + length.
int32_t opcode_decode(const uint8_t *code, int32_t length, int32_t position, opcode_instruction *out);

// "OP_ADD" etc.; nullptr for an invalid opcode.
const char *opcode_name(uint8_t op);
