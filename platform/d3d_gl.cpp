// The OpenGL implementation of the Direct3D-shaped interface (d3d_gl_api,
// d3dx_gl_api): one object and device on one GL context.
#include "platform/d3d.h"

#include "platform/d3d_records.h"

#include <GL/glu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Set by d3d_gl_create on success and cleared by d3d_gl_release. Textures and shaders are released
// without a device argument, so their release functions reach the live device through this pointer
// to remove bindings and cached programs.
d3d_object *d3d_gl_object; // at most one at a time (one GL context)

// Splits a packed colour, alpha in the top byte, into the red, green, blue, alpha floats OpenGL
// takes. 0x80FF0000 gives 1, 0, 0 and 128/255, about 0.502. The alpha shift needs no mask because
// the value is unsigned and 32 bits wide.
void d3d_gl_color(uint32_t argb, float out[4])
{
    out[0] = float((argb >> 16) & 0xFF) / 255.0f;
    out[1] = float((argb >> 8) & 0xFF) / 255.0f;
    out[2] = float(argb & 0xFF) / 255.0f;
    out[3] = float(argb >> 24) / 255.0f;
}

// Render and stage states are stored as 32-bit integers even when they hold a float, so the bits
// are copied, not converted: 0x3F800000 comes back as 1.0. Going through memcpy avoids reading an
// integer object through a float pointer.
float d3d_bits_float(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void d3d_mat_mul(const float a[16], const float b[16], float out[16])
{
    // Column-major products: out = a · b.
    float r[16];
    // Element (row, col) sits at col * 4 + row, so a translation is in elements 12 to 14.
    // Direct3D's row-vector matrices have the same memory layout as OpenGL's column-vector ones,
    // which is why no transpose is needed; only the order of the factors turns round.
    for (int col = 0; col < 4; col++)
        for (int row = 0; row < 4; row++) {
            float s = 0;
            for (int k = 0; k < 4; k++) s += a[k * 4 + row] * b[col * 4 + k];
            r[col * 4 + row] = s;
        }
    // The product is built in r and copied last, so out may be the same array as a or b.
    std::memcpy(out, r, sizeof r);
}

// Loads the GL library on demand and tells two failures apart: the library is absent, or it is
// there but has no glewInit. d3d_gl_create calls this before it makes a GL call.
int32_t d3d_gl_load()
{
    if (!lazy_library_load(&lazy_lib_gl)) return D3D_ERR_NOT_AVAILABLE;
    if (!lazy_library_symbol(&lazy_lib_gl, "glewInit")) return D3D_ERR_FAIL;
    return D3D_OK;
}

// glGetString answers null on an error, for instance without a current context. That becomes an
// empty string, since a std::string must not be built from a null pointer.
std::string d3d_gl_string(GLenum which)
{
    const GLubyte *s = glGetString(which);
    return s ? reinterpret_cast<const char *>(s) : "";
}

// The device has to be released before its object, because d3d_gl_release_device still reads
// d->object to find the window and context. Null is accepted.
void d3d_gl_release(d3d_object *o)
{
    if (!o) return;
    if (o->context) {
        // The context is detached from the thread before it is deleted, so that it is not deleted
        // while current.
        pw_gl_make_current(o->window, nullptr);
        pw_gl_context_delete(o->context);
    }
    // Clearing the global lets the next d3d_gl_create succeed.
    if (d3d_gl_object == o) d3d_gl_object = nullptr;
    delete o;
}

// Makes the object together with its context, or returns null with what it had created undone. The
// context stays current on return, and the later GL calls on textures and shaders rely on that.
d3d_object *d3d_gl_create(int32_t version, uint32_t sdk, pw_window *window)
{
    // Each version is tied to one SDK number: 9 goes with 32 and 8 with 220. Version 9 with 220 is
    // refused.
    if ((version == 9 && sdk != 32) || (version == 8 && sdk != 220) || !window) return nullptr;
    if (d3d_gl_load() != D3D_OK || !pw_window_enable_opengl(window)) return nullptr;
    // One OpenGL context at a time: the object in use must be released first.
    if (d3d_gl_object) return nullptr;
    pw_gl_context context = pw_gl_context_create(window);
    if (!context) return nullptr;
    if (!pw_gl_make_current(window, context)) {
        pw_gl_context_delete(context);
        return nullptr;
    }
    // GLEW looks up its entry points through the current context, so this must come after
    // pw_gl_make_current and before the use of an extension function.
    GLenum glew = glewInit();
    // Under EGL GLEW answers that it has no GLX display although every
    // entry point is loaded.
    if (glew != GLEW_OK && glew != GLEW_ERROR_NO_GLX_DISPLAY) {
        pw_gl_make_current(window, nullptr);
        pw_gl_context_delete(context);
        return nullptr;
    }
    d3d_object *o = new d3d_object{};
    o->window = window;
    o->context = context;
    o->version = version;
    o->renderer = d3d_gl_string(GL_RENDERER);
    o->vendor = d3d_gl_string(GL_VENDOR);
    o->gl_version = d3d_gl_string(GL_VERSION);
    // The context's own stencil and multisample buffers are read once here. The format checks, the
    // capabilities and the clear all answer from these stored values. Each query starts from 0, so
    // a query that fails without writing counts as absent.
    GLint bits = 0;
    glGetIntegerv(GL_STENCIL_BITS, &bits);
    o->stencil_bits = bits;
    bits = 0;
    glGetIntegerv(GL_SAMPLE_BUFFERS, &bits);
    o->sample_buffers = bits;
    d3d_gl_object = o;
    return o;
}

pw_window *d3d_gl_object_window(d3d_object *o)
{
    return o ? o->window : nullptr;
}

// Only adapter 0 exists. The strings are cut to the size of the output fields by snprintf, which
// also ends them with a zero.
int32_t d3d_gl_adapter_identifier(d3d_object *o, int32_t adapter, d3d_adapter_identifier *out)
{
    if (!o || adapter != 0 || !out) return D3D_ERR_INVALID_CALL;
    *out = d3d_adapter_identifier{};
    std::snprintf(out->driver, sizeof out->driver, "OpenGL");
    std::snprintf(out->description, sizeof out->description, "%s%s", o->renderer.c_str(), o->vendor.c_str());
    unsigned major = 0, minor = 0, release = 0;
    // Reads the leading numbers of the GL version string. "2.1 ..." gives 2, 1 and leaves release
    // at 0, because scanning stops at the first part that does not match; an empty string leaves
    // all three at 0.
    std::sscanf(o->gl_version.c_str(), "%u.%u.%u", &major, &minor, &release);
    out->version[0] = uint16_t(major);
    out->version[1] = uint16_t(minor);
    out->version[2] = uint16_t(release);
    out->version[3] = 0;
    return D3D_OK;
}

int32_t d3d_gl_display_mode(d3d_object *o, int32_t adapter, d3d_display_mode *out)
{
    if (!o || adapter != 0 || !out) return D3D_ERR_INVALID_CALL;
    int32_t width = 0, height = 0, depth = 0, x = 0, y = 0;
    // When the display mode cannot be read, the client size of the window stands in for it. The
    // format reported is the same in both cases.
    if (!pw_display_mode_get(&width, &height, &depth))
        pw_window_client_rect(o->window, &x, &y, &width, &height);
    *out = d3d_display_mode{width, height, 0, D3D_FMT_X8R8G8B8};
    return D3D_OK;
}

// The answer depends on the one context already created, so the adapter, windowed flag and format
// are not looked at. quality is written even when the type is then refused, and may be null; no
// multisampling is accepted on any context.
int32_t d3d_gl_check_multisample(d3d_object *o, int32_t, uint8_t, int32_t type, uint32_t *quality)
{
    if (!o) return D3D_ERR_INVALID_CALL;
    if (quality) *quality = o->sample_buffers > 0 ? 1 : 0;
    if (type == D3D_MULTISAMPLE_NONE) return D3D_OK;
    return o->sample_buffers > 0 ? D3D_OK : D3D_ERR_NOT_AVAILABLE;
}

// D16 is accepted without a look at the context. D24S8 needs at least one stencil bit in it, and
// other formats are refused. The API table uses this function for two of its entries.
int32_t d3d_gl_check_depth_format(d3d_object *o, int32_t, int32_t depth)
{
    if (!o) return D3D_ERR_INVALID_CALL;
    if (depth == D3D_FMT_D16) return D3D_OK;
    return depth == D3D_FMT_D24S8 && o->stencil_bits >= 1 ? D3D_OK : D3D_ERR_NOT_AVAILABLE;
}

void d3d_gl_default_states(d3d_device *d);

GLuint d3d_gl_white_texture()
{
    GLuint name = 0;
    const uint8_t white[4] = {255, 255, 255, 255};
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // The default minifying filter reads mipmaps, and a texture with only level 0 would then be
    // incomplete and not be sampled. NEAREST avoids that.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
    return name;
}

// Stores the parameters with the size filled in and writes them back, so the caller sees the real
// back buffer size. With a client area of 800 x 600, a request of 0 x 0 returns as 800 x 600.
// d3d_gl_set_viewport later needs this height to flip y, so this runs before the default states.
void d3d_gl_apply_params(d3d_device *d, d3d_present_parameters *p)
{
    d->params = *p;
    // A size of 0 x 0 is the window's client size.
    int32_t x = 0, y = 0, width = 0, height = 0;
    pw_window_client_rect(d->object->window, &x, &y, &width, &height);
    if (d->params.back_buffer_width <= 0) d->params.back_buffer_width = width;
    if (d->params.back_buffer_height <= 0) d->params.back_buffer_height = height;
    *p = d->params;
    // Presentation waits for the vertical blank only for the interval ONE; other values swap at
    // once.
    pw_gl_set_swap_interval(p->presentation_interval == D3D_PRESENT_INTERVAL_ONE ? 1 : 0);
}

// An object carries one device at a time, and a second request fails until the first is released.
// The order below matters: parameters and light count come first, because d3d_gl_default_states
// uses both.
int32_t d3d_gl_create_device(d3d_object *o, int32_t adapter, uint32_t, d3d_present_parameters *p,
                             d3d_device **out)
{
    if (!o || adapter != 0 || !p || !out) return D3D_ERR_INVALID_CALL;
    *out = nullptr;
    if (o->device) return D3D_ERR_INVALID_CALL;
    if (!pw_gl_make_current(o->window, o->context)) return D3D_ERR_FAIL;
    d3d_device *d = new d3d_device{};
    d->object = o;
    d3d_gl_apply_params(d, p);
    GLint lights = 8;
    glGetIntegerv(GL_MAX_LIGHTS, &lights);
    // At most 8 lights are offered even when OpenGL has more. Every light index in the other
    // functions is checked against this number.
    d->max_lights = lights < 8 ? lights : 8;
    d->white = d3d_gl_white_texture();
    // Rows are taken as tightly packed by default. With OpenGL's usual alignment of 4, a one-byte
    // format with a width of 5 would be read as rows of 8 bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    d3d_gl_default_states(d);
    o->device = d;
    *out = d;
    return D3D_OK;
}

// Deletes cached programs: all of them when only is null, otherwise those that use that shader on
// either side. A link whose pair failed to link has program 0 and just loses its entry.
void d3d_gl_drop_links(d3d_device *d, d3d_shader *only)
{
    for (size_t i = 0; i < d->links.size();) {
        d3d_program_link &l = d->links[i];
        if (!only || l.vertex == only || l.pixel == only) {
            if (l.program) glDeleteObjectARB(l.program);
            // Erasing moves the next link into position i, so the index advances only when nothing
            // was erased.
            d->links.erase(d->links.begin() + ptrdiff_t(i));
        } else {
            i++;
        }
    }
}

// Frees what the device itself owns in OpenGL: the linked programs and the white texture. Textures
// and shaders made through it are not freed here; they have their own release functions.
void d3d_gl_release_device(d3d_device *d)
{
    if (!d) return;
    if (d->object && d->object->context) {
        // Deleting GL names acts on the current context, so the device's own one is made current
        // first.
        pw_gl_make_current(d->object->window, d->object->context);
        // The entry point is a pointer that stays null without the shader extension. A program in
        // use is only marked for deletion, so it is unbound before the links are dropped.
        if (glUseProgramObjectARB) glUseProgramObjectARB(0);
        d3d_gl_drop_links(d, nullptr);
        glDeleteTextures(1, &d->white);
    }
    // With the back pointer cleared, a texture or shader released later no longer touches this
    // device, and the object can create a new one.
    if (d->object) d->object->device = nullptr;
    delete d;
}

// Reports what this context can do, starting from a zeroed record, so a field not set here reads
// as 0. The stencil operations appear only when there is a stencil buffer.
int32_t d3d_gl_caps(d3d_device *d, d3d_caps *out)
{
    if (!d || !out) return D3D_ERR_INVALID_CALL;
    *out = d3d_caps{};
    if (d->object->stencil_bits >= 1)
        out->stencil_caps = D3D_STENCILCAPS_KEEP | D3D_STENCILCAPS_REPLACE | D3D_STENCILCAPS_INCRSAT;
    // 1 means no anisotropic filtering, and the result never drops below it. The limit is queried
    // only with the extension present, since the enum is unknown to OpenGL otherwise.
    GLint aniso = 1;
    if (GLEW_EXT_texture_filter_anisotropic) {
        GLfloat a = 1;
        glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &a);
        aniso = GLint(a);
    }
    out->max_anisotropy = uint32_t(aniso < 1 ? 1 : aniso);
    out->max_active_lights = uint32_t(d->max_lights);
    // All three extensions are needed before either shader version is reported; without them both
    // are 0. d3d_gl_make_shader tests them again for itself.
    bool glsl = GLEW_ARB_shader_objects && GLEW_ARB_vertex_shader && GLEW_ARB_fragment_shader;
    out->vertex_shader_version = glsl ? 0x200 : 0;
    out->pixel_shader_version = glsl ? 0x200 : 0;
    return D3D_OK;
}

