// Assembler and disassembler of virtual machine code (see vm_asm.h).
// Included once by each test file that uses it.
#include "support/vm_asm.h"

#include "engine/buffer.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

// Translates listing text into instruction bytes and back. Assembly takes two passes: vm_asm_parse
// splits the text, gives each instruction its byte position and collects the labels, then
// vm_asm_build resolves the operands for opcode_encode, so a branch may name a label further down.
// Helpers report bad input by throwing vm_asm_error, which vm_asm turns into a message with the
// line number. Disassembly steps through the code by the lengths opcode_decode returns. Both
// directions share this table, indexed by the type byte, so its order must follow the KIND_
// values.
const char *const vm_asm_kind_names[OP_KIND_COUNT] = {
    "none",   "int8",   "int16",  "int32",  "int64", "uint8",   "uint16", "uint32",
    "uint64", "real32", "real64", "string", "array", "variant", "object",
};

namespace
{

// One parsed line that carries an instruction; operands stay text until every
// label is known.
struct vm_asm_line {
    // Counted from 1; the second pass copies it back into the current line number, so that late
    // errors name the right line.
    int32_t number;
    // Byte offset from the start of this listing, not of the vector the code is appended to.
    // Branches hold differences of positions, so they stay right wherever the code lands.
    int32_t position;
    uint8_t op;
    uint8_t kind;
    std::vector<std::string> operands; // after the kind: a, b, then the rest
};

// Thrown by the helpers without a line number, which they don't know; vm_asm adds it where it
// catches this.
struct vm_asm_error {
    std::string text;
};

[[noreturn]] void vm_asm_fail(const std::string &what)
{
    throw vm_asm_error{what};
}

std::string vm_asm_lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Tells a label from a distance in a branch operand: "loop" is a label, "-12" and "0x10" are not,
// since neither starts with a letter or '_'. The unsigned char casts matter because isalpha and
// isalnum are undefined for negative values.
bool vm_asm_is_label(const std::string &s)
{
    if (s.empty() || !(isalpha((unsigned char) s[0]) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isalnum((unsigned char) c) || c == '_')) return false;
    return true;
}

// Whole-token integer: optional '-', decimal or 0x hex. Hex is raw bits and
// may use the whole unsigned range; decimal must lie in [lo, hi].
int64_t vm_asm_integer(const std::string &s, int64_t lo, uint64_t hi, uint64_t hex_max)
{
    const char *p = s.c_str(), *end = p + s.size();
    // from_chars takes no "0x" prefix, so it is skipped by hand. A bare "0x" is too short for this
    // branch and fails below as a decimal with trailing text.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        uint64_t v = 0;
        auto r = std::from_chars(p + 2, end, v, 16);
        if (r.ec != std::errc() || r.ptr != end || v > hex_max) vm_asm_fail("bad number '" + s + "'");
        return int64_t(v);
    }
    if (s[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(p, end, v);
        // Only the lower bound needs a check, as the value here is never above zero. With lo 0,
        // "-1" is refused.
        if (r.ec != std::errc() || r.ptr != end || v < lo) vm_asm_fail("bad number '" + s + "'");
        return v;
    }
    // Read as unsigned so that a uint64 above INT64_MAX fits; the return keeps the bits, so
    // 18446744073709551615 comes back as -1 and the caller casts it back.
    uint64_t v = 0;
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || r.ptr != end || v > hi) vm_asm_fail("bad number '" + s + "'");
    return int64_t(v);
}

int32_t vm_asm_int32(const std::string &s)
{
    // 0xffffffff passes as raw bits and becomes -1, while the decimal 4294967295 is refused.
    return int32_t(vm_asm_integer(s, INT32_MIN, INT32_MAX, UINT32_MAX));
}

// The 'r' is optional because the flags of OP_INDEX are written as a plain number in the same
// place; they get the same range check. A lone "r" leaves no digits and fails.
uint8_t vm_asm_register(const std::string &s)
{
    const char *p = s.c_str(), *end = p + s.size();
    if (*p == 'r' || *p == 'R') p++;
    unsigned v = 0;
    auto r = std::from_chars(p, end, v);
    if (p == end || r.ec != std::errc() || r.ptr != end || v >= unsigned(OP_REGISTER_COUNT))
        vm_asm_fail("bad register '" + s + "'");
    return uint8_t(v);
}

