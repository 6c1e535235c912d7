// The webcam and webcam_source classes.
#include "media/webcam.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "imaging/image.h"
#include "media/capture.h"
#include "render/image.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/redraw.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace
{

int32_t webcam_device_count = -1;                   // -1 until the devices were listed
std::vector<std::string> webcam_names;              // their names, by index
std::vector<webcam_source_object *> webcam_started; // started sources, in start order

// A count of 0 also ends the listing, so a machine without cameras is not asked again. The names
// are stored in device order, which makes a position in webcam_names the same number as the
// `index` property.
void webcam_list_once()
{
    if (webcam_device_count >= 0) return;
    webcam_device_count = capture_list_devices();
    webcam_names.clear();
    for (int32_t i = 0; i < webcam_device_count; i++) webcam_names.push_back(capture_get_device_name(i));
}

// b is later than a (stamps wrap like the millisecond clock).
bool webcam_newer(int32_t b, int32_t a)
{
    // The subtraction is done unsigned so that it may wrap. With a = -16 and b = 16, taken across
    // the wrap, the difference is 32 and b is later; equal stamps give 0 and are not newer.
    return int32_t(uint32_t(b) - uint32_t(a)) > 0;
}

// Looks at the type only, not at liveness, because webcam_destroyed needs the cast for an object
// that is already being released.
webcam_object *webcam_cast(object_header *o)
{
    return o && object_base_type(o) == WEBCAM_TYPE_ID ? reinterpret_cast<webcam_object *>(o) : nullptr;
}
// The entry check of natives and callbacks: a null, dead or foreign object becomes null, which the
// callers take as nothing to do. Liveness is asked before the type is read.
webcam_object *webcam_of(object_header *o)
{
    return o && object_is_live(o) ? webcam_cast(o) : nullptr;
}

webcam_source_object *source_cast(object_header *o)
{
    return o && object_base_type(o) == WEBCAM_SOURCE_TYPE_ID ? reinterpret_cast<webcam_source_object *>(o)
                                                             : nullptr;
}
webcam_source_object *source_of(object_header *o)
{
    return o && object_is_live(o) ? source_cast(o) : nullptr;
}

// ---- webcam ----

// The regenerate callback of the object's slot (user data: the object).
int webcam_texture_upload(int32_t slot, intptr_t user_data)
{
    webcam_object *w = webcam_of(reinterpret_cast<object_header *>(user_data));
    image_record *image = w ? capture_device_image(w->index) : nullptr;
    // Leaving before uploaded_stamp is touched keeps the frame counted as newer, so a later draw
    // tries again.
    if (!image_has_pixels(image)) return -1;
    capture_get_pixels(w->index, true);
    // webcam_pre_render_callback compares the device's stamp with this one to decide whether the
    // slot must be filled again.
    w->uploaded_stamp = capture_device_frame_time(w->index);
    // The slot was registered with size 0 by 0, so the size of the picture has to be set before
    // its pixels are handed over.
    texture_slot_set_format(slot, TEXTURE_FORMAT_RGB, image->width, image->height);
    return texture_slot_upload(slot, image->pixels) == 0 ? 0 : -1;
}

// Runs before each draw of the object: marks the slot dirty when the device has a later frame,
// then fetches the slot, places the quad on it and queues it at the wanted scale.
void webcam_pre_render_callback(object_header *object)
{
    webcam_object *w = webcam_of(object);
    if (!w || w->slot < 0) return;
    render_request_redraw(); // a live picture: the next frame looks again
    if (webcam_newer(capture_device_frame_time(w->index), w->uploaded_stamp))
        texture_slot_mark_dirty(w->slot);
    texture_slot *s = resource_get(w->slot);
    // Without a page there is nothing to draw yet, and the positive sizes are needed for the
    // divisions in the scale below.
    if (!s || !s->page || s->width <= 0 || s->height <= 0) return;
    if (!w->quad) w->quad = image_quad_make(w->quad_vertices, w->quad_indices);
    if (!w->quad) return;
    const float width = float(s->width), height = float(s->height);
    w->base.native_width = width;
    w->base.native_height = height;
    // A size of 0 means that none was set, and it takes the frame's size, giving scale 1. A width
    // of 320 with a 640 wide frame gives 0.5. Once filled in, the size stays even if the device
    // changes its own.
    if (w->base.width == 0) w->base.width = width;
    if (w->base.height == 0) w->base.height = height;
    image_quad_place(w->quad, w->quad_vertices, s);
    image_quad_queue(object, w->slot, w->quad, w->base.width / width, w->base.height / height);
}

void webcam_create(object_header *object)
{
    webcam_object *w = webcam_of(object);
    if (!w) return;
    webcam_list_once();
    visobj_hooks &hooks = w->base.base.hooks;
    // A render hook that is already there is kept.
    if (!hooks.render_hook) hooks.render_hook = webcam_pre_render_callback;
    // The object's address travels as user data, so webcam_destroyed must clear it before the
    // object goes.
    w->slot = texture_slot_register(TEXTURE_FORMAT_RGB, 0, 0, reinterpret_cast<intptr_t>(object),
                                    webcam_texture_upload, nullptr, 0);
}

// ---- webcam_source ----

void webcam_source_create(object_header *object)
{
    webcam_source_object *s = source_of(object);
    if (!s) return;
    webcam_list_once();
    s->audio_out = audio_connector_make(object);
    image_connector_create_owned(&s->own_out, nullptr);
    // image_out starts as the source's own connector, but own_out remains the one that is released
    // at the end, whatever image_out names by then.
    s->image_out = s->own_out;
}

// A copy keeps the connectors its own creation made.
void webcam_source_cloned(object_header *, object_header *copy)
{
    webcam_source_object *s = source_cast(copy);
    if (!s) return;
    // Without this the copy could deliver its frames into the connector of the original. The copy
    // is not put on the started list, so it has to be started itself.
    s->image_out = s->own_out;
    s->audio_out = audio_connector_own(copy);
}

// Does nothing when the source is not listed, and keeps the start order of the others.
void webcam_forget(webcam_source_object *s)
{
    webcam_started.erase(std::remove(webcam_started.begin(), webcam_started.end(), s), webcam_started.end());
}

// A released object leaves the started list and stops being named by its
// slot; its connectors go with it.
void webcam_destroyed(object_header *object)
{
    if (webcam_object *w = webcam_cast(object)) {
        if (texture_slot *s = texture_slot_get(w->slot)) {
            texture_slot_free_area(w->slot);
            // With the callback and user data cleared, a later refill of the slot cannot reach the
            // released object.
            s->regenerate = nullptr;
            s->user_data = 0;
        }
        w->slot = -1;
        mesh_group_free(w->quad);
        w->quad = nullptr;
        return;
    }
    if (webcam_source_object *s = source_cast(object)) {
        // webcam_sources_update follows the pointers in the started list, so a released source
        // must leave it first.
        webcam_forget(s);
        s->image_out = nullptr;
        image_connector_release_owned(&s->own_out);
    }
}

// ---- natives ----

void webcam_native_start()
{
    webcam_start(webcam_of(vm_pop_object()));
}
void webcam_native_stop()
{
    webcam_stop(webcam_of(vm_pop_object()));
}
void webcam_source_native_start()
{
    webcam_source_start(source_of(vm_pop_object()));
}
void webcam_source_native_stop()
{
    webcam_source_stop(source_of(vm_pop_object()));
}

void webcam_push_names()
{
    webcam_list_once();
    array_object *a = array_new(TYPE_STRING, 1);
    for (size_t i = 0; a && i < webcam_names.size(); i++) {
        // A name that cannot be converted leaves its element unset, and the later names still keep
        // their device index as position.
        wstring *text = wstring_from_utf8(webcam_names[i].c_str());
        if (text) array_store_string(a->table, int64_t(i), text);
    }
    vm_push_object(a ? &a->header : nullptr);
}

} // namespace

