// Expression parser: precedence and associativity, folding, hoisted
// increments, class constants, member chains, indices and the nesting bound.
//
// The fixture and the tree dump below are shared with parse_stmt_test.cpp,
// which includes this file with PARSE_TEST_SUPPORT_ONLY defined.
#include "engine/compiler/parser.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> messages;

void collect_message(const char *text)
{
    messages.push_back(text);
}

int32_t atom(const char *name)
{
    return atom_intern_name(name);
}

std::string utf8_of(const char16_t *units)
{
    std::string out;
    for (; *units; units++) out += *units < 128 ? char(*units) : '?';
    return out;
}

std::string name_of(int32_t atom_id)
{
    return atom_id < 0 ? "self" : utf8_of(parser_atom_text(atom_id));
}

// Classes the parser needs to see: the number and string types under their
// keyword names, object, ARRAY, color with constants and byte properties, the
// two global objects, and a class with a registered property.
constexpr type_id T_THING = 100;
constexpr type_id T_SYSTEM = 101;
constexpr type_id T_PROGRAM = 102;

void native_none() {}

void register_test_classes()
{
    static const struct {
        type_id id;
        const char *name;
    } builtins[] = {
        {TYPE_INT8, "int8"},     {TYPE_INT16, "int16"},   {TYPE_INT32, "int32"},     {TYPE_INT32, "int"},
        {TYPE_INT64, "int64"},   {TYPE_UINT8, "uint8"},   {TYPE_UINT16, "uint16"},   {TYPE_UINT32, "uint32"},
        {TYPE_UINT32, "uint"},   {TYPE_UINT64, "uint64"}, {TYPE_REAL32, "real32"},   {TYPE_REAL32, "real"},
        {TYPE_REAL64, "real64"}, {TYPE_STRING, "string"}, {TYPE_VARIANT, "variant"}, {TYPE_BOOL, "bool"},
    };
    for (const auto &b : builtins) register_class(b.id, type_size(b.id), atom(b.name), nullptr);
    register_class(TYPE_OBJECT, sizeof(object_header), atom("object"), nullptr);
    register_class_hidden(TYPE_ARRAY, sizeof(object_header), atom("ARRAY"), nullptr);
    set_parent_class(TYPE_ARRAY, TYPE_OBJECT);
    register_class(TYPE_COLOR, 4, atom("color"), nullptr);
    register_constant("red", TYPE_COLOR, TYPE_COLOR, 0x11223344u);
    register_property("g", TYPE_COLOR, 2, TYPE_UINT8, nullptr, 0);
    register_property("level", TYPE_COLOR, 0, TYPE_REAL32, nullptr, 0);
    register_property("word", TYPE_COLOR, 1, TYPE_UINT16, nullptr, 0);
    register_property("wide", TYPE_COLOR, 1, TYPE_UINT32, nullptr, 0);          // reaches past the value
    register_property("caption", TYPE_COLOR, 0, TYPE_STRING, nullptr, nullptr); // not a number
    register_method("gray", native_none, 1, TYPE_COLOR, 1, TYPE_COLOR);
    register_method("size", native_none, 1, TYPE_INT32, 1, TYPE_STRING);
    register_class(T_THING, 32, atom("thing"), nullptr);
    set_parent_class(T_THING, TYPE_OBJECT);
    register_property("size", T_THING, 24, TYPE_INT32, nullptr, 0);
    register_class(T_SYSTEM, sizeof(object_header), atom("system"), nullptr);
    register_class(T_PROGRAM, sizeof(object_header), atom("program"), nullptr);
}

// A compact form of a tree: operators as (op left right), chains as
// (. a b), lists as [..], braced lists as {..}; other kinds by name.
const char *const operator_names[] = {
    "+", "&",  "~", "|", "^",  "/",   "==",  ">",   ">=",  "and", "not", "or",  "xor", "<<",
    "<", "<=", "%", "*", "!=", "x--", "x++", "--x", "++x", ">>",  "-",   "neg", ":",
};

