// Text assembler and disassembler of virtual machine code, for tests and
// golden listings.
//
// One instruction per line:
//     [marker:] [label:] [NAME [kind a, b[, operands]]] [; comment]
// NAME is the opcode's name with or without the "OP_" prefix, in any case.
// OP_NOP, OP_END and OP_RET take nothing; every other instruction writes its
// type byte as a kind name (none int8 int16 int32 int64 uint8 uint16 uint32
// uint64 real32 real64 string array variant object) and registers a and b
// (rN, or a plain number 0-63, as for the flags of OP_INDEX), then:
//     memory, key    k                         LOAD_MEM int32 r8, r3, 16
//     branches       distance or label         JUMP none r0, r0, loop
//     CALL_NATIVE    address                   CALL_NATIVE none r0, r0, 0x401000
//     NEW            tag, class id             NEW object r8, r0, 107, 200
//     TWEEN, SET_AT  k, time register          TWEEN real32 r6, r9, 40, r10
//     immediates     value of kind T (none for kind 0)   LOAD_IMM real64 r8, r0, 2.5
// Numbers are decimal or 0x hex (hex gives the raw bits, also for reals).
// A branch to a label carries the label's position minus the instruction's.
// A marker is the hex position the next instruction must start at ("0028:"),
// as the disassembler prints; a label starts with a letter or '_'.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/machine/opcodes.h"

// The kind names of instruction type bytes, as the assembler reads them.
extern const char *const vm_asm_kind_names[OP_KIND_COUNT];

// Assembles a listing, appending its code to *code. False with
// "line N: what" in *error (when not null) on the first bad line; *code is
// then unchanged.
bool vm_asm(const std::string &text, std::vector<uint8_t> *code, std::string *error);

// A new code buffer holding the assembled listing, or nullptr (with *error).
byte_buffer *vm_asm_buffer(const std::string &text, std::string *error);

struct syntax_node;
// A method node whose block, appended to program's code, calls the native
// and returns: an event handler for tests.
syntax_node *vm_asm_native_handler(byte_buffer *program, void (*native)());

// One instruction as text in the assembler's syntax (no marker). A branch
// gets a comment with its target, which needs its position.
std::string vm_disasm_instruction(const opcode_instruction &ins, int32_t position);

// The whole code, one "XXXX: instruction" line each. Decoding stops at the
// first bad or truncated instruction with a line "XXXX: ?? reason".
std::string vm_disasm(const uint8_t *code, int32_t length);
