// The statement half of the parser. Source is line-oriented: every statement
// ends with "NL" and blocks end with `end` [keyword] "NL". Declarations go
// through the symbol layer and the class registry as they are read. A few
// forms are recognised by speculative attempts that rewind the lexer; they
// report nothing, and a lexer error met during one fails the statement where
// it stands, so that no text is read (and reported) twice.
#include "engine/compiler/parser.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/object.h"
#include "engine/machine/opcodes.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <unordered_set>
#include <vector>

// Turns the token stream into syntax trees one statement at a time. parse_program runs
// parse_statement_list, which calls parse_statement until it gives null; that picks a parser by
// the first token, trying a declaration first when the token could name a type, and block
// statements come back to the list through parse_block. Parsers share lex_state, parser and
// symbol_state, and constructs with a body save what they change in parse_saved_state. A failing
// parser returns null and parks its partial tree, which parser_free_tree frees later. For
// throw-away compiles, parser_mark_baseline must run first, since parser_reset_all then drops what
// is not in that baseline.
parser_include_fn parser_include_hook;

// Parked nodes may be kept for the life of the program: held through a
// vector that is never destroyed, so they stay reachable after exit begins.
static std::vector<syntax_node *> &parser_parked = *new std::vector<syntax_node *>;
// Symbols handed over through parser_keep_symbol. parser_reset_all adds them to the set it frees,
// which covers those that are neither chained on an atom nor bound to a tree node.
static std::vector<symbol_record *> parser_made_symbols;

// --- "expects" ---

static void parser_append(char *text, size_t size, size_t *used, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = format_text(text + *used, size - *used, format, args);
    va_end(args);
    // On truncation `used` stops at size - 1, so size - used never falls below 1. With size 2048
    // and used 2040, a piece of 20 characters adds only 7 and leaves used at 2047; later pieces
    // then find one byte of room.
    if (n > 0) *used += size_t(n) < size - *used ? size_t(n) : size - *used - 1;
}

static void parser_report_expects(int32_t count, const token_code *codes)
{
    // This test comes before the error count is looked at or changed. A grammar mismatch in an
    // attempt therefore leaves error_count alone, and parse_speculation_end can take any change in
    // that count as an error from the lexer.
    if (parser.speculating) {
        lex_state.token = TOK_ERR; // makes the attempt fail
        return;
    }
    if (lex_state.error_count != 0) return; // one error does not cascade
    char text[2048];
    size_t used = 0;
    parser_append(text, sizeof text, &used, "%s(%d) : error: expects", parser_file_name(), parser_line());
    for (int32_t i = 0; i < count; i++) {
        token_code code = codes[i];
        // Token codes below TOKEN_FIXED_COUNT index the spelling table. Higher codes are the atoms
        // of identifiers, which have no entry there, so they are described in words.
        if (code >= 0 && code < TOKEN_FIXED_COUNT)
            parser_append(text, sizeof text, &used, " '%s'", lex_token_spellings[code]);
        else
            parser_append(text, sizeof text, &used, " an identifier");
    }
    token_code current = lex_state.token;
    // The token actually met is named only when it is above TOK_ERR. After a lexer error the
    // message ends with the list of expected tokens.
    if (current >= TOKEN_FIXED_COUNT)
        parser_append(text, sizeof text, &used, ", not an identifier");
    else if (current > TOK_ERR)
        parser_append(text, sizeof text, &used, ", not '%s'", lex_token_spellings[current]);
    error_message("%s", text);
    lex_state.error_count++;
}

void parse_error_expects(int32_t count, ...)
{
    // Holds up to 32 codes; a larger count is cut to that before the arguments are read. The count
    // must not exceed the number of codes passed, because va_arg has no other way to know where
    // they end.
    token_code codes[32];
    if (count > 32) count = 32;
    va_list args;
    va_start(args, count);
    for (int32_t i = 0; i < count; i++) codes[i] = va_arg(args, token_code);
    va_end(args);
    parser_report_expects(count, codes);
}

static void parser_expects_one(token_code expected)
{
    parser_report_expects(1, &expected);
}

void parser_init()
{
    // The lexer calls back through this handler when a single token is missing, so its reports
    // follow the same rules as the parser's own: silent during an attempt, and only the first
    // error of a compile is printed.
    lex_expects_handler = parser_expects_one;
}

void parser_reset()
{
    parser = parser_state{};
    parser_init();
}

// --- Parked nodes ---

void parser_discard(syntax_node *node)
{
    // The node is parked and not freed, because by the time a statement fails its node may already
    // have been passed to declare_method, class_bind_handler or an event's handler list. Null is
    // accepted and ignored.
    if (node) parser_parked.push_back(node);
}

void parser_keep_symbol(symbol_record *symbol)
{
    parser_made_symbols.push_back(symbol);
}

void parser_free_tree(syntax_node *root)
{
    // The root and the parked nodes are joined under one list so that a single node_free_tree call
    // covers them. The parked list is emptied as well, so a later call does not free the same
    // nodes again. A null root frees just the parked ones.
    syntax_node *all = parser_list(NODE_LIST);
    if (root) node_append_sequence(&all, root);
    for (syntax_node *n : parser_parked) node_append_sequence(&all, n);
    parser_parked.clear();
    node_free_tree(all);
}

// --- Small shared pieces ---

static bool parse_is_literal(const syntax_node *n)
{
    return n && n->kind == NODE_LITERAL;
}

static syntax_node *parse_fail(syntax_node *partial)
{
    // Gives null so that a caller can write `return parse_fail(node)`. Everything already attached
    // to the node is parked with it, which is why the parsers below attach a child as soon as they
    // have it.
    parser_discard(partial);
    return nullptr;
}

// The node, once the "NL" that ends its statement is read.
static syntax_node *parse_statement_end(syntax_node *node)
{
    if (!parser_expect(TOK_NL)) return parse_fail(node);
    return node;
}

// `end` [keyword] "NL".
static bool parse_end(token_code keyword)
{
    // The keyword may be left out: both `end` and `end if` close an if. A wrong one, such as `end
    // loop` there, is not accepted and fails at the "NL" check.
    if (!parser_expect(TOK_END)) return false;
    accept_token(keyword);
    return parser_expect(TOK_NL);
}

static syntax_node *parse_finish_block(syntax_node *node, token_code keyword)
{
    return parse_end(keyword) ? node : parse_fail(node);
}

static syntax_node *parse_assignment_node(int32_t op, syntax_node *targets, syntax_node *values)
{
    syntax_node *a = parser_node(NODE_ASSIGNMENT, 2);
    a->op = op;
    a->children[NODE_LEFT] = targets;
    a->children[NODE_RIGHT] = values;
    return a;
}

static syntax_node *parse_self_parameter(type_id cls)
{
    // The entry has a type but no symbol yet; the caller declares it. parse_handler_fits later
    // recognises the receiver by this atom in the first position.
    syntax_node *self = parser_node(NODE_IDENTIFIER, 0);
    self->atom = SYMBOL_SELF_NAME;
    self->type = cls;
    return self;
}

// Parser state that nested constructs change; restored when they end.
struct parse_saved_state {
    // The member initialisers take the snapshot when the object is made, and the destructor puts
    // it back on each way out of the scope. An instance must therefore be made before the first of
    // these fields is changed. The lexer position, the nesting depth and the open scopes are not
    // part of it.
    symbol_parse_state symbols = symbol_state;
    syntax_node *property_node = parser.property_node;
    syntax_node *instance_node = parser.instance_node;
    bool class_made = parser.class_made;
    ~parse_saved_state()
    {
        symbol_state = symbols;
        parser.property_node = property_node;
        parser.instance_node = instance_node;
        parser.class_made = class_made;
    }
};

// --- Speculation ---

struct parse_speculation {
    lexer_mark mark;
    int32_t errors;
};

static parse_speculation parse_speculate()
{
    // The counter allows attempts to nest. Each call needs exactly one parse_speculation_end on
    // the way out, or later errors would be silently swallowed by parser_report_expects.
    parser.speculating++;
    return parse_speculation{lex_save(), lex_state.error_count};
}

// Ends an attempt, rewinding unless it is kept. False when the lexer reported
// an error meanwhile: the statement then fails where it stands.
static bool parse_speculation_end(const parse_speculation &s, bool keep)
{
    // The count drops before the lexer check, so whatever the caller parses next, including a
    // second pass over the same text, reports its errors again.
    parser.speculating--;
    if (lex_state.error_count != s.errors) return false;
    if (!keep) lex_restore(s.mark);
    return true;
}

// --- Values ---

static syntax_node *parse_range()
{
    // Without ".." the plain expression is returned. The right side is read by recursion, so a ..
    // b .. c becomes a range from a to the range b .. c. For 1 .. 10 step 2 the children are 1, 10
    // and 2; in a chain the innermost range reads `step` first.
    syntax_node *from = parse_expression();
    if (!from || lex_state.token != TOK_DOT_DOT) return from;
    if (!parser_enter()) return parse_fail(from);
    next_token();
    syntax_node *range = parser_node(NODE_RANGE, 3);
    // Attached before the right side is read, so that parse_fail(range) parks the left side too.
    range->children[NODE_LEFT] = from;
    syntax_node *to = parse_range();
    parser_leave();
    if (!to) return parse_fail(range);
    range->children[NODE_RIGHT] = to;
    if (accept_token(TOK_STEP)) {
        syntax_node *step = parse_expression();
        if (!step) return parse_fail(range);
        range->children[NODE_THIRD] = step;
    }
    return range;
}

