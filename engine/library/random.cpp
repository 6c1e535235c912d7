// The runtime's pseudo-random generator (see random.h).
#include "engine/library/random.h"

static uint32_t random_state = 1;

void random_seed(uint32_t seed)
{
    random_state = seed;
}

int32_t random_next()
{
    // Unsigned arithmetic wraps modulo 2^32 as the generator requires.
    random_state = random_state * 214013u + 2531011u;
    return int32_t((random_state >> 16) & 0x7FFF);
}
