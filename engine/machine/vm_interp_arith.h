// Handlers of the interpreter loop (vm_interp.cpp) for two variables
// combined: both loaded, then an operation or a compare and its branch.
// Included inside vm_exec_loop, where the handler macros and the loop's
// registers are in scope; kept apart so that the loop's file stays
// readable. (Not a header of its own: it has no meaning outside that
// function.)

// LOAD_MEM x, [b + k]; LOAD_MEM t, [c + j] (c not x, t not x); then the
// group of the second load (rec + 1, LMO or LMB). Both values are read
// here, so neither waits for the other's register to be written and read
// back. A null base, or a string held by x or t, runs the first load alone,
// which goes on into the second's own record (the steps after the first go
// back to the budget): nothing here calls out, and the values stay in
// registers.
#define VM_TWO_LOADS()                                                                                       \
    const vm_record *second_ = rec + 1;                                                                      \
    const uint64_t base_x_ = R[B], base_y_ = R[vm_operand(second_->ins.b)];                                  \
    if (__builtin_expect(                                                                                    \
            base_x_ == 0 || base_y_ == 0 ||                                                                  \
                (VS->held_count != 0 && (VS->holds[A] != nullptr || VS->holds[second_->ins.a] != nullptr)),  \
            0)) {                                                                                            \
        budget += rec->steps - 1;                                                                            \
        asm("" : "+r"(rec));                                                                                 \
        goto *labels[rec->single];                                                                           \
    }                                                                                                        \
    const V x = vm_ld<V>(base_x_ + uint64_t(int64_t(rec->ins.k)));                                           \
    const V y = vm_ld<V>(base_y_ + uint64_t(int64_t(second_->ins.k)));

// LOAD_MEM x; LOAD_MEM t; OP x, t: x's loaded value is overwritten by the
// result in the same width. A chained group (more steps than its three)
// runs on into the record after it.
#define VM_DEF_LLO(NAME, T, EXPR)                                                                            \
    VM_BODY(NAME, T, VM_TWO_LOADS() vm_wr<V>(R, vm_operand(rec[1].ins.a), y); vm_wr<V>(R, A, V(EXPR));       \
            VM_GROUP_ON(3);)
#define VM_DEF_LLO_ADD(NAME, T) VM_DEF_LLO(NAME, T, VM_EXPR_ADD)
#define VM_DEF_LLO_SUB(NAME, T) VM_DEF_LLO(NAME, T, VM_EXPR_SUB)
#define VM_DEF_LLO_MUL(NAME, T) VM_DEF_LLO(NAME, T, VM_EXPR_MUL)
#define VM_DEF_LLO_DIV(NAME, T) VM_DEF_LLO(NAME, T, VM_EXPR_DIV)
VM_W(VM_DEF_LLO_ADD, LLO_ADD)
VM_W(VM_DEF_LLO_SUB, LLO_SUB)
VM_W(VM_DEF_LLO_MUL, LLO_MUL)
VM_F(VM_DEF_LLO_ADD, LLO_ADD)
VM_F(VM_DEF_LLO_SUB, LLO_SUB)
VM_F(VM_DEF_LLO_MUL, LLO_MUL)
VM_F(VM_DEF_LLO_DIV, LLO_DIV)
// Integer division and remainder: one that fails (by zero, an overflow)
// runs the loads alone and reports itself at its own position.
#define VM_DEF_LLO_IDIV(NAME, T, EXPR)                                                                       \
    VM_BODY(                                                                                                 \
        NAME, T,                                                                                             \
        VM_TWO_LOADS() if (__builtin_expect(vm_division_fails(x, y), 0)) {                                   \
            budget += rec->steps - 1;                                                                        \
            asm("" : "+r"(rec));                                                                             \
            goto *labels[rec->single];                                                                       \
        } vm_wr<V>(R, vm_operand(rec[1].ins.a), y);                                                          \
        vm_wr<V>(R, A, V(EXPR)); VM_GROUP_ON(3);)
#define VM_DEF_LLO_DIV_INT(NAME, T) VM_DEF_LLO_IDIV(NAME, T, x / y)
#define VM_DEF_LLO_MOD_INT(NAME, T) VM_DEF_LLO_IDIV(NAME, T, x % y)
VM_I(VM_DEF_LLO_DIV_INT, LLO_DIV)
VM_I(VM_DEF_LLO_MOD_INT, LLO_MOD)

// LOAD_MEM x; LOAD_MEM y; SET_cmp of the two (either order); BEQ/BNE on
// the flag: the compare's first register takes the flag over its value's
// upper bytes.
#define VM_DEF_LLB(NAME, T, CMP)                                                                             \
    VM_BODY(                                                                                                 \
        NAME, T, VM_TWO_LOADS() const uint64_t x_ = A, y_ = vm_operand(rec[1].ins.a);                        \
        const uint64_t s_ = vm_operand(rec[2].ins.a); vm_wr<V>(R, x_, x); vm_wr<V>(R, y_, y);                \
        const bool flag_ = s_ == x_ ? vm_compare_values(CMP, x, y) : vm_compare_values(CMP, y, x);           \
        vm_wr<uint8_t>(R, s_, uint8_t(flag_ ? 1 : 0)); vm_record *br_ = rec + 3; if (br_->beq != flag_) {    \
            rec = br_;                                                                                       \
            VM_BRANCH(br_, br_->ins.k);                                                                      \
        } VM_NEXT_BY(4);)
#define VM_DEF_LLB_LT(NAME, T) VM_DEF_LLB(NAME, T, VM_LT)
#define VM_DEF_LLB_LE(NAME, T) VM_DEF_LLB(NAME, T, VM_LE)
#define VM_DEF_LLB_GT(NAME, T) VM_DEF_LLB(NAME, T, VM_GT)
#define VM_DEF_LLB_GE(NAME, T) VM_DEF_LLB(NAME, T, VM_GE)
#define VM_DEF_LLB_EQ(NAME, T) VM_DEF_LLB(NAME, T, VM_EQ)
#define VM_DEF_LLB_NE(NAME, T) VM_DEF_LLB(NAME, T, VM_NE)
VM_N(VM_DEF_LLB_LT, LLB_LT)
VM_N(VM_DEF_LLB_LE, LLB_LE)
VM_N(VM_DEF_LLB_GT, LLB_GT)
VM_N(VM_DEF_LLB_GE, LLB_GE)
VM_N(VM_DEF_LLB_EQ, LLB_EQ)
VM_N(VM_DEF_LLB_NE, LLB_NE)
