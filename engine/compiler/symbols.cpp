// The compiler's name layer. Symbols, scopes and member-tree nodes come from
// three block pools; every symbol of a name is chained from the name's atom
// record, newest first, so lookups walk one short chain per name.
#include "engine/compiler/symbols.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/machine/opcodes.h"
#include "engine/ds/pool.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <cstring>
#include <unordered_map>
#include <vector>

symbol_parse_state symbol_state;

static block_pool *symbols_pool;
static block_pool *symbols_scope_pool;
static block_pool *symbols_node_pool;

static scope_record *symbols_scope_top;
static int32_t symbols_scope_counter;    // last scope id given out; ids only grow
static symbol_tree_node *symbols_global; // top-level variables of scope 0
static int32_t symbols_static2_total;    // running size of static area 2
static int32_t symbols_toplevel_frame;   // largest static-area-1 frame reached
static symbol_record *symbols_unresolved_head;
static symbol_record *symbols_unresolved_tail;
static int32_t symbols_unresolved_serial; // entries made so far

static bool symbols_handler_matches_slot(const syntax_node *slot_declaration, const syntax_node *handler);

static void symbols_ensure()
{
    if (symbols_pool) return;
    symbols_pool = pool_create(int32_t(sizeof(symbol_record)));
    pool_grow_to_huge(symbols_pool);
    symbols_scope_pool = pool_create(int32_t(sizeof(scope_record)));
    symbols_node_pool = pool_create(int32_t(sizeof(symbol_tree_node)));
    class_set_signature_check(symbols_handler_matches_slot);
}

void symbols_init()
{
    symbols_ensure();
}

// --- Small helpers ---

// Line of a message: the lexer has already counted the newline it stands on.
static int32_t symbols_current_line()
{
    return lex_state.token == TOK_NL ? lex_state.line - 1 : lex_state.line;
}

static const char *symbols_current_file()
{
    return lex_state.file_name ? lex_state.file_name : "";
}

static const char16_t *symbols_name_text(int32_t name)
{
    return wstring_chars(atom_text(name));
}

static symbol_record *symbols_chain_first(int32_t name)
{
    atom_record *a = atom_record_of(name);
    return a ? a->symbols : nullptr;
}

// The methods on the chains by name and scope, each list newest first as
// the chain is: a method lookup looks at the few methods of one name in
// each open scope rather than walking past the same-named methods of every
// class (a program of many classes with like-named methods would make that
// walk quadratic).
// Open addressing over (name, scope) keys, a power of two of slots at most
// half used; a slot with no head is empty.
struct symbols_method_slot {
    uint64_t key;
    symbol_record *head;
};
static std::vector<symbols_method_slot> symbols_methods_by_scope;
static size_t symbols_methods_used;

static uint64_t symbols_method_key(int32_t name, int32_t scope)
{
    return uint64_t(uint32_t(name)) << 32 | uint32_t(scope);
}

static size_t symbols_method_home(uint64_t key)
{
    return size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (symbols_methods_by_scope.size() - 1);
}

// The slot of the key, or the empty slot where it would go (the table has
// slots).
static symbols_method_slot *symbols_method_slot_of(uint64_t key)
{
    size_t mask = symbols_methods_by_scope.size() - 1;
    for (size_t i = symbols_method_home(key);; i = (i + 1) & mask) {
        symbols_method_slot *slot = &symbols_methods_by_scope[i];
        if (!slot->head || slot->key == key) return slot;
    }
}

static symbol_record *symbols_methods_first(int32_t name, int32_t scope)
{
    if (symbols_methods_by_scope.empty()) return nullptr;
    return symbols_method_slot_of(symbols_method_key(name, scope))->head;
}

static void symbols_methods_add(symbol_record *s)
{
    if (2 * (symbols_methods_used + 1) > symbols_methods_by_scope.size()) {
        std::vector<symbols_method_slot> old = std::move(symbols_methods_by_scope);
        symbols_methods_by_scope.assign(old.empty() ? 256 : 2 * old.size(), symbols_method_slot{0, nullptr});
        for (const symbols_method_slot &o : old)
            if (o.head) *symbols_method_slot_of(o.key) = o;
    }
    symbols_method_slot *slot = symbols_method_slot_of(symbols_method_key(s->name, s->scope));
    if (!slot->head) {
        slot->key = symbols_method_key(s->name, s->scope);
        symbols_methods_used++;
    }
    s->next_method_in_scope = slot->head;
    slot->head = s;
}

static void symbols_methods_remove(symbol_record *s)
{
    if (symbols_methods_by_scope.empty()) return;
    symbols_method_slot *slot = symbols_method_slot_of(symbols_method_key(s->name, s->scope));
    for (symbol_record **link = &slot->head; *link; link = &(*link)->next_method_in_scope) {
        if (*link == s) {
            *link = s->next_method_in_scope;
            break;
        }
    }
    if (slot->head) return;
    // The key's last method is gone: the slots after it that would have
    // probed past it move back, so that every key stays reachable from its
    // home slot.
    symbols_methods_used--;
    size_t mask = symbols_methods_by_scope.size() - 1;
    size_t hole = size_t(slot - symbols_methods_by_scope.data());
    for (size_t i = (hole + 1) & mask; symbols_methods_by_scope[i].head; i = (i + 1) & mask) {
        size_t home = symbols_method_home(symbols_methods_by_scope[i].key);
        // Stays when its home lies cyclically in (hole, i].
        bool stays = hole < i ? home > hole && home <= i : home > hole || home <= i;
        if (stays) continue;
        symbols_methods_by_scope[hole] = symbols_methods_by_scope[i];
        symbols_methods_by_scope[i].head = nullptr;
        hole = i;
    }
}

