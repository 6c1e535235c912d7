// The Direct3D 9 device, and the operations the Direct3D 8 device shares
// with it: creation, frames, reset after a resize or a lost device, the
// state flush of draw_mesh, textures, lights, stencil clipping and the
// assembly and HLSL shader slots.
#include "render/d3d9/d3d9_device.h"

#include "engine/log.h"
#include "engine/machine/atom.h"
#include "platform/d3d.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/d3d9/d3d9_core.h"
#include "render/device.h"
#include "render/light.h"
#include "render/material.h"
#include "render/opengl/gl_device.h"
#include "render/shader.h"
#include "render/texture.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The device-private block of the render context.
struct d3d_private {
    const d3d_version *version;
    d3d_device *device;
    d3d_caps caps;
    d3d_present_parameters params;
    // Set when present reports a lost device, and cleared by a successful reset or once
    // d3d_core_begin_frame finds the device usable again. While it is set, d3d_core_draw_mesh
    // drops its draws and d3d_core_end_frame returns -1.
    uint8_t lost;
    uint32_t fvf;          // current vertex format code, 0 none yet
    // d3d_core_begin_frame compares these with the window's client size at the start of a frame,
    // and a difference triggers a reset.
    int32_t width, height; // the client size the device was made for
    // What stages 0 and 1 have bound, so that d3d_bind_stage can skip repeated calls. An entry has
    // to be nulled when its texture is released; otherwise a new texture at the same address would
    // pass for one already bound.
    d3d_texture *stage_texture[2];
    int8_t stage1_constant; // stage 1 reads the constant (1), the diffuse colour (0), unknown (-1)
    uint32_t factor;        // texture factor last set (version 8 draws)
    // A separate flag because 0 is itself a possible factor, so no value of factor could mean "not
    // set yet".
    uint8_t factor_known;
    uint8_t helper;           // the shader helper library is loaded
    d3d_shader *bound_vertex; // assembly programs bound for the draw
    d3d_shader *bound_pixel;
};
static_assert(sizeof(d3d_private) <= RENDER_DEVICE_PRIVATE_SIZE, "fits the context's device block");

// The runtime object survives device releases of the same window.
d3d_object *d3d_runtime;
// The implementation that made d3d_runtime. The release goes through this pointer, since
// d3d_current() may name another implementation by then.
const d3d_api *d3d_runtime_api;
int32_t d3d_runtime_version;

// Needs a render context, because the block lies inside render_global. Functions that may run
// without one test render_global before they come here.
d3d_private *d3d_state()
{
    return reinterpret_cast<d3d_private *>(render_global->device_private);
}
const d3d_api *api()
{
    return d3d_current();
}
const d3dx_api *helper()
{
    return d3dx_current();
}
d3d_device *dev()
{
    return d3d_state()->device;
}
bool version8()
{
    return d3d_state()->version->number == 8;
}
const char *vname()
{
    return d3d_state()->version->name;
}

// Device textures by handle (index + 1).
std::vector<d3d_texture *> d3d_textures;

// Fills the first slot a release left empty and grows the table only when there is none. With five
// textures of which the third was released, the next one gets handle 3; with none released it gets
// 6. Handle 0 is not given out, so a record can use it for "no texture".
int32_t d3d_texture_handle(d3d_texture *t)
{
    for (size_t i = 0; i < d3d_textures.size(); i++)
        if (!d3d_textures[i]) {
            d3d_textures[i] = t;
            return int32_t(i + 1);
        }
    d3d_textures.push_back(t);
    return int32_t(d3d_textures.size());
}

// Gives null for 0, for negative or too large handles and for released slots, so callers need just
// the one test.
d3d_texture *d3d_texture_of(int32_t handle)
{
    if (handle < 1 || size_t(handle) > d3d_textures.size()) return nullptr;
    return d3d_textures[size_t(handle - 1)];
}

// Shader programs by handle (index + 1) with their constant tables.
struct d3d_program_entry {
    // Null marks a free slot, which d3d_program_handle may fill again.
    d3d_shader *shader;
    std::vector<d3dx_constant> constants;
};
std::vector<d3d_program_entry> d3d_programs;

uint32_t d3d_program_handle(d3d_shader *s, std::vector<d3dx_constant> constants)
{
    for (size_t i = 0; i < d3d_programs.size(); i++)
        if (!d3d_programs[i].shader) {
            d3d_programs[i] = d3d_program_entry{s, std::move(constants)};
            return uint32_t(i + 1);
        }
    d3d_programs.push_back(d3d_program_entry{s, std::move(constants)});
    return uint32_t(d3d_programs.size());
}

// The pointer goes into the vector, so it holds only until d3d_program_handle next adds an entry.
// Use it at once and keep the handle, not the pointer.
d3d_program_entry *d3d_program_of(uint32_t handle)
{
    if (handle < 1 || handle > d3d_programs.size() || !d3d_programs[handle - 1].shader) return nullptr;
    return &d3d_programs[handle - 1];
}

// Accepts 0 and handles already freed, which d3d_program_of turns into null. The slot is emptied
// rather than erased, so the other handles keep their meaning.
void d3d_program_free(uint32_t handle)
{
    d3d_program_entry *e = d3d_program_of(handle);
    if (!e) return;
    // The bound pointers are forgotten before the release. If one stayed, a later program
    // allocated at the same address would look bound already and d3d_bind_assembly would skip
    // setting it.
    if (render_global) {
        d3d_private *p = d3d_state();
        if (p->bound_vertex == e->shader) p->bound_vertex = nullptr;
        if (p->bound_pixel == e->shader) p->bound_pixel = nullptr;
    }
    api()->release_shader(e->shader);
    *e = d3d_program_entry{};
}

// ---- colours ----

d3d_color_value d3d_value(uint32_t rgba)
{
    // Red is the top byte and alpha the lowest: 0xFF800000 gives red 1.0, green 128 / 255 = about
    // 0.502, blue 0 and alpha 0.
    return d3d_color_value{float(rgba >> 24) / 255.0f, float((rgba >> 16) & 0xFF) / 255.0f,
                           float((rgba >> 8) & 0xFF) / 255.0f, float(rgba & 0xFF) / 255.0f};
}

// Per-channel product of two 0xRRGGBBAA colours.
uint32_t d3d_multiply(uint32_t a, uint32_t b)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
        // Adding 127 before the division rounds to the nearest value, so white leaves the other
        // colour unchanged: 255 * y + 127 over 255 is y again. For 128 and 128 it is 16511 / 255 =
        // 64. The result stays within 255, so no channel spills into the next.
        out |= ((x * y + 127) / 255) << shift;
    }
    return out;
}

void rs(int32_t state, uint32_t value)
{
    api()->set_render_state(dev(), state, value);
}
void tss(int32_t stage, int32_t type, uint32_t value)
{
    api()->set_texture_stage_state(dev(), stage, type, value);
}

// Render states take 32-bit integers, and the ones that are really floats expect the float's bit
// pattern, not its rounded value: 1.0f has to arrive as 0x3F800000. The memcpy reads the bits
// without breaking the aliasing rules.
uint32_t float_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// ---- reset and the states every device starts from ----

// Stage 1 modulates the current colour by the diffuse colour; stage 0 the
// texture factor (the tint) by the texture; the clip mask writes 1 where
// the mask is drawn.
void d3d_base_states()
{
    tss(1, D3D_TSS_COLOROP, D3D_TOP_MODULATE);
    tss(1, D3D_TSS_COLORARG1, D3D_TA_CURRENT);
    tss(1, D3D_TSS_COLORARG2, D3D_TA_DIFFUSE);
    tss(1, D3D_TSS_ALPHAOP, D3D_TOP_MODULATE);
    tss(1, D3D_TSS_ALPHAARG1, D3D_TA_CURRENT);
    tss(1, D3D_TSS_ALPHAARG2, D3D_TA_DIFFUSE);
    tss(0, D3D_TSS_COLOROP, D3D_TOP_MODULATE);
    tss(0, D3D_TSS_COLORARG1, D3D_TA_TFACTOR);
    tss(0, D3D_TSS_COLORARG2, D3D_TA_TEXTURE);
    tss(0, D3D_TSS_ALPHAOP, D3D_TOP_MODULATE);
    tss(0, D3D_TSS_ALPHAARG1, D3D_TA_TFACTOR);
    tss(0, D3D_TSS_ALPHAARG2, D3D_TA_TEXTURE);
    // With reference and mask both 1, the comparison looks at the lowest stencil bit alone. In
    // d3d_core_stencil_pass, EQUAL therefore passes where the mask was drawn and NOTEQUAL passes
    // elsewhere.
    rs(D3D_RS_STENCILREF, 1);
    rs(D3D_RS_STENCILMASK, 1);
    rs(D3D_RS_STENCILFAIL, D3D_STENCILOP_KEEP);
    rs(D3D_RS_STENCILZFAIL, D3D_STENCILOP_KEEP);
    rs(D3D_RS_STENCILPASS, D3D_STENCILOP_REPLACE);
    d3d_private *p = d3d_state();
    // Version 9 samplers filter up to the device's anisotropy (at most 16).
    if (!version8()) {
        // A device that reports 0 is given 1 below, a device with 8 gets 8 and one with 32 gets
        // 16.
        uint32_t aniso = p->caps.max_anisotropy < 16 ? p->caps.max_anisotropy : 16;
        for (int32_t s = 0; s < 2; s++)
            api()->set_sampler_state(dev(), s, D3D_SAMP_MAXANISOTROPY, aniso ? aniso : 1);
    }
    if (render_window() && render_window()->fsaa() && !version8()) rs(D3D_RS_MULTISAMPLEANTIALIAS, 1);
    // A new or reset device has nothing bound, so the remembered bindings must go too, or the
    // first draws would skip calls they need. The -1 equals neither 0 nor 1, which makes the first
    // version 9 draw set stage 1's arguments.
    p->stage_texture[0] = p->stage_texture[1] = nullptr;
    p->stage1_constant = -1;
    p->factor_known = 0;
    p->bound_vertex = p->bound_pixel = nullptr;
}

} // namespace

