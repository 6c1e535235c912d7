// Shapes: building fills and strokes from the outline, vector mesh files,
// drawing and hit tests.
#include "scene/shape.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "formats/tagged.h"
#include "render/material.h"
#include "render/visobj.h"
#include "scene/bezier.h"
#include "scene/fill.h"
#include "scene/mesh_util.h"
#include "scene/stroke.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace
{

// Keeps one drawable mesh set per shape and rebuilds it lazily. Setters and script methods mostly
// just raise shape_dirty or the path's dirty flag; shape_draw sees the flag and either loads the
// named file or calls shape_build, which flattens the outline and adds fill, outline and stroke.
// The result sits in `own`, which the shape frees, or `cached`, which it only borrows, and
// shape_hit_test reads whichever is set. Vector files run through a small command interpreter,
// vector_run, under a work budget. shape_init must have created `dashes` before a shape is drawn.
bool shape_extension_is(const wstring *name, const char *ext)
{
    const int32_t n = wstring_length(name), e = int32_t(strlen(ext));
    if (n < e) return false;
    // Points at the last e characters: for a name of 9 and an extension of 4 the comparison starts
    // at index 5.
    const char16_t *s = wstring_chars(name) + (n - e);
    for (int32_t i = 0; i < e; i++) {
        char16_t c = s[i];
        // Only ASCII capitals of the name are lowered, so "A.JW2" matches ".jw2"; `ext` itself
        // must be passed in lower case.
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        if (c != char16_t(ext[i])) return false;
    }
    return true;
}

// Must run before either pointer is replaced. `own` belongs to this shape and is freed; `cached`
// belongs to the mesh cache, so only the pointer is dropped.
void shape_forget_meshes(shape_object *s)
{
    mesh_set_free(s->own);
    s->own = nullptr;
    s->cached = nullptr;
}

// Loads the file named by `filename`: a ".jw2" file privately (with the
// outline) when outlines are asked for, any other file shared through the
// mesh cache.
void shape_load_file(shape_object *s, bool need_outline_width)
{
    shape_forget_meshes(s);
    visobj_2d &o = s->path.base;
    if (wstring_is_empty(s->filename)) {
        o.native_width = o.native_height = 0;
        return;
    }
    const mesh_set *shown = nullptr;
    // A private copy is needed because the outline is built into the mesh with this shape's width
    // and colour. A colour with a zero low byte (alpha) would show no outline, so the shared mesh
    // serves. With need_outline_width set, as shape_draw passes it, a width of 0 also falls back
    // to the shared mesh.
    if (s->outlines && (s->outline_color & 0xFF) != 0 && shape_extension_is(s->filename, ".jw2") &&
        (!need_outline_width || s->outline_width > 0)) {
        s->own = load_vector_mesh(to_utf8(s->filename).c_str(), s->outline_width, s->outline_color);
        shown = s->own;
    } else {
        s->cached = mesh_load(wstring_chars(s->filename));
        shown = s->cached;
    }
    // A file that fails to load leaves a native size of 0, which shape_hit_test and shape_build
    // both guard against when dividing.
    o.native_width = shown ? shown->width : 0;
    o.native_height = shown ? shown->height : 0;
}

// Unlike the other setters this loads at once, so the native size is known to the script before
// the first draw.
void shape_filename_changed(object_header *object)
{
    shape_object *s = shape_of(object);
    if (!s) return;
    shape_load_file(s, false);
    // The file has just been loaded, so the next shape_draw need not load it again.
    s->shape_dirty = 0;
}

// Only raises the flag, so several property changes between two draws cost a single rebuild.
void shape_changed(object_header *object)
{
    if (shape_object *s = shape_of(object)) s->shape_dirty = 1;
}

// The size matters to the mesh only when the scale is multiplied into the points. Otherwise the
// built mesh stays valid at a new size.
void shape_resized(object_header *object)
{
    shape_object *s = shape_of(object);
    if (s && s->rescale_points) s->shape_dirty = 1;
}

// Builds the own mesh set from the flattened outline.
void shape_build(shape_object *s)
{
    object_header *object = &s->path.base.base.header;
    path_core *c = &s->path.core;
    visobj_2d &o = s->path.base;
    // Has to come first: the flat points and the min and max bounds used below are read after it.
    path_flatten(object);
    // A stroke is centred on the outline, so half of it lies outside: a width of 6 needs a margin
    // of 3.
    o.bounds_margin = s->stroke_width / 2;
    // Done before the early returns below, so an empty outline or an endless length leaves no old
    // mesh on show.
    shape_forget_meshes(s);
    flat_point_list &pts = *c->flat;
    if (pts.empty()) return;
    if (s->rescale_points) {
        // During editing the last scale is kept, so moving points does not rescale the rest of the
        // shape. Otherwise the outline is fitted to the object: width 200 over native width 50
        // gives 4, and a point at x 10 lands at 40. A native size of 0 divides by 1 instead.
        if (!s->edit) {
            s->scale_x = o.width / (o.native_width != 0 ? o.native_width : 1);
            s->scale_y = o.height / (o.native_height != 0 ? o.native_height : 1);
        }
        for (flat_point &p : pts) {
            p.x *= s->scale_x;
            p.y *= s->scale_y;
        }
        // Bounds and native size are scaled along with the points, because the mesh size and the
        // fill's box are taken from them below.
        c->min[0] *= s->scale_x, c->max[0] *= s->scale_x;
        c->min[1] *= s->scale_y, c->max[1] *= s->scale_y;
        o.native_width *= s->scale_x;
        o.native_height *= s->scale_y;
    } else {
        s->scale_x = s->scale_y = 1;
        // Moves the outline so its bounds start at 0: x from 20 to 70 becomes 0 to 50. The old
        // minimum is saved first because min is zeroed before max is reduced by it.
        const double mx = c->min[0], my = c->min[1];
        if (mx != 0 || my != 0) {
            for (flat_point &p : pts) {
                p.x -= mx;
                p.y -= my;
            }
            c->min[0] = 0, c->max[0] -= mx;
            c->min[1] = 0, c->max[1] -= my;
        }
    }
    // Measured after scaling or shifting, so the length handed to the strokes is in the same units
    // as their points.
    const double length = path_length(pts, c->closed != 0);
    c->length = float(length);
    // An infinite or NaN coordinate makes the length non-finite; the shape then has no mesh at
    // all.
    if (!std::isfinite(length)) return;
    s->own = mesh_set_alloc();
    if (!s->own) return;
    s->own->width = float(c->max[0] - c->min[0]);
    s->own->height = float(c->max[1] - c->min[1]);
    const float bx = float(c->min[0]), by = float(c->min[1]);
    const float bw = float(c->max[0] - c->min[0]), bh = float(c->max[1] - c->min[1]);
    const int32_t stroke_slot = material_texture_object_slot(s->stroke_texture);
    if (s->filled)
        shape_fill_path(pts, s->own, s->fill_rule, s->fill_color,
                        material_texture_object_slot(s->fill_texture), stroke_slot, bx, by, bw, bh);
    // The outline goes around the path as if closed, ignoring the path's own `closed` flag, and
    // takes no dashes, texture or style from the stroke settings. It is built between fill and
    // stroke.
    if (s->outlines && s->outline_width > 0 && (s->outline_color & 0xFF) != 0) {
        stroke_request r{s->own,
                         &pts,
                         true,
                         c->length,
                         s->outline_width,
                         STROKE_CAP_BUTT,
                         STROKE_JOIN_ROUND,
                         STROKE_TYPE_STRETCH,
                         10,
                         s->outline_color,
                         -1};
        shape_stroke_mesh(&r);
    }
    // The stroke colour comes from the path, not the shape; a low byte of 0 means fully
    // transparent and skips the work.
    if (s->stroke_width > 0 && (c->stroke & 0xFF) != 0) {
        bool dashed_applied = false;
        const flat_point_list dashed =
            path_apply_dashes(pts, c->closed != 0, *s->dashes, s->dash_offset, &dashed_applied);
        // Once dashes are applied the pieces are separate open lines, so the stroke must not join
        // the last point to the first. The length passed on is still that of the undashed outline.
        const bool closed = c->closed != 0 && !dashed_applied;
        stroke_request r{s->own,          &dashed,       closed,         c->length,
                         s->stroke_width, s->stroke_cap, s->stroke_join, s->stroke_type,
                         s->miter_limit,  c->stroke,     stroke_slot};
        shape_stroke_mesh(&r);
    }
}

// --- vector mesh files ---

struct vector_style {
    // Off until command 5 or 13 turns it on, whereas the stroke is on from the start with width 1.
    bool fill;
    uint32_t fill_color;
    uint8_t fill_rule;
    float stroke_width;
    uint32_t stroke_color;
    uint8_t cap, join;
    float miter_limit;
    std::vector<float> dashes;
    float dash_offset;
};

// Gives the style a path has when the stream sets nothing: no fill and an opaque black stroke,
// with butt caps, round joins and a miter limit of 10, the same as the defaults registered for a
// shape.
void vector_style_reset(vector_style *s)
{
    s->fill = false;
    s->fill_color = 0xFFFFFFFF;
    s->fill_rule = 0;
    s->stroke_width = 1;
    s->stroke_color = 0x000000FF;
    s->cap = 0;
    s->join = 1;
    s->miter_limit = 10;
    s->dashes.clear();
    s->dash_offset = 0;
}

// A cursor over a byte buffer it does not own; the buffer must outlive it. Reads move `at`
// forward, and running short in u8 or count throws stream_error, which vector_mesh_from_commands
// catches.
struct vector_reader {
    const byte_buffer *b;
    const uint8_t *at;
    // Unlike the buffer's byte reader, the end of the data is not read as
    // a zero: a stream without its end command is cut off.
    uint8_t u8()
    {
        if (left() < 1) throw stream_error("Read past EOF");
        return *at++;
    }
    uint32_t u32()
    {
        uint32_t v;
        buffer_get_u32(b, at, v);
        return v;
    }
    float real()
    {
        float v;
        buffer_get_real32(b, at, v);
        return v;
    }
    uint32_t color()
    {
        // The first byte ends up highest: FF 00 00 80 reads as 0xFF000080, whose low byte 80 is
        // the alpha.
        uint32_t c = 0;
        for (int i = 0; i < 4; i++) c = c << 8 | u8();
        return c;
    }
    size_t left() const { return size_t(b->data + b->length - at); }
    // A count of records of that size, checked against the bytes left.
    uint32_t count(size_t record_size)
    {
        const uint32_t n = u32();
        // Dividing the bytes left avoids an overflow that n * record_size could have. With 12
        // bytes left and records of 4, a count of 3 passes and 4 is refused before anything is
        // stored.
        if (size_t(n) > left() / record_size) throw stream_error("Read past EOF");
        return n;
    }
};

// What is left of the stream's work: each step spends what it made, and a
// step that reaches the rest refuses the stream.
struct vector_budget {
    size_t left;
    void spend(size_t n)
    {
        // Using up the budget exactly counts as too much, since a step capped at `left` may have
        // stopped there with its work unfinished. A stream of 10 bytes starts with 2560 units and
        // may spend 2559.
        if (n >= left) throw stream_error("Vector mesh too complex for its size");
        left -= n;
    }
    void spend(const mesh_group *g)
    {
        // A step that made no group costs nothing.
        if (g) spend(size_t(g->vertex_count));
    }
};

// Turns the collected nodes into fill, outline and stroke groups of the set. The budget left is
// passed to flattening, dashing and stroking as their limit and then charged with the result, so
// one huge path is stopped midway. lo and hi are carried over from path to path, so they end up
// covering the whole file.
void vector_draw_path(mesh_set *set, std::vector<path_outline_node> &nodes, const vector_style &st,
                      double *lo, double *hi, float outline_width, uint32_t outline_color,
                      vector_budget &budget)
{
    flat_point_list pts;
    path_flatten_outline(nodes, false, &pts, lo, hi, budget.left);
    budget.spend(pts.size());
    const float length = float(path_length(pts, false));
    if (st.fill)
        budget.spend(shape_fill_path(pts, set, st.fill_rule, st.fill_color, -1, -1, float(lo[0]),
                                     float(lo[1]), float(hi[0] - lo[0]), float(hi[1] - lo[1])));
    if (outline_width > 0 && outline_color != 0) {
        // Closed and undashed whatever the path's own style says, with the same fixed settings as
        // the outline in shape_build.
        stroke_request r{set,
                         &pts,
                         true,
                         length,
                         outline_width,
                         STROKE_CAP_BUTT,
                         STROKE_JOIN_ROUND,
                         STROKE_TYPE_STRETCH,
                         10,
                         outline_color,
                         -1,
                         budget.left};
        budget.spend(shape_stroke_mesh(&r));
    }
    if (st.stroke_width > 0 && (st.stroke_color & 0xFF) != 0) {
        // Dashing can make far more points than it was given, so its output is charged separately,
        // before the stroke is built from it.
        const flat_point_list dashed =
            path_apply_dashes(pts, false, st.dashes, st.dash_offset, nullptr, budget.left);
        budget.spend(dashed.size());
        stroke_request r{set,
                         &dashed,
                         false,
                         length,
                         st.stroke_width,
                         st.cap,
                         st.join,
                         STROKE_TYPE_STRETCH,
                         st.miter_limit,
                         st.stroke_color,
                         -1,
                         budget.left};
        budget.spend(shape_stroke_mesh(&r));
    }
}

// Reads one command byte at a time until command 0. Commands 1 to 3 collect nodes, 5 to 14 change
// the style, and 4 draws the nodes with the style as it then stands, so style commands may come
// before or after the points of their path.
void vector_run(vector_reader &in, mesh_set *set, float outline_width, uint32_t outline_color)
{
    vector_style st;
    vector_style_reset(&st);
    std::vector<path_outline_node> nodes;
    // Starts inverted, so the first point sets both ends, and a file with no paths is recognised
    // by lo being above hi.
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    vector_budget budget{size_t(in.b->length) * VECTOR_MESH_WORK_PER_BYTE};
    for (;;) {
        const uint8_t command = in.u8();
        path_outline_node n{};
        switch (command) {
            case 0:
                // Size of all paths drawn so far, or 0 when there were none. Nodes not yet drawn
                // by command 4 are dropped.
                set->width = lo[0] <= hi[0] ? float(hi[0] - lo[0]) : 0;
                set->height = lo[1] <= hi[1] ? float(hi[1] - lo[1]) : 0;
                set->depth = lo[2] <= hi[2] ? float(hi[2] - lo[2]) : 0;
                return;
            case 1:
            case 2:
                n.type = command == 1 ? MOVETO_TYPE_ID : LINETO_TYPE_ID;
                n.x = in.real();
                n.y = in.real();
                // z is the stroke width factor, so 1 leaves the stroke at its set width.
                n.z = 1;
                nodes.push_back(n);
                break;
            case 3:
                n.type = CURVETO_TYPE_ID;
                n.x = in.real(), n.y = in.real(), n.z = 1;
                n.control1_x = in.real(), n.control1_y = in.real(), n.control1_z = 1;
                n.control2_x = in.real(), n.control2_y = in.real(), n.control2_z = 1;
                nodes.push_back(n);
                break;
            case 4:
                vector_draw_path(set, nodes, st, lo, hi, outline_width, outline_color, budget);
                nodes.clear();
                // Style does not carry over: the next path starts from the defaults again.
                vector_style_reset(&st);
                break;
            case 5: st.fill = true; break;
            case 6: st.stroke_width = in.real(); break;
            case 7: st.cap = in.u8(); break;
            case 8: st.join = in.u8(); break;
            case 9: st.miter_limit = in.real(); break;
            case 10: st.stroke_color = in.color(); break;
            case 11: {
                // Each dash length takes 4 bytes. The new list replaces the previous one.
                const uint32_t count = in.count(4);
                st.dashes.clear();
                for (uint32_t i = 0; i < count; i++) st.dashes.push_back(in.real());
                break;
            }
            case 12: st.dash_offset = in.real(); break;
            case 13:
                st.fill_color = in.color();
                // Setting a fill colour also turns the fill on, so command 5 is needed only to
                // fill with the default white.
                st.fill = true;
                break;
            case 14: st.fill_rule = in.u8(); break;
            case 15:
                // The operands of commands 15, 16 and 17 are read and dropped. They must still be
                // consumed, or their bytes would be taken for commands.
                for (int i = 0; i < 4; i++) in.real();
                break;
            case 16:
                for (int i = 0; i < 5; i++) in.real();
                break;
            case 17: {
                const uint32_t count = in.count(8);
                for (uint32_t i = 0; i < count; i++) {
                    in.real();
                    in.color();
                }
                break;
            }
            default: break;
        }
    }
}

// --- script methods ---

void native_edit_on()
{
    shape_object *s = shape_of(vm_pop_object());
    if (!s) return;
    s->path.core.dirty = 1;
    s->shape_dirty = 1;
    s->edit = 1;
}

// Ends editing and fits the object to the edited outline. The box becomes the native size times
// the scale held during editing, and the nodes are moved so the outline starts at 0, with the
// object moved the other way to make up for it. Without a matching edit_on it only marks the shape
// dirty.
void native_edit_off()
{
    object_header *self = vm_pop_object();
    shape_object *s = shape_of(self);
    if (!s) return;
    s->path.core.dirty = 1;
    s->shape_dirty = 1;
    if (!s->edit) return;
    // The editing scale is saved here because both fields are overwritten below, and the new width
    // and position depend on the old values.
    const float a = s->scale_x, b = s->scale_y;
    visobj_2d &o = s->path.base;
    path_flatten(self);
    s->scale_x = o.native_width != 0 ? o.width / o.native_width : 1;
    s->scale_y = o.native_height != 0 ? o.height / o.native_height : 1;
    o.width = o.native_width * a;
    o.height = o.native_height * b;
    const double mx = s->path.core.min[0], my = s->path.core.min[1];
    // With a minimum x of 5 and a scale of 2, the nodes move 5 to the left and the object's x
    // grows by 10, the same distance after scaling.
    path_shift_nodes(&s->path.core, float(-mx), float(-my), 0);
    s->edit = 0;
    o.x += a * float(mx);
    o.y += b * float(my);
}

void native_dirty()
{
    shape_mark_dirty(vm_pop_object());
}

// The arguments come off the stack as count, object, then the values. The values are popped even
// when the object is not a shape, so the stack stays balanced.
void native_dashes()
{
    const int32_t count = vm_pop_int32();
    shape_object *s = shape_of(vm_pop_object());
    std::vector<float> values;
    for (int32_t i = 0; i < count; i++) values.push_back(vm_pop_real32());
    if (!s) return;
    *s->dashes = values;
    shape_mark_dirty(&s->path.base.base.header);
}

void native_do_stroke_width()
{
    const float w = vm_pop_real32();
    object_header *self = vm_pop_object();
    if (!shape_of(self)) return;
    path_append_width_node(self, w);
    shape_mark_dirty(self);
}

// Allocates the dash list that shape_destroyed deletes. Draw and hit-test hooks are set only where
// none is present, so hooks installed earlier are kept.
void shape_init(object_header *object)
{
    shape_object *s = shape_of(object);
    if (!s) return;
    s->scale_x = s->scale_y = 1;
    s->shape_dirty = 1;
    s->dashes = new std::vector<float>();
    visobj_hooks &h = s->path.base.base.hooks;
    if (!h.render_hook) h.render_hook = shape_draw;
    if (!h.hit_test_hook) h.hit_test_hook = shape_hit_test;
}

void shape_destroyed(object_header *object)
{
    shape_object *s = shape_of(object);
    // `dashes` is null after the first run, so a second call does nothing.
    if (!s || !s->dashes) return;
    shape_forget_meshes(s);
    delete s->dashes;
    s->dashes = nullptr;
}

void shape_cloned(object_header *source, object_header *copy)
{
    shape_object *from = shape_of(source), *to = shape_of(copy);
    // Each shape has its own dash list; the contents are copied, not the pointer, because both
    // shapes delete theirs.
    if (!from || !to || !from->dashes || !to->dashes) return;
    *to->dashes = *from->dashes;
    shape_load_file(to, false);
    // Makes the next draw build the copy from its outline when it has no file, since
    // shape_load_file leaves it without a mesh then.
    to->shape_dirty = 1;
}

} // namespace

