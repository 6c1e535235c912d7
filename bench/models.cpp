// Model benchmark: 1,000 box primitives drawn through a camera on the
// offscreen OpenGL context (frames per second times boxes: models per
// second), beside a plain OpenGL loop of our own drawing the same 1,000
// boxes with the same fixed-function state, the limit of the device; and
// the time to load a mesh file of about 100,000 triangles (reading,
// checking and smooth normals), beside a bare decode of the same bytes
// into arrays without checks or normals.
//   models [SECONDS]    2 by default, per drawing side
#include "app/classes.h"
#include "engine/machine/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/types.h"
#include "engine/library/resource_reader.h"
#include "host/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/visobj.h"
#include "scene/mesh_file.h"
#include "scene/mesh_util.h"
#include "scene/primitive.h"
#include "support/mesh_file_writer.h"

#include <GL/glew.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

constexpr int32_t WIDTH = 800, HEIGHT = 600, BOXES = 1000;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Frames per second of draw() over the given seconds, after a warm-up.
template <typename F>
double frames_per_second(double seconds, F draw)
{
    for (int i = 0; i < 10; i++) draw();
    glFinish();
    int frames = 0;
    const double start = now();
    double t = start;
    while (t - start < seconds) {
        draw();
        frames++;
        t = now();
    }
    glFinish();
    return frames / (now() - start);
}

// Box positions: a 10 x 10 x 10 block in front of the camera.
vec3 box_position(int i)
{
    return {float(i % 10) * 3 - 13.5f, float(i / 10 % 10) * 3 - 13.5f, float(i / 100) * -3};
}

byte_buffer *big_file;
bool serve_big(const char16_t *, byte_buffer *out, int64_t *)
{
    return buffer_assign(out, big_file);
}

