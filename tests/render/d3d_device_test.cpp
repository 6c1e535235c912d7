// The Direct3D 9 and 8 devices over the recording fake of platform/d3d.h:
// creation and its failures, the order the flush applies state in, reset
// after a lost device or a resize, textures, lights and clipping.
#include "render/d3d9/d3d9_device.h"

#include "app/classes.h"
#include "host/window.h"
#include "platform/d3d.h"
#include "render/context.h"
#include "render/device.h"
#include "render/material.h"
#include "render/opengl/gl_device.h"
#include "render/texture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// The window is opened once for the suite, while the fake API, the window fields that tests change
// and the render context start afresh for each test. A test picks its device with open() and then
// reads the fake's call log through find() and joined().
class D3dDevice : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        register_all_classes();
        window_record *w = window_state_new();
        w->width = 64;
        w->height = 48;
        window_open();
    }
    static void TearDownTestSuite()
    {
        window_state_free();
        pw_shutdown();
    }
    void SetUp() override
    {
        // The fake function tables must be in place before a device is created. The reset after it
        // drops the logged calls and planned failures of the test before.
        d3d_use(&d3d_fake_api, &d3dx_fake_api);
        d3d_fake_reset();
        // Tests change the width and vsync, and the version 8 device itself writes to vsync, so
        // the values are put back each time.
        window_global->width = 64;
        window_global->height = 48;
        window_global->vsync = 0;
    }
    void TearDown() override
    {
        // Texture records hold device handles, so they are released while the context and its
        // device still exist. The fake tables go last, after the context is done with them.
        texture_registry_free();
        render_free();
        d3d_use(nullptr, nullptr);
    }

    // A device of the type and shader type; the log of its creation.
    int open(int32_t renderer, int32_t shader = SHADER_AUTO)
    {
        // The types must be set between render_init and device creation, which reads them.
        // render_init keeps an existing context, so a test that opens several devices calls
        // render_free in between.
        render_init();
        render_set_renderer_type(renderer);
        render_set_shader_type(shader);
        // GoogleTest allows one stderr capture at a time, so a test must not have its own running
        // when it calls open().
        testing::internal::CaptureStderr();
        int result = render_create_device();
        log = testing::internal::GetCapturedStderr();
        return result;
    }

    // Index of the first logged call starting with the text at or after
    // from; -1 when there is none.
    static int find(const char *text, int from = 0)
    {
        // A text ending in a digit also matches a longer number. A trailing space closes the
        // number: "set_transform 2 " does not match "set_transform 256 ".
        for (size_t i = size_t(from); i < d3d_fake_log.size(); i++)
            if (d3d_fake_log[i].compare(0, std::strlen(text), text) == 0) return int(i);
        return -1;
    }
    // The whole log as one string, for failure messages and for text inside a line, which find()
    // cannot see because it compares line starts.
    static std::string joined()
    {
        std::string all;
        for (const std::string &l : d3d_fake_log) all += l + "\n";
        return all;
    }

    std::string log;
};

// A square of four textured vertices drawn as a fan. Four vertices make 4 - 2 = 2 triangles, and
// five 4-byte values make a stride of 20, which is where "draw_primitive_up 6 2 20" comes from.
struct quad {
    vertex_textured v[4];
    mesh_group mesh{};
    quad()
    {
        v[0] = {-1, -1, 0, 0, 0};
        v[1] = {1, -1, 0, 1, 0};
        v[2] = {1, 1, 0, 1, 1};
        v[3] = {-1, 1, 0, 0, 1};
        mesh.vertex_count = 4;
        mesh.index_count = 4;
        mesh.primitive = PRIMITIVE_TRIANGLE_FAN;
        mesh.vertex_format = VERTEX_FORMAT_TEXTURED;
        // Points into this same object, so a copied quad would still draw the vertices of the one
        // it was copied from.
        mesh.vertices = v;
    }
};

