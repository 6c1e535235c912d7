// A small Direct3D-shaped drawing interface of our own: the calls the
// Direct3D 8 and 9 render devices make (render/d3d9, render/d3d8), as a
// table of function pointers with two implementations:
//  - d3d_gl_api draws through an OpenGL context on the window
//    (platform/window.h), emulating the fixed-function stages, render
//    states, lights, managed textures and shaders of that model;
//  - d3d_fake_api draws nothing and records every call in d3d_fake_log, and
//    can be told to fail calls or to lose the device (tests).
// The d3dx_api table beside it assembles and compiles shader programs.
// platform/d3d.cpp holds the choice of table and what both implementations
// share; platform/d3d_gl.cpp and platform/d3d_fake.cpp hold one each.
//
// Conventions of this interface (where they differ from the original
// model, they are chosen so that the same matrices draw the same picture
// as the OpenGL device):
//  - matrices are 16 floats in the memory order of render/projection's mat4
//    (row vectors times the matrix, as that model multiplies);
//  - clip-space depth runs from -w to w as OpenGL's does, since the
//    projections of this program are made that way;
//  - pixel centres lie on whole window coordinates (the draws of the 2D
//    scene are offset by half a pixel for it);
//  - colours are 0xAARRGGBB;
//  - a shader program's code is the GLSL text our assembler or compiler
//    produced, with a small header naming its input registers.
//
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pw_window;

// Results.
enum : int32_t {
    D3D_OK = 0,
    D3D_ERR_DEVICE_LOST = 1,      // lost and cannot be reset yet
    D3D_ERR_DEVICE_NOT_RESET = 2, // lost and can be reset now
    D3D_ERR_INVALID_CALL = 3,
    D3D_ERR_FAIL = 4,
    D3D_ERR_NOT_AVAILABLE = 5,
};

// Pixel formats (textures, back buffers, depth buffers).
enum : int32_t {
    D3D_FMT_UNKNOWN = 0,
    D3D_FMT_X8R8G8B8 = 22,
    D3D_FMT_A8R8G8B8 = 21,
    D3D_FMT_R5G6B5 = 23,
    D3D_FMT_A8 = 28,
    D3D_FMT_D24S8 = 75,
    D3D_FMT_D16 = 80,
};

enum : int32_t {
    D3D_SWAP_DISCARD = 1,
    D3D_SWAP_FLIP = 2,
    D3D_SWAP_COPY = 3,
};

enum : uint32_t {
    D3D_PRESENT_INTERVAL_DEFAULT = 0,
    D3D_PRESENT_INTERVAL_ONE = 1,
    D3D_PRESENT_INTERVAL_IMMEDIATE = 0x80000000u,
    D3D_PRESENT_FLAG_LOCKABLE_BACKBUFFER = 1,
};

enum : int32_t {
    D3D_MULTISAMPLE_NONE = 0,
    D3D_MULTISAMPLE_NONMASKABLE = 1,
    D3D_MULTISAMPLE_2_SAMPLES = 2,
};

// Vertex processing asked of create_device.
enum : uint32_t {
    D3D_CREATE_SOFTWARE_VERTEXPROCESSING = 0x20,
    D3D_CREATE_HARDWARE_VERTEXPROCESSING = 0x40,
    D3D_CREATE_MIXED_VERTEXPROCESSING = 0x80,
};

// clear flags
enum : uint32_t {
    D3D_CLEAR_TARGET = 1,
    D3D_CLEAR_ZBUFFER = 2,
    D3D_CLEAR_STENCIL = 4,
};

enum : int32_t {
    D3D_TS_VIEW = 2,
    D3D_TS_PROJECTION = 3,
    D3D_TS_WORLD = 256,
};

