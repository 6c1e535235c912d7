// The camera and light classes: steering and following a camera, the fog it
// hands to the render state, the light records the lights queue, and what a
// camera shows on the pixels of the offscreen OpenGL context (lit and unlit
// quads, fog, a followed object, 2D drawn over the 3D world).
#include "app/classes.h"
#include "render/camera.h"

#include "engine/machine/atom.h"
#include "engine/buffer.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "host/window.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "render/context.h"
#include "render/device.h"
#include "render/image.h"
#include "render/light.h"
#include "render/material.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/visobj.h"
#include "support/native_call.h"
#include "support/offscreen_gl.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <map>
#include <vector>

namespace
{

constexpr int32_t SIZE = 64;

// A 3D test object that queues a grid of quads (cells x cells, each side
// `size` long, centred on its origin, facing +z) with its own material.
struct quad_set {
    float size;
    int cells;
    render_material material;
    std::vector<mesh_vertex> vertices;
    std::vector<uint32_t> indices;
    mesh_group mesh{};
};
std::map<object_header *, quad_set> quad_sets;

void quad_set_render(object_header *object)
{
    auto found = quad_sets.find(object);
    if (found == quad_sets.end()) return;
    quad_set &q = found->second;
    if (q.vertices.empty()) {
        const int n = q.cells;
        for (int j = 0; j <= n; j++)
            for (int i = 0; i <= n; i++) {
                mesh_vertex v{};
                v.x = q.size * (float(i) / n - 0.5f);
                v.y = q.size * (float(j) / n - 0.5f);
                v.nz = 1;
                q.vertices.push_back(v);
            }
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) {
                const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
                for (uint32_t k : {a, b, d, a, d, c}) q.indices.push_back(k);
            }
        q.mesh.name = -1;
        q.mesh.material_index = -1;
        q.mesh.vertex_count = int32_t(q.vertices.size());
        q.mesh.index_count = int32_t(q.indices.size());
        q.mesh.primitive = PRIMITIVE_TRIANGLES;
        q.mesh.vertex_format = VERTEX_FORMAT_MESH;
        q.mesh.vertices = q.vertices.data();
        q.mesh.indices = q.indices.data();
    }
    visobj *v = visobj_of(object);
    draw_item item{};
    item.world = v->world;
    item.tint = v->effective_tint;
    item.blend_mode = BLEND_NONE;
    item.material = q.material;
    item.mesh = &q.mesh;
    render_queue_item(render_list_3d, &item);
}

double fake_seconds;
uint64_t fake_counter()
{
    return uint64_t(fake_seconds);
}

class CameraTest : public SceneFixture
{
  protected:
    static void SetUpTestSuite()
    {
        start_suite(SIZE, SIZE);
        quad_class = class_new_dynamic(atom_intern_name("camera_test_quads"));
        set_parent_class(quad_class->type_id, VISOBJ_3D_TYPE_ID);
        derived_spot = class_new_dynamic(atom_intern_name("camera_test_spot"));
        set_parent_class(derived_spot->type_id, LIGHT_SPOT_TYPE_ID);
        program = buffer_new();
    }
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(program);
        vm_state.program_started = true;
        fake_seconds = 0;
        frame_clock_set_counter(fake_counter, 1);
        SceneFixture::SetUp();
        world = make(TYPE_OBJECT);
    }
    void TearDown() override
    {
        SceneFixture::TearDown();
        quad_sets.clear();
        frame_clock_set_counter(nullptr, 0);
    }
    // A camera over the whole window showing `world`.
    camera_object *camera()
    {
        camera_object *c = camera_of(make(CAMERA_TYPE_ID, root));
        c->base.base.width = SIZE;
        c->base.base.height = SIZE;
        c->base.world = world;
        return c;
    }
    visobj_3d *quads(float x, float y, float z, float size, int cells, bool lit,
                     uint32_t diffuse = 0xFFFFFFFF)
    {
        object_header *o = make(quad_class->type_id, world);
        visobj_3d *v = visobj_3d_of(o);
        v->t.x = x;
        v->t.y = y;
        v->t.z = z;
        v->base.hooks.render_hook = quad_set_render;
        quad_set &q = quad_sets[o];
        q.size = size;
        q.cells = cells;
        q.material = render_material_default;
        q.material.lighting = lit;
        q.material.diffuse = diffuse;
        q.material.ambient = 0x000000FF;
        return v;
    }
    light_object *light(int32_t type, float x, float y, float z)
    {
        light_object *l = reinterpret_cast<light_object *>(make(type, world));
        l->base.t.x = x;
        l->base.t.y = y;
        l->base.t.z = z;
        return l;
    }
    void frame()
    {
        fake_seconds += 1;
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
    }
    static void expect_vec(const vec3 &v, float x, float y, float z, const char *what)
    {
        EXPECT_NEAR(v.x, x, 1e-4) << what;
        EXPECT_NEAR(v.y, y, 1e-4) << what;
        EXPECT_NEAR(v.z, z, 1e-4) << what;
    }

    static inline class_record *quad_class, *derived_spot;
    static inline byte_buffer *program;
    object_header *world = nullptr;
};

