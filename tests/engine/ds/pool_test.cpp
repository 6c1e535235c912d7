#include "engine/ds/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

TEST(Pool, SmallestBlockHoldsAPointer)
{
    for (int size : {0, 2, 4, 7}) {
        block_pool *pool = pool_create(size);
        EXPECT_EQ(pool_block_size(pool), int32_t(sizeof(void *))) << size;
    }
    EXPECT_EQ(pool_block_size(pool_create(20)), 24);
}

TEST(Pool, NewSlabEvery256BlocksAndFreedBlocksComeFirst)
{
    block_pool *pool = pool_create(16);
    std::vector<char *> blocks;
    for (int i = 0; i < 256; i++) blocks.push_back(static_cast<char *>(pool_alloc(pool)));
    EXPECT_EQ(pool_slab_count(pool), 1);
    // Blocks of one slab are adjacent and distinct.
    for (int i = 1; i < 256; i++) EXPECT_EQ(blocks[i] - blocks[i - 1], 16);

    pool_free(pool, blocks[10]);
    EXPECT_EQ(pool_alloc(pool), blocks[10]);
    EXPECT_EQ(pool_slab_count(pool), 1);

    void *b257 = pool_alloc(pool);
    EXPECT_EQ(pool_slab_count(pool), 2);
    for (char *b : blocks) EXPECT_NE(b257, b);

    // Last freed is given first.
    pool_free(pool, blocks[3]);
    pool_free(pool, blocks[7]);
    EXPECT_EQ(pool_alloc(pool), blocks[7]);
    EXPECT_EQ(pool_alloc(pool), blocks[3]);
    pool_free(pool, nullptr);
}

TEST(Pool, LaterSlabsGrowUpToAHugePage)
{
    // Blocks per slab, slab after slab: doubling until a slab would pass a
    // huge page, which a full slab then fills (never below the first 256).
    struct growth_case {
        int32_t block_size;
        std::vector<int32_t> blocks;
    };
    const int32_t huge_4096 = int32_t((POOL_HUGE_PAGE - 16) / 4096);
    const growth_case cases[] = {
        {16, {256, 512, 1024, 2048, 4096}},
        {4096, {256, huge_4096, huge_4096}},
        {16384, {256, 256, 256}},
    };
    for (const growth_case &c : cases) {
        block_pool *pool = pool_create(c.block_size);
        for (size_t slab = 0; slab < c.blocks.size(); slab++) {
            char *first = static_cast<char *>(pool_alloc(pool));
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(pool_slab_count(pool), int32_t(slab + 1)) << c.block_size;
            for (int32_t i = 1; i < c.blocks[slab]; i++) {
                char *b = static_cast<char *>(pool_alloc(pool));
                ASSERT_EQ(b - first, ptrdiff_t(i) * c.block_size) << c.block_size << " slab " << slab;
            }
            EXPECT_EQ(pool_slab_count(pool), int32_t(slab + 1)) << c.block_size;
        }
    }
}

TEST(Pool, AlignedPoolsStartEveryBlockOnTheAlignment)
{
    // The size rounds up to the alignment; blocks of every slab (the first
    // ones of a run, the cache's and the freed ones handed out again) start
    // on it and are whole, distinct and writable.
    struct aligned_case {
        int32_t block_size, alignment, rounded;
    } cases[] = {{40, 64, 64}, {64, 64, 64}, {100, 64, 128}, {24, 32, 32}, {8, 4, 8}};
    for (const aligned_case &c : cases) {
        block_pool *pool = pool_create_aligned(c.block_size, c.alignment);
        EXPECT_EQ(pool_block_size(pool), c.rounded) << c.block_size;
        pool_cache cache = {};
        std::vector<unsigned char *> blocks;
        for (int i = 0; i < 2000; i++) {
            void *b = i % 3 ? pool_cache_alloc(pool, &cache) : pool_alloc(pool);
            ASSERT_NE(b, nullptr);
            blocks.push_back(static_cast<unsigned char *>(b));
            memset(b, i & 0xFF, size_t(c.rounded));
        }
        EXPECT_GT(pool_slab_count(pool), 2) << c.block_size;
        for (size_t i = 0; i < blocks.size(); i++) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % uintptr_t(c.alignment), 0u) << c.block_size;
            EXPECT_EQ(blocks[i][c.rounded - 1], i & 0xFF) << c.block_size;
        }
        std::vector<unsigned char *> sorted = blocks;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 1; i < sorted.size(); i++) EXPECT_GE(sorted[i] - sorted[i - 1], c.rounded);
        for (size_t i = 0; i < blocks.size(); i += 2) pool_cache_free(pool, &cache, blocks[i]);
        for (size_t i = 0; i < blocks.size(); i += 2) {
            void *again = pool_cache_alloc(pool, &cache);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(again) % uintptr_t(c.alignment), 0u) << c.block_size;
        }
        pool_cache_release(pool, &cache);
    }
}

