// Loops for tests of the machine code made for loops (see vm_loops.h).
#include "support/vm_loops.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/machine/vm_native.h"
#include "engine/machine/vm_translate.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "support/probe_object.h"
#include "support/real_nans.h"
#include "support/vm_asm.h"

uint8_t *vm_loop_area(int32_t offset)
{
    return reinterpret_cast<uint8_t *>(uintptr_t(vm_static_area(2) + uint64_t(offset)));
}

namespace
{

std::vector<vm_loop_state> *vm_loop_into;
int32_t vm_loop_held_reg;
wstring *vm_loop_held;
// The texts the string fields (bytes 128-191 of the area) begin each run
// with: equal, equal in another record, different, null, longer than two
// words, shorter than one, with a zero unit inside, with units whose high
// bits are set (a surrogate pair).
constexpr int32_t VM_LOOP_FIELDS = 8;
const std::string_view vm_loop_words[VM_LOOP_FIELDS] = {"name12",
                                                        "name12",
                                                        "name3",
                                                        {},
                                                        "a name of twenty units",
                                                        "ab",
                                                        std::string_view("name\0_12", 8),
                                                        "name\xF0\x9F\x98\x80"};
wstring *vm_loop_texts[VM_LOOP_FIELDS];

// After them (byte 192) a field that strings are added to, empty when a
// run begins.
wstring **vm_loop_fields()
{
    return reinterpret_cast<wstring **>(vm_loop_area(128));
}
void vm_loop_clear_fields()
{
    for (int32_t i = 0; i <= VM_LOOP_FIELDS; i++) {
        vm_string_unref(vm_loop_fields()[i]);
        vm_loop_fields()[i] = nullptr;
    }
}

// What the machine logs (its errors go to standard error) while a run goes
// on, kept in a file of its own.
FILE *vm_loop_log;
int vm_loop_stderr = -1;
void vm_loop_capture_begin()
{
    fflush(stderr);
    vm_loop_log = tmpfile();
    vm_loop_stderr = dup(2);
    if (vm_loop_log) dup2(fileno(vm_loop_log), 2);
}
std::string vm_loop_capture_end()
{
    fflush(stderr);
    if (vm_loop_stderr >= 0) {
        dup2(vm_loop_stderr, 2);
        close(vm_loop_stderr);
    }
    std::string text;
    if (!vm_loop_log) return text;
    rewind(vm_loop_log);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, vm_loop_log)) > 0;) text.append(chunk, n);
    fclose(vm_loop_log);
    return text;
}

// Natives the bodies call (vm_loop_body with natives), each doing what a
// native may do behind the code's back; the calls since the run began.
int32_t vm_loop_native_calls;

