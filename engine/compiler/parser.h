// The recursive-descent parser: expressions (operator levels with constant
// folding, unary and increment operators, primaries, member chains) and
// declarations and statements. It pulls tokens from the lexer, binds names
// through the symbol layer as it goes and builds the syntax tree.
//
// Nodes dropped on an error path are never freed at once: the unresolved list
// and symbols may still point into them. They are parked instead and freed
// together with the tree by parser_free_tree (or kept, like the symbols, for
// the life of the program).
#pragma once
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"

#include <cstdint>
#include <vector>

// Nesting bound: parentheses, prefix operators, operator nodes built in one
// chain, braced lists, ranges, blocks, elseif chains, call chains and pending
// increments all count one level each. Beyond it the compile reports
// "%s(%d) : error: nesting too deep" once, so hostile sources cannot exhaust
// the machine stack here or in the later recursive passes.
constexpr int32_t PARSER_MAX_DEPTH = 1000;
// Nested blocks (each a scope): every scope that closes walks the list of
// names still unresolved, once per open scope, so deep block nesting costs
// far more than deep expressions; real scripts nest blocks a few levels.
constexpr int32_t PARSER_MAX_BLOCK_DEPTH = 128;
// Indices of one name, and "[]" pairs after a declared type.
constexpr int32_t PARSER_MAX_INDICES = 63;

// Parser state beside symbol_state (self, method, define nodes, raise flag).
struct parser_state {
    syntax_node *property_node;  // field nodes of the open property block, or null
    syntax_node *instance_node;  // the `instance` whose body is being parsed, or null
    bool class_made;             // instance_make_class gave that body its own class
    int32_t speculating;         // > 0 while a speculative attempt runs
    syntax_node *pending_head;   // newest increment node of the current expression
    syntax_node **pending_place; // link of the oldest one, filled with the expression
    int32_t pending_count;
    int32_t depth;                        // nesting levels in use
    int32_t blocks;                       // nested blocks open
    bool depth_reported;                  // "nesting too deep" reported in this compile
    std::vector<int32_t> defined_classes; // names of the classes this compile defined
};
extern parser_state parser;

// Compiles an `include`d file in place (the compile driver's compile_file with
// no flag); gives its root node, or null. Without a hook every include
// reports "file '%ls' not found".
typedef syntax_node *(*parser_include_fn)(const wstring *path);
extern parser_include_fn parser_include_hook;

// Installs the parser's "expects" reporter as the lexer's (speculative parses
// stay silent). Safe to call again.
void parser_init();
// Clears the parser state for a compile that is not nested in another one
// (an include parses on in the includer's state). The symbol layer's parse
// state is the compile driver's: flag 4 resets it.
void parser_reset();

// --- Expressions ---

syntax_node *parse_expression();
syntax_node *parse_or();
syntax_node *parse_not();
syntax_node *parse_logical_or();
syntax_node *parse_unary();
syntax_node *parse_postfix_increment();
syntax_node *parse_primary();
syntax_node *parse_member_chain();
syntax_node *parse_call(syntax_node *receiver);
syntax_node *parse_indexed_name();
syntax_node *parse_identifier();
type_id parse_type_name();

// --- Declarations and statements ---

// A value: a braced list (kind 30, always a node of its own) or a range
// (kind 24; from .. to [step s], a further ".." nesting in the "to" side) or
// an expression.
syntax_node *parse_value();
// Comma-separated values: one value alone, or a kind-15 list.
syntax_node *parse_value_list();

// Appends statements to the place until a statement parser gives null; true
// when the compile's error count is 0.
bool parse_statement_list(syntax_node **place);
// parse_statement_list inside a new scope.
bool parse_block(syntax_node **place);
// The top-level statement list of a file or string: as parse_statement_list,
// and when it stops at anything but "EOF" the "expects" message with the 24
// statement-start tokens is reported (silent after an earlier error).
bool parse_program(syntax_node **place);
syntax_node *parse_statement();
// The "expects" report: count token codes follow (107 meaning an identifier).
void parse_error_expects(int32_t count, ...);

syntax_node *parse_assignment_statement();
syntax_node *parse_absorb();
syntax_node *parse_public();
syntax_node *parse_constant();
syntax_node *parse_define();
syntax_node *parse_event();
syntax_node *parse_if();
syntax_node *parse_include();
syntax_node *parse_instance();
syntax_node *parse_local();
syntax_node *parse_loop();
syntax_node *parse_method();
syntax_node *parse_package();
syntax_node *parse_permission();
syntax_node *parse_property();
syntax_node *parse_raise();
syntax_node *parse_return();
syntax_node *parse_switch();
syntax_node *parse_with();

