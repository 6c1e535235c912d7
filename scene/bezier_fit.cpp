// Least-squares bezier fitting, one template for 2D and 3D points.
#include "scene/bezier_fit.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

// Plain float arrays with the size of vec2 and vec3, as asserted near the end, so points and
// segments can be copied bytewise between the two forms.
template <int N>
using point = std::array<float, N>;
template <int N>
using cubic = std::array<point<N>, 4>;

template <int N>
point<N> pt_sub(const point<N> &a, const point<N> &b)
{
    point<N> r;
    for (int i = 0; i < N; i++) r[i] = a[i] - b[i];
    return r;
}

template <int N>
point<N> pt_add(const point<N> &a, const point<N> &b)
{
    point<N> r;
    for (int i = 0; i < N; i++) r[i] = a[i] + b[i];
    return r;
}

template <int N>
point<N> pt_scale(const point<N> &a, float s)
{
    point<N> r;
    for (int i = 0; i < N; i++) r[i] = a[i] * s;
    return r;
}

template <int N>
float pt_dot(const point<N> &a, const point<N> &b)
{
    float s = 0;
    for (int i = 0; i < N; i++) s += a[i] * b[i];
    return s;
}

template <int N>
float pt_length(const point<N> &a)
{
    return std::sqrt(pt_dot<N>(a, a));
}

template <int N>
float pt_distance(const point<N> &a, const point<N> &b)
{
    return pt_length<N>(pt_sub<N>(a, b));
}

// An all-zero tangent is the mark for "no direction given", and this is the test for it.
template <int N>
bool pt_is_zero(const point<N> &a)
{
    for (int i = 0; i < N; i++)
        if (a[i] != 0) return false;
    return true;
}

// The unit vector of a; the zero vector stays zero (unconstrained).
template <int N>
point<N> pt_unit(const point<N> &a)
{
    float len = pt_length<N>(a);
    // An infinite or NaN length also gives the zero vector, so such a direction is treated as
    // unconstrained and does not spread into the fit.
    if (len == 0 || !std::isfinite(len)) return point<N>{};
    return pt_scale<N>(a, 1 / len);
}

// Bernstein weights of degree 0 to 3 (binomials 1; 1 1; 1 2 1; 1 3 3 1).
template <int N>
point<N> bezier_eval(int degree, const point<N> *c, float t)
{
    static const float binomial[4][4] = {{1}, {1, 1}, {1, 2, 1}, {1, 3, 3, 1}};
    point<N> r{};
    float s = 1 - t;
    for (int k = 0; k <= degree; k++) {
        // The weight is binomial * t^k * s^(degree - k); degree 2 at t = 0.5 gives 0.25, 0.5,
        // 0.25.
        float w = binomial[degree][k];
        for (int j = 0; j < k; j++) w *= t;
        for (int j = k; j < degree; j++) w *= s;
        for (int i = 0; i < N; i++) r[i] += w * c[k][i];
    }
    return r;
}

struct weights {
    float b0, b1, b2, b3;
};

// The cubic weights at u. They add up to 1, and at u = 0 or 1 only the matching end point has any
// weight.
weights bernstein(float u)
{
    float s = 1 - u;
    return {s * s * s, 3 * u * s * s, 3 * u * u * s, u * u * u};
}

// The working state of one fit: n points d, a parameter u for each, and the current cubic b. d and
// u are borrowed and must outlive the run; b has no useful value until generate has filled it.
template <int N>
struct fit_run {
    const point<N> *d;
    int n;
    float *u;
    cubic<N> b;
};

template <int N>
point<N> end_tangent_start(const fit_run<N> &r)
{
    return pt_unit<N>(pt_sub<N>(r.d[1], r.d[0]));
}

// Points from the last point back into the run, as every end tangent here does, so the inner
// control point is the end plus a positive length times the tangent.
template <int N>
point<N> end_tangent_end(const fit_run<N> &r)
{
    return pt_unit<N>(pt_sub<N>(r.d[r.n - 2], r.d[r.n - 1]));
}

// Tangent at an inner point k, pointing backwards along the run.
template <int N>
point<N> split_tangent(const point<N> *d, int k)
{
    // The neighbours coincide when the run doubles back, and their difference gives no direction.
    // In 2D the fallback is the perpendicular of the incoming step: (0, 0), (2, 0), (0, 0) gives
    // (0, 1).
    if (d[k - 1] != d[k + 1]) return pt_unit<N>(pt_sub<N>(d[k - 1], d[k + 1]));
    point<N> t{};
    t[0] = d[k - 1][1] - d[k][1];
    t[1] = d[k][0] - d[k - 1][0];
    if (N == 3) t[N - 1] = d[k][N - 1] - d[k - 1][N - 1];
    return pt_unit<N>(t);
}

