// The code generator's own header, shared by its four files and included by
// nothing else: codegen.cpp (registers, emitting, conversions, the walk's
// dispatch and the driver), codegen_expr.cpp (values, operators, calls),
// codegen_member.cpp (names, member chains, array elements) and
// codegen_stmt.cpp (statements, declarations, assignments, timing).
#pragma once
#include "engine/compiler/codegen.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm_lines.h"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

// One entry of the register table.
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

// The generator's state, defined in codegen.cpp.
extern codegen_register cg_regs[OP_REGISTER_COUNT];
// Bit r - CODEGEN_FIRST_TEMP for each temporary r in use: what cg_regs says
// of them, kept by codegen_alloc_register and codegen_free_register.
extern uint64_t cg_temps_used;
constexpr uint64_t CODEGEN_TEMP_BITS = ~uint64_t(0) >> (63 - (CODEGEN_LAST_TEMP - CODEGEN_FIRST_TEMP));
// One past the highest temporary handed out since the table was last
// emptied: no temporary from it up is in use, so scans of the table stop
// there.
extern int32_t cg_temp_end;
extern byte_buffer *cg_code;
extern syntax_node *cg_method; // method or define being generated (for return)
// The method whose frame r5 holds for the code being generated (its body
// and the timed blocks written in it); null in the top-level code.
extern symbol_record *cg_frame_method;
extern int32_t cg_after_return; // length right after the last return's OP_RET
extern uint8_t cg_peep_base;    // remembered load into r6: base 0 = none
extern int32_t cg_peep_offset;
extern call_fixup_record *cg_fixups;
extern codegen_loop *cg_loop;      // innermost loop, null outside loops and in methods
extern symbol_record *cg_instance; // object whose instance body is being generated
extern const char *cg_file;        // file of the root being generated, for messages
extern int32_t cg_line;            // line of the node being generated, for messages
extern bool cg_registers_reported;
// The line table of cg_code, cg_file's index in it, and the line of its
// last run: an instruction written at another line starts a new run (a
// change of file sets cg_noted_line to INT32_MIN, so that the next
// instruction starts one).
extern vm_line_table *cg_lines;
extern uint32_t cg_file_index;
extern int32_t cg_noted_line;
extern codegen_undo cg_undo;
extern std::unordered_map<const symbol_record *, byte_buffer *> cg_method_buffers;

// The stack layout at the next instruction (vm_unwind.h), noted in the line
// table whenever it changed. Pushes, pops and drops of stack bytes change
// it as they are written, except in a method's entry and exits
// (cg_stack_tracked false), which set it themselves.
extern vm_stack_state cg_stack;
extern bool cg_stack_changed;
extern bool cg_stack_tracked;
void cg_note_stack(int32_t position);
void cg_stack_effect(uint8_t op, type_id type, uint8_t a, uint8_t b, uint64_t imm);
// The stack holds `depth` bytes of the code's pushes; strings pushed deeper
// are gone.
void cg_stack_set_depth(int32_t depth);
// Bytes a push or pop of the type moves the stack pointer by.
int32_t cg_stack_bytes(type_id type);

// Room for the next statement's code (see codegen.cpp).
void cg_code_room();

// Messages name the line of the innermost node being generated that has one.
struct codegen_line_scope {
    int32_t saved;
    explicit codegen_line_scope(const syntax_node *node) : saved(cg_line)
    {
        if (node && node->line > 0) cg_line = node->line;
    }
    ~codegen_line_scope() { cg_line = saved; }
    codegen_line_scope(const codegen_line_scope &) = delete;
    codegen_line_scope &operator=(const codegen_line_scope &) = delete;
};

// The temporaries in use at one moment: bit r - CODEGEN_FIRST_TEMP of `used`
// for each temporary r below `end` (cg_temp_end then); those from `end` up
// had not been handed out yet, so they were free.
struct codegen_register_snapshot {
    uint64_t used;
    int32_t end;
};
static_assert(CODEGEN_LAST_TEMP - CODEGEN_FIRST_TEMP < 64, "a snapshot holds one bit per temporary");