static void symbols_chain_add(symbol_record *s)
{
    atom_record *a = atom_record_of(s->name);
    if (!a) return;
    s->next_of_same_name = a->symbols;
    a->symbols = s;
    if (s->kind == SYMBOL_METHOD) symbols_methods_add(s);
}

static void symbols_chain_remove(symbol_record *s)
{
    atom_record *a = atom_record_of(s->name);
    if (!a) return;
    for (symbol_record **link = &a->symbols; *link; link = &(*link)->next_of_same_name) {
        if (*link == s) {
            *link = s->next_of_same_name;
            if (s->kind == SYMBOL_METHOD) symbols_methods_remove(s);
            return;
        }
    }
}

// A parameter or result with a ":" suffix is kept inside an operator node.
static const syntax_node *symbols_unwrap(const syntax_node *n)
{
    while (n && n->kind == NODE_OPERATOR && n->op == OPER_TYPE_SUFFIX) n = node_left(n);
    return n;
}

static int32_t symbols_element_count(const syntax_node *list)
{
    if (!list) return 0;
    return list->kind == NODE_LIST ? list->count : 1;
}

static const syntax_node *symbols_element(const syntax_node *list, int32_t i)
{
    return list->kind == NODE_LIST ? list->children[i] : list;
}

static int32_t symbols_node_type(const syntax_node *n)
{
    n = symbols_unwrap(n);
    return n ? n->type : TYPE_NONE;
}

// The class whose members a value of this type has: arrays are ARRAY objects.
static int32_t symbols_member_class(int32_t type)
{
    return (type & TYPE_DIMS_MASK) ? TYPE_ARRAY : type;
}

static int32_t symbols_frame_size()
{
    return symbols_scope_top ? symbols_scope_top->frame_size : symbols_toplevel_frame;
}

static symbol_record *symbols_method_of(const syntax_node *n)
{
    return n ? n->symbol : nullptr;
}

// A new text of one reference, copied from the string a payload holds.
static wstring *symbols_own_text(int64_t payload)
{
    wstring *own = wstring_copy(reinterpret_cast<const wstring *>(static_cast<uintptr_t>(payload)));
    if (!own) own = wstring_new();
    own->refcount = 1;
    return own;
}

// The type of an array value after `indices` indices (NONE past the last
// dimension).
static int32_t symbols_indexed_type(int32_t type, uint64_t indices)
{
    for (uint64_t i = 0; i < indices && type != TYPE_NONE; i++)
        type = type_is_array(type) ? array_type_inner(type) : TYPE_NONE;
    return type;
}

// --- Records ---

// Symbol records: a large compile makes tens of thousands, and most stay
// for the program, so their pool takes whole huge pages after its first slab.
symbol_record *symbol_alloc()
{
    symbols_ensure();
    return static_cast<symbol_record *>(pool_alloc_zeroed(symbols_pool));
}

void symbol_free(symbol_record *symbol)
{
    if (!symbol) return;
    symbols_chain_remove(symbol);
    pool_free(symbols_pool, symbol);
}

static symbol_record *symbols_new(int32_t kind, int32_t name, int32_t type)
{
    symbol_record *s = symbol_alloc();
    s->kind = kind;
    s->name = name;
    s->type = type;
    s->scope = scope_current_id();
    return s;
}

// --- Member trees ---

// The newest child of each name, valid while the list still starts at head.
// Tree nodes live as long as the program (the pool is never emptied), and so
// do their indexes.
struct symbol_child_index {
    const symbol_tree_node *head;
    std::unordered_map<int32_t, symbol_tree_node *> newest;
};

static void symbols_index_drop(symbol_tree_node *node)
{
    delete node->child_index;
    node->child_index = nullptr;
}

static symbol_child_index *symbols_index_valid(const symbol_tree_node *node)
{
    symbol_child_index *index = node->child_index;
    return index && index->head == node->first_child ? index : nullptr;
}

static void symbols_index_build(symbol_tree_node *node)
{
    symbols_index_drop(node);
    auto *index = new symbol_child_index;
    index->head = node->first_child;
    for (symbol_tree_node *c = node->first_child; c; c = c->next_sibling)
        index->newest.emplace(c->name, c); // the first seen of a name is the newest
    node->child_index = index;
}

symbol_tree_node *symbol_node_new(int32_t name, void *symbol_or_object)
{
    symbols_ensure();
    auto *n = static_cast<symbol_tree_node *>(pool_alloc_zeroed(symbols_node_pool));
    n->name = name;
    n->object = symbol_or_object;
    return n;
}

symbol_tree_node *symbol_node_add_child(symbol_tree_node *parent, int32_t name, void *symbol_or_object)
{
    symbol_tree_node *n = symbol_node_new(name, symbol_or_object);
    if (parent) {
        symbol_child_index *index = symbols_index_valid(parent);
        if (parent->child_index && !index) symbols_index_drop(parent);
        n->parent = parent;
        n->next_sibling = parent->first_child;
        parent->first_child = n;
        if (index) {
            index->newest[name] = n;
            index->head = n;
        }
    }
    return n;
}

// Copies the node and everything below it; the copy has no parent and no
// siblings. Children keep their order. Iterative over siblings, recursive
// over depth (member trees are as deep as objects are nested in the source).
symbol_tree_node *symbol_tree_copy(const symbol_tree_node *node)
{
    if (!node) return nullptr;
    symbol_tree_node *copy = symbol_node_new(node->name, node->object);
    symbol_tree_node **tail = &copy->first_child;
    for (const symbol_tree_node *c = node->first_child; c; c = c->next_sibling) {
        symbol_tree_node *cc = symbol_tree_copy(c);
        cc->parent = copy;
        *tail = cc;
        tail = &cc->next_sibling;
    }
    return copy;
}