int d3d_reset_device()
{
    render_context *c = render_global;
    if (!c) return -1;
    d3d_private *p = d3d_state();
    // Goes before the reset because Direct3D refuses to reset while resources in its default pool
    // are still alive.
    texture_pages_release();
    log_printf("info: Resetting %s device.\n", vname());
    // Uses the parameters kept in the private block, so a caller that wants another back buffer
    // size changes p->params first, as d3d_core_begin_frame does. On failure lost keeps its value
    // and -1 is returned.
    if (api()->reset(dev(), &p->params) != D3D_OK) {
        log_printf("warn: %s reset failed.\n", vname());
        return -1;
    }
    p->lost = 0;
    // The reset dropped the vertex format and the render states on the device. Zero makes the next
    // draw set its format, and marking everything dirty makes the next frame and flush send the
    // states again.
    p->fvf = 0;
    c->dirty = RENDER_DIRTY_ALL;
    d3d_base_states();
    // The reset device holds its default state again: the draw mode is
    // entered anew by the next flush.
    c->device_draw_mode = DRAW_MODE_PLAIN;
    // Depth writing is on by default in Direct3D. This copy must agree with the device, since
    // d3d_core_clear_depth and d3d_core_stencil_pass restore depth writing from it.
    c->device_depth_write = 1;
    return 0;
}

d3d_texture *d3d_device_texture(int32_t handle)
{
    return d3d_texture_of(handle);
}

// False when there is no context or no device yet, so it can be asked before creation and after
// release.
bool d3d_device_is_lost()
{
    return render_global && d3d_state()->device && d3d_state()->lost;
}

// ---- frames ----

int d3d_core_begin_frame()
{
    // Brings the device back first, after a resize or a loss, and returns -1 without starting a
    // scene if that fails. Then it applies the states the clear depends on, clears and begins the
    // scene. Failures of the clear or of the scene's start are logged, and the frame goes on.
    render_context *c = render_global;
    d3d_private *p = d3d_state();
    if (const render_window_hooks *w = render_window()) {
        int32_t width = 0, height = 0;
        w->client_size(&width, &height);
        if (width != p->width || height != p->height) {
            p->width = width;
            p->height = height;
            // A fullscreen back buffer needs its size spelled out. For a windowed one, zeros let
            // Direct3D take the size of the window's client area.
            if (!p->params.windowed) {
                p->params.back_buffer_width = width;
                p->params.back_buffer_height = height;
            } else {
                p->params.back_buffer_width = p->params.back_buffer_height = 0;
            }
            if (d3d_reset_device() != 0) return -1;
        }
    }
    // A reset for a new size has already cleared lost, so this runs only when the device is still
    // lost. NOT_RESET means that the device can be reset now; another error means that it must
    // still wait, and this frame is skipped.
    if (p->lost) {
        int32_t level = api()->test_cooperative_level(dev());
        if (level == D3D_ERR_DEVICE_NOT_RESET) {
            if (d3d_reset_device() != 0) return -1;
        } else if (level != D3D_OK) {
            return -1;
        } else {
            p->lost = 0;
        }
    }
    if (c->dirty & RENDER_DIRTY_AMBIENT) {
        // Version 9 lights with an opaque ambient; version 8 keeps its alpha.
        uint32_t ambient = version8() ? c->ambient : (c->ambient | 0xFF);
        rs(D3D_RS_AMBIENT, d3d_color_to_device(ambient));
    }
    // Must come before the clear, because a Direct3D clear without rectangles covers the current
    // viewport and not the whole target.
    if (c->dirty & RENDER_DIRTY_VIEWPORT) {
        const render_rect &v = c->viewport;
        // The context keeps corners while Direct3D wants an origin and a size: x0 = 10 and x1 =
        // 110 become x 10 and width 100. The depth range is the full 0 to 1.
        d3d_viewport vp{v.x0, v.y0, v.x1 - v.x0, v.y1 - v.y0, 0.0f, 1.0f};
        api()->set_viewport(dev(), &vp);
    }
    // The clear colour needs no state of its own, as it is passed to the clear below, so its flag
    // simply drops. The remaining flags are left for d3d_flush_state.
    c->dirty &= ~uint32_t(RENDER_DIRTY_CLEAR_COLOR | RENDER_DIRTY_AMBIENT | RENDER_DIRTY_VIEWPORT);
    // The stencil is asked for only where there is one, since Direct3D fails the whole clear when
    // a named buffer is missing.
    uint32_t flags = D3D_CLEAR_TARGET | D3D_CLEAR_ZBUFFER | (c->stencil_available ? D3D_CLEAR_STENCIL : 0u);
    if (api()->clear(dev(), flags, d3d_color_to_device(c->clear_color), 1.0f, 0) != D3D_OK)
        log_printf("warn: %s clear failed.\n", vname());
    if (api()->begin_scene(dev()) != D3D_OK) log_printf("warn: %s begin scene failed.\n", vname());
    // The depth buffer has just been cleared, so d3d_core_clear_depth has nothing to do until a
    // draw writes depth.
    c->depth_clear_pending = 0;
    return 0;
}

int d3d_core_end_frame()
{
    d3d_private *p = d3d_state();
    if (p->lost) return -1;
    if (api()->end_scene(dev()) != D3D_OK) {
        log_printf("warn: %s end scene failed.\n", vname());
        return -1;
    }
    int32_t r = api()->present(dev());
    // A loss shows up here, at present. This call still returns 0; the next d3d_core_begin_frame
    // does the waiting and the reset.
    if (r == D3D_ERR_DEVICE_LOST) {
        p->lost = 1;
        log_printf("warn: %s device lost.\n", vname());
    } else if (r != D3D_OK && r != D3D_ERR_INVALID_CALL) {
        log_printf("warn: %s present failed.\n", vname());
    }
    return 0;
}

namespace
{

void d3d_release_runtime()
{
    if (d3d_runtime && d3d_runtime_api) d3d_runtime_api->release(d3d_runtime);
    d3d_runtime = nullptr;
    d3d_runtime_api = nullptr;
}

} // namespace

int d3d_core_release_device()
{
    // Pages, shaders and programs go before the device they were made on, and the device goes
    // before the runtime object that made it.
    d3d_private *p = d3d_state();
    texture_pages_release();
    shader_device_lost();
    // The entries are emptied but the table keeps its length, so an old handle that is still held
    // somewhere finds a free slot and resolves to null.
    for (d3d_program_entry &e : d3d_programs)
        if (e.shader) {
            api()->release_shader(e.shader);
            e = d3d_program_entry{};
        }
    if (p->device) api()->release_device(p->device);
    // d3d_texture_release looks at this pointer and leaves out the unbinding call when the device
    // is gone.
    p->device = nullptr;
    d3d_release_runtime();
    return 0;
}

// ---- textures ----

int d3d_core_texture_create(texture_record *r)
{
    // A format of 0 doubles as "not supported" in the test below, so a texture format missing from
    // the switch fails before the device is asked.
    int32_t format = 0, bytes = texture_format_bytes(r->format);
    switch (r->format) {
        case TEXTURE_FORMAT_ALPHA: format = D3D_FMT_A8; break;
        case TEXTURE_FORMAT_RGB: format = D3D_FMT_X8R8G8B8; break;
        case TEXTURE_FORMAT_RGBA: format = D3D_FMT_A8R8G8B8; break;
        default: break;
    }
    // Worked out in 64 bits because the product can pass the range of byte_size: 32768 by 32768
    // RGBA pixels need 4294967296 bytes, which is above INT32_MAX and refused.
    int64_t size = int64_t(r->width) * r->height * bytes;
    d3d_texture *t = nullptr;
    // Decides the level count passed below, where 0 asks Direct3D for the full chain down to 1 by
    // 1 and 1 for the base level alone. A render target gets a single level even when its flags
    // ask for mipmaps.
    bool mipmaps = (r->flags & TEXTURE_MIPMAPS) && !(r->flags & TEXTURE_RENDER_TARGET);
    if (!format || r->width < 1 || r->height < 1 || size > INT32_MAX ||
        api()->create_texture(dev(), r->width, r->height, mipmaps ? 0 : 1, format, &t) != D3D_OK || !t) {
        log_printf("warn: %s texture create failed.\n", vname());
        return -1;
    }
    // The record is filled in only after the texture exists, so a failed creation leaves it as it
    // was.
    r->byte_size = int32_t(size);
    r->device_handle = d3d_texture_handle(t);
    r->device_format = format;
    return 0;
}

