// Line tables: for each code buffer, the source file and line that every
// stretch of its code was compiled from, so that a run-time error line can
// say where it happened, and the stack layout of every stretch, so that a
// stopped run can let go of what its code put on the stack. The code generator appends a run whenever the
// line or file of the instructions it writes changes; the machine looks up the offset of the failing
// instruction.
//
// A table is a list of runs {first code offset, file, line}: each run holds
// from its offset up to the next run's. They are stored delta-encoded (the
// offset's advance and the line's change as variable-length integers, the
// file only when it changes), two or three bytes a statement, with the full
// state of every VM_LINES_MARK_EVERY-th run kept as a mark, so that a lookup
// decodes at most that many runs after a binary search of the marks.
//
// The tables live beside the code buffers (vm_code_truncate cuts them back
// with the code, vm_code_free drops them) and are for the running process
// only, like the code. Main thread only.
#pragma once
#include "engine/buffer.h"
#include "engine/machine/vm_unwind.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

constexpr uint32_t VM_LINES_MARK_EVERY = 64;

// A run: its first code offset, its file (an index of vm_lines_file) and line.
struct vm_line_run {
    uint32_t start;
    uint32_t file;
    int32_t line;
};

// The run state after a decoded run, and where the next run's bytes begin.
struct vm_line_mark {
    vm_line_run run;
    uint32_t next;
};

struct vm_line_table {
    // The runs, delta-encoded in order of offset, in the first `used` of
    // `room` bytes. Grown by realloc: no zero fill, and a large block grows
    // in place without a copy.
    std::unique_ptr<uint8_t, vm_lines_free_bytes> bytes;
    uint32_t room = 0;
    uint32_t used = 0;
    std::vector<vm_line_mark> marks; // runs 0, VM_LINES_MARK_EVERY, 2 * VM_LINES_MARK_EVERY, ...
    uint32_t runs = 0;
    vm_line_run last{};   // the last run (all zero while there is none)
    vm_stack_table stack; // the stack layout of each stretch (vm_unwind.h)
    // The code buffer's storage and length when the table was last sealed
    // (or cut with the code): a buffer that differs was made or changed by
    // something else (its address may be that of a freed buffer the table
    // belonged to).
    const uint8_t *data = nullptr;
    int32_t capacity = 0;
    int32_t length = 0;
};

// --- Run bytes (shared with the stack layouts, vm_unwind.h) ---

// Writes v at p as an unsigned LEB128 number; answers the position after it.
inline uint8_t *vm_lines_put(uint8_t *p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = uint8_t(v | 0x80);
        v >>= 7;
    }
    *p++ = uint8_t(v);
    return p;
}
// The number at bytes[*at], *at moving past it; false when the first `used`
// bytes end inside it.
bool vm_lines_get(const uint8_t *bytes, uint32_t used, uint32_t *at, uint64_t *v);
// Room for `more` bytes after the first `used` of a block of `room` bytes,
// grown by realloc (no zero fill, a large block grows in place); throws
// std::bad_alloc when there is none.
void vm_lines_grow(std::unique_ptr<uint8_t, vm_lines_free_bytes> *bytes, uint32_t *room, uint32_t used,
                   uint32_t more);
inline void vm_lines_reserve(std::unique_ptr<uint8_t, vm_lines_free_bytes> *bytes, uint32_t *room,
                             uint32_t used, uint32_t more)
{
    if (*room - used < more) vm_lines_grow(bytes, room, used, more);
}

// Lookups and cuts of a table of runs kept so (runs, last, used, marks of
// {run, next} every mark_every runs), with next(t, &at, &run) decoding the
// run after `run` from the bytes at `at`.

// The last mark whose run starts at or before pc, or null when the first
// run starts after it.
template <typename Table>
auto vm_runs_mark_at(const Table *t, uint32_t pc) -> decltype(t->marks.data())
{
    auto after = std::upper_bound(t->marks.begin(), t->marks.end(), pc,
                                  [](uint32_t at, const auto &m) { return at < m.run.start; });
    return after == t->marks.begin() ? nullptr : &*(after - 1);
}

