// The shader classes: `shader` (type 135) whose children describe its
// programs, `vertex_program` (167) and `fragment_program` (84) holding one
// `technique` (144) per shader language, and the uniform classes
// `uniform_float` .. `uniform_float4` (157..160) and `uniform_matrix2` ..
// `uniform_matrix4` (161..163) carrying constant values by name or register.
//
// A shader object's fields are its shader_runtime_record. Before an object
// is drawn, shader_prepare gathers the chosen techniques' texts and the
// uniforms into the record; when the record becomes current on the render
// context, shader_apply (run by every device's draw_mesh) compiles, links and
// binds it through the device's shader slots and sends its uniforms.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/ds/pool.h"
#include "engine/wstring.h"

#include <cstdint>

struct mesh_group;

enum : int32_t {
    SHADER_TYPE_ID = 135,
    VERTEX_PROGRAM_TYPE_ID = 167,
    FRAGMENT_PROGRAM_TYPE_ID = 84,
    TECHNIQUE_TYPE_ID = 144,
    UNIFORM_FLOAT_TYPE_ID = 157,
    UNIFORM_FLOAT2_TYPE_ID = 158,
    UNIFORM_FLOAT3_TYPE_ID = 159,
    UNIFORM_FLOAT4_TYPE_ID = 160,
    UNIFORM_MATRIX2_TYPE_ID = 161,
    UNIFORM_MATRIX3_TYPE_ID = 162,
    UNIFORM_MATRIX4_TYPE_ID = 163,
};

// shader_runtime_record::flags
enum : uint32_t {
    SHADER_VERTEX_READY = 1,
    SHADER_FRAGMENT_READY = 2,
    SHADER_VERTEX_CHANGED = 4,
    SHADER_FRAGMENT_CHANGED = 8,
};

// One uniform collected from a program's children.
struct shader_uniform_entry {
    int32_t components;    // 1..4
    int32_t name;          // atom of the uniform object's name (0 unnamed)
    int32_t reg;           // its `reg` as a 16-bit number
    const float *values;   // the uniform object's x, y, z, w
    object_header *object; // the uniform object (its entries go when it is destroyed)
};

// A uniform the device found in a linked program.
struct shader_reflected_uniform {
    int32_t name;     // atom
    int32_t kind;     // 1..4 float .. float4, 5..7 matrix2 .. matrix4
    int32_t location; // the program's location for the name
};

// What a device keeps per record: program handles, reflected uniforms and
// attribute locations. Zero until the device first compiles the record.
struct shader_device_part {
    uint32_t program;          // linked program object (GLSL)
    uint32_t vertex;           // vertex program or shader object
    uint32_t fragment;         // fragment program or shader object
    dynamic_array uniforms;    // of shader_reflected_uniform
    int32_t tangent_location;  // -1 none
    int32_t binormal_location; // -1 none
    // Frees the device objects and the uniform list and zeroes the part; set
    // by the device that made them.
    void (*release)(struct shader_runtime_record *record);
};

struct shader_runtime_record {
    uint32_t flags;      // SHADER_*_READY, SHADER_*_CHANGED
    char *vertex_source; // UTF-8, owned (malloc), null none
    char *fragment_source;
    dynamic_array vertex_uniforms; // of shader_uniform_entry
    dynamic_array fragment_uniforms;
    shader_device_part device;
};

// Instance layouts: the object header, then the fields in property order.
struct shader_object {
    object_header header;
    shader_runtime_record record;
};

struct technique_object {
    object_header header;
    uint8_t profile;  // the shader type it is written for (2..5)
    wstring *program; // program text
    uint8_t changed;  // set when program is written
};

// uniform_float .. uniform_float4 hold 1..4 values, the matrix classes 4, 9
// or 16 (they have no properties for them).
struct uniform_object {
    object_header header;
    int32_t reg;
    float values[16];
};

// Registers the classes, their properties and the technique constants `arb`
// 2, `glsl` 3, `asm` 4, `hlsl` 5.
void register_shader_classes();

// Setter of a technique's `program`: sets its changed flag.
void technique_program_changed(object_header *technique);

// The runtime record of a shader object (or of a script class derived from
// `shader`); null for anything else.
shader_runtime_record *shader_record(object_header *shader);

// Gathers the chosen techniques and the uniforms into the record. Nothing
// without a render context, when the shader has no children or when the
// context's shader type is 1 (none). Otherwise both uniform lists are
// emptied and each vertex_program and fragment_program child is collected.
void shader_prepare(object_header *shader);
// Walk the program object's children: the first technique whose profile is
// the context's shader type (2..5) gives the stage's source; when its
// changed flag is set, or its text differs from the record's source, the
// text becomes the source, the stage's changed bit is set and the
// technique's flag is cleared. Each uniform_float .. uniform_float4 child
// appends an entry to the stage's list.
void shader_collect_vertex(object_header *program, object_header *shader);
void shader_collect_fragment(object_header *program, object_header *shader);

// Run by every device's draw_mesh after its state flush: when the shader
// bit is dirty, unbinds the previous shader, compiles the changed stages of
// the current one, links, binds, and clears the bit; then sends the current
// record's built-in uniforms and uniforms for each ready stage and binds the
// mesh's extra attributes. Every empty slot is skipped.
void shader_apply(mesh_group *mesh);
// After the draw: unbinds the mesh's extra attributes of the current record.
void shader_after_draw(mesh_group *mesh);

// The device is going away (released or reset): every record's device part
// is released and each stage with a source is marked changed, so it is
// compiled again on the next device.
void shader_device_lost();
