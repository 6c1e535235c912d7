// Syntax nodes, growable child lists and constant folding.
#include "engine/compiler/syntax.h"

#include "engine/compiler/lexer.h"
#include "engine/machine/opcodes.h"
#include "engine/ds/pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SYNTAX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYNTAX_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef SYNTAX_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define SYNTAX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SYNTAX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SYNTAX_POISON(p, n) ((void) (p), (void) (n))
#define SYNTAX_UNPOISON(p, n) ((void) (p), (void) (n))
#endif

namespace
{

constexpr int32_t MIN_SLOTS = 4; // of a node with children (leaves have none)
// Kinds that only ever have a left and a right child get just those two
// slots: they are among the most common nodes, and the two slots they never
// used were a sixth of the tree's memory.
struct least_slots_table {
    uint8_t of[256]; // by the kind as stored (its low byte)
};
constexpr least_slots_table make_least_slots()
{
    least_slots_table t{};
    for (int32_t k = 0; k < 256; k++)
        t.of[k] = k == NODE_OPERATOR || k == NODE_ASSIGNMENT || k == NODE_INDEXED_NAME ? 2 : MIN_SLOTS;
    return t;
}
constexpr least_slots_table least_slots = make_least_slots();

// Node memory. A compile makes hundreds of thousands of small nodes: they
// are carved from large blocks (whose fresh memory is already zero) and go
// back to a free list of their slot count, with no per-node heap header.
// The blocks ask for huge pages, so that a large compile takes a page fault
// every 2 MB rather than every 4 KB; pages never touched cost nothing. Blocks
// live for the process (freed nodes are reused). Under the address sanitizer
// nodes are heap blocks of their own by default, so that leaks and stale
// uses of single nodes are still caught; syntax_pool_use switches for tests.
constexpr int32_t POOL_MAX_SLOTS = 64;         // larger nodes are heap blocks of their own
constexpr size_t POOL_BLOCK = size_t(8) << 20; // a multiple of POOL_HUGE_PAGE, to which blocks are aligned

struct pool_free_node {
    pool_free_node *next;
};

struct syntax_pool_state {
#ifdef SYNTAX_ADDRESS_SANITIZER
    bool enabled = false;
#else
    bool enabled = true;
#endif
    char *next = nullptr; // unused part of the current block
    char *end = nullptr;
    pool_free_node *free_lists[POOL_MAX_SLOTS + 1] = {};
    int64_t live = 0; // nodes handed out and not freed (both ways)
};
syntax_pool_state syntax_pool;

size_t node_bytes(int32_t slots)
{
    return sizeof(syntax_node) + size_t(slots) * sizeof(syntax_node *);
}

// A new block of zeroed memory aligned to huge pages. False when no memory
// is left.
bool pool_new_block()
{
    size_t mapped = POOL_BLOCK + POOL_HUGE_PAGE;
    void *map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    // Only the aligned part is kept, so that whole huge pages back it.
    char *start = static_cast<char *>(map);
    char *aligned = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(start) + POOL_HUGE_PAGE - 1) &
                                             ~uintptr_t(POOL_HUGE_PAGE - 1));
    size_t head = size_t(aligned - start);
    if (head) munmap(start, head);
    size_t tail = mapped - head - POOL_BLOCK;
    if (tail) munmap(aligned + POOL_BLOCK, tail);
    madvise(aligned, POOL_BLOCK, MADV_HUGEPAGE);
    SYNTAX_POISON(aligned, POOL_BLOCK);
#ifdef SYNTAX_ADDRESS_SANITIZER
    // The leak checker follows pointers held by pooled nodes (texts, large lists).
    __lsan_register_root_region(aligned, POOL_BLOCK);
#endif
    syntax_pool.next = aligned;
    syntax_pool.end = aligned + POOL_BLOCK;
    return true;
}

