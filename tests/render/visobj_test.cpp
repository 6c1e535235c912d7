// The hidden visual base classes: their registration (parents, flags,
// properties with defaults, aliases and setters, methods), the coordinate
// methods after a scene walk, the shared result vectors and ARRAY, the box
// queries and pos_align on a drawn scene, sibling order, the 3D motion and
// arcball methods, the vertex clip through a camera walk, the size hooks and
// the natives' answers for a missing or wrong self.
#include "render/visobj.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/mouse_route.h"
#include "engine/machine/types.h"
#include "engine/library/vector_class.h"
#include "engine/machine/vm.h"
#include "host/window.h"
#include "render/context.h"
#include "render/image.h"
#include "render/material.h"
#include "render/scene.h"
#include "render/shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/vm_asm.h"

namespace
{

// The window, the client area, the viewport and the test camera all use this one size, so the
// middle of the window in the projection test is 320, 240.
constexpr int32_t WIDTH = 640, HEIGHT = 480;

// The overloads let call() push its arguments by their C++ type alone. The type of a literal
// therefore decides what lands on the machine stack: 0 pushes an int32, 0.0f a real32, and a wrong
// literal shifts every argument after it.
void push(float v)
{
    vm_push_real32(v);
}
void push(double v)
{
    // Double literals are narrowed, because the natives called here take real32 and pushing eight
    // bytes would misplace the rest of the arguments.
    vm_push_real32(float(v));
}
void push(int v)
{
    vm_push_int32(v);
}
void push(object_header *v)
{
    vm_push_object(v);
}
// Inside a parameter pack a literal nullptr keeps the type std::nullptr_t, so this overload takes
// it and pushes a null object.
void push(std::nullptr_t)
{
    vm_push_object(nullptr);
}

// Goes through void* so that one helper serves all the record types. This holds only for records
// that begin with their object_header.
object_header *header(void *o)
{
    return static_cast<object_header *>(o);
}

// Registers a class at run time and hangs it under the parent. The parent must already be
// registered, since the new class takes its inherited flags from it at that moment.
class_record *probe_class(const char *name, int32_t parent)
{
    class_record *c = class_new_dynamic(atom_intern_name(name));
    set_parent_class(c->type_id, parent);
    return c;
}

// The recorders are at file scope because hooks, event handlers and the capture callback are plain
// function pointers with no context argument. A test clears the list it uses before it starts
// counting.
std::vector<object_header *> resize_calls;
void record_resize(object_header *o)
{
    resize_calls.push_back(o);
}
std::vector<object_header *> resize_events;
void record_resize_event()
{
    object_header *o;
    // The handler's object argument lies four bytes above the stack pointer, so the four bytes on
    // top are skipped. It is read in place, not popped, and by memcpy because an eight-byte
    // pointer at that offset need not be aligned.
    memcpy(&o, reinterpret_cast<const void *>(uintptr_t(vm_state.registers[VM_R_SP] + 4)), sizeof o);
    resize_events.push_back(o);
}
std::vector<bool> window_captures;
void record_capture(bool capture)
{
    window_captures.push_back(capture);
}

// Shared fixture. Classes, the window record and the program buffer last for the whole suite,
// while the machine, the renderer and the scene are built anew for each test. Tests create objects
// with make() or box(), walk the tree, then call natives through the machine stack.
class Visobj : public ::testing::Test
{
  protected:
    // VisobjQueries inherits this function, and the framework runs it once per suite, so in a full
    // run everything here is executed twice in one process.
    static void SetUpTestSuite()
    {
        events_init();
        register_all_classes();
        window_record *w = window_state_new();
        w->width = WIDTH;
        w->height = HEIGHT;
        // The base classes are hidden, so the tests instantiate these thin subclasses instead.
        // They come after register_all_classes because their parents have to exist by then.
        probe_3d = probe_class("visobj_probe_3d", VISOBJ_3D_TYPE_ID);
        probe_camera = probe_class("visobj_probe_camera", VISOBJ_CAMERA_TYPE_ID);
        probe_camera_3d = probe_class("visobj_probe_camera_3d", VISOBJ_CAMERA_AND_3D_TYPE_ID);
        program = buffer_new();
    }
    static void TearDownTestSuite() { window_state_free(); }

    // The order matters: the machine is reset before it is given its program, and the renderer is
    // up before its size, viewport and scene are set. The closing dispatch runs events that are
    // already pending, so that they do not fire in the middle of a test.
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(program);
        vm_state.program_started = true;
        render_init();
        render_set_client_size(WIDTH, HEIGHT);
        render_set_viewport(0, 0, WIDTH, HEIGHT);
        render_scene_init();
        events_dispatch();
    }
    void TearDown() override
    {
        // Checked after each test, so a native that leaves the machine stack in a fault state
        // fails the test even where the test looks only at results.
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
        // Objects go in reverse order of creation, so children are freed before the parent they
        // were added to. The scene and the renderer are torn down only after the frees and the
        // events have been dealt with.
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
        events_dispatch();
        render_scene_free();
        render_free();
    }

    // Creates an object and records it in made for TearDown. A test that frees such an object
    // itself must first take it out of made, or it would be freed twice. Children are appended, so
    // creation order is also drawing order and the last one made is top-most.
    object_header *make(int32_t type, object_header *parent = nullptr, const char *name = nullptr)
    {
        object_header *o = object_create(type);
        EXPECT_NE(o, nullptr) << type;
        if (parent) object_add_child(parent, o);
        if (name) o->name = atom_intern_name(name);
        made.push_back(o);
        return o;
    }
    // Uses a group as a plain 2D box. The fields are written directly, which bypasses the property
    // setters, so no resize hook runs. The bounds are not computed here either: a walk has to
    // follow before the box can be queried.
    visobj_2d *box(object_header *parent, const char *name, float x, float y, float w, float h)
    {
        auto *g = reinterpret_cast<visobj_2d *>(make(GROUP_TYPE_ID, parent, name));
        g->x = x;
        g->y = y;
        g->width = w;
        g->height = h;
        return g;
    }
    // The object has no parent. A walk reaches it only through the world field of a camera.
    visobj_3d *object_3d() { return reinterpret_cast<visobj_3d *>(make(probe_3d->type_id)); }

