// Preparing translated records to run: each record gets the handler for
// its opcode and kind (vm_choose), runs of records that often go together
// are fused under their head's handler, counting-loop ends are marked, and
// loops and methods that machine code can run are described and compiled.
#include "engine/machine/array.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"
#include "engine/machine/vm_handlers.h"
#include "engine/machine/vm_native.h"
#include "engine/machine/vm_step.h"
#include "engine/machine/vm_translate.h"

#include <algorithm>
#include <vector>

const void *vm_label(int32_t id)
{
    if (!vm_labels) vm_exec_loop(nullptr, 0, VM_EXEC_INIT);
    return vm_labels[id];
}

namespace
{

// The handler running the record's instruction alone.
const void *vm_single(const vm_record &r)
{
    return vm_label(r.single);
}

// Width index 0-3 of kinds 1-10 and 14; -1 for the others.
int32_t vm_width_index(uint8_t kind)
{
    switch (opcode_imm_size(kind)) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: return -1;
    }
}
bool vm_plain_value_kind(uint8_t kind)
{
    return (kind >= KIND_INT8 && kind <= KIND_REAL64) || kind == KIND_OBJECT;
}
bool vm_int_kind(uint8_t kind)
{
    return kind >= KIND_INT8 && kind <= KIND_UINT64;
}
bool vm_real_kind(uint8_t kind)
{
    return kind == KIND_REAL32 || kind == KIND_REAL64;
}
// Index 0-9 of a number kind in the order of VM_N (int8 ... uint64, real32, real64).
int32_t vm_number_index(uint8_t kind)
{
    return kind - KIND_INT8;
}
int32_t vm_conv_target_index(uint8_t op)
{
    switch (op) {
        case OP_TO_INT8: return 0;
        case OP_TO_INT16: return 1;
        case OP_TO_INT32: return 2;
        case OP_TO_INT64: return 3;
        case OP_TO_UINT8: return 4;
        case OP_TO_UINT16: return 5;
        case OP_TO_UINT32: return 6;
        case OP_TO_UINT64: return 7;
        case OP_TO_REAL32: return 8;
        case OP_TO_REAL64: return 9;
        default: return -1;
    }
}

// Registers an instruction writes as its destination (a), for the
// instructions that have specialised handlers.
bool vm_plain_destination(uint8_t r)
{
    return r != VM_R_ZERO && r != VM_R_PC && r != VM_R_SP;
}

