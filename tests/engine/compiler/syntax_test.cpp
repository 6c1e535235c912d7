/*
 * Checks how literal nodes fold under operators and how syntax nodes are made, converted, copied,
 * grown into lists and released. A test writes its values as small records; make turns a record
 * into a node, and expect_literal compares a node with a record afterwards, down to the ownership
 * of its text. Two tables call the fold functions directly, and a later test reaches the same
 * folds through operator codes. A fold overwrites its left or only operand and frees neither
 * operand, so a test either frees each node itself or hands it to a tree that node_free_tree
 * releases. The pool setting outlives a single test, so the tests that switch it put the earlier
 * value back.
 */
#include "engine/compiler/syntax.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{

// A literal as a test writes it: a type and payload, or a text.
struct lit {
    type_id type;
    // Raw bits of the value, with the unused upper bits zero for types narrower than 64 bits.
    // Payloads are compared as whole 64-bit numbers, so a fold has to leave the same zero bits
    // above its result.
    uint64_t value;
    const char16_t *text; // string literal when set
};

lit u32(uint32_t v)
{
    return {TYPE_UINT32, v, nullptr};
}
lit i32(int32_t v)
{
    // The step through uint32_t stops sign extension: -1 becomes 0xFFFFFFFF, not sixty-four one
    // bits. A direct conversion to uint64_t would make every negative int32 expectation differ
    // from the stored payload.
    return {TYPE_INT32, uint32_t(v), nullptr};
}
lit u64(uint64_t v)
{
    return {TYPE_UINT64, v, nullptr};
}
lit i64(int64_t v)
{
    return {TYPE_INT64, uint64_t(v), nullptr};
}
lit i8(int8_t v)
{
    // Narrowed to its own width for the same reason as int32, so -1 is stored as 0xFF.
    return {TYPE_INT8, uint8_t(v), nullptr};
}
lit u8(uint8_t v)
{
    return {TYPE_UINT8, v, nullptr};
}
lit i16(int16_t v)
{
    return {TYPE_INT16, uint16_t(v), nullptr};
}
lit boolean(bool v)
{
    return {TYPE_BOOL, v ? 1u : 0u, nullptr};
}
lit r64(double v)
{
    // Reals travel as their bit pattern, so the later comparison is exact to the bit, with no
    // tolerance for rounding. Expected results therefore have to be values the double arithmetic
    // reaches exactly, such as 1.5 - 2 = -0.5.
    return {TYPE_REAL64, std::bit_cast<uint64_t>(v), nullptr};
}
lit r32(float v)
{
    // The 32 bits of the float sit in the low half of the payload. They are not widened to a
    // double first, which would give a different pattern.
    return {TYPE_REAL32, std::bit_cast<uint32_t>(v), nullptr};
}
lit str(const char16_t *t)
{
    // The payload stays 0 and is not compared, because a set text makes both make and
    // expect_literal take their string branch.
    return {TYPE_STRING, 0, t};
}
// For types without a helper above, and for payloads a helper can't express, such as a bool
// holding 12.
lit typed(type_id type, uint64_t v)
{
    return {type, v, nullptr};
}

// The caller owns the returned node and has to free it or attach it to a tree.
syntax_node *make(const lit &l)
{
    if (!l.text) return node_new_literal(l.type, l.value);
    wstring *text = wstring_from_wide(l.text);
    syntax_node *node = node_new_string_literal(text);
    // The node holds the text on its own account, so the local reference is given up here. Without
    // this the count would stay above 1 and the refcount check in expect_literal would fail,
    // besides leaking the text.
    wstring_free(text);
    return node;
}

// Returns a copy of the characters, so the result stays valid after the node or its text is gone.
std::u16string text_of(const syntax_node *n)
{
    return std::u16string(wstring_chars(n->literal.text));
}

void expect_literal(const syntax_node *n, const lit &want)
{
    // A fatal assertion in a helper leaves only the helper: the calling test goes on and still
    // frees its nodes. It stands first so that the literal fields of another kind of node are not
    // read.
    ASSERT_EQ(n->kind, NODE_LITERAL);
    EXPECT_EQ(n->type, want.type);
    if (want.text) {
        ASSERT_NE(n->literal.text, nullptr);
        EXPECT_EQ(text_of(n), std::u16string(want.text));
        // The node must be the sole holder of its text. Nodes that share a text with a copy can't
        // be checked with this helper; such tests compare with text_of instead.
        EXPECT_EQ(n->literal.text->refcount, 1);
    } else {
        EXPECT_EQ(n->literal.value, want.value);
    }
}

// Lets a failed table row print a readable word instead of the raw enum value. Whatever is neither
// done nor illegal reads as run_time.
const char *result_name(fold_result r)
{
    return r == fold_result::done ? "done" : r == fold_result::illegal ? "illegal" : "run_time";
}

using binary_fold_fn = fold_result (*)(syntax_node *, syntax_node *);

// One row of the binary table: the fold to call, its two operands, the outcome and what the left
// node must hold afterwards.
struct binary_case {
    const char *what;
    binary_fold_fn fold;
    lit left, right;
    fold_result expect;
    lit result; // the left literal afterwards (the left itself when not folded)
};

// A real divided by zero folds to this value, unlike an integer division by zero, which is left
// for run time.
const double inf = std::numeric_limits<double>::infinity();

