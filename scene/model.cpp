// The model classes.
#include "scene/model.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/library/tween.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "render/material.h"
#include "render/scene.h"
#include "engine/library/vector_class.h"
#include "scene/animation.h"
#include "scene/mesh_util.h"

#include <cmath>
#include <cstddef>

namespace
{

// Returns 0 for null and for anything that is not a model, which is how the functions below reject
// wrong objects. The range test needs the four model type ids to stay consecutive, from
// MODEL_2D_TYPE_ID to MODEL_STATIC_3D_TYPE_ID.
int32_t model_kind(const object_header *o)
{
    if (!o || !o->cls) return 0;
    const int32_t t = base_builtin_type(o->cls->type_id) & TYPE_ELEMENT_MASK;
    return t >= MODEL_2D_TYPE_ID && t <= MODEL_STATIC_3D_TYPE_ID ? t : 0;
}

// Decides which object layout the casts use, so a kind sorted wrongly here would have its state
// read from the wrong offset.
bool model_is_2d(int32_t kind)
{
    return kind == MODEL_2D_TYPE_ID || kind == MODEL_STATIC_2D_TYPE_ID;
}
// Animated kinds draw a posed copy of the mesh and carry a rotation and scale; the static kinds
// draw the shared cached set directly.
bool model_is_animated(int32_t kind)
{
    return kind == MODEL_2D_TYPE_ID || kind == MODEL_3D_TYPE_ID;
}

// The 3D transform block: the object's own, or a camera-and-3D object's second.
visobj_3d_block *model_block(object_header *o, int32_t kind)
{
    // The kind must be the object's own model_kind, since it alone selects the cast.
    return model_is_2d(kind) ? &reinterpret_cast<model_2d_object *>(o)->base.t
                             : &reinterpret_cast<model_3d_object *>(o)->base.t;
}

bool model_has_name(const model_state *m)
{
    return m->filename && wstring_length(m->filename) > 0;
}

// The source set is needed to tell the copy's own arrays from the shared ones, so this must run
// while m->mesh is still the set the copy was cloned from.
void model_release_copy(model_state *m)
{
    if (m->copy) mesh_set_release_copy(m->mesh, m->copy);
    m->copy = nullptr;
}

// The array can be missing, already destroyed or replaced by something else, so it is checked
// before it is treated as an array.
void model_clear_materials(model_state *m)
{
    if (m->materials && object_is_live(m->materials) && array_is_array(m->materials))
        array_clear_contents(reinterpret_cast<array_object *>(m->materials));
}

// Makes one material object per material of the mesh, so that array element n stands for material
// index n, which is how model_material_object looks it up. Needs m->mesh set and the array cleared
// beforehand.
void model_fill_materials(model_state *m)
{
    if (!m->materials || !object_is_live(m->materials) || !array_is_array(m->materials)) return;
    auto *array = reinterpret_cast<array_object *>(m->materials);
    int64_t index = 0;
    for (const render_material &r : m->mesh->materials) {
        object_header *material = object_create(MATERIAL_TYPE_ID);
        if (!material) continue;
        material_from_render(material, &r);
        // Children of the ARRAY are freed with its contents.
        object_add_child(&array->header, material);
        if (uint64_t *slot = array_at_index(array->table, index++))
            *slot = uint64_t(reinterpret_cast<uintptr_t>(material));
    }
}

// The material object of a group: the ARRAY's element n, else the object's own.
object_header *model_material_object(const model_state *m, int32_t n, const visobj *v)
{
    // A negative index means the group names no material and goes straight to the object's own. An
    // element that is absent, null or no longer live falls back the same way.
    if (n >= 0 && m->materials && object_is_live(m->materials) && array_is_array(m->materials)) {
        auto *array = reinterpret_cast<array_object *>(m->materials);
        if (uint64_t *slot = array_get_index(array->table, n)) {
            auto *o = reinterpret_cast<object_header *>(uintptr_t(*slot));
            if (o && object_is_live(o)) return o;
        }
    }
    return v->material && object_is_live(v->material) ? v->material : nullptr;
}

render_material model_group_material(const model_state *m, const mesh_group *g, const visobj *v)
{
    const int32_t n = g->material_index;
    object_header *material = model_material_object(m, n, v);
    // A live material object takes precedence over the mesh's record. With 3 mesh materials, index
    // 1 and no object gives the mesh's second record, while index 5 and no object gives the lit,
    // depth-tested default.
    if (n < 0 || size_t(n) >= m->mesh->materials.size() || material) {
        render_material r = render_material_default;
        r.lighting = r.depth_test = r.depth_write = r.cull = r.normalize = 1;
        // The object's settings are written over the defaults, so the order of these two steps
        // matters.
        if (material) material_to_render(&r, material);
        return r;
    }
    return m->mesh->materials[size_t(n)];
}

// Object size over native size, when every native size is above 0.
mat4 model_size_matrix(const visobj_3d_block *t)
{
    mat4 s;
    mat4_identity(&s);
    // A width of 200 over a native width of 50 scales x by 4. If any native size is 0, as with a
    // completely flat mesh, none of the axes is scaled, which also avoids dividing by zero.
    if (t->native_width > 0 && t->native_height > 0 && t->native_depth > 0) {
        s.m[0] = t->width / t->native_width;
        s.m[5] = t->height / t->native_height;
        s.m[10] = t->depth / t->native_depth;
        s.identity = 0;
    }
    return s;
}

// scale_xyz after rotate_xyz, for the animated classes.
mat4 model_pre_matrix(const model_state *m)
{
    // Rotation acts on the vertices first, so the scale works along the model's axes after the
    // turn: with a quarter turn about z, an x scale of 2 stretches what was the mesh's y extent.
    mat4 rotation, scale, out;
    quat_to_mat4(&m->rotation, &rotation);
    mat4_identity(&scale);
    scale.m[0] = m->scale.x;
    scale.m[5] = m->scale.y;
    scale.m[10] = m->scale.z;
    scale.identity = 0;
    mat4_multiply(&scale, &out, &rotation);
    return out;
}

// Where the model's vertices are drawn from its world matrix: the size
// matrix (not for model_2d, drawn at native size) and the pre-matrix.
mat4 model_local_matrix(const model_state *m, int32_t kind, const visobj_3d_block *t)
{
    // Both model_render and model_hit_test take their matrix from here, which keeps the pick ray
    // in step with what is drawn. The pre-matrix acts on the vertices before the size matrix.
    mat4 size;
    if (kind == MODEL_2D_TYPE_ID)
        mat4_identity(&size);
    else
        size = model_size_matrix(t);
    if (!model_is_animated(kind)) return size;
    mat4 pre = model_pre_matrix(m), out;
    mat4_multiply(&size, &out, &pre);
    return out;
}

// Native sizes of 0 make model_size_matrix return the identity, which is how a model without a
// mesh is marked.
void model_set_native(visobj_3d_block *t, float w, float h, float d)
{
    t->native_width = w;
    t->native_height = h;
    t->native_depth = d;
}

void model_filename_set(object_header *object)
{
    model_state *m = model_state_of(object);
    if (!m) return;
    // Setting the name again tries a file that failed before.
    if (model_has_name(m)) {
        // Mesh and motion are loaded from the same file name, so both failure records are cleared.
        // This is done here and not in model_filename_changed, because that also runs on every
        // draw and would retry a broken file each frame.
        const int32_t name = atom_intern(m->filename);
        mesh_load_forget_failure(name);
        motion_load_forget_failure(name);
    }
    model_filename_changed(object);
}

// The vector bone_position returns, one per class kind (2D, 3D).
object_header *model_bone_vector[2];

// Registered for vectors as well as models. A dying bone vector is dropped from its slot so that
// it is not handed out again; for a vector, model_state_of then gives null and the function ends.
void model_destroyed(object_header *object)
{
    for (object_header *&v : model_bone_vector)
        if (v == object) v = nullptr;
    model_state *m = model_state_of(object);
    if (!m) return;
    // The copy goes before the mesh pointer is cleared, because releasing it needs the source. The
    // mesh itself is only forgotten, since the cache owns it.
    model_release_copy(m);
    m->mesh = nullptr;
}

void model_init(object_header *object)
{
    const int32_t kind = model_kind(object);
    model_state *m = model_state_of(object);
    if (!m) return;
    visobj_hooks &hooks = reinterpret_cast<visobj *>(object)->hooks;
    // Hooks that are already set are kept; only empty ones get the model versions.
    if (!hooks.render_hook) hooks.render_hook = model_render;
    if (!hooks.hit_test_hook) hooks.hit_test_hook = model_hit_test;
    if (model_is_animated(kind)) {
        // The identity rotation and a scale of 1 leave the mesh unchanged; a scale of 0 would
        // collapse it to a point.
        m->rotation = {0, 0, 0, 1};
        m->scale = {1, 1, 1};
    }
}

// Gives null when the popped object is no model; callers pop their arguments first, so the stack
// is balanced either way.
model_state *model_pop_self()
{
    return model_state_of(vm_pop_object());
}

void model_native_rotate_xyz()
{
    // Arguments come off the stack in reverse, z first and the object last.
    const float z = vm_pop_real32(), y = vm_pop_real32(), x = vm_pop_real32();
    if (model_state *m = model_pop_self()) {
        // Scripts pass degrees, quat_from_euler takes radians: 90 becomes about 1.5708.
        const double k = 3.14159265358979323846 / 180.0;
        quat_from_euler(&m->rotation, x * k, y * k, z * k);
    }
}

void model_native_scale_xyz()
{
    const float z = vm_pop_real32(), y = vm_pop_real32(), x = vm_pop_real32();
    // Replaces the earlier scale; calls do not multiply up.
    if (model_state *m = model_pop_self()) m->scale = {x, y, z};
}

void model_native_sub_divide()
{
    vm_pop_object();
}

// The shared set changes for every model of the same file.
void model_warn_shared()
{
    log_printf("warn: This effects all models sharing this cached resource\n");
}

// The normals are computed again from the positions with reversed faces, not negated, so a second
// call gives the same result as the first. They are written to the cached set, hence the warning.
void model_native_flip_normals()
{
    model_state *m = model_pop_self();
    if (!m) return;
    if (m->mesh) mesh_compute_smooth_normals(m->mesh, true);
    model_warn_shared();
}

// Changes the cached vertices in place. Unlike flip_normals this toggles: a second call, even from
// another model of the same file, puts the coordinates back.
void model_native_flip_u()
{
    model_state *m = model_pop_self();
    if (!m) return;
    if (m->mesh) mesh_flip_uv(m->mesh, true, false);
    model_warn_shared();
}

void model_native_flip_v()
{
    model_state *m = model_pop_self();
    if (!m) return;
    if (m->mesh) mesh_flip_uv(m->mesh, false, true);
    model_warn_shared();
}

int32_t model_time_atom()
{
    // The name is interned on the first call and reused, so play and stop address the same tween.
    static int32_t atom = atom_intern_name("time");
    return atom;
}

void model_native_play()
{
    object_header *o = vm_pop_object();
    model_state *m = model_state_of(o);
    if (!m) return;
    // A tween still running is cancelled first so that two do not drive the time at once. The
    // target is relative to the current time, so playing goes on from where it stood: 10,000,000
    // ms for 333,333.34 units is 30 ms per unit.
    tween_cancel(o, model_time_atom());
    // About one unit of time every 30 ms for a long while.
    tween_start_real_by_name(o, model_time_atom(), m->time + 333333.34375f, vm_clock() + 10000000u,
                             TWEEN_MODE_INTERPOLATE);
}

void model_native_rewind()
{
    if (model_state *m = model_pop_self()) m->time = 0;
}

// Only the tween ends; the time keeps its value, so a later play continues from there, while
// rewind is what sets it to 0.
void model_native_stop()
{
    object_header *o = vm_pop_object();
    if (model_state_of(o)) tween_cancel(o, model_time_atom());
}

// The motion a model poses: the animation object's (with its loop flag)
// when one is set, else the file's own (with flags).
motion *model_current_motion(model_state *m, motion *own, uint32_t *flags)
{
    // An animation object takes over completely: its loop flag replaces the caller's flags, and
    // its motion is returned even when null, without falling back to the file's own.
    if (animation_object *a = animation_of(m->animation)) {
        *flags = a->loop_flag;
        return a->m;
    }
    return own;
}

void model_native_bone_position()
{
    vm_string_arg name = vm_pop_string();
    object_header *self = vm_pop_object();
    model_state *m = model_state_of(self);
    // A reference to the shared slot, so a vector created below is kept for the next call. Every
    // call of the same kind returns the same object with new values; a script that needs two
    // positions must copy the first.
    object_header *&slot = model_bone_vector[model_is_2d(model_kind(self)) ? 0 : 1];
    if (!slot || !object_is_live(slot)) slot = object_create(VECTOR_TYPE_ID);
    auto *v = reinterpret_cast<vector_object *>(slot);
    if (v) v->value = {0, 0, 0};
    if (v && m && name) {
        uint32_t flags = 0;
        motion *own = model_has_name(m) ? motion_load(wstring_chars(m->filename)) : nullptr;
        motion *mo = model_current_motion(m, own, &flags);
        // The file's own motion is evaluated here without any flags.
        if (mo == own) flags = 0;
        if (mo) {
            motion_evaluate(mo, m->time, flags);
            // Bone names are kept lower-case: the name is matched as given.
            if (const motion_channel *c = motion_find_channel(mo, atom_intern(name)))
                v->value = {c->world.m[12], c->world.m[13], c->world.m[14]};
        }
    }
    // Pushed on every path because the method is registered as returning a vector; a wrong object,
    // an unknown bone or a missing motion gives (0, 0, 0).
    vm_push_object(slot);
}

// Poses the copy for this frame (the pre-matrix is applied when drawing,
// in model space, so it turns and scales the posed model as a whole).
void model_animate(model_state *m, int32_t kind)
{
    // Skinning writes into the copy and never into the shared mesh, so without a copy there is
    // nothing to pose.
    if (!m->copy) return;
    motion *own = motion_load(wstring_chars(m->filename));
    uint32_t flags = m->looping ? uint32_t(MOTION_LOOP) : 0u;
    motion *current = model_current_motion(m, own, &flags);
    if (current) motion_evaluate(current, m->time, flags);
    mat4 s;
    mat4_identity(&s);
    if (kind == MODEL_2D_TYPE_ID) {
        // Skinning is skipped while neither the motion nor the time has changed.
        // model_filename_changed resets both remembered values, otherwise a fresh copy could stay
        // unposed.
        if (current == m->last_motion && m->time == m->last_time) return;
        m->last_motion = current;
        m->last_time = m->time;
        mesh_skin(m->mesh, own, m->copy, current, &s, false, false);
        return;
    }
    // Notes the model time at which the motion changed; the blend below is measured from it, in
    // units of model time and not of the clock.
    if (current && current != m->seen_motion) {
        m->seen_motion = current;
        m->switch_time = m->time;
    }
    // A private motion of an animation object may be gone since.
    if (m->previous_motion && !motion_is_live(m->previous_motion)) m->previous_motion = nullptr;
    // Blending needs an earlier motion that differs from the current one, so the first motion of a
    // model starts at once.
    if (m->previous_motion && m->previous_motion != current && m->blend_duration > 0) {
        // With a blend duration of 10, a switch at time 50 and the time now 54, a is 0.4: the new
        // motion weighs 0.4 and the old one 0.6. The absolute value lets it work when time runs
        // backwards too.
        const float a = std::fabs(m->switch_time - m->time) / m->blend_duration;
        if (a < 1) {
            motion_blend(current, m->previous_motion, a, 1 - a);
            mesh_skin(m->mesh, own, m->copy, current, &s, m->need_tangents, m->need_binormals);
            return;
        }
    }
    mesh_skin(m->mesh, own, m->copy, current, &s, m->need_tangents, m->need_binormals);
    // Reached only when no blend is in progress. The return above skips it on purpose of the
    // blend: previous_motion must stay the old motion until a reaches 1.
    m->previous_motion = current;
}

} // namespace

