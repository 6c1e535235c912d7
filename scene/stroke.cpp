// The stroker: hairlines as line lists, wide strokes as triangles built
// segment by segment with joins at the corners and caps at open ends; and
// dashing of outlines.
#include "scene/stroke.h"

#include "render/texture.h"
#include "scene/bezier.h"

#include <cmath>

namespace
{

// Turns a flattened outline into one mesh group, or cuts it into dashes that can be stroked in
// turn. Thin strokes become index pairs straight from the points. Wider ones go through the
// stroker, which takes the points in order, works out u from the running distance before it lays
// each segment, and remembers the subpath's first and latest edges for joins, caps and closing.
// Its output gathers in two file-wide vectors emptied at the start of each wide stroke, so one
// stroke must end before the next begins.
constexpr float STROKE_PI = 3.1415927f;
constexpr float STROKE_TWO_PI = 6.2831855f;
// Round tables never get more points than this, whatever the width.
constexpr int32_t STROKE_ROUND_MAX = 1024;
// Dashing stops adding points beyond this many (a tiny dash over a long line).
constexpr size_t DASH_MAX_POINTS = size_t(1) << 20;
// A stroke stops growing past this many vertices: fine dashes with round
// caps on a long outline would otherwise ask for billions of them.
constexpr size_t STROKE_MAX_VERTICES = size_t(1) << 21;

// The end of a segment at one point: its offset points, direction and width.
struct stroke_edge {
    vec2 l, c, r;
    vec2 d, u;
    float w;
};

vec2 add(vec2 a, vec2 b)
{
    return {a.x + b.x, a.y + b.y};
}
vec2 sub(vec2 a, vec2 b)
{
    return {a.x - b.x, a.y - b.y};
}
vec2 mul(vec2 a, float k)
{
    return {a.x * k, a.y * k};
}
float dot(vec2 a, vec2 b)
{
    return a.x * b.x + a.y * b.y;
}
float cross(vec2 a, vec2 b)
{
    return a.x * b.y - a.y * b.x;
}
bool same(vec2 a, vec2 b)
{
    return a.x == b.x && a.y == b.y;
}
bool cross_positive(vec2 a, vec2 b)
{
    return vec2_cross_positive(&a, &b);
}

// d must not be zero, since it is divided by its length; segment() drops such segments first. For
// p (0, 0), d (10, 0) and w 4 this gives l (0, 2) and r (0, -2).
stroke_edge stroke_make_edge(vec2 p, vec2 d, float w)
{
    stroke_edge e;
    const float len = std::sqrt(d.x * d.x + d.y * d.y);
    const vec2 n = {-d.y / len, d.x / len};
    e.c = p;
    e.l = add(p, mul(n, w / 2));
    e.r = sub(p, mul(n, w / 2));
    e.d = d;
    e.u = {d.x / len, d.y / len};
    e.w = w;
    return e;
}

// Points of a circle of radius r, by the flatness rule of strokes.
struct round_table {
    float radius = -1;
    std::vector<vec2> points;
};

void round_table_build(round_table *t, float r)
{
    if (t->radius == r && !t->points.empty()) return;
    t->radius = r;
    int32_t n = 4;
    // Below 0.2 the acos argument turns negative and below 0.1 it leaves the valid range, so tiny
    // or non-finite radii keep four points.
    if (r >= 0.2f && std::isfinite(r)) {
        // Until the maximum is reached, chords stray at most about 0.2 units from the circle:
        // radius 10 gives pi / acos(0.98) = 15.7, so 16 points.
        const double steps = std::ceil(double(STROKE_PI) / std::acos(1.0 - 0.2 / double(r)));
        n = !(steps < STROKE_ROUND_MAX) ? STROKE_ROUND_MAX : int32_t(steps);
        if (n % 2) n++;
        if (n < 4) n = 4;
    }
    t->points.resize(size_t(n));
    for (int32_t i = 0; i < n; i++) {
        const float a = STROKE_TWO_PI * float(i) / float(n);
        t->points[size_t(i)] = {r * std::cos(a), r * std::sin(a)};
    }
}

// Triangles face the viewer of the 2D scene, whose y axis points down:
// clockwise on screen in local units is counter-clockwise in the window.
constexpr float STROKE_FRONT_SIGN = -1.0f;

// The caller sets v and ix, then feeds each point to begin_subpath, or to advance_texture followed
// by segment. have_first and have_prev are first set by a segment of non-zero length, so a subpath
// without one gets no caps or joins. s runs on across subpaths.
struct stroker {
    std::vector<mesh_vertex> *v;
    std::vector<uint32_t> *ix;
    bool started = false, have_first = false, have_prev = false;
    stroke_edge first{}, prev{};
    vec2 prev_point{}, start_point{};
    float prev_width = 0, start_width = 0;
    float u_prev = 0, u_cur = 0, u_start = 0;
    float s = 0, length = 0, texture_length = 0;
    int32_t cap = 0, join = 0, type = 0;
    float miter_limit = 10;
    round_table join_table, cap_table;