// Each row gets fresh nodes, so rows don't depend on their order. The expected type matters as
// much as the value: 10 - 3 on uint32 gives int32 7. Some rows pin edge behaviour: a uint32 shift
// by 33 counts as 1 and gives 2, but uint64 1 shifted by 64 gives 0. In the comparison of the
// uint64 maximum with int32 -1, the -1 becomes the same 64 one bits, so "not equal" gives 0. The
// int32 minimum divided by -1 would be 2147483648, which int32 can't hold, so it stays for run
// time.
const binary_case binary_cases[] = {
    // subtraction of unsigned literals computes signed
    {"10 - 3", fold_sub, u32(10), u32(3), fold_result::done, i32(7)},
    {"1 - 2", fold_sub, u32(1), u32(2), fold_result::done, i32(-1)},
    {"u64 1 - u64 2", fold_sub, u64(1), u64(2), fold_result::done, i64(-1)},
    {"1.5 - 2", fold_sub, r64(1.5), u32(2), fold_result::done, r64(-0.5)},
    // addition across widths and signedness
    {"2 + 3", fold_add, u32(2), u32(3), fold_result::done, u32(5)},
    {"uint32 wraps", fold_add, u32(0xFFFFFFFFu), u32(1), fold_result::done, u32(0)},
    {"int8 + uint8 is int32", fold_add, i8(100), u8(200), fold_result::done, i32(300)},
    {"int8 -1 + uint32 1", fold_add, i8(-1), u32(1), fold_result::done, i32(0)},
    {"uint32 + uint64 is uint64", fold_add, u32(7), u64(1), fold_result::done, u64(8)},
    {"int32 -1 + uint64 1 wraps", fold_add, i32(-1), u64(1), fold_result::done, u64(0)},
    {"int64 wins over uint64", fold_add, i64(-5), u64(2), fold_result::done, i64(-3)},
    {"bool + bool is uint32", fold_add, boolean(true), boolean(true), fold_result::done, u32(2)},
    {"color + 1 is uint32", fold_add, typed(TYPE_COLOR, 0xFF), u32(1), fold_result::done, u32(0x100)},
    {"datetime + 1 is int64", fold_add, typed(TYPE_DATETIME, 86400), u32(1), fold_result::done, i64(86401)},
    {"1.5 + 2 is real64", fold_add, r64(1.5), u32(2), fold_result::done, r64(3.5)},
    // strings absorb everything and concatenate
    {"\"a\" + \"b\"", fold_add, str(u"a"), str(u"b"), fold_result::done, str(u"ab")},
    {"\"a\" + 1", fold_add, str(u"a"), u32(1), fold_result::done, str(u"a1")},
    {"int32 -5 + \"x\"", fold_add, i32(-5), str(u"x"), fold_result::done, str(u"-5x")},
    {"1.5 + \"x\"", fold_add, r64(1.5), str(u"x"), fold_result::done, str(u"1.50000x")},
    {"\"a\" * 2", fold_mul, str(u"a"), u32(2), fold_result::illegal, str(u"a")},
    {"\"a\" - \"b\"", fold_sub, str(u"a"), str(u"b"), fold_result::illegal, str(u"a")},
    {"2 * \"a\" leaves 2", fold_mul, u32(2), str(u"a"), fold_result::illegal, u32(2)},
    // multiplication
    {"int16 -1 * 2", fold_mul, i16(-1), u32(2), fold_result::done, i32(-2)},
    {"real32 0.5 * 4", fold_mul, r32(0.5f), u32(4), fold_result::done, r64(2.0)},
    {"uint32 product wraps", fold_mul, u32(0x10000), u32(0x10000), fold_result::done, u32(0)},
    // division and remainder; integer zero divisors stay for run time
    {"7 / 2", fold_div, u32(7), u32(2), fold_result::done, u32(3)},
    {"-7 / 2 truncates", fold_div, i32(-7), u32(2), fold_result::done, i32(-3)},
    {"7 % 3", fold_mod, u32(7), u32(3), fold_result::done, u32(1)},
    {"-7 % 3 keeps the dividend's sign", fold_mod, i32(-7), u32(3), fold_result::done, i32(-1)},
    {"5.5 % 2", fold_mod, r64(5.5), u32(2), fold_result::done, r64(1.5)},
    {"7 / 0", fold_div, u32(7), u32(0), fold_result::run_time, u32(7)},
    {"7 % 0", fold_mod, u32(7), u32(0), fold_result::run_time, u32(7)},
    {"int32 -7 / 0", fold_div, i32(-7), u32(0), fold_result::run_time, i32(-7)},
    {"u64 7 / u64 0", fold_div, u64(7), u64(0), fold_result::run_time, u64(7)},
    {"int64 7 % 0", fold_mod, i64(7), u32(0), fold_result::run_time, i64(7)},
    {"int32 min / -1", fold_div, i32(INT32_MIN), i32(-1), fold_result::run_time, i32(INT32_MIN)},
    {"int64 min / -1", fold_div, i64(INT64_MIN), i64(-1), fold_result::run_time, i64(INT64_MIN)},
    {"int32 min % -1 is 0", fold_mod, i32(INT32_MIN), i32(-1), fold_result::done, i32(0)},
    {"1.0 / 0 is infinity", fold_div, r64(1.0), u32(0), fold_result::done, r64(inf)},
    {"\"a\" / 0 is illegal", fold_div, str(u"a"), u32(0), fold_result::illegal, str(u"a")},
    // shifts
    {"1 << 33 (count mod 32)", fold_shl, u32(1), u32(33), fold_result::done, u32(2)},
    {"u64 1 << 64", fold_shl, u64(1), u32(64), fold_result::done, u64(0)},
    {"int32 -8 >> 1 arithmetic", fold_shr, i32(-8), u32(1), fold_result::done, i32(-4)},
    {"uint32 >> 31 logical", fold_shr, u32(0x80000000u), u32(31), fold_result::done, u32(1)},
    {"1.5 << 1", fold_shl, r64(1.5), u32(1), fold_result::illegal, r64(1.5)},
    // comparisons give uint32 0 or 1
    {"3 > 3", fold_gt, u32(3), u32(3), fold_result::done, u32(0)},
    {"3 >= 3", fold_ge, u32(3), u32(3), fold_result::done, u32(1)},
    {"4 > 3", fold_gt, u32(4), u32(3), fold_result::done, u32(1)},
    {"1.5 < 2", fold_lt, r64(1.5), u32(2), fold_result::done, u32(1)},
    {"2 <= 1", fold_le, u32(2), u32(1), fold_result::done, u32(0)},
    {"0xFFFFFFFF < 1 unsigned", fold_lt, u32(0xFFFFFFFFu), u32(1), fold_result::done, u32(0)},
    {"int32 -1 < 1 signed", fold_lt, i32(-1), u32(1), fold_result::done, u32(1)},
    {"\"a\" < \"b\"", fold_lt, str(u"a"), str(u"b"), fold_result::done, u32(1)},
    {"\"b\" == \"b\"", fold_eq, str(u"b"), str(u"b"), fold_result::done, u32(1)},
    {"\"a\" != \"b\"", fold_ne, str(u"a"), str(u"b"), fold_result::done, u32(1)},
    {"1 == \"1\" as strings", fold_eq, u32(1), str(u"1"), fold_result::done, u32(1)},
    {"bool == 1", fold_eq, boolean(true), u32(1), fold_result::done, u32(1)},
    {"real32 0.5 == real64 0.5", fold_eq, r32(0.5f), r64(0.5), fold_result::done, u32(1)},
    {"u64 max != int32 -1", fold_ne, u64(UINT64_MAX), i32(-1), fold_result::done, u32(0)},
    // bitwise
    {"12 & 10", fold_bit_and, u32(12), u32(10), fold_result::done, u32(8)},
    {"12 | 3", fold_bit_or, u32(12), u32(3), fold_result::done, u32(15)},
    {"12 ^ 10", fold_bit_xor, u32(12), u32(10), fold_result::done, u32(6)},
    {"u64 | uint32", fold_bit_or, u64(1ull << 40), u32(1), fold_result::done, u64((1ull << 40) | 1)},
    {"1.5 & 1", fold_bit_and, r64(1.5), u32(1), fold_result::illegal, r64(1.5)},
    // logical
    {"1 and 0", fold_logical_and, u32(1), u32(0), fold_result::done, u32(0)},
    {"1 or 0", fold_logical_or, u32(1), u32(0), fold_result::done, u32(1)},
    {"1 xor 1", fold_logical_xor, u32(1), u32(1), fold_result::done, u32(0)},
    {"0.5 and 1 (real non-zero)", fold_logical_and, r64(0.5), u32(1), fold_result::done, u32(1)},
    {"\"a\" and 1", fold_logical_and, str(u"a"), u32(1), fold_result::illegal, str(u"a")},
};

