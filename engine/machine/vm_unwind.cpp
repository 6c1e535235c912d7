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

void vm_stack_table_truncate(vm_stack_table *t, uint32_t length)
{
    auto cut = std::lower_bound(t->runs.begin(), t->runs.end(), length,
                                [](const vm_stack_run &r, uint32_t at) { return r.start < at; });
    t->runs.erase(cut, t->runs.end());
    t->states.resize(t->runs.empty() ? 0 : t->runs.back().state + 1);
}

void vm_stack_table_add(vm_stack_table *t, uint32_t start, const vm_stack_state &state)
{
    vm_stack_table_truncate(t, start);
    if (!t->runs.empty() && t->states[t->runs.back().state] == state) return;
    t->states.push_back(state);
    t->runs.push_back({start, uint32_t(t->states.size() - 1)});
}

const vm_stack_state *vm_stack_table_find(const vm_stack_table *t, uint32_t pc)
{
    auto after = std::upper_bound(t->runs.begin(), t->runs.end(), pc,
                                  [](uint32_t at, const vm_stack_run &r) { return at < r.start; });
    return after == t->runs.begin() ? nullptr : &t->states[std::prev(after)->state];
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
        const vm_stack_state *s = vm_stack_table_find(t, pc);
        if (!s || s->depth < 0 || s->local_size < 0) return;
        uint64_t top = sp + uint64_t(s->depth);
        if (top > base) return;
        // A native that stopped the run has already taken its arguments.
        bool native = code->data[pc] == OP_CALL_NATIVE && s->native_from >= 0;
        for (int32_t d : s->strings)
            if (!(native && d > s->native_from) && d > 0 && d <= s->depth)
                vm_unwind_release(top - uint64_t(d), low, base);
        if (!s->method) return;
        uint64_t return_at = top;
        uint64_t r5 = 0;
        if (s->frame) {
            r5 = top + uint64_t(s->local_size);
            if (r5 + 8 > base) return;
            for (int32_t offset : s->locals)
                if (offset < 0 && -int64_t(offset) <= s->local_size)
                    vm_unwind_release(r5 - uint64_t(-int64_t(offset)), low, base);
            return_at = r5 + 4;
        }
        if (return_at + 4 > base) return;
        uint32_t back = vm_unwind_u32(return_at);
        if (back == length || back < 8 || back > length || code->data[back - 8] != OP_CALL) return;
        pc = back - 8;
        sp = return_at + 4;
        // The caller's frame is the one this frame saved.
        if (s->frame) {
            const vm_stack_state *caller = vm_stack_table_find(t, pc);
            if (caller && caller->frame &&
                vm_unwind_u32(r5) != uint32_t(sp + uint64_t(caller->depth) + uint64_t(caller->local_size)))
                return;
        }
    }
}
