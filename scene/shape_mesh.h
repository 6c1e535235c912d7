// The records the path, stroke, fill and shape modules share: the flattened
// outline point and the small mesh set a shape draws (its materials and
// mesh groups, each group owning its vertex and index arrays).
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "render/context.h"
#include "render/material.h"

#include <cstdint>
#include <vector>

// One point of a flattened outline: flag 0 starts a sub-path, 1 continues
// it from the previous point. z carries the stroke width factor of shapes.
struct flat_point {
    double x, y, z;
    uint8_t flag;
};
typedef std::vector<flat_point> flat_point_list;

// Geometry built for one shape or read from one vector file. Groups name
// their material by index into materials.
struct shape_mesh_set {
    int32_t name;                        // file atom it was loaded from, 0 when built
    float width, height, depth;          // extent of the outline bounds
    std::vector<render_material> materials;
    std::vector<mesh_group *> groups;    // vertices and indices malloc'd, owned here
};

shape_mesh_set *shape_mesh_set_alloc();
// Frees every group with its arrays, then the set. Null does nothing.
void shape_mesh_set_free(shape_mesh_set *set);
// Appends a group of the vertices (format 1, 2 or 3) and indices, copied; its
// bounds are computed from the positions. The group, or null when memory
// runs out or the counts are not positive.
mesh_group *shape_mesh_set_add_group(shape_mesh_set *set, int32_t material_index, int32_t primitive,
                                     int32_t vertex_format, const void *vertices, int32_t vertex_count,
                                     const uint32_t *indices, int32_t index_count);

// Queues every group of the set on the 2D render list for the visual
// object: world matrix times the scale width / native_width, height /
// native_height (when both native sizes are above 0), the object's tint and
// blend mode, the group's own material unless the object has a `material`
// (then the default with lighting, depth and normalize off, culling as
// given, and the object's material applied), and the object's shader.
void shape_queue_mesh_set_2d(object_header *object, const shape_mesh_set *set, bool cull);
