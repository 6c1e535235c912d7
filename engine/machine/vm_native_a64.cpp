// Machine code for hot loops and methods, AArch64 (asmjit's assembler).
// The same code as the x86-64 back end's, instruction for instruction:
// each instruction loads its operands from the register file in memory
// (x0), works in scratch registers and stores its results there at once,
// so that every register and memory store happens as its step makes it;
// along straight code the registers last written are copied in x4 .. x8
// too, and reads take the copies. Across instructions the budget (x2),
// taken down by the instructions of a stretch at its branch or exit, and
// a method's stack base (x3) stay in machine registers; the context is x1. Code answers the record to go
// on at in x9 (x0 is the register file throughout): a method's code is
// called by other methods' code with the return position the callee checks
// pushed beside the link register, and answers null when it returned.
// Real arithmetic gives its NaNs by the interpreter's rule
// (real_nan_result): AArch64 alone would prefer a signalling NaN of the
// second operand to a quiet one of the first and make a positive default
// NaN, so a NaN result is made again from the operands.
#include "engine/machine/array.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/machine/vm_native_emit.h"
#include "engine/machine/vm_step.h"

#include <asmjit/arm/a64assembler.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

using namespace asmjit;
using arm::CondCode;

constexpr int32_t VM_A64_SP = VM_R_SP * 8; // the stack pointer's register
constexpr int32_t VM_A64_STACK = VM_STACK_SIZE;

// x0: the register file, x1: the context, x2: the budget, x3: the stack's
// base; x9 (the answer), x10 .. x14 and v0 .. v3 for the instructions.
const a64::GpX &REGS = a64::x0, &CTX = a64::x1, &BUDGET = a64::x2, &STACK_BASE = a64::x3;
const a64::GpX &T0 = a64::x9, &T1 = a64::x10, &T2 = a64::x11, &T3 = a64::x12, &T4 = a64::x13,
               &ADDR = a64::x14;
// x4 .. x8: copies of VM registers along straight code (vm_native_copies;
// no instruction's own code touches them but a string compare's, which
// keeps none; a helper's call loads them again).
const a64::GpX CACHED[VM_NATIVE_COPIES] = {a64::x4, a64::x5, a64::x6, a64::x7, a64::x8};

int32_t vm_a64_reg_at(uint8_t r)
{
    return int32_t(r) * 8;
}

struct vm_a64_stub {
    Label label;
    int32_t index;       // the instruction to go on at
    int32_t pending;     // instructions run since the budget was last taken down
    bool marked = false; // a return left to the executor (the record's lowest bit set)
};

struct vm_a64 {
    a64::Assembler &a;
    const vm_native_plan &plan;
    std::vector<Label> at;
    std::vector<vm_a64_stub> stubs;
    Label exit, inner;
    int32_t pending = 0;
    uint64_t known = 0;     // base registers known not to be null (vm_native_known_after)
    bool self_free = false; // r6 known to hold no string (vm_native_self_free_after)
    // Copies of registers in the CACHED machine registers (strings,
    // calls, returns and drops of holds keep none: their code spends them).
    vm_native_copies copies;

    void join() { copies.clear(); }
    // Register r now holds the low `width` bytes of src (stored already).
    void note(uint8_t r, const a64::GpX &src, int32_t width)
    {
        int32_t s = copies.take(r, width);
        if (s >= 0) a.mov(CACHED[s], src);
    }
    // reg = register r's low `width` bytes, zero- or sign-extended
    // (vm_native_read): from the copy in slot s, or from the register file.
    void read(const a64::GpX &reg, uint8_t r, int32_t width, bool sign)
    {
        vm_native_read(*this, reg, r, width, sign);
    }
    void read_file(const a64::GpX &reg, uint8_t r, int32_t width, bool sign)
    {
        load(reg, REGS, vm_a64_reg_at(r), width, sign);
    }
    void read_copy(const a64::GpX &reg, int32_t s, int32_t width, bool sign)
    {
        const a64::GpX &c = CACHED[s];
        switch (width) {
            case 1: sign ? a.sxtb(reg, c.w()) : a.uxtb(reg.w(), c.w()); break;
            case 2: sign ? a.sxth(reg, c.w()) : a.uxth(reg.w(), c.w()); break;
            case 4: sign ? a.sxtw(reg, c.w()) : a.mov(reg.w(), c.w()); break;
            default: a.mov(reg, c); break;
        }
    }
    // The copies loaded again after a helper's call (which may have
    // changed any register and spent the machine registers).
    void reload()
    {
        for (int32_t i = 0; i < VM_NATIVE_COPIES; i++)
            if (copies.slots[i].r >= 0)
                load(CACHED[i], REGS, vm_a64_reg_at(uint8_t(copies.slots[i].r)), copies.slots[i].width,
                     false);
    }

