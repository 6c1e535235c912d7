// The interpreter: runs the prepared records of vm_translate.h. Each
// record's handler is a label of vm_exec_loop (direct threading: a handler
// ends by jumping to the next record's handler). Handlers for the common
// opcode and kind pairs are specialised; every other instruction runs
// through the generic handler, which is the single-step semantics of
// vm_step.cpp with all its checks. Kept exactly as a step would: the run
// ends where the advances add up to `remaining`, the pump runs after every
// 1,024 instructions in the main program, PC (r2) holds the instruction's
// position whenever other code may look at it, r0 is zero and the stack
// pointer is checked after every instruction that can move it.
#include "engine/machine/array.h"
#include "engine/machine/vm_handlers.h"
#include "engine/machine/vm_native.h"
#include "engine/machine/vm_step.h"
#include "engine/machine/vm_translate.h"
#include "engine/wstring.h"

#include <cmath>
#include <cstring>

namespace
{

// The register file as the executor reaches it (R, kept in a register of
// its own across the handlers).
template <typename T>
inline T vm_rd(const uint64_t *regs, uint64_t r)
{
    T v;
    memcpy(&v, &regs[r], sizeof v);
    return v;
}
// The low bytes of a register, the bytes above kept.
template <typename T>
inline void vm_wr(uint64_t *regs, uint64_t r, T v)
{
    memcpy(&regs[r], &v, sizeof v);
}
// A register's whole 64-bit word stored as one, for the frame and stack
// pointers: the next full read of the register (a base address, the stack
// bounds check) then takes the value straight from the store. (Opaque to
// the compiler, which would otherwise store only the bytes that changed.)
inline void vm_wr_whole(uint64_t *regs, uint64_t r, uint64_t word)
{
    __asm__("" : "+r"(word));
    regs[r] = word;
}
// The low bytes of a register written as its whole word.
template <typename T>
inline void vm_wr_word(uint64_t *regs, uint64_t r, T v)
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
// (Handlers drop the hold of the register they write before they read their
// operands: a release changes no register, and no operand then waits in
// memory across the call.)
// What r6 points at (an ARRAY before an INDEX).
inline object_header *vm_self(const uint64_t *regs)
{
    return reinterpret_cast<object_header *>(uintptr_t(regs[VM_R_SELF]));
}
// The full path of an element access by an integer key, for a handler
// whose home-slot step missed: the slot, with the holds of r6 and of the
// register `also` (r6 again when there is no other) dropped after it (code
// outside the handlers ran). Out of line and cold, so that the handlers
// keep their registers.
[[gnu::noinline, gnu::cold]] void *vm_index_miss(object_header *array, int64_t key, int32_t flags,
                                                 int32_t also)
{
    void *slot = array_slot_by_index_full(array, key, flags);
    if (vm_state.held_count != 0) {
        if (vm_state.holds[VM_R_SELF]) vm_release_string(VM_R_SELF);
        if (vm_state.holds[also]) vm_release_string(also);
    }
    return slot;
}
// A record's register number widened once to a whole word: GCC otherwise
// keeps the byte and widens it again at every use as an index.
inline uint64_t vm_operand(uint8_t field)
{
    uint64_t v = field;
    __asm__("" : "+r"(v));
    return v;
}
inline void vm_drop_hold(const vm_machine *m, uint64_t r)
{
    if (__builtin_expect(m->holds[r] != nullptr, 0)) vm_release_string(int32_t(r));
}
// The holds of two registers a group writes, both passed by one test when
// no register holds a string; else both dropped by one call, the counts
// taken down inline (only a last reference's free is a call of its own).
[[gnu::noinline]] void vm_drop_two_holds(uint64_t a, uint64_t b)
{
    vm_drop_string_hold(&vm_state, int32_t(a));
    vm_drop_string_hold(&vm_state, int32_t(b));
}
inline void vm_drop_holds(const vm_machine *m, uint64_t a, uint64_t b)
{
    if (__builtin_expect(m->held_count != 0, 0)) vm_drop_two_holds(a, b);
}

// Whether a handler's name (as its label is named) is a chain head's.
constexpr bool vm_chain_name(const char *name)
{
    return name[0] == 'C' && name[1] == '_';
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
static_assert(offsetof(vm_return_entry, rec) == 0 && offsetof(vm_return_entry, generation) == 8);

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
        // (the written registers alone, by their bits)
        for (uint64_t w = loop->writes; w; w &= w - 1)
            if (vs->holds[__builtin_ctzll(w)]) return budget;
    }
    vm_native_context context{budget, vs->run_stack_base, vs->run_end_at, loop->inner};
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
} // namespace

const void *vm_exec_returns(uint32_t *return_stride)
{
    *return_stride = sizeof(vm_return_entry);
    return vm_return_cache;
}

const void *const *vm_labels;
const void *const *vm_loaded_labels;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VM_SP_LOCAL register uint64_t sp_now asm("r12")
#define VM_STATE_LOCAL register vm_machine *VS asm("r14")
#define VM_LOADED_LOCAL register uint64_t loaded asm("rbx")
#define VM_REC_LOCAL register vm_record *rec asm("r15")
#else
#define VM_REC_LOCAL vm_record *rec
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
    static const void *const labels[] = {
        VM_PLAIN(VM_LABEL_PLAIN) VM_TYPED(VM_LABEL_TYPED) VM_CONV(VM_LABEL_CONV) VM_LOAD_THEN(VM_LABEL_THEN)
            VM_LOOP_THEN(VM_LABEL_THEN) VM_LOOP_WITHIN(VM_LABEL_THEN) VM_CONV_REAL(VM_LABEL_CONV)
                VM_C_CONV(VM_LABEL_CONV) VM_C_CONV_REAL(VM_LABEL_CONV)};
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
    VM_REC_LOCAL;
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
            asm("" : "+r"(rec));
            goto *labels[VM_H_GENERIC];
        }
    }

    // To the handler of `rec`, which every handler finds in the same
    // register (the compiler otherwise keeps it in the frame once the
    // handlers are many).
