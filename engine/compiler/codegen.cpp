// Code generation. One recursive walk; every value node ends with its
// register in `reg` (0: the value is zero), the register table knowing the
// type each temporary holds. Branches to code not yet written are patched
// when their target is reached; calls to methods written later are patched
// at the end of compile_generate_code.
#include "engine/compiler/codegen.h"

#include "engine/machine/atom.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

native_function codegen_attach_child_native;

namespace {

struct codegen_register {
    bool used;
    type_id type;
};

// A call to a method whose code is not written yet.
struct call_fixup_record {
    syntax_node *method; // the method's definition node
    int32_t position;    // of the OP_CALL
    call_fixup_record *next;
};

// The innermost loop being generated: where `exitloop` jumps are collected.
struct codegen_loop {
    std::vector<int32_t> exits;
};

// What a failed compile_generate_code takes back besides its code.
struct codegen_undo {
    std::vector<symbol_record *> methods;                               // code offsets set
    std::vector<std::pair<class_record *, syntax_node *>> initializers; // previous initializer
};

// Where a member chain stands while it is walked.
enum codegen_chain_at { CHAIN_SELF, CHAIN_ADDRESS };

} // namespace

static codegen_register cg_regs[OP_REGISTER_COUNT];
static byte_buffer *cg_code;
static syntax_node *cg_method;       // method or define being generated (for return)
static int32_t cg_after_return = -1; // length right after the last return's OP_RET
static uint8_t cg_peep_base;         // remembered load into r6: base 0 = none
static int32_t cg_peep_offset;
static call_fixup_record *cg_fixups;
static codegen_loop *cg_loop;        // innermost loop, null outside loops and in methods
static symbol_record *cg_instance;   // object whose instance body is being generated
static const char *cg_file = "";     // file of the root being generated, for messages
static int32_t cg_line;              // line of the node being generated, for messages
static bool cg_registers_reported;
static codegen_undo cg_undo;
static std::unordered_map<const symbol_record *, byte_buffer *> cg_method_buffers;

// --- Messages ---

static const char16_t *cg_name(int32_t atom) { return wstring_chars(atom_text(atom)); }

static void cg_error_construct(const char *what)
{
    error_message("%s(%d) : error: '%s' is not supported", cg_file, cg_line, what);
    lex_state.error_count++;
}

static void cg_error_text(const char *text)
{
    error_message("%s(%d) : error: %s", cg_file, cg_line, text);
    lex_state.error_count++;
}

static void cg_error_name(const char *format, int32_t atom)
{
    error_message(format, cg_file, cg_line, cg_name(atom));
    lex_state.error_count++;
}

// Messages name the line of the innermost node being generated that has one.
struct codegen_line_scope {
    int32_t saved;
    explicit codegen_line_scope(const syntax_node *node) : saved(cg_line)
    {
        if (node && node->line > 0)
            cg_line = node->line;
    }
    ~codegen_line_scope() { cg_line = saved; }
    codegen_line_scope(const codegen_line_scope &) = delete;
    codegen_line_scope &operator=(const codegen_line_scope &) = delete;
};

// --- Registers ---

uint8_t codegen_alloc_register(type_id type)
{
    for (int32_t r = CODEGEN_FIRST_TEMP; r <= CODEGEN_LAST_TEMP; r++) {
        if (!cg_regs[r].used) {
            cg_regs[r] = {true, type};
            return uint8_t(r);
        }
    }
    if (!cg_registers_reported) {
        cg_registers_reported = true;
        error_message("%s(%d) : error: all registers used", "", -1);
        lex_state.error_count++;
    }
    return 0;
}

void codegen_free_register(uint8_t reg)
{
    if (reg >= CODEGEN_FIRST_TEMP && reg <= CODEGEN_LAST_TEMP)
        cg_regs[reg] = {false, TYPE_NONE};
}

static type_id cg_reg_type(uint8_t reg) { return cg_regs[reg].type; }
static void cg_set_reg_type(uint8_t reg, type_id type)
{
    if (reg >= CODEGEN_SELF_REGISTER)
        cg_regs[reg].type = type;
}

// The type of a generated value: what its register holds, or the node's own
// type for a zero value.
static type_id cg_type_of(const syntax_node *node) { return node->reg ? cg_reg_type(node->reg) : node->type; }

struct codegen_register_snapshot {
    bool used[OP_REGISTER_COUNT];
};

static codegen_register_snapshot cg_snapshot()
{
    codegen_register_snapshot s;
    for (int32_t r = 0; r < OP_REGISTER_COUNT; r++)
        s.used[r] = cg_regs[r].used;
    return s;
}

// Frees every temporary taken since the snapshot.
static void cg_release_since(const codegen_register_snapshot &s)
{
    for (int32_t r = CODEGEN_FIRST_TEMP; r <= CODEGEN_LAST_TEMP; r++)
        if (cg_regs[r].used && !s.used[r])
            codegen_free_register(uint8_t(r));
}

// --- Emitting ---

void codegen_reset_peephole() { cg_peep_base = 0; }

static bool cg_writes_register_a(uint8_t op)
{
    switch (op) {
    case OP_ADD_MEM:
    case OP_SUB_MEM:
    case OP_STORE_MEM:
    case OP_INC_MEM:
    case OP_DEC_MEM:
    case OP_BEQ:
    case OP_BNE:
    case OP_PUSH:
    case OP_SEND:
    case OP_TWEEN:
    case OP_SET_AT:
    case OP_EVERY:
    case OP_SCHEDULE:
    case OP_JUMP:
    case OP_CALL:
    case OP_CALL_NATIVE:
    case OP_PUSH_IMM:
    case OP_INDEX:
    case OP_NOP:
    case OP_END:
    case OP_RET:
        return false;
    default:
        return true;
    }
}

static bool cg_stores_memory(uint8_t op)
{
    return op == OP_STORE_MEM || op == OP_ADD_MEM || op == OP_SUB_MEM || op == OP_INC_MEM || op == OP_DEC_MEM;
}

// The load peephole. Only loads from the static areas and the frame are
// remembered: their base registers do not change between two statements,
// while a load relative to r6 or a temporary reads through a base that does.
static bool cg_peephole(uint8_t op, uint8_t a, uint8_t b, int32_t k)
{
    bool stable_base = b == SYMBOL_BASE_STATIC_1 || b == SYMBOL_BASE_STATIC_2 || b == SYMBOL_BASE_FRAME;
    if (op == OP_LOAD_MEM && a == CODEGEN_SELF_REGISTER) {
        if (stable_base && cg_peep_base == b && cg_peep_offset == k)
            return false;
        cg_peep_base = stable_base ? b : 0;
        cg_peep_offset = k;
        return true;
    }
    switch (op) {
    case OP_NEW:
    case OP_BEQ:
    case OP_BNE:
    case OP_CALL:
    case OP_CALL_NATIVE: // a native may run script code that changes variables
    case OP_JUMP:
    case OP_SEND:
    case OP_INDEX:
    case OP_RET:
        codegen_reset_peephole();
        return true;
    default:
        break;
    }
    if (cg_writes_register_a(op) && a == CODEGEN_SELF_REGISTER)
        codegen_reset_peephole();
    else if (cg_stores_memory(op) && cg_peep_base && a == cg_peep_base && k == cg_peep_offset)
        codegen_reset_peephole();
    return true;
}

