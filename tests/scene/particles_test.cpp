// The particle classes through the scene walk: seeded runs repeat, emission
// rates and lifetimes give the live counts they should, texture-row models
// colour particles over their lives (with the zero-height texture and zero
// time scale cases), emitters that give no particles, the sampling bounds,
// and particles that show on the pixels of the offscreen OpenGL context.
#include "app/classes.h"
#include "scene/particles.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/library/random.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "host/window.h"
#include "imaging/image.h"
#include "render/camera.h"
#include "render/context.h"
#include "render/device.h"
#include "render/frame_clock.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/texture_class.h"
#include "support/native_call.h"
#include "support/offscreen_gl.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int32_t SIZE = 64;

// The frame clock counts milliseconds of a fake counter.
uint64_t fake_ms;
uint64_t fake_counter()
{
    return fake_ms;
}

class ParticleTest : public SceneFixture
{
  protected:
    static void SetUpTestSuite()
    {
        start_suite(SIZE, SIZE);
        program = buffer_new();
    }
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(program);
        vm_state.program_started = true;
        fake_ms = 0;
        frame_clock_set_counter(fake_counter, 1000);
        SceneFixture::SetUp();
        // The clock's first tick takes its base: every frame after has its delta.
        frame_clock_tick(render_global->clock);
        world = make(TYPE_OBJECT);
        camera_object *c = camera_of(make(CAMERA_TYPE_ID, root));
        c->base.base.width = SIZE;
        c->base.base.height = SIZE;
        c->base.world = world;
    }
    void TearDown() override
    {
        SceneFixture::TearDown();
        frame_clock_set_counter(nullptr, 0);
    }
    ppm_object *constant(float v)
    {
        ppm_object *m = reinterpret_cast<ppm_object *>(make(PARTICLE_PROBABILITY_MODEL_TYPE_ID));
        m->kind = PPM_CONSTANT;
        m->value = v;
        return m;
    }
    ppm_object *range(float lo, float hi)
    {
        ppm_object *m = constant(0);
        m->kind = PPM_UNIFORM;
        m->minimum = lo;
        m->maximum = hi;
        return m;
    }
    ppm_object *normal(float mean, float spread)
    {
        ppm_object *m = constant(0);
        m->kind = PPM_NORMAL;
        m->mean = mean;
        m->spread = spread;
        return m;
    }
    // A texture_2d of one colour per column (RGBA, 0xRRGGBBAA), rows alike.
    texture_2d_object *texture(const std::vector<uint32_t> &columns, int32_t rows = 1)
    {
        texture_2d_object *t = texture_2d_of(make(TEXTURE_2D_TYPE_ID));
        t->width = int32_t(columns.size());
        t->height = rows;
        EXPECT_TRUE(texture_2d_prepare(t));
        for (int32_t y = 0; y < rows; y++)
            for (size_t x = 0; x < columns.size(); x++) {
                uint8_t *p = t->image->pixels + (size_t(y) * columns.size() + x) * 4;
                for (int k = 0; k < 4; k++) p[k] = uint8_t(columns[x] >> (24 - 8 * k));
            }
        return t;
    }
    // A particle object at the origin with a white texture, a constant
    // size of 10 and the given creation and lifetime models.
    particle_object *particles(int32_t count, ppm_object *creation, ppm_object *lifetime, bool burst = false)
    {
        if (!white) {
            white = texture({0xFFFFFFFF});
            texture_2d_write_values(
                white,
                TEXTURE_OP_SET | TEXTURE_CHANNEL_R | TEXTURE_CHANNEL_G | TEXTURE_CHANNEL_B |
                    TEXTURE_CHANNEL_ALPHA,
                [](int32_t, int32_t, int32_t, int32_t, void *) { return 1.0; }, nullptr);
        }
        particle_object *p = particle_of(make(PARTICLE_TYPE_ID, world));
        p->count = count;
        p->texture = &white->header;
        p->burst_start = burst;
        object_header *o = &p->base.base.header;
        native_call(o, "set_model_b", "Creation", creation, static_cast<ppm_object *>(nullptr));
        native_call(o, "set_model_b", "LIFETIME", lifetime, static_cast<ppm_object *>(nullptr));
        native_call(o, "set_model_b", "size", constant(10), static_cast<ppm_object *>(nullptr));
        return p;
    }
    // One frame, dt_ms after the last.
    void frame(uint64_t dt_ms)
    {
        fake_ms += dt_ms;
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
    }
    static std::vector<float> positions(const particle_object *p)
    {
        std::vector<float> out;
        for (int32_t i = 0; i < p->pool_size; i++)
            if (p->pool[i].alive)
                for (float v : {p->pool[i].position.x, p->pool[i].position.y, p->pool[i].position.z})
                    out.push_back(v);
        return out;
    }
    // The colour of the first drawn quad's first vertex, in the device's byte order.
    static uint32_t first_vertex_colour(const particle_object *p)
    {
        uint32_t device;
        memcpy(&device, &p->vertices[0].r, 4);
        return device;
    }

    static inline byte_buffer *program;
    object_header *world = nullptr;
    texture_2d_object *white = nullptr;
};

