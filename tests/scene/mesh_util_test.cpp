// Normals and tangents of a known mesh against hand-computed values, and
// picking a unit cube with rays.
#include "scene/mesh_util.h"

#include "host/window.h"
#include "render/context.h"
#include "render/projection.h"
#include "scene/mesh_set.h"
#include "support/mesh_file_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

// The writer's unit cube as a set of one indexed group (24 vertices).
mesh_set *unit_cube()
{
    // Only position and texture coordinates are copied. Normals, tangents and binormals stay zero,
    // so whatever a test finds in them was computed by the function under test.
    const fixture_group cube = fixture_unit_cube();
    std::vector<mesh_vertex> vertices;
    for (const fixture_vertex &v : cube.vertices) {
        mesh_vertex m{};
        m.x = v.x, m.y = v.y, m.z = v.z, m.u = v.u, m.v = v.v;
        vertices.push_back(m);
    }
    std::vector<uint32_t> indices;
    for (const fixture_triangle &t : cube.triangles)
        for (uint16_t c : t.corner) indices.push_back(c);
    mesh_set *set = mesh_set_alloc();
    // The vectors die when this function returns, so the set has to hold its own copies of both
    // arrays. The caller frees the set.
    mesh_set_add_group(set, vertices.data(), int32_t(vertices.size()), indices.data(),
                       int32_t(indices.size()));
    return set;
}

// Looks the array up afresh on each call. Deindexing changes the vertex count from 24 to 36, so a
// pointer taken before it must not be used after it.
const mesh_vertex *vertices_of(const mesh_set *set)
{
    return static_cast<const mesh_vertex *>(set->groups[0]->vertices);
}

void expect_vec(float x, float y, float z, vec3 want, const char *what)
{
    EXPECT_NEAR(x, want.x, 1e-5f) << what;
    EXPECT_NEAR(y, want.y, 1e-5f) << what;
    EXPECT_NEAR(z, want.z, 1e-5f) << what;
}

TEST(MeshUtilTest, SmoothNormalsAverageTheFacesOfAWeldedCorner)
{
    mesh_set *set = unit_cube();
    EXPECT_EQ(set->width, 0.0f); // a generated group leaves the set's size alone
    mesh_set_compute_bounds(set);
    EXPECT_EQ(set->width, 1.0f);
    mesh_compute_smooth_normals(set, false);
    // A cube corner joins three faces, and (1, 0, 0) + (0, 1, 0) + (0, 0, 1) scaled to unit length
    // has 1 / sqrt(3), about 0.577, in each part. Without welding, each of the 24 vertices would
    // keep the normal of its single face.
    const float k = 1.0f / std::sqrt(3.0f);
    for (int i = 0; i < 24; i++) {
        const mesh_vertex &v = vertices_of(set)[i];
        // Every corner is in the same number of triangles of each of its
        // three faces, so its normal points along the corner's diagonal.
        expect_vec(v.nx, v.ny, v.nz, {std::copysign(k, v.x), std::copysign(k, v.y), std::copysign(k, v.z)},
                   "normal");
    }
    // The second argument turns the normals inward. They are computed anew from the faces, so the
    // result is the exact opposite of the first run and not a sum with it.
    mesh_compute_smooth_normals(set, true);
    const mesh_vertex &v = vertices_of(set)[0];
    expect_vec(v.nx, v.ny, v.nz, {-std::copysign(k, v.x), -std::copysign(k, v.y), -std::copysign(k, v.z)},
               "flipped");
    mesh_set_free(set);
}

