// The audio visualisations: three script classes that draw what passes an
// audio connector into an RGBA image once per drawn frame and send it out
// through their `image_out` IMAGE_CONNECTOR. `dsp_oscilliscope` (type 66)
// traces the wave of every output channel, `dsp_spectrum` (70) draws the
// magnitudes of the first half of the spectrum as bars two columns wide,
// `dsp_waveform` (71) draws the levels of the left channel upwards and the
// right one downwards from the middle, fading older bars. They are not
// visual objects: the 2D scene walk calls their drawing function when it
// meets them (the refresh hook this module installs). The audio comes from
// the connector's channel, as the engine's last mix left it. Main thread.
#pragma once
#include "engine/machine/object.h"
#include "imaging/connector.h"
#include "media/audio_connector.h"

#include <cstdint>

constexpr int32_t VISUALIZATION_TYPE_ID = 34;
constexpr int32_t DSP_OSCILLISCOPE_TYPE_ID = 66;
constexpr int32_t DSP_SPECTRUM_TYPE_ID = 70;
constexpr int32_t DSP_WAVEFORM_TYPE_ID = 71;

struct visualisation_object {
    object_header header;
    int32_t width, height;            // properties `width`, `height` (default 256 x 64)
    audio_connector_object *audio_in; // property `audio_in`
    image_connector *image_out;       // property `image_out`, transient
    float *samples;                   // width + 1 values (the waveform's left channel: width)
    image_connector *own_out;         // the connector made at creation (a copy keeps its own)
};

struct dsp_waveform_object {
    visualisation_object base;
    float gain;   // property `gain`, default 1
    float *right; // width values
};

// The drawing of one visualisation (any of the three classes); nothing
// without `audio_in`, `image_out` or its image. Stamps `image_out` with
// the clock and tells its listener.
void visualisation_draw(object_header *object);

// Registers VISUALIZATION and the three classes, and installs their
// refresh hook in the 2D scene walk.
void register_visualisation_classes();
