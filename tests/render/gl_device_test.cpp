/*
 * Draws small meshes through a real OpenGL device into a 64 x 64 window and checks the result by
 * reading pixels back. Each test starts from a freshly opened GLSL device; start_frame clears to
 * black and sets an unlit material, draw hands a quad to the device's draw_mesh, and pixel reads
 * the outcome. The tests share the device state behind render_global, so tint, shader, render
 * target and stencil pass must be set before the draw they are meant to affect. Half-width quads
 * leave the other half as a control area or as room for a second draw in the same frame.
 */
#include "render/opengl/gl_device.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "host/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/material.h"
#include "render/shader.h"
#include "render/texture.h"
#include "support/device_fixture.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Side of the square window in pixels. Clip-space x from -1 to 0 covers columns 0 to 31, so probes
// at SIZE / 4 = 16 and 3 * SIZE / 4 = 48 fall well inside the left and right halves.
constexpr int32_t SIZE = 64;

class GlDevice : public DeviceFixture
{
  protected:
    static void SetUpTestSuite() { start_suite(SIZE, SIZE); }

    // A device with the given shader type; false when no OpenGL context can
    // be made at all.
    bool open_device(int32_t shader_type)
    {
        // The log is kept in the fixture because the failure messages print it and the first test
        // searches it.
        created = offscreen_device_open(RENDERER_OPENGL, shader_type, &creation_log);
        return created;
    }
    void SetUp() override
    {
        // A failed ASSERT here leaves SetUp at once and googletest then skips the test body, so no
        // test runs with render_global unset.
        ASSERT_TRUE(window_ready) << "no window can be made here";
        ASSERT_TRUE(open_device(SHADER_GLSL)) << "no OpenGL context: " << creation_log;
    }
    bool created = false;
    std::string creation_log;

    // Row 0 is the bottom row, as OpenGL counts.
    static uint32_t pixel(int32_t x, int32_t y) { return gl_pixel(x, y); }

    // Unlit, untested depth, the given diffuse colour and texture slot.
    static render_material flat(uint32_t diffuse, int32_t slot = -1)
    {
        // Starting from the default material keeps every field not set below at a known value.
        render_material m = render_material_default;
        m.lighting = 0;
        m.depth_test = 0;
        m.diffuse = diffuse;
        // A slot of -1 means no texture on unit 0, and the next draw then switches texturing off.
        m.texture_slot[0] = slot;
        return m;
    }

    // A frame cleared to black, drawing unlit in the given colour.
    static void start_frame(uint32_t diffuse, int32_t slot = -1)
    {
        // The clear colour must be set before render_begin_frame, which does the clearing; set
        // later, it would miss this frame.
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_material m = flat(diffuse, slot);
        render_set_material(&m);
    }

    // A fan over x0..x1 (clip space), the full height.
    struct quad {
        // mesh.vertices points at this array inside the same object, so a copied quad would still
        // refer to the vertices of the original. Build each quad in place and keep it alive until
        // it is drawn.
        vertex_textured v[4];
        mesh_group mesh{};
        quad(float x0, float x1)
        {
            // The corners run counter-clockwise from the bottom left, so the fan splits into
            // triangles 0-1-2 and 0-2-3. Texture coordinates go from 0 to 1 over the quad.
            v[0] = {x0, -1, 0, 0, 0};
            v[1] = {x1, -1, 0, 1, 0};
            v[2] = {x1, 1, 0, 1, 1};
            v[3] = {x0, 1, 0, 0, 1};
            mesh.vertex_count = 4;
            // The indices pointer stays null, which draws the vertices in their stored order. The
            // count is needed all the same: with 0 nothing is drawn.
            mesh.index_count = 4;
            mesh.primitive = PRIMITIVE_TRIANGLE_FAN;
            mesh.vertex_format = VERTEX_FORMAT_TEXTURED;
            mesh.vertices = v;
        }
    };

    // Gives 0 when the mesh was drawn or had nothing to draw, and -1 when it was refused, so 0
    // alone does not prove that pixels changed.
    static int draw(quad &q) { return render_global->ops.draw_mesh(&q.mesh); }

    void add_colour_uniform(object_header *program, int32_t type, const char *name, const float rgba[4])
    {
        // The uniform is created under its program object. GLSL finds it by this name, while an
        // ARB program goes by the register number, which is not set here.
        auto *u = reinterpret_cast<uniform_object *>(make(type, program, name));
        for (int i = 0; i < 4; i++) u->values[i] = rgba[i];
    }
};

