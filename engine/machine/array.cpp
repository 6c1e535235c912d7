// Array tables with linear probing, ARRAY objects, the ring of temporaries
// of computed arrays, the element access of the INDEX instruction and the
// script class ARRAY.
#include "engine/machine/array.h"

#include "engine/ds/address_map.h"
#include "engine/machine/atom.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <vector>

static block_pool *array_table_pool;

// Table records each thread keeps at hand, so that making and freeing a
// table skips the pool's lock; a keeper that a thread makes when it first
// takes or keeps records gives them back to the pool when it ends.
constinit thread_local pool_cache array_tables_at_hand = {};
struct array_table_keeper {
    bool made;
    ~array_table_keeper() { pool_cache_release(array_table_pool, &array_tables_at_hand); }
};
thread_local array_table_keeper array_tables_kept;

static array_table *array_table_take()
{
    if (!array_table_pool) array_table_pool = pool_create(int32_t(sizeof(array_table)));
    if (!array_table_pool) return nullptr;
    pool_cache &cache = array_tables_at_hand;
    if (!cache.free && cache.run == cache.run_end) array_tables_kept.made = true;
    void *block = pool_cache_alloc(array_table_pool, &cache);
    if (block) memset(block, 0, sizeof(array_table));
    return static_cast<array_table *>(block);
}

static void array_table_give(array_table *t)
{
    // A thread that only lets records go gives them back when it ends too.
    if (array_tables_at_hand.count == 0) array_tables_kept.made = true;
    pool_cache_free(array_table_pool, &array_tables_at_hand, t);
}

static uint64_t array_probed;

uint64_t array_slots_probed()
{
    return array_probed;
}

static void array_drop_displaced(array_table *t);

// A temporary element of a hooked table: valid until 64 further hooked reads.
struct array_temporary {
    array_table *table; // null: nothing to hand to a put hook
    int64_t key;
    uint64_t value;
};
static array_temporary array_ring[ARRAY_RING_SIZE];
static int32_t array_ring_position;
// Ring entries that name a table (a write to flush): while none does, a
// table's release and a flush have nothing to look for in the ring.
static int32_t array_ring_tables;

static void array_ring_set(array_temporary *e, array_table *t)
{
    array_ring_tables += (t != nullptr) - (e->table != nullptr);
    e->table = t;
}

// The tag a home view shows while it is closed: no key's; and the slot it
// then names, which the step may read beside the tag (it holds no key that
// matters: the tag already misses).
static const uint8_t array_no_home = ARRAY_TAG_EMPTY;
static array_slot array_no_home_slot;
static constexpr array_home_view array_closed_home = {&array_no_home_slot, &array_no_home, 0, 0};
// The zero slot's home view is closed for good.
constinit array_zero_block array_shared_zero = {.slot = {0, 0}, .unused = {}, .home = array_closed_home};

static size_t array_allocation_limit; // 0: as much as the system gives

void array_set_allocation_limit(size_t bytes)
{
    array_allocation_limit = bytes;
}

// Room for n records, or null when memory ran out (or the limit forbids
// it); zeroed when asked. A large block asks for huge pages, so that
// filling it does not fault on every small page.
static void *array_allocate(size_t n, size_t size, bool zeroed)
{
    if (array_allocation_limit && (size && n > array_allocation_limit / size)) return nullptr;
    void *p = zeroed ? calloc(n, size) : malloc(n * size);
    if (p && n * size >= POOL_HUGE_PAGE) pool_advise_huge(p, n * size);
    return p;
}

static void *array_calloc(size_t n, size_t size)
{
    return array_allocate(n, size, true);
}

// A table's slots and tags share one block, the tags after the slots. The
// slots behind an empty tag are never read (every reader looks at the tag
// first), so only the tags are zeroed. Small blocks that tables let go of
// wait here by capacity, up to a bound in all, for the next table of that
// capacity: a table that grows, or one freed and made again, takes memory
// that is mapped and warm instead of faulting in fresh pages. A block of a
// huge page or more is a mapping of its own, advised into huge pages whole
// (each small page costs a fault), that goes back to the system when let
// go of. (Under the address checker every block comes from malloc, which
// it watches.)
constexpr int32_t ARRAY_SPARE_CLASSES = 31;               // capacities 2^0 .. 2^30
constexpr size_t ARRAY_SPARE_BYTES = size_t(32) << 20;    // at most this much kept in all
constexpr size_t ARRAY_SPARE_LARGEST = size_t(128) << 10; // no larger block is kept
static void *array_spares[ARRAY_SPARE_CLASSES];           // chained through each block's first word
static size_t array_spare_bytes;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ARRAY_MAP_LARGE = false;
#else
constexpr bool ARRAY_MAP_LARGE = true;
#endif

static size_t array_block_bytes(int32_t capacity)
{
    return size_t(capacity) * (sizeof(array_slot) + 1);
}

// A block of huge pages or more is a mapping of its own.
static bool array_block_mapped(int32_t capacity)
{
    return ARRAY_MAP_LARGE && array_block_bytes(capacity) >= POOL_HUGE_PAGE;
}

// The spare class of a capacity; -1 when it is no power of two.
static int32_t array_spare_class(int32_t capacity)
{
    return capacity > 0 && (capacity & (capacity - 1)) == 0 ? std::countr_zero(uint32_t(capacity)) : -1;
}

// A block for storage of the capacity, its contents unset (*zeroed set
// when it is a fresh mapping, whose pages read zero until touched); null
// when memory ran out.
static void *array_block_take(int32_t capacity, bool *zeroed)
{
    *zeroed = false;
    size_t bytes = array_block_bytes(capacity);
    if (array_block_mapped(capacity)) {
        void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        madvise(block, bytes, MADV_HUGEPAGE);
        *zeroed = true;
        return block;
    }
    int32_t c = array_spare_class(capacity);
    if (void *block = c >= 0 ? array_spares[c] : nullptr) {
        array_spares[c] = *static_cast<void **>(block);
        array_spare_bytes -= bytes;
        return block;
    }
    return malloc(bytes);
}

// Lets go of a block of the capacity: kept as a spare while there is room,
// else given back.
static void array_block_give(void *block, int32_t capacity)
{
    if (!block) return;
    size_t bytes = array_block_bytes(capacity);
    if (array_block_mapped(capacity)) {
        munmap(block, bytes);
        return;
    }
    int32_t c = array_spare_class(capacity);
    if (c < 0 || bytes > ARRAY_SPARE_LARGEST || array_spare_bytes + bytes > ARRAY_SPARE_BYTES) {
        free(block);
        return;
    }
    *static_cast<void **>(block) = array_spares[c];
    array_spares[c] = block;
    array_spare_bytes += bytes;
}

