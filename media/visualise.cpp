// The oscilloscope, spectrum and waveform visualisations.
#include "media/visualise.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "media/sound.h"
#include "render/display_2d.h"
#include "render/scene.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Draws the sound passing an audio connector into an RGBA image as a wave trace, spectrum bars or
// fading level bars. Each object owns an image connector and sample buffers sized to its width;
// creating, copying or resizing it rebuilds the image and buffers together. The refresh hook
// enters at visualisation_draw, which checks that the image still fits the buffers, lets the
// drawing function of the class read the channel into them and paint, and then announces the
// image. Missing sound is read as zeros, so the drawing code needs no separate path for it.
constexpr int32_t VISUALISATION_DEFAULT_WIDTH = 256;
constexpr int32_t VISUALISATION_DEFAULT_HEIGHT = 64;

// Accepts the three drawable classes but not their parent class, so an object that passes has the
// width, height and buffers the code here relies on.
bool visualisation_class(int32_t base)
{
    return base == DSP_OSCILLISCOPE_TYPE_ID || base == DSP_SPECTRUM_TYPE_ID || base == DSP_WAVEFORM_TYPE_ID;
}

// The object as a visualisation, live or being released.
visualisation_object *visualisation_cast(object_header *o)
{
    return o && visualisation_class(object_base_type(o)) ? reinterpret_cast<visualisation_object *>(o)
                                                         : nullptr;
}

// The cast holds because visualisation_object is the first member of dsp_waveform_object. A null
// answer means there is no `right` buffer to manage.
dsp_waveform_object *waveform_of(visualisation_object *v)
{
    return object_base_type(&v->header) == DSP_WAVEFORM_TYPE_ID ? reinterpret_cast<dsp_waveform_object *>(v)
                                                                : nullptr;
}

void visualisation_free_buffers(visualisation_object *v)
{
    free(v->samples);
    // Clearing the pointers lets this run again without a double free, and visualisation_draw
    // takes a null buffer as a reason not to draw.
    v->samples = nullptr;
    if (dsp_waveform_object *w = waveform_of(v)) {
        free(w->right);
        w->right = nullptr;
    }
}

// A new RGBA image of the object's size in the output connector, and zeroed
// buffers for it: width + 1 samples, or two of width for the waveform. No
// buffers when the image cannot be made (a size no image can have).
void visualisation_resize(visualisation_object *v)
{
    visualisation_free_buffers(v);
    image_record *image =
        v->width > 0 && v->height > 0 ? image_new(v->width, v->height, IMAGE_RGBA, nullptr) : nullptr;
    // The image goes to the connector, or is freed if there is none. From here on the local
    // pointer serves just as a test of whether an image was made. A null image is passed on too,
    // so the connector does not keep one of the old size.
    if (v->own_out)
        image_connector_set_image(v->own_out, image);
    else
        image_free(image);
    if (!image) return;
    size_t width = size_t(v->width);
    if (dsp_waveform_object *w = waveform_of(v)) {
        v->samples = static_cast<float *>(calloc(width, sizeof(float)));
        w->right = static_cast<float *>(calloc(width, sizeof(float)));
    } else {
        // The oscilloscope joins each column to the next sample, so its last column needs one
        // value beyond the width. The spectrum gets the same buffer and leaves the extra value
        // unused. The sum is done in size_t, where the largest int32 width cannot overflow.
        v->samples = static_cast<float *>(calloc(width + 1, sizeof(float)));
    }
}

void visualisation_create(object_header *o)
{
    visualisation_object *v = visualisation_cast(o);
    if (!v) return;
    // The connector has to exist before the resize, which puts the first image into it.
    image_connector_create_owned(&v->own_out, nullptr);
    v->image_out = v->own_out;
    visualisation_resize(v);
}

// Setter for both `width` and `height`. Each assignment rebuilds the image and buffers, so
// changing both does the work twice and clears the picture.
void visualisation_set_size(object_header *o)
{
    if (visualisation_object *v = visualisation_cast(o)) visualisation_resize(v);
}

// A new input starts from a clear picture.
void visualisation_set_audio_in(object_header *o)
{
    visualisation_object *v = visualisation_cast(o);
    // Clearing `audio_in` leaves the last picture in place. The sample buffers are not touched
    // here because the size has not changed.
    if (!v || !v->audio_in || !v->own_out) return;
    image_connector_set_image(v->own_out, v->width > 0 && v->height > 0
                                              ? image_new(v->width, v->height, IMAGE_RGBA, nullptr)
                                              : nullptr);
}

