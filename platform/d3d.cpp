// The Direct3D-shaped interface: the choice of implementation, the texture
// and device state both implementations keep alike, and the helper's
// program translation. The OpenGL implementation is platform/d3d_gl.cpp,
// the recording fake platform/d3d_fake.cpp (see platform/d3d.h).
#include "platform/d3d.h"

#include "platform/d3d_asm.h"
#include "platform/d3d_hlsl.h"
#include "platform/d3d_records.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Starts at the OpenGL table, so code that runs before d3d_use, or without it, draws through
// OpenGL. The two pointers are separate: a test can replace the device calls and keep the real
// shader helper, or the reverse.
const d3d_api *d3d_chosen = &d3d_gl_api;
const d3dx_api *d3dx_chosen = &d3dx_gl_api;

} // namespace

const d3d_api *d3d_current()
{
    return d3d_chosen;
}
const d3dx_api *d3dx_current()
{
    return d3dx_chosen;
}
void d3d_use(const d3d_api *api, const d3dx_api *helper)
{
    // Null picks the OpenGL table, so d3d_use(nullptr, nullptr) undoes an earlier choice. The
    // pointer itself is kept, not a copy, so a table passed here has to outlive its use.
    d3d_chosen = api ? api : &d3d_gl_api;
    d3dx_chosen = helper ? helper : &d3dx_gl_api;
}

const float d3d_identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

int32_t d3d_format_bytes(int32_t format)
{
    // Zero doubles as "not a texture format": d3d_texture_init refuses on it, which keeps the
    // depth formats and R5G6B5 out of textures.
    switch (format) {
        case D3D_FMT_A8: return 1;
        case D3D_FMT_X8R8G8B8:
        case D3D_FMT_A8R8G8B8: return 4;
        default: return 0;
    }
}

namespace
{

// Rows of a locked level are this many bytes apart at least: callers must
// step by the pitch they are given, not by the width.
int32_t d3d_pitch_of(int32_t width, int32_t bytes)
{
    // Rounds up to a multiple of 16: 5 pixels of 4 bytes make 20, (20 + 15) / 16 * 16 = 32. A row
    // that is already a multiple stays as it is.
    int64_t row = int64_t(width) * bytes;
    return int32_t((row + 15) / 16 * 16);
}

int32_t d3d_full_levels(int32_t width, int32_t height)
{
    int32_t levels = 1;
    // A side that has reached 1 stays there while the other keeps halving, rounding down: 8 x 3
    // goes 4 x 1, 2 x 1, 1 x 1, which makes 4 levels.
    while (width > 1 || height > 1) {
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
        levels++;
    }
    return levels;
}

} // namespace

bool d3d_texture_init(d3d_texture_common *t, int32_t width, int32_t height, int32_t levels, int32_t format)
{
    int32_t bytes = d3d_format_bytes(format);
    // The limit of 16384 a side bounds the pitch at 65536 bytes and the image at 1 GiB, so the
    // sums below fit.
    if (!bytes || width < 1 || height < 1 || width > 16384 || height > 16384 || levels < 0) return false;
    t->width = width;
    t->height = height;
    int32_t full = d3d_full_levels(width, height);
    // A request for more levels than the chain has is cut, not refused: 10 levels of an 8 x 3
    // texture become 4.
    t->levels = levels == 0 || levels > full ? full : levels;
    t->format = format;
    t->pitch = d3d_pitch_of(width, bytes);
    // Storage for level 0 alone, zeroed; d3d_lock accepts no other level.
    t->bits.assign(size_t(t->pitch) * size_t(height), 0);
    t->locked = 0;
    t->kind = D3D_TEXTURE_2D;
    t->layers = 1;
    return true;
}

