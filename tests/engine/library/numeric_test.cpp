// The number classes: their registration and constants, the mathematics
// natives on NUMERIC and REAL, the ARRAY statistics and the random
// functions, all called on the virtual machine's stack.
#include "engine/library/numeric.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/library/random.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace
{

// Only the expected angles and results are built from this value; the to_degrees and to_radians
// natives work with a real32 pi instead, which is why their rows in RealFunctions expect slightly
// different figures.
const double PI = 3.14159265358979323846;
// NaN compares unequal even to itself, so it serves as an input here, and a NaN result has to be
// checked with std::isnan or by its bits.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Natives are found by name and type id and trade their arguments and results through the VM stack
// alone, so a test pushes, calls and pops in exactly the order the native expects. The static
// helpers below wrap the common shapes of that exchange.
class Numeric : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Once per process: registration is not undone between tests.
        static const bool registered = (register_object_classes(), register_array_class(),
                                        numeric_register_classes(), numeric_register_real_classes(), true);
        (void) registered;
    }
    void SetUp() override { vm_reset(); }
    void TearDown() override
    {
        // Both checks run after each test. A native that leaves an argument behind, or a test that
        // forgets to pop a result, moves the stack pointer away from the top and fails here, even
        // when the values compared were right.
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
        EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top()) << "the natives left the stack unbalanced";
    }

    // The receiver type only steers the lookup; the receiver itself must already be on the stack.
    // A failed ASSERT returns from this helper alone, so the caller still goes on to its pop.
    static void call(const char *name, int32_t receiver_type)
    {
        method_descriptor *m = find_method(atom_intern_name(name), receiver_type);
        ASSERT_NE(m, nullptr) << name;
        m->native();
    }
    // A NUMERIC method of real64 arguments with one real64 result.
    static double real(const char *name, std::initializer_list<double> args)
    {
        // Arguments go on from left to right, so the first one lies deepest and the last one on
        // top.
        for (double a : args) vm_push_real64(a);
        call(name, TYPE_REAL64);
        return vm_pop_real64();
    }
    // The variable-argument form: the further arguments last first, the
    // receiver, then their count.
    static double fold(const char *name, std::vector<double> args)
    {
        // The list must hold at least one value, since args[0] is read without a check. For {3, 9,
        // 4} the loop pushes 4 and then 9; the receiver 3 and the count 2 follow.
        for (size_t i = args.size(); i-- > 1;) vm_push_real64(args[i]);
        vm_push_real64(args[0]);
        vm_push_int32(int32_t(args.size() - 1));
        call(name, TYPE_INT32);
        return vm_pop_real64();
    }
    // Takes over the caller's reference: the string is converted first and then released, so the
    // pointer must not be used after the call.
    static std::string text(wstring *s)
    {
        std::string out = wstring_to_utf8(s);
        vm_string_unref(s);
        return out;
    }
    // Builds a one-dimensional array with the keys 0 to n-1 and no gaps. The caller owns it and
    // must pass it to array_destroy.
    static array_object *values(int32_t element_type, std::initializer_list<double> list)
    {
        array_object *a = array_new(element_type, 1);
        int64_t key = 0;
        for (double v : list) {
            uint64_t *slot = array_at_index(a->table, key++);
            // A slot is a raw 64-bit cell. A real64 is stored as its bit pattern, an integer
            // sign-extended, so -3 becomes 0xFFFFFFFFFFFFFFFD. The second branch suits integer
            // element types only.
            if (element_type == TYPE_REAL64)
                *slot = std::bit_cast<uint64_t>(v);
            else
                *slot = uint64_t(int64_t(v));
        }
        return a;
    }
    // The array outlives the call: callers pass the same one to several natives and destroy it
    // themselves.
    static double statistic(const char *name, array_object *a)
    {
        vm_push_object(&a->header);
        call(name, TYPE_ARRAY);
        return vm_pop_real64();
    }
};

} // namespace

