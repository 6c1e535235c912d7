// The semantics of one instruction, shared by the single-step executor
// (vm_step.cpp), the interpreter's handlers (vm_interp.cpp) and the helpers
// machine code calls: what an instruction does is written once, there.
#pragma once
#include "engine/machine/opcodes.h"
#include "engine/machine/real_nan.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

struct property_descriptor;

inline uint64_t &vm_r(int32_t r)
{
    return vm_state.registers[r];
}

inline uint64_t vm_address_of(const void *p)
{
    return uint64_t(reinterpret_cast<uintptr_t>(p));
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

// An integer division or remainder that cannot be taken: by zero, or the
// most negative value of a 32- or 64-bit signed kind by -1 (smaller kinds
// are divided widened, and wrap).
template <typename V>
inline bool vm_division_fails(V a, V b)
{
    if (b == 0) return true;
    if constexpr (std::is_signed_v<V> && sizeof(V) >= 4)
        return a == std::numeric_limits<V>::min() && b == V(-1);
    return false;
}

// a << b or a >> b of an integer kind: up to 32 bits the count is taken
// modulo 32 on the value widened to 32 bits; 64-bit kinds as op_shl and
// op_shr shift them.
template <typename V>
inline V vm_shift(bool left, V a, V b)
{
    if constexpr (sizeof(V) == 8) {
        uint64_t r = 0;
        constexpr int32_t kind = std::is_signed_v<V> ? KIND_INT64 : KIND_UINT64;
        if (left)
            op_shl(&r, uint64_t(a), uint64_t(b), kind);
        else
            op_shr(&r, uint64_t(a), uint64_t(b), kind);
        return V(r);
    } else {
        uint32_t count = uint32_t(std::make_unsigned_t<V>(b)) % 32;
        if (left) return V(uint32_t(a) << count);
        if constexpr (std::is_signed_v<V>)
            return V(int32_t(a) >> count);
        else
            return V(uint32_t(a) >> count);
    }
}

enum vm_compare : int32_t { VM_EQ, VM_NE, VM_LT, VM_LE, VM_GT, VM_GE };

template <typename V>
inline bool vm_compare_values(vm_compare c, V a, V b)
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

// Logs "error: @PC WHAT" with where the instruction was compiled from.
[[gnu::noinline, gnu::cold]] void vm_error(uint32_t pc, const char *what);

inline const char *const VM_INVALID = "Invalid instruction";
inline const char *const VM_BEFORE_INSTANTIATION = "Probable access of object property before instantiation";

// Strings in registers and fields, as the interpreter's string handlers
// and the helper machine code calls keep them. References as
// vm_string_ref and vm_string_unref keep them, inline: only the last
// reference's free is a call.
inline void vm_ref_inline(wstring *s)
{
    if (s) s->refcount++;
}
inline void vm_unref_inline(wstring *s)
{
    if (!s) return;
    if (__builtin_expect(s->refcount <= 1, 0))
        wstring_free(s);
    else
        s->refcount--;
}
// Register r takes s and holds it (the new reference before the old one is
// dropped, so reloading the string held already never frees it).
inline void vm_hold_loaded(vm_machine *m, int32_t r, wstring *s)
{
    m->registers[r] = uint64_t(uintptr_t(s));
    wstring *old = m->holds[r];
    if (s == old) return;
    vm_ref_inline(s);
    m->holds[r] = s;
    m->held_count += int32_t(s != nullptr) - int32_t(old != nullptr);
    vm_unref_inline(old);
}
// Register r's hold dropped (inline, for handlers whose registers hold
// strings more often than not).
inline void vm_drop_string_hold(vm_machine *m, int32_t r)
{
    wstring *s = m->holds[r];
    if (!s) return;
    m->holds[r] = nullptr;
    m->held_count--;
    vm_unref_inline(s);
}
// The string field at the address takes s: the field owns a reference. A
// string slot of the value stack owns its reference too: the code
// generator zeroes a frame's string locals at entry, and the slots of
// pushed values hold the reference the push took.
inline void vm_store_string_field(uint64_t address, wstring *s)
{
    wstring *old;
    memcpy(&old, reinterpret_cast<const void *>(uintptr_t(address)), sizeof old);
    if (s == old) return;
    vm_ref_inline(s);
    memcpy(reinterpret_cast<void *>(uintptr_t(address)), &s, sizeof s);
    vm_unref_inline(old);
}
// A comparison of strings: equality by wstring_equals, order by
// wstring_compare.
[[gnu::always_inline]] inline bool vm_string_flag(vm_compare c, const wstring *x, const wstring *y)
{
    if (c == VM_EQ) return wstring_equals(x, y);
    if (c == VM_NE) return !wstring_equals(x, y);
    return vm_compare_values(c, wstring_compare(x, y), 0);
}
// The comparison of a SET_EQ ... SET_GE opcode.
inline vm_compare vm_compare_of(uint8_t op)
{
    return op == OP_SET_EQ   ? VM_EQ
           : op == OP_SET_NE ? VM_NE
           : op == OP_SET_LT ? VM_LT
           : op == OP_SET_LE ? VM_LE
           : op == OP_SET_GT ? VM_GT
                             : VM_GE;
}
// LOAD_MEM_S x, [p]; LOAD_MEM_S y, [q]; SET_cmp_S x, y as one (y's load not
// based on x): x's register takes the flag over x's upper bytes without
// holding x in between (its field keeps it), y's holds y as its load
// leaves it. False, having done nothing, when either base is null.
[[gnu::always_inline]] inline bool vm_load_compare_strings(vm_machine *m, const opcode_instruction &load_x,
                                                           const opcode_instruction &load_y, vm_compare c)
{
    const uint64_t base_x = m->registers[load_x.b], base_y = m->registers[load_y.b];
    if (__builtin_expect(base_x == 0 || base_y == 0, 0)) return false;
    const wstring *x;
    wstring *y;
    memcpy(&x, reinterpret_cast<const void *>(uintptr_t(base_x + uint64_t(int64_t(load_x.k)))), sizeof x);
    memcpy(&y, reinterpret_cast<const void *>(uintptr_t(base_y + uint64_t(int64_t(load_y.k)))), sizeof y);
    vm_drop_string_hold(m, load_x.a);
    vm_hold_loaded(m, load_y.a, y);
    const bool flag = vm_string_flag(c, x, y);
    m->registers[load_x.a] = (uint64_t(uintptr_t(x)) & ~uint64_t(0xff)) | uint64_t(flag ? 1 : 0);
    return true;
}
// ADD of strings (r[a] += r[b]) and TO_STRING of a number kind (r[a] =
// the text of its value) as steps run them, for the interpreter's own
// handlers of them: neither fails nor logs.
void vm_strings_add(int32_t a, int32_t b);
void vm_number_to_string(int32_t a, int32_t kind);
// The slow ways of machine code's own string paths (a reference that may
// be the last, a null string): register r holds s as vm_hold_loaded
// leaves it, the field at the address takes s as vm_store_string_field.
void vm_native_hold_string(uint64_t r, uint64_t s);
void vm_native_store_string(uint64_t address, uint64_t s);

// The property `name` of objects of class `type`, through a cache that
// holds while the class registry's generation stays the same.
property_descriptor *vm_find_property_cached(int32_t name, int32_t type);
// r6 = the element slot of the ARRAY in r6 for the key in r[a].
bool vm_exec_index(const opcode_instruction &ins, uint32_t pc);
// Executes one decoded instruction; *advance starts as its length.
bool vm_execute(const opcode_instruction &ins, uint32_t pc, byte_buffer *code, int32_t *advance);
// After an instruction: a refused push or pop, or a stack pointer outside
// the stack, stops the block with the stack pointer it had before.
bool vm_stack_checked(uint32_t pc, uint64_t sp_before);