// 2x + 1 of the uint64 popped.
void vm_loop_native_twice()
{
    vm_loop_native_calls++;
    vm_push_uint64(vm_pop_uint64() * 2 + 1);
}
// Half the real64 popped (NaNs as the machine halves them).
void vm_loop_native_half()
{
    vm_loop_native_calls++;
    vm_push_real64(vm_pop_real64() * 0.5);
}
// Registers, the area and two string fields changed, and an int32 pushed.
void vm_loop_native_writer()
{
    vm_loop_native_calls++;
    vm_state.registers[12] ^= 0x0123456789abcdefull;
    vm_state.registers[14] += 3;
    vm_loop_area(80)[0] ^= 0x5a;
    wstring **fields = vm_loop_fields();
    std::swap(fields[0], fields[2]);
    vm_push_int32(int32_t(vm_state.registers[10]));
}
// r13 holds a text: the code's write of it after the call drops that hold.
void vm_loop_native_holder()
{
    vm_loop_native_calls++;
    vm_set_string_register(13, vm_loop_texts[2]);
}
// The length of the string popped (-1 for none).
void vm_loop_native_length()
{
    vm_loop_native_calls++;
    vm_string_arg s = vm_pop_string();
    vm_push_int32(s ? int32_t(s->length) : -1);
}
// One of the texts by the int32 popped (none among them), pushed as
// natives push a string they keep.
void vm_loop_native_text()
{
    vm_loop_native_calls++;
    vm_push_string(vm_loop_texts[uint32_t(vm_pop_int32()) % VM_LOOP_FIELDS]);
}
// At the 1,500th native call of the run, pops until the stack is empty
// and past it: the run stops there with an error.
void vm_loop_native_stopper()
{
    if (++vm_loop_native_calls != 1500) return;
    while (vm_state.stack_fault == VM_STACK_OK) vm_pop_uint64();
}
std::string vm_loop_native(void (*native)())
{
    char line[64];
    snprintf(line, sizeof line, "CALL_NATIVE none r0, r0, 0x%llx\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(native)));
    return line;
}

// At each pump: the state (the first time, after setting the state every
// run begins with: patterns above the narrow values, the count at 0, a
// pointer to the area at 120, the string held).
void vm_loop_take()
{
    if (vm_loop_into->empty()) {
        for (int32_t r = 8; r < 16; r++) vm_state.registers[r] = 0x5a5a5a5a5a5a5a5aull * uint64_t(r);
        if (vm_loop_object_type) vm_state.registers[VM_R_SELF] = 0; // (no object made yet)
        memset(vm_loop_area(64), 0, 64);
        memset(reinterpret_cast<void *>(uintptr_t(vm_stack_base())), 0, VM_STACK_SIZE);
        uint64_t base = vm_static_area(2);
        memcpy(vm_loop_area(120), &base, 8);
        if (vm_loop_held_reg) vm_set_string_register(vm_loop_held_reg, vm_loop_held);
        vm_loop_native_calls = 0;
        vm_loop_clear_fields();
        for (int32_t i = 0; i < VM_LOOP_FIELDS; i++) {
            vm_string_ref(vm_loop_texts[i]);
            vm_loop_fields()[i] = vm_loop_texts[i];
        }
    }
    vm_loop_state s{};
    s[0] = vm_pc();
    for (int32_t r = 3; r < 16; r++) s[size_t(r - 2)] = vm_state.registers[r];
    // (an object made in the run, and addresses inside it, by their offset)
    const uint64_t made = vm_state.registers[VM_R_SELF];
    if (vm_loop_object_type && made)
        for (int32_t r = 3; r < 16; r++) {
            uint64_t v = vm_state.registers[r];
            if (v - made < sizeof(probe_object)) s[size_t(r - 2)] = 0x0b1ec700000000ull + (v - made);
        }
    // (a register holding a string made in the run, a join or a number's
    // text, by its bytes and reference count: its address differs by run)
    for (int32_t r = 3; r < 16; r++) {
        const wstring *h = vm_state.holds[r];
        if (!h || vm_state.registers[r] != uint64_t(uintptr_t(h))) continue;
        bool text = h == vm_loop_held;
        for (const wstring *t : vm_loop_texts) text = text || h == t;
        if (text) continue;
        uint64_t bytes = 1469598103934665603ull;
        for (int32_t i = 0; i < h->length; i++) bytes = (bytes ^ h->data[i]) * 1099511628211ull;
        s[size_t(r - 2)] = (bytes ^ uint64_t(h->refcount)) * 1099511628211ull;
    }
    memcpy(&s[14], vm_loop_area(64), 64);
    s[22] = uint64_t(vm_state.held_count);
    const auto *stack = reinterpret_cast<const uint8_t *>(uintptr_t(vm_stack_base()));
    uint64_t hash = 1469598103934665603ull;
    for (int32_t i = 0; i < VM_STACK_SIZE; i++) hash = (hash ^ stack[i]) * 1099511628211ull;
    s[23] = hash;
    // Which text each field holds, and the texts' reference counts.
    uint64_t strings = 1469598103934665603ull;
    for (int32_t i = 0; i < VM_LOOP_FIELDS; i++) {
        uint64_t which = VM_LOOP_FIELDS;
        for (int32_t t = 0; t < VM_LOOP_FIELDS; t++)
            if (vm_loop_fields()[i] == vm_loop_texts[t]) which = uint64_t(t);
        strings = (strings ^ which) * 1099511628211ull;
    }
    for (int32_t t = 0; t < VM_LOOP_FIELDS; t++)
        if (vm_loop_texts[t]) strings = (strings ^ uint64_t(vm_loop_texts[t]->refcount)) * 1099511628211ull;
    if (const wstring *added = vm_loop_fields()[VM_LOOP_FIELDS]) {
        for (int32_t i = 0; i < added->length; i++) strings = (strings ^ added->data[i]) * 1099511628211ull;
        strings = (strings ^ uint64_t(added->refcount)) * 1099511628211ull;
    }
    s[24] = strings;
    vm_loop_into->push_back(s);
}

} // namespace

