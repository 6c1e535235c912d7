/*
 * Checks the value layer of the machine: how a type id maps to a kind, a size and array
 * dimensions, how values convert between kinds, and how operators work on them. A value travels as
 * a raw 64-bit payload plus a kind, and the small helpers below turn C++ numbers and strings into
 * payloads and back. Most tests are tables: a loop runs one row at a time and compares the whole
 * 64-bit result slot, so a write of the wrong width fails as surely as a wrong value. The class
 * tests share a fake registry that their fixture installs and removes, while the others rely on no
 * registry being set.
 */
#include "engine/machine/types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "support/real_nans.h"

namespace
{

// Gives the bit pattern, not the numeric value: r64(1.0) is 0x3FF0000000000000. Comparing such
// patterns tells 0.0 from -0.0 and one NaN from another, which == on doubles does not.
uint64_t r64(double v)
{
    return std::bit_cast<uint64_t>(v);
}
// The 32 bits are widened as unsigned, so the upper half of the payload is zero.
uint64_t r32(float v)
{
    return std::bit_cast<uint32_t>(v);
}
double as_r64(uint64_t bits)
{
    return std::bit_cast<double>(bits);
}
// The cast drops the upper half, so a slot whose upper bytes still hold the sentinel can be passed
// as it is.
float as_r32(uint64_t bits)
{
    return std::bit_cast<float>(static_cast<uint32_t>(bits));
}

// Passes the pointer itself as the payload, with no copy and no change of ownership. A null string
// becomes payload 0.
uint64_t str(const wstring *s)
{
    return reinterpret_cast<uintptr_t>(s);
}
wstring *as_str(uint64_t payload)
{
    return reinterpret_cast<wstring *>(static_cast<uintptr_t>(payload));
}
// Copies the text into a std::string, so a comparison looks at the characters and not at the
// pointers.
std::string utf8(uint64_t payload)
{
    return wstring_to_utf8(as_str(payload));
}

// Slots start filled so that a test sees how many bytes an operation wrote.
constexpr uint64_t sentinel = 0xA5A5A5A5A5A5A5A5ull;

// The bytes of `value` below `width`, with the sentinel above.
uint64_t written(uint64_t value, int width)
{
    // Full width returns early because a shift by 64 bits would be undefined. For less,
    // written(0x34, 1) has the mask 0xFF and gives 0xA5A5A5A5A5A5A534.
    if (width >= 8) return value;
    uint64_t mask = (1ull << (8 * width)) - 1;
    return (sentinel & ~mask) | (value & mask);
}

// Goes through uint32_t so that a negative number is not sign-extended: i32(-1) is
// 0x00000000FFFFFFFF, while i64(-1) has all 64 bits set.
constexpr uint64_t i32(int32_t v)
{
    return static_cast<uint32_t>(v);
}
constexpr uint64_t i64(int64_t v)
{
    return static_cast<uint64_t>(v);
}

// A fake class registry: parents and named array types by id.
std::map<type_id, type_id> fake_parents;
// Maps an id to its element type and its number of dimensions.
std::map<type_id, std::pair<type_id, int32_t>> fake_arrays;

// An id without an entry gives -1, which ends the walk up the parents in base_builtin_type.
type_id fake_parent_of(type_id type)
{
    auto it = fake_parents.find(type);
    return it == fake_parents.end() ? -1 : it->second;
}

// Returns true for an entry with 0 dimensions too, so the code that calls the hook has to treat
// that case as no array. The outputs are written only when the id is found.
bool fake_named_array(type_id type, type_id *element, int32_t *dims)
{
    auto it = fake_arrays.find(type);
    if (it == fake_arrays.end()) return false;
    *element = it->second.first;
    *dims = it->second.second;
    return true;
}

// Tests that need classes use this fixture. The maps are empty when a test starts, and each test
// fills in just the ids it asks about.
struct ClassHooks : ::testing::Test {
    void SetUp() override
    {
        type_class_hooks hooks{fake_parent_of, fake_named_array};
        type_set_class_hooks(&hooks);
    }
    // The hooks and the maps outlive a single test, so both are reset here. Hooks left in place
    // would break the plain tests that expect no registry, and leftover entries would give ids of
    // one test a meaning in the next.
    void TearDown() override
    {
        type_set_class_hooks(nullptr);
        fake_parents.clear();
        fake_arrays.clear();
    }
};

// Kinds and sizes are written as plain numbers so that a renumbered constant shows up here.
// Several types share a kind: bool is stored like uint8, color like uint32, datetime like int64.
// Class ids, negative ids and encoded arrays all come out as kind 14 with 8 bytes, whatever the
// element, and TYPE_UNKNOWN has kind 0 but still 8 bytes.
TEST(Types, KindAndSizePerTypeId)
{
    struct row {
        type_id type;
        int32_t kind, size;
    } rows[] = {
        {TYPE_NONE, 0, 0},
        {TYPE_INT8, 1, 1},
        {TYPE_INT16, 2, 2},
        {TYPE_INT32, 3, 4},
        {TYPE_INT64, 4, 8},
        {TYPE_UINT8, 5, 1},
        {TYPE_UINT16, 6, 2},
        {TYPE_UINT32, 7, 4},
        {TYPE_UINT64, 8, 8},
        {TYPE_REAL32, 9, 4},
        {TYPE_REAL64, 10, 8},
        {TYPE_STRING, 11, 8},
        {TYPE_ARRAY, 14, 8},
        {TYPE_VARIANT, 13, 8},
        {TYPE_OBJECT, 14, 8},
        {TYPE_BOOL, 5, 1},
        {TYPE_COLOR, 7, 4},
        {TYPE_INT64_BARE, 4, 8},
        {TYPE_DATETIME, 4, 8},
        {TYPE_UNKNOWN, 0, 8},
        {15, 14, 8},
        {108, 14, 8},
        {177, 14, 8},
        {178, 14, 8},
        {100000, 14, 8},
        {-1, 14, 8},
        {INT32_MIN + 3, 14, 8},
        {type_make_array(TYPE_INT8, 1), 14, 8},
        {type_make_array(TYPE_REAL64, 3), 14, 8},
    };
    for (const row &r : rows) {
        EXPECT_EQ(type_kind(r.type), r.kind) << "type " << r.type;
        EXPECT_EQ(type_size(r.type), r.size) << "type " << r.type;
    }
}

// The rows 177 and 178 hold the boundary: 178 counts as a script class and 177 does not, though
// both are object kinds. An array of int8 is no object kind by these predicates, even though
// type_kind gives it kind 14.
TEST(Types, ClassPredicates)
{
    struct row {
        type_id type;
        bool script, object;
    } rows[] = {
        {TYPE_INT32, false, false},
        {TYPE_STRING, false, false},
        {TYPE_ARRAY, false, true},
        {TYPE_OBJECT, false, true},
        {108, false, true},
        {177, false, true},
        {178, true, true},
        {type_make_array(178, 1), true, true},
        // The predicates read the element part of an array type.
        {type_make_array(TYPE_INT8, 2), false, false},
        {type_make_array(TYPE_OBJECT, 1), false, true},
    };
    for (const row &r : rows) {
        EXPECT_EQ(type_is_script_class(r.type), r.script) << "type " << r.type;
        EXPECT_EQ(type_is_object_kind(r.type), r.object) << "type " << r.type;
    }
}

// An array id is the element id in the low 24 bits plus the number of dimensions shifted left by
// 24, so the id can be built and taken apart without any lookup.
TEST(Types, ArrayTypeIdsCarryDimsInBits24To30)
{
    type_id a2 = type_make_array(TYPE_REAL32, 2);
    EXPECT_EQ(a2, (2 << 24) + TYPE_REAL32);
    EXPECT_TRUE(type_is_array(a2));
    EXPECT_EQ(array_type_dims(a2), 2);
    EXPECT_EQ(array_type_element(a2), TYPE_REAL32);
    // Each step inwards takes off one dimension. From two dimensions the first step gives a
    // one-dimensional array and the second gives the bare element type, not an array with 0
    // dimensions.
    EXPECT_EQ(array_type_inner(a2), type_make_array(TYPE_REAL32, 1));
    EXPECT_EQ(array_type_inner(array_type_inner(a2)), TYPE_REAL32);

    // The largest value of both parts: 127 shifted by 24 plus 0xFFFFFF is 0x7FFFFFFF, the highest
    // positive 32-bit id. One more dimension would reach the sign bit and make the id negative.
    type_id a127 = type_make_array(0xFFFFFF, 127);
    EXPECT_EQ(array_type_dims(a127), 127);
    EXPECT_EQ(array_type_element(a127), 0xFFFFFF);
    EXPECT_GE(a127, 0); // bit 31 stays clear

    EXPECT_FALSE(type_is_array(TYPE_INT32));
    EXPECT_EQ(array_type_dims(TYPE_INT32), 0);
    EXPECT_EQ(array_type_element(TYPE_INT32), TYPE_INT32);
    // For a type that is no array the two queries differ: the element is the type itself, the
    // inner type is TYPE_NONE.
    EXPECT_EQ(array_type_inner(TYPE_INT32), TYPE_NONE);
}

// A class id can stand for an array without carrying dimension bits. The type functions then learn
// element and dimensions from the hook, and the answers must match those for an encoded id.
TEST_F(ClassHooks, NamedArrayTypesActLikeEncodedOnes)
{
    fake_arrays[200] = {TYPE_INT32, 2};
    fake_arrays[201] = {TYPE_INT32, 0}; // a class without dimensions is no array
    EXPECT_TRUE(type_is_array(200));
    EXPECT_EQ(array_type_dims(200), 2);
    EXPECT_EQ(array_type_element(200), TYPE_INT32);
    // One step into the named type leaves the name behind: two dimensions of int32 become the
    // encoded id for one dimension of int32.
    EXPECT_EQ(array_type_inner(200), type_make_array(TYPE_INT32, 1));
    EXPECT_FALSE(type_is_array(201));
    EXPECT_EQ(array_type_element(201), 201);
    // Encoded dimensions win over the named type's.
    EXPECT_EQ(array_type_dims(type_make_array(200, 1)), 1);
    // This is a one-dimensional array whose elements are themselves of the named type 200. The
    // element stays 200 and is not resolved further to int32.
    EXPECT_EQ(array_type_element(type_make_array(200, 1)), 200);
}

// Classes from 178 up are followed from parent to parent until a built-in id turns up: 180, 179,
// 178, then 108, which is the answer. Built-in ids and encoded arrays come back unchanged without
// a parent entry.
TEST_F(ClassHooks, BaseBuiltinTypeWalksTheParentChain)
{
    fake_parents[180] = 179;
    fake_parents[179] = 178;
    fake_parents[178] = 108;
    // The two ids name each other as parent, so a walk that only looks for a built-in id would not
    // end. The lookup has to give up and return TYPE_NONE.
    fake_parents[300] = 301; // a broken chain: a cycle without a built-in class
    fake_parents[301] = 300;
    EXPECT_EQ(base_builtin_type(TYPE_INT32), TYPE_INT32);
    EXPECT_EQ(base_builtin_type(177), 177);
    EXPECT_EQ(base_builtin_type(type_make_array(TYPE_INT8, 2)), type_make_array(TYPE_INT8, 2));
    EXPECT_EQ(base_builtin_type(180), 108);
    EXPECT_EQ(base_builtin_type(178), 108);
    EXPECT_EQ(base_builtin_type(250), TYPE_NONE); // no such class
    EXPECT_EQ(base_builtin_type(300), TYPE_NONE);
}

// A plain TEST on purpose: with no hooks set, a script class id has neither a parent nor
// dimensions, and the functions must cope without calling a null hook.
TEST(Types, WithoutRegistryNoClassHasParentsOrDims)
{
    EXPECT_EQ(base_builtin_type(178), TYPE_NONE);
    EXPECT_FALSE(type_is_array(178));
}

// Small integers are raised to 32 bits first, so 2 with 2 gives 3 and 6 with 6 gives 7. At equal
// width signed wins (7 with 1 gives 3, 4 with 8 gives 4), otherwise the wider kind does (3 with 8
// gives 8). A real on either side gives 10, even for 9 with 9. A string or a variant takes over
// the numbers it meets, and 0 means there is no common kind.
TEST(Types, PromoteTypes)
{
    struct row {
        int32_t a, b, common;
    } rows[] = {
        {1, 3, 3},    {2, 2, 3},  {5, 7, 7},   {6, 6, 7},    {1, 7, 3},    {7, 1, 3},   {4, 8, 4},
        {8, 4, 4},    {3, 8, 8},  {7, 8, 8},   {3, 4, 4},    {8, 8, 8},    {9, 3, 10},  {9, 9, 10},
        {4, 10, 10},  {8, 9, 10}, {11, 3, 11}, {10, 11, 11}, {11, 14, 11}, {13, 3, 13}, {13, 10, 10},
        {13, 13, 13}, {14, 3, 0}, {0, 3, 0},   {14, 14, 0},  {12, 12, 0},
    };
    for (const row &r : rows) EXPECT_EQ(promote_types(r.a, r.b), r.common) << r.a << " with " << r.b;
}

// A real reaches a narrow integer by way of 64 bits: 3e9 does not fit int32, but its low 32 bits,
// 0xB2D05E00, are kept, and 257.9 becomes 257 and then 1 in a uint8. NaN turns into
// 0x8000000000000000, whose low 32 bits are 0, so NaN to int32 gives 0 here and not INT32_MIN.
TEST(Types, ConvertBetweenNumbers)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        int32_t dest_kind;
        uint64_t payload;
        int32_t source_kind;
        uint64_t expected; // in the destination's width
    } rows[] = {
        // integers: narrowing keeps the low bits, widening extends by the source's sign
        {KIND_UINT32, 0xFF, KIND_INT8, 0xFFFFFFFF},
        {KIND_INT64, 0xFF, KIND_UINT8, 255},
        {KIND_INT64, 0xFFFFFFFF, KIND_INT32, i64(-1)},
        {KIND_UINT64, 0xFFFFFFFF, KIND_UINT32, 0xFFFFFFFF},
        {KIND_INT16, 0x80, KIND_INT8, 0xFF80},
        {KIND_UINT16, 0x80, KIND_UINT8, 0x80},
        {KIND_INT8, 0x1234, KIND_INT16, 0x34},
        {KIND_UINT8, 0x123456789ull, KIND_INT64, 0x89},
        {KIND_INT32, 0x123456789ull, KIND_UINT64, 0x23456789},
        {KIND_INT64, 0x8000000000000000ull, KIND_UINT64, 0x8000000000000000ull},
        // only the source kind's bits of a payload count
        {KIND_INT64, 0xDEAD00000000FFFFull, KIND_INT16, i64(-1)},
        // reals truncate towards zero through 64 bits
        {KIND_INT32, r64(-2.7), KIND_REAL64, i32(-2)},
        {KIND_INT32, r64(2.7), KIND_REAL64, 2},
        {KIND_INT64, r32(-1.5f), KIND_REAL32, i64(-1)},
        {KIND_INT32, r64(3e9), KIND_REAL64, 0xB2D05E00},
        {KIND_UINT8, r64(257.9), KIND_REAL64, 1},
        // out of range and NaN give the indefinite 0x8000000000000000, narrowed
        {KIND_INT64, r64(nan), KIND_REAL64, 0x8000000000000000ull},
        {KIND_INT64, r64(1e300), KIND_REAL64, 0x8000000000000000ull},
        {KIND_UINT64, r64(1e19), KIND_REAL64, 0x8000000000000000ull},
        {KIND_INT64, r64(-HUGE_VAL), KIND_REAL64, 0x8000000000000000ull},
        {KIND_INT32, r64(nan), KIND_REAL64, 0},
        {KIND_INT16, r32(std::numeric_limits<float>::quiet_NaN()), KIND_REAL32, 0},
        // integers to reals, unsigned as unsigned, rounded once
        {KIND_REAL64, 0xFFFFFFFFFFFFFFFFull, KIND_UINT64, r64(18446744073709551616.0)},
        {KIND_REAL64, 0x8000000000000000ull, KIND_UINT64, r64(9223372036854775808.0)},
        {KIND_REAL64, 0x8000000000000000ull, KIND_INT64, r64(-9223372036854775808.0)},
        {KIND_REAL64, 0xFF, KIND_INT8, r64(-1.0)},
        {KIND_REAL32, 0xFFFFFFFF, KIND_UINT32, r32(4294967296.0f)},
        {KIND_REAL32, 16777217, KIND_INT32, r32(16777216.0f)},
        {KIND_REAL32, r64(0.1), KIND_REAL64, r32(0.1f)},
        {KIND_REAL64, r32(0.5f), KIND_REAL32, r64(0.5)},
        // equal kinds copy
        {KIND_INT32, 0x12345678, KIND_INT32, 0x12345678},
        {KIND_VARIANT, 0x1122334455667788ull, KIND_VARIANT, 0x1122334455667788ull},
    };
    // Bytes written per destination kind, indexed by the kind number. A new kind needs an entry
    // here before a row may use it.
    const int widths[] = {8, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 8, 8, 8, 8};
    for (const row &r : rows) {
        uint64_t slot = sentinel;
        ASSERT_TRUE(convert_value(&slot, r.dest_kind, r.payload, r.source_kind))
            << r.source_kind << " to " << r.dest_kind;
        // Checks the value and the untouched bytes in one comparison. For int8 0x80 to int16 the
        // result 0xFF80 fills two bytes, so the slot must read 0xA5A5A5A5A5A5FF80.
        EXPECT_EQ(slot, written(r.expected, widths[r.dest_kind]))
            << std::hex << r.payload << " from " << std::dec << r.source_kind << " to " << r.dest_kind;
    }
}

