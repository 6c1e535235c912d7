// Primitive generators give the vertex and index counts their grid and ring
// rules make, refuse bad parameters, and the classes rebuild and queue
// their sets.
#include "app/classes.h"
#include "scene/primitive.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "scene/path.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

// The size of one mesh group in the form the rules give it. Triangles are taken as index_count /
// 3, so a comparison holds for groups that store plain triangle lists.
struct counts {
    int32_t vertices, triangles;
};

// Lists the groups in the order they stand in the set. A null set gives an empty vector, so a
// refused shape compares equal to a row that wants no groups.
std::vector<counts> counts_of(const mesh_set *set)
{
    std::vector<counts> out;
    if (set)
        for (const mesh_group *g : set->groups) out.push_back({g->vertex_count, g->index_count / 3});
    return out;
}

// Grid rule: (c + 1)(r + 1) vertices, 2 c r triangles; ring rule with R
// rings past the first and S segments: (R + 1)(S + 1) and 2 R S.
counts grid(int32_t c, int32_t r)
{
    // grid(3, 1) gives 4 * 2 = 8 vertices and 2 * 3 * 1 = 6 triangles.
    return {(c + 1) * (r + 1), 2 * c * r};
}
counts rings(int32_t R, int32_t S)
{
    // rings(4, 8) gives 5 * 9 = 45 vertices and 64 triangles. A cylinder's side follows the same
    // rule with R = 1: 16 segments give {34, 32}.
    return {(R + 1) * (S + 1), 2 * R * S};
}