const char *const kind_names[] = {
    "absorb", "assign", "call",    "case",       "const",    "define", ".",      "exitloop", "op",
    "root",   "idx",    "id",      "if",         "instance", "label",  "list",   "lit",      "decl",
    "loop",   "method", "package", "permission", "field",    "public", "..",     "resume",   "return",
    "slot",   "timing", "kind29",  "values",     "switch",   "mode",   "kind33", "yield",    "property",
};

std::string dump(const syntax_node *n);

std::string dump_literal(const syntax_node *n)
{
    char text[64];
    uint64_t v = n->literal.value;
    switch (n->type) {
        case TYPE_STRING: return "\"" + utf8_of(wstring_chars(n->literal.text)) + "\"";
        case TYPE_UINT32: std::snprintf(text, sizeof text, "%uu", uint32_t(v)); break;
        case TYPE_INT32: std::snprintf(text, sizeof text, "%di", int32_t(uint32_t(v))); break;
        case TYPE_UINT64: std::snprintf(text, sizeof text, "%lluul", (unsigned long long) v); break;
        case TYPE_INT64: std::snprintf(text, sizeof text, "%lldl", (long long) v); break;
        case TYPE_REAL64: {
            double d;
            std::memcpy(&d, &v, sizeof d);
            std::snprintf(text, sizeof text, "%gr", d);
            break;
        }
        default:
            std::snprintf(text, sizeof text, "%s:%llu", utf8_of(wstring_chars(type_name(n->type))).c_str(),
                          (unsigned long long) v);
            break;
    }
    return text;
}

// The node's own label: its kind, and the mode that kind keeps in op.
std::string dump_label(const syntax_node *n)
{
    static const char *const assign_ops[] = {"=", "-=", "+="};
    static const char *const timings[] = {"at", "in", "every"};
    static const char *const tweens[] = {"none", "linear", "bilinear"};
    switch (n->kind) {
        case NODE_ASSIGNMENT: return n->op >= 0 && n->op < 3 ? assign_ops[n->op] : "assign?";
        case NODE_TIMING: return n->op >= 0 && n->op < 3 ? timings[n->op] : "timing?";
        case NODE_TWEEN_MODE: return n->op >= 0 && n->op < 3 ? tweens[n->op] : name_of(n->op);
        case NODE_OPERATOR: return n->op >= 0 && n->op <= OPER_TYPE_SUFFIX ? operator_names[n->op] : "op?";
        case NODE_CALL: return n->op == CALL_RAISE ? "raise" : "call";
        case NODE_METHOD:
            return n->op == 0 ? "event" : n->op == MODE_METHOD_NOCONSUME ? "method:noconsume" : "method";
        case NODE_ABSORB:
        case NODE_PUBLIC:
        case NODE_LOOP: return std::string(kind_names[n->kind]) + ":" + std::to_string(n->op);
        default: return n->kind < sizeof kind_names / sizeof kind_names[0] ? kind_names[n->kind] : "kind?";
    }
}

std::string dump_children(const syntax_node *n, bool trim)
{
    int32_t last = n->count;
    while (trim && last > 0 && !n->children[last - 1]) last--;
    std::string out;
    for (int32_t i = 0; i < last; i++) out += (i ? " " : "") + dump(n->children[i]);
    return out;
}

std::string dump(const syntax_node *n)
{
    if (!n) return "_";
    switch (n->kind) {
        case NODE_LITERAL: return dump_literal(n);
        case NODE_IDENTIFIER: return name_of(n->atom);
        case NODE_FIELD_ACCESS: return name_of(n->atom) + "@" + std::to_string(n->literal.value);
        case NODE_DECLARATION:
        case NODE_CONSTANT_NAME:
            return "<" + utf8_of(wstring_chars(type_name(n->type))) + " " + name_of(n->atom) + ">";
        case NODE_RESULT_SLOT: return "<" + utf8_of(wstring_chars(type_name(n->type))) + ">";
        case NODE_LIST: return "[" + dump_children(n, false) + "]";
        case NODE_VALUE_LIST: return "{" + dump_children(n, false) + "}";
        case NODE_EXITLOOP: return "exitloop";
        case NODE_TWEEN_MODE: return dump_label(n);
        default: break;
    }
    bool unary = n->kind == NODE_OPERATOR && !n->children[NODE_LEFT] &&
                 (n->op == OPER_BIT_NOT || n->op == OPER_LOGICAL_NOT || n->op == OPER_NEG);
    std::string children = unary ? dump(n->children[NODE_RIGHT]) : dump_children(n, true);
    return "(" + dump_label(n) + (children.empty() ? "" : " " + children) + ")";
}