model_state *model_state_of(object_header *object)
{
    const int32_t kind = model_kind(object);
    if (!kind) return nullptr;
    return model_is_2d(kind) ? &reinterpret_cast<model_2d_object *>(object)->m
                             : &reinterpret_cast<model_3d_object *>(object)->m;
}

// Brings the mesh, copy, materials and native size in line with the file name. The setter calls
// it, and so does each draw, so the usual case of an unchanged set must leave early and touch
// nothing.
void model_filename_changed(object_header *object)
{
    const int32_t kind = model_kind(object);
    model_state *m = model_state_of(object);
    if (!m) return;
    visobj_3d_block *t = model_block(object, kind);
    if (!model_has_name(m)) {
        model_set_native(t, 0, 0, 0);
        model_release_copy(m);
        m->mesh = nullptr;
        return;
    }
    mesh_set *set = mesh_load(wstring_chars(m->filename));
    if (set && set == m->mesh) return;
    // There was no mesh before and the load gave none, so no copy or materials need to be dropped.
    if (!set && !m->mesh) {
        model_set_native(t, 0, 0, 0);
        return;
    }
    // The order matters: the copy is released against the old mesh, and only then is the pointer
    // replaced. This also happens when the new file fails to load, so the old model disappears.
    model_release_copy(m);
    model_clear_materials(m);
    m->mesh = set;
    if (!set) {
        model_set_native(t, 0, 0, 0);
        return;
    }
    model_set_native(t, set->width, set->height, set->depth);
    // Only sizes still at 0 take the native value: with width 100 set and a native size of 50 x 20
    // x 10, the model becomes 100 x 20 x 10. Sizes once filled stay, so a later file is scaled to
    // them.
    if (t->width == 0) t->width = t->native_width;
    if (t->height == 0) t->height = t->native_height;
    if (t->depth == 0) t->depth = t->native_depth;
    if (model_is_animated(kind)) {
        m->copy = mesh_set_clone(set);
        m->last_motion = nullptr;
        // A time of -1 does not match a model at time 0, so model_animate poses the new copy on
        // the next draw even when there is no motion.
        m->last_time = -1.0f;
    }
    // Runs last because it reads the new m->mesh and expects the array cleared above.
    model_fill_materials(m);
}