int32_t codegen_emit(uint8_t op, type_id type, uint8_t a, uint8_t b, const codegen_operands &operands)
{
    if (!cg_code)
        return -1;
    if (!cg_peephole(op, a, b, operands.k))
        return -1;
    opcode_instruction ins;
    ins.op = op;
    ins.type = opcode_type_byte(type);
    ins.a = a;
    ins.b = b;
    ins.k = operands.k;
    ins.class_id = operands.class_id;
    ins.time_reg = operands.time_reg;
    ins.imm = operands.imm;
    int32_t position = cg_code->length;
    if (opcode_append(cg_code, ins) == 0) {
        cg_error_text("code buffer cannot grow");
        return -1;
    }
    return position;
}

static int32_t cg_emit(uint8_t op, type_id type, uint8_t a, uint8_t b) { return codegen_emit(op, type, a, b); }

static int32_t cg_emit_k(uint8_t op, type_id type, uint8_t a, uint8_t b, int32_t k)
{
    codegen_operands o;
    o.k = k;
    return codegen_emit(op, type, a, b, o);
}

static int32_t cg_emit_imm(uint8_t op, type_id type, uint8_t a, uint8_t b, uint64_t imm)
{
    codegen_operands o;
    o.imm = imm;
    return codegen_emit(op, type, a, b, o);
}

static int32_t cg_position() { return cg_code ? cg_code->length : 0; }

// A place that branches reach: what r6 holds there is not known, and a
// return written just before is no longer the last thing on every path.
static int32_t cg_label()
{
    codegen_reset_peephole();
    cg_after_return = -1;
    return cg_position();
}

static void cg_patch(int32_t branch, int32_t target)
{
    if (branch < 0 || !cg_code || branch + 8 > cg_code->length)
        return;
    uint32_t k = uint32_t(target - branch);
    for (int32_t i = 0; i < 4; i++)
        cg_code->data[branch + 4 + i] = uint8_t(k >> (8 * i));
}

static void cg_patch_here(int32_t branch) { cg_patch(branch, cg_label()); }

static void cg_patch_all_here(const std::vector<int32_t> &branches)
{
    int32_t here = cg_label();
    for (int32_t b : branches)
        cg_patch(b, here);
}

static int32_t cg_branch_back(uint8_t op, type_id type, uint8_t a, uint8_t b, int32_t target)
{
    return cg_emit_k(op, type, a, b, target - cg_position());
}

// The code buffer keeps each string immediate alive with a reference of
// its own (released when the code is cut back or freed).
static uint64_t cg_hold_string(wstring *text)
{
    if (!text)
        return 0;
    vm_code_hold_string(text);
    return uint64_t(reinterpret_cast<uintptr_t>(text));
}

// --- Lists: a single node counts as a list of one ---

static int32_t cg_count(const syntax_node *list) { return parser_count(list, NODE_LIST); }
static syntax_node *cg_element(syntax_node *list, int32_t i) { return parser_entry(list, NODE_LIST, i); }

// Times, modes and case values may come as either kind of list.
static int32_t cg_list_kind(const syntax_node *list)
{
    return list && list->kind == NODE_VALUE_LIST ? NODE_VALUE_LIST : NODE_LIST;
}
static int32_t cg_any_count(const syntax_node *list) { return parser_count(list, cg_list_kind(list)); }
static syntax_node *cg_any_element(syntax_node *list, int32_t i) { return parser_entry(list, cg_list_kind(list), i); }

static const syntax_node *cg_unwrap(const syntax_node *n)
{
    while (n && n->kind == NODE_OPERATOR && n->op == OPER_TYPE_SUFFIX)
        n = node_left(n);
    return n;
}

static type_id cg_list_type(syntax_node *list, int32_t i)
{
    const syntax_node *n = cg_unwrap(cg_element(list, i));
    return n ? n->type : TYPE_NONE;
}

// --- Kinds ---

static bool cg_is_object(type_id type) { return type_kind(type) == KIND_OBJECT; }

// Values on the stack: variant references travel as 8-byte references,
// since the stack has no variant operations and the frame sizes them at 8.
static type_id cg_stack_type(type_id type)
{
    return type_kind(type) == KIND_VARIANT ? TYPE_OBJECT : type;
}

static bool cg_literal_is_zero(const syntax_node *n)
{
    int32_t kind = type_kind(n->type);
    if (kind == KIND_STRING)
        return wstring_is_empty(n->literal.text);
    int32_t width = opcode_imm_size(uint8_t(kind));
    uint64_t mask = width <= 0 || width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1;
    return (n->literal.value & mask) == 0;
}

static int32_t cg_atom_of(const syntax_node *n)
{
    if (n && n->kind == NODE_INDEXED_NAME)
        return node_left(n) ? node_left(n)->atom : -1;
    return n ? n->atom : -1;
}

// The variable a name or indexed name is bound to, or null.
static symbol_record *cg_variable_of(const syntax_node *n)
{
    symbol_record *s = n ? n->symbol : nullptr;
    if (!s && n && n->kind == NODE_INDEXED_NAME && node_left(n))
        s = node_left(n)->symbol;
    return s && s->kind == SYMBOL_VARIABLE ? s : nullptr;
}

// --- Conversions and operand preparation ---

static uint8_t cg_conversion_opcode(int32_t kind)
{
    static const uint8_t ops[OP_KIND_COUNT] = {
        0,           OP_TO_INT8,   OP_TO_INT16,  OP_TO_INT32,  OP_TO_INT64, OP_TO_UINT8,
        OP_TO_UINT16, OP_TO_UINT32, OP_TO_UINT64, OP_TO_REAL32, OP_TO_REAL64, OP_TO_STRING,
        0,           OP_TO_VARIANT, 0,
    };
    return kind >= 0 && kind < OP_KIND_COUNT ? ops[kind] : 0;
}

// Moves a value out of r6 into a register of its own, so that later member
// accesses (which load r6) cannot overwrite it.
static void cg_detach(syntax_node *node)
{
    if (node->reg != CODEGEN_SELF_REGISTER)
        return;
    type_id type = cg_reg_type(CODEGEN_SELF_REGISTER);
    uint8_t reg = codegen_alloc_register(type);
    cg_emit(OP_MOVE, type, reg, CODEGEN_SELF_REGISTER);
    node->reg = reg;
}

// A register the value may be changed in: its own temporary, or a fresh one
// set from r0 for a zero value.
static void cg_writable(syntax_node *node, type_id type_for_zero)
{
    cg_detach(node);
    if (node->reg)
        return;
    uint8_t reg = codegen_alloc_register(type_for_zero);
    cg_emit(OP_MOVE, type_for_zero, reg, 0);
    node->reg = reg;
}

// Literal nodes keep the type their payload has; every other node follows
// its register.
static void cg_set_node_type(syntax_node *node, type_id type)
{
    if (node->kind != NODE_LITERAL)
        node->type = type;
}

