// Choosing, creating and releasing the render device, the helpers every
// device shares, and the recording null device.
#include "render/device.h"

#include "engine/log.h"
#include "render/context.h"
#include "render/d3d9/d3d9_device.h"
#include "render/opengl/gl_device.h"

#include <cstring>

// Create functions by renderer type. The OpenGL device (type 2) and the
// Direct3D 8 and 9 devices (types 3 and 4) enter theirs here; null and
// software (1 and 5) have no device, so the runtime runs without drawing.
static const device_create_fn device_start_create_functions[RENDERER_TYPES] = {
    nullptr, nullptr, gl_create_device, d3d8_create_device, d3d9_create_device};
static device_create_fn device_create_functions[RENDERER_TYPES] = {nullptr, nullptr, gl_create_device,
                                                                   d3d8_create_device, d3d9_create_device};

bool device_slot_filled(const device_op_table *ops, int slot)
{
    if (slot < 0 || slot >= DEVICE_OP_SLOTS) return false;
    void (*slots[DEVICE_OP_SLOTS])();
    std::memcpy(slots, ops, sizeof slots);
    return slots[slot] != nullptr;
}

void render_device_set_create(int32_t renderer_type, device_create_fn fn)
{
    if (renderer_type >= 0 && renderer_type < RENDERER_TYPES) device_create_functions[renderer_type] = fn;
}

void render_device_reset_creates()
{
    std::memcpy(device_create_functions, device_start_create_functions, sizeof device_create_functions);
}

// No slot and no draw-mode record filled: callers skip every operation.
static void device_empty_slots(render_context *c)
{
    c->ops = device_op_table{};
    for (draw_mode_record &r : c->draw_modes) r = draw_mode_record{};
}

// The state a new device starts from: nothing applied yet (every dirty bit
// set), the device in draw mode 0 with depth writes, lights and stencil
// clipping off, drawing to the window with all channels written.
static void device_prepare_new(render_context *c)
{
    device_empty_slots(c);
    c->dirty = RENDER_DIRTY_ALL;
    c->device_draw_mode = DRAW_MODE_PLAIN;
    c->lights_enabled = 0;
    c->color_mask = 15;
    c->render_target = nullptr;
    c->stencil_available = 1;
    c->depth_clear_pending = 0;
    c->device_depth_write = 0;
    std::memset(c->device_private, 0, sizeof c->device_private);
}

// ---- a device made at first use ----

static int (*device_deferred_make)();
// While the deferred device is made: the viewport was set when it was
// deferred and may have changed since, so it stays.
static bool device_making_deferred;

// The viewport and client size of a new device: the window's client area.
static void device_take_window_size()
{
    if (const render_window_hooks *w = render_window()) {
        int32_t width = 0, height = 0;
        w->client_size(&width, &height);
        render_rect client = {0, 0, width, height};
        render_set_viewport_rect(&client);
        render_set_client_size(width, height);
    }
}

static int device_make(render_context *c)
{
    if (c->renderer_type == RENDERER_AUTO) c->renderer_type = RENDERER_OPENGL;
    int32_t type = c->renderer_type;
    device_create_fn create = type >= 0 && type < RENDERER_TYPES ? device_create_functions[type] : nullptr;
    if (!create) return -1;
    device_prepare_new(c);
    int result = create();
    // A half-made device is never called: its slots may reach objects that
    // its failed steps did not create.
    if (result != 0) device_empty_slots(c);
    return result;
}

int render_create_device()
{
    render_context *c = render_global;
    if (!c) return -1;
    // A device still in place is released first, so its resources are not
    // lost behind the new one's slots.
    if (device_slot_filled(&c->ops, 2)) render_release_device();
    if (!device_making_deferred) device_take_window_size();
    return device_make(c);
}

// Makes the deferred device once: afterwards the slots are the device's own
// (or empty when it could not be made).
static void device_make_deferred()
{
    int (*make)() = device_deferred_make;
    device_deferred_make = nullptr;
    if (render_global) device_empty_slots(render_global);
    device_making_deferred = true;
    if (make) make();
    device_making_deferred = false;
}

// Each slot of the deferred device makes the device and calls its slot;
// a slot the device left empty answers as nothing done (0, or nothing).
template <typename T>
struct device_deferred_slot;
template <typename R, typename... A>
struct device_deferred_slot<R (*)(A...)> {
    template <R (*device_op_table::*slot)(A...)>
    static R call(A... a)
    {
        device_make_deferred();
        render_context *c = render_global;
        R (*fn)(A...) = c ? c->ops.*slot : nullptr;
        if (fn) return fn(a...);
        return R();
    }
};

// Releasing a device that was never made releases nothing.
static int device_deferred_release()
{
    device_deferred_make = nullptr;
    return 0;
}

