// Image connectors and effects: the listener and stamp protocol, chains of
// effects, and each effect's pixels on small inputs with known results.
#include "imaging/connector.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "imaging/image_fixture.h"
#include "media/sound.h"
#include "media/audio/audio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Fixture for pipelines of connectors and effects. A connector holds an image, a stamp and one
// listener; announcing a stamp calls the listener, and an effect then reads its input and fills
// its own output connector, which announces in turn. Tests build sources with source(), attach
// effects with effect() and drive them by announcing; TearDown frees what was made.
class Connector : public ::testing::Test
{
  protected:
    // The function-local static runs registration once per process, even if the suite is set up
    // again. The comma expression selects the silent audio output before the classes are
    // registered.
    static void SetUpTestSuite()
    {
        static const bool registered =
            (audio_output_type = AUDIO_OUTPUT_NOSOUND, register_all_classes(), true);
        (void) registered;
    }
    // Objects go in the order they were made, so an input is freed before the effects that read
    // from it. The pending releases are carried out last.
    void TearDown() override
    {
        for (object_header *o : made) object_free(o);
        object_release_pending();
    }

    // Objects for TearDown to free. A test that obtains one by another route, such as cloning, has
    // to add it here itself.
    std::vector<object_header *> made;

    // The callers release() their image_ptr into this call, so the image belongs to the connector
    // from then on. The image may be null. The stamp is written directly, which calls no listener.
    image_connector *source(image_record *image, int32_t stamp = 0)
    {
        image_connector *c = image_connector_create(image);
        EXPECT_NE(c, nullptr);
        c->stamp = stamp;
        made.push_back(&c->header);
        return c;
    }
    // T must be a record that begins with an effect_object, because the result is a plain
    // reinterpret_cast of the same address. A null input is allowed for tests that just look at
    // defaults.
    template <typename T = effect_object>
    T *effect(int32_t type_id, image_connector *in)
    {
        object_header *o = object_create(type_id);
        EXPECT_NE(o, nullptr);
        made.push_back(o);
        auto *e = reinterpret_cast<effect_object *>(o);
        // The input has to be stored before the next call, which reads it from the object and
        // makes the effect the listener of that connector.
        e->image_in = in;
        effect_set_image_in(o);
        return reinterpret_cast<T *>(o);
    }
    // A new image in the producer, a new stamp, the listener called.
    static void produce(image_connector *c, image_ptr image, int32_t stamp)
    {
        // The image goes in before the announcement, since the effect reads it while the
        // announcement is running.
        image_connector_set_image(c, image.release());
        image_connector_announce(c, stamp);
    }
    static std::vector<int> out_bytes(const effect_object *e) { return image_bytes(e->image_out->image); }
};

// Global because the listener is a plain function pointer with no state of its own. Each test that
// counts sets it to 0 first.
int listener_calls;
// Tests install this without a listener object, so the argument is ignored.
void count_call(object_header *)
{
    ++listener_calls;
}