    // reg = a 64-bit immediate (movz and movk by 16 bits).
    void imm(const a64::GpX &reg, uint64_t v)
    {
        a.movz(reg, v & 0xffff);
        for (uint32_t shift = 16; shift < 64; shift += 16)
            if ((v >> shift) & 0xffff) a.movk(reg, (v >> shift) & 0xffff, arm::lsl(shift));
    }
    // The operand for [base + disp] in a width: the scaled offset form where
    // it fits, else the address in ADDR.
    a64::Mem mem(const a64::GpX &base, int32_t disp, int32_t width)
    {
        if (disp >= 0 && disp % width == 0 && disp / width < 4096) return a64::ptr(base, disp);
        imm(ADDR, uint64_t(int64_t(disp)));
        return a64::ptr(base, ADDR);
    }
    // reg = the value of the width at [base + disp], zero- or sign-extended.
    void load(const a64::GpX &reg, const a64::GpX &base, int32_t disp, int32_t width, bool sign)
    {
        a64::Mem m = mem(base, disp, width);
        switch (width) {
            case 1: sign ? a.ldrsb(reg, m) : a.ldrb(reg.w(), m); break;
            case 2: sign ? a.ldrsh(reg, m) : a.ldrh(reg.w(), m); break;
            case 4: sign ? a.ldrsw(reg, m) : a.ldr(reg.w(), m); break;
            default: a.ldr(reg, m); break;
        }
    }
    // [base + disp] = the low bytes of reg (a register's copy forgotten).
    void store(const a64::GpX &reg, const a64::GpX &base, int32_t disp, int32_t width)
    {
        if (base.id() == REGS.id()) copies.forget(disp / 8);
        a64::Mem m = mem(base, disp, width);
        switch (width) {
            case 1: a.strb(reg.w(), m); break;
            case 2: a.strh(reg.w(), m); break;
            case 4: a.str(reg.w(), m); break;
            default: a.str(reg, m); break;
        }
    }
    void store_register(const a64::GpX &src, uint8_t r, int32_t width)
    {
        store(src, REGS, vm_a64_reg_at(r), width);
        note(r, src, width);
    }
    void load_real(const a64::Vec &v, const a64::GpX &base, int32_t disp, bool f64)
    {
        a64::Mem m = mem(base, disp, f64 ? 8 : 4);
        f64 ? a.ldr(v.d(), m) : a.ldr(v.s(), m);
    }
    void store_real(const a64::Vec &v, const a64::GpX &base, int32_t disp, bool f64)
    {
        if (base.id() == REGS.id()) copies.forget(disp / 8);
        a64::Mem m = mem(base, disp, f64 ? 8 : 4);
        f64 ? a.str(v.d(), m) : a.str(v.s(), m);
    }
    // v = the real whose bits are the payload's (low 32 bits for a real32).
    void real_imm(const a64::Vec &v, uint64_t bits, bool f64)
    {
        imm(T4, f64 ? bits : uint64_t(uint32_t(bits)));
        f64 ? a.fmov(v.d(), T4) : a.fmov(v.s(), T4.w());
    }
    // v0 = v0 op v1 for ADD, SUB, MUL, DIV, v0 holding the instruction's
    // first operand. A NaN result is the first operand's NaN if it is one,
    // else the second's, quieted, else x86-64's default NaN (the negative
    // quiet NaN with no payload), as real_nan_result makes it.
    void real_arith(uint8_t op, bool f64)
    {
        a64::Vec d = f64 ? a64::Vec(a64::d2) : a64::Vec(a64::s2);
        a64::Vec x = f64 ? a64::Vec(a64::d0) : a64::Vec(a64::s0);
        a64::Vec y = f64 ? a64::Vec(a64::d1) : a64::Vec(a64::s1);
        switch (op) {
            case VM_NO_ADD: a.fadd(d, x, y); break;
            case VM_NO_SUB: a.fsub(d, x, y); break;
            case VM_NO_MUL: a.fmul(d, x, y); break;
            default: a.fdiv(d, x, y); break;
        }
        Label done = a.newLabel(), number = a.newLabel(), from_x = a.newLabel(), from_y = a.newLabel();
        a.fcmp(d, d);
        a.b_vc(number);
        a.fcmp(x, x);
        a.b_vs(from_x);
        a.fcmp(y, y);
        a.b_vs(from_y);
        imm(T4, f64 ? 0xfff8000000000000ull : 0xffc00000ull);
        f64 ? a.fmov(x, T4) : a.fmov(x, T4.w());
        a.b(done);
        a.bind(from_y);
        a.fmov(x, y);
        a.bind(from_x);
        if (f64) {
            a.fmov(T4, x);
            a.orr(T4, T4, uint64_t(1) << 51);
            a.fmov(x, T4);
        } else {
            a.fmov(T4.w(), x);
            a.orr(T4.w(), T4.w(), uint32_t(1) << 22);
            a.fmov(x, T4.w());
        }
        a.b(done);
        a.bind(number);
        a.fmov(x, d);
        a.bind(done);
    }

    // Leaves at instruction `index` (not run) when cc holds (kAL: always).
    void leave_if(CondCode cc, int32_t index, bool marked = false)
    {
        vm_a64_stub s{a.newLabel(), index, pending, marked};
        stubs.push_back(s);
        cc == CondCode::kAL ? a.b(s.label) : a.b(cc, s.label);
    }
    // reg - value in the flags.
    void compare(const a64::GpX &reg, int64_t value)
    {
        if (value >= 0 && value < 4096) {
            a.cmp(reg, value);
        } else {
            imm(T4, uint64_t(value));
            a.cmp(reg, T4);
        }
    }
    void add_imm(const a64::GpX &reg, int64_t value)
    {
        if (value >= 0 && value < 4096)
            a.add(reg, reg, value);
        else if (value < 0 && value > -4096)
            a.sub(reg, reg, -value);
        else
            imm(T4, uint64_t(value)), a.add(reg, reg, T4);
    }
    // The budget taken down by the instructions run (and `more`).
    void take(int32_t more)
    {
        int32_t n = pending + more;
        pending = 0;
        if (n != 0) add_imm(BUDGET, -int64_t(n));
    }
    // T0 = the base register's value; leaves at `index` when it is null
    // (unless it is known not to be).
    void base(uint8_t r, int32_t index)
    {
        read(T0, r, 8, false);
        if (known >> (r & 63) & 1) return;
        a.cmp(T0, 0);
        leave_if(CondCode::kEQ, index);
        known |= uint64_t(1) << (r & 63);
    }
    // T0 = the stack pointer; leaves at `index` unless base + low <= sp <=
    // base + size - high; T1 is spent.
    void stack(int32_t low, int32_t high, int32_t index)
    {
        read(T0, VM_R_SP, 8, false);
        stack_check(low, high, index);
    }
    void stack_check(int32_t low, int32_t high, int32_t index)
    {
        a.sub(T1, T0, STACK_BASE);
        if (low) a.sub(T1, T1, low);
        compare(T1, VM_A64_STACK - low - high);
        leave_if(CondCode::kHI, index);
    }
    void steps_or_leave(int32_t steps, int32_t index)
    {
        compare(BUDGET, steps);
        leave_if(CondCode::kLT, index);
    }
    void leave_always(int32_t index) { leave_if(CondCode::kAL, index); }
    // Leaves at `index` while any register holds a string (T1 spent).
    void held_or_leave(int32_t index)
    {
        imm(T1, uint64_t(uintptr_t(&vm_state.held_count)));
        a.ldr(T1.w(), a64::ptr(T1));
        a.cmp(T1.w(), 0);
        leave_if(CondCode::kNE, index);
    }
    void landing() {} // (the code's pages are not guarded: any branch may land)
    // A way out: the record to go on at in x9, up through the callers'
    // code in a method.
    void stub_out(int32_t index, bool marked)
    {
        imm(T0, vm_native_record_at(*plan.site, index, marked));
        plan.routine ? a.ret(a64::x30) : a.b(exit);
    }
    // The record to go on at in T0, unless null, taken up out of the code.
    void pass_up()
    {
        Label over = a.newLabel();
        a.cbz(T0, over);
        plan.routine ? a.ret(a64::x30) : a.b(exit);
        a.bind(over);
    }
    bool one(const vm_native_ins &in, int32_t index);
    void drop_hold(uint8_t r);
    bool string(const vm_native_ins &in, int32_t index);
    bool step(const vm_native_ins &in, int32_t index);
    bool native(const vm_native_ins &in);
    void convert_real(const vm_native_ins &in);
    bool push_string(const vm_native_ins &in, int32_t index);
    bool element(const vm_native_ins &in, int32_t index);
    void address(const vm_native_ins &in, uint8_t r, int32_t index);
    bool divide(const vm_native_ins &in, int32_t index);
    bool call(const vm_native_ins &in, int32_t index);
    void return_elsewhere(int32_t index);
};

CondCode vm_a64_int_cc(uint8_t op, bool sign)
{
    switch (op) {
        case VM_NO_SET_EQ: return CondCode::kEQ;
        case VM_NO_SET_NE: return CondCode::kNE;
        case VM_NO_SET_LT: return sign ? CondCode::kLT : CondCode::kLO;
        case VM_NO_SET_LE: return sign ? CondCode::kLE : CondCode::kLS;
        case VM_NO_SET_GT: return sign ? CondCode::kGT : CondCode::kHI;
        default: return sign ? CondCode::kGE : CondCode::kHS;
    }
}
// After fcmp: unordered (a NaN) is false for all but NE.
CondCode vm_a64_real_cc(uint8_t op)
{
    switch (op) {
        case VM_NO_SET_EQ: return CondCode::kEQ;
        case VM_NO_SET_NE: return CondCode::kNE;
        case VM_NO_SET_LT: return CondCode::kMI;
        case VM_NO_SET_LE: return CondCode::kLS;
        case VM_NO_SET_GT: return CondCode::kGT;
        default: return CondCode::kGE;
    }
}