symbol_tree_node *symbol_node_find_child(const symbol_tree_node *node, int32_t name)
{
    if (!node) return nullptr;
    if (symbol_child_index *index = symbols_index_valid(node)) {
        auto it = index->newest.find(name);
        return it == index->newest.end() ? nullptr : it->second;
    }
    symbol_tree_node *found = nullptr;
    int32_t walked = 0;
    for (symbol_tree_node *c = node->first_child; c && !found; c = c->next_sibling, walked++)
        if (c->name == name) found = c;
    // A long walk makes the index, for this and every later lookup (the
    // index is a cache: the node itself does not change).
    if (walked > SYMBOL_INDEX_MIN_CHILDREN)
        symbols_index_build(const_cast<symbol_tree_node *>(node));
    else if (node->child_index) // stale: the list was emptied
        symbols_index_drop(const_cast<symbol_tree_node *>(node));
    return found;
}

static symbol_record *symbols_tree_member(const symbol_tree_node *tree, int32_t name)
{
    symbol_tree_node *n = symbol_node_find_child(tree, name);
    return n ? n->symbol : nullptr;
}

static symbol_tree_node *symbols_class_tree(int32_t type)
{
    class_record *c = find_class(symbols_member_class(type));
    return c ? c->symbol_node : nullptr;
}

symbol_tree_node *symbols_global_tree()
{
    if (!symbols_global) symbols_global = symbol_node_new(0, nullptr);
    return symbols_global;
}

// --- Compile-wide state ---

void symbols_reset_globals()
{
    symbols_global = symbol_node_new(0, nullptr);
    symbols_static2_total = 0;
    symbols_toplevel_frame = 0;
    symbol_state.self_node = nullptr;
    // A global scope opened for this compile starts its frame afresh too.
    if (symbols_scope_top && symbols_scope_top->id == 0) symbols_scope_top->frame_size = 0;
}

int32_t symbols_static2_size()
{
    return symbols_static2_total;
}
void symbols_set_static2_size(int32_t size)
{
    symbols_static2_total = size;
}
int32_t symbols_toplevel_frame_size()
{
    return symbols_toplevel_frame;
}

symbol_record *symbol_file_root()
{
    symbol_record *s = symbols_new(SYMBOL_FILE_ROOT, 0, TYPE_NONE);
    s->frame_size = symbols_toplevel_frame;
    return s;
}

symbol_record *symbols_unresolved_first()
{
    return symbols_unresolved_head;
}
symbol_record *symbols_unresolved_last()
{
    return symbols_unresolved_tail;
}

// --- Scopes ---

int32_t scope_current_id()
{
    return symbols_scope_top ? symbols_scope_top->id : 0;
}
scope_record *scope_current()
{
    return symbols_scope_top;
}

// Closed scope records, linked through outer, for the next scopes to open:
// a compile opens and closes one for every block, and taking them from the
// block pool each time (which locks) cost more than what the scope does.
// Scopes nest only a few levels, so the list stays short.
static scope_record *symbols_scope_spare;

static void symbols_scope_open(int32_t id, int32_t frame_size)
{
    symbols_ensure();
    scope_record *s = symbols_scope_spare;
    if (s)
        symbols_scope_spare = s->outer;
    else
        s = static_cast<scope_record *>(pool_alloc_zeroed(symbols_scope_pool));
    s->id = id;
    s->frame_size = frame_size;
    s->outer = symbols_scope_top;
    symbols_scope_top = s;
}

void scope_push()
{
    symbols_scope_open(++symbols_scope_counter, symbols_frame_size());
}

// Top-level variables of every compile share static area 1, so a new global
// scope continues after what earlier compiles placed there.
void scope_push_global()
{
    symbols_scope_open(0, symbols_toplevel_frame);
}

static void symbols_resolve_pending();

void scope_pop()
{
    symbols_resolve_pending();
    scope_record *s = symbols_scope_top;
    if (!s) return;
    symbols_scope_top = s->outer;
    s->outer = symbols_scope_spare;
    symbols_scope_spare = s;
}

// --- Declarations ---

// The value at the width of its type. Strings keep their full reference (a
// copy of the text owned by the constant); bool keeps its byte like uint8.
static int64_t symbols_constant_value(int32_t type, int64_t value)
{
    switch (type) {
        case TYPE_INT8:
        case TYPE_UINT8:
        case TYPE_BOOL: return value & 0xFF;
        case TYPE_INT16:
        case TYPE_UINT16: return value & 0xFFFF;
        case TYPE_INT32:
        case TYPE_UINT32:
        case TYPE_COLOR: return value & 0xFFFFFFFF;
        case TYPE_INT64:
        case TYPE_UINT64:
        case TYPE_REAL64:
        case TYPE_INT64_BARE:
        case TYPE_DATETIME: return value;
        case TYPE_REAL32: {
            double d;
            std::memcpy(&d, &value, sizeof d);
            float f = static_cast<float>(d);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            return bits;
        }
        case TYPE_STRING: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(symbols_own_text(value)));
        default: return 0;
    }
}

symbol_record *declare_constant(int32_t name, int32_t type, int64_t value)
{
    symbol_record *s = symbols_new(SYMBOL_CONSTANT, name, type);
    s->value = symbols_constant_value(type, value);
    symbols_chain_add(s);
    return s;
}

symbol_record *find_constant_in_scope(int32_t name)
{
    int32_t id = scope_current_id();
    for (symbol_record *s = symbols_chain_first(name); s; s = s->next_of_same_name)
        if (s->kind == SYMBOL_CONSTANT && s->scope == id) return s;
    return nullptr;
}