TEST(SyntaxFold, BinaryTable)
{
    for (const binary_case &c : binary_cases) {
        SCOPED_TRACE(c.what);
        syntax_node *left = make(c.left);
        syntax_node *right = make(c.right);
        fold_result r = c.fold(left, right);
        // Compared by name and without stopping the test, so one bad row is reported while the
        // remaining rows still run and both nodes are still freed.
        EXPECT_STREQ(result_name(r), result_name(c.expect));
        // Checked for refused folds too: an illegal or run_time outcome must leave the left
        // literal with its old type and value, since the expression still needs it.
        expect_literal(left, c.result);
        expect_literal(right, c.right); // the right operand is never changed
        // Whatever the outcome, the fold has taken over neither node, and a string result doesn't
        // lean on the right operand's text.
        node_free(left);
        node_free(right);
    }
}

// One row of the unary table. The single operand is also the place of the result, so a refused
// fold must show the operand unchanged.
struct unary_case {
    const char *what;
    fold_result (*fold)(syntax_node *);
    lit operand;
    fold_result expect;
    lit result;
};

// Negation moves to a signed type of at least 32 bits, so uint8 200 gives int32 -200, and the
// int32 minimum wraps back to itself. Bitwise not keeps uint32 and uint64 but widens int8 to
// int32. Logical not gives a uint32 0 or 1 and refuses reals, although the binary logical "and" in
// the table above accepts 0.5 as true.
const unary_case unary_cases[] = {
    {"-5 is int32", fold_neg, u32(5), fold_result::done, i32(-5)},
    {"- u64 5 is int64", fold_neg, u64(5), fold_result::done, i64(-5)},
    {"- int32 min wraps", fold_neg, i32(INT32_MIN), fold_result::done, i32(INT32_MIN)},
    {"- uint8 200 is int32", fold_neg, u8(200), fold_result::done, i32(-200)},
    {"- true is int32 -1", fold_neg, boolean(true), fold_result::done, i32(-1)},
    {"- 1.5", fold_neg, r64(1.5), fold_result::done, r64(-1.5)},
    {"- real32 is real64", fold_neg, r32(2.0f), fold_result::done, r64(-2.0)},
    {"- \"a\"", fold_neg, str(u"a"), fold_result::illegal, str(u"a")},
    {"~0", fold_bit_not, u32(0), fold_result::done, u32(0xFFFFFFFFu)},
    {"~ int8 0 is int32 -1", fold_bit_not, i8(0), fold_result::done, i32(-1)},
    {"~ u64 0", fold_bit_not, u64(0), fold_result::done, u64(UINT64_MAX)},
    {"~ 1.5", fold_bit_not, r64(1.5), fold_result::illegal, r64(1.5)},
    {"!0", fold_logical_not, u32(0), fold_result::done, u32(1)},
    {"!5", fold_logical_not, u32(5), fold_result::done, u32(0)},
    {"! int64 0", fold_logical_not, i64(0), fold_result::done, u32(1)},
    {"! false", fold_logical_not, boolean(false), fold_result::done, u32(1)},
    {"! 1.5 (reals not taken)", fold_logical_not, r64(1.5), fold_result::illegal, r64(1.5)},
    {"! \"a\"", fold_logical_not, str(u"a"), fold_result::illegal, str(u"a")},
};