// A return (sp in x9, the position popped in w10, the one above the stack
// in w13) to code the method was not called from by this code, as on
// x86-64: on at the record the executor's cache holds for the position
// where it enters a method's code after its call, else left to the
// executor, marked in the record's lowest bit.
void vm_a64::return_elsewhere(int32_t index)
{
    const vm_native_site &site = *plan.site;
    auto leave = [&](CondCode cc) { leave_if(cc, index, true); };
    if (!site.returns) {
        leave(CondCode::kAL);
        return;
    }
    a.cmn(T4.w(), 1);
    leave(CondCode::kNE);
    compare(BUDGET, pending + 1);
    leave(CondCode::kLT);
    a.sub(T2, T0, STACK_BASE);
    imm(T3, site.return_stride);
    a.mul(T2, T2, T3);
    imm(T3, uint64_t(uintptr_t(site.returns)));
    a.add(T2, T2, T3);
    a.ldr(T3, a64::ptr(T2, 8));
    imm(T4, uint64_t(uintptr_t(site.returns_generation)));
    a.ldr(T4, a64::ptr(T4));
    a.cmp(T3, T4);
    leave(CondCode::kNE);
    a.ldr(T3, a64::ptr(T2));
    a.cmp(T3, 0);
    leave(CondCode::kEQ);
    a.ldr(T4.w(), mem(T3, int32_t(site.pc_at), 4));
    a.cmp(T1.w(), T4.w());
    leave(CondCode::kNE);
    a.ldr(T4, mem(T3, int32_t(site.handler_at), 8));
    imm(T2, uint64_t(uintptr_t(site.routine_handler)));
    a.cmp(T4, T2);
    leave(CondCode::kNE);
    a.ldr(T3, mem(T3, int32_t(site.then_at), 8));
    a.ldr(T4.w(), mem(T3, int32_t(offsetof(vm_native_loop, resumed_at)), 4));
    a.cmp(T4.w(), 0);
    leave(CondCode::kLT);
    a.ldr(T4, mem(T3, int32_t(offsetof(vm_native_loop, last_pc)), 8));
    a.ldr(T2, mem(CTX, int32_t(offsetof(vm_native_context, run_end_at)), 8));
    a.cmp(T4, T2);
    leave(CondCode::kGE);
    a.add(T0, T0, 4);
    store(T0, REGS, VM_A64_SP, 8);
    take(1);
    a.ldr(T3, mem(T3, int32_t(offsetof(vm_native_loop, inner)), 8));
    a.br(T3);
}

// A call: the return position pushed as the call's step pushes it, then
// the callee's code (this method's own, or another method's whose record
// is known by now and enters code that lies before the run's end), which
// answers null when it returned here, else the record to go on at, passed
// up.
bool vm_a64::call(const vm_native_ins &in, int32_t index)
{
    if (!in.call || (!plan.routine && in.target == 0)) return false;
    const vm_native_site &site = *plan.site;
    stack(4, 0, index);
    if (in.target != 0) {
        imm(T2, uint64_t(uintptr_t(in.call)));
        a.ldr(T2, mem(T2, int32_t(site.target_at), 8));
        a.cmp(T2, 0);
        leave_if(CondCode::kEQ, index);
        a.ldr(T3, mem(T2, int32_t(site.handler_at), 8));
        imm(T1, uint64_t(uintptr_t(site.routine_handler)));
        a.cmp(T3, T1);
        leave_if(CondCode::kNE, index);
        a.ldr(T2, mem(T2, int32_t(site.then_at), 8));
        // a loop's first record is no method's
        a.ldrb(T3.w(), mem(T2, int32_t(offsetof(vm_native_loop, routine)), 1));
        a.cmp(T3, 0);
        leave_if(CondCode::kEQ, index);
        a.ldr(T3, mem(T2, int32_t(offsetof(vm_native_loop, last_pc)), 8));
        a.ldr(T1, mem(CTX, int32_t(offsetof(vm_native_context, run_end_at)), 8));
        a.cmp(T3, T1);
        leave_if(CondCode::kGE, index);
        a.ldr(T2, mem(T2, int32_t(offsetof(vm_native_loop, inner)), 8));
    }
    a.sub(T0, T0, 4);
    imm(T1, uint32_t(in.imm));
    a.str(T1.w(), a64::ptr(T0));
    store(T0, REGS, VM_A64_SP, 8);
    take(1);
    // The return position the callee checks, beside this code's own link.
    imm(T4, uint32_t(in.imm));
    a.stp(a64::x30, T4, a64::ptr_pre(a64::sp, -16));
    if (in.target == 0)
        a.bl(inner);
    else
        a.blr(T2);
    a.ldp(a64::x30, T4, a64::ptr_post(a64::sp, 16));
    pass_up();
    return true;
}

// a = a / b or a % b in integers, truncated toward zero. At a zero divisor,
// or the most negative value of a signed 32- or 64-bit kind over -1, the
// code leaves for the interpreter, which reports it; narrower kinds divide
// their widened values and wrap.
bool vm_a64::divide(const vm_native_ins &in, int32_t index)
{
    const int32_t w = vm_native_width(in.kind);
    const bool sign = vm_native_signed(in.kind);
    read(T0, in.a, w, sign);
    read(T1, in.b, w, sign);
    a.cmp(T1, 0);
    leave_if(CondCode::kEQ, index);
    if (sign && w >= 4) {
        Label ok = a.newLabel();
        a.cmn(T1, 1);
        a.b_ne(ok);
        imm(T4, uint64_t(w == 8 ? INT64_MIN : int64_t(INT32_MIN)));
        a.cmp(T0, T4);
        leave_if(CondCode::kEQ, index);
        a.bind(ok);
    }
    sign ? a.sdiv(T2, T0, T1) : a.udiv(T2, T0, T1);
    if (in.op == VM_NO_MOD)
        a.msub(T0, T2, T1, T0);
    else
        a.mov(T0, T2);
    store_register(T0, in.a, w);
    pending++;
    return true;
}

// A call of a helper function at fn: the registers the code keeps, and the
// link register, wait on the stack; args() loads the arguments (REGS still
// the register file, T0 spent; from the register file, not the copies) and
// the answer is in T0 afterwards, the copies loaded again.
template <typename A>
void vm_a64_helper(vm_a64 &c, const void *fn, A args)
{
    a64::Assembler &a = c.a;
    a.stp(REGS, CTX, a64::ptr_pre(a64::sp, -48));
    a.stp(BUDGET, STACK_BASE, a64::ptr(a64::sp, 16));
    a.str(a64::x30, a64::ptr(a64::sp, 32));
    args();
    c.imm(T0, uint64_t(uintptr_t(fn)));
    a.blr(T0);
    a.mov(T0, a64::x0);
    a.ldr(a64::x30, a64::ptr(a64::sp, 32));
    a.ldp(BUDGET, STACK_BASE, a64::ptr(a64::sp, 16));
    a.ldp(REGS, CTX, a64::ptr_post(a64::sp, 48));
    c.reload();
}

