// The audio engine's own records and the functions its files share: the
// graph and mixer (graph.cpp), decoding (decode.cpp), plays on channels
// (channel.cpp), systems, units and recording (system.cpp) and the outputs
// (output.cpp). Every record is reached under audio_lock.
#pragma once

#include "media/audio/audio.h"
#include "platform/audio_output.h"

#include <sndfile.h>

#include <condition_variable>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

constexpr double AUDIO_PI = 3.14159265358979323846;
constexpr int32_t AUDIO_MAX_PARAMS = 8;
constexpr uint32_t AUDIO_DEFAULT_DECODE_BYTES = 16384;
constexpr int32_t AUDIO_MAX_SOUND_CHANNELS = 8;
constexpr int32_t AUDIO_MAX_FREQUENCY = 384000;
constexpr int32_t AUDIO_DEFAULT_PRIORITY = 128;
constexpr int32_t AUDIO_MAX_PRIORITY = 256;
// Longest echo delay (ms) and the modulated delay lines of flange, chorus and pitch shift.
constexpr int32_t AUDIO_MAX_ECHO_MS = 5000;
constexpr int32_t AUDIO_MOD_LINE_FRAMES = 8192;
constexpr int32_t AUDIO_PITCH_WINDOW_FRAMES = 2048;

// One lock for the whole engine: the mixing threads and every caller take it.
// Never destroyed, so a mixing thread still running at exit finds it intact.
extern std::recursive_mutex &audio_lock;
typedef std::lock_guard<std::recursive_mutex> audio_guard;

// One reader of a file sound's bytes with a decoder of its own. Every play
// of a file stream has one, so two plays of one sound never share a read
// position.
struct audio_file_cursor {
    const audio_sound *sound = nullptr;
    sf_count_t pos = 0;
    SNDFILE *decoder = nullptr;

    audio_file_cursor() = default;
    audio_file_cursor(const audio_file_cursor &) = delete;
    audio_file_cursor &operator=(const audio_file_cursor &) = delete;
    ~audio_file_cursor()
    {
        if (decoder) sf_close(decoder);
    }
};

// One play of a channel slot.
struct audio_slot {
    uint32_t generation = 1;
    bool playing = false;
    bool paused = false;
    bool ended = false; // ran out inside the current mix block
    float volume = 1, pan = 0, frequency = 0;
    int32_t priority = AUDIO_DEFAULT_PRIORITY;
    int32_t loop_count = 0;
    void *user_data = nullptr;
    audio_channel_end_fn end_fn = nullptr;
    audio_sound *sound = nullptr;
    audio_dsp *played_unit = nullptr;
    audio_dsp *head = nullptr;   // made on the slot's first play, kept for later plays
    audio_dsp *source = nullptr; // the sound reader of this slot
    double position = 0;         // frames into the sound; streams: frames into the fifo timeline
    uint64_t delay_frames = 0;   // still paused for this many mixed frames
    // Streams: decoded frames from fifo_base on, and the sound position of timeline frame 0.
    std::vector<float> fifo;
    uint64_t fifo_base = 0;
    int64_t stream_origin = 0;
    std::vector<float> history; // AUDIO_HISTORY_FRAMES x 2, ring
    uint32_t history_pos = 0;
    std::unique_ptr<audio_file_cursor> cursor; // the decoder of a file stream's play
};

struct audio_sound {
    audio_system_record *system = nullptr;
    uint32_t mode = 0;
    int32_t channels = 0, bits = 16, rate = AUDIO_MIX_RATE;
    std::vector<float> samples; // frames x channels; empty for streams
    uint64_t frames = 0;        // length; streams: 0 means endless
    float default_frequency = 0, default_volume = 1, default_pan = 0;
    int32_t default_priority = AUDIO_DEFAULT_PRIORITY;
    int32_t loop_count = 0;
    void *user_data = nullptr;
    uint64_t read_pos = 0;
    bool stream = false;
    audio_pcm_read_fn pcm_read = nullptr;
    uint32_t decode_bytes = AUDIO_DEFAULT_DECODE_BYTES;
    // A file stream's bytes: an open file (fd) or a copy in memory (file),
    // read by the cursor of each play.
    std::vector<uint8_t> file;
    int fd = -1;
    sf_count_t file_size = 0;
    // Channels playing the sound now; a sound given up by its owner
    // (audio_sound_release_when_idle) is freed once this is 0.
    int32_t plays = 0;
    bool release_when_idle = false;

    audio_sound() = default;
    audio_sound(const audio_sound &) = delete;
    audio_sound &operator=(const audio_sound &) = delete;
    ~audio_sound();
};

struct audio_dsp {
    audio_system_record *system = nullptr;
    int32_t type = AUDIO_DSP_CUSTOM;
    std::string name;
    audio_dsp_read_fn read = nullptr;
    void *user_data = nullptr;
    bool active = false, bypass = false;
    float params[AUDIO_MAX_PARAMS] = {};
    std::vector<audio_dsp *> inputs, outputs;
    std::vector<float> in, out; // AUDIO_BLOCK_FRAMES x 2 each
    uint64_t stamp = 0;         // mix block the output belongs to
    int32_t slot = -1;          // channel heads and sound readers
    // Effect state.
    std::vector<float> line; // delay line, interleaved stereo
    uint32_t line_pos = 0;
    double phase = 0, phase2 = 0;
    float z[2][4] = {}; // biquad history per channel
    float level = 0;    // normaliser's peak follower
    uint32_t noise = 22222;
    std::vector<float> comb[2][4], allpass[2][2];
    uint32_t comb_pos[2][4] = {}, allpass_pos[2][2] = {};
    float comb_store[2][4] = {};
};