// Pads the shorter side of an assignment with empty entries and warns.
void check_assignment_counts(syntax_node *assignment);
// Gives an `at`/`in` timing node one tween mode per time (`every` is left alone).
void fit_tween_modes(syntax_node *timing);
// Gives the current `instance` body a hidden class of its own (once; never
// inside a define).
void instance_make_class();

// --- Tree shapes beyond the node table ---
// - define (kind 5): third holds the implicit self parameter (kind 11, atom -1).
// - method and event (kind 19): third is the parameter list, the self
//   parameter (kind 11, atom -1) first inside object bodies; result types are
//   kind-27 nodes; parameters kind-17 nodes; a ":" suffix wraps either in an
//   operator node of code 26 (left the parameter, right the expression).
// - indexed names keep their indices in a kind-15 list (an empty "[]" is a
//   null entry); braced lists are kind-30 nodes; switch cases a kind-15 list.
// - `with` gives a kind-15 list: one assignment per chain (target a kind-17
//   declaration of the new local), then the statements.
// - a declaration statement without "=" gives its kind-17 node(s).

// --- Helpers shared by the expression and statement halves ---

// Line of a message: one less when the current token is "NL" (the lexer has
// already counted that newline).
int32_t parser_line();
const char *parser_file_name();
// Reports a compiler message whose format starts "%s(%d) : "; the file name
// and parser_line() come first, then the arguments. Errors add one to the
// error count; texts from the source are always arguments, never the format.
template <typename... A>
inline void parser_warning(const char *format, A... args)
{
    error_message(format, parser_file_name(), parser_line(), args...);
}
template <typename... A>
inline void parser_error(const char *format, A... args)
{
    error_message(format, parser_file_name(), parser_line(), args...);
    lex_state.error_count++;
}
// The same at a line of its own: the line of the token a message is about,
// when the lexer has moved past it.
template <typename... A>
inline void parser_error_at(int32_t line, const char *format, A... args)
{
    error_message(format, parser_file_name(), line, args...);
    lex_state.error_count++;
}
// True when the name atom names a class (hidden ones included). Such a name
// in an expression starts a class constant, so no variable or function of
// that name can be read there ("'%ls' is a class name").
bool parser_is_class_name(int32_t atom);
// Advances past `code`, or reports "expects" with it and gives false.
bool parser_expect(token_code code);
// Takes one nesting level; false (reported once) beyond PARSER_MAX_DEPTH.
// Every successful parser_enter is paired with one parser_leave.
bool parser_enter();
void parser_leave();
// The same for a nested block, bounded by PARSER_MAX_BLOCK_DEPTH.
bool parser_enter_block();
void parser_leave_block();
// A node of the kind with n used child slots.
syntax_node *parser_node(int32_t kind, int32_t n);
// An empty list node of the kind (15 or 30) that node_append fills.
syntax_node *parser_list(int32_t kind);
// item {"," item}, each appended to the place; false when an item fails
// (what was appended stays in the place).
bool parser_comma_items(syntax_node **place, syntax_node *(*item)());
// Number of entries of a value or a list (a null place counts 0), and entry
// i of one (i below the count). Inline: the code generator asks for them at
// every statement and operand.
inline int32_t parser_count(const syntax_node *list_or_single, int32_t list_kind)
{
    if (!list_or_single) return 0;
    return list_or_single->kind == list_kind ? list_or_single->count : 1;
}
inline syntax_node *parser_entry(syntax_node *list_or_single, int32_t list_kind, int32_t i)
{
    return list_or_single->kind == list_kind ? list_or_single->children[i] : list_or_single;
}
const char16_t *parser_atom_text(int32_t atom);

// --- Parked nodes ---

// Keeps a subtree dropped on an error path until parser_free_tree.
void parser_discard(syntax_node *node);
// Keeps a symbol the parser made itself (the stand-in owner of an element
// after a field access) for parser_reset_all.
void parser_keep_symbol(symbol_record *symbol);
// Frees the tree and every parked subtree in one pass (shared nodes once).
// Only when nothing points into them any more: after a throw-away compile.
void parser_free_tree(syntax_node *root);

// --- Throw-away compiles (tests, fuzzing) ---

// Remembers the symbols and script classes that exist now; parser_reset_all
// keeps them.
void parser_mark_baseline();
// Returns the compiler to the baseline: closes every scope, reports and drops
// the unresolved list through the installed error handler, frees every symbol
// declared since the baseline, empties the member lists of script classes made
// since, frees the tree with the parked nodes, makes new globals and zeroes the
// error count. Atoms and class records stay: those registries never shrink.
void parser_reset_all(syntax_node *root);
