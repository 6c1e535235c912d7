// The number classes, their constants and the mathematics natives.
#include "engine/library/numeric.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/random.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

// n! for n = 0 .. numeric_factorials_filled - 1.
static const int32_t NUMERIC_FACTORIAL_MAX = 170;
// 170! is about 7.26e306 and 171! no longer fits a double, hence the size of the table.
static double numeric_factorials[NUMERIC_FACTORIAL_MAX + 1];
// 0 means that not even 0! has been stored yet; numeric_factorial seeds it on its first valid
// call.
static int32_t numeric_factorials_filled;

// The value math_rand_normal keeps for its next call.
static double numeric_normal_spare;
// True while numeric_normal_spare holds a value not yet handed out. Reseeding must clear it.
static bool numeric_normal_has_spare;

// --- Mathematics ---

double numeric_normal_cdf(double x)
{
    // The standard normal distribution function as erfc(-x / sqrt 2) / 2; the long constant is 1 /
    // sqrt 2. Using erfc rather than 1 + erf keeps small results in the lower tail accurate. x = 0
    // gives 0.5.
    return 0.5 * std::erfc(-x * 0.70710678118654752440);
}

// Answers from a table that grows on demand and keeps its entries for later calls. An n outside
// 0..170 gives 0, so callers that divide by the result must check the range first.
double numeric_factorial(int64_t n)
{
    if (n < 0 || n > NUMERIC_FACTORIAL_MAX) return 0;
    if (numeric_factorials_filled == 0) {
        numeric_factorials[0] = 1;
        numeric_factorials_filled = 1;
    }
    // Each entry builds on the one before, so the table is filled without gaps: a first call with
    // n = 3 stores 1, 1, 2 and 6.
    while (numeric_factorials_filled <= n) {
        int32_t i = numeric_factorials_filled++;
        numeric_factorials[i] = numeric_factorials[i - 1] * i;
    }
    return numeric_factorials[n];
}

double numeric_binomial_value(int64_t k, int64_t n, double p)
{
    // Written as a negated range test so that a NaN p is rejected too.
    if (!(p >= 0 && p <= 1) || k < 0 || n < 0 || k > n) return 0;
    if (n <= NUMERIC_FACTORIAL_MAX) {
        // k! (n-k)! is at most n!, so the divisor cannot overflow when n! does not.
        double c = numeric_factorial(n) / (numeric_factorial(k) * numeric_factorial(n - k));
        return c * std::pow(p, double(k)) * std::pow(1 - p, double(n - k));
    }
    double mean = double(n) * p;
    double sd = std::sqrt(mean * (1 - p));
    // A certain outcome (p 0 or 1) has no spread: the density formula would
    // divide by zero.
    if (sd == 0) return double(k) == mean ? 1 : 0;
    double d = double(k) - mean;
    // The density is cut to 0 beyond three standard deviations. numeric_binomial_interval relies
    // on this same limit to narrow its window, so the two have to change together.
    if (std::fabs(d) > 3 * sd) return 0;
    // The leading constant is 1 / sqrt(2 pi).
    return 0.3989422804014327 / sd * std::exp(-(d * d) / (2 * sd * sd));
}

// A real as int64, saturating at the ends of the range (NaN gives 0).
static int64_t numeric_saturate_int64(double v)
{
    // Tested first because a NaN fails both comparisons below and would reach the cast, which is
    // undefined for it. The limit 9.2e18 lies a little under 2^63, about 9.223e18, so whatever
    // passes fits an int64.
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(v);
}

// Terms a binomial interval adds one by one; a wider window of normal
// densities is summed as the area under the density instead, which agrees
// with the sum far below its rounding at such spreads and keeps the call
// from running for hours.
static const uint64_t NUMERIC_BINOMIAL_MAX_TERMS = 1000000;