int32_t vm_loop_object_type = 0;

int32_t vm_loop_object_class()
{
    const int32_t name = atom_intern_name("vm_loop_item");
    if (class_record *c = find_class_by_name(name, true)) return vm_loop_object_type = c->type_id;
    const int32_t type = probe_free_builtin_id();
    register_class(type, int32_t(sizeof(probe_object)), name, nullptr);
    register_property("level", type, int32_t(offsetof(probe_object, i32)), TYPE_INT32, nullptr, 0);
    register_property("link", type, int32_t(offsetof(probe_object, link)), TYPE_OBJECT, nullptr, 0);
    return vm_loop_object_type = type;
}

std::string vm_loop_body(const std::function<uint32_t()> &next, uint32_t reals_in_five, bool strings,
                         bool natives, bool objects)
{
    auto pick = [&](std::initializer_list<const char *> of) { return of.begin()[next() % of.size()]; };
    const char *const ints[] = {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"};
    auto any_int = [&] { return ints[next() % 8]; };
    auto any_number = [&] { return next() % 5 < reals_in_five ? pick({"real32", "real64"}) : any_int(); };
    auto reg = [&] { return "r" + std::to_string(10 + next() % 6); };
    auto offset = [&] { return std::to_string(72 + next() % 41); }; // 72 .. 112, 8 bytes each
    // Raw bits of an integer kind's width, in hex.
    auto bits = [&](const char *kind) {
        int32_t width = strstr(kind, "64") ? 64 : strstr(kind, "32") ? 32 : strstr(kind, "16") ? 16 : 8;
        uint64_t v = uint64_t(next()) << 32;
        v |= next();
        v >>= next() % 64;
        if (width < 64) v &= (uint64_t(1) << width) - 1;
        char hex[24];
        snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(v));
        return std::string(hex);
    };
    // A real: a number, or one time in three the bits of a NaN (quiet or
    // signalling, either sign, several payloads), an infinity or -0.
    auto real = [&](const char *kind) {
        if (next() % 3 != 0) return std::to_string(int32_t(next() % 2000) - 1000) + ".25";
        const real_nan_bits &n = real_nans(strstr(kind, "64") != nullptr);
        const uint64_t special[] = {n.quiet_a,      n.quiet_b,  n.signalling_a,
                                    n.signalling_b, n.infinity, n.minus_zero};
        char hex[24];
        snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(special[next() % 6]));
        return std::string(hex);
    };
    // Two NaNs of different payloads (or a NaN and a number) for x and y.
    auto nan_pair = [&](bool f64, std::string *x, std::string *y) {
        const real_nan_bits &n = real_nans(f64);
        const uint64_t nans[] = {n.quiet_a, n.quiet_b, n.signalling_a, n.signalling_b};
        uint32_t i = next() % 4, j = (i + 1 + next() % 3) % 4;
        char hex[24];
        snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(nans[i]));
        *x = hex;
        snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(next() % 4 ? nans[j] : n.number));
        *y = hex;
    };
    std::string body;
    int32_t labels = 0;
    bool made = false; // r6 holds an object made by the body
    int32_t length = 4 + int32_t(next() % 20);
    for (int32_t i = 0; i < length; i++) {
        std::string line;
        uint32_t kinds = strings ? 18 : 17;
        uint32_t kind = next() % (natives ? kinds + 2 : kinds);
        // (a native now and then in place of the others' last kinds)
        if (kind >= kinds) kind = 18;
        if (objects && next() % 5 == 0) kind = 19;
        switch (kind) {
            case 0: {
                const char *k = any_number();
                line =
                    std::string("LOAD_IMM ") + k + " " + reg() + ", r0, " + (k[0] == 'r' ? real(k) : bits(k));
                break;
            }
            case 1: line = std::string("MOVE ") + any_int() + " " + reg() + ", " + reg(); break;
            case 2: line = std::string("LOAD_MEM ") + any_number() + " " + reg() + ", r4, " + offset(); break;
            case 3:
                line = std::string("STORE_MEM ") + any_number() + " r4, " + reg() + ", " + offset();
                break;
            case 4:
                line = std::string(pick({"ADD ", "SUB ", "MUL ", "AND ", "OR ", "XOR "})) + any_int() + " " +
                       reg() + ", " + reg();
                break;
            case 5:
                line = std::string(pick({"ADD ", "SUB ", "MUL ", "DIV "})) + pick({"real32", "real64"}) +
                       " " + reg() + ", " + reg();
                break;
            case 6: {
                const char *k = any_number();
                line = std::string(pick({"ADD_IMM ", "SUB_IMM "})) + k + " " + reg() + ", " + reg() + ", " +
                       (k[0] == 'r' ? real(k) : bits(k));
                break;
            }
            case 7: {
                const char *k = next() % 3 == 0 ? pick({"real32", "real64"}) : any_int();
                line = std::string(pick({"SET_EQ ", "SET_NE ", "SET_LT ", "SET_LE ", "SET_GT ", "SET_GE "})) +
                       k + " " + reg() + ", " + reg();
                break;
            }
            case 8:
                line = std::string(pick({"INC_MEM ", "DEC_MEM "})) + any_number() + " r4, r0, " + offset();
                break;
            case 9:
                line = std::string(pick({"ADD_MEM ", "SUB_MEM "})) + any_number() + " r4, " + reg() + ", " +
                       offset();
                break;
            case 10:
                line = std::string(
                           pick({"TO_INT8 ", "TO_INT16 ", "TO_INT32 ", "TO_INT64 ", "TO_UINT8 ", "TO_UINT16 ",
                                 "TO_UINT32 ", "TO_UINT64 ", "TO_REAL32 ", "TO_REAL64 "})) +
                       pick({"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32"}) + " " + reg() +
                       ", r0";
                break;
            case 11: {
                // Two NaNs meet: in registers (both orders of + and * among
                // them) or as a variable and a register (+= and -=).
                const char *k = pick({"real32", "real64"});
                std::string x, y, rx = reg(), ry = reg(), at = offset();
                nan_pair(k[4] == '6', &x, &y);
                body += std::string("LOAD_IMM ") + k + " " + rx + ", r0, " + x + "\n";
                if (next() % 2) {
                    body += std::string("STORE_MEM ") + k + " r4, " + rx + ", " + at + "\n";
                    body += std::string("LOAD_IMM ") + k + " " + ry + ", r0, " + y + "\n";
                    line = std::string(pick({"ADD_MEM ", "SUB_MEM "})) + k + " r4, " + ry + ", " + at;
                } else {
                    body += std::string("LOAD_IMM ") + k + " " + ry + ", r0, " + y + "\n";
                    line = std::string(pick({"ADD ", "MUL ", "SUB ", "DIV "})) + k + " " + rx + ", " + ry;
                }
                break;
            }
            case 12: {
                // An integer division or remainder by a divisor other than
                // 0: 1, 3, 7, the width's top bit or all bits (-1).
                const char *k = any_int();
                int32_t width = strstr(k, "64") ? 64 : strstr(k, "32") ? 32 : strstr(k, "16") ? 16 : 8;
                const uint64_t all = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
                const uint64_t divisors[] = {1, 3, 7, uint64_t(1) << (width - 1), all};
                char hex[24];
                snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(divisors[next() % 5]));
                std::string by = reg();
                body += std::string("LOAD_IMM ") + k + " " + by + ", r0, " + hex + "\n";
                line = std::string(pick({"DIV ", "MOD "})) + k + " " + reg() + ", " + by;
                break;
            }
            case 13:
                line = next() % 2 ? std::string("NEG ") + any_number() + " " + reg() + ", r0"
                                  : std::string("NOT ") + any_int() + " " + reg() + ", r0";
                break;
            case 14:
                // What the interpreter's own step runs: a real's conversion
                // (NaNs, infinities and numbers out of range among them), a
                // shift by any count, a real's remainder.
                switch (next() % 3) {
                    case 0:
                        line = std::string(pick({"TO_INT8 ", "TO_INT16 ", "TO_INT32 ", "TO_INT64 ",
                                                 "TO_UINT8 ", "TO_UINT16 ", "TO_UINT32 ", "TO_UINT64 ",
                                                 "TO_REAL32 ", "TO_REAL64 "})) +
                               pick({"real32", "real64", "uint64"}) + " " + reg() + ", r0";
                        break;
                    case 1:
                        line = std::string(pick({"SHL ", "SHR "})) + any_int() + " " + reg() + ", " + reg();
                        break;
                    default:
                        line = std::string("MOD ") + pick({"real32", "real64"}) + " " + reg() + ", " + reg();
                        break;
                }
                break;
            case 15: {
                // A loop inside (r8 and r9 its own): 0 to 7 passes tested
                // at its head, or 1 to 8 tested at its end, of one to three
                // changes of the area.
                const std::string head = "l" + std::to_string(labels++),
                                  after = "l" + std::to_string(labels++);
                const bool at_end = next() % 2;
                body += "LOAD_MEM int32 r9, r4, 64\nLOAD_IMM int32 r8, r0, 7\nAND int32 r9, r8\n";
                if (at_end) body += "ADD_IMM int32 r9, r9, 1\n";
                body += head + ": " + (at_end ? "NOP\n" : "BEQ int32 r9, r0, " + after + "\n");
                for (int32_t n = 1 + int32_t(next() % 3); n > 0; n--)
                    body += next() % 2 ? std::string("INC_MEM ") + any_int() + " r4, r0, " + offset() + "\n"
                                       : std::string("ADD_MEM ") + any_number() + " r4, " + reg() + ", " +
                                             offset() + "\n";
                body += "SUB_IMM int32 r9, r9, 1\n";
                body += at_end ? "BNE int32 r9, r0, " + head + "\n" : "JUMP none r0, r0, " + head + "\n";
                line = after + ": NOP";
                break;
            }
            case 17: {
                // Strings: x loaded (and stored to another field now and
                // then), y loaded, compared, the branch on the flag now and
                // then. One time in three x is first joined with y and with
                // a number's text (z's value in any kind), once more in
                // place now and then, then y loaded again is compared with
                // it (the flag over y's upper bytes) and x written with a
                // number.
                auto field = [&] { return std::to_string(128 + 8 * (next() % 8)); };
                std::string x = reg(), y = reg();
                while (y == x) y = reg();
                body += "LOAD_MEM string " + x + ", r4, " + field() + "\n";
                const bool joined = next() % 3 == 0;
                if (joined) {
                    std::string z = reg();
                    while (z == x || z == y) z = reg();
                    body += "LOAD_MEM string " + y + ", r4, " + field() + "\n";
                    body += "ADD string " + x + ", " + y + "\n";
                    body += std::string("TO_STRING ") + any_number() + " " + z + ", r0\n";
                    body += "ADD string " + x + ", " + z + "\n";
                    if (next() % 2) body += "ADD string " + x + ", " + y + "\n";
                    // (y pushed now and then, loaded back and its slot
                    // cleared through the stack pointer)
                    if (next() % 2)
                        body += "PUSH string " + y + ", r0\nLOAD_MEM string " + z +
                                ", r7, 0\nSTORE_MEM string r7, r0, 0\nADD_IMM uint32 r7, r7, 8\n";
                    // (x and y added to the field at 192 now and then, z's
                    // text turned back into a number)
                    if (next() % 2) body += "ADD_MEM string r4, " + (next() % 2 ? x : y) + ", 192\n";
                    if (next() % 2)
                        body += std::string("TO_") + pick({"INT32 ", "INT64 ", "UINT8 ", "REAL64 "}) +
                                "string " + z + ", r0\n";
                    body += "LOAD_IMM uint64 " + z + ", r0, 0xff\n";
                    const std::string set = std::string(pick({"SET_EQ ", "SET_NE ", "SET_LT ", "SET_LE ",
                                                              "SET_GT ", "SET_GE "})) +
                                            "string " + y + ", " + x;
                    body += "LOAD_MEM string " + y + ", r4, " + field() + "\n" + set + "\n";
                    line = "LOAD_IMM uint64 " + x + ", r0, 0x1";
                    break;
                }
                if (next() % 3 == 0) body += "STORE_MEM string r4, " + x + ", " + field() + "\n";
                body += "LOAD_MEM string " + y + ", r4, " + field() + "\n";
                line = std::string(pick({"SET_EQ ", "SET_NE ", "SET_LT ", "SET_LE ", "SET_GT ", "SET_GE "})) +
                       "string " + x + ", " + y;
                if (next() % 2) {
                    body += line + "\n";
                    body += "BEQ uint8 " + x + ", r0, l" + std::to_string(labels) + "\n";
                    body += std::string("INC_MEM ") + any_int() + " r4, r0, " + offset() + "\n";
                    line = "l" + std::to_string(labels++) + ": NOP";
                }
                break;
            }
            case 18: {
                // A native call: its arguments pushed, its result popped.
                std::string x = reg(), y = reg();
                switch (next() % (strings ? 7 : 5)) {
                    case 0:
                        body += "PUSH uint64 " + x + ", r0\n" + vm_loop_native(vm_loop_native_twice);
                        line = "POP uint64 " + y + ", r0";
                        break;
                    case 1:
                        body += "PUSH real64 " + x + ", r0\n" + vm_loop_native(vm_loop_native_half);
                        line = "POP real64 " + y + ", r0";
                        break;
                    case 2:
                        body += vm_loop_native(vm_loop_native_writer);
                        line = "POP int32 " + y + ", r0";
                        break;
                    case 3:
                        // (the hold goes at once, so that passes after it begin without one)
                        line = vm_loop_native(vm_loop_native_holder) + "LOAD_IMM int32 r13, r0, 0x7";
                        break;
                    case 4: line = vm_loop_native(vm_loop_native_stopper) + "NOP"; break;
                    case 5:
                        body += "LOAD_MEM string " + x + ", r4, " + std::to_string(128 + 8 * (next() % 8)) +
                                "\nPUSH string " + x + ", r0\n" + vm_loop_native(vm_loop_native_length);
                        line = "POP int32 " + y + ", r0";
                        break;
                    default:
                        body += "PUSH int32 " + x + ", r0\n" + vm_loop_native(vm_loop_native_text);
                        line = "POP string " + y + ", r0";
                        break;
                }
                break;
            }
            case 19: {
                // Objects: one made into r6 (first of all, and now and
                // then again), then an address by name through it: a
                // property's (less r6 again), the reference property's
                // object, a child's by a name no property has; or the
                // property stored or loaded by name; or the plain form
                // (which does nothing), or an object of a type with no
                // class made (null).
                const std::string level = std::to_string(atom_intern_name("level"));
                const std::string x = reg();
                if (!made || next() % 3 == 0)
                    body += "NEW object r6, r0, 77, " + std::to_string(vm_loop_object_type) + "\n";
                made = true;
                switch (next() % 6) {
                    case 0:
                        body += "ADDR_MEM uint64 " + x + ", r6, " + level + "\n";
                        line = "SUB uint64 " + x + ", r6";
                        break;
                    case 1:
                        line = "ADDR_MEM object " + x + ", r6, " +
                               std::to_string(atom_intern_name(next() % 2 ? "link" : "nobody"));
                        break;
                    case 2: line = "ADDR_MEM uint64 " + x + ", r4, 8"; break;
                    case 3: line = "STORE_MEM int32 r6, " + x + ", " + level; break;
                    case 4: line = "LOAD_MEM int32 " + x + ", r6, " + level; break;
                    default: line = "NEW object " + x + ", r0, 78, 9999"; break;
                }
                break;
            }
            default:
                // A branch forward, past the next one to three instructions.
                line = std::string(pick({"BEQ ", "BNE "})) + any_int() + " " + reg() + ", " + reg() + ", l" +
                       std::to_string(labels);
                body += line + "\n";
                for (int32_t skip = 1 + int32_t(next() % 3); skip > 0; skip--)
                    body += std::string("INC_MEM ") + any_int() + " r4, r0, " + offset() + "\n";
                line = "l" + std::to_string(labels++) + ": NOP";
                break;
        }
        body += line + "\n";
    }
    return body;
}

