// Code generation of statements: blocks, conditions, loops, case, methods
// and return, object declarations, assignments and timing clauses.
#include "engine/compiler/codegen_internal.h"

#include "engine/machine/atom.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

static void cg_statement(syntax_node *node)
{
    codegen_register_snapshot s = cg_snapshot();
    codegen_node(node);
    cg_release_since(s);
}

void cg_statements(syntax_node *list)
{
    if (list && list->kind == NODE_LIST) {
        for (int32_t i = 0; i < list->count; i++) {
            cg_code_room();
            cg_statement(list->children[i]);
        }
    } else if (list) {
        cg_statement(list);
    }
}

// Code that runs on its own (a method body, a scheduled block): a fresh
// register table, no enclosing loop, nothing pushed (a method body sets
// its own stack layout).
struct codegen_detached_scope {
    codegen_register regs[OP_REGISTER_COUNT];
    uint64_t temps_used;
    codegen_loop *loop;
    vm_stack_state stack;
    codegen_detached_scope()
    {
        std::memcpy(regs, cg_regs, sizeof regs);
        temps_used = cg_temps_used;
        loop = cg_loop;
        stack = std::move(cg_stack);
        cg_clear_registers();
        cg_loop = nullptr;
        cg_stack = vm_stack_state{};
        cg_stack_changed = true;
    }
    ~codegen_detached_scope()
    {
        std::memcpy(cg_regs, regs, sizeof regs);
        cg_temps_used = temps_used;
        cg_loop = loop;
        cg_stack = std::move(stack);
        cg_stack_changed = true;
    }
};

// Branch on a condition's value against r0.
static int32_t cg_branch_on(syntax_node *condition, uint8_t op)
{
    cg_value(condition);
    int32_t b = cg_emit_k(op, cg_type_of(condition), condition->reg, 0, 0);
    codegen_free_register(condition->reg);
    return b;
}

void cg_if(syntax_node *node)
{
    syntax_node *condition = node_left(node), *then_block = node_right(node), *else_part = node_third(node);
    if (!condition) {
        cg_statements(then_block);
        return;
    }
    if (then_block) {
        int32_t to_else = cg_branch_on(condition, OP_BEQ);
        cg_statements(then_block);
        if (else_part) {
            int32_t to_end = cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0);
            cg_patch_here(to_else);
            cg_statements(else_part);
            cg_patch_here(to_end);
        } else {
            cg_patch_here(to_else);
        }
    } else if (else_part) {
        int32_t over = cg_branch_on(condition, OP_BNE);
        cg_statements(else_part);
        cg_patch_here(over);
    } else {
        cg_value(condition);
    }
}

static bool cg_literal_negative(const syntax_node *n)
{
    switch (opcode_kind(n->type)) {
        case KIND_INT8: return int8_t(n->literal.value) < 0;
        case KIND_INT16: return int16_t(n->literal.value) < 0;
        case KIND_INT32: return int32_t(n->literal.value) < 0;
        case KIND_INT64: return int64_t(n->literal.value) < 0;
        case KIND_REAL32: return std::bit_cast<float>(uint32_t(n->literal.value)) < 0;
        case KIND_REAL64: return std::bit_cast<double>(n->literal.value) < 0;
        default: return false;
    }
}

