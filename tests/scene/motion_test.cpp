// Track evaluation, bone trees, poses, blending, skinning, curve fitting,
// clones and turning the root, on small hand-made motions.
#include "scene/motion.h"

#include "engine/machine/atom.h"
#include "scene/mesh_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

constexpr float PI = 3.14159265358979f;

int32_t atom(const char *name)
{
    // Interning the same text again gives the same id, so channels, parents and bone lists can be
    // matched by comparing numbers.
    return atom_intern_name(name);
}

quaternion about_z(float degrees)
{
    // A quaternion holds half the angle, hence 360 and not 180: 90 degrees gives h = PI / 4 and z
    // = w = 0.7071.
    const float h = degrees * PI / 360.0f;
    return {0, 0, std::sin(h), std::cos(h)};
}

motion_channel bone(const char *name, const char *parent, vec3 base = {0, 0, 0})
{
    motion_channel c;
    // The defaults go in first, because an init after the assignments below would overwrite them.
    // A missing parent is stored as -1, which marks the channel as a root.
    motion_channel_init(&c);
    c.name = atom(name);
    c.parent_name = parent ? atom(parent) : -1;
    c.base_position = base;
    return c;
}

void expect_point(const mat4 &m, vec3 at, vec3 want, const std::string &what)
{
    // The point was passed by value, so transforming it in place leaves the caller's vector alone.
    mat4_transform_point(&m, &at);
    EXPECT_NEAR(at.x, want.x, 1e-4) << what;
    EXPECT_NEAR(at.y, want.y, 1e-4) << what;
    EXPECT_NEAR(at.z, want.z, 1e-4) << what;
}

TEST(KeyframeTrack, PositionKeysByTimeAndLoopFlag)
{
    // Each key is a time followed by x, y and z, and only x has an expected value. With the loop
    // flag, time 25 on keys 10 to 20 becomes 10 + fmod(15, 10) = 15, half way, so x is 5. On the
    // doubled frame 3 the later key wins, and 4.5 then lies half way from 9 to 1, which is 5.
    struct row {
        const char *what;
        std::vector<position_key> keys;
        float time;
        uint32_t flags;
        float want_x;
    } rows[] = {
        {"no keys", {}, 3, 0, 0},
        {"one key", {{4, 7, 0, 0}}, 100, MOTION_LOOP, 7},
        {"between", {{0, 0, 0, 0}, {10, 10, 0, 0}}, 2.5f, 0, 2.5f},
        {"before the first", {{5, 1, 0, 0}, {10, 2, 0, 0}}, -3, 0, 1},
        {"at the first", {{5, 1, 0, 0}, {10, 2, 0, 0}}, 5, MOTION_LOOP, 1},
        {"after the last holds", {{0, 0, 0, 0}, {10, 10, 0, 0}}, 12, 0, 10},
        {"after the last wraps", {{0, 0, 0, 0}, {10, 10, 0, 0}}, 12, MOTION_LOOP, 2},
        {"wrap from a first key of 10", {{10, 0, 0, 0}, {20, 10, 0, 0}}, 25, MOTION_LOOP, 5},
        // 5 + fmod(22 - 5, 10) = 12, seven tenths of the way.
        {"wrap counts from the first key", {{5, 0, 0, 0}, {15, 10, 0, 0}}, 22, MOTION_LOOP, 7},
        {"three keys, second span", {{0, 0, 0, 0}, {4, 8, 0, 0}, {8, 0, 0, 0}}, 6, 0, 4},
        {"two keys on one frame: the later, no NaN",
         {{0, 0, 0, 0}, {3, 5, 0, 0}, {3, 9, 0, 0}, {6, 1, 0, 0}},
         3,
         0,
         9},
        {"past a doubled frame", {{0, 0, 0, 0}, {3, 5, 0, 0}, {3, 9, 0, 0}, {6, 1, 0, 0}}, 4.5f, 0, 5},
        {"all keys on one frame loop", {{2, 4, 0, 0}, {2, 6, 0, 0}}, 9, MOTION_LOOP, 6},
    };
    for (const row &r : rows) {
        vec3_track t;
        t.keys = r.keys;
        // The fill of -1 proves that the evaluation writes its output: the track without keys has
        // to give 0, and a value left untouched would fail.
        vec3 v = {-1, -1, -1};
        keyframe_eval_vec3(&t, &v, r.time, r.flags);
        EXPECT_NEAR(v.x, r.want_x, 1e-5) << r.what;
        EXPECT_TRUE(std::isfinite(v.y) && std::isfinite(v.z)) << r.what;
    }
}