std::string vm_method_program(const std::string &body)
{
    return "PUSH int32 r0, r0\n"
           "PUSH_IMM int32 r0, r0, 10\n"
           "CALL none r0, r0, f\n"
           "ADD_IMM uint32 r7, r7, 4\n"
           "POP int32 r8, r0\n"
           "STORE_MEM int32 r4, r8, 64\n"
           "END\n"
           "f: PUSH uint32 r5, r0\n"
           "MOVE uint32 r5, r7\n" +
           body +
           "LOAD_MEM int32 r8, r5, 8\n"
           "BEQ int32 r8, r0, done\n"
           "SUB_IMM int32 r8, r8, 1\n"
           "PUSH int32 r0, r0\n"
           "PUSH int32 r8, r0\n"
           "CALL none r0, r0, f\n"
           "ADD_IMM uint32 r7, r7, 8\n"
           "LOAD_MEM int32 r8, r5, 8\n"
           "SUB_IMM int32 r8, r8, 1\n"
           "PUSH int32 r0, r0\n"
           "PUSH int32 r8, r0\n"
           "CALL none r0, r0, f\n"
           "ADD_IMM uint32 r7, r7, 8\n"
           "done: LOAD_MEM int32 r8, r5, 8\n"
           "ADD_MEM int32 r4, r8, 116\n"
           "POP uint32 r5, r0\n"
           "RET\n";
}

