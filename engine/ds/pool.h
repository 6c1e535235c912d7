// Block pools, pooled lists of pointers, growable arrays and the shared
// scratch buffer: the containers every frequently made record lives in.
#pragma once
#include <cstddef>
#include <cstdint>

struct block_pool;

// Blocks are never smaller than a pointer: a free block holds the address of
// the next free block.
block_pool *pool_create(int32_t block_size);
// A pool whose blocks start on a multiple of alignment (a power of two):
// blocks of one cache line, aligned to it, are read and written in one line.
// The block size is rounded up to the alignment.
block_pool *pool_create_aligned(int32_t block_size, int32_t alignment);
void *pool_alloc(block_pool *pool);
// After its first slab, every slab of the pool spans a huge page at once
// (rather than doubling up to it): for pools that are known to grow large,
// so that filling them takes a page fault every huge page.
void pool_grow_to_huge(block_pool *pool);
void *pool_alloc_zeroed(block_pool *pool);
void pool_free(block_pool *pool, void *block);
int32_t pool_block_size(const block_pool *pool);

// Blocks one thread keeps at hand for a pool: released ones chained through
// their first word and a run of blocks never used yet, taken from the pool
// and given back to it a batch at a time, so that most allocations and
// releases skip the pool's lock. A cache is plain thread data (a zeroed
// constinit thread_local); pool_cache_release gives every block it keeps
// back to the pool (when its thread ends). A block may go back through any
// thread's cache of the same pool, or through pool_free.
struct pool_cache {
    void *free;
    int32_t count;
    uint8_t *run; // the next unused block of the run
    uint8_t *run_end;
};
// Null when memory ran out.
void *pool_cache_alloc(block_pool *pool, pool_cache *cache);
void pool_cache_free(block_pool *pool, pool_cache *cache, void *block);
void pool_cache_release(block_pool *pool, pool_cache *cache);
int32_t pool_slab_count(const block_pool *pool);

// Memory of bytes aligned to alignment (a power of two, at least a pointer)
// for slabs of many small records; a span of a huge page or more is backed
// by huge pages where the system allows it, so filling it takes few page
// faults. Freed with free(); null when memory ran out.
void *pool_slab_memory(size_t alignment, size_t bytes);
// Asks for huge pages behind the whole huge pages that lie within the
// memory (a hint: nothing changes where the system declines).
void pool_advise_huge(void *memory, size_t bytes);
constexpr size_t POOL_HUGE_PAGE = size_t(2) << 20;

struct list_node {
    void *item;
    list_node *next;
    list_node *prev;
};

struct address_map;

struct list_head {
    list_node *first;
    list_node *last;
    int32_t count;
    // Slots walked by searches for items since the index was dropped; once
    // they outweigh the list, the list keeps an index from item to node
    // (null until then), so that long lists searched often answer at once.
    // Where its items keep places (below), the places serve instead.
    int32_t walked;
    address_map *index;
    int8_t places; // LIST_PLACES_*
};

enum : int8_t {
    LIST_PLACES_UNTRIED = 0, // not tried since the index was dropped
    LIST_PLACES_KEPT = 1,    // every item keeps its place in this list
    LIST_PLACES_REFUSED = 2, // an item could not: the index serves
};

// A list is a pointer to its head; null is an empty list.
typedef list_head *pooled_list;

// The place an item keeps for the one long list that finds it through it:
// the node holding it and that list's head; zeroed while no list does.
struct list_place {
    list_node *node;
    list_head *head;
};
// The module whose records are list items gives each a place of its own
// (null for an address that has none), kept for as long as the process
// runs. A long list whose searches have walked a quarter of it uses its
// items' places when every item has one that no list holds (else it goes
// on to build its index); the list then keeps them right as it changes, and
// gives them up when an item joins that has none or one held already. Only
// the thread that set the provider uses places.
void list_set_place_provider(list_place *(*place_of)(const void *item));

