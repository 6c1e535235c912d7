// Statement parser: every statement form and its tree, declarations through
// the symbol layer and the class registry, the messages, error suppression,
// the nesting bound and the end of the top-level statement list.
#define PARSE_TEST_SUPPORT_ONLY
#include "parse_expr_test.cpp"

#include "engine/machine/events.h"

#include <utility>

namespace
{

// Fixture for the statement tests. It adds two table-driven checks to the Parser fixture. Both
// call restart() before each row, so a row's symbols and messages do not mix with those of the row
// before, and line numbers in the messages count from that row's own first line.
class ParseStmt : public Parser
{
  public:
    // Runs each source in a compile of its own; the statements' dump and the
    // messages must be exactly as given.
    struct form_case {
        const char *source;
        // Dump of the top-level statements. Angle brackets mark a declaration, square brackets a
        // list, braces an array literal. An underscore is a missing child that stands before a
        // present one; missing children at the end of a node are left out, so an if without a body
        // is just (if a). Literals carry their type: 1u as scanned, 3i after conversion to int32,
        // 2r for real64.
        const char *tree;
        // Compared whole and in order; an empty vector demands that the compile says nothing.
        std::vector<std::string> messages;
    };

    void expect_forms(std::initializer_list<form_case> cases)
    {
        for (const form_case &c : cases) {
            restart();
            bool ok = run(c.source);
            EXPECT_EQ(statements(), c.tree) << c.source;
            EXPECT_EQ(messages, c.messages) << c.source;
            // Success is derived from the first message alone: no message or a leading warning
            // means run() must return true, a leading error means false. The emptiness test must
            // come first, as it guards messages[0]. A source that gives a warning and then an
            // error does not fit this rule and belongs in expect_messages.
            EXPECT_EQ(ok, c.messages.empty() || c.messages[0].find(": warning: ") != std::string::npos)
                << c.source;
        }
    }