// Applies new parameters and puts the states back to their defaults. The GL context is kept, so
// textures and shaders keep their GL names. It is refused inside a scene.
int32_t d3d_gl_reset(d3d_device *d, d3d_present_parameters *p)
{
    if (!d || !p) return D3D_ERR_INVALID_CALL;
    if (d->in_scene) return D3D_ERR_INVALID_CALL;
    d3d_gl_apply_params(d, p);
    d3d_gl_default_states(d);
    d->lost = 0;
    return D3D_OK;
}

// A device that exists is always reported as usable; the lost field is not consulted.
int32_t d3d_gl_cooperative(d3d_device *d)
{
    return d ? D3D_OK : D3D_ERR_INVALID_CALL;
}

// Each flag sets its clear value and adds its buffer bit, then one glClear does them together. The
// stored render states are not changed.
int32_t d3d_gl_clear(d3d_device *d, uint32_t flags, uint32_t color, float z, uint32_t stencil)
{
    if (!d) return D3D_ERR_INVALID_CALL;
    GLbitfield bits = 0;
    if (flags & D3D_CLEAR_TARGET) {
        float c[4];
        d3d_gl_color(color, c);
        glClearColor(c[0], c[1], c[2], c[3]);
        bits |= GL_COLOR_BUFFER_BIT;
    }
    if (flags & D3D_CLEAR_ZBUFFER) {
        glClearDepth(z);
        bits |= GL_DEPTH_BUFFER_BIT;
    }
    if (flags & D3D_CLEAR_STENCIL) {
        // A stencil clear without a stencil buffer fails the whole call, colour and depth
        // included. The return comes before the write masks are opened, so nothing has to be
        // restored.
        if (d->object->stencil_bits < 1) return D3D_ERR_INVALID_CALL;
        glClearStencil(GLint(stencil));
        bits |= GL_STENCIL_BUFFER_BIT;
    }
    // A clear fills the whole viewport whatever the write masks say.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glClear(bits);
    // The masks opened for the clear go back to what the render states ask for. Bits 0 to 3 are
    // red, green, blue and alpha: a value of 7 writes colour and leaves alpha alone.
    uint32_t m = d->rs[D3D_RS_COLORWRITEENABLE];
    glColorMask((m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0);
    glDepthMask(d->rs[D3D_RS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    return D3D_OK;
}

// A scene is only a flag here, with no GL call behind it. Draws need it set, while present and
// reset need it clear; scenes do not nest.
int32_t d3d_gl_begin_scene(d3d_device *d)
{
    if (!d || d->in_scene) return D3D_ERR_INVALID_CALL;
    d->in_scene = 1;
    return D3D_OK;
}

int32_t d3d_gl_end_scene(d3d_device *d)
{
    if (!d || !d->in_scene) return D3D_ERR_INVALID_CALL;
    d->in_scene = 0;
    return D3D_OK;
}

// Swapping is refused until the scene has ended. After the swap the back buffer's content is
// undefined in OpenGL unless the platform promises more, so a frame should not count on the last
// one.
int32_t d3d_gl_present(d3d_device *d)
{
    if (!d || d->in_scene) return D3D_ERR_INVALID_CALL;
    pw_gl_swap(d->object->window);
    return D3D_OK;
}

// The projection with pixel centres moved onto whole window coordinates.
void d3d_gl_load_projection(d3d_device *d)
{
    float offset[16];
    std::memcpy(offset, d3d_identity, sizeof offset);
    // An empty viewport counts as 1 pixel, which keeps the division below defined.
    int32_t w = d->viewport.width > 0 ? d->viewport.width : 1;
    int32_t h = d->viewport.height > 0 ? d->viewport.height : 1;
    // Clip space is 2 units wide, so 1/w is half a pixel: at width 800 one pixel is 0.0025 and the
    // shift 0.00125. The y shift is negative because OpenGL's y points up and the shift goes down.
    // Sitting in the translation column, it is multiplied by the vertex's w and survives the
    // perspective divide.
    offset[12] = 1.0f / float(w);
    offset[13] = -1.0f / float(h);
    float m[16];
    d3d_mat_mul(offset, d->projection, m);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(m);
    // The other code expects the model-view stack to be selected, so the matrix mode is put back.
    glMatrixMode(GL_MODELVIEW);
}

void d3d_gl_place_light(d3d_device *d, int32_t i);

// The world matrix is applied to a vertex first and the view second, which in column form is view
// · world. OpenGL keeps only this product, so it is rebuilt when either matrix changes.
void d3d_gl_load_model_view(d3d_device *d)
{
    float m[16];
    d3d_mat_mul(d->view, d->world, m);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(m);
}

// The matrix is copied, so m need not outlive the call. Projection returns early, because it
// leaves the model-view matrix alone.
int32_t d3d_gl_set_transform(d3d_device *d, int32_t which, const float *m)
{
    if (!d || !m) return D3D_ERR_INVALID_CALL;
    switch (which) {
        case D3D_TS_WORLD: std::memcpy(d->world, m, sizeof d->world); break;
        case D3D_TS_VIEW:
            std::memcpy(d->view, m, sizeof d->view);
            // Lights live in world space: a new view moves them in eye space.
            for (int32_t i = 0; i < d->max_lights; i++)
                if (d->light_on[i]) d3d_gl_place_light(d, i);
            break;
        case D3D_TS_PROJECTION:
            std::memcpy(d->projection, m, sizeof d->projection);
            d3d_gl_load_projection(d);
            return D3D_OK;
        default: return D3D_ERR_INVALID_CALL;
    }
    d3d_gl_load_model_view(d);
    return D3D_OK;
}

// The comparison numbers run from 1, never, to 8, always, and index the table directly: 4 gives
// GL_LEQUAL. Entry 0 and values above 8 let everything pass.
GLenum d3d_gl_compare(uint32_t f)
{
    static const GLenum funcs[] = {GL_ALWAYS,  GL_NEVER,    GL_LESS,   GL_EQUAL, GL_LEQUAL,
                                   GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
    return f <= 8 ? funcs[f] : GL_ALWAYS;
}

// Operations without a case here leave the stencil value as it is.
GLenum d3d_gl_stencil_op(uint32_t op)
{
    switch (op) {
        case D3D_STENCILOP_ZERO: return GL_ZERO;
        case D3D_STENCILOP_REPLACE: return GL_REPLACE;
        case D3D_STENCILOP_INCRSAT: return GL_INCR;
        default: return GL_KEEP;
    }
}

// Factors without a case act as GL_ONE, for the source and the destination alike.
GLenum d3d_gl_blend(uint32_t b)
{
    switch (b) {
        case D3D_BLEND_ZERO: return GL_ZERO;
        case D3D_BLEND_ONE: return GL_ONE;
        case D3D_BLEND_SRCCOLOR: return GL_SRC_COLOR;
        case D3D_BLEND_INVSRCCOLOR: return GL_ONE_MINUS_SRC_COLOR;
        case D3D_BLEND_SRCALPHA: return GL_SRC_ALPHA;
        case D3D_BLEND_INVSRCALPHA: return GL_ONE_MINUS_SRC_ALPHA;
        case D3D_BLEND_DESTCOLOR: return GL_DST_COLOR;
        case D3D_BLEND_INVDESTCOLOR: return GL_ONE_MINUS_DST_COLOR;
        default: return GL_ONE;
    }
}

void d3d_gl_enable(GLenum cap, bool on)
{
    if (on)
        glEnable(cap);
    else
        glDisable(cap);
}

// A table mode other than NONE wins over the vertex mode. Both states feed one GL setting, so it
// is worked out again from the stored pair whenever either changes.
void d3d_gl_fog_mode(d3d_device *d)
{
    uint32_t mode =
        d->rs[D3D_RS_FOGTABLEMODE] != D3D_FOG_NONE ? d->rs[D3D_RS_FOGTABLEMODE] : d->rs[D3D_RS_FOGVERTEXMODE];
    glFogi(GL_FOG_MODE, mode == D3D_FOG_LINEAR ? GL_LINEAR : GL_EXP);
}

// Render states take effect at once, except those the draw reads (texture
// factor, the stages).
int32_t d3d_gl_set_render_state(d3d_device *d, int32_t state, uint32_t v)
{
    if (!d || state < 0 || state >= D3D_RS_COUNT) return D3D_ERR_INVALID_CALL;
    // The value is stored before the switch, because states that share one GL call, such as the
    // alpha function and its reference, are read back from the table as a group.
    d->rs[state] = v;
    float c[4];
    switch (state) {
        case D3D_RS_ZENABLE: d3d_gl_enable(GL_DEPTH_TEST, v != 0); break;
        case D3D_RS_FILLMODE:
            glPolygonMode(GL_FRONT_AND_BACK, v == D3D_FILL_WIREFRAME ? GL_LINE : GL_FILL);
            break;
        case D3D_RS_SHADEMODE: glShadeModel(v == D3D_SHADE_FLAT ? GL_FLAT : GL_SMOOTH); break;
        case D3D_RS_ZWRITEENABLE: glDepthMask(v ? GL_TRUE : GL_FALSE); break;
        case D3D_RS_ALPHATESTENABLE: d3d_gl_enable(GL_ALPHA_TEST, v != 0); break;
        case D3D_RS_ALPHAREF:
        case D3D_RS_ALPHAFUNC:
            // Only the low byte of the reference counts, scaled to 0..1: 0x80 becomes about 0.502.
            glAlphaFunc(d3d_gl_compare(d->rs[D3D_RS_ALPHAFUNC]),
                        float(d->rs[D3D_RS_ALPHAREF] & 0xFF) / 255.0f);
            break;
        case D3D_RS_SRCBLEND:
        case D3D_RS_DESTBLEND:
            glBlendFunc(d3d_gl_blend(d->rs[D3D_RS_SRCBLEND]), d3d_gl_blend(d->rs[D3D_RS_DESTBLEND]));
            break;
        case D3D_RS_ALPHABLENDENABLE: d3d_gl_enable(GL_BLEND, v != 0); break;
        case D3D_RS_CULLMODE:
            // Faces are wound as seen on the screen: clockwise ones are the
            // back faces of OpenGL's counter-clockwise front.
            d3d_gl_enable(GL_CULL_FACE, v == D3D_CULL_CW || v == D3D_CULL_CCW);
            // The stored winding names the faces to remove. Counter-clockwise ones are OpenGL's
            // front faces, so CCW culls GL_FRONT. For values other than the two windings culling
            // is off and the choice of face has no effect.
            glCullFace(v == D3D_CULL_CCW ? GL_FRONT : GL_BACK);
            break;
        case D3D_RS_FOGENABLE: d3d_gl_enable(GL_FOG, v != 0); break;
        case D3D_RS_FOGCOLOR:
            d3d_gl_color(v, c);
            glFogfv(GL_FOG_COLOR, c);
            break;
        case D3D_RS_FOGTABLEMODE:
        case D3D_RS_FOGVERTEXMODE: d3d_gl_fog_mode(d); break;
        // The fog distances and density arrive as the bits of a float, not as a whole number.
        case D3D_RS_FOGSTART: glFogf(GL_FOG_START, d3d_bits_float(v)); break;
        case D3D_RS_FOGEND: glFogf(GL_FOG_END, d3d_bits_float(v)); break;
        case D3D_RS_FOGDENSITY: glFogf(GL_FOG_DENSITY, d3d_bits_float(v)); break;
        case D3D_RS_SPECULARENABLE:
            // With separate specular the highlight is added after texturing, so a dark texture
            // does not dim it. Otherwise it is summed into the vertex colour before the texture is
            // applied.
            glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, v ? GL_SEPARATE_SPECULAR_COLOR : GL_SINGLE_COLOR);
            break;
        case D3D_RS_STENCILENABLE: d3d_gl_enable(GL_STENCIL_TEST, v != 0); break;
        case D3D_RS_STENCILFAIL:
        case D3D_RS_STENCILZFAIL:
        case D3D_RS_STENCILPASS:
            glStencilOp(d3d_gl_stencil_op(d->rs[D3D_RS_STENCILFAIL]),
                        d3d_gl_stencil_op(d->rs[D3D_RS_STENCILZFAIL]),
                        d3d_gl_stencil_op(d->rs[D3D_RS_STENCILPASS]));
            break;
        case D3D_RS_STENCILFUNC:
        case D3D_RS_STENCILREF:
        case D3D_RS_STENCILMASK:
            glStencilFunc(d3d_gl_compare(d->rs[D3D_RS_STENCILFUNC]), GLint(d->rs[D3D_RS_STENCILREF]),
                          d->rs[D3D_RS_STENCILMASK]);
            break;
        case D3D_RS_LIGHTING: d3d_gl_enable(GL_LIGHTING, v != 0); break;
        case D3D_RS_AMBIENT:
            d3d_gl_color(v, c);
            glLightModelfv(GL_LIGHT_MODEL_AMBIENT, c);
            break;
        case D3D_RS_LOCALVIEWER: glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, v ? 1 : 0); break;
        case D3D_RS_NORMALIZENORMALS: d3d_gl_enable(GL_NORMALIZE, v != 0); break;
        case D3D_RS_MULTISAMPLEANTIALIAS: d3d_gl_enable(GL_MULTISAMPLE_ARB, v != 0); break;
        case D3D_RS_COLORWRITEENABLE:
            glColorMask((v & 1) != 0, (v & 2) != 0, (v & 4) != 0, (v & 8) != 0);
            break;
        default: break; // read at draw time, or without an OpenGL counterpart (range fog)
    }
    return D3D_OK;
}

// Stage states are only recorded; d3d_gl_stages turns them into combiner settings at the next
// draw.
int32_t d3d_gl_set_stage_state(d3d_device *d, int32_t stage, int32_t type, uint32_t v)
{
    if (!d || stage < 0 || stage >= D3D_MAX_STAGES || type < 0 || type >= D3D_TSS_COUNT)
        return D3D_ERR_INVALID_CALL;
    d->tss[stage][type] = v;
    // Version 8 keeps the filters as stage states: they are the samplers'.
    if (type == D3D_TSS_MAGFILTER) d->samp[stage][D3D_SAMP_MAGFILTER] = v;
    if (type == D3D_TSS_MINFILTER) d->samp[stage][D3D_SAMP_MINFILTER] = v;
    if (type == D3D_TSS_MIPFILTER) d->samp[stage][D3D_SAMP_MIPFILTER] = v;
    return D3D_OK;
}

// Recorded here and given to the bound texture by d3d_gl_sampler at draw time, so a state may be
// set before the texture is.
int32_t d3d_gl_set_sampler_state(d3d_device *d, int32_t sampler, int32_t type, uint32_t v)
{
    if (!d || sampler < 0 || sampler >= D3D_MAX_STAGES || type < 0 || type >= D3D_SAMP_COUNT)
        return D3D_ERR_INVALID_CALL;
    d->samp[sampler][type] = v;
    return D3D_OK;
}

// Only the pointer is kept, with no reference count, and binding waits for the draw. Null empties
// the stage. d3d_gl_release_texture takes a texture out of all stages before it frees it.
int32_t d3d_gl_set_texture(d3d_device *d, int32_t stage, d3d_texture *t)
{
    if (!d || stage < 0 || stage >= D3D_MAX_STAGES) return D3D_ERR_INVALID_CALL;
    d->textures[stage] = t;
    return D3D_OK;
}

void d3d_gl_color_value(GLenum which, const d3d_color_value &v)
{
    float c[4] = {v.r, v.g, v.b, v.a};
    glMaterialfv(GL_FRONT_AND_BACK, which, c);
}

int32_t d3d_gl_set_material(d3d_device *d, const d3d_material *m)
{
    if (!d || !m) return D3D_ERR_INVALID_CALL;
    d3d_gl_color_value(GL_AMBIENT, m->ambient);
    d3d_gl_color_value(GL_DIFFUSE, m->diffuse);
    d3d_gl_color_value(GL_SPECULAR, m->specular);
    d3d_gl_color_value(GL_EMISSION, m->emissive);
    // OpenGL accepts a shininess of 0 to 128 and rejects others, so the power is clamped: 200
    // becomes 128. A NaN fails both comparisons and gets through the clamp, so the test on the
    // next line, where a NaN differs from itself, turns it into 0.
    float power = m->power > 128.0f ? 128.0f : m->power < 0.0f ? 0.0f : m->power;
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, power == power ? power : 0.0f);
    return D3D_OK;
}

// Lights are given in world space: they are placed with the view alone.
void d3d_gl_place_light(d3d_device *d, int32_t i)
{
    const d3d_light &l = d->lights[i];
    GLenum id = GLenum(GL_LIGHT0 + i);
    glMatrixMode(GL_MODELVIEW);
    // OpenGL multiplies a light's position and spot direction by the model-view matrix at the
    // moment they are set. Loading the view alone keeps the world matrix of the last object out of
    // the light's place.
    glLoadMatrixf(d->view);
    float position[4] = {l.position[0], l.position[1], l.position[2], 1.0f};
    // OpenGL describes a directional light by a vector towards the light with w = 0, while the
    // record holds the direction the light travels. A light shining down, (0, -1, 0), becomes (0,
    // 1, 0, 0).
    if (l.type == D3D_LIGHT_DIRECTIONAL) {
        position[0] = -l.direction[0];
        position[1] = -l.direction[1];
        position[2] = -l.direction[2];
        position[3] = 0.0f;
    }
    glLightfv(id, GL_POSITION, position);
    if (l.type == D3D_LIGHT_SPOT) {
        glLightfv(id, GL_SPOT_DIRECTION, l.direction);
        // phi is the full cone angle in radians and OpenGL wants the half angle in degrees: 1.0472
        // gives 30. OpenGL allows 0 to 90 or exactly 180, so a half angle of 90 or more becomes
        // 180, which means no cone.
        float cutoff = l.phi * 0.5f * 57.29578f;
        glLightf(id, GL_SPOT_CUTOFF, cutoff >= 90.0f ? 180.0f : cutoff < 0.0f ? 0.0f : cutoff);
    } else {
        glLightf(id, GL_SPOT_CUTOFF, 180.0f);
    }
    // An exponent of 0 gives even brightness across the cone.
    glLightf(id, GL_SPOT_EXPONENT, 0.0f);
    float c[4] = {l.diffuse.r, l.diffuse.g, l.diffuse.b, l.diffuse.a};
    glLightfv(id, GL_DIFFUSE, c);
    float s[4] = {l.specular.r, l.specular.g, l.specular.b, l.specular.a};
    glLightfv(id, GL_SPECULAR, s);
    float a[4] = {l.ambient.r, l.ambient.g, l.ambient.b, l.ambient.a};
    glLightfv(id, GL_AMBIENT, a);
    glLightf(id, GL_CONSTANT_ATTENUATION, l.attenuation0);
    glLightf(id, GL_LINEAR_ATTENUATION, l.attenuation1);
    glLightf(id, GL_QUADRATIC_ATTENUATION, l.attenuation2);
    // Draws do not load the model-view matrix themselves, so it has to be put back after the view
    // was loaded alone.
    d3d_gl_load_model_view(d);
}

// The light is copied and placed even while it is off. The type test takes every number from point
// to directional, so the light types must stay consecutive.
int32_t d3d_gl_set_light(d3d_device *d, int32_t index, const d3d_light *l)
{
    if (!d || !l || index < 0 || index >= d->max_lights) return D3D_ERR_INVALID_CALL;
    if (l->type < D3D_LIGHT_POINT || l->type > D3D_LIGHT_DIRECTIONAL) return D3D_ERR_INVALID_CALL;
    d->lights[index] = *l;
    d3d_gl_place_light(d, index);
    return D3D_OK;
}

int32_t d3d_gl_light_enable(d3d_device *d, int32_t index, uint8_t on)
{
    if (!d || index < 0 || index >= d->max_lights) return D3D_ERR_INVALID_CALL;
    d->light_on[index] = on ? 1 : 0;
    // A change of view re-places only the lights that are on. One that was off may still hold an
    // old eye-space position, so it is placed again when it is enabled.
    if (on) d3d_gl_place_light(d, index);
    d3d_gl_enable(GLenum(GL_LIGHT0 + index), on != 0);
    return D3D_OK;
}

// Negative sizes are refused before anything is stored. d3d_gl_default_states passes the device's
// own viewport, so v may point at the field assigned here.
int32_t d3d_gl_set_viewport(d3d_device *d, const d3d_viewport *v)
{
    if (!d || !v || v->width < 0 || v->height < 0) return D3D_ERR_INVALID_CALL;
    d->viewport = *v;
    // The viewport's origin is the top-left corner of the back buffer.
    glViewport(v->x, d->params.back_buffer_height - v->y - v->height, v->width, v->height);
    glDepthRange(v->min_z, v->max_z);
    // The half-pixel shift in the projection depends on the viewport size, so the projection is
    // loaded again.
    d3d_gl_load_projection(d);
    return D3D_OK;
}

// A format without an untransformed position is refused, since the layout and the arrays take
// three position floats at offset 0 for granted.
int32_t d3d_gl_set_fvf(d3d_device *d, uint32_t fvf)
{
    if (!d || !(fvf & D3D_FVF_XYZ)) return D3D_ERR_INVALID_CALL;
    d->fvf = fvf;
    return D3D_OK;
}

// Byte offsets of the parts of a vertex of the format; -1 absent.
struct d3d_layout {
    int32_t normal, diffuse, tex[3], tex_size[3], stride;
};

// Walks the parts in their fixed order, position, normal, diffuse, texture sets, and gives each
// the running stride as its offset. Position, normal, diffuse and one two-float set give offsets
// 0, 12, 24 and 28 and a stride of 36.
d3d_layout d3d_layout_of(uint32_t fvf)
{
    d3d_layout l{-1, -1, {-1, -1, -1}, {0, 0, 0}, 12};
    if (fvf & D3D_FVF_NORMAL) {
        l.normal = l.stride;
        l.stride += 12;
    }
    if (fvf & D3D_FVF_DIFFUSE) {
        l.diffuse = l.stride;
        l.stride += 4;
    }
    // At most three texture sets are laid out. Further sets add nothing to the stride, and
    // d3d_gl_draw compares the caller's stride with this one.
    int32_t sets = int32_t((fvf >> 8) & 0xF);
    for (int32_t i = 0; i < sets && i < 3; i++) {
        uint32_t code = (fvf >> (16 + 2 * i)) & 3; // 0: 2 floats, 1: 3, 2: 4, 3: 1
        static const int32_t sizes[] = {2, 3, 4, 1};
        l.tex[i] = l.stride;
        l.tex_size[i] = sizes[code];
        l.stride += 4 * sizes[code];
    }
    return l;
}

GLenum d3d_gl_source(uint32_t arg, int32_t stage)
{
    // The low four bits name the source; modifier bits above them are ignored. Texture factor and
    // stage constant both map to the unit's one environment colour, and d3d_gl_stages decides
    // which of them is loaded. At stage 0 there is no earlier result, so the current colour is the
    // vertex colour.
    switch (arg & 0xF) {
        case D3D_TA_TEXTURE: return GL_TEXTURE;
        case D3D_TA_TFACTOR:
        case D3D_TA_CONSTANT: return GL_CONSTANT;
        case D3D_TA_CURRENT: return stage == 0 ? GL_PRIMARY_COLOR : GL_PREVIOUS;
        default: return GL_PRIMARY_COLOR; // diffuse
    }
}

// One stage's operation as an OpenGL combiner on its texture unit.
void d3d_gl_combiner(d3d_device *d, int32_t s, bool alpha)
{
    // Works on the active texture unit, which d3d_gl_stages has selected and put in GL_COMBINE
    // mode. Colour and alpha have separate operations, so it is called once for each.
    uint32_t op = d->tss[s][alpha ? D3D_TSS_ALPHAOP : D3D_TSS_COLOROP];
    uint32_t a1 = d->tss[s][alpha ? D3D_TSS_ALPHAARG1 : D3D_TSS_COLORARG1];
    uint32_t a2 = d->tss[s][alpha ? D3D_TSS_ALPHAARG2 : D3D_TSS_COLORARG2];
    GLenum combine = alpha ? GL_COMBINE_ALPHA : GL_COMBINE_RGB;
    GLenum src0 = alpha ? GL_SOURCE0_ALPHA : GL_SOURCE0_RGB, src1 = alpha ? GL_SOURCE1_ALPHA : GL_SOURCE1_RGB;
    GLenum operand0 = alpha ? GL_OPERAND0_ALPHA : GL_OPERAND0_RGB;
    GLenum operand1 = alpha ? GL_OPERAND1_ALPHA : GL_OPERAND1_RGB;
    // The alpha combiner accepts only alpha operands, while the colour one takes the sources'
    // colour.
    GLint want = alpha ? GL_SRC_ALPHA : GL_SRC_COLOR;
    glTexEnvi(GL_TEXTURE_ENV, operand0, want);
    glTexEnvi(GL_TEXTURE_ENV, operand1, want);
    switch (op) {
        case D3D_TOP_SELECTARG1:
            glTexEnvi(GL_TEXTURE_ENV, combine, GL_REPLACE);
            glTexEnvi(GL_TEXTURE_ENV, src0, GLint(d3d_gl_source(a1, s)));
            break;
        case D3D_TOP_SELECTARG2:
            glTexEnvi(GL_TEXTURE_ENV, combine, GL_REPLACE);
            glTexEnvi(GL_TEXTURE_ENV, src0, GLint(d3d_gl_source(a2, s)));
            break;
        case D3D_TOP_MODULATE:
            glTexEnvi(GL_TEXTURE_ENV, combine, GL_MODULATE);
            glTexEnvi(GL_TEXTURE_ENV, src0, GLint(d3d_gl_source(a1, s)));
            glTexEnvi(GL_TEXTURE_ENV, src1, GLint(d3d_gl_source(a2, s)));
            break;
        default: // disabled: the stage passes the colour on
            glTexEnvi(GL_TEXTURE_ENV, combine, GL_REPLACE);
            glTexEnvi(GL_TEXTURE_ENV, src0, s == 0 ? GL_PRIMARY_COLOR : GL_PREVIOUS);
            break;
    }
}

// Looks at the four arguments whatever the operations are, so an argument that the operation does
// not use still counts.
bool d3d_gl_uses_factor(const uint32_t *tss)
{
    const int32_t args[] = {D3D_TSS_COLORARG1, D3D_TSS_COLORARG2, D3D_TSS_ALPHAARG1, D3D_TSS_ALPHAARG2};
    for (int32_t a : args)
        if ((tss[a] & 0xF) == D3D_TA_TFACTOR) return true;
    return false;
}

// The sampler state of a stage given to its texture object.
void d3d_gl_sampler(d3d_device *d, int32_t s, d3d_texture *t)
{
    // The texture must already be bound to its target on the active unit. In this GL model filters
    // belong to the texture object, not to the unit, which is why the last applied values are kept
    // in the texture and the calls are skipped when nothing changed.
    uint32_t mag = d->samp[s][D3D_SAMP_MAGFILTER], min = d->samp[s][D3D_SAMP_MINFILTER];
    uint32_t mip = d->samp[s][D3D_SAMP_MIPFILTER], aniso = d->samp[s][D3D_SAMP_MAXANISOTROPY];
    if (t->applied_mag == mag && t->applied_min == min && t->applied_mip == mip && t->applied_aniso == aniso)
        return;
    t->applied_mag = mag, t->applied_min = min, t->applied_mip = mip, t->applied_aniso = aniso;
    glTexParameteri(t->target, GL_TEXTURE_MAG_FILTER, mag == D3D_TEXF_POINT ? GL_NEAREST : GL_LINEAR);
    // Anything but POINT counts as linear, anisotropic included. With several levels, a linear
    // minifier and mip POINT give GL_LINEAR_MIPMAP_NEAREST; with mip NONE the filter stays plain
    // and only the base level is read.
    bool linear = min != D3D_TEXF_POINT;
    GLint filter = linear ? GL_LINEAR : GL_NEAREST;
    // A texture of one level has no mipmaps to filter between.
    if (t->common.levels > 1 && mip == D3D_TEXF_POINT)
        filter = linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
    if (t->common.levels > 1 && mip == D3D_TEXF_LINEAR)
        filter = linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
    glTexParameteri(t->target, GL_TEXTURE_MIN_FILTER, filter);
    // Anisotropy needs one of the two filters to ask for it and a degree above 1. Otherwise 1 is
    // written, which undoes a degree set earlier.
    if (GLEW_EXT_texture_filter_anisotropic) {
        float a =
            (min == D3D_TEXF_ANISOTROPIC || mag == D3D_TEXF_ANISOTROPIC) && aniso > 1 ? float(aniso) : 1.0f;
        glTexParameterf(t->target, GL_TEXTURE_MAX_ANISOTROPY_EXT, a);
    }
}

// Texture stages 0 and 1 on units 0 and 1. An enabled stage always has a
// texture on its unit (a white one when none is set), since OpenGL skips
// the combiner of a unit without texturing. A pixel program reads every
// stage's texture on the unit of its number, on its own target.
void d3d_gl_stages(d3d_device *d, bool fixed_fragment)
{
    // Once a stage is disabled the later ones count as disabled too, whatever their own operation
    // says.
    bool on = true;
    for (int32_t s = 0; s < D3D_MAX_STAGES; s++) {
        glActiveTextureARB(GLenum(GL_TEXTURE0_ARB + s));
        d3d_texture *t = d->textures[s];
        if (!fixed_fragment) {
            if (s >= 2) glDisable(GL_TEXTURE_2D);
            GLenum target = t ? t->target : GLenum(GL_TEXTURE_2D);
            // The other targets of the unit are emptied, so only the target of the stage's own
            // texture holds something.
            for (GLenum other : {GLenum(GL_TEXTURE_CUBE_MAP), GLenum(GL_TEXTURE_3D), GLenum(GL_TEXTURE_2D)})
                if (other != target) glBindTexture(other, 0);
            glBindTexture(target, t ? t->name : d->white);
            if (t) d3d_gl_sampler(d, s, t);
            if (s >= 2) continue;
        } else if (s >= 2) {
            continue;
        }
        // The fixed stages draw 2D textures.
        if (t && t->target != GL_TEXTURE_2D) t = nullptr;
        // Stage 0 modulating and stage 1 disabled leaves unit 0 with its combiner and turns unit 1
        // off.
        if (on && d->tss[s][D3D_TSS_COLOROP] == D3D_TOP_DISABLE) on = false;
        if (!on && fixed_fragment) {
            glDisable(GL_TEXTURE_2D);
            continue;
        }
        glEnable(GL_TEXTURE_2D);
        if (fixed_fragment) {
            glBindTexture(GL_TEXTURE_2D, t ? t->name : d->white);
            if (t) d3d_gl_sampler(d, s, t);
        }
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
        d3d_gl_combiner(d, s, false);
        d3d_gl_combiner(d, s, true);
        float c[4];
        // The unit has one constant colour. The device-wide texture factor takes it when an
        // argument names the factor; otherwise it holds the stage's own constant.
        d3d_gl_color(
            d3d_gl_uses_factor(d->tss[s]) ? d->rs[D3D_RS_TEXTUREFACTOR] : d->tss[s][D3D_TSS_CONSTANT], c);
        glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, c);
    }
    // Later texture calls bind on the active unit without choosing one, so unit 0 is made active
    // again.
    glActiveTextureARB(GL_TEXTURE0_ARB);
}

