// Script arrays: sparse associative tables mapping 64-bit integer keys or
// string keys to 8-byte value slots, and the script class ARRAY (type 12).
// A multi-dimensional array is an ARRAY of ARRAYs, made on demand. The same
// table backs computed arrays, whose elements the owner's hooks produce and
// consume through a shared ring of 64 temporaries. Main thread only.
#pragma once
#include "engine/machine/classes.h"
#include "engine/machine/object.h"

#include <cstddef>
#include <cstdint>

// Slot tags: any tag with the top bit set is occupied while probing.
enum : uint8_t {
    ARRAY_TAG_EMPTY = 0,
    ARRAY_TAG_RESERVED = 129, // occupied without holding an element
    ARRAY_TAG_INTEGER = 131,
    ARRAY_TAG_STRING = 140,
};

// Hook numbers of array_table_set_hook.
enum : int32_t {
    ARRAY_HOOK_FILL = 0,
    ARRAY_HOOK_GET = 1,
    ARRAY_HOOK_PUT = 2,
    ARRAY_HOOK_FREE = 3,
    ARRAY_HOOK_CLEAR = 4,
    ARRAY_HOOK_COUNT = 5,
};

constexpr int32_t ARRAY_INITIAL_CAPACITY = 64;
constexpr int32_t ARRAY_RING_SIZE = 64;
// Entries a table in its small form holds before it takes slot storage,
// and the accesses it answers before it takes it (so that the home-slot
// step serves a small table that is used much).
constexpr int32_t ARRAY_SMALL_ENTRIES = 8;
constexpr int32_t ARRAY_SMALL_ACCESSES = 32;

struct array_slot {
    union {
        int64_t index; // ARRAY_TAG_INTEGER
        wstring *text; // ARRAY_TAG_STRING: the table's own fixed copy (buffer_fixed_copy)
    } key;
    uint64_t value; // the element at the width of its type; references as pointers
};

struct array_displaced;

struct array_object;

struct array_table {
    array_slot *slots;
    uint8_t *tags;
    // The hash of each string key's text beside its slot, so that a probe
    // compares texts only on an equal hash; null until the first string key.
    uint32_t *hashes;
    int32_t capacity;
    int32_t count;
    int32_t *sorted; // occupied slot numbers in key order (array_sorted_keys)
    int32_t sorted_count;
    uint8_t filled; // the fill hook has run
    void *user;     // passed to every hook: the owning object
    array_element_hooks hooks;
    // Long probe runs make the table keep an index beside its slots: the
    // entries that sit away from their home slot and a bit per occupied
    // slot, so that a lookup costs the home slot and one short search
    // however long the runs grow. The slots stay as linear probing places
    // them; null while the runs stay short, dropped when the slots are
    // replaced (growth, erase, clear).
    array_displaced *displaced;
    int64_t probe_excess; // slots walked by long runs since the slots were replaced
    // The ARRAY (made by array_new) whose home view follows this table;
    // null for a table no such ARRAY holds.
    array_object *owner;
    // The small form (set in `small`): a table of ARRAY_INITIAL_CAPACITY
    // slots that has no slot storage yet. Its integer entries (count of
    // them, at most ARRAY_SMALL_ENTRIES) sit in small_entries in the order
    // they came, each with the slot the full table would have given it
    // (small_slot, found by linear probing over the occupancy mask
    // small_taken), so that every reading in slot order gives what the
    // full table gives. slots is null and tags names shared empty tags, so
    // a loop over the tags sees no entry; only tables whose elements are
    // numbers, strings or variants take this form (nothing looks for
    // objects in them). The table takes its storage, each entry at its slot, when a
    // key more or a string key comes, on an erase, and at the
    // ARRAY_SMALL_ACCESSES-th element access of the machine's INDEX
    // (array_slot_by_index_full; small_accesses counts them).
    uint8_t small;
    uint8_t small_accesses;
    uint8_t small_slot[ARRAY_SMALL_ENTRIES];
    uint64_t small_taken;
    array_slot small_entries[ARRAY_SMALL_ENTRIES];
};

