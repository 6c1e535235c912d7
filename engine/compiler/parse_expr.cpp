// The expression half of the parser: fourteen operator levels that fold
// literal operands as they go, unary and increment operators, primaries and
// member chains, with names bound through the symbol layer while they are
// read. Increments are hoisted: the tree root of an expression is the chain of
// its increment nodes, ending in the expression itself.
#include "engine/compiler/parser.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <cstddef>
#include <cstring>

parser_state parser;

// --- Shared helpers ---

const char *parser_file_name()
{
    return lex_state.file_name ? lex_state.file_name : "";
}

int32_t parser_line()
{
    return lex_state.token == TOK_NL ? lex_state.line - 1 : lex_state.line;
}

const char16_t *parser_atom_text(int32_t atom)
{
    return wstring_chars(atom_text(atom));
}

bool parser_expect(token_code code)
{
    if (lex_state.token == code) {
        next_token();
        return true;
    }
    expect_token(code);
    return false;
}

bool parser_is_class_name(int32_t atom)
{
    return atom >= 0 && find_class_by_name(atom, true) != nullptr;
}

static bool parser_too_deep()
{
    if (!parser.depth_reported && !parser.speculating) {
        parser.depth_reported = true;
        parser_error("%s(%d) : error: nesting too deep");
    }
    return false;
}

bool parser_enter()
{
    if (parser.depth >= PARSER_MAX_DEPTH) return parser_too_deep();
    parser.depth++;
    return true;
}

void parser_leave()
{
    parser.depth--;
}

bool parser_enter_block()
{
    if (parser.blocks >= PARSER_MAX_BLOCK_DEPTH) return parser_too_deep();
    parser.blocks++;
    return true;
}

void parser_leave_block()
{
    parser.blocks--;
}

syntax_node *parser_node(int32_t kind, int32_t n)
{
    return syntax_node_new(kind, n);
}

syntax_node *parser_list(int32_t kind)
{
    syntax_node *list = syntax_node_new(kind, NODE_LIST_FIRST);
    list->count = 0;
    list->op = list->slots;
    return list;
}

static bool parse_is_literal(const syntax_node *n)
{
    return n && n->kind == NODE_LITERAL;
}

static void parse_report_illegal(const syntax_node *operand)
{
    parser_error("%s(%d) : error: illegal on operands of type '%ls'",
                 wstring_chars(type_name(operand->type)));
}

// --- Binary levels ---

struct parse_binary_operator {
    token_code token;
    int32_t oper;
};

// Folds two literal operands or builds the operator node. Every node built
// takes a nesting level (the caller gives them back), so a long chain cannot
// make a tree deeper than the bound.
static syntax_node *parse_combine(int32_t oper, syntax_node *left, syntax_node *right, int32_t *built)
{
    if (parse_is_literal(left) && parse_is_literal(right)) {
        fold_result r = fold_binary(oper, left, right);
        if (r != fold_result::run_time) {
            if (r == fold_result::illegal) parse_report_illegal(left);
            node_free(right);
            return left;
        }
    }
    if (!parser_enter()) {
        parser_discard(left);
        parser_discard(right);
        return nullptr;
    }
    (*built)++;
    syntax_node *node = parser_node(NODE_OPERATOR, 2);
    node->op = oper;
    node->children[NODE_LEFT] = left;
    node->children[NODE_RIGHT] = right;
    return node;
}

// The binary levels, loosest first. Each level is a left-associative chain
// of operands of the level below; the operand of "and" is parse_not, that of
// the last level parse_unary.
enum : int32_t {
    PARSE_LEVEL_OR = 0,
    PARSE_LEVEL_AND = 1,
    PARSE_LEVEL_LOGICAL_OR = 2,
    PARSE_LEVEL_LOGICAL_AND = 3,
    PARSE_LEVEL_BIT_OR = 4,
    PARSE_LEVEL_BIT_AND = 5,
    PARSE_LEVEL_EQUALITY = 6,
    PARSE_LEVEL_RELATIONAL = 7,
    PARSE_LEVEL_SHIFT = 8,
    PARSE_LEVEL_ADDITIVE = 9,
    PARSE_LEVEL_MULTIPLICATIVE = 10,
    PARSE_LEVEL_COUNT = 11
};

struct parse_level {
    const parse_binary_operator *operators;
    int32_t count;
};

