// Vector paths: `path_2d` (a 2D visual object) and `path_3d` (a 3D one)
// whose outline is a list of node objects (`moveto`, `lineto`, `curveto`,
// `close`, and in shapes `shape_property`), built by methods or through the
// `points` array. Before drawing, the nodes are flattened into points
// (curves subdivided until flat), drawn as a line list, measured and, for
// `path_2d`, used to place a follower object along the outline.
//
// The path owns its nodes: they are objects outside the object tree, freed
// by `clear`, by replacing them through `points` and with the path.
//
// Main thread only.
#pragma once
#include "render/material.h"
#include "render/visobj.h"
#include "scene/bezier.h"
#include "scene/flat_point.h"

#include <cstdint>
#include <vector>

constexpr int32_t PATH_2D_TYPE_ID = 114;
constexpr int32_t PATH_3D_TYPE_ID = 115;
constexpr int32_t CLOSE_TYPE_ID = 116;
constexpr int32_t CURVETO_TYPE_ID = 117;
constexpr int32_t LINETO_TYPE_ID = 118;
constexpr int32_t MOVETO_TYPE_ID = 119;
constexpr int32_t SHAPE_PROPERTY_TYPE_ID = 138;

// moveto, lineto (x, y, z only) and curveto.
struct path_node {
    object_header header;
    float x, y, z;
    float control1_x, control1_y, control1_z;
    float control2_x, control2_y, control2_z;
};
struct shape_property_node {
    object_header header;
    float stroke_width;
};

// What both path classes hold after their visual part.
struct path_core {
    float length;          // outline length, set when a shape is rebuilt; 0 for a plain path
    uint32_t stroke;       // 0xRRGGBBAA; `stroke_alpha` is its low byte
    object_header *points; // the `points` array (computed elements)
    float mass;
    uint8_t closed;
    uint8_t dirty;
    std::vector<object_header *> *nodes;
    flat_point_list *flat;
    double min[3], max[3]; // bounds of the flattened points
    mesh_group *line_mesh;
    std::vector<vertex_textured> *line_vertices;
    std::vector<uint32_t> *line_indices;
};

struct path_2d_object {
    visobj_2d base;
    path_core core;
    object_header *follow_object;
    float follow_percent;
    uint8_t follow_angle;
};

struct path_3d_object {
    visobj_3d base;
    path_core core;
};

// The path part of a path_2d (or a class derived from it) or path_3d; null
// for anything else.
path_core *path_core_of(object_header *object);
path_2d_object *path_2d_of(object_header *object);

// Appends a new node of the type (moveto, lineto, curveto, close) with the
// point and controls given; marks the path dirty. Null when it cannot be made.
path_node *path_append_node(object_header *path, int32_t type, const float *point, const float *control1,
                            const float *control2);
// Appends a shape_property node of that width.
void path_append_width_node(object_header *path, float width);
// Frees every node.
void path_free_nodes(path_core *core);
// Adds (dx, dy, dz) to every point and control of the nodes.
void path_shift_nodes(path_core *core, float dx, float dy, float dz);

// Flattens the nodes into core->flat and computes the bounds and the native
// sizes (depth too for path_3d); an empty outline has bounds and sizes 0.
void path_flatten(object_header *path);
// A node as a plain record (type id, point, controls, the width of a
// shape_property node), for outlines that are not objects (vector files).
struct path_outline_node {
    int32_t type;
    float x, y, z;
    float control1_x, control1_y, control1_z;
    float control2_x, control2_y, control2_z;
    float width;
};
// The flattening of a node list into any point list, widening the bounds
// given (vector files keep bounds over all their paths). A node's z becomes
// the current width factor when that is below 1. Flattening stops adding
// points at max_points (0: no limit).
void path_flatten_outline(std::vector<path_outline_node> &nodes, bool closed, flat_point_list *out,
                          double *min, double *max, size_t max_points = 0);
void path_flatten_nodes(const std::vector<object_header *> &nodes, bool closed, flat_point_list *out,
                        double *min, double *max);
// The flattened outline of a path_2d or path_3d as (x, y) points, the
// profile a lathe turns (the path's own flattened list and bounds are left
// as they are); false for any other object.
bool path_profile_points(object_header *path, std::vector<vec2> *points);
// The outline length of flattened points.
double path_length(const flat_point_list &points, bool closed);

// Render hooks.
void path_2d_render(object_header *object);
void path_3d_render(object_header *object);
// Places `follow_object` along the outline (its setters call it).
void path_follow_update(object_header *object);
// The save-source hook: the node list as method calls.
void path_2d_write_source(wstring *text, object_header *object, const wstring *prefix);

// Registers moveto, lineto, curveto, close, path_2d and path_3d.
void register_path_classes();
