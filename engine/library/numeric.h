// The script classes of the number types and the engine's mathematics
// library: the integer types, bool and the real types under the hidden base
// classes NUMERIC and REAL (with their max/min/... constants), the
// mathematical natives registered on NUMERIC and REAL (their receiver is the
// first number argument), the statistics methods of ARRAY, and the global
// functions rand and math_rand_normal.
#pragma once
#include <cstdint>

// Type ids of the hidden base classes.
constexpr int32_t NUMERIC_TYPE_ID = 22;
constexpr int32_t REAL_TYPE_ID = 26;

// NUMERIC, bool and the integer types with their constants, the NUMERIC
// methods, the ARRAY statistics and the global functions; seeds the
// generator from the clock.
void numeric_register_classes();
// REAL, real32 (also named real) and real64 with their constants and the
// REAL methods.
void numeric_register_real_classes();

// The standard normal distribution function.
double numeric_normal_cdf(double x);
// n! for 0 <= n <= 170 (from a cache filled on demand), else 0.
double numeric_factorial(int64_t n);
// Probability of k successes in n trials of probability p; 0 for p outside
// 0..1, negative k or n, or k > n. Beyond the factorial cache the normal
// approximation is used.
double numeric_binomial_value(int64_t k, int64_t n, double p);
// The integer part, plus 1 when the fraction is at least 0.5; negative
// values are cut toward zero.
int64_t numeric_round(double x);
// A standard normal random value (Box-Muller over the runtime generator;
// every second call uses the value the previous one kept).
double numeric_rand_normal();
// Forgets the value numeric_rand_normal kept, so that the sequence after a
// reseed depends on the seed alone.
void numeric_rand_normal_reset();