    // Calls the method as the machine would: self, then the arguments.
    template <typename... A>
    static void call(int32_t type, object_header *self, const char *method, A... args)
    {
        // The lookup uses the given type, not the class of self, so tests can call a 2D method on
        // a 3D object or on null. The function returns void because the ASSERT macros leave it
        // with a bare return; a method's result is still on the stack afterwards, for the caller
        // to pop.
        method_descriptor *m = find_method(atom_intern_name(method), type);
        ASSERT_NE(m, nullptr) << method;
        ASSERT_NE(m->native, nullptr) << method;
        // A global function has self_type 0 and gets no self, so whatever the caller passed as
        // self is ignored. The fold over the comma operator then pushes the arguments strictly
        // from left to right.
        if (m->self_type != 0) vm_push_object(self);
        (push(args), ...);
        m->native();
    }
    template <typename... A>
    static vector_object *vector_call(int32_t type, object_header *self, const char *method, A... args)
    {
        // The popped vector belongs to the method, and its next call overwrites it. Callers who
        // need two results of one method at the same time must copy value rather than keep the
        // pointer.
        call(type, self, method, args...);
        object_header *o = vm_pop_object();
        EXPECT_TRUE(object_is_live(o)) << method;
        EXPECT_EQ(o ? o->type_id : 0, VECTOR_TYPE_ID) << method;
        return reinterpret_cast<vector_object *>(o);
    }
    // The names of the query's result in order.
    template <typename... A>
    static std::vector<std::string> query(object_header *self, const char *method, A... args)
    {
        call(VISOBJ_2D_TYPE_ID, self, method, args...);
        // The ARRAY is shared between queries, so the names are copied out at once and the caller
        // can compare results of several queries.
        auto *a = reinterpret_cast<array_object *>(vm_pop_object());
        std::vector<std::string> names;
        EXPECT_TRUE(a && array_is_array(&a->header)) << method;
        if (!a) return names;
        int32_t n = array_count(a->table);
        for (int32_t i = 0; i < n; i++) {
            uint64_t *slot = array_get_index(a->table, i);
            // Slots hold object pointers as 64-bit integers. An empty slot or a null object
            // becomes "?", so it turns up as a mismatch in the comparison instead of ending the
            // run.
            auto *o = slot ? reinterpret_cast<object_header *>(uintptr_t(*slot)) : nullptr;
            names.push_back(o ? wstring_to_utf8(atom_text(o->name)) : "?");
        }
        return names;
    }
    static std::vector<std::string> children(object_header *parent)
    {
        std::vector<std::string> names;
        // A parent that has never had a child may have no list at all, hence the null check before
        // the first node. The names come out from back to front.
        for (list_node *n = parent->children ? parent->children->first : nullptr; n; n = n->next)
            names.push_back(wstring_to_utf8(atom_text(static_cast<object_header *>(n->item)->name)));
        return names;
    }
    // Queries, coordinate methods and bounds all read what the last walk left behind, so a test
    // has to walk again after it adds boxes or changes transforms.
    void walk(object_header *root) { render_scene_current_viewport(root, false); }

    static class_record *probe_3d, *probe_camera, *probe_camera_3d;
    static byte_buffer *program;
    std::vector<object_header *> made;
};

class_record *Visobj::probe_3d, *Visobj::probe_camera, *Visobj::probe_camera_3d;
byte_buffer *Visobj::program;

// The default tolerance of a thousandth absorbs the rounding of real32 sines and matrix products.
// The what text identifies the table row in a failure.
void expect_vec(const vec3 &v, float x, float y, float z, const std::string &what, float eps = 1e-3f)
{
    EXPECT_NEAR(v.x, x, eps) << what;
    EXPECT_NEAR(v.y, y, eps) << what;
    EXPECT_NEAR(v.z, z, eps) << what;
}

TEST_F(Visobj, ClassesAreHiddenWithTheirParentsSizesAndFlags)
{
    // One row per base class. The size must equal that of the C++ record, since the natives
    // overlay that record on the object's memory.
    const struct {
        int32_t type, parent;
        size_t size;
        const char *name;
        uint32_t subclass_flags; // of a class derived from it
    } rows[] = {
        {VISOBJ_TYPE_ID, TYPE_OBJECT, sizeof(visobj), "VISOBJ", CLASS_VISOBJ},
        {VISOBJ_2D_TYPE_ID, VISOBJ_TYPE_ID, sizeof(visobj_2d), "VISOBJ_2D", CLASS_VISOBJ | CLASS_VISOBJ_2D},
        {VISOBJ_3D_TYPE_ID, VISOBJ_TYPE_ID, sizeof(visobj_3d), "VISOBJ_3D", CLASS_VISOBJ | CLASS_VISOBJ_3D},
        {VISOBJ_CAMERA_TYPE_ID, VISOBJ_2D_TYPE_ID, sizeof(visobj_camera), "VISOBJ_CAMERA",
         CLASS_VISOBJ | CLASS_VISOBJ_2D | CLASS_VISOBJ_CAMERA},
        {VISOBJ_CAMERA_AND_3D_TYPE_ID, VISOBJ_CAMERA_TYPE_ID, sizeof(visobj_camera_3d),
         "VISOBJ_CAMERA_AND_3D",
         CLASS_VISOBJ | CLASS_VISOBJ_2D | CLASS_VISOBJ_CAMERA | CLASS_VISOBJ_CAMERA_AND_3D},
    };
    // Masks the comparison to the five visual flags, so that other flags a new class may carry do
    // not matter here.
    const uint32_t all =
        CLASS_VISOBJ | CLASS_VISOBJ_2D | CLASS_VISOBJ_3D | CLASS_VISOBJ_CAMERA | CLASS_VISOBJ_CAMERA_AND_3D;
    for (const auto &r : rows) {
        class_record *c = find_class(r.type);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_TRUE(c->flags & CLASS_HIDDEN) << r.name;
        EXPECT_EQ(c->instance_size, int32_t(r.size)) << r.name;
        ASSERT_NE(c->parent, nullptr) << r.name;
        EXPECT_EQ(c->parent->type_id, r.parent) << r.name;
        EXPECT_EQ(c->init, nullptr) << r.name;
        // The flag argument of the lookup decides whether hidden classes count: with false the
        // name must be unknown, with true it must give this very class.
        EXPECT_EQ(find_class_by_name(atom_intern_name(r.name), false), nullptr) << r.name;
        EXPECT_EQ(find_class_by_name(atom_intern_name(r.name), true), c) << r.name;
        // The visual flags are tested on a derived class because they tell what a class descends
        // from. A subclass of VISOBJ_CAMERA, for instance, must carry the VISOBJ, VISOBJ_2D and
        // VISOBJ_CAMERA flags together.
        class_record *sub = probe_class((std::string("visobj_sub_") + r.name).c_str(), r.type);
        EXPECT_EQ(sub->flags & all, r.subclass_flags) << r.name;
    }
    // The scene classes derive from them.
    EXPECT_TRUE(object_is_visobj_2d(make(GROUP_TYPE_ID)));
    EXPECT_TRUE(object_is_visobj_3d(make(probe_3d->type_id)));
    EXPECT_TRUE(object_is_camera_and_3d(make(probe_camera_3d->type_id)));
}

