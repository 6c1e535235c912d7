// Instruction execution. The semantics of one instruction (vm_execute:
// dispatch on the opcode, then on the type byte) and the executor that runs
// the pre-decoded records of vm_translate.h with specialised and fused
// handlers. Run-time errors log an "error: " line and stop the running
// block (the step returns 0 and PC stays where it was).
#include "engine/machine/vm.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/machine/opcodes.h"
#include "engine/machine/real_nan.h"
#include "engine/machine/timers.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm_native.h"
#include "engine/machine/vm_lines.h"
#include "engine/machine/vm_translate.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace
{

uint64_t &vm_r(int32_t r)
{
    return vm_state.registers[r];
}

template <typename V>
V vm_reg(int32_t r)
{
    V v;
    memcpy(&v, &vm_state.registers[r], sizeof v);
    return v;
}

// Writes the value's width into the low bytes; the bytes above keep theirs.
template <typename V>
void vm_set_reg(int32_t r, V v)
{
    memcpy(&vm_state.registers[r], &v, sizeof v);
}

template <typename V>
V vm_load(uint64_t address)
{
    V v;
    memcpy(&v, reinterpret_cast<const void *>(uintptr_t(address)), sizeof v);
    return v;
}

template <typename V>
void vm_store(uint64_t address, V v)
{
    memcpy(reinterpret_cast<void *>(uintptr_t(address)), &v, sizeof v);
}

template <typename P>
P *vm_reg_pointer(int32_t r)
{
    return reinterpret_cast<P *>(uintptr_t(vm_state.registers[r]));
}

uint64_t vm_address_of(const void *p)
{
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

// A register about to receive a value that is not a held string drops its hold.
void vm_clear_register_hold(int32_t r)
{
    if (vm_state.holds[r]) vm_release_string(r);
}

// The low `kind`-width bytes of a register, zero-extended.
uint64_t vm_reg_payload(int32_t r, int32_t kind)
{
    int32_t size = opcode_imm_size(uint8_t(kind));
    uint64_t v = 0;
    if (size > 0) memcpy(&v, &vm_state.registers[r], size_t(size));
    return v;
}

// Runs f with a value of the C type of the kind (only its type matters).
template <typename F>
bool vm_with_int_kind(int32_t kind, F &&f)
{
    switch (kind) {
        case KIND_INT8: f(int8_t{}); return true;
        case KIND_INT16: f(int16_t{}); return true;
        case KIND_INT32: f(int32_t{}); return true;
        case KIND_INT64: f(int64_t{}); return true;
        case KIND_UINT8: f(uint8_t{}); return true;
        case KIND_UINT16: f(uint16_t{}); return true;
        case KIND_UINT32: f(uint32_t{}); return true;
        case KIND_UINT64: f(uint64_t{}); return true;
        default: return false;
    }
}

template <typename F>
bool vm_with_number_kind(int32_t kind, F &&f)
{
    switch (kind) {
        case KIND_REAL32: f(float{}); return true;
        case KIND_REAL64: f(double{}); return true;
        default: return vm_with_int_kind(kind, f);
    }
}

// --- Errors ---

// Where the instruction at pc of the code running now was compiled from:
// " (FILE line N)", or "" when its code has no line for it.
struct vm_where {
    char text[VM_LINES_WHERE_SIZE];
    explicit vm_where(uint32_t pc) { vm_lines_where(vm_state.code, pc, text, sizeof text); }
};

[[gnu::noinline, gnu::cold]] void vm_error(uint32_t pc, const char *what)
{
    log_printf("error: @%08x %s%s\n", pc, what, vm_where(pc).text);
}

[[gnu::noinline, gnu::cold]] void vm_error_no_property(uint32_t pc, const object_header *object,
                                                       int32_t property)
{
    const wstring *object_name = object->name ? atom_text(object->name) : nullptr;
    const wstring *property_name = atom_text(property);
    log_printf("error: @%08x Object %ls does not have a property %ls%s\n", pc,
               object_name ? wstring_chars(object_name) : nullptr,
               property_name ? wstring_chars(property_name) : nullptr, vm_where(pc).text);
}

[[gnu::noinline, gnu::cold]] void vm_error_type_mismatch(uint32_t pc)
{
    log_printf("error: Runtime type mismatch%s\n", vm_where(pc).text);
}

const char *const VM_INVALID = "Invalid instruction";
const char *const VM_BEFORE_INSTANTIATION = "Probable access of object property before instantiation";

// --- Arithmetic ---

enum vm_arith : int32_t {
    VM_ADD,
    VM_SUB,
    VM_MUL,
    VM_DIV,
    VM_MOD,
    VM_AND,
    VM_OR,
    VM_XOR,
    VM_SHL,
    VM_SHR,
};

enum vm_arith_status : int32_t {
    VM_ARITH_OK,
    VM_ARITH_KIND,     // the kind does not take the operation
    VM_ARITH_ZERO,     // integer division or remainder by zero
    VM_ARITH_OVERFLOW, // most negative value divided by -1
};

const vm_variant_binary_op vm_variant_of_arith[] = {
    VM_VARIANT_ADD, VM_VARIANT_SUB, VM_VARIANT_MUL, VM_VARIANT_DIV, VM_VARIANT_MOD,
    VM_VARIANT_AND, VM_VARIANT_OR,  VM_VARIANT_XOR, VM_VARIANT_SHL, VM_VARIANT_SHR,
};

// The variant class's operations by vm_variant_binary_op and vm_variant_compare_op.
variant_record *(*const vm_variant_binary[VM_VARIANT_BINARY_COUNT])(const variant_record *,
                                                                    const variant_record *) = {
    variant_add, variant_sub, variant_mul, variant_div, variant_mod,
    variant_shl, variant_shr, variant_and, variant_or,  variant_xor,
};
bool (*const vm_variant_compare[VM_VARIANT_COMPARE_COUNT])(const variant_record *, const variant_record *) = {
    variant_lt, variant_le, variant_eq, variant_ne};

// Integers wrap at their width: sums, differences and products are taken in
// 64-bit unsigned arithmetic and cut to the width.
template <typename V>
vm_arith_status vm_arith_int(vm_arith op, V a, V b, V *out)
{
    using U = std::make_unsigned_t<V>;
    constexpr bool wide = sizeof(V) == 8;
    constexpr int32_t kind = std::is_signed_v<V> ? KIND_INT64 : KIND_UINT64;
    switch (op) {
        case VM_ADD: *out = V(uint64_t(a) + uint64_t(b)); return VM_ARITH_OK;
        case VM_SUB: *out = V(uint64_t(a) - uint64_t(b)); return VM_ARITH_OK;
        case VM_MUL: *out = V(uint64_t(a) * uint64_t(b)); return VM_ARITH_OK;
        case VM_AND: *out = V(a & b); return VM_ARITH_OK;
        case VM_OR: *out = V(a | b); return VM_ARITH_OK;
        case VM_XOR: *out = V(a ^ b); return VM_ARITH_OK;
        case VM_DIV:
        case VM_MOD:
            if (b == 0) return VM_ARITH_ZERO;
            if constexpr (std::is_signed_v<V> && sizeof(V) >= 4) {
                if (a == std::numeric_limits<V>::min() && b == V(-1)) return VM_ARITH_OVERFLOW;
            }
            *out = op == VM_DIV ? V(a / b) : V(a % b);
            return VM_ARITH_OK;
        case VM_SHL:
        case VM_SHR:
            if constexpr (wide) {
                uint64_t r = 0;
                if (op == VM_SHL)
                    op_shl(&r, uint64_t(a), uint64_t(b), kind);
                else
                    op_shr(&r, uint64_t(a), uint64_t(b), kind);
                *out = V(r);
            } else {
                // Up to 32 bits the count is taken modulo 32 on the value widened to 32 bits.
                uint32_t count = uint32_t(U(b)) % 32;
                if (op == VM_SHL)
                    *out = V(uint32_t(a) << count);
                else if constexpr (std::is_signed_v<V>)
                    *out = V(int32_t(a) >> count);
                else
                    *out = V(uint32_t(a) >> count);
            }
            return VM_ARITH_OK;
    }
    return VM_ARITH_KIND;
}

// Real arithmetic gives its NaNs by real_nan_result's rule (a's NaN before
// b's), whatever order the compiler puts the operands in.
template <typename V>
vm_arith_status vm_arith_real(vm_arith op, V a, V b, V *out)
{
    switch (op) {
        case VM_ADD: *out = real_nan_result(a, b, V(a + b)); return VM_ARITH_OK;
        case VM_SUB: *out = real_nan_result(a, b, V(a - b)); return VM_ARITH_OK;
        case VM_MUL: *out = real_nan_result(a, b, V(a * b)); return VM_ARITH_OK;
        case VM_DIV: *out = real_nan_result(a, b, V(a / b)); return VM_ARITH_OK;
        case VM_MOD: *out = real_nan_result(a, b, V(std::fmod(a, b))); return VM_ARITH_OK;
        default: return VM_ARITH_KIND;
    }
}

// x op y of the records' handlers, given as the result r: integers as r
// is; reals with the NaN of real_nan_result.
template <typename V>
inline V vm_result(V x, V y, V r)
{
    if constexpr (std::is_floating_point_v<V>)
        return real_nan_result(x, y, r);
    else
        return r;
}

template <typename V>
vm_arith_status vm_arith_value(vm_arith op, V a, V b, V *out)
{
    if constexpr (std::is_floating_point_v<V>)
        return vm_arith_real(op, a, b, out);
    else
        return vm_arith_int(op, a, b, out);
}

// Reports an arithmetic failure; true when the operation went through.
bool vm_arith_report(vm_arith_status status, uint32_t pc)
{
    switch (status) {
        case VM_ARITH_OK: return true;
        case VM_ARITH_ZERO: vm_error(pc, "Integer division by zero"); return false;
        case VM_ARITH_OVERFLOW: vm_error(pc, "Integer division overflow"); return false;
        default: vm_error(pc, VM_INVALID); return false;
    }
}

// --- Strings ---

wstring *vm_joined_copy(const wstring *left, const wstring *right)
{
    wstring *s = wstring_append(wstring_copy(left), right);
    s->refcount = 0;
    return s;
}

// r[a] += r[b] on strings: in place while the string has one holder at most.
void vm_add_string_register(int32_t a, int32_t b)
{
    if (b == VM_R_ZERO) return;
    wstring *left = vm_reg_pointer<wstring>(a);
    wstring *right = vm_reg_pointer<wstring>(b);
    if (!left)
        vm_set_string_register(a, right);
    else if (left->refcount < 2)
        wstring_append(left, right);
    else
        vm_set_string_register(a, vm_joined_copy(left, right));
}

// [address] += r[b] on strings; the field keeps one reference of its own.
void vm_add_string_field(uint64_t address, int32_t b)
{
    if (b == VM_R_ZERO) return;
    wstring *field = vm_load<wstring *>(address);
    wstring *right = vm_reg_pointer<wstring>(b);
    if (!field) {
        vm_string_ref(right);
        vm_store(address, right);
    } else if (field->refcount < 2) {
        wstring_append(field, right);
    } else {
        wstring *joined = vm_joined_copy(field, right);
        joined->refcount = 1;
        vm_store(address, joined);
        vm_string_unref(field);
    }
}

// The field takes a reference on the new string and drops the one it had.
// Stack slots are not cleared when frames are made, so what a slot of the
// value stack held before is not taken for a string.
void vm_store_string_field(uint64_t address, wstring *s)
{
    bool on_stack = address >= vm_stack_base() && address < vm_stack_top();
    wstring *old = on_stack ? nullptr : vm_load<wstring *>(address);
    vm_string_ref(s);
    vm_store(address, s);
    vm_string_unref(old);
}

// --- Comparisons ---

enum vm_compare : int32_t { VM_EQ, VM_NE, VM_LT, VM_LE, VM_GT, VM_GE };

template <typename V>
bool vm_compare_values(vm_compare c, V a, V b)
{
    switch (c) {
        case VM_EQ: return a == b;
        case VM_NE: return a != b;
        case VM_LT: return a < b;
        case VM_LE: return a <= b;
        case VM_GT: return a > b;
        case VM_GE: return a >= b;
    }
    return false;
}

// 1 or 0, or -1 for a kind the comparison does not take.
int32_t vm_compare_registers(vm_compare c, int32_t kind, int32_t a, int32_t b)
{
    int32_t result = -1;
    if (vm_with_number_kind(kind, [&](auto tag) {
            using V = decltype(tag);
            result = vm_compare_values(c, vm_reg<V>(a), vm_reg<V>(b));
        }))
        return result;
    switch (kind) {
        case KIND_STRING: {
            const wstring *x = vm_reg_pointer<wstring>(a), *y = vm_reg_pointer<wstring>(b);
            if (c == VM_EQ || c == VM_NE) return wstring_equals(x, y) == (c == VM_EQ);
            return vm_compare_values(c, wstring_compare(x, y), 0);
        }
        case KIND_OBJECT:
            if (c == VM_EQ || c == VM_NE) return (vm_r(a) == vm_r(b)) == (c == VM_EQ);
            return -1;
        case KIND_VARIANT: {
            // Greater-than forms are the less-than forms with the operands swapped.
            static const vm_variant_compare_op ops[] = {VM_VARIANT_EQ, VM_VARIANT_NE, VM_VARIANT_LT,
                                                        VM_VARIANT_LE, VM_VARIANT_LT, VM_VARIANT_LE};
            auto fn = vm_variant_compare[ops[c]];
            auto *x = vm_reg_pointer<const variant_record>(a), *y = vm_reg_pointer<const variant_record>(b);
            return c == VM_GT || c == VM_GE ? fn(y, x) : fn(x, y);
        }
        default: return -1;
    }
}

// --- Conversions ---

int32_t vm_conversion_kind(uint8_t op)
{
    static const int32_t kinds[] = {KIND_INT16,  KIND_INT32,  KIND_INT64,  KIND_INT8,
                                    KIND_REAL32, KIND_REAL64, KIND_STRING, KIND_UINT16,
                                    KIND_UINT32, KIND_UINT64, KIND_UINT8,  KIND_VARIANT};
    return kinds[op - OP_TO_INT16];
}

bool vm_is_array_object(const object_header *o)
{
    return o && (o->type_id == TYPE_ARRAY || type_is_array(o->type_id));
}

wstring *vm_object_type_text(const object_header *o)
{
    return o ? wstring_copy(type_name(o->type_id)) : wstring_from_utf8("(null)");
}

void vm_write_converted(int32_t a, int32_t dest, uint64_t value)
{
    if (dest == KIND_STRING) {
        auto *s = reinterpret_cast<wstring *>(uintptr_t(value));
        s->refcount = 0;
        vm_set_string_register(a, s);
        return;
    }
    vm_clear_register_hold(a);
    int32_t size = opcode_imm_size(uint8_t(dest));
    memcpy(&vm_state.registers[a], &value, size_t(size));
}

// r[a] from a variant: by the variant's own kind and value; null, ARRAY and
// nested variants give zero (an empty string for TO_STRING).
bool vm_convert_from_variant(int32_t a, int32_t dest)
{
    auto *v = vm_reg_pointer<const variant_record>(a);
    uint64_t payload = 0;
    int32_t kind = v ? variant_read(v, &payload) : KIND_VOID;
    uint64_t out = 0;
    if (kind >= KIND_OBJECT && !type_is_array(kind) && dest == KIND_STRING) {
        vm_write_converted(a, dest,
                           vm_address_of(vm_object_type_text(reinterpret_cast<object_header *>(payload))));
        return true;
    }
    if (kind == KIND_STRING && dest == KIND_STRING) {
        // The register owns what it holds: give it a copy, never the
        // variant's own string (a null string reads as empty).
        const auto *s = reinterpret_cast<const wstring *>(uintptr_t(payload));
        wstring *copy = s ? wstring_copy(s) : wstring_new();
        vm_write_converted(a, dest, vm_address_of(copy ? copy : wstring_new()));
        return true;
    }
    bool plain = kind > KIND_VOID && kind <= KIND_STRING && kind != TYPE_ARRAY;
    if (!plain || !convert_value(&out, dest, payload, kind))
        out = dest == KIND_STRING ? vm_address_of(wstring_new()) : 0;
    vm_write_converted(a, dest, out);
    return true;
}

bool vm_convert_to_variant(int32_t a, int32_t kind)
{
    variant_record *v = nullptr;
    if (kind == KIND_OBJECT) {
        auto *o = vm_reg_pointer<object_header>(a);
        v = !o || vm_is_array_object(o) ? variant_make(KIND_VOID, 0)
                                        : variant_make(o->type_id, vm_address_of(o));
    } else if (kind == KIND_STRING) {
        wstring *s = vm_reg_pointer<wstring>(a);
        vm_string_ref(s);
        v = variant_make(KIND_STRING, vm_address_of(s));
    } else if (kind >= KIND_INT8 && kind <= KIND_REAL64) {
        v = variant_make(kind, vm_reg_payload(a, kind));
    } else {
        return false;
    }
    vm_clear_register_hold(a);
    vm_r(a) = vm_address_of(v);
    return true;
}

// Converts r[a] in place from kind `kind` to the opcode's kind. A pair the
// type system cannot convert leaves the register as it was.
bool vm_convert_register(int32_t a, int32_t kind, uint8_t op)
{
    int32_t dest = vm_conversion_kind(op);
    if (dest == kind) return true;
    if (kind == KIND_VARIANT) return vm_convert_from_variant(a, dest);
    if (dest == KIND_VARIANT) return vm_convert_to_variant(a, kind);
    if (kind == KIND_OBJECT) {
        if (dest == KIND_STRING)
            vm_write_converted(a, dest, vm_address_of(vm_object_type_text(vm_reg_pointer<object_header>(a))));
        return true;
    }
    uint64_t out = 0;
    if (!convert_value(&out, dest, vm_reg_payload(a, kind), kind)) return true;
    vm_write_converted(a, dest, out);
    return true;
}

// --- Member access ---

// Properties found by name, per (name, type id), valid while the class
// registry's generation stays the same. Misses are not kept.
struct vm_property_cache_entry {
    int32_t name;
    int32_t type;
    uint32_t generation;
    property_descriptor *property;
};
constexpr uint32_t VM_PROPERTY_CACHE_SIZE = 1024;
vm_property_cache_entry vm_property_cache[VM_PROPERTY_CACHE_SIZE];

property_descriptor *vm_find_property_cached(int32_t name, int32_t type)
{
    uint32_t generation = classes_generation();
    vm_property_cache_entry &e =
        vm_property_cache[(uint32_t(name) * 0x9E3779B1u ^ uint32_t(type) * 0x85EBCA77u) >> 22];
    if (e.generation == generation && e.name == name && e.type == type) return e.property;
    property_descriptor *p = find_property(name, type);
    if (p) e = {name, type, generation, p};
    return p;
}

struct vm_member {
    uint64_t address;
    object_header *object;         // by-name form: the self object
    property_descriptor *property; // by-name form: the property
};

// The address of [base + k], or of the property named k of the self object
// when the base is r6 and k is not 0. False (logged) when the block must stop.
bool vm_resolve_member(const opcode_instruction &ins, int32_t base, uint32_t pc, vm_member *m)
{
    m->object = nullptr;
    m->property = nullptr;
    if (base != VM_R_SELF || ins.k == 0) {
        if (vm_r(base) == 0) {
            vm_error(pc, VM_BEFORE_INSTANTIATION);
            return false;
        }
        m->address = vm_r(base) + uint64_t(int64_t(ins.k));
        return true;
    }
    auto *object = vm_reg_pointer<object_header>(VM_R_SELF);
    if (!object) {
        vm_error(pc, VM_BEFORE_INSTANTIATION);
        return false;
    }
    property_descriptor *p = vm_find_property_cached(ins.k, object->type_id);
    if (!p) {
        vm_error_no_property(pc, object, ins.k);
        return false;
    }
    if (type_kind(p->value_type) != ins.type) {
        vm_error_type_mismatch(pc);
        return false;
    }
    m->object = object;
    m->property = p;
    m->address = vm_address_of(object) + uint64_t(int64_t(p->offset));
    return true;
}

// on_get and on_set run only through a property's handler bindings: a
// property without any has nothing to fire.
void vm_member_read(const vm_member &m)
{
    if (m.property && m.property->handlers && vm_hooks.fire_on_get)
        vm_hooks.fire_on_get(m.object, m.property);
}

void vm_member_written(const vm_member &m)
{
    if (!m.property) return;
    if (m.property->setter) m.property->setter(m.object);
    if (m.property->handlers && vm_hooks.fire_on_set) vm_hooks.fire_on_set(m.object, m.property);
}

bool vm_is_number_kind(int32_t kind)
{
    return kind >= KIND_INT8 && kind <= KIND_REAL64;
}
// Kinds 1 to 14 go on; any other stops the block.
bool vm_value_kind_ok(int32_t kind, uint32_t pc)
{
    if (kind >= KIND_INT8 && kind <= KIND_OBJECT) return true;
    vm_error(pc, VM_INVALID);
    return false;
}

// The variant in the field at address replaced by a new one: the variant
// sum or difference with r[b], or the field's value plus or minus 1.
bool vm_variant_step_field(const opcode_instruction &ins, uint64_t address, uint32_t pc)
{
    auto *field = vm_load<const variant_record *>(address);
    variant_record *result = nullptr;
    if (ins.op == OP_INC_MEM || ins.op == OP_DEC_MEM) {
        result = ins.op == OP_INC_MEM ? variant_inc(field) : variant_dec(field);
    } else {
        auto fn = ins.op == OP_ADD_MEM ? variant_add : variant_sub;
        result = fn(field, vm_reg_pointer<const variant_record>(ins.b));
    }
    if (!result) return vm_arith_report(VM_ARITH_KIND, pc);
    vm_store(address, result);
    return true;
}

// ADD_MEM, SUB_MEM, INC_MEM, DEC_MEM.
bool vm_exec_arith_mem(const opcode_instruction &ins, uint32_t pc)
{
    vm_arith op = ins.op == OP_ADD_MEM || ins.op == OP_INC_MEM ? VM_ADD : VM_SUB;
    bool with_register = ins.op == OP_ADD_MEM || ins.op == OP_SUB_MEM;
    bool string = ins.op == OP_ADD_MEM && ins.type == KIND_STRING;
    bool variant = ins.type == KIND_VARIANT;
    if (!vm_is_number_kind(ins.type) && !string && !variant) {
        vm_error(pc, VM_INVALID);
        return false;
    }
    vm_member m;
    if (!vm_resolve_member(ins, ins.a, pc, &m)) return false;
    if (ins.op != OP_SUB_MEM) vm_member_read(m);
    if (string) {
        vm_add_string_field(m.address, ins.b);
    } else if (variant) {
        if (!vm_variant_step_field(ins, m.address, pc)) return false;
    } else {
        vm_with_number_kind(ins.type, [&](auto tag) {
            using V = decltype(tag);
            V operand = with_register ? vm_reg<V>(ins.b) : V(1);
            V out{};
            vm_arith_value(op, vm_load<V>(m.address), operand, &out);
            vm_store(m.address, out);
        });
    }
    vm_member_written(m);
    return true;
}

// The member of a STORE_MEM or LOAD_MEM, whose kinds are 1 to 14.
bool vm_value_member(const opcode_instruction &ins, int32_t base, uint32_t pc, vm_member *m)
{
    return vm_value_kind_ok(ins.type, pc) && vm_resolve_member(ins, base, pc, m);
}

bool vm_exec_store_mem(const opcode_instruction &ins, uint32_t pc)
{
    vm_member m;
    if (!vm_value_member(ins, ins.a, pc, &m)) return false;
    if (ins.type == KIND_STRING)
        vm_store_string_field(m.address, vm_reg_pointer<wstring>(ins.b));
    else
        memcpy(reinterpret_cast<void *>(uintptr_t(m.address)), &vm_state.registers[ins.b],
               size_t(opcode_imm_size(ins.type)));
    vm_member_written(m);
    return true;
}

bool vm_exec_load_mem(const opcode_instruction &ins, uint32_t pc)
{
    vm_member m;
    if (!vm_value_member(ins, ins.b, pc, &m)) return false;
    vm_member_read(m);
    if (ins.type == KIND_STRING) {
        vm_set_string_register(ins.a, vm_load<wstring *>(m.address));
    } else {
        vm_clear_register_hold(ins.a);
        memcpy(&vm_state.registers[ins.a], reinterpret_cast<const void *>(uintptr_t(m.address)),
               size_t(opcode_imm_size(ins.type)));
    }
    return true;
}

// By-name form only: a reference property gives the object it refers to,
// any other property its field's address, else the child of that name.
bool vm_exec_addr_mem(const opcode_instruction &ins, uint32_t pc)
{
    if (ins.b != VM_R_SELF || ins.k == 0) return true;
    auto *object = vm_reg_pointer<object_header>(VM_R_SELF);
    if (!object) {
        vm_error(pc, VM_BEFORE_INSTANTIATION);
        return false;
    }
    uint64_t result = 0;
    if (property_descriptor *p = vm_find_property_cached(ins.k, object->type_id)) {
        uint64_t field = vm_address_of(object) + uint64_t(int64_t(p->offset));
        result = type_kind(p->value_type) == KIND_OBJECT ? vm_load<uint64_t>(field) : field;
    } else {
        for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next) {
            auto *child = static_cast<object_header *>(n->item);
            if (child && child->name == ins.k) {
                result = vm_address_of(child);
                break;
            }
        }
    }
    vm_clear_register_hold(ins.a);
    vm_r(ins.a) = result;
    return true;
}

// --- Arrays ---

uint64_t vm_own_zero_slot;

void *vm_zero_slot()
{
    if (vm_hooks.array_zero_slot) return vm_hooks.array_zero_slot();
    vm_own_zero_slot = 0; // whatever a stray write left there is gone
    return &vm_own_zero_slot;
}

// r6 = the element slot of the ARRAY in r6 for the key in r[a]. A missing
// row (null, or the zero slot answered for it) reads as zero. A variant key
// is the value it holds (a null variant the default uint32 0); a key that
// is no number and no string (an ARRAY, an object in a variant) names no
// element, so r6 becomes the zero slot and a member read through it finds
// no object.
bool vm_exec_index(const opcode_instruction &ins, uint32_t pc)
{
    int32_t kind = ins.type;
    uint64_t payload = vm_reg_payload(ins.a, kind);
    if (kind == KIND_VARIANT)
        kind = variant_read(vm_reg_pointer<const variant_record>(ins.a), &payload);
    else if (kind != TYPE_ARRAY && (kind < KIND_INT8 || kind > KIND_STRING)) {
        vm_error(pc, VM_INVALID);
        return false;
    }
    bool integer = kind >= KIND_INT8 && kind <= KIND_UINT64;
    bool real = kind == KIND_REAL32 || kind == KIND_REAL64;
    auto *array = vm_reg_pointer<object_header>(VM_R_SELF);
    void *zero = vm_zero_slot();
    void *slot = nullptr;
    if (array && array != zero) {
        if (kind == KIND_STRING) {
            if (vm_hooks.array_slot_by_key)
                slot = vm_hooks.array_slot_by_key(
                    array, reinterpret_cast<const wstring *>(uintptr_t(payload)), ins.b);
        } else if ((integer || real) && vm_hooks.array_slot_by_index) {
            int64_t key = 0;
            if (integer) {
                uint64_t widened = 0;
                convert_value(&widened, KIND_INT64, payload, kind);
                key = int64_t(widened);
            } else {
                double value = 0;
                if (kind == KIND_REAL32) {
                    float narrow;
                    uint32_t bits = uint32_t(payload);
                    memcpy(&narrow, &bits, sizeof narrow);
                    value = double(narrow);
                } else {
                    memcpy(&value, &payload, sizeof value);
                }
                key = type_real_to_int64(value);
            }
            slot = vm_hooks.array_slot_by_index(array, key, ins.b);
        }
    }
    vm_clear_register_hold(VM_R_SELF);
    vm_r(VM_R_SELF) = vm_address_of(slot ? slot : zero);
    return true;
}

// --- Register instructions ---

bool vm_exec_arith(const opcode_instruction &ins, uint32_t pc, vm_arith op)
{
    int32_t a = ins.a, b = ins.b;
    if (ins.type == KIND_STRING && op == VM_ADD) {
        vm_add_string_register(a, b);
        return true;
    }
    if (ins.type == KIND_VARIANT) {
        auto fn = vm_variant_binary[vm_variant_of_arith[op]];
        vm_r(a) = vm_address_of(
            fn(vm_reg_pointer<const variant_record>(a), vm_reg_pointer<const variant_record>(b)));
        return true;
    }
    bool bitwise = op == VM_AND || op == VM_OR || op == VM_XOR || op == VM_SHL || op == VM_SHR;
    auto run = [&](auto tag) {
        using V = decltype(tag);
        V out{};
        vm_arith_status s = vm_arith_value(op, vm_reg<V>(a), vm_reg<V>(b), &out);
        if (s == VM_ARITH_OK) {
            vm_clear_register_hold(a);
            vm_set_reg(a, out);
        }
        return s;
    };
    vm_arith_status status = VM_ARITH_KIND;
    if (bitwise)
        vm_with_int_kind(ins.type, [&](auto tag) { status = run(tag); });
    else
        vm_with_number_kind(ins.type, [&](auto tag) { status = run(tag); });
    return vm_arith_report(status, pc);
}

// ADD_IMM, SUB_IMM: r[a] = r[b] +/- the immediate.
bool vm_exec_arith_imm(const opcode_instruction &ins, uint32_t pc)
{
    vm_arith op = ins.op == OP_ADD_IMM ? VM_ADD : VM_SUB;
    bool ok = vm_with_number_kind(ins.type, [&](auto tag) {
        using V = decltype(tag);
        V imm;
        memcpy(&imm, &ins.imm, sizeof imm);
        V out{};
        vm_arith_value(op, vm_reg<V>(ins.b), imm, &out);
        vm_clear_register_hold(ins.a);
        vm_set_reg(ins.a, out);
    });
    if (!ok) vm_error(pc, VM_INVALID);
    return ok;
}

bool vm_exec_unary(const opcode_instruction &ins, uint32_t pc)
{
    int32_t a = ins.a;
    bool neg = ins.op == OP_NEG;
    if (ins.type == KIND_VARIANT) {
        auto fn = neg ? variant_neg : variant_bit_not;
        vm_r(a) = vm_address_of(fn(vm_reg_pointer<const variant_record>(a)));
        return true;
    }
    auto run = [&](auto tag) {
        using V = decltype(tag);
        V v = vm_reg<V>(a);
        V out;
        if constexpr (std::is_floating_point_v<V>)
            out = -v;
        else
            out = neg ? V(uint64_t(0) - uint64_t(v)) : V(~v);
        vm_clear_register_hold(a);
        vm_set_reg(a, out);
    };
    bool ok = neg ? vm_with_number_kind(ins.type, run) : vm_with_int_kind(ins.type, run);
    if (!ok) vm_error(pc, VM_INVALID);
    return ok;
}

bool vm_exec_set_compare(const opcode_instruction &ins, uint32_t pc, vm_compare c)
{
    int32_t result = vm_compare_registers(c, ins.type, ins.a, ins.b);
    if (result < 0) {
        vm_error(pc, VM_INVALID);
        return false;
    }
    vm_clear_register_hold(ins.a);
    vm_set_reg(ins.a, uint8_t(result));
    return true;
}

bool vm_exec_move(const opcode_instruction &ins, uint32_t pc)
{
    if (!vm_value_kind_ok(ins.type, pc)) return false;
    if (ins.type == KIND_STRING) {
        vm_set_string_register(ins.a, vm_reg_pointer<wstring>(ins.b));
    } else {
        uint64_t value = vm_r(ins.b);
        vm_clear_register_hold(ins.a);
        memcpy(&vm_state.registers[ins.a], &value, size_t(opcode_imm_size(ins.type)));
    }
    return true;
}

bool vm_exec_load_imm(const opcode_instruction &ins, uint32_t pc)
{
    if (!vm_value_kind_ok(ins.type, pc)) return false;
    if (ins.type == KIND_STRING) {
        vm_set_string_register(ins.a, reinterpret_cast<wstring *>(uintptr_t(ins.imm)));
    } else {
        vm_clear_register_hold(ins.a);
        memcpy(&vm_state.registers[ins.a], &ins.imm, size_t(opcode_imm_size(ins.type)));
    }
    return true;
}

// PUSH, PUSH_IMM and POP; variants and ARRAYs travel nowhere. A pushed
// string carries one reference for the native that pops it; a popped one is
// held by its register.
bool vm_exec_stack(const opcode_instruction &ins, uint32_t pc)
{
    if (ins.type == TYPE_ARRAY || ins.type == KIND_VARIANT) return true;
    if (!vm_value_kind_ok(ins.type, pc)) return false;
    int32_t size = opcode_imm_size(ins.type);
    if (ins.op != OP_POP) {
        uint64_t value = ins.op == OP_PUSH ? vm_r(ins.a) : ins.imm;
        if (vm_push_bytes(&value, size) && ins.type == KIND_STRING)
            vm_string_ref(reinterpret_cast<wstring *>(uintptr_t(value)));
        return true;
    }
    uint64_t value = 0;
    if (!vm_pop_bytes(&value, size)) return true; // the stack check after the step reports it
    if (ins.type == KIND_STRING) {
        vm_set_string_register(ins.a, reinterpret_cast<wstring *>(uintptr_t(value)));
    } else {
        vm_clear_register_hold(ins.a);
        memcpy(&vm_state.registers[ins.a], &value, size_t(size));
    }
    return true;
}

bool vm_exec_new(const opcode_instruction &ins)
{
    object_header *o = object_create(ins.class_id);
    if (o) o->name = ins.k;
    vm_clear_register_hold(ins.a);
    vm_r(ins.a) = vm_address_of(o);
    return true;
}

bool vm_exec_timed(const opcode_instruction &ins, uint32_t pc)
{
    bool tween = ins.op == OP_TWEEN;
    int32_t last_kind = tween ? KIND_REAL64 : KIND_STRING;
    if (ins.type < KIND_INT8 || ins.type > last_kind) {
        vm_error(pc, VM_INVALID);
        return false;
    }
    if (vm_hooks.tween_start)
        vm_hooks.tween_start(ins.a, ins.k, ins.type, vm_reg_payload(ins.b, ins.type),
                             vm_reg<uint32_t>(ins.time_reg), tween ? 1 : 0);
    return true;
}

// Register b, when not r0, holds the layout of the running method's frame:
// the block is queued with a copy of the frame (vm.h). A frame that cannot
// be copied queues nothing, since the block would read a frame long gone.
void vm_exec_schedule(const opcode_instruction &ins, uint32_t pc, byte_buffer *code)
{
    uint32_t due = vm_reg<uint32_t>(ins.a);
    vm_frame_copy *frame = nullptr;
    if (ins.b != VM_R_ZERO && !(frame = vm_frame_capture(vm_reg<uint32_t>(ins.b)))) return;
    vm_timed_queue_insert(code, int32_t(uint32_t(int64_t(pc) + ins.k)), due, ins.op == OP_EVERY ? due : 0,
                          frame);
}

void vm_exec_send(const opcode_instruction &ins)
{
    auto *o = vm_reg_pointer<object_header>(ins.a);
    if (!o) return;
    vm_send(o->cls ? o->cls : find_class(o->type_id), ins.k);
}

bool vm_exec_branch(const opcode_instruction &ins, uint32_t pc, int32_t *advance)
{
    int32_t taken = vm_compare_registers(ins.op == OP_BEQ ? VM_EQ : VM_NE, ins.type, ins.a, ins.b);
    if (taken < 0) {
        vm_error(pc, VM_INVALID);
        return false;
    }
    if (taken) *advance = ins.k;
    return true;
}

// Executes one decoded instruction; *advance starts as its length.
bool vm_execute(const opcode_instruction &ins, uint32_t pc, byte_buffer *code, int32_t *advance)
{
    switch (ins.op) {
        case OP_NOP: return true;
        case OP_ADD: return vm_exec_arith(ins, pc, VM_ADD);
        case OP_SUB: return vm_exec_arith(ins, pc, VM_SUB);
        case OP_MUL: return vm_exec_arith(ins, pc, VM_MUL);
        case OP_DIV: return vm_exec_arith(ins, pc, VM_DIV);
        case OP_MOD: return vm_exec_arith(ins, pc, VM_MOD);
        case OP_AND: return vm_exec_arith(ins, pc, VM_AND);
        case OP_OR: return vm_exec_arith(ins, pc, VM_OR);
        case OP_XOR: return vm_exec_arith(ins, pc, VM_XOR);
        case OP_SHL: return vm_exec_arith(ins, pc, VM_SHL);
        case OP_SHR: return vm_exec_arith(ins, pc, VM_SHR);
        case OP_ADD_IMM:
        case OP_SUB_IMM: return vm_exec_arith_imm(ins, pc);
        case OP_NEG:
        case OP_NOT: return vm_exec_unary(ins, pc);
        case OP_SET_EQ: return vm_exec_set_compare(ins, pc, VM_EQ);
        case OP_SET_NE: return vm_exec_set_compare(ins, pc, VM_NE);
        case OP_SET_LT: return vm_exec_set_compare(ins, pc, VM_LT);
        case OP_SET_LE: return vm_exec_set_compare(ins, pc, VM_LE);
        case OP_SET_GT: return vm_exec_set_compare(ins, pc, VM_GT);
        case OP_SET_GE: return vm_exec_set_compare(ins, pc, VM_GE);
        case OP_BEQ:
        case OP_BNE: return vm_exec_branch(ins, pc, advance);
        case OP_JUMP: *advance = ins.k; return true;
        case OP_CALL:
            vm_push_uint32(uint32_t(pc + OP_CALL_LENGTH));
            *advance = ins.k;
            return true;
        case OP_RET: *advance = int32_t(int64_t(vm_pop_uint32()) - int64_t(pc)); return true;
        case OP_END: return false;
        case OP_CALL_NATIVE: {
            auto native = reinterpret_cast<native_function>(uintptr_t(ins.imm));
            if (!native) {
                vm_error(pc, VM_INVALID);
                return false;
            }
            vm_call_native(native, vm_native_method(native));
            return true;
        }
        case OP_TO_INT16:
        case OP_TO_INT32:
        case OP_TO_INT64:
        case OP_TO_INT8:
        case OP_TO_REAL32:
        case OP_TO_REAL64:
        case OP_TO_STRING:
        case OP_TO_UINT16:
        case OP_TO_UINT32:
        case OP_TO_UINT64:
        case OP_TO_UINT8:
        case OP_TO_VARIANT:
            if (!vm_convert_register(ins.a, ins.type, ins.op)) {
                vm_error(pc, VM_INVALID);
                return false;
            }
            return true;
        case OP_STORE_MEM: return vm_exec_store_mem(ins, pc);
        case OP_LOAD_MEM: return vm_exec_load_mem(ins, pc);
        case OP_ADDR_MEM: return vm_exec_addr_mem(ins, pc);
        case OP_ADD_MEM:
        case OP_SUB_MEM:
        case OP_INC_MEM:
        case OP_DEC_MEM: return vm_exec_arith_mem(ins, pc);
        case OP_LOAD_IMM: return vm_exec_load_imm(ins, pc);
        case OP_MOVE: return vm_exec_move(ins, pc);
        case OP_PUSH:
        case OP_PUSH_IMM:
        case OP_POP: return vm_exec_stack(ins, pc);
        case OP_NEW: return vm_exec_new(ins);
        case OP_INDEX: return vm_exec_index(ins, pc);
        case OP_EVERY:
        case OP_SCHEDULE: vm_exec_schedule(ins, pc, code); return true;
        case OP_SEND: vm_exec_send(ins); return true;
        case OP_TWEEN:
        case OP_SET_AT: return vm_exec_timed(ins, pc);
        default: vm_error(pc, VM_INVALID); return false;
    }
}

// After every instruction: a refused push or pop, or a stack pointer moved
// outside the stack, stops the block with the stack pointer it had before.
bool vm_stack_checked(uint32_t pc, uint64_t sp_before)
{
    uint64_t sp = vm_r(VM_R_SP);
    uint8_t fault = vm_state.stack_fault;
    if (fault == VM_STACK_OK && sp >= vm_stack_base() && sp <= vm_stack_top()) return true;
    if (fault == VM_STACK_OK) fault = sp < vm_stack_base() ? VM_STACK_OVERFLOW : VM_STACK_UNDERFLOW;
    vm_error(pc, fault == VM_STACK_OVERFLOW ? "Stack overflow" : "Stack underflow");
    vm_state.stack_fault = VM_STACK_OK;
    vm_r(VM_R_SP) = sp_before;
    return false;
}

} // namespace

