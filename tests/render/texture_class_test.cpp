// The texture_2d class: generated pixels against values computed from the
// same rules, the combine operations and channel bits, the pixel and tone
// methods, noise reproducible from the shared generator's seed, size and
// file handling, and slot sharing.
#include "app/classes.h"
#include "render/texture_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/types.h"
#include "render/camera.h"
#include "engine/buffer.h"
#include "engine/machine/classes.h"
#include "engine/library/color.h"
#include "engine/library/random.h"
#include "engine/machine/vm.h"
#include "imaging/image.h"
#include "render/context.h"
#include "host/window.h"
#include "render/device.h"
#include "render/material.h"
#include "render/scene.h"
#include "render/visobj.h"
#include "render/image.h"
#include "support/offscreen_gl.h"
#include "render/noise.h"
#include "render/texture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// The three overloads let call() pick the push by argument type. A plain 0.5 would not compile,
// since double converts equally well to float and int, so real arguments need the f suffix.
void push(float v)
{
    vm_push_real32(v);
}
void push(int v)
{
    vm_push_int32(v);
}
void push(object_header *v)
{
    vm_push_object(v);
}

// One flags value holds a channel mask and an operation, put together by addition. RGBA is 16 + 32
// + 64 + 128 = 240, and ADD + R is 17. An operation part of 0 means set, so R alone overwrites
// red.
const int32_t RGBA = 240, R = 16, G = 32, B = 64, ALPHA = 128, ADD = 1, MAX = 2, MIN = 3, MUL = 4, SUB = 5;

// Runs the natives on a null device, so tests inspect the image bytes and slots in memory without
// a graphics context. The objects a test creates belong to the fixture, which frees them after the
// test.
class TextureClassTest : public ::testing::Test
{
  protected:
    // Runs once before each suite using this fixture. TextureDrawTest inherits it, so it runs for
    // that suite too.
    static void SetUpTestSuite()
    {
        register_all_classes();
        program = buffer_new();
    }
    // The null device must be registered and selected before render_create_device(), which builds
    // the device of the selected renderer type.
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(program);
        vm_state.program_started = true;
        render_init();
        render_device_set_create(RENDERER_NULL, device_null_create);
        render_set_renderer_type(RENDERER_NULL);
        ASSERT_EQ(render_create_device(), 0);
    }
    void TearDown() override
    {
        // Objects go first, newest to oldest, while the slot registry still exists: freeing a
        // texture detaches its own slot, so it needs the registry.
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
        texture_registry_free();
        render_free();
        device_null_reset();
    }
    // Writes the size straight into the fields without running the property setters, so there is
    // no image or slot until a generator runs. Left at 0 x 0, the first generator chooses 128 x
    // 128. The object is owned by made; a test that frees it itself has to take it out of there
    // first.
    texture_2d_object *texture(int32_t width = 0, int32_t height = 0)
    {
        object_header *o = object_create(TEXTURE_2D_TYPE_ID);
        made.push_back(o);
        texture_2d_object *t = texture_2d_of(o);
        t->width = width;
        t->height = height;
        return t;
    }
    // Calls a native method as the machine would: self, then the arguments.
    template <typename... A>
    static void call(texture_2d_object *t, const char *method, A... args)
    {
        method_descriptor *m = find_method(atom_intern_name(method), TEXTURE_2D_TYPE_ID);
        // ASSERT leaves just this helper, not the calling test. An unknown method name is reported
        // as a failure and the test carries on with the image unchanged.
        ASSERT_NE(m, nullptr) << method;
        vm_push_object(&t->header);
        (push(args), ...);
        m->native();
    }
    // Methods taking any number of values: the values last first, self, count.
    static void call_list(texture_2d_object *t, const char *method, const std::vector<uint32_t> &values)
    {
        method_descriptor *m = find_method(atom_intern_name(method), TEXTURE_2D_TYPE_ID);
        ASSERT_NE(m, nullptr) << method;
        // Counting down with i-- > 0 handles an empty list with an unsigned index. For {30, c, 10}
        // the pushes are 10, c, 30, then self, then the count 3, which leaves the count on top of
        // the stack.
        for (size_t i = values.size(); i-- > 0;) vm_push_uint32(values[i]);
        vm_push_object(&t->header);
        vm_push_int32(int32_t(values.size()));
        m->native();
    }
    // Rows are stored top to bottom with four bytes per pixel, so (5, 7) in an image 128 wide
    // starts at byte (7 * 128 + 5) * 4 = 3604. The image must exist already, so a generator has to
    // run first.
    static uint8_t *pixel(texture_2d_object *t, int32_t x, int32_t y)
    {
        return t->image->pixels + (size_t(y) * size_t(t->image->width) + size_t(x)) * 4;
    }
    // Writes the bytes directly, without going through a generator, so the slot is not told of the
    // change. Tests using it read the image rather than the device texture.
    static void fill(texture_2d_object *t, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
    {
        const size_t n = size_t(t->image->width) * size_t(t->image->height);
        for (size_t i = 0; i < n; i++) {
            uint8_t *p = t->image->pixels + 4 * i;
            p[0] = r, p[1] = g, p[2] = b, p[3] = a;
        }
    }
    // Packs red into the top byte and alpha into the lowest, so the bytes 100, 150, 200, 250 read
    // as 0x6496C8FA.
    static uint32_t word(texture_2d_object *t, int32_t x, int32_t y)
    {
        const uint8_t *p = pixel(t, x, y);
        return color_make(p[0], p[1], p[2], p[3]);
    }

    static inline byte_buffer *program;
    std::vector<object_header *> made;
};