TEST(KeyframeTrack, RotationKeysSlerp)
{
    // The looped time 12.5 wraps to 2.5, a quarter of the ten-frame span, so a quarter of 90
    // degrees is expected. Without the flag, time 30 holds the last key.
    const quaternion zero = about_z(0), right = about_z(90);
    struct row {
        const char *what;
        std::vector<rotation_key> keys;
        float time;
        uint32_t flags;
        quaternion want;
    } rows[] = {
        {"no keys is the identity", {}, 1, 0, {0, 0, 0, 1}},
        {"half way is 45 degrees",
         {{0, zero.x, zero.y, zero.z, zero.w}, {10, right.x, right.y, right.z, right.w}},
         5,
         0,
         about_z(45)},
        {"wrapped quarter",
         {{0, zero.x, zero.y, zero.z, zero.w}, {10, right.x, right.y, right.z, right.w}},
         12.5f,
         MOTION_LOOP,
         about_z(22.5f)},
        {"after the last",
         {{0, zero.x, zero.y, zero.z, zero.w}, {10, right.x, right.y, right.z, right.w}},
         30,
         0,
         right},
    };
    for (const row &r : rows) {
        quat_track t;
        t.keys = r.keys;
        quaternion q;
        keyframe_eval_quat(&t, &q, r.time, r.flags);
        // The components are compared directly, so the sign matters as well: the negated
        // quaternion is the same rotation but would fail here.
        EXPECT_NEAR(q.x, r.want.x, 1e-5) << r.what;
        EXPECT_NEAR(q.y, r.want.y, 1e-5) << r.what;
        EXPECT_NEAR(q.z, r.want.z, 1e-5) << r.what;
        EXPECT_NEAR(q.w, r.want.w, 1e-5) << r.what;
    }
}

TEST(KeyframeTrack, SlerpEdges)
{
    // A quaternion and its negation are one rotation: half way stays on it.
    const quaternion a = about_z(60), neg = {-a.x, -a.y, -a.z, -a.w};
    // A plain average of a and its negation is the zero quaternion, which cannot be normalised.
    // The slerp has to bring both onto the same side before it mixes them.
    const quaternion half = quat_slerp(&a, &neg, 0.5f);
    EXPECT_NEAR(half.z, a.z, 1e-6);
    EXPECT_NEAR(half.w, a.w, 1e-6);
    // The shorter arc: from 0 to -(90 degrees) lands on +45 degrees up to sign.
    const quaternion zero = about_z(0), r = about_z(90), nr = {-r.x, -r.y, -r.z, -r.w};
    // The dot product of the two inputs is negative (-0.7071), which is what calls for the shorter
    // arc. The checks below also pin the sign of the result, with z near 0.383 and w near 0.924.
    const quaternion q = quat_slerp(&zero, &nr, 0.5f);
    EXPECT_NEAR(q.z, about_z(45).z, 1e-5);
    EXPECT_NEAR(q.w, about_z(45).w, 1e-5);
}