// Static area 1: top-level variables also join the global tree. Slots are
// never reused by a later block: the area is not cleared between blocks, and a
// string stored into a slot that held an integer would release that integer
// as if it were a string.
static void symbols_place_static1(symbol_record *s)
{
    int32_t size = type_size(s->type);
    s->base = SYMBOL_BASE_STATIC_1;
    s->offset = symbols_frame_size() > symbols_toplevel_frame ? symbols_frame_size() : symbols_toplevel_frame;
    int32_t grown = s->offset + size;
    if (symbols_scope_top) symbols_scope_top->frame_size = grown;
    if (grown > symbols_toplevel_frame) symbols_toplevel_frame = grown;
    if (s->scope == 0) s->member_tree = symbol_node_add_child(symbols_global_tree(), s->name, s);
}

static void symbols_place_static2(symbol_record *s)
{
    s->base = SYMBOL_BASE_STATIC_2;
    s->offset = symbols_static2_total;
    symbols_static2_total += type_size(s->type);
}

symbol_record *declare_variable(int32_t name, int32_t type)
{
    symbol_record *s = symbols_new(SYMBOL_VARIABLE, name, type);
    symbols_chain_add(s);
    syntax_node *self = symbol_state.self_node;
    if (!self) {
        symbols_place_static1(s);
        return s;
    }
    symbols_place_static2(s);
    s->enclosing_self = self;
    // Members of one object go under that object's variable; members of a
    // define body under the class.
    symbol_record *object = self->symbol;
    symbol_tree_node *tree =
        object && object->member_tree ? object->member_tree : symbols_class_tree(self->type);
    if (tree) s->member_tree = symbol_node_add_child(tree, name, s);
    return s;
}

symbol_record *declare_local(int32_t type, int32_t name)
{
    if (!symbol_state.method_node) {
        if (symbol_state.self_node) {
            symbol_record *s = symbols_new(SYMBOL_VARIABLE, name, type);
            symbols_chain_add(s);
            symbols_place_static2(s);
            s->enclosing_self = symbol_state.self_node;
            return s;
        }
        return declare_variable(name, type);
    }
    symbol_record *s = symbols_new(SYMBOL_VARIABLE, name, type);
    symbols_chain_add(s);
    symbol_record *method = symbols_method_of(symbol_state.method_node);
    int32_t start = method ? method->frame_start : 0;
    // A frame's string slots are owned by it: a store releases what the slot
    // held and the method's returns release them all. So a string slot is
    // never shared with another local of another scope, which would leave
    // bits there that the next store or return takes for a string: a string
    // goes below every slot used so far, and no later local goes above it.
    bool string = opcode_kind(type) == KIND_STRING;
    int32_t below = symbols_frame_size();
    if (method) {
        int32_t floor = string ? start + method->local_size : method->frame_kept;
        if (floor > below) below = floor;
    }
    int32_t frame = below + type_size(type);
    if (method && string) method->frame_kept = frame;
    if (symbols_scope_top) symbols_scope_top->frame_size = frame;
    s->base = SYMBOL_BASE_FRAME;
    s->offset = start - frame;
    if (method && frame - start > method->local_size) method->local_size = frame - start;
    return s;
}

symbol_record *declare_parameter(int32_t type, int32_t name)
{
    const syntax_node *owner = symbol_state.method_node ? symbol_state.method_node : symbol_state.define_node;
    symbol_record *method = symbols_method_of(owner);
    if (!method) return nullptr;
    symbol_record *s = symbols_new(SYMBOL_VARIABLE, name, type);
    if (name != SYMBOL_SELF_NAME) symbols_chain_add(s);
    s->base = SYMBOL_BASE_FRAME;
    s->offset = method->param_size + SYMBOL_PARAMETER_BASE;
    method->param_size += type_size(type);
    return s;
}

void declare_parameters(syntax_node *parameters)
{
    for (int32_t i = symbols_element_count(parameters) - 1; i >= 0; i--) {
        auto *p = const_cast<syntax_node *>(symbols_unwrap(symbols_element(parameters, i)));
        if (p) p->symbol = declare_parameter(p->type, p->atom);
    }
}

int32_t type_list_size(const syntax_node *types)
{
    int32_t total = 0;
    for (int32_t i = 0, n = symbols_element_count(types); i < n; i++)
        total += type_size(symbols_node_type(symbols_element(types, i)));
    return total;
}

symbol_record *declare_method(int32_t name, int32_t owning_class, syntax_node *definition)
{
    symbol_record *s = symbols_new(SYMBOL_METHOD, name, owning_class);
    s->definition = definition;
    s->frame_start = symbols_frame_size();
    s->built_in_event = event_slot_by_name(name);
    symbols_chain_add(s);
    if (definition) definition->symbol = s;
    return s;
}

// --- Variables and names ---

static symbol_record *symbols_value_in_scope(int32_t name, int32_t scope)
{
    for (symbol_record *s = symbols_chain_first(name); s; s = s->next_of_same_name)
        if ((s->kind == SYMBOL_VARIABLE || s->kind == SYMBOL_CONSTANT) && s->scope == scope) return s;
    return nullptr;
}

static bool symbols_scope_is_open(int32_t id)
{
    for (scope_record *sc = symbols_scope_top; sc; sc = sc->outer)
        if (sc->id == id) return true;
    return false;
}

symbol_record *find_variable(int32_t name)
{
    // The innermost open scope that declares the name: the name's chain is
    // newest first, and a scope's declarations are all made while it is the
    // innermost, so the first variable or constant of an open scope on the
    // chain is the one of the innermost such scope. One walk of the chain,
    // which stops there, instead of one walk per open scope past every
    // same-named local of the methods already closed.
    for (symbol_record *s = symbols_chain_first(name); s; s = s->next_of_same_name)
        if ((s->kind == SYMBOL_VARIABLE || s->kind == SYMBOL_CONSTANT) && symbols_scope_is_open(s->scope))
            return s;
    if (symbol_tree_node *n = symbol_node_find_child(symbols_global, name)) {
        if (n->symbol) {
            n->symbol->member_tree = n;
            return n->symbol;
        }
    }
    return symbols_value_in_scope(name, 0);
}

