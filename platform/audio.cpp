// The audio engine: a pull mixer over a graph of units, libsndfile decoding,
// and the SDL2, null, WAV-file and manual outputs.
#include "platform/audio.h"

#include <SDL2/SDL.h>
#include <fftw3.h>
#include <sndfile.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

constexpr double AUDIO_PI = 3.14159265358979323846;
constexpr int32_t AUDIO_MAX_PARAMS = 8;
// For 16-bit stereo, at 4 bytes a frame, this is 4096 frames per decode step.
constexpr uint32_t AUDIO_DEFAULT_DECODE_BYTES = 16384;
constexpr int32_t AUDIO_MAX_SOUND_CHANNELS = 8;
constexpr int32_t AUDIO_MAX_FREQUENCY = 384000;
constexpr int32_t AUDIO_DEFAULT_PRIORITY = 128;
constexpr int32_t AUDIO_MAX_PRIORITY = 256;
// Longest echo delay (ms) and the modulated delay lines of flange, chorus and pitch shift.
constexpr int32_t AUDIO_MAX_ECHO_MS = 5000;
// The pitch window of 2048 frames fits well inside this line; chorus delays are clamped to it.
constexpr int32_t AUDIO_MOD_LINE_FRAMES = 8192;
constexpr int32_t AUDIO_PITCH_WINDOW_FRAMES = 2048;

// One lock for the whole engine: the mixing threads and every caller take it.
// Never destroyed, so a mixing thread still running at exit finds it intact.
std::recursive_mutex &audio_lock = *new std::recursive_mutex;
// The mutex is recursive because locked code calls locked functions: audio_capture_callback holds
// it when it calls audio_record_push, and audio_channel_start_after calls
// audio_channel_set_paused. A unit's read callback also runs with it held.
typedef std::lock_guard<std::recursive_mutex> audio_guard;

} // namespace

// One play of a channel slot.
struct audio_slot {
    // Part of the channel handle. It changes when a play ends, which is what makes old handles
    // stale.
    uint32_t generation = 1;
    bool playing = false;
    bool paused = false;
    bool ended = false; // ran out inside the current mix block
    // The frequency is in sound frames per second; 0 holds the play at its place without ending
    // it.
    float volume = 1, pan = 0, frequency = 0;
    int32_t priority = AUDIO_DEFAULT_PRIORITY;
    // -1 repeats forever, 0 plays once, and a positive count is used up by one at each repeat, so
    // 2 plays the sound three times.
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
    // What the channel put out after volume and pan, for the wave data and spectrum calls. Empty
    // while nothing plays.
    std::vector<float> history; // AUDIO_HISTORY_FRAMES x 2, ring
    uint32_t history_pos = 0;
};

// The data and the default settings of a sound. Plays point at it and keep their own position and
// settings, so several slots can read one memory sound at a time. The system owns it through its
// `sounds` list.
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
    // The cursor of audio_sound_read_data and audio_sound_seek_data; playing neither uses nor
    // moves it.
    uint64_t read_pos = 0;
    bool stream = false;
    audio_pcm_read_fn pcm_read = nullptr;
    uint32_t decode_bytes = AUDIO_DEFAULT_DECODE_BYTES;
    // Streams of a file held in memory: its bytes, the decoder over them and
    // the decoder's read position in the bytes.
    std::vector<uint8_t> file;
    SNDFILE *decoder = nullptr;
    sf_count_t file_pos = 0;

    audio_sound() = default;
    // A copy would give the decoder two owners, and the decoder holds the address of the original
    // as its user data.
    audio_sound(const audio_sound &) = delete;
    audio_sound &operator=(const audio_sound &) = delete;
    ~audio_sound()
    {
        if (decoder) sf_close(decoder);
    }
};

// A node of the mixing graph. Sound is pulled from `inputs`; `outputs` mirrors the same links so
// that a unit can be taken out from either side. The buffers are sized once for a full block.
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
    // Per channel: the last two inputs in 0 and 1, the last two outputs in 2 and 3.
    float z[2][4] = {};      // biquad history per channel
    float level = 0;         // normaliser's peak follower
    uint32_t noise = 22222;
    std::vector<float> comb[2][4], allpass[2][2];
    uint32_t comb_pos[2][4] = {}, allpass_pos[2][2] = {};
    float comb_store[2][4] = {};
};

namespace {

// An end callback waiting for audio_system_update. The handle was built before the slot was
// stopped, so by the time the callback gets it, it only identifies the play and no longer opens
// it.
struct audio_pending_end {
    audio_channel *channel;
    audio_channel_end_fn fn;
    void *user_data;
};

} // namespace

// One engine instance. Pulling starts at `head` and goes through output_unit and mixer to the
// channel heads, and from each of those to a sound reader or a played unit. Units, sounds and
// slots belong to the record and go with it.
struct audio_system_record {
    uint16_t serial = 0;
    int32_t output_type = AUDIO_OUTPUT_AUTO;
    std::string output_path;
    bool initialised = false;
    // True while audio_mix runs. The lock is recursive, so a callback on the mixing thread can
    // enter the public functions; those that would delete units or sounds, or start a play, refuse
    // on this flag.
    bool mixing = false;
    uint64_t stamp = 0;
    audio_dsp *head = nullptr, *output_unit = nullptr, *mixer = nullptr;
    std::vector<audio_dsp *> units;
    std::vector<audio_sound *> sounds;
    // Sized once in audio_system_init. Code keeps pointers into it and handles carry its indexes,
    // so it must not be resized later.
    std::vector<audio_slot> slots;
    // The number of slots with a nonzero delay_frames. It spares the scan over the slots in each
    // block, and each change of a delay between zero and nonzero has to keep it in step.
    int32_t delayed = 0;
    std::vector<audio_pending_end> ended;
    std::vector<float> scratch;
    // Outputs.
    SDL_AudioDeviceID device = 0, capture = 0;
    bool sdl_audio = false;
    std::thread null_thread;
    // Guards null_stop alone; the engine lock is never held while waiting on it.
    std::mutex null_mutex;
    std::condition_variable null_wake;
    bool null_stop = false;
    FILE *wav = nullptr;
    uint64_t wav_bytes = 0;
    // Recording.
    audio_sound *record_target = nullptr;
    bool record_loop = false;
    uint64_t record_pos = 0;
};

namespace {

// Live records, so a stale handle is refused rather than followed; never
// destroyed, like the lock.
std::unordered_set<audio_system_record *> &audio_live_systems = *new std::unordered_set<audio_system_record *>;
std::unordered_set<audio_sound *> &audio_live_sounds = *new std::unordered_set<audio_sound *>;
std::unordered_set<audio_dsp *> &audio_live_units = *new std::unordered_set<audio_dsp *>;
uint16_t audio_next_serial = 1;

// --- Handles ---

bool audio_system_ok(audio_system_record *s) { return s && audio_live_systems.count(s); }
bool audio_sound_ok(audio_sound *s) { return s && audio_live_sounds.count(s); }
bool audio_unit_ok(audio_dsp *u) { return u && audio_live_units.count(u); }

// Packs system serial, slot index and generation into the pointer value, which is not an address.
// Serial 1, slot 3, generation 2 gives 0x0001000300000002. It needs pointers of 64 bits.
audio_channel *audio_channel_handle(const audio_system_record *s, size_t slot)
{
    uint64_t v = uint64_t(s->serial) << 48 | uint64_t(slot) << 32 | s->slots[slot].generation;
    return reinterpret_cast<audio_channel *>(uintptr_t(v));
}

// The slot a handle names while that play lasts, else null.
audio_slot *audio_slot_of(audio_channel *channel, audio_system_record **system = nullptr)
{
    uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(channel));
    uint16_t serial = uint16_t(v >> 48);
    size_t index = size_t((v >> 32) & 0xFFFF);
    uint32_t generation = uint32_t(v);
    // Serial 0 is never given out, so a null handle ends here.
    if (!serial) return nullptr;
    for (audio_system_record *s : audio_live_systems) {
        if (s->serial != serial) continue;
        if (index >= s->slots.size()) return nullptr;
        audio_slot *slot = &s->slots[index];
        // A slot may have been taken by a later play; the generation then differs and the old
        // handle is refused.
        if (!slot->playing || slot->generation != generation) return nullptr;
        if (system) *system = s;
        return slot;
    }
    return nullptr;
}

bool audio_finite(float v) { return std::isfinite(v); }

// --- Units ---

audio_dsp *audio_unit_new(audio_system_record *s, int32_t type)
{
    auto *u = new audio_dsp;
    u->system = s;
    u->type = type;
    // Room for a full block up front, so mixing a block does not need to grow these. A new unit is
    // not active and stays silent until its maker or audio_dsp_set_active turns it on.
    u->in.assign(size_t(AUDIO_BLOCK_FRAMES) * AUDIO_MIX_CHANNELS, 0.0f);
    u->out.assign(size_t(AUDIO_BLOCK_FRAMES) * AUDIO_MIX_CHANNELS, 0.0f);
    s->units.push_back(u);
    audio_live_units.insert(u);
    return u;
}

// Stores the link at both ends. Linking the same pair twice is possible and makes the input count
// twice in the sum.
void audio_link(audio_dsp *unit, audio_dsp *input)
{
    unit->inputs.push_back(input);
    input->outputs.push_back(unit);
}

void audio_erase_one(std::vector<audio_dsp *> &list, audio_dsp *u)
{
    auto it = std::find(list.begin(), list.end(), u);
    if (it != list.end()) list.erase(it);
}

// Removes every link between a and b, both ways.
void audio_unlink(audio_dsp *a, audio_dsp *b)
{
    // Loops because a pair may be linked more than once; each turn removes one entry at both ends.
    while (std::find(a->inputs.begin(), a->inputs.end(), b) != a->inputs.end()) {
        audio_erase_one(a->inputs, b);
        audio_erase_one(b->outputs, a);
    }
    while (std::find(a->outputs.begin(), a->outputs.end(), b) != a->outputs.end()) {
        audio_erase_one(a->outputs, b);
        audio_erase_one(b->inputs, a);
    }
}

// Each call removes every link to the unit at the back, so the lists shrink until both are empty.
void audio_unlink_all(audio_dsp *u)
{
    while (!u->inputs.empty()) audio_unlink(u, u->inputs.back());
    while (!u->outputs.empty()) audio_unlink(u, u->outputs.back());
}

// True when `from` is reached by following inputs down from `to`: adding
// `to` as an input of `from` would then close a loop.
bool audio_feeds(const audio_dsp *from, const audio_dsp *to)
{
    std::vector<const audio_dsp *> pending{to};
    std::unordered_set<const audio_dsp *> seen{to};
    // A search with its own stack. `seen` keeps a unit that is reached over several paths from
    // being searched again.
    while (!pending.empty()) {
        const audio_dsp *u = pending.back();
        pending.pop_back();
        for (const audio_dsp *in : u->inputs) {
            if (in == from) return true;
            if (seen.insert(in).second) pending.push_back(in);
        }
    }
    return false;
}

// Parameter tables of the unit types: default, lowest, highest.
struct audio_param_range {
    float value, low, high;
};
// `count` is the number of entries in use; an index at or above it is refused by the parameter
// calls.
struct audio_type_params {
    int32_t type;
    int32_t count;
    audio_param_range params[AUDIO_MAX_PARAMS];
};

// audio_dsp_create_by_type copies the first number of each entry as the default, and
// audio_dsp_set_parameter checks against the other two. The echo delay, for instance, starts at
// 500 and accepts 10 to 5000 milliseconds.
const audio_type_params AUDIO_TYPES[] = {
    {AUDIO_DSP_OSCILLATOR, 2, {{0, 0, 5}, {220, 1, 22000}}},
    {AUDIO_DSP_LOWPASS, 2, {{5000, 1, 22000}, {1, 1, 10}}},
    {AUDIO_DSP_HIGHPASS, 2, {{5000, 1, 22000}, {1, 1, 10}}},
    {AUDIO_DSP_ECHO, 2, {{500, 10, float(AUDIO_MAX_ECHO_MS)}, {0.5f, 0, 1}}},
    {AUDIO_DSP_FLANGE, 4, {{0.45f, 0, 1}, {0.55f, 0, 1}, {1, 0.01f, 1}, {0.1f, 0, 20}}},
    {AUDIO_DSP_DISTORTION, 1, {{0.5f, 0, 1}}},
    {AUDIO_DSP_NORMALIZE, 3, {{5000, 0, 20000}, {0.1f, 0, 1}, {20, 1, 100000}}},
    {AUDIO_DSP_PARAMEQ, 3, {{8000, 20, 22000}, {1, 0.2f, 5}, {1, 0.05f, 3}}},
    {AUDIO_DSP_PITCHSHIFT, 1, {{1, 0.5f, 2}}},
    {AUDIO_DSP_CHORUS, 8,
     {{0.5f, 0, 1}, {0.5f, 0, 1}, {0.5f, 0, 1}, {0.5f, 0, 1}, {40, 0.1f, 100}, {0.8f, 0, 20}, {0.03f, 0, 1},
      {0, 0, 1}}},
    {AUDIO_DSP_REVERB, 5, {{0.5f, 0, 1}, {0.5f, 0, 1}, {0.33f, 0, 1}, {0.66f, 0, 1}, {1, 0, 1}}},
};

