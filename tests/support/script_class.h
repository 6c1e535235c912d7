// A script class of the given name and parent, made in the registry the
// first time a test asks for it: every suite starts with an empty registry,
// so a type id kept from an earlier suite names no class.
#pragma once
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"

#include <cstdint>

inline int32_t script_class_named(const char *name, int32_t parent_type)
{
    int32_t atom = atom_intern_name(name);
    if (class_record *c = find_class_by_name(atom, true)) return c->type_id;
    int32_t type = class_new_dynamic(atom)->type_id;
    set_parent_class(type, parent_type);
    return type;
}