    // Runs each source in a compile of its own; it must fail with exactly the
    // given messages.
    void expect_messages(std::initializer_list<std::pair<const char *, std::vector<std::string>>> cases)
    {
        for (const auto &c : cases) {
            restart();
            // The result of run() and the tree are not looked at, so sources that give nothing but
            // warnings can be listed too, as the rows on surplus return values do.
            run(c.first);
            EXPECT_EQ(messages, c.second) << c.first;
        }
    }
};

TEST_F(ParseStmt, DeclarationsAndAssignments)
{
    // A lone statement is dumped bare, several as a list. The postfix row shows how an increment
    // inside an expression is kept: a++ * 2 becomes an x++ node holding a and then the whole
    // product (* a 2u), which reads a itself. As statements, x++ keeps its operand in the first
    // child and --x in the second.
    expect_forms({
        {"int32 x\n", "<int32 x>", {}},
        {"int32 a, int32 b[] = 1, {2, 3}\n", "(= [<int32 a> <int32[] b>] [1u {2u 3u}])", {}},
        {"local real64 r, string s[][]\n", "[<real64 r> <string[][] s>]", {}},
        {"\n\nx = 1\n", "(= x 1u)", {}},
        {"x, y.z = 1, 2\n", "(= [x (. y z)] [1u 2u])", {}},
        {"x -= 1\nx += 2\n", "[(-= x 1u) (+= x 2u)]", {}},
        {"x = resume here\n", "(= x (resume here))", {}},
        {"x = a++ * 2\n", "(= x (x++ a (* a 2u)))", {}},
        {"x++\n--x\n", "[(x++ x) (--x _ x)]", {}},
        {"f(1)\n", "(call f 1u)", {}},
        {"x = {1, {2}}, 3 .. 4\n", "(= x [{1u {2u}} (.. 3u 4u)])", {}},
    });
}

TEST_F(ParseStmt, DeclarationsDeclareLocals)
{
    ASSERT_TRUE(run("int32 x\nuint8 m[][]\n"));
    // Two statements make the root's left child a NODE_LIST. With a single statement that child is
    // the statement itself, which is why other tests here use it directly.
    syntax_node *list = root->children[NODE_LEFT];
    ASSERT_EQ(list->kind, NODE_LIST);
    const symbol_record *x = list->children[0]->symbol;
    const symbol_record *m = list->children[1]->symbol;
    ASSERT_NE(x, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(x->kind, SYMBOL_VARIABLE);
    EXPECT_EQ(x->type, TYPE_INT32);
    EXPECT_EQ(x->base, SYMBOL_BASE_STATIC_1);
    EXPECT_EQ(m->type, type_make_array(TYPE_UINT8, 2));
    // Variables are laid out in order of declaration with no gap here: m starts where the int32 x
    // ends.
    EXPECT_EQ(m->offset, x->offset + type_size(TYPE_INT32));
    // The top-level scope is still open after run(), so a lookup by name must give the very record
    // that hangs on the declaration node.
    EXPECT_EQ(find_variable(atom("x")), x);
}

TEST_F(ParseStmt, TimingClausesAndTweenModes)
{
    const std::string excess = "test.t(1) : warning: too many tween modes, excess ignored";
    // Tween modes are matched to the times by position. Three times with only bilinear given are
    // filled up to {bilinear none none}; two times with three modes keep the first two and warn
    // about the third. A scalar time takes the first mode of a list, so {linear, none} becomes
    // linear with the same warning. A name that is no built-in mode, such as myease, is kept as an
    // identifier.
    expect_forms({
        {"x = 5 at 2\n", "(at (= x 5u) 2u none)", {}},
        {"x = 5 in 2 tween linear\n", "(in (= x 5u) 2u linear)", {}},
        {"x = 5 in 2 tween myease\n", "(in (= x 5u) 2u myease)", {}},
        {"x = 1 at {1, 2}\n", "(at (= x 1u) {1u 2u} {none none})", {}},
        {"x = 1 at {1, 2, 3} tween bilinear\n", "(at (= x 1u) {1u 2u 3u} {bilinear none none})", {}},
        {"x = 1, 2 at {1, 2} tween {linear, bilinear, none}\n",
         "(at (= x [1u 2u]) {1u 2u} {linear bilinear})",
         {excess}},
        {"x = 1 at {1, 2, 3} tween {linear}\n", "(at (= x 1u) {1u 2u 3u} {linear none none})", {}},
        {"x = 1 at 1 tween {linear, none}\n", "(at (= x 1u) 1u linear)", {excess}},
        {"x = 1 every 3\n", "(every (= x 1u) 3u)", {}},
        {"f() at 5\n", "(at (call f) 5u)", {}},
        {"f() every n + 1\n", "(every (call f) (+ n 1u))", {}},
    });
    // A tween clause belongs to assignments. After a call the parser wants the line to end once
    // the time is read, so tween is reported as the unexpected token.
    expect_messages({
        {"x = 1 in 1 tween 5\n",
         {"test.t(1) : error: expects 'none' 'linear' 'bilinear' an identifier, not 'UINT32_LIT'"}},
        {"f() at 1 tween linear\n", {"test.t(1) : error: expects 'NL', not 'tween'"}},
    });
}

TEST_F(ParseStmt, AbsorbAndPublicDeclarations)
{
    // The children stand in a fixed order: results, name, parameters, value. A method without
    // results or parameters therefore shows gaps, as in (absorb:7 _ f _ 1u), while a property puts
    // its declarations first. The number after the colon tells the forms apart: in these rows 6
    // goes with a property, 7 with a method and 8 with a noconsume method.
    expect_forms({
        {"absorb method f(int32 a) noconsume returns string is g\n", "(absorb:8 <string> f <int32 a> g)", {}},
        {"absorb method f() is 1\n", "(absorb:7 _ f _ 1u)", {}},
        {"public method f(int32 a, string b) int32\n", "(public:7 <int32> f [<int32 a> <string b>])", {}},
        {"public property int32 a, int32 b[] is 1\n", "(public:6 [<int32 a> <int32[] b>] _ _ 1u)", {}},
    });
    expect_messages({{"absorb x\n", {"test.t(1) : error: expects 'property' 'method', not an identifier"}}});
}

TEST_F(ParseStmt, ConstantsAreDeclaredWithTheirValues)
{
    // A constant's value is converted to the declared type, and later uses are replaced by it and
    // folded: k = 3 is stored as 3i, so k + 1 becomes 4i. Conversion to int8 wraps, 300 - 256 =
    // 44. Values that are not taken up stay unconverted: the second value of the redefined a is
    // still 2u, and so is the surplus 2 in the last row, where the shorter side is padded with a
    // gap.
    expect_forms({
        {"constant int32 k = 3\nx = k + 1\n", "[(= <int32 k> 3i) (= x 4i)]", {}},
        {"constant int8 c = 300\nx = c\n", "[(= <int8 c> int8:44) (= x int8:44)]", {}},
        {"constant string s, real64 r = \"a\" + \"b\", 2\nx = s\n",
         "[(= [<string s> <real64 r>] [\"ab\" 2r]) (= x \"ab\")]",
         {}},
        // In a list, a value that is no literal is skipped without a message.
        {"constant int32 a, int32 b = 1, c\n", "(= [<int32 a> <int32 b>] [1i c])", {}},
        {"constant int32 a = 1\nconstant int32 a = 2\n",
         "[(= <int32 a> 1i) (= <int32 a> 2u)]",
         {"test.t(2) : warning: constant 'a' redefinition, ignored"}},
        {"constant int32 a, int32 b = 1\n",
         "(= [<int32 a> <int32 b>] [1i _])",
         {"test.t(1) : warning: one or more variables on LHS not assigned a value"}},
        {"constant int32 a = 1, 2\n",
         "(= [<int32 a> _] [1i 2u])",
         {"test.t(1) : warning: one or more values on RHS discarded"}},
    });
    // With a single name, a value that is no literal is an error, unlike in the list case above.
    // The counts are compared before the value is judged, so the second row gives its warning
    // first. In the last row the failed string subtraction is reported alone, without a further
    // message about a non-constant value.
    expect_messages({
        {"constant int32 a = b\n", {"test.t(1) : error: non constant value on RHS"}},
        {"constant int32 a = b, 2\n",
         {"test.t(1) : warning: one or more values on RHS discarded",
          "test.t(1) : error: non constant value on RHS"}},
        {"constant object o = 1\n", {"test.t(1) : error: non constant value on RHS"}},
        {"constant int32 a = \"x\" + 1 - \"y\"\n",
         {"test.t(1) : error: illegal on operands of type 'string'"}},
    });
}

TEST_F(ParseStmt, DefineMakesAClassWithInitAndSelf)
{
    // A define node holds the class declaration, the body and an implicit self. A leading dot is
    // read as access through that self, so .r becomes (. self r), and events and methods in the
    // body get self as their first parameter, ahead of those written in the source. The closing
    // end may repeat its keyword or leave it out.
    expect_forms({
        {"define object k_ball\nint32 r\n.r = 2\nend define\n",
         "(define <object k_ball> [<int32 r> (= (. self r) 2u)] self)",
         {}},
        {"define object k_b\nevent hit(int32 force) returns int32\nend\n",
         "(define <object k_b> (event <int32> hit [self <int32 force>]) self)",
         {}},
        {"define object k_c\nmethod m() noconsume\nend method\nend\n",
         "(define <object k_c> (method:noconsume _ m self) self)",
         {}},
    });
    restart();
    // The name after define is the parent and the next one the new class, so k_tennis must link to
    // the record of k_racket, while k_racket links to the built-in object class.
    ASSERT_TRUE(run("define object k_racket\nend\ndefine k_racket k_tennis\nend\n"));
    const class_record *ball = find_class_by_name(atom("k_racket"), false);
    const class_record *football = find_class_by_name(atom("k_tennis"), false);
    ASSERT_NE(ball, nullptr);
    ASSERT_NE(football, nullptr);
    EXPECT_GE(ball->type_id, TYPE_FIRST_SCRIPT);
    EXPECT_EQ(ball->parent, find_class(TYPE_OBJECT));
    EXPECT_EQ(football->parent, ball);
    syntax_node *define = root->children[NODE_LEFT]->children[0];
    // The define node carries the new class's type id, and its symbol is the generated Init
    // method, which does not appear in the source.
    EXPECT_EQ(define->type, ball->type_id);
    ASSERT_NE(define->symbol, nullptr);
    EXPECT_EQ(name_of(define->symbol->name), "Init");
    EXPECT_EQ(define->children[NODE_THIRD]->type, ball->type_id); // the implicit self
}

TEST_F(ParseStmt, EventsGetSlotsAndRaiseFindsThem)
{
    ASSERT_TRUE(run("define object k_d\nevent hit(int32 force)\nmethod go()\nraise .hit(3)\nend\nend\n"));
    // This is the only statement, so the root holds the define itself and not a list.
    syntax_node *define = root->children[NODE_LEFT];
    const class_record *b = find_class(define->type);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->event_slots, nullptr);
    syntax_node *event = define->children[NODE_RIGHT]->children[0];
    // The class declares one event, so the head of its slot list must be that event's slot, and
    // the event symbol has to carry the same id.
    EXPECT_EQ(event->symbol->script_event, b->event_slots->slot_id);
    syntax_node *go = define->children[NODE_RIGHT]->children[1];
    // The raise passes self ahead of the written argument, matching the hidden first parameter of
    // the event. The next check shows that .hit was resolved to the event's own symbol and not
    // merely matched by spelling.
    EXPECT_EQ(dump(go->children[NODE_FOURTH]), "(raise hit [self 3u])");
    EXPECT_EQ(go->children[NODE_FOURTH]->symbol, event->symbol);

    // An event must stand directly in a define body. The last row has a define further out, but
    // the method between them is enough to make it an error.
    expect_messages({
        {"method m()\nraise m()\nend\n", {"test.t(2) : error: can only raise events"}},
        {"event e()\n", {"test.t(1) : error: event definitions can only occur inside define statements"}},
        {"define object k_e\nmethod m()\nevent e()\nend\nend\n",
         {"test.t(3) : error: event definitions can only occur inside define statements"}},
    });
}

TEST_F(ParseStmt, MethodsDeclareParametersAndResults)
{
    // The children are results, name, parameters and body. The word returns is optional, several
    // results or parameters form a list, and a default value wraps its declaration in a colon
    // node; a result can have a default as well.
    expect_forms({
        {"method f(int32 a : 5, string s) returns int32, string\nreturn a, s\nend method\n",
         "(method [<int32> <string>] f [(: <int32 a> 5u) <string s>] (return [a s]))",
         {}},
        {"method f() real64 : 1\nend\n", "(method (: <real64> 1u) f)", {}},
    });
    restart();
    ASSERT_TRUE(run("method f(int32 a, real64 b) int32\nint32 l\nend\nx = f(1, 2)\n"));
    syntax_node *method = root->children[NODE_LEFT]->children[0];
    const symbol_record *f = method->symbol;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, SYMBOL_METHOD);
    // One int32 result, hence four bytes.
    EXPECT_EQ(f->result_size, 4);
    // Declared last first: the last parameter sits just above the frame base.
    syntax_node *params = method->children[NODE_THIRD];
    // Worked through: b is a real64 and takes the 8 bytes from SYMBOL_PARAMETER_BASE, so a,
    // declared after it, lands at the base plus 8. Offsets thus grow from the last parameter to
    // the first.
    EXPECT_EQ(params->children[1]->symbol->offset, SYMBOL_PARAMETER_BASE);
    EXPECT_EQ(params->children[0]->symbol->offset, SYMBOL_PARAMETER_BASE + 8);
    // A local of a method is addressed from the frame, unlike a top-level variable, which has a
    // static base.
    EXPECT_EQ(method->children[NODE_FOURTH]->symbol->base, SYMBOL_BASE_FRAME);
    syntax_node *call = root->children[NODE_LEFT]->children[1]->children[NODE_RIGHT];
    // The call follows the definition, so it is bound during the parse and takes its type from the
    // method's int32 result.
    EXPECT_EQ(call->symbol, f);
    EXPECT_EQ(call->type, TYPE_INT32);

