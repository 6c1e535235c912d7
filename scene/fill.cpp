// Tessellated fills: one GLU tessellator that hands back independent
// triangles as indices into the fill vertex array.
#include "scene/fill.h"

#include "engine/log.h"

#include <GL/glu.h>

#include <cmath>
#include <deque>
#include <vector>

namespace
{

// The tessellator keeps the addresses of the vertices it is given and of
// the ones it combines, so the array is a deque: entries never move.
struct fill_vertex {
    // The tessellator reads its input position from this array. The index below is the entry's own
    // place in fill_vertices, which is what the triangles refer to.
    double xyz[3];
    uint8_t flag;
    uint32_t index;
};

GLUtesselator *fill_tess;
std::deque<fill_vertex> fill_vertices;
std::vector<uint32_t> fill_indices;

void fill_nothing(GLenum) {}
void fill_end() {}
// Does nothing, but registering an edge flag callback makes GLU emit independent triangles instead
// of fans and strips. Without it, the index list could not be read in groups of three.
void fill_edge_flag(GLboolean) {}

void fill_vertex_callback(void *data)
{
    fill_indices.push_back(static_cast<fill_vertex *>(data)->index);
}

// Called where contours cross or points coincide. The neighbours and weights are ignored because
// shape_fill_path derives texture coordinates from position alone. The new vertex goes behind
// those already stored and takes the next index.
void fill_combine_callback(GLdouble coords[3], void *[4], GLfloat[4], void **out)
{
    fill_vertex v{{coords[0], coords[1], 0}, 0, uint32_t(fill_vertices.size())};
    fill_vertices.push_back(v);
    *out = &fill_vertices.back();
}

// An error is logged and nothing more; shape_fill_path goes on with the triangles already
// received.
void fill_error_callback(GLenum error)
{
    const GLubyte *text = gluErrorString(error);
    log_printf("warn: tessellation error: %s\n", text ? reinterpret_cast<const char *>(text) : "unknown");
}

GLdouble fill_winding(int32_t rule)
{
    switch (rule) {
        case FILL_RULE_ODD: return GLU_TESS_WINDING_ODD;
        case FILL_RULE_POSITIVE: return GLU_TESS_WINDING_POSITIVE;
        case FILL_RULE_NEGATIVE: return GLU_TESS_WINDING_NEGATIVE;
        case FILL_RULE_ABS_GEQ_TWO: return GLU_TESS_WINDING_ABS_GEQ_TWO;
        default: return GLU_TESS_WINDING_NONZERO;
    }
}

} // namespace

void shape_fill_init()
{
    // Repeated calls cost nothing. After a failed creation the pointer is still null, so the next
    // call tries again.
    if (fill_tess) return;
    fill_tess = gluNewTess();
    if (!fill_tess) return;
    gluTessCallback(fill_tess, GLU_TESS_BEGIN, reinterpret_cast<_GLUfuncptr>(fill_nothing));
    gluTessCallback(fill_tess, GLU_TESS_END, reinterpret_cast<_GLUfuncptr>(fill_end));
    gluTessCallback(fill_tess, GLU_TESS_EDGE_FLAG, reinterpret_cast<_GLUfuncptr>(fill_edge_flag));
    gluTessCallback(fill_tess, GLU_TESS_VERTEX, reinterpret_cast<_GLUfuncptr>(fill_vertex_callback));
    gluTessCallback(fill_tess, GLU_TESS_COMBINE, reinterpret_cast<_GLUfuncptr>(fill_combine_callback));
    gluTessCallback(fill_tess, GLU_TESS_ERROR, reinterpret_cast<_GLUfuncptr>(fill_error_callback));
}

mesh_group *shape_fill_path(const flat_point_list &points, mesh_set *set, int32_t fill_rule, uint32_t color,
                            int32_t texture_a, int32_t texture_b, float min_x, float min_y, float width,
                            float height)
{
    if (!set || points.size() < 2) return nullptr;
    for (const flat_point &p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return nullptr;
    shape_fill_init();
    if (!fill_tess) return nullptr;
    fill_vertices.clear();
    fill_indices.clear();
    gluTessProperty(fill_tess, GLU_TESS_WINDING_RULE, fill_winding(fill_rule));
    gluTessBeginPolygon(fill_tess, nullptr);
    gluTessBeginContour(fill_tess);
    for (size_t i = 0; i < points.size(); i++) {
        const flat_point &p = points[i];
        // Flag 0 closes the running contour and opens the next. The first point is exempt because
        // its contour was opened before the loop.
        if (p.flag == 0 && i > 0) {
            gluTessEndContour(fill_tess);
            gluTessBeginContour(fill_tess);
        }
        // The size is read before the push, so it equals the new entry's index. The tessellator
        // gets the address of the stored entry, not of a temporary, since it uses it until the
        // polygon ends.
        fill_vertices.push_back({{p.x, p.y, p.z}, p.flag, uint32_t(fill_vertices.size())});
        fill_vertex &v = fill_vertices.back();
        gluTessVertex(fill_tess, v.xyz, &v);
    }
    gluTessEndContour(fill_tess);
    gluTessEndPolygon(fill_tess);
    // An error part way may leave a triangle unfinished.
    fill_indices.resize(fill_indices.size() - fill_indices.size() % 3);
    // Leaving here, before the material is pushed, keeps an empty fill from changing the set.
    if (fill_indices.empty()) return nullptr;

    std::vector<vertex_textured> v;
    v.reserve(fill_vertices.size());
    for (const fill_vertex &f : fill_vertices) {
        const float x = float(f.xyz[0]), y = float(f.xyz[1]);
        // With min_x 10 and width 20, x 15 gives u 0.25. The v axis is flipped, so y at min_y
        // gives 1 and y at min_y + height gives 0. A zero or negative extent gives 0 instead of
        // dividing.
        const float u = width > 0 ? (x - min_x) / width : 0;
        const float tv = height > 0 ? 1 - (y - min_y) / height : 0;
        v.push_back({x, y, 0, u, tv});
    }
    render_material m = render_material_default;
    m.diffuse = color;
    m.texture_slot[0] = texture_a;
    m.texture_slot[1] = texture_b;
    m.lighting = 0;
    m.depth_test = 0;
    m.depth_write = 0;
    m.cull = 0;
    m.normalize = 0;
    m.clamp = 1;
    set->materials.push_back(m);
    // The group refers to its material by index, so the material just pushed must still be the
    // last one.
    return mesh_set_add_group_of(set, int32_t(set->materials.size() - 1), PRIMITIVE_TRIANGLES,
                                 VERTEX_FORMAT_TEXTURED, v.data(), int32_t(v.size()), fill_indices.data(),
                                 int32_t(fill_indices.size()));
}
