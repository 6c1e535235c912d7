// path_2d and path_3d: node lists, flattening, measuring, drawing as lines,
// following, freehand input and refitting.
#include "scene/path.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/compiler/source_writer.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "render/scene.h"
#include "scene/bezier.h"
#include "scene/bezier_fit.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <unordered_map>

namespace
{

// The path each live node belongs to, so a node destroyed by a script
// leaves its path's list.
std::unordered_map<object_header *, object_header *> path_node_owner;

// Curves are halved at most this often (NaN or huge control points would
// otherwise never become flat).
constexpr int PATH_MAX_CURVE_DEPTH = 16;

// The object kinds a path's list may hold; path_points_put ignores anything else. The stroke width
// node counts although it has no position, so code that wants coordinates must test the type
// again.
bool path_is_node(const object_header *o)
{
    if (!o) return false;
    const int32_t t = o->type_id;
    return t == MOVETO_TYPE_ID || t == LINETO_TYPE_ID || t == CURVETO_TYPE_ID || t == CLOSE_TYPE_ID ||
           t == SHAPE_PROPERTY_TYPE_ID;
}

// Curve ends do not count as points here. After do_smooth has replaced an outline by one moveto
// and a run of curvetos, a second do_smooth therefore finds a single point and returns without
// changing anything.
bool path_is_point_node(const object_header *o)
{
    return o && (o->type_id == MOVETO_TYPE_ID || o->type_id == LINETO_TYPE_ID);
}

// Change callback of the stroke and closed properties. It only raises the flag; the flattening and
// the line mesh are redone at the next render, so several changes in one frame cost one rebuild.
void path_mark_dirty(object_header *object)
{
    if (path_core *c = path_core_of(object)) c->dirty = 1;
}

// The native sizes of the visual part.
void path_set_native(object_header *object, const path_core *c)
{
    // With no points the sizes are set to 0 outright instead of being taken from the box.
    const bool empty = !c->flat || c->flat->empty();
    if (visobj_2d *o = visobj_2d_of(object)) {
        o->native_width = empty ? 0 : float(c->max[0] - c->min[0]);
        o->native_height = empty ? 0 : float(c->max[1] - c->min[1]);
    } else if (visobj_3d *o3 = visobj_3d_of(object)) {
        o3->t.native_width = empty ? 0 : float(c->max[0] - c->min[0]);
        o3->t.native_height = empty ? 0 : float(c->max[1] - c->min[1]);
        o3->t.native_depth = empty ? 0 : float(c->max[2] - c->min[2]);
    }
}

// A flag of 1 joins the point to the one before it, 0 starts a new piece with a gap in front.
void path_add_flat(flat_point_list *out, double x, double y, double z, uint8_t flag)
{
    out->push_back({x, y, z, flag});
}

// Halves the curve until each part is flat and adds only the start of each part; the caller adds
// the end of the whole curve. A curve from A to D split once at M gives A, M here and D from
// path_flatten_outline. A is already the last point of the list, so it appears twice and makes a
// segment of length 0, which adds nothing to the measured length.
void path_flatten_curve(flat_point_list *out, const bezier3 &c, int depth, size_t limit)
{
    if (out->size() >= limit) return;
    // The depth test also bounds the output: 16 halvings give at most 65,536 parts for one curve.
    if (depth >= PATH_MAX_CURVE_DEPTH || bezier3_flatness(&c) < 0.16f) {
        path_add_flat(out, c.p[0].x, c.p[0].y, c.p[0].z, 1);
        return;
    }
    bezier3 left, right;
    bezier3_split_half(&c, &left, &right);
    // The left half goes first so that the points come out in the direction of travel.
    path_flatten_curve(out, left, depth + 1, limit);
    path_flatten_curve(out, right, depth + 1, limit);
}

// --- the points array ---

void path_points_get(void *user, int64_t key, void *value)
{
    path_core *c = path_core_of(static_cast<object_header *>(user));
    // A negative index or one past the end reads as null.
    object_header *node =
        c && c->nodes && key >= 0 && uint64_t(key) < c->nodes->size() ? (*c->nodes)[size_t(key)] : nullptr;
    *static_cast<uint64_t *>(value) = uint64_t(reinterpret_cast<uintptr_t>(node));
}

// Writing an element stores a copy of the node there (or appends it past
// the end); objects that are not nodes are ignored.
void path_points_put(void *user, int64_t key, void *value)
{
    auto *path = static_cast<object_header *>(user);
    path_core *c = path_core_of(path);
    auto *given = reinterpret_cast<object_header *>(uintptr_t(*static_cast<uint64_t *>(value)));
    if (!c || !c->nodes || key < 0 || !path_is_node(given)) return;
    // Writing back the node that already sits there must do nothing: going on would put a clone in
    // its place and free the very object the caller passed in.
    if (uint64_t(key) < c->nodes->size() && (*c->nodes)[size_t(key)] == given) return;
    // The list owns its nodes and frees them, so it takes a clone; storing the given object itself
    // could leave two owners for one node.
    object_header *copy = object_clone_tree(given, false);
    if (!copy) return;
    path_node_owner[copy] = path;
    if (uint64_t(key) < c->nodes->size()) {
        object_header *old = (*c->nodes)[size_t(key)];
        (*c->nodes)[size_t(key)] = copy;
        // The owner entry goes before the object is freed, so path_forget_node finds nothing to do
        // for it.
        path_node_owner.erase(old);
        object_free(old);
    } else {
        // The key only says "past the end": writing index 10 of a list with 3 nodes stores the
        // copy at index 3 and leaves no holes.
        c->nodes->push_back(copy);
    }
    c->dirty = 1;
}

int32_t path_points_count(void *user)
{
    path_core *c = path_core_of(static_cast<object_header *>(user));
    return c && c->nodes ? int32_t(c->nodes->size()) : 0;
}

void path_clear(object_header *path)
{
    path_core *c = path_core_of(path);
    if (!c) return;
    path_free_nodes(c);
    if (visobj_2d *o = visobj_2d_of(path)) {
        // The width and height go to 0 along with the native sizes because the render functions
        // read 0 as "not set" and fill it from the native size. A leftover width would stretch the
        // next outline to the old measure.
        o->width = o->height = 0;
        o->native_width = o->native_height = 0;
    } else if (visobj_3d *o3 = visobj_3d_of(path)) {
        o3->t.width = o3->t.height = o3->t.depth = 0;
        o3->t.native_width = o3->t.native_height = o3->t.native_depth = 0;
    }
    c->dirty = 1;
}

void path_points_clear(void *user)
{
    path_clear(static_cast<object_header *>(user));
}

// --- life ---

void path_core_init(path_core *c)
{
    // Opaque black: the colour is laid out as 0xRRGGBBAA, with alpha in the low byte.
    c->stroke = 0x000000FF;
    c->dirty = 1;
    // These lists belong to the path and are deleted in path_destroyed. Elsewhere a null `nodes`
    // is the sign of a path without state, and most functions return early on it.
    c->nodes = new std::vector<object_header *>();
    c->flat = new flat_point_list();
    c->line_vertices = new std::vector<vertex_textured>();
    c->line_indices = new std::vector<uint32_t>();
}

void path_2d_init(object_header *object)
{
    path_2d_object *p = path_2d_of(object);
    if (!p) return;
    path_core_init(&p->core);
    visobj_hooks &h = p->base.base.hooks;
    // A hook that is already set is kept; only empty ones are filled.
    if (!h.render_hook) h.render_hook = path_2d_render;
    if (!h.save_source_hook) h.save_source_hook = path_2d_write_source;
}

void path_3d_init(object_header *object)
{
    path_core *c = path_core_of(object);
    visobj_3d *o = visobj_3d_of(object);
    if (!c || !o) return;
    path_core_init(c);
    if (!o->base.hooks.render_hook) o->base.hooks.render_hook = path_3d_render;
}

// Any object destroyed: a node leaves the path that owns it.
void path_forget_node(object_header *object)
{
    if (path_node_owner.empty()) return; // no path holds a node: nothing to hash
    // This runs for each destroyed object of whatever class, so the map answers in one lookup
    // whether a path is concerned at all.
    auto owner = path_node_owner.find(object);
    if (owner == path_node_owner.end()) return;
    if (path_core *c = path_core_of(owner->second)) {
        std::vector<object_header *> &n = *c->nodes;
        for (size_t i = 0; i < n.size(); i++)
            if (n[i] == object) {
                // Stopping at the first match is enough, because a node is stored in one list
                // once: appended nodes are new and written ones are clones.
                n.erase(n.begin() + ptrdiff_t(i));
                break;
            }
        c->dirty = 1;
    }
    // Erased last, since `owner` is still read above to find the path.
    path_node_owner.erase(owner);
}

// A path destroyed (one that is no other path's node): its own state goes.
void path_destroyed(object_header *object)
{
    if (path_node_owner.count(object)) return;
    path_core *c = path_core_of(object);
    // `nodes` is set to null below, so a second call for the same path ends here.
    if (!c || !c->nodes) return;
    // The nodes are freed while the list still exists, because path_free_nodes works through
    // `core->nodes`.
    path_free_nodes(c);
    delete c->nodes;
    delete c->flat;
    delete c->line_vertices;
    delete c->line_indices;
    mesh_group_free(c->line_mesh);
    c->nodes = nullptr;
    c->flat = nullptr;
    c->line_vertices = nullptr;
    c->line_indices = nullptr;
    c->line_mesh = nullptr;
    // The followed object is only referred to, not owned, so the pointer is dropped without
    // freeing anything.
    if (path_2d_object *p = path_2d_of(object)) p->follow_object = nullptr;
}

// A copy of a path gets copies of its nodes.
void path_cloned(object_header *source, object_header *copy)
{
    path_core *from = path_core_of(source), *to = path_core_of(copy);
    // Source and copy must be different and both have a node list; if they were the same path, the
    // next line would free the nodes about to be copied.
    if (!from || !to || !from->nodes || !to->nodes || from == to) return;
    path_free_nodes(to);
    for (object_header *n : *from->nodes) {
        object_header *c = object_clone_tree(n, false);
        if (!c) continue;
        to->nodes->push_back(c);
        // Each clone is entered under the new path. Without this, destroying the node from a
        // script would leave a dangling pointer in the copy's list.
        path_node_owner[c] = copy;
    }
    // The copy's points and mesh are not taken over; they are built from the cloned nodes when it
    // is next drawn.
    to->dirty = 1;
}

// --- line mesh and drawing ---

void path_rebuild_lines(path_core *c)
{
    std::vector<vertex_textured> &v = *c->line_vertices;
    std::vector<uint32_t> &ix = *c->line_indices;
    v.clear();
    ix.clear();
    const flat_point_list &f = *c->flat;
    for (size_t j = 0; j < f.size(); j++) {
        v.push_back({float(f[j].x), float(f[j].y), float(f[j].z), 0, 0});
        // The first point can carry flag 1 too, when the path is closed, so `j > 0` is needed to
        // keep `j - 1` from wrapping around.
        if (j > 0 && f[j].flag == 1) {
            ix.push_back(uint32_t(j - 1));
            ix.push_back(uint32_t(j));
        }
    }
    if (c->closed && !f.empty() && f[0].flag == 1 && f.size() > 1) {
        ix.push_back(uint32_t(f.size() - 1));
        ix.push_back(0);
    }
    // The mesh is allocated once and refilled on later rebuilds. If the allocation fails,
    // `line_mesh` stays null and the render functions draw nothing.
    if (!c->line_mesh) c->line_mesh = mesh_group_alloc();
    if (!c->line_mesh) return;
    mesh_group *g = c->line_mesh;
    g->name = -1;
    g->material_index = -1;
    g->primitive = PRIMITIVE_LINES;
    g->vertex_format = VERTEX_FORMAT_TEXTURED;
    // The mesh borrows the storage of the two vectors. The pointers are taken only after both are
    // filled, since push_back may move the data, and they hold until the next rebuild.
    g->vertices = v.data();
    g->vertex_count = int32_t(v.size());
    g->indices = ix.data();
    g->index_count = int32_t(ix.size());
    g->centre = {float(c->min[0] + c->max[0]) / 2, float(c->min[1] + c->max[1]) / 2,
                 float(c->min[2] + c->max[2]) / 2};
    g->size = {float(c->max[0] - c->min[0]), float(c->max[1] - c->min[1]), float(c->max[2] - c->min[2])};
}

// Unlit lines that neither test nor write depth, so nearer surfaces do not hide them, in 3D
// either. The shared default is copied first and stays unchanged.
render_material path_line_material()
{
    render_material m = render_material_default;
    m.lighting = 0;
    m.depth_test = 0;
    m.depth_write = 0;
    return m;
}

// --- script methods ---

path_core *path_pop_self(object_header **self)
{
    *self = vm_pop_object();
    return path_core_of(*self);
}

void native_do_move()
{
    // Arguments come off the stack last one first: y, then x, then the object. The other methods
    // here follow the same order.
    const float y = vm_pop_real32(), x = vm_pop_real32();
    object_header *self = vm_pop_object();
    // In a 2D path z has no position to hold and carries the width factor instead. It starts as 1,
    // and path_flatten_outline overwrites it when a stroke width below 1 is in force.
    const float p[3] = {x, y, 1};
    path_append_node(self, MOVETO_TYPE_ID, p, nullptr, nullptr);
}

void native_do_line()
{
    const float y = vm_pop_real32(), x = vm_pop_real32();
    object_header *self = vm_pop_object();
    const float p[3] = {x, y, 1};
    path_append_node(self, LINETO_TYPE_ID, p, nullptr, nullptr);
}

// The script order is end point, first control point, second control point, so the second control
// point is popped first. path_2d_write_source writes its arguments in this same order.
void native_do_spline()
{
    const float c2y = vm_pop_real32(), c2x = vm_pop_real32();
    const float c1y = vm_pop_real32(), c1x = vm_pop_real32();
    const float y = vm_pop_real32(), x = vm_pop_real32();
    object_header *self = vm_pop_object();
    const float p[3] = {x, y, 1}, c1[3] = {c1x, c1y, 1}, c2[3] = {c2x, c2y, 1};
    path_append_node(self, CURVETO_TYPE_ID, p, c1, c2);
}

// do_lines takes pairs (2D) or triples (3D); an incomplete last group is ignored.
void path_native_lines(int32_t per_point)
{
    // An array argument lies differently on the stack: the count is on top, the object below it,
    // then the values with the first element uppermost.
    const int32_t count = vm_pop_int32();
    object_header *self = vm_pop_object();
    std::vector<float> values;
    // All the values are popped before any is used, so the stack is left balanced when the last
    // group is incomplete or the object is no path.
    for (int32_t i = 0; i < count; i++) values.push_back(vm_pop_real32());
    // Five values taken in pairs give points from 0-1 and 2-3; at 4 the test 4 + 2 <= 5 fails and
    // the fifth value is dropped.
    for (size_t i = 0; i + size_t(per_point) <= values.size(); i += size_t(per_point)) {
        const float p[3] = {values[i], values[i + 1], per_point == 3 ? values[i + 2] : 1};
        path_append_node(self, LINETO_TYPE_ID, p, nullptr, nullptr);
    }
}
void native_do_lines()
{
    path_native_lines(2);
}
void native_do_lines_3d()
{
    path_native_lines(3);
}

// Registered for both path classes, as path_clear tells them apart itself.
void native_clear()
{
    path_clear(vm_pop_object());
}

void native_do_shift()
{
    const float dy = vm_pop_real32(), dx = vm_pop_real32();
    object_header *self;
    if (path_core *c = path_pop_self(&self)) {
        path_shift_nodes(c, dx, dy, 0);
        // path_shift_nodes moves the nodes without marking the path, so each caller that wants a
        // redraw sets the flag.
        c->dirty = 1;
    }
}

void native_do_close()
{
    path_append_node(vm_pop_object(), CLOSE_TYPE_ID, nullptr, nullptr, nullptr);
}

void native_do_move_3d()
{
    float p[3];
    p[2] = vm_pop_real32(), p[1] = vm_pop_real32(), p[0] = vm_pop_real32();
    path_append_node(vm_pop_object(), MOVETO_TYPE_ID, p, nullptr, nullptr);
}

void native_do_line_3d()
{
    float p[3];
    p[2] = vm_pop_real32(), p[1] = vm_pop_real32(), p[0] = vm_pop_real32();
    path_append_node(vm_pop_object(), LINETO_TYPE_ID, p, nullptr, nullptr);
}

void native_do_spline_3d()
{
    float p[3], c1[3], c2[3];
    // Each point is popped from z down to x, and the points from the last to the first, which
    // makes the script order end, first control, second control.
    for (int i = 2; i >= 0; i--) c2[i] = vm_pop_real32();
    for (int i = 2; i >= 0; i--) c1[i] = vm_pop_real32();
    for (int i = 2; i >= 0; i--) p[i] = vm_pop_real32();
    path_append_node(vm_pop_object(), CURVETO_TYPE_ID, p, c1, c2);
}

void native_do_shift_3d()
{
    const float dz = vm_pop_real32(), dy = vm_pop_real32(), dx = vm_pop_real32();
    object_header *self;
    if (path_core *c = path_pop_self(&self)) {
        path_shift_nodes(c, dx, dy, dz);
        c->dirty = 1;
    }
}

// Freehand input, shared by all paths.
struct freehand_state {
    // `raw` is the last input position, `last` the smoothed point last put into the path. `delta`
    // is the scaled distance from `last` to the input, and `velocity` the averaged step that is
    // really taken.
    vec2 last, raw, delta, velocity;
    // True from the start of a stroke until the input has moved at least 4 units away from it.
    bool first;
} freehand;

// Called once per input position. The first call places a moveto; later ones append linetos that
// trail the input through a damped velocity, which evens out jitter. No curve nodes are made here.
void native_do_multiseg_bezier()
{
    const float y = vm_pop_real32(), x = vm_pop_real32();
    object_header *self;
    path_core *c = path_pop_self(&self);
    path_2d_object *p = path_2d_of(self);
    if (!c || !p) return;
    c->dirty = 1;
    bool has_point = false;
    for (object_header *n : *c->nodes) has_point = has_point || path_is_point_node(n);
    // A path without a moveto or lineto starts a new stroke, so clearing the path is what ends the
    // previous one.
    if (!has_point) {
        const float m[3] = {x, y, 1};
        path_append_node(self, MOVETO_TYPE_ID, m, nullptr, nullptr);
        freehand.last = freehand.raw = {x, y};
        p->base.width = p->base.height = 0;
        freehand.first = true;
        return;
    }
    const float dx = x - freehand.last.x, dy = y - freehand.last.y;
    // Until the stroke has begun, moves shorter than 4 units are swallowed, so a slight tremble at
    // the start leaves no marks.
    if (freehand.first && std::sqrt(dx * dx + dy * dy) < 4) {
        freehand.delta = freehand.velocity = {0, 0};
        freehand.raw.x = 0;
        return;
    }
    // A repeated position adds nothing; otherwise a resting pointer would keep appending points as
    // the trailing end crept closer.
    if (x == freehand.raw.x && y == freehand.raw.y) return;
    freehand.first = false;
    freehand.raw = {x, y};
    // With `last` at (0, 0), velocity 0 and input at (10, 0), delta.x becomes about 3.86,
    // velocity.x half of that, 1.93, and the new point lies at x = 1.93. The line thus lags behind
    // the input and catches up over several calls.
    freehand.delta = {dx * 0.38610038f, dy * 0.38610038f};
    freehand.velocity = {(freehand.velocity.x + freehand.delta.x) * 0.5f,
                         (freehand.velocity.y + freehand.delta.y) * 0.5f};
    freehand.last = {freehand.last.x + freehand.velocity.x, freehand.last.y + freehand.velocity.y};
    const float l[3] = {freehand.last.x, freehand.last.y, 1};
    path_append_node(self, LINETO_TYPE_ID, l, nullptr, nullptr);
    // Flattened at once so that the native size is current and the visible size can be set to it,
    // which keeps the drawing scale at 1 while the stroke grows. The path stays dirty, so the mesh
    // is still rebuilt at the next render.
    path_flatten(self);
    p->base.width = p->base.native_width;
    p->base.height = p->base.native_height;
}

// Refits the outline's points with cubic curves. A tolerance that is not
// above 0 (or a fit that fails) leaves the path as it is.
void native_do_smooth()
{
    const float tolerance = vm_pop_real32();
    object_header *self;
    path_core *c = path_pop_self(&self);
    path_2d_object *p = path_2d_of(self);
    // Written as a negation so that a NaN tolerance is turned away as well.
    if (!c || !p || !(tolerance > 0)) return;
    std::vector<vec3> pts;
    // The z bounds start at 1, the usual z of a 2D node. If all nodes have it, the z range is 0
    // and that axis is left unscaled.
    float lo[3] = {FLT_MAX, FLT_MAX, 1}, hi[3] = {-FLT_MAX, -FLT_MAX, 1};
    for (object_header *n : *c->nodes) {
        // Only moveto and lineto positions enter the fit. Curves and stroke width nodes are passed
        // over here and are gone once the list is replaced below.
        if (!path_is_point_node(n)) continue;
        const path_node *pn = reinterpret_cast<const path_node *>(n);
        const float v[3] = {pn->x, pn->y, pn->z};
        for (int k = 0; k < 3; k++) {
            if (v[k] < lo[k]) lo[k] = v[k];
            if (v[k] > hi[k]) hi[k] = v[k];
        }
        pts.push_back({pn->x, pn->y, pn->z});
    }
    if (pts.size() < 2) return;
    float scale[3];
    // Each axis is stretched to run from 0 to 100, so the tolerance is relative to the size of the
    // outline, not in path units. With x from 20 to 70 the scale is 2 and x = 45 becomes 50. A
    // scale of 0 marks an axis without extent and avoids dividing by 0.
    for (int k = 0; k < 3; k++) scale[k] = hi[k] == lo[k] ? 0 : 100 / (hi[k] - lo[k]);
    for (vec3 &v : pts) {
        float *f[3] = {&v.x, &v.y, &v.z};
        for (int k = 0; k < 3; k++) *f[k] = scale[k] != 0 ? (*f[k] - lo[k]) * scale[k] : *f[k] - lo[k];
    }
    // Room for 16 curves per point, capped at BEZIER_FIT_MAX_SEGMENTS; 10 points ask for 160.
    const size_t max_segments =
        pts.size() * 16 < size_t(BEZIER_FIT_MAX_SEGMENTS) ? pts.size() * 16 : size_t(BEZIER_FIT_MAX_SEGMENTS);
    std::vector<bezier3> fit(max_segments);
    const int n = bezier_fit_3d(fit.data(), pts.data(), int(pts.size()), tolerance, int(max_segments));
    // Up to here the path has not been touched, so a failed fit can simply return. The old nodes
    // are freed only after this test.
    if (n <= 0) return;
    // The reverse of the scaling above: 50 / 2 + 20 gives 45 again.
    auto back = [&](vec3 v, float *out) {
        const float in[3] = {v.x, v.y, v.z};
        for (int k = 0; k < 3; k++) out[k] = scale[k] != 0 ? in[k] / scale[k] + lo[k] : in[k] + lo[k];
    };
    path_free_nodes(c);
    float start[3], c1[3], c2[3], end[3];
    // Only the first curve's start is stored, as a moveto. Each later curve starts where the one
    // before it ended, because flattening takes the last point as the start.
    back(fit[0].p[0], start);
    path_append_node(self, MOVETO_TYPE_ID, start, nullptr, nullptr);
    for (int i = 0; i < n; i++) {
        back(fit[size_t(i)].p[1], c1);
        back(fit[size_t(i)].p[2], c2);
        back(fit[size_t(i)].p[3], end);
        path_append_node(self, CURVETO_TYPE_ID, end, c1, c2);
    }
    path_flatten(self);
    p->base.width = p->base.native_width;
    p->base.height = p->base.native_height;
    // Copied first, because `c->min` is itself moved to 0 below while the offsets are still needed
    // for the object's position.
    const double mx = c->min[0], my = c->min[1];
    // Moves the outline so that its box starts at (0, 0) and adds the same offset to the object's
    // position. A box starting at (30, 10) shifts the nodes by -30 and -10 and raises x by 30 and
    // y by 10.
    path_shift_nodes(c, float(-mx), float(-my), 0);
    // The flat points and the box get the same shift directly, which keeps them in step with the
    // nodes without flattening again.
    for (flat_point &f : *c->flat) {
        f.x -= mx;
        f.y -= my;
    }
    c->min[0] -= mx, c->max[0] -= mx, c->min[1] -= my, c->max[1] -= my;
    p->base.x += float(mx);
    p->base.y += float(my);
    c->dirty = 1;
}

void path_append_number(wstring *text, float v)
{
    char buffer[64];
    // The # flag keeps the decimal point and trailing zeros, so 3 is written as 3.00000 and reads
    // as a real number, not an integer. Six significant digits are kept.
    snprintf(buffer, sizeof buffer, "%#g", double(v));
    wstring_append_utf8(text, buffer);
}

} // namespace

