/*
 * Checks the matrix builders, products, inverses and window projection by sending known points
 * through them and comparing the results. Matrices are column-major, with the translation in
 * elements 12 to 14, and carry an identity flag beside the elements that has to be cleared when
 * they are changed by hand. Small helpers build matrices and compare points within a tolerance.
 * The ProjectWindow tests also need a window record, because projecting to pixels depends on its
 * size.
 */
#include "render/projection.h"

#include "host/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

mat4 identity()
{
    mat4 m;
    mat4_identity(&m);
    return m;
}

mat4 translation(float x, float y, float z)
{
    mat4 m = identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    // The elements were written directly, so the flag has to be cleared by hand or the matrix
    // would still claim to be the identity.
    m.identity = 0;
    return m;
}

// Takes the elements column by column, at most 16. Missing ones stay 0, and so does the identity
// flag.
mat4 from_elements(std::initializer_list<float> elements)
{
    mat4 m{};
    int i = 0;
    for (float e : elements) m.m[i++] = e;
    return m;
}

// Works on its own copy, because mat4_transform_point overwrites the vector it is given.
vec3 point(const mat4 &m, vec3 v)
{
    mat4_transform_point(&m, &v);
    return v;
}

// An eps of 0 asks for exact equality.
void expect_near(const vec3 &a, const vec3 &b, float eps, const char *what)
{
    EXPECT_NEAR(a.x, b.x, eps) << what;
    EXPECT_NEAR(a.y, b.y, eps) << what;
    EXPECT_NEAR(a.z, b.z, eps) << what;
}

// Compares the elements only; the identity flag is left to the callers.
void expect_matrix_near(const mat4 &a, const mat4 &b, float eps)
{
    for (int i = 0; i < 16; i++) EXPECT_NEAR(a.m[i], b.m[i], eps) << "element " << i;
}

// The clip-space point of (x, y, z, 1) divided by w.
vec3 ndc(const mat4 &m, float x, float y, float z)
{
    // The point must not lie in the eye plane of a perspective matrix, where w is 0 and the
    // division fails.
    float v[4] = {x, y, z, 1};
    matrix_transform_vec4(&m, v);
    return {v[0] / v[3], v[1] / v[3], v[2] / v[3]};
}

} // namespace

TEST(Projection, OrthoElementsAndMapping)
{
    mat4 m = identity();
    // Bottom is 480 and top is 0, so y grows downwards as on a screen, and element 5 is 2 / (0 -
    // 480).
    matrix_ortho(&m, 0, 640, 480, 0, 0, 1000);
    EXPECT_EQ(m.identity, 0);
    EXPECT_FLOAT_EQ(m.m[0], 2.0f / 640);
    EXPECT_FLOAT_EQ(m.m[5], -2.0f / 480);
    EXPECT_FLOAT_EQ(m.m[10], -1.0f / 1000);
    EXPECT_FLOAT_EQ(m.m[12], -1);
    EXPECT_FLOAT_EQ(m.m[13], 1);
    EXPECT_FLOAT_EQ(m.m[14], 0);
    EXPECT_FLOAT_EQ(m.m[15], 1);
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 11}) EXPECT_EQ(m.m[i], 0) << i;

    struct {
        vec3 in, out;
    } cases[] = {
        {{0, 0, 0}, {-1, 1, 0}},        // top-left corner, near plane
        {{640, 480, 0}, {1, -1, 0}},    // bottom-right corner
        {{320, 240, -1000}, {0, 0, 1}}, // centre, far plane: depth 1
        {{160, 360, -500}, {-0.5f, -0.5f, 0.5f}},
    };
    // Depth runs from 0 at the near plane to 1 at the far plane here, unlike the frustum's -1 to
    // 1. For the last row, x is 160 * 2 / 640 - 1 = -0.5, y is 1 - 360 * 2 / 480 = -0.5 and z is
    // 500 / 1000 = 0.5.
    for (const auto &c : cases) expect_near(ndc(m, c.in.x, c.in.y, c.in.z), c.out, 1e-6f, "ortho");
}

