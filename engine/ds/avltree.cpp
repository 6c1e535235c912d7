// AVL dictionary with parent links and balance factors, and the chained hash
// table. Nodes and entries are individual heap blocks.
#include "engine/ds/avltree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Broken invariants (never reached by a consistent tree) are reported on
// standard error with the source position.
#define AVL_IMPOSSIBLE()                                                                                     \
    fprintf(stderr, "%s,%d: It is impossible that we should be here!\n", __FILE_NAME__, __LINE__)
// Marks a missing child where a rotation needs one; AVL_IMPOSSIBLE marks a balance outside -1..1.
#define AVL_INTERNAL_ERROR() fprintf(stderr, "AVL TREE INTERNAL ERROR: %s,%d\n", __FILE_NAME__, __LINE__)

namespace
{

// Stands in when avlNewTree gets no compare callback. strcmp must not be given null, so a null
// pointer is swapped for a literal first.
int avl_compare_texts(const void *a, const void *b)
{
    return strcmp(a ? static_cast<const char *>(a) : "", b ? static_cast<const char *>(b) : "");
}

// Null means either a null key or no memory; avlInsert treats both as failure. The copy belongs to
// the node and goes with it in avl_free_node.
const void *avl_copy_key(const avl_tree *tree, const void *key)
{
    if (!key) return nullptr;
    // The extra byte keeps the terminator, which later strcmp calls on the copy rely on.
    size_t n = tree->key_size > 0 ? size_t(tree->key_size) : strlen(static_cast<const char *>(key)) + 1;
    void *copy = malloc(n);
    if (copy) memcpy(copy, key, n);
    return copy;
}

void avl_free_node(avl_tree *tree, avl_node *node)
{
    if (tree->copy_keys) free(const_cast<void *>(node->key));
    free(node);
}

// Puts new_child where old_child hung under parent (or at the root).
void avl_replace_child(avl_tree *tree, avl_node *parent, avl_node *old_child, avl_node *new_child)
{
    // No parent means old_child was the root. old_child's own links stay as they were, so the
    // caller must relink or free it.
    if (!parent)
        tree->root = new_child;
    else if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
    // new_child is null when a leaf is removed.
    if (new_child) new_child->parent = parent;
}

// Rotates the subtree at p towards its lighter side: dir > 0 lifts the right
// child (a left rotation), dir < 0 the left child.
void avl_rotate(avl_tree *tree, avl_node *p, int dir)
{
    // Member pointers let one body serve both directions: the rising side is the child lifted, the
    // sinking side is where p ends up.
    avl_node *avl_node::*rising = dir > 0 ? &avl_node::right : &avl_node::left;
    avl_node *avl_node::*sinking = dir > 0 ? &avl_node::left : &avl_node::right;
    avl_node *c = p->*rising;
    // The middle subtree sorts between p and c, so it can change from c's child to p's without
    // breaking key order. Balances are left for avl_rebalance to set.
    p->*rising = c->*sinking;
    if (c->*sinking) (c->*sinking)->parent = p;
    // Must run while p->parent still names the old parent, before c becomes p's parent below.
    avl_replace_child(tree, p->parent, p, c);
    c->*sinking = p;
    p->parent = c;
}

bool avl_balance_valid(const avl_node *n)
{
    return n->balance >= -1 && n->balance <= 1;
}

// A child that a rotation needs must exist and be in balance.
bool avl_rotation_child_ok(const avl_node *n)
{
    if (!n) {
        AVL_INTERNAL_ERROR();
        return false;
    }
    if (!avl_balance_valid(n)) {
        AVL_IMPOSSIBLE();
        return false;
    }
    return true;
}

// p has balance +2 or -2: rotates it back into shape and returns the new root
// of the subtree; *shrunk tells whether the subtree lost a level (only a
// removal can leave it unchanged). Null on a broken tree.
avl_node *avl_rebalance(avl_tree *tree, avl_node *p, bool *shrunk)
{
    int dir = p->balance > 0 ? 1 : -1;
    avl_node *c = dir > 0 ? p->right : p->left;
    if (!avl_rotation_child_ok(c)) return nullptr;
    // The child leans the other way, so a single rotation would only move the excess. Its inner
    // grandchild g is lifted twice instead, first over c and then over p.
    if (c->balance == -dir) {
        avl_node *g = dir > 0 ? c->left : c->right;
        if (!avl_rotation_child_ok(g)) return nullptr;
        avl_rotate(tree, c, -dir);
        avl_rotate(tree, p, dir);
        // p and c each inherit one of g's subtrees, and whoever gets the shorter one leans away
        // from g. With dir = 1 and g at +1, g's left side is the shorter and goes to p, so p
        // becomes -1 and c becomes 0.
        p->balance = g->balance == dir ? -dir : 0;
        c->balance = g->balance == -dir ? dir : 0;
        g->balance = 0;
        *shrunk = true;
        return g;
    }
    avl_rotate(tree, p, dir);
    // Say p's left side has height h and both of c's subtrees h+1. After the rotation p spans h
    // and h+1 (+1), c spans h+2 and h+1 (-1), and the total stays h+3, so the level count is
    // unchanged.
    if (c->balance == 0) {
        p->balance = dir;
        c->balance = -dir;
        *shrunk = false;
    } else {
        p->balance = 0;
        c->balance = 0;
        *shrunk = true;
    }
    return c;
}

avl_node *avl_leftmost(avl_node *n)
{
    while (n && n->left) n = n->left;
    return n;
}

avl_node *avl_successor(avl_node *n)
{
    // The next key is the smallest on the right; without a right side it is the first ancestor
    // reached from a left child. Climbing out of the root gives null, the end of the order.
    if (n->right) return avl_leftmost(n->right);
    while (n->parent && n->parent->right == n) n = n->parent;
    return n->parent;
}

avl_node *avl_find_node(const avl_tree *tree, const void *key)
{
    avl_node *n = tree->root;
    while (n) {
        // The search key goes first, as avl_compare_fn expects; swapping the arguments would
        // mirror the search.
        int c = tree->compare(key, n->key);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// Unlinks node (or, with two children, its in-order predecessor after moving
// that one's entry into node), frees it and repairs balances upwards.
int avl_unlink(avl_tree *tree, avl_node *node)
{
    // Cleared even when the node block survives below, because it will then hold the predecessor's
    // entry.
    if (tree->cursor == node) tree->cursor = nullptr;
    avl_node *x = node;
    if (node->left && node->right) {
        x = node->left;
        while (x->right) x = x->right;
        // The predecessor's key (its own copy when keys are copied) moves over.
        if (tree->copy_keys) free(const_cast<void *>(node->key));
        node->key = x->key;
        node->data = x->data;
        // The key now belongs to node; clearing it here keeps avl_free_node from freeing it along
        // with x.
        x->key = nullptr;
        // A cursor on the predecessor follows its entry.
        if (tree->cursor == x) tree->cursor = node;
    }
    // x has at most one child here, so that child can take its place directly.
    avl_node *child = x->left ? x->left : x->right;
    avl_node *p = x->parent;
    // Noted before unlinking: once x is replaced by null, both of p's links may be null and the
    // side could no longer be told.
    bool from_left = p && p->left == x;
    avl_replace_child(tree, p, x, child);
    avl_free_node(tree, x);
    tree->count--;

    while (p) {
        if (!avl_balance_valid(p)) {
            AVL_IMPOSSIBLE();
            return -1;
        }
        // Losing a level on the left tips the balance right, and the reverse. From 0 it becomes +1
        // or -1 and the height holds; reaching 0 means the taller side shrank, so the loss passes
        // on to the parent.
        p->balance += from_left ? 1 : -1;
        if (p->balance != 0 && avl_balance_valid(p)) return 0; // height unchanged
        avl_node *sub = p;
        if (p->balance != 0) {
            bool shrunk = false;
            sub = avl_rebalance(tree, p, &shrunk);
            if (!sub) return -1;
            if (!shrunk) return 0;
        }
        // Climbs from the subtree's new root, since a rotation may have put another node in p's
        // place.
        p = sub->parent;
        if (p) from_left = p->left == sub;
    }
    return 0;
}

// Visits each node in the subtree and ignores the stored balances, so the cost grows with the
// entry count.
int32_t avl_node_height(const avl_node *n)
{
    if (!n) return 0;
    int32_t l = avl_node_height(n->left), r = avl_node_height(n->right);
    return 1 + (l > r ? l : r);
}

} // namespace

avl_tree *avlNewTree(avl_compare_fn compare, int copy_keys, int32_t key_size)
{
    // A negative size is accepted without copy_keys, as no copy is then made.
    if (copy_keys && key_size < 0) return nullptr;
    auto *tree = static_cast<avl_tree *>(calloc(1, sizeof(avl_tree)));
    if (!tree) return nullptr;
    tree->copy_keys = copy_keys ? 1 : 0;
    tree->key_size = key_size;
    tree->compare = compare ? compare : avl_compare_texts;
    return tree;
}

int avlInsert(avl_tree *tree, const void *key, void *data)
{
    if (!tree) return -1;
    avl_node *parent = nullptr;
    int side = 0;
    for (avl_node *n = tree->root; n;) {
        int c = tree->compare(key, n->key);
        if (c == 0) return -1;
        parent = n;
        // The last comparison decides which side of parent the new node hangs on.
        side = c;
        n = c < 0 ? n->left : n->right;
    }
    auto *node = static_cast<avl_node *>(calloc(1, sizeof(avl_node)));
    if (!node) return -1;
    // Without copy_keys the caller's pointer is stored, so the key must outlive its entry and keep
    // its order.
    node->key = tree->copy_keys ? avl_copy_key(tree, key) : key;
    if (tree->copy_keys && !node->key) {
        free(node);
        return -1;
    }
    node->data = data;
    node->parent = parent;
    if (!parent)
        tree->root = node;
    else if (side < 0)
        parent->left = node;
    else
        parent->right = node;
    tree->count++;
    tree->cursor = node;

    // Grow balances upwards until a subtree keeps its height; one rotation
    // restores the height the subtree had before the insertion.
    for (avl_node *child = node, *p = parent; p; child = p, p = p->parent) {
        p->balance += child == p->left ? -1 : 1;
        // The shorter side caught up, so this subtree is no taller and the ancestors need no
        // change.
        if (p->balance == 0) break;
        // Inserting 1, 2, 3 in turn takes node 1 to +2 with node 2 at +1; one left rotation lifts
        // 2 and sets both to 0.
        if (!avl_balance_valid(p)) {
            bool shrunk;
            avl_rebalance(tree, p, &shrunk);
            break;
        }
    }
    return 0;
}

void *avlFind(avl_tree *tree, const void *key)
{
    if (!tree) return nullptr;
    // A miss clears the cursor, so a following avlNext starts from the smallest key.
    tree->cursor = avl_find_node(tree, key);
    // Null data stored under a key looks like a miss here; the cursor tells them apart.
    return tree->cursor ? tree->cursor->data : nullptr;
}

void *avlFirst(avl_tree *tree)
{
    if (!tree) return nullptr;
    tree->cursor = avl_leftmost(tree->root);
    return tree->cursor ? tree->cursor->data : nullptr;
}

void *avlNext(avl_tree *tree)
{
    if (!tree) return nullptr;
    if (!tree->cursor) return avlFirst(tree);
    tree->cursor = avl_successor(tree->cursor);
    return tree->cursor ? tree->cursor->data : nullptr;
}

void *avlRemove(avl_tree *tree, const void *key)
{
    if (!tree) return nullptr;
    avl_node *node = avl_find_node(tree, key);
    if (!node) return nullptr;
    // Read first, because the unlinking frees the node or gives it another entry.
    void *data = node->data;
    avlRemoveNode(tree, node);
    return data;
}

int avlRemoveNode(avl_tree *tree, avl_node *node)
{
    if (!tree || !node) return -1;
    // Climbing to the root proves membership without comparing keys. The node must still be
    // allocated. After a removal other node pointers may be stale, since the predecessor's block
    // can be the one freed.
    avl_node *top = node;
    while (top->parent) top = top->parent;
    if (top != tree->root) return -1;
    if (avl_unlink(tree, node) != 0) {
        fprintf(stderr, "avlRemoveNode(): UNFORSEEN ERROR OCCURRED\n");
        return -1;
    }
    return 0;
}

void avlFreeTree(avl_tree *tree, avl_free_fn free_data)
{
    if (!tree) return;
    avl_node *n = tree->root;
    // Walks down to a leaf, frees it and returns to its parent, using parent links instead of
    // recursion. The parent's link is cleared first so the walk doesn't enter the freed child
    // again.
    while (n) {
        if (n->left) {
            n = n->left;
            continue;
        }
        if (n->right) {
            n = n->right;
            continue;
        }
        avl_node *p = n->parent;
        if (p) {
            if (p->left == n)
                p->left = nullptr;
            else
                p->right = nullptr;
        }
        if (free_data) free_data(n->data);
        avl_free_node(tree, n);
        n = p;
    }
    free(tree);
}

void avlDeleteTree(avl_tree *tree)
{
    avlFreeTree(tree, nullptr);
}

int32_t avlHeight(const avl_tree *tree)
{
    return tree ? avl_node_height(tree->root) : 0;
}

hash_table *hashNewTable(int32_t bucket_count, hash_fn hash, hash_equal_fn equal)
{
    if (!hash || !equal) return nullptr;
    if (bucket_count <= 0) bucket_count = 509;
    auto *table = static_cast<hash_table *>(calloc(1, sizeof(hash_table)));
    if (!table) return nullptr;
    table->buckets = static_cast<hash_entry **>(calloc(size_t(bucket_count), sizeof(hash_entry *)));
    // The record is released too, so a failure leaves nothing allocated.
    if (!table->buckets) {
        free(table);
        return nullptr;
    }
    table->bucket_count = bucket_count;
    table->hash = hash;
    table->equal = equal;
    return table;
}

namespace
{
int32_t hash_bucket_of(const hash_table *table, const void *key)
{
    // The modulo is taken unsigned, so a large hash can't give a negative bucket: hash 1020 with
    // 509 buckets gives 2.
    return int32_t(table->hash(key) % uint32_t(table->bucket_count));
}

hash_entry *hash_find_entry(const hash_table *table, int32_t bucket, const void *key)
{
    for (hash_entry *e = table->buckets[bucket]; e; e = e->next)
        if (table->equal(key, e->key) == 0) return e;
    return nullptr;
}
} // namespace

void *hashFind(hash_table *table, const void *key)
{
    if (!table) return nullptr;
    hash_entry *e = hash_find_entry(table, hash_bucket_of(table, key), key);
    return e ? e->data : nullptr;
}

int hashInsert(hash_table *table, const void *key, void *data)
{
    if (!table) return -1;
    int32_t bucket = hash_bucket_of(table, key);
    // Only one bucket is searched, so keys that compare equal must also hash alike or duplicates
    // slip in.
    if (hash_find_entry(table, bucket, key)) return -1;
    auto *e = static_cast<hash_entry *>(calloc(1, sizeof(hash_entry)));
    if (!e) return -1;
    hash_entry **slot = &table->buckets[bucket];
    if (*slot) {
        // The old first entry's back link moves to the new entry's next before the bucket is
        // overwritten; new entries go to the front of the chain.
        table->collisions++;
        (*slot)->back = &e->next;
    }
    e->next = *slot;
    e->back = slot;
    e->bucket = bucket;
    e->key = key;
    e->data = data;
    *slot = e;
    table->entry_count++;
    return 0;
}

void hashFreeTable(hash_table *table, avl_free_fn free_data)
{
    if (!table) return;
    for (int32_t i = 0; i < table->bucket_count; i++) {
        hash_entry *e = table->buckets[i];
        while (e) {
            // Read before the entry is freed. Keys are left alone, as they belong to the caller.
            hash_entry *next = e->next;
            if (free_data) free_data(e->data);
            free(e);
            e = next;
        }
    }
    free(table->buckets);
    free(table);
}