TEST(SyntaxFold, UnaryTable)
{
    for (const unary_case &c : unary_cases) {
        SCOPED_TRACE(c.what);
        syntax_node *node = make(c.operand);
        // The macro evaluates its arguments once, so the node is folded a single time and already
        // holds the result when the next line looks at it.
        EXPECT_STREQ(result_name(c.fold(node)), result_name(c.expect));
        expect_literal(node, c.result);
        node_free(node);
    }
}

// Folding by operator code reaches the same folds, so nested expressions
// fold bottom-up: 2 + 3 * 4 and (2 + 3) * 4.
TEST(SyntaxFold, ByOperatorCode)
{
    syntax_node *two = make(u32(2)), *three = make(u32(3)), *four = make(u32(4));
    // The product has to be folded first: three becomes 12, and the addition then turns two into 2
    // + 12 = 14. The outer fold reads its operand from the node the inner fold overwrote.
    ASSERT_EQ(fold_binary(OPER_MUL, three, four), fold_result::done);
    // A right operand can go as soon as its fold is done, because the result lives wholly in the
    // left node.
    node_free(four);
    ASSERT_EQ(fold_binary(OPER_ADD, two, three), fold_result::done);
    node_free(three);
    expect_literal(two, u32(14));
    node_free(two);

    syntax_node *a = make(u32(2)), *b = make(u32(3)), *c = make(u32(4));
    // Here the sum comes first, so a goes from 2 to 5 and then to 5 * 4 = 20. The same node serves
    // as left operand twice.
    ASSERT_EQ(fold_binary(OPER_ADD, a, b), fold_result::done);
    ASSERT_EQ(fold_binary(OPER_MUL, a, c), fold_result::done);
    expect_literal(a, u32(20));
    node_free(a), node_free(b), node_free(c);

    // Every code is tried on 5 and 2. In binary these are 101 and 010 with no common bit, so "and"
    // gives 0 while "or" and "xor" both give 7; the logical xor sees two true values and gives 0.
    // The last rows are codes without a binary fold, one of them negative, which must be refused
    // and leave the 5 in place.
    struct {
        int32_t oper;
        fold_result expect;
        lit result;
    } const codes[] = {
        {OPER_SUB, fold_result::done, i32(3)},
        {OPER_DIV, fold_result::done, u32(2)},
        {OPER_MOD, fold_result::done, u32(1)},
        {OPER_SHL, fold_result::done, u32(20)},
        {OPER_SHR, fold_result::done, u32(1)},
        {OPER_GT, fold_result::done, u32(1)},
        {OPER_GE, fold_result::done, u32(1)},
        {OPER_LT, fold_result::done, u32(0)},
        {OPER_LE, fold_result::done, u32(0)},
        {OPER_EQ, fold_result::done, u32(0)},
        {OPER_NE, fold_result::done, u32(1)},
        {OPER_BIT_AND, fold_result::done, u32(0)},
        {OPER_BIT_OR, fold_result::done, u32(7)},
        {OPER_BIT_XOR, fold_result::done, u32(7)},
        {OPER_LOGICAL_AND, fold_result::done, u32(1)},
        {OPER_LOGICAL_OR, fold_result::done, u32(1)},
        {OPER_LOGICAL_XOR, fold_result::done, u32(0)},
        {OPER_POST_INC, fold_result::illegal, u32(5)},
        {OPER_TYPE_SUFFIX, fold_result::illegal, u32(5)},
        {-1, fold_result::illegal, u32(5)},
        {OPER_BIT_NOT, fold_result::illegal, u32(5)},
    };
    for (const auto &c : codes) {
        SCOPED_TRACE(c.oper);
        // New operands for each code, since a successful fold has overwritten the left one.
        syntax_node *l = make(u32(5)), *r = make(u32(2));
        EXPECT_EQ(fold_binary(c.oper, l, r), c.expect);
        expect_literal(l, c.result);
        node_free(l), node_free(r);
    }

    syntax_node *n = make(u32(1));
    // The three folds run on one node: 1 becomes int32 -1, then 0, then uint32 1. The final value
    // equals the starting one, so the intermediate outcomes are checked one by one.
    EXPECT_EQ(fold_unary(OPER_NEG, n), fold_result::done);
    EXPECT_EQ(fold_unary(OPER_BIT_NOT, n), fold_result::done); // ~(-1) = 0
    EXPECT_EQ(fold_unary(OPER_LOGICAL_NOT, n), fold_result::done);
    // A binary code is refused by the unary entry, and the check after it shows that the node was
    // not changed by the attempt.
    EXPECT_EQ(fold_unary(OPER_ADD, n), fold_result::illegal);
    expect_literal(n, u32(1));
    node_free(n);
}

TEST(SyntaxFold, OnlyLiteralsFold)
{
    syntax_node *name = syntax_node_new(NODE_IDENTIFIER, 0);
    // The same literal goes through several refused folds, on either side of the operator and
    // beside a null. Its value is checked once at the end, so any fold that wrote to it before
    // refusing would show.
    syntax_node *one = make(u32(1));
    EXPECT_EQ(fold_add(name, one), fold_result::illegal);
    EXPECT_EQ(fold_add(one, name), fold_result::illegal);
    EXPECT_EQ(fold_add(one, nullptr), fold_result::illegal);
    EXPECT_EQ(fold_neg(name), fold_result::illegal);
    EXPECT_EQ(fold_neg(nullptr), fold_result::illegal);
    expect_literal(one, u32(1));
    node_free(name), node_free(one);
}