TEST(KeyframeTrack, CurvesBeforeBetweenAndAfterSegments)
{
    // A straight rise from (0, 0) to (3, 3), and a separate flat segment at 10 from 5 to 6.
    const bezier_segment rise = {{{0, 0}, {1, 1}, {2, 2}, {3, 3}}};
    const bezier_segment flat = {{{5, 10}, {5.5f, 10}, {5.8f, 10}, {6, 10}}};
    const std::vector<bezier_segment> both = {rise, flat};
    struct row {
        // Time -1 takes the first segment's start value. Time 4 falls in the gap between 3 and 5
        // and takes the start of the next segment, 10, without interpolating across the gap. Time
        // 9 holds the last end value.
        float time, want;
    } rows[] = {{-1, 0}, {0, 0}, {1.5f, 1.5f}, {3, 3}, {4, 10}, {5.5f, 10}, {9, 10}};
    for (const row &r : rows) EXPECT_NEAR(curve_channel_eval(r.time, both.data(), 2), r.want, 1e-3) << r.time;
    EXPECT_EQ(curve_channel_eval(1, nullptr, 0), 0);
    // A track with curves and no keys reads its curves.
    vec3_track t;
    // Each component has a curve channel of its own, so all of them are filled; x and z are then
    // read back at time 2.
    for (curve_channel &c : t.curves) c.segments = {rise};
    vec3 v;
    keyframe_eval_vec3(&t, &v, 2, 0);
    EXPECT_NEAR(v.x, 2, 1e-3);
    EXPECT_NEAR(v.z, 2, 1e-3);
    // A degenerate segment of one instant gives its value, not NaN.
    const bezier_segment point = {{{4, 7}, {4, 7}, {4, 7}, {4, 7}}};
    EXPECT_EQ(curve_channel_eval(4, &point, 1), 7);
}

TEST(BoneTree, RootsChainAndOrphansStayUnlinked)
{
    motion *m = motion_alloc();
    for (const motion_channel &c :
         {bone("a", nullptr), bone("b", nullptr), bone("c", nullptr), bone("a1", "a"), bone("a2", "a"),
          bone("lost", "nobody"), bone("self", "self")})
        motion_add_channel(m, &c);
    // Linking comes after all the adds, since it resolves parent names to channels. A parent that
    // is not found, or a channel naming itself, stays out of the tree and does not become a root.
    motion_link_bones(m);
    std::vector<int32_t> roots;
    for (motion_channel *r = m->first_root; r; r = r->next_sibling) roots.push_back(r->name);
    // This order results when the first root stays at the head and later ones go in directly
    // behind it: a, then a b, then a c b. Children go in at the front instead, so a2 precedes a1.
    EXPECT_EQ(roots, (std::vector<int32_t>{atom("a"), atom("c"), atom("b")}));
    motion_channel *a = motion_find_channel(m, atom("a"));
    ASSERT_NE(a->first_child, nullptr);
    EXPECT_EQ(a->first_child->name, atom("a2"));
    EXPECT_EQ(a->first_child->next_sibling->name, atom("a1"));
    EXPECT_EQ(motion_find_channel(m, atom("lost"))->parent, nullptr);
    EXPECT_EQ(motion_find_channel(m, atom("self"))->parent, nullptr);
    // Evaluating leaves unlinked channels alone.
    m->kind = MOTION_KIND_ADDED;
    // An evaluated bone matrix has 1 in element 15, so an all-zero matrix shows whether evaluation
    // wrote to the channel.
    mat4 poison{};
    motion_find_channel(m, atom("lost"))->world = poison;
    motion_evaluate(m, 0, 0);
    EXPECT_EQ(motion_find_channel(m, atom("lost"))->world.m[15], 0);
    EXPECT_EQ(motion_find_channel(m, atom("a1"))->world.m[15], 1);
    // A duplicate name stays out of the index.
    motion_channel dup = bone("a", nullptr, {9, 9, 9});
    motion_add_channel(m, &dup);
    EXPECT_EQ(motion_find_channel(m, atom("a"))->base_position.x, 0);
    motion_free(m);
}