    uint32_t vertex(vec2 p, float u, float vv)
    {
        mesh_vertex m{};
        m.x = p.x;
        m.y = p.y;
        m.nz = 1;
        m.u = u;
        m.v = vv;
        v->push_back(m);
        return uint32_t(v->size() - 1);
    }
    vec2 at(uint32_t i) const { return {(*v)[i].x, (*v)[i].y}; }
    // Corners may come in either winding: the sign of the area decides whether b and c swap. (0,
    // 0), (1, 0), (0, 1) has area 1, against the front sign, so it is stored as a, c, b. Zero and
    // non-finite areas add no indices.
    void triangle(uint32_t a, uint32_t b, uint32_t c)
    {
        const float area = cross(sub(at(b), at(a)), sub(at(c), at(a)));
        if (area == 0 || !std::isfinite(area)) return;
        if ((area > 0) != (STROKE_FRONT_SIGN > 0)) std::swap(b, c);
        ix->push_back(a);
        ix->push_back(b);
        ix->push_back(c);
    }
    // A fan around centre from p1 to p2 through the table points that lie
    // strictly between their directions, turning by delta radians.
    void fan(uint32_t centre, vec2 c, uint32_t p1, uint32_t p2, float delta, const round_table &t,
             bool cap_coords, float u)
    {
        const vec2 a = sub(at(p1), c);
        const float a1 = std::atan2(a.y, a.x);
        const int32_t n = int32_t(t.points.size());
        const float step = STROKE_TWO_PI / float(n);
        uint32_t last = p1;
        if (!std::isfinite(a1) || !std::isfinite(delta)) {
            triangle(centre, p1, p2);
            return;
        }
        if (delta > 0) {
            // k starts at the first table index past the start angle; the margin keeps a point
            // that almost meets p2 from adding a sliver. With 16 points, a start at 30 degrees and
            // a turn of 90, k runs from 2 to 5, which is 45 to 112.5 degrees.
            for (int32_t k = int32_t(std::floor(a1 / step)) + 1; float(k) * step < a1 + delta - 1e-4f; k++) {
                // k can be negative because atan2 gives angles down to -pi, and % keeps the sign:
                // with n 16, -3 becomes 13.
                const vec2 q = add(c, t.points[size_t(((k % n) + n) % n)]);
                if (!cap_coords) u += 0.01f;
                uint32_t qi = vertex(q, cap_coords ? 0 : u, cap_coords ? 0 : (*v)[p1].v);
                triangle(centre, last, qi);
                last = qi;
            }
        } else {
            for (int32_t k = int32_t(std::ceil(a1 / step)) - 1; float(k) * step > a1 + delta + 1e-4f; k--) {
                const vec2 q = add(c, t.points[size_t(((k % n) + n) % n)]);
                if (!cap_coords) u += 0.01f;
                uint32_t qi = vertex(q, cap_coords ? 0 : u, cap_coords ? 0 : (*v)[p1].v);
                triangle(centre, last, qi);
                last = qi;
            }
        }
        triangle(centre, last, p2);
    }