// loop i = from .. to [step s]: i counts from `from` while it has not passed
// `to` (upwards, or downwards for a negative step); the bound and the step
// are evaluated once.
static void cg_range_loop(syntax_node *node)
{
    syntax_node *variable = node_left(node), *range = node_right(node);
    if (!variable || !range || range->kind != NODE_RANGE || !node_left(range) || !node_right(range) ||
        node_right(range)->kind == NODE_RANGE) {
        cg_error_text("a loop over values needs a range 'from .. to'");
        return;
    }
    syntax_node *from = node_left(range), *to = node_right(range), *step = node_third(range);
    type_id type = variable->type;
    if (opcode_kind(type) < KIND_INT8 || opcode_kind(type) > KIND_REAL64) {
        cg_error_text("a loop over a range needs a numeric variable");
        return;
    }
    bool step_known = !step || step->kind == NODE_LITERAL;
    bool downwards = step && step->kind == NODE_LITERAL && cg_literal_negative(step);
    for (syntax_node *n : {from, to, step})
        if (n && n->kind == NODE_LITERAL && n->type != type) node_convert_constant(n, type);

    cg_value_detached(from);
    codegen_store_target(variable, from, ASSIGN_SET);
    codegen_free_register(from->reg);
    bool to_literal = to->kind == NODE_LITERAL;
    if (!to_literal) {
        cg_value_detached(to);
        codegen_convert(to, type);
    }
    if (step && !step_known) {
        cg_value_detached(step);
        codegen_convert(step, type);
    }

    codegen_loop loop;
    codegen_loop *outer = cg_loop;
    cg_loop = &loop;
    int32_t start = cg_label();
    // The variable read as a value; the comparison is made in its type.
    syntax_node *current = variable;
    codegen_member_value(current);
    cg_writable(current, type);
    if (to_literal) cg_value(to);
    int32_t test_branch = -1;
    if (!step_known) {
        uint8_t sign = codegen_alloc_register(type);
        cg_emit(OP_MOVE, type, sign, step->reg);
        cg_emit(OP_SET_LT, type, sign, 0);
        int32_t to_down = cg_emit_k(OP_BNE, TYPE_BOOL, sign, 0, 0);
        codegen_free_register(sign);
        cg_emit(OP_SET_LE, type, current->reg, to->reg);
        test_branch = cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0);
        cg_patch_here(to_down);
        cg_emit(OP_SET_GE, type, current->reg, to->reg);
        cg_patch_here(test_branch);
    } else {
        cg_emit(downwards ? OP_SET_GE : OP_SET_LE, type, current->reg, to->reg);
    }
    loop.exits.push_back(cg_emit_k(OP_BEQ, TYPE_BOOL, current->reg, 0, 0));
    codegen_free_register(current->reg);
    if (to_literal) codegen_free_register(to->reg);

    cg_statements(node_third(node));
    if (syntax_node *until = node_fourth(node)) loop.exits.push_back(cg_branch_on(until, OP_BNE));
    if (!step) {
        cg_step_memory(variable, true);
    } else {
        if (step_known) cg_value(step);
        codegen_address a = codegen_member_address(variable);
        if (a.type != TYPE_NONE) cg_emit_k(OP_ADD_MEM, type, a.base, step->reg, a.offset);
        cg_free_address(a);
        if (step_known) codegen_free_register(step->reg);
    }
    cg_branch_back(OP_JUMP, TYPE_NONE, 0, 0, start);
    cg_patch_all_here(loop.exits);
    cg_loop = outer;
    if (!to_literal) codegen_free_register(to->reg);
    if (step && !step_known) codegen_free_register(step->reg);
}

void cg_loop_statement(syntax_node *node)
{
    if (node->op == LOOP_TYPED_OVER_VALUES || node->op == LOOP_OVER_VALUES) {
        cg_range_loop(node);
        return;
    }
    codegen_loop loop;
    codegen_loop *outer = cg_loop;
    cg_loop = &loop;
    int32_t start = cg_label();
    if (syntax_node *condition = node_left(node)) loop.exits.push_back(cg_branch_on(condition, OP_BEQ));
    cg_statements(node_third(node));
    if (syntax_node *until = node_fourth(node)) loop.exits.push_back(cg_branch_on(until, OP_BNE));
    cg_branch_back(OP_JUMP, TYPE_NONE, 0, 0, start);
    cg_patch_all_here(loop.exits);
    cg_loop = outer;
}

void cg_exitloop()
{
    if (!cg_loop) {
        cg_error_text("'exitloop' outside a loop");
        return;
    }
    cg_loop->exits.push_back(cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0));
}

