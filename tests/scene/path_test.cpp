// Paths: flattening, measuring, the node list and its points array,
// following, freehand input, refitting and the saved source.
#include "app/classes.h"
#include "scene/path.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "render/context.h"
#include "render/scene.h"
#include "support/native_call.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace
{

// Filled by the handler that SetUp installs. It sits at namespace scope because a plain function
// pointer can carry no captured state, and SetUp empties it so that each test counts its own
// messages alone.
std::vector<std::string> errors;

// Tests get their objects from make and leave the freeing to TearDown, which walks made from the
// newest object back to the oldest.
class PathTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override
    {
        vm_reset();
        errors.clear();
        set_error_message_handler([](const char *text) { errors.push_back(text); });
    }
    void TearDown() override
    {
        // The handler goes first, so messages raised while the objects are freed are not recorded.
        set_error_message_handler(nullptr);
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
    }
    // The object belongs to the fixture from here on. A test that frees one itself must also take
    // it out of made, or TearDown frees it a second time.
    object_header *make(int32_t type)
    {
        object_header *o = object_create(type);
        EXPECT_NE(o, nullptr);
        made.push_back(o);
        return o;
    }
    // Calls a method as compiled code does: self, then the arguments.
    std::vector<object_header *> made;
};

// Here x and y are the end point, and controls holds both control points as x1, y1, x2, y2. Any
// count other than four leaves the controls zero, as suits moves and lines. The z of 1 is the full
// width factor.
path_outline_node node(int32_t type, float x, float y, std::vector<float> controls = {})
{
    path_outline_node n{};
    n.type = type;
    n.x = x, n.y = y, n.z = 1;
    if (controls.size() == 4) {
        n.control1_x = controls[0], n.control1_y = controls[1], n.control1_z = 1;
        n.control2_x = controls[2], n.control2_y = controls[3], n.control2_z = 1;
    }
    return n;
}

// The nodes are passed on as an lvalue, so flattening may write into them. The bounds start
// inverted, the usual start for a running minimum and maximum, and are dropped here; a test that
// needs the nodes afterwards calls path_flatten_outline directly.
flat_point_list flatten(std::vector<path_outline_node> &&nodes, bool closed)
{
    flat_point_list out;
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    path_flatten_outline(nodes, closed, &out, lo, hi);
    return out;
}

} // namespace

TEST_F(PathTest, FlatteningSubdividesCurvesUntilFlat)
{
    const int32_t M = MOVETO_TYPE_ID, L = LINETO_TYPE_ID, C = CURVETO_TYPE_ID;
    // The curves (0,0) (k,k/2) (2k,k/2) (3k,0): control distance² to the chord
    // is k²/4; halves of the k = 1 curve are 0.0147 from flat, so a curve
    // is cut into 1, 2 or 4 pieces as k grows. Each piece adds its start
    // point (the first repeats the move) and the curve adds its end.
    struct row {
        const char *what;
        std::vector<path_outline_node> nodes;
        // For a single curve this is the move, one start point per piece and the end: 1 + 1 + 1 =
        // 3, 1 + 2 + 1 = 4 and 1 + 4 + 1 = 6.
        size_t count;
        // The fields are x, y, width factor and flag, where flag 0 starts a sub-path and 1
        // continues from the point before. For a cut curve the second last point is the start of
        // the last piece: with four pieces that is t = 0.75, so x = 12 * 0.75 = 9 and y = 2 * 3 *
        // 0.75 * 0.25 = 1.125.
        flat_point second_last, last;
    } rows[] = {
        {"line", {node(M, 0, 0), node(L, 10, 0)}, 2, {0, 0, 1, 0}, {10, 0, 1, 1}},
        {"flat curve", {node(M, 0, 0), node(C, 3, 0, {1, 0.3f, 2, 0.3f})}, 3, {0, 0, 1, 1}, {3, 0, 1, 1}},
        {"two pieces",
         {node(M, 0, 0), node(C, 3, 0, {1, 0.5f, 2, 0.5f})},
         4,
         {1.5, 0.375, 1, 1},
         {3, 0, 1, 1}},
        {"two pieces, twice the size",
         {node(M, 0, 0), node(C, 6, 0, {2, 1, 4, 1})},
         4,
         {3, 0.75, 1, 1},
         {6, 0, 1, 1}},
        {"four pieces", {node(M, 0, 0), node(C, 12, 0, {4, 2, 8, 2})}, 6, {9, 1.125, 1, 1}, {12, 0, 1, 1}},
        // The first of two moves is dropped.
        {"move, move, line", {node(M, 0, 0), node(M, 5, 5), node(L, 10, 5)}, 2, {5, 5, 1, 0}, {10, 5, 1, 1}},
    };
    for (const row &r : rows) {
        // The row is const and flattening may change its nodes, so it works on a copy.
        flat_point_list f = flatten(std::vector<path_outline_node>(r.nodes), false);
        // This must stop the test on failure, because the loop below indexes from size - 2 and
        // needs at least two points.
        ASSERT_EQ(f.size(), r.count) << r.what;
        const flat_point *expect[2] = {&r.second_last, &r.last};
        for (int i = 0; i < 2; i++) {
            const flat_point &got = f[f.size() - 2 + size_t(i)];
            EXPECT_NEAR(got.x, expect[i]->x, 1e-4) << r.what;
            EXPECT_NEAR(got.y, expect[i]->y, 1e-4) << r.what;
            EXPECT_EQ(got.flag, expect[i]->flag) << r.what;
        }
        EXPECT_EQ(f[0].flag, 0) << r.what;
    }
    // A curve far too big or not a number still ends.
    flat_point_list huge = flatten({node(M, 0, 0), node(C, 1e30f, 0, {0, 1e30f, 1e30f, 1e30f})}, false);
    EXPECT_LE(huge.size(), size_t(70000));
    // Ordered comparisons with NaN are false, so a flatness test alone cannot be relied on to end
    // the cutting; the size bound shows that something else does.
    flat_point_list nan = flatten({node(M, 0, 0), node(C, 1, 0, {NAN, 0, 0, 0})}, false);
    EXPECT_LE(nan.size(), size_t(70000));
}