void *pool_take(int32_t slots)
{
    size_t bytes = node_bytes(slots);
    if (pool_free_node *f = syntax_pool.free_lists[slots]) {
        SYNTAX_UNPOISON(f, bytes);
        syntax_pool.free_lists[slots] = f->next;
        memset(f, 0, bytes);
        return f;
    }
    if (size_t(syntax_pool.end - syntax_pool.next) < bytes && !pool_new_block()) return nullptr;
    void *p = syntax_pool.next;
    syntax_pool.next += bytes;
    SYNTAX_UNPOISON(p, bytes);
    return p;
}

// Memory of a node taken any way but the common one below: a freed node, a
// new block, or the heap (also when the pool found no memory).
[[gnu::noinline]] void *node_take_other(int32_t slots, bool *pooled)
{
    void *block = syntax_pool.enabled && slots <= POOL_MAX_SLOTS ? pool_take(slots) : nullptr;
    *pooled = block != nullptr;
    if (!block) block = calloc(1, node_bytes(slots));
    if (!block) abort();
    return block;
}

syntax_node *node_alloc(int32_t slots)
{
    // Most nodes come from the unused part of the current block, already
    // zero, while no freed node of their size waits.
    size_t bytes = node_bytes(slots);
    void *block;
    bool pooled = true;
    if (slots <= POOL_MAX_SLOTS && syntax_pool.enabled && !syntax_pool.free_lists[slots] &&
        size_t(syntax_pool.end - syntax_pool.next) >= bytes) {
        block = syntax_pool.next;
        syntax_pool.next += bytes;
        SYNTAX_UNPOISON(block, bytes);
    } else {
        block = node_take_other(slots, &pooled);
    }
    auto *node = static_cast<syntax_node *>(block);
    node->pooled = pooled;
    node->slots = slots;
    syntax_pool.live++;
    // A newline token has already been counted: its line is the one before.
    node->line = lex_state.token == TOK_NL ? lex_state.line - 1 : lex_state.line;
    return node;
}

// A literal owns one reference on its string: drop it, freeing the text when
// no other holder counted itself.
void text_release(wstring *text)
{
    if (!text) return;
    if (text->refcount > 1)
        text->refcount--;
    else
        wstring_free(text);
}

bool kind_is_integer(int32_t kind)
{
    return kind == KIND_INT32 || kind == KIND_INT64 || kind == KIND_UINT32 || kind == KIND_UINT64;
}

int32_t kind_made_signed(int32_t kind)
{
    if (kind == KIND_UINT32) return KIND_INT32;
    if (kind == KIND_UINT64) return KIND_INT64;
    return kind;
}

// One operand converted to the common kind without touching its node; a
// string made by the conversion belongs to the operand until it is released.
struct fold_operand {
    uint64_t value;
    bool made_text;
};

bool operand_convert(const syntax_node *node, int32_t kind, fold_operand *out)
{
    int32_t source = opcode_kind(node->type);
    out->value = 0;
    out->made_text = false;
    if (!convert_value(&out->value, kind, node->literal.value, source)) return false;
    out->made_text = kind == KIND_STRING && source != KIND_STRING;
    return true;
}

void operand_release(fold_operand *operand)
{
    if (operand->made_text) wstring_free(reinterpret_cast<wstring *>(operand->value));
    operand->made_text = false;
}

// Stores a result into a literal node, releasing the string it owned.
void literal_commit(syntax_node *node, uint64_t value, int32_t type)
{
    if (node_has_string_literal(node)) text_release(node->literal.text);
    node->literal.value = value;
    node->type = type;
    if (node_has_string_literal(node) && node->literal.text) node->literal.text->refcount = 1;
}

// A string result must be a text of its own: never one of the operands,
// which belong to the literals (or were made for this fold and are freed).
uint64_t result_own_text(uint64_t result, fold_operand *a, fold_operand *b)
{
    if (result == a->value && a->made_text) {
        a->made_text = false;
        return result;
    }
    if (result == b->value && b->made_text) {
        b->made_text = false;
        return result;
    }
    if (result == a->value || result == b->value)
        return reinterpret_cast<uint64_t>(wstring_copy(reinterpret_cast<wstring *>(result)));
    return result;
}

