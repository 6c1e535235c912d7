/*
 * Tests the render device layer by putting a device's functions into the operation table of the
 * render context and looking at the state left behind. The fixture gives each test a fresh context
 * and a 320 x 240 window record. Tests register a create function for a renderer type and go
 * through render_create_device, or fill the table directly with device_null_create. The null
 * device logs its operations in device_null_calls as slot numbers, so the order of calls can be
 * compared as a list. Tests call device_null_reset before a step whose calls they compare, because
 * the log otherwise still holds earlier calls.
 */
#include "render/device.h"

#include "host/window.h"
#include "render/context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Holds the debug channel (standard error) in a temporary file while alive;
// text() gives back what arrived so far.
struct debug_capture {
    FILE *file = tmpfile();
    // Member initialisers run before the constructor body, so this copy still refers to the real
    // standard error when dup2 replaces descriptor 2.
    int saved = dup(2);
    debug_capture()
    {
        // Text buffered before the capture goes to the old channel here instead of turning up in
        // the file.
        fflush(stderr);
        dup2(fileno(file), 2);
    }
    // The flush must come first, while descriptor 2 still leads to the file. After dup2,
    // descriptor 2 holds its own reference to the old channel, so the saved copy can be closed.
    // fclose also deletes the temporary file.
    ~debug_capture()
    {
        dup2(saved, 2);
        close(saved);
        fclose(file);
    }
    // Descriptor 2 and the file share one read and write position. Rewinding moves it for both,
    // and reading through to the end puts it back where later output is appended, so this can be
    // called more than once.
    std::string text()
    {
        std::string out;
        char chunk[256];
        rewind(file);
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) out.append(chunk, n);
        return out;
    }
};

std::vector<int32_t> slots_called()
{
    std::vector<int32_t> slots;
    for (const device_null_call &c : device_null_calls) slots.push_back(c.slot);
    return slots;
}

// Shared by the whole suite, so SetUp sets it back to 0 before each test.
int releases = 0;
int counting_release()
{
    releases++;
    // A result other than 0 lets a test tell the device's own answer from the 0 that
    // render_release_device gives when no device is there.
    return 7;
}

// A device that fills a few slots, then fails as a real one can after its
// first steps.
int failing_create()
{
    render_global->ops.begin_frame = [] { return 0; };
    render_global->ops.release_device = counting_release;
    render_global->draw_modes[0].available = 1;
    return -1;
}

// The null device with a release operation that reports its own result.
int counted_create()
{
    device_null_create();
    // This has to follow device_null_create, which fills every slot and would overwrite it. The
    // replacement counts in releases and adds nothing to device_null_calls.
    render_global->ops.release_device = counting_release;
    return 0;
}

class RenderDevice : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        render_init();
        c = render_global;
        window_record *w = window_state_new();
        w->width = 320;
        w->height = 240;
        releases = 0;
        device_null_reset();
    }
    void TearDown() override
    {
        render_device_reset_creates(); // the OpenGL and Direct3D devices' again, for the suites after
        render_free();
        window_state_free();
        device_null_reset();
    }
    // Adds up the 0 or 1 answered for each slot: 0 means an empty table, DEVICE_OP_SLOTS a
    // complete one.
    int filled_slots()
    {
        int n = 0;
        for (int slot = 0; slot < DEVICE_OP_SLOTS; slot++) n += device_slot_filled(&c->ops, slot);
        return n;
    }
    // Borrowed from render_global after render_init; it must not be used once TearDown has called
    // render_free.
    render_context *c = nullptr;
};

} // namespace

TEST_F(RenderDevice, SlotNumbersFollowTheTableOrder)
{
    device_op_table ops{};
    struct {
        int slot;
        void (*fill)(device_op_table &);
    } cases[] = {
        {0, [](device_op_table &t) { t.begin_frame = [] { return 0; }; }},
        {3, [](device_op_table &t) { t.draw_mesh = [](mesh_group *) { return 0; }; }},
        {9, [](device_op_table &t) { t.color_to_device = [](uint32_t v) { return v; }; }},
        {15, [](device_op_table &t) { t.set_color_mask = [](uint32_t) {}; }},
        {16,
         [](device_op_table &t) {
             t.create_vertex_program = [](shader_runtime_record *, const char *) { return 0; };
         }},
        {28,
         [](device_op_table &t) { t.unbind_mesh_attributes = [](shader_runtime_record *, mesh_group *) {}; }},
    };
    for (const auto &k : cases) {
        // Emptying the table leaves exactly one operation filled per case, so a match on a second
        // slot is an error.
        ops = device_op_table{};
        k.fill(ops);
        // The range runs one past both ends: -1 and DEVICE_OP_SLOTS match no case and must be
        // answered as not filled.
        for (int slot = -1; slot <= DEVICE_OP_SLOTS; slot++)
            EXPECT_EQ(device_slot_filled(&ops, slot), slot == k.slot)
                << "filled " << k.slot << ", asked " << slot;
    }
}