// The shared state sits at a different offset in each of the two classes, so common code reaches
// it through here. Any other class gives null, which callers use as their type check.
path_core *path_core_of(object_header *object)
{
    if (object_is_a(object, PATH_2D_TYPE_ID)) return &reinterpret_cast<path_2d_object *>(object)->core;
    if (object_is_a(object, PATH_3D_TYPE_ID)) return &reinterpret_cast<path_3d_object *>(object)->core;
    return nullptr;
}

path_2d_object *path_2d_of(object_header *object)
{
    return object_as<path_2d_object>(object, PATH_2D_TYPE_ID);
}

// Creates a node, appends it and records its owner. `point` and the controls must hold three
// floats each; a null one leaves those fields as object_create made them.
path_node *path_append_node(object_header *path, int32_t type, const float *point, const float *control1,
                            const float *control2)
{
    path_core *c = path_core_of(path);
    if (!c || !c->nodes) return nullptr;
    object_header *o = object_create(type);
    if (!o) return nullptr;
    c->nodes->push_back(o);
    path_node_owner[o] = path;
    c->dirty = 1;
    // A close node is allocated as a bare object header, so it must not be used as a path_node.
    // Null is returned although the node was added, so a null result does not always mean failure.
    if (type == CLOSE_TYPE_ID) return nullptr;
    auto *n = reinterpret_cast<path_node *>(o);
    if (point) n->x = point[0], n->y = point[1], n->z = point[2];
    if (type == CURVETO_TYPE_ID) {
        if (control1) n->control1_x = control1[0], n->control1_y = control1[1], n->control1_z = control1[2];
        if (control2) n->control2_x = control2[0], n->control2_y = control2[1], n->control2_z = control2[2];
    }
    return n;
}