// The home-slot step's view of an ARRAY's table (array_home_element), kept
// in the ARRAY itself so that an element access reaches the slots with no
// load of the table on the way: while the step needs no other work (no get
// hook, the fill done when there is a fill hook, not due to grow, a
// capacity that is a power of two) tags is the table's tags and mask its
// capacity - 1; otherwise tags is one shared tag that is no key's and mask
// 0, so that the step misses with no test of its own. slots is always a
// readable slot (the table's, or a shared one). Every change of those
// (array.cpp) sets the view again.
struct array_home_view {
    array_slot *slots;
    const uint8_t *tags;
    int64_t mask;
    // Set where the ARRAY is known to make no object for an empty element
    // (its elements are no objects, or it has more than one dimension):
    // the step then answers an empty slot of a read at once. Clear, the
    // full path answers it (and sets it when it may).
    uint8_t reads_empty;
};

struct array_object {
    object_header header;
    int32_t element_type; // type id of the elements
    int32_t dimensions;   // 1 for a plain array
    array_table *table;
    array_home_view home; // closed while there is no table
};

// --- ARRAY objects ---

// A new ARRAY (type id element + dimensions, class ARRAY) with a new table;
// fewer than one dimension counts as one. Null when memory ran out.
array_object *array_new(int32_t element_type, int32_t dimensions);
// Releases the contents (array_clear_contents), frees the table and returns
// the object to its pool: object_free of the ARRAY.
void array_destroy(array_object *array);
// The release step object_free runs for an ARRAY: array_clear_contents, then
// the table is freed.
void array_release_table(array_object *array);
// Clears the element slot of the ARRAY that the object was made for on
// demand (it is being released), so that the element is no longer there
// and the next access makes a new one. It costs one lookup of the key, so
// destroying every element costs time in proportion to their number. A
// slot the script stored the object into itself keeps it until the object
// module clears the references to released objects.
void array_forget_element(array_object *array, const object_header *element);
// Slots looked at by the lookups of keys (of elements and of forgotten
// elements) since start: lets tests see that the work stays in proportion.
uint64_t array_slots_probed();
// True for an ARRAY object or an object of a named array type.
bool array_is_array(const object_header *object);

// --- Tables ---

// A new empty table; null when memory ran out.
array_table *array_table_new();
// The limit caps the bytes of one piece of table storage (a table's slots,
// its tags or its sorted key list; 0, the default, caps nothing): a larger
// one fails as when the system runs out of memory. A table that cannot grow
// keeps the elements it has and takes new keys while it has empty slots;
// then the key's slot is null (the machine's access answers the zero slot),
// an erase changes nothing and keys in order are none.
void array_set_allocation_limit(size_t bytes);
// The table leaves its small form (if it is in it), taking slot storage
// with each entry at its slot; false (the table as it was) when memory ran
// out.
bool array_take_storage(array_table *table);
// Free hook, string keys, the slot and tag arrays, the sorted list and the
// table; ring temporaries that record the table are dropped.
void array_table_free(array_table *table);
// Clear hook; string keys freed; tags emptied; count 0; capacity kept.
void array_table_clear(array_table *table);
void array_table_set_hook(array_table *table, int32_t hook, void (*function)());
// Every hook at once (an array property's hooks given to its new table).
void array_table_set_hooks(array_table *table, const array_element_hooks &hooks);

// The value slot of the key, created zeroed when absent (null when there is
// no room for it and none can be made). A table with a get
// hook answers a ring temporary filled by the hook instead; writes to it
// reach the put hook through array_flush_temporaries.
uint64_t *array_at_index(array_table *table, int64_t key);
// The same for a string key (copied on insertion); hooks do not apply.
uint64_t *array_at_key(array_table *table, const wstring *key);
// Stores a fresh string under an integer key, the table taking it over (its
// count set to 1). False, with the string freed, when there is no room.
bool array_store_string(array_table *table, int64_t key, wstring *s);
// The value slot, or null when absent (a hooked table answers a temporary
// that is never flushed).
uint64_t *array_get_index(array_table *table, int64_t key);
uint64_t *array_get_key(array_table *table, const wstring *key);
// Element count: the fill hook runs once first; the count hook's answer when
// there is one.
int32_t array_count(array_table *table);
// Builds table->sorted: integer keys ascending, then string keys by
// wstring_compare.
void array_sorted_keys(array_table *table);

// Hands the temporary at that value pointer to its table's put hook.
void array_flush_temporaries(void *value);
// Flushes every pending temporary of the tables owned by user.
void array_flush_temporaries_for(void *user);

// --- Element access for the virtual machine (INDEX) ---

