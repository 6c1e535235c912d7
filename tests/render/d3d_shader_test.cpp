// Shader techniques on the Direct3D devices over OpenGL: an assembly and an
// HLSL program colour a quad by a constant register; a program that fails
// to build is never bound, its message is logged and the quad is drawn by
// the fixed stages.
#include "render/d3d9/d3d9_device.h"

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

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Side of the square window in pixels; draw_with samples the pixel at half of it, (16, 16).
constexpr int32_t SIZE = 32;
// Each test opens a device with open, builds a shader object and its programs, then judges
// draw_with by two results: the centre colour and the text logged during the draw.
class D3dShader : public DeviceFixture
{
  protected:
    static void SetUpTestSuite() { start_suite(SIZE, SIZE); }

    // Whatever is written to log is printed by the callers' ASSERT_TRUE when the device can't be
    // opened.
    bool open(int32_t renderer, int32_t shader) { return offscreen_device_open(renderer, shader, &log); }

    // A red unlit quad over the whole window through the shader (or none);
    // the centre pixel and what the draw logged.
    uint32_t draw_with(object_header *shader, std::string *text)
    {
        // Black is no row's expected colour, so a quad that fails to appear can't pass for a drawn
        // one.
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_material m = render_material_default;
        m.lighting = 0;
        m.depth_test = 0;
        // Pure red, unlit, marks the fixed stages: no working program in these tests is expected
        // to give 0xFF0000FF, so red means that no program coloured the quad.
        m.diffuse = 0xFF0000FF;
        render_set_material(&m);
        // Prepared before its record is bound below. This happens outside the stderr capture, so
        // only what draw_mesh itself prints ends up in text.
        if (shader) shader_prepare(shader);
        render_set_shader(shader ? shader_record(shader) : nullptr);
        // The corners lie at -1 and 1 and no matrix is set here, so a vertex program that copies
        // v0 straight to oPos covers the whole of clip space.
        vertex_textured v[4] = {{-1, -1, 0, 0, 0}, {1, -1, 0, 1, 0}, {1, 1, 0, 1, 1}, {-1, 1, 0, 0, 1}};
        mesh_group q{};
        // As a fan, the four corners make triangles 0,1,2 and 0,2,3. The sampled pixel is on their
        // shared diagonal, which does no harm as both have the same colour.
        q.vertex_count = q.index_count = 4;
        q.primitive = PRIMITIVE_TRIANGLE_FAN;
        q.vertex_format = VERTEX_FORMAT_TEXTURED;
        q.vertices = v;
        testing::internal::CaptureStderr();
        EXPECT_EQ(render_global->ops.draw_mesh(&q), 0);
        *text = testing::internal::GetCapturedStderr();
        uint8_t p[4] = {};
        // Read before render_end_frame, so that the pixel comes from the frame just drawn.
        glReadPixels(SIZE / 2, SIZE / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, p);
        render_end_frame();
        // Packed as 0xRRGGBBAA with alpha fixed at FF, since only RGB is read: bytes 255, 0, 255
        // give 0xFF00FFFF. The alpha a program writes is therefore not checked.
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 0xFF;
    }

    std::string log;
};

TEST_F(D3dShader, AssemblyProgramsColourByTheirConstantRegister)
{
    // A null program leaves that stage to the fixed pipeline. The Direct3D 8 rows use the dotted
    // version form and no dcl_position; the Direct3D 9 vertex program has to declare v0.
    struct row {
        int32_t renderer;
        const char *vertex, *pixel;
        uint32_t expected;
    } rows[] = {
        {RENDERER_D3D9, nullptr, "ps_2_0\ndef c0, 0, 1, 0, 1\nmov oC0, c0\n", 0x00FF00FF},
        {RENDERER_D3D8, nullptr, "ps.1.1\ndef c0, 0, 0, 1, 1\nmov r0, c0\n", 0x0000FFFF},
        // A vertex program placing the quad and passing its colour on.
        {RENDERER_D3D9, "vs_1_1\ndcl_position v0\ndef c5, 1, 1, 0, 1\nmov oPos, v0\nmov oD0, c5\n",
         "ps_1_1\nmov r0, v0\n", 0xFFFF00FF},
        {RENDERER_D3D8, "vs.1.1\ndef c5, 0, 1, 1, 1\nmov oPos, v0\nmov oD0, c5\n", nullptr, 0x00FFFFFF},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(open(r.renderer, SHADER_ASM)) << log;
        ASSERT_EQ(render_global->shader_type, SHADER_ASM);
        object_header *s = make(SHADER_TYPE_ID);
        if (r.vertex) stage(s, VERTEX_PROGRAM_TYPE_ID, SHADER_ASM, r.vertex);
        if (r.pixel) stage(s, FRAGMENT_PROGRAM_TYPE_ID, SHADER_ASM, r.pixel);
        std::string text;
        EXPECT_COLOR(draw_with(s, &text), r.expected);
        // A program that builds must log nothing in the assembly case.
        EXPECT_EQ(text, "");
        // Without the shader the fixed stages draw the material colour.
        EXPECT_COLOR(draw_with(nullptr, &text), 0xFF0000FFu);
        free_all();
    }
}

