// Scene traversal and render lists.
#include "render/scene.h"

#include "engine/machine/classes.h"
#include "engine/machine/mouse_route.h"
#include "render/frame_clock.h"
#include "render/projection.h"
#include "render/shader.h"
#include "render/texture.h"
#include "render/visobj.h"
#include "render/redraw.h"

#include <algorithm>
#include <cmath>

// Walks a tree of objects, works out world matrix, tint and bounds for the visual ones, and draws
// what their render hooks queue. render_scene prepares the 2D list and starts render_traverse_2d;
// a camera met on the way flushes the 2D list, has its world walked into the 3D list and flushes
// that, so what was queued before it lies beneath. Matrices flow from parent to child, so a parent
// is placed before its children. The lists, the drawn objects and the clip and colour mask stacks
// are shared by the whole walk. Queued items wait for a flush, so stencil and colour mask changes
// must flush first.
render_list *render_list_2d;
render_list *render_list_3d;

namespace
{

// Used when object_render_root gives none; scene_forget_object sets it back to null if the object
// is destroyed.
object_header *scene_default_root;
// Indexed by base type id, for objects that are not visual; a null entry means nothing to refresh.
render_refresh_fn scene_refresh_hooks[TYPE_LAST_BUILTIN + 1];
// Objects the last walk reached visible and not culled, parents before their children. Walks that
// do not draw fill it too.
std::vector<object_header *> scene_drawn;
std::vector<object_header *> scene_clip_stack;
std::vector<uint32_t> scene_color_mask_stack;
// Reused by every sorted flush, so a frame does not allocate once they grew.
std::vector<draw_item> scene_opaque;
std::vector<draw_item> scene_transparent;

const double SCENE_DEGREES = 3.14159265358979323846 / 180.0;

// The empty braces zero the flags and counters, and the identity matrices give a new list a
// defined view before anyone sets one. The caller owns the list; render_scene_free deletes both.
render_list *scene_new_list(int32_t kind)
{
    render_list *list = new render_list{};
    list->kind = kind;
    mat4_identity(&list->view);
    mat4_identity(&list->projection);
    return list;
}

// Each list is tested on its own, so calling this again costs nothing and lists freed by
// render_scene_free come back with the next scene.
void scene_ensure()
{
    if (!render_list_2d) render_list_2d = scene_new_list(RENDER_LIST_QUEUE_ORDER);
    if (!render_list_3d) render_list_3d = scene_new_list(RENDER_LIST_SORTED);
}

// One channel of a composed tint: trunc(p * o * c * c * 255) with c the
// real32 1/255, so full channels stay full.
uint32_t scene_tint_channel(uint32_t p, uint32_t o)
{
    const float c = 1.0f / 255.0f;
    return uint32_t(float(p) * float(o) * c * c * 255.0f);
}

// The four bytes are combined independently, the alpha in the lowest byte included. A parent byte
// of 128 over an own byte of 128 gives 128 * 128 / 255 = 64.25, stored as 64.
uint32_t scene_compose_tint(uint32_t parent, uint32_t own)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= (scene_tint_channel(parent >> shift & 0xFF, own >> shift & 0xFF) & 0xFF) << shift;
    return out;
}

void scene_translation(mat4 *m, float x, float y, float z)
{
    mat4_identity(m);
    m->m[12] = x;
    m->m[13] = y;
    m->m[14] = z;
    m->identity = x == 0 && y == 0 && z == 0;
}

// T(x, y) Rz(angle) K T(-origin), K = [[scale_width, skew_x], [skew_y, scale_height]].
void scene_local_2d(const visobj_2d *o, mat4 *m)
{
    // The origin is the pivot and lands on x, y. With angle 90, scale 1, no skew, origin (10, 0)
    // and position (100, 50), the matrix is [0 -1; 1 0] and the translation (100, 40), which takes
    // (10, 0) to (100, 50).
    double a = double(o->angle) * SCENE_DEGREES;
    double c = std::cos(a), s = std::sin(a);
    double m00 = c * o->scale_width - s * o->skew_y;
    double m01 = c * o->skew_x - s * o->scale_height;
    double m10 = s * o->scale_width + c * o->skew_y;
    double m11 = s * o->skew_x + c * o->scale_height;
    mat4_identity(m);
    m->m[0] = float(m00);
    m->m[1] = float(m10);
    m->m[4] = float(m01);
    m->m[5] = float(m11);
    m->m[12] = float(o->x - (m00 * o->origin_x + m01 * o->origin_y));
    m->m[13] = float(o->y - (m10 * o->origin_x + m11 * o->origin_y));
    // The elements no longer hold the identity set above, so the flag must not claim it.
    m->identity = 0;
}

