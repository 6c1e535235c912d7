// The render context: lazy state setters, the frame calls and the thin
// forwarders to the device slots.
#include "render/context.h"

#include "render/projection.h"
#include "render/redraw.h"

#include <limits>

// Keeps the current render state in one shared context and passes frame, texture and pixel
// requests on to the device's operation slots. A setter compares the new value with the stored one
// and, when they differ, stores it and adds a dirty bit; it does not call the device itself.
// render_init must come first, since values set without a context are dropped. A frame runs from
// render_begin_frame, which ticks the clock, to render_end_frame, which counts it for
// render_take_counters.
render_context *render_global = nullptr;
// Borrowed, not copied: the host must keep the hooks alive until it lends others or null. It lives
// outside the context, so render_init and render_free leave it alone.
static const render_window_hooks *render_window_lent;

void render_set_window(const render_window_hooks *hooks)
{
    render_window_lent = hooks;
}

const render_window_hooks *render_window()
{
    return render_window_lent;
}

// The values are matched to the fields by position, so a field added to or moved in
// render_material must be added or moved here too.
const render_material render_material_default = {
    DRAW_MODE_PLAIN,
    {-1, -1},
    0x333333FFu,
    0xCCCCCCFFu,
    0x000000FFu,
    0x000000FFu,
    0.0f,
    0,
    1,
    1,
    1,
    1,
    0, // wireframe, smooth, lighting, depth test, depth write, cull
    1,
    0,
    0,
    0,
    0, // linear filter, mipmap filter, anisotropic, normalize, clamp
    {-1, -1},
};

// Builds the mask that render_set_material adds to the dirty bits. texture_name is left out, so
// two materials that differ only there count as equal.
uint32_t render_material_diff(const render_material *a, const render_material *b)
{
    // The switch bytes in field order, from wireframe to clamp.
    const uint8_t render_material::*const switches[] = {
        &render_material::wireframe,     &render_material::smooth,        &render_material::lighting,
        &render_material::depth_test,    &render_material::depth_write,   &render_material::cull,
        &render_material::linear_filter, &render_material::mipmap_filter, &render_material::anisotropic,
        &render_material::normalize,     &render_material::clamp,
    };
    uint32_t mask = 0;
    if (a->draw_mode != b->draw_mode) mask |= RENDER_DIRTY_MAT_DRAW_MODE;
    if (a->texture_slot[0] != b->texture_slot[0]) mask |= RENDER_DIRTY_MAT_TEXTURE0;
    if (a->texture_slot[1] != b->texture_slot[1]) mask |= RENDER_DIRTY_MAT_TEXTURE1;
    if (a->ambient != b->ambient) mask |= RENDER_DIRTY_MAT_AMBIENT;
    if (a->diffuse != b->diffuse) mask |= RENDER_DIRTY_MAT_DIFFUSE;
    if (a->emissive != b->emissive) mask |= RENDER_DIRTY_MAT_EMISSIVE;
    if (a->specular != b->specular) mask |= RENDER_DIRTY_MAT_SPECULAR;
    // A NaN is unequal even to itself, so a material with a NaN shininess is stored and marked
    // again each time it is set.
    if (!(a->shininess == b->shininess)) mask |= RENDER_DIRTY_MAT_SHININESS;
    // The bit moves up one place per entry, so the order of switches must match the order of the
    // RENDER_DIRTY_MAT_ values from WIREFRAME on. smooth, the second entry, gets 0x20000 << 1 =
    // 0x40000; clamp, the eleventh, gets 0x20000 << 10 = 0x8000000.
    uint32_t bit = RENDER_DIRTY_MAT_WIREFRAME;
    for (auto field : switches) {
        if (a->*field != b->*field) mask |= bit;
        bit <<= 1;
    }
    return mask;
}

int render_init()
{
    if (render_global) return 0;
    // The empty braces give every member that is not assigned below its initial value, so shader
    // and render target start as null and the counters at 0.
    render_context *c = new render_context{};
    // Needed because the setters skip equal values: setting the clear colour to 0xFFFFFFFF right
    // after start-up marks nothing, so the device learns of the initial state only through these
    // bits.
    c->dirty = RENDER_DIRTY_ALL;
    c->clock = new frame_clock{};
    frame_clock_init(c->clock);
    c->clear_color = 0xFFFFFFFFu;
    c->tint = 0xFFFFFFFFu;
    c->ambient = 0x000000FFu;
    c->blend_mode = BLEND_ALPHA;
    c->material = render_material_default;
    mat4_identity(&c->view);
    mat4_identity(&c->world);
    mat4_identity(&c->projection);
    c->stencil_available = 1;
    c->color_mask = 15;
    c->scale_x = c->scale_y = 1.0f;
    // The record pools of meshes and mesh sets and the two render lists are
    // made by their own modules' start-up calls.
    render_global = c;
    return 0;
}