TEST_F(GlDevice, CreationNamesTheDeviceAndFillsItsSlots)
{
    EXPECT_NE(creation_log.find("info: OpenGL "), std::string::npos) << creation_log;
    EXPECT_NE(creation_log.find("info: Using GLEW "), std::string::npos) << creation_log;
    // Slots 0 to 15 must be filled whatever shader type the device ended up with; the ones checked
    // below are required only for GLSL.
    for (int slot = 0; slot < 16; slot++) EXPECT_TRUE(device_slot_filled(&render_global->ops, slot)) << slot;
    if (render_global->shader_type == SHADER_GLSL) {
        for (int slot : {16, 17, 18, 19, 20, 23, 24, 25, 26, 27, 28})
            EXPECT_TRUE(device_slot_filled(&render_global->ops, slot)) << slot;
        EXPECT_FALSE(device_slot_filled(&render_global->ops, 21));
    }
    EXPECT_EQ(render_global->draw_modes[DRAW_MODE_UNUSED].available, 0);
    EXPECT_EQ(render_global->draw_modes[DRAW_MODE_TEXTURE_REPLACE].available, 1);
    // The bytes are reversed: red 0x11 moves from the highest byte to the lowest, so on a
    // little-endian machine the value lies in memory as red, green, blue, alpha.
    EXPECT_EQ(render_color_to_device(0x11223344), 0x44332211u);
}

TEST_F(GlDevice, BeginFrameClearsToTheClearColour)
{
    // Opposite corners show that the clear reaches the whole window, and the changing colour keeps
    // a leftover from the previous round from passing.
    for (uint32_t colour : {0x336699FFu, 0xFF0000FFu, 0x000000FFu}) {
        render_set_clear_color(colour);
        render_begin_frame();
        EXPECT_COLOR(pixel(0, 0), colour);
        EXPECT_COLOR(pixel(SIZE - 1, SIZE - 1), colour);
        render_end_frame();
    }
}

TEST_F(GlDevice, UnlitQuadTakesTintTimesDiffuse)
{
    struct row {
        uint32_t tint, diffuse, expected;
    } rows[] = {
        {0xFFFFFFFF, 0xFF0000FF, 0xFF0000FF}, // the diffuse colour alone
        {0x808080FF, 0xFFFFFFFF, 0x808080FF},
        {0x00FF00FF, 0xFFFF00FF, 0x00FF00FF},
    };
    // Each channel is tint times diffuse over 255: 0x80 * 0xFF / 255 = 0x80 in the second row, and
    // in the third the zero red of the tint cancels the red of the diffuse colour.
    for (const row &r : rows) {
        start_frame(r.diffuse);
        render_set_tint_color(r.tint);
        quad q(-1, 0);
        ASSERT_EQ(draw(q), 0);
        EXPECT_COLOR(pixel(SIZE / 4, SIZE / 2), r.expected);
        EXPECT_COLOR(pixel(3 * SIZE / 4, SIZE / 2), 0x000000FFu); // right half untouched
    }
}

TEST_F(GlDevice, BadMeshesAreRefusedAndEmptyOnesDrawNothing)
{
    start_frame(0xFFFFFFFF);
    // The primitive counter must not move for refused or empty meshes.
    int32_t before = render_global->primitives;
    // Index 7 lies past the quad's four vertices, whose highest valid index is 3.
    uint32_t out_of_range[] = {0, 1, 2, 7};
    struct row {
        const char *what;
        int32_t primitive, format, index_count;
        uint32_t *indices;
        int result;
    } rows[] = {
        {"unknown primitive", 9, VERTEX_FORMAT_TEXTURED, 4, nullptr, -1},
        {"unknown format", PRIMITIVE_TRIANGLE_FAN, 4, 4, nullptr, -1},
        {"index past the vertices", PRIMITIVE_TRIANGLE_FAN, VERTEX_FORMAT_TEXTURED, 4, out_of_range, -1},
        {"no indices to draw", PRIMITIVE_TRIANGLE_FAN, VERTEX_FORMAT_TEXTURED, 0, nullptr, 0},
    };
    for (const row &r : rows) {
        quad q(-1, 1);
        q.mesh.primitive = r.primitive;
        q.mesh.vertex_format = r.format;
        q.mesh.index_count = r.index_count;
        q.mesh.indices = r.indices;
        EXPECT_EQ(draw(q), r.result) << r.what;
    }
    EXPECT_EQ(render_global->ops.draw_mesh(nullptr), 0);
    EXPECT_EQ(render_global->primitives, before);
    // The material is white, so a mesh that slipped through would show against the black clear.
    EXPECT_COLOR(pixel(SIZE / 2, SIZE / 2), 0x000000FFu);
}