void d3d_texture_release(texture_record *r)
{
    if (!render_global || !r) return;
    d3d_texture *t = d3d_texture_of(r->device_handle);
    if (!t) return;
    d3d_private *p = d3d_state();
    for (int s = 0; s < 2; s++)
        if (p->stage_texture[s] == t) {
            // The stage is cleared before the texture is released, so no later draw reads through
            // a released texture.
            if (p->device) api()->set_texture(p->device, s, nullptr);
            p->stage_texture[s] = nullptr;
        }
    api()->release_texture(t);
    // The empty slot can be handed out again. Zeroing the record's handle as well turns a second
    // release of this record into a no-op, instead of a release of the slot's next owner.
    d3d_textures[size_t(r->device_handle - 1)] = nullptr;
    r->device_handle = 0;
}

// Writes the rectangle into the locked level 0, stepping rows by the pitch
// the lock gives: alpha bytes as they are, RGB pixels as 0x00RRGGBB and
// RGBA pixels as 0xAARRGGBB. The smaller levels follow from level 0.
int d3d_core_texture_update(texture_record *r, int32_t x, int32_t y, int32_t width, int32_t height,
                            const void *pixels)
{
    d3d_texture *t = d3d_texture_of(r->device_handle);
    int32_t bytes = texture_format_bytes(r->format);
    if (!t || !bytes || !pixels) return -1;
    // The sums are turned into subtractions so that a huge x cannot overflow. In a texture 256
    // wide, x = 200 with width 56 passes, as 256 - 56 is 200; width 57 fails, as 200 > 199.
    if (x < 0 || y < 0 || width < 0 || height < 0 || x > r->width - width || y > r->height - height)
        return -1;
    // An empty rectangle counts as success and leaves the texture, the smaller levels and
    // has_alpha untouched.
    if (width == 0 || height == 0) return 0;
    int32_t pitch = 0;
    void *bits = nullptr;
    if (api()->lock_rect(t, 0, &pitch, &bits) != D3D_OK || !bits) {
        log_printf("warn: Could not lock %s texture.\n", vname());
        return -1;
    }
    const uint8_t *src = static_cast<const uint8_t *>(pixels);
    uint8_t has_alpha = 0;
    for (int32_t row = 0; row < height; row++) {
        // The device's rows may be padded, so they are stepped by the pitch, while the rows of the
        // source lie tightly packed at width * bytes.
        uint8_t *line = static_cast<uint8_t *>(bits) + size_t(y + row) * size_t(pitch);
        const uint8_t *in = src + size_t(row) * size_t(width) * size_t(bytes);
        if (r->format == TEXTURE_FORMAT_ALPHA) {
            std::memcpy(line + x, in, size_t(width));
            continue;
        }
        // Here x counts whole pixels, since the pointer is to 32-bit values; for the one-byte
        // alpha format above it counts bytes.
        uint32_t *out = reinterpret_cast<uint32_t *>(line) + x;
        for (int32_t i = 0; i < width; i++) {
            const uint8_t *px = in + size_t(i) * size_t(bytes);
            uint32_t a = r->format == TEXTURE_FORMAT_RGBA ? px[3] : 0;
            // A single pixel below full alpha is enough. The verdict covers the rectangle just
            // written, and alpha-only and RGB textures report 0.
            if (r->format == TEXTURE_FORMAT_RGBA && a != 255) has_alpha = 1;
            // Source bytes come in the order red, green, blue, alpha: 0x11, 0x22, 0x33, 0x80
            // become 0x80112233.
            uint32_t v = a << 24 | uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
            std::memcpy(out + i, &v, 4);
        }
    }
    api()->unlock_rect(t, 0);
    // Reported as the OpenGL device does, so transparent pictures sort the
    // same on every device.
    r->has_alpha = has_alpha;
    // Comes after the unlock, because the filter has to read the finished level 0. Textures with
    // one level have nothing to fill in, and a version 9 device whose helper library did not load
    // leaves the smaller levels as they are.
    if (api()->texture_level_count(t) > 1 && (d3d_state()->helper || version8())) helper()->filter_texture(t);
    return 0;
}

// A rotation by one byte that moves alpha from the bottom to the top: 0x11223344 becomes
// 0x44112233.
uint32_t d3d_color_to_device(uint32_t rgba)
{
    return rgba >> 8 | rgba << 24;
}

// ---- lights ----

// The light's world matrix places it: a point light at the matrix's origin,
// directional light along its turned direction; a spot lights along its
// direction without a cone, as on the OpenGL device.
int d3d_core_set_light(int32_t index, const light_record *l)
{
    render_context *c = render_global;
    // Light indices run from 0 to 7; d3d_core_disable_light keeps the same range.
    if (!l || index < 0 || index >= 8) return -1;
    (void) c;
    d3d_light d{};
    const float *m = l->world.m;
    const vec3 &pos = l->position;
    float turned[3];
    // Turns the vector by the upper 3 by 3 part of the matrix, which is stored by columns. The
    // translation in m[12] to m[14] is left out because a direction does not move with its light.
    for (int i = 0; i < 3; i++) turned[i] = m[i] * pos.x + m[4 + i] * pos.y + m[8 + i] * pos.z;
    if (l->kind == LIGHT_POINT) {
        d.type = D3D_LIGHT_POINT;
        d.position[0] = m[12], d.position[1] = m[13], d.position[2] = m[14];
    } else {
        d.type = D3D_LIGHT_DIRECTIONAL;
        // For a directional light the record's vector points towards the light, while Direct3D
        // wants the way the light travels. With an unturned matrix, (0, 1, 0) becomes (0, -1, 0),
        // light from above. A spot's vector is already the way it shines.
        float sign = l->kind == LIGHT_SPOT ? 1.0f : -1.0f;
        for (int i = 0; i < 3; i++) d.direction[i] = sign * turned[i];
    }
    d.diffuse = d3d_value(l->diffuse);
    d.specular = d3d_value(l->specular);
    d.ambient = d3d_value(l->ambient);
    // Large enough that the range does not cut the light off; how it fades is left to the
    // attenuation below.
    d.range = 1.8446743e19f;
    // Falls off as 1 / (distance / radius); a light without a radius does
    // not fall off (a zero attenuation would divide by zero).
    bool falls = l->radius > 0.0f;
    d.attenuation0 = falls ? 0.0f : 1.0f;
    // Direct3D divides the light by attenuation1 * distance here. A radius of 10 gives 0.1, so the
    // light is at full strength at distance 10 and at half strength at distance 20.
    d.attenuation1 = falls ? 1.0f / l->radius : 0.0f;
    d.attenuation2 = 0.0f;
    if (api()->set_light(dev(), index, &d) != D3D_OK) return -1;
    api()->light_enable(dev(), index, 1);
    return 0;
}

int d3d_core_disable_light(int32_t index)
{
    if (index < 0 || index >= 8) return -1;
    api()->light_enable(dev(), index, 0);
    return 0;
}

// ---- depth, stencil, colour mask ----

int d3d_core_clear_depth()
{
    render_context *c = render_global;
    // The flag is set by draws that write depth, so clearing twice in a row, or right after the
    // frame's own clear, costs nothing.
    if (!c->depth_clear_pending) return 0;
    // Depth writing is switched on for the clear and back off after it. device_depth_write itself
    // is not changed, so it agrees with the device again at the end.
    if (!c->device_depth_write) rs(D3D_RS_ZWRITEENABLE, 1);
    if (api()->clear(dev(), D3D_CLEAR_ZBUFFER, 0, 1.0f, 0) != D3D_OK)
        log_printf("warn: %s clear failed.\n", vname());
    if (!c->device_depth_write) rs(D3D_RS_ZWRITEENABLE, 0);
    c->depth_clear_pending = 0;
    return 0;
}

void d3d_core_stencil_pass(int32_t mode)
{
    // The modes form a sequence: 1 starts the mask, whose shapes are then drawn; 2 limits the
    // following draws to the inside of the mask, or 3 to the outside; 0 ends the clipping. Other
    // values change nothing.
    render_context *c = render_global;
    switch (mode) {
        case 0:
            rs(D3D_RS_STENCILENABLE, 0);
            // Depth writes come back as the device had them before the mask.
            rs(D3D_RS_ZWRITEENABLE, c->device_depth_write);
            break;
        case 1:
            // The stencil starts at 0 everywhere, so that old masks do not show through; the
            // shapes drawn next write 1.
            api()->clear(dev(), D3D_CLEAR_STENCIL, 0, 1.0f, 0);
            rs(D3D_RS_STENCILENABLE, 1);
            rs(D3D_RS_STENCILFUNC, D3D_CMP_ALWAYS);
            // The mask's shapes must leave no trace in colour or depth. Both states are set past
            // the context's copies, color_mask and device_depth_write, which is why the later
            // modes can restore from them.
            rs(D3D_RS_COLORWRITEENABLE, 0);
            rs(D3D_RS_ZWRITEENABLE, 0);
            break;
        case 2:
        case 3:
            rs(D3D_RS_COLORWRITEENABLE, c->color_mask);
            rs(D3D_RS_STENCILFUNC, mode == 2 ? D3D_CMP_EQUAL : D3D_CMP_NOTEQUAL);
            rs(D3D_RS_ZWRITEENABLE, c->device_depth_write);
            break;
        default: break;
    }
}

