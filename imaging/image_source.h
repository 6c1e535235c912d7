// The script class `image_source` (type 89): loads, creates, edits and
// saves one image, kept in its own output connector (`image_out`), and
// exposes the image library as methods. Methods that take a second
// image_source as target read this object's image and write the result
// into the target's image at a destination position. The registration also
// gives IMAGE_CONNECTOR its three analysis methods: `do_average_color`,
// `do_get_blob` and `do_get_barcode`.
//
// Every method leaves the images alone when an image it needs is missing;
// no method reports an error. Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/library/vecmath.h"
#include "engine/wstring.h"
#include "imaging/connector.h"

#include <cstdint>

constexpr int32_t IMAGE_SOURCE_TYPE_ID = 89;

struct image_source_object {
    object_header header;
    wstring *filename;          // property filename (setter image_source_set_filename)
    int32_t width;              // property width (transient)
    int32_t height;             // property height (transient)
    image_connector *image_out; // property image_out (transient)
    image_connector *own_out;   // the connector made at creation (copies keep their own)
};

// The object's image, or null.
image_record *image_source_image(const image_source_object *source);
// The setter of `filename`: frees the image and loads the named file.
void image_source_set_filename(object_header *object);

// The pixel at column x of top-down row y (within the `width` and `height`
// properties): the byte of a 1-byte image, 0xRRGGBBAA otherwise (RGB with
// alpha 255); 0 outside or without an image.
uint32_t image_source_get_pixel(const image_source_object *source, int32_t x, int32_t y);
// Mean colour of the top-down rectangle (clipped to the image; the mean is
// over the pixels inside): 1-byte images give their mean in the alpha
// byte, RGB leaves alpha 0. 0 for an empty rectangle or no image.
uint32_t image_connector_average_color(const image_connector *connector, int32_t x, int32_t y, int32_t w,
                                       int32_t h);
// The centre of the largest 8 x 8-cell patch of the target hue: x and y
// top-down in pixels, z the patch value.
vec3 image_connector_blob(const image_connector *connector, uint32_t target, int32_t saturation,
                          int32_t tolerance);
// What the audio engine lends the wave drawing: a sound file opened for
// reading its decoded samples. The sound module installs it; without it (or
// while it is not ready) nothing is drawn.
struct image_source_wave_reader {
    bool (*ready)();                     // the audio engine exists
    void *(*open)(const char16_t *name); // the opened sound, or null
    void (*close)(void *sound);
    // Length in ms, in frames and in PCM bytes, channels and bits per sample;
    // false when any of them cannot be read.
    bool (*describe)(void *sound, uint32_t *ms, uint32_t *frames, uint32_t *bytes, int32_t *channels,
                     int32_t *bits);
    // Reads up to `bytes` bytes of samples from frame `first`: the bytes read.
    uint32_t (*read)(void *sound, uint32_t first, void *out, uint32_t bytes);
};
void image_source_set_wave_reader(const image_source_wave_reader *reader);

// Draws samples start..end (in milliseconds) of a sound file as columns of
// bars into an RGBA image (clipped to the image).
void image_source_wave_draw(image_source_object *source, const wstring *file, int32_t start, int32_t end,
                            int32_t x, int32_t y, int32_t columns, int32_t height, float scale);

void register_image_source_class();
