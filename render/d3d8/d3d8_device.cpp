// The Direct3D 8 device: built on the Direct3D 9 device's operations
// (render/d3d9/d3d9_core.h), which apply version 8's differences (ambient
// alpha kept, the tint in the texture factor alone, filters as stage
// states, no anisotropy, no vertical sync, assembly programs only).
#include "render/context.h"
#include "render/d3d9/d3d9_core.h"
#include "render/d3d9/d3d9_device.h"
#include "render/device.h"

namespace
{

const d3d_version d3d8_version = {8, "Direct3D8", 220};

int d3d8_begin_frame()
{
    return d3d_core_begin_frame();
}
int d3d8_end_frame()
{
    return d3d_core_end_frame();
}
int d3d8_release_device()
{
    return d3d_core_release_device();
}
int d3d8_draw_mesh(mesh_group *mesh)
{
    return d3d_core_draw_mesh(mesh);
}
int d3d8_texture_create(texture_record *r)
{
    return d3d_core_texture_create(r);
}
int d3d8_texture_update(texture_record *r, int32_t x, int32_t y, int32_t width, int32_t height,
                        const void *pixels)
{
    return d3d_core_texture_update(r, x, y, width, height, pixels);
}
int d3d8_set_light(int32_t index, const light_record *l)
{
    return d3d_core_set_light(index, l);
}
int d3d8_disable_light(int32_t index)
{
    return d3d_core_disable_light(index);
}
int d3d8_clear_depth()
{
    return d3d_core_clear_depth();
}
void d3d8_stencil_pass(int32_t mode)
{
    d3d_core_stencil_pass(mode);
}
void d3d8_set_color_mask(uint32_t mask)
{
    d3d_core_set_color_mask(mask);
}

// Vertex programs are made for the layout of the last vertex format drawn.
int d3d8_create_vertex_program(shader_runtime_record *r, const char *source)
{
    return d3d_core_create_program_asm(r, source, true);
}

int d3d8_create_fragment_program(shader_runtime_record *r, const char *source)
{
    return d3d_core_create_program_asm(r, source, false);
}

} // namespace

int d3d8_reset_device()
{
    return d3d_reset_device();
}

int d3d8_create_device()
{
    render_context *c = render_global;
    if (!c) return -1;
    // Its own slots go in first: the shared creation fills only the ones the
    // two versions share, and the shader slots of the resolved type.
    device_op_table &ops = c->ops;
    ops.begin_frame = d3d8_begin_frame;
    ops.end_frame = d3d8_end_frame;
    ops.release_device = d3d8_release_device;
    ops.draw_mesh = d3d8_draw_mesh;
    ops.texture_create = d3d8_texture_create;
    ops.texture_update = d3d8_texture_update;
    ops.set_light = d3d8_set_light;
    ops.disable_light = d3d8_disable_light;
    ops.clear_depth = d3d8_clear_depth;
    ops.stencil_pass = d3d8_stencil_pass;
    ops.set_color_mask = d3d8_set_color_mask;
    int result = d3d_create_device(&d3d8_version);
    if (result != 0) return result;
    if (c->shader_type == SHADER_ASM) {
        ops.create_vertex_program = d3d8_create_vertex_program;
        ops.create_fragment_program = d3d8_create_fragment_program;
    }
    return 0;
}
