// The semantics of one instruction, shared by the single-step executor
// (vm_step.cpp), the interpreter's handlers (vm_interp.cpp) and the helpers
// machine code calls: what an instruction does is written once, there.
#pragma once
#include "engine/machine/opcodes.h"
#include "engine/machine/real_nan.h"
#include "engine/machine/vm.h"

#include <cstdint>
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
// The slot a missing array row reads from (zero).
void *vm_zero_slot();
// r6 = the element slot of the ARRAY in r6 for the key in r[a].
bool vm_exec_index(const opcode_instruction &ins, uint32_t pc);
// Executes one decoded instruction; *advance starts as its length.
bool vm_execute(const opcode_instruction &ins, uint32_t pc, byte_buffer *code, int32_t *advance);
// After an instruction: a refused push or pop, or a stack pointer outside
// the stack, stops the block with the stack pointer it had before.
bool vm_stack_checked(uint32_t pc, uint64_t sp_before);
