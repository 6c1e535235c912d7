// The script class `audio_writer` (type 42, a DSP): records whatever the
// mixer pulls through it in an audio graph and writes the recording to a
// WAV or Ogg Vorbis file on request. Also the audio file writers, which
// `sound.save_as` uses too.
//
// The writer's unit passes its input on unchanged and appends every block
// to the capture as interleaved int16 at the unit's channel count and the
// mixer's rate; it runs only while its chain leads on into the mix. The
// capture is filled on the engine's mixing thread and read on the main
// thread, each under the writer lock.
#pragma once
#include "engine/buffer.h"
#include "engine/wstring.h"
#include "media/audio_connector.h"

#include <cstdint>

constexpr int32_t AUDIO_WRITER_TYPE_ID = 42;
constexpr int32_t AUDIO_WRITER_RESERVE_BYTES = 176400; // one second of 16-bit stereo at 44100 Hz

struct audio_writer_object {
    dsp_object dsp;
    wstring *filename;        // property `filename`
    float quality;            // property `quality`, Ogg Vorbis only
    byte_buffer *capture;     // interleaved int16 samples
    int32_t capture_channels; // samples per frame in the capture (0 until the first block)
    audio_dsp *unit;          // the capture unit, also the connector's input and output
};

// Writes `bytes` bytes of interleaved PCM (unsigned 8-bit, or signed 16,
// 24 or 32-bit little-endian) by the extension after the name's last '.',
// in any case: ".wav" as a PCM WAV file, ".ogg" as Ogg Vorbis at `quality`
// (-0.1..1). Answers 0, or -1 for any other extension, none, bad arguments
// or a file that cannot be written.
int audio_write_file(const char16_t *name, int32_t channels, int32_t bits, float rate, const void *data,
                     uint32_t bytes, float quality);
// The two writers on their own (same arguments and answers).
int audio_write_wav(const char16_t *name, int32_t channels, int32_t bits, float rate, const void *data,
                    uint32_t bytes);
int audio_write_ogg(const char16_t *name, int32_t channels, int32_t bits, float rate, const void *data,
                    uint32_t bytes, float quality);

// Registers `audio_writer` under DSP (which must be registered first).
void register_audio_writer_class();
