// The `shape` class: a path_2d drawn as vector art, its outline filled,
// stroked (styled and dashed) and outlined, or showing a mesh loaded from a
// 2D vector mesh file (".j2d", ".jw2"); and `shape_property`, the node that
// sets the stroke width factor of the points after it.
//
// Vector mesh files are tagged containers (tag "jw2 ") whose first chunk is
// a command stream; they are read through the tagged-container reader and
// so through the resource layer's loader (archives, cache, URLs).
//
// Main thread only.
#pragma once
#include "scene/path.h"
#include "scene/mesh_set.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int32_t SHAPE_TYPE_ID = 137;
constexpr uint32_t VECTOR_MESH_TAG = 0x6A773220; // "jw2 "

struct shape_object {
    path_2d_object path;
    wstring *filename;
    uint8_t filled;
    uint8_t fill_rule;
    uint32_t fill_color; // `fill_alpha` is its low byte
    object_header *fill_texture;
    float stroke_width;
    object_header *stroke_texture;
    uint8_t stroke_cap, stroke_join, stroke_type;
    float miter_limit;
    uint8_t rescale_points;
    float scale_x, scale_y;
    uint8_t outlines;
    uint32_t outline_color;
    float outline_width;
    float dash_offset;
    // internal
    uint8_t shape_dirty;
    uint8_t edit;
    mesh_set *own;    // built from the outline or loaded privately
    mesh_set *cached; // shared through the mesh cache (mesh_load)
    std::vector<float> *dashes;
};

shape_object *shape_of(object_header *object);
// Marks the outline and the shape for rebuilding.
void shape_mark_dirty(object_header *object);

// The work a vector mesh file may ask for grows with its size: the points
// flattened and dashed and the vertices of fills and strokes, together, at
// most this many per byte of its command stream.
constexpr size_t VECTOR_MESH_WORK_PER_BYTE = 256;

// Reads a vector mesh file into a new mesh set: every path of the file is
// filled and stroked by its style, and with an outline width above 0 and a
// non-zero outline colour also outlined. Null for a missing file, another
// tag, a stream that ends before its end command, or one that asks for more
// work than its size allows (logged as "An exception occurred: %s\n").
// mesh_load reads shared vector meshes with it.
mesh_set *load_vector_mesh(const char *file, float outline_width, uint32_t outline_color);
// The same over a command stream in memory.
mesh_set *vector_mesh_from_commands(const byte_buffer *commands, float outline_width, uint32_t outline_color);

// Render and hit-test hooks. The hit test casts a ray through the drawn
// mesh at the local point; 2D triangles are picked from either side, and a
// shape with nothing to draw is never hit.
void shape_draw(object_header *object);
bool shape_hit_test(object_header *object, float x, float y);

// Registers shape_property and shape, and makes the tessellator.
void register_shape_classes();