// Both versions are opened with SHADER_AUTO, so the last column is what each picks by itself: HLSL
// on version 9, assembly on version 8.
TEST_F(D3dDevice, CreationNamesTheDeviceAndFillsTheSlotsOfBothVersions)
{
    struct row {
        int32_t renderer;
        const char *info;
        const char *create;
        int32_t shader;
    } rows[] = {
        {RENDERER_D3D9, "info: Direct3D9 fake recording device 1.2.3.4\n", "create 9 32", SHADER_HLSL},
        {RENDERER_D3D8, "info: Direct3D8 fake recording device 1.2.3.4\n", "create 8 220", SHADER_ASM},
    };
    for (const row &r : rows) {
        d3d_fake_reset();
        ASSERT_EQ(open(r.renderer), 0) << log;
        EXPECT_NE(log.find(r.info), std::string::npos) << log;
        EXPECT_GE(find(r.create), 0) << joined();
        // Hardware vertex processing first.
        EXPECT_GE(find("create_device 0 64"), 0) << joined();
        EXPECT_EQ(render_global->shader_type, r.shader);
        for (int slot : {0, 1, 2, 3, 4, 5, 7, 9, 11, 12, 13, 14, 15})
            EXPECT_TRUE(device_slot_filled(&render_global->ops, slot)) << slot;
        // These are the slots for the render target, reading a texture and reading pixels. They
        // stay empty, so reading pixels fails even though a device exists.
        for (int slot : {6, 8, 10}) EXPECT_FALSE(device_slot_filled(&render_global->ops, slot)) << slot;
        // The log only stands in as a non-null destination, so that the call is refused for the
        // empty slot and not for a null pointer.
        EXPECT_EQ(render_read_pixels(0, 0, 1, 1, 0, 0, &log), -1);
        // Colours come in with alpha in the lowest byte and leave with it on top: 0x11223344
        // becomes 0x44112233.
        EXPECT_EQ(render_color_to_device(0x11223344), 0x44112233u);
        EXPECT_EQ(render_global->draw_modes[DRAW_MODE_UNUSED].available, 0);
        EXPECT_EQ(render_global->draw_modes[DRAW_MODE_TEXTURE_REPLACE].available, 1);
        render_free();
    }
}

// Each row makes one creation step fail and expects -1 with that step's message. Slot 0 must stay
// empty, so that frame calls keep acting as they do without a device instead of reaching a
// half-built one.
TEST_F(D3dDevice, FailedCreationLogsItsReasonAndLeavesNoDevice)
{
    struct row {
        int32_t renderer;
        const char *fail;
        const char *message;
    } rows[] = {
        {RENDERER_D3D9, "load", "err: Unable to load d3d9.dll.\n"},
        {RENDERER_D3D9, "load_entry", "err: Unable to get address of Direct3DCreate9.\n"},
        {RENDERER_D3D9, "create", "err: Direct3D9 initialize failed.\n"},
        {RENDERER_D3D9, "get_adapter_display_mode", "err: Unable to get adapter display mode.\n"},
        {RENDERER_D3D9, "create_device", "err: Unable to create Direct3D9 device.\n"},
        {RENDERER_D3D8, "load", "err: Unable to load d3d8.dll.\n"},
        {RENDERER_D3D8, "load_entry", "err: Unable to get address of Direct3DCreate8.\n"},
        {RENDERER_D3D8, "create", "err: Direct3D8 initialize failed.\n"},
        {RENDERER_D3D8, "create_device", "err: Unable to create Direct3D8 device.\n"},
    };
    for (const row &r : rows) {
        d3d_fake_reset();
        // Planned after the reset, which would drop it.
        d3d_fake_fail(r.fail);
        EXPECT_EQ(open(r.renderer), -1) << r.fail;
        EXPECT_NE(log.find(r.message), std::string::npos) << r.fail << ": " << log;
        EXPECT_FALSE(device_slot_filled(&render_global->ops, 0)) << r.fail;
        render_free();
    }
}

TEST_F(D3dDevice, VertexProcessingFallsBackFromHardwareToMixedToSoftware)
{
    // A planned failure can name the processing flag. Plain "create_device" fails every attempt,
    // while these two fail only hardware (64) and mixed (128), leaving software (32) to succeed.
    d3d_fake_fail("create_device 64");
    d3d_fake_fail("create_device 128");
    ASSERT_EQ(open(RENDERER_D3D9), 0) << log;
    int hw = find("create_device 0 64"), mixed = find("create_device 0 128"), sw = find("create_device 0 32");
    // A missing call gives -1, which would still sort before the others, so the hardware attempt
    // is also checked to exist.
    EXPECT_TRUE(hw >= 0 && hw < mixed && mixed < sw) << joined();
}