// Sum of the binomial values for k from the smaller to the larger bound.
// Terms outside 0..n (and, beyond the factorial cache, more than three
// standard deviations from the mean) are 0, so only the rest is added.
static double numeric_binomial_interval(int64_t k1, int64_t k2, int64_t n, double p)
{
    if (!(p >= 0 && p <= 1) || n < 0) return 0;
    // The bounds may come in either order; they are sorted and clipped to 0..n here.
    int64_t lo = std::max<int64_t>(std::min(k1, k2), 0);
    int64_t hi = std::min<int64_t>(std::max(k1, k2), n);
    if (n > NUMERIC_FACTORIAL_MAX) {
        double mean = double(n) * p;
        // The extra 1 leaves room for rounding in the mean and the root. A term taken in
        // needlessly does no harm, since numeric_binomial_value gives 0 for it.
        double reach = 3 * std::sqrt(mean * (1 - p)) + 1;
        lo = std::max(lo, numeric_saturate_int64(std::ceil(mean - reach)));
        hi = std::min(hi, numeric_saturate_int64(std::floor(mean + reach)));
    }
    if (hi < lo) return 0;
    // Counted unsigned because the range 0..INT64_MAX has 2^63 terms, one more than int64 can
    // hold.
    uint64_t terms = uint64_t(hi) - uint64_t(lo) + 1;
    // More than a million terms can remain only for n above 170, after the window was cut to about
    // 6 sd, so sd is well above 100000 here and the division is defined. The half steps widen the
    // area to cover the whole bars of the lowest and the highest k.
    if (terms > NUMERIC_BINOMIAL_MAX_TERMS) {
        double mean = double(n) * p, sd = std::sqrt(mean * (1 - p));
        return numeric_normal_cdf((double(hi) + 0.5 - mean) / sd) -
               numeric_normal_cdf((double(lo) - 0.5 - mean) / sd);
    }
    double sum = 0;
    for (uint64_t i = 0; i < terms; i++) sum += numeric_binomial_value(lo + int64_t(i), n, p);
    return sum;
}

// Rounds a value from 0 upwards to the nearest integer, halves going up: 2.4 gives 2 and 2.5 gives
// 3. A negative x goes straight to type_real_to_int64, without the half step.
int64_t numeric_round(double x)
{
    if (x < 0) return type_real_to_int64(x);
    double whole = std::floor(x);
    // Comparing the fraction avoids adding 0.5 to x itself, which would lift the largest double
    // below 0.5 to 1.
    if (x - whole >= 0.5) whole += 1;
    return type_real_to_int64(whole);
}

// The Box-Muller method: two uniform draws become a radius and an angle, whose sine and cosine
// parts are two independent standard normal values. The sine part is returned at once and the
// cosine part kept, so the random generator is advanced by two draws on every second call.
double numeric_rand_normal()
{
    if (numeric_normal_has_spare) {
        numeric_normal_has_spare = false;
        return numeric_normal_spare;
    }
    // Two statements, so that the order of the draws is fixed and a given seed repeats its
    // sequence.
    double a = random_next();
    double b = random_next();
    // The factor is 2 pi / 32768, so b + 1 = 32768 makes a full turn.
    double angle = (b + 1) * 0.0001917476;
    // The + 1 keeps the logarithm away from zero: a = 0 gives sqrt(2 ln 32768), about 4.56, the
    // largest radius.
    double radius = std::sqrt(-2 * std::log((a + 1) / 32768));
    numeric_normal_spare = radius * std::cos(angle);
    numeric_normal_has_spare = true;
    return radius * std::sin(angle);
}

// Drops the kept value. Without this, the first normal value after a reseed would still come from
// the old sequence.
void numeric_rand_normal_reset()
{
    numeric_normal_has_spare = false;
}

// A NaN fails both comparisons and gives 0, as zero does.
static double numeric_sign(double x)
{
    return x > 0 ? 1 : x < 0 ? -1 : 0;
}

// Strict weak order for sorting: ascending, NaN after every number.
static bool numeric_sort_less(double a, double b)
{
    // std::sort needs a consistent order, which plain < does not give once a NaN is present. Here
    // two NaNs count as equal and a number comes before a NaN.
    return std::isnan(b) ? !std::isnan(a) : a < b;
}

// The width-w mode of sorted values: each value moved half a width away
// from zero and binned by the integer part of v / w; the longest run of
// equal bins wins (the first on ties); the result is that bin times w.
static double numeric_mode_of_sorted(const std::vector<double> &sorted, double width)
{
    // The values must come sorted, so that equal bins lie next to each other and one pass over the
    // runs is enough. With width 1 the values 1.2, 1.4 and 2.6 move to 1.7, 1.9 and 3.1, fall into
    // bins 1, 1 and 3, and the result is 1. A width that is zero, negative or NaN gives 0.
    if (!(width > 0) || sorted.empty()) return 0;
    int64_t best_bin = 0, run_bin = 0;
    size_t best_run = 0, run = 0;
    for (size_t i = 0; i < sorted.size(); i++) {
        double v = sorted[i];
        int64_t bin = type_real_to_int64((v + 0.5 * width * numeric_sign(v)) / width);
        if (run > 0 && bin == run_bin) {
            run++;
        } else {
            run_bin = bin;
            run = 1;
        }
        // Strictly greater, so a later run of the same length does not replace the earlier one.
        if (run > best_run) {
            best_run = run;
            best_bin = run_bin;
        }
    }
    return double(best_bin) * width;
}

// --- ARRAY statistics ---