void codegen_convert(syntax_node *node, type_id type)
{
    if (!node || node->reg == 0 || type == TYPE_NONE || type == TYPE_UNKNOWN)
        return;
    type_id from = cg_reg_type(node->reg);
    int32_t to_kind = type_kind(type);
    uint8_t op = cg_conversion_opcode(to_kind);
    if (type_kind(from) == to_kind || op == 0) {
        if (type_kind(from) == to_kind) {
            cg_set_reg_type(node->reg, type);
            cg_set_node_type(node, type);
        }
        return;
    }
    cg_detach(node);
    cg_emit(op, from, node->reg, 0);
    cg_set_reg_type(node->reg, type);
    cg_set_node_type(node, type);
}

// A zero left operand: a commutative operator works on the right's register
// (x op 0 equals 0 op x), otherwise a fresh register is set from r0.
static void cg_prepare_zero_left(syntax_node *left, syntax_node *right, bool commutative, type_id type)
{
    if (left->reg)
        return;
    if (commutative && right->reg) {
        left->reg = right->reg;
        right->reg = 0;
        return;
    }
    cg_writable(left, type);
}

void codegen_prepare_operands(syntax_node *left, syntax_node *right, bool commutative)
{
    int32_t kind = promote_types(type_kind(cg_type_of(left)), type_kind(cg_type_of(right)));
    cg_detach(left);
    cg_prepare_zero_left(left, right, commutative, kind ? kind : cg_type_of(left));
    codegen_convert(left, kind);
    codegen_convert(right, kind);
}

static void cg_make_bool(syntax_node *node)
{
    if (node->reg == 0 || cg_type_of(node) == TYPE_BOOL)
        return;
    cg_detach(node);
    cg_emit(OP_SET_NE, cg_type_of(node), node->reg, 0);
    cg_set_reg_type(node->reg, TYPE_BOOL);
    cg_set_node_type(node, TYPE_BOOL);
}

void codegen_prepare_bool_operands(syntax_node *left, syntax_node *right, bool commutative)
{
    cg_make_bool(left);
    cg_make_bool(right);
    cg_prepare_zero_left(left, right, commutative, TYPE_BOOL);
}

// --- Values ---

static void cg_value(syntax_node *node);

static void cg_value_detached(syntax_node *node)
{
    cg_value(node);
    if (node)
        cg_detach(node);
}

static void cg_literal(syntax_node *node)
{
    int32_t kind = type_kind(node->type);
    node->reg = 0;
    // ARRAY and variant literals give no code.
    if (kind == KIND_VOID || kind == KIND_VARIANT || node->type == TYPE_ARRAY || type_is_array(node->type))
        return;
    if (cg_literal_is_zero(node))
        return;
    uint64_t imm = kind == KIND_STRING ? cg_hold_string(node->literal.text) : node->literal.value;
    uint8_t reg = codegen_alloc_register(node->type);
    cg_emit_imm(OP_LOAD_IMM, node->type, reg, 0, imm);
    node->reg = reg;
}

static void cg_load_variable(syntax_node *node, const symbol_record *s)
{
    uint8_t reg = codegen_alloc_register(s->type);
    cg_emit_k(OP_LOAD_MEM, s->type, reg, s->base, s->offset);
    node->reg = reg;
    cg_set_node_type(node, s->type);
}

static void cg_load_self(const symbol_record *s)
{
    cg_emit_k(OP_LOAD_MEM, TYPE_OBJECT, CODEGEN_SELF_REGISTER, s->base, s->offset);
    cg_set_reg_type(CODEGEN_SELF_REGISTER, s->type);
}

static void cg_unbound(const syntax_node *node)
{
    cg_error_name("%s(%d) : error: object '%ls' not defined", cg_atom_of(node));
}

// The variable a name is bound to; reported when there is none.
static symbol_record *cg_require_variable(const syntax_node *node)
{
    symbol_record *s = cg_variable_of(node);
    if (!s)
        cg_unbound(node);
    return s;
}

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
            if (index && index->kind != NODE_LITERAL && index->kind != NODE_IDENTIFIER)
                keep_self = true;
        }
    type_id self_type = cg_reg_type(CODEGEN_SELF_REGISTER);
    if (keep_self)
        cg_emit(OP_PUSH, TYPE_OBJECT, CODEGEN_SELF_REGISTER, 0);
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

static void cg_call(syntax_node *call);