// A missing stencil buffer is no creation error: open() still returns 0, with a warning in the log
// and stencil_available at 0.
TEST_F(D3dDevice, StencilWarningsTurnClippingOffAndTakeTheSmallDepthBuffer)
{
    struct row {
        const char *fail;
        const char *message;
    } rows[] = {
        {"check_depth_stencil_format",
         "warn: Cannot create a device with stencil buffer, disabling stencil buffer.\n"},
        {"check_depth_stencil_match",
         "warn: Depth-stencil format is not compatible with display format, disabling stencil buffer.\n"},
        {"stencil_caps", "warn: Device not able to use stencil buffer, disabling stencil buffer.\n"},
    };
    for (const row &r : rows) {
        d3d_fake_reset();
        d3d_fake_fail(r.fail);
        ASSERT_EQ(open(RENDERER_D3D9), 0) << log;
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        EXPECT_EQ(render_global->stencil_available, 0) << r.fail;
        // The smaller depth format is expected only when one of the two format checks fails. The
        // capability row checks just the warning and the flag.
        if (std::strcmp(r.fail, "stencil_caps") != 0) {
            EXPECT_NE(joined().find(" depth 80 "), std::string::npos);
        }
        render_free();
    }
}

// An unsupported shader type does not stop creation but resolves to SHADER_NONE. When the D3DX
// library cannot be loaded on version 9, the automatic choice also ends at none and does not fall
// back to assembly.
TEST_F(D3dDevice, ShaderTypesResolvePerVersion)
{
    struct row {
        int32_t renderer, asked, resolved;
        const char *fail;
        const char *message;
    } rows[] = {
        {RENDERER_D3D9, SHADER_AUTO, SHADER_HLSL, nullptr, nullptr},
        {RENDERER_D3D9, SHADER_ASM, SHADER_ASM, nullptr, nullptr},
        {RENDERER_D3D9, SHADER_GLSL, SHADER_NONE, nullptr,
         "Selected shader type is unsupported by Direct3D9, disabling shaders.\n"},
        {RENDERER_D3D9, SHADER_AUTO, SHADER_NONE, "d3dx_load",
         "Unable to load required dll.  Reinstall DirectX.\n"},
        {RENDERER_D3D8, SHADER_AUTO, SHADER_ASM, nullptr, nullptr},
        {RENDERER_D3D8, SHADER_HLSL, SHADER_NONE, nullptr,
         "Selected shader type is unsupported by Direct3D8, disabling shaders.\n"},
        {RENDERER_D3D8, SHADER_GLSL, SHADER_NONE, nullptr,
         "Selected shader type is unsupported by Direct3D8, disabling shaders.\n"},
    };
    for (const row &r : rows) {
        d3d_fake_reset();
        if (r.fail) d3d_fake_fail(r.fail);
        ASSERT_EQ(open(r.renderer, r.asked), 0) << log;
        EXPECT_EQ(render_global->shader_type, r.resolved) << r.renderer << " " << r.asked;
        if (r.message) {
            EXPECT_NE(log.find(r.message), std::string::npos) << log;
        }
        // Slots 16 and 21 are filled for either shader language, 19 and 23 only for HLSL, so code
        // that calls the latter two has to check them first.
        bool hlsl = r.resolved == SHADER_HLSL, any = r.resolved != SHADER_NONE;
        EXPECT_EQ(device_slot_filled(&render_global->ops, 16), any);
        EXPECT_EQ(device_slot_filled(&render_global->ops, 21), any);
        EXPECT_EQ(device_slot_filled(&render_global->ops, 19), hlsl);
        EXPECT_EQ(device_slot_filled(&render_global->ops, 23), hlsl);
        render_free();
    }
}