#define VM_JUMP_REC()                                                                                        \
    do {                                                                                                     \
        asm("" : "+r"(rec));                                                                                 \
        goto * rec->handler;                                                                                 \
    } while (0)
    // A record whose bytes (`span`, the members run one after another) end
    // before the run's end never reaches it on the way: it runs whole.
    // At or near the end, or without the steps for the whole record, its
    // first instruction runs alone (budget_low).
#define VM_DISPATCH()                                                                                        \
    do {                                                                                                     \
        if (__builtin_expect(budget < rec->steps || int64_t(rec->last) >= VS->run_end_at, 0))                \
            goto budget_low;                                                                                 \
        budget -= rec->steps;                                                                                \
        VM_JUMP_REC();                                                                                       \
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
        VM_JUMP_REC();                                                                                       \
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
        /* (an advance of 0: the positions differ by less than 2^32) */                                      \
        if (__builtin_expect(to_pc_ == rec->pc, 0)) VM_STOP();                                               \
        if (__builtin_expect(back_.generation == vm_translation_generation && back_.rec->pc == to_pc_, 1)) { \
            rec = back_.rec;                                                                                 \
            VM_DISPATCH();                                                                                   \
        }                                                                                                    \
        int32_t advance_ = int32_t(int64_t(to_pc_) - int64_t(rec->pc));                                      \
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
#define A (vm_operand(rec->ins.a))
#define B (vm_operand(rec->ins.b))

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
// The hold of the register a handler writes, dropped before anything is
// read: where there is one, it goes and the handler starts again, so that
// the way without one keeps nothing across the call.
#define VM_DROP_A(NAME)                                                                                      \
    if (__builtin_expect(VS->holds[A] != nullptr, 0)) {                                                      \
        vm_release_string(A);                                                                                \
        goto L_##NAME;                                                                                       \
    }
#define VM_BODY(NAME, T, ...)                                                                                \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        using V = T;                                                                                         \
        __VA_ARGS__                                                                                          \
    }

    // The plain moves, loads and stores, each ending in ON (VM_NEXT, or
    // VM_CHAIN for a chain's head).
#define VM_MOVE_BODY(NAME, T, ON) VM_BODY(NAME, T, VM_DROP_A(NAME); vm_wr<V>(R, A, vm_rd<V>(R, B)); ON();)
#define VM_LOAD_IMM_BODY(NAME, T, ON)                                                                        \
    VM_BODY(NAME, T, VM_DROP_A(NAME); vm_wr<V>(R, A, vm_imm<V>(rec->ins)); ON();)
#define VM_LOAD_MEM_BODY(NAME, T, ON)                                                                        \
    VM_BODY(NAME, T, VM_NULL_BASE(B) uint64_t address = R[B] + uint64_t(int64_t(rec->ins.k));                \
            VM_DROP_A(NAME); vm_wr<V>(R, A, vm_ld<V>(address)); ON();)
#define VM_STORE_MEM_BODY(NAME, T, ON)                                                                       \
    VM_BODY(NAME, T, VM_NULL_BASE(A) vm_st<V>(R[A] + uint64_t(int64_t(rec->ins.k)), vm_rd<V>(R, B)); ON();)
#define VM_DEF_MOVE(NAME, T) VM_MOVE_BODY(NAME, T, VM_NEXT)
    VM_W(VM_DEF_MOVE, MOVE)
#define VM_DEF_LOAD_IMM(NAME, T) VM_LOAD_IMM_BODY(NAME, T, VM_NEXT)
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
#define VM_DEF_LOAD_MEM(NAME, T) VM_LOAD_MEM_BODY(NAME, T, VM_NEXT)
    VM_W(VM_DEF_LOAD_MEM, LOAD_MEM)
#define VM_DEF_STORE_MEM(NAME, T) VM_STORE_MEM_BODY(NAME, T, VM_NEXT)
    VM_W(VM_DEF_STORE_MEM, STORE_MEM)
    // Strings through a base register, as the step does them: the loaded
    // register holds the string, the field owns a reference, a null string
    // reads as empty.
L_LOAD_MEM_S : {
    VM_NULL_BASE(B)
    auto *s = vm_ld<wstring *>(R[B] + uint64_t(int64_t(rec->ins.k)));
    vm_hold_loaded(VS, A, s);
    VM_NEXT();
}
L_STORE_MEM_S : {
    VM_NULL_BASE(A)
    uint64_t address = R[A] + uint64_t(int64_t(rec->ins.k));
    vm_store_string_field(address, reinterpret_cast<wstring *>(uintptr_t(R[B])));
    VM_NEXT();
}
    // Strings as immediates and on the stack, as the step moves them: a
    // push takes a reference for the slot, the register a pop or a load
    // writes holds its string.
L_LOAD_IMM_S : {
    vm_hold_loaded(VS, A, vm_imm<wstring *>(rec->ins));
    VM_NEXT();
}
#define VM_PUSH_STRING(value)                                                                                \
    {                                                                                                        \
        using V = uint64_t;                                                                                  \
        const uint64_t pushed = (value);                                                                     \
        VM_PUSH_VALUE(pushed, vm_ref_inline(reinterpret_cast<wstring *>(uintptr_t(pushed))); VM_NEXT());     \
    }
L_PUSH_S:
    VM_PUSH_STRING(R[A])
L_PUSH_IMM_S:
    VM_PUSH_STRING(rec->ins.imm)
L_POP_S : {
    uint64_t sp = sp_now;
    if (__builtin_expect(!VM_POP_FITS(sp, 8), 0)) {
        vm_error(rec->pc, "Stack underflow");
        VM_STOP();
    }
    vm_hold_loaded(VS, A, vm_ld<wstring *>(sp));
    VM_SET_SP(sp + 8);
    VM_NEXT();
}
    // Strings joined, and a number's text: as the step makes them.
