// Primitive generators and classes.
#include "scene/primitive.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "scene/mesh_util.h"
#include "scene/path.h"

#include <cmath>
#include <cstddef>

namespace
{

constexpr double PI = 3.14159265358979323846;

// Callers widen their counts to int64_t before adding 1, so a count of INT32_MAX cannot wrap. The
// limit is inclusive: 2048 x 2048 vertices is exactly 4194304 and passes, 2049 x 2048 does not.
bool mesh_count_fits(int64_t a, int64_t b)
{
    return a > 0 && b > 0 && a * b <= PRIMITIVE_MAX_VERTICES;
}

// Generators call this only after their parameter checks, so a refused shape leaves a null pointer
// null and allocates nothing. The result can still be null, and every caller tests it.
mesh_set *mesh_target(mesh_set **set)
{
    if (!*set) *set = mesh_set_alloc();
    return *set;
}

// The generators compute in double, and values are narrowed to float only here. The fields not
// assigned, the normals among them, stay zero from the value initialisation.
mesh_vertex vertex_at(double x, double y, double z, double u, double v)
{
    mesh_vertex m{};
    m.x = float(x), m.y = float(y), m.z = float(z), m.u = float(u), m.v = float(v);
    return m;
}

// Triangles of a grid of (cols + 1) x (rows + 1) vertices.
void grid_indices(std::vector<uint32_t> *out, int32_t cols, int32_t rows)
{
    for (int32_t i = 0; i < rows; i++) {
        for (int32_t j = 0; j < cols; j++) {
            // a is the cell's first corner, and the next row starts cols + 1 vertices later. With
            // cols = 2 the first cell gives (0, 1, 3) and (1, 4, 3). Indices count from 0, so the
            // vertex array must hold this one grid only.
            const uint32_t a = uint32_t(i * (cols + 1) + j), c = uint32_t(cols);
            out->insert(out->end(), {a, a + 1, a + c + 1, a + 1, a + c + 2, a + c + 1});
        }
    }
}

// Triangles between consecutive rings 0 .. rings of s + 1 vertices each.
void ring_indices(std::vector<uint32_t> *out, int32_t rings, int32_t s)
{
    // There is one more ring than there are bands, so k starts at 1 and each pass joins ring k - 1
    // to ring k.
    for (int32_t k = 1; k <= rings; k++) {
        for (int32_t j = 0; j < s; j++) {
            // With s = 3 a ring has 4 vertices, and the first quad gives (0, 4, 1) and (1, 4, 5).
            // This winding is the reverse of grid_indices, so the two helpers cannot be swapped
            // without turning the surface inside out.
            const uint32_t b = uint32_t((k - 1) * (s + 1) + j), n = uint32_t(s);
            out->insert(out->end(), {b, b + n + 1, b + 1, b + 1, b + n + 1, b + n + 2});
        }
    }
}

} // namespace

void mesh_add_group_from_arrays(mesh_set *set, std::vector<mesh_vertex> *vertices,
                                std::vector<uint32_t> *indices)
{
    // Both arrays are cleared even when the set is null. Callers with several groups depend on
    // that: each group's indices start again at 0, so leftover vertices would shift what they
    // refer to.
    if (set)
        mesh_set_add_group(set, vertices->data(), int32_t(vertices->size()), indices->data(),
                           int32_t(indices->size()));
    vertices->clear();
    indices->clear();
}

