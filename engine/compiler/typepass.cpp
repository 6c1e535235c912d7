// The type pass. Children are typed before their parent, so an operator
// promotes its operands' final types; assignments add the result slots of
// multi-result calls before their values are fitted.
#include "engine/compiler/typepass.h"

#include "engine/machine/classes.h"
#include "engine/compiler/lexer.h"
#include "engine/machine/opcodes.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"

static int32_t typepass_frame;

int32_t typecheck_frame_size()
{
    return typepass_frame;
}

// --- Lists: a single node counts as a list of one ---

static int32_t typepass_count(const syntax_node *list)
{
    return parser_count(list, NODE_LIST);
}
static syntax_node *typepass_element(syntax_node *list, int32_t i)
{
    return parser_entry(list, NODE_LIST, i);
}

// A parameter or result with a ":" suffix sits inside an operator node.
static const syntax_node *typepass_unwrap(const syntax_node *n)
{
    while (n && n->kind == NODE_OPERATOR && n->op == OPER_TYPE_SUFFIX) n = node_left(n);
    return n;
}

static bool typepass_type_known(type_id type)
{
    return type != TYPE_NONE && type != TYPE_UNKNOWN;
}

// --- Result slots ---

// The result list of the script method a call is bound to, or null.
static syntax_node *typepass_script_results(const syntax_node *call)
{
    if (!call || call->kind != NODE_CALL || !call->symbol || call->symbol->kind != SYMBOL_METHOD)
        return nullptr;
    const syntax_node *definition = call->symbol->definition;
    if (!definition || definition->kind != NODE_METHOD) return nullptr;
    return node_left(definition);
}

static bool typepass_has_slots(const syntax_node *call)
{
    const syntax_node *third = node_third(call);
    return third && (third->kind == NODE_RESULT_SLOT || (third->kind == NODE_LIST && third->count > 0));
}

// Result types of the method a call is bound to: a script method's result
// list, or a native's registered result types.
static int32_t typepass_result_count(const syntax_node *call)
{
    if (const syntax_node *results = typepass_script_results(call)) return typepass_count(results);
    if (call && call->kind == NODE_CALL && call->symbol && call->symbol->kind == SYMBOL_NATIVE &&
        call->symbol->native)
        return call->symbol->native->result_count;
    return 0;
}

static type_id typepass_result_type(syntax_node *call, int32_t i)
{
    if (syntax_node *results = typepass_script_results(call)) {
        const syntax_node *result = typepass_unwrap(typepass_element(results, i));
        return result ? result->type : TYPE_NONE;
    }
    return call->symbol->native->result_types[i];
}

// One kind-27 node per result type, in order, in the call's third child,
// for script methods and natives alike. A call that already has them (a
// second pass) is left alone.
static void typepass_add_result_slots(syntax_node *call)
{
    int32_t n = typepass_result_count(call);
    if (n < 2 || typepass_has_slots(call)) return;
    for (int32_t i = 0; i < n; i++) {
        syntax_node *slot = syntax_node_new(NODE_RESULT_SLOT, 0);
        slot->atom = -1;
        slot->type = typepass_result_type(call, i);
        node_append_sequence(&call->children[NODE_THIRD], slot);
    }
}

// --- Operators ---

// What the pass does with each operator code: comparisons and logical
// operators give bool, arithmetic, bitwise and shift operators the promoted
// kind; the others (~, !, increments, ":") are typed elsewhere or not at all.
enum : uint8_t { TYPEPASS_OTHER, TYPEPASS_ARITHMETIC, TYPEPASS_COMPARISON };
static const uint8_t typepass_operator_class[] = {
    TYPEPASS_ARITHMETIC, // 0 +
    TYPEPASS_ARITHMETIC, // 1 &
    TYPEPASS_OTHER,      // 2 ~
    TYPEPASS_ARITHMETIC, // 3 |
    TYPEPASS_ARITHMETIC, // 4 ^
    TYPEPASS_ARITHMETIC, // 5 /
    TYPEPASS_COMPARISON, // 6 ==
    TYPEPASS_COMPARISON, // 7 >
    TYPEPASS_COMPARISON, // 8 >=
    TYPEPASS_COMPARISON, // 9 &&
    TYPEPASS_OTHER,      // 10 !
    TYPEPASS_COMPARISON, // 11 ||
    TYPEPASS_COMPARISON, // 12 xor
    TYPEPASS_ARITHMETIC, // 13 <<
    TYPEPASS_COMPARISON, // 14 <
    TYPEPASS_COMPARISON, // 15 <=
    TYPEPASS_ARITHMETIC, // 16 %
    TYPEPASS_ARITHMETIC, // 17 *
    TYPEPASS_COMPARISON, // 18 !=
    TYPEPASS_OTHER,      // 19 x--
    TYPEPASS_OTHER,      // 20 x++
    TYPEPASS_OTHER,      // 21 --x
    TYPEPASS_OTHER,      // 22 ++x
    TYPEPASS_ARITHMETIC, // 23 >>
    TYPEPASS_ARITHMETIC, // 24 -
    TYPEPASS_OTHER,      // 25 unary -
    TYPEPASS_OTHER,      // 26 ":"
};