// The immediate of a kind as its raw little-endian payload.
uint64_t vm_asm_immediate(const std::string &s, uint8_t kind)
{
    int32_t size = opcode_imm_size(kind);
    // Shifting by 64 would be undefined, hence the separate case for 8 bytes. A one-byte kind
    // gives 0xff, a kind without immediate 0.
    uint64_t width_max = size >= 8 ? UINT64_MAX : (uint64_t(1) << (8 * size)) - 1;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (kind == KIND_REAL32 || kind == KIND_REAL64) {
        // The two zero bounds apply to decimals only; hex is held to the width of the real alone.
        if (hex) return uint64_t(vm_asm_integer(s, 0, 0, width_max));
        const char *p = s.c_str(), *end = p + s.size();
        uint64_t bits = 0;
        std::from_chars_result r;
        if (kind == KIND_REAL32) {
            float f = 0;
            r = std::from_chars(p, end, f);
            memcpy(&bits, &f, sizeof f);
        } else {
            double d = 0;
            r = std::from_chars(p, end, d);
            memcpy(&bits, &d, sizeof d);
        }
        if (r.ec != std::errc() || r.ptr != end) vm_asm_fail("bad real '" + s + "'");
        return bits;
    }
    // Relies on the signed kinds being numbered in one run from KIND_INT8 to KIND_INT64. For int8,
    // width_max 255 gives the range -128 to 127.
    bool is_signed = kind >= KIND_INT8 && kind <= KIND_INT64;
    int64_t lo = is_signed ? -int64_t(width_max >> 1) - 1 : 0;
    uint64_t hi = is_signed ? width_max >> 1 : width_max;
    // The mask drops the sign extension: -1 as an int8 becomes 0xff, the same payload that the
    // text 0xff gives.
    return uint64_t(vm_asm_integer(s, lo, hi, width_max)) & width_max;
}

// Operands after the kind: registers a and b, then by layout.
int32_t vm_asm_operand_count(uint8_t op, uint8_t kind)
{
    switch (opcode_format_of(op)) {
        case OPF_K:
        case OPF_BRANCH:
        case OPF_NATIVE: return 3;
        case OPF_NEW:
        case OPF_TIMED: return 4;
        case OPF_IMM: return opcode_imm_size(kind) == 0 ? 2 : 3;
        default: return 2;
    }
}

int vm_asm_find_opcode(const std::string &name)
{
    std::string n = vm_asm_lower(name);
    // Both spellings are brought to the prefixed form, so "nop" and "OP_NOP" each compare as
    // "op_nop".
    if (n.rfind("op_", 0) != 0) n = "op_" + n;
    for (int op = 0; op < OP_COUNT; op++)
        if (vm_asm_lower(opcode_name(uint8_t(op))) == n) return op;
    return -1;
}

int vm_asm_find_kind(const std::string &name)
{
    for (int k = 0; k < OP_KIND_COUNT; k++)
        if (vm_asm_lower(name) == vm_asm_kind_names[k]) return k;
    return -1;
}