TEST_F(GlDevice, VertexColoursAreDrawnAndLaterDrawsGetTheirOwnColour)
{
    start_frame(0xFFFFFFFF);
    // The last four values are the colour bytes and come out as opaque blue. The material is
    // white, so blue can only come from the vertices.
    vertex_colored v[4] = {{-1, -1, 0, 0, 0, 255, 255, 0, 0},
                           {0, -1, 0, 0, 0, 255, 255, 0, 0},
                           {0, 1, 0, 0, 0, 255, 255, 0, 0},
                           {-1, 1, 0, 0, 0, 255, 255, 0, 0}};
    mesh_group coloured{};
    coloured.vertex_count = coloured.index_count = 4;
    coloured.primitive = PRIMITIVE_TRIANGLE_FAN;
    coloured.vertex_format = VERTEX_FORMAT_COLORED;
    coloured.vertices = v;
    ASSERT_EQ(render_global->ops.draw_mesh(&coloured), 0);
    EXPECT_COLOR(pixel(SIZE / 4, SIZE / 2), 0x0000FFFFu);
    // This format carries no colours, so white shows that the blue of the previous mesh does not
    // leak into the next draw.
    quad q(0, 1);
    ASSERT_EQ(draw(q), 0);
    EXPECT_COLOR(pixel(3 * SIZE / 4, SIZE / 2), 0xFFFFFFFFu);
}

TEST_F(GlDevice, TextureUploadAndReadBack)
{
    struct row {
        int32_t format;
        std::vector<uint8_t> pixels; // 2 x 2
        uint8_t has_alpha;
        int32_t device_format;
    } rows[] = {
        {TEXTURE_FORMAT_ALPHA, {1, 2, 3, 4}, 0, GL_ALPHA},
        {TEXTURE_FORMAT_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, GL_RGB},
        {TEXTURE_FORMAT_RGBA, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}, 0, GL_RGBA},
        {TEXTURE_FORMAT_RGBA, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 254, 10, 11, 12, 255}, 1, GL_RGBA},
    };
    // The data is tightly packed. An RGB row of two pixels takes 6 bytes, not a multiple of 4, so
    // OpenGL's default row alignment of 4 would shift the second row both in upload and in
    // read-back. The two RGBA cases differ in one alpha byte: a single 254 is enough to set
    // has_alpha.
    for (const row &r : rows) {
        texture_record *t = texture_record_create(r.format, 2, 2, 0);
        ASSERT_NE(t, nullptr) << r.format;
        EXPECT_EQ(t->byte_size, int32_t(r.pixels.size()));
        EXPECT_EQ(render_texture_update(t, 0, 0, 2, 2, r.pixels.data()), 0);
        EXPECT_EQ(t->has_alpha, r.has_alpha) << r.format;
        // Filled with a value that none of the cases contain, so a read that writes nothing cannot
        // pass.
        std::vector<uint8_t> back(r.pixels.size(), 0xEE);
        int32_t format = -1;
        EXPECT_EQ(render_texture_read(t, back.data(), &format), 0);
        EXPECT_EQ(back, r.pixels) << r.format;
        EXPECT_EQ(format, r.device_format);
        // A rectangle outside the texture is refused.
        EXPECT_EQ(render_texture_update(t, 1, 1, 2, 2, r.pixels.data()), -1);
        // Above, 1 + 2 = 3 runs past the width of 2; here the origin itself is negative.
        EXPECT_EQ(render_texture_update(t, -1, 0, 1, 1, r.pixels.data()), -1);
        texture_record_free(t);
    }
    // An unknown format or a zero width yields no record at all.
    EXPECT_EQ(texture_record_create(7, 2, 2, 0), nullptr);
    EXPECT_EQ(texture_record_create(TEXTURE_FORMAT_RGB, 0, 2, 0), nullptr);
}