// Array element of an indexed name bound to a variable (not in a chain).
static bool cg_indexed_variable(syntax_node *node, codegen_address *address)
{
    symbol_record *s = cg_require_variable(node);
    if (!s)
        return false;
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

// Walks a member chain. With `address`, the last element's address is
// stored there; otherwise the chain's value goes to the chain node.
static void cg_chain(syntax_node *chain, codegen_address *address)
{
    int32_t n = chain->count;
    chain->reg = 0;
    if (n == 0)
        return;
    syntax_node *first = chain->children[0];
    if (!first)
        return;
    if (n == 1) {
        if (address) {
            *address = codegen_member_address(first);
            return;
        }
        cg_value(first);
        chain->reg = first->reg;
        cg_set_node_type(chain, cg_type_of(first));
        return;
    }

    codegen_chain_at at = CHAIN_SELF;
    uint8_t at_reg = CODEGEN_SELF_REGISTER; // address register when at == CHAIN_ADDRESS
    int32_t spilled = 0;                    // bytes of a value copied to the stack
    bool named = first->kind == NODE_IDENTIFIER || first->kind == NODE_DECLARATION ||
                 first->kind == NODE_INDEXED_NAME || first->kind == NODE_FIELD_ACCESS;
    symbol_record *s = named ? cg_variable_of(first) : nullptr;
    if (!named || (first->kind == NODE_INDEXED_NAME && cg_is_object(first->type)))
        cg_value(first);
    if (!named && !cg_is_object(cg_type_of(first))) {
        // Properties of a value that lives nowhere (a call result, a literal,
        // an operator): the value is copied to the stack and its properties
        // are read from the copy's bytes, which are dropped at the end.
        syntax_node *next = chain->children[1];
        type_id type = cg_type_of(first);
        int32_t kind = type_kind(type);
        spilled = kind >= KIND_INT8 && kind <= KIND_REAL64 ? type_size(type) : 0;
        if (address || !spilled || !next || next->kind != NODE_FIELD_ACCESS ||
            int64_t(next->literal.value) + type_size(next->type) > spilled) {
            cg_error_text(address ? "the target of an assignment is not a variable"
                                  : "a member is read from a value that is not an object");
            return;
        }
        cg_emit(OP_PUSH, type, first->reg, 0);
        codegen_free_register(first->reg);
        at = CHAIN_ADDRESS;
        at_reg = codegen_alloc_register(TYPE_INT64);
        cg_emit(OP_MOVE, TYPE_INT64, at_reg, 7);
    } else if (!named || (first->kind == NODE_INDEXED_NAME && cg_is_object(first->type))) {
        // A member read on a call result or a nested chain: its object.
        if (!cg_is_object(cg_type_of(first))) {
            cg_error_text("a member is read from a value that is not an object");
            return;
        }
        if (first->reg != CODEGEN_SELF_REGISTER) {
            cg_emit(OP_MOVE, TYPE_OBJECT, CODEGEN_SELF_REGISTER, first->reg);
            codegen_free_register(first->reg);
        }
        cg_set_reg_type(CODEGEN_SELF_REGISTER, cg_type_of(first));
    } else if (first->kind == NODE_INDEXED_NAME) {
        // An element of a value type: its address, out of r6.
        codegen_address a;
        if (!cg_indexed_variable(first, &a))
            return;
        at = CHAIN_ADDRESS;
        at_reg = codegen_alloc_register(TYPE_INT64);
        cg_emit(OP_MOVE, TYPE_INT64, at_reg, CODEGEN_SELF_REGISTER);
    } else if (first->kind == NODE_FIELD_ACCESS) {
        // A property of an object: an object property is loaded into r6,
        // any other is taken by address.
        if (!cg_field_object(first))
            return;
        if (cg_is_object(first->type)) {
            cg_emit_k(OP_LOAD_MEM, first->type, CODEGEN_SELF_REGISTER, CODEGEN_SELF_REGISTER, first->atom);
            cg_set_reg_type(CODEGEN_SELF_REGISTER, first->type);
        } else {
            at = CHAIN_ADDRESS;
            at_reg = codegen_alloc_register(TYPE_INT64);
            cg_emit_k(OP_ADDR_MEM, TYPE_INT64, at_reg, CODEGEN_SELF_REGISTER, first->atom);
        }
    } else if (s) {
        if (cg_is_object(s->type)) {
            cg_load_self(s);
        } else {
            at = CHAIN_ADDRESS;
            at_reg = codegen_alloc_register(TYPE_INT64);
            cg_emit_imm(OP_ADD_IMM, TYPE_INT64, at_reg, s->base, uint64_t(int64_t(s->offset)));
        }
    } else {
        cg_unbound(first);
        return;
    }

    for (int32_t i = 1; i < n; i++) {
        syntax_node *e = chain->children[i];
        if (!e)
            return;
        bool last = i == n - 1;
        bool next_is_field = !last && chain->children[i + 1] && chain->children[i + 1]->kind == NODE_FIELD_ACCESS;
        type_id type = e->type;
        bool object = cg_is_object(type);
        uint8_t from = at == CHAIN_SELF ? CODEGEN_SELF_REGISTER : at_reg;
        uint8_t old_address = at == CHAIN_ADDRESS ? at_reg : 0;
        symbol_record *es = cg_variable_of(e);
        int32_t k = 0;

        switch (e->kind) {
        case NODE_FIELD_ACCESS:
            k = at == CHAIN_SELF ? e->atom : int32_t(e->literal.value);
            if (address && last) {
                *address = {type, from, k};
                return;
            }
            if (object && !last) {
                cg_emit_k(OP_LOAD_MEM, type, CODEGEN_SELF_REGISTER, from, k);
                cg_set_reg_type(CODEGEN_SELF_REGISTER, type);
                at = CHAIN_SELF;
            } else if (next_is_field) {
                uint8_t reg = codegen_alloc_register(TYPE_INT64);
                if (at == CHAIN_SELF)
                    cg_emit_k(OP_ADDR_MEM, TYPE_INT64, reg, CODEGEN_SELF_REGISTER, k);
                else
                    cg_emit_imm(OP_ADD_IMM, TYPE_INT64, reg, from, uint64_t(int64_t(k)));
                at = CHAIN_ADDRESS;
                at_reg = reg;
            } else {
                uint8_t reg = codegen_alloc_register(type);
                cg_emit_k(OP_LOAD_MEM, type, reg, from, k);
                chain->reg = reg;
            }
            break;
        case NODE_IDENTIFIER:
        case NODE_DECLARATION:
            if (!es) {
                cg_unbound(e);
                return;
            }
            if (address && last) {
                // A member variable is stored where it is declared.
                *address = {es->type, es->base, es->offset};
                codegen_free_register(old_address);
                return;
            }
            if (object && at == CHAIN_SELF) {
                // The object's member of that name (a child or an object
                // property), found at run time.
                uint8_t reg = last ? codegen_alloc_register(type) : CODEGEN_SELF_REGISTER;
                cg_emit_k(OP_ADDR_MEM, type, reg, CODEGEN_SELF_REGISTER, e->atom);
                cg_set_reg_type(reg, type);
                if (last)
                    chain->reg = reg;
            } else if (object) {
                uint8_t reg = last ? codegen_alloc_register(type) : CODEGEN_SELF_REGISTER;
                cg_emit_k(OP_LOAD_MEM, type, reg, es->base, es->offset);
                cg_set_reg_type(reg, type);
                at = CHAIN_SELF;
                if (last)
                    chain->reg = reg;
            } else if (next_is_field) {
                uint8_t reg = codegen_alloc_register(TYPE_INT64);
                cg_emit_imm(OP_ADD_IMM, TYPE_INT64, reg, es->base, uint64_t(int64_t(es->offset)));
                at = CHAIN_ADDRESS;
                at_reg = reg;
            } else {
                cg_load_variable(e, es);
                chain->reg = e->reg;
            }
            break;
        case NODE_INDEXED_NAME: {
            uint8_t base = at == CHAIN_SELF ? CODEGEN_SELF_REGISTER : (es ? es->base : 0);
            int32_t offset = at == CHAIN_SELF ? cg_atom_of(e) : (es ? es->offset : 0);
            if (at != CHAIN_SELF && !es) {
                cg_unbound(e);
                return;
            }
            if (address && last) {
                *address = codegen_array_element_address(e, base, offset);
                codegen_free_register(old_address);
                return;
            }
            if (next_is_field && !object) {
                codegen_array_element_address(e, base, offset);
                uint8_t reg = codegen_alloc_register(TYPE_INT64);
                cg_emit(OP_MOVE, TYPE_INT64, reg, CODEGEN_SELF_REGISTER);
                at = CHAIN_ADDRESS;
                at_reg = reg;
            } else {
                codegen_array_element(e, base, offset);
                at = CHAIN_SELF;
                if (last)
                    chain->reg = e->reg;
            }
            break;
        }
        default:
            cg_error_text("a call inside a member chain has no value here");
            return;
        }
        if (old_address && (at != CHAIN_ADDRESS || at_reg != old_address))
            codegen_free_register(old_address);
    }
    if (at == CHAIN_ADDRESS && at_reg != chain->reg)
        codegen_free_register(at_reg);
    if (spilled)
        cg_emit_imm(OP_ADD_IMM, TYPE_UINT32, 7, 7, uint64_t(spilled));
    cg_set_node_type(chain, chain->reg ? cg_type_of(chain) : chain->type);
}

syntax_node *codegen_member_value(syntax_node *node)
{
    if (!node)
        return node;
    codegen_line_scope line(node);
    switch (node->kind) {
    case NODE_IDENTIFIER:
    case NODE_DECLARATION:
        node->reg = 0;
        if (symbol_record *s = cg_require_variable(node))
            cg_load_variable(node, s);
        return node;
    case NODE_INDEXED_NAME:
        node->reg = 0;
        cg_indexed_variable(node, nullptr);
        return node;
    case NODE_MEMBER_CHAIN:
        cg_chain(node, nullptr);
        return node;
    case NODE_FIELD_ACCESS: {
        node->reg = 0;
        if (!cg_field_object(node))
            return node;
        uint8_t reg = codegen_alloc_register(node->type);
        cg_emit_k(OP_LOAD_MEM, node->type, reg, CODEGEN_SELF_REGISTER, node->atom);
        node->reg = reg;
        return node;
    }
    default:
        return codegen_node(node);
    }
}

codegen_address codegen_member_address(syntax_node *node)
{
    codegen_address none = {TYPE_NONE, 0, 0};
    if (!node)
        return none;
    codegen_line_scope line(node);
    switch (node->kind) {
    case NODE_IDENTIFIER:
    case NODE_DECLARATION:
        if (symbol_record *s = cg_require_variable(node))
            return {s->type, s->base, s->offset};
        return none;
    case NODE_FIELD_ACCESS:
        if (!cg_field_object(node))
            return none;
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
    default:
        cg_error_text("the target of an assignment is not a variable");
        return none;
    }
}

static void cg_free_address(const codegen_address &a) { codegen_free_register(a.base); }

// --- Operators ---

// The instruction of each binary operator code, and how it is readied.
enum : uint8_t { CG_COMMUTATIVE = 1, CG_LOGICAL = 2, CG_COMPARISON = 4 };
struct codegen_operator {
    uint8_t opcode; // OP_NOP: not a binary operator
    uint8_t flags;
};
static const codegen_operator cg_operators[] = {
    {OP_ADD, CG_COMMUTATIVE},                // 0 +
    {OP_AND, CG_COMMUTATIVE},                // 1 &
    {OP_NOP, 0},                             // 2 ~
    {OP_OR, CG_COMMUTATIVE},                 // 3 |
    {OP_XOR, CG_COMMUTATIVE},                // 4 ^
    {OP_DIV, 0},                             // 5 /
    {OP_SET_EQ, CG_COMPARISON},              // 6 ==
    {OP_SET_GT, CG_COMPARISON},              // 7 >
    {OP_SET_GE, CG_COMPARISON},              // 8 >=
    {OP_AND, CG_COMMUTATIVE | CG_LOGICAL},   // 9 &&
    {OP_NOP, 0},                             // 10 !
    {OP_OR, CG_COMMUTATIVE | CG_LOGICAL},    // 11 ||
    {OP_XOR, CG_COMMUTATIVE | CG_LOGICAL},   // 12 xor
    {OP_SHL, 0},                             // 13 <<
    {OP_SET_LT, CG_COMPARISON},              // 14 <
    {OP_SET_LE, CG_COMPARISON},              // 15 <=
    {OP_MOD, 0},                             // 16 %
    {OP_MUL, CG_COMMUTATIVE},                // 17 *
    {OP_SET_NE, CG_COMPARISON},              // 18 !=
    {OP_NOP, 0},                             // 19 x--
    {OP_NOP, 0},                             // 20 x++
    {OP_NOP, 0},                             // 21 --x
    {OP_NOP, 0},                             // 22 ++x
    {OP_SHR, 0},                             // 23 >>
    {OP_SUB, 0},                             // 24 -
};

static codegen_operator cg_operator_of(int32_t op)
{
    if (op < 0 || op >= int32_t(sizeof cg_operators / sizeof cg_operators[0]))
        return {OP_NOP, 0};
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
        operation = promote_types(type_kind(cg_type_of(left)), type_kind(cg_type_of(right)));
        if (operation == KIND_VOID)
            operation = cg_type_of(left);
        result = (oper.flags & CG_COMPARISON) ? TYPE_BOOL
                 : (node->type != TYPE_UNKNOWN && node->type != TYPE_NONE &&
                    type_kind(node->type) == type_kind(operation))
                     ? node->type
                     : operation;
    }
    cg_emit(opcode, operation, left->reg, right->reg);
    if (right->reg != left->reg)
        codegen_free_register(right->reg);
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
    default:
        node->reg = 0;
        return;
    }
    node->reg = operand->reg;
    cg_set_reg_type(node->reg, node->type);
}