const d3d_program_link *d3d_gl_program(d3d_device *d);

// Vertex attributes of a vertex program: each input register gets the part
// of the vertex its declared usage (version 9) or its place in the
// program's declaration (version 8) names.
void d3d_gl_shader_inputs(d3d_device *d, const uint8_t *v, const d3d_layout &l, uint32_t *attribs)
{
    const d3d_shader *vs = d->vs;
    // Register r is attribute r, because d3d_gl_program binds the names v0 to v15 to these numbers
    // before linking.
    for (int32_t r = 0; r < 16; r++) {
        int8_t usage = vs->input_usage[r];
        if (usage == D3D_USAGE_NONE && vs->declaration) {
            // Version 8: registers follow the layout: position, then normal
            // (format 3) or colour (format 2), then the texture sets.
            int32_t k = 0;
            // Six places cover position, normal, colour and three texture sets; the bound on k
            // keeps a declaration with more sets inside the array. With a normal and one set,
            // registers 0, 1 and 2 get position, normal and the first texture set.
            int8_t order[6];
            order[k++] = D3D_USAGE_POSITION;
            if (vs->declaration & D3D_FVF_NORMAL) order[k++] = D3D_USAGE_NORMAL;
            if (vs->declaration & D3D_FVF_DIFFUSE) order[k++] = D3D_USAGE_COLOR;
            for (uint32_t t = 0; t < ((vs->declaration >> 8) & 0xF) && k < 6; t++)
                order[k++] = int8_t(D3D_USAGE_TEXCOORD + t);
            if (r < k) usage = order[r];
        }
        // A register that neither source describes is left without an array.
        if (usage == D3D_USAGE_NONE) continue;
        int32_t offset = -1, size = 0;
        GLenum type = GL_FLOAT;
        GLboolean normalized = GL_FALSE;
        if (usage == D3D_USAGE_POSITION)
            offset = 0, size = 3;
        else if (usage == D3D_USAGE_NORMAL)
            offset = l.normal, size = 3;
        else if (usage == D3D_USAGE_COLOR)
            offset = l.diffuse, size = GL_BGRA, type = GL_UNSIGNED_BYTE, normalized = GL_TRUE;
        else if (usage - D3D_USAGE_TEXCOORD < 3)
            offset = l.tex[usage - D3D_USAGE_TEXCOORD], size = l.tex_size[usage - D3D_USAGE_TEXCOORD];
        // The vertex lacks this part. The attribute array stays off and the program reads the
        // attribute's current constant value instead.
        if (offset < 0) continue;
        glVertexAttribPointerARB(GLuint(r), size, type, normalized, l.stride, v + offset);
        glEnableVertexAttribArrayARB(GLuint(r));
        *attribs |= 1u << r;
    }
}