TEST_F(GlDevice, TexturedQuadShowsTheTextureTimesTheTint)
{
    // A single texel makes the result independent of texture coordinates and filtering.
    const uint8_t green[4] = {0, 255, 0, 255};
    int32_t slot =
        texture_slot_register(TEXTURE_FORMAT_RGBA, 1, 1, 0, nullptr, nullptr, TEXTURE_SLOT_OWN_PAGE);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(texture_slot_upload(slot, green), 0);
    struct row {
        uint32_t tint, diffuse;
        int32_t draw_mode;
        uint32_t expected;
    } rows[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, DRAW_MODE_PLAIN, 0x00FF00FF},
        {0x808080FF, 0xFFFFFFFF, DRAW_MODE_PLAIN, 0x008000FF}, // the tint counts once
        {0x808080FF, 0xFFFFFFFF, DRAW_MODE_TEXTURE_REPLACE, 0x008000FF},
        {0xFFFFFF80, 0xFFFFFFFF, DRAW_MODE_PLAIN, 0x008000FF}, // half alpha over black, not a quarter
        {0xFFFFFFFF, 0x000000FF, DRAW_MODE_PLAIN, 0x000000FF},
        {0xFFFFFFFF, 0x000000FF, DRAW_MODE_TEXTURE_REPLACE, 0x000000FF}, // unit 1 still multiplies
        {0xFFFFFF80, 0x8040C0FF, DRAW_MODE_VERTEX_COLOR, 0x402060FF},    // alpha from tint and texture
        {0x808080FF, 0xFFFFFFFF, DRAW_MODE_VERTEX_COLOR, 0x808080FF},    // the tint counts once too
        {0xFFFFFFFF, 0x0000FFFF, DRAW_MODE_VERTEX_COLOR, 0x0000FFFF},    // the colour replaces the texture
        {0xFFFFFFFF, 0x8040C0FF, DRAW_MODE_VERTEX_COLOR, 0x8040C0FF},    // and counts once, not squared
    };
    // Each row needs its own clear because alpha blends with what is already there. With tint
    // alpha 0x80 over black, 0x8040C0 halves to 0x402060; applying that alpha twice would give
    // about 0x201030.
    for (const row &r : rows) {
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_material m = flat(r.diffuse, slot);
        m.draw_mode = r.draw_mode;
        render_set_material(&m);
        render_set_tint_color(r.tint);
        quad q(-1, 1);
        ASSERT_EQ(draw(q), 0);
        EXPECT_TRUE(gl_texturing_enabled());
        EXPECT_COLOR(pixel(SIZE / 2, SIZE / 2), r.expected);
    }
    // Without a slot texturing goes off again.
    render_material m = flat(0xFFFFFFFF);
    render_set_material(&m);
    // Drawn over the last row's picture without a clear; opaque white must cover it completely.
    quad q(-1, 1);
    ASSERT_EQ(draw(q), 0);
    EXPECT_FALSE(gl_texturing_enabled());
    EXPECT_COLOR(pixel(SIZE / 2, SIZE / 2), 0xFFFFFFFFu);
}

// Passes the fixed-function colour and position through, so a fragment stage that is not replaced
// still receives the material colour.
const char *const vertex_glsl = "void main() { gl_FrontColor = gl_Color; gl_Position = ftransform(); }";
const char *const fragment_glsl = "uniform vec4 colour; void main() { gl_FragColor = colour; }";

TEST_F(GlDevice, GlslProgramCompilesLinksAndTakesItsUniform)
{
    ASSERT_EQ(render_global->shader_type, SHADER_GLSL) << "Mesa offers GLSL";
    object_header *s = make(SHADER_TYPE_ID);
    stage(s, VERTEX_PROGRAM_TYPE_ID, SHADER_GLSL, vertex_glsl);
    object_header *f = stage(s, FRAGMENT_PROGRAM_TYPE_ID, SHADER_GLSL, fragment_glsl);
    const float blue[4] = {0, 0, 1, 1};
    add_colour_uniform(f, UNIFORM_FLOAT4_TYPE_ID, "colour", blue);
    // The material is red, so a blue pixel proves that the uniform reached the fragment program.
    start_frame(0xFF0000FF);
    shader_prepare(s);
    render_set_shader(shader_record(s));
    quad q(-1, 0);
    // Only the draw is captured, not shader_prepare, so the uniform listing has to be written
    // while drawing.
    testing::internal::CaptureStderr();
    int drawn = draw(q);
    std::string text = testing::internal::GetCapturedStderr();
    // Checked only after the capture has ended, since a failing ASSERT returns at once and would
    // leave stderr captured.
    ASSERT_EQ(drawn, 0);
    EXPECT_EQ(shader_record(s)->flags, uint32_t(SHADER_VERTEX_READY | SHADER_FRAGMENT_READY));
    EXPECT_NE(text.find("   uniform_float4 colour\n"), std::string::npos) << text;
    EXPECT_COLOR(pixel(SIZE / 4, SIZE / 2), 0x0000FFFFu);

    // Back to fixed function for the next draw.
    render_set_shader(nullptr);
    quad right(0, 1);
    ASSERT_EQ(draw(right), 0);
    EXPECT_COLOR(pixel(3 * SIZE / 4, SIZE / 2), 0xFF0000FFu);
}

