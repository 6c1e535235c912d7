// Least-squares fitting of point runs with as few cubic bezier segments as
// a tolerance allows (end tangents estimated or given, Newton-Raphson
// reparameterisation, recursive splitting at the worst point or at a hook).
// The 2D form fits (time, value) samples of motion tracks, the 3D form
// smooths path points.
#pragma once
#include "scene/bezier.h"

// Largest segment count a fit accepts.
constexpr int BEZIER_FIT_MAX_SEGMENTS = 0x1FFFFFF;

// Fits count points into at most max_segments segments written to out (which
// must hold max_segments), error being the largest squared distance allowed.
// Points with NaN coordinates and repeats of the previous point are dropped
// first. Answers the number of segments; 0 when fewer than 2 points remain;
// -1 for null arrays, count <= 0, max_segments above the limit, a negative
// error, or when max_segments does not suffice.
int bezier_fit_2d(bezier_segment *out, const vec2 *points, int count, float error, int max_segments);
int bezier_fit_3d(bezier3 *out, const vec3 *points, int count, float error, int max_segments);

// The point at t of the Bezier curve of degree 1 to 3 over degree + 1 control
// points (a degree outside 1..3 answers the first control point).
vec2 bezier_eval_2d(int degree, const vec2 *control, float t);
vec3 bezier_eval_3d(int degree, const vec3 *control, float t);