static constexpr parse_binary_operator parse_or_ops[] = {{TOK_OR, OPER_LOGICAL_OR},
                                                         {TOK_XOR, OPER_LOGICAL_XOR}};
static constexpr parse_binary_operator parse_and_ops[] = {{TOK_AND, OPER_LOGICAL_AND}};
static constexpr parse_binary_operator parse_logical_or_ops[] = {{TOK_BAR_BAR, OPER_LOGICAL_OR}};
static constexpr parse_binary_operator parse_logical_and_ops[] = {{TOK_AND_AND, OPER_LOGICAL_AND}};
static constexpr parse_binary_operator parse_bit_or_ops[] = {{TOK_BAR, OPER_BIT_OR},
                                                             {TOK_CARET, OPER_BIT_XOR}};
static constexpr parse_binary_operator parse_bit_and_ops[] = {{TOK_AMP, OPER_BIT_AND}};
static constexpr parse_binary_operator parse_equality_ops[] = {{TOK_EQ, OPER_EQ}, {TOK_NE, OPER_NE}};
static constexpr parse_binary_operator parse_relational_ops[] = {
    {TOK_GT, OPER_GT}, {TOK_GE, OPER_GE}, {TOK_LT, OPER_LT}, {TOK_LE, OPER_LE}};
static constexpr parse_binary_operator parse_shift_ops[] = {{TOK_SHL, OPER_SHL}, {TOK_SHR, OPER_SHR}};
static constexpr parse_binary_operator parse_additive_ops[] = {{TOK_PLUS, OPER_ADD}, {TOK_MINUS, OPER_SUB}};
static constexpr parse_binary_operator parse_multiplicative_ops[] = {
    {TOK_STAR, OPER_MUL}, {TOK_SLASH, OPER_DIV}, {TOK_PERCENT, OPER_MOD}};

#define PARSE_LEVEL(ops)                                                                                     \
    parse_level                                                                                              \
    {                                                                                                        \
        ops, int32_t(sizeof(ops) / sizeof(ops[0]))                                                           \
    }

static constexpr parse_level parse_levels[PARSE_LEVEL_COUNT] = {PARSE_LEVEL(parse_or_ops),
                                                                PARSE_LEVEL(parse_and_ops),
                                                                PARSE_LEVEL(parse_logical_or_ops),
                                                                PARSE_LEVEL(parse_logical_and_ops),
                                                                PARSE_LEVEL(parse_bit_or_ops),
                                                                PARSE_LEVEL(parse_bit_and_ops),
                                                                PARSE_LEVEL(parse_equality_ops),
                                                                PARSE_LEVEL(parse_relational_ops),
                                                                PARSE_LEVEL(parse_shift_ops),
                                                                PARSE_LEVEL(parse_additive_ops),
                                                                PARSE_LEVEL(parse_multiplicative_ops)};

// The level and operator code of each fixed token that is a binary
// operator (level -1 for the others), made from the levels above.
struct parse_binary_table {
    int8_t level[TOKEN_FIXED_COUNT];
    int8_t oper[TOKEN_FIXED_COUNT];
};
static constexpr parse_binary_table parse_make_binary_table()
{
    parse_binary_table t{};
    for (int32_t i = 0; i < TOKEN_FIXED_COUNT; i++) t.level[i] = -1;
    for (int32_t level = 0; level < PARSE_LEVEL_COUNT; level++)
        for (int32_t i = 0; i < parse_levels[level].count; i++) {
            const parse_binary_operator &op = parse_levels[level].operators[i];
            t.level[op.token] = int8_t(level);
            t.oper[op.token] = int8_t(op.oper);
        }
    return t;
}
static constexpr parse_binary_table parse_binary = parse_make_binary_table();

static int32_t parse_binary_level_of(token_code t)
{
    return t >= 0 && t < TOKEN_FIXED_COUNT ? parse_binary.level[t] : -1;
}

static syntax_node *parse_levels_from(int32_t top);

// The operand of a level: the chain of the level below it.
static syntax_node *parse_level_operand(int32_t level)
{
    if (level == PARSE_LEVEL_MULTIPLICATIVE) return parse_unary();
    if (level == PARSE_LEVEL_AND) return parse_not();
    return parse_levels_from(level + 1);
}