// The specialised handler of one instruction, or VM_H_GENERIC.
int32_t vm_choose(const vm_record &rec)
{
    const opcode_instruction &ins = rec.ins;
    uint8_t t = ins.type;
    int32_t w = vm_width_index(t);
    bool number = vm_int_kind(t) || vm_real_kind(t);
    // PC is written by every step and read by none of the specialised handlers.
    if (ins.op != OP_NOP && ins.op != OP_END && ins.op != OP_RET &&
        (ins.a == VM_R_PC || (ins.b == VM_R_PC && ins.op != OP_INDEX)))
        return VM_H_GENERIC;
    switch (ins.op) {
        case OP_NOP: return VM_H_NOP;
        case OP_END: return VM_H_END;
        case OP_RET: return VM_H_RET;
        case OP_JUMP: return ins.k != 0 ? VM_H_JUMP : VM_H_GENERIC;
        case OP_CALL: return ins.k != 0 ? VM_H_CALL : VM_H_GENERIC;
        case OP_CALL_NATIVE: return ins.imm ? VM_H_CALL_NATIVE : VM_H_GENERIC;
        case OP_MOVE:
            if (!vm_plain_value_kind(t)) return VM_H_GENERIC;
            if (ins.a == VM_R_SP &&
                (t == KIND_UINT32 || t == KIND_UINT64 || t == KIND_INT32 || t == KIND_INT64))
                return VM_H_MOVE_SP;
            return vm_plain_destination(ins.a) ? VM_H_MOVE_1 + w : VM_H_GENERIC;
        case OP_LOAD_IMM:
            if (t == KIND_STRING) return vm_plain_destination(ins.a) ? VM_H_LOAD_IMM_S : VM_H_GENERIC;
            return vm_plain_value_kind(t) && vm_plain_destination(ins.a) ? VM_H_LOAD_IMM_1 + w : VM_H_GENERIC;
        case OP_PUSH:
            if (t == KIND_STRING) return ins.a != VM_R_SP && ins.a != VM_R_PC ? VM_H_PUSH_S : VM_H_GENERIC;
            return vm_plain_value_kind(t) && ins.a != VM_R_SP ? VM_H_PUSH_1 + w : VM_H_GENERIC;
        case OP_PUSH_IMM:
            if (t == KIND_STRING) return VM_H_PUSH_IMM_S;
            return vm_plain_value_kind(t) ? VM_H_PUSH_IMM_1 + w : VM_H_GENERIC;
        case OP_POP:
            if (t == KIND_STRING) return vm_plain_destination(ins.a) ? VM_H_POP_S : VM_H_GENERIC;
            return vm_plain_value_kind(t) && vm_plain_destination(ins.a) ? VM_H_POP_1 + w : VM_H_GENERIC;
        case OP_LOAD_MEM:
            // A string through a base register (not by name, not the stack pointer).
            if (t == KIND_STRING)
                return vm_plain_destination(ins.a) && ins.b != VM_R_SP && !(ins.b == VM_R_SELF && ins.k != 0)
                           ? VM_H_LOAD_MEM_S
                           : VM_H_GENERIC;
            if (!vm_plain_value_kind(t) || !vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (ins.b == VM_R_SELF && ins.k != 0) return VM_H_NLOAD_1 + w;
            return ins.b == VM_R_SP ? VM_H_GENERIC : VM_H_LOAD_MEM_1 + w;
        case OP_STORE_MEM:
            // A string through a base register, the stack pointer's too: the
            // code releases a string argument's slot after the call that way.
            if (t == KIND_STRING)
                return ins.b != VM_R_SP && !(ins.a == VM_R_SELF && ins.k != 0) ? VM_H_STORE_MEM_S
                                                                               : VM_H_GENERIC;
            if (!vm_plain_value_kind(t) || ins.a == VM_R_SP) return VM_H_GENERIC;
            if (ins.a == VM_R_SELF && ins.k != 0) return VM_H_NSTORE_1 + w;
            return VM_H_STORE_MEM_1 + w;
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_AND:
        case OP_OR:
        case OP_XOR:
        case OP_DIV: {
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (t == KIND_STRING) return ins.op == OP_ADD && ins.b != VM_R_PC ? VM_H_ADD_S : VM_H_GENERIC;
            static const uint8_t ops[] = {OP_ADD, OP_SUB, OP_MUL, OP_AND, OP_OR, OP_XOR};
            static const int32_t int_base[] = {VM_H_ADD_1, VM_H_SUB_1, VM_H_MUL_1,
                                               VM_H_AND_1, VM_H_OR_1,  VM_H_XOR_1};
            static const int32_t real_base[] = {VM_H_ADD_F32, VM_H_SUB_F32, VM_H_MUL_F32, -1, -1, -1};
            if (vm_real_kind(t)) {
                int32_t real = t == KIND_REAL64 ? 1 : 0;
                if (ins.op == OP_DIV) return VM_H_DIV_F32 + real;
                for (int32_t i = 0; i < 6; i++)
                    if (ops[i] == ins.op && real_base[i] >= 0) return real_base[i] + real;
                return VM_H_GENERIC;
            }
            if (!vm_int_kind(t)) return VM_H_GENERIC;
            if (ins.op == OP_DIV) return VM_H_DIV_I8 + vm_number_index(t);
            for (int32_t i = 0; i < 6; i++)
                if (ops[i] == ins.op) return int_base[i] + w;
            return VM_H_GENERIC;
        }
        case OP_MOD:
            if (!vm_plain_destination(ins.a) || !number) return VM_H_GENERIC;
            return vm_real_kind(t) ? VM_H_MOD_F32 + (t == KIND_REAL64) : VM_H_MOD_I8 + vm_number_index(t);
        case OP_SHL:
        case OP_SHR:
            if (!vm_plain_destination(ins.a) || !vm_int_kind(t)) return VM_H_GENERIC;
            return (ins.op == OP_SHL ? VM_H_SHL_I8 : VM_H_SHR_I8) + vm_number_index(t);
        case OP_NEG:
            return vm_plain_destination(ins.a) && number ? VM_H_NEG_I8 + vm_number_index(t) : VM_H_GENERIC;
        case OP_NOT:
            return vm_plain_destination(ins.a) && vm_int_kind(t) ? VM_H_NOT_I8 + vm_number_index(t)
                                                                 : VM_H_GENERIC;
        case OP_ADD_IMM:
        case OP_SUB_IMM: {
            bool add = ins.op == OP_ADD_IMM;
            if (ins.a == VM_R_SP &&
                (t == KIND_UINT32 || t == KIND_UINT64 || t == KIND_INT32 || t == KIND_INT64))
                return t == KIND_UINT32 || t == KIND_INT32 ? (add ? VM_H_ADD_IMM_SP : VM_H_SUB_IMM_SP)
                                                           : (add ? VM_H_ADD_IMM_SP64 : VM_H_SUB_IMM_SP64);
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (vm_int_kind(t)) return (add ? VM_H_ADD_IMM_1 : VM_H_SUB_IMM_1) + w;
            if (vm_real_kind(t)) return (add ? VM_H_ADD_IMM_F32 : VM_H_SUB_IMM_F32) + (t == KIND_REAL64);
            return VM_H_GENERIC;
        }
        case OP_SET_EQ:
        case OP_SET_NE: {
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            bool eq = ins.op == OP_SET_EQ;
            if (t == KIND_STRING) return eq ? VM_H_SET_EQ_S : VM_H_SET_NE_S;
            if (vm_int_kind(t) || t == KIND_OBJECT) return (eq ? VM_H_SET_EQ_1 : VM_H_SET_NE_1) + w;
            if (vm_real_kind(t)) return (eq ? VM_H_SET_EQ_F32 : VM_H_SET_NE_F32) + (t == KIND_REAL64);
            return VM_H_GENERIC;
        }
        case OP_SET_LT:
        case OP_SET_LE:
        case OP_SET_GT:
        case OP_SET_GE: {
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (t == KIND_STRING)
                return ins.op == OP_SET_LT   ? VM_H_SET_LT_S
                       : ins.op == OP_SET_LE ? VM_H_SET_LE_S
                       : ins.op == OP_SET_GT ? VM_H_SET_GT_S
                                             : VM_H_SET_GE_S;
            if (!number) return VM_H_GENERIC;
            int32_t base = ins.op == OP_SET_LT   ? VM_H_SET_LT_I8
                           : ins.op == OP_SET_LE ? VM_H_SET_LE_I8
                           : ins.op == OP_SET_GT ? VM_H_SET_GT_I8
                                                 : VM_H_SET_GE_I8;
            return base + vm_number_index(t);
        }
        case OP_BEQ:
        case OP_BNE:
            if (ins.k == 0 || !(vm_int_kind(t) || t == KIND_OBJECT)) return VM_H_GENERIC;
            return (ins.op == OP_BEQ ? VM_H_BEQ_1 : VM_H_BNE_1) + w;
        case OP_INC_MEM:
        case OP_DEC_MEM:
        case OP_ADD_MEM:
        case OP_SUB_MEM: {
            if (ins.a == VM_R_SP || !number) return VM_H_GENERIC;
            int32_t real = vm_real_kind(t) ? (t == KIND_REAL64 ? 1 : 0) : -1;
            if (ins.a == VM_R_SELF && ins.k != 0) {
                switch (ins.op) {
                    case OP_INC_MEM: return real >= 0 ? VM_H_NINC_MEM_F32 + real : VM_H_NINC_MEM_1 + w;
                    case OP_DEC_MEM: return real >= 0 ? VM_H_NDEC_MEM_F32 + real : VM_H_NDEC_MEM_1 + w;
                    case OP_ADD_MEM: return real >= 0 ? VM_H_NADD_MEM_F32 + real : VM_H_NADD_MEM_1 + w;
                    default: return real >= 0 ? VM_H_NSUB_MEM_F32 + real : VM_H_NSUB_MEM_1 + w;
                }
            }
            switch (ins.op) {
                case OP_INC_MEM: return real >= 0 ? VM_H_INC_MEM_F32 + real : VM_H_INC_MEM_1 + w;
                case OP_DEC_MEM: return real >= 0 ? VM_H_DEC_MEM_F32 + real : VM_H_DEC_MEM_1 + w;
                case OP_ADD_MEM: return real >= 0 ? VM_H_ADD_MEM_F32 + real : VM_H_ADD_MEM_1 + w;
                default: return real >= 0 ? VM_H_SUB_MEM_F32 + real : VM_H_SUB_MEM_1 + w;
            }
        }
        case OP_INDEX: return vm_int_kind(t) ? VM_H_INDEX_I8 + vm_number_index(t) : VM_H_GENERIC;
        case OP_TO_INT8:
        case OP_TO_INT16:
        case OP_TO_INT32:
        case OP_TO_INT64:
        case OP_TO_UINT8:
        case OP_TO_UINT16:
        case OP_TO_UINT32:
        case OP_TO_UINT64:
        case OP_TO_REAL32:
        case OP_TO_REAL64: {
            int32_t target = vm_conv_target_index(ins.op);
            if (!vm_plain_destination(ins.a)) return VM_H_GENERIC;
            if (target == vm_number_index(t) && number) return VM_H_NOP; // to its own kind: nothing
            if (vm_real_kind(t)) return VM_H_CR_I8_F32 + target * 2 + (t == KIND_REAL64);
            if (!vm_int_kind(t)) return VM_H_GENERIC;
            return VM_H_CV_I8_I8 + target * 8 + vm_number_index(t);
        }
        case OP_TO_STRING: return vm_plain_destination(ins.a) && number ? VM_H_TO_STRING_N : VM_H_GENERIC;
        default: return VM_H_GENERIC;
    }
}

// --- Fusing ---
//
// A group of instructions the code generator emits together runs in one
// handler. Each member keeps its own record, so entering the group in the
// middle runs the members one by one; a failing member stops at its own
// position with the effects of the members before it in place. The groups
// are those whose instruction pairs occur often in the code of all scripts
// (bench/pairs.txt, made by bench/pairs), not the shape of one program.

bool vm_is_reg_compare(uint8_t op)
{
    return op == OP_SET_LT || op == OP_SET_LE || op == OP_SET_GT || op == OP_SET_GE || op == OP_SET_EQ ||
           op == OP_SET_NE;
}

// The records being prepared, and which of them a branch, a call's return
// or a timed block is known to enter: a group never has such an entry past
// its head (an entry found later, by code appended after, runs the member's
// own record).
const vm_record *vm_prepare_first;
std::vector<uint8_t> vm_prepare_entered;
std::vector<uint64_t> vm_prepare_marks; // entry positions from the first record's, one bit each

bool vm_group_entered(const vm_record *r, int32_t parts)
{
    size_t at = size_t(r - vm_prepare_first);
    for (int32_t i = 1; i < parts; i++)
        if (at + size_t(i) < vm_prepare_entered.size() && vm_prepare_entered[at + size_t(i)]) return true;
    return false;
}

// Makes r[0] the head of a fused group of its next `parts` instructions.
bool vm_fuse_as(vm_record *r, int32_t id, int32_t parts)
{
    if (vm_group_entered(r, parts)) return false;
    r[0].handler = vm_label(id);
    r[0].steps = decltype(r[0].steps)(parts);
    uint32_t span = 0;
    for (int32_t i = 0; i < parts; i++) span += r[i].length;
    r[0].span = uint16_t(span);
    return true;
}

// SET_cmp a, b then BEQ/BNE uint8 a, r0: compare and branch.
bool vm_fuse_compare_branch(vm_record *r, int32_t left)
{
    if (left < 2) return false;
    const opcode_instruction &s = r[0].ins, &br = r[1].ins;
    if (!vm_is_reg_compare(s.op) || (br.op != OP_BEQ && br.op != OP_BNE)) return false;
    if (br.type != KIND_UINT8 || br.a != s.a || br.b != VM_R_ZERO || br.k == 0) return false;
    if (r[0].handler == vm_label(VM_H_GENERIC) || r[1].handler == vm_label(VM_H_GENERIC)) return false;
    uint8_t t = s.type;
    int32_t id;
    if (s.op == OP_SET_EQ || s.op == OP_SET_NE) {
        if (!vm_int_kind(t) && t != KIND_OBJECT) return false;
        id = (s.op == OP_SET_EQ ? VM_H_CMPBR_EQ_1 : VM_H_CMPBR_NE_1) + vm_width_index(t);
    } else {
        if (!vm_int_kind(t) && !vm_real_kind(t)) return false;
        int32_t base = s.op == OP_SET_LT   ? VM_H_CMPBR_LT_I8
                       : s.op == OP_SET_LE ? VM_H_CMPBR_LE_I8
                       : s.op == OP_SET_GT ? VM_H_CMPBR_GT_I8
                                           : VM_H_CMPBR_GE_I8;
        id = base + vm_number_index(t);
    }
    return vm_fuse_as(r, id, 2);
}

// LOAD_MEM_S x; LOAD_MEM_S y; SET_cmp_S x, y, and the branch on x after it
// when there is one (y's load not based on x): two strings loaded and
// compared.
bool vm_fuse_string_compare(vm_record *r, int32_t left)
{
    if (left < 3 || r[0].handler != vm_label(VM_H_LOAD_MEM_S) || r[1].handler != vm_label(VM_H_LOAD_MEM_S))
        return false;
    const opcode_instruction &x = r[0].ins, &y = r[1].ins, &c = r[2].ins;
    int32_t at = -1;
    for (int32_t i = 0; i < 6 && at < 0; i++)
        if (r[2].handler == vm_label(VM_H_SET_EQ_S + i)) at = i;
    if (at < 0 || x.a == y.a || y.b == x.a || c.a != x.a || c.b != y.a) return false;
    // (the order of the ids: EQ, NE, LT, LE, GT, GE, as SET_EQ_S ...)
    if (left >= 4) {
        const opcode_instruction &br = r[3].ins;
        if ((br.op == OP_BEQ || br.op == OP_BNE) && br.type == KIND_UINT8 && br.a == x.a &&
            br.b == VM_R_ZERO && br.k != 0 && r[3].handler != vm_label(VM_H_GENERIC) &&
            vm_fuse_as(r, VM_H_LSSB_EQ + at, 4))
            return true;
    }
    return vm_fuse_as(r, VM_H_LSS_EQ + at, 3);
}

// LOAD_IMM y, K; SET_cmp x, y; BEQ/BNE uint8 x, r0: a comparison with a
// constant and its branch.
bool vm_fuse_imm_compare_branch(vm_record *r, int32_t left)
{
    if (left < 3) return false;
    const opcode_instruction &l = r[0].ins, &s = r[1].ins;
    if (l.op != OP_LOAD_IMM || l.type != s.type || s.b != l.a || s.a == l.a) return false;
    uint8_t t = s.type;
    if (!vm_int_kind(t) && !vm_real_kind(t)) return false;
    if (r[0].handler == vm_label(VM_H_GENERIC) || vm_group_entered(r, 2) ||
        !vm_fuse_compare_branch(r + 1, left - 1))
        return false;
    static const uint8_t ops[] = {OP_SET_LT, OP_SET_LE, OP_SET_GT, OP_SET_GE, OP_SET_EQ, OP_SET_NE};
    static const int32_t bases[] = {VM_H_LCB_LT_I8, VM_H_LCB_LE_I8, VM_H_LCB_GT_I8,
                                    VM_H_LCB_GE_I8, VM_H_LCB_EQ_I8, VM_H_LCB_NE_I8};
    for (int32_t i = 0; i < 6; i++) {
        if (ops[i] != s.op) continue;
        // The compare-and-branch stays fused for entry at the SET.
        r[0].handler = vm_label(bases[i] + vm_number_index(t));
        r[0].steps = 3;
        r[0].span = uint16_t(r[0].length + r[1].span);
        return true;
    }
    return false;
}

// The handler id of the group (int_fused by width from ADD_1, SUB_1,
// MUL_1; real_fused by kind from ADD_F32 ... DIV_F32) that takes the
// record `op` of kind t into it: a single ADD, SUB or MUL of an integer
// width, or ADD, SUB, MUL or DIV of a real kind; -1 for any other.
int32_t vm_operation_group(const vm_record &op, uint8_t t, const int32_t *int_fused,
                           const int32_t *real_fused)
{
    static const uint8_t ops[] = {OP_ADD, OP_SUB, OP_MUL, OP_DIV};
    static const int32_t int_alone[] = {VM_H_ADD_1, VM_H_SUB_1, VM_H_MUL_1, -1};
    static const int32_t real_alone[] = {VM_H_ADD_F32, VM_H_SUB_F32, VM_H_MUL_F32, VM_H_DIV_F32};
    bool real = vm_real_kind(t);
    if (!real && !vm_int_kind(t)) return -1;
    int32_t offset = real ? (t == KIND_REAL64 ? 1 : 0) : vm_width_index(t);
    for (int32_t i = 0; i < 4; i++) {
        int32_t alone = real ? real_alone[i] : int_alone[i];
        if (ops[i] != op.ins.op || alone < 0 || op.handler != vm_label(alone + offset)) continue;
        return (real ? real_fused[i] : int_fused[i]) + offset;
    }
    return -1;
}

// LOAD_IMM y, K; ADD, SUB or MUL x, y of one integer width, ADD, SUB, MUL
// or DIV of one real kind, or DIV or MOD of one integer kind by a K it
// never fails by (neither 0 nor, signed, -1): a constant as an
// operation's second operand.
int32_t vm_imm_arith_handler(const vm_record *r)
{
    const opcode_instruction &l = r[0].ins, &op = r[1].ins;
    uint8_t t = l.type;
    int32_t w = vm_width_index(t);
    if (l.op != OP_LOAD_IMM || op.type != t || op.b != l.a || op.a == l.a || w < 0) return -1;
    if (r[0].handler != vm_label(VM_H_LOAD_IMM_1 + w)) return -1;
    bool real = vm_real_kind(t);
    if (!real && !vm_int_kind(t)) return -1;
    if (!real && (op.op == OP_DIV || op.op == OP_MOD)) {
        int32_t bits = 8 * opcode_imm_size(t);
        uint64_t k = bits == 64 ? l.imm : l.imm & ((uint64_t(1) << bits) - 1);
        bool is_signed = t == KIND_INT8 || t == KIND_INT16 || t == KIND_INT32 || t == KIND_INT64;
        uint64_t minus_one = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
        if (k == 0 || (is_signed && k == minus_one)) return -1;
        int32_t n = vm_number_index(t);
        if (op.op == OP_DIV) return r[1].handler == vm_label(VM_H_DIV_I8 + n) ? VM_H_LIO_DIV_I8 + n : -1;
        return r[1].handler == vm_label(VM_H_MOD_I8 + n) ? VM_H_LIO_MOD_I8 + n : -1;
    }
    static const int32_t int_fused[] = {VM_H_LIO_ADD_1, VM_H_LIO_SUB_1, VM_H_LIO_MUL_1, -1};
    static const int32_t real_fused[] = {VM_H_LIO_ADD_F32, VM_H_LIO_SUB_F32, VM_H_LIO_MUL_F32,
                                         VM_H_LIO_DIV_F32};
    return vm_operation_group(r[1], t, int_fused, real_fused);
}
bool vm_fuse_imm_arith(vm_record *r, int32_t left)
{
    if (left < 2) return false;
    int32_t id = vm_imm_arith_handler(r);
    return id >= 0 && vm_fuse_as(r, id, 2);
}
// The handler id, from first to last, of an unchained group of `steps`
// records that begins with `op`, or -1.
int32_t vm_group_id(const vm_record *r, int32_t steps, uint8_t op, int32_t first, int32_t last)
{
    if (r->steps != steps || r->ins.op != op) return -1;
    for (int32_t id = first; id <= last; id++)
        if (r->handler == vm_label(id)) return id;
    return -1;
}
// The handler id of an unchained LOAD_IMM and operation group, or -1.
int32_t vm_imm_arith_id(const vm_record *r)
{
    return vm_group_id(r, 2, OP_LOAD_IMM, VM_H_LIO_ADD_1, VM_H_LIO_MOD_U64);
}

// LOAD_MEM t, [b + k]; SET_cmp x, y; BEQ/BNE uint8 x, r0 with t one of x
// and y, all of one number kind: a comparison with a variable and its
// branch.
bool vm_fuse_load_compare_branch(vm_record *r, int32_t left)
{
    if (left < 3) return false;
    const opcode_instruction &l = r[0].ins, &s = r[1].ins;
    uint8_t t = l.type;
    int32_t w = vm_width_index(t);
    if (l.op != OP_LOAD_MEM || s.type != t || (s.a != l.a && s.b != l.a) || w < 0) return false;
    if (!vm_int_kind(t) && !vm_real_kind(t)) return false;
    if (r[0].handler != vm_label(VM_H_LOAD_MEM_1 + w) || vm_group_entered(r, 2) ||
        !vm_fuse_compare_branch(r + 1, left - 1))
        return false;
    static const uint8_t ops[] = {OP_SET_LT, OP_SET_LE, OP_SET_GT, OP_SET_GE, OP_SET_EQ, OP_SET_NE};
    static const int32_t bases[] = {VM_H_LMB_LT_I8, VM_H_LMB_LE_I8, VM_H_LMB_GT_I8,
                                    VM_H_LMB_GE_I8, VM_H_LMB_EQ_I8, VM_H_LMB_NE_I8};
    for (int32_t i = 0; i < 6; i++) {
        if (ops[i] != s.op) continue;
        // The compare-and-branch stays fused for entry at the SET.
        r[0].handler = vm_label(bases[i] + vm_number_index(t));
        r[0].steps = 3;
        r[0].span = uint16_t(r[0].length + r[1].span);
        return true;
    }
    return false;
}

// INC_MEM of an integer, then JUMP: the end of a counting loop.
bool vm_fuse_inc_jump(vm_record *r, int32_t left)
{
    if (left < 2 || r[1].ins.op != OP_JUMP || r[1].handler != vm_label(VM_H_JUMP)) return false;
    const opcode_instruction &i = r[0].ins;
    if (i.op != OP_INC_MEM || !vm_int_kind(i.type) || r[0].handler != vm_single(r[0])) return false;
    if (r[0].handler != vm_label(VM_H_INC_MEM_1 + vm_width_index(i.type))) return false;
    return vm_fuse_as(r, VM_H_INC_JUMP_1 + vm_width_index(i.type), 2);
}

// LOAD_MEM x, [b + k]; LOAD_IMM y, K; OP x, y of one kind, OP as the
// constant's group (LIO) takes it: a variable and a constant.
int32_t vm_load_imm_arith_handler(const vm_record *r)
{
    const opcode_instruction &l = r[0].ins, &i = r[1].ins, &op = r[2].ins;
    uint8_t t = l.type;
    int32_t w = vm_width_index(t);
    if (l.op != OP_LOAD_MEM || i.type != t || op.a != l.a || i.a == l.a || w < 0) return -1;
    if (r[0].handler != vm_label(VM_H_LOAD_MEM_1 + w)) return -1;
    int32_t lio = vm_imm_arith_handler(r + 1);
    if (lio < 0) return -1;
    // LIA_ADD and LIA_SUB by width first; then the rest in LIO's order from its MUL.
    if (lio < VM_H_LIO_MUL_1) return VM_H_LIA_ADD_1 + (lio - VM_H_LIO_ADD_1);
    return VM_H_LIA_MUL_1 + (lio - VM_H_LIO_MUL_1);
}
bool vm_fuse_load_imm_arith(vm_record *r, int32_t left)
{
    if (left < 3) return false;
    int32_t id = vm_load_imm_arith_handler(r);
    return id >= 0 && vm_fuse_as(r, id, 3);
}

// LOAD_MEM t, [b + k]; ADD, SUB or MUL x, t of one integer width, or ADD,
// SUB, MUL or DIV of one real kind: a variable as an operation's second
// operand.
int32_t vm_load_arith_handler(const vm_record *r)
{
    const opcode_instruction &l = r[0].ins, &op = r[1].ins;
    uint8_t t = l.type;
    int32_t w = vm_width_index(t);
    if (l.op != OP_LOAD_MEM || op.type != t || op.b != l.a || op.a == l.a || w < 0) return -1;
    if (r[0].handler != vm_label(VM_H_LOAD_MEM_1 + w)) return -1;
    static const int32_t int_fused[] = {VM_H_LMO_ADD_1, VM_H_LMO_SUB_1, VM_H_LMO_MUL_1, -1};
    static const int32_t real_fused[] = {VM_H_LMO_ADD_F32, VM_H_LMO_SUB_F32, VM_H_LMO_MUL_F32,
                                         VM_H_LMO_DIV_F32};
    return vm_operation_group(r[1], t, int_fused, real_fused);
}
bool vm_fuse_load_arith(vm_record *r, int32_t left)
{
    if (left < 2) return false;
    int32_t id = vm_load_arith_handler(r);
    return id >= 0 && vm_fuse_as(r, id, 2);
}
// The handler id of an unchained LOAD_MEM and operation group, or -1.
int32_t vm_load_arith_id(const vm_record *r)
{
    return vm_group_id(r, 2, OP_LOAD_MEM, VM_H_LMO_ADD_1, VM_H_LMO_DIV_F64);
}

// LOAD_MEM x, [b + k]; LOAD_MEM t, [c + j] of one kind, c not x and t not
// x, then an operation on x and t (the second load heading an LMO group),
// a compare of the two and its branch (an LMB group), or x's integer
// division or remainder by t (the second load alone: the operation may
// fail): two variables combined (pairs of a number kind's LOAD_MEM and
// LOAD_MEM, most before an operation or a compare). The second load's
// group is made first, for an entry at it.
static_assert(VM_H_LMO_DIV_F64 - VM_H_LMO_ADD_1 == VM_H_LLO_DIV_F64 - VM_H_LLO_ADD_1, "LLO as LMO");
static_assert(VM_H_LMB_NE_F64 - VM_H_LMB_LT_I8 == VM_H_LLB_NE_F64 - VM_H_LLB_LT_I8, "LLB as LMB");
bool vm_fuse_two_loads(vm_record *r, int32_t left)
{
    if (left < 3) return false;
    const opcode_instruction &x = r[0].ins, &t = r[1].ins, &use = r[2].ins;
    int32_t w = vm_width_index(x.type);
    if (x.op != OP_LOAD_MEM || t.op != OP_LOAD_MEM || t.type != x.type || w < 0) return false;
    if (t.a == x.a || t.b == x.a || r[0].handler != vm_label(VM_H_LOAD_MEM_1 + w)) return false;
    if (!vm_int_kind(x.type) && !vm_real_kind(x.type)) return false;
    if (vm_is_reg_compare(use.op)) {
        if (!((use.a == x.a && use.b == t.a) || (use.a == t.a && use.b == x.a)) || left < 4) return false;
        if (!vm_fuse_load_compare_branch(r + 1, left - 1)) return false;
        int32_t id = vm_group_id(r + 1, 3, OP_LOAD_MEM, VM_H_LMB_LT_I8, VM_H_LMB_NE_F64);
        return id >= 0 && vm_fuse_as(r, VM_H_LLB_LT_I8 + (id - VM_H_LMB_LT_I8), 4);
    }
    if (use.a != x.a) return false;
    if ((use.op == OP_DIV || use.op == OP_MOD) && vm_int_kind(x.type)) {
        // (the second load stays alone: its operation may fail)
        int32_t n = vm_number_index(x.type);
        bool div = use.op == OP_DIV;
        if (use.b != t.a || r[2].handler != vm_label((div ? VM_H_DIV_I8 : VM_H_MOD_I8) + n)) return false;
        return vm_fuse_as(r, (div ? VM_H_LLO_DIV_I8 : VM_H_LLO_MOD_I8) + n, 3);
    }
    if (!vm_fuse_load_arith(r + 1, left - 1)) return false;
    int32_t id = vm_load_arith_id(r + 1);
    return id >= 0 && vm_fuse_as(r, VM_H_LLO_ADD_1 + (id - VM_H_LMO_ADD_1), 3);
}
// The handler id of an unchained group of two loads and an operation, or -1.
int32_t vm_two_loads_arith_id(const vm_record *r)
{
    return vm_group_id(r, 3, OP_LOAD_MEM, VM_H_LLO_ADD_1, VM_H_LLO_MOD_U64);
}

// After a call: ADD_IMM uint32 r7, r7, n (the arguments dropped); POP x
// (the result).
bool vm_fuse_drop_pop(vm_record *r, int32_t left)
{
    if (left < 2 || r[0].handler != vm_label(VM_H_ADD_IMM_SP) || r[0].ins.b != VM_R_SP) return false;
    const opcode_instruction &p = r[1].ins;
    int32_t w = vm_width_index(p.type);
    if (p.op != OP_POP || w < 0 || r[1].handler != vm_label(VM_H_POP_1 + w)) return false;
    return vm_fuse_as(r, VM_H_DROP_POP_1 + w, 2);
}

// LOAD_MEM x, [b + k]; PUSH x in the same width: a variable pushed as an
// argument (the most frequent pair of the pair counts, before natives and
// script methods alike).
bool vm_fuse_load_push(vm_record *r, int32_t left)
{
    if (left < 2 || r[0].ins.op != OP_LOAD_MEM || r[1].ins.op != OP_PUSH || r[1].ins.a != r[0].ins.a)
        return false;
    int32_t w = vm_width_index(r[0].ins.type);
    if (w < 0 || vm_width_index(r[1].ins.type) != w || r[0].handler != vm_label(VM_H_LOAD_MEM_1 + w) ||
        r[1].handler != vm_label(VM_H_PUSH_1 + w))
        return false;
    return vm_fuse_as(r, VM_H_LPUSH_1 + w, 2);
}
// The handler id of an unchained variable-pushing group, or -1.
int32_t vm_load_push_id(const vm_record *r)
{
    return vm_group_id(r, 2, OP_LOAD_MEM, VM_H_LPUSH_1, VM_H_LPUSH_8);
}

#include "engine/machine/vm_prepare_elements.h"

// Method entry: PUSH uint32 r5; MOVE uint32 r5, r7 [; SUB_IMM uint32 r7, r7, n].
bool vm_fuse_enter(vm_record *r, int32_t left)
{
    if (left < 2) return false;
    const opcode_instruction &p = r[0].ins, &m = r[1].ins;
    if (p.op != OP_PUSH || p.type != KIND_UINT32 || p.a != VM_R_FRAME) return false;
    if (m.op != OP_MOVE || m.type != KIND_UINT32 || m.a != VM_R_FRAME || m.b != VM_R_SP) return false;
    return vm_fuse_as(r, VM_H_ENTER, 2);
}

// Method exit: [MOVE uint32 r7, r5;] POP uint32 r5; RET.
bool vm_fuse_leave(vm_record *r, int32_t left)
{
    const opcode_instruction &first = r[0].ins;
    if (left >= 3 && first.op == OP_MOVE && first.type == KIND_UINT32 && first.a == VM_R_SP &&
        first.b == VM_R_FRAME) {
        const opcode_instruction &p = r[1].ins;
        if (p.op == OP_POP && p.type == KIND_UINT32 && p.a == VM_R_FRAME && r[2].ins.op == OP_RET) {
            return vm_fuse_as(r, VM_H_LEAVE_LOCALS, 3);
        }
    }
    if (left >= 2 && first.op == OP_POP && first.type == KIND_UINT32 && first.a == VM_R_FRAME &&
        r[1].ins.op == OP_RET) {
        return vm_fuse_as(r, VM_H_LEAVE, 2);
    }
    return false;
}

// The comparison (0-5 in the order LT, LE, GT, GE, EQ, NE) of a record
// heading a LOAD_IMM, compare and branch group of the kind, or -1.
int32_t vm_imm_compare_branch_of(const vm_record &r, uint8_t kind)
{
    if (!vm_int_kind(kind) && !vm_real_kind(kind)) return -1;
    for (int32_t c = 0; c < 6; c++)
        if (r.handler == vm_label(VM_H_LCB_LT_I8 + c * 10 + vm_number_index(kind))) return c;
    return -1;
}

// LOAD_MEM x of the compare's kind before a LOAD_IMM, compare and branch
// group.
bool vm_fuse_load_then(vm_record *r, int32_t left, int32_t id)
{
    if (left < 2 || id < VM_H_LOAD_MEM_1 || id > VM_H_LOAD_MEM_8 || r[0].handler != vm_single(r[0]))
        return false;
    uint8_t t = r[0].ins.type;
    if (t == r[1].ins.type && r[1].ins.op == OP_LOAD_IMM && left >= 4) {
        int32_t c = vm_imm_compare_branch_of(r[1], t);
        if (c >= 0) return vm_fuse_as(r, VM_H_LMCB_LT_I8 + c * 10 + vm_number_index(t), 4);
    }
    return false;
}

// INC_MEM and JUMP of a counting loop whose jump goes to a LOAD_MEM,
// LOAD_IMM, compare and branch group: the end of one pass and the test of
// the next run in one handler.
bool vm_fuse_loop(vm_record *r)
{
    uint8_t t = r[0].ins.type;
    if ((t != KIND_INT32 && t != KIND_INT64) || r[0].handler != vm_label(VM_H_INC_JUMP_1 + vm_width_index(t)))
        return false;
    const vm_record *test = r[1].target;
    if (!test || test->steps != 4) return false;
    // The test reads the variable the increment wrote (its base register is
    // the same and neither instruction changes a register).
    if (test->ins.b != r[0].ins.a || test->ins.k != r[0].ins.k || test->ins.type != t) return false;
    // The comparison is of the loaded variable (the handler compares the
    // value it stored without reading the register back).
    if (test[2].ins.a != test->ins.a) return false;
    // The loop leaves when the flag is 0 (a BEQ, as code generation writes it).
    if (!test[3].beq) return false;
    for (int32_t c = 0; c < 6; c++) {
        if (test->handler != vm_label(VM_H_LMCB_LT_I8 + c * 10 + vm_number_index(t))) continue;
        r[0].handler = vm_label(VM_H_LOOP_LT_I32 + c * 2 + (t == KIND_INT64 ? 1 : 0));
        r[0].steps = uint8_t(2 + test->steps);
        return true;
    }
    return false;
}

// Where a counting loop's end (at r, its test at test) goes on into its
// body. A body that begins with a test of the loop's variable (which drops
// its registers' holds itself) takes the value stored instead of loading
// it; one that begins with a plain load of it heading a chain goes on past
// the load, whose register the end writes (r->cache_type 1). Anything else
// runs from its own handler.
const void *vm_loop_body_entry(vm_record *r, const vm_record *test, const vm_record *body)
{
    r->cache_type = 0;
    if (body->ins.op != OP_LOAD_MEM || body->ins.b != r->ins.a || body->ins.k != r->ins.k ||
        body->ins.type != r->ins.type)
        return body->handler;
    // (the address is the same only while the test writes no base of it)
    if (test->ins.a == r->ins.a || test[1].ins.a == r->ins.a) return body->handler;
    int32_t kind = vm_number_index(r->ins.type);
    for (int32_t c = 0; c < 6; c++)
        if (body->handler == vm_label(VM_H_LMCB_LT_I8 + c * 10 + kind))
            return vm_loaded_labels[c * 10 + kind];
    if (body->handler == vm_label(VM_H_C_LOAD_MEM_1 + vm_width_index(r->ins.type)) && body->steps > 1) {
        r->cache_type = 1;
        return body[1].handler;
    }
    // (the same for the load of a key heading its element group, whose own
    // group after the load then runs the steps the end takes for both)
    if (int32_t parts = 0; vm_key_element_id(body, &parts) >= 0 && body->steps == 1 + body[1].steps) {
        r->cache_type = 1;
        return body[1].handler;
    }
    return body->handler;
}

// A counting loop's end whose test and the record after the test (the
// body) end within its own bytes, as when it jumps back to them: a run
// that fits the end's record fits them too. Known once the chains are made.
void vm_mark_within(vm_record *r)
{
    int32_t id = VM_H_LOOP_LT_I32;
    while (id < VM_H_LOOPW_LT_I32 && r->handler != vm_label(id)) id++;
    if (id == VM_H_LOOPW_LT_I32) return;
    const vm_record *test = r[1].target, *body = test + 4;
    uint32_t end = r->pc + r->span;
    if (test->pc + test->span <= end && body->steps > 0 && body->pc + body->span <= end) {
        r->handler = vm_label(id - VM_H_LOOP_LT_I32 + VM_H_LOOPW_LT_I32);
        r->then = vm_loop_body_entry(r, test, body);
    }
}

// The chain head for a record whose handler is the specialised one `id`, or -1.
int32_t vm_chain_of(int32_t id)
{
    // Each family of handlers (by width, by real kind, by number kind, the
    // conversions) and the family of its chain heads, in the same order.
    struct family {
        int32_t from, to, count;
    };
    static const family families[] = {
        {VM_H_LOAD_IMM_1, VM_H_C_LOAD_IMM_1, 4},
        {VM_H_LOAD_MEM_1, VM_H_C_LOAD_MEM_1, 4},
        {VM_H_STORE_MEM_1, VM_H_C_STORE_MEM_1, 4},
        {VM_H_MOVE_1, VM_H_C_MOVE_1, 4},
        {VM_H_PUSH_1, VM_H_C_PUSH_1, 4},
        {VM_H_PUSH_IMM_1, VM_H_C_PUSH_IMM_1, 4},
        {VM_H_POP_1, VM_H_C_POP_1, 4},
        {VM_H_ADD_1, VM_H_C_ADD_1, 4},
        {VM_H_SUB_1, VM_H_C_SUB_1, 4},
        {VM_H_AND_1, VM_H_C_AND_1, 4},
        {VM_H_NLOAD_1, VM_H_C_NLOAD_1, 4},
        {VM_H_NSTORE_1, VM_H_C_NSTORE_1, 4},
        {VM_H_MUL_1, VM_H_C_MUL_1, 4},
        {VM_H_OR_1, VM_H_C_OR_1, 4},
        {VM_H_XOR_1, VM_H_C_XOR_1, 4},
        {VM_H_ADD_F32, VM_H_C_ADD_F32, 2},
        {VM_H_SUB_F32, VM_H_C_SUB_F32, 2},
        {VM_H_MUL_F32, VM_H_C_MUL_F32, 2},
        {VM_H_DIV_F32, VM_H_C_DIV_F32, 2},
        {VM_H_ADD_IMM_1, VM_H_C_ADD_IMM_1, 4},
        {VM_H_SUB_IMM_1, VM_H_C_SUB_IMM_1, 4},
        {VM_H_ADD_IMM_F32, VM_H_C_ADD_IMM_F32, 2},
        {VM_H_SUB_IMM_F32, VM_H_C_SUB_IMM_F32, 2},
        {VM_H_SET_EQ_1, VM_H_C_SET_EQ_1, 4},
        {VM_H_SET_NE_1, VM_H_C_SET_NE_1, 4},
        {VM_H_SET_EQ_F32, VM_H_C_SET_EQ_F32, 2},
        {VM_H_SET_NE_F32, VM_H_C_SET_NE_F32, 2},
        {VM_H_SET_LT_I8, VM_H_C_SET_LT_I8, 10},
        {VM_H_SET_LE_I8, VM_H_C_SET_LE_I8, 10},
        {VM_H_SET_GT_I8, VM_H_C_SET_GT_I8, 10},
        {VM_H_SET_GE_I8, VM_H_C_SET_GE_I8, 10},
        {VM_H_INC_MEM_1, VM_H_C_INC_MEM_1, 4},
        {VM_H_DEC_MEM_1, VM_H_C_DEC_MEM_1, 4},
        {VM_H_INC_MEM_F32, VM_H_C_INC_MEM_F32, 2},
        {VM_H_DEC_MEM_F32, VM_H_C_DEC_MEM_F32, 2},
        {VM_H_ADD_MEM_1, VM_H_C_ADD_MEM_1, 4},
        {VM_H_SUB_MEM_1, VM_H_C_SUB_MEM_1, 4},
        {VM_H_ADD_MEM_F32, VM_H_C_ADD_MEM_F32, 2},
        {VM_H_SUB_MEM_F32, VM_H_C_SUB_MEM_F32, 2},
        {VM_H_NEG_I8, VM_H_C_NEG_I8, 10},
        {VM_H_NOT_I8, VM_H_C_NOT_I8, 8},
        {VM_H_MOD_F32, VM_H_C_MOD_F32, 2},
        {VM_H_DIV_I8, VM_H_C_DIV_I8, 8},
        {VM_H_MOD_I8, VM_H_C_MOD_I8, 8},
        {VM_H_SHL_I8, VM_H_C_SHL_I8, 8},
        {VM_H_SHR_I8, VM_H_C_SHR_I8, 8},
        {VM_H_CV_I8_I8, VM_H_C_CV_I8_I8, 80},
        {VM_H_CR_I8_F32, VM_H_C_CR_I8_F32, 20},
    };
    for (const family &f : families)
        if (id >= f.from && id < f.from + f.count) return f.to + (id - f.from);
    if (id == VM_H_ADD_IMM_SP) return VM_H_C_ADD_IMM_SP;
    if (id == VM_H_SUB_IMM_SP) return VM_H_C_SUB_IMM_SP;
    if (id == VM_H_ADD_IMM_SP64) return VM_H_C_ADD_IMM_SP64;
    if (id == VM_H_SUB_IMM_SP64) return VM_H_C_SUB_IMM_SP64;
    return -1;
}

// The handler id of an unchained group dropping arguments and popping
// after a call (DROP_POP), or -1.
int32_t vm_drop_group_id(const vm_record *r)
{
    if (r->ins.op != OP_ADD_IMM || r[1].ins.op != OP_POP) return -1;
    int32_t w = vm_width_index(r[1].ins.type);
    if (w < 0) return -1;
    if (r->handler == vm_label(VM_H_DROP_POP_1 + w) && r->steps == 2) return VM_H_DROP_POP_1 + w;
    return -1;
}

// Steps a chain may gather, so that a pump comes close to its place.
constexpr int32_t VM_CHAIN_MAX_STEPS = 32;

// The handler id of an unchained LOAD_MEM, LOAD_IMM and operation group, or -1.
int32_t vm_load_imm_arith_id(const vm_record *r)
{
    int32_t id = vm_group_id(r, 3, OP_LOAD_MEM, VM_H_LIA_ADD_1, VM_H_LIA_SUB_8);
    return id >= 0 ? id : vm_group_id(r, 3, OP_LOAD_MEM, VM_H_LIA_MUL_1, VM_H_LIA_MOD_U64);
}

// A call whose target is known and is a method entry going on into the
// group after it (an entry's handlers are final once its segment is
// prepared).
void vm_call_enter(vm_record *r)
{
    if (r->handler != vm_label(VM_H_CALL) || !r->target) return;
    if (r->target->handler == vm_label(VM_H_C_ENTER)) r->handler = vm_label(VM_H_CALL_C_ENTER);
}

// Makes r[0] (whose own instructions are `parts`) a chain head running on
// into r[parts].
void vm_chain(vm_record *r, int32_t id, int32_t parts)
{
    int32_t steps = parts + r[parts].steps;
    if (steps > VM_CHAIN_MAX_STEPS || vm_group_entered(r, parts + 1)) return;
    r[0].handler = vm_label(id);
    r[0].steps = uint8_t(steps);
    r[0].span = uint16_t(r[0].span + r[parts].span);
}

// The record's instruction as its own handler runs it, for machine code;
// false for one that code cannot run (strings but loads, stores,
// comparisons, joins, numbers' texts, pushes and pops, by-name access of
// strings, a native at a loop's first record, timed and scheduled blocks, the generic
// handler's but integer division and remainder, negation and complement).
bool vm_native_describe(const vm_record &r, const vm_record *first, const vm_record *last, vm_native_ins *out)
{
    const int32_t id = r.single;
    vm_native_ins n{};
    n.a = r.ins.a;
    n.b = r.ins.b;
    n.k = r.ins.k;
    n.imm = r.ins.imm;
    n.target = -1;
    // A family of handlers by width (1, 2, 4, 8: unsigned kinds), by number
    // kind (int8 ... real64) or real32 and real64 alone.
    auto by_width = [&](int32_t base, uint8_t op) {
        if (id < base || id >= base + 4) return false;
        n.op = op;
        n.kind = uint8_t(VM_NK_U8 + (id - base));
        return true;
    };
    auto by_number = [&](int32_t base, uint8_t op) {
        if (id < base || id >= base + 10) return false;
        n.op = op;
        n.kind = uint8_t(id - base);
        return true;
    };
    auto by_real = [&](int32_t base, uint8_t op) {
        if (id < base || id >= base + 2) return false;
        n.op = op;
        n.kind = uint8_t(VM_NK_F32 + (id - base));
        return true;
    };
    bool known = by_width(VM_H_LOAD_IMM_1, VM_NO_LOAD_IMM) || by_width(VM_H_MOVE_1, VM_NO_MOVE) ||
                 by_width(VM_H_LOAD_MEM_1, VM_NO_LOAD_MEM) || by_width(VM_H_STORE_MEM_1, VM_NO_STORE_MEM) ||
                 by_width(VM_H_ADD_1, VM_NO_ADD) || by_width(VM_H_SUB_1, VM_NO_SUB) ||
                 by_width(VM_H_MUL_1, VM_NO_MUL) || by_width(VM_H_AND_1, VM_NO_AND) ||
                 by_width(VM_H_OR_1, VM_NO_OR) || by_width(VM_H_XOR_1, VM_NO_XOR) ||
                 by_real(VM_H_ADD_F32, VM_NO_ADD) || by_real(VM_H_SUB_F32, VM_NO_SUB) ||
                 by_real(VM_H_MUL_F32, VM_NO_MUL) || by_real(VM_H_DIV_F32, VM_NO_DIV) ||
                 by_width(VM_H_ADD_IMM_1, VM_NO_ADD_IMM) || by_width(VM_H_SUB_IMM_1, VM_NO_SUB_IMM) ||
                 by_real(VM_H_ADD_IMM_F32, VM_NO_ADD_IMM) || by_real(VM_H_SUB_IMM_F32, VM_NO_SUB_IMM) ||
                 by_width(VM_H_SET_EQ_1, VM_NO_SET_EQ) || by_width(VM_H_SET_NE_1, VM_NO_SET_NE) ||
                 by_real(VM_H_SET_EQ_F32, VM_NO_SET_EQ) || by_real(VM_H_SET_NE_F32, VM_NO_SET_NE) ||
                 by_number(VM_H_SET_LT_I8, VM_NO_SET_LT) || by_number(VM_H_SET_LE_I8, VM_NO_SET_LE) ||
                 by_number(VM_H_SET_GT_I8, VM_NO_SET_GT) || by_number(VM_H_SET_GE_I8, VM_NO_SET_GE) ||
                 by_width(VM_H_BEQ_1, VM_NO_BEQ) || by_width(VM_H_BNE_1, VM_NO_BNE) ||
                 by_width(VM_H_INC_MEM_1, VM_NO_INC_MEM) || by_width(VM_H_DEC_MEM_1, VM_NO_DEC_MEM) ||
                 by_real(VM_H_INC_MEM_F32, VM_NO_INC_MEM) || by_real(VM_H_DEC_MEM_F32, VM_NO_DEC_MEM) ||
                 by_width(VM_H_ADD_MEM_1, VM_NO_ADD_MEM) || by_width(VM_H_SUB_MEM_1, VM_NO_SUB_MEM) ||
                 by_real(VM_H_ADD_MEM_F32, VM_NO_ADD_MEM) || by_real(VM_H_SUB_MEM_F32, VM_NO_SUB_MEM);
    // By name through r6 (not at a loop's first record, whose word for the
    // cached property is taken for the loop).
    if (!known && &r != first &&
        (by_width(VM_H_NLOAD_1, VM_NO_LOAD_MEM) || by_width(VM_H_NSTORE_1, VM_NO_STORE_MEM) ||
         by_width(VM_H_NINC_MEM_1, VM_NO_INC_MEM) || by_width(VM_H_NDEC_MEM_1, VM_NO_DEC_MEM) ||
         by_width(VM_H_NADD_MEM_1, VM_NO_ADD_MEM) || by_width(VM_H_NSUB_MEM_1, VM_NO_SUB_MEM) ||
         by_real(VM_H_NINC_MEM_F32, VM_NO_INC_MEM) || by_real(VM_H_NDEC_MEM_F32, VM_NO_DEC_MEM) ||
         by_real(VM_H_NADD_MEM_F32, VM_NO_ADD_MEM) || by_real(VM_H_NSUB_MEM_F32, VM_NO_SUB_MEM))) {
        n.by_name = true;
        n.call = &r;
        n.k = 0;
        known = true;
    }
    if (!known && id >= VM_H_CV_I8_I8 && id < VM_H_CV_I8_I8 + 80) {
        n.op = VM_NO_CONVERT;
        n.kind = uint8_t((id - VM_H_CV_I8_I8) / 8);
        n.from = uint8_t((id - VM_H_CV_I8_I8) % 8);
        known = true;
    }
    // From reals (as the interpreter's handlers convert them).
    if (!known && id >= VM_H_CR_I8_F32 && id < VM_H_CR_I8_F32 + 20) {
        n.op = VM_NO_CONVERT;
        n.kind = uint8_t((id - VM_H_CR_I8_F32) / 2);
        n.from = uint8_t(VM_NK_F32 + (id - VM_H_CR_I8_F32) % 2);
        known = true;
    }
    known = known || by_width(VM_H_PUSH_1, VM_NO_PUSH) || by_width(VM_H_PUSH_IMM_1, VM_NO_PUSH_IMM) ||
            by_width(VM_H_POP_1, VM_NO_POP);
    if (!known && id == VM_H_NOP) n.op = VM_NO_NOP, known = true;
    if (!known && id == VM_H_JUMP) n.op = VM_NO_JUMP, known = true;
    if (!known && id == VM_H_RET) {
        n.op = VM_NO_RET;
        n.imm = r.pc; // (a return to itself stops the run)
        known = true;
    }
    if (!known && id == VM_H_CALL) {
        // (a target translated later is found when the call runs)
        n.op = VM_NO_CALL;
        n.imm = r.pc + OP_CALL_LENGTH;
        n.call = &r;
        *out = n;
        out->target = r.target == first ? 0 : -1;
        return true;
    }
    if (!known && (id == VM_H_MOVE_SP || (id >= VM_H_ADD_IMM_SP && id <= VM_H_SUB_IMM_SP64))) {
        n.op = id == VM_H_MOVE_SP                                 ? VM_NO_SP_MOVE
               : id == VM_H_ADD_IMM_SP || id == VM_H_ADD_IMM_SP64 ? VM_NO_SP_ADD_IMM
                                                                  : VM_NO_SP_SUB_IMM;
        uint8_t t = r.ins.type;
        n.narrow = id == VM_H_MOVE_SP ? t == KIND_UINT32 || t == KIND_INT32
                                      : id == VM_H_ADD_IMM_SP || id == VM_H_SUB_IMM_SP;
        known = true;
    }
    // Integer division and remainder (by the opcode: the generic handler's
    // or a typed one): the code leaves at a zero divisor or an overflow for
    // the step to report.
    const opcode_instruction &ins = r.ins;
    if (!known && (ins.op == OP_DIV || ins.op == OP_MOD) && vm_int_kind(ins.type) &&
        vm_plain_destination(ins.a) && ins.b != VM_R_PC) {
        n.op = ins.op == OP_DIV ? VM_NO_DIV : VM_NO_MOD;
        n.kind = uint8_t(vm_number_index(ins.type));
        known = true;
    }
    // An array's element by an integer key: r6 = its slot, found as the
    // interpreter's handlers find it (an element made for it may run its
    // class's code, as it does from them).
    if (!known && ins.op == OP_INDEX && vm_int_kind(ins.type)) {
        n.op = VM_NO_INDEX;
        n.kind = uint8_t(vm_number_index(ins.type));
        *out = n;
        return true;
    }
    // The interpreter's own step for generic instructions that write a
    // number and cannot fail: conversions from reals and strings, shifts,
    // the remainder of reals, an object made (its address, 0 where none
    // could be); and for an array's element by a real or string key (r6 =
    // its slot).
    bool number = vm_int_kind(ins.type) || vm_real_kind(ins.type);
    bool pure = (vm_conv_target_index(ins.op) >= 0 && (number || ins.type == KIND_STRING)) ||
                ((ins.op == OP_SHL || ins.op == OP_SHR) && vm_int_kind(ins.type)) ||
                (ins.op == OP_MOD && vm_real_kind(ins.type)) || (ins.op == OP_NEW && id == VM_H_GENERIC);
    bool index = ins.op == OP_INDEX && (number || ins.type == KIND_STRING);
    if (!known && ((pure && vm_plain_destination(ins.a) && ins.b != VM_R_PC) || index)) {
        n.op = VM_NO_STEP;
        n.call = &r;
        if (index) n.a = VM_R_SELF; // (what it writes)
        *out = n;
        return true;
    }
    // A property's address (or the object a reference property names, or
    // a child's) by name through r6: the step's own once r6 is known not to
    // be null (at a null one the code leaves for the step to report it);
    // the other forms write nothing.
    if (!known && ins.op == OP_ADDR_MEM && id == VM_H_GENERIC) {
        const bool by_self = ins.b == VM_R_SELF && ins.k != 0;
        if (by_self && !vm_plain_destination(ins.a)) return false;
        n.op = VM_NO_STEP;
        n.call = &r;
        n.a = by_self ? ins.a : uint8_t(VM_R_ZERO);
        n.base_first = by_self;
        *out = n;
        return true;
    }
    // A string added to a field through a base register: the step's own
    // join once the base is known not to be null.
    if (!known && ins.op == OP_ADD_MEM && ins.type == KIND_STRING && id == VM_H_GENERIC &&
        !(ins.a == VM_R_SELF && ins.k != 0) && ins.a != VM_R_PC) {
        n.op = VM_NO_STEP;
        n.call = &r;
        n.a = VM_R_ZERO;
        n.b = ins.a;
        n.base_first = true;
        *out = n;
        return true;
    }
    // Strings loaded (through a base or as immediates), stored, compared,
    // joined and made of numbers by the interpreter's own semantics of
    // them; loaded through the stack pointer too, which the handlers leave
    // to the step (the code keeps it in the register file).
    const bool by_sp = ins.type == KIND_STRING && id == VM_H_GENERIC && ins.op == OP_LOAD_MEM &&
                       ins.b == VM_R_SP && vm_plain_destination(ins.a);
    // And by name through r6, the field found as for numbers (not at a
    // loop's first record, whose word for the cached property is the loop's).
    const bool by_name = ins.type == KIND_STRING && id == VM_H_GENERIC && &r != first && ins.k != 0 &&
                         ((ins.op == OP_STORE_MEM && ins.a == VM_R_SELF && ins.b != VM_R_SP) ||
                          (ins.op == OP_LOAD_MEM && ins.b == VM_R_SELF && vm_plain_destination(ins.a)));
    if (!known && (by_sp || by_name)) {
        n.op = VM_NO_STRING;
        n.call = &r.ins;
        n.holds = ins.op == OP_LOAD_MEM;
        n.by_name = by_name;
        n.record = by_name ? &r : nullptr;
        *out = n;
        return true;
    }
    if (!known &&
        (id == VM_H_LOAD_MEM_S || id == VM_H_LOAD_IMM_S || id == VM_H_STORE_MEM_S ||
         (id >= VM_H_SET_EQ_S && id <= VM_H_SET_GE_S) || id == VM_H_ADD_S || id == VM_H_TO_STRING_N)) {
        n.op = VM_NO_STRING;
        n.call = &r.ins;
        n.holds =
            id == VM_H_LOAD_MEM_S || id == VM_H_LOAD_IMM_S || id == VM_H_ADD_S || id == VM_H_TO_STRING_N;
        *out = n;
        return true;
    }
    // A native's call (not at a loop's first record, whose word for the
    // native's descriptor is taken for the loop), and strings pushed.
    if (!known && id == VM_H_CALL_NATIVE && &r != first) {
        n.op = VM_NO_NATIVE;
        n.call = &r;
        *out = n;
        return true;
    }
    if (!known && (id == VM_H_PUSH_S || id == VM_H_PUSH_IMM_S)) {
        n.op = VM_NO_PUSH_STRING;
        n.call = &r.ins;
        *out = n;
        return true;
    }
    // A string popped: the register holds it.
    if (!known && id == VM_H_POP_S) {
        n.op = VM_NO_STRING;
        n.call = &r.ins;
        n.holds = true;
        *out = n;
        return true;
    }
    // Negation of numbers, the complement of integers.
    if (!known && vm_plain_destination(ins.a) &&
        ((ins.op == OP_NEG && (vm_int_kind(ins.type) || vm_real_kind(ins.type))) ||
         (ins.op == OP_NOT && vm_int_kind(ins.type)))) {
        n.op = ins.op == OP_NEG ? VM_NO_NEG : VM_NO_NOT;
        n.kind = uint8_t(vm_number_index(ins.type));
        known = true;
    }
    if (!known) return false;
    if (n.op == VM_NO_BEQ || n.op == VM_NO_BNE || n.op == VM_NO_JUMP)
        if (r.target && r.target >= first && r.target <= last) n.target = int32_t(r.target - first);
    *out = n;
    return true;
}

// Two strings loaded and compared, a group of the interpreter's, as one
// STRING of machine code (its two other instructions NOPs), where no
// branch of the loop lands inside it.
void vm_native_string_groups(const vm_record *head, std::vector<vm_native_ins> &ins)
{
    const int32_t n = int32_t(ins.size());
    for (int32_t i = 0; i + 2 < n; i++) {
        int32_t id = -1;
        for (int32_t c = 0; c < 6 && id < 0; c++)
            if (head[i].handler == vm_label(VM_H_LSS_EQ + c) || head[i].handler == vm_label(VM_H_LSSB_EQ + c))
                id = c;
        if (id < 0) continue;
        bool entered = false;
        for (const vm_native_ins &b : ins)
            if ((b.op == VM_NO_BEQ || b.op == VM_NO_BNE || b.op == VM_NO_JUMP) &&
                (b.target == i + 1 || b.target == i + 2))
                entered = true;
        if (entered) continue;
        vm_native_ins g{};
        g.op = VM_NO_STRING;
        g.group = true;
        g.call = &head[i].ins;
        g.a = head[i + 1].ins.a; // (the register left holding a string)
        g.holds = true;
        g.target = -1;
        vm_native_ins nop{};
        nop.target = -1;
        ins[size_t(i)] = g;
        ins[size_t(i) + 1] = nop;
        ins[size_t(i) + 2] = nop;
        i += 2;
    }
}

// The step machine code runs for a record (VM_NO_STEP): the generic
// handler's, for an instruction that cannot fail (at its position, as the
// handler runs it: an object's initialisers may run code).
void vm_native_step(const void *record)
{
    const auto *r = static_cast<const vm_record *>(record);
    int32_t advance = r->length;
    byte_buffer *code = vm_state.code;
    vm_set_pc(r->pc);
    vm_execute(r->ins, r->pc, code, &advance);
    vm_state.registers[VM_R_ZERO] = 0;
    vm_state.code = code;
}

// The element slot machine code finds for an INDEX by an integer key (r6
// afterwards), as the interpreter's INDEX handlers find it.
uint64_t vm_native_index(uint64_t array, int64_t key, int32_t flags)
{
    void *slot = array_slot_by_index(reinterpret_cast<object_header *>(uintptr_t(array)), key, flags);
    if (vm_state.holds[VM_R_SELF]) vm_release_string(VM_R_SELF);
    return vm_address_of(slot);
}

// The field a by-name access record (through r6) reaches in the object,
// as the interpreter's handlers find it, keeping the record's cache; 0
// where they take the generic way: no object, no property of the name in
// the record's kind, event bindings on it, or a setter for a store or a
// change.
uint64_t vm_native_field(const void *record, uint64_t object)
{
    auto *rec = const_cast<vm_record *>(static_cast<const vm_record *>(record));
    auto *o = reinterpret_cast<object_header *>(uintptr_t(object));
    if (!o) return 0;
    if (rec->cache_type != o->type_id || rec->cache_generation != classes_generation()) {
        property_descriptor *f = vm_find_property_cached(rec->ins.k, o->type_id);
        if (!f || type_kind(f->value_type) != rec->ins.type) return 0;
        rec->cache_type = o->type_id;
        rec->cache_generation = classes_generation();
        rec->cache_property = f;
    }
    const property_descriptor *p = rec->cache_property;
    if (p->handlers || (rec->ins.op != OP_LOAD_MEM && p->setter)) return 0;
    return vm_address_of(o) + uint64_t(int64_t(p->offset));
}

// Where machine code goes on after a native that stopped the run: END at
// the call's position (the run stops there, as at the interpreter's call).
vm_record vm_native_stopped;

// A native called from machine code (VM_NO_NATIVE) as the interpreter's
// handler calls it, the code buffer put back after it; null to go on, or
// where the code leaves to: the stop above when the native left the stack
// out of bounds (reported), the record after the call when a register in
// `unheld` holds a string (the code writes those without dropping holds).
const void *vm_native_call(const void *record, uint64_t unheld)
{
    auto *rec = const_cast<vm_record *>(static_cast<const vm_record *>(record));
    byte_buffer *code = vm_state.code;
    vm_set_pc(rec->pc);
    uint64_t sp_before = vm_state.registers[VM_R_SP];
    auto native = reinterpret_cast<native_function>(uintptr_t(rec->ins.imm));
    if (rec->cache_generation != classes_generation()) {
        rec->native_method = vm_native_method(native);
        rec->cache_generation = classes_generation();
    }
    vm_call_native(native, rec->native_method);
    vm_state.registers[VM_R_ZERO] = 0;
    vm_state.code = code;
    uint64_t sp = vm_state.registers[VM_R_SP];
    if (vm_state.stack_fault != VM_STACK_OK || sp - vm_state.run_stack_base > uint64_t(VM_STACK_SIZE)) {
        vm_stack_checked(rec->pc, sp_before);
        vm_native_stopped.handler = vm_label(VM_H_END);
        vm_native_stopped.single = VM_H_END;
        vm_native_stopped.steps = 0;
        vm_native_stopped.pc = rec->pc;
        vm_native_stopped.last = rec->pc;
        return &vm_native_stopped;
    }
    if (vm_state.held_count != 0)
        for (uint64_t w = unheld; w; w &= w - 1)
            if (vm_state.holds[__builtin_ctzll(w)]) return rec + 1;
    return nullptr;
}

// Machine code for each loop of the records (a JUMP back to a record of
// them, or a BEQ or BNE back for a loop tested at its end, with nothing
// but instructions the code runs in between): the first
// record of the loop enters it. Made before the loops' ends merge with
// their tests (so that an end goes back to the first record, as an
// increment and a jump) and before the chains (which count the steps of
// the groups they run into).
vm_native_loop *vm_prepare_native(vm_record *records, int32_t count)
{
    vm_native_loop *list = nullptr;
    std::vector<vm_native_ins> ins;
    vm_native_site site;
    site.record_bytes = sizeof(vm_record);
    site.handler_at = offsetof(vm_record, handler);
    site.then_at = offsetof(vm_record, then);
    site.target_at = offsetof(vm_record, target);
    site.routine_handler = vm_label(VM_H_NATIVE_LOOP);
    site.step = vm_native_step;
    site.index = vm_native_index;
    site.field = vm_native_field;
    site.native = vm_native_call;
    site.release = vm_release_string;
    site.holds = reinterpret_cast<void *const *>(vm_state.holds);
    site.returns = static_cast<const uint8_t *>(vm_exec_returns(&site.return_stride));
    site.returns_generation = &vm_translation_generation;
    site.pc_at = offsetof(vm_record, pc);
    site.cache.type_at = offsetof(vm_record, cache_type);
    site.cache.generation_at = offsetof(vm_record, cache_generation);
    site.cache.property_at = offsetof(vm_record, cache_property);
    site.cache.object_type_at = offsetof(object_header, type_id);
    site.cache.handlers_at = offsetof(property_descriptor, handlers);
    site.cache.setter_at = offsetof(property_descriptor, setter);
    site.cache.offset_at = offsetof(property_descriptor, offset);
    site.cache.generation = &classes_generation_count;
    // A method (its entry pushes the frame pointer) whose records are all
    // code the machine code runs: the entry enters it. At the segment's
    // start they are the segment's; inside it (after the entry's frame
    // pointer move too) those code entering there reaches by falling
    // through and by branches forward, up to a jump or return past them.
    for (int32_t at = 0; at + 1 < count; at++) {
        vm_record *entry = records + at;
        if (entry->single != VM_H_PUSH_4 || entry->ins.a != VM_R_FRAME) continue;
        int32_t n = count - at;
        if (at > 0) {
            if (entry[1].ins.op != OP_MOVE || entry[1].ins.a != VM_R_FRAME || entry[1].ins.b != VM_R_SP)
                continue;
            int64_t reach = entry->pc;
            for (n = 0; at + n < count;) {
                const vm_record &r = entry[n++];
                const opcode_instruction &i = r.ins;
                if (opcode_format_of(i.op) == OPF_BRANCH && i.op != OP_CALL && i.op != OP_EVERY &&
                    i.op != OP_SCHEDULE)
                    reach = std::max(reach, int64_t(r.pc) + i.k);
                if ((i.op == OP_JUMP || i.op == OP_RET || i.op == OP_END) && reach < int64_t(r.pc) + r.length)
                    break;
            }
        }
        ins.assign(size_t(n), vm_native_ins{});
        bool ok = true;
        for (int32_t i = 0; i < n && ok; i++)
            ok = vm_native_describe(entry[i], entry, entry + n - 1, &ins[size_t(i)]);
        site.first = reinterpret_cast<const uint8_t *>(entry);
        vm_native_loop *routine =
            ok ? vm_native_compile(ins.data(), n, true, site, entry[n - 1].pc) : nullptr;
        if (routine) {
            entry->handler = vm_label(VM_H_NATIVE_LOOP);
            entry->then = routine;
            // Where its calls return to (a drop of the arguments or the
            // result's pop, whose word is free) enters its code too.
            vm_native_loop *tail = routine;
            for (; tail->next; tail = tail->next) {
                vm_record &back = entry[tail->next->resumed_at];
                uint8_t op = back.ins.op;
                if ((op == OP_ADD_IMM || op == OP_POP) && back.handler != vm_label(VM_H_NATIVE_LOOP)) {
                    back.handler = vm_label(VM_H_NATIVE_LOOP);
                    back.then = tail->next;
                }
            }
            tail->next = list;
            list = routine;
        }
    }
    // (a loop's end: a JUMP back, or a BEQ or BNE back for a loop tested at its end)
    auto back_branch = [](const vm_record &r) {
        return r.single == VM_H_JUMP || (r.single >= VM_H_BEQ_1 && r.single < VM_H_BEQ_1 + 4) ||
               (r.single >= VM_H_BNE_1 && r.single < VM_H_BNE_1 + 4);
    };
    for (int32_t j = 0; j < count; j++) {
        vm_record *jump = records + j, *head = jump->target;
        if (!back_branch(*jump) || !head || head < records || head >= jump) continue;
        // The head's own handler stays the way in where the code cannot run;
        // its word for a target or a cached property is taken for the loop.
        if (opcode_format_of(head->ins.op) == OPF_BRANCH || head->handler == vm_label(VM_H_NATIVE_LOOP))
            continue;
        int32_t n = int32_t(jump - head) + 1;
        ins.assign(size_t(n), vm_native_ins{});
        bool ok = true;
        for (int32_t i = 0; i < n && ok; i++) ok = vm_native_describe(head[i], head, jump, &ins[size_t(i)]);
        if (!ok) continue;
        vm_native_string_groups(head, ins);
        site.first = reinterpret_cast<const uint8_t *>(head);
        vm_native_loop *loop = vm_native_compile(ins.data(), n, false, site, jump->pc);
        if (!loop) continue;
        loop->next = list;
        list = loop;
        head->handler = vm_label(VM_H_NATIVE_LOOP);
        head->then = loop;
    }
    return list;
}

} // namespace