shape_object *shape_of(object_header *object)
{
    return object_as<shape_object>(object, SHAPE_TYPE_ID);
}

void shape_mark_dirty(object_header *object)
{
    shape_object *s = shape_of(object);
    if (!s) return;
    s->path.core.dirty = 1;
    s->shape_dirty = 1;
}

mesh_set *vector_mesh_from_commands(const byte_buffer *commands, float outline_width, uint32_t outline_color)
{
    mesh_set *set = mesh_set_alloc();
    if (!set) return nullptr;
    vector_reader in{commands, commands ? commands->data : nullptr};
    try {
        // Thrown inside the try block so that missing data is logged and cleaned up in the same
        // way as a stream that is cut off.
        if (!commands || !commands->data) throw stream_error("Read past EOF");
        vector_run(in, set, outline_width, outline_color);
    } catch (const stream_error &e) {
        log_printf("An exception occurred: %s\n", e.what());
        // Groups made before the error are thrown away with the set; a partly read file is never
        // returned.
        mesh_set_free(set);
        return nullptr;
    }
    return set;
}

mesh_set *load_vector_mesh(const char *file, float outline_width, uint32_t outline_color)
{
    jwex_container *c = file ? jw_open(file) : nullptr;
    if (!c) return nullptr;
    mesh_set *set = nullptr;
    if (c->magic == VECTOR_MESH_TAG)
        set = vector_mesh_from_commands(c->chunk_count > 0 ? c->chunks[0].data : nullptr, outline_width,
                                        outline_color);
    // Freed only after the commands have run, because they are read straight from the container's
    // chunk.
    jw_free(c);
    return set;
}

