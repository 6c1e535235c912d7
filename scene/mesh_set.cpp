// Mesh sets, their cache and queueing them on the render lists.
#include "scene/mesh_set.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/visobj.h"
#include "scene/mesh_file.h"
#include "scene/mesh_util.h"
#include "scene/shape.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace
{

// Owns its sets, keyed by file name atom; callers of mesh_load get borrowed pointers.
std::unordered_map<int32_t, mesh_set *> mesh_cache;
// Names that failed to load. mesh_load gives null for them at once and in silence, until the name
// is forgotten or the cache is cleared.
std::unordered_set<int32_t> mesh_failed_names;

// The group record and the collision data, not the arrays (copies share them).
void mesh_group_release_record(mesh_group *g)
{
    mesh_group_free_collision(g);
    mesh_group_free(g);
}

// Compares without regard to ASCII case; ext must be lower case. ".J3D" matches ".j3d", while
// ".j3dx" fails the final test for the end of the name. A shorter name stops at its terminator,
// which differs from the expected letter.
bool mesh_ext_is(const char16_t *dot, const char *ext)
{
    for (; *ext; dot++, ext++) {
        char16_t c = *dot;
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        if (c != char16_t(*ext)) return false;
    }
    return *dot == 0;
}

} // namespace

namespace
{
bool mesh_group_bounds(mesh_group *g, float lo[3], float hi[3]);
}

mesh_set *mesh_set_alloc()
{
    return new (std::nothrow) mesh_set{};
}

// For sets that own their arrays. A clone shares them with its source and must go through
// mesh_set_release_copy instead, or the source would be left with freed memory.
void mesh_set_free(mesh_set *set)
{
    if (!set) return;
    for (mesh_group *g : set->groups) {
        if (!g) continue;
        free(g->vertices);
        free(g->indices);
        free(g->weight_chains);
        mesh_group_release_record(g);
    }
    delete set;
}

// Copies the size and the group records only; name, materials and bone names are not carried over.
// The arrays stay shared, so the source must outlive the copy.
mesh_set *mesh_set_clone(const mesh_set *source)
{
    if (!source) return nullptr;
    mesh_set *copy = mesh_set_alloc();
    if (!copy) return nullptr;
    copy->width = source->width;
    copy->height = source->height;
    copy->depth = source->depth;
    for (const mesh_group *g : source->groups) {
        mesh_group *c = mesh_group_copy(g);
        if (c) copy->groups.push_back(c);
    }
    // A smaller count means a group could not be copied. The records made so far are undone, and
    // the shared arrays are left to the source.
    if (copy->groups.size() != source->groups.size()) {
        for (mesh_group *c : copy->groups) mesh_group_release_record(c);
        delete copy;
        return nullptr;
    }
    return copy;
}

int mesh_set_release_copy(mesh_set *source, mesh_set *copy)
{
    if (!source || !copy) return 0;
    // Groups are paired by position, so different counts make ownership undecidable: nothing is
    // freed and the copy stays with the caller.
    if (source->groups.size() != copy->groups.size()) return -1;
    for (size_t i = 0; i < copy->groups.size(); i++) {
        mesh_group *c = copy->groups[i];
        // Vertices that differ from the source's belong to the copy and go with it; equal pointers
        // are shared and must survive.
        if (c->vertices != source->groups[i]->vertices) free(c->vertices);
        mesh_group_release_record(c);
    }
    delete copy;
    return 0;
}

weight_node *mesh_set_add_weight(mesh_set *set, weight_node **chain, int32_t bone, float weight)
{
    // The new node becomes the head of the chain: adding bone 3, then bone 7, gives 7 -> 3. Chains
    // hold addresses of elements in weight_nodes, so that container must not move its elements as
    // it grows.
    set->weight_nodes.push_back(weight_node{bone, weight, *chain});
    weight_node *node = &set->weight_nodes.back();
    *chain = node;
    return node;
}

mesh_group *mesh_set_add_group(mesh_set *set, const mesh_vertex *vertices, int32_t vertex_count,
                               const uint32_t *indices, int32_t index_count)
{
    // Material -1 lies outside any material list, so mesh_queue uses the default or the object's
    // own.
    return mesh_set_add_group_of(set, -1, PRIMITIVE_TRIANGLES, VERTEX_FORMAT_MESH, vertices, vertex_count,
                                 indices, index_count);
}