// A device that already runs is left as it is, so its size wins over the one asked for here; the
// native size is then read back from the device.
void webcam_start(webcam_object *w)
{
    if (!w) return;
    if (!capture_is_device_setup(w->index))
        capture_start_device(w->index, image_trunc(w->base.width), image_trunc(w->base.height));
    w->base.native_width = float(capture_device_width(w->index));
    w->base.native_height = float(capture_device_height(w->index));
}

// Stops the device itself, and with it the picture of any other object that uses the same index.
void webcam_stop(webcam_object *w)
{
    if (w && capture_is_device_setup(w->index)) capture_stop_device(w->index);
}

void webcam_source_start(webcam_source_object *s)
{
    if (!s) return;
    if (!capture_is_device_setup(s->index)) capture_start_device(s->index, s->width, s->height);
    s->width = capture_device_width(s->index);
    s->height = capture_device_height(s->index);
    // A second start must not list the source twice, or it would be visited twice per tick.
    if (std::find(webcam_started.begin(), webcam_started.end(), s) == webcam_started.end())
        webcam_started.push_back(s);
}

void webcam_source_stop(webcam_source_object *s)
{
    if (!s) return;
    if (capture_is_device_setup(s->index)) capture_stop_device(s->index);
    webcam_forget(s);
}

