// Vector, quaternion and matrix operations. Inputs are read into long double
// locals before anything is stored, so an output may alias an input.
#include "engine/library/vecmath.h"

#include <cmath>
#include <limits>

// Free functions that work on records the caller owns; they share no state and need no order of
// calls. Quaternion results pass through two static helpers, one that narrows to float and one
// that divides by the length first. The matrix functions address element 4c + r directly and set
// the identity flag themselves, but none here reads it as a shortcut. Rotations compose right to
// left, so the operand order of the two quaternion products matters.
typedef long double vecmath_real;

// --- vec3 ---

vec3 *vec3_add(vec3 *v, const vec3 *w)
{
    // Each sum reads only its own component, so no locals are needed even when v and w are the
    // same record, which doubles it.
    v->x = float(vecmath_real(v->x) + w->x);
    v->y = float(vecmath_real(v->y) + w->y);
    v->z = float(vecmath_real(v->z) + w->z);
    return v;
}

float vec3_length(const vec3 *v)
{
    // Squaring in the wide type keeps large vectors finite: a component of 1e30 squares to 1e60,
    // beyond float, yet the root fits again.
    vecmath_real x = v->x, y = v->y, z = v->z;
    return float(sqrtl(x * x + y * y + z * z));
}

void vec3_cross(const vec3 *a, vec3 *out, const vec3 *b)
{
    // Right-handed order: (1, 0, 0) x (0, 1, 0) gives (0, 0, 1), and swapping the operands flips
    // the sign.
    vecmath_real ax = a->x, ay = a->y, az = a->z;
    vecmath_real bx = b->x, by = b->y, bz = b->z;
    out->x = float(ay * bz - az * by);
    out->y = float(az * bx - ax * bz);
    out->z = float(ax * by - ay * bx);
}

// --- quaternion ---

static void vecmath_store_quat(quaternion *q, vecmath_real x, vecmath_real y, vecmath_real z, vecmath_real w)
{
    q->x = float(x);
    q->y = float(y);
    q->z = float(z);
    q->w = float(w);
}

// Divides by the length unless it is 0 or not finite, where the division
// would only produce NaN or zeros.
static void vecmath_normalize4(quaternion *q, vecmath_real x, vecmath_real y, vecmath_real z, vecmath_real w)
{
    // A NaN length fails the first test and an infinite one the second, so both store the
    // components undivided. (0, 0, 0, 2) becomes (0, 0, 0, 1).
    vecmath_real length = sqrtl(x * x + y * y + z * z + w * w);
    if (length > 0 && std::isfinite(length))
        vecmath_store_quat(q, x / length, y / length, z / length, w / length);
    else
        vecmath_store_quat(q, x, y, z, w);
}

void quat_normalize(quaternion *q)
{
    vecmath_normalize4(q, q->x, q->y, q->z, q->w);
}

void quat_from_euler(quaternion *q, double a, double b, double c)
{
    // A quaternion holds half the rotation angle. With a = pi and b = c = 0, sa is 1 and ca is 0,
    // giving (1, 0, 0, 0), a half turn about x.
    vecmath_real sa = sinl(vecmath_real(a) / 2), ca = cosl(vecmath_real(a) / 2);
    vecmath_real sb = sinl(vecmath_real(b) / 2), cb = cosl(vecmath_real(b) / 2);
    vecmath_real sc = sinl(vecmath_real(c) / 2), cc = cosl(vecmath_real(c) / 2);
    vecmath_normalize4(q, sa * cb * cc - ca * sb * sc, ca * sb * cc + sa * cb * sc,
                       ca * cb * sc - sa * sb * cc, ca * cb * cc + sa * sb * sc);
}

quaternion *quat_set_euler(quaternion *q, double a, double b, double c)
{
    quat_from_euler(q, a, b, c);
    return q;
}

void quat_copy(quaternion *q, const quaternion *src)
{
    *q = *src;
}

// out = p r (Hamilton product, p on the left).
static void vecmath_hamilton(const quaternion *p, const quaternion *r, quaternion *out)
{
    // All eight inputs are loaded first because quat_multiply_in_place passes q as both p and out.
    vecmath_real px = p->x, py = p->y, pz = p->z, pw = p->w;
    vecmath_real qx = r->x, qy = r->y, qz = r->z, qw = r->w;
    vecmath_store_quat(out, pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
                       pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz);
}

void quat_multiply(const quaternion *a, quaternion *out, const quaternion *b)
{
    // The operands are swapped on purpose: out rotates by a first and then by b.
    vecmath_hamilton(b, a, out);
}

void quat_multiply_in_place(quaternion *q, const quaternion *other)
{
    vecmath_hamilton(q, other, q);
}