// A cube (six square faces) or volume (depth slices) of one level, kept as
// one image of its layers.
bool d3d_texture_init_layered(d3d_texture_common *t, int32_t kind, int32_t width, int32_t height,
                              int32_t depth, int32_t format)
{
    // The depth argument is ignored for a cube.
    int32_t layers = kind == D3D_TEXTURE_CUBE ? 6 : depth;
    if (kind != D3D_TEXTURE_CUBE && kind != D3D_TEXTURE_VOLUME) return false;
    if (kind == D3D_TEXTURE_CUBE && width != height) return false;
    if (layers < 1 || layers > 2048 || int64_t(width) * height * layers > (int64_t(1) << 26)) return false;
    // The layers are allocated as one tall image, so the 16384 limit applies to height * layers. A
    // cube of 64 becomes 64 x 384, and face 2 starts at row 128.
    if (!d3d_texture_init(t, width, height * layers, 1, format)) return false;
    // Back to the height of one layer; bits still holds the rows of all layers.
    t->height = height;
    t->kind = kind;
    t->layers = layers;
    return true;
}

int32_t d3d_texture_levels(d3d_texture *t)
{
    return t ? t->common.levels : 0;
}

int32_t d3d_lock(d3d_texture *t, int32_t level, int32_t *pitch, void **bits)
{
    // A second lock is refused while the first is held, and on refusal the caller's pitch and bits
    // stay untouched.
    if (!t || level != 0 || !pitch || !bits || t->common.locked) return D3D_ERR_INVALID_CALL;
    t->common.locked = 1;
    *pitch = t->common.pitch;
    *bits = t->common.bits.data();
    return D3D_OK;
}
// Shaders: the code is GLSL text; its first line lists the usage of each
// vertex input register as "// inputs u0 u1 ... u15" (-1 none).
void d3d_read_inputs(d3d_shader *s, const char *code)
{
    // Clearing first means a missing header, or one with fewer than 16 numbers, leaves the
    // remaining registers without a usage.
    for (int8_t &u : s->input_usage) u = D3D_USAGE_NONE;
    const char *p = std::strstr(code, "// inputs");
    if (!p) return;
    p += 9;
    for (int r = 0; r < 16; r++) {
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        s->input_usage[r] = v >= -1 && v < 16 ? int8_t(v) : int8_t(D3D_USAGE_NONE);
        p = end;
    }
}
int32_t d3d_set_constants(float (*table)[4], int32_t size, int32_t reg, const float *values, int32_t count)
{
    // Compared as size - count because reg + count could overflow. With 256 registers, reg 250
    // takes 6 values and refuses 7.
    if (!values || reg < 0 || count < 0 || reg > size - count) return D3D_ERR_INVALID_CALL;
    std::memcpy(table[reg], values, sizeof(float) * 4 * size_t(count));
    return D3D_OK;
}
// The state a new or reset device starts from (the model's defaults).
void d3d_defaults(d3d_device *d)
{
    // Zero is the default of whatever is not set below, so the clearing has to come first.
    std::memset(d->rs, 0, sizeof d->rs);
    std::memset(d->tss, 0, sizeof d->tss);
    std::memset(d->samp, 0, sizeof d->samp);
    d->rs[D3D_RS_ZENABLE] = 1;
    d->rs[D3D_RS_FILLMODE] = D3D_FILL_SOLID;
    d->rs[D3D_RS_SHADEMODE] = D3D_SHADE_GOURAUD;
    d->rs[D3D_RS_ZWRITEENABLE] = 1;
    d->rs[D3D_RS_SRCBLEND] = D3D_BLEND_ONE;
    d->rs[D3D_RS_DESTBLEND] = D3D_BLEND_ZERO;
    d->rs[D3D_RS_CULLMODE] = D3D_CULL_CCW;
    d->rs[D3D_RS_ALPHAFUNC] = D3D_CMP_ALWAYS;
    d->rs[D3D_RS_STENCILFAIL] = d->rs[D3D_RS_STENCILZFAIL] = d->rs[D3D_RS_STENCILPASS] = D3D_STENCILOP_KEEP;
    d->rs[D3D_RS_STENCILFUNC] = D3D_CMP_ALWAYS;
    d->rs[D3D_RS_STENCILMASK] = 0xFFFFFFFFu;
    d->rs[D3D_RS_TEXTUREFACTOR] = 0xFFFFFFFFu;
    d->rs[D3D_RS_LIGHTING] = 1;
    d->rs[D3D_RS_LOCALVIEWER] = 1;
    d->rs[D3D_RS_COLORWRITEENABLE] = 15;
    d->rs[D3D_RS_MULTISAMPLEANTIALIAS] = 1;
    for (int s = 0; s < D3D_MAX_STAGES; s++) {
        // Stage 0 multiplies texture and current colour and takes alpha from the texture; the
        // stages after it start disabled.
        d->tss[s][D3D_TSS_COLOROP] = s == 0 ? D3D_TOP_MODULATE : D3D_TOP_DISABLE;
        d->tss[s][D3D_TSS_ALPHAOP] = s == 0 ? D3D_TOP_SELECTARG1 : D3D_TOP_DISABLE;
        d->tss[s][D3D_TSS_COLORARG1] = d->tss[s][D3D_TSS_ALPHAARG1] = D3D_TA_TEXTURE;
        d->tss[s][D3D_TSS_COLORARG2] = d->tss[s][D3D_TSS_ALPHAARG2] = D3D_TA_CURRENT;
        d->tss[s][D3D_TSS_CONSTANT] = 0xFFFFFFFFu;
        d->samp[s][D3D_SAMP_MAGFILTER] = d->samp[s][D3D_SAMP_MINFILTER] = D3D_TEXF_POINT;
        d->samp[s][D3D_SAMP_MIPFILTER] = D3D_TEXF_NONE;
        d->samp[s][D3D_SAMP_MAXANISOTROPY] = 1;
        d->textures[s] = nullptr;
    }
    std::memcpy(d->world, d3d_identity, sizeof d->world);
    std::memcpy(d->view, d3d_identity, sizeof d->view);
    std::memcpy(d->projection, d3d_identity, sizeof d->projection);
    std::memset(d->light_on, 0, sizeof d->light_on);
    d->fvf = 0;
    d->vs = d->ps = nullptr;
    // Read from params, which must therefore hold the new back buffer size before this call. The
    // texture and shader pointers above are dropped, not released.
    d->viewport = d3d_viewport{0, 0, d->params.back_buffer_width, d->params.back_buffer_height, 0.0f, 1.0f};
    d->in_scene = 0;
}

