// Variants: promotion to a common kind, comparison, the thirteen
// operations and the one failure message.
#include "engine/machine/variant.h"

#include "app/classes.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace
{

// The error handler is a plain function pointer with no context argument, so what it records goes
// into a global that each test empties first.
std::vector<std::string> reported;

// The text is copied into a string of its own, so the check does not depend on how long the caller
// keeps its buffer.
void record_error(const char *text)
{
    reported.push_back(text);
}

// Each test gets a fresh fixture. Operands are built by the helpers below, and the strings among
// them collect in one list that TearDown frees.
class Variant : public testing::Test
{
  protected:
    // Runs once, before the first test of the suite, because the tests look up classes and read
    // the default variant.
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override
    {
        // The list is emptied before the recorder goes in, so messages of an earlier test never
        // count against this one.
        reported.clear();
        set_error_message_handler(record_error);
    }
    void TearDown() override
    {
        // The recorder is taken out before the strings go, so nothing done during the clean-up
        // lands in the list.
        set_error_message_handler(nullptr);
        // Each string is freed outright and not by count, so a pointer must be in the list only
        // once.
        for (wstring *s : strings) wstring_free(s);
    }

    // A variant of the kind; strings are made from UTF-8 and freed at the end.
    variant_record *v(int32_t kind, uint64_t payload) { return variant_make(kind, payload); }
    // The payload of a string variant is the address of its wstring. The list keeps the same
    // pointer, so the string stays valid for the whole test body.
    variant_record *text(const char *t)
    {
        wstring *s = wstring_from_utf8(t);
        strings.push_back(s);
        return variant_make(KIND_STRING, uint64_t(uintptr_t(s)));
    }
    // A real64 payload is the bit pattern of the double, not a converted integer: 1.5 is stored as
    // 0x3FF8000000000000.
    variant_record *real(double d) { return variant_make(KIND_REAL64, std::bit_cast<uint64_t>(d)); }
    // Takes the payload as a wstring pointer without looking at the kind, so callers must pass a
    // string variant.
    std::string utf8(const variant_record *r)
    {
        return wstring_to_utf8(reinterpret_cast<const wstring *>(uintptr_t(r->payload)));
    }
    // A string result belongs to the record: the test releases it.
    void own(const variant_record *r)
    {
        // The payload is an address only when the kind is string, so a number must not reach the
        // list. A refused string operation leaves a null payload, which is skipped too. Call this
        // once for each result, or TearDown frees it twice.
        if (r->kind == KIND_STRING && r->payload)
            strings.push_back(reinterpret_cast<wstring *>(uintptr_t(r->payload)));
    }

    std::vector<wstring *> strings;
};

TEST_F(Variant, RegistrationMakesTheClassAndTheDefault)
{
    class_record *c = find_class(TYPE_VARIANT);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, find_class(TYPE_OBJECT));
    EXPECT_EQ(variant_default()->kind, KIND_UINT32);
    EXPECT_EQ(variant_default()->payload, 0u);
}

