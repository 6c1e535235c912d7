// Stack layouts of compiled code and the release of what a stopped run
// leaves on the stack (see vm_unwind.h).
//
// The walk trusts a layout only as far as the stack agrees with it: every
// slot it releases lies between the stopped stack pointer and the run's
// base, each return address it follows is that of a call in the same code,
// and a frame's saved r5 is the one its caller's layout gives. Where one of
// these fails the walk stops, leaving the rest as a stopped run left it
// before: a reference too many is a leak, a release too many would free a
// string still in use.
#include "engine/machine/vm_unwind.h"

#include "engine/machine/opcodes.h"
#include "engine/machine/vm.h"
#include "engine/machine/vm_lines.h"

#include <algorithm>
#include <cstring>

// --- Tables ---

namespace
{

constexpr int32_t VM_STACK_HEAD = 4; // kind, depth, native_from, count

// Over a record's words: the head, then the strings.
uint64_t vm_stack_record_hash(const int32_t *head, const int32_t *strings, size_t count)
{
    uint64_t h = 14695981039346656037ull;
    for (int32_t i = 0; i < VM_STACK_HEAD; i++) h = (h ^ uint32_t(head[i])) * 1099511628211ull;
    for (size_t i = 0; i < count; i++) h = (h ^ uint32_t(strings[i])) * 1099511628211ull;
    return h ^ (h >> 29);
}

uint64_t vm_stack_hash_at(const vm_stack_table *t, uint32_t at)
{
    const int32_t *w = t->words.data() + at;
    return vm_stack_record_hash(w, w + VM_STACK_HEAD, size_t(w[3]));
}

bool vm_stack_record_is(const vm_stack_table *t, uint32_t record, const int32_t *head, const int32_t *strings)
{
    const int32_t *w = t->words.data() + t->records[record];
    return std::equal(head, head + VM_STACK_HEAD, w) &&
           std::equal(strings, strings + head[3], w + VM_STACK_HEAD);
}

// Room in the index for one more record.
void vm_stack_index_reserve(vm_stack_table *t)
{
    if (2 * (t->records.size() + 1) <= t->index.size()) return;
    t->index.assign(std::max<size_t>(64, 2 * t->index.size()), 0);
    size_t mask = t->index.size() - 1;
    for (uint32_t r = 0; r < t->records.size(); r++) {
        size_t i = size_t(vm_stack_hash_at(t, t->records[r])) & mask;
        while (t->index[i]) i = (i + 1) & mask;
        t->index[i] = r + 1;
    }
}

// The index of the record of these words, made when it is new.
uint32_t vm_stack_intern(vm_stack_table *t, const int32_t *head, const int32_t *strings)
{
    vm_stack_index_reserve(t);
    size_t mask = t->index.size() - 1;
    size_t i = size_t(vm_stack_record_hash(head, strings, size_t(head[3]))) & mask;
    for (; t->index[i]; i = (i + 1) & mask)
        if (vm_stack_record_is(t, t->index[i] - 1, head, strings)) return t->index[i] - 1;
    auto record = uint32_t(t->records.size());
    t->records.push_back(uint32_t(t->words.size()));
    t->words.insert(t->words.end(), head, head + VM_STACK_HEAD);
    t->words.insert(t->words.end(), strings, strings + head[3]);
    t->index[i] = record + 1;
    return record;
}

// The run after `run`, whose bytes begin at *at.
bool vm_stack_next(const vm_stack_table *t, uint32_t *at, vm_stack_run *run)
{
    uint64_t advance, change;
    if (!vm_lines_get(t->bytes.get(), t->used, at, &advance) ||
        !vm_lines_get(t->bytes.get(), t->used, at, &change))
        return false;
    run->start += uint32_t(advance);
    run->record += uint32_t(change >> 1) ^ -uint32_t(change & 1);
    return true;
}

} // namespace

// Runs only are cut: the records and kinds they named stay for the runs
// that come after (few, and shared).
void vm_stack_table_truncate(vm_stack_table *t, uint32_t length)
{
    vm_runs_truncate(t, length, VM_STACK_MARK_EVERY, vm_stack_next);
}

