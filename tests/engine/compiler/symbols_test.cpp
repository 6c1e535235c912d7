/*
 * Drives the compiler's symbol table directly, building syntax nodes by hand instead of parsing
 * source, and checks the records, offsets, bindings and messages that come back. The fixture opens
 * a global scope before each test and closes whatever is still open afterwards; its helpers make
 * the nodes and keep them until teardown. Names that cannot be resolved at once wait on an
 * unresolved list, are retried when a scope closes and are reported at the end, so many tests push
 * and pop an empty scope just to trigger that retry. The class registry, the message buffer,
 * lex_state and symbol_state are shared between tests, which is why setup puts the mutable ones
 * back to a known state and why a test that sets a field of symbol_state clears it again.
 */
#include "engine/compiler/symbols.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace
{

// Lives at namespace scope because the message handler is a plain function pointer and cannot
// carry a reference to the fixture. SetUp empties it, so a test sees its own messages, in the
// order they were issued.
std::vector<std::string> messages;
// Copies the text into a std::string, so the caller's buffer may be reused or freed once this
// returns.
void capture_message(const char *text)
{
    messages.push_back(text);
}

// Interning gives equal text the same id. That is why the tests can write atom("mf_a") again at a
// later lookup instead of keeping the first result.
int32_t atom(const char *name)
{
    return atom_intern_name(name);
}

// Gives register_method an address to store. The tests compare method descriptors and do not run
// what they point to.
void native_stub() {}

// Classes shared by the tests: regex beside string, an ARRAY class, and a
// script hierarchy A <- B, A <- C (B and C are siblings).
enum : int32_t { T_REGEX = 60 };

// Holds type ids and descriptors that exist only once registration has run. The ids of the dynamic
// classes are handed out at run time, so tests must read them from here and not assume values.
struct test_registry {
    int32_t a, b, c, regex_child;
    method_descriptor *instr_string, *instr_regex, *length_string, *length_array, *global_fn;
};

// Registers the classes and native methods on the first call and returns the same record
// afterwards, because the static local is initialized once per process. Tests therefore share
// these classes, and whatever one test adds to them should use names no other test uses, as the
// prefixes such as "um_" and "hb_" do.
const test_registry &registry()
{
    static test_registry r = [] {
        test_registry t{};
        // Each parent is registered before a class is linked to it: object first, then ARRAY and
        // regex, then sym_a before sym_b and sym_c.
        register_class(TYPE_OBJECT, 32, atom("object"), nullptr);
        register_class_hidden(TYPE_ARRAY, 32, atom("ARRAY"), nullptr);
        set_parent_class(TYPE_ARRAY, TYPE_OBJECT);
        register_class(TYPE_STRING, 8, atom("string"), nullptr);
        register_class(TYPE_INT32, 4, atom("int32"), nullptr);
        register_class(T_REGEX, 32, atom("regex"), nullptr);
        set_parent_class(T_REGEX, TYPE_OBJECT);
        t.a = class_new_dynamic(atom("sym_a"))->type_id;
        set_parent_class(t.a, TYPE_OBJECT);
        t.b = class_new_dynamic(atom("sym_b"))->type_id;
        set_parent_class(t.b, t.a);
        t.c = class_new_dynamic(atom("sym_c"))->type_id;
        set_parent_class(t.c, t.a);
        t.regex_child = class_new_dynamic(atom("sym_regex_child"))->type_id;
        set_parent_class(t.regex_child, T_REGEX);
        // The same names on different classes, told apart by the receiver.
        t.instr_string =
            register_method("sym_instr", native_stub, 1, TYPE_INT32, 2, TYPE_STRING, TYPE_STRING);
        // After the function come a count and its types, twice: one result, then the parameters
        // with the receiver first. Here 1, TYPE_INT32 is the result and 2, T_REGEX, TYPE_STRING
        // the parameters. A count has to agree with the number of types that follow it.
        t.instr_regex = register_method("sym_instr", native_stub, 1, TYPE_INT32, 2, T_REGEX, TYPE_STRING);
        t.length_string = register_method("sym_length", native_stub, 1, TYPE_INT32, 1, TYPE_STRING);
        t.length_array = register_method("sym_length", native_stub, 1, TYPE_INT64, 1, TYPE_ARRAY);
        t.global_fn = register_method("sym_global_fn", native_stub, 1, TYPE_REAL64, 0);
        return t;
    }();
    return r;
}

class symbols_test : public ::testing::Test
{
  protected:
    // Owns the nodes the helpers create. Parents and children are listed separately and TearDown
    // frees each entry, so a test must not free a node it got from make().
    std::vector<syntax_node *> made;

    // Builds the state that expected offsets and messages rely on. A test that does not call
    // at_line() reports from "test.t(1)", since the line starts at 1 and the token is not a
    // newline. The state is cleared before the global scope is opened, so nothing left from a
    // previous test affects it.
    void SetUp() override
    {
        lexer_init();
        symbols_init();
        registry();
        set_error_message_handler(capture_message);
        messages.clear();
        lex_state.file_name = "test.t";
        lex_state.line = 1;
        lex_state.token = TOK_IDENTIFIER;
        lex_state.error_count = 0;
        symbol_state = {};
        scope_push_global();
        symbols_reset_globals();
    }

    // The order matters. A failed ASSERT can leave self_node, speculating or open scopes behind,
    // so the state is cleared first and then the scopes are closed. Closing a scope may still bind
    // waiting nodes, so the nodes have to outlive it.
    void TearDown() override
    {
        symbol_state = {};
        while (scope_current()) scope_pop();
        // Empties the unresolved list while the nodes its entries point to still exist. The
        // capture handler is still installed here, so leftovers from tests that expect failed
        // lookups go into the buffer.
        symbols_report_unresolved();
        set_error_message_handler(nullptr);
        for (syntax_node *n : made) node_free(n);
    }

    void at_line(int32_t line, token_code token = TOK_IDENTIFIER)
    {
        lex_state.line = line;
        lex_state.token = token;
    }

    // The helpers get their nodes from here, which is what puts them on the list TearDown frees.
    // The second argument is the number of child slots; a helper that writes children must ask for
    // enough of them.
    syntax_node *make(int32_t kind, int32_t n = 0)
    {
        syntax_node *x = syntax_node_new(kind, n);
        made.push_back(x);
        return x;
    }
    // With the default type the node looks as it does before name lookup, and a resolve function
    // has to fill in type and symbol. Passing a type makes a self node that stands for a class.
    syntax_node *ident(int32_t name, int32_t type = TYPE_UNKNOWN)
    {
        syntax_node *n = make(NODE_IDENTIFIER);
        n->atom = name;
        n->type = type;
        return n;
    }
    // Makes an identifier that is already resolved, so a test can pass a variable as receiver or
    // operand without going through resolve_identifier first.
    syntax_node *bound(symbol_record *s)
    {
        syntax_node *n = ident(s->name, s->type);
        n->symbol = s;
        return n;
    }
    // The value is the raw 64-bit pattern, whatever the type. A real therefore has to be passed as
    // the bits of a double, which real_lit does.
    syntax_node *lit(int32_t type, uint64_t value)
    {
        syntax_node *n = make(NODE_LITERAL);
        n->type = type;
        n->literal.value = value;
        return n;
    }
    syntax_node *real_lit(double v) { return lit(TYPE_REAL64, std::bit_cast<uint64_t>(v)); }
    // The reference count is set to 1 by hand because the node is the one holder of this new text.
    syntax_node *string_lit(const char *text)
    {
        syntax_node *n = make(NODE_LITERAL);
        n->type = TYPE_STRING;
        n->literal.text = wstring_from_utf8(text);
        n->literal.text->refcount = 1;
        return n;
    }
    syntax_node *decl(int32_t type, int32_t name)
    {
        syntax_node *n = make(NODE_DECLARATION);
        n->type = type;
        n->atom = name;
        return n;
    }
    // The implicit self is an ordinary declaration under a reserved name. Callers have to put it
    // first in the parameter list, since nothing here adds it for them.
    syntax_node *self_param(int32_t type) { return decl(type, SYMBOL_SELF_NAME); }
    // Takes its child count from the braces. A single argument or parameter is passed bare in
    // these tests and not wrapped in a list, so both shapes reach the signature matching.
    syntax_node *list(std::initializer_list<syntax_node *> items)
    {
        syntax_node *n = make(NODE_LIST, int32_t(items.size()));
        int32_t i = 0;
        for (syntax_node *x : items) n->children[i++] = x;
        return n;
    }
    // A null left operand gives a prefix operator such as negation, and a null right operand a
    // postfix one such as OPER_POST_INC.
    syntax_node *oper(int32_t code, syntax_node *l, syntax_node *r)
    {
        syntax_node *n = make(NODE_OPERATOR, 2);
        n->op = code;
        n->children[NODE_LEFT] = l;
        n->children[NODE_RIGHT] = r;
        return n;
    }
    // Stores just the number of indices, in literal.value, and leaves the right child unset: the
    // type of the result depends on how many indices there are, not on their expressions.
    syntax_node *indexed(int32_t name, int32_t indices)
    {
        syntax_node *n = make(NODE_INDEXED_NAME, 2);
        n->children[NODE_LEFT] = ident(name);
        n->literal.value = uint64_t(indices);
        return n;
    }
    // Arguments may be null for an empty call, a bare node for one argument, or a list. For a
    // method of a class the receiver is the first argument.
    syntax_node *call(int32_t name, syntax_node *arguments)
    {
        syntax_node *n = make(NODE_CALL, 2);
        n->children[NODE_LEFT] = ident(name);
        n->children[NODE_RIGHT] = arguments;
        return n;
    }
    // A method or event node: results, name, parameters.
    syntax_node *method(int32_t name, syntax_node *parameters, syntax_node *results = nullptr)
    {
        syntax_node *n = make(NODE_METHOD, 4);
        n->children[NODE_LEFT] = results;
        n->children[NODE_RIGHT] = ident(name);
        n->children[NODE_THIRD] = parameters;
        return n;
    }
    // Declares a method in the current scope with its parameters in a scope
    // of its own, as the statement parser does.
    symbol_record *define_method(int32_t name, syntax_node *parameters, syntax_node *results = nullptr,
                                 int32_t owner = 0)
    {
        syntax_node *m = method(name, parameters, results);
        // Declared before the new scope is pushed, so the method belongs to the scope the caller
        // is in, while its parameters vanish with the scope opened below.
        symbol_record *s = declare_method(name, owner, m);
        // The previous method node is saved and put back, because declaring parameters needs
        // method_node to be this method, and a caller may already be inside another one.
        syntax_node *saved = symbol_state.method_node;
        symbol_state.method_node = m;
        scope_push();
        declare_parameters(parameters);
        s->result_size = type_list_size(results);
        // Closing this scope also retries the unresolved list. A call made earlier to this method
        // is bound here, before define_method returns.
        scope_pop();
        symbol_state.method_node = saved;
        return s;
    }
    // Walks the chain without changing it, so it can be used between steps, unlike
    // symbols_report_unresolved, which empties the list.
    int32_t unresolved_count()
    {
        int32_t n = 0;
        for (symbol_record *e = symbols_unresolved_first(); e; e = e->next_unresolved) n++;
        return n;
    }
};

// --- Scopes ---

TEST_F(symbols_test, nested_scopes_shadow_and_closing_a_scope_forgets_its_names)
{
    int32_t x = atom("sc_x"), y = atom("sc_y");
    symbol_record *outer = declare_variable(x, TYPE_INT32);
    // The global scope has id 0, and records declared in it carry that id. Nested scopes get
    // positive ids.
    EXPECT_EQ(scope_current_id(), 0);
    EXPECT_EQ(outer->scope, 0);

    scope_push();
    int32_t first = scope_current_id();
    EXPECT_GT(first, 0);
    EXPECT_EQ(find_variable(x), outer);
    symbol_record *inner = declare_local(TYPE_REAL64, x);
    symbol_record *only_inner = declare_local(TYPE_INT8, y);
    EXPECT_EQ(find_variable(x), inner);
    scope_push();
    EXPECT_GT(scope_current_id(), first);
    EXPECT_EQ(find_variable(x), inner) << "outer scopes stay visible";
    scope_pop();
    EXPECT_EQ(scope_current_id(), first);
    scope_pop();

    EXPECT_EQ(find_variable(x), outer);
    EXPECT_EQ(find_variable(y), nullptr) << "a closed scope's names are gone";
    EXPECT_NE(only_inner, nullptr);
    scope_push();
    // If the first scope got id 1, the one nested in it got at least 2, so this new scope must be
    // above 2 although both are closed. Reusing an id would let records of a closed scope look as
    // if they belonged to the new one.
    EXPECT_GT(scope_current_id(), first + 1) << "scope ids only grow";
    scope_pop();
}

// Same-named locals of many scopes that have closed (one per method of a
// large source) are passed over: the innermost open scope that declares the
// name wins, whatever closed in between, and a constant counts as a value.
TEST_F(symbols_test, innermost_open_declaration_wins_past_closed_scopes)
{
    int32_t x = atom("cs_x");
    // Declares the same name in twenty sibling scopes and closes each, so that the name has a long
    // history of dead declarations which a lookup must not return.
    auto close_many = [&] {
        for (int i = 0; i < 20; i++) {
            scope_push();
            declare_local(TYPE_INT32, x);
            scope_pop();
        }
    };
    symbol_record *global = declare_variable(x, TYPE_INT32);
    close_many();
    EXPECT_EQ(find_variable(x), global);
    scope_push();
    close_many();
    EXPECT_EQ(find_variable(x), global) << "an open scope without the name";
    symbol_record *outer = declare_local(TYPE_INT32, x);
    scope_push();
    close_many();
    EXPECT_EQ(find_variable(x), outer);
    // The innermost declaration is a constant here, not a variable, and it has to hide the outer
    // local in the same way.
    symbol_record *inner = declare_constant(x, TYPE_INT32, 3);
    close_many();
    EXPECT_EQ(find_variable(x), inner);
    scope_pop();
    EXPECT_EQ(find_variable(x), outer);
    scope_pop();
    EXPECT_EQ(find_variable(x), global);
}

// Two lookups with different reach are compared: find_constant_in_scope looks at the current scope
// alone, while find_variable searches outward and returns constants too. Code that needs to see an
// outer constant must use the second.
TEST_F(symbols_test, constants_are_found_in_their_own_scope_only)
{
    int32_t k = atom("sc_k");
    symbol_record *c = declare_constant(k, TYPE_INT32, 5);
    EXPECT_EQ(find_constant_in_scope(k), c);
    scope_push();
    EXPECT_EQ(find_constant_in_scope(k), nullptr);
    EXPECT_EQ(find_variable(k), c) << "but visible as a value from inner scopes";
    symbol_record *shadow = declare_constant(k, TYPE_INT32, 6);
    EXPECT_EQ(find_constant_in_scope(k), shadow);
    scope_pop();
    EXPECT_EQ(find_constant_in_scope(k), c);
}

// --- Storage areas ---

TEST_F(symbols_test, static_area_one_places_mixed_sizes_back_to_back)
{
    struct row {
        int32_t type;
        int32_t offset;
    };
    // Each offset is the sum of the sizes before it, with no padding for alignment: int8 takes 0,
    // int32 starts at 1, the string at 1 + 4 = 5, the real64 at 5 + 8 = 13. The array, object and
    // variant slots take 8 bytes each. The last one, a datetime at 52, ends at 60.
    const row rows[] = {
        {TYPE_INT8, 0},     {TYPE_INT32, 1},   {TYPE_STRING, 5},    {TYPE_REAL64, 13},
        {TYPE_BOOL, 21},    {TYPE_UINT16, 22}, {TYPE_OBJECT, 24},   {type_make_array(TYPE_INT32, 1), 32},
        {TYPE_VARIANT, 40}, {TYPE_COLOR, 48},  {TYPE_DATETIME, 52},
    };
    int i = 0;
    for (const row &r : rows) {
        // The suffix gives every row a name of its own. The increment happens here, so the index
        // printed by the checks below is one higher than the row's position in the table.
        int32_t name = atom(("sa1_v" + std::to_string(i++)).c_str());
        symbol_record *s = declare_variable(name, r.type);
        EXPECT_EQ(s->base, SYMBOL_BASE_STATIC_1) << i;
        EXPECT_EQ(s->offset, r.offset) << "type " << r.type;
        symbol_tree_node *n = symbol_node_find_child(symbols_global_tree(), name);
        ASSERT_NE(n, nullptr) << "top-level variables join the global tree";
        EXPECT_EQ(n->symbol, s);
        EXPECT_EQ(s->member_tree, n);
    }
    EXPECT_EQ(symbols_toplevel_frame_size(), 60);
    // The file's root symbol has to report the same frame size as the running counter.
    EXPECT_EQ(symbol_file_root()->frame_size, 60);
}

TEST_F(symbols_test, top_level_blocks_never_reuse_static_slots)
{
    // The static area is not cleared between blocks: a slot reused with
    // another type would hand an old integer to a string store.
    declare_variable(atom("sb_first"), TYPE_INT64); // 0..8
    // Two sibling blocks follow. In a method frame they would share space; at the top level their
    // variables are static and must not.
    scope_push();
    symbol_record *a = declare_local(TYPE_INT32, atom("sb_a"));
    symbol_record *a2 = declare_local(TYPE_REAL64, atom("sb_a2"));
    scope_pop();
    scope_push();
    symbol_record *b = declare_local(TYPE_STRING, atom("sb_b"));
    scope_pop();
    symbol_record *after = declare_variable(atom("sb_after"), TYPE_INT8);

    // The int64 ends at 8, so the block's int32 sits at 8 and its real64 at 12. That block ends at
    // 20, where the sibling's string starts, and the string ends at 28, where the int8 declared
    // after both blocks goes, for a total of 29.
    EXPECT_EQ(a->offset, 8);
    EXPECT_EQ(a2->offset, 12);
    EXPECT_EQ(b->offset, 20) << "the sibling block starts after everything placed before";
    EXPECT_EQ(after->offset, 28);
    EXPECT_EQ(symbols_toplevel_frame_size(), 29);
    EXPECT_EQ(symbol_node_find_child(symbols_global_tree(), atom("sb_a")), nullptr)
        << "block variables are not top-level names";
}

TEST_F(symbols_test, later_global_scopes_continue_after_earlier_top_level_variables)
{
    // Two object slots of 8 bytes each fill 0 to 16, so the first variable of the second global
    // scope has to land at 16. Starting at 0 again would overwrite variables that are still live.
    declare_variable(atom("gs_system"), TYPE_OBJECT);
    declare_variable(atom("gs_program"), TYPE_OBJECT);
    scope_push_global(); // a later compile without reset (eval)
    symbol_record *s = declare_variable(atom("gs_eval"), TYPE_INT32);
    EXPECT_EQ(s->offset, 16);
    EXPECT_EQ(s->scope, 0);
    scope_pop();
    EXPECT_EQ(find_variable(atom("gs_eval")), s) << "top-level names outlive their compile";
}

TEST_F(symbols_test, object_bodies_use_static_area_two_and_member_trees)
{
    const test_registry &r = registry();
    // Starts static area 2 at zero so that the offsets below can be stated exactly.
    symbols_set_static2_size(0);
    // define body: members go to the class's tree.
    syntax_node *define_self = ident(SYMBOL_SELF_NAME, r.a);
    // This self node has a type but no symbol, which marks the body of a class: variables declared
    // now become members of the class. The instance body further down uses a self node bound to a
    // variable instead.
    symbol_state.self_node = define_self;
    symbol_record *f1 = declare_variable(atom("s2_f1"), TYPE_INT32);
    symbol_record *f2 = declare_variable(atom("s2_f2"), TYPE_STRING);
    // declare_local takes a slot in the same area but registers no member, unlike
    // declare_variable. The slot still counts: the int32 at 0 and the string at 4 end at 12, and
    // the int16 there brings the area to 14.
    symbol_record *tmp = declare_local(TYPE_INT16, atom("s2_tmp"));
    symbol_state.self_node = nullptr;

    EXPECT_EQ(f1->base, SYMBOL_BASE_STATIC_2);
    EXPECT_EQ(f1->offset, 0);
    EXPECT_EQ(f2->offset, 4);
    EXPECT_EQ(tmp->base, SYMBOL_BASE_STATIC_2);
    EXPECT_EQ(tmp->offset, 12);
    EXPECT_EQ(symbols_static2_size(), 14);
    symbol_tree_node *class_tree = find_class(r.a)->symbol_node;
    EXPECT_EQ(symbol_node_find_child(class_tree, atom("s2_f1"))->symbol, f1);
    EXPECT_EQ(symbol_node_find_child(class_tree, atom("s2_tmp")), nullptr) << "locals join no member tree";
    EXPECT_EQ(f1->enclosing_self, define_self);

    // instance body: members go under the object's own variable.
    symbol_record *obj = declare_variable(atom("s2_obj"), r.a);
    EXPECT_EQ(obj->base, SYMBOL_BASE_STATIC_1);
    ASSERT_NE(obj->member_tree, nullptr);
    // Binding self to the object's variable is what directs new members to the member tree of that
    // one object and away from the tree of its class.
    syntax_node *instance_self = bound(obj);
    symbol_state.self_node = instance_self;
    symbol_record *m = declare_variable(atom("s2_member"), TYPE_REAL64);
    symbol_state.self_node = nullptr;
    // The member continues where the class body stopped, at 14, and its 8 bytes take the area to
    // 22. Area 2 is shared by class and instance bodies.
    EXPECT_EQ(m->offset, 14);
    EXPECT_EQ(symbol_node_find_child(obj->member_tree, atom("s2_member"))->symbol, m);
    EXPECT_EQ(symbol_node_find_child(class_tree, atom("s2_member")), nullptr)
        << "one object's members do not change its class";
    EXPECT_EQ(m->enclosing_self, instance_self);
    EXPECT_EQ(symbols_static2_size(), 22);
}

TEST_F(symbols_test, method_frames_put_parameters_above_the_base_last_first_and_locals_below)
{
    const test_registry &r = registry();
    declare_variable(atom("mf_top"), TYPE_INT32); // frames start wherever the scope stands
    syntax_node *pa = decl(TYPE_INT32, atom("mf_a"));
    syntax_node *pb = decl(TYPE_STRING, atom("mf_b"));
    syntax_node *pc = decl(TYPE_INT8, atom("mf_c"));
    syntax_node *m =
        method(atom("mf_m"), list({pa, pb, pc}), list({decl(TYPE_INT32, -1), decl(TYPE_REAL64, -1)}));
    symbol_record *ms = declare_method(atom("mf_m"), 0, m);
    EXPECT_EQ(m->symbol, ms);
    // declare_parameters and declare_local place things in a method frame because method_node is
    // set. It must be set before the parameters are declared and cleared after the scope is
    // closed.
    symbol_state.method_node = m;
    scope_push();
    declare_parameters(node_third(m));
    // The last parameter lies nearest the base: the int8 c at +0, the string b at +1, the int32 a
    // at +9, which makes 1 + 8 + 4 = 13 bytes in total. The results are counted separately, 4 + 8
    // = 12.
    EXPECT_EQ(pc->symbol->offset, SYMBOL_PARAMETER_BASE);
    EXPECT_EQ(pb->symbol->offset, SYMBOL_PARAMETER_BASE + 1);
    EXPECT_EQ(pa->symbol->offset, SYMBOL_PARAMETER_BASE + 9);
    EXPECT_EQ(pa->symbol->base, SYMBOL_BASE_FRAME);
    EXPECT_EQ(ms->param_size, 13);
    EXPECT_EQ(type_list_size(node_left(m)), 12);

    struct row {
        int32_t type;
        int32_t offset;
    };
    // Locals grow downward, and the offset is the low end of the slot: 4 bytes give -4, 8 more
    // give -12, one more gives -13. The name is the same in each row, so every declaration is
    // checked through the record it returns and not by lookup.
    const row locals[] = {{TYPE_INT32, -4}, {TYPE_REAL64, -12}, {TYPE_BOOL, -13}};
    for (const row &l : locals) {
        symbol_record *s = declare_local(l.type, atom("mf_local"));
        EXPECT_EQ(s->base, SYMBOL_BASE_FRAME);
        EXPECT_EQ(s->offset, l.offset);
    }
    scope_push();
    // The object takes 8 bytes below -13, reaching -21. Once its block closes the space is free
    // again, so the int16 of the next block sits at -15.
    EXPECT_EQ(declare_local(TYPE_OBJECT, atom("mf_block"))->offset, -21);
    scope_pop();
    scope_push();
    EXPECT_EQ(declare_local(TYPE_INT16, atom("mf_block2"))->offset, -15)
        << "sibling blocks share frame space";
    scope_pop();
    // The second block reached only 15 bytes, yet the size stays at 21: the frame must be large
    // enough for the deepest point, not the latest one.
    EXPECT_EQ(ms->local_size, 21) << "the largest local frame reached";
    EXPECT_EQ(find_variable(atom("mf_a")), pa->symbol);
    scope_pop();
    symbol_state.method_node = nullptr;
    EXPECT_EQ(symbols_toplevel_frame_size(), 4) << "locals do not grow static area 1";

    // A method of a class: the implicit self comes first and ends up farthest up.
    syntax_node *self = self_param(r.a);
    syntax_node *x = decl(TYPE_INT64, atom("mf_x"));
    // A parameter can arrive wrapped in a type-suffix operator with the real declaration as its
    // left child. The wrapper must be looked through, so that x itself gets the symbol and its 8
    // bytes.
    syntax_node *suffixed = oper(OPER_TYPE_SUFFIX, x, lit(TYPE_UINT32, 3));
    syntax_node *cm = method(atom("mf_cm"), list({self, suffixed}));
    symbol_record *cms = declare_method(atom("mf_cm"), r.a, cm);
    symbol_state.method_node = cm;
    scope_push();
    declare_parameters(node_third(cm));
    // The last-first rule puts the int64 x at the base and self, although listed first, 8 bytes
    // above it.
    EXPECT_EQ(x->symbol->offset, SYMBOL_PARAMETER_BASE);
    EXPECT_EQ(self->symbol->offset, SYMBOL_PARAMETER_BASE + 8);
    EXPECT_EQ(self->symbol->type, r.a);
    EXPECT_EQ(cms->param_size, 16);
    // The atom record of a name leads to the symbols declared under that name, the newest one here
    // being the parameter.
    EXPECT_EQ(atom_record_of(atom("mf_x"))->symbols, x->symbol);
    scope_pop();
    symbol_state.method_node = nullptr;

    // The define's Init takes parameters too, outside any method.
    syntax_node *define = make(NODE_DEFINE, 2);
    declare_method(atom("Init"), r.a, define);
    symbol_state.define_node = define;
    EXPECT_EQ(declare_parameter(r.a, SYMBOL_SELF_NAME)->offset, SYMBOL_PARAMETER_BASE);
    symbol_state.define_node = nullptr;
    // With neither method_node nor define_node set there is no frame to hold a parameter, and the
    // result is null. Callers have to be ready for that.
    EXPECT_EQ(declare_parameter(TYPE_INT32, atom("mf_nowhere")), nullptr);
}

// --- Constants ---

TEST_F(symbols_test, constants_are_stored_at_the_width_of_their_type)
{
    struct row {
        int32_t type;
        int64_t value;
        int64_t stored;
    };
    // The float is kept as its own variable so that the real32 row can state its bit pattern. A
    // real constant is handed over as the bits of a double and must be narrowed by value, not by
    // cutting off bits.
    const float f = 1.25f;
    // Integers keep the low bits of their width and the rest of the 64-bit value is zero: 300 -
    // 256 = 44 for an int8, 70000 - 65536 = 4464 for an int16, and -1 as an int32 is stored as
    // 0xFFFFFFFF, not sign-extended. Types that cannot hold a constant number, object and variant,
    // store 0.
    const row rows[] = {
        {TYPE_INT8, 300, 44},
        {TYPE_UINT8, -1, 0xFF},
        {TYPE_INT16, 70000, 4464},
        {TYPE_UINT16, 0x12345678, 0x5678},
        {TYPE_INT32, -1, 0xFFFFFFFF},
        {TYPE_UINT32, 0x1122334455667788, 0x55667788},
        {TYPE_COLOR, 0x1FF00FF00, 0xFF00FF00},
        {TYPE_INT64, -5, -5},
        {TYPE_UINT64, INT64_MIN, INT64_MIN},
        {TYPE_DATETIME, 86400, 86400},
        {TYPE_INT64_BARE, 7, 7},
        {TYPE_REAL64, std::bit_cast<int64_t>(2.5), std::bit_cast<int64_t>(2.5)},
        {TYPE_REAL32, std::bit_cast<int64_t>(1.25), int64_t(std::bit_cast<uint32_t>(f))},
        {TYPE_BOOL, 0x101, 1},
        {TYPE_OBJECT, 1234, 0},
        {TYPE_VARIANT, 1234, 0},
    };
    for (const row &r : rows) {
        symbol_record *s = declare_constant(atom("cn_c"), r.type, r.value);
        EXPECT_EQ(s->kind, SYMBOL_CONSTANT);
        EXPECT_EQ(s->value, r.stored) << "type " << r.type;
    }

    // A string constant keeps a text of its own.
    wstring *text = wstring_from_utf8("hello");
    // A string constant travels through the integer value parameter as a pointer. The source text
    // is freed right after the call, so reading "hello" back below works only if the declaration
    // made a copy.
    symbol_record *s =
        declare_constant(atom("cn_s"), TYPE_STRING, int64_t(reinterpret_cast<uintptr_t>(text)));
    wstring_free(text);
    auto *own = reinterpret_cast<const wstring *>(uintptr_t(s->value));
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(wstring_to_utf8(own), "hello");
}

// --- Names ---

TEST_F(symbols_test, identifiers_bind_to_variables_and_constants_become_literals)
{
    symbol_record *v = declare_variable(atom("id_v"), TYPE_REAL32);
    declare_constant(atom("id_k"), TYPE_INT8, 300);
    wstring *text = wstring_from_utf8("greeting");
    declare_constant(atom("id_s"), TYPE_STRING, int64_t(reinterpret_cast<uintptr_t>(text)));
    wstring_free(text);

    syntax_node *nv = ident(atom("id_v"));
    // The node is resolved in place: the same pointer comes back, now with symbol and type set.
    EXPECT_EQ(resolve_identifier(nv, nullptr), nv);
    EXPECT_EQ(nv->symbol, v);
    EXPECT_EQ(nv->type, TYPE_REAL32);

    syntax_node *nk = ident(atom("id_k"));
    // A constant turns the identifier node itself into a literal, so whoever holds the node sees
    // the literal without relinking. The value is the stored one, 44, not the 300 that was
    // declared.
    resolve_identifier(nk, nullptr);
    EXPECT_EQ(nk->kind, NODE_LITERAL);
    EXPECT_EQ(nk->type, TYPE_INT8);
    EXPECT_EQ(nk->literal.value, 44u);

    syntax_node *ns = ident(atom("id_s"));
    resolve_identifier(ns, nullptr);
    ASSERT_TRUE(node_has_string_literal(ns));
    EXPECT_STREQ(wstring_to_utf8(ns->literal.text), "greeting");
    // A count of 1 shows that the text is not shared with the constant's record, so freeing the
    // node cannot take the constant's text away.
    EXPECT_EQ(ns->literal.text->refcount, 1) << "the node owns its own copy";
    EXPECT_TRUE(messages.empty());
}

TEST_F(symbols_test, undeclared_names_wait_on_the_unresolved_list_with_the_line_of_use)
{
    at_line(7);
    syntax_node *a = ident(atom("un_a"));
    EXPECT_EQ(resolve_identifier(a, nullptr), a);
    at_line(9, TOK_NL); // the lexer has already counted the newline
    syntax_node *b = ident(atom("un_b"));
    resolve_identifier(b, nullptr);

    symbol_record *e = symbols_unresolved_first();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, SYMBOL_UNRESOLVED_OBJECT);
    EXPECT_EQ(e->type, TYPE_UNKNOWN);
    EXPECT_EQ(e->definition, a);
    EXPECT_STREQ(e->file, "test.t");
    EXPECT_EQ(e->line, 7);
    ASSERT_NE(e->next_unresolved, nullptr);
    EXPECT_EQ(e->next_unresolved->line, 8);
    EXPECT_EQ(a->type, TYPE_UNKNOWN);
    EXPECT_EQ(a->symbol, nullptr);

    // Declared later in the same scope: bound when a scope closes.
    symbol_record *v = declare_variable(atom("un_a"), TYPE_INT16);
    // The declaration alone does not touch the waiting node. Closing a scope, even an empty one,
    // retries the list, binds un_a and takes its entry off.
    scope_push();
    scope_pop();
    EXPECT_EQ(a->symbol, v);
    EXPECT_EQ(a->type, TYPE_INT16);
    EXPECT_EQ(unresolved_count(), 1);
    // Returns how many entries were reported, counts them as errors and leaves the list empty.
    EXPECT_EQ(symbols_report_unresolved(), 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(8) : error: object 'un_b' not defined");
    EXPECT_EQ(lex_state.error_count, 1);
    EXPECT_EQ(symbols_unresolved_first(), nullptr);
}

TEST_F(symbols_test, indexed_names_need_an_array_and_lose_one_dimension_per_index)
{
    int32_t grid_type = type_make_array(TYPE_INT32, 2);
    symbol_record *grid = declare_variable(atom("ix_grid"), grid_type);
    declare_variable(atom("ix_scalar"), TYPE_INT32);

    struct row {
        int32_t indices;
        int32_t type;
    };
    // The grid has two dimensions. One index leaves a one-dimensional array, two leave the element
    // type.
    const row rows[] = {{1, type_make_array(TYPE_INT32, 1)}, {2, TYPE_INT32}};
    for (const row &r : rows) {
        syntax_node *n = indexed(atom("ix_grid"), r.indices);
        EXPECT_EQ(resolve_identifier(n, nullptr), n);
        EXPECT_EQ(n->symbol, grid);
        EXPECT_EQ(n->type, r.type) << r.indices << " indices";
        EXPECT_EQ(node_left(n)->symbol, grid);
    }

    at_line(12);
    // A declared name of the wrong type cannot be cured by waiting, so this fails at once with a
    // null result and a message, whereas an undeclared name would go on the unresolved list.
    EXPECT_EQ(resolve_identifier(indexed(atom("ix_scalar"), 1), nullptr), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(12) : error: object 'ix_scalar' is not an array");
    EXPECT_EQ(lex_state.error_count, 1);

    syntax_node *later = indexed(atom("ix_later"), 1);
    resolve_identifier(later, nullptr);
    EXPECT_EQ(later->type, TYPE_UNKNOWN);
    declare_variable(atom("ix_later"), type_make_array(TYPE_STRING, 1));
    // The retry has to apply the index count as well: the name is a string array and one index was
    // used, so the node's type becomes string and not the array type.
    scope_push();
    scope_pop();
    EXPECT_EQ(later->type, TYPE_STRING);
}

TEST_F(symbols_test, message_text_from_the_source_is_never_a_format)
{
    at_line(3);
    // This name is undeclared, so its message comes from the final report, while the declared "%d"
    // fails at once. That way both message paths are given names full of format directives.
    resolve_identifier(indexed(atom("%s%n%ls"), 1), nullptr);
    declare_variable(atom("%d"), TYPE_INT32);
    resolve_identifier(indexed(atom("%d"), 2), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(3) : error: object '%d' is not an array");
    symbols_report_unresolved();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "test.t(3) : error: object '%s%n%ls' not defined");
}

TEST_F(symbols_test, an_abandoned_speculative_parse_leaves_no_entries_and_no_messages)
{
    at_line(2);
    resolve_identifier(ident(atom("sp_before")), nullptr);
    // Taken before the attempt, so that a rewind drops what the attempt added and keeps sp_before,
    // which was waiting already.
    int32_t mark = symbols_unresolved_mark();
    // While this is set, failures keep their usual results but issue no message and do not raise
    // the error count.
    symbol_state.speculating = true;
    declare_variable(atom("sp_scalar"), TYPE_INT32);
    symbol_record *text = declare_variable(atom("sp_text"), TYPE_STRING);
    EXPECT_EQ(resolve_identifier(indexed(atom("sp_scalar"), 1), nullptr), nullptr);
    resolve_identifier(ident(atom("sp_tried")), nullptr);
    EXPECT_TRUE(resolve_call(call(atom("sym_instr"), bound(text)))); // too few arguments
    EXPECT_FALSE(resolve_call(call(atom("sp_unknown"), nullptr)));
    symbol_state.speculating = false;
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(lex_state.error_count, 0);
    // The three are sp_before, sp_tried and the call to sp_unknown. The bad index on a scalar is
    // an error and not a wait, and sym_instr was found, so neither adds an entry.
    EXPECT_EQ(unresolved_count(), 3);

    symbols_unresolved_rewind(mark);
    EXPECT_EQ(unresolved_count(), 1);
    // Entries added after a rewind must join the list properly again, which the two reported lines
    // below confirm.
    at_line(4);
    resolve_identifier(ident(atom("sp_after")), nullptr);
    EXPECT_EQ(symbols_report_unresolved(), 2);
    std::vector<std::string> expected = {
        "test.t(2) : error: object 'sp_before' not defined",
        "test.t(4) : error: object 'sp_after' not defined",
    };
    EXPECT_EQ(messages, expected);
}

// --- Forward calls ---

TEST_F(symbols_test, forward_calls_bind_when_a_scope_closes_and_the_rest_is_reported)
{
    at_line(3);
    // Called before any such method exists. The argument is uint32 and the later parameter int32,
    // so the delayed binding has to go through the same promotion rules as a direct call.
    syntax_node *early = call(atom("fw_later"), lit(TYPE_UINT32, 1));
    EXPECT_FALSE(resolve_call(early));
    symbol_record *e = symbols_unresolved_first();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, SYMBOL_UNRESOLVED_CALL);
    EXPECT_EQ(e->line, 3);

    at_line(5);
    symbol_record *later = define_method(atom("fw_later"), decl(TYPE_INT32, atom("fw_p")),
                                         list({decl(TYPE_STRING, -1), decl(TYPE_INT32, -1)}));
    EXPECT_EQ(early->symbol, later) << "bound by the method's own scope closing";
    EXPECT_EQ(early->type, TYPE_STRING) << "the first result type";
    EXPECT_EQ(symbols_unresolved_first(), nullptr);

    at_line(8, TOK_NL);
    EXPECT_FALSE(resolve_call(call(atom("fw_never"), nullptr)));
    at_line(9);
    // The name exists by now, but with a single parameter. Two arguments do not fit, so the call
    // waits like an unknown one and is reported as not defined.
    EXPECT_FALSE(resolve_call(call(atom("fw_later"), list({lit(TYPE_UINT32, 1), lit(TYPE_UINT32, 2)}))));
    at_line(10);
    resolve_identifier(ident(atom("fw_ghost")), nullptr);
    scope_push();
    scope_pop();

    EXPECT_EQ(symbols_report_unresolved(), 3);
    std::vector<std::string> expected = {
        "test.t(7) : error: method 'fw_never' not defined",
        "test.t(9) : error: method 'fw_later' not defined",
        "test.t(10) : error: object 'fw_ghost' not defined",
    };
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(lex_state.error_count, 3);
    EXPECT_EQ(symbols_unresolved_first(), nullptr);
    // Reporting emptied the list, so a second report finds nothing and the same error is not
    // issued twice.
    EXPECT_EQ(symbols_report_unresolved(), 0);
}

// --- Method lookup ---

TEST_F(symbols_test, type_accepts_by_kind_promotion_and_class_ancestry)
{
    const test_registry &r = registry();
    struct row {
        int32_t argument, parameter;
        bool accepted;
    };
    // The first column is the argument, the second the parameter, and the relation is not
    // symmetric: sym_b fits a sym_a parameter but not the reverse. Element types of arrays have to
    // match exactly, without promotion, while the general ARRAY parameter takes an array of int32.
    const row rows[] = {
        {TYPE_INT32, TYPE_REAL64, true}, // the kinds promote
        {TYPE_UINT8, TYPE_INT32, true},
        {TYPE_NONE, r.b, true}, // a missing value fits anything
        {r.b, r.b, true},
        {r.b, r.a, true},         // parent class
        {r.b, TYPE_OBJECT, true}, // any ancestor
        {r.b, r.c, false},        // sibling class
        {r.a, r.b, false},        // child class
        {r.regex_child, T_REGEX, true},
        {r.a, T_REGEX, false},
        {type_make_array(TYPE_INT32, 1), type_make_array(TYPE_INT32, 1), true},
        {type_make_array(TYPE_INT32, 1), type_make_array(TYPE_INT8, 1), false},
        {type_make_array(TYPE_INT32, 1), TYPE_ARRAY, true},
    };
    for (const row &x : rows)
        EXPECT_EQ(type_accepts(x.argument, x.parameter), x.accepted) << x.argument << " -> " << x.parameter;
}

TEST_F(symbols_test, signature_matching_compares_lists_and_single_values)
{
    syntax_node *i32 = decl(TYPE_INT32, atom("sg_p"));
    syntax_node *two = list({decl(TYPE_INT32, atom("sg_p")), decl(TYPE_STRING, atom("sg_q"))});
    struct row {
        syntax_node *arguments, *parameters;
        bool matches;
    };
    // Null stands for an empty list. The rows vary the count and the type separately: too few, too
    // many, a bare value against a bare parameter, and an object where an int32 is wanted. A
    // failing row is identified by its index, computed as &x - rows.
    const row rows[] = {
        {nullptr, nullptr, true},
        {lit(TYPE_UINT32, 1), nullptr, false},
        {nullptr, i32, false},
        {lit(TYPE_UINT32, 1), i32, true},
        {lit(TYPE_UINT32, 1), two, false},
        {list({lit(TYPE_UINT32, 1), string_lit("x")}), i32, false},
        {list({lit(TYPE_UINT32, 1), string_lit("x")}), two, true},
        {list({lit(TYPE_UINT32, 1), string_lit("x"), lit(TYPE_UINT32, 2)}), two, false},
        {list({lit(TYPE_OBJECT, 0), string_lit("x")}), two, false},
    };
    for (const row &x : rows) EXPECT_EQ(signature_matches(x.arguments, x.parameters), x.matches) << &x - rows;
}

TEST_F(symbols_test, same_native_name_on_different_classes_is_chosen_by_the_receiver)
{
    const test_registry &r = registry();
    symbol_record *text = declare_variable(atom("nm_text"), TYPE_STRING);
    symbol_record *re = declare_variable(atom("nm_re"), T_REGEX);
    symbol_record *re2 = declare_variable(atom("nm_re2"), r.regex_child);
    symbol_record *arr = declare_variable(atom("nm_arr"), type_make_array(TYPE_REAL32, 1));

    struct row {
        symbol_record *receiver;
        const char *name;
        const method_descriptor *expected;
        int32_t receiver_class;
        int32_t result;
    };
    const row rows[] = {
        {text, "sym_instr", r.instr_string, TYPE_STRING, TYPE_INT32},
        {re, "sym_instr", r.instr_regex, T_REGEX, TYPE_INT32},
        {re2, "sym_instr", r.instr_regex, r.regex_child, TYPE_INT32}, // found on the parent
        {text, "sym_length", r.length_string, TYPE_STRING, TYPE_INT32},
        {arr, "sym_length", r.length_array, TYPE_ARRAY, TYPE_INT64}, // arrays are ARRAY objects
    };
    for (const row &x : rows) {
        // sym_instr was registered with a second parameter and sym_length with the receiver alone.
        // Matching the counts keeps warnings out, which the final check on messages depends on.
        bool two_args = std::strcmp(x.name, "sym_instr") == 0;
        syntax_node *args = two_args ? list({bound(x.receiver), string_lit("a")}) : bound(x.receiver);
        syntax_node *c = call(atom(x.name), args);
        ASSERT_TRUE(resolve_call(c)) << x.name;
        ASSERT_NE(c->symbol, nullptr);
        EXPECT_EQ(c->symbol->kind, SYMBOL_NATIVE);
        EXPECT_EQ(c->symbol->native, x.expected) << x.name << " on " << x.receiver_class;
        // The two types mean different things: the symbol carries the class of the receiver, even
        // where the method was found on a parent, and the call node carries the type of the
        // method's result.
        EXPECT_EQ(c->symbol->type, x.receiver_class);
        EXPECT_EQ(c->type, x.result);
    }
    EXPECT_FALSE(resolve_call(call(atom("sym_length"), lit(TYPE_UINT32, 4))))
        << "no such method on the receiver's class";
    EXPECT_TRUE(messages.empty());
}

TEST_F(symbols_test, native_calls_warn_about_argument_counts)
{
    symbol_record *text = declare_variable(atom("nw_text"), TYPE_STRING);
    struct row {
        const char *name;
        // An extra count of 0 still passes the receiver, so sym_instr with 0 has one argument
        // where it takes two.
        int32_t extra_arguments; // after the receiver; -1: no argument node at all
        const char *warning;
    };
    const row rows[] = {
        {"sym_instr", 1, nullptr},
        {"sym_instr", 0, "test.t(4) : warning: too few arguments to method 'sym_instr'"},
        {"sym_instr", 2, "test.t(4) : warning: too many arguments to method 'sym_instr'"},
        {"sym_length", 0, nullptr},
        {"sym_global_fn", -1, nullptr},
    };
    at_line(4);
    for (const row &x : rows) {
        messages.clear();
        syntax_node *args = nullptr;
        if (x.extra_arguments == 0)
            args = bound(text);
        else if (x.extra_arguments == 1)
            args = list({bound(text), string_lit("b")});
        else if (x.extra_arguments == 2)
            args = list({bound(text), string_lit("b"), lit(TYPE_UINT32, 3)});
        // A wrong count does not stop a native call from resolving. It binds to the method and
        // gives a warning, unlike a script method, where the count is part of the match.
        EXPECT_TRUE(resolve_call(call(atom(x.name), args))) << x.name;
        std::vector<std::string> expected;
        if (x.warning) expected.push_back(x.warning);
        EXPECT_EQ(messages, expected) << x.name << " " << x.extra_arguments;
    }
    EXPECT_EQ(lex_state.error_count, 0) << "warnings are not counted";

    // A method registered without parameters warns at any argument; at "NL"
    // the line is the one before.
    messages.clear();
    symbol_record *num = declare_variable(atom("nw_num"), TYPE_OBJECT);
    at_line(6, TOK_NL);
    EXPECT_EQ(native_method_ref(bound(num), TYPE_NONE, atom("sym_global_fn"))->native, registry().global_fn);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(5) : warning: too many arguments to method 'sym_global_fn'");
}

TEST_F(symbols_test, script_methods_are_chosen_by_signature)
{
    const test_registry &r = registry();
    // Three methods share one name in one scope: one int32, a string with an int32, and nothing.
    // Lookup has to go on past a record whose name fits but whose parameters do not.
    symbol_record *pick_int = define_method(atom("sm_pick"), decl(TYPE_INT32, atom("sm_x")));
    symbol_record *pick_pair = define_method(
        atom("sm_pick"), list({decl(TYPE_STRING, atom("sm_s")), decl(TYPE_INT32, atom("sm_n"))}));
    symbol_record *pick_none = define_method(atom("sm_pick"), nullptr);
    symbol_record *take_a = define_method(atom("sm_take_a"), decl(r.a, atom("sm_o")));
    define_method(atom("sm_take_b"), decl(r.b, atom("sm_o")));
    symbol_record *b = declare_variable(atom("sm_bobj"), r.b);
    symbol_record *c = declare_variable(atom("sm_cobj"), r.c);

    struct row {
        const char *name;
        syntax_node *arguments;
        symbol_record *expected;
    };
    // The literal 1.5 matches the int32 version because numeric kinds promote both ways. Where
    // nothing is expected, resolve_call returns false and the node's symbol stays null.
    const row rows[] = {
        {"sm_pick", lit(TYPE_UINT32, 1), pick_int},
        {"sm_pick", real_lit(1.5), pick_int}, // real64 and int32 promote
        {"sm_pick", list({string_lit("a"), lit(TYPE_UINT32, 2)}), pick_pair},
        {"sm_pick", nullptr, pick_none},
        {"sm_pick", list({lit(TYPE_UINT32, 1), lit(TYPE_UINT32, 2), lit(TYPE_UINT32, 3)}), nullptr},
        {"sm_take_a", bound(b), take_a},  // parent class parameter
        {"sm_take_b", bound(c), nullptr}, // sibling class parameter
    };
    for (const row &x : rows) {
        syntax_node *call_node = call(atom(x.name), x.arguments);
        EXPECT_EQ(resolve_call(call_node), x.expected != nullptr) << x.name << " #" << &x - rows;
        EXPECT_EQ(call_node->symbol, x.expected) << x.name << " #" << &x - rows;
    }

    // A method declared in an inner scope is found first, then the global one.
    scope_push();
    // The new method has the same signature as the outer one, so only the depth of its scope can
    // decide between them.
    symbol_record *inner = define_method(atom("sm_pick"), decl(TYPE_INT32, atom("sm_y")));
    EXPECT_EQ(find_method_symbol(atom("sm_pick"), 0, lit(TYPE_UINT32, 1)), inner);
    scope_pop();
    EXPECT_EQ(find_method_symbol(atom("sm_pick"), 0, lit(TYPE_UINT32, 1)), pick_int);
}

TEST_F(symbols_test, like_named_methods_of_many_scopes_stay_found_as_methods_go)
{
    // Nested scopes each declaring a method of one of a few names (and an
    // overload by signature in some): a lookup finds the innermost scope's
    // method that accepts the arguments, also after many of them were freed
    // (methods of other scopes and names around them moved in the lookup's
    // table).
    constexpr int32_t scopes = 400, names = 40;
    std::vector<symbol_record *> by_int(scopes), by_pair(scopes, nullptr);
    std::vector<int32_t> name_of(names);
    for (int32_t j = 0; j < names; j++) name_of[j] = atom(("lm_area_" + std::to_string(j)).c_str());
    // The scopes stay open until the end of the test, so 400 levels are visible at once. Names
    // repeat every 40 levels, which gives each name ten int32 methods; every seventh level adds an
    // overload with two parameters.
    for (int32_t k = 0; k < scopes; k++) {
        scope_push();
        by_int[k] = define_method(name_of[k % names], decl(TYPE_INT32, atom("lm_n")));
        if (k % 7 == 0)
            by_pair[k] = define_method(
                name_of[k % names], list({decl(TYPE_STRING, atom("lm_s")), decl(TYPE_INT32, atom("lm_m"))}));
    }
    // Works out the expected answer with a plain scan from the innermost level outward,
    // independent of the lookup being tested. A level whose entry is null, because it was freed or
    // had no overload, is passed over.
    auto innermost = [&](const std::vector<symbol_record *> &of, int32_t j) -> symbol_record * {
        for (int32_t k = scopes - 1; k >= 0; k--)
            if (k % names == j && of[k]) return of[k];
        return nullptr;
    };
    auto expect_found = [&](const char *when) {
        for (int32_t j = 0; j < names; j++) {
            EXPECT_EQ(find_method_symbol(name_of[j], 0, lit(TYPE_UINT32, 1)), innermost(by_int, j))
                << when << " name " << j;
            EXPECT_EQ(find_method_symbol(name_of[j], 0, list({string_lit("x"), lit(TYPE_UINT32, 2)})),
                      innermost(by_pair, j))
                << when << " name " << j;
        }
    };
    expect_found("all declared");
    // Frees two of every three levels in the inner half. For name 5 the innermost int32 method was
    // at level 365; 365 and 325 are freed, so the lookup must now fall back to level 285.
    for (int32_t k = scopes / 2; k < scopes; k++) {
        if (k % 3 == 0) continue;
        symbol_free(by_int[k]);
        // Clearing the entry keeps the expected-answer scan in step with the table and prevents
        // the next loop from freeing the same record again.
        by_int[k] = nullptr;
        if (by_pair[k]) symbol_free(by_pair[k]);
        by_pair[k] = nullptr;
    }
    expect_found("after frees");
    // Removes what is left of name 5, in the outer half too, so that a name with no methods is
    // looked up among names that still have some.
    for (int32_t k = 0; k < scopes; k++)
        if (k % names == 5) {
            if (by_int[k]) symbol_free(by_int[k]);
            if (by_pair[k]) symbol_free(by_pair[k]);
            by_int[k] = by_pair[k] = nullptr;
        }
    expect_found("a name gone");
    EXPECT_EQ(find_method_symbol(name_of[5], 0, lit(TYPE_UINT32, 1)), nullptr);
    for (int32_t k = 0; k < scopes; k++) scope_pop();
}

TEST_F(symbols_test, handlers_of_a_class_chain_are_found_nearest_class_first)
{
    const test_registry &r = registry();
    // Handlers written in class bodies: their scopes are closed afterwards.
    scope_push();
    syntax_node *on_a = method(atom("hb_hit"), list({self_param(r.a), decl(TYPE_INT32, atom("hb_n"))}));
    symbol_record *hit_a = declare_method(atom("hb_hit"), r.a, on_a);
    // Binding attaches the handler to its class. It is this link, not the scope, that lets the
    // calls below find the handler once the scope has been closed.
    class_bind_handler(atom("hb_hit"), r.a, on_a);
    syntax_node *on_b = method(atom("hb_hit"), list({self_param(r.b), decl(TYPE_INT32, atom("hb_n"))}));
    symbol_record *hit_b = declare_method(atom("hb_hit"), r.b, on_b);
    class_bind_handler(atom("hb_hit"), r.b, on_b);
    scope_pop();

    symbol_record *a = declare_variable(atom("hb_aobj"), r.a);
    symbol_record *b = declare_variable(atom("hb_bobj"), r.b);
    symbol_record *c = declare_variable(atom("hb_cobj"), r.c);
    struct row {
        symbol_record *receiver;
        symbol_record *expected;
    };
    // sym_b has a handler of its own, which hides its parent's. sym_c has none and gets the one
    // from sym_a.
    const row rows[] = {{a, hit_a}, {b, hit_b}, {c, hit_a}};
    for (const row &x : rows) {
        syntax_node *call_node = call(atom("hb_hit"), list({bound(x.receiver), lit(TYPE_UINT32, 1)}));
        EXPECT_TRUE(resolve_call(call_node));
        EXPECT_EQ(call_node->symbol, x.expected) << x.receiver->type;
    }
    EXPECT_FALSE(
        resolve_call(call(atom("hb_hit"), list({bound(a), lit(TYPE_UINT32, 1), lit(TYPE_UINT32, 2)}))))
        << "a different signature finds no handler";
    // The same lookup called directly, with the class passed as owner. The receiver is still part
    // of the argument list.
    EXPECT_EQ(find_method_symbol(atom("hb_hit"), r.b, list({bound(b), lit(TYPE_UINT32, 1)})), hit_b);
}

TEST_F(symbols_test, raise_looks_only_at_declared_events_and_handlers_bind_to_matching_slots)
{
    const test_registry &r = registry();
    scope_push();
    syntax_node *event = method(atom("ev_ping"), list({self_param(r.a), decl(TYPE_INT32, atom("ev_n"))}));
    symbol_record *ev = declare_method(atom("ev_ping"), r.a, event);
    // The slot id is stored in the method's symbol, which marks it as an event. A slot id is
    // positive, so 0 can mean that there is none.
    ev->script_event = class_add_event_slot(atom("ev_ping"), r.a, event);
    EXPECT_GT(ev->script_event, 0);
    // A handler in a derived class with the same parameters binds to the slot;
    // one with other parameters does not.
    syntax_node *handler = method(atom("ev_ping"), list({self_param(r.b), decl(TYPE_INT32, atom("ev_n"))}));
    declare_method(atom("ev_ping"), r.b, handler);
    // The two parameter lists differ in the type of self, sym_b against sym_a, and still count as
    // matching. The handler that lacks the int32 parameter gets slot 0 below.
    EXPECT_EQ(class_bind_handler(atom("ev_ping"), r.b, handler)->slot_id, ev->script_event);
    syntax_node *odd = method(atom("ev_ping"), self_param(r.c));
    declare_method(atom("ev_ping"), r.c, odd);
    EXPECT_EQ(class_bind_handler(atom("ev_ping"), r.c, odd)->slot_id, 0);
    scope_pop();

    symbol_record *b = declare_variable(atom("ev_bobj"), r.b);
    // While this is set, lookup considers events alone. It has to be cleared afterwards, or
    // ordinary calls such as ev_plain would no longer be found.
    symbol_state.raising = true;
    syntax_node *raised = call(atom("ev_ping"), list({bound(b), lit(TYPE_UINT32, 7)}));
    EXPECT_TRUE(resolve_call(raised));
    EXPECT_EQ(raised->symbol, ev) << "the event, not the derived class's handler";
    define_method(atom("ev_plain"), decl(TYPE_INT32, atom("ev_x")));
    EXPECT_FALSE(resolve_call(call(atom("ev_plain"), lit(TYPE_UINT32, 1)))) << "plain methods are not events";
    symbol_state.raising = false;
    EXPECT_TRUE(resolve_call(call(atom("ev_plain"), lit(TYPE_UINT32, 1))));
}

TEST_F(symbols_test, built_in_event_rows_come_from_the_event_table)
{
    // The event table must be set up first, since declare_method is expected to find the rows for
    // built-in names in it.
    events_init();
    EXPECT_EQ(declare_method(atom("on_tick"), 0, nullptr)->built_in_event, event_row_of(EVENT_ON_TICK));
    EXPECT_EQ(declare_method(atom("on_set"), 0, nullptr)->built_in_event, event_row_of(EVENT_ON_SET));
    EXPECT_EQ(declare_method(atom("bi_other"), 0, nullptr)->built_in_event, nullptr);
    // The whole name has to match: on_ticks merely begins with on_tick and gets no row.
    EXPECT_EQ(declare_method(atom("on_ticks"), 0, nullptr)->built_in_event, nullptr);
}

// --- Members resolved at scope end ---

TEST_F(symbols_test, chain_members_bind_through_member_trees_and_registered_properties)
{
    const test_registry &r = registry();
    class_record *ca = find_class(r.a);
    // The result is the field's offset, which may be 0, so success is tested as not negative. The
    // same offset is expected in the resolved node further down.
    int32_t field_offset = class_add_field(atom("um_prop"), r.a, TYPE_REAL32);
    ASSERT_GE(field_offset, 0);
    ASSERT_NE(ca, nullptr);

    symbol_record *obj = declare_variable(atom("um_obj"), r.a);
    // obj.um_late (declared later in obj's body), obj.um_prop (a field),
    // obj.um_prop.um_deep (no such member) and obj.um_nothing.
    syntax_node *late = ident(atom("um_late"));
    add_unresolved_object(late, obj);
    syntax_node *prop = ident(atom("um_prop"));
    // The entry returned for um_prop serves as owner of the next chain element, as the type of
    // um_prop is not known yet. Elements of a chain are therefore added from left to right.
    symbol_record *prop_entry = add_unresolved_object(prop, obj);
    syntax_node *deep = ident(atom("um_deep"));
    add_unresolved_object(deep, prop_entry);
    at_line(21);
    add_unresolved_object(ident(atom("um_nothing")), obj);

    // Declares um_late as a member of this object, after it was used. The entry added earlier must
    // find it in the object's member tree.
    symbol_state.self_node = bound(obj);
    symbol_record *member = declare_variable(atom("um_late"), TYPE_UINT16);
    symbol_state.self_node = nullptr;
    scope_push();
    scope_pop();

    EXPECT_EQ(late->symbol, member);
    EXPECT_EQ(late->type, TYPE_UINT16);
    // A registered field has no symbol of its own, so its node is rewritten as a field access:
    // symbol names the object that holds it and literal.value gives the offset inside.
    EXPECT_EQ(prop->kind, NODE_FIELD_ACCESS);
    EXPECT_EQ(prop->type, TYPE_REAL32);
    EXPECT_EQ(prop->symbol, obj);
    EXPECT_EQ(int32_t(prop->literal.value), field_offset);
    // The element after the field now hangs on a symbol of the field's type.
    symbol_record *left = symbols_unresolved_first();
    // um_late and um_prop are bound and gone, so um_deep is now first. Its owner was the entry for
    // um_prop; it has been replaced by a variable symbol of type real32, so the type is known to
    // the next lookup.
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->definition, deep);
    ASSERT_NE(left->owner, nullptr);
    EXPECT_EQ(left->owner->kind, SYMBOL_VARIABLE);
    EXPECT_EQ(left->owner->type, TYPE_REAL32);
    EXPECT_EQ(unresolved_count(), 2);
    EXPECT_EQ(symbols_report_unresolved(), 2);
    // real32 has no class record here: the class goes unnamed.
    EXPECT_EQ(messages[messages.size() - 2], "test.t(1) : error: property 'um_deep' not defined");
    EXPECT_EQ(messages.back(), "test.t(21) : error: property 'um_nothing' not defined in class 'sym_a'");

    // Members of a class body are found through the class's tree.
    symbols_set_static2_size(0);
    // A self node without a symbol again, so um_class_field goes into the tree of the class. The
    // object um_same is declared afterwards and has no such member itself, so the lookup must go
    // on from object to class.
    symbol_state.self_node = ident(SYMBOL_SELF_NAME, r.a);
    symbol_record *field = declare_variable(atom("um_class_field"), TYPE_INT32);
    symbol_state.self_node = nullptr;
    syntax_node *via_own_class = ident(atom("um_class_field"));
    symbol_record *same = declare_variable(atom("um_same"), r.a);
    add_unresolved_object(via_own_class, same);
    scope_push();
    scope_pop();
    EXPECT_EQ(via_own_class->symbol, field);
}

