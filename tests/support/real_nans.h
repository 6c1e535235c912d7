// Real operands with NaNs of several kinds (quiet and signalling, either
// sign, several payloads) and the NaN that +, -, *, / and the remainder give
// on them: the first operand's NaN before the second's, its quiet bit set.
// The bits of a real32 sit in the low 32 bits.
#pragma once
#include <cstdint>
#include <vector>

struct real_nan_bits {
    uint64_t quiet_a, quiet_b, signalling_a, signalling_b, number, infinity, minus_zero;
};

inline const real_nan_bits &real_nans(bool f64)
{
    static const real_nan_bits r32 = {0x7fc00001, 0xffc12345, 0x7f800005, 0xff80abcd,
                                      0x3fc00000, 0x7f800000, 0x80000000};
    static const real_nan_bits r64 = {0x7ff8000000000001, 0xfff8000123456789, 0x7ff0000000000005,
                                      0xfff00000deadbeef, 0x3ff8000000000000, 0x7ff0000000000000,
                                      0x8000000000000000};
    return f64 ? r64 : r32;
}

inline uint64_t real_quieted(uint64_t bits, bool f64)
{
    return bits | (f64 ? uint64_t(1) << 51 : uint64_t(1) << 22);
}

struct real_nan_case {
    const char *what;
    uint64_t x, y, want; // x op y gives want
};

inline std::vector<real_nan_case> real_nan_cases(bool f64)
{
    const real_nan_bits &n = real_nans(f64);
    return {
        {"two quiet NaNs", n.quiet_a, n.quiet_b, n.quiet_a},
        {"two quiet NaNs the other way", n.quiet_b, n.quiet_a, n.quiet_b},
        {"a signalling NaN, then a quiet one", n.signalling_a, n.quiet_b, real_quieted(n.signalling_a, f64)},
        {"a quiet NaN, then a signalling one", n.quiet_b, n.signalling_a, n.quiet_b},
        {"two signalling NaNs", n.signalling_b, n.signalling_a, real_quieted(n.signalling_b, f64)},
        {"a number, then a NaN", n.number, n.signalling_b, real_quieted(n.signalling_b, f64)},
        {"a NaN, then a number", n.quiet_b, n.number, n.quiet_b},
        {"an infinity, then a NaN", n.infinity, n.quiet_a, n.quiet_a},
    };
}