void d3d_core_set_color_mask(uint32_t mask)
{
    render_context *c = render_global;
    if (mask == c->color_mask) return;
    c->color_mask = mask;
    rs(D3D_RS_COLORWRITEENABLE, mask);
}

namespace
{

// ---- the flush of draw_mesh ----

void d3d_set_blend(int32_t mode)
{
    uint32_t src, dst;
    switch (mode) {
        // The blend factors stay as they were, since they have no effect while blending is off. An
        // unknown mode, further down, leaves the whole blend setup in place.
        case BLEND_NONE: rs(D3D_RS_ALPHABLENDENABLE, 0); return;
        case BLEND_ALPHA: src = D3D_BLEND_SRCALPHA, dst = D3D_BLEND_INVSRCALPHA; break;
        case BLEND_ADD: src = D3D_BLEND_ONE, dst = D3D_BLEND_ONE; break;
        case BLEND_SCREEN:
        // Gives source * (1 - target) + target, which brightens without passing 1: 0.5 over 0.5
        // gives 0.75.
        case BLEND_SCREEN_2: src = D3D_BLEND_INVDESTCOLOR, dst = D3D_BLEND_ONE; break;
        case BLEND_INVERT_SOURCE: src = D3D_BLEND_INVSRCCOLOR, dst = D3D_BLEND_SRCCOLOR; break;
        case BLEND_ADD_ALPHA: src = D3D_BLEND_SRCALPHA, dst = D3D_BLEND_ONE; break;
        default: return;
    }
    rs(D3D_RS_SRCBLEND, src);
    rs(D3D_RS_DESTBLEND, dst);
    rs(D3D_RS_ALPHABLENDENABLE, 1);
}

void d3d_set_fog(const render_fog &f)
{
    rs(D3D_RS_FOGENABLE, f.enable ? 1 : 0);
    if (!f.enable) return;
    rs(D3D_RS_FOGCOLOR, d3d_color_to_device(f.color));
    uint32_t mode = f.linear ? D3D_FOG_LINEAR : D3D_FOG_EXP;
    // Table fog is computed per pixel and vertex fog per vertex. Whichever is not wanted is set to
    // NONE, so the two do not both apply after a change of pixel_fog.
    rs(D3D_RS_FOGTABLEMODE, f.pixel_fog ? mode : D3D_FOG_NONE);
    rs(D3D_RS_FOGVERTEXMODE, f.pixel_fog ? D3D_FOG_NONE : mode);
    if (f.linear) {
        rs(D3D_RS_FOGSTART, float_bits(f.start));
        rs(D3D_RS_FOGEND, float_bits(f.end));
    } else {
        rs(D3D_RS_FOGDENSITY, float_bits(f.density));
    }
    // Range fog measures true distance instead of depth, and Direct3D offers it for vertex fog
    // alone.
    if (!f.pixel_fog) rs(D3D_RS_RANGEFOGENABLE, f.range_fog ? 1 : 0);
}

// The device texture of a material slot, null when it cannot be drawn.
d3d_texture *d3d_slot_texture(int32_t slot)
{
    // A slot can fail at several points: no slot, no page, a page without a texture, or a handle
    // that was released. All of them give null, and the stage is then left without a texture.
    if (slot < 0) return nullptr;
    texture_slot *s = resource_get(slot);
    if (!s || !s->page || !s->page->texture) return nullptr;
    return d3d_texture_of(s->page->texture->device_handle);
}

void d3d_bind_stage(int32_t stage, d3d_texture *t)
{
    d3d_private *p = d3d_state();
    if (p->stage_texture[stage] == t) return;
    api()->set_texture(dev(), stage, t);
    p->stage_texture[stage] = t;
}

// Slot 0 on stages 0 and 1, slot 1 on stage 1. Looked up on every draw:
// the slot's owner may have had it regenerated onto a new page.
void d3d_apply_textures(const render_material &m)
{
    d3d_texture *t0 = d3d_slot_texture(m.texture_slot[0]);
    d3d_bind_stage(0, t0);
    d3d_texture *t1 = m.texture_slot[1] >= 0 ? d3d_slot_texture(m.texture_slot[1]) : nullptr;
    // A second slot that is set but cannot be drawn leaves stage 1 empty. It does not fall back to
    // the first texture, which is used only when no second slot was asked for.
    d3d_bind_stage(1, m.texture_slot[1] >= 0 ? t1 : t0);
}

void d3d_filter(int32_t stage, int32_t which, uint32_t value)
{
    // Version 8 keeps filters among the texture stage states and version 9 among the sampler
    // states. Callers use the version 9 names, and they are translated here.
    if (version8()) {
        int32_t type = which == D3D_SAMP_MAGFILTER   ? D3D_TSS_MAGFILTER
                       : which == D3D_SAMP_MINFILTER ? D3D_TSS_MINFILTER
                                                     : D3D_TSS_MIPFILTER;
        tss(stage, type, value);
    } else {
        api()->set_sampler_state(dev(), stage, which, value);
    }
}

void d3d_apply_filters(const render_material &m)
{
    uint32_t mag, min, mip;
    // Point sampling needs all three switches off, and NONE then reads level 0 alone. With
    // linear_filter only, the nearest mipmap level is picked; with mipmap_filter only, the image
    // is filtered linearly too and two levels are blended.
    if (!m.linear_filter && !m.mipmap_filter && !m.anisotropic) {
        mag = min = D3D_TEXF_POINT;
        mip = D3D_TEXF_NONE;
    } else {
        // Version 8 has no anisotropy setting.
        mag = min = m.anisotropic && !version8() ? D3D_TEXF_ANISOTROPIC : D3D_TEXF_LINEAR;
        mip = m.mipmap_filter ? D3D_TEXF_LINEAR : D3D_TEXF_POINT;
    }
    for (int32_t s = 0; s < 2; s++) {
        d3d_filter(s, D3D_SAMP_MAGFILTER, mag);
        d3d_filter(s, D3D_SAMP_MINFILTER, min);
        d3d_filter(s, D3D_SAMP_MIPFILTER, mip);
    }
}

void d3d_apply_material_colours(const render_material &m)
{
    d3d_material mat{};
    mat.diffuse = d3d_value(m.diffuse);
    mat.ambient = d3d_value(m.ambient);
    mat.specular = d3d_value(m.specular);
    mat.emissive = d3d_value(m.emissive);
    mat.power = m.shininess;
    api()->set_material(dev(), &mat);
    // A shininess of 0 means no highlight. Left enabled, a power of 0 would add the specular
    // colour at full strength across lit surfaces.
    rs(D3D_RS_SPECULARENABLE, m.shininess != 0.0f ? 1 : 0);
    rs(D3D_RS_LOCALVIEWER, 0);
}

void d3d_flush_state()
{
    render_context *c = render_global;
    // A snapshot of the flags, so that the tests below agree with each other even though c->dirty
    // is written before the end.
    uint32_t d = c->dirty;
    const render_material &m = c->material;
    if (d & RENDER_DIRTY_VIEW) api()->set_transform(dev(), D3D_TS_VIEW, c->view.m);
    if (d & RENDER_DIRTY_WORLD) api()->set_transform(dev(), D3D_TS_WORLD, c->world.m);
    if (d & RENDER_DIRTY_PROJECTION) api()->set_transform(dev(), D3D_TS_PROJECTION, c->projection.m);
    // Version 8 is left out because d3d8_texture_factor works out its factor for each draw, after
    // the flush.
    if (!version8() && (d & (RENDER_DIRTY_TINT | RENDER_DIRTY_MAT_DIFFUSE))) {
        // The tint counts once, in stage 0's factor; stage 1's constant
        // carries the material colour of unlit draws without vertex colours.
        rs(D3D_RS_TEXTUREFACTOR, d3d_color_to_device(c->tint));
        tss(1, D3D_TSS_CONSTANT, d3d_color_to_device(m.diffuse));
    }
    if (d & RENDER_DIRTY_BLEND) d3d_set_blend(c->blend_mode);
    if (d & RENDER_DIRTY_FOG) d3d_set_fog(c->fog);
    const uint32_t common = RENDER_DIRTY_VIEW | RENDER_DIRTY_WORLD | RENDER_DIRTY_PROJECTION |
                            RENDER_DIRTY_TINT | RENDER_DIRTY_BLEND | RENDER_DIRTY_FOG;
    // The short way for draws whose material did not change. Only the common flags are dropped, so
    // ambient and viewport changes wait for the next frame, and the textures are still looked up
    // because a slot may have moved to another page.
    if (!(d & RENDER_DIRTY_MATERIAL)) {
        c->dirty &= ~common;
        if (m.texture_slot[0] >= 0 || m.texture_slot[1] >= 0) d3d_apply_textures(m);
        return;
    }
    if (d & RENDER_DIRTY_MAT_DRAW_MODE) device_apply_draw_mode(&m);
    d3d_apply_textures(m);
    if (d & (RENDER_DIRTY_MAT_AMBIENT | RENDER_DIRTY_MAT_DIFFUSE | RENDER_DIRTY_MAT_EMISSIVE |
             RENDER_DIRTY_MAT_SPECULAR | RENDER_DIRTY_MAT_SHININESS))
        d3d_apply_material_colours(m);
    if (d & RENDER_DIRTY_MAT_WIREFRAME)
        rs(D3D_RS_FILLMODE, m.wireframe ? D3D_FILL_WIREFRAME : D3D_FILL_SOLID);
    if (d & RENDER_DIRTY_MAT_SMOOTH) rs(D3D_RS_SHADEMODE, m.smooth ? D3D_SHADE_GOURAUD : D3D_SHADE_FLAT);
    if (d & RENDER_DIRTY_MAT_LIGHTING) rs(D3D_RS_LIGHTING, m.lighting ? 1 : 0);
    if (d & RENDER_DIRTY_MAT_DEPTH_TEST) rs(D3D_RS_ZENABLE, m.depth_test ? 1 : 0);
    if (d & RENDER_DIRTY_MAT_DEPTH_WRITE) {
        rs(D3D_RS_ZWRITEENABLE, m.depth_write ? 1 : 0);
        // Kept in step with the state just sent, for the depth clear, the stencil modes and the
        // pending flag of d3d_core_draw_mesh.
        c->device_depth_write = m.depth_write ? 1 : 0;
    }
    // Drops clockwise triangles, so counterclockwise ones are the front faces. Direct3D's own
    // default is the opposite.
    if (d & RENDER_DIRTY_MAT_CULL) rs(D3D_RS_CULLMODE, m.cull ? D3D_CULL_CW : D3D_CULL_NONE);
    if (d & (RENDER_DIRTY_MAT_LINEAR_FILTER | RENDER_DIRTY_MAT_MIPMAP_FILTER | RENDER_DIRTY_MAT_ANISOTROPIC))
        d3d_apply_filters(m);
    if (d & RENDER_DIRTY_MAT_NORMALIZE) rs(D3D_RS_NORMALIZENORMALS, m.normalize ? 1 : 0);
    // The clamp switch has no use on this device.
    c->dirty &= ~(common | 0x0FFFFF00u);
}

// The codes have to describe the same layout whose size device_vertex_size gives as the stride; if
// the two disagree, the device reads the vertices askew. A format not named here counts as the lit
// one with a normal, so unknown formats must be turned away earlier.
uint32_t d3d_fvf_of(int32_t format)
{
    switch (format) {
        case VERTEX_FORMAT_TEXTURED: return D3D_FVF_XYZ | D3D_FVF_TEX1;
        case VERTEX_FORMAT_COLORED: return D3D_FVF_XYZ | D3D_FVF_DIFFUSE | D3D_FVF_TEX1;
        default: return D3D_FVF_XYZ | D3D_FVF_NORMAL | D3D_FVF_TEX3 | D3D_FVF_TEXCOORDSIZE3_1_2;
    }
}

int32_t d3d_primitive_type(int32_t primitive)
{
    // Indexed directly by the PRIMITIVE_ value, so the order of this table must follow those
    // constants. There is no range test: d3d_core_draw_mesh gives up first when
    // device_primitive_count returns a negative number.
    static const int32_t types[] = {D3D_PT_POINTLIST,    D3D_PT_LINELIST,      D3D_PT_LINESTRIP,
                                    D3D_PT_TRIANGLELIST, D3D_PT_TRIANGLESTRIP, D3D_PT_TRIANGLEFAN};
    return types[primitive];
}

// Version 9: unlit draws without vertex colours take the material colour
// from stage 1's constant, the others the diffuse colour.
void d3d9_stage1_arguments(bool constant)
{
    d3d_private *p = d3d_state();
    if (p->stage1_constant == int8_t(constant)) return;
    uint32_t arg = constant ? D3D_TA_CONSTANT : D3D_TA_DIFFUSE;
    tss(1, D3D_TSS_COLORARG2, arg);
    tss(1, D3D_TSS_ALPHAARG2, arg);
    p->stage1_constant = int8_t(constant);
}

// Version 8 has no stage constant: the texture factor carries the tint,
// times the material colour for unlit draws without vertex colours (whose
// diffuse colour is white).
void d3d8_texture_factor(bool with_diffuse)
{
    render_context *c = render_global;
    d3d_private *p = d3d_state();
    // A tint of 0xFFFFFF80 and a material colour of 0xFF0000FF multiply to 0xFF000080, which goes
    // to the device as 0x80FF0000. Lit or vertex-coloured draws use the tint alone, since their
    // diffuse colour already comes in at stage 1.
    uint32_t factor =
        d3d_color_to_device(with_diffuse ? d3d_multiply(c->tint, c->material.diffuse) : c->tint);
    if (p->factor_known && p->factor == factor) return;
    rs(D3D_RS_TEXTUREFACTOR, factor);
    p->factor = factor;
    p->factor_known = 1;
}

// Assembly programs have no bind slot: the current shader's ready programs
// are set for each draw, and taken off when it has none.
void d3d_bind_assembly()
{
    render_context *c = render_global;
    // Other shader types are bound elsewhere, so setting programs here would overwrite theirs.
    if (c->shader_type != SHADER_ASM) return;
    d3d_private *p = d3d_state();
    shader_runtime_record *r = c->shader;
    d3d_shader *vs = nullptr, *ps = nullptr;
    // A part that is not ready, or whose handle was freed, stays null, and that half of the
    // pipeline then runs without a program.
    if (r && (r->flags & SHADER_VERTEX_READY))
        if (d3d_program_entry *e = d3d_program_of(r->device.vertex)) vs = e->shader;
    if (r && (r->flags & SHADER_FRAGMENT_READY))
        if (d3d_program_entry *e = d3d_program_of(r->device.fragment)) ps = e->shader;
    if (vs != p->bound_vertex) api()->set_vertex_shader(dev(), vs);
    if (ps != p->bound_pixel) api()->set_pixel_shader(dev(), ps);
    p->bound_vertex = vs;
    p->bound_pixel = ps;
}

} // namespace