void webcam_sources_update()
{
    // A listener may start or stop sources: walk a copy.
    const std::vector<webcam_source_object *> started = webcam_started;
    for (webcam_source_object *s : started) {
        // An earlier listener may have stopped or released this source. Only the pointer value is
        // compared here, so a released source is skipped without being read.
        if (std::find(webcam_started.begin(), webcam_started.end(), s) == webcam_started.end()) continue;
        image_connector *out = s->image_out;
        if (!out || !image_connector_is(&out->header)) continue;
        const int32_t stamp = capture_device_frame_time(s->index);
        if (!webcam_newer(stamp, s->stamp)) continue;
        image_record *device_image = capture_device_image(s->index);
        if (!device_image) continue;
        capture_get_pixels(s->index, true);
        // The connector owns its image: it gets a copy of the frame, so it
        // never names the device's buffer, which goes when capture stops.
        if (out->image)
            image_assign(out->image, device_image);
        else
            image_connector_set_image(out, image_clone(device_image));
        // Stored before the announcement, so that a listener which causes another update does not
        // get the same frame again.
        s->stamp = stamp;
        image_connector_announce(out, stamp);
    }
}

int32_t webcam_sources_started()
{
    return int32_t(webcam_started.size());
}

void register_webcam_class()
{
    const int32_t W = WEBCAM_TYPE_ID, I = TYPE_INT32;
    register_class(W, int32_t(sizeof(webcam_object)), atom_intern_name("webcam"), webcam_create);
    set_parent_class(W, VISOBJ_2D_TYPE_ID);
    register_property("updates", W, int32_t(offsetof(webcam_object, updates)), I, nullptr, 100);
    register_property("index", W, int32_t(offsetof(webcam_object, index)), I, nullptr, 0);
    register_method("start", webcam_native_start, 0, 1, W);
    register_method("stop", webcam_native_stop, 0, 1, W);
    // Registered with 0 in place of the class, unlike start and stop, which makes it a global
    // function.
    register_method("enum_webcams", webcam_push_names, 1, type_make_array(TYPE_STRING, 1), 0);
    object_add_destroy_hook_for(W, webcam_destroyed);
}

void register_webcam_source_class()
{
    const int32_t S = WEBCAM_SOURCE_TYPE_ID, I = TYPE_INT32;
    register_class(S, int32_t(sizeof(webcam_source_object)), atom_intern_name("webcam_source"),
                   webcam_source_create);
    set_parent_class(S, TYPE_OBJECT);
    register_property("width", S, int32_t(offsetof(webcam_source_object, width)), I, nullptr, 0);
    register_property("height", S, int32_t(offsetof(webcam_source_object, height)), I, nullptr, 0);
    register_property("updates", S, int32_t(offsetof(webcam_source_object, updates)), I, nullptr, 100);
    register_property("index", S, int32_t(offsetof(webcam_source_object, index)), I, nullptr, 0);
    register_transient_property("audio_out", S, int32_t(offsetof(webcam_source_object, audio_out)),
                                AUDIO_CONNECTOR_TYPE_ID, nullptr, nullptr);
    register_transient_property("image_out", S, int32_t(offsetof(webcam_source_object, image_out)),
                                IMAGE_CONNECTOR_TYPE_ID, nullptr, nullptr);
    register_method("start", webcam_source_native_start, 0, 1, S);
    register_method("stop", webcam_source_native_stop, 0, 1, S);
    register_method("enum_webcam_sources", webcam_push_names, 1, type_make_array(TYPE_STRING, 1), 0);
    object_add_clone_hook(S, webcam_source_cloned);
    // Both classes share one destroy hook, which tells them apart by type.
    object_add_destroy_hook_for(S, webcam_destroyed);
}