static int32_t symbols_name_of(const syntax_node *node)
{
    if (!node) return -1;
    if (node->kind == NODE_INDEXED_NAME) return node_left(node) ? node_left(node)->atom : -1;
    return node->atom;
}

// Turns a name node into the literal of a constant. String constants give
// the node its own copy of the text.
static void symbols_make_literal(syntax_node *node, const symbol_record *constant)
{
    node->kind = NODE_LITERAL;
    node->type = constant->type;
    node->symbol = nullptr;
    if (constant->type == TYPE_STRING) {
        node->literal.text = symbols_own_text(constant->value);
    } else {
        node->literal.value = static_cast<uint64_t>(constant->value);
    }
}

// Binds an indexed name to an array variable: the node's type loses one
// dimension per index. False (nothing bound) when the symbol is no array.
static bool symbols_bind_indexed(syntax_node *node, symbol_record *s)
{
    if (s->kind != SYMBOL_VARIABLE || !type_is_array(s->type)) return false;
    node->symbol = s;
    node->type = symbols_indexed_type(s->type, node->literal.value);
    if (syntax_node *id = node_left(node)) {
        id->symbol = s;
        id->type = s->type;
    }
    return true;
}

static void symbols_report_not_array(const char *file, int32_t line, int32_t name)
{
    if (symbol_state.speculating) return;
    error_message("%s(%d) : error: object '%ls' is not an array", file, line, symbols_name_text(name));
    lex_state.error_count++;
}

// Binds a plain or indexed name node to a found variable or constant.
// False when an indexed name's symbol is no array (the caller reports).
static bool symbols_bind_name(syntax_node *node, symbol_record *s)
{
    if (node->kind == NODE_INDEXED_NAME) return symbols_bind_indexed(node, s);
    if (s->kind == SYMBOL_CONSTANT) {
        symbols_make_literal(node, s);
        return true;
    }
    node->symbol = s;
    node->type = s->type;
    return true;
}

syntax_node *resolve_identifier(syntax_node *node, symbol_record *owner)
{
    if (!node) return nullptr;
    symbol_record *s = find_variable(symbols_name_of(node));
    if (!s) {
        add_unresolved_object(node, owner);
        return node;
    }
    return bind_identifier(node, s);
}

syntax_node *bind_identifier(syntax_node *node, symbol_record *s)
{
    if (!symbols_bind_name(node, s)) {
        symbols_report_not_array(symbols_current_file(), symbols_current_line(), symbols_name_of(node));
        return nullptr;
    }
    return node;
}

static void symbols_append_unresolved(symbol_record *e)
{
    e->next_unresolved = nullptr;
    if (symbols_unresolved_tail)
        symbols_unresolved_tail->next_unresolved = e;
    else
        symbols_unresolved_head = e;
    symbols_unresolved_tail = e;
}

static symbol_record *symbols_new_unresolved(int32_t kind, int32_t name, int32_t type, syntax_node *node)
{
    symbol_record *e = symbols_new(kind, name, type);
    e->definition = node;
    e->file = symbols_current_file();
    e->line = symbols_current_line();
    e->serial = ++symbols_unresolved_serial;
    symbols_append_unresolved(e);
    return e;
}

symbol_record *add_unresolved_object(syntax_node *node, symbol_record *owner)
{
    if (!node) return nullptr;
    symbol_record *e =
        symbols_new_unresolved(SYMBOL_UNRESOLVED_OBJECT, symbols_name_of(node), TYPE_UNKNOWN, node);
    e->owner = owner;
    node->type = TYPE_UNKNOWN;
    return e;
}

// --- Signatures ---

bool type_accepts(int32_t argument_type, int32_t parameter_type)
{
    if (argument_type == TYPE_NONE || argument_type == parameter_type) return true;
    if (promote_types(opcode_kind(argument_type), opcode_kind(parameter_type)) != KIND_VOID) return true;
    if (parameter_type & TYPE_DIMS_MASK) return false;
    for (class_record *c = find_class(symbols_member_class(argument_type)); c; c = c->parent)
        if (c->type_id == parameter_type) return true;
    return false;
}

bool signature_matches(const syntax_node *arguments, const syntax_node *parameters)
{
    if (!arguments && !parameters) return true;
    if (!arguments || !parameters) return false;
    bool argument_list = arguments->kind == NODE_LIST;
    bool parameter_list = parameters->kind == NODE_LIST;
    if (argument_list != parameter_list) return false;
    if (!argument_list) return type_accepts(symbols_node_type(arguments), symbols_node_type(parameters));
    if (arguments->count != parameters->count) return false;
    for (int32_t i = 0; i < arguments->count; i++)
        if (!type_accepts(symbols_node_type(arguments->children[i]),
                          symbols_node_type(parameters->children[i])))
            return false;
    return true;
}

// Parameters of a method or event node (self first for methods of classes).
static const syntax_node *symbols_parameters_of(const syntax_node *definition)
{
    return definition && definition->kind == NODE_METHOD ? node_third(definition) : nullptr;
}

// A handler bound in a class matches an event slot when the slot's declared
// parameters accept the handler's (the handler's self is the slot's class
// or one derived from it).
static bool symbols_handler_matches_slot(const syntax_node *slot_declaration, const syntax_node *handler)
{
    return signature_matches(symbols_parameters_of(handler), symbols_parameters_of(slot_declaration));
}