// A refused conversion must leave the slot as it was. The pair 15 and 15 shows that the copy for
// equal kinds applies to valid kinds only.
TEST(Types, ConvertFailsForVariantsObjectsAndBadKinds)
{
    struct row {
        int32_t dest, source;
    } rows[] = {
        {KIND_OBJECT, KIND_INT32},  {KIND_INT32, KIND_VARIANT}, {KIND_VARIANT, KIND_INT32},
        {KIND_STRING, KIND_OBJECT}, {KIND_VOID, KIND_INT32},    {KIND_INT32, KIND_VOID},
        {12, KIND_INT32},           {KIND_REAL64, 12},          {15, 15},
        {-1, KIND_INT32},           {KIND_INT32, 99},
    };
    for (const row &r : rows) {
        uint64_t slot = sentinel;
        EXPECT_FALSE(convert_value(&slot, r.dest, 1, r.source)) << r.source << " to " << r.dest;
        EXPECT_EQ(slot, sentinel);
    }
}

// Leading white space and a sign are accepted, then digits are read up to the first other
// character, and no digits at all give 0. The parse is signed and stops at its limits: 32 bits
// wide for destinations up to 32 bits, 64 bits wide for the two larger ones. That is why a huge
// negative text gives INT64_MIN even for uint64, and "300" gives 44 for uint8 (0x12C cut to 0x2C).
TEST(Types, ConvertFromStrings)
{
    struct row {
        const char *text; // null: a null string
        int32_t dest_kind;
        int64_t expected;
    } rows[] = {
        {"12abc", KIND_INT32, 12},
        {"  \t\n-42", KIND_INT32, -42},
        {"+7", KIND_UINT32, 7},
        {"abc", KIND_INT64, 0},
        {"", KIND_INT32, 0},
        {"-", KIND_INT32, 0},
        {" 1 2", KIND_INT32, 1},
        {"0x1F", KIND_INT32, 0},
        {nullptr, KIND_INT64, 0},
        {"300", KIND_UINT8, 44}, // 32-bit parse, then the low 8 bits
        {"-1", KIND_UINT16, 0xFFFF},
        {"99999999999", KIND_INT32, INT32_MAX}, // the 32-bit parse saturates
        {"-99999999999", KIND_INT32, INT32_MIN},
        {"99999999999", KIND_INT64, 99999999999},
        {"9223372036854775807", KIND_INT64, INT64_MAX},
        {"9223372036854775808", KIND_INT64, INT64_MAX},
        {"-9223372036854775808", KIND_INT64, INT64_MIN},
        {"-99999999999999999999999", KIND_UINT64, INT64_MIN},
    };
    for (const row &r : rows) {
        wstring *text = r.text ? wstring_from_utf8(r.text) : nullptr;
        uint64_t slot = 0;
        ASSERT_TRUE(convert_value(&slot, r.dest_kind, str(text), KIND_STRING));
        uint64_t expected = static_cast<uint64_t>(r.expected);
        // The expected numbers are stored as signed 64-bit values, so negative ones have their
        // upper bits set. They are cut to the destination's width to match a slot that started as
        // zero: -42 for int32 becomes 0xFFFFFFD6.
        if (r.dest_kind != KIND_INT64 && r.dest_kind != KIND_UINT64)
            expected &= r.dest_kind == KIND_UINT8 ? 0xFF : r.dest_kind == KIND_UINT16 ? 0xFFFF : 0xFFFFFFFF;
        EXPECT_EQ(slot, expected) << (r.text ? r.text : "(null)") << " to kind " << r.dest_kind;
        wstring_free(text);
    }
}

