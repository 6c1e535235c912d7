// The atom table: records from a block pool, found by text and by id through
// two AVL trees that hold the records themselves as keys.
#include "engine/machine/atom.h"

#include "engine/ds/avltree.h"
#include "engine/machine/pool.h"
#include "engine/wstring.h"

namespace
{

block_pool *atom_pool;
avl_tree *atom_text_tree;
avl_tree *atom_id_tree;
int32_t atom_next_id;
wstring *atom_scratch; // UTF-16 form of the last narrow name

int atom_compare_texts(const void *a, const void *b)
{
    return wstring_compare(static_cast<const atom_record *>(a)->text,
                           static_cast<const atom_record *>(b)->text);
}

int atom_compare_ids(const void *a, const void *b)
{
    int32_t x = static_cast<const atom_record *>(a)->id, y = static_cast<const atom_record *>(b)->id;
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

void atom_table_init()
{
    if (!atom_pool) atom_pool = pool_create(int32_t(sizeof(atom_record)));
    if (!atom_text_tree) atom_text_tree = avlNewTree(atom_compare_texts, 0, 0);
    if (!atom_id_tree) atom_id_tree = avlNewTree(atom_compare_ids, 0, 0);
}

int32_t atom_find(const wstring *text)
{
    atom_table_init();
    atom_record probe = {const_cast<wstring *>(text), 0, nullptr};
    auto *record = static_cast<atom_record *>(avlFind(atom_text_tree, &probe));
    return record ? record->id : -1;
}

int32_t atom_intern(const wstring *text)
{
    int32_t id = atom_find(text);
    if (id >= 0) return id;
    auto *record = static_cast<atom_record *>(atom_pool ? pool_alloc_zeroed(atom_pool) : nullptr);
    if (!record) return -1;
    record->text = text ? wstring_copy(text) : wstring_new();
    record->id = atom_next_id++;
    // A failed insertion (out of memory) is not reported: the id still stands.
    avlInsert(atom_text_tree, record, record);
    avlInsert(atom_id_tree, record, record);
    return record->id;
}

int32_t atom_intern_name(const char *name)
{
    if (!atom_scratch) atom_scratch = wstring_new();
    if (!atom_scratch) return -1;
    wstring_set_utf8(atom_scratch, name ? name : "");
    return atom_intern(atom_scratch);
}

atom_record *atom_record_of(int32_t id)
{
    if (id < 0 || id >= atom_next_id) return nullptr;
    atom_table_init();
    atom_record probe = {nullptr, id, nullptr};
    return static_cast<atom_record *>(avlFind(atom_id_tree, &probe));
}

const wstring *atom_text(int32_t id)
{
    atom_record *record = atom_record_of(id);
    return record ? record->text : nullptr;
}

int32_t atom_count()
{
    return atom_next_id;
}