TEST_F(Visobj, PropertiesHaveTheirTypesDefaultsSettersAndTransience)
{
    // Setters are compared by address. Writing width or height must go through the function that
    // runs the size hooks, scale goes to the plain resized mark, and position, angle, origin and
    // skew go to the moved mark.
    const setter_callback moved = mark_object_moved, resized = mark_object_resized,
                          width = visobj_2d_set_width;
    const int32_t F = TYPE_REAL32, B = TYPE_BOOL, U8 = TYPE_UINT8, O = TYPE_OBJECT;
    // Property offsets count from the start of the object. For a field of the 3D block the
    // expected offset is the place of the block plus the place of the field in it, and the block
    // sits at a different place in the two classes.
    const size_t t3 = offsetof(visobj_3d, t), t33 = offsetof(visobj_camera_3d, t);
    using T = visobj_3d_block;
    using C = visobj_camera;
    // Rows with the same offset are aliases: fov is field_of_view, clip_shape is clip_object.
    // Beware of look_at: as a property it names the world object, while look_at_z is a float of
    // the separate look_at vector.
    const struct row {
        int32_t owner;
        const char *name;
        size_t offset;
        int32_t type;
        // A double holds both kinds of default exactly: any real32 value and the full 32-bit tint
        // 4294967295, which a float would round.
        double value;
        setter_callback setter;
        bool transient;
    } rows[] = {
        {VISOBJ_TYPE_ID, "visible", offsetof(visobj, visible), B, 1, nullptr, false},
        {VISOBJ_TYPE_ID, "culled", offsetof(visobj, culled), B, 0, nullptr, true},
        {VISOBJ_TYPE_ID, "tint", offsetof(visobj, tint), TYPE_COLOR, 4294967295.0, nullptr, false},
        {VISOBJ_TYPE_ID, "tint_alpha", offsetof(visobj, tint), U8, 255, nullptr, false},
        {VISOBJ_TYPE_ID, "blendmode", offsetof(visobj, blend_mode), U8, 1, nullptr, false},
        {VISOBJ_TYPE_ID, "alpha", offsetof(visobj, tint), U8, 255, nullptr, false},
        {VISOBJ_TYPE_ID, "material", offsetof(visobj, material), MATERIAL_TYPE_ID, 0, nullptr, false},
        {VISOBJ_TYPE_ID, "shader", offsetof(visobj, shader), SHADER_TYPE_ID, 0, nullptr, false},
        {VISOBJ_2D_TYPE_ID, "width", offsetof(visobj_2d, width), F, 0, width, false},
        {VISOBJ_2D_TYPE_ID, "height", offsetof(visobj_2d, height), F, 0, width, false},
        {VISOBJ_2D_TYPE_ID, "native_width", offsetof(visobj_2d, native_width), F, 0, nullptr, true},
        {VISOBJ_2D_TYPE_ID, "native_height", offsetof(visobj_2d, native_height), F, 0, nullptr, true},
        {VISOBJ_2D_TYPE_ID, "x", offsetof(visobj_2d, x), F, 0, moved, false},
        {VISOBJ_2D_TYPE_ID, "y", offsetof(visobj_2d, y), F, 0, moved, false},
        {VISOBJ_2D_TYPE_ID, "angle", offsetof(visobj_2d, angle), F, 0, moved, false},
        {VISOBJ_2D_TYPE_ID, "scale_width", offsetof(visobj_2d, scale_width), F, 1, resized, false},
        {VISOBJ_2D_TYPE_ID, "scale_height", offsetof(visobj_2d, scale_height), F, 1, resized, false},
        {VISOBJ_2D_TYPE_ID, "origin_x", offsetof(visobj_2d, origin_x), F, 0, moved, false},
        {VISOBJ_2D_TYPE_ID, "origin_y", offsetof(visobj_2d, origin_y), F, 0, moved, false},
        {VISOBJ_2D_TYPE_ID, "skew_x", offsetof(visobj_2d, skew_x), F, 0, moved, false},
        {VISOBJ_2D_TYPE_ID, "skew_y", offsetof(visobj_2d, skew_y), F, 0, moved, false},
        {VISOBJ_2D_TYPE_ID, "flags", offsetof(visobj_2d, flags), TYPE_INT32, 0, nullptr, false},
        {VISOBJ_2D_TYPE_ID, "color_mask", offsetof(visobj_2d, color_mask), U8, 0, nullptr, false},
        {VISOBJ_2D_TYPE_ID, "query_inert", offsetof(visobj_2d, query_inert), B, 0, nullptr, false},
        {VISOBJ_2D_TYPE_ID, "clip_object", offsetof(visobj_2d, clip_object), O, 0, nullptr, false},
        {VISOBJ_2D_TYPE_ID, "clip_shape", offsetof(visobj_2d, clip_object), O, 0, nullptr, false},
        {VISOBJ_2D_TYPE_ID, "bb_left", offsetof(visobj_2d, bounds.left), F, 0, nullptr, true},
        {VISOBJ_2D_TYPE_ID, "bb_right", offsetof(visobj_2d, bounds.right), F, 0, nullptr, true},
        {VISOBJ_2D_TYPE_ID, "bb_top", offsetof(visobj_2d, bounds.top), F, 0, nullptr, true},
        {VISOBJ_2D_TYPE_ID, "bb_bottom", offsetof(visobj_2d, bounds.bottom), F, 0, nullptr, true},
        {VISOBJ_3D_TYPE_ID, "depth", t3 + offsetof(T, depth), F, 0, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "native_depth", t3 + offsetof(T, native_depth), F, 0, nullptr, true},
        {VISOBJ_3D_TYPE_ID, "z", t3 + offsetof(T, z), F, 0, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "rotate_y", t3 + offsetof(T, rotate_y), F, 0, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "scale_x", t3 + offsetof(T, scale_x), F, 1, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "scale_z", t3 + offsetof(T, scale_z), F, 1, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "origin_z", t3 + offsetof(T, origin_z), F, 0, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "orientation_x", t3 + offsetof(T, orientation.x), F, 0, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "orientation_w", t3 + offsetof(T, orientation.w), F, 1, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "axis_rotate_z", t3 + offsetof(T, axis_rotate_z), F, 0, nullptr, false},
        {VISOBJ_3D_TYPE_ID, "speed", t3 + offsetof(T, speed), F, 0, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "frustrum_near", offsetof(C, frustrum_near), F, 0.1f, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "frustrum_far", offsetof(C, frustrum_far), F, 10000, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "projection", offsetof(C, projection), U8, 1, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "field_of_view", offsetof(C, field_of_view), F, 30, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "fov", offsetof(C, field_of_view), F, 30, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "position_x", offsetof(C, position.x), F, 0, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "position_z", offsetof(C, position.z), F, 20, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "up_x", offsetof(C, up.x), F, 0, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "up_y", offsetof(C, up.y), F, 1, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "look_at_z", offsetof(C, look_at.z), F, 0, nullptr, false},
        {VISOBJ_CAMERA_TYPE_ID, "world", offsetof(C, world), O, 0, visobj_camera_world_written, false},
        {VISOBJ_CAMERA_TYPE_ID, "look_at", offsetof(C, world), O, 0, visobj_camera_world_written, false},
        {VISOBJ_CAMERA_AND_3D_TYPE_ID, "native_width", t33 + offsetof(T, native_width), F, 0, nullptr, true},
        {VISOBJ_CAMERA_AND_3D_TYPE_ID, "rotate_x", t33 + offsetof(T, rotate_x), F, 0, nullptr, false},
        {VISOBJ_CAMERA_AND_3D_TYPE_ID, "scale_y", t33 + offsetof(T, scale_y), F, 1, nullptr, false},
        {VISOBJ_CAMERA_AND_3D_TYPE_ID, "orientation_w", t33 + offsetof(T, orientation.w), F, 1, nullptr,
         false},
        {VISOBJ_CAMERA_AND_3D_TYPE_ID, "axis_rotate_y", t33 + offsetof(T, axis_rotate_y), F, 0, nullptr,
         false},
    };
    // An instance of the most derived probe of each owner shows the defaults.
    auto instance_of = [&](int32_t owner) -> object_header * {
        switch (owner) {
            case VISOBJ_3D_TYPE_ID: return make(probe_3d->type_id);
            case VISOBJ_CAMERA_TYPE_ID: return make(probe_camera->type_id);
            case VISOBJ_CAMERA_AND_3D_TYPE_ID: return make(probe_camera_3d->type_id);
            default: return make(GROUP_TYPE_ID);
        }
    };
    for (const row &r : rows) {
        const std::string what = std::to_string(r.owner) + "." + r.name;
        property_descriptor *p = find_property(atom_intern_name(r.name), r.owner);
        ASSERT_NE(p, nullptr) << what;
        // The lookup could also succeed through an ancestor. The owner check proves that the class
        // declares the property itself, which matters for native_width: VISOBJ_CAMERA_AND_3D has
        // its own beside the inherited 2D one.
        EXPECT_EQ(p->owner->type_id, r.owner) << what;
        EXPECT_EQ(p->offset, int32_t(r.offset)) << what;
        EXPECT_EQ(p->value_type, r.type) << what;
        EXPECT_EQ(p->setter, r.setter) << what;
        EXPECT_EQ(bool(p->flags & PROPERTY_TRANSIENT), r.transient) << what;
        // Each row gets a new instance, so what is read is the default and not something an
        // earlier row left.
        object_header *o = instance_of(r.owner);
        // Properties are one, four or eight bytes wide. Only p->size bytes are copied into a
        // zeroed word, so the remaining bytes compare as zero. This puts the value in the low
        // bytes, as on a little-endian machine.
        uint64_t raw = 0;
        memcpy(&raw, reinterpret_cast<const char *>(o) + p->offset, size_t(p->size));
        // A float is compared as a float, because its raw bits are not its value: a default of 1
        // is stored as 0x3F800000.
        if (r.type == F) {
            float f;
            memcpy(&f, &raw, sizeof f);
            EXPECT_EQ(f, float(r.value)) << what;
        } else {
            EXPECT_EQ(raw, uint64_t(r.value)) << what;
        }
    }
    // The second block of a camera with its own 3D transform has only these names of its own.
    std::set<std::string> own;
    // The list on the class record holds its own properties only, not those of its ancestors.
    // Collecting into a set makes the check independent of the order of registration.
    for (property_descriptor *p = find_class(VISOBJ_CAMERA_AND_3D_TYPE_ID)->properties; p; p = p->next)
        own.insert(wstring_to_utf8(atom_text(p->name)));
    EXPECT_EQ(own, (std::set<std::string>{"native_width", "native_height", "native_depth", "rotate_x",
                                          "rotate_y", "rotate_z", "scale_x", "scale_y", "scale_z",
                                          "orientation_x", "orientation_y", "orientation_z", "orientation_w",
                                          "axis_rotate_x", "axis_rotate_y", "axis_rotate_z"}));
    // The constants are 0 for 2D and 1 for 3D, so the default of 1 in the projection row above
    // means a new camera starts in 3D.
    for (const char *name : {"projection_2d", "projection_3d"}) {
        class_constant *k = find_constant(atom_intern_name(name), VISOBJ_CAMERA_TYPE_ID);
        ASSERT_NE(k, nullptr) << name;
        EXPECT_EQ(k->value_type, U8) << name;
        EXPECT_EQ(k->value, std::string(name) == "projection_3d" ? 1u : 0u) << name;
    }
}