// An arm: "upper" at the origin, "lower" from the elbow at x = 2.
motion *arm(float elbow_degrees, int32_t kind = MOTION_KIND_ADDED)
{
    // The caller owns the returned motion and releases it with motion_free. It comes back linked
    // and already evaluated at time 0, so its world matrices can be read at once.
    motion *m = motion_alloc();
    m->kind = kind;
    motion_channel upper = bone("upper", nullptr);
    motion_channel lower = bone("lower", "upper", {2, 0, 0});
    const quaternion q = about_z(elbow_degrees);
    // The elbow angle is a rotation key and not a base rotation, so it counts for the kind that
    // uses keys alone too. A single key holds at any time.
    lower.rotation.keys = {{0, q.x, q.y, q.z, q.w}};
    motion_add_channel(m, &upper);
    motion_add_channel(m, &lower);
    // Linking has to precede evaluation, because evaluation leaves unlinked channels untouched.
    motion_link_bones(m);
    motion_compute_bind_pose(m);
    motion_evaluate(m, 0, 0);
    return m;
}

TEST(Pose, KindsGiveTheirLocalTransforms)
{
    // The 90-degree elbow turns (1, 0, 0) into (0, 1, 0). Adding the base position (2, 0, 0) gives
    // (2, 1, 0); without the base it stays at (0, 1, 0).
    struct row {
        int32_t kind;
        vec3 want; // the point one unit past the elbow
    } rows[] = {
        {MOTION_KIND_ADDED, {2, 1, 0}},
        {MOTION_KIND_ON_BASE, {2, 1, 0}},
        // Keys alone: the base position is not used.
        {MOTION_KIND_KEYS, {0, 1, 0}},
    };
    for (const row &r : rows) {
        motion *m = arm(90, r.kind);
        expect_point(motion_find_channel(m, atom("lower"))->world, {1, 0, 0}, r.want,
                     "kind " + std::to_string(r.kind));
        motion_free(m);
    }
    // With this kind, evaluation still records the time but computes no pose, so the world matrix
    // keeps its identity mark.
    motion *none = arm(90, MOTION_KIND_NONE);
    motion_evaluate(none, 7, 0);
    EXPECT_EQ(none->time, 7);
    EXPECT_EQ(motion_find_channel(none, atom("lower"))->world.identity, 1);
    motion_free(none);
}

// Builds a mesh of one triangle on the two arm bones. The weights hold one list per vertex, each
// entry an index into bone_names and a weight. There must be at least three positions, because the
// indices name vertices 0 to 2, and no more weight lists than positions.
mesh_set *arm_mesh(const std::vector<std::vector<std::pair<int32_t, float>>> &weights,
                   const std::vector<vec3> &at)
{
    mesh_set *set = mesh_set_alloc();
    set->bone_names = {atom("upper"), atom("lower")};
    std::vector<mesh_vertex> vertices;
    for (const vec3 &p : at) {
        mesh_vertex v{};
        v.x = p.x;
        v.y = p.y;
        v.z = p.z;
        v.nx = 1;
        vertices.push_back(v);
    }
    const uint32_t indices[3] = {0, 1, 2};
    mesh_group *g = mesh_set_add_group(set, vertices.data(), int32_t(vertices.size()), indices, 3);
    // Zeroed memory makes each chain start out empty, so vertices that have no weight list, or an
    // empty one, count as unweighted.
    auto **chains = static_cast<weight_node **>(calloc(vertices.size(), sizeof(weight_node *)));
    g->weight_chains = chains;
    for (size_t i = 0; i < weights.size(); i++)
        for (auto [b, w] : weights[i]) mesh_set_add_weight(set, &chains[i], b, w);
    return set;
}