TEST(Pool, SlabMemoryIsAlignedAndWritable)
{
    const size_t sizes[] = {1, 4096, POOL_HUGE_PAGE - 1, POOL_HUGE_PAGE, POOL_HUGE_PAGE * 2 + 5};
    for (size_t alignment : {size_t(64), size_t(1) << 16})
        for (size_t bytes : sizes) {
            auto *m = static_cast<unsigned char *>(pool_slab_memory(alignment, bytes));
            ASSERT_NE(m, nullptr) << bytes;
            size_t expected = bytes >= POOL_HUGE_PAGE ? POOL_HUGE_PAGE : alignment;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % expected, 0u) << bytes;
            memset(m, 0x5A, bytes);
            EXPECT_EQ(m[bytes - 1], 0x5A);
            free(m);
        }
}

TEST(Pool, ZeroedBlocks)
{
    block_pool *pool = pool_create(40);
    auto *b = static_cast<unsigned char *>(pool_alloc(pool));
    memset(b, 0xAB, 40);
    pool_free(pool, b);
    auto *z = static_cast<unsigned char *>(pool_alloc_zeroed(pool));
    ASSERT_EQ(z, b);
    for (int i = 0; i < 40; i++) EXPECT_EQ(z[i], 0);
}

// Blocks kept at hand by threads: every block handed out is distinct and
// writable while held, whichever cache or pool_free it goes back through,
// and a released cache's blocks are the pool's again.
TEST(Pool, CachesOfManyThreadsHandOutEachBlockOnce)
{
    constexpr int threads = 4, rounds = 3;
    const int held_counts[] = {1, 63, 64, 65, 200, 1000};
    block_pool *pool = pool_create(24);
    std::vector<std::vector<void *>> kept(threads);
    auto work = [&](int t) {
        pool_cache cache = {};
        for (int round = 0; round < rounds; round++)
            for (int held : held_counts) {
                std::vector<uint64_t *> blocks;
                for (int i = 0; i < held; i++) {
                    auto *b = static_cast<uint64_t *>(pool_cache_alloc(pool, &cache));
                    ASSERT_NE(b, nullptr);
                    b[0] = b[1] = b[2] = uint64_t(t) << 32 | uint64_t(i);
                    blocks.push_back(b);
                }
                for (int i = 0; i < held; i++)
                    ASSERT_EQ(blocks[size_t(i)][2], uint64_t(t) << 32 | uint64_t(i)) << t << " " << held;
                // Half through the cache, a quarter through the pool's lock;
                // the rest stays held across the round.
                for (int i = 0; i < held; i++) {
                    if (i % 4 < 2)
                        pool_cache_free(pool, &cache, blocks[size_t(i)]);
                    else if (i % 4 == 2)
                        pool_free(pool, blocks[size_t(i)]);
                    else
                        kept[size_t(t)].push_back(blocks[size_t(i)]);
                }
            }
        pool_cache_release(pool, &cache);
        EXPECT_EQ(cache.free, nullptr);
        EXPECT_EQ(cache.run, cache.run_end);
    };
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) running.emplace_back(work, t);
    for (std::thread &th : running) th.join();
    std::vector<void *> all;
    for (const std::vector<void *> &k : kept) all.insert(all.end(), k.begin(), k.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a block held twice";
    for (void *b : all) pool_free(pool, b);
    // Every block went back: the pool hands them out again before new ones.
    int32_t slabs = pool_slab_count(pool);
    for (size_t i = 0; i < all.size(); i++) ASSERT_NE(pool_alloc(pool), nullptr);
    EXPECT_EQ(pool_slab_count(pool), slabs);
}

namespace
{
std::vector<intptr_t> items(pooled_list list)
{
    std::vector<intptr_t> out;
    for (list_node *n = list ? list->first : nullptr; n; n = n->next) out.push_back(intptr_t(n->item));
    // The back links must agree with the forward ones.
    std::vector<intptr_t> back;
    for (list_node *n = list ? list->last : nullptr; n; n = n->prev) back.push_back(intptr_t(n->item));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(out, back);
    return out;
}
void *item(intptr_t v)
{
    return reinterpret_cast<void *>(v);
}
} // namespace

