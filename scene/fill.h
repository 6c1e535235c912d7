// Fills of flattened outlines through the GLU polygon tessellator: every
// sub-path is one contour, the fill rule chooses which windings are inside,
// and the triangles become one textured group of a mesh set. Shapes,
// vector files and text (underlines, boxes) call it.
//
// Main thread only (one tessellator for the process).
#pragma once
#include "scene/flat_point.h"
#include "scene/mesh_set.h"

#include <cstdint>

enum : int32_t {
    FILL_RULE_NONZERO = 0, // also every value above 4
    FILL_RULE_ODD = 1,
    FILL_RULE_POSITIVE = 2,
    FILL_RULE_NEGATIVE = 3,
    FILL_RULE_ABS_GEQ_TWO = 4,
};

// Makes the tessellator once (the first fill makes it when missing).
void shape_fill_init();

// Appends a material (the colour, textures a and b in slots 0 and 1, -1
// none) and a triangle group covering the outline by the fill rule; texture
// coordinates span the rectangle min x, min y, width, height (v from the
// bottom). Nothing for fewer than two points, points that are not finite
// numbers, or an outline that covers nothing. The group or null. A
// tessellation error is logged with "warn: ".
mesh_group *shape_fill_path(const flat_point_list &points, mesh_set *set, int32_t fill_rule, uint32_t color,
                            int32_t texture_a, int32_t texture_b, float min_x, float min_y, float width,
                            float height);