void mesh_make_box(mesh_set **set, float x_length, float y_length, float z_length, int32_t nx, int32_t ny,
                   int32_t nz)
{
    // A face of zero cells would divide by zero.
    if (!(x_length > 0) || !(y_length > 0) || !(z_length > 0) || nx < 1 || ny < 1 || nz < 1) return;
    // The three tests cover the three pairs of opposite faces. The limit holds for each face,
    // since every face becomes its own group, and not for the box as a whole.
    if (!mesh_count_fits(int64_t(nx) + 1, int64_t(ny) + 1) ||
        !mesh_count_fits(int64_t(nz) + 1, int64_t(ny) + 1) ||
        !mesh_count_fits(int64_t(nx) + 1, int64_t(nz) + 1))
        return;
    mesh_set *s = mesh_target(set);
    if (!s) return;
    const float length[3] = {x_length, y_length, z_length};
    const int32_t n[3] = {nx, ny, nz};
    // u and v are the axes (0 x, 1 y, 2 z) that the columns and rows run along, su and sv their
    // directions. w is the axis the face is perpendicular to, and sw says on which side of the
    // centre it lies.
    struct face {
        int u, v;
        float su, sv;
        int w;
        float sw;
    };
    // The signs are chosen so that direction u cross direction v points out of the box, which
    // gives all six faces the same winding from outside. For the +x face, -z cross +y is +x.
    // Flipping one sign alone would turn that face inward.
    static const face faces[6] = {{0, 1, 1, 1, 2, 1},  {0, 1, -1, 1, 2, -1}, {2, 1, -1, 1, 0, 1},
                                  {2, 1, 1, 1, 0, -1}, {0, 2, 1, -1, 1, 1},  {0, 2, 1, 1, 1, -1}};
    std::vector<mesh_vertex> vertices;
    std::vector<uint32_t> indices;
    for (const face &f : faces) {
        const int32_t cols = n[f.u], rows = n[f.v];
        const double lu = length[f.u], lv = length[f.v];
        for (int32_t i = 0; i <= rows; i++) {
            for (int32_t j = 0; j <= cols; j++) {
                double p[3];
                // Centres the grid on the origin: a length of 2 in 2 columns gives -1, 0, 1, or 1,
                // 0, -1 when su is -1. The texture coordinates ignore the sign and run from 0 to 1
                // on every face.
                p[f.u] = (j * lu / cols - lu / 2) * f.su;
                p[f.v] = (i * lv / rows - lv / 2) * f.sv;
                p[f.w] = f.sw * length[f.w] / 2;
                vertices.push_back(vertex_at(p[0], p[1], p[2], double(j) / cols, double(i) / rows));
            }
        }
        grid_indices(&indices, cols, rows);
        // Emptying the arrays here lets the next face number its vertices from 0 again.
        mesh_add_group_from_arrays(s, &vertices, &indices);
    }
}

void mesh_make_plane(mesh_set **set, float x_length, float y_length, int32_t nx, int32_t ny, float u_scale,
                     float v_scale)
{
    // Written as a negated comparison so that NaN is refused too; x_length <= 0 would let it
    // through.
    if (!(x_length > 0) || !(y_length > 0) || nx < 1 || ny < 1) return;
    if (!mesh_count_fits(int64_t(nx) + 1, int64_t(ny) + 1)) return;
    mesh_set *s = mesh_target(set);
    if (!s) return;
    std::vector<mesh_vertex> vertices;
    std::vector<uint32_t> indices;
    // Rows go up in y and columns in x, so the grid faces +z. With x_length 1, nx 2 and u_scale 3,
    // x takes -0.5, 0, 0.5 and u takes 0, 1.5, 3.
    for (int32_t i = 0; i <= ny; i++)
        for (int32_t j = 0; j <= nx; j++)
            vertices.push_back(vertex_at(double(j) * x_length / nx - x_length / 2.0,
                                         double(i) * y_length / ny - y_length / 2.0, 0,
                                         double(j) / nx * u_scale, double(i) / ny * v_scale));
    grid_indices(&indices, nx, ny);
    mesh_add_group_from_arrays(s, &vertices, &indices);
}

