// Handlers of the interpreter loop (vm_interp.cpp) for array elements by
// an integer key: INDEX and the groups of an ARRAY variable with its
// element's slot (and the element's load or store). Included inside
// vm_exec_loop, where the handler macros and the loop's registers are in
// scope; kept apart so that the loop's file stays readable. Each takes the
// table's home-slot step inline (array_home_element) and the full path out
// of line (vm_index_miss), so that the loop keeps its pinned registers.
// (Not a header of its own: it has no meaning outside that function.)

// INDEX by an integer key: r6 = the element slot (see vm_exec_index).
// The home-slot step answers at once; on a miss the full path runs out
// of line, and as code outside the handlers it may have changed r6's
// hold and the stack pointer.
#define VM_INDEX_SLOT(slot_, array_, key_, flags_)                                                           \
    void *slot_ = array_home_element(array_, key_, flags_);                                                  \
    if (__builtin_expect(slot_ == nullptr, 0)) {                                                             \
        slot_ = vm_index_miss(array_, key_, flags_, VM_R_SELF);                                              \
        sp_now = R[VM_R_SP];                                                                                 \
    }
#define VM_DEF_INDEX(NAME, T)                                                                                \
    VM_BODY(                                                                                                 \
        NAME, T,                                                                                             \
        if (__builtin_expect(VS->holds[VM_R_SELF] != nullptr, 0)) {                                          \
            vm_release_string(VM_R_SELF);                                                                    \
            goto L_##NAME;                                                                                   \
        } VM_INDEX_SLOT(slot_, vm_self(R), int64_t(vm_rd<V>(R, A)), B);                                      \
        R[VM_R_SELF] = vm_address_of(slot_); VM_NEXT();)
VM_I(VM_DEF_INDEX, INDEX)

// LOAD_MEM object r6, [b + k]; INDEX key, flags: an ARRAY variable and
// the element slot for an integer key, as the two records run them. A
// chained group (more steps than its two) runs on into the record after it.
#define VM_DEF_AIDX(NAME, T)                                                                                 \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) vm_record *ix_ = rec + 1;                                                   \
        if (__builtin_expect(VS->holds[VM_R_SELF] != nullptr, 0)) {                                          \
            vm_release_string(VM_R_SELF);                                                                    \
            goto L_##NAME;                                                                                   \
        } auto *array_ =                                                                                     \
            reinterpret_cast<object_header *>(                                                               \
                uintptr_t(R[VM_R_SELF] = vm_ld<uint64_t>(R[B] + uint64_t(int64_t(rec->ins.k)))));            \
        VM_INDEX_SLOT(slot_, array_, int64_t(vm_rd<V>(R, ix_->ins.a)), ix_->ins.b);                          \
        R[VM_R_SELF] = vm_address_of(slot_); if (__builtin_expect(rec->steps > 2, 1)) {                      \
            rec += 2;                                                                                        \
            VM_JUMP_REC();                                                                                   \
        } VM_NEXT_BY(2);)
VM_I(VM_DEF_AIDX, AIDX)
// The same for an int32 key, then LOAD_MEM x, [r6 + k] or STORE_MEM
// [r6 + k], y of the element (of width T): a slot that is null stops at
// the element's position, as its record would (only the full path may
// answer one). The INDEX takes the flags a load or a store comes with (a
// read, a write: vm_fuse_array_element groups no other).
#define VM_DEF_AIDX_ELEMENT(NAME, T, STORE)                                                                  \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) vm_record *ix_ = rec + 1; vm_record *el_ = rec + 2;                         \
        if (__builtin_expect(VS->held_count != 0, 0)) {                                                      \
            vm_drop_hold(VS, VM_R_SELF);                                                                     \
            if (!STORE) vm_drop_hold(VS, el_->ins.a);                                                        \
        } auto *array_ =                                                                                     \
            reinterpret_cast<object_header *>(                                                               \
                uintptr_t(R[VM_R_SELF] = vm_ld<uint64_t>(R[B] + uint64_t(int64_t(rec->ins.k)))));            \
        constexpr int32_t flags_ = STORE ? int32_t(ARRAY_SLOT_CREATE) : 0;                                   \
        void *slot_ = array_home_element(array_, int64_t(vm_rd<int32_t>(R, ix_->ins.a)), flags_);            \
        if (__builtin_expect(slot_ == nullptr, 0)) {                                                         \
            slot_ = vm_index_miss(array_, int64_t(vm_rd<int32_t>(R, ix_->ins.a)), flags_,                    \
                                  STORE ? int32_t(VM_R_SELF) : el_->ins.a);                                  \
            sp_now = R[VM_R_SP];                                                                             \
            if (__builtin_expect(slot_ == nullptr, 0)) {                                                     \
                R[VM_R_SELF] = 0;                                                                            \
                vm_error(el_->pc, VM_BEFORE_INSTANTIATION);                                                  \
                VM_STOP_AT(el_);                                                                             \
            }                                                                                                \
        } R[VM_R_SELF] = vm_address_of(slot_);                                                               \
        uint64_t at_ = R[VM_R_SELF] + uint64_t(int64_t(el_->ins.k));                                         \
        if constexpr (STORE) vm_st<V>(at_, vm_rd<V>(R, el_->ins.b));                                         \
        else { vm_wr<V>(R, el_->ins.a, vm_ld<V>(at_)); } if (__builtin_expect(rec->steps > 3, 1)) {          \
            rec += 3;                                                                                        \
            VM_JUMP_REC();                                                                                   \
        } VM_NEXT_BY(3);)
#define VM_DEF_AIDX_LOAD(NAME, T) VM_DEF_AIDX_ELEMENT(NAME, T, false)
#define VM_DEF_AIDX_STORE(NAME, T) VM_DEF_AIDX_ELEMENT(NAME, T, true)
VM_W(VM_DEF_AIDX_LOAD, AIDX_LOAD)
VM_W(VM_DEF_AIDX_STORE, AIDX_STORE)
