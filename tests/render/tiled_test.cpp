// Tiled off-screen rendering: the tile state machine, the bands a job hands
// on (black without pixel read-back), refused jobs, and on the offscreen
// OpenGL context a 4096 x 4096 output rendered from a 320 x 240 window that
// equals the same scene drawn into one frame buffer of that size, camera
// worlds across tiles, and clip objects clipping inside tiles.
#include "app/classes.h"
#include "render/tiled.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "host/window.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "render/camera.h"
#include "render/context.h"
#include "render/material.h"
#include "render/device.h"
#include "render/image.h"
#include "render/opengl/gl_device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/visobj.h"
#include "support/offscreen_gl.h"
#include "support/scene_fixture.h"
#include "support/test_files.h"
#include "support/script_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// The tests drive a tiled job through record_band, a callback that logs the bands in a global list
// and, when a buffer is set, copies their pixels into one picture. The fixtures build small scenes
// from single-colour image files. On OpenGL the same scene is then drawn twice, once into one
// large render target and once in tiles, and the two byte arrays are compared. Both arrays hold
// three bytes per pixel with the bottom row first, so positions given from the top are flipped
// before a lookup. The band list and the buffer pointer are shared by the tests, so they are reset
// before each one.
constexpr int32_t WINDOW_W = 320, WINDOW_H = 240;

// Column and row counts round up: 600 pixels in tiles of 256 need 3 columns, the last 600 - 512 =
// 88 wide, and 300 pixels need 2 rows, the last 44 high. A border counts on both sides of a tile,
// so only tile - 2 * border pixels advance from one tile to the next.
TEST(TileRender, TilesOfTheLastRowAndColumnAreSmaller)
{
    // Order 113 visits row 0 first and order 112 starts with the last row; columns run upwards in
    // both. In the bordered case 300 - 252 = 48 pixels remain for the second column, and its two
    // borders bring the tile to 52.
    struct row {
        int32_t image_w, image_h, tile, border, order;
        int32_t columns, rows;
        // The tiles in visiting order: column, row, width, height.
        std::vector<std::vector<int32_t>> tiles;
    } rows[] = {
        {600,
         300,
         256,
         0,
         113,
         3,
         2,
         {{0, 0, 256, 256},
          {1, 0, 256, 256},
          {2, 0, 88, 256},
          {0, 1, 256, 44},
          {1, 1, 256, 44},
          {2, 1, 88, 44}}},
        {600,
         300,
         256,
         0,
         112,
         3,
         2,
         {{0, 1, 256, 44},
          {1, 1, 256, 44},
          {2, 1, 88, 44},
          {0, 0, 256, 256},
          {1, 0, 256, 256},
          {2, 0, 88, 256}}},
        // Inner 252: neighbours overlap by four pixels.
        {300, 252, 256, 2, 113, 2, 1, {{0, 0, 256, 256}, {1, 0, 2 * 2 + 300 - 252, 256}}},
    };
    for (const row &r : rows) {
        tile_render_context *c = tile_render_new();
        ASSERT_NE(c, nullptr);
        // Before the first begin there is no current tile, which reads as -1 and not as 0, since 0
        // is a valid row.
        EXPECT_EQ(tile_render_get(c, TILE_CURRENT_ROW), -1);
        tile_render_set_tile_size(c, r.tile, r.tile, r.border);
        tile_render_set_image_size(c, r.image_w, r.image_h);
        tile_render_set_row_order(c, r.order);
        // An unknown order must leave the earlier one in force, so the getter below still has to
        // return r.order.
        tile_render_set_row_order(c, 7); // refused
        EXPECT_EQ(tile_render_get(c, TILE_ROW_ORDER), r.order);
        EXPECT_EQ(tile_render_get(c, TILE_COLUMNS), r.columns);
        EXPECT_EQ(tile_render_get(c, TILE_ROWS), r.rows);
        EXPECT_EQ(tile_render_get(c, TILE_BORDER), r.border);
        // An unknown parameter reads as 0.
        EXPECT_EQ(tile_render_get(c, 99), 0);
        for (size_t i = 0; i < r.tiles.size(); i++) {
            tile_render_begin_tile(c);
            const std::vector<int32_t> got = {
                tile_render_get(c, TILE_CURRENT_COLUMN), tile_render_get(c, TILE_CURRENT_ROW),
                tile_render_get(c, TILE_CURRENT_TILE_WIDTH), tile_render_get(c, TILE_CURRENT_TILE_HEIGHT)};
            EXPECT_EQ(got, r.tiles[i]) << r.order << " tile " << i;
            // The return value drives a caller's loop: 1 while tiles remain, 0 after the last one.
            EXPECT_EQ(tile_render_end_tile(c), i + 1 < r.tiles.size() ? 1 : 0);
        }
        // Ending the last tile puts the context back to its state before the first begin.
        EXPECT_EQ(tile_render_get(c, TILE_CURRENT_COLUMN), -1);
        tile_render_free(c);
    }
    // Both calls accept a null context and answer 0, which for end_tile also means that no tile is
    // left.
    EXPECT_EQ(tile_render_get(nullptr, TILE_TILE_WIDTH), 0);
    EXPECT_EQ(tile_render_end_tile(nullptr), 0);
}