// "{" item {"," item} "}" as a kind-30 node of its own.
static syntax_node *parse_braced(syntax_node *(*item)())
{
    // The caller has already seen the "{", so it is skipped without a check. At least one item is
    // required, since the loop reads one before it looks for "," or "}". The item parser is passed
    // in because values and tween modes share this syntax.
    next_token();
    syntax_node *list = parser_list(NODE_VALUE_LIST);
    do {
        syntax_node *v = item();
        if (!v) return parse_fail(list);
        node_append_value_list(&list, v);
    } while (accept_token(TOK_COMMA));
    if (!parser_expect(TOK_RBRACE)) return parse_fail(list);
    return list;
}

syntax_node *parse_value()
{
    if (lex_state.token != TOK_LBRACE) return parse_range();
    // Braces may hold braces, so each level is counted against the nesting limit. parser_leave
    // runs only after a successful parser_enter.
    if (!parser_enter()) return nullptr;
    syntax_node *list = parse_braced(parse_value);
    parser_leave();
    return list;
}

syntax_node *parse_value_list()
{
    syntax_node *values = nullptr;
    // On failure the values read so far are in the list and are parked with it.
    return parser_comma_items(&values, parse_value) ? values : parse_fail(values);
}

// --- Declarations ---

struct parse_declared {
    type_id type = TYPE_NONE;
    // Stays -1 until a name is seen, even when the item fails; parse_declaration_statement uses
    // that to tell "type name" from other text.
    int32_t atom = -1; // set once the name is read
};

// Outside speculation, at the type of a declared item: false (reported) when
// the word there names no class and no name follows it, so that it was meant
// as the name, as in int32 a, b.
static bool parse_item_has_type()
{
    // Only an identifier that names no class needs the look-ahead. In `int32 a, b` the second item
    // starts at b, and the token after it is the end of the line and not a name, so b is reported
    // as having no type. In `int32 a, b c` a name follows, so this gives true and parse_type_name
    // deals with the undefined b.
    token_code t = lex_state.token;
    if (parser.speculating || t < TOK_IDENTIFIER || parser_is_class_name(t)) return true;
    // The line is taken before next_token, because reading past the word may move the lexer on to
    // the next line and the message must name the line of the word.
    int32_t line = parser_line(), errors = lex_state.error_count;
    lexer_mark mark = lex_save();
    next_token();
    if (lex_state.error_count != errors) return false; // the lexer has reported
    if (lex_state.token < TOK_IDENTIFIER) {
        parser_error_at(line, "%s(%d) : error: '%ls' has no type: each declared name follows its own type",
                        parser_atom_text(t));
        return false;
    }
    lex_restore(mark);
    return true;
}

// type name {"[" "]"}. Reports (outside speculation) and gives false when the
// text is no such item; an undefined type has been reported by then.
static bool parse_declaration_item(parse_declared *out)
{
    if (!parse_item_has_type()) return false;
    type_id type = parse_type_name();
    // During an attempt an unknown type does not stop the item here. The name after it is still
    // read, so the caller learns that the text has the shape of a declaration.
    if (type == TYPE_UNKNOWN && !parser.speculating) return false;
    if (type == TYPE_NONE || lex_state.token < TOK_IDENTIFIER) {
        parse_error_expects(1, TOK_IDENTIFIER);
        return false;
    }
    // Set before the brackets are read, so an item with a bad dimension still counts as named.
    out->atom = lex_state.token;
    next_token();
    int32_t dims = 0;
    while (lex_state.token == TOK_LBRACKET) {
        next_token();
        if (!parser_expect(TOK_RBRACKET)) return false;
        // Each "[]" pair adds one dimension: `int32 a[][]` gives dims 2. The limit is checked as
        // the pairs are read, so type_make_array gets at most PARSER_MAX_INDICES.
        if (++dims > PARSER_MAX_INDICES) {
            if (!parser.speculating) parser_error("%s(%d) : error: too many array dimensions");
            return false;
        }
    }
    // The type is written last, so an item that failed keeps TYPE_NONE.
    out->type = dims ? type_make_array(type, dims) : type;
    return true;
}

static syntax_node *parse_declaration_node(const parse_declared &d)
{
    syntax_node *node = parser_node(NODE_DECLARATION, 0);
    node->type = d.type;
    node->atom = d.atom;
    return node;
}

// Declares the items as locals; with "=" an assignment of the values to them.
static syntax_node *parse_declarations_rest(const std::vector<parse_declared> &items)
{
    syntax_node *targets = nullptr;
    for (const parse_declared &d : items) {
        syntax_node *node = parse_declaration_node(d);
        // The locals are declared before the values are parsed, so the names in the values are
        // looked up with the new locals already in scope.
        node->symbol = declare_local(d.type, d.atom);
        node_append_sequence(&targets, node);
    }
    if (!accept_token(TOK_ASSIGN)) return parse_statement_end(targets);
    syntax_node *values = parse_value_list();
    if (!values) return parse_fail(targets);
    return parse_statement_end(parse_assignment_node(ASSIGN_SET, targets, values));
}

// declaration {"," declaration} ["=" values] "NL", reporting where the text
// stops being one.
static syntax_node *parse_declaration_list()
{
    // Items are gathered first and declared only once the token after the last one is known to be
    // "=" or "NL". A list that breaks off halfway therefore leaves no locals behind.
    std::vector<parse_declared> items;
    do {
        parse_declared d;
        if (!parse_declaration_item(&d)) return nullptr;
        items.push_back(d);
    } while (accept_token(TOK_COMMA));
    if (lex_state.token != TOK_ASSIGN && lex_state.token != TOK_NL) {
        parse_error_expects(3, TOK_COMMA, TOK_ASSIGN, TOK_NL);
        return nullptr;
    }
    return parse_declarations_rest(items);
}

// With not_this_form the lexer is back at the first token and another form may be tried. With
// failed the statement is over and the caller must not try anything else on the same text.
enum class parse_outcome { not_this_form, failed, parsed };

// A statement that begins like a declaration list is one when its items all
// name known types and "=" or "NL" follows them. Text that reads "type name"
// is a declaration whatever follows (no other statement starts with two
// names), and so is any statement that starts with a type keyword: those are
// parsed again outside speculation, so that the message names what is wrong
// where it is (an undefined type, a name without a type, a missing ",").
static parse_outcome parse_declaration_statement(syntax_node **out)
{
    // `a.b = 1` shows the fall-through: a is read as a type, no name follows, so named stays false
    // and, a being an identifier, the result is not_this_form. `Foo x` with no class Foo has a
    // name, so it is parsed again by parse_declaration_list to report the type.
    token_code first = lex_state.token;
    std::vector<parse_declared> items;
    parse_speculation s = parse_speculate();
    bool ok = true;
    bool named = false;
    do {
        parse_declared d;
        ok = parse_declaration_item(&d);
        // Judged on the first item alone. The list is empty only until that item has been
        // accepted, and a rejected item ends the loop.
        if (items.empty()) named = d.atom >= 0;
        // The mask looks through array dimensions, so an array of an undefined type is rejected as
        // well.
        ok = ok && (d.type & TYPE_ELEMENT_MASK) != TYPE_UNKNOWN;
        if (ok) items.push_back(d);
    } while (ok && accept_token(TOK_COMMA));
    ok = ok && (lex_state.token == TOK_ASSIGN || lex_state.token == TOK_NL);
    // Passing ok as `keep` decides where the lexer stands: after the items when they are good, so
    // parse_declarations_rest goes on from there, or back at the first token for the second pass.
    if (!parse_speculation_end(s, ok)) return parse_outcome::failed;
    if (ok)
        *out = parse_declarations_rest(items);
    else if (named || first < TOK_IDENTIFIER)
        *out = parse_declaration_list();
    else
        return parse_outcome::not_this_form;
    return *out ? parse_outcome::parsed : parse_outcome::failed;
}

syntax_node *parse_local()
{
    // The `local` keyword already settles the form, so the list is parsed directly, with errors
    // reported and no attempt to rewind.
    next_token();
    return parse_declaration_list();
}

