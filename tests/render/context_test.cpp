/*
 * Checks the render context's setters, frame counters and device forwarders. The fixture builds a
 * new context for each test over a counter that moves only when a test adds to it. State tests
 * zero the dirty mask, call a setter and compare the bits that came back; device tests create the
 * null device and read the calls it recorded. That record is global, so it is emptied after device
 * creation and between cases.
 */
#include "render/context.h"

#include "render/projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

namespace
{

// Raw counter value. SetUp passes 1000 as the rate, so one unit is a millisecond: adding 40 makes
// a frame of 0.04 seconds.
uint64_t fake_reading;
uint64_t fake_counter()
{
    return fake_reading;
}

// Stand-ins for records the context only points to.
struct texture_record_stub {
    int unused;
} texture_a, texture_b;

// Reduces the recorded calls to their slot numbers in call order, so a whole frame sequence
// compares against one vector literal.
std::vector<int32_t> slots_called()
{
    std::vector<int32_t> slots;
    for (const device_null_call &c : device_null_calls) slots.push_back(c.slot);
    return slots;
}

class RenderContext : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The fake counter goes in before render_init, so time read from here on is already the
        // test's own.
        fake_reading = 1000;
        frame_clock_set_counter(fake_counter, 1000);
        ASSERT_EQ(render_init(), 0);
        c = render_global;
        // A fatal failure in SetUp keeps the test body from running, so the tests may use c
        // without a null check.
        ASSERT_NE(c, nullptr);
        device_null_reset();
    }
    void TearDown() override
    {
        render_free();
        device_null_reset();
        frame_clock_set_counter(nullptr, 0);
    }
    // Creation must follow render_init, since the device goes into the current context. The log is
    // emptied last, so a test sees just the calls it makes itself.
    void with_null_device()
    {
        ASSERT_EQ(device_null_create(), 0);
        device_null_reset();
    }
    render_context *c = nullptr;
};

// The pointer serves as an identity to store, forward or compare. Behind it lies a single int, so
// code that read texture_record fields through it would read unrelated memory.
texture_record *texture(texture_record_stub &s)
{
    return reinterpret_cast<texture_record *>(&s);
}

} // namespace

// Bits 0 to 30 start set, which makes the first draw apply the whole state even where it equals
// the defaults.
TEST_F(RenderContext, StartsWithEveryStateDirtyAndTheDefaults)
{
    EXPECT_EQ(c->dirty, 0x7FFFFFFFu);
    EXPECT_EQ(c->renderer_type, 0);
    EXPECT_EQ(c->shader_type, 0);
    EXPECT_NE(c->clock, nullptr);
    EXPECT_EQ(c->clear_color, 0xFFFFFFFFu);
    EXPECT_EQ(c->tint, 0xFFFFFFFFu);
    EXPECT_EQ(c->ambient, 0x000000FFu);
    EXPECT_EQ(c->blend_mode, 1);
    EXPECT_EQ(c->color_mask, 15u);
    EXPECT_EQ(c->stencil_available, 1);
    EXPECT_EQ(render_material_diff(&c->material, &render_material_default), 0u);
    EXPECT_EQ(c->material.texture_slot[0], -1);
    EXPECT_EQ(c->material.texture_name[1], -1);
    mat4 id;
    mat4_identity(&id);
    for (const mat4 *m : {&c->view, &c->world, &c->projection}) {
        EXPECT_TRUE(matrix_equal(m, &id));
        EXPECT_EQ(m->identity, 1);
    }
    // render_init creates no device: slot 0, which a frame's begin goes to, is still empty.
    EXPECT_FALSE(device_slot_filled(&c->ops, 0));
    // A second call keeps the context.
    render_set_clear_color(0x123456FF);
    // The clear colour was changed first because a second initialisation back to the defaults
    // would otherwise go unnoticed.
    EXPECT_EQ(render_init(), 0);
    EXPECT_EQ(render_global, c);
    EXPECT_EQ(c->clear_color, 0x123456FFu);
}