// A string sum is a new text: a literal whose text is shared (a copy of the
// node, or a named constant holding a reference) keeps its value.
TEST(SyntaxFold, StringSumMakesNewText)
{
    syntax_node *left = make(str(u"a"));
    // Copying a string literal adds a reference to the same text instead of duplicating the
    // characters, hence the count of 2 below.
    syntax_node *shared = node_copy(left);
    // Kept to compare addresses later. The shared copy still holds this text after the fold, so
    // its memory can't be reused for the new text and a differing pointer is reliable proof.
    wstring *before = left->literal.text;
    EXPECT_EQ(before->refcount, 2);
    syntax_node *right = make(str(u"b"));
    ASSERT_EQ(fold_add(left, right), fold_result::done);
    EXPECT_NE(left->literal.text, before);
    EXPECT_EQ(text_of(left), u"ab");
    EXPECT_EQ(text_of(shared), u"a");
    // The fold must also give up the left node's reference to the old text, taking the count from
    // 2 to 1. A count still at 2 would mean that the old text leaks.
    EXPECT_EQ(shared->literal.text->refcount, 1);
    EXPECT_EQ(text_of(right), u"b");
    node_free(left), node_free(right), node_free(shared);
}

TEST(SyntaxNode, ConvertConstant)
{
    // One node goes through a chain of conversions, each starting from the result of the one
    // before. Only the leading digits count when text becomes a number, so "12abc" gives 12.
    syntax_node *n = make(str(u"12abc"));
    EXPECT_TRUE(node_convert_constant(n, TYPE_INT32));
    expect_literal(n, i32(12)); // the text was released (no leak)
    EXPECT_TRUE(node_convert_constant(n, TYPE_STRING));
    expect_literal(n, str(u"12"));
    // Converting to the type it already has succeeds, and the check after it shows that the text
    // did not gain a second reference.
    EXPECT_TRUE(node_convert_constant(n, TYPE_STRING)); // same kind: same text
    expect_literal(n, str(u"12"));
    EXPECT_TRUE(node_convert_constant(n, TYPE_REAL64));
    expect_literal(n, r64(12.0));
    EXPECT_TRUE(node_convert_constant(n, TYPE_BOOL));
    // Conversion to bool keeps the number 12 and doesn't reduce it to 1. The boolean helper can
    // only express 0 or 1, so the expectation is written with typed.
    expect_literal(n, typed(TYPE_BOOL, 12));
    // Neither of these types can be reached from a constant. A refusal must leave both type and
    // value as they were, which the check below confirms.
    EXPECT_FALSE(node_convert_constant(n, TYPE_OBJECT));
    EXPECT_FALSE(node_convert_constant(n, TYPE_VARIANT));
    expect_literal(n, typed(TYPE_BOOL, 12));
    node_free(n);

    // result slots convert too; other kinds do not
    syntax_node *slot = syntax_node_new(NODE_RESULT_SLOT, 0);
    // A new node has an unknown type, so the source type is set by hand. Its payload starts at
    // zero, which is why the converted text reads "0".
    slot->type = TYPE_INT32;
    EXPECT_TRUE(node_convert_constant(slot, TYPE_STRING));
    EXPECT_EQ(slot->type, TYPE_STRING);
    EXPECT_EQ(text_of(slot), u"0");
    node_free(slot);
    syntax_node *name = syntax_node_new(NODE_IDENTIFIER, 0);
    name->type = TYPE_INT32;
    // The kind decides here, not the type: an int32 value would convert, but an identifier isn't a
    // constant, so its type stays as it was.
    EXPECT_FALSE(node_convert_constant(name, TYPE_INT64));
    EXPECT_EQ(name->type, TYPE_INT32);
    EXPECT_FALSE(node_convert_constant(nullptr, TYPE_INT64));
    node_free(name);
}

// A name bound to a constant becomes a literal with a text of its own, so
// folding or freeing the tree never touches the constant's string.
TEST(SyntaxNode, SetLiteralCopiesConstantText)
{
    wstring *constant = wstring_from_wide(u"k");
    syntax_node *name = syntax_node_new(NODE_IDENTIFIER, 0);
    // An arbitrary mark, to show that turning the node into a literal in place keeps its atom.
    name->atom = 200;
    // For a string type the payload argument carries the pointer to the text as an integer. The
    // node takes a text of its own from it, so the caller still owns the constant and frees it
    // below.
    node_set_literal(name, TYPE_STRING, reinterpret_cast<uint64_t>(constant));
    EXPECT_EQ(name->kind, NODE_LITERAL);
    EXPECT_EQ(name->atom, 200);
    EXPECT_NE(name->literal.text, constant);
    syntax_node *tail = make(str(u"!"));
    // A sum on the converted node is the case where sharing would do harm: if the node held the
    // constant's own text, joining "!" to it could change the constant for its other users.
    ASSERT_EQ(fold_add(name, tail), fold_result::done);
    expect_literal(name, str(u"k!"));
    node_set_literal(name, TYPE_INT8, 0xFF); // releases "k!"
    expect_literal(name, i8(-1));
    node_free(name), node_free(tail);
    // Read after both nodes are gone, so it shows that neither the fold, the change to int8 nor
    // the release reached the constant.
    EXPECT_EQ(std::u16string(wstring_chars(constant)), u"k");
    wstring_free(constant);

    syntax_node *empty = node_new_literal(TYPE_STRING, 0); // null reads as empty
    expect_literal(empty, str(u""));
    node_free(empty);
    // A null node is accepted and nothing happens; there is no result to check beyond the call
    // returning.
    node_set_literal(nullptr, TYPE_INT32, 1);
}