TEST(PooledList, AppendPrependRemoveAtHeadTailAndMiddle)
{
    pooled_list list = nullptr;
    list_append(&list, item(2));
    ASSERT_NE(list, nullptr);
    list_append(&list, item(3));
    list_prepend(&list, item(1));
    list_append(&list, item(4));
    EXPECT_EQ(items(list), (std::vector<intptr_t>{1, 2, 3, 4}));
    EXPECT_EQ(list_count(list), 4);

    EXPECT_TRUE(list_remove(&list, item(2))); // middle
    EXPECT_EQ(items(list), (std::vector<intptr_t>{1, 3, 4}));
    EXPECT_TRUE(list_remove(&list, item(1))); // head
    EXPECT_TRUE(list_remove(&list, item(4))); // tail
    EXPECT_EQ(items(list), (std::vector<intptr_t>{3}));
    EXPECT_FALSE(list_remove(&list, item(9)));
    EXPECT_TRUE(list_contains(list, item(3)));
    EXPECT_FALSE(list_contains(list, item(4)));

    EXPECT_TRUE(list_remove(&list, item(3)));
    EXPECT_EQ(list, nullptr); // the head goes with the last node
    EXPECT_FALSE(list_remove(&list, item(3)));
}

TEST(PooledList, RemoveTakesOneOfDuplicates)
{
    pooled_list list = nullptr;
    for (intptr_t v : {5, 6, 5, 7}) list_append(&list, item(v));
    EXPECT_TRUE(list_remove(&list, item(5)));
    EXPECT_EQ(items(list), (std::vector<intptr_t>{6, 5, 7}));
    list_clear(&list);
    EXPECT_EQ(list, nullptr);
}

// Long lists searched often answer through an index: removals in every
// order, duplicates, moves, contains and counts agree with a plain model
// of the list, for lists short and long, with the null item among them.
TEST(PooledList, LongListsKeepOrderThroughManySearches)
{
    struct pattern {
        const char *what;
        int length;
        int stride; // removal order: every stride-th item, cyclically
        int duplicate_every;
    };
    const pattern patterns[] = {
        {"short", 10, 3, 0},
        {"long, scattered removals", 1200, 7, 0},
        {"long with duplicates", 800, 11, 5},
        {"long, removed from the back", 600, -1, 0},
    };
    for (const pattern &p : patterns) {
        pooled_list list = nullptr;
        std::deque<intptr_t> model;
        for (int i = 0; i < p.length; i++) {
            intptr_t v = p.duplicate_every && i % p.duplicate_every == 4 ? i - 4 + 1 : i + 1;
            ASSERT_TRUE(list_append(&list, item(v)));
            model.push_back(v);
        }
        ASSERT_TRUE(list_prepend(&list, nullptr));
        model.push_front(0);
        std::vector<intptr_t> order;
        for (int i = 0; i < p.length; i++)
            order.push_back(p.stride < 0 ? p.length - i : intptr_t((int64_t(i) * p.stride) % p.length) + 1);
        for (size_t step = 0; step < order.size(); step++) {
            intptr_t v = order[step];
            auto at = std::find(model.begin(), model.end(), v);
            ASSERT_EQ(list_contains(list, item(v)), at != model.end()) << p.what << " " << v;
            bool removed = list_remove(&list, item(v));
            ASSERT_EQ(removed, at != model.end()) << p.what << " " << v;
            if (!removed) continue;
            // Which of several equal items goes is not said: take the model's
            // one from where the list changed.
            bool several = std::count(model.begin(), model.end(), v) > 1;
            bool check = several || step % 97 == 0 || model.size() < 20;
            std::vector<intptr_t> now = check ? items(list) : std::vector<intptr_t>{};
            if (several) {
                for (size_t i = 0; i < model.size(); i++)
                    if (i >= now.size() || now[i] != model[i]) {
                        ASSERT_EQ(model[i], v) << p.what;
                        model.erase(model.begin() + long(i));
                        break;
                    }
            } else {
                model.erase(at);
            }
            if (check) {
                ASSERT_EQ(now, std::vector<intptr_t>(model.begin(), model.end()))
                    << p.what << " step " << step;
            }
            ASSERT_EQ(list_count(list), int32_t(model.size())) << p.what;
            if (step % 50 == 0 && model.size() > 3) {
                // A move keeps the items, the index finding the moved one.
                intptr_t moved = model[model.size() / 2];
                ASSERT_NE(list_move_forward(&list, item(moved)), nullptr) << p.what;
                ASSERT_NE(list_move_back(&list, item(moved)), nullptr) << p.what;
                ASSERT_EQ(items(list), std::vector<intptr_t>(model.begin(), model.end())) << p.what;
            }
        }
        EXPECT_EQ(items(list), std::vector<intptr_t>(model.begin(), model.end())) << p.what;
        EXPECT_TRUE(list_contains(list, nullptr)) << p.what;
        list_clear(&list);
        EXPECT_EQ(list, nullptr);
    }
}