struct audio_pending_end {
    audio_channel *channel;
    audio_channel_end_fn fn;
    void *user_data;
};

struct audio_system_record {
    uint16_t serial = 0;
    int32_t output_type = AUDIO_OUTPUT_AUTO;
    std::string output_path;
    bool initialised = false;
    bool mixing = false;
    uint64_t stamp = 0;
    audio_dsp *head = nullptr, *output_unit = nullptr, *mixer = nullptr;
    std::vector<audio_dsp *> units;
    std::vector<audio_sound *> sounds;
    std::vector<audio_sound *> idle; // given up, no longer played: freed by the next update
    std::vector<audio_slot> slots;
    int32_t delayed = 0;
    std::vector<audio_pending_end> ended;
    std::vector<float> scratch;
    // Outputs.
    pa_device *device = nullptr, *capture = nullptr;
    bool output_pending = false; // the device output opens at the first play
    std::thread null_thread;
    std::mutex null_mutex;
    std::condition_variable null_wake;
    bool null_stop = false;
    FILE *wav = nullptr;
    uint64_t wav_bytes = 0;
    // Finished mixing passes, for audio_system_wait_mixed.
    std::mutex passes_mutex;
    std::condition_variable pass_done;
    uint64_t passes = 0;
    // Recording.
    audio_sound *record_target = nullptr;
    bool record_loop = false;
    uint64_t record_pos = 0;
};

// Parameter tables of the unit types: default, lowest, highest.
struct audio_param_range {
    float value, low, high;
};
struct audio_type_params {
    int32_t type;
    int32_t count;
    audio_param_range params[AUDIO_MAX_PARAMS];
};

// Live records, so a stale handle is refused rather than followed; never
// destroyed, like the lock.
extern std::unordered_set<audio_system_record *> &audio_live_systems;
extern std::unordered_set<audio_sound *> &audio_live_sounds;
extern std::unordered_set<audio_dsp *> &audio_live_units;
extern uint16_t audio_next_serial;

bool audio_system_ok(audio_system_record *s);
bool audio_sound_ok(audio_sound *s);
bool audio_unit_ok(audio_dsp *u);
audio_channel *audio_channel_handle(const audio_system_record *s, size_t slot);
audio_slot *audio_slot_of(audio_channel *channel, audio_system_record **system = nullptr);
bool audio_finite(float v);
audio_dsp *audio_unit_new(audio_system_record *s, int32_t type);
void audio_link(audio_dsp *unit, audio_dsp *input);
void audio_erase_one(std::vector<audio_dsp *> &list, audio_dsp *u);
void audio_unlink(audio_dsp *a, audio_dsp *b);
void audio_unlink_all(audio_dsp *u);
bool audio_feeds(const audio_dsp *from, const audio_dsp *to);
const audio_type_params *audio_type_params_of(int32_t type);
void audio_unit_reset(audio_dsp *u);
void audio_read_sound(audio_slot *slot, float *out, uint32_t n);
const float *audio_pull(audio_dsp *u, uint32_t n);
void audio_slot_free_units(audio_slot *slot);
void audio_slot_stop(audio_system_record *s, audio_slot *slot);
void audio_finish_ended(audio_system_record *s);
uint64_t audio_next_start(audio_system_record *s);
void audio_count_down_delays(audio_system_record *s, uint64_t frames);
void audio_mix(audio_system_record *s, float *out, uint32_t n);
bool audio_device_output(int32_t type);
// Opens the sound's file bytes (fd or file): decoded whole, or as a stream
// left to the cursors of its plays.
int32_t audio_open_file_bytes(audio_sound *sound, bool stream);
// Whether a file sound of the mode streams (else it is decoded whole).
bool audio_streams(uint32_t mode);
// Whether the sound streams from file bytes (its plays need cursors).
bool audio_is_file_stream(const audio_sound *sound);
// A new cursor at the start of the sound's file (what the decoder found in
// *info, unless null); null when it cannot decode.
std::unique_ptr<audio_file_cursor> audio_cursor_open(const audio_sound *sound, SF_INFO *info = nullptr);
// Fills bytes of 16-bit frames from the cursor, starting again from the top
// at the end (the channel decides whether the sound loops).
void audio_cursor_read(audio_file_cursor *cursor, int32_t channels, void *data, uint32_t bytes);
int32_t audio_user_sound(const audio_sound_info *info, uint32_t mode, audio_sound *sound);
void audio_sound_free(audio_system_record *s, audio_sound *sound);
int32_t audio_find_slot(audio_system_record *s, int32_t index, audio_channel **channel, int32_t priority);
int32_t audio_start_play(audio_system_record *s, int32_t index, audio_sound *sound, audio_dsp *unit,
                         bool paused, audio_channel **channel);

// Outputs (output.cpp): the device or the null output started after
// initialisation, stopped before release (without the lock: the mixing
// threads take it); the capture device of a recording.
void audio_outputs_start(audio_system_record *s);
// Opens the output audio_outputs_start left for the first play. Called by
// the play entry points before they take audio_lock (never under it).
void audio_outputs_demand(audio_system_record *s);
void audio_outputs_stop(audio_system_record *s, pa_device *device, pa_device *capture);
pa_device *audio_capture_open(audio_system_record *s, int32_t rate, int32_t channels);
void audio_wav_header(FILE *f, uint64_t data_bytes);
