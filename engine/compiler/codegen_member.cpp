// Code generation of names, member chains and array elements: values and
// the addresses assignments store to.
#include "engine/compiler/codegen_internal.h"

#include "engine/machine/atom.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <cstring>
#include <vector>

// Where a member chain stands while it is walked.
enum codegen_chain_at { CHAIN_SELF, CHAIN_ADDRESS };

// --- Names ---

void cg_load_variable(syntax_node *node, const symbol_record *s)
{
    uint8_t reg = codegen_alloc_register(s->type);
    cg_emit_k(OP_LOAD_MEM, s->type, reg, s->base, s->offset);
    node->reg = reg;
    cg_set_node_type(node, s->type);
}

void cg_load_self(const symbol_record *s)
{
    cg_emit_k(OP_LOAD_MEM, TYPE_OBJECT, CODEGEN_SELF_REGISTER, s->base, s->offset);
    cg_set_reg_type(CODEGEN_SELF_REGISTER, s->type);
}

void cg_unbound(const syntax_node *node)
{
    cg_error_name("%s(%d) : error: object '%ls' not defined", cg_atom_of(node));
}

// The variable a name is bound to; reported when there is none.
symbol_record *cg_require_variable(const syntax_node *node)
{
    symbol_record *s = cg_variable_of(node);
    if (!s) cg_unbound(node);
    return s;
}

// --- Array elements ---

// Loads the element once r6 addresses its slot: objects stay in r6.
static void cg_element_value(syntax_node *node)
{
    type_id type = node->type;
    if (cg_is_object(type)) {
        cg_emit_k(OP_LOAD_MEM, type, CODEGEN_SELF_REGISTER, CODEGEN_SELF_REGISTER, 0);
        cg_set_reg_type(CODEGEN_SELF_REGISTER, type);
        node->reg = CODEGEN_SELF_REGISTER;
        return;
    }
    uint8_t reg = codegen_alloc_register(type);
    cg_emit_k(OP_LOAD_MEM, type, reg, CODEGEN_SELF_REGISTER, 0);
    node->reg = reg;
}

// Evaluates the indices, loads the array into r6 and walks it with one
// OP_INDEX per index. `create`: the flags of an address (missing elements
// are made).
static void cg_index_array(syntax_node *node, uint8_t base, int32_t offset, bool create)
{
    syntax_node *indices = node_right(node);
    int32_t n = cg_count(indices);
    // r6 holds the object the array belongs to: indices that may load r6
    // themselves are evaluated with it saved.
    bool keep_self = false;
    if (base == CODEGEN_SELF_REGISTER)
        for (int32_t i = 0; i < n; i++) {
            const syntax_node *index = cg_element(indices, i);
            if (index && index->kind != NODE_LITERAL && index->kind != NODE_IDENTIFIER) keep_self = true;
        }
    type_id self_type = cg_reg_type(CODEGEN_SELF_REGISTER);
    if (keep_self) cg_emit(OP_PUSH, TYPE_OBJECT, CODEGEN_SELF_REGISTER, 0);
    std::vector<syntax_node *> keys;
    for (int32_t i = 0; i < n; i++) {
        syntax_node *index = cg_element(indices, i);
        if (!index) {
            cg_error_text("an empty index '[]' has no value");
            continue;
        }
        cg_value_detached(index);
        keys.push_back(index);
    }
    if (keep_self) {
        cg_emit(OP_POP, TYPE_OBJECT, CODEGEN_SELF_REGISTER, 0);
        cg_set_reg_type(CODEGEN_SELF_REGISTER, self_type);
    }
    if (base == CODEGEN_SELF_REGISTER) {
        cg_emit_k(OP_ADDR_MEM, TYPE_OBJECT, CODEGEN_SELF_REGISTER, CODEGEN_SELF_REGISTER, offset);
    } else {
        cg_emit_k(OP_LOAD_MEM, TYPE_OBJECT, CODEGEN_SELF_REGISTER, base, offset);
    }
    for (size_t i = 0; i < keys.size(); i++) {
        bool last = i + 1 == keys.size();
        uint8_t flags = create ? (last ? 1 : 3) : (last ? 0 : 2);
        cg_emit(OP_INDEX, cg_type_of(keys[i]), keys[i]->reg, flags);
        codegen_free_register(keys[i]->reg);
    }
}