// Two grids of 159 x 159 vertices: 99,856 triangles.
std::vector<uint8_t> big_mesh()
{
    fixture_mesh m;
    for (int g = 0; g < 2; g++) {
        fixture_group group{"grid" + std::to_string(g), 0, {}, {}};
        const int n = 159;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                group.vertices.push_back(
                    {float(j), float(i), float((i * j) % 7) * 0.1f + g, j / float(n), i / float(n), {}});
        for (int i = 0; i + 1 < n; i++)
            for (int j = 0; j + 1 < n; j++) {
                const uint16_t a = uint16_t(i * n + j);
                fixture_triangle t1{{a, uint16_t(a + 1), uint16_t(a + n)}, {}},
                    t2{{uint16_t(a + 1), uint16_t(a + n + 1), uint16_t(a + n)}, {}};
                group.triangles.push_back(t1);
                group.triangles.push_back(t2);
            }
        m.groups.push_back(group);
    }
    m.materials = {{"m", {0, 0, 0, 1}, {1, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, 0, ""}};
    m.skeleton_kind = 2;
    return write_mesh_file(m);
}

// The bare decode: positions and indices only, no checks, no normals.
size_t bare_decode(const std::vector<uint8_t> &f, std::vector<float> *positions,
                   std::vector<uint32_t> *indices)
{
    auto u32 = [&](size_t at) {
        return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
    };
    auto u16 = [&](size_t at) { return uint32_t(f[at]) << 8 | f[at + 1]; };
    auto real = [&](size_t at) {
        uint32_t b = u32(at);
        float v;
        memcpy(&v, &b, 4);
        return v;
    };
    size_t at = 64 + 16;
    const uint32_t groups = u32(at);
    at += 4;
    for (uint32_t g = 0; g < groups; g++) {
        at += 4 + u32(at) + 8;
        const uint32_t n = u32(at);
        at += 4;
        for (uint32_t v = 0; v < n; v++) {
            for (int k = 0; k < 3; k++) positions->push_back(real(at + 4 + 4 * k));
            at += 24;
            at += 2 + 6 * u16(at);
        }
        const uint32_t t = u32(at);
        at += 4;
        for (uint32_t i = 0; i < t; i++) {
            at += 4;
            for (int c = 0; c < 3; c++, at += 14) indices->push_back(u16(at));
        }
    }
    return indices->size() / 3;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    register_all_classes();
    mesh_pick_init();
    texture_cache_init();
    window_record *w = window_state_new();
    w->width = WIDTH;
    w->height = HEIGHT;
    render_init();
    render_scene_init();
    render_set_renderer_type(RENDERER_OPENGL);
    // The window becomes an OpenGL one when the device is made on it.
    if (window_open() != 0 || render_create_device() != 0 || !pw_window_has_opengl(w->handle)) {
        fprintf(stderr, "models: no OpenGL window\n");
        return 1;
    }
    pw_gl_set_swap_interval(0);
    render_set_client_size(WIDTH, HEIGHT);
    render_set_viewport(0, 0, WIDTH, HEIGHT);

    // Ours: a camera whose world is one box with 999 box children.
    const int32_t camera_type = class_new_dynamic(atom_intern_name("bench_camera"))->type_id;
    set_parent_class(camera_type, VISOBJ_CAMERA_TYPE_ID);
    object_header *root = object_create(TYPE_OBJECT);
    visobj_camera *cam = visobj_camera_of(object_create(camera_type));
    object_add_child(root, &cam->base.base.header);
    cam->base.width = WIDTH;
    cam->base.height = HEIGHT;
    cam->position = {0, 0, 60};
    std::vector<box_object *> boxes;
    for (int i = 0; i < BOXES; i++) {
        auto *b = reinterpret_cast<box_object *>(object_create(BOX_TYPE_ID));
        const vec3 p = box_position(i);
        b->base.base.t.x = p.x;
        b->base.base.t.y = p.y;
        b->base.base.t.z = p.z;
        if (i > 0) object_add_child(&boxes[0]->base.base.base.header, &b->base.base.base.header);
        boxes.push_back(b);
    }
    cam->world = &boxes[0]->base.base.base.header;
    const double ours = frames_per_second(seconds, [&] {
        render_begin_frame();
        render_scene_current_viewport(root, true);
        render_end_frame();
    });

    // The plain loop: the same de-indexed box mesh, one matrix per box,
    // lit, depth tested, back faces culled.
    const mat4 projection = render_list_3d->projection, view = render_list_3d->view;
    const double plain = frames_per_second(seconds, [&] {
        render_begin_frame();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixf(projection.m);
        glMatrixMode(GL_MODELVIEW);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glEnable(GL_LIGHTING);
        glEnable(GL_LIGHT0);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_NORMAL_ARRAY);
        for (int i = 0; i < BOXES; i++) {
            const vec3 p = box_position(i);
            const vec3 q = i == 0 ? vec3{0, 0, 0} : box_position(0);
            mat4 world, mv;
            mat4_identity(&world);
            world.m[12] = p.x + q.x, world.m[13] = p.y + q.y, world.m[14] = p.z + q.z;
            mat4_multiply(&view, &mv, &world);
            glLoadMatrixf(mv.m);
            for (const mesh_group *g : boxes[size_t(i)]->base.mesh->groups) {
                const auto *v = static_cast<const mesh_vertex *>(g->vertices);
                glVertexPointer(3, GL_FLOAT, sizeof(mesh_vertex), &v->x);
                glNormalPointer(GL_FLOAT, sizeof(mesh_vertex), &v->nx);
                glDrawElements(GL_TRIANGLES, g->index_count, GL_UNSIGNED_INT, g->indices);
            }
        }
        glDisableClientState(GL_NORMAL_ARRAY);
        glDisableClientState(GL_VERTEX_ARRAY);
        render_end_frame();
    });

    // Loading a mesh file of about 100,000 triangles.
    const std::vector<uint8_t> bytes = big_mesh();
    big_file = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    resource_reader_set(serve_big);
    constexpr int LOADS = 5;
    double load = 1e9, bare = 1e9;
    size_t triangles = 0;
    for (int i = 0; i < LOADS; i++) {
        double t = now();
        mesh_set *set = mesh_load(u"big.jw3");
        load = std::min(load, now() - t);
        triangles = 0;
        for (const mesh_group *g : set->groups) triangles += size_t(g->index_count / 3);
        mesh_cache_clear();
        std::vector<float> positions;
        std::vector<uint32_t> indices;
        t = now();
        bare_decode(bytes, &positions, &indices);
        bare = std::min(bare, now() - t);
    }

    printf("%-34s %12s %12s %8s\n", "", "ours", "plain GL", "ratio");
    printf("%-34s %12.0f %12.0f %8.2f\n", "boxes drawn per second (1,000)", ours * BOXES, plain * BOXES,
           ours / plain);
    printf("%-34s %12.1f %12.1f\n", "frames per second", ours, plain);
    printf("%-34s %12.1f %12.1f %8.2f\n", "mesh file load, ms", load * 1000, bare * 1000, load / bare);
    printf("(%zu triangles, %d bytes; the bare decode skips the checks and the normals)\n", triangles,
           big_file->length);
    buffer_free(big_file);
    return 0;
}