TEST_F(Visobj, AlphaNamesTheLowByteOfTheTint)
{
    auto *o = reinterpret_cast<visobj *>(make(GROUP_TYPE_ID));
    property_descriptor *alpha = find_property(atom_intern_name("alpha"), GROUP_TYPE_ID);
    property_descriptor *tint_alpha = find_property(atom_intern_name("tint_alpha"), GROUP_TYPE_ID);
    // Four different bytes make it visible which one an offset hits: on a little-endian machine
    // the first byte in memory is the lowest, 0x44.
    o->tint = 0x11223344;
    uint8_t byte = 0;
    memcpy(&byte, reinterpret_cast<const char *>(o) + alpha->offset, 1);
    EXPECT_EQ(byte, 0x44);
    byte = 0x80;
    // Reads went through alpha and this write goes through tint_alpha, so the test covers both
    // names. Only the low byte may change, giving 0x11223380.
    memcpy(reinterpret_cast<char *>(o) + tint_alpha->offset, &byte, 1);
    EXPECT_EQ(o->tint, 0x11223380u);
}

TEST_F(Visobj, CoordinatesRoundTripThroughTheWalkedTransform)
{
    object_header *root = make(TYPE_OBJECT);
    visobj_2d *parent = box(root, "parent", 100, 50, 200, 100);
    // Rotation, unequal scales, an origin and a skew on the child are combined so that a wrong
    // order of the steps, or an inverse that drops one of them, cannot pass the round trip by
    // luck.
    parent->angle = 30;
    parent->scale_width = 2;
    parent->scale_height = 0.5f;
    parent->origin_x = 10;
    visobj_2d *child = box(header(parent), "child", 20, 30, 40, 40);
    child->skew_x = 0.25f;
    walk(root);

    object_header *c = header(child);
    vector_object *sys = vector_call(VISOBJ_2D_TYPE_ID, c, "local_to_system", 5.0, 7.0, 0.0);
    // Copied by value because later calls of local_to_system write into the same vector object.
    const vec3 system_point = sys->value;
    // The local origin of an unrotated child of the root is its position.
    vector_object *back =
        vector_call(VISOBJ_2D_TYPE_ID, c, "system_to_local", system_point.x, system_point.y, 0.0);
    // The point 5, 7 of the child went out to system coordinates and must come back as 5, 7, which
    // checks the inverse without spelling out the matrix.
    expect_vec(back->value, 5, 7, 0, "round trip");
    // The same vector object each call, overwritten by the next.
    vector_object *again = vector_call(VISOBJ_2D_TYPE_ID, c, "local_to_system", 0.0, 0.0, 0.0);
    // Each method has one result vector of its own: the second local_to_system answers with the
    // same object, while system_to_local uses another.
    EXPECT_EQ(again, sys);
    EXPECT_NE(again->value.x, system_point.x);
    EXPECT_NE(back, sys);
    // A 3D point keeps its depth through the 2D transform both ways.
    vector_object *deep = vector_call(VISOBJ_2D_TYPE_ID, c, "local_to_system", 1.0, 2.0, 3.0);
    EXPECT_NEAR(deep->value.z, 3, 1e-4);

    // Deltas are the difference of the two mapped points.
    vec3 a = vector_call(VISOBJ_2D_TYPE_ID, c, "local_to_system", 9.0, 4.0, 0.0)->value;
    vec3 b = vector_call(VISOBJ_2D_TYPE_ID, c, "local_to_system", 1.0, -2.0, 0.0)->value;
    vector_object *d =
        vector_call(VISOBJ_2D_TYPE_ID, c, "local_to_system_delta", 9.0, 4.0, 0.0, 1.0, -2.0, 0.0);
    expect_vec(d->value, a.x - b.x, a.y - b.y, 0, "system delta");
    vector_object *ld =
        vector_call(VISOBJ_2D_TYPE_ID, c, "system_to_local_delta", a.x, a.y, 0.0, b.x, b.y, 0.0);
    // The translation cancels in a difference, so the local result is simply 9 - 1 = 8 and 4 -
    // (-2) = 6.
    expect_vec(ld->value, 8, 6, 0, "local delta");

    // A script that destroys a shared result gets a new one next time.
    object_free(header(sys));
    vector_object *fresh = vector_call(VISOBJ_2D_TYPE_ID, c, "local_to_system", 0.0, 0.0, 0.0);
    // Only liveness is checked. The new vector may well be placed at the address of the freed one,
    // so comparing pointers would prove nothing.
    EXPECT_TRUE(object_is_live(header(fresh)));
}

TEST_F(Visobj, CoordinateMethodsWithoutA2DSelfAnswerZero)
{
    visobj_3d *o = object_3d();
    // A position other than zero, so that zeros in the answers cannot come from the object's own
    // place.
    o->t.x = 5;
    // The natives check the class of self, not only null: a 3D object is a real object but has no
    // 2D fields. Both cases must still leave a valid vector or ARRAY on the stack.
    for (object_header *self : {header(o), static_cast<object_header *>(nullptr)}) {
        expect_vec(vector_call(VISOBJ_2D_TYPE_ID, self, "system_to_local", 1.0, 2.0, 3.0)->value, 0, 0, 0,
                   "s2l");
        expect_vec(vector_call(VISOBJ_2D_TYPE_ID, self, "local_to_system", 1.0, 2.0, 3.0)->value, 0, 0, 0,
                   "l2s");
        expect_vec(vector_call(VISOBJ_2D_TYPE_ID, self, "pos_align_left_from", nullptr)->value, 0, 0, 0,
                   "pos");
        EXPECT_TRUE(query(self, "query_touching").empty());
    }
}