// T(x, y, z) S(scale) Rx Ry Rz Q(orientation) T(-origin).
void scene_local_3d(const visobj_3d_block *t, mat4 *m)
{
    mat4 r;
    mat4_identity(&r);
    // Rx(a) Ry(b) Rz(c) as one rotation: applied right to left, z first.
    double ax = t->rotate_x * SCENE_DEGREES, ay = t->rotate_y * SCENE_DEGREES,
           az = t->rotate_z * SCENE_DEGREES;
    double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
           sz = std::sin(az);
    // Row-major 3x3 of Rx * Ry * Rz.
    double e[3][3] = {
        {cy * cz, -cy * sz, sy},
        {sx * sy * cz + cx * sz, -sx * sy * sz + cx * cz, -sx * cy},
        {-cx * sy * cz + sx * sz, cx * sy * sz + sx * cz, cx * cy},
    };
    // The orientation quaternion as a rotation matrix.
    double qx = t->orientation.x, qy = t->orientation.y, qz = t->orientation.z, qw = t->orientation.w;
    // These formulas give a rotation for a quaternion of length 1. It is not normalised here, so
    // another length would distort the object.
    double q[3][3] = {
        {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)},
        {2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)},
        {2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)},
    };
    double scale[3] = {t->scale_x, t->scale_y, t->scale_z};
    double origin[3] = {t->origin_x, t->origin_y, t->origin_z};
    double pos[3] = {t->x, t->y, t->z};
    double rq[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double sum = 0;
            for (int k = 0; k < 3; k++) sum += e[i][k] * q[k][j];
            // Scaling a row stretches along the parent's axes, after the rotation. With scale_x 2
            // and a turn of 90 degrees about z, row 0 becomes (0, -2, 0): the object's own y axis,
            // now lying along the parent's x, is the one stretched.
            rq[i][j] = sum * scale[i];
        }
    for (int i = 0; i < 3; i++) {
        double tr = pos[i];
        for (int j = 0; j < 3; j++) {
            r.m[4 * j + i] = float(rq[i][j]);
            // Subtracting the rotated and scaled origin makes the origin point land exactly on x,
            // y, z.
            tr -= rq[i][j] * origin[j];
        }
        r.m[12 + i] = float(tr);
    }
    r.identity = 0;
    *m = r;
}

bool scene_writing_clip_mask; // the stencil takes every pixel drawn, seen or not

// Triangles whose box, mapped through the list's projection · view · world,
// has no area or lies wholly beyond one edge of the view. A mesh without
// bounds (centre and size 0) is not judged.
bool scene_triangles_unseen(const render_list *list, const draw_item &item)
{
    const mesh_group *m = item.mesh;
    if (m->primitive != PRIMITIVE_TRIANGLES) return false;
    const vec3 c = m->centre, e = m->size;
    if (c.x == 0 && c.y == 0 && c.z == 0 && e.x == 0 && e.y == 0 && e.z == 0) return false;
    mat4 vw, pvw;
    // mat4_multiply takes its result in the middle: the second argument receives first times
    // third. Swapping operands here would apply the view before the world.
    mat4_multiply(&list->view, &vw, &item.world);
    mat4_multiply(&list->projection, &pvw, &vw);
    const float *k = pvw.m;
    bool left = true, right = true, below = true, above = true;
    float lo_x = 0, hi_x = 0, lo_y = 0, hi_y = 0;
    for (int i = 0; i < 8; i++) {
        // The bits of i choose the corner: i = 5 is +x, -y, +z, half the size away from the
        // centre.
        const float x = c.x + (i & 1 ? e.x : -e.x) / 2, y = c.y + (i & 2 ? e.y : -e.y) / 2,
                    z = c.z + (i & 4 ? e.z : -e.z) / 2;
        const float cx = k[0] * x + k[4] * y + k[8] * z + k[12];
        const float cy = k[1] * x + k[5] * y + k[9] * z + k[13];
        const float cw = k[3] * x + k[7] * y + k[11] * z + k[15];
        // Compared with w instead of divided by it, so corners behind the eye are judged correctly
        // too. A flag survives only if all eight corners are beyond that edge; a box that merely
        // passes a corner of the view is kept, and so is one with NaN coordinates. Depth is not
        // tested.
        left = left && cx < -cw;
        right = right && cx > cw;
        below = below && cy < -cw;
        above = above && cy > cw;
        if (i == 0 || cx < lo_x) lo_x = cx;
        if (i == 0 || cx > hi_x) hi_x = cx;
        if (i == 0 || cy < lo_y) lo_y = cy;
        if (i == 0 || cy > hi_y) hi_y = cy;
    }
    if (left || right || below || above) return true;
    // No area: every corner on one line (a 2D item scaled to nothing).
    return list->kind == RENDER_LIST_QUEUE_ORDER && (lo_x == hi_x || lo_y == hi_y);
}

// An item that cannot change a pixel: no mesh or nothing in it, fully
// transparent where the blend takes the alpha (sorted lists drop items of
// alpha 0 when they are flushed), or unseen.
bool scene_item_draws_nothing(const render_list *list, const draw_item &item)
{
    const mesh_group *m = item.mesh;
    if (!m || m->index_count <= 0 || m->vertex_count <= 0 || !m->vertices) return true;
    // Comes before the alpha test, so a fully transparent clip object still shapes the mask.
    if (scene_writing_clip_mask) return false;
    // An item with a shader is kept, since its alpha need not come from the tint.
    if (list->kind == RENDER_LIST_QUEUE_ORDER && (item.tint & 0xFF) == 0 && !item.shader &&
        (item.blend_mode == BLEND_ALPHA || item.blend_mode == BLEND_ADD_ALPHA))
        return true;
    return scene_triangles_unseen(list, item);
}

// A flush leaves the items in the list, so without the clear they would be drawn again by the next
// one. This goes before each change of stencil or colour mask, so earlier items are drawn under
// the state they were queued for.
void scene_flush_clear(render_list *list)
{
    render_queue_flush(list);
    render_list_clear(list);
}

// Must hold before scene_write_clip_mask is called, which uses the context and stencil_pass
// unchecked.
bool scene_has_stencil()
{
    render_context *c = render_global;
    return c && c->stencil_available && c->ops.stencil_pass;
}

// Writes the clip mask of every clip object in the stack, oldest first, each
// placed relative to the object it clips.
void scene_write_clip_mask(object_header *object)
{
    render_context *c = render_global;
    c->ops.stencil_pass(1);
    scene_writing_clip_mask = true;
    for (size_t i = 0; i < scene_clip_stack.size(); i++) {
        visobj *clip = visobj_of(scene_clip_stack[i]);
        if (!clip || !object_is_live(&clip->header)) continue;
        // The walk returns early for a hidden object, so visibility is forced on for its length
        // and then put back: a hidden clip object still clips.
        uint8_t visible = clip->visible;
        clip->visible = 1;
        // An ordinary walk with the clipped object as parent: it rewrites the clip object's world
        // matrix, grows the parent's bounds and adds the clip object to the drawn list.
        render_traverse_2d(object, &clip->header, true);
        clip->visible = visible;
    }
    // The masks must reach the device before the switch to pass 2, or they would be drawn as
    // visible items.
    scene_flush_clear(render_list_2d);
    scene_writing_clip_mask = false;
    c->ops.stencil_pass(2);
}

