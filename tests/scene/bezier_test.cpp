// Point helpers, cubic halving and flatness, and the least-squares fitter.
#include "scene/bezier.h"
#include "scene/bezier_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// Checks the curve helpers and the least-squares fitter against values small enough to work out by
// hand. Helper tests compare turn signs, squared distances, halved cubics and flatness with exact
// results. Fitter tests pass a point run, a squared tolerance and a segment capacity, then read
// the returned count before looking at the output array. That count is positive for a fit, 0 when
// fewer than two distinct usable points remain, and -1 for bad arguments or too little capacity.
TEST(BezierHelpers, TurnSignCases)
{
    // The sign follows d = a.y*b.x - a.x*b.y, so a counterclockwise turn from a to b gives -1.
    // Zero vectors have d = 0 too, but are told apart from the parallel case: a zero a gives 1,
    // and a zero b with a non-zero a gives -1.
    struct {
        vec2 a, b;
        int sign;
    } cases[] = {
        {{1, 0}, {0, 1}, -1},                      // d = 0*0 - 1*1
        {{0, 1}, {1, 0}, 1},  {{1, 1}, {2, 2}, 0}, // parallel, both non-zero
        {{0, 0}, {0, 0}, 1},                       // two zero vectors
        {{0, 0}, {3, 4}, 1},                       // zero a
        {{3, 4}, {0, 0}, -1},                      // zero b
    };
    for (auto &c : cases) {
        EXPECT_EQ(vec2_turn_sign(&c.a, &c.b), c.sign)
            << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
        // Both predicates must agree with the sign, even for a zero b, where the product is 0 yet
        // the turn counts as positive.
        EXPECT_EQ(vec2_cross_positive(&c.a, &c.b), c.sign < 0);
        EXPECT_EQ(vec2_cross_not_positive(&c.a, &c.b), c.sign >= 0);
    }
}

TEST(BezierHelpers, PointSegmentDistances)
{
    // The point is the middle argument, between the segment's ends. (2,3) projects inside and
    // gives 3*3 = 9; (-1,1) lies before a, so the distance is to a itself: 1 + 1 = 2; (6,0) lies
    // past b and gives 2*2 = 4.
    vec2 a{0, 0}, b{4, 0};
    struct {
        vec2 p;
        float d2;
    } cases[] = {{{2, 3}, 9}, {{-1, 1}, 2}, {{6, 0}, 4}, {{4, 2}, 4}};
    for (auto &c : cases) EXPECT_FLOAT_EQ(point_segment_distance_squared_2d(&a, &c.p, &b), c.d2);
    vec2 p{1, 1};
    EXPECT_FLOAT_EQ(point_segment_distance_squared_2d(&a, &p, &a), 2); // zero-length segment
    vec3 a3{0, 0, 0}, b3{0, 0, 2}, p3{1, 1, 1};
    EXPECT_FLOAT_EQ(point_segment_distance_squared_3d(&a3, &p3, &b3), 2);
    EXPECT_FLOAT_EQ(vec3_distance_squared(&a3, &p3), 3);
    // The result is the second argument minus the first: 4 - 0, not 0 - 4.
    vec2 s = vec2_sub(&a, &b);
    EXPECT_EQ(s.x, 4);
}

TEST(BezierHelpers, HalvesFollowTheCurveAndFlatnessOfADegenerateChord)
{
    bezier_segment c{{{0, 0}, {1, 3}, {3, 3}, {4, 0}}};
    bezier_segment left, right;
    bezier_split_half(&c, &left, &right);
    // Parameter t on a half is t/2 on the whole curve for the left one and 0.5 + t/2 for the right
    // one.
    for (float t : {0.0f, 0.3f, 1.0f}) {
        vec2 whole = bezier_point(&c, t * 0.5f), half = bezier_point(&left, t);
        EXPECT_NEAR(whole.x, half.x, 1e-5);
        EXPECT_NEAR(whole.y, half.y, 1e-5);
        whole = bezier_point(&c, 0.5f + t * 0.5f);
        half = bezier_point(&right, t);
        EXPECT_NEAR(whole.x, half.x, 1e-5);
        EXPECT_NEAR(whole.y, half.y, 1e-5);
    }
    // Flatness is the larger squared distance of the two inner control points from the chord; here
    // both are 3 away, giving 9.
    EXPECT_FLOAT_EQ(bezier_flatness(&c), 9);
    bezier_split_half(&c, &c, &right); // the left half may overwrite the source
    // The midpoint's x is (0 + 3*1 + 3*3 + 4) / 8 = 2. The right half must still end at 4,
    // although the source's end point has been overwritten by then.
    EXPECT_FLOAT_EQ(c.p[3].x, 2);
    EXPECT_FLOAT_EQ(right.p[3].x, 4);

    // With no chord direction, distances are taken from the shared end point: 1 for P1 and 3*3 = 9
    // for P2.
    bezier_segment loop{{{1, 1}, {2, 1}, {1, 4}, {1, 1}}}; // P0 = P3
    EXPECT_FLOAT_EQ(bezier_flatness(&loop), 9);
    bezier3 c3;
    vec3 p0{0, 0, 0}, p1{0, 0, 1}, p2{2, 0, 1}, p3{2, 0, 0};
    bezier3_set(&c3, &p0, &p1, &p2, &p3);
    EXPECT_FLOAT_EQ(bezier3_flatness(&c3), 1);
    bezier3 l3, r3;
    bezier3_split_half(&c3, &l3, &r3);
    EXPECT_FLOAT_EQ(l3.p[3].x, 1);
    EXPECT_FLOAT_EQ(l3.p[3].z, 0.75f);
    bezier3_clear(&c3);
    EXPECT_EQ(c3.p[2].x, 0);
}

