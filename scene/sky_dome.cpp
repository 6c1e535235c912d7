// The sky dome class.
#include "scene/sky_dome.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "render/context.h"
#include "render/scene.h"
#include "scene/mesh_file.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace
{

// Builds part of a sphere as a mesh from a few script properties and draws it around the eye.
// Property writes clamp the values and set the rebuild mark; the render hook acts on that mark,
// frees the old mesh, generates a new one and queues each of its groups with its own copy of the
// world matrix. The object owns the generated set, and the destroy hook releases it.
constexpr double SKY_PI = 3.14159265358979323846;

sky_dome_object *sky_dome_of(object_header *o)
{
    return object_as<sky_dome_object>(o, SKY_DOME_TYPE_ID);
}

// Hooked to all the properties, filename included, so a new texture name also costs a rebuild. The
// mesh is left alone until the next render, so several writes in a row lead to one rebuild.
void sky_dome_property_changed(object_header *object)
{
    sky_dome_object *d = sky_dome_of(object);
    if (!d) return;
    // NaN becomes 0 and 1.7 becomes 1; the clamped value is stored back into the property itself.
    d->texture_amount =
        std::isnan(d->texture_amount) ? 0 : std::fmin(std::fmax(d->texture_amount, 0.0f), 1.0f);
    d->sphere_amount = std::isnan(d->sphere_amount) ? 0 : std::fmin(std::fmax(d->sphere_amount, 0.0f), 2.0f);
    d->rebuild = 1;
}

void sky_dome_destroyed(object_header *object)
{
    sky_dome_object *d = sky_dome_of(object);
    if (!d) return;
    mesh_set_free(d->mesh);
    d->mesh = nullptr;
}

void sky_dome_init(object_header *object)
{
    sky_dome_object *d = sky_dome_of(object);
    if (!d) return;
    d->rebuild = 1;
    visobj_hooks &hooks = d->base.base.hooks;
    if (!hooks.render_hook) hooks.render_hook = sky_dome_render;
}

// Slot 0 of the dome's material: the texture of `filename`, -1 without one.
int32_t sky_dome_texture(const sky_dome_object *d)
{
    if (!d->filename || wstring_length(d->filename) == 0) return -1;
    const int32_t atom = atom_intern(d->filename);
    return atom < 0 ? -1 : mesh_texture_slot(atom);
}

} // namespace

mesh_set *mesh_make_sky_dome(int32_t nx, int32_t ny, float radius, float texture_amount, float sphere_amount)
{
    if (nx < 1 || ny < 1) return nullptr;
    // Widened before the additions and the product, so nx and ny near the int32 limit can't
    // overflow. The limit also keeps the later int32 casts in range: at most 2^22 vertices means
    // fewer than 6 * 2^22 indices.
    const int64_t vertex_count = (int64_t(nx) + 1) * (int64_t(ny) + 1);
    if (vertex_count > SKY_DOME_MAX_VERTICES) return nullptr;
    // Each column has one triangle at the zenith and two for each lower ring: nx 30 and ny 8 give
    // 15 * 30 * 3 = 1350 indices over 31 * 9 = 279 vertices.
    const int64_t index_count = (2 * int64_t(ny) - 1) * nx * 3;
    mesh_set *set = mesh_set_alloc();
    mesh_group *g = set ? mesh_group_alloc() : nullptr;
    auto *vertices = static_cast<vertex_textured *>(malloc(size_t(vertex_count) * sizeof(vertex_textured)));
    auto *indices = static_cast<uint32_t *>(malloc(size_t(index_count) * sizeof(uint32_t)));
    if (!set || !g || !vertices || !indices) {
        free(vertices);
        free(indices);
        if (g) mesh_group_free(g);
        mesh_set_free(set);
        return nullptr;
    }
    const double around = 2 * SKY_PI / nx, down = sphere_amount * (SKY_PI / 2) / ny;
    const double r = radius;
    // Column nx lies on column 0 but has u 1 instead of 0; sharing column 0 would run the texture
    // backwards across the last segment.
    for (int32_t i = 0; i <= nx; i++) {
        const double f = i * around;
        for (int32_t j = 0; j <= ny; j++) {
            // Elevation above the horizon: with sphere_amount 1 and ny 8 each ring drops 11.25
            // degrees, from 90 at the zenith to 0; with 2 it drops 22.5 and ends at -90.
            const double e = SKY_PI / 2 - j * down;
            vertex_textured &v = vertices[int64_t(i) * (ny + 1) + j];
            v.x = float(std::sin(f) * std::cos(e) * r);
            v.y = float(std::sin(e) * r);
            v.z = float(std::cos(e) * std::cos(f) * r);
            v.u = float(double(i) / nx);
            v.v = float(double(ny - j) / ny * texture_amount);
        }
    }
    int64_t k = 0;
    for (int32_t i = 0; i < nx; i++) {
        auto a = [&](int32_t j) { return uint32_t(int64_t(i) * (ny + 1) + j); };
        auto b = [&](int32_t j) { return uint32_t((int64_t(i) + 1) * (ny + 1) + j); };
        // Row 0 of both columns is the same point, so the quad's second triangle would have no
        // area and is left out. For i = 0 and ny = 8 this writes 10, 1, 0.
        for (uint32_t index : {b(1), a(1), a(0)}) indices[k++] = index;
        for (int32_t j = 1; j < ny; j++)
            for (uint32_t index : {b(j + 1), a(j + 1), a(j), b(j), b(j + 1), a(j)}) indices[k++] = index;
    }
    g->name = -1;
    g->material_index = -1;
    g->primitive = PRIMITIVE_TRIANGLES;
    g->vertex_format = VERTEX_FORMAT_TEXTURED;
    g->vertices = vertices;
    g->vertex_count = int32_t(vertex_count);
    g->indices = indices;
    g->index_count = int32_t(index_count);
    g->centre = {0, 0, 0};
    g->size = {2 * radius, 2 * radius, 2 * radius};
    set->groups.push_back(g);
    set->width = set->height = set->depth = 2 * radius;
    return set;
}