// The longest prefix that forms a decimal number counts. An exponent without digits is left out,
// so "1e" and "1e+" are 1.0. Numbers too large become infinity and those too small become 0. The
// long fraction with e30 checks that many leading zeros and a large exponent cancel out to 1.0.
TEST(Types, ConvertStringsToReals)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct row {
        const char *text;
        double expected;
    } rows[] = {
        {"1.5", 1.5},
        {" \t-2.5e3xyz", -2500.0},
        {"0.1", 0.1},
        {".5", 0.5},
        {"5.", 5.0},
        {"+3", 3.0},
        {"1e", 1.0},
        {"1e+", 1.0},
        {"2E-2", 0.02},
        {"12abc", 12.0},
        {"abc", 0.0},
        {".", 0.0},
        {"-", 0.0},
        {"", 0.0},
        {nullptr, 0.0},
        {"0x10", 0.0}, // no hex
        {"inf", 0.0},  // no infinities or NaN by name
        {"nan", 0.0},
        {"1,5", 1.0}, // never a locale's decimal comma
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"0.000000000000000000000000000001e30", 1.0},
        {"1e99999999999999999999", inf},
    };
    for (const row &r : rows) {
        wstring *text = r.text ? wstring_from_utf8(r.text) : nullptr;
        uint64_t slot = 0;
        ASSERT_TRUE(convert_value(&slot, KIND_REAL64, str(text), KIND_STRING));
        EXPECT_EQ(as_r64(slot), r.expected) << (r.text ? r.text : "(null)");
        uint64_t slot32 = sentinel;
        ASSERT_TRUE(convert_value(&slot32, KIND_REAL32, str(text), KIND_STRING));
        // The float result must equal the double result rounded to float, so one expected column
        // serves both destinations.
        EXPECT_EQ(as_r32(slot32), static_cast<float>(r.expected)) << (r.text ? r.text : "(null)");
        EXPECT_EQ(slot32 >> 32, sentinel >> 32);
        wstring_free(text);
    }
}