TEST_F(TextureClassTest, FirstGeneratorMakesTheImageAndItsOwnSlot)
{
    texture_2d_object *t = texture();
    EXPECT_EQ(t->slot, -1);
    EXPECT_EQ(t->image, nullptr);
    // 0.5 * 255 is 127.5, and the fraction is dropped: 127, or 0x7F, in the four channels.
    call(t, "do_constant", RGBA, 0.5f);
    ASSERT_NE(t->image, nullptr);
    EXPECT_EQ(t->width, 128);
    EXPECT_EQ(t->height, 128);
    EXPECT_EQ(t->image->width, 128);
    ASSERT_GE(t->slot, 0);
    const int32_t slot = t->slot;
    texture_slot *s = texture_slot_get(slot);
    EXPECT_TRUE(s->flags & TEXTURE_SLOT_OWN_PAGE);
    EXPECT_TRUE(s->flags & TEXTURE_SLOT_DIRTY);
    EXPECT_EQ(word(t, 5, 7), 0x7F7F7F7Fu);
    // Later generators reuse the slot; drawing uploads the image.
    call(t, "do_constant", ADD + R, 0.5f);
    // Adding to red gives 127 + 127.5 = 254.5, stored as 254 (0xFE). The other three bytes keep
    // 0x7F because their channel bits are not set. A second addition would reach 381 and is held
    // at 255.
    EXPECT_EQ(t->slot, slot);
    EXPECT_EQ(word(t, 0, 0), 0xFE7F7F7Fu);
    call(t, "do_constant", ADD + R, 0.5f);
    EXPECT_EQ(word(t, 0, 0), 0xFF7F7F7Fu) << "clamped at 255";
    // The slot is still dirty here, so resource_get() runs the regeneration that uploads the
    // image. That is what fills in the slot's format and width and clears the dirty flag checked
    // below.
    ASSERT_NE(resource_get(slot), nullptr);
    EXPECT_EQ(s->format, TEXTURE_FORMAT_RGBA);
    EXPECT_EQ(s->width, 128);
    EXPECT_FALSE(s->flags & TEXTURE_SLOT_DIRTY);
}

TEST_F(TextureClassTest, OperationsCombineIntoTheSelectedChannels)
{
    // Expected words list the channels as red, green, blue, alpha. For SUB with 0.5, 100 - 127.5
    // is held at 0 and 150 - 127.5 = 22.5 becomes 0x16. For MUL with 0.5, 250 becomes 125, or
    // 0x7D. The last two rows drive red and green below zero to check the lower clamp.
    struct row {
        int32_t flags;
        float value;
        uint32_t expected; // from channels 100, 150, 200, 250
    } rows[] = {
        {R, 0.2f, 0x3396C8FA}, // set: trunc(51) into red only
        {G + B, 0.2f, 0x643333FA},      {ALPHA, 0.0f, 0x6496C800},
        {ADD + RGBA, 0.2f, 0x97C9FBFF},                                 // 51 more, clamped
        {MAX + RGBA, 0.5f, 0x7F96C8FA},                                 // larger of 127 and old
        {MIN + RGBA, 0.5f, 0x647F7F7F}, {MUL + RGBA, 0.5f, 0x324B647D}, // trunc(0.5 x old)
        {SUB + RGBA, 0.5f, 0x0016487A},                                 // old - 127.5, held at 0
        {SUB + R, 2.0f, 0x0096C8FA},    {MUL + G, -1.0f, 0x6400C8FA},
    };
    texture_2d_object *t = texture(4, 4);
    for (const row &r : rows) {
        // With no channel bit set this changes no pixel, but it makes sure the image is there for
        // fill().
        call(t, "do_constant", 0, 0.0f); // prepares the image
        // Refilled for each row, as the rows share one texture and would otherwise build on the
        // previous result.
        fill(t, 100, 150, 200, 250);
        call(t, "do_constant", r.flags, r.value);
        EXPECT_EQ(word(t, 1, 2), r.expected) << std::hex << r.flags << " " << word(t, 1, 2);
    }
}

