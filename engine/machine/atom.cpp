// The atom table: records in blocks of a fixed count, so that an id finds
// its record by two indexings and records never move, and an open-addressing
// hash index from text to id.
#include "engine/machine/atom.h"

#include "engine/wstring.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int32_t atom_block_shift = 10;
constexpr int32_t atom_block_size = int32_t(1) << atom_block_shift;
constexpr int32_t atom_first_slots = 1024;

struct atom_slot {
    int32_t id; // -1 = empty
    uint32_t hash;
    const char16_t *units; // the atom's own text (atom_units of it), compared without reaching its record
};

atom_record **atom_blocks;   // atom_block_count blocks of atom_block_size records
int32_t atom_block_count;    // blocks made
int32_t atom_block_capacity; // room in atom_blocks
atom_slot *atom_slots;       // atom_slot_mask + 1 slots, at most half of them used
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

atom_slot *atom_make_slots(uint32_t count)
{
    auto *slots = static_cast<atom_slot *>(malloc(sizeof(atom_slot) * count));
    if (slots)
        for (uint32_t i = 0; i < count; i++) slots[i] = {-1, 0, nullptr};
    return slots;
}

void atom_place(atom_slot *slots, uint32_t mask, const atom_slot &slot)
{
    uint32_t i = slot.hash & mask;
    while (slots[i].id >= 0) i = (i + 1) & mask;
    slots[i] = slot;
}

// Room in the index for one more atom; false when memory ran out (the index
// is then as it was).
bool atom_reserve_slot()
{
    if (atom_slots && uint32_t(atom_next_id + 1) * 2 <= atom_slot_mask + 1) return true;
    if (atom_slots && atom_slot_mask >= 0x7FFFFFFFu) return false; // twice as many would not fit a uint32
    uint32_t count = atom_slots ? (atom_slot_mask + 1) * 2 : uint32_t(atom_first_slots);
    atom_slot *slots = atom_make_slots(count);
    if (!slots) return false;
    if (atom_slots)
        for (uint32_t i = 0; i <= atom_slot_mask; i++)
            if (atom_slots[i].id >= 0) atom_place(slots, count - 1, atom_slots[i]);
    free(atom_slots);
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
        if (slot->id < 0) return slot;
        if (slot->hash == hash && atom_same_name(slot->units, units)) return slot;
    }
}

} // namespace

int32_t atom_find(const wstring *text)
{
    if (!atom_slots) return -1;
    return atom_lookup(text, atom_hash(text))->id;
}

int32_t atom_intern(const wstring *text)
{
    return atom_intern_hashed(text, atom_hash(text));
}

static int32_t atom_add(const wstring *text, uint32_t hash);

int32_t atom_intern_hashed(const wstring *text, uint32_t hash)
{
    if (atom_slots) {
        int32_t id = atom_lookup(text, hash)->id;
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
    *record = {copy, atom_next_id, nullptr};
    *atom_lookup(text, hash) = {atom_next_id, hash, atom_units(copy)};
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
