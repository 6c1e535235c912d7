// The runtime's one pseudo-random generator.
#include "engine/library/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(Random, KnownSequences)
{
    struct {
        uint32_t seed;
        std::vector<int32_t> values;
    } cases[] = {
        {1, {41, 18467, 6334, 26500, 19169}},
        {0xFFFFFFFFu, {35, 29739, 3374}},
    };
    for (const auto &c : cases) {
        // Each row seeds anew, so the rows do not depend on each other's order; the second one
        // uses the largest 32-bit seed.
        random_seed(c.seed);
        for (int32_t v : c.values) EXPECT_EQ(random_next(), v) << "seed " << c.seed;
    }
}

TEST(Random, ReseedingRepeatsAndValuesStayInRange)
{
    random_seed(2024);
    std::vector<int32_t> first;
    for (int i = 0; i < 1000; i++) first.push_back(random_next());
    random_seed(2024);
    // These flags show that the draws reach within 1000 of both ends, which a generator stuck in a
    // narrow band would miss although it passed the range checks.
    bool low = false, high = false;
    for (int i = 0; i < 1000; i++) {
        int32_t v = random_next();
        ASSERT_EQ(v, first[size_t(i)]) << i;
        ASSERT_GE(v, 0);
        ASSERT_LE(v, RANDOM_MAX);
        low = low || v < 1000;
        high = high || v > RANDOM_MAX - 1000;
    }
    EXPECT_TRUE(low && high);
}
