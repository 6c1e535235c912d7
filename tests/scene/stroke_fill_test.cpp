// Strokes (hairlines, joins, caps, dashes, texture coordinates) and
// tessellated fills (fill rules, holes, crossings), checked on the meshes
// they build.
#include "scene/fill.h"
#include "scene/path.h"
#include "scene/stroke.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Coordinates stay double because some cases need more than a float's range: 1e200 in the
// tessellator error test would overflow a float to infinity.
typedef std::vector<std::pair<double, double>> point_list;

// One sub-path per list.
flat_point_list outline(std::vector<point_list> paths)
{
    // The last field is the sub-path flag, 0 on a list's first point and 1 on the rest, so two
    // squares give 0 1 1 1 0 1 1 1. The dash tests compare the same field, where 0 opens a new
    // dash.
    flat_point_list out;
    for (const point_list &pts : paths)
        for (size_t i = 0; i < pts.size(); i++)
            out.push_back({pts[i].first, pts[i].second, 1, uint8_t(i ? 1 : 0)});
    return out;
}

struct xy {
    float x, y;
};

// Reads x and y as the first two floats of a vertex, so both vertex types must keep their position
// at the front. The result has one entry per vertex in mesh order, which lets covered_area use the
// mesh's indices on it directly.
std::vector<xy> positions(const mesh_group *g)
{
    std::vector<xy> out;
    // Any format other than VERTEX_FORMAT_MESH is walked with the textured stride; a mesh of some
    // third format would be read at wrong offsets.
    const size_t stride =
        g->vertex_format == VERTEX_FORMAT_MESH ? sizeof(mesh_vertex) : sizeof(vertex_textured);
    for (int32_t i = 0; i < g->vertex_count; i++) {
        const float *p =
            reinterpret_cast<const float *>(static_cast<const uint8_t *>(g->vertices) + size_t(i) * stride);
        out.push_back({p[0], p[1]});
    }
    return out;
}

bool has_vertex(const mesh_group *g, xy want)
{
    for (const xy &p : positions(g))
        if (std::fabs(p.x - want.x) < 1e-3f && std::fabs(p.y - want.y) < 1e-3f) return true;
    return false;
}

// Sum of the triangles' areas; *counter counts those wound the other way
// from the 2D scene's front faces.
double covered_area(const mesh_group *g, int *counter = nullptr)
{
    // Indices are used on this array without a range check, and they are taken three at a time, so
    // the mesh must be a triangle list with indices below its vertex count.
    const std::vector<xy> v = positions(g);
    double total = 0;
    for (int32_t k = 0; k + 2 < g->index_count; k += 3) {
        const xy &a = v[g->indices[k]], &b = v[g->indices[k + 1]], &c = v[g->indices[k + 2]];
        // Twice the signed area. For (0,0), (10,0), (0,10) it is 10 * 10 - 0 * 0 = 100, so the
        // triangle adds 50 to the total and, being positive, counts as wound the wrong way.
        const double cross = double(b.x - a.x) * (c.y - a.y) - double(b.y - a.y) * (c.x - a.x);
        // The absolute value keeps triangles of opposite winding from cancelling. Overlaps are
        // added once per triangle, so the total can exceed the area seen on screen.
        total += std::fabs(cross) / 2;
        if (cross > 0 && counter) ++*counter;
    }
    return total;
}

// Tests free the set alone and never a group, so a group pointer must not be used once its
// mesh_ptr has gone out of scope.
struct mesh_deleter {
    void operator()(mesh_set *s) const { mesh_set_free(s); }
};
typedef std::unique_ptr<mesh_set, mesh_deleter> mesh_ptr;

mesh_group *stroke(mesh_set *set, const flat_point_list &pts, bool closed, float width, int32_t cap,
                   int32_t join, float limit = 10)
{
    // Filled by position, so the order here has to follow the declaration of stroke_request. The
    // request keeps a pointer to pts; callers pass a temporary from outline(), which lives until
    // the end of the full expression containing the call.
    stroke_request r{set,   &pts,       closed, float(path_length(pts, closed)),
                     width, cap,        join,   STROKE_TYPE_STRETCH,
                     limit, 0xFF0000FF, -1};
    return shape_stroke_mesh(&r);
}