TEST_F(TextureClassTest, GeneratorsFollowTheirRules)
{
    const int32_t w = 10, h = 6;
    // The rules give a value from 0 to 1. Bell at x = 3 of 10 is 6/9 * 3/9 * 4 = 0.889, stored as
    // 226. The radial gradient is centred on (5, 3) with half the width, 5, as radius: (0, 0) lies
    // 5.83 away and gives 0, while (3, 2) lies 2.24 away and gives 0.553, stored as 140.
    struct row {
        const char *method;
        double (*rule)(int x, int y);
    } rows[] = {
        {"do_horizontal_gradient", [](int x, int) { return x / double(w - 1); }},
        {"do_vertical_gradient", [](int, int y) { return y / double(h - 1); }},
        {"do_bell", [](int x, int) { return (w - x - 1) / double(w - 1) * x / double(w - 1) * 4; }},
        {"do_radial_gradient",
         [](int x, int y) {
             const double r = w / 2.0, d = std::hypot(x - w / 2.0, y - h / 2.0);
             return d > r ? 0.0 : (r - d) / r;
         }},
    };
    for (const row &r : rows) {
        texture_2d_object *t = texture(w, h);
        call(t, r.method, RGBA);
        // The samples take both ends of each axis, where an off-by-one in the w - 1 or h - 1
        // divisor would show, plus one point inside.
        for (int y : {0, 2, 5})
            for (int x : {0, 3, 9}) {
                const double v = std::min(1.0, r.rule(x, y));
                EXPECT_EQ(pixel(t, x, y)[0], uint8_t(std::trunc(v * 255)))
                    << r.method << " " << x << "," << y;
                EXPECT_EQ(pixel(t, x, y)[3], pixel(t, x, y)[0]) << r.method;
            }
    }
    // Axes of one pixel give 0 rather than 0 / 0.
    for (const char *method : {"do_horizontal_gradient", "do_vertical_gradient", "do_bell"}) {
        texture_2d_object *t = texture(1, 1);
        // Filling with 255 first proves that the gradient really writes the 0 and does not just
        // leave a blank pixel.
        call(t, "do_constant", RGBA, 1.0f);
        call(t, method, RGBA);
        EXPECT_EQ(word(t, 0, 0), 0u) << method;
    }
}

