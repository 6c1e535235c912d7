// Pixel programs of the Direct3D-shaped layer over OpenGL (what the
// Direct3D 8 and 9 devices draw through), read back pixel by pixel: the
// ps_1_x texture-addressing instructions with the stages' bump-mapping
// states, bem and phase, the _dz/_dw modifiers, co-issue, clamped version 1
// constants, cube and volume textures, extra colour outputs and the
// depth-writing instructions. Each case draws one quad over the window with
// the same texture coordinates everywhere (a vertex program writes them
// from constants), so every pixel shows the same result.
#include "host/window.h"
#include "platform/d3d.h"
#include "support/offscreen_gl.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{

constexpr int32_t SIZE = 16;

// The 4 x 4 grid of stages 1 and 2: texel (x, y) is (60x + 20, 60y + 20, 0).
uint32_t grid_texel(int32_t x, int32_t y)
{
    return 0xFF000000u | uint32_t(60 * x + 20) << 16 | uint32_t(60 * y + 20) << 8;
}
// The cube of stage 3: face f (+x, -x, +y, -y, +z, -z) is (40f + 20, 255 - 40f, 100).
uint32_t cube_face(int32_t f)
{
    return 0xFF000000u | uint32_t(40 * f + 20) << 16 | uint32_t(255 - 40 * f) << 8 | 100u;
}
// The 4 x 4 x 2 volume: slice z tints the grid's blue with 200z + 30.
uint32_t volume_texel(int32_t x, int32_t y, int32_t z)
{
    return grid_texel(x, y) | uint32_t(200 * z + 30);
}

uint32_t rgb(uint32_t argb)
{
    return (argb & 0xFFFFFFu) << 8 | 0xFF;
}

float bits_of(float f, uint32_t *out)
{
    std::memcpy(out, &f, 4);
    return f;
}

struct stage_states {
    float bump[4]; // M00, M01, M10, M11 of stage 1
    float luminance[2];
};

struct program_case {
    const char *what;
    uint32_t source;       // the 1 x 1 texture of stage 0 (0xAARRGGBB)
    float coords[4][4];    // oT0 .. oT3
    stage_states states;   // stage 1's bump-mapping states
    bool volume;           // stage 1 holds the volume instead of the grid
    const char *pixel;     // the program
    float constants[2][4]; // c0, c1 given to the pixel program
    uint32_t expected;     // 0xRRGGBBFF, or 0 when only the depth is checked
    float depth;           // the depth written, -1 none
};

