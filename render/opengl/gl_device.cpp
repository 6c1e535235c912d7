// The OpenGL device: creation on the window's context, the sixteen common
// slots, the state flush of draw_mesh, render targets, lights, and the ARB
// and GLSL shader slots.
#include "render/opengl/gl_device.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/material.h"
#include "render/shader.h"
#include "render/texture.h"

// GLEW's entry points are read from the library loaded at first use.
#include "platform/lazy_lib.h"
#include <GL/glew.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Client arrays of the vertex formats.
enum : uint32_t {
    // One bit per OpenGL client array, so gl_set_arrays can build the wanted set as a mask and
    // find the arrays to switch by comparing it with the set that is on now.
    GL_ARRAY_VERTEX = 1,
    GL_ARRAY_NORMAL = 2,
    GL_ARRAY_TEXCOORD = 4,
    GL_ARRAY_COLOR = 8,
};

// The device-private block of the render context.
struct gl_private {
    // Brought up to date by gl_set_arrays once its four gl_client_array calls are done.
    // gl_flush_state reads the colour bit to decide where the tint is applied, so the arrays have
    // to be set before the flush.
    uint32_t client_arrays;     // GL_ARRAY_* enabled now
    pw_window *window;          // the window the context draws to
    pw_gl_context context;      // the rendering context
    // Set while the material's slot 0 gives no drawable texture, even though the white texture may
    // then be bound with GL_TEXTURE_2D enabled. While it is set, the next textured draw binds its
    // texture again whatever bound_texture says.
    uint8_t texturing_disabled; // texture unit 0 draws untextured
    // A cache: gl_apply_texture0 skips the bind when the wanted name equals this one, so a stale
    // value would draw the wrong picture. It goes back to 0 when that texture is deleted or the
    // context is dropped.
    uint32_t bound_texture;     // name bound on unit 0
    uint32_t white_texture;     // 1 x 1 white, bound on units 0 and 1 while untextured
    // Lets a draw that keeps the texture but changes the clamp setting update just the wrap
    // parameters, without a new bind.
    uint8_t bound_clamp;        // wrap of the bound texture: 1 clamp to edge, 0 repeat
    uint8_t multitexture;       // GL_ARB_multitexture
    uint8_t bump_unit;          // a third unit exists for the bump map
    uint8_t frame_buffers;      // frame-buffer objects exist
    uint8_t arb_fragment;       // GL_ARB_fragment_program
};
// gl_state casts the context's raw byte block to this struct, so a field added above must still
// fit in the block.
static_assert(sizeof(gl_private) <= RENDER_DEVICE_PRIVATE_SIZE, "fits the context's device block");

// Consulted when a texture is first made a target and by gl_has_frame_buffer_objects. Turning it
// off does not take away the frame buffer a target already has.
bool gl_fbo_wanted = true;

// The block belongs to render_global, so a render context must exist before this is called;
// gl_create_device tests for one first.
gl_private *gl_state()
{
    return reinterpret_cast<gl_private *>(render_global->device_private);
}

// Splits a packed colour whose red is in the top byte and alpha in the lowest. 0xFF800040 gives
// shifts of 24, 16, 8 and 0, so the bytes 255, 128, 0 and 64 and the floats 1.0, 0.502, 0.0 and
// 0.251.
void gl_color4(uint32_t rgba, float out[4])
{
    for (int i = 0; i < 4; i++) out[i] = float((rgba >> (24 - 8 * i)) & 0xFF) / 255.0f;
}

// Without the multitexture extension there is just unit 0 and no entry point to select it with, so
// the call does nothing.
void gl_active_unit(int unit)
{
    if (gl_state()->multitexture) glActiveTextureARB(GL_TEXTURE0_ARB + unit);
}

// --- draw modes ---

// Vertex colour in place of the texture's colour. With a second unit, which
// multiplies by the primary colour already, unit 0 passes the tint alone
// (taking the primary colour there too would count it twice); without one,
// unit 0 takes the primary colour in place of the texture's.
void gl_mode1_enter(const render_material *)
{
    // glTexEnvi acts on the active unit, so the draw-mode hooks rely on unit 0 being active. The
    // helpers that bind slot textures switch back to unit 0 when they are done for this reason.
    if (gl_state()->multitexture)
        glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_REPLACE);
    else
        glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE1_RGB, GL_PRIMARY_COLOR);
}
void gl_mode1_leave()
{
    // These are the values gl_setup_combiners gives unit 0. Both are put back whichever branch
    // gl_mode1_enter took, and a change to the combiner setup has to be repeated here.
    glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_MODULATE);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE1_RGB, GL_TEXTURE);
}
void gl_mode2_enter(const render_material *)
{
    // Cuts pixels out by their final alpha instead of blending them: an alpha byte of 128 (0.502)
    // passes the test and 127 (0.498) is dropped, so a dropped pixel writes neither colour nor
    // depth.
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.5f);
}
void gl_mode2_leave()
{
    glDisable(GL_ALPHA_TEST);
}
void gl_mode4_enter(const render_material *)
{
    // Takes unit 0 out of combine mode, so it gives the texture's own colour without the constant
    // tint. The combiner operands stay stored in the unit, which is why leaving the mode has to
    // switch only the mode back.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
}
void gl_mode4_leave()
{
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
}

// --- frames ---

// Clears depth even while depth writes are off, then forgets the request.
void gl_clear_pending_depth(GLbitfield more)
{
    // The caller passes the other buffers to clear in `more`; depth joins them if a clear is
    // pending. With nothing to clear the function returns before touching OpenGL.
    render_context *c = render_global;
    GLbitfield bits = more;
    if (c->depth_clear_pending) bits |= GL_DEPTH_BUFFER_BIT;
    if (!bits) return;
    // glClear obeys the depth mask, so with writes off the depth buffer would keep its old
    // contents. The mask is opened for the clear and closed again, which keeps it equal to
    // device_depth_write.
    if ((bits & GL_DEPTH_BUFFER_BIT) && !c->device_depth_write) glDepthMask(GL_TRUE);
    glClear(bits);
    if ((bits & GL_DEPTH_BUFFER_BIT) && !c->device_depth_write) glDepthMask(GL_FALSE);
    c->depth_clear_pending = 0;
}

// Applies the clear colour, ambient light and viewport if they changed, then clears. The clear
// colour must be set before the glClear in gl_clear_pending_depth, or the frame would start with
// the previous colour.
int gl_begin_frame()
{
    render_context *c = render_global;
    if (c->dirty & RENDER_DIRTY_CLEAR_COLOR) {
        float rgba[4];
        gl_color4(c->clear_color, rgba);
        glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    if (c->dirty & RENDER_DIRTY_AMBIENT) {
        float rgba[4];
        gl_color4(c->ambient, rgba);
        glLightModelfv(GL_LIGHT_MODEL_AMBIENT, rgba);
    }
    if (c->dirty & RENDER_DIRTY_VIEWPORT) {
        // The rectangle is held as two corners while OpenGL wants a corner and a size: x0 = 10 and
        // x1 = 650 give a width of 640.
        const render_rect &v = c->viewport;
        glViewport(v.x0, v.y0, v.x1 - v.x0, v.y1 - v.y0);
    }
    // Only the three bits handled here are dropped; the matrix, blend, fog and material bits stay
    // for gl_flush_state at the next draw.
    c->dirty &= ~uint32_t(RENDER_DIRTY_CLEAR_COLOR | RENDER_DIRTY_AMBIENT | RENDER_DIRTY_VIEWPORT);
    gl_clear_pending_depth(GL_COLOR_BUFFER_BIT);
    return 0;
}

int gl_end_frame()
{
    pw_gl_swap(gl_state()->window);
    return 0;
}

// Can be called twice: the second call finds no context and returns. The context is released from
// the thread before it is deleted, and a failed release is logged without stopping the deletion.
void gl_drop_context()
{
    gl_private *g = gl_state();
    if (!g->context) return;
    if (!pw_gl_make_current(g->window, nullptr))
        log_printf("warn: Release of OpenGL device and rendering context failed.\n");
    pw_gl_context_delete(g->context);
    g->context = nullptr;
    // Texture names die with the context. A cached name left here could match a texture of the
    // next context and make gl_apply_texture0 skip a bind it needs.
    g->bound_texture = 0;
    g->white_texture = 0; // went with the context
}

// Texture pages and shaders are told first, while the context is still current, so the OpenGL
// calls made in their cleanup still have a context to act on. Dropping the context has to stay
// last.
int gl_release_device()
{
    texture_pages_release();
    shader_device_lost();
    gl_drop_context();
    return 0;
}

// --- textures ---

GLenum gl_format_of(int32_t format)
{
    // The same value serves as internal format, pixel format and the record's device_format. 0
    // marks a format this device cannot hold, and the callers turn it into a failure.
    switch (format) {
        case TEXTURE_FORMAT_ALPHA: return GL_ALPHA;
        case TEXTURE_FORMAT_RGB: return GL_RGB;
        case TEXTURE_FORMAT_RGBA: return GL_RGBA;
        default: return 0;
    }
}

// Binds a texture on unit 0 for a moment; gl_bind_restore puts the cached
// binding back, so the flush's cache stays true.
void gl_bind_restore()
{
    glBindTexture(GL_TEXTURE_2D, gl_state()->bound_texture);
}

// Makes a texture of zero bytes at the record's size and stores its name, format and byte size in
// the record. The record is not changed when it returns -1, because the checks and the allocation
// come before the first OpenGL call.
int gl_texture_create(texture_record *r)
{
    GLenum format = gl_format_of(r->format);
    int32_t bytes = texture_format_bytes(r->format);
    if (!format || r->width < 1 || r->height < 1) return -1;
    // Computed in 64 bits because the product can pass the 32-bit byte_size field: 32768 x 32768
    // RGBA is 4294967296 bytes and is refused, while 1024 x 1024 RGBA is 4194304 and fits.
    int64_t size = int64_t(r->width) * r->height * bytes;
    if (size > INT32_MAX) return -1;
    // OpenGL leaves a texture's contents undefined when it is given no pixels, so a zeroed buffer
    // is uploaded and the texture starts out black, with alpha 0 where the format has alpha.
    void *zero = std::calloc(size_t(size), 1);
    if (!zero) return -1;
    GLuint name = 0;
    glGenTextures(1, &name);
    gl_active_unit(0);
    glBindTexture(GL_TEXTURE_2D, name);
    // A render target gets no mipmaps: drawing into it changes level 0 alone, and smaller levels
    // would keep showing the old picture.
    bool mipmaps = (r->flags & TEXTURE_MIPMAPS) && !(r->flags & TEXTURE_RENDER_TARGET);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    if (mipmaps)
        gluBuild2DMipmaps(GL_TEXTURE_2D, GLint(format), r->width, r->height, format, GL_UNSIGNED_BYTE, zero);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), r->width, r->height, 0, format, GL_UNSIGNED_BYTE, zero);
    std::free(zero);
    gl_bind_restore();
    r->byte_size = int32_t(size);
    r->device_handle = int32_t(name);
    r->device_format = int32_t(format);
    return 0;
}