void codegen_array_element(syntax_node *node, uint8_t base, int32_t offset)
{
    cg_index_array(node, base, offset, false);
    cg_element_value(node);
}

codegen_address codegen_array_element_address(syntax_node *node, uint8_t base, int32_t offset)
{
    cg_index_array(node, base, offset, true);
    return {node->type, CODEGEN_SELF_REGISTER, 0};
}

// Array element of an indexed name bound to a variable (not in a chain).
static bool cg_indexed_variable(syntax_node *node, codegen_address *address)
{
    symbol_record *s = cg_require_variable(node);
    if (!s) return false;
    if (address)
        *address = codegen_array_element_address(node, s->base, s->offset);
    else
        codegen_array_element(node, s->base, s->offset);
    return true;
}

// A property field (kind 22) outside a chain: its object into r6, then the
// access by name.
static bool cg_field_object(const syntax_node *node)
{
    symbol_record *object = node->symbol;
    if (!object || object->kind != SYMBOL_VARIABLE) {
        cg_unbound(node);
        return false;
    }
    cg_load_self(object);
    return true;
}

// --- Member chains ---

// A member chain being walked: where it stands (r6 holds an object, or
// at_reg holds the address of a value) and the bytes of a value copied to
// the stack for its properties.
struct codegen_chain_walk {
    syntax_node *chain;
    codegen_address *address; // the last element's address goes here, else the value to the chain
    codegen_chain_at at = CHAIN_SELF;
    uint8_t at_reg = CODEGEN_SELF_REGISTER; // address register when at == CHAIN_ADDRESS
    int32_t at_size = 0;                    // bytes of the value at that address
    int32_t spilled = 0;
};

// Continues the walk at the address of a value of that type, held in a new
// register.
static uint8_t cg_chain_at_new_address(codegen_chain_walk &w, type_id type)
{
    w.at = CHAIN_ADDRESS;
    w.at_reg = codegen_alloc_register(TYPE_INT64);
    w.at_size = type_size(type);
    return w.at_reg;
}

// A chain of one element is that element.
static void cg_chain_single(syntax_node *chain, syntax_node *first, codegen_address *address)
{
    if (address) {
        *address = codegen_member_address(first);
        return;
    }
    cg_value(first);
    chain->reg = first->reg;
    cg_set_node_type(chain, cg_type_of(first));
}

// Properties of a value that lives nowhere (a call result, a literal, an
// operator): the value is copied to the stack and its properties are read
// from the copy's bytes, which are dropped at the end.
static bool cg_chain_spill_value(codegen_chain_walk &w, syntax_node *first)
{
    syntax_node *next = w.chain->children[1];
    type_id type = cg_type_of(first);
    int32_t kind = opcode_kind(type);
    w.spilled = kind >= KIND_INT8 && kind <= KIND_REAL64 ? type_size(type) : 0;
    if (w.address || !w.spilled || !next || next->kind != NODE_FIELD_ACCESS ||
        int64_t(next->literal.value) + type_size(next->type) > w.spilled) {
        cg_error_text(w.address ? "the target of an assignment is not a variable"
                                : "a member is read from a value that is not an object");
        return false;
    }
    cg_emit(OP_PUSH, type, first->reg, 0);
    codegen_free_register(first->reg);
    cg_emit(OP_MOVE, TYPE_INT64, cg_chain_at_new_address(w, type), 7);
    return true;
}

// A member read on a call result or a nested chain: its object into r6.
static bool cg_chain_value_object(syntax_node *first)
{
    if (!cg_is_object(cg_type_of(first))) {
        cg_error_text("a member is read from a value that is not an object");
        return false;
    }
    if (first->reg != CODEGEN_SELF_REGISTER) {
        cg_emit(OP_MOVE, TYPE_OBJECT, CODEGEN_SELF_REGISTER, first->reg);
        codegen_free_register(first->reg);
    }
    cg_set_reg_type(CODEGEN_SELF_REGISTER, cg_type_of(first));
    return true;
}