TEST_F(Connector, ClassesAndDefaults)
{
    struct row {
        int32_t type_id;
        const char *name;
    };
    // Fixes the number behind each class name, so that a reordered registration fails here.
    const row rows[] = {{72, "effect_blur"},      {73, "effect_chroma_key"}, {74, "effect_colorize"},
                        {75, "effect_decay"},     {76, "effect_difference"}, {77, "effect_gamma"},
                        {78, "effect_greyscale"}, {79, "effect_invert"},     {80, "effect_motion"},
                        {81, "effect_resize"},    {82, "effect_sepia"}};
    for (const row &r : rows) {
        class_record *c = find_class_by_name(atom_intern_name(r.name), false);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(c->type_id, r.type_id);
        ASSERT_NE(c->parent, nullptr);
        EXPECT_EQ(c->parent->type_id, EFFECT_TYPE_ID);
    }
    // The connector class is found just when the second argument is true; the effect classes above
    // are found with false.
    EXPECT_EQ(find_class_by_name(atom_intern_name("IMAGE_CONNECTOR"), false), nullptr);
    EXPECT_NE(find_class_by_name(atom_intern_name("IMAGE_CONNECTOR"), true), nullptr);
    property_descriptor *out = find_property(atom_intern_name("image_out"), EFFECT_INVERT_TYPE_ID);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->flags & PROPERTY_TRANSIENT);

    auto *blur = effect<effect_amount_object>(EFFECT_BLUR_TYPE_ID, nullptr);
    EXPECT_EQ(blur->amount, 5);
    auto *key = effect<effect_chroma_key_object>(EFFECT_CHROMA_KEY_TYPE_ID, nullptr);
    EXPECT_EQ(key->blue_begin, 16u);
    EXPECT_EQ(key->blue_end, 120u);
    auto *resize = effect<effect_resize_object>(EFFECT_RESIZE_TYPE_ID, nullptr);
    EXPECT_EQ(resize->width, 64);
    EXPECT_EQ(resize->height, 64);
    auto *diff = effect<effect_frames_object>(EFFECT_DIFFERENCE_TYPE_ID, nullptr);
    EXPECT_EQ(diff->decay, 0.5f);
    // The output starts as an empty RGBA image in a connector of its own.
    ASSERT_NE(blur->effect.image_out, nullptr);
    ASSERT_NE(blur->effect.image_out->image, nullptr);
    EXPECT_EQ(blur->effect.image_out->image->format, IMAGE_RGBA);
    EXPECT_EQ(blur->effect.image_out->image->width, 0);
    // Two effects never share an output, or one would overwrite the other's image.
    EXPECT_NE(blur->effect.image_out, key->effect.image_out);
}

TEST_F(Connector, OneOutputPerStampAndTheStampTravels)
{
    // The source already carries stamp 7, yet announcing 7 below still runs the effect. A match
    // with the source's own stamp therefore does not suppress the work.
    image_connector *in = source(make_image(1, 1, IMAGE_RGB, {10, 20, 30}).release(), 7);
    effect_object *inv = effect(EFFECT_INVERT_TYPE_ID, in);
    listener_calls = 0;
    inv->image_out->listener_function = count_call;
    image_connector_announce(in, 7);
    EXPECT_EQ(listener_calls, 1);
    EXPECT_EQ(inv->image_out->stamp, 7);
    EXPECT_EQ(out_bytes(inv), (std::vector<int>{245, 235, 225, 255}));
    // The same stamp again: nothing is computed, nobody is called.
    in->image->pixels[0] = 0;
    // The pixel was changed without a new stamp. The output staying at 245 proves that nothing was
    // recomputed; stamp 8 then gives 255 - 0 = 255.
    image_connector_announce(in, 7);
    EXPECT_EQ(listener_calls, 1);
    EXPECT_EQ(out_bytes(inv)[0], 245);
    image_connector_announce(in, 8);
    EXPECT_EQ(listener_calls, 2);
    EXPECT_EQ(out_bytes(inv)[0], 255);
}

TEST_F(Connector, ASecondEffectTakesOverTheListener)
{
    image_connector *in = source(make_image(1, 1, IMAGE_LUMINANCE, {100}).release());
    effect_object *first = effect(EFFECT_INVERT_TYPE_ID, in);
    effect_object *second = effect(EFFECT_GREYSCALE_TYPE_ID, in);
    // A connector has a single listener slot, so attaching the second effect displaces the first.
    // The first keeps its empty output and its stamp of 0.
    EXPECT_EQ(in->listener_object, &second->header);
    image_connector_announce(in, 1);
    EXPECT_NE(second->image_out->stamp, 0);
    EXPECT_EQ(first->image_out->stamp, 0);
    EXPECT_EQ(first->image_out->image->width, 0);
}