// Storage of the capacity with every tag empty; false (nothing taken) when
// memory ran out. The limit applies to the slots as one piece, as it would
// to storage made fresh.
static bool array_storage(int32_t capacity, array_slot **slots, uint8_t **tags)
{
    if (array_allocation_limit && size_t(capacity) > array_allocation_limit / sizeof(array_slot))
        return false;
    bool zeroed;
    void *block = array_block_take(capacity, &zeroed);
    if (!block) return false;
    *slots = static_cast<array_slot *>(block);
    *tags = reinterpret_cast<uint8_t *>(*slots + capacity);
    if (!zeroed) memset(*tags, 0, size_t(capacity));
    return true;
}

static wstring *array_string(uint64_t value)
{
    return reinterpret_cast<wstring *>(static_cast<uintptr_t>(value));
}

static object_header *array_object_at(uint64_t value)
{
    return reinterpret_cast<object_header *>(static_cast<uintptr_t>(value));
}

void *array_zero_slot()
{
    array_shared_zero.slot[0] = array_shared_zero.slot[1] = 0;
    return array_shared_zero.slot;
}

// --- Tables ---

static bool array_over_threshold(const array_table *t)
{
    return int64_t(t->count) * 4 > int64_t(t->capacity) * 3;
}

// Opens or closes the home view of the table's ARRAY (array.h) as its
// hooks, fill, count, capacity and storage now stand.
static void array_home_refresh(array_table *t)
{
    array_object *a = t->owner;
    if (!a) return;
    int32_t capacity = t->capacity;
    bool open = !t->small && !t->hooks.get && (!t->hooks.fill || t->filled) && !array_over_threshold(t) &&
                capacity > 0 && (capacity & (capacity - 1)) == 0;
    a->home.slots = open ? t->slots : &array_no_home_slot;
    a->home.tags = open ? t->tags : &array_no_home;
    a->home.mask = open ? int64_t(capacity) - 1 : 0;
}

// Closes the ARRAY's home view for good (its table is going), its
// reads_empty kept.
static void array_home_close(array_object *a)
{
    a->home.slots = &array_no_home_slot;
    a->home.tags = &array_no_home;
    a->home.mask = 0;
}

// The tags a table in its small form names: every slot empty. Never
// written (every writer of tags takes the storage first).
static const uint8_t array_small_tags[ARRAY_INITIAL_CAPACITY] = {};

// A new empty table, in its small form when asked; null when memory ran out
// (or the limit forbids the storage the full table would take).
static array_table *array_table_make(bool small)
{
    array_table *t = array_table_take();
    if (!t) return nullptr;
    t->capacity = ARRAY_INITIAL_CAPACITY;
    if (small &&
        !(array_allocation_limit && size_t(t->capacity) > array_allocation_limit / sizeof(array_slot))) {
        t->small = 1;
        t->tags = const_cast<uint8_t *>(array_small_tags);
    } else if (!array_storage(t->capacity, &t->slots, &t->tags)) {
        array_table_give(t);
        return nullptr;
    }
    array_home_refresh(t);
    return t;
}

array_table *array_table_new()
{
    return array_table_make(false);
}

bool array_take_storage(array_table *t)
{
    if (!t || !t->small) return true;
    array_slot *slots;
    uint8_t *tags;
    if (!array_storage(t->capacity, &slots, &tags)) return false;
    for (int32_t i = 0; i < t->count; i++) {
        slots[t->small_slot[i]] = t->small_entries[i];
        tags[t->small_slot[i]] = ARRAY_TAG_INTEGER;
    }
    t->slots = slots;
    t->tags = tags;
    t->small = 0;
    t->small_taken = 0;
    array_home_refresh(t);
    return true;
}

// The small form's entry of the key, or -1.
static int32_t array_small_find(const array_table *t, int64_t key)
{
    for (int32_t i = 0; i < t->count; i++)
        if (t->small_entries[i].key.index == key) return i;
    return -1;
}

// A new key in the small form (room known): the first free slot at or
// after its home slot, wrapping, as linear probing in the full table would
// place it.
static uint64_t *array_small_insert(array_table *t, int64_t key)
{
    int32_t home = int32_t(key & (ARRAY_INITIAL_CAPACITY - 1));
    int32_t step = std::countr_one(std::rotr(t->small_taken, home));
    int32_t s = (home + step) & (ARRAY_INITIAL_CAPACITY - 1);
    t->small_taken |= uint64_t(1) << s;
    int32_t i = t->count++;
    t->small_slot[i] = uint8_t(s);
    t->small_entries[i] = {{key}, 0};
    array_probed++;
    return &t->small_entries[i].value;
}

// Sorts the small form's entry numbers (at most ARRAY_SMALL_ENTRIES) by
// insertion.
template <typename L>
static void array_small_sort(int32_t *order, int32_t n, L less)
{
    for (int32_t i = 1; i < n; i++)
        for (int32_t j = i; j > 0 && less(order[j], order[j - 1]); j--) std::swap(order[j], order[j - 1]);
}

// The small form's entry numbers in slot order; answers their count.
static int32_t array_small_order(const array_table *t, int32_t *order)
{
    int32_t n = t->count;
    for (int32_t i = 0; i < n; i++) order[i] = i;
    array_small_sort(order, n, [t](int32_t x, int32_t y) { return t->small_slot[x] < t->small_slot[y]; });
    return n;
}

static void array_drop_sorted(array_table *t)
{
    free(t->sorted);
    t->sorted = nullptr;
    t->sorted_count = 0;
}

static void array_free_string_keys(array_table *t)
{
    if (!t->hashes) return; // no string key was ever stored
    for (int32_t i = 0; i < t->capacity; i++)
        if (t->tags[i] == ARRAY_TAG_STRING) buffer_fixed_free(t->slots[i].key.text);
}

void array_table_free(array_table *table)
{
    if (!table) return;
    if (table->owner) {
        array_home_close(table->owner);
        table->owner = nullptr;
    }
    if (table->hooks.free) table->hooks.free(table->user);
    if (array_ring_tables > 0)
        for (array_temporary &e : array_ring)
            if (e.table == table) array_ring_set(&e, nullptr);
    array_free_string_keys(table);
    array_block_give(table->slots, table->capacity);
    free(table->hashes);
    array_drop_sorted(table);
    array_drop_displaced(table);
    array_table_give(table);
}