// The width holds for the nodes appended after this one, until the next width node.
void path_append_width_node(object_header *path, float width)
{
    path_core *c = path_core_of(path);
    if (!c || !c->nodes) return;
    object_header *o = object_create(SHAPE_PROPERTY_TYPE_ID);
    if (!o) return;
    reinterpret_cast<shape_property_node *>(o)->stroke_width = width;
    c->nodes->push_back(o);
    path_node_owner[o] = path;
    c->dirty = 1;
}

void path_free_nodes(path_core *core)
{
    if (!core || !core->nodes) return;
    std::vector<object_header *> nodes;
    // The list is emptied before any node is freed. Destroy hooks that run meanwhile then see an
    // empty path, and the loop walks a vector that nobody else changes.
    nodes.swap(*core->nodes);
    for (object_header *n : nodes) {
        path_node_owner.erase(n);
        object_free(n);
    }
    core->dirty = 1;
}

// Moves positions only and leaves the dirty flag to the caller. 2D callers pass a dz of 0, because
// z holds the width factor there.
void path_shift_nodes(path_core *core, float dx, float dy, float dz)
{
    if (!core || !core->nodes) return;
    for (object_header *o : *core->nodes) {
        if (!o ||
            (o->type_id != MOVETO_TYPE_ID && o->type_id != LINETO_TYPE_ID && o->type_id != CURVETO_TYPE_ID))
            continue;
        auto *n = reinterpret_cast<path_node *>(o);
        n->x += dx, n->y += dy, n->z += dz;
        // Control points are absolute positions, not offsets from the end point, so they have to
        // move along or the curve would change shape.
        if (o->type_id == CURVETO_TYPE_ID) {
            n->control1_x += dx, n->control1_y += dy, n->control1_z += dz;
            n->control2_x += dx, n->control2_y += dy, n->control2_z += dz;
        }
    }
}