TEST(Skinning, ArmBentNinetyDegrees)
{
    motion *rest = arm(0), *bent = arm(90);
    // The vertex (3, 0, 0) stays put under the upper bone and goes to (2, 1, 0) under the lower:
    // one unit past the elbow, turned, then moved back by 2. Weights of 0.3 each sum to (1.5,
    // 0.3), and dividing by 0.6 gives (2.5, 0.5). Normals are not divided by that sum, hence (0.3,
    // 0.3). A single bone ignores its weight, and a sum of 0 cannot be divided by, so the vertex
    // is kept.
    struct row {
        const char *what;
        std::vector<std::pair<int32_t, float>> weights;
        vec3 want;
        vec3 want_normal;
    } rows[] = {
        {"half and half", {{0, 0.5f}, {1, 0.5f}}, {2.5f, 0.5f, 0}, {0.5f, 0.5f, 0}},
        {"lower alone, weight unused", {{1, 0.3f}}, {2, 1, 0}, {0, 1, 0}},
        {"equal small weights average", {{0, 0.3f}, {1, 0.3f}}, {2.5f, 0.5f, 0}, {0.3f, 0.3f, 0}},
        {"weights summing to 0 keep the vertex", {{0, 0.5f}, {1, -0.5f}}, {3, 0, 0}, {1, 0, 0}},
        {"unweighted", {}, {3, 0, 0}, {1, 0, 0}},
        {"a bone index past the list is ignored", {{7, 1}}, {3, 0, 0}, {1, 0, 0}},
    };
    std::vector<std::vector<std::pair<int32_t, float>>> weights;
    std::vector<vec3> at;
    // Every case becomes one vertex of the same mesh at the same place, so a single skinning call
    // covers them all and the row index is also the vertex index.
    for (const row &r : rows) {
        weights.push_back(r.weights);
        at.push_back({3, 0, 0});
    }
    mesh_set *source = arm_mesh(weights, at);
    mesh_set *copy = mesh_set_clone(source);
    mat4 s;
    mat4_identity(&s);
    ASSERT_EQ(mesh_skin(source, rest, copy, bent, &s, false, false), 0);
    // Skinning has to give the copy a vertex array of its own, or the results would be written
    // over the source's rest pose.
    ASSERT_NE(copy->groups[0]->vertices, source->groups[0]->vertices);
    const auto *v = static_cast<const mesh_vertex *>(copy->groups[0]->vertices);
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_NEAR(v[i].x, rows[i].want.x, 1e-4) << rows[i].what;
        EXPECT_NEAR(v[i].y, rows[i].want.y, 1e-4) << rows[i].what;
        EXPECT_NEAR(v[i].nx, rows[i].want_normal.x, 1e-4) << rows[i].what;
        EXPECT_NEAR(v[i].ny, rows[i].want_normal.y, 1e-4) << rows[i].what;
    }
    // The source keeps its rest pose.
    EXPECT_EQ(static_cast<const mesh_vertex *>(source->groups[0]->vertices)[0].x, 3);
    // Without a pose motion the copy shares the source's vertices again.
    ASSERT_EQ(mesh_skin(source, rest, copy, nullptr, &s, false, false), 0);
    EXPECT_EQ(copy->groups[0]->vertices, source->groups[0]->vertices);
    // A copy of another shape is refused.
    mesh_set *other = mesh_set_alloc();
    // The new set has no groups while the source has one, so there is nothing to match the
    // vertices against.
    EXPECT_EQ(mesh_skin(source, rest, other, bent, &s, false, false), -1);
    mesh_set_free(other);
    // At this point the copy's group points at the source's vertices, so the copy is released
    // against its source before the source itself is freed.
    EXPECT_EQ(mesh_set_release_copy(source, copy), 0);
    mesh_set_free(source);
    motion_free(rest);
    motion_free(bent);
}

