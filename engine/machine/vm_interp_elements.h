// Handlers of the interpreter loop (vm_interp.cpp) for array elements by
// an integer key: INDEX and the groups of an ARRAY variable with its
// element's slot (and the element's load or store), or with a row of it
// and the row's element, those of one dimension also after the load of a
// variable that is the element's key. Included inside
// vm_exec_loop, where the handler macros and the loop's registers are in
// scope; kept apart so that the loop's file stays readable. Each takes the
// table's home-slot step inline (array_home_element) and the full path out
// of line (vm_index_miss), so that the loop keeps its pinned registers.
// r6 takes the ARRAY (and a row) the records would leave in it only on the
// way to the full path: a home-slot step overwrites it with the slot at
// once, so that its hit stores r6 once.
// (Not a header of its own: it has no meaning outside that function.)

// INDEX by an integer key: r6 = the element slot (see vm_exec_index).
// The home-slot step answers at once; on a miss the full path runs out
// of line, and as code outside the handlers it may have changed r6's
// hold and the stack pointer.
#define VM_INDEX_SLOT(slot_, array_, key_, flags_)                                                           \
    void *slot_ = array_home_element(array_, key_, flags_);                                                  \
    if (__builtin_expect(slot_ == nullptr, 0)) {                                                             \
        R[VM_R_SELF] = vm_address_of(array_);                                                                \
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
                uintptr_t(vm_ld<uint64_t>(R[B] + uint64_t(int64_t(rec->ins.k)))));                           \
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
// (The holds of r6 and, with DROP, of the loaded register are dropped
// first; each miss drops them again after the code outside the handlers it
// ran.)
#define VM_ELEMENT_ALSO(DROP) (DROP ? int32_t(el_->ins.a) : int32_t(VM_R_SELF))
#define VM_ELEMENT_HOLDS(DROP) VM_ELEMENT_HOLDS_OF(DROP, rec)
// (the same with the ARRAY's load in record al_)
#define VM_ELEMENT_HOLDS_OF(DROP, al_)                                                                       \
    if (__builtin_expect(VS->held_count != 0, 0)) {                                                          \
        vm_drop_hold(VS, VM_R_SELF);                                                                         \
        if (DROP) vm_drop_hold(VS, el_->ins.a);                                                              \
    }                                                                                                        \
    auto *array_ = reinterpret_cast<object_header *>(                                                        \
        uintptr_t(vm_ld<uint64_t>(R[vm_operand((al_)->ins.b)] + uint64_t(int64_t((al_)->ins.k)))));
// The element of `of_` for the key (KEY, as the INDEX ix_ reads it) into
// r6, its load or store (record el_: ACCESS of the element's address),
// then on `n_` records (into the next record for a chain head).
#define VM_ELEMENT_LOAD(at_) vm_wr<V>(R, el_->ins.a, vm_ld<V>(at_))
#define VM_ELEMENT_STORE(at_) vm_st<V>(at_, vm_rd<V>(R, el_->ins.b))
#define VM_ELEMENT_STEP(of_, STORE, n_, KEY, DROP, ACCESS)                                                   \
    VM_ELEMENT_STEP_BY(of_, STORE, n_, KEY, KEY, DROP, ACCESS)
// (the same with the key as the full path takes it: MISS_KEY, of the same value)
#define VM_ELEMENT_STEP_BY(of_, STORE, n_, KEY, MISS_KEY, DROP, ACCESS)                                      \
    constexpr int32_t flags_ = STORE ? int32_t(ARRAY_SLOT_CREATE) : 0;                                       \
    void *slot_ = array_home_element(of_, KEY, flags_);                                                      \
    if (__builtin_expect(slot_ == nullptr, 0)) {                                                             \
        R[VM_R_SELF] = vm_address_of(of_);                                                                   \
        slot_ = vm_index_miss(of_, MISS_KEY, flags_, VM_ELEMENT_ALSO(DROP));                                 \
        sp_now = R[VM_R_SP];                                                                                 \
        if (__builtin_expect(slot_ == nullptr, 0)) {                                                         \
            R[VM_R_SELF] = 0;                                                                                \
            vm_error(el_->pc, VM_BEFORE_INSTANTIATION);                                                      \
            VM_STOP_AT(el_);                                                                                 \
        }                                                                                                    \
    }                                                                                                        \
    R[VM_R_SELF] = vm_address_of(slot_);                                                                     \
    ACCESS(R[VM_R_SELF] + uint64_t(int64_t(el_->ins.k)));                                                    \
    if (__builtin_expect(rec->steps > n_, 1)) {                                                              \
        rec += n_;                                                                                           \
        VM_JUMP_REC();                                                                                       \
    }                                                                                                        \
    VM_NEXT_BY(n_);