// The element in a value slot of the element type, as real64 (a number
// converted, a string parsed; 0 for other types).
static double numeric_slot_value(const void *slot, int32_t element_type)
{
    // The KIND_ constants are used as an ordered range here; a kind added between the two ends
    // would be accepted and passed to convert_value.
    int32_t kind = type_kind(element_type);
    if (kind < KIND_INT8 || kind > KIND_STRING) return 0;
    // Cleared first because the copy below fills just the size of the element, and the remaining
    // bytes must not be left undefined. The element type may be at most 8 bytes wide.
    uint64_t payload = 0;
    memcpy(&payload, slot, size_t(type_size(element_type)));
    uint64_t out = 0;
    if (!convert_value(&out, KIND_REAL64, payload, kind)) return 0;
    // convert_value delivers the real64 as its bit pattern in an integer, so the bits are
    // reinterpreted and not converted.
    return std::bit_cast<double>(out);
}

// The values of an ARRAY for the statistics: those under the integer keys
// 0, 1, 2... up to the first missing key (read from the element type as
// real64), and their number n. Elements after a gap or under string keys
// are not read, so they are not counted either: a count of every element
// would divide sums it never saw and sort in zeros for them.
struct numeric_values {
    std::vector<double> values;
    // Equals values.size() once numeric_read_array returns; the statistics test it for 0 before
    // they divide.
    int32_t count = 0;
};

// A null object, an object that is not an array and an array without a table all come back as an
// empty set, for which the statistics answer 0.
static numeric_values numeric_read_array(object_header *object)
{
    numeric_values out;
    if (!object || !array_is_array(object)) return out;
    auto *array = reinterpret_cast<array_object *>(object);
    if (!array->table) return out;
    out.count = array_count(array->table);
    if (out.count <= 0) return out;
    // A computed array answers every key: its count bounds the reading.
    for (int64_t key = 0; key < out.count; key++) {
        const void *slot = array_get_index(array->table, key);
        // With elements under the keys 0, 1 and 3 the count is 3, but key 2 is missing, so reading
        // stops with two values and count becomes 2 below.
        if (!slot) break;
        out.values.push_back(numeric_slot_value(slot, array->element_type));
    }
    out.count = int32_t(out.values.size());
    return out;
}

// The values sorted ascending.
static std::vector<double> numeric_sorted(const numeric_values &v)
{
    // Sorts a copy, so the values the caller holds keep their order.
    std::vector<double> sorted(v.values);
    std::sort(sorted.begin(), sorted.end(), numeric_sort_less);
    return sorted;
}

// Adds the values and then corrects the total. An empty set returns early, as the mean would
// divide by zero.
static double numeric_stat_sum(const numeric_values &v)
{
    if (v.count <= 0) return 0;
    double s = 0;
    for (double x : v.values) s += x;
    // A second pass adds the rounding error left in the first.
    double mean = s / v.count;
    // In exact arithmetic the deviations from the mean add up to zero; what they add up to here is
    // the rounding left in s.
    double correction = 0;
    for (double x : v.values) correction += x - mean;
    return s + correction;
}

static double numeric_stat_average(const numeric_values &v)
{
    return v.count > 0 ? numeric_stat_sum(v) / v.count : 0;
}

// The numerator shared by both variances. It takes the corrected mean first and then goes over the
// values again: 1, 2, 3 have the mean 2 and give 1 + 0 + 1 = 2.
static double numeric_squared_deviations(const numeric_values &v)
{
    double mean = numeric_stat_average(v);
    double s = 0;
    for (double x : v.values) s += (x - mean) * (x - mean);
    return s;
}

// Divides by n, treating the values as the whole population: 1, 2, 3 give 2 / 3.
static double numeric_stat_variance_popn(const numeric_values &v)
{
    return v.count > 0 ? numeric_squared_deviations(v) / v.count : 0;
}

// Divides by n - 1, treating the values as a sample: 1, 2, 3 give 2 / 2 = 1. A single value has no
// such estimate and gives 0.
static double numeric_stat_variance_estd(const numeric_values &v)
{
    return v.count > 1 ? numeric_squared_deviations(v) / (v.count - 1) : 0;
}

static double numeric_stat_std_dev_popn(const numeric_values &v)
{
    return std::sqrt(numeric_stat_variance_popn(v));
}

static double numeric_stat_std_dev_estd(const numeric_values &v)
{
    return std::sqrt(numeric_stat_variance_estd(v));
}

// An empty set gives 0, which a script cannot tell from a true minimum of 0.
static double numeric_stat_min(const numeric_values &v)
{
    if (v.count <= 0 || v.values.empty()) return 0;
    return *std::min_element(v.values.begin(), v.values.end());
}

static double numeric_stat_max(const numeric_values &v)
{
    if (v.count <= 0 || v.values.empty()) return 0;
    return *std::max_element(v.values.begin(), v.values.end());
}