// Render states.
enum : int32_t {
    D3D_RS_ZENABLE = 7,
    D3D_RS_FILLMODE = 8,
    D3D_RS_SHADEMODE = 9,
    D3D_RS_ZWRITEENABLE = 14,
    D3D_RS_ALPHATESTENABLE = 15,
    D3D_RS_SRCBLEND = 19,
    D3D_RS_DESTBLEND = 20,
    D3D_RS_CULLMODE = 22,
    D3D_RS_ALPHAREF = 24,
    D3D_RS_ALPHAFUNC = 25,
    D3D_RS_ALPHABLENDENABLE = 27,
    D3D_RS_FOGENABLE = 28,
    D3D_RS_SPECULARENABLE = 29,
    D3D_RS_FOGCOLOR = 34,
    D3D_RS_FOGTABLEMODE = 35,
    D3D_RS_FOGSTART = 36, // the value is the float's bits
    D3D_RS_FOGEND = 37,
    D3D_RS_FOGDENSITY = 38,
    D3D_RS_RANGEFOGENABLE = 48,
    D3D_RS_STENCILENABLE = 52,
    D3D_RS_STENCILFAIL = 53,
    D3D_RS_STENCILZFAIL = 54,
    D3D_RS_STENCILPASS = 55,
    D3D_RS_STENCILFUNC = 56,
    D3D_RS_STENCILREF = 57,
    D3D_RS_STENCILMASK = 58,
    D3D_RS_TEXTUREFACTOR = 60,
    D3D_RS_LIGHTING = 137,
    D3D_RS_AMBIENT = 139,
    D3D_RS_FOGVERTEXMODE = 140,
    D3D_RS_LOCALVIEWER = 142,
    D3D_RS_NORMALIZENORMALS = 143,
    D3D_RS_MULTISAMPLEANTIALIAS = 161,
    D3D_RS_COLORWRITEENABLE = 168,
    D3D_RS_COUNT = 256,
};

enum : uint32_t {
    D3D_FILL_WIREFRAME = 2,
    D3D_FILL_SOLID = 3,
    D3D_SHADE_FLAT = 1,
    D3D_SHADE_GOURAUD = 2,
    D3D_CULL_NONE = 1,
    D3D_CULL_CW = 2,
    D3D_CULL_CCW = 3,
    D3D_FOG_NONE = 0,
    D3D_FOG_EXP = 1,
    D3D_FOG_LINEAR = 3,
};

// Comparison functions (alpha and stencil tests).
enum : uint32_t {
    D3D_CMP_NEVER = 1,
    D3D_CMP_LESS = 2,
    D3D_CMP_EQUAL = 3,
    D3D_CMP_LESSEQUAL = 4,
    D3D_CMP_GREATER = 5,
    D3D_CMP_NOTEQUAL = 6,
    D3D_CMP_GREATEREQUAL = 7,
    D3D_CMP_ALWAYS = 8,
};

enum : uint32_t {
    D3D_STENCILOP_KEEP = 1,
    D3D_STENCILOP_ZERO = 2,
    D3D_STENCILOP_REPLACE = 3,
    D3D_STENCILOP_INCRSAT = 4,
};

enum : uint32_t {
    D3D_BLEND_ZERO = 1,
    D3D_BLEND_ONE = 2,
    D3D_BLEND_SRCCOLOR = 3,
    D3D_BLEND_INVSRCCOLOR = 4,
    D3D_BLEND_SRCALPHA = 5,
    D3D_BLEND_INVSRCALPHA = 6,
    D3D_BLEND_DESTCOLOR = 9,
    D3D_BLEND_INVDESTCOLOR = 10,
};

// Texture stages and samplers: the fixed stages draw with the first two,
// pixel programs read all eight.
constexpr int32_t D3D_MAX_STAGES = 8;

// Texture stage states; the three filter states exist as stage states only
// in version 8 (version 9 keeps them as sampler states). The bump-mapping
// matrix and luminance scale and offset (floats given as their bits) reach
// the pixel programs' texbem, texbeml and bem of that stage.
enum : int32_t {
    D3D_TSS_COLOROP = 1,
    D3D_TSS_COLORARG1 = 2,
    D3D_TSS_COLORARG2 = 3,
    D3D_TSS_ALPHAOP = 4,
    D3D_TSS_ALPHAARG1 = 5,
    D3D_TSS_ALPHAARG2 = 6,
    D3D_TSS_BUMPENVMAT00 = 7,
    D3D_TSS_BUMPENVMAT01 = 8,
    D3D_TSS_BUMPENVMAT10 = 9,
    D3D_TSS_BUMPENVMAT11 = 10,
    D3D_TSS_BUMPENVLSCALE = 22,
    D3D_TSS_BUMPENVLOFFSET = 23,
    D3D_TSS_MAGFILTER = 16,
    D3D_TSS_MINFILTER = 17,
    D3D_TSS_MIPFILTER = 18,
    D3D_TSS_CONSTANT = 32,
    D3D_TSS_COUNT = 33,
};

