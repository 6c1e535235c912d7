// The scene walk, the render lists and the image and group classes: the
// walk's bookkeeping on the recording null device, and what lands on the
// pixels of the offscreen OpenGL context.
#include "render/scene.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/program.h"
#include "engine/machine/types.h"
#include "host/window.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "render/context.h"
#include "render/device.h"
#include "render/image.h"
#include "render/projection.h"
#include "render/redraw.h"
#include "render/texture.h"
#include "render/visobj.h"
#include "engine/wstring.h"
#include "support/offscreen_gl.h"
#include "support/scene_fixture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int32_t SIZE = 64;

std::string scratch_folder;

// An 8 x 8 RGBA picture of one colour (0xRRGGBBAA); `hole` clears the alpha
// of the 4 x 4 middle, and the top-left pixels get alpha 63 and 64.
std::u16string write_picture(const char *name, uint32_t rgba, bool hole = false)
{
    uint8_t *pixels = static_cast<uint8_t *>(malloc(8 * 8 * 4));
    for (int row = 0; row < 8; row++) { // stored rows: row 0 is the bottom
        for (int col = 0; col < 8; col++) {
            uint8_t *p = pixels + (row * 8 + col) * 4;
            p[0] = uint8_t(rgba >> 24);
            p[1] = uint8_t(rgba >> 16);
            p[2] = uint8_t(rgba >> 8);
            p[3] = uint8_t(rgba);
            int top_row = 7 - row;
            if (hole && top_row >= 2 && top_row < 6 && col >= 2 && col < 6) p[3] = 0;
            if (hole && top_row == 0 && col == 0) p[3] = 63;
            if (hole && top_row == 0 && col == 1) p[3] = 64;
        }
    }
    image_record *image = image_new(8, 8, IMAGE_RGBA, pixels);
    std::u16string path = to_utf16(scratch_folder + "/" + name);
    EXPECT_EQ(image_save(path.c_str(), image, 1.0f), 0);
    image_free(image);
    return path;
}

class SceneTest : public SceneFixture
{
  protected:
    static void SetUpTestSuite()
    {
        start_suite(SIZE, SIZE);
        scratch_folder = test_folder_new("scene_test");
    }
    static void TearDownTestSuite()
    {
        end_suite();
        if (!scratch_folder.empty()) std::filesystem::remove_all(scratch_folder);
    }
    visobj_2d *group(object_header *parent, float x, float y)
    {
        auto *g = reinterpret_cast<visobj_2d *>(make(GROUP_TYPE_ID, parent));
        g->x = x;
        g->y = y;
        return g;
    }
    image_object *image(object_header *parent, const std::u16string &file, float x, float y)
    {
        auto *im = reinterpret_cast<image_object *>(make(IMAGE_TYPE_ID, parent));
        im->base.x = x;
        im->base.y = y;
        image_set_file(&im->base.base.header, file.c_str());
        return im;
    }
    static object_header *header(void *o) { return static_cast<object_header *>(o); }

    void frame(bool draw = true)
    {
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, draw);
    }
    int draws()
    {
        int n = 0;
        for (const device_null_call &c : device_null_calls) n += c.slot == 3;
        return n;
    }
};

// --- the walk on the null device ---

