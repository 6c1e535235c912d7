#include "engine/ds/pool.h"

#include "engine/ds/address_map.h"

#include "platform/os_helpers.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{
// The first slab holds 256 blocks; each later one twice as many as the one
// before until a slab spans max_slab_bytes (a huge page), so a pool that
// grows large asks for memory seldom and fills it with few page faults.
constexpr int32_t blocks_per_slab = 256;
constexpr int32_t max_slab_shift = 12;
constexpr size_t max_slab_bytes = POOL_HUGE_PAGE;
} // namespace

struct block_pool {
    int32_t block_size;
    int32_t alignment; // of every block (at least alignof(max_align_t))
    uint8_t *slab_cursor;
    int32_t blocks_left;
    void *free_list;
    size_t slab_bytes; // bytes of every slab taken
    size_t limit;      // cap on slab_bytes; 0: as much as the system gives
    bool huge_at_once; // later slabs span a huge page (pool_grow_to_huge)
    lock_handle lock;
    // Every slab, so pool memory stays reachable (slabs are never returned).
    void *slabs;
    int32_t slab_count;
    block_pool *next_pool;
};

namespace
{
// Every pool ever made; pools live until the process ends.
block_pool *all_pools;
lock_handle all_pools_lock;
} // namespace

block_pool *pool_create(int32_t block_size)
{
    return pool_create_aligned(block_size, 8);
}

block_pool *pool_create_aligned(int32_t block_size, int32_t alignment)
{
    auto *pool = static_cast<block_pool *>(calloc(1, sizeof(block_pool)));
    if (!pool) return nullptr;
    // A free block keeps the next free block's address, and blocks stay
    // pointer-aligned for the records stored in them.
    if (block_size < int32_t(sizeof(void *))) block_size = int32_t(sizeof(void *));
    if (alignment < 8) alignment = 8;
    block_size = (block_size + alignment - 1) & ~(alignment - 1);
    pool->block_size = block_size;
    pool->alignment = alignment > int32_t(alignof(max_align_t)) ? alignment : int32_t(alignof(max_align_t));
    mutex_create(&pool->lock);
    static bool lock_made = (mutex_create(&all_pools_lock), true);
    (void) lock_made;
    lock_guard g(all_pools_lock);
    pool->next_pool = all_pools;
    all_pools = pool;
    return pool;
}

void pool_grow_to_huge(block_pool *pool)
{
    if (pool) pool->huge_at_once = true;
}

int32_t pool_block_size(const block_pool *pool)
{
    return pool->block_size;
}
int32_t pool_slab_count(const block_pool *pool)
{
    return pool->slab_count;
}

void *pool_slab_memory(size_t alignment, size_t bytes)
{
    if (bytes >= POOL_HUGE_PAGE) {
        if (alignment < POOL_HUGE_PAGE) alignment = POOL_HUGE_PAGE;
        bytes = (bytes + POOL_HUGE_PAGE - 1) & ~(POOL_HUGE_PAGE - 1);
    } else {
        bytes = (bytes + alignment - 1) & ~(alignment - 1);
    }
    void *memory = aligned_alloc(alignment, bytes);
    if (memory) pool_advise_huge(memory, bytes);
    return memory;
}