// Items that keep their places (values 1..999 here; others have none): a
// long list searched in a scattered order finds them through the places,
// which follow every change; an item without a place, one held twice or
// one another list holds makes the list give them up, and it goes on with
// its index.
namespace
{
std::vector<list_place> test_places(1000);
list_place *test_place_of(const void *item)
{
    auto v = intptr_t(item);
    return v >= 1 && v < intptr_t(test_places.size()) ? &test_places[size_t(v)] : nullptr;
}
} // namespace

TEST(PooledList, ItemsFoundThroughThePlacesTheyKeep)
{
    list_set_place_provider(test_place_of);
    struct joiner_case {
        const char *what;
        intptr_t joiner; // appended once the places serve; 0: none
        int8_t after;    // the list's places then
    };
    const joiner_case cases[] = {
        {"places kept", 0, LIST_PLACES_KEPT},
        {"an item without a place", 5000, LIST_PLACES_REFUSED},
        {"an item held twice", 950, LIST_PLACES_REFUSED},
    };
    for (const joiner_case &c : cases) {
        pooled_list list = nullptr, other = nullptr;
        std::deque<intptr_t> model;
        for (intptr_t v = 1; v < 600; v++) {
            ASSERT_TRUE(list_append(&list, item(v)));
            model.push_back(v);
        }
        ASSERT_TRUE(list_append(&other, item(900))); // a short list: walked, never placed
        for (int step = 0; step < 100; step++) {
            intptr_t v = intptr_t((step * 37) % 599) + 1;
            auto at = std::find(model.begin(), model.end(), v);
            ASSERT_EQ(list_remove(&list, item(v)), at != model.end()) << c.what;
            if (at != model.end()) model.erase(at);
        }
        ASSERT_EQ(list->places, LIST_PLACES_KEPT) << c.what;
        for (intptr_t v = 1; v < 600; v++) {
            bool in = std::find(model.begin(), model.end(), v) != model.end();
            EXPECT_EQ(test_places[size_t(v)].head, in ? list : nullptr) << c.what << " " << v;
            if (in) {
                EXPECT_EQ(test_places[size_t(v)].node->item, item(v)) << c.what;
            }
        }
        ASSERT_TRUE(list_prepend(&list, item(950)));
        model.push_front(950);
        if (c.joiner) {
            ASSERT_TRUE(list_append(&list, item(c.joiner)));
            model.push_back(c.joiner);
        }
        EXPECT_EQ(list->places, c.after) << c.what;
        // Searches, moves and removals agree with the model either way.
        intptr_t moved = model[model.size() / 2];
        ASSERT_NE(list_move_forward(&list, item(moved)), nullptr);
        ASSERT_NE(list_move_back(&list, item(moved)), nullptr);
        EXPECT_FALSE(list_contains(list, item(900))) << c.what;
        EXPECT_TRUE(list_contains(other, item(900))) << c.what;
        for (int step = 0; step < 300; step++) {
            intptr_t v = intptr_t((step * 11) % 599) + 1;
            auto at = std::find(model.begin(), model.end(), v);
            ASSERT_EQ(list_contains(list, item(v)), at != model.end()) << c.what << " " << v;
            ASSERT_EQ(list_remove(&list, item(v)), at != model.end()) << c.what << " " << v;
            if (at != model.end()) model.erase(at);
        }
        EXPECT_EQ(items(list), std::vector<intptr_t>(model.begin(), model.end())) << c.what;
        list_clear(&list);
        list_clear(&other);
        for (const list_place &p : test_places) EXPECT_EQ(p.head, nullptr) << c.what;
    }
    // Items another list keeps places for: this one searches its own way.
    pooled_list first = nullptr, second = nullptr;
    for (intptr_t v = 1; v < 400; v++) {
        ASSERT_TRUE(list_append(&first, item(v)));
        ASSERT_TRUE(list_append(&second, item(v)));
    }
    for (intptr_t v = 200; v < 260; v++) {
        ASSERT_TRUE(list_remove(&first, item(v)));
        ASSERT_TRUE(list_remove(&second, item(v)));
    }
    EXPECT_EQ(first->places, LIST_PLACES_KEPT);
    EXPECT_EQ(second->places, LIST_PLACES_REFUSED);
    EXPECT_EQ(list_count(first), 339);
    EXPECT_EQ(list_count(second), 339);
    EXPECT_TRUE(list_contains(second, item(300)));
    EXPECT_FALSE(list_contains(second, item(230)));
    list_clear(&first);
    list_clear(&second);
    list_set_place_provider(nullptr);
}