// A copy's `image_out` came from the original: it takes back its own
// connector, and buffers of the size it copied.
void visualisation_cloned(object_header *, object_header *copy)
{
    visualisation_object *v = visualisation_cast(copy);
    if (!v) return;
    v->image_out = v->own_out;
    visualisation_resize(v);
}

void visualisation_destroyed(object_header *o)
{
    // The destroy hook is registered without a type, so objects of other classes can arrive here
    // and the cast filters them out.
    visualisation_object *v = visualisation_cast(o);
    if (!v) return;
    visualisation_free_buffers(v);
    image_connector_release_owned(&v->own_out);
    v->image_out = nullptr;
}

// `count` samples of the channel's last mix into `out`; silence when the
// connector has no channel or the engine gives none.
void visualisation_read_wave(const audio_connector_object *in, float *out, int32_t count,
                             int32_t channel_offset)
{
    // Fills all `count` values of `out` on either path, so callers can use the buffer without
    // checking for an error.
    if (!in->channel || audio_channel_get_wave_data(in->channel, out, count, channel_offset) != AUDIO_OK)
        memset(out, 0, sizeof(float) * size_t(count));
}

int32_t visualisation_clamp(int32_t v, int32_t low, int32_t high)
{
    // If `high` is below `low`, a value of `low` gives `high`. draw_waveform meets this with an
    // image one row high, where the limit is -1 and both of its loops then draw nothing.
    return v < low ? low : v > high ? high : v;
}

// Pixel (x, memory row y) of an RGBA image.
uint8_t *visualisation_pixel(image_record *image, int32_t x, int32_t row)
{
    // Does no range check; callers clamp the row and keep x below the width.
    return image->pixels + (size_t(row) * size_t(image->width) + size_t(x)) * 4;
}

void visualisation_set_white(image_record *image, int32_t x, int32_t row)
{
    memset(visualisation_pixel(image, x, row), 255, 4);
}

// Makes the whole image transparent white, then draws by raising alpha alone. The traces of all
// output channels therefore overlay each other in one colour.
void draw_oscilliscope(visualisation_object *v, const audio_connector_object *in, image_record *image)
{
    const int32_t w = image->width, h = image->height;
    for (size_t i = 0; i < size_t(w) * size_t(h); i++) {
        uint8_t *p = image->pixels + i * 4;
        p[0] = p[1] = p[2] = 255;
        p[3] = 0;
    }
    int32_t rate = 0, channels = 1;
    if (!audio_system || audio_system_get_software_format(audio_system, &rate, &channels) != AUDIO_OK ||
        channels < 1)
        channels = 1;
    float *s = v->samples;
    for (int32_t c = 0; c < channels; c++) {
        // The same buffer is refilled for each channel, since a channel is fully drawn before the
        // next one is read.
        visualisation_read_wave(in, s, w + 1, c);
        for (int32_t x = 0; x < w; x++) {
            // Samples from -1 to 1 map to rows 0 to h, and the clamp brings h back to the last
            // row. With h = 64, a step from 0 to 0.5 gives a = 32 and b = 47, and the next column
            // starts at 48, so the trace joins without overlap. A flat 0 gives 32 and 31, which
            // the swap below puts in order.
            int32_t a = visualisation_clamp(image_trunc(double(h) * (double(s[x]) + 1) * 0.5), 0, h - 1);
            int32_t b =
                visualisation_clamp(image_trunc(double(h) * (double(s[x + 1]) + 1) * 0.5) - 1, 0, h - 1);
            if (b < a) std::swap(a, b);
            for (int32_t row = a; row <= b; row++) visualisation_pixel(image, x, row)[3] = 255;
        }
    }
}