// --- The executor of translated code ---
//
// Each record's handler is a label of vm_exec_loop (direct threading: a
// handler ends by jumping to the next record's handler). Handlers for the
// common opcode and kind pairs are specialised; every other instruction runs
// through the generic handler, which is the single-step semantics above with
// all its checks. Kept exactly as a step would: the run ends where the
// advances add up to `remaining`, the pump runs after every 1,024
// instructions in the main program, PC (r2) holds the instruction's position
// whenever other code may look at it, r0 is zero and the stack pointer is
// checked after every instruction that can move it.

namespace
{

enum vm_exec_mode : int32_t {
    VM_EXEC_INIT,  // only publishes the handler addresses
    VM_EXEC_STEP,  // one instruction
    VM_EXEC_BLOCK, // until the advances add up to `remaining` or a step stops
    VM_EXEC_MAIN,  // as BLOCK, pumping messages every VM_PUMP_INTERVAL steps
};

// clang-format off
#define VM_W(X, OP) X(OP##_1, uint8_t) X(OP##_2, uint16_t) X(OP##_4, uint32_t) X(OP##_8, uint64_t)
#define VM_I(X, OP) X(OP##_I8, int8_t) X(OP##_I16, int16_t) X(OP##_I32, int32_t) X(OP##_I64, int64_t) \
                    X(OP##_U8, uint8_t) X(OP##_U16, uint16_t) X(OP##_U32, uint32_t) X(OP##_U64, uint64_t)
#define VM_F(X, OP) X(OP##_F32, float) X(OP##_F64, double)
#define VM_N(X, OP) VM_I(X, OP) VM_F(X, OP)
// Conversions between numbers: target, then every source kind.
#define VM_CONV_FROM(X, DST, DT) \
    X(CV_##DST##_I8, DT, int8_t) X(CV_##DST##_I16, DT, int16_t) X(CV_##DST##_I32, DT, int32_t) \
    X(CV_##DST##_I64, DT, int64_t) X(CV_##DST##_U8, DT, uint8_t) X(CV_##DST##_U16, DT, uint16_t) \
    X(CV_##DST##_U32, DT, uint32_t) X(CV_##DST##_U64, DT, uint64_t)
#define VM_CONV(X) \
    VM_CONV_FROM(X, I8, int8_t) VM_CONV_FROM(X, I16, int16_t) VM_CONV_FROM(X, I32, int32_t) \
    VM_CONV_FROM(X, I64, int64_t) VM_CONV_FROM(X, U8, uint8_t) VM_CONV_FROM(X, U16, uint16_t) \
    VM_CONV_FROM(X, U32, uint32_t) VM_CONV_FROM(X, U64, uint64_t) VM_CONV_FROM(X, F32, float) \
    VM_CONV_FROM(X, F64, double)

// Handlers taking one C type.
#define VM_TYPED(X) \
    VM_W(X, MOVE) VM_W(X, LOAD_IMM) VM_W(X, PUSH) VM_W(X, PUSH_IMM) VM_W(X, POP) \
    VM_W(X, LOAD_MEM) VM_W(X, STORE_MEM) VM_W(X, NLOAD) VM_W(X, NSTORE) \
    VM_W(X, ADD) VM_W(X, SUB) VM_W(X, MUL) VM_W(X, AND) VM_W(X, OR) VM_W(X, XOR) \
    VM_F(X, ADD) VM_F(X, SUB) VM_F(X, MUL) VM_F(X, DIV) \
    VM_W(X, ADD_IMM) VM_W(X, SUB_IMM) VM_F(X, ADD_IMM) VM_F(X, SUB_IMM) \
    VM_W(X, SET_EQ) VM_W(X, SET_NE) VM_F(X, SET_EQ) VM_F(X, SET_NE) \
    VM_N(X, SET_LT) VM_N(X, SET_LE) VM_N(X, SET_GT) VM_N(X, SET_GE) \
    VM_W(X, BEQ) VM_W(X, BNE) \
    VM_W(X, INC_MEM) VM_W(X, DEC_MEM) VM_F(X, INC_MEM) VM_F(X, DEC_MEM) \
    VM_W(X, ADD_MEM) VM_W(X, SUB_MEM) VM_F(X, ADD_MEM) VM_F(X, SUB_MEM) \
    VM_N(X, CMPBR_LT) VM_N(X, CMPBR_LE) VM_N(X, CMPBR_GT) VM_N(X, CMPBR_GE) \
    VM_W(X, CMPBR_EQ) VM_W(X, CMPBR_NE) \
    VM_N(X, LCB_LT) VM_N(X, LCB_LE) VM_N(X, LCB_GT) VM_N(X, LCB_GE) VM_N(X, LCB_EQ) VM_N(X, LCB_NE) \
    VM_W(X, INC_JUMP) \
    VM_W(X, NINC_MEM) VM_W(X, NDEC_MEM) VM_W(X, NADD_MEM) VM_W(X, NSUB_MEM) \
    VM_F(X, NINC_MEM) VM_F(X, NDEC_MEM) VM_F(X, NADD_MEM) VM_F(X, NSUB_MEM) \
    VM_W(X, C_LOAD_IMM) VM_W(X, C_LOAD_MEM) VM_W(X, C_STORE_MEM) VM_W(X, C_MOVE) \
    VM_W(X, C_PUSH) VM_W(X, C_PUSH_IMM) VM_W(X, C_POP) \
    VM_W(X, LIA_ADD) VM_W(X, LIA_SUB) \
    VM_W(X, DROP_POP) \
    VM_W(X, C_ADD) VM_W(X, C_SUB) VM_W(X, C_AND) VM_W(X, C_NLOAD) VM_W(X, C_NSTORE) \
    X(INDEX_I32, int32_t) X(INDEX_I64, int64_t)

// Handlers without a type.
#define VM_PLAIN(X) \
    X(GENERIC) X(LOOKUP) X(NOP) X(END) X(JUMP) X(CALL) X(RET) X(CALL_NATIVE) \
    X(MOVE_SP) X(ADD_IMM_SP) X(SUB_IMM_SP) X(ADD_IMM_SP64) X(SUB_IMM_SP64) X(ENTER) X(LEAVE) X(LEAVE_LOCALS) \
    X(NATIVE_LOOP) \
    X(C_ENTER) X(CALL_C_ENTER) X(C_ADD_IMM_SP) X(C_SUB_IMM_SP) X(C_ADD_IMM_SP64) X(C_SUB_IMM_SP64)

// Handlers that run a load, then another group's handler: the name, the
// handler it continues in and the C type.
#define VM_NP(X, OP, CMP) \
    X(OP##_I8, CMP, int8_t) X(OP##_I16, CMP, int16_t) X(OP##_I32, CMP, int32_t) \
    X(OP##_I64, CMP, int64_t) X(OP##_U8, CMP, uint8_t) X(OP##_U16, CMP, uint16_t) \
    X(OP##_U32, CMP, uint32_t) X(OP##_U64, CMP, uint64_t) X(OP##_F32, CMP, float) \
    X(OP##_F64, CMP, double)
#define VM_LOAD_THEN(X) \
    VM_NP(X, LMCB_LT, VM_LT) VM_NP(X, LMCB_LE, VM_LE) VM_NP(X, LMCB_GT, VM_GT) \
    VM_NP(X, LMCB_GE, VM_GE) VM_NP(X, LMCB_EQ, VM_EQ) VM_NP(X, LMCB_NE, VM_NE)
// Counting-loop ends: an increment, the jump back and the loop's test.
// The name, the comparison and the C type.
#define VM_LP(X, OP, CMP) X(OP##_I32, CMP, int32_t) X(OP##_I64, CMP, int64_t)
#define VM_LOOP_THEN(X) \
    VM_LP(X, LOOP_LT, VM_LT) VM_LP(X, LOOP_LE, VM_LE) VM_LP(X, LOOP_GT, VM_GT) \
    VM_LP(X, LOOP_GE, VM_GE) VM_LP(X, LOOP_EQ, VM_EQ) VM_LP(X, LOOP_NE, VM_NE)
// The same ends whose test and body lie within their bytes (see vm_mark_within).
#define VM_LOOP_WITHIN(X) \
    VM_LP(X, LOOPW_LT, VM_LT) VM_LP(X, LOOPW_LE, VM_LE) VM_LP(X, LOOPW_GT, VM_GT) \
    VM_LP(X, LOOPW_GE, VM_GE) VM_LP(X, LOOPW_EQ, VM_EQ) VM_LP(X, LOOPW_NE, VM_NE)
// clang-format on

#define VM_ENUM_PLAIN(NAME) VM_H_##NAME,
#define VM_ENUM_TYPED(NAME, T) VM_H_##NAME,
#define VM_ENUM_CONV(NAME, DT, ST) VM_H_##NAME,
#define VM_ENUM_THEN(NAME, TO, T) VM_H_##NAME,
enum vm_handler_id : int32_t {
    VM_PLAIN(VM_ENUM_PLAIN) VM_TYPED(VM_ENUM_TYPED) VM_CONV(VM_ENUM_CONV) VM_LOAD_THEN(VM_ENUM_THEN)
        VM_LOOP_THEN(VM_ENUM_THEN) VM_LOOP_WITHIN(VM_ENUM_THEN) VM_H_COUNT
};

const void *const *vm_labels; // the handler addresses, by vm_handler_id
// Where each LOAD_THEN group goes on with its value already loaded, by
// vm_handler_id - VM_H_LMCB_LT_I8.
const void *const *vm_loaded_labels;
constexpr int32_t VM_LOAD_THEN_COUNT = 60;

int32_t vm_exec_loop(byte_buffer *code, int64_t remaining, vm_exec_mode mode);

const void *vm_label(int32_t id)
{
    if (!vm_labels) vm_exec_loop(nullptr, 0, VM_EXEC_INIT);
    return vm_labels[id];
}

// The handler running the record's instruction alone.
const void *vm_single(const vm_record &r)
{
    return vm_label(r.single);
}

// Width index 0-3 of kinds 1-10 and 14; -1 for the others.
int32_t vm_width_index(uint8_t kind)
{
    switch (opcode_imm_size(kind)) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: return -1;
    }
}
bool vm_plain_value_kind(uint8_t kind)
{
    return (kind >= KIND_INT8 && kind <= KIND_REAL64) || kind == KIND_OBJECT;
}
bool vm_int_kind(uint8_t kind)
{
    return kind >= KIND_INT8 && kind <= KIND_UINT64;
}
bool vm_real_kind(uint8_t kind)
{
    return kind == KIND_REAL32 || kind == KIND_REAL64;
}
// Index 0-9 of a number kind in the order of VM_N (int8 ... uint64, real32, real64).
int32_t vm_number_index(uint8_t kind)
{
    return kind - KIND_INT8;
}
int32_t vm_conv_target_index(uint8_t op)
{
    switch (op) {
        case OP_TO_INT8: return 0;
        case OP_TO_INT16: return 1;
        case OP_TO_INT32: return 2;
        case OP_TO_INT64: return 3;
        case OP_TO_UINT8: return 4;
        case OP_TO_UINT16: return 5;
        case OP_TO_UINT32: return 6;
        case OP_TO_UINT64: return 7;
        case OP_TO_REAL32: return 8;
        case OP_TO_REAL64: return 9;
        default: return -1;
    }
}

// Registers an instruction writes as its destination (a), for the
// instructions that have specialised handlers.
bool vm_plain_destination(uint8_t r)
{
    return r != VM_R_ZERO && r != VM_R_PC && r != VM_R_SP;
}

// The specialised handler of one instruction, or VM_H_GENERIC.
int32_t vm_choose(const vm_record &rec)
{
    const opcode_instruction &ins = rec.ins;
    uint8_t t = ins.type;
    int32_t w = vm_width_index(t);
    bool number = vm_int_kind(t) || vm_real_kind(t);
    // PC is written by every step and read by none of the specialised handlers.
    if (ins.op != OP_NOP && ins.op != OP_END && ins.op != OP_RET &&
        (ins.a == VM_R_PC || (ins.b == VM_R_PC && ins.op != OP_INDEX)))
        return VM_H_GENERIC;
    switch (ins.op) {
        case OP_NOP: return VM_H_NOP;
        case OP_END: return VM_H_END;
        case OP_RET: return VM_H_RET;
        case OP_JUMP: return ins.k != 0 ? VM_H_JUMP : VM_H_GENERIC;
        case OP_CALL: return ins.k != 0 ? VM_H_CALL : VM_H_GENERIC;
        case OP_CALL_NATIVE: return ins.imm ? VM_H_CALL_NATIVE : VM_H_GENERIC;
        case OP_MOVE:
            if (!vm_plain_value_kind(t)) return VM_H_GENERIC;
            if (ins.a == VM_R_SP &&
                (t == KIND_UINT32 || t == KIND_UINT64 || t == KIND_INT32 || t == KIND_INT64))
                return VM_H_MOVE_SP;
            return vm_plain_destination(ins.a) ? VM_H_MOVE_1 + w : VM_H_GENERIC;
        case OP_LOAD_IMM:
            return vm_plain_value_kind(t) && vm_plain_destination(ins.a) ? VM_H_LOAD_IMM_1 + w : VM_H_GENERIC;
        case OP_PUSH: return vm_plain_value_kind(t) && ins.a != VM_R_SP ? VM_H_PUSH_1 + w : VM_H_GENERIC;
        case OP_PUSH_IMM: return vm_plain_value_kind(t) ? VM_H_PUSH_IMM_1 + w : VM_H_GENERIC;
        case OP_POP:
            return vm_plain_value_kind(t) && vm_plain_destination(ins.a) ? VM_H_POP_1 + w : VM_H_GENERIC;
        case OP_LOAD_MEM:
            if (!vm_plain_value_kind(t) || !vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (ins.b == VM_R_SELF && ins.k != 0) return VM_H_NLOAD_1 + w;
            return ins.b == VM_R_SP ? VM_H_GENERIC : VM_H_LOAD_MEM_1 + w;
        case OP_STORE_MEM:
            if (!vm_plain_value_kind(t) || ins.a == VM_R_SP) return VM_H_GENERIC;
            if (ins.a == VM_R_SELF && ins.k != 0) return VM_H_NSTORE_1 + w;
            return VM_H_STORE_MEM_1 + w;
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_AND:
        case OP_OR:
        case OP_XOR:
        case OP_DIV: {
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            static const uint8_t ops[] = {OP_ADD, OP_SUB, OP_MUL, OP_AND, OP_OR, OP_XOR};
            static const int32_t int_base[] = {VM_H_ADD_1, VM_H_SUB_1, VM_H_MUL_1,
                                               VM_H_AND_1, VM_H_OR_1,  VM_H_XOR_1};
            static const int32_t real_base[] = {VM_H_ADD_F32, VM_H_SUB_F32, VM_H_MUL_F32, -1, -1, -1};
            if (vm_real_kind(t)) {
                int32_t real = t == KIND_REAL64 ? 1 : 0;
                if (ins.op == OP_DIV) return VM_H_DIV_F32 + real;
                for (int32_t i = 0; i < 6; i++)
                    if (ops[i] == ins.op && real_base[i] >= 0) return real_base[i] + real;
                return VM_H_GENERIC;
            }
            if (!vm_int_kind(t) || ins.op == OP_DIV) return VM_H_GENERIC;
            for (int32_t i = 0; i < 6; i++)
                if (ops[i] == ins.op) return int_base[i] + w;
            return VM_H_GENERIC;
        }
        case OP_ADD_IMM:
        case OP_SUB_IMM: {
            bool add = ins.op == OP_ADD_IMM;
            if (ins.a == VM_R_SP &&
                (t == KIND_UINT32 || t == KIND_UINT64 || t == KIND_INT32 || t == KIND_INT64))
                return t == KIND_UINT32 || t == KIND_INT32 ? (add ? VM_H_ADD_IMM_SP : VM_H_SUB_IMM_SP)
                                                           : (add ? VM_H_ADD_IMM_SP64 : VM_H_SUB_IMM_SP64);
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (vm_int_kind(t)) return (add ? VM_H_ADD_IMM_1 : VM_H_SUB_IMM_1) + w;
            if (vm_real_kind(t)) return (add ? VM_H_ADD_IMM_F32 : VM_H_SUB_IMM_F32) + (t == KIND_REAL64);
            return VM_H_GENERIC;
        }
        case OP_SET_EQ:
        case OP_SET_NE: {
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            bool eq = ins.op == OP_SET_EQ;
            if (vm_int_kind(t) || t == KIND_OBJECT) return (eq ? VM_H_SET_EQ_1 : VM_H_SET_NE_1) + w;
            if (vm_real_kind(t)) return (eq ? VM_H_SET_EQ_F32 : VM_H_SET_NE_F32) + (t == KIND_REAL64);
            return VM_H_GENERIC;
        }
        case OP_SET_LT:
        case OP_SET_LE:
        case OP_SET_GT:
        case OP_SET_GE: {
            if (!vm_plain_destination(ins.a) || !number) return VM_H_GENERIC;
            int32_t base = ins.op == OP_SET_LT   ? VM_H_SET_LT_I8
                           : ins.op == OP_SET_LE ? VM_H_SET_LE_I8
                           : ins.op == OP_SET_GT ? VM_H_SET_GT_I8
                                                 : VM_H_SET_GE_I8;
            return base + vm_number_index(t);
        }
        case OP_BEQ:
        case OP_BNE:
            if (ins.k == 0 || !(vm_int_kind(t) || t == KIND_OBJECT)) return VM_H_GENERIC;
            return (ins.op == OP_BEQ ? VM_H_BEQ_1 : VM_H_BNE_1) + w;
        case OP_INC_MEM:
        case OP_DEC_MEM:
        case OP_ADD_MEM:
        case OP_SUB_MEM: {
            if (ins.a == VM_R_SP || !number) return VM_H_GENERIC;
            int32_t real = vm_real_kind(t) ? (t == KIND_REAL64 ? 1 : 0) : -1;
            if (ins.a == VM_R_SELF && ins.k != 0) {
                switch (ins.op) {
                    case OP_INC_MEM: return real >= 0 ? VM_H_NINC_MEM_F32 + real : VM_H_NINC_MEM_1 + w;
                    case OP_DEC_MEM: return real >= 0 ? VM_H_NDEC_MEM_F32 + real : VM_H_NDEC_MEM_1 + w;
                    case OP_ADD_MEM: return real >= 0 ? VM_H_NADD_MEM_F32 + real : VM_H_NADD_MEM_1 + w;
                    default: return real >= 0 ? VM_H_NSUB_MEM_F32 + real : VM_H_NSUB_MEM_1 + w;
                }
            }
            switch (ins.op) {
                case OP_INC_MEM: return real >= 0 ? VM_H_INC_MEM_F32 + real : VM_H_INC_MEM_1 + w;
                case OP_DEC_MEM: return real >= 0 ? VM_H_DEC_MEM_F32 + real : VM_H_DEC_MEM_1 + w;
                case OP_ADD_MEM: return real >= 0 ? VM_H_ADD_MEM_F32 + real : VM_H_ADD_MEM_1 + w;
                default: return real >= 0 ? VM_H_SUB_MEM_F32 + real : VM_H_SUB_MEM_1 + w;
            }
        }
        case OP_INDEX:
            if (t == KIND_INT32) return VM_H_INDEX_I32;
            if (t == KIND_INT64) return VM_H_INDEX_I64;
            return VM_H_GENERIC;
        case OP_TO_INT8:
        case OP_TO_INT16:
        case OP_TO_INT32:
        case OP_TO_INT64:
        case OP_TO_UINT8:
        case OP_TO_UINT16:
        case OP_TO_UINT32:
        case OP_TO_UINT64:
        case OP_TO_REAL32:
        case OP_TO_REAL64: {
            int32_t target = vm_conv_target_index(ins.op);
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (target == vm_number_index(t) && number) return VM_H_NOP; // to its own kind: nothing
            if (!vm_int_kind(t)) return VM_H_GENERIC;
            return VM_H_CV_I8_I8 + target * 8 + vm_number_index(t);
        }
        default: return VM_H_GENERIC;
    }
}

// --- Fusing ---
//
// A group of instructions the code generator emits together runs in one
// handler. Each member keeps its own record, so entering the group in the
// middle runs the members one by one; a failing member stops at its own
// position with the effects of the members before it in place. The groups
// are those whose instruction pairs occur often in the code of all scripts
// (bench/pairs.txt, made by bench/pairs), not the shape of one program.

bool vm_is_reg_compare(uint8_t op)
{
    return op == OP_SET_LT || op == OP_SET_LE || op == OP_SET_GT || op == OP_SET_GE || op == OP_SET_EQ ||
           op == OP_SET_NE;
}

// The records being prepared, and which of them a branch, a call's return
// or a timed block is known to enter: a group never has such an entry past
// its head (an entry found later, by code appended after, runs the member's
// own record).
const vm_record *vm_prepare_first;
std::vector<uint8_t> vm_prepare_entered;
std::vector<uint64_t> vm_prepare_marks; // entry positions from the first record's, one bit each

bool vm_group_entered(const vm_record *r, int32_t parts)
{
    size_t at = size_t(r - vm_prepare_first);
    for (int32_t i = 1; i < parts; i++)
        if (at + size_t(i) < vm_prepare_entered.size() && vm_prepare_entered[at + size_t(i)]) return true;
    return false;
}

// Makes r[0] the head of a fused group of its next `parts` instructions.
bool vm_fuse_as(vm_record *r, int32_t id, int32_t parts)
{
    if (vm_group_entered(r, parts)) return false;
    r[0].handler = vm_label(id);
    r[0].steps = decltype(r[0].steps)(parts);
    uint32_t span = 0;
    for (int32_t i = 0; i < parts; i++) span += r[i].length;
    r[0].span = uint16_t(span);
    return true;
}

// SET_cmp a, b then BEQ/BNE uint8 a, r0: compare and branch.
bool vm_fuse_compare_branch(vm_record *r, int32_t left)
{
    if (left < 2) return false;
    const opcode_instruction &s = r[0].ins, &br = r[1].ins;
    if (!vm_is_reg_compare(s.op) || (br.op != OP_BEQ && br.op != OP_BNE)) return false;
    if (br.type != KIND_UINT8 || br.a != s.a || br.b != VM_R_ZERO || br.k == 0) return false;
    if (r[0].handler == vm_label(VM_H_GENERIC) || r[1].handler == vm_label(VM_H_GENERIC)) return false;
    uint8_t t = s.type;
    int32_t id;
    if (s.op == OP_SET_EQ || s.op == OP_SET_NE) {
        if (!vm_int_kind(t) && t != KIND_OBJECT) return false;
        id = (s.op == OP_SET_EQ ? VM_H_CMPBR_EQ_1 : VM_H_CMPBR_NE_1) + vm_width_index(t);
    } else {
        if (!vm_int_kind(t) && !vm_real_kind(t)) return false;
        int32_t base = s.op == OP_SET_LT   ? VM_H_CMPBR_LT_I8
                       : s.op == OP_SET_LE ? VM_H_CMPBR_LE_I8
                       : s.op == OP_SET_GT ? VM_H_CMPBR_GT_I8
                                           : VM_H_CMPBR_GE_I8;
        id = base + vm_number_index(t);
    }
    return vm_fuse_as(r, id, 2);
}

// LOAD_IMM y, K; SET_cmp x, y; BEQ/BNE uint8 x, r0: a comparison with a
// constant and its branch.
bool vm_fuse_imm_compare_branch(vm_record *r, int32_t left)
{
    if (left < 3) return false;
    const opcode_instruction &l = r[0].ins, &s = r[1].ins;
    if (l.op != OP_LOAD_IMM || l.type != s.type || s.b != l.a || s.a == l.a) return false;
    uint8_t t = s.type;
    if (!vm_int_kind(t) && !vm_real_kind(t)) return false;
    if (r[0].handler == vm_label(VM_H_GENERIC) || vm_group_entered(r, 2) ||
        !vm_fuse_compare_branch(r + 1, left - 1))
        return false;
    static const uint8_t ops[] = {OP_SET_LT, OP_SET_LE, OP_SET_GT, OP_SET_GE, OP_SET_EQ, OP_SET_NE};
    static const int32_t bases[] = {VM_H_LCB_LT_I8, VM_H_LCB_LE_I8, VM_H_LCB_GT_I8,
                                    VM_H_LCB_GE_I8, VM_H_LCB_EQ_I8, VM_H_LCB_NE_I8};
    for (int32_t i = 0; i < 6; i++) {
        if (ops[i] != s.op) continue;
        // The compare-and-branch stays fused for entry at the SET.
        r[0].handler = vm_label(bases[i] + vm_number_index(t));
        r[0].steps = 3;
        r[0].span = uint16_t(r[0].length + r[1].span);
        return true;
    }
    return false;
}

// INC_MEM of an integer, then JUMP: the end of a counting loop.
bool vm_fuse_inc_jump(vm_record *r, int32_t left)
{
    if (left < 2 || r[1].ins.op != OP_JUMP || r[1].handler != vm_label(VM_H_JUMP)) return false;
    const opcode_instruction &i = r[0].ins;
    if (i.op != OP_INC_MEM || !vm_int_kind(i.type) || r[0].handler != vm_single(r[0])) return false;
    if (r[0].handler != vm_label(VM_H_INC_MEM_1 + vm_width_index(i.type))) return false;
    return vm_fuse_as(r, VM_H_INC_JUMP_1 + vm_width_index(i.type), 2);
}

// LOAD_MEM x, [b + k]; LOAD_IMM y, K; ADD or SUB x, y of one integer kind:
// a variable and a constant.
bool vm_fuse_load_imm_arith(vm_record *r, int32_t left)
{
    if (left < 3) return false;
    const opcode_instruction &l = r[0].ins, &i = r[1].ins, &op = r[2].ins;
    uint8_t t = l.type;
    if (!vm_int_kind(t) || i.type != t || op.type != t || i.op != OP_LOAD_IMM || l.op != OP_LOAD_MEM)
        return false;
    if ((op.op != OP_ADD && op.op != OP_SUB) || op.a != l.a || op.b != i.a || i.a == l.a) return false;
    int32_t w = vm_width_index(t);
    if (r[0].handler != vm_label(VM_H_LOAD_MEM_1 + w) || r[1].handler != vm_label(VM_H_LOAD_IMM_1 + w) ||
        r[2].handler != vm_label((op.op == OP_ADD ? VM_H_ADD_1 : VM_H_SUB_1) + w))
        return false;
    return vm_fuse_as(r, (op.op == OP_ADD ? VM_H_LIA_ADD_1 : VM_H_LIA_SUB_1) + w, 3);
}

// After a call: ADD_IMM uint32 r7, r7, n (the arguments dropped); POP x
// (the result).
bool vm_fuse_drop_pop(vm_record *r, int32_t left)
{
    if (left < 2 || r[0].handler != vm_label(VM_H_ADD_IMM_SP) || r[0].ins.b != VM_R_SP) return false;
    const opcode_instruction &p = r[1].ins;
    int32_t w = vm_width_index(p.type);
    if (p.op != OP_POP || w < 0 || r[1].handler != vm_label(VM_H_POP_1 + w)) return false;
    return vm_fuse_as(r, VM_H_DROP_POP_1 + w, 2);
}

// Method entry: PUSH uint32 r5; MOVE uint32 r5, r7 [; SUB_IMM uint32 r7, r7, n].
bool vm_fuse_enter(vm_record *r, int32_t left)
{
    if (left < 2) return false;
    const opcode_instruction &p = r[0].ins, &m = r[1].ins;
    if (p.op != OP_PUSH || p.type != KIND_UINT32 || p.a != VM_R_FRAME) return false;
    if (m.op != OP_MOVE || m.type != KIND_UINT32 || m.a != VM_R_FRAME || m.b != VM_R_SP) return false;
    return vm_fuse_as(r, VM_H_ENTER, 2);
}

// Method exit: [MOVE uint32 r7, r5;] POP uint32 r5; RET.
bool vm_fuse_leave(vm_record *r, int32_t left)
{
    const opcode_instruction &first = r[0].ins;
    if (left >= 3 && first.op == OP_MOVE && first.type == KIND_UINT32 && first.a == VM_R_SP &&
        first.b == VM_R_FRAME) {
        const opcode_instruction &p = r[1].ins;
        if (p.op == OP_POP && p.type == KIND_UINT32 && p.a == VM_R_FRAME && r[2].ins.op == OP_RET) {
            return vm_fuse_as(r, VM_H_LEAVE_LOCALS, 3);
        }
    }
    if (left >= 2 && first.op == OP_POP && first.type == KIND_UINT32 && first.a == VM_R_FRAME &&
        r[1].ins.op == OP_RET) {
        return vm_fuse_as(r, VM_H_LEAVE, 2);
    }
    return false;
}

// The comparison (0-5 in the order LT, LE, GT, GE, EQ, NE) of a record
// heading a LOAD_IMM, compare and branch group of the kind, or -1.
int32_t vm_imm_compare_branch_of(const vm_record &r, uint8_t kind)
{
    if (!vm_int_kind(kind) && !vm_real_kind(kind)) return -1;
    for (int32_t c = 0; c < 6; c++)
        if (r.handler == vm_label(VM_H_LCB_LT_I8 + c * 10 + vm_number_index(kind))) return c;
    return -1;
}

// LOAD_MEM x of the compare's kind before a LOAD_IMM, compare and branch
// group.
bool vm_fuse_load_then(vm_record *r, int32_t left, int32_t id)
{
    if (left < 2 || id < VM_H_LOAD_MEM_1 || id > VM_H_LOAD_MEM_8 || r[0].handler != vm_single(r[0]))
        return false;
    uint8_t t = r[0].ins.type;
    if (t == r[1].ins.type && r[1].ins.op == OP_LOAD_IMM && left >= 4) {
        int32_t c = vm_imm_compare_branch_of(r[1], t);
        if (c >= 0) return vm_fuse_as(r, VM_H_LMCB_LT_I8 + c * 10 + vm_number_index(t), 4);
    }
    return false;
}

// INC_MEM and JUMP of a counting loop whose jump goes to a LOAD_MEM,
// LOAD_IMM, compare and branch group: the end of one pass and the test of
// the next run in one handler.
bool vm_fuse_loop(vm_record *r)
{
    uint8_t t = r[0].ins.type;
    if ((t != KIND_INT32 && t != KIND_INT64) || r[0].handler != vm_label(VM_H_INC_JUMP_1 + vm_width_index(t)))
        return false;
    const vm_record *test = r[1].target;
    if (!test || test->steps != 4) return false;
    // The test reads the variable the increment wrote (its base register is
    // the same and neither instruction changes a register).
    if (test->ins.b != r[0].ins.a || test->ins.k != r[0].ins.k || test->ins.type != t) return false;
    // The comparison is of the loaded variable (the handler compares the
    // value it stored without reading the register back).
    if (test[2].ins.a != test->ins.a) return false;
    // The loop leaves when the flag is 0 (a BEQ, as code generation writes it).
    if (!test[3].beq) return false;
    for (int32_t c = 0; c < 6; c++) {
        if (test->handler != vm_label(VM_H_LMCB_LT_I8 + c * 10 + vm_number_index(t))) continue;
        r[0].handler = vm_label(VM_H_LOOP_LT_I32 + c * 2 + (t == KIND_INT64 ? 1 : 0));
        r[0].steps = uint8_t(2 + test->steps);
        return true;
    }
    return false;
}

// Where a counting loop's end (at r, its test at test) goes on into its
// body. A body that begins with a test of the loop's variable (which drops
// its registers' holds itself) takes the value stored instead of loading
// it. Anything else runs from its own handler.
const void *vm_loop_body_entry(const vm_record *r, const vm_record *test, const vm_record *body)
{
    if (body->ins.op != OP_LOAD_MEM || body->ins.b != r->ins.a || body->ins.k != r->ins.k ||
        body->ins.type != r->ins.type)
        return body->handler;
    // (the address is the same only while the test writes no base of it)
    if (test->ins.a == r->ins.a || test[1].ins.a == r->ins.a) return body->handler;
    int32_t kind = vm_number_index(r->ins.type);
    for (int32_t c = 0; c < 6; c++)
        if (body->handler == vm_label(VM_H_LMCB_LT_I8 + c * 10 + kind))
            return vm_loaded_labels[c * 10 + kind];
    return body->handler;
}

// A counting loop's end whose test and the record after the test (the
// body) end within its own bytes, as when it jumps back to them: a run
// that fits the end's record fits them too. Known once the chains are made.
void vm_mark_within(vm_record *r)
{
    int32_t id = VM_H_LOOP_LT_I32;
    while (id < VM_H_LOOPW_LT_I32 && r->handler != vm_label(id)) id++;
    if (id == VM_H_LOOPW_LT_I32) return;
    const vm_record *test = r[1].target, *body = test + 4;
    uint32_t end = r->pc + r->span;
    if (test->pc + test->span <= end && body->steps > 0 && body->pc + body->span <= end) {
        r->handler = vm_label(id - VM_H_LOOP_LT_I32 + VM_H_LOOPW_LT_I32);
        r->then = vm_loop_body_entry(r, test, body);
    }
}

// The chain head for a record whose handler is the specialised one `id`, or -1.
int32_t vm_chain_of(int32_t id)
{
    static const int32_t from[] = {VM_H_LOAD_IMM_1, VM_H_LOAD_MEM_1, VM_H_STORE_MEM_1, VM_H_MOVE_1,
                                   VM_H_PUSH_1,     VM_H_PUSH_IMM_1, VM_H_POP_1,       VM_H_ADD_1,
                                   VM_H_SUB_1,      VM_H_AND_1,      VM_H_NLOAD_1,     VM_H_NSTORE_1};
    static const int32_t to[] = {VM_H_C_LOAD_IMM_1, VM_H_C_LOAD_MEM_1, VM_H_C_STORE_MEM_1, VM_H_C_MOVE_1,
                                 VM_H_C_PUSH_1,     VM_H_C_PUSH_IMM_1, VM_H_C_POP_1,       VM_H_C_ADD_1,
                                 VM_H_C_SUB_1,      VM_H_C_AND_1,      VM_H_C_NLOAD_1,     VM_H_C_NSTORE_1};
    for (size_t i = 0; i < sizeof from / sizeof from[0]; i++)
        if (id >= from[i] && id < from[i] + 4) return to[i] + (id - from[i]);
    if (id == VM_H_ADD_IMM_SP) return VM_H_C_ADD_IMM_SP;
    if (id == VM_H_SUB_IMM_SP) return VM_H_C_SUB_IMM_SP;
    if (id == VM_H_ADD_IMM_SP64) return VM_H_C_ADD_IMM_SP64;
    if (id == VM_H_SUB_IMM_SP64) return VM_H_C_SUB_IMM_SP64;
    return -1;
}

// The handler id of an unchained group dropping arguments and popping
// after a call (DROP_POP), or -1.
int32_t vm_drop_group_id(const vm_record *r)
{
    if (r->ins.op != OP_ADD_IMM || r[1].ins.op != OP_POP) return -1;
    int32_t w = vm_width_index(r[1].ins.type);
    if (w < 0) return -1;
    if (r->handler == vm_label(VM_H_DROP_POP_1 + w) && r->steps == 2) return VM_H_DROP_POP_1 + w;
    return -1;
}

// Steps a chain may gather, so that a pump comes close to its place.
constexpr int32_t VM_CHAIN_MAX_STEPS = 32;

// The LOAD_MEM, LOAD_IMM and ADD/SUB group's handler id for its head.
int32_t vm_load_imm_arith_id(const vm_record *r)
{
    return (r[2].ins.op == OP_ADD ? VM_H_LIA_ADD_1 : VM_H_LIA_SUB_1) + vm_width_index(r->ins.type);
}
bool vm_is_load_imm_arith(const vm_record *r)
{
    return r->steps == 3 && r->ins.op == OP_LOAD_MEM && vm_int_kind(r->ins.type) &&
           r->handler == vm_label(vm_load_imm_arith_id(r));
}

// A call whose target is known and is a method entry going on into the
// group after it (an entry's handlers are final once its segment is
// prepared).
void vm_call_enter(vm_record *r)
{
    if (r->handler != vm_label(VM_H_CALL) || !r->target) return;
    if (r->target->handler == vm_label(VM_H_C_ENTER)) r->handler = vm_label(VM_H_CALL_C_ENTER);
}

// Makes r[0] (whose own instructions are `parts`) a chain head running on
// into r[parts].
void vm_chain(vm_record *r, int32_t id, int32_t parts)
{
    int32_t steps = parts + r[parts].steps;
    if (steps > VM_CHAIN_MAX_STEPS || vm_group_entered(r, parts + 1)) return;
    r[0].handler = vm_label(id);
    r[0].steps = uint8_t(steps);
    r[0].span = uint16_t(r[0].span + r[parts].span);
}

// The record's instruction as its own handler runs it, for machine code;
// false for one that code cannot run (strings, by-name access, arrays,
// natives, timed and scheduled blocks, the generic handler's).
bool vm_native_describe(const vm_record &r, const vm_record *first, const vm_record *last, vm_native_ins *out)
{
    const int32_t id = r.single;
    vm_native_ins n{};
    n.a = r.ins.a;
    n.b = r.ins.b;
    n.k = r.ins.k;
    n.imm = r.ins.imm;
    n.target = -1;
    // A family of handlers by width (1, 2, 4, 8: unsigned kinds), by number
    // kind (int8 ... real64) or real32 and real64 alone.
    auto by_width = [&](int32_t base, uint8_t op) {
        if (id < base || id >= base + 4) return false;
        n.op = op;
        n.kind = uint8_t(VM_NK_U8 + (id - base));
        return true;
    };
    auto by_number = [&](int32_t base, uint8_t op) {
        if (id < base || id >= base + 10) return false;
        n.op = op;
        n.kind = uint8_t(id - base);
        return true;
    };
    auto by_real = [&](int32_t base, uint8_t op) {
        if (id < base || id >= base + 2) return false;
        n.op = op;
        n.kind = uint8_t(VM_NK_F32 + (id - base));
        return true;
    };
    bool known = by_width(VM_H_LOAD_IMM_1, VM_NO_LOAD_IMM) || by_width(VM_H_MOVE_1, VM_NO_MOVE) ||
                 by_width(VM_H_LOAD_MEM_1, VM_NO_LOAD_MEM) || by_width(VM_H_STORE_MEM_1, VM_NO_STORE_MEM) ||
                 by_width(VM_H_ADD_1, VM_NO_ADD) || by_width(VM_H_SUB_1, VM_NO_SUB) ||
                 by_width(VM_H_MUL_1, VM_NO_MUL) || by_width(VM_H_AND_1, VM_NO_AND) ||
                 by_width(VM_H_OR_1, VM_NO_OR) || by_width(VM_H_XOR_1, VM_NO_XOR) ||
                 by_real(VM_H_ADD_F32, VM_NO_ADD) || by_real(VM_H_SUB_F32, VM_NO_SUB) ||
                 by_real(VM_H_MUL_F32, VM_NO_MUL) || by_real(VM_H_DIV_F32, VM_NO_DIV) ||
                 by_width(VM_H_ADD_IMM_1, VM_NO_ADD_IMM) || by_width(VM_H_SUB_IMM_1, VM_NO_SUB_IMM) ||
                 by_real(VM_H_ADD_IMM_F32, VM_NO_ADD_IMM) || by_real(VM_H_SUB_IMM_F32, VM_NO_SUB_IMM) ||
                 by_width(VM_H_SET_EQ_1, VM_NO_SET_EQ) || by_width(VM_H_SET_NE_1, VM_NO_SET_NE) ||
                 by_real(VM_H_SET_EQ_F32, VM_NO_SET_EQ) || by_real(VM_H_SET_NE_F32, VM_NO_SET_NE) ||
                 by_number(VM_H_SET_LT_I8, VM_NO_SET_LT) || by_number(VM_H_SET_LE_I8, VM_NO_SET_LE) ||
                 by_number(VM_H_SET_GT_I8, VM_NO_SET_GT) || by_number(VM_H_SET_GE_I8, VM_NO_SET_GE) ||
                 by_width(VM_H_BEQ_1, VM_NO_BEQ) || by_width(VM_H_BNE_1, VM_NO_BNE) ||
                 by_width(VM_H_INC_MEM_1, VM_NO_INC_MEM) || by_width(VM_H_DEC_MEM_1, VM_NO_DEC_MEM) ||
                 by_real(VM_H_INC_MEM_F32, VM_NO_INC_MEM) || by_real(VM_H_DEC_MEM_F32, VM_NO_DEC_MEM) ||
                 by_width(VM_H_ADD_MEM_1, VM_NO_ADD_MEM) || by_width(VM_H_SUB_MEM_1, VM_NO_SUB_MEM) ||
                 by_real(VM_H_ADD_MEM_F32, VM_NO_ADD_MEM) || by_real(VM_H_SUB_MEM_F32, VM_NO_SUB_MEM);
    if (!known && id >= VM_H_CV_I8_I8 && id < VM_H_CV_I8_I8 + 80) {
        n.op = VM_NO_CONVERT;
        n.kind = uint8_t((id - VM_H_CV_I8_I8) / 8);
        n.from = uint8_t((id - VM_H_CV_I8_I8) % 8);
        known = true;
    }
    known = known || by_width(VM_H_PUSH_1, VM_NO_PUSH) || by_width(VM_H_PUSH_IMM_1, VM_NO_PUSH_IMM) ||
            by_width(VM_H_POP_1, VM_NO_POP);
    if (!known && id == VM_H_NOP) n.op = VM_NO_NOP, known = true;
    if (!known && id == VM_H_JUMP) n.op = VM_NO_JUMP, known = true;
    if (!known && id == VM_H_RET) {
        n.op = VM_NO_RET;
        n.imm = r.pc; // (a return to itself stops the run)
        known = true;
    }
    if (!known && id == VM_H_CALL) {
        // (a target translated later is found when the call runs)
        n.op = VM_NO_CALL;
        n.imm = r.pc + OP_CALL_LENGTH;
        n.call = &r;
        *out = n;
        out->target = r.target == first ? 0 : -1;
        return true;
    }
    if (!known && (id == VM_H_MOVE_SP || (id >= VM_H_ADD_IMM_SP && id <= VM_H_SUB_IMM_SP64))) {
        n.op = id == VM_H_MOVE_SP                                 ? VM_NO_SP_MOVE
               : id == VM_H_ADD_IMM_SP || id == VM_H_ADD_IMM_SP64 ? VM_NO_SP_ADD_IMM
                                                                  : VM_NO_SP_SUB_IMM;
        uint8_t t = r.ins.type;
        n.narrow = id == VM_H_MOVE_SP ? t == KIND_UINT32 || t == KIND_INT32
                                      : id == VM_H_ADD_IMM_SP || id == VM_H_SUB_IMM_SP;
        known = true;
    }
    if (!known) return false;
    if (n.op == VM_NO_BEQ || n.op == VM_NO_BNE || n.op == VM_NO_JUMP)
        if (r.target && r.target >= first && r.target <= last) n.target = int32_t(r.target - first);
    *out = n;
    return true;
}

// Machine code for each loop of the records (a JUMP back to a record of
// them, with nothing but instructions the code runs in between): the first
// record of the loop enters it. Made before the loops' ends merge with
// their tests (so that an end goes back to the first record, as an
// increment and a jump) and before the chains (which count the steps of
// the groups they run into).
vm_native_loop *vm_prepare_native(vm_record *records, int32_t count)
{
    vm_native_loop *list = nullptr;
    std::vector<vm_native_ins> ins;
    vm_native_site site;
    site.record_bytes = sizeof(vm_record);
    site.handler_at = offsetof(vm_record, handler);
    site.then_at = offsetof(vm_record, then);
    site.target_at = offsetof(vm_record, target);
    site.routine_handler = vm_label(VM_H_NATIVE_LOOP);
    // A method (its entry pushes the frame pointer) whose segment is all
    // code the machine code runs: the entry enters it.
    if (records[0].single == VM_H_PUSH_4 && records[0].ins.a == VM_R_FRAME) {
        ins.assign(size_t(count), vm_native_ins{});
        bool ok = true;
        for (int32_t i = 0; i < count && ok; i++)
            ok = vm_native_describe(records[i], records, records + count - 1, &ins[size_t(i)]);
        site.first = reinterpret_cast<const uint8_t *>(records);
        vm_native_loop *routine =
            ok ? vm_native_compile(ins.data(), count, true, site, records[count - 1].pc) : nullptr;
        if (routine) {
            list = routine;
            records[0].handler = vm_label(VM_H_NATIVE_LOOP);
            records[0].then = routine;
        }
    }
    for (int32_t j = 0; j < count; j++) {
        vm_record *jump = records + j, *head = jump->target;
        if (jump->single != VM_H_JUMP || !head || head < records || head >= jump) continue;
        // The head's own handler stays the way in where the code cannot run;
        // its word for a target or a cached property is taken for the loop.
        if (opcode_format_of(head->ins.op) == OPF_BRANCH || head->handler == vm_label(VM_H_NATIVE_LOOP))
            continue;
        int32_t n = int32_t(jump - head) + 1;
        ins.assign(size_t(n), vm_native_ins{});
        bool ok = true;
        for (int32_t i = 0; i < n && ok; i++) ok = vm_native_describe(head[i], head, jump, &ins[size_t(i)]);
        if (!ok) continue;
        site.first = reinterpret_cast<const uint8_t *>(head);
        vm_native_loop *loop = vm_native_compile(ins.data(), n, false, site, jump->pc);
        if (!loop) continue;
        loop->next = list;
        list = loop;
        head->handler = vm_label(VM_H_NATIVE_LOOP);
        head->then = loop;
    }
    return list;
}

} // namespace

vm_native_loop *vm_exec_prepare(vm_record *records, int32_t count)
{
    // Known entries: branch targets, return positions and timed blocks,
    // marked by position (records[count], the lookup record, is where the
    // records' bytes end), then taken over by the records starting there.
    vm_prepare_first = records;
    vm_prepare_entered.assign(size_t(count), 0);
    const uint32_t first = records[0].pc, after = records[count].pc;
    std::vector<uint64_t> &marks = vm_prepare_marks;
    marks.assign(size_t(after - first) / 64 + 1, 0);
    auto enter_at = [&](uint32_t pc) {
        if (pc >= first && pc < after) marks[(pc - first) / 64] |= uint64_t(1) << ((pc - first) % 64);
    };
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) {
        vm_record &r = records[i];
        ids[size_t(i)] = vm_choose(r);
        r.single = uint16_t(ids[size_t(i)]);
        r.beq = r.ins.op == OP_BEQ;
        r.handler = vm_label(ids[size_t(i)]);
        r.steps = 1;
        r.span = r.length;
        if (opcode_format_of(r.ins.op) == OPF_BRANCH) enter_at(uint32_t(int64_t(r.pc) + r.ins.k));
        if (r.ins.op == OP_CALL) enter_at(r.pc + r.length);
    }
    for (int32_t i = 0; i < count; i++) {
        uint32_t at = records[i].pc - first;
        vm_prepare_entered[size_t(i)] = uint8_t((marks[at / 64] >> (at % 64)) & 1);
    }
    for (int32_t i = 0; i < count; i++) {
        vm_record *r = records + i;
        int32_t left = count - i;
        if (vm_fuse_imm_compare_branch(r, left) || vm_fuse_compare_branch(r, left) ||
            vm_fuse_enter(r, left) || vm_fuse_leave(r, left) || vm_fuse_inc_jump(r, left) ||
            vm_fuse_load_imm_arith(r, left) || vm_fuse_drop_pop(r, left))
            continue;
    }
    // Groups that begin with a load of what the group after it uses.
    for (int32_t i = 0; i < count; i++) vm_fuse_load_then(records + i, count - i, ids[size_t(i)]);
    vm_native_loop *natives = vm_prepare_native(records, count);
    for (int32_t i = 0; i + 1 < count; i++) vm_fuse_loop(records + i);
    // Chains, from the end so that each head knows the steps after it.
    for (int32_t i = count - 2; i >= 0; i--) {
        vm_record *r = records + i;
        if (r->handler == vm_single(*r)) {
            int32_t id = vm_chain_of(ids[size_t(i)]);
            if (id >= 0) vm_chain(r, id, 1);
        } else if (vm_is_load_imm_arith(r) && i + 3 < count) {
            // On into what uses the result.
            vm_chain(r, vm_load_imm_arith_id(r), 3);
        } else if (int32_t drop = vm_drop_group_id(r); drop >= 0 && i + r->steps < count) {
            // The popped result goes on into what uses it.
            vm_chain(r, drop, r->steps);
        } else if (r->handler == vm_label(VM_H_ENTER) && i + 2 < count) {
            vm_chain(r, VM_H_C_ENTER, 2);
        }
    }
    for (int32_t i = 0; i < count; i++) vm_call_enter(records + i);
    for (int32_t i = 0; i < count; i++) records[i].last = records[i].pc + records[i].span;
    for (int32_t i = 0; i + 1 < count; i++) vm_mark_within(records + i);
    vm_prepare_first = nullptr;
    vm_prepare_entered.clear();
    return natives;
}

void vm_exec_prepare_target(vm_record *record)
{
    vm_call_enter(record);
}

void vm_exec_prepare_lookup(vm_record *record)
{
    record->handler = vm_label(VM_H_LOOKUP);
    record->single = VM_H_LOOKUP;
    record->steps = 0;
    record->span = 0;
    record->last = record->pc;
    record->length = 0;
}

namespace
{

// The register file as the executor reaches it (R, kept in a register of
// its own across the handlers).
template <typename T>
inline T vm_rd(const uint64_t *regs, int32_t r)
{
    T v;
    memcpy(&v, &regs[r], sizeof v);
    return v;
}
// The low bytes of a register, the bytes above kept.
template <typename T>
inline void vm_wr(uint64_t *regs, int32_t r, T v)
{
    memcpy(&regs[r], &v, sizeof v);
}
// A register's whole 64-bit word stored as one, for the frame and stack
// pointers: the next full read of the register (a base address, the stack
// bounds check) then takes the value straight from the store. (Opaque to
// the compiler, which would otherwise store only the bytes that changed.)
inline void vm_wr_whole(uint64_t *regs, int32_t r, uint64_t word)
{
    __asm__("" : "+r"(word));
    regs[r] = word;
}
// The low bytes of a register written as its whole word.
template <typename T>
inline void vm_wr_word(uint64_t *regs, int32_t r, T v)
{
    if constexpr (sizeof(T) == 8) {
        memcpy(&regs[r], &v, sizeof v);
    } else {
        using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                                     std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>>;
        U bits;
        memcpy(&bits, &v, sizeof bits);
        constexpr uint64_t mask = (uint64_t(1) << (8 * sizeof(T))) - 1;
        vm_wr_whole(regs, r, (regs[r] & ~mask) | uint64_t(bits));
    }
}
template <typename T>
inline T vm_ld(uint64_t address)
{
    T v;
    memcpy(&v, reinterpret_cast<const void *>(uintptr_t(address)), sizeof v);
    return v;
}
// The bits of a value of type T at the address, zero-extended: written to
// a whole word at once, so that keeping it costs no merge with what the
// word held before.
template <typename T>
inline uint64_t vm_ld_bits(uint64_t address)
{
    using U = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U bits;
    memcpy(&bits, reinterpret_cast<const void *>(uintptr_t(address)), sizeof bits);
    return bits;
}
template <typename T>
inline void vm_st(uint64_t address, T v)
{
    memcpy(reinterpret_cast<void *>(uintptr_t(address)), &v, sizeof v);
}
template <typename T>
inline T vm_imm(const opcode_instruction &ins)
{
    T v;
    memcpy(&v, &ins.imm, sizeof v);
    return v;
}
inline void vm_drop_hold(const vm_machine *m, int32_t r)
{
    if (__builtin_expect(m->holds[r] != nullptr, 0)) vm_release_string(r);
}
// The holds of two registers a group writes, both passed by one test when
// no register holds a string.
inline void vm_drop_holds(const vm_machine *m, int32_t a, int32_t b)
{
    if (__builtin_expect(m->held_count != 0, 0)) {
        vm_drop_hold(m, a);
        vm_drop_hold(m, b);
    }
}

// Reports a stack pointer outside the stack (or a refused push or pop) the
// way a step does; true when the stack is sound.
bool vm_exec_stack_ok(uint32_t pc, uint64_t sp_before)
{
    return vm_stack_checked(pc, sp_before);
}

// One instruction by its single-step semantics: PC set to it, r0 kept zero
// and the stack checked after it. False when the block stops there (an
// error, a refused stack change, an advance of 0).
bool vm_execute_checked(const opcode_instruction &ins, uint32_t at, byte_buffer *code, int32_t *advance)
{
    vm_set_pc(at);
    uint64_t sp_before = vm_r(VM_R_SP);
    bool ok = vm_execute(ins, at, code, advance);
    vm_r(VM_R_ZERO) = 0;
    bool sound = vm_stack_checked(at, sp_before);
    return sound && ok && *advance != 0;
}

// A run of code not yet translated: each instruction decoded and run by
// vm_execute with the checks of the generic handler, the run's budget, end
// and pump kept as the records would keep them.
struct vm_cold_run {
    byte_buffer *code;
    vm_translation *t;
    int64_t end_at; // the run's end
    int64_t budget; // steps left before the next pump (or the run's end)
    bool main;      // the main program: pumps when the budget runs out
    uint32_t at;    // where the run goes on; where it ended
    int64_t past;   // with VM_COLD_END, the position past the run's end it reached
    vm_record *rec; // the record it reached
};

enum vm_cold_end : int32_t {
    VM_COLD_RECORD,  // a taken branch, call or return reached translated code: rec
    VM_COLD_END,     // an instruction would start at or past the run's end: past
    VM_COLD_SPENT,   // the budget ran out before the instruction at `at`
    VM_COLD_STOPPED, // the instruction at `at` stopped the run (END, an error)
    VM_COLD_BAD,     // the bytes at `at` do not decode
};

// Runs from run.at, whose record the caller found missing (and where no
// instruction would start at or past the run's end).
vm_cold_end vm_exec_cold(vm_cold_run &run)
{
    byte_buffer *code = run.code;
    for (;;) {
        uint32_t at = run.at;
        opcode_instruction ins;
        int32_t n = opcode_decode(code->data, code->length, int32_t(at), &ins);
        if (n <= 0) return VM_COLD_BAD;
        if (run.budget == 0) {
            if (!run.main) return VM_COLD_SPENT;
            vm_set_pc(at);
            if (vm_hooks.pump_messages) vm_hooks.pump_messages();
            vm_state.code = code;
            run.budget = VM_PUMP_INTERVAL;
        }
        run.budget--;
        int32_t advance = n;
        bool went_on = vm_execute_checked(ins, at, code, &advance);
        if (ins.op == OP_CALL_NATIVE) vm_state.code = code;
        if (!went_on) return VM_COLD_STOPPED;
        int64_t next = int64_t(at) + advance;
        if (next >= run.end_at) {
            run.past = next;
            return VM_COLD_END;
        }
        run.at = uint32_t(next);
        // Only where the run jumped may translated code begin (or turn hot).
        if (advance != n && (run.rec = ins.op == OP_RET ? vm_translation_find_return(run.t, code, run.at)
                                                        : vm_translation_find(run.t, code, run.at)))
            return VM_COLD_RECORD;
    }
}

// Where returns go back to, by the stack position holding the return
// position: a call leaves the record after its own (the record for the
// position it stores there), valid while vm_translation_generation stays
// what it was. A return checks that the record stands for the position it
// pops; one that finds no such record looks the position up.
struct vm_return_entry {
    vm_record *rec;
    uint64_t generation;
};
vm_return_entry vm_return_cache[VM_STACK_SIZE + 1];

// Runs the machine code of a loop or a method from its first record while
// the registers it writes hold no strings (the code drops no holds; a
// method's callees may write any) and the run's end lies past it; answers
// the budget left and sets vm_native_next to the record to go on at (the
// first again, or null, where the code ran nothing). Marked cold like the
// whole passes above.
vm_record *vm_native_next;
// (noipa: a clone taking the machine's fields one by one, GCC's own choice,
// costs every handler registers as a call with more arguments would)
#if defined(__GNUC__) && !defined(__clang__)
#define VM_NATIVE_ENTRY __attribute__((noinline, cold, noipa))
#else
#define VM_NATIVE_ENTRY __attribute__((noinline, cold))
#endif
VM_NATIVE_ENTRY int64_t vm_native_enter(const vm_machine *vs, vm_record *head, int64_t budget)
{
    const auto *loop = static_cast<const vm_native_loop *>(head->then);
    vm_native_next = nullptr;
    if (loop->last_pc >= vs->run_end_at) return budget;
    if (vs->held_count != 0) {
        if (loop->routine) return budget;
        for (int32_t r = 0; r < VM_REGISTER_COUNT; r++)
            if ((loop->writes >> r & 1) && vs->holds[r]) return budget;
    }
    vm_native_context context{budget, vs->run_stack_base, vs->run_end_at};
    auto at = uintptr_t(vm_native_run(loop, vm_state.registers, &context));
    vm_record *next = reinterpret_cast<vm_record *>(at & ~uintptr_t(1));
    vm_native_next = next != head ? next : nullptr;
    if (at & 1) {
        // A method's return to where the call that stored its position left
        // the record: run here as the return's handler runs it (any other
        // runs as its record).
        uint64_t sp = vs->registers[VM_R_SP];
        if (context.budget < 1 || sp - vs->run_stack_base > uint64_t(VM_STACK_SIZE) - 4)
            return context.budget;
        uint32_t to_pc = vm_ld<uint32_t>(sp);
        const vm_return_entry &back = vm_return_cache[sp - vs->run_stack_base];
        if (to_pc == next->pc || back.generation != vm_translation_generation || back.rec->pc != to_pc)
            return context.budget;
        vm_state.registers[VM_R_SP] = sp + 4;
        vm_native_next = back.rec;
        return context.budget - 1;
    }
    return context.budget;
}

// GCC keeps the stack pointer and the machine's address in registers across
// all the handlers when told which ones (left to itself it keeps the first
// in the frame and makes the second again in every handler).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VM_SP_LOCAL register uint64_t sp_now asm("r12")
#define VM_STATE_LOCAL register vm_machine *VS asm("r14")
#define VM_LOADED_LOCAL register uint64_t loaded asm("rbx")
#else
#define VM_LOADED_LOCAL uint64_t loaded
#define VM_SP_LOCAL uint64_t sp_now
#define VM_STATE_LOCAL vm_machine *VS
#endif

int32_t vm_exec_loop(byte_buffer *code, int64_t remaining, vm_exec_mode mode)
{
#define VM_LABEL_PLAIN(NAME) &&L_##NAME,
#define VM_LABEL_TYPED(NAME, T) &&L_##NAME,
#define VM_LABEL_CONV(NAME, DT, ST) &&L_##NAME,
#define VM_LABEL_THEN(NAME, TO, T) &&L_##NAME,
    static const void *const labels[] = {VM_PLAIN(VM_LABEL_PLAIN) VM_TYPED(VM_LABEL_TYPED) VM_CONV(
        VM_LABEL_CONV) VM_LOAD_THEN(VM_LABEL_THEN) VM_LOOP_THEN(VM_LABEL_THEN) VM_LOOP_WITHIN(VM_LABEL_THEN)};
    static_assert(sizeof labels / sizeof labels[0] == VM_H_COUNT, "one label per handler");
    static_assert(VM_H_COUNT <= 65536, "handler numbers fit a record's");
#define VM_LABEL_LOADED(NAME, TO, T) &&L_##NAME##_LOADED,
    static const void *const loaded_labels[] = {VM_LOAD_THEN(VM_LABEL_LOADED)};
    static_assert(sizeof loaded_labels / sizeof loaded_labels[0] == VM_LOAD_THEN_COUNT, "one per group");
    vm_labels = labels;
    vm_loaded_labels = loaded_labels;
    if (mode == VM_EXEC_INIT) return 0;

    // The machine, reached through a register of its own in every handler
    // (otherwise its address is made again in each one).
    VM_STATE_LOCAL = &vm_state;
    asm("" : "+r"(VS));
#define R (VS->registers)
#define stack_base (VS->run_stack_base)
    // The stack pointer's bounds, each a single unsigned test of its
    // distance from the base: room for a push of n bytes, n bytes to pop,
    // within the stack.
#define VM_PUSH_FITS(sp, n) (uint64_t((sp) -stack_base - (n)) <= uint64_t(VM_STACK_SIZE) - (n))
#define VM_POP_FITS(sp, n) (uint64_t((sp) -stack_base) <= uint64_t(VM_STACK_SIZE) - (n))
#define VM_SP_IN(sp) (uint64_t((sp) -stack_base) <= uint64_t(VM_STACK_SIZE))
    int64_t budget = mode == VM_EXEC_STEP ? 1 : mode == VM_EXEC_MAIN ? VM_PUMP_INTERVAL : INT64_MAX;
    // The stack pointer as the handlers last wrote it, so that a push or pop
    // does not wait for the one before it to reach memory. Every write goes
    // to r7 as well; taken again from r7 after code outside the handlers ran
    // (a generic step, a native, the pump, a hook).
    VM_SP_LOCAL = R[VM_R_SP];
    uint32_t pc = vm_pc();
    // The advances add up to the distance between positions, so the run
    // ends where an instruction at or past end_at would start; positions
    // are taken as 64-bit (a branch may point before the code).
    const int64_t start_at = pc;
    const int64_t end_at = start_at + remaining;
    // The handlers compare with the bounds in memory (each check then reads
    // its bound as an operand, no register kept or spilled for it); a run
    // inside a native called from here sets its own end and puts this one's
    // back.
    const int64_t outer_end_at = VS->run_end_at;
    VS->run_stack_base = vm_stack_base();
    VS->run_end_at = end_at;
    int64_t stop_at = pc; // PC left in r2 when the run ends
    vm_state.code = code;
    vm_translation *t = vm_translation_for(code, pc, mode == VM_EXEC_STEP);
    vm_record *rec;
    int32_t result = 0;
    VM_LOADED_LOCAL = 0; // a LOAD_THEN group's value, zero-extended

    vm_translation_enter();
    {
        // A step translates what it runs at once; a block or the main program
        // runs code not yet hot decoded. A stack already out of bounds (or a
        // fault left pending) is reported by the first instruction, as a step
        // would.
        uint64_t sp = R[VM_R_SP];
        rec =
            mode == VM_EXEC_STEP ? vm_translation_lookup_now(t, code, pc) : vm_translation_find(t, code, pc);
        if (!rec) goto bad_pc_dispatch;
        if (!VM_SP_IN(sp) || vm_state.stack_fault != VM_STACK_OK) {
            budget--;
            goto *labels[VM_H_GENERIC];
        }
    }

    // A record whose bytes (`span`, the members run one after another) end
    // before the run's end never reaches it on the way: it runs whole.
    // At or near the end, or without the steps for the whole record, its
    // first instruction runs alone (budget_low).
#define VM_DISPATCH()                                                                                        \
    do {                                                                                                     \
        if (__builtin_expect(budget < rec->steps || int64_t(rec->last) >= VS->run_end_at, 0))                \
            goto budget_low;                                                                                 \
        budget -= rec->steps;                                                                                \
        goto * rec->handler;                                                                                 \
    } while (0)
    // To the instruction `count` records on.
#define VM_NEXT_BY(count)                                                                                    \
    do {                                                                                                     \
        rec += (count);                                                                                      \
        VM_DISPATCH();                                                                                       \
    } while (0)
#define VM_NEXT() VM_NEXT_BY(1)
    // The head of a chain, after its instruction, goes straight on into the
    // handler of the record after it (itself a group or a chain): the budget
    // was taken for all of them at the head. Groups that may end a chain
    // expect to go on, and a counting loop's end to go round: the hints lay
    // that way out straight, with its one jump.
#define VM_CHAIN()                                                                                           \
    do {                                                                                                     \
        rec++;                                                                                               \
        goto * rec->handler;                                                                                 \
    } while (0)
    // On at the position `to_` (64-bit), whose record is `known_` when
    // known; a position at or past the run's end ends it there. A known
    // record is dispatched at once: its own check of the run's end (it
    // starts at `to_`) ends the run at the same position.
#define VM_GO(to_, known_) VM_GO_BY(to_, known_, vm_translation_find)
    // The same, finding the record with FIND when it is not known.
#define VM_GO_BY(to_, known_, FIND)                                                                          \
    do {                                                                                                     \
        vm_record *r_ = (known_);                                                                            \
        if (__builtin_expect(r_ != nullptr, 1)) {                                                            \
            rec = r_;                                                                                        \
            VM_DISPATCH();                                                                                   \
        }                                                                                                    \
        int64_t at_ = (to_);                                                                                 \
        if (__builtin_expect(at_ >= VS->run_end_at, 0)) {                                                    \
            stop_at = at_;                                                                                   \
            goto out_at_pc;                                                                                  \
        }                                                                                                    \
        r_ = FIND(t, code, uint32_t(at_));                                                                   \
        if (!r_) {                                                                                           \
            pc = uint32_t(at_);                                                                              \
            stop_at = at_;                                                                                   \
            goto bad_pc_dispatch;                                                                            \
        }                                                                                                    \
        rec = r_;                                                                                            \
        VM_DISPATCH();                                                                                       \
    } while (0)
    // Returns to the address on top of the stack at sp (already checked): the
    // return's advance is the distance to it; a return to itself stops.
    // The record the call that stored it left for that stack position is
    // taken without a lookup while it stands for the position popped.
#define VM_RETURN(sp_)                                                                                       \
    do {                                                                                                     \
        uint32_t to_pc_ = vm_ld<uint32_t>(sp_);                                                              \
        const vm_return_entry &back_ = vm_return_cache[(sp_) -stack_base];                                   \
        VM_SET_SP((sp_) + 4);                                                                                \
        int32_t advance_ = int32_t(int64_t(to_pc_) - int64_t(rec->pc));                                      \
        if (__builtin_expect(advance_ == 0, 0)) VM_STOP();                                                   \
        if (__builtin_expect(back_.generation == vm_translation_generation && back_.rec->pc == to_pc_, 1)) { \
            rec = back_.rec;                                                                                 \
            VM_DISPATCH();                                                                                   \
        }                                                                                                    \
        VM_GO_BY(int64_t(rec->pc) + advance_, nullptr, vm_translation_find_return);                          \
    } while (0)
    // To pc + k of the record `from` (a branch with its resolved target, or null).
#define VM_BRANCH(from, k) VM_GO(int64_t((from)->pc) + (k), (from)->target)
    // Stops at this instruction (END, an error): PC stays at it.
#define VM_STOP()                                                                                            \
    do {                                                                                                     \
        stop_at = rec->pc;                                                                                   \
        goto stopped;                                                                                        \
    } while (0)
#define VM_STOP_AT(r)                                                                                        \
    do {                                                                                                     \
        stop_at = (r)->pc;                                                                                   \
        goto stopped;                                                                                        \
    } while (0)
#define VM_SYNC_PC() vm_set_pc(rec->pc)
#define VM_SET_SP(value) (R[VM_R_SP] = sp_now = (value))
// The stack pointer with its low 32 bits replaced (a uint32 or int32 write).
#define VM_SP_LOW(low) ((sp_now & ~uint64_t(0xffffffff)) | uint64_t(uint32_t(low)))
#define A (rec->ins.a)
#define B (rec->ins.b)

    VM_DISPATCH();

    // --- Plain handlers ---
L_GENERIC : {
    uint32_t here = rec->pc;
    int32_t advance = rec->length;
    bool went_on = vm_execute_checked(rec->ins, here, code, &advance);
    sp_now = R[VM_R_SP];
    if (!went_on) VM_STOP();
    if (advance == rec->length) VM_NEXT();
    VM_GO(int64_t(here) + advance, nullptr);
}
L_LOOKUP : {
    uint32_t at = rec->pc;
    rec = vm_translation_find(t, code, at);
    if (!rec) {
        pc = at;
        stop_at = at;
        goto bad_pc_dispatch;
    }
    VM_DISPATCH();
}
L_NOP:
    // (also where machine code goes on: it may have moved the stack pointer)
    sp_now = R[VM_R_SP];
    VM_NEXT();
L_END:
    VM_STOP();
L_JUMP:
    VM_BRANCH(rec, rec->ins.k);
    // A call's return position pushed below sp (room checked), and the record
    // it returns to kept for that stack slot. (The slot's index is taken
    // before the store, which might write the base as far as the compiler
    // knows.)
#define VM_PUSH_RETURN(sp)                                                                                   \
    sp -= 4;                                                                                                 \
    vm_return_entry &slot_ = vm_return_cache[sp - stack_base];                                               \
    vm_st<uint32_t>(sp, rec->pc + OP_CALL_LENGTH);                                                           \
    slot_ = {rec + 1, vm_translation_generation};
L_CALL : {
    uint64_t sp = sp_now;
    if (__builtin_expect(!VM_PUSH_FITS(sp, 4), 0)) {
        vm_error(rec->pc, "Stack overflow");
        VM_STOP();
    }
    VM_PUSH_RETURN(sp)
    VM_SET_SP(sp);
    VM_BRANCH(rec, rec->ins.k);
}
L_RET : {
    uint64_t sp = sp_now;
    if (__builtin_expect(!VM_POP_FITS(sp, 4), 0)) {
        vm_error(rec->pc, "Stack underflow");
        VM_STOP();
    }
    VM_RETURN(sp);
}
L_CALL_NATIVE : {
    vm_set_pc(rec->pc);
    uint64_t sp_before = R[VM_R_SP];
    auto native = reinterpret_cast<native_function>(uintptr_t(rec->ins.imm));
    if (__builtin_expect(rec->cache_generation != classes_generation(), 0)) {
        rec->native_method = vm_native_method(native);
        rec->cache_generation = classes_generation();
    }
    vm_call_native(native, rec->native_method);
    R[VM_R_ZERO] = 0;
    vm_state.code = code;
    uint64_t sp = sp_now = R[VM_R_SP];
    if (__builtin_expect(vm_state.stack_fault != VM_STACK_OK || !VM_SP_IN(sp), 0)) {
        vm_exec_stack_ok(rec->pc, sp_before);
        VM_STOP();
    }
    VM_NEXT();
}
    // r7 written by a method's entry, exit or argument drop: checked like a step.
L_MOVE_SP : {
    uint64_t sp_before = sp_now;
    vm_drop_hold(VS, VM_R_SP);
    uint64_t sp =
        rec->ins.type == KIND_UINT32 || rec->ins.type == KIND_INT32 ? VM_SP_LOW(vm_rd<uint32_t>(R, B)) : R[B];
    VM_SET_SP(sp);
    if (__builtin_expect(!VM_SP_IN(sp), 0)) {
        vm_exec_stack_ok(rec->pc, sp_before);
        VM_STOP();
    }
    VM_NEXT();
}
// SP = r[b] +/- the immediate (in the low 32 bits for a uint32 or int32
// form, NARROW), checked like a step.
#define VM_IMM_SP(NEXT, ADD, NARROW)                                                                         \
    {                                                                                                        \
        uint64_t sp_before = sp_now;                                                                         \
        vm_drop_hold(VS, VM_R_SP);                                                                           \
        uint64_t from = B == VM_R_SP ? sp_now : R[B];                                                        \
        uint64_t sp;                                                                                         \
        if constexpr (NARROW) {                                                                              \
            uint32_t imm = vm_imm<uint32_t>(rec->ins);                                                       \
            uint32_t v = uint32_t(from);                                                                     \
            sp = VM_SP_LOW((ADD) ? v + imm : v - imm);                                                       \
        } else {                                                                                             \
            sp = (ADD) ? from + rec->ins.imm : from - rec->ins.imm;                                          \
        }                                                                                                    \
        VM_SET_SP(sp);                                                                                       \
        if (__builtin_expect(!VM_SP_IN(sp), 0)) {                                                            \
            vm_exec_stack_ok(rec->pc, sp_before);                                                            \
            VM_STOP();                                                                                       \
        }                                                                                                    \
        NEXT;                                                                                                \
    }
// Each form alone and as a chain head.
#define VM_DEF_IMM_SP(NAME, ADD, NARROW)                                                                     \
    L_##NAME : VM_IMM_SP(VM_NEXT(), ADD, NARROW) L_C_##NAME : VM_IMM_SP(VM_CHAIN(), ADD, NARROW)
    VM_DEF_IMM_SP(ADD_IMM_SP, true, true)
    VM_DEF_IMM_SP(SUB_IMM_SP, false, true)
    VM_DEF_IMM_SP(ADD_IMM_SP64, true, false)
    VM_DEF_IMM_SP(SUB_IMM_SP64, false, false)

    // --- Typed handlers ---
#define VM_H(NAME, T) L_##NAME:
#define VM_BODY(NAME, T, ...)                                                                                \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        using V = T;                                                                                         \
        __VA_ARGS__                                                                                          \
    }

#define VM_DEF_MOVE(NAME, T) VM_BODY(NAME, T, vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_rd<V>(R, B)); VM_NEXT();)
    VM_W(VM_DEF_MOVE, MOVE)
#define VM_DEF_LOAD_IMM(NAME, T)                                                                             \
    VM_BODY(NAME, T, vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_imm<V>(rec->ins)); VM_NEXT();)
    VM_W(VM_DEF_LOAD_IMM, LOAD_IMM)
#define VM_PUSH_VALUE(value, NEXT)                                                                           \
    uint64_t sp = sp_now;                                                                                    \
    if (__builtin_expect(!VM_PUSH_FITS(sp, sizeof(V)), 0)) {                                                 \
        vm_error(rec->pc, "Stack overflow");                                                                 \
        VM_STOP();                                                                                           \
    }                                                                                                        \
    sp -= sizeof(V);                                                                                         \
    vm_st<V>(sp, value);                                                                                     \
    VM_SET_SP(sp);                                                                                           \
    NEXT;
#define VM_DEF_PUSH(NAME, T) VM_BODY(NAME, T, VM_PUSH_VALUE(vm_rd<V>(R, A), VM_NEXT()))
    VM_W(VM_DEF_PUSH, PUSH)
#define VM_DEF_PUSH_IMM(NAME, T) VM_BODY(NAME, T, VM_PUSH_VALUE(vm_imm<V>(rec->ins), VM_NEXT()))
    VM_W(VM_DEF_PUSH_IMM, PUSH_IMM)
#define VM_POP_VALUE(NEXT)                                                                                   \
    uint64_t sp = sp_now;                                                                                    \
    if (__builtin_expect(!VM_POP_FITS(sp, sizeof(V)), 0)) {                                                  \
        vm_error(rec->pc, "Stack underflow");                                                                \
        VM_STOP();                                                                                           \
    }                                                                                                        \
    vm_drop_hold(VS, A);                                                                                     \
    vm_wr<V>(R, A, vm_ld<V>(sp));                                                                            \
    VM_SET_SP(sp + sizeof(V));                                                                               \
    NEXT;
#define VM_DEF_POP(NAME, T) VM_BODY(NAME, T, VM_POP_VALUE(VM_NEXT()))
    VM_W(VM_DEF_POP, POP)
#define VM_NULL_BASE(base)                                                                                   \
    if (__builtin_expect(R[base] == 0, 0)) {                                                                 \
        vm_error(rec->pc, VM_BEFORE_INSTANTIATION);                                                          \
        VM_STOP();                                                                                           \
    }
#define VM_DEF_LOAD_MEM(NAME, T)                                                                             \
    VM_BODY(NAME, T, VM_NULL_BASE(B) uint64_t address = R[B] + uint64_t(int64_t(rec->ins.k));                \
            vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_ld<V>(address)); VM_NEXT();)
    VM_W(VM_DEF_LOAD_MEM, LOAD_MEM)
#define VM_DEF_STORE_MEM(NAME, T)                                                                            \
    VM_BODY(NAME, T, VM_NULL_BASE(A) vm_st<V>(R[A] + uint64_t(int64_t(rec->ins.k)), vm_rd<V>(R, B));         \
            VM_NEXT();)
    VM_W(VM_DEF_STORE_MEM, STORE_MEM)
    // By name through r6, with the property kept in the record. A property
    // with event bindings or (for stores) a setter, and every error, take
    // the generic way.
#define VM_BY_NAME(store) VM_BY_NAME_OR(store, goto L_GENERIC)
    // The head of a chain takes the generic way alone: the steps of the
    // rest of the chain go back to the budget.
#define VM_BY_NAME_CHAINED(store)                                                                            \
    VM_BY_NAME_OR(store, {                                                                                   \
        budget += rec->steps - 1;                                                                            \
        goto L_GENERIC;                                                                                      \
    })
#define VM_BY_NAME_OR(store, MISS)                                                                           \
    auto *o_ = reinterpret_cast<object_header *>(uintptr_t(R[VM_R_SELF]));                                   \
    if (__builtin_expect(!o_, 0)) MISS;                                                                      \
    if (__builtin_expect(rec->cache_type != o_->type_id || rec->cache_generation != classes_generation(),    \
                         0)) {                                                                               \
        property_descriptor *f_ = vm_find_property_cached(rec->ins.k, o_->type_id);                          \
        if (!f_ || type_kind(f_->value_type) != rec->ins.type) MISS;                                         \
        rec->cache_type = o_->type_id;                                                                       \
        rec->cache_generation = classes_generation();                                                        \
        rec->cache_property = f_;                                                                            \
    }                                                                                                        \
    property_descriptor *p_ = rec->cache_property;                                                           \
    if (__builtin_expect(p_->handlers != nullptr || ((store) && p_->setter != nullptr), 0)) MISS;            \
    uint64_t field_ = vm_address_of(o_) + uint64_t(int64_t(p_->offset));
#define VM_DEF_NLOAD(NAME, T)                                                                                \
    VM_BODY(NAME, T, VM_BY_NAME(false) vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_ld<V>(field_)); VM_NEXT();)
    VM_W(VM_DEF_NLOAD, NLOAD)
#define VM_DEF_NSTORE(NAME, T) VM_BODY(NAME, T, VM_BY_NAME(true) vm_st<V>(field_, vm_rd<V>(R, B)); VM_NEXT();)
    VM_W(VM_DEF_NSTORE, NSTORE)
    // By-name arithmetic on a property, which the generic way follows with
    // the setter: a property with one takes the generic way.
#define VM_DEF_NMEM(NAME, T, Y, OP)                                                                          \
    VM_BODY(NAME, T, VM_BY_NAME(true) V x = vm_ld<V>(field_); V y = Y;                                       \
            vm_st<V>(field_, vm_result(x, y, V(x OP y))); VM_NEXT();)
#define VM_DEF_NINC_MEM(NAME, T) VM_DEF_NMEM(NAME, T, V(1), +)
#define VM_DEF_NDEC_MEM(NAME, T) VM_DEF_NMEM(NAME, T, V(1), -)
#define VM_DEF_NADD_MEM(NAME, T) VM_DEF_NMEM(NAME, T, vm_rd<V>(R, B), +)
#define VM_DEF_NSUB_MEM(NAME, T) VM_DEF_NMEM(NAME, T, vm_rd<V>(R, B), -)
    // clang-format off
    VM_W(VM_DEF_NINC_MEM, NINC_MEM) VM_W(VM_DEF_NDEC_MEM, NDEC_MEM) VM_W(VM_DEF_NADD_MEM, NADD_MEM)
    VM_W(VM_DEF_NSUB_MEM, NSUB_MEM) VM_F(VM_DEF_NINC_MEM, NINC_MEM) VM_F(VM_DEF_NDEC_MEM, NDEC_MEM)
    VM_F(VM_DEF_NADD_MEM, NADD_MEM) VM_F(VM_DEF_NSUB_MEM, NSUB_MEM)
    // clang-format on

    // --- Chains ---
    // Chain heads: each runs its instruction, then VM_CHAIN.
#define VM_DEF_C_LOAD_IMM(NAME, T)                                                                           \
    VM_BODY(NAME, T, vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_imm<V>(rec->ins)); VM_CHAIN();)
        VM_W(VM_DEF_C_LOAD_IMM, C_LOAD_IMM)
#define VM_DEF_C_LOAD_MEM(NAME, T)                                                                           \
    VM_BODY(NAME, T, VM_NULL_BASE(B) uint64_t address = R[B] + uint64_t(int64_t(rec->ins.k));                \
            vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_ld<V>(address)); VM_CHAIN();)
            VM_W(VM_DEF_C_LOAD_MEM, C_LOAD_MEM)
#define VM_DEF_C_STORE_MEM(NAME, T)                                                                          \
    VM_BODY(NAME, T, VM_NULL_BASE(A) vm_st<V>(R[A] + uint64_t(int64_t(rec->ins.k)), vm_rd<V>(R, B));         \
            VM_CHAIN();)
                VM_W(VM_DEF_C_STORE_MEM, C_STORE_MEM)
#define VM_DEF_C_MOVE(NAME, T)                                                                               \
    VM_BODY(NAME, T, vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_rd<V>(R, B)); VM_CHAIN();)
                    VM_W(VM_DEF_C_MOVE, C_MOVE)
#define VM_DEF_C_PUSH(NAME, T) VM_BODY(NAME, T, VM_PUSH_VALUE(vm_rd<V>(R, A), VM_CHAIN()))
                        VM_W(VM_DEF_C_PUSH, C_PUSH)
#define VM_DEF_C_PUSH_IMM(NAME, T) VM_BODY(NAME, T, VM_PUSH_VALUE(vm_imm<V>(rec->ins), VM_CHAIN()))
                            VM_W(VM_DEF_C_PUSH_IMM, C_PUSH_IMM)
#define VM_DEF_C_POP(NAME, T) VM_BODY(NAME, T, VM_POP_VALUE(VM_CHAIN()))
                                VM_W(VM_DEF_C_POP, C_POP)
#define VM_DEF_C_BIN(NAME, T, EXPR)                                                                          \
    VM_BODY(NAME, T, V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B); vm_drop_hold(VS, A);                        \
            vm_wr<V>(R, A, V(EXPR)); VM_CHAIN();)
#define VM_DEF_C_ADD(NAME, T) VM_DEF_C_BIN(NAME, T, x + y)
#define VM_DEF_C_SUB(NAME, T) VM_DEF_C_BIN(NAME, T, x - y)
#define VM_DEF_C_AND(NAME, T) VM_DEF_C_BIN(NAME, T, x &y)
                                    VM_W(VM_DEF_C_ADD, C_ADD) VM_W(VM_DEF_C_SUB, C_SUB) VM_W(VM_DEF_C_AND,
                                                                                             C_AND)
#define VM_DEF_C_NLOAD(NAME, T)                                                                              \
    VM_BODY(NAME, T, VM_BY_NAME_CHAINED(false) vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_ld<V>(field_));        \
            VM_CHAIN();)
                                        VM_W(VM_DEF_C_NLOAD, C_NLOAD)
