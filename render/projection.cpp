// Projection and view matrices. The 4x4 work (inverse, projection of points)
// runs on double copies so an output may alias an input and precision is
// lost only once, at the final store.
#include "render/projection.h"

#include "render/context.h"

#include <cmath>

namespace
{

// A column-major 4x4 matrix in double precision.
struct proj_dmat {
    // Element (row, column) sits at m[4 * column + row], so m[12] to m[14] hold the translation.
    double m[16];
};

// Copies only the 16 elements; the identity flag of the mat4 is not carried along, so callers that
// need it read it from the source.
proj_dmat proj_widen(const mat4 *a)
{
    proj_dmat d;
    for (int i = 0; i < 16; i++) d.m[i] = a->m[i];
    return d;
}

// Returns a * b, which applied to a column vector performs b first and a second.
proj_dmat proj_product(const proj_dmat &a, const proj_dmat &b)
{
    proj_dmat out;
    for (int column = 0; column < 4; column++)
        for (int row = 0; row < 4; row++) {
            double sum = 0;
            for (int k = 0; k < 4; k++) sum += a.m[4 * k + row] * b.m[4 * column + k];
            out.m[4 * column + row] = sum;
        }
    return out;
}

void proj_apply(const proj_dmat &a, const double in[4], double out[4])
{
    // The result is collected in r first because callers pass the same array as in and out;
    // writing out directly would corrupt the components later rows still read.
    double r[4];
    for (int row = 0; row < 4; row++)
        r[row] = a.m[row] * in[0] + a.m[4 + row] * in[1] + a.m[8 + row] * in[2] + a.m[12 + row] * in[3];
    for (int i = 0; i < 4; i++) out[i] = r[i];
}

// Determinant of the 3x3 minor of a that leaves out row skip_row and column
// skip_column.
double proj_minor(const proj_dmat &a, int skip_row, int skip_column)
{
    int rows[3], columns[3];
    // The kept indices stay in ascending order, e.g. skip_row 1 gives rows 0, 2, 3. The
    // alternating sign is left to the caller.
    for (int i = 0, n = 0; i < 4; i++)
        if (i != skip_row) rows[n++] = i;
    for (int i = 0, n = 0; i < 4; i++)
        if (i != skip_column) columns[n++] = i;
    auto e = [&](int r, int c) { return a.m[4 * columns[c] + rows[r]]; };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) -
           e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

// The inverse through the adjugate; false when the determinant is 0 or not
// finite.
bool proj_inverse(const proj_dmat &a, proj_dmat *out)
{
    double cofactor[16]; // cofactor[4 * column + row]
    for (int row = 0; row < 4; row++)
        for (int column = 0; column < 4; column++) {
            double sign = (row + column) % 2 ? -1.0 : 1.0;
            cofactor[4 * column + row] = sign * proj_minor(a, row, column);
        }
    double det = 0;
    // Expands along row 0, reusing the cofactors already computed for it.
    for (int column = 0; column < 4; column++) det += a.m[4 * column] * cofactor[4 * column];
    if (det == 0 || !std::isfinite(det)) return false;
    // inverse (row r, column c) = cofactor (row c, column r) / det
    for (int row = 0; row < 4; row++)
        for (int column = 0; column < 4; column++)
            out->m[4 * column + row] = cofactor[4 * row + column] / det;
    return true;
}

// Normalised v, or v unchanged when its length is 0 or not finite.
void proj_normalize(double v[3])
{
    double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as !(length > 0) so that a NaN length is caught as well as 0.
    if (!(length > 0) || !std::isfinite(length)) return;
    for (int i = 0; i < 3; i++) v[i] /= length;
}

void proj_cross(const double a[3], const double b[3], double out[3])
{
    double r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    for (int i = 0; i < 3; i++) out[i] = r[i];
}

double proj_dot(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Zeroes m and clears its identity flag; the projections set what they need.
void proj_clear(mat4 *m)
{
    for (float &e : m->m) e = 0;
    m->identity = 0;
}

// The window's client size, false without a window record or with an empty
// client area (the mappings divide by it).
bool proj_client_size(double *width, double *height)
{
    // On failure width and height stay unwritten, so callers must test the result before using
    // them.
    const render_window_hooks *w = render_window();
    if (!w) return false;
    int32_t x = 0, y = 0;
    w->client_size(&x, &y);
    if (x < 1 || y < 1) return false;
    *width = x;
    *height = y;
    return true;
}

// Also rejects finite doubles too large to store as float: 1e39 passes isfinite but would not
// survive the narrowing.
bool proj_all_finite(const double *v, int n)
{
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > 3.4028234663852886e38) return false;
    return true;
}

} // namespace

