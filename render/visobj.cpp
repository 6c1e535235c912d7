// The five hidden visual base classes: registration of their fields as
// properties, their native methods and the geometry behind them.
#include "render/visobj.h"

#include "engine/log.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/mouse_route.h"
#include "engine/machine/types.h"
#include "engine/library/vector_class.h"
#include "engine/machine/vm.h"
#include "render/material.h"
#include "render/projection.h"
#include "render/scene.h"
#include "render/shader.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace
{

// Gives scripts coordinate conversion, sibling ordering, rectangle queries and 3D motion on visual
// objects, and exposes the objects' fields to them. Control enters through
// register_visobj_classes, which creates the class levels, hooks the destruction of shared results
// and then registers fields and methods. A native takes its arguments off the VM stack in reverse
// order, works on the matrices, bounds or 3D block stored in the object, and pushes its result if
// it has one. Results live in shared vectors and one shared array, so a later call changes what a
// script still holds. Queries and edge alignment read the drawn list and the stored bounds, so
// they answer for the last scene walk.
constexpr double VISOBJ_DEGREES = 3.14159265358979323846 / 180.0;

// The vectors the coordinate methods answer with: one per method, made on
// first use and overwritten by each later call of that method.
enum : int32_t {
    // These values index visobj_vectors, so VISOBJ_VECTOR_COUNT has to stay last: it sizes that
    // array.
    VISOBJ_VECTOR_SYSTEM_TO_LOCAL,
    VISOBJ_VECTOR_LOCAL_TO_SYSTEM,
    VISOBJ_VECTOR_SYSTEM_TO_LOCAL_DELTA,
    VISOBJ_VECTOR_LOCAL_TO_SYSTEM_DELTA,
    VISOBJ_VECTOR_POS_ALIGN_LEFT,
    VISOBJ_VECTOR_POS_ALIGN_RIGHT,
    VISOBJ_VECTOR_POS_ALIGN_TOP,
    VISOBJ_VECTOR_POS_ALIGN_BOTTOM,
    VISOBJ_VECTOR_PROJECT,
    VISOBJ_VECTOR_COUNT,
};
vector_object *visobj_vectors[VISOBJ_VECTOR_COUNT];
// The one ARRAY every query fills.
array_object *visobj_query_array;

// Size hooks of the classes that rebuild geometry when width or height change.
std::vector<std::pair<int32_t, visobj_resize_fn>> visobj_resize_hooks;

// A script may destroy a shared result; the next call then makes a new one
// rather than writing into a released object. The vectors are looked for
// only among vectors, the query ARRAY among ARRAYs (every ARRAY's destroy
// asks).
void visobj_forget_vector(object_header *object)
{
    // The loop variable is a reference to the slot, so the assignment clears the array entry
    // itself and not a copy.
    for (vector_object *&v : visobj_vectors)
        if (v && &v->header == object) v = nullptr;
}

void visobj_forget_query_array(object_header *object)
{
    if (visobj_query_array && &visobj_query_array->header == object) visobj_query_array = nullptr;
}

// Pushes exactly one value in every case, null included when no vector could be made, because the
// methods that end here are registered with one result and the stack must stay balanced.
void visobj_push_vector(int32_t which, vec3 value)
{
    vector_object *&v = visobj_vectors[which];
    if (!v || !object_is_live(&v->header))
        v = reinterpret_cast<vector_object *>(object_create(VECTOR_TYPE_ID));
    if (v) v->value = value;
    vm_push_object(v ? &v->header : nullptr);
}

// The shared query ARRAY, emptied.
array_object *visobj_query_begin()
{
    // An array that is still live is emptied in place, so a script that keeps the result of one
    // query sees it change with the next. It has to copy the entries it wants to keep.
    if (!visobj_query_array || !object_is_live(&visobj_query_array->header))
        visobj_query_array = array_new(TYPE_OBJECT, 1);
    else
        array_clear_contents(visobj_query_array);
    return visobj_query_array;
}

void visobj_query_append(array_object *array, object_header *object)
{
    // The index equals the present count, so the slot asked for is the one just past the last
    // entry. When no slot comes back the object is left out and the array stays as it was.
    int64_t index = array_count(array->table);
    if (uint64_t *slot = array_at_index(array->table, index))
        *slot = uint64_t(reinterpret_cast<uintptr_t>(object));
}

// The 3D block of a VISOBJ_3D or of a camera with a 3D transform of its own.
visobj_3d_block *visobj_block_of(object_header *object)
{
    // The two classes are separate branches below VISOBJ and keep their block at different
    // offsets, hence the two lookups. The pointer leads into the object itself, so it must not be
    // used after the object is gone.
    if (visobj_camera_3d *c = visobj_camera_3d_of(object)) return &c->t;
    if (visobj_3d *o = visobj_3d_of(object)) return &o->t;
    return nullptr;
}

// --- 2D coordinates ---

void visobj_model_view(const visobj *o, mat4 *mv)
{
    // The middle argument receives the product; the same order of arguments holds for
    // quat_multiply and vec3_cross in this file. The matrices are taken as stored, so a new x, y
    // or angle has no effect here until the world matrix has been rebuilt.
    mat4_multiply(&o->view, mv, &o->world);
}

vec3 visobj_to_system(const visobj_2d *o, vec3 p)
{
    mat4 mv;
    visobj_model_view(&o->base, &mv);
    mat4_transform_point(&mv, &p);
    return p;
}

// Undoes visobj_to_system by inverting the same product of view and world. The inverse is worked
// out anew on each call, so a delta conversion pays for it twice.
vec3 visobj_to_local(const visobj_2d *o, vec3 p)
{
    mat4 mv, inverse;
    visobj_model_view(&o->base, &mv);
    mat4_inverse(&mv, &inverse);
    mat4_transform_point(&inverse, &p);
    return p;
}

// The script pushes x, y, z, so z lies on top and comes off first. Callers use this before popping
// the object, which lies below the coordinates.
vec3 visobj_pop_point()
{
    vec3 p;
    p.z = vm_pop_real32();
    p.y = vm_pop_real32();
    p.x = vm_pop_real32();
    return p;
}

vec3 visobj_difference(vec3 a, vec3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// An object that is not a VISOBJ_2D still gets an answer, the zero vector, so the script receives
// a vector to read in that case too.
void native_system_to_local()
{
    vec3 p = visobj_pop_point();
    visobj_2d *o = visobj_2d_of(vm_pop_object());
    visobj_push_vector(VISOBJ_VECTOR_SYSTEM_TO_LOCAL, o ? visobj_to_local(o, p) : vec3{0, 0, 0});
}

void native_local_to_system()
{
    vec3 p = visobj_pop_point();
    visobj_2d *o = visobj_2d_of(vm_pop_object());
    visobj_push_vector(VISOBJ_VECTOR_LOCAL_TO_SYSTEM, o ? visobj_to_system(o, p) : vec3{0, 0, 0});
}

void native_system_to_local_delta()
{
    // The second point was pushed last and is popped first; the declarators of one declaration are
    // evaluated from left to right, so this order is fixed. The result is first minus second,
    // which cancels a plain shift: with a shift of 50, points 60 and 40 become 10 and -10 and the
    // difference stays 20.
    vec3 second = visobj_pop_point(), first = visobj_pop_point();
    visobj_2d *o = visobj_2d_of(vm_pop_object());
    vec3 d = o ? visobj_difference(visobj_to_local(o, first), visobj_to_local(o, second)) : vec3{0, 0, 0};
    visobj_push_vector(VISOBJ_VECTOR_SYSTEM_TO_LOCAL_DELTA, d);
}

void native_local_to_system_delta()
{
    vec3 second = visobj_pop_point(), first = visobj_pop_point();
    visobj_2d *o = visobj_2d_of(vm_pop_object());
    vec3 d = o ? visobj_difference(visobj_to_system(o, first), visobj_to_system(o, second)) : vec3{0, 0, 0};
    visobj_push_vector(VISOBJ_VECTOR_LOCAL_TO_SYSTEM_DELTA, d);
}

// --- Drawing order among siblings ---

pooled_list *visobj_sibling_list(object_header *object)
{
    // Ordering applies to a VISOBJ_2D that has a parent; otherwise the callers get null and do
    // nothing. The list is the parent's own, so a change to it is a change to the tree.
    if (!visobj_2d_of(object) || !object->parent) return nullptr;
    return &object->parent->children;
}

// The end of the child list is the visual front, as bring_to_front appends there. Moving forward
// on screen is therefore a move towards the back of the list, which is why the two names seem to
// disagree.
void native_bring_forward()
{
    object_header *self = vm_pop_object();
    if (pooled_list *list = visobj_sibling_list(self)) list_move_back(list, self);
}

void native_send_backward()
{
    object_header *self = vm_pop_object();
    if (pooled_list *list = visobj_sibling_list(self)) list_move_forward(list, self);
}

void native_bring_to_front()
{
    object_header *self = vm_pop_object();
    pooled_list *list = visobj_sibling_list(self);
    // The object is added again only after it was really taken out, so an object missing from the
    // list is not inserted and one that is present does not end up in it twice.
    if (list && list_remove(list, self)) list_append(list, self);
}

void native_send_to_back()
{
    object_header *self = vm_pop_object();
    pooled_list *list = visobj_sibling_list(self);
    if (list && list_remove(list, self)) list_prepend(list, self);
}

// --- Queries ---

enum visobj_query : int32_t {
    VISOBJ_QUERY_INSIDE,
    VISOBJ_QUERY_NOT_INSIDE,
    VISOBJ_QUERY_TOUCHING,
    VISOBJ_QUERY_NOT_TOUCHING,
    VISOBJ_QUERY_ALIGN_LEFT,
    VISOBJ_QUERY_ALIGN_RIGHT,
    VISOBJ_QUERY_ALIGN_TOP,
    VISOBJ_QUERY_ALIGN_BOTTOM,
};

bool visobj_near(float a, float b, float tolerance)
{
    // The limit is inclusive: 100 and 98 are near with a tolerance of 2. A tolerance of 0 asks for
    // equal values, and a negative one or a NaN never matches.
    return std::fabs(a - b) <= tolerance;
}

// Here r is the rectangle of the asking object and o that of the candidate, so the inside query
// finds objects that lie within the asker and not those around it.
bool visobj_query_match(visobj_query kind, const visobj_rect &r, const visobj_rect &o, float tolerance)
{
    switch (kind) {
        case VISOBJ_QUERY_INSIDE: return rect_contains(&r, &o);
        case VISOBJ_QUERY_NOT_INSIDE: return !rect_contains(&r, &o);
        case VISOBJ_QUERY_TOUCHING: return rect_touches(&r, &o);
        case VISOBJ_QUERY_NOT_TOUCHING: return !rect_touches(&r, &o);
        // An edge matches the candidate's edge on the same side or on the opposite one, so both
        // flush and adjoining objects are found. With r.left at 100, a candidate whose right edge
        // is 100 matches. The other axis is not looked at, so the two may be far apart vertically.
        case VISOBJ_QUERY_ALIGN_LEFT:
            return visobj_near(r.left, o.left, tolerance) || visobj_near(r.left, o.right, tolerance);
        case VISOBJ_QUERY_ALIGN_RIGHT:
            return visobj_near(r.right, o.right, tolerance) || visobj_near(r.right, o.left, tolerance);
        case VISOBJ_QUERY_ALIGN_TOP:
            return visobj_near(r.top, o.top, tolerance) || visobj_near(r.top, o.bottom, tolerance);
        case VISOBJ_QUERY_ALIGN_BOTTOM:
            return visobj_near(r.bottom, o.bottom, tolerance) || visobj_near(r.bottom, o.top, tolerance);
    }
    return false;
}

// The object or one of its VISOBJ_2D ancestors is switched off for queries.
bool visobj_query_inert_chain(const object_header *object)
{
    // The walk starts at the object itself. Ancestors that are not VISOBJ_2D are passed over
    // without ending the walk, so a switched-off group further up still counts.
    for (const object_header *p = object; p; p = p->parent) {
        const visobj_2d *v = visobj_2d_of(const_cast<object_header *>(p));
        if (v && v->query_inert) return true;
    }
    return false;
}

// Scans the last walk's drawn objects top-most first; a null from means no limit.
void visobj_run_query(visobj_query kind, object_header *self, object_header *from, float tolerance)
{
    // The array is prepared before the asker is checked, so an asker that is not a VISOBJ_2D gets
    // an empty array instead of the entries of the previous query.
    array_object *result = visobj_query_begin();
    visobj_2d *me = visobj_2d_of(self);
    if (me && result) {
        const std::vector<object_header *> &drawn = drawn_object_list();
        // The index is compared before it is lowered, so the body sees size - 1 down to 0 and an
        // empty list never enters it, although size_t cannot go below zero.
        for (size_t i = drawn.size(); i-- > 0;) {
            object_header *o = drawn[i];
            visobj_2d *other = visobj_2d_of(o);
            if (o == self || !other || visobj_query_inert_chain(o)) continue;
            // The ancestor is the first argument. Descent at any depth is enough here, whereas
            // visobj_pos_align asks for a direct child.
            if (from && !object_is_descendant(from, o)) continue;
            if (visobj_query_match(kind, me->bounds, other->bounds, tolerance))
                visobj_query_append(result, o);
        }
    }
    vm_push_object(result ? &result->header : nullptr);
}

template <visobj_query K>
void native_query()
{
    visobj_run_query(K, vm_pop_object(), nullptr, 0);
}

template <visobj_query K>
void native_query_from()
{
    // Popped in a statement of its own because C++ does not fix the order in which call arguments
    // are evaluated: two pops inside the call could swap from and self.
    object_header *from = vm_pop_object();
    visobj_run_query(K, vm_pop_object(), from, 0);
}

template <visobj_query K>
void native_query_align()
{
    float tolerance = vm_pop_real32();
    visobj_run_query(K, vm_pop_object(), nullptr, tolerance);
}

template <visobj_query K>
void native_query_align_from()
{
    // The tolerance was pushed last, so it leaves the stack before from and self.
    float tolerance = vm_pop_real32();
    object_header *from = vm_pop_object();
    visobj_run_query(K, vm_pop_object(), from, tolerance);
}

// pos_align: the nearest same-axis edge among the drawn children of from.
enum visobj_side : int32_t { VISOBJ_LEFT, VISOBJ_RIGHT, VISOBJ_TOP, VISOBJ_BOTTOM };

// Answers (nearest edge, own edge minus that edge, 0). With the own left edge at 100 and a
// candidate spanning 90 to 97, the distances are 10 and 3, so the answer is (97, 3, 0):
// subtracting y from the object's position brings the edges together. A null from admits every
// drawn object, not just the children of one parent.
void visobj_pos_align(visobj_side side, int32_t which)
{
    object_header *from = vm_pop_object();
    object_header *self = vm_pop_object();
    visobj_2d *me = visobj_2d_of(self);
    if (!me) {
        visobj_push_vector(which, {0, 0, 0});
        return;
    }
    const visobj_rect &r = me->bounds;
    // The order of this array and of the rows in candidates must follow visobj_side, since side
    // indexes both.
    const float own[] = {r.left, r.right, r.top, r.bottom};
    const float edge = own[side];
    float best = FLT_MAX, best_edge = edge;
    bool found = false;
    const std::vector<object_header *> &drawn = drawn_object_list();
    for (size_t i = drawn.size(); i-- > 0;) {
        object_header *o = drawn[i];
        visobj_2d *other = visobj_2d_of(o);
        // Only the candidate's own query_inert is tested here; a switched-off ancestor does not
        // exclude it, unlike in visobj_run_query.
        if (o == self || !other || other->query_inert) continue;
        if (from && o->parent != from) continue;
        const visobj_rect &b = other->bounds;
        // Each row puts the edge on the asked side first and the opposite edge second. The order
        // matters when both are equally near, because the tie rule below depends on which one is
        // met first.
        const float candidates[4][2] = {
            {b.left, b.right}, {b.right, b.left}, {b.top, b.bottom}, {b.bottom, b.top}};
        for (float e : candidates[side]) {
            // The scan runs from the top-most object down. With the own edge at 100 and edges at
            // 97 and 103, both 3 away, left answers the one met first and the other sides the one
            // met last.
            float d = std::fabs(edge - e);
            // Left keeps the first of equally near edges; the others take the last.
            if (side == VISOBJ_LEFT ? d < best : d <= best) {
                best = d;
                best_edge = e;
                found = true;
            }
        }
    }
    // Nothing qualified: the object's own edge, no distance to move.
    if (!found) best_edge = edge;
    visobj_push_vector(which, {best_edge, edge - best_edge, 0});
}

// Each side writes to its own shared vector, so a script can hold the answers for all four sides
// at once; a second call for the same side overwrites the first.
void native_pos_align_left_from()
{
    visobj_pos_align(VISOBJ_LEFT, VISOBJ_VECTOR_POS_ALIGN_LEFT);
}
void native_pos_align_right_from()
{
    visobj_pos_align(VISOBJ_RIGHT, VISOBJ_VECTOR_POS_ALIGN_RIGHT);
}
void native_pos_align_top_from()
{
    visobj_pos_align(VISOBJ_TOP, VISOBJ_VECTOR_POS_ALIGN_TOP);
}
void native_pos_align_bottom_from()
{
    visobj_pos_align(VISOBJ_BOTTOM, VISOBJ_VECTOR_POS_ALIGN_BOTTOM);
}

// --- Mouse capture and the scene ---

void native_dirty()
{
    // The object still has to come off the stack, because the method is registered with one
    // parameter. Nothing else is done with it.
    vm_pop_object();
}

// Shares the script name mouse_trap with native_mouse_trap; this one is registered with an object
// parameter, the other with none. An object that is not a VISOBJ_2D leaves the capture unchanged.
void native_mouse_trap_object()
{
    object_header *self = vm_pop_object();
    if (visobj_2d_of(self)) mouse_route_trap(self);
}

void native_mouse_trap()
{
    mouse_route_trap_window();
}
void native_mouse_release()
{
    mouse_route_release();
}
void native_recalculate_scene()
{
    render_scene_current_viewport(render_scene_root(), false);
}

// --- 3D motion ---

void visobj_translate(float x, float y, float z)
{
    // The object is popped here, so a caller must already have taken its distance off the stack.
    visobj_3d_block *t = visobj_block_of(vm_pop_object());
    vec3 d = {x, y, z};
    if (t) visobj_3d_translate_local(t, &d);
}

// Forward is the negative z axis of the object. With the identity orientation and z at 10, forward
// by 3 gives z 7.
void native_forward()
{
    float d = vm_pop_real32();
    visobj_translate(0, 0, -d);
}

void native_back()
{
    float d = vm_pop_real32();
    visobj_translate(0, 0, d);
}

void native_strafe_left()
{
    float d = vm_pop_real32();
    visobj_translate(-d, 0, 0);
}

void native_strafe_right()
{
    float d = vm_pop_real32();
    visobj_translate(d, 0, 0);
}

// Scripts give degrees, the rotation takes radians: 90 becomes about 1.5708. The angle is popped
// before the object because it was pushed after it.
void visobj_turn(vec3 axis)
{
    float degrees = vm_pop_real32();
    visobj_3d_block *t = visobj_block_of(vm_pop_object());
    if (t) visobj_3d_rotate_axis_angle(t, &axis, float(double(degrees) * VISOBJ_DEGREES));
}

void native_yaw()
{
    visobj_turn({0, 1, 0});
}
void native_pitch()
{
    visobj_turn({1, 0, 0});
}
void native_roll()
{
    visobj_turn({0, 0, 1});
}

void native_project()
{
    vec3 p = visobj_pop_point();
    object_header *self = vm_pop_object();
    // Accepts a VISOBJ_3D or a camera with a 3D block. For another object, or when the projection
    // fails, the point goes back unchanged.
    if (visobj_block_of(self)) {
        visobj *o = visobj_of(self);
        mat4 mv;
        visobj_model_view(o, &mv);
        // The projection works on a copy, so a failed attempt cannot leave a half-changed p to be
        // pushed.
        vec3 q = p;
        if (vec3_project(&q, &mv, &o->projection)) p = q;
    }
    visobj_push_vector(VISOBJ_VECTOR_PROJECT, p);
}

// The arcball point of (x, y) in -1..1: (x, -y) on the unit sphere, or on
// its rim when it lies outside the circle.
vec3 visobj_arcball_point(float x, float y)
{
    // Both inputs are first held to -1..1. The point (0.6, 0) lands at (0.6, 0, 0.8) on the
    // sphere. The corner (1, 1) gives d = 2 and lands on the rim at about (0.707, -0.707, 0).
    x = std::fmax(-1.0f, std::fmin(1.0f, x));
    y = -std::fmax(-1.0f, std::fmin(1.0f, y));
    float d = x * x + y * y;
    // Besides placing outside points on the rim, this keeps 1 - d from going negative under the
    // square root below.
    if (d > 1) {
        float length = std::sqrt(d);
        return {x / length, y / length, 0};
    }
    return {x, y, std::sqrt(1 - d)};
}

void native_arcball_click()
{
    float y = vm_pop_real32(), x = vm_pop_real32();
    visobj_3d_block *t = visobj_block_of(vm_pop_object());
    if (!t) return;
    // Records the grip point and the orientation at that moment. Every later drag is measured
    // against these two, so a click has to come before the drags that belong to it.
    t->arcball_start = visobj_arcball_point(x, y);
    t->arcball_start_orientation = t->orientation;
}

void native_arcball_drag()
{
    float y = vm_pop_real32(), x = vm_pop_real32();
    visobj_3d_block *t = visobj_block_of(vm_pop_object());
    if (!t) return;
    vec3 p = visobj_arcball_point(x, y);
    quaternion q = quat_from_two_vectors(&t->arcball_start, &p);
    // The turn is applied to the orientation saved at the click, not to the current one. Rounding
    // errors therefore do not build up over many drags, and dragging back to the start point
    // brings back the saved orientation.
    quat_multiply(&t->arcball_start_orientation, &t->orientation, &q);
}

int32_t visobj_clamp_int32(int64_t v)
{
    return int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

void native_vertex_clip()
{
    // Popped in reverse of the script's order, which is x, y, z, left, top, width, height after
    // the object.
    int32_t height = vm_pop_int32(), width = vm_pop_int32(), top = vm_pop_int32(), left = vm_pop_int32();
    vec3 p = visobj_pop_point();
    visobj_3d_block *t = visobj_block_of(vm_pop_object());
    if (!t) return;
    t->vertex_clip[0] = left;
    t->vertex_clip[1] = top;
    // Stored as a right edge, not a width. The sum is made in 64 bits because it can exceed an
    // int32_t: left 2147483000 plus width 1000 is 2147484000, which is held to 2147483647.
    t->vertex_clip[2] = visobj_clamp_int32(int64_t(left) + width);
    t->vertex_clip[3] = visobj_clamp_int32(int64_t(top) + height);
    t->vertex_clip_point = p;
    // The walk restores these when the point leaves the rectangle; until the
    // first frame inside it they are the placement of this moment.
    t->saved_position = {t->x, t->y, t->z};
    t->saved_rotation[0] = t->rotate_x;
    t->saved_rotation[1] = t->rotate_y;
    t->saved_rotation[2] = t->rotate_z;
    t->saved_orientation = t->orientation;
}

void native_vertex_clip_restore()
{
    visobj_3d_block *t = visobj_block_of(vm_pop_object());
    if (!t) return;
    // Clears the rectangle and nothing else: the clip point, the saved placement and the object's
    // present position stay as they are.
    for (int32_t &v : t->vertex_clip) v = 0;
}

// --- Registration ---

struct visobj_property {
    const char *name;
    // Counted from the base given at registration, not from the object's start. This lets rows for
    // visobj_3d_block serve two classes that hold the block at different places.
    size_t offset;
    int32_t type;
    double value; // default (object properties: null)
    setter_callback setter;
    bool transient;
};

void visobj_register_properties(int32_t owner, size_t base, const visobj_property *rows, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const visobj_property &p = rows[i];
        const int32_t offset = int32_t(base + p.offset);
        const bool object = type_kind(p.type) == KIND_OBJECT;
        const bool real = type_kind(p.type) == KIND_REAL32 || type_kind(p.type) == KIND_REAL64;
        // The default is passed in the form that fits the property's kind. Integers go through
        // int64_t because the tint default 0xFFFFFFFF does not fit an int32_t; a double holds it
        // exactly, so the table loses nothing.
        class_value v = object ? class_value_of(nullptr)
                        : real ? class_value_of(p.value)
                               : class_value_of(int64_t(p.value));
        class_register_property_value(p.name, owner, offset, p.type, p.setter, v,
                                      p.transient ? PROPERTY_TRANSIENT : 0);
    }
}

// Takes the row count from the array's type, so adding or removing a row needs no count to be kept
// in step.
template <size_t N>
void visobj_register_properties(int32_t owner, size_t base, const visobj_property (&rows)[N])
{
    visobj_register_properties(owner, base, rows, N);
}

void visobj_register_fields()
{
    const int32_t F = TYPE_REAL32, B = TYPE_BOOL, U8 = TYPE_UINT8, O = TYPE_OBJECT;
    setter_callback moved = mark_object_moved, resized = mark_object_resized, width = visobj_2d_set_width;

    // The alpha byte of the 0xRRGGBBAA tint is its lowest: offset 0 on little-endian.
    static_assert(std::endian::native == std::endian::little, "tint_alpha names the tint's first byte");
    // The names tint_alpha and alpha reach the same byte, which is also part of tint. Their
    // defaults have to agree: the lowest byte of 0xFFFFFFFF is 255, so the result does not depend
    // on which default is written last.
    const visobj_property visobj_rows[] = {
        {"visible", offsetof(visobj, visible), B, 1, nullptr, false},
        {"culled", offsetof(visobj, culled), B, 0, nullptr, true},
        {"tint", offsetof(visobj, tint), TYPE_COLOR, double(0xFFFFFFFFu), nullptr, false},
        {"tint_alpha", offsetof(visobj, tint), U8, 255, nullptr, false},
        {"blendmode", offsetof(visobj, blend_mode), U8, 1, nullptr, false},
        {"alpha", offsetof(visobj, tint), U8, 255, nullptr, false},
        {"material", offsetof(visobj, material), MATERIAL_TYPE_ID, 0, nullptr, false},
        {"shader", offsetof(visobj, shader), SHADER_TYPE_ID, 0, nullptr, false},
    };
    visobj_register_properties(VISOBJ_TYPE_ID, 0, visobj_rows);

    // Setters follow what a write affects: width and height run the size hooks, scales mark the
    // object as resized, and position, angle, origin and skew mark it as moved. clip_object and
    // clip_shape are two names for one field, as are the entries sharing an offset elsewhere.
    const visobj_property rows_2d[] = {
        {"width", offsetof(visobj_2d, width), F, 0, width, false},
        {"height", offsetof(visobj_2d, height), F, 0, width, false},
        {"native_width", offsetof(visobj_2d, native_width), F, 0, nullptr, true},
        {"native_height", offsetof(visobj_2d, native_height), F, 0, nullptr, true},
        {"x", offsetof(visobj_2d, x), F, 0, moved, false},
        {"y", offsetof(visobj_2d, y), F, 0, moved, false},
        {"angle", offsetof(visobj_2d, angle), F, 0, moved, false},
        {"scale_width", offsetof(visobj_2d, scale_width), F, 1, resized, false},
        {"scale_height", offsetof(visobj_2d, scale_height), F, 1, resized, false},
        {"origin_x", offsetof(visobj_2d, origin_x), F, 0, moved, false},
        {"origin_y", offsetof(visobj_2d, origin_y), F, 0, moved, false},
        {"skew_x", offsetof(visobj_2d, skew_x), F, 0, moved, false},
        {"skew_y", offsetof(visobj_2d, skew_y), F, 0, moved, false},
        {"flags", offsetof(visobj_2d, flags), TYPE_INT32, 0, nullptr, false},
        {"color_mask", offsetof(visobj_2d, color_mask), U8, 0, nullptr, false},
        {"query_inert", offsetof(visobj_2d, query_inert), B, 0, nullptr, false},
        {"clip_object", offsetof(visobj_2d, clip_object), O, 0, nullptr, false},
        {"clip_shape", offsetof(visobj_2d, clip_object), O, 0, nullptr, false},
        {"bb_left", offsetof(visobj_2d, bounds.left), F, 0, nullptr, true},
        {"bb_right", offsetof(visobj_2d, bounds.right), F, 0, nullptr, true},
        {"bb_top", offsetof(visobj_2d, bounds.top), F, 0, nullptr, true},
        {"bb_bottom", offsetof(visobj_2d, bounds.bottom), F, 0, nullptr, true},
    };
    visobj_register_properties(VISOBJ_2D_TYPE_ID, 0, rows_2d);

    using T = visobj_3d_block;
    // These rows have no setters, so a write merely stores the number and no size hook runs for a
    // 3D width. The defaults form a neutral placement: scale 1 and the identity quaternion (0, 0,
    // 0, 1).
    const visobj_property rows_3d[] = {
        {"width", offsetof(T, width), F, 0, nullptr, false},
        {"height", offsetof(T, height), F, 0, nullptr, false},
        {"depth", offsetof(T, depth), F, 0, nullptr, false},
        {"native_width", offsetof(T, native_width), F, 0, nullptr, true},
        {"native_height", offsetof(T, native_height), F, 0, nullptr, true},
        {"native_depth", offsetof(T, native_depth), F, 0, nullptr, true},
        {"x", offsetof(T, x), F, 0, nullptr, false},
        {"y", offsetof(T, y), F, 0, nullptr, false},
        {"z", offsetof(T, z), F, 0, nullptr, false},
        {"rotate_x", offsetof(T, rotate_x), F, 0, nullptr, false},
        {"rotate_y", offsetof(T, rotate_y), F, 0, nullptr, false},
        {"rotate_z", offsetof(T, rotate_z), F, 0, nullptr, false},
        {"scale_x", offsetof(T, scale_x), F, 1, nullptr, false},
        {"scale_y", offsetof(T, scale_y), F, 1, nullptr, false},
        {"scale_z", offsetof(T, scale_z), F, 1, nullptr, false},
        {"origin_x", offsetof(T, origin_x), F, 0, nullptr, false},
        {"origin_y", offsetof(T, origin_y), F, 0, nullptr, false},
        {"origin_z", offsetof(T, origin_z), F, 0, nullptr, false},
        {"orientation_x", offsetof(T, orientation.x), F, 0, nullptr, false},
        {"orientation_y", offsetof(T, orientation.y), F, 0, nullptr, false},
        {"orientation_z", offsetof(T, orientation.z), F, 0, nullptr, false},
        {"orientation_w", offsetof(T, orientation.w), F, 1, nullptr, false},
        {"axis_rotate_x", offsetof(T, axis_rotate_x), F, 0, nullptr, false},
        {"axis_rotate_y", offsetof(T, axis_rotate_y), F, 0, nullptr, false},
        {"axis_rotate_z", offsetof(T, axis_rotate_z), F, 0, nullptr, false},
        {"speed", offsetof(T, speed), F, 0, nullptr, false},
    };
    // The offsets in the rows are relative to the block, so the block's place inside visobj_3d is
    // added here.
    visobj_register_properties(VISOBJ_3D_TYPE_ID, offsetof(visobj_3d, t), rows_3d);

    using C = visobj_camera;
    // By default the camera stands at z 20 and looks at the origin with y up. The property look_at
    // is a second name for the world object and shares its field and setter; the point looked at
    // is reached through look_at_x, look_at_y and look_at_z.
    const visobj_property rows_camera[] = {
        {"frustrum_near", offsetof(C, frustrum_near), F, 0.1f, nullptr, false},
        {"frustrum_far", offsetof(C, frustrum_far), F, 10000, nullptr, false},
        {"projection", offsetof(C, projection), U8, 1, nullptr, false},
        {"field_of_view", offsetof(C, field_of_view), F, 30, nullptr, false},
        {"fov", offsetof(C, field_of_view), F, 30, nullptr, false},
        {"position_x", offsetof(C, position.x), F, 0, nullptr, false},
        {"position_y", offsetof(C, position.y), F, 0, nullptr, false},
        {"position_z", offsetof(C, position.z), F, 20, nullptr, false},
        {"up_x", offsetof(C, up.x), F, 0, nullptr, false},
        {"up_y", offsetof(C, up.y), F, 1, nullptr, false},
        {"up_z", offsetof(C, up.z), F, 0, nullptr, false},
        {"look_at_x", offsetof(C, look_at.x), F, 0, nullptr, false},
        {"look_at_y", offsetof(C, look_at.y), F, 0, nullptr, false},
        {"look_at_z", offsetof(C, look_at.z), F, 0, nullptr, false},
        {"world", offsetof(C, world), O, 0, visobj_camera_world_written, false},
        {"look_at", offsetof(C, world), O, 0, visobj_camera_world_written, false},
    };
    visobj_register_properties(VISOBJ_CAMERA_TYPE_ID, 0, rows_camera);

    // The second block: only these are script properties; size, position and
    // origin are set by the subclasses.
    const visobj_property rows_camera_3d[] = {
        {"native_width", offsetof(T, native_width), F, 0, nullptr, true},
        {"native_height", offsetof(T, native_height), F, 0, nullptr, true},
        {"native_depth", offsetof(T, native_depth), F, 0, nullptr, true},
        {"rotate_x", offsetof(T, rotate_x), F, 0, nullptr, false},
        {"rotate_y", offsetof(T, rotate_y), F, 0, nullptr, false},
        {"rotate_z", offsetof(T, rotate_z), F, 0, nullptr, false},
        {"scale_x", offsetof(T, scale_x), F, 1, nullptr, false},
        {"scale_y", offsetof(T, scale_y), F, 1, nullptr, false},
        {"scale_z", offsetof(T, scale_z), F, 1, nullptr, false},
        {"orientation_x", offsetof(T, orientation.x), F, 0, nullptr, false},
        {"orientation_y", offsetof(T, orientation.y), F, 0, nullptr, false},
        {"orientation_z", offsetof(T, orientation.z), F, 0, nullptr, false},
        {"orientation_w", offsetof(T, orientation.w), F, 1, nullptr, false},
        {"axis_rotate_x", offsetof(T, axis_rotate_x), F, 0, nullptr, false},
        {"axis_rotate_y", offsetof(T, axis_rotate_y), F, 0, nullptr, false},
        {"axis_rotate_z", offsetof(T, axis_rotate_z), F, 0, nullptr, false},
    };
    visobj_register_properties(VISOBJ_CAMERA_AND_3D_TYPE_ID, offsetof(visobj_camera_3d, t), rows_camera_3d);

    // Names for the two values of the projection property; its default of 1 is projection_3d.
    register_constant("projection_2d", VISOBJ_CAMERA_TYPE_ID, U8, 0);
    register_constant("projection_3d", VISOBJ_CAMERA_TYPE_ID, U8, 1);
}

void visobj_register_methods()
{
    // After the function come the number of results, the result type if there is one, the number
    // of parameters and their types, the object first. Both counts must match what the native pops
    // and pushes, or the stack is left out of step for the caller.
    const int32_t F = TYPE_REAL32, I = TYPE_INT32, O = TYPE_OBJECT, V = VECTOR_TYPE_ID;
    // A one-dimensional array of objects, the same shape visobj_query_begin creates.
    const int32_t A = type_make_array(TYPE_OBJECT, 1);
    const int32_t V0 = VISOBJ_TYPE_ID, V2 = VISOBJ_2D_TYPE_ID, V3 = VISOBJ_3D_TYPE_ID;

    register_method("dirty", native_dirty, 0, 1, V0);

    register_method("mouse_trap", native_mouse_trap_object, 0, 1, V2);
    register_method("mouse_trap", native_mouse_trap, 0, 0);
    register_method("mouse_release", native_mouse_release, 0, 0);
    register_method("recalculate_scene", native_recalculate_scene, 0, 0);

    register_method("system_to_local", native_system_to_local, 1, V, 4, V2, F, F, F);
    register_method("local_to_system", native_local_to_system, 1, V, 4, V2, F, F, F);
    register_method("system_to_local_delta", native_system_to_local_delta, 1, V, 7, V2, F, F, F, F, F, F);
    register_method("local_to_system_delta", native_local_to_system_delta, 1, V, 7, V2, F, F, F, F, F, F);

    register_method("bring_forward", native_bring_forward, 0, 1, V2);
    register_method("send_backward", native_send_backward, 0, 1, V2);
    register_method("bring_to_front", native_bring_to_front, 0, 1, V2);
    register_method("send_to_back", native_send_to_back, 0, 1, V2);

    register_method("query_inside", native_query<VISOBJ_QUERY_INSIDE>, 1, A, 1, V2);
    register_method("query_not_inside", native_query<VISOBJ_QUERY_NOT_INSIDE>, 1, A, 1, V2);
    register_method("query_touching", native_query<VISOBJ_QUERY_TOUCHING>, 1, A, 1, V2);
    register_method("query_not_touching", native_query<VISOBJ_QUERY_NOT_TOUCHING>, 1, A, 1, V2);
    register_method("query_inside_from", native_query_from<VISOBJ_QUERY_INSIDE>, 1, A, 2, V2, O);
    register_method("query_touching_from", native_query_from<VISOBJ_QUERY_TOUCHING>, 1, A, 2, V2, O);
    register_method("query_align_left", native_query_align<VISOBJ_QUERY_ALIGN_LEFT>, 1, A, 2, V2, F);
    register_method("query_align_right", native_query_align<VISOBJ_QUERY_ALIGN_RIGHT>, 1, A, 2, V2, F);
    register_method("query_align_top", native_query_align<VISOBJ_QUERY_ALIGN_TOP>, 1, A, 2, V2, F);
    register_method("query_align_bottom", native_query_align<VISOBJ_QUERY_ALIGN_BOTTOM>, 1, A, 2, V2, F);
    register_method("query_align_left_from", native_query_align_from<VISOBJ_QUERY_ALIGN_LEFT>, 1, A, 3, V2, O,
                    F);
    register_method("query_align_right_from", native_query_align_from<VISOBJ_QUERY_ALIGN_RIGHT>, 1, A, 3, V2,
                    O, F);
    register_method("query_align_top_from", native_query_align_from<VISOBJ_QUERY_ALIGN_TOP>, 1, A, 3, V2, O,
                    F);
    register_method("query_align_bottom_from", native_query_align_from<VISOBJ_QUERY_ALIGN_BOTTOM>, 1, A, 3,
                    V2, O, F);
    register_method("pos_align_left_from", native_pos_align_left_from, 1, V, 2, V2, O);
    register_method("pos_align_right_from", native_pos_align_right_from, 1, V, 2, V2, O);
    register_method("pos_align_top_from", native_pos_align_top_from, 1, V, 2, V2, O);
    register_method("pos_align_bottom_from", native_pos_align_bottom_from, 1, V, 2, V2, O);

    register_method("forward", native_forward, 0, 2, V3, F);
    register_method("back", native_back, 0, 2, V3, F);
    register_method("strafe_left", native_strafe_left, 0, 2, V3, F);
    register_method("strafe_right", native_strafe_right, 0, 2, V3, F);
    register_method("yaw", native_yaw, 0, 2, V3, F);
    register_method("pitch", native_pitch, 0, 2, V3, F);
    register_method("roll", native_roll, 0, 2, V3, F);
    register_method("project", native_project, 1, V, 4, V3, F, F, F);
    register_method("arcball_click", native_arcball_click, 0, 3, V3, F, F);
    register_method("arcball_drag", native_arcball_drag, 0, 3, V3, F, F);
    // Eight parameters: the object, three reals for the point and four integers for the rectangle.
    // native_vertex_clip pops them in exactly the opposite order.
    register_method("vertex_clip", native_vertex_clip, 0, 8, V3, F, F, F, I, I, I, I);
    register_method("vertex_clip_restore", native_vertex_clip_restore, 0, 1, V3);
}

} // namespace

// A camera walks only 3D objects from its world: a 2D object there (a 2D
// group among them) would show nothing, so setting one says so once.
void visobj_camera_world_written(object_header *object)
{
    // Reads the field rather than an argument, so it relies on the new world being stored before
    // the setter runs. It only reports: the world stays set even when the warning is printed.
    visobj_camera *camera = visobj_camera_of(object);
    object_header *world = camera ? camera->world : nullptr;
    if (!world || !object_is_visobj(world) || visobj_3d_of(world)) return;
    log_printf("warn: A camera's world must be a 3D object, not a 2D %ls: nothing is drawn\n",
               world->cls ? wstring_chars(atom_text(world->cls->name)) : u"object");
}

// --- Geometry ---

void visobj_3d_translate_local(visobj_3d_block *t, const vec3 *d)
{
    // The offset is turned by the orientation first, so it is a move along the object's own axes.
    // The work is done on a copy because the rotation changes its vector in place and d belongs to
    // the caller.
    if (!t || !d) return;
    vec3 v = *d;
    quat_rotate_vector(&t->orientation, &v);
    t->x += v.x;
    t->y += v.y;
    t->z += v.z;
}

void visobj_3d_rotate_quaternion(visobj_3d_block *t, const quaternion *q)
{
    if (t && q) quat_multiply_in_place(&t->orientation, q);
}

// Takes radians and an axis of any length, since the sine is divided by that length. An axis
// shorter than 2e-6 has no usable direction; q then stays the identity.
void visobj_3d_rotate_axis_angle(visobj_3d_block *t, const vec3 *axis, float angle)
{
    if (!t || !axis) return;
    quaternion q = {0, 0, 0, 1};
    float length = vec3_length(axis);
    if (length >= 2e-6f) {
        // The half angle is negated, which sets the direction of turning for yaw, pitch and roll
        // alike. A quarter turn about (0, 1, 0) gives half = -0.7854 and q = (0, -0.7071, 0,
        // 0.7071).
        double half = -double(angle) / 2;
        double s = std::sin(half) / length;
        q = {float(axis->x * s), float(axis->y * s), float(axis->z * s), float(std::cos(half))};
    }
    visobj_3d_rotate_quaternion(t, &q);
}

quaternion quat_from_two_vectors(const vec3 *a, const vec3 *b)
{
    const quaternion identity = {0, 0, 0, 1};
    if (!a || !b) return identity;
    float la = vec3_length(a), lb = vec3_length(b);
    // Written as a negated comparison so that a NaN length is turned away along with zero.
    if (!(la > 0) || !(lb > 0)) return identity; // no direction to turn from or to
    vec3 u = {a->x / la, a->y / la, a->z / la}, v = {b->x / lb, b->y / lb, b->z / lb};
    double d = double(u.x) * v.x + double(u.y) * v.y + double(u.z) * v.z;
    // Equal directions need no turn, and rounding can carry the dot product of two unit vectors
    // slightly above 1.
    if (d >= 1) return identity;
    // This is twice the cosine of half the angle between u and v. Dividing the cross product by it
    // leaves the sine of the half angle along the axis, so no trigonometric call is needed. At
    // right angles d is 0, s is 1.4142, and both w and the length of the vector part are 0.7071.
    double s = std::sqrt(2 * (d + 1));
    if (s < 1e-6) {
        // Opposite directions: half a turn about any axis at right angles to u.
        vec3 axis, other = std::fabs(u.x) < 0.9f ? vec3{1, 0, 0} : vec3{0, 1, 0};
        // The helper is the x axis unless u lies close to it, in which case the y axis is used, so
        // the cross product stays well away from zero length. It is still shorter than 1 in
        // general and is normalised before use; w is 0, the cosine of a quarter turn.
        vec3_cross(&u, &axis, &other);
        float l = vec3_length(&axis);
        return {axis.x / l, axis.y / l, axis.z / l, 0};
    }
    vec3 c;
    vec3_cross(&u, &c, &v);
    return {float(c.x / s), float(c.y / s), float(c.z / s), float(s / 2)};
}

// Edges count as touching: 0..10 and 10..20 touch at 10. The y axis grows downward, so top is the
// smaller value.
bool rect_touches(const visobj_rect *r, const visobj_rect *o)
{
    if (o->left > r->right || o->right < r->left || o->top > r->bottom || !(o->bottom >= r->top))
        return false;
    return true;
}

// Inclusive on each side, so a rectangle contains itself and one that shares its border.
bool rect_contains(const visobj_rect *r, const visobj_rect *o)
{
    return o->left >= r->left && o->right <= r->right && o->top >= r->top && o->bottom <= r->bottom;
}

// --- Size hooks ---

void visobj_set_resize_hook(int32_t type_id, visobj_resize_fn fn)
{
    // The flag bits outside the element mask are dropped here and again when hooks are looked up,
    // so both sides compare the same plain class id.
    type_id &= TYPE_ELEMENT_MASK;
    for (size_t i = 0; i < visobj_resize_hooks.size(); i++)
        if (visobj_resize_hooks[i].first == type_id) {
            // A class has at most one hook: a new function replaces the old one and null removes
            // it. Null for a class without a hook changes nothing.
            if (fn)
                visobj_resize_hooks[i].second = fn;
            else
                visobj_resize_hooks.erase(visobj_resize_hooks.begin() + ptrdiff_t(i));
            // Leaves the loop at once, so the index is not used again after an erase has shifted
            // the later entries.
            return;
        }
    if (fn) visobj_resize_hooks.push_back({type_id, fn});
}

// Setter for both width and height. A hook must not call visobj_set_resize_hook, because that
// could change the vector being walked, and it must leave the object alive for the calls that
// follow.
void visobj_2d_set_width(object_header *object)
{
    if (!object) return;
    // Every class level with a hook, the object's own class first.
    for (const class_record *c = object->cls; c; c = c->parent)
        for (const auto &hook : visobj_resize_hooks)
            if (hook.first == (c->type_id & TYPE_ELEMENT_MASK)) hook.second(object);
    // Comes after the hooks, so the geometry they rebuild is in place by the time the object is
    // marked.
    mark_object_resized(object);
}

void register_visobj_classes()
{
    struct level {
        int32_t type, parent, size;
        const char *name;
    };
    // Parents stand before their children, so a class's parent is already registered when
    // set_parent_class names it. The sizes come from the structs, which keeps the offsets
    // registered later inside the object.
    const level levels[] = {
        {VISOBJ_TYPE_ID, TYPE_OBJECT, int32_t(sizeof(visobj)), "VISOBJ"},
        {VISOBJ_2D_TYPE_ID, VISOBJ_TYPE_ID, int32_t(sizeof(visobj_2d)), "VISOBJ_2D"},
        {VISOBJ_3D_TYPE_ID, VISOBJ_TYPE_ID, int32_t(sizeof(visobj_3d)), "VISOBJ_3D"},
        {VISOBJ_CAMERA_TYPE_ID, VISOBJ_2D_TYPE_ID, int32_t(sizeof(visobj_camera)), "VISOBJ_CAMERA"},
        {VISOBJ_CAMERA_AND_3D_TYPE_ID, VISOBJ_CAMERA_TYPE_ID, int32_t(sizeof(visobj_camera_3d)),
         "VISOBJ_CAMERA_AND_3D"},
    };
    for (const level &l : levels) {
        register_class_hidden(l.type, l.size, atom_intern_name(l.name), nullptr);
        set_parent_class(l.type, l.parent);
    }
    // The shared vectors and the query ARRAY.
    object_add_destroy_hook_for(VECTOR_TYPE_ID, visobj_forget_vector);
    object_add_destroy_hook_for(TYPE_ARRAY, visobj_forget_query_array);
    // Fields and methods are registered last because they name the class ids created by the loop
    // above as their owners.
    visobj_register_fields();
    visobj_register_methods();
}
