// The script virtual machine: its register file, the value stack with the
// typed push and pop operations natives use, the string hold slots, the
// services other modules lend it, and the ways the runtime enters compiled
// code (the main program, handler blocks and script events).
//
// There is one machine per process; it belongs to the main thread.
//
// Registers are 8 bytes. A value of a narrower kind sits in the low bytes
// and the bytes above it keep what they held. References (strings, variants,
// objects) are native pointers and fill all 8 bytes.
//
// The value stack is 8,192 bytes growing downwards; values are packed at
// their size (1, 2, 4 or 8 bytes; references 8), with no alignment or tag.
// The whole stack lies inside one 16 KB-aligned block, so code that moves
// r5 and r7 with 32-bit arithmetic keeps their upper halves valid.
//
// Strings are wstrings counted through byte_buffer::refcount: a register
// holds one reference through its hold slot, a field owns one, a string
// pushed for a native is one the native owns, and a code buffer owns one on
// each of its string immediates. Dropping the last reference frees it.
#pragma once
#include "engine/buffer.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct variant_record;
struct syntax_node;
struct vm_frame_copy;

constexpr int32_t VM_REGISTER_COUNT = 64;
constexpr int32_t VM_STACK_SIZE = 8192;
constexpr int32_t VM_STATIC_AREA_SIZE = 32768;
constexpr int32_t VM_PUMP_INTERVAL = 1024; // steps of the main program between message pumps

// Registers with fixed roles.
enum : uint8_t {
    VM_R_ZERO = 0,    // always zero
    VM_R_CLOCK = 1,   // virtual-machine clock in milliseconds (32 bits)
    VM_R_PC = 2,      // byte offset of the instruction in the current code buffer (32 bits)
    VM_R_STATIC1 = 3, // static area 1: variables of the top-level code
    VM_R_STATIC2 = 4, // static area 2: variables of define and instance bodies
    VM_R_FRAME = 5,   // frame pointer of the running method
    VM_R_SELF = 6,    // the object whose members are accessed by name
    VM_R_SP = 7,      // stack pointer
    VM_R_FIRST_TEMP = 8,
};

// vm_machine::stack_fault
enum : uint8_t {
    VM_STACK_OK = 0,
    VM_STACK_OVERFLOW = 1,  // a push found no room
    VM_STACK_UNDERFLOW = 2, // a pop found nothing
};

struct vm_machine {
    uint64_t registers[VM_REGISTER_COUNT];
    wstring *holds[VM_REGISTER_COUNT]; // the string each register holds a reference on, or null
    int32_t held_count;                // hold slots in use, so a handler run skips empty ones
    byte_buffer *code;                 // code buffer being executed (set by every step)
    byte_buffer *program;              // the program's code buffer: where handlers' code lives
    bool program_started;              // set once the top-level code has finished
    uint8_t stack_fault;               // a push or pop that did not fit; the step reports it
    // The running executor's bounds, read by its handlers: the stack's base
    // and the position where its run ends (a run inside a native called
    // from it sets its own end and puts the outer one back).
    uint64_t run_stack_base;
    int64_t run_end_at;
};
extern vm_machine vm_state;

// What a handler run saves: the whole register file, the hold slots (only
// when one held a string: a caller holding none has nothing to put back)
// and the current code buffer.
struct vm_saved_state {
    uint64_t registers[VM_REGISTER_COUNT];
    wstring *holds[VM_REGISTER_COUNT];
    byte_buffer *code;
    int32_t held_count; // hold slots in use at the save; holds[] is filled only when not 0
};

// Variant operations the machine calls for kind 13 (engine/machine/variant,
// by these numbers). Each binary or unary operation returns a new variant; the
// comparisons answer true or false. Null operands stand for the default variant.
enum vm_variant_binary_op : int32_t {
    VM_VARIANT_ADD,
    VM_VARIANT_SUB,
    VM_VARIANT_MUL,
    VM_VARIANT_DIV,
    VM_VARIANT_MOD,
    VM_VARIANT_SHL,
    VM_VARIANT_SHR,
    VM_VARIANT_AND,
    VM_VARIANT_OR,
    VM_VARIANT_XOR,
    VM_VARIANT_BINARY_COUNT,
};
enum vm_variant_compare_op : int32_t {
    VM_VARIANT_LT,
    VM_VARIANT_LE,
    VM_VARIANT_EQ,
    VM_VARIANT_NE,
    VM_VARIANT_COMPARE_COUNT,
};

// Services of modules on higher floors (the library, the host), each
// installed by its owner; the machine calls its own folder's modules
// directly. A service left null means: tweens, the message pump and the
// start notice do nothing.
struct vm_hook_table {
    // Tweens: the field [r[reg] + k] (by property name when reg is r6 and k
    // is not 0) of the kind moves to value by the due time; mode 1
    // interpolates, 0 sets it when due.
    void (*tween_start)(int32_t reg, int32_t k, int32_t kind, uint64_t value, uint32_t due, int32_t mode);

