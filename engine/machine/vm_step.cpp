// The semantics of one instruction (vm_execute: dispatch on the opcode,
// then on the type byte), with every check. The interpreter's generic
// handler runs it, specialised handlers and machine code call its helpers.
// Run-time errors log an "error: " line and stop the running block (the
// step returns 0 and PC stays where it was).
#include "engine/machine/vm_step.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/events.h"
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

} // namespace

void vm_error(uint32_t pc, const char *what)
{
    log_printf("error: @%08x %s%s\n", pc, what, vm_where(pc).text);
}

namespace
{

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
    switch (op) {
        case VM_ADD: *out = V(uint64_t(a) + uint64_t(b)); return VM_ARITH_OK;
        case VM_SUB: *out = V(uint64_t(a) - uint64_t(b)); return VM_ARITH_OK;
        case VM_MUL: *out = V(uint64_t(a) * uint64_t(b)); return VM_ARITH_OK;
        case VM_AND: *out = V(a & b); return VM_ARITH_OK;
        case VM_OR: *out = V(a | b); return VM_ARITH_OK;
        case VM_XOR: *out = V(a ^ b); return VM_ARITH_OK;
        case VM_DIV:
        case VM_MOD:
            if (vm_division_fails(a, b)) return b == 0 ? VM_ARITH_ZERO : VM_ARITH_OVERFLOW;
            *out = op == VM_DIV ? V(a / b) : V(a % b);
            return VM_ARITH_OK;
        case VM_SHL:
        case VM_SHR: *out = vm_shift(op == VM_SHL, a, b); return VM_ARITH_OK;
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
    wstring *s = wstring_joined(left, right);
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

// --- Comparisons ---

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
    if (m.property && m.property->handlers) fire_on_get_guarded(m.object, m.property);
}

void vm_member_written(const vm_member &m)
{
    if (!m.property) return;
    if (m.property->setter) m.property->setter(m.object);
    if (m.property->handlers) fire_on_set_guarded(m.object, m.property);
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

} // namespace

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
    void *slot = nullptr;
    if (kind == KIND_STRING) {
        slot = array_slot_by_key(array, reinterpret_cast<const wstring *>(uintptr_t(payload)), ins.b);
    } else if (integer || real) {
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
        slot = array_slot_by_index(array, key, ins.b);
    }
    vm_clear_register_hold(VM_R_SELF);
    vm_r(VM_R_SELF) = vm_address_of(slot ? slot : array_zero_slot());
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

void vm_native_hold_string(uint64_t r, uint64_t s)
{
    vm_hold_loaded(&vm_state, int32_t(r), reinterpret_cast<wstring *>(uintptr_t(s)));
}

void vm_native_store_string(uint64_t address, uint64_t s)
{
    vm_store_string_field(address, reinterpret_cast<wstring *>(uintptr_t(s)));
}

void vm_strings_add(int32_t a, int32_t b)
{
    vm_add_string_register(a, b);
}

void vm_number_to_string(int32_t a, int32_t kind)
{
    vm_convert_register(a, kind, OP_TO_STRING);
}
