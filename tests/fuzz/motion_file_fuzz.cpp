// Reads any input as a motion document, as HTR text and as a mesh file's
// skeleton, then links, poses and copies what each gave.
#include "scene/mesh_file.h"
#include "scene/motion_file.h"

#include <cstddef>
#include <cstdint>

namespace
{

void motion_fuzz_exercise(motion *m)
{
    if (!m) return;
    motion_link_bones(m);
    motion_compute_bind_pose(m);
    for (float t : {-1.0f, 0.0f, 2.5f, 1.0e6f}) motion_evaluate(m, t, t > 0 ? MOTION_LOOP : 0);
    motion *copy = motion_clone(m);
    const quaternion q = {0, 0.7071f, 0, 0.7071f};
    motion_rotate_root(copy, &q);
    motion_blend(m, copy, 1, 1);
    motion_free(copy);
    motion_free(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    motion_fuzz_exercise(motion_read_tsm_bytes(data, size));
    motion_fuzz_exercise(motion_read_htr_bytes(data, size));
    motion_fuzz_exercise(motion_read_j3d_bytes(data, size, u"fuzz/motion.jw3"));
    return 0;
}
