// Helpers of the object module that the `object` class's natives
// (object_class.cpp) share with it; not for other modules.
#pragma once
#include "engine/machine/object.h"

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
bool object_property_is_array(const property_descriptor *p);
uint64_t object_read_field(object_header *o, const property_descriptor *p);
// The atom of "parent".
int32_t object_parent_atom();
// The object drawn as the root (set by the `object` class).
void object_set_render_root(object_header *object);
