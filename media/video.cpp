// The video class: a movie on screen.
#include "media/video.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "imaging/image.h"
#include "media/media.h"
#include "render/image.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/redraw.h"

#include <cmath>
#include <cstddef>

namespace
{

// The object as a video, live or being released (destroy hooks run after
// it stopped being live).
video_object *video_cast(object_header *o)
{
    return o && object_base_type(o) == VIDEO_TYPE_ID ? reinterpret_cast<video_object *>(o) : nullptr;
}

video_object *video_of(object_header *o)
{
    return o && object_is_live(o) ? video_cast(o) : nullptr;
}

bool video_has_name(const video_object *v)
{
    return v->filename && wstring_length(v->filename) > 0;
}

// Makes the record when there is none, copies the settings and opens the
// file; the picture size becomes the native size.
void video_open(video_object *v)
{
    if (!v->media) v->media = media_new();
    if (!v->media) return;
    v->media->looping = v->looping;
    v->media->volume = v->volume;
    v->uploaded_stamp = 0;
    media_open(v->media, wstring_chars(v->filename));
    v->base.native_width = float(v->media->width);
    v->base.native_height = float(v->media->height);
    if (v->base.width == 0) v->base.width = v->base.native_width;
    if (v->base.height == 0) v->base.height = v->base.native_height;
}

void video_set_filename(object_header *object)
{
    video_object *v = video_of(object);
    if (!v) return;
    if (v->media) media_close(v->media);
    v->base.native_width = 0;
    v->base.native_height = 0;
    if (!video_has_name(v)) return;
    video_open(v);
}

void video_set_looping(object_header *object)
{
    video_object *v = video_of(object);
    if (v && v->media) v->media->looping = v->looping;
}

void video_set_volume(object_header *object)
{
    video_object *v = video_of(object);
    if (v && v->media) v->media->volume = v->volume;
}

// Slot format of the frame image's pixel format: alpha 1, RGB 2, RGBA 3.
int32_t video_slot_format(const image_record *image)
{
    return texture_format_of_image(image->format);
}

// The regenerate callback of the video's slot (user data: the object). A
// frame image 3 pixels wider and higher than the picture carries its own
// border and is uploaded as it is; any other is given a replicated border.
int video_texture_upload(int32_t slot, intptr_t user_data)
{
    video_object *v = video_of(reinterpret_cast<object_header *>(user_data));
    media_record *m = v ? v->media : nullptr;
    if (!m || !m->frame_image || !image_has_pixels(m->frame_image)) return -1;
    const image_record *image = m->frame_image;
    int32_t format = video_slot_format(image);
    if (format == TEXTURE_FORMAT_NONE || m->width <= 0 || m->height <= 0) return -1;
    texture_slot_set_format(slot, format, m->width, m->height);
    if (image->width == m->width + 3 && image->height == m->height + 3)
        return texture_slot_upload_raw(slot, image->pixels) == 0 ? 0 : -1;
    // Any other frame image must be the picture itself.
    if (image->width != m->width || image->height != m->height) return -1;
    return texture_slot_upload(slot, image->pixels) == 0 ? 0 : -1;
}

// The quad over the slot's picture, whose first stored row is the
// picture's top row (local y = 0, since y grows downwards).
void video_quad_place(video_object *v, const texture_slot *s)
{
    const float w = float(s->width), h = float(s->height);
    const float pw = float(s->page->width), ph = float(s->page->height);
    const float u0 = float(s->x + 1) / pw, u1 = float(s->x + s->width + 1) / pw;
    const float v0 = float(s->y + 1) / ph, v1 = float(s->y + s->height + 1) / ph;
    vertex_textured *q = v->quad_vertices;
    q[0] = {0, h, 0, u0, v1};
    q[1] = {0, 0, 0, u0, v0};
    q[2] = {w, 0, 0, u1, v0};
    q[3] = {w, h, 0, u1, v1};
    v->quad->centre = {w / 2, h / 2, 0};
    v->quad->size = {w, h, 0};
}

void video_pre_render(object_header *object)
{
    video_object *v = video_of(object);
    if (!v || !video_has_name(v) || v->slot < 0) return;
    if (!v->media) video_open(v);
    media_record *m = v->media;
    if (!m) return;
    media_update(m);
    // An open movie may show a new picture on any frame (it is started and
    // stopped outside the object): the next frame is drawn too.
    render_request_redraw();
    if (m->frame_stamp > v->uploaded_stamp) {
        texture_slot_mark_dirty(v->slot);
        v->uploaded_stamp = m->frame_stamp;
    }
    texture_slot *s = resource_get(v->slot);
    if (!s || !s->page || s->width <= 0 || s->height <= 0) return;
    if (!v->quad) v->quad = image_quad_make(v->quad_vertices, v->quad_indices);
    if (!v->quad) return;
    video_quad_place(v, s);

    // A movie of no size is drawn at its slot's size.
    float sx = 1, sy = 1;
    if (v->base.native_width > 0 && v->base.native_height > 0) {
        sx = v->base.width / v->base.native_width;
        sy = v->base.height / v->base.native_height;
    }
    image_quad_queue(object, v->slot, v->quad, sx, sy);
}

int32_t video_register_slot(object_header *object)
{
    return texture_slot_register(TEXTURE_FORMAT_NONE, 0, 0, reinterpret_cast<intptr_t>(object),
                                 video_texture_upload, nullptr, 0);
}

void video_init(object_header *object)
{
    video_object *v = video_of(object);
    if (!v) return;
    visobj_hooks &hooks = v->base.base.hooks;
    if (!hooks.render_hook) hooks.render_hook = video_pre_render;
    v->slot = video_register_slot(object);
}

// The slot stops naming the object and gives its area back, and the movie
// stops (its sound would otherwise play on with nothing to stop it).
void video_destroyed(object_header *object)
{
    video_object *v = video_cast(object);
    if (!v) return;
    if (texture_slot *s = texture_slot_get(v->slot)) {
        texture_slot_free_area(v->slot);
        s->regenerate = nullptr;
        s->user_data = 0;
    }
    v->slot = -1;
    mesh_group_free(v->quad);
    v->quad = nullptr;
    if (v->media) media_close(v->media);
    v->media = nullptr;
}

// A copy plays the movie on a record and slot of its own.
void video_cloned(object_header *source, object_header *copy)
{
    video_object *from = video_cast(source), *v = video_cast(copy);
    if (!v) return;
    if (from && v->slot == from->slot) v->slot = video_register_slot(copy);
    v->quad = nullptr;
    v->media = nullptr;
    v->uploaded_stamp = 0;
}

// --- Methods ---

float video_ms(int (*query)(media_record *, uint32_t *), video_object *v)
{
    uint32_t ms = 0;
    if (!v || query(v->media, &ms) != 0) return 0;
    return float(ms);
}

void video_native_length()
{
    vm_push_real32(video_ms(media_length, video_of(vm_pop_object())));
}
void video_native_tell()
{
    vm_push_real32(video_ms(media_tell, video_of(vm_pop_object())));
}

void video_native_play()
{
    video_object *v = video_of(vm_pop_object());
    if (!v) return;
    media_play(v->media);
    v->state = 1;
}

void video_native_stop()
{
    video_object *v = video_of(vm_pop_object());
    if (!v) return;
    media_stop(v->media);
    v->state = 0;
}

void video_native_rewind()
{
    video_object *v = video_of(vm_pop_object());
    if (v) media_seek(v->media, 0);
}

// Leaves the movie running.
void video_native_pause()
{
    vm_pop_object();
}

// Whole milliseconds; negative and NaN times go to the start, times beyond
// the 32-bit range to the latest.
void video_native_seek()
{
    float ms = vm_pop_real32();
    video_object *v = video_of(vm_pop_object());
    if (!v) return;
    int32_t at = 0;
    if (ms >= 2147483647.0f)
        at = INT32_MAX;
    else if (ms > 0)
        at = int32_t(ms);
    media_seek(v->media, at);
}

} // namespace

