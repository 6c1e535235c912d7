// The point of a flattened outline, shared by paths, strokes, fills and
// shapes.
#pragma once
#include <cstdint>
#include <vector>

// Flag 0 starts a sub-path, 1 continues it from the previous point. z
// carries the stroke width factor of shapes.
struct flat_point {
    double x, y, z;
    uint8_t flag;
};
typedef std::vector<flat_point> flat_point_list;
