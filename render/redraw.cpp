// Idle frames: the recorded state of the last drawn frame.
#include "render/redraw.h"

#include "engine/machine/array.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "render/context.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace
{

std::vector<uint8_t> redraw_last; // the state the last drawn frame was drawn from
bool redraw_have_last;
uint64_t redraw_requests = 1; // bumped by every request
uint64_t redraw_drawn_serial; // the requests the last drawn frame answered
uint64_t redraw_frame_serial; // the requests when the frame being drawn began

// Per class, the offsets of its object properties (arrays included), valid
// while the class registry's generation stays the same.
std::unordered_map<const class_record *, std::vector<int32_t>> redraw_object_fields;
uint32_t redraw_fields_generation;

// Objects named through properties are followed this many steps from a
// visual object; past that a change is not seen.
const int REDRAW_REFERENCE_DEPTH = 2;

// Where the state goes: recorded into a buffer, or compared with the
// recorded one as it is met, stopping at the first difference.
struct redraw_sink {
    std::vector<uint8_t> *record; // null: compare with redraw_last
    size_t at;                    // bytes compared so far
    bool differs;
};

void redraw_put(redraw_sink &out, const void *bytes, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (out.record) {
        out.record->insert(out.record->end(), p, p + size);
        return;
    }
    if (out.differs) return;
    if (redraw_last.size() - out.at < size || memcmp(redraw_last.data() + out.at, p, size) != 0)
        out.differs = true;
    else
        out.at += size;
}

template <typename T>
void redraw_put_value(redraw_sink &out, const T &value)
{
    redraw_put(out, &value, sizeof value);
}

const std::vector<int32_t> &redraw_fields_of(const class_record *cls)
{
    if (redraw_fields_generation != classes_generation()) {
        redraw_object_fields.clear();
        redraw_fields_generation = classes_generation();
    }
    auto found = redraw_object_fields.find(cls);
    if (found != redraw_object_fields.end()) return found->second;
    std::vector<int32_t> &fields = redraw_object_fields[cls];
    for (const class_record *level = cls; level; level = level->parent)
        for (const property_descriptor *p = level->properties; p; p = p->next)
            if (type_kind(p->value_type) == KIND_OBJECT && p->offset >= 0 &&
                size_t(p->offset) + sizeof(void *) <= size_t(cls->instance_size))
                fields.push_back(p->offset);
    return fields;
}

void redraw_put_object(redraw_sink &out, const object_header *object, int depth);

// An ARRAY's elements: its table's slots and tags.
void redraw_put_array(redraw_sink &out, const array_object *array)
{
    redraw_put_value(out, array->element_type);
    const array_table *t = array->table;
    if (!t) return;
    redraw_put_value(out, t->count);
    redraw_put_value(out, t->capacity);
    if (t->slots && t->tags && t->capacity > 0) {
        redraw_put(out, t->slots, sizeof(array_slot) * size_t(t->capacity));
        redraw_put(out, t->tags, size_t(t->capacity));
    }
}

// The object's memory, then the objects its object properties name.
void redraw_put_object(redraw_sink &out, const object_header *object, int depth)
{
    redraw_put_value(out, object);
    if (!object || !object_is_live(object)) return;
    if (array_is_array(object)) {
        redraw_put_array(out, reinterpret_cast<const array_object *>(object));
        return;
    }
    const class_record *cls = object->cls;
    if (!cls || cls->instance_size <= 0) return;
    redraw_put(out, object, size_t(cls->instance_size));
    if (depth >= REDRAW_REFERENCE_DEPTH) return;
    const uint8_t *base = reinterpret_cast<const uint8_t *>(object);
    for (int32_t offset : redraw_fields_of(cls)) {
        const object_header *named = nullptr;
        memcpy(&named, base + offset, sizeof named);
        // The tree below is recorded by the walk, and so is the parent. Kept
        // objects (the system object) count their own time: they are not
        // what the object is drawn from.
        if (named && named != object && named != object->parent && !object_tree_child(object, named) &&
            !object_is_kept(named))
            redraw_put_object(out, named, depth + 1);
    }
}

// The tree in drawing order: every object's identity and its children's
// count, the memory of the visual ones.
void redraw_put_tree(redraw_sink &out, const object_header *object)
{
    if (out.differs) return;
    if (object_is_visobj(object))
        redraw_put_object(out, object, 0);
    else
        redraw_put_value(out, object);
    int32_t children = 0;
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
        if (object_tree_child(object, static_cast<const object_header *>(n->item))) {
            redraw_put_tree(out, static_cast<const object_header *>(n->item));
            children++;
        }
    redraw_put_value(out, children);
}

void redraw_build(redraw_sink &out, object_header *root)
{
    redraw_put_value(out, root);
    if (const render_context *c = render_global) {
        redraw_put_value(out, c->clear_color);
        redraw_put_value(out, c->ambient);
        redraw_put_value(out, c->tint);
        redraw_put_value(out, c->blend_mode);
        redraw_put_value(out, c->fog.enable);
        redraw_put_value(out, c->fog.color);
        redraw_put_value(out, c->fog.linear);
        redraw_put_value(out, c->fog.start);
        redraw_put_value(out, c->fog.end);
        redraw_put_value(out, c->fog.density);
        redraw_put_value(out, c->viewport);
        redraw_put_value(out, c->client_width);
        redraw_put_value(out, c->client_height);
        redraw_put_value(out, c->color_mask);
    }
    if (root) redraw_put_tree(out, root);
}

} // namespace

void render_request_redraw()
{
    redraw_requests++;
}

bool render_redraw_needed(object_header *root)
{
    if (!redraw_have_last || redraw_requests != redraw_drawn_serial) return true;
    redraw_sink compare = {nullptr, 0, false};
    redraw_build(compare, root);
    return compare.differs || compare.at != redraw_last.size();
}

void render_redraw_begin()
{
    redraw_frame_serial = redraw_requests;
}

void render_redraw_done(object_header *root)
{
    // The walk writes what it computes (world matrices, bounds, tints) into
    // the objects: the state is taken after it.
    redraw_last.clear();
    redraw_sink record = {&redraw_last, 0, false};
    redraw_build(record, root);
    redraw_have_last = true;
    redraw_drawn_serial = redraw_frame_serial;
}

void render_redraw_reset()
{
    redraw_have_last = false;
    redraw_last.clear();
    redraw_requests++;
}
