// The animation class.
#include "scene/animation.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"

#include <cmath>
#include <cstddef>

// The animation record of an object of class animation (or a subclass),
// live or not.
static animation_object *animation_record(object_header *o)
{
    // Looks at the class only and not at liveness, so the destroy hook can still reach the record;
    // the other callbacks go through animation_of.
    return object_as<animation_object>(o, ANIMATION_TYPE_ID);
}

animation_object *animation_of(object_header *o)
{
    return o && object_is_live(o) ? animation_record(o) : nullptr;
}

namespace
{

// A shared motion is only let go, never freed here, because other objects may hold it. Afterwards
// m is null and is_private is 0, so the call can be repeated without harm.
void animation_drop_private(animation_object *a)
{
    if (a->is_private) motion_free(a->m);
    a->m = nullptr;
    a->is_private = 0;
}

void animation_filename_changed(object_header *object)
{
    animation_object *a = animation_of(object);
    if (!a) return;
    // A copy turned for the old file is not the new file's motion.
    animation_drop_private(a);
    // With no name the object stays without a motion: length then gives 0, while save_as and
    // rotate_y do nothing.
    if (!a->filename || wstring_length(a->filename) == 0) return;
    motion_load_forget_failure(atom_intern(a->filename));
    // is_private was cleared above, so the loaded motion counts as shared until rotate_y clones
    // it.
    a->m = motion_load(wstring_chars(a->filename));
}

// Keeps loop_flag in step with looping; a write to looping that bypasses this setter leaves the
// old flag in place.
void animation_looping_changed(object_header *object)
{
    if (animation_object *a = animation_of(object))
        a->loop_flag = a->looping ? uint8_t(MOTION_LOOP) : uint8_t(0);
}

// The object is no longer live when the destroy hooks run.
void animation_destroyed(object_header *object)
{
    if (animation_object *a = animation_record(object)) animation_drop_private(a);
}

void animation_native_length()
{
    animation_object *a = animation_of(vm_pop_object());
    vm_push_real32(a && a->m ? a->m->end_time : 0.0f);
}

void animation_native_save_as()
{
    // Arguments come off the stack last first: quality, then name, then the object.
    float quality = vm_pop_real32();
    vm_string_arg name = vm_pop_string();
    animation_object *a = animation_of(vm_pop_object());
    // NaN becomes 0 and the rest is clamped to 0..1, so 1.7 is saved as 1 and -3 as 0.
    quality = std::isnan(quality) ? 0 : std::fmin(std::fmax(quality, 0.0f), 1.0f);
    if (a && a->m && name) save_motion(a->m, wstring_chars(name), quality);
}

void animation_native_rotate_y()
{
    const float degrees = vm_pop_real32();
    animation_object *a = animation_of(vm_pop_object());
    if (!a || !a->m) return;
    quaternion q;
    // Degrees become radians here: 90 gives about 1.5708.
    quat_set_euler(&q, 0, degrees * 3.14159265358979323846 / 180.0, 0);
    if (!a->is_private) {
        // Other users of the file keep the motion as it was loaded.
        motion *copy = motion_clone(a->m);
        // Without a copy the call gives up, leaving the shared motion unturned.
        if (!copy) return;
        a->m = copy;
        a->is_private = 1;
    }
    // m is this object's own copy by now; a later call turns the same copy again without cloning.
    motion_rotate_root(a->m, &q);
}

} // namespace

void register_animation_class()
{
    const int32_t id = ANIMATION_TYPE_ID;
    register_class(id, int32_t(sizeof(animation_object)), atom_intern_name("animation"), nullptr);
    set_parent_class(id, TYPE_OBJECT);
    register_property("filename", id, int32_t(offsetof(animation_object, filename)), TYPE_STRING,
                      animation_filename_changed, nullptr);
    register_property("looping", id, int32_t(offsetof(animation_object, looping)), TYPE_BOOL,
                      animation_looping_changed, 0);
    register_property("smoothed", id, int32_t(offsetof(animation_object, smoothed)), TYPE_BOOL, nullptr, 1);
    register_method("length", animation_native_length, 1, TYPE_REAL32, 1, id);
    // The argument count includes the object itself, so it is one more than the number of types
    // listed.
    register_method("save_as", animation_native_save_as, 0, 3, id, TYPE_STRING, TYPE_REAL32);
    register_method("rotate_y", animation_native_rotate_y, 0, 2, id, TYPE_REAL32);
    object_add_destroy_hook_for(ANIMATION_TYPE_ID, animation_destroyed);
}