// Version 9 passes the setting on as presentation interval 1. Version 8 warns and writes 0 back
// into the window record, so later readers see the setting as off.
TEST_F(D3dDevice, VerticalSyncIsPresentedOnVersion9AndRefusedOnVersion8)
{
    window_global->vsync = 1;
    ASSERT_EQ(open(RENDERER_D3D9), 0);
    EXPECT_NE(joined().find("interval 1"), std::string::npos) << joined();
    EXPECT_EQ(window_global->vsync, 1);
    render_free();
    // Without this the version 9 run's "interval 1" would still be in the log and fail the last
    // check. The vsync field is still 1 here, as version 9 left it alone.
    d3d_fake_reset();
    ASSERT_EQ(open(RENDERER_D3D8), 0);
    EXPECT_NE(log.find("warn: Not supported by Direct3D8, disabling vertical sync.\n"), std::string::npos)
        << log;
    EXPECT_EQ(window_global->vsync, 0);
    EXPECT_EQ(joined().find("interval 1"), std::string::npos) << joined();
}

TEST_F(D3dDevice, FlushAppliesStateInItsOrder)
{
    ASSERT_EQ(open(RENDERER_D3D9), 0);
    render_begin_frame();
    // Drops the calls from creation and the frame's begin, leaving only what the draw itself
    // flushes.
    d3d_fake_log.clear();
    quad q;
    ASSERT_EQ(render_global->ops.draw_mesh(&q.mesh), 0);
    const char *order[] = {
        "set_transform 2 ",              // view
        "set_transform 256 ",            // world
        "set_transform 3 ",              // projection
        "set_render_state 60 ",          // tint as texture factor
        "set_texture_stage_state 1 32 ", // stage 1 constant
        "set_render_state 27 1",         // blending
        "set_render_state 28 0",         // fog
        "set_material",                  // material colours
        "set_render_state 8 3",          // fill mode
        "set_render_state 9 2",          // shading
        "set_render_state 137 1",        // lighting
        "set_render_state 7 1",          // depth test
        "set_render_state 14 1",         // depth write
        "set_render_state 22 1",         // cull mode none
        "set_sampler_state 0 5 ",        // filters
        "set_render_state 143 0",        // normalisation
        "set_fvf 258",                   // vertex format
        "draw_primitive_up 6 2 20",      // the fan
    };
    // Each search starts just past the last match, so the steps must appear in this order, though
    // other calls may lie between them. A missing step fails but leaves the position alone, so the
    // later ones are still checked.
    int at = -1;
    for (const char *step : order) {
        int next = find(step, at + 1);
        EXPECT_GT(next, at) << step << "\n" << joined();
        if (next > at) at = next;
    }
    // The mask leaves out 0x10000000, the shader's bit, and also 0x40000000, so neither is checked
    // here.
    EXPECT_EQ(render_global->dirty & 0x2FFFFFFFu, 0u); // every piece of state but the shader applied
    // Nothing changed: the second draw sets only what each draw needs.
    d3d_fake_log.clear();
    ASSERT_EQ(render_global->ops.draw_mesh(&q.mesh), 0);
    EXPECT_EQ(find("set_transform"), -1) << joined();
    EXPECT_EQ(find("set_material"), -1) << joined();
    EXPECT_EQ(find("set_fvf"), -1) << joined();
    EXPECT_GE(find("draw_primitive_up"), 0);
}

// Both versions turn 0x10203040 into alpha-first order, but version 9 forces full alpha,
// 0xFF102030 = 4279246896, while version 8 keeps it, 0x40102030 = 1074798640. Filters are sampler
// states on 9 and texture stage states on 8, and each row checks that the other's call is absent.
TEST_F(D3dDevice, TheVersionsDifferInAmbientAlphaAndFilterStates)
{
    struct row {
        int32_t renderer;
        const char *ambient; // 0x10203040 as the device takes it
        const char *filter;  // the magnification filter of stage 0
        const char *absent;
    } rows[] = {
        {RENDERER_D3D9, "set_render_state 139 4279246896", "set_sampler_state 0 5 2",
         "set_texture_stage_state 0 16"},
        {RENDERER_D3D8, "set_render_state 139 1074798640", "set_texture_stage_state 0 16 2",
         "set_sampler_state"},
    };
    for (const row &r : rows) {
        d3d_fake_reset();
        ASSERT_EQ(open(r.renderer), 0);
        render_set_ambient(0x10203040);
        render_begin_frame();
        quad q;
        ASSERT_EQ(render_global->ops.draw_mesh(&q.mesh), 0);
        EXPECT_GE(find(r.ambient), 0) << joined();
        EXPECT_GE(find(r.filter), 0) << joined();
        EXPECT_EQ(find(r.absent), -1) << joined();
        render_free();
    }
}

