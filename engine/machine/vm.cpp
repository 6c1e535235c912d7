// Machine state of the virtual machine: registers, the value stack, string
// holds, saving around handler runs, handler entry and the string
// references of code buffers.
#include "engine/machine/vm.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/machine/opcodes.h"
#include "engine/machine/vm_lines.h"
#include "engine/machine/vm_unwind.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

vm_machine vm_state;
vm_hook_table vm_hooks;
alignas(VM_STACK_BLOCK) uint8_t vm_stack_block[VM_STACK_BLOCK];

namespace
{

alignas(16) uint8_t vm_static_areas[2][VM_STATIC_AREA_SIZE];

uint64_t vm_address(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

uint64_t vm_static_area(int32_t which)
{
    return vm_address(vm_static_areas[which == 2 ? 1 : 0]);
}

// --- Stack ---

bool vm_push_bytes(const void *value, int32_t size)
{
    uint64_t sp = vm_state.registers[VM_R_SP];
    if (sp > vm_stack_top() || sp < vm_stack_base() + uint64_t(size)) {
        vm_state.stack_fault = VM_STACK_OVERFLOW;
        return false;
    }
    sp -= uint64_t(size);
    memcpy(reinterpret_cast<void *>(uintptr_t(sp)), value, size_t(size));
    vm_state.registers[VM_R_SP] = sp;
    return true;
}

bool vm_pop_bytes(void *value, int32_t size)
{
    uint64_t sp = vm_state.registers[VM_R_SP];
    if (sp < vm_stack_base() || sp > vm_stack_top() - uint64_t(size)) {
        vm_state.stack_fault = VM_STACK_UNDERFLOW;
        memset(value, 0, size_t(size));
        return false;
    }
    memcpy(value, reinterpret_cast<const void *>(uintptr_t(sp)), size_t(size));
    vm_state.registers[VM_R_SP] = sp + uint64_t(size);
    return true;
}

// --- Native calls ---

namespace
{

// Bytes the arguments of a method with a fixed parameter list take on the
// stack, the receiver included; -1 when a parameter's width depends on its
// argument (a parameter of no type).
int32_t vm_argument_bytes(const method_descriptor *m)
{
    int32_t bytes = type_size(m->self_type);
    for (int32_t i = 0; i < m->param_count; i++) {
        type_id t = m->param_types[i];
        if (t == TYPE_NONE || t == TYPE_UNKNOWN) return -1;
        bytes += type_size(t);
    }
    return bytes;
}

uint64_t vm_stack_word(uint64_t at)
{
    uint64_t v;
    memcpy(&v, reinterpret_cast<const void *>(uintptr_t(at)), sizeof v);
    return v;
}

wstring *vm_stack_string(uint64_t at)
{
    return reinterpret_cast<wstring *>(uintptr_t(vm_stack_word(at)));
}

// The method's call layout, worked out again once the class registry
// changed (an ARRAY type named later).
const method_call_layout &vm_layout_of(const method_descriptor *m)
{
    method_call_layout &l = m->layout;
    if (l.generation == classes_generation() && l.generation != 0) return l;
    l.any_array = type_is_array(m->self_type);
    l.object_count = 0;
    if (m->param_count < 0) {
        l.receiver_below = 4; // the count of the extra arguments
    } else {
        int32_t bytes = vm_argument_bytes(m);
        l.receiver_below = bytes < 0 ? -1 : bytes - type_size(m->self_type);
        int32_t below = 0;
        for (int32_t i = 0; i < m->param_count && bytes >= 0; i++) {
            below += type_size(m->param_types[i]);
            if (type_kind(m->param_types[i]) != KIND_OBJECT) continue;
            if (l.object_count < 0 || l.object_count == METHOD_LAYOUT_OBJECTS) {
                l.object_count = -1;
                continue;
            }
            l.object_below[l.object_count++] = int16_t(below);
        }
    }
    l.generation = classes_generation();
    return l;
}

// The receiver's place on the stack (above sp), or 0 when the arguments the
// method expects are not all there.
uint64_t vm_receiver_at(const method_call_layout &l)
{
    uint64_t sp = vm_state.registers[VM_R_SP];
    if (sp < vm_stack_base() || sp > vm_stack_top() || l.receiver_below < 0) return 0;
    uint64_t at = sp + uint64_t(l.receiver_below);
    return at + 8 <= vm_stack_top() ? at : 0;
}

// Drops the arguments of a call that does not run (the strings pushed for
// it release their references) and pushes zero results.
void vm_skip_native(const method_descriptor *m, uint64_t receiver_at)
{
    uint64_t sp = vm_state.registers[VM_R_SP];
    uint64_t end = receiver_at + 8;
    if (m->param_count < 0) {
        int32_t count = 0;
        memcpy(&count, reinterpret_cast<const void *>(uintptr_t(sp)), sizeof count);
        type_id t = m->param_types[0];
        uint64_t room = (vm_stack_top() - end) / uint64_t(std::max(type_size(t), 1));
        uint64_t extra = count > 0 ? std::min(uint64_t(count), room) : 0;
        if (type_kind(t) == KIND_STRING)
            for (uint64_t i = 0; i < extra; i++) vm_string_unref(vm_stack_string(end + i * 8));
        end += extra * uint64_t(type_size(t));
    } else {
        uint64_t at = receiver_at;
        for (int32_t i = 0; i < m->param_count; i++) {
            type_id t = m->param_types[i];
            at -= uint64_t(type_size(t));
            if (type_kind(t) == KIND_STRING) vm_string_unref(vm_stack_string(at));
        }
    }
    vm_state.registers[VM_R_SP] = end;
    const uint64_t zero = 0;
    for (int32_t i = 0; i < m->result_count; i++)
        if (int32_t size = type_size(m->result_types[i])) vm_push_bytes(&zero, size);
}

// Object arguments that name destroyed objects become null, so that no
// native keeps or follows a reference to one.
void vm_forget_destroyed_arguments(const method_descriptor *m, const method_call_layout &l,
                                   uint64_t receiver_at)
{
    auto forget = [](uint64_t at) {
        auto *o = reinterpret_cast<object_header *>(uintptr_t(vm_stack_word(at)));
        if (o && !object_is_live(o)) memset(reinterpret_cast<void *>(uintptr_t(at)), 0, 8);
    };
    if (m->param_count < 0) {
        if (type_kind(m->param_types[0]) != KIND_OBJECT) return;
        int32_t count = 0;
        memcpy(&count, reinterpret_cast<const void *>(uintptr_t(vm_state.registers[VM_R_SP])), sizeof count);
        uint64_t end = receiver_at + 8;
        for (int64_t i = 0; i < count && end + uint64_t(i + 1) * 8 <= vm_stack_top(); i++)
            forget(end + uint64_t(i) * 8);
        return;
    }
    if (l.object_count >= 0) {
        for (int32_t i = 0; i < l.object_count; i++) forget(receiver_at - uint64_t(l.object_below[i]));
        return;
    }
    uint64_t at = receiver_at;
    for (int32_t i = 0; i < m->param_count; i++) {
        type_id t = m->param_types[i];
        at -= uint64_t(type_size(t));
        if (type_kind(t) == KIND_OBJECT) forget(at);
    }
}

// True when the native serves the receiver's class: the class of the
// method's registration or one derived from it, or, for a native that
// several classes register alike, any class along the receiver's chain
// that registered it.
bool vm_receiver_fits(const object_header *receiver, const method_descriptor *m, const method_call_layout &l,
                      native_function native)
{
    if (l.any_array || object_is_a(receiver, m->self_type)) return true;
    for (const class_record *c = receiver->cls; c; c = c->parent)
        for (const method_descriptor *own = c->methods; own; own = own->next)
            if (own->native == native) return true;
    return false;
}

} // namespace

const method_descriptor *vm_native_method(native_function native)
{
    const method_descriptor *m = class_method_of_native(native);
    if (!m || m->self_type == TYPE_NONE || !class_is_object_type(m->self_type)) return nullptr;
    // The receiver is found only where every argument has its own width.
    bool placed = m->param_count < 0 ? m->param_types[0] != TYPE_NONE && m->param_types[0] != TYPE_UNKNOWN
                                     : vm_argument_bytes(m) >= 0;
    return placed ? m : nullptr;
}

void vm_call_native_checked(native_function native, const method_descriptor *m)
{
    const method_call_layout &l = vm_layout_of(m);
    uint64_t at = vm_receiver_at(l);
    auto *receiver = at ? reinterpret_cast<object_header *>(uintptr_t(vm_stack_word(at))) : nullptr;
    if (at && m->takes_value && receiver && !object_in_object_memory(receiver)) {
        native();
        object_release_unreached();
        return;
    }
    if (at && !object_is_live(receiver)) {
        if (!m->takes_null) {
            vm_skip_native(m, at);
            return;
        }
        const uint64_t none = 0;
        memcpy(reinterpret_cast<void *>(uintptr_t(at)), &none, sizeof none);
    } else if (at && !vm_receiver_fits(receiver, m, l, native)) {
        // An object reached a variable of a derived class (an assignment
        // from a base class variable): its fields are not the ones the
        // native would read.
        log_printf("error: Runtime type mismatch\n");
        vm_skip_native(m, at);
        return;
    }
    if (at) vm_forget_destroyed_arguments(m, l, at);
    native();
    object_release_unreached();
}

// --- Registers and holds ---

void vm_set_clock(uint32_t ms)
{
    memcpy(&vm_state.registers[VM_R_CLOCK], &ms, sizeof ms);
}

void vm_string_ref(wstring *s)
{
    if (s) s->refcount++;
}

void vm_string_unref(wstring *s)
{
    if (!s) return;
    if (s->refcount <= 1)
        wstring_free(s);
    else
        s->refcount--;
}

// The new reference is taken before the old one is dropped, so holding the
// string the slot already has never frees it.
void vm_hold_string(int32_t reg)
{
    wstring *s = reinterpret_cast<wstring *>(uintptr_t(vm_state.registers[reg]));
    wstring *old = vm_state.holds[reg];
    vm_string_ref(s);
    vm_state.holds[reg] = s;
    vm_state.held_count += int32_t(s != nullptr) - int32_t(old != nullptr);
    vm_string_unref(old);
}

void vm_release_string(int32_t reg)
{
    wstring *s = vm_state.holds[reg];
    if (!s) return;
    vm_state.holds[reg] = nullptr;
    vm_state.held_count--;
    vm_string_unref(s);
}

void vm_set_string_register(int32_t reg, wstring *s)
{
    vm_state.registers[reg] = vm_address(s);
    vm_hold_string(reg);
}

namespace
{

void vm_release_all_holds()
{
    if (vm_state.held_count == 0) return;
    for (int32_t r = 0; r < VM_REGISTER_COUNT && vm_state.held_count != 0; r++) vm_release_string(r);
}

} // namespace

void vm_reset()
{
    vm_release_all_holds();
    vm_set_pc(0);
    vm_state.registers[VM_R_ZERO] = 0;
    vm_state.registers[VM_R_FRAME] = vm_stack_top();
    vm_state.registers[VM_R_SP] = vm_stack_top();
    vm_state.registers[VM_R_STATIC1] = vm_static_area(1);
    vm_state.registers[VM_R_STATIC2] = vm_static_area(2);
    vm_state.stack_fault = VM_STACK_OK;
}

namespace
{

typedef uint64_t vm_pair __attribute__((vector_size(16), may_alias, aligned(8)));

// The first `count` registers (a multiple of 8) copied as plain 16-byte
// moves, four a round: a memcpy of these sizes becomes a string
// instruction that is slow to start.
inline void vm_copy_registers(uint64_t *to, const uint64_t *from, int32_t count)
{
    for (int32_t i = 0; i < count; i += 8) {
        auto *t = reinterpret_cast<vm_pair *>(to + i);
        const auto *f = reinterpret_cast<const vm_pair *>(from + i);
        t[0] = f[0];
        t[1] = f[1];
        t[2] = f[2];
        t[3] = f[3];
    }
}

// --- Registers a run may write ---
//
// A handler run puts back the registers its code may write. The code
// generator hands out the lowest free temporaries, so code names few of
// them, and what a run writes lies below the highest register any
// instruction of its buffer names: a native it calls moves r7 alone, and a
// run a native starts puts back its own. So each code buffer keeps that
// bound, decoding what was appended since it was last asked, with a copy of
// the bytes decoded; it is begun again when the buffer is cut or freed, and
// when its bytes no longer match the copy (checked whole when the storage
// moved, else at the entry, as the translation checks its own copy).
struct vm_register_reach {
    const uint8_t *data = nullptr;
    int32_t capacity = 0;
    std::vector<uint8_t> bytes;    // the bytes decoded, from the start
    int32_t top = VM_R_FIRST_TEMP; // registers [0, top) may be written, a multiple of 8
};
std::unordered_map<const byte_buffer *, vm_register_reach> vm_reaches;
const byte_buffer *vm_last_reach_code;
vm_register_reach *vm_last_reach;

void vm_forget_reach(const byte_buffer *code)
{
    if (vm_last_reach_code == code) {
        vm_last_reach_code = nullptr;
        vm_last_reach = nullptr;
    }
    vm_reaches.erase(code);
}

// Whether n bytes (at most 12) agree: an instruction's, in two words where
// they are that long.
bool vm_same_bytes(const uint8_t *a, const uint8_t *b, int32_t n)
{
    if (n < 8) return memcmp(a, b, size_t(n)) == 0;
    uint64_t x, y, u = 0, v = 0;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    memcpy(&u, a + n - 8, 8);
    memcpy(&v, b + n - 8, 8);
    return x == y && u == v;
}

// The count of registers [0, count) a run of the code from entry may write.
int32_t vm_registers_written(const byte_buffer *code, int32_t entry)
{
    vm_register_reach *reach = code == vm_last_reach_code ? vm_last_reach : nullptr;
    if (!reach) {
        reach = &vm_reaches[code];
        vm_last_reach_code = code;
        vm_last_reach = reach;
    }
    auto scanned = int32_t(reach->bytes.size());
    bool same = code->length >= scanned;
    if (same && scanned > 0 && (code->data != reach->data || code->capacity != reach->capacity))
        same = memcmp(code->data, reach->bytes.data(), size_t(scanned)) == 0;
    else if (same && entry < scanned)
        same = vm_same_bytes(code->data + entry, reach->bytes.data() + entry,
                             std::min(scanned - entry, OP_MAX_LENGTH));
    if (!same) {
        *reach = vm_register_reach{};
        scanned = 0;
    }
    reach->data = code->data;
    reach->capacity = code->capacity;
    if (scanned == code->length) return reach->top;
    int32_t top = reach->top;
    opcode_instruction ins;
    for (int32_t pc = scanned; pc < code->length && top < VM_REGISTER_COUNT;) {
        int32_t n = opcode_decode(code->data, code->length, pc, &ins);
        if (n <= 0) {
            top = VM_REGISTER_COUNT; // bytes that do not decode: no bound
            break;
        }
        int32_t named = std::max({ins.a, ins.op == OP_INDEX ? uint8_t(0) : ins.b, ins.time_reg});
        top = std::max(top, (named + 8) & ~7);
        pc += n;
    }
    reach->top = top;
    reach->bytes.insert(reach->bytes.end(), code->data + scanned, code->data + code->length);
    return top;
}

// The bodies of vm_save_state and vm_restore_state, inlined into the
// handler runs, which save the first `count` registers.
[[gnu::always_inline]] inline void vm_save(vm_saved_state *saved, int32_t count = VM_REGISTER_COUNT)
{
    vm_copy_registers(saved->registers, vm_state.registers, count);
    saved->held_count = vm_state.held_count;
    if (saved->held_count != 0) {
        memcpy(saved->holds, vm_state.holds, sizeof saved->holds);
        memset(vm_state.holds, 0, sizeof vm_state.holds);
        vm_state.held_count = 0;
    }
    saved->code = vm_state.code;
}

[[gnu::always_inline]] inline void vm_restore(const vm_saved_state *saved, int32_t count = VM_REGISTER_COUNT)
{
    vm_release_all_holds();
    vm_copy_registers(vm_state.registers, saved->registers, count);
    if (saved->held_count != 0) {
        memcpy(vm_state.holds, saved->holds, sizeof vm_state.holds);
        vm_state.held_count = saved->held_count;
    }
    vm_state.code = saved->code;
    vm_state.stack_fault = VM_STACK_OK;
}

} // namespace

void vm_save_state(vm_saved_state *saved)
{
    vm_save(saved);
}

void vm_restore_state(const vm_saved_state *saved)
{
    vm_restore(saved);
}

// --- Entering compiled code ---

void vm_set_program_code(byte_buffer *code)
{
    vm_state.program = code;
}

// --- Frames of timed blocks ---

struct vm_frame_copy {
    uint32_t layout;
    std::vector<uint8_t> bytes; // the frame from r5 - below on
    vm_frame_copy *previous, *next;
};

namespace
{

struct vm_frame_layout_record {
    int32_t below, above;
    std::vector<vm_frame_reference> references;
};
std::vector<vm_frame_layout_record> vm_frame_layouts; // id - 1
vm_frame_copy *vm_frames;                             // every copy not yet released

template <typename T>
T vm_load_word(uint64_t address)
{
    T value;
    memcpy(&value, reinterpret_cast<const void *>(uintptr_t(address)), sizeof value);
    return value;
}

template <typename T>
T vm_frame_word(const vm_frame_copy *frame, const vm_frame_layout_record &l, const vm_frame_reference &r)
{
    T value;
    memcpy(&value, frame->bytes.data() + (l.below + r.offset), sizeof value);
    return value;
}

} // namespace

uint32_t vm_frame_layout(int32_t below, int32_t above, const vm_frame_reference *references, int32_t count)
{
    if (below < 0 || above < 0 || int64_t(below) + above > VM_STACK_SIZE || count < 0 ||
        (count && !references))
        return 0;
    vm_frame_layout_record l{below, above, {}};
    for (int32_t i = 0; i < count; i++) {
        const vm_frame_reference &r = references[i];
        if (r.offset < -below || int64_t(r.offset) + 8 > above ||
            (r.kind != KIND_STRING && r.kind != KIND_OBJECT))
            return 0;
        l.references.push_back(r);
    }
    auto same = [&](const vm_frame_layout_record &o) {
        return o.below == l.below && o.above == l.above && o.references.size() == l.references.size() &&
               std::equal(o.references.begin(), o.references.end(), l.references.begin(),
                          [](const vm_frame_reference &a, const vm_frame_reference &b) {
                              return a.offset == b.offset && a.kind == b.kind;
                          });
    };
    auto found = std::find_if(vm_frame_layouts.begin(), vm_frame_layouts.end(), same);
    if (found != vm_frame_layouts.end()) return uint32_t(found - vm_frame_layouts.begin()) + 1;
    vm_frame_layouts.push_back(std::move(l));
    return uint32_t(vm_frame_layouts.size());
}

vm_frame_copy *vm_frame_capture(uint32_t layout)
{
    if (layout == 0 || layout > vm_frame_layouts.size()) return nullptr;
    const vm_frame_layout_record &l = vm_frame_layouts[layout - 1];
    uint64_t r5 = vm_state.registers[VM_R_FRAME];
    if (r5 < vm_stack_base() + uint64_t(l.below) || r5 > vm_stack_top() - uint64_t(l.above)) return nullptr;
    auto *frame = new vm_frame_copy{layout, {}, nullptr, vm_frames};
    const auto *from = reinterpret_cast<const uint8_t *>(uintptr_t(r5 - uint64_t(l.below)));
    frame->bytes.assign(from, from + (l.below + l.above));
    for (const vm_frame_reference &r : l.references)
        if (r.kind == KIND_STRING) vm_string_ref(vm_frame_word<wstring *>(frame, l, r));
    if (vm_frames) vm_frames->previous = frame;
    vm_frames = frame;
    return frame;
}

void vm_frame_release(vm_frame_copy *frame)
{
    if (!frame) return;
    const vm_frame_layout_record &l = vm_frame_layouts[frame->layout - 1];
    for (const vm_frame_reference &r : l.references)
        if (r.kind == KIND_STRING) vm_string_unref(vm_frame_word<wstring *>(frame, l, r));
    if (frame->previous)
        frame->previous->next = frame->next;
    else
        vm_frames = frame->next;
    if (frame->next) frame->next->previous = frame->previous;
    delete frame;
}

namespace
{

// Clears the object slots of every frame copy that name released objects.
void vm_frames_forget_objects(const uint64_t *released, size_t count)
{
    for (vm_frame_copy *frame = vm_frames; frame; frame = frame->next) {
        const vm_frame_layout_record &l = vm_frame_layouts[frame->layout - 1];
        for (const vm_frame_reference &r : l.references)
            if (r.kind == KIND_OBJECT &&
                std::binary_search(released, released + count, vm_frame_word<uint64_t>(frame, l, r)))
                memset(frame->bytes.data() + (l.below + r.offset), 0, 8);
    }
}

// Lays the frame's bytes on the stack and sets r5 on them; false (with a
// stack fault) when they do not fit. The string slots laid out take a
// reference each, since stores into them release what they held (the
// copy keeps its own); vm_drop_frame lets them go after the run.
bool vm_push_frame(const vm_frame_copy *frame)
{
    const vm_frame_layout_record &l = vm_frame_layouts[frame->layout - 1];
    uint64_t size = frame->bytes.size();
    uint64_t sp = vm_state.registers[VM_R_SP];
    if (sp > vm_stack_top() || sp < vm_stack_base() + size) {
        vm_state.stack_fault = VM_STACK_OVERFLOW;
        return false;
    }
    sp -= size;
    memcpy(reinterpret_cast<void *>(uintptr_t(sp)), frame->bytes.data(), size_t(size));
    vm_state.registers[VM_R_SP] = sp;
    vm_state.registers[VM_R_FRAME] = sp + uint64_t(l.below);
    for (const vm_frame_reference &r : l.references)
        if (r.kind == KIND_STRING) vm_string_ref(vm_load_word<wstring *>(sp + uint64_t(l.below + r.offset)));
    return true;
}

// Releases the string slots of a frame vm_push_frame laid out at r5.
void vm_drop_frame(const vm_frame_copy *frame, uint64_t r5)
{
    const vm_frame_layout_record &l = vm_frame_layouts[frame->layout - 1];
    for (const vm_frame_reference &r : l.references) {
        if (r.kind != KIND_STRING) continue;
        uint64_t slot = r5 + uint64_t(int64_t(r.offset));
        vm_string_unref(vm_load_word<wstring *>(slot));
        memset(reinterpret_cast<void *>(uintptr_t(slot)), 0, 8);
    }
}

void vm_run_entry(byte_buffer *code, int32_t entry, object_header *object, bool with_object,
                  const vm_frame_copy *frame)
{
    if (!code || entry < 0 || entry >= code->length) return;
    object_hold_releases_for_run();
    int32_t written = vm_registers_written(code, entry);
    vm_saved_state saved;
    vm_save(&saved, written);
    bool framed = frame && vm_push_frame(frame);
    uint64_t frame_r5 = vm_state.registers[VM_R_FRAME];
    if (with_object) vm_push_object(object);
    vm_push_uint32(uint32_t(code->length));
    if (vm_state.stack_fault) {
        char where[VM_LINES_WHERE_SIZE];
        log_printf("error: @%08x Stack overflow%s\n", uint32_t(entry),
                   vm_lines_where(code, uint32_t(entry), where, sizeof where));
    } else {
        uint64_t base = vm_state.registers[VM_R_SP];
        vm_set_pc(uint32_t(entry));
        vm_run_steps(code, int64_t(code->length) - entry);
        // A run an error stopped lets go of what its frames hold.
        vm_unwind_stopped_run(code, base);
    }
    if (framed) vm_drop_frame(frame, frame_r5);
    vm_restore(&saved, written);
    object_release_held_by_run();
}

} // namespace

void vm_run_code(byte_buffer *code, int32_t entry, object_header *object, bool with_object)
{
    vm_run_entry(code, entry, object, with_object, nullptr);
}

void vm_run_code_in_frame(byte_buffer *code, int32_t entry, const vm_frame_copy *frame)
{
    vm_run_entry(code, entry, nullptr, false, frame);
}

namespace
{

void vm_run_handler_code(const syntax_node *handler, object_header *object, bool with_object)
{
    if (!handler || !handler->symbol || handler->symbol->code_offset <= 0) return;
    vm_run_code(vm_state.program, handler->symbol->code_offset, object, with_object);
}

} // namespace

void vm_run_block(const syntax_node *handler)
{
    vm_run_handler_code(handler, nullptr, false);
}

void vm_run_handler(const syntax_node *handler, object_header *object)
{
    vm_run_handler_code(handler, object, true);
}

void vm_send(const class_record *cls, int32_t slot_id)
{
    if (!cls) return;
    vm_send(cls->parent, slot_id);
    for (const script_handler_binding *b = cls->handler_bindings; b; b = b->next)
        if (b->slot_id == slot_id) vm_run_block(b->handler);
}

void vm_main_begin()
{
    object_hold_releases_for_run();
}

void vm_main_end()
{
    vm_unwind_stopped_run(vm_state.code, vm_stack_top());
    vm_state.registers[VM_R_FRAME] = vm_stack_top();
    vm_state.registers[VM_R_SP] = vm_stack_top();
    vm_state.stack_fault = VM_STACK_OK;
    object_release_held_by_run();
}

// --- Released objects ---

namespace
{

// What the variables declared in a static area make of each of its bytes.
enum : uint8_t {
    VM_SLOT_UNUSED,
    VM_SLOT_REFERENCE,      // first byte of an object reference
    VM_SLOT_REFERENCE_REST, // the other seven bytes of one
    VM_SLOT_OTHER,          // a value of another type, or references that overlap
};

void vm_mark_static_slot(uint8_t *map, const symbol_record *s)
{
    int32_t size = type_size(s->type);
    if (size <= 0 || s->offset < 0 || s->offset > VM_STATIC_AREA_SIZE - size) return;
    bool reference = type_kind(s->type) == KIND_OBJECT && size == 8;
    for (int32_t i = 0; i < size; i++) {
        uint8_t is = !reference ? VM_SLOT_OTHER : i == 0 ? VM_SLOT_REFERENCE : VM_SLOT_REFERENCE_REST;
        uint8_t &was = map[s->offset + i];
        was = was == VM_SLOT_UNUSED || was == is ? is : uint8_t(VM_SLOT_OTHER);
    }
}

} // namespace

// Slots of static area 2 are used again by later bodies, and a later
// compile may start area 1 afresh, so every variable symbol still known
// counts: a slot is cleared only when all the variables on it agree that it
// holds an object reference.
void vm_forget_objects(const uint64_t *released, size_t count)
{
    if (!released || count == 0) return;
    vm_frames_forget_objects(released, count);
    std::vector<uint8_t> map(2 * size_t(VM_STATIC_AREA_SIZE), VM_SLOT_UNUSED);
    for (int32_t id = 0; id < atom_count(); id++) {
        const atom_record *a = atom_record_of(id);
        for (const symbol_record *s = a ? a->symbols : nullptr; s; s = s->next_of_same_name) {
            if (s->kind != SYMBOL_VARIABLE) continue;
            if (s->base == SYMBOL_BASE_STATIC_1)
                vm_mark_static_slot(map.data(), s);
            else if (s->base == SYMBOL_BASE_STATIC_2)
                vm_mark_static_slot(map.data() + VM_STATIC_AREA_SIZE, s);
        }
    }
    for (int32_t area = 0; area < 2; area++) {
        const uint8_t *marks = map.data() + size_t(area) * VM_STATIC_AREA_SIZE;
        uint8_t *bytes = vm_static_areas[area];
        for (int32_t at = 0; at + 8 <= VM_STATIC_AREA_SIZE; at++) {
            if (marks[at] != VM_SLOT_REFERENCE) continue;
            if (std::any_of(marks + at + 1, marks + at + 8,
                            [](uint8_t m) { return m != VM_SLOT_REFERENCE_REST; }))
                continue;
            uint64_t word;
            memcpy(&word, bytes + at, sizeof word);
            if (std::binary_search(released, released + count, word)) memset(bytes + at, 0, sizeof word);
        }
    }
}

void vm_each_script_span(void (*f)(const uint8_t *bytes, size_t size, void *context), void *context)
{
    f(reinterpret_cast<const uint8_t *>(vm_state.registers), sizeof vm_state.registers, context);
    // The stack below r7 names nothing live, but it is small, and r7 may be
    // kept elsewhere while a handler runs.
    f(vm_stack_block, size_t(VM_STACK_SIZE), context);
    for (const uint8_t *area : vm_static_areas) f(area, size_t(VM_STATIC_AREA_SIZE), context);
    for (const vm_frame_copy *frame = vm_frames; frame; frame = frame->next)
        f(frame->bytes.data(), frame->bytes.size(), context);
}

// --- Code buffers ---

void vm_code_hold_string(wstring *s)
{
    vm_string_ref(s);
}

void vm_code_truncate(byte_buffer *code, int32_t length)
{
    if (!code || length < 0 || length >= code->length) return;
    opcode_instruction ins;
    for (int32_t pc = length; pc < code->length;) {
        int32_t n = opcode_decode(code->data, code->length, pc, &ins);
        if (n <= 0) break;
        if (opcode_format_of(ins.op) == OPF_IMM && ins.type == KIND_STRING)
            vm_string_unref(reinterpret_cast<wstring *>(uintptr_t(ins.imm)));
        pc += n;
    }
    vm_translation_truncate(code, length);
    vm_forget_reach(code);
    vm_lines_truncate(code, length);
    code->length = length;
    buffer_terminate(code);
}

void vm_code_free(byte_buffer *code)
{
    if (!code) return;
    vm_code_truncate(code, 0);
    vm_translation_free(code);
    vm_forget_reach(code);
    vm_lines_free(code);
    if (vm_state.program == code) vm_state.program = nullptr;
    if (vm_state.code == code) vm_state.code = nullptr;
    buffer_free(code);
}