const audio_type_params *audio_type_params_of(int32_t type)
{
    for (const audio_type_params &t : AUDIO_TYPES)
        if (t.type == type) return &t;
    // Custom units and the internal heads have no table, so they cannot be made by type and have
    // no parameters.
    return nullptr;
}

// Clears what an effect remembers but keeps its parameters, the sizes of its buffers and the state
// of the noise generator.
void audio_unit_reset(audio_dsp *u)
{
    std::fill(u->line.begin(), u->line.end(), 0.0f);
    u->line_pos = 0;
    u->phase = u->phase2 = 0;
    memset(u->z, 0, sizeof u->z);
    u->level = 0;
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 4; i++) {
            std::fill(u->comb[c][i].begin(), u->comb[c][i].end(), 0.0f);
            u->comb_pos[c][i] = 0;
            u->comb_store[c][i] = 0;
        }
        for (int i = 0; i < 2; i++) {
            std::fill(u->allpass[c][i].begin(), u->allpass[c][i].end(), 0.0f);
            u->allpass_pos[c][i] = 0;
        }
    }
}

// --- Effects: each turns n frames of `in` into `out` (both stereo) ---

typedef void (*audio_effect_fn)(audio_dsp *u, const float *in, float *out, uint32_t n);

// With 8 frames, pos 2 and back 3.5, the place is -1.5, which wraps to 6.5: the result is half of
// frame 6 and half of frame 7.
float audio_lerp_line(const std::vector<float> &line, uint32_t frames, double back, uint32_t pos, int c)
{
    // `back` frames behind the write position, interpolated.
    double at = double(pos) - back;
    while (at < 0) at += frames;
    // The second index wraps on its own, because the pair may straddle the end of the ring.
    uint32_t i0 = uint32_t(at) % frames, i1 = (i0 + 1) % frames;
    float f = float(at - std::floor(at));
    return line[size_t(i0) * 2 + c] * (1 - f) + line[size_t(i1) * 2 + c] * f;
}

void audio_effect_oscillator(audio_dsp *u, const float *, float *out, uint32_t n)
{
    int32_t wave = int32_t(u->params[0]);
    // The phase counts cycles from 0 to 1, so the step is the part of a cycle that passes in one
    // frame.
    double step = double(u->params[1]) / AUDIO_MIX_RATE;
    for (uint32_t i = 0; i < n; i++) {
        double p = u->phase;
        float v;
        // 0 is a sine, 1 a square, 2 a rising and 3 a falling saw, 4 a triangle that runs from -1
        // up to 1 at half the cycle and back, and anything else is noise.
        switch (wave) {
        case 0: v = float(std::sin(2 * AUDIO_PI * p)); break;
        case 1: v = p < 0.5 ? 1.0f : -1.0f; break;
        case 2: v = float(2 * p - 1); break;
        case 3: v = float(1 - 2 * p); break;
        case 4: v = float(p < 0.5 ? 4 * p - 1 : 3 - 4 * p); break;
        default:
            u->noise = u->noise * 214013u + 2531011u;
            // Takes 15 bits of the generator: 0 becomes -1 and 32767 becomes 1. The multiplication
            // above is unsigned and wraps by design of the type.
            v = float((u->noise >> 16) & 0x7FFF) / 16383.5f - 1.0f;
            break;
        }
        out[2 * i] = out[2 * i + 1] = v;
        // Only the fraction is kept, so the phase does not lose precision over a long play.
        u->phase = p + step - std::floor(p + step);
    }
}

// Biquad of the coefficients b0 b1 b2 a1 a2 (a0 = 1).
void audio_biquad(audio_dsp *u, const double k[5], const float *in, float *out, uint32_t n)
{
    for (int c = 0; c < 2; c++) {
        float *z = u->z[c];
        for (uint32_t i = 0; i < n; i++) {
            float x = in[2 * i + c];
            float y = float(k[0] * x + k[1] * z[0] + k[2] * z[1] - k[3] * z[2] - k[4] * z[3]);
            // The output feeds back into later frames, so one value that is not finite would
            // otherwise stay in the filter for good. With 0 stored, it recovers once the bad input
            // has left the history.
            if (!std::isfinite(y)) y = 0;
            // The older entries are overwritten first; in the other order both would hold the
            // newest value.
            z[1] = z[0];
            z[0] = x;
            z[3] = z[2];
            z[2] = y;
            out[2 * i + c] = y;
        }
    }
}

// Converts hertz to radians per frame and stays just below half the mix rate, where these filter
// formulas stop being usable.
double audio_omega(float hz) { return 2 * AUDIO_PI * std::min(double(hz), 0.49 * AUDIO_MIX_RATE) / AUDIO_MIX_RATE; }

void audio_effect_pass_filter(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    double w = audio_omega(u->params[0]), cw = std::cos(w);
    // Parameter 1 is the resonance: a larger value gives a smaller alpha and a sharper peak at the
    // cutoff.
    double alpha = std::sin(w) / (2 * double(u->params[1]));
    double a0 = 1 + alpha;
    double k[5];
    if (u->type == AUDIO_DSP_LOWPASS) {
        // The coefficients add up so that a constant signal passes a lowpass at gain 1: both the
        // upper and the lower sums come to 2 * (1 - cw) / a0. In the highpass branch the upper sum
        // is 0, so a constant signal is removed.
        k[0] = k[2] = (1 - cw) / 2 / a0;
        k[1] = (1 - cw) / a0;
    } else {
        k[0] = k[2] = (1 + cw) / 2 / a0;
        k[1] = -(1 + cw) / a0;
    }
    k[3] = -2 * cw / a0;
    k[4] = (1 - alpha) / a0;
    audio_biquad(u, k, in, out, n);
}

void audio_effect_parameq(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    double w = audio_omega(u->params[0]), sw = std::sin(w), cw = std::cos(w);
    // The root of the gain is used because it enters once above and once below the fraction, which
    // gives the full gain at the centre. With gain 1 both sides are equal and the signal passes
    // unchanged.
    double a = std::sqrt(double(u->params[2]));
    // Parameter 1 is the width of the band in octaves.
    double alpha = sw * std::sinh(std::log(2.0) / 2 * double(u->params[1]) * w / sw);
    double a0 = 1 + alpha / a;
    double k[5] = {(1 + alpha * a) / a0, -2 * cw / a0, (1 - alpha * a) / a0, -2 * cw / a0, (1 - alpha / a) / a0};
    audio_biquad(u, k, in, out, n);
}

void audio_effect_echo(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    // The line is exactly as long as the delay, so the place about to be overwritten holds the
    // sound from one delay ago. At least one frame is needed for the modulo below.
    uint32_t frames = std::max<uint32_t>(1, uint32_t(double(u->params[0]) * AUDIO_MIX_RATE / 1000));
    // A changed delay time starts with an empty line, which cuts off the echoes still in it.
    if (u->line.size() != size_t(frames) * 2) {
        u->line.assign(size_t(frames) * 2, 0.0f);
        u->line_pos = 0;
    }
    float decay = u->params[1];
    for (uint32_t i = 0; i < n; i++) {
        for (int c = 0; c < 2; c++) {
            float d = u->line[size_t(u->line_pos) * 2 + c];
            float y = in[2 * i + c] + d;
            out[2 * i + c] = y;
            // The stored sum is scaled before it returns, so a single pulse of 1 with decay 0.5
            // comes back as 0.5, then 0.25, then 0.125. With decay 1 it does not fade.
            u->line[size_t(u->line_pos) * 2 + c] = in[2 * i + c] * decay + d * decay;
        }
        u->line_pos = (u->line_pos + 1) % frames;
    }
}

// Makes the shared delay line on first use. A line that has the right size is kept, since it holds
// the sound the effect is about to read.
void audio_mod_line_ready(audio_dsp *u)
{
    if (u->line.size() != size_t(AUDIO_MOD_LINE_FRAMES) * 2) {
        u->line.assign(size_t(AUDIO_MOD_LINE_FRAMES) * 2, 0.0f);
        u->line_pos = 0;
    }
}

void audio_effect_flange(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    audio_mod_line_ready(u);
    const double max_delay = 0.010 * AUDIO_MIX_RATE * double(u->params[2]);
    for (uint32_t i = 0; i < n; i++) {
        // The delay swings between 1 frame and 1 + max_delay, and max_delay is 10 milliseconds at
        // full depth.
        double back = 1 + max_delay * (1 + std::sin(2 * AUDIO_PI * u->phase)) / 2;
        for (int c = 0; c < 2; c++) {
            // The input is written before the read; with a delay of at least 1, the read still
            // begins at an earlier frame or the one before.
            u->line[size_t(u->line_pos) * 2 + c] = in[2 * i + c];
            float wet = audio_lerp_line(u->line, AUDIO_MOD_LINE_FRAMES, back, u->line_pos, c);
            out[2 * i + c] = in[2 * i + c] * u->params[0] + wet * u->params[1];
        }
        u->line_pos = (u->line_pos + 1) % AUDIO_MOD_LINE_FRAMES;
        u->phase += double(u->params[3]) / AUDIO_MIX_RATE;
        u->phase -= std::floor(u->phase);
    }
}

void audio_effect_chorus(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    audio_mod_line_ready(u);
    double base = double(u->params[4]) * AUDIO_MIX_RATE / 1000;
    double depth = double(u->params[6]) * base;
    for (uint32_t i = 0; i < n; i++) {
        for (int c = 0; c < 2; c++) {
            float wet = 0;
            for (int tap = 0; tap < 3; tap++) {
                // The three taps follow the same sine a third of a cycle apart, so their delays do
                // not move together.
                double back = 1 + base + depth * std::sin(2 * AUDIO_PI * (u->phase + tap / 3.0));
                // The line is read before this frame is written, so the delay must be at least 1:
                // a smaller one would mix in the oldest frame of the ring. The upper end keeps
                // both interpolated frames inside the line.
                back = std::clamp(back, 1.0, double(AUDIO_MOD_LINE_FRAMES - 2));
                wet += u->params[1 + tap] * audio_lerp_line(u->line, AUDIO_MOD_LINE_FRAMES, back, u->line_pos, c);
            }
            // The feedback is divided by the number of taps, as `wet` is the sum of all three.
            u->line[size_t(u->line_pos) * 2 + c] = in[2 * i + c] + wet * u->params[7] / 3;
            out[2 * i + c] = in[2 * i + c] * u->params[0] + wet;
        }
        u->line_pos = (u->line_pos + 1) % AUDIO_MOD_LINE_FRAMES;
        u->phase += double(u->params[5]) / AUDIO_MIX_RATE;
        u->phase -= std::floor(u->phase);
    }
}

void audio_effect_distortion(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    // The cap keeps the division by 1 - level from reaching zero.
    float level = std::min(u->params[0], 0.999f);
    float k = 2 * level / (1 - level);
    // Quiet parts are raised and full scale stays where it is. With level 0.5, k is 2: an input of
    // 0.5 becomes 0.75, while 1 stays 1.
    for (uint32_t i = 0; i < 2 * n; i++) out[i] = (1 + k) * in[i] / (1 + k * std::fabs(in[i]));
}

void audio_effect_normalize(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    // The peak follower falls to nothing over the fade time.
    double fade_frames = std::max(1.0, double(u->params[0]) * AUDIO_MIX_RATE / 1000);
    float fall = float(1.0 / fade_frames);
    for (uint32_t i = 0; i < n; i++) {
        // One peak for both sides gives them the same gain, so the balance between left and right
        // is kept.
        float peak = std::max(std::fabs(in[2 * i]), std::fabs(in[2 * i + 1]));
        // The level jumps up with a louder frame at once and comes down by a fixed amount per
        // frame, which avoids audible pumping within a wave.
        u->level = std::max(peak, u->level - fall);
        // Below the threshold the gain is 1, so near silence is not blown up. Above it the gain
        // brings the level to 1 but not past the limit: a level of 0.25 gives 4.
        float gain = u->level > u->params[1] ? std::min(u->params[2], 1.0f / u->level) : 1.0f;
        out[2 * i] = in[2 * i] * gain;
        out[2 * i + 1] = in[2 * i + 1] * gain;
    }
}