TEST_F(Numeric, ClassesAndTheirChain)
{
    // The names int, uint and real are aliases, so their rows repeat the type ids of int32, uint32
    // and real32.
    struct {
        const char *name;
        int32_t type;
        int32_t size;
        int32_t parent;
    } cases[] = {
        {"int8", TYPE_INT8, 1, NUMERIC_TYPE_ID},     {"uint8", TYPE_UINT8, 1, NUMERIC_TYPE_ID},
        {"bool", TYPE_BOOL, 1, NUMERIC_TYPE_ID},     {"int16", TYPE_INT16, 2, NUMERIC_TYPE_ID},
        {"uint16", TYPE_UINT16, 2, NUMERIC_TYPE_ID}, {"int32", TYPE_INT32, 4, NUMERIC_TYPE_ID},
        {"int", TYPE_INT32, 4, NUMERIC_TYPE_ID},     {"uint32", TYPE_UINT32, 4, NUMERIC_TYPE_ID},
        {"uint", TYPE_UINT32, 4, NUMERIC_TYPE_ID},   {"int64", TYPE_INT64, 8, NUMERIC_TYPE_ID},
        {"uint64", TYPE_UINT64, 8, NUMERIC_TYPE_ID}, {"real32", TYPE_REAL32, 4, REAL_TYPE_ID},
        {"real", TYPE_REAL32, 4, REAL_TYPE_ID},      {"real64", TYPE_REAL64, 8, REAL_TYPE_ID},
    };
    for (const auto &c : cases) {
        // With false the lookup leaves out hidden classes, so this also shows that every number
        // type is visible by name.
        class_record *named = find_class_by_name(atom_intern_name(c.name), false);
        ASSERT_NE(named, nullptr) << c.name;
        EXPECT_EQ(named->type_id, c.type) << c.name;
        class_record *record = find_class(c.type);
        EXPECT_EQ(record->instance_size, c.size) << c.name;
        ASSERT_NE(record->parent, nullptr) << c.name;
        EXPECT_EQ(record->parent->type_id, c.parent) << c.name;
    }
    // The aliases share the first record of their id.
    EXPECT_EQ(find_class(TYPE_INT32)->name, atom_intern_name("int32"));
    // The base classes are hidden, REAL lies under NUMERIC.
    for (const char *hidden : {"NUMERIC", "REAL"}) {
        EXPECT_EQ(find_class_by_name(atom_intern_name(hidden), false), nullptr);
        EXPECT_NE(find_class_by_name(atom_intern_name(hidden), true), nullptr);
    }
    // A real type therefore reaches NUMERIC in two steps, through REAL, while the integer types
    // and bool reach it in one.
    EXPECT_EQ(find_class(REAL_TYPE_ID)->parent->type_id, NUMERIC_TYPE_ID);
    EXPECT_EQ(find_class(REAL_TYPE_ID)->instance_size, 0);
    // Real methods reach reals only; number methods reach every number type.
    EXPECT_NE(find_method(atom_intern_name("floor"), TYPE_REAL32), nullptr);
    // An int32 has NUMERIC as its parent and never passes REAL, where floor is found; sqrt is
    // found from bool because it belongs to the shared base.
    EXPECT_EQ(find_method(atom_intern_name("floor"), TYPE_INT32), nullptr);
    EXPECT_NE(find_method(atom_intern_name("sqrt"), TYPE_BOOL), nullptr);
}

TEST_F(Numeric, IntegerAndBoolConstants)
{
    // Values are compared as raw 64-bit cells. A signed minimum is held in its own width without
    // sign extension: int8 min is 0x80, not 0xFFFFFFFFFFFFFF80.
    struct {
        int32_t type;
        const char *name;
        uint64_t value;
    } cases[] = {
        {TYPE_INT8, "max", 127},
        {TYPE_INT8, "min", 0x80},
        {TYPE_INT16, "max", 32767},
        {TYPE_INT16, "min", 0x8000},
        {TYPE_INT32, "max", 2147483647},
        {TYPE_INT32, "min", 0x80000000u},
        {TYPE_INT64, "max", 9223372036854775807ull},
        {TYPE_INT64, "min", 0x8000000000000000ull},
        {TYPE_UINT8, "max", 255},
        {TYPE_UINT8, "min", 0},
        {TYPE_UINT16, "max", 65535},
        {TYPE_UINT16, "min", 0},
        {TYPE_UINT32, "max", 4294967295u},
        {TYPE_UINT32, "min", 0},
        {TYPE_UINT64, "max", 18446744073709551615ull},
        {TYPE_UINT64, "min", 0},
        {TYPE_BOOL, "false", 0},
        {TYPE_BOOL, "true", 1},
    };
    for (const auto &c : cases) {
        class_constant *k = find_constant(atom_intern_name(c.name), c.type);
        ASSERT_NE(k, nullptr) << c.type << "." << c.name;
        // The constant carries the type of its own class, not a common wide integer type.
        EXPECT_EQ(k->value_type, c.type);
        EXPECT_EQ(k->value, c.value) << c.type << "." << c.name;
    }
    // Reached through the alias name's id as well.
    EXPECT_EQ(
        find_constant(atom_intern_name("max"), find_class_by_name(atom_intern_name("uint"), false)->type_id)
            ->value,
        4294967295u);
}

