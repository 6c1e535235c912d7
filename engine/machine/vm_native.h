// Machine code for hot loops and methods: a loop whose records are all
// plain register and memory instructions, pushes (of strings too), pops,
// moves of the stack pointer, calls of natives (through the interpreter's
// own way of calling them) and calls of methods (their code called from
// the loop's, each stretch testing the budget for itself), and strings
// loaded, stored, popped, compared, joined and made of numbers as the
// interpreter's handlers do it (with calls of methods, every register the
// code writes drops its hold, and a call is made only while no register
// holds a string),
// and a method whose records are those, and returns, is compiled once, when its segment is
// translated, into x86-64 or AArch64 code that runs it with every store its steps
// make, in their order. The executor enters it at the first record (a
// method's also where its calls return to, so that code its callers left at
// a pump goes on as machine code) and gets
// back the record to go on at, not yet run: the first again (or, in a
// method, the first of a stretch) when the steps left before a pump do not
// cover it, an instruction that would fail (a null base, a stack that has
// no room, a division by zero or one that overflows), a branch leaving the loop, a return to code the
// method's code was not called from (unless the record the executor keeps
// for that return enters a method's code after its call: the code goes on
// there), a call of code that has none. Stretches longer than 16
// instructions test the steps every 16. On other machines nothing is
// compiled and the code runs as records.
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
    VM_NO_DIV, // integers leave at a zero divisor and at the most negative value over -1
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
    VM_NO_CONVERT, // a = kind(from kind of a), from an integer kind or a real
    VM_NO_JUMP,
    // The stack (a RET in methods only).
    VM_NO_PUSH,       // push a (the kind's width)
    VM_NO_PUSH_IMM,   // push imm
    VM_NO_POP,        // pop into a
    VM_NO_SP_MOVE,    // sp = b (the low 32 bits for a 32-bit kind)
    VM_NO_SP_ADD_IMM, // sp = b +/- imm (likewise)
    VM_NO_SP_SUB_IMM,
    VM_NO_CALL, // push imm (the return position), run the callee's code
    VM_NO_RET,  // pop the return position
    VM_NO_MOD,  // a %= b, integers (leaves as DIV does)
    VM_NO_NEG,  // a = -a (integers wrap; a real's sign bit turns, a NaN's too)
    VM_NO_NOT,  // a = ~a, integers
    // The interpreter's own step of the record (site.step), for an
    // instruction that writes a number into a (r6 for an array's element)
    // and cannot fail: conversions from reals and strings, shifts, the
    // remainder of reals, an object made, an array's element by a real or
    // string key, an address by name through r6 (tested first); and a
    // string added to a field through a base (tested first), which writes
    // no register (a is r0), as the plain form of an address writes none.
    VM_NO_STEP,
    // r6 = the slot of the element of the ARRAY in r6 by the integer key in
    // a (of the kind), b the flags: through site.index, the element access
    // the interpreter's handlers call.
    VM_NO_INDEX,
    // A string instruction (LOAD_MEM or STORE_MEM through a base register,
    // LOAD_IMM, POP, a comparison, a join, a number's text) of the record's
    // instruction, as the interpreter's handlers run it (the common cases
    // inline, the others through vm_step.h's helpers); the code leaves,
    // having run nothing, at a null base.
    VM_NO_STRING,
    // A native call of the record (site.native, as the interpreter's handler
    // makes it): after it every register may have changed; the code leaves
    // where the helper answers a record (the native stopped the run, or left
    // a string held in a register the code writes without dropping holds).
    VM_NO_NATIVE,
    // A string pushed from a or as the immediate, its slot taking a
    // reference.
    VM_NO_PUSH_STRING,
};

// One instruction of a loop as the executor's handler for it runs it alone.
struct vm_native_ins {
    uint8_t op;   // vm_native_op
    uint8_t kind; // vm_native_kind of the operation (the target's for a conversion)
    uint8_t from; // a conversion's source kind (an integer kind)
    uint8_t a, b;
    int32_t k;
    uint64_t imm;   // raw little-endian payload, as the record's
    int32_t target; // a branch's: index of its target in the code, -1 outside it (a call: 0 for itself)
    bool narrow;    // a stack pointer move of a 32-bit kind
    // A load, store or change in memory of a property by name: the base
    // is the field site.field finds for the object in r6 and the record.
    bool by_name;
    const void *call; // a call's, a step's or a by-name access's own record (where a call's target's record
                      // is found when it runs); a STRING's instruction
    bool holds;       // a STRING that leaves register a holding a string (a load)
    // A STRING running the instruction and the two after it (two strings
    // loaded and compared, records record_bytes apart); the two are NOPs.
    bool group;
    // A STRING's load or store of a property by name through r6 (by_name
    // set): its own record, whose cached property finds the field.
    const void *record;
    // A STEP whose instruction goes through base register b: the code
    // leaves at a null one, having run nothing.
    bool base_first;
};