    // Surplus return values are a warning and not an error, whether the method has no result at
    // all or fewer than the values given.
    expect_messages({
        {"method a()\nmethod b()\nend\nend\n",
         {"test.t(2) : error: defining methods inside methods is not supported"}},
        {"method f()\nreturn 1\nend\n", {"test.t(2) : warning: too many return values for method 'f'"}},
        {"method f() int32\nreturn 1, 2\nend\n",
         {"test.t(2) : warning: too many return values for method 'f'"}},
    });
}

TEST_F(ParseStmt, ReturnOutsideAMethodStillParsesTheRest)
{
    // The misplaced return makes the compile fail but keeps its node, and parsing goes on: the
    // assignment on the next line must still be in the tree.
    EXPECT_FALSE(run("return 1\nx = 1\n"));
    EXPECT_EQ(statements(), "[(return 1u) (= x 1u)]");
    EXPECT_EQ(messages, std::vector<std::string>{
                            "test.t(1) : error: return statement must be inside method definition"});
}

TEST_F(ParseStmt, ControlStatements)
{
    // An elseif has no node of its own: it is an if placed in the else child of the one before, so
    // a chain nests one level per branch. A with statement leaves no node either; it becomes
    // assignments to new variables of unknown type, followed by the body in the same list.
    // Repeated allow clauses are gathered, so allow a, b deny c allow d gives [a b d] and c. A
    // condition after end loop is the fourth child of the loop.
    expect_forms({
        {"if a\nx = 1\nelseif b\nx = 2\nelseif c\nelse\nx = 3\nend if\n",
         "(if a (= x 1u) (if b (= x 2u) (if c _ (= x 3u))))",
         {}},
        {"if a\nend\n", "(if a)", {}},
        {"switch x\n\ncase 1\ny = 1\ncase 2, 3\ny = 2\nelse\ny = 0\nend switch\n",
         "(switch x [(case 1u (= y 1u)) (case [2u 3u] (= y 2u))] (= y 0u))",
         {}},
        {"loop int32 i = 1 .. 10\nexitloop\nend loop\n", "(loop:3 <int32 i> (.. 1u 10u) exitloop)", {}},
        {"loop i = 1 .. 10 step 2\nend\n", "(loop:4 i (.. 1u 10u 2u))", {}},
        {"loop a.b[f(1)] = {1, 2}\nend\n", "(loop:4 (. a (idx b [(call f 1u)])) {1u 2u})", {}},
        {"loop i < 10\nend loop i > 20\n", "(loop:5 (< i 10u) _ _ (> i 20u))", {}},
        {"loop\nend\n", "(loop:5)", {}},
        {"loop nosuch i = 1\nend\n", "_", {"test.t(1) : error: type 'nosuch' not defined"}},
        {"label top\nresume top\n", "[(label top) (resume top)]", {}},
        {"yield\nyield 1, 2\n", "[(yield) (yield [1u 2u])]", {}},
        {"package tools\nx = 1\nend package\n", "(package tools (= x 1u))", {}},
        {"permission allow a, b deny c allow d\nend\n", "(permission [a b d] c)", {}},
        {"with a.b as c, d e\nc = 1\nend with\n", "[(= <UNKNOWN c> (. a b)) (= <UNKNOWN e> d) (= c 1u)]", {}},
    });
}