static int32_t typepass_class_of(int32_t op)
{
    return op >= 0 && op < int32_t(sizeof typepass_operator_class) ? int32_t(typepass_operator_class[op])
                                                                   : int32_t(TYPEPASS_OTHER);
}

static void typepass_convert_literal(syntax_node *n, int32_t kind)
{
    if (n && n->kind == NODE_LITERAL && kind != KIND_VOID && opcode_kind(n->type) != kind)
        node_convert_constant(n, kind);
}

// uint8 to int8, uint16 to int16, uint32 to int32, uint64 to int64; other
// kinds unchanged. The result is a kind.
static int32_t typepass_signed_kind(type_id type)
{
    int32_t kind = opcode_kind(type);
    if (kind >= KIND_UINT8 && kind <= KIND_UINT64) return kind - (KIND_UINT8 - KIND_INT8);
    return kind;
}

static void typepass_unary(syntax_node *node, const syntax_node *operand)
{
    if (!operand) return;
    switch (node->op) {
        case OPER_BIT_NOT: node->type = operand->type; break;
        case OPER_LOGICAL_NOT: node->type = TYPE_BOOL; break;
        case OPER_NEG: node->type = typepass_signed_kind(operand->type); break;
        default: break;
    }
}

static void typepass_binary(syntax_node *node, syntax_node *left, syntax_node *right)
{
    int32_t op = node->op;
    int32_t ka = opcode_kind(left->type), kb = opcode_kind(right->type);
    if ((op == OPER_EQ || op == OPER_NE) && ka == KIND_OBJECT && kb == KIND_OBJECT) {
        node->type = TYPE_BOOL; // identity comparison
        return;
    }
    int32_t operator_class = typepass_class_of(op);
    if (operator_class == TYPEPASS_OTHER) return;
    bool comparison = operator_class == TYPEPASS_COMPARISON;
    if (op == OPER_SUB && ka == kb && (ka == KIND_UINT32 || ka == KIND_UINT64))
        ka = kb = ka - (KIND_UINT8 - KIND_INT8); // a difference of unsigned values may be negative
    int32_t kind = promote_types(ka, kb);
    typepass_convert_literal(left, kind);
    typepass_convert_literal(right, kind);
    node->type = comparison ? TYPE_BOOL : kind;
}

static void typepass_operator(syntax_node *node)
{
    syntax_node *left = node_left(node), *right = node_right(node);
    if (node->op >= OPER_POST_DEC && node->op <= OPER_PRE_INC) {
        // In an expression the increment stands for the rest of the
        // expression: prefix forms keep it on the left, postfix on the right.
        syntax_node *rest = node->op >= OPER_PRE_DEC ? left : right;
        if (left && right && rest) node->type = rest->type;
        return;
    }
    if (node->op == OPER_TYPE_SUFFIX) return;
    if (!left) {
        typepass_unary(node, right);
        return;
    }
    if (right) typepass_binary(node, left, right);
}

// The element type of an indexed name: its identifier's array type with one
// dimension removed per index.
static void typepass_indexed(syntax_node *node)
{
    if (typepass_type_known(node->type)) return;
    const syntax_node *id = node_left(node);
    type_id type = id && id->symbol ? id->symbol->type : id ? id->type : TYPE_NONE;
    if (!type_is_array(type)) return;
    for (uint64_t i = 0; i < node->literal.value && type_is_array(type); i++) type = array_type_inner(type);
    node->type = type;
}

// --- Assignments ---