    // Host: lets the window handle its pending messages.
    void (*pump_messages)();
    // Host: the top-level code has finished (the system object stores its start time).
    void (*program_started)();
};
extern vm_hook_table vm_hooks;

// --- Typed stack operations (natives and the machine) ---
// A push that does not fit and a pop from an empty stack change nothing,
// set vm_state.stack_fault and (pops) answer zero; the running step then
// stops the block with an error line.

// Raw forms by size (1, 2, 4 or 8 bytes); false on a fault.
bool vm_push_bytes(const void *value, int32_t size);
bool vm_pop_bytes(void *value, int32_t size);

// The stack occupies the first half of a 16 KB-aligned block, so its whole
// range [base, top] shares the upper 32 bits of its addresses.
constexpr int32_t VM_STACK_BLOCK = 2 * VM_STACK_SIZE;
extern uint8_t vm_stack_block[VM_STACK_BLOCK];
// Bounds of the stack: r7 lies in [vm_stack_base(), vm_stack_top()].
inline uint64_t vm_stack_base()
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(vm_stack_block));
}
inline uint64_t vm_stack_top()
{
    return vm_stack_base() + uint64_t(VM_STACK_SIZE);
}

// The typed forms test the bounds here and leave the fault to the raw
// forms, out of line, so a native's pops and pushes cost a few
// instructions each.
template <typename V>
inline void vm_push_value(V v)
{
    uint64_t sp = vm_state.registers[VM_R_SP];
    // sp in [base + size, top], as one unsigned comparison.
    if (__builtin_expect(sp - vm_stack_base() - sizeof v > uint64_t(VM_STACK_SIZE) - sizeof v, 0)) {
        vm_push_bytes(&v, int32_t(sizeof v));
        return;
    }
    sp -= sizeof v;
    memcpy(reinterpret_cast<void *>(uintptr_t(sp)), &v, sizeof v);
    vm_state.registers[VM_R_SP] = sp;
}
template <typename V>
inline V vm_pop_value()
{
    V v;
    uint64_t sp = vm_state.registers[VM_R_SP];
    // sp in [base, top - size], as one unsigned comparison.
    if (__builtin_expect(sp - vm_stack_base() > uint64_t(VM_STACK_SIZE) - sizeof v, 0)) {
        vm_pop_bytes(&v, int32_t(sizeof v));
        return v;
    }
    memcpy(&v, reinterpret_cast<const void *>(uintptr_t(sp)), sizeof v);
    vm_state.registers[VM_R_SP] = sp + sizeof v;
    return v;
}

// clang-format off
inline void vm_push_int8(int8_t v) { vm_push_value(v); }
inline void vm_push_int16(int16_t v) { vm_push_value(v); }
inline void vm_push_int32(int32_t v) { vm_push_value(v); }
inline void vm_push_int64(int64_t v) { vm_push_value(v); }
inline void vm_push_uint8(uint8_t v) { vm_push_value(v); }
inline void vm_push_uint16(uint16_t v) { vm_push_value(v); }
inline void vm_push_uint32(uint32_t v) { vm_push_value(v); }
inline void vm_push_uint64(uint64_t v) { vm_push_value(v); }
inline void vm_push_real32(float v) { vm_push_value(v); }
inline void vm_push_real64(double v) { vm_push_value(v); }
inline void vm_push_string(wstring *v) { vm_push_value(v); } // takes no reference: the popping code holds it
inline void vm_push_object(object_header *v) { vm_push_value(v); }

inline int8_t vm_pop_int8() { return vm_pop_value<int8_t>(); }
inline int16_t vm_pop_int16() { return vm_pop_value<int16_t>(); }
inline int32_t vm_pop_int32() { return vm_pop_value<int32_t>(); }
inline int64_t vm_pop_int64() { return vm_pop_value<int64_t>(); }
inline uint8_t vm_pop_uint8() { return vm_pop_value<uint8_t>(); }
inline uint16_t vm_pop_uint16() { return vm_pop_value<uint16_t>(); }
inline uint32_t vm_pop_uint32() { return vm_pop_value<uint32_t>(); }
inline uint64_t vm_pop_uint64() { return vm_pop_value<uint64_t>(); }
inline float vm_pop_real32() { return vm_pop_value<float>(); }
inline double vm_pop_real64() { return vm_pop_value<double>(); }
inline object_header *vm_pop_object() { return vm_pop_value<object_header *>(); }
// clang-format on

void vm_string_unref(wstring *s);