// A property of an object at the head: an object property is loaded into
// r6, any other is taken by address.
static bool cg_chain_head_field(codegen_chain_walk &w, syntax_node *first)
{
    if (!cg_field_object(first)) return false;
    if (cg_is_object(first->type)) {
        cg_emit_k(OP_LOAD_MEM, first->type, CODEGEN_SELF_REGISTER, CODEGEN_SELF_REGISTER, first->atom);
        cg_set_reg_type(CODEGEN_SELF_REGISTER, first->type);
    } else {
        cg_emit_k(OP_ADDR_MEM, TYPE_INT64, cg_chain_at_new_address(w, first->type), CODEGEN_SELF_REGISTER,
                  first->atom);
    }
    return true;
}

// The chain's first element: an object into r6, or the address of a value.
// False when the walk stops (the error is reported).
static bool cg_chain_head(codegen_chain_walk &w, syntax_node *first)
{
    bool named = first->kind == NODE_IDENTIFIER || first->kind == NODE_DECLARATION ||
                 first->kind == NODE_INDEXED_NAME || first->kind == NODE_FIELD_ACCESS;
    symbol_record *s = named ? cg_variable_of(first) : nullptr;
    // Heads that are not a plain name are generated as values first.
    auto is_value = [&] { return !named || (first->kind == NODE_INDEXED_NAME && cg_is_object(first->type)); };
    if (is_value()) cg_value(first);
    if (!named && !cg_is_object(cg_type_of(first))) return cg_chain_spill_value(w, first);
    if (is_value()) return cg_chain_value_object(first);
    if (first->kind == NODE_INDEXED_NAME) {
        // An element of a value type: its address, out of r6.
        codegen_address a;
        if (!cg_indexed_variable(first, &a)) return false;
        cg_emit(OP_MOVE, TYPE_INT64, cg_chain_at_new_address(w, first->type), CODEGEN_SELF_REGISTER);
        return true;
    }
    if (first->kind == NODE_FIELD_ACCESS) return cg_chain_head_field(w, first);
    if (!s) {
        cg_unbound(first);
        return false;
    }
    if (cg_is_object(s->type))
        cg_load_self(s);
    else
        cg_emit_imm(OP_ADD_IMM, TYPE_INT64, cg_chain_at_new_address(w, s->type), s->base,
                    uint64_t(int64_t(s->offset)));
    return true;
}

// One element of a chain, after the head. Each step answers false when the
// walk ends there (an address given, or an error reported).
struct codegen_chain_step {
    syntax_node *e;
    bool last;
    bool next_is_field;  // the element after this one is a property field
    uint8_t from;        // r6, or the register of the address the walk stands at
    uint8_t old_address; // that address register (0 at r6), freed once passed
};

// A property field (kind 22): by name on an object, by byte offset in a value.
// A value that is not an object has only the number properties that lie
// within its own bytes (a colour's channels): the properties it inherits
// from `object`, such as `parent`, would reach the variables beside it.
static bool cg_chain_field(codegen_chain_walk &w, const codegen_chain_step &st)
{
    syntax_node *e = st.e;
    type_id type = e->type;
    int32_t k = w.at == CHAIN_SELF ? e->atom : int32_t(e->literal.value);
    int32_t kind = opcode_kind(type);
    if (w.at == CHAIN_ADDRESS &&
        (kind < KIND_INT8 || kind > KIND_REAL64 || k < 0 || int64_t(k) + type_size(type) > w.at_size)) {
        cg_error_name("%s(%d) : error: property '%ls' needs an object, and the value before it is not one",
                      e->atom);
        return false;
    }
    if (w.address && st.last) {
        *w.address = {type, st.from, k};
        return false;
    }
    if (cg_is_object(type) && !st.last) {
        cg_emit_k(OP_LOAD_MEM, type, CODEGEN_SELF_REGISTER, st.from, k);
        cg_set_reg_type(CODEGEN_SELF_REGISTER, type);
        w.at = CHAIN_SELF;
    } else if (st.next_is_field) {
        bool at_self = w.at == CHAIN_SELF;
        uint8_t reg = cg_chain_at_new_address(w, type);
        if (at_self)
            cg_emit_k(OP_ADDR_MEM, TYPE_INT64, reg, CODEGEN_SELF_REGISTER, k);
        else
            cg_emit_imm(OP_ADD_IMM, TYPE_INT64, reg, st.from, uint64_t(int64_t(k)));
    } else {
        uint8_t reg = codegen_alloc_register(type);
        cg_emit_k(OP_LOAD_MEM, type, reg, st.from, k);
        w.chain->reg = reg;
    }
    return true;
}

