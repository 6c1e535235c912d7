// Code generation of values: literals, variables, operators and calls.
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

void cg_literal(syntax_node *node)
{
    int32_t kind = opcode_kind(node->type);
    node->reg = 0;
    // ARRAY and variant literals give no code. Every array type is of the
    // object kind, so only those ask whether they are one.
    if (kind == KIND_VOID || kind == KIND_VARIANT || node->type == TYPE_ARRAY ||
        (kind == KIND_OBJECT && type_is_array(node->type)))
        return;
    if (cg_literal_is_zero(node)) return;
    uint64_t imm = kind == KIND_STRING ? cg_hold_string(node->literal.text) : node->literal.value;
    uint8_t reg = codegen_alloc_register(node->type);
    cg_emit_imm(OP_LOAD_IMM, node->type, reg, 0, imm);
    node->reg = reg;
}

// --- Operators ---

// The instruction of each binary operator code, and how it is readied.
enum : uint8_t { CG_COMMUTATIVE = 1, CG_LOGICAL = 2, CG_COMPARISON = 4 };
struct codegen_operator {
    uint8_t opcode; // OP_NOP: not a binary operator
    uint8_t flags;
};
static const codegen_operator cg_operators[] = {
    {OP_ADD, CG_COMMUTATIVE},              // 0 +
    {OP_AND, CG_COMMUTATIVE},              // 1 &
    {OP_NOP, 0},                           // 2 ~
    {OP_OR, CG_COMMUTATIVE},               // 3 |
    {OP_XOR, CG_COMMUTATIVE},              // 4 ^
    {OP_DIV, 0},                           // 5 /
    {OP_SET_EQ, CG_COMPARISON},            // 6 ==
    {OP_SET_GT, CG_COMPARISON},            // 7 >
    {OP_SET_GE, CG_COMPARISON},            // 8 >=
    {OP_AND, CG_COMMUTATIVE | CG_LOGICAL}, // 9 &&
    {OP_NOP, 0},                           // 10 !
    {OP_OR, CG_COMMUTATIVE | CG_LOGICAL},  // 11 ||
    {OP_XOR, CG_COMMUTATIVE | CG_LOGICAL}, // 12 xor
    {OP_SHL, 0},                           // 13 <<
    {OP_SET_LT, CG_COMPARISON},            // 14 <
    {OP_SET_LE, CG_COMPARISON},            // 15 <=
    {OP_MOD, 0},                           // 16 %
    {OP_MUL, CG_COMMUTATIVE},              // 17 *
    {OP_SET_NE, CG_COMPARISON},            // 18 !=
    {OP_NOP, 0},                           // 19 x--
    {OP_NOP, 0},                           // 20 x++
    {OP_NOP, 0},                           // 21 --x
    {OP_NOP, 0},                           // 22 ++x
    {OP_SHR, 0},                           // 23 >>
    {OP_SUB, 0},                           // 24 -
};

static codegen_operator cg_operator_of(int32_t op)
{
    if (op < 0 || op >= int32_t(sizeof cg_operators / sizeof cg_operators[0])) return {OP_NOP, 0};
    return cg_operators[op];
}

static void cg_binary(syntax_node *node, syntax_node *left, syntax_node *right)
{
    codegen_operator oper = cg_operator_of(node->op);
    uint8_t opcode = oper.opcode;
    if (opcode == OP_NOP) {
        node->reg = 0;
        return;
    }
    cg_value_detached(left);
    cg_value(right);
    type_id result;
    type_id operation;
    if (oper.flags & CG_LOGICAL) {
        codegen_prepare_bool_operands(left, right, true);
        operation = result = TYPE_BOOL;
    } else if ((node->op == OPER_EQ || node->op == OPER_NE) && cg_is_object(cg_type_of(left)) &&
               cg_is_object(cg_type_of(right))) {
        cg_prepare_zero_left(left, right, false, TYPE_OBJECT);
        operation = TYPE_OBJECT; // identity
        result = TYPE_BOOL;
    } else {
        codegen_prepare_operands(left, right, oper.flags & CG_COMMUTATIVE);
        operation = promote_types(opcode_kind(cg_type_of(left)), opcode_kind(cg_type_of(right)));
        if (operation == KIND_VOID) operation = cg_type_of(left);
        result = (oper.flags & CG_COMPARISON) ? TYPE_BOOL
                 : (node->type != TYPE_UNKNOWN && node->type != TYPE_NONE &&
                    opcode_kind(node->type) == opcode_kind(operation))
                     ? node->type
                     : operation;
    }
    cg_emit(opcode, operation, left->reg, right->reg);
    if (right->reg != left->reg) codegen_free_register(right->reg);
    node->reg = left->reg;
    cg_set_reg_type(node->reg, result);
    node->type = result;
}