TEST(BezierEval, DegreesOneToThree)
{
    vec2 c[4] = {{0, 0}, {2, 4}, {4, 4}, {6, 0}};
    // A degree n reads just the first n + 1 points, so one array serves all three degrees. At
    // degree 2 and t = 0.5, y is 0.5*4 + 0.25*4 = 3.
    vec2 p = bezier_eval_2d(1, c, 0.25f);
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_FLOAT_EQ(p.y, 1);
    p = bezier_eval_2d(2, c, 0.5f);
    EXPECT_FLOAT_EQ(p.x, 2);
    EXPECT_FLOAT_EQ(p.y, 3);
    p = bezier_eval_2d(3, c, 0.5f);
    EXPECT_FLOAT_EQ(p.x, 3);
    EXPECT_FLOAT_EQ(p.y, 3);
    vec3 c3[2] = {{0, 0, 0}, {2, 4, 8}};
    vec3 q = bezier_eval_3d(1, c3, 0.5f);
    EXPECT_FLOAT_EQ(q.z, 4);
}

// Largest distance from the points to the fitted curve, sampled finely.
static float worst_distance(const std::vector<bezier_segment> &segs, int count, const std::vector<vec2> &pts)
{
    float worst = 0;
    for (const vec2 &p : pts) {
        // Sampling can only overstate the true distance, since the nearest point may fall between
        // two samples; callers therefore allow a little slack. The count is passed separately
        // because the output vector is larger than the fit.
        float best = INFINITY;
        for (int s = 0; s < count; s++)
            for (int k = 0; k <= 400; k++) {
                vec2 c = bezier_point(&segs[s], k / 400.0f);
                best = std::fmin(best, std::sqrt(vec2_distance_squared(&c, &p)));
            }
        worst = std::fmax(worst, best);
    }
    return worst;
}

TEST(BezierFit, TwoPointsAndStraightLines)
{
    std::vector<bezier_segment> out(8);
    vec2 two[] = {{0, 0}, {3, 0}};
    ASSERT_EQ(bezier_fit_2d(out.data(), two, 2, 0.01f, 8), 1);
    // Two points leave the shape open, so the inner control points go at thirds of the chord.
    float want[4] = {0, 1, 2, 3};
    for (int i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(out[0].p[i].x, want[i]);
        EXPECT_FLOAT_EQ(out[0].p[i].y, 0);
    }
    std::vector<vec2> line;
    for (int i = 0; i < 20; i++) line.push_back({float(i), 2.0f * i + 1});
    // Collinear points need one segment even at tolerance 0, so rounding error must not force a
    // split.
    for (float tol : {0.0f, 1e-4f, 1.0f, 100.0f})
        EXPECT_EQ(bezier_fit_2d(out.data(), line.data(), 20, tol, 8), 1) << tol;
}

TEST(BezierFit, DegenerateRunsAndBadArguments)
{
    std::vector<bezier_segment> out(4);
    vec2 same[] = {{1, 1}, {1, 1}, {1, 1}};
    // A run without extent is valid input that yields no segments, unlike the rejected arguments
    // below, which give -1.
    EXPECT_EQ(bezier_fit_2d(out.data(), same, 3, 0.1f, 4), 0);
    EXPECT_EQ(bezier_fit_2d(out.data(), same, 1, 0.1f, 4), 0);
    EXPECT_EQ(bezier_fit_2d(nullptr, same, 3, 0.1f, 4), -1);
    EXPECT_EQ(bezier_fit_2d(out.data(), nullptr, 3, 0.1f, 4), -1);
    EXPECT_EQ(bezier_fit_2d(out.data(), same, 0, 0.1f, 4), -1);
    EXPECT_EQ(bezier_fit_2d(out.data(), same, 3, 0.1f, 0x2000000), -1);
    // Distinct points would fit with one segment, so -1 here can only come from the tolerance or
    // the capacity.
    vec2 two[] = {{0, 0}, {1, 0}};
    EXPECT_EQ(bezier_fit_2d(out.data(), two, 2, -1.0f, 4), -1);
    EXPECT_EQ(bezier_fit_2d(out.data(), two, 2, 0.1f, 0), -1);
}

