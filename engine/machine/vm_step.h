// The semantics of one instruction, shared by the single-step executor
// (vm_step.cpp), the interpreter's handlers (vm_interp.cpp) and the helpers
// machine code calls: what an instruction does is written once, there.
#pragma once
#include "engine/machine/opcodes.h"
#include "engine/machine/real_nan.h"
#include "engine/machine/vm.h"

#include <cstdint>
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