// The chains of the levels from top down, read as each level reading its
// own chain of operands of the level below would read them: the same tree,
// folds in the same order, and every level's nodes given back to the nesting
// count when its chain ends. Going down to the first operand and back up
// past levels whose operators do not follow costs nothing per level, so an
// operand without operators is read without a call for every level.
static syntax_node *parse_levels_from(int32_t top)
{
    int32_t built[PARSE_LEVEL_COUNT] = {};
    int32_t held = 0; // the sum of built over the levels still reading
    // The first operand is that of the deepest level, unless a "not" stands
    // in front of it: then it is the operand of "and", complete below.
    bool negated = top <= PARSE_LEVEL_AND && lex_state.token == TOK_NOT;
    int32_t open = negated ? PARSE_LEVEL_AND : PARSE_LEVEL_MULTIPLICATIVE; // deepest level still reading
    syntax_node *left = negated ? parse_not() : parse_unary();
    while (left) {
        int32_t level = parse_binary_level_of(lex_state.token);
        // The chains of the levels below the operator's end here (all of
        // this call's when it is none of theirs), giving back their nodes.
        if (open > level) {
            int32_t last = level >= top ? level : top - 1;
            int32_t ended = 0;
            if (held)
                for (int32_t l = last + 1; l <= open; l++) ended += built[l];
            parser.depth -= ended;
            held -= ended;
            open = last;
        }
        if (open < top) break;
        int32_t oper = parse_binary.oper[lex_state.token];
        next_token();
        syntax_node *right = parse_level_operand(level);
        if (!right) {
            parser_discard(left);
            left = nullptr;
            break;
        }
        int32_t before = built[level];
        left = parse_combine(oper, left, right, &built[level]);
        held += built[level] - before;
    }
    parser.depth -= held;
    return left;
}

syntax_node *parse_or()
{
    // Every full expression and every parenthesis comes through here.
    if (!parser_enter()) return nullptr;
    syntax_node *n = parse_levels_from(PARSE_LEVEL_OR);
    parser_leave();
    return n;
}

syntax_node *parse_logical_or()
{
    return parse_levels_from(PARSE_LEVEL_LOGICAL_OR);
}

// --- Unary operators and increments ---

// A folded literal, or an operator node with the operand on the right.
static syntax_node *parse_unary_node(int32_t oper, syntax_node *operand)
{
    if (parse_is_literal(operand)) {
        if (fold_unary(oper, operand) == fold_result::illegal) parse_report_illegal(operand);
        return operand;
    }
    syntax_node *node = parser_node(NODE_OPERATOR, 2);
    node->op = oper;
    node->children[NODE_RIGHT] = operand;
    return node;
}

syntax_node *parse_not()
{
    if (lex_state.token != TOK_NOT) return parse_logical_or();
    next_token();
    syntax_node *operand = parse_logical_or();
    return operand ? parse_unary_node(OPER_LOGICAL_NOT, operand) : nullptr;
}

// An increment joins the pending chain of the current expression: `link` is
// the slot of the node that holds the previous head; the first node's slot is
// where parse_expression puts the expression.
static syntax_node *parse_pending_increment(int32_t oper, int32_t link)
{
    if (!parser_enter()) return nullptr;
    parser.pending_count++;
    syntax_node *node = parser_node(NODE_OPERATOR, 2);
    node->op = oper;
    node->children[link] = parser.pending_head;
    if (!parser.pending_head) parser.pending_place = &node->children[link];
    parser.pending_head = node;
    return node;
}

// The operand an increment hands on to the expression. A literal is copied,
// so that folding the expression cannot free what the increment node holds.
static syntax_node *parse_increment_result(syntax_node *operand)
{
    return parse_is_literal(operand) ? node_copy(operand) : operand;
}

syntax_node *parse_unary()
{
    for (;;) {
        token_code t = lex_state.token;
        if (t == TOK_PLUS) {
            next_token();
            continue;
        }
        if (t == TOK_MINUS_MINUS || t == TOK_PLUS_PLUS) {
            syntax_node *node =
                parse_pending_increment(t == TOK_MINUS_MINUS ? OPER_PRE_DEC : OPER_PRE_INC, NODE_LEFT);
            if (!node) return nullptr;
            next_token();
            syntax_node *operand = parse_unary();
            if (!operand) return nullptr;
            node->children[NODE_RIGHT] = operand;
            return parse_increment_result(operand);
        }
        int32_t oper = t == TOK_TILDE   ? OPER_BIT_NOT
                       : t == TOK_BANG  ? OPER_LOGICAL_NOT
                       : t == TOK_MINUS ? OPER_NEG
                                        : -1;
        if (oper < 0) return parse_postfix_increment();
        if (!parser_enter()) return nullptr;
        next_token();
        syntax_node *operand = parse_unary();
        parser_leave();
        return operand ? parse_unary_node(oper, operand) : nullptr;
    }
}