// Clears the table. The slots behind the emptied tags keep what they held:
// nothing reads them.
static void array_table_empty(array_table *table)
{
    if (!table) return;
    if (table->hooks.clear) table->hooks.clear(table->user);
    array_free_string_keys(table);
    if (table->small)
        table->small_taken = 0;
    else
        memset(table->tags, 0, size_t(table->capacity));
    table->count = 0;
    array_drop_sorted(table);
    array_drop_displaced(table);
    array_home_refresh(table);
}

void array_table_clear(array_table *table)
{
    array_table_empty(table);
}

void array_table_set_hook(array_table *table, int32_t hook, void (*function)())
{
    if (!table) return;
    switch (hook) {
        case ARRAY_HOOK_FILL: table->hooks.fill = reinterpret_cast<array_fill_hook>(function); break;
        case ARRAY_HOOK_GET: table->hooks.get = reinterpret_cast<array_get_hook>(function); break;
        case ARRAY_HOOK_PUT: table->hooks.put = reinterpret_cast<array_put_hook>(function); break;
        case ARRAY_HOOK_FREE: table->hooks.free = reinterpret_cast<array_free_hook>(function); break;
        case ARRAY_HOOK_CLEAR: table->hooks.clear = reinterpret_cast<array_clear_hook>(function); break;
        case ARRAY_HOOK_COUNT: table->hooks.count = reinterpret_cast<array_count_hook>(function); break;
        default: break;
    }
    array_home_refresh(table);
}

void array_table_set_hooks(array_table *table, const array_element_hooks &hooks)
{
    if (!table) return;
    table->hooks = hooks;
    array_home_refresh(table);
}

// Slot numbers: the non-negative remainder of the key, or of the text's hash.
// Capacities are powers of two (the first one doubled), so the
// non-negative remainder is a mask of the low bits.
static int32_t array_wrap(int64_t n, int32_t capacity)
{
    if ((capacity & (capacity - 1)) == 0) return int32_t(n & (capacity - 1));
    int64_t r = n % capacity;
    return int32_t(r < 0 ? r + capacity : r);
}

static int32_t array_place_index(int64_t key, int32_t capacity)
{
    return array_wrap(key, capacity);
}

static int32_t array_place_text(uint32_t hash, int32_t capacity)
{
    return array_wrap(int64_t(hash), capacity);
}

// Room for the hashes of string keys, or null when memory ran out. A hash
// is read only beside a string key's tag, so the room is not zeroed.
static uint32_t *array_hash_storage(int32_t capacity)
{
    return static_cast<uint32_t *>(array_allocate(size_t(capacity), sizeof(uint32_t), false));
}

// A table's storage taken out of it.
struct array_old_storage {
    array_slot *slots;
    uint8_t *tags;
    uint32_t *hashes;
    int32_t capacity;
};

// Gives the table fresh empty storage of the capacity (with hashes when it
// had them) and hands back the old; false (the table as it was) when memory
// ran out.
static bool array_renew_storage(array_table *t, int32_t capacity, array_old_storage *old)
{
    array_slot *slots;
    uint8_t *tags;
    if (!array_storage(capacity, &slots, &tags)) return false;
    uint32_t *hashes = t->hashes ? array_hash_storage(capacity) : nullptr;
    if (t->hashes && !hashes) {
        array_block_give(slots, capacity);
        return false;
    }
    *old = {t->slots, t->tags, t->hashes, t->capacity};
    t->slots = slots;
    t->tags = tags;
    t->hashes = hashes;
    t->capacity = capacity;
    array_home_refresh(t);
    return true;
}

static void array_free_storage(const array_old_storage &old)
{
    array_block_give(old.slots, old.capacity);
    free(old.hashes);
}

// --- The index of displaced entries ---

// Runs longer than this count toward building the index.
constexpr int32_t ARRAY_LONG_RUN = 16;
constexpr uint64_t ARRAY_MIX = 0x9E3779B97F4A7C15ull;

struct array_displaced {
    uint64_t *occupied; // one bit per slot: its tag is not empty
    int32_t *entries;   // slot numbers of the entries away from home; -1 unused
    int32_t shift;      // 64 - log2 of the entry capacity
    int32_t mask;       // entry capacity - 1
    int32_t count;
};

static uint64_t array_mix_index(int64_t key)
{
    return uint64_t(key) * ARRAY_MIX;
}

static uint64_t array_mix_text(uint32_t hash)
{
    return uint64_t(hash) * ARRAY_MIX;
}

static bool array_keyed(uint8_t tag)
{
    return tag == ARRAY_TAG_INTEGER || tag == ARRAY_TAG_STRING;
}

// The home slot of the entry in slot s (which holds a key).
static int32_t array_home_of(const array_table *t, int32_t s)
{
    return t->tags[s] == ARRAY_TAG_STRING ? array_place_text(t->hashes[s], t->capacity)
                                          : array_place_index(t->slots[s].key.index, t->capacity);
}

static uint64_t array_mix_of(const array_table *t, int32_t s)
{
    return t->tags[s] == ARRAY_TAG_STRING ? array_mix_text(t->hashes[s])
                                          : array_mix_index(t->slots[s].key.index);
}

static void array_drop_displaced(array_table *t)
{
    if (t->displaced) {
        free(t->displaced->occupied);
        free(t->displaced->entries);
        delete t->displaced;
        t->displaced = nullptr;
    }
    t->probe_excess = 0;
}

static void array_displaced_put(array_table *t, int32_t s)
{
    array_displaced *d = t->displaced;
    uint32_t i = uint32_t(array_mix_of(t, s) >> d->shift);
    while (d->entries[i] >= 0) i = (i + 1) & uint32_t(d->mask);
    d->entries[i] = s;
}

// Fresh entry storage for at least `room` entries, every entry of the old
// storage placed again; false (the index as it was) when memory ran out.
static bool array_displaced_resize(array_table *t, int32_t room)
{
    array_displaced *d = t->displaced;
    int32_t bits = 6;
    while (bits < 30 && (int64_t(1) << bits) < int64_t(room) * 2) bits++;
    if ((int64_t(1) << bits) < int64_t(room) * 2) return false;
    int32_t size = int32_t(1) << bits;
    auto *entries = static_cast<int32_t *>(array_calloc(size_t(size), sizeof(int32_t)));
    if (!entries) return false;
    memset(entries, 0xFF, size_t(size) * sizeof(int32_t));
    int32_t *old = d->entries;
    int32_t old_size = old ? d->mask + 1 : 0;
    d->entries = entries;
    d->shift = 64 - bits;
    d->mask = size - 1;
    for (int32_t i = 0; i < old_size; i++)
        if (old[i] >= 0) array_displaced_put(t, old[i]);
    free(old);
    return true;
}

