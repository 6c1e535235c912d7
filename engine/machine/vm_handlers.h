// The executor's handlers: every handler of the interpreter loop
// (vm_interp.cpp) by id, in lists that make the id enumeration, the label
// table and the definitions from one place. Records name their handler by
// id while they are prepared (vm_prepare.cpp) and by address once they run.
#pragma once
#include "engine/buffer.h"

#include <cstdint>

enum vm_exec_mode : int32_t {
    VM_EXEC_INIT,  // only publishes the handler addresses
    VM_EXEC_STEP,  // one instruction
    VM_EXEC_BLOCK, // until the advances add up to `remaining` or a step stops
    VM_EXEC_MAIN,  // as BLOCK, pumping messages every VM_PUMP_INTERVAL steps
};

// clang-format off
#define VM_W(X, OP) X(OP##_1, uint8_t) X(OP##_2, uint16_t) X(OP##_4, uint32_t) X(OP##_8, uint64_t)
#define VM_I(X, OP) X(OP##_I8, int8_t) X(OP##_I16, int16_t) X(OP##_I32, int32_t) X(OP##_I64, int64_t) \
                    X(OP##_U8, uint8_t) X(OP##_U16, uint16_t) X(OP##_U32, uint32_t) X(OP##_U64, uint64_t)
#define VM_F(X, OP) X(OP##_F32, float) X(OP##_F64, double)
#define VM_N(X, OP) VM_I(X, OP) VM_F(X, OP)
// Conversions between numbers: target, then every source kind; P names
// the family (CV alone, C_CV heading a chain).
#define VM_CONV_FROM(X, P, DST, DT) \
    X(P##_##DST##_I8, DT, int8_t) X(P##_##DST##_I16, DT, int16_t) X(P##_##DST##_I32, DT, int32_t) \
    X(P##_##DST##_I64, DT, int64_t) X(P##_##DST##_U8, DT, uint8_t) X(P##_##DST##_U16, DT, uint16_t) \
    X(P##_##DST##_U32, DT, uint32_t) X(P##_##DST##_U64, DT, uint64_t)
// From the reals to every number kind: target, then real32 and real64.
#define VM_CONV_REAL_FROM(X, P, DST, DT) X(P##_##DST##_F32, DT, float) X(P##_##DST##_F64, DT, double)
#define VM_CONV_REAL_P(X, P) \
    VM_CONV_REAL_FROM(X, P, I8, int8_t) VM_CONV_REAL_FROM(X, P, I16, int16_t) \
    VM_CONV_REAL_FROM(X, P, I32, int32_t) VM_CONV_REAL_FROM(X, P, I64, int64_t) \
    VM_CONV_REAL_FROM(X, P, U8, uint8_t) VM_CONV_REAL_FROM(X, P, U16, uint16_t) \
    VM_CONV_REAL_FROM(X, P, U32, uint32_t) VM_CONV_REAL_FROM(X, P, U64, uint64_t) \
    VM_CONV_REAL_FROM(X, P, F32, float) VM_CONV_REAL_FROM(X, P, F64, double)
#define VM_CONV_P(X, P) \
    VM_CONV_FROM(X, P, I8, int8_t) VM_CONV_FROM(X, P, I16, int16_t) VM_CONV_FROM(X, P, I32, int32_t) \
    VM_CONV_FROM(X, P, I64, int64_t) VM_CONV_FROM(X, P, U8, uint8_t) VM_CONV_FROM(X, P, U16, uint16_t) \
    VM_CONV_FROM(X, P, U32, uint32_t) VM_CONV_FROM(X, P, U64, uint64_t) VM_CONV_FROM(X, P, F32, float) \
    VM_CONV_FROM(X, P, F64, double)
#define VM_CONV(X) VM_CONV_P(X, CV)
#define VM_CONV_REAL(X) VM_CONV_REAL_P(X, CR)
// The same heading chains.
#define VM_C_CONV(X) VM_CONV_P(X, C_CV)
#define VM_C_CONV_REAL(X) VM_CONV_REAL_P(X, C_CR)

// Handlers taking one C type.
#define VM_TYPED(X) \
    VM_W(X, MOVE) VM_W(X, LOAD_IMM) VM_W(X, PUSH) VM_W(X, PUSH_IMM) VM_W(X, POP) \
    VM_W(X, LOAD_MEM) VM_W(X, STORE_MEM) VM_W(X, NLOAD) VM_W(X, NSTORE) \
    VM_W(X, ADD) VM_W(X, SUB) VM_W(X, MUL) VM_W(X, AND) VM_W(X, OR) VM_W(X, XOR) \
    VM_F(X, ADD) VM_F(X, SUB) VM_F(X, MUL) VM_F(X, DIV) \
    VM_W(X, ADD_IMM) VM_W(X, SUB_IMM) VM_F(X, ADD_IMM) VM_F(X, SUB_IMM) \
    VM_W(X, SET_EQ) VM_W(X, SET_NE) VM_F(X, SET_EQ) VM_F(X, SET_NE) \
    VM_N(X, SET_LT) VM_N(X, SET_LE) VM_N(X, SET_GT) VM_N(X, SET_GE) \
    VM_W(X, BEQ) VM_W(X, BNE) \
    VM_W(X, INC_MEM) VM_W(X, DEC_MEM) VM_F(X, INC_MEM) VM_F(X, DEC_MEM) \
    VM_W(X, ADD_MEM) VM_W(X, SUB_MEM) VM_F(X, ADD_MEM) VM_F(X, SUB_MEM) \
    VM_N(X, CMPBR_LT) VM_N(X, CMPBR_LE) VM_N(X, CMPBR_GT) VM_N(X, CMPBR_GE) \
    VM_W(X, CMPBR_EQ) VM_W(X, CMPBR_NE) \
    VM_N(X, LCB_LT) VM_N(X, LCB_LE) VM_N(X, LCB_GT) VM_N(X, LCB_GE) VM_N(X, LCB_EQ) VM_N(X, LCB_NE) \
    VM_W(X, INC_JUMP) \
    VM_W(X, NINC_MEM) VM_W(X, NDEC_MEM) VM_W(X, NADD_MEM) VM_W(X, NSUB_MEM) \
    VM_F(X, NINC_MEM) VM_F(X, NDEC_MEM) VM_F(X, NADD_MEM) VM_F(X, NSUB_MEM) \
    VM_W(X, C_LOAD_IMM) VM_W(X, C_LOAD_MEM) VM_W(X, C_STORE_MEM) VM_W(X, C_MOVE) \
    VM_W(X, C_PUSH) VM_W(X, C_PUSH_IMM) VM_W(X, C_POP) \
    VM_W(X, LIA_ADD) VM_W(X, LIA_SUB) \
    VM_W(X, DROP_POP) \
    VM_W(X, C_ADD) VM_W(X, C_SUB) VM_W(X, C_AND) VM_W(X, C_NLOAD) VM_W(X, C_NSTORE) \
    VM_I(X, INDEX) VM_I(X, DIV) VM_I(X, MOD) VM_F(X, MOD) VM_N(X, NEG) VM_I(X, NOT) \
    VM_I(X, SHL) VM_I(X, SHR) VM_I(X, AIDX) \
    VM_W(X, C_MUL) VM_W(X, C_OR) VM_W(X, C_XOR) \
    VM_F(X, C_ADD) VM_F(X, C_SUB) VM_F(X, C_MUL) VM_F(X, C_DIV) \
    VM_W(X, C_ADD_IMM) VM_W(X, C_SUB_IMM) VM_F(X, C_ADD_IMM) VM_F(X, C_SUB_IMM) \
    VM_W(X, C_SET_EQ) VM_W(X, C_SET_NE) VM_F(X, C_SET_EQ) VM_F(X, C_SET_NE) \
    VM_N(X, C_SET_LT) VM_N(X, C_SET_LE) VM_N(X, C_SET_GT) VM_N(X, C_SET_GE) \
    VM_W(X, C_INC_MEM) VM_W(X, C_DEC_MEM) VM_F(X, C_INC_MEM) VM_F(X, C_DEC_MEM) \
    VM_W(X, C_ADD_MEM) VM_W(X, C_SUB_MEM) VM_F(X, C_ADD_MEM) VM_F(X, C_SUB_MEM) \
    VM_N(X, C_NEG) VM_I(X, C_NOT) VM_F(X, C_MOD) VM_I(X, C_SHL) VM_I(X, C_SHR) \
    VM_W(X, LMO_ADD) VM_W(X, LMO_SUB) VM_W(X, LMO_MUL) \
    VM_F(X, LMO_ADD) VM_F(X, LMO_SUB) VM_F(X, LMO_MUL) VM_F(X, LMO_DIV) \
    VM_N(X, LMB_LT) VM_N(X, LMB_LE) VM_N(X, LMB_GT) VM_N(X, LMB_GE) VM_N(X, LMB_EQ) VM_N(X, LMB_NE) \
    VM_W(X, LIO_ADD) VM_W(X, LIO_SUB) VM_W(X, LIO_MUL) \
    VM_F(X, LIO_ADD) VM_F(X, LIO_SUB) VM_F(X, LIO_MUL) VM_F(X, LIO_DIV) VM_I(X, LIO_DIV) VM_I(X, LIO_MOD) \
    VM_W(X, LIA_MUL) VM_F(X, LIA_ADD) VM_F(X, LIA_SUB) VM_F(X, LIA_MUL) VM_F(X, LIA_DIV) VM_I(X, LIA_DIV) \
    VM_I(X, LIA_MOD) VM_W(X, AIDX_LOAD) VM_W(X, AIDX_STORE) VM_I(X, C_DIV) VM_I(X, C_MOD) \
    VM_W(X, LLO_ADD) VM_W(X, LLO_SUB) VM_W(X, LLO_MUL) \
    VM_F(X, LLO_ADD) VM_F(X, LLO_SUB) VM_F(X, LLO_MUL) VM_F(X, LLO_DIV) VM_I(X, LLO_DIV) VM_I(X, LLO_MOD) \
    VM_N(X, LLB_LT) VM_N(X, LLB_LE) VM_N(X, LLB_GT) VM_N(X, LLB_GE) VM_N(X, LLB_EQ) VM_N(X, LLB_NE) \
    VM_W(X, AIDX2_LOAD) VM_W(X, AIDX2_STORE) VM_W(X, AIDXU_LOAD) VM_W(X, AIDXU_STORE) \
    VM_W(X, AIDX2U_LOAD) VM_W(X, AIDX2U_STORE) \
    VM_W(X, LPUSH) VM_W(X, C_LPUSH) \
    VM_W(X, KAIDX_LOAD) VM_W(X, KAIDX_STORE) VM_W(X, KAIDXU_LOAD) VM_W(X, KAIDXU_STORE)

// Handlers without a type.
#define VM_PLAIN(X) \
    X(GENERIC) X(LOOKUP) X(NOP) X(END) X(JUMP) X(CALL) X(RET) X(CALL_NATIVE) \
    X(MOVE_SP) X(ADD_IMM_SP) X(SUB_IMM_SP) X(ADD_IMM_SP64) X(SUB_IMM_SP64) X(ENTER) X(LEAVE) X(LEAVE_LOCALS) \
    X(NATIVE_LOOP) \
    X(LOAD_MEM_S) X(STORE_MEM_S) X(SET_EQ_S) X(SET_NE_S) X(SET_LT_S) X(SET_LE_S) X(SET_GT_S) X(SET_GE_S) \
    X(LSS_EQ) X(LSS_NE) X(LSS_LT) X(LSS_LE) X(LSS_GT) X(LSS_GE) \
    X(LSSB_EQ) X(LSSB_NE) X(LSSB_LT) X(LSSB_LE) X(LSSB_GT) X(LSSB_GE) X(ADD_S) X(TO_STRING_N) \
    X(LOAD_IMM_S) X(PUSH_S) X(PUSH_IMM_S) X(POP_S) \
    X(C_ENTER) X(CALL_C_ENTER) X(C_ADD_IMM_SP) X(C_SUB_IMM_SP) X(C_ADD_IMM_SP64) X(C_SUB_IMM_SP64) \
    X(AIDX_LOAD_S) X(AIDX_STORE_S) X(KAIDX_LOAD_S) X(KAIDX_STORE_S)

// Handlers that run a load, then another group's handler: the name, the
// handler it continues in and the C type.
#define VM_NP(X, OP, CMP) \
    X(OP##_I8, CMP, int8_t) X(OP##_I16, CMP, int16_t) X(OP##_I32, CMP, int32_t) \
    X(OP##_I64, CMP, int64_t) X(OP##_U8, CMP, uint8_t) X(OP##_U16, CMP, uint16_t) \
    X(OP##_U32, CMP, uint32_t) X(OP##_U64, CMP, uint64_t) X(OP##_F32, CMP, float) \
    X(OP##_F64, CMP, double)
#define VM_LOAD_THEN(X) \
    VM_NP(X, LMCB_LT, VM_LT) VM_NP(X, LMCB_LE, VM_LE) VM_NP(X, LMCB_GT, VM_GT) \
    VM_NP(X, LMCB_GE, VM_GE) VM_NP(X, LMCB_EQ, VM_EQ) VM_NP(X, LMCB_NE, VM_NE)
// Counting-loop ends: an increment, the jump back and the loop's test.
// The name, the comparison and the C type.
#define VM_LP(X, OP, CMP) X(OP##_I32, CMP, int32_t) X(OP##_I64, CMP, int64_t)
#define VM_LOOP_THEN(X) \
    VM_LP(X, LOOP_LT, VM_LT) VM_LP(X, LOOP_LE, VM_LE) VM_LP(X, LOOP_GT, VM_GT) \
    VM_LP(X, LOOP_GE, VM_GE) VM_LP(X, LOOP_EQ, VM_EQ) VM_LP(X, LOOP_NE, VM_NE)
// The same ends whose test and body lie within their bytes (see vm_mark_within).
#define VM_LOOP_WITHIN(X) \
    VM_LP(X, LOOPW_LT, VM_LT) VM_LP(X, LOOPW_LE, VM_LE) VM_LP(X, LOOPW_GT, VM_GT) \
    VM_LP(X, LOOPW_GE, VM_GE) VM_LP(X, LOOPW_EQ, VM_EQ) VM_LP(X, LOOPW_NE, VM_NE)
// clang-format on

#define VM_ENUM_PLAIN(NAME) VM_H_##NAME,
#define VM_ENUM_TYPED(NAME, T) VM_H_##NAME,
#define VM_ENUM_CONV(NAME, DT, ST) VM_H_##NAME,
#define VM_ENUM_THEN(NAME, TO, T) VM_H_##NAME,
enum vm_handler_id : int32_t {
    VM_PLAIN(VM_ENUM_PLAIN) VM_TYPED(VM_ENUM_TYPED) VM_CONV(VM_ENUM_CONV) VM_LOAD_THEN(VM_ENUM_THEN)
        VM_LOOP_THEN(VM_ENUM_THEN) VM_LOOP_WITHIN(VM_ENUM_THEN) VM_CONV_REAL(VM_ENUM_CONV)
            VM_C_CONV(VM_ENUM_CONV) VM_C_CONV_REAL(VM_ENUM_CONV) VM_H_COUNT
};

extern const void *const *vm_labels; // the handler addresses, by vm_handler_id
// Where each LOAD_THEN group goes on with its value already loaded, by
// vm_handler_id - VM_H_LMCB_LT_I8.
extern const void *const *vm_loaded_labels;
constexpr int32_t VM_LOAD_THEN_COUNT = 60;

int32_t vm_exec_loop(byte_buffer *code, int64_t remaining, vm_exec_mode mode);
// The handler with that id (publishing the handlers at first use).
const void *vm_label(int32_t id);