// A name: a member of the object in r6 found at run time, or a variable.
static bool cg_chain_name(codegen_chain_walk &w, const codegen_chain_step &st)
{
    syntax_node *e = st.e;
    symbol_record *es = cg_variable_of(e);
    type_id type = e->type;
    bool object = cg_is_object(type);
    if (!es) {
        cg_unbound(e);
        return false;
    }
    if (w.address && st.last) {
        // A member variable is stored where it is declared.
        *w.address = {es->type, es->base, es->offset};
        codegen_free_register(st.old_address);
        return false;
    }
    if (object && w.at == CHAIN_SELF) {
        // The object's member of that name (a child or an object
        // property), found at run time.
        uint8_t reg = st.last ? codegen_alloc_register(type) : CODEGEN_SELF_REGISTER;
        cg_emit_k(OP_ADDR_MEM, type, reg, CODEGEN_SELF_REGISTER, e->atom);
        cg_set_reg_type(reg, type);
        if (st.last) w.chain->reg = reg;
    } else if (object) {
        uint8_t reg = st.last ? codegen_alloc_register(type) : CODEGEN_SELF_REGISTER;
        cg_emit_k(OP_LOAD_MEM, type, reg, es->base, es->offset);
        cg_set_reg_type(reg, type);
        w.at = CHAIN_SELF;
        if (st.last) w.chain->reg = reg;
    } else if (st.next_is_field) {
        uint8_t reg = cg_chain_at_new_address(w, es->type);
        cg_emit_imm(OP_ADD_IMM, TYPE_INT64, reg, es->base, uint64_t(int64_t(es->offset)));
    } else {
        cg_load_variable(e, es);
        w.chain->reg = e->reg;
    }
    return true;
}

// An indexed name: an array member of the object in r6 (by name) or an
// array variable.
static bool cg_chain_indexed(codegen_chain_walk &w, const codegen_chain_step &st)
{
    syntax_node *e = st.e;
    symbol_record *es = cg_variable_of(e);
    uint8_t base = w.at == CHAIN_SELF ? CODEGEN_SELF_REGISTER : (es ? es->base : 0);
    int32_t offset = w.at == CHAIN_SELF ? cg_atom_of(e) : (es ? es->offset : 0);
    if (w.at != CHAIN_SELF && !es) {
        cg_unbound(e);
        return false;
    }
    if (w.address && st.last) {
        *w.address = codegen_array_element_address(e, base, offset);
        codegen_free_register(st.old_address);
        return false;
    }
    if (st.next_is_field && !cg_is_object(e->type)) {
        codegen_array_element_address(e, base, offset);
        cg_emit(OP_MOVE, TYPE_INT64, cg_chain_at_new_address(w, e->type), CODEGEN_SELF_REGISTER);
    } else {
        codegen_array_element(e, base, offset);
        w.at = CHAIN_SELF;
        if (st.last) w.chain->reg = e->reg;
    }
    return true;
}