void quat_rotate_vector(const quaternion *q, vec3 *v)
{
    // q is not normalised here, so another length would also scale the result. For q = (0, 0, h,
    // h) with h = sqrt(1/2) and v = (1, 0, 0), t is (0, h, 0) and s is (-0.5, 0, 0), so v becomes
    // (0, 1, 0).
    vecmath_real ux = q->x, uy = q->y, uz = q->z, w = q->w;
    vecmath_real vx = v->x, vy = v->y, vz = v->z;
    // t = u x v, s = u x t; v += 2 w t + 2 s.
    vecmath_real tx = uy * vz - uz * vy, ty = uz * vx - ux * vz, tz = ux * vy - uy * vx;
    vecmath_real sx = uy * tz - uz * ty, sy = uz * tx - ux * tz, sz = ux * ty - uy * tx;
    v->x = float(vx + 2 * w * tx + 2 * sx);
    v->y = float(vy + 2 * w * ty + 2 * sy);
    v->z = float(vz + 2 * w * tz + 2 * sz);
}

// --- mat4 ---

void mat4_identity(mat4 *m)
{
    // Multiples of 5 (0, 5, 10, 15) are the diagonal of a 4x4 array.
    for (int i = 0; i < 16; i++) m->m[i] = i % 5 == 0 ? 1.0f : 0.0f;
    m->identity = 1;
}

void mat4_copy(mat4 *m, const mat4 *src)
{
    *m = *src;
}

void mat4_transform_point(const mat4 *m, vec3 *v)
{
    // The fourth row is not read and nothing is divided by w, so a projection matrix would not
    // give projected points.
    vecmath_real x = v->x, y = v->y, z = v->z;
    const float *e = m->m;
    v->x = float(e[0] * x + e[4] * y + e[8] * z + e[12]);
    v->y = float(e[1] * x + e[5] * y + e[9] * z + e[13]);
    v->z = float(e[2] * x + e[6] * y + e[10] * z + e[14]);
}

void mat4_multiply(const mat4 *a, mat4 *out, const mat4 *b)
{
    // The product is collected apart from out, since each input element is used for several
    // results and out may be a or b.
    float result[16];
    for (int column = 0; column < 4; column++) {
        for (int row = 0; row < 4; row++) {
            vecmath_real sum = 0;
            for (int k = 0; k < 4; k++) sum += vecmath_real(a->m[4 * k + row]) * b->m[4 * column + k];
            result[4 * column + row] = float(sum);
        }
    }
    for (int i = 0; i < 16; i++) out->m[i] = result[i];
    // Cleared even when both inputs are identities: 0 means "not known", not "differs from the
    // identity".
    out->identity = 0;
}

bool mat4_inverse(const mat4 *m, mat4 *out)
{
    // a[r][c]: the 3x3 part, row r and column c.
    vecmath_real a[3][3];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) a[r][c] = m->m[4 * c + r];
    // Cofactors of the first row give the determinant; the inverse is the
    // transposed cofactor matrix divided by it.
    vecmath_real c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    // The cofactor's minus sign is already in the order of the products, so the determinant below
    // adds all three terms.
    vecmath_real c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    vecmath_real c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    vecmath_real det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
    // NaN is not equal to 0, hence the second test. If out is m, a failed call replaces m with the
    // identity.
    if (det == 0 || !std::isfinite(det)) {
        mat4_identity(out);
        return false;
    }
    vecmath_real inv[3][3];
    inv[0][0] = c00 / det;
    inv[1][0] = c01 / det;
    inv[2][0] = c02 / det;
    inv[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    inv[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    inv[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    inv[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    inv[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    inv[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    vecmath_real t[3] = {m->m[12], m->m[13], m->m[14]};

    vecmath_real result[16];
    for (int r = 0; r < 3; r++) {
        vecmath_real moved = 0;
        for (int c = 0; c < 3; c++) {
            result[4 * c + r] = inv[r][c];
            moved += inv[r][c] * t[c];
        }
        // Solving p = A x + t for x gives inv(A) p - inv(A) t. A scale of 2 with translation 6
        // inverts to scale 0.5 and translation -3.
        result[12 + r] = -moved;
        result[4 * r + 3] = 0;
    }
    result[15] = 1;
    // A determinant too small for real32 gives elements beyond its range
    // (or NaN from infinite inputs): treat it as singular.
    for (vecmath_real e : result) {
        // Written as a negated <= because every comparison with NaN is false. A uniform scale of
        // 1e-40 would need elements of 1e40 and ends here.
        if (!(fabsl(e) <= std::numeric_limits<float>::max())) {
            mat4_identity(out);
            return false;
        }
    }
    for (int i = 0; i < 16; i++) out->m[i] = float(result[i]);
    out->identity = 0;
    return true;
}