#define VM_KEY_OF(K, ix_) int64_t(vm_rd<K>(R, (ix_)->ins.a))
#define VM_DEF_AIDX_ELEMENT(NAME, T, STORE, K, DROP, ACCESS)                                                 \
    VM_BODY(NAME, T, VM_NULL_BASE(B) vm_record *ix_ = rec + 1; vm_record *el_ = rec + 2;                     \
            VM_ELEMENT_HOLDS(DROP) VM_ELEMENT_STEP(array_, STORE, 3, VM_KEY_OF(K, ix_), DROP, ACCESS))
#define VM_DEF_AIDX_LOAD(NAME, T) VM_DEF_AIDX_ELEMENT(NAME, T, false, int32_t, true, VM_ELEMENT_LOAD)
#define VM_DEF_AIDX_STORE(NAME, T) VM_DEF_AIDX_ELEMENT(NAME, T, true, int32_t, false, VM_ELEMENT_STORE)
VM_W(VM_DEF_AIDX_LOAD, AIDX_LOAD)
VM_W(VM_DEF_AIDX_STORE, AIDX_STORE)
// The same for a uint32 key (AIDXU).
#define VM_DEF_AIDXU_LOAD(NAME, T) VM_DEF_AIDX_ELEMENT(NAME, T, false, uint32_t, true, VM_ELEMENT_LOAD)
#define VM_DEF_AIDXU_STORE(NAME, T) VM_DEF_AIDX_ELEMENT(NAME, T, true, uint32_t, false, VM_ELEMENT_STORE)
VM_W(VM_DEF_AIDXU_LOAD, AIDXU_LOAD)
VM_W(VM_DEF_AIDXU_STORE, AIDXU_STORE)
// The same for an int32 key and a string element, as LOAD_MEM_S and
// STORE_MEM_S take it: the loaded register holds the string (its old hold
// dropped by that, not first), the element owns a reference to the one
// stored.
#define VM_ELEMENT_LOAD_S(at_)                                                                               \
    vm_hold_loaded(VS, el_->ins.a, reinterpret_cast<wstring *>(uintptr_t(vm_ld<V>(at_))))
#define VM_ELEMENT_STORE_S(at_)                                                                              \
    vm_store_string_field(at_, reinterpret_cast<wstring *>(uintptr_t(vm_rd<V>(R, el_->ins.b))))
VM_DEF_AIDX_ELEMENT(AIDX_LOAD_S, uint64_t, false, int32_t, false, VM_ELEMENT_LOAD_S)
VM_DEF_AIDX_ELEMENT(AIDX_STORE_S, uint64_t, true, int32_t, false, VM_ELEMENT_STORE_S)

// LOAD_MEM key, [b + k] of four bytes, then one of the groups above of an
// ARRAY variable, its INDEX by that key's register and the element's load
// or store: a variable as the key. The key goes to the home-slot step as
// loaded (its register written as the load writes it, and read by the
// full path), so that finding the slot does not wait for the register to
// be stored and read back; the holds go first, so that nothing keeps the
// key across a call (the key's base is neither r6 nor the loaded
// register: vm_fuse_key_element). A null base of the ARRAY's load stops
// there, the key's load done.
#define VM_DEF_KAIDX_ELEMENT(NAME, T, STORE, K, DROP, ACCESS)                                                \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) VM_DROP_A(NAME); vm_record *al_ = rec + 1; vm_record *ix_ = rec + 2;        \
        vm_record *el_ = rec + 3; if (__builtin_expect(R[vm_operand(al_->ins.b)] == 0, 0)) {                 \
            vm_wr<uint32_t>(R, A, vm_ld<uint32_t>(R[B] + uint64_t(int64_t(rec->ins.k))));                    \
            vm_error(al_->pc, VM_BEFORE_INSTANTIATION);                                                      \
            VM_STOP_AT(al_);                                                                                 \
        } VM_ELEMENT_HOLDS_OF(DROP, al_) const uint32_t key_bits_ =                                          \
                                      vm_ld<uint32_t>(R[B] + uint64_t(int64_t(rec->ins.k)));                 \
        vm_wr<uint32_t>(R, A, key_bits_);                                                                    \
        VM_ELEMENT_STEP_BY(array_, STORE, 4, int64_t(K(key_bits_)), VM_KEY_OF(K, ix_), DROP, ACCESS))