void shape_draw(object_header *object)
{
    shape_object *s = shape_of(object);
    // shape_build reads through `dashes`, so a shape that has none is not drawn.
    if (!s || !s->dashes) return;
    visobj_2d &o = s->path.base;
    path_core *c = &s->path.core;
    // A file name takes precedence over the outline; changes to the path are not looked at while
    // one is set.
    if (!wstring_is_empty(s->filename)) {
        if (s->shape_dirty) {
            s->shape_dirty = 0;
            shape_load_file(s, true);
        }
    } else if (c->dirty || s->shape_dirty) {
        // Flags are cleared before building, so a build that yields no mesh is not repeated at
        // each draw.
        c->dirty = 0;
        s->shape_dirty = 0;
        shape_build(s);
    }
    const mesh_set *shown = s->own ? s->own : s->cached;
    if (!shown) return;
    // A size of 0 means "use the native size". It is written into the object, so later draws find
    // a set size.
    if (o.width == 0) o.width = o.native_width;
    if (o.height == 0) o.height = o.native_height;
    const float nw = o.native_width, nh = o.native_height;
    // Rescaled points are drawn as they are.
    if (s->rescale_points) o.native_width = o.native_height = 0;
    render_queue_mesh_set_2d(object, shown, false);
    // Put back after queuing, because the zeros serve this one call only and other code, such as
    // shape_hit_test, needs the real size.
    o.native_width = nw;
    o.native_height = nh;
}

