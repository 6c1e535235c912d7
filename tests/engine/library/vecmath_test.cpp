// Vector, quaternion and matrix operations against hand-computed results:
// 90-degree rotations, Hamilton products, the Euler order, products and
// inverses of known matrices, and the singular matrices that have no inverse.
#include "engine/library/vecmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

const double half_pi = 1.5707963267948966;
const float tolerance = 1e-6f;

void expect_vec(const vec3 &v, float x, float y, float z)
{
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

void expect_quat(const quaternion &q, float x, float y, float z, float w)
{
    EXPECT_NEAR(q.x, x, tolerance);
    EXPECT_NEAR(q.y, y, tolerance);
    EXPECT_NEAR(q.z, z, tolerance);
    EXPECT_NEAR(q.w, w, tolerance);
}

// Column-major matrix from its rows as written on paper.
mat4 from_rows(const float (&rows)[4][4])
{
    mat4 m;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) m.m[4 * c + r] = rows[r][c];
    m.identity = 0;
    return m;
}

// An affine matrix: the 3x3 part by rows and the translation.
mat4 affine(const float (&rows)[3][3], float tx, float ty, float tz)
{
    return from_rows({{rows[0][0], rows[0][1], rows[0][2], tx},
                      {rows[1][0], rows[1][1], rows[1][2], ty},
                      {rows[2][0], rows[2][1], rows[2][2], tz},
                      {0, 0, 0, 1}});
}

void expect_matrix(const mat4 &m, const mat4 &expected, float tol = tolerance)
{
    for (int i = 0; i < 16; i++) EXPECT_NEAR(m.m[i], expected.m[i], tol) << "element " << i;
}