TEST_F(Numeric, RealConstants)
{
    // An ASSERT cannot be used in a lambda that returns a value, so a missing constant is reported
    // and replaced by an empty one, which keeps the later reads from following a null pointer.
    auto constant = [](int32_t type, const char *name) {
        class_constant *k = find_constant(atom_intern_name(name), type);
        EXPECT_NE(k, nullptr) << name;
        return k ? *k : class_constant{};
    };
    // A real32 constant keeps its bits in the low half of the 64-bit cell, so the value is
    // narrowed before the bits are reinterpreted.
    auto r32 = [&](const char *name) {
        return std::bit_cast<float>(uint32_t(constant(TYPE_REAL32, name).value));
    };
    auto r64 = [&](const char *name) { return std::bit_cast<double>(constant(TYPE_REAL64, name).value); };

    EXPECT_EQ(constant(TYPE_REAL32, "digits").value, 6u);
    EXPECT_EQ(constant(TYPE_REAL32, "digits").value_type, TYPE_UINT32);
    EXPECT_EQ(constant(TYPE_REAL32, "mantissa").value, 24u);
    // This is 2 to the power -23, the gap between 1 and the next real32, and it agrees with the 24
    // mantissa bits checked above.
    EXPECT_EQ(r32("epsilon"), 1.1920928955078125e-7f);
    EXPECT_EQ(r32("max"), FLT_MAX);
    // The minimum is the most negative finite value, not the smallest positive one that FLT_MIN
    // names.
    EXPECT_EQ(r32("min"), -FLT_MAX);
    EXPECT_TRUE(std::isinf(r32("infinity")) && r32("infinity") > 0);
    EXPECT_TRUE(std::isnan(r32("nan")));

    EXPECT_EQ(constant(TYPE_REAL64, "digits").value, 15u);
    EXPECT_EQ(constant(TYPE_REAL64, "mantissa").value, 53u);
    EXPECT_EQ(r64("epsilon"), 2.220446049250313e-16);
    EXPECT_EQ(r64("max"), 1.7976931348623157e308);
    EXPECT_EQ(r64("min"), -1.7976931348623157e308);
    EXPECT_TRUE(std::isinf(r64("infinity")) && r64("infinity") > 0);
    // Compared as bits because no NaN equals another. All bits but the sign are set, so the exact
    // pattern is fixed as well as the fact that it is a NaN.
    EXPECT_EQ(constant(TYPE_REAL64, "nan").value, 0x7FFFFFFFFFFFFFFFull);
    // The real alias reaches the real32 constants.
    EXPECT_EQ(find_constant(atom_intern_name("mantissa"),
                            find_class_by_name(atom_intern_name("real"), false)->type_id)
                  ->value,
              24u);
}

TEST_F(Numeric, RealFunctions)
{
    // A tolerance of 0 demands the exact double. Note that atan2 takes x before y, the reverse of
    // the C function, and that log is the base 10 logarithm while ln is the natural one. For
    // math_fv, 100 at a rate of 0.1 over 2 periods gives 100 * 1.1 * 1.1 = 121, and math_pv turns
    // this back into 100.
    struct {
        const char *name;
        std::initializer_list<double> args;
        double expected;
        double tolerance;
    } cases[] = {
        {"abs", {-2.5}, 2.5, 0},
        {"sqrt", {16}, 4, 0},
        {"exp", {0}, 1, 0},
        {"cos", {0}, 1, 0},
        {"sin", {PI / 2}, 1, 1e-15},
        {"tan", {PI / 4}, 1, 1e-15},
        {"acos", {1}, 0, 0},
        {"asin", {1}, PI / 2, 1e-15},
        {"atan", {1}, PI / 4, 1e-15},
        {"atan2", {0, 1}, PI / 2, 1e-15}, // the angle of the point (0, 1)
        {"atan2", {1, 0}, 0, 0},
        {"atan2", {-1, 0}, PI, 1e-15},
        {"log", {1000}, 3, 1e-14},
        {"log", {1}, 0, 0},
        {"ln", {std::exp(2.0)}, 2, 1e-14},
        {"pow", {2, 10}, 1024, 0},
        {"pow", {9, 0.5}, 3, 0},
        {"to_degrees", {PI}, 180, 2e-5}, // through the reciprocal of real32 pi
        {"to_radians", {180}, double(3.1415927f), 1e-15},
        {"math_fv", {100, 0.1, 2}, 121, 1e-12},
        {"math_pv", {121, 0.1, 2}, 100, 1e-12},
        {"ceil", {1.2}, 2, 0},
        {"ceil", {-1.2}, -1, 0},
        {"floor", {1.8}, 1, 0},
        {"floor", {-1.2}, -2, 0},
    };
    for (const auto &c : cases) EXPECT_NEAR(real(c.name, c.args), c.expected, c.tolerance) << c.name;
    // A NaN result cannot stand in the table, as its distance from any expected value is again NaN
    // and lies within no tolerance.
    EXPECT_TRUE(std::isnan(real("sqrt", {-1})));
    EXPECT_TRUE(std::isinf(real("ln", {0})));
}