#define VM_DEF_C_NSTORE(NAME, T)                                                                             \
    VM_BODY(NAME, T, VM_BY_NAME_CHAINED(true) vm_st<V>(field_, vm_rd<V>(R, B)); VM_CHAIN();)
                                            VM_W(VM_DEF_C_NSTORE, C_NSTORE)

#define VM_DEF_BIN(NAME, T, EXPR)                                                                            \
    VM_BODY(NAME, T, V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B); vm_drop_hold(VS, A);                        \
            vm_wr<V>(R, A, V(EXPR)); VM_NEXT();)
#define VM_DEF_ADD(NAME, T) VM_DEF_BIN(NAME, T, vm_result(x, y, V(x + y)))
#define VM_DEF_SUB(NAME, T) VM_DEF_BIN(NAME, T, vm_result(x, y, V(x - y)))
#define VM_DEF_MUL(NAME, T)                                                                                  \
    VM_DEF_BIN(NAME, T, vm_result(x, y, std::is_floating_point_v<V> ? V(x *y) : V(uint64_t(x) * uint64_t(y))))
#define VM_DEF_DIV(NAME, T) VM_DEF_BIN(NAME, T, vm_result(x, y, V(x / y)))
#define VM_DEF_AND(NAME, T) VM_DEF_BIN(NAME, T, x &y)
#define VM_DEF_OR(NAME, T) VM_DEF_BIN(NAME, T, x | y)
#define VM_DEF_XOR(NAME, T) VM_DEF_BIN(NAME, T, x ^ y)
                                                VM_W(VM_DEF_ADD, ADD) VM_W(VM_DEF_SUB, SUB) VM_W(VM_DEF_MUL, MUL) VM_W(
                                                    VM_DEF_AND,
                                                    AND) VM_W(VM_DEF_OR,
                                                              OR) VM_W(VM_DEF_XOR,
                                                                       XOR) VM_F(VM_DEF_ADD,
                                                                                 ADD) VM_F(VM_DEF_SUB,
                                                                                           SUB) VM_F(VM_DEF_MUL,
                                                                                                     MUL) VM_F(VM_DEF_DIV,
                                                                                                               DIV)