    void add_join(const stroke_edge &e1, const stroke_edge &e2)
    {
        // Picks the outer side of the bend, where the segments leave a wedge open. Turning from
        // (1, 0) to (0, 1), the left offsets point along (0, 1) and (-1, 0); their cross product
        // is positive, so the right side is filled.
        const bool right = cross_positive(sub(e1.l, e1.c), sub(e2.l, e2.c));
        const vec2 o1 = right ? e1.r : e1.l, o2 = right ? e2.r : e2.l;
        if (same(o1, o2) || join == STROKE_JOIN_NONE) return;
        const float side_v = right ? 0.0f : 1.0f;
        const uint32_t c = vertex(e2.c, u_cur, 0.5f);
        const uint32_t a = vertex(o1, u_cur, side_v), b = vertex(o2, u_cur, side_v);
        if (join == STROKE_JOIN_ROUND) {
            round_table_build(&join_table, e2.w / 2);
            const vec2 r1 = sub(o1, e2.c), r2 = sub(o2, e2.c);
            const float delta = std::atan2(cross(r1, r2), dot(r1, r2));
            fan(c, e2.c, a, b, delta, join_table, false, u_cur);
            return;
        }
        // Bevel and miter share this triangle; a miter refused by the limit below stays a bevel.
        triangle(c, a, b);
        if (join != STROKE_JOIN_MITER) return;
        const float cos_phi = dot(e1.u, e2.u);
        // Miter length over width is 1 / cos(phi / 2), whose square is 2 / (1 + cos phi), so
        // squares are compared without a root. At a right angle the ratio is 1.41: a limit of 1.4
        // gives 1.96 and stays a bevel, 10 gives 100 and gets the tip.
        if (!(miter_limit * miter_limit * (1 + cos_phi) >= 2)) return;
        const float denominator = cross(e1.u, e2.u);
        if (denominator == 0) return;
        // Distance from o1 along the first direction to where the outer edges meet. With width 2,
        // corner (0, 0) and directions (1, 0) then (0, 1): o1 is (0, -1), o2 is (1, 0), t is 1 and
        // the tip is (1, -1).
        const float t = cross(sub(o2, o1), e2.u) / denominator;
        const uint32_t m = vertex(add(o1, mul(e1.u, t)), u_cur, side_v);
        triangle(a, m, b);
    }

    // A cap on the edge; a start cap faces backwards (the edge reversed).
    void add_cap(const stroke_edge &e, bool at_start)
    {
        if (cap != STROKE_CAP_ROUND && cap != STROKE_CAP_SQUARE) return;
        // Swapping the sides and reversing the direction lets the code below build both ends
        // alike.
        const vec2 l = at_start ? e.r : e.l, r = at_start ? e.l : e.r;
        const vec2 u = at_start ? mul(e.u, -1) : e.u;
        const uint32_t li = vertex(l, 0, 0), ri = vertex(r, 0, 0);
        if (cap == STROKE_CAP_SQUARE) {
            const uint32_t l2 = vertex(add(l, mul(u, e.w / 2)), 0, 0),
                           r2 = vertex(add(r, mul(u, e.w / 2)), 0, 0);
            triangle(li, ri, r2);
            triangle(li, r2, l2);
            return;
        }
        round_table_build(&cap_table, e.w / 2);
        const uint32_t c = vertex(e.c, 0, 0);
        // Half a turn from the left point through the direction of the cap.
        const float delta = cross(sub(l, e.c), u) < 0 ? -STROKE_PI : STROKE_PI;
        // The ends lie opposite each other, so the angle between them can't say which way to turn;
        // the cap direction does. With the left offset (0, 2) and u (1, 0) the cross product is
        // -2, so the fan goes from 90 degrees through 0 to -90.
        fan(c, e.c, li, ri, delta, cap_table, true, 0);
    }