vm_native_loop *vm_exec_prepare(vm_record *records, int32_t count)
{
    // Known entries: branch targets, return positions and timed blocks,
    // marked by position (records[count], the lookup record, is where the
    // records' bytes end), then taken over by the records starting there.
    vm_prepare_first = records;
    vm_prepare_entered.assign(size_t(count), 0);
    const uint32_t first = records[0].pc, after = records[count].pc;
    std::vector<uint64_t> &marks = vm_prepare_marks;
    marks.assign(size_t(after - first) / 64 + 1, 0);
    auto enter_at = [&](uint32_t pc) {
        if (pc >= first && pc < after) marks[(pc - first) / 64] |= uint64_t(1) << ((pc - first) % 64);
    };
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) {
        vm_record &r = records[i];
        ids[size_t(i)] = vm_choose(r);
        r.single = uint16_t(ids[size_t(i)]);
        r.beq = r.ins.op == OP_BEQ;
        r.handler = vm_label(ids[size_t(i)]);
        r.steps = 1;
        r.span = r.length;
        if (opcode_format_of(r.ins.op) == OPF_BRANCH) enter_at(uint32_t(int64_t(r.pc) + r.ins.k));
        if (r.ins.op == OP_CALL) enter_at(r.pc + r.length);
    }
    for (int32_t i = 0; i < count; i++) {
        uint32_t at = records[i].pc - first;
        vm_prepare_entered[size_t(i)] = uint8_t((marks[at / 64] >> (at % 64)) & 1);
    }
    for (int32_t i = 0; i < count; i++) {
        vm_record *r = records + i;
        int32_t left = count - i;
        if (vm_fuse_imm_compare_branch(r, left) || vm_fuse_compare_branch(r, left) ||
            vm_fuse_string_compare(r, left) || vm_fuse_enter(r, left) || vm_fuse_leave(r, left) ||
            vm_fuse_inc_jump(r, left) || vm_fuse_load_imm_arith(r, left) || vm_fuse_drop_pop(r, left) ||
            vm_fuse_array_index(r, left) || vm_fuse_two_loads(r, left) || vm_fuse_load_arith(r, left) ||
            vm_fuse_load_compare_branch(r, left) || vm_fuse_imm_arith(r, left) || vm_fuse_load_push(r, left))
            continue;
    }
    // Groups that begin with a load of what the group after it uses.
    for (int32_t i = 0; i < count; i++) vm_fuse_load_then(records + i, count - i, ids[size_t(i)]);
    for (int32_t i = 0; i < count; i++)
        if (!vm_fuse_array_row_element(records + i, count - i)) vm_fuse_array_element(records + i, count - i);
    for (int32_t i = 0; i < count; i++) vm_fuse_key_element(records + i, count - i);
    vm_native_loop *natives = vm_prepare_native(records, count);
    for (int32_t i = 0; i + 1 < count; i++) vm_fuse_loop(records + i);
    // Chains, from the end so that each head knows the steps after it.
    for (int32_t i = count - 2; i >= 0; i--) {
        vm_record *r = records + i;
        if (r->handler == vm_single(*r)) {
            int32_t id = vm_chain_of(ids[size_t(i)]);
            if (id >= 0) vm_chain(r, id, 1);
        } else if (int32_t lia = vm_load_imm_arith_id(r); lia >= 0 && i + 3 < count) {
            // On into what uses the result.
            vm_chain(r, lia, 3);
        } else if (int32_t two = vm_two_loads_arith_id(r); two >= 0 && i + 3 < count) {
            vm_chain(r, two, 3);
        } else if (int32_t drop = vm_drop_group_id(r); drop >= 0 && i + r->steps < count) {
            // The popped result goes on into what uses it.
            vm_chain(r, drop, r->steps);
        } else if (int32_t parts = 0, keyed = vm_key_element_id(r, &parts);
                   keyed >= 0 && parts == r->steps && i + parts < count) {
            vm_chain(r, keyed, parts);
        } else if (int32_t element = vm_array_element_id(r); element >= 0 && i + 3 < count) {
            vm_chain(r, element, 3);
        } else if (int32_t row = vm_array_row_element_id(r); row >= 0 && i + 4 < count) {
            vm_chain(r, row, 4);
        } else if (int32_t index = vm_array_index_id(r); index >= 0 && i + 2 < count) {
            // On into what reads or writes the element.
            vm_chain(r, index, 2);
        } else if (int32_t arith = vm_load_arith_id(r); arith >= 0 && i + 2 < count) {
            // On into what uses the result.
            vm_chain(r, arith, 2);
        } else if (int32_t imm = vm_imm_arith_id(r); imm >= 0 && i + 2 < count) {
            vm_chain(r, imm, 2);
        } else if (int32_t push = vm_load_push_id(r); push >= 0 && i + 2 < count) {
            // On into the next argument or the call.
            vm_chain(r, push - VM_H_LPUSH_1 + VM_H_C_LPUSH_1, 2);
        } else if (r->handler == vm_label(VM_H_ENTER) && i + 2 < count) {
            vm_chain(r, VM_H_C_ENTER, 2);
        }
    }
    for (int32_t i = 0; i < count; i++) vm_call_enter(records + i);
    for (int32_t i = 0; i < count; i++) records[i].last = records[i].pc + records[i].span;
    for (int32_t i = 0; i + 1 < count; i++) vm_mark_within(records + i);
    vm_prepare_first = nullptr;
    vm_prepare_entered.clear();
    return natives;
}

void vm_exec_prepare_target(vm_record *record)
{
    vm_call_enter(record);
}

void vm_exec_prepare_lookup(vm_record *record)
{
    record->handler = vm_label(VM_H_LOOKUP);
    record->single = VM_H_LOOKUP;
    record->steps = 0;
    record->span = 0;
    record->last = record->pc;
    record->length = 0;
}
