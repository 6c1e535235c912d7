// The records the implementations of the Direct3D-shaped interface share
// (platform/d3d_gl.cpp, platform/d3d_fake.cpp) and the helpers of
// platform/d3d.cpp both use. Private to those files.
#pragma once
#include "platform/d3d.h"
#include "platform/window.h"

// GLEW's entry points are read from the library loaded at first use.
#include "platform/lazy_lib.h"
#include <GL/glew.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A texture's level 0 kept in memory (the managed pool), with its device
// copy for the OpenGL implementation.
struct d3d_texture_common {
    int32_t width, height, levels, format, pitch;
    int32_t kind, layers; // D3D_TEXTURE_*; faces or slices, 1 for 2D
    std::vector<uint8_t> bits;
    uint8_t locked;
};

struct d3d_object {
    pw_window *window;
    pw_gl_context context;
    int32_t version;
    std::string renderer, vendor, gl_version;
    int32_t stencil_bits;
    int32_t sample_buffers;
    d3d_device *device; // the one device made on it, or null
};

struct d3d_texture {
    d3d_texture_common common;
    GLuint name;
    GLenum target; // GL_TEXTURE_2D, _CUBE_MAP or _3D
    // Sampler state last given to the texture object.
    uint32_t applied_mag, applied_min, applied_mip, applied_aniso;
    uint8_t fake; // made by the fake
};

struct d3d_shader {
    uint8_t vertex;
    GLhandleARB object;
    uint32_t declaration;   // version 8 vertex programs: the layout they read
    int8_t input_usage[16]; // vertex programs: the usage of each input register
    uint8_t fake;
    // Pixel programs whose samplers take the kind of the texture bound
    // (D3D_KINDn in the text): the text, and the objects compiled for other
    // kinds than all 2D, by the key of d3d_gl_bound_kinds.
    std::string code;
    std::vector<std::pair<uint32_t, GLhandleARB>> variants;
};

// The usages an input register may be declared with (the text after
// "dcl_" in the program header).
enum : int8_t {
    D3D_USAGE_NONE = -1,
    D3D_USAGE_POSITION = 0,
    D3D_USAGE_NORMAL = 1,
    D3D_USAGE_COLOR = 2,
    D3D_USAGE_TEXCOORD = 3, // + the set number
};

struct d3d_program_link {
    d3d_shader *vertex, *pixel;
    uint32_t kinds; // the bound texture kinds the pixel program was made for
    GLhandleARB program;
    int32_t vertex_constants, pixel_constants; // registers the program's arrays hold
};

struct d3d_device {
    d3d_object *object;
    d3d_present_parameters params;
    uint32_t rs[D3D_RS_COUNT];
    uint32_t tss[D3D_MAX_STAGES][D3D_TSS_COUNT];
    uint32_t samp[D3D_MAX_STAGES][D3D_SAMP_COUNT];
    float world[16], view[16], projection[16];
    d3d_texture *textures[D3D_MAX_STAGES];
    d3d_light lights[8];
    uint8_t light_on[8];
    uint32_t fvf;
    d3d_shader *vs, *ps;
    float vs_constants[256][4];
    float ps_constants[32][4];
    std::vector<d3d_program_link> links;
    d3d_viewport viewport;
    uint8_t in_scene;
    uint8_t lost;
    uint8_t fake;
    GLuint white; // 1 x 1 white texture for stages without one
    uint32_t enabled_arrays;
    int32_t max_lights;
};

extern const float d3d_identity[16];

// Bytes a pixel of the texture format takes; 0 for one not kept.
int32_t d3d_format_bytes(int32_t format);
bool d3d_texture_init(d3d_texture_common *t, int32_t width, int32_t height, int32_t levels, int32_t format);
bool d3d_texture_init_layered(d3d_texture_common *t, int32_t kind, int32_t width, int32_t height,
                              int32_t depth, int32_t format);
int32_t d3d_texture_levels(d3d_texture *t);
int32_t d3d_lock(d3d_texture *t, int32_t level, int32_t *pitch, void **bits);
// The input usages a program's text lists on its "// inputs" line.
void d3d_read_inputs(d3d_shader *s, const char *code);
int32_t d3d_set_constants(float (*table)[4], int32_t size, int32_t reg, const float *values, int32_t count);
// The state a new or reset device starts from.
void d3d_defaults(d3d_device *d);

// The helper's functions both helper tables share.
int32_t d3dx_assemble(const char *source, d3dx_program *out, std::string *errors);
int32_t d3dx_compile(const char *source, const char *entry, const char *profile, d3dx_program *out,
                     std::string *errors);
const char *d3dx_gl_vertex_profile(d3d_device *d);
const char *d3dx_gl_pixel_profile(d3d_device *d);