static void cg_step_memory(syntax_node *target, bool increment)
{
    codegen_address a = codegen_member_address(target);
    if (a.type == TYPE_NONE)
        return;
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

static void cg_operator(syntax_node *node)
{
    if (node->op >= OPER_POST_DEC && node->op <= OPER_PRE_INC) {
        cg_increment(node);
        return;
    }
    syntax_node *left = node_left(node), *right = node_right(node);
    node->reg = 0;
    if (node->op == OPER_TYPE_SUFFIX || !right)
        return;
    if (!left)
        cg_unary(node, right);
    else
        cg_binary(node, left, right);
}

// --- Calls ---

void codegen_push_argument(syntax_node *argument, type_id parameter_type)
{
    type_id type = parameter_type != TYPE_NONE && parameter_type != TYPE_UNKNOWN ? parameter_type
                   : argument                                                    ? argument->type
                                                                                 : TYPE_NONE;
    type_id stack = cg_stack_type(type);
    if (!argument) {
        cg_emit(OP_PUSH, stack, 0, 0); // a parameter without an argument: zero
        return;
    }
    if (argument->kind == NODE_LITERAL && type_kind(type) != KIND_VARIANT &&
        (argument->type == type || node_convert_constant(argument, type))) {
        argument->reg = 0;
        if (cg_literal_is_zero(argument))
            cg_emit(OP_PUSH, stack, 0, 0);
        else
            cg_emit_imm(OP_PUSH_IMM, type, 0, 0,
                        type_kind(type) == KIND_STRING ? cg_hold_string(argument->literal.text)
                                                       : argument->literal.value);
        return;
    }
    cg_value(argument);
    codegen_convert(argument, type);
    cg_emit(OP_PUSH, stack, argument->reg, 0);
    if (argument->reg != CODEGEN_SELF_REGISTER)
        codegen_free_register(argument->reg);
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
// type; results nobody takes are freed again.
template <typename TypeOf>
static void cg_pop_results(syntax_node *call, int32_t count, TypeOf type_of, bool last_first)
{
    syntax_node *slots = node_third(call);
    int32_t slot_count = slots && count > 1 ? cg_count(slots) : 0;
    call->reg = 0;
    for (int32_t n = 0; n < count; n++) {
        int32_t i = last_first ? count - 1 - n : n;
        type_id type = type_of(i);
        uint8_t reg = codegen_alloc_register(type);
        cg_emit(OP_POP, cg_stack_type(type), reg, 0);
        if (i < slot_count) {
            syntax_node *slot = cg_element(slots, i);
            slot->reg = reg;
            slot->type = type;
        } else if (i > 0) {
            codegen_free_register(reg);
        }
        if (i == 0)
            call->reg = reg;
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
    for (int32_t r = CODEGEN_FIRST_TEMP; r <= CODEGEN_LAST_TEMP; r++)
        if (saved[r].used)
            cg_emit(OP_PUSH, cg_stack_type(saved[r].type), uint8_t(r), 0);
    // 2. Result slots: the first result ends up nearest to the parameters.
    for (int32_t i = result_count - 1; i >= 0; i--)
        cg_emit(OP_PUSH, cg_stack_type(cg_list_type(results, i)), 0, 0);
    // 3. Arguments in order (the receiver first, matching `self`).
    int32_t parameter_count = cg_count(parameters);
    for (int32_t i = 0, n = cg_count(arguments); i < n; i++)
        codegen_push_argument(cg_element(arguments, i), i < parameter_count ? cg_list_type(parameters, i) : TYPE_NONE);
    // 4.
    if (call->op == CALL_RAISE) {
        syntax_node *receiver = arguments ? cg_element(arguments, 0) : nullptr;
        symbol_record *object = receiver && receiver->kind != NODE_INDEXED_NAME ? cg_variable_of(receiver) : nullptr;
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
    // 5. The parameters are dropped.
    if (s->param_size > 0)
        cg_emit_imm(OP_ADD_IMM, TYPE_UINT32, 7, 7, uint64_t(s->param_size));
    // 6. Results, in order; with result slots each slot gets its own.
    cg_pop_results(call, result_count, [results](int32_t i) { return cg_list_type(results, i); }, false);
    call->type = result_count ? cg_list_type(results, 0) : TYPE_NONE;
    // 7. The saved temporaries come back.
    for (int32_t r = CODEGEN_LAST_TEMP; r >= CODEGEN_FIRST_TEMP; r--)
        if (saved[r].used)
            cg_emit(OP_POP, cg_stack_type(saved[r].type), uint8_t(r), 0);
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
    if (m->param_count >= 0) {
        if (m->self_type != TYPE_NONE) {
            codegen_push_argument(argument(0), m->self_type);
            for (int32_t i = 0; i < m->param_count; i++)
                codegen_push_argument(argument(i + 1), m->param_types[i]);
        }
    } else {
        // Any number of arguments: the extra ones last first, then the
        // receiver, then their count.
        for (int32_t i = n - 1; i >= 1; i--)
            codegen_push_argument(argument(i), m->param_types[0]);
        if (m->self_type != TYPE_NONE)
            codegen_push_argument(argument(0), m->self_type);
        cg_emit_imm(OP_PUSH_IMM, TYPE_INT32, 0, 0, uint64_t(n > 1 ? n - 1 : 0));
    }
    cg_emit_imm(OP_CALL_NATIVE, TYPE_NONE, 0, 0, uint64_t(reinterpret_cast<uintptr_t>(m->native)));
    // The native pushed its results in order: the last comes off first, and
    // the call keeps the first. With result slots (an assignment to several
    // targets) each slot gets its own register, as for script methods.
    cg_pop_results(call, m->result_count, [m](int32_t i) { return type_id(m->result_types[i]); }, true);
    call->type = m->result_count ? m->result_types[0] : TYPE_NONE;
}

static void cg_call(syntax_node *call)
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

static void cg_statement(syntax_node *node)
{
    codegen_register_snapshot s = cg_snapshot();
    codegen_node(node);
    cg_release_since(s);
}

static void cg_statements(syntax_node *list)
{
    if (list && list->kind == NODE_LIST) {
        for (int32_t i = 0; i < list->count; i++)
            cg_statement(list->children[i]);
    } else if (list) {
        cg_statement(list);
    }
}

// Code that runs on its own (a method body, a scheduled block): a fresh
// register table, no enclosing loop.
struct codegen_detached_scope {
    codegen_register regs[OP_REGISTER_COUNT];
    codegen_loop *loop;
    codegen_detached_scope()
    {
        std::memcpy(regs, cg_regs, sizeof regs);
        loop = cg_loop;
        std::memset(cg_regs, 0, sizeof cg_regs);
        cg_loop = nullptr;
    }
    ~codegen_detached_scope()
    {
        std::memcpy(cg_regs, regs, sizeof regs);
        cg_loop = loop;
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

static void cg_if(syntax_node *node)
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
    switch (type_kind(n->type)) {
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
    if (type_kind(type) < KIND_INT8 || type_kind(type) > KIND_REAL64) {
        cg_error_text("a loop over a range needs a numeric variable");
        return;
    }
    bool step_known = !step || step->kind == NODE_LITERAL;
    bool downwards = step && step->kind == NODE_LITERAL && cg_literal_negative(step);
    for (syntax_node *n : {from, to, step})
        if (n && n->kind == NODE_LITERAL && n->type != type)
            node_convert_constant(n, type);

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
    if (to_literal)
        cg_value(to);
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
    if (to_literal)
        codegen_free_register(to->reg);

    cg_statements(node_third(node));
    if (syntax_node *until = node_fourth(node))
        loop.exits.push_back(cg_branch_on(until, OP_BNE));
    if (!step) {
        cg_step_memory(variable, true);
    } else {
        if (step_known)
            cg_value(step);
        codegen_address a = codegen_member_address(variable);
        if (a.type != TYPE_NONE)
            cg_emit_k(OP_ADD_MEM, type, a.base, step->reg, a.offset);
        cg_free_address(a);
        if (step_known)
            codegen_free_register(step->reg);
    }
    cg_branch_back(OP_JUMP, TYPE_NONE, 0, 0, start);
    cg_patch_all_here(loop.exits);
    cg_loop = outer;
    if (!to_literal)
        codegen_free_register(to->reg);
    if (step && !step_known)
        codegen_free_register(step->reg);
}

static void cg_loop_statement(syntax_node *node)
{
    if (node->op == LOOP_TYPED_OVER_VALUES || node->op == LOOP_OVER_VALUES) {
        cg_range_loop(node);
        return;
    }
    codegen_loop loop;
    codegen_loop *outer = cg_loop;
    cg_loop = &loop;
    int32_t start = cg_label();
    if (syntax_node *condition = node_left(node))
        loop.exits.push_back(cg_branch_on(condition, OP_BEQ));
    cg_statements(node_third(node));
    if (syntax_node *until = node_fourth(node))
        loop.exits.push_back(cg_branch_on(until, OP_BNE));
    cg_branch_back(OP_JUMP, TYPE_NONE, 0, 0, start);
    cg_patch_all_here(loop.exits);
    cg_loop = outer;
}

static void cg_exitloop()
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
            if (bounds[i]->kind == NODE_LITERAL)
                node_convert_constant(bounds[i], type);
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
            if (value->children[i])
                cg_case_value(value->children[i], subject, to_block);
        return;
    }
    if (value->kind == NODE_LITERAL)
        node_convert_constant(value, type);
    cg_value_detached(value);
    codegen_convert(value, type);
    to_block->push_back(cg_emit_k(OP_BEQ, type, subject->reg, value->reg, 0));
    codegen_free_register(value->reg);
}

// switch: the value is compared with each case's values in order; the first
// match runs its block, none the else block.
static void cg_switch(syntax_node *node)
{
    syntax_node *subject = node_left(node), *cases = node_right(node), *else_block = node_third(node);
    if (!subject)
        return;
    cg_value_detached(subject);
    std::vector<int32_t> to_end;
    for (int32_t c = 0, n = cg_count(cases); c < n; c++) {
        syntax_node *one = cg_element(cases, c);
        if (!one || one->kind != NODE_CASE)
            continue;
        std::vector<int32_t> to_block;
        syntax_node *values = node_left(one);
        for (int32_t v = 0, m = cg_any_count(values); v < m; v++)
            if (syntax_node *value = cg_any_element(values, v))
                cg_case_value(value, subject, &to_block);
        int32_t to_next = cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0);
        cg_patch_all_here(to_block);
        cg_statements(node_right(one));
        if (c + 1 < n || else_block)
            to_end.push_back(cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0));
        cg_patch_here(to_next);
    }
    cg_statements(else_block);
    cg_patch_all_here(to_end);
    codegen_free_register(subject->reg);
}

// --- Methods ---

static bool cg_has_frame(const symbol_record *s) { return s->param_size || s->result_size || s->local_size; }

static void cg_epilogue(const symbol_record *s)
{
    if (cg_has_frame(s)) {
        if (s->local_size)
            cg_emit(OP_MOVE, TYPE_UINT32, 7, SYMBOL_BASE_FRAME);
        cg_emit(OP_POP, TYPE_UINT32, SYMBOL_BASE_FRAME, 0);
    }
    cg_emit(OP_RET, TYPE_NONE, 0, 0);
}

static void cg_method_definition(syntax_node *node)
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
    if (cg_has_frame(s)) {
        cg_emit(OP_PUSH, TYPE_UINT32, SYMBOL_BASE_FRAME, 0);
        cg_emit(OP_MOVE, TYPE_UINT32, SYMBOL_BASE_FRAME, 7);
        if (s->local_size)
            cg_emit_imm(OP_SUB_IMM, TYPE_UINT32, 7, 7, uint64_t(s->local_size));
    }
    syntax_node *outer_method = cg_method;
    symbol_record *outer_instance = cg_instance;
    {
        codegen_detached_scope scope;
        cg_method = node;
        cg_instance = nullptr;
        cg_after_return = -1;
        cg_statements(node->kind == NODE_METHOD ? node_fourth(node) : node_right(node));
        if (cg_position() != cg_after_return)
            cg_epilogue(s);
    }
    cg_method = outer_method;
    cg_instance = outer_instance;
    cg_after_return = -1;
    cg_patch_here(over);
}

static void cg_return(syntax_node *node)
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
            if (value->kind == NODE_LITERAL && value->type != type)
                node_convert_constant(value, type);
            cg_value(value);
            codegen_convert(value, type);
            cg_emit_k(OP_STORE_MEM, type, SYMBOL_BASE_FRAME, value->reg, offset);
            if (value->reg != CODEGEN_SELF_REGISTER)
                codegen_free_register(value->reg);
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
    if (codegen_attach_child_native)
        return codegen_attach_child_native;
    const method_descriptor *m = find_method(atom_intern_name("add"), TYPE_OBJECT);
    return m && m->self_type == TYPE_OBJECT && m->param_count == 1 ? m->native : nullptr;
}