// `count` spectrum magnitudes from 0 Hz up to half the mixer rate. The
// engine transforms power-of-two lengths only: any other count samples the
// nearest such transform (64 to 8192 values) at the same frequencies.
void visualisation_read_spectrum(const audio_connector_object *in, float *out, int32_t count)
{
    // Doubles until it reaches `count` or the limit of 8192: 256 stays 256, 300 becomes 512 and
    // 10000 becomes 8192.
    int32_t n = 64;
    while (n < count && n < 8192) n *= 2;
    // Kept between calls and shared by all spectrum objects, so its contents hold just for the
    // current call. It is safe to share because drawing stays on one thread.
    static std::vector<float> bins;
    bins.resize(size_t(n));
    if (!in->channel ||
        audio_channel_get_spectrum(in->channel, bins.data(), n, 0, AUDIO_WINDOW_TRIANGLE) != AUDIO_OK) {
        memset(out, 0, sizeof(float) * size_t(count));
        return;
    }
    if (n == count) {
        memcpy(out, bins.data(), sizeof(float) * size_t(count));
        return;
    }
    for (int32_t i = 0; i < count; i++) {
        // Finds the position of output i among the n bins and blends the two neighbours. With
        // count = 96 and n = 128, i = 10 lands at 13.33, so the result is two thirds of bin 13 and
        // one third of bin 14.
        const double at = double(i) * double(n) / double(count);
        const int32_t k = int32_t(at);
        const double f = at - double(k);
        // With more than 8192 outputs the last positions fall in the final bin, which has no
        // neighbour; zero stands in rather than reading past the end.
        const float next = k + 1 < n ? bins[size_t(k) + 1] : 0.0f;
        out[i] = float(double(bins[size_t(k)]) * (1 - f) + double(next) * f);
    }
}

void draw_spectrum(visualisation_object *v, const audio_connector_object *in, image_record *image)
{
    const int32_t w = image->width, h = image->height;
    memset(image->pixels, 0, size_t(w) * size_t(h) * 4);
    float *s = v->samples;
    visualisation_read_spectrum(in, s, w);
    // The peak covers all w values, including the upper half that gets no bars, so a strong high
    // frequency lowers the visible ones.
    float peak = 0;
    for (int32_t i = 0; i < w; i++)
        if (s[i] > peak) peak = s[i];
    // Near silence leaves the cleared image as it is. This also keeps the division below away from
    // zero and stops faint noise from being scaled up to full height.
    if (!(peak > 0.0001f)) return;
    // Each of the w / 2 values fills columns 2i and 2i + 1. With an odd width the last column
    // stays clear.
    for (int32_t i = 0; i < w / 2; i++) {
        // Bars are scaled to this frame's peak, not to a fixed level. With h = 64 the peak gives
        // 64, clamped to 63, and fills the column; half the peak fills rows 0 to 32. A value of 0
        // still draws row 0, which forms a baseline.
        int32_t n = visualisation_clamp(image_trunc(double(h) * double(s[i]) / double(peak)), 0, h - 1);
        for (int32_t row = 0; row <= n; row++) {
            visualisation_set_white(image, 2 * i, row);
            visualisation_set_white(image, 2 * i + 1, row);
        }
    }
}

void draw_waveform(dsp_waveform_object *wf, const audio_connector_object *in, image_record *image)
{
    const int32_t w = image->width, h = image->height;
    // The image is not cleared: halving alpha fades what earlier draws left. A white pixel goes
    // from 255 to 127, 63 and so on, reaching 0 on the eighth draw unless it is painted again.
    for (size_t i = 0; i < size_t(w) * size_t(h); i++) image->pixels[i * 4 + 3] >>= 1;
    float *left = wf->base.samples, *right = wf->right;
    // Channel offsets 0 and 1 fill separate buffers because both are needed together for each
    // column. If the second cannot be read, its bars have no height.
    visualisation_read_wave(in, left, w, 0);
    visualisation_read_wave(in, right, w, 1);
    const int32_t m = h / 2;
    const double gain = double(wf->gain);
    for (int32_t x = 0; x < w; x++) {
        // Bar lengths come from the sample's absolute value times `gain`, up to m - 1. With h = 64
        // and gain 1, a level of 0.5 gives 16: the left bar covers rows 31 to 16 and the right one
        // rows 32 to 47. Silence gives 0 and draws nothing.
        int32_t up =
            visualisation_clamp(image_trunc(double(m) * std::fabs(double(left[x])) * gain), 0, m - 1);
        int32_t down =
            visualisation_clamp(image_trunc(double(m) * gain * std::fabs(double(right[x]))), 0, m - 1);
        for (int32_t row = m - 1; row >= m - up; row--) visualisation_set_white(image, x, row);
        for (int32_t row = m; row <= m + down - 1; row++) visualisation_set_white(image, x, row);
    }
}

} // namespace