// Frees the frame buffer and depth buffer of a target and zeroes both handles. The tests are for
// handles above zero because depth_buffer may hold -1, the mark gl_make_target leaves after a
// failed try, which is no OpenGL name.
void gl_delete_target_objects(texture_record *r)
{
    if (!gl_state()->frame_buffers) return;
    if (r->frame_buffer > 0) {
        GLuint fb = GLuint(r->frame_buffer);
        glDeleteFramebuffers(1, &fb);
    }
    if (r->depth_buffer > 0) {
        GLuint db = GLuint(r->depth_buffer);
        glDeleteRenderbuffers(1, &db);
    }
    r->frame_buffer = r->depth_buffer = 0;
}

// Declared ahead because gl_texture_release has to leave a target before deleting it.
int gl_set_render_target(texture_record *record);

void gl_texture_release(texture_record *r)
{
    render_context *c = render_global;
    gl_private *g = gl_state();
    // A target that goes away stops being drawn into first.
    if (c->render_target == r) gl_set_render_target(nullptr);
    GLuint name = GLuint(r->device_handle);
    if (name) glDeleteTextures(1, &name);
    // The name may come back for a new texture: the cache must not claim
    // that one is bound.
    if (name && g->bound_texture == name) g->bound_texture = 0;
    // Comes after the target has been unbound above, so the frame buffer deleted here is not the
    // one being drawn into.
    gl_delete_target_objects(r);
    r->device_handle = 0;
}

// Uploads a rectangle of pixels into an existing texture, with rows tightly packed in the record's
// format. An empty rectangle succeeds without touching the texture; one that reaches outside it is
// refused.
int gl_texture_update(texture_record *r, int32_t x, int32_t y, int32_t width, int32_t height,
                      const void *pixels)
{
    GLenum format = gl_format_of(r->format);
    if (!format || !r->device_handle) return -1;
    // The far edges are tested by subtraction, so a large x plus width cannot overflow. In a
    // texture 256 wide, x = 200 with width = 100 fails because 200 > 156.
    if (x < 0 || y < 0 || width < 0 || height < 0 || x > r->width - width || y > r->height - height)
        return -1;
    if (width == 0 || height == 0) return 0;
    r->has_alpha = 0;
    if (r->format == TEXTURE_FORMAT_RGBA) {
        const uint8_t *p = static_cast<const uint8_t *>(pixels);
        for (int64_t i = 0, n = int64_t(width) * height; i < n; i++)
            if (p[4 * i + 3] != 255) {
                r->has_alpha = 1;
                break;
            }
    }
    gl_active_unit(0);
    glBindTexture(GL_TEXTURE_2D, GLuint(r->device_handle));
    bool whole = x == 0 && y == 0 && width == r->width && height == r->height;
    // gluBuild2DMipmaps defines the whole chain of levels from the pixels it gets, so it can be
    // used only when the update covers the full texture. Other updates go into level 0 at their
    // offset.
    if ((r->flags & TEXTURE_MIPMAPS) && whole) {
        gluBuild2DMipmaps(GL_TEXTURE_2D, GLint(format), width, height, format, GL_UNSIGNED_BYTE, pixels);
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, format, GL_UNSIGNED_BYTE, pixels);
        // A part of a mipmapped texture: the smaller levels follow level 0.
        if ((r->flags & TEXTURE_MIPMAPS) && glGenerateMipmap) glGenerateMipmap(GL_TEXTURE_2D);
    }
    gl_bind_restore();
    return 0;
}

// Bilinear resampling with pixel centres matched (edges clamped), so a
// picture scaled up and down again keeps its own values.
void gl_scale_pixels(const uint8_t *in, int32_t in_w, int32_t in_h, int32_t bytes, uint8_t *out,
                     int32_t out_w, int32_t out_h)
{
    // Maps an output pixel to the lower source pixel a and the weight f of the one after it.
    // Shrinking 4 pixels to 2, output 0 lands at 0.5 * 4 / 2 - 0.5 = 0.5: a = 0 and f = 0.5, the
    // mean of pixels 0 and 1. Growing 2 to 4, output 0 lands at -0.25 and is clamped to 0, and
    // output 1 gets a = 0, f = 0.25.
    auto source = [](int32_t i, int32_t in_n, int32_t out_n, int32_t *a, float *f) {
        float at = std::clamp((float(i) + 0.5f) * float(in_n) / float(out_n) - 0.5f, 0.0f, float(in_n - 1));
        *a = std::min(int32_t(at), in_n - 1);
        *f = at - float(*a);
    };
    for (int32_t y = 0; y < out_h; y++) {
        int32_t y0;
        float fy;
        source(y, in_h, out_h, &y0, &fy);
        // At the last row or column the second sample is the edge pixel itself, so nothing past
        // the input is read.
        int32_t y1 = std::min(y0 + 1, in_h - 1);
        for (int32_t x = 0; x < out_w; x++) {
            int32_t x0;
            float fx;
            source(x, in_w, out_w, &x0, &fx);
            int32_t x1 = std::min(x0 + 1, in_w - 1);
            const uint8_t *p00 = in + (size_t(y0) * size_t(in_w) + size_t(x0)) * size_t(bytes);
            const uint8_t *p01 = in + (size_t(y0) * size_t(in_w) + size_t(x1)) * size_t(bytes);
            const uint8_t *p10 = in + (size_t(y1) * size_t(in_w) + size_t(x0)) * size_t(bytes);
            const uint8_t *p11 = in + (size_t(y1) * size_t(in_w) + size_t(x1)) * size_t(bytes);
            uint8_t *d = out + (size_t(y) * size_t(out_w) + size_t(x)) * size_t(bytes);
            for (int32_t k = 0; k < bytes; k++) {
                // Blends along x in the upper and the lower row, then between the two along y. The
                // result stays between the four input bytes, so the rounded value fits in a byte
                // without a clamp.
                float top = float(p00[k]) + (float(p01[k]) - float(p00[k])) * fx;
                float bottom = float(p10[k]) + (float(p11[k]) - float(p10[k])) * fx;
                d[k] = uint8_t(std::lround(top + (bottom - top) * fy));
            }
        }
    }
}

// Level 0 into the buffer at the record's size. GLU builds the mipmaps of a
// texture whose sides are not powers of two from a level 0 rescaled to
// powers of two: that level is read at its own size and scaled back.
int gl_texture_read(texture_record *r, void *buffer, int32_t *format)
{
    // The buffer must hold width * height pixels of the record's format, as no size is passed in.
    // Rows come without padding because gl_fixed_state sets the pack alignment to 1.
    GLenum gl_format = gl_format_of(r->format);
    if (!r->device_handle || !gl_format) return -1;
    gl_active_unit(0);
    glBindTexture(GL_TEXTURE_2D, GLuint(r->device_handle));
    GLint width = 0, height = 0;
    // The true size of level 0 is asked from OpenGL because the record holds the size that was
    // requested, and glGetTexImage writes the level at its real size. Reading a larger level
    // straight into the caller's buffer would overrun it.
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    int result = 0;
    if (width == r->width && height == r->height) {
        glGetTexImage(GL_TEXTURE_2D, 0, gl_format, GL_UNSIGNED_BYTE, buffer);
    } else if (width > 0 && height > 0) {
        std::vector<uint8_t> level;
        // Callers get failures as return values, so running out of memory is caught here and
        // becomes -1. The function still goes on to gl_bind_restore, which a thrown exception
        // would skip.
        try {
            level.resize(size_t(width) * size_t(height) * size_t(texture_format_bytes(r->format)));
        } catch (const std::bad_alloc &) {
            result = -1;
        }
        if (result == 0) {
            glGetTexImage(GL_TEXTURE_2D, 0, gl_format, GL_UNSIGNED_BYTE, level.data());
            gl_scale_pixels(level.data(), width, height, texture_format_bytes(r->format),
                            static_cast<uint8_t *>(buffer), r->width, r->height);
        }
    } else {
        result = -1;
    }
    gl_bind_restore();
    if (result != 0) return -1;
    // The format is optional: a null pointer means the caller does not want it. What it gets is
    // the OpenGL format stored by gl_texture_create.
    if (format) *format = r->device_format;
    return 0;
}