static void cg_declaration(syntax_node *decl, syntax_node *body)
{
    symbol_record *s = cg_variable_of(decl);
    if (!s)
        return;
    if (!cg_is_object(s->type)) {
        cg_emit_k(OP_STORE_MEM, s->type, s->base, 0, s->offset);
        return;
    }
    // The parent: the object that owns the declaration, else the object
    // whose body is being generated, else the system object.
    symbol_record *parent = s->enclosing_self ? cg_variable_of(s->enclosing_self) : nullptr;
    if (!parent)
        parent = cg_instance;
    if (parent)
        cg_load_self(parent);
    else
        cg_emit_k(OP_LOAD_MEM, TYPE_OBJECT, CODEGEN_SELF_REGISTER, SYMBOL_BASE_STATIC_1, 0);
    native_function attach = cg_attach_native();
    if (attach)
        cg_emit(OP_PUSH, TYPE_OBJECT, CODEGEN_SELF_REGISTER, 0);
    uint8_t reg = codegen_alloc_register(s->type);
    codegen_operands o;
    o.k = s->name;
    o.class_id = s->type;
    codegen_emit(OP_NEW, TYPE_OBJECT, reg, 0, o);
    cg_emit_k(OP_STORE_MEM, TYPE_OBJECT, s->base, reg, s->offset);
    if (attach) {
        cg_emit(OP_PUSH, TYPE_OBJECT, reg, 0);
        cg_emit_imm(OP_CALL_NATIVE, TYPE_NONE, 0, 0, uint64_t(reinterpret_cast<uintptr_t>(attach)));
    }
    codegen_free_register(reg);
    if (body) {
        symbol_record *outer = cg_instance;
        cg_instance = s;
        cg_statements(body);
        cg_instance = outer;
    }
}