TEST(Skinning, PoseFallsBackToTheNearestNamedAncestor)
{
    motion *rest = arm(0);
    // A pose motion that only has the upper bone, turned 90 degrees.
    motion *pose = motion_alloc();
    pose->kind = MOTION_KIND_ADDED;
    motion_channel upper = bone("upper", nullptr);
    upper.base_rotation = about_z(90);
    motion_add_channel(pose, &upper);
    motion_link_bones(pose);
    motion_evaluate(pose, 0, 0);
    // Only the first vertex matters, bound wholly to the lower bone, which the pose motion lacks.
    // The other two positions merely complete the triangle.
    mesh_set *source = arm_mesh({{{1, 1}}}, {{3, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    mesh_set *copy = mesh_set_clone(source);
    // The lower bone's place is taken by its parent "upper". The vertex relative to the resting
    // elbow is (1, 0, 0), and the turned upper bone takes it to (0, 1, 0). The elbow's offset of 2
    // is not added back, since the pose has no such bone.
    ASSERT_EQ(mesh_skin(source, rest, copy, pose, nullptr, false, false), 0);
    const auto *v = static_cast<const mesh_vertex *>(copy->groups[0]->vertices);
    // Undo the elbow's rest place (x = 2), then the turned upper bone.
    EXPECT_NEAR(v[0].x, 0, 1e-4);
    EXPECT_NEAR(v[0].y, 1, 1e-4);
    mesh_set_release_copy(source, copy);
    mesh_set_free(source);
    motion_free(rest);
    motion_free(pose);
}

TEST(Blend, WeightsBetweenTwoMotions)
{
    motion *a = arm(0), *b = arm(90);
    // The result goes into the world matrices of the first motion; the second is only a source.
    // The two numbers are the weights of a and b in that order.
    motion_blend(a, b, 0, 1);
    expect_point(motion_find_channel(a, atom("lower"))->world, {1, 0, 0}, {2, 1, 0}, "all of b");
    // Equal weights mean half way, an elbow of 45 degrees. This also shows that a blend starts
    // from a's own tracks and not from its last result: the call before left a in b's pose, and
    // mixing that with b would give 90 degrees again.
    motion_blend(a, b, 1, 1);
    const float h = std::sqrt(0.5f);
    expect_point(motion_find_channel(a, atom("lower"))->world, {1, 0, 0}, {2 + h, h, 0}, "half way");
    // Weights summing to 0 cannot be turned into a ratio, so the first motion's own pose is used.
    motion_blend(a, b, 0, 0);
    expect_point(motion_find_channel(a, atom("lower"))->world, {1, 0, 0}, {3, 0, 0}, "no weights: a");
    // A motion of another kind is not blended.
    motion *keys = arm(0, MOTION_KIND_ON_BASE);
    motion_blend(keys, b, 0, 1);
    expect_point(motion_find_channel(keys, atom("lower"))->world, {1, 0, 0}, {3, 0, 0}, "kind 1");
    motion_free(a);
    motion_free(b);
    motion_free(keys);
}

TEST(Fitting, CurvesFollowTheKeys)
{
    motion *m = motion_alloc();
    m->kind = MOTION_KIND_ADDED;
    motion_channel c = bone("root", nullptr);
    // Over two frames x runs from 0 to 4 and y from 0 to -2, so the fitted curves should follow x
    // = 2t and y = -t.
    c.position.keys = {{0, 0, 0, 0}, {2, 4, -2, 1}};
    const quaternion q0 = about_z(0), q1 = about_z(90);
    c.rotation.keys = {{0, q0.x, q0.y, q0.z, q0.w}, {2, q1.x, q1.y, q1.z, q1.w}};
    // A lone key has no span to fit, yet it must still yield a curve, and one that gives 1 at
    // times before the key as well.
    c.scale.keys = {{3, 1, 1, 1}}; // one key
    motion_add_channel(m, &c);
    motion_fit_curves(m);
    const motion_channel &f = m->channels[0];
    ASSERT_TRUE(vec3_track_has_curves(&f.position));
    // In a segment's points x is the time and y the value. The first and last points must fall
    // exactly on the first and last key times.
    EXPECT_EQ(f.position.curves[0].segments.front().p[0].x, 0);
    EXPECT_EQ(f.position.curves[0].segments.back().p[3].x, 2);
    ASSERT_TRUE(quat_track_has_curves(&f.rotation));
    ASSERT_TRUE(vec3_track_has_curves(&f.scale));
    for (float t : {0.0f, 0.3f, 1.0f, 1.75f, 2.0f}) {
        vec3 p;
        // No loop flag is passed, so time 2 reads the end of the curve and does not wrap to the
        // start.
        keyframe_eval_vec3(&f.position, &p, t, 0);
        EXPECT_NEAR(p.x, 2 * t, 0.05) << t;
        EXPECT_NEAR(p.y, -t, 0.05) << t;
        quaternion q;
        keyframe_eval_quat(&f.rotation, &q, t, 0);
        // The rotation covers 90 degrees in two frames, 45 per frame, so at t = 1 the expected z
        // is sin(22.5 degrees), about 0.383.
        EXPECT_NEAR(q.z, about_z(45 * t).z, 0.05) << t;
        vec3 s;
        keyframe_eval_vec3(&f.scale, &s, t, 0);
        EXPECT_NEAR(s.x, 1, 1e-5) << t;
    }
    motion_free(m);
}

TEST(Fitting, LongTracksAreSampledAtMostTheCap)
{
    motion *m = motion_alloc();
    motion_channel c = bone("root", nullptr);
    // The span of a million frames is far above what one sample per frame could reasonably cover,
    // so the cap has to widen the steps. The end time is still compared exactly, as a float holds
    // 1000000 without rounding.
    c.position.keys = {{0, 0, 0, 0}, {1000000, 1, 0, 0}};
    motion_add_channel(m, &c);
    motion_fit_curves(m);
    const curve_channel &x = m->channels[0].position.curves[0];
    // This has to stop the test on failure, because back() on an empty list is undefined.
    ASSERT_FALSE(x.segments.empty());
    EXPECT_LE(x.segments.size(), size_t(MOTION_FIT_MAX_SAMPLES));
    EXPECT_EQ(x.segments.back().p[3].x, 1000000);
    motion_free(m);
}

TEST(Clone, KeysOnlyAndRotatingTheRoot)
{
    motion *m = arm(0);
    m->channels[0].position.keys = {{0, 1, 0, 0}};
    // Fitting gives the source curves as well as keys, so that the clone can be seen to carry over
    // the keys alone.
    motion_fit_curves(m);
    motion *c = motion_clone(m);
    EXPECT_EQ(c->name, -1);
    EXPECT_EQ(c->kind, m->kind);
    ASSERT_EQ(c->channels.size(), 2u);
    EXPECT_FALSE(vec3_track_has_curves(&c->channels[0].position));
    EXPECT_EQ(c->channels[0].position.keys.size(), 1u);
    const quaternion quarter = about_z(90);
    // The root's position key (1, 0, 0) is itself turned to (0, 1, 0). The world matrices are read
    // below without another evaluation, so this call must also leave the clone's pose up to date.
    motion_rotate_root(c, &quarter);
    EXPECT_NEAR(c->channels[0].position.keys[0].y, 1, 1e-5);
    // The elbow (at x = 2 from the root, whose key adds x = 1) turns to y = 3.
    expect_point(motion_find_channel(c, atom("lower"))->world, {0, 0, 0}, {0, 3, 0}, "turned elbow");
    // The source is untouched.
    EXPECT_EQ(m->channels[0].position.keys[0].x, 1);
    EXPECT_EQ(m->channels[0].base_rotation.w, 1);
    EXPECT_TRUE(vec3_track_has_curves(&m->channels[0].position));
    motion_free(c);
    motion_free(m);
}

} // namespace