TEST_F(ParticleTest, ASeededEmitterRepeatsItsParticlePositions)
{
    use_null_device();
    particle_object *p = particles(60, constant(3), range(0.5f, 1.5f));
    object_header *o = &p->base.base.header;
    native_call(o, "set_model_b", "speed", range(1, 3), constant(0.5f));
    native_call(o, "set_model_b", "direction_x", normal(0, 2), static_cast<ppm_object *>(nullptr));
    native_call(o, "set_model_b", "direction_y", range(-1, 1), static_cast<ppm_object *>(nullptr));
    native_call(o, "do_point_emitter", 1.0f, 2.0f, 0.0f);
    auto run = [&](uint32_t seed) {
        native_call(o, "reset");
        random_seed(seed);
        for (int i = 0; i < 30; i++) frame(50);
        return positions(p);
    };
    const std::vector<float> first = run(7), second = run(7), other = run(8);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
}

// Live particles over time: with burst_start every dead particle is born at
// once; without it each of d dead particles is born with chance c / (1 + d),
// about c births a frame, each living lifetime / dt frames.
TEST_F(ParticleTest, EmissionRateAndLifetimeGiveTheLiveCount)
{
    use_null_device();
    random_seed(1);
    // Burst: all 50 born in frame 1, a life of 0.5 s ends in frame 4 at
    // dt 0.125, and the next frame gives birth to all of them again.
    particle_object *burst = particles(50, constant(2), constant(0.5f), true);
    const int expected_burst[] = {50, 50, 50, 0, 50, 50};
    for (int i = 0; i < 6; i++) {
        frame(125);
        EXPECT_EQ(particle_live_count(burst), expected_burst[i]) << "frame " << i + 1;
    }
    object_free(&burst->base.base.header);

    struct row {
        float creation, lifetime;
    };
    for (const row &r : {row{2, 1}, row{4, 0.5f}, row{1, 2}}) {
        particle_object *p = particles(500, constant(r.creation), constant(r.lifetime));
        // Born in frame f, alive after frames f .. f + lifetime / dt - 2.
        const double expected = r.creation * (r.lifetime / 0.125 - 1);
        double sum = 0;
        int frames = 0;
        for (int i = 0; i < 400; i++) {
            frame(125);
            if (i >= 40) {
                sum += particle_live_count(p);
                frames++;
            }
        }
        EXPECT_NEAR(sum / frames, expected, expected * 0.15) << r.creation << " " << r.lifetime;
        object_free(&p->base.base.header);
    }

    // A lifetime of 0: every particle is drawn once and dies in its birth frame.
    particle_object *flash = particles(20, constant(2), constant(0), true);
    frame(125);
    EXPECT_EQ(particle_live_count(flash), 0);
    ASSERT_NE(flash->quads, nullptr);
    EXPECT_EQ(flash->quads->vertex_count, 80);
    EXPECT_EQ(flash->quads->index_count, 120);
}