static void cg_unary(syntax_node *node, syntax_node *operand)
{
    cg_value(operand);
    type_id type = cg_type_of(operand);
    switch (node->op) {
        case OPER_BIT_NOT:
            cg_writable(operand, type);
            cg_emit(OP_NOT, type, operand->reg, 0);
            node->type = type;
            break;
        case OPER_NEG:
            node->type = node->type == TYPE_UNKNOWN ? type : node->type;
            if (operand->reg) { // -0 is 0
                cg_detach(operand);
                cg_emit(OP_NEG, type, operand->reg, 0);
            }
            break;
        case OPER_LOGICAL_NOT:
            // !0 is 1: a zero operand needs a register too.
            cg_writable(operand, TYPE_BOOL);
            cg_emit(OP_SET_EQ, cg_type_of(operand), operand->reg, 0);
            node->type = TYPE_BOOL;
            break;
        default: node->reg = 0; return;
    }
    node->reg = operand->reg;
    cg_set_reg_type(node->reg, node->type);
}

void cg_step_memory(syntax_node *target, bool increment)
{
    codegen_address a = codegen_member_address(target);
    if (a.type == TYPE_NONE) return;
    cg_emit_k(increment ? OP_INC_MEM : OP_DEC_MEM, a.type, a.base, 0, a.offset);
    cg_free_address(a);
}

static void cg_increment(syntax_node *node)
{
    bool prefix = node->op == OPER_PRE_INC || node->op == OPER_PRE_DEC;
    bool increment = node->op == OPER_PRE_INC || node->op == OPER_POST_INC;
    syntax_node *left = node_left(node), *right = node_right(node);
    node->reg = 0;
    if (!left || !right) { // a statement: ++x, x++
        cg_step_memory(left ? left : right, increment);
        return;
    }
    syntax_node *operand = prefix ? right : left;
    syntax_node *rest = prefix ? left : right;
    if (prefix) {
        cg_step_memory(operand, increment);
        cg_value(rest);
    } else {
        cg_value_detached(rest); // the value from before the increment
        cg_step_memory(operand, increment);
    }
    node->reg = rest->reg;
    node->type = cg_type_of(rest);
}

void cg_operator(syntax_node *node)
{
    if (node->op >= OPER_POST_DEC && node->op <= OPER_PRE_INC) {
        cg_increment(node);
        return;
    }
    syntax_node *left = node_left(node), *right = node_right(node);
    node->reg = 0;
    if (node->op == OPER_TYPE_SUFFIX || !right) return;
    if (!left)
        cg_unary(node, right);
    else
        cg_binary(node, left, right);
}

// --- Calls ---

type_id codegen_push_argument(syntax_node *argument, type_id parameter_type)
{
    type_id type = parameter_type != TYPE_NONE && parameter_type != TYPE_UNKNOWN ? parameter_type
                   : argument                                                    ? argument->type
                                                                                 : TYPE_NONE;
    type_id stack = cg_stack_type(type);
    if (!argument) {
        cg_emit(OP_PUSH, stack, 0, 0); // a parameter without an argument: zero
        return stack;
    }
    if (argument->kind == NODE_LITERAL && opcode_kind(type) != KIND_VARIANT &&
        (argument->type == type || node_convert_constant(argument, type))) {
        argument->reg = 0;
        if (cg_literal_is_zero(argument))
            cg_emit(OP_PUSH, stack, 0, 0);
        else
            cg_emit_imm(OP_PUSH_IMM, type, 0, 0,
                        opcode_kind(type) == KIND_STRING ? cg_hold_string(argument->literal.text)
                                                         : argument->literal.value);
        return stack;
    }
    cg_value(argument);
    codegen_convert(argument, type);
    cg_emit(OP_PUSH, stack, argument->reg, 0);
    if (argument->reg != CODEGEN_SELF_REGISTER) codegen_free_register(argument->reg);
    return stack;
}

