// The display_2d class: a connector's image on screen.
#include "render/display_2d.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "platform/os.h"
#include "render/image.h"
#include "render/scene.h"
#include "render/texture.h"

#include <cstddef>
#include <cstring>

namespace
{

// The object as a display, live or being released (destroy hooks run
// after it stopped being live).
display_2d_object *display_cast(object_header *o)
{
    return o && object_base_type(o) == DISPLAY_2D_TYPE_ID ? reinterpret_cast<display_2d_object *>(o)
                                                          : nullptr;
}

display_2d_object *display_of(object_header *o)
{
    return o && object_is_live(o) ? display_cast(o) : nullptr;
}

// The connector's image when it is one a slot can hold (ALPHA, RGB, RGBA
// with pixels), else null.
image_record *display_image(const display_2d_object *d)
{
    if (!d->image_in || !image_connector_is(&d->image_in->header)) return nullptr;
    image_record *image = d->image_in->image;
    if (!image_has_pixels(image) || texture_format_of_image(image->format) == TEXTURE_FORMAT_NONE)
        return nullptr;
    return image;
}

// Sets the slot's format and size from the image and uploads its pixels.
int display_upload(int32_t slot, const image_record *image)
{
    texture_slot_set_format(slot, texture_format_of_image(image->format), image->width, image->height);
    return texture_slot_upload(slot, image->pixels) == 0 ? 0 : -1;
}

// The regenerate callback of the display's slot (user data: the object).
int display_2d_upload_image(int32_t slot, intptr_t user_data)
{
    display_2d_object *d = display_of(reinterpret_cast<object_header *>(user_data));
    image_record *image = d ? display_image(d) : nullptr;
    return image ? display_upload(slot, image) : -1;
}

void display_set_native(display_2d_object *d, float width, float height)
{
    d->base.native_width = width;
    d->base.native_height = height;
    if (d->base.width == 0) d->base.width = width;
    if (d->base.height == 0) d->base.height = height;
}

void display_2d_render_hook(object_header *object)
{
    display_2d_object *d = display_of(object);
    if (!d || d->slot < 0 || !d->image_in || !image_connector_is(&d->image_in->header)) return;
    const image_record *image = d->image_in->image;
    if (!image || image->width == 0 || image->height == 0) return;
    if (d->uploaded_stamp != d->image_in->stamp) {
        texture_slot_mark_dirty(d->slot);
        d->uploaded_stamp = d->image_in->stamp;
    }
    texture_slot *s = resource_get(d->slot);
    if (!s || !s->page || s->width <= 0 || s->height <= 0) return;
    if (!d->quad) d->quad = image_quad_make(d->quad_vertices, d->quad_indices);
    if (!d->quad) return;
    const float w = float(s->width), h = float(s->height);
    d->base.native_width = w;
    d->base.native_height = h;
    if (d->base.width == 0) d->base.width = w;
    if (d->base.height == 0) d->base.height = h;
    image_quad_place(d->quad, d->quad_vertices, s);

    image_quad_queue(object, d->slot, d->quad, d->base.width / w, d->base.height / h);
}

void display_2d_create(object_header *object)
{
    display_2d_object *d = display_of(object);
    if (!d) return;
    visobj_hooks &hooks = d->base.base.hooks;
    if (!hooks.render_hook) hooks.render_hook = display_2d_render_hook;
    d->slot = texture_slot_register(TEXTURE_FORMAT_NONE, 0, 0, reinterpret_cast<intptr_t>(object),
                                    display_2d_upload_image, nullptr, 0);
}

// The connector shown changes: its image (when a slot can hold it) is
// uploaded at once and gives the native size. An image of any other format
// shows nothing, like no image at all.
void display_2d_set_image_in(object_header *object)
{
    display_2d_object *d = display_of(object);
    if (!d) return;
    d->uploaded_stamp = 0;
    image_record *image = display_image(d);
    if (!image) {
        d->base.native_width = 0;
        d->base.native_height = 0;
        return;
    }
    if (d->slot >= 0) display_upload(d->slot, image);
    display_set_native(d, float(image->width), float(image->height));
}

// The slot names the object as its user data: it stops doing so, and gives
// its area back, before the object's memory goes.
void display_2d_destroyed(object_header *object)
{
    display_2d_object *d = display_cast(object);
    if (!d) return;
    if (texture_slot *s = texture_slot_get(d->slot)) {
        texture_slot_free_area(d->slot);
        s->regenerate = nullptr;
        s->user_data = 0;
    }
    d->slot = -1;
    mesh_group_free(d->quad);
    d->quad = nullptr;
}

void display_2d_native_refresh()
{
    display_2d_object *d = display_of(vm_pop_object());
    if (d) d->uploaded_stamp = display_2d_clock_ms();
}

} // namespace

int32_t display_2d_clock_ms()
{
    return int32_t(uint32_t(os_monotonic_ns() / 1000000u));
}

void register_display_2d_class()
{
    const int32_t D = DISPLAY_2D_TYPE_ID;
    register_class(D, int32_t(sizeof(display_2d_object)), atom_intern_name("display_2d"), display_2d_create);
    set_parent_class(D, VISOBJ_2D_TYPE_ID);
    register_property("image_in", D, int32_t(offsetof(display_2d_object, image_in)), IMAGE_CONNECTOR_TYPE_ID,
                      display_2d_set_image_in, nullptr);
    register_method("refresh", display_2d_native_refresh, 0, 1, D);
    object_add_destroy_hook_for(DISPLAY_2D_TYPE_ID, display_2d_destroyed);
}