std::string vm_calling_loop_program(const std::string &body, bool inside)
{
    const std::string loop = "top: LOAD_MEM int32 r8, r4, 64\n"
                             "LOAD_IMM int32 r9, r0, 700\n"
                             "SET_LT int32 r8, r9\n"
                             "BEQ uint8 r8, r0, out\n"
                             "LOAD_MEM int32 r8, r4, 64\n"
                             "LOAD_IMM int32 r9, r0, 3\n"
                             "AND int32 r8, r9\n"
                             "PUSH int32 r0, r0\n"
                             "PUSH int32 r8, r0\n"
                             "CALL none r0, r0, f\n"
                             "ADD_IMM uint32 r7, r7, 4\n"
                             "POP int32 r8, r0\n"
                             "ADD_MEM int32 r4, r8, 116\n"
                             "INC_MEM int32 r4, r0, 64\n"
                             "JUMP none r0, r0, top\n"
                             "out: END\n";
    const std::string f = "f: PUSH uint32 r5, r0\n"
                          "MOVE uint32 r5, r7\n" +
                          body +
                          "LOAD_MEM int32 r8, r5, 8\n"
                          "BEQ int32 r8, r0, done\n"
                          "SUB_IMM int32 r8, r8, 1\n"
                          "PUSH int32 r0, r0\n"
                          "PUSH int32 r8, r0\n"
                          "CALL none r0, r0, f\n"
                          "ADD_IMM uint32 r7, r7, 8\n"
                          "done: LOAD_MEM int32 r8, r5, 8\n"
                          "STORE_MEM int32 r5, r8, 12\n"
                          "POP uint32 r5, r0\n"
                          "RET\n";
    return inside ? "JUMP none r0, r0, top\n" + f + loop : loop + f;
}