void pool_advise_huge(void *memory, size_t bytes)
{
    auto start = reinterpret_cast<uintptr_t>(memory);
    uintptr_t first = (start + POOL_HUGE_PAGE - 1) & ~uintptr_t(POOL_HUGE_PAGE - 1);
    uintptr_t end = (start + bytes) & ~uintptr_t(POOL_HUGE_PAGE - 1);
    if (memory && end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

// Up to `most` adjacent blocks never handed out before, from the current
// slab or a new one, with the pool's lock held by the caller; their number
// in *count. Null when memory ran out.
static uint8_t *pool_take_run_held(block_pool *pool, int32_t most, int32_t *count)
{
    if (!pool->slab_cursor || pool->blocks_left == 0) {
        // The slab's first bytes chain it to the previous slab; the blocks
        // behind them start on the pool's alignment.
        auto header = size_t(pool->alignment);
        int32_t shift = pool->slab_count < max_slab_shift ? pool->slab_count : max_slab_shift;
        if (pool->huge_at_once && pool->slab_count > 0) shift = max_slab_shift;
        size_t bytes = header + (size_t(blocks_per_slab) << shift) * size_t(pool->block_size);
        if (shift > 0 && bytes > max_slab_bytes) {
            // Grown to the largest span, a slab takes all of it (and at least the first slab's blocks).
            size_t least = header + size_t(blocks_per_slab) * size_t(pool->block_size);
            bytes = least > max_slab_bytes ? least : max_slab_bytes;
        }
        auto blocks = int32_t((bytes - header) / size_t(pool->block_size));
        if (pool->limit && pool->slab_bytes + bytes > pool->limit) return nullptr;
        const bool aligned = header > alignof(max_align_t);
        auto *slab = static_cast<uint8_t *>(
            bytes >= max_slab_bytes || aligned ? pool_slab_memory(header, bytes) : malloc(bytes));
        if (!slab) return nullptr;
        memcpy(slab, &pool->slabs, sizeof(void *));
        pool->slabs = slab;
        pool->slab_count++;
        pool->slab_bytes += bytes;
        pool->slab_cursor = slab + header;
        pool->blocks_left = blocks;
    }
    int32_t n = most < pool->blocks_left ? most : pool->blocks_left;
    uint8_t *run = pool->slab_cursor;
    pool->slab_cursor += size_t(n) * size_t(pool->block_size);
    pool->blocks_left -= n;
    *count = n;
    return run;
}

// pool_alloc with the pool's lock held by the caller.
static void *pool_alloc_held(block_pool *pool)
{
    if (pool->free_list) {
        void *block = pool->free_list;
        memcpy(&pool->free_list, block, sizeof(void *));
        return block;
    }
    int32_t count = 0;
    return pool_take_run_held(pool, 1, &count);
}

void *pool_alloc(block_pool *pool)
{
    lock_guard g(pool->lock);
    return pool_alloc_held(pool);
}

void *pool_alloc_zeroed(block_pool *pool)
{
    void *block = pool_alloc(pool);
    if (block) memset(block, 0, size_t(pool->block_size));
    return block;
}

void pool_free(block_pool *pool, void *block)
{
    if (!block) return;
    lock_guard g(pool->lock);
    memcpy(block, &pool->free_list, sizeof(void *));
    pool->free_list = block;
}

// ---- blocks a thread keeps at hand ----

namespace
{
constexpr int32_t cache_batch = 64;

void cache_push(pool_cache *cache, void *block)
{
    memcpy(block, &cache->free, sizeof(void *));
    cache->free = block;
    cache->count++;
}

void *cache_pop(pool_cache *cache)
{
    void *block = cache->free;
    memcpy(&cache->free, block, sizeof(void *));
    cache->count--;
    return block;
}

// Gives up to n kept blocks back to the pool.
void cache_give_back(block_pool *pool, pool_cache *cache, int32_t n)
{
    if (!cache->free) return;
    lock_guard g(pool->lock);
    for (int32_t i = 0; i < n && cache->free; i++) {
        void *block = cache_pop(cache);
        memcpy(block, &pool->free_list, sizeof(void *));
        pool->free_list = block;
    }
}

// A batch from the pool: released blocks when it has some, else a run of
// new ones. False when memory ran out.
[[gnu::noinline]] bool cache_take_batch(block_pool *pool, pool_cache *cache)
{
    lock_guard g(pool->lock);
    for (int32_t i = 0; i < cache_batch && pool->free_list; i++) {
        void *block = pool->free_list;
        memcpy(&pool->free_list, block, sizeof(void *));
        cache_push(cache, block);
    }
    if (cache->free) return true;
    int32_t count = 0;
    uint8_t *run = pool_take_run_held(pool, cache_batch, &count);
    if (!run) return false;
    cache->run = run;
    cache->run_end = run + size_t(count) * size_t(pool->block_size);
    return true;
}
} // namespace

void *pool_cache_alloc(block_pool *pool, pool_cache *cache)
{
    if (!cache->free && cache->run == cache->run_end && !cache_take_batch(pool, cache)) return nullptr;
    if (cache->free) return cache_pop(cache);
    void *block = cache->run;
    cache->run += pool->block_size;
    return block;
}

void pool_cache_free(block_pool *pool, pool_cache *cache, void *block)
{
    if (!block) return;
    cache_push(cache, block);
    if (cache->count > 2 * cache_batch) cache_give_back(pool, cache, cache_batch);
}

void pool_cache_release(block_pool *pool, pool_cache *cache)
{
    if (!pool) return;
    for (; cache->run < cache->run_end; cache->run += pool->block_size) cache_push(cache, cache->run);
    cache_give_back(pool, cache, cache->count);
}

// ---- pooled lists ----

namespace
{
block_pool *head_pool;
block_pool *node_pool;

// The nodes each thread keeps at hand (see pool_cache); a keeper that each
// thread makes when it first takes or keeps nodes gives them back when the
// thread ends.
constinit thread_local pool_cache nodes_at_hand = {};

struct node_keeper {
    bool made;
    ~node_keeper() { pool_cache_release(node_pool, &nodes_at_hand); }
};
thread_local node_keeper nodes_kept;

void give_node(list_node *n)
{
    // A thread that only lets nodes go gives them back when it ends too.
    if (nodes_at_hand.count == 0) nodes_kept.made = true;
    pool_cache_free(node_pool, &nodes_at_hand, n);
}

// A node holding the item, or null when memory ran out.
list_node *new_node(void *item)
{
    pool_cache &cache = nodes_at_hand;
    if (!cache.free && cache.run == cache.run_end) {
        list_pools_init();
        if (!node_pool) return nullptr;
        nodes_kept.made = true; // made on first use, so the thread's end gives the nodes back
    }
    auto *n = static_cast<list_node *>(pool_cache_alloc(node_pool, &cache));
    if (!n) return nullptr;
    n->item = item;
    n->next = nullptr;
    n->prev = nullptr;
    return n;
}

// The list's head, made for an empty list; null when memory ran out.
list_head *ensure_head(pooled_list *list)
{
    if (!*list) {
        list_pools_init();
        *list = head_pool ? static_cast<list_head *>(pool_alloc_zeroed(head_pool)) : nullptr;
    }
    return *list;
}

// ---- the index of a long list ----

// Lists shorter than this are searched by walking them.
constexpr int32_t list_index_least = 16;

void index_drop(list_head *h)
{
    item_index_free(&h->index);
    h->walked = 0;
    if (h->places == LIST_PLACES_REFUSED) h->places = LIST_PLACES_UNTRIED;
}

uint64_t node_place(const list_node *n)
{
    return uint64_t(reinterpret_cast<uintptr_t>(n));
}

// Enters a node just linked (the null item is searched by walking); false
// when memory ran out.
bool index_note(list_head *h, list_node *n)
{
    return !n->item || item_index_note(h->index, n->item, node_place(n));
}

// Builds the index of every node; the list goes on without one when memory
// ran out.
void index_build(list_head *h)
{
    h->index = item_index_new(uint32_t(h->count));
    for (list_node *n = h->first; n && h->index; n = n->next)
        if (!index_note(h, n)) index_drop(h);
}

// ---- the places items keep for a long list ----

list_place *(*places_of)(const void *item);
pthread_t places_thread;

// The list no longer finds its items through their places.
void places_drop(list_head *h)
{
    if (h->places != LIST_PLACES_KEPT) return;
    h->places = LIST_PLACES_REFUSED;
    for (list_node *n = h->first; n; n = n->next)
        if (list_place *p = places_of(n->item); p && p->head == h) *p = {};
}

// Makes every item keep its place in the list; false (nothing changed) when
// an item has none, or one that a list holds (this one too, for an item it
// holds twice).
bool places_build(list_head *h)
{
    h->places = LIST_PLACES_REFUSED;
    if (!places_of || !pthread_equal(pthread_self(), places_thread)) return false;
    h->places = LIST_PLACES_KEPT;
    for (list_node *n = h->first; n; n = n->next) {
        list_place *p = n->item ? places_of(n->item) : nullptr;
        if (!p || p->head) {
            places_drop(h); // the places given so far are taken back
            return false;
        }
        *p = {n, h};
    }
    return true;
}

// A node just linked into a list whose items keep places.
void places_note(list_head *h, list_node *n)
{
    list_place *p = n->item ? places_of(n->item) : nullptr;
    if (p && !p->head)
        *p = {n, h};
    else
        places_drop(h);
}

// A node about to be unlinked from a list whose items keep places.
void places_forget(list_node *n)
{
    if (list_place *p = places_of(n->item); p && p->node == n) *p = {};
}

// Takes a node about to be unlinked out of the index.
void index_forget(list_head *h, list_node *n)
{
    if (!h->index || !n->item) return;
    item_index_forget(h->index, n->item, [&](bool *more) {
        list_node *other = nullptr;
        for (list_node *m = h->first; m && !*more; m = m->next)
            if (m != n && m->item == n->item) {
                *more = other != nullptr;
                if (!other) other = m;
            }
        return other ? node_place(other) : 0;
    });
}

// A node holding the item, or null: through the index, else by walking the
// list (which builds the index once walks have cost as much as the list).
list_node *find_node(list_head *h, void *item)
{
    if (!h) return nullptr;
    if (h->places == LIST_PLACES_KEPT) {
        // Every item holds its place here; one that holds none here is not here.
        list_place *p = item ? places_of(item) : nullptr;
        return p && p->head == h ? p->node : nullptr;
    }
    if (h->index && item) {
        uint64_t place = item_index_find(h->index, item);
        return reinterpret_cast<list_node *>(uintptr_t(place & ~ITEM_INDEX_SEVERAL));
    }
    int32_t steps = 0;
    list_node *found = nullptr;
    for (list_node *n = h->first; n; n = n->next, steps++)
        if (n->item == item) {
            found = n;
            break;
        }
    if (item && h->count >= list_index_least) {
        h->walked = steps > INT32_MAX - h->walked ? INT32_MAX : h->walked + steps;
        if (!h->index && h->places == LIST_PLACES_UNTRIED && h->walked > h->count / 4) places_build(h);
        if (!h->index && h->places == LIST_PLACES_REFUSED && h->walked > h->count) index_build(h);
    }
    return found;
}

// Links a new node for the item at the start or the end; false (the list
// unchanged) when memory ran out.
bool link_new_node(pooled_list *list, void *item, bool at_end)
{
    list_node *n = new_node(item);
    list_head *h = n ? ensure_head(list) : nullptr;
    if (!h) {
        if (n) give_node(n);
        return false;
    }
    // The end it joins, the node's link towards that end, and back.
    list_node *&end = at_end ? h->last : h->first;
    list_node *&other_end = at_end ? h->first : h->last;
    (at_end ? n->prev : n->next) = end;
    if (end)
        (at_end ? end->next : end->prev) = n;
    else
        other_end = n;
    end = n;
    h->count++;
    if (h->index && !index_note(h, n)) index_drop(h); // memory ran out: walks find the nodes
    if (h->places == LIST_PLACES_KEPT) places_note(h, n);
    return true;
}

void unlink_node(pooled_list *list, list_node *n)
{
    list_head *h = *list;
    index_forget(h, n);
    if (h->places == LIST_PLACES_KEPT) places_forget(n);
    h->count--;
    if (n->prev)
        n->prev->next = n->next;
    else
        h->first = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        h->last = n->prev;
    give_node(n);
    if (!h->first) {
        index_drop(h);
        pool_free(head_pool, h);
        *list = nullptr;
    }
}

// Swaps the positions of two adjacent nodes a (before) and b (after).
void swap_adjacent(list_head *h, list_node *a, list_node *b)
{
    list_node *before = a->prev;
    list_node *after = b->next;
    if (before)
        before->next = b;
    else
        h->first = b;
    if (after)
        after->prev = a;
    else
        h->last = a;
    b->prev = before;
    b->next = a;
    a->prev = b;
    a->next = after;
}

} // namespace

namespace
{
// Bytes the item tables' slots take, and their cap (list_set_memory_limit).
size_t item_table_bytes;
size_t item_table_limit;

constexpr uint32_t item_table_first_capacity = 4;
constexpr size_t item_table_large_bytes = size_t(32) << 10;

// Slots of a large table are a mapping of their own (whole huge pages),
// which grows in place or moves without copying or clearing its pages.
bool item_table_mapped(uint32_t capacity)
{
    return size_t(capacity) * sizeof(void *) > item_table_large_bytes;
}

// The slots for `capacity` items, keeping the first `keep` of `items` (of
// `old_capacity` slots); null when memory ran out (items are then kept).
void **item_table_slots(void **items, uint32_t old_capacity, uint32_t capacity, uint32_t keep)
{
    size_t bytes = size_t(capacity) * sizeof(void *);
    if (!item_table_mapped(capacity)) return static_cast<void **>(realloc(items, bytes));
    // A mapping aligned to a huge page (huge pages back only aligned spans).
    void *room =
        mmap(nullptr, bytes + POOL_HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(room);
    uintptr_t aligned = (start + POOL_HUGE_PAGE - 1) & ~uintptr_t(POOL_HUGE_PAGE - 1);
    if (aligned > start) munmap(room, aligned - start);
    munmap(reinterpret_cast<void *>(aligned + bytes), start + POOL_HUGE_PAGE - aligned);
    void *made = reinterpret_cast<void *>(aligned);
    madvise(made, bytes, MADV_HUGEPAGE); // before the copy touches any page
    if (!item_table_mapped(old_capacity)) {
        memcpy(made, items, size_t(keep) * sizeof(void *));
        free(items);
        return static_cast<void **>(made);
    }
    // The old slots' pages move to the front of the new mapping, a mapping
    // of their own again: the whole span is advised once more.
    size_t old_bytes = size_t(old_capacity) * sizeof(void *);
    if (mremap(items, old_bytes, old_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, made) == MAP_FAILED) {
        munmap(made, bytes);
        return nullptr;
    }
    madvise(made, bytes, MADV_HUGEPAGE);
    return static_cast<void **>(made);
}

void table_index_drop(item_table *t)
{
    item_index_free(&t->index);
    t->walked = 0;
}

// Slot places are never 0, so that slot 0 has one too.
uint64_t slot_place(uint32_t at)
{
    return at | (uint64_t(1) << 32);
}

// Builds the index of every item; the table goes on without one when memory
// ran out.
void table_index_build(item_table *t)
{
    t->index = item_index_new(t->count);
    for (uint32_t i = t->begin; i < t->end && t->index; i++)
        if (t->items[i] && !item_index_note(t->index, t->items[i], slot_place(i))) table_index_drop(t);
}

// Takes slot at, whose item is going, out of the index.
void table_index_forget(item_table *t, uint32_t at)
{
    if (!t->index) return;
    item_index_forget(t->index, t->items[at], [&](bool *more) {
        uint32_t other = t->end;
        for (uint32_t i = t->begin; i < t->end && !*more; i++)
            if (i != at && t->items[i] == t->items[at]) {
                *more = other != t->end;
                if (other == t->end) other = i;
            }
        return other == t->end ? 0 : slot_place(other);
    });
}

void item_table_release(item_table **table)
{
    item_table *t = *table;
    table_index_drop(t);
    item_table_bytes -= size_t(t->capacity) * sizeof(void *);
    if (item_table_mapped(t->capacity))
        munmap(t->items, size_t(t->capacity) * sizeof(void *));
    else
        free(t->items);
    free(t);
    *table = nullptr;
}

// Moves the items to the front once most slots below `end` are empty, so
// that removals cost amortised constant time and the slots are used again.
void item_table_pack(item_table *t)
{
    uint32_t wasted = t->end - t->count - t->stale;
    if (wasted < 32 || wasted < t->count) return;
    uint32_t to = 0;
    for (uint32_t i = t->begin; i < t->end; i++)
        if (t->items[i]) t->items[to++] = t->items[i];
    memset(t->items + to, 0, size_t(t->end - to) * sizeof(void *));
    t->begin = 0;
    t->end = to;
    t->hint = 0;
    // The items moved: an index there was is made again for their new slots.
    if (t->index) {
        table_index_drop(t);
        table_index_build(t);
    }
}

// The slot of the item, or end when it is absent: through the index when
// there is one; else the newest item, then on from where the last removal
// was, then from the oldest up to there (items tend to go in the order they
// came, one after another or every so many, or in the reverse), which
// builds the index once walks have cost as much as the table.
uint32_t table_find(item_table *t, const void *item)
{
    if (t->index) {
        uint64_t place = item_index_find(t->index, item);
        if (!place) return t->end;
        if (!(place & ITEM_INDEX_SEVERAL)) return uint32_t(place);
    }
    uint32_t at = t->end - 1;
    uint32_t steps = 0;
    if (t->items[at] != item) {
        uint32_t from = t->hint > t->begin && t->hint < t->end ? t->hint : t->begin;
        at = from;
        while (at < t->end && t->items[at] != item) at++;
        steps = at - from;
        if (at == t->end) {
            at = t->begin;
            while (at < from && t->items[at] != item) at++;
            steps += at - t->begin;
            if (at == from) at = t->end;
        }
    }
    if (!t->index && t->count >= 16) {
        t->walked = steps > UINT32_MAX - t->walked ? UINT32_MAX : t->walked + steps;
        if (t->walked > t->count) table_index_build(t);
    }
    return at;
}
} // namespace

bool item_table_append(item_table **table, void *item)
{
    // Items counted gone that fill a good part of a full table make room
    // (their test stays right until the sweep, so sweeping early is the same).
    if (item_table *full = *table; full && full->end == full->capacity && full->stale > full->end / 4)
        item_table_sweep(table);
    item_table *t = *table;
    bool made = false;
    if (!t) {
        t = static_cast<item_table *>(calloc(1, sizeof(item_table)));
        if (!t) return false;
        made = true;
    }
    if (t->end == t->capacity) {
        uint32_t capacity = t->capacity ? t->capacity * 2 : item_table_first_capacity;
        // A large table takes whole huge pages: filling pages of the
        // ordinary size one by one costs a fault each.
        if (item_table_mapped(capacity) && size_t(capacity) * sizeof(void *) < POOL_HUGE_PAGE)
            capacity = uint32_t(POOL_HUGE_PAGE / sizeof(void *));
        size_t more = size_t(capacity - t->capacity) * sizeof(void *);
        bool refused =
            capacity <= t->capacity || (item_table_limit && item_table_bytes + more > item_table_limit);
        void **items = refused ? nullptr : item_table_slots(t->items, t->capacity, capacity, t->end);
        if (!items) {
            if (made) free(t);
            return false;
        }
        item_table_bytes += more;
        t->items = items;
        t->capacity = capacity;
    }
    t->items[t->end++] = item;
    t->count++;
    // Memory ran out: walks find it.
    if (t->index && !item_index_note(t->index, item, slot_place(t->end - 1))) table_index_drop(t);
    *table = t;
    return true;
}

bool item_table_remove(item_table **table, const void *item)
{
    item_table *t = *table;
    if (!t || !item) return false;
    uint32_t at = table_find(t, item);
    if (at == t->end || (t->stale && t->gone(item))) return false;
    table_index_forget(t, at);
    t->items[at] = nullptr;
    t->hint = at;
    if (--t->count == 0 && t->stale == 0) {
        item_table_release(table);
        return true;
    }
    while (!t->items[t->end - 1]) t->end--;
    while (!t->items[t->begin]) t->begin++;
    item_table_pack(t);
    return true;
}

bool item_table_contains(const item_table *table, const void *item)
{
    if (!table || !item || (table->stale && table->gone(item))) return false;
    if (table->index) return item_index_find(table->index, item) != 0;
    for (uint32_t i = table->begin; i < table->end; i++)
        if (table->items[i] == item) return true;
    return false;
}

bool item_table_forget_later(item_table **table, bool (*gone)(const void *item))
{
    item_table *t = *table;
    if (!t || t->count == 0) return false;
    if (--t->count == 0) { // every item left is gone: nothing to sweep
        item_table_release(table);
        return false;
    }
    t->gone = gone;
    return t->stale++ == 0;
}

void item_table_sweep(item_table **table)
{
    item_table *t = *table;
    if (!t || t->stale == 0) return;
    uint32_t to = 0;
    for (uint32_t i = t->begin; i < t->end; i++)
        if (void *item = t->items[i]; item && !t->gone(item)) t->items[to++] = item;
    memset(t->items + to, 0, size_t(t->end - to) * sizeof(void *));
    t->begin = 0;
    t->end = to;
    t->hint = 0;
    t->stale = 0;
    t->gone = nullptr;
    t->count = to; // what is left is what was counted
    if (to == 0) {
        item_table_release(table);
        return;
    }
    // The items moved: the index is filled again in the memory it has.
    if (t->index) {
        address_map_clear(t->index);
        for (uint32_t i = 0; i < to && t->index; i++)
            if (!item_index_note(t->index, t->items[i], slot_place(i))) table_index_drop(t);
    }
}

int32_t item_table_count(const item_table *table)
{
    return table ? int32_t(table->count) : 0;
}

void list_pools_init()
{
    if (!head_pool) head_pool = pool_create(int32_t(sizeof(list_head)));
    if (!node_pool) {
        // Lists of many objects are common: nodes take whole huge pages
        // after the first slab.
        node_pool = pool_create(int32_t(sizeof(list_node)));
        pool_grow_to_huge(node_pool);
    }
}

void list_set_place_provider(list_place *(*place_of)(const void *item))
{
    places_of = place_of;
    places_thread = pthread_self();
}

void list_set_memory_limit(size_t bytes)
{
    list_pools_init();
    item_table_limit = bytes;
    for (block_pool *pool : {head_pool, node_pool}) {
        if (!pool) continue;
        lock_guard g(pool->lock);
        pool->limit = bytes;
    }
}

size_t list_memory_in_use()
{
    list_pools_init();
    size_t bytes = 0;
    for (block_pool *pool : {head_pool, node_pool}) {
        if (!pool) continue;
        lock_guard g(pool->lock);
        bytes += pool->slab_bytes;
    }
    return bytes + item_table_bytes;
}

bool list_append(pooled_list *list, void *item)
{
    return link_new_node(list, item, true);
}

bool list_prepend(pooled_list *list, void *item)
{
    return link_new_node(list, item, false);
}

bool list_remove(pooled_list *list, void *item)
{
    list_head *h = *list;
    if (!h) return false;
    list_node *n = nullptr;
    if (h->first && h->first->item == item)
        n = h->first;
    else if (h->last && h->last->item == item)
        n = h->last;
    else
        n = find_node(h, item);
    if (!n) return false;
    unlink_node(list, n);
    return true;
}

void list_clear(pooled_list *list)
{
    list_head *h = *list;
    if (!h) return;
    places_drop(h);
    for (list_node *n = h->first; n;) {
        list_node *next = n->next;
        give_node(n);
        n = next;
    }
    index_drop(h);
    pool_free(head_pool, h);
    *list = nullptr;
}

bool list_contains(pooled_list list, void *item)
{
    return find_node(list, item) != nullptr;
}

void list_append_all(pooled_list *dest, pooled_list source)
{
    // Snapshot the end first, so appending a list to itself terminates.
    list_node *last = source ? source->last : nullptr;
    for (list_node *n = source ? source->first : nullptr; n; n = n->next) {
        if (!list_append(dest, n->item)) return; // memory ran out
        if (n == last) break;
    }
}

list_node *list_move_forward(pooled_list *list, void *item)
{
    list_head *h = *list;
    if (!h || !h->first || !h->last) return h ? h->first : nullptr;
    list_node *n = find_node(h, item);
    if (!n) return nullptr;
    if (n->prev) swap_adjacent(h, n->prev, n);
    return n;
}

list_node *list_move_back(pooled_list *list, void *item)
{
    list_head *h = *list;
    if (!h || !h->first || !h->last) return h ? h->first : nullptr;
    list_node *n = find_node(h, item);
    if (!n) return nullptr;
    if (n->next) swap_adjacent(h, n, n->next);
    return n;
}

int32_t list_count(pooled_list list)
{
    return list ? list->count : 0;
}

// ---- growable arrays ----

void dynamic_array_reserve(dynamic_array *array, int32_t capacity, size_t element_size)
{
    if (capacity < 0) capacity = 0;
    void *data = capacity ? malloc(size_t(capacity) * element_size) : nullptr;
    int32_t keep = array->count < capacity ? array->count : capacity;
    if (keep > 0) memcpy(data, array->data, size_t(keep) * element_size);
    free(array->data);
    array->data = data;
    array->capacity = capacity;
    array->count = keep;
}

void dynamic_array_push(dynamic_array *array, const void *element, size_t element_size)
{
    if (array->count + 1 > array->capacity) {
        int32_t count = array->count;
        dynamic_array_reserve(array, 2 * count + 1, element_size);
    }
    memcpy(static_cast<uint8_t *>(array->data) + size_t(array->count) * element_size, element, element_size);
    array->count++;
}

void ptr_array_push(dynamic_array *array, void *pointer)
{
    dynamic_array_push(array, &pointer, sizeof pointer);
}

void ptr_array_remove_at(dynamic_array *array, int32_t index)
{
    if (index < 0 || index >= array->count) return;
    void **data = ptr_array_data(array);
    memmove(data + index, data + index + 1, size_t(array->count - index - 1) * sizeof(void *));
    array->count--;
}

void ptr_array_remove(dynamic_array *array, void *pointer)
{
    void **data = ptr_array_data(array);
    for (int32_t i = array->count - 1; i >= 0; i--) {
        if (data[i] == pointer) {
            ptr_array_remove_at(array, i);
            return;
        }
    }
}

void ptr_array_reserve(dynamic_array *array, int32_t capacity)
{
    dynamic_array_reserve(array, capacity, sizeof(void *));
}

void dynamic_array_release(dynamic_array *array)
{
    if (!array->owns) return;
    free(array->data);
    array->data = nullptr;
    array->capacity = 0;
    array->count = 0;
}

// ---- scratch buffer ----

namespace
{
size_t scratch_size;
void *scratch_data;
} // namespace

void *scratch_buffer(size_t n)
{
    if (n > scratch_size) {
        void *grown = realloc(scratch_data, n);
        if (!grown) return nullptr;
        scratch_data = grown;
        scratch_size = n;
    }
    return scratch_data;
}

void *scratch_buffer_zeroed(size_t n, size_t m)
{
    void *p = scratch_buffer(n * m);
    if (p) memset(p, 0, n * m);
    return p;
}