// One case value against the switch value: branches to the case's block
// when it matches.
static void cg_case_value(syntax_node *value, syntax_node *subject, std::vector<int32_t> *to_block)
{
    type_id type = cg_type_of(subject);
    if (value->kind == NODE_RANGE) {
        syntax_node *low = node_left(value), *high = node_right(value);
        if (!low || !high || node_third(value) || high->kind == NODE_RANGE) {
            cg_error_text("a case range is 'from .. to'");
            return;
        }
        uint8_t checks[2];
        syntax_node *bounds[2] = {low, high};
        for (int32_t i = 0; i < 2; i++) {
            if (bounds[i]->kind == NODE_LITERAL) node_convert_constant(bounds[i], type);
            cg_value_detached(bounds[i]);
            codegen_convert(bounds[i], type);
            checks[i] = codegen_alloc_register(type);
            cg_emit(OP_MOVE, type, checks[i], subject->reg);
            cg_emit(i == 0 ? OP_SET_GE : OP_SET_LE, type, checks[i], bounds[i]->reg);
            codegen_free_register(bounds[i]->reg);
        }
        cg_emit(OP_AND, TYPE_BOOL, checks[0], checks[1]);
        to_block->push_back(cg_emit_k(OP_BNE, TYPE_BOOL, checks[0], 0, 0));
        codegen_free_register(checks[0]);
        codegen_free_register(checks[1]);
        return;
    }
    if (value->kind == NODE_VALUE_LIST) {
        for (int32_t i = 0; i < value->count; i++)
            if (value->children[i]) cg_case_value(value->children[i], subject, to_block);
        return;
    }
    if (value->kind == NODE_LITERAL) node_convert_constant(value, type);
    cg_value_detached(value);
    codegen_convert(value, type);
    to_block->push_back(cg_emit_k(OP_BEQ, type, subject->reg, value->reg, 0));
    codegen_free_register(value->reg);
}

// switch: the value is compared with each case's values in order; the first
// match runs its block, none the else block.
void cg_switch(syntax_node *node)
{
    syntax_node *subject = node_left(node), *cases = node_right(node), *else_block = node_third(node);
    if (!subject) return;
    cg_value_detached(subject);
    std::vector<int32_t> to_end;
    for (int32_t c = 0, n = cg_count(cases); c < n; c++) {
        syntax_node *one = cg_element(cases, c);
        if (!one || one->kind != NODE_CASE) continue;
        std::vector<int32_t> to_block;
        syntax_node *values = node_left(one);
        for (int32_t v = 0, m = cg_any_count(values); v < m; v++)
            if (syntax_node *value = cg_any_element(values, v)) cg_case_value(value, subject, &to_block);
        int32_t to_next = cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0);
        cg_patch_all_here(to_block);
        cg_statements(node_right(one));
        if (c + 1 < n || else_block) to_end.push_back(cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0));
        cg_patch_here(to_next);
    }
    cg_statements(else_block);
    cg_patch_all_here(to_end);
    codegen_free_register(subject->reg);
}

// --- Methods ---

static bool cg_has_frame(const symbol_record *s)
{
    return s->param_size || s->result_size || s->local_size;
}

// The string locals of the method being generated: the frame owns their
// references. Nothing else lies on their slots (declare_local), so they are
// zeroed at entry, a store releases what its slot held, and every return
// releases them all, after the results took their own references.
static std::vector<int32_t> cg_frame_strings;

// Calls f(node, variable) for each node of the tree (each once) that names
// a variable of the method frame.
template <typename F>
static void cg_each_frame_variable(syntax_node *root, F f)
{
    node_each_once(root, [&f](syntax_node *node) {
        const symbol_record *s = node->symbol;
        if (s && s->kind == SYMBOL_VARIABLE && s->base == SYMBOL_BASE_FRAME) f(node, s);
    });
}

static void cg_collect_frame_strings(const symbol_record *s, syntax_node *body, std::vector<int32_t> *out)
{
    out->clear();
    if (s->frame_kept <= s->frame_start) return; // no string local
    cg_each_frame_variable(body, [out](const syntax_node *, const symbol_record *v) {
        if (v->offset < 0 && opcode_kind(v->type) == KIND_STRING) out->push_back(v->offset);
    });
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
}

// (The code after a return has the stack the return had: nothing stops
// between the release of the locals and the return.)
static void cg_epilogue(const symbol_record *s)
{
    cg_stack_tracked = false;
    for (int32_t offset : cg_frame_strings)
        cg_emit_k(OP_STORE_MEM, TYPE_STRING, SYMBOL_BASE_FRAME, 0, offset);
    if (cg_has_frame(s)) {
        if (s->local_size) cg_emit(OP_MOVE, TYPE_UINT32, 7, SYMBOL_BASE_FRAME);
        cg_emit(OP_POP, TYPE_UINT32, SYMBOL_BASE_FRAME, 0);
    }
    cg_emit(OP_RET, TYPE_NONE, 0, 0);
    cg_stack_tracked = true;
}