// Turns nodes into a list of points with join flags. It writes the width factor back into `nodes`,
// and it only widens `min` and `max`, so the caller must start them at opposite extremes. A
// `max_points` of 0 means no limit.
void path_flatten_outline(std::vector<path_outline_node> &nodes, bool closed, flat_point_list *out,
                          double *min, double *max, size_t max_points)
{
    out->clear();
    const size_t limit = max_points > 0 ? max_points : SIZE_MAX;
    float factor = 1.0f;
    for (path_outline_node &n : nodes) {
        if (out->size() >= limit) break;
        const int32_t t = n.type;
        if (t == SHAPE_PROPERTY_TYPE_ID) {
            factor = n.width;
            continue;
        }
        // Close nodes add no point; closing is governed by the `closed` argument.
        if (t != MOVETO_TYPE_ID && t != LINETO_TYPE_ID && t != CURVETO_TYPE_ID) continue;
        // A curve starts at the last point made, so there must be one; this check is what allows
        // `out->back()` below.
        if (t == CURVETO_TYPE_ID && out->empty()) {
            error_message("Spline needs starting point");
            continue;
        }
        // Only widths below 1 are written. After a width of 0.5 the following points get z = 0.5,
        // while a width of 1 or more leaves their z alone.
        if (factor < 1) n.z = factor;
        if (t == CURVETO_TYPE_ID) {
            const flat_point &b = out->back();
            bezier3 c;
            // The start is copied out of `b` before the curve is flattened, since appending to the
            // list may move its storage and leave the reference dangling.
            const vec3 s = {float(b.x), float(b.y), float(b.z)},
                       c1 = {n.control1_x, n.control1_y, n.control1_z},
                       c2 = {n.control2_x, n.control2_y, n.control2_z}, e = {n.x, n.y, n.z};
            bezier3_set(&c, &s, &c1, &c2, &e);
            path_flatten_curve(out, c, 0, limit);
        }
        path_add_flat(out, n.x, n.y, n.z, t == MOVETO_TYPE_ID ? 0 : 1);
    }
    // Of several movetos in a row at the head only the last counts: the flags 0, 0, 1 lose their
    // first point. At least one point always remains, and movetos further on are kept.
    size_t drop = 0;
    while (out->size() - drop > 1 && (*out)[drop].flag == 0 && (*out)[drop + 1].flag == 0) drop++;
    out->erase(out->begin(), out->begin() + ptrdiff_t(drop));
    // With nothing before it, flag 1 on the first point can only mean that an edge arrives from
    // the last one; path_rebuild_lines reads it that way.
    if (closed && !out->empty()) (*out)[0].flag = 1;
    // Measured after the drop, so leading movetos that were replaced do not enlarge the box.
    for (const flat_point &p : *out) {
        const double v[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; k++) {
            if (v[k] < min[k]) min[k] = v[k];
            if (v[k] > max[k]) max[k] = v[k];
        }
    }
}