// With the ends fixed and the inner points held on the tangents, only two lengths are unknown:
// b[1] = b[0] + l1 * t1 and b[2] = b[3] + l2 * t2. Summing over the points builds the 2 by 2
// least-squares equations for l1 and l2.
template <int N>
void estimate_lengths(fit_run<N> &r, const point<N> &t1, const point<N> &t2)
{
    r.b[0] = r.d[0];
    r.b[3] = r.d[r.n - 1];
    float c00 = 0, c01 = 0, c11 = 0, x0 = 0, x1 = 0;
    for (int i = 0; i < r.n; i++) {
        weights w = bernstein(r.u[i]);
        point<N> a1 = pt_scale<N>(t1, w.b1), a2 = pt_scale<N>(t2, w.b2);
        // What remains of the point once the ends have taken the inner weights too; the two
        // tangent terms have to explain the rest.
        point<N> s =
            pt_sub<N>(r.d[i], pt_add<N>(pt_scale<N>(r.b[0], w.b0 + w.b1), pt_scale<N>(r.b[3], w.b2 + w.b3)));
        c00 += pt_dot<N>(a1, a1);
        c01 += pt_dot<N>(a1, a2);
        c11 += pt_dot<N>(a2, a2);
        x0 += pt_dot<N>(a1, s);
        x1 += pt_dot<N>(a2, s);
    }
    // Cramer's rule. If the determinant is zero the two lengths cannot be told apart, so one
    // common length is taken from whichever equation has a usable sum.
    float det = c00 * c11 - c01 * c01, l1 = 0, l2 = 0;
    if (det != 0) {
        l1 = (x0 * c11 - c01 * x1) / det;
        l2 = (c00 * x1 - c01 * x0) / det;
    } else if (c00 + c01 != 0) {
        l1 = l2 = x0 / (c00 + c01);
    } else if (c01 + c11 != 0) {
        l1 = l2 = x1 / (c01 + c11);
    }
    // A tiny or negative length would put a control point on its end or behind it. Both lengths
    // then become a third of the chord: ends 3 apart give 1 each.
    if (l1 < 1e-6f || l2 < 1e-6f) l1 = l2 = pt_distance<N>(r.d[r.n - 1], r.d[0]) / 3;
    r.b[1] = pt_add<N>(r.b[0], pt_scale<N>(t1, l1));
    r.b[2] = pt_add<N>(r.b[3], pt_scale<N>(t2, l2));
}

// Least-squares estimate of the inner control point e (1 or 2) with the
// other three fixed.
template <int N>
void estimate_inner_point(fit_run<N> &r, int e)
{
    // The other inner point: 2 for e = 1 and 1 for e = 2.
    int o = 3 - e;
    point<N> num{};
    float den = 0;
    for (int i = 0; i < r.n; i++) {
        weights w = bernstein(r.u[i]);
        float we = e == 1 ? w.b1 : w.b2, wo = e == 1 ? w.b2 : w.b1;
        point<N> v = pt_sub<N>(pt_add<N>(pt_add<N>(pt_scale<N>(r.b[0], w.b0), pt_scale<N>(r.b[o], wo)),
                                         pt_scale<N>(r.b[3], w.b3)),
                               r.d[i]);
        num = pt_add<N>(num, pt_scale<N>(v, we));
        // num sums the weighted curve-minus-point differences, so den is summed negative as well;
        // the quotient then has the right sign.
        den -= we * we;
    }
    // With no weight on the point, it goes a third of the way along the chord from its nearer end:
    // (2 * b[0] + b[3]) / 3 for e = 1.
    if (den != 0)
        r.b[e] = pt_scale<N>(num, 1 / den);
    else
        r.b[e] =
            pt_scale<N>(pt_add<N>(pt_scale<N>(r.b[0], float(o)), pt_scale<N>(r.b[3], float(e))), 1.0f / 3);
}