int d3d_core_draw_mesh(mesh_group *mesh)
{
    render_context *c = render_global;
    d3d_private *p = d3d_state();
    // An empty mesh is a success with nothing drawn, while a malformed one returns -1. These tests
    // all come before the first device call, so a refused mesh leaves the device and the dirty
    // flags alone.
    if (!mesh || mesh->vertex_count <= 0 || mesh->index_count <= 0 || !mesh->vertices) return 0;
    int32_t primitives = device_primitive_count(mesh->primitive, mesh->index_count);
    if (primitives < 0 || device_vertex_size(mesh->vertex_format) == 0) return -1;
    // Points cannot be drawn with indices.
    if (mesh->indices && mesh->primitive == PRIMITIVE_POINTS) return -1;
    // An index past the vertices would read outside them.
    if (mesh->indices)
        for (int32_t i = 0; i < mesh->index_count; i++)
            if (mesh->indices[i] >= uint32_t(mesh->vertex_count)) return -1;
    if (primitives == 0) return 0;
    // A lost device drops the draw and still reports success. The dirty flags stay set, so the
    // changes are sent by a later draw.
    if (p->lost) return 0;
    c->primitives += primitives;
    d3d_flush_state();
    shader_apply(mesh);
    d3d_bind_assembly();
    // A vertex program gives the vertices their colour.
    bool program_colours =
        c->shader && (c->shader->flags & SHADER_VERTEX_READY) && c->shader_type != SHADER_NONE;
    // True when nothing else gives the vertices a colour: no lighting, no vertex colours and no
    // vertex program. The material's diffuse colour then has to come in through stage 1's constant
    // on version 9 or the texture factor on version 8.
    bool plain = !c->material.lighting && mesh->vertex_format != VERTEX_FORMAT_COLORED && !program_colours;
    if (version8())
        d3d8_texture_factor(plain);
    else
        d3d9_stage1_arguments(plain);
    uint32_t fvf = d3d_fvf_of(mesh->vertex_format);
    if (fvf != p->fvf) {
        api()->set_fvf(dev(), fvf);
        p->fvf = fvf;
    }
    int32_t stride = device_vertex_size(mesh->vertex_format);
    int32_t type = d3d_primitive_type(mesh->primitive);
    // Both calls read the vertices straight from the mesh's memory, so there is no vertex buffer
    // to keep up to date, and a mesh may be changed between draws.
    if (mesh->indices)
        api()->draw_indexed_primitive_up(dev(), type, mesh->vertex_count, primitives, mesh->indices,
                                         mesh->vertices, stride);
    else
        // Without indices the vertices are drawn in order, all of them.
        api()->draw_primitive_up(dev(), type, device_primitive_count(mesh->primitive, mesh->vertex_count),
                                 mesh->vertices, stride);
    shader_after_draw(mesh);
    // Set only by draws that can have written depth, so d3d_core_clear_depth skips clears that
    // would change nothing.
    if (c->device_depth_write) c->depth_clear_pending = 1;
    return 0;
}