// One callback call as seen by the test. first_row counts from the bottom of the output, and black
// is true only if every byte of the band was 0.
struct band {
    int32_t first_row, width, rows;
    bool black;
};
std::vector<band> bands;
// Target of record_band's copy, or null when only the band list matters. It points to a local
// vector of tiled_output, so it must be cleared before that function returns.
std::vector<uint8_t> *assembled;

// Pixels are read as tightly packed, three bytes each. The copy lands at first_row * width * 3, so
// the assembled buffer must be as wide as the bands and have room for first_row + rows rows.
// Returning 0 lets the job carry on.
int record_band(int32_t, int32_t first_row, int32_t width, int32_t rows, const uint8_t *pixels)
{
    const size_t bytes = size_t(width) * size_t(rows) * 3;
    bands.push_back(
        {first_row, width, rows, std::all_of(pixels, pixels + bytes, [](uint8_t b) { return b == 0; })});
    if (assembled) std::memcpy(assembled->data() + size_t(first_row) * size_t(width) * 3, pixels, bytes);
    return 0;
}

// Suite set-up also runs for the derived TiledDrawTest, as Google Test calls the inherited static
// functions once for each suite. Each suite therefore gets its own window and scratch folder.
class TiledTest : public SceneFixture
{
  protected:
    static void SetUpTestSuite()
    {
        start_suite(WINDOW_W, WINDOW_H);
        scratch = test_folder_new("tiled_test");
    }
    static void TearDownTestSuite()
    {
        end_suite();
        // With no folder created the path is empty and there is nothing to remove.
        if (!scratch.empty()) std::filesystem::remove_all(scratch);
    }
    void SetUp() override
    {
        SceneFixture::SetUp();
        // Bands left by an earlier test would spoil the counts, and a stale buffer pointer would
        // let record_band write into freed memory.
        bands.clear();
        assembled = nullptr;
    }
    // An image of a 4 x 4 picture of one colour, placed and sized.
    image_object *picture(uint32_t rgba, float x, float y, float w, float h, bool in_root = true)
    {
        // The file is named after the colour, so pictures of equal colour share one file, and
        // writing it again gives the same content.
        const std::string path = scratch + "/" + std::to_string(rgba) + ".tga";
        uint8_t *pixels = static_cast<uint8_t *>(malloc(4 * 4 * 4));
        for (int i = 0; i < 16; i++) {
            // The colour is packed as 0xRRGGBBAA: 0x00FF00FF becomes the bytes 0, 255, 0, 255, an
            // opaque green.
            pixels[4 * i] = uint8_t(rgba >> 24);
            pixels[4 * i + 1] = uint8_t(rgba >> 16);
            pixels[4 * i + 2] = uint8_t(rgba >> 8);
            pixels[4 * i + 3] = uint8_t(rgba);
        }
        image_record *im = image_new(4, 4, IMAGE_RGBA, pixels);
        const std::u16string wide(path.begin(), path.end());
        EXPECT_EQ(image_save(wide.c_str(), im, 1.0f), 0);
        image_free(im);
        // Without in_root the object gets no parent, so it is not part of the drawn scene and can
        // serve purely as a clip shape.
        image_object *o = reinterpret_cast<image_object *>(make(IMAGE_TYPE_ID, in_root ? root : nullptr));
        o->base.x = x;
        o->base.y = y;
        o->base.width = w;
        o->base.height = h;
        image_set_file(&o->base.base.header, wide.c_str());
        return o;
    }