void model_render(object_header *object)
{
    const int32_t kind = model_kind(object);
    model_state *m = model_state_of(object);
    if (!m) return;
    visobj_3d_block *t = model_block(object, kind);
    if (!model_has_name(m)) {
        model_set_native(t, 0, 0, 0);
        return;
    }
    // Checked before each draw, so the copy and mesh used below belong to the current file name.
    model_filename_changed(object);
    const mesh_set *drawn = model_is_animated(kind) ? m->copy : m->mesh;
    if (!m->mesh || !drawn || !render_list_3d) return;
    // The copy must be posed before its groups are queued below.
    if (model_is_animated(kind)) model_animate(m, kind);
    const visobj *v = reinterpret_cast<const visobj *>(object);
    const mat4 local = model_local_matrix(m, kind, t);
    mat4 world;
    mat4_multiply(&v->world, &world, &local);
    shader_runtime_record *shader = visobj_prepared_shader(object);
    // Group i of the copy corresponds to group i of the source, whose material index is the one
    // used. Both counts bound the loop so that neither list is read past its end.
    for (size_t i = 0; i < drawn->groups.size() && i < m->mesh->groups.size(); i++) {
        draw_item item{};
        item.world = world;
        item.tint = v->effective_tint;
        item.blend_mode = v->blend_mode;
        item.material = model_group_material(m, m->mesh->groups[i], v);
        // For animated models smoothing and culling come from the model and override whatever the
        // material says; model_2d draws both sides. Static models keep the material's values.
        if (kind == MODEL_3D_TYPE_ID) {
            item.material.smooth = m->is_smoothed;
            item.material.cull = m->cull_backfaces;
        } else if (kind == MODEL_2D_TYPE_ID) {
            item.material.smooth = m->is_smoothed;
            item.material.cull = 0;
        }
        item.shader = shader;
        item.mesh = drawn->groups[i];
        // Models of the 2D kinds go on the 3D list as well.
        render_queue_item(render_list_3d, &item);
    }
}