void audio_effect_pitchshift(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    // Two read heads sweep a window behind the write position at the
    // pitch's rate, cross-faded so each fades out before it jumps back.
    audio_mod_line_ready(u);
    const double window = AUDIO_PITCH_WINDOW_FRAMES;
    // How much the delay changes per frame. At pitch 2 it is -1: the delay shrinks by one frame
    // per frame, so the read head moves twice as fast. At pitch 1 it is 0 and the delay stands
    // still.
    double drift = 1 - double(u->params[0]);
    for (uint32_t i = 0; i < n; i++) {
        for (int c = 0; c < 2; c++) u->line[size_t(u->line_pos) * 2 + c] = in[2 * i + c];
        double p1 = u->phase, p2 = p1 + 0.5 - std::floor(p1 + 0.5);
        // The heads are half a window apart and their weights add up to 1. At phase 0 the first
        // head, which is about to jump, has weight 0 and the second has 1; at 0.25 both have 0.5.
        float g1 = float(1 - std::fabs(2 * p1 - 1)), g2 = float(1 - std::fabs(2 * p2 - 1));
        for (int c = 0; c < 2; c++) {
            float a = audio_lerp_line(u->line, AUDIO_MOD_LINE_FRAMES, 1 + p1 * window, u->line_pos, c);
            float b = audio_lerp_line(u->line, AUDIO_MOD_LINE_FRAMES, 1 + p2 * window, u->line_pos, c);
            out[2 * i + c] = a * g1 + b * g2;
        }
        u->line_pos = (u->line_pos + 1) % AUDIO_MOD_LINE_FRAMES;
        u->phase += drift / window;
        u->phase -= std::floor(u->phase);
    }
}

void audio_effect_reverb(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    static const uint32_t combs[4] = {1116, 1188, 1277, 1356};
    static const uint32_t allpasses[2] = {556, 441};
    const uint32_t spread = 23;
    // The buffers are made on first use. Per side there are four combs in parallel and then two
    // all-passes in a row. The right side's are 23 frames longer, so that the two sides do not
    // ring alike.
    if (u->comb[0][0].empty()) {
        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < 4; i++) u->comb[c][i].assign(combs[i] + c * spread, 0.0f);
            for (int i = 0; i < 2; i++) u->allpass[c][i].assign(allpasses[i] + c * spread, 0.0f);
        }
    }
    // The feedback runs from 0.7 to 0.98 and stays below 1, so the tail dies away at any setting.
    float feedback = 0.7f + 0.28f * u->params[0], damp = 0.4f * u->params[1];
    float wet = u->params[2], dry = u->params[3], width = u->params[4];
    // Width 1 keeps each side's reverb on its own side, as wet2 is then 0. Width 0 gives both
    // sides the same half-and-half mix.
    float wet1 = wet * (width / 2 + 0.5f), wet2 = wet * (1 - width) / 2;
    for (uint32_t i = 0; i < n; i++) {
        float input = (in[2 * i] + in[2 * i + 1]) * 0.03f;
        float side[2];
        for (int c = 0; c < 2; c++) {
            float acc = 0;
            for (int k = 0; k < 4; k++) {
                std::vector<float> &b = u->comb[c][k];
                uint32_t &p = u->comb_pos[c][k];
                float y = b[p];
                // A simple lowpass inside the loop: with more damping the high tones fade sooner
                // than the low ones at each round trip.
                u->comb_store[c][k] = y * (1 - damp) + u->comb_store[c][k] * damp;
                b[p] = input + u->comb_store[c][k] * feedback;
                p = (p + 1) % uint32_t(b.size());
                acc += y;
            }
            for (int k = 0; k < 2; k++) {
                std::vector<float> &b = u->allpass[c][k];
                uint32_t &p = u->allpass_pos[c][k];
                float bo = b[p];
                // The all-pass spreads the echoes in time: it stores the input plus half of the
                // delayed value and passes on the delayed value minus the input.
                b[p] = acc + bo * 0.5f;
                acc = bo - acc;
                p = (p + 1) % uint32_t(b.size());
            }
            side[c] = acc;
        }
        out[2 * i] = side[0] * wet1 + side[1] * wet2 + in[2 * i] * dry;
        out[2 * i + 1] = side[1] * wet1 + side[0] * wet2 + in[2 * i + 1] * dry;
    }
}

struct audio_effect_entry {
    int32_t type;
    audio_effect_fn fn;
};
// Ties each effect type to its code; audio_pull searches it per block. The two pass filters share
// one function, which looks at the unit's type. A type that has a parameter table but no entry
// here would give silence.
const audio_effect_entry AUDIO_EFFECTS[] = {
    {AUDIO_DSP_OSCILLATOR, audio_effect_oscillator}, {AUDIO_DSP_LOWPASS, audio_effect_pass_filter},
    {AUDIO_DSP_HIGHPASS, audio_effect_pass_filter},   {AUDIO_DSP_ECHO, audio_effect_echo},
    {AUDIO_DSP_FLANGE, audio_effect_flange},          {AUDIO_DSP_DISTORTION, audio_effect_distortion},
    {AUDIO_DSP_NORMALIZE, audio_effect_normalize},    {AUDIO_DSP_PARAMEQ, audio_effect_parameq},
    {AUDIO_DSP_PITCHSHIFT, audio_effect_pitchshift},  {AUDIO_DSP_CHORUS, audio_effect_chorus},
    {AUDIO_DSP_REVERB, audio_effect_reverb},
};

// --- Sound reading ---

// Frames of a stream kept before the current position, for interpolation.
void audio_stream_fill(audio_slot *slot, uint64_t need_end)
{
    audio_sound *s = slot->sound;
    uint32_t frame_bytes = uint32_t(s->channels) * uint32_t(s->bits / 8);
    // Cut down to whole frames, and never less than one. For 3 channels of 16 bits, a frame has 6
    // bytes and 16384 becomes 16380.
    uint32_t chunk = std::max(frame_bytes, s->decode_bytes - s->decode_bytes % frame_bytes);
    std::vector<uint8_t> raw(chunk);
    // The left side is the timeline frame just past the last one decoded, so a request that is
    // already covered decodes nothing.
    while (slot->fifo_base + slot->fifo.size() / size_t(s->channels) < need_end) {
        // Silence goes in first, so whatever the callback leaves unwritten is quiet. For 8-bit
        // sound, which is unsigned, the silent value is 128.
        std::fill(raw.begin(), raw.end(), uint8_t(s->bits == 8 ? 128 : 0));
        // Runs during mixing with the engine lock held, so a slow callback delays the output.
        if (s->pcm_read) s->pcm_read(s, raw.data(), chunk);
        uint32_t frames = chunk / frame_bytes;
        for (uint32_t i = 0; i < frames * uint32_t(s->channels); i++) {
            float v;
            if (s->bits == 8) {
                v = (float(raw[i]) - 128) / 128;
            } else {
                int16_t x;
                memcpy(&x, raw.data() + size_t(i) * 2, 2);
                v = float(x) / 32768;
            }
            slot->fifo.push_back(v);
        }
    }
}

// Stereo frame of a stream at timeline frame `at`.
void audio_stream_frame(audio_slot *slot, uint64_t at, float *lr)
{
    audio_sound *s = slot->sound;
    audio_stream_fill(slot, at + 1);
    // `at` must not lie before fifo_base. audio_read_sound keeps to this by dropping only frames
    // before the current position.
    size_t i = size_t(at - slot->fifo_base) * size_t(s->channels);
    lr[0] = slot->fifo[i];
    lr[1] = s->channels > 1 ? slot->fifo[i + 1] : lr[0];
}

// Mono goes to both sides; of a sound with more than two channels only the first two are heard.
void audio_memory_frame(const audio_sound *s, uint64_t at, float *lr)
{
    size_t i = size_t(at) * size_t(s->channels);
    lr[0] = s->samples[i];
    lr[1] = s->channels > 1 ? s->samples[i + 1] : lr[0];
}

// The sound reader of a slot: n frames at the channel frequency.
void audio_read_sound(audio_slot *slot, float *out, uint32_t n)
{
    audio_sound *s = slot->sound;
    // The position moves by this much per output frame. A channel frequency of half the mix rate
    // gives 0.5, so every second output frame falls between two sound frames and is interpolated.
    double step = double(slot->frequency) / AUDIO_MIX_RATE;
    for (uint32_t i = 0; i < n; i++) {
        // `out` was cleared by audio_pull, so the frames after the end stay silent.
        if (slot->ended) break;
        float a[2], b[2];
        double pos = slot->position;
        uint64_t i0 = uint64_t(pos);
        float f = float(pos - double(i0));
        if (s->stream) {
            audio_stream_frame(slot, i0, a);
            audio_stream_frame(slot, i0 + 1, b);
        } else {
            if (s->frames == 0 || i0 >= s->frames) {
                slot->ended = true;
                break;
            }
            // The last frame blends into the first one when the sound will repeat, and into itself
            // when it ends there.
            uint64_t i1 = i0 + 1 < s->frames ? i0 + 1 : (slot->loop_count != 0 ? 0 : i0);
            audio_memory_frame(s, i0, a);
            audio_memory_frame(s, i1, b);
        }
        out[2 * i] = a[0] + (b[0] - a[0]) * f;
        out[2 * i + 1] = a[1] + (b[1] - a[1]) * f;
        slot->position = pos + step;
        if (s->stream) {
            // A stream of length 0 has no end to check.
            if (!s->frames) continue;
            double played = double(slot->stream_origin) + slot->position;
            if (played >= double(s->frames)) {
                if (slot->loop_count == 0) {
                    slot->ended = true;
                } else {
                    if (slot->loop_count > 0) slot->loop_count--;
                    // Position is tied to the fifo and must keep rising, so the origin is moved
                    // back instead. With 1000 frames and origin 0, reaching position 1000 sets the
                    // origin to -1000 and the play counts from 0 again. The reader supplies the
                    // repeated frames.
                    slot->stream_origin -= int64_t(s->frames);
                }
            }
        } else {
            // A loop, because one step can be longer than a short sound. With 100 frames, position
            // 250 and loop count 1, the first turn leaves 150 and count 0, and the second ends the
            // play at 100.
            while (slot->position >= double(s->frames) && !slot->ended) {
                if (slot->loop_count == 0) {
                    slot->position = double(s->frames);
                    slot->ended = true;
                } else {
                    if (slot->loop_count > 0) slot->loop_count--;
                    slot->position -= double(s->frames);
                }
            }
        }
    }
    if (s->stream) {
        // Frames behind the position are no longer needed.
        uint64_t keep = uint64_t(slot->position);
        if (keep > slot->fifo_base) {
            // At a high frequency the position can lie past all that was decoded; then the whole
            // fifo goes and the next fill decodes on from its end.
            size_t drop = std::min(slot->fifo.size(), size_t(keep - slot->fifo_base) * size_t(s->channels));
            slot->fifo.erase(slot->fifo.begin(), slot->fifo.begin() + long(drop));
            slot->fifo_base += drop / size_t(s->channels);
        }
    }
}

// --- Mixing ---

const float *audio_pull(audio_dsp *u, uint32_t n);

void audio_sum_inputs(audio_dsp *u, uint32_t n)
{
    float *in = u->in.data();
    // A unit without inputs therefore works on silence, which is what generators such as the
    // oscillator get.
    std::fill(in, in + 2 * n, 0.0f);
    // By index: a callback below may change the list.
    for (size_t k = 0; k < u->inputs.size(); k++) {
        const float *x = audio_pull(u->inputs[k], n);
        for (uint32_t i = 0; i < 2 * n; i++) in[i] += x[i];
    }
}

void audio_head_output(audio_slot *slot, float *out, const float *in, uint32_t n)
{
    // Pan lowers the far side only: 0 leaves both at full volume, and 0.5 halves the left and
    // leaves the right.
    float gl = slot->volume * std::min(1.0f, 1 - slot->pan);
    float gr = slot->volume * std::min(1.0f, 1 + slot->pan);
    for (uint32_t i = 0; i < n; i++) {
        out[2 * i] = in[2 * i] * gl;
        out[2 * i + 1] = in[2 * i + 1] * gr;
    }
    if (slot->history.empty()) return;
    for (uint32_t i = 0; i < n; i++) {
        // Written after volume and pan, so the wave and spectrum calls show what the channel
        // contributes to the mix.
        slot->history[size_t(slot->history_pos) * 2] = out[2 * i];
        slot->history[size_t(slot->history_pos) * 2 + 1] = out[2 * i + 1];
        slot->history_pos = (slot->history_pos + 1) % AUDIO_HISTORY_FRAMES;
    }
}