TEST_F(Connector, ChainUpdatesOncePerSourceStamp)
{
    // The source starts without an image, so both effects are attached before there is anything to
    // process.
    image_connector *in = source(nullptr);
    effect_object *grey = effect(EFFECT_GREYSCALE_TYPE_ID, in);
    // The input of this effect is the other one's output, so a single announcement at the source
    // runs both in order.
    effect_object *inv = effect(EFFECT_INVERT_TYPE_ID, grey->image_out);
    listener_calls = 0;
    inv->image_out->listener_function = count_call;
    // Stamp 100 comes twice, the second time with a new image object. Three productions therefore
    // lead to two calls at the end of the chain.
    for (int32_t stamp : {100, 100, 200}) {
        produce(in, make_image(2, 1, IMAGE_RGB, {255, 0, 0, 0, 0, 255}), stamp);
        EXPECT_EQ(grey->image_out->stamp, stamp);
        EXPECT_EQ(inv->image_out->stamp, stamp);
    }
    EXPECT_EQ(listener_calls, 2);
    // grey 0.239 * 255 = 60, 0.075 * 255 = 19; inverted.
    EXPECT_EQ(out_bytes(inv), (std::vector<int>{195, 195, 195, 255, 236, 236, 236, 255}));
}

TEST_F(Connector, DestroyedListenersAndInputsAreForgotten)
{
    image_connector *in = source(make_image(1, 1, IMAGE_RGBA, {1, 2, 3, 4}).release());
    effect_object *inv = effect(EFFECT_INVERT_TYPE_ID, in);
    object_free(&inv->header);
    // Freeing the effect clears both halves of the listener in its input. Otherwise the
    // announcement below would call into a freed object.
    EXPECT_EQ(in->listener_object, nullptr);
    EXPECT_EQ(in->listener_function, nullptr);
    image_connector_announce(in, 5); // nobody to call

    image_connector *in2 = source(make_image(1, 1, IMAGE_RGBA, {1, 2, 3, 4}).release());
    effect_object *inv2 = effect(EFFECT_INVERT_TYPE_ID, in2);
    object_free(&in2->header);
    // The processor is called directly because the freed connector can no longer announce. The
    // output stamp staying 0 shows that it left early.
    inv2->processor(&inv2->header); // its input is gone: nothing happens
    EXPECT_EQ(inv2->image_out->stamp, 0);
}

TEST_F(Connector, DestroyedEffectsLetGoOfTheirOutputs)
{
    // An effect of each kind of record: plain, with frames kept, and one
    // whose input and listener are gone before it.
    for (int32_t type_id : {EFFECT_INVERT_TYPE_ID, EFFECT_DIFFERENCE_TYPE_ID, EFFECT_MOTION_TYPE_ID}) {
        SCOPED_TRACE(type_id);
        image_connector *in = source(make_image(1, 1, IMAGE_RGBA, {1, 2, 3, 4}).release());
        effect_object *e = effect(type_id, in);
        // Kept in a local because freeing the effect sets its own pointer to null, and the
        // connector is still to be checked afterwards.
        image_connector *out = e->image_out;
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(object_is_live(&out->header));
        object_hold_releases(); // the released records stay readable
        // In this round the input goes first, so the effect is freed with no connector left to
        // detach from.
        if (type_id == EFFECT_MOTION_TYPE_ID) object_free(&in->header);
        object_free(&e->header);
        EXPECT_EQ(e->image_out, nullptr);
        EXPECT_EQ(e->own_out, nullptr);
        EXPECT_FALSE(object_is_live(&out->header));
        // Ends the hold within each round, after the last look at the freed records.
        object_release_held();
    }
}

TEST_F(Connector, CopiesKeepTheirOwnOutput)
{
    image_connector *in = source(make_image(1, 1, IMAGE_LUMINANCE, {9}).release());
    effect_object *inv = effect(EFFECT_INVERT_TYPE_ID, in);
    object_header *copy = object_clone_tree(&inv->header, false);
    ASSERT_NE(copy, nullptr);
    made.push_back(copy);
    auto *c = reinterpret_cast<effect_object *>(copy);
    // The clone keeps the same input but must get an output of its own; with a shared one, both
    // effects would write to and free the same connector.
    EXPECT_NE(c->image_out, inv->image_out);
    EXPECT_EQ(c->image_in, in);
}