void vm_stack_table_add(vm_stack_table *t, uint32_t start, const vm_stack_state &state)
{
    if (t->runs > 0 && start <= t->last.start) vm_stack_table_truncate(t, start);
    int32_t index = -1;
    for (int32_t i = int32_t(t->kinds.size()) - 1; i >= 0 && i >= int32_t(t->kinds.size()) - 4; i--) {
        const vm_stack_kind &k = t->kinds[size_t(i)];
        if (k.method == state.method && k.frame == state.frame && k.local_size == state.local_size &&
            k.locals == state.locals) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        t->kinds.push_back({state.method, state.frame, state.local_size, state.locals});
        index = int32_t(t->kinds.size()) - 1;
    }
    int32_t head[VM_STACK_HEAD] = {index, state.depth, state.native_from, int32_t(state.strings.size())};
    const int32_t *strings = state.strings.data();
    if (t->runs > 0 && vm_stack_record_is(t, t->last.record, head, strings)) return;
    uint32_t record = vm_stack_intern(t, head, strings);
    // Room for the two numbers at their longest.
    vm_lines_reserve(&t->bytes, &t->room, t->used, 16);
    uint8_t *p = t->bytes.get() + t->used;
    uint32_t change = record - t->last.record;
    p = vm_lines_put(p, start - t->last.start);
    p = vm_lines_put(p, (change << 1) ^ -(change >> 31));
    t->used = uint32_t(p - t->bytes.get());
    t->last = {start, record};
    if (t->runs % VM_STACK_MARK_EVERY == 0) t->marks.push_back({t->last, t->used});
    t->runs++;
}

bool vm_stack_table_find(const vm_stack_table *t, uint32_t pc, vm_stack_view *view)
{
    vm_stack_run run;
    if (!vm_runs_find(t, pc, VM_STACK_MARK_EVERY, &run, vm_stack_next) || run.record >= t->records.size())
        return false;
    const int32_t *w = t->words.data() + t->records[run.record];
    *view = {&t->kinds[size_t(w[0])], w[1], w[2], w[3], w + VM_STACK_HEAD};
    return true;
}

// --- The walk ---

namespace
{

uint64_t vm_unwind_word(uint64_t address)
{
    uint64_t value;
    memcpy(&value, reinterpret_cast<const void *>(uintptr_t(address)), sizeof value);
    return value;
}

uint32_t vm_unwind_u32(uint64_t address)
{
    uint32_t value;
    memcpy(&value, reinterpret_cast<const void *>(uintptr_t(address)), sizeof value);
    return value;
}

// What the store of r0 into a string slot does: the slot lets its string go.
void vm_unwind_release(uint64_t slot, uint64_t low, uint64_t base)
{
    if (slot < low || slot + 8 > base) return;
    vm_string_unref(reinterpret_cast<wstring *>(uintptr_t(vm_unwind_word(slot))));
    memset(reinterpret_cast<void *>(uintptr_t(slot)), 0, 8);
}

} // namespace

void vm_unwind_stopped_run(const byte_buffer *code, uint64_t base)
{
    if (!code || code->length <= 0) return;
    uint32_t pc = vm_pc();
    uint64_t sp = vm_state.registers[VM_R_SP];
    uint32_t length = uint32_t(code->length);
    if (pc >= length || code->data[pc] == OP_END) return; // the run ended
    const vm_stack_table *t = vm_lines_stack_table(code);
    if (!t || sp < vm_stack_base() || base > vm_stack_top()) return;
    const uint64_t low = sp;
    // Each frame lies above the one before: the walk ends within the stack.
    for (;;) {
        vm_stack_view s;
        if (!vm_stack_table_find(t, pc, &s) || s.depth < 0 || s.kind->local_size < 0) return;
        const vm_stack_kind &k = *s.kind;
        uint64_t top = sp + uint64_t(s.depth);
        if (top > base) return;
        // A native that stopped the run has already taken its arguments.
        bool native = code->data[pc] == OP_CALL_NATIVE && s.native_from >= 0;
        for (int32_t i = 0; i < s.count; i++) {
            int32_t d = s.strings[i];
            if (!(native && d > s.native_from) && d > 0 && d <= s.depth)
                vm_unwind_release(top - uint64_t(d), low, base);
        }
        if (!k.method) return;
        uint64_t return_at = top;
        uint64_t r5 = 0;
        if (k.frame) {
            r5 = top + uint64_t(k.local_size);
            if (r5 + 8 > base) return;
            for (int32_t offset : k.locals)
                if (offset < 0 && -int64_t(offset) <= k.local_size)
                    vm_unwind_release(r5 - uint64_t(-int64_t(offset)), low, base);
            return_at = r5 + 4;
        }
        if (return_at + 4 > base) return;
        uint32_t back = vm_unwind_u32(return_at);
        if (back == length || back < 8 || back > length || code->data[back - 8] != OP_CALL) return;
        pc = back - 8;
        sp = return_at + 4;
        // The caller's frame is the one this frame saved.
        vm_stack_view caller;
        if (k.frame && vm_stack_table_find(t, pc, &caller) && caller.kind->frame &&
            vm_unwind_u32(r5) != uint32_t(sp + uint64_t(caller.depth) + uint64_t(caller.kind->local_size)))
            return;
    }
}