TEST_F(GlDevice, FailedGlslStageIsLoggedAndTheOtherStageDraws)
{
    ASSERT_EQ(render_global->shader_type, SHADER_GLSL) << "Mesa offers GLSL";
    object_header *s = make(SHADER_TYPE_ID);
    stage(s, VERTEX_PROGRAM_TYPE_ID, SHADER_GLSL, vertex_glsl);
    stage(s, FRAGMENT_PROGRAM_TYPE_ID, SHADER_GLSL, "void main() { this is not glsl }");
    start_frame(0xFF0000FF);
    shader_prepare(s);
    render_set_shader(shader_record(s));
    quad q(-1, 1);
    testing::internal::CaptureStderr();
    int drawn = draw(q);
    std::string text = testing::internal::GetCapturedStderr();
    ASSERT_EQ(drawn, 0);
    EXPECT_NE(text.find("GLSL Fragment shader compilation failed\n"), std::string::npos) << text;
    // Only the vertex bit is set. The draw still succeeds, with the fixed-function fragment stage
    // showing the red that the vertex stage passes on.
    EXPECT_EQ(shader_record(s)->flags, uint32_t(SHADER_VERTEX_READY));
    EXPECT_COLOR(pixel(SIZE / 2, SIZE / 2), 0xFF0000FFu);
}

TEST_F(GlDevice, ArbProgramTakesItsRegister)
{
    // The GLSL device from SetUp has to go before one with another shader type is opened.
    render_free();
    ASSERT_TRUE(open_device(SHADER_ARB)) << creation_log;
    ASSERT_EQ(render_global->shader_type, SHADER_ARB) << "Mesa offers ARB programs";
    shader_runtime_record empty{};
    EXPECT_EQ(render_global->ops.create_vertex_program(&empty, ""), -1);
    object_header *s = make(SHADER_TYPE_ID);
    object_header *f = stage(s, FRAGMENT_PROGRAM_TYPE_ID, SHADER_ARB,
                             "!!ARBfp1.0\nMOV result.color, program.local[3];\nEND\n");
    auto *u = reinterpret_cast<uniform_object *>(make(UNIFORM_FLOAT4_TYPE_ID, f, "unused"));
    // Matches program.local[3] in the source above. The object's name does not occur there, so the
    // register alone links the value to the program.
    u->reg = 3;
    u->values[0] = 0, u->values[1] = 1, u->values[2] = 0, u->values[3] = 1;
    start_frame(0xFF0000FF);
    shader_prepare(s);
    render_set_shader(shader_record(s));
    quad q(-1, 1);
    ASSERT_EQ(draw(q), 0);
    // No vertex program was attached, so vertices take the fixed-function path and only the
    // fragment bit is set.
    EXPECT_EQ(shader_record(s)->flags, uint32_t(SHADER_FRAGMENT_READY));
    EXPECT_COLOR(pixel(SIZE / 2, SIZE / 2), 0x00FF00FFu);
}