class D3dTextureAddressing : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { window_ready = offscreen_window_start(SIZE, SIZE); }
    static void TearDownTestSuite() { offscreen_window_end(); }

    void SetUp() override { ASSERT_TRUE(window_ready) << "no window can be made here"; }
    void TearDown() override { close(); }

    // The layer's runtime object and device of the version on the window.
    bool open(int32_t version)
    {
        const d3d_api &a = d3d_gl_api;
        object = a.create(version, version == 9 ? 32 : 220, window_global->handle);
        if (!object) return false;
        keep_gl_driver_loaded();
        d3d_display_mode mode{};
        a.get_adapter_display_mode(object, 0, &mode);
        d3d_present_parameters p{};
        p.window = window_global->handle;
        p.windowed = 1;
        p.back_buffer_format = mode.format;
        p.swap_effect = D3D_SWAP_COPY;
        p.auto_depth_stencil = 1;
        p.depth_stencil_format = D3D_FMT_D24S8;
        p.presentation_interval = D3D_PRESENT_INTERVAL_IMMEDIATE;
        if (a.create_device(object, 0, D3D_CREATE_HARDWARE_VERTEXPROCESSING, &p, &device) != D3D_OK)
            return false;
        d3d_viewport v{0, 0, SIZE, SIZE, 0, 1};
        a.set_viewport(device, &v);
        a.set_render_state(device, D3D_RS_LIGHTING, 0);
        a.set_render_state(device, D3D_RS_CULLMODE, D3D_CULL_NONE);
        grid = texture(D3D_TEXTURE_2D, [](int32_t x, int32_t y, int32_t) { return grid_texel(x, y); });
        cube = texture(D3D_TEXTURE_CUBE, [](int32_t, int32_t, int32_t f) { return cube_face(f); });
        volume = texture(D3D_TEXTURE_VOLUME,
                         [](int32_t x, int32_t y, int32_t z) { return volume_texel(x, y, z); });
        return grid && cube && volume;
    }

    void close()
    {
        const d3d_api &a = d3d_gl_api;
        for (d3d_texture *t : {grid, cube, volume, source})
            if (t) a.release_texture(t);
        grid = cube = volume = source = nullptr;
        if (device) a.release_device(device);
        device = nullptr;
        if (object) a.release(object);
        object = nullptr;
    }

    // A 4 x 4 texture (cube: six faces; volume: two slices) of texel(x, y, layer).
    d3d_texture *texture(int32_t kind, uint32_t (*texel)(int32_t, int32_t, int32_t))
    {
        const d3d_api &a = d3d_gl_api;
        d3d_texture *t = nullptr;
        int32_t layers = kind == D3D_TEXTURE_CUBE ? 6 : kind == D3D_TEXTURE_VOLUME ? 2 : 1;
        int32_t made = kind == D3D_TEXTURE_2D
                           ? a.create_texture(device, 4, 4, 1, D3D_FMT_A8R8G8B8, &t)
                           : a.create_layered_texture(device, kind, 4, 4, layers, D3D_FMT_A8R8G8B8, &t);
        if (made != D3D_OK) return nullptr;
        int32_t pitch = 0;
        void *bits = nullptr;
        EXPECT_EQ(a.lock_rect(t, 0, &pitch, &bits), D3D_OK);
        for (int32_t layer = 0; layer < layers; layer++)
            for (int32_t y = 0; y < 4; y++)
                for (int32_t x = 0; x < 4; x++) {
                    uint32_t c = texel(x, y, layer);
                    std::memcpy(static_cast<uint8_t *>(bits) + (layer * 4 + y) * pitch + 4 * x, &c, 4);
                }
        a.unlock_rect(t, 0);
        return t;
    }

    d3d_shader *program(const char *text, bool vertex)
    {
        d3dx_program p;
        std::string errors;
        EXPECT_EQ(d3dx_gl_api.assemble_shader(text, &p, &errors), 0) << text << "\n" << errors;
        d3d_shader *s = nullptr;
        const d3d_api &a = d3d_gl_api;
        int32_t made = vertex ? a.create_vertex_shader(device, version == 8 ? D3D_FVF_XYZ | D3D_FVF_TEX1 : 0,
                                                       p.code.c_str(), &s)
                              : a.create_pixel_shader(device, p.code.c_str(), &s);
        EXPECT_EQ(made, D3D_OK) << p.code;
        return s;
    }

    // Draws the case and answers the centre pixel; *depth the depth there.
    uint32_t draw(const program_case &c, float *depth)
    {
        const d3d_api &a = d3d_gl_api;
        if (source) a.release_texture(source);
        static uint32_t colour;
        colour = c.source;
        source = texture(D3D_TEXTURE_2D, [](int32_t, int32_t, int32_t) { return colour; });
        a.set_render_state(device, D3D_RS_ZENABLE, 1);
        a.set_render_state(device, D3D_RS_ZWRITEENABLE, 1);
        EXPECT_EQ(a.clear(device, D3D_CLEAR_TARGET | D3D_CLEAR_ZBUFFER, 0xFF000000u, 1.0f, 0), D3D_OK);
        EXPECT_EQ(a.begin_scene(device), D3D_OK);
        a.set_texture(device, 0, source);
        a.set_texture(device, 1, c.volume ? volume : grid);
        a.set_texture(device, 2, grid);
        a.set_texture(device, 3, cube);
        uint32_t bits = 0;
        for (int k = 0; k < 4; k++) {
            bits_of(c.states.bump[k], &bits);
            a.set_texture_stage_state(device, 1, D3D_TSS_BUMPENVMAT00 + k, bits);
        }
        bits_of(c.states.luminance[0], &bits);
        a.set_texture_stage_state(device, 1, D3D_TSS_BUMPENVLSCALE, bits);
        bits_of(c.states.luminance[1], &bits);
        a.set_texture_stage_state(device, 1, D3D_TSS_BUMPENVLOFFSET, bits);
        d3d_shader *vs = program("vs_1_1\ndcl_position v0\nmov oPos, v0\nmov oT0, c0\nmov oT1, c1\n"
                                 "mov oT2, c2\nmov oT3, c3\n",
                                 true);
        d3d_shader *ps = program(c.pixel, false);
        a.set_vertex_shader(device, vs);
        a.set_pixel_shader(device, ps);
        a.set_vertex_shader_constant(device, 0, &c.coords[0][0], 4);
        a.set_pixel_shader_constant(device, 0, &c.constants[0][0], 2);
        a.set_fvf(device, D3D_FVF_XYZ | D3D_FVF_TEX1);
        // Depth 0.25 in the middle of the range, which depth writes replace.
        const float quad[4][5] = {
            {-1, -1, -0.5f, 0, 0}, {1, -1, -0.5f, 1, 0}, {1, 1, -0.5f, 1, 1}, {-1, 1, -0.5f, 0, 1}};
        EXPECT_EQ(a.draw_primitive_up(device, D3D_PT_TRIANGLEFAN, 2, quad, 20), D3D_OK) << c.what;
        uint8_t p[3] = {};
        glReadPixels(SIZE / 2, SIZE / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, p);
        glReadPixels(SIZE / 2, SIZE / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, depth);
        a.end_scene(device);
        a.set_vertex_shader(device, nullptr);
        a.set_pixel_shader(device, nullptr);
        a.release_shader(vs);
        a.release_shader(ps);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 0xFF;
    }

    void run(const program_case *cases, size_t count)
    {
        for (int32_t v : {9, 8}) {
            version = v;
            ASSERT_TRUE(open(v)) << "version " << v;
            for (size_t i = 0; i < count; i++) {
                const program_case &c = cases[i];
                float depth = -1;
                uint32_t got = draw(c, &depth);
                if (c.expected) {
                    EXPECT_PRED3(colour_near, got, c.expected, 3)
                        << c.what << " (version " << v << "): 0x" << std::hex << got << " vs 0x"
                        << c.expected;
                }
                if (c.depth >= 0) {
                    EXPECT_NEAR(depth, c.depth, 0.01) << c.what << " (version " << v << ")";
                }
            }
            close();
        }
    }

    inline static bool window_ready = false;
    int32_t version = 9;
    d3d_object *object = nullptr;
    d3d_device *device = nullptr;
    d3d_texture *grid = nullptr, *cube = nullptr, *volume = nullptr, *source = nullptr;
};

