// The group and image classes.
#include "render/image.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "imaging/image.h"
#include "render/scene.h"
#include "render/texture.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace
{

// Draws a picture file as a textured rectangle in the 2D list and tests points against it. The
// file name becomes an atom, the atom finds a texture cache record, and that record holds the slot
// and size shared by images of the same file. Setting the name starts the load; drawing repeats
// it, which does little once the size is known, then places a quad on the slot's page and queues
// it. Hit tests use a separate bit mask, built from the file at the first test after the name or
// alpha flag changes.
image_object *image_of(object_header *o)
{
    return object_as<image_object>(o, IMAGE_TYPE_ID);
}

bool image_has_name(const image_object *im)
{
    return im->filename && wstring_length(im->filename) > 0;
}

// The atom of the file name, interned again only when the string changed.
int32_t image_atom(image_object *im)
{
    // Strings are compared by pointer, not by text. image_set_filename also resets the atom to -1,
    // which covers a new string that lands at the address of the old one.
    if (im->file_atom < 0 || im->atom_of != im->filename) {
        im->file_atom = atom_intern(im->filename);
        im->atom_of = im->filename;
    }
    return im->file_atom;
}

void image_free_mask(image_object *im)
{
    free(im->alpha_mask);
    im->alpha_mask = nullptr;
    im->mask_width = im->mask_height = 0;
}

void image_no_picture(image_object *im)
{
    im->base.native_width = 0;
    im->base.native_height = 0;
    // While load_failed holds, the slot stays -1 and image_render stops before queueing. The width
    // and height are left alone, so a size already set survives.
    im->slot = -1;
}

void image_take_native_size(image_object *im, float width, float height)
{
    im->base.native_width = width;
    im->base.native_height = height;
    // A 0 means no size chosen yet. Each side is filled separately: width 50 with a 100 by 80
    // picture gives 50 by 80, not a proportional height. Once filled, the size stays when another
    // file is set, and the new picture is stretched to it.
    if (im->base.width == 0) im->base.width = width;
    if (im->base.height == 0) im->base.height = height;
}

// One bit per pixel with alpha of 64 or more; bit column + row * width with
// row 0 the picture's top row (the last stored row).
void image_build_mask(image_object *im)
{
    // Cleared before the load, so a file that cannot be read is not tried again at every hit test.
    im->alpha_mask_outdated = 0;
    image_free_mask(im);
    if (!image_has_name(im) || !im->is_alpha_tested) return;
    image_record *picture = texture_load_image_file(image_atom(im));
    if (!picture) return;
    if ((picture->format == IMAGE_ALPHA || picture->format == IMAGE_RGBA) && image_has_pixels(picture)) {
        const int32_t w = picture->width, h = picture->height, bpp = picture->bytes_per_pixel;
        // Rounded up to whole words: 10 by 7 pixels need 70 bits, and (70 + 31) / 32 gives 3
        // words.
        const size_t words = (size_t(w) * size_t(h) + 31) / 32;
        im->alpha_mask = static_cast<uint32_t *>(calloc(words ? words : 1, sizeof(uint32_t)));
        if (im->alpha_mask) {
            im->mask_width = w;
            im->mask_height = h;
            const int32_t alpha_at = picture->format == IMAGE_RGBA ? 3 : 0;
            for (int32_t row = 0; row < h; row++) {
                const uint8_t *stored = picture->pixels + size_t(h - 1 - row) * size_t(w) * size_t(bpp);
                for (int32_t col = 0; col < w; col++) {
                    if (stored[size_t(col) * size_t(bpp) + size_t(alpha_at)] < 64) continue;
                    // In a picture 10 wide, column 5 of row 4 is bit 45, which is bit 13 of word
                    // 1. image_hit_test repeats this formula, so the two must change together.
                    const size_t bit = size_t(col) + size_t(row) * size_t(w);
                    im->alpha_mask[bit / 32] |= 1u << (bit % 32);
                }
            }
        }
    }
    image_free(picture);
}

void image_destroyed(object_header *o)
{
    image_object *im = image_of(o);
    if (!im) return;
    image_free_mask(im);
    mesh_group_free(im->quad);
    im->quad = nullptr;
}

void image_set_alpha_tested(object_header *object)
{
    // The file is not read here but at the next hit test, so several changes in a row cost one
    // load.
    if (image_object *im = image_of(object)) im->alpha_mask_outdated = 1;
}

} // namespace

