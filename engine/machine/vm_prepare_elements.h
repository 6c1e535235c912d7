// The fused groups of ARRAY elements, as vm_exec_prepare makes them: an
// ARRAY variable and an element's slot, with the element's load or store,
// of a row's element, and with the load of the variable that is the key.
// Included inside vm_prepare.cpp's unnamed namespace, where its helpers
// (vm_fuse_as, vm_group_id, the kinds) are in scope; kept apart so that
// that file stays within its size. (Not a header of its own: it has no
// meaning outside that file.)
// LOAD_MEM object r6, [b + k]; INDEX of an integer kind: an ARRAY variable
// and the element slot for a key.
bool vm_fuse_array_index(vm_record *r, int32_t left)
{
    if (left < 2) return false;
    const opcode_instruction &l = r[0].ins, &x = r[1].ins;
    if (l.op != OP_LOAD_MEM || l.type != KIND_OBJECT || l.a != VM_R_SELF || x.op != OP_INDEX ||
        !vm_int_kind(x.type))
        return false;
    int32_t kind = vm_number_index(x.type);
    if (r[0].handler != vm_label(VM_H_LOAD_MEM_8) || r[1].handler != vm_label(VM_H_INDEX_I8 + kind))
        return false;
    return vm_fuse_as(r, VM_H_AIDX_I8 + kind, 2);
}
// The handler id of an unchained ARRAY-and-INDEX group, or -1.
int32_t vm_array_index_id(const vm_record *r)
{
    if (r->steps != 2 || r->ins.op != OP_LOAD_MEM || r[1].ins.op != OP_INDEX || !vm_int_kind(r[1].ins.type))
        return -1;
    int32_t id = VM_H_AIDX_I8 + vm_number_index(r[1].ins.type);
    return r->handler == vm_label(id) ? id : -1;
}

// An ARRAY variable and its element's slot for an int32 or uint32 key (an
// unchained group: INDEX/3 and INDEX/7 in the pairs), then a plain
// LOAD_MEM or STORE_MEM of a number or object element (or, for an int32
// key, of a string element) through r6, the
// INDEX taking the flags a read or a write comes with (the ones the
// group's home-slot step is made for). The element's instruction is taken
// by what it is alone, whatever group it heads (such as a load and an
// operation on it): a record inside this group is never entered, and the
// group spares the dispatch of an INDEX by itself.
bool vm_fuse_array_element(vm_record *r, int32_t left)
{
    if (left < 3) return false;
    const int32_t index = vm_array_index_id(r);
    if (index != VM_H_AIDX_I32 && index != VM_H_AIDX_U32) return false;
    const bool narrow = index == VM_H_AIDX_I32;
    const opcode_instruction &e = r[2].ins;
    const int32_t flags = r[1].ins.b;
    // (a string element for an int32 key: INDEX/3 then STORE_MEM/11 or LOAD_MEM/11)
    if (narrow && e.op == OP_LOAD_MEM && e.b == VM_R_SELF && r[2].single == VM_H_LOAD_MEM_S && flags == 0)
        return vm_fuse_as(r, VM_H_AIDX_LOAD_S, 3);
    if (narrow && e.op == OP_STORE_MEM && e.a == VM_R_SELF && r[2].single == VM_H_STORE_MEM_S &&
        flags == ARRAY_SLOT_CREATE)
        return vm_fuse_as(r, VM_H_AIDX_STORE_S, 3);
    int32_t w = vm_width_index(e.type);
    if (w < 0) return false;
    if (e.op == OP_LOAD_MEM && e.b == VM_R_SELF && r[2].single == VM_H_LOAD_MEM_1 + w && flags == 0)
        return vm_fuse_as(r, (narrow ? VM_H_AIDX_LOAD_1 : VM_H_AIDXU_LOAD_1) + w, 3);
    if (e.op == OP_STORE_MEM && e.a == VM_R_SELF && r[2].single == VM_H_STORE_MEM_1 + w &&
        flags == ARRAY_SLOT_CREATE)
        return vm_fuse_as(r, (narrow ? VM_H_AIDX_STORE_1 : VM_H_AIDXU_STORE_1) + w, 3);
    return false;
}
// The handler id of an unchained array element group, or -1.
int32_t vm_array_element_id(const vm_record *r)
{
    int32_t id = vm_group_id(r, 3, OP_LOAD_MEM, VM_H_AIDX_LOAD_1, VM_H_AIDX_STORE_8);
    if (id < 0) id = vm_group_id(r, 3, OP_LOAD_MEM, VM_H_AIDXU_LOAD_1, VM_H_AIDXU_STORE_8);
    if (id < 0) id = vm_group_id(r, 3, OP_LOAD_MEM, VM_H_AIDX_LOAD_S, VM_H_AIDX_STORE_S);
    return id >= 0 && r[1].ins.op == OP_INDEX ? id : -1;
}