TEST(SyntaxNode, NewAndCopy)
{
    syntax_node *n = syntax_node_new(NODE_CALL, 2);
    EXPECT_EQ(n->count, 2);
    EXPECT_EQ(n->kind, NODE_CALL);
    EXPECT_EQ(n->type, TYPE_UNKNOWN);
    EXPECT_EQ(n->symbol, nullptr);
    EXPECT_EQ(node_left(n), nullptr);
    EXPECT_EQ(node_fourth(n), nullptr); // always readable
    // Slots are filled by direct assignment, which is how a caller attaches children to a node
    // made with a fixed count.
    n->children[NODE_LEFT] = syntax_node_new(NODE_IDENTIFIER, 0);
    n->children[NODE_RIGHT] = make(str(u"x"));

    syntax_node *copy = node_copy(n);
    EXPECT_EQ(copy->count, 2);
    // The copy is shallow: it points to the same children. Freeing both nodes as separate trees
    // would therefore free those children twice.
    EXPECT_EQ(node_left(copy), node_left(n));
    EXPECT_EQ(node_right(copy), node_right(n));
    syntax_node *lit_copy = node_copy(node_right(n));
    EXPECT_EQ(lit_copy->literal.text, node_right(n)->literal.text);
    node_free(lit_copy); // drops its reference only
    EXPECT_EQ(text_of(node_right(n)), u"x");

    // the two share their children; the tree frees them once
    syntax_node *list = nullptr;
    node_append_sequence(&list, n);
    node_append_sequence(&list, copy);
    node_free_tree(list);

    syntax_node *wide = syntax_node_new(NODE_LIST, 40);
    EXPECT_EQ(wide->count, 40);
    EXPECT_EQ(wide->slots, 40);
    // A negative count is treated as zero, so the node is created without children.
    syntax_node *neg = syntax_node_new(NODE_LIST, -3);
    EXPECT_EQ(neg->count, 0);
    node_free(wide), node_free(neg);
    EXPECT_EQ(node_left(nullptr), nullptr);
    EXPECT_EQ(node_copy(nullptr), nullptr);
}

// A leaf has no child slots, a node with children room for four at least
// (an operator, an assignment or an indexed name for its two);
// the four readers give null past the slots (the address sanitizer sees a
// read beyond a heap node), and a copy of a leaf is a leaf, also one a
// literal was made of in place. Both kinds of memory.
TEST(SyntaxNode, LeavesHaveNoSlotsAndReadAsEmpty)
{
    // The count is what the caller asks for and the slots are what it gets. A call asking for 2
    // gets 4, while an operator asking for 1 gets 2 and one asking for 3 gets exactly 3.
    struct {
        uint8_t kind;
        int32_t n;
        int32_t slots;
    } const cases[] = {
        {NODE_IDENTIFIER, 0, 0}, {NODE_LITERAL, 0, 0},      {NODE_DECLARATION, 0, 0}, {NODE_RETURN, 1, 4},
        {NODE_OPERATOR, 2, 2},   {NODE_IF, 3, 4},           {NODE_LOOP, 4, 4},        {NODE_LIST, 5, 5},
        {NODE_ASSIGNMENT, 2, 2}, {NODE_INDEXED_NAME, 2, 2}, {NODE_OPERATOR, 1, 2},    {NODE_OPERATOR, 3, 3},
        {NODE_CALL, 2, 4},
    };
    // The call returns the setting it replaces, which is kept so that the end of the test can
    // restore it.
    bool was = syntax_pool_use(true);
    for (bool pool : {true, false}) {
        syntax_pool_use(pool);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "pool " << pool << " kind " << int(c.kind));
            syntax_node *node = syntax_node_new(c.kind, c.n);
            EXPECT_EQ(node->slots, c.slots);
            EXPECT_EQ(node->count, c.n);
            EXPECT_EQ(node_left(node), nullptr);
            EXPECT_EQ(node_right(node), nullptr);
            EXPECT_EQ(node_third(node), nullptr);
            EXPECT_EQ(node_fourth(node), nullptr);
            // Fills every slot, also those past the count: an "if" node made with 3 children has a
            // fourth slot. Each child holds its own index, so a reader that returns the wrong slot
            // shows up as a wrong number.
            for (int32_t i = 0; i < c.slots; i++) node->children[i] = make(u32(uint32_t(i)));
            if (c.slots > NODE_FOURTH) {
                EXPECT_EQ(node_fourth(node)->literal.value, 3u);
            }
            if (c.slots > NODE_RIGHT) {
                EXPECT_EQ(node_right(node)->literal.value, 1u);
            }
            // With two slots or fewer the third reader must still give null after the slots are
            // filled. Returning whatever lies behind the last slot would be a read past the node.
            if (c.slots <= NODE_THIRD) {
                EXPECT_EQ(node_third(node), nullptr);
            }
            // Nodes made without children are turned into string literals in place, to show that
            // this needs no slots and that the copy below stays a leaf.
            if (c.n == 0) {
                wstring *text = wstring_from_wide(u"leaf");
                node_set_literal(node, TYPE_STRING, reinterpret_cast<uint64_t>(text));
                wstring_free(text);
            }
            syntax_node *copy = node_copy(node);
            EXPECT_EQ(copy->slots, c.slots);
            EXPECT_EQ(node_left(copy), node_left(node));
            if (c.n == 0) {
                EXPECT_EQ(text_of(copy), u"leaf");
            }
            // Releases the copy alone. The children belong to the original as well and go with its
            // tree on the next line.
            node_free(copy);
            node_free_tree(node);
        }
    }
    syntax_pool_use(was);
}