// Fits b to the present parameters. A zero tangent is first replaced by the direction between the
// two outermost points. For a free start that is only a first guess: b[1] is then solved without
// the tangent constraint, and the lengths are estimated once more. Expects at least two points.
template <int N>
void generate(fit_run<N> &r, point<N> t1, point<N> t2)
{
    bool free_start = pt_is_zero<N>(t1);
    if (free_start) t1 = end_tangent_start<N>(r);
    if (pt_is_zero<N>(t2)) t2 = end_tangent_end<N>(r);
    estimate_lengths<N>(r, t1, t2);
    if (!free_start) return;
    estimate_inner_point<N>(r, 1);
    bool all_differ = true;
    for (int i = 0; i < N; i++) all_differ = all_differ && r.b[1][i] != r.b[0][i];
    if (all_differ) t1 = pt_unit<N>(pt_sub<N>(r.b[1], r.b[0]));
    estimate_lengths<N>(r, t1, t2);
}

// One Newton step towards the parameter where the curve is closest to d, that is, where the
// difference is at right angles to the curve's direction. Returns a value in 0..1 when u is in
// that range.
template <int N>
float newton_step(const cubic<N> &b, const point<N> &d, float u)
{
    point<N> q1[3], q2[2];
    // Control points of the first derivative, then of the second, so bezier_eval can evaluate them
    // at degree 2 and 1.
    for (int j = 0; j < 3; j++) q1[j] = pt_scale<N>(pt_sub<N>(b[j + 1], b[j]), 3);
    for (int j = 0; j < 2; j++) q2[j] = pt_scale<N>(pt_sub<N>(q1[j + 1], q1[j]), 2);
    point<N> p = bezier_eval<N>(3, b.data(), u), p1 = bezier_eval<N>(2, q1, u), p2 = bezier_eval<N>(1, q2, u);
    point<N> diff = pt_sub<N>(p, d);
    float num = pt_dot<N>(diff, p1), den = pt_dot<N>(p1, p1) + pt_dot<N>(diff, p2);
    float v;
    // Newton's formula leads to a minimum only for a positive denominator. Otherwise take a small
    // step against the slope: from u = 0.5 to 0.48 for a positive num, or to 0.521 for a negative
    // one.
    if (den > 0)
        v = u - num / den;
    else if (num > 0)
        v = 0.98f * u - 0.01f;
    else if (num < 0)
        v = 0.98f * u + 0.031f;
    else
        v = u;
    if (!std::isfinite(v))
        v = u;
    else
        v = v < 0 ? 0 : v > 1 ? 1 : v;
    // Never move to a worse parameter: pull back towards u.
    float before = pt_dot<N>(diff, diff);
    for (float p8 = 0.125f;;) {
        point<N> e = pt_sub<N>(bezier_eval<N>(3, b.data(), v), d);
        if (!(pt_dot<N>(e, e) > before)) break;
        if (p8 > 1) {
            v = u;
            break;
        }
        // The share of u grows by an eighth each round. From u = 0.4 and v = 0.8 the first tries
        // are 0.75 and 0.6625; once the share has passed 1 the loop settles on u.
        v = (1 - p8) * v + p8 * u;
        p8 += 0.125f;
    }
    return v;
}

template <int N>
void reparameterize(fit_run<N> &r)
{
    // The first and last parameters stay 0 and 1, which ties the curve to the end points of the
    // run.
    for (int i = 1; i < r.n - 1; i++) r.u[i] = newton_step<N>(r.b, r.d[i], r.u[i]);
}

// The worst error over the tolerance (positive), or minus the worst hook
// ratio when a hook outweighs it; split receives where to cut.
template <int N>
float max_error_ratio(const fit_run<N> &r, float error, int *split)
{
    // error is a squared distance, so its root is the tolerance; the small addition keeps tol
    // above zero for error 0. With error 0.25, a worst squared distance of 1 gives a ratio of
    // about 2.
    float tol = std::sqrt(error + 1e-9f);
    float worst = 0, worst_hook = 0;
    int at = r.n / 2, hook_at = 0;
    point<N> prev = r.b[0];
    for (int i = 1; i < r.n; i++) {
        point<N> c = bezier_eval<N>(3, r.b.data(), r.u[i]);
        point<N> e = pt_sub<N>(c, r.d[i]);
        float e2 = pt_dot<N>(e, e);
        if (e2 > worst) {
            worst = e2;
            at = i;
        }
        // Errors at the points miss a loop between two of them. The curve at the middle parameter
        // is therefore compared with the middle of the span's chord, and a bulge of at least tol
        // is weighed against the chord length.
        float mid = (r.u[i - 1] + r.u[i]) / 2;
        float bulge =
            pt_distance<N>(pt_scale<N>(pt_add<N>(prev, c), 0.5f), bezier_eval<N>(3, r.b.data(), mid));
        float h = bulge < tol ? 0 : bulge / (pt_distance<N>(prev, c) + tol);
        if (h > worst_hook) {
            worst_hook = h;
            hook_at = i;
        }
        prev = c;
    }
    float ratio = std::sqrt(worst) / tol;
    // The sign tells the caller which kind of fault was worse. On a tie the distance wins, so a
    // result of 0 is a perfect fit and not a hook.
    if (ratio >= worst_hook) {
        *split = at;
        return ratio;
    }
    *split = hook_at - 1;
    return -worst_hook;
}