bool model_hit_test(object_header *object, float x, float y)
{
    const int32_t kind = model_kind(object);
    model_state *m = model_state_of(object);
    if (!m) return false;
    mesh_set *set = model_is_animated(kind) ? m->copy : m->mesh;
    if (!m->mesh || !set) return false;
    // Animated copies are refitted because posing moves their vertices; a static set is built
    // once. If no collision data can be built, the model counts as hit anywhere the test is asked.
    if (mesh_build_collision_model(set, model_is_animated(kind)) != 0) return true;
    const visobj *v = reinterpret_cast<const visobj *>(object);
    // Back from the local point mouse routing gives to the window point.
    mat4 placement;
    // View times world takes the local point to the window position that mesh_ray_pick expects.
    mat4_multiply(&v->view, &placement, &v->world);
    vec3 window = {x, y, 0};
    mat4_transform_point(&placement, &window);
    // The ray goes through the model as it is drawn: its 3D model-view
    // with the size and pre-matrices.
    mat4 model_view, mv;
    // The 2D kinds are placed by their own screen matrix, the 3D kinds by view times world. Using
    // the wrong one would send the ray past the drawn model.
    if (model_is_2d(kind))
        model_view = reinterpret_cast<model_2d_object *>(object)->base.base.screen;
    else
        mat4_multiply(&v->view, &model_view, &v->world);
    const mat4 local = model_local_matrix(m, kind, model_block(object, kind));
    mat4_multiply(&model_view, &mv, &local);
    return mesh_ray_pick(set, &v->projection, &mv, window.x, window.y);
}