uint32_t gl_color_to_device(uint32_t rgba)
{
    // OpenGL reads byte colours in memory order red, green, blue, alpha. On a little-endian
    // machine 0x11223344 becomes 0x44332211, which is stored as the bytes 11 22 33 44.
    return __builtin_bswap32(rgba);
}

int gl_read_pixels(int32_t x, int32_t y, int32_t width, int32_t height, int32_t format, int32_t type,
                   void *buffer)
{
    // Reads from the frame buffer that is bound now, with x and y counted from its lower left
    // corner. Format and type are OpenGL values passed straight through, and the buffer must be
    // large enough for them.
    glFlush();
    glReadPixels(x, y, width, height, GLenum(format), GLenum(type), buffer);
    return 0;
}

// --- render targets ---

void gl_report_incomplete(GLenum status)
{
    // Turns the status of the last failed attempt into a log line. gl_make_target calls this only
    // after both depth formats have been refused.
    switch (status) {
        case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
            log_printf("FBO has one or several incomplete image attachments.\n");
            break;
        case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
            log_printf("FBO missing an image attachment.\n");
            break;
        case GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT:
            log_printf("FBO has one or several image attachments with different dimensions.\n");
            break;
        case GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT:
            log_printf("FBO has one or several image attachments with different internal formats.\n");
            break;
        case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER: log_printf("FBO has invalid draw buffer.\n"); break;
        case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER: log_printf("FBO has invalid read buffer.\n"); break;
        case GL_FRAMEBUFFER_UNSUPPORTED: log_printf("FBO format unsupported.\n"); break;
        default: log_printf("FBO unknown error.\n"); break;
    }
}

// A frame buffer drawing into texture `r` with a depth buffer of `format`
// attached at `attachment`; 0 when it is incomplete (deleted again, the
// status left in *status).
GLuint gl_target_frame_buffer(texture_record *r, GLenum format, GLenum attachment, GLuint *depth,
                              GLenum *status)
{
    GLuint fb = 0;
    // The depth buffer takes the texture's exact size, since a frame buffer with attachments of
    // different sizes is incomplete on older implementations.
    glGenRenderbuffers(1, depth);
    glBindRenderbuffer(GL_RENDERBUFFER, *depth);
    glRenderbufferStorage(GL_RENDERBUFFER, format, r->width, r->height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GLuint(r->device_handle), 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, *depth);
    *status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // Binds the window's frame buffer again whether or not the new one is complete. A caller that
    // wants to draw into the result has to bind it itself, as gl_set_render_target does.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (*status == GL_FRAMEBUFFER_COMPLETE) return fb;
    // Both objects are deleted and *depth is zeroed, so the second attempt in gl_make_target
    // starts from nothing and leaks nothing.
    glDeleteFramebuffers(1, &fb);
    glDeleteRenderbuffers(1, depth);
    *depth = 0;
    return 0;
}

// First use of a texture as a target: linear filters and, with frame-buffer
// objects, a depth and stencil buffer and a frame buffer drawing into the
// texture, so clip objects clip inside targets as on the window (depth
// alone where the device has no packed depth and stencil). An incomplete
// frame buffer is not kept (the frame buffer is copied instead); a
// depth-buffer handle of -1 remembers that it was tried.
void gl_make_target(texture_record *r)
{
    gl_active_unit(0);
    glBindTexture(GL_TEXTURE_2D, GLuint(r->device_handle));
    // The minifying filter must not use mipmaps, because drawing into the target fills level 0
    // alone and the other levels would be missing or out of date.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl_bind_restore();
    r->flags |= TEXTURE_RENDER_TARGET;
    // Stops here if frame buffers are missing or turned off, if the target already has one, or if
    // an earlier try failed (depth_buffer is -1, which counts as set). Such a target without a
    // frame buffer is filled by the copy in gl_set_render_target.
    if (!gl_state()->frame_buffers || !gl_fbo_wanted || r->frame_buffer || r->depth_buffer) return;
    GLuint depth = 0;
    GLenum status = 0;
    GLuint fb = gl_target_frame_buffer(r, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, &depth, &status);
    if (!fb) {
        // A refused depth and stencil format can leave errors queued in OpenGL. They are drained
        // so that a later glGetError does not report them as its own.
        while (glGetError() != GL_NO_ERROR) {
        }
        fb = gl_target_frame_buffer(r, GL_DEPTH_COMPONENT24, GL_DEPTH_ATTACHMENT, &depth, &status);
    }
    if (fb) {
        r->frame_buffer = int32_t(fb);
        r->depth_buffer = int32_t(depth);
        return;
    }
    gl_report_incomplete(status);
    r->frame_buffer = 0;
    r->depth_buffer = -1;
}

// Finishes the old target, then switches to the new one; null means the window. The old target
// must be dealt with first, since the copy below needs the frame buffer it was drawn in to be
// still bound.
int gl_set_render_target(texture_record *record)
{
    render_context *c = render_global;
    // A new target starts with every state group marked as changed, so the next frame start and
    // the next flush send everything again.
    c->dirty = RENDER_DIRTY_ALL;
    if (texture_record *old = c->render_target) {
        if (old->frame_buffer > 0) {
            // The picture is already in the texture, as the frame buffer drew straight into it.
            // Only the binding has to go back to the window.
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
        } else if (old->device_handle) {
            gl_active_unit(0);
            glBindTexture(GL_TEXTURE_2D, GLuint(old->device_handle));
            // Without a frame buffer object the target was drawn into the window's buffer, so its
            // picture is copied from the lower left corner into the texture. This is the moment
            // the texture gets its contents: reading it earlier gives the old ones.
            glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, old->width, old->height);
            gl_bind_restore();
        }
    }
    c->render_target = record;
    if (record && record->device_handle) {
        // A texture can carry the target flag without having been prepared, so the two handles are
        // looked at as well. Both at 0 means no attempt has been recorded yet.
        if (!(record->flags & TEXTURE_RENDER_TARGET) || (!record->frame_buffer && !record->depth_buffer))
            gl_make_target(record);
        if (record->frame_buffer > 0) glBindFramebuffer(GL_FRAMEBUFFER, GLuint(record->frame_buffer));
    }
    // The depth values now in reach belong to other drawing or are undefined, so a clear is
    // requested; it happens at the next gl_begin_frame or gl_clear_depth.
    c->depth_clear_pending = 1;
    return 0;
}

// --- lights ---

void gl_load_model_view()
{
    // Loads view * world, so a vertex goes through the world matrix first and the view matrix
    // second. The matrix mode is left on GL_MODELVIEW, which the other matrix code here also
    // returns to.
    render_context *c = render_global;
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(c->view.m);
    glMultMatrixf(c->world.m);
    c->dirty &= ~uint32_t(RENDER_DIRTY_VIEW | RENDER_DIRTY_WORLD);
}

GLint gl_max_lights()
{
    // The number of lights is up to the implementation, so index checks ask for it instead of
    // assuming a constant.
    GLint n = 0;
    glGetIntegerv(GL_MAX_LIGHTS, &n);
    return n;
}

// Sets up and enables one fixed-function light from its record. It answers -1 for a null record or
// an index the device does not have, and leaves OpenGL's lights as they were.
int gl_set_light(int32_t index, const light_record *light)
{
    if (!light || index < 0 || index >= gl_max_lights()) return -1;
    // OpenGL transforms a light's position by the model-view matrix in force at the moment it is
    // set. The current view and world must therefore be loaded first, or the light would be placed
    // by the previous object's matrix.
    gl_load_model_view();
    GLenum id = GLenum(GL_LIGHT0 + index);
    const vec3 &p = light->position;
    // The fourth component chooses the kind of light: with 0 the vector is a direction and the
    // light is infinitely far away, with 1 it is a place in space.
    float position[4] = {p.x, p.y, p.z, 0.0f};
    float direction[3] = {-p.x, -p.y, -p.z};
    if (light->kind == LIGHT_POINT) {
        // A point light sits at the origin of its own space, so the world matrix loaded above
        // decides where it ends up.
        position[0] = position[1] = position[2] = 0.0f;
        position[3] = 1.0f;
    } else if (light->kind == LIGHT_SPOT) {
        position[0] = -p.x;
        position[1] = -p.y;
        position[2] = -p.z;
        glLightfv(id, GL_SPOT_DIRECTION, direction);
    }
    glLightfv(id, GL_POSITION, position);
    glLightf(id, GL_SPOT_CUTOFF, 180.0f);
    glLightf(id, GL_SPOT_EXPONENT, 0.0f);
    float rgba[4];
    gl_color4(light->diffuse, rgba);
    glLightfv(id, GL_DIFFUSE, rgba);
    gl_color4(light->specular, rgba);
    glLightfv(id, GL_SPECULAR, rgba);
    gl_color4(light->ambient, rgba);
    glLightfv(id, GL_AMBIENT, rgba);
    // Falls off as 1 / (distance / radius); a light without a radius does
    // not fall off (a zero attenuation would divide by zero).
    bool falls = light->radius > 0.0f;
    glLightf(id, GL_CONSTANT_ATTENUATION, falls ? 0.0f : 1.0f);
    glLightf(id, GL_LINEAR_ATTENUATION, falls ? 1.0f / light->radius : 0.0f);
    glLightf(id, GL_QUADRATIC_ATTENUATION, 0.0f);
    glEnable(id);
    return 0;
}

