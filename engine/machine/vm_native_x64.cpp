// Machine code for hot loops and methods, x86-64 (asmjit's assembler).
// Each instruction becomes a few machine instructions over the register
// file in memory (rbx), so that every register and memory store happens as
// its step makes it; along straight code the registers last read or
// written are copied in machine registers too (rsi, r10, r11, r15, rbp),
// so that a read after a write does not wait for memory. Across
// instructions the budget (r13), which is taken down by the
// instructions of a stretch at its branch or exit, and a method's stack
// base (r14) stay in registers a called function keeps, so that a call of a
// helper function costs no saving of them. A pass starts only when the budget covers every instruction
// of the loop (a pass runs each at most once: branches go forward, or back
// to the first instruction, where the test is made again); in a loop
// holding loops, as in a method, each stretch between the places branches
// land tests the budget for itself.
#include "engine/machine/array.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/machine/vm_native_emit.h"
#include "engine/machine/vm_step.h"

#include <asmjit/x86.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace
{

using namespace asmjit;
using x86::CondCode;

constexpr int32_t VM_X64_SP = VM_R_SP * 8; // the stack pointer's register
constexpr int32_t VM_X64_STACK = VM_STACK_SIZE;

// The machine registers the code uses.
// rbx: the register file, r12: the context, r13: the budget, r14: the
// stack's base (r15 kept too, for the stack's alignment); rax, rcx, rdx,
// r8, r9 and xmm0, xmm1 for the instructions.
const x86::Gp &REGS = x86::rbx, &CTX = x86::r12, &BUDGET = x86::r13, &STACK_BASE = x86::r14;
const x86::Gp KEPT[] = {x86::rbx, x86::r12, x86::r13, x86::r14, x86::r15, x86::rbp};
// Machine registers holding copies of VM registers within a stretch (no
// instruction's own code touches them; a helper's call loads them again).
const x86::Gp CACHED[VM_NATIVE_COPIES] = {x86::rsi, x86::r10, x86::r11, x86::r15, x86::rbp};

int32_t vm_x64_reg_at(uint8_t r)
{
    return int32_t(r) * 8;
}
// The general register `id` in the width.
x86::Gp vm_x64_gp(const x86::Gp &r, int32_t width)
{
    switch (width) {
        case 1: return x86::gpb(r.id());
        case 2: return x86::gpw(r.id());
        case 4: return x86::gpd(r.id());
        default: return x86::gpq(r.id());
    }
}
x86::Mem vm_x64_at(const x86::Gp &base, int32_t disp, int32_t width)
{
    return x86::ptr(base, disp, uint32_t(width));
}

struct vm_x64_stub {
    Label label;
    int32_t index;       // the instruction to go on at
    int32_t pending;     // instructions run since the budget was last taken down
    bool marked = false; // a return left to the executor (the record's lowest bit set)
};

struct vm_x64 {
    x86::Assembler &a;
    const vm_native_plan &plan;
    std::vector<Label> at;
    std::vector<vm_x64_stub> stubs;
    Label exit, inner;
    int32_t pending = 0;
    uint64_t known = 0;     // base registers known not to be null (vm_native_known_after)
    bool self_free = false; // r6 known to hold no string (vm_native_self_free_after)

    // Copies of registers in the CACHED machine registers (strings,
    // calls, returns and drops of holds keep none: their code spends them).
    vm_native_copies copies;

    void forget(int32_t r) { copies.forget(r); }
    void join() { copies.clear(); }
    // Register r now holds the low `width` bytes of src (stored already).
    void note(uint8_t r, const x86::Gp &src, int32_t width)
    {
        int32_t s = copies.take(r, width);
        if (s >= 0) a.mov(CACHED[s], src.r64());
    }
    // reg = register r's low `width` bytes, zero- or sign-extended
    // (vm_native_read): from the copy in slot s, or from the register file.
    void read(const x86::Gp &reg, uint8_t r, int32_t width, bool sign)
    {
        vm_native_read(*this, reg, r, width, sign);
    }
    void read_file(const x86::Gp &reg, uint8_t r, int32_t width, bool sign)
    {
        load(reg, REGS, vm_x64_reg_at(r), width, sign);
    }
    void read_copy(const x86::Gp &reg, int32_t s, int32_t width, bool sign)
    {
        const x86::Gp &c = CACHED[s];
        if (width == 8)
            a.mov(reg.r64(), c);
        else if (width == 4)
            sign ? a.movsxd(reg.r64(), c.r32()) : a.mov(reg.r32(), c.r32());
        else
            sign ? a.movsx(reg.r64(), vm_x64_gp(c, width)) : a.movzx(reg.r32(), vm_x64_gp(c, width));
    }
    // Register r's low `width` bytes as an operand of the width: its copy,
    // else the register file.
    Operand operand(uint8_t r, int32_t width)
    {
        int32_t s = copies.find(r, width);
        if (s < 0) return vm_x64_at(REGS, vm_x64_reg_at(r), width);
        return vm_x64_gp(CACHED[s], width);
    }
    // The copies loaded again after a helper's call (which may have
    // changed any register and spent the machine registers).
    void reload()
    {
        for (int32_t i = 0; i < VM_NATIVE_COPIES; i++)
            if (copies.slots[i].r >= 0)
                load(CACHED[i], REGS, vm_x64_reg_at(uint8_t(copies.slots[i].r)), copies.slots[i].width,
                     false);
    }

    // reg = the value of the width at mem, zero- or sign-extended to 64 bits.
    void load(const x86::Gp &reg, const x86::Gp &base, int32_t disp, int32_t width, bool sign)
    {
        x86::Mem m = vm_x64_at(base, disp, width);
        if (width == 8)
            a.mov(reg.r64(), m);
        else if (width == 4)
            sign ? a.movsxd(reg.r64(), m) : a.mov(reg.r32(), m);
        else
            sign ? a.movsx(reg.r64(), m) : a.movzx(reg.r32(), m);
    }
    // mem = the low bytes of reg (a register's copy forgotten).
    void store(const x86::Gp &reg, const x86::Gp &base, int32_t disp, int32_t width)
    {
        if (base.id() == REGS.id()) forget(disp / 8);
        a.mov(vm_x64_at(base, disp, width), vm_x64_gp(reg, width));
    }
    // A register's low bytes stored from src. A base register (r3-r6)
    // written in 32 bits is stored as its whole word (its high half read
    // back first), so that the next full read of it, as an address, takes
    // the value straight from the store.
    void store_register(const x86::Gp &src, uint8_t r, int32_t width)
    {
        if (width != 4 || r < 3 || r > 6) {
            store(src, REGS, vm_x64_reg_at(r), width);
            note(r, src, width);
            return;
        }
        a.mov(src.r32(), src.r32()); // the low half alone
        a.mov(x86::r9d, x86::dword_ptr(REGS, vm_x64_reg_at(r) + 4));
        a.shl(x86::r9, 32);
        a.or_(x86::r9, src.r64());
        store(x86::r9, REGS, vm_x64_reg_at(r), 8);
        note(r, x86::r9, 8);
    }
    // An immediate's low bytes stored at [rdi + disp] (through rax when a
    // 64-bit one does not fit a sign-extended 32 bits).
    // (its copy too)
    void store_imm(int32_t disp, uint64_t imm, int32_t width)
    {
        x86::Mem m = vm_x64_at(REGS, disp, width);
        const uint64_t low = width == 8 ? imm : imm & ((uint64_t(1) << (8 * width)) - 1);
        int32_t s = copies.take(uint8_t(disp / 8), width);
        if (s >= 0) {
            a.mov(CACHED[s], low);
            a.mov(m, vm_x64_gp(CACHED[s], width));
            return;
        }
        switch (width) {
            case 1: a.mov(m, imm & 0xff); return;
            case 2: a.mov(m, imm & 0xffff); return;
            case 4: a.mov(m, imm & 0xffffffff); return;
            default:
                if (int64_t(imm) == int64_t(int32_t(uint32_t(imm)))) {
                    a.mov(m, int64_t(imm));
                    return;
                }
                a.mov(x86::rax, imm);
                a.mov(m, x86::rax);
        }
    }
    // reg op= the value of the width at [base + disp] for ADD, SUB, MUL,
    // AND, OR, XOR: its low bytes are right (they depend on the operands'
    // low bytes only). The memory is read in the width it was written in,
    // so that the read takes the value from a store still on its way; a
    // narrow one goes through tmp.
    // (base is REGS: register disp / 8, through its copy)
    void arith_mem(uint8_t op, const x86::Gp &reg, const x86::Gp &base, int32_t disp, int32_t width,
                   const x86::Gp &tmp)
    {
        if (width < 4) {
            read(tmp, uint8_t(disp / 8), width, false);
            arith(op, reg.r64(), tmp.r64());
            return;
        }
        (void) base;
        arith(op, vm_x64_gp(reg, width), operand(uint8_t(disp / 8), width));
    }
    // r op= s, s a register or memory.
    void arith(uint8_t op, const x86::Gp &r, const Operand &s)
    {
        switch (op) {
            case VM_NO_ADD: a.emit(x86::Inst::kIdAdd, r, s); break;
            case VM_NO_SUB: a.emit(x86::Inst::kIdSub, r, s); break;
            case VM_NO_MUL: a.emit(x86::Inst::kIdImul, r, s); break;
            case VM_NO_AND: a.emit(x86::Inst::kIdAnd, r, s); break;
            case VM_NO_OR: a.emit(x86::Inst::kIdOr, r, s); break;
            default: a.emit(x86::Inst::kIdXor, r, s); break;
        }
    }
    void load_real(const x86::Xmm &x, const x86::Gp &base, int32_t disp, bool f64)
    {
        f64 ? a.movsd(x, x86::qword_ptr(base, disp)) : a.movss(x, x86::dword_ptr(base, disp));
    }
    void store_real(const x86::Xmm &x, const x86::Gp &base, int32_t disp, bool f64)
    {
        if (base.id() == REGS.id()) forget(disp / 8);
        f64 ? a.movsd(x86::qword_ptr(base, disp), x) : a.movss(x86::dword_ptr(base, disp), x);
    }
    // xmm = the real whose bits are the payload's (low 32 bits for a real32), through tmp.
    void real_imm(const x86::Xmm &x, uint64_t bits, bool f64, const x86::Gp &tmp)
    {
        a.mov(tmp, f64 ? bits : uint64_t(uint32_t(bits)));
        a.movq(x, tmp);
    }
    // xmm0 op= the operand, for ADD, SUB, MUL, DIV. xmm0 always holds the
    // instruction's first operand (r[a], the immediate's register r[b],
    // the memory of ADD_MEM/SUB_MEM): with NaNs among the operands SSE then
    // gives the first operand's NaN, quieted, before the second's, the rule
    // the interpreter follows (real_nan_result).
    template <typename O>
    void real_arith(uint8_t op, bool f64, const O &src)
    {
        const x86::Xmm &d = x86::xmm0;
        switch (op) {
            case VM_NO_ADD: f64 ? a.addsd(d, src) : a.addss(d, src); break;
            case VM_NO_SUB: f64 ? a.subsd(d, src) : a.subss(d, src); break;
            case VM_NO_MUL: f64 ? a.mulsd(d, src) : a.mulss(d, src); break;
            default: f64 ? a.divsd(d, src) : a.divss(d, src); break;
        }
    }

    // Leaves at instruction `index` (not run) when cc holds (always when
    // `always`).
    void leave_if(CondCode cc, int32_t index, bool always = false, bool marked = false)
    {
        vm_x64_stub s{a.newLabel(), index, pending, marked};
        stubs.push_back(s);
        always ? a.jmp(s.label) : a.j(cc, s.label);
    }
    // The budget taken down by the instructions run (and `more`).
    void take(int32_t more)
    {
        int32_t n = pending + more;
        pending = 0;
        if (n != 0) a.sub(BUDGET, n);
    }
    // rax = the base register's value; leaves at `index` when it is null
    // (unless it is known not to be).
    void base(uint8_t r, int32_t index)
    {
        read(x86::rax, r, 8, false);
        if (known >> (r & 63) & 1) return;
        a.test(x86::rax, x86::rax);
        leave_if(CondCode::kE, index);
        known |= uint64_t(1) << (r & 63);
    }
    // rax = the stack pointer; leaves at `index` unless base + low <= sp
    // <= base + size - high (the room a push of `low` bytes or a pop of
    // `high` bytes needs, or 0, 0 for a pointer within the stack); rcx is
    // spent.
    void stack(int32_t low, int32_t high, int32_t index)
    {
        read(x86::rax, VM_R_SP, 8, false);
        stack_check(low, high, index);
    }
    void stack_check(int32_t low, int32_t high, int32_t index)
    {
        a.mov(x86::rcx, x86::rax);
        a.sub(x86::rcx, STACK_BASE);
        if (low) a.sub(x86::rcx, low);
        a.cmp(x86::rcx, VM_X64_STACK - low - high);
        leave_if(CondCode::kA, index);
    }
    void steps_or_leave(int32_t steps, int32_t index)
    {
        a.cmp(BUDGET, steps);
        leave_if(CondCode::kL, index);
    }
    void leave_always(int32_t index) { leave_if(CondCode::kE, index, true); }
    // Leaves at `index` while any register holds a string (rax spent).
    void held_or_leave(int32_t index)
    {
        a.mov(x86::rax, uint64_t(uintptr_t(&vm_state.held_count)));
        a.cmp(x86::dword_ptr(x86::rax), 0);
        leave_if(CondCode::kNE, index);
    }
    // (endbr64: the executor's call may land here where branches are tracked)
    void landing() { a.endbr64(); }
    // A way out: the record to go on at in rax, up through the callers'
    // code in a method.
    void stub_out(int32_t index, bool marked)
    {
        a.mov(x86::rax, vm_native_record_at(*plan.site, index, marked));
        plan.routine ? a.ret() : a.jmp(exit);
    }
    // The record to go on at in rax, unless null, taken up out of the code.
    void pass_up()
    {
        Label over = a.newLabel();
        a.test(x86::rax, x86::rax);
        a.jz(over);
        plan.routine ? a.ret() : a.jmp(exit);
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

CondCode vm_x64_int_cc(uint8_t op, bool sign)
{
    switch (op) {
        case VM_NO_SET_EQ: return CondCode::kE;
        case VM_NO_SET_NE: return CondCode::kNE;
        case VM_NO_SET_LT: return sign ? CondCode::kL : CondCode::kB;
        case VM_NO_SET_LE: return sign ? CondCode::kLE : CondCode::kBE;
        case VM_NO_SET_GT: return sign ? CondCode::kG : CondCode::kA;
        default: return sign ? CondCode::kGE : CondCode::kAE;
    }
}

// A return (sp in rax, the position popped in ecx) to code the method was
// not called from by this code (the executor's call: no return position
// above; or one written over). Where the executor's cache holds the record
// for the position, and that record enters a method's code after its call
// that lies before the run's end, the return is taken as the executor takes
// it and the code goes on there (a caller left at a pump goes on as machine
// code); else the return is left to the executor, marked in the record's
// lowest bit.
void vm_x64::return_elsewhere(int32_t index)
{
    const vm_native_site &site = *plan.site;
    auto leave = [&](CondCode cc) { leave_if(cc, index, false, true); };
    if (!site.returns) {
        leave_if(CondCode::kE, index, true, true);
        return;
    }
    a.cmp(x86::dword_ptr(x86::rsp, 8), -1);
    leave(CondCode::kNE);
    a.cmp(BUDGET, pending + 1);
    leave(CondCode::kL);
    a.mov(x86::rdx, x86::rax);
    a.sub(x86::rdx, STACK_BASE);
    a.imul(x86::rdx, x86::rdx, int32_t(site.return_stride));
    a.mov(x86::r8, uint64_t(uintptr_t(site.returns)));
    a.add(x86::r8, x86::rdx);
    a.mov(x86::r10, uint64_t(uintptr_t(site.returns_generation)));
    a.mov(x86::r9, x86::qword_ptr(x86::r8, 8));
    a.cmp(x86::r9, x86::qword_ptr(x86::r10));
    leave(CondCode::kNE);
    a.mov(x86::r9, x86::qword_ptr(x86::r8));
    a.test(x86::r9, x86::r9);
    leave(CondCode::kE);
    a.cmp(x86::ecx, x86::dword_ptr(x86::r9, int32_t(site.pc_at)));
    leave(CondCode::kNE);
    a.mov(x86::r10, x86::qword_ptr(x86::r9, int32_t(site.handler_at)));
    a.mov(x86::r11, uint64_t(uintptr_t(site.routine_handler)));
    a.cmp(x86::r10, x86::r11);
    leave(CondCode::kNE);
    a.mov(x86::r10, x86::qword_ptr(x86::r9, int32_t(site.then_at)));
    a.cmp(x86::dword_ptr(x86::r10, int32_t(offsetof(vm_native_loop, resumed_at))), 0);
    leave(CondCode::kL);
    a.mov(x86::r11, x86::qword_ptr(x86::r10, int32_t(offsetof(vm_native_loop, last_pc))));
    a.cmp(x86::r11, x86::qword_ptr(CTX, int32_t(offsetof(vm_native_context, run_end_at))));
    leave(CondCode::kGE);
    a.add(x86::rax, 4);
    store(x86::rax, REGS, VM_X64_SP, 8);
    take(1);
    a.jmp(x86::qword_ptr(x86::r10, int32_t(offsetof(vm_native_loop, inner))));
}

// A call: the return position pushed as the call's step pushes it, then
// the callee's code (this method's own, or another method's whose record
// is known by now and enters code that lies before the run's end), which
// answers null when it returned here, else the record to go on at, passed
// up.
bool vm_x64::call(const vm_native_ins &in, int32_t index)
{
    if (!in.call || (!plan.routine && in.target == 0)) return false;
    const vm_native_site &site = *plan.site;
    stack(4, 0, index);
    if (in.target != 0) {
        a.mov(x86::r8, uint64_t(uintptr_t(in.call)));
        a.mov(x86::r8, x86::qword_ptr(x86::r8, int32_t(site.target_at)));
        a.test(x86::r8, x86::r8);
        leave_if(CondCode::kE, index);
        a.mov(x86::r9, x86::qword_ptr(x86::r8, int32_t(site.handler_at)));
        a.mov(x86::rcx, uint64_t(uintptr_t(site.routine_handler)));
        a.cmp(x86::r9, x86::rcx);
        leave_if(CondCode::kNE, index);
        a.mov(x86::r8, x86::qword_ptr(x86::r8, int32_t(site.then_at)));
        // a loop's first record is no method's
        a.cmp(x86::byte_ptr(x86::r8, int32_t(offsetof(vm_native_loop, routine))), 0);
        leave_if(CondCode::kE, index);
        a.mov(x86::r9, x86::qword_ptr(x86::r8, int32_t(offsetof(vm_native_loop, last_pc))));
        a.cmp(x86::r9, x86::qword_ptr(CTX, int32_t(offsetof(vm_native_context, run_end_at))));
        leave_if(CondCode::kGE, index);
        a.mov(x86::r8, x86::qword_ptr(x86::r8, int32_t(offsetof(vm_native_loop, inner))));
    }
    a.sub(x86::rax, 4);
    a.mov(x86::dword_ptr(x86::rax), uint32_t(in.imm));
    store(x86::rax, REGS, VM_X64_SP, 8);
    take(1);
    a.push(int32_t(uint32_t(in.imm))); // the return position the callee checks
    if (in.target == 0)
        a.call(inner);
    else
        a.call(x86::r8);
    a.add(x86::rsp, 8);
    pass_up();
    return true;
}

// a = a / b or a % b in integers, truncated toward zero. At a zero divisor,
// or the most negative value of a signed 32- or 64-bit kind over -1, the
// code leaves for the interpreter, which reports it; narrower kinds divide
// their widened values and wrap.
bool vm_x64::divide(const vm_native_ins &in, int32_t index)
{
    const int32_t w = vm_native_width(in.kind);
    const bool sign = vm_native_signed(in.kind), wide = w == 8;
    read(x86::rax, in.a, w, sign);
    read(x86::rcx, in.b, w, sign);
    a.test(x86::rcx, x86::rcx);
    leave_if(CondCode::kE, index);
    if (sign && w >= 4) {
        Label ok = a.newLabel();
        a.cmp(x86::rcx, -1);
        a.jne(ok);
        a.mov(x86::r8, uint64_t(wide ? INT64_MIN : int64_t(INT32_MIN)));
        a.cmp(x86::rax, x86::r8);
        leave_if(CondCode::kE, index);
        a.bind(ok);
    }
    const int32_t in_width = wide ? 8 : 4;
    const x86::Gp q = vm_x64_gp(x86::rax, in_width), r = vm_x64_gp(x86::rdx, in_width);
    const x86::Gp d = vm_x64_gp(x86::rcx, in_width);
    if (sign) {
        wide ? a.cqo(x86::rdx, x86::rax) : a.cdq(x86::edx, x86::eax);
        a.idiv(r, q, d);
    } else {
        a.xor_(x86::edx, x86::edx);
        a.div(r, q, d);
    }
    if (in.op == VM_NO_MOD) a.mov(x86::rax, x86::rdx);
    store_register(x86::rax, in.a, w);
    pending++;
    return true;
}

// A call of a helper function at fn, which keeps the registers the code
// keeps and finds the stack 16-byte aligned (the code runs with it so:
// after the six registers saved at its entry and a word more, and one
// return position and one call deeper for each method); args() loads the
// arguments (from the register file, not the copies, which they may
// spend) and the answer is in rax afterwards, the copies loaded again.
template <typename A>
void vm_x64_helper(vm_x64 &c, const void *fn, A args)
{
    x86::Assembler &a = c.a;
    args();
    a.mov(x86::rax, uint64_t(uintptr_t(fn)));
    a.call(x86::rax);
    c.reload();
}

// The interpreter's own step of the instruction's record (its base tested
// first where it has one).
bool vm_x64::step(const vm_native_ins &in, int32_t index)
{
    if (!in.call || !plan.site->step) return false;
    if (in.base_first) base(in.b, index);
    vm_x64_helper(*this, reinterpret_cast<const void *>(plan.site->step),
                  [&] { a.mov(x86::rdi, uint64_t(uintptr_t(in.call))); });
    pending++;
    return true;
}

// A native call, through the helper that makes it as the interpreter's
// handler does (counted before it: the native takes none of the code's
// budget); where the helper answers a record the code leaves there, with
// it in rax.
bool vm_x64::native(const vm_native_ins &in)
{
    if (!in.call || !plan.site->native) return false;
    take(1);
    vm_x64_helper(*this, reinterpret_cast<const void *>(plan.site->native), [&] {
        a.mov(x86::rdi, uint64_t(uintptr_t(in.call)));
        a.mov(x86::rsi, plan.unheld);
    });
    pass_up();
    return true;
}

// a = the real in a converted to the kind, as the interpreter's handlers
// convert it: to a real by the machine's conversion, to an integer through
// type_real_to_int64 (cvttsd2si answers its INT64_MIN for a NaN and out of
// range too), its low bytes.
void vm_x64::convert_real(const vm_native_ins &in)
{
    const bool from64 = in.from == VM_NK_F64, f64 = in.kind == VM_NK_F64;
    const int32_t ra = vm_x64_reg_at(in.a);
    load_real(x86::xmm0, REGS, ra, from64);
    if (vm_native_real(in.kind)) {
        if (in.kind == in.from) return;
        f64 ? a.cvtss2sd(x86::xmm0, x86::xmm0) : a.cvtsd2ss(x86::xmm0, x86::xmm0);
        store_real(x86::xmm0, REGS, ra, f64);
        return;
    }
    if (!from64) a.cvtss2sd(x86::xmm0, x86::xmm0);
    a.cvttsd2si(x86::rax, x86::xmm0);
    store_register(x86::rax, in.a, vm_native_width(in.kind));
}

// A string pushed from a register or as the immediate (the record's
// instruction), its slot taking a reference, as the interpreter's handler
// pushes it.
bool vm_x64::push_string(const vm_native_ins &in, int32_t index)
{
    const auto *ins = static_cast<const opcode_instruction *>(in.call);
    if (!ins) return false;
    stack(8, 0, index);
    a.sub(x86::rax, 8);
    if (ins->op == OP_PUSH_IMM)
        a.mov(x86::rcx, ins->imm);
    else
        a.mov(x86::rcx, x86::qword_ptr(REGS, vm_x64_reg_at(ins->a)));
    a.mov(x86::qword_ptr(x86::rax), x86::rcx);
    store(x86::rax, REGS, VM_X64_SP, 8);
    if (ins->op != OP_PUSH_IMM || ins->imm) {
        Label none = a.newLabel();
        a.test(x86::rcx, x86::rcx);
        a.jz(none);
        a.inc(x86::dword_ptr(x86::rcx, int32_t(offsetof(wstring, refcount))));
        a.bind(none);
    }
    pending++;
    return true;
}

// Strings in machine code, as vm_step.h keeps them: the common cases
// inline (no reference reaching its last, equality by pointer, length and
// two words), the others through the helpers.
constexpr int32_t VM_X64_REFS = int32_t(offsetof(wstring, refcount));
constexpr int32_t VM_X64_LENGTH = int32_t(offsetof(wstring, length));

// Register r's hold dropped: inline while it is not the string's last
// reference, else by the helper. rdx, r10, r11 are spent.
void vm_x64::drop_hold(uint8_t r)
{
    Label none = a.newLabel(), call = a.newLabel();
    a.mov(x86::r10, uint64_t(uintptr_t(plan.site->holds + r)));
    a.mov(x86::rdx, x86::qword_ptr(x86::r10));
    a.test(x86::rdx, x86::rdx);
    a.jz(none);
    a.cmp(x86::dword_ptr(x86::rdx, VM_X64_REFS), 1);
    a.jle(call);
    a.dec(x86::dword_ptr(x86::rdx, VM_X64_REFS));
    a.mov(x86::qword_ptr(x86::r10), 0);
    a.mov(x86::r11, uint64_t(uintptr_t(&vm_state.held_count)));
    a.dec(x86::dword_ptr(x86::r11));
    a.jmp(none);
    a.bind(call);
    vm_x64_helper(*this, reinterpret_cast<const void *>(plan.site->release),
                  [&] { a.mov(x86::edi, uint32_t(r)); });
    a.bind(none);
}

// The slot at [slot] (a hold, or a string field) takes the string in s
// from the one in old, read from it: nothing for the same string; inline
// while s is a string and old none or not its string's last reference (a
// hold counted in held_count when `hold`); else `slow` (r11 is spent).
template <typename S>
void vm_x64_take(vm_x64 &c, const x86::Gp &slot, const x86::Gp &s, const x86::Gp &old, bool hold, S slow)
{
    x86::Assembler &a = c.a;
    Label done = a.newLabel(), fresh = a.newLabel(), call = a.newLabel();
    a.cmp(s, old);
    a.je(done);
    a.test(s, s);
    a.jz(call);
    a.test(old, old);
    a.jz(fresh);
    a.cmp(x86::dword_ptr(old, VM_X64_REFS), 1);
    a.jle(call);
    a.dec(x86::dword_ptr(old, VM_X64_REFS));
    if (hold) {
        a.inc(x86::dword_ptr(s, VM_X64_REFS));
        a.mov(x86::qword_ptr(slot), s);
        a.jmp(done);
    }
    a.bind(fresh);
    a.inc(x86::dword_ptr(s, VM_X64_REFS));
    a.mov(x86::qword_ptr(slot), s);
    if (hold) {
        a.mov(x86::r11, uint64_t(uintptr_t(&vm_state.held_count)));
        a.inc(x86::dword_ptr(x86::r11));
    }
    a.jmp(done);
    a.bind(call);
    slow();
    a.bind(done);
}

// Register r (written with the string in rcx already) holds it, as
// vm_hold_loaded leaves it.
void vm_x64_hold(vm_x64 &c, uint8_t r)
{
    x86::Assembler &a = c.a;
    a.mov(x86::r10, uint64_t(uintptr_t(c.plan.site->holds + r)));
    a.mov(x86::rdx, x86::qword_ptr(x86::r10));
    vm_x64_take(c, x86::r10, x86::rcx, x86::rdx, true, [&] {
        vm_x64_helper(c, reinterpret_cast<const void *>(vm_native_hold_string), [&] {
            a.mov(x86::rsi, x86::rcx);
            a.mov(x86::edi, uint32_t(r));
        });
    });
}

// al = the comparison of the strings in rdi and rsi (null reads as ""):
// equality at once for the same string, different lengths, none, or 4 to
// 8 units as two words; else, and for order, by the helper.
// Goes to `call` unless the length n is 8 to 16 bytes (four to eight
// units: more than one word, within two), then loads the data pointers of
// the strings x and y into xd and yd.
void vm_x64_within_two_words(x86::Assembler &a, const x86::Gp &n, const Label &call, const x86::Gp &x,
                             const x86::Gp &xd, const x86::Gp &y, const x86::Gp &yd)
{
    a.cmp(n, 8);
    a.jb(call);
    a.cmp(n, 16);
    a.ja(call);
    a.mov(xd, x86::qword_ptr(x, int32_t(offsetof(wstring, data))));
    a.mov(yd, x86::qword_ptr(y, int32_t(offsetof(wstring, data))));
}

void vm_x64_string_flag(vm_x64 &c, vm_compare cmp)
{
    x86::Assembler &a = c.a;
    const bool eq = cmp == VM_EQ || cmp == VM_NE, same = cmp == VM_EQ || cmp == VM_LE || cmp == VM_GE;
    Label equal = a.newLabel(), unequal = a.newLabel(), done = a.newLabel();
    a.cmp(x86::rdi, x86::rsi);
    a.je(equal);
    if (!eq) {
        // Texts of 4 to 8 units both (by the fewer units) as wstring_compare
        // orders them: the first word, the last word of the fewer units,
        // then the unit after them; the others by the helper.
        Label call = a.newLabel(), found = a.newLabel(), result = a.newLabel();
        a.test(x86::rdi, x86::rdi);
        a.jz(call);
        a.test(x86::rsi, x86::rsi);
        a.jz(call);
        a.mov(x86::eax, x86::dword_ptr(x86::rdi, VM_X64_LENGTH));
        a.mov(x86::edx, x86::dword_ptr(x86::rsi, VM_X64_LENGTH));
        a.cmp(x86::eax, x86::edx);
        a.cmovb(x86::edx, x86::eax);
        vm_x64_within_two_words(a, x86::edx, call, x86::rdi, x86::rdi, x86::rsi, x86::rsi);
        // rax = wstring_units_ending of the words in r8 and r9
        auto ending = [&] {
            a.mov(x86::r10, x86::r8);
            a.xor_(x86::r10, x86::r9);
            a.mov(x86::r11, uint64_t(0x7fff7fff7fff7fffull));
            a.mov(x86::rax, x86::r10);
            a.and_(x86::rax, x86::r11);
            a.add(x86::rax, x86::r11);
            a.or_(x86::rax, x86::r10);
            a.mov(x86::rcx, uint64_t(0x0001000100010001ull));
            a.mov(x86::r11, x86::r8);
            a.sub(x86::r11, x86::rcx);
            a.mov(x86::rcx, x86::r8);
            a.not_(x86::rcx);
            a.and_(x86::r11, x86::rcx);
            a.or_(x86::rax, x86::r11);
            a.mov(x86::rcx, uint64_t(0x8000800080008000ull));
            a.and_(x86::rax, x86::rcx);
        };
        a.mov(x86::r8, x86::qword_ptr(x86::rdi));
        a.mov(x86::r9, x86::qword_ptr(x86::rsi));
        ending();
        a.jnz(found);
        a.mov(x86::r8, x86::qword_ptr(x86::rdi, x86::rdx, 0, -8));
        a.mov(x86::r9, x86::qword_ptr(x86::rsi, x86::rdx, 0, -8));
        ending();
        a.jnz(found);
        a.movzx(x86::eax, x86::word_ptr(x86::rdi, x86::rdx));
        a.movzx(x86::ecx, x86::word_ptr(x86::rsi, x86::rdx));
        a.sub(x86::eax, x86::ecx);
        a.jmp(result);
        a.bind(found);
        a.bsf(x86::rcx, x86::rax);
        a.and_(x86::ecx, 48);
        a.shr(x86::r8, x86::cl);
        a.shr(x86::r9, x86::cl);
        a.movzx(x86::eax, x86::r8w);
        a.movzx(x86::ecx, x86::r9w);
        a.sub(x86::eax, x86::ecx);
        a.jmp(result);
        a.bind(call);
        vm_x64_helper(c, reinterpret_cast<const void *>(wstring_compare), [] {});
        a.bind(result);
        a.test(x86::eax, x86::eax);
        a.set(cmp == VM_LT   ? CondCode::kL
              : cmp == VM_LE ? CondCode::kLE
              : cmp == VM_GT ? CondCode::kG
                             : CondCode::kGE,
              x86::al);
        a.jmp(done);
    } else {
        Label call = a.newLabel(), x_null = a.newLabel(), y_null = a.newLabel();
        a.xor_(x86::eax, x86::eax);
        a.test(x86::rdi, x86::rdi);
        a.jz(x_null);
        a.mov(x86::eax, x86::dword_ptr(x86::rdi, VM_X64_LENGTH));
        a.bind(x_null);
        a.xor_(x86::edx, x86::edx);
        a.test(x86::rsi, x86::rsi);
        a.jz(y_null);
        a.mov(x86::edx, x86::dword_ptr(x86::rsi, VM_X64_LENGTH));
        a.bind(y_null);
        a.cmp(x86::eax, x86::edx);
        a.jne(unequal);
        a.test(x86::eax, x86::eax);
        a.jz(equal);
        vm_x64_within_two_words(a, x86::eax, call, x86::rdi, x86::r8, x86::rsi, x86::r9);
        a.mov(x86::r10, x86::qword_ptr(x86::r8));
        a.xor_(x86::r10, x86::qword_ptr(x86::r9));
        a.mov(x86::r11, x86::qword_ptr(x86::r8, x86::rax, 0, -8));
        a.xor_(x86::r11, x86::qword_ptr(x86::r9, x86::rax, 0, -8));
        a.or_(x86::r10, x86::r11);
        a.jz(equal);
        a.jmp(unequal);
        a.bind(call);
        vm_x64_helper(c, reinterpret_cast<const void *>(wstring_same_units), [] {});
        if (cmp == VM_NE) a.xor_(x86::al, 1);
        a.jmp(done);
    }
    a.bind(unequal);
    a.mov(x86::eax, same ? 0 : 1);
    a.jmp(done);
    a.bind(equal);
    a.mov(x86::eax, same ? 1 : 0);
    a.bind(done);
}

// A string instruction (LOAD_MEM or STORE_MEM through a base register, a
// LOAD_IMM, a comparison, or two strings loaded and compared), as the
// interpreter's handlers run it; the code leaves, having run nothing, at a
// null base. Joins and numbers' texts through the handlers' own helpers.
bool vm_x64::string(const vm_native_ins &in, int32_t index)
{
    if (!in.call || !plan.site->holds || !plan.site->release) return false;
    const auto *ins = static_cast<const opcode_instruction *>(in.call);
    if (in.group) {
        const auto *y = reinterpret_cast<const opcode_instruction *>(static_cast<const uint8_t *>(in.call) +
                                                                     plan.site->record_bytes);
        const auto *set = reinterpret_cast<const opcode_instruction *>(static_cast<const uint8_t *>(in.call) +
                                                                       2 * plan.site->record_bytes);
        // Both bases first; x goes to its register at once (its hold
        // dropped, its field keeps it), y's register holds y.
        for (uint8_t b : {ins->b, y->b}) {
            if (known >> (b & 63) & 1) continue;
            a.cmp(x86::qword_ptr(REGS, vm_x64_reg_at(b)), 0);
            leave_if(CondCode::kE, index);
            known |= uint64_t(1) << (b & 63);
        }
        a.mov(x86::r8, x86::qword_ptr(REGS, vm_x64_reg_at(ins->b)));
        a.mov(x86::rcx, x86::qword_ptr(x86::r8, ins->k));
        a.mov(x86::qword_ptr(REGS, vm_x64_reg_at(ins->a)), x86::rcx);
        drop_hold(ins->a);
        a.mov(x86::r9, x86::qword_ptr(REGS, vm_x64_reg_at(y->b)));
        a.mov(x86::rcx, x86::qword_ptr(x86::r9, y->k));
        a.mov(x86::qword_ptr(REGS, vm_x64_reg_at(y->a)), x86::rcx);
        vm_x64_hold(*this, y->a);
        a.mov(x86::rdi, x86::qword_ptr(REGS, vm_x64_reg_at(ins->a)));
        a.mov(x86::rsi, x86::qword_ptr(REGS, vm_x64_reg_at(y->a)));
        vm_x64_string_flag(*this, vm_compare_of(set->op));
        a.mov(x86::byte_ptr(REGS, vm_x64_reg_at(ins->a)), x86::al);
        pending++;
        return true;
    }
    if (in.by_name && (!in.record || !plan.site->field || !plan.site->cache.generation)) return false;
    int32_t k = 0;
    switch (ins->op) {
        case OP_LOAD_MEM:
            k = vm_native_string_base(*this, in, ins->b, index);
            a.mov(x86::rcx, x86::qword_ptr(x86::rax, k));
            a.mov(x86::qword_ptr(REGS, vm_x64_reg_at(ins->a)), x86::rcx);
            vm_x64_hold(*this, ins->a);
            break;
        case OP_POP:
            // (the stack pointer moved before the hold, which may free a string)
            stack(0, 8, index);
            a.mov(x86::rcx, x86::qword_ptr(x86::rax));
            a.add(x86::rax, 8);
            store(x86::rax, REGS, VM_X64_SP, 8);
            a.mov(x86::qword_ptr(REGS, vm_x64_reg_at(ins->a)), x86::rcx);
            vm_x64_hold(*this, ins->a);
            break;
        case OP_LOAD_IMM:
            a.mov(x86::rcx, ins->imm);
            a.mov(x86::qword_ptr(REGS, vm_x64_reg_at(ins->a)), x86::rcx);
            vm_x64_hold(*this, ins->a);
            break;
        case OP_STORE_MEM:
            // (the field takes a reference of the new string before the old one's goes)
            k = vm_native_string_base(*this, in, ins->a, index);
            a.lea(x86::rdi, x86::ptr(x86::rax, k));
            a.mov(x86::rsi, x86::qword_ptr(REGS, vm_x64_reg_at(ins->b)));
            a.mov(x86::rdx, x86::qword_ptr(x86::rdi));
            vm_x64_take(*this, x86::rdi, x86::rsi, x86::rdx, false, [&] {
                vm_x64_helper(*this, reinterpret_cast<const void *>(vm_native_store_string), [] {});
            });
            break;
        case OP_ADD:
            vm_x64_helper(*this, reinterpret_cast<const void *>(vm_strings_add), [&] {
                a.mov(x86::edi, uint32_t(ins->a));
                a.mov(x86::esi, uint32_t(ins->b));
            });
            break;
        case OP_TO_STRING:
            vm_x64_helper(*this, reinterpret_cast<const void *>(vm_number_to_string), [&] {
                a.mov(x86::edi, uint32_t(ins->a));
                a.mov(x86::esi, uint32_t(ins->type));
            });
            break;
        default:
            // The flag over a's low byte, then a's hold dropped.
            a.mov(x86::rdi, x86::qword_ptr(REGS, vm_x64_reg_at(ins->a)));
            a.mov(x86::rsi, x86::qword_ptr(REGS, vm_x64_reg_at(ins->b)));
            vm_x64_string_flag(*this, vm_compare_of(ins->op));
            a.mov(x86::byte_ptr(REGS, vm_x64_reg_at(ins->a)), x86::al);
            drop_hold(ins->a);
            break;
    }
    pending++;
    return true;
}

// rax = what the helper answers for an integer key (rdx) sitting in its
// home slot of the ARRAY in rdi, without a call where the helper would
// answer that and do nothing else (array_home_element): r6 holds no
// string (tested unless known), an ARRAY (its type id has dimensions)
// whose home view is open (array.h: a key's home slot is key & mask, a
// view that is closed shows no key's tag, and the zero slot's never
// opens), the key there, and then for a row (`nested`) an ARRAY row below
// an outer dimension, for a read an element there or an empty one of an
// ARRAY that makes no object for it (reads_empty; the helper makes one
// for an object element). Anything else goes to `call`.
void vm_x64_home_element(vm_x64 &c, int32_t flags, const Label &call)
{
    x86::Assembler &a = c.a;
    static_assert(sizeof(array_slot) == 16, "slot number times 16");
    if (!c.self_free) {
        a.mov(x86::r9, uint64_t(uintptr_t(c.plan.site->holds + VM_R_SELF)));
        a.cmp(x86::qword_ptr(x86::r9), 0);
        a.jne(call);
    }
    a.test(x86::rdi, x86::rdi);
    a.jz(call);
    a.test(x86::dword_ptr(x86::rdi, int32_t(offsetof(object_header, type_id))), TYPE_DIMS_MASK);
    a.jz(call);
    const int32_t home = int32_t(offsetof(array_object, home));
    a.mov(x86::rax, x86::qword_ptr(x86::rdi, home + int32_t(offsetof(array_home_view, mask))));
    a.and_(x86::rax, x86::rdx);
    a.mov(x86::r9, x86::qword_ptr(x86::rdi, home + int32_t(offsetof(array_home_view, tags))));
    a.cmp(x86::byte_ptr(x86::r9, x86::rax), ARRAY_TAG_INTEGER);
    a.jne(call);
    a.shl(x86::rax, 4);
    a.add(x86::rax, x86::qword_ptr(x86::rdi, home + int32_t(offsetof(array_home_view, slots))));
    a.cmp(x86::qword_ptr(x86::rax, int32_t(offsetof(array_slot, key))), x86::rdx);
    a.jne(call);
    const int32_t value = int32_t(offsetof(array_slot, value));
    if (flags & ARRAY_SLOT_NESTED) {
        a.cmp(x86::dword_ptr(x86::rdi, int32_t(offsetof(array_object, dimensions))), 1);
        a.jle(call);
        a.mov(x86::rax, x86::qword_ptr(x86::rax, value));
        a.test(x86::rax, x86::rax);
        a.jz(call);
        a.test(x86::dword_ptr(x86::rax, int32_t(offsetof(object_header, type_id))), TYPE_DIMS_MASK);
        a.jz(call);
        return;
    }
    if (!(flags & ARRAY_SLOT_CREATE)) {
        // (the ARRAY's reads_empty first: a branch on the element alone
        // would follow the data)
        Label there = a.newLabel();
        a.cmp(x86::byte_ptr(x86::rdi, home + int32_t(offsetof(array_home_view, reads_empty))), 0);
        a.jne(there);
        a.cmp(x86::qword_ptr(x86::rax, value), 0);
        a.je(call);
        a.bind(there);
    }
    a.add(x86::rax, value);
}

// r6 = the element slot (or row) by the key in r[a], widened to 64 bits as
// its kind is: a key in its home slot at once, else by the helper.
bool vm_x64::element(const vm_native_ins &in, int32_t index)
{
    if (!plan.site->index || !plan.site->holds || vm_native_real(in.kind)) return false;
    const int32_t w = vm_native_width(in.kind);
    const bool sign = vm_native_signed(in.kind);
    Label call = a.newLabel(), done = a.newLabel();
    read(x86::rdi, VM_R_SELF, 8, false);
    read(x86::rdx, in.a, w, sign);
    vm_x64_home_element(*this, in.b, call);
    a.jmp(done);
    a.bind(call);
    vm_x64_helper(*this, reinterpret_cast<const void *>(plan.site->index), [&] {
        load(x86::rsi, REGS, vm_x64_reg_at(in.a), w, sign);
        a.mov(x86::edx, uint32_t(in.b));
        a.mov(x86::rdi, x86::qword_ptr(REGS, vm_x64_reg_at(VM_R_SELF)));
    });
    // No slot (the helper's alone): the code goes on as records after it,
    // so that r6 is known not to be null after it (vm_native_known_after).
    store(x86::rax, REGS, vm_x64_reg_at(VM_R_SELF), 8);
    pending++;
    a.test(x86::rax, x86::rax);
    leave_if(CondCode::kE, index + 1);
    pending--;
    Label stored = a.newLabel();
    a.jmp(stored);
    a.bind(done);
    store(x86::rax, REGS, vm_x64_reg_at(VM_R_SELF), 8);
    a.bind(stored);
    note(VM_R_SELF, x86::rax, 8);
    pending++;
    return true;
}

// rax = the base of a memory instruction: register r's value, or for a
// by-name access the field found for the object in r (at once through the
// record's cached property while it holds, else by the helper); leaves at
// `index` when it is null (the interpreter then takes its own way).
void vm_x64::address(const vm_native_ins &in, uint8_t r, int32_t index)
{
    if (!in.by_name) {
        base(r, index);
        return;
    }
    const vm_native_site::field_cache &fc = plan.site->cache;
    Label slow = a.newLabel(), done = a.newLabel();
    read(x86::rax, r, 8, false);
    a.test(x86::rax, x86::rax);
    a.jz(slow);
    a.mov(x86::r8, uint64_t(uintptr_t(in.call)));
    a.mov(x86::ecx, x86::dword_ptr(x86::rax, int32_t(fc.object_type_at)));
    a.cmp(x86::ecx, x86::dword_ptr(x86::r8, int32_t(fc.type_at)));
    a.jne(slow);
    a.mov(x86::rcx, uint64_t(uintptr_t(fc.generation)));
    a.mov(x86::ecx, x86::dword_ptr(x86::rcx));
    a.cmp(x86::ecx, x86::dword_ptr(x86::r8, int32_t(fc.generation_at)));
    a.jne(slow);
    a.mov(x86::r8, x86::qword_ptr(x86::r8, int32_t(fc.property_at)));
    a.cmp(x86::qword_ptr(x86::r8, int32_t(fc.handlers_at)), 0);
    a.jne(slow);
    if (in.op != VM_NO_LOAD_MEM) {
        a.cmp(x86::qword_ptr(x86::r8, int32_t(fc.setter_at)), 0);
        a.jne(slow);
    }
    a.movsxd(x86::rcx, x86::dword_ptr(x86::r8, int32_t(fc.offset_at)));
    a.add(x86::rax, x86::rcx);
    a.jmp(done);
    a.bind(slow);
    vm_x64_helper(*this, reinterpret_cast<const void *>(plan.site->field), [&] {
        a.mov(x86::rsi, x86::qword_ptr(REGS, vm_x64_reg_at(r)));
        a.mov(x86::rdi, uint64_t(uintptr_t(in.call)));
    });
    a.test(x86::rax, x86::rax);
    leave_if(CondCode::kE, index);
    a.bind(done);
}

// One instruction; false when it cannot be compiled.
bool vm_x64::one(const vm_native_ins &in, int32_t index)
{
    const int32_t w = vm_native_width(in.kind);
    const bool real = vm_native_real(in.kind), f64 = in.kind == VM_NK_F64, sign = vm_native_signed(in.kind);
    const int32_t ra = vm_x64_reg_at(in.a), rb = vm_x64_reg_at(in.b);
    const bool routine = plan.routine;
    if (in.by_name && (!plan.site->field || !plan.site->cache.generation || !in.call)) return false;
    if (vm_native_drops_hold(plan, in)) drop_hold(in.a);
    switch (in.op) {
        case VM_NO_NOP: break;
        case VM_NO_LOAD_IMM:
            if (w == 4 && in.a >= 3 && in.a <= 6) {
                a.mov(x86::eax, uint32_t(in.imm));
                store_register(x86::rax, in.a, w);
            } else {
                store_imm(ra, in.imm, w);
            }
            break;
        case VM_NO_MOVE:
            read(x86::rax, in.b, w, false);
            store_register(x86::rax, in.a, w);
            break;
        case VM_NO_LOAD_MEM: {
            address(in, in.b, index);
            // (into a's copy at once where one is made)
            int32_t s = w == 4 && in.a >= 3 && in.a <= 6 ? -1 : copies.take(in.a, w);
            if (s < 0) {
                load(x86::rcx, x86::rax, in.k, w, false);
                store_register(x86::rcx, in.a, w);
                break;
            }
            load(CACHED[s], x86::rax, in.k, w, false);
            store(CACHED[s], REGS, ra, w);
            copies.put(s, in.a, w);
            break;
        }
        case VM_NO_STORE_MEM:
            address(in, in.a, index);
            read(x86::rcx, in.b, w, false);
            store(x86::rcx, x86::rax, in.k, w);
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
                load_real(x86::xmm0, REGS, ra, f64);
                real_arith(in.op, f64, f64 ? x86::qword_ptr(REGS, rb) : x86::dword_ptr(REGS, rb));
                store_real(x86::xmm0, REGS, ra, f64);
                break;
            }
            if (in.op == VM_NO_DIV) return divide(in, index);
            if (int32_t s = copies.in_place(in.a, w); s >= 0) {
                // (in a's copy: its low bytes are the result's)
                arith_mem(in.op, CACHED[s], REGS, rb, w, x86::rcx);
                store(CACHED[s], REGS, ra, w);
                copies.put(s, in.a, w);
                break;
            }
            read(x86::rax, in.a, w, false);
            arith_mem(in.op, x86::rax, REGS, rb, w, x86::rcx);
            store_register(x86::rax, in.a, w);
            break;
        case VM_NO_ADD_IMM:
        case VM_NO_SUB_IMM: {
            const bool add = in.op == VM_NO_ADD_IMM;
            if (real) {
                real_imm(x86::xmm1, in.imm, f64, x86::rax);
                load_real(x86::xmm0, REGS, rb, f64);
                real_arith(add ? VM_NO_ADD : VM_NO_SUB, f64, x86::xmm1);
                store_real(x86::xmm0, REGS, ra, f64);
                break;
            }
            // (a = a +/- imm in a's copy where there is one)
            const int32_t s = in.a == in.b ? copies.in_place(in.a, w) : -1;
            const x86::Gp &v = s >= 0 ? CACHED[s] : x86::rax;
            if (s < 0) read(x86::rax, in.b, w, false);
            if (w < 8 || int64_t(in.imm) == int64_t(int32_t(uint32_t(in.imm)))) {
                // (sign-extended: the low bytes are the immediate's)
                int32_t imm = int32_t(uint32_t(in.imm));
                add ? a.add(v, imm) : a.sub(v, imm);
            } else {
                a.mov(x86::rcx, in.imm);
                add ? a.add(v, x86::rcx) : a.sub(v, x86::rcx);
            }
            if (s < 0) {
                store_register(x86::rax, in.a, w);
                break;
            }
            store(v, REGS, ra, w);
            copies.put(s, in.a, w);
            break;
        }
        case VM_NO_SET_EQ:
        case VM_NO_SET_NE:
        case VM_NO_SET_LT:
        case VM_NO_SET_LE:
        case VM_NO_SET_GT:
        case VM_NO_SET_GE:
            if (real) {
                load_real(x86::xmm0, REGS, ra, f64);
                load_real(x86::xmm1, REGS, rb, f64);
                // ucomis: unordered sets ZF, PF and CF, so that above and
                // above-or-equal are false for a NaN; < and <= swap.
                bool swap = in.op == VM_NO_SET_LT || in.op == VM_NO_SET_LE;
                const x86::Xmm &l = swap ? x86::xmm1 : x86::xmm0, &r = swap ? x86::xmm0 : x86::xmm1;
                f64 ? a.ucomisd(l, r) : a.ucomiss(l, r);
                if (in.op == VM_NO_SET_EQ) {
                    a.sete(x86::al);
                    a.setnp(x86::cl);
                    a.and_(x86::al, x86::cl);
                } else if (in.op == VM_NO_SET_NE) {
                    a.setne(x86::al);
                    a.setp(x86::cl);
                    a.or_(x86::al, x86::cl);
                } else {
                    a.set(in.op == VM_NO_SET_LT || in.op == VM_NO_SET_GT ? CondCode::kA : CondCode::kAE,
                          x86::al);
                }
            } else if (int32_t s = copies.in_place(in.a, w); s >= 0) {
                // (the flag made in a's copy)
                a.emit(x86::Inst::kIdCmp, vm_x64_gp(CACHED[s], w), operand(in.b, w));
                a.set(vm_x64_int_cc(in.op, sign), vm_x64_gp(CACHED[s], 1));
                store(CACHED[s], REGS, ra, 1);
                copies.put(s, in.a, 1);
                break;
            } else {
                read(x86::rax, in.a, w, false);
                a.emit(x86::Inst::kIdCmp, vm_x64_gp(x86::rax, w), operand(in.b, w));
                a.set(vm_x64_int_cc(in.op, sign), x86::al);
            }
            store_register(x86::rax, in.a, 1);
            break;
        case VM_NO_BEQ:
        case VM_NO_BNE: {
            if (real) return false;
            // (a's copy compared where there is one)
            const int32_t s = copies.find(in.a, w);
            const x86::Gp x = vm_x64_gp(s >= 0 ? CACHED[s] : x86::rax, w);
            if (s < 0) read(x86::rax, in.a, w, false);
            CondCode taken = in.op == VM_NO_BEQ ? CondCode::kE : CondCode::kNE;
            if (in.target < 0) {
                a.emit(x86::Inst::kIdCmp, x, operand(in.b, w));
                leave_if(taken, index);
                pending++;
            } else {
                if (!plan.stretches && in.target != 0 && in.target <= index) return false;
                take(1); // (before the compare: it sets the flags)
                a.emit(x86::Inst::kIdCmp, x, operand(in.b, w));
                a.j(taken, at[size_t(in.target)]);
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
            uint8_t op = add ? VM_NO_ADD : VM_NO_SUB;
            if (real) {
                load_real(x86::xmm0, x86::rax, in.k, f64);
                if (by_one) {
                    // (rax holds the address: the constant goes through rcx)
                    real_imm(x86::xmm1, vm_native_real_one(f64), f64, x86::rcx);
                    real_arith(op, f64, x86::xmm1);
                } else {
                    real_arith(op, f64, f64 ? x86::qword_ptr(REGS, rb) : x86::dword_ptr(REGS, rb));
                }
                store_real(x86::xmm0, x86::rax, in.k, f64);
                break;
            }
            load(x86::rcx, x86::rax, in.k, w, false);
            if (by_one)
                add ? a.add(x86::rcx, 1) : a.sub(x86::rcx, 1);
            else
                arith_mem(op, x86::rcx, REGS, rb, w, x86::r8);
            store(x86::rcx, x86::rax, in.k, w);
            break;
        }
        case VM_NO_CONVERT: {
            if (vm_native_real(in.from)) {
                convert_real(in);
                break;
            }
            read(x86::rax, in.a, vm_native_width(in.from), vm_native_signed(in.from));
            if (real && in.from == VM_NK_U64) {
                // A uint64 of the top bit halved (its lowest bit kept, so that
                // it rounds as the whole does), converted and doubled.
                Label low = a.newLabel(), done = a.newLabel();
                a.test(x86::rax, x86::rax);
                a.jns(low);
                a.mov(x86::rcx, x86::rax);
                a.shr(x86::rcx, 1);
                a.and_(x86::eax, 1);
                a.or_(x86::rax, x86::rcx);
                f64 ? a.cvtsi2sd(x86::xmm0, x86::rax) : a.cvtsi2ss(x86::xmm0, x86::rax);
                f64 ? a.addsd(x86::xmm0, x86::xmm0) : a.addss(x86::xmm0, x86::xmm0);
                a.jmp(done);
                a.bind(low);
                f64 ? a.cvtsi2sd(x86::xmm0, x86::rax) : a.cvtsi2ss(x86::xmm0, x86::rax);
                a.bind(done);
                store_real(x86::xmm0, REGS, ra, f64);
            } else if (real) {
                f64 ? a.cvtsi2sd(x86::xmm0, x86::rax) : a.cvtsi2ss(x86::xmm0, x86::rax);
                store_real(x86::xmm0, REGS, ra, f64);
            } else {
                store_register(x86::rax, in.a, w);
            }
            break;
        }
        case VM_NO_JUMP:
            if (in.target < 0) {
                leave_if(CondCode::kE, index, true); // (nothing runs after it in the stretch)
                pending = 0;
                return true;
            }
            if (!plan.stretches && in.target != 0 && in.target <= index) return false;
            take(1);
            a.jmp(at[size_t(in.target)]);
            return true;
        case VM_NO_PUSH:
        case VM_NO_PUSH_IMM:
            stack(w, 0, index);
            a.sub(x86::rax, w);
            if (in.op == VM_NO_PUSH)
                read(x86::rcx, in.a, w, false);
            else
                a.mov(x86::rcx, in.imm);
            store(x86::rcx, x86::rax, 0, w);
            store_register(x86::rax, VM_R_SP, 8);
            break;
        case VM_NO_POP:
            stack(0, w, index);
            load(x86::rcx, x86::rax, 0, w, false);
            store_register(x86::rcx, in.a, w);
            a.add(x86::rax, w);
            store_register(x86::rax, VM_R_SP, 8);
            break;
        case VM_NO_SP_MOVE:
        case VM_NO_SP_ADD_IMM:
        case VM_NO_SP_SUB_IMM: {
            bool add = in.op == VM_NO_SP_ADD_IMM;
            if (in.narrow) {
                // The low 32 bits from b (and the immediate), the high ones the stack pointer's.
                read(x86::rax, in.b, 4, false);
                if (in.op != VM_NO_SP_MOVE) {
                    uint32_t imm = uint32_t(in.imm);
                    add ? a.add(x86::eax, imm) : a.sub(x86::eax, imm);
                }
                read(x86::rcx, VM_R_SP, 8, false);
                a.shr(x86::rcx, 32);
                a.shl(x86::rcx, 32);
                a.or_(x86::rax, x86::rcx);
            } else {
                read(x86::rax, in.b, 8, false);
                if (in.op != VM_NO_SP_MOVE) {
                    a.mov(x86::rcx, in.imm);
                    add ? a.add(x86::rax, x86::rcx) : a.sub(x86::rax, x86::rcx);
                }
            }
            stack_check(0, 0, index);
            store_register(x86::rax, VM_R_SP, 8);
            break;
        }
        case VM_NO_MOD: return !real && divide(in, index);
        case VM_NO_NEG:
        case VM_NO_NOT:
            if (real && in.op == VM_NO_NOT) return false;
            read(x86::rax, in.a, w, false);
            if (real)
                a.btc(x86::rax, w * 8 - 1);
            else
                in.op == VM_NO_NEG ? a.neg(x86::rax) : a.not_(x86::rax);
            store_register(x86::rax, in.a, w);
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
            a.mov(x86::ecx, x86::dword_ptr(x86::rax));
            a.cmp(x86::ecx, x86::dword_ptr(x86::rsp, 8)); // where the caller goes on
            Label elsewhere = a.newLabel();
            a.jne(elsewhere);
            int32_t ran = pending;
            a.add(x86::rax, 4);
            store_register(x86::rax, VM_R_SP, 8);
            take(1);
            a.xor_(x86::eax, x86::eax);
            a.ret();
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

bool vm_native_emit_x64(CodeHolder &code, const vm_native_plan &plan, Label *inner, std::vector<Label> *at)
{
    x86::Assembler a(&code);
    vm_x64 c{a, plan, {}, {}, a.newLabel(), a.newLabel(), 0, 0, false, {}};
    for (int32_t i = 0; i < plan.count; i++) c.at.push_back(a.newLabel());
    // (endbr64: a call may land here where branches are tracked)
    a.endbr64();
    for (const x86::Gp &r : KEPT) a.push(r);
    a.sub(x86::rsp, 8); // (16-byte aligned again)
    a.mov(REGS, x86::rdi);
    a.mov(CTX, x86::rsi);
    a.mov(BUDGET, x86::qword_ptr(CTX));
    a.mov(STACK_BASE, x86::qword_ptr(CTX, 8));
    // The budget goes back to the context, the kept registers to the caller.
    auto leave = [&] {
        a.mov(x86::qword_ptr(CTX), BUDGET);
        a.add(x86::rsp, 8);
        for (size_t i = std::size(KEPT); i > 0; i--) a.pop(KEPT[i - 1]);
        a.ret();
    };
    if (plan.routine) {
        // No return position: the method's return leaves the code. Entered
        // where the context says (its entry, or where a call returns to).
        a.push(-1);
        a.call(x86::qword_ptr(CTX, int32_t(offsetof(vm_native_context, enter_at))));
        a.add(x86::rsp, 8);
        leave();
        a.bind(c.inner);
        a.endbr64();
    }
    if (!vm_native_body(c, plan)) return false;
    a.bind(c.exit);
    leave();
    *inner = c.inner;
    *at = c.at;
    return true;
}
