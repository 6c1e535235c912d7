// Point and cubic-curve helpers of the path and shape code.
#include "scene/bezier.h"

// Leaves out the square root, so compare the result with a squared limit.
float vec2_distance_squared(const vec2 *a, const vec2 *b)
{
    float dx = a->x - b->x, dy = a->y - b->y;
    return dx * dx + dy * dy;
}

float vec3_distance_squared(const vec3 *a, const vec3 *b)
{
    float dx = a->x - b->x, dy = a->y - b->y, dz = a->z - b->z;
    return dx * dx + dy * dy + dz * dz;
}

vec2 vec2_sub(const vec2 *a, const vec2 *b)
{
    return {b->x - a->x, b->y - a->y};
}

vec2 vec2_midpoint(const vec2 *a, const vec2 *b)
{
    return {a->x + (b->x - a->x) * 0.5f, a->y + (b->y - a->y) * 0.5f};
}

vec3 vec3_midpoint(const vec3 *a, const vec3 *b)
{
    return {a->x + (b->x - a->x) * 0.5f, a->y + (b->y - a->y) * 0.5f, a->z + (b->z - a->z) * 0.5f};
}

// For a = (1, 0) and b = (0, 1) d is 0 * 0 - 1 * 1 = -1, so the result is -1: the sign is opposite
// to that of the usual cross product a x b.
int vec2_turn_sign(const vec2 *a, const vec2 *b)
{
    float d = b->x * a->y - b->y * a->x;
    if (d > 0) return 1;
    if (d < 0) return -1;
    // From here on d is 0. Two zero vectors give 1, a zero b alone gives -1, and only non-zero
    // parallel vectors give 0.
    if (a->x == 0 && a->y == 0) return 1;
    return b->x != 0 || b->y != 0 ? 0 : -1;
}

// Also true for a zero b with a non-zero a, since the turn sign is -1 there.
bool vec2_cross_positive(const vec2 *a, const vec2 *b)
{
    return vec2_turn_sign(a, b) < 0;
}

// The exact complement, so parallel vectors and a zero a land here.
bool vec2_cross_not_positive(const vec2 *a, const vec2 *b)
{
    return !vec2_cross_positive(a, b);
}

// Squared distance from p to the segment a-b over N coordinates.
template <int N>
static float bezier_segment_distance(const float *a, const float *p, const float *b)
{
    // Projects p onto the line through a and b. With a = (0, 0), b = (4, 0), p = (1, 2), dot is 4
    // and len2 is 16, so t = 0.25, the nearest point is (1, 0) and the result is 4.
    float ab[N], ap[N], dot = 0, len2 = 0;
    for (int i = 0; i < N; i++) {
        ab[i] = b[i] - a[i];
        ap[i] = p[i] - a[i];
        dot += ab[i] * ap[i];
        len2 += ab[i] * ab[i];
    }
    auto dist2 = [&](const float *q, float t) {
        float s = 0;
        for (int i = 0; i < N; i++) {
            float d = p[i] - (q[i] + t * ab[i]);
            s += d * d;
        }
        return s;
    };
    // Must come before the division: a segment of no length would divide by zero.
    if (len2 == 0) return dist2(a, 0);
    float t = dot / len2;
    if (t <= 0) return dist2(a, 0);
    // Measures from b itself with t = 0, so the end point is used without rounding.
    if (t >= 1) return dist2(b, 0);
    return dist2(a, t);
}

float point_segment_distance_squared_2d(const vec2 *a, const vec2 *p, const vec2 *b)
{
    // The points are read as arrays of consecutive floats starting at x, so the coordinates must
    // stay adjacent and in order.
    return bezier_segment_distance<2>(&a->x, &p->x, &b->x);
}

float point_segment_distance_squared_3d(const vec3 *a, const vec3 *p, const vec3 *b)
{
    return bezier_segment_distance<3>(&a->x, &p->x, &b->x);
}

void bezier3_set(bezier3 *c, const vec3 *start, const vec3 *control1, const vec3 *control2, const vec3 *end)
{
    c->p[0] = *start;
    c->p[1] = *control1;
    c->p[2] = *control2;
    c->p[3] = *end;
}

void bezier3_clear(bezier3 *c)
{
    *c = bezier3{};
}

// The four weights add up to 1; t = 0 gives the start point and t = 1 the end point.
vec2 bezier_point(const bezier_segment *c, float t)
{
    float s = 1 - t;
    float b0 = s * s * s, b1 = 3 * t * s * s, b2 = 3 * t * t * s, b3 = t * t * t;
    return {b0 * c->p[0].x + b1 * c->p[1].x + b2 * c->p[2].x + b3 * c->p[3].x,
            b0 * c->p[0].y + b1 * c->p[1].y + b2 * c->p[2].y + b3 * c->p[3].y};
}

// De Casteljau at one half; the inputs are copied first so the halves may
// overwrite the source.
template <typename Seg, typename Mid>
static void bezier_halve(const Seg *c, Seg *left, Seg *right, Mid mid)
{
    const auto *p = c->p;
    // For x values 0, 0, 4, 4 the midpoints are 0, 2, 4, then 1, 3, then 2: the left half becomes
    // 0, 0, 1, 2 and the right half 2, 3, 4, 4. Both share the middle point exactly, so no gap
    // opens.
    auto m01 = mid(&p[0], &p[1]), m12 = mid(&p[1], &p[2]), m23 = mid(&p[2], &p[3]);
    auto m012 = mid(&m01, &m12), m123 = mid(&m12, &m23);
    auto m0123 = mid(&m012, &m123);
    auto p0 = p[0], p3 = p[3]; // read before the halves overwrite c
    left->p[0] = p0;
    left->p[1] = m01;
    left->p[2] = m012;
    left->p[3] = m0123;
    right->p[0] = m0123;
    right->p[1] = m123;
    right->p[2] = m23;
    right->p[3] = p3;
}

void bezier_split_half(const bezier_segment *c, bezier_segment *left, bezier_segment *right)
{
    bezier_segment copy = *c;
    bezier_halve(&copy, left, right, vec2_midpoint);
}

void bezier3_split_half(const bezier3 *c, bezier3 *left, bezier3 *right)
{
    bezier3 copy = *c;
    bezier_halve(&copy, left, right, vec3_midpoint);
}

// Distances are to the chord as a segment, so a control point lying beyond an end still counts.
// Chord (0, 0) to (4, 0) with controls (1, 1) and (3, 2) gives 1 and 4, hence 4.
float bezier_flatness(const bezier_segment *c)
{
    float d1 = point_segment_distance_squared_2d(&c->p[0], &c->p[1], &c->p[3]);
    float d2 = point_segment_distance_squared_2d(&c->p[0], &c->p[2], &c->p[3]);
    return d1 > d2 ? d1 : d2;
}

float bezier3_flatness(const bezier3 *c)
{
    float d1 = point_segment_distance_squared_3d(&c->p[0], &c->p[1], &c->p[3]);
    float d2 = point_segment_distance_squared_3d(&c->p[0], &c->p[2], &c->p[3]);
    return d1 > d2 ? d1 : d2;
}