TEST_F(RenderDevice, NullDeviceFillsEverySlotAndTheDrawModes)
{
    ASSERT_EQ(device_null_create(), 0);
    EXPECT_EQ(filled_slots(), DEVICE_OP_SLOTS);
    for (int mode : {0, 1, 2, 4}) EXPECT_EQ(c->draw_modes[mode].available, 1) << mode;
    EXPECT_EQ(c->draw_modes[3].available, 0);
    EXPECT_EQ(c->draw_modes[3].enter, nullptr);
    EXPECT_EQ(c->draw_modes[3].leave, nullptr);
    EXPECT_EQ(c->draw_modes[0].enter, nullptr);
}

TEST_F(RenderDevice, CreationByRendererType)
{
    // OpenGL is the one type given a create function in this test, so only auto and OpenGL
    // succeed; a failed creation keeps the requested type.
    render_device_set_create(RENDERER_OPENGL, device_null_create);
    struct {
        int32_t type;
        int result;
        int32_t type_after;
        int slots;
    } cases[] = {
        {RENDERER_AUTO, 0, RENDERER_OPENGL, DEVICE_OP_SLOTS}, // auto is OpenGL
        {RENDERER_OPENGL, 0, RENDERER_OPENGL, DEVICE_OP_SLOTS},
        {RENDERER_NULL, -1, RENDERER_NULL, 0},
        {RENDERER_SOFTWARE, -1, RENDERER_SOFTWARE, 0},
        {RENDERER_D3D8, -1, RENDERER_D3D8, 0}, // no device of that type here
        {6, -1, 6, 0},
        {-3, -1, -3, 0},
    };
    for (const auto &k : cases) {
        render_release_device();
        // Values unlike the window's, so the checks below pass only if creation itself sets the
        // viewport.
        render_set_viewport(1, 2, 3, 4);
        render_set_renderer_type(k.type);
        EXPECT_EQ(render_create_device(), k.result) << k.type;
        EXPECT_EQ(c->renderer_type, k.type_after) << k.type;
        EXPECT_EQ(filled_slots(), k.slots) << k.type;
        // The viewport is the window's client area whatever the outcome.
        EXPECT_EQ(c->viewport.x0, 0);
        EXPECT_EQ(c->viewport.y0, 0);
        EXPECT_EQ(c->viewport.x1, 320);
        EXPECT_EQ(c->viewport.y1, 240);
    }
}

TEST_F(RenderDevice, NewDeviceStartsFromAFreshState)
{
    render_device_set_create(RENDERER_OPENGL, device_null_create);
    render_set_renderer_type(RENDERER_OPENGL);
    ASSERT_EQ(render_create_device(), 0);
    // The first device applies and changes state.
    c->dirty = 0;
    // Each value set here differs from the one expected after the second creation, so a field left
    // out of the reset fails its check.
    c->device_draw_mode = 2;
    c->device_depth_write = 1;
    c->depth_clear_pending = 1;
    c->lights_enabled = 3;
    c->stencil_available = 0;
    c->color_mask = 1;
    c->device_private[0] = 9;
    // A second creation releases the first device and starts over.
    device_null_reset();
    ASSERT_EQ(render_create_device(), 0);
    // Slot 2 is the release operation; it is the only call logged, so creating the second device
    // runs no other operation.
    EXPECT_EQ(slots_called(), (std::vector<int32_t>{2}));
    EXPECT_EQ(c->dirty, 0x7FFFFFFFu);
    EXPECT_EQ(c->device_draw_mode, 0);
    EXPECT_EQ(c->device_depth_write, 0);
    EXPECT_EQ(c->depth_clear_pending, 0);
    EXPECT_EQ(c->lights_enabled, 0);
    EXPECT_EQ(c->stencil_available, 1);
    EXPECT_EQ(c->color_mask, 15u);
    EXPECT_EQ(c->device_private[0], 0);
}