// Makes the two pools shared by all lists (safe to call more than once).
void list_pools_init();
// Append and prepend answer false, leaving the list as it was, when memory
// for the node ran out.
bool list_append(pooled_list *list, void *item);
bool list_prepend(pooled_list *list, void *item);
bool list_remove(pooled_list *list, void *item);
void list_clear(pooled_list *list);
bool list_contains(pooled_list list, void *item);
void list_append_all(pooled_list *dest, pooled_list source);
list_node *list_move_forward(pooled_list *list, void *item);
list_node *list_move_back(pooled_list *list, void *item);
int32_t list_count(pooled_list list);
// The limit caps the bytes the two list pools and the item tables (below)
// may take from the system (0, the default, caps nothing): past it a new
// node or head, or a table's growth, fails as when the system runs out of
// memory. Nodes a thread keeps at hand are used first. The bytes they take
// now.
void list_set_memory_limit(size_t bytes);
size_t list_memory_in_use();

// An ordered set of pointers at one word per item, for long lists that
// only grow at the end: appended at the end, removed where they stand (the
// slot stays empty until the table is packed again), visited in the order
// they were appended. A table is a pointer to its record; null is an empty
// table. Main thread only.
struct item_table {
    uint32_t begin;    // slots below it are empty
    uint32_t end;      // slots from it on were never written
    uint32_t count;    // items held
    uint32_t capacity; // slots
    uint32_t hint;     // slot of the last removal: where the next search starts
    void **items;
    // Slots walked by searches since the index was dropped; once they
    // outweigh the table, it keeps an index from item to slot (null until
    // then), so that removals in a scattered order answer at once.
    uint32_t walked;
    address_map *index;
    // Items counted gone but still in their slots (item_table_forget_later),
    // and the test that tells them from the others; 0 and null while none.
    uint32_t stale;
    bool (*gone)(const void *item);
};
// Appending answers false, leaving the table as it was, when memory for its
// growth ran out; removing answers false when the item is not held.
bool item_table_append(item_table **table, void *item);
bool item_table_remove(item_table **table, const void *item);
bool item_table_contains(const item_table *table, const void *item);
int32_t item_table_count(const item_table *table);
// Counts the item gone without looking for it, for tables whose items go
// in large numbers and in any order: it keeps its slot until
// item_table_sweep, unseen meanwhile by the count, contains, each and
// remove, which ask gone() about the items while any are so counted. The
// test becomes the table's; it must answer true for every item counted gone
// until the sweep, and false for the others. The item must be in the
// table. True when the table had no items counted gone before (it then
// needs a sweep); once the last item is counted gone the table goes at once.
bool item_table_forget_later(item_table **table, bool (*gone)(const void *item));
// Takes out every item that the test calls gone, the others keeping their
// order (and the index its memory); the table goes when none is left.
void item_table_sweep(item_table **table);
// Calls f(item) for each item in order; f must not change the table.
template <typename F>
void item_table_each(const item_table *table, F &&f)
{
    for (uint32_t i = table ? table->begin : 0; table && i < table->end; i++)
        if (void *item = table->items[i])
            if (!table->stale || !table->gone(item)) f(item);
}

struct dynamic_array {
    void *data;
    int32_t capacity;
    int32_t count;
    int32_t owns;
};

// A module-level array starts as DYNAMIC_ARRAY_INIT.
#define DYNAMIC_ARRAY_INIT                                                                                   \
    {                                                                                                        \
        nullptr, 0, 0, 1                                                                                     \
    }

void ptr_array_push(dynamic_array *array, void *pointer);
void ptr_array_remove(dynamic_array *array, void *pointer);
void ptr_array_remove_at(dynamic_array *array, int32_t index);
void ptr_array_reserve(dynamic_array *array, int32_t capacity);
inline void **ptr_array_data(dynamic_array *array)
{
    return static_cast<void **>(array->data);
}
// Frees the data when the array owns it (exit routines call this).
void dynamic_array_release(dynamic_array *array);

// Generic push for arrays of fixed-size records: grows to 2 x count + 1.
void dynamic_array_push(dynamic_array *array, const void *element, size_t element_size);
void dynamic_array_reserve(dynamic_array *array, int32_t capacity, size_t element_size);

void *scratch_buffer(size_t n);
void *scratch_buffer_zeroed(size_t n, size_t m);