syntax_node *parse_postfix_increment()
{
    syntax_node *operand = parse_primary();
    while (operand && (lex_state.token == TOK_PLUS_PLUS || lex_state.token == TOK_MINUS_MINUS)) {
        int32_t oper = lex_state.token == TOK_PLUS_PLUS ? OPER_POST_INC : OPER_POST_DEC;
        syntax_node *node = parse_pending_increment(oper, NODE_RIGHT);
        if (!node) {
            parser_discard(operand);
            return nullptr;
        }
        next_token();
        node->children[NODE_LEFT] = operand;
        operand = parse_increment_result(operand);
    }
    return operand;
}

syntax_node *parse_expression()
{
    syntax_node *outer_head = parser.pending_head;
    syntax_node **outer_place = parser.pending_place;
    int32_t outer_count = parser.pending_count;
    parser.pending_head = nullptr;
    parser.pending_place = nullptr;
    parser.pending_count = 0;

    syntax_node *expression = parse_or();
    syntax_node *result = expression;
    if (parser.pending_head) {
        if (expression) {
            *parser.pending_place = expression;
            result = parser.pending_head;
        } else {
            parser_discard(parser.pending_head);
        }
    }
    parser.depth -= parser.pending_count;
    parser.pending_head = outer_head;
    parser.pending_place = outer_place;
    parser.pending_count = outer_count;
    return result;
}

// --- Primaries ---

static bool parse_chain_step(syntax_node **place, symbol_record **owner, int32_t *restarts);
static syntax_node *parse_chain_rest(syntax_node *place, symbol_record *owner);
static syntax_node *parse_primary_members(syntax_node *primary);

// The global objects' names are variables as well as class names.
static bool parse_names_global_object(token_code t)
{
    static int32_t system_atom = -1, program_atom = -1;
    if (system_atom < 0) {
        system_atom = atom_intern_name("system");
        program_atom = atom_intern_name("program");
    }
    return t == system_atom || t == program_atom;
}

// The literal of a constant's property: the property's bytes within the
// constant's value (little-endian, as the value is stored), read at the
// property's type. A property that does not lie within the value, or whose
// type is not a number, reads zero.
static syntax_node *parse_constant_property(const class_constant *k, const property_descriptor *p)
{
    uint64_t value = 0;
    int32_t kind = type_kind(p->value_type);
    int32_t value_kind = type_kind(k->value_type);
    bool number =
        kind >= KIND_INT8 && kind <= KIND_REAL64 && value_kind >= KIND_INT8 && value_kind <= KIND_REAL64;
    if (number && p->offset >= 0 && p->size > 0 && p->offset + p->size <= type_size(k->value_type) &&
        p->offset + p->size <= 8) {
        value = k->value >> (8 * p->offset);
        if (p->size < 8) value &= (uint64_t(1) << (8 * p->size)) - 1;
    }
    return node_new_literal(p->value_type, value);
}

// Type.CONSTANT, or Type.CONSTANT.property (the property's bytes of the
// constant's value); any other member after the constant (a method call) is
// a member of the constant's literal.
static syntax_node *parse_class_constant(const class_record *cls)
{
    int32_t line = parser_line();
    next_token();
    // Without the "." the name was meant as a variable or a function, which
    // no class name can be. (Silent while speculating: the attempt fails.)
    if (lex_state.token != TOK_DOT) {
        if (parser.speculating)
            lex_state.token = TOK_ERR;
        else if (lex_state.token != TOK_ERR) // else the lexer has reported
            parser_error_at(line, "%s(%d) : error: '%ls' is a class name", parser_atom_text(cls->name));
        return nullptr;
    }
    next_token();
    if (lex_state.token == TOK_ERR) return nullptr; // the lexer has reported it
    const class_constant *k = find_constant(lex_state.token, cls->type_id);
    if (!k) {
        // A variable declared with a class's name reads as the class here.
        parser_error("%s(%d) : error: expected a literal or type constant: '%ls' is a class name without a "
                     "constant '%ls'",
                     parser_atom_text(cls->name), parser_atom_text(lex_state.token));
        return nullptr;
    }
    next_token();
    syntax_node *literal = node_new_literal(k->value_type, k->value);
    if (lex_state.token != TOK_DOT) return literal;
    next_token();
    if (lex_state.token == TOK_ERR) {
        node_free(literal);
        return nullptr;
    }
    if (const property_descriptor *p = find_property(lex_state.token, k->value_type)) {
        next_token();
        node_free(literal);
        return parse_primary_members(parse_constant_property(k, p));
    }
    // Not a property: a method of the constant's class, or an error.
    symbol_record *owner = nullptr;
    int32_t restarts = 0;
    syntax_node *place = literal;
    if (!parse_chain_step(&place, &owner, &restarts)) return nullptr;
    syntax_node *result = parse_chain_rest(place, owner);
    parser.depth -= restarts;
    return result;
}