TEST(PrimitiveTest, GeneratorCountsFollowTheirRules)
{
    // The lathe rows capture this by reference, so it must outlive them. Its four points are three
    // rings past the first, and with 6 segments rings(3, 6) is {28, 36}.
    const std::vector<vec2> path = {{1, 0}, {2, 1}, {1, 2}, {0.5f, 3}};
    // Box faces come in pairs: nx by ny, nz by ny, then nx by nz. A cylinder cap is a group of its
    // own with S vertices and S - 2 triangles, so 16 segments give {16, 14}. A top radius of 0
    // drops the top cap, which leaves {12, 10} and {5, 3} for 5 segments.
    struct row {
        const char *what;
        std::function<void(mesh_set **)> make;
        // One entry per group, in group order. An empty list means the generator must refuse and
        // leave the set pointer null.
        std::vector<counts> want;
    } rows[] = {
        {"default box",
         [](mesh_set **s) { mesh_make_box(s, 1, 1, 1, 2, 2, 2); },
         {grid(2, 2), grid(2, 2), grid(2, 2), grid(2, 2), grid(2, 2), grid(2, 2)}},
        {"box 3 x 1 x 4",
         [](mesh_set **s) { mesh_make_box(s, 1, 2, 3, 3, 1, 4); },
         {grid(3, 1), grid(3, 1), grid(4, 1), grid(4, 1), grid(3, 4), grid(3, 4)}},
        {"plane 5 x 2", [](mesh_set **s) { mesh_make_plane(s, 2, 1, 5, 2, 1, 1); }, {grid(5, 2)}},
        {"cylinder 16 with caps",
         [](mesh_set **s) { mesh_make_cylinder(s, 1, 0.5f, 0.5f, 16, true, true, true); },
         {{34, 32}, {16, 14}, {16, 14}}},
        {"cylinder without caps",
         [](mesh_set **s) { mesh_make_cylinder(s, 1, 0.5f, 0.5f, 16, true, false, false); },
         {{34, 32}}},
        {"cylinder with a pointed top",
         [](mesh_set **s) { mesh_make_cylinder(s, 1, 0, 0.5f, 5, true, true, true); },
         {{12, 10}, {5, 3}}},
        {"cone", [](mesh_set **s) { mesh_make_cone(s, 2, 1, 8, true, true); }, {{18, 16}, {8, 6}}},
        {"sphere 8 x 4", [](mesh_set **s) { mesh_make_sphere(s, 1, 1, 1, 8, 4); }, {rings(4, 8)}},
        {"sphere 16 x 16",
         [](mesh_set **s) { mesh_make_sphere(s, 0.5f, 0.5f, 0.5f, 16, 16); },
         {rings(16, 16)}},
        {"torus 3 x 5", [](mesh_set **s) { mesh_make_torus(s, 0.1f, 0.5f, 3, 5); }, {rings(5, 3)}},
        {"lathe of 4 points", [&](mesh_set **s) { mesh_make_lathe(s, path, 6, true); }, {rings(3, 6)}},
        // Preconditions: nothing at all.
        {"box ny 0", [](mesh_set **s) { mesh_make_box(s, 1, 1, 1, 2, 0, 2); }, {}},
        {"box nx 0", [](mesh_set **s) { mesh_make_box(s, 1, 1, 1, 0, 2, 2); }, {}},
        {"box nz -1", [](mesh_set **s) { mesh_make_box(s, 1, 1, 1, 2, 2, -1); }, {}},
        {"box length 0", [](mesh_set **s) { mesh_make_box(s, 0, 1, 1, 2, 2, 2); }, {}},
        {"plane nx 0", [](mesh_set **s) { mesh_make_plane(s, 1, 1, 0, 2, 1, 1); }, {}},
        {"plane huge", [](mesh_set **s) { mesh_make_plane(s, 1, 1, 100000, 100000, 1, 1); }, {}},
        {"cylinder 2 segments",
         [](mesh_set **s) { mesh_make_cylinder(s, 1, 1, 1, 2, true, true, true); },
         {}},
        {"cylinder negative radius",
         [](mesh_set **s) { mesh_make_cylinder(s, 1, -1, 1, 8, true, true, true); },
         {}},
        {"sphere nx 3", [](mesh_set **s) { mesh_make_sphere(s, 1, 1, 1, 3, 8); }, {}},
        {"sphere x radius 0", [](mesh_set **s) { mesh_make_sphere(s, 0, 1, 1, 8, 8); }, {}},
        {"torus ny 2", [](mesh_set **s) { mesh_make_torus(s, 0.1f, 0.5f, 3, 2); }, {}},
        {"lathe of one point",
         [](mesh_set **s) {
             // One point is a single ring with no band beside it: rings(0, 6) would be 7 vertices
             // and no triangles.
             mesh_make_lathe(s, {{1, 1}}, 6, true);
         },
         {}},
        {"lathe without side", [&](mesh_set **s) { mesh_make_lathe(s, path, 6, false); }, {}},
    };
    for (const row &r : rows) {
        // Starting from null makes the generator create the set, and lets the check below tell a
        // refusal from a set without groups.
        mesh_set *set = nullptr;
        r.make(&set);
        EXPECT_EQ(set != nullptr, !r.want.empty()) << r.what;
        const std::vector<counts> got = counts_of(set);
        // This has to stop the test on a mismatch, because the loop below indexes both lists with
        // the same i.
        ASSERT_EQ(got.size(), r.want.size()) << r.what;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].vertices, r.want[i].vertices) << r.what << " group " << i;
            EXPECT_EQ(got[i].triangles, r.want[i].triangles) << r.what << " group " << i;
            const mesh_group *g = set->groups[i];
            EXPECT_EQ(g->vertex_format, VERTEX_FORMAT_MESH);
            // Minus one is no index into the set's materials, so a generated group names no
            // material of its own.
            EXPECT_EQ(g->material_index, -1);
            // An index equal to the vertex count would already read past the vertices, hence
            // strictly less. The count is cast because the indices are unsigned.
            for (int32_t k = 0; k < g->index_count; k++)
                ASSERT_LT(g->indices[k], uint32_t(g->vertex_count)) << r.what;
        }
        if (set) {
            EXPECT_EQ(set->width, 0.0f) << r.what;
        } // generators leave the set's size alone
        mesh_set_free(set);
    }
}