// The unit's output for the current block, computed once per block; a unit
// met again while it is being computed (a loop in the graph) reads silence.
const float *audio_pull(audio_dsp *u, uint32_t n)
{
    audio_system_record *s = u->system;
    float *out = u->out.data();
    // A unit that feeds several others is computed once and hands the same buffer to all of them.
    // Computing it again would advance its sound or delay line twice.
    if (u->stamp == s->stamp) return out;
    // Set before the inputs are pulled: if the graph leads back here, the test above returns the
    // cleared buffer and the recursion ends.
    u->stamp = s->stamp;
    std::fill(out, out + 2 * n, 0.0f);
    // An inactive unit does not pull its inputs, so whatever plays only through it stands still.
    // The same holds for a paused slot below, which is how pausing keeps the position.
    if (!u->active) return out;
    audio_slot *slot = u->slot >= 0 ? &s->slots[size_t(u->slot)] : nullptr;
    if (slot && (!slot->playing || slot->paused)) return out;
    if (u->type == AUDIO_DSP_SOUND_SOURCE) {
        if (slot->sound) audio_read_sound(slot, out, n);
        return out;
    }
    audio_sum_inputs(u, n);
    const float *in = u->in.data();
    if (u->type == AUDIO_DSP_CHANNEL_HEAD) {
        // Asked again, because a read callback that ran while the inputs were summed may have
        // stopped this channel, which also frees its history.
        if (slot->playing) audio_head_output(slot, out, in, n);
        return out;
    }
    // The internal units only pass on the sum of their inputs, just as a bypassed effect does.
    // Bypass differs from inactive, which gives silence.
    if (u->bypass || u->type == AUDIO_DSP_SYSTEM_HEAD || u->type == AUDIO_DSP_OUTPUT || u->type == AUDIO_DSP_MIXER) {
        std::copy(in, in + 2 * n, out);
        return out;
    }
    if (u->type == AUDIO_DSP_CUSTOM) {
        if (u->read)
            u->read(u, in, out, n, AUDIO_MIX_CHANNELS);
        else
            std::copy(in, in + 2 * n, out);
        return out;
    }
    for (const audio_effect_entry &e : AUDIO_EFFECTS)
        if (e.type == u->type) e.fn(u, in, out, n);
    return out;
}

// Takes the units out of the graph without deleting them; the next play on the slot links them
// again.
void audio_slot_free_units(audio_slot *slot)
{
    if (slot->head) audio_unlink_all(slot->head);
    if (slot->source) audio_unlink_all(slot->source);
}

// Ends the play: the handle goes stale and the slot's units leave the graph.
void audio_slot_stop(audio_system_record *s, audio_slot *slot)
{
    if (!slot->playing) return;
    // A play that was still waiting for its start has to leave the count, or the slots would be
    // scanned for it in vain.
    if (slot->delay_frames) s->delayed--;
    slot->playing = false;
    // Wraps to 1, so generation 0 is never used.
    slot->generation = slot->generation == 0xFFFFFFFFu ? 1 : slot->generation + 1;
    audio_slot_free_units(slot);
    slot->sound = nullptr;
    slot->played_unit = nullptr;
    slot->delay_frames = 0;
    slot->ended = false;
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<float>().swap(slot->fifo);
    std::vector<float>().swap(slot->history);
}

// Runs after each mixed block, when no unit is being computed any more, so the graph may change.
// The callbacks are only queued here, as this can be the audio thread with the lock held.
void audio_finish_ended(audio_system_record *s)
{
    for (size_t i = 0; i < s->slots.size(); i++) {
        audio_slot *slot = &s->slots[i];
        if (!slot->playing || !slot->ended) continue;
        // The handle must be built before the stop, which moves the generation on.
        if (slot->end_fn) s->ended.push_back({audio_channel_handle(s, i), slot->end_fn, slot->user_data});
        audio_slot_stop(s, slot);
    }
}

// Frames until the next delayed channel starts (0: none waits).
uint64_t audio_next_start(audio_system_record *s)
{
    uint64_t next = 0;
    if (!s->delayed) return 0;
    for (audio_slot &slot : s->slots)
        if (slot.playing && slot.delay_frames && (!next || slot.delay_frames < next)) next = slot.delay_frames;
    return next;
}

void audio_count_down_delays(audio_system_record *s, uint64_t frames)
{
    if (!s->delayed) return;
    for (audio_slot &slot : s->slots) {
        if (!slot.playing || !slot.delay_frames) continue;
        // Subtracting the smaller of the two keeps the unsigned count from wrapping below zero.
        slot.delay_frames -= std::min(slot.delay_frames, frames);
        if (!slot.delay_frames) {
            slot.paused = false;
            s->delayed--;
        }
    }
}

// Mixes n frames into out (n x 2 floats, may be null). Lock held.
void audio_mix(audio_system_record *s, float *out, uint32_t n)
{
    s->mixing = true;
    uint32_t done = 0;
    while (done < n) {
        uint32_t chunk = std::min<uint32_t>(n - done, AUDIO_BLOCK_FRAMES);
        // The block is cut short at the next delayed start, so that channel begins at its exact
        // frame. With 100 frames to wait, a chunk of 100 is mixed, the countdown reaches 0 and the
        // next chunk includes the channel.
        uint64_t next = audio_next_start(s);
        if (next && next < chunk) chunk = uint32_t(next);
        // A new stamp makes every unit compute again. The first is 1, so a new unit, whose stamp
        // is 0, does not count as done.
        s->stamp++;
        const float *block = audio_pull(s->head, chunk);
        if (out) std::copy(block, block + 2 * chunk, out + size_t(done) * 2);
        if (s->wav) {
            int16_t pcm[AUDIO_BLOCK_FRAMES * 2];
            // The upper limit is one step below 1, because 1 * 32768 does not fit into 16 bits: 1
            // becomes 32767 and -1 becomes -32768. The float output is passed on without this
            // limit.
            for (uint32_t i = 0; i < 2 * chunk; i++)
                pcm[i] = int16_t(std::lrint(std::clamp(block[i], -1.0f, 32767.0f / 32768) * 32768));
            s->wav_bytes += fwrite(pcm, 1, size_t(chunk) * 4, s->wav);
        }
        audio_finish_ended(s);
        audio_count_down_delays(s, chunk);
        done += chunk;
    }
    s->mixing = false;
}

void audio_sdl_callback(void *user, Uint8 *stream, int len)
{
    audio_guard guard(audio_lock);
    auto *s = static_cast<audio_system_record *>(user);
    uint32_t frames = uint32_t(len) / (sizeof(float) * AUDIO_MIX_CHANNELS);
    audio_mix(s, reinterpret_cast<float *>(stream), frames);
}

void audio_capture_callback(void *user, Uint8 *stream, int len)
{
    auto *s = static_cast<audio_system_record *>(user);
    audio_guard guard(audio_lock);
    // The target is cleared under the lock when recording stops, while the device may still
    // deliver a buffer.
    if (!s->record_target) return;
    uint32_t frame_bytes = uint32_t(s->record_target->channels) * 2;
    // Copied into a vector of 16-bit values, so that the samples are read with their proper type
    // and alignment.
    std::vector<int16_t> pcm(size_t(len) / 2);
    memcpy(pcm.data(), stream, pcm.size() * 2);
    audio_record_push(s, pcm.data(), uint32_t(len) / frame_bytes);
}

// The null output: mixes a block per block time and drops it.
void audio_null_run(audio_system_record *s)
{
    using clock = std::chrono::steady_clock;
    auto block = std::chrono::microseconds(int64_t(AUDIO_BLOCK_FRAMES) * 1000000 / AUDIO_MIX_RATE);
    auto next = clock::now() + block;
    std::unique_lock<std::mutex> wait(s->null_mutex);
    while (!s->null_stop) {
        if (s->null_wake.wait_until(wait, next, [s] { return s->null_stop; })) break;
        // Counted from the last due time and not from now, so time spent mixing does not add up to
        // a drift.
        next += block;
        // Released while mixing, so the closing thread can set null_stop, and so this mutex and
        // the engine lock are never held together here.
        wait.unlock();
        {
            audio_guard guard(audio_lock);
            audio_mix(s, nullptr, AUDIO_BLOCK_FRAMES);
        }
        wait.lock();
    }
}

// Written twice: with size 0 when the file is opened, to reserve its 44 bytes, and with the true
// size on release. It leaves the file position at the end, where the samples are added.
void audio_wav_header(FILE *f, uint64_t data_bytes)
{
    // The RIFF size is 36 more than the data size and both are 32-bit fields, so longer recordings
    // get the largest size that fits.
    uint32_t bytes = uint32_t(std::min<uint64_t>(data_bytes, 0xFFFFFFFFu - 36));
    uint8_t h[44];
    // WAV fields are little-endian; writing them byte by byte gives that on any machine.
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; i++) h[at + i] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](int at, uint32_t v) {
        h[at] = uint8_t(v);
        h[at + 1] = uint8_t(v >> 8);
    };
    memcpy(h, "RIFF", 4);
    put32(4, bytes + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, AUDIO_MIX_CHANNELS);
    put32(24, AUDIO_MIX_RATE);
    put32(28, AUDIO_MIX_RATE * AUDIO_MIX_CHANNELS * 2);
    put16(32, AUDIO_MIX_CHANNELS * 2);
    put16(34, 16);
    memcpy(h + 36, "data", 4);
    put32(40, bytes);
    fseek(f, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, f);
    fseek(f, 0, SEEK_END);
}

// Types for which a real device is tried. In audio_system_init a type that is neither here nor
// manual nor WAV goes straight to the null output.
bool audio_device_output(int32_t type)
{
    return type == AUDIO_OUTPUT_AUTO || type == 6 || type == 7 || type == 10;
}

bool audio_path_exists(const std::string &path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

// The SDL driver to try when the environment names none: a sound server
// when its socket exists, else ALSA when the machine has a playback device.
// Without either no driver is tried at all, because asking ALSA on a
// machine without sound hardware writes its complaints to standard error,
// which is the program's debug channel.
const char *audio_pick_driver()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime ? runtime : "";
    // PULSE_SERVER counts by itself, since it may name a server that has no socket in the runtime
    // folder.
    if (getenv("PULSE_SERVER") || (!folder.empty() && audio_path_exists(folder + "/pulse/native"))) return "pulseaudio";
    if (!folder.empty() && audio_path_exists(folder + "/pipewire-0")) return "pipewire";
    if (DIR *d = opendir("/dev/snd")) {
        bool playback = false;
        while (dirent *e = readdir(d)) {
            size_t n = strlen(e->d_name);
            // ALSA names its nodes like pcmC0D0p for playback and pcmC0D0c for capture, so the
            // last letter decides.
            if (strncmp(e->d_name, "pcmC", 4) == 0 && n && e->d_name[n - 1] == 'p') playback = true;
        }
        closedir(d);
        if (playback) return "alsa";
    }
    return nullptr;
}

// An SDL device of that format; SDL converts from or to what the hardware has.
SDL_AudioDeviceID audio_open_sdl(bool capture, int rate, SDL_AudioFormat format, int channels,
                                 SDL_AudioCallback callback, audio_system_record *s)
{
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = format;
    want.channels = uint8_t(channels);
    want.samples = AUDIO_BLOCK_FRAMES;
    want.callback = callback;
    want.userdata = s;
    // A null name asks for the default device, and 0 as the last argument allows no change of
    // format, so the callbacks can rely on what was asked for. The device opens paused, and the
    // result is 0 on failure.
    return SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &have, 0);
}