TEST_F(D3dShader, AssemblyProgramsReadTheRegistersTheScriptSets)
{
    // uniform_stage says which program owns the uniform, so that program must not be null in the
    // row. reg is the constant the program reads without a def of its own, so the colour can only
    // come from the uniform.
    struct row {
        int32_t renderer;
        const char *vertex, *pixel;
        int32_t uniform_stage, reg;
        float values[4];
        uint32_t expected;
    } rows[] = {
        {RENDERER_D3D8,
         nullptr,
         "ps.1.1\nmov r0, c1\n",
         FRAGMENT_PROGRAM_TYPE_ID,
         1,
         {1, 0, 1, 1},
         0xFF00FFFF},
        {RENDERER_D3D9,
         nullptr,
         "ps_2_0\nmov oC0, c2\n",
         FRAGMENT_PROGRAM_TYPE_ID,
         2,
         {0, 1, 1, 1},
         0x00FFFFFF},
        {RENDERER_D3D8,
         "vs.1.1\nmov oPos, v0\nmov oD0, c4\n",
         nullptr,
         VERTEX_PROGRAM_TYPE_ID,
         4,
         {1, 1, 0, 1},
         0xFFFF00FF},
        {RENDERER_D3D9,
         "vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oD0, c6\n",
         "ps_1_1\nmov r0, v0\n",
         VERTEX_PROGRAM_TYPE_ID,
         6,
         {0, 0, 1, 1},
         0x0000FFFF},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(open(r.renderer, SHADER_ASM)) << log;
        object_header *s = make(SHADER_TYPE_ID);
        object_header *vertex = r.vertex ? stage(s, VERTEX_PROGRAM_TYPE_ID, SHADER_ASM, r.vertex) : nullptr;
        object_header *pixel = r.pixel ? stage(s, FRAGMENT_PROGRAM_TYPE_ID, SHADER_ASM, r.pixel) : nullptr;
        // Made without a name, as assembly constants have none; reg alone ties the uniform to its
        // constant.
        auto *u = reinterpret_cast<uniform_object *>(
            make(UNIFORM_FLOAT4_TYPE_ID, r.uniform_stage == VERTEX_PROGRAM_TYPE_ID ? vertex : pixel));
        u->reg = r.reg;
        std::memcpy(u->values, r.values, sizeof r.values);
        std::string text;
        EXPECT_COLOR(draw_with(s, &text), r.expected) << r.renderer << " " << (r.pixel ? r.pixel : r.vertex);
        EXPECT_EQ(text, "");
        // A new value reaches the program at the next draw.
        u->values[0] = 1 - u->values[0];
        // Every row starts with red at exactly 0 or 1, so 1 - value flips the top byte: 0xFF00FFFF
        // becomes 0x0000FFFF.
        EXPECT_COLOR(draw_with(s, &text), r.expected ^ 0xFF000000u) << r.renderer;
        free_all();
    }
}

TEST_F(D3dShader, HlslProgramTakesItsUniformAtItsRegister)
{
    ASSERT_TRUE(open(RENDERER_D3D9, SHADER_AUTO)) << log;
    // The automatic choice must settle on HLSL for Direct3D 9.
    ASSERT_EQ(render_global->shader_type, SHADER_HLSL);
    object_header *s = make(SHADER_TYPE_ID);
    // colour is declared second but at c3, so a uniform placed by declaration order would miss it.
    // unused is multiplied by zero and adds nothing.
    object_header *f = stage(s, FRAGMENT_PROGRAM_TYPE_ID, SHADER_HLSL,
                             "float4 unused : register(c0);\nfloat4 colour : register(c3);\n"
                             "float4 main() : COLOR { return colour + unused * 0.0; }\n");
    // Matched by name; reg is left alone, and the register comes from the HLSL declaration.
    auto *u = reinterpret_cast<uniform_object *>(make(UNIFORM_FLOAT4_TYPE_ID, f, "colour"));
    u->values[0] = 1, u->values[1] = 0, u->values[2] = 1, u->values[3] = 1;
    std::string text;
    EXPECT_COLOR(draw_with(s, &text), 0xFF00FFFFu);
    // Unlike the assembly case, the draw is expected to log each uniform by type and name.
    EXPECT_NE(text.find("   uniform_float4 colour\n"), std::string::npos) << text;
    // With a vertex program, which passes a colour to the pixel program.
    object_header *both = make(SHADER_TYPE_ID);
    object_header *vp =
        stage(both, VERTEX_PROGRAM_TYPE_ID, SHADER_HLSL,
              "float4 tone : register(c2);\n"
              "struct out_vertex { float4 position : POSITION; float4 colour : COLOR0; };\n"
              "out_vertex main(float4 position : POSITION) { out_vertex o; o.position = position;"
              " o.colour = tone; return o; }\n");
    // This program has no uniform, so the expected colour can only arrive from tone through
    // COLOR0.
    stage(both, FRAGMENT_PROGRAM_TYPE_ID, SHADER_HLSL,
          "float4 main(float4 colour : COLOR0) : COLOR { return colour; }\n");
    auto *tone = reinterpret_cast<uniform_object *>(make(UNIFORM_FLOAT4_TYPE_ID, vp, "tone"));
    tone->values[0] = 0, tone->values[1] = 1, tone->values[2] = 1, tone->values[3] = 1;
    EXPECT_COLOR(draw_with(both, &text), 0x00FFFFFFu);
    EXPECT_NE(text.find("   uniform_float4 tone\n"), std::string::npos) << text;
}