int gl_disable_light(int32_t index)
{
    if (index < 0 || index >= gl_max_lights()) return -1;
    glDisable(GLenum(GL_LIGHT0 + index));
    return 0;
}

int gl_clear_depth()
{
    // Passing no other buffers makes this a depth clear that happens only if one is pending.
    // Calling it again with no depth-writing draw in between costs nothing, since gl_draw_mesh
    // sets the request again only after such a draw.
    gl_clear_pending_depth(0);
    return 0;
}

void gl_apply_color_mask(uint32_t m)
{
    // Bits 1, 2, 4 and 8 stand for red, green, blue and alpha, so a mask of 7 writes the colour
    // and leaves the stored alpha alone.
    glColorMask((m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0);
}

// Steps of clipping by a mask shape. Mode 1 clears the stencil and records the shape as ones
// without drawing it, mode 2 then draws where the stencil is 1, mode 3 where it is not, and mode 0
// ends the clipping. Other values change nothing.
void gl_stencil_pass(int32_t mode)
{
    render_context *c = render_global;
    GLboolean depth = c->device_depth_write ? GL_TRUE : GL_FALSE;
    switch (mode) {
        case 0:
            glDisable(GL_STENCIL_TEST);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            glStencilFunc(GL_NOTEQUAL, 1, 1);
            glDepthMask(depth);
            break;
        case 1:
            glClear(GL_STENCIL_BUFFER_BIT);
            glEnable(GL_STENCIL_TEST);
            // The test passes everywhere, and the GL_REPLACE operation set in gl_fixed_state and
            // mode 0 writes the reference value 1. Pixels of the shape that fail the depth test
            // keep their 0. Colour and depth writes are off so the shape itself stays invisible.
            glStencilFunc(GL_ALWAYS, 1, 1);
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            glDepthMask(GL_FALSE);
            break;
        case 2:
        case 3:
            // Depth writes come back as the device had them before the mask.
            gl_apply_color_mask(c->color_mask);
            glStencilFunc(mode == 2 ? GL_EQUAL : GL_NOTEQUAL, 1, 1);
            glDepthMask(depth);
            break;
        default: break;
    }
}

void gl_set_color_mask(uint32_t mask)
{
    render_context *c = render_global;
    // Equal masks are skipped, so color_mask has to match what OpenGL holds outside of the
    // mask-drawing step of gl_stencil_pass. That step switches colours off without changing the
    // field, which is how modes 2 and 3 know what to restore.
    if (mask == c->color_mask) return;
    c->color_mask = mask;
    gl_apply_color_mask(mask);
}

// --- the flush of draw_mesh ---

void gl_set_blend(int32_t mode)
{
    // Each mode picks the factors of source * src + destination * dst. The screen modes give s *
    // (1 - d) + d, so 0.5 over 0.5 becomes 0.75 and the result cannot pass 1. An unknown mode
    // returns and leaves the previous blending in force.
    GLenum src, dst;
    switch (mode) {
        case BLEND_NONE: glDisable(GL_BLEND); return;
        case BLEND_ALPHA: src = GL_SRC_ALPHA, dst = GL_ONE_MINUS_SRC_ALPHA; break;
        case BLEND_ADD: src = GL_ONE, dst = GL_ONE; break;
        case BLEND_SCREEN:
        case BLEND_SCREEN_2: src = GL_ONE_MINUS_DST_COLOR, dst = GL_ONE; break;
        case BLEND_INVERT_SOURCE: src = GL_ONE_MINUS_SRC_COLOR, dst = GL_SRC_COLOR; break;
        case BLEND_ADD_ALPHA: src = GL_SRC_ALPHA, dst = GL_ONE; break;
        default: return;
    }
    glEnable(GL_BLEND);
    glBlendFunc(src, dst);
}

void gl_set_fog(const render_fog &f)
{
    // Linear fog uses the start and end distances, the other kind an exponential density. Only the
    // parameters of the chosen kind are sent, because OpenGL ignores the others.
    if (!f.enable) {
        glDisable(GL_FOG);
        return;
    }
    glEnable(GL_FOG);
    if (f.linear) {
        glFogi(GL_FOG_MODE, GL_LINEAR);
        glFogf(GL_FOG_START, f.start);
        glFogf(GL_FOG_END, f.end);
    } else {
        glFogi(GL_FOG_MODE, GL_EXP);
        glFogf(GL_FOG_DENSITY, f.density);
    }
    float rgba[4];
    gl_color4(f.color, rgba);
    glFogfv(GL_FOG_COLOR, rgba);
}

void gl_set_wrap(bool clamp)
{
    // Changes the texture bound on the active unit, so the caller must have selected the unit and
    // bound the texture first.
    GLint wrap = clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
}

void gl_set_mag_filter(bool linear)
{
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
}

// The page texture of a material slot, 0 when the slot cannot be drawn.
GLuint gl_slot_texture(int32_t slot)
{
    if (slot < 0) return 0;
    texture_slot *s = resource_get(slot);
    if (!s || !s->page || !s->page->texture) return 0;
    return GLuint(s->page->texture->device_handle);
}

void gl_texturing(int unit, bool on)
{
    gl_active_unit(unit);
    if (on)
        glEnable(GL_TEXTURE_2D);
    else
        glDisable(GL_TEXTURE_2D);
}

// Texture slot 0 on units 1 and 0. The slot is looked up on every draw: its
// owner may have had it regenerated onto a new page.
void gl_apply_texture0(const render_material &m, bool dirty)
{
    gl_private *g = gl_state();
    GLuint name = gl_slot_texture(m.texture_slot[0]);
    if (!name) {
        // An untextured draw after another one has nothing to do unless the texture slot itself
        // changed.
        if (!dirty && g->texturing_disabled) return;
        g->texturing_disabled = 1;
        // Without the second unit or the white texture, plain untextured drawing is used: the
        // primary colour alone then reaches the screen.
        if (!g->multitexture || !g->white_texture) {
            if (g->multitexture) gl_texturing(1, false);
            gl_texturing(0, false);
            return;
        }
        // Untextured draws still run the combiners over a white texture:
        // unit 0 gives the tint and unit 1 multiplies in the lit or vertex
        // colour, as for textured draws, so lit objects show the tint too.
        for (int unit = 1; unit >= 0; unit--) {
            gl_active_unit(unit);
            glBindTexture(GL_TEXTURE_2D, g->white_texture);
            glEnable(GL_TEXTURE_2D);
        }
        // Keeps the cache true to what is bound, so gl_bind_restore puts the white texture back
        // after an upload between two untextured draws.
        g->bound_texture = g->white_texture;
        return;
    }
    bool clamp = m.clamp != 0;
    if (g->texturing_disabled || g->bound_texture != name) {
        // Both units get the same texture: unit 1 takes no colour from it, but a unit with
        // texturing disabled would skip its combiner and lose the primary colour. Counting down
        // leaves unit 0 active at the end.
        for (int unit = g->multitexture ? 1 : 0; unit >= 0; unit--) {
            gl_active_unit(unit);
            glBindTexture(GL_TEXTURE_2D, name);
            glEnable(GL_TEXTURE_2D);
            // Wrap and filter belong to the texture, so a newly bound one
            // gets the material's.
            gl_set_wrap(clamp);
            gl_set_mag_filter(m.linear_filter != 0);
        }
        g->texturing_disabled = 0;
        g->bound_texture = name;
        g->bound_clamp = clamp;
        // The wrap has just been set from the material, so the clamp bit is taken care of here.
        render_global->dirty &= ~uint32_t(RENDER_DIRTY_MAT_CLAMP);
    } else if (g->bound_clamp != clamp) {
        for (int unit = g->multitexture ? 1 : 0; unit >= 0; unit--) {
            gl_active_unit(unit);
            gl_set_wrap(clamp);
        }
        g->bound_clamp = clamp;
        render_global->dirty &= ~uint32_t(RENDER_DIRTY_MAT_CLAMP);
    }
    gl_active_unit(0);
}

// Texture slot 1 (the bump map) on unit 2, for shaders; it passes the colour
// of the units before it through unchanged.
void gl_apply_texture1(const render_material &m)
{
    if (!gl_state()->bump_unit) return;
    GLuint name = gl_slot_texture(m.texture_slot[1]);
    gl_active_unit(2);
    if (name) {
        glBindTexture(GL_TEXTURE_2D, name);
        glEnable(GL_TEXTURE_2D);
        // The bump map is clamped whatever the material says. Wrap belongs to the texture object,
        // so a texture used in both slots carries this setting to its other use until the wrap is
        // set again.
        gl_set_wrap(true);
    } else {
        glDisable(GL_TEXTURE_2D);
    }
    gl_active_unit(0);
}

void gl_material_color(GLenum which, uint32_t rgba)
{
    float c[4];
    gl_color4(rgba, c);
    glMaterialfv(GL_FRONT_AND_BACK, which, c);
}

// Sends the changed parts of the context to OpenGL before a draw, guided by the dirty bits:
// matrices, tint, blending and fog first, then the material. It depends on gl_set_arrays having
// run for the same mesh, because the tint is placed differently for vertices that carry colours.
void gl_flush_state()
{
    render_context *c = render_global;
    gl_private *g = gl_state();
    // A copy taken on entry. gl_load_model_view and gl_apply_texture0 clear bits in the context
    // while this runs, and the tests below still have to see what was dirty at the start.
    uint32_t d = c->dirty;
    const render_material &m = c->material;
    if (d & (RENDER_DIRTY_VIEW | RENDER_DIRTY_WORLD)) gl_load_model_view();
    if (d & RENDER_DIRTY_PROJECTION) {
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixf(c->projection.m);
        // Back to the model-view stack, so matrix calls made elsewhere do not change the
        // projection.
        glMatrixMode(GL_MODELVIEW);
    }
    if (d & (RENDER_DIRTY_TINT | RENDER_DIRTY_MAT_DIFFUSE | RENDER_DIRTY_MAT_LIGHTING)) {
        float tint[4], diffuse[4];
        gl_color4(c->tint, tint);
        gl_color4(m.diffuse, diffuse);
        gl_active_unit(0);
        // Unit 1 multiplies by the primary colour, which carries the tint
        // while lighting is off: unit 0 then takes white, so the tint counts
        // once. Lit and per-vertex colours do not carry it, nor does a
        // single unit.
        static const float white[4] = {1, 1, 1, 1};
        // Example with a tint of 0.5 and a diffuse of 0.8, unlit and with two units: unit 0 gives
        // white * texture, and unit 1 multiplies by the primary colour 0.5 * 0.8 = 0.4. With the
        // tint in unit 0 as well the result would be 0.2 times the texture.
        bool primary_has_tint = !m.lighting && g->multitexture && !(g->client_arrays & GL_ARRAY_COLOR);
        glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, primary_has_tint ? white : tint);
        if (!m.lighting)
            for (int i = 0; i < 4; i++) tint[i] *= diffuse[i];
        glColor4fv(tint);
    }
    if (d & RENDER_DIRTY_BLEND) gl_set_blend(c->blend_mode);
    if (d & RENDER_DIRTY_FOG) gl_set_fog(c->fog);
    const uint32_t common = RENDER_DIRTY_VIEW | RENDER_DIRTY_WORLD | RENDER_DIRTY_PROJECTION |
                            RENDER_DIRTY_TINT | RENDER_DIRTY_BLEND | RENDER_DIRTY_FOG;
    // The short way out for draws that share a material, where only the general bits are cleared.
    if (!(d & RENDER_DIRTY_MATERIAL)) {
        c->dirty &= ~common;
        // The slot's page may have changed although the material did not.
        if (m.texture_slot[0] >= 0) gl_apply_texture0(m, false);
        return;
    }
    if (d & RENDER_DIRTY_MAT_DRAW_MODE) device_apply_draw_mode(&m);
    gl_apply_texture0(m, (d & RENDER_DIRTY_MAT_TEXTURE0) != 0);
    if (d & RENDER_DIRTY_MAT_TEXTURE1) gl_apply_texture1(m);
    if (d & RENDER_DIRTY_MAT_AMBIENT) gl_material_color(GL_AMBIENT, m.ambient);
    if (d & RENDER_DIRTY_MAT_DIFFUSE) gl_material_color(GL_DIFFUSE, m.diffuse);
    if (d & RENDER_DIRTY_MAT_EMISSIVE) gl_material_color(GL_EMISSION, m.emissive);
    if (d & (RENDER_DIRTY_MAT_SPECULAR | RENDER_DIRTY_MAT_SHININESS)) {
        if (m.shininess == 0.0f) {
            glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SINGLE_COLOR);
        } else {
            glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SEPARATE_SPECULAR_COLOR);
            // OpenGL takes exponents of 0 to 128 only.
            float s = m.shininess > 128.0f ? 128.0f : m.shininess < 0.0f ? 0.0f : m.shininess;
            // A NaN shininess fails both comparisons above and comes through unchanged. It is the
            // one value that differs from itself, so s == s turns it into 0 before OpenGL sees it.
            glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, s == s ? s : 0.0f);
            gl_material_color(GL_SPECULAR, m.specular);
        }
    }
    if (d & RENDER_DIRTY_MAT_WIREFRAME) glPolygonMode(GL_FRONT_AND_BACK, m.wireframe ? GL_LINE : GL_FILL);
    if (d & RENDER_DIRTY_MAT_SMOOTH) glShadeModel(m.smooth ? GL_SMOOTH : GL_FLAT);
    if (d & RENDER_DIRTY_MAT_LIGHTING) {
        if (m.lighting) {
            glEnable(GL_LIGHTING);
            glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SEPARATE_SPECULAR_COLOR);
        } else {
            glDisable(GL_LIGHTING);
            glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SINGLE_COLOR);
        }
    }
    if (d & RENDER_DIRTY_MAT_DEPTH_TEST) {
        if (m.depth_test)
            glEnable(GL_DEPTH_TEST);
        else
            glDisable(GL_DEPTH_TEST);
    }
    if (d & RENDER_DIRTY_MAT_DEPTH_WRITE) {
        glDepthMask(m.depth_write ? GL_TRUE : GL_FALSE);
        // Remembers the mask OpenGL now has. gl_clear_pending_depth and gl_stencil_pass restore
        // the mask from this field, and gl_draw_mesh uses it to tell whether the depth buffer was
        // written.
        c->device_depth_write = m.depth_write ? 1 : 0;
    }
    if (d & RENDER_DIRTY_MAT_CULL) {
        if (m.cull)
            glEnable(GL_CULL_FACE);
        else
            glDisable(GL_CULL_FACE);
    }
    // Filters belong to the bound texture. While texturing is off that is not the material's
    // texture, and gl_apply_texture0 sets the magnifying filter itself when it binds one.
    if ((d & (RENDER_DIRTY_MAT_LINEAR_FILTER | RENDER_DIRTY_MAT_ANISOTROPIC)) && !g->texturing_disabled) {
        for (int unit = g->multitexture ? 1 : 0; unit >= 0; unit--) {
            gl_active_unit(unit);
            gl_set_mag_filter(m.linear_filter != 0);
        }
    }
    if (d & RENDER_DIRTY_MAT_NORMALIZE) {
        if (m.normalize)
            glEnable(GL_NORMALIZE);
        else
            glDisable(GL_NORMALIZE);
    }
    // Every material bit is applied now (the mipmap filter has nothing to set).
    c->dirty &= ~(common | 0x0FFFFF00u);
}