// Each setter runs twice with the same value. The first call must leave exactly its own bit in the
// zeroed mask, the second none at all.
TEST_F(RenderContext, SettersMarkOnlyRealChanges)
{
    mat4 moved;
    mat4_identity(&moved);
    moved.m[13] = 4;
    // Writing an element does not touch the flag, so it is cleared by hand. The flag is copied
    // along with the elements, as the check on the world matrix shows.
    moved.identity = 0;
    struct {
        const char *name;
        std::function<int()> set;
        uint32_t bit;
    } cases[] = {
        {"clear colour", [] { return render_set_clear_color(0x102030FF); }, 0x1},
        {"ambient", [] { return render_set_ambient(0x404040FF); }, 0x2},
        {"tint", [] { return render_set_tint_color(0xFF000080); }, 0x4},
        {"blend mode", [] { return render_set_blend_mode(3); }, 0x20000000},
        {"fog", [] { return render_set_fog(1, 0x808080FF, 1, 10, 100, 0.5f, 0, 0); }, 0x8},
        {"viewport", [] { return render_set_viewport(0, 0, 800, 600); }, 0x10},
        {"view", [&] { return render_set_view_matrix(&moved); }, 0x20},
        {"world", [&] { return render_set_world_matrix(&moved); }, 0x40},
        {"projection", [&] { return render_set_projection_matrix(&moved); }, 0x80},
        {"shader", [] { return render_set_shader(reinterpret_cast<shader_runtime_record *>(&texture_a)); },
         0x10000000},
    };
    for (const auto &k : cases) {
        // Bits pile up across setters until a draw takes them, so the mask is zeroed before each
        // call.
        c->dirty = 0;
        EXPECT_EQ(k.set(), 0) << k.name;
        EXPECT_EQ(c->dirty, k.bit) << k.name;
        c->dirty = 0;
        EXPECT_EQ(k.set(), 0) << k.name;
        EXPECT_EQ(c->dirty, 0u) << k.name << ": the same value again";
    }
    EXPECT_EQ(c->clear_color, 0x102030FFu);
    EXPECT_EQ(c->blend_mode, 3);
    EXPECT_EQ(c->world.m[13], 4);
    EXPECT_EQ(c->world.identity, 0);

    // The types are stored without a dirty bit.
    c->dirty = 0;
    render_set_renderer_type(4);
    render_set_shader_type(5);
    EXPECT_EQ(c->renderer_type, 4);
    EXPECT_EQ(c->shader_type, 5);
    EXPECT_EQ(c->dirty, 0u);
}

// Each round changes one of the eight fog values against the same base, so a value left out of the
// comparison fails under its own index.
TEST_F(RenderContext, FogComparesEveryValue)
{
    const render_fog base = {1, 0x112233FF, 1, 5, 50, 0.25f, 1, 1};
    auto set = [](const render_fog &f) {
        render_set_fog(f.enable, f.color, f.linear, f.start, f.end, f.density, f.pixel_fog, f.range_fog);
    };
    std::vector<std::function<void(render_fog &)>> changes = {
        [](render_fog &f) { f.enable = 0; },    [](render_fog &f) { f.color = 0x112234FF; },
        [](render_fog &f) { f.linear = 0; },    [](render_fog &f) { f.start = 6; },
        [](render_fog &f) { f.end = 51; },      [](render_fog &f) { f.density = 0.5f; },
        [](render_fog &f) { f.pixel_fog = 0; }, [](render_fog &f) { f.range_fog = 0; },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        set(base);
        // Going back to the base from the previous round marks fog too, so the mask is cleared
        // only after it.
        c->dirty = 0;
        render_fog changed = base;
        changes[i](changed);
        set(changed);
        EXPECT_EQ(c->dirty, 0x8u) << "value " << i;
        // Compares start, end and density as one block of 12 bytes, which relies on the three
        // floats lying next to each other in that order.
        EXPECT_EQ(std::memcmp(&c->fog.start, &changed.start, 3 * sizeof(float)), 0) << "value " << i;
        EXPECT_EQ(c->fog.enable, changed.enable);
        EXPECT_EQ(c->fog.color, changed.color);
        EXPECT_EQ(c->fog.range_fog, changed.range_fog);
    }
}

TEST_F(RenderContext, ViewportFromOriginAndSize)
{
    // The setter takes an origin and a size, but the context keeps two corners: 10 + 300 gives x1
    // = 310 and 20 + 200 gives y1 = 220.
    render_set_viewport(10, 20, 300, 200);
    EXPECT_EQ(c->viewport.x0, 10);
    EXPECT_EQ(c->viewport.y0, 20);
    EXPECT_EQ(c->viewport.x1, 310);
    EXPECT_EQ(c->viewport.y1, 220);
    // Sums past the int32 range are held at its ends instead of wrapping.
    const int32_t big = std::numeric_limits<int32_t>::max();
    // The right edge would be max + 95 and is held at max. The bottom edge starts one above the
    // minimum, loses 100 and is held at the minimum.
    render_set_viewport(big - 5, -big, 100, -100);
    EXPECT_EQ(c->viewport.x1, big);
    EXPECT_EQ(c->viewport.y1, std::numeric_limits<int32_t>::min());
    // The rectangle form compares all four.
    render_rect r = c->viewport;
    c->dirty = 0;
    render_set_viewport_rect(&r);
    EXPECT_EQ(c->dirty, 0u);
    r.y0 += 1;
    render_set_viewport_rect(&r);
    EXPECT_EQ(c->dirty, 0x10u);
}