TEST(SyntaxNode, AppendGrowsLists)
{
    // Holds nothing, then a single element, then a list. The append functions take its address
    // because each of these steps, and each growth, can change the pointer.
    syntax_node *place = nullptr;
    syntax_node *items[40];
    for (int i = 0; i < 40; i++) {
        items[i] = node_new_literal(TYPE_UINT32, uint64_t(i));
    }

    node_append_sequence(&place, items[0]);
    EXPECT_EQ(place, items[0]); // one element needs no list

    node_append_sequence(&place, items[1]);
    ASSERT_EQ(place->kind, NODE_LIST);
    EXPECT_EQ(place->count, 2);
    // On a list, op holds the capacity and count holds the elements in use.
    EXPECT_EQ(place->op, 4);
    // Remembered so that a replaced list shows as a changed pointer. Code that keeps a pointer to
    // a list across an append runs the same risk of holding the old one.
    syntax_node *first_list = place;
    for (int i = 2; i < 4; i++) node_append_sequence(&place, items[i]);
    EXPECT_EQ(place, first_list); // room for 4
    EXPECT_EQ(place->count, 4);
    node_append_sequence(&place, items[4]); // the 5th replaces the list by one of twice its room
    EXPECT_NE(place, first_list);
    EXPECT_EQ(place->op, 8);
    EXPECT_EQ(place->slots, 8);
    for (int i = 5; i < 16; i++) node_append_sequence(&place, items[i]);
    EXPECT_EQ(place->count, 16);
    EXPECT_EQ(place->op, 16);
    first_list = place;

    node_append_sequence(&place, items[16]); // the 17th replaces the list
    EXPECT_NE(place, first_list);
    EXPECT_EQ(place->count, 17);
    EXPECT_EQ(place->op, 32);
    EXPECT_EQ(place->slots, 32);
    // Brings the list to 33 elements. The 33rd no longer fits in 32 slots, and from that size on
    // growth adds half: 32 + 16 = 48.
    for (int i = 17; i < 33; i++) node_append_sequence(&place, items[i]);
    EXPECT_EQ(place->count, 33);
    EXPECT_EQ(place->op, 48);
    for (int i = 0; i < 33; i++) EXPECT_EQ(place->children[i], items[i]) << i;

    // a list made without slots gets room when an element comes
    syntax_node *bare = syntax_node_new(NODE_LIST, 0);
    // Unlike an empty place, an existing list without slots stays a list: its first element goes
    // into a new list with room for 4 and does not replace it.
    node_append_sequence(&bare, items[33]);
    ASSERT_EQ(bare->kind, NODE_LIST);
    EXPECT_EQ(bare->count, 1);
    EXPECT_EQ(bare->slots, 4);
    EXPECT_EQ(bare->children[0], items[33]);
    // Frees only the list node. The element in it stays alive and is released by the loop at the
    // end.
    node_free(bare);

    // an empty element is kept in its slot
    node_append_sequence(&place, nullptr);
    EXPECT_EQ(place->count, 34);
    EXPECT_EQ(place->children[33], nullptr);
    node_free_tree(place);
    // Elements 0 to 32 went with the tree. The ones from 33 on were not part of it, so they are
    // freed one by one.
    for (int i = 33; i < 40; i++) node_free(items[i]);
}

// A short list doubles; a long one grows by half its length once that is
// more than 16 slots, so
// it is replaced a few times only; every element stays in order.
TEST(SyntaxNode, LongListsGrowByHalf)
{
    syntax_node *place = nullptr;
    std::vector<syntax_node *> items;
    std::vector<int32_t> capacities;
    for (int i = 0; i < 3000; i++) {
        items.push_back(node_new_literal(TYPE_UINT32, uint64_t(i)));
        node_append_sequence(&place, items.back());
        // After the first append the place is the element itself, whose op is no capacity, so only
        // lists are recorded. A capacity is noted when it differs from the last one, which gives
        // one entry per growth.
        if (place->kind == NODE_LIST && (capacities.empty() || capacities.back() != place->op))
            capacities.push_back(place->op);
    }
    // Halves are rounded down: 243 + 121 = 364 and 819 + 409 = 1228. The last step is 2763 + 1381
    // = 4144, the first capacity that holds 3000 elements.
    const std::vector<int32_t> expected = {4,   8,   16,  32,  48,   72,   108,  162,
                                           243, 364, 546, 819, 1228, 1842, 2763, 4144};
    EXPECT_EQ(capacities, expected);
    ASSERT_EQ(place->count, 3000);
    EXPECT_EQ(place->slots, 4144);
    for (int i = 0; i < 3000; i++) EXPECT_EQ(place->children[i], items[size_t(i)]) << i;
    node_free_tree(place);
}

TEST(SyntaxNode, AppendWrapsOtherKinds)
{
    // The three append functions differ in the kind of list they build, and each extends only a
    // list of its own kind.
    struct {
        void (*append)(syntax_node **, syntax_node *);
        uint8_t kind;
    } const forms[] = {
        {node_append_sequence, NODE_LIST},
        {node_append_value_list, NODE_VALUE_LIST},
        {node_append_member, NODE_MEMBER_CHAIN},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(int(f.kind));
        // a list of another kind is an element, not the list to extend
        syntax_node *inner = nullptr;
        // Picks a list kind that differs from the one under test. The first append only stores the
        // element; the second makes the list that is to be wrapped.
        node_append(&inner, make(u32(1)), f.kind == NODE_LIST ? NODE_VALUE_LIST : NODE_LIST);
        node_append(&inner, make(u32(2)), f.kind == NODE_LIST ? NODE_VALUE_LIST : NODE_LIST);
        syntax_node *place = inner;
        // Since the kinds differ, this builds a new list holding inner and "s", so the count is 2.
        // Had inner been extended instead, the count would be 3 and the kind would be wrong.
        f.append(&place, make(str(u"s")));
        ASSERT_EQ(place->kind, f.kind);
        EXPECT_EQ(place->count, 2);
        EXPECT_EQ(place->children[0], inner);
        // Now the place is of the matching kind, so the element joins that list and no further
        // level is added.
        f.append(&place, make(u32(3)));
        EXPECT_EQ(place->count, 3);
        node_free_tree(place);
    }
}