syntax_node *parse_primary()
{
    token_code t = lex_state.token;
    syntax_node *literal = nullptr;
    switch (t) {
        case TOK_ERR: return nullptr;
        case TOK_LPAREN: {
            next_token();
            syntax_node *inner = parse_or();
            if (inner && !parser_expect(TOK_RPAREN)) {
                parser_discard(inner);
                return nullptr;
            }
            return parse_primary_members(inner);
        }
        case TOK_REAL64_LIT: {
            uint64_t bits;
            static_assert(sizeof bits == sizeof lex_state.real_value);
            std::memcpy(&bits, &lex_state.real_value, sizeof bits);
            literal = node_new_literal(TYPE_REAL64, bits);
            break;
        }
        case TOK_STRING_LIT: literal = node_new_string_literal(lex_state.string_buffer); break;
        case TOK_UINT32_LIT: literal = node_new_literal(TYPE_UINT32, lex_state.value32); break;
        case TOK_UINT64_LIT: literal = node_new_literal(TYPE_UINT64, lex_state.value64); break;
        default: break;
    }
    if (literal) {
        next_token();
        return parse_primary_members(literal);
    }
    if (!parse_names_global_object(t))
        if (const class_record *cls = find_class_by_name(t, true)) return parse_class_constant(cls);
    return parse_member_chain();
}

// --- Names ---

syntax_node *parse_identifier()
{
    if (lex_state.token < TOK_IDENTIFIER) {
        parse_error_expects(1, TOK_IDENTIFIER);
        return nullptr;
    }
    syntax_node *node = parser_node(NODE_IDENTIFIER, 0);
    node->atom = lex_state.token;
    node->type = TYPE_UNKNOWN;
    next_token();
    return node;
}

bool parser_comma_items(syntax_node **place, syntax_node *(*item)())
{
    do {
        syntax_node *n = item();
        if (!n) return false;
        node_append_sequence(place, n);
    } while (accept_token(TOK_COMMA));
    return true;
}

type_id parse_type_name()
{
    token_code t = lex_state.token;
    if (t < 0) return TYPE_NONE;
    if (const class_record *cls = find_class_by_name(t, false)) {
        next_token();
        return cls->type_id;
    }
    if (t < TOK_IDENTIFIER) return TYPE_NONE;
    if (parser.speculating)
        next_token();
    else
        parser_error("%s(%d) : error: type '%ls' not defined", parser_atom_text(t));
    return TYPE_UNKNOWN;
}

syntax_node *parse_indexed_name()
{
    syntax_node *id = parse_identifier();
    if (!id || lex_state.token != TOK_LBRACKET) return id;
    syntax_node *node = parser_node(NODE_INDEXED_NAME, 2);
    node->children[NODE_LEFT] = id;
    node->children[NODE_RIGHT] = parser_list(NODE_LIST);
    while (lex_state.token == TOK_LBRACKET) {
        if (node->literal.value == uint64_t(PARSER_MAX_INDICES)) {
            parser_error("%s(%d) : error: too many indices");
            parser_discard(node);
            return nullptr;
        }
        next_token();
        syntax_node *index = nullptr;
        if (lex_state.token != TOK_RBRACKET) {
            index = parse_expression();
            if (!index) {
                parser_discard(node);
                return nullptr;
            }
        }
        node_append_sequence(&node->children[NODE_RIGHT], index);
        node->literal.value++;
        if (!parser_expect(TOK_RBRACKET)) {
            parser_discard(node);
            return nullptr;
        }
    }
    return node;
}