void mesh_make_cylinder(mesh_set **set, float height, float top_radius, float bottom_radius, int32_t segments,
                        bool side, bool top_cap, bool bottom_cap)
{
    // A radius of 0 is accepted, which is what makes a cone possible, while NaN fails the
    // comparison and is refused.
    if (!(height > 0) || !(top_radius >= 0) || !(bottom_radius >= 0) || segments < 3) return;
    // The side is the largest group, two rings of segments + 1 vertices. A cap has only segments
    // vertices, so this one test bounds the caps as well.
    if (!mesh_count_fits(int64_t(segments) + 1, 2)) return;
    mesh_set *s = mesh_target(set);
    if (!s) return;
    const double step = 2 * PI / segments, top = height / 2.0;
    std::vector<mesh_vertex> vertices;
    std::vector<uint32_t> indices;
    // The closing vertex sits exactly at angle 0.
    auto angle = [&](int32_t k) { return k == segments ? 0.0 : k * step; };
    if (side) {
        // Ring 0 is the top with v = 1, ring 1 the bottom with v = 0. Each ring repeats its first
        // position at the end because the seam needs both u = 0 and u = 1.
        for (int ring = 0; ring < 2; ring++) {
            const double r = ring == 0 ? top_radius : bottom_radius, y = ring == 0 ? top : -top;
            for (int32_t k = 0; k <= segments; k++)
                vertices.push_back(vertex_at(std::sin(angle(k)) * r, y, -std::cos(angle(k)) * r,
                                             double(k) / segments, ring == 0 ? 1 : 0));
        }
        // B is the index of the first bottom vertex. With 3 segments B is 4, and the first quad
        // becomes (0, 1, 4) and (1, 5, 4), facing outward.
        const uint32_t B = uint32_t(segments + 1);
        for (uint32_t t = 0; t < uint32_t(segments); t++)
            indices.insert(indices.end(), {t, t + 1, B + t, t + 1, B + t + 1, B + t});
        mesh_add_group_from_arrays(s, &vertices, &indices);
    }
    for (int cap = 0; cap < 2; cap++) {
        // A cap of radius 0 would be a single point, so it is left out even when asked for.
        const bool wanted = cap == 0 ? top_cap && top_radius > 0 : bottom_cap && bottom_radius > 0;
        if (!wanted) continue;
        const double r = cap == 0 ? top_radius : bottom_radius, y = cap == 0 ? top : -top;
        // A cap needs no closing vertex: its texture coordinates are the circle itself moved into
        // the unit square, so there is no seam. The vertex at angle 0 gets (0.5, 0).
        for (int32_t k = 0; k < segments; k++) {
            const double a = k * step;
            vertices.push_back(vertex_at(std::sin(a) * r, y, -std::cos(a) * r, (std::sin(a) + 1) / 2,
                                         (-std::cos(a) + 1) / 2));
        }
        // A fan around vertex 0, with segments - 2 triangles. Four segments give (0, 2, 1) and (0,
        // 3, 2) on top; the bottom uses the opposite order so that it faces down.
        for (uint32_t k = 2; k < uint32_t(segments); k++) {
            if (cap == 0)
                indices.insert(indices.end(), {0, k, k - 1});
            else
                indices.insert(indices.end(), {0, k - 1, k});
        }
        mesh_add_group_from_arrays(s, &vertices, &indices);
    }
}

void mesh_make_cone(mesh_set **set, float height, float radius, int32_t segments, bool side, bool bottom_cap)
{
    // The top ring keeps all its segments + 1 vertices at one point, each with its own u, so one
    // of the two triangles in every side quad has no area.
    mesh_make_cylinder(set, height, 0, radius, segments, side, false, bottom_cap);
}