// One compile's worth of parsing: the global scope opened as a compile with
// flags 1, 2 and 4 opens it; sources and expressions parse into it until the
// test ends, when everything is thrown away again.
class Parser : public ::testing::Test
{
  public:
    static void SetUpTestSuite()
    {
        // The suite's own classes, in the empty registry every suite starts with.
        register_test_classes();
        include_hook = parser_include_hook;
        static bool done = false;
        if (done) return;
        done = true;
        // The compiler's set-up ran first (tests/support/test_main.cpp): the
        // token spellings have atoms 0..106 and pi is a global constant.
        lexer_init();
        symbols_init();
        parser_init();
        parser_mark_baseline();
    }

    // The compiler's include hook, which a test replaces, back for the suites after.
    static void TearDownTestSuite() { parser_include_hook = include_hook; }
    static inline parser_include_fn include_hook = nullptr;

    void SetUp() override
    {
        messages.clear();
        set_error_message_handler(collect_message);
        lex_state.error_count = 0;
        scope_push_global();
        symbols_reset_globals();
        parser_reset();
        root = syntax_node_new(NODE_FILE_ROOT, 1);
    }

    void TearDown() override
    {
        parser_reset_all(root);
        set_error_message_handler(nullptr);
    }

    void begin(const std::string &source)
    {
        std::u16string &text = texts.emplace_back(to_utf16(source));
        lex_begin(text.c_str(), "test.t");
        next_token();
    }

    // Parses one expression on a line of its own; null when it failed or did
    // not reach the end of the line.
    syntax_node *expr(const std::string &source)
    {
        begin(source + "\n");
        syntax_node *e = parse_expression();
        if (e) node_append_sequence(&root->children[NODE_LEFT], e);
        return lex_state.token == TOK_NL ? e : nullptr;
    }

    std::string expr_dump(const std::string &source)
    {
        syntax_node *e = expr(source);
        return e ? dump(e) : "null";
    }

    // Parses a whole source as a file; the statements join the root.
    bool run(const std::string &source)
    {
        begin(source);
        return parse_program(&root->children[NODE_LEFT]);
    }

    // The statements parsed by the last run, dumped.
    std::string statements() { return dump(root->children[NODE_LEFT]); }

    // End of the compile: binds what the global scope can and reports the rest.
    void finish()
    {
        scope_pop();
        symbols_report_unresolved();
    }

    // Throws everything away and starts a new compile.
    void restart()
    {
        TearDown();
        SetUp();
    }

    syntax_node *root = nullptr;
    std::list<std::u16string> texts; // the lexer reads them in place
};

} // namespace

#ifndef PARSE_TEST_SUPPORT_ONLY