// ---- shaders ----

namespace
{

// The error text of a failed assembly or compilation, ending its line.
void d3d_log_errors(const std::string &errors)
{
    // Passed through "%s" below because the text quotes shader source, where a percent sign would
    // otherwise be read as a format.
    if (errors.empty()) return;
    log_printf("%s", errors.c_str());
    if (errors.back() != '\n') log_printf("\n");
}

void d3d_shader_release(shader_runtime_record *r)
{
    // The shader module frees the uniform list and clears the part.
    d3d_program_free(r->device.vertex);
    d3d_program_free(r->device.fragment);
    // The fields are zeroed so that another release, or a new program stored later, does not free
    // slots that may belong to another shader by then.
    r->device.vertex = r->device.fragment = 0;
}

void d3d_store_program(shader_runtime_record *r, bool vertex, d3d_shader *s,
                       std::vector<d3dx_constant> constants)
{
    // A reference, so the new handle lands in the right field of the record. The old program is
    // freed first, and its slot in the table may be taken again by the new one.
    uint32_t &slot = vertex ? r->device.vertex : r->device.fragment;
    d3d_program_free(slot);
    slot = d3d_program_handle(s, std::move(constants));
    r->device.release = d3d_shader_release;
}

} // namespace

int d3d_core_create_program_asm(shader_runtime_record *r, const char *source, bool vertex)
{
    d3dx_program program;
    std::string errors;
    d3d_private *p = d3d_state();
    if (helper()->assemble_shader(source, &program, &errors) != 0) {
        log_printf(vertex ? "Vertex shader assembly failed\n" : "Fragment shader assembly failed\n");
        d3d_log_errors(errors);
        return -1;
    }
    d3d_shader *s = nullptr;
    // Version 8 ties a vertex program to a vertex layout when it is created, so it gets the format
    // of the last draw, or that of format 1 if nothing was drawn since the last reset. Version 9
    // takes the layout separately and passes 0.
    int32_t result =
        vertex ? api()->create_vertex_shader(dev(), version8() ? (p->fvf ? p->fvf : d3d_fvf_of(1)) : 0,
                                             program.code.c_str(), &s)
               : api()->create_pixel_shader(dev(), program.code.c_str(), &s);
    if (result != D3D_OK || !s) {
        if (vertex)
            log_printf("Could not create Vertex shader.\n");
        else
            log_printf("Could not create Fragment shader.\n");
        return -1;
    }
    d3d_store_program(r, vertex, s, {});
    return 0;
}