// A quad in the x-y plane whose u runs along x and v along y: the welded
// frame is the three axes.
TEST(MeshUtilTest, SmoothTangentsFollowTheTextureAxes)
{
    mesh_vertex v[4] = {};
    // Each row is x, y, u, v. The sides are 2 long while u and v run over 1, so a tangent that was
    // not normalised would come out as 2.
    const float corners[4][4] = {{0, 0, 0, 0}, {2, 0, 1, 0}, {2, 2, 1, 1}, {0, 2, 0, 1}};
    for (int i = 0; i < 4; i++) {
        v[i].x = corners[i][0], v[i].y = corners[i][1], v[i].u = corners[i][2], v[i].v = corners[i][3];
    }
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    mesh_set *set = mesh_set_alloc();
    mesh_set_add_group(set, v, 4, indices, 6);
    // This one call also fills in tangents and binormals; mesh_compute_tangents is not needed for
    // the smooth frame.
    mesh_compute_smooth_normals(set, false);
    for (int i = 0; i < 4; i++) {
        const mesh_vertex &m = vertices_of(set)[i];
        expect_vec(m.nx, m.ny, m.nz, {0, 0, 1}, "normal");
        expect_vec(m.tx, m.ty, m.tz, {1, 0, 0}, "tangent");
        expect_vec(m.bx, m.by, m.bz, {0, 1, 0}, "binormal");
    }
    mesh_set_free(set);
}

