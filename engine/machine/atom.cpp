// The atom table: records in blocks of a fixed count, so that an id finds
// its record by two indexings and records never move, and an open-addressing
// hash index from text to id. The index is a mapping of its own that grows
// in place (mremap keeps its pages, fresh ones come zeroed) and is rebuilt
// from the records, so growing touches no memory beyond the new index.
#include "engine/machine/atom.h"

#include "engine/wstring.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace
{

constexpr int32_t atom_block_shift = 10;
constexpr int32_t atom_block_size = int32_t(1) << atom_block_shift;
constexpr int32_t atom_first_slots = 1024;

// A slot of the index: its atom's hash and id + 1 (0 = empty, so that zeroed
// memory is an empty index).
struct atom_slot {
    uint32_t hash;
    int32_t id_plus_one;
};

atom_record **atom_blocks;   // atom_block_count blocks of atom_block_size records
int32_t atom_block_count;    // blocks made
int32_t atom_block_capacity; // room in atom_blocks
atom_slot *atom_slots;       // atom_slot_mask + 1 slots, at most half of them used (mapped)
uint32_t atom_slot_mask;
int32_t atom_next_id;
wstring *atom_scratch; // UTF-16 form of the last narrow name

// The units of a text; a null text (or one without data) is "".
const char16_t *atom_units(const wstring *text)
{
    return text && text->data ? reinterpret_cast<const char16_t *>(text->data) : u"";
}

// Names compare unit by unit up to their first zero unit (a null text is
// ""), so the hash covers the same units.
uint32_t atom_hash(const wstring *text)
{
    uint32_t h = atom_hash_start;
    for (const char16_t *c = atom_units(text); *c; c++) h = atom_hash_step(h, *c);
    return h;
}

// The atoms' own texts, never freed nor changed: each a wstring record with
// its units right behind it, carved from chunks, so that a name costs a few
// dozen bytes rather than a record and a heap block of its own. A chunk
// starts with the address of the one before (keeping them all reachable);
// a long name gets a plain copy.
constexpr size_t atom_chunk_bytes = size_t(64) << 10;
constexpr size_t atom_chunk_header = alignof(std::max_align_t);
constexpr size_t atom_chunk_largest = atom_chunk_bytes / 16;
char *atom_chunks;     // newest chunk
char *atom_chunk_next; // its unused part
char *atom_chunk_end;

wstring *atom_copy_text(const wstring *text)
{
    if (!text || !text->data) return wstring_new();
    size_t bytes = (sizeof(wstring) + size_t(text->length) + 2 + 7) & ~size_t(7);
    if (bytes > atom_chunk_largest) return wstring_copy(text);
    if (size_t(atom_chunk_end - atom_chunk_next) < bytes) {
        auto *chunk = static_cast<char *>(malloc(atom_chunk_bytes));
        if (!chunk) return nullptr;
        std::memcpy(chunk, &atom_chunks, sizeof atom_chunks);
        atom_chunks = chunk;
        atom_chunk_next = chunk + atom_chunk_header;
        atom_chunk_end = chunk + atom_chunk_bytes;
    }
    auto *copy = reinterpret_cast<wstring *>(atom_chunk_next);
    atom_chunk_next += bytes;
    copy->data = reinterpret_cast<uint8_t *>(copy + 1);
    copy->length = text->length;
    copy->capacity = int32_t(bytes - sizeof(wstring));
    copy->refcount = 0;
    std::memcpy(copy->data, text->data, size_t(text->length));
    copy->data[text->length] = 0;
    copy->data[text->length + 1] = 0;
    return copy;
}

atom_record *atom_at(int32_t id)
{
    return &atom_blocks[id >> atom_block_shift][id & (atom_block_size - 1)];
}

void atom_place(atom_slot *slots, uint32_t mask, atom_slot slot)
{
    uint32_t i = slot.hash & mask;
    while (slots[i].id_plus_one) i = (i + 1) & mask;
    slots[i] = slot;
}

// Room in the index for one more atom; false when memory ran out (the index
// is then as it was).
bool atom_reserve_slot()
{
    if (atom_slots && uint32_t(atom_next_id + 1) * 2 <= atom_slot_mask + 1) return true;
    if (atom_slots && atom_slot_mask >= 0x7FFFFFFFu) return false; // twice as many would not fit a uint32
    uint32_t old_count = atom_slots ? atom_slot_mask + 1 : 0;
    uint32_t count = atom_slots ? old_count * 2 : uint32_t(atom_first_slots);
    void *p = atom_slots ? mremap(atom_slots, sizeof(atom_slot) * size_t(old_count),
                                  sizeof(atom_slot) * size_t(count), MREMAP_MAYMOVE)
                         : mmap(nullptr, sizeof(atom_slot) * size_t(count), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    auto *slots = static_cast<atom_slot *>(p);
    // The old part is cleared (its pages are already in memory); every atom
    // goes back in from its record.
    std::memset(slots, 0, sizeof(atom_slot) * size_t(old_count));
    for (int32_t id = 0; id < atom_next_id; id++) atom_place(slots, count - 1, {atom_at(id)->hash, id + 1});
    atom_slots = slots;
    atom_slot_mask = count - 1;
    return true;
}

// Room for the record of the next id; false when memory ran out.
bool atom_reserve_record()
{
    int32_t block = atom_next_id >> atom_block_shift;
    if (block < atom_block_count) return true;
    if (block >= atom_block_capacity) {
        int32_t capacity = atom_block_capacity ? atom_block_capacity * 2 : 16;
        auto *blocks =
            static_cast<atom_record **>(realloc(atom_blocks, sizeof(atom_record *) * size_t(capacity)));
        if (!blocks) return false;
        atom_blocks = blocks;
        atom_block_capacity = capacity;
    }
    auto *records = static_cast<atom_record *>(calloc(size_t(atom_block_size), sizeof(atom_record)));
    if (!records) return false;
    atom_blocks[atom_block_count++] = records;
    return true;
}

// Names are equal up to their first zero unit.
bool atom_same_name(const char16_t *x, const char16_t *y)
{
    while (*x && *x == *y) x++, y++;
    return *x == *y;
}

// The slot holding the text, or the empty slot where it would go.
[[gnu::always_inline]] inline atom_slot *atom_lookup(const wstring *text, uint32_t hash)
{
    const char16_t *units = atom_units(text);
    for (uint32_t i = hash & atom_slot_mask;; i = (i + 1) & atom_slot_mask) {
        atom_slot *slot = &atom_slots[i];
        if (!slot->id_plus_one) return slot;
        if (slot->hash == hash && atom_same_name(atom_units(atom_at(slot->id_plus_one - 1)->text), units))
            return slot;
    }
}

} // namespace

int32_t atom_find(const wstring *text)
{
    if (!atom_slots) return -1;
    return atom_lookup(text, atom_hash(text))->id_plus_one - 1;
}

int32_t atom_intern(const wstring *text)
{
    return atom_intern_hashed(text, atom_hash(text));
}

static int32_t atom_add(const wstring *text, uint32_t hash);

int32_t atom_intern_hashed(const wstring *text, uint32_t hash)
{
    if (atom_slots) {
        int32_t id = atom_lookup(text, hash)->id_plus_one - 1;
        if (id >= 0) return id;
    }
    return atom_add(text, hash);
}

// A text not in the table yet gets the next id (out of the way of the
// lookups, most of which find their text).
[[gnu::noinline]] static int32_t atom_add(const wstring *text, uint32_t hash)
{
    // Everything the new atom needs is made before its id is given out, so
    // running out of memory leaves the table as it was.
    if (atom_next_id == INT32_MAX || !atom_reserve_slot() || !atom_reserve_record()) return -1;
    wstring *copy = atom_copy_text(text);
    if (!copy) return -1;
    atom_record *record = atom_at(atom_next_id);
    *record = {copy, atom_next_id, hash, nullptr};
    *atom_lookup(text, hash) = {hash, atom_next_id + 1};
    return atom_next_id++;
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
    return atom_at(id);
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
