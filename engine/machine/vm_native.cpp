// Machine code for hot loops (x86-64). Each instruction becomes a few
// machine instructions over the register file in memory (rdi), so that
// every register and memory store happens as its step makes it; nothing is
// kept in machine registers across instructions but the budget (rdx),
// which is taken down by the instructions of a stretch at its branch or
// exit. A pass starts only when the budget covers every instruction of the
// loop (a pass runs each at most once: branches go forward, or back to the
// first instruction, where the test is made again).
#include "engine/machine/vm_native.h"

#include "engine/machine/vm.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#define VM_NATIVE_X86 1
#endif

int64_t vm_native_compiled = 0;
int64_t vm_native_runs = 0;
bool vm_native_enabled = true;

#ifdef VM_NATIVE_X86
namespace
{

// Machine registers the code uses.
// rdi: the register file, rsi: the context, rdx: the budget, r10: the
// stack's base; rax, rcx, r8, r9 and xmm0, xmm1 for the instructions.
enum : uint8_t { RAX = 0, RCX = 1, RDX = 2, RSI = 6, RDI = 7, R8 = 8, R9 = 9, R10 = 10 };
constexpr int32_t VM_NATIVE_SP = VM_R_SP * 8; // the stack pointer's register
constexpr int32_t VM_NATIVE_STACK = VM_STACK_SIZE;
enum : uint8_t { XMM0 = 0, XMM1 = 1 };
// Condition codes (the low nibble of jcc and setcc).
enum : uint8_t {
    CC_B = 0x2,
    CC_AE = 0x3,
    CC_E = 0x4,
    CC_NE = 0x5,
    CC_BE = 0x6,
    CC_A = 0x7,
    CC_P = 0xa,
    CC_NP = 0xb,
    CC_L = 0xc,
    CC_GE = 0xd,
    CC_LE = 0xe,
    CC_G = 0xf,
};

struct vm_emitter {
    std::vector<uint8_t> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    void u32(uint32_t v)
    {
        for (int32_t i = 0; i < 4; i++) u8(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v)
    {
        for (int32_t i = 0; i < 8; i++) u8(uint8_t(v >> (8 * i)));
    }
    // prefix, REX, opcode, ModRM: [base + disp32] with reg (base is rax or
    // rdi: neither needs a SIB byte).
    void mem(uint8_t prefix, bool w, std::initializer_list<uint8_t> op, uint8_t reg, uint8_t base,
             int32_t disp)
    {
        if (prefix) u8(prefix);
        uint8_t rex = uint8_t(0x40 | (w ? 8 : 0) | (reg & 8 ? 4 : 0) | (base & 8 ? 1 : 0));
        if (rex != 0x40) u8(rex);
        for (uint8_t o : op) u8(o);
        u8(uint8_t(0x80 | (reg & 7) << 3 | (base & 7)));
        u32(uint32_t(disp));
    }
    // The same with a register operand rm.
    void reg(uint8_t prefix, bool w, std::initializer_list<uint8_t> op, uint8_t reg, uint8_t rm)
    {
        if (prefix) u8(prefix);
        uint8_t rex = uint8_t(0x40 | (w ? 8 : 0) | (reg & 8 ? 4 : 0) | (rm & 8 ? 1 : 0));
        if (rex != 0x40) u8(rex);
        for (uint8_t o : op) u8(o);
        u8(uint8_t(0xc0 | (reg & 7) << 3 | (rm & 7)));
    }
};

int32_t vm_kind_width(uint8_t kind)
{
    static const int32_t widths[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
    return widths[kind];
}
bool vm_kind_signed(uint8_t kind)
{
    return kind <= VM_NK_I64;
}
bool vm_kind_real(uint8_t kind)
{
    return kind == VM_NK_F32 || kind == VM_NK_F64;
}

// reg = the value of the width at [base + disp], zero- or sign-extended to 64 bits.
void vm_load(vm_emitter &e, uint8_t reg, uint8_t base, int32_t disp, int32_t width, bool sign)
{
    switch (width) {
        case 1: e.mem(0, sign, {0x0f, uint8_t(sign ? 0xbe : 0xb6)}, reg, base, disp); break;
        case 2: e.mem(0, sign, {0x0f, uint8_t(sign ? 0xbf : 0xb7)}, reg, base, disp); break;
        case 4: e.mem(0, sign, {uint8_t(sign ? 0x63 : 0x8b)}, reg, base, disp); break;
        default: e.mem(0, true, {0x8b}, reg, base, disp); break;
    }
}
// An instruction on [base + disp] in the width: op8 for a byte, op with
// the operand-size prefix for 16 bits, alone for 32, with REX.W for 64.
void vm_sized(vm_emitter &e, uint8_t op8, uint8_t op, uint8_t reg, uint8_t base, int32_t disp, int32_t width)
{
    e.mem(width == 2 ? 0x66 : 0, width == 8, {width == 1 ? op8 : op}, reg, base, disp);
}
// [base + disp] = the low bytes of reg (rax or rcx for a byte).
void vm_store(vm_emitter &e, uint8_t reg, uint8_t base, int32_t disp, int32_t width)
{
    vm_sized(e, 0x88, 0x89, reg, base, disp, width);
}
int32_t vm_reg_at(uint8_t r)
{
    return int32_t(r) * 8;
}
// A register's low bytes stored from src. A base
// register (r3-r6) written in 32 bits is stored as its whole word (its
// high half read back first), so that the next full read of it, as an
// address, takes the value straight from the store.
void vm_store_register(vm_emitter &e, uint8_t src, uint8_t r, int32_t width)
{
    if (width != 4 || r < 3 || r > 6) {
        vm_store(e, src, RDI, vm_reg_at(r), width);
        return;
    }
    e.reg(0, false, {0x89}, src, src);                  // mov src32, src32: the low half alone
    e.mem(0, false, {0x8b}, R9, RDI, vm_reg_at(r) + 4); // mov r9d, high half
    e.u8(0x49), e.u8(0xc1), e.u8(0xe1), e.u8(32);       // shl r9, 32
    e.reg(0, true, {0x09}, src, R9);                    // or r9, src
    vm_store(e, R9, RDI, vm_reg_at(r), 8);
}
void vm_load_imm64(vm_emitter &e, uint8_t reg, uint64_t v)
{
    e.u8(uint8_t(0x48 | (reg & 8 ? 1 : 0)));
    e.u8(uint8_t(0xb8 + (reg & 7)));
    e.u64(v);
}
// An immediate's low bytes stored at [rdi + disp] (through rax when a
// 64-bit one does not fit a sign-extended 32 bits).
void vm_store_imm(vm_emitter &e, int32_t disp, uint64_t imm, int32_t width)
{
    switch (width) {
        case 1:
            e.mem(0, false, {0xc6}, 0, RDI, disp);
            e.u8(uint8_t(imm));
            return;
        case 2:
            e.mem(0x66, false, {0xc7}, 0, RDI, disp);
            e.u8(uint8_t(imm)), e.u8(uint8_t(imm >> 8));
            return;
        case 4:
            e.mem(0, false, {0xc7}, 0, RDI, disp);
            e.u32(uint32_t(imm));
            return;
        default:
            if (int64_t(imm) == int64_t(int32_t(uint32_t(imm)))) {
                e.mem(0, true, {0xc7}, 0, RDI, disp);
                e.u32(uint32_t(imm));
                return;
            }
            vm_load_imm64(e, RAX, imm);
            vm_store(e, RAX, RDI, disp, 8);
    }
}
// cmp reg, [base + disp] in the width (flags of reg - memory).
void vm_compare_mem(vm_emitter &e, uint8_t reg, uint8_t base, int32_t disp, int32_t width)
{
    vm_sized(e, 0x3a, 0x3b, reg, base, disp, width);
}
// reg op= the value of the width at [base + disp] for ADD, SUB, MUL, AND,
// OR, XOR: its low bytes are right (they depend on the operands' low bytes
// only). The memory is read in the width it was written in, so that the
// read takes the value from a store still on its way; a narrow one goes
// through tmp.
void vm_arith_mem(vm_emitter &e, uint8_t op, uint8_t reg, uint8_t base, int32_t disp, int32_t width,
                  uint8_t tmp)
{
    static const uint8_t reg_codes[] = {0x01, 0x29, 0x21, 0x09, 0x31}; // op r/m, reg
    static const uint8_t mem_codes[] = {0x03, 0x2b, 0x23, 0x0b, 0x33}; // op reg, r/m
    int32_t at = op == VM_NO_ADD ? 0 : op == VM_NO_SUB ? 1 : op == VM_NO_AND ? 2 : op == VM_NO_OR ? 3 : 4;
    if (width < 4) {
        vm_load(e, tmp, base, disp, width, false);
        if (op == VM_NO_MUL)
            e.reg(0, true, {0x0f, 0xaf}, reg, tmp);
        else
            e.reg(0, true, {reg_codes[at]}, tmp, reg);
        return;
    }
    if (op == VM_NO_MUL)
        e.mem(0, width == 8, {0x0f, 0xaf}, reg, base, disp);
    else
        e.mem(0, width == 8, {mem_codes[at]}, reg, base, disp);
}

// xmm = the real at [base + disp] / stored there.
void vm_load_real(vm_emitter &e, uint8_t xmm, uint8_t base, int32_t disp, bool f64)
{
    e.mem(f64 ? 0xf2 : 0xf3, false, {0x0f, 0x10}, xmm, base, disp);
}
void vm_store_real(vm_emitter &e, uint8_t xmm, uint8_t base, int32_t disp, bool f64)
{
    e.mem(f64 ? 0xf2 : 0xf3, false, {0x0f, 0x11}, xmm, base, disp);
}
// xmm = the real whose bits are the payload's (low 32 bits for a real32).
void vm_real_imm(vm_emitter &e, uint8_t xmm, uint64_t bits, bool f64)
{
    vm_load_imm64(e, RAX, f64 ? bits : uint64_t(uint32_t(bits)));
    e.reg(0x66, true, {0x0f, 0x6e}, xmm, RAX); // movq xmm, rax
}
// xmm0 op= xmm1, or the real at [base + disp], for ADD, SUB, MUL, DIV.
// xmm0 always holds the instruction's first operand (r[a], the immediate's
// register r[b], the memory of ADD_MEM/SUB_MEM): with NaNs among the
// operands SSE then gives the first operand's NaN, quieted, before the
// second's, the rule the interpreter follows (real_nan_result).
uint8_t vm_real_code(uint8_t op)
{
    return op == VM_NO_ADD ? 0x58 : op == VM_NO_SUB ? 0x5c : op == VM_NO_MUL ? 0x59 : 0x5e;
}
void vm_real_arith(vm_emitter &e, uint8_t op, bool f64)
{
    e.reg(f64 ? 0xf2 : 0xf3, false, {0x0f, vm_real_code(op)}, XMM0, XMM1);
}
void vm_real_arith_mem(vm_emitter &e, uint8_t op, bool f64, uint8_t base, int32_t disp)
{
    e.mem(f64 ? 0xf2 : 0xf3, false, {0x0f, vm_real_code(op)}, XMM0, base, disp);
}

struct vm_fixup {
    size_t at;      // of the rel32
    int32_t target; // instruction index, -1 - stub, or one of:
};
constexpr int32_t VM_FIXUP_EXIT = INT32_MIN;      // a loop's way out
constexpr int32_t VM_FIXUP_INNER = INT32_MIN + 1; // a method's entry from code
struct vm_stub {
    int32_t index;       // the instruction to go on at
    int32_t pending;     // instructions run since the budget was last taken down
    bool marked = false; // a return left to the executor (the record's lowest bit set)
};

struct vm_compiler {
    vm_emitter e;
    std::vector<vm_fixup> fixups;
    std::vector<vm_stub> stubs;
    int32_t pending = 0;
    bool routine = false;
    const vm_native_site *site = nullptr;

    void jump_to(uint8_t cc, int32_t target) // cc 0xff: unconditional
    {
        if (cc == 0xff) {
            e.u8(0xe9);
        } else {
            e.u8(0x0f);
            e.u8(uint8_t(0x80 | cc));
        }
        fixups.push_back({e.bytes.size(), target});
        e.u32(0);
    }
    // Leaves at instruction `index` (not run) when cc holds (always for 0xff).
    void leave_if(uint8_t cc, int32_t index)
    {
        stubs.push_back({index, pending});
        jump_to(cc, -1 - int32_t(stubs.size() - 1));
    }
    // The budget taken down by the instructions run (and `more`).
    void take(int32_t more)
    {
        int32_t n = pending + more;
        pending = 0;
        if (n == 0) return;
        e.u8(0x48), e.u8(0x81), e.u8(0xea), e.u32(uint32_t(n)); // sub rdx, n
    }
    // rax = the base register's value; leaves at `index` when it is null.
    void base(uint8_t r, int32_t index)
    {
        e.mem(0, true, {0x8b}, RAX, RDI, vm_reg_at(r));
        e.reg(0, true, {0x85}, RAX, RAX); // test rax, rax
        leave_if(CC_E, index);
    }
    void setcc(uint8_t cc, uint8_t reg) { e.u8(0x0f), e.u8(uint8_t(0x90 | cc)), e.u8(uint8_t(0xc0 | reg)); }
    // rax = the stack pointer; leaves at `index` unless base + low <= sp <=
    // base + size - high (the room a push of `low` bytes or a pop of `high`
    // bytes needs, or 0, 0 for a pointer within the stack); rcx is spent.
    void stack(int32_t low, int32_t high, int32_t index)
    {
        e.mem(0, true, {0x8b}, RAX, RDI, VM_NATIVE_SP);
        stack_check(low, high, index);
    }
    void stack_check(int32_t low, int32_t high, int32_t index)
    {
        e.reg(0, true, {0x8b}, RCX, RAX);                                                  // mov rcx, rax
        e.reg(0, true, {0x29}, R10, RCX);                                                  // sub rcx, r10
        if (low) e.u8(0x48), e.u8(0x83), e.u8(0xe9), e.u8(uint8_t(low));                   // sub rcx, low
        e.u8(0x48), e.u8(0x81), e.u8(0xf9), e.u32(uint32_t(VM_NATIVE_STACK - low - high)); // cmp rcx, room
        leave_if(CC_A, index);
    }
};

uint8_t vm_int_cc(uint8_t op, bool sign)
{
    switch (op) {
        case VM_NO_SET_EQ: return CC_E;
        case VM_NO_SET_NE: return CC_NE;
        case VM_NO_SET_LT: return sign ? CC_L : CC_B;
        case VM_NO_SET_LE: return sign ? CC_LE : CC_BE;
        case VM_NO_SET_GT: return sign ? CC_G : CC_A;
        default: return sign ? CC_GE : CC_AE;
    }
}

// One instruction; false when it cannot be compiled.
bool vm_compile_one(vm_compiler &c, const vm_native_ins &in, int32_t index)
{
    vm_emitter &e = c.e;
    const int32_t w = vm_kind_width(in.kind);
    const bool real = vm_kind_real(in.kind), f64 = in.kind == VM_NK_F64, sign = vm_kind_signed(in.kind);
    const int32_t a = vm_reg_at(in.a), b = vm_reg_at(in.b);
    switch (in.op) {
        case VM_NO_NOP: break;
        case VM_NO_LOAD_IMM:
            if (w == 4 && in.a >= 3 && in.a <= 6) {
                e.u8(0xb8), e.u32(uint32_t(in.imm)); // mov eax, imm32
                vm_store_register(e, RAX, in.a, w);
            } else {
                vm_store_imm(e, a, in.imm, w);
            }
            break;
        case VM_NO_MOVE:
            vm_load(e, RAX, RDI, b, w, false);
            vm_store_register(e, RAX, in.a, w);
            break;
        case VM_NO_LOAD_MEM:
            c.base(in.b, index);
            vm_load(e, RCX, RAX, in.k, w, false);
            vm_store_register(e, RCX, in.a, w);
            break;
        case VM_NO_STORE_MEM:
            c.base(in.a, index);
            vm_load(e, RCX, RDI, b, w, false);
            vm_store(e, RCX, RAX, in.k, w);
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
                vm_load_real(e, XMM0, RDI, a, f64);
                vm_real_arith_mem(e, in.op, f64, RDI, b);
                vm_store_real(e, XMM0, RDI, a, f64);
                break;
            }
            if (in.op == VM_NO_DIV) return false;
            vm_load(e, RAX, RDI, a, w, false);
            vm_arith_mem(e, in.op, RAX, RDI, b, w, RCX);
            vm_store_register(e, RAX, in.a, w);
            break;
        case VM_NO_ADD_IMM:
        case VM_NO_SUB_IMM:
            if (real) {
                vm_real_imm(e, XMM1, in.imm, f64);
                vm_load_real(e, XMM0, RDI, b, f64);
                vm_real_arith(e, in.op == VM_NO_ADD_IMM ? VM_NO_ADD : VM_NO_SUB, f64);
                vm_store_real(e, XMM0, RDI, a, f64);
                break;
            }
            vm_load(e, RAX, RDI, b, w, false);
            if (w < 8 || int64_t(in.imm) == int64_t(int32_t(uint32_t(in.imm)))) {
                // add/sub rax, imm32 (sign-extended: the low bytes are the immediate's)
                e.u8(0x48), e.u8(0x81), e.u8(uint8_t(in.op == VM_NO_ADD_IMM ? 0xc0 : 0xe8));
                e.u32(uint32_t(in.imm));
            } else {
                vm_load_imm64(e, RCX, in.imm);
                e.reg(0, true, {uint8_t(in.op == VM_NO_ADD_IMM ? 0x01 : 0x29)}, RCX, RAX);
            }
            vm_store_register(e, RAX, in.a, w);
            break;
        case VM_NO_SET_EQ:
        case VM_NO_SET_NE:
        case VM_NO_SET_LT:
        case VM_NO_SET_LE:
        case VM_NO_SET_GT:
        case VM_NO_SET_GE:
            if (real) {
                vm_load_real(e, XMM0, RDI, a, f64);
                vm_load_real(e, XMM1, RDI, b, f64);
                // ucomis: unordered sets ZF, PF and CF, so that above and
                // above-or-equal are false for a NaN; < and <= swap.
                bool swap = in.op == VM_NO_SET_LT || in.op == VM_NO_SET_LE;
                e.reg(f64 ? 0x66 : 0, false, {0x0f, 0x2e}, swap ? XMM1 : XMM0, swap ? XMM0 : XMM1);
                if (in.op == VM_NO_SET_EQ) {
                    c.setcc(CC_E, RAX);
                    c.setcc(CC_NP, RCX);
                    e.u8(0x20), e.u8(0xc8); // and al, cl
                } else if (in.op == VM_NO_SET_NE) {
                    c.setcc(CC_NE, RAX);
                    c.setcc(CC_P, RCX);
                    e.u8(0x08), e.u8(0xc8); // or al, cl
                } else {
                    c.setcc(in.op == VM_NO_SET_LT || in.op == VM_NO_SET_GT ? CC_A : CC_AE, RAX);
                }
            } else {
                vm_load(e, RAX, RDI, a, w, false);
                vm_compare_mem(e, RAX, RDI, b, w);
                c.setcc(vm_int_cc(in.op, sign), RAX);
            }
            vm_store_register(e, RAX, in.a, 1);
            break;
        case VM_NO_BEQ:
        case VM_NO_BNE: {
            if (real) return false;
            vm_load(e, RAX, RDI, a, w, false);
            uint8_t taken = in.op == VM_NO_BEQ ? CC_E : CC_NE;
            if (in.target < 0) {
                vm_compare_mem(e, RAX, RDI, b, w);
                c.leave_if(taken, index);
                c.pending++;
            } else {
                if (!c.routine && in.target != 0 && in.target <= index) return false;
                c.take(1); // (before the compare: it sets the flags)
                vm_compare_mem(e, RAX, RDI, b, w);
                c.jump_to(taken, in.target);
            }
            return true;
        }
        case VM_NO_INC_MEM:
        case VM_NO_DEC_MEM:
        case VM_NO_ADD_MEM:
        case VM_NO_SUB_MEM: {
            c.base(in.a, index);
            bool add = in.op == VM_NO_INC_MEM || in.op == VM_NO_ADD_MEM;
            bool one = in.op == VM_NO_INC_MEM || in.op == VM_NO_DEC_MEM;
            if (real) {
                vm_load_real(e, XMM0, RAX, in.k, f64);
                if (one) {
                    uint64_t bits;
                    if (f64) {
                        double v = 1.0;
                        memcpy(&bits, &v, 8);
                    } else {
                        float v = 1.0f;
                        uint32_t b32;
                        memcpy(&b32, &v, 4);
                        bits = b32;
                    }
                    // (rax holds the address: the constant goes through rcx)
                    vm_load_imm64(e, RCX, bits);
                    e.reg(0x66, true, {0x0f, 0x6e}, XMM1, RCX);
                    vm_real_arith(e, add ? VM_NO_ADD : VM_NO_SUB, f64);
                } else {
                    vm_real_arith_mem(e, add ? VM_NO_ADD : VM_NO_SUB, f64, RDI, b);
                }
                vm_store_real(e, XMM0, RAX, in.k, f64);
                break;
            }
            vm_load(e, RCX, RAX, in.k, w, false);
            if (one) {
                e.u8(0x48), e.u8(0x83), e.u8(uint8_t(add ? 0xc1 : 0xe9)), e.u8(1); // add/sub rcx, 1
            } else {
                vm_arith_mem(e, add ? VM_NO_ADD : VM_NO_SUB, RCX, RDI, b, w, R8);
            }
            vm_store(e, RCX, RAX, in.k, w);
            break;
        }
        case VM_NO_CONVERT: {
            if (vm_kind_real(in.from) || (in.from == VM_NK_U64 && real)) return false;
            vm_load(e, RAX, RDI, a, vm_kind_width(in.from), vm_kind_signed(in.from));
            if (real) {
                e.reg(f64 ? 0xf2 : 0xf3, true, {0x0f, 0x2a}, XMM0, RAX); // cvtsi2sd/ss xmm0, rax
                vm_store_real(e, XMM0, RDI, a, f64);
            } else {
                vm_store_register(e, RAX, in.a, w);
            }
            break;
        }
        case VM_NO_JUMP:
            if (in.target < 0) {
                c.leave_if(0xff, index); // (nothing runs after it in the stretch)
                c.pending = 0;
                return true;
            }
            if (!c.routine && in.target != 0 && in.target <= index) return false;
            c.take(1);
            c.jump_to(0xff, in.target);
            return true;
        case VM_NO_PUSH:
        case VM_NO_PUSH_IMM:
            if (!c.routine) return false;
            c.stack(w, 0, index);
            e.u8(0x48), e.u8(0x83), e.u8(0xe8), e.u8(uint8_t(w)); // sub rax, w
            if (in.op == VM_NO_PUSH) {
                vm_load(e, RCX, RDI, a, w, false);
            } else {
                vm_load_imm64(e, RCX, in.imm);
            }
            vm_store(e, RCX, RAX, 0, w);
            vm_store(e, RAX, RDI, VM_NATIVE_SP, 8);
            break;
        case VM_NO_POP:
            if (!c.routine) return false;
            c.stack(0, w, index);
            vm_load(e, RCX, RAX, 0, w, false);
            vm_store_register(e, RCX, in.a, w);
            e.u8(0x48), e.u8(0x83), e.u8(0xc0), e.u8(uint8_t(w)); // add rax, w
            vm_store(e, RAX, RDI, VM_NATIVE_SP, 8);
            break;
        case VM_NO_SP_MOVE:
        case VM_NO_SP_ADD_IMM:
        case VM_NO_SP_SUB_IMM: {
            if (!c.routine) return false;
            bool add = in.op == VM_NO_SP_ADD_IMM;
            if (in.narrow) {
                // The low 32 bits from b (and the immediate), the high ones the stack pointer's.
                e.mem(0, false, {0x8b}, RAX, RDI, b); // mov eax, [b]
                if (in.op != VM_NO_SP_MOVE) {
                    e.u8(0x05 + (add ? 0 : 0x28)), e.u32(uint32_t(in.imm)); // add/sub eax, imm32
                }
                e.mem(0, true, {0x8b}, RCX, RDI, VM_NATIVE_SP);
                e.u8(0x48), e.u8(0xc1), e.u8(0xe9), e.u8(32); // shr rcx, 32
                e.u8(0x48), e.u8(0xc1), e.u8(0xe1), e.u8(32); // shl rcx, 32
                e.reg(0, true, {0x09}, RCX, RAX);             // or rax, rcx
            } else {
                e.mem(0, true, {0x8b}, RAX, RDI, b);
                if (in.op != VM_NO_SP_MOVE) {
                    vm_load_imm64(e, RCX, in.imm);
                    e.reg(0, true, {uint8_t(add ? 0x01 : 0x29)}, RCX, RAX);
                }
            }
            c.stack_check(0, 0, index);
            vm_store(e, RAX, RDI, VM_NATIVE_SP, 8);
            break;
        }
        case VM_NO_CALL: {
            if (!c.routine || !in.call) return false;
            const vm_native_site &site = *c.site;
            c.stack(4, 0, index);
            if (in.target != 0) {
                // The callee's record is known and enters code of its own,
                // which lies before the run's end.
                vm_load_imm64(e, R8, uint64_t(uintptr_t(in.call)));
                e.mem(0, true, {0x8b}, R8, R8, int32_t(site.target_at));
                e.reg(0, true, {0x85}, R8, R8); // test r8, r8
                c.leave_if(CC_E, index);
                e.mem(0, true, {0x8b}, R9, R8, int32_t(site.handler_at));
                vm_load_imm64(e, RCX, uint64_t(uintptr_t(site.routine_handler)));
                e.reg(0, true, {0x39}, RCX, R9); // cmp r9, rcx
                c.leave_if(CC_NE, index);
                e.mem(0, true, {0x8b}, R8, R8, int32_t(site.then_at));
                // cmp byte [r8 + routine], 0: a loop's first record is no method's
                e.mem(0, false, {0x80}, 7, R8, int32_t(offsetof(vm_native_loop, routine)));
                e.u8(0);
                c.leave_if(CC_E, index);
                e.mem(0, true, {0x8b}, R9, R8, int32_t(offsetof(vm_native_loop, last_pc)));
                e.mem(0, true, {0x3b}, R9, RSI,
                      int32_t(offsetof(vm_native_context, run_end_at))); // cmp r9, end
                c.leave_if(CC_GE, index);
                e.mem(0, true, {0x8b}, R8, R8, int32_t(offsetof(vm_native_loop, inner)));
            }
            e.u8(0x48), e.u8(0x83), e.u8(0xe8), e.u8(4);     // sub rax, 4
            e.u8(0xc7), e.u8(0x00), e.u32(uint32_t(in.imm)); // mov dword [rax], return position
            vm_store(e, RAX, RDI, VM_NATIVE_SP, 8);
            c.take(1);
            e.u8(0x68), e.u32(uint32_t(in.imm)); // push the return position the callee checks
            if (in.target == 0) {
                e.u8(0xe8);
                c.fixups.push_back({e.bytes.size(), VM_FIXUP_INNER});
                e.u32(0);
            } else {
                e.u8(0x41), e.u8(0xff), e.u8(0xd0); // call r8
            }
            e.u8(0x48), e.u8(0x83), e.u8(0xc4), e.u8(8); // add rsp, 8
            e.u8(0x48), e.u8(0x85), e.u8(0xc0);          // test rax, rax
            e.u8(0x74), e.u8(0x01), e.u8(0xc3);          // jz over; ret (a record to go on at, passed up)
            return true;
        }
        case VM_NO_RET: {
            if (!c.routine) return false;
            c.stack(0, 4, index);
            e.u8(0x8b), e.u8(0x08);                         // mov ecx, [rax]
            e.u8(0x3b), e.u8(0x4c), e.u8(0x24), e.u8(0x08); // cmp ecx, [rsp + 8]: where the caller goes on
            // Back to code the method was not called from by this code (the
            // executor's call, or a return position written over): the
            // return is left to the executor, marked in the record's lowest
            // bit (it takes it at once where it knows the record to go back to).
            c.stubs.push_back({index, c.pending, true});
            c.jump_to(CC_NE, -1 - int32_t(c.stubs.size() - 1));
            e.u8(0x48), e.u8(0x83), e.u8(0xc0), e.u8(4); // add rax, 4
            vm_store(e, RAX, RDI, VM_NATIVE_SP, 8);
            c.take(1);
            e.u8(0x31), e.u8(0xc0); // xor eax, eax
            e.u8(0xc3);
            return true;
        }
        default: return false;
    }
    c.pending++;
    return true;
}

} // namespace

vm_native_loop *vm_native_compile(const vm_native_ins *ins, int32_t count, bool routine,
                                  const vm_native_site &site, int64_t last_pc)
{
    if (!vm_native_enabled || count < 2) return nullptr;
    if (!routine && (ins[count - 1].op != VM_NO_JUMP || ins[count - 1].target != 0)) return nullptr;
    // Stretches begin where branches land and, in a method, after each call.
    std::vector<uint8_t> entered(size_t(count) + 1, 0);
    entered[0] = 1;
    for (int32_t i = 0; i < count; i++) {
        uint8_t op = ins[i].op;
        if ((op == VM_NO_BEQ || op == VM_NO_BNE || op == VM_NO_JUMP) && ins[i].target >= 0)
            entered[size_t(ins[i].target)] = 1;
        if (op == VM_NO_CALL) entered[size_t(i) + 1] = 1;
    }
    vm_compiler c;
    c.routine = routine;
    c.site = &site;
    vm_emitter &e = c.e;
    std::vector<size_t> at(size_t(count) + 1, 0);
    size_t inner_at = 0;
    // endbr64 (a call may land here where branches are tracked), mov rdx, [rsi]
    for (uint8_t b : {0xf3, 0x0f, 0x1e, 0xfa, 0x48, 0x8b, 0x16}) e.u8(b);
    if (routine) {
        // mov r10, [rsi + 8]; push -1 (no return position: the method's
        // return leaves the code); call inner; add rsp, 8; mov [rsi], rdx; ret
        for (uint8_t b : {0x4c, 0x8b, 0x56, 0x08, 0x6a, 0xff, 0xe8}) e.u8(b);
        c.fixups.push_back({e.bytes.size(), VM_FIXUP_INNER});
        e.u32(0);
        for (uint8_t b : {0x48, 0x83, 0xc4, 0x08, 0x48, 0x89, 0x16, 0xc3}) e.u8(b);
        inner_at = e.bytes.size();
        for (uint8_t b : {0xf3, 0x0f, 0x1e, 0xfa}) e.u8(b);
    }
    for (int32_t i = 0; i < count; i++) {
        // Where a branch lands the budget is even with what ran.
        if (entered[size_t(i)]) c.take(0);
        at[size_t(i)] = e.bytes.size();
        if (i == 0 || (routine && entered[size_t(i)])) {
            // A loop's pass, or a method's stretch, only with the steps for all of it.
            int32_t steps = count - i;
            if (routine)
                for (int32_t n = i + 1; n < count; n++)
                    if (entered[size_t(n)]) {
                        steps = n - i;
                        break;
                    }
            e.u8(0x48), e.u8(0x81), e.u8(0xfa), e.u32(uint32_t(steps)); // cmp rdx, steps
            c.leave_if(CC_L, i);
        }
        if (!vm_compile_one(c, ins[i], i)) return nullptr;
    }
    // A method's code that runs off its records goes on at the record after them.
    if (routine) c.leave_if(0xff, count);
    std::vector<size_t> stub_at;
    for (const vm_stub &s : c.stubs) {
        stub_at.push_back(e.bytes.size());
        c.pending = s.pending;
        c.take(0);
        vm_load_imm64(e, RAX,
                      uint64_t(uintptr_t(site.first + size_t(s.index) * site.record_bytes)) |
                          (s.marked ? 1 : 0));
        if (routine) {
            e.u8(0xc3); // up through the callers' code
        } else {
            e.u8(0xe9);
            c.fixups.push_back({e.bytes.size(), VM_FIXUP_EXIT});
            e.u32(0);
        }
    }
    size_t exit_at = e.bytes.size();
    e.u8(0x48), e.u8(0x89), e.u8(0x16); // mov [rsi], rdx
    e.u8(0xc3);                         // ret
    for (const vm_fixup &f : c.fixups) {
        size_t to = f.target == VM_FIXUP_EXIT    ? exit_at
                    : f.target == VM_FIXUP_INNER ? inner_at
                    : f.target >= 0              ? at[size_t(f.target)]
                                                 : stub_at[size_t(-1 - f.target)];
        int32_t rel = int32_t(int64_t(to) - int64_t(f.at + 4));
        memcpy(&e.bytes[f.at], &rel, 4);
    }

    size_t bytes = e.bytes.size();
    void *code = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED) return nullptr;
    memcpy(code, e.bytes.data(), bytes);
    if (mprotect(code, bytes, PROT_READ | PROT_EXEC) != 0) {
        munmap(code, bytes);
        return nullptr;
    }
    auto *loop = new (std::nothrow) vm_native_loop;
    if (!loop) {
        munmap(code, bytes);
        return nullptr;
    }
    loop->code = code;
    loop->inner = static_cast<uint8_t *>(code) + inner_at;
    loop->code_bytes = bytes;
    loop->routine = routine;
    loop->last_pc = last_pc;
    for (int32_t i = 0; i < count; i++) {
        uint8_t op = ins[i].op;
        bool writes_a = op == VM_NO_LOAD_IMM || op == VM_NO_MOVE || op == VM_NO_LOAD_MEM ||
                        (op >= VM_NO_ADD && op <= VM_NO_SET_GE) || op == VM_NO_CONVERT || op == VM_NO_POP;
        if (writes_a) loop->writes |= uint64_t(1) << (ins[i].a & 63);
    }
    vm_native_compiled++;
    return loop;
}

void vm_native_free(vm_native_loop *list)
{
    while (list) {
        vm_native_loop *next = list->next;
        munmap(list->code, list->code_bytes);
        delete list;
        list = next;
    }
}

const void *vm_native_run(const vm_native_loop *loop, uint64_t *registers, vm_native_context *context)
{
    using entry = const void *(*) (uint64_t *, vm_native_context *);
    vm_native_runs++;
    return reinterpret_cast<entry>(loop->code)(registers, context);
}

#else

vm_native_loop *vm_native_compile(const vm_native_ins *, int32_t, bool, const vm_native_site &, int64_t)
{
    return nullptr;
}

void vm_native_free(vm_native_loop *list)
{
    while (list) {
        vm_native_loop *next = list->next;
        delete list;
        list = next;
    }
}

const void *vm_native_run(const vm_native_loop *, uint64_t *, vm_native_context *)
{
    return nullptr;
}

#endif
