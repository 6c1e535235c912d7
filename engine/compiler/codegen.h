// Register allocation and code generation: one recursive walk over the typed
// syntax tree that writes virtual machine instructions into a code buffer.
//
// Top-level statements become straight-line code; each method, event handler
// and class initializer is written in place behind a jump that skips it and
// is entered by OP_CALL; timed statements become separate blocks scheduled
// by OP_SCHEDULE. Values live in the temporaries r8-r63 (every node records
// its register in `reg`; register 0 means the value is zero, so zero
// literals and missing values cost nothing); variables live in the static
// areas (r3, r4) and the method frame (r5).
//
// Method frames: OP_CALL pushes the 4-byte return position; the prologue
// pushes r5 as uint32 and sets r5 = r7, so the saved frame base is at
// r5 + 0, the return position at +4, the last parameter at +8 and the
// result slots above the parameters. r5 and r7 are moved with 32-bit
// arithmetic, which keeps their upper halves because the machine's value
// stack never crosses a 4 GiB boundary (vm.h).
//
// Timed blocks: a block written in a method is queued with a copy of the
// method's frame (vm.h), so it reads the values its parameters and locals
// had when it was scheduled. `at` and `in` blocks are scheduled once per time. An
// `every N` block starts by scheduling its own next run N after the clock
// of the run, and the statement schedules the first run N after it runs
// (OP_EVERY would make the first run due at the absolute time N).
//
// Constructs without a plain meaning are compile errors that name them:
// label, resume, yield, package and permission bodies, absorb and public
// declarations, exitloop outside a loop, a loop over values that are not a
// range, a braced list assigned to anything but an array variable, a range
// outside a loop or case.
//
// Any error counted while generating (for instance "all registers used")
// makes compile_generate_code fail: the code appended by the call is cut
// off again, so a failed compile never leaves runnable code behind.
#pragma once
#include "engine/buffer.h"
#include "engine/machine/classes.h"
#include "engine/machine/opcodes.h"
#include "engine/machine/types.h"

#include <cstdint>

struct syntax_node;
struct symbol_record;

// First and last temporary register given out by the allocator.
constexpr uint8_t CODEGEN_FIRST_TEMP = 8;
constexpr uint8_t CODEGEN_LAST_TEMP = 63;
constexpr uint8_t CODEGEN_SELF_REGISTER = 6; // current object / member base

// The attach-child native of object declarations: pops an object and then
// a parent and adds the object to the parent's children. While it is null
// the `add` method of class object serves (it does exactly that); without
// either, declared objects are created and stored but attached to nothing.
extern native_function codegen_attach_child_native;

// The lowest free register of r8-r63, marked as holding the type. When none
// is free: "%s(%d) : error: all registers used" (empty file name, line -1,
// reported once per compile_generate_code), one error counted, register 0.
uint8_t codegen_alloc_register(type_id type);
// Frees r8-r63; r0-r7 are never freed.
void codegen_free_register(uint8_t reg);

// Forgets the remembered load of r6 (for callers that append code to a
// buffer whose earlier code may have run, such as eval).
void codegen_reset_peephole();

// Operands beyond opcode, type and registers; which ones an opcode reads
// follows its layout (opcodes.h).
struct codegen_operands {
    int32_t k = 0;        // memory offset, property atom, branch distance or key; OP_NEW: tag atom
    uint64_t imm = 0;     // immediate payload of the type's kind; OP_CALL_NATIVE: the address
    int32_t class_id = 0; // OP_NEW
    uint8_t time_reg = 0; // OP_TWEEN, OP_SET_AT
};

// Appends one instruction to the current code buffer, the type id written
// as its value kind. Keeps the load peephole: an OP_LOAD_MEM into r6 from
// the same static or frame location as the remembered one is skipped (and
// answers -1). Returns the instruction's position.
int32_t codegen_emit(uint8_t op, type_id type, uint8_t a, uint8_t b, const codegen_operands &operands = {});

// Converts the node's register in place to the kind of the type (nothing for
// register 0, type 0, equal kinds, or object and array targets) and gives
// the node that type.
void codegen_convert(syntax_node *node, type_id type);
// Readies a binary operation: a zero left operand takes the right's register
// (commutative) or a fresh one set from r0; both are converted to the
// promoted kind of the two.
void codegen_prepare_operands(syntax_node *left, syntax_node *right, bool commutative);
// Readies && || and xor: both operands made bool (OP_SET_NE against r0).
void codegen_prepare_bool_operands(syntax_node *left, syntax_node *right, bool commutative);

// Generates the node and its subtree; returns the node.
syntax_node *codegen_node(syntax_node *node);
// Value of a name, member chain, field access or indexed name into a
// register (objects at the head of a chain go to r6).
syntax_node *codegen_member_value(syntax_node *node);

// Where an assignment stores: base register and offset (or, for base r6 and
// a non-zero offset, the name atom of a property accessed by name).
struct codegen_address {
    type_id type;
    uint8_t base;
    int32_t offset;
};
codegen_address codegen_member_address(syntax_node *node);

// Element of the array at [base + offset] (r6: the array member of the
// object in r6, accessed by name) read into a register, or its address
// (r6, 0) with missing elements created.
void codegen_array_element(syntax_node *node, uint8_t base, int32_t offset);
codegen_address codegen_array_element_address(syntax_node *node, uint8_t base, int32_t offset);

// Pushes one argument converted to the parameter type; gives the type pushed.
type_id codegen_push_argument(syntax_node *argument, type_id parameter_type);

// Assignment of the values already generated to the targets of an
// assignment node; one value to one target.
void codegen_assignment(syntax_node *assignment);
void codegen_store_target(syntax_node *target, syntax_node *value, int32_t assign_op);

// Timing clauses: schedules the block at block_position for the time node,
// with a copy of the frame of that layout (vm_frame_layout; 0: no frame);
// a timed store of one value to one target.
void codegen_schedule_block(syntax_node *time, int32_t timing_op, int32_t block_position,
                            uint32_t frame_layout);
void codegen_timed_store(syntax_node *target, syntax_node *value, syntax_node *time, int32_t timing_op,
                         int32_t tween_mode, int32_t assign_op);

// The compile driver's code step: clears the register table, makes the
// buffer current, generates the root after the buffer's present content,
// patches the calls to methods written later. False when an error was
// counted (the appended code is then removed again).
bool compile_generate_code(syntax_node *root, byte_buffer *code);

// The code buffer a method's code was written to (null while it has none).
byte_buffer *codegen_method_code(const symbol_record *method);
