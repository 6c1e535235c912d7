// Handlers of the interpreter loop (vm_interp.cpp) for calls of script
// methods: a method's entry and exit, a call going straight on into the
// entry, and a variable pushed as an argument. Included inside
// vm_exec_loop, where the handler macros and the loop's registers are in
// scope; kept apart so that the loop's file stays readable. (Not a header
// of its own: it has no meaning outside that function.)

// PUSH uint32 r5; MOVE uint32 r5, r7; as a chain head (CHAINED) on into
// the group after the entry. The two are separate code: a record's
// handler is told apart by its address. VM_ENTER_AT: the push of r5
// below sp (room checked) and the new frame; `ent` is the entry's record.
// DROP: r5's hold may still be there (else its absence was tested).
#define VM_ENTER_AT(sp, ent, DROP)                                                                           \
    sp -= 4;                                                                                                 \
    uint64_t old_frame = R[VM_R_FRAME];                                                                      \
    vm_st<uint32_t>(sp, uint32_t(old_frame));                                                                \
    VM_SET_SP(sp);                                                                                           \
    if (DROP) vm_drop_hold(VS, VM_R_FRAME);                                                                  \
    uint64_t frame = (old_frame & ~uint64_t(0xffffffff)) | uint64_t(uint32_t(sp));                           \
    vm_wr_whole(R, VM_R_FRAME, frame);                                                                       \
    rec = (ent) + 2;
#define VM_ENTER(CHAINED)                                                                                    \
    {                                                                                                        \
        uint64_t sp = sp_now;                                                                                \
        if (__builtin_expect(!VM_PUSH_FITS(sp, 4), 0)) {                                                     \
            vm_error(rec->pc, "Stack overflow");                                                             \
            VM_STOP();                                                                                       \
        }                                                                                                    \
        VM_ENTER_AT(sp, rec, true)                                                                           \
        if constexpr (CHAINED) VM_JUMP_REC();                                                                \
        VM_DISPATCH();                                                                                       \
    }
L_ENTER : VM_ENTER(false) L_C_ENTER : VM_ENTER(true)
// CALL to a known entry that goes on into the group after it: the
// entry's dispatch and both pushes checked at once. Where one of them
// fails, the call runs as it does alone (the entry then on its own), so
// that each failure is met where it was; so too where r5 holds a string,
// which leaves the fused path no call out and so its values in registers.
#define VM_CALL_INTO(ent, sp)                                                                                \
    vm_record *ent = rec->target;                                                                            \
    uint64_t sp = sp_now;                                                                                    \
    if (__builtin_expect(budget < ent->steps || int64_t(ent->last) >= VS->run_end_at ||                      \
                             !VM_PUSH_FITS(sp, 8) || VS->holds[VM_R_FRAME] != nullptr,                       \
                         0))                                                                                 \
        goto L_CALL;                                                                                         \
    budget -= ent->steps;                                                                                    \
    VM_PUSH_RETURN(sp)
                                          L_CALL_C_ENTER:
{
    VM_CALL_INTO(ent, sp)
    VM_ENTER_AT(sp, ent, false)
    VM_JUMP_REC();
}
// [MOVE uint32 r7, r5;] POP uint32 r5; RET.
L_LEAVE_LOCALS:
{
    uint64_t sp_before = sp_now;
    vm_drop_hold(VS, VM_R_SP);
    uint64_t sp = VM_SP_LOW(vm_rd<uint32_t>(R, VM_R_FRAME));
    VM_SET_SP(sp);
    if (__builtin_expect(!VM_SP_IN(sp), 0)) {
        vm_exec_stack_ok(rec->pc, sp_before);
        VM_STOP();
    }
    rec++;
}
// falls into the rest of the exit
// POP uint32 r5; RET, with room for both pops and no hold on r5 (then
// nothing here calls out, and its values stay in registers). Else the pop
// runs alone and the return as its own record (the step taken for it goes
// back to the budget), so that a failing one reports its own PC.
L_LEAVE:
{
    uint64_t sp = sp_now;
    if (__builtin_expect(!VM_POP_FITS(sp, 8) || VS->holds[VM_R_FRAME] != nullptr, 0)) {
        budget += 1;
        asm("" : "+r"(rec));
        goto *labels[rec->single];
    }
    vm_wr_word<uint32_t>(R, VM_R_FRAME, vm_ld<uint32_t>(sp));
    sp += 4;
    /* (with both pops sure the return's write of r7 serves for both) */
    rec++;
    VM_RETURN(sp);
}

// LOAD_MEM x, [b + k]; PUSH x in the same width: the value loaded is
// the one pushed, without waiting for x to be written and read back. A
// stack without room for the push runs the members one by one (the
// steps after the first go back to the budget), so that the push fails
// at its own position after the load. ON: the group alone (VM_GROUP_ON),
// or as a chain head on into the record after it.
#define VM_LPUSH_BODY(NAME, T, ON)                                                                           \
    VM_BODY(                                                                                                 \
        NAME, T, uint64_t sp = sp_now; if (__builtin_expect(!VM_PUSH_FITS(sp, sizeof(V)), 0)) {              \
            budget += rec->steps - 1;                                                                        \
            asm("" : "+r"(rec));                                                                             \
            goto *labels[rec->single];                                                                       \
        } VM_NULL_BASE(B) uint64_t address = R[B] + uint64_t(int64_t(rec->ins.k));                           \
        VM_DROP_A(NAME); V v = vm_ld<V>(address); vm_wr<V>(R, A, v); sp -= sizeof(V); vm_st<V>(sp, v);       \
        VM_SET_SP(sp); ON;)
#define VM_DEF_LPUSH(NAME, T) VM_LPUSH_BODY(NAME, T, VM_GROUP_ON(2))
VM_W(VM_DEF_LPUSH, LPUSH)
#define VM_LPUSH_CHAIN                                                                                       \
    do {                                                                                                     \
        rec += 2;                                                                                            \
        VM_JUMP_REC();                                                                                       \
    } while (0)
#define VM_DEF_C_LPUSH(NAME, T) VM_LPUSH_BODY(NAME, T, VM_LPUSH_CHAIN)
VM_W(VM_DEF_C_LPUSH, C_LPUSH)