using arith_op = bool (*)(uint64_t *, uint64_t, uint64_t, int32_t);
using compare_op = bool (*)(uint64_t *, int32_t *, uint64_t, uint64_t, int32_t);

enum fold_flags : uint32_t {
    FOLD_SWAP = 1,     // operation applied to (right, left)
    FOLD_SIGNED = 2,   // unsigned common kind made signed first
    FOLD_DIVISION = 4, // an integer failure is left to run time
};

struct binary_fold {
    arith_op arith;     // result of the common kind, or
    compare_op compare; // 0 or 1 of the operation's result kind
    uint32_t flags;
};

fold_result fold_apply(const binary_fold &fold, syntax_node *left, syntax_node *right)
{
    if (!left || !right || left->kind != NODE_LITERAL || right->kind != NODE_LITERAL)
        return fold_result::illegal;
    int32_t kind = promote_types(opcode_kind(left->type), opcode_kind(right->type));
    if (fold.flags & FOLD_SIGNED) kind = kind_made_signed(kind);

    fold_operand a, b;
    if (!operand_convert(left, kind, &a)) return fold_result::illegal;
    if (!operand_convert(right, kind, &b)) {
        operand_release(&a);
        return fold_result::illegal;
    }
    if (fold.flags & FOLD_SWAP) std::swap(a, b);

    uint64_t result = 0;
    int32_t result_kind = kind;
    bool ok = fold.arith ? fold.arith(&result, a.value, b.value, kind)
                         : fold.compare(&result, &result_kind, a.value, b.value, kind);
    if (ok && result_kind == KIND_STRING) result = result_own_text(result, &a, &b);
    operand_release(&a);
    operand_release(&b);
    if (!ok)
        return (fold.flags & FOLD_DIVISION) && kind_is_integer(kind) ? fold_result::run_time
                                                                     : fold_result::illegal;
    literal_commit(left, result, result_kind);
    return fold_result::done;
}

// String + on two literals appends the right operand to the left literal's
// text in place when the left node alone holds that text: a chain of n
// literal terms then costs the length of its result (the text's capacity
// doubles as it grows), not n copies of a growing prefix. The result is the
// one op_add gives. False when the general fold has to run.
bool fold_append_string(syntax_node *left, syntax_node *right)
{
    if (!left || !right || left->kind != NODE_LITERAL || right->kind != NODE_LITERAL) return false;
    wstring *text = node_has_string_literal(left) ? left->literal.text : nullptr;
    if (!text || text->refcount > 1) return false;
    int32_t kind = promote_types(opcode_kind(left->type), opcode_kind(right->type));
    if (kind != KIND_STRING) return false;
    fold_operand tail;
    if (!operand_convert(right, kind, &tail)) return false;
    const auto *piece = reinterpret_cast<const wstring *>(tail.value);
    int32_t expected = text->length + (piece ? piece->length : 0);
    if (piece != text) wstring_append(text, piece);
    operand_release(&tail);
    if (text->length != expected)
        return false; // not joined (no memory, or the same text): the general fold decides
    text->refcount = 1;
    return true;
}

using unary_op = bool (*)(uint64_t *, uint64_t, int32_t);

fold_result fold_apply_unary(syntax_node *node, unary_op arith, compare_op logical, bool make_signed)
{
    if (!node || node->kind != NODE_LITERAL) return fold_result::illegal;
    int32_t source = opcode_kind(node->type);
    int32_t kind = promote_types(source, source);
    if (make_signed) kind = kind_made_signed(kind);

    fold_operand a;
    if (!operand_convert(node, kind, &a)) return fold_result::illegal;
    uint64_t result = 0;
    int32_t result_kind = kind;
    bool ok = arith ? arith(&result, a.value, kind) : logical(&result, &result_kind, a.value, 0, kind);
    operand_release(&a);
    if (!ok) return fold_result::illegal;
    literal_commit(node, result, result_kind);
    return fold_result::done;
}