// The arguments of a call, after its name; the receiver (when there is one)
// is the first entry of the right side.
static syntax_node *parse_call_arguments(syntax_node *name, syntax_node *receiver)
{
    syntax_node *call = parser_node(NODE_CALL, 2);
    call->children[NODE_LEFT] = name;
    syntax_node **arguments = &call->children[NODE_RIGHT];
    if (receiver) node_append_sequence(arguments, receiver);
    next_token();
    if (lex_state.token != TOK_RPAREN) {
        do {
            syntax_node *value = parse_value();
            if (!value) {
                parser_discard(call);
                return nullptr;
            }
            node_append_sequence(arguments, value);
        } while (accept_token(TOK_COMMA));
    }
    if (!parser_expect(TOK_RPAREN)) {
        parser_discard(call);
        return nullptr;
    }
    return call;
}

syntax_node *parse_call(syntax_node *receiver)
{
    syntax_node *name = parse_indexed_name();
    if (!name || lex_state.token != TOK_LPAREN) return name;
    return parse_call_arguments(name, receiver);
}

// --- Member chains ---

static int32_t parse_element_name(const syntax_node *node)
{
    if (node->kind == NODE_INDEXED_NAME) return node_left(node) ? node_left(node)->atom : -1;
    return node->atom;
}

// Arrays are ARRAY objects: their members are the ARRAY class's.
static type_id parse_member_class(type_id type)
{
    return (type & TYPE_DIMS_MASK) ? TYPE_ARRAY : type;
}

static type_id parse_indexed_type(type_id type, uint64_t indices)
{
    for (uint64_t i = 0; i < indices && type != TYPE_NONE; i++)
        type = type_is_array(type) ? array_type_inner(type) : TYPE_NONE;
    return type;
}

static void parse_bind_member(syntax_node *node, symbol_record *s)
{
    node->symbol = s;
    if (node->kind != NODE_INDEXED_NAME) {
        node->type = s->type;
        return;
    }
    node->type = parse_indexed_type(s->type, node->literal.value);
    if (syntax_node *id = node_left(node)) {
        id->symbol = s;
        id->type = s->type;
    }
}

static bool parse_is_unresolved(const symbol_record *s)
{
    return s && (s->kind == SYMBOL_UNRESOLVED_OBJECT || s->kind == SYMBOL_UNRESOLVED_CALL);
}

// A field access of a registered property; an indexed element keeps its
// indices and its name becomes the field.
static void parse_make_field(syntax_node *node, type_id type, int32_t offset, symbol_record *object)
{
    syntax_node *field = node->kind == NODE_INDEXED_NAME && node_left(node) ? node_left(node) : node;
    field->kind = NODE_FIELD_ACCESS;
    field->type = type;
    field->symbol = parse_is_unresolved(object) ? nullptr : object;
    field->literal.value = static_cast<uint64_t>(offset);
    if (field != node) node->type = parse_indexed_type(type, node->literal.value);
}

// Symbols that stand for a field access when the element after it must wait
// on the unresolved list: the owner it records needs the field's type.
static symbol_record *parse_field_owner(const syntax_node *element)
{
    const syntax_node *field = element->kind == NODE_INDEXED_NAME ? node_left(element) : element;
    if (!field || field->kind != NODE_FIELD_ACCESS) return nullptr;
    symbol_record *s = symbol_alloc();
    s->kind = SYMBOL_VARIABLE;
    s->name = field->atom;
    s->type = element->type;
    s->offset = static_cast<int32_t>(field->literal.value);
    s->scope = scope_current_id();
    parser_keep_symbol(s);
    return s;
}

static syntax_node *parse_last_element(syntax_node *chain)
{
    return chain->kind == NODE_MEMBER_CHAIN && chain->count > 0 ? chain->children[chain->count - 1] : chain;
}

static bool parse_is_field(const syntax_node *element)
{
    const syntax_node *field = element->kind == NODE_INDEXED_NAME ? node_left(element) : element;
    return field && field->kind == NODE_FIELD_ACCESS;
}

// An indexed element names an array, as an indexed variable does (the
// untyped ARRAY of a built-in property included).
static void parse_check_indexed(const syntax_node *node, type_id type)
{
    if (node->kind == NODE_INDEXED_NAME && !type_is_array(type) && type != TYPE_ARRAY && !parser.speculating)
        parser_error("%s(%d) : error: object '%ls' is not an array",
                     parser_atom_text(parse_element_name(node)));
}