// The smallest (Largest false) or largest absolute value.
template <bool Largest>
static double numeric_stat_extreme_abs(const numeric_values &v)
{
    if (v.count <= 0 || v.values.empty()) return 0;
    // Starts from the first value and not from 0, which would win every comparison when the
    // smallest is wanted.
    double m = std::fabs(v.values[0]);
    for (double x : v.values) m = Largest ? std::max(m, std::fabs(x)) : std::min(m, std::fabs(x));
    return m;
}

// The count divided by the sum of the reciprocals: 1, 2, 4 give 3 / 1.75, about 1.714. One value
// that is zero, negative or NaN makes the whole result 0.
static double numeric_stat_mean_harmonic(const numeric_values &v)
{
    if (v.count <= 0) return 0;
    double reciprocals = 0;
    for (double x : v.values) {
        if (!(x > 0)) return 0;
        reciprocals += 1 / x;
    }
    return v.count / reciprocals;
}

// Places p on the positions 0..n-1 of the sorted values and interpolates linearly between the two
// neighbours. For 10, 20, 30, 40 and p = 0.5 the position is 1.5, so the result lies halfway
// between 20 and 30, at 25. A p outside 0..1 or NaN gives 0.
static double numeric_percentile(const numeric_values &v, double p)
{
    if (v.count <= 0 || !(p >= 0 && p <= 1)) return 0;
    std::vector<double> sorted = numeric_sorted(v);
    if (p == 0) return sorted.front();
    if (p == 1) return sorted.back();
    double position = p * double(v.count - 1);
    size_t i = size_t(position);
    double f = position - double(i);
    // A position that hits an element returns it untouched, so an infinite neighbour cannot turn
    // the result into NaN through 0 times infinity. The second test keeps i + 1 inside the vector.
    if (f == 0 || i + 1 >= sorted.size()) return sorted[i];
    return sorted[i] + f * (sorted[i + 1] - sorted[i]);
}

// For an odd count this is the middle value, for an even count the mean of the two middle ones.
static double numeric_stat_median(const numeric_values &v)
{
    return numeric_percentile(v, 0.5);
}

// Width 1 groups the values around whole numbers, so the result is a whole number and need not
// occur among the values.
static double numeric_stat_mode(const numeric_values &v)
{
    return numeric_mode_of_sorted(numeric_sorted(v), 1);
}

// --- Natives ---

// A new string of n units, zero units included, that the native hands to
// its caller (nothing else holds it: the popping code's hold is its only
// reference).
static void numeric_push_text(const char16_t *units, int32_t n)
{
    // The length is given in bytes, two for each unit. The pointer to push is the one
    // buffer_append returns.
    wstring *s = buffer_append(wstring_new(), units, n * 2);
    vm_push_string(s);
}

static void numeric_push_ascii(const char *text)
{
    char16_t units[64];
    int32_t n = 0;
    // Stops at 63 units, well above what the number formatters here produce. Going through
    // unsigned char keeps a byte above 127 from being sign-extended.
    for (; text[n] && n < 63; n++) units[n] = char16_t(static_cast<unsigned char>(text[n]));
    numeric_push_text(units, n);
}

// One real64 argument to one real64 result.
template <double (*F)(double)>
static void numeric_native_unary()
{
    // The function is a template argument, so each instance is a native without parameters, as
    // registration needs, and no function pointer has to be looked up at run time.
    double x = vm_pop_real64();
    vm_push_real64(F(x));
}

// This and the following small functions give numeric_native_unary one plain double-to-double
// function each; the std names are overloaded.
static double numeric_abs(double x)
{
    return std::fabs(x);
}
static double numeric_acos(double x)
{
    return std::acos(x);
}
static double numeric_asin(double x)
{
    return std::asin(x);
}
static double numeric_atan(double x)
{
    return std::atan(x);
}
static double numeric_cos(double x)
{
    return std::cos(x);
}
static double numeric_exp(double x)
{
    return std::exp(x);
}
static double numeric_sin(double x)
{
    return std::sin(x);
}
static double numeric_sqrt(double x)
{
    return std::sqrt(x);
}
static double numeric_tan(double x)
{
    return std::tan(x);
}
static double numeric_ceil(double x)
{
    return std::ceil(x);
}
static double numeric_floor(double x)
{
    return std::floor(x);
}
// log2(x) times log10(2): 100 gives about 6.644 * 0.30103 = 2. The last digits can differ from
// those of std::log10. Scripts reach this under the name log.
static double numeric_log10(double x)
{
    return std::log2(x) * 0.30102999566398119523;
}
// The same change of base, with ln(2) as the factor.
static double numeric_ln(double x)
{
    return std::log2(x) * 0.69314718055994530943;
}
// The factor is the reciprocal of pi in single precision, the same pi that numeric_to_radians
// uses. The two therefore undo each other up to rounding; changing the constant in one of them
// alone would break that.
static double numeric_to_degrees(double x)
{
    return x * 180 * 0.31830987732601135;
}
static double numeric_to_radians(double x)
{
    // The last factor is 1 / 180. With the single-precision pi, 180 gives about 3.14159274.
    return x * double(3.1415927f) * 0.005555555555555556;
}
// Scales one draw by x, so a draw equal to RANDOM_MAX gives x itself. x is a real, which makes the
// whole expression real arithmetic.
static double numeric_rand_scaled(double x)
{
    return random_next() * x / RANDOM_MAX;
}