// The interpreter's own step of the instruction's record (its base tested
// first where it has one).
bool vm_a64::step(const vm_native_ins &in, int32_t index)
{
    if (!in.call || !plan.site->step) return false;
    if (in.base_first) base(in.b, index);
    vm_a64_helper(*this, reinterpret_cast<const void *>(plan.site->step),
                  [&] { imm(a64::x0, uint64_t(uintptr_t(in.call))); });
    pending++;
    return true;
}

// A native call, through the helper that makes it as the interpreter's
// handler does (counted before it: the native takes none of the code's
// budget); where the helper answers a record the code leaves there, with
// it in T0.
bool vm_a64::native(const vm_native_ins &in)
{
    if (!in.call || !plan.site->native) return false;
    take(1);
    vm_a64_helper(*this, reinterpret_cast<const void *>(plan.site->native), [&] {
        imm(a64::x0, uint64_t(uintptr_t(in.call)));
        imm(a64::x1, plan.unheld);
    });
    pass_up();
    return true;
}

// a = the real in a converted to the kind, as the interpreter's handlers
// convert it: to a real by the machine's conversion, to an integer through
// type_real_to_int64 (INT64_MIN for a NaN and out of range, where fcvtzs
// answers 0 or saturates), its low bytes.
void vm_a64::convert_real(const vm_native_ins &in)
{
    const bool from64 = in.from == VM_NK_F64, f64 = in.kind == VM_NK_F64;
    const int32_t ra = vm_a64_reg_at(in.a);
    load_real(a64::v0, REGS, ra, from64);
    if (vm_native_real(in.kind)) {
        if (in.kind == in.from) return;
        f64 ? a.fcvt(a64::d0, a64::s0) : a.fcvt(a64::s0, a64::d0);
        store_real(a64::v0, REGS, ra, f64);
        return;
    }
    if (!from64) a.fcvt(a64::d0, a64::s0);
    // (in range below 2^63 the largest result is 2^63 - 1024: INT64_MAX is a saturation)
    a.fcvtzs(T0, a64::d0);
    imm(T1, uint64_t(INT64_MIN));
    a.mvn(T2, T1);
    a.cmp(T0, T2);
    a.csel(T0, T1, T0, CondCode::kEQ);
    a.fcmp(a64::d0, a64::d0);
    a.csel(T0, T1, T0, CondCode::kVS);
    store_register(T0, in.a, vm_native_width(in.kind));
}

// A string pushed from a register or as the immediate (the record's
// instruction), its slot taking a reference, as the interpreter's handler
// pushes it.
bool vm_a64::push_string(const vm_native_ins &in, int32_t index)
{
    const auto *ins = static_cast<const opcode_instruction *>(in.call);
    if (!ins) return false;
    stack(8, 0, index);
    a.sub(T0, T0, 8);
    if (ins->op == OP_PUSH_IMM)
        imm(T1, ins->imm);
    else
        a.ldr(T1, a64::ptr(REGS, vm_a64_reg_at(ins->a)));
    a.str(T1, a64::ptr(T0));
    store(T0, REGS, VM_A64_SP, 8);
    if (ins->op != OP_PUSH_IMM || ins->imm) {
        Label none = a.newLabel();
        a.cbz(T1, none);
        a.ldr(T3.w(), a64::ptr(T1, int32_t(offsetof(wstring, refcount))));
        a.add(T3.w(), T3.w(), 1);
        a.str(T3.w(), a64::ptr(T1, int32_t(offsetof(wstring, refcount))));
        a.bind(none);
    }
    pending++;
    return true;
}

// Strings in machine code, as vm_step.h keeps them, as the x86-64 code
// runs them: the common cases inline (no reference reaching its last,
// equality by pointer, length and two words), the others through the
// helpers.
constexpr int32_t VM_A64_REFS = int32_t(offsetof(wstring, refcount));
constexpr int32_t VM_A64_LENGTH = int32_t(offsetof(wstring, length));

// [p + refcount] += delta (T3 spent).
void vm_a64_refs(vm_a64 &c, const a64::GpX &p, int32_t delta)
{
    c.a.ldr(T3.w(), a64::ptr(p, VM_A64_REFS));
    delta > 0 ? c.a.add(T3.w(), T3.w(), delta) : c.a.sub(T3.w(), T3.w(), -delta);
    c.a.str(T3.w(), a64::ptr(p, VM_A64_REFS));
}
// vm_state.held_count += delta (T3, T4 spent).
void vm_a64_held(vm_a64 &c, int32_t delta)
{
    c.imm(T4, uint64_t(uintptr_t(&vm_state.held_count)));
    c.a.ldr(T3.w(), a64::ptr(T4));
    delta > 0 ? c.a.add(T3.w(), T3.w(), delta) : c.a.sub(T3.w(), T3.w(), -delta);
    c.a.str(T3.w(), a64::ptr(T4));
}

// The string in T2 loses a reference inline, or the code goes to `last`
// where that would be its last (T3 spent).
void vm_a64_unref_unless_last(vm_a64 &c, const Label &last)
{
    c.a.ldr(T3.w(), a64::ptr(T2, VM_A64_REFS));
    c.a.cmp(T3.w(), 1);
    c.a.b_le(last);
    c.a.sub(T3.w(), T3.w(), 1);
    c.a.str(T3.w(), a64::ptr(T2, VM_A64_REFS));
}

// Register r's hold dropped: inline while it is not the string's last
// reference, else by the helper. T1 .. T4 are spent.
void vm_a64::drop_hold(uint8_t r)
{
    Label none = a.newLabel(), call = a.newLabel();
    imm(T1, uint64_t(uintptr_t(plan.site->holds + r)));
    a.ldr(T2, a64::ptr(T1));
    a.cbz(T2, none);
    vm_a64_unref_unless_last(*this, call);
    a.str(a64::xzr, a64::ptr(T1));
    vm_a64_held(*this, -1);
    a.b(none);
    a.bind(call);
    vm_a64_helper(*this, reinterpret_cast<const void *>(plan.site->release),
                  [&] { a.mov(a64::w0, uint32_t(r)); });
    a.bind(none);
}

// The slot at [slot] (a hold, or a string field) takes the string in T1
// from the one in T2, read from it: nothing for the same string; inline
// while T1 is a string and T2 none or not its string's last reference (a
// hold counted in held_count when `hold`); else `slow` (T3, T4 are spent).
template <typename S>
void vm_a64_take(vm_a64 &c, const a64::GpX &slot, bool hold, S slow)
{
    a64::Assembler &a = c.a;
    Label done = a.newLabel(), fresh = a.newLabel(), call = a.newLabel();
    a.cmp(T1, T2);
    a.b_eq(done);
    a.cbz(T1, call);
    a.cbz(T2, fresh);
    vm_a64_unref_unless_last(c, call);
    if (hold) {
        vm_a64_refs(c, T1, 1);
        a.str(T1, a64::ptr(slot));
        a.b(done);
    }
    a.bind(fresh);
    vm_a64_refs(c, T1, 1);
    a.str(T1, a64::ptr(slot));
    if (hold) vm_a64_held(c, 1);
    a.b(done);
    a.bind(call);
    slow();
    a.bind(done);
}