// A string argument a native popped. It owns the reference the caller's push
// took and drops it when it goes out of scope, so the caller's variable is
// never freed or changed under it: the text reads as const, and only a named
// argument converts (a temporary would drop its reference at once). take()
// hands the reference to code that keeps the string.
struct vm_string_arg {
    explicit vm_string_arg(wstring *s) : s_(s) {}
    vm_string_arg(vm_string_arg &&other) noexcept : s_(other.s_) { other.s_ = nullptr; }
    vm_string_arg(const vm_string_arg &) = delete;
    vm_string_arg &operator=(const vm_string_arg &) = delete;
    vm_string_arg &operator=(vm_string_arg &&) = delete;
    ~vm_string_arg()
    {
        // vm_string_unref with its common case inline: only the last
        // reference's free is a call.
        if (s_ && s_->refcount > 1)
            s_->refcount--;
        else
            vm_string_unref(s_);
    }
    const wstring *get() const & { return s_; }
    const wstring *get() const && = delete;
    operator const wstring *() const & { return s_; }
    operator const wstring *() const && = delete;
    const wstring *operator->() const & { return s_; }
    // The caller's own string, for a method that is to change it in place
    // (every holder of it sees the change).
    wstring *shared() const & { return s_; }
    wstring *take()
    {
        wstring *s = s_;
        s_ = nullptr;
        return s;
    }

  private:
    wstring *s_;
};
// The string argument on top of the stack, its reference owned by the result.
inline vm_string_arg vm_pop_string()
{
    return vm_string_arg(vm_pop_value<wstring *>());
}

// --- Native calls (OP_CALL_NATIVE) ---

// The method of a native function whose receiver is an object (of a class
// derived from `object`, or an array), or null: a global function, a method
// of a value class, a native registered with different arguments or with a
// parameter of no type (its arguments' widths are the caller's), or none.
const method_descriptor *vm_native_method(native_function native);
// Calls the native. With m (vm_native_method of the native), a receiver on
// the stack that is null or a destroyed object never reaches it: the call
// does nothing and gives zero results (null, 0, an empty string), its
// arguments dropped and the strings among them released; a method that
// takes_null runs with a destroyed receiver replaced by null, one that
// takes_value with a receiver that is no object (a string) as it is. A live
// receiver not of the method's class (object_is_a) is refused the same way,
// with the line "error: Runtime type mismatch". Object arguments that name
// destroyed objects reach the native as null. Without m nothing is checked,
// so that call is made here; vm_call_native_checked makes the checks.
void vm_call_native_checked(native_function native, const method_descriptor *m);
inline void vm_call_native(native_function native, const method_descriptor *m)
{
    if (m) {
        vm_call_native_checked(native, m);
        return;
    }
    native();
    // Between two instructions: what names an object lies where the
    // machine's words are.
    object_release_unreached();
}

uint64_t vm_static_area(int32_t which); // 1 or 2

// --- Registers and string holds ---
inline uint32_t vm_pc()
{
    return static_cast<uint32_t>(vm_state.registers[VM_R_PC]);
}
// Writes the low 32 bits of r2 (inline: every native call sets it).
inline void vm_set_pc(uint32_t pc)
{
    memcpy(&vm_state.registers[VM_R_PC], &pc, sizeof pc);
}
inline uint32_t vm_clock()
{
    return static_cast<uint32_t>(vm_state.registers[VM_R_CLOCK]);
}
void vm_set_clock(uint32_t ms); // writes the low 32 bits of r1

// Takes one reference on the string in the register (if not null) and
// records it in the hold slot; the reference the slot had before is dropped.
void vm_hold_string(int32_t reg);
// Drops the hold slot's reference (freeing the string at its last) and
// clears the slot; an empty slot does nothing.
void vm_release_string(int32_t reg);
// Puts the string into the register and holds it.
void vm_set_string_register(int32_t reg, wstring *s);

// Reference counting of strings for natives and fields.
void vm_string_ref(wstring *s);   // one more reference (null does nothing)
void vm_string_unref(wstring *s); // one fewer; frees at the last (null does nothing)

// PC 0; every hold released and cleared; r5 and r7 to the top of the stack;
// r3 and r4 to the static areas; no stack fault.
void vm_reset();

// Saves registers, holds and the current code buffer; the saved holds move
// into the copy, so the code that runs next starts with empty hold slots.
void vm_save_state(vm_saved_state *saved);
// Releases the holds taken since the save and puts everything back.
void vm_restore_state(const vm_saved_state *saved);

// --- Entering compiled code ---

// The program's code buffer (vm_run_main sets it too).
void vm_set_program_code(byte_buffer *code);