static void cg_declarations(syntax_node *list)
{
    for (int32_t i = 0, n = cg_count(list); i < n; i++)
        if (syntax_node *d = cg_element(list, i))
            cg_declaration(d, nullptr);
}

// --- Assignments ---

// The target's address, with the generated value out of r6 (taking the
// address may load r6) and converted to the target's type.
static bool cg_address_for_value(syntax_node *target, syntax_node *value, codegen_address *a)
{
    cg_detach(value);
    *a = codegen_member_address(target);
    if (a->type == TYPE_NONE)
        return false;
    codegen_convert(value, a->type);
    return true;
}

void codegen_store_target(syntax_node *target, syntax_node *value, int32_t assign_op)
{
    if (!target)
        return;
    if (!value) {
        // Left untouched when it is a plain name, else set to zero.
        if (assign_op != ASSIGN_SET || target->kind == NODE_IDENTIFIER)
            return;
        codegen_address a = codegen_member_address(target);
        if (a.type != TYPE_NONE)
            cg_emit_k(OP_STORE_MEM, a.type, a.base, 0, a.offset);
        cg_free_address(a);
        return;
    }
    codegen_address a;
    if (!cg_address_for_value(target, value, &a))
        return;
    uint8_t op = assign_op == ASSIGN_SUB ? OP_SUB_MEM : assign_op == ASSIGN_ADD ? OP_ADD_MEM : OP_STORE_MEM;
    cg_emit_k(op, a.type, a.base, value->reg, a.offset);
    cg_free_address(a);
}

static bool cg_has_result_slots(const syntax_node *value)
{
    if (!value || value->kind != NODE_CALL)
        return false;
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
            for (int32_t s = 0, m = cg_count(slots); s < m; s++)
                store(target(next++), cg_element(slots, s));
        } else {
            store(target(next++), value);
        }
    }
    for (; next < target_count; next++)
        store(target(next), nullptr);
}

static void cg_values(syntax_node *values)
{
    for (int32_t i = 0, n = cg_count(values); i < n; i++)
        if (syntax_node *v = cg_element(values, i))
            cg_value_detached(v);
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
        if (!element)
            continue;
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
    if (target->kind == NODE_DECLARATION)
        cg_declaration(target, nullptr); // the new array to fill
    std::vector<int32_t> keys;
    cg_fill_array(s, node_right(node), &keys);
}

static void cg_assignment_statement(syntax_node *node)
{
    syntax_node *targets = node_left(node);
    syntax_node *first = targets ? cg_element(targets, 0) : nullptr;
    if (first && first->kind == NODE_CONSTANT_NAME)
        return;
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
    if (time->kind == NODE_LITERAL && type_kind(time->type) != KIND_UINT32)
        node_convert_constant(time, TYPE_UINT32);
    cg_value(time);
    cg_writable(time, TYPE_UINT32);
    codegen_convert(time, TYPE_UINT32);
    if (timing_op == TIMING_IN)
        cg_emit(OP_ADD, TYPE_UINT32, time->reg, 1);
    return time->reg;
}

void codegen_schedule_block(syntax_node *time, int32_t timing_op, int32_t block_position)
{
    if (!time)
        return;
    uint8_t reg = cg_time_register(time, timing_op);
    cg_emit_k(OP_SCHEDULE, TYPE_UINT32, reg, 0, block_position - cg_position());
    codegen_free_register(reg);
}