static void numeric_native_atan2()
{
    // Arguments come off the stack last first, here and in the other natives with a fixed argument
    // list. The receiver is therefore x and the argument y: receiver 1 with argument 0 gives
    // atan2(0, 1) = 0.
    double y = vm_pop_real64();
    double x = vm_pop_real64();
    vm_push_real64(std::atan2(y, x));
}

static void numeric_native_pow()
{
    double y = vm_pop_real64();
    double x = vm_pop_real64();
    vm_push_real64(std::pow(x, y));
}

// Variable arguments: the count, then the receiver, then the further
// arguments in order.
template <int Op>
static void numeric_native_fold()
{
    // With no further arguments the loop does not run and the receiver is the result. Receiver 3
    // with the arguments 5 and 1 gives 5 for Op 0, 1 for Op 1 and 9 for Op 2.
    int32_t extra = vm_pop_int32();
    double result = vm_pop_real64();
    for (int32_t i = 0; i < extra; i++) {
        double x = vm_pop_real64();
        // A NaN argument fails the comparison and is passed over by Op 0 and 1, while a NaN
        // receiver stays the result; in a sum either one makes the total NaN.
        if (Op == 0)
            result = x > result ? x : result;
        else if (Op == 1)
            result = x < result ? x : result;
        else
            result += x;
    }
    vm_push_real64(result);
}

static void numeric_native_srand()
{
    random_seed(vm_pop_uint32());
    // Belongs to the seeding: the same seed must give the same normal values from the first call
    // on.
    numeric_rand_normal_reset();
}

static void numeric_native_rand_global()
{
    vm_push_real64(double(random_next()) / RANDOM_MAX);
}

static void numeric_native_rand_normal()
{
    vm_push_real64(numeric_rand_normal());
}

static void numeric_native_sign()
{
    vm_push_int32(int32_t(numeric_sign(vm_pop_real64())));
}

static void numeric_native_to_string()
{
    // Makes a one-unit string from the low 16 bits: 65 gives "A", and 0 gives a string holding one
    // zero unit.
    char16_t unit = char16_t(vm_pop_int32());
    numeric_push_text(&unit, 1);
}

static void numeric_native_to_hex()
{
    char text[16];
    // Formatted as unsigned, so a negative number shows its two's complement: -1 gives ffffffff,
    // the longest case with 8 digits.
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(vm_pop_int32()));
    numeric_push_ascii(text);
}

static void numeric_native_to_int()
{
    // The longest text is -2147483648, 11 characters and the terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", vm_pop_int32());
    numeric_push_ascii(text);
}

static void numeric_native_round()
{
    vm_push_int64(numeric_round(vm_pop_real64()));
}

static void numeric_native_fact()
{
    vm_push_real64(numeric_factorial(vm_pop_int64()));
}

static void numeric_native_mode_width()
{
    // The array is the argument and the width the receiver, so the array is popped first.
    object_header *values = vm_pop_object();
    int64_t width = vm_pop_int64();
    numeric_values v = numeric_read_array(values);
    vm_push_real64(v.count > 0 ? numeric_mode_of_sorted(numeric_sorted(v), double(width)) : 0);
}

// The chance of a value up to x under a normal distribution, by shifting and scaling x to the
// standard one. An sd that is zero, negative or NaN gives 0.
static void numeric_native_normal_value()
{
    double sd = vm_pop_real64();
    double mean = vm_pop_real64();
    double x = vm_pop_real64();
    vm_push_real64(sd > 0 ? numeric_normal_cdf((x - mean) / sd) : 0);
}

static void numeric_native_normal_interval()
{
    double sd = vm_pop_real64();
    double mean = vm_pop_real64();
    double x2 = vm_pop_real64();
    double x1 = vm_pop_real64();
    double r = 0;
    // The absolute difference makes the order of the bounds irrelevant: -1 and 1 with mean 0 and
    // sd 1 give about 0.683 either way.
    if (sd > 0) r = std::fabs(numeric_normal_cdf((x2 - mean) / sd) - numeric_normal_cdf((x1 - mean) / sd));
    vm_push_real64(r);
}

static void numeric_native_binomial_value()
{
    double p = vm_pop_real64();
    int64_t n = vm_pop_int64();
    int64_t k = vm_pop_int64();
    vm_push_real64(numeric_binomial_value(k, n, p));
}