// Notes that slot s, whose entry's home slot is home, was just taken. An
// index that cannot take the entry is dropped: lookups probe again.
static void array_displaced_note(array_table *t, int32_t s, int32_t home)
{
    array_displaced *d = t->displaced;
    d->occupied[s >> 6] |= uint64_t(1) << (s & 63);
    if (s == home) return;
    if ((int64_t(d->count) + 1) * 2 > int64_t(d->mask) + 1 && !array_displaced_resize(t, d->count + 1)) {
        array_drop_displaced(t);
        return;
    }
    array_displaced_put(t, s);
    d->count++;
}

// Builds the index of the table's slots as they are now; the table goes on
// probing when memory ran out or the capacity is no multiple of 64.
static void array_displaced_build(array_table *t)
{
    array_drop_displaced(t);
    if (t->capacity % 64) return;
    auto *d = new (std::nothrow) array_displaced{};
    if (!d) return;
    t->displaced = d;
    d->occupied = static_cast<uint64_t *>(array_calloc(size_t(t->capacity / 64), sizeof(uint64_t)));
    int32_t away = 0;
    for (int32_t s = 0; s < t->capacity; s++)
        if (array_keyed(t->tags[s]) && array_home_of(t, s) != s) away++;
    if (!d->occupied || !array_displaced_resize(t, away)) {
        array_drop_displaced(t);
        return;
    }
    for (int32_t s = 0; s < t->capacity; s++) {
        if (t->tags[s] == ARRAY_TAG_EMPTY) continue;
        d->occupied[s >> 6] |= uint64_t(1) << (s & 63);
        if (array_keyed(t->tags[s]) && array_home_of(t, s) != s) {
            array_displaced_put(t, s);
            d->count++;
        }
    }
}

// Counts a probe run that walked `length` slots; once long runs have cost
// about as much as building the index would, the index is built.
static void array_count_run(array_table *t, int32_t length)
{
    if (length <= ARRAY_LONG_RUN || t->displaced) return;
    t->probe_excess += length;
    if (t->probe_excess > int64_t(t->capacity) / 2) array_displaced_build(t);
}

// The first empty slot at or after start, wrapping; -1 when there is none.
static int32_t array_first_empty(array_table *t, int32_t start)
{
    if (array_displaced *d = t->displaced) {
        int32_t words = t->capacity / 64;
        int32_t w = start >> 6;
        uint64_t free_bits = ~d->occupied[w] & (~uint64_t(0) << (start & 63));
        for (int32_t n = 0; n <= words; n++) {
            array_probed++;
            if (free_bits) return (w << 6) + std::countr_zero(free_bits);
            w = w + 1 == words ? 0 : w + 1;
            free_bits = ~d->occupied[w];
        }
        return -1;
    }
    int32_t s = start;
    for (int32_t i = 0; i < t->capacity; i++) {
        if (t->tags[s] == ARRAY_TAG_EMPTY) {
            array_count_run(t, i);
            return s;
        }
        s = s + 1 == t->capacity ? 0 : s + 1;
    }
    return -1;
}

// Takes empty slot s, whose key is stored already, for an entry whose home
// slot is home.
static inline void array_occupy(array_table *t, int32_t s, int32_t home, uint8_t tag)
{
    t->tags[s] = tag;
    if (t->displaced) array_displaced_note(t, s, home);
}

// Puts an entry into the first empty slot of its probe run (the key is known
// to be absent); a string key comes with the hash of its text.
static array_slot *array_insert_entry(array_table *t, uint8_t tag, array_slot entry, uint32_t hash)
{
    int32_t start = tag == ARRAY_TAG_STRING ? array_place_text(hash, t->capacity)
                                            : array_place_index(entry.key.index, t->capacity);
    int32_t s = t->tags[start] == ARRAY_TAG_EMPTY && !t->displaced ? start : array_first_empty(t, start);
    if (s < 0) return nullptr;
    t->slots[s] = entry;
    if (tag == ARRAY_TAG_STRING) t->hashes[s] = hash;
    array_occupy(t, s, start, tag); // (after the hash: the index reads it)
    return &t->slots[s];
}

// Re-places the entry of slot s of old storage in the table.
static void array_move_entry(array_table *t, const array_old_storage &old, int32_t s, array_slot entry)
{
    uint8_t tag = old.tags[s];
    array_insert_entry(t, tag, entry, tag == ARRAY_TAG_STRING ? old.hashes[s] : 0);
}

// Doubles the capacity and re-places every integer and string entry; false
// (the table as it was) when memory ran out.
static bool array_grow(array_table *t)
{
    int32_t old_capacity = t->capacity;
    array_old_storage old;
    if (old_capacity > INT32_MAX / 2 || !array_renew_storage(t, old_capacity * 2, &old)) return false;
    array_drop_displaced(t);
    const int64_t mask = int64_t(t->capacity) - 1;
    // A power of two: the home slot is the low bits. (Held in locals: the
    // stores of tags would make every pointer be loaded again.)
    bool straight = (t->capacity & mask) == 0;
    array_slot *slots = t->slots;
    uint8_t *tags = t->tags;
    for (int32_t i = 0; i < old_capacity; i++) {
        uint8_t tag = old.tags[i];
        // An integer key whose new home slot is still empty goes straight
        // there, as the probe from it would place it.
        if (tag == ARRAY_TAG_INTEGER && straight) {
            int32_t s = int32_t(old.slots[i].key.index & mask);
            if (tags[s] == ARRAY_TAG_EMPTY) {
                slots[s] = old.slots[i];
                tags[s] = ARRAY_TAG_INTEGER;
                continue;
            }
        } else if (!array_keyed(tag)) {
            continue;
        }
        array_move_entry(t, old, i, old.slots[i]);
        straight = straight && !t->displaced; // long runs may have made the index
    }
    array_free_storage(old);
    array_drop_sorted(t);
    return true;
}

// How each kind of key is prepared for a lookup (once per lookup), placed,
// matched and stored. A string key's copy in the table is never changed, so
// the hash kept beside its slot stays the hash of its text.
struct array_index_key {
    using probe = int64_t;
    static constexpr uint8_t tag = ARRAY_TAG_INTEGER;
    static probe prepare(int64_t key) { return key; }
    static int32_t place(probe key, int32_t capacity) { return array_place_index(key, capacity); }
    static uint64_t mix(probe key) { return array_mix_index(key); }
    static bool matches(const array_table *t, int32_t s, probe key) { return t->slots[s].key.index == key; }
    static bool store(array_table *t, int32_t s, probe key)
    {
        t->slots[s].key.index = key;
        return true;
    }
};