TEST_F(SceneTest, InvisibleAndCulledObjectsAndBoxes)
{
    use_null_device();
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    visobj_2d *outer = group(root, 10, 10);
    image_object *a = image(header(outer), red, 5, 5);
    image_object *hidden = image(header(outer), red, 40, 40);
    image_object *culled = image(header(outer), red, 20, 0);
    hidden->base.base.visible = 0;
    culled->base.base.culled = 1;
    // Added to a proxy, the image is listed among the proxy's children but
    // stays in its group: it is drawn once, placed by the group.
    auto *relay = reinterpret_cast<proxy_object *>(make(TYPE_PROXY, root));
    proxy_add(relay, header(a));
    frame();
    proxy_remove(relay, header(a));
    const std::vector<object_header *> &drawn = drawn_object_list();
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0], header(outer));
    EXPECT_EQ(drawn[1], header(a));
    EXPECT_EQ(draws(), 1);
    // The image's box in window pixels; the group's grows to hold its
    // children's, the culled one's too, but not the hidden one's.
    EXPECT_FLOAT_EQ(a->base.bounds.left, 15);
    EXPECT_FLOAT_EQ(a->base.bounds.top, 15);
    EXPECT_FLOAT_EQ(a->base.bounds.right, 23);
    EXPECT_FLOAT_EQ(a->base.bounds.bottom, 23);
    EXPECT_FLOAT_EQ(culled->base.bounds.left, 30);
    EXPECT_FLOAT_EQ(outer->bounds.right, 38);
    EXPECT_FLOAT_EQ(outer->bounds.bottom, 23);
    EXPECT_FLOAT_EQ(hidden->base.bounds.left, 0);
}

TEST_F(SceneTest, TintOfTheDirectParentOnlyAndRecalculateWithoutDrawing)
{
    use_null_device();
    visobj_2d *a = group(root, 0, 0);
    visobj_2d *b = group(header(a), 0, 0);
    visobj_2d *c = group(header(b), 0, 0);
    a->base.tint = 0xFF000080;
    b->base.tint = 0x8080FFFF;
    c->base.tint = 0xFFFFFF80;
    static int hook_calls;
    hook_calls = 0;
    c->base.hooks.render_hook = [](object_header *) { hook_calls++; };
    frame(false);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(draws(), 0);
    EXPECT_EQ(drawn_object_list().size(), 3u);
    EXPECT_EQ(b->base.effective_tint, 0x80000080u);
    // Only b's own tint reaches c, not a's.
    EXPECT_EQ(c->base.effective_tint, 0x8080FF80u);
    frame(true);
    EXPECT_EQ(hook_calls, 1);
}

TEST_F(SceneTest, ColourMasksAndClipObjectsReachTheDevice)
{
    use_null_device();
    visobj_2d *masked = group(root, 0, 0);
    masked->color_mask = 1;
    visobj_2d *inner = group(header(masked), 0, 0);
    inner->color_mask = 4;
    visobj_2d *clip = reinterpret_cast<visobj_2d *>(make(GROUP_TYPE_ID));
    inner->clip_object = header(clip);
    frame();
    std::vector<int32_t> masks, stencil;
    for (const device_null_call &c : device_null_calls) {
        if (c.slot == 15) masks.push_back(c.args[0]);
        if (c.slot == 14) stencil.push_back(c.args[0]);
    }
    EXPECT_EQ(masks, (std::vector<int32_t>{1, 5, 1, 15}));
    EXPECT_EQ(stencil, (std::vector<int32_t>{1, 2, 0}));
    // The clip object is placed relative to the object it clips and counts as drawn.
    EXPECT_NE(std::find(drawn_object_list().begin(), drawn_object_list().end(), header(clip)),
              drawn_object_list().end());
}

TEST_F(SceneTest, SortedListsSkipHiddenItemsAndLightLitOnes)
{
    use_null_device();
    mesh_group mesh{};
    vertex_textured v[3] = {};
    mesh.vertex_count = 3;
    mesh.index_count = 3;
    mesh.primitive = PRIMITIVE_TRIANGLES;
    mesh.vertex_format = VERTEX_FORMAT_TEXTURED;
    mesh.vertices = v;
    draw_item item{};
    mat4_identity(&item.world);
    item.material = render_material_default;
    item.mesh = &mesh;
    struct row {
        render_list *list;
        uint32_t tint;
        uint8_t lighting;
        int draws, lights;
    } rows[] = {
        {render_list_3d, 0xFFFFFF00, 0, 0, 0}, // alpha 0 hides it in a sorted list
        {render_list_2d, 0xFFFFFF00, 0, 1, 0}, // but not in the 2D list
        {render_list_3d, 0xFFFFFFFF, 1, 1, 3}, // lit without lights: three default lights
        {render_list_3d, 0xFFFFFFFF, 0, 1, 0},
    };
    for (const row &r : rows) {
        device_null_reset();
        render_list_clear(r.list);
        item.tint = r.tint;
        item.material.lighting = r.lighting;
        render_queue_item(r.list, &item);
        render_queue_flush(r.list);
        int lights = 0;
        for (const device_null_call &c : device_null_calls) lights += c.slot == 11;
        EXPECT_EQ(draws(), r.draws) << r.tint;
        EXPECT_EQ(lights, r.lights) << int(r.lighting);
    }
    render_list_clear(render_list_3d);
}

