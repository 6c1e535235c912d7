// Primitives and models drawn through a camera on the offscreen OpenGL
// context: each silhouette lands where the projection puts it, and a hit
// test answers yes exactly where the model is drawn. The model classes'
// bookkeeping runs on the recording null device.
#include "app/classes.h"
#include "scene/model.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "host/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/visobj.h"
#include "scene/mesh_file.h"
#include "scene/mesh_util.h"
#include "scene/path.h"
#include "scene/primitive.h"
#include "support/mesh_file_writer.h"
#include "support/offscreen_gl.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <functional>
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

// A unit cube with one material, and a two-group mesh whose second group
// names no material.
void serve_files()
{
    fixture_mesh cube;
    cube.groups = {fixture_unit_cube()};
    cube.materials = {{"m", {0.2f, 0.2f, 0.2f, 1}, {1, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, 0, ""}};
    cube.skeleton_kind = 2;
    fixture_mesh two = cube;
    two.groups.push_back(fixture_unit_cube("second", 7));
    for (auto &[name, mesh] :
         std::map<std::u16string, fixture_mesh>{{u"cube.jw3", cube}, {u"two.jw3", two}}) {
        std::vector<uint8_t> bytes = write_mesh_file(mesh);
        served[name] = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    }
}

void set_string(wstring **field, const char16_t *text)
{
    wstring *old = *field;
    *field = wstring_from_wide(text);
    if (*field) (*field)->refcount = 1;
    wstring_free(old);
}

class ModelTest : public SceneFixture
{
  public:
    // The rows of cases make their objects through a ModelTest pointer.
    using SceneFixture::make;
    static void SetUpTestSuite()
    {
        start_suite(SIZE, SIZE);
        mesh_pick_init();
        serve_files();
    }
    static void TearDownTestSuite()
    {
        mesh_cache_clear();
        mesh_pick_shutdown();
        resource_reader_set(nullptr);
        for (auto &entry : served) buffer_free(entry.second);
        served.clear();
        end_suite();
    }
    void SetUp() override
    {
        texture_cache_init();
        resource_reader_set(serve);
        SceneFixture::SetUp();
    }
    object_header *model(int32_t type, const char16_t *file)
    {
        object_header *o = make(type);
        model_state *m = model_state_of(o);
        set_string(&m->filename, file);
        find_property(atom_intern_name("filename"), type)->setter(o);
        return o;
    }
    void frame()
    {
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
    }
};

// --- pixels ---

class ModelDrawTest : public ModelTest
{
  protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        use_opengl();
    }
    // Lit: some channel clearly above the black background.
    static bool lit(int32_t x, int32_t y)
    {
        const uint32_t c = gl_pixel(x, SIZE - 1 - y);
        return (c >> 24) > 0x20 || ((c >> 16) & 0xFF) > 0x20 || ((c >> 8) & 0xFF) > 0x20;
    }
};

struct probe {
    int32_t x, y;
    bool lit;
};