// The mesh points at the caller's arrays, so they must stay in place as long as it does. Vertices
// are not filled here: image_quad_place has to run before the quad is drawn. Null when no mesh
// could be allocated.
mesh_group *image_quad_make(vertex_textured *vertices, uint32_t *indices)
{
    mesh_group *quad = mesh_group_alloc();
    if (!quad) return nullptr;
    // Two triangles sharing the diagonal from corner 0, bottom left, to corner 2, top right, both
    // wound the same way.
    static const uint32_t order[6] = {0, 2, 1, 0, 3, 2};
    memcpy(indices, order, sizeof order);
    quad->name = -1;
    quad->material_index = -1;
    quad->vertex_count = 4;
    quad->index_count = 6;
    quad->primitive = PRIMITIVE_TRIANGLES;
    quad->vertex_format = VERTEX_FORMAT_TEXTURED;
    quad->vertices = vertices;
    quad->indices = indices;
    return quad;
}

// The picture's rectangle on its page, in picture pixels, inside the
// slot's one-texel border; its first stored row (the bottom one) at local
// y = h, since y grows downwards.
void image_quad_place(mesh_group *quad, vertex_textured *vertices, const texture_slot *s)
{
    const float w = float(s->width), h = float(s->height);
    const float pw = float(s->page->width), ph = float(s->page->height);
    // The + 1 steps over the border: a slot at x = 64 with width 30 on a page 256 wide spans
    // 65/256 to 95/256.
    const float u0 = float(s->x + 1) / pw, u1 = float(s->x + s->width + 1) / pw;
    const float v0 = float(s->y + 1) / ph, v1 = float(s->y + s->height + 1) / ph;
    vertices[0] = {0, h, 0, u0, v0};
    vertices[1] = {0, 0, 0, u0, v1};
    vertices[2] = {w, 0, 0, u1, v1};
    vertices[3] = {w, h, 0, u1, v0};
    quad->centre = {w / 2, h / 2, 0};
    quad->size = {w, h, 0};
}

void image_quad_queue(object_header *object, int32_t slot, mesh_group *quad, float scale_x, float scale_y)
{
    const visobj &v = *visobj_of(object);
    draw_item item{};
    mat4 scale, world = v.world;
    mat4_identity(&scale);
    // The quad is measured in picture pixels, so the scale carries the object's size: a 100 pixel
    // picture shown 200 wide passes 2.
    scale.m[0] = scale_x;
    scale.m[5] = scale_y;
    scale.identity = 0;
    mat4_multiply(&world, &item.world, &scale);
    item.tint = v.effective_tint;
    item.blend_mode = v.blend_mode;
    item.material = render_material_default;
    item.material.texture_slot[0] = slot;
    item.material.diffuse = 0xFFFFFFFF;
    // Without lighting the picture keeps its own brightness, and without depth test or write it
    // neither hides behind earlier depth values nor leaves any.
    item.material.lighting = 0;
    item.material.depth_test = 0;
    item.material.depth_write = 0;
    item.shader = visobj_prepared_shader(object);
    item.mesh = quad;
    render_queue_item(render_list_2d, &item);
}

void image_create(object_header *object)
{
    image_object *im = image_of(object);
    if (!im) return;
    // Slot and atom use -1 for none, because the checks elsewhere are for values below 0 and a
    // zeroed field would pass as a real one.
    im->slot = -1;
    im->file_atom = -1;
    im->alpha_mask_outdated = 1;
    visobj_hooks &hooks = im->base.base.hooks;
    // A hook that is already set wins over the image's own.
    if (!hooks.render_hook) hooks.render_hook = image_render;
    if (!hooks.hit_test_hook) hooks.hit_test_hook = image_hit_test;
}

