// The animation and sky_dome classes and the animated models: models
// posed by their own skeleton or a shared animation object, blending
// between two motions, turning a motion, bone positions, play and rewind,
// and the dome's mesh, its property clamps and its place behind the scene
// (pixels read back from the offscreen OpenGL context).
#include "app/classes.h"
#include "scene/animation.h"
#include "scene/model.h"
#include "scene/sky_dome.h"

#include "engine/library/tween.h"
#include "engine/library/vector_class.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "host/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "scene/mesh_file.h"
#include "scene/mesh_util.h"
#include "scene/motion_file.h"
#include "scene/primitive.h"
#include "support/mesh_file_writer.h"
#include "support/scene_fixture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace
{

constexpr int32_t SIZE = 64;

std::map<std::u16string, byte_buffer *> served;
bool serve(const char16_t *name, byte_buffer *out, int64_t *)
{
    auto it = served.find(name);
    return it != served.end() && buffer_assign(out, it->second);
}
void put(const std::u16string &name, const std::string &bytes)
{
    buffer_free(served[name]);
    served[name] = buffer_from_bytes(reinterpret_cast<const uint8_t *>(bytes.data()), int32_t(bytes.size()));
}

// HTR of a root and an arm; the root moves along x from x0 at frame 0 to
// x1 at frame 10 (values in units).
std::string htr(float x0, float x1)
{
    char text[1024];
    snprintf(text, sizeof text,
             "[Header]\nCalibrationUnits mm\n[SegmentNames&Hierarchy]\nRoot\tGLOBAL\nArm\tRoot\n"
             "[BasePosition]\nRoot\t0\t0\t0\t0\t0\t0\t1\nArm\t0\t20\t0\t0\t0\t0\t1\n"
             "[Root]\n1\t%f\t0\t0\t0\t0\t0\t1\n11\t%f\t0\t0\t0\t0\t0\t1\n"
             "[Arm]\n1\t0\t0\t0\t0\t0\t0\t1\n11\t0\t0\t0\t0\t0\t0\t1\n[EndOfFile]\n",
             x0 * 10, x1 * 10);
    return text;
}

void serve_files()
{
    // A unit cube whose vertices all follow the root bone.
    fixture_mesh cube;
    cube.groups = {fixture_unit_cube()};
    for (fixture_vertex &v : cube.groups[0].vertices) v.weights = {{0, 1.0f}};
    cube.materials = {{"m", {0.2f, 0.2f, 0.2f, 1}, {1, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, 0, ""}};
    cube.skeleton_kind = 0;
    cube.bones = {{"Root", ""}, {"Arm", "Root"}};
    std::vector<uint8_t> bytes = write_mesh_file(cube);
    put(u"cube.jw3", std::string(bytes.begin(), bytes.end()));
    put(u"wave.htr", htr(0, 10));
    put(u"left.htr", htr(-10, -10));
    put(u"right.htr", htr(10, 10));
}

void set_string(wstring **field, const char16_t *text)
{
    wstring *old = *field;
    *field = wstring_from_wide(text);
    if (*field) (*field)->refcount = 1;
    wstring_free(old);
}

class AnimationTest : public SceneFixture
{
  public:
    static void SetUpTestSuite()
    {
        start_suite(SIZE, SIZE);
        mesh_pick_init();
        serve_files();
        program = buffer_new();
    }
    static void TearDownTestSuite()
    {
        mesh_pick_shutdown();
        resource_reader_set(nullptr);
        for (auto &entry : served) buffer_free(entry.second);
        served.clear();
        end_suite();
    }
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(program);
        vm_state.program_started = true;
        texture_cache_init();
        resource_reader_set(serve);
        SceneFixture::SetUp();
    }
    void set(object_header *o, const char *property, const char16_t *text)
    {
        property_descriptor *p = find_property(atom_intern_name(property), o->cls->type_id);
        ASSERT_NE(p, nullptr) << property;
        set_string(reinterpret_cast<wstring **>(reinterpret_cast<uint8_t *>(o) + p->offset), text);
        if (p->setter) p->setter(o);
    }
    object_header *model(int32_t type, const char16_t *file)
    {
        object_header *o = make(type);
        set(o, "filename", file);
        return o;
    }
    object_header *animation(const char16_t *file)
    {
        object_header *a = make(ANIMATION_TYPE_ID);
        set(a, "filename", file);
        return a;
    }
    // The first vertex of the model's posed copy (the cube's is at -0.5 or
    // 0.5 in each axis; its rest x is 0.5).
    static vec3 first_vertex(object_header *o)
    {
        const auto *v = static_cast<const mesh_vertex *>(model_state_of(o)->copy->groups[0]->vertices);
        return {v[0].x, v[0].y, v[0].z};
    }
    static byte_buffer *program;
};
byte_buffer *AnimationTest::program = nullptr;

// Runs a registered method of the object's class with the arguments pushed.
template <typename Push>
void run_method(object_header *self, const char *name, Push push)
{
    method_descriptor *m = find_method(atom_intern_name(name), self->cls->type_id);
    ASSERT_NE(m, nullptr) << name;
    vm_push_object(self);
    push();
    m->native();
}

TEST_F(AnimationTest, ModelsFollowTheirSkeletonOrASharedAnimation)
{
    use_null_device();
    object_header *a = model(MODEL_3D_TYPE_ID, u"cube.jw3");
    object_header *b = model(MODEL_3D_TYPE_ID, u"cube.jw3");
    model_render(a);
    // The file's own skeleton holds the rest pose (its one key moves the root by 1, 2, 3).
    EXPECT_NEAR(first_vertex(a).x, 1.5f, 1e-5);
    // Two models sharing one animation object play the same motion.
    object_header *wave = animation(u"wave.htr");
    for (object_header *o : {a, b}) {
        model_state_of(o)->animation = wave;
        model_state_of(o)->time = 5;
        model_render(o);
    }
    EXPECT_NEAR(first_vertex(a).x, 5.5f, 1e-4);
    EXPECT_EQ(first_vertex(a).x, first_vertex(b).x);
    EXPECT_EQ(first_vertex(a).y, first_vertex(b).y);
    // The animation's looping decides, not the model's.
    model_state_of(a)->time = 15;
    model_render(a);
    EXPECT_NEAR(first_vertex(a).x, 10.5f, 1e-4);
    reinterpret_cast<animation_object *>(wave)->looping = 1;
    find_property(atom_intern_name("looping"), ANIMATION_TYPE_ID)->setter(wave);
    model_state_of(a)->looping = 0;
    model_render(a);
    EXPECT_NEAR(first_vertex(a).x, 5.5f, 1e-4);
}

TEST_F(AnimationTest, BlendingFromThePreviousMotion)
{
    use_null_device();
    object_header *o = model(MODEL_3D_TYPE_ID, u"cube.jw3");
    model_state *m = model_state_of(o);
    m->blend_duration = 10;
    m->animation = animation(u"left.htr");
    m->time = 100;
    model_render(o);
    EXPECT_NEAR(first_vertex(o).x, -9.5f, 1e-4);
    m->animation = animation(u"right.htr");
    struct row {
        float time, x;
    } rows[] = {{100, -9.5f}, {105, 0.5f}, {110, 10.5f}, {111, 10.5f}};
    for (const row &r : rows) {
        m->time = r.time;
        model_render(o);
        EXPECT_NEAR(first_vertex(o).x, r.x, 1e-3) << r.time;
    }
}

TEST_F(AnimationTest, RotateYLengthAndSave)
{
    object_header *wave = animation(u"wave.htr");
    auto *a = reinterpret_cast<animation_object *>(wave);
    motion *shared = a->m;
    ASSERT_NE(shared, nullptr);
    float length = -1;
    run_method(wave, "length", [] {});
    length = vm_pop_real32();
    EXPECT_EQ(length, 10);
    run_method(wave, "rotate_y", [] { vm_push_real32(45); });
    motion *copy = a->m;
    run_method(wave, "rotate_y", [] { vm_push_real32(45); });
    EXPECT_EQ(a->m, copy) << "one copy for both turns";
    EXPECT_NE(a->m, shared);
    EXPECT_TRUE(a->is_private);
    // Two quarter turns of 45 degrees: the root's way along x now runs along -z.
    motion_evaluate(a->m, 5, 0);
    const motion_channel *arm = motion_find_channel(a->m, atom_intern_name("arm"));
    EXPECT_NEAR(arm->world.m[12], 0, 1e-4);
    EXPECT_NEAR(arm->world.m[13], 2, 1e-4);
    EXPECT_NEAR(arm->world.m[14], -5, 1e-4);
    // Other users of the file keep the motion as loaded.
    EXPECT_EQ(motion_load(u"wave.htr"), shared);
    motion_evaluate(shared, 5, 0);
    EXPECT_NEAR(motion_find_channel(shared, atom_intern_name("arm"))->world.m[12], 5, 1e-4);

    object_header *missing = make(ANIMATION_TYPE_ID);
    testing::internal::CaptureStderr();
    set(missing, "filename", u"absent.htr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to load motion \"absent.htr\"\n");
    run_method(missing, "length", [] {});
    EXPECT_EQ(vm_pop_real32(), 0);
    run_method(missing, "rotate_y", [] { vm_push_real32(45); });

    // save_as clamps the quality: 2 writes keys, -1 fitted curves.
    char folder[] = "/tmp/animation_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    for (auto [quality, curves] : {std::pair{2.0f, false}, std::pair{-1.0f, true}}) {
        const std::string file = std::string(folder) + (curves ? "/c.tsm" : "/k.tsm");
        run_method(wave, "save_as", [&] {
            vm_push_string(wstring_from_utf8(file.c_str()));
            vm_push_real32(quality);
        });
        const std::string bytes = read_file(file);
        ASSERT_NE(bytes, "(missing)") << file;
        testing::internal::CaptureStderr();
        motion *back = motion_read_tsm_bytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        testing::internal::GetCapturedStderr();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(vec3_track_has_curves(&back->channels[0].position), curves) << quality;
        EXPECT_EQ(back->channels[0].position.keys.empty(), curves) << quality;
        motion_free(back);
        remove(file.c_str());
    }
    rmdir(folder);

    // Freed, the animation takes its turned copy with it; the file's stays.
    made.erase(std::find(made.begin(), made.end(), wave));
    object_free(wave);
    EXPECT_FALSE(motion_is_live(copy));
    EXPECT_TRUE(motion_is_live(shared));
}