void render_free()
{
    render_context *c = render_global;
    if (!c) return;
    // Must come before the deletes, and while render_global is still set, because the device's
    // slots and private state lie inside the context.
    render_release_device();
    delete c->clock;
    delete c;
    render_global = nullptr;
}

// Has an effect only once the context exists; a size given earlier is not remembered.
int render_set_client_size(int32_t width, int32_t height)
{
    if (!render_global) return 0;
    render_global->client_width = width;
    render_global->client_height = height;
    return 0;
}

// As with the client size, a choice made before render_init is lost, so the host has to create the
// context first.
int render_set_renderer_type(int32_t type)
{
    if (render_global) render_global->renderer_type = type;
    return 0;
}

int render_set_shader_type(int32_t type)
{
    if (render_global) render_global->shader_type = type;
    return 0;
}

// Stores value into the context field and marks bit when it differs.
template <typename T>
static int render_store(T render_context::*field, const T &value, uint32_t bit)
{
    render_context *c = render_global;
    // An equal value leaves the dirty bits untouched rather than clearing them. Going from A to B
    // and back to A before a draw therefore keeps the bit set, and A is simply applied again.
    if (!c || c->*field == value) return 0;
    c->*field = value;
    c->dirty |= bit;
    return 0;
}

int render_set_clear_color(uint32_t rgba)
{
    return render_store(&render_context::clear_color, rgba, RENDER_DIRTY_CLEAR_COLOR);
}
int render_set_ambient(uint32_t rgba)
{
    return render_store(&render_context::ambient, rgba, RENDER_DIRTY_AMBIENT);
}
int render_set_tint_color(uint32_t rgba)
{
    return render_store(&render_context::tint, rgba, RENDER_DIRTY_TINT);
}
int render_set_blend_mode(int32_t mode)
{
    return render_store(&render_context::blend_mode, mode, RENDER_DIRTY_BLEND);
}

int render_set_fog(uint8_t enable, uint32_t color, uint8_t linear, float start, float end, float density,
                   uint8_t pixel_fog, uint8_t range_fog)
{
    render_context *c = render_global;
    if (!c) return 0;
    // Fog is one unit with one dirty bit, so a change in any value replaces the whole record. A
    // NaN among the floats never compares equal and marks the fog dirty on each call.
    const render_fog &f = c->fog;
    if (f.enable == enable && f.color == color && f.linear == linear && f.start == start && f.end == end &&
        f.density == density && f.pixel_fog == pixel_fog && f.range_fog == range_fog)
        return 0;
    c->fog = render_fog{enable, color, linear, start, end, density, pixel_fog, range_fog};
    c->dirty |= RENDER_DIRTY_FOG;
    return 0;
}

int render_set_viewport_rect(const render_rect *rect)
{
    render_context *c = render_global;
    if (!c || !rect) return 0;
    const render_rect &v = c->viewport;
    if (v.x0 == rect->x0 && v.y0 == rect->y0 && v.x1 == rect->x1 && v.y1 == rect->y1) return 0;
    c->viewport = *rect;
    c->dirty |= RENDER_DIRTY_VIEWPORT;
    return 0;
}

// a + b held to the int32 range.
static int32_t render_add_clamped(int32_t a, int32_t b)
{
    // Widened to 64 bits before adding, since signed 32-bit overflow is undefined. For example,
    // 2147483000 + 1000 gives 2147484000, which is held to 2147483647.
    int64_t sum = int64_t(a) + b;
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return int32_t(sum);
}

int render_set_viewport(int32_t x, int32_t y, int32_t width, int32_t height)
{
    // Turns a corner and a size into two corners: 10, 20, 640, 480 becomes {10, 20, 650, 500}.
    render_rect rect = {x, y, render_add_clamped(x, width), render_add_clamped(y, height)};
    return render_set_viewport_rect(&rect);
}

// The pointer to member lets the view, world and projection setters share one comparison, each
// with its own field and bit. A null matrix is ignored and the stored one kept.
static int render_store_matrix(mat4 render_context::*field, const mat4 *m, uint32_t bit)
{
    render_context *c = render_global;
    if (!c || !m || matrix_equal(&(c->*field), m)) return 0;
    mat4_copy(&(c->*field), m);
    c->dirty |= bit;
    return 0;
}

