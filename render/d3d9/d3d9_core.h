// The operations of the Direct3D 9 and 8 devices (render/d3d9/d3d9_device.cpp):
// the slots of both versions hold these, which apply the differences of the
// version being made.
#pragma once
#include <cstdint>

struct mesh_group;
struct texture_record;
struct light_record;
struct shader_runtime_record;

int d3d_core_begin_frame();
int d3d_core_end_frame();
int d3d_core_release_device();
int d3d_core_draw_mesh(mesh_group *mesh);
int d3d_core_texture_create(texture_record *record);
int d3d_core_texture_update(texture_record *record, int32_t x, int32_t y, int32_t width, int32_t height,
                            const void *pixels);
int d3d_core_set_light(int32_t index, const light_record *light);
int d3d_core_disable_light(int32_t index);
int d3d_core_clear_depth();
void d3d_core_stencil_pass(int32_t mode);
void d3d_core_set_color_mask(uint32_t mask);
// Assembly programs (both versions): vertex or pixel.
int d3d_core_create_program_asm(shader_runtime_record *record, const char *source, bool vertex);

// Shared by both versions under their one name.
void d3d_texture_release(texture_record *record);
uint32_t d3d_color_to_device(uint32_t rgba);