TEST_F(ParticleTest, TextureRowModelsColourParticlesOverTheirLives)
{
    use_null_device();
    random_seed(3);
    // Row 0 runs from red to blue over four columns; no duration model: the
    // particle's lifetime (1 s) crosses the row.
    texture_2d_object *ramp = texture({0xFF0000FF, 0xAA0055FF, 0x5500AAFF, 0x0000FFFF});
    particle_object *p = particles(1, constant(2), constant(1), true);
    object_header *o = &p->base.base.header;
    native_call(o, "set_model", "color", &ramp->header, static_cast<ppm_object *>(nullptr), 0.0f, 1.0f,
                static_cast<ppm_object *>(nullptr), int32_t(-1));
    const uint32_t expected[] = {0xFF0000FF, 0xAA0055FF, 0x5500AAFF, 0x0000FFFF};
    for (int i = 0; i < 4; i++) {
        // Drawn at age i / 4, before the frame's step.
        frame(250);
        EXPECT_EQ(first_vertex_colour(p), render_color_to_device(expected[i])) << "age " << i * 0.25;
    }
    EXPECT_EQ(particle_live_count(p), 0) << "a life of 1 s ends after four steps of 0.25 s";

    // Alpha of the row drives a value between low and high: size from alpha.
    texture_2d_object *alpha = texture({0xFFFFFF00, 0xFFFFFF80});
    particle_object *q = particles(1, constant(2), constant(1), true);
    native_call(&q->base.base.header, "set_model", "size", &alpha->header, static_cast<ppm_object *>(nullptr),
                10.0f, 30.0f, static_cast<ppm_object *>(nullptr), int32_t(-1));
    frame(250);
    frame(250);
    frame(250);
    // Drawn at age 0.5: column 1, alpha 128: 10 + 128 / 256 x 20 = 20, a quad of side 2.
    EXPECT_EQ(q->pool[0].size.row, 0);
    EXPECT_NEAR(q->pool[0].size.time_scale, 1, 1e-6);
    const vertex_colored &v0 = q->vertices[0], &v2 = q->vertices[2];
    const float dx = v0.x - v2.x, dy = v0.y - v2.y, dz = v0.z - v2.z;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 2 * std::sqrt(2.0f), 1e-4);

    // A texture of height 0 has no rows: the value stays put, nothing divides by 0.
    texture_2d_object *empty = texture_2d_of(make(TEXTURE_2D_TYPE_ID));
    particle_object *z = particles(4, constant(2), constant(0), true);
    native_call(&z->base.base.header, "set_model", "size", &empty->header, static_cast<ppm_object *>(nullptr),
                0.0f, 1.0f, static_cast<ppm_object *>(nullptr), int32_t(2));
    // A lifetime of 0 is a time scale of 0: the row is crossed at once.
    native_call(&z->base.base.header, "set_model", "color", &ramp->header, static_cast<ppm_object *>(nullptr),
                0.0f, 1.0f, static_cast<ppm_object *>(nullptr), int32_t(-1));
    frame(250);
    EXPECT_EQ(z->pool[0].size.row, 0);
    EXPECT_EQ(z->pool[0].size.time_scale, 0);
    EXPECT_EQ(z->quads->vertex_count, 16);
    EXPECT_EQ(first_vertex_colour(z), render_color_to_device(0xFF0000FF));
}

TEST_F(ParticleTest, EmittersThatGiveNoParticles)
{
    use_null_device();
    random_seed(5);
    struct row {
        const char *what;
        int32_t count;
        int emitter; // 0 point, 1 dark texture, 2 bright texture, 3 path
        bool texture;
        bool births;
    };
    const row rows[] = {
        {"point", 10, 0, true, true},           {"count 0", 0, 0, true, false},
        {"negative count", -5, 0, true, false}, {"no texture", 10, 0, false, false},
        {"dark texture", 10, 1, true, false},   {"bright texture", 10, 2, true, true},
        {"path", 10, 3, true, false},
    };
    texture_2d_object *dark = texture({0xFFFFFF80, 0xFFFFFF10}, 2);
    texture_2d_object *bright = texture({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 4);
    for (const row &r : rows) {
        particle_object *p = particles(r.count, constant(2), constant(5), true);
        object_header *o = &p->base.base.header;
        if (!r.texture) p->texture = nullptr;
        if (r.emitter == 1) native_call(o, "do_texture_emitter", &dark->header);
        if (r.emitter == 2) native_call(o, "do_texture_emitter", &bright->header);
        if (r.emitter == 3) native_call(o, "do_path_emitter", world);
        frame(100);
        frame(100);
        EXPECT_EQ(particle_live_count(p) > 0, r.births) << r.what;
        if (r.emitter == 2 && p->pool_size > 0) {
            // Bright pixels of a 4 x 4 image lie within 2/32 of the centre.
            const particle_record &first = p->pool[0];
            EXPECT_LE(std::fabs(first.spawn.x - 4 / 64.0f), 1e-6) << r.what;
        }
        object_free(o);
    }
}

TEST_F(ParticleTest, SamplingStaysInsideItsBounds)
{
    random_seed(11);
    // A range wholly outside the bounds gives the nearest bound, not a hang.
    ppm_object *negative = range(-3, -1);
    EXPECT_EQ(ppm_sample(negative, 0, 10), 0);
    ppm_object *wide = normal(5, 40);
    for (int i = 0; i < 200; i++) {
        const double v = ppm_sample(wide, 0, 10);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 10);
    }
    EXPECT_EQ(ppm_sample(constant(-4), 0, 10), -4) << "a constant is not bounded";
    EXPECT_EQ(ppm_sample(nullptr, 0, 10), 0);
    // The script methods set the kind and answer the same model.
    ppm_object *m = constant(0);
    native_call(&m->header, "range", 2.0f, 4.0f);
    EXPECT_EQ(vm_pop_object(), &m->header);
    EXPECT_EQ(m->kind, PPM_UNIFORM);
    EXPECT_FLOAT_EQ(m->maximum, 4);
}