void mesh_make_sphere(mesh_set **set, float x_radius, float y_radius, float z_radius, int32_t nx, int32_t ny)
{
    if (!(x_radius > 0) || !(y_radius >= 0) || !(z_radius >= 0) || nx < 4 || ny < 4) return;
    if (!mesh_count_fits(int64_t(nx) + 1, int64_t(ny) + 1)) return;
    mesh_set *s = mesh_target(set);
    if (!s) return;
    std::vector<mesh_vertex> vertices;
    std::vector<uint32_t> indices;
    for (int32_t k = 0; k <= ny; k++) {
        // Rings go from the bottom pole to the top one; ny = 4 gives latitudes of -90, -45, 0, 45
        // and 90 degrees. A pole is a whole ring drawn together to practically one point, so its
        // vertices can still differ in u.
        const double lat = -PI / 2 + k * PI / ny;
        for (int32_t j = 0; j <= nx; j++) {
            // The last column reuses exactly -PI, because sin and cos of a computed +PI could
            // differ in rounding and leave a hairline gap at the seam.
            const double lon = j == nx ? -PI : -PI + j * 2 * PI / nx;
            vertices.push_back(vertex_at(std::sin(lon) * std::cos(lat) * x_radius, std::sin(lat) * y_radius,
                                         -std::cos(lon) * std::cos(lat) * z_radius, double(j) / nx,
                                         double(k) / ny));
        }
    }
    ring_indices(&indices, ny, nx);
    mesh_add_group_from_arrays(s, &vertices, &indices);
}

void mesh_make_torus(mesh_set **set, float tube_radius, float ring_radius, int32_t nx, int32_t ny)
{
    if (!(tube_radius > 0) || !(ring_radius >= 0) || nx < 3 || ny < 3) return;
    if (!mesh_count_fits(int64_t(nx) + 1, int64_t(ny) + 1)) return;
    mesh_set *s = mesh_target(set);
    if (!s) return;
    std::vector<mesh_vertex> vertices;
    std::vector<uint32_t> indices;
    for (int32_t k = 0; k <= ny; k++) {
        // t goes round the ring about the z axis, p below goes round the tube. k * 2 is an int32_t
        // product, and the vertex limit keeps it far from overflow.
        const double t = k * 2 * PI / ny;
        for (int32_t j = 0; j <= nx; j++) {
            const double p = j == nx ? 0.0 : j * 2 * PI / nx;
            // p = 0 is the side of the tube nearest the axis. With a tube radius of 0.1 and a ring
            // radius of 0.5, q runs from 0.4 at p = 0 to 0.6 at p = PI.
            const double q = ring_radius - tube_radius * std::cos(p);
            vertices.push_back(vertex_at(std::cos(t) * q, -std::sin(t) * q, std::sin(p) * tube_radius,
                                         double(j) / nx, double(k) / ny));
        }
    }
    ring_indices(&indices, ny, nx);
    mesh_add_group_from_arrays(s, &vertices, &indices);
}

void mesh_make_lathe(mesh_set **set, const std::vector<vec2> &points, int32_t segments, bool side)
{
    const int64_t n = int64_t(points.size());
    // Without the side flag there is nothing to build, so the function returns before a set is
    // allocated. At least two points also keep the n - 1 divisor below from being zero.
    if (n < 2 || segments < 3 || !side) return;
    if (!mesh_count_fits(n, int64_t(segments) + 1)) return;
    mesh_set *s = mesh_target(set);
    if (!s) return;
    std::vector<mesh_vertex> vertices;
    std::vector<uint32_t> indices;
    for (int64_t k = 0; k < n; k++) {
        const double px = points[size_t(k)].x, py = points[size_t(k)].y;
        for (int32_t j = 0; j <= segments; j++) {
            const double a = j == segments ? 0.0 : j * 2 * PI / segments;
            // The point's x becomes the radius and its y is negated: (1, 2) sweeps a circle of
            // radius 1 at height -2. v follows the point's index and not the distance along the
            // profile, so three points get 0, 0.5 and 1 however far apart they are.
            vertices.push_back(vertex_at(px * std::sin(a), -py, px * std::cos(a), double(j) / segments,
                                         double(k) / double(n - 1)));
        }
    }
    ring_indices(&indices, int32_t(n - 1), segments);
    mesh_add_group_from_arrays(s, &vertices, &indices);
}

// --- The classes ---