// m is both the destination and the first operand, so this depends on mat4_multiply allowing that
// overlap.
void matrix_multiply(mat4 *m, const mat4 *a)
{
    mat4_multiply(m, m, a);
}

// Angles are in radians, and a column vector is turned about x first, then y, then z. Only the
// upper 3x3 is written; translation and bottom row keep their old values, so m must already hold
// sensible ones. With a = b = 0 and c a quarter turn, the x axis maps to y.
void matrix_from_euler(mat4 *m, double a, double b, double c)
{
    double sa = std::sin(a), ca = std::cos(a);
    double sb = std::sin(b), cb = std::cos(b);
    double sc = std::sin(c), cc = std::cos(c);
    // Rz(c) Ry(b) Rx(a), written out by rows.
    const double r[3][3] = {
        {cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa},
        {sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa},
        {-sb, cb * sa, cb * ca},
    };
    for (int row = 0; row < 3; row++)
        for (int column = 0; column < 3; column++) m->m[4 * column + row] = float(r[row][column]);
    m->identity = 0;
}

// Applies the 3x3 part only, so translation is ignored: suitable for directions, not for
// positions.
void matrix_transform_vector(const mat4 *m, vec3 *v)
{
    double x = v->x, y = v->y, z = v->z;
    const float *e = m->m;
    v->x = float(e[0] * x + e[4] * y + e[8] * z);
    v->y = float(e[1] * x + e[5] * y + e[9] * z);
    v->z = float(e[2] * x + e[6] * y + e[10] * z);
}

// Applies the full matrix and leaves w as it comes out, with no perspective divide.
void matrix_transform_vec4(const mat4 *m, float v[4])
{
    double in[4] = {v[0], v[1], v[2], v[3]}, out[4];
    proj_apply(proj_widen(m), in, out);
    for (int i = 0; i < 4; i++) v[i] = float(out[i]);
}

// Exact comparison: a NaN element makes a matrix unequal even to itself, 0 equals -0, and the
// identity flag is not compared.
bool matrix_equal(const mat4 *a, const mat4 *b)
{
    for (int i = 0; i < 16; i++)
        if (!(a->m[i] == b->m[i])) return false;
    return true;
}

// Depth runs from 0 to 1 here, unlike matrix_frustum. With near 1 and far 3, m[10] and m[14] are
// both -0.5, so z = -1 gives 0 and z = -3 gives 1. The two bounds of each pair must differ, since
// their differences are divisors.
void matrix_ortho(mat4 *m, float left, float right, float bottom, float top, float near_z, float far_z)
{
    double l = left, r = right, b = bottom, t = top, n = near_z, f = far_z;
    proj_clear(m);
    m->m[0] = float(2 / (r - l));
    m->m[5] = float(2 / (t - b));
    m->m[10] = float(1 / (n - f));
    m->m[12] = float((l + r) / (l - r));
    m->m[13] = float((b + t) / (b - t));
    m->m[14] = float(n / (n - f));
    m->m[15] = 1;
}

// Depth after the divide runs from -1 to 1. With near 1 and far 3, m[10] = -2 and m[14] = -3: z =
// -1 gives -1 / 1 = -1, and z = -3 gives 3 / 3 = 1.
void matrix_frustum(mat4 *m, float left, float right, float bottom, float top, float near_z, float far_z)
{
    double l = left, r = right, b = bottom, t = top, n = near_z, f = far_z;
    proj_clear(m);
    m->m[0] = float(2 * n / (r - l));
    m->m[8] = float((l + r) / (r - l));
    m->m[5] = float(2 * n / (t - b));
    m->m[9] = float((b + t) / (t - b));
    m->m[10] = float((n + f) / (n - f));
    m->m[14] = float(2 * n * f / (n - f));
    // Makes w equal to -z, which drives the perspective divide; m[15] must stay 0 from proj_clear.
    m->m[11] = -1;
}

