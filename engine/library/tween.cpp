// Tweens. Setters and on_set handlers run while the node list is walked and
// may start, cancel or clear tweens or destroy objects; nodes are therefore
// only marked dead during an update and unlinked once it is over, and a
// reached target is taken off its node before anything is told.
#include "engine/library/tween.h"

#include "engine/machine/events.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <cmath>
#include <cstring>

// Moves fields of objects towards target values as the clock advances. A field, known by object
// and offset, has one live node with a queue of targets in order of due time. The script entry
// points pack a value into a 64-bit payload and pass through tween_start to tween_add, which
// queues it; tween_update then walks the nodes, writes the fields and reports property changes.
// tween_init connects this to the machine and to object destruction.
uint32_t (*tween_tick_delta_hook)();

namespace
{

block_pool *tween_node_pool;
block_pool *tween_target_pool;
tween_node *tween_list;
int32_t tween_updating; // nesting depth of tween_update

// The table is indexed by kind, so it must follow the order of the KIND_ constants. A width of 0
// makes tween_add refuse the kind.
int32_t tween_width(int32_t kind)
{
    static const int32_t widths[] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 8};
    return kind >= KIND_INT8 && kind <= KIND_STRING ? widths[kind] : 0;
}

uint8_t *tween_field(const tween_node *node)
{
    return static_cast<uint8_t *>(node->object) + node->offset;
}

// The kind must be the one the target was queued with, since it decides whether value is a string
// reference or plain bits.
void tween_release_target(int32_t kind, tween_target *target)
{
    if (kind == KIND_STRING) vm_string_unref(reinterpret_cast<wstring *>(uintptr_t(target->value)));
    pool_free(tween_target_pool, target);
}

void tween_drop_targets(tween_node *node)
{
    for (tween_target *t = node->targets; t;) {
        tween_target *next = t->next;
        tween_release_target(node->kind, t);
        t = next;
    }
    node->targets = nullptr;
}

// Each target starts when the one before it is due: dues 100 and 250 give starts 0 and 100.
void tween_restart_times(tween_node *node)
{
    uint32_t start = 0;
    for (tween_target *t = node->targets; t; t = t->next) {
        t->start = start;
        start = t->due;
    }
}

// The node stays linked, so a walk standing on it can still follow next.
void tween_kill(tween_node *node)
{
    tween_drop_targets(node);
    node->object = nullptr;
    node->dead = true;
}

// Unlinks and frees the dead nodes (never while an update walks the list).
void tween_sweep()
{
    // A nested update leaves the count above zero, so only the outermost one frees nodes.
    if (tween_updating) return;
    for (tween_node **place = &tween_list; *place;) {
        tween_node *n = *place;
        if (n->dead) {
            *place = n->next;
            pool_free(tween_node_pool, n);
        } else {
            place = &n->next;
        }
    }
}

tween_node *tween_find(const void *object, int32_t offset)
{
    for (tween_node *n = tween_list; n; n = n->next)
        if (!n->dead && n->object == object && n->offset == offset) return n;
    return nullptr;
}

void tween_forget_object(object_header *object)
{
    for (tween_node *n = tween_list; n; n = n->next)
        if (!n->dead && n->object == object) tween_kill(n);
    tween_sweep();
}

// True when the field's bytes touch the machine's value stack.
bool tween_on_stack(const void *object, int32_t offset, int32_t width)
{
    // Both ranges are half open. With a stack from 1000 to 1100, 8 bytes at 996 end at 1004 and
    // count as on it; 8 bytes at 992 end at 1000 and do not.
    uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(object)) + uint64_t(int64_t(offset));
    return address < vm_stack_top() && address + uint64_t(width) > vm_stack_base();
}

double tween_as_real(uint64_t payload, int32_t kind)
{
    uint64_t real = 0;
    convert_value(&real, KIND_REAL64, payload, kind);
    double d;
    memcpy(&d, &real, sizeof d);
    return d;
}

// The real value at the kind's width, integers truncated towards zero (the
// unsigned 64-bit kind as unsigned).
uint64_t tween_from_real(double value, int32_t kind)
{
    uint64_t out = 0;
    if (kind == KIND_REAL32) {
        float f = float(value);
        memcpy(&out, &f, sizeof f);
    } else if (kind == KIND_REAL64) {
        memcpy(&out, &value, sizeof value);
    } else if (kind == KIND_UINT64 && value >= 9223372036854775808.0 && value < 18446744073709551616.0) {
        // The upper half of the unsigned range does not fit int64_t, so 2^63 is taken off before
        // the cast and added back as an integer.
        out = uint64_t(value - 9223372036854775808.0) + (uint64_t(1) << 63);
    } else {
        out = uint64_t(type_real_to_int64(value));
    }
    return out;
}