    void begin_subpath(vec2 p, float w)
    {
        if (have_first) add_cap(first, true);
        if (have_prev) add_cap(prev, false);
        prev_point = start_point = p;
        prev_width = start_width = w;
        u_start = u_cur;
        started = true;
        have_first = have_prev = false;
    }

    void segment(vec2 a, float wa, vec2 b, float wb)
    {
        // A zero-length segment has no direction. Skipping it leaves prev as it was, so the next
        // real segment still joins the last one drawn.
        if (same(a, b)) return;
        const vec2 d = sub(b, a);
        const stroke_edge ea = stroke_make_edge(a, d, wa), eb = stroke_make_edge(b, d, wb);
        const uint32_t ac = vertex(a, u_prev, 0.5f), bc = vertex(b, u_cur, 0.5f);
        vec2 al = ea.l, ar = ea.r;
        // On bends under about 32 degrees the outer corner starts at the previous segment's
        // corner, so no notch opens there. Just the strip's corners move: ea keeps its own offsets
        // for the join.
        if (have_prev && dot(prev.u, ea.u) > 0.85f) {
            if (cross_positive(sub(prev.l, prev.c), sub(ea.l, ea.c)))
                ar = prev.r;
            else
                al = prev.l;
        }
        const uint32_t ali = vertex(al, u_prev, 1), bli = vertex(eb.l, u_cur, 1);
        const uint32_t ari = vertex(ar, u_prev, 0), bri = vertex(eb.r, u_cur, 0);
        triangle(ac, bli, bc);
        triangle(ac, ali, bli);
        triangle(ac, bc, bri);
        triangle(ac, bri, ari);
        if (have_prev) {
            add_join(prev, ea);
        } else {
            first = ea;
            have_first = true;
        }
        prev = eb;
        have_prev = true;
        prev_point = b;
        prev_width = wb;
    }

    // Must run before segment(), which uses u_prev and u_cur and then moves prev_point, from which
    // the distance is measured here.
    void advance_texture(vec2 to)
    {
        const vec2 d = sub(to, prev_point);
        s += std::sqrt(d.x * d.x + d.y * d.y);
        u_prev = u_cur;
        u_cur = stroke_texture_coordinate(type, s, length, texture_length);
    }

    void finish()
    {
        // If the last point already equals the start, segment() adds nothing and the join alone
        // closes the ring. Clearing the flags below keeps the caller from capping it.
        if (started) {
            advance_texture(start_point);
            segment(prev_point, prev_width, start_point, start_width);
        }
        if (have_first && have_prev) add_join(prev, first);
        started = have_first = have_prev = false;
    }
};

std::vector<mesh_vertex> stroke_vertices;
std::vector<uint32_t> stroke_indices;

render_material stroke_material(uint32_t color, int32_t slot)
{
    render_material m = render_material_default;
    m.diffuse = color;
    m.texture_slot[0] = slot;
    m.lighting = 0;
    m.depth_test = 0;
    m.depth_write = 0;
    m.normalize = 0;
    m.cull = 1;
    return m;
}

mesh_group *stroke_hairline(const stroke_request *r, float texture_length)
{
    uint32_t color = r->color;
    // A width below 1 fades the line instead of thinning it: alpha 0xFF at width 0.5 becomes 127.
    if (r->width < 1) {
        const float a = float(color & 0xFF) * (r->width > 0 ? r->width : 0);
        color = (color & 0xFFFFFF00u) | uint32_t(int32_t(a) & 0xFF);
    }
    const flat_point_list &pts = *r->points;
    // The extra vertex is for closing: it repeats the start of the last subpath, and no index
    // refers to it when the outline is open.
    std::vector<vertex_textured> v(pts.size() + 1);
    std::vector<uint32_t> ix;
    bool started = false;
    size_t start = 0;
    float s = 0;
    for (size_t i = 0; i < pts.size(); i++) {
        const flat_point &p = pts[i];
        if (i > 0 && started && p.flag != 0) s += float(std::hypot(p.x - pts[i - 1].x, p.y - pts[i - 1].y));
        v[i] = {float(p.x), float(p.y), 0, stroke_texture_coordinate(r->type, s, r->length, texture_length),
                0.5f};
        if (p.flag == 0 || !started) {
            started = true;
            start = i;
            continue;
        }
        ix.push_back(uint32_t(i - 1));
        ix.push_back(uint32_t(i));
    }
    if (r->closed && started) {
        v.back() = v[start];
        ix.push_back(uint32_t(pts.size() - 1));
        ix.push_back(uint32_t(pts.size()));
    }
    if (ix.empty()) return nullptr;
    r->target->materials.push_back(stroke_material(color, r->texture_slot));
    return mesh_set_add_group_of(r->target, int32_t(r->target->materials.size() - 1), PRIMITIVE_LINES,
                                 VERTEX_FORMAT_TEXTURED, v.data(), int32_t(v.size()), ix.data(),
                                 int32_t(ix.size()));
}

} // namespace