// At distance d from the eye one unit covers 32 / (d tan 15 degrees) pixels.
TEST_F(ModelDrawTest, SilhouettesWhereTheProjectionPutsThem)
{
    struct row {
        const char *what;
        std::function<object_header *(ModelTest *)> make;
        std::vector<probe> probes;
    } rows[] = {
        {"box moved right and up",
         [](ModelTest *t) {
             auto *b = reinterpret_cast<box_object *>(t->make(BOX_TYPE_ID));
             b->x_length = b->y_length = b->z_length = 2;
             b->base.base.t.x = 3;
             b->base.base.t.y = 3;
             return &b->base.base.base.header;
         },
         {{50, 14, true}, {32, 32, false}, {14, 50, false}, {50, 50, false}}},
        {"sphere radius 2",
         [](ModelTest *t) {
             auto *s = reinterpret_cast<sphere_object *>(t->make(SPHERE_TYPE_ID));
             s->x_radius = s->y_radius = s->z_radius = 2;
             return &s->base.base.base.header;
         },
         {{32, 32, true}, {40, 32, true}, {32, 24, true}, {46, 32, false}, {41, 41, false}}},
        {"box 4 wide",
         [](ModelTest *t) {
             auto *b = reinterpret_cast<box_object *>(t->make(BOX_TYPE_ID));
             b->x_length = b->y_length = b->z_length = 4;
             return &b->base.base.base.header;
         },
         {{32, 32, true}, {43, 32, true}, {32, 21, true}, {48, 32, false}, {32, 48, false}, {16, 16, false}}},
        {"torus with its hole",
         [](ModelTest *t) {
             auto *r = reinterpret_cast<torus_object *>(t->make(TORUS_TYPE_ID));
             r->outer_radius = 3;
             r->inner_radius = 1;
             r->base.solid = 0;
             return &r->base.base.base.header;
         },
         {{32, 32, false}, {50, 32, true}, {14, 32, true}, {32, 50, true}, {32, 14, true}, {60, 32, false}}},
        {"cylinder seen from above its axis",
         [](ModelTest *t) {
             auto *c = reinterpret_cast<cylinder_object *>(t->make(CYLINDER_TYPE_ID));
             c->height = 6;
             c->top_radius = c->bottom_radius = 1;
             return &c->base.base.base.header;
         },
         {{32, 32, true}, {32, 16, true}, {32, 48, true}, {44, 32, false}, {20, 32, false}}},
        {"lathe of a radius 2, height 6 profile",
         [](ModelTest *t) {
             object_header *path = t->make(PATH_2D_TYPE_ID);
             // The profile runs from y = -3 to 3: the ring winding then
             // faces outwards, towards the light.
             const float points[][3] = {{0, -3, 1}, {2, -3, 1}, {2, 3, 1}, {0, 3, 1}};
             path_append_node(path, MOVETO_TYPE_ID, points[0], nullptr, nullptr);
             for (int k = 1; k < 4; k++) path_append_node(path, LINETO_TYPE_ID, points[k], nullptr, nullptr);
             auto *l = reinterpret_cast<lathe_object *>(t->make(LATHE_TYPE_ID));
             l->path = path;
             l->base.solid = 0;
             return &l->base.base.base.header;
         },
         {{32, 32, true}, {42, 32, true}, {32, 14, true}, {32, 50, true}, {48, 32, false}, {32, 60, false}}},
        {"unit cube file scaled to 4",
         [](ModelTest *t) {
             object_header *o = t->model(MODEL_3D_TYPE_ID, u"cube.jw3");
             auto *m = reinterpret_cast<model_3d_object *>(o);
             m->base.t.width = m->base.t.height = m->base.t.depth = 4;
             return o;
         },
         {{32, 32, true}, {43, 32, true}, {48, 32, false}, {16, 16, false}}},
        {"static model at native size",
         [](ModelTest *t) { return t->model(MODEL_STATIC_3D_TYPE_ID, u"cube.jw3"); },
         {{32, 32, true}, {42, 32, false}}},
    };
    // A new device clears depth only after something wrote it, so the very
    // first 3D frame meets an uncleared depth buffer: draw one beforehand.
    make_camera(make(BOX_TYPE_ID))->base.base.visible = 1;
    frame();
    render_end_frame();
    for (object_header *o : made)
        if (visobj_camera *c = visobj_camera_of(o)) c->base.base.visible = 0;
    for (const row &r : rows) {
        object_header *world = r.make(this);
        visobj_camera *cam = make_camera(world);
        frame();
        for (const probe &p : r.probes)
            EXPECT_EQ(lit(p.x, p.y), p.lit) << r.what << " at " << p.x << "," << p.y << std::hex << " 0x"
                                            << gl_pixel(p.x, SIZE - 1 - p.y);
        render_end_frame();
        cam->base.base.visible = 0;
    }
}

// A model_2d is its own camera: it shows its file in its 3D block.
TEST_F(ModelDrawTest, TwoDimensionalModelShowsItself)
{
    object_header *o = model(MODEL_2D_TYPE_ID, u"cube.jw3");
    object_add_child(root, o);
    auto *m = reinterpret_cast<model_2d_object *>(o);
    m->base.base.base.width = SIZE;
    m->base.base.base.height = SIZE;
    m->m.scale = {4, 4, 4};
    frame();
    EXPECT_TRUE(lit(32, 32));
    EXPECT_TRUE(lit(43, 32));
    EXPECT_FALSE(lit(48, 32));
    render_end_frame();
    // Its hit test maps the 2D point back to the window and casts the ray
    // through its own 3D block.
    float lx = 0, ly = 0;
    for (const probe &p :
         std::vector<probe>{{32, 32, true}, {40, 25, true}, {48, 32, false}, {5, 5, false}}) {
        ASSERT_TRUE(visual_screen_to_local(o, float(p.x), float(p.y), &lx, &ly));
        EXPECT_EQ(model_hit_test(o, lx, ly), p.lit) << p.x << "," << p.y;
    }
}

