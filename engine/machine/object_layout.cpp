// The fields of a class's instances that the object module visits when it
// makes, releases and looks through objects: array properties, string
// fields, references to other objects and the object fields of script
// levels. Walking every property of every class level for each object
// costs more than the visits themselves (an ARRAY's class has many
// properties and none to visit), so each class keeps the lists for the
// block size of its instances, made again once classes changed.
#include "engine/machine/object_shared.h"

#include "engine/machine/classes.h"
#include "engine/machine/types.h"

#include <algorithm>
#include <cstdlib>

uint32_t object_field_kinds(const property_descriptor *p, int32_t block_size, bool script_level)
{
    if (!object_field_in(p, block_size, true)) return 0;
    bool array = object_property_is_array(p);
    int32_t kind = type_kind(p->value_type);
    uint32_t kinds = 0;
    if (array) kinds |= 1u << OBJECT_FIELD_ARRAY;
    if (!array && kind == KIND_STRING && p->size == 8) kinds |= 1u << OBJECT_FIELD_STRING;
    if (object_property_is_reference(p)) kinds |= 1u << OBJECT_FIELD_REFERENCE;
    if (script_level && kind == KIND_OBJECT && p->size >= 8) kinds |= 1u << OBJECT_FIELD_REACHED;
    return kinds;
}

int32_t object_built_bytes(const class_record *cls, int32_t block_size)
{
    const class_record *c = cls;
    while (c && type_is_script_class(c->type_id)) c = c->parent;
    return c ? std::min(c->instance_size, block_size) : 0;
}

// Layouts replaced while visits of their fields may be under way, linked
// through their retired fields (a plain pointer: nothing of it goes before
// the process ends).
static object_layout *object_retired_layouts;

void object_layouts_release_retired()
{
    while (object_layout *l = object_retired_layouts) {
        object_retired_layouts = l->retired;
        free(l);
    }
}

object_layout *object_layout_make(class_record *cls, int32_t block_size)
{
    object_plan *plan = cls ? object_plan_record(cls) : nullptr;
    if (!plan) return nullptr;
    // Counted first, then laid out in one piece: the record, then each list.
    int32_t counts[OBJECT_FIELD_KINDS] = {};
    auto walk = [&](auto &&f) {
        bool script_level = true;
        for (class_record *c = cls; c; c = c->parent) {
            script_level = script_level && type_is_script_class(c->type_id);
            for (property_descriptor *p = c->properties; p; p = p->next)
                if (uint32_t kinds = object_field_kinds(p, block_size, script_level))
                    for (int32_t k = 0; k < OBJECT_FIELD_KINDS; k++)
                        if ((kinds >> k) & 1) f(k, p);
        }
    };
    walk([&](int32_t k, const property_descriptor *) { counts[k]++; });
    size_t total = 0;
    for (int32_t count : counts) total += size_t(count);
    auto *l =
        static_cast<object_layout *>(malloc(sizeof(object_layout) + total * sizeof(property_descriptor *)));
    if (!l) return nullptr;
    l->generation = classes_generation();
    l->block_size = block_size;
    l->built_bytes = object_built_bytes(cls, block_size);
    auto **next = reinterpret_cast<const property_descriptor **>(l + 1);
    for (int32_t k = 0; k < OBJECT_FIELD_KINDS; k++) {
        l->fields[k] = next;
        l->counts[k] = 0;
        next += counts[k];
    }
    walk([&](int32_t k, const property_descriptor *p) { l->fields[k][l->counts[k]++] = p; });
    l->retired = nullptr;
    if (plan->layout) {
        plan->layout->retired = object_retired_layouts;
        object_retired_layouts = plan->layout;
    }
    plan->layout = l;
    return l;
}