TEST_F(D3dDevice, ALostDeviceResetsAtTheNextFrameAndReappliesAllState)
{
    ASSERT_EQ(open(RENDERER_D3D9), 0);
    quad q;
    render_begin_frame();
    render_global->ops.draw_mesh(&q.mesh);
    d3d_fake_lose_device();
    testing::internal::CaptureStderr();
    // The frame in which the loss is noticed still ends with 0; the failures begin with the frames
    // after it.
    EXPECT_EQ(render_end_frame(), 0);
    std::string lost = testing::internal::GetCapturedStderr();
    EXPECT_NE(lost.find("warn: Direct3D9 device lost.\n"), std::string::npos) << lost;
    EXPECT_TRUE(d3d_device_is_lost());
    // Lost and not resettable yet: frames fail and nothing is reset.
    d3d_fake_fail("test_cooperative_level");
    d3d_fake_log.clear();
    // Called on the device table directly to see the device's own result.
    EXPECT_EQ(render_global->ops.begin_frame(), -1);
    EXPECT_EQ(render_global->ops.end_frame(), -1);
    EXPECT_EQ(find("reset"), -1) << joined();
    // Resettable: the reset sequence, then the frame goes on.
    d3d_fake_reset();
    // The fake reset took away the planned failure, so the loss is set again: now the device is
    // lost but ready to be reset.
    d3d_fake_lose_device();
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_global->ops.begin_frame(), 0);
    std::string reset = testing::internal::GetCapturedStderr();
    EXPECT_NE(reset.find("info: Resetting Direct3D9 device.\n"), std::string::npos) << reset;
    EXPECT_FALSE(d3d_device_is_lost());
    // A Direct3D reset returns the device's states to their defaults, so the texture stage and
    // stencil set-up made once at creation has to be repeated before the frame clears and begins
    // its scene.
    const char *sequence[] = {
        "test_cooperative_level",
        "reset",
        "set_texture_stage_state 1 1 4", // stage 1: current x diffuse
        "set_texture_stage_state 1 3 0",
        "set_texture_stage_state 0 1 4", // stage 0: factor x texture
        "set_texture_stage_state 0 2 3",
        "set_texture_stage_state 0 3 2",
        "set_render_state 57 1", // stencil reference, mask, operations
        "set_render_state 58 1",
        "set_render_state 53 1",
        "set_render_state 54 1",
        "set_render_state 55 3",
        "clear 7 ",
        "begin_scene",
    };
    int at = -1;
    for (const char *step : sequence) {
        int next = find(step, at + 1);
        EXPECT_GT(next, at) << step << "\n" << joined();
        if (next > at) at = next;
    }
    // The mask skips the five lowest bits: clear colour, ambient, tint, fog and viewport. From the
    // view matrix (0x20) upwards every bit must be set again.
    EXPECT_EQ(render_global->dirty & 0x7FFFFFE0u, 0x7FFFFFE0u); // everything left to apply
    d3d_fake_log.clear();
    // The same mesh and material would send neither call on an ordinary repeated draw; the reset
    // is what brings them back.
    render_global->ops.draw_mesh(&q.mesh);
    EXPECT_GE(find("set_material"), 0);
    EXPECT_GE(find("set_fvf"), 0);
}

TEST_F(D3dDevice, AResizedWindowResetsTheDevice)
{
    ASSERT_EQ(open(RENDERER_D3D8), 0);
    render_begin_frame();
    render_end_frame();
    // A frame at an unchanged size must not reset the device.
    EXPECT_EQ(find("reset"), -1);
    // Changing the record is enough: the next begin notices that the width is no longer 64.
    window_global->width = 100;
    testing::internal::CaptureStderr();
    render_begin_frame();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("info: Resetting Direct3D8 device.\n"), std::string::npos) << out;
    EXPECT_GE(find("reset"), 0);
    // A failed reset fails the frame and says so.
    window_global->width = 120;
    // The width was changed again because the device already matches 100 and would not try another
    // reset.
    d3d_fake_fail("reset");
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_global->ops.begin_frame(), -1);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("warn: Direct3D8 reset failed.\n"), std::string::npos) << out;
}