static std::string vm_loop_text(const std::string &body)
{
    return "top: LOAD_MEM int32 r8, r4, 64\n"
           "LOAD_IMM int32 r9, r0, 700\n"
           "SET_LT int32 r8, r9\n"
           "BEQ uint8 r8, r0, out\n" +
           body +
           "INC_MEM int32 r4, r0, 64\n"
           "JUMP none r0, r0, top\n"
           "out: END\n";
}

bool vm_loop_run_both(const std::string &body, int32_t held_reg, vm_loop_runs *runs, std::string *error,
                      const std::string *decoded_body)
{
    const std::string decoded = decoded_body ? vm_loop_text(*decoded_body) : std::string();
    return vm_code_run_both(vm_loop_text(body), held_reg, runs, error, decoded_body ? &decoded : nullptr);
}

int32_t vm_loop_hot_after = 1;

bool vm_code_run_both(const std::string &text, int32_t held_reg, vm_loop_runs *runs, std::string *error,
                      const std::string *decoded_text)
{
    vm_loop_held_reg = held_reg;
    vm_loop_held = wstring_from_utf8("held");
    vm_string_ref(vm_loop_held); // kept alive across the runs
    for (int32_t i = 0; i < VM_LOOP_FIELDS; i++) {
        const std::string_view w = vm_loop_words[i];
        vm_loop_texts[i] = w.data() ? wstring_from_utf8_n(w.data(), w.size()) : nullptr;
        vm_string_ref(vm_loop_texts[i]);
    }
    memset(vm_loop_area(128), 0, 8 * (VM_LOOP_FIELDS + 1)); // (the fields own no strings yet)
    const int32_t hot_after = vm_translation_hot_after;
    bool assembled = true;
    for (int32_t decoded = 0; decoded < 2 && assembled; decoded++) {
        byte_buffer *code = vm_asm_buffer(decoded && decoded_text ? *decoded_text : text, error);
        if (!code) {
            assembled = false;
            break;
        }
        vm_translation_hot_after = decoded ? INT32_MAX : vm_loop_hot_after;
        runs->states[decoded].clear();
        vm_loop_into = &runs->states[decoded];
        memset(vm_loop_area(64), 0, 8);
        vm_loop_native_calls = 0;
        int64_t before = vm_native_compiled, runs_before = vm_native_runs;
        vm_hook_table hooks = vm_hooks;
        vm_hooks.pump_messages = vm_loop_take;
        vm_loop_capture_begin();
        vm_run_main(code);
        runs->logged[decoded] = vm_loop_capture_end();
        vm_hooks = hooks;
        vm_loop_take(); // where it ended
        if (!decoded) {
            runs->compiled = vm_native_compiled > before;
            runs->made = vm_native_compiled - before;
            runs->ran = vm_native_runs > runs_before;
        }
        vm_code_free(code);
    }
    vm_translation_hot_after = hot_after;
    vm_reset();
    vm_loop_clear_fields();
    vm_string_unref(vm_loop_held);
    for (int32_t i = 0; i < VM_LOOP_FIELDS; i++) vm_string_unref(vm_loop_texts[i]);
    return assembled;
}