// A drawn scene of boxes (window pixels, no rotation):
//   root 0,0 1000x1000; me 100,100 200x200; inner 150,150 50x50 (inside);
//   overlap 250,250 100x100; edge 300,100 50x50 (its left on my right);
//   far 600,600 50x50; inert group holding lost 160,160 10x10; hidden and
//   culled boxes inside me; side group holding side_a 120,400 and side_b
//   290,420 (both 30x30).
class VisobjQueries : public Visobj
{
  protected:
    void SetUp() override
    {
        // The base fixture must run first, since box() creates objects and the walk needs the
        // renderer and the scene.
        Visobj::SetUp();
        root = header(box(nullptr, "root", 0, 0, 1000, 1000));
        me = header(box(root, "me", 100, 100, 200, 200));
        box(root, "inner", 150, 150, 50, 50);
        box(root, "overlap", 250, 250, 100, 100);
        box(root, "edge", 300, 100, 50, 50);
        box(root, "far", 600, 600, 50, 50);
        visobj_2d *inert = box(root, "inert", 0, 0, 0, 0);
        // The flag must also cover what lies below: lost sits wholly inside me and would appear in
        // query_inside if only the group itself were skipped.
        inert->query_inert = 1;
        box(header(inert), "lost", 160, 160, 10, 10);
        box(root, "hidden", 110, 110, 10, 10)->base.visible = 0;
        box(root, "culled", 120, 120, 10, 10)->base.culled = 1;
        // The group has no size of its own. Its box after the walk comes from its children: side_b
        // ends at 290 + 30 = 320 and 420 + 30 = 450.
        side = header(box(root, "side", 0, 0, 0, 0));
        box(side, "side_a", 120, 400, 30, 30);
        box(side, "side_b", 290, 420, 30, 30);
        // Everything the queries scan is recorded by this walk. Boxes a test adds later stay
        // unknown until it walks again.
        walk(root);
    }
    object_header *root = nullptr, *me = nullptr, *side = nullptr;
};

TEST_F(VisobjQueries, BoxQueriesScanTheDrawnObjectsTopMostFirst)
{
    using names = std::vector<std::string>;
    // Boxes of the groups grow with their children: side is 0,0 to 320,450.
    const struct {
        const char *method;
        object_header *from;
        // The order is part of the contract: it is the reverse of the drawing order, so children
        // come before their group and root comes last. The object that asks is never in its own
        // result.
        names expected;
    } rows[] = {
        {"query_inside", nullptr, {"inner"}},
        {"query_not_inside", nullptr, {"side_b", "side_a", "side", "far", "edge", "overlap", "root"}},
        {"query_touching", nullptr, {"side", "edge", "overlap", "inner", "root"}},
        {"query_not_touching", nullptr, {"side_b", "side_a", "far"}},
        {"query_inside_from", root, {"inner"}},
        {"query_touching_from", root, {"side", "edge", "overlap", "inner", "root"}},
        {"query_touching_from", side, {"side"}}, // the from object itself counts
        {"query_touching_from", me, {}},
        {"query_inside_from", nullptr, {"inner"}}, // no from object: no limit
    };
    for (const auto &r : rows) {
        // The forms ending in _from take one argument more. It has to be pushed even when it is
        // null, or the native would take self from the wrong place.
        names got =
            std::string(r.method).ends_with("_from") ? query(me, r.method, r.from) : query(me, r.method);
        EXPECT_EQ(got, r.expected) << r.method;
    }
}

