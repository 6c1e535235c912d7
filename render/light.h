// The light classes of the 3D scene: `light_ambient` (type 93) sets the
// scene's ambient colour while it is drawn; `light_directional` (94, also
// named `light`), `light_point` (95) and `light_spot` (96, also named
// `spotlight`) each queue one light_record on the 3D render list every frame
// they are drawn. The render list hands queued lights to the device; a lit
// scene without any gets the list's default lights.
//
// Main thread only.
#pragma once
#include "render/opengl/gl_device.h"
#include "render/visobj.h"

#include <cstdint>

constexpr int32_t LIGHT_AMBIENT_TYPE_ID = 93;
constexpr int32_t LIGHT_DIRECTIONAL_TYPE_ID = 94;
constexpr int32_t LIGHT_POINT_TYPE_ID = 95;
constexpr int32_t LIGHT_SPOT_TYPE_ID = 96;

// One layout for all four classes.
struct light_object {
    visobj_3d base;
    uint32_t ambient; // 0xRRGGBBAA
    uint32_t diffuse;
    uint32_t specular;
    uint8_t cast_shadows;
    float radius; // point and spot lights
};

// Identity world matrix, zero position, everything else 0.
void light_record_init(light_record *light);

// Render hook, by the object's built-in base type: an ambient light sets the
// render context's ambient colour; a directional, point or spot light
// queues a record of kind 0, 1 or 2 with its world matrix, colours, own
// x, y, z and radius (negative radii raised to 0; 0 for directional lights).
void light_render(object_header *object);

void register_light_classes();