bool audio_open_device(audio_system_record *s)
{
    const char *chosen = getenv("SDL_AUDIODRIVER");
    // A driver named in the environment is used as it is, without a look at sockets or devices.
    if (!chosen || !*chosen) {
        chosen = audio_pick_driver();
        if (!chosen) return false;
        // Has to come before the subsystem starts, which is when SDL chooses its driver.
        SDL_SetHint(SDL_HINT_AUDIODRIVER, chosen);
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    s->sdl_audio = true;
    s->device = audio_open_sdl(false, AUDIO_MIX_RATE, AUDIO_F32SYS, AUDIO_MIX_CHANNELS, audio_sdl_callback, s);
    if (!s->device) {
        // Undone completely, so audio_system_init can go on with the null output and
        // audio_system_release does not quit the subsystem again.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        s->sdl_audio = false;
        return false;
    }
    return true;
}

// Stops the output's mixing. Called without the lock: the mixing threads take it.
void audio_close_outputs(audio_system_record *s, SDL_AudioDeviceID device, SDL_AudioDeviceID capture)
{
    // SDL waits here for a running callback to return, and the callback takes the engine lock, so
    // holding that lock would block both sides.
    if (capture) SDL_CloseAudioDevice(capture);
    if (device) SDL_CloseAudioDevice(device);
    if (s->null_thread.joinable()) {
        {
            std::lock_guard<std::mutex> g(s->null_mutex);
            // Set under the mutex the thread waits with, so the wake-up cannot slip in between its
            // check and its wait.
            s->null_stop = true;
        }
        s->null_wake.notify_all();
        s->null_thread.join();
    }
}

// --- Decoding ---

std::string audio_utf16_to_utf8(const char16_t *text)
{
    std::string out;
    for (size_t i = 0; text[i]; i++) {
        uint32_t c = text[i];
        // At the last unit text[i + 1] is the terminating 0, which fails the range test, so the
        // text is not read past its end.
        if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. A
            // half without its partner becomes the replacement character FFFD.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The samples are held as floats whatever this says; it sets the width that audio_sound_get_format
// reports and audio_sound_read_data writes. Compressed formats fall under the default of 16.
int32_t audio_bits_of(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return 32;
    default: return 16;
    }
}

// Decodes the whole file; the header's frame count is only a hint, so a
// file that claims more than it holds cannot make us allocate it.
int32_t audio_decode_file(const std::string &path, audio_sound *sound)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return AUDIO_ERR_FILE;
    if (info.channels < 1 || info.channels > AUDIO_MAX_SOUND_CHANNELS || info.samplerate < 1 ||
        info.samplerate > AUDIO_MAX_FREQUENCY) {
        sf_close(f);
        return AUDIO_ERR_FORMAT;
    }
    sound->channels = info.channels;
    sound->rate = info.samplerate;
    sound->bits = audio_bits_of(info.format);
    const sf_count_t chunk = 4096;
    std::vector<float> &data = sound->samples;
    // Reserving is capped at 1 << 22 frames; a longer file still loads, as the vector grows with
    // what is really decoded.
    if (info.frames > 0) data.reserve(size_t(std::min<sf_count_t>(info.frames, 1 << 22)) * size_t(info.channels));
    for (;;) {
        size_t at = data.size();
        data.resize(at + size_t(chunk) * size_t(info.channels));
        sf_count_t got = sf_readf_float(f, data.data() + at, chunk);
        // Cuts the part that was not filled, so the vector ends at the last decoded frame. A
        // negative count is treated as 0.
        data.resize(at + size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
        if (got < chunk) break;
    }
    sf_close(f);
    sound->frames = data.size() / size_t(info.channels);
    return AUDIO_OK;
}

// --- Files in memory: libsndfile reads them through these ---

sf_count_t audio_memory_length(void *user) { return sf_count_t(static_cast<audio_sound *>(user)->file.size()); }

sf_count_t audio_memory_seek(sf_count_t offset, int whence, void *user)
{
    auto *s = static_cast<audio_sound *>(user);
    sf_count_t size = sf_count_t(s->file.size());
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->file_pos : size;
    sf_count_t target = base + offset;
    // A target at the very end is allowed and reads nothing; outside the bytes the position stays
    // unchanged and -1 is returned.
    if (target < 0 || target > size) return -1;
    s->file_pos = target;
    return target;
}

sf_count_t audio_memory_read(void *out, sf_count_t count, void *user)
{
    auto *s = static_cast<audio_sound *>(user);
    sf_count_t left = sf_count_t(s->file.size()) - s->file_pos;
    // At the end of the bytes this gives 0, which the decoder takes as the end of the file.
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    if (n > 0) memcpy(out, s->file.data() + s->file_pos, size_t(n));
    s->file_pos += n;
    return n;
}

// The decoder is opened for reading only, so no byte is accepted.
sf_count_t audio_memory_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t audio_memory_tell(void *user) { return static_cast<audio_sound *>(user)->file_pos; }

SF_VIRTUAL_IO audio_memory_io = {audio_memory_length, audio_memory_seek, audio_memory_read, audio_memory_write,
                                 audio_memory_tell};

// The pcm_read of a stream over a file in memory: 16-bit frames from the
// decoder, starting again from the top at the end (the channel decides
// whether the sound loops); a file that gives nothing gives silence.
int32_t audio_memory_stream_read(audio_sound *s, void *data, uint32_t bytes)
{
    auto *out = static_cast<short *>(data);
    sf_count_t frames = sf_count_t(bytes / (uint32_t(s->channels) * 2));
    bool restarted = false;
    while (frames > 0) {
        sf_count_t got = sf_readf_short(s->decoder, out, frames);
        if (got < 0) got = 0;
        out += got * s->channels;
        frames -= got;
        if (frames == 0) break;
        // Two passes in a row without a frame mean the file is empty, and this stops an endless
        // loop. For a file of 100 frames and a request for 250, the passes give 100, 100 and 50,
        // and each one that gives frames resets the flag.
        if (got == 0 && restarted) break; // nothing more to decode; the rest stays silent
        restarted = got == 0;
        if (sf_seek(s->decoder, 0, SEEK_SET) < 0) break;
    }
    return 0;
}

// Opens the bytes in `sound->file` as a sound: decoded whole, or, as a
// stream, as it plays.
int32_t audio_open_memory(audio_sound *sound, bool stream)
{
    SF_INFO info{};
    // The decoder keeps the sound's address and reads its `file` through the functions above, so
    // the sound must not move and the bytes must stay while the decoder is open.
    sound->decoder = sf_open_virtual(&audio_memory_io, SFM_READ, &info, sound);
    if (!sound->decoder) return AUDIO_ERR_FILE;
    // Returning with the decoder still open is fine: audio_sound_add deletes a refused sound, and
    // the destructor closes it.
    if (info.channels < 1 || info.channels > AUDIO_MAX_SOUND_CHANNELS || info.samplerate < 1 ||
        info.samplerate > AUDIO_MAX_FREQUENCY)
        return AUDIO_ERR_FORMAT;
    sound->channels = info.channels;
    sound->rate = info.samplerate;
    if (stream) {
        // The stream hands out 16-bit frames; its length is the header's.
        sound->bits = 16;
        sound->stream = true;
        sound->pcm_read = audio_memory_stream_read;
        sound->frames = info.frames > 0 ? uint64_t(info.frames) : 0;
        return AUDIO_OK;
    }
    sound->bits = audio_bits_of(info.format);
    const sf_count_t chunk = 4096;
    std::vector<float> &data = sound->samples;
    for (;;) {
        size_t at = data.size();
        data.resize(at + size_t(chunk) * size_t(info.channels));
        sf_count_t got = sf_readf_float(sound->decoder, data.data() + at, chunk);
        data.resize(at + size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
        if (got < chunk) break;
    }
    // The decoder goes before the bytes it reads from. A null decoder also tells the play and seek
    // code that this is not a file stream.
    sf_close(sound->decoder);
    sound->decoder = nullptr;
    std::vector<uint8_t>().swap(sound->file);
    sound->frames = data.size() / size_t(info.channels);
    return AUDIO_OK;
}

// Sets up a sound from the caller's description: a stream that asks the pcm_read callback for its
// frames, or a silent buffer, which is what audio_record_start accepts as its target.
int32_t audio_user_sound(const audio_sound_info *info, uint32_t mode, audio_sound *sound)
{
    if (!info) return AUDIO_ERR_INVALID_PARAM;
    if (info->channels < 1 || info->channels > AUDIO_MAX_SOUND_CHANNELS || info->frequency < 1 ||
        info->frequency > AUDIO_MAX_FREQUENCY)
        return AUDIO_ERR_INVALID_PARAM;
    if (info->format != AUDIO_FORMAT_PCM8 && info->format != AUDIO_FORMAT_PCM16) return AUDIO_ERR_FORMAT;
    sound->channels = info->channels;
    sound->rate = info->frequency;
    sound->bits = info->format == AUDIO_FORMAT_PCM8 ? 8 : 16;
    sound->user_data = info->user_data;
    uint32_t frame_bytes = uint32_t(sound->channels * sound->bits / 8);
    // Bytes to whole frames: 176400 bytes of 16-bit stereo, at 4 bytes a frame, are 44100 frames.
    // A remainder is dropped.
    sound->frames = info->length_bytes / frame_bytes;
    if (mode & AUDIO_MODE_STREAM) {
        if (!info->pcm_read) return AUDIO_ERR_INVALID_PARAM;
        sound->stream = true;
        sound->pcm_read = info->pcm_read;
        if (info->decode_buffer_bytes) sound->decode_bytes = std::max(info->decode_buffer_bytes, frame_bytes);
        return AUDIO_OK;
    }
    // Only a stream may have length 0, where it means endless.
    if (!sound->frames) return AUDIO_ERR_INVALID_PARAM;
    try {
        sound->samples.assign(size_t(sound->frames) * size_t(sound->channels), 0.0f);
    } catch (const std::bad_alloc &) {
        return AUDIO_ERR_MEMORY;
    }
    return AUDIO_OK;
}

// Slots and the recorder hold plain pointers to the sound, so the plays are stopped and the
// recording target is cleared before the delete. The caller has already taken it off the system's
// list.
void audio_sound_free(audio_system_record *s, audio_sound *sound)
{
    for (audio_slot &slot : s->slots)
        if (slot.playing && slot.sound == sound) audio_slot_stop(s, &slot);
    if (s->record_target == sound) s->record_target = nullptr;
    audio_live_sounds.erase(sound);
    delete sound;
}

// A slot for a new play of the given priority: a free one, else the least
// important busy one that is not more important than the new play.
int32_t audio_find_slot(audio_system_record *s, int32_t index, audio_channel **channel, int32_t priority)
{
    if (index == AUDIO_CHANNEL_REUSE && channel && *channel) {
        audio_system_record *owner = nullptr;
        audio_slot *slot = audio_slot_of(*channel, &owner);
        // A handle from another system, or one whose play has ended, is ignored and the search
        // below decides.
        if (slot && owner == s) {
            audio_slot_stop(s, slot);
            return int32_t(slot - s->slots.data());
        }
    }
    int32_t victim = -1;
    for (size_t i = 0; i < s->slots.size(); i++) {
        if (!s->slots[i].playing) return int32_t(i);
        // A higher number is less important. With busy slots at 10, 200 and 128, a new play at 128
        // takes the one at 200; a new play at 5 also takes it, and one at 201 finds none. Among
        // equals the first is taken.
        if (s->slots[i].priority >= priority && (victim < 0 || s->slots[i].priority > s->slots[size_t(victim)].priority))
            victim = int32_t(i);
    }
    // The victim is stopped without its end callback, which is queued only for plays that run out.
    if (victim >= 0) audio_slot_stop(s, &s->slots[size_t(victim)]);
    return victim;
}

int32_t audio_start_play(audio_system_record *s, int32_t index, audio_sound *sound, audio_dsp *unit, bool paused,
                         audio_channel **channel)
{
    // Refused during mixing, because starting a play links units into the graph that is being
    // walked and may stop another play.
    if (!s->initialised || s->mixing) return AUDIO_ERR_NOT_READY;
    if (index != AUDIO_CHANNEL_FREE && index != AUDIO_CHANNEL_REUSE) return AUDIO_ERR_INVALID_PARAM;
    int32_t priority = sound ? sound->default_priority : AUDIO_DEFAULT_PRIORITY;
    int32_t found = audio_find_slot(s, index, channel, priority);
    if (found < 0) return AUDIO_ERR_NO_CHANNEL;
    audio_slot *slot = &s->slots[size_t(found)];
    // Head and reader are made on the first play of a slot and then belong to it, which is why
    // they carry its index.
    if (!slot->head) {
        slot->head = audio_unit_new(s, AUDIO_DSP_CHANNEL_HEAD);
        slot->head->slot = found;
        slot->head->active = true;
        slot->source = audio_unit_new(s, AUDIO_DSP_SOUND_SOURCE);
        slot->source->slot = found;
        slot->source->active = true;
    }
    slot->playing = true;
    slot->paused = paused;
    slot->ended = false;
    slot->sound = sound;
    slot->played_unit = unit;
    // Each play starts without callback and user data, so nothing is carried over from the
    // previous play on the slot.
    slot->user_data = nullptr;
    slot->end_fn = nullptr;
    slot->position = 0;
    slot->fifo_base = 0;
    slot->stream_origin = 0;
    // audio_slot_stop gave the ring back; it has to be full size and silent before the first block
    // or a wave data call reads it.
    slot->history.assign(size_t(AUDIO_HISTORY_FRAMES) * 2, 0.0f);
    slot->history_pos = 0;
    if (sound) {
        // A file stream plays from its top on every new play.
        if (sound->decoder) sf_seek(sound->decoder, 0, SEEK_SET);
        slot->volume = sound->default_volume;
        slot->pan = sound->default_pan;
        slot->frequency = sound->default_frequency;
        slot->priority = sound->default_priority;
        slot->loop_count = sound->loop_count;
        // Stopping removed all links of head and reader, so this cannot double one.
        audio_link(slot->head, slot->source);
    } else {
        slot->volume = 1;
        slot->pan = 0;
        slot->frequency = float(AUDIO_MIX_RATE);
        slot->priority = AUDIO_DEFAULT_PRIORITY;
        slot->loop_count = 0;
        // A unit is inactive when created; playing it turns it on.
        unit->active = true;
        audio_link(slot->head, unit);
    }
    audio_link(s->mixer, slot->head);
    if (channel) *channel = audio_channel_handle(s, size_t(found));
    return AUDIO_OK;
}

} // namespace

// --- System ---

int32_t audio_system_create(audio_system_record **system)
{
    if (!system) return AUDIO_ERR_INVALID_PARAM;
    audio_guard guard(audio_lock);
    auto *s = new audio_system_record;
    do {
        // Skips 0 when the 16-bit counter wraps, as a serial of 0 marks a null handle.
        s->serial = audio_next_serial++;
    } while (!s->serial);
    audio_live_systems.insert(s);
    *system = s;
    return AUDIO_OK;
}

int32_t audio_system_set_output(audio_system_record *system, int32_t output_type)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    // The output is chosen once in audio_system_init, so a later change is refused.
    if (system->initialised) return AUDIO_ERR_NOT_READY;
    system->output_type = output_type;
    return AUDIO_OK;
}

int32_t audio_system_set_output_file(audio_system_record *system, const char *path)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (system->initialised) return AUDIO_ERR_NOT_READY;
    system->output_path = path ? path : "";
    return AUDIO_OK;
}