TEST_F(VisobjQueries, AlignQueriesCompareEdgesWithinTheTolerance)
{
    using names = std::vector<std::string>;
    // me: left 100, right 300, top 100, bottom 300.
    const struct {
        const char *method;
        // The tolerance is inclusive: overlap's top at 250 is exactly 50 from my bottom at 300 and
        // matches. Right and bottom look at both edges of the other box, as with edge's left at
        // 300 and side's right at 320 against my right.
        float tolerance;
        names expected;
    } rows[] = {
        {"query_align_left", 0, {}},
        {"query_align_left", 30, {"side_a"}},                           // side_a's left 120
        {"query_align_left", 100, {"side_a", "side", "inner", "root"}}, // the lefts at 0 are just within
        {"query_align_right", 0, {"edge"}},                             // edge's left is my right
        {"query_align_right", 10, {"side_b", "edge"}},                  // side_b's left 290
        {"query_align_right", 20, {"side_b", "side", "edge"}},          // side's right 320
        {"query_align_top", 0, {"edge"}},
        {"query_align_top", 50, {"edge", "inner"}},
        {"query_align_bottom", 0, {}},
        {"query_align_bottom", 50, {"overlap"}}, // overlap's top 250
        {"query_align_bottom", 100, {"side_a", "overlap", "inner"}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(query(me, r.method, r.tolerance), r.expected) << r.method << " " << r.tolerance;
    EXPECT_EQ(query(me, "query_align_left_from", side, 30.0f), (names{"side_a"}));
    // Without the limit this query also finds edge. It is not below side, so it drops out here.
    EXPECT_EQ(query(me, "query_align_right_from", side, 10.0f), (names{"side_b"}));
    // With such a wide tolerance every box would match, so only the limit to side and its children
    // shapes this result.
    EXPECT_EQ(query(me, "query_align_top_from", side, 1000.0f), (names{"side_b", "side_a", "side"}));
    EXPECT_EQ(query(me, "query_align_bottom_from", root, 0.0f), (names{}));
}

TEST_F(VisobjQueries, TheSharedArrayIsEmptiedByEveryQuery)
{
    call(VISOBJ_2D_TYPE_ID, me, "query_touching");
    object_header *first = vm_pop_object();
    call(VISOBJ_2D_TYPE_ID, me, "query_inside");
    object_header *second = vm_pop_object();
    EXPECT_EQ(first, second);
    // The first query had left five entries. A count of 1 shows that the array was emptied and not
    // appended to.
    EXPECT_EQ(array_count(reinterpret_cast<array_object *>(second)->table), 1);
    // An object drawn last frame and destroyed since is no longer found.
    object_header *inner = nullptr;
    // The fixture keeps no pointer to inner, so it is looked up by name among the objects of the
    // last walk.
    for (object_header *o : drawn_object_list())
        if (std::string(wstring_to_utf8(atom_text(o->name))) == "inner") inner = o;
    ASSERT_NE(inner, nullptr);
    // Taken out of made before the free, because TearDown frees whatever is still listed there.
    made.erase(std::find(made.begin(), made.end(), inner));
    object_free(inner);
    // No walk has happened since the free, so the query has to cope with an object that was drawn
    // but no longer exists.
    EXPECT_TRUE(query(me, "query_inside").empty());
    // A destroyed shared ARRAY is replaced.
    object_free(second);
    EXPECT_EQ(query(me, "query_touching"), (std::vector<std::string>{"side", "edge", "overlap", "root"}));
}

TEST_F(VisobjQueries, PosAlignFindsTheNearestEdgeAmongTheChildrenOfFrom)
{
    // Children of `row` at known edges; me has left 100, right 300, top 100, bottom 300.
    object_header *row = header(box(root, "row", 0, 0, 0, 0));
    box(row, "r1", 90, 95, 5, 10);   // left 90 right 95, top 95 bottom 105
    box(row, "r2", 105, 295, 5, 10); // left 105 right 110, top 295 bottom 305
    visobj_2d *inert = box(row, "r3", 100, 100, 200, 200);
    inert->query_inert = 1;               // exact on every edge, but switched off
    box(root, "stranger", 299, 99, 2, 2); // not a child of row
    // The fixture's walk ran before these boxes were added, so their bounds have to be computed
    // now.
    walk(root);
    const struct {
        const char *method;
        // The answer holds the edge found in x and my own edge minus it in y: for the right side
        // 300 - 110 = 190, for the left side 100 - 105 = -5. Moving by the negative of delta
        // brings the edges together.
        float edge, delta;
    } rows[] = {
        // left: r1.right 95 and r2.left 105 are both 5 away; scanning top-most
        // first (r2 before r1), only a strictly nearer edge replaces: 105.
        {"pos_align_left_from", 105, -5},
        // right 300: r2.right 110 and r1.right 95 are far; r2's 110 is nearest.
        {"pos_align_right_from", 110, 190},
        // top 100: r1.top 95 and r1.bottom 105 are both 5 away; the later one wins.
        {"pos_align_top_from", 105, -5},
        // bottom 300: r2.top 295 and r2.bottom 305; bottom first, then top wins the tie.
        {"pos_align_bottom_from", 295, 5},
    };
    for (const auto &r : rows) {
        vector_object *v = vector_call(VISOBJ_2D_TYPE_ID, me, r.method, row);
        expect_vec(v->value, r.edge, r.delta, 0, r.method);
    }
    // Each method keeps its own vector.
    vector_object *left = vector_call(VISOBJ_2D_TYPE_ID, me, "pos_align_left_from", row);
    vector_object *right = vector_call(VISOBJ_2D_TYPE_ID, me, "pos_align_right_from", row);
    // If the methods shared a vector, the call for the right edge would have replaced the 105
    // found for the left one.
    EXPECT_NE(left, right);
    EXPECT_EQ(left->value.x, 105);
    // Nothing qualifies: my own edge, nothing to move.
    object_header *empty = header(box(root, "empty", 0, 0, 0, 0));
    walk(root);
    // The fallback is my own bottom, 300, with a delta of 0. The edges of the empty group itself,
    // at 0, are not offered as an answer.
    expect_vec(vector_call(VISOBJ_2D_TYPE_ID, me, "pos_align_bottom_from", empty)->value, 300, 0, 0, "none");
    // Without a from object every drawn object is a candidate: edge's left meets my right.
    expect_vec(vector_call(VISOBJ_2D_TYPE_ID, me, "pos_align_right_from", nullptr)->value, 300, 0, 0, "any");
}

TEST_F(Visobj, SiblingOrderMethodsMoveWithinTheParentsChildren)
{
    using names = std::vector<std::string>;
    const struct {
        // The end of the list is the front. Forward and backward move an object by one place, the
        // other two to an end, and an object already at that end stays where it is.
        const char *method;
        const char *who;
        names after;
    } rows[] = {
        {"bring_forward", "a", {"b", "a", "c"}},  {"bring_forward", "c", {"a", "b", "c"}},
        {"send_backward", "b", {"b", "a", "c"}},  {"send_backward", "a", {"a", "b", "c"}},
        {"bring_to_front", "a", {"b", "c", "a"}}, {"bring_to_front", "c", {"a", "b", "c"}},
        {"send_to_back", "c", {"c", "a", "b"}},   {"send_to_back", "a", {"a", "b", "c"}},
    };
    for (const auto &r : rows) {
        // A new parent for each row, so that every move starts from a, b, c.
        object_header *parent = make(GROUP_TYPE_ID);
        object_header *who = nullptr;
        for (const char *n : {"a", "b", "c"}) {
            object_header *o = make(GROUP_TYPE_ID, parent, n);
            if (std::string(n) == r.who) who = o;
        }
        call(VISOBJ_2D_TYPE_ID, who, r.method);
        EXPECT_EQ(children(parent), r.after) << r.method << " " << r.who;
    }
    // Without a parent, or with no 2D self, nothing happens.
    object_header *alone = make(GROUP_TYPE_ID);
    // The calls must neither crash nor attach anything. TearDown also checks that the null self
    // has not upset the stack.
    for (const char *m : {"bring_forward", "send_backward", "bring_to_front", "send_to_back"}) {
        call(VISOBJ_2D_TYPE_ID, alone, m);
        call(VISOBJ_2D_TYPE_ID, nullptr, m);
    }
    EXPECT_EQ(alone->parent, nullptr);
}

TEST_F(Visobj, MotionAndTurnsFollowTheObjectsOwnAxes)
{
    const struct {
        const char *turn;
        const char *move;
        // The expected displacement for a step of 2. Unturned, forward is -z and right is +x. A
        // yaw of 90 degrees turns by -90 about y, which carries -z to +x, so forward then moves by
        // 2 in x.
        float x, y, z;
        // clang-format off
    } rows[] = {
        {nullptr, "forward", 0, 0, -2},
        {nullptr, "back", 0, 0, 2},
        {nullptr, "strafe_left", -2, 0, 0},
        {nullptr, "strafe_right", 2, 0, 0},
        {"yaw", "forward", 2, 0, 0},     // the orientation turns by -angle about y
        {"pitch", "forward", 0, -2, 0},
        {"roll", "forward", 0, 0, -2},   // rolling leaves the line of sight
        {"roll", "strafe_right", 0, -2, 0},
    };
    // clang-format on
    for (const auto &r : rows) {
        visobj_3d *o = object_3d();
        // Starting at 1 instead of 0 shows that a move is added to the position and does not
        // replace it.
        o->t.x = 1;
        if (r.turn) call(VISOBJ_3D_TYPE_ID, header(o), r.turn, 90.0f);
        call(VISOBJ_3D_TYPE_ID, header(o), r.move, 2.0f);
        expect_vec({o->t.x, o->t.y, o->t.z}, 1 + r.x, r.y, r.z,
                   std::string(r.turn ? r.turn : "-") + " " + r.move);
    }
    // A zero (or nearly zero) axis leaves the orientation as it was.
    visobj_3d *o = object_3d();
    // A unit quaternion other than the identity, so a reset to the identity would be noticed as
    // well as NaN from dividing by a tiny axis length.
    o->t.orientation = {0.5f, 0.5f, 0.5f, 0.5f};
    for (vec3 axis : {vec3{0, 0, 0}, vec3{1e-6f, 0, 1e-6f}}) {
        // Called directly and not through the machine, since the axis is passed by pointer.
        visobj_3d_rotate_axis_angle(&o->t, &axis, 1.0f);
        EXPECT_EQ(o->t.orientation.x, 0.5f);
        EXPECT_EQ(o->t.orientation.w, 0.5f);
    }
    // Null self and objects that are not 3D are left alone.
    object_header *flat = make(GROUP_TYPE_ID);
    // The 2D object is the harder case: it is live, but treating it as a 3D record would write
    // over unrelated fields. The check of x at the end guards against that.
    for (object_header *self : {flat, static_cast<object_header *>(nullptr)}) {
        call(VISOBJ_3D_TYPE_ID, self, "forward", 1.0f);
        call(VISOBJ_3D_TYPE_ID, self, "yaw", 1.0f);
        call(VISOBJ_3D_TYPE_ID, self, "arcball_click", 0.0f, 0.0f);
        // The point is three floats and the rectangle four integers. The literals are written
        // accordingly because their types choose the push.
        call(VISOBJ_3D_TYPE_ID, self, "vertex_clip", 0.0f, 0.0f, 0.0f, 0, 0, 10, 10);
    }
    EXPECT_EQ(reinterpret_cast<visobj_2d *>(flat)->x, 0);
}

TEST_F(Visobj, ArcballDragTurnsFromTheStartOrientation)
{
    visobj_3d *o = object_3d();
    const quaternion start = {0, 0.6f, 0, 0.8f};
    o->t.orientation = start;
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_click", 0.3f, -0.2f);
    // The y of the click is flipped, as window coordinates run downwards and the ball's run
    // upwards: -0.2 becomes 0.2. The z lifts the point onto the unit sphere, sqrt(1 - 0.09 -
    // 0.04), about 0.933.
    expect_vec(o->t.arcball_start, 0.3f, 0.2f, std::sqrt(1 - 0.09f - 0.04f), "click point");
    // Dragging to the point of the click is no turn at all, so the start orientation must come
    // back unchanged.
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_drag", 0.3f, -0.2f);
    EXPECT_NEAR(o->t.orientation.x, start.x, 1e-6);
    EXPECT_NEAR(o->t.orientation.y, start.y, 1e-6);
    EXPECT_NEAR(o->t.orientation.z, start.z, 1e-6);
    EXPECT_NEAR(o->t.orientation.w, start.w, 1e-6);

    // Dragging from the centre to the right edge is a quarter turn about y;
    // the drag always starts from the saved orientation, not the current one.
    o->t.orientation = {0, 0, 0, 1};
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_click", 0.0f, 0.0f);
    // The second identical drag must give the same quarter turn. If it built on the current
    // orientation, front would end at 0, 0, -1.
    for (int i = 0; i < 2; i++) {
        call(VISOBJ_3D_TYPE_ID, header(o), "arcball_drag", 1.0f, 0.0f);
        vec3 front = {0, 0, 1};
        quat_rotate_vector(&o->t.orientation, &front);
        expect_vec(front, 1, 0, 0, "quarter turn");
    }
    // The drag's turn comes after the start orientation: a quarter turn about
    // z first takes x to y, which the turn about y then leaves alone.
    o->t.orientation = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)};
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_click", 0.0f, 0.0f);
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_drag", 1.0f, 0.0f);
    vec3 side = {1, 0, 0};
    quat_rotate_vector(&o->t.orientation, &side);
    // In the opposite order the turn about y would first take x to -z, which the turn about z
    // leaves alone, and the result would be 0, 0, -1.
    expect_vec(side, 0, 1, 0, "start orientation first");
    // Points outside the circle lie on its rim; beyond the square they are clamped.
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_click", 3.0f, 4.0f);
    // Clamping comes first: 3, 4 becomes 1, 1, then y is flipped and the point scaled to length 1.
    // Scaling without the clamp would have given 0.6, -0.8.
    expect_vec(o->t.arcball_start, std::sqrt(0.5f), -std::sqrt(0.5f), 0, "clamped to the rim");
    // From one side of the rim to the other: half a turn, still a unit quaternion.
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_click", -1.0f, 0.0f);
    call(VISOBJ_3D_TYPE_ID, header(o), "arcball_drag", 1.0f, 0.0f);
    const quaternion &q = o->t.orientation;
    // For opposite points the axis is not unique, so only the length is checked. A plain cross
    // product would be zero here and could spoil the quaternion.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1, 1e-5);
}