TEST_F(TextureClassTest, NoiseIsReproducibleFromTheSeed)
{
    const int32_t w = 16, h = 8;
    // do_noise: rand() / 32767 per pixel in memory order.
    texture_2d_object *t = texture(w, h);
    call(t, "do_constant", 0, 0.0f);
    // Seeding twice replays one random sequence, first for the method and then for the expected
    // values. The match holds only if do_noise draws exactly one number per pixel; a single extra
    // draw would shift the rest.
    random_seed(7);
    call(t, "do_noise", R);
    random_seed(7);
    for (int i = 0; i < w * h; i++) {
        const uint8_t expected = uint8_t(std::trunc(random_next() / 32767.0 * 255));
        ASSERT_EQ(t->image->pixels[4 * i], expected) << i;
    }
    // The Perlin family: the noise module's image for the same seed.
    struct row {
        const char *method;
        // True when the method takes a fifth argument, the 0.7f passed after the octave count of
        // 4.
        bool with_offset;
        float *(*make)(int w, int h);
    } rows[] = {
        {"do_perlin", false, [](int a, int b) { return noise_fbm_image(0.5f, 2.0f, 4, a, b); }},
        {"do_turbulence", false, [](int a, int b) { return noise_turbulence_image(0.5f, 2.0f, 4, a, b); }},
        {"do_multifractal", true,
         [](int a, int b) { return noise_multifractal_image(0.5f, 2.0f, 4, 0.7f, a, b); }},
        {"do_hetero_multifractal", true,
         [](int a, int b) { return noise_hetero_multifractal_image(0.5f, 2.0f, 4, 0.7f, a, b); }},
        {"do_hybrid_multifractal", true,
         [](int a, int b) { return noise_hybrid_multifractal_image(0.5f, 2.0f, 4, 0.7f, a, b); }},
    };
    for (const row &r : rows) {
        // The seed is set again before each of the two runs, since building a noise image consumes
        // random numbers. The rows can share one texture because G alone means set, which
        // overwrites the green left by the row before.
        random_seed(11);
        if (r.with_offset)
            call(t, r.method, G, 0.5f, 2.0f, 4, 0.7f);
        else
            call(t, r.method, G, 0.5f, 2.0f, 4);
        random_seed(11);
        float *values = r.make(w, h);
        ASSERT_NE(values, nullptr);
        // Index 127 is the last of the 16 * 8 pixels; the + 1 selects green, the channel the
        // methods were told to write.
        for (int i : {0, 5, 17, 63, 127})
            EXPECT_EQ(t->image->pixels[4 * i + 1], uint8_t(std::trunc(values[i] * 255)))
                << r.method << " " << i;
        // The noise functions hand over a buffer the caller has to release with free().
        std::free(values);
    }
}

TEST_F(TextureClassTest, PixelMethodsWorkOnTheSelectedChannels)
{
    // Power cubes the level: (200 / 255)^3 * 255 = 123.03, so 123. The waves turn a level into
    // degrees by 1.40625, which is 360 / 256, so 64 is 90 degrees: cosine gives 127 and sine 255.
    // With four steps 200 falls to 3/4 of 255 = 191.25, so 191. A step count of 0 or -3 acts as
    // one step, where only 255 reaches the top.
    struct row {
        const char *method;
        int32_t extra; // stair steps, or -1 for none
        uint8_t in, out;
    } rows[] = {
        {"do_invert", -1, 200, 55},
        {"do_power", -1, 200, uint8_t(std::trunc(std::pow(200 / 255.0, 3) * 255))},
        {"do_cosine_wave", -1, 64, uint8_t(std::trunc((std::cos(64 * 1.40625 * M_PI / 180) + 1) * 127.5))},
        {"do_sine_wave", -1, 64, uint8_t(std::trunc((std::sin(64 * 1.40625 * M_PI / 180) + 1) * 127.5))},
        {"do_stair_step", 4, 200, 191},
        {"do_stair_step", 0, 200, 0}, // no steps count as one
        {"do_stair_step", -3, 255, 255},
    };
    texture_2d_object *t = texture(2, 2);
    for (const row &r : rows) {
        call(t, "do_constant", 0, 0.0f);
        fill(t, r.in, 10, 10, 10);
        // The operation bits are ignored: only the channel bits count.
        if (r.extra >= -100 && std::string(r.method) == "do_stair_step")
            call(t, r.method, ADD + R, r.extra);
        else
            call(t, r.method, ADD + R);
        // Had the ADD bit been obeyed, inverting 200 would give 200 + 55 = 255 instead of 55. The
        // green check shows that a channel outside the mask is untouched.
        EXPECT_EQ(pixel(t, 1, 1)[0], r.out) << r.method << " " << r.extra;
        EXPECT_EQ(pixel(t, 1, 1)[1], 10) << r.method;
    }
    // Normalise stretches each channel over its own range; a flat one stays.
    call(t, "do_constant", 0, 0.0f);
    // Red ranges from 50 to 150, so the remaining 100s map to (100 - 50) / 100 * 255 = 127.5,
    // stored as 127. Green is 40 everywhere; its range of 0 cannot be divided by, so it must keep
    // its value.
    fill(t, 100, 40, 40, 40);
    pixel(t, 0, 0)[0] = 50;
    pixel(t, 1, 0)[0] = 150;
    call(t, "do_normalise", R + G);
    EXPECT_EQ(pixel(t, 0, 0)[0], 0);
    EXPECT_EQ(pixel(t, 1, 0)[0], 255);
    EXPECT_EQ(pixel(t, 0, 1)[0], 127);
    EXPECT_EQ(pixel(t, 0, 1)[1], 40);
}