void matrix_look_at(mat4 *m, const vec3 *eye, const vec3 *target, const vec3 *up)
{
    double e[3] = {eye->x, eye->y, eye->z};
    // Points from target to eye, so the viewer looks down its own negative z axis.
    double f[3] = {e[0] - target->x, e[1] - target->y, e[2] - target->z};
    double u0[3] = {up->x, up->y, up->z};
    double s[3], u[3];
    proj_normalize(f);
    proj_cross(u0, f, s);
    proj_normalize(s);
    // f and s are perpendicular unit vectors here, so u needs no normalising. If eye equals
    // target, or up is parallel to f, s is zero and the matrix becomes singular.
    proj_cross(f, s, u);
    const double *rows[3] = {s, u, f};
    for (int row = 0; row < 3; row++) {
        for (int column = 0; column < 3; column++) m->m[4 * column + row] = float(rows[row][column]);
        // Moves the eye to the origin: an eye at (0, 0, 5) looking at the origin with y up gets a
        // z translation of -5.
        m->m[12 + row] = float(-proj_dot(rows[row], e));
        m->m[4 * row + 3] = 0;
    }
    m->m[15] = 1;
    m->identity = 0;
}

bool matrix_invert(const mat4 *m, mat4 *out)
{
    proj_dmat inverse;
    // Both checks come before the first write, so out is untouched on failure.
    if (!proj_inverse(proj_widen(m), &inverse) || !proj_all_finite(inverse.m, 16)) return false;
    int32_t flag = m->identity;
    for (int i = 0; i < 16; i++) out->m[i] = float(inverse.m[i]);
    // The inverse of an identity is an identity, so the flag of m carries over.
    out->identity = flag;
    return true;
}

// Turns a point into window coordinates in place; on false p is unchanged.
bool vec3_project(vec3 *p, const mat4 *model_view, const mat4 *projection)
{
    double width, height;
    if (!proj_client_size(&width, &height)) return false;
    double q[4] = {p->x, p->y, p->z, 1};
    proj_apply(proj_widen(model_view), q, q);
    proj_apply(proj_widen(projection), q, q);
    // Only a zero or non-finite w is refused. Points with negative w, or outside the view volume,
    // still give coordinates.
    if (q[3] == 0 || !std::isfinite(q[3])) return false;
    // Maps -1..1 to 0..width: at width 800, 0.5 becomes 600. y grows from the bottom edge and z
    // lands in 0..1 for inputs of -1..1.
    p->x = float((q[0] / q[3] + 1) / 2 * width);
    p->y = float((q[1] / q[3] + 1) / 2 * height);
    p->z = float((q[2] / q[3] + 1) / 2);
    return true;
}

bool vec3_unproject(vec3 *p, const mat4 *model_view, const mat4 *projection)
{
    double width, height;
    if (!proj_client_size(&width, &height)) return false;
    proj_dmat inverse;
    // One inverse of the combined matrix undoes both steps of vec3_project; the product order must
    // match, model_view first and then projection.
    if (!proj_inverse(proj_product(proj_widen(projection), proj_widen(model_view)), &inverse)) return false;
    // Reverses the window mapping: x 600 at width 800 gives 2 * 600 / 800 - 1 = 0.5.
    double q[4] = {2 * p->x / width - 1, 2 * p->y / height - 1, 2.0 * p->z - 1, 1};
    proj_apply(inverse, q, q);
    // The inverse generally yields w other than 1, so the point must be divided by it to get x, y
    // and z back.
    if (q[3] == 0 || !std::isfinite(q[3])) return false;
    p->x = float(q[0] / q[3]);
    p->y = float(q[1] / q[3]);
    p->z = float(q[2] / q[3]);
    return true;
}