// Binds a name element after `previous`, whose symbol (or unresolved record)
// is `owner`: the object's own members, the class's members, the class's
// registered properties, or the unresolved list. Gives the owner of the next
// element.
static symbol_record *parse_bind_element(syntax_node *node, const syntax_node *previous, symbol_record *owner)
{
    int32_t name = parse_element_name(node);
    symbol_record *s = nullptr;
    if (owner && owner->member_tree)
        if (symbol_tree_node *t = symbol_node_find_child(owner->member_tree, name)) s = t->symbol;
    if (!s)
        if (const class_record *c = find_class(parse_member_class(previous->type)))
            if (symbol_tree_node *t = symbol_node_find_child(c->symbol_node, name)) s = t->symbol;
    if (s) {
        parse_check_indexed(node, s->type);
        parse_bind_member(node, s);
        return s;
    }
    if (const property_descriptor *p = find_property(name, parse_member_class(previous->type))) {
        parse_check_indexed(node, p->value_type);
        parse_make_field(node, p->value_type, p->offset, owner);
        return nullptr;
    }
    if (parse_is_field(previous)) owner = parse_field_owner(previous);
    return add_unresolved_object(node, owner);
}

// ".parent": a.b.parent is a; otherwise the enclosing object of an object
// declared in another object's body, or the parent field read at run time.
static void parse_chain_parent(syntax_node **place, symbol_record **owner)
{
    syntax_node *chain = *place;
    if (chain->kind == NODE_MEMBER_CHAIN && chain->count >= 2 &&
        chain->children[chain->count - 1]->kind == NODE_IDENTIFIER) {
        parser_discard(chain->children[--chain->count]);
        chain->children[chain->count] = nullptr;
        syntax_node *last = chain->children[chain->count - 1];
        if (chain->count == 1) {
            node_free(chain);
            *place = last;
        } else {
            chain->type = last->type;
        }
        *owner = last->symbol;
        return;
    }
    syntax_node *previous = parse_last_element(chain);
    symbol_record *object = previous->symbol;
    syntax_node *element = parser_node(NODE_IDENTIFIER, 0);
    element->atom = TOK_PARENT;
    if (object && object->kind == SYMBOL_VARIABLE && object->enclosing_self && !parse_is_field(previous)) {
        element->symbol = object->enclosing_self->symbol;
        element->type = object->enclosing_self->type;
        *owner = element->symbol;
    } else {
        parse_make_field(element, TYPE_OBJECT, int32_t(offsetof(object_header, parent)),
                         parse_is_field(previous) ? nullptr : object);
        *owner = nullptr;
    }
    node_append_member(place, element);
    (*place)->type = element->type;
}

// Binds a call; gives the owner of the element after it: the method, or
// while the call waits to be bound its unresolved record (the element is
// bound to the call's result once the call is).
static symbol_record *parse_resolve_call(syntax_node *call)
{
    return resolve_call(call) ? call->symbol : symbols_unresolved_last();
}

// The first element: a copy of the current self for a leading ".", or a name
// (bound, or recorded as unresolved), or a call without receiver. A name bound
// to a constant is the whole chain (`*done`).
static syntax_node *parse_chain_start(symbol_record **owner, bool *done)
{
    if (lex_state.token == TOK_DOT) {
        if (!symbol_state.self_node) {
            parser_error("%s(%d) : error: syntax error: '.'");
            return nullptr;
        }
        syntax_node *self = node_copy(symbol_state.self_node);
        *owner = self->symbol;
        return self;
    }
    syntax_node *first = parse_indexed_name();
    if (!first) return nullptr;
    if (lex_state.token == TOK_LPAREN) {
        syntax_node *call = parse_call_arguments(first, nullptr);
        if (call) *owner = parse_resolve_call(call);
        return call;
    }
    symbol_record *variable = find_variable(parse_element_name(first));
    if (!variable) {
        *owner = add_unresolved_object(first, nullptr);
        return first;
    }
    if (!bind_identifier(first, variable)) {
        parser_discard(first);
        return nullptr;
    }
    *done = first->kind == NODE_LITERAL;
    *owner = first->symbol;
    return first;
}