// With width 2 the offset is 1, so the outer side of the corner at (10, 0) has the miter tip (11,
// -1) and the bevel ends (10, -1) and (11, 0).
const point_list L_SHAPE = {{0, 0}, {10, 0}, {10, 10}};
const point_list BAR = {{0, 0}, {10, 0}};
const point_list SQUARE = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};

} // namespace

TEST(Stroke, HairlinesAreLineListsWithScaledAlpha)
{
    // Four points make three segments, or 6 indices, when open, and a fourth segment, or 8, when
    // closed. A width below 1 scales the low byte of the colour, which is the alpha: 255 * 0.5 =
    // 127.5, cut to 0x7F.
    struct row {
        float width;
        bool closed;
        uint32_t color;
        int32_t indices;
    } rows[] = {{1, false, 0xFF0000FF, 6}, {0.5f, false, 0xFF00007F, 6}, {1, true, 0xFF0000FF, 8}};
    for (const row &r : rows) {
        mesh_ptr set(mesh_set_alloc());
        mesh_group *g = stroke(set.get(), outline({SQUARE}), r.closed, r.width, 0, 0);
        ASSERT_NE(g, nullptr) << r.width;
        EXPECT_EQ(g->primitive, PRIMITIVE_LINES);
        EXPECT_EQ(g->vertex_format, VERTEX_FORMAT_TEXTURED);
        EXPECT_EQ(g->index_count, r.indices);
        EXPECT_EQ(set->materials[size_t(g->material_index)].diffuse, r.color);
        EXPECT_EQ(set->materials[size_t(g->material_index)].cull, 1);
        if (r.closed) {
            // Index 7 ends the closing segment. The corners take vertices 0 to 3, so the value 4
            // shows that the line ends on a fifth vertex rather than sharing vertex 0.
            EXPECT_EQ(g->indices[7], 4u);
        } // the spare vertex at the start
        if (r.closed) {
            EXPECT_TRUE(has_vertex(g, {0, 0}));
        }
    }
}