// Runs code from entry as a block: saves the machine, pushes the object
// when with_object, pushes the code length as the return position, steps
// until the steps' advances add up to the rest of the code or a step
// returns 0, and restores the machine. Object releases are held while it
// runs (object_hold_releases), as they are during the top-level code.
void vm_run_code(byte_buffer *code, int32_t entry, object_header *object, bool with_object);
// The handler's code: its symbol's code offset in the program's code buffer.
void vm_run_block(const syntax_node *handler);
void vm_run_handler(const syntax_node *handler, object_header *object);
// Runs every script handler binding of the slot id along the class chain,
// base classes first, newest binding first within a class.
void vm_send(const class_record *cls, int32_t slot_id);

// The two ends of vm_run_main's run of the top-level code. The begin holds
// object releases: while script code runs, its registers and stack (untyped
// words) may name an object it destroys, so that object's memory must not
// go to a new one before the code is over. The end puts the stack back
// empty (r5 and r7 at its top, no fault), since the top-level code leaves
// no frame behind even when an error stopped it deep in a recursion, and
// lets the held releases go.
void vm_main_begin();
void vm_main_end();

// Clears what the machine's static areas and the frame copies of timed
// blocks still hold of released objects: each variable of an object type
// (any class or array type) whose slot holds one of the addresses becomes
// null. A slot that a variable of
// another type shares is left alone, since its bits may not be a
// reference. `released` is sorted ascending. The object module calls this
// when it gives the memory of every released object back, which never
// happens while script code runs, so registers and the stack hold no live
// word naming it then (inside a run only memory that no word names goes
// back, and nothing is cleared).
void vm_forget_objects(const uint64_t *released, size_t count);
// Calls f on every span of memory where words of script code may lie that
// name objects, whatever their types: the registers, the whole stack, both
// static areas and the saved frames' bytes (object_release_unreached).
void vm_each_script_span(void (*f)(const uint8_t *bytes, size_t size, void *context), void *context);

// --- Frames of timed blocks ---
//
// A timed block written inside a method reads the method's parameters and
// locals through r5 when it runs, long after the method returned and its
// frame was overwritten. So the block is queued with a copy of the frame
// made when it is scheduled (the values its variables have then), and runs
// with r5 on that copy laid out on the stack as the frame was. The code
// generator describes each method's frame once: its bytes below and above
// r5 and the slots among them that hold strings and objects (of the
// variables the block can name). A copy holds one reference on each of its
// strings, and its object slots are cleared with the static variables when
// the objects they name are released, so a copy never names a freed string
// or a newer object.

struct vm_frame_reference {
    int32_t offset; // from r5
    uint8_t kind;   // KIND_STRING or KIND_OBJECT
};
// The id (1 or more) of the frame layout: the same layout gives the same
// id, so code compiled again (eval) adds none. 0 when the layout is not
// sound (negative sizes, a frame larger than the stack, a slot outside it).
uint32_t vm_frame_layout(int32_t below, int32_t above, const vm_frame_reference *references, int32_t count);
// A copy of the running frame [r5 - below, r5 + above) by the layout, its
// strings referenced; null for an unknown layout or a frame that does not
// lie on the stack.
vm_frame_copy *vm_frame_capture(uint32_t layout);
// Drops the copy's string references and frees it (null does nothing).
void vm_frame_release(vm_frame_copy *frame);
// vm_run_code with the frame's bytes pushed first and r5 set on them as
// the copied frame had it (a null frame runs as vm_run_code does).
void vm_run_code_in_frame(byte_buffer *code, int32_t entry, const vm_frame_copy *frame);

// --- Code buffers ---

// The code buffer's reference on a string immediate: the code generator
// calls it for each string immediate it emits.
void vm_code_hold_string(wstring *s);
// Releases the references of the string immediates from `length` on and
// cuts the code back to `length` (which must be an instruction boundary).
void vm_code_truncate(byte_buffer *code, int32_t length);
// Releases all string immediates and frees the buffer.
void vm_code_free(byte_buffer *code);
// The executable form the machine keeps beside a code buffer is cut back
// with the code and dropped with it (vm_code_truncate and vm_code_free call these).
void vm_translation_truncate(byte_buffer *code, int32_t length);
void vm_translation_free(byte_buffer *code);

// --- Execution (vm_step.cpp, vm_interp.cpp) ---

// Executes the instruction at PC in the code buffer, adds its advance to PC
// and returns the advance (negative for backward jumps); returns 0 with PC
// unchanged at END or when an error stopped the block (logged as "error: ...").
int32_t vm_step(byte_buffer *code);
// Steps from PC until the advances add up to `remaining` or a step returns 0.
void vm_run_steps(byte_buffer *code, int64_t remaining);
// Runs the program's top-level code from offset 0, pumping window messages
// before the first step and after every 1,024 steps, then sets the
// program-started flag and tells the host.
void vm_run_main(byte_buffer *code);
inline bool vm_program_started()
{
    return vm_state.program_started;
}