// Adding 0.5 to a 0 or 1 is exact in a float, so each element really differs. The view is put back
// to identity before the mask is cleared, leaving one differing element per round.
TEST_F(RenderContext, MatrixSettersCompareAllElements)
{
    for (int i = 0; i < 16; i++) {
        mat4 m;
        mat4_identity(&m);
        render_set_view_matrix(&m);
        c->dirty = 0;
        m.m[i] += 0.5f;
        render_set_view_matrix(&m);
        EXPECT_EQ(c->dirty, 0x20u) << "element " << i;
    }
    // Only the elements count, not the identity flag.
    mat4 a;
    mat4_identity(&a);
    render_set_projection_matrix(&a);
    c->dirty = 0;
    a.identity = 0;
    render_set_projection_matrix(&a);
    EXPECT_EQ(c->dirty, 0u);
}

// The diff gives one bit per differing field, and the setter adds 0x100 whenever there is such a
// bit. Changing cull and diffuse gives 0x400000 | 0x2000 = 0x402000 from the diff and 0x402100 in
// the mask.
TEST_F(RenderContext, MaterialMarksTheFieldsThatDiffer)
{
    struct {
        const char *name;
        void (*change)(render_material &);
        uint32_t bits;
    } cases[] = {
        {"draw mode", [](render_material &m) { m.draw_mode = 2; }, 0x200},
        {"texture 0", [](render_material &m) { m.texture_slot[0] = 7; }, 0x400},
        {"texture 1", [](render_material &m) { m.texture_slot[1] = 7; }, 0x800},
        {"ambient", [](render_material &m) { m.ambient = 1; }, 0x1000},
        {"diffuse", [](render_material &m) { m.diffuse = 1; }, 0x2000},
        {"emissive", [](render_material &m) { m.emissive = 1; }, 0x4000},
        {"specular", [](render_material &m) { m.specular = 1; }, 0x8000},
        {"shininess", [](render_material &m) { m.shininess = 12.5f; }, 0x10000},
        {"wireframe", [](render_material &m) { m.wireframe = 1; }, 0x20000},
        {"smooth", [](render_material &m) { m.smooth = 0; }, 0x40000},
        {"lighting", [](render_material &m) { m.lighting = 0; }, 0x80000},
        {"depth test", [](render_material &m) { m.depth_test = 0; }, 0x100000},
        {"depth write", [](render_material &m) { m.depth_write = 0; }, 0x200000},
        {"cull", [](render_material &m) { m.cull = 1; }, 0x400000},
        {"linear filter", [](render_material &m) { m.linear_filter = 0; }, 0x800000},
        {"mipmap filter", [](render_material &m) { m.mipmap_filter = 1; }, 0x1000000},
        {"anisotropic", [](render_material &m) { m.anisotropic = 1; }, 0x2000000},
        {"normalize", [](render_material &m) { m.normalize = 1; }, 0x4000000},
        {"clamp", [](render_material &m) { m.clamp = 1; }, 0x8000000},
        {"two fields", [](render_material &m) { m.cull = 1, m.diffuse = 0; }, 0x402000},
        {"names only", [](render_material &m) { m.texture_name[0] = 3, m.texture_name[1] = 4; }, 0},
    };
    for (const auto &k : cases) {
        // Returns to the defaults so that the previous case's change does not count in this one.
        render_set_material(&render_material_default);
        c->dirty = 0;
        render_material m = render_material_default;
        k.change(m);
        EXPECT_EQ(render_material_diff(&render_material_default, &m), k.bits) << k.name;
        render_set_material(&m);
        EXPECT_EQ(c->dirty, k.bits ? k.bits | 0x100 : 0) << k.name;
        // The diff does not look at texture names, so for the names-only case a zero result would
        // say nothing about copying.
        if (k.bits) {
            EXPECT_EQ(render_material_diff(&c->material, &m), 0u) << k.name << ": copied";
        }
    }
    // A NaN shininess never equals itself.
    render_material nan = render_material_default;
    // The comparison goes by float value and not by bytes, so even one struct compared with itself
    // reports the shininess bit.
    nan.shininess = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(render_material_diff(&nan, &nan), 0x10000u);
    c->dirty = 0;
    // Null is accepted and leaves the mask alone.
    render_set_material(nullptr);
    EXPECT_EQ(c->dirty, 0u);
}