    static inline std::string scratch;
};

// Three things are checked here: the bands join without gaps over all 300 rows, the client size
// returns to the window's, and the job keeps no band buffer afterwards.
TEST_F(TiledTest, BandsCoverTheOutputAndStayBlackWithoutReadBack)
{
    render_device_set_create(RENDERER_NULL, device_null_create);
    render_set_renderer_type(RENDERER_NULL);
    ASSERT_EQ(render_create_device(), 0);
    render_set_client_size(WINDOW_W, WINDOW_H);
    // Removing the read-back operation means no tile pixels can reach the bands. The red picture
    // in the scene makes sure that black bands do not simply come from an empty scene.
    render_global->ops.read_pixels = nullptr;
    picture(0xFF0000FF, 0, 0, 100, 100);
    tiled_render_job job{};
    tiled_job_set_band_callback(&job, record_band);
    tiled_job_set_tile_size(&job, 128, 128, 0);
    tiled_job_set_output_size(&job, 600, 300);
    ASSERT_TRUE(visobj_render_tiled(&job, root, 600, 300));
    // The null device has no render targets: tiles are held to the window.
    ASSERT_EQ(bands.size(), 3u);
    // 300 = 2 * 128 + 44. The short row comes first because bands are handed on from the bottom of
    // the output upwards.
    const int32_t heights[] = {44, 128, 128};
    int32_t first = 0;
    for (size_t i = 0; i < bands.size(); i++) {
        EXPECT_EQ(bands[i].first_row, first);
        EXPECT_EQ(bands[i].rows, heights[i]);
        EXPECT_EQ(bands[i].width, 600);
        EXPECT_TRUE(bands[i].black);
        first += bands[i].rows;
    }
    EXPECT_EQ(render_global->client_width, WINDOW_W) << "client size restored";
    EXPECT_EQ(job.band_buffer, nullptr);

    // Refused jobs: no callback.
    bands.clear();
    // The first case has borders that use up the tile, 4 - 2 * 2 = 0, so no tile could advance.
    // The others are an output without width, a negative border and a tile side of 65536. The job
    // still has its callback from above, so an empty band list shows that refusal comes before any
    // band is handed on.
    struct refused {
        int32_t tile, border, out_w, out_h;
    } rows[] = {{4, 2, 10, 10}, {128, 0, 0, 10}, {128, -1, 10, 10}, {65536, 0, 10, 10}};
    for (const refused &r : rows) {
        tiled_job_set_tile_size(&job, r.tile, r.tile, r.border);
        tiled_job_set_output_size(&job, r.out_w, r.out_h);
        EXPECT_FALSE(visobj_render_tiled(&job, root, 10, 10)) << r.tile << " " << r.border;
    }
    EXPECT_TRUE(bands.empty());
}