struct array_text_key {
    struct probe {
        const wstring *text;
        uint32_t hash;
    };
    static constexpr uint8_t tag = ARRAY_TAG_STRING;
    static probe prepare(const wstring *key) { return {key, wstring_hash(key)}; }
    static int32_t place(const probe &key, int32_t capacity) { return array_place_text(key.hash, capacity); }
    static uint64_t mix(const probe &key) { return array_mix_text(key.hash); }
    static bool matches(const array_table *t, int32_t s, const probe &key)
    {
        return t->hashes[s] == key.hash && wstring_equals(t->slots[s].key.text, key.text);
    }
    // False (nothing stored) when memory ran out for the copy.
    static bool store(array_table *t, int32_t s, const probe &key)
    {
        wstring *copy = buffer_fixed_copy(key.text);
        if (!copy) return false;
        t->slots[s].key.text = copy;
        t->hashes[s] = key.hash;
        return true;
    }
};

// Probes for the key: the slot number holding it, or -1 with *empty (when
// asked for) set to the first empty slot of the run (-1 after a full cycle).
template <typename K>
static int32_t array_probe(array_table *t, const typename K::probe &key, int32_t *empty)
{
    int32_t start = K::place(key, t->capacity);
    if (array_displaced *d = t->displaced) {
        // The home slot, then the entries away from home.
        array_probed++;
        uint8_t tag = t->tags[start];
        if (tag == ARRAY_TAG_EMPTY) {
            if (empty) *empty = start;
            return -1;
        }
        if (tag == K::tag && K::matches(t, start, key)) return start;
        for (uint32_t i = uint32_t(K::mix(key) >> d->shift);; i = (i + 1) & uint32_t(d->mask)) {
            array_probed++;
            int32_t s = d->entries[i];
            if (s < 0) break;
            if (t->tags[s] == K::tag && K::matches(t, s, key)) return s;
        }
        if (empty) *empty = array_first_empty(t, start);
        return -1;
    }
    if (empty) *empty = -1;
    int32_t s = start;
    for (int32_t i = 0; i < t->capacity; i++) {
        array_probed++;
        uint8_t tag = t->tags[s];
        if (tag == ARRAY_TAG_EMPTY) {
            if (empty) *empty = s;
            array_count_run(t, i);
            return -1;
        }
        if (tag == K::tag && K::matches(t, s, key)) {
            array_count_run(t, i);
            return s;
        }
        s = s + 1 == t->capacity ? 0 : s + 1;
    }
    return -1;
}

// The key's value slot, inserted zeroed at the first empty slot when absent;
// null when the key is absent and no room can be made for it. A table that
// cannot grow goes on filling its empty slots.
template <typename K, typename T>
static uint64_t *array_find_or_insert(array_table *t, T key)
{
    bool grown = !array_over_threshold(t) || array_grow(t);
    if (K::tag == ARRAY_TAG_STRING && !t->hashes && !(t->hashes = array_hash_storage(t->capacity)))
        return nullptr;
    const typename K::probe prepared = K::prepare(key);
    for (;;) {
        int32_t empty;
        int32_t s = array_probe<K>(t, prepared, &empty);
        if (s >= 0) return &t->slots[s].value;
        if (empty >= 0) {
            if (!K::store(t, empty, prepared)) return nullptr;
            t->slots[empty].value = 0;
            array_occupy(t, empty, K::place(prepared, t->capacity), K::tag);
            t->count++;
            if (array_over_threshold(t)) array_home_refresh(t);
            return &t->slots[empty].value;
        }
        // No empty slot left (reserved tags): make room.
        if (!grown || !array_grow(t)) return nullptr;
    }
}

template <typename K, typename T>
static uint64_t *array_find(array_table *t, T key)
{
    // A table that never held a string key has no hashes and none to find.
    if (K::tag == ARRAY_TAG_STRING && !t->hashes) return nullptr;
    if (t->small) {
        if constexpr (K::tag == ARRAY_TAG_INTEGER) {
            int32_t i = array_small_find(t, key);
            return i >= 0 ? &t->small_entries[i].value : nullptr;
        }
        return nullptr;
    }
    int32_t s = array_probe<K>(t, K::prepare(key), nullptr);
    return s >= 0 ? &t->slots[s].value : nullptr;
}

static void array_fill_once(array_table *t)
{
    if (t->hooks.fill && !t->filled) {
        t->filled = 1; // before the call: the hook may fill through array_at_index
        array_home_refresh(t);
        t->hooks.fill(t->user);
    }
}

// The next ring entry, filled by the get hook; a write (recorded with its
// table) reaches the put hook when flushed, a read never does.
static uint64_t *array_temporary_of(array_table *t, int64_t key, bool write)
{
    array_temporary *e = &array_ring[array_ring_position];
    array_ring_position = (array_ring_position + 1) % ARRAY_RING_SIZE;
    array_ring_set(e, write ? t : nullptr);
    e->key = key;
    e->value = 0;
    t->hooks.get(t->user, key, &e->value);
    return &e->value;
}

// The value slot of an integer key that sits in its home slot (dense keys
// mostly do), else null.
static uint64_t *array_home_slot(array_table *t, int64_t key)
{
    int32_t s = array_place_index(key, t->capacity);
    return t->tags[s] == ARRAY_TAG_INTEGER && t->slots[s].key.index == key ? &t->slots[s].value : nullptr;
}

// A new integer key takes its empty home slot s, zeroed.
static inline uint64_t *array_take_home(array_table *table, int32_t s, int64_t key)
{
    array_probed++;
    table->slots[s] = {{key}, 0};
    array_occupy(table, s, s, ARRAY_TAG_INTEGER);
    table->count++;
    if (array_over_threshold(table)) array_home_refresh(table);
    return &table->slots[s].value;
}

// array_at_index past its first step.
[[gnu::noinline]] static uint64_t *array_at_index_full(array_table *table, int64_t key)
{
    array_fill_once(table);
    if (table->hooks.get) return array_temporary_of(table, key, true);
    // A table due to grow grows first, found key or not, as the full path does.
    if (!array_over_threshold(table)) {
        if (uint64_t *home = array_home_slot(table, key)) return home;
        // A new key whose home slot is empty takes it, as the probe from
        // there would.
        int32_t s = array_place_index(key, table->capacity);
        if (table->tags[s] == ARRAY_TAG_EMPTY) return array_take_home(table, s, key);
    }
    return array_find_or_insert<array_index_key>(table, key);
}

