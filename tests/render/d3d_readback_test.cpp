// The same small scene through the OpenGL device (renderer type 2) and the
// Direct3D 8 and 9 devices over OpenGL (types 3 and 4): a textured 2D quad
// with a tint, a vertex-coloured triangle and a lit 3D quad under a
// directional and a point light, then again after the window shrank. The
// frames read back must agree within 1 per channel.
#include "render/d3d9/d3d9_device.h"

#include "app/classes.h"
#include "host/window.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/material.h"
#include "render/opengl/gl_device.h"
#include "render/projection.h"
#include "render/texture.h"
#include "support/device_fixture.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr int32_t WIDTH = 64, HEIGHT = 48;
constexpr int32_t SMALL_WIDTH = 48, SMALL_HEIGHT = 40;

// A 4 x 4 RGB checker of red and blue, made again whenever its slot is
// regenerated (after a reset drops the pages).
int32_t checker_slot = -1;
int checker_made = 0;

int make_checker(int32_t slot, intptr_t)
{
    uint8_t pixels[4 * 4 * 3];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            uint8_t *p = pixels + 3 * (y * 4 + x);
            bool red = ((x / 2) + (y / 2)) % 2 == 0;
            p[0] = red ? 230 : 20;
            p[1] = 40;
            p[2] = red ? 30 : 210;
        }
    checker_made++;
    return texture_slot_upload(slot, pixels);
}

class D3dReadback : public DeviceFixture
{
  protected:
    static void SetUpTestSuite() { start_suite(WIDTH, HEIGHT); }

    static void set_size(int32_t width, int32_t height)
    {
        window_global->width = width;
        window_global->height = height;
        pw_window_set_client_size(window_global->handle, width, height);
        render_set_client_size(width, height);
        render_set_viewport(0, 0, width, height);
    }

    // The frame of one renderer type as 0xRRGGBB per pixel, row 0 at the
    // bottom, before and after the window shrank.
    static bool frames(int32_t type, std::vector<uint32_t> *big, std::vector<uint32_t> *small,
                       std::string *why)
    {
        render_init();
        render_set_renderer_type(type);
        set_size(WIDTH, HEIGHT);
        testing::internal::CaptureStderr();
        int created = render_create_device();
        std::string log = testing::internal::GetCapturedStderr();
        keep_gl_driver_loaded();
        if (created != 0) {
            *why = log;
            render_free();
            return false;
        }
        checker_slot = texture_slot_register(TEXTURE_FORMAT_RGB, 4, 4, 0, make_checker, nullptr, 0);
        draw_scene(type, WIDTH, HEIGHT);
        *big = read(WIDTH, HEIGHT);
        render_end_frame();
        set_size(SMALL_WIDTH, SMALL_HEIGHT);
        draw_scene(type, SMALL_WIDTH, SMALL_HEIGHT);
        *small = read(SMALL_WIDTH, SMALL_HEIGHT);
        render_end_frame();
        set_size(WIDTH, HEIGHT);
        texture_registry_free();
        render_free();
        return true;
    }