// Points OpenGL straight at the caller's vertices. The data is read during the draw call, so it
// need not live longer than that. The stride argument is not needed because d3d_gl_draw has
// already matched it to the layout.
void d3d_gl_arrays(d3d_device *d, const void *vertices, int32_t stride, uint32_t *attribs)
{
    d3d_layout l = d3d_layout_of(d->fvf);
    const uint8_t *v = static_cast<const uint8_t *>(vertices);
    (void) stride;
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, l.stride, v);
    if (l.normal >= 0) {
        glEnableClientState(GL_NORMAL_ARRAY);
        glNormalPointer(GL_FLOAT, l.stride, v + l.normal);
    } else {
        glDisableClientState(GL_NORMAL_ARRAY);
        // A vertex without a normal gets a fixed one, since the current normal is otherwise
        // whatever was set last.
        glNormal3f(0, 0, 1);
    }
    if (l.diffuse >= 0) {
        glEnableClientState(GL_COLOR_ARRAY);
        // The GL_BGRA size reads a packed colour in its memory order, blue first on a
        // little-endian machine, so the vertices need no conversion.
        glColorPointer(GL_BGRA, GL_UNSIGNED_BYTE, l.stride, v + l.diffuse);
    } else {
        // Without vertex colours the diffuse colour is opaque white.
        glDisableClientState(GL_COLOR_ARRAY);
        static const float white[4] = {1, 1, 1, 1};
        // Set on every such draw, because the current colour is undefined after drawing with a
        // colour array.
        glColor4fv(white);
    }
    for (int32_t unit = 0; unit < D3D_MAX_STAGES; unit++) {
        glClientActiveTextureARB(GLenum(GL_TEXTURE0_ARB + unit));
        // Each stage reads the texture set of its own number when the
        // vertex has it, else (the two fixed stages) the first.
        int32_t set = unit < 3 && l.tex[unit] >= 0 ? unit : unit < 2 ? 0 : -1;
        // With a single set, units 0 and 1 both read set 0 and the units above have their array
        // turned off, so no pointer from an earlier draw stays enabled.
        if (set >= 0 && l.tex[set] >= 0) {
            glEnableClientState(GL_TEXTURE_COORD_ARRAY);
            glTexCoordPointer(l.tex_size[set], GL_FLOAT, l.stride, v + l.tex[set]);
        } else {
            glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        }
    }
    glClientActiveTextureARB(GL_TEXTURE0_ARB);
    *attribs = 0;
    if (d->vs) d3d_gl_shader_inputs(d, v, l, attribs);
}