void tween_write(tween_node *node, uint64_t value)
{
    // Copies the first bytes of the payload, so a narrow integer relies on its low-order bytes
    // coming first in memory.
    memcpy(tween_field(node), &value, size_t(tween_width(node->kind)));
}

uint64_t tween_read(const tween_node *node)
{
    // Bytes beyond the width stay zero: an int8 of -1 reads as 0xFF, and the kind is needed to get
    // its sign back.
    uint64_t value = 0;
    memcpy(&value, tween_field(node), size_t(tween_width(node->kind)));
    return value;
}

// The reached target's value goes into the field exactly; a string field
// takes over the target's string and lets its old one go.
void tween_reach(tween_node *node, tween_target *target)
{
    if (node->kind == KIND_STRING) {
        wstring *old = reinterpret_cast<wstring *>(uintptr_t(tween_read(node)));
        // The new string is in place before the old one is let go, so the field never points to a
        // released string. The target is freed directly because tween_release_target would drop
        // the reference the field now owns.
        tween_write(node, target->value);
        pool_free(tween_target_pool, target);
        vm_string_unref(old);
    } else {
        tween_write(node, target->value);
        pool_free(tween_target_pool, target);
    }
}

void tween_step(tween_node *node, const tween_target *target, uint32_t now)
{
    // With no hook, or a delta of 0, the division gives infinity and the field keeps its value
    // until the target is due.
    double delta = tween_tick_delta_hook ? double(tween_tick_delta_hook()) : 0.0;
    double frames = double(target->due - now) / delta;
    // The remaining distance is shared over the frames left plus the one that reaches the target.
    // From 0 to 30 with due 100 and delta 10, time 80 gives b = 3 and writes 10, time 90 gives b =
    // 2 and writes 20, and time 100 writes 30 exactly.
    double b = frames + 1.0;
    double current = tween_as_real(tween_read(node), node->kind);
    double goal = tween_as_real(target->value, node->kind);
    tween_write(node, tween_from_real(current - (current - goal) / b, node->kind));
}

void tween_notify(tween_node *node)
{
    if (node->property && !node->dead)
        object_property_written(static_cast<object_header *>(node->object), node->offset);
}

// The object of a TWEEN or SET_AT and the field's offset and property.
bool tween_resolve(int32_t reg, int32_t k, int32_t kind, void **object, int32_t *offset,
                   property_descriptor **property)
{
    if (reg < 0 || reg >= VM_REGISTER_COUNT) return false;
    *object = reinterpret_cast<void *>(uintptr_t(vm_state.registers[reg]));
    *offset = k;
    *property = nullptr;
    if (!*object) return false;
    // Here k is a plain byte offset, and with no property nothing is told of the writes. Otherwise
    // k is a property name to look up.
    if (reg != VM_R_SELF || k == 0) return true;
    auto *o = static_cast<object_header *>(*object);
    property_descriptor *p = find_property(k, o->type_id);
    // A field of another width would be written past its bytes.
    if (!p || type_kind(p->value_type) != kind) return false;
    *offset = p->offset;
    *property = p;
    return true;
}

void tween_start(int32_t reg, int32_t k, int32_t kind, uint64_t value, uint32_t due, int32_t mode)
{
    void *object;
    int32_t offset;
    property_descriptor *property;
    if (tween_resolve(reg, k, kind, &object, &offset, &property))
        tween_add(object, offset, property, reg, kind, value, due, mode);
}

template <typename T>
uint64_t tween_bits(T value)
{
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof value);
    return bits;
}

} // namespace

void tween_init()
{
    if (!tween_node_pool) tween_node_pool = pool_create(int32_t(sizeof(tween_node)));
    vm_hooks.tween_start = tween_start;
    // Without this hook, nodes would go on writing through pointers to destroyed objects.
    object_add_destroy_hook(tween_forget_object);
}