// --- Method lookup ---

static bool symbols_method_accepts(const symbol_record *s, const syntax_node *arguments)
{
    return signature_matches(arguments, symbols_parameters_of(s->definition));
}

static symbol_record *symbols_method_in_scope(int32_t name, int32_t scope, const syntax_node *arguments)
{
    for (symbol_record *s = symbols_methods_first(name, scope); s; s = s->next_method_in_scope)
        if (symbols_method_accepts(s, arguments)) return s;
    return nullptr;
}

static symbol_record *symbols_find_event(int32_t name, int32_t class_type, const syntax_node *arguments)
{
    for (class_record *c = class_type ? find_class(class_type) : nullptr; c; c = c->parent)
        for (script_event_slot *slot = c->event_slots; slot; slot = slot->next)
            if (slot->name == name && slot->declaration && slot->declaration->symbol &&
                signature_matches(arguments, symbols_parameters_of(slot->declaration)))
                return slot->declaration->symbol;
    return nullptr;
}

symbol_record *find_method_symbol(int32_t name, int32_t class_type, const syntax_node *arguments)
{
    if (symbol_state.raising) return symbols_find_event(name, class_type, arguments);
    for (class_record *c = class_type ? find_class(class_type) : nullptr; c; c = c->parent)
        for (script_handler_binding *b = c->handler_bindings; b; b = b->next)
            if (b->name == name && b->handler && b->handler->symbol &&
                signature_matches(arguments, symbols_parameters_of(b->handler)))
                return b->handler->symbol;
    for (scope_record *sc = symbols_scope_top; sc; sc = sc->outer)
        if (symbol_record *s = symbols_method_in_scope(name, sc->id, arguments)) return s;
    return symbols_method_in_scope(name, 0, arguments);
}

static symbol_record *symbols_native_ref_at(const syntax_node *arguments, int32_t receiver_class,
                                            int32_t name, const char *file, int32_t line)
{
    const method_descriptor *m = find_method(name, receiver_class);
    if (!m) return nullptr;
    int32_t after_receiver = arguments ? symbols_element_count(arguments) - 1 : 0;
    const char *warning = nullptr;
    if (m->self_type == 0) {
        if (arguments) warning = "%s(%d) : warning: too many arguments to method '%ls'";
    } else if (m->param_count >= 0 && after_receiver < m->param_count) {
        warning = "%s(%d) : warning: too few arguments to method '%ls'";
    } else if (m->param_count >= 0 && after_receiver > m->param_count) {
        warning = "%s(%d) : warning: too many arguments to method '%ls'";
    }
    if (warning && !symbol_state.speculating) error_message(warning, file, line, symbols_name_text(name));
    symbol_record *s = symbols_new(SYMBOL_NATIVE, name, receiver_class);
    s->native = m;
    return s;
}

symbol_record *native_method_ref(const syntax_node *arguments, int32_t receiver_class, int32_t name)
{
    return symbols_native_ref_at(arguments, receiver_class, name, symbols_current_file(),
                                 symbols_current_line());
}

static int32_t symbols_first_result_type(const symbol_record *s)
{
    if (s->kind == SYMBOL_NATIVE)
        return s->native && s->native->result_count > 0 ? s->native->result_types[0] : TYPE_NONE;
    const syntax_node *results =
        s->definition && s->definition->kind == NODE_METHOD ? node_left(s->definition) : nullptr;
    return symbols_element_count(results) ? symbols_node_type(symbols_element(results, 0)) : TYPE_NONE;
}

static void symbols_bind_call(syntax_node *call, symbol_record *s)
{
    call->symbol = s;
    call->type = symbols_first_result_type(s);
}

// Infers the argument types and gives the receiver class: the first
// argument's type, any array type counting as ARRAY.
static int32_t symbols_call_receiver(syntax_node *call)
{
    syntax_node *arguments = node_right(call);
    if (!arguments) return TYPE_NONE;
    infer_types(arguments);
    const syntax_node *first = symbols_element(arguments, 0);
    return first ? symbols_member_class(first->type) : TYPE_NONE;
}

// Steps shared by the first attempt and the retries at scope end: scope
// methods, registered methods of the receiver, handlers of its class chain.
static symbol_record *symbols_lookup_call(int32_t name, int32_t receiver, const syntax_node *arguments,
                                          const char *file, int32_t line)
{
    if (symbol_record *s = find_method_symbol(name, TYPE_NONE, arguments)) return s;
    if (symbol_record *s = symbols_native_ref_at(arguments, receiver, name, file, line)) return s;
    return find_method_symbol(name, receiver, arguments);
}

bool resolve_call(syntax_node *call)
{
    if (!call) return false;
    int32_t name = symbols_name_of(node_left(call));
    int32_t receiver = symbols_call_receiver(call);
    const syntax_node *arguments = node_right(call);
    symbol_record *s =
        symbols_lookup_call(name, receiver, arguments, symbols_current_file(), symbols_current_line());
    if (!s && symbol_state.self_node) s = find_method_symbol(name, symbol_state.self_node->type, arguments);
    if (s) {
        symbols_bind_call(call, s);
        return true;
    }
    symbols_new_unresolved(SYMBOL_UNRESOLVED_CALL, name, receiver, call);
    return false;
}

// --- Types of call arguments ---

static int32_t symbols_signed_kind_type(int32_t type)
{
    int32_t kind = opcode_kind(type);
    if (kind >= KIND_UINT8 && kind <= KIND_UINT64) return kind - (KIND_UINT8 - KIND_INT8);
    if (kind >= KIND_INT8 && kind <= KIND_REAL64) return kind;
    return type;
}