TEST_F(CameraTest, DefaultsAndSteeringInTheCamerasOwnFrame)
{
    camera_object *c = camera();
    EXPECT_FLOAT_EQ(c->lod, 40);
    EXPECT_EQ(c->fog_color, 0xFFFFFFFFu);
    EXPECT_EQ(c->linear_fog, 1);
    EXPECT_FLOAT_EQ(c->fog_density, 0.01f);
    EXPECT_FLOAT_EQ(c->speed, 1.5f);
    expect_vec(c->pov_offset, 0, 1, -3, "pov offset");
    EXPECT_FLOAT_EQ(c->orientation.w, 1);
    expect_vec(c->base.position, 0, 0, 20, "start");

    native_call(&c->base.base.base.header, "forward", 5.0f);
    expect_vec(c->base.position, 0, 0, 15, "forward position");
    expect_vec(c->base.look_at, 0, 0, -5, "forward look-at");
    // A quarter turn to the right: looking down +x at the same distance.
    native_call(&c->base.base.base.header, "yaw", 90.0f);
    expect_vec(c->base.look_at, 20, 0, 15, "yaw look-at");
    expect_vec(c->base.up, 0, 1, 0, "yaw up");
    // Moves now follow the new frame.
    native_call(&c->base.base.base.header, "forward", 2.0f);
    expect_vec(c->base.position, 2, 0, 15, "forward after yaw");
    native_call(&c->base.base.base.header, "strafe_left", 1.0f);
    expect_vec(c->base.position, 2, 0, 14, "strafe left after yaw");
    native_call(&c->base.base.base.header, "back", 2.0f);
    expect_vec(c->base.position, 0, 0, 14, "back after yaw");
    // A pitch of -90 turns by +90 about x: straight up; roll turns up.
    native_call(&c->base.base.base.header, "pitch", -90.0f);
    expect_vec(c->base.look_at, 0, 20, 14, "pitch look-at");
    native_call(&c->base.base.base.header, "roll", 180.0f);
    EXPECT_NEAR(vec3_length(&c->base.up), 1, 1e-5);
    expect_vec(c->base.look_at, 0, 20, 14, "roll keeps the line of sight");
}