TEST_F(D3dShader, HlslConstantBuffersFollowTheGlobalsAndColoursGoByNumber)
{
    ASSERT_TRUE(open(RENDERER_D3D9, SHADER_HLSL)) << log;
    object_header *s = make(SHADER_TYPE_ID);
    // base takes c1; the cbuffers follow it: shade c2, extra c3, last c4.
    // COLOR1 comes first in the struct, COLOR0 still reaches the window.
    object_header *f = stage(s, FRAGMENT_PROGRAM_TYPE_ID, SHADER_HLSL,
                             "float4 base : register(c1);\n"
                             "cbuffer tone { float4 shade; float4 extra; };\n"
                             "cbuffer more : register(b1) { float4 last; };\n"
                             "struct pixel { float4 glow : COLOR1; float4 colour : COLOR0; };\n"
                             "pixel main() { pixel p; p.colour = base + shade + extra * 0.5 + last;"
                             " p.glow = extra; return p; }\n");
    // The first draw sums to red 1, green 0 + 0 + 1 * 0.5 + 0 = 0.5 and blue 1, hence 0xFF80FFFF.
    // Were COLOR1 to reach the window instead, extra alone would show as green.
    struct named {
        const char *name;
        float values[4];
    } uniforms[] = {
        {"base", {1, 0, 0, 1}}, {"shade", {0, 0, 1, 0}}, {"extra", {0, 1, 0, 0}}, {"last", {0, 0, 0, 0}}};
    // Kept in the order of uniforms, so index 3 is last.
    std::vector<uniform_object *> made_uniforms;
    for (const named &n : uniforms) {
        auto *u = reinterpret_cast<uniform_object *>(make(UNIFORM_FLOAT4_TYPE_ID, f, n.name));
        std::memcpy(u->values, n.values, sizeof n.values);
        made_uniforms.push_back(u);
    }
    std::string text;
    EXPECT_COLOR(draw_with(s, &text), 0xFF80FFFFu);
    for (const named &n : uniforms)
        EXPECT_NE(text.find(std::string("   uniform_float4 ") + n.name + "\n"), std::string::npos) << text;
    // The second cbuffer's constant is read from its own register.
    made_uniforms[3]->values[1] = 0.5f;
    // Green is now 0.5 from extra plus 0.5 from last, which makes the pixel white.
    EXPECT_COLOR(draw_with(s, &text), 0xFFFFFFFFu);
}

TEST_F(D3dShader, ProgramsThatFailAreNeverBound)
{
    // One fault per program: an unknown register, a missing operand, an undeclared name and an
    // unclosed body. message holds just the opening line of the log.
    struct row {
        int32_t renderer, type, stage;
        const char *program;
        const char *message;
    } rows[] = {
        {RENDERER_D3D9, SHADER_ASM, FRAGMENT_PROGRAM_TYPE_ID, "ps_2_0\nmov oC0, q9\n",
         "Fragment shader assembly failed\n"},
        {RENDERER_D3D8, SHADER_ASM, VERTEX_PROGRAM_TYPE_ID, "vs.1.1\nmov oPos\n",
         "Vertex shader assembly failed\n"},
        {RENDERER_D3D9, SHADER_HLSL, FRAGMENT_PROGRAM_TYPE_ID, "float4 main() : COLOR { return nothing; }\n",
         "HLSL Fragment shader compilation failed\n"},
        {RENDERER_D3D9, SHADER_HLSL, VERTEX_PROGRAM_TYPE_ID,
         "float4 main(float4 p : POSITION) : POSITION {\n", "HLSL Vertex shader compilation failed\n"},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(open(r.renderer, r.type)) << log;
        object_header *s = make(SHADER_TYPE_ID);
        stage(s, r.stage, r.type, r.program);
        std::string text;
        // Red shows that the fixed stages drew the quad, and draw_with also expects draw_mesh to
        // return 0 despite the failed build.
        EXPECT_COLOR(draw_with(s, &text), 0xFF0000FFu);
        // Only the beginning is compared, so the assembler's or compiler's own wording after it
        // may vary.
        EXPECT_EQ(text.compare(0, std::strlen(r.message), r.message), 0) << text;
        EXPECT_EQ(text.back(), '\n');
        // Both bits must be clear: one stage failed to build and the other was never given a
        // program.
        EXPECT_EQ(shader_record(s)->flags & (SHADER_VERTEX_READY | SHADER_FRAGMENT_READY), 0u);
        free_all();
    }
}

} // namespace
