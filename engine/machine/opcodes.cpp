// Instruction lengths, the encoder and the bounds-checked decoder.
#include "engine/machine/opcodes.h"

#include <array>
#include <bit>
#include <cstring>

namespace
{

// Ties each opcode number to a name and an operand layout, and works out from that layout how long
// an instruction is and which operands follow its first four bytes. The inline encoder in the
// header reads the tables defined here, and the decoder reads the same ones, so writing and
// reading agree on every length. Appending encodes into a local array before touching the code
// buffer; decoding checks everything before it fills the result. The only state that changes at
// run time is the cache of value kinds.
struct op_info {
    const char *name;
    opcode_format format;
};

// Indexed by opcode number, so the entries must stay in the order of the opcode enum. A missing
// entry would still compile and leave the last opcode with a null name and layout OPF_BYTE.
constexpr op_info op_table[OP_COUNT] = {
    {"OP_NOP", OPF_BYTE},        {"OP_ADD", OPF_REGS},        {"OP_ADD_MEM", OPF_K},
    {"OP_ADD_IMM", OPF_IMM},     {"OP_AND", OPF_REGS},        {"OP_BEQ", OPF_BRANCH},
    {"OP_BNE", OPF_BRANCH},      {"OP_CALL", OPF_BRANCH},     {"OP_CALL_NATIVE", OPF_NATIVE},
    {"OP_NOT", OPF_REGS},        {"OP_TO_INT16", OPF_REGS},   {"OP_TO_INT32", OPF_REGS},
    {"OP_TO_INT64", OPF_REGS},   {"OP_TO_INT8", OPF_REGS},    {"OP_TO_REAL32", OPF_REGS},
    {"OP_TO_REAL64", OPF_REGS},  {"OP_TO_STRING", OPF_REGS},  {"OP_TO_UINT16", OPF_REGS},
    {"OP_TO_UINT32", OPF_REGS},  {"OP_TO_UINT64", OPF_REGS},  {"OP_TO_UINT8", OPF_REGS},
    {"OP_TO_VARIANT", OPF_REGS}, {"OP_STORE_MEM", OPF_K},     {"OP_LOAD_IMM", OPF_IMM},
    {"OP_LOAD_MEM", OPF_K},      {"OP_NEW", OPF_NEW},         {"OP_MOVE", OPF_REGS},
    {"OP_ADDR_MEM", OPF_K},      {"OP_DEC_MEM", OPF_K},       {"OP_INDEX", OPF_REGS},
    {"OP_DIV", OPF_REGS},        {"OP_SET_EQ", OPF_REGS},     {"OP_EVERY", OPF_BRANCH},
    {"OP_SET_GT", OPF_REGS},     {"OP_SET_GE", OPF_REGS},     {"OP_END", OPF_BYTE},
    {"OP_INC_MEM", OPF_K},       {"OP_JUMP", OPF_BRANCH},     {"OP_SHL", OPF_REGS},
    {"OP_SHR", OPF_REGS},        {"OP_SET_LT", OPF_REGS},     {"OP_SET_LE", OPF_REGS},
    {"OP_MOD", OPF_REGS},        {"OP_MUL", OPF_REGS},        {"OP_NEG", OPF_REGS},
    {"OP_SET_NE", OPF_REGS},     {"OP_OR", OPF_REGS},         {"OP_POP", OPF_REGS},
    {"OP_PUSH", OPF_REGS},       {"OP_PUSH_IMM", OPF_IMM},    {"OP_SEND", OPF_K},
    {"OP_RET", OPF_BYTE},        {"OP_SCHEDULE", OPF_BRANCH}, {"OP_SUB", OPF_REGS},
    {"OP_SUB_MEM", OPF_K},       {"OP_SUB_IMM", OPF_IMM},     {"OP_TWEEN", OPF_TIMED},
    {"OP_SET_AT", OPF_TIMED},    {"OP_XOR", OPF_REGS},
};

// Little-endian operand of n bytes, zero-extended: the decoder's
// counterpart of opcode_put_le, a whole word at once where it can.
uint64_t opcode_get_le(const uint8_t *p, int32_t n)
{
    // memcpy is used because an operand can start at any address in the code. Widths 0 and 1 take
    // the loop below, and width 0 gives 0.
    if constexpr (std::endian::native == std::endian::little) {
        switch (n) {
            case 8: {
                uint64_t v;
                std::memcpy(&v, p, 8);
                return v;
            }
            case 4: {
                uint32_t v;
                std::memcpy(&v, p, 4);
                return v;
            }
            case 2: {
                uint16_t v;
                std::memcpy(&v, p, 2);
                return v;
            }
            default: break;
        }
    }
    uint64_t v = 0;
    for (int32_t i = 0; i < n; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace

// The layouts of op_table, apart for the inline encoder.
static constexpr std::array<opcode_format, OP_COUNT> op_formats()
{
    std::array<opcode_format, OP_COUNT> formats{};
    for (int32_t op = 0; op < OP_COUNT; op++) formats[op] = op_table[op].format;
    return formats;
}
// The initializer is a constant expression, so the table is ready before any dynamic
// initialization in other units reads it.
const std::array<opcode_format, OP_COUNT> opcode_formats = op_formats();

// Fixed lengths by layout; OPF_IMM adds the immediate's width to its 4.
const int8_t opcode_format_lengths[OPF_IMM + 1] = {1, 4, 8, 8, 12, 12, 9, 4};

// Indexed by value kind. An OP_LOAD_IMM of kind 2 is 4 + 2 = 6 bytes long, one of kind 4 is 4 + 8
// = 12, which is OP_MAX_LENGTH.
const int8_t opcode_imm_sizes[OP_KIND_COUNT] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 8, 8, 8, 8};

bool opcode_valid(uint8_t op)
{
    return op < OP_COUNT;
}

opcode_format opcode_format_of(uint8_t op)
{
    return opcode_valid(op) ? opcode_formats[op] : OPF_REGS;
}

const char *opcode_name(uint8_t op)
{
    return opcode_valid(op) ? op_table[op].name : nullptr;
}

int32_t opcode_imm_size(uint8_t kind)
{
    return kind < OP_KIND_COUNT ? opcode_imm_sizes[kind] : -1;
}

int32_t opcode_length(uint8_t op, uint8_t kind)
{
    if (!opcode_valid(op)) return 0;
    opcode_format f = opcode_formats[op];
    // The kind matters only to immediates, where it indexes opcode_imm_sizes; other layouts ignore
    // it, so OP_MOVE gives 4 for any kind.
    if (f == OPF_IMM && kind >= OP_KIND_COUNT) return 0;
    return opcode_layout_length(f, kind);
}

std::atomic<uint8_t> opcode_kind_cache[OP_KIND_CACHE];

int32_t opcode_kind_uncached(type_id type)
{
    int32_t kind = type_kind(type);
    // The unsigned cast also keeps negative ids out of the array. Kinds stop below 255 so that
    // kind + 1 cannot wrap to 0, the mark for not asked yet. Relaxed order is enough because an
    // entry stands alone and publishes no other memory.
    if (uint32_t(type) < uint32_t(OP_KIND_CACHE) && kind >= 0 && kind < 255)
        opcode_kind_cache[type].store(uint8_t(kind + 1), std::memory_order_relaxed);
    return kind;
}

int32_t opcode_append(byte_buffer *code, const opcode_instruction &ins)
{
    if (!code) return 0;
    uint8_t bytes[OP_MAX_LENGTH];
    int32_t n = opcode_encode(bytes, OP_MAX_LENGTH, ins);
    if (n == 0) return 0;
    // With capacity 256, length 240 does not grow but 241 does. The sums are 64-bit and the
    // capacity is capped so that neither can overflow.
    if (int64_t(code->capacity) < int64_t(code->length) + 16 && code->capacity <= INT32_MAX - 256)
        buffer_reserve(code, code->capacity + 256);
    // The instruction and the two zero bytes after the data must fit; a failed
    // growth leaves the buffer as it was.
    if (int64_t(code->capacity) < int64_t(code->length) + n + 2) return 0;
    for (int32_t i = 0; i < n; i++) code->data[code->length + i] = bytes[i];
    code->length += n;
    buffer_terminate(code);
    return n;
}

int32_t opcode_decode(const uint8_t *code, int32_t length, int32_t position, opcode_instruction *out)
{
    if (!code || position < 0 || position >= length) return OPD_TRUNCATED;
    const uint8_t *p = code + position;
    int32_t left = length - position;
    uint8_t op = p[0];
    if (!opcode_valid(op)) return OPD_BAD_OPCODE;
    opcode_format f = opcode_formats[op];
    if (f == OPF_BYTE) {
        *out = opcode_instruction{};
        out->op = op;
        return 1;
    }
    // The four leading bytes must be present before the type and register bytes are read.
    if (left < 4) return OPD_TRUNCATED;
    uint8_t type = p[1], a = p[2], b = p[3];
    // Checked for every layout here, and before the length lookup, which uses the type as an
    // index.
    if (type >= OP_KIND_COUNT) return OPD_BAD_TYPE;
    // OP_INDEX is held to this too, so its flags in b must stay below 64.
    if (a >= OP_REGISTER_COUNT || b >= OP_REGISTER_COUNT) return OPD_BAD_REGISTER;
    int32_t n = opcode_layout_length(f, type);
    if (left < n) return OPD_TRUNCATED;
    // Every field written once, straight into the result.
    int32_t k = 0, class_id = 0;
    uint8_t time_reg = 0;
    uint64_t imm = 0;
    switch (f) {
        case OPF_K:
        // The distance is signed: bytes FC FF FF FF read as 0xFFFFFFFC and become -4, a backward
        // branch.
        case OPF_BRANCH: k = int32_t(uint32_t(opcode_get_le(p + 4, 4))); break;
        case OPF_NATIVE: imm = opcode_get_le(p + 4, 8); break;
        case OPF_NEW:
            k = int32_t(uint32_t(opcode_get_le(p + 4, 4)));
            class_id = int32_t(uint32_t(opcode_get_le(p + 8, 4)));
            break;
        case OPF_TIMED:
            k = int32_t(uint32_t(opcode_get_le(p + 4, 4)));
            time_reg = p[8];
            if (time_reg >= OP_REGISTER_COUNT) return OPD_BAD_REGISTER;
            break;
        // n - 4 is the width of the kind, so kind 0 reads nothing and leaves imm at 0.
        case OPF_IMM: imm = opcode_get_le(p + 4, n - 4); break;
        default: break;
    }
    // Nothing can fail from here on, which is what keeps the result untouched on every error
    // return above.
    out->op = op;
    out->type = type;
    out->a = a;
    out->b = b;
    out->k = k;
    out->class_id = class_id;
    out->time_reg = time_reg;
    out->imm = imm;
    return n;
}