TEST(PooledList, MoveForwardAndBack)
{
    struct move_case {
        bool forward;
        intptr_t item;
        std::vector<intptr_t> after;
        bool found;
    };
    const move_case cases[] = {
        {true, 1, {1, 2, 3}, true},  // already first: unchanged
        {true, 2, {2, 1, 3}, true},  // second becomes first
        {true, 3, {1, 3, 2}, true},  // last moves up one
        {false, 1, {2, 1, 3}, true}, // first moves down one
        {false, 3, {1, 2, 3}, true}, // already last: unchanged
        {true, 9, {1, 2, 3}, false}, // absent
        {false, 9, {1, 2, 3}, false},
    };
    for (const move_case &c : cases) {
        pooled_list list = nullptr;
        for (intptr_t v : {1, 2, 3}) list_append(&list, item(v));
        list_node *n =
            c.forward ? list_move_forward(&list, item(c.item)) : list_move_back(&list, item(c.item));
        EXPECT_EQ(items(list), c.after) << c.forward << " " << c.item;
        if (c.found) {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(intptr_t(n->item), c.item);
        } else {
            EXPECT_EQ(n, nullptr);
        }
        list_clear(&list);
    }
}

TEST(PooledList, AppendAllKeepsOrderEvenOntoItself)
{
    pooled_list a = nullptr, b = nullptr;
    list_append(&a, item(1));
    for (intptr_t v : {2, 3}) list_append(&b, item(v));
    list_append_all(&a, b);
    EXPECT_EQ(items(a), (std::vector<intptr_t>{1, 2, 3}));
    list_append_all(&a, a);
    EXPECT_EQ(items(a), (std::vector<intptr_t>{1, 2, 3, 1, 2, 3}));
    list_append_all(&a, nullptr);
    EXPECT_EQ(list_count(a), 6);
    list_clear(&a);
    list_clear(&b);
}

TEST(PooledList, ListsOfManyThreadsStayWhole)
{
    // Each thread builds and trims its own lists, nodes passing between the
    // threads' caches and the shared pool in batches; a thread that ends
    // hands its nodes back, and every list keeps exactly its own items.
    constexpr int threads = 4, per_thread = 5000;
    std::vector<pooled_list> lists(threads, nullptr);
    auto work = [&lists](int t) {
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < per_thread; i++) list_append(&lists[size_t(t)], item(t * per_thread + i + 1));
            for (int i = 0; i < per_thread; i += 2)
                EXPECT_TRUE(list_remove(&lists[size_t(t)], item(t * per_thread + i + 1)));
            if (round < 2) list_clear(&lists[size_t(t)]);
        }
    };
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) running.emplace_back(work, t);
    for (std::thread &r : running) r.join();
    for (int t = 0; t < threads; t++) {
        std::vector<intptr_t> expected;
        for (int i = 1; i < per_thread; i += 2) expected.push_back(t * per_thread + i + 1);
        EXPECT_EQ(items(lists[size_t(t)]), expected) << t;
        list_clear(&lists[size_t(t)]);
    }
}

TEST(PooledList, ChangesWithoutMemoryLeaveTheListsAsTheyWere)
{
    // No slab may be added: once the nodes at hand are used up, appending
    // and prepending answer false and change nothing; a node let go serves
    // the next change, and with the limit lifted every change works again.
    pooled_list list = nullptr, fresh = nullptr, copy = nullptr;
    list_append(&list, item(1));
    list_set_memory_limit(list_memory_in_use());
    std::deque<intptr_t> accepted{1};
    bool refused = false;
    for (intptr_t v = 2; v < 1000000 && !refused; v++) {
        bool at_end = v % 2 == 0;
        refused = !(at_end ? list_append(&list, item(v)) : list_prepend(&list, item(v)));
        if (!refused) at_end ? accepted.push_back(v) : accepted.push_front(v);
    }
    ASSERT_TRUE(refused);
    std::vector<intptr_t> expected(accepted.begin(), accepted.end());
    EXPECT_EQ(items(list), expected);
    struct change_case {
        const char *what;
        bool (*change)(pooled_list *, void *);
    };
    const change_case changes[] = {{"append", list_append}, {"prepend", list_prepend}};
    for (const change_case &c : changes) {
        EXPECT_FALSE(c.change(&list, item(-1))) << c.what;
        EXPECT_FALSE(c.change(&fresh, item(-1))) << c.what;
        EXPECT_EQ(fresh, nullptr) << c.what; // an empty list stays without a head
    }
    EXPECT_EQ(items(list), expected);
    list_append_all(&copy, list); // stops where memory ran out
    EXPECT_EQ(copy, nullptr);

    ASSERT_TRUE(list_remove(&list, item(expected.back())));
    expected.pop_back();
    EXPECT_TRUE(list_append(&list, item(-2)));
    expected.push_back(-2);
    EXPECT_FALSE(list_append(&list, item(-3)));
    EXPECT_EQ(items(list), expected);

    list_set_memory_limit(0);
    for (const change_case &c : changes) EXPECT_TRUE(c.change(&fresh, item(7))) << c.what;
    EXPECT_EQ(items(fresh), (std::vector<intptr_t>{7, 7}));
    list_append_all(&copy, list);
    EXPECT_EQ(items(copy), expected);
    for (pooled_list *l : {&list, &fresh, &copy}) list_clear(l);
}