// Comma-separated typed items: parameters (type name, kind 17) or result
// types (type, kind 27), each with an optional ":" expression suffix.
static bool parse_typed_items(syntax_node **place, bool named)
{
    // Items are appended to what the place already holds, which is how parameters come after the
    // `self` entry of a method. On failure the finished items stay in the place for the caller to
    // park.
    do {
        if (named && !parse_item_has_type()) return false;
        type_id type = parse_type_name();
        if (type == TYPE_UNKNOWN && !parser.speculating) return false; // reported
        if (type == TYPE_NONE || (named && lex_state.token < TOK_IDENTIFIER)) {
            parse_error_expects(1, TOK_IDENTIFIER);
            return false;
        }
        syntax_node *item = parser_node(named ? NODE_DECLARATION : NODE_RESULT_SLOT, 0);
        item->type = type;
        if (named) {
            item->atom = lex_state.token;
            next_token();
        }
        if (accept_token(TOK_COLON)) {
            // The suffix wraps the item: the operator has the declaration or result slot on its
            // left and the expression on its right. Code that wants the parameter itself has to
            // step through this node, as parse_handler_fits does.
            syntax_node *suffix = parser_node(NODE_OPERATOR, 2);
            suffix->op = OPER_TYPE_SUFFIX;
            suffix->children[NODE_LEFT] = item;
            item = suffix;
            if (!(suffix->children[NODE_RIGHT] = parse_expression())) {
                // The item is not in the list yet, so it must be parked here; the caller cannot
                // reach it.
                parser_discard(item);
                return false;
            }
        }
        node_append_sequence(place, item);
    } while (accept_token(TOK_COMMA));
    return true;
}

// "(" [parameters] ")" after a method or event name.
static bool parse_parameter_list(syntax_node **place)
{
    if (!parser_expect(TOK_LPAREN)) return false;
    // Empty parentheses add nothing to the place.
    if (lex_state.token != TOK_RPAREN && !parse_typed_items(place, true)) return false;
    return parser_expect(TOK_RPAREN);
}

// [[`returns`] result-types], up to "NL" or `is`.
static bool parse_result_types(syntax_node **place)
{
    // After `returns` at least one type must follow. Without the word, the list may be missing
    // altogether, which is recognised by "NL" or `is` coming next.
    if (accept_token(TOK_RETURNS)) return parse_typed_items(place, false);
    if (lex_state.token == TOK_NL || lex_state.token == TOK_IS) return true;
    return parse_typed_items(place, false);
}

static bool parse_typed_names(syntax_node **place)
{
    do {
        parse_declared d;
        if (!parse_declaration_item(&d)) return false;
        // Only nodes are made here; unlike parse_declarations_rest, no local is declared for the
        // names.
        node_append_sequence(place, parse_declaration_node(d));
    } while (accept_token(TOK_COMMA));
    return true;
}

// --- Assignment counts and tween modes ---

// Appends empty entries to a side until it has `count` entries.
static void parse_pad(syntax_node **place, int32_t have, int32_t count)
{
    // A side with one entry may be a bare node, so it is first wrapped in a list to make room for
    // empty entries. With one value and count 3 the result is a list of that value and two nulls.
    // `have` must be the number of entries the side holds now.
    if (have >= count) return;
    if (!*place || (*place)->kind != NODE_LIST) {
        syntax_node *list = parser_list(NODE_LIST);
        if (*place) node_append_sequence(&list, *place);
        *place = list;
    }
    for (; have < count; have++) node_append_sequence(place, nullptr);
}

void check_assignment_counts(syntax_node *assignment)
{
    // Both sides end up with equally many entries. `a, b = 1` pads the values with one null, and
    // `a = 1, 2` pads the targets, so readers must expect null entries on either side.
    syntax_node **targets = &assignment->children[NODE_LEFT];
    syntax_node **values = &assignment->children[NODE_RIGHT];
    int32_t nt = parser_count(*targets, NODE_LIST), nv = parser_count(*values, NODE_LIST);
    if (nv < nt) {
        parse_pad(values, nv, nt);
        // The line is taken as one less than the lexer's, because the "NL" that ends the statement
        // is already the current token when parse_constant calls this.
        error_message("%s(%d) : warning: one or more variables on LHS not assigned a value",
                      parser_file_name(), lex_state.line - 1);
    } else if (nv > nt) {
        parse_pad(targets, nt, nv);
        error_message("%s(%d) : warning: one or more values on RHS discarded", parser_file_name(),
                      lex_state.line - 1);
    }
}

static syntax_node *parse_tween_mode_node(int32_t mode)
{
    syntax_node *node = parser_node(NODE_TWEEN_MODE, 0);
    node->op = mode;
    return node;
}

static void parse_warn_tween_excess()
{
    error_message("%s(%d) : warning: too many tween modes, excess ignored", parser_file_name(),
                  lex_state.line - 1);
}

void fit_tween_modes(syntax_node *timing)
{
    // Afterwards a single time has a single mode node, and a braced list of times has a mode list
    // of the same length. A timing already in that shape is left as it was, so a second call
    // changes nothing. `every` takes no modes.
    if (!timing || timing->kind != NODE_TIMING || timing->op == TIMING_EVERY) return;
    const syntax_node *times = node_right(timing);
    syntax_node *modes = node_third(timing);
    bool mode_list = modes && modes->kind == NODE_VALUE_LIST;
    if (!times || times->kind != NODE_VALUE_LIST) {
        // One time: one mode.
        if (!modes) {
            modes = parse_tween_mode_node(TWEEN_NONE);
        } else if (mode_list) {
            if (modes->count > 1) parse_warn_tween_excess();
            // The first mode is kept and the others are freed, then the list node itself. This
            // relies on node_free leaving a node's children alone, because the first mode stays in
            // use.
            syntax_node *first = modes->count ? modes->children[0] : parse_tween_mode_node(TWEEN_NONE);
            for (int32_t i = 1; i < modes->count; i++) node_free(modes->children[i]);
            node_free(modes);
            modes = first;
        }
        timing->children[NODE_THIRD] = modes;
        return;
    }
    // Missing modes are filled with TWEEN_NONE: three times with `tween linear` become linear,
    // none, none. Two times with three modes lose the third one, with a warning.
    int32_t wanted = times->count;
    syntax_node *list = mode_list ? modes : parser_list(NODE_VALUE_LIST);
    if (modes && !mode_list) node_append_value_list(&list, modes);
    if (list->count > wanted) {
        parse_warn_tween_excess();
        while (list->count > wanted) {
            // The count is lowered before the slot is emptied, so the list never counts an entry
            // that has been freed.
            node_free(list->children[--list->count]);
            list->children[list->count] = nullptr;
        }
    }
    while (list->count < wanted) node_append_value_list(&list, parse_tween_mode_node(TWEEN_NONE));
    timing->children[NODE_THIRD] = list;
}

static syntax_node *parse_tween_mode()
{
    switch (lex_state.token) {
        case TOK_NONE: next_token(); return parse_tween_mode_node(TWEEN_NONE);
        case TOK_LINEAR: next_token(); return parse_tween_mode_node(TWEEN_LINEAR);
        case TOK_BILINEAR: next_token(); return parse_tween_mode_node(TWEEN_BILINEAR);
        default: break;
    }
    if (lex_state.token < TOK_IDENTIFIER) {
        parse_error_expects(4, TOK_NONE, TOK_LINEAR, TOK_BILINEAR, TOK_IDENTIFIER);
        return nullptr;
    }
    // For a named mode, op holds the atom of the identifier, in the same field that holds a TWEEN_
    // constant for the fixed modes.
    syntax_node *node = parse_tween_mode_node(lex_state.token);
    next_token();
    return node;
}

// [timing [tween]] "NL" after a statement; tweens only for assignments.
static syntax_node *parse_timed_statement(syntax_node *statement, bool assignment)
{
    token_code t = lex_state.token;
    // The result is a timing node with the statement on the left, the time on the right and the
    // modes third. When no timing word follows, the statement is returned by itself.
    int32_t mode = t == TOK_AT ? TIMING_AT : t == TOK_IN ? TIMING_IN : t == TOK_EVERY ? TIMING_EVERY : -1;
    if (mode < 0) return parse_statement_end(statement);
    next_token();
    syntax_node *timing = parser_node(NODE_TIMING, 3);
    timing->op = mode;
    timing->children[NODE_LEFT] = statement;
    // `every` takes one expression, while `at` and `in` also take ranges and braced lists, which
    // fit_tween_modes later matches with modes.
    syntax_node *time = mode == TIMING_EVERY ? parse_expression() : parse_value();
    if (!time) return parse_fail(timing);
    timing->children[NODE_RIGHT] = time;
    // After a call or an `every` timing, `tween` is not accepted here and so fails at the "NL"
    // check below.
    if (assignment && mode != TIMING_EVERY) {
        if (accept_token(TOK_TWEEN)) {
            syntax_node *modes =
                lex_state.token == TOK_LBRACE ? parse_braced(parse_tween_mode) : parse_tween_mode();
            if (!modes) return parse_fail(timing);
            timing->children[NODE_THIRD] = modes;
        }
        // The modes are fitted only when the statement ends properly, so a statement about to fail
        // gives its error and no tween warning with it.
        if (lex_state.token == TOK_NL) fit_tween_modes(timing);
    }
    return parse_statement_end(timing);
}

// --- Statements ---

