// What the machine code back ends (vm_native_x64.cpp, vm_native_a64.cpp)
// share with the selection in vm_native.cpp: the plan of a loop or method
// (its instructions, where stretches begin and how many steps each needs)
// and the facts about number kinds the instructions are written in.
#pragma once
#include "engine/machine/opcodes.h"
#include "engine/machine/vm.h"
#include "engine/machine/vm_native.h"

#include <asmjit/core.h>

#include <cstdint>
#include <vector>

struct vm_native_plan {
    const vm_native_ins *ins = nullptr;
    int32_t count = 0;
    bool routine = false;
    // A method, or a loop holding a loop: the steps are tested for each
    // stretch (else for a whole pass of the loop).
    bool stretches = false;
    // A method, or a loop tested at its end: the code runs off its last
    // instruction, to the record after it.
    bool falls_out = false;
    const vm_native_site *site = nullptr;
    // Stretches begin where branches land and, in a method, after each
    // call; a loop's pass, or a stretch, starts only with the steps for all
    // of it: steps[i] at the first instruction of each.
    std::vector<uint8_t> entered;
    std::vector<int32_t> steps;
    // Registers a STRING of the loop leaves holding a string, a bit each:
    // an instruction writing a number into one drops its hold first.
    uint64_t string_holds = 0;
    // Registers the code writes without dropping a hold (a bit each): a
    // native call leaves the code where one of them holds a string after it.
    uint64_t unheld = 0;
    // A method or a loop calling methods, holding strings: every register
    // it writes drops its hold (string_holds), and a call leaves the code
    // (to be made by the executor) while any register holds a string.
    // Without that, the code leaves after a call where the callee left a
    // register holding one.
    bool drops_all = false;
};

// Copies of VM registers in machine registers, valid along straight code,
// as a back end keeps them (its own machine registers, slot by slot):
// every write still goes to the register file at once (so that a way out,
// a helper or a step sees it there), and a read after a write takes the
// copy instead of waiting for memory. Code joined from elsewhere knows
// none (clear); while `on` is off (an instruction whose own code spends
// the machine registers) none are made.
constexpr int32_t VM_NATIVE_COPIES = 5;
struct vm_native_copies {
    struct copy {
        int32_t r = -1;    // none
        int32_t width = 0; // the low bytes the copy holds
        uint32_t used = 0; // when last read or written
    } slots[VM_NATIVE_COPIES];
    uint32_t tick = 0;
    bool on = true;

    // The slot holding at least `width` low bytes of register r, or -1.
    int32_t find(uint8_t r, int32_t width)
    {
        for (int32_t i = 0; i < VM_NATIVE_COPIES; i++)
            if (slots[i].r == r && slots[i].width >= width) {
                slots[i].used = ++tick;
                return i;
            }
        return -1;
    }
    void forget(int32_t r)
    {
        for (copy &c : slots)
            if (c.r == r) c = copy{};
    }
    void clear()
    {
        for (copy &c : slots) c = copy{};
    }
    // Slot s holds register r's low `width` bytes again (its write stored).
    void put(int32_t s, uint8_t r, int32_t width) { slots[s] = copy{r, width, ++tick}; }
    // The slot a copy of register r in place can be written in: r's own,
    // holding `width` bytes or more, unless the write is a whole word made
    // of a 32-bit one (a base register's: its high half comes from memory).
    int32_t in_place(uint8_t r, int32_t width)
    {
        if (width == 4 && r >= 3 && r <= 6) return -1;
        return find(r, width);
    }
    // The slot a write of `width` bytes of register r goes to (a free one,
    // else the one least recently used), its old copy forgotten; -1 when
    // none is made.
    int32_t take(uint8_t r, int32_t width)
    {
        forget(r);
        if (!on || r == VM_R_PC) return -1;
        int32_t s = 0;
        for (int32_t i = 0; i < VM_NATIVE_COPIES; i++) {
            if (slots[i].r < 0) {
                s = i;
                break;
            }
            if (slots[i].used < slots[s].used) s = i;
        }
        slots[s] = copy{r, width, ++tick};
        return s;
    }
};

// reg = register r's low `width` bytes, zero- or sign-extended: from its
// copy where one is kept, else from the register file. (Copies are made
// by writes alone: a read of the register file waits for memory only
// after a write.) C is a back end's compiler, with read_copy() and
// read_file().
template <typename C, typename R>
void vm_native_read(C &c, const R &reg, uint8_t r, int32_t width, bool sign)
{
    int32_t s = c.copies.find(r, width);
    if (s >= 0)
        c.read_copy(reg, s, width, sign);
    else
        c.read_file(reg, r, width, sign);
}

