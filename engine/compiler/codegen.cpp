// Code generation. One recursive walk; every value node ends with its
// register in `reg` (0: the value is zero), the register table knowing the
// type each temporary holds. Branches to code not yet written are patched
// when their target is reached; calls to methods written later are patched
// at the end of compile_generate_code. This file holds the register table,
// emitting, conversions, the walk's dispatch and the driver.
#include "engine/compiler/codegen.h"

#include "engine/compiler/codegen_internal.h"
#include "engine/compiler/compile.h"
#include "engine/machine/atom.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/compiler/parser.h"
#include "engine/ds/pool.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

native_function codegen_attach_child_native;

codegen_register cg_regs[OP_REGISTER_COUNT];
uint64_t cg_temps_used;
int32_t cg_temp_end = CODEGEN_FIRST_TEMP;
byte_buffer *cg_code;
syntax_node *cg_method;         // method or define being generated (for return)
symbol_record *cg_frame_method; // method whose frame r5 holds for the code being generated, or null
int32_t cg_after_return = -1;   // length right after the last return's OP_RET
uint8_t cg_peep_base;           // remembered load into r6: base 0 = none
int32_t cg_peep_offset;
call_fixup_record *cg_fixups;
codegen_loop *cg_loop;      // innermost loop, null outside loops and in methods
symbol_record *cg_instance; // object whose instance body is being generated
const char *cg_file = "";   // file of the root being generated, for messages
int32_t cg_line;            // line of the node being generated, for messages
bool cg_registers_reported;
vm_line_table *cg_lines;
uint32_t cg_file_index;
int32_t cg_noted_line;
codegen_undo cg_undo;
std::unordered_map<const symbol_record *, byte_buffer *> cg_method_buffers;
vm_stack_state cg_stack;
bool cg_stack_changed;
bool cg_stack_tracked = true;

// --- Messages ---

static const char16_t *cg_name(int32_t atom)
{
    return wstring_chars(atom_text(atom));
}

static void cg_error_construct(const char *what)
{
    error_message("%s(%d) : error: '%s' is not supported", cg_file, cg_line, what);
    lex_state.error_count++;
}

void cg_error_text(const char *text)
{
    error_message("%s(%d) : error: %s", cg_file, cg_line, text);
    lex_state.error_count++;
}

void cg_error_name(const char *format, int32_t atom)
{
    error_message(format, cg_file, cg_line, cg_name(atom));
    lex_state.error_count++;
}

// --- Registers ---