TEST(Projection, FrustumElementsAndDepthRange)
{
    mat4 m = identity();
    matrix_frustum(&m, -2, 2, -1, 1, 1, 10);
    EXPECT_EQ(m.identity, 0);
    EXPECT_FLOAT_EQ(m.m[0], 0.5f);
    EXPECT_FLOAT_EQ(m.m[5], 1);
    EXPECT_FLOAT_EQ(m.m[8], 0);
    EXPECT_FLOAT_EQ(m.m[9], 0);
    // Near 1 and far 10 give -(10 + 1) / (10 - 1) here and -2 * 10 * 1 / 9 below. At z = -1 that
    // makes 11/9 - 20/9 = -1, and at z = -10 it makes 90/9 divided by w = 10, which is 1.
    EXPECT_FLOAT_EQ(m.m[10], -11.0f / 9);
    EXPECT_FLOAT_EQ(m.m[14], -20.0f / 9);
    // Makes w equal to -z, so the later division shrinks distant points.
    EXPECT_FLOAT_EQ(m.m[11], -1);
    EXPECT_FLOAT_EQ(m.m[15], 0);

    // An off-centre frustum: its near-plane corners reach the clip corners.
    matrix_frustum(&m, 1, 3, 2, 5, 2, 20);
    struct {
        vec3 in, out;
    } cases[] = {
        {{1, 2, -2}, {-1, -1, -1}},
        {{3, 5, -2}, {1, 1, -1}},
        {{10, 50, -20}, {-1, 1, 1}}, // far plane: the near corner (left, top) times far / near
    };
    for (const auto &c : cases) expect_near(ndc(m, c.in.x, c.in.y, c.in.z), c.out, 1e-5f, "frustum");
}

TEST(Projection, LookAtPlacesEyeAtOriginLookingDownMinusZ)
{
    struct {
        vec3 eye, target, up;
    } cases[] = {
        {{0, 0, 5}, {0, 0, 0}, {0, 1, 0}},
        {{1, 2, 3}, {4, -2, 3}, {0, 0, 1}},
        {{-3, 7, 2}, {0, 0, 0}, {0, 1, 0}},
        {{0, 10, 0}, {0, 0, 0}, {0, 0, -1}},
    };
    for (const auto &c : cases) {
        mat4 m = identity();
        matrix_look_at(&m, &c.eye, &c.target, &c.up);
        EXPECT_EQ(m.identity, 0);
        expect_near(point(m, c.eye), {0, 0, 0}, 1e-5f, "eye");
        vec3 d = {c.eye.x - c.target.x, c.eye.y - c.target.y, c.eye.z - c.target.z};
        // The target lands straight ahead at its original distance. In the second row the offset
        // is (3, -4, 0), so it must arrive at (0, 0, -5).
        expect_near(point(m, c.target), {0, 0, -vec3_length(&d)}, 1e-5f, "target");
        EXPECT_EQ(m.m[3], 0);
        EXPECT_EQ(m.m[7], 0);
        EXPECT_EQ(m.m[11], 0);
        EXPECT_EQ(m.m[15], 1);
        // The up vector stays in the upper half of the view.
        vec3 up = c.up;
        // Turns the vector without moving it. The given up need not be at right angles to the line
        // of sight, so it may lean along z, but not sideways.
        matrix_transform_vector(&m, &up);
        EXPECT_GT(up.y, 0);
        EXPECT_NEAR(up.x, 0, 1e-5f);
    }

    mat4 m = identity();
    vec3 eye = {0, 0, 5}, target = {0, 0, 0}, up = {0, 1, 0};
    matrix_look_at(&m, &eye, &target, &up);
    expect_matrix_near(m, translation(0, 0, -5), 1e-6f);
}

// Each row makes a direction or a cross product zero, and normalising that by plain division would
// give NaN. Only finite elements are required, not a particular view.
TEST(Projection, LookAtDegenerateInputStaysFinite)
{
    struct {
        vec3 eye, target, up;
    } cases[] = {
        {{1, 1, 1}, {1, 1, 1}, {0, 1, 0}}, // eye on the target
        {{0, 5, 0}, {0, 0, 0}, {0, 1, 0}}, // up along the line of sight
        {{0, 0, 5}, {0, 0, 0}, {0, 0, 0}}, // no up
    };
    for (const auto &c : cases) {
        mat4 m = identity();
        matrix_look_at(&m, &c.eye, &c.target, &c.up);
        for (float e : m.m) EXPECT_TRUE(std::isfinite(e));
    }
}

TEST(Projection, FromEulerMatchesQuaternionAndKeepsTranslation)
{
    // One turn about each axis alone, then mixed turns that would expose a wrong order of the
    // axes.
    const double angles[][3] = {{0.3, 0, 0}, {0, 0.7, 0}, {0, 0, -1.1}, {0.4, -0.9, 2.5}, {3.0, 1.2, -0.2}};
    const vec3 probes[] = {{1, 0, 0}, {0, 1, 0}, {0.3f, -2, 5}};
    for (const auto &a : angles) {
        // Starts with a translation, because matrix_from_euler must replace only the rotation
        // part.
        mat4 m = translation(7, -8, 9);
        matrix_from_euler(&m, a[0], a[1], a[2]);
        EXPECT_EQ(m.identity, 0);
        EXPECT_EQ(m.m[12], 7);
        EXPECT_EQ(m.m[13], -8);
        EXPECT_EQ(m.m[14], 9);
        quaternion q;
        quat_from_euler(&q, a[0], a[1], a[2]);
        // The quaternion built from the same angles serves as an independent reference for the
        // rotation.
        for (vec3 v : probes) {
            vec3 expected = v;
            quat_rotate_vector(&q, &expected);
            vec3 rotated = v;
            matrix_transform_vector(&m, &rotated);
            expect_near(rotated, expected, 1e-5f, "rotation");
            // As a point: translation after rotation.
            expect_near(point(m, v), {expected.x + 7, expected.y - 8, expected.z + 9}, 1e-5f,
                        "translation rotation");
        }
    }
}