TEST_F(CameraTest, FollowsAttachedThreeDimensionalObjectsOnly)
{
    use_null_device();
    camera_object *c = camera();
    visobj_3d *group_3d = quads(0, 0, -10, 1, 1, false);
    visobj_3d *target = quads(5, 0, 0, 1, 1, false);
    object_add_child(&group_3d->base.header, &target->base.header);
    // A 2D object is not followed.
    object_header *flat = make(GROUP_TYPE_ID, root);
    native_call(&c->base.base.base.header, "attach", flat);
    frame();
    frame();
    expect_vec(c->base.position, 0, 0, 20, "not followed");

    // The target sits at (5, 0, -10) through its parent. With speed 1.5 and
    // a frame delta of one second the blend is clamped to 1: one jump.
    native_call(&c->base.base.base.header, "attach", &target->base.header);
    frame();
    frame();
    expect_vec(c->base.position, 5, 1, -13, "at the offset point");
    expect_vec(c->base.look_at, 5, -9, 17, "ten times along the line of sight");
    expect_vec(c->base.up, 0, 1, 0, "up unchanged");

    // Half a blend: speed 0.5 per second.
    c->speed = 0.5f;
    target->t.x = 7;
    frame();
    EXPECT_NEAR(c->base.position.x, 6, 1e-4);

    // A destroyed target is let go of; the camera stays where it is.
    object_free(&target->base.header);
    made.erase(std::find(made.begin(), made.end(), &target->base.header));
    EXPECT_EQ(c->attached, nullptr);
    frame();
    EXPECT_NEAR(c->base.position.x, 6, 1e-4);
}

TEST_F(CameraTest, FogReachesTheRenderContextWhenAValueChanges)
{
    use_null_device();
    camera_object *c = camera();
    frame();
    render_global->dirty &= ~uint32_t(RENDER_DIRTY_FOG);
    frame();
    EXPECT_EQ(render_global->dirty & RENDER_DIRTY_FOG, 0u) << "unchanged fog is not dirty";
    struct row {
        const char *what;
        void (*change)(camera_object *);
    } rows[] = {
        {"range_fog", [](camera_object *o) { o->range_fog = 1; }},
        {"pixel_fog", [](camera_object *o) { o->pixel_fog = 1; }},
        {"fog_enabled", [](camera_object *o) { o->fog_enabled = 1; }},
        {"fog_density", [](camera_object *o) { o->fog_density = 0.5f; }},
        {"fog_color", [](camera_object *o) { o->fog_color = 0xFF0000FF; }},
    };
    for (const row &r : rows) {
        render_global->dirty &= ~uint32_t(RENDER_DIRTY_FOG);
        r.change(c);
        frame();
        EXPECT_NE(render_global->dirty & RENDER_DIRTY_FOG, 0u) << r.what;
    }
    const render_fog &f = render_global->fog;
    EXPECT_EQ(f.enable, 1);
    EXPECT_EQ(f.color, 0xFF0000FFu);
    EXPECT_EQ(f.range_fog, 1);
    EXPECT_EQ(f.pixel_fog, 1);
    EXPECT_FLOAT_EQ(f.density, 0.5f);
    EXPECT_FLOAT_EQ(f.start, 50);
    EXPECT_FLOAT_EQ(f.end, 100);
}

TEST_F(CameraTest, LightsQueueTheirRecords)
{
    use_null_device();
    camera();
    light_object *ambient_1 = light(LIGHT_AMBIENT_TYPE_ID, 0, 0, 0);
    light_object *ambient_2 = light(LIGHT_AMBIENT_TYPE_ID, 0, 0, 0);
    ambient_1->ambient = 0x102030FF;
    ambient_2->ambient = 0x405060FF;
    light_object *directional = light(find_class_by_name(atom_intern_name("light"), false)->type_id, 1, 2, 3);
    light_object *point = light(LIGHT_POINT_TYPE_ID, 4, 5, 6);
    point->radius = -5;
    light_object *spot = light(derived_spot->type_id, 7, 8, 9);
    light_object *hidden = light(LIGHT_DIRECTIONAL_TYPE_ID, 0, 0, 0);
    hidden->base.base.visible = 0;
    EXPECT_EQ(directional->base.base.header.type_id, LIGHT_DIRECTIONAL_TYPE_ID);
    EXPECT_EQ(directional->diffuse, 0xCCCCCCFFu);
    EXPECT_EQ(directional->cast_shadows, 1);
    EXPECT_FLOAT_EQ(spot->radius, 10);
    // A lit item keeps the list lit, so the lights reach the device.
    quads(0, 0, 0, 1, 1, true);
    frame();
    // The ambient light drawn last sets the ambient colour.
    EXPECT_EQ(render_global->ambient, 0x405060FFu);
    const std::vector<light_record> &lights = render_list_3d->lights;
    ASSERT_EQ(lights.size(), 3u);
    struct expected {
        int32_t kind;
        vec3 position;
        float radius;
    } rows[] = {{LIGHT_DIRECTIONAL, {1, 2, 3}, 0}, {LIGHT_POINT, {4, 5, 6}, 0}, {LIGHT_SPOT, {7, 8, 9}, 10}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(lights[i].kind, rows[i].kind) << i;
        expect_vec(lights[i].position, rows[i].position.x, rows[i].position.y, rows[i].position.z,
                   "position");
        EXPECT_FLOAT_EQ(lights[i].radius, rows[i].radius) << i;
        EXPECT_EQ(lights[i].diffuse, 0xCCCCCCFFu);
        // The world matrix is the object's: it carries the position.
        EXPECT_FLOAT_EQ(lights[i].world.m[12], rows[i].position.x);
    }
    int set = 0;
    for (const device_null_call &call : device_null_calls) set += call.slot == 11;
    EXPECT_EQ(set, 3) << "the queued lights, not the default ones";
}