namespace
{

primitive_object *primitive_of(object_header *o)
{
    return object_as<primitive_object>(o, PRIMITIVE_TYPE_ID);
}

// Only marks the object. The work waits for the next primitive_render, so several property changes
// between two draws cost one rebuild.
void primitive_changed(object_header *object)
{
    if (primitive_object *p = primitive_of(object)) p->rebuild = 1;
}

// Expects p->mesh to be null, as primitive_render leaves it; a set still there would have the new
// groups appended to it. When the generator refuses the parameters, p->mesh stays null and the
// caller reads that as failure.
void primitive_generate(object_header *object, primitive_object *p)
{
    mesh_set **set = &p->mesh;
    // The type id decides which layout the object is read as. Each shape struct starts with
    // primitive_object, so p and the cast pointer refer to the same memory.
    switch (base_builtin_type(object->cls->type_id) & TYPE_ELEMENT_MASK) {
        case BOX_TYPE_ID: {
            auto *b = reinterpret_cast<box_object *>(object);
            mesh_make_box(set, b->x_length, b->y_length, b->z_length, b->nx, b->ny, b->nz);
            break;
        }
        case CONE_TYPE_ID: {
            auto *c = reinterpret_cast<cone_object *>(object);
            // ny is the number of segments around the axis. An object that is not solid loses its
            // cap here, and primitive_render passes the same flag on when it queues the mesh.
            mesh_make_cone(set, c->height, c->bottom_radius, c->ny, true, p->solid);
            break;
        }
        case CYLINDER_TYPE_ID: {
            auto *c = reinterpret_cast<cylinder_object *>(object);
            mesh_make_cylinder(set, c->height, c->top_radius, c->bottom_radius, c->ny, true, p->solid,
                               p->solid);
            break;
        }
        case LATHE_TYPE_ID: {
            auto *l = reinterpret_cast<lathe_object *>(object);
            std::vector<vec2> points;
            // The path may be null, which is its default, or no longer live, so both are tested
            // before it is read. If any test fails no mesh is made. The points are read only
            // during a build.
            if (l->path && object_is_live(l->path) && path_profile_points(l->path, &points))
                mesh_make_lathe(set, points, l->nx, true);
            break;
        }
        case PLANE_TYPE_ID: {
            auto *pl = reinterpret_cast<plane_object *>(object);
            // Only the plane takes the uv scale; the other generators produce coordinates from 0
            // to 1.
            mesh_make_plane(set, pl->x_length, pl->y_length, pl->nx, pl->ny, p->uv_scale_x, p->uv_scale_y);
            break;
        }
        case SPHERE_TYPE_ID: {
            auto *s = reinterpret_cast<sphere_object *>(object);
            mesh_make_sphere(set, s->x_radius, s->y_radius, s->z_radius, s->nx, s->ny);
            break;
        }
        case TORUS_TYPE_ID: {
            auto *t = reinterpret_cast<torus_object *>(object);
            // inner_radius is the radius of the tube and outer_radius the distance from the centre
            // to the middle of the tube. The defaults 0.1 and 0.5 therefore give a torus reaching
            // out to 0.6 with a hole of radius 0.4.
            mesh_make_torus(set, t->inner_radius, t->outer_radius, t->nx, t->ny);
            break;
        }
        default: break;
    }
}

// Frees the set the object owns. The pointer is cleared so that nothing reading the object
// afterwards finds a freed mesh.
void primitive_destroyed(object_header *object)
{
    primitive_object *p = primitive_of(object);
    if (!p) return;
    mesh_set_free(p->mesh);
    p->mesh = nullptr;
}

void primitive_init(object_header *object)
{
    primitive_object *p = primitive_of(object);
    if (!p) return;
    p->rebuild = 1;
    visobj_hooks &hooks = p->base.base.hooks;
    // A render hook that is already set is kept; primitive_render is only the default.
    if (!hooks.render_hook) hooks.render_hook = primitive_render;
}

} // namespace

