// Address maps: keys laid out as objects and tagged addresses are (runs of
// one stride, pages far apart, random ones), checked against a reference
// map through additions, changes and removals in every order.
#include "engine/ds/address_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{

// Every key of the reference is found with its value and the count agrees;
// keys removed are absent.
void expect_same(const address_map &map, const std::unordered_map<uint64_t, uint64_t> &reference,
                 const std::vector<uint64_t> &removed, const char *what)
{
    ASSERT_EQ(map.count, reference.size()) << what;
    for (const auto &[key, value] : reference) {
        const uint64_t *found = address_map_find(&map, key);
        ASSERT_NE(found, nullptr) << what << " " << key;
        ASSERT_EQ(*found, value) << what << " " << key;
    }
    for (uint64_t key : removed)
        if (!reference.count(key)) {
            ASSERT_EQ(address_map_find(&map, key), nullptr) << what << " " << key;
        }
}

} // namespace

TEST(AddressMap, KeysOfEveryLayoutSurviveGrowthChangesAndRemovals)
{
    std::mt19937_64 random(7);
    struct layout {
        const char *what;
        uint64_t first, stride;
        int32_t count;
        bool random_keys;
    };
    const layout layouts[] = {
        {"objects of 48 bytes", 0x7f0000001000, 48, 20000, false},
        {"objects of 64 bytes", 0x7f0000000000, 64, 20000, false},
        {"one per page", 0x550000000000, 4096, 5000, false},
        {"huge pages apart", 0x600000000000, uint64_t(2) << 20, 3000, false},
        {"string-tagged", 0x7f0000001001, 32, 5000, false},
        {"random", 0, 0, 20000, true},
    };
    for (const layout &l : layouts) {
        address_map map{};
        std::unordered_map<uint64_t, uint64_t> reference;
        std::vector<uint64_t> keys;
        for (int32_t i = 0; i < l.count; i++)
            keys.push_back(l.random_keys ? random() | 1 : l.first + i * l.stride);
        for (uint64_t key : keys) {
            uint64_t *value = address_map_put(&map, key);
            ASSERT_NE(value, nullptr) << l.what;
            EXPECT_EQ(*value, 0u) << l.what;
            *value = key ^ 0x5555;
            reference[key] = key ^ 0x5555;
        }
        expect_same(map, reference, {}, l.what);
        // Putting a key again answers its value; each may be changed in place.
        for (size_t i = 0; i < keys.size(); i += 3) {
            uint64_t *value = address_map_put(&map, keys[i]);
            ASSERT_EQ(*value, keys[i] ^ 0x5555) << l.what;
            *value = i;
            reference[keys[i]] = i;
        }
        address_map_each(&map, [&](uint64_t key, uint64_t &value) {
            EXPECT_EQ(reference.at(key), value) << l.what;
            value += 1;
            reference[key] += 1;
        });
        // Removals in runs and scattered, then the removed keys again.
        std::vector<uint64_t> removed;
        for (size_t i = 0; i < keys.size(); i++)
            if (i % 2 == 0 || (i / 100) % 3 == 0) {
                EXPECT_TRUE(address_map_erase(&map, keys[i])) << l.what;
                EXPECT_FALSE(address_map_erase(&map, keys[i])) << l.what;
                reference.erase(keys[i]);
                removed.push_back(keys[i]);
            }
        expect_same(map, reference, removed, l.what);
        for (size_t i = 0; i < removed.size(); i += 2) {
            *address_map_put(&map, removed[i]) = 9;
            reference[removed[i]] = 9;
        }
        expect_same(map, reference, removed, l.what);
        address_map_free(&map);
        EXPECT_EQ(map.count, 0u);
        EXPECT_EQ(address_map_find(&map, keys[0]), nullptr);
    }
}

TEST(AddressMap, TheZeroKeyIsNeverHeld)
{
    address_map map{};
    EXPECT_EQ(address_map_put(&map, 0), nullptr);
    EXPECT_EQ(address_map_find(&map, 0), nullptr);
    EXPECT_FALSE(address_map_erase(&map, 0));
    EXPECT_TRUE(address_map_reserve(&map, 1000));
    EXPECT_EQ(map.count, 0u);
    EXPECT_GE((uint64_t(map.mask) + 1) * 3, 4000u);
    address_map_free(&map);
}
