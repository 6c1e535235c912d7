// Primitive solids: generators that append triangle-list groups of
// mesh_vertex (normals left zero) to a mesh set, and the script classes
// box, cone, cylinder, lathe, plane, sphere and torus under the hidden
// PRIMITIVE, which rebuild their set after any property change and queue
// it on the 3D render list.
//
// Each generator takes the address of a set pointer, allocates the set
// when the pointer is null, and does nothing at all when a precondition
// fails. Grid and ring counts are bounded so that no group exceeds
// PRIMITIVE_MAX_VERTICES.
//
// Main thread only.
#pragma once
#include "render/visobj.h"
#include "scene/bezier.h"
#include "scene/mesh_set.h"

#include <cstdint>
#include <vector>

constexpr int32_t PRIMITIVE_TYPE_ID = 24;
constexpr int32_t BOX_TYPE_ID = 123;
constexpr int32_t CONE_TYPE_ID = 124;
constexpr int32_t CYLINDER_TYPE_ID = 125;
constexpr int32_t LATHE_TYPE_ID = 127;
constexpr int32_t PLANE_TYPE_ID = 128;
constexpr int32_t SPHERE_TYPE_ID = 129;
constexpr int32_t TORUS_TYPE_ID = 130;

constexpr int64_t PRIMITIVE_MAX_VERTICES = int64_t(1) << 22;

// Box: six grid faces (+z, -z, +x, -x, +y, -y); lengths > 0, every n >= 1.
void mesh_make_box(mesh_set **set, float x_length, float y_length, float z_length, int32_t nx, int32_t ny,
                   int32_t nz);
// Side, top cap and bottom cap groups; height > 0, radii >= 0, segments >= 3.
void mesh_make_cylinder(mesh_set **set, float height, float top_radius, float bottom_radius, int32_t segments,
                        bool side, bool top_cap, bool bottom_cap);
// The cylinder with top radius 0 and no top cap.
void mesh_make_cone(mesh_set **set, float height, float radius, int32_t segments, bool side, bool bottom_cap);
// A grid in the x-y plane at z = 0; lengths > 0, nx and ny >= 1.
void mesh_make_plane(mesh_set **set, float x_length, float y_length, int32_t nx, int32_t ny, float u_scale,
                     float v_scale);
// x radius > 0, y and z radius >= 0, nx and ny >= 4.
void mesh_make_sphere(mesh_set **set, float x_radius, float y_radius, float z_radius, int32_t nx, int32_t ny);
// tube radius > 0, ring radius >= 0, nx and ny >= 3.
void mesh_make_torus(mesh_set **set, float tube_radius, float ring_radius, int32_t nx, int32_t ny);
// The surface of revolution of the points about the y axis; at least two
// points, segments >= 3, and only with the side flag.
void mesh_make_lathe(mesh_set **set, const std::vector<vec2> &points, int32_t segments, bool side);
// A new group holding copies of both arrays; both are emptied for reuse.
void mesh_add_group_from_arrays(mesh_set *set, std::vector<mesh_vertex> *vertices,
                                std::vector<uint32_t> *indices);

// The instance layouts.
struct primitive_object {
    visobj_3d base;
    uint8_t is_smoothed;
    uint8_t solid;
    float uv_scale_x, uv_scale_y, uv_scale_z;
    uint8_t rebuild;
    mesh_set *mesh; // generated set, null before the first build
};
struct box_object {
    primitive_object base;
    int32_t nx, ny, nz;
    float x_length, y_length, z_length;
};
struct cone_object {
    primitive_object base;
    int32_t ny;
    float bottom_radius, height;
};
struct cylinder_object {
    primitive_object base;
    int32_t ny;
    float top_radius, bottom_radius, height;
};
struct lathe_object {
    primitive_object base;
    int32_t nx;
    object_header *path;
};
struct plane_object {
    primitive_object base;
    int32_t nx, ny;
    float x_length, y_length;
};
struct sphere_object {
    primitive_object base;
    int32_t nx, ny;
    float x_radius, y_radius, z_radius;
};
struct torus_object {
    primitive_object base;
    int32_t nx, ny;
    float inner_radius, outer_radius;
};

// The render hook: rebuilds when marked (smooth normals, or de-indexed flat
// frames), then queues the set with `solid` as the cull flag.
void primitive_render(object_header *object);

// Registers PRIMITIVE and the seven classes.
void register_primitive_classes();
