// Motions: skeletal animations made of per-bone channels, each with key
// tracks (or fitted bezier curves) of translation, rotation and scale. This
// module holds the records, evaluates tracks at a time, links the channels
// into a bone tree, computes the bind pose and the pose at a time by the
// motion's kind, blends two motions, skins a per-model mesh copy from its
// shared set, fits curves to keys, and keeps the cache of loaded motions.
//
// Time is in frames (real32); keys sit on whole frames. Matrices follow
// vecmath: column-major, A x B applies B first.
//
// Ownership: a motion owns its channels, their keys and curves. Channel
// links (parent, first child, next sibling, first root) point into the
// motion's channel array and are rebuilt by motion_link_bones after the
// channels were added. Cached motions live until motion_cache_clear.
//
// Main thread only.
#pragma once
#include "engine/library/vecmath.h"
#include "scene/bezier.h"
#include "scene/mesh_set.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

// Evaluation flags.
enum : uint32_t {
    MOTION_LOOP = 1u << 0, // times past the last key wrap around; else the last key holds
};

// Motion kinds: the rule that turns a channel's tracks into its local transform.
enum : int32_t {
    MOTION_KIND_NONE = 0,    // nothing is evaluated
    MOTION_KIND_ON_BASE = 1, // base matrix x key matrix
    MOTION_KIND_KEYS = 2,    // the key matrix alone
    MOTION_KIND_NO_SKELETON = 3,
    MOTION_KIND_ADDED = 4, // base position + key position, base rotation (x) key rotation
};

// Largest number of samples motion_fit_curves takes from one track.
constexpr int32_t MOTION_FIT_MAX_SAMPLES = 16384;

struct position_key {
    int32_t frame;
    float x, y, z;
};
struct rotation_key {
    int32_t frame;
    float x, y, z, w;
};

// One component's bezier segments in time order (x: time, y: value); a
// component has a curve when the array is not empty.
struct curve_channel {
    std::vector<bezier_segment> segments;
};

struct vec3_track {
    std::vector<position_key> keys; // sorted by frame
    curve_channel curves[3];
};
struct quat_track {
    std::vector<rotation_key> keys;
    curve_channel curves[4];
};

struct motion_channel {
    int32_t name;        // bone name atom (lower case); -1 none
    int32_t parent_name; // -1 for a root
    vec3 base_position;
    quaternion base_rotation;
    vec3 base_scale;
    vec3_track position;
    quat_track rotation;
    vec3_track scale;
    motion_channel *next_sibling;
    motion_channel *parent;
    motion_channel *first_child;
    mat4 bind;  // rest pose in model space
    mat4 world; // pose at the time last evaluated
};

struct motion {
    int32_t name; // file name atom; -1 for a clone
    motion_channel *first_root;
    std::vector<motion_channel> channels;
    std::unordered_map<int32_t, int32_t> channel_index; // name atom -> first channel of that name
    int32_t kind;                                       // MOTION_KIND_*
    float time;                                         // last evaluated; -1 for a new motion
    float end_time;                                     // largest key frame or curve end time read
};

// --- Tracks ---

// Spherical interpolation from a (t = 0) to b (t = 1) along the shorter arc,
// linear for nearly parallel quaternions; not normalised.
quaternion quat_slerp(const quaternion *a, const quaternion *b, float t);
// The curve's value at the time: the first segment's start value before it,
// the last end value after the last, 0 without segments.
float curve_channel_eval(float time, const bezier_segment *segments, int32_t count);
// True when every component of the track has a curve.
bool vec3_track_has_curves(const vec3_track *track);
bool quat_track_has_curves(const quat_track *track);
// Value of a position or scale track at the time ((0, 0, 0) without keys).
void keyframe_eval_vec3(const vec3_track *track, vec3 *out, float time, uint32_t flags);
// Value of a rotation track ((0, 0, 0, 1) without keys).
void keyframe_eval_quat(const quat_track *track, quaternion *out, float time, uint32_t flags);
// Zero base position and scale, identity rotation and matrices, no keys or links.
void motion_channel_init(motion_channel *channel);

// --- Motions ---

// A new motion: kind 0, time -1, no channels; null when memory runs out.
motion *motion_alloc();
void motion_free(motion *m);
// True while the motion was made by motion_alloc and not yet freed (models
// check a motion they remember from an earlier frame).
bool motion_is_live(const motion *m);
// Appends a copy of the channel and enters its name in the index unless a
// channel of that name is there already.
void motion_add_channel(motion *m, const motion_channel *channel);
// The first channel of that name, or null.
motion_channel *motion_find_channel(motion *m, int32_t name);
// Rebuilds parent, child and sibling links and the first root: the first
// root heads the chain and later roots follow it in reverse order; a
// channel whose parent name names no channel stays unlinked.
void motion_link_bones(motion *m);
// The bind matrix of every linked channel.
void motion_compute_bind_pose(motion *m);
// Stores the time and sets every linked channel's world matrix.
void motion_evaluate(motion *m, float time, uint32_t flags);
// Overwrites a's world matrices (a of kind 4 only) with a blend of a at its
// stored time and b at b's: weight wb / (wa + wb) on b, 0 when both are 0.
void motion_blend(motion *a, motion *b, float wa, float wb);
// Skins copy (a mesh_set_clone of source) with the bind pose of bind and the
// pose of pose, s applied before the pose: 0, or -1 when the copy's groups do
// not match the source's (the groups before the mismatch are skinned). With
// no pose motion, one without root, or one of kind 0 or 3 the copy shares the
// source's vertices again.
int mesh_skin(const mesh_set *source, motion *bind, mesh_set *copy, motion *pose, const mat4 *s,
              bool tangents, bool binormals);
// Replaces every track's curves by bezier curves fitted to its keys.
void motion_fit_curves(motion *m);
// A private copy of the keys (no curves), named -1, linked and evaluated at
// the source's last time.
motion *motion_clone(const motion *source);
// Rotates the first root's position keys and base position by q and puts q
// before its base rotation; relinks and evaluates at time 0.
void motion_rotate_root(motion *m, const quaternion *q);

// --- The cache of loaded motions ---

void motion_cache_insert(motion *m);
motion *motion_cache_find(int32_t name);
// Frees every cached motion and forgets the failed names.
void motion_cache_clear();

// The shared motion of a file (".jw3"/".j3d" skeletons, ".tsm" motion
// documents, ".htr" text, any case), linked, bound and evaluated at time 0,
// or null. A failure reports "Unable to load motion \"<name>\"" through
// error_message once: later requests answer null at once until
// motion_load_forget_failure of the name's atom.
motion *motion_load(const char16_t *file_name);
void motion_load_forget_failure(int32_t name);
// Writes the motion by the name's extension (".tsm" with the quality,
// ".htr"): 0, or -1 (null motion, empty name, no or another extension, or
// the writer failed).
int save_motion(motion *m, const char16_t *file_name, float quality);