// The run holding pc: false when pc lies before the first run.
template <typename Table, typename Run, typename Next>
bool vm_runs_find(const Table *t, uint32_t pc, uint32_t mark_every, Run *out, Next next)
{
    const auto *m = vm_runs_mark_at(t, pc);
    if (!m) return false;
    Run run = m->run;
    uint32_t at = m->next;
    Run following = run;
    for (uint32_t i = 1; i < mark_every && next(t, &at, &following); i++) {
        if (following.start > pc) break;
        run = following;
    }
    *out = run;
    return true;
}

// Drops every run that starts at or past length.
template <typename Table, typename Next>
void vm_runs_truncate(Table *t, uint32_t length, uint32_t mark_every, Next next)
{
    if (t->runs == 0 || t->last.start < length) return;
    const auto *m = length > 0 ? vm_runs_mark_at(t, length - 1) : nullptr;
    if (!m) {
        t->used = 0;
        t->marks.clear();
        t->runs = 0;
        t->last = {};
        return;
    }
    // Keep the mark's run and those after it that start before length.
    size_t mark = size_t(m - t->marks.data());
    auto run = m->run;
    uint32_t at = m->next;
    uint32_t runs = uint32_t(mark) * mark_every + 1;
    for (;;) {
        uint32_t next_at = at;
        auto following = run;
        if (!next(t, &next_at, &following) || following.start >= length) break;
        run = following;
        at = next_at;
        runs++;
    }
    t->used = at;
    t->marks.resize(mark + 1);
    t->runs = runs;
    t->last = run;
}

// --- One table ---

// Appends a run from offset start. A run with the last run's file and line
// adds nothing; one that starts at or before the last run's offset first
// drops the runs from its offset on (the code there was written again).
void vm_line_table_add_run(vm_line_table *t, uint32_t start, uint32_t file, int32_t line);
// The same, inline for the common run (a statement of a few instructions
// after the one before it, in the same file, a few lines away): two bytes.
inline void vm_line_table_add(vm_line_table *t, uint32_t start, uint32_t file, int32_t line)
{
    uint32_t advance = start - t->last.start;
    uint32_t change = uint32_t(line) - uint32_t(t->last.line);
    uint32_t zigzag = (change << 1) ^ (0 - (change >> 31));
    if (t->runs % VM_LINES_MARK_EVERY != 0 && file == t->last.file && advance - 1 < 63 && zigzag - 1 < 127 &&
        t->room - t->used >= 2) {
        uint8_t *p = t->bytes.get() + t->used;
        p[0] = uint8_t(advance << 1);
        p[1] = uint8_t(zigzag);
        t->used += 2;
        t->last.start = start;
        t->last.line = line;
        t->runs++;
        return;
    }
    vm_line_table_add_run(t, start, file, line);
}
// The run holding the code offset: false when pc lies before the first run.
bool vm_line_table_find(const vm_line_table *t, uint32_t pc, vm_line_run *run);
// Drops every run (and stack layout) that starts at or past length.
void vm_line_table_truncate(vm_line_table *t, uint32_t length);

// --- File names ---

// The index of a file name (the same text always gives the same index; 0 is
// the empty name); the text is copied.
uint32_t vm_lines_file(const char *name);
// The name of an index ("" for one never given out).
const char *vm_lines_file_name(uint32_t file);

// --- Tables of code buffers ---

// The code buffer's table, made empty when it has none; an empty buffer's
// table is emptied, and runs past the buffer's length are dropped.
vm_line_table *vm_lines_for(const byte_buffer *code);
// Notes the buffer's storage and length once code has been written to it.
void vm_lines_seal(const byte_buffer *code);
// The file and line of the instruction at pc: false when the buffer has no
// table (or one sealed for other storage or length), when pc lies outside
// its code or before its first run, and when the run has no line.
bool vm_lines_find(const byte_buffer *code, uint32_t pc, const char **file, int32_t *line);
// " (FILE line N)" for the instruction at pc, written to text; "" when
// vm_lines_find finds nothing. Answers text.
const char *vm_lines_where(const byte_buffer *code, uint32_t pc, char *text, size_t size);
// Room vm_lines_where needs for any name it writes in full.
constexpr size_t VM_LINES_WHERE_SIZE = 512;
// The stack layouts of the buffer's code, or null where vm_lines_find
// would find no line (no table, or one sealed for other code).
const vm_stack_table *vm_lines_stack_table(const byte_buffer *code);
// With the code (vm_code_truncate, vm_code_free).
void vm_lines_truncate(const byte_buffer *code, int32_t length);
void vm_lines_free(const byte_buffer *code);