namespace
{

struct dump_case {
    const char *source;
    const char *tree;
};

void expect_dumps(Parser &p, std::initializer_list<dump_case> cases)
{
    for (const dump_case &c : cases) {
        messages.clear();
        EXPECT_EQ(p.expr_dump(c.source), c.tree) << c.source;
        EXPECT_TRUE(messages.empty()) << c.source << ": " << (messages.empty() ? "" : messages[0]);
    }
}

class ParseExpr : public Parser
{
};

TEST_F(ParseExpr, PrecedenceOfTheFourteenLevelsAndLeftAssociativity)
{
    expect_dumps(*this, {
                            // or/xor, then and, then a single not, over the symbol twins
                            {"a or b xor c", "(xor (or a b) c)"},
                            {"a or b and c", "(or a (and b c))"},
                            {"a and b and c", "(and (and a b) c)"},
                            {"a and not b", "(and a (not b))"},
                            {"not a || b", "(not (or a b))"},
                            {"a || b and c", "(and (or a b) c)"},
                            {"a xor b || c", "(xor a (or b c))"},
                            // ||, &&, | and ^, &, equality, relational, shift, additive, multiplicative
                            {"a || b && c", "(or a (and b c))"},
                            {"a && b | c", "(and a (| b c))"},
                            {"a | b ^ c & d", "(^ (| a b) (& c d))"},
                            {"a & b == c", "(& a (== b c))"},
                            {"a == b < c", "(== a (< b c))"},
                            {"a != b <> c", "(!= (!= a b) c)"},
                            {"a >= b > c <= d", "(<= (> (>= a b) c) d)"},
                            {"a < b << c", "(< a (<< b c))"},
                            {"a >> b << c", "(<< (>> a b) c)"},
                            {"a << b + c", "(<< a (+ b c))"},
                            {"a - b - c", "(- (- a b) c)"},
                            {"a + b * c", "(+ a (* b c))"},
                            {"a / b % c * d", "(* (% (/ a b) c) d)"},
                            // unary binds tighter than every binary level; prefix + is dropped
                            {"-a * b", "(* (neg a) b)"},
                            {"a * -b", "(* a (neg b))"},
                            {"~a & !b", "(& (~ a) (not b))"},
                            {"- -a", "(neg (neg a))"},
                            {"+ + a", "a"},
                            {"(a + b) * c", "(* (+ a b) c)"},
                            {"a.b * c.d", "(* (. a b) (. c d))"},
                        });
}

TEST_F(ParseExpr, LiteralOperandsFoldAtEveryLevel)
{
    expect_dumps(*this, {
                            {"2 + 3 * 4", "14u"},
                            {"(2 + 3) * 4", "20u"},
                            {"10 - 3", "7i"},
                            {"1 - 2", "-1i"},
                            {"-5", "-5i"},
                            {"not 1 || 0", "0u"},
                            {"1 || 0 and 0", "0u"},
                            {"3 > 3", "0u"},
                            {"3 >= 3", "1u"},
                            {"1.5 < 2", "1u"},
                            {"\"a\" + \"b\"", "\"ab\""},
                            {"1 << 4 | 1", "17u"},
                            {"pi * 2", "6.28319r"},
                            {"1 / 0", "(/ 1u 0u)"},           // left to run time
                            {"a + 1 + 2", "(+ (+ a 1u) 2u)"}, // the left side is no literal
                        });
}

TEST_F(ParseExpr, IllegalFoldReportsTheLeftTypeAndKeepsTheLeftLiteral)
{
    EXPECT_EQ(expr_dump("\"a\" * 2"), "\"a\"");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(1) : error: illegal on operands of type 'string'");
    EXPECT_EQ(lex_state.error_count, 1);
}

TEST_F(ParseExpr, IncrementsAreHoistedAroundTheExpression)
{
    expect_dumps(*this, {
                            // postfix: the value from before, then the increment
                            {"a++ * 2", "(x++ a (* a 2u))"},
                            // prefix: the increment first, then the expression
                            {"++a + 1", "(++x (+ a 1u) a)"},
                            // several chain newest first, each linking the previous one
                            {"a++ + b--", "(x-- b (x++ a (+ a b)))"},
                            {"--a - b++", "(x++ b (--x (- a b) a))"},
                            // parentheses belong to the enclosing expression, arguments do not
                            {"(a++) * 2", "(x++ a (* a 2u))"},
                            {"f(a++) + b", "(+ (call f (x++ a a)) b)"},
                        });
}

TEST_F(ParseExpr, IncrementOfALiteralDoesNotShareTheFoldedNode)
{
    // The folded operand is a copy: the increment keeps its own literal.
    EXPECT_EQ(expr_dump("1 + 2++"), "(x++ 2u 3u)");
    EXPECT_EQ(expr_dump("\"s\" * ++2"), "(++x \"s\" 2u)");
}

TEST_F(ParseExpr, ClassConstantsAndTheirByteProperties)
{
    // A property reads its bytes of the constant's value (0x11223344) at its
    // type: the bytes are 44 33 22 11 from offset 0.
    expect_dumps(*this, {
                            {"color.red", "color:287454020"},
                            {"color.red.g", "uint8:34"},             // one byte at offset 2
                            {"color.red.word", "uint16:8755"},       // 0x2233 at offset 1
                            {"color.red.level", "real32:287454020"}, // all four bytes, as real32 bits
                            {"color.red.wide", "0u"},                // reaches past the value: zero
                            {"color.red.caption", "\"\""},           // not a number: empty
                            {"color.red.g + 1", "35u"},
                            {"color.red.gray()", "(call gray color:287454020)"}, // a method of the constant
                        });
    EXPECT_EQ(expr_dump("system.quit"), "(. system quit)"); // a variable, not a class
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(expr_dump("color.teal"), "null");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(1) : error: expected a literal or type constant: 'color' is a class name "
                           "without a constant 'teal'");
}

