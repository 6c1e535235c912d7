// Open addressing with linear probing and removal by moving records back.
#include "engine/ds/address_map.h"

#include "engine/ds/pool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

static uint32_t address_map_home(const address_map *map, uint64_t key)
{
    // Keys of one 4 KiB page go to one stretch of 256 records in the order
    // of their addresses, and pages are spread by a multiplicative hash:
    // objects made one after another are looked up in neighbouring records,
    // so walking them touches few cache lines.
    uint64_t page = ((key >> 12) * 0x9E3779B97F4A7C15ull) >> 32;
    return uint32_t(page + ((key >> 4) & 255)) & map->mask;
}

uint64_t *address_map_find(const address_map *map, uint64_t key)
{
    if (!map->entries || !key) return nullptr;
    for (uint32_t i = address_map_home(map, key);; i = (i + 1) & map->mask) {
        address_entry &e = map->entries[i];
        if (e.key == key) return &e.value;
        if (!e.key) return nullptr;
    }
}

// Moves every record into fresh storage of the size; false (nothing
// changed) when memory ran out.
static bool address_map_resize(address_map *map, uint32_t size)
{
    // Large storage asks for huge pages: filling it takes few page faults
    // and searching it few misses of the address cache.
    auto *entries = static_cast<address_entry *>(calloc(size, sizeof(address_entry)));
    if (!entries) return false;
    if (size_t(size) * sizeof(address_entry) >= POOL_HUGE_PAGE)
        pool_advise_huge(entries, size_t(size) * sizeof(address_entry));
    address_entry *old = map->entries;
    uint32_t old_size = old ? map->mask + 1 : 0;
    map->entries = entries;
    map->mask = size - 1;
    for (uint32_t i = 0; i < old_size; i++) {
        if (!old[i].key) continue;
        uint32_t s = address_map_home(map, old[i].key);
        while (entries[s].key) s = (s + 1) & map->mask;
        entries[s] = old[i];
    }
    free(old);
    return true;
}

bool address_map_reserve(address_map *map, uint32_t count)
{
    uint64_t size = map->entries ? uint64_t(map->mask) + 1 : 16;
    while (size * 3 < uint64_t(count) * 4) size *= 2;
    if (size > (uint64_t(1) << 31)) return false;
    return (map->entries && size == uint64_t(map->mask) + 1) || address_map_resize(map, uint32_t(size));
}

uint64_t *address_map_put(address_map *map, uint64_t key)
{
    if (!key) return nullptr;
    if ((uint64_t(map->count) + 1) * 4 > (map->entries ? uint64_t(map->mask) + 1 : 0) * 3) {
        if (uint64_t *found = address_map_find(map, key)) return found;
        if (!address_map_reserve(map, map->count + 1)) return nullptr;
    }
    uint32_t i = address_map_home(map, key);
    for (; map->entries[i].key; i = (i + 1) & map->mask)
        if (map->entries[i].key == key) return &map->entries[i].value;
    map->entries[i] = {key, 0};
    map->count++;
    return &map->entries[i].value;
}

bool address_map_erase(address_map *map, uint64_t key)
{
    uint64_t *value = address_map_find(map, key);
    if (!value) return false;
    address_entry *entries = map->entries;
    uint32_t hole = uint32_t(
        reinterpret_cast<address_entry *>(reinterpret_cast<char *>(value) - offsetof(address_entry, value)) -
        entries);
    // A later record of the run moves into the hole unless its home lies
    // after the hole (cyclically), where a search would no longer reach it.
    for (uint32_t j = (hole + 1) & map->mask; entries[j].key; j = (j + 1) & map->mask) {
        uint32_t home = address_map_home(map, entries[j].key);
        if (((j - home) & map->mask) >= ((j - hole) & map->mask)) {
            entries[hole] = entries[j];
            hole = j;
        }
    }
    entries[hole] = {0, 0};
    map->count--;
    return true;
}

void address_map_free(address_map *map)
{
    free(map->entries);
    *map = {};
}

void address_map_clear(address_map *map)
{
    if (map->entries) memset(map->entries, 0, (size_t(map->mask) + 1) * sizeof(address_entry));
    map->count = 0;
}

address_map *item_index_new(uint32_t count)
{
    auto *index = static_cast<address_map *>(calloc(1, sizeof(address_map)));
    if (index && !address_map_reserve(index, count)) item_index_free(&index);
    return index;
}

void item_index_free(address_map **index)
{
    if (!*index) return;
    address_map_free(*index);
    free(*index);
    *index = nullptr;
}

bool item_index_note(address_map *index, const void *item, uint64_t place)
{
    uint64_t *value = address_map_put(index, uint64_t(reinterpret_cast<uintptr_t>(item)));
    if (!value) return false;
    if (*value)
        *value |= ITEM_INDEX_SEVERAL;
    else
        *value = place;
    return true;
}

uint64_t item_index_find(const address_map *index, const void *item)
{
    const uint64_t *value = address_map_find(index, uint64_t(reinterpret_cast<uintptr_t>(item)));
    return value ? *value : 0;
}