TEST_F(ParticleTest, ADestroyedModelOrTextureIsLetGo)
{
    use_null_device();
    random_seed(2);
    ppm_object *life = constant(1);
    particle_object *p = particles(10, constant(2), life, true);
    texture_2d_object *ramp = texture({0xFF0000FF, 0x0000FFFF});
    native_call(&p->base.base.header, "set_model", "color", &ramp->header, static_cast<ppm_object *>(nullptr),
                0.0f, 1.0f, static_cast<ppm_object *>(nullptr), int32_t(-1));
    frame(100);
    made.erase(std::find(made.begin(), made.end(), &life->header));
    object_free(&life->header);
    made.erase(std::find(made.begin(), made.end(), &ramp->header));
    object_free(&ramp->header);
    object_release_pending();
    EXPECT_EQ(p->models[PARTICLE_MODEL_LIFETIME].initial, nullptr);
    EXPECT_EQ(p->models[PARTICLE_MODEL_COLOR].texture, nullptr);
    frame(100);
    frame(100);
}

// --- pixels on the offscreen OpenGL context ---

class ParticleDrawTest : public ParticleTest
{
  protected:
    void SetUp() override
    {
        ParticleTest::SetUp();
        use_opengl();
    }
    static uint32_t at(int32_t x, int32_t y) { return gl_pixel(x, SIZE - 1 - y); }
};

TEST_F(ParticleDrawTest, DrawnParticlesShowOnTheFrameBuffer)
{
    random_seed(4);
    // One particle of size 50 (a quad of side 5) at the origin, seen from 20
    // units away, its white texture tinted by its colour model: the middle of
    // the window is orange, the corners black.
    particle_object *p = particles(1, constant(2), constant(10), true);
    native_call(&p->base.base.header, "set_model_b", "size", constant(50),
                static_cast<ppm_object *>(nullptr));
    ppm_object *white_colour = constant(0);
    white_colour->kind = PPM_COLOR;
    white_colour->colour = 0xFF8000FF;
    native_call(&p->base.base.header, "set_model_b", "color", white_colour,
                static_cast<ppm_object *>(nullptr));
    frame(10);
    EXPECT_PRED3(colour_near, at(32, 32), 0xFF8000FFu, 8);
    EXPECT_PRED3(colour_near, at(2, 2), 0x000000FFu, 8);
    EXPECT_PRED3(colour_near, at(61, 61), 0x000000FFu, 8);
    render_end_frame();
    // Moved to the right by its emitter point, the colour moves with it.
    native_call(&p->base.base.header, "reset");
    native_call(&p->base.base.header, "do_point_emitter", 3.0f, 0.0f, 0.0f);
    frame(10);
    EXPECT_PRED3(colour_near, at(30, 32), 0x000000FFu, 8);
    EXPECT_PRED3(colour_near, at(50, 32), 0xFF8000FFu, 8);
    render_end_frame();
    // Moved as far by the object's own place instead, the same pixels: the
    // placement counts once.
    native_call(&p->base.base.header, "reset");
    native_call(&p->base.base.header, "do_point_emitter", 0.0f, 0.0f, 0.0f);
    p->base.t.x = 3;
    frame(10);
    EXPECT_PRED3(colour_near, at(30, 32), 0x000000FFu, 8);
    EXPECT_PRED3(colour_near, at(50, 32), 0xFF8000FFu, 8);
    render_end_frame();
}

} // namespace