#define VM_DEF_IMM(NAME, T, EXPR)                                                                            \
    VM_BODY(NAME, T, V x = vm_rd<V>(R, B); V y = vm_imm<V>(rec->ins); vm_drop_hold(VS, A);                   \
            vm_wr<V>(R, A, V(EXPR)); VM_NEXT();)
#define VM_DEF_ADD_IMM(NAME, T) VM_DEF_IMM(NAME, T, vm_result(x, y, V(x + y)))
#define VM_DEF_SUB_IMM(NAME, T) VM_DEF_IMM(NAME, T, vm_result(x, y, V(x - y)))
                                                    VM_W(VM_DEF_ADD_IMM, ADD_IMM) VM_W(
                                                        VM_DEF_SUB_IMM,
                                                        SUB_IMM) VM_F(VM_DEF_ADD_IMM,
                                                                      ADD_IMM) VM_F(VM_DEF_SUB_IMM, SUB_IMM)
#define VM_DEF_SET(NAME, T, EXPR)                                                                            \
    VM_BODY(NAME, T, V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B); vm_drop_hold(VS, A);                        \
            vm_wr<uint8_t>(R, A, uint8_t((EXPR) ? 1 : 0)); VM_NEXT();)
#define VM_DEF_SET_EQ(NAME, T) VM_DEF_SET(NAME, T, x == y)
#define VM_DEF_SET_NE(NAME, T) VM_DEF_SET(NAME, T, x != y)
#define VM_DEF_SET_LT(NAME, T) VM_DEF_SET(NAME, T, x < y)
#define VM_DEF_SET_LE(NAME, T) VM_DEF_SET(NAME, T, x <= y)
#define VM_DEF_SET_GT(NAME, T) VM_DEF_SET(NAME, T, x > y)
#define VM_DEF_SET_GE(NAME, T) VM_DEF_SET(NAME, T, x >= y)
                                                        VM_W(VM_DEF_SET_EQ, SET_EQ) VM_W(
                                                            VM_DEF_SET_NE,
                                                            SET_NE) VM_F(VM_DEF_SET_EQ,
                                                                         SET_EQ) VM_F(VM_DEF_SET_NE, SET_NE)
                                                            VM_N(VM_DEF_SET_LT, SET_LT) VM_N(
                                                                VM_DEF_SET_LE,
                                                                SET_LE) VM_N(VM_DEF_SET_GT,
                                                                             SET_GT) VM_N(VM_DEF_SET_GE,
                                                                                          SET_GE)