TEST(Stroke, JoinsAndCapsGiveTheCornersAndAreas)
{
    // A round table of radius 1 has six points, 60 degrees apart: a round
    // cap fans through 30, 60, 60 and 30 degrees.
    const float round_cap = 2 * 0.5f * std::sin(0.5235988f) + 2 * 0.5f * std::sin(1.0471976f);
    // The cap area comes to 0.5 + 0.866 = 1.366, less than the 1.571 of a true half disc, so the
    // round bar expects about 22.73. A square cap adds 1 * 2 at each end: 20 + 4 = 24.
    struct row {
        const char *what;
        point_list points;
        bool closed;
        int32_t cap, join;
        float limit;
        std::vector<xy> present, absent;
        double area; // sum of the triangles (overlaps count twice); 0: not checked
    } rows[] = {
        {"butt bar",
         BAR,
         false,
         STROKE_CAP_BUTT,
         STROKE_JOIN_MITER,
         10,
         {{0, 1}, {0, -1}, {10, 1}, {10, -1}},
         {{-1, 1}, {11, 0}},
         20},
        {"square caps",
         BAR,
         false,
         STROKE_CAP_SQUARE,
         STROKE_JOIN_MITER,
         10,
         {{-1, 1}, {-1, -1}, {11, 1}, {11, -1}},
         {},
         24},
        {"round caps",
         BAR,
         false,
         STROKE_CAP_ROUND,
         STROKE_JOIN_MITER,
         10,
         {{-1, 0}, {11, 0}, {10.5f, 0.866f}},
         {{-1, 1}},
         20 + 2 * round_cap},
        {"miter corner", L_SHAPE, false, STROKE_CAP_BUTT, STROKE_JOIN_MITER, 10, {{11, -1}}, {}, 0},
        {"miter limit 1 bevels",
         L_SHAPE,
         false,
         STROKE_CAP_BUTT,
         STROKE_JOIN_MITER,
         1,
         {{10, -1}, {11, 0}},
         {{11, -1}},
         0},
        {"bevel corner",
         L_SHAPE,
         false,
         STROKE_CAP_BUTT,
         STROKE_JOIN_BEVEL,
         10,
         {{10, -1}, {11, 0}},
         {{11, -1}},
         0},
        {"round corner",
         L_SHAPE,
         false,
         STROKE_CAP_BUTT,
         STROKE_JOIN_ROUND,
         10,
         {{10.5f, -0.866f}},
         {{11, -1}},
         0},
        {"closed square mitred",
         SQUARE,
         true,
         STROKE_CAP_ROUND,
         STROKE_JOIN_MITER,
         10,
         {{-1, -1}, {11, -1}, {11, 11}, {-1, 11}},
         {{-1, 5.5f}},
         4 * 20 + 4 * 1},
        {"closed square, limit 1",
         SQUARE,
         true,
         STROKE_CAP_ROUND,
         STROKE_JOIN_MITER,
         1,
         {},
         {{-1, -1}, {11, -1}, {11, 11}, {-1, 11}},
         4 * 20 + 4 * 0.5},
    };
    // A right-angled miter is 1.414 times as long as the stroke is wide, so a limit of 10 keeps it
    // and a limit of 1 turns it into a bevel. On the closed square a mitred corner adds 1 and a
    // bevelled one 0.5 to the four 10 by 2 sides.
    for (const row &r : rows) {
        mesh_ptr set(mesh_set_alloc());
        mesh_group *g = stroke(set.get(), outline({r.points}), r.closed, 2, r.cap, r.join, r.limit);
        ASSERT_NE(g, nullptr) << r.what;
        EXPECT_EQ(g->primitive, PRIMITIVE_TRIANGLES);
        EXPECT_EQ(g->vertex_format, VERTEX_FORMAT_MESH);
        for (const xy &p : r.present) EXPECT_TRUE(has_vertex(g, p)) << r.what << " has " << p.x << "," << p.y;
        for (const xy &p : r.absent)
            EXPECT_FALSE(has_vertex(g, p)) << r.what << " lacks " << p.x << "," << p.y;
        // A triangle wound the other way would still add to the area, so the winding needs a check
        // of its own.
        int wrong_way = 0;
        const double area = covered_area(g, &wrong_way);
        EXPECT_EQ(wrong_way, 0) << r.what << ": every triangle faces the viewer";
        if (r.area > 0) {
            EXPECT_NEAR(area, r.area, 1e-3) << r.what;
        }
    }
}

