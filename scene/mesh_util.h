// Operations on mesh data: normals, tangents and binormals (smooth by
// welding equal positions, or flat per triangle), de-indexing, flipping
// texture coordinates, a few vector and quaternion helpers, and picking a
// mesh set with a ray through ODE's triangle-mesh collider.
//
// Normal and tangent operations touch only groups of vertex format 3
// (mesh_vertex). Picking builds one triangle-mesh record per group once
// (mesh_build_collision_model) and refits it when the vertices move.
//
// Main thread only. mesh_pick_init runs once, at the first pick or physics
// world (ODE's initialisation and the shared ray, so that a script that
// uses neither never loads ODE), mesh_pick_shutdown at shut-down.
#pragma once
#include "engine/library/vecmath.h"
#include "render/material.h"
#include "scene/mesh_set.h"

#include <cstdint>

// Smooth normals, tangents and binormals of every format-3 group: equal
// positions share the sums of their triangles' face normals (the flip flag
// reverses the face normals).
void mesh_compute_smooth_normals(mesh_set *set, bool flip);
// Every format-3 group gets one vertex per index (indices 0, 1, 2, ...);
// weight chains are shared with the vertex copied. The old arrays are
// freed, so this is for sets that own them (never a per-model copy).
void mesh_deindex_vertices(mesh_set *set);
// Flat normals, tangents and binormals per triangle (for de-indexed groups).
void mesh_compute_tangents(mesh_set *set);
// u := 1 - u and/or v := 1 - v on every vertex of every format-3 group.
void mesh_flip_uv(mesh_set *set, bool flip_u, bool flip_v);
// Makes T and B orthonormal to N, with fall-backs for degenerate frames.
void tangent_frame_orthonormalize(const vec3 *n, vec3 *b, vec3 *t);

// Rotation matrix of a unit quaternion (translation 0, flag 0).
void quat_to_mat4(const quaternion *q, mat4 *out);
void mat4_transpose(const mat4 *m, mat4 *out);
// Euler angles in radians about x, y and z (the Z-Y-X order).
vec3 quat_to_euler(const quaternion *q);

// --- Picking ---

void mesh_pick_init();
void mesh_pick_shutdown();

// The collision record of every triangle-list group (made once; with refit
// an existing one is brought up to the current vertices): 0, or -1 for a set
// without groups or a group whose vertex format is not 1, 2 or 3.
int mesh_build_collision_model(mesh_set *set, bool refit);
// Frees a group's collision records (mesh sets call it when they free one).
void mesh_group_free_collision(mesh_group *group);

struct mesh_pick_hit {
    vec3 point;     // in the set's space
    int32_t group;  // index of the group hit
    int32_t face;   // triangle index inside the group
    float distance; // from the ray's origin
};
// The nearest triangle the ray of the given length hits, in the set's own
// space (direction need not be unit length): front-facing ones only, or
// either side with two_sided. True and *hit, or false. The collision
// records must be built.
bool mesh_ray_cast(const mesh_set *set, const vec3 *origin, const vec3 *direction, float length,
                   bool two_sided, mesh_pick_hit *hit);
// True when the ray through the window point (pixels, y counting down from
// the top of the client area) hits the set: the point is unprojected at
// depths 0 and 1 through projection and model_view, which brings the ray
// into the set's own space. False for a set without groups.
bool mesh_ray_pick(const mesh_set *set, const mat4 *projection, const mat4 *model_view, float window_x,
                   float window_y);
