// The render context: the one record through which every drawing request
// reaches the render device. It holds the current render state (colours,
// blend mode, fog, viewport, the three matrices, the current material and
// shader) with one dirty bit per piece of state, the draw-mode records, the
// frame clock and the device's operation slots (render/device.h).
//
// State is lazy: the setters compare, store and mark a dirty bit, and never
// touch the device; a device applies what is dirty when it draws (clear
// colour, ambient and viewport when it begins a frame) and clears the bits it
// applied. The forwarders at the end call device slots and do nothing (or
// answer the stated value) when a slot is empty.
//
// Main thread only, except the frame and primitive counters, which the
// statistics timer takes with render_take_counters from its own thread.
#pragma once
#include "engine/library/vecmath.h"
#include "render/device.h"
#include "render/frame_clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The surface state of one draw. Field order is the comparison order and
// the order of the material dirty bits. The record lives here because the
// context holds one by value; the material module builds on it (ordering,
// conversion from script materials).
struct render_material {
    int32_t draw_mode;                             // DRAW_MODE_*
    int32_t texture_slot[2];                       // diffuse and bump texture slots, -1 none
    uint32_t ambient, diffuse, emissive, specular; // 0xRRGGBBAA
    float shininess;                               // specular exponent, 0 switches specular off
    uint8_t wireframe, smooth, lighting, depth_test, depth_write, cull;
    uint8_t linear_filter, mipmap_filter, anisotropic, normalize, clamp;
    int32_t texture_name[2]; // atoms of the texture files, -1 none (not compared)
};

// The defaults: plain, no textures, ambient 0x333333FF, diffuse 0xCCCCCCFF,
// emissive and specular 0x000000FF, shininess 0, smooth, lit, depth test and
// write, linear filtering, everything else off.
extern const render_material render_material_default;

// The OR of the material dirty bits of the fields in which a and b differ;
// shininess compares as a float (unequal when either is NaN); the name
// atoms are not compared.
uint32_t render_material_diff(const render_material *a, const render_material *b);

enum : uint32_t {
    RENDER_DIRTY_CLEAR_COLOR = 0x1,
    RENDER_DIRTY_AMBIENT = 0x2,
    RENDER_DIRTY_TINT = 0x4,
    RENDER_DIRTY_FOG = 0x8,
    RENDER_DIRTY_VIEWPORT = 0x10,
    RENDER_DIRTY_VIEW = 0x20,
    RENDER_DIRTY_WORLD = 0x40,
    RENDER_DIRTY_PROJECTION = 0x80,
    RENDER_DIRTY_MATERIAL = 0x100, // some material field; the bits below say which
    RENDER_DIRTY_MAT_DRAW_MODE = 0x200,
    RENDER_DIRTY_MAT_TEXTURE0 = 0x400,
    RENDER_DIRTY_MAT_TEXTURE1 = 0x800,
    RENDER_DIRTY_MAT_AMBIENT = 0x1000,
    RENDER_DIRTY_MAT_DIFFUSE = 0x2000,
    RENDER_DIRTY_MAT_EMISSIVE = 0x4000,
    RENDER_DIRTY_MAT_SPECULAR = 0x8000,
    RENDER_DIRTY_MAT_SHININESS = 0x10000,
    RENDER_DIRTY_MAT_WIREFRAME = 0x20000,
    RENDER_DIRTY_MAT_SMOOTH = 0x40000,
    RENDER_DIRTY_MAT_LIGHTING = 0x80000,
    RENDER_DIRTY_MAT_DEPTH_TEST = 0x100000,
    RENDER_DIRTY_MAT_DEPTH_WRITE = 0x200000,
    RENDER_DIRTY_MAT_CULL = 0x400000,
    RENDER_DIRTY_MAT_LINEAR_FILTER = 0x800000,
    RENDER_DIRTY_MAT_MIPMAP_FILTER = 0x1000000,
    RENDER_DIRTY_MAT_ANISOTROPIC = 0x2000000,
    RENDER_DIRTY_MAT_NORMALIZE = 0x4000000,
    RENDER_DIRTY_MAT_CLAMP = 0x8000000,
    RENDER_DIRTY_SHADER = 0x10000000,
    RENDER_DIRTY_BLEND = 0x20000000,
    RENDER_DIRTY_ALL = 0x7FFFFFFF,
};

// Blend modes: 0 none; 1 source alpha over; 3 additive; 4 and 7 screen;
// 6 (one minus source colour, source colour); 15 additive with alpha. Any
// other value leaves the device's blending as it was.
enum : int32_t {
    BLEND_NONE = 0,
    BLEND_ALPHA = 1,
    BLEND_ADD = 3,
    BLEND_SCREEN = 4,
    BLEND_INVERT_SOURCE = 6,
    BLEND_SCREEN_2 = 7,
    BLEND_ADD_ALPHA = 15,
};

struct render_rect {
    int32_t x0, y0, x1, y1;
};

struct render_fog {
    uint8_t enable;
    uint32_t color; // 0xRRGGBBAA
    uint8_t linear; // 1 linear from start to end, 0 exponential by density
    float start, end, density;
    uint8_t pixel_fog, range_fog;
};

// Room for a device's own state inside the context (handles, bound textures,
// enabled arrays); zeroed before each device is created.
constexpr size_t RENDER_DEVICE_PRIVATE_SIZE = 256;