TEST(VisobjGeometry, TwoVectorRotationTakesTheFirstOntoTheSecond)
{
    // The opposite pairs have no unique axis, as their cross product is zero. The test accepts any
    // axis, because it looks only at where the vector ends up.
    const struct {
        vec3 a, b;
    } rows[] = {
        {{1, 0, 0}, {0, 1, 0}},     {{0, 0, 2}, {3, 0, 0}},  // lengths do not matter
        {{1, 2, 3}, {-2, 0.5f, 1}}, {{0, 1, 0}, {0, -1, 0}}, // opposite
        {{1, 0, 0}, {-1, 0, 0}},
    };
    for (const auto &r : rows) {
        quaternion q = quat_from_two_vectors(&r.a, &r.b);
        vec3 v = r.a;
        float la = vec3_length(&r.a), lb = vec3_length(&r.b);
        quat_rotate_vector(&q, &v);
        // A rotation keeps the length of a, so the target is the direction of b at that length: 0,
        // 0, 2 turned onto 3, 0, 0 must give 2, 0, 0.
        expect_vec(v, r.b.x / lb * la, r.b.y / lb * la, r.b.z / lb * la, "rotation", 1e-4f);
    }
    const vec3 x = {1, 0, 0}, zero = {0, 0, 0};
    // Equal vectors need no turn and a zero vector has no direction. Both must answer the identity
    // and not divide by zero.
    for (const vec3 *b : {&x, &zero}) {
        quaternion q = quat_from_two_vectors(&x, b);
        EXPECT_EQ(q.w, 1) << "identity";
        EXPECT_EQ(q.x, 0);
    }
}

TEST(VisobjGeometry, BoxTestsIncludeTheirEdges)
{
    // The fields are left, top, right, bottom. Both tests take the fixed box first, and contains
    // asks whether the other lies within it, so a box around it only touches.
    const visobj_rect r = {0, 0, 10, 10};
    const struct {
        visobj_rect o;
        bool touches, contains;
    } rows[] = {
        {{2, 2, 8, 8}, true, true},         {{0, 0, 10, 10}, true, true},
        {{10, 10, 20, 20}, true, false}, // corners meet
        {{-5, 2, 0, 8}, true, false},    // edges meet
        {{10.5f, 0, 20, 10}, false, false}, {{0, -5, 10, -0.5f}, false, false},
        {{-1, -1, 11, 11}, true, false},                                      // around it
        {{5, 5, 15, 8}, true, false},       {{0, 0, NAN, NAN}, false, false}, // no bottom edge to meet
    };
    for (const auto &c : rows) {
        // Each comparison with NaN is false, so a box with an undefined right or bottom edge
        // neither touches nor is contained, although its top left corner lies in r.
        EXPECT_EQ(rect_touches(&r, &c.o), c.touches) << c.o.left << "," << c.o.top << "," << c.o.right;
        EXPECT_EQ(rect_contains(&r, &c.o), c.contains) << c.o.left << "," << c.o.top << "," << c.o.right;
    }
}