TEST_F(AnimationTest, BonePositions)
{
    use_null_device();
    object_header *o = model(MODEL_3D_TYPE_ID, u"cube.jw3");
    model_state_of(o)->animation = animation(u"wave.htr");
    model_state_of(o)->time = 4;
    struct row {
        const char *name;
        vec3 want;
    } rows[] = {{"arm", {4, 2, 0}}, {"root", {4, 0, 0}}, {"Arm", {0, 0, 0}}, {"nobody", {0, 0, 0}}};
    object_header *first = nullptr;
    for (const row &r : rows) {
        run_method(o, "bone_position", [&] { vm_push_string(wstring_from_utf8(r.name)); });
        object_header *v = vm_pop_object();
        ASSERT_NE(v, nullptr);
        if (!first) first = v;
        EXPECT_EQ(v, first) << "one vector for every call";
        const vec3 got = reinterpret_cast<vector_object *>(v)->value;
        EXPECT_NEAR(got.x, r.want.x, 1e-4) << r.name;
        EXPECT_NEAR(got.y, r.want.y, 1e-4) << r.name;
    }
    // A model without motion answers the origin.
    object_header *bare = make(MODEL_2D_TYPE_ID);
    run_method(bare, "bone_position", [] { vm_push_string(wstring_from_utf8("arm")); });
    object_header *v = vm_pop_object();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(reinterpret_cast<vector_object *>(v)->value.x, 0);
}