static syntax_node *parse_increment_statement(int32_t oper, syntax_node *chain)
{
    syntax_node *node = parser_node(NODE_OPERATOR, 2);
    node->op = oper;
    // The side shows the order: the operand of a prefix form is on the right, that of a postfix
    // form on the left, matching where it stands in the text.
    node->children[oper == OPER_PRE_DEC || oper == OPER_PRE_INC ? NODE_RIGHT : NODE_LEFT] = chain;
    return parse_statement_end(node);
}

syntax_node *parse_assignment_statement()
{
    token_code t = lex_state.token;
    if (t == TOK_MINUS_MINUS || t == TOK_PLUS_PLUS) {
        next_token();
        syntax_node *chain = parse_member_chain();
        if (!chain) return nullptr;
        return parse_increment_statement(t == TOK_MINUS_MINUS ? OPER_PRE_DEC : OPER_PRE_INC, chain);
    }
    // Everything else starts with a member chain, and what follows decides: "++" or "--", a comma
    // and more targets, an assignment operator, or nothing, which makes the chain a statement of
    // its own, usually a call.
    syntax_node *targets = parse_member_chain();
    if (!targets) return nullptr;
    t = lex_state.token;
    if (t == TOK_MINUS_MINUS || t == TOK_PLUS_PLUS) {
        next_token();
        return parse_increment_statement(t == TOK_MINUS_MINUS ? OPER_POST_DEC : OPER_POST_INC, targets);
    }
    bool several = false;
    while (accept_token(TOK_COMMA)) {
        syntax_node *chain = parse_member_chain();
        if (!chain) return parse_fail(targets);
        node_append_sequence(&targets, chain);
        several = true;
    }
    t = lex_state.token;
    int32_t op = t == TOK_ASSIGN         ? ASSIGN_SET
                 : t == TOK_MINUS_ASSIGN ? ASSIGN_SUB
                 : t == TOK_PLUS_ASSIGN  ? ASSIGN_ADD
                                         : -1;
    if (op < 0) {
        // One chain without an operator may still carry a timing. Several chains joined by commas
        // only make sense as targets, so there an operator is required.
        if (!several) return parse_timed_statement(targets, false);
        parse_error_expects(3, TOK_ASSIGN, TOK_MINUS_ASSIGN, TOK_PLUS_ASSIGN);
        return parse_fail(targets);
    }
    next_token();
    // `x = resume label` takes one identifier and neither further values nor a timing. It is
    // recognised after a plain "=" only; after "+=" or "-=" the text goes to parse_value_list.
    if (op == ASSIGN_SET && lex_state.token == TOK_RESUME) {
        next_token();
        syntax_node *label = parse_identifier();
        if (!label) return parse_fail(targets);
        syntax_node *resume = parser_node(NODE_RESUME, 1);
        resume->children[NODE_LEFT] = label;
        return parse_statement_end(parse_assignment_node(op, targets, resume));
    }
    syntax_node *values = parse_value_list();
    if (!values) return parse_fail(targets);
    return parse_timed_statement(parse_assignment_node(op, targets, values), true);
}

// `absorb` and `public`: a method signature or typed property names, with an
// optional `is` expression.
static syntax_node *parse_declaration_of(int32_t kind)
{
    next_token();
    // The left child holds the property names or the result types, the right the method name, the
    // third the parameters and the fourth the `is` expression. op tells which of the two forms it
    // is.
    syntax_node *node = parser_node(kind, 4);
    if (accept_token(TOK_PROPERTY)) {
        node->op = MODE_PROPERTIES;
        if (!parse_typed_names(&node->children[NODE_LEFT])) return parse_fail(node);
    } else if (accept_token(TOK_METHOD)) {
        node->op = MODE_METHOD;
        if (!(node->children[NODE_RIGHT] = parse_identifier()) ||
            !parse_parameter_list(&node->children[NODE_THIRD]))
            return parse_fail(node);
        if (accept_token(TOK_NOCONSUME)) node->op = MODE_METHOD_NOCONSUME;
        if (lex_state.token != TOK_IS && !parse_result_types(&node->children[NODE_LEFT]))
            return parse_fail(node);
    } else {
        parse_error_expects(2, TOK_PROPERTY, TOK_METHOD);
        return parse_fail(node);
    }
    if (accept_token(TOK_IS) && !(node->children[NODE_FOURTH] = parse_expression())) return parse_fail(node);
    return parse_statement_end(node);
}

syntax_node *parse_absorb()
{
    return parse_declaration_of(NODE_ABSORB);
}
syntax_node *parse_public()
{
    return parse_declaration_of(NODE_PUBLIC);
}

syntax_node *parse_constant()
{
    next_token();
    syntax_node *targets = nullptr;
    do {
        type_id type = parse_type_name();
        if (type == TYPE_NONE || lex_state.token < TOK_IDENTIFIER) {
            parse_error_expects(1, TOK_IDENTIFIER);
            return parse_fail(targets);
        }
        syntax_node *name = parser_node(NODE_CONSTANT_NAME, 0);
        name->type = type;
        name->atom = lex_state.token;
        next_token();
        node_append_sequence(&targets, name);
    } while (accept_token(TOK_COMMA));
    if (!parser_expect(TOK_ASSIGN)) return parse_fail(targets);
    syntax_node *values = parse_value_list();
    if (!values) return parse_fail(targets);
    syntax_node *a = parse_assignment_node(ASSIGN_SET, targets, values);
    // Any other token is reported by parse_statement_end before a constant is declared. Otherwise
    // the "NL" is held as the current token until the constants exist, and only then is the next
    // line's first token read.
    if (lex_state.token != TOK_NL) return parse_statement_end(a);
    // Counted before padding, so `constant int32 a = 1, 2` still counts as one name although its
    // target list grows to two entries.
    bool multiple = parser_count(targets, NODE_LIST) > 1;
    check_assignment_counts(a);
    // Padding may have put a new list in place of either side, so both are read again from the
    // assignment.
    targets = node_left(a);
    values = node_right(a);
    int32_t count = parser_count(targets, NODE_LIST);
    for (int32_t i = 0; i < count; i++) {
        syntax_node *target = parser_entry(targets, NODE_LIST, i);
        syntax_node *value = parser_entry(values, NODE_LIST, i);
        if (!target || (target->type & TYPE_ELEMENT_MASK) == TYPE_UNKNOWN)
            continue; // a padded entry, or a type already reported
        // The first definition in a scope stands; the later value is not looked at.
        if (find_constant_in_scope(target->atom)) {
            parser_warning("%s(%d) : warning: constant '%ls' redefinition, ignored",
                           parser_atom_text(target->atom));
            continue;
        }
        // In a list, a name without a literal value, padded entries included, is passed over and
        // the rest are still declared. With one name the same case is an error. A literal that
        // cannot be converted to the declared type is an error either way.
        if (!parse_is_literal(value) && multiple) continue;
        if (!parse_is_literal(value) || !node_convert_constant(value, target->type)) {
            parser_error("%s(%d) : error: non constant value on RHS");
            return parse_fail(a);
        }
        // The value is stored as 64 bits whatever its type. For a string constant those bits are
        // the pointer to its text, as parser_reset_all shows when it frees it.
        declare_constant(target->atom, target->type, static_cast<int64_t>(value->literal.value));
    }
    next_token();
    return a;
}

syntax_node *parse_define()
{
    next_token();
    type_id parent = parse_type_name();
    if (parent == TYPE_NONE) {
        parse_error_expects(1, TOK_IDENTIFIER);
        return nullptr;
    }
    // The registry keeps the first class of a name: a second one would be
    // made but never found by its name. A built-in class or one this compile
    // defined is refused; a script class of an earlier compile (a source
    // loaded again) is made anew as before.
    const class_record *existing = lex_state.token >= 0 ? find_class_by_name(lex_state.token, true) : nullptr;
    // The check runs while the name is still the current token, before a node or a class is made,
    // so a refusal leaves nothing to undo.
    if (existing && (existing->type_id < TYPE_FIRST_SCRIPT ||
                     std::find(parser.defined_classes.begin(), parser.defined_classes.end(),
                               lex_state.token) != parser.defined_classes.end())) {
        parser_error("%s(%d) : error: class '%ls' is already defined", parser_atom_text(lex_state.token));
        return nullptr;
    }
    syntax_node *name = parse_identifier();
    if (!name) return nullptr;
    syntax_node *node = parser_node(NODE_DEFINE, 3);
    // The declaration on the left pairs the parent's type with the new class's name; the type of
    // the new class itself goes into node->type.
    syntax_node *typed = parser_node(NODE_DECLARATION, 0);
    typed->type = parent;
    typed->atom = name->atom;
    node_free(name);
    node->children[NODE_LEFT] = typed;
    if (!parser_expect(TOK_NL)) return parse_fail(node);
    {
        // The inner block makes the saved state come back before `end define` is read. The class
        // is registered before its body is parsed, so the body can use it by name.
        parse_saved_state saved;
        scope_push();
        class_record *cls = class_new_dynamic(typed->atom);
        parser.defined_classes.push_back(typed->atom);
        set_parent_class(cls->type_id, parent);
        node->type = cls->type_id;
        // The body starts with only the class as its context. Clearing the method and object
        // fields matters because parse_method, parse_event and parse_property decide by them
        // whether they are allowed and what they belong to.
        symbol_state.define_node = node;
        symbol_state.method_node = nullptr;
        parser.instance_node = nullptr;
        parser.property_node = nullptr;
        parser.class_made = false;
        static const int32_t init_atom = atom_intern_name("Init");
        // The body as a whole is registered as the class's Init method, with the define node as
        // its tree.
        declare_method(init_atom, cls->type_id, node);
        syntax_node *self = parse_self_parameter(cls->type_id);
        self->symbol = declare_parameter(cls->type_id, SYMBOL_SELF_NAME);
        node->children[NODE_THIRD] = self;
        symbol_state.self_node = self;
        // Whatever the body adds to this size is taken back afterwards, so the code after the
        // class goes on from the same value as before it.
        int32_t static2 = symbols_static2_size();
        parse_block(&node->children[NODE_RIGHT]);
        symbols_set_static2_size(static2);
        scope_pop();
    }
    return parse_finish_block(node, TOK_DEFINE);
}

