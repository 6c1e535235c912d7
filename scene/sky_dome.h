// The script class sky_dome: a textured hemisphere (or more or less of a
// sphere) of large radius, always drawn centred on the eye, unlit and
// without depth test or depth writes and first in the 3D order, so that it
// stays behind the rest of the scene. Its mesh is generated from its
// properties and rebuilt after any change.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"
#include "render/visobj.h"
#include "scene/mesh_set.h"

#include <cstdint>

constexpr int32_t SKY_DOME_TYPE_ID = 140;
// Largest vertex count of a dome; larger nx and ny build nothing.
constexpr int64_t SKY_DOME_MAX_VERTICES = int64_t(1) << 22;

struct sky_dome_object {
    visobj_3d base;
    int32_t nx, ny; // segments around the vertical axis, rings from the zenith down
    float radius;
    float texture_amount; // 0..1 of the texture's height over the dome
    float sphere_amount;  // 0..2: 1 down to the horizon, 2 the whole sphere
    wstring *filename;    // the dome's texture image
    uint8_t rebuild;
    mesh_set *mesh; // generated set, null before the first build
};

// A new dome set of one triangle group of vertex format 1 (position, u, v),
// (nx + 1)(ny + 1) vertices, column i holding rows j = 0 (zenith) .. ny at
// index i (ny + 1) + j, size 2 radius in each axis. Null when nx or ny is
// below 1 or the dome would pass SKY_DOME_MAX_VERTICES.
mesh_set *mesh_make_sky_dome(int32_t nx, int32_t ny, float radius, float texture_amount, float sphere_amount);
// The render hook: rebuilds when marked and queues the dome on the 3D list.
void sky_dome_render(object_header *object);
// Registers sky_dome (parent VISOBJ_3D).
void register_sky_dome_class();
