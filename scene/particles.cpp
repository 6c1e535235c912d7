// The particle and particle_probability_model classes.
#include "scene/particles.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/random.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "imaging/image.h"
#include "render/context.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/texture_class.h"
#include "render/redraw.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Draws a bounded model gets before its nearest bound is taken.
constexpr int32_t PPM_MAX_DRAWS = 64;

// Live particle objects, so destroyed textures and models can be let go of.
std::vector<particle_object *> particle_objects;

// The second value of the last polar-method pair, used by the next call.
bool gaussian_has_spare;
// Holds a sample only while gaussian_has_spare is true; particle_start drops the flag, and the
// number left here is then ignored.
double gaussian_spare;

ppm_object *ppm_of(object_header *o)
{
    return object_as<ppm_object>(o, PARTICLE_PROBABILITY_MODEL_TYPE_ID);
}

// Scaled from 0 to 1; the result is exactly 1 when random_next() returns RANDOM_MAX, so callers
// must not rely on it staying below 1.
double particle_random()
{
    return double(random_next()) / RANDOM_MAX;
}

// A sample with mean 0 and standard deviation 1. Each pair of accepted uniform numbers yields two
// samples, so every second call returns the stored one and draws no random numbers.
double gaussian_random()
{
    if (gaussian_has_spare) {
        gaussian_has_spare = false;
        return gaussian_spare;
    }
    double u, v, s;
    // Points outside the unit circle are thrown away to keep the direction even. The origin is
    // thrown away too, since s = 0 would break both the logarithm and the division below.
    do {
        u = 2 * double(random_next()) / RANDOM_MAX - 1;
        v = 2 * double(random_next()) / RANDOM_MAX - 1;
        s = u * u + v * v;
    } while (s >= 1 || s == 0);
    // With u = v = 0.5, s is 0.5 and f is about 1.665, so this call returns about 0.833 and the
    // next one gets the same from the spare.
    const double f = std::sqrt(-2 * std::log(s) / s);
    gaussian_spare = v * f;
    gaussian_has_spare = true;
    return u * f;
}

double ppm_sample_unbounded(const ppm_object *m)
{
    return ppm_sample(m, -DBL_MAX, DBL_MAX);
}

// Moves the whole distribution by d and keeps its width: a uniform model shifts both ends, a
// normal one only its mean. Colour models have nothing to shift. The change is written into the
// model object itself, not into a copy.
void ppm_shift(ppm_object *m, double d)
{
    if (!m) return;
    switch (m->kind) {
        case PPM_CONSTANT: m->value = float(m->value + d); break;
        case PPM_UNIFORM:
            m->minimum = float(m->minimum + d);
            m->maximum = float(m->maximum + d);
            break;
        case PPM_NORMAL: m->mean = float(m->mean + d); break;
        default: break;
    }
}

// A missing model counts as zero. A uniform model from 0 to 0 does not, because only the kind and
// the constant are looked at.
bool ppm_is_zero_constant(const ppm_object *m)
{
    return !m || (m->kind == PPM_CONSTANT && m->value == 0);
}

// The texture-row image of a model: RGBA with pixels, else null.
const image_record *model_image(const property_model *m)
{
    texture_2d_object *t = m ? texture_2d_of(m->texture) : nullptr;
    const image_record *im = t ? t->image : nullptr;
    // model_pixel steps four bytes per pixel and divides by width and height, so any other format,
    // a missing pixel buffer or an empty size has to be refused here.
    if (!im || im->format != IMAGE_RGBA || !image_has_pixels(im) || im->width <= 0 || im->height <= 0)
        return nullptr;
    return im;
}

// The pixel of the row at the model's column for that age.
const uint8_t *model_pixel(const property_model *m, const image_record *im, int32_t row, int32_t offset,
                           float time_scale, float age)
{
    const int32_t width = im->width;
    int64_t column;
    // hold counts in multiples of time_scale: with hold 2 and time_scale 0.5, ages above 1 take
    // the last column. The value -1 switches this off, and the row then repeats through the modulo
    // below.
    if (m->hold != -1 && double(m->hold) * time_scale < age)
        column = width - 1;
    else if (!(time_scale > 0))
        column = age > 0 ? width - 1 : 0; // a row crossed at once
    else {
        // time_scale is the time one pass over the row takes. With width 64, time_scale 2 and age
        // 0.5 the column is 16; an offset of 60 then makes it 76 % 64 = 12.
        const double c = double(age) * (double(width) / time_scale);
        // The upper limit keeps the conversion to int64_t defined and leaves room for adding the
        // offset. A tiny time_scale can push c to infinity, which falls back to column 0.
        column = std::isfinite(c) ? int64_t(std::clamp(c, 0.0, 1e15)) : 0;
    }
    const int64_t x = (column + offset) % width;
    // Folds the row into 0 to height - 1 even when it is negative or the image has become shorter
    // since the row was chosen: row 5 in a height of 4 reads row 1.
    const int64_t y = ((row % im->height) + im->height) % im->height;
    return im->pixels + (size_t(y) * size_t(width) + size_t(x)) * 4;
}