namespace
{
std::vector<intptr_t> table_items(const item_table *table)
{
    std::vector<intptr_t> out;
    item_table_each(table, [&](void *v) { out.push_back(intptr_t(v)); });
    EXPECT_EQ(int32_t(out.size()), item_table_count(table));
    return out;
}
} // namespace

TEST(ItemTable, RemovalsInEveryOrderKeepTheRestInOrder)
{
    // 1000 items, then removals from the front, from the back, every third
    // one and at random: what is left is always the appended order without
    // the removed ones, through the packing of empty slots; appending goes
    // on at the end, and the table is gone once it holds nothing.
    struct order_case {
        const char *what;
        std::vector<intptr_t> (*order)(int32_t n);
    };
    const order_case orders[] = {
        {"front",
         [](int32_t n) {
             std::vector<intptr_t> v;
             for (int32_t i = 1; i <= n; i++) v.push_back(i);
             return v;
         }},
        {"back",
         [](int32_t n) {
             std::vector<intptr_t> v;
             for (int32_t i = n; i >= 1; i--) v.push_back(i);
             return v;
         }},
        {"every third, then the rest",
         [](int32_t n) {
             std::vector<intptr_t> v;
             for (int32_t i = 3; i <= n; i += 3) v.push_back(i);
             for (int32_t i = 1; i <= n; i++)
                 if (i % 3) v.push_back(i);
             return v;
         }},
        {"shuffled",
         [](int32_t n) {
             std::vector<intptr_t> v;
             for (int32_t i = 1; i <= n; i++) v.push_back(i);
             uint32_t seed = 12345;
             for (size_t i = v.size() - 1; i > 0; i--) {
                 seed = seed * 1103515245u + 12345u;
                 std::swap(v[i], v[(seed >> 8) % (i + 1)]);
             }
             return v;
         }},
    };
    constexpr int32_t n = 1000;
    for (const order_case &c : orders) {
        item_table *table = nullptr;
        std::vector<intptr_t> expected;
        for (intptr_t v = 1; v <= n; v++) {
            ASSERT_TRUE(item_table_append(&table, item(v)));
            expected.push_back(v);
        }
        std::vector<intptr_t> removals = c.order(n);
        for (size_t k = 0; k < removals.size(); k++) {
            intptr_t v = removals[k];
            EXPECT_TRUE(item_table_contains(table, item(v))) << c.what;
            ASSERT_TRUE(item_table_remove(&table, item(v))) << c.what;
            EXPECT_FALSE(item_table_remove(&table, item(v))) << c.what;
            EXPECT_FALSE(item_table_contains(table, item(v))) << c.what;
            expected.erase(std::find(expected.begin(), expected.end(), v));
            if (k % 97 == 0 || expected.size() < 40) {
                ASSERT_EQ(table_items(table), expected) << c.what << " " << k;
            }
            if (k == removals.size() / 2) {
                // Appending in the middle of the removals goes to the end.
                ASSERT_TRUE(item_table_append(&table, item(-1)));
                ASSERT_TRUE(item_table_remove(&table, item(-1)));
            }
        }
        EXPECT_EQ(table, nullptr) << c.what;
        EXPECT_EQ(item_table_count(table), 0);
    }

    // An item appended twice to a long table searched in a scattered order
    // is removed twice, the other items staying in order.
    item_table *table = nullptr;
    std::vector<intptr_t> expected;
    for (intptr_t v = 1; v <= 300; v++) {
        intptr_t x = v % 50 == 0 ? 7 : v;
        ASSERT_TRUE(item_table_append(&table, item(x)));
        expected.push_back(x);
    }
    for (intptr_t v = 299; v > 1; v -= 37) {
        if (v % 50 == 0 || v == 7) continue;
        ASSERT_TRUE(item_table_remove(&table, item(v))) << v;
        expected.erase(std::find(expected.begin(), expected.end(), v));
    }
    // Which copy goes is not said: the copies left are counted.
    auto without_sevens = [](std::vector<intptr_t> v) {
        v.erase(std::remove(v.begin(), v.end(), 7), v.end());
        return v;
    };
    for (int copies = int(std::count(expected.begin(), expected.end(), 7)); copies > 0; copies--) {
        EXPECT_TRUE(item_table_contains(table, item(7)));
        ASSERT_TRUE(item_table_remove(&table, item(7))) << copies;
        std::vector<intptr_t> now = table_items(table);
        EXPECT_EQ(std::count(now.begin(), now.end(), 7), copies - 1);
        EXPECT_EQ(without_sevens(now), without_sevens(expected)) << copies;
    }
    expected = without_sevens(expected);
    EXPECT_FALSE(item_table_contains(table, item(7)));
    EXPECT_FALSE(item_table_remove(&table, item(7)));
    for (intptr_t v : std::vector<intptr_t>(expected)) ASSERT_TRUE(item_table_remove(&table, item(v))) << v;
    EXPECT_EQ(table, nullptr);
}