int render_defer_device(int (*make)())
{
    render_context *c = render_global;
    if (!c) return -1;
    if (c->renderer_type == RENDERER_AUTO) c->renderer_type = RENDERER_OPENGL;
    int32_t type = c->renderer_type;
    if (type < 0 || type >= RENDERER_TYPES || !device_create_functions[type]) return -1;
    if (device_slot_filled(&c->ops, 2)) render_release_device();
    device_take_window_size();
    device_empty_slots(c);
    device_deferred_make = make;
#define DEVICE_DEFER(name)                                                                                   \
    c->ops.name =                                                                                            \
        device_deferred_slot<decltype(device_op_table::name)>::template call<&device_op_table::name>;
    // clang-format off
    DEVICE_DEFER(begin_frame) DEVICE_DEFER(end_frame) DEVICE_DEFER(draw_mesh) DEVICE_DEFER(texture_create)
    DEVICE_DEFER(texture_release) DEVICE_DEFER(set_render_target) DEVICE_DEFER(texture_update)
    DEVICE_DEFER(texture_read) DEVICE_DEFER(color_to_device) DEVICE_DEFER(read_pixels) DEVICE_DEFER(set_light)
    DEVICE_DEFER(disable_light) DEVICE_DEFER(clear_depth) DEVICE_DEFER(stencil_pass) DEVICE_DEFER(set_color_mask)
    DEVICE_DEFER(create_vertex_program) DEVICE_DEFER(create_fragment_program) DEVICE_DEFER(link_program)
    DEVICE_DEFER(bind_program) DEVICE_DEFER(unbind_program) DEVICE_DEFER(set_vertex_register)
    DEVICE_DEFER(set_fragment_register) DEVICE_DEFER(set_vertex_uniform) DEVICE_DEFER(set_fragment_uniform)
    DEVICE_DEFER(set_vertex_auto_uniforms) DEVICE_DEFER(set_fragment_auto_uniforms)
    DEVICE_DEFER(bind_mesh_attributes) DEVICE_DEFER(unbind_mesh_attributes)
// clang-format on
#undef DEVICE_DEFER
                                                        c->ops.release_device = device_deferred_release;
    return 0;
}

bool render_device_deferred()
{
    return device_deferred_make != nullptr;
}

int render_release_device()
{
    render_context *c = render_global;
    if (!c) return 0;
    int result = c->ops.release_device ? c->ops.release_device() : 0;
    device_empty_slots(c);
    c->render_target = nullptr;
    return result;
}

int32_t device_resolve_shader_type(int32_t auto_type, uint32_t accepted, const char *device_name)
{
    render_context *c = render_global;
    if (!c) return SHADER_NONE;
    int32_t type = c->shader_type == SHADER_AUTO ? auto_type : c->shader_type;
    bool ok = type == SHADER_NONE || (type > 0 && type < 32 && (accepted & (1u << type)));
    if (!ok) {
        log_printf("Selected shader type is unsupported by %s, disabling shaders.\n", device_name);
        type = SHADER_NONE;
    }
    c->shader_type = type;
    return type;
}

int32_t device_primitive_count(int32_t primitive, int32_t n)
{
    if (n < 0) n = 0;
    int32_t count;
    switch (primitive) {
        case 0: count = n; break;     // points
        case 1: count = n / 2; break; // lines
        case 2: count = n - 1; break; // line strip
        case 3: count = n / 3; break; // triangles
        case 4:                       // triangle strip
        case 5: count = n - 2; break; // triangle fan
        default: return -1;
    }
    return count < 0 ? 0 : count;
}

int32_t device_vertex_size(int32_t format)
{
    switch (format) {
        case 1: return 20; // position, texture coordinates
        case 2: return 24; // position, RGBA bytes, texture coordinates
        case 3: return 56; // position, normal, texture coordinates, tangent, binormal
        default: return 0;
    }
}

void device_apply_draw_mode(const render_material *material)
{
    render_context *c = render_global;
    if (!c || !material) return;
    int32_t from = c->device_draw_mode, to = material->draw_mode;
    if (from >= 0 && from < DRAW_MODES && c->draw_modes[from].leave) c->draw_modes[from].leave();
    if (to >= 0 && to < DRAW_MODES && c->draw_modes[to].enter) c->draw_modes[to].enter(material);
    c->device_draw_mode = to;
}

// --- the recording null device ---

std::vector<device_null_call> device_null_calls;
static bool device_null_recording = true;

void device_null_set_recording(bool on)
{
    device_null_recording = on;
}

void device_null_reset()
{
    device_null_calls.clear();
}

static void device_null_record(int32_t slot, const void *pointer = nullptr, int32_t a = 0, int32_t b = 0,
                               int32_t c = 0, int32_t d = 0)
{
    if (!device_null_recording) return;
    uint32_t dirty = render_global ? render_global->dirty : 0;
    device_null_calls.push_back(device_null_call{slot, {a, b, c, d}, pointer, dirty});
}

static int device_null_begin_frame()
{
    device_null_record(0);
    render_context *c = render_global;
    c->dirty &= ~uint32_t(RENDER_DIRTY_CLEAR_COLOR | RENDER_DIRTY_AMBIENT | RENDER_DIRTY_VIEWPORT);
    c->depth_clear_pending = 0;
    return 0;
}