void cg_method_definition(syntax_node *node)
{
    symbol_record *s = node->symbol;
    if (!s || s->kind != SYMBOL_METHOD || s->script_event)
        return; // unbound, or an event declaration: no code
    int32_t over = cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0);
    int32_t entry = cg_label();
    s->code_offset = entry;
    cg_method_buffers[s] = cg_code;
    cg_undo.methods.push_back(s);
    if (node->kind == NODE_DEFINE) {
        if (class_record *c = find_class(node->type)) {
            cg_undo.initializers.push_back({c, c->script_initializer});
            c->script_initializer = node;
        }
    }
    // The entry's own stack: the return address above the pushes until the
    // frame's locals are cleared, then the method's frame.
    vm_stack_state outer_stack = std::move(cg_stack);
    cg_stack = vm_stack_state{};
    cg_stack.method = true;
    cg_stack_changed = true;
    if (cg_has_frame(s)) {
        cg_emit(OP_PUSH, TYPE_UINT32, SYMBOL_BASE_FRAME, 0);
        cg_emit(OP_MOVE, TYPE_UINT32, SYMBOL_BASE_FRAME, 7);
        if (s->local_size) cg_emit_imm(OP_SUB_IMM, TYPE_UINT32, 7, 7, uint64_t(s->local_size));
        cg_stack_set_depth(cg_stack.depth + s->local_size);
    }
    syntax_node *body = node->kind == NODE_METHOD ? node_fourth(node) : node_right(node);
    std::vector<int32_t> outer_strings = std::move(cg_frame_strings);
    cg_collect_frame_strings(s, body, &cg_frame_strings);
    for (int32_t offset : cg_frame_strings) cg_emit_k(OP_STORE_MEM, TYPE_INT64, SYMBOL_BASE_FRAME, 0, offset);
    vm_stack_state method_stack;
    method_stack.method = true;
    method_stack.frame = cg_has_frame(s);
    method_stack.local_size = method_stack.frame ? s->local_size : 0;
    method_stack.locals = cg_frame_strings;
    syntax_node *outer_method = cg_method;
    symbol_record *outer_instance = cg_instance;
    symbol_record *outer_frame = cg_frame_method;
    {
        codegen_detached_scope scope;
        cg_method = node;
        cg_frame_method = cg_has_frame(s) ? s : nullptr;
        cg_instance = nullptr;
        cg_after_return = -1;
        cg_stack = std::move(method_stack);
        cg_stack_changed = true;
        cg_statements(body);
        if (cg_position() != cg_after_return) cg_epilogue(s);
    }
    cg_stack = std::move(outer_stack);
    cg_stack_changed = true;
    cg_frame_strings = std::move(outer_strings);
    cg_method = outer_method;
    cg_instance = outer_instance;
    cg_frame_method = outer_frame;
    cg_after_return = -1;
    cg_patch_here(over);
}

void cg_return(syntax_node *node)
{
    if (!cg_method || !cg_method->symbol)
        return; // reported by the parser; nothing is written outside a method
    symbol_record *s = cg_method->symbol;
    syntax_node *results = cg_method->kind == NODE_METHOD ? node_left(cg_method) : nullptr;
    syntax_node *values = node_left(node);
    int32_t offset = SYMBOL_PARAMETER_BASE + s->param_size;
    for (int32_t i = 0, n = cg_count(values), m = cg_count(results); i < n && i < m; i++) {
        type_id type = cg_list_type(results, i);
        syntax_node *value = cg_element(values, i);
        if (value) {
            if (value->kind == NODE_LITERAL && value->type != type) node_convert_constant(value, type);
            cg_value(value);
            codegen_convert(value, type);
            cg_emit_k(OP_STORE_MEM, type, SYMBOL_BASE_FRAME, value->reg, offset);
            if (value->reg != CODEGEN_SELF_REGISTER) codegen_free_register(value->reg);
        }
        offset += type_size(type);
    }
    cg_epilogue(s);
    cg_after_return = cg_position();
}