TEST_F(Variant, CoercionPromotesBothOperands)
{
    struct coerce_case {
        const char *name;
        variant_record *a, *b;
        int32_t kind;
    };
    // The wider integer kind wins, int32 wins over uint32, and a real with an integer goes to
    // real64 even when the real is only real32. A null operand counts as uint32, so null with
    // int32 gives int32 and two nulls give uint32.
    const coerce_case cases[] = {
        {"int32 and uint32", v(KIND_INT32, 1), v(KIND_UINT32, 2), KIND_INT32},
        {"int64 and int32", v(KIND_INT64, 1), v(KIND_INT32, 2), KIND_INT64},
        {"uint64 and uint32", v(KIND_UINT64, 1), v(KIND_UINT32, 2), KIND_UINT64},
        {"real32 and int32", v(KIND_REAL32, std::bit_cast<uint32_t>(1.5f)), v(KIND_INT32, 2), KIND_REAL64},
        {"null and int32", nullptr, v(KIND_INT32, 2), KIND_INT32},
        {"null and null", nullptr, nullptr, KIND_UINT32},
    };
    for (const coerce_case &c : cases) {
        // The outputs start from a known value. This loop checks the chosen kind and the silence;
        // the converted payloads are looked at after it.
        uint64_t pa = 99, pb = 99;
        EXPECT_EQ(variant_coerce_pair(c.a, c.b, &pa, &pb), c.kind) << c.name;
        EXPECT_TRUE(reported.empty()) << c.name;
    }
    // Real operands are converted to real64.
    uint64_t pa, pb;
    // Both outputs must now hold double bits: 1.5f is widened to 1.5 and the integer 2 becomes
    // 2.0, so reading them back as doubles gives the original values.
    variant_coerce_pair(v(KIND_REAL32, std::bit_cast<uint32_t>(1.5f)), v(KIND_INT32, 2), &pa, &pb);
    EXPECT_EQ(std::bit_cast<double>(pa), 1.5);
    EXPECT_EQ(std::bit_cast<double>(pb), 2.0);
    // A number converted to string is a new string owned by the caller.
    variant_record *s = text("x");
    EXPECT_EQ(variant_coerce_pair(s, v(KIND_INT32, 7), &pa, &pb), KIND_STRING);
    // The operand that already is a string comes back as the same pointer, not a copy. Only the
    // converted side is new, and freeing both would free the text twice.
    EXPECT_EQ(pa, s->payload);
    wstring *made = reinterpret_cast<wstring *>(uintptr_t(pb));
    EXPECT_STREQ(wstring_to_utf8(made), "7");
    // This string never entered the fixture's list, so it is freed by hand.
    wstring_free(made);
}

