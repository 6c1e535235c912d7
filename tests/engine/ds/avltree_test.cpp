/*
 * Exercises the AVL tree and the chained hash table declared in one header. Most tests carry small
 * integers in the key and data pointers themselves, so nothing needs allocating and a null result
 * reads as 0. Tree tests change the tree, then verify links, balances and count by walking the
 * nodes directly, and follow the cursor that finding, stepping and removing share. Separate tests
 * cover copied keys, release callbacks, a long random run against std::map and balances damaged on
 * purpose.
 */
#include "engine/ds/avltree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace
{

// Integer keys carried in the key pointer itself; compared with < and >.
const void *int_key(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}
void *int_data(intptr_t v)
{
    return reinterpret_cast<void *>(v);
}
intptr_t as_int(const void *p)
{
    return reinterpret_cast<intptr_t>(p);
}

// Compares instead of subtracting, because a difference of two pointer-sized values may not fit in
// the int that is returned.
int compare_int_keys(const void *a, const void *b)
{
    intptr_t x = as_int(a), y = as_int(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Checks parent links, balance factors, the AVL bound and key order of a
// subtree; returns its height (-1 when broken).
int check_subtree(const avl_tree *t, const avl_node *n, const avl_node *parent)
{
    // An empty subtree has height 0, which keeps it apart from the -1 that marks a broken one.
    if (!n) return 0;
    if (n->parent != parent) return -1;
    // Each key is compared with those of its direct children, and strictly, so an equal key counts
    // as broken too.
    if (n->left && t->compare(n->left->key, n->key) >= 0) return -1;
    if (n->right && t->compare(n->right->key, n->key) <= 0) return -1;
    int l = check_subtree(t, n->left, n), r = check_subtree(t, n->right, n);
    // Failures below are tested first, so -1 is never used as a height. Balance is right height
    // minus left height: with 1 on the left and 2 on the right it must be 1, and the subtree has
    // height 3.
    if (l < 0 || r < 0 || n->balance != r - l || n->balance < -1 || n->balance > 1) return -1;
    return 1 + (l > r ? l : r);
}

int count_nodes(const avl_node *n)
{
    return n ? 1 + count_nodes(n->left) + count_nodes(n->right) : 0;
}

::testing::AssertionResult tree_valid(const avl_tree *t)
{
    // The root is checked with a null parent, so a root that still points to a former parent
    // fails.
    if (check_subtree(t, t->root, nullptr) < 0) return ::testing::AssertionFailure() << "broken tree";
    if (count_nodes(t->root) != t->count)
        return ::testing::AssertionFailure() << "count " << t->count << " vs " << count_nodes(t->root);
    return ::testing::AssertionSuccess();
}

struct int_tree {
    // The first 0 leaves keys uncopied. That is required here, since the key pointers are plain
    // numbers and not addresses that could be read.
    avl_tree *t = avlNewTree(compare_int_keys, 0, 0);
    ~int_tree() { avlDeleteTree(t); }
    // Data is ten times the key, so a test can tell whether it got the right entry's data. A
    // failed ASSERT leaves only this helper, not the calling test.
    void add(std::initializer_list<intptr_t> keys)
    {
        for (intptr_t k : keys) ASSERT_EQ(avlInsert(t, int_key(k), int_data(k * 10)), 0);
    }
};

TEST(AvlTree, AscendingInsertStaysBalancedAndIteratesInOrder)
{
    int_tree tree;
    const int n = 1000;
    // Ascending keys would turn an unbalanced tree into a chain 1000 deep.
    for (int i = 1; i <= n; i++) ASSERT_EQ(avlInsert(tree.t, int_key(i), int_data(i)), 0);
    EXPECT_EQ(tree.t->count, n);
    EXPECT_TRUE(tree_valid(tree.t));
    // For 1000 entries the bound is about 14.35, so the height may be at most 14.
    EXPECT_LE(avlHeight(tree.t), 1.44 * std::log2(double(n)));

    EXPECT_EQ(as_int(avlFirst(tree.t)), 1);
    for (int i = 2; i <= n; i++) ASSERT_EQ(as_int(avlNext(tree.t)), i);
    // Stepping past the last entry answers null and clears the cursor; with no cursor, the next
    // step starts again from the smallest key.
    EXPECT_EQ(avlNext(tree.t), nullptr);
    EXPECT_EQ(tree.t->cursor, nullptr);
    EXPECT_EQ(as_int(avlNext(tree.t)), 1);
}

TEST(AvlTree, DuplicateInsertKeepsFirstData)
{
    int_tree tree;
    tree.add({5, 3});
    EXPECT_EQ(avlInsert(tree.t, int_key(5), int_data(99)), -1);
    EXPECT_EQ(tree.t->count, 2);
    // Still 50, from the first insertion of 5, and not the refused 99.
    EXPECT_EQ(as_int(avlFind(tree.t, int_key(5))), 50);
    EXPECT_EQ(avlInsert(nullptr, int_key(1), nullptr), -1);
}

TEST(AvlTree, FindSetsOrClearsCursor)
{
    int_tree tree;
    tree.add({1, 2, 3});
    // A successful find leaves the cursor on its entry, so the step that follows continues from 2
    // to 3. A failed find clears the cursor even if it was set before.
    EXPECT_EQ(as_int(avlFind(tree.t, int_key(2))), 20);
    EXPECT_EQ(as_int(avlNext(tree.t)), 30);
    EXPECT_EQ(avlFind(tree.t, int_key(7)), nullptr);
    EXPECT_EQ(tree.t->cursor, nullptr);
    EXPECT_EQ(avlFind(nullptr, int_key(1)), nullptr);
    EXPECT_EQ(avlFirst(nullptr), nullptr);
    EXPECT_EQ(avlNext(nullptr), nullptr);
}

TEST(AvlTree, RemovingRootOfThreeNodeTree)
{
    int_tree tree;
    tree.add({2, 1, 3});
    ASSERT_EQ(as_int(tree.t->root->key), 2);
    EXPECT_EQ(as_int(avlRemove(tree.t, int_key(2))), 20);
    EXPECT_EQ(tree.t->count, 2);
    EXPECT_TRUE(tree_valid(tree.t));
    // The predecessor took the root's place.
    EXPECT_EQ(as_int(tree.t->root->key), 1);
    EXPECT_EQ(avlFind(tree.t, int_key(2)), nullptr);
    EXPECT_EQ(as_int(avlFirst(tree.t)), 10);
    EXPECT_EQ(as_int(avlNext(tree.t)), 30);
    EXPECT_EQ(avlRemove(tree.t, int_key(2)), nullptr);
}

TEST(AvlTree, CursorAcrossRemovals)
{
    int_tree tree;
    // This order fills the tree level by level with no rotation, leaving 4 at the root, 2 and 6
    // below it and four leaves.
    tree.add({4, 2, 6, 1, 3, 5, 7});

    // The node under the cursor goes: the cursor is cleared and avlNext restarts.
    avlFind(tree.t, int_key(6));
    EXPECT_EQ(avlRemoveNode(tree.t, tree.t->cursor), 0);
    EXPECT_EQ(tree.t->cursor, nullptr);
    EXPECT_EQ(as_int(avlNext(tree.t)), 10);
    avlFind(tree.t, int_key(7));
    EXPECT_EQ(as_int(avlRemove(tree.t, int_key(7))), 70);
    EXPECT_EQ(tree.t->cursor, nullptr);

    // Removing another entry leaves the cursor on its own entry.
    avlFind(tree.t, int_key(1));
    // With 6 and 7 already gone, 5 is all that remains right of the root. Removing it leaves
    // heights 2 and 0, so the tree must rotate, and the cursor has to stay on 1 through that.
    avlRemove(tree.t, int_key(5));
    EXPECT_EQ(as_int(tree.t->cursor->key), 1);
    EXPECT_TRUE(tree_valid(tree.t));
}

TEST(AvlTree, CursorOnPredecessorFollowsItsEntry)
{
    // Removing 2 moves the entry of its predecessor 1 into the root node and
    // frees the node that held it: the cursor must not be left on freed memory.
    int_tree tree;
    tree.add({2, 1, 3});
    avlFind(tree.t, int_key(1));
    avlRemove(tree.t, int_key(2));
    ASSERT_NE(tree.t->cursor, nullptr);
    EXPECT_EQ(as_int(tree.t->cursor->key), 1);
    EXPECT_EQ(as_int(avlNext(tree.t)), 30);
    EXPECT_EQ(avlNext(tree.t), nullptr);
}

TEST(AvlTree, RemoveNodeRejectsForeignNodes)
{
    int_tree a, b;
    a.add({1, 2});
    b.add({1});
    avlFind(b.t, int_key(1));
    // Both trees hold the key 1, so the refusal depends on which tree the node belongs to, not on
    // its key.
    EXPECT_EQ(avlRemoveNode(a.t, b.t->cursor), -1);
    EXPECT_EQ(avlRemoveNode(a.t, nullptr), -1);
    EXPECT_EQ(avlRemoveNode(nullptr, b.t->cursor), -1);
    EXPECT_EQ(a.t->count, 2);
    EXPECT_EQ(b.t->count, 1);
}

struct point_key {
    int32_t x, y;
};

// Orders by x and then by y. The test keys repeat x every four entries, so y decides between
// those.
int compare_points(const void *a, const void *b)
{
    auto *p = static_cast<const point_key *>(a), *q = static_cast<const point_key *>(b);
    if (p->x != q->x) return p->x < q->x ? -1 : 1;
    return p->y < q->y ? -1 : p->y > q->y ? 1 : 0;
}

TEST(AvlTree, CopiedKeysOutliveTheCallersKeys)
{
    // The two ways of copying: a fixed key size for structs, and size 0 without a comparison
    // function for zero-terminated strings.
    avl_tree *sized = avlNewTree(compare_points, 1, sizeof(point_key));
    avl_tree *texts = avlNewTree(nullptr, 1, 0);
    ASSERT_TRUE(sized && texts);
    for (int i = 0; i < 20; i++) {
        auto *p = new point_key{i % 4, i};
        std::string *s = new std::string("key-" + std::to_string(i));
        ASSERT_EQ(avlInsert(sized, p, int_data(i)), 0);
        ASSERT_EQ(avlInsert(texts, s->c_str(), int_data(i)), 0);
        // Both keys are destroyed right after insertion, so a tree that had kept the pointers
        // would compare against freed memory from here on.
        delete p;
        delete s;
    }
    // Removing entries with two children moves copies between nodes.
    for (int i = 0; i < 20; i += 3) {
        point_key p{i % 4, i};
        EXPECT_EQ(as_int(avlRemove(sized, &p)), i);
        EXPECT_EQ(as_int(avlRemove(texts, ("key-" + std::to_string(i)).c_str())), i);
    }
    for (int i = 0; i < 20; i++) {
        point_key p{i % 4, i};
        // Multiples of 3 were removed and must not be found; their null result reads as 0.
        intptr_t want = i % 3 == 0 ? 0 : i;
        EXPECT_EQ(as_int(avlFind(sized, &p)), want);
        EXPECT_EQ(as_int(avlFind(texts, ("key-" + std::to_string(i)).c_str())), want);
    }
    EXPECT_TRUE(tree_valid(sized));
    EXPECT_TRUE(tree_valid(texts));
    // A null key cannot be copied.
    EXPECT_EQ(avlInsert(texts, nullptr, nullptr), -1);
    EXPECT_EQ(avlNewTree(nullptr, 1, -1), nullptr);
    avlDeleteTree(sized);
    avlDeleteTree(texts);
}

TEST(AvlTree, FreeTreeHandsEveryDataToTheCallback)
{
    // Static because the callback is a plain function pointer and its lambda can capture nothing.
    // It is reset below so that a repeated run starts from zero.
    static int freed;
    freed = 0;
    avl_tree *t = avlNewTree(nullptr, 1, 0);
    const char *names[] = {"m", "c", "x", "a", "e", "q", "z"};
    // Every data value is 1, so the sum of 7 also counts the calls for the seven names.
    for (const char *n : names) ASSERT_EQ(avlInsert(t, n, new int(1)), 0);
    avlFreeTree(t, [](void *d) {
        freed += *static_cast<int *>(d);
        delete static_cast<int *>(d);
    });
    EXPECT_EQ(freed, 7);
    avlFreeTree(nullptr, nullptr);
}

TEST(AvlTree, RandomOperationsMatchStdMap)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> key_of(0, 300), op_of(0, 2);
    int_tree tree;
    std::map<intptr_t, intptr_t> model;
    for (int step = 0; step < 4000; step++) {
        intptr_t k = key_of(rng);
        // Two of three operations insert and one removes. With 301 possible keys over 4000 steps,
        // duplicates and absent keys both turn up often.
        if (op_of(rng) < 2) {
            int rc = avlInsert(tree.t, int_key(k), int_data(k + step));
            bool fresh = model.emplace(k, k + step).second;
            ASSERT_EQ(rc, fresh ? 0 : -1) << "step " << step;
        } else {
            auto it = model.find(k);
            intptr_t want = it == model.end() ? 0 : it->second;
            if (it != model.end()) model.erase(it);
            ASSERT_EQ(as_int(avlRemove(tree.t, int_key(k))), want) << "step " << step;
        }
        // Checked after every step, so a failure names the operation that broke the tree.
        ASSERT_TRUE(tree_valid(tree.t)) << "step " << step;
    }
    auto it = model.begin();
    for (void *d = avlFirst(tree.t); d; d = avlNext(tree.t), ++it) {
        ASSERT_NE(it, model.end());
        EXPECT_EQ(as_int(d), it->second);
    }
    EXPECT_EQ(it, model.end());
}

TEST(AvlTree, BrokenBalancesAreReported)
{
    struct broken_case {
        std::initializer_list<intptr_t> keys;
        int32_t root_balance;
        intptr_t remove;
        const char *line;
    };
    // The true root balances are 0 and -1. Losing the left leaf raises a balance by one, so the
    // false 5 becomes 6, which is no balance at all, and the false 1 becomes 2 although there is
    // no right child to rotate.
    const broken_case cases[] = {
        {{2, 1, 3}, 5, 1, "It is impossible that we should be here!\n"},
        {{2, 1}, 1, 1, "AVL TREE INTERNAL ERROR: avltree.cpp,"},
    };
    for (const broken_case &c : cases) {
        int_tree tree;
        tree.add(c.keys);
        tree.t->root->balance = c.root_balance;
        avlFind(tree.t, int_key(c.remove));
        // Capture covers just the removal and ends before the first expectation.
        testing::internal::CaptureStderr();
        int rc = avlRemoveNode(tree.t, tree.t->cursor);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(err.find("avlRemoveNode(): UNFORSEEN ERROR OCCURRED\n"), std::string::npos) << err;
        // The entry is gone all the same and the tree stays searchable.
        EXPECT_EQ(avlFind(tree.t, int_key(c.remove)), nullptr);
        EXPECT_EQ(tree.t->count, int32_t(c.keys.size()) - 1);
        EXPECT_EQ(as_int(avlFind(tree.t, int_key(2))), 20);
    }
}

// The hash is the key itself, so a test picks the bucket by choosing the key.
uint32_t identity_hash(const void *key)
{
    return uint32_t(as_int(key));
}
// Follows the convention of strcmp: 0 means equal.
int equal_int_keys(const void *a, const void *b)
{
    return as_int(a) == as_int(b) ? 0 : 1;
}

TEST(HashTable, DefaultBucketsAndCollisions)
{
    for (int32_t asked : {0, -4}) {
        hash_table *h = hashNewTable(asked, identity_hash, equal_int_keys);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->bucket_count, 509);
        hashFreeTable(h, nullptr);
    }
    EXPECT_EQ(hashNewTable(7, nullptr, equal_int_keys), nullptr);

    hash_table *h = hashNewTable(0, identity_hash, equal_int_keys);
    EXPECT_EQ(hashInsert(h, int_key(3), int_data(30)), 0);
    // 512 modulo 509 is 3, the bucket that key 3 already occupies, so this insertion is the one
    // collision counted below.
    EXPECT_EQ(hashInsert(h, int_key(3 + 509), int_data(40)), 0);
    EXPECT_EQ(hashInsert(h, int_key(5), int_data(50)), 0);
    EXPECT_EQ(h->collisions, 1);
    EXPECT_EQ(h->entry_count, 3);
    EXPECT_EQ(as_int(hashFind(h, int_key(3))), 30);
    EXPECT_EQ(as_int(hashFind(h, int_key(3 + 509))), 40);
    // 1021 also falls in bucket 3, so the answer must come from comparing keys along the chain,
    // not from the bucket being filled.
    EXPECT_EQ(hashFind(h, int_key(3 + 2 * 509)), nullptr);

    // An equal key is refused and the first entry stays.
    EXPECT_EQ(hashInsert(h, int_key(3), int_data(99)), -1);
    EXPECT_EQ(as_int(hashFind(h, int_key(3))), 30);
    EXPECT_EQ(h->entry_count, 3);

    // Hash values are taken as unsigned.
    intptr_t big = intptr_t(0xFFFFFFFFu);
    EXPECT_EQ(hashInsert(h, int_key(big), int_data(7)), 0);
    // 4294967295 modulo 509 is 354. Read as a signed 32-bit value the hash would be -1 and give a
    // negative index.
    EXPECT_EQ(h->buckets[0xFFFFFFFFu % 509]->key, int_key(big));
    EXPECT_EQ(as_int(hashFind(h, int_key(big))), 7);

    EXPECT_EQ(hashInsert(nullptr, int_key(1), nullptr), -1);
    EXPECT_EQ(hashFind(nullptr, int_key(1)), nullptr);
    hashFreeTable(h, nullptr);
}

TEST(HashTable, FreeTableHandsEveryDataToTheCallback)
{
    hash_table *h = hashNewTable(2, identity_hash, equal_int_keys);
    for (intptr_t k = 0; k < 6; k++) ASSERT_EQ(hashInsert(h, int_key(k), new int(int(k))), 0);
    // Keys 0 to 5 fall three to a bucket. The first in each bucket is no collision, which leaves 6
    // - 2 = 4.
    EXPECT_EQ(h->collisions, 4);
    static int freed;
    freed = 0;
    hashFreeTable(h, [](void *d) {
        // Counts calls rather than adding up the data, since one of the values is 0 and would not
        // show in a sum.
        freed++;
        delete static_cast<int *>(d);
    });
    EXPECT_EQ(freed, 6);
}

} // namespace