// Nested masks add up rather than narrow: 1 around 4 gives 5 for the inner object.
uint32_t scene_color_mask_union()
{
    uint32_t mask = 0;
    for (uint32_t m : scene_color_mask_stack) mask |= m;
    return mask;
}

// Maps the corners through view · world; the box of the least and greatest
// coordinates.
void scene_box_2d(visobj_2d *o)
{
    // Needs the object's view and world set first. A 100 by 50 object at (10, 20) with margin 2
    // and an identity view gets left 8, top 18, right 112, bottom 72.
    mat4 mv;
    mat4_multiply(&o->base.view, &mv, &o->base.world);
    float m = o->bounds_margin;
    const float corners[4][2] = {
        {-m, -m}, {o->width + m, -m}, {-m, o->height + m}, {o->width + m, o->height + m}};
    visobj_rect r = {0, 0, 0, 0};
    for (int i = 0; i < 4; i++) {
        vec3 p = {corners[i][0], corners[i][1], 0};
        mat4_transform_point(&mv, &p);
        // The first corner seeds all four sides; starting from the zeros would stretch each box to
        // the origin of the view.
        if (i == 0 || p.x < r.left) r.left = p.x;
        if (i == 0 || p.x > r.right) r.right = p.x;
        if (i == 0 || p.y < r.top) r.top = p.y;
        if (i == 0 || p.y > r.bottom) r.bottom = p.y;
    }
    o->bounds = r;
}

// Called with a child's box before that child's own children are walked, so a box covers the
// object and its nearest visual children, not deeper ones.
void scene_grow_box(visobj_rect *into, const visobj_rect *r)
{
    into->left = std::min(into->left, r->left);
    into->top = std::min(into->top, r->top);
    into->right = std::max(into->right, r->right);
    into->bottom = std::max(into->bottom, r->bottom);
}

void scene_box_3d(visobj *base, visobj_3d_block *t)
{
    mat4 mv;
    mat4_multiply(&base->view, &mv, &base->world);
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int i = 0; i < 8; i++) {
        // The box runs from the object's local zero to its width, height and depth; it is not
        // centred.
        vec3 p = {i & 1 ? t->width : 0.0f, i & 2 ? t->height : 0.0f, i & 4 ? t->depth : 0.0f};
        mat4_transform_point(&mv, &p);
        const float v[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; k++) {
            if (i == 0 || v[k] < lo[k]) lo[k] = v[k];
            if (i == 0 || v[k] > hi[k]) hi[k] = v[k];
        }
    }
    for (int k = 0; k < 3; k++) {
        // Rounded outwards so the whole numbers enclose the real box: -1.2 to 3.4 becomes -2 to 4.
        // The lows sit in elements 0 to 2, the highs in 3 to 5.
        t->bounds[k] = int32_t(std::floor(lo[k]));
        t->bounds[3 + k] = int32_t(std::ceil(hi[k]));
    }
}

void scene_grow_box_3d(visobj_3d_block *into, const visobj_3d_block *t)
{
    for (int k = 0; k < 3; k++) {
        into->bounds[k] = std::min(into->bounds[k], t->bounds[k]);
        into->bounds[3 + k] = std::max(into->bounds[3 + k], t->bounds[3 + k]);
    }
}

// Steps 3 to 7 of the 3D walk on one transform block: local matrix (with
// the vertex clip), world and tint, bounds, hooks and children.
void scene_walk_3d_block(visobj *base, visobj_3d_block *t, visobj *parent, visobj_3d_block *parent_block,
                         bool draw)
{
    mat4 local;
    scene_local_3d(t, &local);
    // The object keeps copies of the list's matrices, so its view must be in place before the
    // bounds below and before later screen mapping.
    base->projection = render_list_3d->projection;
    base->view = render_list_3d->view;
    render_context *c = render_global;
    // An empty rectangle, right not beyond left or bottom not beyond top, switches the vertex clip
    // off.
    if (t->vertex_clip[2] > t->vertex_clip[0] && t->vertex_clip[3] > t->vertex_clip[1]) {
        mat4 mv;
        if (parent) {
            mat4 pw;
            mat4_multiply(&parent->world, &pw, &local);
            mat4_multiply(&base->view, &mv, &pw);
        } else {
            mat4_multiply(&base->view, &mv, &local);
        }
        vec3 p = t->vertex_clip_point;
        bool inside = false;
        if (vec3_project(&p, &mv, &base->projection)) {
            // vec3_project counts y from the bottom, while the clip rectangle counts from the top:
            // with a client height of 600, y = 500 is row 100. A point that cannot be projected
            // counts as outside.
            float row = float(c ? c->client_height : 0) - p.y;
            inside = p.x >= t->vertex_clip[0] && p.x <= t->vertex_clip[2] && row >= t->vertex_clip[1] &&
                     row <= t->vertex_clip[3];
        }
        // Keeps the clip point inside the rectangle: a placement that takes it out is replaced by
        // the last accepted one, and an accepted one is saved. Scale is neither saved nor
        // restored. The local matrix was built from the rejected placement, so it is built again.
        if (!inside) {
            t->x = t->saved_position.x;
            t->y = t->saved_position.y;
            t->z = t->saved_position.z;
            t->rotate_x = t->saved_rotation[0];
            t->rotate_y = t->saved_rotation[1];
            t->rotate_z = t->saved_rotation[2];
            t->orientation = t->saved_orientation;
            scene_local_3d(t, &local);
        } else {
            t->saved_position = {t->x, t->y, t->z};
            t->saved_rotation[0] = t->rotate_x;
            t->saved_rotation[1] = t->rotate_y;
            t->saved_rotation[2] = t->rotate_z;
            t->saved_orientation = t->orientation;
        }
    }
    if (parent) {
        mat4_multiply(&parent->world, &base->world, &local);
        base->effective_tint = scene_compose_tint(parent->tint, base->tint);
    } else {
        base->world = local;
        base->effective_tint = base->tint;
    }
    // A hidden object still gets its new world matrix and tint, but keeps its old bounds, leaves
    // the parent's box alone and its children are not walked.
    if (!base->visible) return;
    scene_box_3d(base, t);
    if (parent_block) scene_grow_box_3d(parent_block, t);
    // Tested after the bounds, so a culled object still has a current box and counts in its
    // parent's; its hooks and children are skipped.
    if (base->culled) return;
    if (draw && base->hooks.render_hook) base->hooks.render_hook(&base->header);
    for (list_node *n = base->header.children ? base->header.children->first : nullptr; n; n = n->next)
        if (object_tree_child(&base->header, static_cast<object_header *>(n->item)))
            render_traverse_3d(&base->header, static_cast<object_header *>(n->item), draw);
    if (draw && base->hooks.post_render_hook) base->hooks.post_render_hook(&base->header);
}