void tween_add(void *object, int32_t offset, property_descriptor *property, int32_t reg, int32_t kind,
               uint64_t value, uint32_t due, int32_t mode)
{
    int32_t width = tween_width(kind);
    if (!object || !width || tween_on_stack(object, offset, width)) return;
    if (!tween_node_pool) tween_node_pool = pool_create(int32_t(sizeof(tween_node)));
    if (!tween_target_pool) tween_target_pool = pool_create(int32_t(sizeof(tween_target)));

    tween_node *node = tween_find(object, offset);
    // Must come before node->kind changes, as the old targets are released by their old kind.
    if (node && node->kind != kind) tween_drop_targets(node); // the field is now written as another kind
    if (!node) {
        node = static_cast<tween_node *>(pool_alloc_zeroed(tween_node_pool));
        node->object = object;
        node->offset = offset;
        node->next = tween_list;
        tween_list = node;
    }
    // These replace the earlier values for the whole node, so targets already queued report
    // through the newest property too.
    node->reg = uint32_t(reg);
    node->kind = kind;
    node->property = property;

    auto *target = static_cast<tween_target *>(pool_alloc_zeroed(tween_target_pool));
    target->due = due;
    target->mode = mode;
    target->value = value;
    if (kind == KIND_STRING) {
        wstring *copy = wstring_copy(reinterpret_cast<const wstring *>(uintptr_t(value)));
        vm_string_ref(copy); // the target's reference, which the field takes over
        target->value = uint64_t(reinterpret_cast<uintptr_t>(copy));
    }
    tween_target **place = &node->targets;
    while (*place && (*place)->due < due) place = &(*place)->next;
    // A new target discards those due at the same time or later: adding 150 to 100 and 200 leaves
    // 100 and 150.
    for (tween_target *t = *place; t;) {
        tween_target *next = t->next;
        tween_release_target(kind, t);
        t = next;
    }
    *place = target;
    tween_restart_times(node);
}

void tween_start_int8(int32_t reg, int32_t k, int8_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_INT8, tween_bits(value), due, mode);
}
void tween_start_int16(int32_t reg, int32_t k, int16_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_INT16, tween_bits(value), due, mode);
}
void tween_start_int32(int32_t reg, int32_t k, int32_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_INT32, tween_bits(value), due, mode);
}
void tween_start_int64(int32_t reg, int32_t k, int64_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_INT64, tween_bits(value), due, mode);
}
void tween_start_uint8(int32_t reg, int32_t k, uint8_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_UINT8, tween_bits(value), due, mode);
}
void tween_start_uint16(int32_t reg, int32_t k, uint16_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_UINT16, tween_bits(value), due, mode);
}
void tween_start_uint32(int32_t reg, int32_t k, uint32_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_UINT32, tween_bits(value), due, mode);
}
void tween_start_uint64(int32_t reg, int32_t k, uint64_t value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_UINT64, value, due, mode);
}
void tween_start_real32(int32_t reg, int32_t k, float value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_REAL32, tween_bits(value), due, mode);
}
void tween_start_real64(int32_t reg, int32_t k, double value, uint32_t due, int32_t mode)
{
    tween_start(reg, k, KIND_REAL64, tween_bits(value), due, mode);
}
void tween_start_string(int32_t reg, int32_t k, const wstring *value, uint32_t due, int32_t mode)
{
    // The payload carries the pointer only as far as tween_add, which copies the text.
    tween_start(reg, k, KIND_STRING, uint64_t(reinterpret_cast<uintptr_t>(value)), due, mode);
}

void tween_start_real_by_name(object_header *object, int32_t name, float value, uint32_t due, int32_t mode)
{
    if (!object) return;
    property_descriptor *p = find_property(name, object->type_id);
    if (!p || type_kind(p->value_type) != KIND_REAL32) return;
    tween_add(object, p->offset, p, VM_R_SELF, KIND_REAL32, tween_bits(value), due, mode);
}

void tween_cancel(object_header *object, int32_t name)
{
    if (!object) return;
    property_descriptor *p = find_property(name, object->type_id);
    if (!p) return;
    // The field keeps its present value, and the empty node stays listed for a later tween of the
    // same field.
    if (tween_node *node = tween_find(object, p->offset)) tween_drop_targets(node);
}

void tween_clear_all()
{
    for (tween_node *n = tween_list; n; n = n->next)
        if (!n->dead) tween_kill(n);
    tween_sweep();
}

void tween_update()
{
    uint32_t now = vm_clock();
    tween_updating++;
    // New nodes go in at the head, so a field first tweened by a handler waits for the next
    // update.
    for (tween_node *n = tween_list; n; n = n->next) {
        tween_target *t = n->dead ? nullptr : n->targets;
        // One target per node is handled in an update: with dues 100 and 200 and the clock at 250,
        // the second value is written by the next update.
        if (!t || t->start >= now) continue;
        if (now >= t->due) {
            n->targets = t->next;
            tween_reach(n, t);
            tween_notify(n);
        } else if (t->mode == TWEEN_MODE_INTERPOLATE && n->kind != KIND_STRING) {
            tween_step(n, t, now);
            tween_notify(n);
        }
    }
    tween_updating--;
    tween_sweep();
}

tween_node *tween_nodes()
{
    // The list stays owned here and may include nodes with no targets and, during an update, dead
    // ones.
    return tween_list;
}