// Copies the node objects into plain records, flattens those, then carries the resulting z back to
// the objects.
void path_flatten_nodes(const std::vector<object_header *> &nodes, bool closed, flat_point_list *out,
                        double *min, double *max)
{
    std::vector<path_outline_node> plain;
    plain.reserve(nodes.size());
    for (object_header *o : nodes) {
        if (!o) continue;
        path_outline_node n{};
        n.type = o->type_id;
        if (o->type_id == SHAPE_PROPERTY_TYPE_ID) {
            n.width = reinterpret_cast<shape_property_node *>(o)->stroke_width;
        } else if (o->type_id == MOVETO_TYPE_ID || o->type_id == LINETO_TYPE_ID ||
                   o->type_id == CURVETO_TYPE_ID) {
            const path_node *p = reinterpret_cast<path_node *>(o);
            n.x = p->x, n.y = p->y, n.z = p->z;
            if (o->type_id == CURVETO_TYPE_ID) {
                n.control1_x = p->control1_x, n.control1_y = p->control1_y, n.control1_z = p->control1_z;
                n.control2_x = p->control2_x, n.control2_y = p->control2_y, n.control2_z = p->control2_z;
            }
        }
        // Pushed for every node that is not null, close nodes included, so that the positions
        // match the loop that writes z back.
        plain.push_back(n);
    }
    path_flatten_outline(plain, closed, out, min, max);
    // The width factor is written into the nodes themselves.
    size_t i = 0;
    // Must skip exactly the nodes skipped above; `i` counts records, not list positions.
    for (object_header *o : nodes) {
        if (!o) continue;
        if (o->type_id == MOVETO_TYPE_ID || o->type_id == LINETO_TYPE_ID || o->type_id == CURVETO_TYPE_ID)
            reinterpret_cast<path_node *>(o)->z = plain[i].z;
        i++;
    }
}

