// The five hidden visual base classes every drawable script object derives
// from: VISOBJ (type 29: visibility, tint, blend mode, the matrices the scene
// walks write, the four hooks, material and shader), VISOBJ_2D (30: placed in
// the 2D scene), VISOBJ_3D (31: placed in a 3D world), VISOBJ_CAMERA (32: a
// 2D object that shows a 3D world) and VISOBJ_CAMERA_AND_3D (33: a camera
// with a 3D transform of its own).
//
// The records below are the instance layouts: each class's fields follow
// its parent's, so a VISOBJ_2D object can be read as a visobj, and a camera
// as a visobj_2d. Concrete classes (image, group, camera, models, ...) append
// their own fields after these. The scene walks (render/scene.h) write the
// matrices, the effective tint and the bounds every frame; everything else
// changes through properties and methods.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/library/vecmath.h"

#include <cstdint>

constexpr int32_t VISOBJ_TYPE_ID = 29;
constexpr int32_t VISOBJ_2D_TYPE_ID = 30;
constexpr int32_t VISOBJ_3D_TYPE_ID = 31;
constexpr int32_t VISOBJ_CAMERA_TYPE_ID = 32;
constexpr int32_t VISOBJ_CAMERA_AND_3D_TYPE_ID = 33;

// The four hooks of every visual object, filled by class init callbacks (a
// subclass's init runs first, so a base class only fills empty slots).
// render_hook runs before the children are walked and queues draw items;
// post_render_hook runs after them; hit_test_hook answers whether a point
// in local units hits the object (mouse routing); save_source_hook writes
// the object's extra source text (the object source writer).
typedef void (*visobj_render_fn)(object_header *object);
typedef bool (*visobj_hit_test_fn)(object_header *object, float x, float y);
typedef void (*visobj_save_source_fn)(wstring *text, object_header *object, const wstring *prefix);
struct visobj_hooks {
    visobj_render_fn render_hook;
    visobj_render_fn post_render_hook;
    visobj_hit_test_fn hit_test_hook;
    visobj_save_source_fn save_source_hook;
};

struct visobj {
    object_header header;
    uint8_t visible;
    uint8_t culled;
    uint32_t tint;                // 0xRRGGBBAA; the low byte is `tint_alpha` / `alpha`
    uint8_t blend_mode;           // BLEND_* of render/context.h
    mat4 projection, view, world; // written by the walks
    visobj_hooks hooks;
    object_header *material; // `material` object, null none
    object_header *shader;   // `shader` object, null none
    uint32_t effective_tint; // tint composed with the parent's, written by the walks
};

struct visobj_rect {
    float left, top, right, bottom;
};

struct visobj_2d {
    visobj base;
    float width, height;
    float native_width, native_height;
    float x, y;
    float angle; // degrees
    float scale_width, scale_height;
    float origin_x, origin_y;
    float skew_x, skew_y;
    float bounds_margin; // widens the bounding box on every side
    int32_t flags;
    visobj_rect bounds;  // bb_left, bb_top, bb_right, bb_bottom: window pixels of the last walk
    uint8_t color_mask;  // 0 none; else bit 0 red .. bit 3 alpha for the subtree
    uint8_t query_inert; // the object and its subtree are ignored by the queries
    object_header *clip_object;
};

// The 3D transform block: VISOBJ_3D's fields and the second block of a
// VISOBJ_CAMERA_AND_3D object.
struct visobj_3d_block {
    float width, height, depth;
    float native_width, native_height, native_depth;
    float x, y, z;
    float rotate_x, rotate_y, rotate_z; // degrees
    float scale_x, scale_y, scale_z;
    float origin_x, origin_y, origin_z;
    int32_t bounds[6]; // view-space min x, y, z, max x, y, z, written by the 3D walk
    float axis_rotate_x, axis_rotate_y, axis_rotate_z; // stored for scripts
    quaternion orientation;
    quaternion arcball_start_orientation;
    vec3 arcball_start;
    float speed;            // forward motion per second of frame time
    int32_t vertex_clip[4]; // left, top, right, bottom in window pixels; empty: no clipping
    vec3 vertex_clip_point;
    vec3 saved_position;
    float saved_rotation[3];
    quaternion saved_orientation;
};

struct visobj_3d {
    visobj base;
    visobj_3d_block t;
};

struct visobj_camera {
    visobj_2d base;
    float frustrum_near, frustrum_far;
    uint8_t projection;  // projection_2d 0, projection_3d 1: stored for scripts
    float field_of_view; // degrees
    vec3 position, up, look_at;
    object_header *world; // root of the 3D world shown
    mat4 screen;          // camera-and-3D objects: the 3D model-view of their own block
};

struct visobj_camera_3d {
    visobj_camera base;
    visobj_3d_block t;
};

// Every visual object as its common record; null for objects that are not
// visual (or null).
inline visobj *visobj_of(object_header *o)
{
    return object_is_visobj(o) ? reinterpret_cast<visobj *>(o) : nullptr;
}
inline visobj_2d *visobj_2d_of(object_header *o)
{
    return object_is_visobj_2d(o) ? reinterpret_cast<visobj_2d *>(o) : nullptr;
}
inline visobj_3d *visobj_3d_of(object_header *o)
{
    return object_is_visobj_3d(o) ? reinterpret_cast<visobj_3d *>(o) : nullptr;
}
inline visobj_camera *visobj_camera_of(object_header *o)
{
    return object_is_camera(o) ? reinterpret_cast<visobj_camera *>(o) : nullptr;
}
inline visobj_camera_3d *visobj_camera_3d_of(object_header *o)
{
    return object_is_camera_and_3d(o) ? reinterpret_cast<visobj_camera_3d *>(o) : nullptr;
}

// Setter of a camera's `world`: a 2D object there shows nothing, so it logs
// one "warn: " line naming the object's class.
void visobj_camera_world_written(object_header *object);
// d rotated by the object's orientation and added to its position.
void visobj_3d_translate_local(visobj_3d_block *t, const vec3 *d);
// orientation = orientation q.
void visobj_3d_rotate_quaternion(visobj_3d_block *t, const quaternion *q);
// Rotation about the object's own axis by angle radians; an axis shorter
// than 2e-6 leaves the orientation unchanged.
void visobj_3d_rotate_axis_angle(visobj_3d_block *t, const vec3 *axis, float angle);
// The rotation taking direction a onto direction b (identity when they agree).
quaternion quat_from_two_vectors(const vec3 *a, const vec3 *b);
// Box tests of the queries: o overlaps r; o lies inside r.
bool rect_touches(const visobj_rect *r, const visobj_rect *o);
bool rect_contains(const visobj_rect *r, const visobj_rect *o);

// The setter of `width` and `height`: the classes that rebuild geometry for
// a new size are told (installed by those classes), then the object is
// marked resized.
typedef void (*visobj_resize_fn)(object_header *object);
void visobj_set_resize_hook(int32_t type_id, visobj_resize_fn fn);
void visobj_2d_set_width(object_header *object);

// Registers the five classes, their properties, methods and the two
// projection constants.
void register_visobj_classes();