// Whether a handler's parameters are the first of the arguments its event
// pushes (none, some or all), in order and each of the same kind (a 4-byte
// integer may be signed or not; an object may be of any class): the event
// pushes as many as the handler names, so any other list would read what
// the event never gave it or another argument than it names. The receiver
// of a class's handler is not counted.
static bool parse_handler_fits(const syntax_node *node, int32_t event)
{
    // For an event that gives an int32 and an object, a handler (self, uint32 a) fits: self is
    // skipped and a matches the first kind. (object o) fails at once, because its first parameter
    // meets the int32. Three parameters besides self fail, as only two are given.
    int32_t kinds[EVENT_MAX_ARGUMENTS];
    int32_t given = event_argument_kinds(event, kinds);
    const syntax_node *list = node_third(node);
    int32_t n = !list ? 0 : list->kind == NODE_LIST ? list->count : 1, taken = 0;
    for (int32_t i = 0; i < n; i++) {
        const syntax_node *p = list->kind == NODE_LIST ? list->children[i] : list;
        while (p && p->kind == NODE_OPERATOR && p->op == OPER_TYPE_SUFFIX) p = node_left(p);
        if (!p) return false;
        if (i == 0 && p->atom == SYMBOL_SELF_NAME) continue;
        if (taken >= given) return false;
        int32_t kind = opcode_kind(p->type), wanted = kinds[taken++];
        // The kind alone does not tell an array of objects from one object, so the dimension bits
        // are tested too.
        bool fits = wanted == KIND_INT32    ? kind == KIND_INT32 || kind == KIND_UINT32
                    : wanted == KIND_OBJECT ? kind == KIND_OBJECT && !(p->type & TYPE_DIMS_MASK)
                                            : kind == wanted;
        if (!fits) return false;
    }
    return true;
}

// Adds a method named like a built-in event to that event's handlers; one
// whose parameters do not fit the event's arguments is not added (warned).
static void parse_bind_event(const symbol_record *method, syntax_node *node, int32_t cls)
{
    // Most of the work depends on two earlier steps: the parameters must already be in the third
    // child for the fit check, and parser.property_node must still be that of the enclosing
    // property block.
    if (!method->built_in_event) return;
    if (!parse_handler_fits(node, event_number(method->built_in_event))) {
        if (!parser.speculating)
            error_message(
                "%s(%d) : warning: handler '%ls' does not take the arguments of its event: it is not "
                "run for the event",
                parser_file_name(), node->line, parser_atom_text(method->name));
        return;
    }
    // Inside a property block the handler is tied to each field the block names: with fields a and
    // b it is added twice, once per field. It then joins the event's own list as well.
    if (cls && parser.property_node)
        for (int32_t i = 0, n = parser_count(parser.property_node, NODE_LIST); i < n; i++)
            if (syntax_node *field = parser_entry(parser.property_node, NODE_LIST, i))
                property_add_handler(field->atom, cls, node);
    event_handler_list_add(method->built_in_event, node, cls);
}

syntax_node *parse_event()
{
    // The class comes from define_node, so an event cannot stand in an object body, nor inside a
    // method.
    if (!symbol_state.define_node || symbol_state.method_node) {
        parser_error("%s(%d) : error: event definitions can only occur inside define statements");
        return nullptr;
    }
    next_token();
    syntax_node *name = parse_identifier();
    if (!name) return nullptr;
    type_id cls = symbol_state.define_node->type;
    syntax_node *node = parser_node(NODE_METHOD, 3);
    node->children[NODE_RIGHT] = name;
    node_append_sequence(&node->children[NODE_THIRD], parse_self_parameter(cls));
    if (!parse_parameter_list(&node->children[NODE_THIRD]) ||
        !parse_result_types(&node->children[NODE_LEFT]) || !parser_expect(TOK_NL))
        return parse_fail(node);
    symbol_record *symbol = declare_method(name->atom, cls, node);
    // Setting script_event is what lets parse_raise accept a call to this symbol.
    symbol->script_event = class_add_event_slot(name->atom, cls, node);
    parse_saved_state saved;
    // An event has no body, so the scope is opened only for declaring the parameters and closed
    // again at once. The statement ends with its own line and needs no `end`.
    scope_push();
    symbol_state.method_node = node;
    declare_parameters(node_third(node));
    symbol->result_size = type_list_size(node_left(node));
    scope_pop();
    return node;
}

// Calls on an object resolve to a registered method of its class chain
// before the script methods bound to its class, so a method of a class or
// object named like a registered method is only reached from inside its own
// body. Said where it is declared; the compile goes on. Not said when that
// registered method runs the script methods of its name (play and stop).
static void parse_warn_hidden_method(const syntax_node *node, int32_t name, type_id cls)
{
    // During an attempt the lookup is skipped, which also keeps the warning from being printed for
    // text that may be parsed again.
    const method_descriptor *hiding = parser.speculating ? nullptr : find_method(name, cls);
    if (!hiding || object_method_runs_script_methods(hiding)) return;
    error_message(
        "%s(%d) : warning: method '%ls' of class '%ls' is hidden by the built-in method of the same name",
        parser_file_name(), node->line, parser_atom_text(name), wstring_chars(type_name(cls)));
}

syntax_node *parse_method()
{
    if (symbol_state.method_node) {
        parser_error("%s(%d) : error: defining methods inside methods is not supported");
        return nullptr;
    }
    next_token();
    syntax_node *name = parse_identifier();
    if (!name) return nullptr;
    syntax_node *outer_self = symbol_state.self_node;
    // Must come before the type is read: an object's first method gives it a class of its own and
    // changes the type in self_node. Without an enclosing self the method belongs to no class and
    // gets TYPE_NONE.
    if (outer_self) instance_make_class();
    type_id cls = outer_self ? symbol_state.self_node->type : TYPE_NONE;
    syntax_node *node = parser_node(NODE_METHOD, 4);
    node->op = MODE_METHOD;
    node->children[NODE_RIGHT] = name;
    syntax_node *self = outer_self ? parse_self_parameter(cls) : nullptr;
    if (self) node_append_sequence(&node->children[NODE_THIRD], self);
    if (!parse_parameter_list(&node->children[NODE_THIRD])) return parse_fail(node);
    if (accept_token(TOK_NOCONSUME)) node->op = MODE_METHOD_NOCONSUME;
    if (!parse_result_types(&node->children[NODE_LEFT]) || !parser_expect(TOK_NL)) return parse_fail(node);
    // Declared before the body is parsed, so that the body can call its own method.
    symbol_record *symbol = declare_method(name->atom, cls, node);
    if (outer_self) parse_warn_hidden_method(node, name->atom, cls);
    {
        parse_saved_state saved;
        scope_push();
        symbol_state.method_node = node;
        // This runs first because sharing the member tree below needs the symbol of the new self.
        declare_parameters(node_third(node));
        if (self) {
            // Members of the object the method belongs to are found from its self.
            if (self->symbol && outer_self->symbol)
                self->symbol->member_tree = outer_self->symbol->member_tree;
            symbol_state.self_node = self;
        }
        // The result size is known before the body is read, so a recursive call in it sees the
        // final value.
        symbol->result_size = type_list_size(node_left(node));
        if (outer_self) class_bind_handler(name->atom, cls, node);
        parse_bind_event(symbol, node, cls);
        parse_block(&node->children[NODE_FOURTH]);
        scope_pop();
    }
    return parse_finish_block(node, TOK_METHOD);
}