// Refreshes the points, box and native size but leaves `dirty` as it is, because the line mesh is
// not rebuilt here. The render functions clear the flag themselves.
void path_flatten(object_header *path)
{
    path_core *c = path_core_of(path);
    if (!c || !c->nodes) return;
    // Inverted bounds, so the first point sets both ends. An empty outline would leave them like
    // this, so it gets 0 below.
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    path_flatten_nodes(*c->nodes, c->closed != 0, c->flat, lo, hi);
    for (int k = 0; k < 3; k++) {
        c->min[k] = c->flat->empty() ? 0 : lo[k];
        c->max[k] = c->flat->empty() ? 0 : hi[k];
    }
    path_set_native(path, c);
}

// Flattens into a list of its own, leaving the path's stored points and box alone. False means the
// object is no path; a path without nodes gives true and an empty list.
bool path_profile_points(object_header *path, std::vector<vec2> *points)
{
    points->clear();
    path_core *c = path_core_of(path);
    if (!c) return false;
    if (!c->nodes) return true;
    flat_point_list flat;
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    path_flatten_nodes(*c->nodes, c->closed != 0, &flat, lo, hi);
    points->reserve(flat.size());
    for (const flat_point &f : flat) points->push_back(vec2{float(f.x), float(f.y)});
    return true;
}

// Adds up the joined segments; the gap before a moveto does not count. The points (0,0), (3,0),
// (3,4) at equal z measure 7 when open and 12 when closed, the closing edge adding 5.
double path_length(const flat_point_list &f, bool closed)
{
    double total = 0;
    size_t start = 0;
    for (size_t j = 0; j < f.size(); j++) {
        if (f[j].flag == 0) {
            start = j;
            continue;
        }
        // The first point of a closed path has flag 1 but no point before it.
        if (j == 0) continue;
        total += std::sqrt((f[j].x - f[j - 1].x) * (f[j].x - f[j - 1].x) +
                           (f[j].y - f[j - 1].y) * (f[j].y - f[j - 1].y) +
                           (f[j].z - f[j - 1].z) * (f[j].z - f[j - 1].z));
    }
    if (closed && !f.empty()) {
        const flat_point &a = f.back(), &b = f[start];
        total += std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
    }
    return total;
}

void path_2d_render(object_header *object)
{
    path_2d_object *p = path_2d_of(object);
    if (!p || !p->core.nodes) return;
    path_core *c = &p->core;
    if (c->dirty) {
        c->dirty = 0;
        path_flatten(object);
        path_rebuild_lines(c);
    }
    if (!c->line_mesh) return;
    visobj_2d &o = p->base;
    // A size of 0 means "not set" and takes the native one, which makes the scale below 1.
    if (o.width == 0) o.width = o.native_width;
    if (o.height == 0) o.height = o.native_height;
    draw_item item{};
    item.world = o.base.world;
    // A straight horizontal or vertical line has an extent of 0 on one axis. Dividing by it must
    // be avoided, and such a path is drawn with its world matrix alone.
    if (o.native_width > 0 && o.native_height > 0) {
        mat4 scale;
        mat4_identity(&scale);
        // A native width of 50 shown at width 100 scales x by 2.
        scale.m[0] = o.width / o.native_width;
        scale.m[5] = o.height / o.native_height;
        // The matrix carries its own identity flag, which no longer holds once the diagonal has
        // been changed.
        scale.identity = 0;
        mat4_multiply(&o.base.world, &item.world, &scale);
    }
    item.tint = o.base.effective_tint;
    item.blend_mode = o.base.blend_mode;
    item.material = path_line_material();
    item.shader = visobj_prepared_shader(object);
    item.mesh = c->line_mesh;
    render_queue_item(render_list_2d, &item);
}