// One timed store of a generated value: OP_TWEEN, or OP_SET_AT for `none`.
static void cg_timed_emit(syntax_node *target, syntax_node *value, uint8_t time_reg, int32_t tween_mode,
                          int32_t assign_op)
{
    if (!target || !value)
        return;
    codegen_address a;
    if (!cg_address_for_value(target, value, &a))
        return;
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
    if (!time)
        return;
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
    if (!times)
        return;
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
        codegen_timed_store(targets ? cg_element(targets, 0) : nullptr, values ? cg_element(values, 0) : nullptr,
                            times, op, mode, assign_op);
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

// A block run later by the timed queue: the statement, then OP_END. For
// `every` the block first schedules its own next run, so each run is due
// one interval after the previous one ran (the first one interval after the
// statement), and a run that fails still comes back.
static void cg_timed_block(syntax_node *timing, syntax_node *statement)
{
    syntax_node *times = node_right(timing);
    bool every = timing->op == TIMING_EVERY;
    if (!times)
        return;
    if (every && times->kind == NODE_VALUE_LIST) {
        cg_error_text("'every' takes a single interval");
        return;
    }
    int32_t over = cg_emit_k(OP_JUMP, TYPE_NONE, 0, 0, 0);
    int32_t block = cg_label();
    {
        codegen_detached_scope scope;
        syntax_node *outer_method = cg_method;
        cg_method = nullptr;
        if (every)
            codegen_schedule_block(times, TIMING_IN, block);
        cg_statement(statement);
        cg_emit(OP_END, TYPE_NONE, 0, 0);
        cg_method = outer_method;
    }
    cg_patch_here(over);
    if (every) {
        codegen_schedule_block(times, TIMING_IN, block);
        return;
    }
    for (int32_t i = 0, n = cg_any_count(times); i < n; i++)
        if (syntax_node *time = cg_any_element(times, i))
            codegen_schedule_block(time, timing->op, block);
}

static void cg_timing(syntax_node *node)
{
    syntax_node *statement = node_left(node);
    if (!statement)
        return;
    if (node_third(node) && statement->kind == NODE_ASSIGNMENT && node->op != TIMING_EVERY)
        cg_timed_assignment(node, statement);
    else
        cg_timed_block(node, statement);
}

// --- The walk ---

static void cg_value(syntax_node *node)
{
    if (!node)
        return;
    switch (node->kind) {
    case NODE_IDENTIFIER:
    case NODE_DECLARATION:
    case NODE_INDEXED_NAME:
    case NODE_MEMBER_CHAIN:
    case NODE_FIELD_ACCESS:
        codegen_member_value(node);
        break;
    case NODE_RESULT_SLOT:
        break; // its register was given by the call
    default:
        codegen_node(node);
        break;
    }
}

syntax_node *codegen_node(syntax_node *node)
{
    if (!node)
        return node;
    codegen_line_scope line(node);
    switch (node->kind) {
    case NODE_ASSIGNMENT:
        cg_assignment_statement(node);
        break;
    case NODE_CALL:
        cg_call(node);
        break;
    case NODE_CONSTANT_NAME:
        break;
    case NODE_DEFINE:
    case NODE_METHOD:
        cg_method_definition(node);
        break;
    case NODE_IDENTIFIER:
    case NODE_INDEXED_NAME:
    case NODE_MEMBER_CHAIN:
    case NODE_FIELD_ACCESS:
        codegen_member_value(node);
        break;
    case NODE_EXITLOOP:
        cg_exitloop();
        break;
    case NODE_OPERATOR:
        cg_operator(node);
        break;
    case NODE_FILE_ROOT: {
        const char *outer = cg_file;
        cg_file = node->literal.file_name ? node->literal.file_name : "";
        cg_statements(node_left(node));
        cg_file = outer;
        break;
    }
    case NODE_IF:
        cg_if(node);
        break;
    case NODE_INSTANCE:
        cg_declaration(node->symbol ? node : node_left(node), node_right(node));
        break;
    case NODE_LIST:
        cg_statements(node);
        break;
    case NODE_LITERAL:
        cg_literal(node);
        break;
    case NODE_DECLARATION:
        cg_declarations(node);
        break;
    case NODE_LOOP:
        cg_loop_statement(node);
        break;
    case NODE_RETURN:
        cg_return(node);
        break;
    case NODE_TIMING:
        cg_timing(node);
        break;
    case NODE_SWITCH:
        cg_switch(node);
        break;
    case NODE_PROPERTY_BLOCK:
        cg_statements(node_right(node));
        break;
    case NODE_CASE:
        cg_error_text("'case' outside a switch");
        break;
    case NODE_LABEL:
        cg_error_construct("label");
        break;
    case NODE_RESUME:
        cg_error_construct("resume");
        break;
    case NODE_YIELD:
        cg_error_construct("yield");
        break;
    case NODE_PACKAGE:
        cg_error_construct("package");
        break;
    case NODE_PERMISSION:
        cg_error_construct("permission");
        break;
    case NODE_ABSORB:
        cg_error_construct("absorb");
        break;
    case NODE_PUBLIC:
        cg_error_construct("public");
        break;
    case NODE_RANGE:
        cg_error_text("a range 'from .. to' is only a loop's or a case's value");
        break;
    case NODE_VALUE_LIST:
        cg_error_text("a braced value list can only be assigned to an array variable");
        break;
    default:
        break;
    }
    return node;
}

// --- Driver ---

byte_buffer *codegen_method_code(const symbol_record *method)
{
    auto it = cg_method_buffers.find(method);
    return it == cg_method_buffers.end() ? nullptr : it->second;
}

static void cg_patch_fixups()
{
    while (call_fixup_record *f = cg_fixups) {
        cg_fixups = f->next;
        symbol_record *s = f->method ? f->method->symbol : nullptr;
        if (s && s->code_offset && codegen_method_code(s) == cg_code)
            cg_patch(f->position, s->code_offset);
        else if (s)
            cg_error_name("%s(%d) : error: method '%ls' has no code", s->name);
        delete f;
    }
}

// Takes back everything a failed generation left: its code (with the
// references of its string immediates), the method entries and class
// initializers it set.
static void cg_undo_generation(int32_t start)
{
    vm_code_truncate(cg_code, start);
    for (symbol_record *s : cg_undo.methods) {
        s->code_offset = 0;
        cg_method_buffers.erase(s);
    }
    for (auto it = cg_undo.initializers.rbegin(); it != cg_undo.initializers.rend(); ++it)
        it->first->script_initializer = it->second;
}

bool compile_generate_code(syntax_node *root, byte_buffer *code)
{
    if (!code)
        return false;
    std::memset(cg_regs, 0, sizeof cg_regs);
    cg_code = code;
    cg_method = nullptr;
    cg_after_return = -1;
    cg_loop = nullptr;
    cg_instance = nullptr;
    cg_fixups = nullptr;
    cg_file = "";
    cg_line = 0;
    cg_registers_reported = false;
    cg_undo = codegen_undo();
    codegen_reset_peephole();
    int32_t start = code->length;

    codegen_node(root);
    cg_patch_fixups();

    bool ok = lex_state.error_count == 0;
    if (!ok)
        cg_undo_generation(start);
    cg_undo = codegen_undo();
    std::memset(cg_regs, 0, sizeof cg_regs);
    cg_code = nullptr;
    return ok;
}