// The count of used units includes skipped white space: two blanks and the seven units of
// "-1.25e2" make 9. Callers can continue reading from there.
TEST(Types, ParseRealReportsUnitsUsed)
{
    const char16_t text[] = u"  -1.25e2 rest";
    int32_t used = -1;
    EXPECT_EQ(type_parse_real_units(text, 14, &used), -125.0);
    EXPECT_EQ(used, 9);
    EXPECT_EQ(type_parse_real_units(u"1e+x", 4, &used), 1.0);
    // The parser has looked at "e+" but found no exponent digit, so it goes back and reports only
    // the "1" as used.
    EXPECT_EQ(used, 1);
    EXPECT_EQ(type_parse_real_units(u"x", 1, &used), 0.0);
    // A count of 0 tells text without a number apart from a real zero, as the returned value is
    // 0.0 in both cases.
    EXPECT_EQ(used, 0);
    // Only the n units given are read.
    EXPECT_EQ(type_parse_real_units(u"123", 2, &used), 12.0);
    EXPECT_EQ(used, 2);
}

// Reals print with six significant digits and keep trailing zeros, so 100.0 gives "100.000" and
// 0.1f gives "0.100000". Very large or small numbers switch to an exponent, as 123456789.0 does
// with "1.23457e+08". Integers print in full, read by the width and sign of their source kind.
TEST(Types, ConvertToString)
{
    struct row {
        uint64_t payload;
        int32_t source_kind;
        const char *expected;
    } rows[] = {
        {0xFF, KIND_INT8, "-1"},
        {0x8000, KIND_INT16, "-32768"},
        {i32(INT32_MIN), KIND_INT32, "-2147483648"},
        {i64(-5), KIND_INT64, "-5"},
        {i64(INT64_MIN), KIND_INT64, "-9223372036854775808"},
        {0xFF, KIND_UINT8, "255"},
        {0xFFFFFFFF, KIND_UINT32, "4294967295"},
        {0xFFFFFFFFFFFFFFFFull, KIND_UINT64, "18446744073709551615"},
        {0xFFFFFFFF00000007ull, KIND_UINT32, "7"},
        {r32(0.1f), KIND_REAL32, "0.100000"},
        {r64(100.0), KIND_REAL64, "100.000"},
        {r64(-2.5), KIND_REAL64, "-2.50000"},
        {r64(1e10), KIND_REAL64, "1.00000e+10"},
        {r64(0.0), KIND_REAL64, "0.00000"},
        {0, KIND_INT32, "0"},
        {9, KIND_INT64, "9"},
        {i64(INT64_MAX), KIND_INT64, "9223372036854775807"},
        {0, KIND_UINT64, "0"},
        {r64(-1.5e-7), KIND_REAL64, "-1.50000e-07"},
        {r64(123456789.0), KIND_REAL64, "1.23457e+08"},
        {r64(std::numeric_limits<double>::infinity()), KIND_REAL64, "inf"},
        {r64(-std::numeric_limits<double>::infinity()), KIND_REAL64, "-inf"},
    };
    for (const row &r : rows) {
        uint64_t slot = 0;
        ASSERT_TRUE(convert_value(&slot, KIND_STRING, r.payload, r.source_kind));
        EXPECT_EQ(utf8(slot), r.expected);
        // Length and terminating zero are stored apart from the characters, so they are checked on
        // their own. strlen gives the right count because the expected texts are plain ASCII, one
        // unit per character.
        EXPECT_EQ(wstring_length(as_str(slot)), int32_t(strlen(r.expected))) << r.expected;
        EXPECT_EQ(wstring_chars(as_str(slot))[strlen(r.expected)], u'\0') << r.expected;
        // The conversion made this string and left it to the caller, who has to free it.
        wstring_free(as_str(slot));
    }
}