// Splits a line (comment removed) into tokens at white space and commas.
std::vector<std::string> vm_asm_tokens(const std::string &line)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : line.substr(0, line.find(';'))) {
        // A comma separates just as a space does, so commas may be left out or doubled. '\r' is in
        // the set so that lines ending in CR LF read the same.
        if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// First pass. The line number is an out parameter because it must survive the throw: vm_asm reads
// it when it builds the message.
void vm_asm_parse(const std::string &text, std::vector<vm_asm_line> *lines,
                  std::map<std::string, int32_t> *labels, int32_t *line_number)
{
    int32_t position = 0;
    size_t start = 0;
    for (*line_number = 1; start <= text.size(); ++*line_number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> tokens = vm_asm_tokens(text.substr(start, end - start));
        start = end + 1;
        size_t t = 0;
        // Several markers and labels may precede one instruction, or stand on a line alone; they
        // take the position of whatever instruction comes next, or the end of the code. A lone ":"
        // is no label and fails as an opcode.
        while (t < tokens.size() && tokens[t].size() > 1 && tokens[t].back() == ':') {
            std::string name = tokens[t].substr(0, tokens[t].size() - 1);
            if (isdigit((unsigned char) name[0])) {
                // "0028:" is read as hex 40 and must equal the bytes counted so far, so a listing
                // edited without renumbering its markers is refused.
                if (vm_asm_integer("0x" + name, 0, 0, INT32_MAX) != position)
                    vm_asm_fail("marker " + name + " is not the position of the next instruction");
            } else if (!vm_asm_is_label(name)) {
                vm_asm_fail("bad label '" + name + "'");
            } else if (!labels->emplace(name, position).second) {
                vm_asm_fail("label '" + name + "' defined twice");
            }
            t++;
        }
        if (t == tokens.size()) continue;
        vm_asm_line line{*line_number, position, 0, 0, {}};
        int op = vm_asm_find_opcode(tokens[t]);
        if (op < 0) vm_asm_fail("unknown opcode '" + tokens[t] + "'");
        line.op = uint8_t(op);
        t++;
        if (opcode_format_of(line.op) != OPF_BYTE) {
            int kind = t < tokens.size() ? vm_asm_find_kind(tokens[t]) : -1;
            if (kind < 0) vm_asm_fail("kind expected after " + std::string(opcode_name(line.op)));
            line.kind = uint8_t(kind);
            t++;
        }
        line.operands.assign(tokens.begin() + long(t), tokens.end());
        // This check is what lets vm_asm_build index the operands without testing their number
        // again.
        int32_t want = opcode_format_of(line.op) == OPF_BYTE ? 0 : vm_asm_operand_count(line.op, line.kind);
        if (int32_t(line.operands.size()) != want)
            vm_asm_fail(std::string(opcode_name(line.op)) + " takes " + std::to_string(want) + " operands");
        // Must agree with the length opcode_encode later writes, or label distances would be off.
        // The kind counts because the width of an immediate depends on it.
        position += opcode_length(line.op, line.kind);
        lines->push_back(line);
    }
}

opcode_instruction vm_asm_build(const vm_asm_line &line, const std::map<std::string, int32_t> &labels)
{
    opcode_instruction ins{};
    ins.op = line.op;
    ins.type = line.kind;
    const std::vector<std::string> &o = line.operands;
    // Only instructions without a type byte have no operands; all others have at least a and b.
    if (o.empty()) return ins;
    ins.a = vm_asm_register(o[0]);
    ins.b = vm_asm_register(o[1]);
    switch (opcode_format_of(line.op)) {
        case OPF_K: ins.k = vm_asm_int32(o[2]); break;
        case OPF_BRANCH:
            if (vm_asm_is_label(o[2])) {
                auto it = labels.find(o[2]);
                if (it == labels.end()) vm_asm_fail("unknown label '" + o[2] + "'");
                // Measured from the start of the branch itself: a jump at 0x10 to a label at 0x04
                // gets -12.
                ins.k = it->second - line.position;
            } else {
                ins.k = vm_asm_int32(o[2]);
            }
            break;
        case OPF_NATIVE: ins.imm = uint64_t(vm_asm_integer(o[2], 0, UINT64_MAX, UINT64_MAX)); break;
        case OPF_NEW:
            ins.k = vm_asm_int32(o[2]);
            ins.class_id = vm_asm_int32(o[3]);
            break;
        case OPF_TIMED:
            ins.k = vm_asm_int32(o[2]);
            ins.time_reg = vm_asm_register(o[3]);
            break;
        case OPF_IMM:
            // For a kind without immediate the operand is absent and imm keeps the 0 it was
            // initialised with.
            if (o.size() > 2) ins.imm = vm_asm_immediate(o[2], line.kind);
            break;
        default: break;
    }
    return ins;
}

// Shortest text that reads back to the same value; raw bits for NaN and
// infinities, whose text would lose them.
template <typename real, typename raw>
std::string vm_asm_format_real(uint64_t bits)
{
    raw r = raw(bits);
    real value;
    memcpy(&value, &r, sizeof value);
    char text[64];
    if (!std::isfinite(value)) {
        // Two digits a byte, so an infinite real32 prints as 0x7f800000, which vm_asm_immediate
        // takes as raw bits.
        snprintf(text, sizeof text, "0x%0*" PRIx64, int(2 * sizeof value), uint64_t(r));
        return text;
    }
    // to_chars writes no terminating zero, so the string is built up to the end pointer it
    // returns.
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string vm_asm_format_immediate(uint64_t imm, uint8_t kind)
{
    char text[64];
    switch (kind) {
        // The narrowing casts bring the sign back: a payload of 0xff prints as -1 for an int8, but
        // as 255 for a uint8.
        case KIND_INT8: return std::to_string(int8_t(imm));
        case KIND_INT16: return std::to_string(int16_t(imm));
        case KIND_INT32: return std::to_string(int32_t(imm));
        case KIND_INT64: return std::to_string(int64_t(imm));
        case KIND_UINT8:
        case KIND_UINT16:
        case KIND_UINT32:
        case KIND_UINT64: return std::to_string(imm);
        case KIND_REAL32: return vm_asm_format_real<float, uint32_t>(imm);
        case KIND_REAL64: return vm_asm_format_real<double, uint64_t>(imm);
        default: snprintf(text, sizeof text, "0x%016" PRIx64, imm); return text;
    }
}

const char *vm_asm_decode_reason(int32_t status)
{
    switch (status) {
        case OPD_TRUNCATED: return "truncated";
        case OPD_BAD_OPCODE: return "bad opcode";
        case OPD_BAD_TYPE: return "bad type byte";
        default: return "bad register";
    }
}

} // namespace

bool vm_asm(const std::string &text, std::vector<uint8_t> *code, std::string *error)
{
    std::vector<vm_asm_line> lines;
    std::map<std::string, int32_t> labels;
    int32_t line_number = 0;
    // Code is gathered here and appended to *code only once every line has encoded, so a failure
    // leaves the caller's bytes alone.
    std::vector<uint8_t> out;
    try {
        vm_asm_parse(text, &lines, &labels, &line_number);
        for (const vm_asm_line &line : lines) {
            line_number = line.number;
            uint8_t bytes[OP_MAX_LENGTH];
            int32_t n = opcode_encode(bytes, OP_MAX_LENGTH, vm_asm_build(line, labels));
            if (n == 0) vm_asm_fail("cannot encode");
            out.insert(out.end(), bytes, bytes + n);
        }
    } catch (const vm_asm_error &e) {
        if (error) *error = "line " + std::to_string(line_number) + ": " + e.text;
        return false;
    }
    code->insert(code->end(), out.begin(), out.end());
    return true;
}

byte_buffer *vm_asm_buffer(const std::string &text, std::string *error)
{
    std::vector<uint8_t> code;
    if (!vm_asm(text, &code, error)) return nullptr;
    return buffer_from_bytes(code.data(), int32_t(code.size()));
}

std::string vm_disasm_instruction(const opcode_instruction &ins, int32_t position)
{
    // Keeps a type byte out of range from indexing the name table.
    if (!opcode_valid(ins.op) || ins.type >= OP_KIND_COUNT) return "??";
    // Skips the "OP_" that opcode names start with; the assembler puts it back.
    std::string s = opcode_name(ins.op) + 3;
    opcode_format f = opcode_format_of(ins.op);
    if (f == OPF_BYTE) return s;
    s += std::string(" ") + vm_asm_kind_names[ins.type] + " r" + std::to_string(ins.a) + ", ";
    // For OP_INDEX b holds flags, not a register, so it prints without the 'r'.
    s += (ins.op == OP_INDEX ? "" : "r") + std::to_string(ins.b);
    char text[64];
    switch (f) {
        case OPF_K: s += ", " + std::to_string(ins.k); break;
        case OPF_BRANCH:
            // The target stands after a ';', which the assembler drops, so the line can be read
            // back. At position 0x10 a distance of -12 shows as "-> 0004".
            snprintf(text, sizeof text, ", %d ; -> %04x", ins.k, uint32_t(position + ins.k));
            s += text;
            break;
        case OPF_NATIVE:
            snprintf(text, sizeof text, ", 0x%016" PRIx64, ins.imm);
            s += text;
            break;
        case OPF_NEW: s += ", " + std::to_string(ins.k) + ", " + std::to_string(ins.class_id); break;
        case OPF_TIMED: s += ", " + std::to_string(ins.k) + ", r" + std::to_string(ins.time_reg); break;
        case OPF_IMM:
            if (opcode_imm_size(ins.type) > 0) s += ", " + vm_asm_format_immediate(ins.imm, ins.type);
            break;
        default: break;
    }
    return s;
}

std::string vm_disasm(const uint8_t *code, int32_t length)
{
    std::string out;
    char marker[32];
    for (int32_t position = 0; position < length;) {
        opcode_instruction ins;
        int32_t n = opcode_decode(code, length, position, &ins);
        snprintf(marker, sizeof marker, "%04x: ", uint32_t(position));
        if (n <= 0) {
            out += std::string(marker) + "?? " + vm_asm_decode_reason(n) + "\n";
            // Without a valid length there is no telling where the next instruction starts.
            break;
        }
        out += marker + vm_disasm_instruction(ins, position) + "\n";
        position += n;
    }
    return out;
}

syntax_node *vm_asm_native_handler(byte_buffer *program, void (*native)())
{
    std::vector<uint8_t> code(program->data, program->data + program->length);
    // An empty program gets a NOP first, so that the handler's entry offset is not 0.
    if (code.empty()) vm_asm("NOP", &code, nullptr);
    // Taken before the append, so it is the offset of the CALL_NATIVE. The old bytes stay in
    // front, and offsets handed out earlier for this program still hold.
    int32_t entry = int32_t(code.size());
    char line[96];
    snprintf(line, sizeof line, "CALL_NATIVE none r0, r0, 0x%llx\nRET",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(native)));
    std::string error;
    if (!vm_asm(line, &code, &error)) {
        fprintf(stderr, "vm_asm_native_handler: %s\n", error.c_str());
        return nullptr;
    }
    // The program is written only after the assembly succeeded; on failure it keeps its old code.
    buffer_set_bytes(program, code.data(), int32_t(code.size()));
    syntax_node *node = syntax_node_new(NODE_METHOD, 4);
    node->symbol = symbol_alloc();
    node->symbol->kind = SYMBOL_METHOD;
    node->symbol->code_offset = entry;
    return node;
}