static void numeric_native_binomial_interval()
{
    double p = vm_pop_real64();
    int64_t n = vm_pop_int64();
    int64_t k2 = vm_pop_int64();
    int64_t k1 = vm_pop_int64();
    vm_push_real64(numeric_binomial_interval(k1, k2, n, p));
}

// Compound growth: 100 at a rate of 0.05 over 2 periods gives 100 * 1.1025 = 110.25.
static void numeric_native_fv()
{
    double periods = vm_pop_real64();
    double rate = vm_pop_real64();
    double present = vm_pop_real64();
    vm_push_real64(present * std::pow(1 + rate, periods));
}

// The inverse of numeric_native_fv: 110.25 at 0.05 over 2 periods gives 100 again.
static void numeric_native_pv()
{
    double periods = vm_pop_real64();
    double rate = vm_pop_real64();
    double future = vm_pop_real64();
    vm_push_real64(future / std::pow(1 + rate, periods));
}

static void numeric_native_is_infinity()
{
    vm_push_uint32(std::isfinite(vm_pop_real64()) ? 0 : 1);
}

static void numeric_native_is_nan()
{
    vm_push_uint32(std::isnan(vm_pop_real64()) ? 1 : 0);
}

// An ARRAY receiver to one real64 statistic.
template <double (*F)(const numeric_values &)>
static void numeric_native_stat()
{
    vm_push_real64(F(numeric_read_array(vm_pop_object())));
}

static void numeric_native_percentile()
{
    double p = vm_pop_real64();
    vm_push_real64(numeric_percentile(numeric_read_array(vm_pop_object()), p));
}

static void numeric_native_rank()
{
    int64_t k = vm_pop_int64();
    numeric_values v = numeric_read_array(vm_pop_object());
    double r = 0;
    // The rank counts from 1, the smallest value: 30, 10, 20 with k = 2 give 20. The test also
    // spares the sort when k is outside 1..count, where the result is 0.
    if (k >= 1 && k <= v.count) r = numeric_sorted(v)[size_t(k - 1)];
    vm_push_real64(r);
}

// --- Registration ---

static void numeric_class(int32_t type, int32_t size, const char *name, int32_t parent)
{
    register_class(type, size, atom_intern_name(name), nullptr);
    set_parent_class(type, parent);
}

// A second name for a registered type id.
static void numeric_alias(int32_t type, int32_t size, const char *name)
{
    // Sets no parent, since the type id already got one under its first name.
    register_class(type, size, atom_intern_name(name), nullptr);
}

// For integer types. For a floating type, std::numeric_limits::min is the smallest positive normal
// number and not the lowest, which is why the reals go through numeric_real_constants.
template <typename T>
static void numeric_limits(int32_t type)
{
    register_constant("max", type, type, std::numeric_limits<T>::max());
    register_constant("min", type, type, std::numeric_limits<T>::min());
}

template <typename T>
static void numeric_real_constants(int32_t type, uint32_t digits, double nan)
{
    register_constant("digits", type, TYPE_UINT32, digits);
    register_constant("epsilon", type, type, double(std::numeric_limits<T>::epsilon()));
    register_constant("infinity", type, type, std::numeric_limits<double>::infinity());
    // std::numeric_limits::digits counts binary digits, 24 for float and 53 for double; the
    // constant named digits above holds decimal digits passed in by the caller.
    register_constant("mantissa", type, TYPE_UINT32, uint32_t(std::numeric_limits<T>::digits));
    register_constant("max", type, type, double(std::numeric_limits<T>::max()));
    register_constant("min", type, type, -double(std::numeric_limits<T>::max()));
    register_constant("nan", type, type, nan);
}

// A NUMERIC method taking and giving real64.
static void numeric_method_r(const char *name, native_function native, int32_t params)
{
    // params includes the receiver. Any number other than 1 or 2 registers three parameters, so a
    // native with more has to be registered directly.
    if (params == 1)
        register_static_method(name, NUMERIC_TYPE_ID, native, 1, TYPE_REAL64, 1, TYPE_REAL64);
    else if (params == 2)
        register_static_method(name, NUMERIC_TYPE_ID, native, 1, TYPE_REAL64, 2, TYPE_REAL64, TYPE_REAL64);
    else
        register_static_method(name, NUMERIC_TYPE_ID, native, 1, TYPE_REAL64, 3, TYPE_REAL64, TYPE_REAL64,
                               TYPE_REAL64);
}