// Builds the slots and the three fixed units, then picks what drives the mixer: an SDL device, the
// null thread, or nothing for the manual and WAV types, which the caller advances with
// audio_output_pump.
int32_t audio_system_init(audio_system_record *system, int32_t max_channels, uint32_t flags)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    audio_system_record *s = system;
    if (s->initialised) return AUDIO_ERR_NOT_READY;
    if (max_channels < 1 || max_channels > AUDIO_MAX_CHANNELS) return AUDIO_ERR_INVALID_PARAM;
    // Opened before anything is created, so that after a failure the system is still uninitialised
    // and init can be tried again.
    if (s->output_type == AUDIO_OUTPUT_WAV_FILE) {
        if (s->output_path.empty()) return AUDIO_ERR_OUTPUT;
        s->wav = fopen(s->output_path.c_str(), "wb");
        if (!s->wav) return AUDIO_ERR_OUTPUT;
        audio_wav_header(s->wav, 0);
    }
    s->slots.resize(size_t(max_channels));
    s->head = audio_unit_new(s, AUDIO_DSP_SYSTEM_HEAD);
    s->output_unit = audio_unit_new(s, AUDIO_DSP_OUTPUT);
    s->mixer = audio_unit_new(s, AUDIO_DSP_MIXER);
    s->head->name = "system head";
    s->output_unit->name = "output";
    s->mixer->name = "mixer";
    s->head->active = s->output_unit->active = s->mixer->active = true;
    audio_link(s->head, s->output_unit);
    audio_link(s->output_unit, s->mixer);
    s->initialised = true;
    bool device = audio_device_output(s->output_type) && audio_open_device(s);
    if (device) {
        SDL_PauseAudioDevice(s->device, 0);
    } else if (s->output_type != AUDIO_OUTPUT_MANUAL && s->output_type != AUDIO_OUTPUT_WAV_FILE) {
        s->null_stop = false;
        s->null_thread = std::thread(audio_null_run, s);
    }
    return AUDIO_OK;
}

// Delivers the end callbacks on the caller's thread. They are taken out under the lock and called
// without it, so a callback may use the engine freely; ends that come up meanwhile wait for the
// next call.
int32_t audio_system_update(audio_system_record *system)
{
    std::vector<audio_pending_end> due;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
        due.swap(system->ended);
    }
    for (const audio_pending_end &e : due) e.fn(e.channel, e.user_data);
    return AUDIO_OK;
}

int32_t audio_system_release(audio_system_record *system)
{
    SDL_AudioDeviceID device, capture;
    {
        audio_guard guard(audio_lock);
        // Refused from inside a mix, where closing the output would wait for the very callback
        // that made the call.
        if (!audio_system_ok(system) || system->mixing) return AUDIO_ERR_INVALID_HANDLE;
        device = system->device;
        capture = system->capture;
        system->device = system->capture = 0;
        system->record_target = nullptr;
    }
    // After this no thread of the engine mixes or records for this system any more, so its memory
    // can be deleted. The handles were taken and zeroed under the lock above, which is not held
    // here.
    audio_close_outputs(system, device, capture);
    audio_guard guard(audio_lock);
    audio_system_record *s = system;
    if (s->sdl_audio) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (s->wav) {
        // Puts the real data size over the 0 written at the start.
        audio_wav_header(s->wav, s->wav_bytes);
        fclose(s->wav);
    }
    for (audio_sound *sound : s->sounds) {
        audio_live_sounds.erase(sound);
        delete sound;
    }
    for (audio_dsp *u : s->units) {
        audio_live_units.erase(u);
        delete u;
    }
    audio_live_systems.erase(s);
    delete s;
    return AUDIO_OK;
}

int32_t audio_system_get_output(audio_system_record *system, int32_t *output_type)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (output_type) *output_type = system->output_type;
    return AUDIO_OK;
}

bool audio_system_has_device(audio_system_record *system)
{
    audio_guard guard(audio_lock);
    return audio_system_ok(system) && system->device != 0;
}

int32_t audio_system_get_software_format(audio_system_record *system, int32_t *rate, int32_t *channels)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (rate) *rate = AUDIO_MIX_RATE;
    if (channels) *channels = AUDIO_MIX_CHANNELS;
    return AUDIO_OK;
}

int32_t audio_system_get_dsp_head(audio_system_record *system, audio_dsp **head)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system) || !head) return AUDIO_ERR_INVALID_HANDLE;
    if (!system->initialised) return AUDIO_ERR_NOT_READY;
    *head = system->head;
    return AUDIO_OK;
}

int32_t audio_output_pump(audio_system_record *system, float *out, uint32_t frames)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (!system->initialised || system->mixing) return AUDIO_ERR_NOT_READY;
    // The other types have a thread that drives the mix; pumping them as well would make them run
    // too fast.
    if (system->output_type != AUDIO_OUTPUT_MANUAL && system->output_type != AUDIO_OUTPUT_WAV_FILE)
        return AUDIO_ERR_UNSUPPORTED;
    audio_mix(system, out, frames);
    return AUDIO_OK;
}

// --- Sounds ---

namespace {
int32_t audio_sound_add(audio_system_record *system, audio_sound *s, int32_t result, audio_sound **sound);
} // namespace

// Checks the system, makes the sound without the lock, and lets audio_sound_add check the system
// again, since it may have been released during the decoding. The name is not looked at for
// AUDIO_MODE_USER.
int32_t audio_sound_create(audio_system_record *system, const void *name, uint32_t mode,
                           const audio_sound_info *info, audio_sound **sound)
{
    if (!sound) return AUDIO_ERR_INVALID_PARAM;
    *sound = nullptr;
    std::string path;
    if (!(mode & AUDIO_MODE_USER)) {
        if (!name) return AUDIO_ERR_INVALID_PARAM;
        path = mode & AUDIO_MODE_UTF16_NAME ? audio_utf16_to_utf8(static_cast<const char16_t *>(name))
                                            : std::string(static_cast<const char *>(name));
    }
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    }
    // Decoding runs without the lock, so the mixer goes on meanwhile.
    auto *s = new audio_sound;
    s->mode = mode;
    int32_t r = mode & AUDIO_MODE_USER ? audio_user_sound(info, mode, s) : audio_decode_file(path, s);
    return audio_sound_add(system, s, r, sound);
}

int32_t audio_sound_open_memory(audio_system_record *system, const void *data, size_t bytes, uint32_t mode,
                                audio_sound **sound)
{
    if (!sound) return AUDIO_ERR_INVALID_PARAM;
    *sound = nullptr;
    if (!data && bytes) return AUDIO_ERR_INVALID_PARAM;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    }
    auto *s = new audio_sound;
    s->mode = mode;
    int32_t r = AUDIO_OK;
    try {
        // The bytes are copied, so the caller may free its own as soon as this returns.
        s->file.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + bytes);
    } catch (const std::bad_alloc &) {
        r = AUDIO_ERR_MEMORY;
    }
    if (r == AUDIO_OK) r = audio_open_memory(s, (mode & AUDIO_MODE_STREAM) != 0);
    return audio_sound_add(system, s, r, sound);
}

namespace {

// A sound just made (or refused with `result`) joins the system.
int32_t audio_sound_add(audio_system_record *system, audio_sound *s, int32_t result, audio_sound **sound)
{
    // Takes ownership in each case: a sound that was refused, or whose system is gone, is deleted
    // here and the caller's pointer stays null.
    if (result != AUDIO_OK) {
        delete s;
        return result;
    }
    s->default_frequency = float(s->rate);
    uint32_t mode = s->mode;
    // The loop mode repeats forever until audio_sound_set_loop_count says otherwise.
    s->loop_count = mode & AUDIO_MODE_LOOP ? -1 : 0;
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) {
        delete s;
        return AUDIO_ERR_INVALID_HANDLE;
    }
    s->system = system;
    system->sounds.push_back(s);
    audio_live_sounds.insert(s);
    *sound = s;
    return AUDIO_OK;
}

} // namespace

int32_t audio_sound_release(audio_sound *sound)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    audio_system_record *s = sound->system;
    // During a mix a reader may be in the middle of this sound's samples.
    if (s->mixing) return AUDIO_ERR_NOT_READY;
    s->sounds.erase(std::find(s->sounds.begin(), s->sounds.end(), sound));
    audio_sound_free(s, sound);
    return AUDIO_OK;
}

// Plays copy these values when they start, so channels that are already playing keep theirs.
// Volume and pan are clamped into range, but a priority out of range is refused.
int32_t audio_sound_set_defaults(audio_sound *sound, float frequency, float volume, float pan, int32_t priority)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (!audio_finite(frequency) || !audio_finite(volume) || !audio_finite(pan) || priority < 0 ||
        priority > AUDIO_MAX_PRIORITY)
        return AUDIO_ERR_INVALID_PARAM;
    sound->default_frequency = std::max(0.0f, frequency);
    sound->default_volume = std::clamp(volume, 0.0f, 1.0f);
    sound->default_pan = std::clamp(pan, -1.0f, 1.0f);
    sound->default_priority = priority;
    return AUDIO_OK;
}

int32_t audio_sound_get_defaults(audio_sound *sound, float *frequency, float *volume, float *pan, int32_t *priority)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (frequency) *frequency = sound->default_frequency;
    if (volume) *volume = sound->default_volume;
    if (pan) *pan = sound->default_pan;
    if (priority) *priority = sound->default_priority;
    return AUDIO_OK;
}

int32_t audio_sound_get_length(audio_sound *sound, uint32_t *length, uint32_t unit)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (!length) return AUDIO_ERR_INVALID_PARAM;
    uint64_t v;
    switch (unit) {
    // 66150 frames at a rate of 44100 give 1500 milliseconds. An endless stream reports 0.
    case AUDIO_UNIT_MS: v = sound->frames * 1000 / uint64_t(sound->rate); break;
    case AUDIO_UNIT_PCM: v = sound->frames; break;
    case AUDIO_UNIT_PCM_BYTES: v = sound->frames * uint64_t(sound->channels) * uint64_t(sound->bits / 8); break;
    default: return AUDIO_ERR_INVALID_PARAM;
    }
    *length = uint32_t(std::min<uint64_t>(v, 0xFFFFFFFFu));
    return AUDIO_OK;
}

int32_t audio_sound_get_format(audio_sound *sound, int32_t *channels, int32_t *bits)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (channels) *channels = sound->channels;
    if (bits) *bits = sound->bits;
    return AUDIO_OK;
}