TEST_F(SceneTest, CameraWithoutWorldDrawsNothingThreeDimensional)
{
    use_null_device();
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    image(root, red, 0, 0);
    ASSERT_NE(make_camera(nullptr, 32, 32), nullptr);
    image(root, red, 8, 8);
    mat4 before = render_list_3d->projection;
    frame();
    // The camera flushes the 2D list before itself and sets up the 3D
    // list; both images are drawn and nothing else.
    EXPECT_EQ(draws(), 2);
    EXPECT_FALSE(matrix_equal(&before, &render_list_3d->projection));
    EXPECT_EQ(render_list_3d->items.size(), 0u);
}

// Consecutive pictures of one atlas page are one draw, whatever their
// tints; a different blend mode starts another.
TEST_F(SceneTest, PicturesOfOnePageAreDrawnTogether)
{
    use_null_device();
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    std::u16string white = write_picture("white.tga", 0xFFFFFFFF);
    image(root, red, 0, 0)->base.base.tint = 0x808080FF;
    image(root, white, 8, 0);
    image(root, red, 16, 0)->base.base.tint = 0x00FF00FF;
    frame();
    EXPECT_EQ(draws(), 1);
    image(root, white, 24, 0)->base.base.blend_mode = BLEND_ADD;
    device_null_reset();
    frame();
    EXPECT_EQ(draws(), 2);
}

TEST_F(SceneTest, DestroyedObjectsLeaveTheDrawnList)
{
    use_null_device();
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    image_object *a = image(root, red, 0, 0);
    image(root, red, 8, 8);
    frame();
    ASSERT_EQ(drawn_object_list().size(), 2u);
    object_free(header(a));
    made.erase(std::find(made.begin(), made.end(), header(a)));
    EXPECT_EQ(drawn_object_list().size(), 1u);
}

TEST_F(SceneTest, ImagesShareSlotsAndTakeTheirSizes)
{
    use_null_device();
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    image_object *a = image(root, red, 0, 0);
    image_object *b = image(root, red, 0, 0);
    EXPECT_GE(a->slot, 0);
    EXPECT_EQ(a->slot, b->slot);
    EXPECT_FLOAT_EQ(a->base.width, 8);
    EXPECT_FLOAT_EQ(a->base.native_height, 8);
    // A width already set stays; the height of 0 takes the picture's.
    auto *c = reinterpret_cast<image_object *>(make(IMAGE_TYPE_ID, root));
    c->base.width = 20;
    image_set_file(header(c), red.c_str());
    EXPECT_FLOAT_EQ(c->base.width, 20);
    EXPECT_FLOAT_EQ(c->base.height, 8);
    // A missing file gives no slot and no size.
    image_object *missing = image(root, to_utf16(scratch_folder + "/missing.tga"), 0, 0);
    EXPECT_EQ(missing->slot, -1);
    EXPECT_FLOAT_EQ(missing->base.native_width, 0);
    // A deferred picture gets its size on the first frame that draws it.
    std::u16string green = write_picture("green.tga", 0x00FF00FF);
    auto *d = reinterpret_cast<image_object *>(make(IMAGE_TYPE_ID, root));
    d->defer_loading = 1;
    image_set_file(header(d), green.c_str());
    EXPECT_FLOAT_EQ(d->base.native_width, 0);
    frame();
    EXPECT_FLOAT_EQ(d->base.native_width, 8);
    EXPECT_FLOAT_EQ(d->base.width, 8);
}