bool is_identity(const mat4 &m)
{
    for (int i = 0; i < 16; i++)
        if (m.m[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return false;
    return m.identity == 1;
}

TEST(Vec3, AddLengthCross)
{
    vec3 v{1, 2, 3}, w{0.5f, -2, 10};
    EXPECT_EQ(vec3_add(&v, &w), &v);
    expect_vec(v, 1.5f, 0, 13);

    vec3 l{3, 4, 12};
    EXPECT_FLOAT_EQ(vec3_length(&l), 13.0f);

    struct {
        vec3 a, b, expected;
    } cases[] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},   {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},   {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
    };
    for (auto &c : cases) {
        vec3 out;
        vec3_cross(&c.a, &out, &c.b);
        expect_vec(out, c.expected.x, c.expected.y, c.expected.z);
        // The output may be one of the inputs.
        vec3 a = c.a;
        vec3_cross(&a, &a, &c.b);
        expect_vec(a, c.expected.x, c.expected.y, c.expected.z);
    }
}

TEST(Quaternion, Normalize)
{
    quaternion q{0, 0, 0, 2};
    quat_normalize(&q);
    expect_quat(q, 0, 0, 0, 1);
    quaternion r{1, 1, 1, 1};
    quat_normalize(&r);
    expect_quat(r, 0.5f, 0.5f, 0.5f, 0.5f);
    // No length to divide by: left as it is rather than NaN.
    quaternion zero{0, 0, 0, 0};
    quat_normalize(&zero);
    expect_quat(zero, 0, 0, 0, 0);
}

TEST(Quaternion, EulerRotationsByNinetyDegrees)
{
    quaternion q;
    EXPECT_EQ(quat_set_euler(&q, 0, 0, 0), &q);
    expect_quat(q, 0, 0, 0, 1);

    struct {
        double a, b, c;
        vec3 v, expected;
    } cases[] = {
        {0, 0, half_pi, {1, 0, 0}, {0, 1, 0}}, // about z
        {0, 0, half_pi, {0, 1, 0}, {-1, 0, 0}},
        {half_pi, 0, 0, {0, 1, 0}, {0, 0, 1}}, // about x
        {half_pi, 0, 0, {0, 0, 1}, {0, -1, 0}},
        {0, half_pi, 0, {0, 0, 1}, {1, 0, 0}}, // about y
        {0, half_pi, 0, {1, 0, 0}, {0, 0, -1}},
        // x is applied first, then z: (0, 1, 0) -> (0, 0, 1), which z keeps.
        {half_pi, 0, half_pi, {0, 1, 0}, {0, 0, 1}},
        {0, 0, 2 * half_pi, {1, 2, 3}, {-1, -2, 3}},
    };
    for (auto &c : cases) {
        quat_from_euler(&q, c.a, c.b, c.c);
        vec3 v = c.v;
        quat_rotate_vector(&q, &v);
        expect_vec(v, c.expected.x, c.expected.y, c.expected.z);
    }

    const float s = float(std::sqrt(0.5));
    quat_from_euler(&q, 0, 0, half_pi);
    expect_quat(q, 0, 0, s, s);
}

TEST(Quaternion, HamiltonProducts)
{
    const quaternion i{1, 0, 0, 0}, j{0, 1, 0, 0}, k{0, 0, 1, 0};
    quaternion out;
    // quat_multiply puts its third argument on the left: j i = -k.
    quat_multiply(&i, &out, &j);
    expect_quat(out, 0, 0, -1, 0);
    quat_multiply(&j, &out, &k); // k j = -i
    expect_quat(out, -1, 0, 0, 0);
    quat_multiply(&i, &out, &i); // i i = -1
    expect_quat(out, 0, 0, 0, -1);

    // In place, q stays on the left: i j = k.
    quaternion q = i;
    quat_multiply_in_place(&q, &j);
    expect_quat(q, 0, 0, 1, 0);

    quaternion general{1, 2, 3, 4}, other{5, 6, 7, 8};
    quat_multiply_in_place(&general, &other); // (1,2,3,4)(5,6,7,8)
    expect_quat(general, 24, 48, 48, -6);

    quaternion copy;
    quat_copy(&copy, &other);
    expect_quat(copy, 5, 6, 7, 8);
}

TEST(Quaternion, EulerIsTheProductZYX)
{
    const double a = 0.3, b = -1.1, c = 2.0;
    quaternion qx, qy, qz, yx, zyx, direct;
    quat_from_euler(&qx, a, 0, 0);
    quat_from_euler(&qy, 0, b, 0);
    quat_from_euler(&qz, 0, 0, c);
    quat_multiply(&qx, &yx, &qy);  // qy qx
    quat_multiply(&yx, &zyx, &qz); // qz qy qx
    quat_from_euler(&direct, a, b, c);
    expect_quat(direct, zyx.x, zyx.y, zyx.z, zyx.w);
}

TEST(Mat4, IdentityCopyTransform)
{
    mat4 m;
    mat4_identity(&m);
    EXPECT_TRUE(is_identity(m));
    mat4 t = affine({{0, -1, 0}, {1, 0, 0}, {0, 0, 2}}, 10, 20, 30);
    mat4 c;
    mat4_copy(&c, &t);
    expect_matrix(c, t);
    EXPECT_EQ(c.identity, 0);

    vec3 p{1, 2, 3};
    mat4_transform_point(&t, &p);
    expect_vec(p, 10 - 2, 20 + 1, 30 + 6);
}

TEST(Mat4, Multiply)
{
    mat4 translate = affine({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1, 2, 3);
    mat4 scale = affine({{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, 0, 0, 0);
    mat4 out;
    // a b applies b first.
    mat4_multiply(&translate, &out, &scale);
    EXPECT_EQ(out.identity, 0);
    vec3 p{1, 1, 1};
    mat4_transform_point(&out, &p);
    expect_vec(p, 3, 4, 5);
    mat4_multiply(&scale, &out, &translate);
    p = {1, 1, 1};
    mat4_transform_point(&out, &p);
    expect_vec(p, 4, 6, 8);

    // All 16 elements: a times the permutation that swaps columns 0 and 3.
    mat4 a = from_rows({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
    mat4 swap = from_rows({{0, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0}});
    mat4 expected = from_rows({{4, 2, 3, 1}, {8, 6, 7, 5}, {12, 10, 11, 9}, {16, 14, 15, 13}});
    mat4_multiply(&a, &out, &swap);
    expect_matrix(out, expected);
    // The output may be an input.
    mat4_multiply(&a, &a, &swap);
    expect_matrix(a, expected);
}

TEST(Mat4, InverseOfKnownMatrices)
{
    struct {
        mat4 m, expected;
    } cases[] = {
        {affine({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1, 2, 3),
         affine({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, -1, -2, -3)},
        {affine({{2, 0, 0}, {0, 4, 0}, {0, 0, 5}}, 2, 4, 10),
         affine({{0.5f, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.2f}}, -1, -1, -2)},
        // Rotation by 90 degrees about z, then a translation.
        {affine({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, 5, 0, 0),
         affine({{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, 0, 5, 0)},
        // A shear with determinant 2.
        {affine({{2, 0, 1}, {1, 1, 0}, {0, 0, 1}}, 1, 2, 3),
         affine({{0.5f, 0, -0.5f}, {-0.5f, 1, 0.5f}, {0, 0, 1}}, 1, -3, -3)},
    };
    for (auto &c : cases) {
        mat4 out;
        EXPECT_TRUE(mat4_inverse(&c.m, &out));
        expect_matrix(out, c.expected);
        EXPECT_EQ(out.identity, 0);

        mat4 product;
        mat4_multiply(&c.m, &product, &out);
        mat4 one;
        mat4_identity(&one);
        expect_matrix(product, one);

        mat4 in_place = c.m;
        EXPECT_TRUE(mat4_inverse(&in_place, &in_place));
        expect_matrix(in_place, c.expected);
    }
}

TEST(Mat4, SingularMatrixGivesIdentity)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    mat4 cases[] = {
        from_rows({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}),
        affine({{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}, 1, 2, 3),      // a zero column
        affine({{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}, 0, 0, 0),      // dependent rows
        affine({{1e-39f, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0, 0, 0), // inverse beyond real32
        affine({{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0, 0, 0),
    };
    for (auto &m : cases) {
        mat4 out = affine({{7, 7, 7}, {7, 7, 7}, {7, 7, 7}}, 7, 7, 7);
        EXPECT_FALSE(mat4_inverse(&m, &out));
        EXPECT_TRUE(is_identity(out));
    }
}

// A rotation given as a quaternion, written out as a matrix column by
// column, inverted, and applied back: every step agrees with the quaternion.
TEST(Mat4, QuaternionMatrixRoundTrip)
{
    quaternion q;
    quat_from_euler(&q, 0.4, -0.7, 1.9);
    mat4 m;
    mat4_identity(&m);
    const vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int c = 0; c < 3; c++) {
        vec3 column = axes[c];
        quat_rotate_vector(&q, &column);
        m.m[4 * c] = column.x;
        m.m[4 * c + 1] = column.y;
        m.m[4 * c + 2] = column.z;
    }
    m.m[12] = 3;
    m.m[13] = -4;
    m.m[14] = 0.5f;
    m.identity = 0;

    vec3 p{1.5f, -2, 7}, by_quat = p;
    quat_rotate_vector(&q, &by_quat);
    const vec3 t{3, -4, 0.5f};
    vec3_add(&by_quat, &t);
    vec3 by_matrix = p;
    mat4_transform_point(&m, &by_matrix);
    expect_vec(by_matrix, by_quat.x, by_quat.y, by_quat.z);

    mat4 inverse;
    ASSERT_TRUE(mat4_inverse(&m, &inverse));
    mat4_transform_point(&inverse, &by_matrix);
    EXPECT_NEAR(by_matrix.x, p.x, 1e-5f);
    EXPECT_NEAR(by_matrix.y, p.y, 1e-5f);
    EXPECT_NEAR(by_matrix.z, p.z, 1e-5f);
}

} // namespace