// Register r (written with the string in T1 already) holds it, as
// vm_hold_loaded leaves it.
void vm_a64_hold(vm_a64 &c, uint8_t r)
{
    a64::Assembler &a = c.a;
    c.imm(ADDR, uint64_t(uintptr_t(c.plan.site->holds + r)));
    a.ldr(T2, a64::ptr(ADDR));
    vm_a64_take(c, ADDR, true, [&] {
        vm_a64_helper(c, reinterpret_cast<const void *>(vm_native_hold_string), [&] {
            a.mov(a64::x1, T1);
            a.mov(a64::w0, uint32_t(r));
        });
    });
}

// T0 = the comparison of the strings in T1 and T2 (null reads as ""):
// equality at once for the same string, different lengths, none, or 4 to
// 8 units as two words; else, and for order, by the helper.
// Goes to `call` unless the length n is 8 to 16 bytes (four to eight
// units: more than one word, within two), then loads the data pointers of
// the strings x and y into xd and yd.
void vm_a64_within_two_words(a64::Assembler &a, const a64::GpW &n, const Label &call, const a64::GpX &x,
                             const a64::GpX &xd, const a64::GpX &y, const a64::GpX &yd)
{
    a.cmp(n, 8);
    a.b_lo(call);
    a.cmp(n, 16);
    a.b_hi(call);
    a.ldr(xd, a64::ptr(x, int32_t(offsetof(wstring, data))));
    a.ldr(yd, a64::ptr(y, int32_t(offsetof(wstring, data))));
}

void vm_a64_string_flag(vm_a64 &c, vm_compare cmp)
{
    a64::Assembler &a = c.a;
    const bool eq = cmp == VM_EQ || cmp == VM_NE, same = cmp == VM_EQ || cmp == VM_LE || cmp == VM_GE;
    Label equal = a.newLabel(), unequal = a.newLabel(), done = a.newLabel();
    auto args = [&] {
        a.mov(a64::x1, T2);
        a.mov(a64::x0, T1);
    };
    a.cmp(T1, T2);
    a.b_eq(equal);
    if (!eq) {
        // Texts of 4 to 8 units both (by the fewer units) as wstring_compare
        // orders them: the first word, the last word of the fewer units,
        // then the unit after them; the others by the helper. x4 .. x8 hold
        // the units' addresses, the words and a constant.
        Label call = a.newLabel(), found = a.newLabel(), result = a.newLabel();
        const a64::GpX &px = a64::x4, &py = a64::x5, &p = a64::x6, &q = a64::x7, &k = a64::x8;
        a.cbz(T1, call);
        a.cbz(T2, call);
        a.ldr(T3.w(), a64::ptr(T1, VM_A64_LENGTH));
        a.ldr(T4.w(), a64::ptr(T2, VM_A64_LENGTH));
        a.cmp(T3.w(), T4.w());
        a.csel(T4.w(), T3.w(), T4.w(), CondCode::kLO);
        vm_a64_within_two_words(a, T4.w(), call, T1, px, T2, py);
        // T0 = wstring_units_ending of the words in p and q
        auto ending = [&] {
            a.eor(T3, p, q);
            c.imm(k, 0x7fff7fff7fff7fffull);
            a.and_(T0, T3, k);
            a.add(T0, T0, k);
            a.orr(T0, T0, T3);
            c.imm(k, 0x0001000100010001ull);
            a.sub(k, p, k);
            a.bic(k, k, p);
            a.orr(T0, T0, k);
            c.imm(k, 0x8000800080008000ull);
            a.and_(T0, T0, k);
        };
        a.ldr(p, a64::ptr(px));
        a.ldr(q, a64::ptr(py));
        ending();
        a.cbnz(T0, found);
        a.sub(k, T4, 8);
        a.ldr(p, a64::ptr(px, k));
        a.ldr(q, a64::ptr(py, k));
        ending();
        a.cbnz(T0, found);
        a.ldrh(p.w(), a64::ptr(px, T4));
        a.ldrh(q.w(), a64::ptr(py, T4));
        a.sub(T0.w(), p.w(), q.w());
        a.b(result);
        a.bind(found);
        a.rbit(T0, T0);
        a.clz(T0, T0);
        a.and_(T0, T0, 48);
        a.lsr(p, p, T0);
        a.lsr(q, q, T0);
        a.and_(p.w(), p.w(), 0xffff);
        a.and_(q.w(), q.w(), 0xffff);
        a.sub(T0.w(), p.w(), q.w());
        a.b(result);
        a.bind(call);
        vm_a64_helper(c, reinterpret_cast<const void *>(wstring_compare), args);
        a.bind(result);
        a.cmp(T0.w(), 0);
        a.cset(T0.w(), cmp == VM_LT   ? CondCode::kLT
                       : cmp == VM_LE ? CondCode::kLE
                       : cmp == VM_GT ? CondCode::kGT
                                      : CondCode::kGE);
        a.b(done);
    } else {
        Label call = a.newLabel(), x_null = a.newLabel(), y_null = a.newLabel();
        a.mov(T3, 0);
        a.cbz(T1, x_null);
        a.ldr(T3.w(), a64::ptr(T1, VM_A64_LENGTH));
        a.bind(x_null);
        a.mov(T4, 0);
        a.cbz(T2, y_null);
        a.ldr(T4.w(), a64::ptr(T2, VM_A64_LENGTH));
        a.bind(y_null);
        a.cmp(T3.w(), T4.w());
        a.b_ne(unequal);
        a.cbz(T3.w(), equal);
        vm_a64_within_two_words(a, T3.w(), call, T1, T1, T2, T2);
        a.ldr(T0, a64::ptr(T1));
        a.ldr(T4, a64::ptr(T2));
        a.eor(T0, T0, T4);
        a.sub(T3, T3, 8);
        a.ldr(T4, a64::ptr(T1, T3));
        a.ldr(T1, a64::ptr(T2, T3));
        a.eor(T4, T4, T1);
        a.orr(T0, T0, T4);
        a.cbz(T0, equal);
        a.b(unequal);
        a.bind(call);
        vm_a64_helper(c, reinterpret_cast<const void *>(wstring_same_units), args);
        a.and_(T0.w(), T0.w(), 0xff);
        if (cmp == VM_NE) a.eor(T0.w(), T0.w(), 1);
        a.b(done);
    }
    a.bind(unequal);
    a.mov(T0.w(), same ? 0 : 1);
    a.b(done);
    a.bind(equal);
    a.mov(T0.w(), same ? 1 : 0);
    a.bind(done);
}