TEST(Stroke, JoinsWidenTheCornerInOrderAndDegenerateInputAddsNothing)
{
    // Indexed by the join constants themselves, so the loop relies on the four STROKE_JOIN values
    // being 0 to 3.
    double area[4];
    for (int32_t join = 0; join < 4; join++) {
        mesh_ptr set(mesh_set_alloc());
        // The area is taken while the set is still alive; it is freed at the end of each pass.
        area[join] = covered_area(stroke(set.get(), outline({L_SHAPE}), false, 2, 0, join));
    }
    // none < bevel < round < miter: the outer corner is filled more and more.
    EXPECT_LT(area[STROKE_JOIN_NONE], area[STROKE_JOIN_BEVEL]);
    EXPECT_LT(area[STROKE_JOIN_BEVEL], area[STROKE_JOIN_ROUND]);
    EXPECT_LT(area[STROKE_JOIN_ROUND], area[STROKE_JOIN_MITER]);
    // The bevel fills the triangle (10,0), (10,-1), (11,0); the miter adds its mirror image up to
    // (11,-1), which is 1 * 1 / 2 = 0.5. What overlaps on the inner side is the same for both and
    // drops out of the difference.
    EXPECT_NEAR(area[STROKE_JOIN_MITER] - area[STROKE_JOIN_BEVEL], 0.5, 1e-4);

    mesh_ptr a(mesh_set_alloc()), b(mesh_set_alloc()), c(mesh_set_alloc());
    mesh_group *plain = stroke(a.get(), outline({{{0, 0}, {10, 0}, {20, 5}}}), false, 3, 1, 1);
    // Consecutive equal points must collapse before joins are built. A zero-length segment has no
    // direction, and counting it would add vertices and change the totals compared below.
    mesh_group *repeated =
        stroke(b.get(), outline({{{0, 0}, {0, 0}, {10, 0}, {10, 0}, {20, 5}}}), false, 3, 1, 1);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(repeated, nullptr);
    EXPECT_EQ(plain->vertex_count, repeated->vertex_count);
    EXPECT_EQ(plain->index_count, repeated->index_count);
    // Both calls share the set c, so the two checks after them show that neither a single point
    // nor a closed pair of equal points leaves a group or an unused material behind.
    EXPECT_EQ(stroke(c.get(), outline({{{5, 5}}}), false, 3, 1, 1), nullptr);
    EXPECT_EQ(stroke(c.get(), outline({{{5, 5}, {5, 5}}}), true, 3, 1, 1), nullptr);
    EXPECT_TRUE(c->groups.empty());
    EXPECT_TRUE(c->materials.empty());
    // Points that are not numbers add no triangles and never stop the stroker.
    mesh_ptr d(mesh_set_alloc());
    for (int32_t join = 0; join < 4; join++) {
        // Either outcome is accepted, a null group or a mesh; if there is a mesh it must consist
        // of whole triangles.
        mesh_group *g = stroke(d.get(), outline({{{0, 0}, {NAN, 5}, {10, 0}, {10, 10}}}), true, 3, 1, join);
        if (g) {
            EXPECT_EQ(g->index_count % 3, 0);
        }
    }
    // A width far beyond any screen still gives a bounded round table.
    mesh_group *huge = stroke(c.get(), outline({BAR}), false, 1e30f, STROKE_CAP_ROUND, STROKE_JOIN_ROUND);
    ASSERT_NE(huge, nullptr);
    EXPECT_LT(huge->vertex_count, 4000);
}

TEST(Stroke, TextureCoordinatesAlongTheStroke)
{
    // Stretch gives s / L, held at 0.99 so that the end does not wrap to the texture's start.
    // Chase puts one texture on the last T units: (90 - 80) / 20 = 0.5, and 0 before them. Lead
    // puts it on the first T units: 10 / 20 = 0.5, then stays at 0.99.
    struct row {
        int32_t type;
        float s, L, T, u;
    } rows[] = {
        {STROKE_TYPE_STRETCH, 25, 100, 0, 0.25f},
        {STROKE_TYPE_STRETCH, 100, 100, 0, 0.99f},
        {STROKE_TYPE_CHASE, 50, 100, 20, 0},
        {STROKE_TYPE_CHASE, 90, 100, 20, 0.5f},
        {STROKE_TYPE_LEAD, 10, 100, 20, 0.5f},
        {STROKE_TYPE_LEAD, 50, 100, 20, 0.99f},
        {STROKE_TYPE_REPEAT, 50, 100, 20, 2.5f},
        {STROKE_TYPE_REPEAT_WHOLE, 50, 100, 30, 1.5f},
        {STROKE_TYPE_REPEAT_WHOLE, 50, 100, 300, 0.5f},
        {7, 50, 100, 20, 0},
        {STROKE_TYPE_REPEAT, 50, 100, 0, 0}, // no texture: no division by zero
    };
    // Repeat is plain s / T, 50 / 20 = 2.5. Repeat-whole fits a whole number of copies: 100 / 30
    // becomes 3, so halfway gives 1.5, and 100 / 300 still gets one copy, so halfway gives 0.5.
    // The unknown type 7 yields 0.
    for (const row &r : rows)
        EXPECT_FLOAT_EQ(stroke_texture_coordinate(r.type, r.s, r.L, r.T), r.u) << r.type << " at " << r.s;
}