// --- Object declarations ---

// The installed attach-child native, else the `add` method of class object
// (it pops the child, then the parent, and adds the child).
static native_function cg_attach_native()
{
    if (codegen_attach_child_native) return codegen_attach_child_native;
    const method_descriptor *m = find_method(atom_intern_name("add"), TYPE_OBJECT);
    return m && m->self_type == TYPE_OBJECT && m->param_count == 1 ? m->native : nullptr;
}

void cg_declaration(syntax_node *decl, syntax_node *body)
{
    symbol_record *s = cg_variable_of(decl);
    if (!s) return;
    if (!cg_is_object(s->type)) {
        cg_emit_k(OP_STORE_MEM, s->type, s->base, 0, s->offset);
        return;
    }
    // The parent: the object that owns the declaration, else the object
    // whose body is being generated, else the system object.
    symbol_record *parent = s->enclosing_self ? cg_variable_of(s->enclosing_self) : nullptr;
    if (!parent) parent = cg_instance;
    if (parent)
        cg_load_self(parent);
    else
        cg_emit_k(OP_LOAD_MEM, TYPE_OBJECT, CODEGEN_SELF_REGISTER, SYMBOL_BASE_STATIC_1, 0);
    native_function attach = cg_attach_native();
    if (attach) cg_emit(OP_PUSH, TYPE_OBJECT, CODEGEN_SELF_REGISTER, 0);
    uint8_t reg = codegen_alloc_register(s->type);
    codegen_operands o;
    o.k = s->name;
    o.class_id = s->type;
    codegen_emit(OP_NEW, TYPE_OBJECT, reg, 0, o);
    cg_emit_k(OP_STORE_MEM, TYPE_OBJECT, s->base, reg, s->offset);
    if (attach) {
        cg_emit(OP_PUSH, TYPE_OBJECT, reg, 0);
        cg_emit_imm(OP_CALL_NATIVE, TYPE_NONE, 0, 0, uint64_t(reinterpret_cast<uintptr_t>(attach)));
        cg_stack_set_depth(cg_stack.depth - 2 * cg_stack_bytes(TYPE_OBJECT)); // it took both
    }
    codegen_free_register(reg);
    if (body) {
        symbol_record *outer = cg_instance;
        cg_instance = s;
        cg_statements(body);
        cg_instance = outer;
    }
}

void cg_declarations(syntax_node *list)
{
    for (int32_t i = 0, n = cg_count(list); i < n; i++)
        if (syntax_node *d = cg_element(list, i)) cg_declaration(d, nullptr);
}

// --- Assignments ---

// The target's address, with the generated value out of r6 (taking the
// address may load r6) and converted to the target's type.
static bool cg_address_for_value(syntax_node *target, syntax_node *value, codegen_address *a)
{
    cg_detach(value);
    *a = codegen_member_address(target);
    if (a->type == TYPE_NONE) return false;
    codegen_convert(value, a->type);
    return true;
}

void codegen_store_target(syntax_node *target, syntax_node *value, int32_t assign_op)
{
    if (!target) return;
    if (!value) {
        // Left untouched when it is a plain name, else set to zero.
        if (assign_op != ASSIGN_SET || target->kind == NODE_IDENTIFIER) return;
        codegen_address a = codegen_member_address(target);
        if (a.type != TYPE_NONE) cg_emit_k(OP_STORE_MEM, a.type, a.base, 0, a.offset);
        cg_free_address(a);
        return;
    }
    codegen_address a;
    if (!cg_address_for_value(target, value, &a)) return;
    uint8_t op = assign_op == ASSIGN_SUB ? OP_SUB_MEM : assign_op == ASSIGN_ADD ? OP_ADD_MEM : OP_STORE_MEM;
    cg_emit_k(op, a.type, a.base, value->reg, a.offset);
    cg_free_address(a);
}

static bool cg_has_result_slots(const syntax_node *value)
{
    if (!value || value->kind != NODE_CALL) return false;
    const syntax_node *third = node_third(value);
    return third && (third->kind == NODE_RESULT_SLOT || third->kind == NODE_LIST);
}