// The index counts whole cubics from out, which is a byte pointer so that one template serves both
// segment types.
template <int N>
void store(unsigned char *out, int index, const cubic<N> &b)
{
    std::memcpy(out + size_t(index) * sizeof(cubic<N>), b.data(), sizeof(cubic<N>));
}

// Fits one cubic and, if that is not close enough, cuts the run and fits both parts. Returns the
// number of cubics written, at most limit, or -1. After -1, out may already hold cubics of the
// first part. Zero tangents leave the ends free.
template <int N>
int fit_full(unsigned char *out, const point<N> *d, int n, point<N> t1, point<N> t2, float error, int limit)
{
    for (;;) {
        if (!out || !d || n < 1 || limit <= 0 || !(error >= 0)) return -1;
        if (n < 2) return 0;
        if (n == 2) {
            cubic<N> b;
            b[0] = d[0];
            b[3] = d[1];
            float s = pt_distance<N>(d[1], d[0]) / 3;
            // Infinite coordinates can make the distance NaN; the inner points then simply sit on
            // the ends.
            if (std::isnan(s)) {
                b[1] = b[0];
                b[2] = b[3];
            } else {
                b[1] = pt_is_zero<N>(t1) ? pt_scale<N>(pt_add<N>(pt_scale<N>(b[0], 2), b[3]), 1.0f / 3)
                                         : pt_add<N>(b[0], pt_scale<N>(t1, s));
                b[2] = pt_is_zero<N>(t2) ? pt_scale<N>(pt_add<N>(b[0], pt_scale<N>(b[3], 2)), 1.0f / 3)
                                         : pt_add<N>(b[3], pt_scale<N>(t2, s));
            }
            store<N>(out, 0, b);
            return 1;
        }
        std::vector<float> u(static_cast<size_t>(n));
        u[0] = 0;
        // The starting parameters follow the length along the points: steps of 1 and 3 give 0,
        // 0.25 and 1.
        for (int i = 1; i < n; i++) u[i] = u[i - 1] + pt_distance<N>(d[i], d[i - 1]);
        float total = u[n - 1];
        // Neighbouring points differ, but squares of tiny differences can underflow to zero; there
        // is then no length to divide by and no segment is written.
        if (total == 0) return 0;
        if (std::isfinite(total)) {
            float inv = 1 / total;
            for (int i = 1; i < n; i++) u[i] *= inv;
        } else {
            // The length overflowed or is not a number, so the parameters are spaced evenly: five
            // points give 0, 0.25, 0.5, 0.75, 1.
            for (int i = 1; i < n; i++) u[i] = float(i) / float(n - 1);
        }
        fit_run<N> r{d, n, u.data(), {}};
        int split = 0;
        generate<N>(r, t1, t2);
        reparameterize<N>(r);
        float ratio = max_error_ratio<N>(r, error, &split);
        // Further rounds are spent only on a near miss; a hook or an error over three times the
        // tolerance goes straight to cutting.
        if (ratio >= 0 && ratio <= 3)
            for (int round = 0; round < 4 && std::fabs(ratio) > 1; round++) {
                generate<N>(r, t1, t2);
                reparameterize<N>(r);
                ratio = max_error_ratio<N>(r, error, &split);
            }
        // A slight hook, between -1 and 0, is accepted as well.
        if (std::fabs(ratio) <= 1) {
            store<N>(out, 0, r.b);
            return 1;
        }
        bool corner = ratio < 0;
        if (corner && split == 0) {
            // The hook is in the first span, so the given tangent may be forcing it: retry with a
            // free start. t1 is zero from then on, so this retry happens only once per call.
            if (!pt_is_zero<N>(t1)) {
                t1 = point<N>{};
                continue;
            }
            split = 1;
        } else if (corner && split == n - 1) {
            if (!pt_is_zero<N>(t2)) {
                t2 = point<N>{};
                continue;
            }
            split = n - 2;
        }
        // Cutting needs at least two cubics.
        if (limit <= 1) return -1;
        point<N> end_first{}, start_second{};
        // At a corner both new tangents stay zero, so the parts may meet at an angle. At a smooth
        // cut they get opposite directions along one line, which keeps the joint smooth.
        if (corner) {
            if (split <= 0 || split >= n - 1) return -1;
        } else {
            // The worst point lies inside unless rounding left a tiny error
            // at the end point; cut just inside then.
            split = split < 1 ? 1 : split > n - 2 ? n - 2 : split;
            end_first = split_tangent<N>(d, split);
            start_second = pt_scale<N>(end_first, -1);
        }
        // Gives the parameters back before recursing, so deep recursion does not hold one array
        // per level. r still points at them and must not be used below.
        u.clear();
        u.shrink_to_fit();
        // Both parts include point split, so the cubics join there. One cubic is held back for the
        // second part, which then gets all that the first left over.
        int s1 = fit_full<N>(out, d, split + 1, t1, end_first, error, limit - 1);
        if (s1 < 0) return -1;
        int s2 = fit_full<N>(out + size_t(s1) * sizeof(cubic<N>), d + split, n - split, start_second, t2,
                             error, limit - s1);
        return s2 < 0 ? -1 : s1 + s2;
    }
}