static int device_null_end_frame()
{
    device_null_record(1);
    return 0;
}

static int device_null_release()
{
    device_null_record(2);
    return 0;
}

static int device_null_draw_mesh(mesh_group *mesh)
{
    device_null_record(3, mesh);
    render_context *c = render_global;
    if (!mesh) return 0;
    if ((c->dirty & RENDER_DIRTY_MATERIAL) && (c->dirty & RENDER_DIRTY_MAT_DRAW_MODE))
        device_apply_draw_mode(&c->material);
    c->device_depth_write = c->material.depth_write;
    c->dirty = 0;
    if (c->device_depth_write) c->depth_clear_pending = 1;
    return 0;
}

static int device_null_texture_create(texture_record *record)
{
    device_null_record(4, record);
    return 0;
}

static void device_null_texture_release(texture_record *record)
{
    device_null_record(5, record);
}

static int device_null_set_render_target(texture_record *record)
{
    device_null_record(6, record);
    render_global->render_target = record;
    return 0;
}

static int device_null_texture_update(texture_record *record, int32_t x, int32_t y, int32_t width,
                                      int32_t height, const void *)
{
    device_null_record(7, record, x, y, width, height);
    return 0;
}

static int device_null_texture_read(texture_record *record, void *, int32_t *format)
{
    device_null_record(8, record);
    *format = 0;
    return 0;
}

static uint32_t device_null_color_to_device(uint32_t rgba)
{
    device_null_record(9, nullptr, int32_t(rgba));
    return __builtin_bswap32(rgba);
}

static int device_null_read_pixels(int32_t x, int32_t y, int32_t width, int32_t height, int32_t, int32_t,
                                   void *buffer)
{
    device_null_record(10, buffer, x, y, width, height);
    return 0;
}

static int device_null_set_light(int32_t index, const light_record *light)
{
    device_null_record(11, light, index);
    return 0;
}

static int device_null_disable_light(int32_t index)
{
    device_null_record(12, nullptr, index);
    return 0;
}

static int device_null_clear_depth()
{
    device_null_record(13);
    render_global->depth_clear_pending = 0;
    return 0;
}

static void device_null_stencil_pass(int32_t mode)
{
    device_null_record(14, nullptr, mode);
}

static void device_null_set_color_mask(uint32_t mask)
{
    device_null_record(15, nullptr, int32_t(mask));
    render_global->color_mask = mask;
}

// Shader slots: record the call and, where there is one, the number that
// selects what is set (components and register or name atom).
template <int SLOT>
static int device_null_program_source(shader_runtime_record *record, const char *)
{
    device_null_record(SLOT, record);
    return 0;
}

template <int SLOT>
static void device_null_program(shader_runtime_record *record)
{
    device_null_record(SLOT, record);
}

static int device_null_link(shader_runtime_record *record)
{
    device_null_record(18, record);
    return 0;
}

template <int SLOT>
static void device_null_constant(shader_runtime_record *record, int32_t components, int32_t which,
                                 const float *)
{
    device_null_record(SLOT, record, components, which);
}

template <int SLOT>
static void device_null_attributes(shader_runtime_record *record, mesh_group *mesh)
{
    device_null_record(SLOT, record, mesh ? 1 : 0);
}

template <int MODE>
static void device_null_mode_leave()
{
    device_null_record(DRAW_MODE_CALL_LEAVE + MODE);
}

template <int MODE>
static void device_null_mode_enter(const render_material *material)
{
    device_null_record(DRAW_MODE_CALL_ENTER + MODE, material);
}

int device_null_create()
{
    render_context *c = render_global;
    if (!c) return -1;
    c->ops = device_op_table{
        device_null_begin_frame,
        device_null_end_frame,
        device_null_release,
        device_null_draw_mesh,
        device_null_texture_create,
        device_null_texture_release,
        device_null_set_render_target,
        device_null_texture_update,
        device_null_texture_read,
        device_null_color_to_device,
        device_null_read_pixels,
        device_null_set_light,
        device_null_disable_light,
        device_null_clear_depth,
        device_null_stencil_pass,
        device_null_set_color_mask,
        device_null_program_source<16>,
        device_null_program_source<17>,
        device_null_link,
        device_null_program<19>,
        device_null_program<20>,
        device_null_constant<21>,
        device_null_constant<22>,
        device_null_constant<23>,
        device_null_constant<24>,
        device_null_program<25>,
        device_null_program<26>,
        device_null_attributes<27>,
        device_null_attributes<28>,
    };
    c->draw_modes[DRAW_MODE_PLAIN] = {1, nullptr, nullptr};
    c->draw_modes[DRAW_MODE_VERTEX_COLOR] = {1, device_null_mode_leave<1>, device_null_mode_enter<1>};
    c->draw_modes[DRAW_MODE_ALPHA_CUT] = {1, device_null_mode_leave<2>, device_null_mode_enter<2>};
    c->draw_modes[DRAW_MODE_TEXTURE_REPLACE] = {1, device_null_mode_leave<4>, device_null_mode_enter<4>};
    return 0;
}