// A camera opens its 3D world: projection and view from its placement on
// screen, the world walked into the 3D list, which is then flushed.
void scene_camera_step(visobj_camera *cam, bool draw)
{
    render_context *c = render_global;
    visobj_2d *o = &cam->base;
    mat4 mv;
    mat4_multiply(&o->base.view, &mv, &o->base.world);
    vec3 up = {0, 1, 0};
    // Turned by the camera's placement on screen, so rotating the camera object in 2D rolls its 3D
    // view. No translation is applied, as this is a direction.
    matrix_transform_vector(&mv, &up);
    vec3 centre = {o->width / 2, o->height / 2, 0};
    mat4_transform_point(&mv, &centre);
    vec3 col0 = {mv.m[0], mv.m[1], mv.m[2]}, col1 = {mv.m[4], mv.m[5], mv.m[6]};
    // The lengths of the first two columns are the scales the placement gives the camera's width
    // and height, whatever its rotation.
    float lx = vec3_length(&col0), ly = vec3_length(&col1);
    float w = o->width, h = o->height;
    float vw = float(c->viewport.x1 - c->viewport.x0), vh = float(c->viewport.y1 - c->viewport.y0);
    float near_z = cam->frustrum_near;
    // A camera of no size or on an empty viewport shows nothing rather than
    // dividing by zero.
    bool usable = ly > 0 && h > 0 && w > 0 && vw > 0 && vh > 0;
    // Happens even for an unusable camera. The 2D items so far must be drawn before the world, or
    // they would end up on top of it.
    scene_flush_clear(render_list_2d);
    if (usable) {
        // The view height on the near plane: the factor pi / 360 turns the field of view into half
        // an angle in radians. For 90 degrees, near 1 and ly 1, H is 2 * tan(45 degrees) = 2.
        float H =
            float(2.0 * std::tan(double(cam->field_of_view) * 3.14159265358979323846 / 360.0) / ly * near_z);
        float A = lx * w / (ly * h);
        float sx = c->scale_x, sy = c->scale_y;
        float fx = sx / vw, fy = sy / vh;
        // Shifts the frustum so that its axis passes through the camera's centre on screen. For an
        // 800 by 600 camera filling the viewport at scale 1, H = 2 gives cx = -1 and cy = 1, hence
        // left and right -4/3 and 4/3, bottom and top -1 and 1. The signs differ because screen y
        // grows downwards.
        float cx = -(fx * centre.x * H), cy = fy * centre.y * H;
        mat4 projection, view, look, size;
        matrix_frustum(&projection, cx * A / sx, (cx + H) * A / sx, (cy - H) / sy, cy / sy, near_z,
                       cam->frustrum_far);
        matrix_look_at(&look, &cam->position, &cam->look_at, &up);
        mat4_identity(&size);
        // The frustum spans the whole viewport, so the view is shrunk by the share of it the
        // camera covers: a 400 wide camera in an 800 wide viewport scales x by 0.5.
        size.m[0] = w / vw;
        size.m[5] = h / vh;
        size.identity = 0;
        mat4_multiply(&size, &view, &look);
        // Set before the walk, because objects copy these matrices and queued items are tested
        // against them. The clear drops the items of a camera drawn earlier, which its flush left
        // in the list.
        render_list_set_projection(render_list_3d, &projection);
        render_list_set_view(render_list_3d, &view);
        render_list_set_camera_position(render_list_3d, &cam->position);
        render_list_clear(render_list_3d);
        if (visobj_camera_3d *both = visobj_camera_3d_of(&o->base.header)) {
            // This object is both the 2D camera and the root of its 3D world, with one world and
            // one view field for the two. The 3D walk overwrites both, its result is kept in
            // screen, and the 2D values are put back because the 2D children are placed against
            // them.
            mat4 world_2d = o->base.world;
            render_traverse_camera_3d(&both->base.base.base.header, draw);
            mat4_multiply(&o->base.view, &cam->screen, &o->base.world);
            o->base.view = render_list_2d->view;
            o->base.world = world_2d;
        } else if (cam->world && object_is_live(cam->world)) {
            render_traverse_3d(nullptr, cam->world, draw);
        }
        render_queue_flush(render_list_3d);
    }
    render_list_clear(render_list_2d);
}

// Scene services lent to mouse routing.
object_header *const *scene_drawn_objects(int32_t *count)
{
    *count = int32_t(scene_drawn.size());
    // Borrowed storage: the pointer holds until the list changes, at the next walk or when a
    // listed object is destroyed.
    return scene_drawn.data();
}