// Pairs targets and values in order: a call with result slots feeds one
// slot to each following target; targets left over get no value.
template <typename Store>
static void cg_pair(syntax_node *targets, syntax_node *values, Store store)
{
    int32_t target_count = cg_count(targets);
    int32_t next = 0;
    auto target = [&](int32_t i) { return i < target_count ? cg_element(targets, i) : nullptr; };
    for (int32_t v = 0, n = cg_count(values); v < n; v++) {
        syntax_node *value = cg_element(values, v);
        if (cg_has_result_slots(value)) {
            syntax_node *slots = node_third(value);
            for (int32_t s = 0, m = cg_count(slots); s < m; s++) store(target(next++), cg_element(slots, s));
        } else {
            store(target(next++), value);
        }
    }
    for (; next < target_count; next++) store(target(next), nullptr);
}

static void cg_values(syntax_node *values)
{
    for (int32_t i = 0, n = cg_count(values); i < n; i++)
        if (syntax_node *v = cg_element(values, i)) cg_value_detached(v);
}

void codegen_assignment(syntax_node *assignment)
{
    int32_t op = assignment->op;
    cg_pair(node_left(assignment), node_right(assignment),
            [op](syntax_node *target, syntax_node *value) { codegen_store_target(target, value, op); });
}

// Fills an array from a braced list: element i gets key i, nested lists
// nest the keys.
static void cg_fill_array(const symbol_record *array, syntax_node *list, std::vector<int32_t> *keys)
{
    type_id element_type = type_is_array(array->type) ? array_type_element(array->type) : TYPE_NONE;
    for (int32_t i = 0; i < list->count; i++) {
        syntax_node *element = list->children[i];
        if (!element) continue;
        keys->push_back(i);
        if (element->kind == NODE_VALUE_LIST) {
            cg_fill_array(array, element, keys);
        } else {
            cg_value_detached(element);
            codegen_convert(element, element_type);
            cg_emit_k(OP_LOAD_MEM, TYPE_OBJECT, CODEGEN_SELF_REGISTER, array->base, array->offset);
            for (size_t j = 0; j < keys->size(); j++) {
                uint8_t key = 0;
                if ((*keys)[j]) {
                    key = codegen_alloc_register(TYPE_INT32);
                    cg_emit_imm(OP_LOAD_IMM, TYPE_INT32, key, 0, uint64_t(uint32_t((*keys)[j])));
                }
                cg_emit(OP_INDEX, TYPE_INT32, key, j + 1 == keys->size() ? 1 : 3);
                codegen_free_register(key);
            }
            cg_emit_k(OP_STORE_MEM, element_type, CODEGEN_SELF_REGISTER, element->reg, 0);
            codegen_free_register(element->reg);
        }
        keys->pop_back();
    }
}

static void cg_braced_assignment(syntax_node *node)
{
    syntax_node *targets = node_left(node);
    syntax_node *target = cg_count(targets) == 1 ? cg_element(targets, 0) : nullptr;
    symbol_record *s = target ? cg_variable_of(target) : nullptr;
    if (!s || node->op != ASSIGN_SET || !type_is_array(s->type) ||
        (target->kind != NODE_IDENTIFIER && target->kind != NODE_DECLARATION)) {
        cg_error_text("a braced value list can only be assigned to an array variable");
        return;
    }
    if (target->kind == NODE_DECLARATION) cg_declaration(target, nullptr); // the new array to fill
    std::vector<int32_t> keys;
    cg_fill_array(s, node_right(node), &keys);
}

void cg_assignment_statement(syntax_node *node)
{
    syntax_node *targets = node_left(node);
    syntax_node *first = targets ? cg_element(targets, 0) : nullptr;
    if (first && first->kind == NODE_CONSTANT_NAME) return;
    if (node_right(node) && node_right(node)->kind == NODE_VALUE_LIST) {
        cg_braced_assignment(node);
        return;
    }
    cg_values(node_right(node));
    codegen_assignment(node);
}

// --- Timing ---