void image_set_filename(object_header *object)
{
    image_object *im = image_of(object);
    if (!im) return;
    im->alpha_mask_outdated = 1;
    // A new name gets a fresh try even if the last one failed.
    im->load_failed = 0;
    im->file_atom = -1;
    image_load_file(object);
}

void image_set_file(object_header *object, const char16_t *file_name)
{
    image_object *im = image_of(object);
    if (!im) return;
    wstring *old = im->filename;
    im->filename = wstring_from_wide(file_name ? file_name : u"");
    if (im->filename) im->filename->refcount = 1;
    // Dropped only after the new string has taken its place; the count of 1 above is the object's
    // own reference.
    vm_string_unref(old);
    image_set_filename(object);
}

void image_load_file(object_header *object)
{
    image_object *im = image_of(object);
    if (!im) return;
    if (!image_has_name(im)) {
        image_no_picture(im);
        return;
    }
    // A file that could not be loaded is not read again every frame.
    if (im->load_failed) return;
    const int32_t atom = image_atom(im);
    texture_cache_record *record = texture_cache_find(atom);
    if (!record) {
        // The slot starts without format or size. The atom is its user data, so the callback can
        // find the file without needing an image object, which may be gone by then.
        int32_t slot = texture_slot_register(TEXTURE_FORMAT_NONE, 0, 0, intptr_t(atom),
                                             texture_load_image_callback, nullptr, 0);
        if (slot < 0) {
            image_no_picture(im);
            return;
        }
        texture_cache_add(atom, slot, 0, 0);
        record = texture_cache_find(atom);
        if (!record) {
            image_no_picture(im);
            return;
        }
    }
    im->slot = record->slot;
    // Both 0 means nobody has recorded this file's size yet. A later image of the same file finds
    // the size and skips the read.
    if (record->width == 0 && record->height == 0) {
        // The slot is already set, so image_render can go on and learn the size from it. Until
        // then the native size is 0 and hit tests miss.
        if (im->defer_loading) {
            im->base.native_width = 0;
            im->base.native_height = 0;
            im->size_pending = 1;
            return;
        }
        image_record *picture = texture_load_image_file(atom);
        const int32_t format = picture ? texture_format_of_image(picture->format) : TEXTURE_FORMAT_NONE;
        if (!picture || format == TEXTURE_FORMAT_NONE || !image_has_pixels(picture)) {
            image_free(picture);
            image_no_picture(im);
            // The mark belongs to this image alone: the record keeps size 0, so another image of
            // the same file makes its own attempt.
            im->load_failed = 1;
            return;
        }
        record->width = picture->width;
        record->height = picture->height;
        // Format and size go first, since the upload is given only a pixel pointer.
        texture_slot_set_format(record->slot, format, picture->width, picture->height);
        texture_slot_upload(record->slot, picture->pixels);
        image_free(picture);
    }
    image_take_native_size(im, float(record->width), float(record->height));
    im->size_pending = 0;
}