// In view coordinates, as the last walk computed them; an object hidden since then still answers
// with its old box.
bool scene_screen_box(object_header *object, float box[4])
{
    visobj_2d *o = visobj_2d_of(object);
    if (!o) return false;
    box[0] = o->bounds.left;
    box[1] = o->bounds.top;
    box[2] = o->bounds.right;
    box[3] = o->bounds.bottom;
    return true;
}

bool scene_hit_test(object_header *object, float x, float y)
{
    visobj *o = visobj_of(object);
    // Without a hook the answer is a hit, leaving the decision to the caller's other tests.
    return !o || !o->hooks.hit_test_hook || o->hooks.hit_test_hook(object, x, y);
}

// A destroyed object leaves the drawn list and the clip stack at once.
void scene_forget_object(object_header *object)
{
    if (scene_default_root == object) scene_default_root = nullptr;
    // Removes every occurrence, since an object can be listed more than once, and keeps the order
    // of the rest.
    scene_drawn.erase(std::remove(scene_drawn.begin(), scene_drawn.end(), object), scene_drawn.end());
    scene_clip_stack.erase(std::remove(scene_clip_stack.begin(), scene_clip_stack.end(), object),
                           scene_clip_stack.end());
}

// A textured item whose slot lies on a page with some alpha below 255.
bool scene_item_transparent(const draw_item &item, bool *textured)
{
    *textured = false;
    render_context *c = render_global;
    int32_t slot = item.material.texture_slot[0];
    int32_t mode = item.material.draw_mode;
    // Such an item counts as opaque, and textured stays false, which tells the flush to leave its
    // depth writing as it was.
    if (slot < 0 || mode < 0 || mode >= DRAW_MODES || !c->draw_modes[mode].available) return false;
    texture_slot *s = resource_get(slot);
    if (!s) return false;
    *textured = true;
    return s->page && s->page->texture && s->page->texture->has_alpha;
}

void scene_draw_item(const draw_item &item)
{
    // draw_mesh receives nothing but the mesh, so all other state has to be set before it.
    render_set_world_matrix(&item.world);
    render_set_tint_color(item.tint);
    render_set_blend_mode(item.blend_mode);
    render_set_material(&item.material);
    render_set_shader(item.shader);
    render_global->ops.draw_mesh(item.mesh);
}

// --- batches of the 2D list ---

// Consecutive 2D items that differ only in their world matrix, tint and
// mesh (unlit, no shader, indexed triangles of textured vertices, the same
// surface) are drawn as one mesh: their vertices mapped through their world
// matrices here, each item's unlit colour (tint times diffuse) carried by
// its vertices, which is what the device would have made of the tint. The
// buffers are reused from frame to frame.
std::vector<vertex_colored> scene_batch_vertices;
std::vector<uint32_t> scene_batch_indices;

// scene_draw_batch relies on these tests: it casts the vertices to the textured format and reads
// the vertex and index arrays without checking them again.
bool scene_batchable(const draw_item &item)
{
    const mesh_group *m = item.mesh;
    return m && !item.shader && !item.material.lighting && m->vertex_format == VERTEX_FORMAT_TEXTURED &&
           m->primitive == PRIMITIVE_TRIANGLES && m->indices && m->vertices && m->vertex_count > 0 &&
           m->index_count > 0;
}

// The page a material's picture lies on: slots of one page draw alike.
const atlas_page *scene_page_of(const render_material &m)
{
    const texture_slot *s = m.texture_slot[0] >= 0 ? texture_slot_get(m.texture_slot[0]) : nullptr;
    return s ? s->page : nullptr;
}

bool scene_same_surface(const draw_item &a, const draw_item &b)
{
    if (a.blend_mode != b.blend_mode || scene_page_of(a.material) != scene_page_of(b.material)) return false;
    // Compares a copy of b's material that carries a's slot and name, so two pictures on one page
    // match while any other difference still ends the run.
    render_material m = b.material;
    m.texture_slot[0] = a.material.texture_slot[0];
    m.texture_name[0] = a.material.texture_name[0];
    return render_material_diff(&a.material, &m) == 0;
}

uint8_t scene_colour_channel(uint32_t tint, uint32_t diffuse, int shift)
{
    uint32_t t = tint >> shift & 0xFF, d = diffuse >> shift & 0xFF;
    // Adding 127 rounds to the nearest value: 128 times 127 is 16256, or 63.75 after division, and
    // gives 64. Two full channels still give 255.
    return uint8_t((t * d + 127) / 255);
}