// A string pushed for script code carries a reference of its own (natives
// drop theirs when they pop it): the stack slot at [r7 + offset] lets it go
// once the value has been taken, and is left zero.
static void cg_release_stack_string(int32_t offset)
{
    cg_emit_k(OP_STORE_MEM, TYPE_STRING, VM_R_SP, 0, offset);
}

static void cg_call_fixup(syntax_node *method, int32_t position)
{
    auto *f = new call_fixup_record{method, position, cg_fixups};
    cg_fixups = f;
}

// Pops a call's results into registers: script methods leave the first
// result on top, natives the last (`last_first`). The call keeps the first
// result's register; with result slots (an assignment to several targets,
// added by the type pass) each slot receives its own register and declared
// type; results nobody takes are freed again. A script method's string
// result slot holds the reference its return took (`owned`); a native's
// result comes without one.
template <typename TypeOf>
static void cg_pop_results(syntax_node *call, int32_t count, TypeOf type_of, bool last_first, bool owned)
{
    syntax_node *slots = node_third(call);
    int32_t slot_count = slots && count > 1 ? cg_count(slots) : 0;
    call->reg = 0;
    for (int32_t n = 0; n < count; n++) {
        int32_t i = last_first ? count - 1 - n : n;
        type_id type = type_of(i);
        uint8_t reg = codegen_alloc_register(type);
        cg_emit(OP_POP, cg_stack_type(type), reg, 0);
        if (owned && opcode_kind(type) == KIND_STRING) cg_release_stack_string(-type_size(type));
        if (i < slot_count) {
            syntax_node *slot = cg_element(slots, i);
            slot->reg = reg;
            slot->type = type;
        } else if (i > 0) {
            codegen_free_register(reg);
        }
        if (i == 0) call->reg = reg;
    }
}

static void cg_script_call(syntax_node *call, symbol_record *s)
{
    syntax_node *definition = s->definition;
    if (!definition || definition->kind != NODE_METHOD) {
        cg_error_name("%s(%d) : error: method '%ls' not defined", s->name);
        return;
    }
    syntax_node *parameters = node_third(definition);
    syntax_node *results = node_left(definition);
    syntax_node *arguments = node_right(call);
    int32_t result_count = cg_count(results);

    // 1. Live temporaries are saved: the method's code uses them freely.
    codegen_register saved[OP_REGISTER_COUNT];
    std::memcpy(saved, cg_regs, sizeof saved);
    for (int32_t r = CODEGEN_FIRST_TEMP; r < cg_temp_end; r++)
        if (saved[r].used) cg_emit(OP_PUSH, cg_stack_type(saved[r].type), uint8_t(r), 0);
    // 2. Result slots: the first result ends up nearest to the parameters.
    for (int32_t i = result_count - 1; i >= 0; i--)
        cg_emit(OP_PUSH, cg_stack_type(cg_list_type(results, i)), 0, 0);
    // 3. Arguments in order (the receiver first, matching `self`).
    int32_t parameter_count = cg_count(parameters);
    int32_t argument_count = cg_count(arguments);
    std::vector<type_id> pushed(size_t(argument_count > 0 ? argument_count : 0));
    for (int32_t i = 0; i < argument_count; i++)
        pushed[size_t(i)] = codegen_push_argument(
            cg_element(arguments, i), i < parameter_count ? cg_list_type(parameters, i) : TYPE_NONE);
    // 4.
    if (call->op == CALL_RAISE) {
        syntax_node *receiver = arguments ? cg_element(arguments, 0) : nullptr;
        symbol_record *object =
            receiver && receiver->kind != NODE_INDEXED_NAME ? cg_variable_of(receiver) : nullptr;
        if (object && cg_is_object(object->type)) {
            cg_load_self(object);
        } else if (receiver) {
            cg_value(receiver);
            if (receiver->reg != CODEGEN_SELF_REGISTER) {
                cg_emit(OP_MOVE, TYPE_OBJECT, CODEGEN_SELF_REGISTER, receiver->reg);
                codegen_free_register(receiver->reg);
            }
        }
        cg_emit_k(OP_SEND, TYPE_OBJECT, CODEGEN_SELF_REGISTER, 0, s->script_event);
    } else {
        int32_t position = cg_position();
        if (s->code_offset && codegen_method_code(s) != cg_code) {
            cg_error_name("%s(%d) : error: method '%ls' is in another code buffer", s->name);
        } else if (s->code_offset) {
            cg_emit_k(OP_CALL, TYPE_NONE, 0, 0, s->code_offset - position);
        } else {
            position = cg_emit_k(OP_CALL, TYPE_NONE, 0, 0, 0);
            cg_call_fixup(definition, position);
        }
    }
    // 5. The parameters are dropped, their strings released (the method
    // may have stored others there: the slot owns what it holds).
    for (int32_t i = argument_count - 1, above = 0; i >= 0; i--) {
        type_id type = pushed[size_t(i)];
        if (opcode_kind(type) == KIND_STRING) cg_release_stack_string(above);
        above += type_size(type);
    }
    if (s->param_size > 0) cg_emit_imm(OP_ADD_IMM, TYPE_UINT32, 7, 7, uint64_t(s->param_size));
    // 6. Results, in order; with result slots each slot gets its own.
    cg_pop_results(
        call, result_count, [results](int32_t i) { return cg_list_type(results, i); }, false, true);
    call->type = result_count ? cg_list_type(results, 0) : TYPE_NONE;
    // 7. The saved temporaries come back.
    for (int32_t r = cg_temp_end - 1; r >= CODEGEN_FIRST_TEMP; r--) {
        if (!saved[r].used) continue;
        cg_emit(OP_POP, cg_stack_type(saved[r].type), uint8_t(r), 0);
        if (opcode_kind(saved[r].type) == KIND_STRING) cg_release_stack_string(-type_size(saved[r].type));
    }
}

