// Shape mesh sets: groups with their own arrays, queued on the 2D list.
#include "scene/shape_mesh.h"

#include "render/scene.h"
#include "render/visobj.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

// Builds, frees and queues small sets of mesh groups for 2D drawing. Adding a group copies the
// caller's arrays into malloc'd memory that the set then owns, and freeing the set releases them
// again. Queuing turns the groups into draw items that share the object's world matrix, tint,
// blend mode and shader. The items point to the groups, so a set must stay alive while its items
// are queued.
shape_mesh_set *shape_mesh_set_alloc()
{
    return new shape_mesh_set{};
}

void shape_mesh_set_free(shape_mesh_set *set)
{
    if (!set) return;
    for (mesh_group *g : set->groups) {
        // The arrays came from malloc, so they go back through free, before the group record that
        // holds the pointers.
        free(g->vertices);
        free(g->indices);
        mesh_group_free(g);
    }
    delete set;
}

mesh_group *shape_mesh_set_add_group(shape_mesh_set *set, int32_t material_index, int32_t primitive,
                                     int32_t vertex_format, const void *vertices, int32_t vertex_count,
                                     const uint32_t *indices, int32_t index_count)
{
    // An unknown format gets the textured stride here, but it is refused below before the stride
    // is used.
    const int32_t stride = vertex_format == VERTEX_FORMAT_MESH      ? int32_t(sizeof(mesh_vertex))
                           : vertex_format == VERTEX_FORMAT_COLORED ? int32_t(sizeof(vertex_colored))
                                                                    : int32_t(sizeof(vertex_textured));
    if (!set || vertex_count <= 0 || index_count <= 0 || !vertices || !indices) return nullptr;
    if (vertex_format != VERTEX_FORMAT_MESH && vertex_format != VERTEX_FORMAT_TEXTURED &&
        vertex_format != VERTEX_FORMAT_COLORED)
        return nullptr;
    void *v = malloc(size_t(vertex_count) * size_t(stride));
    uint32_t *ix = static_cast<uint32_t *>(malloc(size_t(index_count) * sizeof(uint32_t)));
    mesh_group *g = v && ix ? mesh_group_alloc() : nullptr;
    // If any allocation failed, whatever was obtained is released; free accepts null. The set is
    // unchanged.
    if (!g) {
        free(v);
        free(ix);
        return nullptr;
    }
    memcpy(v, vertices, size_t(vertex_count) * size_t(stride));
    memcpy(ix, indices, size_t(index_count) * sizeof(uint32_t));
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (int32_t i = 0; i < vertex_count; i++) {
        // Relies on the position being the first three floats of a vertex in all three formats.
        const float *p = reinterpret_cast<const float *>(static_cast<const uint8_t *>(v) + size_t(i) * size_t(stride));
        for (int k = 0; k < 3; k++) {
            if (p[k] < lo[k]) lo[k] = p[k];
            if (p[k] > hi[k]) hi[k] = p[k];
        }
    }
    g->name = -1;
    // With x from 10 to 30 the centre is 20 and the size 20.
    g->centre = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    g->size = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    g->material_index = material_index;
    g->vertex_count = vertex_count;
    g->index_count = index_count;
    g->primitive = primitive;
    g->vertex_format = vertex_format;
    g->vertices = v;
    g->indices = ix;
    set->groups.push_back(g);
    return g;
}

void shape_queue_mesh_set_2d(object_header *object, const shape_mesh_set *set, bool cull)
{
    visobj_2d *o = visobj_2d_of(object);
    if (!o || !set) return;
    const visobj &v = o->base;
    mat4 world = v.world;
    if (o->native_width > 0 && o->native_height > 0) {
        mat4 scale;
        mat4_identity(&scale);
        // Stretches the native size to the object's: width 200 over native 50 gives 4. Without
        // both native sizes the world matrix is used as it is.
        scale.m[0] = o->width / o->native_width;
        scale.m[5] = o->height / o->native_height;
        // The matrix is no longer the identity, so its flag must be cleared by hand.
        scale.identity = 0;
        mat4_multiply(&v.world, &world, &scale);
    }
    shader_runtime_record *shader = visobj_prepared_shader(object);
    for (mesh_group *g : set->groups) {
        draw_item item{};
        item.world = world;
        item.tint = v.effective_tint;
        item.blend_mode = v.blend_mode;
        // An index of -1 or one past the list falls through to the default material.
        const bool own = g->material_index >= 0 && size_t(g->material_index) < set->materials.size();
        if (own && !v.material) {
            item.material = set->materials[size_t(g->material_index)];
        } else {
            item.material = render_material_default;
            item.material.cull = cull ? 1 : 0;
            item.material.normalize = 0;
            item.material.depth_write = 0;
            item.material.depth_test = 0;
            item.material.lighting = 0;
            material_to_render(&item.material, v.material);
        }
        item.shader = shader;
        item.mesh = g;
        render_queue_item(render_list_2d, &item);
    }
}