// Checks extents and positions, which the counts above can't show: a mesh may have the right
// number of vertices in the wrong places.
TEST(PrimitiveTest, ShapesLieWhereTheirParametersPutThem)
{
    mesh_set *set = nullptr;
    mesh_make_sphere(&set, 2, 1, 0.5f, 8, 4);
    mesh_make_box(&set, 2, 4, 6, 1, 1, 1); // appended to the same set
    // One group for the sphere and six for the box faces, so box face n is groups[n].
    ASSERT_EQ(set->groups.size(), 7u);
    // The parameters are radii and the group's size is the full extent, so 2, 1 and 0.5 become 4,
    // 2 and 1.
    EXPECT_NEAR(set->groups[0]->size.x, 4.0f, 1e-5f);
    EXPECT_NEAR(set->groups[0]->size.y, 2.0f, 1e-5f);
    EXPECT_NEAR(set->groups[0]->size.z, 1.0f, 1e-5f);
    // The first box face lies at z = +3 and the fifth at y = +2.
    EXPECT_NEAR(set->groups[1]->centre.z, 3.0f, 1e-6f);
    // The box is centred on the origin, so a height of 4 puts this face at 4 / 2 = 2. It is flat
    // in y and spans the length of 2 in x.
    EXPECT_NEAR(set->groups[5]->centre.y, 2.0f, 1e-6f);
    EXPECT_NEAR(set->groups[5]->size.x, 2.0f, 1e-6f);
    mesh_set_free(set);
    // The generators append to a set they are given, so the pointer must be null again or the
    // torus would go into the freed set.
    set = nullptr;
    mesh_make_torus(&set, 0.25f, 1, 12, 12);
    // Across the ring the extent is 2 * (1 + 0.25) = 2.5, and through the tube it is 2 * 0.25 =
    // 0.5.
    EXPECT_NEAR(set->groups[0]->size.x, 2.5f, 1e-5f);
    EXPECT_NEAR(set->groups[0]->size.z, 0.5f, 1e-5f);
    mesh_set_free(set);
}

// Runs real objects of the primitive classes through their render hook and inspects the 3D list,
// without opening a window.
class PrimitiveClassTest : public ::testing::Test
{
  protected:
    // Must come before the first object_create and find_property, which look types up in the class
    // registry.
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override
    {
        render_init();
        render_scene_init();
    }
    void TearDown() override
    {
        // Objects go first, while the render state still stands. The two render calls then undo
        // SetUp in reverse order.
        for (object_header *o : made) object_free(o);
        made.clear();
        render_scene_free();
        render_free();
    }
    // T must be the struct that belongs to the type id, since the cast checks nothing. The object
    // belongs to the fixture and stays valid until TearDown, so tests don't free it.
    template <typename T>
    T *make(int32_t type)
    {
        object_header *o = object_create(type);
        EXPECT_NE(o, nullptr);
        made.push_back(o);
        return reinterpret_cast<T *>(o);
    }
    // One render of the hook into an empty 3D list.
    static void draw(void *o)
    {
        // Without the clear, items of earlier draws would be counted in items.size().
        render_list_clear(render_list_3d);
        primitive_render(static_cast<object_header *>(o));
    }
    std::vector<object_header *> made;
};

TEST_F(PrimitiveClassTest, BuildsOnFirstDrawAndAfterEveryChange)
{
    auto *c = make<cylinder_object>(CYLINDER_TYPE_ID);
    EXPECT_EQ(c->ny, 16);
    EXPECT_EQ(c->base.solid, 1);
    // Creating the object builds nothing; the mesh appears with the first draw.
    EXPECT_EQ(c->base.mesh, nullptr);
    draw(c);
    ASSERT_NE(c->base.mesh, nullptr);
    // Flat frames: de-indexed groups, one vertex per corner.
    ASSERT_EQ(render_list_3d->items.size(), 3u);
    // The side has 2 * 16 = 32 triangles, and three separate corners for each make 96 vertices.
    // The two caps are the other two items in the list.
    EXPECT_EQ(c->base.mesh->groups[0]->vertex_count, 96);
    EXPECT_EQ(render_list_3d->items[0].material.cull, 1);
    EXPECT_EQ(render_list_3d->items[0].material.lighting, 1);
    // Kept to compare addresses: the same pointer after another draw means the set was not
    // rebuilt.
    const mesh_set *first = c->base.mesh;
    draw(c);
    EXPECT_EQ(c->base.mesh, first); // unchanged properties keep the set

    // Properties are set through the class registry, so their setter runs.
    property_descriptor *solid = find_property(atom_intern_name("solid"), CYLINDER_TYPE_ID);
    ASSERT_NE(solid, nullptr);
    c->base.solid = 0;
    // The field is written first and the setter is then called to report the change. The later
    // steps use this same setter after changing is_smoothed and height, so what matters here is
    // that it makes the next draw rebuild.
    solid->setter(&c->base.base.base.header);
    draw(c);
    // Without solid the caps go and the side remains. Culling goes off with it, because the inside
    // of the open tube can now be seen.
    ASSERT_EQ(render_list_3d->items.size(), 1u);
    EXPECT_EQ(render_list_3d->items[0].material.cull, 0);

    // Smoothed: the indexed side keeps its 34 vertices.
    c->base.is_smoothed = 1;
    solid->setter(&c->base.base.base.header);
    draw(c);
    EXPECT_EQ(c->base.mesh->groups[0]->vertex_count, 34);
    EXPECT_NEAR(c->base.mesh->groups[0]->size.y, 1.0f, 1e-6f);
    c->height = 3;
    solid->setter(&c->base.base.base.header);
    draw(c);
    EXPECT_NEAR(c->base.mesh->groups[0]->size.y, 3.0f, 1e-6f);
}