TEST_F(RenderDevice, FailedCreationLeavesNoSlot)
{
    render_device_set_create(RENDERER_D3D9, failing_create);
    render_set_renderer_type(RENDERER_D3D9);
    EXPECT_EQ(render_create_device(), -1);
    EXPECT_EQ(filled_slots(), 0);
    EXPECT_EQ(c->draw_modes[0].available, 0);
    // Nothing of the half-made device is called afterwards.
    EXPECT_EQ(render_begin_frame(), 0);
    EXPECT_EQ(render_release_device(), 0);
    // failing_create had already filled the release slot, yet neither the failed creation nor the
    // later release may call it.
    EXPECT_EQ(releases, 0);
}

TEST_F(RenderDevice, ReleaseReturnsTheDeviceResultAndEmptiesTheSlots)
{
    render_device_set_create(RENDERER_OPENGL, counted_create);
    ASSERT_EQ(render_create_device(), 0);
    // The 7 comes from counting_release and is passed through. The second release below finds an
    // empty slot, answers 0 and leaves the count at 1.
    EXPECT_EQ(render_release_device(), 7);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(filled_slots(), 0);
    EXPECT_EQ(c->draw_modes[1].enter, nullptr);
    // Later frames and draws find no device.
    device_null_reset();
    render_begin_frame();
    render_end_frame();
    EXPECT_TRUE(device_null_calls.empty());
    EXPECT_EQ(render_release_device(), 0);
    EXPECT_EQ(releases, 1);
}

TEST_F(RenderDevice, ShaderTypeResolution)
{
    // One bit per shader type, at the position of its number. Requests such as 40 and -2 have no
    // bit in a 32-bit mask, and shifting by them would be undefined, so they must resolve to none.
    const uint32_t opengl_all = 1u << SHADER_ARB | 1u << SHADER_GLSL;
    const uint32_t d3d8 = 1u << SHADER_ASM;
    const uint32_t d3d9 = 1u << SHADER_ASM | 1u << SHADER_HLSL;
    struct {
        const char *device;
        int32_t auto_type;
        uint32_t accepted;
        int32_t requested, resolved;
        bool message;
    } cases[] = {
        {"OpenGL", SHADER_ARB, opengl_all, SHADER_AUTO, SHADER_ARB, false},
        {"OpenGL", SHADER_ARB, opengl_all, SHADER_GLSL, SHADER_GLSL, false},
        {"OpenGL", SHADER_ARB, opengl_all, SHADER_HLSL, SHADER_NONE, true},
        {"OpenGL", SHADER_ARB, 1u << SHADER_GLSL, SHADER_AUTO, SHADER_NONE, true}, // auto needs ARB
        {"OpenGL", SHADER_ARB, 0, SHADER_NONE, SHADER_NONE, false},
        {"Direct3D8", SHADER_ASM, d3d8, SHADER_AUTO, SHADER_ASM, false},
        {"Direct3D8", SHADER_ASM, d3d8, SHADER_GLSL, SHADER_NONE, true},
        {"Direct3D9", SHADER_HLSL, d3d9, SHADER_AUTO, SHADER_HLSL, false},
        {"Direct3D9", SHADER_HLSL, d3d9, SHADER_ASM, SHADER_ASM, false},
        {"Direct3D9", SHADER_HLSL, d3d9, SHADER_ARB, SHADER_NONE, true},
        {"Direct3D9", SHADER_HLSL, d3d9, 40, SHADER_NONE, true},
        {"Direct3D9", SHADER_HLSL, d3d9, -2, SHADER_NONE, true},
    };
    for (const auto &k : cases) {
        render_set_shader_type(k.requested);
        // Lives for one pass of the loop, so each case reads only its own message and standard
        // error is restored before the next.
        debug_capture capture;
        int32_t resolved = device_resolve_shader_type(k.auto_type, k.accepted, k.device);
        std::string log = capture.text();
        EXPECT_EQ(resolved, k.resolved) << k.device << " " << k.requested;
        EXPECT_EQ(c->shader_type, k.resolved) << k.device << " " << k.requested;
        // Cases without a message expect an empty log, so an unwanted warning fails too.
        std::string expected = k.message ? "Selected shader type is unsupported by " + std::string(k.device) +
                                               ", disabling shaders.\n"
                                         : "";
        EXPECT_EQ(log, expected) << k.device << " " << k.requested;
    }
}

