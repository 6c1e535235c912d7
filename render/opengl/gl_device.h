// The OpenGL device: the default renderer (renderer type 2, and what type 0
// becomes). gl_create_device makes an OpenGL context on the window
// (platform/window.h), loads extension entry points with GLEW and fills
// device slots 0 to 15, the draw-mode records and the shader slots of the
// resolved shader type: ARB assembly programs or GLSL shaders
// (render/shader.h). It is the only device with render targets
// (frame-buffer objects, or a copy of the frame buffer without them),
// texture read-back and pixel read-back.
//
// Drawing follows the render context's dirty bits (render/context.h);
// client-array switches, the texture bound on unit 0 and its wrap state are
// cached in the device-private block of the context, so the device changes
// them only when they differ.
//
// Main thread only; the context is current on the main thread.
#pragma once
#include "engine/library/vecmath.h"

#include <cstdint>

// One light as the 3D render list hands it to the device.
struct light_record {
    mat4 world;                          // the light object's world matrix
    int32_t kind;                        // 0 directional, 1 point, 2 spot
    uint32_t ambient, diffuse, specular; // 0xRRGGBBAA
    vec3 position;                       // the object's own x, y, z
    float radius;                        // 0 for directional lights
    uint8_t cast_shadows;
};

enum : int32_t {
    LIGHT_DIRECTIONAL = 0,
    LIGHT_POINT = 1,
    LIGHT_SPOT = 2,
};

// The create function of renderer type 2 (in the table of render/device.cpp).
// Logs "info: OpenGL <version> <renderer><vendor>" and "info: Using GLEW
// <version>" and answers 0, or logs its "err: " line and answers -1.
int gl_create_device();

// Whether the current device's texture unit 0 is drawing textured (the
// cached state).
bool gl_texturing_enabled();
// True when the device draws to render targets through frame-buffer
// objects (false: the frame buffer is copied into the target).
bool gl_has_frame_buffer_objects();
// Makes the device copy the frame buffer into targets even when
// frame-buffer objects exist (tests of the copy path). Takes effect for
// targets not used yet.
void gl_use_frame_buffer_objects(bool use);