// A lathe turns its path's flattened outline: one ring per flattened point
// (curves subdivided), nx segments, radius x and height -y of each point.
TEST_F(PrimitiveClassTest, LatheTurnsItsPathsFlattenedOutline)
{
    struct node {
        int32_t type;
        float x, y;
    };
    struct row {
        const char *what;
        int32_t path_type, nx;
        // Nodes in path order. Moves and lines give one flattened point each, which lets the
        // expected ring count be written by hand.
        std::vector<node> nodes;
        int32_t rings; // flattened points; 0 when nothing is drawn
    } rows[] = {
        {"path_2d of four points",
         PATH_2D_TYPE_ID,
         6,
         {{MOVETO_TYPE_ID, 1, 0}, {LINETO_TYPE_ID, 2, 1}, {LINETO_TYPE_ID, 1, 2}, {LINETO_TYPE_ID, 0.5f, 3}},
         4},
        {"path_3d of two points", PATH_3D_TYPE_ID, 3, {{MOVETO_TYPE_ID, 1, -1}, {LINETO_TYPE_ID, 1, 1}}, 2},
        {"a leading move is dropped",
         PATH_2D_TYPE_ID,
         8,
         {{MOVETO_TYPE_ID, 5, 5}, {MOVETO_TYPE_ID, 1, 0}, {LINETO_TYPE_ID, 1, 1}, {LINETO_TYPE_ID, 2, 2}},
         3},
        {"one point", PATH_2D_TYPE_ID, 6, {{MOVETO_TYPE_ID, 1, 0}}, 0},
        {"empty path", PATH_2D_TYPE_ID, 6, {}, 0},
        {"two segments", PATH_2D_TYPE_ID, 2, {{MOVETO_TYPE_ID, 1, 0}, {LINETO_TYPE_ID, 1, 1}}, 0},
    };
    for (const row &r : rows) {
        object_header *path = make<object_header>(r.path_type);
        for (const node &n : r.nodes) {
            const float point[3] = {n.x, n.y, 1};
            // Moves and lines have no control points, so both are null; the curve further down
            // passes them.
            path_append_node(path, n.type, point, nullptr, nullptr);
        }
        auto *l = make<lathe_object>(LATHE_TYPE_ID);
        l->path = path;
        l->nx = r.nx;
        l->base.is_smoothed = 1; // indexed, so the counts are the ring rule's
        draw(l);
        // Fewer than two points or fewer than three segments can't make a surface, so the draw
        // must leave no mesh and queue nothing.
        if (!r.rings) {
            EXPECT_EQ(l->base.mesh, nullptr) << r.what;
            EXPECT_EQ(render_list_3d->items.size(), 0u) << r.what;
            continue;
        }
        ASSERT_NE(l->base.mesh, nullptr) << r.what;
        EXPECT_EQ(render_list_3d->items.size(), 1u) << r.what;
        const std::vector<counts> got = counts_of(l->base.mesh);
        ASSERT_EQ(got.size(), 1u) << r.what;
        // The rule counts rings past the first, hence the minus one: 4 points with nx 6 give
        // rings(3, 6), which is 28 vertices.
        EXPECT_EQ(got[0].vertices, rings(r.rings - 1, r.nx).vertices) << r.what;
        EXPECT_EQ(got[0].triangles, rings(r.rings - 1, r.nx).triangles) << r.what;
        // The first point sits at angle 0: (px sin 0, -py, px cos 0).
        const auto *v = static_cast<const mesh_vertex *>(l->base.mesh->groups[0]->vertices);
        // Counting back from the end skips a dropped leading move: 4 nodes and 3 rings give index
        // 1, the point (1, 0), and not (5, 5).
        const node &first = r.nodes[r.nodes.size() - size_t(r.rings)];
        EXPECT_NEAR(v->x, 0, 1e-6f) << r.what;
        // The path's y is negated in the mesh, so the path_3d row's first point at y = -1 must
        // come out at 1.
        EXPECT_NEAR(v->y, -first.y, 1e-6f) << r.what;
        EXPECT_NEAR(v->z, first.x, 1e-6f) << r.what;
    }

    // A curve flattens into as many rings as its flattened points.
    object_header *path = make<object_header>(PATH_2D_TYPE_ID);
    const float start[3] = {0, 0, 1}, end[3] = {0, 4, 1}, c1[3] = {3, 1, 1}, c2[3] = {3, 3, 1};
    path_append_node(path, MOVETO_TYPE_ID, start, nullptr, nullptr);
    // The end point comes first and the two control points after it, which is not the order in
    // which the curve meets them.
    path_append_node(path, CURVETO_TYPE_ID, end, c1, c2);
    std::vector<vec2> profile;
    ASSERT_TRUE(path_profile_points(path, &profile));
    // More points than the curve's two ends and two controls together, so it was really
    // subdivided.
    EXPECT_GT(profile.size(), 4u);
    EXPECT_FLOAT_EQ(profile.back().y, 4);
    auto *l = make<lathe_object>(LATHE_TYPE_ID);
    l->path = path;
    l->base.is_smoothed = 1;
    draw(l);
    ASSERT_NE(l->base.mesh, nullptr);
    // nx keeps its default of 16 here, so each flattened point contributes 16 + 1 vertices.
    EXPECT_EQ(l->base.mesh->groups[0]->vertex_count, int32_t(profile.size()) * 17);
    // Anything but a path has no profile.
    EXPECT_FALSE(path_profile_points(&make<box_object>(BOX_TYPE_ID)->base.base.base.header, &profile));
    // The vector still held the curve's points, so this shows that a refusal clears the output as
    // well.
    EXPECT_TRUE(profile.empty());
}

