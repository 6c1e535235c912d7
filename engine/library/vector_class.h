// The script classes `vector` (type 166) and `matrix` (type 101): objects
// that carry a vec3 or a mat4 after their object header. `vector` shows
// its components as the real32 properties x, y and z; `matrix` has no
// properties or methods of its own.
#pragma once
#include "engine/machine/object.h"
#include "engine/library/vecmath.h"

#include <cstdint>

constexpr int32_t VECTOR_TYPE_ID = 166;
constexpr int32_t MATRIX_TYPE_ID = 101;

struct vector_object {
    object_header header;
    vec3 value; // properties x, y, z
};

struct matrix_object {
    object_header header;
    mat4 value; // zero-filled at creation, flag 0
};

// Registers `vector` and then `matrix`, both with parent object.
void vector_register_classes();