// An indexed element bound at scope end to a registered property needs an
// array property, as an indexed variable needs an array.
TEST_F(symbols_test, indexed_members_need_an_array_property)
{
    const test_registry &r = registry();
    ASSERT_GE(class_add_field(atom("ixm_number"), r.a, TYPE_INT32), 0);
    ASSERT_GE(class_add_field(atom("ixm_list"), r.a, type_make_array(TYPE_INT32, 1)), 0);
    symbol_record *obj = declare_variable(atom("ixm_obj"), r.a);
    syntax_node *number = indexed(atom("ixm_number"), 1);
    // This local hides the fixture's list() helper for the rest of the test.
    syntax_node *list = indexed(atom("ixm_list"), 1);
    at_line(7);
    add_unresolved_object(number, obj);
    add_unresolved_object(list, obj);
    scope_push();
    scope_pop();
    EXPECT_EQ(list->type, TYPE_INT32);
    // The rewrite to a field access happens in the left child. The outer node stays the indexed
    // one and takes the element type, int32.
    EXPECT_EQ(node_left(list)->kind, NODE_FIELD_ACCESS);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "test.t(7) : error: object 'ixm_number' is not an array");
    EXPECT_EQ(lex_state.error_count, 1);
}

// --- Argument types ---

TEST_F(symbols_test, infer_types_gives_operators_their_types_for_call_arguments)
{
    symbol_record *u32 = declare_variable(atom("it_u32"), TYPE_UINT32);
    symbol_record *u16 = declare_variable(atom("it_u16"), TYPE_UINT16);
    symbol_record *i64 = declare_variable(atom("it_i64"), TYPE_INT64);
    symbol_record *r64 = declare_variable(atom("it_r64"), TYPE_REAL64);
    symbol_record *i32 = declare_variable(atom("it_i32"), TYPE_INT32);
    symbol_record *u8 = declare_variable(atom("it_u8"), TYPE_UINT8);
    symbol_record *o = declare_variable(atom("it_obj"), TYPE_OBJECT);

    struct row {
        syntax_node *expression;
        int32_t type;
    };
    // These two literals are kept in variables because inference changes them in place, and the
    // checks after the loop look at the result.
    syntax_node *one = lit(TYPE_UINT32, 1);
    syntax_node *half = lit(TYPE_UINT32, 2);
    syntax_node *nested_inner = oper(OPER_ADD, bound(i32), bound(i32));
    // A member chain takes the type of its last element, here uint16, whatever the object at its
    // start is.
    syntax_node *chain = make(NODE_MEMBER_CHAIN, 2);
    chain->children[0] = bound(o);
    chain->children[1] = bound(u16);
    // Arithmetic takes the promoted type of both operands and comparisons give bool. Subtracting
    // or negating unsigned values gives the signed type of the same width, as the result may be
    // below zero. The postfix increment is left without a type.
    const row rows[] = {
        {oper(OPER_SUB, bound(u32), bound(u32)), TYPE_INT32}, // binary - of two unsigned is signed
        {oper(OPER_ADD, bound(u32), bound(u32)), TYPE_UINT32},
        {oper(OPER_ADD, one, bound(i64)), TYPE_INT64},
        {oper(OPER_LT, bound(r64), half), TYPE_BOOL},
        {oper(OPER_MUL, nested_inner, bound(i64)), TYPE_INT64},
        {oper(OPER_NEG, nullptr, bound(u16)), TYPE_INT16},
        {oper(OPER_BIT_NOT, nullptr, bound(u8)), TYPE_UINT8},
        {oper(OPER_LOGICAL_NOT, nullptr, bound(i32)), TYPE_BOOL},
        {oper(OPER_EQ, bound(o), bound(o)), TYPE_BOOL},
        {oper(OPER_POST_INC, bound(i32), nullptr), TYPE_UNKNOWN},
        {chain, TYPE_UINT16},
    };
    for (const row &x : rows) {
        infer_types(x.expression);
        EXPECT_EQ(x.expression->type, x.type) << "op " << x.expression->op;
    }
    EXPECT_EQ(one->type, TYPE_INT64) << "literal operands take the promoted kind";
    EXPECT_EQ(half->type, TYPE_REAL64);
    // The value is converted along with the type: the integer 2 becomes the bit pattern of 2.0.
    // Changing the type alone would make the same bits read as a tiny fraction.
    EXPECT_EQ(std::bit_cast<double>(half->literal.value), 2.0);
    EXPECT_EQ(nested_inner->type, TYPE_INT32);

    // Call arguments are inferred before the signature is checked.
    // (an operator of unknown type would match no int32 parameter).
    symbol_record *wants = define_method(atom("it_wants"), decl(TYPE_INT32, atom("it_p")));
    // The comparison node starts without a type. Inference makes it bool, which promotes to the
    // int32 parameter, and the call can bind.
    syntax_node *c = call(atom("it_wants"), oper(OPER_EQ, bound(o), bound(o)));
    EXPECT_TRUE(resolve_call(c));
    EXPECT_EQ(c->symbol, wants);
}