TEST_F(PrimitiveClassTest, BadParametersDrawNothing)
{
    auto *b = make<box_object>(BOX_TYPE_ID);
    b->ny = 0;
    // A stale size from an earlier mesh. The refused draw must reset it to 0, or the object would
    // keep an extent with nothing to show.
    b->base.base.t.native_width = 5;
    draw(b);
    EXPECT_EQ(b->base.mesh, nullptr);
    EXPECT_EQ(render_list_3d->items.size(), 0u);
    EXPECT_EQ(b->base.base.t.native_width, 0.0f);
    auto *p = make<plane_object>(PLANE_TYPE_ID);
    p->nx = 0;
    draw(p);
    EXPECT_EQ(render_list_3d->items.size(), 0u);
    auto *s = make<sphere_object>(SPHERE_TYPE_ID);
    s->nx = 3;
    draw(s);
    EXPECT_EQ(render_list_3d->items.size(), 0u);
    // A lathe whose path is no path object.
    auto *l = make<lathe_object>(LATHE_TYPE_ID);
    // A live object of the wrong class, so the lathe has to look at the type and can't rely on the
    // pointer being set.
    l->path = &b->base.base.base.header;
    draw(l);
    EXPECT_EQ(render_list_3d->items.size(), 0u);
    auto *t = make<torus_object>(TORUS_TYPE_ID);
    // The counterpart to the refusals: with default parameters the same draw does queue an item,
    // so the zeros above come from the bad values.
    draw(t);
    EXPECT_EQ(render_list_3d->items.size(), 1u);
    EXPECT_EQ(t->inner_radius, 0.1f);
}

} // namespace