float stroke_texture_coordinate(int32_t type, float s, float L, float T)
{
    auto clamp = [](float u) { return u < 0 ? 0.0f : u > 0.99f ? 0.99f : u; };
    switch (type) {
        case STROKE_TYPE_STRETCH: return L > 0 ? clamp(s / L) : 0;
        case STROKE_TYPE_CHASE: return T > 0 && s >= L - T ? clamp((s - (L - T)) / T) : 0;
        case STROKE_TYPE_LEAD: return T > 0 ? clamp(s <= T ? s / T : 1) : 0;
        case STROKE_TYPE_REPEAT: return T > 0 ? s / T : 0;
        case STROKE_TYPE_REPEAT_WHOLE: {
            if (!(T > 0)) return 0;
            float m = 1;
            // Fits a whole number of repeats: L 100 and T 30 give 3 repeats of 33.3 units. T 300
            // rounds to 0, so m stays 1 and the texture covers the outline once.
            const float rounded = std::round(L / T);
            if (rounded > 0) m = rounded;
            return L > 0 ? s / (L / m) : 0;
        }
        default: return 0;
    }
}

mesh_group *shape_stroke_mesh(const stroke_request *r)
{
    if (!r || !r->target || !r->points || r->points->size() < 2 || !(r->width > 0)) return nullptr;
    float texture_length = 0;
    // Length of one copy of the texture at the stroke's width, proportions kept: 200 by 50 at
    // width 10 covers 40 units.
    if (r->texture_slot >= 0)
        if (const texture_slot *t = texture_slot_get(r->texture_slot))
            if (t->height > 0) texture_length = float(t->width) / float(t->height) * r->width;
    if (r->width <= 1) return stroke_hairline(r, texture_length);

    stroke_vertices.clear();
    stroke_indices.clear();
    stroker st;
    st.v = &stroke_vertices;
    st.ix = &stroke_indices;
    st.length = r->length;
    st.texture_length = texture_length;
    st.cap = r->cap;
    st.join = r->join;
    st.type = r->type;
    st.miter_limit = r->miter_limit;
    const size_t limit =
        r->max_vertices > 0 && r->max_vertices < STROKE_MAX_VERTICES ? r->max_vertices : STROKE_MAX_VERTICES;
    for (const flat_point &p : *r->points) {
        // Tested between points, so the stroke can pass the limit by what one point, the closing
        // and the caps add. What was laid before the stop is still finished and returned.
        if (stroke_vertices.size() >= limit) break;
        const vec2 q = {float(p.x), float(p.y)};
        const float wp = r->width * float(p.z);
        if (p.flag == 0 || !st.started) {
            // A move leaves s alone, so the gap between subpaths takes up no texture.
            st.u_cur = stroke_texture_coordinate(st.type, st.s, st.length, st.texture_length);
            st.begin_subpath(q, wp);
            continue;
        }
        st.advance_texture(q);
        st.segment(st.prev_point, st.prev_width, q, wp);
    }
    if (r->closed) st.finish();
    if (st.have_first) st.add_cap(st.first, true);
    if (st.have_prev) st.add_cap(st.prev, false);
    if (stroke_indices.empty()) return nullptr;
    r->target->materials.push_back(stroke_material(r->color, r->texture_slot));
    return mesh_set_add_group_of(r->target, int32_t(r->target->materials.size() - 1), PRIMITIVE_TRIANGLES,
                                 VERTEX_FORMAT_MESH, stroke_vertices.data(), int32_t(stroke_vertices.size()),
                                 stroke_indices.data(), int32_t(stroke_indices.size()));
}