void instance_make_class()
{
    // Objects start out with their declared class and get one of their own only when the body adds
    // a method or property. class_made makes later calls do nothing, so each such statement can
    // call this freely. Inside a define the class exists already.
    if (symbol_state.define_node || parser.class_made || !parser.instance_node) return;
    syntax_node *typed = node_left(parser.instance_node);
    if (!typed) return;
    type_id declared = typed->type;
    bool array = type_is_array(declared);
    // Named like its declared class (a name the by-name index already holds),
    // so that no script name ever finds the hidden class.
    int32_t name = class_name(array ? TYPE_ARRAY : declared);
    class_record *cls = class_new_dynamic(name >= 0 ? name : atom_intern_name("INSTANCE"));
    cls->flags |= CLASS_HIDDEN;
    // An array type has no class to inherit from directly, so the parent is TYPE_ARRAY and the
    // element type and dimension count are copied from the declared type, which is about to be
    // replaced.
    if (array) {
        set_parent_class(cls->type_id, TYPE_ARRAY);
        cls->array_element_type = array_type_element(declared);
        cls->array_dimensions = array_type_dims(declared);
    } else {
        set_parent_class(cls->type_id, declared);
    }
    // The declaration, its variable and the current self must all carry the new type, or methods
    // and fields would be added to the declared class and shared by its other objects.
    typed->type = cls->type_id;
    if (typed->symbol) typed->symbol->type = cls->type_id;
    if (symbol_state.self_node) symbol_state.self_node->type = cls->type_id;
    parser.class_made = true;
}

syntax_node *parse_instance()
{
    next_token();
    parse_declared d;
    if (!parse_declaration_item(&d)) return nullptr;
    syntax_node *typed = parse_declaration_node(d);
    syntax_node *node = parser_node(NODE_INSTANCE, 2);
    node->op = INSTANCE_MODE;
    node->children[NODE_LEFT] = typed;
    if (!parser_expect(TOK_NL)) return parse_fail(node);
    // The variable is declared once the header line is complete and before the body, so the body
    // can refer to the object by name.
    symbol_record *variable = declare_variable(d.atom, d.type);
    typed->symbol = variable;
    // Every object with a body has a member tree for what the body declares.
    if (!variable->member_tree) variable->member_tree = symbol_node_new(d.atom, variable);
    {
        parse_saved_state saved;
        // Self is the object's own declaration, which is how members in the body are found.
        // Clearing define_node keeps an object placed inside a class from adding its methods to
        // that class.
        symbol_state.self_node = typed;
        symbol_state.define_node = nullptr;
        parser.instance_node = node;
        parser.class_made = false;
        parser.property_node = nullptr;
        parse_block(&node->children[NODE_RIGHT]);
    }
    return parse_finish_block(node, TOK_INSTANCE);
}

syntax_node *parse_property()
{
    if ((!symbol_state.define_node && !parser.instance_node) || symbol_state.method_node ||
        !symbol_state.self_node) {
        parser_error("%s(%d) : error: property statement must be inside define or object statement");
        return nullptr;
    }
    // The fields go into self->type, so the object's own class has to exist before the first
    // class_add_field call.
    instance_make_class();
    int32_t line = parser_line();
    next_token();
    syntax_node *self = symbol_state.self_node;
    syntax_node *fields = nullptr;
    do {
        parse_declared d;
        if (!parse_declaration_item(&d)) return parse_fail(fields);
        syntax_node *field = parser_node(NODE_FIELD_ACCESS, 0);
        field->atom = d.atom;
        field->type = d.type;
        field->symbol = self->symbol;
        // The result of class_add_field travels in the literal's value. It is widened as a signed
        // number first, so a negative result keeps its sign in the 64 bits.
        field->literal.value = static_cast<uint64_t>(int64_t(class_add_field(d.atom, self->type, d.type)));
        node_append_sequence(&fields, field);
    } while (accept_token(TOK_COMMA));
    // With "=" the statement is a plain assignment to the new fields and ends on its line; without
    // it a block must follow.
    if (accept_token(TOK_ASSIGN)) {
        syntax_node *values = parse_value_list();
        if (!values) return parse_fail(fields);
        return parse_statement_end(parse_assignment_node(ASSIGN_SET, fields, values));
    }
    syntax_node *block = parser_node(NODE_PROPERTY_BLOCK, 2);
    block->op = PROPERTY_BLOCK_MODE;
    block->children[NODE_LEFT] = fields;
    if (!parser_expect(TOK_NL)) return parse_fail(block);
    {
        parse_saved_state saved;
        // While this is set, parse_bind_event ties the event handlers found in the block to these
        // fields.
        parser.property_node = fields;
        parse_block(&block->children[NODE_RIGHT]);
    }
    if (lex_state.token == TOK_END) {
        next_token();
        if (lex_state.token == TOK_PROPERTY || lex_state.token == TOK_NL) {
            // A bare `end` closes the property too. Anything else after `end`, such as `define`,
            // belongs to the enclosing body and leads to the error below.
            accept_token(TOK_PROPERTY);
            return parse_statement_end(block);
        }
    }
    // Without `end property` the `end` met closes the enclosing body: the
    // property was meant to have a value.
    if (lex_state.error_count == 0)
        parser_error_at(line,
                        "%s(%d) : error: property '%ls' has no value and its block has no 'end property'",
                        parser_atom_text(parser_entry(fields, NODE_LIST, 0)->atom));
    return parse_fail(block);
}

// [`else` "NL" block]; false when the "NL" is missing.
static bool parse_else_block(syntax_node **place)
{
    if (!accept_token(TOK_ELSE)) return true;
    if (!parser_expect(TOK_NL)) return false;
    parse_block(place);
    return true;
}

syntax_node *parse_if()
{
    next_token();
    syntax_node *node = parser_node(NODE_IF, 3);
    // Each `elseif` becomes an if node in the third child of the one before: if a, elseif b, else
    // gives a node for a whose third child is the node for b, whose third child is the else block.
    // A single `end if` closes the whole chain.
    syntax_node *current = node;
    int32_t chained = 0;
    bool ok = true;
    for (;;) {
        ok = (current->children[NODE_LEFT] = parse_expression()) && parser_expect(TOK_NL);
        if (!ok) break;
        parse_block(&current->children[NODE_RIGHT]);
        if (lex_state.token != TOK_ELSEIF) break;
        // Each elseif nests one level deeper in the tree.
        if (!(ok = parser_enter())) break;
        chained++;
        next_token();
        syntax_node *next = parser_node(NODE_IF, 3);
        current->children[NODE_THIRD] = next;
        current = next;
    }
    // The levels entered for the chain are given back together, on failure as well. A parser_enter
    // that failed was not counted, so the depth returns to its starting value.
    parser.depth -= chained;
    if (!ok) return parse_fail(node);
    // `current` is the last node of the chain here, so the else block belongs to the innermost
    // condition.
    if (!parse_else_block(&current->children[NODE_THIRD])) return parse_fail(node);
    return parse_finish_block(node, TOK_IF);
}

static void parse_skip_blank_lines()
{
    while (lex_state.token == TOK_NL) next_token();
}

syntax_node *parse_switch()
{
    next_token();
    syntax_node *node = parser_node(NODE_SWITCH, 3);
    if (!(node->children[NODE_LEFT] = parse_expression()) || !parser_expect(TOK_NL)) return parse_fail(node);
    // Made up front so that the right child is a list even with one case or none.
    node->children[NODE_RIGHT] = parser_list(NODE_LIST);
    for (parse_skip_blank_lines(); accept_token(TOK_CASE); parse_skip_blank_lines()) {
        syntax_node *c = parser_node(NODE_CASE, 2);
        // Appended while still empty, so that a failure in its values or block parks it along with
        // the switch.
        node_append_sequence(&node->children[NODE_RIGHT], c);
        if (!(c->children[NODE_LEFT] = parse_value_list()) || !parser_expect(TOK_NL)) return parse_fail(node);
        parse_block(&c->children[NODE_RIGHT]);
    }
    if (!parse_else_block(&node->children[NODE_THIRD])) return parse_fail(node);
    return parse_finish_block(node, TOK_SWITCH);
}

// Looks ahead, token by token and binding nothing, for a member chain
// followed by "=": [.] name {( ... ) | [ ... ]} {. name ...} "=".
static bool parse_scan_chain_assignment()
{
    // Run this inside an attempt only: it consumes tokens as it goes and leaves the rewinding to
    // parse_loop.
    accept_token(TOK_DOT);
    for (;;) {
        token_code t = lex_state.token;
        if (t < TOK_IDENTIFIER && t != TOK_SELF && t != TOK_PARENT) return false;
        next_token();
        while (lex_state.token == TOK_LPAREN || lex_state.token == TOK_LBRACKET) {
            // Round and square brackets share one counter, so the scan only finds the end of the
            // group and does not check that the kinds match. In a[f(1)] the count goes 1, 2, 1, 0.
            // The end of the line inside brackets makes the answer false.
            int32_t open = 0;
            do {
                t = lex_state.token;
                if (t == TOK_LPAREN || t == TOK_LBRACKET)
                    open++;
                else if (t == TOK_RPAREN || t == TOK_RBRACKET)
                    open--;
                else if (t == TOK_NL || t == TOK_EOF || t == TOK_ERR)
                    return false;
                next_token();
            } while (open > 0);
        }
        // After a name and its brackets, a dot continues the chain; otherwise the answer is
        // whether "=" comes next. `a.b[1] = 3` gives true, `a.b < 3` false.
        if (!accept_token(TOK_DOT)) return lex_state.token == TOK_ASSIGN;
    }
}