using binary_op = bool (*)(uint64_t *, uint64_t, uint64_t, int32_t);

// One operator call and its outcome. With ok false the expected value is not used: the slot then
// has to keep the sentinel.
struct binary_row {
    const char *name;
    binary_op op;
    int32_t kind;
    uint64_t left, right;
    bool ok;
    uint64_t expected;
};

// Bytes an operator writes for a kind it accepts. The narrower kinds appear only in rows that must
// fail, so they need no width of their own.
int result_width(int32_t kind)
{
    return kind == KIND_INT32 || kind == KIND_UINT32 ? 4 : 8;
}

// Takes any table of binary rows. The row index goes into the messages because many rows share a
// name and a kind.
void run_binary(const binary_row *rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const binary_row &r = rows[i];
        uint64_t slot = sentinel;
        bool ok = r.op(&slot, r.left, r.right, r.kind);
        EXPECT_EQ(ok, r.ok) << r.name << " kind " << r.kind << " row " << i;
        uint64_t expected = r.ok ? written(r.expected, result_width(r.kind)) : sentinel;
        EXPECT_EQ(slot, expected) << r.name << " kind " << r.kind << " row " << i;
    }
}

// Integer results wrap at the width of the kind: INT32_MAX plus 1 is INT32_MIN, and 0x10000 times
// 0x10000 is 0 in 32 bits. Kinds below 32 bits and real32 are refused, which fits promote_types,
// whose numeric results are 32-bit or 64-bit integers or real64.
TEST(Types, ArithmeticWrapsAndChecksKinds)
{
    const binary_row rows[] = {
        {"add", op_add, KIND_INT32, i32(INT32_MAX), 1, true, i32(INT32_MIN)},
        {"add", op_add, KIND_UINT32, 0xFFFFFFFF, 1, true, 0},
        {"add", op_add, KIND_INT64, i64(INT64_MAX), 1, true, i64(INT64_MIN)},
        {"add", op_add, KIND_UINT64, ~0ull, 2, true, 1},
        {"add", op_add, KIND_REAL64, r64(1.5), r64(2.25), true, r64(3.75)},
        {"add", op_add, KIND_REAL32, r32(1), r32(2), false, 0},
        {"add", op_add, KIND_INT8, 1, 2, false, 0},
        {"add", op_add, KIND_OBJECT, 1, 2, false, 0},
        {"sub", op_sub, KIND_INT32, 1, 2, true, i32(-1)},
        {"sub", op_sub, KIND_UINT32, 0, 1, true, 0xFFFFFFFF},
        {"sub", op_sub, KIND_INT64, i64(INT64_MIN), 1, true, i64(INT64_MAX)},
        {"sub", op_sub, KIND_REAL64, r64(1), r64(0.25), true, r64(0.75)},
        {"sub", op_sub, KIND_STRING, 0, 0, false, 0},
        {"mul", op_mul, KIND_INT32, 0x10000, 0x10000, true, 0},
        {"mul", op_mul, KIND_INT32, i32(-3), 7, true, i32(-21)},
        {"mul", op_mul, KIND_UINT64, 1ull << 63, 2, true, 0},
        {"mul", op_mul, KIND_INT64, i64(-4), i64(-5), true, 20},
        {"mul", op_mul, KIND_REAL64, r64(1.5), r64(-2), true, r64(-3)},
        {"mul", op_mul, KIND_VARIANT, 1, 1, false, 0},
        // high payload bits beyond a 32-bit kind do not leak into the result
        {"add", op_add, KIND_INT32, 0xFFFFFFFF00000001ull, 1, true, 2},
    };
    run_binary(rows, std::size(rows));
}

