// Motion records, track evaluation, bone trees, poses, blending, skinning,
// curve fitting and the motion cache.
#include "scene/motion.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "scene/bezier_fit.h"
#include "scene/mesh_file.h"
#include "scene/mesh_util.h"
#include "scene/motion_file.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

namespace
{

// Maps a name atom to its motion and owns what it holds: motion_cache_clear frees the entries, and
// motion_load hands out these same pointers, so a change made through one is seen by all who
// loaded that name.
std::unordered_map<int32_t, motion *> motion_cache;
// Atoms of files that motion_load could not read. A name stays here until
// motion_load_forget_failure or motion_cache_clear takes it out, and until then motion_load
// returns null for it without touching the file.
std::unordered_set<int32_t> motion_failed_names;
// Addresses of the motions made by motion_alloc and not yet freed. A holder of an old pointer can
// ask motion_is_live, which looks up the address and never reads through it.
std::unordered_set<const motion *> motion_live;
// Bone matrices of the last skinning: grown, never freed.
std::vector<mat4> motion_bone_scratch;

// --- tracks ---

// The index of the last key whose frame is at most h (0 when none is).
template <typename Key>
size_t motion_key_search(const std::vector<Key> &keys, int64_t h)
{
    // An upper-bound search: the loop ends with lo one past the last key at or before h, hence the
    // step back at the end. With frames 0, 10, 20 and h = 10, lo ends at 2 and the result is 1.
    // Keys must be sorted by frame; of several keys on one frame the last is found.
    size_t lo = 0, hi = keys.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (int64_t(keys[mid].frame) <= h)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 ? lo - 1 : 0;
}

// The key pair and blend factor around the time: false when the result is
// one key's value (*mid then names it).
template <typename Key>
bool motion_key_span(const std::vector<Key> &keys, float time, uint32_t flags, size_t *mid, size_t *next,
                     float *u)
{
    // The keys must not be empty, since the first and last are read at once; both evaluators
    // handle empty tracks before calling.
    const size_t count = keys.size();
    const float first = float(keys[0].frame), last = float(keys[count - 1].frame);
    *mid = 0;
    // Written as a negated comparison so that a NaN time also ends here, with the first key's
    // value.
    if (count == 1 || !(time > first)) return false;
    if (time >= last) {
        *mid = count - 1;
        // Without MOTION_LOOP the last key is held. With it, frames 10 to 30 and time 35 give 10 +
        // fmod(25, 20) = 15.
        const float span = last - first;
        if (!(flags & MOTION_LOOP) || !(span > 0)) return false;
        // The wrap counts from the first key, wherever it sits.
        time = first + std::fmod(time - first, span);
        // A time that is a whole number of spans past the first key wraps onto that key: with
        // frames 10 to 30, time 30 gives the first key's value, not the last one's. A NaN from
        // wrapping an infinite time ends here too.
        if (!(time > first)) {
            *mid = 0;
            return false;
        }
    }
    // Converting a floating-point value outside the int64_t range is undefined in C++, so extreme
    // values are clamped before the cast.
    const double truncated = std::trunc(double(time));
    const int64_t h = truncated < -9.0e18 ? INT64_MIN : truncated > 9.0e18 ? INT64_MAX : int64_t(truncated);
    *mid = motion_key_search(keys, h);
    *next = (*mid + 1) % count;
    // The factor is the share of the gap already passed: keys at 10 and 20 with time 12.5 give
    // 0.25.
    const float from = float(keys[*mid].frame);
    const float to = *mid < *next ? float(keys[*next].frame) : last;
    // Two keys on one frame: the earlier one's value.
    *u = to != from ? (time - from) / (to - from) : 0.0f;
    return true;
}

// Rotation from the quaternion, translation in elements 12 to 14. The identity flag is cleared by
// hand because the translation is written straight into the array.
mat4 motion_matrix(const quaternion *q, const vec3 *p)
{
    mat4 m;
    quat_to_mat4(q, &m);
    m.m[12] = p->x;
    m.m[13] = p->y;
    m.m[14] = p->z;
    m.identity = 0;
    return m;
}

// mat4_multiply takes its output as the middle argument; this wrapper puts the two factors in
// reading order, so a parent's matrix comes first and the child's local one second.
mat4 motion_product(const mat4 &a, const mat4 &b)
{
    mat4 out;
    mat4_multiply(&a, &out, &b);
    return out;
}

// b after a as rotations: the Hamilton product a b.
quaternion motion_quat_after(const quaternion *a, const quaternion *b)
{
    quaternion out;
    quat_multiply(b, &out, a);
    return out;
}

// The matrix of the tracks alone at the time.
mat4 motion_key_matrix(const motion_channel *c, float time, uint32_t flags)
{
    vec3 p;
    quaternion q;
    keyframe_eval_vec3(&c->position, &p, time, flags);
    keyframe_eval_quat(&c->rotation, &q, time, flags);
    return motion_matrix(&q, &p);
}

// Position and rotation of a channel by the rule of kind 4.
void motion_added_pose(const motion_channel *c, float time, vec3 *p, quaternion *q)
{
    // The same sum and product as the MOTION_KIND_ADDED case of motion_local, but left as separate
    // parts, because motion_blend has to interpolate position and rotation before a matrix is
    // built.
    vec3 tp;
    quaternion tq;
    keyframe_eval_vec3(&c->position, &tp, time, 0);
    keyframe_eval_quat(&c->rotation, &tq, time, 0);
    *p = {c->base_position.x + tp.x, c->base_position.y + tp.y, c->base_position.z + tp.z};
    *q = motion_quat_after(&c->base_rotation, &tq);
}

// Local transform of a channel by the motion's kind.
mat4 motion_local(int32_t kind, const motion_channel *c, float time, uint32_t flags)
{
    // The kinds differ in which axes the track's position uses. ON_BASE multiplies matrices, so
    // the base rotation also turns the track's offset; ADDED sums the positions, so the offset
    // stays in the parent's axes. With a base turned 90 degrees about z, an offset of (1, 0, 0)
    // moves along the turned x axis in the first and along the parent's x in the second.
    switch (kind) {
        case MOTION_KIND_ON_BASE: {
            const mat4 base = motion_matrix(&c->base_rotation, &c->base_position);
            return motion_product(base, motion_key_matrix(c, time, flags));
        }
        case MOTION_KIND_KEYS: return motion_key_matrix(c, time, flags);
        case MOTION_KIND_ADDED: {
            vec3 tp;
            quaternion tq;
            keyframe_eval_vec3(&c->position, &tp, time, flags);
            keyframe_eval_quat(&c->rotation, &tq, time, flags);
            const vec3 p = {c->base_position.x + tp.x, c->base_position.y + tp.y, c->base_position.z + tp.z};
            const quaternion q = motion_quat_after(&c->base_rotation, &tq);
            return motion_matrix(&q, &p);
        }
        default: {
            mat4 m;
            mat4_identity(&m);
            return m;
        }
    }
}

// Must list the same kinds as the cases of motion_local. For other kinds the callers leave the
// stored matrices as they are, instead of filling them with the identity of the default case.
bool motion_kind_evaluates(int32_t kind)
{
    return kind == MOTION_KIND_ON_BASE || kind == MOTION_KIND_KEYS || kind == MOTION_KIND_ADDED;
}

// Visits every channel reachable from the roots, parents before children,
// without recursion (bone chains from files may be long). visit gets the
// channel and its parent's matrix (null for a root) and returns the
// channel's own matrix for its children.
template <typename Visit>
void motion_walk(motion *m, Visit visit)
{
    struct item {
        motion_channel *c;
        const mat4 *parent;
    };
    // The parent pointers on this stack point into the channels themselves (their bind or world
    // matrix), so a visitor must not add channels: the vector could move and leave them dangling.
    std::vector<item> stack;
    for (motion_channel *r = m->first_root; r; r = r->next_sibling) {
        stack.push_back({r, nullptr});
        // A tree never visits more nodes than there are channels.
        size_t budget = m->channels.size();
        // The budget ends the walk even if damaged links formed a loop. It starts afresh for each
        // root, and the clear below drops whatever a stopped walk left behind.
        while (!stack.empty() && budget > 0) {
            item it = stack.back();
            stack.pop_back();
            budget--;
            const mat4 *own = visit(it.c, it.parent);
            for (motion_channel *k = it.c->first_child; k; k = k->next_sibling) stack.push_back({k, own});
        }
        stack.clear();
    }
}

// --- skinning ---

void motion_transform_direction(const mat4 *m, float *x, float *y, float *z)
{
    // The inputs are copied first because the outputs overwrite them, and the later rows still
    // need the old x and y.
    const float a = *x, b = *y, c = *z;
    *x = m->m[0] * a + m->m[4] * b + m->m[8] * c;
    *y = m->m[1] * a + m->m[5] * b + m->m[9] * c;
    *z = m->m[2] * a + m->m[6] * b + m->m[10] * c;
}

void motion_transform_position(const mat4 *m, float *x, float *y, float *z)
{
    // Rotation comes first and translation second; the other way round, the translation would be
    // rotated as well.
    motion_transform_direction(m, x, y, z);
    *x += m->m[12];
    *y += m->m[13];
    *z += m->m[14];
}

// The inverse of a rigid matrix: the transposed rotation and minus the
// transposed rotation applied to the translation.
mat4 motion_rigid_inverse(const mat4 *m)
{
    mat4 t;
    // Transposing moves the translation into elements 3, 7 and 11, which must be zeroed before the
    // new one is set. This is an inverse only while the matrix has no scale; bind matrices qualify
    // when they are built from unit quaternions and positions. A pure shift of (5, 0, 0) becomes
    // (-5, 0, 0).
    mat4_transpose(m, &t);
    t.m[3] = t.m[7] = t.m[11] = 0;
    t.m[15] = 1;
    float x = m->m[12], y = m->m[13], z = m->m[14];
    motion_transform_direction(&t, &x, &y, &z);
    t.m[12] = -x;
    t.m[13] = -y;
    t.m[14] = -z;
    t.identity = 0;
    return t;
}

// The channel of the pose motion for a bind channel: the same name, else
// the nearest ancestor's name the pose motion has.
motion_channel *motion_pose_channel(motion *pose, const motion_channel *bind_channel)
{
    // The budget bounds the climb, since two channels naming each other as parent would otherwise
    // be followed for ever. If the bind motion has a hand with a finger below it and the pose
    // motion only the hand, the finger gets the hand's channel.
    size_t budget = pose->channels.size() + 1;
    for (const motion_channel *c = bind_channel; c && budget > 0; c = c->parent, budget--)
        if (motion_channel *p = motion_find_channel(pose, c->name)) return p;
    return nullptr;
}

void motion_skin_vertex(const mesh_vertex *src, mesh_vertex *dst, const weight_node *chain, const mat4 *bones,
                        size_t bone_count, bool tangents, bool binormals)
{
    *dst = *src;
    // A vertex without weights, or whose bones are all out of range, keeps the rest values just
    // copied.
    if (!chain) return;
    int32_t weights = 0;
    // Counting stops at 2, as only none, one and several need telling apart.
    for (const weight_node *w = chain; w && weights < 2; w = w->next)
        if (w->bone >= 0 && size_t(w->bone) < bone_count) weights++;
    if (weights == 0) return;
    // With a single node the weight cancels out of the average (k * v / k = v), so the matrix is
    // applied directly. The test on next matters: with a bad node ahead of the good one,
    // chain->bone would be the bad index.
    if (weights == 1 && !chain->next) {
        const mat4 *m = &bones[chain->bone];
        motion_transform_position(m, &dst->x, &dst->y, &dst->z);
        motion_transform_direction(m, &dst->nx, &dst->ny, &dst->nz);
        if (tangents) motion_transform_direction(m, &dst->tx, &dst->ty, &dst->tz);
        if (binormals) motion_transform_direction(m, &dst->bx, &dst->by, &dst->bz);
        return;
    }
    float p[3] = {0, 0, 0}, n[3] = {0, 0, 0}, t[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    float total = 0;
    for (const weight_node *w = chain; w; w = w->next) {
        // Skipped bones add nothing to the total either, so the rest are scaled up to fill in: if
        // 0.6 belongs to a bad bone and 0.4 to a good one, the position is divided by 0.4 and
        // follows the good bone fully.
        if (w->bone < 0 || size_t(w->bone) >= bone_count) continue;
        const mat4 *m = &bones[w->bone];
        const float k = w->weight;
        float v[3] = {src->x, src->y, src->z};
        motion_transform_position(m, &v[0], &v[1], &v[2]);
        float nv[3] = {src->nx, src->ny, src->nz};
        motion_transform_direction(m, &nv[0], &nv[1], &nv[2]);
        float tv[3] = {src->tx, src->ty, src->tz};
        motion_transform_direction(m, &tv[0], &tv[1], &tv[2]);
        float bv[3] = {src->bx, src->by, src->bz};
        motion_transform_direction(m, &bv[0], &bv[1], &bv[2]);
        for (int i = 0; i < 3; i++) {
            p[i] += k * v[i];
            n[i] += k * nv[i];
            t[i] += k * tv[i];
            b[i] += k * bv[i];
        }
        total += k;
    }
    // Weights summing to 0 have no average: the vertex keeps its rest place.
    if (total == 0 || !std::isfinite(total)) return;
    // Positions need the division because a weight sum other than 1 would pull the vertex towards
    // or away from the origin. For the directions below, the sum affects the length.
    dst->x = p[0] / total;
    dst->y = p[1] / total;
    dst->z = p[2] / total;
    dst->nx = n[0];
    dst->ny = n[1];
    dst->nz = n[2];
    if (tangents) {
        dst->tx = t[0];
        dst->ty = t[1];
        dst->tz = t[2];
    }
    if (binormals) {
        dst->bx = b[0];
        dst->by = b[1];
        dst->bz = b[2];
    }
}

// --- fitting ---

// One component's samples fitted into a curve; a track of a single frame
// becomes one flat segment holding its value.
void motion_fit_component(curve_channel *out, const std::vector<vec2> &points)
{
    out->segments.clear();
    if (points.empty()) return;
    // All four control points coincide, and curve_channel_eval then returns this value for times
    // before, at and after it.
    if (points.size() == 1) {
        bezier_segment s;
        for (vec2 &p : s.p) p = points[0];
        out->segments.push_back(s);
        return;
    }
    std::vector<bezier_segment> segments(points.size());
    const int n =
        bezier_fit_2d(segments.data(), points.data(), int(points.size()), 0.001f, int(points.size()));
    // A failed fit leaves the component empty. The track then counts as having no curves, since
    // that needs all components, and evaluation goes on using the keys.
    if (n <= 0) return;
    segments.resize(size_t(n));
    out->segments = std::move(segments);
}

// Sample times F + k / per_frame up to L, at most MOTION_FIT_MAX_SAMPLES of them.
std::vector<float> motion_sample_times(int32_t first, int32_t last, int32_t per_frame)
{
    // Computed in double so that the difference of two far-apart int32 frames cannot overflow.
    // Frames 0 to 2 at 4 per frame give 9 times, 0.25 apart. When the cap applies, the same range
    // is covered with wider steps, and both ends are still sampled.
    std::vector<float> times;
    const double span = last > first ? double(last) - double(first) : 0.0;
    double count = span * per_frame + 1;
    if (count > MOTION_FIT_MAX_SAMPLES) count = MOTION_FIT_MAX_SAMPLES;
    const size_t n = size_t(count);
    times.reserve(n);
    for (size_t k = 0; k < n; k++)
        times.push_back(n > 1 ? float(first + span * double(k) / double(n - 1)) : float(first));
    return times;
}

// Samples the track as a whole, then splits the values by component. Rotations need this, because
// slerp mixes all four parts with weights that depend on the full quaternions.
template <typename Track, typename Eval>
void motion_fit_track(Track *track, int components, int32_t per_frame, Eval eval)
{
    for (int i = 0; i < components; i++) track->curves[i].segments.clear();
    if (track->keys.empty()) return;
    const std::vector<float> times =
        motion_sample_times(track->keys.front().frame, track->keys.back().frame, per_frame);
    std::vector<std::vector<vec2>> points(static_cast<size_t>(components));
    for (float t : times) {
        float value[4];
        eval(track, t, value);
        for (int i = 0; i < components; i++) points[size_t(i)].push_back({t, value[i]});
    }
    for (int i = 0; i < components; i++) motion_fit_component(&track->curves[i], points[size_t(i)]);
}

// Compares from the dot to the end, folding only the letters A to Z; ext must be given in lower
// case. A longer ending such as ".tsmx" fails on the final test for the terminator.
bool motion_ext_is(const char16_t *dot, const char *ext)
{
    for (; *ext; dot++, ext++) {
        char16_t c = *dot;
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        if (c != char16_t(*ext)) return false;
    }
    return *dot == 0;
}

// Returns the last dot, so "walk.old.htr" gives ".htr"; null when the name has none.
const char16_t *motion_extension(const char16_t *name)
{
    const char16_t *dot = nullptr;
    for (const char16_t *p = name; *p; p++)
        if (*p == u'.') dot = p;
    return dot;
}

} // namespace

// --- tracks ---

quaternion quat_slerp(const quaternion *a, const quaternion *b, float t)
{
    const double d = double(a->x) * b->x + double(a->y) * b->y + double(a->z) * b->z + double(a->w) * b->w;
    double wa = 1.0 - t, wb = t;
    const double ad = std::fabs(d);
    // When the quaternions are almost the same or opposite, sin(angle) approaches 0 and the
    // division would blow up, so the plain linear weights stay in use.
    if (1.0 - ad >= 1e-6) {
        const double angle = std::acos(ad > 1 ? 1.0 : ad);
        const double s = 1.0 / std::sin(angle);
        wa = std::sin((1.0 - t) * angle) * s;
        wb = std::sin(t * angle) * s;
    }
    // q and -q are the same rotation, so a negative dot product means the shorter way leads to -b.
    // With d = -0.5 and t = 0.5 the angle is 60 degrees, both weights are about 0.577, and b's
    // becomes -0.577.
    if (d < 0) wb = -wb;
    return {float(wa * a->x + wb * b->x), float(wa * a->y + wb * b->y), float(wa * a->z + wb * b->z),
            float(wa * a->w + wb * b->w)};
}

float curve_channel_eval(float time, const bezier_segment *segments, int32_t count)
{
    // Segments must be in rising order of time. Times before the first segment give its start
    // value, a time in a gap gives the start value of the segment after the gap, and times past
    // the end give the last value.
    if (!segments || count <= 0) return 0;
    for (int32_t i = 0; i < count; i++) {
        const bezier_segment &s = segments[i];
        const float start = s.p[0].x, end = s.p[3].x;
        if (time < start) return s.p[0].y;
        if (time > end) continue;
        if (!(end > start)) return s.p[0].y;
        bezier_segment piece = s;
        // Halving stops once flat or after the precision of real32 runs out.
        for (int depth = 0; depth < 64 && bezier_flatness(&piece) > 0.001f; depth++) {
            bezier_segment left, right;
            bezier_split_half(&piece, &left, &right);
            piece = time <= left.p[3].x ? left : right;
        }
        // The piece is now nearly straight, so the share of its time range serves as the curve
        // parameter.
        const float from = piece.p[0].x, to = piece.p[3].x;
        const float u = to != from ? (time - from) / (to - from) : 0.0f;
        return bezier_point(&piece, u).y;
    }
    return segments[count - 1].p[3].y;
}

// True only when all components have a curve; one missing fit sends the whole track back to its
// keys.
bool vec3_track_has_curves(const vec3_track *track)
{
    for (const curve_channel &c : track->curves)
        if (c.segments.empty()) return false;
    return true;
}

bool quat_track_has_curves(const quat_track *track)
{
    for (const curve_channel &c : track->curves)
        if (c.segments.empty()) return false;
    return true;
}

namespace
{

// Each component from its curve.
template <typename Track>
void motion_eval_curves(const Track *track, float time, float *out)
{
    int i = 0;
    for (const curve_channel &c : track->curves)
        out[i++] = curve_channel_eval(time, c.segments.data(), int32_t(c.segments.size()));
}

} // namespace

void keyframe_eval_vec3(const vec3_track *track, vec3 *out, float time, uint32_t flags)
{
    // Curves take precedence over keys, and flags are not consulted then: a fitted track holds its
    // end value even with MOTION_LOOP.
    if (vec3_track_has_curves(track)) {
        float v[3];
        motion_eval_curves(track, time, v);
        *out = {v[0], v[1], v[2]};
        return;
    }
    const auto &keys = track->keys;
    if (keys.empty()) {
        *out = {0, 0, 0};
        return;
    }
    size_t mid, next;
    float u;
    if (!motion_key_span(keys, time, flags, &mid, &next, &u)) {
        *out = {keys[mid].x, keys[mid].y, keys[mid].z};
        return;
    }
    const position_key &a = keys[mid], &b = keys[next];
    *out = {a.x + u * (b.x - a.x), a.y + u * (b.y - a.y), a.z + u * (b.z - a.z)};
}

void keyframe_eval_quat(const quat_track *track, quaternion *out, float time, uint32_t flags)
{
    if (quat_track_has_curves(track)) {
        float v[4];
        motion_eval_curves(track, time, v);
        *out = {v[0], v[1], v[2], v[3]};
        // The four components were fitted independently, so their values together need not have
        // unit length.
        quat_normalize(out);
        return;
    }
    const auto &keys = track->keys;
    // A track without keys gives no rotation, as an empty position track gives no offset, so a
    // channel without tracks stays at its base.
    if (keys.empty()) {
        *out = {0, 0, 0, 1};
        return;
    }
    size_t mid, next;
    float u;
    if (!motion_key_span(keys, time, flags, &mid, &next, &u)) {
        *out = {keys[mid].x, keys[mid].y, keys[mid].z, keys[mid].w};
        return;
    }
    const quaternion a = {keys[mid].x, keys[mid].y, keys[mid].z, keys[mid].w};
    const quaternion b = {keys[next].x, keys[next].y, keys[next].z, keys[next].w};
    *out = quat_slerp(&a, &b, u);
}

void motion_channel_init(motion_channel *channel)
{
    *channel = motion_channel{};
    // A parent_name of -1 is what motion_link_bones takes as a root. The rotation needs its w of
    // 1, because the zeros of the default value are not a rotation.
    channel->name = channel->parent_name = -1;
    channel->base_rotation = {0, 0, 0, 1};
    mat4_identity(&channel->bind);
    mat4_identity(&channel->world);
}

// --- motions ---

motion *motion_alloc()
{
    motion *m = new (std::nothrow) motion{};
    if (!m) return nullptr;
    m->name = -1;
    m->kind = MOTION_KIND_NONE;
    m->time = -1.0f;
    motion_live.insert(m);
    return m;
}

void motion_free(motion *m)
{
    // The motion cache is not touched here, so a cached motion must be released through
    // motion_cache_clear, or its entry would point at freed memory.
    if (!m) return;
    motion_live.erase(m);
    delete m;
}

bool motion_is_live(const motion *m)
{
    return m && motion_live.count(m) != 0;
}

void motion_add_channel(motion *m, const motion_channel *channel)
{
    if (!m || !channel) return;
    m->channels.push_back(*channel);
    const int32_t index = int32_t(m->channels.size() - 1);
    // emplace keeps an existing entry, so with duplicate names the first channel is the one
    // lookups and parent links find.
    m->channel_index.emplace(channel->name, index);
    // The array may have moved: links are made again by motion_link_bones.
    m->first_root = nullptr;
}

motion_channel *motion_find_channel(motion *m, int32_t name)
{
    if (!m) return nullptr;
    auto it = m->channel_index.find(name);
    return it == m->channel_index.end() ? nullptr : &m->channels[size_t(it->second)];
}

void motion_link_bones(motion *m)
{
    if (!m) return;
    m->first_root = nullptr;
    // The links are cleared in a pass of their own, because the next loop may attach children to a
    // channel it has not reached yet.
    for (motion_channel &c : m->channels) c.next_sibling = c.parent = c.first_child = nullptr;
    for (motion_channel &c : m->channels) {
        if (c.parent_name == -1) {
            if (!m->first_root) {
                m->first_root = &c;
            } else {
                // Later roots go in right after the first one, which stays in front: roots A, B, C
                // are linked as A, C, B. motion_rotate_root relies on the first root in the array
                // being first_root.
                c.next_sibling = m->first_root->next_sibling;
                m->first_root->next_sibling = &c;
            }
            continue;
        }
        motion_channel *parent = motion_find_channel(m, c.parent_name);
        // A channel named as its own parent would be its own child.
        if (!parent || parent == &c) continue;
        // Channels whose parent is not found are left out of the tree: the walks never reach them
        // and their matrices stay as they were.
        c.next_sibling = parent->first_child;
        parent->first_child = &c;
        c.parent = parent;
    }
}

void motion_compute_bind_pose(motion *m)
{
    if (!m || !motion_kind_evaluates(m->kind)) return;
    const int32_t kind = m->kind;
    motion_walk(m, [&](motion_channel *c, const mat4 *parent) -> const mat4 * {
        // ON_BASE rests at its base transform alone. The other kinds rest where their tracks are
        // at time 0, which is the first key if the track starts later.
        mat4 local = kind == MOTION_KIND_ON_BASE ? motion_matrix(&c->base_rotation, &c->base_position)
                                                 : motion_local(kind, c, 0, 0);
        c->bind = parent ? motion_product(*parent, local) : local;
        return &c->bind;
    });
}

void motion_evaluate(motion *m, float time, uint32_t flags)
{
    if (!m) return;
    // The time is kept for motion_blend, which samples both motions again at their stored times.
    // It is set even when the kind has nothing to evaluate.
    m->time = time;
    if (!motion_kind_evaluates(m->kind)) return;
    const int32_t kind = m->kind;
    motion_walk(m, [&](motion_channel *c, const mat4 *parent) -> const mat4 * {
        const mat4 local = motion_local(kind, c, time, flags);
        c->world = parent ? motion_product(*parent, local) : local;
        return &c->world;
    });
}

void motion_blend(motion *a, motion *b, float wa, float wb)
{
    if (!a || !b || a->kind != MOTION_KIND_ADDED) return;
    const float sum = wa + wb;
    // Only the ratio counts: weights 1 and 3 give 0.75 of b. Weights with a zero or non-finite sum
    // leave a unchanged by b.
    const float w = sum != 0 && std::isfinite(sum) ? wb / sum : 0.0f;
    // Overwrites a's world matrices and leaves b alone, so both motions must have been evaluated
    // first and a later motion_evaluate of a discards the blend. Channels that b lacks keep a's
    // pose, but still follow their blended parents.
    motion_walk(a, [&](motion_channel *c, const mat4 *parent) -> const mat4 * {
        vec3 p;
        quaternion q;
        motion_added_pose(c, a->time, &p, &q);
        if (const motion_channel *other = motion_find_channel(b, c->name)) {
            vec3 pb;
            quaternion qb;
            motion_added_pose(other, b->time, &pb, &qb);
            p = {p.x + w * (pb.x - p.x), p.y + w * (pb.y - p.y), p.z + w * (pb.z - p.z)};
            q = quat_slerp(&q, &qb, w);
        }
        const mat4 local = motion_matrix(&q, &p);
        c->world = parent ? motion_product(*parent, local) : local;
        return &c->world;
    });
}

int mesh_skin(const mesh_set *source, motion *bind, mesh_set *copy, motion *pose, const mat4 *s,
              bool tangents, bool binormals)
{
    if (!source || !copy || source->groups.size() != copy->groups.size()) return -1;
    const size_t bone_count = source->bone_names.size();
    if (motion_bone_scratch.size() < bone_count) motion_bone_scratch.resize(bone_count);
    mat4 zero{};
    // The scratch still holds the matrices of the previous mesh. A bone that finds no channel in
    // the pose motion stays at zero and adds only its weight to the average.
    for (size_t i = 0; i < bone_count; i++) motion_bone_scratch[i] = zero;
    mat4 pre;
    if (s)
        pre = *s;
    else
        mat4_identity(&pre);
    if (bind && pose) {
        for (size_t i = 0; i < bone_count; i++) {
            const motion_channel *r = motion_find_channel(bind, source->bone_names[i]);
            if (!r) {
                // A bone the bind motion lacks has no rest pose to undo: its
                // vertices follow the pose motion's bone of that name, if any.
                const motion_channel *p = motion_find_channel(pose, source->bone_names[i]);
                if (p) motion_bone_scratch[i] = motion_product(p->world, pre);
                continue;
            }
            const motion_channel *p = motion_pose_channel(pose, r);
            if (!p) continue;
            const mat4 inverse = motion_rigid_inverse(&r->bind);
            // Read from right to left: the inverse bind takes the vertex into the bone's own
            // space, pre is applied there, and the pose's world matrix puts it in place. With pre
            // as identity and the pose equal to the bind pose, the vertex stays where it was.
            motion_bone_scratch[i] = motion_product(motion_product(p->world, pre), inverse);
        }
    }
    // A motion whose channels were added but not linked has no first_root and counts as no pose.
    const bool posed = pose && pose->first_root && motion_kind_evaluates(pose->kind);
    for (size_t gi = 0; gi < source->groups.size(); gi++) {
        const mesh_group *g = source->groups[gi];
        mesh_group *c = copy->groups[gi];
        if (g->vertex_format != c->vertex_format || g->vertex_count != c->vertex_count) return -1;
        if (!posed) {
            // The copy owns its vertex array only while the pointer differs from the source's.
            // Without a pose it goes back to sharing, and freeing without this test would destroy
            // the shared set's vertices.
            if (c->vertices != g->vertices) {
                free(c->vertices);
                c->vertices = g->vertices;
            }
            continue;
        }
        if (g->vertex_format != VERTEX_FORMAT_MESH || g->vertex_count <= 0 || !g->vertices) continue;
        if (c->vertices == g->vertices) {
            void *own = malloc(size_t(g->vertex_count) * sizeof(mesh_vertex));
            // If memory runs out, the group goes on sharing the source vertices and shows the rest
            // shape.
            if (!own) continue;
            c->vertices = own;
        }
        const auto *src = static_cast<const mesh_vertex *>(g->vertices);
        auto *dst = static_cast<mesh_vertex *>(c->vertices);
        const auto *chains = static_cast<weight_node *const *>(g->weight_chains);
        // Always skins from the source vertices, never from the last result, so errors do not
        // build up from frame to frame; this also fills a newly allocated array.
        for (int32_t v = 0; v < g->vertex_count; v++)
            motion_skin_vertex(&src[v], &dst[v], chains ? chains[v] : nullptr, motion_bone_scratch.data(),
                               bone_count, tangents, binormals);
    }
    return 0;
}

void motion_fit_curves(motion *m)
{
    if (!m) return;
    for (motion_channel &c : m->channels) {
        auto vec3_eval = [](const vec3_track *t, float time, float *v) {
            vec3 out;
            // The stand-alone track carries only keys, so the evaluator interpolates those and not
            // curves from an earlier fit.
            vec3_track plain;
            plain.keys = t->keys;
            keyframe_eval_vec3(&plain, &out, time, 0);
            v[0] = out.x;
            v[1] = out.y;
            v[2] = out.z;
        };
        auto quat_eval = [](const quat_track *t, float time, float *v) {
            quaternion out;
            quat_track plain;
            plain.keys = t->keys;
            keyframe_eval_quat(&plain, &out, time, 0);
            v[0] = out.x;
            v[1] = out.y;
            v[2] = out.z;
            v[3] = out.w;
        };
        // Rotations are sampled twice as densely as positions and scales: over 10 frames that is
        // 81 samples against 41, before the cap.
        motion_fit_track(&c.position, 3, 4, vec3_eval);
        motion_fit_track(&c.rotation, 4, 8, quat_eval);
        motion_fit_track(&c.scale, 3, 4, vec3_eval);
    }
}

motion *motion_clone(const motion *source)
{
    if (!source) return nullptr;
    motion *m = motion_alloc();
    if (!m) return nullptr;
    // Only the base values and keys are copied. Links would point into the source's channels and
    // are made again below, and fitted curves are left behind, so the clone evaluates from its
    // keys.
    for (const motion_channel &s : source->channels) {
        motion_channel c;
        motion_channel_init(&c);
        c.name = s.name;
        c.parent_name = s.parent_name;
        c.base_position = s.base_position;
        c.base_rotation = s.base_rotation;
        c.base_scale = s.base_scale;
        c.position.keys = s.position.keys;
        c.rotation.keys = s.rotation.keys;
        c.scale.keys = s.scale.keys;
        motion_add_channel(m, &c);
    }
    // The clone has no name and is not put in the cache, so the caller owns it and releases it
    // with motion_free.
    m->name = -1;
    m->kind = source->kind;
    m->end_time = source->end_time;
    motion_link_bones(m);
    motion_compute_bind_pose(m);
    motion_evaluate(m, source->time, 0);
    return m;
}

void motion_rotate_root(motion *m, const quaternion *q)
{
    if (!m || !q) return;
    // first_root is null after channels were added, so the tree is linked before the root is
    // looked up.
    if (!m->first_root) motion_link_bones(m);
    if (motion_channel *r = m->first_root) {
        for (position_key &k : r->position.keys) {
            vec3 v = {k.x, k.y, k.z};
            quat_rotate_vector(q, &v);
            k.x = v.x;
            k.y = v.y;
            k.z = v.z;
        }
        // For the ADDED kind, turning the base position and the position keys alike turns their
        // sum, and putting q in front of the base rotation turns the whole product, so the
        // rotation keys can stay as they are.
        quat_rotate_vector(q, &r->base_position);
        r->base_rotation = motion_quat_after(q, &r->base_rotation);
    }
    motion_link_bones(m);
    motion_compute_bind_pose(m);
    motion_evaluate(m, 0, 0);
}

// --- cache ---

void motion_cache_insert(motion *m)
{
    // Takes over ownership. The name must be set beforehand, as it is the key; motion_load looks
    // the name up first and so does not replace an entry.
    if (m) motion_cache[m->name] = m;
}

motion *motion_cache_find(int32_t name)
{
    auto it = motion_cache.find(name);
    return it == motion_cache.end() ? nullptr : it->second;
}

void motion_cache_clear()
{
    // Pointers handed out by motion_load are dead after this. Failed names are forgotten too, so
    // those files are tried again.
    for (auto &entry : motion_cache) motion_free(entry.second);
    motion_cache.clear();
    motion_failed_names.clear();
}

void motion_load_forget_failure(int32_t name)
{
    motion_failed_names.erase(name);
}

motion *motion_load(const char16_t *file_name)
{
    if (!file_name || !file_name[0]) return nullptr;
    wstring *text = wstring_from_wide(file_name);
    const int32_t atom = text ? atom_intern(text) : -1;
    wstring_free(text);
    if (atom < 0) return nullptr;
    // Both lookups come before any file access, which makes repeated calls for the same name
    // cheap.
    if (motion *cached = motion_cache_find(atom)) return cached;
    if (motion_failed_names.count(atom)) return nullptr;
    const char16_t *dot = motion_extension(file_name);
    motion *m = nullptr;
    if (dot && (motion_ext_is(dot, ".jw3") || motion_ext_is(dot, ".j3d")))
        m = motion_read_j3d(file_name);
    else if (dot && motion_ext_is(dot, ".tsm"))
        m = motion_read_tsm(file_name);
    else if (dot && motion_ext_is(dot, ".htr"))
        m = motion_read_htr(file_name);
    // An unknown or absent extension ends here as well, as no reader was tried.
    if (!m) {
        // Remembered, so a model naming a bad file does not read and report
        // it again on every frame.
        motion_failed_names.insert(atom);
        error_message("Unable to load motion \"%ls\"", file_name);
        return nullptr;
    }
    m->name = atom;
    // The order matters: the bind pose and the evaluation walk the links, and the motion enters
    // the cache only once its matrices are filled for time 0.
    motion_link_bones(m);
    motion_compute_bind_pose(m);
    motion_evaluate(m, 0, 0);
    motion_cache_insert(m);
    return m;
}

int save_motion(motion *m, const char16_t *file_name, float quality)
{
    if (!m || !file_name || !file_name[0]) return -1;
    const char16_t *dot = motion_extension(file_name);
    if (!dot) return -1;
    // Only these two formats can be written, and quality matters only to the first; the .jw3 and
    // .j3d names that motion_load reads give -1 here.
    if (motion_ext_is(dot, ".tsm")) return motion_write_tsm(m, file_name, quality);
    if (motion_ext_is(dot, ".htr")) return motion_write_htr(m, file_name);
    return -1;
}