// Whether the instruction writes register a (STEP and INDEX keep holds as
// the interpreter does; a STRING too).
inline bool vm_native_writes_a(uint8_t op)
{
    return op == VM_NO_LOAD_IMM || op == VM_NO_MOVE || op == VM_NO_LOAD_MEM ||
           (op >= VM_NO_ADD && op <= VM_NO_SET_GE) || op == VM_NO_CONVERT || op == VM_NO_POP ||
           op == VM_NO_MOD || op == VM_NO_NEG || op == VM_NO_NOT || op == VM_NO_STEP || op == VM_NO_INDEX;
}
// Whether the instruction's write of register a must drop a hold first.
inline bool vm_native_drops_hold(const vm_native_plan &plan, const vm_native_ins &in)
{
    return vm_native_writes_a(in.op) && in.op != VM_NO_STEP && in.op != VM_NO_INDEX &&
           (plan.string_holds >> (in.a & 63) & 1);
}

// The registers a STRING may write, a bit each: its record's a (a group's
// two loads' a).
inline uint64_t vm_native_string_writes(const vm_native_plan &plan, const vm_native_ins &in)
{
    const auto *x = static_cast<const opcode_instruction *>(in.call);
    uint64_t w = uint64_t(1) << (x->a & 63);
    if (in.group) {
        const auto *y = reinterpret_cast<const opcode_instruction *>(static_cast<const uint8_t *>(in.call) +
                                                                     plan.site->record_bytes);
        w |= uint64_t(1) << (y->a & 63);
    }
    return w;
}

// Base registers known not to be null, a bit each, within a stretch: a
// memory instruction whose base was tested since its last write (and no
// code joined from elsewhere) loads it without the test. What may write
// any register (a step, an element's helper, which may make an object, a
// callee, a native) forgets them all (but r6 after an element); the string helpers and the field finder
// write no register but the instruction's own.
inline uint64_t vm_native_known_after(const vm_native_plan &plan, const vm_native_ins &in, uint64_t known)
{
    const uint8_t op = in.op;
    if (op == VM_NO_STEP || op == VM_NO_CALL || op == VM_NO_RET || op == VM_NO_NATIVE) return 0;
    // (an element's slot: the code leaves after it where there is none)
    if (op == VM_NO_INDEX) return uint64_t(1) << VM_R_SELF;
    if (op == VM_NO_STRING) return known & ~vm_native_string_writes(plan, in);
    if (vm_native_writes_a(op)) known &= ~(uint64_t(1) << (in.a & 63));
    if (op == VM_NO_PUSH || op == VM_NO_PUSH_IMM || op == VM_NO_PUSH_STRING || op == VM_NO_POP ||
        op == VM_NO_SP_MOVE || op == VM_NO_SP_ADD_IMM || op == VM_NO_SP_SUB_IMM)
        known &= ~(uint64_t(1) << VM_R_SP);
    return known;
}

// Whether r6 is known to hold no string after the instruction: an INDEX
// leaves it so (its test passed, or its helper dropped the hold), and code
// writing numbers keeps it so (a drop of a hold drops that register's
// alone); a STRING writing r6, a step, a callee or a native makes it unknown.
inline bool vm_native_self_free_after(const vm_native_plan &plan, const vm_native_ins &in, bool free)
{
    const uint8_t op = in.op;
    if (op == VM_NO_INDEX) return true;
    if (op == VM_NO_STEP || op == VM_NO_CALL || op == VM_NO_RET || op == VM_NO_NATIVE) return false;
    if (op == VM_NO_STRING) return free && !(vm_native_string_writes(plan, in) >> VM_R_SELF & 1);
    return free;
}

// Emits the plan's code into `code` (initialised for the back end's
// architecture); *inner is bound to a method's entry from other code.
// False when an instruction cannot be compiled.
// *at gets the labels of the instructions (a method's code is entered at
// those after its calls too).
bool vm_native_emit_x64(asmjit::CodeHolder &code, const vm_native_plan &plan, asmjit::Label *inner,
                        std::vector<asmjit::Label> *at);
bool vm_native_emit_a64(asmjit::CodeHolder &code, const vm_native_plan &plan, asmjit::Label *inner,
                        std::vector<asmjit::Label> *at);
// Whether a method's code is entered at instruction i (after a call).
inline bool vm_native_resumes_at(const vm_native_plan &plan, int32_t i)
{
    return plan.routine && i > 0 && plan.ins[i - 1].op == VM_NO_CALL;
}