bool shape_hit_test(object_header *object, float x, float y)
{
    shape_object *s = shape_of(object);
    if (!s) return false;
    // Tests the mesh of the last build or load; changes marked dirty since then count only after
    // the next draw.
    mesh_set *shown = s->own ? s->own : s->cached;
    // Nothing drawn, nothing hit.
    if (!shown || shown->groups.empty()) return false;
    if (mesh_build_collision_model(shown, false) != 0) return true;
    const visobj_2d &o = s->path.base;
    float mx = x, my = y;
    if (!s->rescale_points && o.native_width > 0 && o.native_height > 0 && o.width > 0 && o.height > 0) {
        // Undoes the scaling done at drawing: with native width 50 shown at width 200, a local x
        // of 100 is 25 in the mesh. Rescaled points already are in local units.
        mx = x * o.native_width / o.width;
        my = y * o.native_height / o.height;
    }
    // The local point is the mouse ray through the flat mesh: straight along
    // z, and from either side, since 2D triangles face both ways.
    constexpr float DEPTH = 1e4f;
    // Starts at z -10000 and runs 20000 along z, so it crosses the flat mesh from one side to the
    // other.
    const vec3 origin = {mx, my, -DEPTH}, direction = {0, 0, 1};
    mesh_pick_hit hit;
    return mesh_ray_cast(shown, &origin, &direction, 2 * DEPTH, true, &hit);
}