// Frees what the walk holds once the last element is done: the address
// register and the stack copy of a value.
static void cg_chain_finish(codegen_chain_walk &w)
{
    syntax_node *chain = w.chain;
    if (w.at == CHAIN_ADDRESS && w.at_reg != chain->reg) codegen_free_register(w.at_reg);
    if (w.spilled) cg_emit_imm(OP_ADD_IMM, TYPE_UINT32, 7, 7, uint64_t(w.spilled));
    cg_set_node_type(chain, chain->reg ? cg_type_of(chain) : chain->type);
}

// Walks a member chain. With `address`, the last element's address is
// stored there; otherwise the chain's value goes to the chain node.
static void cg_chain(syntax_node *chain, codegen_address *address)
{
    int32_t n = chain->count;
    chain->reg = 0;
    if (n == 0) return;
    syntax_node *first = chain->children[0];
    if (!first) return;
    if (n == 1) {
        cg_chain_single(chain, first, address);
        return;
    }
    codegen_chain_walk w{chain, address};
    if (!cg_chain_head(w, first)) return;
    for (int32_t i = 1; i < n; i++) {
        syntax_node *e = chain->children[i];
        if (!e) return;
        codegen_chain_step st;
        st.e = e;
        st.last = i == n - 1;
        st.next_is_field =
            !st.last && chain->children[i + 1] && chain->children[i + 1]->kind == NODE_FIELD_ACCESS;
        st.from = w.at == CHAIN_SELF ? CODEGEN_SELF_REGISTER : w.at_reg;
        st.old_address = w.at == CHAIN_ADDRESS ? w.at_reg : 0;
        bool go_on;
        switch (e->kind) {
            case NODE_FIELD_ACCESS: go_on = cg_chain_field(w, st); break;
            case NODE_IDENTIFIER:
            case NODE_DECLARATION: go_on = cg_chain_name(w, st); break;
            case NODE_INDEXED_NAME: go_on = cg_chain_indexed(w, st); break;
            default: cg_error_text("a call inside a member chain has no value here"); go_on = false;
        }
        if (!go_on) return;
        if (st.old_address && (w.at != CHAIN_ADDRESS || w.at_reg != st.old_address))
            codegen_free_register(st.old_address);
    }
    cg_chain_finish(w);
}

syntax_node *codegen_member_value(syntax_node *node)
{
    if (!node) return node;
    codegen_line_scope line(node);
    switch (node->kind) {
        case NODE_IDENTIFIER:
        case NODE_DECLARATION:
            node->reg = 0;
            if (symbol_record *s = cg_require_variable(node)) cg_load_variable(node, s);
            return node;
        case NODE_INDEXED_NAME:
            node->reg = 0;
            cg_indexed_variable(node, nullptr);
            return node;
        case NODE_MEMBER_CHAIN: cg_chain(node, nullptr); return node;
        case NODE_FIELD_ACCESS: {
            node->reg = 0;
            if (!cg_field_object(node)) return node;
            uint8_t reg = codegen_alloc_register(node->type);
            cg_emit_k(OP_LOAD_MEM, node->type, reg, CODEGEN_SELF_REGISTER, node->atom);
            node->reg = reg;
            return node;
        }
        default: return codegen_node(node);
    }
}

codegen_address codegen_member_address(syntax_node *node)
{
    codegen_address none = {TYPE_NONE, 0, 0};
    if (!node) return none;
    codegen_line_scope line(node);
    switch (node->kind) {
        case NODE_IDENTIFIER:
        case NODE_DECLARATION:
            if (symbol_record *s = cg_require_variable(node)) return {s->type, s->base, s->offset};
            return none;
        case NODE_FIELD_ACCESS:
            if (!cg_field_object(node)) return none;
            return {node->type, CODEGEN_SELF_REGISTER, node->atom};
        case NODE_INDEXED_NAME: {
            codegen_address a = none;
            cg_indexed_variable(node, &a);
            return a;
        }
        case NODE_MEMBER_CHAIN: {
            codegen_address a = none;
            cg_chain(node, &a);
            return a;
        }
        default: cg_error_text("the target of an assignment is not a variable"); return none;
    }
}

void cg_free_address(const codegen_address &a)
{
    codegen_free_register(a.base);
}