// --- Member trees ---

// Records come zeroed and apart however many are made, across the slabs
// they are carved from, and freed ones come back zeroed.
TEST_F(symbols_test, records_come_zeroed_and_distinct_across_slabs)
{
    std::vector<symbol_record *> made;
    // Allocates records and checks that every byte is zero. An ASSERT that fails inside the lambda
    // returns from the lambda only, so the test goes on with fewer records in made.
    auto fill = [&](int32_t n) {
        for (int32_t i = 0; i < n; i++) {
            symbol_record *s = symbol_alloc();
            ASSERT_NE(s, nullptr);
            const auto *bytes = reinterpret_cast<const unsigned char *>(s);
            for (size_t k = 0; k < sizeof *s; k++) ASSERT_EQ(bytes[k], 0) << i << " " << k;
            // Dirties the whole record, so that one handed out again after being freed shows
            // whether the allocator cleared it. The name is then set to -1 because symbol_free
            // must not take the fill pattern for a real name.
            std::memset(static_cast<void *>(s), 0xA5, sizeof *s);
            s->name = -1; // in no chain
            // Uses the offset as a tag holding the record's index. If two records overlapped, a
            // later write would spoil an earlier tag.
            s->offset = int32_t(made.size());
            made.push_back(s);
        }
    };
    fill(40000); // past the first slab and more than one whole one
    for (size_t i = 0; i < made.size(); i++) ASSERT_EQ(made[i]->offset, int32_t(i));
    std::vector<symbol_record *> sorted = made;
    std::sort(sorted.begin(), sorted.end());
    // Neighbours in address order must be at least one record apart, which rules out partial
    // overlap as well as duplicates.
    for (size_t i = 1; i < sorted.size(); i++)
        ASSERT_GE(reinterpret_cast<uintptr_t>(sorted[i]) - reinterpret_cast<uintptr_t>(sorted[i - 1]),
                  sizeof(symbol_record));
    // Frees the even-numbered half, 20000 records, leaving holes between live ones. The 30000
    // allocated next have to fill more than those holes.
    for (size_t i = 0; i < made.size(); i += 2) symbol_free(made[i]);
    std::vector<symbol_record *> kept;
    for (size_t i = 1; i < made.size(); i += 2) kept.push_back(made[i]);
    made.clear();
    fill(30000); // the freed ones again, then new ones
    // kept[i] was made[2 * i + 1], and its tag must still say so after the freed records around it
    // were reused and overwritten.
    for (size_t i = 0; i < kept.size(); i++) ASSERT_EQ(kept[i]->offset, int32_t(2 * i + 1)) << "untouched";
    std::vector<symbol_record *> all = kept;
    all.insert(all.end(), made.begin(), made.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "never handed out twice";
    for (symbol_record *s : made) symbol_free(s);
    for (symbol_record *s : kept) symbol_free(s);
}

TEST_F(symbols_test, member_trees_add_find_and_copy)
{
    // Only the address of this variable is used, as a recognizable value to find again in the
    // copy.
    int dummy_object;
    symbol_tree_node *root = symbol_node_new(atom("mt_root"), &dummy_object);
    symbol_tree_node *a = symbol_node_add_child(root, atom("mt_a"), nullptr);
    symbol_tree_node *b = symbol_node_add_child(root, atom("mt_b"), nullptr);
    symbol_tree_node *a1 = symbol_node_add_child(a, atom("mt_a1"), nullptr);
    EXPECT_EQ(root->first_child, b) << "new children come first";
    EXPECT_EQ(b->next_sibling, a);
    EXPECT_EQ(a1->parent, a);
    EXPECT_EQ(symbol_node_find_child(root, atom("mt_a")), a);
    EXPECT_EQ(symbol_node_find_child(root, atom("mt_a1")), nullptr) << "children only, not grandchildren";
    EXPECT_EQ(symbol_node_find_child(nullptr, atom("mt_a")), nullptr);

    symbol_tree_node *copy = symbol_tree_copy(root);
    ASSERT_NE(copy, root);
    EXPECT_EQ(copy->object, &dummy_object);
    EXPECT_EQ(copy->parent, nullptr);
    symbol_tree_node *ca = symbol_node_find_child(copy, atom("mt_a"));
    ASSERT_NE(ca, nullptr);
    EXPECT_NE(ca, a);
    EXPECT_EQ(ca->parent, copy);
    EXPECT_EQ(copy->first_child->name, atom("mt_b")) << "order kept";
    symbol_tree_node *ca1 = symbol_node_find_child(ca, atom("mt_a1"));
    ASSERT_NE(ca1, nullptr);
    EXPECT_NE(ca1, a1);
    // Adding to the copied node and looking in the original shows that the copy reaches below the
    // first level and shares no child lists.
    symbol_node_add_child(ca, atom("mt_new"), nullptr);
    EXPECT_EQ(symbol_node_find_child(a, atom("mt_new")), nullptr) << "the copy is independent";
    EXPECT_EQ(symbol_tree_copy(nullptr), nullptr);
}

// A node with many children finds them through its index: the newest child
// of a name as the list walk would, also for children added after the index
// was made, and nothing stale once the list was emptied directly (as the
// parser empties a class's member tree).
TEST_F(symbols_test, member_trees_with_many_children_find_the_newest_of_each_name)
{
    // Three times the threshold, so the lookups go through the index and not just the list.
    const int32_t names = 3 * SYMBOL_INDEX_MIN_CHILDREN;
    auto name_of = [](int32_t i) { return atom(("mi_" + std::to_string(i)).c_str()); };
    symbol_tree_node *root = symbol_node_new(atom("mi_root"), nullptr);
    std::vector<symbol_tree_node *> newer;
    for (int32_t i = 0; i < names; i++) symbol_node_add_child(root, name_of(i), nullptr);
    // The second round adds every name again. New children go to the front of the list, so these
    // are the ones a walk would meet first, and the index must agree.
    for (int32_t i = 0; i < names; i++) newer.push_back(symbol_node_add_child(root, name_of(i), nullptr));
    // The reference lookup, a plain walk along the list. The cast in its last line gives both
    // returns the same type, which the deduced return type of a lambda requires.
    auto walk = [](const symbol_tree_node *node, int32_t name) {
        for (symbol_tree_node *c = node->first_child; c; c = c->next_sibling)
            if (c->name == name) return c;
        return static_cast<symbol_tree_node *>(nullptr);
    };
    for (int pass = 0; pass < 2; pass++) // the first lookups make the index
        for (int32_t i = 0; i < names; i++)
            EXPECT_EQ(symbol_node_find_child(root, name_of(i)), newer[size_t(i)]) << i;
    EXPECT_EQ(symbol_node_find_child(root, atom("mi_absent")), nullptr);
    // Added once the index exists: a repeated name, which must replace the indexed child, and a
    // new one, which must be entered. The earlier lookups cannot have frozen the answers.
    symbol_tree_node *late = symbol_node_add_child(root, name_of(0), nullptr);
    symbol_tree_node *fresh = symbol_node_add_child(root, atom("mi_fresh"), nullptr);
    EXPECT_EQ(symbol_node_find_child(root, name_of(0)), late);
    EXPECT_EQ(symbol_node_find_child(root, atom("mi_fresh")), fresh);

    // A copy keeps the order, so its lookups answer as its own walk does.
    symbol_tree_node *copy = symbol_tree_copy(root);
    for (int32_t i = 0; i < names; i++) {
        symbol_tree_node *found = symbol_node_find_child(copy, name_of(i));
        ASSERT_NE(found, nullptr) << i;
        // Compares with a walk over the copy itself and not with newer, since the nodes of the
        // copy are different objects.
        EXPECT_EQ(found, walk(copy, name_of(i))) << i;
        EXPECT_EQ(found->parent, copy) << i;
    }

    // Resets the list head directly, so no function is called that could drop the index. Lookups
    // must notice this and not return children that are no longer on the list.
    root->first_child = nullptr;
    for (int32_t i = 0; i < names; i++)
        EXPECT_EQ(symbol_node_find_child(root, name_of(i)), nullptr) << "emptied: " << i;
    symbol_tree_node *again = symbol_node_add_child(root, name_of(2), nullptr);
    EXPECT_EQ(symbol_node_find_child(root, name_of(2)), again);
    EXPECT_EQ(symbol_node_find_child(root, name_of(3)), nullptr);
    root->first_child = nullptr;
    // Here the add comes before any lookup could notice the emptied list. The index must not carry
    // name 2 over from the children that were there before.
    symbol_node_add_child(root, name_of(4), nullptr); // added to an emptied list before any lookup
    EXPECT_EQ(symbol_node_find_child(root, name_of(2)), nullptr);
}

} // namespace