void gl_client_array(uint32_t bit, GLenum array, uint32_t wanted)
{
    gl_private *g = gl_state();
    // Does nothing if the array is already in the wanted state. The recorded state is left alone
    // here; gl_set_arrays stores the new set after its last call, when it has also compared the
    // colour bit.
    if ((g->client_arrays & bit) == (wanted & bit)) return;
    if (wanted & bit)
        glEnableClientState(array);
    else
        glDisableClientState(array);
}

// Points the client arrays at the vertices, enabling and disabling only the
// arrays whose state changes.
void gl_set_arrays(const mesh_group *mesh)
{
    gl_private *g = gl_state();
    // The arrays point into the mesh's own memory and OpenGL reads it at the draw call, so the
    // vertices must stay in place until gl_draw_mesh has drawn them.
    const uint8_t *v = static_cast<const uint8_t *>(mesh->vertices);
    GLsizei stride = device_vertex_size(mesh->vertex_format);
    uint32_t wanted = GL_ARRAY_VERTEX | GL_ARRAY_TEXCOORD;
    glVertexPointer(3, GL_FLOAT, stride, v);
    switch (mesh->vertex_format) {
        // The position fills bytes 0 to 11 in each format. Texture coordinates follow at 12 here,
        // at 16 after a four-byte colour, and at 24 after a three-float normal.
        case VERTEX_FORMAT_TEXTURED: glTexCoordPointer(2, GL_FLOAT, stride, v + 12); break;
        case VERTEX_FORMAT_COLORED:
            wanted |= GL_ARRAY_COLOR;
            glColorPointer(4, GL_UNSIGNED_BYTE, stride, v + 12);
            glTexCoordPointer(2, GL_FLOAT, stride, v + 16);
            break;
        // The remaining formats share position, normal and texture coordinates in their first 32
        // bytes. What follows in VERTEX_FORMAT_MESH is picked up by gl_glsl_bind_mesh_attributes.
        default:
            wanted |= GL_ARRAY_NORMAL;
            glNormalPointer(GL_FLOAT, stride, v + 12);
            glTexCoordPointer(2, GL_FLOAT, stride, v + 24);
            break;
    }
    gl_client_array(GL_ARRAY_VERTEX, GL_VERTEX_ARRAY, wanted);
    gl_client_array(GL_ARRAY_NORMAL, GL_NORMAL_ARRAY, wanted);
    gl_client_array(GL_ARRAY_TEXCOORD, GL_TEXTURE_COORD_ARRAY, wanted);
    gl_client_array(GL_ARRAY_COLOR, GL_COLOR_ARRAY, wanted);
    // After a colour array the current colour is undefined: set it again.
    // Where the tint is applied depends on the colour array too.
    if ((g->client_arrays ^ wanted) & GL_ARRAY_COLOR) render_global->dirty |= RENDER_DIRTY_TINT;
    g->client_arrays = wanted;
}