// Nodes from the pool and from the heap behave alike: made zeroed (also
// when the memory of freed nodes is reused), freed the way they were made
// whatever the setting is then, lists growing past the pool's sizes keep
// their elements, and the live count comes back each time.
TEST(SyntaxNode, PoolAndHeapNodesAreAlike)
{
    bool was = syntax_pool_use(true);
    // Runs from a leaf to a node of 300 slots. The largest has to stay last, because the copy
    // check below takes the last node made and expects 300 slots.
    const int32_t sizes[] = {0, 1, 2, 3, 4, 5, 16, 17, 40, 64, 65, 300};
    for (bool pool : {true, false}) {
        SCOPED_TRACE(pool);
        syntax_pool_use(pool);
        // Counts are checked against this starting point, not against zero, so nodes alive
        // elsewhere don't disturb the test.
        int64_t live = syntax_node_live_count();
        for (int round = 0; round < 3; round++) { // later rounds reuse what the first freed
            std::vector<syntax_node *> made;
            for (int32_t n : sizes) {
                syntax_node *node = syntax_node_new(NODE_OPERATOR, n);
                int32_t slots = n > 2 ? n : n > 0 ? 2 : 0; // an operator has two at least, a leaf none
                EXPECT_EQ(node->kind, NODE_OPERATOR);
                EXPECT_EQ(node->count, n > 0 ? n : 0);
                EXPECT_EQ(node->slots, slots);
                EXPECT_EQ(node->type, TYPE_UNKNOWN);
                // The bitwise "or" is 0 only when each of the three fields is 0.
                EXPECT_EQ(node->op | node->atom | node->reg, 0);
                EXPECT_EQ(node->symbol, nullptr);
                EXPECT_EQ(node->literal.value, 0u);
                for (int32_t i = 0; i < slots; i++) EXPECT_EQ(node->children[i], nullptr) << n << " " << i;
                // scribbled over, so that reused memory shows whether it was cleared
                node->op = node->atom = -1;
                node->reg = 7;
                node->literal.value = ~uint64_t(0);
                node->symbol = reinterpret_cast<symbol_record *>(node);
                // Every slot points back to its own node, so these nodes may only go through
                // node_free. Walking the children, as node_free_tree does, would meet the node
                // itself again.
                for (int32_t i = 0; i < slots; i++) node->children[i] = node;
                made.push_back(node);
            }
            EXPECT_EQ(syntax_node_live_count(), live + int64_t(made.size()));
            // a copy is a node of its own, with the same contents
            syntax_node *copy = node_copy(made.back());
            EXPECT_NE(copy, made.back());
            EXPECT_EQ(copy->slots, 300);
            // The copied slot still points to the original, not to the copy, as the slots are
            // copied unchanged.
            EXPECT_EQ(copy->children[299], made.back());
            node_free(copy);
            for (syntax_node *node : made) node_free(node);
            EXPECT_EQ(syntax_node_live_count(), live);
        }

        // a list growing from the pool's sizes to a heap block
        syntax_node *list = nullptr;
        std::vector<syntax_node *> items;
        for (int i = 0; i < 100; i++) {
            items.push_back(node_new_literal(TYPE_UINT32, uint64_t(i)));
            node_append_sequence(&list, items.back());
        }
        ASSERT_EQ(list->count, 100);
        // Growth moves the elements to a new block several times on the way to 100, so each
        // position is compared with the element that was appended there.
        for (int i = 0; i < 100; i++) EXPECT_EQ(list->children[i], items[size_t(i)]) << i;
        // made one way, freed after the setting changed
        syntax_pool_use(!pool);
        // The copy is made under the new setting and the list under the old one, yet both are
        // freed under the new one. Release therefore has to go by how a node was made, not by the
        // current setting.
        syntax_node *other = node_copy(list);
        node_free(other);
        node_free_tree(list);
        EXPECT_EQ(syntax_node_live_count(), live);
    }
    syntax_pool_use(was);
}

// A whole tree goes with every node and string it owns (LeakSanitizer
// checks), including trees deeper than the stack could recurse.
TEST(SyntaxNode, FreeTreeFreesAll)
{
    syntax_node *root = syntax_node_new(NODE_FILE_ROOT, 1);
    // Points to a string constant of the program. Releasing the tree must leave this pointer
    // alone, as freeing such memory is invalid.
    root->literal.file_name = "main.t"; // not owned
    syntax_node *statements = nullptr;
    for (int i = 0; i < 50; i++) {
        syntax_node *assign = syntax_node_new(NODE_ASSIGNMENT, 2);
        assign->children[NODE_LEFT] = syntax_node_new(NODE_IDENTIFIER, 0);
        // Each statement gets a value list with a string and a number, so the tree mixes nodes
        // that own a text with nodes that don't.
        syntax_node *values = nullptr;
        node_append_value_list(&values, make(str(u"text")));
        node_append_value_list(&values, make(r64(i)));
        assign->children[NODE_RIGHT] = values;
        node_append_sequence(&statements, assign);
    }
    root->children[NODE_LEFT] = statements;
    node_free_tree(root);

    syntax_node *deep = make(str(u"leaf"));
    // Builds a chain 200000 operators deep through the right child, leaving the left one empty. A
    // release with one call frame per level could exhaust the stack here.
    for (int i = 0; i < 200000; i++) {
        syntax_node *op = syntax_node_new(NODE_OPERATOR, 2);
        op->op = OPER_NEG;
        op->children[NODE_RIGHT] = deep;
        deep = op;
    }
    node_free_tree(deep);
    // Both ways of freeing accept null, so callers needn't test for an empty tree or node first.
    node_free_tree(nullptr);
    node_free(nullptr);

    // Comes from malloc, the allocator that free_if_set has to match.
    void *block = malloc(16);
    free_if_set(block);
    free_if_set(nullptr);
}

} // namespace