class TiledDrawTest : public TiledTest
{
  protected:
    void SetUp() override
    {
        TiledTest::SetUp();
        use_opengl();
    }
    // The scene drawn whole into one frame buffer of out x out pixels (BGR,
    // rows from the bottom).
    std::vector<uint8_t> one_frame_buffer(int32_t out, float scene)
    {
        // Starts as zeros, so if no target can be created the caller gets a black picture of the
        // right size besides the failure.
        std::vector<uint8_t> whole(size_t(out) * out * 3);
        texture_record *target = texture_record_create(TEXTURE_FORMAT_RGB, out, out, TEXTURE_RENDER_TARGET);
        EXPECT_NE(target, nullptr);
        if (!target) return whole;
        render_set_render_target(target);
        EXPECT_GT(target->frame_buffer, 0);
        render_set_viewport(0, 0, out, out);
        // Viewport and client size must both match the target; the scene's own extent goes to
        // render_scene, which gives the scale of out / scene pixels per unit.
        render_set_client_size(out, out);
        render_global->ops.begin_frame();
        render_scene(root, true, 0, 0, scene, scene);
        EXPECT_EQ(render_read_pixels(0, 0, out, out, GL_BGR, GL_UNSIGNED_BYTE, whole.data()), 0);
        // The target is unbound before it is freed, so the renderer does not keep a pointer to a
        // dead texture. The window's client size is put back for the tiled run that follows.
        render_set_render_target(nullptr);
        texture_record_free(target);
        render_set_client_size(WINDOW_W, WINDOW_H);
        return whole;
    }
    // The same scene rendered in tiles by *job and put together from its bands.
    std::vector<uint8_t> tiled_output(tiled_render_job *job, int32_t out, float scene, int32_t tile,
                                      int32_t border)
    {
        // The fill 0x55 is neither black nor white, so rows that no band covers stand out in the
        // comparison instead of passing as background.
        std::vector<uint8_t> tiled(size_t(out) * out * 3, 0x55);
        assembled = &tiled;
        bands.clear();
        *job = tiled_render_job{};
        tiled_job_set_band_callback(job, record_band);
        tiled_job_set_tile_size(job, tile, tile, border);
        tiled_job_set_output_size(job, out, out);
        EXPECT_TRUE(visobj_render_tiled(job, root, scene, scene)) << "tile " << tile << " border " << border;
        assembled = nullptr;
        return tiled;
    }
};

// The pictures overlap, blend and are tinted, and the comparison is byte for byte, so a shift of
// one pixel or a blend done twice at a tile seam would show.
TEST_F(TiledDrawTest, LargeOutputEqualsOneFrameBufferOfThatSize)
{
    constexpr int32_t OUT = 4096;
    constexpr float SCENE = 256; // 16 output pixels per scene unit
    GLint max_texture = 0, max_renderbuffer = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_renderbuffer);
    ASSERT_TRUE(gl_has_frame_buffer_objects() && max_texture >= OUT && max_renderbuffer >= OUT)
        << "Mesa offers frame buffers of " << OUT << " pixels";
    render_set_clear_color(0x000000FF);
    picture(0xFF0000FF, 10, 20, 100, 50);
    picture(0x00FF00FF, 60, 40, 150, 190)->base.base.tint = 0xFFFFFF80; // half over the red
    picture(0x0000FFFF, 200, 0, 56, 256);
    picture(0xFFFFFFFF, 0, 250, 256, 6)->base.base.tint = 0x808000FF;
    // Covers output pixels 2032 to 2064 both ways, so the tile corner at 2048 (8 * 256) cuts
    // through its middle.
    picture(0xFFFF00FF, 127, 127, 2, 2);

    // The whole output in one frame buffer.
    const std::vector<uint8_t> whole = one_frame_buffer(OUT, SCENE);
    // Something was drawn: the red picture's first pixel row from the top.
    const size_t red_at = (size_t(OUT - 1 - 20 * 16 - 1) * OUT + 10 * 16 + 1) * 3;
    // The probe lies one pixel inside the picture's top left corner: column 161 and row 321 from
    // the top, which is row 3774 from the bottom. Pixels are BGR, so offset 2 is red and offset 0
    // is blue.
    EXPECT_EQ(whole[red_at + 2], 255);
    EXPECT_EQ(whole[red_at], 0);

    // The second case has an inner size of 200 - 2 * 2 = 196, which does not divide 4096: 20 full
    // steps leave a last tile with 176 inner pixels.
    struct row {
        int32_t tile, border;
    } rows[] = {{256, 0}, {200, 2}};
    for (const row &r : rows) {
        tiled_render_job job;
        const std::vector<uint8_t> tiled = tiled_output(&job, OUT, SCENE, r.tile, r.border);
        // One tile and one band at a time, never the whole output.
        EXPECT_EQ(job.tile_bytes, int64_t(r.tile) * r.tile * 3);
        // For tiles of 256 this is 3,145,728 bytes against 50,331,648 for the whole output. The
        // band buffer is sized by the full tile height, while the bands handed on leave out the
        // borders.
        EXPECT_EQ(job.band_bytes, int64_t(OUT) * r.tile * 3);
        int32_t rows_seen = 0;
        for (const band &b : bands) {
            EXPECT_LE(b.rows, r.tile - 2 * r.border);
            rows_seen += b.rows;
        }
        EXPECT_EQ(rows_seen, OUT);
        // Both arrays hold OUT * OUT * 3 bytes, which this form of std::mismatch relies on.
        // Dividing the byte index by 3 gives the pixel, from which column and row follow.
        const auto mismatch = std::mismatch(whole.begin(), whole.end(), tiled.begin());
        if (mismatch.first != whole.end()) {
            const size_t at = size_t(mismatch.first - whole.begin()) / 3;
            ADD_FAILURE() << "tile " << r.tile << " border " << r.border << ": first difference at column "
                          << at % OUT << ", row " << at / OUT << " from the bottom";
        }
        // The job must leave the window's size and no bound target behind, or the next round would
        // start from the wrong state.
        EXPECT_EQ(render_global->client_width, WINDOW_W);
        EXPECT_EQ(render_global->render_target, nullptr);
    }
}

