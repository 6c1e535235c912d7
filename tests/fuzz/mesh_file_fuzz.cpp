// Reads any input as a mesh file, then runs the operations a loaded mesh
// meets (smooth normals, flat frames, picking) on what it gave.
#include "scene/mesh_file.h"

#include "render/texture.h"
#include "scene/mesh_util.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        texture_cache_init();
        mesh_pick_init();
        return true;
    }();
    (void) ready;
    if (size > (1u << 20)) return 0;
    mesh_set *set = mesh_read_j3d_bytes(data, size, u"fuzz/mesh.jw3");
    if (set) {
        mesh_compute_smooth_normals(set, false);
        if (mesh_build_collision_model(set, false) == 0) {
            const vec3 origin = {0, 0, 10}, direction = {0, 0, -1};
            mesh_pick_hit hit;
            mesh_ray_cast(set, &origin, &direction, 20, false, &hit);
        }
        mesh_deindex_vertices(set);
        mesh_compute_tangents(set);
    }
    mesh_set_free(set);
    texture_registry_free();
    return 0;
}
