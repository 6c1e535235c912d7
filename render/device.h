// The render device layer: the 29 operation slots a device fills in the
// render context, the five draw-mode records, choosing and creating a device
// by renderer type and releasing it, the shader-type resolution every device
// runs while it is created, and the helpers all devices share (primitive
// counts, draw-mode switching). Everything above the devices calls through
// the slots and never names a device; an empty slot is a feature the device
// lacks, and callers skip it.
//
// A null device fills every slot with a function that records the call; the
// tests use it, calling device_null_create directly or installing it as a
// create function with render_device_set_create.
//
// Main thread only.
#pragma once
#include <cstdint>
#include <vector>

struct mesh_group;
struct texture_record;
struct shader_runtime_record;
struct light_record;
struct render_material;

enum : int32_t {
    RENDERER_AUTO = 0,
    RENDERER_NULL = 1,
    RENDERER_OPENGL = 2,
    RENDERER_D3D8 = 3,
    RENDERER_D3D9 = 4,
    RENDERER_SOFTWARE = 5,
    RENDERER_TYPES = 6,
};

enum : int32_t {
    SHADER_AUTO = 0,
    SHADER_NONE = 1,
    SHADER_ARB = 2,
    SHADER_GLSL = 3,
    SHADER_ASM = 4,
    SHADER_HLSL = 5,
};

// Draw modes of a material, indexes of the draw-mode records. Mode 3 is
// never available.
enum : int32_t {
    DRAW_MODE_PLAIN = 0,
    DRAW_MODE_VERTEX_COLOR = 1,
    DRAW_MODE_ALPHA_CUT = 2,
    DRAW_MODE_UNUSED = 3,
    DRAW_MODE_TEXTURE_REPLACE = 4,
    DRAW_MODES = 5,
};

struct draw_mode_record {
    uint8_t available;
    void (*leave)();
    void (*enter)(const render_material *material);
};

// The operation slots, in slot order (slot number = position). Arguments
// and contracts:
//  0 begin_frame: apply dirty clear colour, ambient and viewport; clear the
//    colour buffer, and depth while depth clear pending is set (reset it);
//    begin the scene.
//  1 end_frame: end the scene and present.
//  2 release_device: free every device texture and the device.
//  3 draw_mesh: nothing for a null group or one with no vertices or indices;
//    -1 for an unknown primitive or vertex format; else count primitives,
//    flush dirty state, apply the shader, draw, run the shader's after-draw
//    step, set depth clear pending while depth writes are on.
//  4 texture_create: device texture of the record's format, size and flags;
//    0 on success.
//  5 texture_release: frees the device texture and its target objects.
//  6 set_render_target: draw into the texture; null returns to the window.
//  7 texture_update: copy a rectangle of pixels in the record's format.
//  8 texture_read: the whole texture into buffer, its format into *format.
//  9 color_to_device: 0xRRGGBBAA in the device's byte order.
// 10 read_pixels: frame-buffer pixels of a rectangle.
// 11 set_light / 12 disable_light: device light index on (placed by the
//    world matrix just set) or off.
// 13 clear_depth: clear depth when depth clear pending is set, reset it.
// 14 stencil_pass: 0 clipping off; 1 write the clip mask; 2 draw where the
//    mask is 1; 3 draw where it is not.
// 15 set_color_mask: store the mask in the context and apply it at once.
// 16..28: shader programs (compile, link, bind, unbind, constants by
//    register, uniforms by name, built-in uniforms, per-vertex attributes).
struct device_op_table {
    int (*begin_frame)();
    int (*end_frame)();
    int (*release_device)();
    int (*draw_mesh)(mesh_group *mesh);
    int (*texture_create)(texture_record *record);
    void (*texture_release)(texture_record *record);
    int (*set_render_target)(texture_record *record);
    int (*texture_update)(texture_record *record, int32_t x, int32_t y, int32_t width, int32_t height,
                          const void *pixels);
    int (*texture_read)(texture_record *record, void *buffer, int32_t *format);
    uint32_t (*color_to_device)(uint32_t rgba);
    int (*read_pixels)(int32_t x, int32_t y, int32_t width, int32_t height, int32_t format, int32_t type,
                       void *buffer);
    int (*set_light)(int32_t index, const light_record *light);
    int (*disable_light)(int32_t index);
    int (*clear_depth)();
    void (*stencil_pass)(int32_t mode);
    void (*set_color_mask)(uint32_t mask);
    int (*create_vertex_program)(shader_runtime_record *record, const char *source);
    int (*create_fragment_program)(shader_runtime_record *record, const char *source);
    int (*link_program)(shader_runtime_record *record);
    void (*bind_program)(shader_runtime_record *record);
    void (*unbind_program)(shader_runtime_record *record);
    void (*set_vertex_register)(shader_runtime_record *record, int32_t components, int32_t reg,
                                const float *values);
    void (*set_fragment_register)(shader_runtime_record *record, int32_t components, int32_t reg,
                                  const float *values);
    void (*set_vertex_uniform)(shader_runtime_record *record, int32_t components, int32_t name,
                               const float *values);
    void (*set_fragment_uniform)(shader_runtime_record *record, int32_t components, int32_t name,
                                 const float *values);
    void (*set_vertex_auto_uniforms)(shader_runtime_record *record);
    void (*set_fragment_auto_uniforms)(shader_runtime_record *record);
    void (*bind_mesh_attributes)(shader_runtime_record *record, mesh_group *mesh);
    void (*unbind_mesh_attributes)(shader_runtime_record *record, mesh_group *mesh);
};
constexpr int DEVICE_OP_SLOTS = 29;
static_assert(sizeof(device_op_table) == DEVICE_OP_SLOTS * sizeof(void (*)()), "one pointer per slot");

