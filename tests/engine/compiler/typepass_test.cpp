/*
 * Builds small syntax trees by hand and runs the type pass over them, with neither source text nor
 * parsing in between. Small helpers make typed leaves and inner nodes, a tree object owns the
 * finished roots, and the tests then read the types left on the nodes and the literals that the
 * pass rewrote in place. Calls are checked against a hand-made method symbol, once as a script
 * method and once as a native. The last test enters through the check of a whole root, which also
 * touches the shared lexer state and the frame size.
 */
#include "engine/compiler/typepass.h"

#include "engine/machine/classes.h"

#include "engine/compiler/lexer.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Nodes of one test; freed together.
struct tree {
    // Each entry has to be the root of a separate tree. A node reachable from two entries would be
    // freed twice.
    std::vector<syntax_node *> roots;
    ~tree()
    {
        for (syntax_node *r : roots) node_free_tree(r);
    }

    // Returns its argument so a tree can be built, kept and checked in one expression. The tests
    // keep a root before running the pass on it, so an ASSERT that leaves the test early still
    // frees the nodes.
    syntax_node *keep(syntax_node *n)
    {
        roots.push_back(n);
        return n;
    }
};

// A name of the type (binding is not needed: the pass reads types).
syntax_node *var(type_id type)
{
    syntax_node *n = syntax_node_new(NODE_IDENTIFIER, 0);
    n->type = type;
    return n;
}

// The payload is the raw 64 bits of the value, not a number to convert: a real64 literal needs the
// bit pattern of its double.
syntax_node *lit(type_id type, uint64_t payload)
{
    return node_new_literal(type, payload);
}

// Both child slots exist for every operator. Unary ones pass null on the left and their operand on
// the right, as the rows for negation and the two kinds of not do.
syntax_node *oper(int32_t code, syntax_node *left, syntax_node *right)
{
    syntax_node *n = syntax_node_new(NODE_OPERATOR, 2);
    n->op = code;
    n->children[NODE_LEFT] = left;
    n->children[NODE_RIGHT] = right;
    return n;
}

// The length of the list fixes the number of child slots, and a null entry still takes one.
// Position in the list is the child index, so the first entry is the left child.
syntax_node *with_children(int32_t kind, std::initializer_list<syntax_node *> children, int32_t op = 0)
{
    syntax_node *n = syntax_node_new(kind, int32_t(children.size()));
    n->op = op;
    int32_t i = 0;
    for (syntax_node *c : children) n->children[i++] = c;
    return n;
}

std::string text_of(const syntax_node *n)
{
    return wstring_to_utf8(n->literal.text);
}

// One expression: its root's type after the pass, and what became of a
// literal operand (its type; for strings its text).
struct expression_case {
    const char *what;
    // Builds the tree afresh at each call and, where the row has a literal to check, stores that
    // node through the pointer. The caller can then find it without knowing where it sits in the
    // tree.
    std::function<syntax_node *(syntax_node **literal)> build;
    type_id node_type;
    type_id literal_type; // TYPE_NONE: no literal to check
};