TEST_F(Connector, LongChainsStopInsteadOfOverflowing)
{
    image_connector *in = source(make_image(1, 1, IMAGE_LUMINANCE, {9}).release());
    image_connector *at = in;
    std::vector<effect_object *> chain;
    // Each effect listens to the one before, and announcing nests one level deeper per effect.
    // With 300 of them the depth limit stops the chain: the first output gets the stamp and the
    // last does not. The exact limit is not fixed here.
    for (int i = 0; i < 300; ++i) {
        chain.push_back(effect(EFFECT_INVERT_TYPE_ID, at));
        at = chain.back()->image_out;
    }
    image_connector_announce(in, 3);
    EXPECT_EQ(chain[0]->image_out->stamp, 3);
    EXPECT_NE(chain.back()->image_out->stamp, 3);
}

// One pixel through each point effect, for each input format.
TEST_F(Connector, PointEffects)
{
    struct row {
        int32_t type_id;
        int32_t format;
        std::vector<int> in;
        std::vector<int> out;
    };
    // The outputs are RGBA: alpha comes from the input if it is RGBA and is 255 otherwise. A
    // one-channel input, alpha included, counts as grey, so inverting 5 gives 250 three times.
    // Gamma at its default leaves the colour as it was.
    const std::vector<row> rows = {
        {EFFECT_GREYSCALE_TYPE_ID, IMAGE_LUMINANCE, {77}, {77, 77, 77, 255}},
        {EFFECT_GREYSCALE_TYPE_ID, IMAGE_RGBA, {100, 100, 100, 9}, {100, 100, 100, 9}},
        {EFFECT_GREYSCALE_TYPE_ID, IMAGE_RGB, {0, 255, 0}, {174, 174, 174, 255}},
        {EFFECT_INVERT_TYPE_ID, IMAGE_ALPHA, {5}, {250, 250, 250, 255}},
        {EFFECT_INVERT_TYPE_ID, IMAGE_RGBA, {0, 100, 255, 7}, {255, 155, 0, 7}},
        {EFFECT_SEPIA_TYPE_ID, IMAGE_RGB, {0, 0, 0}, {48, 0, 0, 255}},
        {EFFECT_SEPIA_TYPE_ID, IMAGE_LUMINANCE, {255}, {255, 241, 198, 255}},
        {EFFECT_COLORIZE_TYPE_ID, IMAGE_LUMINANCE, {0}, {0xEE, 0x82, 0xEE, 255}},
        {EFFECT_COLORIZE_TYPE_ID, IMAGE_LUMINANCE, {255}, {255, 0, 0, 255}},
        {EFFECT_COLORIZE_TYPE_ID, IMAGE_RGBA, {255, 255, 255, 40}, {255, 0, 0, 40}},
        {EFFECT_GAMMA_TYPE_ID, IMAGE_RGB, {10, 20, 30}, {10, 20, 30, 255}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type_id);
        image_connector *in = source(make_image(1, 1, r.format, r.in).release(), 0);
        effect_object *e = effect(r.type_id, in);
        image_connector_announce(in, 1);
        EXPECT_EQ(out_bytes(e), r.out);
    }
}

TEST_F(Connector, ColorizePaletteFollowsTheGradient)
{
    // Entries are packed with red in the highest byte and alpha in the lowest. The two ends are
    // the colours that black and white receive in the test above.
    EXPECT_EQ(effect_colorize_palette[0], 0xEE82EEFFu);
    EXPECT_EQ(effect_colorize_palette[255], 0xFF0000FFu);
    // i = 85: p = 0.33333334 reaches the blue key.
    EXPECT_EQ(effect_colorize_palette[85] & 0xFFFF00FFu, 0x0000FFu | 0xFFu);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(effect_colorize_palette[i] & 255u, 255u) << i;
}