// True when slot 0..28 is filled; false for other numbers.
bool device_slot_filled(const device_op_table *ops, int slot);

// A device's create function: fills its slots, draw-mode records, the
// resolved shader type and the stencil flag, logs one "info: " line; or logs
// an "err: " line and returns -1.
typedef int (*device_create_fn)();

// Replaces the create function of renderer type 0..5 (null: that type has no
// device); other types are ignored. The OpenGL and Direct3D devices put
// theirs in the table of device.cpp; tests install the null device here.
void render_device_set_create(int32_t renderer_type, device_create_fn fn);
// Every type's create function back to the one the table starts with (tests).
void render_device_reset_creates();

// Sets the viewport to the window's client area (left as it was without a
// window record), resolves renderer type 0 to OpenGL, marks every piece of
// state dirty for the new device and runs the create function of the type:
// its result, or -1 when the type has none. A failed creation leaves no
// slot filled, so the runtime runs without drawing.
int render_create_device();
// The device made at its first use: -1 (nothing done) when the chosen
// renderer type has no create function; else 0, having set the viewport as
// render_create_device does and filled every slot with a stand-in whose
// first call runs make (which
// creates the device, e.g. through render_create_device, and may fall back
// to another) and then calls the made device's slot (a slot it left empty
// answers 0 or nothing). Releasing it before then releases nothing. So a
// program that never draws never loads a driver.
int render_defer_device(int (*make)());
// True while a deferred device waits for its first use.
bool render_device_deferred();
// The release operation's result (0 without one). Afterwards the slots and
// draw-mode records are empty: the released device is never called again.
int render_release_device();

// Shader-type resolution of a device being created: the context's type 0
// becomes auto_type; a type whose bit (1 << type) is in accepted stays;
// anything else logs "Selected shader type is unsupported by <device_name>,
// disabling shaders.\n" and becomes 1 (none). Returns the resolved type,
// which the context now holds. Type 1 is always accepted.
int32_t device_resolve_shader_type(int32_t auto_type, uint32_t accepted, const char *device_name);

// Primitives drawn from n indices (or vertices): points n, lines n / 2, line
// strip n - 1, triangles n / 3, strip and fan n - 2 (never below 0); -1 for
// a primitive outside 0..5.
int32_t device_primitive_count(int32_t primitive, int32_t n);
// 1..3 are the vertex formats; their sizes 20, 24 and 56 bytes; 0 otherwise.
int32_t device_vertex_size(int32_t format);

// A device's flush step for the material's draw mode: the leave function of
// the device draw mode's record, then the enter function of the new mode's
// record (each when present, whether or not the mode is available; a mode
// outside 0..4 has no record), then the new mode becomes the device draw
// mode.
void device_apply_draw_mode(const render_material *material);

// --- the recording null device ---

// One recorded call: the slot number (DRAW_MODE_CALL_* for draw-mode
// functions), up to four integer arguments, the first pointer argument, and
// the context's dirty word when the call came in.
struct device_null_call {
    int32_t slot;
    int32_t args[4];
    const void *pointer;
    uint32_t dirty;
};
enum : int32_t {
    DRAW_MODE_CALL_LEAVE = 100, // + the draw mode
    DRAW_MODE_CALL_ENTER = 200, // + the draw mode
};

// The calls since the last device_null_reset, oldest first.
extern std::vector<device_null_call> device_null_calls;
void device_null_reset();
// Recording is on at first; the runtime's fallback device turns it off, so
// a long run does not gather every call it ever made.
void device_null_set_recording(bool on);
// The null device's create function: fills all 29 slots and draw-mode
// records 0, 1, 2 and 4 (1, 2 and 4 with recording leave and enter
// functions), leaves the shader type as it is. Its draw_mesh applies every
// dirty bit (it clears the dirty word, switching the draw mode when the
// material changed); its colour conversion reverses the byte order; the
// other slots only record. Always 0.
int device_null_create();
