// The compiler's syntax tree: the node record, its kinds and operator codes,
// growable child lists, and the folding of operators whose operands are both
// literals (the parser folds as soon as it has two literal operands).
#pragma once
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <cstdint>
#include <vector>

struct symbol_record;

// Node kinds.
enum : uint8_t {
    NODE_ABSORB = 0,        // op 7 method, 8 method with noconsume, 6 properties
    NODE_ASSIGNMENT = 1,    // op: ASSIGN_*; left targets, right values
    NODE_CALL = 2,          // left name, right receiver + arguments; op 2 = raise
    NODE_CASE = 3,          // left value(s), right block
    NODE_CONSTANT_NAME = 4, // typed name of a constant: type, atom
    NODE_DEFINE = 5,        // left typed name, right body; type the class; symbol "Init"
    NODE_MEMBER_CHAIN = 6,  // children: the elements; type of the last one
    NODE_EXITLOOP = 7,
    NODE_OPERATOR = 8,      // op: OPER_*; left, right (unary: left empty)
    NODE_FILE_ROOT = 9,     // left statements; literal.file_name; symbol file root
    NODE_INDEXED_NAME = 10, // left identifier, right indices; literal.value = index count
    NODE_IDENTIFIER = 11,   // atom, type, symbol
    NODE_IF = 12,           // left condition, right block, third else part
    NODE_INSTANCE = 13,     // left typed name, right body; op 1
    NODE_LABEL = 14,        // left identifier
    NODE_LIST = 15,         // statements, targets, arguments, parameters
    NODE_LITERAL = 16,      // type, literal
    NODE_DECLARATION = 17,  // typed variable declaration: type, atom, symbol
    NODE_LOOP = 18,    // op LOOP_*; left variable/condition, right values, third body, fourth end condition
    NODE_METHOD = 19,  // op 7/8 (events 0); left results, right name, third parameters, fourth body
    NODE_PACKAGE = 20, // left identifier, right body
    NODE_PERMISSION = 21,    // left allow names, right deny names, third body
    NODE_FIELD_ACCESS = 22,  // type property type; symbol the object's; literal.value byte offset
    NODE_PUBLIC = 23,        // as NODE_ABSORB
    NODE_RANGE = 24,         // left from, right to, third step
    NODE_RESUME = 25,        // left label name or member chain
    NODE_RETURN = 26,        // left values
    NODE_RESULT_SLOT = 27,   // type; a literal-like slot the type pass may convert
    NODE_TIMING = 28,        // op TIMING_*; left statement, right time(s), third tween modes
    NODE_VALUE_LIST = 30,    // braced value list or tween-mode list
    NODE_SWITCH = 31,        // left expression, right case list, third else block
    NODE_TWEEN_MODE = 32,    // op: TWEEN_* or the atom of a named mode
    NODE_YIELD = 34,         // left values
    NODE_PROPERTY_BLOCK = 35 // op 1; left field nodes, right body
};

// Operator codes of NODE_OPERATOR (field op).
enum : int32_t {
    OPER_ADD = 0,
    OPER_BIT_AND = 1,
    OPER_BIT_NOT = 2, // ~
    OPER_BIT_OR = 3,
    OPER_BIT_XOR = 4, // ^
    OPER_DIV = 5,
    OPER_EQ = 6,
    OPER_GT = 7,
    OPER_GE = 8,
    OPER_LOGICAL_AND = 9,  // && and `and`
    OPER_LOGICAL_NOT = 10, // ! and `not`
    OPER_LOGICAL_OR = 11,  // || and `or`
    OPER_LOGICAL_XOR = 12, // `xor`
    OPER_SHL = 13,
    OPER_LT = 14,
    OPER_LE = 15,
    OPER_MOD = 16,
    OPER_MUL = 17,
    OPER_NE = 18,       // != and <>
    OPER_POST_DEC = 19, // x--
    OPER_POST_INC = 20, // x++
    OPER_PRE_DEC = 21,  // --x
    OPER_PRE_INC = 22,  // ++x
    OPER_SHR = 23,
    OPER_SUB = 24,
    OPER_NEG = 25,        // unary -
    OPER_TYPE_SUFFIX = 26 // ":" suffix of a typed parameter or result
};

// Modes kept in op by the other kinds.
enum : int32_t {
    ASSIGN_SET = 0, // =
    ASSIGN_SUB = 1, // -=
    ASSIGN_ADD = 2, // +=

    CALL_RAISE = 2,

    MODE_PROPERTIES = 6, // absorb / public of properties
    MODE_METHOD = 7,     // method (absorb, public, method)
    MODE_METHOD_NOCONSUME = 8,

    LOOP_TYPED_OVER_VALUES = 3,
    LOOP_OVER_VALUES = 4,
    LOOP_CONDITION = 5,

    INSTANCE_MODE = 1,
    PROPERTY_BLOCK_MODE = 1,