// op_logical_not in the two-operand shape of the compare table.
bool logical_not_shape(uint64_t *result, int32_t *result_kind, uint64_t operand, uint64_t, int32_t kind)
{
    return op_logical_not(result, result_kind, operand, kind);
}

} // namespace

syntax_node *syntax_node_new(int32_t kind, int32_t n)
{
    if (n < 0) n = 0;
    int32_t least = least_slots.of[uint8_t(kind)];
    syntax_node *node = node_alloc(n == 0 ? 0 : n > least ? n : least);
    node->kind = uint8_t(kind);
    node->count = n;
    node->type = TYPE_UNKNOWN;
    return node;
}

// The memory of a node, back to its free list or the heap.
static void node_release_memory(syntax_node *node)
{
    syntax_pool.live--;
    if (!node->pooled) {
        free(node);
        return;
    }
    int32_t slots = node->slots;
    auto *f = reinterpret_cast<pool_free_node *>(node);
    f->next = syntax_pool.free_lists[slots];
    syntax_pool.free_lists[slots] = f;
    SYNTAX_POISON(node, node_bytes(slots));
}

syntax_node *node_copy(const syntax_node *node)
{
    if (!node) return nullptr;
    syntax_node *copy = node_alloc(node->slots);
    uint8_t pooled = copy->pooled;
    memcpy(copy, node, node_bytes(node->slots));
    copy->pooled = pooled;
    if (node_has_string_literal(copy) && copy->literal.text) {
        wstring *text = copy->literal.text;
        if (text->refcount < 1) text->refcount = 1;
        text->refcount++;
    }
    return copy;
}

void node_set_literal(syntax_node *node, type_id type, uint64_t payload)
{
    if (!node) return;
    if (node_has_string_literal(node)) text_release(node->literal.text);
    node->kind = NODE_LITERAL;
    node->type = type;
    node->literal.value = payload;
    if (opcode_kind(type) == KIND_STRING) {
        wstring *own = wstring_copy(reinterpret_cast<const wstring *>(payload));
        own->refcount = 1;
        node->literal.text = own;
    }
}

syntax_node *node_new_literal(type_id type, uint64_t payload)
{
    syntax_node *node = syntax_node_new(NODE_LITERAL, 0);
    node_set_literal(node, type, payload);
    return node;
}

syntax_node *node_new_string_literal(const wstring *text)
{
    return node_new_literal(TYPE_STRING, reinterpret_cast<uint64_t>(text));
}

bool node_has_string_literal(const syntax_node *node)
{
    return node && (node->kind == NODE_LITERAL || node->kind == NODE_RESULT_SLOT) &&
           node->type == TYPE_STRING;
}

void node_append(syntax_node **place, syntax_node *node, int32_t list_kind)
{
    syntax_node *held = *place;
    if (!held) {
        *place = node;
        return;
    }
    if (held->kind == list_kind) {
        if (held->count < held->slots) {
            held->children[held->count++] = node;
            return;
        }
        // A short list doubles; from NODE_LIST_GROWTH slots on it grows by
        // half its length, and by NODE_LIST_GROWTH at least.
        // (A list made without slots gets NODE_LIST_FIRST.)
        int32_t added = held->count < NODE_LIST_FIRST        ? NODE_LIST_FIRST
                        : held->count < NODE_LIST_GROWTH     ? held->count
                        : held->count / 2 > NODE_LIST_GROWTH ? held->count / 2
                                                             : NODE_LIST_GROWTH;
        int32_t slots = held->count + added;
        if (!held->pooled && !(syntax_pool.enabled && slots <= POOL_MAX_SLOTS)) {
            // A heap list grows where it stands when the heap has the room,
            // rather than into fresh memory each time.
            if (auto *moved = static_cast<syntax_node *>(realloc(held, node_bytes(slots)))) {
                memset(&moved->children[moved->count], 0, size_t(added) * sizeof(syntax_node *));
                moved->slots = slots;
                moved->op = slots;
                moved->children[moved->count++] = node;
                *place = moved;
                return;
            }
        }
        syntax_node *grown = node_alloc(slots);
        uint8_t pooled = grown->pooled;
        memcpy(grown, held, node_bytes(held->count));
        grown->pooled = pooled;
        grown->slots = slots;
        grown->op = slots;
        grown->children[grown->count++] = node;
        node_release_memory(held); // its children now belong to the replacement
        *place = grown;
        return;
    }
    syntax_node *list = node_alloc(NODE_LIST_FIRST);
    list->kind = uint8_t(list_kind);
    list->type = TYPE_UNKNOWN;
    list->op = NODE_LIST_FIRST;
    list->children[0] = held;
    list->children[1] = node;
    list->count = 2;
    *place = list;
}