TEST_F(Visobj, ProjectAndVertexClipThroughACameraWalk)
{
    object_header *root = make(TYPE_OBJECT);
    auto *cam = reinterpret_cast<visobj_camera *>(make(probe_camera->type_id, root));
    // The camera box covers the whole window, so its centre and the centre of the window coincide.
    cam->base.width = WIDTH;
    cam->base.height = HEIGHT;
    visobj_3d *o = object_3d();
    // The object is not in the tree below root. The walk gets to it through this field, and this
    // is what fills in the projection that project and the vertex clip use.
    cam->world = header(o);
    walk(root);

    // The world's origin sits in the middle of the window, y counted upwards.
    vector_object *p = vector_call(VISOBJ_3D_TYPE_ID, header(o), "project", 0.0f, 0.0f, 0.0f);
    EXPECT_NEAR(p->value.x, WIDTH / 2, 0.01);
    EXPECT_NEAR(p->value.y, HEIGHT / 2, 0.01);
    // The z of the result is a depth between the near and far planes, scaled to 0 to 1.
    EXPECT_GT(p->value.z, 0);
    EXPECT_LT(p->value.z, 1);
    // Higher up in the world is higher up in the window.
    vector_object *up = vector_call(VISOBJ_3D_TYPE_ID, header(o), "project", 0.0f, 1.0f, 0.0f);
    // The same vector is returned, so p now shows the second point. The checks on the first point
    // had to be made before this call.
    EXPECT_EQ(up, p);
    EXPECT_GT(up->value.y, HEIGHT / 2);
    // A projection that fails (w = 0) answers the point unchanged.
    memset(o->base.projection.m, 0, sizeof o->base.projection.m);
    expect_vec(vector_call(VISOBJ_3D_TYPE_ID, header(o), "project", 1.0f, 2.0f, 3.0f)->value, 1, 2, 3, "w 0");

    // A rectangle away from the origin's window point: moves are undone, back
    // to where the object stood when the clip was set.
    o->t.x = 0.5f;
    // Setting the clip also saves the current position and orientation. The origin of the object
    // projects near the middle of the window, well outside the rectangle from 0, 0 to 100, 100.
    call(VISOBJ_3D_TYPE_ID, header(o), "vertex_clip", 0.0f, 0.0f, 0.0f, 0, 0, 100, 100);
    EXPECT_EQ(o->t.vertex_clip[2], 100);
    EXPECT_EQ(o->t.vertex_clip[3], 100);
    o->t.x = 3;
    // Half a turn about y. Its w is 0, so the later check for w = 1 shows that the walk restores
    // the orientation together with the position.
    o->t.orientation = {0, 1, 0, 0};
    walk(root);
    EXPECT_EQ(o->t.x, 0.5f);
    EXPECT_EQ(o->t.orientation.w, 1);
    // Once the clip is lifted, the same move to 3 survives the walk.
    call(VISOBJ_3D_TYPE_ID, header(o), "vertex_clip_restore");
    o->t.x = 3;
    walk(root);
    EXPECT_EQ(o->t.x, 3);
    // A rectangle around the window's middle (rows counted from the top):
    // the object may move while the point stays inside.
    o->t.x = 0;
    // The rectangle is given as left, top, width and height: it covers 300 to 340 across and 200
    // to 280 down, which includes 320, 240.
    call(VISOBJ_3D_TYPE_ID, header(o), "vertex_clip", 0.0f, 0.0f, 0.0f, 300, 200, 40, 80);
    o->t.x = 0.1f;
    walk(root);
    EXPECT_EQ(o->t.x, 0.1f);
    // An accepted move becomes the new saved position, so a later forbidden move would return to
    // 0.1 and not to 0.
    EXPECT_EQ(o->t.saved_position.x, 0.1f);
}

TEST_F(Visobj, WidthSetterRunsTheSizeHooksThenMarksResized)
{
    class_record *shaped = probe_class("visobj_probe_shaped", GROUP_TYPE_ID);
    // The hook and the handler are set on the parent while the object is of this subclass, so the
    // test also shows that both are found through the ancestors.
    class_record *shaped_more = probe_class("visobj_probe_shaped_more", shaped->type_id);
    visobj_set_resize_hook(shaped->type_id, record_resize);
    event_handler_list_add(event_row_of(EVENT_ON_RESIZE), vm_asm_native_handler(program, record_resize_event),
                           shaped->type_id);
    object_header *o = make(shaped_more->type_id);
    object_header *plain = make(GROUP_TYPE_ID);
    // Creating the objects may already have left entries, and only calls of the setters below
    // should count.
    resize_calls.clear();
    resize_events.clear();
    property_descriptor *w = find_property(atom_intern_name("width"), shaped_more->type_id);
    property_descriptor *h = find_property(atom_intern_name("height"), shaped_more->type_id);
    ASSERT_NE(w, nullptr);
    // The setter is called without writing the property. It does not compare old and new values,
    // so each call runs the hook. Width and height share the function, hence two entries for o.
    w->setter(o);
    h->setter(o);
    // The plain group is not derived from the shaped class, so it reaches neither the hook nor the
    // handler.
    w->setter(plain);
    EXPECT_EQ(resize_calls, (std::vector<object_header *>{o, o}));
    // The hook runs inside the setter, while the event waits for the dispatch. Several marks on
    // one object merge into a single event.
    EXPECT_TRUE(resize_events.empty());
    events_dispatch();
    EXPECT_EQ(resize_events, (std::vector<object_header *>{o})); // once per dispatch
    // A hook removed no longer runs.
    visobj_set_resize_hook(shaped->type_id, nullptr);
    w->setter(o);
    EXPECT_EQ(resize_calls.size(), 2u);
    visobj_2d_set_width(nullptr);
    // The event table outlives the test, so the handler is detached here to keep it from running
    // in later ones.
    event_row_of(EVENT_ON_RESIZE)->bindings = nullptr;
}

TEST_F(Visobj, RecalculateSceneWalksTheRootWithoutDrawing)
{
    object_header *root = make(TYPE_OBJECT);
    visobj_2d *g = box(root, "g", 10, 20, 30, 40);
    render_set_default_root(root);
    // A global function takes no self, so it works on the default root set just before.
    call(TYPE_NONE, nullptr, "recalculate_scene");
    EXPECT_EQ(g->bounds.left, 10);
    // The bounds come from the walk: 20 + 40 = 60. The root is a plain object without a visual
    // part, so only g enters the drawn list.
    EXPECT_EQ(g->bounds.bottom, 60);
    EXPECT_EQ(drawn_object_list(), (std::vector<object_header *>{header(g)}));
    // The default root must be cleared before TearDown frees the object it points to.
    render_set_default_root(nullptr);
}

TEST_F(Visobj, MouseTrapAndRelease)
{
    // The capture state is global, so the test resets it at both ends.
    mouse_route_reset();
    mouse_route_set_window_capture(record_capture);
    window_captures.clear();
    object_header *g = make(GROUP_TYPE_ID);
    // The name mouse_trap exists twice: as a method it makes self the capture object, as a global
    // function it only captures the window.
    call(VISOBJ_2D_TYPE_ID, g, "mouse_trap");
    EXPECT_EQ(mouse_route_capture(), g);
    call(TYPE_NONE, nullptr, "mouse_trap");
    EXPECT_EQ(mouse_route_capture(), g); // the global form keeps the capture object
    call(TYPE_NONE, nullptr, "mouse_release");
    EXPECT_EQ(mouse_route_capture(), nullptr);
    // One entry per successful call: both forms of the trap capture the window and the release
    // lets it go.
    EXPECT_EQ(window_captures, (std::vector<bool>{true, true, false}));
    call(VISOBJ_2D_TYPE_ID, nullptr, "mouse_trap");
    EXPECT_EQ(mouse_route_capture(), nullptr);
    mouse_route_set_window_capture(nullptr);
    mouse_route_reset();
}

// Every native of the five classes, called with a null self and zero
// arguments, keeps the stack balanced and leaves its results.
TEST_F(Visobj, EveryNativeTakesANullSelf)
{
    int count = 0;
    // Counts through the type ids, which relies on the five classes having consecutive numbers.
    for (int32_t type = VISOBJ_TYPE_ID; type <= VISOBJ_CAMERA_AND_3D_TYPE_ID; type++)
        for (method_descriptor *m = find_class(type)->methods; m; m = m->next) {
            const std::string what = wstring_to_utf8(atom_text(m->name));
            // Taken before self is pushed. After the native has consumed its arguments and the
            // results are popped, the pointer must be back at exactly this value.
            uint64_t sp = vm_state.registers[VM_R_SP];
            vm_push_object(nullptr);
            for (int32_t i = 0; i < m->param_count; i++) {
                uint64_t zero = 0;
                // The width comes from the declared parameter type, so a declaration that
                // disagrees with what the native pops shows up as an unbalanced stack.
                vm_push_bytes(&zero, type_size(m->param_types[i]));
            }
            m->native();
            for (int32_t i = 0; i < m->result_count; i++) {
                uint64_t value = 0;
                vm_pop_bytes(&value, type_size(m->result_types[i]));
            }
            EXPECT_EQ(vm_state.registers[VM_R_SP], sp) << what;
            EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK) << what;
            count++;
        }
    // The total of 40 also proves that the loops ran. Adding or removing a native in one of these
    // classes means changing it here.
    EXPECT_EQ(count, 1 + 27 + 12);
}

} // namespace