// The due time in a register of its own, as uint32; `in` adds the clock.
static uint8_t cg_time_register(syntax_node *time, int32_t timing_op)
{
    if (time->kind == NODE_VALUE_LIST || time->kind == NODE_RANGE) {
        cg_error_text("a time is a single value");
        return 0;
    }
    if (time->kind == NODE_LITERAL && opcode_kind(time->type) != KIND_UINT32)
        node_convert_constant(time, TYPE_UINT32);
    cg_value(time);
    cg_writable(time, TYPE_UINT32);
    codegen_convert(time, TYPE_UINT32);
    if (timing_op == TIMING_IN) cg_emit(OP_ADD, TYPE_UINT32, time->reg, 1);
    return time->reg;
}

void codegen_schedule_block(syntax_node *time, int32_t timing_op, int32_t block_position,
                            uint32_t frame_layout)
{
    if (!time) return;
    uint8_t reg = cg_time_register(time, timing_op);
    uint8_t layout = 0;
    if (frame_layout) {
        layout = codegen_alloc_register(TYPE_UINT32);
        cg_emit_imm(OP_LOAD_IMM, TYPE_UINT32, layout, 0, frame_layout);
    }
    cg_emit_k(OP_SCHEDULE, TYPE_UINT32, reg, layout, block_position - cg_position());
    codegen_free_register(layout);
    codegen_free_register(reg);
}

// One timed store of a generated value: OP_TWEEN, or OP_SET_AT for `none`.
static void cg_timed_emit(syntax_node *target, syntax_node *value, uint8_t time_reg, int32_t tween_mode,
                          int32_t assign_op)
{
    if (!target || !value) return;
    codegen_address a;
    if (!cg_address_for_value(target, value, &a)) return;
    if (a.base == SYMBOL_BASE_FRAME) {
        // The store would come after the method returned, into a frame
        // that by then belongs to other code.
        cg_error_text("a timed assignment needs a target that outlives the method, not a parameter or local");
        cg_free_address(a);
        return;
    }
    uint8_t destination = value->reg;
    uint8_t combined = 0;
    if (assign_op != ASSIGN_SET) {
        combined = codegen_alloc_register(a.type);
        cg_emit_k(OP_LOAD_MEM, a.type, combined, a.base, a.offset);
        cg_emit(assign_op == ASSIGN_SUB ? OP_SUB : OP_ADD, a.type, combined, value->reg);
        destination = combined;
    }
    codegen_operands o;
    o.k = a.offset;
    o.time_reg = time_reg;
    codegen_emit(tween_mode == TWEEN_NONE ? OP_SET_AT : OP_TWEEN, a.type, a.base, destination, o);
    codegen_free_register(combined);
    cg_free_address(a);
}

void codegen_timed_store(syntax_node *target, syntax_node *value, syntax_node *time, int32_t timing_op,
                         int32_t tween_mode, int32_t assign_op)
{
    if (!time) return;
    uint8_t time_reg = cg_time_register(time, timing_op);
    if (value) {
        cg_value_detached(value);
        cg_timed_emit(target, value, time_reg, tween_mode, assign_op);
        codegen_free_register(value->reg);
    }
    codegen_free_register(time_reg);
}

static int32_t cg_mode_of(syntax_node *modes, int32_t i)
{
    syntax_node *mode = i < cg_any_count(modes) ? cg_any_element(modes, i) : nullptr;
    return mode ? mode->op : TWEEN_NONE;
}

static void cg_timed_assignment(syntax_node *timing, syntax_node *assignment)
{
    syntax_node *times = node_right(timing), *modes = node_third(timing);
    syntax_node *targets = node_left(assignment), *values = node_right(assignment);
    int32_t op = timing->op, assign_op = assignment->op;
    if (!times) return;
    if (times->kind == NODE_VALUE_LIST) {
        // The target takes the i-th value at the i-th time.
        syntax_node *target = cg_count(targets) ? cg_element(targets, 0) : nullptr;
        for (int32_t i = 0; i < times->count && i < cg_count(values); i++)
            codegen_timed_store(target, cg_element(values, i), times->children[i], op, cg_mode_of(modes, i),
                                assign_op);
        return;
    }
    int32_t mode = cg_mode_of(modes, 0);
    if (cg_count(targets) <= 1 && cg_count(values) <= 1 && !cg_has_result_slots(values)) {
        codegen_timed_store(targets ? cg_element(targets, 0) : nullptr,
                            values ? cg_element(values, 0) : nullptr, times, op, mode, assign_op);
        return;
    }
    // Several targets: one time for all, each paired with its value.
    uint8_t time_reg = cg_time_register(times, op);
    cg_values(values);
    cg_pair(targets, values, [&](syntax_node *target, syntax_node *value) {
        cg_timed_emit(target, value, time_reg, mode, assign_op);
    });
    codegen_free_register(time_reg);
}