TEST_F(AnimationTest, PlayRewindAndStop)
{
    use_null_device();
    tween_init();
    tween_tick_delta_hook = [] { return uint32_t(30); };
    vm_set_clock(1000);
    object_header *o = model(MODEL_2D_TYPE_ID, u"cube.jw3");
    model_state *m = model_state_of(o);
    run_method(o, "play", [] {});
    tween_update();
    // About one unit every 30 ms.
    EXPECT_NEAR(m->time, 1, 0.01);
    tween_update();
    EXPECT_NEAR(m->time, 2, 0.01);
    run_method(o, "rewind", [] {});
    EXPECT_EQ(m->time, 0);
    tween_update();
    EXPECT_NEAR(m->time, 1, 0.01);
    run_method(o, "stop", [] {});
    tween_update();
    EXPECT_NEAR(m->time, 1, 0.01);
    tween_clear_all();
    tween_tick_delta_hook = nullptr;
}

TEST_F(AnimationTest, SkyDomeMeshAndClamps)
{
    struct row {
        int32_t nx, ny;
        float texture, sphere;
        int32_t vertices, indices;
    } rows[] = {{30, 8, 1, 1, 279, 1350},
                {4, 1, 1, 1, 10, 12},
                {0, 8, 1, 1, 0, 0},
                {8, 0, 1, 1, 0, 0},
                {1 << 20, 1 << 20, 1, 1, 0, 0}};
    for (const row &r : rows) {
        mesh_set *set = mesh_make_sky_dome(r.nx, r.ny, 10, r.texture, r.sphere);
        if (!r.vertices) {
            EXPECT_EQ(set, nullptr) << r.nx << "x" << r.ny;
            continue;
        }
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->groups.size(), 1u);
        EXPECT_EQ(set->groups[0]->vertex_count, r.vertices);
        EXPECT_EQ(set->groups[0]->index_count, r.indices);
        EXPECT_EQ(set->groups[0]->vertex_format, VERTEX_FORMAT_TEXTURED);
        EXPECT_EQ(set->width, 20);
        for (int32_t i = 0; i < r.indices; i++) EXPECT_LT(set->groups[0]->indices[i], uint32_t(r.vertices));
        mesh_set_free(set);
    }
    // Half the texture: v 0.5 at the zenith down to 0 at the lowest ring;
    // the whole sphere reaches the nadir.
    mesh_set *set = mesh_make_sky_dome(4, 2, 10, 0.5f, 2);
    const auto *v = static_cast<const vertex_textured *>(set->groups[0]->vertices);
    EXPECT_EQ(v[0].v, 0.5f);
    EXPECT_NEAR(v[0].y, 10, 1e-4);
    EXPECT_EQ(v[2].v, 0);
    EXPECT_NEAR(v[2].y, -10, 1e-4);
    mesh_set_free(set);

    object_header *dome = make(SKY_DOME_TYPE_ID);
    auto *d = reinterpret_cast<sky_dome_object *>(dome);
    EXPECT_EQ(d->nx, 30);
    EXPECT_EQ(d->radius, 1000);
    struct clamp {
        const char *property;
        float *field;
        float set, want;
    } clamps[] = {{"sphere_amount", &d->sphere_amount, 3, 2},
                  {"sphere_amount", &d->sphere_amount, -1, 0},
                  {"texture_amount", &d->texture_amount, 1.5f, 1},
                  {"texture_amount", &d->texture_amount, NAN, 0}};
    for (const clamp &c : clamps) {
        *c.field = c.set;
        find_property(atom_intern_name(c.property), SKY_DOME_TYPE_ID)->setter(dome);
        EXPECT_EQ(*c.field, c.want) << c.property << " " << c.set;
    }
}