// The previous shader moves only on a real change; otherwise setting b twice would make b its own
// predecessor and lose a. Null counts as a change like any other value.
TEST_F(RenderContext, ShaderChangeKeepsThePreviousOne)
{
    auto *a = reinterpret_cast<shader_runtime_record *>(&texture_a);
    auto *b = reinterpret_cast<shader_runtime_record *>(&texture_b);
    render_set_shader(a);
    render_set_shader(b);
    EXPECT_EQ(c->shader, b);
    EXPECT_EQ(c->previous_shader, a);
    render_set_shader(b); // the same one: nothing moves
    EXPECT_EQ(c->previous_shader, a);
    render_set_shader(nullptr);
    EXPECT_EQ(c->shader, nullptr);
    EXPECT_EQ(c->previous_shader, b);
}

// The first begin starts the time at 0 and the second measures 40 / 1000 = 0.04 seconds. Frames
// are counted at their end, with or without a device.
TEST_F(RenderContext, FramesTickTheClockAndCountWithoutADevice)
{
    render_begin_frame();
    EXPECT_EQ(c->clock->time, 0);
    fake_reading += 40;
    render_begin_frame();
    EXPECT_NEAR(c->clock->frame_delta, 0.04f, 1e-6f);
    render_end_frame();
    render_end_frame();
    // No device draws here, so the test adds to the primitive count itself.
    c->primitives += 12;
    // Starting at -1 shows whether the outputs were written at all. Taking the counters also
    // zeroes them, hence the second pair of zeros.
    int32_t frames = -1, primitives = -1;
    render_take_counters(&frames, &primitives);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(primitives, 12);
    render_take_counters(&frames, &primitives);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(primitives, 0);
    render_take_counters(nullptr, nullptr);
}

TEST_F(RenderContext, FrameCallsReachTheDevice)
{
    with_null_device();
    for (int frame = 0; frame < 2; frame++) {
        render_begin_frame();
        render_end_frame();
        // The second advance comes after the last begin, so the clock has seen only one step: 10 /
        // 1000 = 0.01 seconds.
        fake_reading += 10;
    }
    EXPECT_EQ(slots_called(), (std::vector<int32_t>{0, 1, 0, 1}));
    EXPECT_NEAR(c->clock->time, 0.01f, 1e-6f);
    int32_t frames;
    render_take_counters(&frames, nullptr);
    EXPECT_EQ(frames, 2);
}

// Without a device the texture and target calls report success and the colour comes back
// unchanged, while reading pixels fails with -1. A caller cannot tell from a 0 here that its
// buffer was filled.
TEST_F(RenderContext, ForwardersWithoutADevice)
{
    uint8_t buffer[16];
    int32_t format = 0;
    EXPECT_EQ(render_set_render_target(texture(texture_a)), 0);
    EXPECT_EQ(render_texture_update(texture(texture_a), 0, 0, 2, 2, buffer), 0);
    EXPECT_EQ(render_texture_read(texture(texture_a), buffer, &format), 0);
    EXPECT_EQ(render_color_to_device(0x11223344), 0x11223344u);
    EXPECT_EQ(render_read_pixels(0, 0, 2, 2, 0, 0, buffer), -1);
    EXPECT_EQ(render_release_device(), 0);
}