const expression_case expression_cases[] = {
    {"1 + y with y int64: the literal becomes int64",
     [](syntax_node **l) { return oper(OPER_ADD, *l = lit(TYPE_UINT32, 1), var(TYPE_INT64)); }, TYPE_INT64,
     TYPE_INT64},
    {"a == b on two objects compares references",
     [](syntax_node **) { return oper(OPER_EQ, var(TYPE_OBJECT), var(TYPE_OBJECT)); }, TYPE_BOOL, TYPE_NONE},
    {"a == 1.5 with a int32 promotes to real64",
     [](syntax_node **l) {
         // The bit pattern of 1.5 goes in unchanged. Passing 1.5 itself would convert it to the
         // integer 1, and the node would hold the bits of a different double.
         return oper(OPER_EQ, var(TYPE_INT32), *l = lit(TYPE_REAL64, std::bit_cast<uint64_t>(1.5)));
     },
     TYPE_BOOL, TYPE_REAL64},
    {"a < 2 with a int8: both int32, result bool",
     [](syntax_node **l) { return oper(OPER_LT, var(TYPE_INT8), *l = lit(TYPE_UINT32, 2)); }, TYPE_BOOL,
     TYPE_INT32},
    {"-u with u uint16 is int16", [](syntax_node **) { return oper(OPER_NEG, nullptr, var(TYPE_UINT16)); },
     TYPE_INT16, TYPE_NONE},
    {"-u with u uint64 is int64", [](syntax_node **) { return oper(OPER_NEG, nullptr, var(TYPE_UINT64)); },
     TYPE_INT64, TYPE_NONE},
    {"~u keeps the type", [](syntax_node **) { return oper(OPER_BIT_NOT, nullptr, var(TYPE_UINT16)); },
     TYPE_UINT16, TYPE_NONE},
    {"!x is bool", [](syntax_node **) { return oper(OPER_LOGICAL_NOT, nullptr, var(TYPE_REAL64)); },
     TYPE_BOOL, TYPE_NONE},
    {"a - b on two uint32 is int32",
     [](syntax_node **) { return oper(OPER_SUB, var(TYPE_UINT32), var(TYPE_UINT32)); }, TYPE_INT32,
     TYPE_NONE},
    {"a - 1 on uint32 converts the literal to int32",
     [](syntax_node **l) { return oper(OPER_SUB, var(TYPE_UINT32), *l = lit(TYPE_UINT32, 1)); }, TYPE_INT32,
     TYPE_INT32},
    {"a - b on two uint64 is int64",
     [](syntax_node **) { return oper(OPER_SUB, var(TYPE_UINT64), var(TYPE_UINT64)); }, TYPE_INT64,
     TYPE_NONE},
    {"a + b on two uint32 stays uint32",
     [](syntax_node **) { return oper(OPER_ADD, var(TYPE_UINT32), var(TYPE_UINT32)); }, TYPE_UINT32,
     TYPE_NONE},
    {"bool counts as uint8", [](syntax_node **) { return oper(OPER_MUL, var(TYPE_BOOL), var(TYPE_UINT8)); },
     TYPE_UINT32, TYPE_NONE},
    {"color counts as uint32",
     [](syntax_node **) { return oper(OPER_BIT_AND, var(TYPE_COLOR), var(TYPE_UINT16)); }, KIND_UINT32,
     TYPE_NONE},
    {"datetime counts as int64",
     [](syntax_node **l) { return oper(OPER_SUB, var(TYPE_DATETIME), *l = lit(TYPE_UINT32, 86400)); },
     TYPE_INT64, TYPE_INT64},
    {"a << 2 with a int8 is int32",
     [](syntax_node **l) { return oper(OPER_SHL, var(TYPE_INT8), *l = lit(TYPE_UINT32, 2)); }, TYPE_INT32,
     TYPE_INT32},
    {"a && b on reals is bool",
     [](syntax_node **) { return oper(OPER_LOGICAL_AND, var(TYPE_REAL32), var(TYPE_REAL64)); }, TYPE_BOOL,
     TYPE_NONE},
    {"s + 5 makes the literal a string",
     [](syntax_node **l) { return oper(OPER_ADD, var(TYPE_STRING), *l = lit(TYPE_UINT32, 5)); }, TYPE_STRING,
     TYPE_STRING},
    {"nested operators see their operands' final types",
     [](syntax_node **l) {
         // No leaf here is real64, yet both the product and the literal 3 must end as real64. The
         // outer operator can only settle that after the inner sum of int16 and real32 has its own
         // type.
         return oper(OPER_MUL, *l = lit(TYPE_UINT32, 3), oper(OPER_ADD, var(TYPE_INT16), var(TYPE_REAL32)));
     },
     TYPE_REAL64, TYPE_REAL64},
};

TEST(typepass, ExpressionTypes)
{
    for (const expression_case &c : expression_cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so the nodes of one row are freed before the next row builds
        // its own.
        tree t;
        syntax_node *literal = nullptr;
        syntax_node *root = t.keep(c.build(&literal));
        // The pass hands back the node it was given. Other tests lean on this when they read the
        // type straight from the returned pointer.
        EXPECT_EQ(typecheck_node(root), root);
        EXPECT_EQ(root->type, c.node_type);
        if (c.literal_type != TYPE_NONE) {
            // Stops a row that names a literal type but whose builder stored no literal, before
            // the null pointer is read.
            ASSERT_NE(literal, nullptr);
            EXPECT_EQ(literal->type, c.literal_type);
        }
    }
}

TEST(typepass, LiteralValuesAreConverted)
{
    tree t;
    // The pointer is taken before the tree is built and read after the pass, which works because
    // the literal node is changed in place and not replaced.
    syntax_node *five = lit(TYPE_UINT32, 5);
    typecheck_node(t.keep(oper(OPER_ADD, var(TYPE_STRING), five)));
    EXPECT_EQ(text_of(five), "5");

    syntax_node *one = lit(TYPE_UINT32, 1);
    typecheck_node(t.keep(oper(OPER_SUB, var(TYPE_INT64), one)));
    EXPECT_EQ(int64_t(one->literal.value), 1);
    EXPECT_EQ(one->type, TYPE_INT64);

    // A conversion that is not possible leaves the literal as it was.
    syntax_node *seven = lit(TYPE_UINT32, 7);
    typecheck_node(t.keep(oper(OPER_ADD, var(TYPE_OBJECT), seven)));
    // Type and payload are checked together, since a conversion abandoned halfway could change one
    // without the other.
    EXPECT_EQ(seven->type, TYPE_UINT32);
    EXPECT_EQ(seven->literal.value, 7u);
}