GLenum gl_primitive(int32_t primitive)
{
    // Indexed directly by the mesh's primitive number, so the order must match those numbers and
    // the value must be 0 to 5. There is no range check here.
    static const GLenum modes[] = {GL_POINTS,    GL_LINES,          GL_LINE_STRIP,
                                   GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN};
    return modes[primitive];
}

// Draws one mesh: checks it, points the arrays at it, flushes the state, puts the shader on, draws
// and lets the shader clean up. An empty mesh counts as success with nothing drawn; an unknown
// format or a bad index gives -1 before any state changes.
int gl_draw_mesh(mesh_group *mesh)
{
    render_context *c = render_global;
    if (!mesh || mesh->vertex_count <= 0 || mesh->index_count <= 0 || !mesh->vertices) return 0;
    int32_t primitives = device_primitive_count(mesh->primitive, mesh->index_count);
    if (primitives < 0 || device_vertex_size(mesh->vertex_format) == 0) return -1;
    // An index past the vertices would make OpenGL read outside them.
    if (mesh->indices)
        for (int32_t i = 0; i < mesh->index_count; i++)
            if (mesh->indices[i] >= uint32_t(mesh->vertex_count)) return -1;
    c->primitives += primitives;
    // The arrays go before the flush: they may mark the tint as dirty and they record whether the
    // mesh has colours, and the flush uses both.
    gl_set_arrays(mesh);
    gl_flush_state();
    shader_apply(mesh);
    if (mesh->indices)
        glDrawElements(gl_primitive(mesh->primitive), mesh->index_count, GL_UNSIGNED_INT, mesh->indices);
    else
        glDrawArrays(gl_primitive(mesh->primitive), 0, mesh->vertex_count);
    shader_after_draw(mesh);
    // The depth buffer now has new contents, so the next clear request must really clear.
    if (c->device_depth_write) c->depth_clear_pending = 1;
    return 0;
}

// --- ARB programs ---

GLenum gl_arb_target(bool vertex)
{
    return vertex ? GL_VERTEX_PROGRAM_ARB : GL_FRAGMENT_PROGRAM_ARB;
}

void gl_arb_release(shader_runtime_record *r)
{
    // Either name may be 0 when just one stage was ever made, and those are passed over.
    GLuint names[2] = {r->device.vertex, r->device.fragment};
    for (GLuint n : names)
        if (n) glDeleteProgramsARB(1, &n);
}

// Loads the source of one stage into its program object, making the object the first time and
// reusing its name when the source is replaced. It returns -1 if the extension is missing, the
// source is empty or OpenGL rejects the text. A rejected program keeps its name for a later try or
// for release.
int gl_arb_create(shader_runtime_record *r, const char *source, bool vertex)
{
    if (!GLEW_ARB_vertex_program || (!vertex && !gl_state()->arb_fragment)) return -1;
    if (!source || !*source) return -1;
    GLuint &name = vertex ? r->device.vertex : r->device.fragment;
    if (!name) glGenProgramsARB(1, &name);
    r->device.release = gl_arb_release;
    // Success is judged by glGetError after the load, so errors left over from earlier calls have
    // to be emptied out first or they would be blamed on this program.
    while (glGetError() != GL_NO_ERROR) {
    }
    glBindProgramARB(gl_arb_target(vertex), name);
    glProgramStringARB(gl_arb_target(vertex), GL_PROGRAM_FORMAT_ASCII_ARB, GLsizei(std::strlen(source)),
                       source);
    return glGetError() == GL_NO_ERROR ? 0 : -1;
}

int gl_arb_create_vertex_program(shader_runtime_record *r, const char *source)
{
    return gl_arb_create(r, source, true);
}
int gl_arb_create_fragment_program(shader_runtime_record *r, const char *source)
{
    return gl_arb_create(r, source, false);
}

void gl_arb_bind_program(shader_runtime_record *r)
{
    // Only a stage with a loaded program is switched on: an enabled target
    // without a valid program makes every draw fail.
    if (r->flags & SHADER_VERTEX_READY) {
        glBindProgramARB(GL_VERTEX_PROGRAM_ARB, r->device.vertex);
        glEnable(GL_VERTEX_PROGRAM_ARB);
    }
    if (r->flags & SHADER_FRAGMENT_READY) {
        glBindProgramARB(GL_FRAGMENT_PROGRAM_ARB, r->device.fragment);
        glEnable(GL_FRAGMENT_PROGRAM_ARB);
    }
}

void gl_arb_unbind_program(shader_runtime_record *)
{
    glDisable(GL_VERTEX_PROGRAM_ARB);
    // The fragment target exists only with its extension; disabling an unknown target would raise
    // an OpenGL error.
    if (gl_state()->arb_fragment) glDisable(GL_FRAGMENT_PROGRAM_ARB);
}

void gl_arb_set_register(bool vertex, int32_t components, int32_t reg, const float *values)
{
    // A register holds four floats, and the ones not given become 0: two components 3 and 5 are
    // sent as (3, 5, 0, 0). Local parameters go to the program bound on that target, so the
    // program must be bound first.
    float v[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < components && i < 4; i++) v[i] = values[i];
    glProgramLocalParameter4fvARB(gl_arb_target(vertex), GLuint(reg), v);
}

void gl_arb_set_vertex_register(shader_runtime_record *, int32_t components, int32_t reg, const float *values)
{
    gl_arb_set_register(true, components, reg, values);
}

void gl_arb_set_fragment_register(shader_runtime_record *, int32_t components, int32_t reg,
                                  const float *values)
{
    gl_arb_set_register(false, components, reg, values);
}

// --- GLSL ---

std::string gl_info_log(GLhandleARB object)
{
    GLint length = 0;
    // The reported length includes the ending zero byte, while the length written by
    // glGetInfoLogARB does not. The text is cut to the latter so the string does not end in a
    // stray zero.
    glGetObjectParameterivARB(object, GL_OBJECT_INFO_LOG_LENGTH_ARB, &length);
    if (length <= 0) return "";
    std::string text(size_t(length), '\0');
    GLsizei got = 0;
    glGetInfoLogARB(object, length, &got, text.data());
    text.resize(size_t(got > 0 && got <= length ? got : 0));
    return text;
}

void gl_glsl_release(shader_runtime_record *r)
{
    shader_device_part &d = r->device;
    GLhandleARB objects[3] = {d.vertex, d.fragment, d.program};
    // Shaders and program are separate objects with their own handles, so deleting the program
    // alone would leave the shaders behind.
    for (GLhandleARB o : objects)
        if (o) glDeleteObjectARB(o);
}

// Compiles one stage and attaches it to the record's program, which is made when the first stage
// arrives. The program does not use the new shader until gl_glsl_link_program has linked it again.
int gl_glsl_create(shader_runtime_record *r, const char *source, bool vertex)
{
    if (!GLEW_ARB_shader_objects || !(vertex ? GLEW_ARB_vertex_shader : GLEW_ARB_fragment_shader)) return -1;
    shader_device_part &d = r->device;
    if (!d.program) {
        d.program = glCreateProgramObjectARB();
        // -1 means the program has no such attribute, and it stays so until a link looks the
        // locations up.
        d.tangent_location = d.binormal_location = -1;
        d.release = gl_glsl_release;
    }
    // The stage's earlier shader leaves the program: a failed compile leaves
    // the stage empty, so the program runs with the other stage alone.
    uint32_t &stage = vertex ? d.vertex : d.fragment;
    if (stage) {
        glDetachObjectARB(d.program, stage);
        glDeleteObjectARB(stage);
        stage = 0;
    }
    GLhandleARB shader = glCreateShaderObjectARB(vertex ? GL_VERTEX_SHADER_ARB : GL_FRAGMENT_SHADER_ARB);
    const GLcharARB *text = source ? source : "";
    glShaderSourceARB(shader, 1, &text, nullptr);
    glCompileShaderARB(shader);
    GLint ok = 0;
    glGetObjectParameterivARB(shader, GL_OBJECT_COMPILE_STATUS_ARB, &ok);
    if (!ok) {
        log_printf("GLSL %s shader compilation failed\n", vertex ? "Vertex" : "Fragment");
        log_printf("%s\n", gl_info_log(shader).c_str());
        glDeleteObjectARB(shader);
        return -1;
    }
    glAttachObjectARB(d.program, shader);
    // Stored only after a successful compile, so a nonzero handle in the record is an attached
    // shader.
    stage = shader;
    return 0;
}

int gl_glsl_create_vertex_program(shader_runtime_record *r, const char *source)
{
    return gl_glsl_create(r, source, true);
}
int gl_glsl_create_fragment_program(shader_runtime_record *r, const char *source)
{
    return gl_glsl_create(r, source, false);
}

int32_t gl_uniform_kind(GLenum type)
{
    // Numbers the types the uniform setter can send: 1 to 4 are the float count of a scalar or
    // vector, 5 to 7 are square matrices of side 2 to 4. Others, such as samplers, are 0. The name
    // table, gl_kind_floats and the switch in gl_glsl_set_uniform use the same numbers and must
    // change together.
    switch (type) {
        case GL_FLOAT: return 1;
        case GL_FLOAT_VEC2_ARB: return 2;
        case GL_FLOAT_VEC3_ARB: return 3;
        case GL_FLOAT_VEC4_ARB: return 4;
        case GL_FLOAT_MAT2_ARB: return 5;
        case GL_FLOAT_MAT3_ARB: return 6;
        case GL_FLOAT_MAT4_ARB: return 7;
        default: return 0;
    }
}

