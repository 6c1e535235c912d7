// Shapes beside cairo: 10,000 random closed outlines of four cubic curves
// each, in an 800 x 600 area. Ours flattens, tessellates (fill) and
// strokes them into meshes; cairo fills and strokes the same outlines into
// an 800 x 600 image. Prints both times per run of all outlines and the
// ratio (ours / cairo).
#include "bench/collecting_reporter.h"
#include "engine/library/random.h"
#include "scene/fill.h"
#include "scene/path.h"
#include "scene/stroke.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cfloat>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{

// Times our shape pipeline and cairo on one shared set of outlines, then prints the ratio of the
// two. Both benchmark functions take their input from a list that is built once, on the first
// request, before either timed loop starts. The collecting reporter stores each result under its
// benchmark name, and main reads the two results back by those same names.
constexpr int OUTLINES = 10000, WIDTH = 800, HEIGHT = 600;

struct outline {
    float x[13], y[13]; // start, then control, control, end per curve
};

const std::vector<outline> &outlines()
{
    static std::vector<outline> all;
    if (!all.empty()) return all;
    random_seed(1);
    // Maps a draw of 0 to half the spread below the centre and a draw of 32767 to half above it:
    // centre 400 with spread 800 gives 0 and 800.
    auto coordinate = [](float centre, float spread) {
        return centre + (float(random_next()) / 32767 - 0.5f) * spread;
    };
    for (int i = 0; i < OUTLINES; i++) {
        outline o;
        // The centre lies anywhere in the area and the points within 40 of it, so an outline near
        // an edge can reach outside the area.
        const float cx = coordinate(WIDTH / 2.0f, WIDTH), cy = coordinate(HEIGHT / 2.0f, HEIGHT);
        for (int k = 0; k < 13; k++) {
            o.x[k] = coordinate(cx, 80);
            o.y[k] = coordinate(cy, 80);
        }
        // The last end point becomes the start point, which closes the fourth curve exactly.
        o.x[12] = o.x[0], o.y[12] = o.y[0];
        all.push_back(o);
    }
    return all;
}

void ours(benchmark::State &state)
{
    const std::vector<outline> &all = outlines();
    for (auto _ : state) {
        size_t triangles = 0;
        for (const outline &o : all) {
            std::vector<path_outline_node> nodes(5);
            nodes[0] = {MOVETO_TYPE_ID, o.x[0], o.y[0], 1, 0, 0, 0, 0, 0, 0, 0};
            for (int c = 0; c < 4; c++) {
                // Index of the curve's first control point: curve 0 uses points 1, 2 and 3, curve
                // 3 uses 10, 11 and 12.
                const int k = 1 + 3 * c;
                // A node holds the end point first and the two control points after it, unlike the
                // order in outline.
                nodes[size_t(c) + 1] = {CURVETO_TYPE_ID, o.x[k + 2], o.y[k + 2], 1, o.x[k], o.y[k], 1,
                                        o.x[k + 1],      o.y[k + 1], 1,          0};
            }
            flat_point_list pts;
            // The bounds start inverted, so the first point compared with them replaces both; the
            // fill needs them as corner and size.
            double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
            path_flatten_outline(nodes, true, &pts, lo, hi);
            mesh_set *set = mesh_set_alloc();
            shape_fill_path(pts, set, FILL_RULE_NONZERO, 0x3366CCFF, -1, -1, float(lo[0]), float(lo[1]),
                            float(hi[0] - lo[0]), float(hi[1] - lo[1]));
            // Width 2 and round joins match the cairo side. The request only points at the mesh
            // set and the points, so both must outlive the stroke call.
            stroke_request r{set,
                             &pts,
                             true,
                             float(path_length(pts, true)),
                             2,
                             STROKE_CAP_BUTT,
                             STROKE_JOIN_ROUND,
                             STROKE_TYPE_STRETCH,
                             10,
                             0x000000FF,
                             -1};
            shape_stroke_mesh(&r);
            for (const mesh_group *g : set->groups) triangles += size_t(g->index_count / 3);
            mesh_set_free(set);
        }
        benchmark::DoNotOptimize(triangles);
    }
}

void with_cairo(benchmark::State &state)
{
    const std::vector<outline> &all = outlines();
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
    cairo_t *cr = cairo_create(surface);
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (auto _ : state) {
        for (const outline &o : all) {
            cairo_move_to(cr, o.x[0], o.y[0]);
            for (int c = 0; c < 4; c++) {
                const int k = 1 + 3 * c;
                cairo_curve_to(cr, o.x[k], o.y[k], o.x[k + 1], o.y[k + 1], o.x[k + 2], o.y[k + 2]);
            }
            cairo_close_path(cr);
            cairo_set_source_rgba(cr, 0.2, 0.4, 0.8, 1);
            // Preserving the path lets the stroke reuse it; cairo_stroke then clears it for the
            // next outline.
            cairo_fill_preserve(cr);
            cairo_set_source_rgba(cr, 0, 0, 0, 1);
            cairo_stroke(cr);
        }
        cairo_surface_flush(surface);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

} // namespace

// The unit matters beyond the console: the reporter divides the adjusted time by 1e3, which gives
// seconds only for milliseconds.
BENCHMARK(ours)->Name("shapes/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(with_cairo)->Name("shapes/cairo")->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that did not run, for example because of a filter, reads as 0 here, and the
    // ratio is then skipped.
    const double a = reporter.seconds["shapes/ours"], b = reporter.seconds["shapes/cairo"];
    if (a > 0 && b > 0)
        printf("10,000 outlines: ours %.1f ms, cairo %.1f ms, ratio (ours / cairo) %.2f\n", a * 1e3, b * 1e3,
               a / b);
    benchmark::Shutdown();
    return 0;
}