void primitive_render(object_header *object)
{
    primitive_object *p = primitive_of(object);
    if (!p) return;
    visobj_3d_block &t = p->base.t;
    // A failed build leaves the mesh null, so it is tried again at every draw even with rebuild
    // cleared. A lathe whose path becomes usable later thus appears without a property change.
    if (!p->mesh || p->rebuild) {
        p->rebuild = 0;
        mesh_set_free(p->mesh);
        p->mesh = nullptr;
        primitive_generate(object, p);
        // A set without groups has nothing to draw and is treated like a refused build.
        if (p->mesh && p->mesh->groups.empty()) {
            mesh_set_free(p->mesh);
            p->mesh = nullptr;
        }
        if (!p->mesh) {
            t.native_width = t.native_height = t.native_depth = 0;
            return;
        }
        // Smoothing works on vertices shared between triangles. Flat shading needs a separate
        // normal for each triangle, so the vertices must be split up before the frames are
        // computed.
        if (p->is_smoothed) {
            mesh_compute_smooth_normals(p->mesh, false);
        } else {
            mesh_deindex_vertices(p->mesh);
            mesh_compute_tangents(p->mesh);
        }
        // Only a size of exactly 0 takes the native value, so a size already set survives later
        // rebuilds.
        if (t.width == 0) t.width = t.native_width;
        if (t.height == 0) t.height = t.native_height;
        if (t.depth == 0) t.depth = t.native_depth;
    }
    render_queue_mesh_set_3d(object, p->mesh, p->solid != 0);
}