TEST_F(TextureClassTest, ToneAndColourMaps)
{
    texture_2d_object *t = texture(2, 1);
    struct row {
        const char *method;
        // 0 also marks the methods without an argument, so a row cannot test a factor of 0.
        float factor; // lighten and darken
        // The expected values come from the pixel functions themselves. The rows therefore check
        // that a method applies its function to the whole image with the right channel order, not
        // the colour formula.
        uint32_t in, out;
    } rows[] = {
        {"do_monochrome", 0, 0xFF8040FF, pixel_to_grey(0xFF8040FF)},
        {"do_sepia", 0, 0x336699FF, pixel_sepia(0x336699FF)},
        {"do_lighten", 1, 0x406080FF, pixel_brighten(0x406080FF, 1)},
        {"do_darken", 0.5f, 0x406080FF, pixel_darken(0x406080FF, 0.5)},
    };
    for (const row &r : rows) {
        call(t, "do_constant", 0, 0.0f);
        for (int x = 0; x < 2; x++) {
            uint8_t *p = pixel(t, x, 0);
            p[0] = color_red(r.in), p[1] = color_green(r.in), p[2] = color_blue(r.in),
            p[3] = color_alpha(r.in);
        }
        if (r.factor != 0)
            call(t, r.method, r.factor);
        else
            call(t, r.method);
        EXPECT_EQ(word(t, 1, 0), r.out) << r.method << std::hex << " " << word(t, 1, 0);
    }
    // Pseudo colour: the grey level through evenly spaced keys.
    call(t, "do_constant", RGBA, 1.0f);
    call(t, "do_constant", SUB + RGBA, 0.5f); // 255 - 127.5: grey 127
    // Two keys put the first colour at grey 0 and the second at 255, so grey 127 lands almost
    // halfway between black and red.
    const std::vector<uint32_t> keys = {0x000000FF, 0xFF0000FF};
    call_list(t, "do_pseudo_color", keys);
    uint32_t expected = 0;
    pixel_gradient_lookup(&expected, color_red(pixel_to_grey(0x7F7F7F7F)), keys.data(), 2);
    EXPECT_EQ(word(t, 0, 0), expected);
    // Colorize: positions 10 and 30 become 0 and 1; equal positions give
    // the first colour; an unpaired value is ignored.
    call(t, "do_constant", RGBA, 1.0f);
    // The list alternates position and colour. Position 30 maps to (30 - 10) / (30 - 10) = 1 and
    // 10 maps to 0, which is why positions below reads {1, 0}: pairs keep their listed order and
    // are not sorted.
    call_list(t, "do_colorize", {30, 0x00FF00FF, 10, 0x0000FFFF, 99});
    const uint32_t colours[2] = {0x00FF00FF, 0x0000FFFF};
    const float positions[2] = {1, 0};
    expected = 0;
    pixel_palette_interpolate(&expected, 255, colours, positions, 2);
    EXPECT_EQ(word(t, 1, 0), expected);
    // Equal positions leave a range of 0 to scale by, so the result is the first colour whatever
    // the grey level is.
    call_list(t, "do_colorize", {5, 0x123456FF, 5, 0x654321FF});
    EXPECT_EQ(word(t, 0, 0), 0x123456FFu);
}