TEST_F(Variant, CompareOrdersByTheCommonKind)
{
    struct compare_case {
        const char *name;
        variant_record *a, *b;
        int expected;
    };
    // The same bits order differently by kind: 0xFFFFFFFF is -1 as int32 and lies below 1, but as
    // uint32 it lies above 1. The int64 row uses 0x100000000, whose low 32 bits are 0, so a
    // comparison cut to 32 bits would put it below 1. A number beside a string is compared as
    // text, which makes "10" equal to 10.
    const compare_case cases[] = {
        {"real64 1.5 below int32 2", real(1.5), v(KIND_INT32, 2), -1},
        {"signed int32", v(KIND_INT32, uint32_t(-1)), v(KIND_INT32, 1), -1},
        {"unsigned uint32", v(KIND_UINT32, 0xFFFFFFFFu), v(KIND_UINT32, 1), 1},
        {"signed int64", v(KIND_INT64, uint64_t(INT64_MIN)), v(KIND_INT64, 0), -1},
        {"unsigned uint64", v(KIND_UINT64, UINT64_MAX), v(KIND_UINT64, 0), 1},
        {"int64 beyond 32 bits", v(KIND_INT64, 0x100000000ull), v(KIND_INT64, 1), 1},
        {"equal reals", real(2.0), v(KIND_INT64, 2), 0},
        {"strings", text("apple"), text("banana"), -1},
        {"string against number text", text("10"), v(KIND_INT32, 10), 0},
        {"null acts as uint32 0", nullptr, v(KIND_UINT32, 0), 0},
        {"null below 1", nullptr, v(KIND_UINT32, 1), -1},
    };
    // Each pair is compared both ways round, and the swapped call must give the negated result.
    // The answers are therefore exactly -1, 0 and 1, not just any negative or positive number. The
    // four predicates must agree with the same expected value.
    for (const compare_case &c : cases) {
        EXPECT_EQ(variant_compare(c.a, c.b), c.expected) << c.name;
        EXPECT_EQ(variant_compare(c.b, c.a), -c.expected) << c.name;
        EXPECT_EQ(variant_lt(c.a, c.b), c.expected < 0) << c.name;
        EXPECT_EQ(variant_le(c.a, c.b), c.expected <= 0) << c.name;
        EXPECT_EQ(variant_eq(c.a, c.b), c.expected == 0) << c.name;
        EXPECT_EQ(variant_ne(c.a, c.b), c.expected != 0) << c.name;
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(Variant, CompareWithoutAnOrderReportsAndGivesZero)
{
    object_header *o = object_create(TYPE_OBJECT);
    variant_record *a = v(TYPE_OBJECT, uint64_t(uintptr_t(o)));
    // The same record stands on both sides, yet the 0 does not mean equal here: it is what comes
    // back when the kind has no order. Only the recorded message tells the two apart.
    EXPECT_EQ(variant_compare(a, a), 0);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Variant error");
    object_free(o);
}

// The two-operand functions share this signature, so a table row can name its operation by
// pointer.
typedef variant_record *(*binary_op)(const variant_record *, const variant_record *);

TEST_F(Variant, BinaryOperationsAtTheCommonKind)
{
    struct op_case {
        const char *name;
        binary_op op;
        variant_record *a, *b;
        int32_t kind;
        uint64_t payload;
    };
    // Payloads of 32-bit kinds are expected with the upper half zero: -7 / 2 truncates to -3 and
    // is stored as 0xFFFFFFFD, not sign-extended to 64 bits. The int64 sum 0xFFFFFFFF + 1 must
    // carry into bit 32, while 1 - 2 as uint32 wraps to 0xFFFFFFFF. The signed right shift keeps
    // the sign, so -16 >> 2 is -4.
    const op_case cases[] = {
        {"add int32", variant_add, v(KIND_INT32, 2), v(KIND_INT32, 3), KIND_INT32, 5},
        {"add int64 and int32", variant_add, v(KIND_INT64, 0xFFFFFFFFull), v(KIND_INT32, 1), KIND_INT64,
         0x100000000ull},
        {"add null and int32", variant_add, nullptr, v(KIND_INT32, 5), KIND_INT32, 5},
        {"sub uint32 wraps", variant_sub, v(KIND_UINT32, 1), v(KIND_UINT32, 2), KIND_UINT32, 0xFFFFFFFFu},
        {"mul real", variant_mul, real(1.5), v(KIND_INT32, 4), KIND_REAL64, std::bit_cast<uint64_t>(6.0)},
        {"div signed", variant_div, v(KIND_INT32, uint32_t(-7)), v(KIND_INT32, 2), KIND_INT32, uint32_t(-3)},
        {"mod unsigned 64", variant_mod, v(KIND_UINT64, 10), v(KIND_UINT64, 4), KIND_UINT64, 2},
        {"shl", variant_shl, v(KIND_UINT32, 1), v(KIND_UINT32, 4), KIND_UINT32, 16},
        {"shr signed", variant_shr, v(KIND_INT32, uint32_t(-16)), v(KIND_INT32, 2), KIND_INT32, uint32_t(-4)},
        {"and", variant_and, v(KIND_UINT32, 0xF0), v(KIND_UINT32, 0x3C), KIND_UINT32, 0x30},
        {"or", variant_or, v(KIND_UINT32, 0xF0), v(KIND_UINT32, 0x0F), KIND_UINT32, 0xFF},
        {"xor", variant_xor, v(KIND_INT64, 0xFF00000000ull), v(KIND_INT64, 0xFF00000001ull), KIND_INT64, 1},
    };
    for (const op_case &c : cases) {
        variant_record *r = c.op(c.a, c.b);
        EXPECT_EQ(r->kind, c.kind) << c.name;
        EXPECT_EQ(r->payload, c.payload) << c.name;
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(Variant, StringAddConcatenatesIntoANewString)
{
    // The string kind wins over the number, so this joins the texts "10" and "5" to "105" and does
    // not add up to 15.
    variant_record *r = variant_add(text("10"), v(KIND_INT32, 5));
    own(r);
    EXPECT_EQ(r->kind, KIND_STRING);
    EXPECT_EQ(utf8(r), "105");
    // The result has one holder, the record itself, and shares no text with the operand "10".
    EXPECT_EQ(reinterpret_cast<wstring *>(uintptr_t(r->payload))->refcount, 1);
    // With the number on the left its text must come first. The real is written with six
    // significant digits, so 2.5 turns into "2.50000".
    variant_record *r2 = variant_add(v(KIND_REAL64, std::bit_cast<uint64_t>(2.5)), text("x"));
    own(r2);
    EXPECT_EQ(utf8(r2), "2.50000x");
    EXPECT_TRUE(reported.empty());
}

TEST_F(Variant, RefusedOperationsReportOnceAndKeepAZeroPayload)
{
    struct refused_case {
        const char *name;
        binary_op op;
        variant_record *a, *b;
        int32_t kind;
    };
    // The result still carries the common kind of its operands: 5 / 0 on int32 gives an int32
    // record with payload 0. For the string subtraction that payload is a null string, so there is
    // nothing to release.
    const refused_case cases[] = {
        {"division by zero", variant_div, v(KIND_INT32, 5), v(KIND_INT32, 0), KIND_INT32},
        {"remainder by zero", variant_mod, v(KIND_UINT64, 5), v(KIND_UINT64, 0), KIND_UINT64},
        {"string subtraction", variant_sub, text("a"), text("b"), KIND_STRING},
        {"bitwise on reals", variant_and, real(1.0), real(2.0), KIND_REAL64},
    };
    for (const refused_case &c : cases) {
        // Emptied for each row, so the count of one below belongs to this row alone.
        reported.clear();
        variant_record *r = c.op(c.a, c.b);
        EXPECT_EQ(r->kind, c.kind) << c.name;
        EXPECT_EQ(r->payload, 0u) << c.name;
        ASSERT_EQ(reported.size(), 1u) << c.name;
        EXPECT_EQ(reported[0], "Variant error") << c.name;
    }
}

TEST_F(Variant, UnaryOperationsKeepTheKind)
{
    typedef variant_record *(*unary_op)(const variant_record *);
    struct unary_case {
        const char *name;
        unary_op op;
        variant_record *a;
        int32_t kind;
        uint64_t payload;
        bool error;
    };
    // The 32-bit kinds wrap inside 32 bits: 0x7FFFFFFF + 1 gives 0x80000000 with nothing above it,
    // while int64 carries and borrows across bit 32. A null operand acts as uint32 0, so its
    // complement and its decrement are both 0xFFFFFFFF. The refused kinds, strings and int16 among
    // them, keep their kind and get payload 0.
    const unary_case cases[] = {
        {"neg int32", variant_neg, v(KIND_INT32, 5), KIND_INT32, uint32_t(-5), false},
        {"neg real64", variant_neg, real(2.5), KIND_REAL64, std::bit_cast<uint64_t>(-2.5), false},
        {"not uint32", variant_bit_not, v(KIND_UINT32, 0x0F), KIND_UINT32, 0xFFFFFFF0u, false},
        {"not null", variant_bit_not, nullptr, KIND_UINT32, 0xFFFFFFFFu, false},
        {"inc int32 wraps at 32 bits", variant_inc, v(KIND_INT32, 0x7FFFFFFF), KIND_INT32, 0x80000000u,
         false},
        {"inc uint32", variant_inc, v(KIND_UINT32, 0xFFFFFFFFu), KIND_UINT32, 0, false},
        {"inc int64 carries", variant_inc, v(KIND_INT64, 0xFFFFFFFFull), KIND_INT64, 0x100000000ull, false},
        {"inc uint64", variant_inc, v(KIND_UINT64, 41), KIND_UINT64, 42, false},
        {"inc real64", variant_inc, real(1.5), KIND_REAL64, std::bit_cast<uint64_t>(2.5), false},
        {"inc string", variant_inc, text("1"), KIND_STRING, 0, true},
        {"inc int16", variant_inc, v(KIND_INT16, 1), KIND_INT16, 0, true},
        {"dec int32 wraps at 32 bits", variant_dec, v(KIND_INT32, 0x80000000u), KIND_INT32, 0x7FFFFFFF,
         false},
        {"dec uint32 0", variant_dec, v(KIND_UINT32, 0), KIND_UINT32, 0xFFFFFFFFu, false},
        {"dec int64 borrows", variant_dec, v(KIND_INT64, 0x100000000ull), KIND_INT64, 0xFFFFFFFFull, false},
        {"dec null", variant_dec, nullptr, KIND_UINT32, 0xFFFFFFFFu, false},
        {"dec real64", variant_dec, real(1.5), KIND_REAL64, std::bit_cast<uint64_t>(0.5), false},
        {"dec string", variant_dec, text("1"), KIND_STRING, 0, true},
        {"neg string", variant_neg, text("1"), KIND_STRING, 0, true},
    };
    for (const unary_case &c : cases) {
        reported.clear();
        variant_record *r = c.op(c.a);
        EXPECT_EQ(r->kind, c.kind) << c.name;
        EXPECT_EQ(r->payload, c.payload) << c.name;
        EXPECT_EQ(reported.size(), c.error ? 1u : 0u) << c.name;
        // The size check above does not stop the test, so the list may still be empty here;
        // indexing it then would be undefined.
        if (c.error && !reported.empty()) {
            EXPECT_EQ(reported[0], "Variant error") << c.name;
        }
    }
}

TEST_F(Variant, ValuesOfFieldsBecomeVariantsOfTheirKind)
{
    object_header *o = object_create(TYPE_OBJECT);
    wstring *s = wstring_from_utf8("held");
    // The count is set by hand to stand for the test's own reference, which makes the later counts
    // 2 and 3 easy to follow.
    s->refcount = 1;
    struct value_case {
        const char *name;
        int32_t type;
        uint64_t payload;
        int32_t kind;
        uint64_t stored;
    };
    // Values are cut to the width of their type: int8 keeps 0xFF of all the set bits, bool keeps
    // the low byte 1 of 0x101, and color keeps the low 32 bits. An object's kind is read from the
    // object itself; a null one has nothing to read, so the declared type stays.
    const value_case cases[] = {
        {"int8 cut to its byte", TYPE_INT8, 0xFFFFFFFFFFFFFFFFull, KIND_INT8, 0xFF},
        {"bool", TYPE_BOOL, 0x101, KIND_UINT8, 1},
        {"color", TYPE_COLOR, 0x1122334455667788ull, KIND_UINT32, 0x55667788},
        {"int64", TYPE_INT64, 0x123456789ull, KIND_INT64, 0x123456789ull},
        {"datetime", TYPE_DATETIME, 86400, KIND_INT64, 86400},
        {"real64", TYPE_REAL64, std::bit_cast<uint64_t>(0.1), KIND_REAL64, std::bit_cast<uint64_t>(0.1)},
        {"object takes its type id", TYPE_OBJECT, uint64_t(uintptr_t(o)), TYPE_OBJECT,
         uint64_t(uintptr_t(o))},
        {"null object keeps the declared type", TYPE_INT32 + (1 << 24), 0, TYPE_INT32 + (1 << 24), 0},
    };
    for (const value_case &c : cases) {
        variant_record *r = variant_from_value(c.type, c.payload);
        EXPECT_EQ(r->kind, c.kind) << c.name;
        EXPECT_EQ(r->payload, c.stored) << c.name;
    }
    // A string takes a reference; a variant is copied.
    variant_record *held = variant_from_value(TYPE_STRING, uint64_t(uintptr_t(s)));
    // The record shares the wstring and does not duplicate its text, so the count goes from 1 to
    // 2.
    EXPECT_EQ(held->payload, uint64_t(uintptr_t(s)));
    EXPECT_EQ(s->refcount, 2);
    // A new record is made for the copy, but the string behind it is shared, which takes the count
    // to 3.
    variant_record *copy = variant_from_value(TYPE_VARIANT, uint64_t(uintptr_t(held)));
    EXPECT_NE(copy, held);
    EXPECT_EQ(copy->kind, KIND_STRING);
    EXPECT_EQ(s->refcount, 3);
    // Overwriting a string variant lets go of its reference.
    variant_set_value(copy, TYPE_INT32, 4);
    EXPECT_EQ(s->refcount, 2);
    uint64_t payload = 0;
    EXPECT_EQ(variant_read(copy, &payload), KIND_INT32);
    EXPECT_EQ(payload, 4u);
    // A null variant reads as the kind uint32, the same rule the operations follow for null
    // operands.
    EXPECT_EQ(variant_read(nullptr, &payload), KIND_UINT32);
    wstring_free(s);
    object_free(o);
}

} // namespace