// The failure value is -1 and not 0, because GL_POINTS is itself 0.
GLenum d3d_gl_primitive(int32_t type)
{
    switch (type) {
        case D3D_PT_POINTLIST: return GL_POINTS;
        case D3D_PT_LINELIST: return GL_LINES;
        case D3D_PT_LINESTRIP: return GL_LINE_STRIP;
        case D3D_PT_TRIANGLELIST: return GL_TRIANGLES;
        case D3D_PT_TRIANGLESTRIP: return GL_TRIANGLE_STRIP;
        case D3D_PT_TRIANGLEFAN: return GL_TRIANGLE_FAN;
        default: return GLenum(-1);
    }
}

// Turns a primitive count into the number of vertices or indices read: 4 triangles take 12 as a
// list but 6 as a strip or fan. An unknown type gives -1, which d3d_gl_draw refuses.
int32_t d3d_vertices_of(int32_t type, int32_t primitives)
{
    switch (type) {
        case D3D_PT_POINTLIST: return primitives;
        case D3D_PT_LINELIST: return primitives * 2;
        case D3D_PT_LINESTRIP: return primitives + 1;
        case D3D_PT_TRIANGLELIST: return primitives * 3;
        case D3D_PT_TRIANGLESTRIP:
        case D3D_PT_TRIANGLEFAN: return primitives + 2;
        default: return -1;
    }
}