// Division cuts towards zero and the remainder takes the sign of the left operand: -7 by 2 gives
// -3 and -1, and 7 mod -2 gives 1. The smallest integer by -1 is refused for div, as the quotient
// does not fit, but mod gives 0. The uint32 row with divisor 0xFFFFFFFF00000000 is a division by
// zero, since only the low half counts.
TEST(Types, DivisionAndRemainder)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const binary_row rows[] = {
        {"div", op_div, KIND_INT32, i32(-7), 2, true, i32(-3)},
        {"div", op_div, KIND_UINT32, 0xFFFFFFFE, 2, true, 0x7FFFFFFF},
        {"div", op_div, KIND_INT64, i64(-7), i64(-2), true, 3},
        {"div", op_div, KIND_UINT64, ~0ull, 2, true, ~0ull >> 1},
        {"div", op_div, KIND_REAL64, r64(1), r64(4), true, r64(0.25)},
        {"div", op_div, KIND_REAL64, r64(1), r64(0), true, r64(inf)},
        {"div", op_div, KIND_REAL64, r64(-1), r64(0), true, r64(-inf)},
        // integer division by zero and MIN / -1 are left to run time
        {"div", op_div, KIND_INT32, 5, 0, false, 0},
        {"div", op_div, KIND_UINT32, 5, 0xFFFFFFFF00000000ull, false, 0},
        {"div", op_div, KIND_INT64, 5, 0, false, 0},
        {"div", op_div, KIND_UINT64, 5, 0, false, 0},
        {"div", op_div, KIND_INT32, i32(INT32_MIN), i32(-1), false, 0},
        {"div", op_div, KIND_INT64, i64(INT64_MIN), i64(-1), false, 0},
        {"div", op_div, KIND_UINT32, 0x80000000, 0xFFFFFFFF, true, 0}, // unsigned: no overflow
        {"div", op_div, KIND_REAL32, r32(1), r32(1), false, 0},
        {"mod", op_mod, KIND_INT32, i32(-7), 2, true, i32(-1)},
        {"mod", op_mod, KIND_INT32, 7, i32(-2), true, 1},
        {"mod", op_mod, KIND_UINT32, 0xFFFFFFFF, 10, true, 5},
        {"mod", op_mod, KIND_INT64, i64(-9), 4, true, i64(-1)},
        {"mod", op_mod, KIND_UINT64, ~0ull, 10, true, 5},
        {"mod", op_mod, KIND_REAL64, r64(-7.5), r64(2), true, r64(-1.5)},
        {"mod", op_mod, KIND_INT32, 5, 0, false, 0},
        {"mod", op_mod, KIND_UINT64, 5, 0, false, 0},
        {"mod", op_mod, KIND_INT32, i32(INT32_MIN), i32(-1), true, 0},
        {"mod", op_mod, KIND_INT64, i64(INT64_MIN), i64(-1), true, 0},
    };
    run_binary(rows, std::size(rows));
    // This case stays out of the table because the table compares exact bits, and here any NaN
    // will do.
    uint64_t slot = 0;
    ASSERT_TRUE(op_mod(&slot, r64(1), r64(0), KIND_REAL64));
    EXPECT_TRUE(std::isnan(as_r64(slot)));
}

// The folds and variants give the NaN the machine gives: the first
// operand's, quieted, before the second's.
TEST(Types, RealOperationsGiveTheFirstOperandsNaN)
{
    const struct {
        const char *name;
        binary_op op;
    } ops[] = {{"add", op_add}, {"sub", op_sub}, {"mul", op_mul}, {"div", op_div}, {"mod", op_mod}};
    for (const auto &o : ops) {
        for (const real_nan_case &c : real_nan_cases(true)) {
            uint64_t slot = sentinel;
            ASSERT_TRUE(o.op(&slot, c.x, c.y, KIND_REAL64)) << o.name;
            // Compares bits, since a NaN is not equal to itself and the point is which NaN comes
            // back.
            EXPECT_EQ(slot, c.want) << o.name << ": " << c.what;
        }
    }
}

// The two widths treat large counts differently. For 32 bits the count is taken modulo 32, so 33
// shifts by 1 and -1 shifts by 31. For 64 bits a count of 64 or more shifts everything out,
// leaving 0, or -1 for a negative signed value shifted right. A count of -1 behaves there like a
// huge one.
TEST(Types, ShiftsBeyondTheWidth)
{
    const binary_row rows[] = {
        {"shl", op_shl, KIND_INT32, 1, 33, true, 2}, // count modulo 32
        {"shl", op_shl, KIND_UINT32, 1, 31, true, 0x80000000},
        {"shl", op_shl, KIND_INT32, 3, 32, true, 3},
        {"shl", op_shl, KIND_INT32, 1, i32(-1), true, 0x80000000},
        {"shl", op_shl, KIND_INT64, 1, 64, true, 0}, // 64 or more: 0
        {"shl", op_shl, KIND_UINT64, 1, 63, true, 1ull << 63},
        {"shl", op_shl, KIND_INT64, 1, 1000, true, 0},
        {"shl", op_shl, KIND_INT64, 1, i64(-1), true, 0},
        {"shl", op_shl, KIND_REAL64, r64(1), r64(1), false, 0},
        {"shr", op_shr, KIND_INT32, i32(-8), 1, true, i32(-4)}, // arithmetic
        {"shr", op_shr, KIND_INT32, i32(-8), 33, true, i32(-4)},
        {"shr", op_shr, KIND_UINT32, 0x80000000, 31, true, 1}, // logical
        {"shr", op_shr, KIND_UINT32, 0x80000000, 32, true, 0x80000000},
        {"shr", op_shr, KIND_INT64, i64(-1), 64, true, i64(-1)}, // negative: -1
        {"shr", op_shr, KIND_INT64, i64(INT64_MIN), 200, true, i64(-1)},
        {"shr", op_shr, KIND_INT64, i64(-16), 2, true, i64(-4)},
        {"shr", op_shr, KIND_INT64, 5, 64, true, 0},
        {"shr", op_shr, KIND_UINT64, ~0ull, 64, true, 0},
        {"shr", op_shr, KIND_UINT64, ~0ull, 63, true, 1},
        {"shr", op_shr, KIND_UINT8, 1, 1, false, 0},
    };
    run_binary(rows, std::size(rows));
}