TEST(BezierFit, NansAreDroppedAndLeadingNansSkipped)
{
    std::vector<bezier_segment> out(4);
    // One NaN coordinate discards the whole point. What remains is (0,0) and (3,0), hence the
    // inner control point at x = 1.
    vec2 pts[] = {{NAN, 0}, {0, 0}, {1, NAN}, {3, 0}};
    ASSERT_EQ(bezier_fit_2d(out.data(), pts, 4, 0.01f, 4), 1);
    EXPECT_FLOAT_EQ(out[0].p[0].x, 0);
    EXPECT_FLOAT_EQ(out[0].p[1].x, 1);
    EXPECT_FLOAT_EQ(out[0].p[3].x, 3);
    vec2 only_nan[] = {{NAN, 0}, {0, NAN}};
    EXPECT_EQ(bezier_fit_2d(out.data(), only_nan, 2, 0.01f, 4), 0);
}

TEST(BezierFit, CornerIsASplitPointAndTooFewSegmentsFails)
{
    // A track rising to a peak at time 10 and falling again: the worst point
    // of the first cubic is the peak, so the run is cut there.
    std::vector<vec2> pts;
    for (int i = 0; i <= 20; i++) pts.push_back({float(i), float(10 - std::abs(i - 10))});
    std::vector<bezier_segment> out(16);
    int n = bezier_fit_2d(out.data(), pts.data(), int(pts.size()), 1e-4f, 16);
    // Also keeps n - 1 at 1 or more, so the last call below fails for lack of room and not for a
    // zero capacity.
    ASSERT_GT(n, 1);
    bool cut_at_peak = false;
    // Exact comparison works because segments start and end on input points, unchanged by the fit.
    for (int s = 0; s + 1 < n; s++)
        cut_at_peak = cut_at_peak || (out[s].p[3].x == 10 && out[s].p[3].y == 10 && out[s + 1].p[0].x == 10);
    EXPECT_TRUE(cut_at_peak);
    // The tolerance is squared: 1e-4 allows a distance of 0.01, plus slack for the sampling.
    EXPECT_LT(worst_distance(out, n, pts), 0.011f);
    EXPECT_EQ(bezier_fit_2d(out.data(), pts.data(), int(pts.size()), 1e-4f, 1), -1);
    // Exactly n segments of room is enough; one fewer fails outright instead of returning a
    // partial fit.
    EXPECT_EQ(bezier_fit_2d(out.data(), pts.data(), int(pts.size()), 1e-4f, n), n);
    EXPECT_EQ(bezier_fit_2d(out.data(), pts.data(), int(pts.size()), 1e-4f, n - 1), -1);
}

TEST(BezierFit, SmoothCurveStaysWithinTolerance)
{
    std::vector<vec2> pts;
    for (int i = 0; i <= 100; i++) pts.push_back({i * 0.1f, std::sin(i * 0.1f)});
    std::vector<bezier_segment> out(64);
    float tol = 1e-4f; // squared distance
    int n = bezier_fit_2d(out.data(), pts.data(), int(pts.size()), tol, 64);
    ASSERT_GT(n, 1);
    EXPECT_LT(n, 10);
    // Neighbours must share their joint bit for bit, or the curve would have gaps.
    for (int s = 1; s < n; s++) {
        EXPECT_EQ(out[s].p[0].x, out[s - 1].p[3].x);
        EXPECT_EQ(out[s].p[0].y, out[s - 1].p[3].y);
    }
    EXPECT_LE(worst_distance(out, n, pts), std::sqrt(tol) * 1.05f);

    // The 3D form on a helix.
    std::vector<vec3> helix;
    for (int i = 0; i <= 60; i++) helix.push_back({std::cos(i * 0.1f), std::sin(i * 0.1f), i * 0.05f});
    std::vector<bezier3> out3(64);
    int n3 = bezier_fit_3d(out3.data(), helix.data(), int(helix.size()), tol, 64);
    ASSERT_GT(n3, 0);
    // The last segment ends on the last input point, here z = 60 * 0.05 = 3.
    EXPECT_FLOAT_EQ(out3[n3 - 1].p[3].z, helix.back().z);
}