int render_set_view_matrix(const mat4 *m)
{
    return render_store_matrix(&render_context::view, m, RENDER_DIRTY_VIEW);
}
int render_set_world_matrix(const mat4 *m)
{
    return render_store_matrix(&render_context::world, m, RENDER_DIRTY_WORLD);
}
int render_set_projection_matrix(const mat4 *m)
{
    return render_store_matrix(&render_context::projection, m, RENDER_DIRTY_PROJECTION);
}

int render_set_material(const render_material *m)
{
    render_context *c = render_global;
    if (!c || !m) return 0;
    uint32_t mask = render_material_diff(&c->material, m);
    // An empty mask also means that new texture names alone are not copied; the stored material
    // keeps its old ones.
    if (!mask) return 0;
    c->material = *m;
    // RENDER_DIRTY_MATERIAL is the summary bit a device can test before looking at the single
    // fields. A change of diffuse alone adds 0x2000 | 0x100 = 0x2100.
    c->dirty |= mask | RENDER_DIRTY_MATERIAL;
    return 0;
}

// Compares pointers only, so a change inside the same shader record is not noticed here.
// previous_shader moves only on a real switch: after A, B, B and null it holds B.
int render_set_shader(shader_runtime_record *shader)
{
    render_context *c = render_global;
    if (!c || c->shader == shader) return 0;
    c->previous_shader = c->shader;
    c->shader = shader;
    c->dirty |= RENDER_DIRTY_SHADER;
    return 0;
}

int render_begin_frame()
{
    render_context *c = render_global;
    if (!c) return 0;
    // Ticks before the device starts, so that code running during the frame, such as
    // camera_follow, reads this frame's delta. The clock advances even when no device has filled
    // the slot.
    frame_clock_tick(c->clock);
    if (c->ops.begin_frame) c->ops.begin_frame();
    return 0;
}

int render_end_frame()
{
    render_context *c = render_global;
    if (!c) return 0;
    // Relaxed order is enough: the counter is taken from another thread, but no other data is
    // published through it.
    c->frames.fetch_add(1, std::memory_order_relaxed);
    if (c->ops.end_frame) c->ops.end_frame();
    return 0;
}

void render_take_counters(int32_t *frames, int32_t *primitives)
{
    render_context *c = render_global;
    // Reading and resetting in one exchange means that a frame counted in between cannot be lost.
    // The two counters are taken one after the other, so they are not a joint snapshot. A null
    // output pointer discards that count, which is still reset.
    int32_t f = c ? c->frames.exchange(0) : 0;
    int32_t p = c ? c->primitives.exchange(0) : 0;
    if (frames) *frames = f;
    if (primitives) *primitives = p;
}

// A null record is passed on as well and selects the window. With an empty slot nothing happens,
// and no redraw is requested either.
int render_set_render_target(texture_record *record)
{
    render_context *c = render_global;
    if (!c || !c->ops.set_render_target) return 0;
    render_request_redraw(); // a texture's pixels are drawn anew
    return c->ops.set_render_target(record);
}

int render_texture_update(texture_record *record, int32_t x, int32_t y, int32_t width, int32_t height,
                          const void *pixels)
{
    render_context *c = render_global;
    if (!c || !c->ops.texture_update) return 0;
    // The order of the checks decides the answer: without a slot even bad arguments give 0, and a
    // negative width gives -1 even when pixels is null. Empty updates leave before the redraw
    // request, so they cause no extra frame.
    if (!record || width < 0 || height < 0) return -1;
    if (!pixels || width == 0 || height == 0) return 0;
    render_request_redraw();
    return c->ops.texture_update(record, x, y, width, height, pixels);
}

int render_texture_read(texture_record *record, void *buffer, int32_t *format)
{
    render_context *c = render_global;
    if (!c || !c->ops.texture_read) return 0;
    if (!record) return -1;
    if (!buffer) return 0;
    // Stands in when the caller does not want the format, so the device gets a valid pointer to
    // write to in either case.
    int32_t unused_format = 0;
    return c->ops.texture_read(record, buffer, format ? format : &unused_format);
}

// Without a device the colour comes back as it was given, so a value converted that early is not
// in any device's byte order.
uint32_t render_color_to_device(uint32_t rgba)
{
    render_context *c = render_global;
    if (!c || !c->ops.color_to_device) return rgba;
    return c->ops.color_to_device(rgba);
}

int render_read_pixels(int32_t x, int32_t y, int32_t width, int32_t height, int32_t format, int32_t type,
                       void *buffer)
{
    render_context *c = render_global;
    // A missing slot is an error here, unlike in the texture calls, which tells the caller that
    // the buffer was not filled. A width or height of 0 is left to the device.
    if (!c || !c->ops.read_pixels || !buffer || width < 0 || height < 0) return -1;
    return c->ops.read_pixels(x, y, width, height, format, type, buffer);
}