TEST_F(PathTest, SplineWithoutStartWidthFactorsAndClosing)
{
    const int32_t M = MOVETO_TYPE_ID, L = LINETO_TYPE_ID, C = CURVETO_TYPE_ID;
    // With no move before it the curve has no start point: it yields no points and exactly one
    // message.
    flat_point_list f = flatten({node(C, 3, 0, {1, 1, 2, 1})}, false);
    EXPECT_TRUE(f.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Spline needs starting point");

    std::vector<path_outline_node> nodes = {node(M, 0, 0), node(L, 10, 0), {}, node(L, 10, 10)};
    // A width node is no point itself, so four nodes give three points. It sets the factor for the
    // nodes after it: the first two keep 1 and the last takes 0.25.
    nodes[2].type = SHAPE_PROPERTY_TYPE_ID;
    nodes[2].width = 0.25f;
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    path_flatten_outline(nodes, true, &f, lo, hi);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].flag, 1); // closed: the start continues from the end
    EXPECT_EQ(f[1].z, 1);
    EXPECT_EQ(f[2].z, 0.25);
    EXPECT_EQ(nodes[3].z, 0.25f); // written into the node itself
}

TEST_F(PathTest, LengthsOfOpenClosedAndSeveralSubPaths)
{
    const int32_t M = MOVETO_TYPE_ID, L = LINETO_TYPE_ID;
    struct row {
        std::vector<path_outline_node> nodes;
        bool closed;
        // Closing the first shape adds the way from (30,40) back to (0,0), which is 50, so 70
        // becomes 120. In the third row the jump from (10,0) to (100,0) is not counted, and the
        // closing 5 runs from (104,3) to (100,0).
        double length;
    } rows[] = {
        {{node(M, 0, 0), node(L, 30, 0), node(L, 30, 40)}, false, 70},
        {{node(M, 0, 0), node(L, 30, 0), node(L, 30, 40)}, true, 120},
        // The closing segment runs back to the start of the last sub-path.
        {{node(M, 0, 0), node(L, 10, 0), node(M, 100, 0), node(L, 100, 3), node(L, 104, 3)},
         true,
         10 + 3 + 4 + 5},
        {{}, false, 0},
    };
    for (row &r : rows) {
        std::vector<path_outline_node> nodes;
        for (auto &n : r.nodes)
            if (n.type) nodes.push_back(n);
        EXPECT_DOUBLE_EQ(path_length(flatten(std::move(nodes), r.closed), r.closed), r.length);
    }
}

