// Script classes and event handlers for tests: a class defined at run time,
// and a native bound to an event as a compiled handler of a class is.
#pragma once
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/types.h"

#include "support/vm_asm.h"

// A script-defined class of that name below the parent.
inline class_record *script_class(const char *name, int32_t parent = TYPE_OBJECT)
{
    class_record *c = class_new_dynamic(atom_intern_name(name));
    set_parent_class(c->type_id, parent);
    return c;
}

// A handler that calls the native (its code appended to program), bound to
// the event for the instances of the class; with a property, also bound to
// that property as the class's on_get/on_set handler of it is. Null when the
// handler could not be made.
inline syntax_node *bind_native_handler(byte_buffer *program, int32_t event, const class_record *cls,
                                        void (*native)(), property_descriptor *property = nullptr)
{
    syntax_node *handler = vm_asm_native_handler(program, native);
    if (!handler) return nullptr;
    if (property) {
        property_handler_binding *b = property_add_handler(property->name, property->owner->type_id, handler);
        if (!b) return nullptr;
        b->event_name = event_row_of(event)->atom;
    }
    event_handler_list_add(event_row_of(event), handler, cls->type_id);
    return handler;
}
