// The Direct3D 9 device (renderer type 4) and, built on the same code, the
// Direct3D 8 device (renderer type 3, render/d3d8). Both draw through the
// Direct3D-shaped layer of platform/d3d.h: over OpenGL when the program
// runs, over the recording fake in tests (d3d_use).
//
// They fill device slots 0 to 5, 7, 9 and 11 to 15 (no render targets,
// texture or pixel read-back), the draw-mode records and the shader slots
// of their shader type: assembly programs (both) or HLSL (version 9 only).
// A resized window or a lost device makes the next begin_frame reset the
// device, which drops every atlas page (textures regenerate from their
// slots) and marks all state dirty.
//
// Main thread only.
#pragma once
#include <cstdint>

// The create functions of renderer types 4 and 3 (in the table of
// render/device.cpp). 0, having logged "info: Direct3D9 ..." (or 8); or an
// "err: " line and -1.
int d3d9_create_device();
int d3d8_create_device();

// The device is lost (a present said so) and not reset yet.
bool d3d_device_is_lost();

// The device texture behind a texture record's handle, null for none.
struct d3d_texture;
d3d_texture *d3d_device_texture(int32_t handle);

// --- shared by the two versions (render/d3d8 builds on these) ---

struct d3d_version {
    int32_t number;   // 8 or 9
    const char *name; // "Direct3D9" / "Direct3D8"
    uint32_t sdk;     // 32 / 220
};

// The whole creation with the differences of the version.
int d3d_create_device(const d3d_version *v);
// Resets the current device (after a resize or a lost device; the next
// begin_frame does it): 0, or -1 with "warn: Direct3D9 reset failed.\n" (or 8).
int d3d_reset_device();