TEST(Dashes, CutOutlinesIntoDashes)
{
    // Offset 12 in a period of 15 leaves 3 units of gap, so the first dash opens at x = 3. The
    // closed line is 20 long, out and back: the dash from 8 to 14 turns at x = 10 and ends at x =
    // 6, and the one from 16 is cut at 20, back at x = 0.
    struct row {
        const char *what;
        std::vector<float> dashes;
        float offset;
        point_list points;
        bool closed;
        std::vector<flat_point> expected; // empty: the points unchanged
    } rows[] = {
        {"from the start",
         {10, 5},
         0,
         {{0, 0}, {40, 0}},
         false,
         {{0, 0, 1, 0}, {10, 0, 1, 1}, {15, 0, 1, 0}, {25, 0, 1, 1}, {30, 0, 1, 0}, {40, 0, 1, 1}}},
        // Offset 12: 2 units into the gap of 5.
        {"in the middle of the gap",
         {10, 5},
         12,
         {{0, 0}, {40, 0}},
         false,
         {{3, 0, 1, 0}, {13, 0, 1, 1}, {18, 0, 1, 0}, {28, 0, 1, 1}, {33, 0, 1, 0}, {40, 0, 1, 1}}},
        {"zero entries skipped",
         {10, 0, 5},
         0,
         {{0, 0}, {20, 0}},
         false,
         {{0, 0, 1, 0}, {10, 0, 1, 1}, {15, 0, 1, 0}, {20, 0, 1, 1}}},
        {"a dash round a corner",
         {15, 100},
         0,
         {{0, 0}, {10, 0}, {10, 10}},
         false,
         {{0, 0, 1, 0}, {10, 0, 1, 1}, {10, 5, 1, 1}}},
        {"closed back to the start",
         {6, 2},
         0,
         {{0, 0}, {10, 0}},
         true,
         {{0, 0, 1, 0}, {6, 0, 1, 1}, {8, 0, 1, 0}, {10, 0, 1, 1}, {6, 0, 1, 1}, {4, 0, 1, 0}, {0, 0, 1, 1}}},
        {"huge offset", {10, 5}, 1e30f, {{0, 0}, {1, 0}}, false, {}},
        {"empty list", {}, 3, {{0, 0}, {40, 0}}, false, {}},
        {"sum zero", {0, 0}, 3, {{0, 0}, {40, 0}}, false, {}},
        {"negative", {-4, -2}, 0, {{0, 0}, {40, 0}}, false, {}},
    };
    for (const row &r : rows) {
        const flat_point_list in = outline({r.points});
        bool applied = false;
        const flat_point_list out = path_apply_dashes(in, r.closed, r.dashes, r.offset, &applied);
        // An empty expectation means that the dashes are refused and the points come back as they
        // were. The huge offset is exempt: float precision leaves no meaningful phase there, so
        // the case merely requires the call to return.
        if (r.expected.empty() && std::string(r.what) != "huge offset") {
            EXPECT_FALSE(applied) << r.what;
            ASSERT_EQ(out.size(), in.size()) << r.what;
            continue;
        }
        if (r.expected.empty()) continue;
        EXPECT_TRUE(applied) << r.what;
        ASSERT_EQ(out.size(), r.expected.size()) << r.what;
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_NEAR(out[i].x, r.expected[i].x, 1e-6) << r.what << " " << i;
            EXPECT_NEAR(out[i].y, r.expected[i].y, 1e-6) << r.what << " " << i;
            EXPECT_EQ(out[i].flag, r.expected[i].flag) << r.what << " " << i;
        }
    }
    // A tiny dash on a long line ends, with a bounded number of points.
    const flat_point_list out = path_apply_dashes(outline({{{0, 0}, {1e7, 0}}}), false, {1e-3f}, 0);
    // Uncapped, 1e7 / 1e-3 would ask for about 1e10 pieces; the cap is 2^21 = 2097152 points.
    EXPECT_LE(out.size(), size_t(1) << 21);
}

