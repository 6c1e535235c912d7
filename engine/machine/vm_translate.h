// The executable form of a code buffer: one pre-decoded record per
// instruction, kept beside the canonical bytes (which never change for it).
// The machine's interpreter (vm_interp.cpp) runs the records; everything a
// script sees stays in byte offsets.
//
// Records are made lazily, once code turns hot: until a position in no
// segment has been reached vm_translation_hot_after times (an entry, a
// branch or a call to it; returns count for nothing), the code there runs
// decoded one instruction at a time, so code that runs once costs no
// records. Then the code reachable from it (falling through and by forward
// branches, up to the next segment) is translated together (a "segment");
// segments may leave gaps between them. Code that runs on into a segment
// made before it (a method's entry turning hot after the loop in it) takes
// that segment in: it is made again as part of the new one, and the old
// one is retired but kept, since other records may still branch to it.
// Segments never move, so records may
// point at one another (branch targets, only into the same or an earlier
// segment) and the executor may keep a pointer across calls that append
// code. Every instruction has its own record, also inside a fused group:
// the group's head record runs the whole group, and entering the code in the
// middle of a group (a branch, a return address, a handler entry) runs the
// member's own record.
//
// Each segment ends with a lookup record that finds the record for the
// position after it. The position table is filled as positions are looked
// up (a branch target unknown at translation, a return position, an entry),
// so that code which runs once costs no table. A position inside a
// translated instruction (a branch into the middle of one) gets a lone
// record of its own, or none when the bytes there do not decode; code past
// bytes that do not decode runs decoded.
//
// Main thread only, like the machine.
#pragma once
#include "engine/buffer.h"
#include "engine/machine/opcodes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct vm_record {
    const void *handler; // runs the instruction, or the fused group it heads
    union {
        vm_record *target; // record of a branch's target when known at translation, else null
        const void *then;  // a method entry's: where the group after it goes on with its value
        // Access by name: the property found for objects of cache_type
        // while the class registry's generation was cache_generation.
        struct property_descriptor *cache_property;
        // A native call's: vm_native_method of its native while the class
        // registry's generation was cache_generation.
        const struct method_descriptor *native_method;
    };
    uint32_t pc;    // byte offset of the instruction
    uint8_t length; // its length in bytes
    uint8_t steps;  // instructions `handler` runs (0 for a lookup record)
    uint16_t span;  // bytes `handler` covers
    opcode_instruction ins;
    uint32_t last; // pc + span: where what `handler` runs ends
    int32_t cache_type;
    uint32_t cache_generation;
    uint16_t single; // the handler (by the executor's number) running this instruction alone
    bool beq;        // a BEQ: the branch is taken when the compare's flag is 0 (for BNE when 1)
};
// Records are written for every instruction of the code: kept small.
static_assert(sizeof(vm_record) <= 64, "a record fits a cache line");

struct vm_segment;
struct vm_native_loop;

// The translation of one code buffer.
struct vm_translation {
    std::vector<std::unique_ptr<vm_segment>> segments;
    // Segments taken into a later one made from a position before them:
    // records of other segments may still branch to theirs.
    std::vector<std::unique_ptr<vm_segment>> retired;
    // By position below `end`: the record starting there once looked up
    // (null before, or when none starts there); `filled` lists the positions
    // written.
    vm_record **table = nullptr;
    std::vector<uint32_t> filled;
    // Branches whose target had no record when they were translated, by
    // target: one in a segment made later before it gets its record then
    // (a record points only at records before its own segment, which a cut
    // that keeps it keeps too).
    std::multimap<uint32_t, vm_record *> waiting;
    // Times positions in no segment were reached: open addressing on the
    // position, each slot (position + 1) << 32 | count, 0 when free; from
    // the large-table allocator of vm_translate.cpp (it grows in place).
    uint64_t *heat = nullptr;
    uint32_t heat_room = 0; // slots (a power of two)
    uint32_t heat_used = 0;
    uint8_t *bytes = nullptr;                       // copy of the code below `end` (gaps too)
    uint32_t table_room = 0;                        // positions the table has room for
    uint32_t bytes_room = 0;                        // bytes the copy has room for
    std::vector<std::unique_ptr<vm_record[]>> lone; // lone records with their lookup records
    uint32_t end = 0;                               // where the last segment ends
    const uint8_t *data = nullptr;                  // the buffer's storage when last checked
    int32_t capacity = 0;
    ~vm_translation();
};