// --- pixels on the offscreen OpenGL context ---

class CameraDrawTest : public CameraTest
{
  protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        use_opengl();
    }
    // Column x, row y from the top of the window.
    static uint32_t at(int32_t x, int32_t y) { return gl_pixel(x, SIZE - 1 - y); }
    static int brightness(uint32_t c) { return int(c >> 24) + int(c >> 16 & 0xFF) + int(c >> 8 & 0xFF); }
};

TEST_F(CameraDrawTest, PointLightFallsOffAndUnlitQuadsIgnoreIt)
{
    camera();
    // A 10 x 10 plane of 20 x 20 quads facing the camera, a point light
    // close to its left edge with a radius of 2.
    visobj_3d *plane = quads(0, 0, 0, 10, 20, true);
    light_object *lamp = light(LIGHT_POINT_TYPE_ID, -4, 0, 1);
    lamp->radius = 2;
    lamp->diffuse = 0xFFFFFFFF;
    lamp->ambient = 0x000000FF;
    frame();
    // The plane spans about window columns 2..61 (distance 20, 30 degrees).
    const int near_light = brightness(at(10, 32)), middle = brightness(at(32, 32)),
              far = brightness(at(56, 32));
    EXPECT_GT(near_light, middle + 30);
    EXPECT_GT(middle, far);
    EXPECT_GT(far, 0) << "still lit, only dimmer";
    render_end_frame();

    // A radius of 0 means no fall-off (not a division by zero): only the
    // angle to the light dims the far side.
    lamp->radius = 0;
    frame();
    EXPECT_GT(brightness(at(56, 32)), far + 30);
    EXPECT_GT(brightness(at(10, 32)), brightness(at(56, 32)));
    render_end_frame();

    // Unlit: the diffuse colour everywhere, whatever the light.
    quad_sets[&plane->base.header].material.lighting = 0;
    quad_sets[&plane->base.header].material.diffuse = 0x808080FF;
    frame();
    for (int x : {10, 32, 56}) EXPECT_PRED3(colour_near, at(x, 32), 0x808080FFu, 1) << x;
    render_end_frame();
}

TEST_F(CameraDrawTest, FogAppliesToTheCamerasWorldOnTheFirstFrame)
{
    camera_object *c = camera();
    c->fog_enabled = 1;
    c->fog_color = 0xFF0000FF;
    c->fog_start = 15;
    c->fog_end = 30;
    quads(-2, 0, 10, 2, 1, false); // 10 from the eye: before the fog starts
    quads(6, 0, -20, 8, 1, false); // 40 from the eye: all fog
    // The fog is handed over before the camera's world is drawn: it shows
    // on the first frame.
    frame();
    EXPECT_PRED3(colour_near, at(8, 32), 0xFFFFFFFFu, 1) << std::hex << at(8, 32);
    EXPECT_PRED3(colour_near, at(50, 32), 0xFF0000FFu, 1) << std::hex << at(50, 32);
    render_end_frame();
}

