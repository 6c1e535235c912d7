// Helpers of the object module that the `object` class's natives
// (object_class.cpp) share with it; not for other modules.
#pragma once
#include "engine/machine/object.h"

#include "engine/machine/classes.h"
#include "engine/machine/types.h"

#include <cstdint>
#include <vector>

struct list_node;
struct property_descriptor;

uint64_t object_address(const void *p);
// The object a tree list node holds, and an object's first child.
object_header *object_item(const list_node *n);
object_header *object_first_child(const object_header *o);
// Every descendant of the object, depth first.
std::vector<object_header *> object_collect_descendants(const object_header *object);
// Fields: whether the property's bytes lie inside the object's block, and
// its value (up to 8 bytes).
bool object_field_readable(const object_header *o, const property_descriptor *p);
// Whether the field lies inside the live object's block and after its header.
bool object_field_fits(const object_header *o, const property_descriptor *p);
bool object_property_is_array(const property_descriptor *p);
// Whether the field [offset, offset + size) lies inside a block of that
// size (and, with after_header, after the header).
bool object_field_in(const property_descriptor *p, int32_t block_size, bool after_header);
// True for a property holding a reference to another object (the tree's
// own parent field aside, which the tree keeps right).
bool object_property_is_reference(const property_descriptor *p);
// The class's cache record, made zeroed when first asked for; null when
// memory ran out.
object_plan *object_plan_record(class_record *cls);
uint64_t object_read_field(object_header *o, const property_descriptor *p);
void object_write_field(object_header *o, const property_descriptor *p, uint64_t value);
// The atom of "parent".
int32_t object_parent_atom();
// The object drawn as the root (set by the `object` class).
void object_set_render_root(object_header *object);

// --- The fields creation and release visit (object_layout.cpp) ---

// The kinds of fields, each a list of a class's layout: array properties
// (an ARRAY made at creation, destroyed with the object), string fields (a
// reference the field owns), references to other objects (cleared when
// those are released) and the object fields of the script levels (read by
// a look for released objects that are still named). Each lies in the
// block after the header.
enum : int32_t {
    OBJECT_FIELD_ARRAY = 0,
    OBJECT_FIELD_STRING = 1,
    OBJECT_FIELD_REFERENCE = 2,
    OBJECT_FIELD_REACHED = 3,
    OBJECT_FIELD_KINDS = 4,
};

// The properties of each kind of a class's instances in blocks of one size,
// in the order of the levels (most derived first) and of each level's
// properties; built_bytes, the end of the fields of the built-in levels
// below the script levels (the words a look reads without descriptions).
// Valid while classes_generation() equals generation.
struct object_layout {
    uint32_t generation;
    int32_t block_size;
    int32_t built_bytes;
    int32_t counts[OBJECT_FIELD_KINDS];
    const property_descriptor **fields[OBJECT_FIELD_KINDS];
    object_layout *retired; // the next layout replaced and not yet freed
};

// The layout made for the class and block size; null when memory ran out
// (or for no class). A layout replaced meanwhile stays readable until
// object_layouts_release_retired.
object_layout *object_layout_make(class_record *cls, int32_t block_size);
inline const object_layout *object_layout_of(class_record *cls, int32_t block_size)
{
    const object_layout *l = cls && cls->plan ? cls->plan->layout : nullptr;
    if (l && l->generation == classes_generation() && l->block_size == block_size) return l;
    return object_layout_make(cls, block_size);
}
// Frees the layouts replaced since the last call: called where no visit of
// fields is under way.
void object_layouts_release_retired();

// The kinds (bits by OBJECT_FIELD_*) of the property of a level for
// objects in blocks of that size; script_level, whether the level and
// every one below it are script classes.
uint32_t object_field_kinds(const property_descriptor *p, int32_t block_size, bool script_level);
// The bytes object_layout's built_bytes gives.
int32_t object_built_bytes(const class_record *cls, int32_t block_size);

// Calls f(property) for each field of the kind of an object of the class in
// a block of that size, in the layout's order: from the layout, or walking
// the levels when it cannot be made.
template <typename F>
void object_each_field(class_record *cls, int32_t block_size, int32_t kind, F &&f)
{
    if (const object_layout *l = object_layout_of(cls, block_size)) {
        for (int32_t i = 0; i < l->counts[kind]; i++) f(l->fields[kind][i]);
        return;
    }
    bool script_level = true;
    for (class_record *c = cls; c; c = c->parent) {
        script_level = script_level && type_is_script_class(c->type_id);
        for (property_descriptor *p = c->properties; p; p = p->next)
            if ((object_field_kinds(p, block_size, script_level) >> kind) & 1) f(p);
    }
}
