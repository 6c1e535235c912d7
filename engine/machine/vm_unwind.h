// Stack layouts of compiled code and the release of what a stopped run
// leaves on the stack.
//
// An ordinary exit lets go of every string reference the code put on the
// stack: a method's return releases its string locals, and the caller then
// releases the strings it pushed (saved temporaries, arguments, results).
// A run-time error stops the run in the middle, and the run's end drops
// the stack as it stands. So the code generator notes, for every stretch of
// code, where those references lie relative to the stack pointer; after a
// stopped run the machine walks its frames from the failing instruction
// out to the run's entry and releases each of them once, as the exits
// would have.
//
// The layouts live in the line table of their code buffer (vm_lines.h),
// which is cut and dropped with the code. Main thread only.
#pragma once
#include "engine/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// What the stack holds at an instruction, below the place the code's own
// pushes start from: the end of a method's locals, or for code outside
// methods (top-level code, timed blocks) the stack pointer its run began
// with.
struct vm_stack_state {
    // Method code: the return address into its caller lies above it.
    bool method = false;
    // The method has a frame: r5 lies local_size above the pushes, the
    // caller's r5 at r5 and the return address at r5 + 4. Without one, the
    // return address lies right above the pushes.
    bool frame = false;
    int32_t local_size = 0;
    std::vector<int32_t> locals; // r5-relative offsets of the frame's string locals
    int32_t depth = 0;           // bytes the code has pushed
    // The strings pushed, each by the depth its slot ends at (the slot lies
    // at stack pointer + depth - d), each holding one reference.
    std::vector<int32_t> strings;
    // At a native call: the depth below which its own arguments were pushed
    // (the native has taken them, whatever stopped the run); -1 elsewhere.
    int32_t native_from = -1;
    bool operator==(const vm_stack_state &) const = default;
};

// What the states of a method share (interned per table).
struct vm_stack_kind {
    bool method = false, frame = false;
    int32_t local_size = 0;
    std::vector<int32_t> locals;
};

// Frees the bytes of a table's runs (they grow by realloc).
struct vm_lines_free_bytes {
    void operator()(uint8_t *p) const { free(p); }
};

// A run: its first code offset (it holds up to the next run's) and the
// index of its record.
struct vm_stack_run {
    uint32_t start;
    uint32_t record;
};

// The run state after a decoded run, and where the next run's bytes begin.
struct vm_stack_mark {
    vm_stack_run run;
    uint32_t next;
};

constexpr uint32_t VM_STACK_MARK_EVERY = 64;

struct vm_stack_table {
    std::vector<vm_stack_kind> kinds;
    // The distinct records of the runs, each once: its kind's index, depth,
    // native_from, the count of strings and the strings. Code repeats few
    // layouts, so runs share them and the table stays small.
    std::vector<int32_t> words;
    std::vector<uint32_t> records; // where each record starts in words
    // The records by hash: open addressing, record index + 1 (0: empty), a
    // power of two of slots at most half used.
    std::vector<uint32_t> index;
    // The runs in order of offset, delta-encoded as the line table's are:
    // the offset's advance, then the record index's change zigzag-encoded,
    // each an unsigned LEB128 number (two bytes a run, mostly), with the
    // state of every VM_STACK_MARK_EVERY-th run kept as a mark, so that a
    // lookup decodes at most that many runs after a binary search of the
    // marks. The bytes are the first `used` of `room`, grown by realloc.
    std::unique_ptr<uint8_t, vm_lines_free_bytes> bytes;
    uint32_t room = 0;
    uint32_t used = 0;
    std::vector<vm_stack_mark> marks; // runs 0, VM_STACK_MARK_EVERY, 2 * VM_STACK_MARK_EVERY, ...
    uint32_t runs = 0;
    vm_stack_run last{}; // the last run (all zero while there is none)
};

// A state as vm_stack_table_find gives it, pointing into the table.
struct vm_stack_view {
    const vm_stack_kind *kind;
    int32_t depth, native_from, count;
    const int32_t *strings;
};

// Appends a run from offset start (a state equal to the last run's adds
// nothing); one that starts at or before the last run drops the runs from
// its offset on.
void vm_stack_table_add(vm_stack_table *t, uint32_t start, const vm_stack_state &state);
// Drops every run that starts at or past length.
void vm_stack_table_truncate(vm_stack_table *t, uint32_t length);
// The state of the instruction at pc; false before the first run.
bool vm_stack_table_find(const vm_stack_table *t, uint32_t pc, vm_stack_view *view);

// After a run of code that stopped before its end: releases the string
// references the stopped code and the methods it was called from left on
// the stack between the stack pointer and base (the stack pointer the run's
// code started from). A run that ended (its outermost return, or END) has
// nothing there and is left alone.
void vm_unwind_stopped_run(const byte_buffer *code, uint64_t base);
