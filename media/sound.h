// The script class `sound` (type 141): one sound file played on its own
// channel straight into the mix, with volume, pan, tempo, priority, looping,
// a start delay and a copy of its decoded samples to a file. Registering the
// class also creates and initialises `audio_system`, the one audio engine
// system every audio and video class plays through.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"
#include "media/audio/audio.h"

#include <cstdint>

constexpr int32_t SOUND_TYPE_ID = 141;

struct sound_object {
    object_header header;
    float bpm;         // property `bpm`, a plain value
    uint32_t channels; // property `channels`, a plain value
    wstring *filename; // property `filename`: the setter opens the file
    uint8_t looping;   // property `looping` (bool)
    float pan;
    float pitch; // kept, has no effect
    float tempo; // channel frequency = default frequency x tempo
    float volume;
    float priority;         // 0..1, x 256 for the engine
    uint32_t delay;         // ms between `play` and the start
    audio_sound *sound;     // null until a file opens
    audio_channel *channel; // the channel of the latest play, null when none
};

// The audio output the engine is made with (AUDIO_OUTPUT_*; start-up sets
// it from --audio before the classes are registered).
extern int32_t audio_output_type;

// The engine system, made by register_sound_classes; null before and after
// sound_system_release.
extern audio_system_record *audio_system;

// Runs the engine's end callbacks; the main loop calls it once per pass.
void sound_system_update();
// Releases `audio_system` and clears it; the shut-down calls it.
void sound_system_release();

// Writes decoded samples to a file by the name's extension (WAV or Ogg
// Vorbis); answers 0 or -1. `save_as` calls it; it defaults to the audio
// file writers when they are linked in, else it is null and nothing is written.
typedef int (*sound_file_writer)(const char16_t *name, int32_t channels, int32_t bits, float rate,
                                 const void *data, uint32_t bytes, float quality);
extern sound_file_writer sound_write_file;

void register_sound_classes();