// Draws items [first, end) as one mesh.
void scene_draw_batch(const draw_item *first, const draw_item *end)
{
    scene_batch_vertices.clear();
    scene_batch_indices.clear();
    for (const draw_item *item = first; item != end; item++) {
        const mesh_group *m = item->mesh;
        // Indices are shifted by the vertices already in the batch: after a mesh of 4 vertices,
        // index 2 of the next becomes 6.
        const uint32_t base = uint32_t(scene_batch_vertices.size());
        const uint32_t diffuse = item->material.diffuse;
        uint32_t colour = 0;
        for (int shift = 0; shift < 32; shift += 8)
            colour |= uint32_t(scene_colour_channel(item->tint, diffuse, shift)) << shift;
        const vertex_textured *v = static_cast<const vertex_textured *>(m->vertices);
        for (int32_t i = 0; i < m->vertex_count; i++) {
            vec3 p = {v[i].x, v[i].y, v[i].z};
            mat4_transform_point(&item->world, &p);
            vertex_colored out = {p.x, p.y, p.z, 0, 0, 0, 0, v[i].u, v[i].v};
            vertex_set_color(&out, colour);
            scene_batch_vertices.push_back(out);
        }
        for (int32_t i = 0; i < m->index_count; i++) {
            // An index past the mesh's vertices would reach the next item's.
            if (m->indices[i] >= uint32_t(m->vertex_count)) {
                // Takes back this item's vertices and the i indices it has added so far, so the
                // item is left out and the others in the batch stay intact.
                scene_batch_vertices.resize(base);
                scene_batch_indices.resize(scene_batch_indices.size() - size_t(i));
                break;
            }
            scene_batch_indices.push_back(base + m->indices[i]);
        }
    }
    mesh_group batch{};
    batch.name = -1;
    batch.material_index = -1;
    batch.vertex_count = int32_t(scene_batch_vertices.size());
    batch.index_count = int32_t(scene_batch_indices.size());
    batch.primitive = PRIMITIVE_TRIANGLES;
    batch.vertex_format = VERTEX_FORMAT_COLORED;
    batch.vertices = scene_batch_vertices.data();
    batch.indices = scene_batch_indices.data();
    // The vertices are already in world coordinates and carry their colour, so the world matrix
    // must be the identity and the tint white, or both would be applied twice.
    mat4 identity;
    mat4_identity(&identity);
    render_set_world_matrix(&identity);
    render_set_tint_color(0xFFFFFFFF);
    render_set_blend_mode(first->blend_mode);
    // The first item's material stands for the run, because scene_same_surface compared each of
    // the others with it.
    render_set_material(&first->material);
    render_set_shader(nullptr);
    render_global->ops.draw_mesh(&batch);
}

// The 2D list in queue order, runs of batchable items as one draw each.
void scene_draw_in_order(const std::vector<draw_item> &items)
{
    const draw_item *item = items.data(), *end = item + items.size();
    while (item != end) {
        // Runs are made of neighbours only, so overlapping items keep their order: surfaces A A B
        // A take three draws. A run of one is drawn from its own mesh without copying vertices.
        const draw_item *run = item + 1;
        if (scene_batchable(*item))
            while (run != end && scene_batchable(*run) && scene_same_surface(*item, *run)) run++;
        if (run - item > 1)
            scene_draw_batch(item, run);
        else
            scene_draw_item(*item);
        item = run;
    }
}

} // namespace

// What mouse routing reads of the scene; the text class lends its link routing.
static mouse_route_scene scene_route_services;
static render_text_links_fn scene_route_text_links;

const std::vector<object_header *> &drawn_object_list()
{
    return scene_drawn;
}

void render_scene_init()
{
    // Outside the guard, so a later call brings back freed lists, while the destroy hook is added
    // just once.
    scene_ensure();
    static bool hooked = false;
    if (hooked) return;
    hooked = true;
    object_add_destroy_hook(scene_forget_object);
    scene_route_services = {scene_drawn_objects, scene_screen_box, scene_hit_test, visual_screen_to_local,
                            scene_route_text_links};
    mouse_route_set_scene(&scene_route_services);
}

void render_scene_set_text_links(render_text_links_fn fn)
{
    // Stored twice so that it may be called before or after render_scene_init, which builds the
    // whole services record from this variable.
    scene_route_text_links = fn;
    scene_route_services.route_text_links = fn;
}

// The default root, the refresh hooks and the mouse routing services stay registered.
void render_scene_free()
{
    delete render_list_2d;
    delete render_list_3d;
    render_list_2d = render_list_3d = nullptr;
    scene_drawn.clear();
    scene_clip_stack.clear();
    scene_color_mask_stack.clear();
}

void render_set_default_root(object_header *root)
{
    scene_default_root = root;
}

void render_set_refresh_hook(int32_t type_id, render_refresh_fn fn)
{
    // An id outside the table is ignored; a null function removes the hook.
    if (type_id >= 0 && type_id <= TYPE_LAST_BUILTIN) scene_refresh_hooks[type_id] = fn;
}

object_header *render_scene_root()
{
    object_header *root = object_render_root();
    return root ? root : scene_default_root;
}

int render_scene_current_viewport(object_header *root, bool draw)
{
    render_context *c = render_global;
    if (!c) return 0;
    const render_rect &v = c->viewport;
    return render_scene(root, draw, float(v.x0), float(v.y0), float(v.x1 - v.x0), float(v.y1 - v.y0));
}

int render_scene(object_header *root, bool draw, float x, float y, float width, float height)
{
    render_context *c = render_global;
    if (!c) return 0;
    scene_ensure();
    render_list_clear(render_list_2d);
    mat4 projection, scale;
    // Bottom and top are swapped on purpose, so y grows downwards from the top of the viewport.
    matrix_ortho(&projection, float(c->viewport.x0), float(c->viewport.x1), float(c->viewport.y1),
                 float(c->viewport.y0), 0.0f, 1000.0f);
    // An empty scene rectangle keeps the scale it had.
    if (width > 0) c->scale_x = float(c->client_width) / width;
    if (height > 0) c->scale_y = float(c->client_height) / height;
    mat4_identity(&scale);
    scale.m[0] = c->scale_x;
    scale.m[5] = c->scale_y;
    scale.identity = 0;
    mat4_multiply(&projection, &render_list_2d->projection, &scale);
    // These Direct3D versions put pixel centres on whole coordinates, so the view moves by half a
    // pixel to line texels up with pixels.
    bool half_pixel = c->renderer_type == RENDERER_D3D8 || c->renderer_type == RENDERER_D3D9;
    scene_translation(&render_list_2d->view, half_pixel ? -x - 0.5f : -x, half_pixel ? -y - 0.5f : -y, 0);
    // An earlier walk's objects and masks must not leak into this one.
    scene_drawn.clear();
    scene_clip_stack.clear();
    scene_color_mask_stack.clear();
    if (root) render_traverse_2d(nullptr, root, draw);
    render_queue_flush(render_list_2d);
    return 0;
}