// array_at_index of a table in its small form: the table takes its storage
// when the key is new and there is no room for it.
[[gnu::noinline]] static uint64_t *array_at_index_small(array_table *table, int64_t key)
{
    array_fill_once(table);
    if (table->hooks.get) return array_temporary_of(table, key, true);
    if (table->small) {
        int32_t i = array_small_find(table, key);
        if (i >= 0) return &table->small_entries[i].value;
        if (table->count < ARRAY_SMALL_ENTRIES) return array_small_insert(table, key);
        if (!array_take_storage(table)) return nullptr;
    }
    return array_at_index_full(table, key);
}

uint64_t *array_at_index(array_table *table, int64_t key)
{
    if (!table) return nullptr;
    if (table->small) return array_at_index_small(table, key);
    // A table that needs no other work: the key in its home slot, or a new
    // key taking its empty home slot, as the full path would.
    if (!table->hooks.get && (!table->hooks.fill || table->filled) && !array_over_threshold(table)) {
        int32_t s = array_place_index(key, table->capacity);
        uint8_t tag = table->tags[s];
        if (tag == ARRAY_TAG_INTEGER && table->slots[s].key.index == key) return &table->slots[s].value;
        if (tag == ARRAY_TAG_EMPTY) return array_take_home(table, s, key);
    }
    return array_at_index_full(table, key);
}

uint64_t *array_at_key(array_table *table, const wstring *key)
{
    if (!table) return nullptr;
    // A string key is held only by the full table.
    if (table->small && !array_take_storage(table)) return nullptr;
    return array_find_or_insert<array_text_key>(table, key);
}

bool array_store_string(array_table *table, int64_t key, wstring *s)
{
    uint64_t *slot = array_at_index(table, key);
    if (!slot) {
        wstring_free(s);
        return false;
    }
    s->refcount = 1;
    *slot = uint64_t(reinterpret_cast<uintptr_t>(s));
    return true;
}

uint64_t *array_get_index(array_table *table, int64_t key)
{
    if (!table) return nullptr;
    // A read sees the filled elements, as the count does.
    array_fill_once(table);
    if (table->hooks.get) return array_temporary_of(table, key, false);
    if (uint64_t *home = array_home_slot(table, key)) return home;
    return array_find<array_index_key>(table, key);
}

uint64_t *array_get_key(array_table *table, const wstring *key)
{
    return table ? array_find<array_text_key>(table, key) : nullptr;
}

int32_t array_count(array_table *table)
{
    if (!table) return 0;
    array_fill_once(table);
    return table->hooks.count ? table->hooks.count(table->user) : table->count;
}

void array_sorted_keys(array_table *table)
{
    if (!table) return;
    array_drop_sorted(table);
    auto *order = static_cast<int32_t *>(array_calloc(size_t(table->count) + 1, sizeof(int32_t)));
    if (!order) return; // memory ran out: no keys in order
    if (table->small) {
        // Entry numbers of the small form: integer keys only.
        int32_t n = array_small_order(table, order);
        array_small_sort(order, n, [table](int32_t x, int32_t y) {
            return table->small_entries[x].key.index < table->small_entries[y].key.index;
        });
        table->sorted = order;
        table->sorted_count = n;
        return;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < table->capacity && n < table->count; i++)
        if (table->tags[i] == ARRAY_TAG_INTEGER || table->tags[i] == ARRAY_TAG_STRING) order[n++] = i;
    // Integer keys before string keys; integers by their full 64-bit value.
    std::sort(order, order + n, [table](int32_t x, int32_t y) {
        uint8_t tx = table->tags[x], ty = table->tags[y];
        if (tx != ty) return tx == ARRAY_TAG_INTEGER;
        if (tx == ARRAY_TAG_INTEGER) return table->slots[x].key.index < table->slots[y].key.index;
        return wstring_compare(table->slots[x].key.text, table->slots[y].key.text) < 0;
    });
    table->sorted = order;
    table->sorted_count = n;
}

void array_flush_temporaries(void *value)
{
    if (array_ring_tables == 0) return;
    for (array_temporary &e : array_ring) {
        if (e.table && &e.value == value) {
            array_table *t = e.table;
            array_ring_set(&e, nullptr);
            if (t->hooks.put) t->hooks.put(t->user, e.key, &e.value);
        }
    }
}

void array_flush_temporaries_for(void *user)
{
    if (array_ring_tables == 0) return;
    for (array_temporary &e : array_ring)
        if (e.table && e.table->user == user) array_flush_temporaries(&e.value);
}

// --- ARRAY objects ---

bool array_is_array(const object_header *object)
{
    if (!object) return false;
    if (object->type_id & TYPE_DIMS_MASK) return true;
    if ((object->type_id & TYPE_ELEMENT_MASK) == TYPE_ARRAY) return true;
    return object->cls && object->cls->array_dimensions > 0;
}

static array_object *array_of(object_header *object)
{
    return array_is_array(object) ? reinterpret_cast<array_object *>(object) : nullptr;
}

// Whether the ARRAY makes no object for an empty element read (the home
// step's reads_empty).
static bool array_reads_empty(const array_object *a)
{
    return a->dimensions > 1 || type_kind(a->element_type) != KIND_OBJECT;
}

array_object *array_new(int32_t element_type, int32_t dimensions)
{
    if (dimensions < 1) dimensions = 1;
    int32_t type = type_make_array(element_type, dimensions);
    object_header *o = object_allocate(find_class(TYPE_ARRAY), type, int32_t(sizeof(array_object)));
    if (!o) return nullptr; // memory ran out
    auto *a = reinterpret_cast<array_object *>(o);
    a->element_type = element_type;
    a->dimensions = dimensions;
    array_home_close(a);
    a->home.reads_empty = uint8_t(array_reads_empty(a));
    // Elements of numbers, strings or variants: the table may start small
    // (array.h).
    int32_t kind = type_kind(element_type);
    a->table = array_table_make(dimensions == 1 &&
                                ((kind >= KIND_INT8 && kind <= KIND_STRING) || kind == KIND_VARIANT));
    if (!a->table) {
        object_free(o);
        return nullptr;
    }
    a->table->owner = a;
    array_home_refresh(a->table);
    return a;
}

void array_destroy(array_object *array)
{
    if (array) object_free(&array->header);
}

// Releases one element value of the array's element type.
static void array_release_value(array_object *array, uint64_t value)
{
    if (!value) return;
    if (array->dimensions > 1) {
        // Releasing a nested ARRAY releases its own elements first.
        object_header *nested = array_object_at(value);
        if (object_is_live(nested) && array_is_array(nested)) object_free(nested);
    } else if (type_kind(array->element_type) == KIND_STRING) {
        vm_string_unref(array_string(value));
    }
}