TEST_F(PathTest, MethodsBuildTheNodeListAndTheSizes)
{
    object_header *p = make(PATH_2D_TYPE_ID);
    path_core *c = path_core_of(p);
    ASSERT_NE(c, nullptr);
    native_call_reals(p, "do_move", {10, 20});
    // Values are taken in pairs, giving lines to (40,20) and (40,60). With the move and the close
    // that makes four nodes.
    native_call_reals(p, "do_lines", {40, 20, 40, 60, 7}); // the odd last value is ignored
    native_call_reals(p, "do_close");
    ASSERT_EQ(c->nodes->size(), 4u);
    EXPECT_EQ((*c->nodes)[3]->type_id, CLOSE_TYPE_ID);
    path_flatten(p);
    visobj_2d *o = visobj_2d_of(p);
    // The size is the extent of the points: 40 - 10 = 30 across and 60 - 20 = 40 down.
    EXPECT_FLOAT_EQ(o->native_width, 30);
    EXPECT_FLOAT_EQ(o->native_height, 40);
    EXPECT_EQ(c->flat->size(), 3u); // close nodes add nothing

    // The end point comes first, then the two control points: end (40,80), controls (50,60) and
    // (50,80). The shift by (1,2) moves all three, so the end x is 41, the first control y is 62
    // and the second control x is 51, while z stays as it was.
    native_call_reals(p, "do_spline", {40, 80, 50, 60, 50, 80});
    native_call_reals(p, "do_shift", {1, 2});
    auto *curve = reinterpret_cast<path_node *>(c->nodes->back());
    EXPECT_FLOAT_EQ(curve->x, 41);
    EXPECT_FLOAT_EQ(curve->control1_y, 62);
    EXPECT_FLOAT_EQ(curve->control2_x, 51);
    EXPECT_FLOAT_EQ(curve->z, 1);

    // The points array: count, elements, writes store copies, clear.
    auto *points = reinterpret_cast<array_object *>(c->points);
    EXPECT_EQ(array_count(points->table), 5);
    EXPECT_EQ(*array_get_index(points->table, 0), uint64_t(uintptr_t((*c->nodes)[0])));
    object_header *line = make(LINETO_TYPE_ID);
    reinterpret_cast<path_node *>(line)->x = 99;
    // Storing into the slot is a bare memory write that runs no code. The node list takes the
    // value in during the flush, so the flush must come before the checks.
    uint64_t *slot = array_at_index(points->table, 0);
    *slot = uint64_t(uintptr_t(line));
    array_flush_temporaries(slot);
    ASSERT_EQ(c->nodes->size(), 5u);
    // The list holds a copy, so line stays a separate object that the fixture still frees.
    EXPECT_NE((*c->nodes)[0], line);
    EXPECT_EQ((*c->nodes)[0]->type_id, LINETO_TYPE_ID);
    EXPECT_FLOAT_EQ(reinterpret_cast<path_node *>((*c->nodes)[0])->x, 99);
    // A node a script destroys leaves the list.
    object_free((*c->nodes)[1]);
    EXPECT_EQ(c->nodes->size(), 4u);
    array_table_clear(points->table);
    EXPECT_TRUE(c->nodes->empty());
    // Clearing through the array also resets the sizes, with no path_flatten call in between.
    EXPECT_EQ(o->width, 0);
    EXPECT_EQ(o->native_width, 0);
}

TEST_F(PathTest, FollowingPlacesAndTurnsTheFollower)
{
    object_header *p = make(PATH_2D_TYPE_ID);
    object_header *f = make(PATH_2D_TYPE_ID); // any 2D visual object follows
    auto *path = path_2d_of(p);
    // With an identity matrix the expected places can be written in the path's own coordinates.
    mat4_identity(&path->base.base.world);
    native_call_reals(p, "do_move", {0, 0});
    native_call_reals(p, "do_line", {100, 0});
    native_call_reals(p, "do_line", {100, 100});
    path->follow_angle = 1;
    path->follow_object = f;
    struct row {
        float percent;
        float x, y, angle;
    } rows[] = {{0.25f, 50, 0, 0}, {0.75f, 100, 50, 90}, {1.5f, 100, 0, 90}, {-0.25f, 100, 50, 90}};
    visobj_2d *follower = visobj_2d_of(f);
    for (const row &r : rows) {
        path->follow_percent = r.percent;
        path_follow_update(p);
        EXPECT_NEAR(follower->x, r.x, 1e-3) << r.percent;
        EXPECT_NEAR(follower->y, r.y, 1e-3) << r.percent;
        EXPECT_NEAR(follower->angle, r.angle, 1e-3) << r.percent;
    }
}

