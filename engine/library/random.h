// The runtime's one pseudo-random generator, shared by srand/rand of scripts,
// the image generators, Perlin noise and particles: a linear congruential
// generator (state * 214013 + 2531011) answering bits 16..30 of the state.
// Every caller draws from the same sequence, so a script's srand makes all
// of them reproducible. Main thread only.
#pragma once
#include <cstdint>

// The largest value random_next answers.
constexpr int32_t RANDOM_MAX = 32767;

// Restarts the sequence; the state before the first seed is 1.
void random_seed(uint32_t seed);
// The next value, 0 to RANDOM_MAX.
int32_t random_next();
