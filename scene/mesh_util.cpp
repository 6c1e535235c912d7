// Mesh normals, tangents, helpers and ray picking.
#include "scene/mesh_util.h"

#include "render/context.h"
#include "render/device.h"
#include "render/projection.h"

#include <ode/ode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

vec3 sub(const vec3 &a, const vec3 &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
vec3 add(const vec3 &a, const vec3 &b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
vec3 scale(const vec3 &a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}
float dot(const vec3 &a, const vec3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
vec3 cross(const vec3 &a, const vec3 &b)
{
    vec3 out;
    vec3_cross(&a, &out, &b);
    return out;
}
// Unit length; a zero vector stays zero.
vec3 normalized(const vec3 &a)
{
    const float l = vec3_length(&a);
    return l > 0 ? scale(a, 1.0f / l) : vec3{0, 0, 0};
}

vec3 position(const mesh_vertex &v)
{
    return {v.x, v.y, v.z};
}

// The operations below that cast a group's vertices to mesh_vertex depend on this test: a null
// group, another vertex format or a missing vertex array is passed over and not read with the
// wrong stride.
bool mesh_is_editable(const mesh_group *g)
{
    return g && g->vertex_format == VERTEX_FORMAT_MESH && g->vertices;
}

// The corner of index i: the index array's entry, or i itself without one.
uint32_t corner(const mesh_group *g, int32_t i)
{
    return g->indices ? g->indices[i] : uint32_t(i);
}

// Face normal and the raw tangent and binormal of a triangle from its
// texture coordinates.
void triangle_frame(const mesh_vertex &a, const mesh_vertex &b, const mesh_vertex &c, bool flip, vec3 *n,
                    vec3 *t, vec3 *s)
{
    const vec3 A = position(a), B = position(b), C = position(c);
    *n = normalized(flip ? cross(sub(A, B), sub(C, B)) : cross(sub(A, B), sub(B, C)));
    // Solves the texture mapping for the two edges from a. With coordinates (0,0), (1,0) and (0,1)
    // the deltas are du1 = 1, dv1 = 0, du2 = 0, dv2 = 1, so det is 1, the tangent is B - A and the
    // binormal is C - A.
    const float du1 = b.u - a.u, dv1 = b.v - a.v, du2 = c.u - a.u, dv2 = c.v - a.v;
    const float det = dv2 * du1 - du2 * dv1;
    // A triangle whose texture coordinates coincide or lie on a line has no area to divide by; a
    // factor of 1 keeps infinities out of the sums built from these vectors.
    const float g = std::fabs(det) <= 0.0001f ? 1.0f : 1.0f / det;
    *t = scale(sub(scale(sub(B, A), dv2), scale(sub(C, A), dv1)), g);
    *s = scale(sub(scale(sub(C, A), du1), scale(sub(B, A), du2)), g);
}

// Triangles of a group that are whole and name existing vertices.
int32_t triangle_count(const mesh_group *g)
{
    // The division drops a trailing partial triangle: 8 indices give 2 triangles. Other primitives
    // give 0, so the per-triangle loops skip them.
    return g->primitive == PRIMITIVE_TRIANGLES ? g->index_count / 3 : 0;
}
bool triangle_valid(const mesh_group *g, uint32_t a, uint32_t b, uint32_t c)
{
    const uint32_t n = uint32_t(g->vertex_count);
    return a < n && b < n && c < n;
}

// One ODE ray shared by every cast; each cast overwrites its length, origin and direction, so
// nothing may rely on its state between casts.
dGeomID pick_ray;
bool pick_ready;

} // namespace

// Expects a unit N. The parts of T and B along N are removed first, and then the cases where too
// little is left of one or both are replaced by cross products with N.
void tangent_frame_orthonormalize(const vec3 *n_in, vec3 *b, vec3 *t)
{
    const vec3 N = *n_in;
    const vec3 T1 = sub(*t, scale(N, dot(N, *t)));
    const vec3 B1 = sub(sub(*b, scale(N, dot(N, *b))), scale(T1, dot(T1, *b)));
    vec3 T = normalized(T1), B = normalized(B1);
    const float lt = vec3_length(&T), lb = vec3_length(&B);
    // After normalizing, a length is either about 1 or exactly 0, so these thresholds only tell a
    // usable vector from a vanished one. One survivor is enough to rebuild the other.
    if (lt <= 0.001f || lb <= 0.001f) {
        if (lt > 0.5f) {
            B = cross(N, T);
        } else if (lb > 0.5f) {
            T = cross(B, N);
        } else {
            // Neither vector survived, so a frame is made up from a coordinate axis. For N =
            // (0,0,1) the test 0 > 0 fails and the y axis is taken, which puts T along the x axis
            // and B along the y axis.
            const vec3 p = N.y > N.x ? vec3{1, 0, 0} : vec3{0, 1, 0};
            T = cross(N, p);
            B = cross(N, T);
        }
    } else if (dot(T, B) > 0.999f) {
        // T and B point almost the same way and would span no plane, so T is kept and B is rebuilt
        // at right angles to it.
        B = cross(N, T);
    }
    *t = T;
    *b = B;
}

// Works group by group: sort the vertices by position, give each distinct position an id, sum the
// triangle frames per id, then write the result back to every vertex with that id. Positions are
// not matched across groups, so the seam between two groups keeps separate normals.
void mesh_compute_smooth_normals(mesh_set *set, bool flip)
{
    if (!set) return;
    struct weld {
        int32_t vertex, id;
        float x, y, z;
    };
    std::vector<weld> records;
    for (mesh_group *g : set->groups) {
        if (!mesh_is_editable(g)) continue;
        auto *v = static_cast<mesh_vertex *>(g->vertices);
        const int32_t n = g->vertex_count;
        records.resize(size_t(n));
        for (int32_t i = 0; i < n; i++) records[size_t(i)] = {i, 0, v[i].x, v[i].y, v[i].z};
        // Sorting on x, then y, then z puts equal positions next to each other, so one pass over
        // neighbours finds them all. The comparison is exact; positions that differ in the last
        // bit stay apart.
        std::sort(records.begin(), records.end(), [](const weld &a, const weld &b) {
            if (a.x != b.x) return a.x < b.x;
            if (a.y != b.y) return a.y < b.y;
            return a.z < b.z;
        });
        int32_t ids = 0;
        // The id goes up whenever the position differs from the one before: sorted x values 0, 0,
        // 1 with equal y and z get ids 0, 0, 1. Below, ids becomes the count, here 2, or 0 for an
        // empty group.
        for (int32_t i = 0; i < n; i++) {
            weld &r = records[size_t(i)];
            if (i > 0) {
                const weld &p = records[size_t(i) - 1];
                if (r.x != p.x || r.y != p.y || r.z != p.z) ids++;
            }
            r.id = ids;
        }
        ids = n > 0 ? ids + 1 : 0;
        std::vector<int32_t> id_of(static_cast<size_t>(n));
        // Undoes the sort, so that a triangle corner can look up its id by vertex index.
        for (const weld &r : records) id_of[size_t(r.vertex)] = r.id;
        std::vector<vec3> normals(size_t(ids), vec3{0, 0, 0}), tangents = normals, binormals = normals;
        for (int32_t f = 0; f < triangle_count(g); f++) {
            const uint32_t a = corner(g, 3 * f), b = corner(g, 3 * f + 1), c = corner(g, 3 * f + 2);
            if (!triangle_valid(g, a, b, c)) continue;
            vec3 fn, ft, fs;
            triangle_frame(v[a], v[b], v[c], flip, &fn, &ft, &fs);
            for (uint32_t k : {a, b, c}) {
                const size_t id = size_t(id_of[k]);
                // The face normal has unit length, so each triangle pulls equally on the normal
                // whatever its area. The tangent and binormal are added raw and therefore weigh in
                // with their lengths.
                normals[id] = add(normals[id], fn);
                tangents[id] = add(tangents[id], ft);
                binormals[id] = add(binormals[id], fs);
            }
        }
        for (int32_t id = 0; id < ids; id++) {
            const size_t i = size_t(id);
            // The sums are made unit length before the frame is squared up, because
            // tangent_frame_orthonormalize projects onto N and needs it to be a unit vector.
            // Normals that cancel out stay zero.
            normals[i] = normalized(normals[i]);
            tangents[i] = normalized(tangents[i]);
            binormals[i] = normalized(binormals[i]);
            tangent_frame_orthonormalize(&normals[i], &binormals[i], &tangents[i]);
        }
        // Vertices split only for their texture coordinates share an id and so get the same
        // normal, tangent and binormal. A position that no valid triangle touches gets zero
        // vectors.
        for (int32_t i = 0; i < n; i++) {
            const size_t id = size_t(id_of[size_t(i)]);
            mesh_vertex &m = v[i];
            m.nx = normals[id].x, m.ny = normals[id].y, m.nz = normals[id].z;
            m.tx = tangents[id].x, m.ty = tangents[id].y, m.tz = tangents[id].z;
            m.bx = binormals[id].x, m.by = binormals[id].y, m.bz = binormals[id].z;
        }
    }
}

// Each index becomes a vertex of its own: 4 vertices with indices 0 1 2 2 1 3 turn into 6 vertices
// with indices 0 to 5, where old vertices 1 and 2 are each stored twice.
void mesh_deindex_vertices(mesh_set *set)
{
    if (!set) return;
    for (mesh_group *g : set->groups) {
        if (!mesh_is_editable(g) || !g->indices) continue;
        const int32_t n = g->index_count;
        auto *old = static_cast<mesh_vertex *>(g->vertices);
        // At least one element is requested, so an empty group does not get a null pointer that
        // would look like a failed allocation.
        auto *fresh = static_cast<mesh_vertex *>(calloc(size_t(n ? n : 1), sizeof(mesh_vertex)));
        auto *indices = static_cast<uint32_t *>(malloc(size_t(n ? n : 1) * sizeof(uint32_t)));
        auto *old_chains = static_cast<weight_node **>(g->weight_chains);
        weight_node **chains =
            old_chains ? static_cast<weight_node **>(calloc(size_t(n ? n : 1), sizeof(weight_node *)))
                       : nullptr;
        // Everything is allocated before anything is released, so a group that runs out of memory
        // is left exactly as it was and the loop goes on with the next one.
        if (!fresh || !indices || (old_chains && !chains)) {
            free(fresh);
            free(indices);
            free(chains);
            continue;
        }
        for (int32_t j = 0; j < n; j++) {
            const uint32_t i = g->indices[j];
            // An index past the vertices gives a zero vertex rather than a read outside.
            if (i < uint32_t(g->vertex_count)) {
                fresh[j] = old[i];
                if (chains) chains[j] = old_chains[i];
            }
            indices[j] = uint32_t(j);
        }
        // ODE's mesh data refers to the vertex and index arrays without copying them, so the
        // record has to go before they are freed. The next mesh_build_collision_model makes a new
        // one.
        mesh_group_free_collision(g);
        free(g->vertices);
        free(g->indices);
        free(g->weight_chains);
        g->vertices = fresh;
        g->indices = indices;
        g->weight_chains = chains;
        g->vertex_count = n;
    }
}

// Each triangle overwrites the frame of its three vertices. Where triangles share a vertex the
// last one wins, which is why the result is only truly flat once mesh_deindex_vertices has run.
void mesh_compute_tangents(mesh_set *set)
{
    if (!set) return;
    for (mesh_group *g : set->groups) {
        if (!mesh_is_editable(g)) continue;
        auto *v = static_cast<mesh_vertex *>(g->vertices);
        for (int32_t f = 0; f < triangle_count(g); f++) {
            const uint32_t a = corner(g, 3 * f), b = corner(g, 3 * f + 1), c = corner(g, 3 * f + 2);
            if (!triangle_valid(g, a, b, c)) continue;
            vec3 n, t, s;
            triangle_frame(v[a], v[b], v[c], false, &n, &t, &s);
            t = normalized(t);
            s = normalized(s);
            tangent_frame_orthonormalize(&n, &s, &t);
            for (uint32_t k : {a, b, c}) {
                mesh_vertex &m = v[k];
                m.nx = n.x, m.ny = n.y, m.nz = n.z;
                m.tx = t.x, m.ty = t.y, m.tz = t.z;
                m.bx = s.x, m.by = s.y, m.bz = s.z;
            }
        }
    }
}

// Goes over the vertex array, not the indices, so a vertex shared by several triangles is flipped
// once: u = 0.25 becomes 0.75. A second call with the same flags undoes the first.
void mesh_flip_uv(mesh_set *set, bool flip_u, bool flip_v)
{
    if (!set) return;
    for (mesh_group *g : set->groups) {
        if (!mesh_is_editable(g)) continue;
        auto *v = static_cast<mesh_vertex *>(g->vertices);
        for (int32_t i = 0; i < g->vertex_count; i++) {
            if (flip_u) v[i].u = 1 - v[i].u;
            if (flip_v) v[i].v = 1 - v[i].v;
        }
    }
}

void quat_to_mat4(const quaternion *q, mat4 *out)
{
    // The matrix is stored column by column. For a quarter turn about z, with z = w = 0.7071, m[1]
    // is 1 and m[4] is -1, so the x axis goes to y and the y axis to -x.
    const float x = q->x, y = q->y, z = q->z, w = q->w;
    const float m[16] = {1 - 2 * (y * y + z * z),
                         2 * (x * y + z * w),
                         2 * (x * z - y * w),
                         0,
                         2 * (x * y - z * w),
                         1 - 2 * (x * x + z * z),
                         2 * (y * z + x * w),
                         0,
                         2 * (x * z + y * w),
                         2 * (y * z - x * w),
                         1 - 2 * (x * x + y * y),
                         0,
                         0,
                         0,
                         0,
                         1};
    memcpy(out->m, m, sizeof m);
    out->identity = 0;
}

void mat4_transpose(const mat4 *m, mat4 *out)
{
    // Built in a local matrix so that out may be the same matrix as m.
    mat4 t;
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) t.m[4 * r + c] = m->m[4 * c + r];
    t.identity = 0;
    *out = t;
}

vec3 quat_to_euler(const quaternion *q)
{
    const double x = q->x, y = q->y, z = q->z, w = q->w;
    // Rounding can push this slightly past 1, where asin would return NaN; the clamp keeps it in
    // range. A quarter turn about z gives 0 here and atan2(1, 0), about 1.5708, for the z angle.
    const double s = std::clamp(2 * (y * w - x * z), -1.0, 1.0);
    return {float(std::atan2(2 * (y * z + x * w), w * w - x * x - y * y + z * z)), float(std::asin(s)),
            float(std::atan2(2 * (x * y + z * w), w * w + x * x - y * y - z * z))};
}

// --- Picking ---

void mesh_pick_init()
{
    if (pick_ready) return;
    dInitODE2(0);
    // The length of 1 is only a start value; each cast sets its own.
    pick_ray = dCreateRay(nullptr, 1);
    // All hits, back faces culled; the closest is chosen here.
    dGeomRaySetFirstContact(pick_ray, 0);
    // mesh_ray_cast depends on this culling: its first cast must see front faces only, and it
    // reaches back faces by casting from the other end.
    dGeomRaySetBackfaceCull(pick_ray, 1);
    dGeomRaySetClosestHit(pick_ray, 0);
    pick_ready = true;
}

// The ray is destroyed while ODE is still running. Groups' collision records are ODE objects too,
// so they have to be freed before this. Clearing pick_ready lets a later pick start ODE again.
void mesh_pick_shutdown()
{
    if (!pick_ready) return;
    dGeomDestroy(pick_ray);
    pick_ray = nullptr;
    dCloseODE();
    pick_ready = false;
}

void mesh_group_free_collision(mesh_group *g)
{
    if (!g) return;
    // The geometry refers to the mesh data, so it is destroyed first. Both pointers are then
    // cleared, which makes a second call harmless and tells mesh_build_collision_model to build
    // afresh.
    if (g->collision_model) dGeomDestroy(static_cast<dGeomID>(g->collision_model));
    if (g->collision_mesh_interface)
        dGeomTriMeshDataDestroy(static_cast<dTriMeshDataID>(g->collision_mesh_interface));
    g->collision_model = nullptr;
    g->collision_mesh_interface = nullptr;
}

int mesh_build_collision_model(mesh_set *set, bool refit)
{
    if (!set || set->groups.empty()) return -1;
    if (!pick_ready) mesh_pick_init();
    for (mesh_group *g : set->groups) {
        if (g->primitive != PRIMITIVE_TRIANGLES) continue;
        const int32_t stride = device_vertex_size(g->vertex_format);
        if (!stride) return -1;
        // An existing record is kept and at most refitted. It still points at the arrays it was
        // built from, so code that replaces a group's vertex or index array must free the record
        // first.
        if (g->collision_model) {
            if (refit) dGeomTriMeshDataUpdate(static_cast<dTriMeshDataID>(g->collision_mesh_interface));
            continue;
        }
        // Triangles naming vertices the group lacks are kept out of the tree.
        const int32_t triangles = g->indices ? g->index_count / 3 : 0;
        // One bad corner ends the whole call with -1; groups already handled keep their records,
        // while this one and those after it get no new ones.
        for (int32_t f = 0; f < triangles; f++)
            if (!triangle_valid(g, g->indices[3 * f], g->indices[3 * f + 1], g->indices[3 * f + 2]))
                return -1;
        if (triangles == 0 || g->vertex_count <= 0) continue;
        dTriMeshDataID data = dGeomTriMeshDataCreate();
        // ODE reads the vertices and indices in place, so both arrays must outlive the record.
        // Only whole triangles are passed: 7 indices give 2 triangles and a count of 6.
        dGeomTriMeshDataBuildSingle(data, g->vertices, stride, g->vertex_count, g->indices, triangles * 3,
                                    3 * int(sizeof(uint32_t)));
        g->collision_mesh_interface = data;
        g->collision_model = dCreateTriMesh(nullptr, data, nullptr, nullptr, nullptr);
    }
    return 0;
}

namespace
{

// The nearest front-facing hit of the ray (unit direction) over every group.
bool mesh_ray_cast_front(const mesh_set *set, const vec3 &origin, const vec3 &d, float length,
                         mesh_pick_hit *hit)
{
    dGeomRaySetLength(pick_ray, length);
    dGeomRaySet(pick_ray, origin.x, origin.y, origin.z, d.x, d.y, d.z);
    bool found = false;
    // Up to 64 hits are taken from each group, and the nearest is chosen among those.
    constexpr int MAX_CONTACTS = 64;
    dContactGeom contacts[MAX_CONTACTS];
    for (size_t gi = 0; gi < set->groups.size(); gi++) {
        const mesh_group *g = set->groups[gi];
        if (!g->collision_model) continue;
        const int n = dCollide(pick_ray, static_cast<dGeomID>(g->collision_model), MAX_CONTACTS, contacts,
                               sizeof(dContactGeom));
        for (int i = 0; i < n; i++) {
            // For a ray, ODE reports the distance from its start as the contact depth. On equal
            // distances the hit found first stays.
            const float depth = float(contacts[i].depth);
            if (found && depth >= hit->distance) continue;
            found = true;
            hit->point = {float(contacts[i].pos[0]), float(contacts[i].pos[1]), float(contacts[i].pos[2])};
            hit->group = int32_t(gi);
            // Each contact has a side field per geometry, and the ray has no faces, so the
            // triangle index is whichever field holds one.
            hit->face = contacts[i].side2 >= 0 ? contacts[i].side2 : contacts[i].side1;
            hit->distance = depth;
        }
    }
    return found;
}

} // namespace

bool mesh_ray_cast(const mesh_set *set, const vec3 *origin, const vec3 *direction, float length,
                   bool two_sided, mesh_pick_hit *hit)
{
    // Written as a negated comparison so that a NaN length is refused along with zero and negative
    // ones.
    if (!set || set->groups.empty() || !(length > 0)) return false;
    if (!pick_ready) mesh_pick_init();
    // The direction is made unit length so that length and the returned distance are in the set's
    // units. A zero direction stays zero and is refused by the next test.
    const vec3 d = normalized(*direction);
    if (vec3_length(&d) == 0) return false;
    bool found = mesh_ray_cast_front(set, *origin, d, length, hit);
    if (!two_sided) return found;
    // Back faces are the front faces of the same segment cast from its far
    // end towards the origin.
    const vec3 far_end = {origin->x + d.x * length, origin->y + d.y * length, origin->z + d.z * length};
    const vec3 back = {-d.x, -d.y, -d.z};
    mesh_pick_hit reverse;
    if (mesh_ray_cast_front(set, far_end, back, length, &reverse)) {
        // Turns the distance from the far end into one from the origin: with length 10, a back
        // face met 6 units from the far end lies 4 units from the origin. The point itself needs
        // no change.
        reverse.distance = length - reverse.distance;
        if (!found || reverse.distance < hit->distance) *hit = reverse;
        found = true;
    }
    return found;
}

bool mesh_ray_pick(const mesh_set *set, const mat4 *projection, const mat4 *model_view, float window_x,
                   float window_y)
{
    if (!set || set->groups.empty() || !render_global) return false;
    const float h = float(render_global->client_height);
    // Window y counts down while unprojection counts up from the bottom: in a client area 600
    // high, y = 100 becomes 500. Both points are then replaced in place by their positions in the
    // set's space.
    vec3 near_point = {window_x, h - window_y, 0}, far_point = {window_x, h - window_y, 1};
    if (!vec3_unproject(&near_point, model_view, projection) ||
        !vec3_unproject(&far_point, model_view, projection))
        return false;
    const vec3 d = sub(far_point, near_point);
    mesh_pick_hit hit;
    // The ray ends at the far point, so only triangles between depths 0 and 1 can be hit. The
    // caller must have built the collision records already.
    return mesh_ray_cast(set, &near_point, &d, vec3_length(&d), false, &hit);
}