// The frame variables the tree names that hold strings or references,
// except the references it declares itself (their slots are not written
// before the block runs). String slots always hold a string or null, and
// a block's stores into them release what they held, so its own strings
// are kept too.
static void cg_frame_references(syntax_node *root, std::vector<vm_frame_reference> *out)
{
    std::unordered_set<const symbol_record *> declared;
    std::vector<const symbol_record *> named;
    cg_each_frame_variable(root, [&](const syntax_node *node, const symbol_record *s) {
        if (node->kind == NODE_DECLARATION) declared.insert(s);
        named.push_back(s);
    });
    for (const symbol_record *s : named) {
        uint8_t kind = cg_is_object(s->type)                 ? uint8_t(KIND_OBJECT)
                       : opcode_kind(s->type) == KIND_STRING ? uint8_t(KIND_STRING)
                                                             : uint8_t(KIND_VOID);
        if (kind == KIND_VOID || (kind == KIND_OBJECT && declared.count(s))) continue;
        bool known = std::any_of(out->begin(), out->end(),
                                 [s](const vm_frame_reference &r) { return r.offset == s->offset; });
        if (!known) out->push_back({s->offset, kind});
    }
}

// The layout of the frame a timed block of the statement runs in: the whole
// frame of the method, with the strings and references among the method's
// parameters and the variables the statement names; 0 outside a method.
static uint32_t cg_frame_layout(syntax_node *statement)
{
    symbol_record *m = cg_frame_method;
    if (!m) return 0;
    std::vector<vm_frame_reference> references;
    if (m->definition) cg_frame_references(node_third(m->definition), &references);
    cg_frame_references(statement, &references);
    std::sort(references.begin(), references.end(),
              [](const vm_frame_reference &a, const vm_frame_reference &b) { return a.offset < b.offset; });
    uint32_t layout = vm_frame_layout(m->local_size, SYMBOL_PARAMETER_BASE + m->param_size, references.data(),
                                      int32_t(references.size()));
    if (!layout) cg_error_text("the frame of the method cannot be kept for a timed block");
    return layout;
}

// A block run later by the timed queue: the statement, then OP_END. For
// `every` the block first schedules its own next run, so each run is due
// one interval after the previous one ran (the first one interval after the
// statement), and a run that fails still comes back.
static void cg_timed_block(syntax_node *timing, syntax_node *statement)
{
    syntax_node *times = node_right(timing);
    bool every = timing->op == TIMING_EVERY;
    if (!times) return;
    if (every && times->kind == NODE_VALUE_LIST) {
        cg_error_text("'every' takes a single interval");
        return;
    }
    uint32_t layout = cg_frame_layout(timing);
    int32_t over = cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0);
    int32_t block = cg_label();
    {
        codegen_detached_scope scope;
        syntax_node *outer_method = cg_method;
        cg_method = nullptr;
        if (every) codegen_schedule_block(times, TIMING_IN, block, layout);
        cg_statement(statement);
        cg_emit(OP_END, TYPE_NONE, 0, 0);
        cg_method = outer_method;
    }
    cg_patch_here(over);
    if (every) {
        codegen_schedule_block(times, TIMING_IN, block, layout);
        return;
    }
    for (int32_t i = 0, n = cg_any_count(times); i < n; i++)
        if (syntax_node *time = cg_any_element(times, i))
            codegen_schedule_block(time, timing->op, block, layout);
}

void cg_timing(syntax_node *node)
{
    syntax_node *statement = node_left(node);
    if (!statement) return;
    if (node_third(node) && statement->kind == NODE_ASSIGNMENT && node->op != TIMING_EVERY)
        cg_timed_assignment(node, statement);
    else
        cg_timed_block(node, statement);
}

// --- The walk ---