TEST_F(ParseStmt, LoopVariableLivesInTheLoopScope)
{
    // This succeeds although the last i has no declaration in reach: run() accepts names that are
    // still unresolved, and finish() reports them.
    ASSERT_TRUE(run("loop int32 i = 1 .. 3\nx = i\nend\ny = i\n"));
    syntax_node *loop = root->children[NODE_LEFT]->children[0];
    const symbol_record *i = loop->children[NODE_LEFT]->symbol;
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(loop->children[NODE_THIRD]->children[NODE_RIGHT]->symbol, i);
    // Outside the loop the name waits on the unresolved list.
    syntax_node *after = root->children[NODE_LEFT]->children[1];
    EXPECT_EQ(after->children[NODE_RIGHT]->symbol, nullptr);
}

TEST_F(ParseStmt, InstanceBodiesGetAHiddenClassOfTheirOwn)
{
    ASSERT_TRUE(run("instance object o\ninstance object inner\nend\nmethod on_tick()\n.inner = 1\nend\n"
                    "property int32 w = 2\nend\n"
                    "instance int32 list[]\nproperty int32 n = 1\nend\n"));
    syntax_node *o = root->children[NODE_LEFT]->children[0];
    // The inner instance has no body and so no second child. The property with a value is an
    // assignment to a field, written as name and offset, here w@32.
    EXPECT_EQ(dump(o), "(instance <object o> [(instance <object inner>) "
                       "(method _ on_tick self (= (. self inner) 1u)) (= w@32 2u)])");
    // The declaration node's type must be the instance's own hidden class, and so must its
    // symbol's type. Otherwise members of this body would be added to the object class that other
    // instances share; the property lookups below check that w is found in the hidden class and
    // not in object.
    const class_record *own = find_class(node_left(o)->type);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own->type_id, TYPE_OBJECT);
    EXPECT_TRUE(own->flags & CLASS_HIDDEN);
    EXPECT_EQ(own->parent, find_class(TYPE_OBJECT));
    EXPECT_EQ(node_left(o)->symbol->type, own->type_id);
    EXPECT_EQ(find_class_by_name(atom("object"), false)->type_id,
              TYPE_OBJECT); // the declared class is untouched
    // The on_tick handler is recorded on the hidden class, not just kept as a method in the tree.
    ASSERT_NE(own->handler_bindings, nullptr);
    EXPECT_EQ(name_of(own->handler_bindings->name), "on_tick");
    ASSERT_NE(find_property(atom("w"), own->type_id), nullptr);
    EXPECT_EQ(find_property(atom("w"), TYPE_OBJECT), nullptr);
    // The member found from the method's self is the object's inner.
    syntax_node *method = node_right(o)->children[1];
    syntax_node *chain = node_left(method->children[NODE_FOURTH]);
    EXPECT_EQ(chain->children[1]->symbol, node_left(node_right(o)->children[0])->symbol);

    syntax_node *list = root->children[NODE_LEFT]->children[1];
    // For an array the hidden class derives from the array class and has to repeat the element
    // type and the number of dimensions: int32 and 1 for int32 list[].
    const class_record *array_class = find_class(node_left(list)->type);
    ASSERT_NE(array_class, nullptr);
    EXPECT_EQ(array_class->parent, find_class(TYPE_ARRAY));
    EXPECT_EQ(array_class->array_element_type, TYPE_INT32);
    EXPECT_EQ(array_class->array_dimensions, 1);
}