enum : int32_t {
    ARRAY_SLOT_CREATE = 1, // create a missing element
    ARRAY_SLOT_NESTED = 2, // another index follows: answer the nested ARRAY
};
// With ARRAY_SLOT_NESTED: the nested ARRAY (a row of an ARRAY of more than
// one dimension is created with ARRAY_SLOT_CREATE; past the last dimension
// only an object element that is an ARRAY), else the zero slot. Otherwise the element's slot; a missing
// element is created with ARRAY_SLOT_CREATE or for an object element type (a new object of that type, made a
// child of the ARRAY; not for computed arrays, whose hooks produce the elements); a read of a missing element
// answers the zero slot. A null ARRAY or the zero slot itself answers the zero slot.
void *array_slot_by_index(object_header *array, int64_t key, int32_t flags);
// array_slot_by_index without its first step (array_home_element).
void *array_slot_by_index_full(object_header *array, int64_t key, int32_t flags);
void *array_slot_by_key(object_header *array, const wstring *key, int32_t flags);
// The shared 8-byte zero slot answered for missing elements (zeroed again
// each time it is handed out).
void *array_zero_slot();
// The zero slot (array_zero_slot hands it out) sits at the start of a
// static block laid out as an ARRAY: its 16 bytes, which stores through a
// missing element may write, hold the type id, and the home view past them
// stays closed, so that every home-slot step (array_home_element, the
// machine code's) misses on the zero slot taken for a row whatever was
// written into it, with no test of its own. The full path tells it apart
// by its address.
struct array_zero_block {
    uint64_t slot[2];
    unsigned char unused[offsetof(array_object, home) - sizeof(uint64_t[2])];
    array_home_view home;
};
static_assert(offsetof(array_zero_block, home) == offsetof(array_object, home), "laid out as an ARRAY");
extern array_zero_block array_shared_zero;

// What the full path answers for an integer key sitting in its home slot of
// the table of an ARRAY (its type id has dimensions) while the ARRAY's home
// view is open, when that takes no other work: an element's slot (an empty
// one only where no object element is made for it: numbers and strings
// read zero, a write only needs the slot), or a row of an outer dimension
// that exists already and is an ARRAY. Null for every other case, which
// the full path answers. array_slot_by_index takes this step before the
// full path; code of its own may take it inline. A key found in a slot is
// the answer wherever it sits, the keys being distinct. The tests of a
// read's empty element look at the ARRAY before the element, so that no
// branch follows the element's value where it need not.
inline void *array_home_element(object_header *object, int64_t key, int32_t flags)
{
    if (!object || !(object->type_id & TYPE_DIMS_MASK)) return nullptr;
    const auto *a = reinterpret_cast<const array_object *>(object);
    const array_home_view &h = a->home;
    int64_t s = key & h.mask;
    if (h.tags[s] != ARRAY_TAG_INTEGER || h.slots[s].key.index != key) return nullptr;
    uint64_t *slot = &h.slots[s].value;
    if (flags & ARRAY_SLOT_NESTED) {
        if (a->dimensions <= 1) return nullptr;
        uint64_t value = *slot;
        if (value == 0) return nullptr;
        auto *row = reinterpret_cast<object_header *>(static_cast<uintptr_t>(value));
        return (row->type_id & TYPE_DIMS_MASK) ? static_cast<void *>(row) : nullptr;
    }
    if ((flags & ARRAY_SLOT_CREATE) || h.reads_empty || *slot != 0) return slot;
    return nullptr;
}

// Releases the elements: nested ARRAYs (more than one dimension) are
// released and destroyed, string elements lose one reference; then the
// table is cleared.
void array_release_elements(array_object *array);
// array_release_elements, then every object on the ARRAY's children list
// (the object elements made on demand) is freed.
void array_clear_contents(array_object *array);

// --- Script methods behind the natives ---

// Removes integer key i and renumbers every greater integer key one lower.
void array_erase(array_object *array, int64_t i);
// New ARRAY of string: the keys in sorted order under 0, 1, 2...
array_object *array_keys(array_object *array);
// New ARRAY of variant: every element in slot order under 0, 1, 2..., each
// copied at its type's width into a variant of its kind.
array_object *array_values(array_object *array);

// The script class ARRAY (type 12, hidden, parent object) with clear,
// length, keys, values and erase; also lends the element access to the
// virtual machine.
void register_array_class();