// Coordinates: stage 1 reads texel (x, y) of the grid at ((x + 0.5) / 4,
// (y + 0.5) / 4); the cases pick sources whose channels land inside texels.

TEST_F(D3dTextureAddressing, BumpMappingReadsTheStageMatrixAndLuminance)
{
    // (du, dv) = (0.502, 0.251) turned by M = (0.5 0; 1 1): (0.627, 0.376)
    // from (0.125, 0.125), texel (2, 1); luminance 0.502 * 1 + 0.25.
    const stage_states bump{{0.5f, 0, 1, 1}, {1, 0.25f}};
    const program_case cases[] = {
        {"texbem",
         0xFF804000u,
         {{}, {0.125f, 0.125f, 0, 1}, {}, {}},
         bump,
         false,
         "ps_1_1\ntex t0\ntexbem t1, t0\nmov r0, t1\n",
         {},
         rgb(grid_texel(2, 1)),
         -1},
        {"texbeml",
         0xFF804080u,
         {{}, {0.125f, 0.125f, 0, 1}, {}, {}},
         bump,
         false,
         "ps_1_1\ntex t0\ntexbeml t1, t0\nmov r0, t1\n",
         {},
         0x693C00FFu,
         -1},
        // Without a matrix the coordinates stay: texel (0, 0).
        {"texbem without matrix",
         0xFF804000u,
         {{}, {0.125f, 0.125f, 0, 1}, {}, {}},
         {},
         false,
         "ps_1_1\ntex t0\ntexbem t1, t0\nmov r0, t1\n",
         {},
         rgb(grid_texel(0, 0)),
         -1},
        {"bem then a dependent read",
         0xFF804000u,
         {{}, {0.125f, 0.125f, 0, 1}, {}, {}},
         bump,
         false,
         "ps_1_4\ntexld r0, t0\ntexcrd r1.rgb, t1\nbem r1.rg, r1, r0\nphase\ntexld r1, r1\nmov r0, r1\n",
         {},
         rgb(grid_texel(2, 1)),
         -1},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(D3dTextureAddressing, DotProductsAndRegisterReadsPickTheTexel)
{
    const float row[4] = {0.5f, 1.0f, 0.25f, 1};
    const program_case cases[] = {
        // (0.502, 0.251, 1) . (0.5, 1, 0.25) = 0.752: texel (3, 0), or the value.
        {"texdp3tex",
         0xFF8040FFu,
         {{}, {row[0], row[1], row[2], row[3]}, {}, {}},
         {},
         false,
         "ps_1_2\ntex t0\ntexdp3tex t1, t0\nmov r0, t1\n",
         {},
         rgb(grid_texel(3, 0)),
         -1},
        {"texdp3",
         0xFF8040FFu,
         {{}, {row[0], row[1], row[2], row[3]}, {}, {}},
         {},
         false,
         "ps_1_2\ntex t0\ntexdp3 t1, t0\nmov r0, t1\n",
         {},
         0xC0C0C0FFu,
         -1},
        // Source (a, r, g, b) = (0.627, 0.376, 0.125, 0.878).
        {"texreg2ar",
         0xA06020E0u,
         {},
         {},
         false,
         "ps_1_1\ntex t0\ntexreg2ar t1, t0\nmov r0, t1\n",
         {},
         rgb(grid_texel(2, 1)),
         -1},
        {"texreg2gb",
         0xA06020E0u,
         {},
         {},
         false,
         "ps_1_1\ntex t0\ntexreg2gb t1, t0\nmov r0, t1\n",
         {},
         rgb(grid_texel(0, 3)),
         -1},
        {"texreg2rgb",
         0xA06020E0u,
         {},
         {},
         false,
         "ps_1_2\ntex t0\ntexreg2rgb t1, t0\nmov r0, t1\n",
         {},
         rgb(grid_texel(1, 0)),
         -1},
        // A volume on the stage reads with all three: slice 1.
        {"texreg2rgb on a volume",
         0xA06020E0u,
         {},
         {},
         true,
         "ps_1_2\ntex t0\ntexreg2rgb t1, t0\nmov r0, t1\n",
         {},
         rgb(volume_texel(1, 0, 1)),
         -1},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(D3dTextureAddressing, MatricesSampleByTheirRows)
{
    // Rows of the identity: the normal is the source (0.502, 0.251, 1) or
    // (0.502, 0.376, 1); the eye (0, 0, 1) from a constant or (0, 1, 0) from
    // the rows' w.
    const program_case cases[] = {
        {"texm3x2tex",
         0xFF8060FFu,
         {{}, {1, 0, 0, 0}, {0, 1, 0, 0}, {}},
         {},
         false,
         "ps_1_1\ntex t0\ntexm3x2pad t1, t0\ntexm3x2tex t2, t0\nmov r0, t2\n",
         {},
         rgb(grid_texel(2, 1)),
         -1},
        {"texm3x2depth",
         0xFF8060FFu,
         {{}, {1, 0, 0, 0}, {0, 0, 1, 0}, {}},
         {},
         false,
         "ps_1_3\ntex t0\ntexm3x2pad t1, t0\ntexm3x2depth t2, t0\nmov r0, t0\n",
         {},
         0x8060FFFFu,
         0.502f},
        {"texm3x3",
         0xFF8040FFu,
         {{}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}},
         {},
         false,
         "ps_1_2\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3 t3, t0\nmov r0, t3\n",
         {},
         0x8040FFFFu,
         -1},
        {"texm3x3tex",
         0xFF8040FFu,
         {{}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}},
         {},
         false,
         "ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3tex t3, t0\nmov r0, t3\n",
         {},
         rgb(cube_face(4)),
         -1},
        {"texm3x3spec",
         0xFF8040FFu,
         {{}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}},
         {},
         false,
         "ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3spec t3, t0, c0\nmov r0, t3\n",
         {{0, 0, 1, 0}},
         rgb(cube_face(0)),
         -1},
        {"texm3x3vspec",
         0xFF8040FFu,
         {{}, {1, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 1, 0}},
         {},
         false,
         "ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3vspec t3, t0\nmov r0, t3\n",
         {},
         rgb(cube_face(3)),
         -1},
        // A cube bound on a stage that tex reads: three coordinates.
        {"tex of a cube",
         0,
         {{}, {}, {}, {1, 0.1f, 0.2f, 1}},
         {},
         false,
         "ps_1_1\ntex t3\nmov r0, t3\n",
         {},
         rgb(cube_face(0)),
         -1},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(D3dTextureAddressing, PhasesModifiersAndCoIssue)
{
    const program_case cases[] = {
        {"texdepth",
         0,
         {{0.3f, 0.6f, 0, 1}, {}, {}, {}},
         {},
         false,
         "ps_1_4\ntexcrd r5.rgb, t0\nphase\ntexdepth r5\nmov r0, c0\n",
         {{0, 1, 0, 1}},
         0x00FF00FFu,
         0.5f},
        // Without depth instructions the quad's own depth stays.
        {"no depth written", 0, {}, {}, false, "ps_1_4\nmov r0, c0\n", {{0, 1, 0, 1}}, 0x00FF00FFu, 0.25f},
        {"phase: coordinates computed first",
         0,
         {{0.25f, 0.75f, 0, 1}, {}, {}, {}},
         {},
         false,
         "ps_1_4\ntexcrd r0.rgb, t0\nmul r0.rg, r0, c0\nphase\ntexld r1, r0\nmov r0, r1\n",
         {{1, 0.5f, 0, 0}},
         rgb(grid_texel(1, 1)),
         -1},
        {"_dw",
         0,
         {{}, {0.5f, 0.25f, 0, 2}, {}, {}},
         {},
         false,
         "ps_1_4\ntexld r1, t1_dw.xyw\nmov r0, r1\n",
         {},
         rgb(grid_texel(1, 0)),
         -1},
        {"_dz",
         0,
         {{}, {0.5f, 0.25f, 2, 1}, {}, {}},
         {},
         false,
         "ps_1_4\ntexld r1, t1_dz.xyz\nmov r0, r1\n",
         {},
         rgb(grid_texel(1, 0)),
         -1},
        // The co-issued instruction reads r0.a before its partner clears it.
        {"co-issue",
         0,
         {},
         {},
         false,
         "ps_1_1\nmov r0, c0\nmov r0.a, c1\n+mov r0.rgb, r0.a\n",
         {{0, 1, 0, 1}, {0, 0, 0, 0}},
         0xFFFFFFFFu,
         -1},
        {"constants clamped",
         0,
         {},
         {},
         false,
         "ps_1_1\nadd r0, c0, c1\n",
         {{3, 0.25f, 0, 1}, {-0.5f, 0.25f, -2, 0}},
         0x808000FFu,
         -1},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(D3dTextureAddressing, DeclaredSamplersAndExtraOutputs)
{
    const program_case cases[] = {
        {"dcl_cube",
         0,
         {{0.1f, -1, 0.2f, 1}, {}, {}, {}},
         {},
         false,
         "ps_2_0\ndcl t0.xyz\ndcl_cube s3\ntexld r0, t0, s3\nmov oC0, r0\n",
         {},
         rgb(cube_face(3)),
         -1},
        {"dcl_volume",
         0,
         {{0.6f, 0.9f, 0.2f, 1}, {}, {}, {}},
         {},
         true,
         "ps_2_0\ndcl t0.xyz\ndcl_volume s1\ntexld r0, t0, s1\nmov oC0, r0\n",
         {},
         rgb(volume_texel(2, 3, 0)),
         -1},
        // oC1 has no target here; oC0 still reaches the window.
        {"oC0 beside oC1",
         0,
         {},
         {},
         false,
         "ps_2_0\ndef c2, 0, 0, 1, 1\nmov oC1, c2\nmov oC0, c0\n",
         {{1, 0, 1, 1}},
         0xFF00FFFFu,
         -1},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(D3dTextureAddressing, LayeredTexturesRefuseBadShapes)
{
    ASSERT_TRUE(open(9));
    struct row {
        int32_t kind, width, height, depth;
    } rows[] = {
        {D3D_TEXTURE_CUBE, 4, 2, 6}, // faces are square
        {D3D_TEXTURE_2D, 4, 4, 1},   // 2D textures come from create_texture
        {D3D_TEXTURE_VOLUME, 4, 4, 0}, {D3D_TEXTURE_VOLUME, 4096, 4096, 1024}, {D3D_TEXTURE_VOLUME, 0, 4, 2},
    };
    for (const row &r : rows) {
        d3d_texture *t = reinterpret_cast<d3d_texture *>(this);
        EXPECT_EQ(d3d_gl_api.create_layered_texture(device, r.kind, r.width, r.height, r.depth,
                                                    D3D_FMT_A8R8G8B8, &t),
                  D3D_ERR_INVALID_CALL)
            << r.kind << " " << r.width << "x" << r.height << "x" << r.depth;
        EXPECT_EQ(t, nullptr);
    }
}

} // namespace