TEST(typepass, IndexedNamesChainsAndIncrements)
{
    tree t;
    symbol_record array{};
    array.kind = SYMBOL_VARIABLE;
    array.type = type_make_array(TYPE_REAL32, 2);
    auto indexed = [&](int32_t n) {
        syntax_node *id = var(array.type);
        id->symbol = &array;
        syntax_node *node = with_children(NODE_INDEXED_NAME, {id, lit(TYPE_UINT32, 0)});
        // The number of indices applied travels in the literal value of the node, while the
        // children stay the same in both calls. With a two-dimensional real32 array, 1 leaves a
        // one-dimensional array and 2 reaches the element type.
        node->literal.value = uint64_t(n);
        return t.keep(node);
    };
    EXPECT_EQ(typecheck_node(indexed(1))->type, type_make_array(TYPE_REAL32, 1));
    EXPECT_EQ(typecheck_node(indexed(2))->type, TYPE_REAL32);

    // The chain takes the type of its last member, uint16, and not that of the object it starts
    // from.
    syntax_node *chain = t.keep(with_children(NODE_MEMBER_CHAIN, {var(TYPE_OBJECT), var(TYPE_UINT16)}));
    EXPECT_EQ(typecheck_node(chain)->type, TYPE_UINT16);

    // Inside an expression an increment stands for the rest of it.
    syntax_node *rest = oper(OPER_ADD, var(TYPE_INT32), lit(TYPE_UINT32, 1));
    // The right child holds the remainder of the expression. It has to be typed as well: int32
    // plus a uint32 literal gives int32, which the increment node then shows as its own type.
    syntax_node *post = t.keep(with_children(NODE_OPERATOR, {var(TYPE_INT32), rest}, OPER_POST_INC));
    EXPECT_EQ(typecheck_node(post)->type, TYPE_INT32);
    EXPECT_EQ(rest->type, TYPE_INT32);
}

// A method returning (int32, string), and a call of it: a script method
// (its result list) or a native (its registered result types).
const int32_t two_result_types[] = {TYPE_INT32, TYPE_STRING};

// The symbol points at the native descriptor and the call points at the symbol, both inside this
// object, so it must not be copied or moved while the call is in use. The destructor frees just
// the definition; the call has to be placed in a kept tree.
struct two_results {
    symbol_record method{};
    method_descriptor native{};
    syntax_node *definition = nullptr;
    syntax_node *call;
    // The result count may be at most 2, the length of the type array. With 1, both forms return
    // int32 alone.
    explicit two_results(bool is_native, int32_t result_count = 2)
    {
        if (is_native) {
            native.result_count = result_count;
            native.result_types = two_result_types;
            method.kind = SYMBOL_NATIVE;
            method.native = &native;
        } else {
            definition = with_children(NODE_METHOD, {nullptr, nullptr, nullptr, nullptr}, MODE_METHOD);
            for (int32_t i = 0; i < result_count; i++) {
                syntax_node *slot = syntax_node_new(NODE_RESULT_SLOT, 0);
                slot->type = two_result_types[i];
                // The list of results grows in the left child, which starts as null; the order of
                // appending is the order of the results.
                node_append_sequence(&definition->children[NODE_LEFT], slot);
            }
            method.kind = SYMBOL_METHOD;
            method.definition = definition;
        }
        call = with_children(NODE_CALL, {var(TYPE_NONE), nullptr});
        call->symbol = &method;
        if (is_native) call->type = TYPE_INT32; // as binding the call leaves it
    }
    ~two_results() { node_free_tree(definition); }
};

TEST(typepass, SeveralResultsFeedTheirTargets)
{
    for (bool is_native : {false, true}) {
        SCOPED_TRACE(is_native ? "native" : "script method");
        tree t;
        two_results f(is_native);
        syntax_node *a = var(TYPE_INT64), *b = var(TYPE_STRING);
        syntax_node *targets = nullptr;
        // Target order decides the pairing: a receives the int32 result and b the string.
        node_append_sequence(&targets, a);
        node_append_sequence(&targets, b);
        syntax_node *assignment = t.keep(with_children(NODE_ASSIGNMENT, {targets, f.call}));
        typecheck_node(assignment);
        EXPECT_EQ(f.call->type, TYPE_INT32); // the first result type
        // The call was built with two children, so the list found here was added by the pass.
        syntax_node *slots = node_third(f.call);
        ASSERT_NE(slots, nullptr);
        ASSERT_EQ(slots->kind, NODE_LIST);
        ASSERT_EQ(slots->count, 2);
        EXPECT_EQ(slots->children[0]->kind, NODE_RESULT_SLOT);
        EXPECT_EQ(slots->children[0]->atom, -1);
        // A slot takes the type of its target, not that of the result: the method returns int32,
        // but a is int64. The call itself still shows int32.
        EXPECT_EQ(slots->children[0]->type, TYPE_INT64);  // a's type
        EXPECT_EQ(slots->children[1]->type, TYPE_STRING); // b's type

        typecheck_node(assignment); // a second pass adds no slots
        EXPECT_EQ(node_third(f.call)->count, 2);
    }
}

