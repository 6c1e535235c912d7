// Machine code for hot loops: a loop whose records are all plain register
// and memory instructions (no call, no stack, no string) is compiled once,
// when its segment is translated, into x86-64 code that runs its passes
// with every store its steps make, in their order. The executor enters it
// at the loop's first record and gets back the record to go on at: the
// loop's first again when the steps left before a pump do not cover a
// whole pass, an instruction that would fail (a null base), or a branch
// leaving the loop, none of them run yet. On other machines nothing is
// compiled and the loops run as records.
#pragma once
#include <cstdint>

// Number kinds in the order of the value kinds int8 ... real64.
enum vm_native_kind : uint8_t {
    VM_NK_I8,
    VM_NK_I16,
    VM_NK_I32,
    VM_NK_I64,
    VM_NK_U8,
    VM_NK_U16,
    VM_NK_U32,
    VM_NK_U64,
    VM_NK_F32,
    VM_NK_F64,
};

enum vm_native_op : uint8_t {
    VM_NO_NOP,
    VM_NO_LOAD_IMM,  // a = imm
    VM_NO_MOVE,      // a = b
    VM_NO_LOAD_MEM,  // a = [b + k]
    VM_NO_STORE_MEM, // [a + k] = b
    VM_NO_ADD,       // a op= b
    VM_NO_SUB,
    VM_NO_MUL,
    VM_NO_DIV, // reals only
    VM_NO_AND,
    VM_NO_OR,
    VM_NO_XOR,
    VM_NO_ADD_IMM, // a = b +/- imm
    VM_NO_SUB_IMM,
    VM_NO_SET_EQ, // low byte of a = (a cmp b)
    VM_NO_SET_NE,
    VM_NO_SET_LT,
    VM_NO_SET_LE,
    VM_NO_SET_GT,
    VM_NO_SET_GE,
    VM_NO_BEQ, // to target when a == b (integers)
    VM_NO_BNE,
    VM_NO_INC_MEM, // [a + k] op= 1 or b
    VM_NO_DEC_MEM,
    VM_NO_ADD_MEM,
    VM_NO_SUB_MEM,
    VM_NO_CONVERT, // a = kind(from kind of a), from an integer kind
    VM_NO_JUMP,
};

// One instruction of a loop as the executor's handler for it runs it alone.
struct vm_native_ins {
    uint8_t op;   // vm_native_op
    uint8_t kind; // vm_native_kind of the operation (the target's for a conversion)
    uint8_t from; // a conversion's source kind (an integer kind)
    uint8_t a, b;
    int32_t k;
    uint64_t imm;   // raw little-endian payload, as the record's
    int32_t target; // a branch's: index of its target in the loop, -1 outside it
};

// A compiled loop: code for records first .. first + count - 1, the last
// being the jump back to the first.
struct vm_native_loop {
    void *code = nullptr;
    uint64_t code_bytes = 0;
    int32_t count = 0;
    uint64_t writes = 0;            // the registers its instructions write, a bit each
    vm_native_loop *next = nullptr; // the segment's next loop
};

// Compiles the loop (ins[count - 1] is a JUMP to index 0, other branches
// go forward or to index 0 or out of the loop); null when an instruction
// cannot be compiled, memory runs out or this machine has no compiler.
vm_native_loop *vm_native_compile(const vm_native_ins *ins, int32_t count);
// Frees a list of loops (a segment's).
void vm_native_free(vm_native_loop *list);
// Runs passes from the loop's first instruction over the register file
// while *budget covers a whole pass; answers the index of the instruction to
// go on at, with *budget less the instructions run.
int32_t vm_native_run(const vm_native_loop *loop, uint64_t *registers, int64_t *budget);

// Loops compiled and runs of their code so far, and whether loops are
// compiled at all (tests of the executor's own handlers for loops turn it
// off).
extern int64_t vm_native_compiled;
extern int64_t vm_native_runs;
extern bool vm_native_enabled;