TEST_F(Connector, GammaKeepsTheHueWhenAChannelSaturates)
{
    struct row {
        float gamma;
        std::vector<int> in, out;
    };
    // Doubling 200 would exceed 255, so the factor is held to 255 / 200 = 1.275 for all three
    // channels: 127.5, 255 and 63.75, cut to 127, 255 and 63. Clamping the channels one by one
    // would give 200, 255, 100 and shift the hue. A negative gamma ends at black.
    const std::vector<row> rows = {
        {2.0f, {100, 200, 50}, {127, 255, 63, 255}},
        {0.5f, {100, 201, 50}, {50, 100, 25, 255}},
        {-1.0f, {100, 0, 50}, {0, 0, 0, 255}},
    };
    for (const row &r : rows) {
        image_connector *in = source(make_image(1, 1, IMAGE_RGB, r.in).release());
        auto *e = effect<effect_gamma_object>(EFFECT_GAMMA_TYPE_ID, in);
        // Set after attaching but before the announcement, because the value is read when the
        // image is processed.
        e->gamma = r.gamma;
        image_connector_announce(in, 1);
        EXPECT_EQ(out_bytes(&e->effect), r.out) << r.gamma;
    }
}

TEST_F(Connector, ChromaKeyTable)
{
    image_connector *in =
        source(make_image(3, 1, IMAGE_RGB, {0, 0, 200, 100, 100, 110, 200, 0, 100}).release());
    effect_object *e = effect(EFFECT_CHROMA_KEY_TYPE_ID, in);
    image_connector_announce(in, 1);
    // Strong blue becomes transparent, and a colour without a surplus of blue stays opaque. The
    // middle pixel fits a surplus of 2 * 110 - 100 - 100 = 20 on the default ramp 16..120: 255 -
    // 255 * 4 / 104 = 245.2, cut to 245.
    EXPECT_EQ(out_bytes(e), (std::vector<int>{0, 0, 200, 0, 100, 100, 110, 245, 200, 0, 100, 255}));

    // A zero-width ramp and limits beyond the table do not reach past it.
    struct row {
        uint32_t begin, end;
        int alpha;
    };
    // The same bluish pixel meets unusual limits. An empty ramp acts as a hard step, limits far
    // above its blue surplus leave it opaque, and so does a ramp whose end lies before its
    // beginning.
    for (const row &r : {row{20, 20, 0}, row{5000, 9000, 255}, row{0, 0, 0}, row{30, 10, 255}}) {
        image_connector *c = source(make_image(1, 1, IMAGE_RGB, {100, 100, 110}).release());
        auto *k = effect<effect_chroma_key_object>(EFFECT_CHROMA_KEY_TYPE_ID, c);
        k->blue_begin = r.begin;
        k->blue_end = r.end;
        image_connector_announce(c, 1);
        EXPECT_EQ(out_bytes(&k->effect)[3], r.alpha) << r.begin << ".." << r.end;
    }
}

TEST_F(Connector, DecayMixesWithThePreviousOutput)
{
    image_connector *in = source(nullptr);
    effect_object *e = effect(EFFECT_DECAY_TYPE_ID, in);
    // The previous output counts as 0 at first, so the result is half the input, alpha included:
    // 255 / 2 gives 127.
    produce(in, make_image(1, 1, IMAGE_RGBA, {200, 100, 0, 255}), 1);
    EXPECT_EQ(out_bytes(e), (std::vector<int>{100, 50, 0, 127}));
    // The average of the new input and the last output: (0 + 100) / 2 = 50, (100 + 50) / 2 = 75,
    // and for alpha (255 + 127) / 2 = 191.
    produce(in, make_image(1, 1, IMAGE_RGBA, {0, 100, 200, 255}), 2);
    EXPECT_EQ(out_bytes(e), (std::vector<int>{50, 75, 100, 191}));
}

TEST_F(Connector, BlurTakesTheInputFormat)
{
    image_connector *in = source(make_image(3, 1, IMAGE_LUMINANCE, {0, 90, 0}).release());
    auto *e = effect<effect_amount_object>(EFFECT_BLUR_TYPE_ID, in);
    e->amount = 1;
    image_connector_announce(in, 1);
    ASSERT_EQ(e->effect.image_out->image->format, IMAGE_LUMINANCE);
    // The windows at the edges still divide by three, giving 90 / 3 = 30. Averaging just the two
    // pixels inside the image would give 45.
    EXPECT_EQ(out_bytes(&e->effect), (std::vector<int>{30, 30, 30}));
}