// ===================== the shader and texture helper =====================

int32_t d3dx_assemble(const char *source, d3dx_program *out, std::string *errors)
{
    if (!source || !out) return -1;
    *out = d3dx_program{};
    bool vertex = false;
    // The kind of program found is not passed on. A failed translation leaves out empty, as it was
    // cleared beforehand.
    return d3d_asm_translate(source, std::strlen(source), &out->code, errors, &vertex) == 0 ? 0 : -1;
}

int32_t d3dx_compile(const char *source, const char *entry, const char *profile, d3dx_program *out,
                     std::string *errors)
{
    if (!source || !entry || !profile || !out) return -1;
    *out = d3dx_program{};
    return d3d_hlsl_compile(source, std::strlen(source), entry, profile, &out->code, &out->constants, errors);
}

const char *d3dx_gl_vertex_profile(d3d_device *d)
{
    d3d_caps caps{};
    // Goes by the device's own fake flag, not by the table chosen in d3d_use, so a device is asked
    // through the implementation it belongs to.
    if (!d || (d->fake ? d3d_fake_api : d3d_gl_api).get_device_caps(d, &caps) != D3D_OK) return nullptr;
    return caps.vertex_shader_version >= 0x200   ? "vs_2_0"
           : caps.vertex_shader_version >= 0x101 ? "vs_1_1"
                                                 : nullptr;
}

const char *d3dx_gl_pixel_profile(d3d_device *d)
{
    d3d_caps caps{};
    if (!d || (d->fake ? d3d_fake_api : d3d_gl_api).get_device_caps(d, &caps) != D3D_OK) return nullptr;
    return caps.pixel_shader_version >= 0x200   ? "ps_2_0"
           : caps.pixel_shader_version >= 0x101 ? "ps_1_4"
                                                : nullptr;
}