// A clip object clips inside every tile as in one frame buffer: the tile
// targets carry a stencil buffer. The clip window crosses tile edges.
TEST_F(TiledDrawTest, ClipObjectsClipInsideTiles)
{
    constexpr int32_t OUT = 512;
    constexpr float SCENE = 64; // 8 output pixels per scene unit
    ASSERT_TRUE(gl_has_frame_buffer_objects()) << "Mesa offers frame-buffer objects";
    ASSERT_TRUE(render_global->stencil_available) << "the window asks for a stencil buffer";
    render_set_clear_color(0x000000FF);
    // A white picture over 8..40, clipped to 12..20 (the clip lies at (4, 4)
    // of the clipped object): output pixels 96..160.
    image_object *big = picture(0xFFFFFFFF, 8, 8, 32, 32);
    // The clip picture is created outside the scene root, so it limits the white picture without
    // being drawn as a child itself.
    big->base.clip_object = &picture(0xFFFFFFFF, 4, 4, 8, 8, false)->base.base.header;
    // The white picture covers output pixels 64 to 320, so all four black probes lie inside it and
    // can only be black because of the clip. The probes at 127 and 128 sit on both sides of the
    // edge between tiles of 128.
    struct probe {
        int32_t x, y; // output pixel from the top
        bool white;
    } probes[] = {{104, 104, true}, {128, 128, true},  {152, 152, true},  {127, 150, true},
                  {80, 80, false},  {240, 240, false}, {128, 200, false}, {300, 128, false}};
    // Each probe must be purely white or purely black; a blended value or the 0x55 fill fails
    // either way. The row is flipped because y counts from the top: y = 104 reads row 407.
    auto check = [&](const std::vector<uint8_t> &pixels, const char *what) {
        for (const probe &p : probes) {
            const size_t at = (size_t(OUT - 1 - p.y) * OUT + size_t(p.x)) * 3;
            const bool white = pixels[at] == 255 && pixels[at + 1] == 255 && pixels[at + 2] == 255;
            const bool black = pixels[at] == 0 && pixels[at + 1] == 0 && pixels[at + 2] == 0;
            EXPECT_TRUE(p.white ? white : black) << what << ": pixel " << p.x << ", " << p.y;
        }
    };

    const std::vector<uint8_t> whole = one_frame_buffer(OUT, SCENE);
    check(whole, "one frame buffer");

    struct row {
        int32_t tile, border;
        const char *what;
    } rows[] = {{128, 0, "tiles of 128"}, {100, 2, "tiles of 100, border 2"}};
    for (const row &r : rows) {
        tiled_render_job job;
        const std::vector<uint8_t> tiled = tiled_output(&job, OUT, SCENE, r.tile, r.border);
        check(tiled, r.what);
        // The probes show that clipping works at all; full equality also covers the clip's edges
        // and the tile seams.
        EXPECT_TRUE(tiled == whole) << r.what << ": equals the one frame buffer";
    }
}