TEST_F(ParseStmt, ParentOfAnObjectDeclaredInAnotherBody)
{
    ASSERT_TRUE(run("instance object outer\ninstance object inner\nend\nx = inner.parent\nend\n"));
    syntax_node *outer = root->children[NODE_LEFT];
    syntax_node *value = node_right(node_right(outer)->children[1]);
    EXPECT_EQ(dump(value), "(. inner parent)");
    // The word parent resolves to the symbol of the enclosing instance, because inner was declared
    // in the body of outer. The same record must be used, not a property that happens to have that
    // name.
    EXPECT_EQ(value->children[1]->symbol, node_left(outer)->symbol);
}

TEST_F(ParseStmt, PropertiesBecomeFieldsOfTheClass)
{
    // Three ends are needed: a property without a value opens a block for its handlers, so they
    // close on_set, the property and the define in turn. A property list with values is complete
    // on its line.
    ASSERT_TRUE(run("define object k_p\nproperty int32 w, int32 h = 1, 2\nproperty string name\nmethod "
                    "on_set()\nend\nend\nend\n"));
    syntax_node *define = root->children[NODE_LEFT];
    int32_t cls = define->type;
    const property_descriptor *w = find_property(atom("w"), cls);
    const property_descriptor *h = find_property(atom("h"), cls);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(h, nullptr);
    // The expected offsets are taken from the registry, so this checks that tree and class agree
    // and does not depend on how large the base class is.
    EXPECT_EQ(dump(define->children[NODE_RIGHT]),
              "[(= [w@" + std::to_string(w->offset) + " h@" + std::to_string(h->offset) +
                  "] [1u 2u]) (property name@" + std::to_string(find_property(atom("name"), cls)->offset) +
                  " (method _ on_set self))]");
    expect_messages({
        {"property int32 x = 1\n",
         {"test.t(1) : error: property statement must be inside define or object statement"}},
        {"method m()\nproperty int32 x = 1\nend\n",
         {"test.t(2) : error: property statement must be inside define or object statement"}},
    });
}

TEST_F(ParseStmt, MethodsNamedLikeBuiltInEventsJoinTheirHandlers)
{
    events_init();
    event_row *tick = event_row_of(EVENT_ON_TICK), *set = event_row_of(EVENT_ON_SET);
    // The event rows outlive a single compile. Their bindings are set aside and emptied so that
    // only handlers from this source are seen.
    event_binding *tick_before = tick->bindings, *set_before = set->bindings;
    tick->bindings = set->bindings = nullptr;
    bool ok =
        run("method on_tick()\nend\nmethod other()\nend\n"
            "define object k_q\nmethod on_tick()\nend\nproperty int32 w\nmethod on_set()\nend\nend\nend\n");
    // Newest first: [handler, class type] per binding of each row.
    auto bound = [](const event_row *row) {
        std::vector<std::pair<syntax_node *, int32_t>> out;
        // A handler at top level has no class; 0 stands for that in the pairs.
        for (const event_binding *b = row->bindings; b; b = b->next)
            out.emplace_back(b->handler, b->cls ? b->cls->type_id : 0);
        return out;
    };
    auto ticks = bound(tick), sets = bound(set);
    // The old bindings go back before the first ASSERT, which would leave the test on failure and
    // keep this compile's handlers in the shared rows for later tests.
    tick->bindings = tick_before;
    set->bindings = set_before;
    ASSERT_TRUE(ok);
    syntax_node *list = root->children[NODE_LEFT];
    syntax_node *define = list->children[2];
    syntax_node *body = define->children[NODE_RIGHT];
    syntax_node *on_set = body->children[1]->children[NODE_RIGHT];
    // The method named other matches no event and must not show up. The class's on_tick was parsed
    // last and so comes first.
    EXPECT_EQ(ticks, (std::vector<std::pair<syntax_node *, int32_t>>{
                         {body->children[0], define->type}, {list->children[0], 0}})); // top level: unbound
    EXPECT_EQ(sets, (std::vector<std::pair<syntax_node *, int32_t>>{{on_set, define->type}}));
    const property_descriptor *w = find_property(atom("w"), define->type);
    // A handler inside a property block is also linked to that property, beside its entry in the
    // event row.
    ASSERT_NE(w->handlers, nullptr);
    EXPECT_EQ(w->handlers->handler, on_set);
}