// The alpha byte picks the point between low and high. Dividing by 256 means high itself is not
// reached: from 0 to 10, alpha 128 gives 5 and alpha 255 gives about 9.96.
float model_value_at(const property_model *m, const image_record *im, int32_t row, int32_t offset,
                     float time_scale, float age)
{
    const uint8_t *p = model_pixel(m, im, row, offset, time_scale, age);
    return float(m->low + p[3] / 256.0 * (double(m->high) - m->low));
}

int32_t offset_sample(const ppm_object *m)
{
    const double v = ppm_sample(m, 0, FLT_MAX);
    // Converting a double beyond the int32_t range is undefined, so large samples, and NaN as
    // well, end as INT32_MAX. Fractions are cut off.
    return v < 2147483647.0 ? int32_t(v) : INT32_MAX;
}

// Fixes what one particle takes from a model at birth. A textured model gives a row, an offset and
// a time scale that are looked up again at every age; an untextured one gives a starting value or
// colour.
void property_state_init(property_state *s, property_model *m, float life)
{
    s->model = m;
    if (m->texture) {
        const image_record *im = model_image(m);
        // The counter lives in the model, so successive calls walk down the rows and wrap: a
        // height of 3 gives 0, 1, 2, 0.
        s->row = m->row_counter;
        // A texture of height 0 (or without pixels) has only row 0.
        m->row_counter = im ? int32_t((int64_t(m->row_counter) + 1) % im->height) : 0;
        s->offset = offset_sample(m->offset);
        // Without a duration the row is stretched over the particle's whole life. Otherwise the
        // factor 0.001 brings the duration to the unit of age, so 500 becomes 0.5.
        s->time_scale =
            ppm_is_zero_constant(m->duration) ? life : float(ppm_sample_unbounded(m->duration) * 0.001);
        return;
    }
    // A colour is copied unsampled, because ppm_sample returns 0 for this kind.
    if (m->initial && m->initial->kind == PPM_COLOR) {
        s->colour = m->initial->colour;
        return;
    }
    // Unbounded on purpose of sign: speeds and directions may start out negative.
    s->value = float(ppm_sample_unbounded(m->initial));
}

// The model is read anew at each call, so a changed low, high or image shows on particles already
// alive. If the texture is gone or has no usable image, the value stored in the state is used.
float property_state_value(const property_state *s, float age)
{
    const property_model *m = s->model;
    if (m && m->texture)
        if (const image_record *im = model_image(m))
            return model_value_at(m, im, s->row, s->offset, s->time_scale, age);
    return s->value;
}