    TIMING_AT = 0,
    TIMING_IN = 1,
    TIMING_EVERY = 2,

    TWEEN_NONE = 0,
    TWEEN_LINEAR = 1,
    TWEEN_BILINEAR = 2
};

// 8 bytes of literal data; which member is meant depends on the kind.
union syntax_literal {
    uint64_t value;        // payload of a literal (a smaller kind in its low bits); offsets; counts
    wstring *text;         // string literal; the node owns one reference (refcount)
    const char *file_name; // NODE_FILE_ROOT; not owned by the tree
};

// One node. Allocated zeroed with its child slots behind it; the number of
// slots is fixed at creation (lists grow by replacement, see node_append).
// A node made with children has room for at least four, but for operators,
// assignments and indexed names, which have two; a leaf (made with none:
// names, literals, declarations) has no slots at all, which keeps the most
// common nodes small. node_left/right/third/fourth read past the slots
// as null, so they can be used on any node; direct reads of children[i]
// must stay below slots (below count is always safe).
struct syntax_node {
    int32_t count;         // used child slots
    uint8_t kind;          // NODE_*
    uint8_t reg;           // register holding the value once code is generated
    uint8_t pooled;        // memory from the node pool (else a heap block); kept by copies
    int32_t op;            // operator, assignment operator, mode, or a list's capacity
    type_id type;          // TYPE_UNKNOWN until known; arrays carry dims in bits 24-30
    int32_t atom;          // name atom; -1 for the implicit self parameter
    int32_t slots;         // child slots allocated (0 for a leaf, else at least 4)
    int32_t line;          // source line the lexer stood on when the node was made (0: none)
    symbol_record *symbol; // bound symbol
    syntax_literal literal;
    syntax_node *children[]; // left, right, third, fourth, ...
};

enum : int32_t { NODE_LEFT = 0, NODE_RIGHT = 1, NODE_THIRD = 2, NODE_FOURTH = 3 };
// Slots a new list has (most lists are short); a list doubles until it has
// NODE_LIST_GROWTH slots, and from then on a replacement adds at least that.
constexpr int32_t NODE_LIST_FIRST = 4;
constexpr int32_t NODE_LIST_GROWTH = 16;

inline syntax_node *node_left(const syntax_node *n)
{
    return n && n->slots > NODE_LEFT ? n->children[NODE_LEFT] : nullptr;
}
inline syntax_node *node_right(const syntax_node *n)
{
    return n && n->slots > NODE_RIGHT ? n->children[NODE_RIGHT] : nullptr;
}
inline syntax_node *node_third(const syntax_node *n)
{
    return n && n->slots > NODE_THIRD ? n->children[NODE_THIRD] : nullptr;
}
inline syntax_node *node_fourth(const syntax_node *n)
{
    return n && n->slots > NODE_FOURTH ? n->children[NODE_FOURTH] : nullptr;
}

// Zeroed node of the kind with count n and n child slots (when n is not 0
// at least two for operators, assignments and indexed names and four for
// the other kinds; none for a leaf); type TYPE_UNKNOWN;
// line: the line of the lexer's current token (for messages of later passes).
// Never null: an allocation failure aborts. A negative n counts as 0.
syntax_node *syntax_node_new(int32_t kind, int32_t n);
// Shallow copy: same children, symbol and literal. A string literal's text
// gains one reference, so the copy and the original each own one.
syntax_node *node_copy(const syntax_node *node);

// Literal builders (NODE_LITERAL). A string literal always owns its text: a
// string payload (a wstring pointer, null reading as empty) is copied, and
// the copy gets reference count 1.
syntax_node *node_new_literal(type_id type, uint64_t payload);
syntax_node *node_new_string_literal(const wstring *text);
// Turns an existing node (e.g. a name bound to a constant) into a literal of
// the type and value in place, releasing a string it owned; its children and
// symbol stay as they were. String payloads are copied as above, so the
// constant keeps its own text.
void node_set_literal(syntax_node *node, type_id type, uint64_t payload);
// True for a node (kind 16 or 27) whose literal is an owned string.
bool node_has_string_literal(const syntax_node *node);

// Appends node to the n-ary node of list_kind held in *place:
// - an empty place receives the node itself (one element needs no list);
// - a place holding a list_kind node receives it in its next slot, or, when
//   the list is full, a replacement with twice its slots while it has fewer
//   than 16, else with count + 16 slots, or count + count / 2 once that is
//   more (so a long list is copied a few times, not once every 16 elements);
// - otherwise the place gets a new list_kind node of 4 slots holding the old
//   node and the new one.
// A replaced list node is freed (not its children). The appended node may be
// null (an empty value or index).
void node_append(syntax_node **place, syntax_node *node, int32_t list_kind);
void node_append_sequence(syntax_node **place, syntax_node *node);   // NODE_LIST
void node_append_value_list(syntax_node **place, syntax_node *node); // NODE_VALUE_LIST
void node_append_member(syntax_node **place, syntax_node *node);     // NODE_MEMBER_CHAIN