namespace
{

// Assembly programs of both versions; vertex programs are made for the
// layout of the last vertex format drawn.
int d3d_create_vertex_program_asm(shader_runtime_record *r, const char *source)
{
    return d3d_core_create_program_asm(r, source, true);
}

int d3d_create_fragment_program_asm(shader_runtime_record *r, const char *source)
{
    return d3d_core_create_program_asm(r, source, false);
}

int d3d9_create_program_hlsl(shader_runtime_record *r, const char *source, bool vertex)
{
    d3dx_program program;
    std::string errors;
    // The profile is the one the helper library names for this device, and the shader's entry
    // function must be called main. No profile counts as a failed compilation, with an empty error
    // text.
    const char *profile =
        vertex ? helper()->get_vertex_shader_profile(dev()) : helper()->get_pixel_shader_profile(dev());
    if (!profile || helper()->compile_shader(source, "main", profile, &program, &errors) != 0) {
        log_printf(vertex ? "HLSL Vertex shader compilation failed\n"
                          : "HLSL Fragment shader compilation failed\n");
        d3d_log_errors(errors);
        return -1;
    }
    d3d_shader *s = nullptr;
    int32_t result = vertex ? api()->create_vertex_shader(dev(), 0, program.code.c_str(), &s)
                            : api()->create_pixel_shader(dev(), program.code.c_str(), &s);
    if (result != D3D_OK || !s) {
        log_printf(vertex ? "Could not create HLSL Vertex shader.\n"
                          : "Could not create HLSL Fragment shader.\n");
        return -1;
    }
    // The constant table is kept with the program, because d3d9_link_program needs it later to
    // find the uniforms by name.
    d3d_store_program(r, vertex, s, std::move(program.constants));
    return 0;
}

int d3d9_create_vertex_program_hlsl(shader_runtime_record *r, const char *source)
{
    return d3d9_create_program_hlsl(r, source, true);
}

int d3d9_create_fragment_program_hlsl(shader_runtime_record *r, const char *source)
{
    return d3d9_create_program_hlsl(r, source, false);
}

// Indexed by the kind from d3d_constant_kind: 1 to 4 are vectors of that length and 5 to 7 are
// square matrices of size 2 to 4. Kind 0 means unsupported and is skipped before its name would be
// printed.
const char *const d3d_uniform_kind_names[] = {"",
                                              "uniform_float",
                                              "uniform_float2",
                                              "uniform_float3",
                                              "uniform_float4",
                                              "uniform_matrix2",
                                              "uniform_matrix3",
                                              "uniform_matrix4"};

// A reflected uniform's location: its first register, plus this bit for
// the pixel program's constants.
constexpr int32_t D3D_PIXEL_CONSTANT = 0x10000;

int32_t d3d_constant_kind(const d3dx_constant &k)
{
    // One row of 3 columns gives kind 3, and 4 by 4 gives 4 + 3 = 7. A 2 by 3 matrix fits neither
    // test and gives 0, so it cannot be set as a uniform.
    if (k.rows == 1 && k.columns >= 1 && k.columns <= 4) return k.columns;
    if (k.rows == k.columns && k.rows >= 2 && k.rows <= 4) return k.rows + 3;
    return 0;
}

void d3d9_reflect_constants(shader_runtime_record *r, uint32_t handle, bool pixel)
{
    d3d_program_entry *e = d3d_program_of(handle);
    if (!e) return;
    for (const d3dx_constant &k : e->constants) {
        int32_t kind = d3d_constant_kind(k);
        if (!kind) continue;
        shader_reflected_uniform u{atom_intern_name(k.name.c_str()), kind,
                                   k.reg | (pixel ? D3D_PIXEL_CONSTANT : 0)};
        dynamic_array_push(&r->device.uniforms, &u, sizeof u);
        log_printf("   %s %s\n", d3d_uniform_kind_names[kind], k.name.c_str());
    }
}

int d3d9_link_program(shader_runtime_record *r)
{
    // The list is rebuilt from the start, so linking the same shader again does not add its
    // uniforms twice. A name used in both programs gets two entries, told apart by the pixel bit
    // in their location.
    r->device.uniforms.count = 0;
    if (r->flags & SHADER_VERTEX_READY) d3d9_reflect_constants(r, r->device.vertex, false);
    if (r->flags & SHADER_FRAGMENT_READY) d3d9_reflect_constants(r, r->device.fragment, true);
    return 0;
}

void d3d9_bind_program(shader_runtime_record *r)
{
    d3d_program_entry *vs = (r->flags & SHADER_VERTEX_READY) ? d3d_program_of(r->device.vertex) : nullptr;
    d3d_program_entry *ps = (r->flags & SHADER_FRAGMENT_READY) ? d3d_program_of(r->device.fragment) : nullptr;
    // Both are set even when null, so a shader with only one part does not run together with the
    // other part of the shader before it.
    api()->set_vertex_shader(dev(), vs ? vs->shader : nullptr);
    api()->set_pixel_shader(dev(), ps ? ps->shader : nullptr);
}

void d3d9_unbind_program(shader_runtime_record *)
{
    api()->set_vertex_shader(dev(), nullptr);
    api()->set_pixel_shader(dev(), nullptr);
}

// Registers each reflected kind spans, and the floats each register reads.
int32_t d3d_kind_registers(int32_t kind)
{
    // A vector fits into one register, and a matrix takes one per row. Kind 6, a 3 by 3 matrix,
    // spans 3 registers of 3 floats, 9 values in all.
    return kind <= 4 ? 1 : kind - 3;
}
int32_t d3d_kind_row(int32_t kind)
{
    return kind <= 4 ? kind : kind - 3;
}

void d3d9_set_uniform(shader_runtime_record *r, int32_t components, int32_t name, const float *values,
                      bool pixel)
{
    const shader_reflected_uniform *u =
        static_cast<const shader_reflected_uniform *>(r->device.uniforms.data);
    for (int32_t i = 0; i < r->device.uniforms.count; i++) {
        // The same name may exist in both programs, so the pixel bit has to match as well. The
        // vertex and the fragment setter each update their own entry.
        if (u[i].name != name || ((u[i].location & D3D_PIXEL_CONSTANT) != 0) != pixel) continue;
        int32_t registers = d3d_kind_registers(u[i].kind), row = d3d_kind_row(u[i].kind);
        // A uniform that reads more values than the object holds is not set.
        if (registers * row > components || !values) return;
        // Constant registers are four floats wide, so shorter rows are spread out and padded with
        // 0. The nine values of a 3 by 3 matrix land at 0 to 2, 4 to 6 and 8 to 10.
        float block[16] = {};
        for (int32_t k = 0; k < registers; k++)
            for (int32_t j = 0; j < row; j++) block[k * 4 + j] = values[k * row + j];
        // Takes the pixel bit off again and leaves the first register.
        int32_t reg = u[i].location & 0xFFFF;
        if (pixel)
            api()->set_pixel_shader_constant(dev(), reg, block, registers);
        else
            api()->set_vertex_shader_constant(dev(), reg, block, registers);
        return;
    }
}

void d3d9_set_vertex_uniform(shader_runtime_record *r, int32_t components, int32_t name, const float *values)
{
    d3d9_set_uniform(r, components, name, values, false);
}

void d3d9_set_fragment_uniform(shader_runtime_record *r, int32_t components, int32_t name,
                               const float *values)
{
    d3d9_set_uniform(r, components, name, values, true);
}

mat4 d3d_transpose(const mat4 &m)
{
    mat4 t{};
    for (int row = 0; row < 4; row++)
        for (int col = 0; col < 4; col++) t.m[row * 4 + col] = m.m[col * 4 + row];
    return t;
}

void d3d9_set_auto_matrices(shader_runtime_record *r)
{
    render_context *c = render_global;
    static int32_t names[4];
    // The names are turned into atoms on the first call and kept for the run; a nonzero first
    // entry shows that this was done.
    if (!names[0]) {
        names[0] = atom_intern_name("world");
        names[1] = atom_intern_name("inverse_view");
        names[2] = atom_intern_name("worldviewproj");
        names[3] = atom_intern_name("inverse_transpose_world");
    }
    const shader_reflected_uniform *u =
        static_cast<const shader_reflected_uniform *>(r->device.uniforms.data);
    for (int32_t i = 0; i < r->device.uniforms.count; i++) {
        // Kind 7 is a 4 by 4 matrix. A uniform with one of these names but another shape is left
        // to the script.
        if (u[i].kind != 7) continue;
        mat4 m, tmp;
        if (u[i].name == names[0]) {
            m = c->world;
        } else if (u[i].name == names[1]) {
            mat4_inverse(&c->view, &m);
        } else if (u[i].name == names[2]) {
            // The result goes to the middle argument. The product is projection * view * world, so
            // a vertex is moved by the world matrix first and by the projection last.
            mat4_multiply(&c->projection, &tmp, &c->view);
            mat4_multiply(&tmp, &m, &c->world);
        } else if (u[i].name == names[3]) {
            // The inverse transpose keeps normals at right angles to their surface when the world
            // matrix scales unevenly.
            mat4_inverse(&c->world, &tmp);
            m = d3d_transpose(tmp);
        } else {
            continue;
        }
        // The context stores matrices by columns, with the translation in m[12] to m[14]. After
        // the transpose each register holds one row, the first being m[0], m[4], m[8], m[12], so a
        // program gets a coordinate as the dot product of one register with the position.
        mat4 t = d3d_transpose(m);
        int32_t reg = u[i].location & 0xFFFF;
        if (u[i].location & D3D_PIXEL_CONSTANT)
            api()->set_pixel_shader_constant(dev(), reg, t.m, 4);
        else
            api()->set_vertex_shader_constant(dev(), reg, t.m, 4);
    }
}

// HLSL uniforms are set by name through d3d9_set_uniform, so for those shaders a request by
// register number does nothing.
void d3d_no_register(shader_runtime_record *, int32_t, int32_t, const float *) {}

// Assembly programs read the constant registers a script's uniforms name:
// one register each, the components it does not give are 0.
void d3d_set_register(int32_t components, int32_t reg, const float *values, bool pixel)
{
    // Nothing is written for a missing array or for more than the four components a register
    // holds.
    if (!values || components < 1 || components > 4) return;
    float block[4] = {};
    for (int32_t i = 0; i < components; i++) block[i] = values[i];
    if (pixel)
        api()->set_pixel_shader_constant(dev(), reg, block, 1);
    else
        api()->set_vertex_shader_constant(dev(), reg, block, 1);
}
void d3d_set_vertex_register(shader_runtime_record *, int32_t components, int32_t reg, const float *values)
{
    d3d_set_register(components, reg, values, false);
}
void d3d_set_fragment_register(shader_runtime_record *, int32_t components, int32_t reg, const float *values)
{
    d3d_set_register(components, reg, values, true);
}
// The fragment slot stays empty because d3d9_set_auto_matrices already fills the constants of both
// programs, choosing by the pixel bit.
void d3d_no_auto(shader_runtime_record *) {}

// ---- draw modes ----

// Vertex colour in place of the texture's colour: stage 1 multiplies by it
// already, so stage 0 passes the tint alone (taking the diffuse colour there
// too would count it twice).
void d3d_mode1_enter(const render_material *)
{
    // Only the colour operation changes. Alpha is still the tint times the texture, so the
    // picture's shape remains.
    tss(0, D3D_TSS_COLOROP, D3D_TOP_SELECTARG1);
}
void d3d_mode1_leave()
{
    tss(0, D3D_TSS_COLOROP, D3D_TOP_MODULATE);
}
void d3d_mode2_enter(const render_material *)
{
    // Keeps pixels with an alpha of 127 or more and drops those of 126 or less, which then write
    // no depth either.
    rs(D3D_RS_ALPHAREF, 127);
    rs(D3D_RS_ALPHAFUNC, D3D_CMP_GREATEREQUAL);
    rs(D3D_RS_ALPHATESTENABLE, 1);
}
void d3d_mode2_leave()
{
    rs(D3D_RS_ALPHATESTENABLE, 0);
}
void d3d_mode4_enter(const render_material *) {}
void d3d_mode4_leave() {}

// ---- creation ----

int d3d_fail(const char *line)
{
    log_printf("%s", line);
    return -1;
}

void d3d_fill_common_slots(device_op_table *ops);
void d3d_fill_shader_slots(device_op_table *ops, int32_t type, bool v8);

} // namespace