TEST_F(TextureClassTest, SizesFilesAndSlots)
{
    texture_2d_object *t = texture(8, 4);
    call(t, "do_constant", RGBA, 1.0f);
    property_descriptor *width = find_property(atom_intern_name("width"), TEXTURE_2D_TYPE_ID);
    ASSERT_NE(width, nullptr);
    // A property is assigned by storing the field and then running its setter, which brings the
    // image and the slot into line.
    t->width = 16;
    width->setter(&t->header);
    EXPECT_EQ(t->image->width, 16);
    EXPECT_EQ(texture_slot_get(t->slot)->width, 16);
    EXPECT_TRUE(texture_slot_get(t->slot)->flags & TEXTURE_SLOT_DIRTY);
    // A negative size is refused with a message; the image keeps its size.
    testing::internal::CaptureStderr();
    t->height = -3;
    // The width setter is run although the height was changed: it checks both sizes and puts the
    // refused height back to the 4 of the image.
    width->setter(&t->header);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("must not be negative"), std::string::npos) << log;
    EXPECT_EQ(t->height, 4);
    EXPECT_EQ(t->image->height, 4);

    // Two textures naming one file share its slot; the own slot is dropped.
    property_descriptor *filename = find_property(atom_intern_name("filename"), TEXTURE_2D_TYPE_ID);
    texture_2d_object *other = texture();
    // Remembered before the filename setter runs, because that setter replaces t->slot with the
    // slot shared by the file name.
    const int32_t own = t->slot;
    for (texture_2d_object *x : {t, other}) {
        x->filename = wstring_from_wide(u"shared.png");
        // The count of 1 stands for the reference held by the filename field.
        x->filename->refcount = 1;
        filename->setter(&x->header);
    }
    EXPECT_GE(t->slot, 0);
    EXPECT_NE(t->slot, own);
    EXPECT_EQ(t->slot, other->slot);
    // The old slot number still exists, but with its callback cleared it no longer leads back to
    // the texture.
    EXPECT_EQ(texture_slot_get(own)->regenerate, nullptr);
    // A destroyed texture's own slot no longer points at it.
    texture_2d_object *gone = texture(2, 2);
    call(gone, "do_constant", RGBA, 1.0f);
    const int32_t slot = gone->slot;
    // Must come before object_free(), or TearDown would free the object a second time. It removes
    // the right entry because gone was the last object created.
    made.pop_back();
    object_free(&gone->header);
    EXPECT_EQ(texture_slot_get(slot)->regenerate, nullptr);
    // With no callback left there is nothing to fill the slot from, so the lookup answers null.
    EXPECT_EQ(resource_get(slot), nullptr);
}

TEST_F(TextureClassTest, RenderFromNeedsTheOpenGlRenderer)
{
    texture_2d_object *t = texture(4, 4);
    call(t, "do_constant", RGBA, 1.0f);
    object_header *scene = object_create(TYPE_OBJECT);
    made.push_back(scene);
    // Forgets the calls recorded so far, so the loop below sees just what render_from does.
    device_null_reset();
    call(t, "render_from", scene, 0, 0, 4, 4);
    EXPECT_EQ(word(t, 0, 0), 0xFFFFFFFFu);
    for (const device_null_call &c : device_null_calls) EXPECT_NE(c.slot, 6) << "no render target";
}

// Every native of the camera and texture_2d classes, called with a null
// self and zero arguments (and a texture self with zero arguments), keeps
// the stack balanced.
TEST_F(TextureClassTest, EveryNativeTakesANullSelfAndZeroArguments)
{
    texture_2d_object *t = texture(3, 3);
    int count = 0;
    for (int32_t type : {CAMERA_TYPE_ID, TEXTURE_2D_TYPE_ID})
        for (object_header *self : {static_cast<object_header *>(nullptr), &t->header})
            for (method_descriptor *m = find_class(type)->methods; m; m = m->next) {
                // Taken before the arguments are pushed: a native has to pop self and its
                // arguments, even when it returns early on a null self.
                const uint64_t sp = vm_state.registers[VM_R_SP];
                // A negative count marks a method taking any number of values; it gets self and a
                // count of 0, in the order call_list() uses.
                if (m->param_count < 0) {
                    vm_push_object(self);
                    vm_push_int32(0);
                } else {
                    vm_push_object(self);
                    for (int32_t i = 0; i < m->param_count; i++) {
                        // Eight zero bytes serve as the source for each parameter type, of which
                        // type_size() bytes are pushed.
                        uint64_t zero = 0;
                        vm_push_bytes(&zero, type_size(m->param_types[i]));
                    }
                }
                m->native();
                EXPECT_EQ(vm_state.registers[VM_R_SP], sp) << m->name;
                EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK) << m->name;
                count++;
            }
    // Ties the test to the method tables: 8 camera methods and 24 texture methods, each run with
    // both selfs, make 64. Adding or removing a method means changing this number.
    EXPECT_EQ(count, 2 * (8 + 24));
}

// --- render_from on the offscreen OpenGL context ---