// A string instruction (LOAD_MEM or STORE_MEM through a base register, a
// LOAD_IMM, a comparison, or two strings loaded and compared), as the
// interpreter's handlers run it; the code leaves, having run nothing, at a
// null base. Joins and numbers' texts through the handlers' own helpers.
bool vm_a64::string(const vm_native_ins &in, int32_t index)
{
    if (!in.call || !plan.site->holds || !plan.site->release) return false;
    const auto *ins = static_cast<const opcode_instruction *>(in.call);
    auto field = [&](const a64::GpX &reg, const a64::GpX &base_reg, int32_t k) {
        imm(ADDR, uint64_t(int64_t(k)));
        a.ldr(reg, a64::ptr(base_reg, ADDR));
    };
    if (in.group) {
        const auto *y = reinterpret_cast<const opcode_instruction *>(static_cast<const uint8_t *>(in.call) +
                                                                     plan.site->record_bytes);
        const auto *set = reinterpret_cast<const opcode_instruction *>(static_cast<const uint8_t *>(in.call) +
                                                                       2 * plan.site->record_bytes);
        // Both bases first; x goes to its register at once (its hold
        // dropped, its field keeps it), y's register holds y.
        for (uint8_t b : {ins->b, y->b}) {
            if (known >> (b & 63) & 1) continue;
            a.ldr(T1, a64::ptr(REGS, vm_a64_reg_at(b)));
            a.cmp(T1, 0);
            leave_if(CondCode::kEQ, index);
            known |= uint64_t(1) << (b & 63);
        }
        a.ldr(T0, a64::ptr(REGS, vm_a64_reg_at(ins->b)));
        field(T1, T0, ins->k);
        a.str(T1, a64::ptr(REGS, vm_a64_reg_at(ins->a)));
        drop_hold(ins->a);
        a.ldr(T0, a64::ptr(REGS, vm_a64_reg_at(y->b)));
        field(T1, T0, y->k);
        a.str(T1, a64::ptr(REGS, vm_a64_reg_at(y->a)));
        vm_a64_hold(*this, y->a);
        a.ldr(T1, a64::ptr(REGS, vm_a64_reg_at(ins->a)));
        a.ldr(T2, a64::ptr(REGS, vm_a64_reg_at(y->a)));
        vm_a64_string_flag(*this, vm_compare_of(set->op));
        a.strb(T0.w(), a64::ptr(REGS, vm_a64_reg_at(ins->a)));
        pending++;
        return true;
    }
    if (in.by_name && (!in.record || !plan.site->field)) return false;
    int32_t k = 0;
    switch (ins->op) {
        case OP_LOAD_MEM:
            k = vm_native_string_base(*this, in, ins->b, index);
            field(T1, T0, k);
            a.str(T1, a64::ptr(REGS, vm_a64_reg_at(ins->a)));
            vm_a64_hold(*this, ins->a);
            break;
        case OP_POP:
            // (the stack pointer moved before the hold, which may free a string)
            stack(0, 8, index);
            a.ldr(T1, a64::ptr(T0));
            a.add(T0, T0, 8);
            store(T0, REGS, VM_A64_SP, 8);
            a.str(T1, a64::ptr(REGS, vm_a64_reg_at(ins->a)));
            vm_a64_hold(*this, ins->a);
            break;
        case OP_LOAD_IMM:
            imm(T1, ins->imm);
            a.str(T1, a64::ptr(REGS, vm_a64_reg_at(ins->a)));
            vm_a64_hold(*this, ins->a);
            break;
        case OP_STORE_MEM:
            // (the field takes a reference of the new string before the old one's goes)
            k = vm_native_string_base(*this, in, ins->a, index);
            imm(ADDR, uint64_t(int64_t(k)));
            a.add(ADDR, T0, ADDR);
            a.ldr(T1, a64::ptr(REGS, vm_a64_reg_at(ins->b)));
            a.ldr(T2, a64::ptr(ADDR));
            vm_a64_take(*this, ADDR, false, [&] {
                vm_a64_helper(*this, reinterpret_cast<const void *>(vm_native_store_string), [&] {
                    a.mov(a64::x1, T1);
                    a.mov(a64::x0, ADDR);
                });
            });
            break;
        case OP_ADD:
            vm_a64_helper(*this, reinterpret_cast<const void *>(vm_strings_add), [&] {
                imm(a64::x0, ins->a);
                imm(a64::x1, ins->b);
            });
            break;
        case OP_TO_STRING:
            vm_a64_helper(*this, reinterpret_cast<const void *>(vm_number_to_string), [&] {
                imm(a64::x0, ins->a);
                imm(a64::x1, ins->type);
            });
            break;
        default:
            // The flag over a's low byte, then a's hold dropped.
            a.ldr(T1, a64::ptr(REGS, vm_a64_reg_at(ins->a)));
            a.ldr(T2, a64::ptr(REGS, vm_a64_reg_at(ins->b)));
            vm_a64_string_flag(*this, vm_compare_of(ins->op));
            a.strb(T0.w(), a64::ptr(REGS, vm_a64_reg_at(ins->a)));
            drop_hold(ins->a);
            break;
    }
    pending++;
    return true;
}

// T0 = what the helper answers for an integer key (T3) sitting in its home
// slot of the ARRAY in T1, without a call where the helper would answer
// that and do nothing else, by the tests the x86-64 code makes (see
// vm_x64_home_element there). Anything else goes to `call`; T2, T4 and
// ADDR are spent.
void vm_a64_home_element(vm_a64 &c, int32_t flags, const Label &call)
{
    a64::Assembler &a = c.a;
    static_assert(sizeof(array_slot) == 16, "slot number times 16");
    if (!c.self_free) {
        c.imm(T2, uint64_t(uintptr_t(c.plan.site->holds + VM_R_SELF)));
        a.ldr(T2, a64::ptr(T2));
        a.cbnz(T2, call);
    }
    a.cbz(T1, call);
    a.ldr(T2.w(), a64::ptr(T1, int32_t(offsetof(object_header, type_id))));
    a.tst(T2.w(), uint32_t(TYPE_DIMS_MASK));
    a.b_eq(call);
    const int32_t home = int32_t(offsetof(array_object, home));
    a.ldr(T4, a64::ptr(T1, home + int32_t(offsetof(array_home_view, mask))));
    a.and_(T4, T4, T3);
    a.ldr(ADDR, a64::ptr(T1, home + int32_t(offsetof(array_home_view, tags))));
    a.ldrb(ADDR.w(), a64::ptr(ADDR, T4));
    a.cmp(ADDR.w(), uint32_t(ARRAY_TAG_INTEGER));
    a.b_ne(call);
    a.ldr(ADDR, a64::ptr(T1, home + int32_t(offsetof(array_home_view, slots))));
    a.add(T4, ADDR, T4, arm::lsl(4));
    a.ldr(ADDR, a64::ptr(T4, int32_t(offsetof(array_slot, key))));
    a.cmp(ADDR, T3);
    a.b_ne(call);
    const int32_t value = int32_t(offsetof(array_slot, value));
    if (flags & ARRAY_SLOT_NESTED) {
        a.ldr(T2.w(), a64::ptr(T1, int32_t(offsetof(array_object, dimensions))));
        a.cmp(T2.w(), 1);
        a.b_le(call);
        a.ldr(T0, a64::ptr(T4, value));
        a.cbz(T0, call);
        a.ldr(T2.w(), a64::ptr(T0, int32_t(offsetof(object_header, type_id))));
        a.tst(T2.w(), uint32_t(TYPE_DIMS_MASK));
        a.b_eq(call);
        return;
    }
    a.add(T0, T4, value);
    if (!(flags & ARRAY_SLOT_CREATE)) {
        // (the ARRAY's reads_empty first: a branch on the element alone
        // would follow the data)
        Label there = a.newLabel();
        a.ldrb(T2.w(), a64::ptr(T1, home + int32_t(offsetof(array_home_view, reads_empty))));
        a.cbnz(T2.w(), there);
        a.ldr(ADDR, a64::ptr(T0));
        a.cbz(ADDR, call);
        a.bind(there);
    }
}