void node_append_sequence(syntax_node **place, syntax_node *node)
{
    node_append(place, node, NODE_LIST);
}
void node_append_value_list(syntax_node **place, syntax_node *node)
{
    node_append(place, node, NODE_VALUE_LIST);
}
void node_append_member(syntax_node **place, syntax_node *node)
{
    node_append(place, node, NODE_MEMBER_CHAIN);
}

bool node_convert_constant(syntax_node *node, type_id type)
{
    if (!node || (node->kind != NODE_LITERAL && node->kind != NODE_RESULT_SLOT)) return false;
    uint64_t value = 0;
    if (!convert_value(&value, opcode_kind(type), node->literal.value, opcode_kind(node->type))) return false;
    if (node_has_string_literal(node) && opcode_kind(type) == KIND_STRING) {
        node->type = type; // the same text, still owned by the node
        return true;
    }
    literal_commit(node, value, type);
    return true;
}

// Binary folds: the table of which typed operation each one applies.
fold_result fold_mul(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_mul, nullptr, 0}, l, r);
}
fold_result fold_div(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_div, nullptr, FOLD_DIVISION}, l, r);
}
fold_result fold_mod(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_mod, nullptr, FOLD_DIVISION}, l, r);
}
fold_result fold_add(syntax_node *l, syntax_node *r)
{
    if (fold_append_string(l, r)) return fold_result::done;
    return fold_apply({op_add, nullptr, 0}, l, r);
}
fold_result fold_sub(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_sub, nullptr, FOLD_SIGNED}, l, r);
}
fold_result fold_shl(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_shl, nullptr, 0}, l, r);
}
fold_result fold_shr(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_shr, nullptr, 0}, l, r);
}
fold_result fold_lt(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_lt, 0}, l, r);
}
fold_result fold_le(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_le, 0}, l, r);
}
fold_result fold_gt(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_lt, FOLD_SWAP}, l, r);
}
fold_result fold_ge(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_le, FOLD_SWAP}, l, r);
}
fold_result fold_eq(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_eq, 0}, l, r);
}
fold_result fold_ne(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_ne, 0}, l, r);
}
fold_result fold_bit_and(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_bit_and, nullptr, 0}, l, r);
}
fold_result fold_bit_or(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_bit_or, nullptr, 0}, l, r);
}
fold_result fold_bit_xor(syntax_node *l, syntax_node *r)
{
    return fold_apply({op_bit_xor, nullptr, 0}, l, r);
}
fold_result fold_logical_and(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_logical_and, 0}, l, r);
}
fold_result fold_logical_or(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_logical_or, 0}, l, r);
}
fold_result fold_logical_xor(syntax_node *l, syntax_node *r)
{
    return fold_apply({nullptr, op_logical_xor, 0}, l, r);
}