TEST(typepass, ASingleResultGetsNoSlots)
{
    for (bool is_native : {false, true}) {
        SCOPED_TRACE(is_native ? "native" : "script method");
        tree t;
        two_results f(is_native, 1);
        // The target is int64 and the result int32, so even a result that needs widening gets no
        // slot list when it is alone.
        typecheck_node(t.keep(with_children(NODE_ASSIGNMENT, {var(TYPE_INT64), f.call})));
        EXPECT_EQ(node_third(f.call), nullptr);
    }
}

TEST(typepass, AssignmentsFitTheirValues)
{
    tree t;
    // x, s = 1, 2 with x real64 and s string.
    syntax_node *one = lit(TYPE_UINT32, 1), *two = lit(TYPE_UINT32, 2);
    syntax_node *targets = nullptr, *values = nullptr;
    node_append_sequence(&targets, var(TYPE_REAL64));
    node_append_sequence(&targets, var(TYPE_STRING));
    node_append_sequence(&values, one);
    node_append_sequence(&values, two);
    typecheck_node(t.keep(with_children(NODE_ASSIGNMENT, {targets, values})));
    EXPECT_EQ(one->type, TYPE_REAL64);
    // The payload must now be the bits of the double 1.0. Changing the type alone would leave the
    // integer 1, which reads as a tiny denormal number.
    EXPECT_EQ(std::bit_cast<double>(one->literal.value), 1.0);
    EXPECT_EQ(two->type, TYPE_STRING);
    EXPECT_EQ(text_of(two), "2");

    // Missing targets leave their values alone.
    syntax_node *extra = lit(TYPE_UINT32, 3);
    // The old sequence already belongs to a kept root. Without this reset the new values would be
    // appended to it and hang under two roots.
    values = nullptr;
    node_append_sequence(&values, lit(TYPE_UINT32, 4));
    node_append_sequence(&values, extra);
    // The value 4 pairs with the int8 target; 3 has no partner and so keeps uint32.
    typecheck_node(t.keep(with_children(NODE_ASSIGNMENT, {var(TYPE_INT8), values})));
    EXPECT_EQ(extra->type, TYPE_UINT32);

    // A braced list takes the array's element type, nested lists too.
    syntax_node *inner = lit(TYPE_UINT32, 5), *outer = lit(TYPE_UINT32, 6);
    syntax_node *braced = with_children(NODE_VALUE_LIST, {outer, with_children(NODE_VALUE_LIST, {inner})});
    // The target has two dimensions, yet the literals at both depths become real32, the element
    // type, rather than a row type.
    typecheck_node(t.keep(with_children(NODE_ASSIGNMENT, {var(type_make_array(TYPE_REAL32, 2)), braced})));
    EXPECT_EQ(outer->type, TYPE_REAL32);
    EXPECT_EQ(inner->type, TYPE_REAL32);

    // A constant's declaration is not fitted.
    syntax_node *constant = syntax_node_new(NODE_CONSTANT_NAME, 0);
    constant->type = TYPE_INT16;
    syntax_node *kept = lit(TYPE_UINT32, 9);
    // With an ordinary int16 target the 9 would be converted; the constant name on the left is
    // what keeps it uint32.
    typecheck_node(t.keep(with_children(NODE_ASSIGNMENT, {constant, kept})));
    EXPECT_EQ(kept->type, TYPE_UINT32);
}

TEST(typepass, CheckTypesZeroesErrorsAndTakesTheFrameSize)
{
    tree t;
    syntax_node *root =
        t.keep(with_children(NODE_FILE_ROOT, {oper(OPER_ADD, var(TYPE_INT8), var(TYPE_INT8))}));
    symbol_record file_root{};
    file_root.kind = SYMBOL_FILE_ROOT;
    file_root.frame_size = 48;
    root->symbol = &file_root;
    // Starts above zero so that the zero expected below can only come from the call.
    lex_state.error_count = 3;
    EXPECT_TRUE(compile_check_types(root));
    EXPECT_EQ(lex_state.error_count, 0);
    EXPECT_EQ(typecheck_frame_size(), 48);
    // The sum of two int8 values is int32, which shows that the check went down from the root into
    // its statements.
    EXPECT_EQ(node_left(root)->type, TYPE_INT32);
}

} // namespace