flat_point_list path_apply_dashes(const flat_point_list &points, bool closed,
                                  const std::vector<float> &dashes, float offset, bool *applied,
                                  size_t max_points)
{
    const size_t limit = max_points > 0 && max_points < DASH_MAX_POINTS ? max_points : DASH_MAX_POINTS;
    if (applied) *applied = false;
    std::vector<float> list;
    double sum = 0;
    for (float d : dashes)
        if (d > 0 && std::isfinite(d)) {
            list.push_back(d);
            sum += d;
        }
    if (list.empty() || !(sum > 0) || !std::isfinite(sum)) return points;
    const size_t n = list.size();
    // A whole cycle of on and off: an odd list runs twice.
    const double period = n % 2 ? 2 * sum : sum;
    double rest_offset = std::isfinite(offset) ? std::fmod(double(offset), period) : 0;
    if (rest_offset < 0) rest_offset += period;
    size_t index = 0;
    bool on = true;
    // Ends because the offset is brought within one period first. Dashes {4, 2} with offset 5 use
    // up the 4, leave 1 and switch to off, so the outline starts with the last unit of a gap.
    while (rest_offset >= list[index]) {
        rest_offset -= list[index];
        on = !on;
        index = (index + 1) % n;
    }
    double remaining = list[index] - rest_offset;
    if (applied) *applied = true;

    flat_point_list out;
    flat_point last{}, start{};
    bool have = false;
    // index, on and remaining live outside the lambda, so the pattern runs on round corners and
    // over moves. A line of 10 units with {4, 2} gives points at 0, 4, 6 and 10, flagged 0, 1, 0,
    // 1.
    auto dashed_line = [&](const flat_point &to) {
        const double dx = to.x - last.x, dy = to.y - last.y;
        const double len = std::sqrt(dx * dx + dy * dy);
        double rest = len;
        while (rest > 0 && out.size() < limit) {
            const double step = rest < remaining ? rest : remaining;
            const double t0 = (len - rest) / len;
            const double before = rest;
            rest -= step;
            if (!(rest < before)) rest = 0; // a step too small to move on
            const double t1 = (len - rest) / len;
            if (on && step > 0) {
                const flat_point from = {last.x + dx * t0, last.y + dy * t0, 1, 0};
                // A dash carried over from the previous line begins where the last point ended.
                // Adding no new start there keeps it one subpath, so the corner gets a join and
                // not two caps.
                if (out.empty() || std::fabs(out.back().x - from.x) > 2e-6 ||
                    std::fabs(out.back().y - from.y) > 2e-6)
                    out.push_back(from);
                out.push_back({last.x + dx * t1, last.y + dy * t1, 1, 1});
            }
            remaining -= step;
            if (remaining <= 0) {
                index = (index + 1) % n;
                remaining = list[index];
                on = !on;
            }
        }
        last = to;
    };
    for (const flat_point &p : points) {
        if (p.flag == 0 || !have) {
            last = start = p;
            have = true;
            continue;
        }
        dashed_line(p);
    }
    if (closed && have) dashed_line(start);
    return out;
}