syntax_node *parse_loop()
{
    // The left child is the variable or the condition, the right the values, the third the body
    // and the fourth the condition after `end loop`.
    syntax_node *node = parser_node(NODE_LOOP, 4);
    // Form 1: a new typed variable "=" value.
    parse_speculation s = parse_speculate();
    // `loop` itself is skipped inside the attempt, so rewinding goes back to it and each later
    // form has to skip it again.
    next_token();
    parse_declared d;
    bool item = parse_declaration_item(&d) && lex_state.token == TOK_ASSIGN;
    bool typed = item && (d.type & TYPE_ELEMENT_MASK) != TYPE_UNKNOWN;
    if (!parse_speculation_end(s, typed)) return parse_fail(node);
    if (item && !typed) {
        // Two names before "=": the first is a type, and no class has its name.
        next_token();
        // Read once more outside the attempt just for its message about the undefined type.
        parse_type_name();
        return parse_fail(node);
    }
    // Form 2: an existing variable (a member chain) "=" value.
    bool chain = false;
    if (!typed) {
        s = parse_speculate();
        next_token();
        chain = parse_scan_chain_assignment();
        if (!parse_speculation_end(s, false)) return parse_fail(node);
        next_token();
    }
    // This scope holds the loop variable; the body opens another inside it. It is closed below
    // whether or not the header parsed, and before the condition after `end loop` is read, so that
    // condition is not looked up in it.
    scope_push();
    bool ok = true;
    if (typed) {
        node->op = LOOP_TYPED_OVER_VALUES;
        syntax_node *variable = parse_declaration_node(d);
        variable->symbol = declare_local(d.type, d.atom);
        node->children[NODE_LEFT] = variable;
    } else if (chain) {
        node->op = LOOP_OVER_VALUES;
        ok = (node->children[NODE_LEFT] = parse_member_chain()) != nullptr;
    } else {
        node->op = LOOP_CONDITION;
        // `loop` alone on its line is allowed and leaves the left child null.
        if (lex_state.token != TOK_NL) ok = (node->children[NODE_LEFT] = parse_expression()) != nullptr;
    }
    if (ok && node->op != LOOP_CONDITION)
        ok = parser_expect(TOK_ASSIGN) && (node->children[NODE_RIGHT] = parse_value());
    ok = ok && parser_expect(TOK_NL);
    if (ok) parse_block(&node->children[NODE_THIRD]);
    scope_pop();
    // end [loop] [condition] "NL"
    if (!ok || !parser_expect(TOK_END)) return parse_fail(node);
    accept_token(TOK_LOOP);
    if (lex_state.token != TOK_NL && !(node->children[NODE_FOURTH] = parse_expression()))
        return parse_fail(node);
    return parse_statement_end(node);
}

syntax_node *parse_with()
{
    next_token();
    if (!parser_enter_block()) return nullptr;
    scope_push();
    // There is no node for the statement itself: the result is a list of assignments to the new
    // names followed by the statements of the body.
    syntax_node *list = parser_list(NODE_LIST);
    bool ok = true;
    do {
        syntax_node *chain = parse_member_chain();
        if (!chain) {
            ok = false;
            break;
        }
        syntax_node *local = parser_node(NODE_DECLARATION, 0);
        // Appended before the name is known, so a missing name parks the chain with the list. The
        // declaration is filled in afterwards through `local`.
        node_append_sequence(&list, parse_assignment_node(ASSIGN_SET, local, chain));
        accept_token(TOK_AS);
        if (lex_state.token < TOK_IDENTIFIER) {
            parse_error_expects(1, TOK_IDENTIFIER);
            ok = false;
            break;
        }
        local->atom = lex_state.token;
        // The new name takes the type of the chain it stands for. As it is declared at once, the
        // next chain in the same `with` can start from it.
        local->type = chain->type;
        local->symbol = declare_local(local->type, local->atom);
        next_token();
    } while (accept_token(TOK_COMMA));
    ok = ok && parser_expect(TOK_NL);
    // The list is parsed directly and not through parse_block, because the block level and the
    // scope are already open and the new names live in them.
    if (ok) parse_statement_list(&list);
    scope_pop();
    parser_leave_block();
    if (!ok || lex_state.error_count != 0) return parse_fail(list);
    return parse_finish_block(list, TOK_WITH);
}

syntax_node *parse_include()
{
    next_token();
    syntax_node *path = parse_expression();
    if (!path) return nullptr;
    if (!parse_is_literal(path) || !node_convert_constant(path, TYPE_STRING)) {
        parser_error("%s(%d) : error: non constant string value on RHS");
        return parse_fail(path);
    }
    // The "NL" stays current while the hook works and is passed only when a tree came back. That
    // tree takes the place of the include statement; a null result ends the list.
    if (lex_state.token != TOK_NL) return parse_statement_end(path);
    syntax_node *root = nullptr;
    if (parser_include_hook)
        root = parser_include_hook(path->literal.text);
    else
        parser_error("%s(%d) : error: file '%ls' not found", wstring_chars(path->literal.text));
    // Freed after the hook and the message, as both use its text.
    node_free(path);
    if (root) next_token();
    return root;
}

syntax_node *parse_raise()
{
    next_token();
    // The old flag is put back afterwards, also when the chain fails, so the flag covers exactly
    // this chain.
    bool raising = symbol_state.raising;
    symbol_state.raising = true;
    syntax_node *chain = parse_member_chain();
    symbol_state.raising = raising;
    if (!chain) return nullptr;
    const symbol_record *s = chain->kind == NODE_CALL ? chain->symbol : nullptr;
    // Only a call whose method was declared by parse_event has script_event set; ordinary methods
    // and other expressions are refused.
    if (!s || s->kind != SYMBOL_METHOD || !s->script_event) {
        parser_error("%s(%d) : error: can only raise events");
        return parse_fail(chain);
    }
    chain->op = CALL_RAISE;
    return parse_statement_end(chain);
}

syntax_node *parse_return()
{
    next_token();
    const syntax_node *method = symbol_state.method_node;
    // The error is reported but the values are still parsed, so the lexer ends up past the
    // statement.
    if (!method) parser_error("%s(%d) : error: return statement must be inside method definition");
    syntax_node *node = parser_node(NODE_RETURN, 1);
    if (lex_state.token != TOK_NL && !(node->children[NODE_LEFT] = parse_value_list()))
        return parse_fail(node);
    // The count is checked only when the line ends where it should, and only for too many values.
    // Two values in a method with one result type give the warning.
    if (method && lex_state.token == TOK_NL) {
        int32_t values = parser_count(node_left(node), NODE_LIST);
        int32_t results = parser_count(node_left(method), NODE_LIST);
        if (values > results)
            parser_warning("%s(%d) : warning: too many return values for method '%ls'",
                           parser_atom_text(node_right(method)->atom));
    }
    return parse_statement_end(node);
}

syntax_node *parse_package()
{
    next_token();
    syntax_node *node = parser_node(NODE_PACKAGE, 2);
    if (!(node->children[NODE_LEFT] = parse_identifier()) || !parser_expect(TOK_NL)) return parse_fail(node);
    parse_block(&node->children[NODE_RIGHT]);
    return parse_finish_block(node, TOK_PACKAGE);
}

syntax_node *parse_permission()
{
    next_token();
    syntax_node *node = parser_node(NODE_PERMISSION, 3);
    // The two words may alternate and repeat: `allow a deny b allow c` collects a and c on the
    // left and b on the right.
    while (lex_state.token == TOK_ALLOW || lex_state.token == TOK_DENY) {
        syntax_node **names = &node->children[lex_state.token == TOK_ALLOW ? NODE_LEFT : NODE_RIGHT];
        next_token();
        if (!parser_comma_items(names, parse_identifier)) return parse_fail(node);
    }
    if (!parser_expect(TOK_NL)) return parse_fail(node);
    parse_block(&node->children[NODE_THIRD]);
    return parse_finish_block(node, TOK_PERMISSION);
}

static syntax_node *parse_exitloop()
{
    next_token();
    return parse_statement_end(parser_node(NODE_EXITLOOP, 0));
}

// `label` name, `resume` chain and `yield` [values]: one child on the left.
static syntax_node *parse_one_child(int32_t kind, syntax_node *(*child)(), bool optional)
{
    next_token();
    syntax_node *node = parser_node(kind, 1);
    // Only an optional child may be missing, and then the left child stays null.
    if ((!optional || lex_state.token != TOK_NL) && !(node->children[NODE_LEFT] = child()))
        return parse_fail(node);
    return parse_statement_end(node);
}

static syntax_node *parse_label()
{
    return parse_one_child(NODE_LABEL, parse_identifier, false);
}
static syntax_node *parse_resume()
{
    return parse_one_child(NODE_RESUME, parse_member_chain, false);
}
static syntax_node *parse_yield()
{
    return parse_one_child(NODE_YIELD, parse_value_list, true);
}

struct parse_statement_form {
    token_code token;
    syntax_node *(*parse)();
};