// The parameter types listed for each method must match what its native pops, in reverse order; a
// mismatch would make the native read its arguments as the wrong types.
static void numeric_register_numeric_methods()
{
    const int32_t N = NUMERIC_TYPE_ID, R64 = TYPE_REAL64, I32 = TYPE_INT32, I64 = TYPE_INT64;
    numeric_method_r("abs", numeric_native_unary<numeric_abs>, 1);
    numeric_method_r("acos", numeric_native_unary<numeric_acos>, 1);
    numeric_method_r("asin", numeric_native_unary<numeric_asin>, 1);
    numeric_method_r("atan", numeric_native_unary<numeric_atan>, 1);
    numeric_method_r("cos", numeric_native_unary<numeric_cos>, 1);
    numeric_method_r("exp", numeric_native_unary<numeric_exp>, 1);
    numeric_method_r("sin", numeric_native_unary<numeric_sin>, 1);
    numeric_method_r("sqrt", numeric_native_unary<numeric_sqrt>, 1);
    numeric_method_r("tan", numeric_native_unary<numeric_tan>, 1);
    numeric_method_r("atan2", numeric_native_atan2, 2);
    numeric_method_r("log", numeric_native_unary<numeric_log10>, 1);
    numeric_method_r("ln", numeric_native_unary<numeric_ln>, 1);
    // An array-of-real64 parameter in the last place marks a variable argument list, the form
    // numeric_native_fold takes apart by its leading count.
    const int32_t many = type_make_array(R64, 1);
    register_static_method("max", N, numeric_native_fold<0>, 1, R64, 2, R64, many);
    register_static_method("min", N, numeric_native_fold<1>, 1, R64, 2, R64, many);
    register_static_method("sum", N, numeric_native_fold<2>, 1, R64, 2, R64, many);
    numeric_method_r("pow", numeric_native_pow, 2);
    register_static_method("srand", N, numeric_native_srand, 0, 1, TYPE_UINT32);
    // Takes the upper limit as its receiver; the function rand without arguments is registered
    // separately in numeric_register_classes.
    numeric_method_r("rand", numeric_native_unary<numeric_rand_scaled>, 1);
    register_static_method("sign", N, numeric_native_sign, 1, I32, 1, R64);
    numeric_method_r("to_degrees", numeric_native_unary<numeric_to_degrees>, 1);
    numeric_method_r("to_radians", numeric_native_unary<numeric_to_radians>, 1);
    register_static_method("to_string", N, numeric_native_to_string, 1, TYPE_STRING, 1, I32);
    register_static_method("to_hex", N, numeric_native_to_hex, 1, TYPE_STRING, 1, I32);
    register_static_method("to_int", N, numeric_native_to_int, 1, TYPE_STRING, 1, I32);
    register_static_method("math_round", N, numeric_native_round, 1, I64, 1, R64);
    register_static_method("math_fact", N, numeric_native_fact, 1, R64, 1, I64);
    // Here the bin width is the receiver and the array the argument; the method math_mode on
    // arrays always uses width 1.
    register_static_method("math_mode", N, numeric_native_mode_width, 1, R64, 2, I64, TYPE_ARRAY);
    numeric_method_r("distribution_normal_value", numeric_native_normal_value, 3);
    register_static_method("distribution_normal_interval", N, numeric_native_normal_interval, 1, R64, 4, R64,
                           R64, R64, R64);
    register_static_method("distribution_binomial_value", N, numeric_native_binomial_value, 1, R64, 3, I64,
                           I64, R64);
    register_static_method("distribution_binomial_interval", N, numeric_native_binomial_interval, 1, R64, 4,
                           I64, I64, I64, R64);
    numeric_method_r("math_fv", numeric_native_fv, 3);
    numeric_method_r("math_pv", numeric_native_pv, 3);
}

// The array is the first parameter and so the receiver. Most entries share numeric_native_stat;
// percentile and rank have natives of their own because they take a second argument.
static void numeric_register_statistics()
{
    const int32_t A = TYPE_ARRAY, R64 = TYPE_REAL64;
    register_method("math_sum", numeric_native_stat<numeric_stat_sum>, 1, R64, 1, A);
    register_method("math_average", numeric_native_stat<numeric_stat_average>, 1, R64, 1, A);
    register_method("math_min", numeric_native_stat<numeric_stat_min>, 1, R64, 1, A);
    register_method("math_max", numeric_native_stat<numeric_stat_max>, 1, R64, 1, A);
    register_method("math_minabs", numeric_native_stat<numeric_stat_extreme_abs<false>>, 1, R64, 1, A);
    register_method("math_maxabs", numeric_native_stat<numeric_stat_extreme_abs<true>>, 1, R64, 1, A);
    register_method("math_variance_popn", numeric_native_stat<numeric_stat_variance_popn>, 1, R64, 1, A);
    register_method("math_variance_estd", numeric_native_stat<numeric_stat_variance_estd>, 1, R64, 1, A);
    register_method("math_std_dev_popn", numeric_native_stat<numeric_stat_std_dev_popn>, 1, R64, 1, A);
    register_method("math_std_dev_estd", numeric_native_stat<numeric_stat_std_dev_estd>, 1, R64, 1, A);
    register_method("math_mean_harmonic", numeric_native_stat<numeric_stat_mean_harmonic>, 1, R64, 1, A);
    register_method("math_median", numeric_native_stat<numeric_stat_median>, 1, R64, 1, A);
    register_method("math_percentile", numeric_native_percentile, 1, R64, 2, A, R64);
    register_method("math_rank", numeric_native_rank, 1, R64, 2, A, TYPE_INT64);
    register_method("math_mode", numeric_native_stat<numeric_stat_mode>, 1, R64, 1, A);
}