// A 3D test object: an unlit quad of 8 x 8 facing +z in its colour.
void quad_3d_render(object_header *object)
{
    // The queued item holds a pointer to the mesh, and the mesh one to the vertices. Being static,
    // both stay valid after this function returns, whenever the list is drawn.
    static vertex_textured v[4] = {{-4, -4, 0, 0, 0}, {4, -4, 0, 0, 0}, {4, 4, 0, 0, 0}, {-4, 4, 0, 0, 0}};
    static mesh_group mesh{};
    mesh.vertex_count = 4;
    mesh.index_count = 4;
    mesh.primitive = PRIMITIVE_TRIANGLE_FAN;
    mesh.vertex_format = VERTEX_FORMAT_TEXTURED;
    mesh.vertices = v;
    visobj *o = visobj_of(object);
    draw_item item{};
    item.world = o->world;
    item.tint = o->tint;
    item.blend_mode = BLEND_NONE;
    item.material = render_material_default;
    // Only the item's copy of the default material is changed. Without lighting a quad's colour
    // does not depend on its rotation.
    item.material.lighting = 0;
    item.mesh = &mesh;
    render_queue_item(render_list_3d, &item);
}

// A camera's 3D world printed in tiles: each tile's projection is cut from
// the camera's, so only pixels on the quads' edges may round differently.
TEST_F(TiledDrawTest, CameraWorldsComeOutWholeAcrossTiles)
{
    constexpr int32_t OUT = 1024;
    constexpr float SCENE = 256;
    ASSERT_TRUE(gl_has_frame_buffer_objects()) << "Mesa offers frame-buffer objects";
    render_set_clear_color(0x000000FF);
    // The world has no parent. Its quads get into the output only through the camera that is
    // linked to it below.
    object_header *world = make(TYPE_OBJECT);
    camera_object *cam = camera_of(make(CAMERA_TYPE_ID, root));
    ASSERT_NE(cam, nullptr);
    // At 4 output pixels per unit the camera covers columns 160 to 800 and rows 120 to 920, so the
    // tile edges at 256, 512 and 768 cut through its view.
    cam->base.base.x = 40;
    cam->base.base.y = 30;
    cam->base.base.width = 160;
    cam->base.base.height = 200;
    cam->base.world = world;
    int32_t quad_type = script_class_named("tiled_test_quad", VISOBJ_3D_TYPE_ID);
    // Different depths and turns about y make the quads overlap in perspective, so a wrongly cut
    // projection would displace their edges from tile to tile.
    const struct {
        float x, y, z, rotate;
        uint32_t tint;
    } quads[] = {{-2, 0, 0, 20, 0xFF0000FF}, {2, 1, -5, -30, 0x00FF00FF}, {0, -3, 3, 45, 0x0000FFFF}};
    for (const auto &q : quads) {
        visobj_3d *o = visobj_3d_of(make(quad_type, world));
        o->t.x = q.x;
        o->t.y = q.y;
        o->t.z = q.z;
        o->t.rotate_y = q.rotate;
        o->base.tint = q.tint;
        o->base.hooks.render_hook = quad_3d_render;
    }

    const std::vector<uint8_t> whole = one_frame_buffer(OUT, SCENE);
    size_t coloured = 0;
    // Each pixel adds 1 if any of its channels is not 0. More than a twentieth of the output,
    // 52,428 pixels, must be coloured, or two nearly empty pictures could pass as equal.
    for (size_t i = 0; i < whole.size(); i += 3) coloured += whole[i] || whole[i + 1] || whole[i + 2];
    EXPECT_GT(coloured, size_t(OUT) * OUT / 20) << "the quads show";

    tiled_render_job job;
    const std::vector<uint8_t> tiled = tiled_output(&job, OUT, SCENE, 256, 0);
    size_t differing = 0;
    for (size_t i = 0; i < whole.size(); i += 3)
        differing += whole[i] != tiled[i] || whole[i + 1] != tiled[i + 1] || whole[i + 2] != tiled[i + 2];
    // Fewer than 1024 of the 1,048,576 pixels may differ, less than one full row. That leaves room
    // for rounding along edges but not for a shifted tile.
    EXPECT_LT(differing, size_t(OUT)) << differing << " of " << coloured << " coloured pixels differ";
}

} // namespace