void typecheck_fit_value(syntax_node *value, const syntax_node *target)
{
    if (!value || !target || !typepass_type_known(target->type) || value->type == target->type) return;
    if (value->kind == NODE_LITERAL)
        node_convert_constant(value, target->type);
    else if (value->kind == NODE_RESULT_SLOT)
        value->type = target->type; // the generator pops the declared type, then converts
}

void typecheck_fit_assignment(syntax_node *targets, syntax_node *values)
{
    int32_t target_count = typepass_count(targets);
    int32_t next = 0;
    for (int32_t v = 0, n = typepass_count(values); v < n; v++) {
        syntax_node *value = typepass_element(values, v);
        if (value && value->kind == NODE_CALL && typepass_has_slots(value)) {
            syntax_node *slots = node_third(value);
            for (int32_t s = 0, m = typepass_count(slots); s < m; s++, next++)
                if (next < target_count)
                    typecheck_fit_value(typepass_element(slots, s), typepass_element(targets, next));
            continue;
        }
        if (next < target_count) typecheck_fit_value(value, typepass_element(targets, next));
        next++;
    }
}

// The literals of a braced list, nested lists included.
static void typepass_convert_braced(syntax_node *list, type_id type)
{
    for (int32_t i = 0; i < list->count; i++) {
        syntax_node *element = list->children[i];
        if (element && element->kind == NODE_VALUE_LIST)
            typepass_convert_braced(element, type);
        else if (element && element->kind == NODE_LITERAL && element->type != type)
            node_convert_constant(element, type);
    }
}

static void typepass_assignment(syntax_node *node)
{
    syntax_node *targets = node_left(node), *values = node_right(node);
    for (int32_t i = 0, n = typepass_count(values); i < n; i++)
        typepass_add_result_slots(typepass_element(values, i));
    typecheck_node(values);
    typecheck_node(targets);
    const syntax_node *first_target = targets ? typepass_element(targets, 0) : nullptr;
    if (values && values->kind == NODE_VALUE_LIST) {
        // A braced list fills an array: its literals take the element type.
        type_id type = first_target ? first_target->type : TYPE_NONE;
        if (type_is_array(type)) type = array_type_element(type);
        if (typepass_type_known(type)) typepass_convert_braced(values, type);
        return;
    }
    if (first_target && first_target->kind == NODE_CONSTANT_NAME) return;
    typecheck_fit_assignment(targets, values);
}

// --- The walk ---

// Kinds the walk has work for even in a node without child slots; for a leaf
// of any other kind it does nothing, and it does not call itself for one.
constexpr uint64_t typepass_leaf_work = uint64_t(1) << NODE_ASSIGNMENT | uint64_t(1) << NODE_CALL |
                                        uint64_t(1) << NODE_MEMBER_CHAIN | uint64_t(1) << NODE_OPERATOR |
                                        uint64_t(1) << NODE_INDEXED_NAME;
static bool typepass_has_work(const syntax_node *node)
{
    return node->slots > 0 || (node->kind < 64 && (typepass_leaf_work >> node->kind & 1));
}

syntax_node *typecheck_node(syntax_node *node)
{
    if (!node || node->kind == NODE_CONSTANT_NAME) return node;
    if (node->kind == NODE_ASSIGNMENT) {
        typepass_assignment(node);
        return node;
    }
    for (int32_t i = 0; i < node->slots; i++)
        if (node->children[i] && typepass_has_work(node->children[i])) typecheck_node(node->children[i]);
    switch (node->kind) {
        case NODE_CALL: {
            // Bound to a script method: its first result type (0 without results).
            if (node->symbol && node->symbol->kind == SYMBOL_METHOD) {
                syntax_node *results = typepass_script_results(node);
                const syntax_node *first =
                    typepass_count(results) ? typepass_unwrap(typepass_element(results, 0)) : nullptr;
                node->type = first ? first->type : TYPE_NONE;
            }
            break;
        }
        case NODE_MEMBER_CHAIN:
            if (node->count > 0 && node->children[node->count - 1])
                node->type = node->children[node->count - 1]->type;
            break;
        case NODE_OPERATOR: typepass_operator(node); break;
        case NODE_INDEXED_NAME: typepass_indexed(node); break;
        default: break;
    }
    return node;
}

bool compile_check_types(syntax_node *root)
{
    lex_state.error_count = 0;
    typepass_frame = root && root->symbol ? root->symbol->frame_size : 0;
    typecheck_node(root);
    return lex_state.error_count == 0;
}