// Converts the literal of a kind-16 or kind-27 node to the type with
// convert_value and sets the node's type. False (node unchanged) for other
// kinds and when the conversion is not possible. Owned strings are released
// or made as the conversion needs.
bool node_convert_constant(syntax_node *node, type_id type);

// Outcome of a fold. `done`: the result is in the left (or only) literal and
// the parser frees the right node. `illegal`: the operation does not take the
// operands' type; both literals are unchanged, the parser reports
// "illegal on operands of type '%ls'" and frees the right node. `run_time`:
// integer division or remainder by a literal zero (or the most negative value
// divided by -1); nothing is reported, both literals are unchanged and the
// parser builds the operator node so the operation happens at run time.
enum class fold_result : int32_t { illegal = 0, done = 1, run_time = 2 };

// Binary folds of two kind-16 nodes.
fold_result fold_mul(syntax_node *left, syntax_node *right);
fold_result fold_div(syntax_node *left, syntax_node *right);
fold_result fold_mod(syntax_node *left, syntax_node *right);
fold_result fold_add(syntax_node *left, syntax_node *right); // strings concatenate into a new string
fold_result fold_sub(syntax_node *left, syntax_node *right); // unsigned common type made signed
fold_result fold_shl(syntax_node *left, syntax_node *right);
fold_result fold_shr(syntax_node *left, syntax_node *right);
fold_result fold_lt(syntax_node *left, syntax_node *right);
fold_result fold_le(syntax_node *left, syntax_node *right);
fold_result fold_gt(syntax_node *left, syntax_node *right);
fold_result fold_ge(syntax_node *left, syntax_node *right);
fold_result fold_eq(syntax_node *left, syntax_node *right);
fold_result fold_ne(syntax_node *left, syntax_node *right);
fold_result fold_bit_and(syntax_node *left, syntax_node *right);
fold_result fold_bit_or(syntax_node *left, syntax_node *right);
fold_result fold_bit_xor(syntax_node *left, syntax_node *right);
fold_result fold_logical_and(syntax_node *left, syntax_node *right);
fold_result fold_logical_or(syntax_node *left, syntax_node *right);
fold_result fold_logical_xor(syntax_node *left, syntax_node *right);

// Unary folds of one kind-16 node, in place (never run_time).
fold_result fold_neg(syntax_node *operand); // uint32/uint64 made signed first
fold_result fold_bit_not(syntax_node *operand);
fold_result fold_logical_not(syntax_node *operand); // uint32 0 or 1

// The fold of an operator code (OPER_*), for parsers that keep the code;
// `illegal` for a code that has no fold.
fold_result fold_binary(int32_t oper, syntax_node *left, syntax_node *right);
fold_result fold_unary(int32_t oper, syntax_node *operand);

// Frees one node and the string its literal owns, not its children.
void node_free(syntax_node *node);
// The nodes a walk has reached: an open-addressing set of their addresses
// in one block, so that a walk over a large tree makes no heap block per
// node.
struct node_seen_set {
    std::vector<uintptr_t> slots; // a power of two of them, at most half used; 0: empty
    size_t used = 0;
};
// Adds the node; false when it was there already.
bool node_seen_insert(node_seen_set *set, const syntax_node *node);

// Calls f(node) for every distinct node reachable from root through
// children, once each (children shared by node_copy copies too), without
// recursion, so a deeply nested tree cannot exhaust the stack. The walk
// stops when f answers false.
template <typename F>
void node_each_once_while(syntax_node *root, F &&f)
{
    node_seen_set seen;
    std::vector<syntax_node *> pending;
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        syntax_node *node = pending.back();
        pending.pop_back();
        if (!node_seen_insert(&seen, node)) continue;
        if (!f(node)) return;
        for (int32_t i = 0; i < node->slots; i++)
            if (node->children[i]) pending.push_back(node->children[i]);
    }
}
// The same for the whole tree.
template <typename F>
void node_each_once(syntax_node *root, F &&f)
{
    node_each_once_while(root, [&f](syntax_node *node) {
        f(node);
        return true;
    });
}

// Frees a whole tree: every distinct node reachable through children once
// (shared children of node_copy copies are freed once), with their owned
// strings. Symbols and the file root's file name are not owned by the tree.
void node_free_tree(syntax_node *root);
// Frees the block when not null (plain heap blocks; nodes go to node_free).
void free_if_set(void *pointer);

// Where new nodes get their memory: the node pool (true; the default but
// under the address sanitizer) or a heap block each. Gives the former
// choice; nodes made either way are freed the way they were made.
bool syntax_pool_use(bool enabled);
// Nodes made and not yet freed (for tests: a compile and the release of
// its tree must leave it as it was).
int64_t syntax_node_live_count();