struct render_context {
    int32_t renderer_type; // RENDERER_*
    int32_t shader_type;   // SHADER_*; a device stores the type it resolved
    uint32_t dirty;        // RENDER_DIRTY_*
    frame_clock *clock;    // owned
    uint32_t clear_color;
    uint32_t ambient;
    uint32_t tint;
    int32_t blend_mode;
    render_fog fog;
    render_rect viewport; // window pixels
    mat4 view, world, projection;
    int32_t device_draw_mode; // the draw mode last entered on the device
    render_material material; // state of the next draw
    draw_mode_record draw_modes[DRAW_MODES];
    shader_runtime_record *shader;          // of the next draw, null none
    shader_runtime_record *previous_shader; // the one it replaced
    int32_t lights_enabled;                 // device lights switched on by the last flush
    uint32_t color_mask;                    // bit 0 red, 1 green, 2 blue, 3 alpha
    // The pixel size of what is drawn into (the window's client area, or a
    // tile while tiles are rendered), set by the host.
    int32_t client_width, client_height;
    // The pixel scale of the last 2D scene: client size over the scene
    // rectangle drawn into it. The one home of the scale; the camera step,
    // text layout and off-screen rendering read it here.
    float scale_x, scale_y;
    // Counted by the main thread, taken by the statistics timer's thread.
    std::atomic<int32_t> frames;
    std::atomic<int32_t> primitives;
    texture_record *render_target; // null for the window (kept by the device)
    device_op_table ops;
    uint8_t stencil_available;
    uint8_t depth_clear_pending; // something wrote depth since the last depth clear
    uint8_t device_depth_write;  // depth writes are on on the device
    alignas(std::max_align_t) unsigned char device_private[RENDER_DEVICE_PRIVATE_SIZE];
};

// The one context, null before render_init.
extern render_context *render_global;

// What the render floor needs of the host's window: lent by the host while
// its window record exists (null otherwise).
struct pw_window;
struct render_window_hooks {
    pw_window *(*handle)();                               // null while the window is closed
    void (*client_size)(int32_t *width, int32_t *height); // the client area in pixels
    bool (*vsync)();                                      // swaps wait for the vertical blank
    bool (*fsaa)();                                       // multisampling was asked for
    void (*fsaa_refused)();                               // the device turned it off
    void (*vsync_refused)();                              // the device cannot wait for the blank
};
void render_set_window(const render_window_hooks *hooks);
// The lent window, or null.
const render_window_hooks *render_window();

// Creates the context with its initial state (every dirty bit set, a new
// frame clock, clear colour and tint 0xFFFFFFFF, ambient 0x000000FF, blend
// mode 1, the default material, identity matrices, stencil available,
// colour mask 15). A second call keeps the existing context. 0.
int render_init();
// Releases the device and frees the context (shut-down and tests).
void render_free();

// Every function below does nothing (and answers 0, or the stated value)
// before render_init.

// The size in pixels of the drawing surface (the client area); no dirty bit.
int render_set_client_size(int32_t width, int32_t height);

// The command-line choices; no dirty bit.
int render_set_renderer_type(int32_t type);
int render_set_shader_type(int32_t type);

// Setters: store the value and mark its dirty bit only when it differs from
// the stored one. Each returns 0.
int render_set_clear_color(uint32_t rgba);
int render_set_ambient(uint32_t rgba);
int render_set_tint_color(uint32_t rgba);
int render_set_blend_mode(int32_t mode);
// Compares all eight values and stores all of them when any differs.
int render_set_fog(uint8_t enable, uint32_t color, uint8_t linear, float start, float end, float density,
                   uint8_t pixel_fog, uint8_t range_fog);
int render_set_viewport_rect(const render_rect *rect);
// {x, y, x + width, y + height}, the sums held to the int32 range.
int render_set_viewport(int32_t x, int32_t y, int32_t width, int32_t height);
// Compare all 16 elements and copy the matrix (with its flag) when it differs.
int render_set_view_matrix(const mat4 *m);
int render_set_world_matrix(const mat4 *m);
int render_set_projection_matrix(const mat4 *m);
// Marks the material bit and the bits of the fields that differ and copies
// the whole material; nothing when no field differs (or m is null).
int render_set_material(const render_material *m);
// When it differs from the current shader: the current one becomes the
// previous one and the shader bit is marked. Null means no shader.
int render_set_shader(shader_runtime_record *shader);

// Ticks the frame clock, then the device's begin_frame. 0.
int render_begin_frame();
// Counts a frame, then the device's end_frame (which presents). 0.
int render_end_frame();
// The frames and primitives counted since the last call, each exchanged for
// 0 in one step (any thread).
void render_take_counters(int32_t *frames, int32_t *primitives);

// Forwarders to the device slots.
int render_set_render_target(texture_record *record);
// The device's result; 0 (nothing done) with null pixels or an empty
// rectangle, -1 with a null record or a negative width or height.
int render_texture_update(texture_record *record, int32_t x, int32_t y, int32_t width, int32_t height,
                          const void *pixels);
// Only with a record and a buffer; format may be null. 0, or -1 with a null
// record.
int render_texture_read(texture_record *record, void *buffer, int32_t *format);
// The colour in the device's byte order; unchanged without a device.
uint32_t render_color_to_device(uint32_t rgba);
// The device's result; -1 without read_pixels, without a buffer or with a
// negative width or height.
int render_read_pixels(int32_t x, int32_t y, int32_t width, int32_t height, int32_t format, int32_t type,
                       void *buffer);