TEST_F(Connector, ResizeDefaultsToSixtyFourSquareInTheInputFormat)
{
    for (int32_t format : {IMAGE_RGB, IMAGE_LUMINANCE}) {
        // The 5 x 3 input is not square, so the expected 64 x 64 shows that the proportions are
        // not kept.
        image_connector *in = source(make_image(5, 3, format).release());
        effect_object *e = effect(EFFECT_RESIZE_TYPE_ID, in);
        image_connector_announce(in, 1);
        image_record *out = e->image_out->image;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->width, 64);
        EXPECT_EQ(out->height, 64);
        EXPECT_EQ(out->format, format);
    }
}

TEST_F(Connector, DifferenceAndMotionWorkAtHalfSize)
{
    for (int32_t type : {EFFECT_DIFFERENCE_TYPE_ID, EFFECT_MOTION_TYPE_ID}) {
        image_connector *in = source(make_image(5, 3, IMAGE_RGB).release());
        effect_object *e = effect(type, in);
        image_connector_announce(in, 1);
        // Odd sizes round up when halved: 5 gives 3 and 3 gives 2.
        EXPECT_EQ(e->image_out->image->width, 3);
        EXPECT_EQ(e->image_out->image->height, 2);
    }
}

TEST_F(Connector, DifferenceShowsChangeAndDecays)
{
    image_connector *in = source(nullptr);
    effect_object *e = effect(EFFECT_DIFFERENCE_TYPE_ID, in);
    // The first frame has nothing to differ from.
    produce(in, make_image(2, 2, IMAGE_LUMINANCE, {10, 10, 10, 10}), 1);
    EXPECT_EQ(out_bytes(e), (std::vector<int>{0, 0, 0, 255}));
    produce(in, make_image(2, 2, IMAGE_LUMINANCE, {110, 110, 110, 110}), 2);
    EXPECT_EQ(out_bytes(e), (std::vector<int>{100, 100, 100, 255}));
    // An unchanged frame adds 0 and the last output fades by the default decay: 100 * 0.5 = 50.
    produce(in, make_image(2, 2, IMAGE_LUMINANCE, {110, 110, 110, 110}), 3);
    EXPECT_EQ(out_bytes(e), (std::vector<int>{50, 50, 50, 255}));
    // Colour blocks average their twelve bytes.
    produce(in, make_image(2, 2, IMAGE_RGB, {122, 122, 122, 110, 110, 110, 110, 110, 110, 110, 110, 110}), 4);
    // The block average is (3 * 122 + 9 * 110) / 12 = 113, which differs from 110 by 3. Added to
    // the faded 50 * 0.5 = 25, that makes 28.
    EXPECT_EQ(out_bytes(e), (std::vector<int>{28, 28, 28, 255}));
}

TEST_F(Connector, MotionPointsAlongTheGradient)
{
    image_connector *in = source(nullptr);
    effect_object *e = effect(EFFECT_MOTION_TYPE_ID, in);
    // A horizontal ramp at half size 3 x 1 (0, 40, 80), then brighter by 20.
    produce(in, make_image(6, 2, IMAGE_LUMINANCE, {0, 0, 40, 40, 80, 80, 0, 0, 40, 40, 80, 80}), 1);
    // Green and blue hold signed components with 128 as zero, so the first frame, having no
    // predecessor, reads as no motion.
    EXPECT_EQ(out_bytes(e), (std::vector<int>{0, 128, 128, 255, 0, 128, 128, 255, 0, 128, 128, 255}));
    // Just the middle pixel has neighbours on both sides for a horizontal gradient, so the two
    // outer ones stay neutral.
    produce(in, make_image(6, 2, IMAGE_LUMINANCE, {20, 20, 60, 60, 100, 100, 20, 20, 60, 60, 100, 100}), 2);
    // Middle pixel: gx = (100 + 80 - 20 - 0) / 2 = 80, d = 40 - 60 = -20,
    // u = 1 / sqrt(6500): G = trunc(-19.84 + 128) = 108.
    EXPECT_EQ(out_bytes(e), (std::vector<int>{0, 128, 128, 255, 0, 108, 128, 255, 0, 128, 128, 255}));
}

} // namespace
