// Small vector algebra shared by rendering and scene code: 3-vectors,
// quaternions and 4x4 matrices of real32, with in-place operations.
//
// Every operation computes in extended precision (long double) and stores
// real32. Outputs may be the same record as an input.
//
// Matrices are column-major: element 4c + r is row r of column c, elements
// 0-2 are the first column and 12-14 the translation. A product a b applies
// b first.
#pragma once
#include <cstdint>

struct vec3 {
    float x, y, z;
};

// x, y, z the vector part, w the scalar part.
struct quaternion {
    float x, y, z, w;
};

struct mat4 {
    float m[16];
    int32_t identity; // 1 when the matrix is known to be the identity
};

// --- vec3 ---

// v += w; returns v.
vec3 *vec3_add(vec3 *v, const vec3 *w);
// sqrt(x^2 + y^2 + z^2).
float vec3_length(const vec3 *v);
// out = a x b.
void vec3_cross(const vec3 *a, vec3 *out, const vec3 *b);

// --- quaternion ---

// Every component divided by the length of the four. A quaternion of length
// 0 (or one whose length is not finite) is left as it is: no NaN.
void quat_normalize(quaternion *q);
// Rotation by a about x, then b about y, then c about z (radians):
// qz(c) qy(b) qx(a), normalised.
void quat_from_euler(quaternion *q, double a, double b, double c);
// quat_from_euler; returns q.
quaternion *quat_set_euler(quaternion *q, double a, double b, double c);
void quat_copy(quaternion *q, const quaternion *src);
// out = the Hamilton product b a (b on the left).
void quat_multiply(const quaternion *a, quaternion *out, const quaternion *b);
// q = the Hamilton product q other (q on the left).
void quat_multiply_in_place(quaternion *q, const quaternion *other);
// v rotated in place by the unit quaternion q.
void quat_rotate_vector(const quaternion *q, vec3 *v);

// --- mat4 ---

// The identity, flag 1.
void mat4_identity(mat4 *m);
// The 16 elements and the flag.
void mat4_copy(mat4 *m, const mat4 *src);
// v = the upper 3x4 part of m applied to (v, 1).
void mat4_transform_point(const mat4 *m, vec3 *v);
// out = a b, all 16 elements; flag 0.
void mat4_multiply(const mat4 *a, mat4 *out, const mat4 *b);
// Inverse of an affine m (the fourth row taken as 0, 0, 0, 1): the 3x3
// part through its cofactors, the translation minus the inverted 3x3 part
// applied to m's translation; flag 0, true. A singular m (determinant 0),
// or one whose inverse has elements that are not finite real32 values
// (a tiny determinant, NaN or infinite inputs), gives the identity (flag 1)
// and false: never NaN.
bool mat4_inverse(const mat4 *m, mat4 *out);