static void cg_native_call(syntax_node *call, const symbol_record *s)
{
    const method_descriptor *m = s->native;
    call->reg = 0;
    if (!m || !m->native) {
        cg_error_name("%s(%d) : error: method '%ls' not defined", s->name);
        return;
    }
    syntax_node *arguments = node_right(call);
    int32_t n = cg_count(arguments);
    auto argument = [&](int32_t i) { return i < n ? cg_element(arguments, i) : nullptr; };
    int32_t from = cg_stack.depth;
    if (m->param_count >= 0) {
        if (m->self_type != TYPE_NONE) {
            codegen_push_argument(argument(0), m->self_type);
            for (int32_t i = 0; i < m->param_count; i++)
                codegen_push_argument(argument(i + 1), m->param_types[i]);
        }
    } else {
        // Any number of arguments: the extra ones last first, then the
        // receiver, then their count.
        for (int32_t i = n - 1; i >= 1; i--) codegen_push_argument(argument(i), m->param_types[0]);
        if (m->self_type != TYPE_NONE) codegen_push_argument(argument(0), m->self_type);
        cg_emit_imm(OP_PUSH_IMM, TYPE_INT32, 0, 0, uint64_t(n > 1 ? n - 1 : 0));
    }
    // The native takes its arguments and pushes its results.
    cg_stack.native_from = from;
    cg_stack_changed = true;
    cg_emit_imm(OP_CALL_NATIVE, TYPE_NONE, 0, 0, uint64_t(reinterpret_cast<uintptr_t>(m->native)));
    cg_stack.native_from = -1;
    int32_t results = 0;
    for (int32_t i = 0; i < m->result_count; i++)
        results += cg_stack_bytes(cg_stack_type(m->result_types[i]));
    cg_stack_set_depth(from);
    cg_stack.depth += results;
    // The native pushed its results in order: the last comes off first, and
    // the call keeps the first. With result slots (an assignment to several
    // targets) each slot gets its own register, as for script methods.
    cg_pop_results(
        call, m->result_count, [m](int32_t i) { return type_id(m->result_types[i]); }, true, false);
    call->type = m->result_count ? m->result_types[0] : TYPE_NONE;
}

void cg_call(syntax_node *call)
{
    symbol_record *s = call->symbol;
    call->reg = 0;
    if (s && s->kind == SYMBOL_NATIVE)
        cg_native_call(call, s);
    else if (s && s->kind == SYMBOL_METHOD)
        cg_script_call(call, s);
    else
        cg_error_name("%s(%d) : error: method '%ls' not defined", cg_atom_of(node_left(call)));
}

// --- Statements ---