int d3d_create_device(const d3d_version *v)
{
    render_context *c = render_global;
    const render_window_hooks *w = render_window();
    if (!c) return -1;
    d3d_private *p = d3d_state();
    // Comes before everything else because vname() and version8() read it, also on the paths that
    // fail.
    p->version = v;
    pw_window *window = w ? w->handle() : nullptr;
    if (window) pw_window_show(window, PW_SHOW_NORMAL);
    char line[160];
    int32_t loaded = api()->load();
    if (loaded == D3D_ERR_NOT_AVAILABLE) {
        std::snprintf(line, sizeof line, "err: Unable to load d3d%d.dll.\n", v->number);
        return d3d_fail(line);
    }
    if (loaded != D3D_OK) {
        std::snprintf(line, sizeof line, "err: Unable to get address of Direct3DCreate%d.\n", v->number);
        return d3d_fail(line);
    }
    // The runtime object is made once; one made for another window, another
    // version or another implementation is stale and goes first.
    if (d3d_runtime && (d3d_runtime_api != api() || d3d_runtime_version != v->number ||
                        d3d_runtime_api->object_window(d3d_runtime) != window))
        d3d_release_runtime();
    if (!d3d_runtime) {
        // Without a window no runtime object is made, and creation ends with the error below.
        d3d_runtime = window ? api()->create(v->number, v->sdk, window) : nullptr;
        d3d_runtime_api = d3d_runtime ? api() : nullptr;
        d3d_runtime_version = v->number;
    }
    if (!d3d_runtime) {
        std::snprintf(line, sizeof line, "err: %s initialize failed.\n", v->name);
        return d3d_fail(line);
    }
    d3d_adapter_identifier id{};
    if (api()->get_adapter_identifier(d3d_runtime, 0, &id) == D3D_OK)
        log_printf("info: %s %s %s %d.%d.%d.%d\n", v->name, id.driver, id.description, id.version[0],
                   id.version[1], id.version[2], id.version[3]);
    d3d_display_mode mode{};
    if (api()->get_adapter_display_mode(d3d_runtime, 0, &mode) != D3D_OK)
        return d3d_fail("err: Unable to get adapter display mode.\n");

    // Presentation parameters.
    d3d_present_parameters &pp = p->params;
    // Starts from zero, so antialiasing settings from an earlier attempt do not carry over. The
    // block is kept because d3d_reset_device passes it again.
    pp = d3d_present_parameters{};
    int32_t width = 0, height = 0;
    if (w) w->client_size(&width, &height);
    // Remembered even for a windowed device, so the first frame sees no change of size and does
    // not reset at once.
    p->width = width;
    p->height = height;
    bool fullscreen = pw_window_is_fullscreen(window);
    pp.window = window;
    pp.windowed = fullscreen ? 0 : 1;
    pp.back_buffer_width = fullscreen ? width : 0;
    pp.back_buffer_height = fullscreen ? height : 0;
    // A windowed back buffer takes the desktop's format so that it can be shown there, while
    // fullscreen picks a 16-bit format of its own.
    pp.back_buffer_format = fullscreen ? D3D_FMT_R5G6B5 : mode.format;
    pp.back_buffer_count = fullscreen ? 1 : 0;
    pp.swap_effect = fullscreen ? D3D_SWAP_FLIP : D3D_SWAP_COPY;
    pp.auto_depth_stencil = 1;
    pp.depth_stencil_format = D3D_FMT_D24S8;
    pp.flags = D3D_PRESENT_FLAG_LOCKABLE_BACKBUFFER;
    pp.refresh_rate = 0;
    bool vsync = w && w->vsync();
    if (v->number == 8) {
        if (vsync) {
            log_printf("warn: Not supported by Direct3D8, disabling vertical sync.\n");
            if (w->vsync_refused) w->vsync_refused();
        }
        pp.presentation_interval = fullscreen ? D3D_PRESENT_INTERVAL_DEFAULT : D3D_PRESENT_INTERVAL_IMMEDIATE;
    } else {
        pp.presentation_interval = vsync ? D3D_PRESENT_INTERVAL_ONE : D3D_PRESENT_INTERVAL_IMMEDIATE;
    }
    if (w && w->fsaa()) {
        uint32_t levels = 0;
        bool windowed = pp.windowed != 0;
        // Two samples are tried first, and version 9 may then fall back to the driver's own
        // antialiasing modes. Direct3D allows multisampling only with the DISCARD swap effect, so
        // that replaces the FLIP or COPY chosen above.
        if (api()->check_multisample(d3d_runtime, pp.back_buffer_format, windowed, D3D_MULTISAMPLE_2_SAMPLES,
                                     nullptr) == D3D_OK) {
            pp.multisample_type = D3D_MULTISAMPLE_2_SAMPLES;
            pp.swap_effect = D3D_SWAP_DISCARD;
        } else if (v->number == 9 &&
                   api()->check_multisample(d3d_runtime, pp.back_buffer_format, windowed,
                                            D3D_MULTISAMPLE_NONMASKABLE, &levels) == D3D_OK &&
                   levels > 0) {
            pp.multisample_type = D3D_MULTISAMPLE_NONMASKABLE;
            // Quality counts from 0, so a driver that reports 4 levels takes 3 as its highest.
            pp.multisample_quality = int32_t(levels) - 1;
            pp.swap_effect = D3D_SWAP_DISCARD;
        } else {
            log_printf("warn: Antialiasing disabled because hardware/driver lacks necessary caps.\n");
            w->fsaa_refused();
        }
    }
    if (api()->check_depth_stencil_format(d3d_runtime, mode.format, D3D_FMT_D24S8) != D3D_OK) {
        log_printf("warn: Cannot create a device with stencil buffer, disabling stencil buffer.\n");
        // D16 has no stencil bits. Clearing this flag also keeps d3d_core_begin_frame from asking
        // for a stencil clear, which would fail without them.
        c->stencil_available = 0;
        pp.depth_stencil_format = D3D_FMT_D16;
    } else if (api()->check_depth_stencil_match(d3d_runtime, mode.format, D3D_FMT_D24S8) != D3D_OK) {
        log_printf(
            "warn: Depth-stencil format is not compatible with display format, disabling stencil buffer.\n");
        c->stencil_available = 0;
        pp.depth_stencil_format = D3D_FMT_D16;
    }
    // Tried from the fastest to the most widely supported; the first that gives a device is kept.
    const uint32_t processing[] = {D3D_CREATE_HARDWARE_VERTEXPROCESSING, D3D_CREATE_MIXED_VERTEXPROCESSING,
                                   D3D_CREATE_SOFTWARE_VERTEXPROCESSING};
    p->device = nullptr;
    for (uint32_t how : processing)
        if (api()->create_device(d3d_runtime, 0, how, &pp, &p->device) == D3D_OK && p->device) break;
    if (!p->device) {
        std::snprintf(line, sizeof line, "err: Unable to create %s device.\n", v->name);
        return d3d_fail(line);
    }
    api()->get_device_caps(p->device, &p->caps);
    const uint32_t needed = D3D_STENCILCAPS_KEEP | D3D_STENCILCAPS_REPLACE | D3D_STENCILCAPS_INCRSAT;
    // This only withdraws the stencil. The device keeps the depth format it was made with.
    if (c->stencil_available && (p->caps.stencil_caps & needed) != needed) {
        log_printf("warn: Device not able to use stencil buffer, disabling stencil buffer.\n");
        c->stencil_available = 0;
    }
    // The slots are filled only once the device exists, so a creation that fails leaves the
    // operation table as it was.
    d3d_fill_common_slots(&c->ops);

    // Shaders: version 9 loads its helper library and accepts assembly and
    // HLSL; version 8 assembles only, with the assembler built in.
    int32_t type;
    if (v->number == 9) {
        // A missing helper library does not stop the device. It then runs with no shader types
        // accepted, and textures keep their smaller levels unfiltered.
        p->helper = helper()->load() == 0 ? 1 : 0;
        uint32_t accepted = 0;
        if (!p->helper) {
            log_printf("Unable to load required dll.  Reinstall DirectX.\n");
            c->shader_type = SHADER_NONE;
        } else {
            accepted = 1u << SHADER_ASM | 1u << SHADER_HLSL;
        }
        type = device_resolve_shader_type(p->helper ? SHADER_HLSL : SHADER_NONE, accepted, "Direct3D9");
    } else {
        // The flag is set without a load, since version 8 has its assembler built in.
        p->helper = 1;
        type = device_resolve_shader_type(SHADER_ASM, 1u << SHADER_ASM, "Direct3D8");
    }
    d3d_fill_shader_slots(&c->ops, type, v->number == 8);
    // The entries give the leave function before the enter function. Plain needs neither, because
    // d3d_base_states and the other modes' leave functions already produce it.
    c->draw_modes[DRAW_MODE_PLAIN] = {1, nullptr, nullptr};
    c->draw_modes[DRAW_MODE_VERTEX_COLOR] = {1, d3d_mode1_leave, d3d_mode1_enter};
    c->draw_modes[DRAW_MODE_ALPHA_CUT] = {1, d3d_mode2_leave, d3d_mode2_enter};
    c->draw_modes[DRAW_MODE_TEXTURE_REPLACE] = {1, d3d_mode4_leave, d3d_mode4_enter};
    // A new device starts from the stage and stencil setup a reset makes.
    d3d_base_states();
    c->device_depth_write = 1;
    return 0;
}

// ---- the slots ----

namespace
{

// The slots both versions fill alike (version 8's differences are applied
// inside the operations).
void d3d_fill_common_slots(device_op_table *ops)
{
    ops->begin_frame = d3d_core_begin_frame;
    ops->end_frame = d3d_core_end_frame;
    ops->release_device = d3d_core_release_device;
    ops->draw_mesh = d3d_core_draw_mesh;
    ops->texture_create = d3d_core_texture_create;
    ops->texture_update = d3d_core_texture_update;
    ops->set_light = d3d_core_set_light;
    ops->disable_light = d3d_core_disable_light;
    ops->clear_depth = d3d_core_clear_depth;
    ops->stencil_pass = d3d_core_stencil_pass;
    ops->set_color_mask = d3d_core_set_color_mask;
    ops->texture_release = d3d_texture_release;
    ops->color_to_device = d3d_color_to_device;
}

void d3d_fill_shader_slots(device_op_table *ops, int32_t type, bool v8)
{
    // Assembly gets no link or bind functions, because d3d_bind_assembly sets the programs at each
    // draw. A type that matches neither branch, such as SHADER_NONE, leaves the shader slots
    // untouched.
    if (type == SHADER_ASM) {
        ops->create_vertex_program = d3d_create_vertex_program_asm;
        ops->create_fragment_program = d3d_create_fragment_program_asm;
        ops->set_vertex_register = d3d_set_vertex_register;
        ops->set_fragment_register = d3d_set_fragment_register;
    } else if (type == SHADER_HLSL && !v8) {
        ops->create_vertex_program = d3d9_create_vertex_program_hlsl;
        ops->create_fragment_program = d3d9_create_fragment_program_hlsl;
        ops->link_program = d3d9_link_program;
        ops->bind_program = d3d9_bind_program;
        ops->unbind_program = d3d9_unbind_program;
        ops->set_vertex_register = d3d_no_register;
        ops->set_fragment_register = d3d_no_register;
        ops->set_vertex_uniform = d3d9_set_vertex_uniform;
        ops->set_fragment_uniform = d3d9_set_fragment_uniform;
        ops->set_vertex_auto_uniforms = d3d9_set_auto_matrices;
        ops->set_fragment_auto_uniforms = d3d_no_auto;
    }
}

} // namespace

// ---- version 9 ----

namespace
{

const d3d_version d3d9_version = {9, "Direct3D9", 32};

} // namespace

int d3d9_create_device()
{
    return d3d_create_device(&d3d9_version);
}