TEST_F(ParseExpr, UndefinedPropertyOfAConstant)
{
    EXPECT_EQ(expr_dump("color.red.q"), "null");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(1) : error: property 'q' not defined");
}

TEST_F(ParseExpr, MembersAfterLiteralsParenthesesAndCalls)
{
    expect_dumps(*this, {
                            {"\"ab\".size()", "(call size \"ab\")"},
                            {"(a + b).f()", "(call f (+ a b))"},
                            {"(a).b", "(. a b)"}, // a name in parentheses is still a name
                            {"color.red.gray().g", "(. (call gray color:287454020) g@2)"},
                            {"(color.red).word", "(. color:287454020 word@1)"},
                        });
}

TEST_F(ParseExpr, MemberChainsCallsAndParent)
{
    expect_dumps(*this, {
                            {"a.b.c", "(. a b c)"},
                            {"a.self.b", "(. a b)"},
                            {"a.b.parent", "a"},
                            {"a.b.c.parent", "(. a b)"},
                            {"f()", "(call f)"},
                            {"f(1, 2)", "(call f [1u 2u])"},
                            {"a.f(1)", "(call f [a 1u])"},
                            {"a.b.f()", "(call f (. a b))"},
                            {"a.f().g", "(. (call f a) g)"},
                            {"f(1 .. 5 step 2, {3, 4})", "(call f [(.. 1u 5u 2u) {3u 4u}])"},
                        });
    // Without a declaration inside another body, parent is read at run time.
    std::string parent_field = "(. a parent@" + std::to_string(offsetof(object_header, parent)) + ")";
    EXPECT_EQ(expr_dump("a.parent"), parent_field);
}