    static std::vector<uint32_t> read(int32_t width, int32_t height)
    {
        std::vector<uint8_t> rgb(size_t(width * height * 3));
        glFlush();
        glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        std::vector<uint32_t> out(size_t(width * height));
        for (size_t i = 0; i < out.size(); i++)
            out[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
        return out;
    }

    static void draw_scene(int32_t type, int32_t width, int32_t height)
    {
        render_set_clear_color(0x203040FF);
        render_set_ambient(0x202020FF);
        render_begin_frame();
        device_op_table &ops = render_global->ops;

        // 2D: pixel units, y down, with the half-pixel view of the
        // Direct3D renderers as the scene walk makes it.
        mat4 projection, view, world;
        matrix_ortho(&projection, 0, float(width), float(height), 0, 0, 1000);
        mat4_identity(&view);
        if (type != RENDERER_OPENGL) {
            view.m[12] = -0.5f;
            view.m[13] = -0.5f;
            view.identity = 0;
        }
        mat4_identity(&world);
        render_set_projection_matrix(&projection);
        render_set_view_matrix(&view);
        render_set_world_matrix(&world);

        render_material flat = render_material_default;
        flat.lighting = 0;
        flat.depth_test = 0;
        flat.depth_write = 0;
        flat.diffuse = 0xFFE0C0FF;
        flat.texture_slot[0] = checker_slot;
        render_set_material(&flat);
        render_set_tint_color(0xC0FFFFFF);
        render_set_blend_mode(BLEND_ALPHA);
        float w = float(width), h = float(height);
        // The picture's place on its atlas page.
        texture_slot *slot = resource_get(checker_slot);
        EXPECT_NE(slot, nullptr);
        float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
        if (slot && slot->page) {
            u0 = float(slot->x + 1) / float(slot->page->width);
            v0 = float(slot->y + 1) / float(slot->page->height);
            u1 = u0 + 4.0f / float(slot->page->width);
            v1 = v0 + 4.0f / float(slot->page->height);
        }
        vertex_textured q[4] = {
            {4, 4, 0, u0, v0}, {w / 2, 4, 0, u1, v0}, {w / 2, h / 2, 0, u1, v1}, {4, h / 2, 0, u0, v1}};
        mesh_group quad{};
        quad.vertex_count = quad.index_count = 4;
        quad.primitive = PRIMITIVE_TRIANGLE_FAN;
        quad.vertex_format = VERTEX_FORMAT_TEXTURED;
        quad.vertices = q;
        EXPECT_EQ(ops.draw_mesh(&quad), 0);

        // A vertex-coloured triangle, colours stored in the device's order.
        render_material coloured = flat;
        coloured.texture_slot[0] = -1;
        render_set_material(&coloured);
        render_set_tint_color(0xFFFFFFFF);
        vertex_colored t[3] = {};
        const float at[3][2] = {{w / 2 + 2, 4}, {w - 4, 4}, {w - 4, h / 2}};
        const uint32_t colours[3] = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF};
        for (int i = 0; i < 3; i++) {
            t[i].x = at[i][0];
            t[i].y = at[i][1];
            uint32_t c = render_color_to_device(colours[i]);
            std::memcpy(&t[i].r, &c, 4);
        }
        mesh_group tri{};
        tri.vertex_count = tri.index_count = 3;
        tri.primitive = PRIMITIVE_TRIANGLES;
        tri.vertex_format = VERTEX_FORMAT_COLORED;
        tri.vertices = t;
        EXPECT_EQ(ops.draw_mesh(&tri), 0);

        // 3D: a lit quad seen through a frustum, under two lights.
        mat4 frustum, eye;
        matrix_frustum(&frustum, -0.1f, 0.1f, -0.075f, 0.075f, 0.1f, 100);
        vec3 from = {0, 0, 3}, target = {0, 0, 0}, up = {0, 1, 0};
        matrix_look_at(&eye, &from, &target, &up);
        render_set_projection_matrix(&frustum);
        render_set_view_matrix(&eye);
        light_record lights[2] = {};
        mat4_identity(&lights[0].world);
        lights[0].kind = LIGHT_DIRECTIONAL;
        lights[0].diffuse = 0x6060A0FF;
        lights[0].ambient = 0x101010FF;
        lights[0].position = {0.3f, 0.4f, 1.0f};
        mat4_identity(&lights[1].world);
        lights[1].world.m[12] = -0.5f; // placed by its world matrix
        lights[1].world.m[13] = -0.8f;
        lights[1].world.m[14] = 2.0f;
        lights[1].world.identity = 0;
        lights[1].kind = LIGHT_POINT;
        lights[1].diffuse = 0x804020FF;
        lights[1].radius = 16.0f;
        for (int i = 0; i < 2; i++) {
            render_set_world_matrix(&lights[i].world);
            EXPECT_EQ(ops.set_light(i, &lights[i]), 0);
        }
        render_material lit = render_material_default;
        lit.diffuse = 0xE0E0E0FF;
        lit.ambient = 0x404040FF;
        render_set_material(&lit);
        render_set_blend_mode(BLEND_NONE);
        mat4 placed;
        mat4_identity(&placed);
        placed.m[13] = -0.9f;
        placed.identity = 0;
        render_set_world_matrix(&placed);
        mesh_vertex m[4] = {};
        const float corners[4][2] = {{-2.4f, -0.6f}, {2.4f, -0.6f}, {2.4f, 0.6f}, {-2.4f, 0.6f}};
        for (int i = 0; i < 4; i++) {
            m[i].x = corners[i][0];
            m[i].y = corners[i][1];
            m[i].z = float(i / 2) * -0.3f;
            m[i].nz = 1;
        }
        mesh_group lit_quad{};
        lit_quad.vertex_count = lit_quad.index_count = 4;
        lit_quad.primitive = PRIMITIVE_TRIANGLE_FAN;
        lit_quad.vertex_format = VERTEX_FORMAT_MESH;
        lit_quad.vertices = m;
        EXPECT_EQ(ops.draw_mesh(&lit_quad), 0);

        // Culling on: of two triangles wound opposite ways one is drawn, the
        // same one on every renderer.
        render_set_projection_matrix(&projection);
        render_set_view_matrix(&view);
        render_set_world_matrix(&world);
        render_material culled = coloured;
        culled.cull = 1;
        render_set_material(&culled);
        vertex_colored both[6] = {};
        const float spots[6][2] = {{w - 14, h - 12}, {w - 4, h - 12}, {w - 9, h - 4},
                                   {w - 28, h - 12}, {w - 23, h - 4}, {w - 18, h - 12}};
        for (int i = 0; i < 6; i++) {
            both[i].x = spots[i][0];
            both[i].y = spots[i][1];
            uint32_t c = render_color_to_device(0xFFFF00FF);
            std::memcpy(&both[i].r, &c, 4);
        }
        mesh_group pair{};
        pair.vertex_count = pair.index_count = 6;
        pair.primitive = PRIMITIVE_TRIANGLES;
        pair.vertex_format = VERTEX_FORMAT_COLORED;
        pair.vertices = both;
        EXPECT_EQ(ops.draw_mesh(&pair), 0);
    }
};