// codegen.cpp
void cg_error_text(const char *text);
void cg_error_name(const char *format, int32_t atom);
type_id cg_reg_type(uint8_t reg);
void cg_set_reg_type(uint8_t reg, type_id type);
type_id cg_type_of(const syntax_node *node);
codegen_register_snapshot cg_snapshot();
// Every register unused, as at the start of a compile and of detached code.
void cg_clear_registers();
void cg_release_since(const codegen_register_snapshot &s);
int32_t cg_position();
int32_t cg_label();
void cg_patch_here(int32_t branch);
void cg_patch_all_here(const std::vector<int32_t> &branches);
int32_t cg_branch_back(uint8_t op, type_id type, uint8_t a, uint8_t b, int32_t target);
uint64_t cg_hold_string(wstring *text);
int32_t cg_count(const syntax_node *list);
syntax_node *cg_element(syntax_node *list, int32_t i);
int32_t cg_any_count(const syntax_node *list);
syntax_node *cg_any_element(syntax_node *list, int32_t i);
type_id cg_list_type(syntax_node *list, int32_t i);
bool cg_is_object(type_id type);
type_id cg_stack_type(type_id type);
bool cg_literal_is_zero(const syntax_node *n);
int32_t cg_atom_of(const syntax_node *n);
symbol_record *cg_variable_of(const syntax_node *n);
void cg_detach(syntax_node *node);
void cg_writable(syntax_node *node, type_id type_for_zero);
void cg_set_node_type(syntax_node *node, type_id type);
void cg_prepare_zero_left(syntax_node *left, syntax_node *right, bool commutative, type_id type);
void cg_value_detached(syntax_node *node);
void cg_value(syntax_node *node);

// codegen_expr.cpp
void cg_literal(syntax_node *node);
void cg_step_memory(syntax_node *target, bool increment);
void cg_operator(syntax_node *node);
void cg_call(syntax_node *call);

// codegen_member.cpp
void cg_load_variable(syntax_node *node, const symbol_record *s);
void cg_load_self(const symbol_record *s);
void cg_unbound(const syntax_node *node);
symbol_record *cg_require_variable(const syntax_node *node);
void cg_free_address(const codegen_address &a);

// codegen_stmt.cpp
void cg_statements(syntax_node *list);
void cg_if(syntax_node *node);
void cg_loop_statement(syntax_node *node);
void cg_exitloop();
void cg_switch(syntax_node *node);
void cg_method_definition(syntax_node *node);
void cg_return(syntax_node *node);
void cg_declaration(syntax_node *decl, syntax_node *body);
void cg_declarations(syntax_node *list);
void cg_assignment_statement(syntax_node *node);
void cg_timing(syntax_node *node);

// --- Emitting (inline: every instruction of a compile passes here) ---

// An instruction that does not fit the room left: opcode_append grows the
// buffer as it does.
[[gnu::noinline, gnu::cold]] int32_t cg_emit_growing(uint8_t op, type_id type, uint8_t a, uint8_t b,
                                                     codegen_operands operands);
// Starts a line table run at the position for cg_file and cg_line.
[[gnu::noinline]] void cg_note_line(int32_t position);
// Reports an instruction the encoder refused.
[[gnu::noinline, gnu::cold]] void cg_emit_refused();

constexpr bool cg_writes_register_a(uint8_t op)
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
        case OP_RET: return false;
        default: return true;
    }
}

constexpr bool cg_stores_memory(uint8_t op)
{
    return op == OP_STORE_MEM || op == OP_ADD_MEM || op == OP_SUB_MEM || op == OP_INC_MEM || op == OP_DEC_MEM;
}

// After these nothing is known of r6 or of memory.
constexpr bool cg_forgets_loads(uint8_t op)
{
    switch (op) {
        case OP_NEW:
        case OP_BEQ:
        case OP_BNE:
        case OP_CALL:
        case OP_CALL_NATIVE: // a native may run script code that changes variables
        case OP_JUMP:
        case OP_SEND:
        case OP_INDEX:
        case OP_RET: return true;
        default: return false;
    }
}

// The three tests above for every opcode byte, made once at compile time,
// so that the peephole looks each instruction up once.
enum : uint8_t { CG_FORGETS = 1, CG_WRITES_A = 2, CG_STORES = 4 };
constexpr std::array<uint8_t, 256> cg_make_op_effects()
{
    std::array<uint8_t, 256> t{};
    for (int32_t op = 0; op < 256; op++)
        t[op] = uint8_t((cg_forgets_loads(uint8_t(op)) ? CG_FORGETS : 0) |
                        (cg_writes_register_a(uint8_t(op)) ? CG_WRITES_A : 0) |
                        (cg_stores_memory(uint8_t(op)) ? CG_STORES : 0));
    return t;
}
constexpr std::array<uint8_t, 256> cg_op_effects = cg_make_op_effects();