TEST_F(ParseExpr, ChainsBindToDeclarationsMembersAndRegisteredProperties)
{
    ASSERT_TRUE(run("thing t\nint32 n[]\ninstance object box\ninstance object lid\nend\n"
                    "property int32 w = 5\nend\n"));
    syntax_node *size = expr("t.size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(dump(size), "(. t size@24)");
    EXPECT_EQ(size->type, TYPE_INT32);

    // A member declared in the object's body, and a field its body added.
    syntax_node *lid = expr("box.lid");
    ASSERT_NE(lid, nullptr);
    EXPECT_EQ(dump(lid), "(. box lid)");
    ASSERT_NE(lid->children[1]->symbol, nullptr);
    EXPECT_EQ(lid->type, TYPE_OBJECT);
    syntax_node *w = expr("box.w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->children[1]->kind, NODE_FIELD_ACCESS);
    EXPECT_EQ(w->type, TYPE_INT32);

    syntax_node *element = expr("n[2]");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(dump(element), "(idx n [2u])");
    EXPECT_EQ(element->type, TYPE_INT32);

    EXPECT_EQ(expr("t[1]"), nullptr); // t is no array
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(1) : error: object 't' is not an array");
    // Nor is a property that holds a number: it takes no index either.
    const struct {
        const char *source, *name;
    } fields[] = {{"t.size[1]", "size"}, {"box.w[1]", "w"}};
    for (const auto &f : fields) {
        messages.clear();
        expr(f.source);
        ASSERT_EQ(messages.size(), 1u) << f.source;
        EXPECT_EQ(messages[0], std::string("test.t(1) : error: object '") + f.name + "' is not an array");
    }
}

TEST_F(ParseExpr, NamesLeftUnresolvedAreReportedAtTheEnd)
{
    // b is a member of the undefined a: only a is reported.
    ASSERT_NE(expr("a.b + f(1)"), nullptr);
    EXPECT_TRUE(messages.empty());
    finish();
    EXPECT_EQ(messages, (std::vector<std::string>{"test.t(1) : error: object 'a' not defined",
                                                  "test.t(1) : error: method 'f' not defined"}));
}

TEST_F(ParseExpr, IndicesUpToSixtyThree)
{
    EXPECT_EQ(expr_dump("a[1][2]"), "(idx a [1u 2u])");
    EXPECT_EQ(expr_dump("a[][i + 1]"), "(idx a [_ (+ i 1u)])");
    std::string indices;
    for (int i = 0; i < PARSER_MAX_INDICES; i++) indices += "[0]";
    syntax_node *deepest = expr("a" + indices);
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(deepest->literal.value, uint64_t(PARSER_MAX_INDICES));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(expr("a" + indices + "[0]"), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(1) : error: too many indices");
}

TEST_F(ParseExpr, ErrorsGiveNoNodeAndOneMessage)
{
    const struct {
        const char *source;
        const char *message;
    } cases[] = {
        {".x", "test.t(1) : error: syntax error: '.'"}, // outside an object body
        {"not not a", "test.t(1) : error: expects an identifier, not 'not'"},
        {"(a + 1", "test.t(1) : error: expects ')', not 'NL'"},
        {"a +", "test.t(1) : error: expects an identifier, not 'NL'"},
        {"f(1, )", "test.t(1) : error: expects an identifier, not ')'"},
        {"a[1", "test.t(1) : error: expects ']', not 'NL'"},
        // members that a value's class does not have
        {"color.red.q", "test.t(1) : error: property 'q' not defined"},
        {"\"ab\".q", "test.t(1) : error: property 'q' not defined"},
        {"(1 + 2).g", "test.t(1) : error: property 'g' not defined"},                // a number, not a colour
        {"color.red.gray().wide", "test.t(1) : error: property 'wide' not defined"}, // past the value's bytes
        {"color.red.gray().caption", "test.t(1) : error: property 'caption' not defined"},
        {"color.red.gray().parent", "test.t(1) : error: property 'parent' not defined"},
        {"\"ab\".size().x", "test.t(1) : error: property 'x' not defined"},
        // a class name where a value stands: no variable or function has one
        {"1 + color", "test.t(1) : error: 'color' is a class name"},
        {"color(1, 2)", "test.t(1) : error: 'color' is a class name"},
        {"f(object) + 1", "test.t(1) : error: 'object' is a class name"},
        {"1 + \\\ncolor", "test.t(2) : error: 'color' is a class name"}, // its line, not the line's end
    };
    for (const auto &c : cases) {
        messages.clear();
        lex_state.error_count = 0;
        EXPECT_EQ(expr(c.source), nullptr) << c.source;
        EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.source;
    }
}

std::string repeated(const std::string &piece, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += piece;
    return out;
}

TEST_F(ParseExpr, NestingIsBoundedWithOneMessage)
{
    const int n = PARSER_MAX_DEPTH;
    // Just inside the bound: each parenthesis and the expression take one level.
    EXPECT_EQ(expr_dump(repeated("(", n - 2) + "a" + repeated(")", n - 2)), "a");
    EXPECT_TRUE(messages.empty());

    struct {
        std::string source;
    } hostile[] = {
        {repeated("(", 100000) + "a" + repeated(")", 100000)},
        {repeated("-", 50000) + "a"},
        {"a" + repeated(" + a", 5000)},
        {repeated("f(", 20000) + repeated(")", 20000)},
        {"a" + repeated("++", 5000)},
        {"x" + repeated(".f()", 5000)},
        {repeated("{", 5000) + "1" + repeated("}", 5000)},
        {"1" + repeated(" .. 1", 5000)},
    };
    for (const auto &h : hostile) {
        messages.clear();
        lex_state.error_count = 0;
        parser.depth_reported = false;
        begin(h.source + "\n");
        EXPECT_EQ(parse_value(), nullptr) << h.source.substr(0, 20);
        EXPECT_EQ(messages, std::vector<std::string>{"test.t(1) : error: nesting too deep"})
            << h.source.substr(0, 20);
        EXPECT_EQ(parser.depth, 0);
    }
}

// Operator nodes count against the bound while their level's chain is
// being read and are given back when it ends: a chain of a tighter level
// inside one of a looser level adds to it, one after it does not.
TEST_F(ParseExpr, OperatorChainsHoldTheirLevelsUntilTheyEnd)
{
    const int n = PARSER_MAX_DEPTH;
    const struct {
        std::string source;
        bool deep;
    } cases[] = {
        {"a" + repeated(" + a", n - 1), false},
        {"a" + repeated(" + a", n), true},
        {"a" + repeated(" + a * a", n - 1), false},
        {"a" + repeated(" + a * a", n), true},
        {"a" + repeated(" * a", 600) + repeated(" + a", 600), false},
        {"a" + repeated(" + a", 600) + repeated(" * a", 600), true},
        {"a" + repeated(" * a", 600) + " < a" + repeated(" * a", 600), false},
        {"a" + repeated(" << a", 500) + repeated(" + a", 500) + " == a | a", false},
        {"a" + repeated(" << a", 500) + repeated(" + a", 501) + " == a | a", true},
        {"a" + repeated(" << a", 500) + " == a" + repeated(" + a", 900) + " | a", false},
        {"a" + repeated(" and a", 400) + " or not a" + repeated(" || a", 598), false},
        {"a" + repeated(" or a", 400) + " and not a" + repeated(" || a", 650), true},
    };
    for (const auto &c : cases) {
        messages.clear();
        lex_state.error_count = 0;
        parser.depth_reported = false;
        begin(c.source + "\n");
        syntax_node *tree = parse_value();
        EXPECT_EQ(tree == nullptr, c.deep) << c.source.substr(0, 40);
        std::vector<std::string> expected;
        if (c.deep) expected.push_back("test.t(1) : error: nesting too deep");
        EXPECT_EQ(messages, expected) << c.source.substr(0, 40);
        EXPECT_EQ(parser.depth, 0);
        if (tree) node_append_sequence(&root->children[NODE_LEFT], tree);
    }
}

TEST_F(ParseExpr, FoldedChainsAreNotDeep)
{
    // A long chain of literals folds as it goes and builds no deep tree.
    EXPECT_EQ(expr_dump("1" + repeated(" + 1", 5000)), "5001u");
    EXPECT_EQ(parser.depth, 0);
}

TEST_F(ParseExpr, TypeNames)
{
    struct {
        const char *source;
        type_id type;
        bool advanced;
    } cases[] = {
        {"int32", TYPE_INT32, true}, {"int", TYPE_INT32, true}, {"real", TYPE_REAL32, true},
        {"thing", T_THING, true},    {"if", TYPE_NONE, false},  {"nosuch", TYPE_UNKNOWN, false},
    };
    for (const auto &c : cases) {
        begin(std::string(c.source) + "\n");
        token_code before = lex_state.token;
        EXPECT_EQ(parse_type_name(), c.type) << c.source;
        EXPECT_EQ(lex_state.token != before, c.advanced) << c.source;
    }
    EXPECT_EQ(messages, std::vector<std::string>{"test.t(1) : error: type 'nosuch' not defined"});
    // While speculating the same name passes silently.
    messages.clear();
    begin("nosuch x\n");
    parser.speculating++;
    EXPECT_EQ(parse_type_name(), TYPE_UNKNOWN);
    parser.speculating--;
    EXPECT_GE(lex_state.token, TOK_IDENTIFIER);
    EXPECT_TRUE(messages.empty());
}

} // namespace

#endif // PARSE_TEST_SUPPORT_ONLY