#define VM_DEF_BR(NAME, T, EXPR)                                                                             \
    VM_BODY(NAME, T, V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B); if (EXPR) VM_BRANCH(rec, rec->ins.k);       \
            VM_NEXT();)
#define VM_DEF_BEQ(NAME, T) VM_DEF_BR(NAME, T, x == y)
#define VM_DEF_BNE(NAME, T) VM_DEF_BR(NAME, T, x != y)
                                                                VM_W(VM_DEF_BEQ, BEQ) VM_W(VM_DEF_BNE, BNE)
#define VM_DEF_MEM(NAME, T, Y, OP)                                                                           \
    VM_BODY(NAME, T, VM_NULL_BASE(A) uint64_t address = R[A] + uint64_t(int64_t(rec->ins.k));                \
            V x = vm_ld<V>(address); V y = Y; vm_st<V>(address, vm_result(x, y, V(x OP y))); VM_NEXT();)
#define VM_DEF_INC_MEM(NAME, T) VM_DEF_MEM(NAME, T, V(1), +)
#define VM_DEF_DEC_MEM(NAME, T) VM_DEF_MEM(NAME, T, V(1), -)
#define VM_DEF_ADD_MEM(NAME, T) VM_DEF_MEM(NAME, T, vm_rd<V>(R, B), +)
#define VM_DEF_SUB_MEM(NAME, T) VM_DEF_MEM(NAME, T, vm_rd<V>(R, B), -)
                                                                    VM_W(VM_DEF_INC_MEM, INC_MEM) VM_W(
                                                                        VM_DEF_DEC_MEM,
                                                                        DEC_MEM) VM_F(VM_DEF_INC_MEM,
                                                                                      INC_MEM) VM_F(VM_DEF_DEC_MEM,
                                                                                                    DEC_MEM)
                                                                        VM_W(VM_DEF_ADD_MEM, ADD_MEM) VM_W(
                                                                            VM_DEF_SUB_MEM,
                                                                            SUB_MEM) VM_F(VM_DEF_ADD_MEM,
                                                                                          ADD_MEM) VM_F(VM_DEF_SUB_MEM,
                                                                                                        SUB_MEM)