L_ADD_S : {
    vm_strings_add(A, B);
    VM_NEXT();
}
L_TO_STRING_N : {
    vm_number_to_string(A, rec->ins.type);
    VM_NEXT();
}
// The result is taken before a's hold is dropped (which may free a's string).
#define VM_SET_STRING(NAME, EXPR)                                                                            \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        const auto *x = reinterpret_cast<const wstring *>(uintptr_t(R[A]));                                  \
        const auto *y = reinterpret_cast<const wstring *>(uintptr_t(R[B]));                                  \
        bool result = EXPR;                                                                                  \
        vm_drop_string_hold(VS, A);                                                                          \
        vm_wr<uint8_t>(R, A, uint8_t(result ? 1 : 0));                                                       \
        VM_NEXT();                                                                                           \
    }
    VM_SET_STRING(SET_EQ_S, vm_string_flag(VM_EQ, x, y))
    VM_SET_STRING(SET_NE_S, vm_string_flag(VM_NE, x, y))
    VM_SET_STRING(SET_LT_S, vm_string_flag(VM_LT, x, y))
    VM_SET_STRING(SET_LE_S, vm_string_flag(VM_LE, x, y))
    VM_SET_STRING(SET_GT_S, vm_string_flag(VM_GT, x, y))
    VM_SET_STRING(SET_GE_S, vm_string_flag(VM_GE, x, y))
    // LOAD_MEM_S x; LOAD_MEM_S y; SET_cmp_S x, y (and with BRANCH, then
    // BEQ/BNE uint8 x, r0): two strings loaded and compared as
    // vm_load_compare_strings does it. A null base runs the first load
    // alone, which goes on into the others' own records.
#define VM_LOAD_COMPARE_STRINGS(NAME, C, BRANCH)                                                             \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        if (__builtin_expect(!vm_load_compare_strings(VS, rec->ins, rec[1].ins, C), 0)) {                    \
            budget += rec->steps - 1;                                                                        \
            goto L_LOAD_MEM_S;                                                                               \
        }                                                                                                    \
        if (BRANCH) {                                                                                        \
            vm_record *br = rec + 3;                                                                         \
            if (br->beq != (R[A] & 1)) {                                                                     \
                rec = br;                                                                                    \
                VM_BRANCH(br, br->ins.k);                                                                    \
            }                                                                                                \
            VM_NEXT_BY(4);                                                                                   \
        }                                                                                                    \
        VM_NEXT_BY(3);                                                                                       \
    }
    VM_LOAD_COMPARE_STRINGS(LSS_EQ, VM_EQ, false)
    VM_LOAD_COMPARE_STRINGS(LSS_NE, VM_NE, false)
    VM_LOAD_COMPARE_STRINGS(LSS_LT, VM_LT, false)
    VM_LOAD_COMPARE_STRINGS(LSS_LE, VM_LE, false)
    VM_LOAD_COMPARE_STRINGS(LSS_GT, VM_GT, false)
    VM_LOAD_COMPARE_STRINGS(LSS_GE, VM_GE, false)
    VM_LOAD_COMPARE_STRINGS(LSSB_EQ, VM_EQ, true)
    VM_LOAD_COMPARE_STRINGS(LSSB_NE, VM_NE, true)
    VM_LOAD_COMPARE_STRINGS(LSSB_LT, VM_LT, true)
    VM_LOAD_COMPARE_STRINGS(LSSB_LE, VM_LE, true)
    VM_LOAD_COMPARE_STRINGS(LSSB_GT, VM_GT, true)
    VM_LOAD_COMPARE_STRINGS(LSSB_GE, VM_GE, true)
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
#define VM_DEF_C_LOAD_IMM(NAME, T) VM_LOAD_IMM_BODY(NAME, T, VM_CHAIN)
        VM_W(VM_DEF_C_LOAD_IMM, C_LOAD_IMM)
#define VM_DEF_C_LOAD_MEM(NAME, T) VM_LOAD_MEM_BODY(NAME, T, VM_CHAIN)
            VM_W(VM_DEF_C_LOAD_MEM, C_LOAD_MEM)
#define VM_DEF_C_STORE_MEM(NAME, T) VM_STORE_MEM_BODY(NAME, T, VM_CHAIN)
                VM_W(VM_DEF_C_STORE_MEM, C_STORE_MEM)
#define VM_DEF_C_MOVE(NAME, T) VM_MOVE_BODY(NAME, T, VM_CHAIN)
                    VM_W(VM_DEF_C_MOVE, C_MOVE)
#define VM_DEF_C_PUSH(NAME, T) VM_BODY(NAME, T, VM_PUSH_VALUE(vm_rd<V>(R, A), VM_CHAIN()))
                        VM_W(VM_DEF_C_PUSH, C_PUSH)
#define VM_DEF_C_PUSH_IMM(NAME, T) VM_BODY(NAME, T, VM_PUSH_VALUE(vm_imm<V>(rec->ins), VM_CHAIN()))
                            VM_W(VM_DEF_C_PUSH_IMM, C_PUSH_IMM)
#define VM_DEF_C_POP(NAME, T) VM_BODY(NAME, T, VM_POP_VALUE(VM_CHAIN()))
                                VM_W(VM_DEF_C_POP, C_POP)
#define VM_DEF_C_NLOAD(NAME, T)                                                                              \
    VM_BODY(NAME, T, VM_BY_NAME_CHAINED(false) vm_drop_hold(VS, A); vm_wr<V>(R, A, vm_ld<V>(field_));        \
            VM_CHAIN();)
                                    VM_W(VM_DEF_C_NLOAD, C_NLOAD)