static constexpr parse_statement_form parse_statement_forms[] = {
    {TOK_MINUS_MINUS, parse_assignment_statement},
    {TOK_PLUS_PLUS, parse_assignment_statement},
    {TOK_DOT, parse_assignment_statement},
    {TOK_ABSORB, parse_absorb},
    {TOK_CONSTANT, parse_constant},
    {TOK_DEFINE, parse_define},
    {TOK_EVENT, parse_event},
    {TOK_EXITLOOP, parse_exitloop},
    {TOK_IF, parse_if},
    {TOK_INCLUDE, parse_include},
    {TOK_INSTANCE, parse_instance},
    {TOK_LABEL, parse_label},
    {TOK_LOCAL, parse_local},
    {TOK_LOOP, parse_loop},
    {TOK_METHOD, parse_method},
    {TOK_PACKAGE, parse_package},
    {TOK_PERMISSION, parse_permission},
    {TOK_PROPERTY, parse_property},
    {TOK_PUBLIC, parse_public},
    {TOK_RAISE, parse_raise},
    {TOK_RESUME, parse_resume},
    {TOK_RETURN, parse_return},
    {TOK_SWITCH, parse_switch},
    {TOK_WITH, parse_with},
    {TOK_YIELD, parse_yield},
};

// The forms by their first token, made from the list above: every
// statement looks its form up.
struct parse_statement_table {
    // Indexed by token code; a token that starts no statement has a null entry.
    syntax_node *(*parse[TOKEN_FIXED_COUNT])();
};
static constexpr parse_statement_table parse_make_statement_table()
{
    parse_statement_table t{};
    // This is evaluated at compile time, so a form whose token lies outside the fixed range would
    // stop the build.
    for (const parse_statement_form &form : parse_statement_forms) t.parse[form.token] = form.parse;
    return t;
}
static constexpr parse_statement_table parse_statement_parsers = parse_make_statement_table();

static syntax_node *parse_statement_form_of(token_code t)
{
    // Type keywords are fixed tokens and so need the class lookup. They are tried as declarations
    // before the table is looked at.
    if (t >= TOK_IDENTIFIER || (t > TOK_NL && find_class_by_name(t, false))) {
        syntax_node *declaration = nullptr;
        parse_outcome outcome = parse_declaration_statement(&declaration);
        // A failed declaration gives null here, just as the end of a list does; callers tell the
        // two apart by the error count.
        if (outcome != parse_outcome::not_this_form) return declaration;
    }
    if (t >= TOK_IDENTIFIER) return parse_assignment_statement();
    if (t >= 0 && t < TOKEN_FIXED_COUNT && parse_statement_parsers.parse[t])
        return parse_statement_parsers.parse[t]();
    return nullptr; // `end`, `else`, `case`, "EOF", `self`, ...: the list ends
}

syntax_node *parse_statement()
{
    parse_skip_blank_lines();
    // Statements contain blocks that contain statements, so each level is counted to bound the
    // recursion. Too deep a nesting ends the list.
    if (!parser_enter()) return nullptr;
    syntax_node *statement = parse_statement_form_of(lex_state.token);
    parser_leave();
    return statement;
}

bool parse_statement_list(syntax_node **place)
{
    while (syntax_node *statement = parse_statement()) node_append_sequence(place, statement);
    // The token that stopped the list is left unread. Whoever opened the list has to check that it
    // is the one expected.
    return lex_state.error_count == 0;
}

bool parse_block(syntax_node **place)
{
    // When the block limit is hit no scope has been opened yet, so nothing is undone. An empty
    // block leaves the place as it was.
    if (!parser_enter_block()) return false;
    scope_push();
    bool ok = parse_statement_list(place);
    scope_pop();
    parser_leave_block();
    return ok;
}

bool parse_program(syntax_node **place)
{
    // Unlike parse_block this opens no scope, so top-level declarations go into whatever scope the
    // caller has open.
    parse_statement_list(place);
    // A list that stops short of the end of the text must not pass for the
    // whole file.
    if (lex_state.token != TOK_EOF)
        parse_error_expects(24, TOK_ABSORB, TOK_CONSTANT, TOK_DEFINE, TOK_DOT, TOK_EVENT, TOK_EXITLOOP,
                            TOK_IDENTIFIER, TOK_IF, TOK_INCLUDE, TOK_LABEL, TOK_LOCAL, TOK_LOOP, TOK_METHOD,
                            TOK_INSTANCE, TOK_PACKAGE, TOK_PERMISSION, TOK_PROPERTY, TOK_PUBLIC, TOK_RAISE,
                            TOK_RESUME, TOK_RETURN, TOK_SWITCH, TOK_WITH, TOK_YIELD);
    return lex_state.error_count == 0;
}

// --- Throw-away compiles ---

static std::unordered_set<symbol_record *> parser_baseline_symbols;
// Script classes below this id are either part of the baseline or were emptied by an earlier
// reset.
static int32_t parser_next_class_to_empty = TYPE_FIRST_SCRIPT;

template <typename F>
static void parser_each_chained_symbol(F f)
{
    // The next link is read after f returns, so f must not free the symbol it is given;
    // parser_reset_all only collects here and frees later.
    for (int32_t id = 0, n = atom_count(); id < n; id++)
        if (atom_record *a = atom_record_of(id))
            for (symbol_record *s = a->symbols; s; s = s->next_of_same_name) f(s);
}

void parser_mark_baseline()
{
    // Whatever is chained now survives later resets. If this were never called, the set would be
    // empty and a reset would free every chained symbol.
    parser_baseline_symbols.clear();
    parser_each_chained_symbol([](symbol_record *s) { parser_baseline_symbols.insert(s); });
    // Class ids are taken to be consecutive: the first id without a class marks where the
    // throw-away classes will begin.
    int32_t id = TYPE_FIRST_SCRIPT;
    while (find_class(id)) id++;
    parser_next_class_to_empty = id;
}

// Drops what compiles attached to a script class: fields with their handler
// bindings, event slots, handler bindings and the member tree's entries (the
// registry allocates those records zeroed on the heap).
static void parser_empty_class(class_record *c)
{
    // The class record itself is kept, so its id stays taken and the scan over consecutive ids
    // still works. In each loop the next link is saved before the record is freed.
    while (property_descriptor *p = c->properties) {
        c->properties = p->next;
        while (property_handler_binding *b = p->handlers) {
            p->handlers = b->next;
            free(b);
        }
        free(p);
    }
    while (script_event_slot *s = c->event_slots) {
        c->event_slots = s->next;
        free(s);
    }
    while (script_handler_binding *b = c->handler_bindings) {
        c->handler_bindings = b->next;
        free(b);
    }
    if (c->symbol_node) c->symbol_node->first_child = nullptr;
    c->script_initializer = nullptr;
    classes_note_change();
}

// Symbols the tree's nodes are bound to (iterative: trees may be deep).
static void parser_collect_node_symbols(syntax_node *root, std::unordered_set<symbol_record *> *out)
{
    // A node can be reached more than once, from the root and from the parked list, so visited
    // nodes are remembered. All slots are walked, and empty ones are skipped.
    std::unordered_set<syntax_node *> seen;
    std::vector<syntax_node *> pending;
    if (root) pending.push_back(root);
    for (syntax_node *n : parser_parked) pending.push_back(n);
    while (!pending.empty()) {
        syntax_node *n = pending.back();
        pending.pop_back();
        if (!seen.insert(n).second) continue;
        if (n->symbol && !parser_baseline_symbols.count(n->symbol)) out->insert(n->symbol);
        for (int32_t i = 0; i < n->slots; i++)
            if (n->children[i]) pending.push_back(n->children[i]);
    }
}

void parser_reset_all(syntax_node *root)
{
    while (scope_current()) scope_pop();
    symbols_report_unresolved();
    // A set, because one symbol may be found by its atom, through a node and in the kept list, and
    // must be freed once.
    std::unordered_set<symbol_record *> doomed;
    parser_each_chained_symbol([&](symbol_record *s) {
        if (!parser_baseline_symbols.count(s)) doomed.insert(s);
    });
    // This must happen before parser_free_tree, as it reads the symbols from the nodes, parked
    // ones included.
    parser_collect_node_symbols(root, &doomed);
    for (symbol_record *s : parser_made_symbols) doomed.insert(s);
    parser_made_symbols.clear();
    int32_t id = parser_next_class_to_empty;
    for (; class_record *c = find_class(id); id++) parser_empty_class(c);
    // Moved past the classes just emptied, so the next reset starts with those of the next
    // compile.
    parser_next_class_to_empty = id;
    for (symbol_record *s : doomed) {
        // A string constant owns a copy of its text.
        if (s->kind == SYMBOL_CONSTANT && s->type == TYPE_STRING)
            wstring_free(reinterpret_cast<wstring *>(static_cast<uintptr_t>(s->value)));
        symbol_free(s);
    }
    // The nodes go after the symbols: the tree was needed to find the symbols, and nothing after
    // this point reads it.
    parser_free_tree(root);
    symbols_reset_globals();
    symbol_state = symbol_parse_state{};
    parser_reset();
    // Cleared so that the next compile can report again; parser_report_expects stays silent while
    // the count is not zero.
    lex_state.error_count = 0;
}
