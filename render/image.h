// The `group` and `image` classes of the 2D scene.
//
// `group` (type 86) is the plain container: a VISOBJ_2D with no drawing of
// its own whose children inherit its transform and tint. `image` (type 88)
// shows one picture file: it keeps a texture slot shared through the texture
// cache (render/texture.h), queues a textured quad on the 2D render list
// every frame, and answers hit tests by its rectangle or, for pictures with
// an alpha channel, by the picture's alpha (64 or more is a hit).
//
// Main thread only.
#pragma once
#include "render/material.h"
#include "render/visobj.h"

#include <cstdint>

constexpr int32_t GROUP_TYPE_ID = 86;
constexpr int32_t IMAGE_TYPE_ID = 88;

struct group_object {
    visobj_2d base;
    uint8_t is_private; // `private`: stored for scripts
    uint8_t flatten;    // read by the object source writer
};

struct image_object {
    visobj_2d base;
    wstring *filename;
    uint8_t defer_loading;
    uint8_t is_alpha_tested;
    uint8_t alpha_mask_outdated;
    uint8_t size_pending;
    uint8_t load_failed;    // the file could not be loaded: not retried until the name changes
    int32_t file_atom;      // atom of filename, -1 before it is interned
    const wstring *atom_of; // the string file_atom was taken from
    uint32_t *alpha_mask;   // one bit per picture pixel, rows from the top; null: hit anywhere
    int32_t mask_width, mask_height;
    int32_t slot;     // texture slot, -1 none
    mesh_group *quad; // made on the first draw
    vertex_textured quad_vertices[4];
    uint32_t quad_indices[6];
};

struct texture_slot;
// The textured quad of a picture: a mesh group of two triangles over the
// caller's four vertices and six indices (filled here); null when no group
// can be had.
mesh_group *image_quad_make(vertex_textured *vertices, uint32_t *indices);
// Places the quad's vertices over the slot's picture on its page (the slot
// must be placed): local size = the picture's size.
void image_quad_place(mesh_group *quad, vertex_textured *vertices, const texture_slot *s);

// Queues the quad on the 2D list for the visual object: its world matrix
// times a scale of (scale_x, scale_y), its tint, blend mode and shader, the
// default material showing the slot (unlit, no depth).
void image_quad_queue(object_header *object, int32_t slot, mesh_group *quad, float scale_x, float scale_y);

// Init callback: slot -1; installs image_render and image_hit_test in empty hook slots.
void image_create(object_header *object);
// Setter of `filename`: marks the alpha mask outdated and loads the file.
void image_set_filename(object_header *object);
// Replaces the file name from C++ (start-up's splash) and runs the setter.
void image_set_file(object_header *object, const char16_t *file_name);
// Resolves the file into a shared texture slot and the native size.
void image_load_file(object_header *object);
// Render hook: one textured quad on the 2D list.
void image_render(object_header *object);
// Hit-test hook on a local point.
bool image_hit_test(object_header *object, float x, float y);

void register_group_class();
void register_image_class();