mesh_group *mesh_set_add_group_of(mesh_set *set, int32_t material_index, int32_t primitive,
                                  int32_t vertex_format, const void *vertices, int32_t vertex_count,
                                  const uint32_t *indices, int32_t index_count)
{
    // A format outside the range gets stride 0 and is refused below, without asking the device for
    // its size.
    const int32_t stride = vertex_format >= VERTEX_FORMAT_TEXTURED && vertex_format <= VERTEX_FORMAT_MESH
                               ? device_vertex_size(vertex_format)
                               : 0;
    if (!set || !stride || vertex_count < 0 || index_count < 0) return nullptr;
    // A null array is accepted only with a count of zero.
    if ((vertex_count && !vertices) || (index_count && !indices)) return nullptr;
    mesh_group *g = mesh_group_alloc();
    if (!g) return nullptr;
    g->name = -1;
    g->material_index = material_index;
    g->primitive = primitive;
    g->vertex_format = vertex_format;
    // Never asks for zero bytes, for which malloc may return null and look like a failure.
    g->vertices = malloc(size_t(vertex_count ? vertex_count : 1) * size_t(stride));
    g->indices = static_cast<uint32_t *>(malloc(size_t(index_count ? index_count : 1) * sizeof(uint32_t)));
    if (!g->vertices || !g->indices) {
        // The group is not in the set yet, so it has to be released by hand here.
        free(g->vertices);
        free(g->indices);
        mesh_group_free(g);
        return nullptr;
    }
    if (vertex_count) memcpy(g->vertices, vertices, size_t(vertex_count) * size_t(stride));
    if (index_count) memcpy(g->indices, indices, size_t(index_count) * sizeof(uint32_t));
    g->vertex_count = vertex_count;
    g->index_count = index_count;
    set->groups.push_back(g);
    float lo[3], hi[3];
    // Called for the centre and size it stores in the group; lo and hi are not used. The set's own
    // width, height and depth stay unchanged until mesh_set_compute_bounds runs.
    mesh_group_bounds(g, lo, hi);
    return g;
}

namespace
{

// The group's centre and size; false (both zero) for a group without vertices.
bool mesh_group_bounds(mesh_group *g, float lo[3], float hi[3])
{
    const int32_t stride = device_vertex_size(g->vertex_format);
    g->centre = {0, 0, 0};
    g->size = {0, 0, 0};
    if (!stride || g->vertex_count <= 0 || !g->vertices) return false;
    for (int32_t i = 0; i < g->vertex_count; i++) {
        float p[3];
        // Takes the position to be the first three floats of a vertex in every format.
        memcpy(p, static_cast<const uint8_t *>(g->vertices) + size_t(i) * size_t(stride), sizeof p);
        for (int k = 0; k < 3; k++) {
            // The first vertex sets both limits, so lo and hi need no initial values. They remain
            // unset when the function returns false.
            if (i == 0 || p[k] < lo[k]) lo[k] = p[k];
            if (i == 0 || p[k] > hi[k]) hi[k] = p[k];
        }
    }
    // An x range of -1 to 3 gives centre 1 and size 4.
    g->centre = {(hi[0] + lo[0]) / 2, (hi[1] + lo[1]) / 2, (hi[2] + lo[2]) / 2};
    g->size = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    return true;
}

} // namespace

void mesh_set_compute_bounds(mesh_set *set)
{
    if (!set) return;
    bool any = false;
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (mesh_group *g : set->groups) {
        float glo[3], ghi[3];
        if (!mesh_group_bounds(g, glo, ghi)) continue;
        for (int k = 0; k < 3; k++) {
            // The first group with vertices sets the limits. Starting from zero would pull the
            // origin into the box: a mesh from 5 to 8 would be 8 wide instead of 3.
            if (!any || glo[k] < lo[k]) lo[k] = glo[k];
            if (!any || ghi[k] > hi[k]) hi[k] = ghi[k];
        }
        any = true;
    }
    set->width = hi[0] - lo[0];
    set->height = hi[1] - lo[1];
    set->depth = hi[2] - lo[2];
}

void mesh_cache_insert(mesh_set *set)
{
    // Uses the set's name as the key, so it must be assigned before the call.
    if (set) mesh_cache[set->name] = set;
}

mesh_set *mesh_cache_find(int32_t name)
{
    auto it = mesh_cache.find(name);
    return it == mesh_cache.end() ? nullptr : it->second;
}

void mesh_cache_clear()
{
    // Every set pointer handed out by mesh_load or mesh_cache_find is invalid after this.
    for (auto &entry : mesh_cache) mesh_set_free(entry.second);
    mesh_cache.clear();
    mesh_failed_names.clear();
}

