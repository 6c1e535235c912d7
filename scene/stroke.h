// Strokes of flattened outlines: a line mesh for hairlines (width 1 or
// less) or triangles with joins, caps, per-point widths (the points' z
// times the width) and texture coordinates along the stroke; and dashing,
// which cuts an outline into its dashes. Shapes, vector files and text
// (underlines, outlines) call these.
//
// Main thread only.
#pragma once
#include "scene/flat_point.h"
#include "scene/mesh_set.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum : int32_t {
    STROKE_CAP_BUTT = 0,
    STROKE_CAP_ROUND = 1,
    STROKE_CAP_SQUARE = 2,
    STROKE_JOIN_BEVEL = 0,
    STROKE_JOIN_ROUND = 1,
    STROKE_JOIN_MITER = 2,
    STROKE_JOIN_NONE = 3,
    STROKE_TYPE_STRETCH = 0,
    STROKE_TYPE_CHASE = 1,
    STROKE_TYPE_LEAD = 2,
    STROKE_TYPE_REPEAT = 3,
    STROKE_TYPE_REPEAT_WHOLE = 4,
};

struct stroke_request {
    mesh_set *target;
    const flat_point_list *points;
    bool closed;
    float length; // outline length, for texture coordinates
    float width;
    int32_t cap, join, type;
    float miter_limit;
    uint32_t color;          // 0xRRGGBBAA
    int32_t texture_slot;    // -1 none
    size_t max_vertices = 0; // a wide stroke stops growing at this many (0: its own limit)
};

// Appends one group (and its material) to the target: lines for a width of
// 1 or less (the alpha scaled by a width below 1), else triangles that all
// face the viewer of the 2D scene. Nothing for fewer than two points. The
// group, or null when nothing was added.
mesh_group *shape_stroke_mesh(const stroke_request *request);

// The u coordinate at running distance s of an outline of length L for a
// texture repeating every T units (0 without texture), by stroke type.
float stroke_texture_coordinate(int32_t type, float s, float L, float T);

// The dashes of the outline: dash lengths alternate on and off starting at
// offset into the list. An empty list, or one whose positive entries sum
// to nothing, leaves the points as they are; entries of 0 or less (and
// NaN) are skipped. *applied (when given) tells whether the points were cut:
// dashes of a closed outline already run back to its start, so they are
// stroked open. Dashing stops adding points at max_points (0: its own limit).
flat_point_list path_apply_dashes(const flat_point_list &points, bool closed,
                                  const std::vector<float> &dashes, float offset, bool *applied = nullptr,
                                  size_t max_points = 0);