// Turns the stored floats back into PCM of the sound's own width, from read_pos on. Only whole
// frames are given out, and fewer than asked for, down to none, near the end.
int32_t audio_sound_read_data(audio_sound *sound, void *buffer, uint32_t bytes, uint32_t *read)
{
    audio_guard guard(audio_lock);
    if (read) *read = 0;
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (sound->stream) return AUDIO_ERR_UNSUPPORTED;
    if (!buffer && bytes) return AUDIO_ERR_INVALID_PARAM;
    uint32_t width = uint32_t(sound->bits / 8);
    uint32_t frame_bytes = width * uint32_t(sound->channels);
    // The inner minimum keeps the subtraction of the unsigned numbers from going below zero.
    uint64_t frames = std::min<uint64_t>(bytes / frame_bytes, sound->frames - std::min(sound->read_pos, sound->frames));
    auto *out = static_cast<uint8_t *>(buffer);
    const float *in = sound->samples.data() + size_t(sound->read_pos) * size_t(sound->channels);
    for (uint64_t i = 0; i < frames * uint64_t(sound->channels); i++) {
        double v = std::clamp(double(in[i]), -1.0, 1.0);
        uint8_t *at = out + i * width;
        // 8-bit PCM is unsigned with its middle at 128; the wider formats are signed.
        if (width == 1) {
            *at = uint8_t(std::clamp(std::lrint(v * 128) + 128, 0L, 255L));
            continue;
        }
        double scale = std::ldexp(1.0, int(width) * 8 - 1);
        // For 16 bits the scale is 32768, so a sample of 1 would be one too large and is cut to
        // 32767.
        int64_t x = std::clamp(int64_t(std::llrint(v * scale)), int64_t(-scale), int64_t(scale) - 1);
        // Lowest byte first, which covers 16, 24 and 32 bits with one loop.
        for (uint32_t b = 0; b < width; b++) at[b] = uint8_t(uint64_t(x) >> (8 * b));
    }
    sound->read_pos += frames;
    if (read) *read = uint32_t(frames * frame_bytes);
    return AUDIO_OK;
}

int32_t audio_sound_seek_data(audio_sound *sound, uint32_t pcm_frame)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (sound->stream) return AUDIO_ERR_UNSUPPORTED;
    // The end itself is allowed; the next read then returns no frames.
    if (pcm_frame > sound->frames) return AUDIO_ERR_INVALID_PARAM;
    sound->read_pos = pcm_frame;
    return AUDIO_OK;
}

// Counts for plays started afterwards; a running one is changed with audio_channel_set_loop_count.
int32_t audio_sound_set_loop_count(audio_sound *sound, int32_t loop_count)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (loop_count < -1) return AUDIO_ERR_INVALID_PARAM;
    sound->loop_count = loop_count;
    return AUDIO_OK;
}

// --- Units ---

namespace {

// One field of a live sound or unit, read or written under the lock.
template <typename R, typename T>
int32_t audio_field_read(R *record, bool (*live)(R *), T R::*field, T *out)
{
    audio_guard guard(audio_lock);
    if (!live(record) || !out) return AUDIO_ERR_INVALID_HANDLE;
    *out = record->*field;
    return AUDIO_OK;
}

// The value is stored as it comes, without a range check, so this serves only fields where any
// value will do.
template <typename R, typename T>
int32_t audio_field_write(R *record, bool (*live)(R *), T R::*field, T value)
{
    audio_guard guard(audio_lock);
    if (!live(record)) return AUDIO_ERR_INVALID_HANDLE;
    record->*field = value;
    return AUDIO_OK;
}

} // namespace

int32_t audio_sound_set_user_data(audio_sound *sound, void *user_data)
{
    return audio_field_write(sound, audio_sound_ok, &audio_sound::user_data, user_data);
}
int32_t audio_sound_get_user_data(audio_sound *sound, void **user_data)
{
    return audio_field_read(sound, audio_sound_ok, &audio_sound::user_data, user_data);
}
int32_t audio_dsp_set_active(audio_dsp *unit, bool active)
{
    return audio_field_write(unit, audio_unit_ok, &audio_dsp::active, active);
}
int32_t audio_dsp_set_bypass(audio_dsp *unit, bool bypass)
{
    return audio_field_write(unit, audio_unit_ok, &audio_dsp::bypass, bypass);
}
int32_t audio_dsp_get_type(audio_dsp *unit, int32_t *type)
{
    return audio_field_read(unit, audio_unit_ok, &audio_dsp::type, type);
}
int32_t audio_dsp_get_user_data(audio_dsp *unit, void **user_data)
{
    return audio_field_read(unit, audio_unit_ok, &audio_dsp::user_data, user_data);
}
int32_t audio_dsp_set_user_data(audio_dsp *unit, void *user_data)
{
    return audio_field_write(unit, audio_unit_ok, &audio_dsp::user_data, user_data);
}

// The new unit is inactive and not linked. audio_play_dsp turns it on; a unit added with
// audio_dsp_add_input needs audio_dsp_set_active. Without a read function it passes its input on.
int32_t audio_dsp_create(audio_system_record *system, const char *name, audio_dsp_read_fn read, void *user_data,
                         audio_dsp **unit)
{
    audio_guard guard(audio_lock);
    if (!unit) return AUDIO_ERR_INVALID_PARAM;
    *unit = nullptr;
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (!system->initialised) return AUDIO_ERR_NOT_READY;
    audio_dsp *u = audio_unit_new(system, AUDIO_DSP_CUSTOM);
    u->name = name ? name : "";
    u->read = read;
    u->user_data = user_data;
    *unit = u;
    return AUDIO_OK;
}

int32_t audio_dsp_create_by_type(audio_system_record *system, int32_t type, audio_dsp **unit)
{
    audio_guard guard(audio_lock);
    if (!unit) return AUDIO_ERR_INVALID_PARAM;
    *unit = nullptr;
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (!system->initialised) return AUDIO_ERR_NOT_READY;
    const audio_type_params *kind = audio_type_params_of(type);
    if (!kind) return AUDIO_ERR_INVALID_PARAM;
    audio_dsp *u = audio_unit_new(system, type);
    for (int32_t i = 0; i < kind->count; i++) u->params[i] = kind->params[i].value;
    *unit = u;
    return AUDIO_OK;
}

int32_t audio_dsp_add_input(audio_dsp *unit, audio_dsp *input)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit) || !audio_unit_ok(input)) return AUDIO_ERR_INVALID_HANDLE;
    if (unit->system != input->system) return AUDIO_ERR_INVALID_PARAM;
    // If B is already an input of A, adding A to B is refused, because following A's inputs leads
    // back to B.
    if (unit == input || audio_feeds(unit, input)) return AUDIO_ERR_CYCLE;
    audio_link(unit, input);
    return AUDIO_OK;
}

int32_t audio_dsp_release(audio_dsp *unit)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit)) return AUDIO_ERR_INVALID_HANDLE;
    audio_system_record *s = unit->system;
    if (s->mixing) return AUDIO_ERR_NOT_READY;
    // A comparison by number, so it depends on the order of the type constants. Units from there
    // on are left to the system and its slots.
    if (unit->type >= AUDIO_DSP_SYSTEM_HEAD) return AUDIO_ERR_UNSUPPORTED;
    // A channel that plays the unit ends with it.
    for (audio_slot &slot : s->slots)
        if (slot.playing && slot.played_unit == unit) audio_slot_stop(s, &slot);
    // Other units keep plain pointers in their lists, so the links have to go before the unit
    // does.
    audio_unlink_all(unit);
    audio_erase_one(s->units, unit);
    audio_live_units.erase(unit);
    delete unit;
    return AUDIO_OK;
}

int32_t audio_dsp_disconnect_from(audio_dsp *unit, audio_dsp *other)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit)) return AUDIO_ERR_INVALID_HANDLE;
    // A null `other` means all links of the unit, inputs and outputs alike.
    if (!other) {
        audio_unlink_all(unit);
        return AUDIO_OK;
    }
    if (!audio_unit_ok(other)) return AUDIO_ERR_INVALID_HANDLE;
    audio_unlink(unit, other);
    return AUDIO_OK;
}

int32_t audio_dsp_get_num_inputs(audio_dsp *unit, int32_t *count)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit) || !count) return AUDIO_ERR_INVALID_HANDLE;
    *count = int32_t(unit->inputs.size());
    return AUDIO_OK;
}

int32_t audio_dsp_get_input(audio_dsp *unit, int32_t index, audio_dsp **input)
{
    audio_guard guard(audio_lock);
    if (!input) return AUDIO_ERR_INVALID_PARAM;
    *input = nullptr;
    if (!audio_unit_ok(unit)) return AUDIO_ERR_INVALID_HANDLE;
    if (index < 0 || size_t(index) >= unit->inputs.size()) return AUDIO_ERR_INVALID_PARAM;
    *input = unit->inputs[size_t(index)];
    return AUDIO_OK;
}

int32_t audio_dsp_reset(audio_dsp *unit)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit)) return AUDIO_ERR_INVALID_HANDLE;
    audio_unit_reset(unit);
    return AUDIO_OK;
}

int32_t audio_dsp_set_parameter(audio_dsp *unit, int32_t index, float value)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit)) return AUDIO_ERR_INVALID_HANDLE;
    const audio_type_params *kind = audio_type_params_of(unit->type);
    if (!kind || index < 0 || index >= kind->count) return AUDIO_ERR_INVALID_PARAM;
    const audio_param_range &p = kind->params[index];
    // Written as a negated test so that NaN, which fails both comparisons, is refused too. Values
    // out of range are refused and not clamped.
    if (!(value >= p.low && value <= p.high)) return AUDIO_ERR_INVALID_PARAM;
    unit->params[index] = value;
    return AUDIO_OK;
}

int32_t audio_dsp_get_parameter(audio_dsp *unit, int32_t index, float *value)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit) || !value) return AUDIO_ERR_INVALID_HANDLE;
    const audio_type_params *kind = audio_type_params_of(unit->type);
    if (!kind || index < 0 || index >= kind->count) return AUDIO_ERR_INVALID_PARAM;
    *value = unit->params[index];
    return AUDIO_OK;
}

// --- Channels ---

int32_t audio_play_sound(audio_system_record *system, int32_t index, audio_sound *sound, bool paused,
                         audio_channel **channel)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system) || !audio_sound_ok(sound) || sound->system != system)
        return AUDIO_ERR_INVALID_HANDLE;
    if (sound->mode & AUDIO_MODE_OPEN_ONLY) return AUDIO_ERR_UNSUPPORTED;
    // With AUDIO_CHANNEL_REUSE the incoming handle names the play to replace, so *channel must
    // hold a handle or null before the call. After a failure it is null.
    audio_channel *found = channel ? *channel : nullptr;
    int32_t r = audio_start_play(system, index, sound, nullptr, paused, &found);
    if (channel) *channel = r == AUDIO_OK ? found : nullptr;
    return r;
}

int32_t audio_play_dsp(audio_system_record *system, int32_t index, audio_dsp *unit, bool paused,
                       audio_channel **channel)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system) || !audio_unit_ok(unit) || unit->system != system) return AUDIO_ERR_INVALID_HANDLE;
    // A unit with a slot is the head or reader of a channel; linking that or one of the three
    // fixed units under a channel would close a loop or tangle two channels.
    if (unit->slot >= 0 || unit == system->head || unit == system->output_unit || unit == system->mixer)
        return AUDIO_ERR_UNSUPPORTED;
    audio_channel *found = channel ? *channel : nullptr;
    int32_t r = audio_start_play(system, index, nullptr, unit, paused, &found);
    if (channel) *channel = r == AUDIO_OK ? found : nullptr;
    return r;
}

// The body of every channel call: the lock, the slot of a live play, or
// AUDIO_ERR_INVALID_HANDLE.
#define AUDIO_CHANNEL_BODY(channel, system, slot)                                                                   \
    audio_guard guard(audio_lock);                                                                                   \
    audio_system_record *system = nullptr;                                                                           \
    audio_slot *slot = audio_slot_of(channel, &system);                                                              \
    if (!slot) return AUDIO_ERR_INVALID_HANDLE

namespace {

// One field of a live play, read or written under the lock.
template <typename T>
int32_t audio_channel_read(audio_channel *channel, T audio_slot::*field, T *out)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if (out) *out = slot->*field;
    return AUDIO_OK;
}

// Numbers are refused when NaN (or outside low..high with `strict`), else clamped.
template <typename T>
int32_t audio_channel_write(audio_channel *channel, T audio_slot::*field, T value, T low, T high, bool strict)
{
    // With `strict` false a volume of 1.5 is stored as 1, while a strict field such as the
    // priority refuses 300 and keeps its old value.
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) return AUDIO_ERR_INVALID_PARAM;
    }
    if (strict && (value < low || value > high)) return AUDIO_ERR_INVALID_PARAM;
    slot->*field = std::clamp(value, low, high);
    return AUDIO_OK;
}