int render_traverse_2d(object_header *parent, object_header *object, bool draw)
{
    if (!object) return 0;
    // A non-visual object has no placement, so its children are walked with the visual parent
    // above it and are placed as if they hung there directly.
    if (!object_is_visobj(object)) {
        int32_t type = object_base_type(object);
        if (draw && type >= 0 && type <= TYPE_LAST_BUILTIN && scene_refresh_hooks[type]) {
            scene_refresh_hooks[type](object);
            render_request_redraw(); // drawn anew on every frame
        }
        for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
            if (object_tree_child(object, static_cast<object_header *>(n->item)))
                render_traverse_2d(parent, static_cast<object_header *>(n->item), draw);
        return 0;
    }
    visobj_2d *o = visobj_2d_of(object);
    // A visual object without a 2D part ends this branch; its children are not walked here.
    if (!o) return 0;
    visobj *b = &o->base;
    scene_local_2d(o, &b->world);
    b->projection = render_list_2d->projection;
    b->view = render_list_2d->view;
    visobj_2d *p = visobj_2d_of(parent);
    if (p) {
        // The local matrix is copied out first because world is both an operand and the result.
        // The parent's world must already be current, which walking parents first ensures.
        mat4 local = b->world;
        mat4_multiply(&p->base.world, &b->world, &local);
        b->effective_tint = scene_compose_tint(p->base.tint, b->tint);
    } else {
        b->effective_tint = b->tint;
    }
    // As in the 3D walk, a hidden object gets its matrices and tint but no new bounds, and its
    // children are skipped.
    if (!b->visible) return 0;
    scene_box_2d(o);
    if (p) scene_grow_box(&p->bounds, &o->bounds);
    if (b->culled) return 0;

    render_context *c = render_global;
    bool clipped = false, masked = false;
    if (draw && visobj_2d_of(o->clip_object) && scene_has_stencil() && object_is_live(o->clip_object)) {
        // Items queued so far lie outside this clip and must be drawn before the stencil changes.
        // The clip object is pushed before the mask is written, since the mask is made from the
        // stack.
        scene_flush_clear(render_list_2d);
        scene_clip_stack.push_back(o->clip_object);
        scene_write_clip_mask(object);
        clipped = true;
    }
    if (draw && o->color_mask != 0 && c->ops.set_color_mask) {
        scene_flush_clear(render_list_2d);
        scene_color_mask_stack.push_back(o->color_mask);
        c->ops.set_color_mask(scene_color_mask_union());
        masked = true;
    }
    // A camera's render hook runs before the camera step, so what it hands
    // to the render state (its fog) applies to its own world, this frame.
    visobj_camera *cam = visobj_camera_of(object);
    if (draw && cam && b->hooks.render_hook) b->hooks.render_hook(object);
    if (cam) scene_camera_step(cam, draw);
    // Also done when nothing is drawn, so a walk without drawing still refreshes what mouse
    // routing sees.
    scene_drawn.push_back(object);
    if (draw && !cam && b->hooks.render_hook) b->hooks.render_hook(object);
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
        if (object_tree_child(object, static_cast<object_header *>(n->item)))
            render_traverse_2d(object, static_cast<object_header *>(n->item), draw);
    if (!draw) return 0;
    if (b->hooks.post_render_hook) b->hooks.post_render_hook(object);
    // Undone in the reverse order of setting up. Each flush draws the subtree's items while its
    // mask still applies; after the last mask, 15 sets all four bits again.
    if (masked) {
        scene_flush_clear(render_list_2d);
        scene_color_mask_stack.pop_back();
        c->ops.set_color_mask(scene_color_mask_stack.empty() ? 15u : scene_color_mask_union());
    }
    if (clipped) {
        scene_flush_clear(render_list_2d);
        scene_clip_stack.pop_back();
        // The last clip to leave turns the stencil off; if outer ones remain, their mask is
        // written afresh.
        if (scene_clip_stack.empty())
            c->ops.stencil_pass(0);
        else
            scene_write_clip_mask(object);
    }
    return 0;
}

int render_traverse_3d(object_header *parent, object_header *object, bool draw)
{
    if (!object) return 0;
    if (!object_is_visobj(object)) {
        for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
            if (object_tree_child(object, static_cast<object_header *>(n->item)))
                render_traverse_3d(parent, static_cast<object_header *>(n->item), draw);
        return 0;
    }
    visobj_3d *o = visobj_3d_of(object);
    if (!o) return 0;
    render_context *c = render_global;
    // Moves the object along its own z axis before it is placed, so this frame shows the step:
    // speed 10 with a frame_delta of 0.5 moves it by 5. Walks without drawing do not advance it.
    if (draw && c && c->clock) {
        vec3 forward = {0, 0, c->clock->frame_delta * o->t.speed};
        if (o->t.speed != 0) {
            visobj_3d_translate_local(&o->t, &forward);
            render_request_redraw(); // it moves on every frame
        }
    }
    // A parent without a 3D part gives null, and the object is then placed directly in the world.
    visobj_3d *p = visobj_3d_of(parent);
    scene_walk_3d_block(&o->base, &o->t, p ? &p->base : nullptr, p ? &p->t : nullptr, draw);
    return 0;
}

// The camera is the root of its own world, so no parent matrix or tint applies, and its speed is
// not applied here.
int render_traverse_camera_3d(object_header *object, bool draw)
{
    visobj_camera_3d *o = visobj_camera_3d_of(object);
    if (!o) return 0;
    scene_walk_3d_block(&o->base.base.base, &o->t, nullptr, nullptr, draw);
    return 0;
}

// Empties the contents but keeps projection, view and camera position, so they outlast a flush in
// the middle of a scene.
void render_list_clear(render_list *list)
{
    if (!list) return;
    list->items.clear();
    list->lights.clear();
    list->lit = 0;
    list->writes_depth = 0;
}