// A handler takes none of its event's arguments or all of them, each of
// the kind the event pushes; any other parameter list would read what the
// event never gave it (or another argument than it names), so such a method
// is warned about and not bound to the event (it stays a method).
TEST_F(ParseStmt, HandlersBindOnlyWhenTheirParametersLeadTheEventsArguments)
{
    events_init();
    // Parameters are compared with the event's arguments from the first one on. Leaving out later
    // ones is accepted: on_key_down with key alone binds, though the event also has modifiers. A
    // third parameter is one too many. A uint32 may stand for an int32, but an int64, a real32 or
    // a string may not.
    const struct {
        int32_t event;
        const char *source;
        bool bound;
    } cases[] = {
        {EVENT_ON_KEY_DOWN, "method on_key_down(int32 key, int32 modifiers)\nend\n", true},
        {EVENT_ON_KEY_DOWN, "method on_key_down()\nend\n", true},
        {EVENT_ON_KEY_DOWN, "method on_key_down(uint32 key, int32 modifiers)\nend\n", true},
        {EVENT_ON_KEY_DOWN, "define object k_h1\nmethod on_key_down(int32 k, int32 m)\nend\nend\n", true},
        {EVENT_ON_ERROR, "method on_error(string text)\nend\n", true},
        {EVENT_ON_PEN_DOWN, "method on_pen_down(int32 x, int32 y, real32 pressure)\nend\n", true},
        {EVENT_ON_RECEIVE, "method on_receive(object peer, string text)\nend\n", true},
        {EVENT_ON_KEY_DOWN, "method on_key_down(int32 key)\nend\n", true},
        {EVENT_ON_MOUSE_DOWN, "method on_mouse_down(int32 x, int32 y)\nend\n", true},
        {EVENT_ON_MOUSE_DOWN, "method on_mouse_down(int32 x, real32 y)\nend\n", false},
        {EVENT_ON_KEY_DOWN, "method on_key_down(int32 key, string modifiers)\nend\n", false},
        {EVENT_ON_KEY_DOWN, "method on_key_down(int32 a, int32 b, int32 c)\nend\n", false},
        {EVENT_ON_KEY_DOWN, "method on_key_down(int64 key, int32 modifiers)\nend\n", false},
        {EVENT_ON_ERROR, "method on_error(int32 code)\nend\n", false},
        {EVENT_ON_PEN_DOWN, "method on_pen_down(int32 x, int32 y, int32 pressure)\nend\n", false},
        {EVENT_ON_HELLO, "method on_hello(string peer)\nend\n", false},
        {EVENT_ON_TICK, "method on_tick(int32 n)\nend\n", false},
        {EVENT_ON_SET, "define object k_h2\nproperty int32 w\nmethod on_set(int32 v)\nend\nend\nend\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        restart();
        event_row *row = event_row_of(c.event);
        event_binding *before = row->bindings;
        // Emptied per row of the table, so that a non-null list after run() can only come from
        // this source.
        row->bindings = nullptr;
        bool ok = run(c.source);
        bool bound = row->bindings != nullptr;
        row->bindings = before;
        // A handler with unfitting parameters gives a warning, so the compile succeeds in either
        // case.
        EXPECT_TRUE(ok);
        EXPECT_EQ(bound, c.bound);
        std::string name = row->name;
        EXPECT_EQ(messages, c.bound ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          "test.t(" + std::string(c.event == EVENT_ON_SET ? "3" : "1") +
                                          ") : warning: handler '" + name +
                                          "' does not take the arguments of its event: it is "
                                          "not run for the event"});
    }
}

// The hook below is a free function without access to the fixture, so what it saw and what it
// returned are left here for the test to compare.
syntax_node *included_root;
std::string included_path;

syntax_node *fake_include(const wstring *path)
{
    included_path = utf8_of(wstring_chars(path));
    // The same node is kept and returned, which lets the test check identity and not just an equal
    // tree.
    return included_root = syntax_node_new(NODE_FILE_ROOT, 1);
}