// A group's render hook: an untextured quad of 0..8 x 0..4 in its colour.
uint32_t square_colour;
void square_render(object_header *object)
{
    // Static storage keeps the vertices and the mesh alive after the hook returns, since the
    // queued item carries just a pointer to them.
    static vertex_textured v[4] = {{0, 0, 0, 0, 0}, {8, 0, 0, 0, 0}, {8, 4, 0, 0, 0}, {0, 4, 0, 0, 0}};
    static mesh_group mesh{};
    mesh.vertex_count = 4;
    mesh.index_count = 4;
    mesh.primitive = PRIMITIVE_TRIANGLE_FAN;
    mesh.vertex_format = VERTEX_FORMAT_TEXTURED;
    mesh.vertices = v;
    draw_item item{};
    // Takes over the object's position, so moving the group moves the square.
    item.world = visobj_of(object)->world;
    item.tint = 0xFFFFFFFF;
    item.blend_mode = BLEND_NONE;
    item.material = render_material_default;
    // Lighting and depth testing are switched off so that the texels hold square_colour exactly.
    item.material.lighting = 0;
    item.material.depth_test = 0;
    item.material.diffuse = square_colour;
    item.mesh = &mesh;
    render_queue_item(render_list_2d, &item);
}

// Replaces the null device with a real offscreen OpenGL context of 64 x 64, which render_from
// needs to produce texels.
class TextureDrawTest : public TextureClassTest
{
  protected:
    void SetUp() override
    {
        vm_reset();
        vm_set_program_code(program);
        vm_state.program_started = true;
        render_init();
        render_scene_init();
        // The window state outlives a single test and is freed at the end of the suite, so a later
        // test reuses it.
        window_record *w = window_global ? window_global : window_state_new();
        w->width = 64;
        w->height = 64;
        ASSERT_EQ(offscreen_gl_start(64, 64), "");
    }
    void TearDown() override
    {
        // The base class frees the objects and the renderer state first; the scene's own state
        // follows.
        TextureClassTest::TearDown();
        render_scene_free();
    }
    static void TearDownTestSuite()
    {
        window_state_free();
        pw_shutdown();
    }
};

TEST_F(TextureDrawTest, RenderFromDrawsTheObjectIntoTheTexture)
{
    texture_2d_object *t = texture(16, 8);
    call(t, "do_constant", RGBA, 1.0f);
    visobj_2d *g = reinterpret_cast<visobj_2d *>(object_create(GROUP_TYPE_ID));
    // Handing the group to made lets TearDown free it along with the texture.
    made.push_back(&g->base.header);
    g->x = 4;
    g->y = 2;
    g->base.hooks.render_hook = square_render;
    square_colour = 0x00FF00FF;
    // The scene rectangle (0, 0, 16, 8) onto the 16 x 8 texture: the square
    // covers columns 4..11 and rows 2..5 from the top, on the clear colour.
    render_set_clear_color(0x000000FF);
    call(t, "render_from", &g->base.header, 0, 0, 16, 8);
    // render_from draws at the texture's 16 x 8 size, so the window's viewport and client size
    // must be back at 64 afterwards and the render target unset.
    EXPECT_EQ(render_global->viewport.x1, 64) << "viewport restored";
    EXPECT_EQ(render_global->client_width, 64);
    EXPECT_EQ(render_global->render_target, nullptr);
    texture_slot *s = texture_slot_get(t->slot);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format, TEXTURE_FORMAT_RGB);
    ASSERT_TRUE(s->page && s->page->texture);
    // The slot has turned from RGBA to RGB, so a texel takes three bytes: 16 * 8 * 3 = 384.
    std::vector<uint8_t> texels(16 * 8 * 3);
    ASSERT_EQ(render_texture_read(s->page->texture, texels.data(), nullptr), 0);
    auto at = [&](int x, int top_row) { // texture rows are bottom-up
        // Row 3 from the top is stored row 7 - 3 = 4, so at(5, 3) reads from byte (4 * 16 + 5) * 3
        // = 207.
        const uint8_t *p = &texels[(size_t(7 - top_row) * 16 + size_t(x)) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    EXPECT_EQ(at(5, 3), 0x00FF00u);
    // Column 11, row 5 is the last texel inside the square. The checks after it step just past the
    // left, right, top and bottom edges, so a shift by one texel or a flipped image fails.
    EXPECT_EQ(at(11, 5), 0x00FF00u);
    EXPECT_EQ(at(3, 3), 0u);
    EXPECT_EQ(at(12, 3), 0u);
    EXPECT_EQ(at(5, 1), 0u);
    EXPECT_EQ(at(5, 6), 0u);
}

} // namespace