// The elements made on demand forget their keys (the table's copies of its
// string keys are about to go).
static void array_forget_keys(array_object *array)
{
    for (list_node *n = array->header.children ? array->header.children->first : nullptr; n; n = n->next)
        if (auto *element = static_cast<object_header *>(n->item);
            element && element->parent == &array->header)
            object_forget_element_key(element);
}

void array_release_elements(array_object *array)
{
    if (!array || !array->table) return;
    array_table *t = array->table;
    if (t->hashes) array_forget_keys(array); // string keys were made
    bool held = array->dimensions > 1 || type_kind(array->element_type) == KIND_STRING;
    if (held && t->small)
        for (int32_t i = 0; i < t->count; i++) {
            uint64_t value = t->small_entries[i].value;
            t->small_entries[i].value = 0;
            array_release_value(array, value);
        }
    else if (held)
        for (int32_t i = 0; i < t->capacity; i++)
            if (t->tags[i] == ARRAY_TAG_INTEGER || t->tags[i] == ARRAY_TAG_STRING) {
                uint64_t value = t->slots[i].value;
                t->slots[i].value = 0;
                array_release_value(array, value);
            }
    array_table_empty(t);
}

void array_clear_contents(array_object *array)
{
    if (!array) return;
    array_release_elements(array);
    pooled_list *children = &array->header.children;
    while (*children && (*children)->first) {
        auto *child = static_cast<object_header *>((*children)->first->item);
        object_free(child);
        if (*children && (*children)->first && (*children)->first->item == child)
            list_remove(children, child); // not releasable here: just let go of it
    }
    list_clear(children);
}

void array_release_table(array_object *array)
{
    if (!array) return;
    array_clear_contents(array);
    array_table_free(array->table);
    array->table = nullptr;
}

void array_forget_element(array_object *array, const object_header *element)
{
    uint64_t key = 0;
    bool text = false;
    if (!array || !array->table || !object_element_key(element, &key, &text)) return;
    object_forget_element_key(element);
    array_table *t = array->table;
    uint64_t *slot = text ? array_find<array_text_key>(t, reinterpret_cast<const wstring *>(uintptr_t(key)))
                          : array_find<array_index_key>(t, int64_t(key));
    if (slot && *slot == static_cast<uint64_t>(reinterpret_cast<uintptr_t>(element))) *slot = 0;
}

// Notes the key of the slot an element was just made for. Without memory
// for the note the slot keeps the element once it is released, until the
// references to released objects are cleared.
static void array_note_made(array_table *t, uint64_t *value, object_header *element)
{
    auto *entry =
        reinterpret_cast<array_slot *>(reinterpret_cast<uint8_t *>(value) - offsetof(array_slot, value));
    if (t->small) return; // (its elements are no objects)
    ptrdiff_t s = entry - t->slots;
    if (s < 0 || s >= t->capacity) return;
    bool text = t->tags[s] == ARRAY_TAG_STRING;
    object_note_element_key(
        element, text ? uint64_t(reinterpret_cast<uintptr_t>(entry->key.text)) : uint64_t(entry->key.index),
        text);
}

// --- Element access ---

template <typename K>
static void *array_slot_by(object_header *object, K key, int32_t flags, uint64_t *(*at)(array_table *, K),
                           uint64_t *(*get)(array_table *, K))
{
    // A missing row read through the zero slot reads zero again.
    if (static_cast<void *>(object) == array_shared_zero.slot) return array_zero_slot();
    array_object *a = array_of(object);
    if (!a || !a->table) return array_zero_slot();
    bool create = flags & ARRAY_SLOT_CREATE;
    if (flags & ARRAY_SLOT_NESTED) {
        // Rows are made only below an outer dimension. Past the last one an
        // object element may itself be an ARRAY; a number, string or
        // variant element is no row, and its bits are never taken for one.
        bool rows = a->dimensions > 1;
        if (!rows && type_kind(a->element_type) != KIND_OBJECT) return array_zero_slot();
        create = create && rows;
        uint64_t *slot = create ? at(a->table, key) : get(a->table, key);
        if (!slot) return array_zero_slot();
        if (!*slot && create) {
            array_object *nested = array_new(a->element_type, a->dimensions - 1);
            if (!nested) return array_zero_slot();
            *slot = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(nested));
        }
        object_header *nested = array_object_at(*slot);
        return array_is_array(nested) ? static_cast<void *>(nested) : array_zero_slot();
    }
    // Computed arrays produce their own elements: no objects are made for them.
    bool objects = type_kind(a->element_type) == KIND_OBJECT && a->dimensions <= 1 && !a->table->hooks.get;
    if (create || objects) {
        uint64_t *slot = at(a->table, key);
        if (!slot) return array_zero_slot(); // no room for the element
        // An element read through (a member of it, or its value) is made on
        // demand; one about to be stored into (create) only needs its slot,
        // so that `list[i] = item` leaves no second object behind that runs
        // the class's handlers.
        if (objects && !*slot && !create) {
            object_header *element = object_create(a->element_type);
            if (element) {
                *slot = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(element));
                if (object_add_child(&a->header, element)) array_note_made(a->table, slot, element);
            }
        }
        return slot;
    }
    uint64_t *slot = get(a->table, key);
    return slot ? static_cast<void *>(slot) : array_zero_slot();
}

[[gnu::noinline]] void *array_slot_by_index_full(object_header *array, int64_t key, int32_t flags)
{
    // A small table that the element access meets often takes its storage
    // (when memory allows), so that the home-slot step serves it from then
    // on. Only here: the slot an access answers is used at once, before
    // any other access, so no slot of it is held while the storage moves.
    // Until then a read or a write that needs no hook is answered here, as
    // the path below would answer it (the elements are numbers or strings:
    // an empty one reads zero).
    if (array && static_cast<void *>(array) != array_shared_zero.slot && (array->type_id & TYPE_DIMS_MASK))
        if (array_table *t = reinterpret_cast<array_object *>(array)->table; t && t->small) {
            if (++t->small_accesses >= ARRAY_SMALL_ACCESSES) {
                array_take_storage(t);
            } else if ((flags & ~ARRAY_SLOT_CREATE) == 0 && !t->hooks.get && (!t->hooks.fill || t->filled)) {
                int32_t i = array_small_find(t, key);
                if (i >= 0) return &t->small_entries[i].value;
                if (flags == 0) return array_zero_slot();
                if (t->count < ARRAY_SMALL_ENTRIES) return array_small_insert(t, key);
            }
        }
    // (an ARRAY made without array_new learns its reads_empty at a read)
    if (flags == 0 && array && static_cast<void *>(array) != array_shared_zero.slot &&
        (array->type_id & TYPE_DIMS_MASK))
        if (auto *a = reinterpret_cast<array_object *>(array); a->table)
            a->home.reads_empty = uint8_t(array_reads_empty(a));
    // A write into an ARRAY (no row follows) only needs the element's slot,
    // as array_slot_by answers it, whatever the element type.
    if (flags == ARRAY_SLOT_CREATE && array && static_cast<void *>(array) != array_shared_zero.slot &&
        (array->type_id & TYPE_DIMS_MASK)) {
        if (array_table *t = reinterpret_cast<array_object *>(array)->table) {
            uint64_t *slot = array_at_index(t, key);
            return slot ? static_cast<void *>(slot) : array_zero_slot();
        }
    }
    return array_slot_by<int64_t>(array, key, flags, array_at_index, array_get_index);
}