TEST_F(PathTest, FreehandInputSmoothsAndIgnoresJitter)
{
    object_header *p = make(PATH_2D_TYPE_ID);
    path_core *c = path_core_of(p);
    native_call_reals(p, "do_multiseg_bezier", {10, 10});
    ASSERT_EQ(c->nodes->size(), 1u);
    EXPECT_EQ(c->nodes->front()->type_id, MOVETO_TYPE_ID);
    native_call_reals(p, "do_multiseg_bezier", {12, 11}); // within 4 units of the start
    EXPECT_EQ(c->nodes->size(), 1u);
    // The input is 20 units to the right, but the smoothed line moves only about 3.86, ending near
    // x = 13.86.
    native_call_reals(p, "do_multiseg_bezier", {30, 10});
    ASSERT_EQ(c->nodes->size(), 2u);
    auto *l = reinterpret_cast<path_node *>(c->nodes->back());
    // V = (0 + D) / 2 with D = 20 * 0.38610038.
    EXPECT_NEAR(l->x, 10 + 20 * 0.38610038 / 2, 1e-4);
    EXPECT_FLOAT_EQ(l->y, 10);
    native_call_reals(p, "do_multiseg_bezier", {30, 10}); // the same input again
    EXPECT_EQ(c->nodes->size(), 2u);
    EXPECT_NEAR(visobj_2d_of(p)->width, 20 * 0.38610038 / 2, 1e-4);
}

TEST_F(PathTest, SmoothRefitsWithCurvesFromTheOrigin)
{
    object_header *p = make(PATH_2D_TYPE_ID);
    path_core *c = path_core_of(p);
    native_call_reals(p, "do_move", {20, 30});
    for (int i = 1; i <= 40; i++) {
        const double a = i * 3.14159265 / 40;
        // The points run along a half circle of radius 50 about (70,30), from (20,30) through
        // (70,80) to (120,30). With the move that makes 41 nodes.
        native_call_reals(p, "do_line", {float(20 + 50 - 50 * std::cos(a)), float(30 + 50 * std::sin(a))});
    }
    // A tolerance of 0 or less leaves the path as it is.
    for (float bad : {0.0f, -1.0f, NAN}) {
        native_call_reals(p, "do_smooth", {bad});
        EXPECT_EQ(c->nodes->size(), 41u) << bad;
    }
    native_call_reals(p, "do_smooth", {1});
    ASSERT_GE(c->nodes->size(), 2u);
    EXPECT_LT(c->nodes->size(), 41u);
    EXPECT_EQ(c->nodes->front()->type_id, MOVETO_TYPE_ID);
    for (size_t i = 1; i < c->nodes->size(); i++) EXPECT_EQ((*c->nodes)[i]->type_id, CURVETO_TYPE_ID);
    visobj_2d *o = visobj_2d_of(p);
    // The refit moves the path's place into the object's x and y and leaves the nodes relative to
    // it, which is why the flattened minimum below is 0 and not (20,30).
    EXPECT_NEAR(o->x, 20, 0.5);
    EXPECT_NEAR(o->y, 30, 0.5);
    EXPECT_NEAR(o->native_width, 100, 1);
    EXPECT_NEAR(o->native_height, 50, 1);
    path_flatten(p);
    EXPECT_NEAR(c->min[0], 0, 1e-3);
    EXPECT_NEAR(c->min[1], 0, 1e-3);
    // Half the circumference is about 157.08; the margin allows for the fitted curves and their
    // flattening.
    EXPECT_NEAR(path_length(*c->flat, false), 3.14159265 * 50, 2);
}