TEST_F(GlDevice, RenderTargetReceivesTheDrawing)
{
    // Runs once with frame buffer objects and once without; the texture must end up with the same
    // picture both ways.
    for (bool objects : {true, false}) {
        gl_use_frame_buffer_objects(objects);
        texture_record *t = texture_record_create(TEXTURE_FORMAT_RGBA, 16, 16, TEXTURE_RENDER_TARGET);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(render_set_render_target(t), 0);
        EXPECT_EQ(render_global->render_target, t);
        // A frame buffer is attached only when objects are both requested and supported by the
        // driver; otherwise the field stays 0.
        EXPECT_EQ(t->frame_buffer != 0, objects && gl_has_frame_buffer_objects());
        render_set_viewport(0, 0, 16, 16);
        render_set_clear_color(0x0000FFFF);
        render_begin_frame();
        render_material m = flat(0x00FF00FF);
        render_set_material(&m);
        quad q(-1, 0);
        ASSERT_EQ(draw(q), 0);
        ASSERT_EQ(render_set_render_target(nullptr), 0);
        // Changing the target marks all render state dirty, so it is sent again before the next
        // draw.
        EXPECT_EQ(render_global->dirty & RENDER_DIRTY_ALL, uint32_t(RENDER_DIRTY_ALL));
        std::vector<uint8_t> back(16 * 16 * 4);
        ASSERT_EQ(render_texture_read(t, back.data(), nullptr), 0);
        auto at = [&](int x, int y) {
            // Four bytes per pixel, 16 pixels per row: (3, 8) starts at byte 4 * (8 * 16 + 3) =
            // 524.
            const uint8_t *p = &back[size_t(4 * (y * 16 + x))];
            return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        };
        // The quad covers columns 0 to 7 of 16, so column 3 shows the drawing and column 12 the
        // clear colour.
        EXPECT_COLOR(at(3, 8), 0x00FF00FFu) << objects;
        EXPECT_COLOR(at(12, 8), 0x0000FFFFu) << objects;
        // Releasing the texture while it is the target returns to the window.
        render_set_render_target(t);
        texture_record_free(t);
        EXPECT_EQ(render_global->render_target, nullptr);
        render_set_viewport(0, 0, SIZE, SIZE);
    }
    // The switch outlives the loop, whose last round left it off.
    gl_use_frame_buffer_objects(true);
}

TEST_F(GlDevice, DirectionalLightLightsTheQuad)
{
    mesh_vertex v[4] = {};
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 4; i++) {
        v[i].x = corners[i][0];
        v[i].y = corners[i][1];
        // The normal points along +z, the same way as the light's position below, so the diffuse
        // term is at its full value of 1.
        v[i].nz = 1;
    }
    mesh_group lit{};
    lit.vertex_count = lit.index_count = 4;
    lit.primitive = PRIMITIVE_TRIANGLE_FAN;
    lit.vertex_format = VERTEX_FORMAT_MESH;
    lit.vertices = v;
    light_record light{};
    // Ones on the diagonal make an identity matrix, which leaves the light's direction unchanged.
    light.world.m[0] = light.world.m[5] = light.world.m[10] = light.world.m[15] = 1;
    light.kind = LIGHT_DIRECTIONAL;
    light.ambient = 0x000000FF;
    light.diffuse = 0xFFFFFFFF;
    light.specular = 0x000000FF;
    light.position = {0, 0, 1};
    // The lit round comes first so that the second proves disable_light removes the light.
    // Lighting stays on and ambient is black, so without a light the quad turns black.
    for (bool on : {true, false}) {
        render_set_clear_color(0x000000FF);
        render_set_ambient(0x000000FF);
        render_begin_frame();
        render_material m = flat(0xFFFFFFFF);
        m.lighting = 1;
        m.ambient = 0x000000FF;
        render_set_material(&m);
        if (on)
            EXPECT_EQ(render_global->ops.set_light(0, &light), 0);
        else
            EXPECT_EQ(render_global->ops.disable_light(0), 0);
        ASSERT_EQ(render_global->ops.draw_mesh(&lit), 0);
        EXPECT_COLOR(pixel(SIZE / 2, SIZE / 2), on ? 0xFFFFFFFFu : 0x000000FFu);
    }
    EXPECT_EQ(render_global->ops.set_light(-1, &light), -1);
    EXPECT_EQ(render_global->ops.set_light(0, nullptr), -1);
}

TEST_F(GlDevice, StencilMaskClipsLaterDraws)
{
    ASSERT_TRUE(render_global->stencil_available) << "the window asks for a stencil buffer";
    start_frame(0xFFFFFFFF);
    // Pass 1 records the drawn shape in the stencil buffer, pass 2 limits drawing to that shape,
    // and pass 0 ends the clipping.
    render_global->ops.stencil_pass(1);
    quad mask(-1, 0);
    ASSERT_EQ(draw(mask), 0);
    EXPECT_COLOR(pixel(SIZE / 4, SIZE / 2), 0x000000FFu); // the mask pass writes no colour
    render_global->ops.stencil_pass(2);
    // Spans the full width, yet only the left half, where the mask was drawn, may turn white.
    quad all(-1, 1);
    ASSERT_EQ(draw(all), 0);
    render_global->ops.stencil_pass(0);
    EXPECT_COLOR(pixel(SIZE / 4, SIZE / 2), 0xFFFFFFFFu);
    EXPECT_COLOR(pixel(3 * SIZE / 4, SIZE / 2), 0x000000FFu);
}

} // namespace
