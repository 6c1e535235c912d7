// One scene drawn by each renderer type (OpenGL, and the Direct3D 8 and 9
// devices over OpenGL): tinted pictures drawn together as one batch, a
// picture drawn alone, coloured text, and a lit untextured 3D quad under a
// tint. The pixels read back show the colours asked for, and the three
// renderers agree.
#include "text_fixture.h"

#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "render/image.h"
#include "render/material.h"
#include "support/offscreen_gl.h"
#include "support/test_files.h"

#include <GL/glew.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace
{

std::string scratch_folder;
constexpr int32_t SIZE = 128; // the text fixture's window

// A lit, untextured quad of side 6 facing the camera, queued with the
// object's tint.
struct lit_quad {
    mesh_vertex vertices[4];
    uint32_t indices[6];
    mesh_group mesh;
} quad_of_hook;

void lit_quad_render(object_header *object)
{
    lit_quad &q = quad_of_hook;
    const float corners[4][2] = {{-3, -3}, {3, -3}, {3, 3}, {-3, 3}};
    for (int i = 0; i < 4; i++) {
        q.vertices[i] = mesh_vertex{};
        q.vertices[i].x = corners[i][0];
        q.vertices[i].y = corners[i][1];
        q.vertices[i].nz = 1;
    }
    const uint32_t ix[6] = {0, 1, 2, 0, 2, 3};
    std::copy(ix, ix + 6, q.indices);
    q.mesh = mesh_group{};
    q.mesh.name = q.mesh.material_index = -1;
    q.mesh.vertex_count = 4;
    q.mesh.index_count = 6;
    q.mesh.primitive = PRIMITIVE_TRIANGLES;
    q.mesh.vertex_format = VERTEX_FORMAT_MESH;
    q.mesh.vertices = q.vertices;
    q.mesh.indices = q.indices;
    visobj *v = visobj_of(object);
    draw_item item{};
    item.world = v->world;
    item.tint = v->effective_tint;
    item.blend_mode = BLEND_NONE;
    item.material = render_material_default;
    item.material.lighting = 1;
    item.material.diffuse = 0xFFFFFFFF;
    item.material.ambient = 0xFFFFFFFF;
    item.mesh = &q.mesh;
    render_queue_item(render_list_3d, &item);
}

class RendererAgreement : public TextFixture
{
  protected:
    static_assert(SIZE == TextFixture::SIZE);
    static void SetUpTestSuite()
    {
        TextFixture::SetUpTestSuite();
        scratch_folder = test_folder_new("renderer_agreement");
        quad_class = class_new_dynamic(atom_intern_name("renderer_agreement_quad"));
        set_parent_class(quad_class->type_id, VISOBJ_3D_TYPE_ID);
    }
    static void TearDownTestSuite()
    {
        TextFixture::TearDownTestSuite();
        if (!scratch_folder.empty()) std::filesystem::remove_all(scratch_folder);
    }

    // An 8 x 8 white picture file.
    static std::u16string white_picture()
    {
        image_record *image = image_new(8, 8, IMAGE_RGBA, nullptr);
        memset(image->pixels, 255, 8 * 8 * 4);
        std::u16string path = to_utf16(scratch_folder + "/white.tga");
        EXPECT_EQ(image_save(path.c_str(), image, 1.0f), 0);
        image_free(image);
        return path;
    }
    image_object *picture(const std::u16string &file, float x, float y, uint32_t tint)
    {
        auto *im = reinterpret_cast<image_object *>(make(IMAGE_TYPE_ID, root));
        im->base.x = x;
        im->base.y = y;
        image_set_file(&im->base.base.header, file.c_str());
        im->base.width = im->base.height = 24;
        im->base.base.tint = tint;
        return im;
    }

    // The device of the renderer type on the window, opened when it is not yet.
    static std::string open_device(int32_t type)
    {
        window_record *w = window_global;
        if (!w->handle && window_open() != 0) return "no window can be made here";
        render_set_renderer_type(type);
        testing::internal::CaptureStderr();
        const bool created = render_create_device() == 0;
        const std::string log = testing::internal::GetCapturedStderr();
        keep_gl_driver_loaded();
        if (!created) return "no device of type " + std::to_string(type) + ": " + log;
        render_set_client_size(SIZE, SIZE);
        render_set_viewport(0, 0, SIZE, SIZE);
        return "";
    }

    // The scene on the renderer, as 0xRRGGBB per pixel from the top row down.
    std::vector<uint32_t> draw_on(int32_t type)
    {
        EXPECT_EQ(open_device(type), "");
        const std::u16string white = white_picture();
        // The text comes first (the fixture made it); then two pictures of
        // one page next to each other, drawn as one mesh.
        picture(white, 4, 4, 0xFF0000FF);
        picture(white, 36, 4, 0x0000FFFF);
        // Red text with a tag that makes its second word blue.
        base->fontcolor = 0xFF0000FFu;
        written(base, "fontcolor");
        set_real(base, "fontsize", 32);
        style_object *blue = make_style("blue", root);
        blue->fontcolor = 0x0000FFFFu;
        written(blue, "fontcolor");
        set_string(u"HI <blue>HI</blue>");
        t->base.x = 4;
        t->base.y = 34;
        t->base.width = 120;
        t->base.height = 40;
        // A camera over the bottom of the window showing a lit quad tinted
        // red; it flushes the 2D list, so the picture after it is drawn alone.
        object_header *world = make(TYPE_OBJECT);
        visobj_camera *cam = make_camera(world, SIZE, 48);
        cam->base.y = 80;
        visobj_3d *q = visobj_3d_of(make(quad_class->type_id, world));
        q->base.hooks.render_hook = lit_quad_render;
        q->base.tint = 0xFF0000FF;
        picture(white, 68, 4, 0x00FF00FF);
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
        std::vector<uint8_t> rgb(size_t(SIZE * SIZE * 3));
        glFlush();
        glReadPixels(0, 0, SIZE, SIZE, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        render_end_frame();
        std::vector<uint32_t> out(size_t(SIZE * SIZE));
        for (int32_t y = 0; y < SIZE; y++)
            for (int32_t x = 0; x < SIZE; x++) {
                const uint8_t *p = &rgb[size_t(((SIZE - 1 - y) * SIZE + x) * 3)];
                out[size_t(y * SIZE + x)] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
        return out;
    }

    static uint32_t at(const std::vector<uint32_t> &f, int32_t x, int32_t y)
    {
        return f[size_t(y * SIZE + x)];
    }

    // The pixels of a rectangle that are mostly red and mostly blue.
    static void count_hues(const std::vector<uint32_t> &f, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                           int *reds, int *blues)
    {
        *reds = *blues = 0;
        for (int32_t y = y0; y < y1; y++)
            for (int32_t x = x0; x < x1; x++) {
                const int r = int(at(f, x, y) >> 16), g = int(at(f, x, y) >> 8 & 0xFF),
                          b = int(at(f, x, y) & 0xFF);
                if (r > 128 && g < 40 && b < 40) ++*reds;
                if (b > 128 && g < 40 && r < 40) ++*blues;
            }
    }

    static inline class_record *quad_class;
};

const char *renderer_name(int32_t type)
{
    return type == RENDERER_OPENGL ? "OpenGL" : type == RENDERER_D3D8 ? "Direct3D 8" : "Direct3D 9";
}

// Pixels whose neighbours all have about their colour: away from edges,
// where rasterisation rules may differ by a pixel.
bool interior(const std::vector<uint32_t> &f, int32_t x, int32_t y)
{
    if (x == 0 || y == 0 || x == SIZE - 1 || y == SIZE - 1) return false;
    const uint32_t c = f[size_t(y * SIZE + x)];
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            if (!colour_near(f[size_t((y + dy) * SIZE + x + dx)], c, 24)) return false;
    return true;
}

TEST_F(RendererAgreement, TintsTextColoursAndLitObjectsAgreeOnEveryRenderer)
{
    std::map<int32_t, std::vector<uint32_t>> frames;
    for (int32_t type : {RENDERER_OPENGL, RENDERER_D3D8, RENDERER_D3D9}) {
        if (!frames.empty()) {
            TearDown();
            SetUp();
        }
        frames[type] = draw_on(type);
        const std::vector<uint32_t> &f = frames[type];
        const char *name = renderer_name(type);
        // The batched pictures keep their own tints, and so does the lone one.
        EXPECT_PRED3(colour_near, at(f, 16, 16), 0xFF0000u, 2) << name << std::hex << " 0x" << at(f, 16, 16);
        EXPECT_PRED3(colour_near, at(f, 48, 16), 0x0000FFu, 2) << name << std::hex << " 0x" << at(f, 48, 16);
        EXPECT_PRED3(colour_near, at(f, 80, 16), 0x00FF00u, 2) << name << std::hex << " 0x" << at(f, 80, 16);
        // The text's first word is red, its tagged second word blue.
        const int32_t middle = 4 + int32_t(advance(base, u"HI "));
        int reds, blues;
        count_hues(f, 0, 34, middle, 80, &reds, &blues);
        EXPECT_GT(reds, 60) << name;
        EXPECT_EQ(blues, 0) << name;
        count_hues(f, middle, 34, SIZE, 80, &reds, &blues);
        EXPECT_EQ(reds, 0) << name;
        EXPECT_GT(blues, 60) << name;
        // The lit white quad shows the red tint.
        const uint32_t lit = at(f, SIZE / 2, 80 + 24);
        EXPECT_GT(int(lit >> 16), 100) << name << std::hex << " 0x" << lit;
        EXPECT_LT(int(lit >> 8 & 0xFF), 4) << name << std::hex << " 0x" << lit;
        EXPECT_LT(int(lit & 0xFF), 4) << name << std::hex << " 0x" << lit;
    }
    const std::vector<uint32_t> &gl = frames[RENDERER_OPENGL];
    for (int32_t type : {RENDERER_D3D8, RENDERER_D3D9}) {
        const std::vector<uint32_t> &d3d = frames[type];
        int compared = 0, differ = 0;
        std::string first;
        for (int32_t y = 0; y < SIZE; y++)
            for (int32_t x = 0; x < SIZE; x++) {
                if (!interior(gl, x, y)) continue;
                compared++;
                if (colour_near(at(gl, x, y), at(d3d, x, y), 2) || differ++) continue;
                char text[64];
                std::snprintf(text, sizeof text, "%d,%d: %06X vs %06X", x, y, at(gl, x, y), at(d3d, x, y));
                first = text;
            }
        EXPECT_GT(compared, SIZE * SIZE / 2) << renderer_name(type);
        EXPECT_EQ(differ, 0) << renderer_name(type) << ": first at " << first;
    }
}

} // namespace