// How a method's code reaches its records: the record of instruction i is
// at first + i * record_bytes; a call finds its target's record at
// target_at in its own (null until known), finds out whether it has code by
// that record's handler (routine_handler) and finds the code by its word at
// then_at. A STEP runs its record through `step`, an INDEX finds its slot
// through `index` (the array in r6, the key widened to 64 bits, the flags;
// the answer is r6's new value), a by-name access its field through
// `field` (its record, the object; 0 where the interpreter's handler would
// take its generic way, which the code then leaves to).
struct vm_native_site {
    const uint8_t *first = nullptr;
    uint32_t record_bytes = 0;
    uint32_t handler_at = 0, then_at = 0, target_at = 0;
    const void *routine_handler = nullptr;
    void (*step)(const void *record) = nullptr;
    uint64_t (*index)(uint64_t array, int64_t key, int32_t flags) = nullptr;
    uint64_t (*field)(const void *record, uint64_t object) = nullptr;
    // Calls the native of a CALL_NATIVE record; null to go on, else the
    // record to go on at (registers in `unheld` holding strings after it:
    // the record after the call's).
    const void *(*native)(const void *record, uint64_t unheld) = nullptr;
    // Drops the hold of register r (before code writes a number into a
    // register a STRING of the loop may leave holding a string).
    void (*release)(int32_t r) = nullptr;
    // The register file's hold slots (a null word: no string held).
    void *const *holds = nullptr;
    // Where a return the code was not called for goes back to: the
    // executor's cache of return records by the stack position's distance
    // from the stack's base (return_stride bytes each, the record and the
    // translation generation it holds for), the generation now, and the
    // byte offset of a record's position.
    const uint8_t *returns = nullptr;
    uint32_t return_stride = 0, pc_at = 0;
    const uint64_t *returns_generation = nullptr;
    // What `field` answers at once while the record's cached property
    // holds (its class and the registry's generation the object's and the
    // current, no event bindings, no setter for a store): the object plus
    // the property's offset. Byte offsets in the record, the object and
    // the property, and the generation's address.
    struct field_cache {
        uint32_t type_at = 0, generation_at = 0, property_at = 0; // the record's
        uint32_t object_type_at = 0;                              // the object's
        uint32_t handlers_at = 0, setter_at = 0, offset_at = 0;   // the property's
        const uint32_t *generation = nullptr;
    } cache;
};

// A compiled loop or method: the code for its records, entered at the first.
// A method's code may also be entered where a call in it returns to (the
// executor returning there, its callers' code left at a pump): each such
// place is a loop record of its own that shares the method's code, with
// `inner` where that code goes on and no `routine` (no call enters there).
struct vm_native_loop {
    void *code = nullptr;  // entered from the executor
    void *inner = nullptr; // a method's: entered from another method's code (or the executor's)
    uint64_t code_bytes = 0;
    bool routine = false;           // a method (else a loop)
    int64_t last_pc = 0;            // position of its last instruction
    uint64_t writes = 0;            // the registers its instructions write, a bit each
    vm_native_loop *next = nullptr; // the segment's next loop
    int32_t resumed_at = -1;        // a return position's: index of its instruction in the method
};

// The places a method's code may be entered after its calls, each in the
// list after the method's own (`next`, up to one with no resumed_at).
// Compiles the loop (ins[count - 1] is a JUMP to index 0, or a BEQ or BNE
// to it for a loop tested at its end, going on after it; other branches
// go forward, to index 0, out of the loop or back inside it: a loop in the
// loop) or, with `routine`, the
// method (its instructions up to the end of its segment); null when an
// instruction cannot be compiled, memory runs out or this machine has no
// compiler. `last_pc` is the position of the last instruction.
vm_native_loop *vm_native_compile(const vm_native_ins *ins, int32_t count, bool routine,
                                  const vm_native_site &site, int64_t last_pc);
// Frees a list of loops (a segment's).
void vm_native_free(vm_native_loop *list);
// What the code reads of the executor's state.
struct vm_native_context {
    int64_t budget;       // steps left before a pump: taken down by the instructions run
    uint64_t stack_base;  // the running executor's
    int64_t run_end_at;   // position where the run ends
    const void *enter_at; // a method's: where its code is entered (the loop's inner)
};
// Runs the code over the register file (a loop while the budget covers a
// whole pass); answers the record to go on at, with its lowest bit set for
// a method's return that the code left to the executor (it goes back to
// code that was not called from the method's code).
const void *vm_native_run(const vm_native_loop *loop, uint64_t *registers, vm_native_context *context);

// Loops compiled and runs of their code so far, and whether loops are
// compiled at all (tests of the executor's own handlers for loops turn it
// off).
extern int64_t vm_native_compiled;
extern int64_t vm_native_runs;
extern bool vm_native_enabled;