TEST(MeshUtilTest, FlatFramesPerTriangleAfterDeindexing)
{
    mesh_set *set = unit_cube();
    // Gives each triangle corner a vertex of its own, 12 * 3 = 36. It has to come before the
    // tangents: a vertex shared by two triangles could hold only one frame, not one for each.
    mesh_deindex_vertices(set);
    mesh_compute_tangents(set);
    const mesh_group *g = set->groups[0];
    ASSERT_EQ(g->vertex_count, 36);
    for (int i = 0; i < 36; i++) EXPECT_EQ(g->indices[i], uint32_t(i));
    // Face order +x, -x, +y, -y, +z, -z; the tangent follows u (the first
    // edge of the face) and the binormal v.
    struct row {
        // A face number in the order above, not a triangle number.
        int face;
        vec3 normal, tangent, binormal;
    } rows[] = {
        {0, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {2, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {4, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {5, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
    };
    for (const row &r : rows) {
        for (int corner = 0; corner < 6; corner++) {
            // Each face is two triangles of three corners, so face 4 begins at vertex 24 and ends
            // at 29.
            const mesh_vertex &v = vertices_of(set)[r.face * 6 + corner];
            expect_vec(v.nx, v.ny, v.nz, r.normal, "normal");
            expect_vec(v.tx, v.ty, v.tz, r.tangent, "tangent");
            expect_vec(v.bx, v.by, v.bz, r.binormal, "binormal");
        }
    }
    mesh_set_free(set);
}

TEST(MeshUtilTest, DegenerateTextureCoordinatesFallBackToAnAxis)
{
    // All texture coordinates stay 0, so the triangle has no direction in which u or v grows, and
    // a tangent cannot be derived from them.
    mesh_vertex v[3] = {};
    v[1].x = 1;
    v[2].y = 1;
    const uint32_t indices[3] = {0, 1, 2};
    mesh_set *set = mesh_set_alloc();
    mesh_set_add_group(set, v, 3, indices, 3);
    mesh_compute_tangents(set);
    const mesh_vertex &m = vertices_of(set)[0];
    expect_vec(m.nx, m.ny, m.nz, {0, 0, 1}, "normal");
    // The fallback is still a full frame: the binormal is the cross product of normal and tangent,
    // (0, 0, 1) x (-1, 0, 0) = (0, -1, 0).
    expect_vec(m.tx, m.ty, m.tz, {-1, 0, 0}, "tangent");
    expect_vec(m.bx, m.by, m.bz, {0, -1, 0}, "binormal");

    // Flipping replaces a coordinate c by 1 - c. The first call turns u from 0 to 1; the second
    // turns u back to 0 and v from 0 to 1.
    mesh_flip_uv(set, true, false);
    EXPECT_EQ(vertices_of(set)[0].u, 1.0f);
    EXPECT_EQ(vertices_of(set)[0].v, 0.0f);
    mesh_flip_uv(set, true, true);
    EXPECT_EQ(vertices_of(set)[0].u, 0.0f);
    EXPECT_EQ(vertices_of(set)[0].v, 1.0f);
    mesh_set_free(set);
}

TEST(MeshUtilTest, QuaternionHelpers)
{
    quaternion q;
    // The angles are small enough to come back as the same three numbers; near a quarter turn in
    // the middle one, another set could describe the same rotation.
    quat_from_euler(&q, 0.3, -0.4, 0.5);
    const vec3 e = quat_to_euler(&q);
    EXPECT_NEAR(e.x, 0.3f, 1e-5f);
    EXPECT_NEAR(e.y, -0.4f, 1e-5f);
    EXPECT_NEAR(e.z, 0.5f, 1e-5f);
    mat4 m, t;
    quat_to_mat4(&q, &m);
    // The copy is made before either rotation because both work in place. Matrix and quaternion
    // then have to take the same point to the same place.
    vec3 a = {1, 2, 3}, b = a;
    mat4_transform_point(&m, &a);
    quat_rotate_vector(&q, &b);
    expect_vec(a.x, a.y, a.z, b, "rotation matrix");
    mat4_transpose(&m, &t);
    EXPECT_EQ(t.m[1], m.m[4]);
    // The target was never initialised, so the transpose has to write the identity flag as well as
    // the elements.
    EXPECT_EQ(t.identity, 0);
}

class MeshPickTest : public ::testing::Test
{
  protected:
    // The picking state is set up once for the whole suite, and must exist before the first
    // collision model is built.
    static void SetUpTestSuite() { mesh_pick_init(); }
    static void TearDownTestSuite() { mesh_pick_shutdown(); }
};

TEST_F(MeshPickTest, RaysAtAUnitCube)
{
    mesh_set *set = unit_cube();
    ASSERT_EQ(mesh_build_collision_model(set, false), 0);
    // Face -1 means that no single triangle is expected. Directions need not have unit length, as
    // the -2 row shows. The slanted ray travels 2.5 in z from -3 to -0.5, so y grows by 2.5 * 0.1
    // from 0.1 to 0.35.
    struct row {
        const char *what;
        vec3 origin, direction;
        float length;
        bool two_sided, hit;
        vec3 point;
        int32_t face;
    } rows[] = {
        {"down the z axis, right of the diagonal",
         {0.2f, -0.2f, 5},
         {0, 0, -1},
         10,
         false,
         true,
         {0.2f, -0.2f, 0.5f},
         8},
        {"down the z axis, left of the diagonal",
         {-0.2f, 0.2f, 5},
         {0, 0, -2},
         10,
         false,
         true,
         {-0.2f, 0.2f, 0.5f},
         9},
        {"along -x", {3, 0.1f, 0.2f}, {-1, 0, 0}, 10, false, true, {0.5f, 0.1f, 0.2f}, 1},
        {"up from below", {0.1f, -4, -0.3f}, {0, 1, 0}, 10, false, true, {0.1f, -0.5f, -0.3f}, 6},
        {"slanted onto -z", {0.1f, 0.1f, -3}, {0, 0.1f, 1}, 10, false, true, {0.1f, 0.35f, -0.5f}, -1},
        {"beside the cube", {2, 2, 5}, {0, 0, -1}, 10, false, false, {}, 0},
        {"too short", {0, 0.1f, 5}, {0, 0, -1}, 1, false, false, {}, 0},
        {"from inside (back faces only)", {0, 0, 0}, {0, 1, 0}, 10, false, false, {}, 0},
        {"pointing away", {0, 0, 5}, {0, 0, 1}, 10, false, false, {}, 0},
        {"from inside, both sides", {0, 0, 0}, {0, 1, 0}, 10, true, true, {0, 0.5f, 0}, -1},
        {"pointing away, both sides", {0, 0, 5}, {0, 0, 1}, 10, true, false, {}, 0},
    };
    for (const row &r : rows) {
        mesh_pick_hit hit{};
        const bool got = mesh_ray_cast(set, &r.origin, &r.direction, r.length, r.two_sided, &hit);
        EXPECT_EQ(got, r.hit) << r.what;
        // After a miss there is no hit point to compare, and a wrong result has already been
        // reported above.
        if (!got || !r.hit) continue;
        expect_vec(hit.point.x, hit.point.y, hit.point.z, r.point, r.what);
        EXPECT_EQ(hit.group, 0) << r.what;
        if (r.face >= 0) {
            EXPECT_EQ(hit.face, r.face) << r.what;
        } else if (!r.two_sided) {
            // The -z face is face 5, made of triangles 10 and 11. The test accepts either one.
            EXPECT_TRUE(hit.face == 10 || hit.face == 11) << r.what;
        }
    }
    // Refitting follows moved vertices: the cube pushed along x is missed
    // where it was.
    auto *v = static_cast<mesh_vertex *>(set->groups[0]->vertices);
    // The vertices are moved behind the collision model's back; it knows the new places only after
    // the refit in the next line.
    for (int i = 0; i < 24; i++) v[i].x += 10;
    ASSERT_EQ(mesh_build_collision_model(set, true), 0);
    mesh_pick_hit hit{};
    const vec3 o = {0.2f, -0.2f, 5}, down = {0, 0, -1}, o2 = {10.2f, -0.2f, 5};
    EXPECT_FALSE(mesh_ray_cast(set, &o, &down, 10, false, &hit));
    EXPECT_TRUE(mesh_ray_cast(set, &o2, &down, 10, false, &hit));
    mesh_set_free(set);

    mesh_set *empty = mesh_set_alloc();
    // A set without groups cannot have a model. Building says so with -1, and a ray cast at it is
    // a plain miss.
    EXPECT_EQ(mesh_build_collision_model(empty, false), -1);
    EXPECT_FALSE(mesh_ray_cast(empty, &o, &down, 10, false, &hit));
    mesh_set_free(empty);
}

// The window point is unprojected through the model-view that places the
// set, so the ray meets the set where it is drawn, not at its own origin.
TEST_F(MeshPickTest, WindowPointsThroughTheProjection)
{
    window_record *w = window_state_new();
    // The window record and the client size are both 64 by 64, so the middle of the view is at
    // (32, 32). The window coordinates below depend on this.
    w->width = 64;
    w->height = 64;
    render_init();
    render_set_client_size(64, 64);
    mesh_set *set = unit_cube();
    ASSERT_EQ(mesh_build_collision_model(set, false), 0);
    mat4 projection, model_view;
    // Near distance and half width are both 0.1, so at distance 5 the view reaches 5 to each side.
    // A cube centre 2 to the right lands at 32 + 32 * 2 / 5 = 44.8.
    matrix_frustum(&projection, -0.1f, 0.1f, -0.1f, 0.1f, 0.1f, 100);
    mat4_identity(&model_view);
    model_view.m[14] = -5;
    // Elements 12 to 14 hold the translation. mat4_identity marks the matrix as identity, and
    // writing an element directly does not clear that mark, so it is done by hand.
    model_view.identity = 0;
    EXPECT_TRUE(mesh_ray_pick(set, &projection, &model_view, 32, 32));
    // Window x 2 lies (2 - 32) / 32 * 5, about -4.7, from the axis at the cube's distance, far
    // outside its half width of 0.5.
    EXPECT_FALSE(mesh_ray_pick(set, &projection, &model_view, 2, 2));
    // Moved right by 2: its centre is at window x 44.8; y counts downwards,
    // so a cube moved up is met above the middle row.
    model_view.m[12] = 2;
    EXPECT_FALSE(mesh_ray_pick(set, &projection, &model_view, 32, 32));
    EXPECT_TRUE(mesh_ray_pick(set, &projection, &model_view, 44.8f, 32));
    model_view.m[12] = 0;
    model_view.m[13] = 2;
    // Up by 2 is 12.8 pixels above the middle, 32 - 12.8 = 19.2. The mirrored row, 44.8, must
    // miss, or the y axis would be upside down.
    EXPECT_TRUE(mesh_ray_pick(set, &projection, &model_view, 32, 19.2f));
    EXPECT_FALSE(mesh_ray_pick(set, &projection, &model_view, 32, 44.8f));
    mesh_set_free(set);
    render_free();
    window_state_free();
}

} // namespace