enum : uint32_t {
    D3D_TOP_DISABLE = 1,
    D3D_TOP_SELECTARG1 = 2,
    D3D_TOP_SELECTARG2 = 3,
    D3D_TOP_MODULATE = 4,
    D3D_TA_DIFFUSE = 0,
    D3D_TA_CURRENT = 1,
    D3D_TA_TEXTURE = 2,
    D3D_TA_TFACTOR = 3,
    D3D_TA_CONSTANT = 6,
};

enum : int32_t {
    D3D_SAMP_MAGFILTER = 5,
    D3D_SAMP_MINFILTER = 6,
    D3D_SAMP_MIPFILTER = 7,
    D3D_SAMP_MAXANISOTROPY = 10,
    D3D_SAMP_COUNT = 11,
};

enum : uint32_t {
    D3D_TEXF_NONE = 0,
    D3D_TEXF_POINT = 1,
    D3D_TEXF_LINEAR = 2,
    D3D_TEXF_ANISOTROPIC = 3,
};

// Primitive types.
enum : int32_t {
    D3D_PT_POINTLIST = 1,
    D3D_PT_LINELIST = 2,
    D3D_PT_LINESTRIP = 3,
    D3D_PT_TRIANGLELIST = 4,
    D3D_PT_TRIANGLESTRIP = 5,
    D3D_PT_TRIANGLEFAN = 6,
};

// Flexible vertex format bits: the three layouts the devices draw.
enum : uint32_t {
    D3D_FVF_XYZ = 0x002,
    D3D_FVF_NORMAL = 0x010,
    D3D_FVF_DIFFUSE = 0x040,
    D3D_FVF_TEX1 = 0x100,
    D3D_FVF_TEX3 = 0x300,
    // texture sets 1 and 2 of three floats (tangent, binormal)
    D3D_FVF_TEXCOORDSIZE3_1_2 = (1u << 18) | (1u << 20),
};

// Stencil capabilities of d3d_caps.
enum : uint32_t {
    D3D_STENCILCAPS_KEEP = 1,
    D3D_STENCILCAPS_REPLACE = 4,
    D3D_STENCILCAPS_INCRSAT = 8,
};

enum : int32_t {
    D3D_LIGHT_POINT = 1,
    D3D_LIGHT_SPOT = 2,
    D3D_LIGHT_DIRECTIONAL = 3,
};

enum : int32_t {
    D3D_TEXTURE_2D = 0,
    D3D_TEXTURE_CUBE = 1,
    D3D_TEXTURE_VOLUME = 2,
};

struct d3d_adapter_identifier {
    char driver[64];
    char description[128];
    uint16_t version[4]; // product, version, sub-version, build
};

struct d3d_display_mode {
    int32_t width, height, refresh_rate, format;
};

struct d3d_present_parameters {
    int32_t back_buffer_width, back_buffer_height;
    int32_t back_buffer_format;
    int32_t back_buffer_count;
    int32_t multisample_type;
    int32_t multisample_quality;
    int32_t swap_effect;
    pw_window *window;
    uint8_t windowed;
    uint8_t auto_depth_stencil;
    int32_t depth_stencil_format;
    uint32_t flags;
    int32_t refresh_rate;
    uint32_t presentation_interval;
};

struct d3d_caps {
    uint32_t stencil_caps;
    uint32_t max_anisotropy;
    uint32_t max_active_lights;
    uint32_t vertex_shader_version; // major << 8 | minor
    uint32_t pixel_shader_version;
};

struct d3d_color_value {
    float r, g, b, a;
};

struct d3d_material {
    d3d_color_value diffuse, ambient, specular, emissive;
    float power;
};

