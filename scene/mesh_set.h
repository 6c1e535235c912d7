// Mesh sets: one loaded or generated model (its mesh groups, materials,
// bounds and the names of the bones that skin it), the cache of loaded sets
// by interned file name, per-model copies, and queueing a set's groups on
// the render lists.
//
// Ownership: a set owns its groups, their vertex, index and weight-chain
// arrays, their collision data and every weight node. A copy made by
// mesh_set_clone shares the source's arrays and owns only its group
// records (and a vertex array of its own once it has one); it is released
// with mesh_set_release_copy, never with mesh_set_free. Cached sets live
// until mesh_cache_clear (shut-down and tests).
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "render/context.h"
#include "render/material.h"

#include <cstdint>
#include <deque>
#include <vector>

// One bone weight of a vertex; the chain of a vertex lists the file's
// weights in reverse order.
struct weight_node {
    int32_t bone; // index into the set's bone names
    float weight;
    weight_node *next;
};

struct mesh_set {
    int32_t name;               // file name atom; 0 for generated sets and copies
    float width, height, depth; // extent of all vertices (the mesh reader sets it)
    std::vector<render_material> materials;
    std::vector<mesh_group *> groups;
    std::vector<int32_t> bone_names;      // atoms, file order
    std::deque<weight_node> weight_nodes; // storage of every chain of the set's groups
};

// A new empty set (name 0, size 0); null only when memory runs out.
mesh_set *mesh_set_alloc();
// Frees the set, its groups and everything they own. Null does nothing.
void mesh_set_free(mesh_set *set);
// A per-model copy: same size, one mesh_group_copy per group (sharing the
// source's arrays), no materials, no bone names, name 0. Null for null.
mesh_set *mesh_set_clone(const mesh_set *source);
// Frees a copy of source: per group the copy's vertex array when it is not
// the source's, its collision data and the group record, then the copy.
// -1 (nothing freed) when the group counts differ, else 0; 0 for null.
int mesh_set_release_copy(mesh_set *source, mesh_set *copy);
// A new zeroed weight node owned by the set, pushed at the head of *chain.
weight_node *mesh_set_add_weight(mesh_set *set, weight_node **chain, int32_t bone, float weight);
// A new triangle-list group of vertex format 3 owning copies of the arrays
// (name -1, material index -1), appended to the set; the group's centre
// and size are computed, the set's size is left as it is. Null when memory
// runs out.
mesh_group *mesh_set_add_group(mesh_set *set, const mesh_vertex *vertices, int32_t vertex_count,
                               const uint32_t *indices, int32_t index_count);
// The same for any primitive and vertex format 1, 2 or 3 (the vertices are
// vertex_count records of that format), naming the set's material by index
// (-1 none). Null for another format, negative counts or no memory.
mesh_group *mesh_set_add_group_of(mesh_set *set, int32_t material_index, int32_t primitive,
                                  int32_t vertex_format, const void *vertices, int32_t vertex_count,
                                  const uint32_t *indices, int32_t index_count);
// Centre and size of each group from its vertex positions (formats 1..3),
// and the set's width, height and depth over all of them.
void mesh_set_compute_bounds(mesh_set *set);

// --- The cache of loaded sets ---

void mesh_cache_insert(mesh_set *set);
mesh_set *mesh_cache_find(int32_t name);
// Frees every cached set and forgets the failed names.
void mesh_cache_clear();

// The shared set of a mesh file (".jw3" or ".j3d", any case, with smooth
// normals) or a 2D vector mesh file (".jw2" or ".j2d", without outline), or
// null. A failure reports "Unable to load mesh \"<name>\""
// through error_message once: the name is remembered as failed and later
// requests answer null at once until mesh_load_forget_failure of its atom
// (a model whose file name is set again retries).
mesh_set *mesh_load(const char16_t *file_name);
void mesh_load_forget_failure(int32_t name);

// --- Queueing ---

// Every group of the set as one draw item on the 2D or 3D list for the
// visual object: world = the object's world times its size scale (size over
// native size when every native size is above 0), its effective tint and
// blend mode, its prepared shader, and the set's material of the group when
// that index is valid and the object has no `material`, else the default
// material (3D: lit, depth tested and written, normalized; 2D: none of
// those) with the cull flag, filled from the object's `material`. Nothing
// for an object of the wrong kind or a null set.
void render_queue_mesh_set_2d(object_header *object, const mesh_set *set, bool cull);
void render_queue_mesh_set_3d(object_header *object, const mesh_set *set, bool cull);