void register_model_classes()
{
    struct kind {
        int32_t id, parent;
        const char *names[3];
        int32_t size, state;
    };
    // The model state sits at a different offset in the two object layouts, so each class entry
    // carries its own.
    const int32_t s3 = int32_t(offsetof(model_3d_object, m)), s2 = int32_t(offsetof(model_2d_object, m));
    const kind kinds[] = {
        {MODEL_2D_TYPE_ID, VISOBJ_CAMERA_AND_3D_TYPE_ID, {"model_2d"}, int32_t(sizeof(model_2d_object)), s2},
        {MODEL_3D_TYPE_ID,
         VISOBJ_3D_TYPE_ID,
         {"model_3d", "mesh", "model"},
         int32_t(sizeof(model_3d_object)),
         s3},
        {MODEL_STATIC_2D_TYPE_ID,
         VISOBJ_CAMERA_AND_3D_TYPE_ID,
         {"model_static_2d"},
         int32_t(sizeof(model_2d_object)),
         s2},
        {MODEL_STATIC_3D_TYPE_ID,
         VISOBJ_3D_TYPE_ID,
         {"model_static_3d"},
         int32_t(sizeof(model_3d_object)),
         s3},
    };
    for (const kind &k : kinds) {
        // Unused name entries are null and skipped. The 3D model is registered under three names
        // with one type id, so they all denote the same class.
        for (const char *name : k.names)
            if (name) register_class(k.id, k.size, atom_intern_name(name), model_init);
        set_parent_class(k.id, k.parent);
        // Property offsets count from the start of the object: with the state at 400 and a field
        // 24 bytes into it, the property lies at 424.
        auto at = [&](size_t field) { return int32_t(size_t(k.state) + field); };
        register_property("filename", k.id, at(offsetof(model_state, filename)), TYPE_STRING,
                          model_filename_set, nullptr);
        register_transient_property("materials", k.id, at(offsetof(model_state, materials)),
                                    type_make_array(MATERIAL_TYPE_ID, 1), nullptr, nullptr);
        // Static kinds stop here; with only a file name and materials they have no time, pose or
        // methods.
        if (!model_is_animated(k.id)) continue;
        register_property("animation", k.id, at(offsetof(model_state, animation)), TYPE_OBJECT, nullptr,
                          nullptr);
        register_property("time", k.id, at(offsetof(model_state, time)), TYPE_REAL32, nullptr, 0.0);
        register_property("is_smoothed", k.id, at(offsetof(model_state, is_smoothed)), TYPE_BOOL, nullptr, 1);
        register_property("looping", k.id, at(offsetof(model_state, looping)), TYPE_BOOL, nullptr, 0);
        // The argument count includes the object itself, so three numbers are registered as 4,
        // matching the four pops in the native function.
        register_method("rotate_xyz", model_native_rotate_xyz, 0, 4, k.id, TYPE_REAL32, TYPE_REAL32,
                        TYPE_REAL32);
        register_method("scale_xyz", model_native_scale_xyz, 0, 4, k.id, TYPE_REAL32, TYPE_REAL32,
                        TYPE_REAL32);
        register_method("sub_divide", model_native_sub_divide, 0, 1, k.id);
        register_method("bone_position", model_native_bone_position, 1, VECTOR_TYPE_ID, 2, k.id, TYPE_STRING);
        // Blending and the flip methods exist only for model_3d, while play, rewind and stop exist
        // only for model_2d.
        if (k.id == MODEL_3D_TYPE_ID) {
            register_property("need_tangents", k.id, at(offsetof(model_state, need_tangents)), TYPE_BOOL,
                              nullptr, 0);
            register_property("need_binormals", k.id, at(offsetof(model_state, need_binormals)), TYPE_BOOL,
                              nullptr, 0);
            register_property("cull_backfaces", k.id, at(offsetof(model_state, cull_backfaces)), TYPE_BOOL,
                              nullptr, 1);
            register_property("blend_duration", k.id, at(offsetof(model_state, blend_duration)), TYPE_REAL32,
                              nullptr, 0.0);
            register_method("flip_normals", model_native_flip_normals, 0, 1, k.id);
            register_method("flip_u", model_native_flip_u, 0, 1, k.id);
            register_method("flip_v", model_native_flip_v, 0, 1, k.id);
        } else {
            register_method("play", model_native_play, 0, 1, k.id);
            register_method("rewind", model_native_rewind, 0, 1, k.id);
            register_method("stop", model_native_stop, 0, 1, k.id);
        }
    }
    // The shared bone vectors, and models.
    object_add_destroy_hook_for(VECTOR_TYPE_ID, model_destroyed);
    // Steps through the ids by number, so like model_kind it needs the four to be consecutive.
    for (int32_t id = MODEL_2D_TYPE_ID; id <= MODEL_STATIC_3D_TYPE_ID; id++)
        object_add_destroy_hook_for(id, model_destroyed);
}