const char *const gl_uniform_kind_names[] = {"",
                                             "uniform_float",
                                             "uniform_float2",
                                             "uniform_float3",
                                             "uniform_float4",
                                             "uniform_matrix2",
                                             "uniform_matrix3",
                                             "uniform_matrix4"};

// Links the stages, then rebuilds the list of uniforms with their interned names, kinds and
// locations, and looks up the two mesh attributes. It has to run again after a stage changes,
// because linking can move every location.
int gl_glsl_link_program(shader_runtime_record *r)
{
    shader_device_part &d = r->device;
    if (!d.program) return -1;
    glLinkProgramARB(d.program);
    GLint ok = 0;
    glGetObjectParameterivARB(d.program, GL_OBJECT_LINK_STATUS_ARB, &ok);
    // Emptied before the result is looked at, so a failed link leaves no locations from the
    // previous one and a repeated link does not list uniforms twice.
    d.uniforms.count = 0;
    if (!ok) {
        log_printf("GLSL shader link failed\n");
        log_printf("%s\n", gl_info_log(d.program).c_str());
        // An unlinked program cannot be used: no stage is ready.
        r->flags &= ~uint32_t(SHADER_VERTEX_READY | SHADER_FRAGMENT_READY);
        return -1;
    }
    GLint count = 0, longest = 0;
    glGetObjectParameterivARB(d.program, GL_OBJECT_ACTIVE_UNIFORMS_ARB, &count);
    glGetObjectParameterivARB(d.program, GL_OBJECT_ACTIVE_UNIFORM_MAX_LENGTH_ARB, &longest);
    if (count > 0 && longest <= 0) {
        log_printf("Failed to retrieve uniform information\n");
        return -1;
    }
    std::vector<GLcharARB> name(size_t(longest > 0 ? longest : 1) + 1);
    for (GLint i = 0; i < count; i++) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniformARB(d.program, GLuint(i), GLsizei(name.size()), &length, &size, &type, name.data());
        // Ends the name at the reported length, or makes it empty if that length would not fit in
        // the buffer. The calls below read it as a zero-terminated string.
        name[size_t(length >= 0 && size_t(length) < name.size() ? length : 0)] = 0;
        int32_t kind = gl_uniform_kind(type);
        shader_reflected_uniform u{atom_intern_name(name.data()), kind,
                                   glGetUniformLocationARB(d.program, name.data())};
        // Uniforms of kind 0 are kept in the list too, but they are not logged here and the setter
        // has no call for them.
        dynamic_array_push(&d.uniforms, &u, sizeof u);
        if (kind) log_printf("   %s %s\n", gl_uniform_kind_names[kind], name.data());
    }
    d.tangent_location = glGetAttribLocationARB(d.program, "tangent");
    d.binormal_location = glGetAttribLocationARB(d.program, "binormal");
    return 0;
}

bool gl_glsl_usable(const shader_runtime_record *r)
{
    // The ready flags count as well as the program handle, because a failed link clears them while
    // the program object stays.
    return r->device.program && (r->flags & (SHADER_VERTEX_READY | SHADER_FRAGMENT_READY));
}

void gl_glsl_bind_program(shader_runtime_record *r)
{
    if (gl_glsl_usable(r)) glUseProgramObjectARB(r->device.program);
}

void gl_glsl_unbind_program(shader_runtime_record *r)
{
    // Tests only for a program and not for the flags, so a program whose flags were cleared while
    // it was bound is still switched off.
    if (r->device.program) glUseProgramObjectARB(0);
}

// Floats each reflected kind reads.
int32_t gl_kind_floats(int32_t kind)
{
    // Indexed by the kind: a 2 x 2 matrix reads 4 floats, like a vec4, and 3 x 3 and 4 x 4
    // matrices read 9 and 16.
    static const int32_t floats[] = {0, 1, 2, 3, 4, 4, 9, 16};
    return kind >= 0 && kind <= 7 ? floats[kind] : 0;
}

void gl_glsl_set_uniform(shader_runtime_record *r, int32_t components, int32_t name, const float *values)
{
    // glUniform calls change the program in use, so the shader must be bound before its values are
    // set. A name the program does not have falls out of the loop and is ignored.
    if (!gl_glsl_usable(r)) return;
    const shader_reflected_uniform *u =
        static_cast<const shader_reflected_uniform *>(r->device.uniforms.data);
    // Finds the uniform by its interned name, so comparing numbers is enough. A vec3 given 4
    // components takes the first three, while a vec4 given 3 is left as it was. Matrices are
    // passed without transposing, so the values must be in column order.
    for (int32_t i = 0; i < r->device.uniforms.count; i++) {
        if (u[i].name != name) continue;
        // A uniform that reads more values than the object holds is not set.
        if (gl_kind_floats(u[i].kind) > components || u[i].location < 0) return;
        GLint at = u[i].location;
        switch (u[i].kind) {
            case 1: glUniform1fvARB(at, 1, values); break;
            case 2: glUniform2fvARB(at, 1, values); break;
            case 3: glUniform3fvARB(at, 1, values); break;
            case 4: glUniform4fvARB(at, 1, values); break;
            case 5: glUniformMatrix2fvARB(at, 1, GL_FALSE, values); break;
            case 6: glUniformMatrix3fvARB(at, 1, GL_FALSE, values); break;
            case 7: glUniformMatrix4fvARB(at, 1, GL_FALSE, values); break;
            default: break;
        }
        return;
    }
}

void gl_glsl_set_samplers(shader_runtime_record *r)
{
    if (!gl_glsl_usable(r)) return;
    // The units match those used by the flush: texture slot 0 is on unit 0 and the bump map on
    // unit 2. A sampler the program does not use has location -1 and is skipped.
    GLint diffuse = glGetUniformLocationARB(r->device.program, "DIFFUSE_MAP");
    GLint bump = glGetUniformLocationARB(r->device.program, "BUMP_MAP");
    if (diffuse >= 0) glUniform1iARB(diffuse, 0);
    if (bump >= 0) glUniform1iARB(bump, 2);
}

void gl_glsl_bind_mesh_attributes(shader_runtime_record *r, mesh_group *mesh)
{
    if (!mesh || mesh->vertex_format != VERTEX_FORMAT_MESH || !gl_glsl_usable(r)) return;
    const uint8_t *v = static_cast<const uint8_t *>(mesh->vertices);
    const int32_t at[2] = {r->device.tangent_location, r->device.binormal_location};
    for (int i = 0; i < 2; i++) {
        if (at[i] < 0) continue;
        // A vertex of this format is 56 bytes: 32 for position, normal and texture coordinates,
        // then the tangent at 32 and the binormal at 44, three floats each. A change to the vertex
        // layout must be repeated here.
        glVertexAttribPointerARB(GLuint(at[i]), 3, GL_FLOAT, GL_FALSE, 56, v + 32 + 12 * i);
        glEnableVertexAttribArrayARB(GLuint(at[i]));
    }
}

void gl_glsl_unbind_mesh_attributes(shader_runtime_record *r, mesh_group *)
{
    // The arrays are switched off after the draw because the next mesh may have a smaller vertex
    // format, and an enabled array would still read from this mesh's memory.
    const int32_t at[2] = {r->device.tangent_location, r->device.binormal_location};
    if (!r->device.program) return;
    for (int32_t a : at)
        if (a >= 0) glDisableVertexAttribArrayARB(GLuint(a));
}

// --- creation ---

int gl_fail(const char *line)
{
    // Lets a failing step of the device creation log its line and return in one statement.
    log_printf("%s", line);
    return -1;
}

// These slots do not depend on the shader type, and filling them only stores addresses, so it can
// happen before the OpenGL entry points are loaded.
void gl_fill_common_slots(device_op_table *ops)
{
    ops->begin_frame = gl_begin_frame;
    ops->end_frame = gl_end_frame;
    ops->release_device = gl_release_device;
    ops->draw_mesh = gl_draw_mesh;
    ops->texture_create = gl_texture_create;
    ops->texture_release = gl_texture_release;
    ops->set_render_target = gl_set_render_target;
    ops->texture_update = gl_texture_update;
    ops->texture_read = gl_texture_read;
    ops->color_to_device = gl_color_to_device;
    ops->read_pixels = gl_read_pixels;
    ops->set_light = gl_set_light;
    ops->disable_light = gl_disable_light;
    ops->clear_depth = gl_clear_depth;
    ops->stencil_pass = gl_stencil_pass;
    ops->set_color_mask = gl_set_color_mask;
}