// Items that cannot change a pixel are not queued; the rest are, though
// a sorted list still drops those of alpha 0 when it is flushed.
TEST_F(SceneTest, ItemsThatChangeNoPixelAreNotQueued)
{
    use_null_device();
    frame(); // the lists' projection and view for the 64 x 64 window
    vertex_textured v[4] = {{0, 8, 0, 0, 0}, {0, 0, 0, 0, 1}, {8, 0, 0, 1, 1}, {8, 8, 0, 1, 0}};
    uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    mesh_group quad{};
    quad.vertex_count = 4;
    quad.index_count = 6;
    quad.primitive = PRIMITIVE_TRIANGLES;
    quad.vertex_format = VERTEX_FORMAT_TEXTURED;
    quad.vertices = v;
    quad.indices = indices;
    quad.centre = {4, 4, 0};
    quad.size = {8, 8, 0};
    mesh_group empty = quad;
    empty.index_count = 0;
    struct row {
        const char *what;
        uint32_t tint;
        int32_t blend;
        float x, scale;
        mesh_group *mesh;
        size_t queued;
    } rows[] = {
        {"seen", 0xFFFFFFFF, BLEND_ALPHA, 10, 1, &quad, 1},
        {"alpha 0, blended by alpha", 0xFFFFFF00, BLEND_ALPHA, 10, 1, &quad, 0},
        {"alpha 0, added by alpha", 0xFFFFFF00, BLEND_ADD_ALPHA, 10, 1, &quad, 0},
        {"alpha 0, opaque: still paints", 0xFFFFFF00, BLEND_NONE, 10, 1, &quad, 1},
        {"alpha 0, added whole: still paints", 0xFFFFFF00, BLEND_ADD, 10, 1, &quad, 1},
        {"partly inside the window", 0xFFFFFFFF, BLEND_ALPHA, 60, 1, &quad, 1},
        {"right of the window", 0xFFFFFFFF, BLEND_ALPHA, 70, 1, &quad, 0},
        {"left of the window", 0xFFFFFFFF, BLEND_ALPHA, -9, 1, &quad, 0},
        {"scaled to no width", 0xFFFFFFFF, BLEND_ALPHA, 10, 0, &quad, 0},
        {"nothing in the mesh", 0xFFFFFFFF, BLEND_ALPHA, 10, 1, &empty, 0},
        {"no mesh", 0xFFFFFFFF, BLEND_ALPHA, 10, 1, nullptr, 0},
    };
    for (const row &r : rows) {
        render_list_clear(render_list_2d);
        draw_item item{};
        mat4_identity(&item.world);
        item.world.m[0] = r.scale;
        item.world.m[12] = r.x;
        item.world.identity = 0;
        item.tint = r.tint;
        item.blend_mode = r.blend;
        item.material = render_material_default;
        item.mesh = r.mesh;
        render_queue_item(render_list_2d, &item);
        EXPECT_EQ(render_list_2d->items.size(), r.queued) << r.what;
    }
    render_list_clear(render_list_2d);

    // In a scene: a hidden picture, one outside the window and one of no
    // size leave nothing to draw.
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    image(root, red, 5, 5)->base.base.tint = 0xFFFFFF00;
    image(root, red, 100, 5);
    image(root, red, 5, 20)->base.scale_width = 0;
    device_null_reset();
    frame();
    EXPECT_EQ(draws(), 0);
    EXPECT_EQ(drawn_object_list().size(), 3u); // still walked: routing and bounds stay
    image(root, red, 30, 30);
    device_null_reset();
    frame();
    EXPECT_EQ(draws(), 1);
}