void *array_slot_by_index(object_header *array, int64_t key, int32_t flags)
{
    if (void *home = array_home_element(array, key, flags)) [[likely]]
        return home;
    return array_slot_by_index_full(array, key, flags);
}

void *array_slot_by_key(object_header *array, const wstring *key, int32_t flags)
{
    return array_slot_by<const wstring *>(array, key, flags, array_at_key, array_get_key);
}

// --- Script methods ---

void array_erase(array_object *array, int64_t i)
{
    if (!array || !array->table) return;
    array_table *t = array->table;
    if (!array_take_storage(t)) return; // memory ran out: nothing erased
    int32_t capacity = t->capacity;
    array_old_storage old;
    if (!array_renew_storage(t, capacity, &old)) return; // memory ran out: nothing erased
    t->count = 0;
    array_drop_sorted(t);
    array_drop_displaced(t);
    uint64_t dropped = 0;
    for (int32_t s = 0; s < capacity; s++) {
        array_slot entry = old.slots[s];
        if (old.tags[s] == ARRAY_TAG_INTEGER) {
            if (entry.key.index == i) {
                dropped = entry.value;
                continue;
            }
            if (entry.key.index > i) entry.key.index--;
        } else if (old.tags[s] != ARRAY_TAG_STRING) {
            continue;
        }
        // The mapping keeps keys distinct, so every entry finds a free slot
        // of its own in a table of the same capacity.
        array_move_entry(t, old, s, entry);
        t->count++;
    }
    array_free_storage(old);
    array_home_refresh(t);
    // The elements made on demand move with their keys.
    for (list_node *n = array->header.children ? array->header.children->first : nullptr; n; n = n->next) {
        auto *element = static_cast<object_header *>(n->item);
        uint64_t key = 0;
        bool text = false;
        if (!element || element->parent != &array->header || !object_element_key(element, &key, &text) ||
            text)
            continue;
        if (int64_t(key) == i)
            object_forget_element_key(element);
        else if (int64_t(key) > i)
            object_note_element_key(element, uint64_t(int64_t(key) - 1), false);
    }
    // Nobody else owns the erased element: release it as a clear would.
    array_release_value(array, dropped);
}

array_object *array_keys(array_object *array)
{
    array_object *result = array_new(TYPE_STRING, 1);
    if (!result || !array || !array->table) return result;
    array_table *t = array->table;
    array_fill_once(t);
    array_sorted_keys(t);
    for (int32_t n = 0; n < t->sorted_count; n++) {
        const array_slot &slot = t->small ? t->small_entries[t->sorted[n]] : t->slots[t->sorted[n]];
        wstring *text;
        if (t->small || t->tags[t->sorted[n]] == ARRAY_TAG_INTEGER) {
            text = wstring_from_int64(slot.key.index);
        } else {
            text = wstring_copy(slot.key.text);
        }
        if (!text || !array_store_string(result->table, n, text)) { // memory ran out: no result
            array_destroy(result);
            return nullptr;
        }
    }
    return result;
}

array_object *array_values(array_object *array)
{
    array_object *result = array_new(TYPE_VARIANT, 1);
    if (!result || !array || !array->table) return result;
    array_table *t = array->table;
    array_fill_once(t);
    int32_t element_type = array->dimensions > 1 ? type_make_array(array->element_type, array->dimensions - 1)
                                                 : array->element_type;
    int64_t n = 0;
    auto put = [&](uint64_t value) {
        uint64_t *element = array_at_index(result->table, n++);
        if (!element) return false; // memory ran out
        variant_record *v = variant_from_value(element_type, value);
        *element = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
        return true;
    };
    bool stored = true;
    if (t->small) {
        int32_t order[ARRAY_SMALL_ENTRIES];
        int32_t count = array_small_order(t, order);
        for (int32_t i = 0; i < count && stored; i++) stored = put(t->small_entries[order[i]].value);
    } else {
        for (int32_t s = 0; s < t->capacity && stored; s++)
            if (t->tags[s] == ARRAY_TAG_INTEGER || t->tags[s] == ARRAY_TAG_STRING)
                stored = put(t->slots[s].value);
    }
    if (!stored) { // no result
        array_destroy(result);
        return nullptr;
    }
    return result;
}

// --- Natives: the ARRAY is pushed first, arguments after it ---

static array_object *array_pop_self()
{
    return array_of(vm_pop_object());
}

static void array_native_clear()
{
    array_clear_contents(array_pop_self());
}

static void array_native_length()
{
    array_object *a = array_pop_self();
    vm_push_int32(a ? array_count(a->table) : 0);
}

static void array_native_keys()
{
    array_object *a = array_pop_self();
    array_object *result = a ? array_keys(a) : nullptr;
    vm_push_object(result ? &result->header : nullptr);
}

static void array_native_values()
{
    array_object *a = array_pop_self();
    array_object *result = a ? array_values(a) : nullptr;
    vm_push_object(result ? &result->header : nullptr);
}

static void array_native_erase()
{
    int32_t i = vm_pop_int32();
    array_erase(array_pop_self(), i);
}

void register_array_class()
{
    register_class_hidden(TYPE_ARRAY, int32_t(sizeof(array_object)), atom_intern_name("ARRAY"), nullptr);
    set_parent_class(TYPE_ARRAY, TYPE_OBJECT);
    register_method("clear", array_native_clear, 0, 1, TYPE_ARRAY);
    register_method("length", array_native_length, 1, TYPE_INT32, 1, TYPE_ARRAY);
    register_method("keys", array_native_keys, 1, type_make_array(TYPE_STRING, 1), 1, TYPE_ARRAY);
    register_method("values", array_native_values, 1, type_make_array(TYPE_VARIANT, 1), 1, TYPE_ARRAY);
    register_method("erase", array_native_erase, 0, 2, TYPE_ARRAY, TYPE_INT32);
}