fold_result fold_neg(syntax_node *n)
{
    return fold_apply_unary(n, op_neg, nullptr, true);
}
fold_result fold_bit_not(syntax_node *n)
{
    return fold_apply_unary(n, op_bit_not, nullptr, false);
}
fold_result fold_logical_not(syntax_node *n)
{
    return fold_apply_unary(n, nullptr, logical_not_shape, false);
}

fold_result fold_binary(int32_t oper, syntax_node *left, syntax_node *right)
{
    using fold_fn = fold_result (*)(syntax_node *, syntax_node *);
    static const fold_fn folds[] = {
        fold_add,                                    // OPER_ADD
        fold_bit_and,                                // OPER_BIT_AND
        nullptr,                                     // OPER_BIT_NOT
        fold_bit_or,                                 // OPER_BIT_OR
        fold_bit_xor,                                // OPER_BIT_XOR
        fold_div,                                    // OPER_DIV
        fold_eq,                                     // OPER_EQ
        fold_gt,                                     // OPER_GT
        fold_ge,                                     // OPER_GE
        fold_logical_and,                            // OPER_LOGICAL_AND
        nullptr,                                     // OPER_LOGICAL_NOT
        fold_logical_or,                             // OPER_LOGICAL_OR
        fold_logical_xor,                            // OPER_LOGICAL_XOR
        fold_shl,                                    // OPER_SHL
        fold_lt,                                     // OPER_LT
        fold_le,                                     // OPER_LE
        fold_mod,                                    // OPER_MOD
        fold_mul,                                    // OPER_MUL
        fold_ne,                                     // OPER_NE
        nullptr,          nullptr, nullptr, nullptr, // increments
        fold_shr,                                    // OPER_SHR
        fold_sub,                                    // OPER_SUB
    };
    if (oper < 0 || oper >= int32_t(sizeof folds / sizeof folds[0]) || !folds[oper])
        return fold_result::illegal;
    return folds[oper](left, right);
}

fold_result fold_unary(int32_t oper, syntax_node *operand)
{
    switch (oper) {
        case OPER_NEG: return fold_neg(operand);
        case OPER_BIT_NOT: return fold_bit_not(operand);
        case OPER_LOGICAL_NOT: return fold_logical_not(operand);
        default: return fold_result::illegal;
    }
}

void node_free(syntax_node *node)
{
    if (!node) return;
    if (node_has_string_literal(node)) text_release(node->literal.text);
    node_release_memory(node);
}

void node_free_tree(syntax_node *root)
{
    // Collected first, then freed: a node's children are read after it is
    // visited. Slots past count are zero unless a child was stored there,
    // which the tree then owns as well.
    std::vector<syntax_node *> nodes;
    node_each_once(root, [&nodes](syntax_node *node) { nodes.push_back(node); });
    for (syntax_node *node : nodes) node_free(node);
}

bool node_seen_insert(node_seen_set *set, const syntax_node *node)
{
    if (2 * (set->used + 1) > set->slots.size()) {
        std::vector<uintptr_t> old = std::move(set->slots);
        set->slots.assign(old.empty() ? 64 : 2 * old.size(), 0);
        set->used = 0;
        for (uintptr_t a : old)
            if (a) node_seen_insert(set, reinterpret_cast<const syntax_node *>(a));
    }
    auto address = reinterpret_cast<uintptr_t>(node);
    size_t mask = set->slots.size() - 1;
    // Nodes lie at least 8 bytes apart: the low bits say little.
    for (size_t i = size_t((uint64_t(address) >> 3) * 0x9E3779B97F4A7C15ull >> 32) & mask;;
         i = (i + 1) & mask) {
        uintptr_t &slot = set->slots[i];
        if (slot == address) return false;
        if (!slot) {
            slot = address;
            set->used++;
            return true;
        }
    }
}

void free_if_set(void *pointer)
{
    if (pointer) free(pointer);
}

bool syntax_pool_use(bool enabled)
{
    bool was = syntax_pool.enabled;
    syntax_pool.enabled = enabled;
    return was;
}

int64_t syntax_node_live_count()
{
    return syntax_pool.live;
}