// A frame is needed when what it is drawn from changed since the last drawn
// one: object memory however written, the tree, an object named by a
// property, the viewport, or a request for what lies outside objects.
TEST_F(SceneTest, RedrawOnlyWhenWhatIsDrawnChanged)
{
    use_null_device();
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    image_object *a = image(root, red, 5, 5);
    visobj_2d *g = group(root, 0, 0);
    visobj_2d *clip = reinterpret_cast<visobj_2d *>(make(GROUP_TYPE_ID)); // outside the tree
    auto drawn_frame = [&] {
        render_redraw_begin();
        frame();
        render_redraw_done(root);
    };
    render_redraw_reset();
    EXPECT_TRUE(render_redraw_needed(root));
    // The first frames upload the picture: then nothing is pending.
    for (int i = 0; i < 3 && render_redraw_needed(root); i++) drawn_frame();
    ASSERT_FALSE(render_redraw_needed(root));
    struct change {
        const char *what;
        void (*apply)(image_object *a, visobj_2d *g, visobj_2d *clip, object_header *root);
    } changes[] = {
        {"a field written in place",
         [](image_object *a, visobj_2d *, visobj_2d *, object_header *) { a->base.x += 1; }},
        {"the tint",
         [](image_object *a, visobj_2d *, visobj_2d *, object_header *) { a->base.base.tint = 0x808080FF; }},
        {"an object named as the clip", [](image_object *, visobj_2d *g, visobj_2d *clip,
                                           object_header *) { g->clip_object = &clip->base.header; }},
        {"the named object moves",
         [](image_object *, visobj_2d *, visobj_2d *clip, object_header *) { clip->x = 3; }},
        {"children in another order",
         [](image_object *a, visobj_2d *, visobj_2d *, object_header *root) {
             object_detach(&a->base.base.header);
             object_add_child(root, &a->base.base.header);
         }},
        {"the viewport", [](image_object *, visobj_2d *, visobj_2d *,
                            object_header *) { render_set_viewport(0, 0, 32, 32); }},
        {"a request",
         [](image_object *, visobj_2d *, visobj_2d *, object_header *) { render_request_redraw(); }},
    };
    for (const change &c : changes) {
        c.apply(a, g, clip, root);
        EXPECT_TRUE(render_redraw_needed(root)) << c.what;
        drawn_frame();
        EXPECT_FALSE(render_redraw_needed(root)) << c.what;
    }
    // A request made while a frame is drawn (a hook that animates) asks for
    // the next one.
    g->base.hooks.render_hook = [](object_header *) { render_request_redraw(); };
    a->base.x += 1;
    drawn_frame();
    EXPECT_TRUE(render_redraw_needed(root));
    g->base.hooks.render_hook = nullptr;
    drawn_frame();
    EXPECT_FALSE(render_redraw_needed(root));
}

TEST_F(SceneTest, HitTestsByRectangleAndByAlpha)
{
    use_null_device();
    std::u16string holed = write_picture("holed.tga", 0xFFFFFFFF, true);
    image_object *im = image(root, holed, 0, 0);
    im->base.width = 16; // twice the picture: local units halve into pixels
    im->base.height = 16;
    object_header *o = header(im);
    struct row {
        float x, y;
        bool hit;
    } rows[] = {
        {1, 1, false},                    // pixel (0, 0): alpha 63
        {3, 1, true},                     // pixel (1, 0): alpha 64
        {8, 8, false},                    // the hole
        {14, 14, true}, {-0.5f, 4, true}, // truncates towards zero onto column 0
        {-2, 4, false}, {16, 4, false},
    };
    for (const row &r : rows) EXPECT_EQ(image_hit_test(o, r.x, r.y), r.hit) << r.x << "," << r.y;
    // Without alpha testing the whole rectangle hits.
    im->is_alpha_tested = 0;
    im->alpha_mask_outdated = 1;
    EXPECT_TRUE(image_hit_test(o, 8, 8));
    EXPECT_FALSE(image_hit_test(o, 17, 8));
}

// --- pixels on the offscreen OpenGL context ---