TEST_F(ParseStmt, IncludeCompilesTheNamedFileInPlace)
{
    parser_include_hook = fake_include;
    bool ok = run("include \"lib\" + \".t\"\nx = 1\n");
    // Cleared before the ASSERT can leave the test, and needed for the rows below: without a hook,
    // an include of lib.t ends in the message that the file is not found.
    parser_include_hook = nullptr;
    ASSERT_TRUE(ok);
    // The path is an expression folded at compile time, so the hook receives the joined text.
    EXPECT_EQ(included_path, "lib.t");
    EXPECT_EQ(root->children[NODE_LEFT]->children[0], included_root);
    expect_messages({
        {"include 5 + a\n", {"test.t(1) : error: non constant string value on RHS"}},
        {"include \"lib.t\"\n", {"test.t(1) : error: file 'lib.t' not found"}},
    });
}

TEST_F(ParseStmt, TwoNamesStartADeclarationWhoseTypeIsNotDefined)
{
    // No other statement starts with two names: the first is the type.
    EXPECT_FALSE(run("foo x = 5\n"));
    EXPECT_EQ(messages, std::vector<std::string>{"test.t(1) : error: type 'foo' not defined"});
    // Names left unresolved are reported by finish(). The count must stay at one, which shows that
    // the failed declaration queued nothing.
    finish();
    EXPECT_EQ(messages.size(), 1u); // foo is no unresolved object
}

// Names left unresolved at the end name their cause: a member that the
// value's class lacks is a missing property of that class (one after a name
// that is itself undefined is not reported apart), and a class name is one.
TEST_F(ParseStmt, NamesLeftAtTheEndNameTheirCause)
{
    // In a chain, the first member that fails is the one reported, against the class of the value
    // before it. In t.size.nothing the size is found and is an int32, so nothing is missing in
    // class int32; in o.material.x the material already fails, and x is not mentioned.
    const struct {
        const char *source;
        std::vector<std::string> messages;
    } cases[] = {
        {"object o\no.material = 3\n",
         {"test.t(2) : error: property 'material' not defined in class 'object'"}},
        {"object o\nint32 x = o.material.x + 1\n",
         {"test.t(2) : error: property 'material' not defined in class 'object'"}},
        {"thing t\nt.size.nothing = 1\n",
         {"test.t(2) : error: property 'nothing' not defined in class 'int32'"}},
        {"object o[]\no.nothing = 1\n",
         {"test.t(2) : error: property 'nothing' not defined in class 'object[]'"}},
        {"ghost.material.x = 3\n", {"test.t(1) : error: object 'ghost' not defined"}},
        {"int32 x = nowhere().material\n", {"test.t(1) : error: method 'nowhere' not defined"}},
        // a class name set at the start of a statement, where no variable of
        // the name is declared
        {"string b\ncolor = \"a\" + b\n", {"test.t(2) : error: 'color' is a class name"}},
        {"int32 x = 1\ncolor.x = 1\n", {"test.t(2) : error: 'color' is a class name"}},
        {"++color\n", {"test.t(1) : error: 'color' is a class name"}},
    };
    for (const auto &c : cases) {
        restart();
        // The parse itself succeeds for these sources; their messages come from the finish() that
        // follows.
        EXPECT_TRUE(run(c.source)) << c.source;
        finish();
        EXPECT_EQ(messages, c.messages) << c.source;
    }
}

// Each message names the cause, on the line of the token it is about.
TEST_F(ParseStmt, MessagesNameTheCause)
{
    expect_messages({
        // a class name where a value is read: in an expression it
        // starts a class constant, so a variable of that name is only
        // reached at the start of a statement
        {"x = color + 1\n", {"test.t(1) : error: 'color' is a class name"}},
        {"int32 color = 1\ncolor += 1\nx = 2 * color\n", {"test.t(3) : error: 'color' is a class name"}},
        {"method m(int32 color)\n  x = \\\n    color\nend\n", {"test.t(3) : error: 'color' is a class name"}},
        // a second class of a name (the registry would keep finding the first)
        {"define object color\nend\n", {"test.t(1) : error: class 'color' is already defined"}},
        {"define object string\nend\n", {"test.t(1) : error: class 'string' is already defined"}},
        {"define object twice_d\nend\ndefine object twice_d\nend\n",
         {"test.t(3) : error: class 'twice_d' is already defined"}},
        // declaration lists: each name has its own type
        {"int32 a, b\n", {"test.t(1) : error: 'b' has no type: each declared name follows its own type"}},
        {"int32 a, b = 1, 2\n",
         {"test.t(1) : error: 'b' has no type: each declared name follows its own type"}},
        {"local int32 a, b[]\n",
         {"test.t(1) : error: 'b' has no type: each declared name follows its own type"}},
        {"method m(int32 a, b)\nend\n",
         {"test.t(1) : error: 'b' has no type: each declared name follows its own type"}},
        {"int32 a b\n", {"test.t(1) : error: expects ',' '=' 'NL', not an identifier"}},
        {"int32 a, b c\n", {"test.t(1) : error: type 'b' not defined"}},
        {"int32 a, 5\n", {"test.t(1) : error: expects an identifier, not 'UINT32_LIT'"}},
        {"x = 1\nvar y\n", {"test.t(2) : error: type 'var' not defined"}},
        // a property without a value opens a block that `end property` closes
        {"define object prop_d\n  property int32 speed\n  int32 z = 1\nend define\n",
         {"test.t(2) : error: property 'speed' has no value and its block has no 'end property'"}},
        {"instance object prop_i\n  property int32 a, int32 b\nend instance\n",
         {"test.t(2) : error: property 'a' has no value and its block has no 'end property'"}},
    });
}