void image_render(object_header *object)
{
    image_object *im = image_of(object);
    if (!im || !image_has_name(im)) return;
    // Repeated every frame, so a deferred image also picks up a size that another image of the
    // same file has recorded meanwhile.
    image_load_file(object);
    if (im->slot < 0) return;
    texture_slot *s = resource_get(im->slot);
    if (!s || !s->page || s->width <= 0 || s->height <= 0) return;
    if (!im->quad) im->quad = image_quad_make(im->quad_vertices, im->quad_indices);
    if (!im->quad) return;
    // First draw of a deferred image: the slot now knows the size. Writing it to the record lets
    // the next image_load_file take the ordinary path without reading the file.
    if (im->size_pending) {
        if (texture_cache_record *record = texture_cache_find(image_atom(im))) {
            record->width = s->width;
            record->height = s->height;
        }
        im->size_pending = 0;
        im->base.native_width = float(s->width);
        im->base.native_height = float(s->height);
    }
    if (im->base.width == 0) im->base.width = im->base.native_width;
    if (im->base.height == 0) im->base.height = im->base.native_height;
    // Placed again at each draw, so the quad follows the slot if its area or page has changed.
    image_quad_place(im->quad, im->quad_vertices, s);

    const visobj &v = im->base.base;
    draw_item item{};
    item.world = v.world;
    // Guards the divisions; a picture 100 wide shown at 300 gets a factor of 3.
    if (im->base.native_width > 0 && im->base.native_height > 0) {
        mat4 scale, world = v.world;
        mat4_identity(&scale);
        scale.m[0] = im->base.width / im->base.native_width;
        scale.m[5] = im->base.height / im->base.native_height;
        scale.identity = 0;
        mat4_multiply(&world, &item.world, &scale);
    }
    item.tint = v.effective_tint;
    item.blend_mode = v.blend_mode;
    item.material = render_material_default;
    // The one material setting that differs from image_quad_queue, which keeps the default draw
    // mode.
    item.material.draw_mode = DRAW_MODE_TEXTURE_REPLACE;
    item.material.texture_slot[0] = im->slot;
    item.material.diffuse = 0xFFFFFFFF;
    item.material.lighting = 0;
    item.material.depth_test = 0;
    item.material.depth_write = 0;
    item.shader = visobj_prepared_shader(object);
    item.mesh = im->quad;
    render_queue_item(render_list_2d, &item);
}

bool image_hit_test(object_header *object, float x, float y)
{
    image_object *im = image_of(object);
    if (!im) return true;
    if (im->alpha_mask_outdated) image_build_mask(im);
    const float nw = im->base.native_width, nh = im->base.native_height;
    const float w = im->base.width, h = im->base.height;
    // An image of no size covers no point.
    if (!(w > 0) || !(h > 0) || !(nw > 0) || !(nh > 0)) return false;
    // Maps the point to a picture pixel: a picture 100 wide shown at 200 turns x = 151 into 75.5,
    // cut to column 75.
    const double fx = std::trunc(double(nw) / w * x), fy = std::trunc(double(nh) / h * y);
    // Tested before the casts below, because converting NaN or an out-of-range value to int32_t is
    // undefined. The negated comparisons turn NaN away too.
    if (!(fx >= 0) || !(fy >= 0) || fx >= nw || fy >= nh) return false;
    // Without a mask the whole rectangle counts: alpha testing is off, the format has no alpha, or
    // the mask could not be made.
    if (!im->alpha_mask) return true;
    const int32_t px = int32_t(fx), py = int32_t(fy);
    // The mask was made from the picture as it was; a point outside it misses.
    if (px >= im->mask_width || py >= im->mask_height) return false;
    const size_t bit = size_t(px) + size_t(py) * size_t(im->mask_width);
    return (im->alpha_mask[bit / 32] >> (bit % 32) & 1u) != 0;
}

void register_group_class()
{
    const int32_t G = GROUP_TYPE_ID;
    register_class(G, int32_t(sizeof(group_object)), atom_intern_name("group"), nullptr);
    set_parent_class(G, VISOBJ_2D_TYPE_ID);
    register_property("private", G, int32_t(offsetof(group_object, is_private)), TYPE_BOOL, nullptr, 0);
    register_property("flatten", G, int32_t(offsetof(group_object, flatten)), TYPE_BOOL, nullptr, 0);
}

void register_image_class()
{
    const int32_t I = IMAGE_TYPE_ID;
    register_class(I, int32_t(sizeof(image_object)), atom_intern_name("image"), image_create);
    set_parent_class(I, VISOBJ_2D_TYPE_ID);
    register_property("filename", I, int32_t(offsetof(image_object, filename)), TYPE_STRING,
                      image_set_filename, nullptr);
    // There is no set function, so the flag matters only when image_load_file next meets a file of
    // unknown size. Set it before the file name, or the load has already happened.
    register_property("defer_loading", I, int32_t(offsetof(image_object, defer_loading)), TYPE_BOOL, nullptr,
                      0);
    register_property("is_alpha_tested", I, int32_t(offsetof(image_object, is_alpha_tested)), TYPE_BOOL,
                      image_set_alpha_tested, 1);
    object_add_destroy_hook_for(IMAGE_TYPE_ID, image_destroyed);
}