TEST_F(Numeric, VariableArgumentFolds)
{
    // The one-element rows pass a count of 0, so the receiver alone must be the result. The
    // all-negative max row would catch a fold that starts from 0 instead of from the receiver.
    struct {
        const char *name;
        std::vector<double> args;
        double expected;
    } cases[] = {
        {"max", {7}, 7},         {"max", {3, 9, 4}, 9},     {"max", {-3, -9}, -3}, {"min", {7}, 7},
        {"min", {3, 9, -4}, -4}, {"sum", {1, 2, 3.5}, 6.5}, {"sum", {5}, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fold(c.name, c.args), c.expected) << c.name << " of " << c.args.size();
}

TEST_F(Numeric, IntegerResults)
{
    // The rounding rows match adding 0.5 and then cutting the fraction towards zero: 2.49 becomes
    // 2.99 and gives 2, while -2.7 becomes -2.2 and gives -2. NaN and values beyond the int64
    // range give INT64_MIN.
    struct {
        double x;
        int64_t round;
        int32_t sign;
    } cases[] = {
        {2.5, 3, 1},
        {2.49, 2, 1},
        {-2.5, -2, -1},
        {-2.7, -2, -1},
        {0, 0, 0},
        {0.5, 1, 1},
        {1e18, 1000000000000000000, 1},
        {NaN, INT64_MIN, 0},
        {1e300, INT64_MIN, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(numeric_round(c.x), c.round) << c.x;
        vm_push_real64(c.x);
        // The method is looked up through REAL32 here and through INT8 for sign, yet the argument
        // is a real64 both times: these natives read a real64 whatever number type led to them.
        call("math_round", TYPE_REAL32);
        EXPECT_EQ(vm_pop_int64(), c.round) << c.x;
        vm_push_real64(c.x);
        call("sign", TYPE_INT8);
        EXPECT_EQ(vm_pop_int32(), c.sign) << c.x;
    }
    // NaN answers 1 to both questions, so is_infinity alone cannot tell it from an infinity.
    // DBL_MAX marks the finite side of the border.
    struct {
        double x;
        uint32_t infinity, nan;
    } classes[] = {{1, 0, 0}, {INF, 1, 0}, {-INF, 1, 0}, {NaN, 1, 1}, {DBL_MAX, 0, 0}};
    for (const auto &c : classes) {
        vm_push_real64(c.x);
        call("is_infinity", TYPE_REAL64);
        EXPECT_EQ(vm_pop_uint32(), c.infinity) << c.x;
        vm_push_real64(c.x);
        call("is_nan", TYPE_REAL64);
        EXPECT_EQ(vm_pop_uint32(), c.nan) << c.x;
    }
}

TEST_F(Numeric, TextResults)
{
    // to_string turns a number into the character with that code, whereas to_int writes the
    // decimal digits. to_hex treats its argument as unsigned 32 bits, so -1 gives eight digits,
    // and it adds no leading zeros.
    struct {
        const char *name;
        int32_t value;
        const char *expected;
    } cases[] = {
        {"to_string", 0x41, "A"},
        {"to_string", 0xE9, "\xC3\xA9"},
        {"to_hex", 255, "ff"},
        {"to_hex", -1, "ffffffff"},
        {"to_hex", 0, "0"},
        {"to_int", -42, "-42"},
        {"to_int", INT32_MIN, "-2147483648"},
    };
    for (const auto &c : cases) {
        vm_push_int32(c.value);
        call(c.name, TYPE_INT32);
        // take() moves the reference out of the popped holder, and text() then releases it.
        EXPECT_EQ(text(vm_pop_string().take()), c.expected) << c.name << " " << c.value;
    }
    // Exactly one UTF-16 unit, even half of a surrogate pair or a zero unit.
    for (char16_t unit : {u'\xD83D', u'\0'}) {
        vm_push_int32(unit);
        call("to_string", TYPE_INT32);
        // Half a surrogate pair has no valid UTF-8 form, so the length and the unit itself are
        // compared here instead of going through text().
        wstring *one = vm_pop_string().take();
        ASSERT_EQ(wstring_length(one), 1) << int(unit);
        EXPECT_EQ(wstring_chars(one)[0], unit);
        vm_string_unref(one);
    }
}

TEST_F(Numeric, Factorials)
{
    // 170! is the largest factorial that a double can hold. From 171 on, and for negative numbers,
    // the answer is 0 rather than an infinity, and the INT64_MAX row shows that huge arguments are
    // turned away as well.
    struct {
        int64_t n;
        double expected;
    } cases[] = {{0, 1},   {1, 1},  {5, 120},      {20, 2432902008176640000.0}, {170, 7.257415615307994e306},
                 {171, 0}, {-1, 0}, {INT64_MAX, 0}};
    for (const auto &c : cases) {
        vm_push_int64(c.n);
        call("math_fact", TYPE_INT64);
        EXPECT_DOUBLE_EQ(vm_pop_real64(), c.expected) << c.n;
    }
}

TEST_F(Numeric, Distributions)
{
    // The value form takes x, the mean and the standard deviation and gives the cumulative
    // probability: 110 with mean 100 and deviation 10 lies one deviation above, hence 0.8413. The
    // interval form accepts its two limits in either order. A deviation that is zero, negative or
    // NaN gives 0.
    struct {
        const char *name;
        std::initializer_list<double> args;
        double expected;
    } normal[] = {
        {"distribution_normal_value", {0, 0, 1}, 0.5},
        {"distribution_normal_value", {1.96, 0, 1}, 0.9750021048517795},
        {"distribution_normal_value", {-1.96, 0, 1}, 0.0249978951482205},
        {"distribution_normal_value", {110, 100, 10}, 0.8413447460685429},
        {"distribution_normal_value", {-40, 0, 1}, 0},
        {"distribution_normal_value", {1, 0, 0}, 0},
        {"distribution_normal_value", {1, 0, -1}, 0},
        {"distribution_normal_value", {1, 0, NaN}, 0},
        {"distribution_normal_interval", {-1, 1, 0, 1}, 0.6826894921370859},
        {"distribution_normal_interval", {1, -1, 0, 1}, 0.6826894921370859},
        {"distribution_normal_interval", {-1, 1, 0, 0}, 0},
    };
    for (const auto &c : normal) EXPECT_NEAR(real(c.name, c.args), c.expected, 1e-15) << c.name;

    // The plain case is 2 of 4 at 0.5: 6 combinations times 1/16 is 0.375. A k outside 0..n or a p
    // outside 0..1 gives 0. For 100 of 200 the variance is 200 * 0.5 * 0.5 = 50, so the density at
    // the mean is 0.39894 / sqrt(50), about 0.0564. With p at 0 or 1 that variance would be 0 and
    // could not be divided by.
    struct {
        int64_t k, n;
        double p, expected;
    } binomial[] = {
        {2, 4, 0.5, 0.375},
        {0, 0, 0.5, 1},
        {0, 3, 0, 1},
        {3, 3, 1, 1},
        {1, 3, 1, 0},
        {5, 4, 0.5, 0},
        {-1, 4, 0.5, 0},
        {2, -4, 0.5, 0},
        {2, 4, 1.5, 0},
        {2, 4, -0.1, 0},
        {2, 4, NaN, 0},
        {170, 170, 0.5, std::pow(0.5, 170)},
        // Beyond the factorial cache: the normal density at k.
        {100, 200, 0.5, 0.3989422804014327 / std::sqrt(50.0)},
        {0, 200, 0.5, 0},
        // A certain outcome has no spread: exactly 1 or 0.
        {200, 200, 1, 1},
        {199, 200, 1, 0},
        {0, 200, 0, 1},
    };
    for (const auto &c : binomial) {
        // The stack order is k, n and then p on top, with k and n as int64 and p as real64.
        vm_push_int64(c.k);
        vm_push_int64(c.n);
        vm_push_real64(c.p);
        call("distribution_binomial_value", TYPE_INT64);
        EXPECT_NEAR(vm_pop_real64(), c.expected, 1e-15) << c.k << " of " << c.n << " at " << c.p;
    }

    // The limits may come in either order and are cut to 0..n, so -100 to INT64_MAX covers all of
    // 10. For 1..2 of 4 the terms 0.25 and 0.375 add up to 0.625.
    struct {
        int64_t k1, k2, n;
        double p, expected;
    } interval[] = {
        {0, 4, 4, 0.5, 1},
        {4, 0, 4, 0.5, 1},
        {2, 2, 4, 0.5, 0.375},
        {1, 2, 4, 0.5, 0.625},
        {-100, INT64_MAX, 10, 0.3, 1},
        {0, 4, 4, 2, 0},
        {0, INT64_MAX, INT64_MAX / 2, 0.5, 0}, // bounded by the spread, not by the range
    };
    for (const auto &c : interval) {
        vm_push_int64(c.k1);
        vm_push_int64(c.k2);
        vm_push_int64(c.n);
        vm_push_real64(c.p);
        call("distribution_binomial_interval", TYPE_INT32);
        double r = vm_pop_real64();
        // For the huge n only a finite result is required, and the expected column is not
        // compared. The row mainly shows that the call comes back at all, since a loop over the
        // full range would not end in any useful time.
        if (c.n < 1000)
            EXPECT_NEAR(r, c.expected, 1e-12) << c.k1 << ".." << c.k2 << " of " << c.n;
        else
            EXPECT_TRUE(std::isfinite(r));
    }
    // Far beyond the cache the interval over the whole range still sums to about 1.
    vm_push_int64(0);
    // Here the mean is 5000 and the deviation sqrt(10000 * 0.25) = 50, so nearly all the weight
    // lies in a small part of the range. The wide tolerance allows for summing approximated terms.
    vm_push_int64(10000);
    vm_push_int64(10000);
    vm_push_real64(0.5);
    call("distribution_binomial_interval", TYPE_INT32);
    EXPECT_NEAR(vm_pop_real64(), 1, 0.01);
}

TEST_F(Numeric, Statistics)
{
    // For {3, 1, 2} the squared deviations add up to 2: popn divides by n and gives 2/3, estd
    // divides by n - 1 and gives 1, and a single value gives 0 instead of a division by zero. The
    // harmonic mean is 0 as soon as one value is zero or negative. The mode counts values by their
    // nearest whole number, so 2.6, 2.7 and 2.9 together make 3, and a NaN does not disturb it.
    struct {
        const char *name;
        std::initializer_list<double> values;
        double expected;
    } cases[] = {
        {"math_sum", {3, 1, 2}, 6},
        {"math_sum", {0.1, 0.2, 0.3}, 0.6},
        {"math_average", {3, 1, 2}, 2},
        {"math_min", {3, 1, 2}, 1},
        {"math_max", {3, 1, 2}, 3},
        {"math_minabs", {-5, 2, -1}, 1},
        {"math_maxabs", {-5, 2, -1}, 5},
        {"math_variance_popn", {3, 1, 2}, 2.0 / 3},
        {"math_variance_estd", {3, 1, 2}, 1},
        {"math_variance_estd", {4}, 0},
        {"math_variance_popn", {4}, 0},
        {"math_std_dev_popn", {2, 4, 4, 4, 5, 5, 7, 9}, 2},
        {"math_std_dev_estd", {3, 1, 2}, 1},
        {"math_mean_harmonic", {1, 2, 4}, 3 / 1.75},
        {"math_mean_harmonic", {1, 0, 4}, 0},
        {"math_mean_harmonic", {1, -2, 4}, 0},
        {"math_median", {3, 1, 2}, 2},
        {"math_median", {4, 1, 3, 2}, 2.5},
        {"math_mode", {1.2, 1.4, 2.6, 2.7, 2.9}, 3},
        {"math_mode", {5, 1, 5, 1}, 1}, // ties: the smallest bin
        {"math_mode", {-1.2, -1.4, 3}, -1},
        {"math_mode", {2, NaN, 2}, 2},
    };
    for (const auto &c : cases) {
        array_object *a = values(TYPE_REAL64, c.values);
        // The tolerance is needed for sums such as 0.1 + 0.2 + 0.3, which does not come out as the
        // double nearest to 0.6.
        EXPECT_NEAR(statistic(c.name, a), c.expected, 1e-15) << c.name;
        array_destroy(a);
    }
    // An empty ARRAY (and no ARRAY at all) gives 0 everywhere.
    array_object *empty = values(TYPE_REAL64, {});
    for (const char *name : {"math_sum", "math_average", "math_min", "math_max", "math_minabs", "math_maxabs",
                             "math_variance_popn", "math_variance_estd", "math_std_dev_popn",
                             "math_std_dev_estd", "math_mean_harmonic", "math_median", "math_mode"}) {
        EXPECT_EQ(statistic(name, empty), 0) << name;
        vm_push_object(nullptr);
        call(name, TYPE_ARRAY);
        EXPECT_EQ(vm_pop_real64(), 0) << name;
    }
    array_destroy(empty);
    // Elements of another number type are read by their type.
    array_object *ints = values(TYPE_INT32, {1, 2, -3});
    EXPECT_EQ(statistic("math_sum", ints), 0);
    // The sum of 0 above is also what an empty array gives; this minimum proves that the elements
    // were read, with their sign.
    EXPECT_EQ(statistic("math_min", ints), -3);
    array_destroy(ints);
}

TEST_F(Numeric, PercentileRankAndWidthMode)
{
    array_object *a = values(TYPE_REAL64, {3, 1, 2});
    // The percentile lies at position p * (n - 1) of the sorted values, interpolated between
    // neighbours: 0.25 * 2 = 0.5 is halfway between 1 and 2, giving 1.5. A p outside 0..1, or NaN,
    // gives 0.
    struct {
        double p, expected;
    } percentiles[] = {{0, 1}, {1, 3}, {0.25, 1.5}, {0.5, 2}, {0.75, 2.5}, {-0.1, 0}, {1.1, 0}, {NaN, 0}};
    for (const auto &c : percentiles) {
        vm_push_object(&a->header);
        vm_push_real64(c.p);
        call("math_percentile", TYPE_ARRAY);
        EXPECT_EQ(vm_pop_real64(), c.expected) << c.p;
    }
    // Ranks count from 1 at the smallest value, and a rank outside 1..n gives 0.
    struct {
        int64_t k;
        double expected;
    } ranks[] = {{1, 1}, {2, 2}, {3, 3}, {0, 0}, {4, 0}, {-1, 0}};
    for (const auto &c : ranks) {
        vm_push_object(&a->header);
        vm_push_int64(c.k);
        call("math_rank", TYPE_ARRAY);
        EXPECT_EQ(vm_pop_real64(), c.expected) << c.k;
    }
    array_destroy(a);

    array_object *b = values(TYPE_REAL64, {1, 2, 11, 12, 13, 25});
    // With width 10 the values 11, 12 and 13 share the bin 10 and outnumber 1 and 2 in bin 0. With
    // width 1 every value stands alone, so the tie goes to the smallest. A width of zero or less
    // gives 0.
    struct {
        int64_t width;
        double expected;
    } modes[] = {{10, 10}, {1, 1}, {100, 0}, {0, 0}, {-5, 0}};
    for (const auto &c : modes) {
        // This math_mode is found on the integer type, not on ARRAY, and takes the width below the
        // array; the one called in Statistics takes the array alone.
        vm_push_int64(c.width);
        vm_push_object(&b->header);
        call("math_mode", TYPE_INT64);
        EXPECT_EQ(vm_pop_real64(), c.expected) << c.width;
    }
    array_destroy(b);
}

TEST_F(Numeric, ComputedArraysAreReadUpToTheirCount)
{
    // A computed array answers every key; its count bounds the statistics.
    array_object *a = array_new(TYPE_REAL64, 1);
    // The table keeps hooks as untyped function pointers. The plus sign turns the captureless
    // lambda into a plain function pointer, which the cast needs. The hook writes key + 1, so the
    // keys 0 to 3 read as 1 to 4.
    array_table_set_hook(a->table, ARRAY_HOOK_GET,
                         reinterpret_cast<void (*)()>(+[](void *, int64_t key, void *v) {
                             *static_cast<double *>(v) = double(key + 1);
                         }));
    array_table_set_hook(a->table, ARRAY_HOOK_COUNT,
                         reinterpret_cast<void (*)()>(+[](void *) { return int32_t(4); }));
    // 1 + 2 + 3 + 4 is 10; one key too many would give 15, one too few 6.
    EXPECT_EQ(statistic("math_sum", a), 10);
    EXPECT_EQ(statistic("math_max", a), 4);
    array_destroy(a);
}

TEST_F(Numeric, StatisticsStopAtTheFirstMissingKey)
{
    // Keys 0, 1 and 3, and one string key: only 1 and 2 are read, and n is
    // their number, not the element count of 4.
    array_object *a = values(TYPE_REAL64, {1, 2});
    *array_at_index(a->table, 3) = std::bit_cast<uint64_t>(40.0);
    wstring *key = wstring_from_utf8("x");
    *array_at_key(a->table, key) = std::bit_cast<uint64_t>(-70.0);
    wstring_free(key);
    // The values 40 and -70 are far enough away to show in the results if they were read. The mean
    // of 1 and 2 is 1.5 and the squared deviations add up to 0.5, hence 0.25 over two values and
    // 0.5 over one. Dividing by the element count of 4 would make the average 0.75.
    struct {
        const char *name;
        double expected;
    } cases[] = {
        {"math_sum", 3},
        {"math_average", 1.5},
        {"math_min", 1},
        {"math_max", 2},
        {"math_median", 1.5},
        {"math_variance_popn", 0.25},
        {"math_variance_estd", 0.5},
        {"math_mode", 1},
    };
    for (const auto &c : cases) EXPECT_EQ(statistic(c.name, a), c.expected) << c.name;
    vm_push_object(&a->header);
    vm_push_int64(1);
    call("math_rank", TYPE_ARRAY);
    EXPECT_EQ(vm_pop_real64(), 1) << "the smallest value read, not a zero for a missing key";
    vm_push_object(&a->header);
    vm_push_int64(3);
    call("math_rank", TYPE_ARRAY);
    EXPECT_EQ(vm_pop_real64(), 0) << "only two values were read";
    array_destroy(a);
}

TEST_F(Numeric, RandomAfterSeedIsReproducible)
{
    auto seed = [](uint32_t s) {
        vm_push_uint32(s);
        call("srand", TYPE_UINT32);
    };
    // TYPE_NONE finds the form without a receiver, so nothing is pushed before the call. The rand
    // that takes an upper bound is found on the real type instead.
    auto draw = [](const char *name) {
        call(name, TYPE_NONE);
        return vm_pop_real64();
    };
    seed(1);
    // The generator's sequence for seed 1, scaled to 0..1.
    for (int v : {41, 18467, 6334, 26500, 19169}) EXPECT_EQ(draw("rand"), v / 32767.0);
    seed(1);
    EXPECT_EQ(draw("rand"), 41 / 32767.0);

    // rand(x) scales to 0..x inclusive.
    seed(7);
    // The native seed and random_seed drive the same generator, so the raw number can be drawn
    // directly and then compared with the scaled one after seeding again.
    random_seed(7);
    int expected = random_next();
    seed(7);
    // Exact equality holds only while both sides multiply before they divide, because the other
    // order can round differently.
    EXPECT_EQ(real("rand", {100}), expected * 100.0 / 32767);
    for (int i = 0; i < 200; i++) {
        double r = real("rand", {10});
        ASSERT_TRUE(r >= 0 && r <= 10) << r;
    }

    // Normal values: the drawing call gives the sine value, the next the
    // cosine value; a reseed forgets a kept value.
    seed(3);
    double n1 = draw("math_rand_normal");
    seed(3);
    EXPECT_EQ(draw("math_rand_normal"), n1);
    double n2 = draw("math_rand_normal");
    random_seed(3);
    // The order of the draws matters: the first number sets the radius and the second the angle.
    double a = random_next(), b = random_next();
    // This is the Box-Muller method. Adding 1 keeps the argument of the logarithm above 0 and at
    // most 1, so the root is always real. The factor is about 2 pi / 32768, which spreads b + 1
    // over one full circle.
    double angle = (b + 1) * 0.0001917476, radius = std::sqrt(-2 * std::log((a + 1) / 32768));
    EXPECT_DOUBLE_EQ(n1, radius * std::sin(angle));
    EXPECT_DOUBLE_EQ(n2, radius * std::cos(angle));
    seed(3);
    draw("math_rand_normal"); // keeps the cosine value ...
    seed(3);
    EXPECT_EQ(draw("math_rand_normal"), n1); // ... which the reseed dropped

    // Roughly standard over many draws.
    seed(12345);
    double sum = 0, squares = 0;
    const int count = 4000;
    for (int i = 0; i < count; i++) {
        double x = draw("math_rand_normal");
        sum += x;
        squares += x * x;
    }
    // With 4000 draws the standard error is about 0.016 for the mean and 0.022 for the mean
    // square, so 0.1 leaves ample room around the expected 0 and 1.
    EXPECT_NEAR(sum / count, 0, 0.1);
    EXPECT_NEAR(squares / count, 1, 0.1);
}