// A row of three pixels takes 3 or 12 bytes on the device, but the pitch is a multiple of 16. An
// upload that stepped by the row's own length would put row 1 in the wrong place, so the test
// reads the first two pixels of row 1.
TEST_F(D3dDevice, TextureUpdatesStepRowsByThePitch)
{
    ASSERT_EQ(open(RENDERER_D3D9), 0);
    struct row {
        int32_t format;
        int32_t bytes;
        // RGB bytes 0A 0B 0C become 0x000A0B0C with an empty top byte. RGBA bytes 0A 0B 0C 0D
        // become 0x0D0A0B0C, with alpha moved to the top.
        uint32_t first, second; // level-0 values of pixels (0, 1) and (1, 1)
        uint8_t has_alpha;
    } rows[] = {
        {TEXTURE_FORMAT_ALPHA, 1, 4, 5, 0},
        {TEXTURE_FORMAT_RGB, 3, 0x000A0B0Cu, 0x000D0E0Fu, 0},
        {TEXTURE_FORMAT_RGBA, 4, 0x0D0A0B0Cu, 0x110E0F10u, 1},
    };
    for (const row &r : rows) {
        texture_record *t = texture_record_create(r.format, 3, 2, 0);
        ASSERT_NE(t, nullptr);
        std::vector<uint8_t> pixels(size_t(3 * 2 * r.bytes));
        for (size_t i = 0; i < pixels.size(); i++) pixels[i] = uint8_t(i + 1);
        // Row 1 starts 3 pixels in: its values count on from 4 (alpha) or
        // 10 (colours).
        for (int i = 0; i < 2 * r.bytes; i++)
            pixels[size_t(3 * r.bytes + i)] = uint8_t((r.bytes == 1 ? 4 : 10) + i);
        ASSERT_EQ(render_texture_update(t, 0, 0, 3, 2, pixels.data()), 0);
        int32_t pitch = 0;
        const uint8_t *bits = d3d_fake_texture_bits(d3d_device_texture(t->device_handle), &pitch);
        ASSERT_NE(bits, nullptr);
        EXPECT_EQ(pitch % 16, 0);
        // RGB pixels take three bytes in memory but four on the device; alpha pixels take one in
        // both.
        int32_t step = r.bytes == 1 ? 1 : 4;
        // Zeroed first because the alpha format copies a single byte and the rest of the value
        // must be 0 for the comparison.
        uint32_t a = 0, b = 0;
        std::memcpy(&a, bits + pitch, size_t(step));
        std::memcpy(&b, bits + pitch + step, size_t(step));
        EXPECT_EQ(a, r.first) << r.format;
        EXPECT_EQ(b, r.second) << r.format;
        EXPECT_EQ(t->has_alpha, r.has_alpha) << r.format;
        // Outside the texture: refused.
        EXPECT_EQ(render_texture_update(t, 2, 0, 2, 2, pixels.data()), -1);
        texture_record_free(t);
    }
}