// A member of a value that is not a plain name (a literal, a parenthesised
// expression, a call result): only the registered properties of its class
// that lie within the value's bytes can be read from it. Objects keep the
// binding of names (members of the class, properties, or unresolved).
static bool parse_is_value_receiver(const syntax_node *previous)
{
    if (previous->kind == NODE_IDENTIFIER || previous->kind == NODE_DECLARATION ||
        previous->kind == NODE_INDEXED_NAME || previous->kind == NODE_FIELD_ACCESS)
        return false;
    int32_t kind = type_kind(previous->type);
    return previous->type != TYPE_UNKNOWN && previous->type != TYPE_NONE && kind != KIND_OBJECT;
}

static const property_descriptor *parse_value_property(int32_t name, type_id value_type)
{
    const property_descriptor *p = find_property(name, parse_member_class(value_type));
    if (!p || p->offset < 0 || p->size <= 0 || p->offset + p->size > type_size(value_type)) return nullptr;
    int32_t kind = type_kind(p->value_type);
    return kind >= KIND_INT8 && kind <= KIND_REAL64 ? p : nullptr;
}

// One element after a ".": `self` is skipped, `parent` handled apart, a
// call restarts the chain, a name is appended and bound. False when the
// chain is given up (the place is then null).
static bool parse_chain_step(syntax_node **place, symbol_record **owner, int32_t *restarts)
{
    if (lex_state.token == TOK_SELF) {
        next_token();
        return true;
    }
    // The value's type decides what its members are: operator nodes get
    // their type here, before the type pass.
    syntax_node *previous = parse_last_element(*place);
    if (previous->kind == NODE_OPERATOR) infer_types(previous);
    if (lex_state.token == TOK_PARENT) {
        if (parse_is_value_receiver(previous)) {
            // Only objects have a parent.
            parser_error("%s(%d) : error: property '%ls' not defined", parser_atom_text(TOK_PARENT));
            parser_discard(*place);
            *place = nullptr;
            return false;
        }
        next_token();
        parse_chain_parent(place, owner);
        return true;
    }
    int32_t line = parser_line();
    syntax_node *element = parse_call(*place);
    if (!element) {
        parser_discard(*place);
        *place = nullptr;
        return false;
    }
    if (element->kind == NODE_CALL) {
        // The call becomes the start of a new chain: each one nests.
        if (!parser_enter()) {
            parser_discard(element);
            *place = nullptr;
            return false;
        }
        (*restarts)++;
        *owner = parse_resolve_call(element);
        *place = element;
        return true;
    }
    if (parse_is_value_receiver(previous)) {
        int32_t name = parse_element_name(element);
        const property_descriptor *p =
            element->kind == NODE_IDENTIFIER ? parse_value_property(name, previous->type) : nullptr;
        if (!p) {
            parser_error_at(line, "%s(%d) : error: property '%ls' not defined", parser_atom_text(name));
            parser_discard(element);
            parser_discard(*place);
            *place = nullptr;
            return false;
        }
        parse_make_field(element, p->value_type, p->offset, nullptr);
        *owner = nullptr;
    } else {
        *owner = parse_bind_element(element, previous, *owner);
    }
    node_append_member(place, element);
    (*place)->type = element->type;
    return true;
}

// The members after the first element: while "." follows.
static syntax_node *parse_chain_rest(syntax_node *place, symbol_record *owner)
{
    int32_t restarts = 0;
    while (place && lex_state.token == TOK_DOT) {
        next_token();
        parse_chain_step(&place, &owner, &restarts);
    }
    parser.depth -= restarts;
    return place;
}

syntax_node *parse_member_chain()
{
    symbol_record *owner = nullptr;
    bool done = false;
    syntax_node *place = parse_chain_start(&owner, &done);
    if (!place || done) return place;
    return parse_chain_rest(place, owner);
}

// Members after a primary that is not a name: a literal, a parenthesised
// expression or a class constant. The primary becomes the chain's first
// element; the generator reads members of a value from a copy of it.
static syntax_node *parse_primary_members(syntax_node *primary)
{
    if (!primary || lex_state.token != TOK_DOT) return primary;
    // A name in parentheses owns the next element as it would without them:
    // its symbol, or the unresolved record waiting to bind it.
    syntax_node *last = parse_last_element(primary);
    symbol_record *owner = last->symbol;
    for (symbol_record *e = symbols_unresolved_first(); e && !owner; e = e->next_unresolved)
        if (e->definition == last) owner = e;
    return parse_chain_rest(primary, owner);
}