void register_shape_classes()
{
    const int32_t SP = SHAPE_PROPERTY_TYPE_ID, S = SHAPE_TYPE_ID, R = TYPE_REAL32, U8 = TYPE_UINT8;
    register_class(SP, int32_t(sizeof(shape_property_node)), atom_intern_name("shape_property"), nullptr);
    set_parent_class(SP, TYPE_OBJECT);
    register_transient_property("stroke_width", SP, int32_t(offsetof(shape_property_node, stroke_width)), R,
                                nullptr, 0);

    register_class(S, int32_t(sizeof(shape_object)), atom_intern_name("shape"), shape_init);
    set_parent_class(S, PATH_2D_TYPE_ID);
    const setter_callback changed = shape_changed;
    register_property("filename", S, int32_t(offsetof(shape_object, filename)), TYPE_STRING,
                      shape_filename_changed, 0);
    register_property("filled", S, int32_t(offsetof(shape_object, filled)), TYPE_BOOL, changed, 0);
    register_property("fill_rule", S, int32_t(offsetof(shape_object, fill_rule)), U8, changed, 0);
    register_property("fill_color", S, int32_t(offsetof(shape_object, fill_color)), TYPE_COLOR, changed,
                      0xFFFFFFFFu);
    // An alias on the same field as fill_color. fill_alpha below shares the offset too but covers
    // only its first byte, the low byte on a little-endian machine, so a change to one shows in
    // the others.
    register_property("fill", S, int32_t(offsetof(shape_object, fill_color)), TYPE_COLOR, changed,
                      0xFFFFFFFFu);
    register_property("fill_alpha", S, int32_t(offsetof(shape_object, fill_color)), U8, changed, 255);
    register_property("fill_texture", S, int32_t(offsetof(shape_object, fill_texture)),
                      MATERIAL_TEXTURE_2D_TYPE_ID, changed, nullptr);
    register_property("texture", S, int32_t(offsetof(shape_object, fill_texture)),
                      MATERIAL_TEXTURE_2D_TYPE_ID, changed, nullptr);
    register_property("stroke_width", S, int32_t(offsetof(shape_object, stroke_width)), R, changed, 1);
    register_property("stroke_texture", S, int32_t(offsetof(shape_object, stroke_texture)),
                      MATERIAL_TEXTURE_2D_TYPE_ID, changed, nullptr);
    register_property("stroke_cap", S, int32_t(offsetof(shape_object, stroke_cap)), U8, changed, 0);
    register_property("stroke_join", S, int32_t(offsetof(shape_object, stroke_join)), U8, changed, 1);
    register_property("stroke_type", S, int32_t(offsetof(shape_object, stroke_type)), U8, changed, 0);
    register_property("miter_limit", S, int32_t(offsetof(shape_object, miter_limit)), R, changed, 10);
    register_property("mitre_limit", S, int32_t(offsetof(shape_object, miter_limit)), R, changed, 10);
    register_property("rescale_points", S, int32_t(offsetof(shape_object, rescale_points)), TYPE_BOOL,
                      changed, 0);
    // Transient and without a setter: shape_build computes the scales, and setting them does not
    // mark the shape dirty.
    register_transient_property("scale_x", S, int32_t(offsetof(shape_object, scale_x)), R, nullptr, 1);
    register_transient_property("scale_y", S, int32_t(offsetof(shape_object, scale_y)), R, nullptr, 1);
    register_property("outlines", S, int32_t(offsetof(shape_object, outlines)), TYPE_BOOL, changed, 0);
    register_property("outline_color", S, int32_t(offsetof(shape_object, outline_color)), TYPE_COLOR, changed,
                      0x000000FFu);
    register_property("outline_width", S, int32_t(offsetof(shape_object, outline_width)), R, changed, 1);
    register_property("dash_offset", S, int32_t(offsetof(shape_object, dash_offset)), R, changed, 0);

    const struct {
        const char *name;
        uint8_t value;
    } constants[] = {{"cap_butt", 0},           {"cap_round", 1},          {"cap_square", 2},
                     {"join_bevel", 0},         {"join_round", 1},         {"join_miter", 2},
                     {"join_mitre", 2},         {"join_none", 3},          {"type_stretch", 0},
                     {"type_chase", 1},         {"type_lead", 2},          {"type_repeat", 3},
                     {"type_repeat_whole", 4},  {"fill_rule_nonzero", 0},  {"fill_rule_odd", 1},
                     {"fill_rule_positive", 2}, {"fill_rule_negative", 3}, {"fill_rule_abs_geq_two", 4}};
    // Both spellings, join_miter and join_mitre, give 2. The values go unchanged into
    // stroke_request and shape_fill_path, so they must stay in step with what those expect.
    for (const auto &k : constants) register_constant(k.name, S, U8, k.value);

    register_method("edit_on", native_edit_on, 0, 1, S);
    register_method("edit_off", native_edit_off, 0, 1, S);
    register_method("dirty", native_dirty, 0, 1, S);
    register_method("dashes", native_dashes, 0, 2, S, type_make_array(R, 1));
    register_method("do_stroke_width", native_do_stroke_width, 0, 2, S, R);

    visobj_set_resize_hook(S, shape_resized);
    object_add_destroy_hook_for(SHAPE_TYPE_ID, shape_destroyed);
    object_add_clone_hook(S, shape_cloned);
    // The tessellator is made at the first fill, so that a script without
    // shapes never loads the GL libraries.
}
