// The `particle` class (type 120, a VISOBJ_3D): a fixed pool of textured
// quads facing the camera (or stretched along their motion), born from a
// point or from the bright pixels of a texture, living for a sampled time
// and changing speed, direction, size and colour as they age. Each property
// follows a model: a texture row read across the particle's life, or an
// initial value plus a rate of change, both drawn from
// `particle_probability_model` objects (type 121, made by the global `ppm`).
//
// Everything runs in the render hook, once per drawn frame, with the frame
// clock's delta; all random numbers come from the shared generator
// (engine/random.h), so a seeded run repeats exactly. The pool and the quad
// group are made once (again after `reset`) and rewritten in place.
//
// A texture of height 0 (or without pixels) reads as row 0 of nothing: the
// model keeps its current value. A time scale that is not positive crosses
// the texture row at once (first column at age 0, last column after). A
// probability model that cannot be sampled inside its bounds gives the
// nearest bound after a bounded number of draws. A negative `count` makes
// no pool. Destroyed texture and model objects are let go of.
//
// Main thread only.
#pragma once
#include "engine/library/vecmath.h"
#include "render/material.h"
#include "render/visobj.h"

#include <cstdint>

constexpr int32_t PARTICLE_TYPE_ID = 120;
constexpr int32_t PARTICLE_PROBABILITY_MODEL_TYPE_ID = 121;

enum : int32_t {
    PPM_CONSTANT = 0,
    PPM_UNIFORM = 1,
    PPM_NORMAL = 2,
    PPM_COLOR = 3,
};

struct ppm_object {
    object_header header;
    int32_t kind;
    float value, maximum, minimum, mean, spread;
    uint32_t colour; // 0xRRGGBBAA
};

struct property_model {
    object_header *texture; // texture_2d; non-null selects the texture-row form
    ppm_object *duration;
    float low, high;
    ppm_object *offset;
    int32_t hold;
    int32_t row_counter;
    ppm_object *initial;
    ppm_object *rate;
    float cached_offset, cached_time_scale;
};

struct property_state {
    property_model *model;
    int32_t row;
    int32_t offset;
    float time_scale;
    float value;
    uint32_t colour;
};

struct particle_record {
    uint8_t alive;
    vec3 spawn;
    vec3 position, previous;
    float life;
    float age;
    uint8_t align;
    property_state speed, direction_x, direction_y, direction_z, size, rotation, color;
};

enum : int32_t {
    PARTICLE_MODEL_CREATION,
    PARTICLE_MODEL_LIFETIME,
    PARTICLE_MODEL_SPEED,
    PARTICLE_MODEL_DIRECTION_X,
    PARTICLE_MODEL_DIRECTION_Y,
    PARTICLE_MODEL_DIRECTION_Z,
    PARTICLE_MODEL_ROTATION,
    PARTICLE_MODEL_SIZE,
    PARTICLE_MODEL_COLOR,
    PARTICLE_MODEL_COUNT,
};

enum : int32_t {
    PARTICLE_EMITTER_POINT = 0,
    PARTICLE_EMITTER_TEXTURE = 1,
    PARTICLE_EMITTER_PATH = 2,
};

struct particle_object {
    visobj_3d base;
    int32_t count;
    object_header *texture;
    uint8_t burst_start;
    uint8_t align_to_direction;
    // Not properties:
    float emitter_time;
    property_model models[PARTICLE_MODEL_COUNT];
    int32_t emitter_kind;
    vec3 emitter_point;
    object_header *emitter_texture;
    object_header *emitter_path;
    particle_record *pool; // null until the first frame (and after reset)
    int32_t pool_size;
    uint8_t started;
    mesh_group *quads;
    vertex_colored *vertices;
    uint32_t *indices;
};

particle_object *particle_of(object_header *object);
// The render hook: emission, quads, one draw item, simulation.
void particle_update(object_header *object);
// Particles alive now.
int32_t particle_live_count(const particle_object *p);

// Sampling from a probability model within [lo, hi] (kinds 1 and 2).
double ppm_sample(const ppm_object *model, double lo, double hi);

void register_particle_classes();