void path_3d_render(object_header *object)
{
    path_core *c = path_core_of(object);
    visobj_3d *o = visobj_3d_of(object);
    if (!c || !o || !c->nodes) return;
    if (c->dirty) {
        c->dirty = 0;
        path_flatten(object);
        path_rebuild_lines(c);
    }
    if (!c->line_mesh) return;
    visobj_3d_block &t = o->t;
    if (t.width == 0) t.width = t.native_width;
    if (t.height == 0) t.height = t.native_height;
    if (t.depth == 0) t.depth = t.native_depth;
    draw_item item{};
    item.world = o->base.world;
    // All three extents must be above 0 to be divided by. An outline lying flat in one z plane has
    // a native depth of 0 and is drawn without this scaling.
    if (t.native_width > 0 && t.native_height > 0 && t.native_depth > 0) {
        mat4 scale;
        mat4_identity(&scale);
        scale.m[0] = t.width / t.native_width;
        scale.m[5] = t.height / t.native_height;
        scale.m[10] = t.depth / t.native_depth;
        scale.identity = 0;
        mat4_multiply(&o->base.world, &item.world, &scale);
    }
    item.tint = o->base.effective_tint;
    item.blend_mode = o->base.blend_mode;
    item.material = path_line_material();
    item.shader = visobj_prepared_shader(object);
    item.mesh = c->line_mesh;
    render_queue_item(render_list_3d, &item);
}

// Change callback of the three follow properties, so setting one of them places the follower at
// once. It walks the flat points up to the wanted distance and puts the follower there.
void path_follow_update(object_header *object)
{
    path_2d_object *p = path_2d_of(object);
    visobj_2d *follower = p ? visobj_2d_of(p->follow_object) : nullptr;
    if (!follower || !p->core.nodes) return;
    path_core *c = &p->core;
    // Only the points are needed here. `dirty` stays set, so the next render still rebuilds the
    // mesh.
    if (c->dirty) path_flatten(object);
    const flat_point_list &f = *c->flat;
    const double percent = p->follow_percent;
    // Measured here: `length` is set only when a shape is rebuilt, and a
    // plain path keeps it at 0.
    const double d = (percent - std::floor(percent)) * path_length(f, c->closed != 0);
    double total = 0;
    // Tries one segment: if the distance lies beyond it, its length is added to `total` and the
    // walk goes on; otherwise the follower is placed and true is returned.
    auto try_segment = [&](const flat_point &a, const flat_point &b) {
        const double dx = b.x - a.x, dy = b.y - a.y, len = std::sqrt(dx * dx + dy * dy);
        if (!(total + len > d)) {
            total += len;
            return false;
        }
        // With 30 already walked, a segment of 20 and a target of 35, k is 0.25, a quarter of the
        // way along.
        const double k = len > 0 ? (d - total) / len : 0;
        vec3 at = {float(a.x + dx * k), float(a.y + dy * k), 0};
        // Before the first frame the walk has not placed the path yet.
        if (p->base.base.world.m[15] != 0) mat4_transform_point(&p->base.base.world, &at);
        // The follower's x and y are relative to its nearest 2D ancestor, so parents of other
        // kinds are passed over.
        object_header *space = follower->base.header.parent;
        while (space && !visobj_2d_of(space)) space = space->parent;
        if (visobj_2d *s = visobj_2d_of(space)) {
            // The point is in world coordinates by now; the ancestor's inverse matrix brings it
            // into the space where x and y are set.
            mat4 inverse;
            mat4_inverse(&s->base.world, &inverse);
            mat4_transform_point(&inverse, &at);
        }
        follower->x = at.x;
        follower->y = at.y;
        // The angle is that of the segment in the path's own coordinates, in degrees; 0.31830987
        // is 1/pi.
        if (p->follow_angle) follower->angle = float(std::atan2(dy, dx) * 180 * 0.31830987);
        return true;
    };
    for (size_t j = 1; j < f.size(); j++)
        if (f[j].flag == 1 && try_segment(f[j - 1], f[j])) return;
    // The closing edge is not in the list as a segment and is tried last.
    if (c->closed && f.size() > 1) try_segment(f.back(), f[0]);
}

void path_2d_write_source(wstring *text, object_header *object, const wstring *prefix)
{
    path_core *c = path_core_of(object);
    if (!c || !c->nodes || c->nodes->empty()) return;
    auto line = [&](const char *head) {
        wstring_append(text, prefix);
        wstring_append_utf8(text, head);
    };
    // Clearing first makes the written source replace the nodes of the path it runs on instead of
    // adding to them.
    line(".clear()\r\n");
    for (object_header *o : *c->nodes) {
        const path_node *n = reinterpret_cast<const path_node *>(o);
        std::vector<float> values;
        const char *name = nullptr;
        switch (o->type_id) {
            case MOVETO_TYPE_ID: name = ".do_move(", values = {n->x, n->y}; break;
            case LINETO_TYPE_ID: name = ".do_line(", values = {n->x, n->y}; break;
            case CURVETO_TYPE_ID:
                name = ".do_spline(";
                values = {n->x, n->y, n->control1_x, n->control1_y, n->control2_x, n->control2_y};
                break;
            case SHAPE_PROPERTY_TYPE_ID:
                name = ".do_stroke_width(";
                values = {reinterpret_cast<const shape_property_node *>(o)->stroke_width};
                break;
            // `continue` belongs to the loop around the switch, so a close node writes no line at
            // all.
            default: continue;
        }
        line(name);
        for (size_t i = 0; i < values.size(); i++) {
            if (i) wstring_append_utf8(text, ",");
            path_append_number(text, values[i]);
        }
        wstring_append_utf8(text, ")\r\n");
    }
}