TEST(Projection, MultiplyAppliesRightOperandFirst)
{
    mat4 m = translation(10, 0, 0);
    mat4 scale = identity();
    scale.m[0] = 2;
    scale.m[5] = 3;
    scale.identity = 0;
    // The product replaces the left operand. Here (1, 1, 1) is scaled to (2, 3, 1) and then moved
    // to (12, 3, 1); in the other order below it moves to (11, 1, 1) first and ends at (22, 3, 1).
    matrix_multiply(&m, &scale); // T S: scale, then move
    EXPECT_EQ(m.identity, 0);
    expect_near(point(m, {1, 1, 1}), {12, 3, 1}, 0, "T S");

    mat4 s = scale;
    mat4 t = translation(10, 0, 0);
    matrix_multiply(&s, &t); // S T: move, then scale
    expect_near(point(s, {1, 1, 1}), {22, 3, 1}, 0, "S T");

    mat4 self = translation(1, 2, 3);
    // Both operands are the same matrix, so no element may be overwritten while it is still needed
    // as input.
    matrix_multiply(&self, &self);
    expect_near(point(self, {0, 0, 0}), {2, 4, 6}, 0, "aliasing");
}

TEST(Projection, TransformVec4AndEqual)
{
    mat4 m = from_elements({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    float v[4] = {1, 0, -1, 2};
    matrix_transform_vec4(&m, v);
    // Column-major: result = col0 - col2 + 2 col3.
    EXPECT_FLOAT_EQ(v[0], 1 - 9 + 26);
    EXPECT_FLOAT_EQ(v[1], 2 - 10 + 28);
    EXPECT_FLOAT_EQ(v[2], 3 - 11 + 30);
    EXPECT_FLOAT_EQ(v[3], 4 - 12 + 32);

    mat4 a = m, b = m;
    b.identity = 1;
    EXPECT_TRUE(matrix_equal(&a, &b)); // the flag is not compared
    // First, middle and last element, so a loop that stops early is noticed.
    for (int i : {0, 7, 15}) {
        mat4 c = m;
        c.m[i] += 1;
        EXPECT_FALSE(matrix_equal(&a, &c)) << i;
    }
    mat4 n = m;
    n.m[5] = std::numeric_limits<float>::quiet_NaN();
    // NaN differs even from itself, so equality goes by value; a byte comparison would call these
    // two equal.
    EXPECT_FALSE(matrix_equal(&n, &n));
}

TEST(Projection, InvertRoundTrips)
{
    mat4 persp = identity();
    matrix_frustum(&persp, -1, 1, -0.75f, 0.75f, 1, 100);
    mat4 rotated = translation(3, -4, 5);
    matrix_from_euler(&rotated, 0.5, -0.3, 1.2);
    mat4 general = from_elements({2, 0, 1, 0, 1, 3, 0, 1, 0, 1, 4, 0, 5, 0, 0, 1});
    for (const mat4 &m : {persp, rotated, general}) {
        mat4 inverse = identity();
        ASSERT_TRUE(matrix_invert(&m, &inverse));
        // The flag is taken from the input. The output started as an identity, so a flag left
        // alone would be wrong for these matrices.
        EXPECT_EQ(inverse.identity, m.identity);
        mat4 product = m;
        matrix_multiply(&product, &inverse);
        expect_matrix_near(product, identity(), 1e-5f);
    }

    mat4 id = identity();
    // Starts as something other than the identity, so the flag seen below must have been written
    // by the call.
    mat4 out = translation(1, 1, 1);
    ASSERT_TRUE(matrix_invert(&id, &out));
    EXPECT_EQ(out.identity, 1);
}

TEST(Projection, InvertRefusesSingularAndUnrepresentable)
{
    const mat4 untouched = translation(9, 9, 9);
    mat4 zero_column = identity();
    zero_column.m[4] = zero_column.m[5] = zero_column.m[6] = zero_column.m[7] = 0;
    // Read in columns, the first two rows are both 1, 2, 3, 0, so the determinant is 0.
    mat4 equal_rows = from_elements({1, 1, 0, 0, 2, 2, 0, 0, 3, 3, 1, 0, 0, 0, 0, 1});
    mat4 tiny = identity();
    tiny.m[0] = 1e-39f; // its inverse element 1e39 is beyond real32
    mat4 with_nan = identity();
    with_nan.m[3] = std::numeric_limits<float>::quiet_NaN();
    for (const mat4 &m : {zero_column, equal_rows, tiny, with_nan}) {
        mat4 out = untouched;
        EXPECT_FALSE(matrix_invert(&m, &out));
        // A refusal must leave the output as it was, so a caller can keep the old matrix. The flag
        // is checked separately, since matrix_equal ignores it.
        EXPECT_TRUE(matrix_equal(&out, &untouched));
        EXPECT_EQ(out.identity, 0);
    }
}

// Supplies the 640 by 480 window record from which vec3_project and vec3_unproject take the pixel
// size.
class ProjectWindow : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        window_record *w = window_state_new();
        w->width = 640;
        w->height = 480;
    }
    void TearDown() override { window_state_free(); }
};