TEST_F(PathTest, SavedSourceListsTheNodes)
{
    object_header *p = make(PATH_2D_TYPE_ID);
    wstring *text = wstring_new();
    wstring *prefix = wstring_from_utf8("  ");
    path_2d_write_source(text, p, prefix);
    // The second call writes to the same text, so the full comparison below relies on this one
    // having added nothing.
    EXPECT_EQ(wstring_length(text), 0); // no nodes, nothing written
    native_call_reals(p, "do_move", {1, 2.5f});
    native_call_reals(p, "do_line", {-3, 4});
    native_call_reals(p, "do_close");
    native_call_reals(p, "do_spline", {5, 6, 7, 8, 9, 10});
    path_append_width_node(p, 0.5f);
    path_2d_write_source(text, p, prefix);
    // Numbers carry six significant digits, hence 5.00000 but 10.0000. The close node leaves no
    // line, and the width node becomes do_stroke_width.
    EXPECT_STREQ(wstring_to_utf8(text), "  .clear()\r\n"
                                        "  .do_move(1.00000,2.50000)\r\n"
                                        "  .do_line(-3.00000,4.00000)\r\n"
                                        "  .do_spline(5.00000,6.00000,7.00000,8.00000,9.00000,10.0000)\r\n"
                                        "  .do_stroke_width(0.500000)\r\n");
    wstring_free(text);
    wstring_free(prefix);
}

TEST_F(PathTest, DrawnAsLineListsOnTheirRenderLists)
{
    render_init();
    render_scene_init();
    struct row {
        int32_t type;
        std::vector<std::vector<float>> moves_and_lines; // 2 or 3 values: a move when first
        bool closed;
        // Each segment takes two indices, so the closed three-point path has 3 * 2 = 6 and the
        // open one 2 * 2 = 4.
        int32_t indices;
        double length;
    } rows[] = {
        {PATH_2D_TYPE_ID, {{0, 0}, {30, 0}, {30, 40}}, true, 6, 120}, // three segments
        {PATH_2D_TYPE_ID, {{0, 0}, {30, 0}, {30, 40}}, false, 4, 70},
        {PATH_3D_TYPE_ID,
         {{0, 0, 0}, {1, 2, 3}, {4, 5, 6}},
         true,
         6,
         std::sqrt(14.0) + std::sqrt(27.0) + std::sqrt(77.0)},
    };
    for (const row &r : rows) {
        object_header *p = make(r.type);
        for (size_t i = 0; i < r.moves_and_lines.size(); i++) {
            std::vector<float> pt = r.moves_and_lines[i];
            native_call_reals(p, i ? "do_line" : "do_move", pt);
        }
        path_core_of(p)->closed = r.closed;
        // Both lists are emptied for each row, so the single item found afterwards must come from
        // this path.
        render_list_clear(render_list_2d);
        render_list_clear(render_list_3d);
        // The walk gives the drawn tint; an item of alpha 0 is not queued.
        visobj_of(p)->effective_tint = 0xFFFFFFFF;
        // Drawing goes through the object's own hook, so this also covers which render function
        // each type has installed.
        visobj_of(p)->hooks.render_hook(p);
        render_list *list = r.type == PATH_2D_TYPE_ID ? render_list_2d : render_list_3d;
        ASSERT_EQ(list->items.size(), 1u);
        const mesh_group *g = list->items[0].mesh;
        EXPECT_EQ(g->primitive, PRIMITIVE_LINES);
        EXPECT_EQ(g->index_count, r.indices);
        EXPECT_EQ(list->items[0].material.lighting, 0);
        EXPECT_NEAR(path_length(*path_core_of(p)->flat, r.closed), r.length, 1e-4);
        EXPECT_EQ(path_core_of(p)->length, 0) << "a plain path has no `length`";
    }
    // The first of two moves is dropped: one segment.
    object_header *p = make(PATH_2D_TYPE_ID);
    native_call_reals(p, "do_move", {0, 0});
    native_call_reals(p, "do_move", {5, 5});
    native_call_reals(p, "do_line", {10, 5});
    render_list_clear(render_list_2d);
    visobj_of(p)->effective_tint = 0xFFFFFFFF;
    path_2d_render(p);
    ASSERT_EQ(render_list_2d->items.size(), 1u);
    EXPECT_EQ(render_list_2d->items[0].mesh->index_count, 2);
    // The dropped move at (0,0) does not stretch the bounds either: 10 - 5 = 5.
    EXPECT_FLOAT_EQ(visobj_2d_of(p)->width, 5); // takes the native size
    // The paths are freed while the renderer still exists, and made is emptied so that TearDown
    // does not free them again. The scene and the renderer then go in the reverse order of their
    // setup.
    for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
    made.clear();
    render_scene_free();
    render_free();
}
