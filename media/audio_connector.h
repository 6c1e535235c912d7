// Audio connectors and the DSP classes: scripts build audio graphs out of
// objects. Every source (the oscillator, the microphone, file readers, video
// sources) and every effect owns one AUDIO_CONNECTOR (type 15), exposed as
// its `audio_out`; a downstream object's `audio_in` takes that connector and
// its setter wires the engine units together. A connector names the source's
// channel, so the end of a chain still controls the source's volume, pan and
// pause and reads its wave data.
//
// Classes: AUDIO_CONNECTOR (hidden), DSP (hidden, the effects' parent, with
// `bypass`, `audio_in`, `audio_out`), `dsp_oscillator`, the effects
// (`dsp_lowpass` ... `dsp_eq`, each clamping its parameters into range) and
// `dsp_microphone`. Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "media/audio/audio.h"

#include <cstdint>

constexpr int32_t AUDIO_CONNECTOR_TYPE_ID = 15;
constexpr int32_t DSP_TYPE_ID = 17;
constexpr int32_t DSP_OSCILLATOR_TYPE_ID = 65;
constexpr int32_t DSP_MICROPHONE_TYPE_ID = 62;
constexpr int32_t DSP_LOWPASS_TYPE_ID = 61;
constexpr int32_t DSP_HIGHPASS_TYPE_ID = 59;
constexpr int32_t DSP_ECHO_TYPE_ID = 56;
constexpr int32_t DSP_FLANGE_TYPE_ID = 58;
constexpr int32_t DSP_DISTORTION_TYPE_ID = 55;
constexpr int32_t DSP_NORMALIZE_TYPE_ID = 64;
constexpr int32_t DSP_PARAMEQ_TYPE_ID = 67;
constexpr int32_t DSP_PITCHSHIFT_TYPE_ID = 68;
constexpr int32_t DSP_CHORUS_TYPE_ID = 54;
constexpr int32_t DSP_REVERB_TYPE_ID = 69;
constexpr int32_t DSP_EQ_TYPE_ID = 57;

constexpr int32_t DSP_EQ_BANDS = 20;
constexpr int32_t DSP_EFFECT_MAX_PARAMS = 8;

struct audio_connector_object {
    object_header header;
    audio_sound *sound;     // the source's engine sound, or null
    audio_channel *channel; // the channel that stands for the audio on this connector
    audio_dsp *input_unit;  // where an upstream output is added as input
    audio_dsp *output_unit; // what downstream objects add as their input
    object_header *owner;   // the object that made it; not a property
};

// The DSP fields every effect (and the audio writer) starts with.
struct dsp_object {
    object_header header;
    uint8_t bypass;                    // property `bypass` (bool)
    audio_connector_object *audio_in;  // property `audio_in`
    audio_connector_object *audio_out; // property `audio_out`, transient
};

// The effects with up to eight real32 parameters, in their class's order.
struct dsp_effect_object {
    dsp_object dsp;
    float value[DSP_EFFECT_MAX_PARAMS];
};

struct dsp_eq_object {
    dsp_object dsp;
    float gain[DSP_EQ_BANDS];       // `gain0` .. `gain19`
    audio_dsp *units[DSP_EQ_BANDS]; // one parametric EQ unit per band, in a chain
};

struct dsp_oscillator_object {
    object_header header;
    uint8_t type;                      // waveform 0..5
    float rate;                        // Hz
    audio_connector_object *audio_out; // transient
    audio_dsp *unit;                   // the oscillator unit
};

struct dsp_microphone_object {
    object_header header;
    audio_connector_object *audio_out; // transient
};

// A new connector owned by `owner` (its units and channel still null): the
// owner's own connector, which copies of the owner do not share and which is
// released with the owner. Null when the class is not registered.
audio_connector_object *audio_connector_make(object_header *owner);
// The connector the owner made, while it lives; null otherwise.
audio_connector_object *audio_connector_own(object_header *owner);
// The object as a live connector, or null (not a connector, or released).
audio_connector_object *audio_connector_checked(object_header *object);

// The mixer unit: input 0 of input 0 of the system head; null without one.
audio_dsp *audio_connector_mixer();

// Source detaching, after the source played its sound or unit, paused, into
// the connector's channel: the channel's head leaves the mixer, and the
// head's input 0 (the channel's source unit) leaves the head and becomes the
// connector's output unit. The source then reaches nothing until a chain
// adds that unit as an input; its channel still counts as playing.
void audio_connector_detach(audio_connector_object *connector);

// The `audio_in` setter of DSP, which the audio writer shares: the object's
// own input unit drops its inputs, is reset and takes the upstream output;
// the own connector takes the upstream channel.
void dsp_set_audio_in(object_header *object);

// Registers AUDIO_CONNECTOR, DSP, dsp_oscillator, the effects and
// dsp_microphone, in that order.
void register_audio_connector_classes();