void gl_fill_shader_slots(device_op_table *ops, int32_t type)
{
    // The two kinds fill different slots: ARB programs take numbered registers and have no link
    // step, GLSL takes named uniforms, sampler units and mesh attributes. For another type the
    // slots are left untouched.
    if (type == SHADER_ARB) {
        ops->create_vertex_program = gl_arb_create_vertex_program;
        ops->create_fragment_program = gl_arb_create_fragment_program;
        ops->bind_program = gl_arb_bind_program;
        ops->unbind_program = gl_arb_unbind_program;
        ops->set_vertex_register = gl_arb_set_vertex_register;
        ops->set_fragment_register = gl_arb_set_fragment_register;
    } else if (type == SHADER_GLSL) {
        ops->create_vertex_program = gl_glsl_create_vertex_program;
        ops->create_fragment_program = gl_glsl_create_fragment_program;
        ops->link_program = gl_glsl_link_program;
        ops->bind_program = gl_glsl_bind_program;
        ops->unbind_program = gl_glsl_unbind_program;
        ops->set_vertex_uniform = gl_glsl_set_uniform;
        ops->set_fragment_uniform = gl_glsl_set_uniform;
        ops->set_vertex_auto_uniforms = gl_glsl_set_samplers;
        ops->set_fragment_auto_uniforms = gl_glsl_set_samplers;
        ops->bind_mesh_attributes = gl_glsl_bind_mesh_attributes;
        ops->unbind_mesh_attributes = gl_glsl_unbind_mesh_attributes;
    }
}

std::string gl_string(GLenum which)
{
    // glGetString can answer null, which must not be used to build a string, so that becomes an
    // empty text.
    const GLubyte *s = glGetString(which);
    return s ? reinterpret_cast<const char *>(s) : "";
}

// The active unit combines RGB and alpha alike: op of source0 (and source1).
void gl_combine(GLenum op, GLenum source0, GLenum source1)
{
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
    glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, op);
    glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, op);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE0_RGB, source0);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE0_ALPHA, source0);
    // No source name has the value 0, so 0 can mean that the operation takes one source, as
    // GL_REPLACE does.
    if (!source1) return;
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE1_RGB, source1);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE1_ALPHA, source1);
}

// Texture unit 0: constant colour (the tint) times the texture; unit 1:
// the previous result times the primary (lit or vertex) colour; unit 2 (the
// bump map, read by shaders) passes the previous result on.
void gl_setup_combiners()
{
    gl_active_unit(0);
    gl_combine(GL_MODULATE, GL_CONSTANT, GL_TEXTURE);
    if (!gl_state()->multitexture) return;
    gl_active_unit(1);
    gl_combine(GL_MODULATE, GL_PREVIOUS, GL_PRIMARY_COLOR);
    if (gl_state()->bump_unit) {
        gl_active_unit(2);
        gl_combine(GL_REPLACE, GL_PREVIOUS, 0);
    }
    gl_active_unit(0);
}

void gl_fixed_state()
{
    render_context *c = render_global;
    if (c->stencil_available) {
        // Zero means outside the mask. The operation set here writes the reference value where
        // stencil and depth tests pass, which the mask step of gl_stencil_pass relies on without
        // setting it itself.
        glClearStencil(0);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
    glEnable(GL_POINT_SMOOTH);
    glEnable(GL_LINE_SMOOTH);
    glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    // OpenGL pads rows to 4 bytes by default, but the pixel buffers here are tightly packed: an
    // RGB row of 3 pixels is 9 bytes and would be taken as 12.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPointSize(5.0f);
    glClearDepth(1.0);
    // Equal depths pass, so a second pass over the same surface is drawn instead of being
    // rejected.
    glDepthFunc(GL_LEQUAL);
    glCullFace(GL_BACK);
}

void gl_make_white_texture()
{
    gl_private *g = gl_state();
    const uint8_t white[4] = {255, 255, 255, 255};
    GLuint name = 0;
    gl_active_unit(0);
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // The default minifying filter wants mipmaps, and a texture with a single level would then be
    // incomplete and act as if texturing were off.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
    // The cached binding is not changed by this function, so unit 0 is left with no texture bound.
    glBindTexture(GL_TEXTURE_2D, 0);
    g->white_texture = name;
}

} // namespace

// Builds the device on the window: libraries and context first, then the capabilities, the
// operation slots, the draw modes and the fixed state. Nothing may call OpenGL before the context
// is current, and the extension checks need GLEW started. It returns 0, or -1 after undoing the
// context it made.
int gl_create_device()
{
    render_context *c = render_global;
    const render_window_hooks *w = render_window();
    if (!c) return -1;
    gl_private *g = gl_state();
    // Without window hooks there is no window, and the check that follows ends the creation, so w
    // is not null in the rest of the function.
    pw_window *window = w ? w->handle() : nullptr;
    // The OpenGL libraries load here, at the first device (platform/lazy_lib.h).
    if (!window || !lazy_library_load(&lazy_lib_gl) || !pw_window_enable_opengl(window))
        return gl_fail("err: Unable to create a OpenGL device context.\n");
    g->window = window;
    g->context = pw_gl_context_create(window);
    if (!g->context) return gl_fail("err: Unable to create a OpenGL rendering context.\n");
    if (!pw_gl_make_current(window, g->context)) {
        pw_gl_context_delete(g->context);
        g->context = nullptr;
        return gl_fail("err: Unable to activate OpenGL rendering context.\n");
    }
    GLint stencil = 0;
    glGetIntegerv(GL_STENCIL_BITS, &stencil);
    if (stencil < 1) {
        log_printf("warn: Cannot create a device with stencil buffer, disabling stencil buffer.\n");
        c->stencil_available = 0;
    }
    // The window layer asked for a multisampled visual when the window was
    // made; without one antialiasing is off.
    if (w->fsaa()) {
        GLint buffers = 0;
        glGetIntegerv(GL_SAMPLE_BUFFERS, &buffers);
        if (buffers < 1) {
            log_printf("warn: Not supported by OpenGL, disabling full screen antialiasing.\n");
            w->fsaa_refused();
        }
    }
    pw_window_show(window, PW_SHOW_NORMAL);
    std::string version = gl_string(GL_VERSION);
    // Keeps the text up to the first space, so "3.1 build 7" becomes "3.1". Without a space find
    // gives npos and the whole text stays.
    version = version.substr(0, version.find(' '));
    std::string line = "OpenGL " + version + " " + gl_string(GL_RENDERER) + gl_string(GL_VENDOR);
    log_printf("info: %s\n", line.c_str());

    gl_fill_common_slots(&c->ops);
    GLenum glew = glewInit();
    // Under EGL GLEW answers that it has no GLX display although every
    // OpenGL entry point is loaded.
    if (glew != GLEW_OK && glew != GLEW_ERROR_NO_GLX_DISPLAY) {
        log_printf("err: Unable to initialize GLEW (%s).\n",
                   reinterpret_cast<const char *>(glewGetErrorString(glew)));
        gl_drop_context(); // a failed device is never released
        return -1;
    }
    log_printf("info: Using GLEW %s\n", reinterpret_cast<const char *>(glewGetString(GLEW_VERSION)));
    // Needs both the extension and its loaded entry point, since gl_active_unit calls that pointer
    // whenever this flag is set.
    g->multitexture = GLEW_ARB_multitexture && glActiveTextureARB ? 1 : 0;
    GLint units = 1;
    if (g->multitexture) glGetIntegerv(GL_MAX_TEXTURE_UNITS_ARB, &units);
    // The units count from 0, so a bump map on unit 2 needs three of them. Without multitexture
    // the count stays at 1 and the flag at 0.
    g->bump_unit = units >= 3 ? 1 : 0;
    g->frame_buffers = glGenFramebuffers && glBindFramebuffer && glCheckFramebufferStatus ? 1 : 0;
    g->arb_fragment = GLEW_ARB_fragment_program ? 1 : 0;

    // One bit per shader type the driver supports. GLSL counts only if both stages and the program
    // objects are there, as the GLSL functions use them together.
    uint32_t accepted = 0;
    if (GLEW_ARB_vertex_program) accepted |= 1u << SHADER_ARB;
    if (GLEW_ARB_shader_objects && GLEW_ARB_vertex_shader && GLEW_ARB_fragment_shader)
        accepted |= 1u << SHADER_GLSL;
    gl_fill_shader_slots(&c->ops, device_resolve_shader_type(SHADER_ARB, accepted, "OpenGL"));

    c->draw_modes[DRAW_MODE_PLAIN] = {1, nullptr, nullptr};
    // The leave hook comes before the enter hook in these entries. Plain drawing has neither,
    // since it uses the combiners as gl_setup_combiners sets them.
    c->draw_modes[DRAW_MODE_VERTEX_COLOR] = {1, gl_mode1_leave, gl_mode1_enter};
    c->draw_modes[DRAW_MODE_ALPHA_CUT] = {1, gl_mode2_leave, gl_mode2_enter};
    c->draw_modes[DRAW_MODE_TEXTURE_REPLACE] = {1, gl_mode4_leave, gl_mode4_enter};
    gl_fixed_state();
    // Needs the multitexture and bump-unit flags found above, as they decide how many units are
    // set up.
    gl_setup_combiners();
    gl_make_white_texture();
    pw_gl_set_swap_interval(w->vsync() ? 1 : 0);
    // No material texture is bound yet, and this makes the first textured draw bind its texture
    // whatever the cache holds.
    g->texturing_disabled = 1;
    // The new frame buffer's depth is undefined until it is first cleared:
    // without this the first frame's 3D items test against garbage.
    c->depth_clear_pending = 1;
    return 0;
}

bool gl_texturing_enabled()
{
    // False while the white texture stands in for a missing one, although OpenGL's own texturing
    // is then on.
    return render_global && !gl_state()->texturing_disabled;
}
bool gl_has_frame_buffer_objects()
{
    return render_global && gl_state()->frame_buffers && gl_fbo_wanted;
}
void gl_use_frame_buffer_objects(bool use)
{
    gl_fbo_wanted = use;
}