// Each dash of a wide stroke gets two round caps of hundreds of points:
// fifty thousand dashes would ask for tens of millions of vertices. The
// stroke stops growing at two million and draws what it built.
TEST(Dashes, FineRoundCappedDashesStopGrowing)
{
    // A period of 2 over 1e5 units gives about 50000 dashes of two points each, near 100000
    // points, which shows that the dasher's own cap did not cut the input short.
    const flat_point_list dashed = path_apply_dashes(outline({{{0, 0}, {1e5, 0}}}), false, {1, 1}, 0);
    ASSERT_GT(dashed.size(), size_t(90000));
    mesh_ptr set(mesh_set_alloc());
    const mesh_group *g = stroke(set.get(), dashed, false, 400, STROKE_CAP_ROUND, STROKE_JOIN_ROUND);
    ASSERT_NE(g, nullptr);
    // The lower bound catches a stroker that gives up early or drops the mesh; the upper one
    // allows 4096 vertices of overshoot past 2^21. Stopping must also leave no partial triangle,
    // hence the check on the index count.
    EXPECT_GE(g->vertex_count, int32_t(1) << 20);
    EXPECT_LE(g->vertex_count, (int32_t(1) << 21) + 4096);
    EXPECT_EQ(g->index_count % 3, 0);
}

TEST(Fill, RulesHolesAndCrossings)
{
    // With inner turning the same way as outer, the winding number inside it is 2; reversed it is
    // 1 - 1 = 0. That decides between 100, 100 - 16 = 84 and 16. The figure eight has two lobes of
    // 10 * 5 / 2 = 25 with windings of opposite sign, so neither reaches two.
    const point_list outer = SQUARE;
    const point_list inner = {{3, 3}, {7, 3}, {7, 7}, {3, 7}};
    const point_list inner_reversed = {{3, 3}, {3, 7}, {7, 7}, {7, 3}};
    const point_list eight = {{0, 0}, {10, 10}, {10, 0}, {0, 10}};
    struct row {
        const char *what;
        std::vector<point_list> paths;
        int32_t rule;
        double area; // 0: nothing filled
    } rows[] = {
        {"square", {outer}, FILL_RULE_NONZERO, 100},
        {"hole by odd", {outer, inner}, FILL_RULE_ODD, 84},
        {"no hole by nonzero, same turn", {outer, inner}, FILL_RULE_NONZERO, 100},
        {"hole by nonzero, opposite turn", {outer, inner_reversed}, FILL_RULE_NONZERO, 84},
        {"only the overlap at two", {outer, inner}, FILL_RULE_ABS_GEQ_TWO, 16},
        {"nothing at two, opposite turn", {outer, inner_reversed}, FILL_RULE_ABS_GEQ_TWO, 0},
        {"rule above 4 is nonzero", {outer, inner}, 9, 100},
        {"figure eight by odd", {eight}, FILL_RULE_ODD, 50},
        {"figure eight by nonzero", {eight}, FILL_RULE_NONZERO, 50},
        {"figure eight at two", {eight}, FILL_RULE_ABS_GEQ_TWO, 0},
        {"one point", {{{1, 1}}}, FILL_RULE_NONZERO, 0},
        {"a line covers nothing", {{{1, 1}, {5, 5}}}, FILL_RULE_NONZERO, 0},
        {"not a number", {{{0, 0}, {10, 0}, {NAN, 10}}}, FILL_RULE_NONZERO, 0},
    };
    for (const row &r : rows) {
        mesh_ptr set(mesh_set_alloc());
        // The last four arguments are the bounds as x, y, width and height, which the texture
        // coordinates are scaled to.
        mesh_group *g =
            shape_fill_path(outline(r.paths), set.get(), r.rule, 0x00FF00FF, -1, -1, 0, 0, 10, 10);
        if (r.area == 0) {
            EXPECT_EQ(g, nullptr) << r.what;
            EXPECT_TRUE(set->groups.empty()) << r.what;
            continue;
        }
        ASSERT_NE(g, nullptr) << r.what;
        // No winding count is asked for here: fills are drawn with culling off, so the direction
        // of their triangles does not matter.
        EXPECT_NEAR(covered_area(g), r.area, 1e-4) << r.what;
        EXPECT_EQ(g->primitive, PRIMITIVE_TRIANGLES);
        const render_material &m = set->materials[size_t(g->material_index)];
        EXPECT_EQ(m.diffuse, 0x00FF00FFu);
        EXPECT_EQ(m.lighting, 0);
        EXPECT_EQ(m.cull, 0);
    }
    // The crossing of the figure eight is a combined vertex.
    mesh_ptr set(mesh_set_alloc());
    mesh_group *g =
        shape_fill_path(outline({eight}), set.get(), FILL_RULE_ODD, 0xFFFFFFFF, 3, 4, 0, 0, 10, 10);
    ASSERT_NE(g, nullptr);
    // Four input points plus the crossing at (5, 5), which the tessellator creates through its
    // combine step.
    EXPECT_EQ(g->vertex_count, 5);
    EXPECT_TRUE(has_vertex(g, {5, 5}));
    EXPECT_EQ(set->materials[0].texture_slot[0], 3);
    EXPECT_EQ(set->materials[0].texture_slot[1], 4);
    // Texture coordinates span the bounds, v from the bottom.
    const auto *v = static_cast<const vertex_textured *>(g->vertices);
    // The indices 0 and 1 rely on the input points keeping their order at the front of the array.
    // For (10, 10), u = 10 / 10 = 1 and v = 1 - 10 / 10 = 0.
    EXPECT_FLOAT_EQ(v[1].u, 1); // (10, 10)
    EXPECT_FLOAT_EQ(v[1].v, 0);
    EXPECT_FLOAT_EQ(v[0].v, 1); // (0, 0)
}