void mesh_load_forget_failure(int32_t name)
{
    mesh_failed_names.erase(name);
}

mesh_set *mesh_load(const char16_t *file_name)
{
    if (!file_name || !file_name[0]) return nullptr;
    wstring *text = wstring_from_wide(file_name);
    const int32_t atom = text ? atom_intern(text) : -1;
    wstring_free(text);
    if (atom < 0) return nullptr;
    if (mesh_set *cached = mesh_cache_find(atom)) return cached;
    if (mesh_failed_names.count(atom)) return nullptr;
    // Ends at the last dot, so "a.v2.j3d" is judged by ".j3d".
    const char16_t *dot = nullptr;
    for (const char16_t *p = file_name; *p; p++)
        if (*p == u'.') dot = p;
    mesh_set *set = nullptr;
    if (dot && (mesh_ext_is(dot, ".jw3") || mesh_ext_is(dot, ".j3d"))) {
        set = mesh_read_j3d(file_name);
    } else if (dot && (mesh_ext_is(dot, ".jw2") || mesh_ext_is(dot, ".j2d"))) {
        const std::string name = to_utf8(file_name);
        set = load_vector_mesh(name.c_str(), 0, 0);
    }
    if (!set) {
        // Remembered, so a model naming a bad file does not read and report
        // it again on every frame.
        mesh_failed_names.insert(atom);
        error_message("Unable to load mesh \"%ls\"", file_name);
        return nullptr;
    }
    // Done once before caching, so every later user of the name gets the finished normals.
    mesh_compute_smooth_normals(set, false);
    set->name = atom;
    mesh_cache_insert(set);
    return set;
}

// --- Queueing ---

namespace
{

// Queues one draw item per group, all with the object's transform, tint, blend mode and shader.
void mesh_queue(render_list *list, visobj *v, const mesh_set *set, const mat4 &scale, bool three_d, bool cull)
{
    for (mesh_group *g : set->groups) {
        draw_item item{};
        mat4_multiply(&v->world, &item.world, &scale);
        item.tint = v->effective_tint;
        item.blend_mode = v->blend_mode;
        // A live material on the object replaces the file's materials for every group.
        const bool has_material = v->material && object_is_live(v->material);
        const int32_t n = g->material_index;
        if (!has_material && n >= 0 && size_t(n) < set->materials.size()) {
            item.material = set->materials[size_t(n)];
        } else {
            item.material = render_material_default;
            // Set before material_to_render, so whatever that call writes takes precedence.
            item.material.cull = cull;
            item.material.normalize = three_d;
            item.material.depth_write = three_d;
            item.material.depth_test = three_d;
            item.material.lighting = three_d;
            if (has_material) material_to_render(&item.material, v->material);
        }
        item.shader = visobj_prepared_shader(&v->header);
        // The item points at the group, so the set must stay alive as long as the queued item is
        // in use.
        item.mesh = g;
        render_queue_item(list, &item);
    }
}

mat4 mesh_size_scale(float w, float h, float d, float nw, float nh, float nd)
{
    mat4 s;
    mat4_identity(&s);
    // One native size of zero or less leaves the identity, which also avoids dividing by zero.
    // Otherwise a mesh 2 wide shown at width 10 is scaled by 5 along x.
    if (nw > 0 && nh > 0 && nd > 0) {
        s.m[0] = w / nw;
        s.m[5] = h / nh;
        s.m[10] = d / nd;
        // Cleared because the elements no longer form an identity matrix.
        s.identity = 0;
    }
    return s;
}

} // namespace

void render_queue_mesh_set_2d(object_header *object, const mesh_set *set, bool cull)
{
    visobj_2d *o = visobj_2d_of(object);
    if (!o || !set || !render_list_2d) return;
    // Depth 1 over native depth 1 leaves z unscaled and meets the test that all native sizes are
    // positive.
    mat4 s = mesh_size_scale(o->width, o->height, 1, o->native_width, o->native_height, 1);
    mesh_queue(render_list_2d, &o->base, set, s, false, cull);
}

void render_queue_mesh_set_3d(object_header *object, const mesh_set *set, bool cull)
{
    visobj_3d *o = visobj_3d_of(object);
    if (!o || !set || !render_list_3d) return;
    const visobj_3d_block &t = o->t;
    mat4 s = mesh_size_scale(t.width, t.height, t.depth, t.native_width, t.native_height, t.native_depth);
    mesh_queue(render_list_3d, &o->base, set, s, true, cull);
}