static bool symbols_is_comparison_or_logical(int32_t op)
{
    switch (op) {
        case OPER_EQ:
        case OPER_GT:
        case OPER_GE:
        case OPER_LOGICAL_AND:
        case OPER_LOGICAL_OR:
        case OPER_LOGICAL_XOR:
        case OPER_LT:
        case OPER_LE:
        case OPER_NE: return true;
        default: return false;
    }
}

static bool symbols_is_arithmetic(int32_t op)
{
    switch (op) {
        case OPER_ADD:
        case OPER_BIT_AND:
        case OPER_BIT_OR:
        case OPER_BIT_XOR:
        case OPER_DIV:
        case OPER_SHL:
        case OPER_MOD:
        case OPER_MUL:
        case OPER_SHR:
        case OPER_SUB: return true;
        default: return false;
    }
}

static void symbols_convert_literal(syntax_node *n, int32_t kind)
{
    if (n->kind == NODE_LITERAL && kind != KIND_VOID && opcode_kind(n->type) != kind)
        node_convert_constant(n, kind);
}

static void symbols_infer_operator(syntax_node *node)
{
    syntax_node *left = node_left(node), *right = node_right(node);
    int32_t op = node->op;
    if (op >= OPER_POST_DEC && op <= OPER_PRE_INC) {
        // An increment heading an expression stands for the rest of it
        // (prefix forms keep it on the left, postfix on the right), so an
        // argument like "" + k++ still picks the overload its value needs.
        syntax_node *rest = op >= OPER_PRE_DEC ? left : right;
        if (left && right && rest) node->type = rest->type;
        return;
    }
    if (!left) {
        if (!right) return;
        if (op == OPER_BIT_NOT)
            node->type = right->type;
        else if (op == OPER_LOGICAL_NOT)
            node->type = TYPE_BOOL;
        else if (op == OPER_NEG)
            node->type = symbols_signed_kind_type(right->type);
        return;
    }
    if (!right) return;
    bool compare = symbols_is_comparison_or_logical(op);
    if (!compare && !symbols_is_arithmetic(op)) return;
    int32_t ka = opcode_kind(left->type), kb = opcode_kind(right->type);
    if (op == OPER_SUB && ka == kb && (ka == KIND_UINT32 || ka == KIND_UINT64))
        ka = kb = ka - (KIND_UINT8 - KIND_INT8);
    int32_t kind = promote_types(ka, kb);
    symbols_convert_literal(left, kind);
    symbols_convert_literal(right, kind);
    node->type = compare ? TYPE_BOOL : kind;
}

void infer_types(syntax_node *node)
{
    if (!node) return;
    // Children first: an operator's type comes from its operands' types.
    for (int32_t i = 0; i < node->count; i++) infer_types(node->children[i]);
    switch (node->kind) {
        case NODE_MEMBER_CHAIN:
            if (node->count > 0 && node->children[node->count - 1])
                node->type = node->children[node->count - 1]->type;
            break;
        case NODE_OPERATOR: symbols_infer_operator(node); break;
        case NODE_INDEXED_NAME:
            if ((node->type == TYPE_UNKNOWN || node->type == TYPE_NONE) && node_left(node) &&
                node_left(node)->symbol)
                symbols_bind_indexed(node, node_left(node)->symbol);
            break;
        default: break;
    }
}

// --- The unresolved list ---

int32_t symbols_unresolved_mark()
{
    return symbols_unresolved_serial;
}

void symbols_unresolved_rewind(int32_t mark)
{
    symbol_record *previous = nullptr;
    for (symbol_record *e = symbols_unresolved_head; e;) {
        symbol_record *next = e->next_unresolved;
        if (e->serial > mark) {
            if (previous)
                previous->next_unresolved = next;
            else
                symbols_unresolved_head = next;
            symbol_free(e);
        } else {
            previous = e;
        }
        e = next;
    }
    symbols_unresolved_tail = previous;
}

// Turns an unresolved element into a field access of the registered
// property; the entry itself becomes the field's symbol for the chain
// elements after it. An indexed element keeps its indices: its name becomes
// the field.
static symbol_record *symbols_bind_field(symbol_record *e, const property_descriptor *p,
                                         symbol_record *object, bool *keep_entry)
{
    syntax_node *node = e->definition;
    syntax_node *field = node->kind == NODE_INDEXED_NAME && node_left(node) ? node_left(node) : node;
    field->kind = NODE_FIELD_ACCESS;
    field->type = p->value_type;
    field->symbol = object;
    field->literal.value = static_cast<uint64_t>(p->offset);
    if (field != node) {
        // As for a variable: only an array property (or the untyped ARRAY of
        // a built-in one) takes indices.
        if (!type_is_array(p->value_type) && p->value_type != TYPE_ARRAY)
            symbols_report_not_array(e->file, e->line, e->name);
        node->type = symbols_indexed_type(p->value_type, node->literal.value);
    }
    e->kind = SYMBOL_VARIABLE;
    e->type = p->value_type;
    e->offset = p->offset;
    e->owner = nullptr;
    *keep_entry = true;
    return e;
}

static int32_t symbols_first_result_type(const symbol_record *s);

// A member of the result of a call (the owner is the method the call was
// bound to): a member of the result's class, or a registered property of
// it. A value that is not an object has only the number properties that lie
// within its bytes, read from a copy of it.
static symbol_record *symbols_bind_result_member(symbol_record *e, bool *keep_entry)
{
    int32_t type = symbols_first_result_type(e->owner);
    if (type == TYPE_NONE || type == TYPE_UNKNOWN) return nullptr;
    syntax_node *node = e->definition;
    if (symbol_record *s = symbols_tree_member(symbols_class_tree(type), e->name)) {
        if (!symbols_bind_name(node, s)) symbols_report_not_array(e->file, e->line, e->name);
        return s;
    }
    const property_descriptor *p = find_property(e->name, symbols_member_class(type));
    if (!p) return nullptr;
    if (opcode_kind(type) != KIND_OBJECT) {
        int32_t kind = opcode_kind(p->value_type);
        if (node->kind != NODE_IDENTIFIER || kind < KIND_INT8 || kind > KIND_REAL64 || p->offset < 0 ||
            p->offset + p->size > type_size(type))
            return nullptr;
    }
    return symbols_bind_field(e, p, nullptr, keep_entry);
}