// The load peephole. Only loads from the static areas and the frame are
// remembered: their base registers do not change between two statements,
// while a load relative to r6 or a temporary reads through a base that does.
inline bool cg_peephole(uint8_t op, uint8_t a, uint8_t b, int32_t k)
{
    if (op == OP_LOAD_MEM && a == CODEGEN_SELF_REGISTER) {
        bool stable_base = b == SYMBOL_BASE_STATIC_1 || b == SYMBOL_BASE_STATIC_2 || b == SYMBOL_BASE_FRAME;
        if (stable_base && cg_peep_base == b && cg_peep_offset == k) return false;
        cg_peep_base = stable_base ? b : 0;
        cg_peep_offset = k;
        return true;
    }
    uint8_t effects = cg_op_effects[op];
    if (effects & CG_FORGETS)
        codegen_reset_peephole();
    else if ((effects & CG_WRITES_A) && a == CODEGEN_SELF_REGISTER)
        codegen_reset_peephole();
    else if ((effects & CG_STORES) && cg_peep_base && a == cg_peep_base && k == cg_peep_offset)
        codegen_reset_peephole();
    return true;
}

// The instruction of an emitter's fields, its type written as its value kind.
[[gnu::always_inline]] inline opcode_instruction cg_instruction(uint8_t op, type_id type, uint8_t a,
                                                                uint8_t b, const codegen_operands &operands)
{
    opcode_instruction ins;
    ins.op = op;
    ins.type = opcode_type_byte(type);
    ins.a = a;
    ins.b = b;
    ins.k = operands.k;
    ins.class_id = operands.class_id;
    ins.time_reg = operands.time_reg;
    ins.imm = operands.imm;
    return ins;
}

// The emitters' one body, inlined where each instruction is written: there
// its opcode is known, and so are its effects, its layout and the operands
// it does not carry.
[[gnu::always_inline]] inline int32_t cg_emit_operands(uint8_t op, type_id type, uint8_t a, uint8_t b,
                                                       const codegen_operands &operands)
{
    if (!cg_code) return -1;
    if (!cg_peephole(op, a, b, operands.k)) return -1;
    int32_t position = cg_code->length;
    if (__builtin_expect(cg_line != cg_noted_line, 0)) cg_note_line(position);
    if (__builtin_expect(cg_stack_changed, 0)) cg_note_stack(position);
    if (op == OP_PUSH || op == OP_PUSH_IMM || op == OP_POP || op == OP_ADD_IMM)
        cg_stack_effect(op, type, a, b, operands.imm);
    if (int64_t(cg_code->capacity) < int64_t(position) + 16) return cg_emit_growing(op, type, a, b, operands);
    opcode_instruction ins = cg_instruction(op, type, a, b, operands);
    // Where opcode_append would not grow the buffer, the instruction is
    // encoded in place, with the two zero bytes behind it as opcode_append
    // leaves them.
    uint8_t *at = cg_code->data + position;
    int32_t n = opcode_encode(at, cg_code->capacity - position - 2, ins);
    if (n <= 0) {
        cg_emit_refused();
        return -1;
    }
    at[n] = at[n + 1] = 0;
    cg_code->length = position + n;
    return position;
}

[[gnu::always_inline]] inline int32_t cg_emit(uint8_t op, type_id type, uint8_t a, uint8_t b)
{
    return cg_emit_operands(op, type, a, b, codegen_operands{});
}

[[gnu::always_inline]] inline int32_t cg_emit_k(uint8_t op, type_id type, uint8_t a, uint8_t b, int32_t k)
{
    codegen_operands o;
    o.k = k;
    return cg_emit_operands(op, type, a, b, o);
}

[[gnu::always_inline]] inline int32_t cg_emit_imm(uint8_t op, type_id type, uint8_t a, uint8_t b,
                                                  uint64_t imm)
{
    codegen_operands o;
    o.imm = imm;
    return cg_emit_operands(op, type, a, b, o);
}