void sky_dome_render(object_header *object)
{
    sky_dome_object *d = sky_dome_of(object);
    if (!d || !render_list_3d) return;
    visobj_3d_block &t = d->base.t;
    if (!d->mesh || d->rebuild) {
        // Cleared before the build: if that fails, the null mesh is enough to make the next render
        // try again.
        d->rebuild = 0;
        mesh_set_free(d->mesh);
        d->mesh = mesh_make_sky_dome(d->nx, d->ny, d->radius, d->texture_amount, d->sphere_amount);
        if (!d->mesh) return;
        t.native_width = t.native_height = t.native_depth = 2 * d->radius;
        if (t.width == 0) t.width = t.native_width;
        if (t.height == 0) t.height = t.native_height;
        if (t.depth == 0) t.depth = t.native_depth;
    }
    const visobj &v = d->base.base;
    const int32_t texture = sky_dome_texture(d);
    for (mesh_group *g : d->mesh->groups) {
        draw_item item{};
        // A copy, so that replacing the translation below leaves the object's own matrix as it
        // was; rotation and scale still apply.
        item.world = v.world;
        // Centred on the eye: moving the camera never brings the sky nearer.
        item.world.m[12] = render_list_3d->eye.x;
        item.world.m[13] = render_list_3d->eye.y;
        item.world.m[14] = render_list_3d->eye.z;
        item.world.identity = 0;
        item.tint = v.effective_tint;
        item.blend_mode = v.blend_mode;
        item.sort_key = -1;
        item.material = render_material_default;
        item.material.lighting = 0;
        item.material.depth_test = 0;
        item.material.depth_write = 0;
        item.material.texture_slot[0] = texture;
        item.shader = nullptr;
        item.mesh = g;
        render_queue_item(render_list_3d, &item);
    }
}

void register_sky_dome_class()
{
    const int32_t id = SKY_DOME_TYPE_ID;
    register_class(id, int32_t(sizeof(sky_dome_object)), atom_intern_name("sky_dome"), sky_dome_init);
    set_parent_class(id, VISOBJ_3D_TYPE_ID);
    register_property("nx", id, int32_t(offsetof(sky_dome_object, nx)), TYPE_INT32, sky_dome_property_changed,
                      int32_t(30));
    register_property("ny", id, int32_t(offsetof(sky_dome_object, ny)), TYPE_INT32, sky_dome_property_changed,
                      int32_t(8));
    register_property("radius", id, int32_t(offsetof(sky_dome_object, radius)), TYPE_REAL32,
                      sky_dome_property_changed, 1000.0);
    register_property("texture_amount", id, int32_t(offsetof(sky_dome_object, texture_amount)), TYPE_REAL32,
                      sky_dome_property_changed, 1.0);
    register_property("sphere_amount", id, int32_t(offsetof(sky_dome_object, sphere_amount)), TYPE_REAL32,
                      sky_dome_property_changed, 1.0);
    register_property("filename", id, int32_t(offsetof(sky_dome_object, filename)), TYPE_STRING,
                      sky_dome_property_changed, nullptr);
    object_add_destroy_hook_for(SKY_DOME_TYPE_ID, sky_dome_destroyed);
}