struct d3d_light {
    int32_t type; // D3D_LIGHT_*
    d3d_color_value diffuse, specular, ambient;
    float position[3];  // world space
    float direction[3]; // world space
    float range, falloff;
    float attenuation0, attenuation1, attenuation2;
    float theta, phi; // inner and outer cone angles (radians)
};

struct d3d_viewport {
    int32_t x, y, width, height;
    float min_z, max_z;
};

struct d3d_object; // the runtime object of one window (adapter queries)
struct d3d_device;
struct d3d_texture;
struct d3d_shader;

struct d3d_api {
    const char *name;
    // 0 ready; D3D_ERR_NOT_AVAILABLE when the drawing library cannot be
    // loaded, D3D_ERR_FAIL when it lacks its entry point.
    int32_t (*load)();
    // The runtime object for a window (version 8 or 9 with its SDK
    // number); null on failure.
    d3d_object *(*create)(int32_t version, uint32_t sdk_version, pw_window *window);
    void (*release)(d3d_object *object);
    pw_window *(*object_window)(d3d_object *object);
    int32_t (*get_adapter_identifier)(d3d_object *object, int32_t adapter, d3d_adapter_identifier *out);
    int32_t (*get_adapter_display_mode)(d3d_object *object, int32_t adapter, d3d_display_mode *out);
    // D3D_OK when the samples are possible; *quality_levels (may be null)
    // receives the number of quality levels.
    int32_t (*check_multisample)(d3d_object *object, int32_t format, uint8_t windowed, int32_t type,
                                 uint32_t *quality_levels);
    int32_t (*check_depth_stencil_format)(d3d_object *object, int32_t display_format, int32_t depth_format);
    int32_t (*check_depth_stencil_match)(d3d_object *object, int32_t display_format, int32_t depth_format);
    int32_t (*create_device)(d3d_object *object, int32_t adapter, uint32_t behaviour,
                             d3d_present_parameters *params, d3d_device **out);
    void (*release_device)(d3d_device *device);
    int32_t (*get_device_caps)(d3d_device *device, d3d_caps *out);
    int32_t (*reset)(d3d_device *device, d3d_present_parameters *params);
    int32_t (*test_cooperative_level)(d3d_device *device);
    int32_t (*clear)(d3d_device *device, uint32_t flags, uint32_t color, float z, uint32_t stencil);
    int32_t (*begin_scene)(d3d_device *device);
    int32_t (*end_scene)(d3d_device *device);
    int32_t (*present)(d3d_device *device);
    int32_t (*set_transform)(d3d_device *device, int32_t which, const float matrix[16]);
    int32_t (*set_render_state)(d3d_device *device, int32_t state, uint32_t value);
    int32_t (*set_texture_stage_state)(d3d_device *device, int32_t stage, int32_t type, uint32_t value);
    int32_t (*set_sampler_state)(d3d_device *device, int32_t sampler, int32_t type, uint32_t value);
    int32_t (*set_texture)(d3d_device *device, int32_t stage, d3d_texture *texture);
    int32_t (*set_material)(d3d_device *device, const d3d_material *material);
    int32_t (*set_light)(d3d_device *device, int32_t index, const d3d_light *light);
    int32_t (*light_enable)(d3d_device *device, int32_t index, uint8_t on);
    int32_t (*set_viewport)(d3d_device *device, const d3d_viewport *viewport);
    // The vertex layout of the next draws (version 8 sets it as its vertex
    // shader).
    int32_t (*set_fvf)(d3d_device *device, uint32_t fvf);
    int32_t (*draw_primitive_up)(d3d_device *device, int32_t type, int32_t primitive_count,
                                 const void *vertices, int32_t stride);
    // 32-bit indices.
    int32_t (*draw_indexed_primitive_up)(d3d_device *device, int32_t type, int32_t vertex_count,
                                         int32_t primitive_count, const uint32_t *indices,
                                         const void *vertices, int32_t stride);
    // levels 0: the full chain down to 1 x 1.
    int32_t (*create_texture)(d3d_device *device, int32_t width, int32_t height, int32_t levels,
                              int32_t format, d3d_texture **out);
    // Cube (kind D3D_TEXTURE_CUBE, six faces of width x height, height =
    // width) and volume textures (D3D_TEXTURE_VOLUME, depth slices), of one
    // level, for pixel programs. Level 0 is locked as one image of the faces
    // (+x, -x, +y, -y, +z, -z) or slices stacked top to bottom.
    int32_t (*create_layered_texture)(d3d_device *device, int32_t kind, int32_t width, int32_t height,
                                      int32_t depth, int32_t format, d3d_texture **out);
    void (*release_texture)(d3d_texture *texture);
    int32_t (*texture_level_count)(d3d_texture *texture);
    // Level 0 only: *bits points at the first row, rows are *pitch bytes apart.
    int32_t (*lock_rect)(d3d_texture *texture, int32_t level, int32_t *pitch, void **bits);
    int32_t (*unlock_rect)(d3d_texture *texture, int32_t level);
    // declaration: the input registers of a version 8 program (the vertex
    // format it is made for), 0 for version 9 programs.
    int32_t (*create_vertex_shader)(d3d_device *device, uint32_t declaration_fvf, const char *code,
                                    d3d_shader **out);
    int32_t (*create_pixel_shader)(d3d_device *device, const char *code, d3d_shader **out);
    void (*release_shader)(d3d_shader *shader);
    int32_t (*set_vertex_shader)(d3d_device *device, d3d_shader *shader);
    int32_t (*set_pixel_shader)(d3d_device *device, d3d_shader *shader);
    int32_t (*set_vertex_shader_constant)(d3d_device *device, int32_t reg, const float *values,
                                          int32_t count);
    int32_t (*set_pixel_shader_constant)(d3d_device *device, int32_t reg, const float *values, int32_t count);
};