#define VM_DEF_CONV(NAME, DT, ST)                                                                            \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        ST v = vm_rd<ST>(R, A);                                                                              \
        vm_drop_hold(VS, A);                                                                                 \
        vm_wr<DT>(R, A, static_cast<DT>(v));                                                                 \
        VM_NEXT();                                                                                           \
    }
                                                                            VM_CONV(VM_DEF_CONV)
    // INDEX by an integer key: r6 = the element slot (see vm_exec_index).
#define VM_DEF_INDEX(NAME, T)                                                                                \
    VM_BODY(NAME, T, auto *array_ = reinterpret_cast<object_header *>(uintptr_t(R[VM_R_SELF]));              \
            void *zero_ = vm_zero_slot(); void *slot_ = nullptr;                                             \
            if (array_ && array_ != zero_ && vm_hooks.array_slot_by_index) slot_ =                           \
                vm_hooks.array_slot_by_index(array_, int64_t(vm_rd<V>(R, A)), B);                            \
            vm_drop_hold(VS, VM_R_SELF); R[VM_R_SELF] = vm_address_of(slot_ ? slot_ : zero_);                \
            sp_now = R[VM_R_SP]; VM_NEXT();)
                                                                                VM_DEF_INDEX(
                                                                                    INDEX_I32,
                                                                                    int32_t) VM_DEF_INDEX(INDEX_I64,
                                                                                                          int64_t)

    // --- Fused groups ---
    // SET_cmp a, b; BEQ/BNE uint8 a, r0, k: a gets the flag, then the branch.