// Binds an unresolved object; null while it still cannot be bound. A
// registered property turns the node into a field access, and the entry
// itself becomes the field's symbol for the chain elements after it.
static symbol_record *symbols_bind_object(symbol_record *e, bool *keep_entry)
{
    syntax_node *node = e->definition;
    symbol_record *owner = e->owner;
    if (!owner) {
        symbol_record *s = find_variable(e->name);
        if (!s) return nullptr;
        if (!symbols_bind_name(node, s)) symbols_report_not_array(e->file, e->line, e->name);
        return s;
    }
    // After a call: its result's members, once the call is bound.
    if (owner->kind == SYMBOL_UNRESOLVED_CALL) return nullptr;
    if (owner->kind == SYMBOL_METHOD || owner->kind == SYMBOL_NATIVE)
        return symbols_bind_result_member(e, keep_entry);
    symbol_record *s = symbols_tree_member(owner->member_tree, e->name);
    if (!s) s = symbols_tree_member(symbols_class_tree(owner->type), e->name);
    if (s) {
        if (!symbols_bind_name(node, s)) symbols_report_not_array(e->file, e->line, e->name);
        return s;
    }
    if (owner->kind != SYMBOL_VARIABLE) return nullptr;
    property_descriptor *p = find_property(e->name, symbols_member_class(owner->type));
    if (!p) return nullptr;
    return symbols_bind_field(e, p, owner, keep_entry);
}

static symbol_record *symbols_bind_pending_call(symbol_record *e)
{
    syntax_node *call = e->definition;
    int32_t receiver = symbols_call_receiver(call);
    symbol_record *s = symbols_lookup_call(e->name, receiver, node_right(call), e->file, e->line);
    if (s) symbols_bind_call(call, s);
    return s;
}

static void symbols_resolve_pending()
{
    symbol_record *previous = nullptr;
    symbol_record *e = symbols_unresolved_head;
    while (e) {
        symbol_record *next = e->next_unresolved;
        bool keep_entry = false;
        symbol_record *bound = e->kind == SYMBOL_UNRESOLVED_CALL ? symbols_bind_pending_call(e)
                                                                 : symbols_bind_object(e, &keep_entry);
        if (!bound) {
            previous = e;
            e = next;
            continue;
        }
        for (symbol_record *later = next; later; later = later->next_unresolved)
            if (later->owner == e) later->owner = bound;
        if (previous)
            previous->next_unresolved = next;
        else
            symbols_unresolved_head = next;
        if (symbols_unresolved_tail == e) symbols_unresolved_tail = previous;
        e->next_unresolved = nullptr;
        if (!keep_entry) symbol_free(e);
        e = next;
    }
}

static bool symbols_is_unresolved(const symbol_record *s)
{
    return s && (s->kind == SYMBOL_UNRESOLVED_OBJECT || s->kind == SYMBOL_UNRESOLVED_CALL);
}

// The name of the class an unresolved member was looked for in: the owning
// variable's type, or the first result of the method it follows; null when
// not known.
static const wstring *symbols_owner_class_name(const symbol_record *owner)
{
    int32_t type = owner->kind == SYMBOL_METHOD || owner->kind == SYMBOL_NATIVE
                       ? symbols_first_result_type(owner)
                       : owner->type;
    if (type == TYPE_NONE || type == TYPE_UNKNOWN) return nullptr;
    const wstring *name = type_name(type);
    return name && wstring_length(name) > 0 ? name : nullptr;
}

// One message for an entry left unresolved. A member of a known value is
// named as a missing property of its class; a member after a name or call
// that is itself unresolved gets no message of its own.
static bool symbols_report_entry(const symbol_record *e)
{
    const char *file = e->file ? e->file : "";
    const char16_t *name = symbols_name_text(e->name);
    if (e->kind == SYMBOL_UNRESOLVED_CALL) {
        error_message("%s(%d) : error: method '%ls' not defined", file, e->line, name);
    } else if (!e->owner && find_class_by_name(e->name, true)) {
        // In an expression the name would start a class constant.
        error_message("%s(%d) : error: '%ls' is a class name", file, e->line, name);
    } else if (!e->owner) {
        error_message("%s(%d) : error: object '%ls' not defined", file, e->line, name);
    } else if (symbols_is_unresolved(e->owner)) {
        return false;
    } else if (const wstring *cls = symbols_owner_class_name(e->owner)) {
        error_message("%s(%d) : error: property '%ls' not defined in class '%ls'", file, e->line, name,
                      wstring_chars(cls));
    } else {
        error_message("%s(%d) : error: property '%ls' not defined", file, e->line, name);
    }
    lex_state.error_count++;
    return true;
}

int32_t symbols_report_unresolved()
{
    int32_t reported = 0;
    symbol_record *head = symbols_unresolved_head;
    symbols_unresolved_head = symbols_unresolved_tail = nullptr;
    // Owners are entries earlier in the list: all are freed after the report.
    for (symbol_record *e = head; e; e = e->next_unresolved)
        if (symbols_report_entry(e)) reported++;
    while (head) {
        symbol_record *next = head->next_unresolved;
        symbol_free(head);
        head = next;
    }
    return reported;
}