// One constant of a compiled program's constant table.
struct d3dx_constant {
    std::string name;
    int32_t reg;       // first constant register
    int32_t registers; // registers it spans
    int32_t rows, columns;
};

// A compiled or assembled program.
struct d3dx_program {
    std::string code; // for create_vertex_shader / create_pixel_shader
    std::vector<d3dx_constant> constants;
};

struct d3dx_api {
    const char *name;
    int32_t (*load)(); // 0 ready, else the helper library is missing
    // 0 and the program, or -1 and the error text in *errors.
    int32_t (*assemble_shader)(const char *source, d3dx_program *out, std::string *errors);
    int32_t (*compile_shader)(const char *source, const char *entry, const char *profile, d3dx_program *out,
                              std::string *errors);
    const char *(*get_vertex_shader_profile)(d3d_device *device);
    const char *(*get_pixel_shader_profile)(d3d_device *device);
    // Rebuilds the texture's smaller levels from level 0 (box filter).
    int32_t (*filter_texture)(d3d_texture *texture);
};

extern const d3d_api d3d_gl_api;
extern const d3d_api d3d_fake_api;
extern const d3dx_api d3dx_gl_api;
extern const d3dx_api d3dx_fake_api;

// The implementations the devices use: the OpenGL ones unless a test
// chose others.
const d3d_api *d3d_current();
const d3dx_api *d3dx_current();
void d3d_use(const d3d_api *api, const d3dx_api *helper);

// --- the recording fake ---

// One line per call, as "name arg arg ...", oldest first.
extern std::vector<std::string> d3d_fake_log;
void d3d_fake_reset(); // empties the log, clears every failure and loss
// The named call (as logged, e.g. "create_device") answers D3D_ERR_FAIL
// from now on; load answers D3D_ERR_NOT_AVAILABLE.
void d3d_fake_fail(const char *call);
// The device is lost: present answers D3D_ERR_DEVICE_LOST, and
// test_cooperative_level answers D3D_ERR_DEVICE_NOT_RESET until a reset.
void d3d_fake_lose_device();
// Level 0 of a fake texture: its bytes and pitch.
const uint8_t *d3d_fake_texture_bits(d3d_texture *texture, int32_t *pitch);
// The window size the fake object reports as display mode.
void d3d_fake_set_display(int32_t width, int32_t height);
