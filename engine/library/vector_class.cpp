// The script classes `vector` and `matrix`.
#include "engine/library/vector_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"

#include <cstddef>

// Offset in a vector object of the vec3 field at the given offset.
static int32_t vector_field(size_t offset)
{
    return int32_t(offsetof(vector_object, value) + offset);
}

void vector_register_classes()
{
    const int32_t V = VECTOR_TYPE_ID, M = MATRIX_TYPE_ID;
    register_class(V, int32_t(sizeof(vector_object)), atom_intern_name("vector"), nullptr);
    set_parent_class(V, TYPE_OBJECT);
    register_property("x", V, vector_field(offsetof(vec3, x)), TYPE_REAL32, nullptr, 0.0);
    register_property("y", V, vector_field(offsetof(vec3, y)), TYPE_REAL32, nullptr, 0.0);
    register_property("z", V, vector_field(offsetof(vec3, z)), TYPE_REAL32, nullptr, 0.0);

    register_class(M, int32_t(sizeof(matrix_object)), atom_intern_name("matrix"), nullptr);
    set_parent_class(M, TYPE_OBJECT);
}