// glUniform calls write to the program in use, so d3d_gl_draw selects the program first. Constants
// live on the device and not in the program, so they are sent on every draw.
void d3d_gl_upload_constants(d3d_device *d, const d3d_program_link *link)
{
    GLhandleARB program = link->program;
    // A location of -1 means the program has no active uniform of that name, and the upload is
    // skipped. The stored length keeps the count to what the program declares.
    GLint at = glGetUniformLocationARB(program, "vc");
    if (at >= 0 && link->vertex_constants > 0)
        glUniform4fvARB(at, link->vertex_constants, &d->vs_constants[0][0]);
    at = glGetUniformLocationARB(program, "pc");
    if (at >= 0 && link->pixel_constants > 0)
        glUniform4fvARB(at, link->pixel_constants, &d->ps_constants[0][0]);
    char name[8];
    for (int i = 0; i < D3D_MAX_STAGES; i++) {
        // Sampler s0 reads unit 0, s1 unit 1 and so on, the same numbering by which d3d_gl_stages
        // binds the textures.
        std::snprintf(name, sizeof name, "s%d", i);
        at = glGetUniformLocationARB(program, name);
        if (at >= 0) glUniform1iARB(at, i);
    }
    // The stages' bump-mapping matrices and luminance scale and offset.
    float bump[D3D_MAX_STAGES][4], luminance[D3D_MAX_STAGES][2];
    for (int i = 0; i < D3D_MAX_STAGES; i++) {
        // The four matrix entries are read by adding k to the first one's number, so those stage
        // states must stay consecutive.
        for (int k = 0; k < 4; k++) bump[i][k] = d3d_bits_float(d->tss[i][D3D_TSS_BUMPENVMAT00 + k]);
        luminance[i][0] = d3d_bits_float(d->tss[i][D3D_TSS_BUMPENVLSCALE]);
        luminance[i][1] = d3d_bits_float(d->tss[i][D3D_TSS_BUMPENVLOFFSET]);
    }
    at = glGetUniformLocationARB(program, "d3d_bumpenv");
    if (at >= 0) glUniform4fvARB(at, D3D_MAX_STAGES, &bump[0][0]);
    at = glGetUniformLocationARB(program, "d3d_luminance");
    if (at >= 0) glUniform2fvARB(at, D3D_MAX_STAGES, &luminance[0][0]);
    // The same half-pixel shift that d3d_gl_load_projection puts in the fixed projection, for a
    // program that applies it itself.
    at = glGetUniformLocationARB(program, "d3d_half_pixel");
    int32_t w = d->viewport.width > 0 ? d->viewport.width : 1;
    int32_t h = d->viewport.height > 0 ? d->viewport.height : 1;
    if (at >= 0) glUniform2fARB(at, 1.0f / float(w), -1.0f / float(h));
}

// The one draw path behind both entry points. All checks run before GL state is changed. Then come
// textures, arrays, program and constants, the draw itself, and a return to the fixed pipeline.
int32_t d3d_gl_draw(d3d_device *d, int32_t type, int32_t primitives, const uint32_t *indices,
                    int32_t vertex_count, const void *vertices, int32_t stride)
{
    if (!d || !vertices || primitives <= 0 || !d->in_scene) return D3D_ERR_INVALID_CALL;
    GLenum mode = d3d_gl_primitive(type);
    int32_t count = d3d_vertices_of(type, primitives);
    // The caller's stride must equal the stride computed from the format. A mismatch means the
    // vertices are laid out in another way than the arrays would read them.
    if (mode == GLenum(-1) || count <= 0 || !d->fvf || d3d_layout_of(d->fvf).stride != stride)
        return D3D_ERR_INVALID_CALL;
    // The vertices are in the caller's memory, so an index at or past vertex_count would make
    // OpenGL read beyond them. One bad index refuses the whole draw.
    if (indices)
        for (int32_t i = 0; i < count; i++)
            if (indices[i] >= uint32_t(vertex_count)) return D3D_ERR_INVALID_CALL;
    // Null here means that no shader is bound and the fixed pipeline draws. A link with program 0
    // means the pair failed, and the draw is refused. The pointer goes into d->links and holds
    // only until that list changes.
    const d3d_program_link *link = d3d_gl_program(d);
    GLhandleARB program = link ? link->program : 0;
    if ((d->vs || d->ps) && !program) return D3D_ERR_INVALID_CALL;
    d3d_gl_stages(d, d->ps == nullptr);
    uint32_t attribs = 0;
    d3d_gl_arrays(d, vertices, stride, &attribs);
    if (program) {
        glUseProgramObjectARB(program);
        d3d_gl_upload_constants(d, link);
    }
    if (indices)
        glDrawElements(mode, count, GL_UNSIGNED_INT, indices);
    else
        glDrawArrays(mode, 0, count);
    // Unbinding the program and turning off the attribute arrays named in the mask keeps this
    // draw's pointers and program out of the next one, which may use the fixed pipeline.
    if (program) glUseProgramObjectARB(0);
    for (int32_t r = 0; r < 16; r++)
        if (attribs & (1u << r)) glDisableVertexAttribArrayARB(GLuint(r));
    return D3D_OK;
}

// The vertex count follows from the primitive count, so vertices must hold that many. A null
// device or unknown type is left for d3d_gl_draw to refuse.
int32_t d3d_gl_draw_up(d3d_device *d, int32_t type, int32_t primitives, const void *vertices, int32_t stride)
{
    int32_t count = d3d_vertices_of(type, primitives);
    return d3d_gl_draw(d, type, primitives, nullptr, count, vertices, stride);
}

int32_t d3d_gl_draw_indexed_up(d3d_device *d, int32_t type, int32_t vertex_count, int32_t primitives,
                               const uint32_t *indices, const void *vertices, int32_t stride)
{
    // Without this test a null index pointer would turn into a draw without indices.
    if (!indices) return D3D_ERR_INVALID_CALL;
    return d3d_gl_draw(d, type, primitives, indices, vertex_count, vertices, stride);
}