// An ARRAY variable and a row of it for an int32 key (an unchained group
// whose INDEX takes the nested flags of a read or of a write), the row's
// element for an int32 key (an INDEX) and a plain LOAD_MEM or STORE_MEM of
// a number or object element through r6: both INDEX take the flags their
// element's load or store comes with (INDEX/3 then INDEX/3 in the pairs;
// the same for two uint32 keys, INDEX/7 then INDEX/7).
bool vm_fuse_array_row_element(vm_record *r, int32_t left)
{
    if (left < 4) return false;
    const int32_t index = vm_array_index_id(r);
    if (index != VM_H_AIDX_I32 && index != VM_H_AIDX_U32) return false;
    const bool narrow = index == VM_H_AIDX_I32;
    const opcode_instruction &x = r[2].ins, &e = r[3].ins;
    if (x.op != OP_INDEX || r[2].single != (narrow ? VM_H_INDEX_I32 : VM_H_INDEX_U32)) return false;
    int32_t w = vm_width_index(e.type);
    if (w < 0) return false;
    const int32_t row = r[1].ins.b, flags = x.b;
    if (e.op == OP_LOAD_MEM && e.b == VM_R_SELF && r[3].single == VM_H_LOAD_MEM_1 + w &&
        row == ARRAY_SLOT_NESTED && flags == 0)
        return vm_fuse_as(r, (narrow ? VM_H_AIDX2_LOAD_1 : VM_H_AIDX2U_LOAD_1) + w, 4);
    if (e.op == OP_STORE_MEM && e.a == VM_R_SELF && r[3].single == VM_H_STORE_MEM_1 + w &&
        row == (ARRAY_SLOT_NESTED | ARRAY_SLOT_CREATE) && flags == ARRAY_SLOT_CREATE)
        return vm_fuse_as(r, (narrow ? VM_H_AIDX2_STORE_1 : VM_H_AIDX2U_STORE_1) + w, 4);
    return false;
}
// The handler id of an unchained group of a row's element, or -1.
int32_t vm_array_row_element_id(const vm_record *r)
{
    int32_t id = vm_group_id(r, 4, OP_LOAD_MEM, VM_H_AIDX2_LOAD_1, VM_H_AIDX2_STORE_8);
    if (id < 0) id = vm_group_id(r, 4, OP_LOAD_MEM, VM_H_AIDX2U_LOAD_1, VM_H_AIDX2U_STORE_8);
    return id >= 0 && r[1].ins.op == OP_INDEX ? id : -1;
}

// LOAD_MEM of a four-byte key into a register of the script's own (r8 and
// above), then an unchained element group of an ARRAY variable of one
// dimension whose INDEX is keyed by that register, which is not the
// ARRAY's base: a variable as the key (LOAD_MEM/3 then LOAD_MEM/14 in the
// pairs, mostly before an INDEX). The key's base is neither r6 nor an
// element's loaded register, whose holds the group drops before the key's
// load. (The same for a row's element timed no better: its row's step
// comes first, and the key's load with it.)
static_assert(VM_H_AIDX_STORE_8 - VM_H_AIDX_LOAD_1 == VM_H_KAIDX_STORE_8 - VM_H_KAIDX_LOAD_1, "as AIDX");
static_assert(VM_H_AIDXU_STORE_8 - VM_H_AIDXU_LOAD_1 == VM_H_KAIDXU_STORE_8 - VM_H_KAIDXU_LOAD_1, "as AIDXU");
static_assert(VM_H_AIDX_STORE_S - VM_H_AIDX_LOAD_S == VM_H_KAIDX_STORE_S - VM_H_KAIDX_LOAD_S, "as AIDX_S");
// The key-loading handler of each element group's family: the family's
// first and last id, the first of its keyed form and the group's steps.
struct vm_keyed_family {
    int32_t from, to, keyed, steps;
};
const vm_keyed_family vm_keyed_families[] = {
    {VM_H_AIDX_LOAD_1, VM_H_AIDX_STORE_8, VM_H_KAIDX_LOAD_1, 3},
    {VM_H_AIDXU_LOAD_1, VM_H_AIDXU_STORE_8, VM_H_KAIDXU_LOAD_1, 3},
    {VM_H_AIDX_LOAD_S, VM_H_AIDX_STORE_S, VM_H_KAIDX_LOAD_S, 3},
};
bool vm_fuse_key_element(vm_record *r, int32_t left)
{
    if (left < 4) return false;
    const opcode_instruction &k = r[0].ins;
    if (k.op != OP_LOAD_MEM || r[0].handler != vm_label(VM_H_LOAD_MEM_4) || k.a < 8) return false;
    const int32_t element = vm_array_element_id(r + 1);
    if (element < 0 || r[1].ins.b == k.a) return false;
    for (const vm_keyed_family &f : vm_keyed_families) {
        if (element < f.from || element > f.to) continue;
        const opcode_instruction &index = r[f.steps - 1].ins, &e = r[f.steps].ins;
        // (the holds of r6 and of the loaded register go before the key's load)
        if (index.a != k.a || k.b == VM_R_SELF || (e.op == OP_LOAD_MEM && k.b == e.a)) return false;
        return vm_fuse_as(r, f.keyed + (element - f.from), f.steps + 1);
    }
    return false;
}
// The handler id of a group of a key's load and an element, chained or
// not, that the record heads, and the group's own steps; -1 for any other.
int32_t vm_key_element_id(const vm_record *r, int32_t *steps)
{
    for (const vm_keyed_family &f : vm_keyed_families)
        for (int32_t id = f.keyed; id <= f.keyed + (f.to - f.from); id++)
            if (r->handler == vm_label(id)) {
                *steps = f.steps + 1;
                return id;
            }
    return -1;
}
