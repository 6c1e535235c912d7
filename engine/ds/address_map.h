// Maps nonzero 64-bit keys (addresses, with a tag in their low bits or not)
// to 64-bit values in one block of records: linear probing in a table of a
// power of two records, kept at most three quarters full, a removal moving the later
// records of its run back. No record is allocated alone, so filling and
// searching a large map costs a few cache lines per key. Main thread only.
#pragma once
#include <cstdint>

struct address_entry {
    uint64_t key; // 0: unused
    uint64_t value;
};

// A map starts zeroed ({}); address_map_free gives its memory back.
struct address_map {
    address_entry *entries;
    uint32_t mask; // records - 1 (0 while there are none)
    uint32_t count;
};

// The value of the key, or null when the key is absent (or 0).
uint64_t *address_map_find(const address_map *map, uint64_t key);
// The value of the key, added as 0 when absent; null (the map as it was)
// when memory for its growth ran out, or for the key 0.
uint64_t *address_map_put(address_map *map, uint64_t key);
// Removes the key; false when it was absent.
bool address_map_erase(address_map *map, uint64_t key);
// Room for count keys without growing again; false when memory ran out.
bool address_map_reserve(address_map *map, uint32_t count);
void address_map_free(address_map *map);
// Removes every key, keeping the memory.
void address_map_clear(address_map *map);

// Calls f(key, value) for every key, in no particular order; f may change
// the value but must not add or remove keys.
template <typename F>
void address_map_each(address_map *map, F &&f)
{
    if (!map->entries) return;
    for (uint32_t i = 0; i <= map->mask; i++)
        if (map->entries[i].key) f(map->entries[i].key, map->entries[i].value);
}

// --- Indexes from items to the places that hold them ---
// Lists and tables of pointers searched often find an item's place (a
// nonzero code of their own below the top bit) through one of these; the
// top bit of a place marks an item that more places may hold.
constexpr uint64_t ITEM_INDEX_SEVERAL = uint64_t(1) << 63;

// An index with room for count items; null when memory ran out.
address_map *item_index_new(uint32_t count);
void item_index_free(address_map **index);
// Enters a place of the item; false when memory ran out.
bool item_index_note(address_map *index, const void *item, uint64_t place);
// The place of the item (with ITEM_INDEX_SEVERAL when more may hold it), or 0.
uint64_t item_index_find(const address_map *index, const void *item);
// Takes a place of the item out before it goes: an item that more places
// may hold is listed under another one, which another(bool *more) finds
// (0: none), setting *more when still more hold it.
template <typename F>
void item_index_forget(address_map *index, const void *item, F &&another)
{
    uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(item));
    uint64_t *value = address_map_find(index, key);
    if (!value) return;
    bool more = false;
    uint64_t other = (*value & ITEM_INDEX_SEVERAL) ? another(&more) : 0;
    if (!other)
        address_map_erase(index, key);
    else
        *value = other | (more ? ITEM_INDEX_SEVERAL : 0);
}