// Makes the system-memory record first, then the GL texture with storage for every level and
// undefined content. Pixels arrive later through d3d_gl_unlock. On failure *out is null and
// nothing is kept.
int32_t d3d_gl_create_texture(d3d_device *d, int32_t width, int32_t height, int32_t levels, int32_t format,
                              d3d_texture **out)
{
    if (!d || !out) return D3D_ERR_INVALID_CALL;
    *out = nullptr;
    d3d_texture *t = new d3d_texture{};
    if (!d3d_texture_init(&t->common, width, height, levels, format)) {
        delete t;
        return D3D_ERR_INVALID_CALL;
    }
    glGenTextures(1, &t->name);
    t->target = GL_TEXTURE_2D;
    glBindTexture(GL_TEXTURE_2D, t->name);
    // X8R8G8B8 is stored without alpha, so sampling it gives an alpha of 1 whatever the unused
    // byte holds.
    GLint internal = format == D3D_FMT_A8 ? GL_ALPHA : format == D3D_FMT_X8R8G8B8 ? GL_RGB : GL_RGBA;
    int32_t w = width, h = height;
    // Each level is half the one before, never below 1: 64 x 16 goes on as 32 x 8, 16 x 4, 8 x 2,
    // 4 x 1, 2 x 1 and 1 x 1.
    for (int32_t level = 0; level < t->common.levels; level++) {
        glTexImage2D(GL_TEXTURE_2D, level, internal, w, h, 0, format == D3D_FMT_A8 ? GL_ALPHA : GL_BGRA,
                     GL_UNSIGNED_BYTE, nullptr);
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    // Tells OpenGL where the chain ends. A shorter chain than the full one would otherwise be
    // incomplete for the mipmap filters.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, t->common.levels - 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // These must match the filters just set in OpenGL, because d3d_gl_sampler makes no calls while
    // the stored values equal the wanted ones.
    t->applied_mag = t->applied_min = D3D_TEXF_LINEAR;
    t->applied_mip = D3D_TEXF_NONE;
    t->applied_aniso = 1;
    *out = t;
    return D3D_OK;
}

// The cube and volume counterpart of d3d_gl_create_texture, with a single level. Every kind other
// than a cube is made as a 3D texture.
int32_t d3d_gl_create_layered(d3d_device *d, int32_t kind, int32_t width, int32_t height, int32_t depth,
                              int32_t format, d3d_texture **out)
{
    if (!d || !out) return D3D_ERR_INVALID_CALL;
    *out = nullptr;
    d3d_texture *t = new d3d_texture{};
    if (!d3d_texture_init_layered(&t->common, kind, width, height, depth, format)) {
        delete t;
        return D3D_ERR_INVALID_CALL;
    }
    t->target = kind == D3D_TEXTURE_CUBE ? GLenum(GL_TEXTURE_CUBE_MAP) : GLenum(GL_TEXTURE_3D);
    glGenTextures(1, &t->name);
    glBindTexture(t->target, t->name);
    GLint internal = format == D3D_FMT_A8 ? GL_ALPHA : format == D3D_FMT_X8R8G8B8 ? GL_RGB : GL_RGBA;
    GLenum source = format == D3D_FMT_A8 ? GL_ALPHA : GL_BGRA;
    // The six face targets are consecutive numbers from positive x, so face 0 to 5 can be added to
    // the first. All of them need storage of the same size for the cube to be complete.
    if (kind == D3D_TEXTURE_CUBE)
        for (int32_t face = 0; face < 6; face++)
            glTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, internal, width, height, 0, source,
                         GL_UNSIGNED_BYTE, nullptr);
    else
        glTexImage3D(GL_TEXTURE_3D, 0, internal, width, height, depth, 0, source, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(t->target, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(t->target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(t->target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Clamping to the edge keeps filtering at the border of a face from wrapping round to its
    // opposite side.
    if (kind == D3D_TEXTURE_CUBE)
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            glTexParameteri(t->target, wrap, GL_CLAMP_TO_EDGE);
    t->applied_mag = t->applied_min = D3D_TEXF_LINEAR;
    t->applied_mip = D3D_TEXF_NONE;
    t->applied_aniso = 1;
    *out = t;
    return D3D_OK;
}

// The GL name is deleted and the texture taken out of every stage before the record is freed, so
// the next draw finds an empty stage, not a dangling pointer.
void d3d_gl_release_texture(d3d_texture *t)
{
    if (!t) return;
    if (t->name) glDeleteTextures(1, &t->name);
    if (d3d_gl_object && d3d_gl_object->device)
        for (d3d_texture *&bound : d3d_gl_object->device->textures)
            if (bound == t) bound = nullptr;
    delete t;
}

// Ends a lock by sending the whole of level 0 from system memory to OpenGL. Smaller levels are not
// touched here; d3dx_gl_filter rebuilds them. A texture that is not locked is refused.
int32_t d3d_gl_unlock(d3d_texture *t, int32_t level)
{
    if (!t || level != 0 || !t->common.locked) return D3D_ERR_INVALID_CALL;
    t->common.locked = 0;
    const d3d_texture_common &c = t->common;
    int32_t bytes = d3d_format_bytes(c.format);
    GLenum source = c.format == D3D_FMT_A8 ? GL_ALPHA : GL_BGRA;
    glBindTexture(t->target, t->name);
    // OpenGL counts a row in pixels, not bytes: a pitch of 256 with 4 bytes a pixel gives 64.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, c.pitch / bytes);
    if (c.kind == D3D_TEXTURE_VOLUME)
        glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, c.width, c.height, c.layers, source, GL_UNSIGNED_BYTE,
                        c.bits.data());
    else
        for (int32_t layer = 0; layer < c.layers; layer++)
            glTexSubImage2D(c.kind == D3D_TEXTURE_CUBE ? GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + layer)
                                                       : GLenum(GL_TEXTURE_2D),
                            0, 0, 0, c.width, c.height, source, GL_UNSIGNED_BYTE,
                            c.bits.data() + size_t(layer) * size_t(c.height) * size_t(c.pitch));
    // The row length is global state and would skew later uploads of another width, so it returns
    // to 0, meaning the width of the image itself.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return D3D_OK;
}

// The compiled shader object, 0 when the text does not compile.
GLhandleARB d3d_gl_compile(bool vertex, const char *code)
{
    // The null length tells OpenGL that the text ends with a zero. A failed object is deleted
    // here, so the caller has nothing to free.
    GLhandleARB object = glCreateShaderObjectARB(vertex ? GL_VERTEX_SHADER_ARB : GL_FRAGMENT_SHADER_ARB);
    glShaderSourceARB(object, 1, &code, nullptr);
    glCompileShaderARB(object);
    GLint ok = 0;
    glGetObjectParameterivARB(object, GL_OBJECT_COMPILE_STATUS_ARB, &ok);
    if (ok) return object;
    glDeleteObjectARB(object);
    return 0;
}

// Shared by both kinds of shader. The text is compiled at once, so bad code fails here and not at
// the first draw; linking waits until d3d_gl_program sees the pair in use.
int32_t d3d_gl_make_shader(d3d_device *d, bool vertex, uint32_t declaration, const char *code,
                           d3d_shader **out)
{
    if (!d || !code || !out) return D3D_ERR_INVALID_CALL;
    *out = nullptr;
    if (!GLEW_ARB_shader_objects || !(vertex ? GLEW_ARB_vertex_shader : GLEW_ARB_fragment_shader))
        return D3D_ERR_NOT_AVAILABLE;
    GLhandleARB object = d3d_gl_compile(vertex, code);
    if (!object) return D3D_ERR_INVALID_CALL;
    d3d_shader *s = new d3d_shader{};
    s->vertex = vertex;
    s->object = object;
    s->declaration = declaration;
    d3d_read_inputs(s, code);
    // The text is kept only for pixel programs that mention D3D_KIND, since they may be compiled
    // again for other textures. An empty code is how d3d_gl_bound_kinds recognises a program
    // without variants.
    if (!vertex && std::strstr(code, "D3D_KIND")) s->code = code;
    *out = s;
    return D3D_OK;
}

// The kinds of the textures on the stages (2 bits a stage) when the pixel
// program samples by what is bound, else 0.
uint32_t d3d_gl_bound_kinds(const d3d_device *d)
{
    if (!d->ps || d->ps->code.empty()) return 0;
    // Kind 1 on stage 0 and kind 2 on stage 1 give 1 | 2 << 2 = 9. A kind has to fit in two bits,
    // and an empty stage looks the same as kind 0.
    uint32_t key = 0;
    for (int32_t s = 0; s < D3D_MAX_STAGES; s++)
        if (d->textures[s]) key |= uint32_t(d->textures[s]->common.kind) << (2 * s);
    return key;
}

// The pixel program's object for those kinds, compiled at their first draw
// with D3D_KINDn defined; 0 when it does not compile.
GLhandleARB d3d_gl_pixel_object(d3d_shader *s, uint32_t key)
{
    // Key 0 needs no defines, so the object compiled at creation serves.
    if (!key) return s->object;
    for (const auto &v : s->variants)
        if (v.first == key) return v.second;
    std::string text = s->code, defines;
    // Key 9 adds "#define D3D_KIND0 1" and "#define D3D_KIND1 2". Stages of kind 0 get no define
    // at all.
    for (int32_t i = 0; i < D3D_MAX_STAGES; i++)
        if ((key >> (2 * i)) & 3)
            defines +=
                "#define D3D_KIND" + std::to_string(i) + " " + std::to_string((key >> (2 * i)) & 3) + "\n";
    // The defines go in after the first line, because GLSL wants a #version directive ahead of
    // everything but comments and blank space. A text of a single line gets them in front.
    size_t line = text.find('\n');
    text.insert(line == std::string::npos ? 0 : line + 1, defines);
    GLhandleARB object = d3d_gl_compile(false, text.c_str());
    // A failed compile is stored as 0 as well, so it is not tried again on every draw.
    s->variants.push_back({key, object});
    return object;
}

int32_t d3d_gl_create_vs(d3d_device *d, uint32_t declaration, const char *code, d3d_shader **out)
{
    return d3d_gl_make_shader(d, true, declaration, code, out);
}

// A pixel program has no vertex declaration, hence the 0.
int32_t d3d_gl_create_ps(d3d_device *d, const char *code, d3d_shader **out)
{
    return d3d_gl_make_shader(d, false, 0, code, out);
}

// Takes the shader out of the device before freeing it. A link left behind would hold a dangling
// pointer, and could match a new shader that happened to get the same address.
void d3d_gl_release_shader(d3d_shader *s)
{
    if (!s) return;
    if (d3d_gl_object && d3d_gl_object->device) {
        d3d_device *d = d3d_gl_object->device;
        d3d_gl_drop_links(d, s);
        if (d->vs == s) d->vs = nullptr;
        if (d->ps == s) d->ps = nullptr;
    }
    if (s->object) glDeleteObjectARB(s->object);
    // The variants are GL objects of their own, apart from the base object; the failed ones are 0
    // and skipped.
    for (const auto &v : s->variants)
        if (v.second) glDeleteObjectARB(v.second);
    delete s;
}

// The length of the program's uniform array of that name (0 none), at
// most limit.
int32_t d3d_gl_array_length(GLhandleARB program, const char *name, int32_t limit)
{
    GLint count = 0;
    glGetObjectParameterivARB(program, GL_OBJECT_ACTIVE_UNIFORMS_ARB, &count);
    char text[64];
    size_t length = std::strlen(name);
    for (GLint i = 0; i < count; i++) {
        GLsizei got = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniformARB(program, GLuint(i), GLsizei(sizeof text), &got, &size, &type, text);
        // Ends the name at the reported length, or makes it empty when that length does not fit
        // the buffer.
        text[got >= 0 && size_t(got) < sizeof text ? got : 0] = 0;
        // Drivers report an array as "vc" or as "vc[0]", and both match. The check of the next
        // character keeps a longer name such as "vcolor" from counting as "vc".
        if (std::strncmp(text, name, length) == 0 && (text[length] == 0 || text[length] == '['))
            return size < limit ? size : limit;
    }
    return 0;
}

// The linked program of the bound pair (made once per pair); null without
// shaders, and a link without a program when the pair does not link.
const d3d_program_link *d3d_gl_program(d3d_device *d)
{
    if (!d->vs && !d->ps) return nullptr;
    // The kinds are part of the key, because one pixel program can need a different object for
    // each combination of bound textures.
    uint32_t kinds = d3d_gl_bound_kinds(d);
    for (const d3d_program_link &l : d->links)
        if (l.vertex == d->vs && l.pixel == d->ps && l.kinds == kinds) return &l;
    GLhandleARB pixel = d->ps ? d3d_gl_pixel_object(d->ps, kinds) : 0;
    if (d->ps && !pixel) {
        // The failure is cached with program 0, so the same pair with the same kinds is refused at
        // later draws without another compile.
        d->links.push_back(d3d_program_link{d->vs, d->ps, kinds, 0, 0, 0});
        return &d->links.back();
    }
    GLhandleARB program = glCreateProgramObjectARB();
    if (d->vs) glAttachObjectARB(program, d->vs->object);
    if (d->ps) glAttachObjectARB(program, pixel);
    char name[8];
    // Attribute numbers take effect only when the program is linked, so they are bound before
    // glLinkProgramARB. Without a vertex program there is nothing to name.
    for (int r = 0; r < 16 && d->vs; r++) {
        std::snprintf(name, sizeof name, "v%d", r);
        glBindAttribLocationARB(program, GLuint(r), name);
    }
    glLinkProgramARB(program);
    GLint ok = 0;
    glGetObjectParameterivARB(program, GL_OBJECT_LINK_STATUS_ARB, &ok);
    int32_t vertex_constants = 0, pixel_constants = 0;
    if (!ok) {
        glDeleteObjectARB(program);
        program = 0;
    } else {
        // The limits equal the sizes of the device's constant tables, so an upload cannot read
        // past their end.
        vertex_constants = d3d_gl_array_length(program, "vc", 256);
        pixel_constants = d3d_gl_array_length(program, "pc", 32);
    }
    d->links.push_back(d3d_program_link{d->vs, d->ps, kinds, program, vertex_constants, pixel_constants});
    return &d->links.back();
}

// Null goes back to fixed vertex processing. The flag test keeps a pixel program out of the vertex
// slot; d3d_gl_set_ps does the reverse. Nothing is linked until a draw.
int32_t d3d_gl_set_vs(d3d_device *d, d3d_shader *s)
{
    if (!d || (s && !s->vertex)) return D3D_ERR_INVALID_CALL;
    d->vs = s;
    return D3D_OK;
}

int32_t d3d_gl_set_ps(d3d_device *d, d3d_shader *s)
{
    if (!d || (s && s->vertex)) return D3D_ERR_INVALID_CALL;
    d->ps = s;
    return D3D_OK;
}

// Values go into the device's table and reach OpenGL at the next draw, so they hold across a
// change of shader.
int32_t d3d_gl_vs_constant(d3d_device *d, int32_t reg, const float *values, int32_t count)
{
    return d ? d3d_set_constants(d->vs_constants, 256, reg, values, count) : D3D_ERR_INVALID_CALL;
}

int32_t d3d_gl_ps_constant(d3d_device *d, int32_t reg, const float *values, int32_t count)
{
    return d ? d3d_set_constants(d->ps_constants, 32, reg, values, count) : D3D_ERR_INVALID_CALL;
}

// Used for a new device and for a reset. d3d_defaults fills the tables first, and the loop then
// sends each stored state through the normal setter, so OpenGL and the tables agree.
void d3d_gl_default_states(d3d_device *d)
{
    d3d_defaults(d);
    for (int32_t state = 0; state < D3D_RS_COUNT; state++) d3d_gl_set_render_state(d, state, d->rs[state]);
    for (int32_t i = 0; i < d->max_lights; i++) glDisable(GLenum(GL_LIGHT0 + i));
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    // Set once here, as no render state handled above changes the depth comparison or the point
    // size.
    glDepthFunc(GL_LEQUAL);
    glPointSize(5.0f);
    // This loads the projection as well, so with the model-view matrix that follows all fixed
    // matrices are in place.
    d3d_gl_set_viewport(d, &d->viewport);
    d3d_gl_load_model_view(d);
}

} // namespace

// The entries are matched by position, so their order must be that of the members of d3d_api.
// Neighbours of the same signature, such as the repeated depth check, can be swapped without an
// error from the compiler. d3d_texture_levels and d3d_lock work without a GL version of their own.
const d3d_api d3d_gl_api = {
    "OpenGL",
    d3d_gl_load,
    d3d_gl_create,
    d3d_gl_release,
    d3d_gl_object_window,
    d3d_gl_adapter_identifier,
    d3d_gl_display_mode,
    d3d_gl_check_multisample,
    d3d_gl_check_depth_format,
    d3d_gl_check_depth_format,
    d3d_gl_create_device,
    d3d_gl_release_device,
    d3d_gl_caps,
    d3d_gl_reset,
    d3d_gl_cooperative,
    d3d_gl_clear,
    d3d_gl_begin_scene,
    d3d_gl_end_scene,
    d3d_gl_present,
    d3d_gl_set_transform,
    d3d_gl_set_render_state,
    d3d_gl_set_stage_state,
    d3d_gl_set_sampler_state,
    d3d_gl_set_texture,
    d3d_gl_set_material,
    d3d_gl_set_light,
    d3d_gl_light_enable,
    d3d_gl_set_viewport,
    d3d_gl_set_fvf,
    d3d_gl_draw_up,
    d3d_gl_draw_indexed_up,
    d3d_gl_create_texture,
    d3d_gl_create_layered,
    d3d_gl_release_texture,
    d3d_texture_levels,
    d3d_lock,
    d3d_gl_unlock,
    d3d_gl_create_vs,
    d3d_gl_create_ps,
    d3d_gl_release_shader,
    d3d_gl_set_vs,
    d3d_gl_set_ps,
    d3d_gl_vs_constant,
    d3d_gl_ps_constant,
};

namespace
{

// Turns the Direct3D result into the 0 or -1 that this table's functions return.
int32_t d3dx_gl_load()
{
    return d3d_gl_load() == D3D_OK ? 0 : -1;
}

// Rebuilds the smaller levels from level 0, so it belongs after the d3d_gl_unlock that uploaded
// the new pixels. A texture of one level has nothing to build and gives -1. glGenerateMipmap is a
// pointer loaded by GLEW and is null when the context lacks it.
int32_t d3dx_gl_filter(d3d_texture *t)
{
    if (!t || t->fake || t->common.levels < 2 || !glGenerateMipmap) return -1;
    glBindTexture(GL_TEXTURE_2D, t->name);
    glGenerateMipmap(GL_TEXTURE_2D);
    return 0;
}

} // namespace

// Matched by position to the members of d3dx_api, like the table above.
const d3dx_api d3dx_gl_api = {"OpenGL",      d3dx_gl_load,           d3dx_assemble,
                              d3dx_compile,  d3dx_gl_vertex_profile, d3dx_gl_pixel_profile,
                              d3dx_gl_filter};