// r6 = the element slot (or row) by the key in r[a], widened to 64 bits as
// its kind is: a key in its home slot at once, else by the helper (the
// answer waits in T0 while the registers come back).
bool vm_a64::element(const vm_native_ins &in, int32_t index)
{
    if (!plan.site->index || !plan.site->holds || vm_native_real(in.kind)) return false;
    const int32_t w = vm_native_width(in.kind);
    const bool sign = vm_native_signed(in.kind);
    Label call = a.newLabel(), done = a.newLabel();
    read(T1, VM_R_SELF, 8, false);
    read(T3, in.a, w, sign);
    vm_a64_home_element(*this, in.b, call);
    a.b(done);
    a.bind(call);
    vm_a64_helper(*this, reinterpret_cast<const void *>(plan.site->index), [&] {
        load(a64::x1, REGS, vm_a64_reg_at(in.a), w, sign);
        a.mov(a64::w2, uint32_t(in.b));
        a.ldr(a64::x0, a64::ptr(REGS, vm_a64_reg_at(VM_R_SELF)));
    });
    // No slot (the helper's alone): the code goes on as records after it,
    // so that r6 is known not to be null after it (vm_native_known_after).
    store(T0, REGS, vm_a64_reg_at(VM_R_SELF), 8);
    pending++;
    a.cmp(T0, 0);
    leave_if(CondCode::kEQ, index + 1);
    pending--;
    Label stored = a.newLabel();
    a.b(stored);
    a.bind(done);
    store(T0, REGS, vm_a64_reg_at(VM_R_SELF), 8);
    a.bind(stored);
    note(VM_R_SELF, T0, 8);
    pending++;
    return true;
}

// T0 = the base of a memory instruction: register r's value, or for a
// by-name access the field found for the object in r; leaves at `index`
// when it is null (the interpreter then takes its own way).
void vm_a64::address(const vm_native_ins &in, uint8_t r, int32_t index)
{
    if (!in.by_name) {
        base(r, index);
        return;
    }
    vm_a64_helper(*this, reinterpret_cast<const void *>(plan.site->field), [&] {
        a.ldr(a64::x1, a64::ptr(REGS, vm_a64_reg_at(r)));
        imm(a64::x0, uint64_t(uintptr_t(in.call)));
    });
    a.cmp(T0, 0);
    leave_if(CondCode::kEQ, index);
}