// The tessellator's own errors reach the log as warnings: a coordinate
// beyond the largest it takes.
TEST(Fill, TessellatorErrorsAreLogged)
{
    // Taking the text from GLU keeps the test independent of the library's wording.
    const char *text = reinterpret_cast<const char *>(gluErrorString(GLU_TESS_COORD_TOO_LARGE));
    const std::string line = std::string("warn: tessellation error: ") + text + "\n";
    mesh_ptr set(mesh_set_alloc());
    // GLU accepts coordinates up to 1e150, so 1e200 raises the error. The captured text is
    // compared whole, so a second warning for the same figure would fail the test too.
    testing::internal::CaptureStderr();
    shape_fill_path(outline({{{0, 0}, {1e200, 0}, {0, 10}}}), set.get(), FILL_RULE_NONZERO, 0xFFFFFFFF, -1,
                    -1, 0, 0, 10, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    // A sound figure afterwards logs nothing.
    testing::internal::CaptureStderr();
    // Checks that the earlier error leaves no state behind that would spoil the next fill. The
    // first capture has to be read before a new one starts, as googletest allows one stderr
    // capture at a time.
    EXPECT_NE(
        shape_fill_path(outline({SQUARE}), set.get(), FILL_RULE_NONZERO, 0xFFFFFFFF, -1, -1, 0, 0, 10, 10),
        nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Fill, ManyVerticesAndCombinedPointsKeepTheirPlaces)
{
    // A circle of more points than the usual reserve, crossed by a bar:
    // the combined vertices join an array that already holds them all.
    point_list circle, bar = {{-200, -1}, {200, -1}, {200, 1}, {-200, 1}};
    const int n = 40000;
    // The start point is not repeated at the end, since a fill closes its sub-paths by itself.
    for (int i = 0; i < n; i++) {
        const double a = 2 * 3.14159265358979 * i / n;
        circle.push_back({100 * std::cos(a), 100 * std::sin(a)});
    }
    // Under the odd rule the bar cuts a strip of about 200 by 2 out of the circle and adds two
    // ends of about 100 by 2 outside it. Loss and gain are both near 400, so the total stays close
    // to the circle's 31416.
    mesh_ptr set(mesh_set_alloc());
    mesh_group *g = shape_fill_path(outline({circle, bar}), set.get(), FILL_RULE_ODD, 0xFFFFFFFF, -1, -1,
                                    -200, -100, 400, 200);
    ASSERT_NE(g, nullptr);
    // More vertices than the n + 4 input points proves that the crossings of bar and circle were
    // added.
    EXPECT_GT(g->vertex_count, n + 4);
    // This has to stop the test on a bad index, because covered_area below would read past its
    // array.
    for (int32_t k = 0; k < g->index_count; k++) ASSERT_LT(g->indices[k], uint32_t(g->vertex_count));
    // Circle minus the bar's middle, plus the bar's ends outside it.
    EXPECT_NEAR(covered_area(g), 3.14159265 * 100 * 100 - 2 * 200 * 2 + 4 * 200 * 2 / 4 * 2 - 0, 40);
}