class SceneDrawTest : public SceneTest
{
  protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        use_opengl();
    }
    // The pixel at column x, row y counted from the top of the window.
    static uint32_t at(int32_t x, int32_t y) { return gl_pixel(x, SIZE - 1 - y); }

    struct probe {
        int32_t x, y;
        uint32_t colour;
    };
    void expect_pixels(const std::vector<probe> &probes, const char *what)
    {
        for (const probe &p : probes)
            EXPECT_PRED3(colour_near, at(p.x, p.y), p.colour, 1)
                << what << " at " << p.x << "," << p.y << std::hex << ": 0x" << at(p.x, p.y) << " vs 0x"
                << p.colour;
    }
};

const uint32_t BLACK = 0x000000FF, RED = 0xFF0000FF, WHITE = 0xFFFFFFFF;

TEST_F(SceneDrawTest, ImagePlacementSizeRotationAndTint)
{
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    std::u16string white = write_picture("white.tga", 0xFFFFFFFF);
    struct row {
        const char *what;
        const std::u16string *file;
        float x, y, width, height, angle;
        uint32_t tint;
        std::vector<probe> probes;
    } rows[] = {
        {"placed",
         &red,
         10,
         20,
         0,
         0,
         0,
         WHITE,
         {{10, 20, RED}, {17, 27, RED}, {9, 22, BLACK}, {18, 27, BLACK}, {12, 28, BLACK}}},
        {"sized", &red, 10, 20, 16, 4, 0, WHITE, {{25, 23, RED}, {26, 21, BLACK}, {12, 24, BLACK}}},
        // Positive angles turn clockwise on screen, since y grows downwards.
        {"rotated",
         &red,
         30,
         10,
         0,
         0,
         90,
         WHITE,
         {{23, 11, RED}, {29, 17, RED}, {31, 12, BLACK}, {25, 19, BLACK}}},
        // Half alpha over black: the tint counts once.
        {"tinted", &white, 0, 0, 0, 0, 0, 0xFF000080, {{4, 4, 0x800000FF}}},
        {"coloured", &white, 0, 0, 0, 0, 0, 0x00FF00FF, {{4, 4, 0x00FF00FF}}},
    };
    for (const row &r : rows) {
        image_object *im = image(root, *r.file, r.x, r.y);
        if (r.width > 0) im->base.width = r.width;
        if (r.height > 0) im->base.height = r.height;
        im->base.angle = r.angle;
        im->base.base.tint = r.tint;
        frame();
        expect_pixels(r.probes, r.what);
        render_end_frame();
        im->base.base.visible = 0;
    }
}

TEST_F(SceneDrawTest, GroupsPassTransformAndTintAndLaterChildrenDrawOver)
{
    std::u16string white = write_picture("white.tga", 0xFFFFFFFF);
    std::u16string red = write_picture("red.tga", 0xFF0000FF);
    visobj_2d *g = group(root, 20, 20);
    g->scale_width = 2;
    g->scale_height = 2;
    g->base.tint = 0x00FF00FF;
    image(header(g), white, 1, 1);                   // window 22..38, green
    image_object *top = image(header(g), red, 5, 5); // window 30..46, red tinted green: black
    frame();
    expect_pixels(
        {{23, 23, 0x00FF00FF}, {21, 21, BLACK}, {37, 25, 0x00FF00FF}, {33, 33, BLACK}, {44, 44, BLACK}},
        "group");
    render_end_frame();
    // Drawn together, each picture keeps its own tint.
    image(root, white, 0, 0)->base.base.tint = 0x808080FF;
    image(root, white, 0, 50)->base.base.tint = 0xFF0000FF;
    frame();
    expect_pixels({{4, 4, 0x808080FF}, {4, 54, RED}, {23, 23, 0x00FF00FF}}, "tints of one batch");
    render_end_frame();
    g->base.tint = WHITE;
    frame();
    expect_pixels({{23, 23, WHITE}, {33, 33, RED}, {44, 44, RED}, {47, 47, BLACK}}, "order");
    render_end_frame();
    // An invisible object draws nothing, nor do its children.
    top->base.base.visible = 0;
    g->base.visible = 0;
    frame();
    expect_pixels({{23, 23, BLACK}, {33, 33, BLACK}}, "invisible");
    render_end_frame();
}

