// Small 2D and 3D point helpers and cubic-curve helpers on real32 points:
// distances, midpoints, turn signs, de Casteljau halving and flatness. The
// path classes flatten curves with them and the stroker classifies turns.
#pragma once
#include "engine/library/vecmath.h"

struct vec2 {
    float x, y;
};

// A cubic segment in the plane: start, first control, second control, end.
// Motion curves use the same record with x as time and y as value.
struct bezier_segment {
    vec2 p[4];
};

// A cubic segment in space, the points in the same order.
struct bezier3 {
    vec3 p[4];
};

float vec2_distance_squared(const vec2 *a, const vec2 *b);
float vec3_distance_squared(const vec3 *a, const vec3 *b);
// b - a.
vec2 vec2_sub(const vec2 *a, const vec2 *b);
// a + (b - a) * 0.5 per component.
vec2 vec2_midpoint(const vec2 *a, const vec2 *b);
vec3 vec3_midpoint(const vec3 *a, const vec3 *b);
// Sign of b.x * a.y - b.y * a.x (rounded to real32): 1, -1, or for 0: 1
// when a is zero, else 0 when b is not zero, else -1.
int vec2_turn_sign(const vec2 *a, const vec2 *b);
bool vec2_cross_positive(const vec2 *a, const vec2 *b);
bool vec2_cross_not_positive(const vec2 *a, const vec2 *b);
// Squared distance from p to the segment a-b (to a for a zero-length one).
float point_segment_distance_squared_2d(const vec2 *a, const vec2 *p, const vec2 *b);
float point_segment_distance_squared_3d(const vec3 *a, const vec3 *p, const vec3 *b);

void bezier3_set(bezier3 *c, const vec3 *start, const vec3 *control1, const vec3 *control2, const vec3 *end);
void bezier3_clear(bezier3 *c);
// The point of the cubic at t.
vec2 bezier_point(const bezier_segment *c, float t);
// Splits at t = 0.5 into left and right halves (either may alias c).
void bezier_split_half(const bezier_segment *c, bezier_segment *left, bezier_segment *right);
void bezier3_split_half(const bezier3 *c, bezier3 *left, bezier3 *right);
// The larger squared distance of the two control points to the chord.
float bezier_flatness(const bezier_segment *c);
float bezier3_flatness(const bezier3 *c);