uint8_t codegen_alloc_register(type_id type)
{
    // The lowest free temporary: the first zero bit of the mask.
    uint64_t free_temps = ~cg_temps_used & CODEGEN_TEMP_BITS;
    if (free_temps) {
        int32_t r = CODEGEN_FIRST_TEMP + std::countr_zero(free_temps);
        cg_regs[r] = {true, type};
        cg_temps_used |= uint64_t(1) << (r - CODEGEN_FIRST_TEMP);
        if (r >= cg_temp_end) cg_temp_end = r + 1;
        return uint8_t(r);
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
    if (reg >= CODEGEN_FIRST_TEMP && reg <= CODEGEN_LAST_TEMP) {
        cg_regs[reg] = {false, TYPE_NONE};
        cg_temps_used &= ~(uint64_t(1) << (reg - CODEGEN_FIRST_TEMP));
    }
}

type_id cg_reg_type(uint8_t reg)
{
    return cg_regs[reg].type;
}
void cg_set_reg_type(uint8_t reg, type_id type)
{
    if (reg >= CODEGEN_SELF_REGISTER) cg_regs[reg].type = type;
}

// The type of a generated value: what its register holds, or the node's own
// type for a zero value.
type_id cg_type_of(const syntax_node *node)
{
    return node->reg ? cg_reg_type(node->reg) : node->type;
}

codegen_register_snapshot cg_snapshot()
{
    return codegen_register_snapshot{cg_temps_used, cg_temp_end};
}

// Frees every temporary taken since the snapshot.
void cg_release_since(const codegen_register_snapshot &s)
{
    for (uint64_t taken = cg_temps_used & ~s.used; taken; taken &= taken - 1)
        codegen_free_register(uint8_t(CODEGEN_FIRST_TEMP + std::countr_zero(taken)));
}

void cg_clear_registers()
{
    std::memset(cg_regs, 0, sizeof cg_regs);
    cg_temps_used = 0;
}

// --- Emitting ---

void codegen_reset_peephole()
{
    cg_peep_base = 0;
}

int32_t cg_emit_growing(uint8_t op, type_id type, uint8_t a, uint8_t b, codegen_operands operands)
{
    int32_t position = cg_code->length;
    if (opcode_append(cg_code, cg_instruction(op, type, a, b, operands)) > 0) return position;
    cg_error_text("code buffer cannot grow");
    return -1;
}

void cg_note_line(int32_t position)
{
    cg_noted_line = cg_line;
    if (cg_lines) vm_line_table_add(cg_lines, uint32_t(position), cg_file_index, cg_line);
}

void cg_note_stack(int32_t position)
{
    cg_stack_changed = false;
    if (cg_lines && position >= 0) vm_stack_table_add(&cg_lines->stack, uint32_t(position), cg_stack);
}

int32_t cg_stack_bytes(type_id type)
{
    // The machine pushes nothing for kinds 12 (ARRAY) and 13 (variant).
    uint8_t kind = opcode_type_byte(type);
    return kind == TYPE_ARRAY || kind == KIND_VARIANT ? 0 : std::max(opcode_imm_size(kind), 0);
}

void cg_stack_set_depth(int32_t depth)
{
    cg_stack.depth = depth;
    auto &strings = cg_stack.strings;
    strings.erase(std::remove_if(strings.begin(), strings.end(), [depth](int32_t d) { return d > depth; }),
                  strings.end());
    cg_stack_changed = true;
}

void cg_stack_effect(uint8_t op, type_id type, uint8_t a, uint8_t b, uint64_t imm)
{
    if (!cg_stack_tracked) return;
    if (op == OP_ADD_IMM) {
        if (a == VM_R_SP && b == VM_R_SP) cg_stack_set_depth(cg_stack.depth - int32_t(imm));
        return;
    }
    int32_t size = cg_stack_bytes(type);
    if (size == 0) return;
    if (op == OP_POP) {
        cg_stack_set_depth(cg_stack.depth - size);
        return;
    }
    cg_stack.depth += size;
    if (opcode_kind(type) == KIND_STRING) cg_stack.strings.push_back(cg_stack.depth);
    cg_stack_changed = true;
}

void cg_emit_refused()
{
    cg_error_text("code buffer cannot grow");
}

int32_t codegen_emit(uint8_t op, type_id type, uint8_t a, uint8_t b, const codegen_operands &operands)
{
    return cg_emit_operands(op, type, a, b, operands);
}

int32_t cg_position()
{
    return cg_code ? cg_code->length : 0;
}

// A place that branches reach: what r6 holds there is not known, and a
// return written just before is no longer the last thing on every path.
int32_t cg_label()
{
    codegen_reset_peephole();
    cg_after_return = -1;
    return cg_position();
}

static void cg_patch(int32_t branch, int32_t target)
{
    if (branch < 0 || !cg_code || branch + 8 > cg_code->length) return;
    uint32_t k = uint32_t(target - branch);
    for (int32_t i = 0; i < 4; i++) cg_code->data[branch + 4 + i] = uint8_t(k >> (8 * i));
}

void cg_patch_here(int32_t branch)
{
    cg_patch(branch, cg_label());
}

void cg_patch_all_here(const std::vector<int32_t> &branches)
{
    int32_t here = cg_label();
    for (int32_t b : branches) cg_patch(b, here);
}

int32_t cg_branch_back(uint8_t op, type_id type, uint8_t a, uint8_t b, int32_t target)
{
    return cg_emit_k(op, type, a, b, target - cg_position());
}

// The code buffer keeps each string immediate alive with a reference of
// its own (released when the code is cut back or freed).
uint64_t cg_hold_string(wstring *text)
{
    if (!text) return 0;
    vm_code_hold_string(text);
    return uint64_t(reinterpret_cast<uintptr_t>(text));
}

// --- Lists: a single node counts as a list of one ---

int32_t cg_count(const syntax_node *list)
{
    return parser_count(list, NODE_LIST);
}
syntax_node *cg_element(syntax_node *list, int32_t i)
{
    return parser_entry(list, NODE_LIST, i);
}

// Times, modes and case values may come as either kind of list.
static int32_t cg_list_kind(const syntax_node *list)
{
    return list && list->kind == NODE_VALUE_LIST ? NODE_VALUE_LIST : NODE_LIST;
}
int32_t cg_any_count(const syntax_node *list)
{
    return parser_count(list, cg_list_kind(list));
}
syntax_node *cg_any_element(syntax_node *list, int32_t i)
{
    return parser_entry(list, cg_list_kind(list), i);
}

static const syntax_node *cg_unwrap(const syntax_node *n)
{
    while (n && n->kind == NODE_OPERATOR && n->op == OPER_TYPE_SUFFIX) n = node_left(n);
    return n;
}

type_id cg_list_type(syntax_node *list, int32_t i)
{
    const syntax_node *n = cg_unwrap(cg_element(list, i));
    return n ? n->type : TYPE_NONE;
}

// --- Kinds ---

bool cg_is_object(type_id type)
{
    return opcode_kind(type) == KIND_OBJECT;
}

// Values on the stack: variant references travel as 8-byte references,
// since the stack has no variant operations and the frame sizes them at 8.
type_id cg_stack_type(type_id type)
{
    return opcode_kind(type) == KIND_VARIANT ? TYPE_OBJECT : type;
}

bool cg_literal_is_zero(const syntax_node *n)
{
    int32_t kind = opcode_kind(n->type);
    if (kind == KIND_STRING) return wstring_is_empty(n->literal.text);
    int32_t width = opcode_imm_size(uint8_t(kind));
    uint64_t mask = width <= 0 || width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1;
    return (n->literal.value & mask) == 0;
}

int32_t cg_atom_of(const syntax_node *n)
{
    if (n && n->kind == NODE_INDEXED_NAME) return node_left(n) ? node_left(n)->atom : -1;
    return n ? n->atom : -1;
}

// The variable a name or indexed name is bound to, or null.
symbol_record *cg_variable_of(const syntax_node *n)
{
    symbol_record *s = n ? n->symbol : nullptr;
    if (!s && n && n->kind == NODE_INDEXED_NAME && node_left(n)) s = node_left(n)->symbol;
    return s && s->kind == SYMBOL_VARIABLE ? s : nullptr;
}

// --- Conversions and operand preparation ---

static uint8_t cg_conversion_opcode(int32_t kind)
{
    static const uint8_t ops[OP_KIND_COUNT] = {
        0,
        OP_TO_INT8,
        OP_TO_INT16,
        OP_TO_INT32,
        OP_TO_INT64,
        OP_TO_UINT8,
        OP_TO_UINT16,
        OP_TO_UINT32,
        OP_TO_UINT64,
        OP_TO_REAL32,
        OP_TO_REAL64,
        OP_TO_STRING,
        0,
        OP_TO_VARIANT,
        0,
    };
    return kind >= 0 && kind < OP_KIND_COUNT ? ops[kind] : 0;
}

// Moves a value out of r6 into a register of its own, so that later member
// accesses (which load r6) cannot overwrite it.
void cg_detach(syntax_node *node)
{
    if (node->reg != CODEGEN_SELF_REGISTER) return;
    type_id type = cg_reg_type(CODEGEN_SELF_REGISTER);
    uint8_t reg = codegen_alloc_register(type);
    cg_emit(OP_MOVE, type, reg, CODEGEN_SELF_REGISTER);
    node->reg = reg;
}

// A register the value may be changed in: its own temporary, or a fresh one
// set from r0 for a zero value.
void cg_writable(syntax_node *node, type_id type_for_zero)
{
    cg_detach(node);
    if (node->reg) return;
    uint8_t reg = codegen_alloc_register(type_for_zero);
    cg_emit(OP_MOVE, type_for_zero, reg, 0);
    node->reg = reg;
}

// Literal nodes keep the type their payload has; every other node follows
// its register.
void cg_set_node_type(syntax_node *node, type_id type)
{
    if (node->kind != NODE_LITERAL) node->type = type;
}

void codegen_convert(syntax_node *node, type_id type)
{
    if (!node || node->reg == 0 || type == TYPE_NONE || type == TYPE_UNKNOWN) return;
    type_id from = cg_reg_type(node->reg);
    if (from == type) { // the common case: the register holds the type already
        cg_set_node_type(node, type);
        return;
    }
    int32_t to_kind = opcode_kind(type);
    bool same_kind = opcode_kind(from) == to_kind;
    uint8_t op = cg_conversion_opcode(to_kind);
    if (same_kind || op == 0) {
        if (same_kind) {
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
void cg_prepare_zero_left(syntax_node *left, syntax_node *right, bool commutative, type_id type)
{
    if (left->reg) return;
    if (commutative && right->reg) {
        left->reg = right->reg;
        right->reg = 0;
        return;
    }
    cg_writable(left, type);
}

void codegen_prepare_operands(syntax_node *left, syntax_node *right, bool commutative)
{
    int32_t kind = promote_types(opcode_kind(cg_type_of(left)), opcode_kind(cg_type_of(right)));
    cg_detach(left);
    cg_prepare_zero_left(left, right, commutative, kind ? kind : cg_type_of(left));
    codegen_convert(left, kind);
    codegen_convert(right, kind);
}

static void cg_make_bool(syntax_node *node)
{
    if (node->reg == 0 || cg_type_of(node) == TYPE_BOOL) return;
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

void cg_value_detached(syntax_node *node)
{
    cg_value(node);
    if (node) cg_detach(node);
}

void cg_value(syntax_node *node)
{
    if (!node) return;
    switch (node->kind) {
        case NODE_IDENTIFIER:
        case NODE_DECLARATION:
        case NODE_INDEXED_NAME:
        case NODE_MEMBER_CHAIN:
        case NODE_FIELD_ACCESS: codegen_member_value(node); break;
        case NODE_RESULT_SLOT: break; // its register was given by the call
        default: codegen_node(node); break;
    }
}

// A file's statements (the start file's, an included one's, a run-time
// compile's): messages and the line table name the file.
[[gnu::noinline]] static void cg_file_root(syntax_node *node)
{
    const char *outer = cg_file;
    uint32_t outer_index = cg_file_index;
    cg_file = node->literal.file_name ? node->literal.file_name : "";
    cg_file_index = vm_lines_file(cg_file);
    cg_noted_line = INT32_MIN;
    cg_statements(node_left(node));
    cg_file = outer;
    cg_file_index = outer_index;
    cg_noted_line = INT32_MIN;
}

syntax_node *codegen_node(syntax_node *node)
{
    if (!node) return node;
    codegen_line_scope line(node);
    switch (node->kind) {
        case NODE_ASSIGNMENT: cg_assignment_statement(node); break;
        case NODE_CALL: cg_call(node); break;
        case NODE_CONSTANT_NAME: break;
        case NODE_DEFINE:
        case NODE_METHOD: cg_method_definition(node); break;
        case NODE_IDENTIFIER:
        case NODE_INDEXED_NAME:
        case NODE_MEMBER_CHAIN:
        case NODE_FIELD_ACCESS: codegen_member_value(node); break;
        case NODE_EXITLOOP: cg_exitloop(); break;
        case NODE_OPERATOR: cg_operator(node); break;
        case NODE_FILE_ROOT: cg_file_root(node); break;
        case NODE_IF: cg_if(node); break;
        case NODE_INSTANCE: cg_declaration(node->symbol ? node : node_left(node), node_right(node)); break;
        case NODE_LIST: cg_statements(node); break;
        case NODE_LITERAL: cg_literal(node); break;
        case NODE_DECLARATION: cg_declarations(node); break;
        case NODE_LOOP: cg_loop_statement(node); break;
        case NODE_RETURN: cg_return(node); break;
        case NODE_TIMING: cg_timing(node); break;
        case NODE_SWITCH: cg_switch(node); break;
        case NODE_PROPERTY_BLOCK: cg_statements(node_right(node)); break;
        case NODE_CASE: cg_error_text("'case' outside a switch"); break;
        case NODE_LABEL: cg_error_construct("label"); break;
        case NODE_RESUME: cg_error_construct("resume"); break;
        case NODE_YIELD: cg_error_construct("yield"); break;
        case NODE_PACKAGE: cg_error_construct("package"); break;
        case NODE_PERMISSION: cg_error_construct("permission"); break;
        case NODE_ABSORB: cg_error_construct("absorb"); break;
        case NODE_PUBLIC: cg_error_construct("public"); break;
        case NODE_RANGE: cg_error_text("a range 'from .. to' is only a loop's or a case's value"); break;
        case NODE_VALUE_LIST:
            cg_error_text("a braced value list can only be assigned to an array variable");
            break;
        default: break;
    }
    return node;
}

// --- Driver ---

// Code of a large program: once the buffer has grown past CG_HUGE_CODE it
// moves to memory backed by huge pages, with CG_CODE_ROOM bytes free at
// least before each statement. Filling fresh memory 4 KB at a time costs a
// page fault each, more than writing the code; a statement that needs more
// room still grows the buffer as usual. The block a large source was read
// into serves first when it is large enough: its pages are already there.
constexpr int32_t CG_HUGE_CODE = 64 << 10;
constexpr int32_t CG_CODE_ROOM = 16 << 10;

void cg_code_room()
{
    byte_buffer *b = cg_code;
    if (!b || b->capacity - b->length >= CG_CODE_ROOM || b->length < CG_HUGE_CODE - CG_CODE_ROOM) return;
    size_t need = size_t(b->length) + CG_CODE_ROOM;
    size_t capacity = size_t(b->capacity) * 2 > need ? size_t(b->capacity) * 2 : need;
    capacity = (capacity + POOL_HUGE_PAGE - 1) & ~(POOL_HUGE_PAGE - 1);
    if (capacity > size_t(INT32_MAX)) return;
    auto *data = static_cast<uint8_t *>(compile_take_memory(capacity));
    if (!data) data = static_cast<uint8_t *>(pool_slab_memory(POOL_HUGE_PAGE, capacity));
    if (!data) return;
    // The content and the terminator behind it.
    int32_t keep = b->length + 2 <= b->capacity ? b->length + 2 : b->length;
    std::memcpy(data, b->data, size_t(keep));
    free(b->data);
    b->data = data;
    b->capacity = int32_t(capacity);
}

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
    if (!code) return false;
    cg_clear_registers();
    cg_temp_end = CODEGEN_FIRST_TEMP;
    cg_code = code;
    cg_method = nullptr;
    cg_frame_method = nullptr;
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
    cg_lines = vm_lines_for(code);
    cg_file_index = 0;
    cg_noted_line = INT32_MIN; // the first instruction starts a run
    cg_stack = vm_stack_state{};
    cg_stack_changed = true;
    cg_stack_tracked = true;

    codegen_node(root);
    cg_patch_fixups();

    bool ok = lex_state.error_count == 0;
    if (!ok) cg_undo_generation(start);
    vm_lines_seal(code);
    cg_lines = nullptr;
    cg_undo = codegen_undo();
    cg_clear_registers();
    cg_temp_end = CODEGEN_FIRST_TEMP;
    cg_code = nullptr;
    return ok;
}