TEST_F(SceneDrawTest, ClipObjectsClip)
{
    ASSERT_TRUE(render_global->stencil_available) << "the window asks for a stencil buffer";
    std::u16string white = write_picture("white.tga", 0xFFFFFFFF);
    image_object *big = image(root, white, 8, 8);
    big->base.width = 32;
    big->base.height = 32;
    // The clip picture lies at (4, 4) of the clipped object, 8 x 8: window
    // 12..20. The big image's size scales only its own quad, not its world.
    image_object *clip = reinterpret_cast<image_object *>(make(IMAGE_TYPE_ID));
    image_set_file(header(clip), white.c_str());
    clip->base.x = 4;
    clip->base.y = 4;
    big->base.clip_object = header(clip);
    frame();
    expect_pixels({{13, 13, WHITE}, {10, 10, BLACK}, {30, 30, BLACK}}, "clipped");
    render_end_frame();
    big->base.clip_object = nullptr;
    frame();
    expect_pixels({{10, 10, WHITE}, {30, 30, WHITE}}, "unclipped");
    render_end_frame();
}

TEST_F(SceneDrawTest, TransparentItemsAreDrawnBackToFront)
{
    // Two half-transparent textured quads on one spot: green in front of
    // red, queued front first.
    const uint8_t half_red[4] = {255, 0, 0, 128}, half_green[4] = {0, 255, 0, 128};
    int32_t slots[2];
    for (int i = 0; i < 2; i++) {
        slots[i] =
            texture_slot_register(TEXTURE_FORMAT_RGBA, 1, 1, 0, nullptr, nullptr, TEXTURE_SLOT_OWN_PAGE);
        ASSERT_EQ(texture_slot_upload(slots[i], i == 0 ? half_green : half_red), 0);
    }
    vertex_textured v[4] = {
        {-1, -1, 0, 0.5f, 0.5f}, {1, -1, 0, 0.5f, 0.5f}, {1, 1, 0, 0.5f, 0.5f}, {-1, 1, 0, 0.5f, 0.5f}};
    mesh_group mesh{};
    mesh.vertex_count = 4;
    mesh.index_count = 4;
    mesh.primitive = PRIMITIVE_TRIANGLE_FAN;
    mesh.vertex_format = VERTEX_FORMAT_TEXTURED;
    mesh.vertices = v;
    mat4 identity;
    mat4_identity(&identity);
    render_list *list = render_list_3d;
    render_list_clear(list);
    render_list_set_view(list, &identity);
    render_list_set_projection(list, &identity);
    // The eye is far from the origin: the depth is measured in view space,
    // where the eye is at the origin, not from this world position.
    const vec3 eye = {0, 0, -100};
    render_list_set_camera_position(list, &eye);
    const float z[2] = {-0.2f, -0.6f};
    for (int i = 0; i < 2; i++) {
        draw_item item{};
        item.world = identity;
        item.world.m[14] = z[i];
        item.world.identity = 0;
        item.tint = WHITE;
        item.blend_mode = BLEND_ALPHA;
        item.material = render_material_default;
        item.material.lighting = 0;
        item.material.depth_test = 0;
        item.material.diffuse = WHITE;
        item.material.texture_slot[0] = slots[i];
        item.mesh = &mesh;
        render_queue_item(list, &item);
    }
    render_set_clear_color(BLACK);
    render_begin_frame();
    render_queue_flush(list);
    // Red (far) first, then green over it: green 0.5, red 0.25.
    EXPECT_PRED3(colour_near, at(SIZE / 2, SIZE / 2), 0x408000FFu, 2) << std::hex << at(SIZE / 2, SIZE / 2);
    render_end_frame();
    render_list_clear(list);
}

} // namespace