// Copies the points, skipping those with a NaN coordinate and repeats of
// the last point kept.
template <int N>
std::vector<point<N>> copy_points_without_nans_or_duplicates(const float *src, int count)
{
    std::vector<point<N>> kept;
    for (int i = 0; i < count; i++) {
        point<N> p;
        std::memcpy(p.data(), src + size_t(i) * N, sizeof p);
        bool has_nan = false;
        for (int k = 0; k < N; k++) has_nan = has_nan || std::isnan(p[k]);
        // The comparison is with the last point kept: A, A, NaN, A, B leaves A, B. Equal points
        // further apart stay, so a closed outline keeps its end point.
        if (has_nan || (!kept.empty() && kept.back() == p)) continue;
        kept.push_back(p);
    }
    return kept;
}

// Both ends start unconstrained. out needs room for max_segments cubics. Fewer than two distinct
// points give 0 before error and the lower bound of max_segments are checked; with more points a
// negative or NaN error, or a limit below 1, gives -1.
template <int N>
int bezier_fit(void *out, const void *points, int count, float error, int max_segments)
{
    if (!out || !points || count <= 0 || max_segments > BEZIER_FIT_MAX_SEGMENTS) return -1;
    std::vector<point<N>> d =
        copy_points_without_nans_or_duplicates<N>(static_cast<const float *>(points), count);
    if (d.size() < 2) return 0;
    return fit_full<N>(static_cast<unsigned char *>(out), d.data(), int(d.size()), point<N>{}, point<N>{},
                       error, max_segments);
}

} // namespace

static_assert(sizeof(bezier_segment) == sizeof(cubic<2>) && sizeof(vec2) == sizeof(point<2>));
static_assert(sizeof(bezier3) == sizeof(cubic<3>) && sizeof(vec3) == sizeof(point<3>));

int bezier_fit_2d(bezier_segment *out, const vec2 *points, int count, float error, int max_segments)
{
    return bezier_fit<2>(out, points, count, error, max_segments);
}

int bezier_fit_3d(bezier3 *out, const vec3 *points, int count, float error, int max_segments)
{
    return bezier_fit<3>(out, points, count, error, max_segments);
}

template <int N, typename P>
static P bezier_eval_points(int degree, const P *control, float t)
{
    point<N> c[4];
    // Any degree outside 1..3 becomes 0, which returns the first control point. Otherwise control
    // must hold degree + 1 points.
    if (degree < 1 || degree > 3) degree = 0;
    for (int k = 0; k <= degree; k++) std::memcpy(c[k].data(), &control[k], sizeof c[k]);
    point<N> r = bezier_eval<N>(degree, c, t);
    P out;
    std::memcpy(&out, r.data(), sizeof out);
    return out;
}

vec2 bezier_eval_2d(int degree, const vec2 *control, float t)
{
    return bezier_eval_points<2>(degree, control, t);
}

vec3 bezier_eval_3d(int degree, const vec3 *control, float t)
{
    return bezier_eval_points<3>(degree, control, t);
}