TEST_F(CameraDrawTest, TwoCamerasDrawTheirWorldsEachInItsOwnFog)
{
    // Side by side, each over a world of one far white quad inside its own
    // half of the window: each draws in its own fog, frame after frame.
    const uint32_t fogs[2] = {0x00FF00FF, 0x0000FFFF};
    for (int i = 0; i < 2; i++) {
        camera_object *side = camera_of(make(CAMERA_TYPE_ID, root));
        side->base.base.x = float(i * SIZE / 2);
        side->base.base.width = SIZE / 2;
        side->base.base.height = SIZE;
        side->base.world = make(TYPE_OBJECT);
        side->fog_enabled = 1;
        side->fog_color = fogs[i];
        side->fog_start = 15;
        side->fog_end = 30;
        visobj_3d *far = visobj_3d_of(make(quad_class->type_id, side->base.world));
        far->t.z = -20;
        far->base.hooks.render_hook = quad_set_render;
        quad_sets[&far->base.header] = quad_set{8, 1, render_material_default, {}, {}, {}};
        quad_sets[&far->base.header].material.lighting = 0;
    }
    for (int f = 0; f < 2; f++) {
        frame();
        EXPECT_PRED3(colour_near, at(16, 32), fogs[0], 1) << f << std::hex << " 0x" << at(16, 32);
        EXPECT_PRED3(colour_near, at(48, 32), fogs[1], 1) << f << std::hex << " 0x" << at(48, 32);
        render_end_frame();
    }
}

TEST_F(CameraDrawTest, FollowKeepsTheTargetCentred)
{
    camera_object *c = camera();
    visobj_3d *target = quads(5, 0, -10, 1, 1, false, 0x00FF00FF);
    frame();
    EXPECT_PRED3(colour_near, at(32, 32), 0x000000FFu, 1) << "off centre before following";
    render_end_frame();
    // Following runs after the camera drew its world: it shows a frame later.
    native_call(&c->base.base.base.header, "attach", &target->base.header);
    frame();
    render_end_frame();
    for (int i = 0; i < 2; i++) {
        frame();
        EXPECT_PRED3(colour_near, at(32, 32), 0x00FF00FFu, 1) << std::hex << at(32, 32);
        EXPECT_PRED3(colour_near, at(2, 2), 0x000000FFu, 1);
        render_end_frame();
        // The target moves; a frame later the camera has caught up.
        target->t.y = 3;
        frame();
        render_end_frame();
    }
}

TEST_F(CameraDrawTest, TwoDimensionalImageAfterTheCameraLiesOnTop)
{
    camera();
    quads(0, 0, 0, 20, 1, false); // fills the view, white
    // An 8 x 8 red picture file shown by an image after the camera.
    uint8_t *pixels = static_cast<uint8_t *>(malloc(8 * 8 * 4));
    for (int i = 0; i < 64; i++) {
        pixels[4 * i] = 255;
        pixels[4 * i + 1] = pixels[4 * i + 2] = 0;
        pixels[4 * i + 3] = 255;
    }
    image_record *picture = image_new(8, 8, IMAGE_RGBA, pixels);
    char folder[] = "/tmp/camera_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/red.tga";
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(image_save(wide.c_str(), picture, 1.0f), 0);
    image_free(picture);
    image_object *im = reinterpret_cast<image_object *>(make(IMAGE_TYPE_ID, root));
    im->base.x = 24;
    im->base.y = 24;
    image_set_file(&im->base.base.header, wide.c_str());
    frame();
    EXPECT_PRED3(colour_near, at(28, 28), 0xFF0000FFu, 1) << std::hex << at(28, 28);
    EXPECT_PRED3(colour_near, at(10, 10), 0xFFFFFFFFu, 1) << std::hex << at(10, 10);
    render_end_frame();
    std::filesystem::remove_all(folder);
}

} // namespace