inline int32_t vm_native_width(uint8_t kind)
{
    static const int32_t widths[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
    return widths[kind];
}
inline bool vm_native_signed(uint8_t kind)
{
    return kind <= VM_NK_I64;
}
inline bool vm_native_real(uint8_t kind)
{
    return kind == VM_NK_F32 || kind == VM_NK_F64;
}
// The bits of 1 in the real kind (an increment's).
inline uint64_t vm_native_real_one(bool f64)
{
    return f64 ? 0x3ff0000000000000ull : 0x3f800000ull;
}
// One instruction as the back end's one() emits it; strings, calls,
// returns and drops of holds use the copies' machine registers in their
// own code (or leave it): no copies are kept over them.
template <typename C>
bool vm_native_one(C &c, const vm_native_ins &in, int32_t index)
{
    const bool own = in.op == VM_NO_STRING || in.op == VM_NO_CALL || in.op == VM_NO_RET ||
                     vm_native_drops_hold(c.plan, in);
    if (!own) return c.one(in, index);
    c.join();
    c.copies.on = false;
    const bool made = c.one(in, index);
    c.copies.on = true;
    c.join();
    return made;
}

// The body both back ends share: each instruction at its label (where a
// branch lands, the budget first even with what ran), the test of the
// steps at a pass's or stretch's first, and after the code the ways out,
// each taking down the budget by what ran before it. C is a back end's
// compiler: its assembler `a`, labels `at`, `stubs` and `pending`, and
// take(), steps_or_leave(), held_or_leave() (leaves while any register
// holds a string), leave_always(), landing() (where a call lands),
// one() and stub_out(), join() (code comes from elsewhere: copies of
// registers it keeps are forgotten), and `known` and `self_free`
// (vm_native_known_after, vm_native_self_free_after).
template <typename C>
bool vm_native_body(C &c, const vm_native_plan &plan)
{
    // Where code comes from elsewhere (a branch, a call's return, the
    // entry), unlike a stretch begun only to cut a long one.
    std::vector<uint8_t> joins(size_t(plan.count) + 1, 0);
    joins[0] = 1;
    for (int32_t i = 0; i < plan.count; i++) {
        const vm_native_ins &in = plan.ins[i];
        if ((in.op == VM_NO_BEQ || in.op == VM_NO_BNE || in.op == VM_NO_JUMP) && in.target >= 0)
            joins[size_t(in.target)] = 1;
        if (in.op == VM_NO_CALL) joins[size_t(i) + 1] = 1;
    }
    for (int32_t i = 0; i < plan.count; i++) {
        if (plan.entered[size_t(i)]) c.take(0);
        c.a.bind(c.at[size_t(i)]);
        // (code may come here from elsewhere: nothing is known)
        if (joins[size_t(i)] || vm_native_resumes_at(plan, i)) {
            c.known = 0;
            c.self_free = false;
            c.join();
        }
        if (vm_native_resumes_at(plan, i)) c.landing();
        // (a method's call of its own code, without strings, leaves none
        // held)
        const bool after_call = i > 0 && plan.ins[i - 1].op == VM_NO_CALL && plan.ins[i - 1].target != 0;
        if ((after_call && !plan.drops_all) || (plan.ins[i].op == VM_NO_CALL && plan.drops_all)) {
            c.join();
            c.held_or_leave(i);
        }
        if (plan.steps[size_t(i)] > 0) c.steps_or_leave(plan.steps[size_t(i)], i);
        if (!vm_native_one(c, plan.ins[i], i)) return false;
        c.known = vm_native_known_after(plan, plan.ins[i], c.known);
        c.self_free = vm_native_self_free_after(plan, plan.ins[i], c.self_free);
    }
    // Code that runs off its records goes on at the record after them.
    if (plan.falls_out) c.leave_always(plan.count);
    for (size_t s = 0; s < c.stubs.size(); s++) {
        const auto stub = c.stubs[s];
        c.a.bind(stub.label);
        c.pending = stub.pending;
        c.take(0);
        c.stub_out(stub.index, stub.marked);
    }
    return true;
}

// The base of a STRING's load or store through register r in the back
// end's base register: r's value (null leaves at `index`), or by name the
// field found for the object in r as a number's is. Answers the
// displacement to add: the instruction's own, 0 by name.
template <typename C>
int32_t vm_native_string_base(C &c, const vm_native_ins &in, uint8_t r, int32_t index)
{
    const auto *ins = static_cast<const opcode_instruction *>(in.call);
    if (!in.by_name) {
        c.base(r, index);
        return ins->k;
    }
    vm_native_ins x = in;
    x.op = ins->op == OP_LOAD_MEM ? VM_NO_LOAD_MEM : VM_NO_STORE_MEM;
    x.call = in.record;
    c.address(x, r, index);
    return 0;
}

// The record to go on at for instruction `index` (with the lowest bit set
// for a return left to the executor).
inline uint64_t vm_native_record_at(const vm_native_site &site, int32_t index, bool marked)
{
    return uint64_t(uintptr_t(site.first + size_t(index) * site.record_bytes)) | (marked ? 1 : 0);
}