TEST_F(ParseStmt, OneErrorDoesNotCascade)
{
    // The sources contain further mistakes after the first, such as the stray brackets and the
    // bare if in the first row. One message per source shows that what follows an error is kept
    // quiet.
    expect_messages({
        {"x = (1\ny = )\nz = ]\nif\n", {"test.t(1) : error: expects ')', not 'NL'"}},
        {"if a\nx =\nend\nloop\n", {"test.t(2) : error: expects an identifier, not 'NL'"}},
        {"x = 1.e3\ny = (\n", {"test.t(1) : error: invalid character after decimal point in real constant"}},
        {"define object k_f\nmethod m(\nend\nend\nx = )\n",
         {"test.t(2) : error: expects an identifier, not 'NL'"}},
        // speculative attempts stay silent: only the fallback reports
        {"int32 = 5\n", {"test.t(1) : error: expects an identifier, not '='"}},
        {"loop int32 i 0x\nend\n", {"test.t(1) : error: hex constants must have at least one hex digit"}},
    });
}

TEST_F(ParseStmt, DeclarationErrors)
{
    std::string dims;
    // The loop runs one past the limit on purpose: PARSER_MAX_INDICES + 1 pairs of brackets are
    // the smallest count that must be refused.
    for (int i = 0; i <= PARSER_MAX_INDICES; i++) dims += "[]";
    expect_messages({
        {("local int32 a" + dims + "\n").c_str(), {"test.t(1) : error: too many array dimensions"}},
        {"local if\n", {"test.t(1) : error: expects an identifier, not 'if'"}},
        {"local nosuch a\n", {"test.t(1) : error: type 'nosuch' not defined"}},
    });
}

TEST_F(ParseStmt, StrayTokensAtTopLevelAreReported)
{
    // The text lists what may start a statement, in the parser's own order, and stops at the
    // opening quote so that the loop can add the token. A new statement keyword has to be added
    // here too.
    const std::string expects =
        "test.t(2) : error: expects 'absorb' 'constant' 'define' '.' 'event' 'exitloop' an identifier 'if' "
        "'include' 'label' 'local' 'loop' 'method' 'instance' 'package' 'permission' 'property' 'public' "
        "'raise' "
        "'resume' 'return' 'switch' 'with' 'yield', not '";
    for (const char *stray : {"end", "else", "case", "self", "elseif"}) {
        restart();
        EXPECT_FALSE(run(std::string("x = 1\n") + stray + "\ny = 2\n")) << stray;
        EXPECT_EQ(messages, std::vector<std::string>{expects + stray + "'"}) << stray;
    }
    // The end of the text ends the list quietly, with or without a last newline.
    restart();
    EXPECT_TRUE(run("x = 1\n\n"));
    EXPECT_TRUE(messages.empty());
}

std::string nested(const char *open, const char *close, int n)
{
    std::string out;
    // The openers come first, each on a line of its own, so the line number in a message gives the
    // depth reached. The assignment sits in the innermost block.
    for (int i = 0; i < n; i++) out += open;
    out += "x = 1\n";
    for (int i = 0; i < n; i++) out += close;
    return out;
}

TEST_F(ParseStmt, BlockNestingIsBounded)
{
    // Deep but inside the bound: parses (and fits the machine stack).
    EXPECT_TRUE(run(nested("if a\n", "end\n", PARSER_MAX_BLOCK_DEPTH)));
    EXPECT_TRUE(messages.empty());
    // One block more fails where its body would start, after the last "if a".
    const std::string deep =
        "test.t(" + std::to_string(PARSER_MAX_BLOCK_DEPTH + 2) + ") : error: nesting too deep";
    // The strings made by nested() are temporaries that last until the whole call has ended, so
    // the pointers from c_str() stay valid while the rows run.
    expect_messages({
        {nested("if a\n", "end\n", PARSER_MAX_BLOCK_DEPTH + 1).c_str(), {deep}},
        {nested("loop\n", "end\n", 5000).c_str(), {deep}},
        {nested("instance object o\n", "end\n", 5000).c_str(), {deep}},
        {nested("with a b\n", "end\n", 5000).c_str(),
         {"test.t(" + std::to_string(PARSER_MAX_BLOCK_DEPTH + 1) + ") : error: nesting too deep"}},
    });
    // Statements that nest without blocks (elseif chains) meet the overall bound.
    std::string elseifs = "if a\n";
    // An elseif nests inside the if before it without opening a block, so the block count does not
    // grow and PARSER_MAX_DEPTH is what stops the chain.
    for (int i = 0; i < 5000; i++) elseifs += "elseif a\n";
    expect_messages({{(elseifs + "end\n").c_str(),
                      {"test.t(" + std::to_string(PARSER_MAX_DEPTH) + ") : error: nesting too deep"}}});
    // Checked right after a source that was refused at the bound: both counters must be back at
    // zero on the error path as well, or the next compile would start with less room.
    EXPECT_EQ(parser.depth, 0);
    EXPECT_EQ(parser.blocks, 0);
}

} // namespace