void register_path_classes()
{
    const int32_t R = TYPE_REAL32;
    struct node_class {
        int32_t id;
        const char *name;
    } node_classes[] = {{MOVETO_TYPE_ID, "moveto"},
                        {LINETO_TYPE_ID, "lineto"},
                        {CURVETO_TYPE_ID, "curveto"},
                        {CLOSE_TYPE_ID, "close"}};
    for (const node_class &n : node_classes) {
        const bool has_point = n.id != CLOSE_TYPE_ID;
        // The close class is registered at header size, which is why path_append_node never treats
        // it as a path_node.
        register_class(n.id, int32_t(has_point ? sizeof(path_node) : sizeof(object_header)),
                       atom_intern_name(n.name), nullptr);
        set_parent_class(n.id, TYPE_OBJECT);
        if (!has_point) continue;
        const struct {
            const char *name;
            size_t offset;
        } fields[] = {{"x", offsetof(path_node, x)},
                      {"y", offsetof(path_node, y)},
                      {"z", offsetof(path_node, z)},
                      {"control1_x", offsetof(path_node, control1_x)},
                      {"control1_y", offsetof(path_node, control1_y)},
                      {"control1_z", offsetof(path_node, control1_z)},
                      {"control2_x", offsetof(path_node, control2_x)},
                      {"control2_y", offsetof(path_node, control2_y)},
                      {"control2_z", offsetof(path_node, control2_z)}};
        // The first three entries are the position; only the curve class exposes the six control
        // fields after them.
        const size_t count = n.id == CURVETO_TYPE_ID ? 9 : 3;
        for (size_t i = 0; i < count; i++)
            register_transient_property(fields[i].name, n.id, int32_t(fields[i].offset), R, nullptr, 0);
    }

    static_assert(std::endian::native == std::endian::little, "stroke_alpha names the stroke's first byte");
    const int32_t P2 = PATH_2D_TYPE_ID, P3 = PATH_3D_TYPE_ID;
    register_class(P2, int32_t(sizeof(path_2d_object)), atom_intern_name("path_2d"), path_2d_init);
    set_parent_class(P2, VISOBJ_2D_TYPE_ID);
    register_class(P3, int32_t(sizeof(path_3d_object)), atom_intern_name("path_3d"), path_3d_init);
    set_parent_class(P3, VISOBJ_3D_TYPE_ID);
    const size_t core2 = offsetof(path_2d_object, core), core3 = offsetof(path_3d_object, core);
    // Both classes share the same core, so one loop registers its properties, with only the class
    // and the base offset changing.
    for (int i = 0; i < 2; i++) {
        const int32_t T = i ? P3 : P2;
        const int32_t base = int32_t(i ? core3 : core2);
        register_transient_property("length", T, base + int32_t(offsetof(path_core, length)), R, nullptr, 0);
        if (i)
            register_property("stroke_color", T, base + int32_t(offsetof(path_core, stroke)), TYPE_COLOR,
                              path_mark_dirty, 0x000000FFu);
        register_property("stroke", T, base + int32_t(offsetof(path_core, stroke)), TYPE_COLOR,
                          path_mark_dirty, 0x000000FFu);
        // This shares the offset of `stroke` but is one byte wide. In a little-endian 0xRRGGBBAA
        // value the first byte is alpha, so writing it changes the opacity and leaves the colour.
        register_property("stroke_alpha", T, base + int32_t(offsetof(path_core, stroke)), TYPE_UINT8,
                          path_mark_dirty, 255);
        property_descriptor *points = register_array_property(
            "points", T, base + int32_t(offsetof(path_core, points)), TYPE_OBJECT, nullptr, path_points_get,
            path_points_put, nullptr, path_points_clear, path_points_count);
        if (points) points->flags |= PROPERTY_TRANSIENT;
        register_property("mass", T, base + int32_t(offsetof(path_core, mass)), R, nullptr, 0);
        register_property("closed", T, base + int32_t(offsetof(path_core, closed)), TYPE_BOOL,
                          path_mark_dirty, 0);
    }
    register_property("follow_object", P2, int32_t(offsetof(path_2d_object, follow_object)), TYPE_OBJECT,
                      path_follow_update, nullptr);
    register_property("follow_percent", P2, int32_t(offsetof(path_2d_object, follow_percent)), R,
                      path_follow_update, 0);
    register_property("follow_angle", P2, int32_t(offsetof(path_2d_object, follow_angle)), TYPE_BOOL,
                      path_follow_update, 0);

    // The argument count includes the object itself: do_move takes the path, x and y, so 3.
    register_method("do_move", native_do_move, 0, 3, P2, R, R);
    register_method("do_line", native_do_line, 0, 3, P2, R, R);
    register_method("do_spline", native_do_spline, 0, 7, P2, R, R, R, R, R, R);
    register_method("do_lines", native_do_lines, 0, 2, P2, type_make_array(R, 1));
    register_method("clear", native_clear, 0, 1, P2);
    register_method("do_shift", native_do_shift, 0, 3, P2, R, R);
    register_method("do_close", native_do_close, 0, 1, P2);
    register_method("do_multiseg_bezier", native_do_multiseg_bezier, 0, 3, P2, R, R);
    register_method("do_smooth", native_do_smooth, 0, 2, P2, R);

    // The 3D methods reuse the script names of the 2D ones; the class of the first argument tells
    // them apart.
    register_method("do_move", native_do_move_3d, 0, 4, P3, R, R, R);
    register_method("do_line", native_do_line_3d, 0, 4, P3, R, R, R);
    register_method("do_spline", native_do_spline_3d, 0, 10, P3, R, R, R, R, R, R, R, R, R);
    register_method("do_lines", native_do_lines_3d, 0, 2, P3, type_make_array(R, 1));
    register_method("clear", native_clear, 0, 1, P3);
    register_method("do_shift", native_do_shift_3d, 0, 4, P3, R, R, R);
    register_method("do_close", native_do_close, 0, 1, P3);

    // The object writer asks visual objects for their save-source hooks.
    source_writer_set_save_hook_lookup([](object_header *o) -> source_save_hook {
        const visobj *v = visobj_of(o);
        return v ? v->hooks.save_source_hook : nullptr;
    });
    object_add_destroy_hook_for(P2, path_destroyed);
    object_add_destroy_hook_for(P3, path_destroyed);
    // Registered for all classes, since a node of any path may be destroyed on its own;
    // path_destroyed above is tied to the two path classes.
    object_add_destroy_hook(path_forget_node);
    object_add_clone_hook(P2, path_cloned);
    object_add_clone_hook(P3, path_cloned);
}