#define VM_DEF_CMPBR(NAME, T, EXPR)                                                                          \
    VM_BODY(                                                                                                 \
        NAME, T, V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B); vm_drop_hold(VS, A); bool flag = (EXPR);        \
        vm_wr<uint8_t>(R, A, uint8_t(flag ? 1 : 0)); bool taken = rec[1].beq != flag;                        \
        vm_record *br = rec + 1; if (taken) {                                                                \
            rec = br;                                                                                        \
            VM_BRANCH(br, br->ins.k);                                                                        \
        } VM_NEXT_BY(2);)
#define VM_DEF_CMPBR_LT(NAME, T) VM_DEF_CMPBR(NAME, T, x < y)
#define VM_DEF_CMPBR_LE(NAME, T) VM_DEF_CMPBR(NAME, T, x <= y)
#define VM_DEF_CMPBR_GT(NAME, T) VM_DEF_CMPBR(NAME, T, x > y)
#define VM_DEF_CMPBR_GE(NAME, T) VM_DEF_CMPBR(NAME, T, x >= y)
#define VM_DEF_CMPBR_EQ(NAME, T) VM_DEF_CMPBR(NAME, T, x == y)
#define VM_DEF_CMPBR_NE(NAME, T) VM_DEF_CMPBR(NAME, T, x != y)
                                                                                    VM_N(VM_DEF_CMPBR_LT, CMPBR_LT) VM_N(
                                                                                        VM_DEF_CMPBR_LE,
                                                                                        CMPBR_LE) VM_N(VM_DEF_CMPBR_GT,
                                                                                                       CMPBR_GT)
                                                                                        VM_N(VM_DEF_CMPBR_GE, CMPBR_GE) VM_W(
                                                                                            VM_DEF_CMPBR_EQ,
                                                                                            CMPBR_EQ) VM_W(VM_DEF_CMPBR_NE,
                                                                                                           CMPBR_NE)

    // LOAD_IMM y, K; SET_cmp x, y; BEQ/BNE uint8 x, r0.