#define VM_DEF_C_NSTORE(NAME, T)                                                                             \
    VM_BODY(NAME, T, VM_BY_NAME_CHAINED(true) vm_st<V>(field_, vm_rd<V>(R, B)); VM_CHAIN();)
                                        VM_W(VM_DEF_C_NSTORE, C_NSTORE)

    // clang-format off
    // The arithmetic, compares and conversions: each family defined once
    // for the handlers alone and for the chain heads (named C_...), which
    // go straight on into the next record (VM_ON).
#define VM_ON(NAME)                                                                                          \
    do {                                                                                                     \
        if constexpr (vm_chain_name(#NAME))                                                                  \
            VM_CHAIN();                                                                                      \
        else                                                                                                 \
            VM_NEXT();                                                                                       \
    } while (0)
#define VM_DEF_BIN(NAME, T, EXPR)                                                                            \
    VM_BODY(NAME, T, VM_DROP_A(NAME); V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B);                        \
            vm_wr<V>(R, A, V(EXPR)); VM_ON(NAME);)
#define VM_DEF_ADD(NAME, T) VM_DEF_BIN(NAME, T, vm_result(x, y, V(x + y)))
#define VM_DEF_SUB(NAME, T) VM_DEF_BIN(NAME, T, vm_result(x, y, V(x - y)))
#define VM_DEF_MUL(NAME, T)                                                                                  \
    VM_DEF_BIN(NAME, T, vm_result(x, y, std::is_floating_point_v<V> ? V(x * y) : V(uint64_t(x) * uint64_t(y))))
#define VM_DEF_DIV(NAME, T) VM_DEF_BIN(NAME, T, vm_result(x, y, V(x / y)))
#define VM_DEF_AND(NAME, T) VM_DEF_BIN(NAME, T, x & y)
#define VM_DEF_OR(NAME, T) VM_DEF_BIN(NAME, T, x | y)
#define VM_DEF_XOR(NAME, T) VM_DEF_BIN(NAME, T, x ^ y)
#define VM_DEF_MOD_REAL(NAME, T) VM_DEF_BIN(NAME, T, vm_result(x, y, V(std::fmod(x, y))))
#define VM_DEF_SHL(NAME, T) VM_DEF_BIN(NAME, T, vm_shift(true, x, y))
#define VM_DEF_SHR(NAME, T) VM_DEF_BIN(NAME, T, vm_shift(false, x, y))
    // (each family for the handlers alone, P empty, and the chain heads, P C_)
#define VM_BINS(P)                                                                                           \
    VM_W(VM_DEF_ADD, P##ADD) VM_W(VM_DEF_SUB, P##SUB) VM_W(VM_DEF_MUL, P##MUL) VM_W(VM_DEF_AND, P##AND)      \
    VM_W(VM_DEF_OR, P##OR) VM_W(VM_DEF_XOR, P##XOR) VM_F(VM_DEF_ADD, P##ADD) VM_F(VM_DEF_SUB, P##SUB)        \
    VM_F(VM_DEF_MUL, P##MUL) VM_F(VM_DEF_DIV, P##DIV) VM_F(VM_DEF_MOD_REAL, P##MOD)                          \
    VM_I(VM_DEF_SHL, P##SHL) VM_I(VM_DEF_SHR, P##SHR)
    VM_BINS() VM_BINS(C_)
#define VM_DEF_IMM(NAME, T, EXPR)                                                                            \
    VM_BODY(NAME, T, VM_DROP_A(NAME); V x = vm_rd<V>(R, B); V y = vm_imm<V>(rec->ins);                   \
            vm_wr<V>(R, A, V(EXPR)); VM_ON(NAME);)
#define VM_DEF_ADD_IMM(NAME, T) VM_DEF_IMM(NAME, T, vm_result(x, y, V(x + y)))
#define VM_DEF_SUB_IMM(NAME, T) VM_DEF_IMM(NAME, T, vm_result(x, y, V(x - y)))
#define VM_IMMS(P)                                                                                           \
    VM_W(VM_DEF_ADD_IMM, P##ADD_IMM) VM_W(VM_DEF_SUB_IMM, P##SUB_IMM) VM_F(VM_DEF_ADD_IMM, P##ADD_IMM)       \
    VM_F(VM_DEF_SUB_IMM, P##SUB_IMM)
    VM_IMMS() VM_IMMS(C_)
#define VM_DEF_SET(NAME, T, EXPR)                                                                            \
    VM_BODY(NAME, T, VM_DROP_A(NAME); V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B);                        \
            vm_wr<uint8_t>(R, A, uint8_t((EXPR) ? 1 : 0)); VM_ON(NAME);)
#define VM_DEF_SET_EQ(NAME, T) VM_DEF_SET(NAME, T, x == y)
#define VM_DEF_SET_NE(NAME, T) VM_DEF_SET(NAME, T, x != y)
#define VM_DEF_SET_LT(NAME, T) VM_DEF_SET(NAME, T, x < y)
#define VM_DEF_SET_LE(NAME, T) VM_DEF_SET(NAME, T, x <= y)
#define VM_DEF_SET_GT(NAME, T) VM_DEF_SET(NAME, T, x > y)
#define VM_DEF_SET_GE(NAME, T) VM_DEF_SET(NAME, T, x >= y)
#define VM_SETS(P)                                                                                           \
    VM_W(VM_DEF_SET_EQ, P##SET_EQ) VM_W(VM_DEF_SET_NE, P##SET_NE) VM_F(VM_DEF_SET_EQ, P##SET_EQ)             \
    VM_F(VM_DEF_SET_NE, P##SET_NE) VM_N(VM_DEF_SET_LT, P##SET_LT) VM_N(VM_DEF_SET_LE, P##SET_LE)             \
    VM_N(VM_DEF_SET_GT, P##SET_GT) VM_N(VM_DEF_SET_GE, P##SET_GE)
    VM_SETS() VM_SETS(C_)
#define VM_DEF_BR(NAME, T, EXPR)                                                                             \
    VM_BODY(NAME, T, V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B); if (EXPR) VM_BRANCH(rec, rec->ins.k);       \
            VM_NEXT();)
#define VM_DEF_BEQ(NAME, T) VM_DEF_BR(NAME, T, x == y)
#define VM_DEF_BNE(NAME, T) VM_DEF_BR(NAME, T, x != y)
    VM_W(VM_DEF_BEQ, BEQ) VM_W(VM_DEF_BNE, BNE)
#define VM_DEF_MEM(NAME, T, Y, OP)                                                                           \
    VM_BODY(NAME, T, VM_NULL_BASE(A) uint64_t address = R[A] + uint64_t(int64_t(rec->ins.k));                \
            V x = vm_ld<V>(address); V y = Y; vm_st<V>(address, vm_result(x, y, V(x OP y))); VM_ON(NAME);)
#define VM_DEF_INC_MEM(NAME, T) VM_DEF_MEM(NAME, T, V(1), +)
#define VM_DEF_DEC_MEM(NAME, T) VM_DEF_MEM(NAME, T, V(1), -)
#define VM_DEF_ADD_MEM(NAME, T) VM_DEF_MEM(NAME, T, vm_rd<V>(R, B), +)
#define VM_DEF_SUB_MEM(NAME, T) VM_DEF_MEM(NAME, T, vm_rd<V>(R, B), -)
#define VM_MEMS(P)                                                                                           \
    VM_W(VM_DEF_INC_MEM, P##INC_MEM) VM_W(VM_DEF_DEC_MEM, P##DEC_MEM) VM_F(VM_DEF_INC_MEM, P##INC_MEM)       \
    VM_F(VM_DEF_DEC_MEM, P##DEC_MEM) VM_W(VM_DEF_ADD_MEM, P##ADD_MEM) VM_W(VM_DEF_SUB_MEM, P##SUB_MEM)       \
    VM_F(VM_DEF_ADD_MEM, P##ADD_MEM) VM_F(VM_DEF_SUB_MEM, P##SUB_MEM)
    VM_MEMS() VM_MEMS(C_)
    // Conversions between integers and from integers to reals; from reals
    // to every number kind as convert_value converts them.
#define VM_DEF_CONV(NAME, DT, ST)                                                                            \
    L_##NAME:                                                                                                \
    {                                                                                                        \
        VM_DROP_A(NAME);                                                                                 \
        ST v = vm_rd<ST>(R, A);                                                                              \
        if constexpr (std::is_floating_point_v<DT> || !std::is_floating_point_v<ST>)                         \
            vm_wr<DT>(R, A, static_cast<DT>(v));                                                             \
        else                                                                                                 \
            vm_wr<DT>(R, A, static_cast<DT>(type_real_to_int64(double(v))));                                 \
        VM_ON(NAME);                                                                                         \
    }
    VM_CONV(VM_DEF_CONV) VM_CONV_REAL(VM_DEF_CONV) VM_C_CONV(VM_DEF_CONV) VM_C_CONV_REAL(VM_DEF_CONV)
    // Integer division and remainder; a division that fails (by zero, an
    // overflow) reports itself the generic way (a chain head alone: the
    // steps of the rest of the chain go back to the budget).
#define VM_DEF_IDIV(NAME, T, EXPR)                                                                           \
    VM_BODY(NAME, T, V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B);                                             \
            if (__builtin_expect(vm_division_fails(x, y), 0)) {                                              \
                if constexpr (vm_chain_name(#NAME)) budget += rec->steps - 1;                                \
                goto L_GENERIC;                                                                              \
            } VM_DROP_A(NAME);                                                                               \
            vm_wr<V>(R, A, V(EXPR)); VM_ON(NAME);)
#define VM_DEF_DIV_INT(NAME, T) VM_DEF_IDIV(NAME, T, x / y)
#define VM_DEF_MOD_INT(NAME, T) VM_DEF_IDIV(NAME, T, x % y)
    VM_I(VM_DEF_DIV_INT, DIV) VM_I(VM_DEF_MOD_INT, MOD) VM_I(VM_DEF_DIV_INT, C_DIV) VM_I(VM_DEF_MOD_INT, C_MOD)
    // NEG and NOT in place.
#define VM_DEF_UNARY(NAME, T, EXPR)                                                                          \
    VM_BODY(NAME, T, VM_DROP_A(NAME); V x = vm_rd<V>(R, A); vm_wr<V>(R, A, V(EXPR)); VM_ON(NAME);)
#define VM_DEF_NEG(NAME, T)                                                                                  \
    VM_DEF_UNARY(NAME, T, std::is_floating_point_v<V> ? V(-x) : V(uint64_t(0) - uint64_t(x)))
#define VM_DEF_NOT(NAME, T) VM_DEF_UNARY(NAME, T, ~x)
#define VM_UNARIES(P) VM_N(VM_DEF_NEG, P##NEG) VM_I(VM_DEF_NOT, P##NOT)
    VM_UNARIES() VM_UNARIES(C_)
#include "engine/machine/vm_interp_elements.h"

    // --- Fused groups ---
    // SET_cmp a, b; BEQ/BNE uint8 a, r0, k: a gets the flag, then the branch.
#define VM_DEF_CMPBR(NAME, T, EXPR)                                                                          \
    VM_BODY(                                                                                                 \
        NAME, T, VM_DROP_A(NAME); V x = vm_rd<V>(R, A); V y = vm_rd<V>(R, B); bool flag = (EXPR);        \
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
    VM_N(VM_DEF_CMPBR_LT, CMPBR_LT)
    VM_N(VM_DEF_CMPBR_LE, CMPBR_LE)
    VM_N(VM_DEF_CMPBR_GT, CMPBR_GT)
    VM_N(VM_DEF_CMPBR_GE, CMPBR_GE)
    VM_W(VM_DEF_CMPBR_EQ, CMPBR_EQ)
    VM_W(VM_DEF_CMPBR_NE, CMPBR_NE)

    // LOAD_IMM y, K; SET_cmp x, y; BEQ/BNE uint8 x, r0.
#define VM_DEF_LCB(NAME, T, EXPR)                                                                            \
    VM_BODY(                                                                                                 \
        NAME, T, vm_drop_holds(VS, rec->ins.a, rec[1].ins.a); uint8_t yr = rec->ins.a;                       \
        uint8_t xr = rec[1].ins.a; V y = vm_imm<V>(rec->ins); vm_wr<V>(R, yr, y); V x = vm_rd<V>(R, xr);     \
        bool flag = (EXPR); vm_wr<uint8_t>(R, xr, uint8_t(flag ? 1 : 0)); vm_record *br = rec + 2;           \
        bool taken = br->beq != flag; if (taken) {                                                           \
            rec = br;                                                                                        \
            VM_BRANCH(br, br->ins.k);                                                                        \
        } VM_NEXT_BY(3);)
#define VM_DEF_LCB_LT(NAME, T) VM_DEF_LCB(NAME, T, x < y)
#define VM_DEF_LCB_LE(NAME, T) VM_DEF_LCB(NAME, T, x <= y)
#define VM_DEF_LCB_GT(NAME, T) VM_DEF_LCB(NAME, T, x > y)
#define VM_DEF_LCB_GE(NAME, T) VM_DEF_LCB(NAME, T, x >= y)
#define VM_DEF_LCB_EQ(NAME, T) VM_DEF_LCB(NAME, T, x == y)
#define VM_DEF_LCB_NE(NAME, T) VM_DEF_LCB(NAME, T, x != y)
    VM_N(VM_DEF_LCB_LT, LCB_LT)
    VM_N(VM_DEF_LCB_LE, LCB_LE)
    VM_N(VM_DEF_LCB_GT, LCB_GT)
    VM_N(VM_DEF_LCB_GE, LCB_GE)
    VM_N(VM_DEF_LCB_EQ, LCB_EQ)
    VM_N(VM_DEF_LCB_NE, LCB_NE)
    // INC_MEM [a + k]; JUMP.
#define VM_DEF_INC_JUMP(NAME, T)                                                                             \
    VM_BODY(NAME, T, VM_NULL_BASE(A) uint64_t address = R[A] + uint64_t(int64_t(rec->ins.k));                \
            vm_st<V>(address, V(vm_ld<V>(address) + V(1))); vm_record *j = rec + 1; rec = j;                 \
            VM_BRANCH(j, j->ins.k);)
    VM_W(VM_DEF_INC_JUMP, INC_JUMP)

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
        /* (the registers' numbers read after the holds go: nothing kept across the calls) */                \
        if (__builtin_expect(VS->held_count != 0, 0)) {                                                      \
            vm_drop_hold(VS, A);                                                                             \
            vm_drop_holds(VS, rec[1].ins.a, rec[2].ins.a);                                                   \
        }                                                                                                    \
        uint64_t a_ = A, y_ = vm_operand(rec[1].ins.a), x_ = vm_operand(rec[2].ins.a);                       \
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
    VM_LOAD_THEN(VM_DEF_LOAD_THEN)
    // INC_MEM [a + k]; JUMP back to the loop's test, a LOAD_THEN group
    // (LOAD_MEM x, [a + k]; LOAD_IMM y, K; SET_cmp x, y; BEQ x) that reads
    // what the increment stored: the test runs here on the value kept in
    // hand. Its fields are read before the first store. While any register
    // holds a string the end goes on apart (HELD), dropping the holds of the
    // registers it writes; without holds nothing is kept across a call.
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
        if (__builtin_expect(VS->held_count != 0, 0)) goto L_##NAME##_HELD;                                  \
        VM_LOOP_REST(NAME, CMP, T, WITHIN, false)                                                            \
    }                                                                                                        \
    L_##NAME##_HELD:                                                                                         \
    {                                                                                                        \
        using V = T;                                                                                         \
        using U = std::make_unsigned_t<V>;                                                                   \
        V next_ = vm_ld<V>(R[A] + uint64_t(int64_t(rec->ins.k)));                                            \
        vm_record *test_ = rec[1].target;                                                                    \
        VM_LOOP_REST(NAME, CMP, T, WITHIN, true)                                                             \
    }
// After the increment (next_ the value stored, test_ the test's record):
// the test, then the body.
#define VM_LOOP_REST(NAME, CMP, T, WITHIN, HELD)                                                             \
    if (!(WITHIN) && __builtin_expect(int64_t(test_->last) >= VS->run_end_at, 0)) {                          \
        /* the jump or the test reaches the end: the test is dispatched as a step of its own */              \
        if (int64_t(test_->pc) >= end_at) {                                                                  \
            stop_at = test_->pc;                                                                             \
            goto out_at_pc;                                                                                  \
        }                                                                                                    \
        rec = test_;                                                                                         \
        budget += rec->steps;                                                                                \
        VM_DISPATCH();                                                                                       \
    }                                                                                                        \
    if constexpr (HELD) {                                                                                    \
        vm_drop_holds(VS, test_->ins.a, test_[1].ins.a);                                                     \
        test_ = rec[1].target;                                                                               \
    }                                                                                                        \
    uint64_t x_ = vm_operand(test_->ins.a);                                                                  \
    uint64_t y_ = vm_operand(test_[1].ins.a);                                                                \
    V limit_ = vm_imm<V>(test_[1].ins);                                                                      \
    vm_wr<V>(R, x_, next_);                                                                                  \
    vm_wr<V>(R, y_, limit_);                                                                                 \
    bool flag_ = vm_compare_values(CMP, next_, limit_);                                                      \
    vm_wr<uint8_t>(R, x_, uint8_t(flag_ ? 1 : 0));                                                           \
    if (__builtin_expect(!flag_, 0)) {                                                                       \
        rec = test_ + 3;                                                                                     \
        VM_BRANCH(rec, rec->ins.k);                                                                          \
    }                                                                                                        \
    if constexpr (WITHIN) {                                                                                  \
        /* into the body (which ends before the run's end), with the value */                                \
        /* when it begins with a load of it */                                                               \
        /* or, past the body's chained load of it, with its register written */                              \
        const void *then_ = rec->then;                                                                       \
        bool past_load_ = rec->cache_type != 0;                                                              \
        rec = test_ + 4;                                                                                     \
        if (__builtin_expect(budget < rec->steps, 0)) goto budget_low;                                       \
        budget -= rec->steps;                                                                                \
        loaded = uint64_t(U(next_));                                                                         \
        if (past_load_) {                                                                                    \
            if constexpr (HELD) vm_drop_hold(VS, A);                                                         \
            vm_wr<V>(R, A, next_);                                                                           \
            rec++;                                                                                           \
        }                                                                                                    \
        asm("" : "+r"(rec));                                                                                 \
        goto *then_;                                                                                         \
    }                                                                                                        \
    rec = test_ + 4;                                                                                         \
    VM_DISPATCH();
#define VM_DEF_LOOP_THEN(NAME, CMP, T) VM_DEF_LOOP(NAME, CMP, T, false)
#define VM_DEF_LOOP_WITHIN(NAME, CMP, T) VM_DEF_LOOP(NAME, CMP, T, true)
    VM_LOOP_THEN(VM_DEF_LOOP_THEN)
    VM_LOOP_WITHIN(VM_DEF_LOOP_WITHIN)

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

// After a group of `parts` instructions: a chained group (more steps than
// its parts) runs on into the record after it, else the next dispatch.
#define VM_GROUP_ON(parts)                                                                                   \
    do {                                                                                                     \
        if (__builtin_expect(rec->steps > (parts), 1)) {                                                     \
            rec += (parts);                                                                                  \
            VM_JUMP_REC();                                                                                   \
        }                                                                                                    \
        VM_NEXT_BY(parts);                                                                                   \
    } while (0)
#include "engine/machine/vm_interp_calls.h"
// x op y of the groups' operations (reals with the NaN rule).
#define VM_EXPR_ADD vm_result(x, y, V(x + y))
#define VM_EXPR_SUB vm_result(x, y, V(x - y))
#define VM_EXPR_MUL vm_result(x, y, std::is_floating_point_v<V> ? V(x * y) : V(uint64_t(x) * uint64_t(y)))
#define VM_EXPR_DIV vm_result(x, y, V(x / y))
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
#define VM_DEF_LIA(NAME, T, EXPR)                                                                            \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) V x; VM_LOAD_DROPPING(x); uint64_t x_ = A;                                  \
        uint64_t y_ = vm_operand(rec[1].ins.a);                                                              \
        V y = vm_imm<V>(rec[1].ins); vm_wr<V>(R, y_, y); vm_wr<V>(R, x_, V(EXPR));                           \
        VM_GROUP_ON(3);)
    // (the operations of the constant's group, LIO, with the variable loaded first)
#define VM_DEF_LIA_ADD(NAME, T) VM_DEF_LIA(NAME, T, VM_EXPR_ADD)
#define VM_DEF_LIA_SUB(NAME, T) VM_DEF_LIA(NAME, T, VM_EXPR_SUB)
#define VM_DEF_LIA_MUL(NAME, T) VM_DEF_LIA(NAME, T, VM_EXPR_MUL)
#define VM_DEF_LIA_DIV(NAME, T) VM_DEF_LIA(NAME, T, VM_EXPR_DIV)
#define VM_DEF_LIA_MOD(NAME, T) VM_DEF_LIA(NAME, T, x % y)
    VM_W(VM_DEF_LIA_ADD, LIA_ADD)
    VM_W(VM_DEF_LIA_SUB, LIA_SUB)
    VM_W(VM_DEF_LIA_MUL, LIA_MUL)
    VM_F(VM_DEF_LIA_ADD, LIA_ADD)
    VM_F(VM_DEF_LIA_SUB, LIA_SUB)
    VM_F(VM_DEF_LIA_MUL, LIA_MUL)
    VM_F(VM_DEF_LIA_DIV, LIA_DIV)
    VM_I(VM_DEF_LIA_DIV, LIA_DIV)
    VM_I(VM_DEF_LIA_MOD, LIA_MOD)
    // LOAD_MEM t, [b + k]; OP x, t (a variable as the second operand of
    // an arithmetic operation in the same kind; x is not t). A chained group
    // (more steps than its two) runs on into the record after it.
#define VM_DEF_LMO(NAME, T, EXPR)                                                                            \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) V y; VM_LOAD_DROPPING(y); uint64_t t_ = A;                                  \
        uint64_t x_ = vm_operand(rec[1].ins.a);                                                              \
        vm_wr<V>(R, t_, y); V x = vm_rd<V>(R, x_); vm_wr<V>(R, x_, V(EXPR));                                 \
        VM_GROUP_ON(2);)
#define VM_DEF_LMO_ADD(NAME, T) VM_DEF_LMO(NAME, T, VM_EXPR_ADD)
#define VM_DEF_LMO_SUB(NAME, T) VM_DEF_LMO(NAME, T, VM_EXPR_SUB)
#define VM_DEF_LMO_MUL(NAME, T) VM_DEF_LMO(NAME, T, VM_EXPR_MUL)
#define VM_DEF_LMO_DIV(NAME, T) VM_DEF_LMO(NAME, T, VM_EXPR_DIV)
    VM_W(VM_DEF_LMO_ADD, LMO_ADD)
    VM_W(VM_DEF_LMO_SUB, LMO_SUB)
    VM_W(VM_DEF_LMO_MUL, LMO_MUL)
    VM_F(VM_DEF_LMO_ADD, LMO_ADD)
    VM_F(VM_DEF_LMO_SUB, LMO_SUB)
    VM_F(VM_DEF_LMO_MUL, LMO_MUL)
    VM_F(VM_DEF_LMO_DIV, LMO_DIV)
    // LOAD_IMM y, K; OP x, y (a constant as the second operand of an
    // arithmetic operation in the same kind; x is not y; an integer
    // division's constant is one it never fails by). A chained group (more
    // steps than its two) runs on into the record after it.
#define VM_DEF_LIO(NAME, T, EXPR)                                                                            \
    VM_BODY(                                                                                                 \
        NAME, T, vm_drop_holds(VS, A, rec[1].ins.a); uint64_t y_ = A;                                        \
        uint64_t x_ = vm_operand(rec[1].ins.a);                                                              \
        V y = vm_imm<V>(rec->ins); vm_wr<V>(R, y_, y); V x = vm_rd<V>(R, x_); vm_wr<V>(R, x_, V(EXPR));      \
        VM_GROUP_ON(2);)
#define VM_DEF_LIO_ADD(NAME, T) VM_DEF_LIO(NAME, T, VM_EXPR_ADD)
#define VM_DEF_LIO_SUB(NAME, T) VM_DEF_LIO(NAME, T, VM_EXPR_SUB)
#define VM_DEF_LIO_MUL(NAME, T) VM_DEF_LIO(NAME, T, VM_EXPR_MUL)
#define VM_DEF_LIO_DIV(NAME, T) VM_DEF_LIO(NAME, T, VM_EXPR_DIV)
#define VM_DEF_LIO_MOD(NAME, T) VM_DEF_LIO(NAME, T, x % y)
    VM_W(VM_DEF_LIO_ADD, LIO_ADD)
    VM_W(VM_DEF_LIO_SUB, LIO_SUB)
    VM_W(VM_DEF_LIO_MUL, LIO_MUL)
    VM_F(VM_DEF_LIO_ADD, LIO_ADD)
    VM_F(VM_DEF_LIO_SUB, LIO_SUB)
    VM_F(VM_DEF_LIO_MUL, LIO_MUL)
    VM_F(VM_DEF_LIO_DIV, LIO_DIV)
    VM_I(VM_DEF_LIO_DIV, LIO_DIV)
    VM_I(VM_DEF_LIO_MOD, LIO_MOD)
    // LOAD_MEM t, [b + k]; SET_cmp x, y; BEQ/BNE uint8 x, r0 with t one of
    // x and y: a comparison with a variable and its branch.
#define VM_DEF_LMB(NAME, T, EXPR)                                                                            \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) V v_; VM_LOAD_DROPPING(v_); uint64_t t_ = A;                                \
        uint64_t x_ = vm_operand(rec[1].ins.a);                                                              \
        uint64_t y_ = vm_operand(rec[1].ins.b); vm_wr<V>(R, t_, v_); V x = t_ == x_ ? v_ : vm_rd<V>(R, x_);  \
        V y = t_ == y_ ? v_ : vm_rd<V>(R, y_); bool flag = (EXPR); vm_wr<uint8_t>(R, x_, uint8_t(flag ? 1 : 0)); \
        vm_record *br = rec + 2; if (br->beq != flag) {                                                      \
            rec = br;                                                                                        \
            VM_BRANCH(br, br->ins.k);                                                                        \
        } VM_NEXT_BY(3);)
#define VM_DEF_LMB_LT(NAME, T) VM_DEF_LMB(NAME, T, x < y)
#define VM_DEF_LMB_LE(NAME, T) VM_DEF_LMB(NAME, T, x <= y)
#define VM_DEF_LMB_GT(NAME, T) VM_DEF_LMB(NAME, T, x > y)
#define VM_DEF_LMB_GE(NAME, T) VM_DEF_LMB(NAME, T, x >= y)
#define VM_DEF_LMB_EQ(NAME, T) VM_DEF_LMB(NAME, T, x == y)
#define VM_DEF_LMB_NE(NAME, T) VM_DEF_LMB(NAME, T, x != y)
    VM_N(VM_DEF_LMB_LT, LMB_LT)
    VM_N(VM_DEF_LMB_LE, LMB_LE)
    VM_N(VM_DEF_LMB_GT, LMB_GT)
    VM_N(VM_DEF_LMB_GE, LMB_GE)
    VM_N(VM_DEF_LMB_EQ, LMB_EQ)
    VM_N(VM_DEF_LMB_NE, LMB_NE)
    // clang-format on
#include "engine/machine/vm_interp_arith.h"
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
            asm("" : "+r"(rec));                                                                             \
            goto *labels[rec->single];                                                                       \
        } vm_record *pop_ = rec + 1;                                                                         \
        vm_drop_holds(VS, VM_R_SP, pop_->ins.a); uint64_t x_ = vm_operand(pop_->ins.a);                      \
        bool chained_ = rec->steps > 2; vm_wr<V>(R, x_, vm_ld<V>(sp1)); VM_SET_SP(sp1 + sizeof(V));          \
        rec = pop_ + 1; if (__builtin_expect(chained_, 1)) VM_JUMP_REC(); VM_DISPATCH();)
    VM_W(VM_DEF_DROP_POP, DROP_POP)
    // --- Leaving ---
budget_low:
    sp_now = R[VM_R_SP]; // (machine code that ran nothing may come here after moving it)
    if (int64_t(rec->pc) >= end_at) goto out_of_code;
    if (budget > 0) {
        // A fused group that does not fit the steps left: its first instruction alone.
        budget--;
        asm("" : "+r"(rec));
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