// The hit test casts the ray of the point it is asked about (here the
// window point mapped into the object's units, as mouse routing does).
TEST_F(ModelDrawTest, HitTestsFollowTheDrawnModel)
{
    object_header *o = model(MODEL_3D_TYPE_ID, u"cube.jw3");
    auto *m = reinterpret_cast<model_3d_object *>(o);
    m->base.t.width = m->base.t.height = m->base.t.depth = 4;
    make_camera(o);
    auto hit = [&](float x, float y) {
        float lx = 0, ly = 0;
        EXPECT_TRUE(visual_screen_to_local(o, x, y, &lx, &ly));
        return model_hit_test(o, lx, ly);
    };
    frame();
    render_end_frame();
    EXPECT_TRUE(hit(32, 32));
    EXPECT_TRUE(hit(42, 22));
    EXPECT_FALSE(hit(48, 32));
    EXPECT_FALSE(hit(2, 2));
    m->base.t.x = 3;
    frame();
    render_end_frame();
    EXPECT_FALSE(hit(32, 32));
    EXPECT_TRUE(hit(52, 32));
}

// --- bookkeeping ---

class ModelStateTest : public ModelTest
{
  protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        use_null_device();
    }
};

TEST_F(ModelStateTest, FileChangesSizesAndMaterials)
{
    object_header *o = model(MODEL_3D_TYPE_ID, u"two.jw3");
    model_state *m = model_state_of(o);
    auto *v = reinterpret_cast<model_3d_object *>(o);
    ASSERT_NE(m->mesh, nullptr);
    ASSERT_NE(m->copy, nullptr);
    EXPECT_EQ(v->base.t.native_width, 1.0f);
    EXPECT_EQ(v->base.t.width, 1.0f);
    auto *materials = reinterpret_cast<array_object *>(m->materials);
    ASSERT_NE(materials, nullptr);
    EXPECT_EQ(array_count(materials->table), 1);
    // Two models of one file share the set; each has its own copy.
    object_header *o2 = model(MODEL_3D_TYPE_ID, u"two.jw3");
    EXPECT_EQ(model_state_of(o2)->mesh, m->mesh);
    EXPECT_NE(model_state_of(o2)->copy, m->copy);

    // The group without a material takes the default one with the
    // object's own material; the other the material object's colours.
    object_header *own = make(MATERIAL_TYPE_ID);
    reinterpret_cast<material_object *>(own)->diffuse = 0x112233FF;
    v->base.base.material = own;
    render_list_clear(render_list_3d);
    model_render(o);
    ASSERT_EQ(render_list_3d->items.size(), 2u);
    EXPECT_EQ(render_list_3d->items[0].material.diffuse, 0xFFFFFFFFu);
    EXPECT_EQ(render_list_3d->items[1].material.diffuse, 0x112233FFu);
    EXPECT_EQ(render_list_3d->items[1].material.lighting, 1);
    EXPECT_EQ(render_list_3d->items[0].mesh, m->copy->groups[0]);

    // An empty name drops everything.
    set_string(&m->filename, u"");
    find_property(atom_intern_name("filename"), MODEL_3D_TYPE_ID)->setter(o);
    EXPECT_EQ(m->mesh, nullptr);
    EXPECT_EQ(m->copy, nullptr);
    EXPECT_EQ(v->base.t.native_width, 0.0f);
    EXPECT_FALSE(model_hit_test(o, 0, 0));
}

TEST_F(ModelStateTest, AFileThatFailsIsReportedOncePerSetting)
{
    testing::internal::CaptureStderr();
    object_header *o = model(MODEL_STATIC_3D_TYPE_ID, u"absent.jw3");
    for (int i = 0; i < 3; i++) model_render(o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to load mesh \"absent.jw3\"\n");
    testing::internal::CaptureStderr();
    find_property(atom_intern_name("filename"), MODEL_STATIC_3D_TYPE_ID)->setter(o);
    model_render(o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to load mesh \"absent.jw3\"\n");
    EXPECT_EQ(model_state_of(o)->mesh, nullptr);
}

} // namespace