TEST_F(RenderDevice, PrimitiveCountsAndVertexFormats)
{
    // With 7 vertices the kinds give 7, 7 / 2 = 3, 7 - 1 = 6, 7 / 3 = 2, and 7 - 2 = 5 for both 4
    // and 5. Too few or negative vertices give 0, never a negative count; -1 is kept for unknown
    // kinds such as 6 and -1.
    struct {
        int32_t primitive, n, count;
    } cases[] = {
        {0, 7, 7}, {1, 7, 3}, {2, 7, 6}, {3, 7, 2}, {4, 7, 5},  {5, 7, 5},   {0, 0, 0},  {2, 0, 0},
        {4, 1, 0}, {5, 2, 0}, {3, 2, 0}, {1, 1, 0}, {6, 9, -1}, {-1, 9, -1}, {3, -5, 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(device_primitive_count(k.primitive, k.n), k.count) << k.primitive << " " << k.n;
    const int32_t sizes[] = {0, 20, 24, 56, 0};
    for (int32_t format = 0; format < 5; format++)
        EXPECT_EQ(device_vertex_size(format), sizes[format]) << format;
    EXPECT_EQ(device_vertex_size(-1), 0);
}

TEST_F(RenderDevice, DrawModeSwitchCallsLeaveThenEnter)
{
    device_null_create();
    // Mode 2 is present but not available: its functions still run.
    c->draw_modes[2].available = 0;
    // The steps form a chain: each leaves the mode set by the one before, so their order matters
    // and a new step changes what its successor expects.
    struct {
        int32_t mode;
        std::vector<int32_t> calls;
    } steps[] = {
        {1, {DRAW_MODE_CALL_ENTER + 1}}, // from plain: no leave function
        {4, {DRAW_MODE_CALL_LEAVE + 1, DRAW_MODE_CALL_ENTER + 4}},
        {2, {DRAW_MODE_CALL_LEAVE + 4, DRAW_MODE_CALL_ENTER + 2}},
        {3, {DRAW_MODE_CALL_LEAVE + 2}}, // mode 3 has no record functions
        {9, {}},                         // outside the records
        {0, {}},
        {-4, {}},
        {1, {DRAW_MODE_CALL_ENTER + 1}},
    };
    for (const auto &s : steps) {
        device_null_reset();
        render_material m = render_material_default;
        m.draw_mode = s.mode;
        device_apply_draw_mode(&m);
        EXPECT_EQ(slots_called(), s.calls) << s.mode;
        // The mode is stored even when it lies outside the records, so the following switch has to
        // check the old mode as well before looking for its leave function.
        EXPECT_EQ(c->device_draw_mode, s.mode);
    }
}

TEST_F(RenderDevice, NullDrawAppliesTheMaterialDrawMode)
{
    device_null_create();
    int mesh_stub = 0;
    // Only an int lies behind this pointer, so the test holds only while the null device's
    // draw_mesh leaves the group's fields unread.
    auto *mesh = reinterpret_cast<mesh_group *>(&mesh_stub);
    render_material m = render_material_default;
    m.draw_mode = DRAW_MODE_ALPHA_CUT;
    render_set_material(&m);
    device_null_reset();
    c->ops.draw_mesh(mesh);
    // The draw logs its own slot, 3, before the material is applied. Mode 2 is entered from mode
    // 0, which has no leave function, so no leave call appears.
    EXPECT_EQ(slots_called(), (std::vector<int32_t>{3, DRAW_MODE_CALL_ENTER + 2}));
    EXPECT_EQ(c->device_draw_mode, DRAW_MODE_ALPHA_CUT);
    EXPECT_EQ(c->depth_clear_pending, 1); // the default material writes depth
    // A depth clear or a new frame resets the pending flag.
    c->ops.clear_depth();
    EXPECT_EQ(c->depth_clear_pending, 0);
    // A null group draws nothing and applies nothing.
    render_set_tint_color(0x01020304);
    // Taken after the tint change and compared after the null draw, which would alter these bits
    // if it applied pending state.
    uint32_t dirty = c->dirty;
    c->ops.draw_mesh(nullptr);
    EXPECT_EQ(c->dirty, dirty);
}
