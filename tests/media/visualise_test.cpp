// The audio visualisations driven by generated sines on the manual output:
// where the oscilloscope's trace lies, where the spectrum's peak is, the
// waveform's levels against the input's RMS, fading, sizes, copies, and the
// scene walk drawing each once per drawn frame.
#include "media/visualise.h"

#include "imaging/image.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "media/graph_fixture.h"

#include <cmath>
#include <vector>

namespace
{

constexpr double MIX_RATE = 44100;

class Visualise : public GraphFixture
{
  protected:
    object_header *make_visualisation(const char *cls, object_header *source)
    {
        object_header *v = make(cls);
        if (v && source) set(v, "audio_in", out_of(source));
        return v;
    }
    static image_record *image_of(object_header *v)
    {
        image_connector *c = get<image_connector *>(v, "image_out");
        return c ? c->image : nullptr;
    }
    static uint8_t alpha(const image_record *image, int32_t x, int32_t row)
    {
        return image->pixels[(size_t(row) * size_t(image->width) + size_t(x)) * 4 + 3];
    }
    // The rows of column x whose alpha is 255, lowest and highest (-1 none).
    static std::pair<int32_t, int32_t> opaque_rows(const image_record *image, int32_t x)
    {
        int32_t low = -1, high = -1;
        for (int32_t row = 0; row < image->height; row++)
            if (alpha(image, x, row) == 255) {
                if (low < 0) low = row;
                high = row;
            }
        return {low, high};
    }
    // The last `count` samples of the source's channel, as the engine gives them.
    static std::vector<float> wave_of(object_header *source, int32_t count, int32_t channel = 0)
    {
        std::vector<float> s(static_cast<size_t>(count));
        EXPECT_EQ(audio_channel_get_wave_data(out_of(source)->channel, s.data(), count, channel), AUDIO_OK);
        return s;
    }
    // A sine joined to the mix and mixed for a while.
    object_header *heard_sine(float rate, float volume = 1)
    {
        object_header *osc = sine(rate);
        join(out_of(osc));
        audio_channel_set_volume(out_of(osc)->channel, volume);
        pump(4096);
        return osc;
    }
};

TEST_F(Visualise, ClassesSizesAndImages)
{
    struct row {
        const char *name;
        int32_t type;
    } rows[] = {{"dsp_oscilliscope", 66}, {"dsp_spectrum", 70}, {"dsp_waveform", 71}};
    for (const row &r : rows) {
        object_header *v = make(r.name);
        ASSERT_NE(v, nullptr) << r.name;
        EXPECT_EQ(v->type_id, r.type);
        EXPECT_EQ(v->cls->parent->type_id, VISUALIZATION_TYPE_ID);
        EXPECT_EQ(find_class_by_name(atom_intern_name("VISUALIZATION"), false), nullptr);
        image_record *image = image_of(v);
        ASSERT_NE(image, nullptr) << r.name;
        EXPECT_EQ(image->format, IMAGE_RGBA);
        EXPECT_EQ(image->width, 256);
        EXPECT_EQ(image->height, 64);
        set(v, "width", int32_t(128));
        set(v, "height", int32_t(20));
        image = image_of(v);
        EXPECT_EQ(image->width, 128) << r.name;
        EXPECT_EQ(image->height, 20) << r.name;
        // A copy has an output and an image of its own.
        object_header *copy = object_clone_tree(v, false);
        ASSERT_NE(copy, nullptr);
        made.push_back(copy);
        EXPECT_NE(get<image_connector *>(copy, "image_out"), get<image_connector *>(v, "image_out"));
        EXPECT_EQ(image_of(copy)->width, 128);
        // A size no image can have leaves no image, and drawing does nothing.
        set(v, "width", int32_t(-5));
        EXPECT_EQ(image_of(v), nullptr);
        visualisation_draw(v);
    }
    EXPECT_FLOAT_EQ(get<float>(make("dsp_waveform"), "gain"), 1.0f);
}

TEST_F(Visualise, OscilloscopeTracesTheSineWhereItsSamplesLie)
{
    // 441 Hz: a period of 100 samples over the 257 the trace reads.
    object_header *osc = heard_sine(441);
    object_header *scope = make_visualisation("dsp_oscilliscope", osc);
    visualisation_draw(scope);
    const image_record *image = image_of(scope);
    const int32_t h = image->height;
    std::vector<float> s = wave_of(osc, image->width + 1);
    float top = 0;
    for (float v : s) top = std::max(top, v);
    EXPECT_GT(top, 0.99f); // a full-scale sine reached the channel
    for (int32_t x = 0; x < image->width; x++) {
        // The row of each sample is on the trace; rows well away from the
        // span between two neighbouring samples are not.
        int32_t row = std::clamp(int32_t(h * (double(s[size_t(x)]) + 1) * 0.5), 0, h - 1);
        int32_t next = std::clamp(int32_t(h * (double(s[size_t(x) + 1]) + 1) * 0.5), 0, h - 1);
        EXPECT_EQ(alpha(image, x, row), 255) << "column " << x;
        auto [low, high] = opaque_rows(image, x);
        EXPECT_GE(low, std::min(row, next) - 1) << "column " << x;
        EXPECT_LE(high, std::max(row, next) + 1) << "column " << x;
        // Everything is white; only the trace is opaque.
        EXPECT_EQ(image->pixels[size_t(x) * 4], 255);
    }
}

TEST_F(Visualise, SilenceDrawsAFlatLineAndNoBars)
{
    object_header *osc = heard_sine(441, 0);
    object_header *scope = make_visualisation("dsp_oscilliscope", osc);
    object_header *bars = make_visualisation("dsp_spectrum", osc);
    visualisation_draw(scope);
    visualisation_draw(bars);
    const image_record *trace = image_of(scope), *spectrum = image_of(bars);
    for (int32_t x = 0; x < trace->width; x++) EXPECT_EQ(opaque_rows(trace, x), std::make_pair(31, 32)) << x;
    for (size_t i = 0; i < size_t(spectrum->width) * size_t(spectrum->height) * 4; i++)
        ASSERT_EQ(spectrum->pixels[i], 0) << i;
}

TEST_F(Visualise, SpectrumPeakIsAtTheSineFrequencyAtAnyWidth)
{
    // Bins are 22050 / width Hz apart; each of the first width / 2 is two
    // columns. Widths that are no power of two draw the same way.
    for (int32_t width : {256, 200, 220, 100, 1000, 75}) {
        for (int32_t bin : {10, 24, 33}) {
            object_header *osc = heard_sine(float(bin * MIX_RATE / 2 / width));
            object_header *bars = make_visualisation("dsp_spectrum", osc);
            set(bars, "width", width);
            visualisation_draw(bars);
            const image_record *image = image_of(bars);
            ASSERT_EQ(image->width, width);
            int32_t tallest = -1, tallest_height = -1;
            for (int32_t x = 0; x < image->width; x++) {
                int32_t high = opaque_rows(image, x).second;
                if (high > tallest_height) tallest = x, tallest_height = high;
            }
            EXPECT_EQ(tallest, 2 * bin) << width << " " << bin;
            EXPECT_EQ(opaque_rows(image, 2 * bin), std::make_pair(0, image->height - 1))
                << width << " " << bin;
            EXPECT_EQ(opaque_rows(image, 2 * bin + 1), std::make_pair(0, image->height - 1))
                << width << " " << bin;
            // Far from the peak the bars are low.
            EXPECT_LT(opaque_rows(image, 2 * ((bin + 16) % (width / 2))).second, image->height / 4)
                << width << " " << bin;
            object_free(osc);
            made.erase(std::find(made.begin(), made.end(), osc));
        }
    }
}

TEST_F(Visualise, WaveformLevelsFollowTheInputRmsAndFade)
{
    // 689.0625 Hz: exactly four periods over the 256 columns.
    struct row {
        float volume, gain;
    } rows[] = {{0.5f, 1}, {0.25f, 2}, {1, 0.5f}};
    for (const row &r : rows) {
        object_header *osc = heard_sine(float(MIX_RATE / 64), r.volume);
        object_header *levels = make_visualisation("dsp_waveform", osc);
        set(levels, "gain", r.gain);
        visualisation_draw(levels);
        const image_record *image = image_of(levels);
        const int32_t m = image->height / 2;
        double up_squares = 0, down_squares = 0;
        for (int32_t x = 0; x < image->width; x++) {
            int32_t up = 0, down = 0;
            for (int32_t row = m - 1; row >= 0 && alpha(image, x, row) == 255; row--) up++;
            for (int32_t row = m; row < image->height && alpha(image, x, row) == 255; row++) down++;
            up_squares += double(up) * up;
            down_squares += double(down) * down;
        }
        // Each bar is the sample's size truncated: half a row short on average.
        const double expected = m * r.gain * r.volume / std::sqrt(2.0) - 0.5;
        EXPECT_NEAR(std::sqrt(up_squares / image->width), expected, 0.6) << r.volume;
        EXPECT_NEAR(std::sqrt(down_squares / image->width), expected, 0.6) << r.volume;

        // The input falls silent: the bars fade by half each frame.
        audio_channel_set_volume(out_of(osc)->channel, 0);
        pump(4096);
        // A column whose bar reached two rows above the middle.
        int32_t x = 0;
        while (x < image->width && alpha(image, x, m - 2) != 255) x++;
        ASSERT_LT(x, image->width);
        const int32_t row = m - 2;
        for (uint8_t expect : {127, 63, 31}) {
            visualisation_draw(levels);
            EXPECT_EQ(alpha(image, x, row), expect) << r.volume;
        }
        object_free(osc);
        made.erase(std::find(made.begin(), made.end(), osc));
    }
}

// The walk draws each visualisation it meets in a drawn frame, once, and
// tells the output's listener; a walk that does not draw leaves them alone.
TEST_F(Visualise, SceneWalkDrawsThemOncePerDrawnFrame)
{
    render_init();
    render_scene_init();
    render_device_set_create(RENDERER_NULL, device_null_create);
    render_set_renderer_type(RENDERER_NULL);
    ASSERT_EQ(render_create_device(), 0);
    render_set_viewport(0, 0, 64, 64);

    object_header *osc = heard_sine(441);
    object_header *root = make("group");
    object_header *holder = object_create(TYPE_OBJECT); // not visual: the walk goes through it
    made.push_back(holder);
    object_add_child(root, holder);
    static int told;
    told = 0;
    std::vector<object_header *> shown;
    for (const char *cls : {"dsp_oscilliscope", "dsp_spectrum", "dsp_waveform"}) {
        object_header *v = make_visualisation(cls, osc);
        object_add_child(holder, v);
        image_connector *out = get<image_connector *>(v, "image_out");
        out->listener_object = v;
        out->listener_function = [](object_header *) { told++; };
        shown.push_back(v);
    }
    render_scene_current_viewport(root, false);
    EXPECT_EQ(told, 0);
    render_scene_current_viewport(root, true);
    EXPECT_EQ(told, 3);
    // The oscilloscope drew: some pixel of its trace is opaque.
    const image_record *trace = image_of(shown[0]);
    EXPECT_GE(opaque_rows(trace, 0).first, 0);

    for (object_header *v : shown) get<image_connector *>(v, "image_out")->listener_function = nullptr;
    render_release_device();
    render_scene_free();
    render_free();
    device_null_reset();
}

} // namespace