TEST_F(ProjectWindow, OrthoProjectsToWindowPixels)
{
    mat4 mv = identity(), proj = identity();
    matrix_ortho(&proj, 0, 640, 480, 0, 0, 1000);
    struct {
        vec3 in, out;
    } cases[] = {
        {{0, 0, 0}, {0, 480, 0.5f}}, // top row of the scene is window row 480 (y up)
        {{640, 480, 0}, {640, 0, 0.5f}},
        {{320, 120, -1000}, {320, 360, 1}},
    };
    // Each clip coordinate is moved from -1..1 to 0..1 and then scaled to the window. For the last
    // row y is 0.5, giving 0.75 * 480 = 360, while depth 1 stays 1; depth 0 at the near plane
    // becomes 0.5.
    for (const auto &c : cases) {
        vec3 p = c.in;
        ASSERT_TRUE(vec3_project(&p, &mv, &proj));
        expect_near(p, c.out, 1e-3f, "project");
    }
}

TEST_F(ProjectWindow, ProjectThenUnprojectGivesThePointBack)
{
    mat4 proj = identity(), view = identity();
    matrix_frustum(&proj, -0.5f, 0.5f, -0.375f, 0.375f, 1, 100);
    vec3 eye = {2, 3, 10}, target = {0, 0, 0}, up = {0, 1, 0};
    matrix_look_at(&view, &eye, &target, &up);
    mat4 model = translation(0.5f, -1, 2);
    mat4 mv = view;
    // View times model: points are placed by the model first and then seen from the eye.
    matrix_multiply(&mv, &model);
    const vec3 points[] = {{0, 0, 0}, {1, 1, -1}, {-2, 0.5f, 3}, {0.25f, -0.75f, -4}};
    for (vec3 original : points) {
        vec3 p = original;
        ASSERT_TRUE(vec3_project(&p, &mv, &proj));
        EXPECT_GT(p.z, 0.5f); // in front of the eye, inside the depth range
        EXPECT_LT(p.z, 1.0f);
        ASSERT_TRUE(vec3_unproject(&p, &mv, &proj));
        // The tolerance is wider than elsewhere, as rounding adds up through projection, inversion
        // and the way back.
        expect_near(p, original, 2e-3f, "round trip");
    }
}

TEST_F(ProjectWindow, ProjectionFailuresLeaveThePoint)
{
    mat4 mv = identity(), proj = identity();
    matrix_frustum(&proj, -1, 1, -1, 1, 1, 10);
    vec3 on_eye_plane = {1, 2, 0}; // clip w is 0
    EXPECT_FALSE(vec3_project(&on_eye_plane, &mv, &proj));
    expect_near(on_eye_plane, {1, 2, 0}, 0, "unchanged");

    // All elements are 0, so there is no inverse and no way back from the window.
    mat4 singular{};
    vec3 p = {10, 10, 0.5f};
    EXPECT_FALSE(vec3_unproject(&p, &mv, &singular));
    expect_near(p, {10, 10, 0.5f}, 0, "unchanged");

    // A window without area has no pixels to map to or from.
    window_global->width = 0; // empty client area
    p = {10, 10, 0.5f};
    EXPECT_FALSE(vec3_unproject(&p, &mv, &proj));
    EXPECT_FALSE(vec3_project(&p, &mv, &proj));
    // Now there is no window at all. TearDown calls this a second time, so it has to cope with the
    // record already being gone.
    window_state_free();
    EXPECT_FALSE(vec3_project(&p, &mv, &proj));
    EXPECT_FALSE(vec3_unproject(&p, &mv, &proj));
}