// Items counted gone stay unseen until one sweep takes them out; a full
// table sweeps them rather than grow, and the last live item going takes
// the table with it.
namespace
{
std::vector<bool> test_gone(10000);
bool test_is_gone(const void *item)
{
    return test_gone[size_t(intptr_t(item))];
}
} // namespace

TEST(ItemTable, ItemsCountedGoneWaitForOneSweep)
{
    item_table *table = nullptr;
    std::vector<intptr_t> live;
    for (intptr_t v = 1; v <= 64; v++) {
        ASSERT_TRUE(item_table_append(&table, reinterpret_cast<void *>(v)));
        live.push_back(v);
    }
    ASSERT_TRUE(item_table_remove(&table, reinterpret_cast<void *>(intptr_t(2)))); // before: as always
    live.erase(std::find(live.begin(), live.end(), 2));
    bool first = true;
    for (intptr_t v = 3; v <= 64; v += 3) {
        test_gone[size_t(v)] = true;
        EXPECT_EQ(item_table_forget_later(&table, test_is_gone), first) << v;
        first = false;
        live.erase(std::find(live.begin(), live.end(), v));
    }
    EXPECT_EQ(table_items(table), live);
    EXPECT_FALSE(item_table_contains(table, reinterpret_cast<void *>(intptr_t(9))));
    EXPECT_FALSE(item_table_remove(&table, reinterpret_cast<void *>(intptr_t(9))));
    EXPECT_TRUE(item_table_contains(table, reinterpret_cast<void *>(intptr_t(10))));
    EXPECT_TRUE(item_table_remove(&table, reinterpret_cast<void *>(intptr_t(10))));
    live.erase(std::find(live.begin(), live.end(), 10));
    uint32_t capacity = table->capacity;
    // Filling the table up sweeps the gone ones out instead of growing it.
    for (intptr_t v = 100; table->end < table->capacity || v == 100; v++) {
        ASSERT_TRUE(item_table_append(&table, reinterpret_cast<void *>(v)));
        live.push_back(v);
    }
    EXPECT_EQ(table->capacity, capacity);
    EXPECT_EQ(table->stale, 0u);
    EXPECT_EQ(table_items(table), live);
    // Counted gone one by one to the last: the table goes.
    for (intptr_t v : live) {
        test_gone[size_t(v)] = true;
        item_table_forget_later(&table, test_is_gone);
    }
    EXPECT_EQ(table, nullptr);
    std::fill(test_gone.begin(), test_gone.end(), false);
    // A sweep keeps the order of the rest.
    for (intptr_t v = 1; v <= 40; v++) ASSERT_TRUE(item_table_append(&table, reinterpret_cast<void *>(v)));
    std::vector<intptr_t> rest;
    for (intptr_t v = 1; v <= 40; v++) {
        if (v % 4 == 1) {
            test_gone[size_t(v)] = true;
            item_table_forget_later(&table, test_is_gone);
        } else {
            rest.push_back(v);
        }
    }
    item_table_sweep(&table);
    EXPECT_EQ(table->stale, 0u);
    EXPECT_EQ(table->end, uint32_t(rest.size()));
    std::fill(test_gone.begin(), test_gone.end(), false);
    EXPECT_EQ(table_items(table), rest);
    for (intptr_t v : rest) ASSERT_TRUE(item_table_remove(&table, reinterpret_cast<void *>(v)));
    EXPECT_EQ(table, nullptr);
}