// PRIMITIVE comes first because the shape classes name it as parent. The shapes are registered
// without an init function of their own; primitive_init is given to the parent alone.
void register_primitive_classes()
{
    const int32_t P = PRIMITIVE_TYPE_ID;
    register_class_hidden(P, int32_t(sizeof(primitive_object)), atom_intern_name("PRIMITIVE"),
                          primitive_init);
    set_parent_class(P, VISOBJ_3D_TYPE_ID);
    // Every property registered here and below has primitive_changed as its callback. A new
    // property that affects the mesh needs it too, or the old mesh would stay on screen.
    register_property("is_smoothed", P, int32_t(offsetof(primitive_object, is_smoothed)), TYPE_BOOL,
                      primitive_changed, 0);
    register_property("solid", P, int32_t(offsetof(primitive_object, solid)), TYPE_UINT8, primitive_changed,
                      1);
    register_property("uv_scale_x", P, int32_t(offsetof(primitive_object, uv_scale_x)), TYPE_REAL32,
                      primitive_changed, 1.0);
    register_property("uv_scale_y", P, int32_t(offsetof(primitive_object, uv_scale_y)), TYPE_REAL32,
                      primitive_changed, 1.0);
    register_property("uv_scale_z", P, int32_t(offsetof(primitive_object, uv_scale_z)), TYPE_REAL32,
                      primitive_changed, 1.0);
    object_add_destroy_hook_for(PRIMITIVE_TYPE_ID, primitive_destroyed);

    // value holds the default of any numeric type. A double represents every int32_t exactly, so
    // converting the counts back loses nothing.
    struct field {
        const char *name;
        int32_t offset, type;
        double value;
    };
    struct kind {
        int32_t id;
        const char *name;
        int32_t size;
        std::vector<field> fields;
    };
    // Offsets are measured from the start of the whole object, base included. The box defaults of
    // 2 cells per axis give 9 vertices and 8 triangles per face, 54 and 48 in all before any
    // splitting.
    const kind kinds[] = {
        {BOX_TYPE_ID,
         "box",
         int32_t(sizeof(box_object)),
         {{"nx", int32_t(offsetof(box_object, nx)), TYPE_INT32, 2},
          {"ny", int32_t(offsetof(box_object, ny)), TYPE_INT32, 2},
          {"nz", int32_t(offsetof(box_object, nz)), TYPE_INT32, 2},
          {"x_length", int32_t(offsetof(box_object, x_length)), TYPE_REAL32, 1},
          {"y_length", int32_t(offsetof(box_object, y_length)), TYPE_REAL32, 1},
          {"z_length", int32_t(offsetof(box_object, z_length)), TYPE_REAL32, 1}}},
        {CONE_TYPE_ID,
         "cone",
         int32_t(sizeof(cone_object)),
         {{"ny", int32_t(offsetof(cone_object, ny)), TYPE_INT32, 16},
          {"bottom_radius", int32_t(offsetof(cone_object, bottom_radius)), TYPE_REAL32, 0.5},
          {"height", int32_t(offsetof(cone_object, height)), TYPE_REAL32, 1}}},
        {CYLINDER_TYPE_ID,
         "cylinder",
         int32_t(sizeof(cylinder_object)),
         {{"ny", int32_t(offsetof(cylinder_object, ny)), TYPE_INT32, 16},
          {"top_radius", int32_t(offsetof(cylinder_object, top_radius)), TYPE_REAL32, 0.5},
          {"bottom_radius", int32_t(offsetof(cylinder_object, bottom_radius)), TYPE_REAL32, 0.5},
          {"height", int32_t(offsetof(cylinder_object, height)), TYPE_REAL32, 1}}},
        {LATHE_TYPE_ID,
         "lathe",
         int32_t(sizeof(lathe_object)),
         {{"nx", int32_t(offsetof(lathe_object, nx)), TYPE_INT32, 16},
          {"path", int32_t(offsetof(lathe_object, path)), TYPE_OBJECT, 0}}},
        {PLANE_TYPE_ID,
         "plane",
         int32_t(sizeof(plane_object)),
         {{"nx", int32_t(offsetof(plane_object, nx)), TYPE_INT32, 2},
          {"ny", int32_t(offsetof(plane_object, ny)), TYPE_INT32, 2},
          {"x_length", int32_t(offsetof(plane_object, x_length)), TYPE_REAL32, 1},
          {"y_length", int32_t(offsetof(plane_object, y_length)), TYPE_REAL32, 1}}},
        {SPHERE_TYPE_ID,
         "sphere",
         int32_t(sizeof(sphere_object)),
         {{"nx", int32_t(offsetof(sphere_object, nx)), TYPE_INT32, 16},
          {"ny", int32_t(offsetof(sphere_object, ny)), TYPE_INT32, 16},
          {"x_radius", int32_t(offsetof(sphere_object, x_radius)), TYPE_REAL32, 0.5},
          {"y_radius", int32_t(offsetof(sphere_object, y_radius)), TYPE_REAL32, 0.5},
          {"z_radius", int32_t(offsetof(sphere_object, z_radius)), TYPE_REAL32, 0.5}}},
        {TORUS_TYPE_ID,
         "torus",
         int32_t(sizeof(torus_object)),
         {{"nx", int32_t(offsetof(torus_object, nx)), TYPE_INT32, 16},
          {"ny", int32_t(offsetof(torus_object, ny)), TYPE_INT32, 16},
          {"inner_radius", int32_t(offsetof(torus_object, inner_radius)), TYPE_REAL32, 0.1},
          {"outer_radius", int32_t(offsetof(torus_object, outer_radius)), TYPE_REAL32, 0.5}}},
    };
    for (const kind &k : kinds) {
        register_class(k.id, k.size, atom_intern_name(k.name), nullptr);
        set_parent_class(k.id, P);
        for (const field &f : k.fields) {
            // The default must be passed in the C++ type that matches the property: 16 goes in as
            // int32_t, 0.5 as double, and path gets nullptr, its 0 in the table never being read.
            if (f.type == TYPE_OBJECT)
                register_property(f.name, k.id, f.offset, f.type, primitive_changed, nullptr);
            else if (f.type == TYPE_INT32)
                register_property(f.name, k.id, f.offset, f.type, primitive_changed, int32_t(f.value));
            else
                register_property(f.name, k.id, f.offset, f.type, primitive_changed, f.value);
        }
    }
}