void visualisation_draw(object_header *object)
{
    visualisation_object *v = visualisation_cast(object);
    if (!v || !object_is_live(object) || !v->audio_in || !v->image_out) return;
    // Both connectors are checked again on every draw before their contents are used.
    const audio_connector_object *in = audio_connector_checked(&v->audio_in->header);
    if (!in || !image_connector_is(&v->image_out->header)) return;
    // Takes the image from `image_out`, which need not be the connector the object made, hence the
    // comparison of format and size below.
    image_record *image = v->image_out->image;
    // The buffers were sized for the image this object made; an image put
    // there from outside is left alone.
    if (!image_has_pixels(image) || image->format != IMAGE_RGBA || !v->samples || image->width != v->width ||
        image->height != v->height)
        return;
    switch (object_base_type(object)) {
        case DSP_OSCILLISCOPE_TYPE_ID: draw_oscilliscope(v, in, image); break;
        case DSP_SPECTRUM_TYPE_ID: draw_spectrum(v, in, image); break;
        default:
            // `right` is allocated separately from `samples`, so it needs its own null test before
            // the waveform is drawn.
            if (dsp_waveform_object *w = waveform_of(v); w && w->right) draw_waveform(w, in, image);
            break;
    }
    // Reached once the checks above have passed; the early returns neither stamp the connector nor
    // tell its listener.
    image_connector_announce(v->image_out, display_2d_clock_ms());
}

void register_visualisation_classes()
{
    const int32_t V = VISUALIZATION_TYPE_ID;
    // The create hook belongs to this level: the subclasses' sizes are filled
    // in before it runs, and this level's own fields are not filled after it.
    register_class_hidden(V, int32_t(sizeof(visualisation_object)), atom_intern_name("VISUALIZATION"),
                          visualisation_create);
    set_parent_class(V, TYPE_OBJECT);
    register_property("audio_in", V, int32_t(offsetof(visualisation_object, audio_in)),
                      AUDIO_CONNECTOR_TYPE_ID, visualisation_set_audio_in, nullptr);
    register_transient_property("image_out", V, int32_t(offsetof(visualisation_object, image_out)),
                                IMAGE_CONNECTOR_TYPE_ID, nullptr, nullptr);
    // At this level every property of the subclasses below is copied already.
    object_add_clone_hook(V, visualisation_cloned);
    // Installed once for all three classes and not tied to a type, which is why
    // visualisation_destroyed tests what it is given.
    object_add_destroy_hook(visualisation_destroyed);

    const struct {
        const char *name;
        int32_t type_id;
        int32_t size;
    } classes[] = {
        {"dsp_oscilliscope", DSP_OSCILLISCOPE_TYPE_ID, int32_t(sizeof(visualisation_object))},
        {"dsp_spectrum", DSP_SPECTRUM_TYPE_ID, int32_t(sizeof(visualisation_object))},
        {"dsp_waveform", DSP_WAVEFORM_TYPE_ID, int32_t(sizeof(dsp_waveform_object))},
    };
    for (const auto &c : classes) {
        // No create function is given here because the parent's visualisation_create does that
        // work for all three. The waveform registers a larger size to make room for `gain` and
        // `right`.
        register_class(c.type_id, c.size, atom_intern_name(c.name), nullptr);
        set_parent_class(c.type_id, V);
        register_property("width", c.type_id, int32_t(offsetof(visualisation_object, width)), TYPE_INT32,
                          visualisation_set_size, VISUALISATION_DEFAULT_WIDTH);
        register_property("height", c.type_id, int32_t(offsetof(visualisation_object, height)), TYPE_INT32,
                          visualisation_set_size, VISUALISATION_DEFAULT_HEIGHT);
        render_set_refresh_hook(c.type_id, visualisation_draw);
    }
    // Registered after the loop, once the waveform class exists, and for that class alone since
    // the other two have no such field.
    register_property("gain", DSP_WAVEFORM_TYPE_ID, int32_t(offsetof(dsp_waveform_object, gain)), TYPE_REAL32,
                      nullptr, 1.0);
}
