// The camera class.
#include "render/camera.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "render/context.h"
#include "render/redraw.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace
{

// Runs a steerable 3D camera and exposes it to scripts. The native functions pop their arguments
// from the VM stack and pass them to camera_move_local, camera_turn and camera_attach, which
// change position, look-at, up and orientation in the camera's record. Two hooks do the per-frame
// work: camera_render sends the fog settings to the render context and camera_follow moves a
// camera towards its attached object. The list of followers is shared by attaching and by the
// destroy hooks, so that no camera keeps a pointer to a destroyed object. register_camera_class
// ties it all to the class system.
const double CAMERA_DEGREES = 3.14159265358979323846 / 180.0;

// Cameras that follow something, so a destroyed object can be let go of.
std::vector<camera_object *> camera_followers;

// Harmless for a camera that is not in the list: remove finds nothing and erase gets an empty
// range. camera_attach relies on this for a first attachment.
void camera_forget(camera_object *camera)
{
    camera_followers.erase(std::remove(camera_followers.begin(), camera_followers.end(), camera),
                           camera_followers.end());
}

// A destroyed camera leaves the list; a destroyed followed object stops
// every camera following it (the attachment does not keep it alive).
// A camera destroyed: its own state goes.
void camera_destroyed(object_header *object)
{
    if (camera_object *camera = camera_of(object)) camera_forget(camera);
}

// Any object destroyed: the cameras attached to it follow nothing.
void camera_forget_attached(object_header *object)
{
    // The pointers are cleared first and the entries erased in a second pass, because erasing
    // inside this loop would invalidate its iterator. Afterwards the list again holds just the
    // cameras whose attached is set.
    for (camera_object *c : camera_followers)
        if (c->attached == object) c->attached = nullptr;
    camera_followers.erase(std::remove_if(camera_followers.begin(), camera_followers.end(),
                                          [](camera_object *c) { return !c->attached; }),
                           camera_followers.end());
}

// Fills a hook only when it is still empty, so one that is already installed on the object is kept
// and replaces the camera's own behaviour.
void camera_init(object_header *object)
{
    visobj *v = visobj_of(object);
    if (!v) return;
    if (!v->hooks.render_hook) v->hooks.render_hook = camera_render;
    if (!v->hooks.post_render_hook) v->hooks.post_render_hook = camera_follow;
}

vec3 camera_sub(const vec3 &a, const vec3 &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Does not limit s itself; camera_follow passes a value from 0 (stay at from) to 1 (reach to).
vec3 camera_lerp(const vec3 &from, const vec3 &to, float s)
{
    return {from.x + s * (to.x - from.x), from.y + s * (to.y - from.y), from.z + s * (to.z - from.z)};
}

// Arguments come off the stack in reverse order: the object to follow is on top, the camera lies
// below it.
void native_attach()
{
    object_header *object = vm_pop_object();
    camera_attach(camera_of(vm_pop_object()), object);
}

// The caller must already have popped the distance, so that the camera is the top of the stack
// here. The camera is popped even when it turns out not to be one, which keeps the stack balanced.
void camera_native_move(float x, float y, float z)
{
    camera_object *camera = camera_of(vm_pop_object());
    const vec3 v = {x, y, z};
    if (camera) camera_move_local(camera, &v);
}

// Forward is the camera's local -z, so the distance is negated: 2 becomes the local vector {0, 0,
// -2}.
void native_forward()
{
    float d = vm_pop_real32();
    camera_native_move(0, 0, -d);
}

void native_back()
{
    float d = vm_pop_real32();
    camera_native_move(0, 0, d);
}

void native_strafe_left()
{
    float d = vm_pop_real32();
    camera_native_move(-d, 0, 0);
}

void native_strafe_right()
{
    float d = vm_pop_real32();
    camera_native_move(d, 0, 0);
}

// Unlike camera_native_move, this pops the number itself, before the camera beneath it.
void camera_native_turn(vec3 axis)
{
    float degrees = vm_pop_real32();
    camera_object *camera = camera_of(vm_pop_object());
    if (camera) camera_turn(camera, &axis, degrees);
}

void native_yaw()
{
    camera_native_turn({0, 1, 0});
}
void native_pitch()
{
    camera_native_turn({1, 0, 0});
}
void native_roll()
{
    camera_native_turn({0, 0, 1});
}

} // namespace

camera_object *camera_of(object_header *object)
{
    return object_as<camera_object>(object, CAMERA_TYPE_ID);
}

// Position and look-at shift by the same turned vector, so viewing direction and distance stay as
// they were. Moving only one of them would turn the camera.
void camera_move_local(camera_object *camera, const vec3 *local)
{
    if (!camera || !local) return;
    vec3 v = *local;
    quat_rotate_vector(&camera->orientation, &v);
    vec3_add(&camera->base.position, &v);
    vec3_add(&camera->base.look_at, &v);
}

void camera_turn(camera_object *camera, const vec3 *axis, float degrees)
{
    if (!camera || !axis) return;
    quaternion q = {0, 0, 0, 1};
    const float length = vec3_length(axis);
    // An axis this short has no usable direction and would make the division below blow up, so q
    // stays the identity and the orientation is not turned.
    if (length >= 2e-6f) {
        // A quaternion holds half the angle. Dividing the sine by the length lets the axis have
        // any length: 90 degrees about {0, 2, 0} gives half = -45 degrees, s = -0.3536 and q = {0,
        // -0.7071, 0, 0.7071}.
        const double half = -double(degrees) * CAMERA_DEGREES / 2;
        const double s = std::sin(half) / length;
        q = {float(axis->x * s), float(axis->y * s), float(axis->z * s), float(std::cos(half))};
    }
    quat_multiply_in_place(&camera->orientation, &q);
    visobj_camera &c = camera->base;
    // The distance is measured from the old look-at before that is replaced. Only its length
    // survives; the direction comes from the orientation alone, so a look-at that camera_follow
    // moved off that axis is brought back onto it by the next turn.
    const vec3 to_look = camera_sub(c.look_at, c.position);
    const float distance = vec3_length(&to_look);
    vec3 f = {0, 0, -1};
    quat_rotate_vector(&camera->orientation, &f);
    c.look_at = {c.position.x + distance * f.x, c.position.y + distance * f.y, c.position.z + distance * f.z};
    vec3 up = {0, 1, 0};
    quat_rotate_vector(&camera->orientation, &up);
    c.up = up;
}

// Removing the camera before adding it keeps it in the list at most once when it changes target,
// and takes it out when object is null. The camera only borrows the pointer;
// camera_forget_attached clears it when the object is destroyed.
void camera_attach(camera_object *camera, object_header *object)
{
    if (!camera) return;
    camera->attached = object;
    camera_forget(camera);
    if (object) camera_followers.push_back(camera);
}

// Can run every frame at little cost, since render_set_fog marks the fog dirty only when one of
// the values has changed.
void camera_render(object_header *object)
{
    const camera_object *c = camera_of(object);
    if (!c) return;
    render_set_fog(c->fog_enabled, c->fog_color, c->linear_fog, c->fog_start, c->fog_end, c->fog_density,
                   c->pixel_fog, c->range_fog);
}

void camera_follow(object_header *object)
{
    camera_object *c = camera_of(object);
    if (!c || !c->attached) return;
    visobj_3d *target = visobj_3d_of(c->attached);
    if (!target) return;
    // The target's translation is relative to its parent, so a 3D parent's world matrix brings it
    // into world space. The offset is added after that and therefore does not turn with the target
    // or its parent.
    vec3 p = {target->t.x, target->t.y, target->t.z};
    if (visobj_3d *parent = visobj_3d_of(target->base.header.parent))
        mat4_transform_point(&parent->base.world, &p);
    const render_context *rc = render_global;
    // Without a context or clock the delta is 0, which makes s 0 and leaves the camera where it
    // is.
    const float delta = rc && rc->clock ? rc->clock->frame_delta : 0.0f;
    // The share of the remaining gap closed in this frame. With speed 1.5, a delta of 0.02 closes
    // 3 percent; a delta of 1 gives 1.5, which is held to 1 so that a long frame cannot overshoot
    // the target.
    const float raw = delta * c->speed;
    // Also holds a NaN speed to 0: the camera stays rather than vanishing.
    const float s = raw > 1 ? 1.0f : raw > 0 ? raw : 0.0f;
    // It closes in on the target frame by frame.
    if (c->speed > 0) render_request_redraw();
    visobj_camera &cam = c->base;
    const vec3 offset_point = {p.x + c->pov_offset.x, p.y + c->pov_offset.y, p.z + c->pov_offset.z};
    cam.position = camera_lerp(cam.position, offset_point, s);
    // Uses the position just updated, so the order of these steps matters. The look-at aims along
    // the line through the target at ten times its distance: from z = -3 towards a target at z =
    // 0, sight is 3 and the far point lies at z = 27. Orientation and up are left alone.
    const vec3 sight = camera_sub(p, cam.position);
    const vec3 far_point = {cam.position.x + 10 * sight.x, cam.position.y + 10 * sight.y,
                            cam.position.z + 10 * sight.z};
    cam.look_at = camera_lerp(cam.look_at, far_point, s);
}

void register_camera_class()
{
    const int32_t K = CAMERA_TYPE_ID, F = TYPE_REAL32, B = TYPE_BOOL;
    register_class(K, int32_t(sizeof(camera_object)), atom_intern_name("camera"), camera_init);
    set_parent_class(K, VISOBJ_CAMERA_TYPE_ID);
    struct row {
        const char *name;
        size_t offset;
        int32_t type;
        double value;
    };
    using C = camera_object;
    // Each row gives a script property its place in camera_object, its type and its default. A
    // double holds them all exactly, including the 32-bit colour 0xFFFFFFFF.
    const row rows[] = {
        {"lod", offsetof(C, lod), F, 40},
        {"fog_enabled", offsetof(C, fog_enabled), B, 0},
        {"fog_color", offsetof(C, fog_color), TYPE_COLOR, double(0xFFFFFFFFu)},
        {"linear_fog", offsetof(C, linear_fog), B, 1},
        {"fog_start", offsetof(C, fog_start), F, 50},
        {"fog_end", offsetof(C, fog_end), F, 100},
        {"fog_density", offsetof(C, fog_density), F, 0.01f},
        {"pixel_fog", offsetof(C, pixel_fog), B, 0},
        {"range_fog", offsetof(C, range_fog), B, 0},
        {"orientation_x", offsetof(C, orientation.x), F, 0},
        {"orientation_y", offsetof(C, orientation.y), F, 0},
        {"orientation_z", offsetof(C, orientation.z), F, 0},
        {"orientation_w", offsetof(C, orientation.w), F, 1},
        {"pov_offset_x", offsetof(C, pov_offset.x), F, 0},
        {"pov_offset_y", offsetof(C, pov_offset.y), F, 1},
        {"pov_offset_z", offsetof(C, pov_offset.z), F, -3},
        {"speed", offsetof(C, speed), F, 1.5},
    };
    for (const row &r : rows) {
        // The default must be built as the kind of value its type calls for: real for TYPE_REAL32
        // rows, integer for the bool and colour rows.
        class_value v = r.type == F ? class_value_of(r.value) : class_value_of(int64_t(r.value));
        class_register_property_value(r.name, K, int32_t(r.offset), r.type, nullptr, v, 0);
    }
    register_method("attach", native_attach, 0, 2, K, TYPE_OBJECT);
    register_method("forward", native_forward, 0, 2, K, F);
    register_method("back", native_back, 0, 2, K, F);
    register_method("strafe_left", native_strafe_left, 0, 2, K, F);
    register_method("strafe_right", native_strafe_right, 0, 2, K, F);
    register_method("yaw", native_yaw, 0, 2, K, F);
    register_method("pitch", native_pitch, 0, 2, K, F);
    register_method("roll", native_roll, 0, 2, K, F);
    // Two hooks are needed because a camera can be the follower or the followed: the first is
    // bound to the camera type, the second is not, as an object of another class may be what a
    // camera is attached to.
    object_add_destroy_hook_for(CAMERA_TYPE_ID, camera_destroyed);
    object_add_destroy_hook(camera_forget_attached);
}
