// The NaN of real arithmetic (+, -, *, / and the remainder, on real32 and
// real64): when the result of x op y is a NaN, it is x's NaN if x is one,
// else y's, with its quiet bit set (sign and payload kept); two numbers that
// make a NaN (0 / 0, inf - inf, 0 * inf, the remainder of an infinity or by
// zero) give the negative quiet NaN without payload on every machine
// (x86-64's default NaN; AArch64's own is positive). x86-64's SSE
// arithmetic with x in the destination gives exactly this, so its machine
// code (vm_native_x64.cpp) follows it by itself; AArch64's code makes a NaN
// result again from the operands (vm_native_a64.cpp). A C++ compiler may
// swap the operands of + and *, so every C++ path (the interpreter, the
// folds, variants) passes its result through real_nan_result.
#pragma once
#include <bit>
#include <cstdint>
#include <type_traits>

template <typename real>
inline real real_nan_result(real x, real y, real result)
{
    static_assert(std::is_floating_point_v<real>);
    if (__builtin_expect(result == result, 1)) return result;
    using bits = std::conditional_t<sizeof(real) == 4, uint32_t, uint64_t>;
    if (x != x)
        result = x;
    else if (y != y)
        result = y;
    else
        return std::bit_cast<real>(bits(sizeof(real) == 4 ? 0xffc00000u : 0xfff8000000000000u));
    return std::bit_cast<real>(std::bit_cast<bits>(result) | (bits(1) << (sizeof(real) == 4 ? 22 : 51)));
}