void render_list_set_view(render_list *list, const mat4 *m)
{
    if (list && m) list->view = *m;
}

void render_list_set_projection(render_list *list, const mat4 *m)
{
    if (list && m) list->projection = *m;
}

void render_list_set_camera_position(render_list *list, const vec3 *eye)
{
    if (list && eye) list->eye = *eye;
}

// The item is tested against the list's matrices as they stand now, so those and the item's world
// must be final. The item is copied but its mesh is only pointed to, and must live until the
// flush. A dropped item does not mark the list as lit.
void render_queue_item(render_list *list, const draw_item *item)
{
    if (!list || !item || scene_item_draws_nothing(list, *item)) return;
    list->items.push_back(*item);
    if (item->material.lighting) list->lit = 1;
    if (item->material.depth_write) list->writes_depth = 1;
}

void render_queue_light(render_list *list, const light_record *light)
{
    if (list && light) list->lights.push_back(*light);
}

bool draw_item_compare_state(const draw_item &a, const draw_item &b)
{
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    // std::less gives a consistent order for unrelated pointers, which a plain comparison does not
    // promise and std::sort needs.
    if (a.shader != b.shader) return std::less<const void *>()(a.shader, b.shader);
    return render_material_compare(&a.material, &b.material) < 0;
}

bool draw_item_compare_depth(const draw_item &a, const draw_item &b)
{
    return a.depth > b.depth;
}

// Draws the list but keeps its items; the caller clears it. An empty list returns before any
// device state is touched.
void render_queue_flush(render_list *list)
{
    render_context *c = render_global;
    if (!c || !list || !c->ops.draw_mesh || list->items.empty()) return;
    render_set_projection_matrix(&list->projection);
    render_set_view_matrix(&list->view);
    // Lit items without a light would get no direct light, so three equal defaults are added. They
    // stay in the list until it is cleared.
    if (list->lit && list->lights.empty()) {
        light_record def{};
        mat4_identity(&def.world);
        def.kind = LIGHT_DIRECTIONAL;
        def.ambient = 0x333333FF;
        def.diffuse = 0xCCCCCCFF;
        def.specular = 0x000000FF;
        def.position = {0, 0, 1};
        for (int i = 0; i < 3; i++) list->lights.push_back(def);
    }
    int32_t count = int32_t(list->lights.size());
    if (c->ops.set_light) {
        for (int32_t i = 0; i < count; i++) {
            render_set_world_matrix(&list->lights[size_t(i)].world);
            c->ops.set_light(i, &list->lights[size_t(i)]);
        }
    }
    // Turns off what an earlier flush left on: after five lights, a list with three disables
    // numbers 3 and 4.
    if (c->ops.disable_light)
        for (int32_t i = count; i < c->lights_enabled; i++) c->ops.disable_light(i);
    c->lights_enabled = count;

    if (list->kind == RENDER_LIST_QUEUE_ORDER) {
        scene_draw_in_order(list->items);
        return;
    }
    // Each sorted flush starts with fresh depth, so the world of a later camera is not hidden by
    // that of an earlier one.
    if (c->ops.clear_depth) c->ops.clear_depth();
    scene_opaque.clear();
    scene_transparent.clear();
    for (const draw_item &queued : list->items) {
        if ((queued.tint & 0xFF) == 0) continue;
        // Changes go to a copy, so the queued item stays as it was queued.
        draw_item item = queued;
        bool textured = false;
        bool transparent = scene_item_transparent(item, &textured);
        // For textured items this replaces the material's own setting: a transparent surface that
        // wrote depth would hide what is drawn behind it later.
        if (textured) item.material.depth_write = transparent ? 0 : 1;
        // The eye sits at the origin of view space: the depth is the length
        // of the item's centre mapped through view · world.
        vec3 centre = item.mesh ? item.mesh->centre : vec3{0, 0, 0};
        mat4 mv;
        mat4_multiply(&list->view, &mv, &item.world);
        mat4_transform_point(&mv, &centre);
        item.depth = vec3_length(&centre);
        (transparent ? scene_transparent : scene_opaque).push_back(item);
    }
    // Opaque items are grouped by state, since depth testing settles their overlap. Transparent
    // ones follow, farthest first, so they blend over what lies behind; the stable sort keeps
    // queue order at equal depth.
    std::sort(scene_opaque.begin(), scene_opaque.end(), draw_item_compare_state);
    std::stable_sort(scene_transparent.begin(), scene_transparent.end(), draw_item_compare_depth);
    for (const draw_item &item : scene_opaque) scene_draw_item(item);
    for (const draw_item &item : scene_transparent) scene_draw_item(item);
}

bool visual_screen_to_local(object_header *object, float x, float y, float *local_x, float *local_y)
{
    visobj *o = visobj_of(object);
    if (!o) return false;
    mat4 mv, inverse;
    // Uses the matrices of the last walk. The projection and scene scale are not undone, so x and
    // y are in view units: with a view offset of -100 and an object at (150, 20), the point (60,
    // 25) becomes local (10, 5).
    mat4_multiply(&o->view, &mv, &o->world);
    mat4_inverse(&mv, &inverse);
    vec3 p = {x, y, 0};
    mat4_transform_point(&inverse, &p);
    if (local_x) *local_x = p.x;
    if (local_y) *local_y = p.y;
    return true;
}

shader_runtime_record *visobj_prepared_shader(object_header *object)
{
    visobj *o = visobj_of(object);
    // No shader, a destroyed one or one without a record gives null; otherwise shader_prepare is
    // called before the record is returned.
    if (!o || !o->shader || !object_is_live(o->shader)) return nullptr;
    shader_runtime_record *record = shader_record(o->shader);
    if (record) shader_prepare(o->shader);
    return record;
}
