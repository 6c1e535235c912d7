// The generic ordered dictionary (an AVL tree) and the chained hash table.
// Both store untyped key and data pointers and order or hash keys only through
// the callbacks their creator gives. Each tree or table belongs to one thread.
#pragma once
#include <cstdint>

// <0, 0 or >0 as the search key sorts before, equal to or after the node key.
// Callbacks that order by address compare the pointers with < and >.
typedef int (*avl_compare_fn)(const void *search_key, const void *node_key);
typedef void (*avl_free_fn)(void *data);

struct avl_node {
    const void *key;
    int32_t balance; // height(right) - height(left): -1, 0 or +1
    void *data;
    avl_node *parent;
    avl_node *left;
    avl_node *right;
};

struct avl_tree {
    int32_t count;
    int32_t copy_keys; // non-zero: the tree keeps its own copy of each key
    int32_t key_size;  // with copy_keys: bytes to copy, 0 = NUL-terminated narrow text
    avl_compare_fn compare;
    avl_node *root;
    avl_node *cursor; // node last found, inserted or visited; null when none
};

// A null compare orders keys as zero-terminated byte strings. Null when out of
// memory (or for a negative key size with copy_keys).
avl_tree *avlNewTree(avl_compare_fn compare, int copy_keys, int32_t key_size);
// 0; -1 when the key is present (tree unchanged), memory runs out or tree is null.
int avlInsert(avl_tree *tree, const void *key, void *data);
// The data under the key or null; the cursor becomes the found node (or null).
void *avlFind(avl_tree *tree, const void *key);
void *avlFirst(avl_tree *tree);
// The successor of the cursor, or null at the end (cursor cleared); without a
// cursor it starts again at the smallest key.
void *avlNext(avl_tree *tree);
// Removes the entry and returns its data; null when absent. The cursor is left
// alone unless it was on the removed entry.
void *avlRemove(avl_tree *tree, const void *key);
// Unlinks a node of the tree (e.g. tree->cursor) and rebalances: 0, or -1 for
// a node not in the tree or a broken tree (the entry is still removed then).
int avlRemoveNode(avl_tree *tree, avl_node *node);
// Frees every node, children before parents, passing each node's data to
// free_data (when given) and freeing copied keys; then the tree record.
void avlFreeTree(avl_tree *tree, avl_free_fn free_data);
void avlDeleteTree(avl_tree *tree);
// Levels from the root to the deepest leaf (0 for an empty tree).
int32_t avlHeight(const avl_tree *tree);

typedef uint32_t (*hash_fn)(const void *key);
// 0 means equal.
typedef int (*hash_equal_fn)(const void *key, const void *entry_key);

struct hash_entry {
    hash_entry *next;
    hash_entry **back; // the slot that points here: the bucket or the previous entry's next
    int32_t bucket;
    const void *key;
    void *data;
};

struct hash_table {
    int32_t bucket_count; // fixed at creation
    int32_t entry_count;
    int32_t collisions; // insertions into a bucket that already held an entry
    hash_fn hash;
    hash_equal_fn equal;
    hash_entry **buckets;
};

// bucket_count <= 0 gives 509 buckets. Null when out of memory or a callback is null.
hash_table *hashNewTable(int32_t bucket_count, hash_fn hash, hash_equal_fn equal);
void *hashFind(hash_table *table, const void *key);
// Keys are not copied: the caller keeps them alive. 0; -1 when an equal key is
// present, memory runs out or the table is null.
int hashInsert(hash_table *table, const void *key, void *data);
// Frees every entry (passing its data to free_data when given), then the table.
void hashFreeTable(hash_table *table, avl_free_fn free_data);