TEST_F(RenderContext, ForwardersReachTheirSlots)
{
    with_null_device();
    uint8_t buffer[16];
    int32_t format = -1;
    // Empty work, such as a null source or a zero width, returns 0 without a call; a null texture
    // or a negative size returns -1 without one. The colour row compares inside the lambda because
    // its result is unsigned: 0x11223344 comes back with its bytes reversed.
    struct {
        std::function<int()> call;
        int result;
        int32_t slot; // -1: the device is not called
        // In a row with a slot, empty braces mean four zeros are expected; with slot -1 the values
        // are not looked at.
        int32_t args[4];
    } cases[] = {
        {[] { return render_set_render_target(texture(texture_b)); }, 0, 6, {0, 0, 0, 0}},
        {[] { return render_set_render_target(nullptr); }, 0, 6, {0, 0, 0, 0}},
        {[&] { return render_texture_update(texture(texture_a), 1, 2, 3, 4, buffer); }, 0, 7, {1, 2, 3, 4}},
        {[] { return render_texture_update(texture(texture_a), 1, 2, 3, 4, nullptr); }, 0, -1, {}},
        {[&] { return render_texture_update(texture(texture_a), 0, 0, 0, 4, buffer); }, 0, -1, {}},
        {[&] { return render_texture_update(nullptr, 0, 0, 1, 1, buffer); }, -1, -1, {}},
        {[&] { return render_texture_update(texture(texture_a), 0, 0, -1, 1, buffer); }, -1, -1, {}},
        {[&] { return render_texture_read(texture(texture_a), buffer, &format); }, 0, 8, {}},
        {[&] { return render_texture_read(texture(texture_a), buffer, nullptr); }, 0, 8, {}},
        {[&] { return render_texture_read(texture(texture_a), nullptr, &format); }, 0, -1, {}},
        {[&] { return render_texture_read(nullptr, buffer, &format); }, -1, -1, {}},
        {[] { return int(render_color_to_device(0x11223344) == 0x44332211); }, 1, 9, {0x11223344, 0, 0, 0}},
        {[&] { return render_read_pixels(5, 6, 7, 8, 0, 0, buffer); }, 0, 10, {5, 6, 7, 8}},
        {[] { return render_read_pixels(5, 6, 7, 8, 0, 0, nullptr); }, -1, -1, {}},
        {[&] { return render_read_pixels(0, 0, 7, -8, 0, 0, buffer); }, -1, -1, {}},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        device_null_reset();
        EXPECT_EQ(cases[i].call(), cases[i].result) << "case " << i;
        if (cases[i].slot < 0) {
            EXPECT_TRUE(device_null_calls.empty()) << "case " << i;
            continue;
        }
        ASSERT_EQ(device_null_calls.size(), 1u) << "case " << i;
        EXPECT_EQ(device_null_calls[0].slot, cases[i].slot) << "case " << i;
        for (int a = 0; a < 4; a++) EXPECT_EQ(device_null_calls[0].args[a], cases[i].args[a]) << "case " << i;
    }
    EXPECT_EQ(format, 0); // reported by the device
    // The second row set the target to null and no later row sets another.
    EXPECT_EQ(c->render_target, nullptr);
}

// The null device notes the dirty mask it finds at each draw and leaves it cleared. The repeated
// tint adds nothing, so the second draw sees tint, material and shininess: 0x4 | 0x100 | 0x10000.
TEST_F(RenderContext, FirstDrawSeesEveryBitAndLaterDrawsOnlyChanges)
{
    with_null_device();
    int mesh_stub = 0;
    auto *mesh = reinterpret_cast<mesh_group *>(&mesh_stub);
    c->ops.draw_mesh(mesh);
    render_set_tint_color(0x80808080);
    render_set_tint_color(0x80808080);
    render_material m = render_material_default;
    m.shininess = 8;
    render_set_material(&m);
    c->ops.draw_mesh(mesh);
    c->ops.draw_mesh(mesh);
    ASSERT_EQ(device_null_calls.size(), 3u);
    EXPECT_EQ(device_null_calls[0].dirty, 0x7FFFFFFFu);
    EXPECT_EQ(device_null_calls[1].dirty, 0x4u | 0x100u | 0x10000u);
    EXPECT_EQ(device_null_calls[2].dirty, 0u);
}

TEST_F(RenderContext, SettersBeforeInitDoNothing)
{
    // Leaves c dangling, so this test reads results only through return values and outputs.
    // TearDown frees again, so render_free must accept having no context.
    render_free();
    mat4 m;
    mat4_identity(&m);
    EXPECT_EQ(render_set_clear_color(1), 0);
    EXPECT_EQ(render_set_fog(1, 2, 1, 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(render_set_viewport(0, 0, 1, 1), 0);
    EXPECT_EQ(render_set_world_matrix(&m), 0);
    EXPECT_EQ(render_set_material(&render_material_default), 0);
    EXPECT_EQ(render_set_shader(nullptr), 0);
    EXPECT_EQ(render_begin_frame(), 0);
    EXPECT_EQ(render_end_frame(), 0);
    EXPECT_EQ(render_color_to_device(7), 7u);
    EXPECT_EQ(render_read_pixels(0, 0, 1, 1, 0, 0, &m), -1);
    // Creating a device needs a context and fails without one, whereas releasing is a no-op that
    // returns 0.
    EXPECT_EQ(render_create_device(), -1);
    EXPECT_EQ(render_release_device(), 0);
    int32_t frames = -1;
    render_take_counters(&frames, nullptr);
    EXPECT_EQ(frames, 0);
}