// The matrix turns the position (1, 0, 0) into (0, 1, 0). Point lights ignore that position and
// sit at the translation (5, 6, 7), with a linear falloff of 1 / 4 = 0.25 for radius 4.
// Directional lights use the turned vector negated, which is why its zeros print as -0.
TEST_F(D3dDevice, LightsArePlacedInWorldSpace)
{
    ASSERT_EQ(open(RENDERER_D3D9), 0);
    struct row {
        int32_t kind;
        float radius;
        const char *expected;
    } rows[] = {
        // A point light at its world matrix's origin; radius 4 falls off.
        {LIGHT_POINT, 4.0f, "set_light 0 type 1 position 5 6 7 direction 0 0 0 attenuation 0 0.25 0"},
        // A light without a radius does not fall off.
        {LIGHT_POINT, 0.0f, "set_light 0 type 1 position 5 6 7 direction 0 0 0 attenuation 1 0 0"},
        // Directional lights shine from their turned position; the world
        // matrix turns x onto y.
        {LIGHT_DIRECTIONAL, 0.0f, "set_light 0 type 3 position 0 0 0 direction -0 -1 -0 attenuation 1 0 0"},
        // A spot shines along its turned position, without a cone.
        {LIGHT_SPOT, 0.0f, "set_light 0 type 3 position 0 0 0 direction 0 1 0 attenuation 1 0 0"},
    };
    for (const row &r : rows) {
        light_record l{};
        mat4_identity(&l.world);
        // Rotation of 90 degrees about z, then a translation.
        float m[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
        std::memcpy(l.world.m, m, sizeof m);
        // mat4_identity set this flag to 1. Left so, it would claim that the matrix just written
        // does nothing.
        l.world.identity = 0;
        l.kind = r.kind;
        l.position = {1, 0, 0};
        l.radius = r.radius;
        d3d_fake_log.clear();
        ASSERT_EQ(render_global->ops.set_light(0, &l), 0);
        ASSERT_GE(find("set_light"), 0);
        // Compares only the beginning of the logged line; whatever follows the attenuation is not
        // checked.
        EXPECT_EQ(d3d_fake_log[size_t(find("set_light"))].substr(0, std::strlen(r.expected)), r.expected);
        EXPECT_GE(find("light_enable 0 1"), 0);
    }
}

// The tint 0x808080FF is 0xFF808080 = 4286611584 for the device, and the blue material is
// 0xFF0000FF = 4278190335. Version 8 multiplies them into one factor, 0xFF000080 = 4278190208.
// With vertex colours the material stays out of it and the factor is the tint alone.
TEST_F(D3dDevice, TheTintCountsOnce)
{
    struct row {
        int32_t renderer;
        int32_t format;
        const char *factor;   // the texture factor (0xAARRGGBB, decimal in the log)
        const char *constant; // stage 1's constant, or null
    } rows[] = {
        // Unlit, no vertex colours: version 9 takes the material colour
        // from stage 1's constant, version 8 folds it into the factor.
        {RENDERER_D3D9, VERTEX_FORMAT_TEXTURED, "set_render_state 60 4286611584",
         "set_texture_stage_state 1 32 4278190335"},
        {RENDERER_D3D8, VERTEX_FORMAT_TEXTURED, "set_render_state 60 4278190208", nullptr},
        {RENDERER_D3D8, VERTEX_FORMAT_COLORED, "set_render_state 60 4286611584", nullptr},
    };
    for (const row &r : rows) {
        d3d_fake_reset();
        ASSERT_EQ(open(r.renderer), 0);
        render_begin_frame();
        render_material m = render_material_default;
        m.lighting = 0;
        m.diffuse = 0x0000FFFF;
        render_set_material(&m);
        render_set_tint_color(0x808080FF);
        quad q;
        // The coloured format takes 24 bytes per vertex, more than the quad's own 20, so drawing
        // it from the quad's array would read past its end.
        uint8_t colours[4 * 24] = {};
        q.mesh.vertex_format = r.format;
        if (r.format == VERTEX_FORMAT_COLORED) q.mesh.vertices = colours;
        d3d_fake_log.clear();
        ASSERT_EQ(render_global->ops.draw_mesh(&q.mesh), 0);
        EXPECT_GE(find(r.factor), 0) << joined();
        if (r.constant) {
            EXPECT_GE(find(r.constant), 0) << joined();
            EXPECT_GE(find("set_texture_stage_state 1 3 6"), 0) << joined(); // reads the constant
        }
        render_free();
    }
}

// Vertex-colour drawing: stage 0 passes the tint alone while stage 1
// multiplies by the vertex colour, so the colour counts once; a plain
// material afterwards modulates the texture again.
TEST_F(D3dDevice, VertexColourModeTakesTheColourOnce)
{
    for (int32_t renderer : {RENDERER_D3D9, RENDERER_D3D8}) {
        d3d_fake_reset();
        ASSERT_EQ(open(renderer), 0);
        render_begin_frame();
        render_material m = render_material_default;
        m.lighting = 0;
        m.draw_mode = DRAW_MODE_VERTEX_COLOR;
        render_set_material(&m);
        quad q;
        uint8_t colours[4 * 24] = {};
        q.mesh.vertex_format = VERTEX_FORMAT_COLORED;
        q.mesh.vertices = colours;
        // Creation sets the same stage states, so the log is emptied to leave only what the draw
        // sends.
        d3d_fake_log.clear();
        ASSERT_EQ(render_global->ops.draw_mesh(&q.mesh), 0);
        const int selected = find("set_texture_stage_state 0 1 2");
        EXPECT_GE(selected, 0) << joined();
        EXPECT_LT(find("set_texture_stage_state 0 3 0"), 0) << joined(); // the diffuse colour not at stage 0
        // Only the draw mode changes, so this shows that its bit alone is enough to bring back the
        // modulating stage 0.
        m.draw_mode = DRAW_MODE_PLAIN;
        render_set_material(&m);
        d3d_fake_log.clear();
        ASSERT_EQ(render_global->ops.draw_mesh(&q.mesh), 0);
        EXPECT_GE(find("set_texture_stage_state 0 1 4"), 0) << joined();
        render_free();
    }
}

// A refused mesh returns -1 from the draw. The rows cover points with indices, an unknown
// primitive, an unknown vertex format and an index beyond the vertices.
TEST_F(D3dDevice, BadMeshesAreRefused)
{
    ASSERT_EQ(open(RENDERER_D3D9), 0);
    render_begin_frame();
    quad q;
    uint32_t indices[] = {0, 1, 2, 3};
    // The quad has four vertices, so the valid indices are 0 to 3 and the 9 would fetch memory
    // outside the array.
    uint32_t out_of_range[] = {0, 1, 9, 3};
    struct row {
        int32_t primitive, format;
        uint32_t *indices;
        int expected;
    } rows[] = {
        {PRIMITIVE_POINTS, VERTEX_FORMAT_TEXTURED, indices, -1}, // points cannot be indexed
        {PRIMITIVE_POINTS, VERTEX_FORMAT_TEXTURED, nullptr, 0},
        {7, VERTEX_FORMAT_TEXTURED, nullptr, -1},
        {PRIMITIVE_TRIANGLE_FAN, 9, nullptr, -1},
        {PRIMITIVE_TRIANGLE_FAN, VERTEX_FORMAT_TEXTURED, out_of_range, -1},
        {PRIMITIVE_TRIANGLE_FAN, VERTEX_FORMAT_TEXTURED, indices, 0},
    };
    for (const row &r : rows) {
        q.mesh.primitive = r.primitive;
        q.mesh.vertex_format = r.format;
        q.mesh.indices = r.indices;
        EXPECT_EQ(render_global->ops.draw_mesh(&q.mesh), r.expected) << r.primitive << " " << r.format;
    }
    // The accepted indexed row: a fan (6) over 4 vertices with 2 triangles and a stride of 20.
    EXPECT_GE(find("draw_indexed_primitive_up 6 4 2 20"), 0) << joined();
}

TEST_F(D3dDevice, DepthAndClippingRestoreDepthWrites)
{
    ASSERT_EQ(open(RENDERER_D3D9), 0);
    render_begin_frame();
    render_material m = render_material_default;
    m.depth_write = 0;
    render_set_material(&m);
    quad q;
    // This draw sends the disabled depth write to the device, making 0 the value that both later
    // parts must put back.
    render_global->ops.draw_mesh(&q.mesh);
    // The clear is marked as pending by hand; clear_depth() carries it out and takes the mark
    // away.
    render_global->depth_clear_pending = 1;
    d3d_fake_log.clear();
    render_global->ops.clear_depth();
    int on = find("set_render_state 14 1"), clear = find("clear 2 "), off = find("set_render_state 14 0");
    EXPECT_TRUE(on >= 0 && on < clear && clear < off) << joined();
    EXPECT_EQ(render_global->depth_clear_pending, 0);
    // The mask pass turns depth writes off; drawing through it puts the
    // device's own setting back.
    d3d_fake_log.clear();
    // Pass 1 clears the stencil and draws the mask with colour writes off, pass 2 draws where the
    // mask is equal, and pass 0 ends with the stencil test off.
    render_global->ops.stencil_pass(1);
    render_global->ops.stencil_pass(2);
    render_global->ops.stencil_pass(0);
    int clear_stencil = find("clear 4 "), colour_off = find("set_render_state 168 0");
    // The search for the restored value starts at the equal test, because the mask pass sends the
    // same "14 0" earlier. If the equal test is missing, its -1 turns into the largest size_t and
    // find() returns -1 without reading the log.
    int equal = find("set_render_state 56 3"), restored = find("set_render_state 14 0", equal);
    EXPECT_TRUE(clear_stencil >= 0 && colour_off > clear_stencil && equal > colour_off && restored > equal)
        << joined();
    EXPECT_GE(find("set_render_state 52 0"), 0);
}

} // namespace