template <typename T>
int32_t audio_channel_write(audio_channel *channel, T audio_slot::*field, T value)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    slot->*field = value;
    return AUDIO_OK;
}

} // namespace

int32_t audio_channel_get_paused(audio_channel *channel, bool *paused)
{
    return audio_channel_read(channel, &audio_slot::paused, paused);
}
int32_t audio_channel_set_volume(audio_channel *channel, float volume)
{
    return audio_channel_write(channel, &audio_slot::volume, volume, 0.0f, 1.0f, false);
}
int32_t audio_channel_get_volume(audio_channel *channel, float *volume)
{
    return audio_channel_read(channel, &audio_slot::volume, volume);
}
int32_t audio_channel_set_pan(audio_channel *channel, float pan)
{
    return audio_channel_write(channel, &audio_slot::pan, pan, -1.0f, 1.0f, false);
}
int32_t audio_channel_get_pan(audio_channel *channel, float *pan)
{
    return audio_channel_read(channel, &audio_slot::pan, pan);
}
// The limit is four times the highest rate a sound may have, 1536000.
int32_t audio_channel_set_frequency(audio_channel *channel, float frequency)
{
    return audio_channel_write(channel, &audio_slot::frequency, frequency, 0.0f, float(AUDIO_MAX_FREQUENCY) * 4,
                               false);
}
int32_t audio_channel_get_frequency(audio_channel *channel, float *frequency)
{
    return audio_channel_read(channel, &audio_slot::frequency, frequency);
}
int32_t audio_channel_set_priority(audio_channel *channel, int32_t priority)
{
    return audio_channel_write(channel, &audio_slot::priority, priority, 0, AUDIO_MAX_PRIORITY, true);
}
int32_t audio_channel_get_priority(audio_channel *channel, int32_t *priority)
{
    return audio_channel_read(channel, &audio_slot::priority, priority);
}
int32_t audio_channel_set_loop_count(audio_channel *channel, int32_t loop_count)
{
    return audio_channel_write(channel, &audio_slot::loop_count, loop_count, -1, INT32_MAX, true);
}
int32_t audio_channel_get_loop_count(audio_channel *channel, int32_t *loop_count)
{
    return audio_channel_read(channel, &audio_slot::loop_count, loop_count);
}
int32_t audio_channel_set_user_data(audio_channel *channel, void *user_data)
{
    return audio_channel_write(channel, &audio_slot::user_data, user_data);
}
int32_t audio_channel_get_user_data(audio_channel *channel, void **user_data)
{
    return audio_channel_read(channel, &audio_slot::user_data, user_data);
}
// Called from audio_system_update after the play has run out; stopping the channel or losing its
// slot to another play does not call it.
int32_t audio_channel_set_end_callback(audio_channel *channel, audio_channel_end_fn callback)
{
    return audio_channel_write(channel, &audio_slot::end_fn, callback);
}
int32_t audio_channel_get_dsp_head(audio_channel *channel, audio_dsp **head)
{
    return audio_channel_read(channel, &audio_slot::head, head);
}
int32_t audio_channel_get_current_sound(audio_channel *channel, audio_sound **sound)
{
    return audio_channel_read(channel, &audio_slot::sound, sound);
}

int32_t audio_channel_stop(audio_channel *channel)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    audio_slot_stop(s, slot);
    return AUDIO_OK;
}

int32_t audio_channel_set_paused(audio_channel *channel, bool paused)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    // An explicit pause or resume cancels a start that is still pending, and the count has to
    // follow.
    if (slot->delay_frames) {
        slot->delay_frames = 0;
        s->delayed--;
    }
    slot->paused = paused;
    return AUDIO_OK;
}

int32_t audio_channel_start_after(audio_channel *channel, uint32_t ms)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if (!ms) return audio_channel_set_paused(channel, false);
    // Counted only when no delay was pending, so a second call just replaces the waiting time.
    if (!slot->delay_frames) s->delayed++;
    slot->delay_frames = uint64_t(ms) * AUDIO_MIX_RATE / 1000;
    // 0 means that no start is pending, so the wait is at least one frame.
    if (!slot->delay_frames) slot->delay_frames = 1;
    slot->paused = true;
    return AUDIO_OK;
}

int32_t audio_channel_set_position(audio_channel *channel, uint32_t ms)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if (!slot->sound) return AUDIO_ERR_UNSUPPORTED;
    // At 44100 frames a second, 1 millisecond is 44.1 frames. Frame 45 reads back as 1, while
    // frame 44 would read back as 0.
    audio_sound *sound = slot->sound;
    // Rounded up, so the position reads back as the milliseconds written.
    uint64_t frame = (uint64_t(ms) * uint64_t(sound->rate) + 999) / 1000;
    // A sound of unknown length accepts any place, and the start of a stream is accepted as well.
    if (sound->frames && frame >= sound->frames && !(sound->stream && frame == 0)) return AUDIO_ERR_INVALID_PARAM;
    if (sound->stream) {
        // A file stream decodes on from the new place.
        if (sound->decoder && sf_seek(sound->decoder, sf_count_t(frame), SEEK_SET) < 0) return AUDIO_ERR_INVALID_PARAM;
        // The decoded frames belong to the old place. The timeline starts again at 0 and
        // stream_origin remembers which sound frame that is.
        slot->fifo.clear();
        slot->fifo_base = 0;
        slot->position = 0;
        slot->stream_origin = int64_t(frame);
    } else {
        slot->position = double(frame);
    }
    return AUDIO_OK;
}

int32_t audio_channel_get_position(audio_channel *channel, uint32_t *ms)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if (!ms) return AUDIO_ERR_INVALID_PARAM;
    *ms = 0;
    if (!slot->sound) return AUDIO_OK;
    double frame = slot->position;
    // For a stream, the position counts from the last seek, and the origin turns it into a place
    // in the sound. Each repeat has lowered the origin, so the result stays within the length.
    if (slot->sound->stream) frame += double(slot->stream_origin);
    *ms = uint32_t(std::min(frame * 1000 / slot->sound->rate, 4294967295.0));
    return AUDIO_OK;
}

int32_t audio_channel_get_wave_data(audio_channel *channel, float *out, int32_t count, int32_t channel_offset)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if (!out || count < 1 || count > AUDIO_HISTORY_FRAMES || channel_offset < 0 ||
        channel_offset >= AUDIO_MIX_CHANNELS)
        return AUDIO_ERR_INVALID_PARAM;
    for (int32_t i = 0; i < count; i++) {
        // history_pos is the next place to be written, so the last `count` frames end just before
        // it. With history_pos 10 and count 4 these are frames 6 to 9, oldest first.
        uint32_t at = (slot->history_pos + uint32_t(AUDIO_HISTORY_FRAMES - count + i)) % AUDIO_HISTORY_FRAMES;
        out[i] = slot->history[size_t(at) * 2 + size_t(channel_offset)];
    }
    return AUDIO_OK;
}

int32_t audio_channel_get_spectrum(audio_channel *channel, float *out, int32_t count, int32_t channel_offset,
                                   int32_t window)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    // The test with count - 1 lets only powers of two through.
    if (!out || count < 64 || count > 8192 || (count & (count - 1)) || channel_offset < 0 ||
        channel_offset >= AUDIO_MIX_CHANNELS || window < AUDIO_WINDOW_RECT || window > AUDIO_WINDOW_BLACKMAN)
        return AUDIO_ERR_INVALID_PARAM;
    // A real transform of n samples has n / 2 useful bins, so twice the count is needed: up to
    // 16384 frames, which the history ring must be able to hold. Bin i stands for i *
    // AUDIO_MIX_RATE / n hertz.
    size_t n = size_t(count) * 2;
    double *x = static_cast<double *>(fftw_malloc(sizeof(double) * n));
    auto *spectrum = static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
    // Planning is not thread-safe in FFTW; every call here holds the engine lock.
    fftw_plan plan = x && spectrum ? fftw_plan_dft_r2c_1d(int(n), x, spectrum, FFTW_ESTIMATE) : nullptr;
    if (!plan) {
        fftw_free(x);
        fftw_free(spectrum);
        return AUDIO_ERR_MEMORY;
    }
    double weight = 0;
    for (size_t i = 0; i < n; i++) {
        // t runs from 0 at the first sample to 1 at the last, so each window is symmetric over the
        // block.
        double t = double(i) / double(n - 1), w;
        switch (window) {
        case AUDIO_WINDOW_TRIANGLE: w = 1 - std::fabs(2 * t - 1); break;
        case AUDIO_WINDOW_HAMMING: w = 0.54 - 0.46 * std::cos(2 * AUDIO_PI * t); break;
        case AUDIO_WINDOW_HANN: w = 0.5 - 0.5 * std::cos(2 * AUDIO_PI * t); break;
        case AUDIO_WINDOW_BLACKMAN:
            w = 0.42 - 0.5 * std::cos(2 * AUDIO_PI * t) + 0.08 * std::cos(4 * AUDIO_PI * t);
            break;
        default: w = 1; break;
        }
        uint32_t at = (slot->history_pos + uint32_t(AUDIO_HISTORY_FRAMES - n + i)) % AUDIO_HISTORY_FRAMES;
        x[i] = slot->history[size_t(at) * 2 + size_t(channel_offset)] * w;
        // A window lowers the total, so the sum of its weights is what the result has to be
        // divided by.
        weight += w;
    }
    fftw_execute(plan);
    // The factor 2 makes up for the half of a real tone's energy that lies in the mirrored bins
    // not computed. A full-scale sine in the middle of a bin reads about 1 with any window.
    for (int32_t i = 0; i < count; i++)
        out[i] = float(std::hypot(spectrum[i][0], spectrum[i][1]) * 2 / weight);
    fftw_destroy_plan(plan);
    fftw_free(x);
    fftw_free(spectrum);
    return AUDIO_OK;
}

// --- Recording ---

int32_t audio_record_start(audio_system_record *system, audio_sound *sound, bool loop)
{
    int32_t rate, channels;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system) || !audio_sound_ok(sound) || sound->system != system)
            return AUDIO_ERR_INVALID_HANDLE;
        // audio_record_push writes straight into `samples`, which only a user sound that is not a
        // stream has ready for that.
        if (!(sound->mode & AUDIO_MODE_USER) || sound->stream) return AUDIO_ERR_UNSUPPORTED;
        system->record_target = sound;
        system->record_loop = loop;
        system->record_pos = 0;
        // Without an open playback device no capture is opened, and frames can still come through
        // audio_record_push. A capture that is already open goes on with the new target.
        if (!system->device || system->capture) return AUDIO_OK;
        rate = sound->rate;
        channels = sound->channels;
    }
    SDL_AudioDeviceID capture = audio_open_sdl(true, rate, AUDIO_S16SYS, channels, audio_capture_callback, system);
    if (!capture) return AUDIO_OK; // no capture device: recording stays silent
    audio_guard guard(audio_lock);
    // The device was opened without the lock, so the system may be gone by now.
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    system->capture = capture;
    SDL_PauseAudioDevice(capture, 0);
    return AUDIO_OK;
}

int32_t audio_record_stop(audio_system_record *system)
{
    SDL_AudioDeviceID capture;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
        system->record_target = nullptr;
        capture = system->capture;
        system->capture = 0;
    }
    // Closed without the lock, because closing waits for the capture callback, which takes it.
    if (capture) SDL_CloseAudioDevice(capture);
    return AUDIO_OK;
}

// Adds interleaved 16-bit frames in the target's channel count, from the capture callback or
// directly from a caller. Without a target they are dropped and the call still succeeds.
int32_t audio_record_push(audio_system_record *system, const int16_t *frames, uint32_t frame_count)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    audio_sound *t = system->record_target;
    if (!t || !frame_count) return AUDIO_OK;
    if (!frames) return AUDIO_ERR_INVALID_PARAM;
    size_t channels = size_t(t->channels);
    for (uint32_t i = 0; i < frame_count; i++) {
        // At the end a looping recording goes on from the first frame and overwrites; otherwise
        // the target is cleared, which ends the recording, and the remaining frames are dropped.
        if (system->record_pos >= t->frames) {
            if (!system->record_loop) {
                system->record_target = nullptr;
                break;
            }
            system->record_pos = 0;
        }
        for (size_t c = 0; c < channels; c++)
            t->samples[size_t(system->record_pos) * channels + c] = float(frames[i * channels + c]) / 32768;
        system->record_pos++;
    }
    return AUDIO_OK;
}