#define VM_DEF_KAIDX_LOAD(NAME, T) VM_DEF_KAIDX_ELEMENT(NAME, T, false, int32_t, true, VM_ELEMENT_LOAD)
#define VM_DEF_KAIDX_STORE(NAME, T) VM_DEF_KAIDX_ELEMENT(NAME, T, true, int32_t, false, VM_ELEMENT_STORE)
#define VM_DEF_KAIDXU_LOAD(NAME, T) VM_DEF_KAIDX_ELEMENT(NAME, T, false, uint32_t, true, VM_ELEMENT_LOAD)
#define VM_DEF_KAIDXU_STORE(NAME, T) VM_DEF_KAIDX_ELEMENT(NAME, T, true, uint32_t, false, VM_ELEMENT_STORE)
VM_W(VM_DEF_KAIDX_LOAD, KAIDX_LOAD)
VM_W(VM_DEF_KAIDX_STORE, KAIDX_STORE)
VM_W(VM_DEF_KAIDXU_LOAD, KAIDXU_LOAD)
VM_W(VM_DEF_KAIDXU_STORE, KAIDXU_STORE)
VM_DEF_KAIDX_ELEMENT(KAIDX_LOAD_S, uint64_t, false, int32_t, false, VM_ELEMENT_LOAD_S)
VM_DEF_KAIDX_ELEMENT(KAIDX_STORE_S, uint64_t, true, int32_t, false, VM_ELEMENT_STORE_S)

// LOAD_MEM object r6, [b + k]; INDEX int32 y (a row); INDEX int32 x; then
// LOAD_MEM x, [r6 + k] or STORE_MEM [r6 + k], y of the element (of width
// T): an element of an ARRAY of two dimensions, as the four records run it,
// r6 holding the row between the two INDEX as it does between their
// records. The row's INDEX takes the nested flags of a read (of a write,
// with its creation), the element's those of its load (its store), as
// vm_fuse_array_row_element groups them.
#define VM_DEF_AIDX2_ELEMENT(NAME, T, STORE, K, ACCESS)                                                      \
    VM_BODY(                                                                                                 \
        NAME, T, VM_NULL_BASE(B) vm_record *rx_ = rec + 1; vm_record *ix_ = rec + 2;                         \
        vm_record *el_ = rec + 3; VM_ELEMENT_HOLDS(!STORE) constexpr int32_t row_flags_ =                    \
                                      ARRAY_SLOT_NESTED | (STORE ? int32_t(ARRAY_SLOT_CREATE) : 0);          \
        void *row_ = array_home_element(array_, int64_t(vm_rd<K>(R, rx_->ins.a)), row_flags_);               \
        if (__builtin_expect(row_ == nullptr, 0)) {                                                          \
            R[VM_R_SELF] = vm_address_of(array_);                                                            \
            row_ = vm_index_miss(array_, int64_t(vm_rd<K>(R, rx_->ins.a)), row_flags_,                       \
                                 VM_ELEMENT_ALSO(!STORE));                                                   \
            sp_now = R[VM_R_SP];                                                                             \
        } auto *of_row_ = static_cast<object_header *>(row_);                                                \
        VM_ELEMENT_STEP(of_row_, STORE, 4, VM_KEY_OF(K, ix_), !STORE, ACCESS))
#define VM_DEF_AIDX2_LOAD(NAME, T) VM_DEF_AIDX2_ELEMENT(NAME, T, false, int32_t, VM_ELEMENT_LOAD)
#define VM_DEF_AIDX2_STORE(NAME, T) VM_DEF_AIDX2_ELEMENT(NAME, T, true, int32_t, VM_ELEMENT_STORE)
VM_W(VM_DEF_AIDX2_LOAD, AIDX2_LOAD)
VM_W(VM_DEF_AIDX2_STORE, AIDX2_STORE)
// The same for uint32 keys (AIDX2U).
#define VM_DEF_AIDX2U_LOAD(NAME, T) VM_DEF_AIDX2_ELEMENT(NAME, T, false, uint32_t, VM_ELEMENT_LOAD)
#define VM_DEF_AIDX2U_STORE(NAME, T) VM_DEF_AIDX2_ELEMENT(NAME, T, true, uint32_t, VM_ELEMENT_STORE)
VM_W(VM_DEF_AIDX2U_LOAD, AIDX2U_LOAD)
VM_W(VM_DEF_AIDX2U_STORE, AIDX2U_STORE)
