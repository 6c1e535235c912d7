// Matrix operations of the renderer on the mat4 record of engine/vecmath.h:
// products, rotation from Euler angles, orthographic and perspective
// projections, a look-at view, the general inverse, and projection of points
// to and from window coordinates.
//
// Matrices are column-major (element 4c + r is row r of column c, the
// translation in elements 12-14). Every operation that writes a matrix
// clears its identity flag, except matrix_invert, which gives the inverse
// the flag of its input. Work is done in double precision and stored as
// real32. Outputs may be the same record as an input.
#pragma once
#include "engine/library/vecmath.h"

// m = m a.
void matrix_multiply(mat4 *m, const mat4 *a);
// Writes only the 3x3 rotation block (elements 0-2, 4-6, 8-10) with
// Rz(c) Ry(b) Rx(a), angles in radians; the other elements, a translation
// among them, are kept, so a translation matrix becomes translation rotation.
void matrix_from_euler(mat4 *m, double a, double b, double c);
// v = the 3x3 block of m times v (a direction: no translation).
void matrix_transform_vector(const mat4 *m, vec3 *v);
// v = m v for the four components x, y, z, w.
void matrix_transform_vec4(const mat4 *m, float v[4]);
// All 16 elements equal; a NaN makes the matrices unequal. The identity
// flags are not compared.
bool matrix_equal(const mat4 *a, const mat4 *b);

// Orthographic projection with depth mapped to 0..1 (z = -near to 0,
// z = -far to 1). Swapping bottom and top makes y grow downwards.
void matrix_ortho(mat4 *m, float left, float right, float bottom, float top, float near_z, float far_z);
// The classic perspective frustum (depth to -1..1).
void matrix_frustum(mat4 *m, float left, float right, float bottom, float top, float near_z, float far_z);
// A view looking from eye to target: the rows of the rotation are
// s = normalise(up x f), u = f x s and f = normalise(eye - target), the
// translation -(s.eye, u.eye, f.eye). A vector of length 0 (eye equal to
// target, or up along the line of sight) stays 0 instead of becoming NaN;
// the result is then singular but finite.
void matrix_look_at(mat4 *m, const vec3 *eye, const vec3 *target, const vec3 *up);
// General inverse by cofactors into out, with m's identity flag. False, with
// out unchanged, when the determinant is 0 or the inverse is not finite in
// real32 (a determinant too small for the elements, NaN or infinite input).
bool matrix_invert(const mat4 *m, mat4 *out);

// Window coordinates of p through model_view and projection, in place:
// ((n.x + 1) / 2 client width, (n.y + 1) / 2 client height, (n.z + 1) / 2)
// of the window record, y counting upwards from the bottom row. False, with
// p unchanged, when the clip w is 0 or not finite, or there is no window
// record (or its client area is empty).
bool vec3_project(vec3 *p, const mat4 *model_view, const mat4 *projection);
// The inverse mapping: window coordinates (and depth 0..1) back to the space
// of model_view. False, with p unchanged, when projection model_view is
// singular, the resulting w is 0 or not finite, or there is no window record
// (or its client area is empty).
bool vec3_unproject(vec3 *p, const mat4 *model_view, const mat4 *projection);