// The translation of the code buffer, made (empty) when it has none. A
// translation whose bytes no longer match the buffer's (the buffer was
// rewritten or freed and its address reused) is dropped and begun again;
// `entry` is the position about to run; with `full` every translated byte is
// compared, else only when the buffer's storage moved and at the entry.
vm_translation *vm_translation_for(byte_buffer *code, uint32_t entry, bool full);

// Reaches of a position in code not yet translated that make it hot (1:
// code is translated the first time it runs).
extern int32_t vm_translation_hot_after;

// The record for the instruction at pc, translating code appended since once
// pc is hot; null when pc is in code not yet hot or past bytes that do not
// decode (it runs decoded), when the
// bytes at pc do not decode (pc at or past the end, a bad opcode, type byte
// or register, or a truncated instruction), and when memory for translating
// code appended since runs out.
vm_record *vm_translation_lookup(vm_translation *t, byte_buffer *code, uint32_t pc);
// The same, translating code appended since at once.
vm_record *vm_translation_lookup_now(vm_translation *t, byte_buffer *code, uint32_t pc);
// The same for a return position: reaching it makes nothing hot (the code
// around a call turns hot by its own branches, so that a loop is not
// translated from the return of a call in it).
vm_record *vm_translation_lookup_return(vm_translation *t, byte_buffer *code, uint32_t pc);
inline vm_record *vm_translation_find(vm_translation *t, byte_buffer *code, uint32_t pc)
{
    if (pc < t->end)
        if (vm_record *r = t->table[pc]) return r;
    return vm_translation_lookup(t, code, pc);
}
inline vm_record *vm_translation_find_return(vm_translation *t, byte_buffer *code, uint32_t pc)
{
    if (pc < t->end)
        if (vm_record *r = t->table[pc]) return r;
    return vm_translation_lookup_return(t, code, pc);
}

// Executors running: records dropped meanwhile are freed when the last ends.
void vm_translation_enter();
void vm_translation_leave();
// Changes whenever records may be dropped and whenever an executor starts
// or ends: what an executor keeps of records in caches of its own (the
// record a return goes back to) holds only while it stays the same.
extern uint64_t vm_translation_generation;

// Statistics for tests: records made, fused groups among them, lone records
// (kept, or dropped and waiting for the executors to end).
struct vm_translation_stats {
    int32_t records;
    int32_t fused;
    int32_t segments;
    int32_t lone;
};
vm_translation_stats vm_translation_stats_of(byte_buffer *code);
// The instructions the record translated at pc runs in one go and the bytes
// from pc they cover (0, 0 when none is).
struct vm_translation_group {
    int32_t steps;
    int32_t span;
};
vm_translation_group vm_translation_group_at(byte_buffer *code, uint32_t pc);

// Provided by the executor: chooses each record's handlers (and fuses
// groups) for count consecutive records of a new segment; records[count] is
// the segment's lookup record. Answers the machine code made for loops of
// the records (see vm_native.h), which lives as long as they do.
vm_native_loop *vm_exec_prepare(vm_record *records, int32_t count);
// The same for a branch that has just got its target, in a segment made
// after the branch's own.
void vm_exec_prepare_target(vm_record *record);
// The lookup record's handler.
void vm_exec_prepare_lookup(vm_record *record);
// The executor's records returns go back to, by the stack position's
// distance from the stack's base: return_stride bytes each, the record
// first, then the vm_translation_generation it holds for.
const void *vm_exec_returns(uint32_t *return_stride);