uint32_t property_state_color(const property_state *s, float age)
{
    const property_model *m = s->model;
    if (m && m->texture)
        if (const image_record *im = model_image(m)) {
            const uint8_t *p = model_pixel(m, im, s->row, s->offset, s->time_scale, age);
            // Packs red into the top byte and alpha into the lowest: the bytes 255, 128, 0, 64
            // become 0xFF800040.
            return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
    return s->colour;
}

// Textured values follow age by themselves and colours stay fixed, so neither is stepped. The rate
// is sampled again at every step, which makes a random rate jitter over time: value 2 with rate 4
// and dt 0.5 becomes 4.
void property_state_step(property_state *s, float dt)
{
    const property_model *m = s->model;
    if (!m || m->texture || (m->initial && m->initial->kind == PPM_COLOR)) return;
    s->value = float(s->value + ppm_sample_unbounded(m->rate) * dt);
}

// Creation and lifetime: never negative.
float property_model_value(property_model *m, float t)
{
    if (!m->texture) return float(ppm_sample(m->initial, 0, FLT_MAX));
    // A negative cached_offset means not sampled yet. The offset and time scale are then kept, so
    // that all particles of a run read the same curve; particle_start and native_set_model put the
    // mark back.
    if (m->cached_offset < 0) {
        m->cached_offset = float(offset_sample(m->offset));
        // There is no particle life to fall back on here: a missing duration gives a time scale of
        // 0, for which model_pixel jumps to the last column once t is above 0.
        m->cached_time_scale = float(ppm_sample_unbounded(m->duration) * 0.001);
    }
    const image_record *im = model_image(m);
    // For the creation model this 0 means no births, since particle_emit asks for a value strictly
    // above the chance.
    if (!im) return 0;
    return model_value_at(m, im, 0, int32_t(m->cached_offset), m->cached_time_scale, t);
}

// Shifts the starting distribution itself, so particles born later draw from the moved model. A
// constant of 10 with rate 2 and dt 0.5 becomes 11.
void property_model_step(property_model *m, float dt)
{
    if (!m->texture && m->initial) ppm_shift(m->initial, ppm_sample_unbounded(m->rate) * dt);
}

// --- Pool and quads ---

void particle_free_pool(particle_object *p)
{
    // The vertex and index arrays belong to the particle object and the mesh group merely points
    // at them, so all three go together. They must all be null afterwards, or particle_make_quads
    // would keep arrays sized for the old pool.
    free(p->pool);
    free(p->vertices);
    free(p->indices);
    mesh_group_free(p->quads);
    p->pool = nullptr;
    p->vertices = nullptr;
    p->indices = nullptr;
    p->quads = nullptr;
    p->pool_size = 0;
    // Makes the next particle_update call particle_start, which is when a changed count takes
    // effect.
    p->started = 0;
}

void particle_start(particle_object *p)
{
    // A new pool starts a new pair of normal samples, so that a seeded run
    // after reset repeats the first.
    gaussian_has_spare = false;
    p->started = 1;
    p->pool_size = p->count > 0 ? p->count : 0;
    // calloc leaves alive at 0 in every record, so the whole pool starts dead and particle_emit
    // fills it.
    p->pool = p->pool_size
                  ? static_cast<particle_record *>(calloc(size_t(p->pool_size), sizeof(particle_record)))
                  : nullptr;
    // After a failed allocation the size must be 0, since the loops over the pool trust it.
    // started stays 1, so allocation is not tried again until a reset.
    if (!p->pool) p->pool_size = 0;
    p->emitter_time = 0;
    p->models[PARTICLE_MODEL_CREATION].cached_offset = -1;
    p->models[PARTICLE_MODEL_LIFETIME].cached_offset = -1;
}

// Builds the buffers once per pool, with room for every particle alive at once. It is all or
// nothing: on failure everything is released and the next update tries again.
bool particle_make_quads(particle_object *p)
{
    if (p->quads) return true;
    const size_t n = size_t(p->pool_size);
    p->vertices = static_cast<vertex_colored *>(calloc(n * 4, sizeof(vertex_colored)));
    p->indices = static_cast<uint32_t *>(calloc(n * 6, sizeof(uint32_t)));
    p->quads = mesh_group_alloc();
    if (!p->vertices || !p->indices || !p->quads) {
        free(p->vertices);
        free(p->indices);
        mesh_group_free(p->quads);
        p->vertices = nullptr;
        p->indices = nullptr;
        p->quads = nullptr;
        return false;
    }
    for (uint32_t k = 0; k < uint32_t(n); k++) {
        // Two triangles share the diagonal from corner 0 to corner 2. For k = 1 the indices are 4,
        // 5, 6, 4, 6, 7. They never change afterwards; only the vertices are rewritten.
        const uint32_t v = 4 * k, list[6] = {v, v + 1, v + 2, v, v + 2, v + 3};
        memcpy(p->indices + 6 * size_t(k), list, sizeof list);
    }
    mesh_group *g = p->quads;
    g->name = -1;
    g->material_index = 0;
    g->primitive = PRIMITIVE_TRIANGLES;
    g->vertex_format = VERTEX_FORMAT_COLORED;
    g->vertices = p->vertices;
    g->indices = p->indices;
    return true;
}

// The intensity of an emitter pixel: the byte of 1-byte images, the third
// byte of 3-byte pixels, alpha of 4-byte pixels.
int32_t emitter_intensity(const image_record *im, int32_t x, int32_t y)
{
    const int32_t bpp = im->bytes_per_pixel;
    const uint8_t *px = im->pixels + (size_t(y) * size_t(im->width) + size_t(x)) * size_t(bpp);
    // Any other pixel size gives 0, which fails the threshold in particle_emit, so such an image
    // emits nothing.
    return bpp == 1 ? px[0] : bpp == 3 ? px[2] : bpp == 4 ? px[3] : 0;
}

// Gives each dead slot one chance of birth per update, then draws fresh start values for it.
void particle_emit(particle_object *p)
{
    int32_t dead = 0;
    for (int32_t i = 0; i < p->pool_size; i++) dead += p->pool[i].alive ? 0 : 1;
    // Shares the creation value among the dead slots: 5 with 9 dead slots gives each a chance of 5
    // / 10. In burst mode each slot gets the full value, so anything above 1 fills all dead slots
    // of a point emitter at once.
    const double divisor = p->burst_start ? 1.0 : 1.0 + dead;
    for (int32_t i = 0; i < p->pool_size; i++) {
        particle_record &r = p->pool[i];
        if (r.alive) continue;
        const double chance = particle_random();
        if (property_model_value(&p->models[PARTICLE_MODEL_CREATION], p->emitter_time) / divisor > chance) {
            if (p->emitter_kind == PARTICLE_EMITTER_POINT) {
                // previous equals position at birth, so no false movement from the slot's last
                // particle is seen by quads that align to their direction.
                r.position = r.previous = r.spawn = p->emitter_point;
                r.alive = 1;
            } else if (p->emitter_kind == PARTICLE_EMITTER_TEXTURE) {
                texture_2d_object *t = texture_2d_of(p->emitter_texture);
                const image_record *im = t ? t->image : nullptr;
                if (im && image_has_pixels(im) && im->width > 0 && im->height > 0) {
                    // One random pixel is tried per chance. If it is too dark the slot stays dead
                    // until a later update, so bright areas of the image receive the births.
                    const int32_t x = random_next() % im->width, y = random_next() % im->height;
                    if (emitter_intensity(im, x, y) > 128) {
                        // Centres the image on the origin at 32 pixels to the unit: in an image 64
                        // wide, x = 48 lands at 0.5.
                        r.position = r.previous = {float(x - im->width / 2.0) / 32,
                                                   float(y - im->height / 2.0) / 32, 0};
                        r.spawn = {float(im->width / 64.0), float(im->height / 64.0), 0};
                        r.alive = 1;
                    }
                }
            }
        }
        // From here on the work is done for each dead slot, born or not. Random numbers are drawn
        // and row counters advance even for slots that stay dead, so moving these lines into the
        // birth branch would change seeded runs.
        const float life = property_model_value(&p->models[PARTICLE_MODEL_LIFETIME], p->emitter_time);
        r.life = life;
        r.age = 0;
        property_state_init(&r.speed, &p->models[PARTICLE_MODEL_SPEED], life);
        property_state_init(&r.direction_x, &p->models[PARTICLE_MODEL_DIRECTION_X], life);
        property_state_init(&r.direction_y, &p->models[PARTICLE_MODEL_DIRECTION_Y], life);
        property_state_init(&r.direction_z, &p->models[PARTICLE_MODEL_DIRECTION_Z], life);
        property_state_init(&r.size, &p->models[PARTICLE_MODEL_SIZE], life);
        property_state_init(&r.rotation, &p->models[PARTICLE_MODEL_ROTATION], life);
        property_state_init(&r.color, &p->models[PARTICLE_MODEL_COLOR], life);
        r.align = p->align_to_direction;
    }
}

vec3 v_sub(const vec3 &a, const vec3 &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
vec3 v_cross(const vec3 &a, const vec3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
vec3 v_scaled_unit(const vec3 &a, float s)
{
    const float l = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    // Zero, NaN and overflowing lengths give a zero vector instead of a division that would spread
    // bad numbers into the vertices.
    if (!(l > 0) || !std::isfinite(l)) return {0, 0, 0};
    return {a.x / l * s, a.y / l * s, a.z / l * s};
}

// The picture's rectangle on its texture page, where the quads' u and v
// from 0 to 1 land; the whole page when the slot is not placed.
struct particle_uv {
    float u0, v0, u1, v1;
};

particle_uv particle_texture_rect(const particle_object *p)
{
    texture_2d_object *t = texture_2d_of(p->texture);
    texture_slot *s = t && t->slot >= 0 ? resource_get(t->slot) : nullptr;
    if (!s || !s->page || s->page->width <= 0 || s->page->height <= 0) return {0, 0, 1, 1};
    const float pw = float(s->page->width), ph = float(s->page->height);
    // Slots on shared pages sit one pixel in from their area's corner.
    const float border = (s->flags & TEXTURE_SLOT_OWN_PAGE) ? 0.0f : 1.0f;
    // On a page 256 wide, a shared slot at x = 10 with width 32 runs from u = 11/256 to 43/256.
    return {(float(s->x) + border) / pw, (float(s->y) + border) / ph, (float(s->x + s->width) + border) / pw,
            (float(s->y + s->height) + border) / ph};
}

// Writes the quads of the alive particles; the number drawn.
int32_t particle_build_quads(particle_object *p)
{
    const particle_uv uv = particle_texture_rect(p);
    mat4 mv, inverse;
    // The middle argument receives the product: object space to view space.
    mat4_multiply(&p->base.base.view, &mv, &p->base.base.world);
    mat4_inverse(&mv, &inverse);
    // The view-space origin taken back through the inverse is the eye in object space, the space
    // the particle positions are in.
    vec3 eye = {0, 0, 0};
    mat4_transform_point(&inverse, &eye);
    // The first row of the matrix is the camera's sideways axis seen from object space. Any scale
    // in it is harmless, as v_scaled_unit normalises it.
    const vec3 camera_x = {mv.m[0], mv.m[4], mv.m[8]};
    int32_t drawn = 0;
    for (int32_t i = 0; i < p->pool_size; i++) {
        const particle_record &r = p->pool[i];
        if (!r.alive) continue;
        // A size of 10 gives a quad with sides of 1; a and b below each hold half a side.
        const float s = property_state_value(&r.size, r.age) * 0.1f;
        const uint32_t c = property_state_color(&r.color, r.age);
        // The draw item's world matrix places the object: particles stay in
        // its own space.
        const vec3 at = r.position;
        // An aligned quad has one axis along the last step. A particle that has not moved yet has
        // a zero step, and its quad collapses to a point.
        const vec3 a0 = r.align ? v_sub(r.position, r.previous) : camera_x;
        // At right angles to both the line of sight and the first axis, which turns the quad
        // towards the eye.
        const vec3 b0 = v_cross(v_sub(at, eye), a0);
        const vec3 a = v_scaled_unit(a0, s / 2), b = v_scaled_unit(b0, s / 2);
        // Indexed by drawn, not by i, so the alive quads lie packed at the front and
        // particle_queue can draw them with a simple count.
        vertex_colored *v = p->vertices + 4 * size_t(drawn);
        // Each row holds the signs for a and b, then which end of u and v the corner takes.
        const float corners[4][4] = {{1, 1, 0, 0}, {-1, 1, 1, 0}, {-1, -1, 1, 1}, {1, -1, 0, 1}};
        for (int k = 0; k < 4; k++) {
            const float sa = corners[k][0], sb = corners[k][1];
            v[k].x = at.x + sa * a.x + sb * b.x;
            v[k].y = at.y + sa * a.y + sb * b.y;
            v[k].z = at.z + sa * a.z + sb * b.z;
            vertex_set_color(&v[k], c);
            v[k].u = corners[k][2] > 0 ? uv.u1 : uv.u0;
            v[k].v = corners[k][3] > 0 ? uv.v1 : uv.v0;
        }
        drawn++;
    }
    return drawn;
}

void particle_queue(particle_object *p, int32_t drawn)
{
    mesh_group *g = p->quads;
    // The arrays are sized for the whole pool; these counts limit drawing to the quads just
    // written.
    g->vertex_count = 4 * drawn;
    g->index_count = 6 * drawn;
    const visobj &v = p->base.base;
    const visobj_3d_block &t = p->base.t;
    draw_item item{};
    item.world = v.world;
    // Scales from the native size to the wanted one, so width 20 over a native 10 doubles x. With
    // any native size at 0 the division is avoided and the world matrix is used alone.
    if (t.native_width > 0 && t.native_height > 0 && t.native_depth > 0) {
        mat4 size;
        mat4_identity(&size);
        size.m[0] = t.width / t.native_width;
        size.m[5] = t.height / t.native_height;
        size.m[10] = t.depth / t.native_depth;
        // The diagonal has been changed, so the matrix must no longer be marked as the identity.
        size.identity = 0;
        mat4_multiply(&v.world, &item.world, &size);
    }
    item.tint = v.effective_tint;
    item.blend_mode = v.blend_mode;
    item.material = render_material_default;
    item.material.draw_mode = DRAW_MODE_TEXTURE_REPLACE;
    texture_2d_object *tex = texture_2d_of(p->texture);
    item.material.texture_slot[0] = tex ? tex->slot : -1;
    item.material.diffuse = 0xFFFFFFFF;
    item.material.lighting = 0;
    // With depth neither tested nor written, quads do not hide one another by distance; later ones
    // in pool order are drawn over earlier ones.
    item.material.depth_test = 0;
    item.material.depth_write = 0;
    item.shader = visobj_prepared_shader(&p->base.base.header);
    item.mesh = g;
    if (render_list_3d) render_queue_item(render_list_3d, &item);
}

// Moves the living particles by one frame, then the emitter's own models and clock. Slots that die
// here can be refilled by particle_emit in the next update.
void particle_simulate(particle_object *p, float dt)
{
    for (int32_t i = 0; i < p->pool_size; i++) {
        particle_record &r = p->pool[i];
        if (!r.alive) continue;
        r.life -= dt;
        // Checked before moving: a particle with 0.05 left and a dt of 0.1 ends where it was last
        // drawn.
        if (r.life <= 0) {
            r.alive = 0;
            r.life = 0;
            continue;
        }
        property_state_step(&r.size, dt);
        r.previous = r.position;
        // Movement uses the speed and directions of the current age; they are stepped and the age
        // advanced only afterwards. Speed 2, direction 0.5 and dt 0.1 move an axis by 0.1.
        const float speed = property_state_value(&r.speed, r.age);
        r.position.x += dt * speed * property_state_value(&r.direction_x, r.age);
        r.position.y += dt * speed * property_state_value(&r.direction_y, r.age);
        r.position.z += dt * speed * property_state_value(&r.direction_z, r.age);
        property_state_step(&r.speed, dt);
        property_state_step(&r.direction_x, dt);
        property_state_step(&r.direction_y, dt);
        property_state_step(&r.direction_z, dt);
        property_state_step(&r.color, dt);
        r.age += dt;
    }
    property_model_step(&p->models[PARTICLE_MODEL_CREATION], dt);
    property_model_step(&p->models[PARTICLE_MODEL_LIFETIME], dt);
    p->emitter_time += dt;
}

// --- Lifetime ---

void particle_init(object_header *object)
{
    particle_object *p = particle_of(object);
    if (!p) return;
    // A hook that is already set is kept.
    if (!p->base.base.hooks.render_hook) p->base.base.hooks.render_hook = particle_update;
    for (property_model &m : p->models) {
        // Zero would be a real hold and a real cached offset, so both need -1 to mean none.
        m.hold = -1;
        m.cached_offset = -1;
    }
    particle_objects.push_back(p);
}

void particle_forget(object_header *&ref, const object_header *gone)
{
    if (ref == gone) ref = nullptr;
}

void particle_forget_model(ppm_object *&ref, const object_header *gone)
{
    if (ref && &ref->header == gone) ref = nullptr;
}

// A particle system destroyed: its pool goes.
void particle_destroyed(object_header *object)
{
    if (particle_object *p = particle_of(object)) {
        particle_free_pool(p);
        // The list holds plain pointers, so the entry must go before the object's memory does;
        // otherwise particle_forget_destroyed would walk into it.
        particle_objects.erase(std::remove(particle_objects.begin(), particle_objects.end(), p),
                               particle_objects.end());
    }
}

// Any object destroyed: the particle systems forget it.
void particle_forget_destroyed(object_header *object)
{
    // The references are plain pointers compared by address. Living particles need no pass of
    // their own, since they reach textures and probability models through p->models.
    for (particle_object *p : particle_objects) {
        particle_forget(p->texture, object);
        particle_forget(p->emitter_texture, object);
        particle_forget(p->emitter_path, object);
        for (property_model &m : p->models) {
            particle_forget(m.texture, object);
            particle_forget_model(m.duration, object);
            particle_forget_model(m.offset, object);
            particle_forget_model(m.initial, object);
            particle_forget_model(m.rate, object);
        }
    }
}

// --- Natives ---

particle_object *particle_pop_self()
{
    return particle_of(vm_pop_object());
}

// The named model (lower-cased), or null.
property_model *particle_model_named(particle_object *p, const wstring *name)
{
    // The position in this list is the index into p->models, so the order must match the
    // PARTICLE_MODEL_ constants.
    static const char16_t *const names[PARTICLE_MODEL_COUNT] = {
        u"creation",    u"lifetime", u"speed", u"direction_x", u"direction_y",
        u"direction_z", u"rotation", u"size",  u"color"};
    if (!p || !name) return nullptr;
    // Lower-casing works in place, so it is done on a copy to leave the script's string as it was.
    wstring *lower = wstring_copy(name);
    if (!lower) return nullptr;
    wstring_lower_in_place(lower);
    property_model *found = nullptr;
    for (int32_t i = 0; i < PARTICLE_MODEL_COUNT && !found; i++) {
        const char16_t *n = names[i];
        const int32_t len = int32_t(std::char_traits<char16_t>::length(n));
        if (wstring_length(lower) == len &&
            std::char_traits<char16_t>::compare(wstring_chars(lower), n, size_t(len)) == 0)
            found = &p->models[i];
    }
    wstring_free(lower);
    return found;
}

void native_do_point_emitter()
{
    // Arguments come off the stack last one first, with the object itself at the bottom.
    const float z = vm_pop_real32(), y = vm_pop_real32(), x = vm_pop_real32();
    if (particle_object *p = particle_pop_self()) {
        p->emitter_kind = PARTICLE_EMITTER_POINT;
        p->emitter_point = {x, y, z};
    }
}

void native_do_texture_emitter()
{
    // Popped before the object is tested, so the stack stays balanced even when the call has no
    // effect.
    object_header *texture = vm_pop_object();
    if (particle_object *p = particle_pop_self()) {
        p->emitter_kind = PARTICLE_EMITTER_TEXTURE;
        p->emitter_texture = texture;
    }
}

void native_do_path_emitter()
{
    object_header *path = vm_pop_object();
    if (particle_object *p = particle_pop_self()) {
        p->emitter_kind = PARTICLE_EMITTER_PATH;
        p->emitter_path = path;
    }
}

void native_do_model_emitter()
{
    (void) vm_pop_int32();
    vm_pop_string();
    (void) vm_pop_object();
    (void) vm_pop_object();
}

void native_set_model()
{
    // The pops mirror the set_model signature in register_particle_classes from right to left.
    // Both must change together, and all eight values are taken before anything is tested.
    const int32_t hold = vm_pop_int32();
    ppm_object *duration = ppm_of(vm_pop_object());
    const float high = vm_pop_real32(), low = vm_pop_real32();
    ppm_object *offset = ppm_of(vm_pop_object());
    object_header *texture = vm_pop_object();
    vm_string_arg name = vm_pop_string();
    particle_object *p = particle_pop_self();
    if (property_model *m = particle_model_named(p, name)) {
        m->texture = texture;
        m->offset = offset;
        m->low = low;
        m->high = high;
        m->duration = duration;
        m->hold = hold;
        m->row_counter = 0;
        // Makes property_model_value sample the new offset and duration instead of keeping those
        // of the previous curve.
        m->cached_offset = -1;
    }
}

void native_set_model_b()
{
    ppm_object *rate = ppm_of(vm_pop_object());
    ppm_object *initial = ppm_of(vm_pop_object());
    vm_string_arg name = vm_pop_string();
    particle_object *p = particle_pop_self();
    if (property_model *m = particle_model_named(p, name)) {
        // The texture decides which mode a model is in, so it must be cleared for initial and rate
        // to count.
        m->texture = nullptr;
        m->initial = initial;
        m->rate = rate;
    }
}

void native_reset()
{
    // The emitter and model settings stay; the next particle_update starts a new pool with the
    // present count.
    if (particle_object *p = particle_pop_self()) particle_free_pool(p);
}

void native_ppm_value()
{
    const float v = vm_pop_real32();
    object_header *self = vm_pop_object();
    if (ppm_object *m = ppm_of(self)) {
        m->kind = PPM_CONSTANT;
        m->value = v;
    }
    // The object goes back on the stack as the result, so script calls can be chained; the other
    // setters do the same.
    vm_push_object(self);
}

void native_ppm_range()
{
    const float maximum = vm_pop_real32(), minimum = vm_pop_real32();
    object_header *self = vm_pop_object();
    if (ppm_object *m = ppm_of(self)) {
        m->kind = PPM_UNIFORM;
        m->minimum = minimum;
        m->maximum = maximum;
    }
    vm_push_object(self);
}

void native_ppm_normal()
{
    const float spread = vm_pop_real32(), mean = vm_pop_real32();
    object_header *self = vm_pop_object();
    if (ppm_object *m = ppm_of(self)) {
        m->kind = PPM_NORMAL;
        m->mean = mean;
        // ppm_sample divides the spread by 4 to get the standard deviation: a spread of 4 gives a
        // deviation of 1.
        m->spread = spread;
    }
    vm_push_object(self);
}

void native_ppm_color()
{
    const uint32_t colour = vm_pop_uint32();
    object_header *self = vm_pop_object();
    if (ppm_object *m = ppm_of(self)) {
        m->kind = PPM_COLOR;
        m->colour = colour;
    }
    vm_push_object(self);
}

void native_ppm()
{
    vm_push_object(object_create(PARTICLE_PROBABILITY_MODEL_TYPE_ID));
}

} // namespace

particle_object *particle_of(object_header *object)
{
    return object_as<particle_object>(object, PARTICLE_TYPE_ID);
}

double ppm_sample(const ppm_object *m, double lo, double hi)
{
    // A missing model acts as 0, moved to the nearest bound if 0 lies outside.
    if (!m) return std::clamp(0.0, lo, hi);
    if (m->kind == PPM_CONSTANT) return m->value;
    if (m->kind != PPM_UNIFORM && m->kind != PPM_NORMAL) return 0;
    double v = 0;
    // Drawing again, rather than clamping at once, keeps the shape of the distribution inside the
    // bounds. The limit ends the loop when no draw can fit: uniform from -5 to -1 with lo = 0
    // gives 0 after 64 tries.
    for (int32_t i = 0; i < PPM_MAX_DRAWS; i++) {
        v = m->kind == PPM_UNIFORM ? m->minimum + particle_random() * (double(m->maximum) - m->minimum)
                                   : m->mean + gaussian_random() * m->spread / 4;
        if (v >= lo && v <= hi) return v;
    }
    // A model whose range lies outside the bounds gives the nearest bound.
    return std::isnan(v) ? lo : std::clamp(v, lo, hi);
}

int32_t particle_live_count(const particle_object *p)
{
    int32_t n = 0;
    for (int32_t i = 0; p && i < p->pool_size; i++) n += p->pool[i].alive ? 1 : 0;
    return n;
}

// Runs one frame as the render hook: births, quads, queueing, then movement. Drawing comes before
// the simulation, so a new particle is seen first at its birth position.
void particle_update(object_header *object)
{
    particle_object *p = particle_of(object);
    if (!p) return;
    if (!p->started) particle_start(p);
    // Without a texture nothing is born, moved or aged; the pool waits as it is.
    if (!p->texture || !texture_2d_of(p->texture)) return;
    particle_emit(p);
    if (!particle_make_quads(p)) return;
    particle_queue(p, particle_build_quads(p));
    const render_context *rc = render_global;
    // Without a clock the step is 0: particles are still emitted and drawn but do not move or age.
    const float dt = rc && rc->clock ? rc->clock->frame_delta : 0.0f;
    particle_simulate(p, dt);
    render_request_redraw(); // the particles move with the frame clock
}

void register_particle_classes()
{
    const int32_t P = PARTICLE_TYPE_ID, M = PARTICLE_PROBABILITY_MODEL_TYPE_ID, F = TYPE_REAL32;
    const int32_t O = TYPE_OBJECT, S = TYPE_STRING, I = TYPE_INT32;
    register_class(P, int32_t(sizeof(particle_object)), atom_intern_name("particle"), particle_init);
    set_parent_class(P, VISOBJ_3D_TYPE_ID);
    register_class(M, int32_t(sizeof(ppm_object)), atom_intern_name("particle_probability_model"), nullptr);
    set_parent_class(M, TYPE_OBJECT);

    using PO = particle_object;
    register_property("count", P, int32_t(offsetof(PO, count)), I, nullptr, 0);
    register_property("texture", P, int32_t(offsetof(PO, texture)), TEXTURE_2D_TYPE_ID, nullptr, nullptr);
    register_property("burst_start", P, int32_t(offsetof(PO, burst_start)), TYPE_BOOL, nullptr, 0);
    register_property("align_to_direction", P, int32_t(offsetof(PO, align_to_direction)), TYPE_BOOL, nullptr,
                      0);

    register_method("do_point_emitter", native_do_point_emitter, 0, 4, P, F, F, F);
    register_method("do_texture_emitter", native_do_texture_emitter, 0, 2, P, TEXTURE_TYPE_ID);
    register_method("do_path_emitter", native_do_path_emitter, 0, 2, P, O);
    register_method("do_model_emitter", native_do_model_emitter, 0, 4, P, O, S, I);
    register_method("set_model", native_set_model, 0, 8, P, S, TEXTURE_2D_TYPE_ID, M, F, F, M, I);
    register_method("set_model_b", native_set_model_b, 0, 4, P, S, M, M);
    register_method("reset", native_reset, 0, 1, P);

    register_method("value", native_ppm_value, 1, M, 2, M, F);
    register_method("range", native_ppm_range, 1, M, 3, M, F, F);
    register_method("normal", native_ppm_normal, 1, M, 3, M, F, F);
    register_method("color", native_ppm_color, 1, M, 2, M, TYPE_UINT32);
    register_method("ppm", native_ppm, 1, M, 0);
    // This hook frees the pool of a dying particle system, while the next is told of every
    // destroyed object, because any of them may be a texture, path or model that a system refers
    // to.
    object_add_destroy_hook_for(PARTICLE_TYPE_ID, particle_destroyed);
    object_add_destroy_hook(particle_forget_destroyed);
}