class SkyDomeDrawTest : public AnimationTest
{
  protected:
    void SetUp() override
    {
        AnimationTest::SetUp();
        window_record *w = window_global;
        // The window's OpenGL comes up on the first frame that draws: here, now.
        ASSERT_TRUE(w->handle || window_open() == 0) << "no window can be made here";
        ASSERT_TRUE(pw_window_enable_opengl(w->handle)) << "no window with OpenGL here";
        use_opengl();
    }
};

TEST_F(SkyDomeDrawTest, TheDomeStaysBehindAModelInFrontOfIt)
{
    // The dome, then a box at the origin. The dome's radius of 5 puts it
    // between the eye (z = 20) and the box, yet the box shows in front of
    // it, and the sky (unlit, its diffuse grey) fills the rest of the view.
    object_header *world = make(TYPE_OBJECT);
    object_header *dome = make(SKY_DOME_TYPE_ID, world);
    auto *d = reinterpret_cast<sky_dome_object *>(dome);
    d->radius = 5;
    d->sphere_amount = 2;
    d->rebuild = 1;
    auto *box = reinterpret_cast<box_object *>(make(BOX_TYPE_ID, world));
    box->x_length = box->y_length = box->z_length = 4;
    make_camera(world);
    const uint32_t sky = 0xCCCCCCFF, black = 0x000000FF;
    struct row {
        const char *what;
        bool dome, box;
        uint32_t centre, corner;
        bool centre_is; // the centre is (true) or is not (false) the given colour
    } rows[] = {
        // A new device clears depth only after something wrote it: a first frame.
        {"warm-up", true, true, 0, 0, false},
        {"dome and box", true, true, sky, sky, false},
        {"dome alone", true, false, sky, sky, true},
        {"box alone", false, true, black, black, false},
    };
    for (const row &r : rows) {
        d->base.base.visible = r.dome;
        box->base.base.base.visible = r.box;
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
        if (r.centre || r.corner) {
            const uint32_t centre = gl_pixel(32, 32), corner = gl_pixel(3, 3);
            EXPECT_TRUE(colour_near(corner, r.corner, 4)) << r.what << std::hex << " corner " << corner;
            EXPECT_EQ(colour_near(centre, r.centre, 4), r.centre_is)
                << r.what << std::hex << " centre " << centre;
            if (!r.centre_is) {
                EXPECT_GT(centre >> 24, 0x20u) << r.what << " the lit box";
            }
        }
        render_end_frame();
    }
    EXPECT_EQ(d->base.t.native_width, 10);
}

} // namespace