void video_shutdown()
{
    media_close_all();
}

void register_video_class()
{
    const int32_t V = VIDEO_TYPE_ID;
    register_class(V, int32_t(sizeof(video_object)), atom_intern_name("video"), video_init);
    set_parent_class(V, VISOBJ_2D_TYPE_ID);
    register_property("filename", V, int32_t(offsetof(video_object, filename)), TYPE_STRING,
                      video_set_filename, nullptr);
    register_property("looping", V, int32_t(offsetof(video_object, looping)), TYPE_BOOL, video_set_looping,
                      0);
    register_property("volume", V, int32_t(offsetof(video_object, volume)), TYPE_REAL32, video_set_volume,
                      1.0);
    register_property("state", V, int32_t(offsetof(video_object, state)), TYPE_UINT8, nullptr, 0);
    register_method("length", video_native_length, 1, TYPE_REAL32, 1, V);
    register_method("play", video_native_play, 0, 1, V);
    register_method("rewind", video_native_rewind, 0, 1, V);
    register_method("pause", video_native_pause, 0, 1, V);
    register_method("stop", video_native_stop, 0, 1, V);
    register_method("tell", video_native_tell, 1, TYPE_REAL32, 1, V);
    register_method("seek", video_native_seek, 0, 2, V, TYPE_REAL32);
    object_add_destroy_hook_for(VIDEO_TYPE_ID, video_destroyed);
    object_add_clone_hook(V, video_cloned);
}
