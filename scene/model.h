// The model classes, which show a mesh file in the scene: model_3d (also
// named mesh and model) and model_static_3d in 3D worlds, model_2d and
// model_static_2d as camera-and-3D objects placing a 3D model in a 2D
// layout. Each holds the shared cached set of its `filename`; the animated
// classes also hold a per-model copy whose vertices are skinned every frame
// to the pose of their motion: the `animation` object's when one is set,
// else the file's own skeleton (model_3d blends from the previous motion
// over `blend_duration`). The render hook queues one draw item per group
// on the 3D list; the hit test casts the ray of the point asked about at
// the set.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/library/vecmath.h"
#include "render/visobj.h"
#include "scene/mesh_set.h"
#include "scene/motion.h"

#include <cstdint>

constexpr int32_t MODEL_2D_TYPE_ID = 107;
constexpr int32_t MODEL_3D_TYPE_ID = 108;
constexpr int32_t MODEL_STATIC_2D_TYPE_ID = 109;
constexpr int32_t MODEL_STATIC_3D_TYPE_ID = 110;

// The fields every model class keeps after its visual base; the static
// classes register only filename and materials.
struct model_state {
    wstring *filename;
    object_header *animation; // an animation object, kept for scripts
    float time;
    object_header *materials; // ARRAY of material, one per material of the set
    uint8_t is_smoothed, need_tangents, need_binormals, cull_backfaces, looping;
    float blend_duration;
    mesh_set *mesh;          // the shared set of filename, null none
    mesh_set *copy;          // per-model copy (animated classes)
    quaternion rotation;     // rotate_xyz
    vec3 scale;              // scale_xyz
    motion *last_motion;     // model_2d: motion and time of the last skinning
    float last_time;         // -1 after a file change
    motion *seen_motion;     // model_3d: the motion of the last frame
    float switch_time;       // `time` when it was first seen
    motion *previous_motion; // model_3d: the motion blended from
};

struct model_3d_object {
    visobj_3d base;
    model_state m;
};
struct model_2d_object {
    visobj_camera_3d base;
    model_state m;
};

// The model state of an object of the four classes (or of a class derived
// from them), else null.
model_state *model_state_of(object_header *object);
// The file-change step: loads or drops the set, sizes and the materials
// ARRAY (the `filename` setter and every render run it).
void model_filename_changed(object_header *object);
// Render and hit-test hooks (x, y: the point in the object's local units
// that mouse routing gives).
void model_render(object_header *object);
bool model_hit_test(object_header *object, float x, float y);

// Registers the four classes.
void register_model_classes();