// The same operands under a 32-bit and a 64-bit kind show the cut: 0xFF00FF00 and 0x0FF00FF0 give
// 0x0F000F00 in the low half, with the upper half of the slot left alone. Reals, strings and small
// integers are refused.
TEST(Types, Bitwise)
{
    const binary_row rows[] = {
        {"and", op_bit_and, KIND_INT32, 0xFF00FF00FF00FF00ull, 0x0FF00FF00FF00FF0ull, true, 0x0F000F00},
        {"and", op_bit_and, KIND_UINT64, 0xFF00FF00FF00FF00ull, 0x0FF00FF00FF00FF0ull, true,
         0x0F000F000F000F00ull},
        {"or", op_bit_or, KIND_UINT32, 0xF0, 0x0F, true, 0xFF},
        {"or", op_bit_or, KIND_INT64, 1ull << 40, 1, true, (1ull << 40) | 1},
        {"xor", op_bit_xor, KIND_INT32, 0xFFFFFFFF, 0x0F, true, 0xFFFFFFF0},
        {"xor", op_bit_xor, KIND_UINT64, ~0ull, 1, true, ~1ull},
        {"and", op_bit_and, KIND_REAL64, r64(1), r64(1), false, 0},
        {"or", op_bit_or, KIND_STRING, 0, 0, false, 0},
        {"xor", op_bit_xor, KIND_INT16, 0, 0, false, 0},
    };
    run_binary(rows, std::size(rows));
}

using flag_op = bool (*)(uint64_t *, int32_t *, uint64_t, uint64_t, int32_t);

// The operand kind decides how the bits are read, so 0xFFFFFFFF is above 1 as uint32 and below it
// as int32. Comparisons with NaN are false except ne. The logical operators first reduce each side
// to true or false: 2 and 4 give 1 although they share no bit, 5 xor 7 gives 0, and -0.0 counts as
// false.
TEST(Types, ComparisonsAndLogicalOperations)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        const char *name;
        flag_op op;
        int32_t kind;
        uint64_t left, right;
        bool ok;
        uint32_t expected;
    } rows[] = {
        {"lt", op_lt, KIND_UINT32, 0xFFFFFFFF, 1, true, 0},
        {"lt", op_lt, KIND_INT32, i32(-1), 1, true, 1},
        {"lt", op_lt, KIND_INT64, i64(-1), 1, true, 1},
        {"lt", op_lt, KIND_UINT64, ~0ull, 1, true, 0},
        {"lt", op_lt, KIND_REAL64, r64(1.5), r64(2), true, 1},
        {"lt", op_lt, KIND_REAL64, r64(nan), r64(2), true, 0},
        {"lt", op_lt, KIND_INT32, 0x100000000ull, 1, true, 1}, // only the low 32 bits count
        {"le", op_le, KIND_INT32, 3, 3, true, 1},
        {"le", op_le, KIND_UINT64, 4, 3, true, 0},
        {"le", op_le, KIND_REAL64, r64(nan), r64(nan), true, 0},
        {"lt", op_lt, KIND_REAL32, r32(1), r32(2), false, 0},
        {"le", op_le, KIND_OBJECT, 1, 2, false, 0},
        {"eq", op_eq, KIND_INT32, 0x100000005ull, 5, true, 1},
        {"eq", op_eq, KIND_UINT64, 0x100000005ull, 5, true, 0},
        {"eq", op_eq, KIND_REAL64, r64(nan), r64(nan), true, 0},
        {"eq", op_eq, KIND_REAL64, r64(0.0), r64(-0.0), true, 1},
        {"ne", op_ne, KIND_REAL64, r64(nan), r64(nan), true, 1},
        {"ne", op_ne, KIND_UINT32, 1, 1, true, 0},
        {"eq", op_eq, KIND_VARIANT, 1, 1, false, 0},
        {"and", op_logical_and, KIND_INT32, 2, 4, true, 1},
        {"and", op_logical_and, KIND_UINT64, 1ull << 40, 0, true, 0},
        {"and", op_logical_and, KIND_REAL64, r64(nan), r64(1), true, 1}, // NaN is true
        {"and", op_logical_and, KIND_INT32, 0x100000000ull, 1, true, 0},
        {"or", op_logical_or, KIND_UINT32, 0, 0, true, 0},
        {"or", op_logical_or, KIND_INT64, 0, i64(-1), true, 1},
        {"or", op_logical_or, KIND_REAL64, r64(-0.0), r64(0), true, 0},
        {"xor", op_logical_xor, KIND_INT32, 5, 7, true, 0},
        {"xor", op_logical_xor, KIND_UINT64, 0, 7, true, 1},
        {"xor", op_logical_xor, KIND_STRING, 0, 0, false, 0},
        {"and", op_logical_and, KIND_REAL32, r32(1), r32(1), false, 0},
    };
    for (const row &r : rows) {
        uint64_t slot = sentinel;
        // Starts at a value that is no kind, so the check below proves that the operator set it.
        // The flag is a uint32 whatever the operand kind, hence the four bytes expected in the
        // slot.
        int32_t result_kind = -1;
        bool ok = r.op(&slot, &result_kind, r.left, r.right, r.kind);
        EXPECT_EQ(ok, r.ok) << r.name << " kind " << r.kind;
        if (r.ok) {
            EXPECT_EQ(slot, written(r.expected, 4)) << r.name << " kind " << r.kind;
            EXPECT_EQ(result_kind, KIND_UINT32);
        } else {
            EXPECT_EQ(slot, sentinel);
        }
    }
}