#define VM_DEF_LCB(NAME, T, EXPR)                                                                            \
    VM_BODY(                                                                                                 \
        NAME, T, uint8_t yr = rec->ins.a; uint8_t xr = rec[1].ins.a; vm_drop_holds(VS, yr, xr);              \
        V y = vm_imm<V>(rec->ins); vm_wr<V>(R, yr, y); V x = vm_rd<V>(R, xr); bool flag = (EXPR);            \
        vm_wr<uint8_t>(R, xr, uint8_t(flag ? 1 : 0)); vm_record *br = rec + 2; bool taken = br->beq != flag; \
        if (taken) {                                                                                         \
            rec = br;                                                                                        \
            VM_BRANCH(br, br->ins.k);                                                                        \
        } VM_NEXT_BY(3);)
#define VM_DEF_LCB_LT(NAME, T) VM_DEF_LCB(NAME, T, x < y)
#define VM_DEF_LCB_LE(NAME, T) VM_DEF_LCB(NAME, T, x <= y)
#define VM_DEF_LCB_GT(NAME, T) VM_DEF_LCB(NAME, T, x > y)
#define VM_DEF_LCB_GE(NAME, T) VM_DEF_LCB(NAME, T, x >= y)
#define VM_DEF_LCB_EQ(NAME, T) VM_DEF_LCB(NAME, T, x == y)
#define VM_DEF_LCB_NE(NAME, T) VM_DEF_LCB(NAME, T, x != y)
                                                                                            VM_N(VM_DEF_LCB_LT, LCB_LT) VM_N(
                                                                                                VM_DEF_LCB_LE,
                                                                                                LCB_LE) VM_N(VM_DEF_LCB_GT, LCB_GT)
                                                                                                VM_N(VM_DEF_LCB_GE,
                                                                                                     LCB_GE) VM_N(VM_DEF_LCB_EQ,
                                                                                                                  LCB_EQ)
                                                                                                    VM_N(
                                                                                                        VM_DEF_LCB_NE,
                                                                                                        LCB_NE)
    // INC_MEM [a + k]; JUMP.
#define VM_DEF_INC_JUMP(NAME, T)                                                                             \
    VM_BODY(NAME, T, VM_NULL_BASE(A) uint64_t address = R[A] + uint64_t(int64_t(rec->ins.k));                \
            vm_st<V>(address, V(vm_ld<V>(address) + V(1))); vm_record *j = rec + 1; rec = j;                 \
            VM_BRANCH(j, j->ins.k);)
                                                                                                        VM_W(
                                                                                                            VM_DEF_INC_JUMP,
                                                                                                            INC_JUMP)

// LOAD_MEM x; then LOAD_IMM y, K; SET_cmp; BEQ/BNE. A counting loop's
// end enters at _LOADED with the value it has just stored there.
#define VM_DEF_LOAD_THEN(NAME, CMP, T)                                                                       \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        VM_NULL_BASE(B)                                                                                      \
        loaded = vm_ld_bits<T>(R[B] + uint64_t(int64_t(rec->ins.k)));                                        \
    }                                                                                                        \
    L_##NAME##_LOADED : __attribute__((unused));                                                             \
    {                                                                                                        \
        using V = T;                                                                                         \
        V v_;                                                                                                \
        uint64_t bits_ = loaded;                                                                             \
        memcpy(&v_, &bits_, sizeof v_);                                                                      \
        uint8_t a_ = A, y_ = rec[1].ins.a, x_ = rec[2].ins.a;                                                \
        if (__builtin_expect(VS->held_count != 0, 0)) {                                                      \
            vm_drop_hold(VS, a_);                                                                            \
            vm_drop_holds(VS, y_, x_);                                                                       \
        }                                                                                                    \
        V k_ = vm_imm<V>(rec[1].ins);                                                                        \
        vm_wr<V>(R, a_, v_);                                                                                 \
        vm_wr<V>(R, y_, k_);                                                                                 \
        /* the compare's register as the two writes left it (mostly the loaded one) */                       \
        V c_ = vm_rd<V>(R, x_);                                                                              \
        bool flag_ = vm_compare_values(CMP, c_, k_);                                                         \
        vm_wr<uint8_t>(R, x_, uint8_t(flag_ ? 1 : 0));                                                       \
        vm_record *br_ = rec + 3;                                                                            \
        if (br_->beq != flag_) {                                                                             \
            rec = br_;                                                                                       \
            VM_BRANCH(br_, br_->ins.k);                                                                      \
        }                                                                                                    \
        VM_NEXT_BY(4);                                                                                       \
    }
                                                                                                            VM_LOAD_THEN(
                                                                                                                VM_DEF_LOAD_THEN)
    // INC_MEM [a + k]; JUMP back to the loop's test, a LOAD_THEN group
    // (LOAD_MEM x, [a + k]; LOAD_IMM y, K; SET_cmp x, y; BEQ x) that reads
    // what the increment stored: the test runs here on the value kept in
    // hand. Its fields are read before the first store.
#define VM_DEF_LOOP(NAME, CMP, T, WITHIN)                                                                    \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        using V = T;                                                                                         \
        using U = std::make_unsigned_t<V>;                                                                   \
        VM_NULL_BASE(A)                                                                                      \
        uint64_t address = R[A] + uint64_t(int64_t(rec->ins.k));                                             \
        vm_record *test_ = rec[1].target;                                                                    \
        V next_ = V(U(vm_ld<V>(address)) + U(1));                                                            \
        vm_st<V>(address, next_);                                                                            \
        if (!(WITHIN) && __builtin_expect(int64_t(test_->last) >= VS->run_end_at, 0)) {                      \
            /* the jump or the test reaches the end: the test is dispatched as a step of its own */          \
            if (int64_t(test_->pc) >= end_at) {                                                              \
                stop_at = test_->pc;                                                                         \
                goto out_at_pc;                                                                              \
            }                                                                                                \
            rec = test_;                                                                                     \
            budget += rec->steps;                                                                            \
            VM_DISPATCH();                                                                                   \
        }                                                                                                    \
        vm_drop_holds(VS, test_->ins.a, test_[1].ins.a);                                                     \
        uint8_t x_ = test_->ins.a;                                                                           \
        uint8_t y_ = test_[1].ins.a;                                                                         \
        V limit_ = vm_imm<V>(test_[1].ins);                                                                  \
        vm_wr<V>(R, x_, next_);                                                                              \
        vm_wr<V>(R, y_, limit_);                                                                             \
        bool flag_ = vm_compare_values(CMP, next_, limit_);                                                  \
        vm_wr<uint8_t>(R, x_, uint8_t(flag_ ? 1 : 0));                                                       \
        if (__builtin_expect(!flag_, 0)) {                                                                   \
            rec = test_ + 3;                                                                                 \
            VM_BRANCH(rec, rec->ins.k);                                                                      \
        }                                                                                                    \
        if constexpr (WITHIN) {                                                                              \
            /* into the body (which ends before the run's end), with the value */                            \
            /* when it begins with a load of it */                                                           \
            const void *then_ = rec->then;                                                                   \
            rec = test_ + 4;                                                                                 \
            if (__builtin_expect(budget < rec->steps, 0)) goto budget_low;                                   \
            budget -= rec->steps;                                                                            \
            loaded = uint64_t(U(next_));                                                                     \
            goto *then_;                                                                                     \
        }                                                                                                    \
        rec = test_ + 4;                                                                                     \
        VM_DISPATCH();                                                                                       \
    }
#define VM_DEF_LOOP_THEN(NAME, CMP, T) VM_DEF_LOOP(NAME, CMP, T, false)
#define VM_DEF_LOOP_WITHIN(NAME, CMP, T) VM_DEF_LOOP(NAME, CMP, T, true)
                                                                                                                VM_LOOP_THEN(
                                                                                                                    VM_DEF_LOOP_THEN)
                                                                                                                    VM_LOOP_WITHIN(
                                                                                                                        VM_DEF_LOOP_WITHIN)

        // The first record of a loop compiled to machine code: its passes run
        // there, then the record it stopped at; where it ran nothing, the
        // record's first instruction alone (as when the steps run short).
        // The record goes on by NOP's dispatch: one more dispatch of its own
        // here would cost every other handler registers.
        L_NATIVE_LOOP:
    {
        budget = vm_native_enter(VS, rec, budget + rec->steps);
        vm_record *n_ = vm_native_next;
        if (n_) {
            rec = n_ - 1;
            goto L_NOP;
        }
        goto budget_low;
    }

    // PUSH uint32 r5; MOVE uint32 r5, r7; as a chain head (CHAINED) on into
    // the group after the entry. The two are separate code: a record's
    // handler is told apart by its address. VM_ENTER_AT: the push of r5
    // below sp (room checked) and the new frame; `ent` is the entry's record.
#define VM_ENTER_AT(sp, ent)                                                                                 \
    sp -= 4;                                                                                                 \
    uint64_t old_frame = R[VM_R_FRAME];                                                                      \
    vm_st<uint32_t>(sp, uint32_t(old_frame));                                                                \
    VM_SET_SP(sp);                                                                                           \
    vm_drop_hold(VS, VM_R_FRAME);                                                                            \
    uint64_t frame = (old_frame & ~uint64_t(0xffffffff)) | uint64_t(uint32_t(sp));                           \
    vm_wr_whole(R, VM_R_FRAME, frame);                                                                       \
    rec = (ent) + 2;
#define VM_ENTER(CHAINED)                                                                                    \
    {                                                                                                        \
        uint64_t sp = sp_now;                                                                                \
        if (__builtin_expect(!VM_PUSH_FITS(sp, 4), 0)) {                                                     \
            vm_error(rec->pc, "Stack overflow");                                                             \
            VM_STOP();                                                                                       \
        }                                                                                                    \
        VM_ENTER_AT(sp, rec)                                                                                 \
        if constexpr (CHAINED) goto * rec->handler;                                                          \
        VM_DISPATCH();                                                                                       \
    }
    // clang-format off
L_ENTER: VM_ENTER(false)
L_C_ENTER: VM_ENTER(true)
    // CALL to a known entry that goes on into the group after it: the
    // entry's dispatch and both pushes checked at once. Where one of them
    // fails, the call runs as it does alone (the entry then on its own), so
    // that each failure is met where it was.
#define VM_CALL_INTO(ent, sp)                                                                                \
    vm_record *ent = rec->target;                                                                            \
    uint64_t sp = sp_now;                                                                                    \
    if (__builtin_expect(budget < ent->steps || int64_t(ent->last) >= VS->run_end_at ||                      \
                         !VM_PUSH_FITS(sp, 8), 0))                                                           \
        goto L_CALL;                                                                                         \
    budget -= ent->steps;                                                                                    \
    VM_PUSH_RETURN(sp)
L_CALL_C_ENTER: {
    VM_CALL_INTO(ent, sp)
    VM_ENTER_AT(sp, ent)
    goto *rec->handler;
}
    // LOAD_MEM x, [b + k]; LOAD_IMM y, K; ADD/SUB x, y (x's loaded value is
    // overwritten by the sum in the same width). A chained group (more
    // steps than its three) runs on into the record after it.
    // v_ = [b + k], then the holds of the group's registers x and y go (the
    // value is read first: the base may be one of them). Without holds
    // nothing waits across a release.
#define VM_LOAD_DROPPING(v_)                                                                                 \
    if (__builtin_expect(VS->held_count != 0, 0)) {                                                          \
        v_ = vm_ld<V>(R[B] + uint64_t(int64_t(rec->ins.k)));                                                 \
        vm_drop_holds(VS, A, rec[1].ins.a);                                                                  \
    } else {                                                                                                 \
        v_ = vm_ld<V>(R[B] + uint64_t(int64_t(rec->ins.k)));                                                 \
    }
#define VM_DEF_LIA(NAME, T, OP)                                                                              \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) V v_; VM_LOAD_DROPPING(v_); uint8_t x_ = A; uint8_t y_ = rec[1].ins.a;      \
        V k_ = vm_imm<V>(rec[1].ins); vm_wr<V>(R, y_, k_); vm_wr<V>(R, x_, V(v_ OP k_));                     \
        if (__builtin_expect(rec->steps > 3, 1)) {                                                           \
            rec += 3;                                                                                        \
            goto * rec->handler;                                                                             \
        } VM_NEXT_BY(3);)
#define VM_DEF_LIA_ADD(NAME, T) VM_DEF_LIA(NAME, T, +)
#define VM_DEF_LIA_SUB(NAME, T) VM_DEF_LIA(NAME, T, -)
                          VM_W(VM_DEF_LIA_ADD, LIA_ADD) VM_W(VM_DEF_LIA_SUB, LIA_SUB)
    // clang-format on
    // ADD_IMM uint32 r7, r7, n; POP x. A stack pointer that either member
    // would find outside the stack runs the members one by one (the
    // steps after the first go back to the budget). The sum is taken in 64
    // bits: within the stack it is the 32-bit sum with r7's upper half, as
    // the whole stack shares that half. A chained group (more
    // steps than its two) runs on into the record after it.
#define VM_DEF_DROP_POP(NAME, T)                                                                             \
    VM_BODY(                                                                                                 \
        NAME, T, uint64_t sp1 = sp_now + uint64_t(vm_imm<uint32_t>(rec->ins));                               \
        if (__builtin_expect(!VM_POP_FITS(sp1, sizeof(V)), 0)) {                                             \
            budget += rec->steps - 1;                                                                        \
            goto *labels[rec->single];                                                                       \
        } vm_record *pop_ = rec + 1;                                                                         \
        vm_drop_holds(VS, VM_R_SP, pop_->ins.a); uint8_t x_ = pop_->ins.a; bool chained_ = rec->steps > 2;   \
        vm_wr<V>(R, x_, vm_ld<V>(sp1)); VM_SET_SP(sp1 + sizeof(V)); rec = pop_ + 1;                          \
        if (__builtin_expect(chained_, 1)) goto * rec->handler; VM_DISPATCH();)
        VM_W(VM_DEF_DROP_POP, DROP_POP)
        // [MOVE uint32 r7, r5;] POP uint32 r5; RET.
        L_LEAVE_LOCALS:
    {
        uint64_t sp_before = sp_now;
        vm_drop_hold(VS, VM_R_SP);
        uint64_t sp = VM_SP_LOW(vm_rd<uint32_t>(R, VM_R_FRAME));
        VM_SET_SP(sp);
        if (__builtin_expect(!VM_SP_IN(sp), 0)) {
            vm_exec_stack_ok(rec->pc, sp_before);
            VM_STOP();
        }
        rec++;
    }
    // falls into the rest of the exit
    // POP uint32 r5; RET. With room for both pops one test serves; else
    // each pop is tested in turn, so that a failing one reports its own PC.
#define VM_LEAVE(CHECKED)                                                                                    \
    {                                                                                                        \
        uint64_t sp = sp_now;                                                                                \
        if ((CHECKED) && __builtin_expect(!VM_POP_FITS(sp, 4), 0)) {                                         \
            vm_error(rec->pc, "Stack underflow");                                                            \
            VM_STOP();                                                                                       \
        }                                                                                                    \
        vm_drop_hold(VS, VM_R_FRAME);                                                                        \
        vm_wr_word<uint32_t>(R, VM_R_FRAME, vm_ld<uint32_t>(sp));                                            \
        sp += 4;                                                                                             \
        /* (with both pops sure the return's write of r7 serves for both) */                                 \
        if (CHECKED) VM_SET_SP(sp);                                                                          \
        rec++;                                                                                               \
        if ((CHECKED) && __builtin_expect(!VM_POP_FITS(sp, 4), 0)) {                                         \
            vm_error(rec->pc, "Stack underflow");                                                            \
            VM_STOP();                                                                                       \
        }                                                                                                    \
        VM_RETURN(sp);                                                                                       \
    }
L_LEAVE:
    if (__builtin_expect(!VM_POP_FITS(sp_now, 8), 0)) goto leave_checked;
    VM_LEAVE(false)
leave_checked:
    VM_LEAVE(true)

    // --- Leaving ---
budget_low:
    sp_now = R[VM_R_SP]; // (machine code that ran nothing may come here after moving it)
    if (int64_t(rec->pc) >= end_at) goto out_of_code;
    if (budget > 0) {
        // A fused group that does not fit the steps left: its first instruction alone.
        budget--;
        goto *labels[rec->single];
    }
    if (mode == VM_EXEC_MAIN) {
        vm_set_pc(rec->pc);
        if (vm_hooks.pump_messages) vm_hooks.pump_messages();
        vm_state.code = code;
        sp_now = R[VM_R_SP];
        budget = VM_PUMP_INTERVAL;
        VM_DISPATCH();
    }
    stop_at = rec->pc;
    goto advanced;
out_of_code:
    stop_at = rec->pc;
out_at_pc:
    if (mode == VM_EXEC_MAIN && budget == 0 && vm_hooks.pump_messages) {
        vm_set_pc(uint32_t(stop_at));
        vm_hooks.pump_messages();
    }
advanced:
    // The last instruction went through: PC moves on.
    vm_set_pc(uint32_t(stop_at));
    result = int32_t(stop_at - start_at);
    goto done;
bad_pc_dispatch : {
    // No record at pc (code not yet hot, or bytes that do not decode): the
    // code there runs decoded until it jumps to translated code.
    vm_cold_run run{code, t, end_at, budget, mode == VM_EXEC_MAIN, pc, 0, nullptr};
    vm_cold_end end = vm_exec_cold(run);
    budget = run.budget;
    pc = run.at;
    stop_at = run.at;
    sp_now = R[VM_R_SP];
    switch (end) {
        case VM_COLD_RECORD: rec = run.rec; VM_DISPATCH();
        case VM_COLD_END: stop_at = run.past; goto out_at_pc;
        case VM_COLD_SPENT: goto advanced;
        case VM_COLD_STOPPED: goto stopped;
        case VM_COLD_BAD: break;
    }
}
    // A step ended at a position whose bytes do not decode: the next step reports it.
    if (budget == 0 && mode != VM_EXEC_MAIN) goto advanced;
    if (budget == 0 && mode == VM_EXEC_MAIN) {
        vm_set_pc(pc);
        if (vm_hooks.pump_messages) vm_hooks.pump_messages();
        budget = VM_PUMP_INTERVAL;
    }
    vm_set_pc(pc);
    // Running off the end of the code is an ordinary stop.
    if (pc != uint32_t(code->length)) vm_error(pc, VM_INVALID);
    stop_at = pc;
stopped:
    vm_set_pc(uint32_t(stop_at));
    result = 0;
done:
    vm_translation_leave();
    VS->run_end_at = outer_end_at;
    return result;

#undef A
#undef B
#undef R
#undef stack_base
}

} // namespace

int32_t vm_step(byte_buffer *code)
{
    vm_state.code = code;
    if (!code) return 0;
    return vm_exec_loop(code, INT64_MAX / 4, VM_EXEC_STEP);
}

void vm_run_steps(byte_buffer *code, int64_t remaining)
{
    vm_state.code = code;
    if (!code || remaining <= 0) return;
    vm_exec_loop(code, remaining, VM_EXEC_BLOCK);
}

void vm_run_main(byte_buffer *code)
{
    vm_reset();
    vm_set_program_code(code);
    vm_main_begin();
    int64_t remaining = code ? code->length : 0;
    if (vm_hooks.pump_messages) vm_hooks.pump_messages();
    vm_state.code = code;
    if (code && remaining > 0) vm_exec_loop(code, remaining, VM_EXEC_MAIN);
    vm_main_end();
    vm_state.program_started = true;
    if (vm_hooks.program_started) vm_hooks.program_started();
}