void numeric_register_classes()
{
    // The common parent of the number types, registered before the classes that name it as their
    // parent. It has size 0, as it stands for no value of its own.
    register_class_hidden(NUMERIC_TYPE_ID, 0, atom_intern_name("NUMERIC"), nullptr);
    set_parent_class(NUMERIC_TYPE_ID, TYPE_OBJECT);
    numeric_class(TYPE_INT8, 1, "int8", NUMERIC_TYPE_ID);
    numeric_class(TYPE_UINT8, 1, "uint8", NUMERIC_TYPE_ID);
    numeric_class(TYPE_BOOL, 1, "bool", NUMERIC_TYPE_ID);
    numeric_class(TYPE_INT16, 2, "int16", NUMERIC_TYPE_ID);
    numeric_class(TYPE_UINT16, 2, "uint16", NUMERIC_TYPE_ID);
    numeric_class(TYPE_INT32, 4, "int32", NUMERIC_TYPE_ID);
    numeric_alias(TYPE_INT32, 4, "int");
    numeric_class(TYPE_UINT32, 4, "uint32", NUMERIC_TYPE_ID);
    numeric_alias(TYPE_UINT32, 4, "uint");
    numeric_class(TYPE_INT64, 8, "int64", NUMERIC_TYPE_ID);
    numeric_class(TYPE_UINT64, 8, "uint64", NUMERIC_TYPE_ID);

    numeric_limits<int8_t>(TYPE_INT8);
    numeric_limits<int16_t>(TYPE_INT16);
    numeric_limits<int32_t>(TYPE_INT32);
    numeric_limits<int64_t>(TYPE_INT64);
    numeric_limits<uint8_t>(TYPE_UINT8);
    numeric_limits<uint16_t>(TYPE_UINT16);
    numeric_limits<uint32_t>(TYPE_UINT32);
    numeric_limits<uint64_t>(TYPE_UINT64);
    register_constant("false", TYPE_BOOL, TYPE_BOOL, 0);
    register_constant("true", TYPE_BOOL, TYPE_BOOL, 1);

    numeric_register_numeric_methods();
    numeric_register_statistics();
    register_method("rand", numeric_native_rand_global, 1, TYPE_REAL64, 0);
    register_method("math_rand_normal", numeric_native_rand_normal, 1, TYPE_REAL64, 0);

    // Seeds from the clock, so runs started at different seconds differ until a script calls
    // srand. The reset follows, as with srand.
    random_seed(uint32_t(time(nullptr)));
    numeric_rand_normal_reset();
}

// Puts REAL between NUMERIC and the two floating types, so that methods which make sense for reals
// alone, such as ceil and is_nan, hang on REAL and not on the integers.
void numeric_register_real_classes()
{
    register_class_hidden(REAL_TYPE_ID, 0, atom_intern_name("REAL"), nullptr);
    set_parent_class(REAL_TYPE_ID, NUMERIC_TYPE_ID);
    numeric_class(TYPE_REAL32, 4, "real32", REAL_TYPE_ID);
    numeric_alias(TYPE_REAL32, 4, "real");
    numeric_class(TYPE_REAL64, 8, "real64", REAL_TYPE_ID);

    numeric_real_constants<float>(TYPE_REAL32, 6, std::numeric_limits<double>::quiet_NaN());
    // All bits but the sign are set: a full exponent with a non-zero fraction is a NaN.
    numeric_real_constants<double>(TYPE_REAL64, 15, std::bit_cast<double>(uint64_t(0x7FFFFFFFFFFFFFFF)));

    const int32_t R64 = TYPE_REAL64;
    register_static_method("ceil", REAL_TYPE_ID, numeric_native_unary<numeric_ceil>, 1, R64, 1, R64);
    register_static_method("floor", REAL_TYPE_ID, numeric_native_unary<numeric_floor>, 1, R64, 1, R64);
    register_static_method("is_infinity", REAL_TYPE_ID, numeric_native_is_infinity, 1, TYPE_UINT32, 1, R64);
    register_static_method("is_nan", REAL_TYPE_ID, numeric_native_is_nan, 1, TYPE_UINT32, 1, R64);
}