TEST(Types, UnaryOperations)
{
    // One-operand operations through the binary table; the right operand is ignored.
    auto neg = [](uint64_t *r, uint64_t a, uint64_t, int32_t k) { return op_neg(r, a, k); };
    // Like neg above it captures nothing, which lets it convert to the plain function pointer that
    // binary_row holds.
    auto bit_not = [](uint64_t *r, uint64_t a, uint64_t, int32_t k) { return op_bit_not(r, a, k); };
    const binary_row rows[] = {
        {"neg", neg, KIND_INT32, 5, 0, true, i32(-5)},
        {"neg", neg, KIND_INT32, i32(INT32_MIN), 0, true, i32(INT32_MIN)},
        {"neg", neg, KIND_INT64, i64(INT64_MIN), 0, true, i64(INT64_MIN)},
        {"neg", neg, KIND_INT64, 7, 0, true, i64(-7)},
        {"neg", neg, KIND_REAL64, r64(2.5), 0, true, r64(-2.5)},
        {"neg", neg, KIND_UINT32, 1, 0, false, 0},
        {"neg", neg, KIND_UINT64, 1, 0, false, 0},
        {"not", bit_not, KIND_INT32, 0, 0, true, 0xFFFFFFFF},
        {"not", bit_not, KIND_UINT64, 1, 0, true, ~1ull},
        {"not", bit_not, KIND_REAL64, r64(1), 0, false, 0},
    };
    run_binary(rows, std::size(rows));

    // The logical not has its own table because it also reports a result kind. The payload
    // 0x100000000 is zero as uint32 and gives 1, but is not zero as int64 and gives 0. A real is
    // refused here, while the logical and, or and xor accept real64.
    struct flag_row {
        int32_t kind;
        uint64_t operand;
        bool ok;
        uint32_t expected;
    } flags[] = {
        {KIND_INT32, 0, true, 1},
        {KIND_UINT32, 0x100000000ull, true, 1},
        {KIND_INT64, 0x100000000ull, true, 0},
        {KIND_UINT64, 0, true, 1},
        {KIND_REAL64, r64(0), false, 0},
        {KIND_STRING, 0, false, 0},
    };
    for (const flag_row &f : flags) {
        uint64_t slot = sentinel;
        int32_t result_kind = -1;
        EXPECT_EQ(op_logical_not(&slot, &result_kind, f.operand, f.kind), f.ok) << "kind " << f.kind;
        EXPECT_EQ(slot, f.ok ? written(f.expected, 4) : sentinel) << "kind " << f.kind;
        if (f.ok) {
            EXPECT_EQ(result_kind, KIND_UINT32);
        }
    }
}

TEST(Types, StringAdditionMakesANewString)
{
    wstring *a = wstring_from_utf8("a");
    wstring *b = wstring_from_utf8("b");
    uint64_t slot = 0;
    ASSERT_TRUE(op_add(&slot, str(a), str(b), KIND_STRING));
    EXPECT_NE(as_str(slot), a);
    EXPECT_NE(as_str(slot), b);
    EXPECT_EQ(utf8(slot), "ab");
    EXPECT_STREQ(wstring_to_utf8(a), "a");
    EXPECT_STREQ(wstring_to_utf8(b), "b");
    // The slot keeps the freed pointer until the next op_add writes over it, so the operator must
    // not read or release what the slot held before.
    wstring_free(as_str(slot));

    // A null string reads as empty on either side.
    ASSERT_TRUE(op_add(&slot, 0, str(b), KIND_STRING));
    EXPECT_EQ(utf8(slot), "b");
    wstring_free(as_str(slot));
    // The result and a are freed separately below, so even with nothing to append the operator has
    // to return a new string and not a itself.
    ASSERT_TRUE(op_add(&slot, str(a), 0, KIND_STRING));
    EXPECT_EQ(utf8(slot), "a");
    wstring_free(as_str(slot));
    wstring_free(a);
    wstring_free(b);
}

// Strings compare by content: abc and abc2 are separate objects with the same text and count as
// equal. A null string equals the empty one and sorts before "abc".
TEST(Types, StringComparisons)
{
    wstring *abc = wstring_from_utf8("abc");
    wstring *abd = wstring_from_utf8("abd");
    wstring *abc2 = wstring_from_utf8("abc");
    wstring *empty = wstring_from_utf8("");
    struct row {
        flag_op op;
        const wstring *left, *right;
        uint32_t expected;
    } rows[] = {
        {op_lt, abc, abd, 1},  {op_lt, abd, abc, 0},       {op_lt, abc, abc2, 0},    {op_le, abc, abc2, 1},
        {op_le, abd, abc, 0},  {op_eq, abc, abc2, 1},      {op_eq, abc, abd, 0},     {op_ne, abc, abd, 1},
        {op_ne, abc, abc2, 0}, {op_eq, nullptr, empty, 1}, {op_lt, nullptr, abc, 1},
    };
    for (const row &r : rows) {
        uint64_t slot = sentinel;
        int32_t result_kind = -1;
        ASSERT_TRUE(r.op(&slot, &result_kind, str(r.left), str(r.right), KIND_STRING));
        EXPECT_EQ(slot, written(r.expected, 4));
        EXPECT_EQ(result_kind, KIND_UINT32);
    }
    for (wstring *s : {abc, abd, abc2, empty}) wstring_free(s);
}

// Out of range values and NaN give the smallest integer of the result's width. The fraction is cut
// before the range is judged, so 2147483647.9 still gives INT32_MAX while 2147483648.0 gives
// INT32_MIN. The 32-bit function does not keep low bits as convert_value does.
// 9223372036854774784.0 is the largest double below 2 to the power 63, the last one that fits 64
// bits.
TEST(Types, RealToIntegerIsDefinedEverywhere)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct row {
        double value;
        int64_t as64;
        int32_t as32;
    } rows[] = {
        {-2.7, -2, -2},
        {2.7, 2, 2},
        {-0.5, 0, 0},
        {nan, INT64_MIN, INT32_MIN},
        {inf, INT64_MIN, INT32_MIN},
        {-inf, INT64_MIN, INT32_MIN},
        {9223372036854775808.0, INT64_MIN, INT32_MIN},
        {-9223372036854775808.0, INT64_MIN, INT32_MIN},
        {9223372036854774784.0, 9223372036854774784, INT32_MIN},
        {2147483647.9, 2147483647, INT32_MAX},
        {2147483648.0, 2147483648, INT32_MIN},
        {-2147483648.9, -2147483648, INT32_MIN},
        {-2147483649.0, -2147483649, INT32_MIN},
    };
    for (const row &r : rows) {
        EXPECT_EQ(type_real_to_int64(r.value), r.as64) << r.value;
        EXPECT_EQ(type_real_to_int32(r.value), r.as32) << r.value;
    }
}

} // namespace