TEST(ItemTable, LargeTablesKeepTheirItemsAcrossGrowth)
{
    // Past the small sizes a table's slots move to a mapping of their own
    // and grow there: 600,000 items cross two such growths.
    constexpr intptr_t n = 600000;
    item_table *table = nullptr;
    std::vector<intptr_t> expected;
    for (intptr_t v = 1; v <= n; v++) {
        ASSERT_TRUE(item_table_append(&table, item(v)));
        expected.push_back(v);
    }
    EXPECT_EQ(table_items(table), expected);
    std::vector<intptr_t> left;
    for (intptr_t v = 1; v <= n; v++) {
        if (v % 2)
            ASSERT_TRUE(item_table_remove(&table, item(v)));
        else
            left.push_back(v);
    }
    EXPECT_EQ(table_items(table), left);
    EXPECT_TRUE(item_table_contains(table, item(n)));
    EXPECT_FALSE(item_table_contains(table, item(n - 1)));
    for (intptr_t v : left) ASSERT_TRUE(item_table_remove(&table, item(v)));
    EXPECT_EQ(table, nullptr);
}

TEST(ItemTable, GrowthWithoutMemoryLeavesTheTableAsItWas)
{
    item_table *table = nullptr, *fresh = nullptr;
    ASSERT_TRUE(item_table_append(&table, item(1)));
    list_set_memory_limit(list_memory_in_use());
    std::vector<intptr_t> accepted{1};
    bool refused = false;
    for (intptr_t v = 2; v < 1000000 && !refused; v++) {
        refused = !item_table_append(&table, item(v));
        if (!refused) accepted.push_back(v);
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(table_items(table), accepted);
    // Removing the newest item gives its slot back: one more item fits, and
    // the one after needs growth again.
    ASSERT_TRUE(item_table_remove(&table, item(accepted.back())));
    accepted.pop_back();
    EXPECT_TRUE(item_table_append(&table, item(-2)));
    accepted.push_back(-2);
    EXPECT_FALSE(item_table_append(&table, item(-3)));
    EXPECT_EQ(table_items(table), accepted);
    list_set_memory_limit(1); // not even a first table
    EXPECT_FALSE(item_table_append(&fresh, item(7)));
    EXPECT_EQ(fresh, nullptr);
    list_set_memory_limit(0);
    EXPECT_TRUE(item_table_append(&table, item(-3)));
    accepted.push_back(-3);
    EXPECT_EQ(table_items(table), accepted);
    for (intptr_t v : accepted) ASSERT_TRUE(item_table_remove(&table, item(v)));
    EXPECT_EQ(table, nullptr);
}

TEST(DynamicArray, GrowsToTwiceCountPlusOne)
{
    dynamic_array a = DYNAMIC_ARRAY_INIT;
    std::vector<int32_t> capacities;
    for (intptr_t i = 1; i <= 8; i++) {
        ptr_array_push(&a, item(i));
        capacities.push_back(a.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{1, 3, 3, 7, 7, 7, 7, 15}));
    EXPECT_EQ(a.count, 8);
    for (intptr_t i = 0; i < 8; i++) EXPECT_EQ(ptr_array_data(&a)[i], item(i + 1));
    dynamic_array_release(&a);
    EXPECT_EQ(a.data, nullptr);
}

TEST(DynamicArray, RemoveLastOccurrenceRemoveAtAndReserve)
{
    dynamic_array a = DYNAMIC_ARRAY_INIT;
    for (intptr_t v : {1, 2, 1, 3}) ptr_array_push(&a, item(v));
    ptr_array_remove(&a, item(1));
    ASSERT_EQ(a.count, 3);
    EXPECT_EQ(ptr_array_data(&a)[0], item(1));
    EXPECT_EQ(ptr_array_data(&a)[1], item(2));
    EXPECT_EQ(ptr_array_data(&a)[2], item(3));
    ptr_array_remove(&a, item(42));
    EXPECT_EQ(a.count, 3);

    ptr_array_remove_at(&a, 0);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(ptr_array_data(&a)[0], item(2));
    ptr_array_remove_at(&a, 5); // out of range: nothing
    EXPECT_EQ(a.count, 2);

    ptr_array_reserve(&a, 1); // shrinking drops the tail
    EXPECT_EQ(a.capacity, 1);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(ptr_array_data(&a)[0], item(2));
    ptr_array_reserve(&a, 10);
    EXPECT_EQ(a.capacity, 10);
    EXPECT_EQ(a.count, 1);
    dynamic_array_release(&a);
}

TEST(ScratchBuffer, GrowsAndKeepsContent)
{
    auto *p = static_cast<char *>(scratch_buffer(8));
    memcpy(p, "abcdefg", 8);
    auto *q = static_cast<char *>(scratch_buffer(4));
    EXPECT_EQ(q, p); // never shrinks
    auto *r = static_cast<char *>(scratch_buffer(100000));
    EXPECT_STREQ(r, "abcdefg");
    auto *z = static_cast<unsigned char *>(scratch_buffer_zeroed(10, 7));
    for (int i = 0; i < 70; i++) EXPECT_EQ(z[i], 0);
}
