// The script class `display_2d` (type 53): a 2D visual object that shows the
// image of an IMAGE_CONNECTOR as a textured rectangle. It owns one texture
// slot; whenever the connector's stamp differs from the stamp of its last
// upload, the next drawn frame uploads the image again (exactly once).
// ALPHA, RGB and RGBA images are shown; other formats and empty images draw
// nothing. Main thread only.
#pragma once
#include "imaging/connector.h"
#include "render/material.h"
#include "render/visobj.h"

#include <cstdint>

constexpr int32_t DISPLAY_2D_TYPE_ID = 53;

struct display_2d_object {
    visobj_2d base;
    image_connector *image_in; // property `image_in`
    int32_t slot;              // the display's texture slot, -1 none
    mesh_group *quad;          // made on the first draw that finds a texture
    int32_t uploaded_stamp;    // connector stamp of the last upload
    vertex_textured quad_vertices[4];
    uint32_t quad_indices[6];
};

// Milliseconds of the monotonic clock, as a 32-bit stamp: what the sinks and
// producers of this layer put on images (stamps are compared only for
// equality).
int32_t display_2d_clock_ms();

// Registers `display_2d` under VISOBJ_2D.
void register_display_2d_class();