// One instruction; false when it cannot be compiled.
bool vm_a64::one(const vm_native_ins &in, int32_t index)
{
    const int32_t w = vm_native_width(in.kind);
    const bool real = vm_native_real(in.kind), f64 = in.kind == VM_NK_F64, sign = vm_native_signed(in.kind);
    const int32_t ra = vm_a64_reg_at(in.a), rb = vm_a64_reg_at(in.b);
    const bool routine = plan.routine;
    if (in.by_name && (!plan.site->field || !in.call)) return false;
    if (vm_native_drops_hold(plan, in)) drop_hold(in.a);
    switch (in.op) {
        case VM_NO_NOP: break;
        case VM_NO_LOAD_IMM:
            imm(T0, in.imm);
            store_register(T0, in.a, w);
            break;
        case VM_NO_MOVE:
            read(T0, in.b, w, false);
            store_register(T0, in.a, w);
            break;
        case VM_NO_LOAD_MEM: {
            address(in, in.b, index);
            // (into a's copy at once where one is made)
            int32_t s = copies.take(in.a, w);
            const a64::GpX &v = s >= 0 ? CACHED[s] : T1;
            load(v, T0, in.k, w, false);
            store(v, REGS, ra, w);
            if (s >= 0) copies.put(s, in.a, w);
            break;
        }
        case VM_NO_STORE_MEM:
            address(in, in.a, index);
            read(T1, in.b, w, false);
            store(T1, T0, in.k, w);
            break;
        case VM_NO_ADD:
        case VM_NO_SUB:
        case VM_NO_MUL:
        case VM_NO_DIV:
        case VM_NO_AND:
        case VM_NO_OR:
        case VM_NO_XOR:
            if (real) {
                if (in.op > VM_NO_DIV) return false;
                load_real(a64::v0, REGS, ra, f64);
                load_real(a64::v1, REGS, rb, f64);
                real_arith(in.op, f64);
                store_real(a64::v0, REGS, ra, f64);
                break;
            }
            if (in.op == VM_NO_DIV) return divide(in, index);
            {
                // (in a's copy where there is one: its low bytes are the result's)
                const int32_t s = copies.in_place(in.a, w);
                const a64::GpX &v = s >= 0 ? CACHED[s] : T0;
                if (s < 0) read(T0, in.a, w, false);
                read(T1, in.b, w, false);
                switch (in.op) {
                    case VM_NO_ADD: a.add(v, v, T1); break;
                    case VM_NO_SUB: a.sub(v, v, T1); break;
                    case VM_NO_MUL: a.mul(v, v, T1); break;
                    case VM_NO_AND: a.and_(v, v, T1); break;
                    case VM_NO_OR: a.orr(v, v, T1); break;
                    default: a.eor(v, v, T1); break;
                }
                store(v, REGS, ra, w);
                if (s >= 0)
                    copies.put(s, in.a, w);
                else
                    note(in.a, T0, w);
            }
            break;
        case VM_NO_ADD_IMM:
        case VM_NO_SUB_IMM: {
            const bool add = in.op == VM_NO_ADD_IMM;
            if (real) {
                load_real(a64::v0, REGS, rb, f64);
                real_imm(a64::v1, in.imm, f64);
                real_arith(add ? VM_NO_ADD : VM_NO_SUB, f64);
                store_real(a64::v0, REGS, ra, f64);
                break;
            }
            // (a = a +/- imm in a's copy where there is one)
            const int32_t s = in.a == in.b ? copies.in_place(in.a, w) : -1;
            const a64::GpX &v = s >= 0 ? CACHED[s] : T0;
            if (s < 0) read(T0, in.b, w, false);
            imm(T1, in.imm);
            add ? a.add(v, v, T1) : a.sub(v, v, T1);
            store(v, REGS, ra, w);
            if (s >= 0)
                copies.put(s, in.a, w);
            else
                note(in.a, T0, w);
            break;
        }
        case VM_NO_SET_EQ:
        case VM_NO_SET_NE:
        case VM_NO_SET_LT:
        case VM_NO_SET_LE:
        case VM_NO_SET_GT:
        case VM_NO_SET_GE:
            if (real) {
                load_real(a64::v0, REGS, ra, f64);
                load_real(a64::v1, REGS, rb, f64);
                f64 ? a.fcmp(a64::d0, a64::d1) : a.fcmp(a64::s0, a64::s1);
                a.cset(T0.w(), vm_a64_real_cc(in.op));
            } else {
                read(T0, in.a, w, sign);
                read(T1, in.b, w, sign);
                a.cmp(T0, T1);
                a.cset(T0.w(), vm_a64_int_cc(in.op, sign));
            }
            store_register(T0, in.a, 1);
            break;
        case VM_NO_BEQ:
        case VM_NO_BNE: {
            if (real) return false;
            read(T0, in.a, w, false);
            read(T1, in.b, w, false);
            CondCode taken = in.op == VM_NO_BEQ ? CondCode::kEQ : CondCode::kNE;
            if (in.target < 0) {
                a.cmp(T0, T1);
                leave_if(taken, index);
                pending++;
            } else {
                if (!plan.stretches && in.target != 0 && in.target <= index) return false;
                take(1);
                a.cmp(T0, T1);
                a.b(taken, at[size_t(in.target)]);
            }
            return true;
        }
        case VM_NO_INC_MEM:
        case VM_NO_DEC_MEM:
        case VM_NO_ADD_MEM:
        case VM_NO_SUB_MEM: {
            address(in, in.a, index);
            bool add = in.op == VM_NO_INC_MEM || in.op == VM_NO_ADD_MEM;
            bool by_one = in.op == VM_NO_INC_MEM || in.op == VM_NO_DEC_MEM;
            if (real) {
                load_real(a64::v0, T0, in.k, f64);
                if (by_one)
                    real_imm(a64::v1, vm_native_real_one(f64), f64);
                else
                    load_real(a64::v1, REGS, rb, f64);
                real_arith(add ? VM_NO_ADD : VM_NO_SUB, f64);
                store_real(a64::v0, T0, in.k, f64);
                break;
            }
            load(T1, T0, in.k, w, false);
            if (by_one)
                a.mov(T3, 1);
            else
                read(T3, in.b, w, false);
            add ? a.add(T1, T1, T3) : a.sub(T1, T1, T3);
            store(T1, T0, in.k, w);
            break;
        }
        case VM_NO_CONVERT: {
            if (vm_native_real(in.from)) {
                convert_real(in);
                break;
            }
            read(T0, in.a, vm_native_width(in.from), vm_native_signed(in.from));
            if (real && in.from == VM_NK_U64) {
                f64 ? a.ucvtf(a64::d0, T0) : a.ucvtf(a64::s0, T0);
                store_real(a64::v0, REGS, ra, f64);
            } else if (real) {
                f64 ? a.scvtf(a64::d0, T0) : a.scvtf(a64::s0, T0);
                store_real(a64::v0, REGS, ra, f64);
            } else {
                store_register(T0, in.a, w);
            }
            break;
        }
        case VM_NO_JUMP:
            if (in.target < 0) {
                leave_if(CondCode::kAL, index); // (nothing runs after it in the stretch)
                pending = 0;
                return true;
            }
            if (!plan.stretches && in.target != 0 && in.target <= index) return false;
            take(1);
            a.b(at[size_t(in.target)]);
            return true;
        case VM_NO_PUSH:
        case VM_NO_PUSH_IMM:
            stack(w, 0, index);
            a.sub(T0, T0, w);
            if (in.op == VM_NO_PUSH)
                read(T1, in.a, w, false);
            else
                imm(T1, in.imm);
            store(T1, T0, 0, w);
            store_register(T0, VM_R_SP, 8);
            break;
        case VM_NO_POP:
            stack(0, w, index);
            load(T1, T0, 0, w, false);
            store_register(T1, in.a, w);
            a.add(T0, T0, w);
            store_register(T0, VM_R_SP, 8);
            break;
        case VM_NO_SP_MOVE:
        case VM_NO_SP_ADD_IMM:
        case VM_NO_SP_SUB_IMM: {
            bool add = in.op == VM_NO_SP_ADD_IMM;
            if (in.narrow) {
                // The low 32 bits from b (and the immediate), the high ones the stack pointer's.
                read(T0, in.b, 4, false);
                if (in.op != VM_NO_SP_MOVE) {
                    imm(T1, uint32_t(in.imm));
                    add ? a.add(T0.w(), T0.w(), T1.w()) : a.sub(T0.w(), T0.w(), T1.w());
                }
                read(T1, VM_R_SP, 8, false);
                a.lsr(T1, T1, 32);
                a.orr(T0, T0, T1, arm::lsl(32));
            } else {
                read(T0, in.b, 8, false);
                if (in.op != VM_NO_SP_MOVE) {
                    imm(T1, in.imm);
                    add ? a.add(T0, T0, T1) : a.sub(T0, T0, T1);
                }
            }
            stack_check(0, 0, index);
            store_register(T0, VM_R_SP, 8);
            break;
        }
        case VM_NO_MOD: return !real && divide(in, index);
        case VM_NO_NEG:
        case VM_NO_NOT:
            if (real && in.op == VM_NO_NOT) return false;
            read(T0, in.a, w, false);
            if (real)
                a.eor(T0, T0, uint64_t(1) << (w * 8 - 1));
            else
                in.op == VM_NO_NEG ? a.neg(T0, T0) : a.mvn(T0, T0);
            store_register(T0, in.a, w);
            break;
        case VM_NO_STEP: return step(in, index);
        case VM_NO_NATIVE: return native(in);
        case VM_NO_PUSH_STRING: return push_string(in, index);
        case VM_NO_INDEX: return element(in, index);
        case VM_NO_STRING: return string(in, index);
        case VM_NO_CALL: return call(in, index);
        case VM_NO_RET: {
            if (!routine) return false;
            stack(0, 4, index);
            a.ldr(T1.w(), a64::ptr(T0));
            a.ldr(T4.w(), a64::ptr(a64::sp, 8)); // where the caller goes on
            a.cmp(T1.w(), T4.w());
            Label elsewhere = a.newLabel();
            a.b(CondCode::kNE, elsewhere);
            int32_t ran = pending;
            a.add(T0, T0, 4);
            store_register(T0, VM_R_SP, 8);
            take(1);
            a.mov(T0, a64::xzr);
            a.ret(a64::x30);
            a.bind(elsewhere);
            pending = ran;
            return_elsewhere(index);
            return true;
        }
        default: return false;
    }
    pending++;
    return true;
}

} // namespace

bool vm_native_emit_a64(CodeHolder &code, const vm_native_plan &plan, Label *inner, std::vector<Label> *at)
{
    a64::Assembler a(&code);
    vm_a64 c{a, plan, {}, {}, a.newLabel(), a.newLabel(), 0, 0, false, {}};
    for (int32_t i = 0; i < plan.count; i++) c.at.push_back(a.newLabel());
    a.ldr(BUDGET, a64::ptr(CTX));
    a.ldr(STACK_BASE, a64::ptr(CTX, 8));
    if (plan.routine) {
        // No return position: the method's return leaves the code. Entered
        // where the context says (its entry, or where a call returns to).
        a.mov(T4, -1);
        a.stp(a64::x30, T4, a64::ptr_pre(a64::sp, -16));
        a.ldr(T1, a64::ptr(CTX, int32_t(offsetof(vm_native_context, enter_at))));
        a.blr(T1);
        a.ldp(a64::x30, T4, a64::ptr_post(a64::sp, 16));
        a.str(BUDGET, a64::ptr(CTX));
        a.mov(a64::x0, T0);
        a.ret(a64::x30);
        a.bind(c.inner);
    }
    if (!vm_native_body(c, plan)) return false;
    a.bind(c.exit);
    a.str(BUDGET, a64::ptr(CTX));
    a.mov(a64::x0, T0);
    a.ret(a64::x30);
    *inner = c.inner;
    *at = c.at;
    return true;
}