// Pixels whose neighbours all have about their colour: away from the edges
// of shapes, where rasterisation rules may differ by a pixel.
bool interior(const std::vector<uint32_t> &f, int32_t width, int32_t height, int32_t x, int32_t y)
{
    if (x == 0 || y == 0 || x == width - 1 || y == height - 1) return false;
    uint32_t c = f[size_t(y * width + x)];
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            if (!colour_near(f[size_t((y + dy) * width + x + dx)], c, 24)) return false;
    return true;
}

// Every interior pixel within 1 per channel; most pixels are interior.
void expect_same(const std::vector<uint32_t> &gl, const std::vector<uint32_t> &d3d, int32_t width,
                 int32_t height, const char *what)
{
    int compared = 0, differ = 0;
    std::string first;
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            if (!interior(gl, width, height, x, y)) continue;
            compared++;
            uint32_t a = gl[size_t(y * width + x)], b = d3d[size_t(y * width + x)];
            if (!colour_near(a, b, 1)) {
                if (!differ++) {
                    char text[64];
                    std::snprintf(text, sizeof text, "%d,%d: %06X vs %06X", x, y, a, b);
                    first = text;
                }
            }
        }
    EXPECT_GT(compared, width * height / 2) << what;
    EXPECT_EQ(differ, 0) << what << ": first at " << first;
}

TEST_F(D3dReadback, TheThreeRenderersDrawTheSamePixels)
{
    std::vector<uint32_t> gl_big, gl_small;
    std::string why;
    ASSERT_TRUE(frames(RENDERER_OPENGL, &gl_big, &gl_small, &why)) << "no OpenGL device: " << why;
    // The scene shows what it should: the checker, the triangle and the lit quad.
    uint32_t centre_2d = gl_big[size_t((HEIGHT - 1 - HEIGHT / 8) * WIDTH + WIDTH / 8)];
    EXPECT_NE(centre_2d, 0x203040u);
    // One of the two culling triangles is drawn, the other is not.
    uint32_t first = gl_big[size_t(8 * WIDTH + WIDTH - 9)], second = gl_big[size_t(8 * WIDTH + WIDTH - 23)];
    EXPECT_NE(first == 0xFFFF00u, second == 0xFFFF00u) << std::hex << first << " " << second;
    for (int32_t type : {RENDERER_D3D8, RENDERER_D3D9}) {
        std::vector<uint32_t> big, small;
        checker_made = 0;
        ASSERT_TRUE(frames(type, &big, &small, &why)) << why;
        // The shrink reset the device, which dropped the checker's page.
        EXPECT_EQ(checker_made, 2) << type;
        expect_same(gl_big, big, WIDTH, HEIGHT, type == RENDERER_D3D8 ? "Direct3D 8" : "Direct3D 9");
        expect_same(gl_small, small, SMALL_WIDTH, SMALL_HEIGHT,
                    type == RENDERER_D3D8 ? "Direct3D 8 after the resize" : "Direct3D 9 after the resize");
    }
}

} // namespace
