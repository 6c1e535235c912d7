// The audio engine's graph: handles, units and their links, the effects,
// reading sounds into their channels and the pull mixer.
#include "media/audio/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Mixes stereo float audio by pulling it through a graph of units, from the system's head unit
// down to the sound readers. audio_mix cuts the request into blocks and gives each a new stamp;
// audio_pull computes a unit at most once per stamp, summing its inputs before it applies gain, an
// effect or a callback. A play lives in a slot, whose source unit resamples the sound and whose
// head unit applies volume and pan. Ended plays are only marked while a block is pulled and are
// stopped after it, so the links stay in place during the reading. The shared state relies on the
// caller holding audio_lock.
std::recursive_mutex &audio_lock = *new std::recursive_mutex;
// Live records, so a stale handle is refused rather than followed; never
// destroyed, like the lock, so a mixing thread still running at exit finds
// them intact.
std::unordered_set<audio_system_record *> &audio_live_systems =
    *new std::unordered_set<audio_system_record *>;
std::unordered_set<audio_sound *> &audio_live_sounds = *new std::unordered_set<audio_sound *>;
std::unordered_set<audio_dsp *> &audio_live_units = *new std::unordered_set<audio_dsp *>;
// Starts at 1 because audio_slot_of takes serial 0 as no handle at all.
uint16_t audio_next_serial = 1;

// --- Handles ---

bool audio_system_ok(audio_system_record *s)
{
    // The set is searched by pointer value, so a dead pointer is tested without being
    // dereferenced.
    return s && audio_live_systems.count(s);
}
bool audio_sound_ok(audio_sound *s)
{
    return s && audio_live_sounds.count(s);
}
bool audio_unit_ok(audio_dsp *u)
{
    return u && audio_live_units.count(u);
}

audio_channel *audio_channel_handle(const audio_system_record *s, size_t slot)
{
    // Packs 16 bits of serial, 16 of slot index and 32 of generation: serial 1, slot 2, generation
    // 3 gives 0x0001000200000003. This needs 64-bit pointers and a slot index below 65536. The
    // result is a number in a pointer's clothes and must not be dereferenced.
    uint64_t v = uint64_t(s->serial) << 48 | uint64_t(slot) << 32 | s->slots[slot].generation;
    return reinterpret_cast<audio_channel *>(uintptr_t(v));
}

// The slot a handle names while that play lasts, else null.
audio_slot *audio_slot_of(audio_channel *channel, audio_system_record **system)
{
    uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(channel));
    uint16_t serial = uint16_t(v >> 48);
    size_t index = size_t((v >> 32) & 0xFFFF);
    uint32_t generation = uint32_t(v);
    // A null channel unpacks to serial 0 and stops here.
    if (!serial) return nullptr;
    for (audio_system_record *s : audio_live_systems) {
        if (s->serial != serial) continue;
        if (index >= s->slots.size()) return nullptr;
        audio_slot *slot = &s->slots[index];
        // audio_slot_stop raises the generation, so a handle kept from an earlier play fails here
        // even when the slot is playing again.
        if (!slot->playing || slot->generation != generation) return nullptr;
        if (system) *system = s;
        return slot;
    }
    return nullptr;
}

bool audio_finite(float v)
{
    return std::isfinite(v);
}

// --- Units ---

audio_dsp *audio_unit_new(audio_system_record *s, int32_t type)
{
    // A new unit is inactive and has no links, so audio_pull returns silence for it until `active`
    // is set.
    auto *u = new audio_dsp;
    u->system = s;
    u->type = type;
    u->in.assign(size_t(AUDIO_BLOCK_FRAMES) * AUDIO_MIX_CHANNELS, 0.0f);
    u->out.assign(size_t(AUDIO_BLOCK_FRAMES) * AUDIO_MIX_CHANNELS, 0.0f);
    s->units.push_back(u);
    audio_live_units.insert(u);
    return u;
}

void audio_link(audio_dsp *unit, audio_dsp *input)
{
    // Each link is held twice, in the unit's inputs and the input's outputs, and both lists must
    // change together. Duplicates are not refused: linking twice makes audio_sum_inputs add the
    // input twice.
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
    // Repeated links are removed one pair at a time, which keeps the two lists in step.
    while (std::find(a->inputs.begin(), a->inputs.end(), b) != a->inputs.end()) {
        audio_erase_one(a->inputs, b);
        audio_erase_one(b->outputs, a);
    }
    // The same again for links running the other way, where a is the input of b.
    while (std::find(a->outputs.begin(), a->outputs.end(), b) != a->outputs.end()) {
        audio_erase_one(a->outputs, b);
        audio_erase_one(b->inputs, a);
    }
}

// Each call removes at least the link at the back of the list, so the loops end, and no neighbour
// keeps a pointer to u.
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
    // Units already seen are not queued again, so a unit shared by several branches is walked once
    // and an existing loop cannot hang the search.
    std::unordered_set<const audio_dsp *> seen{to};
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

// The position of a range in its row is the index into `params` that the effect reads, so
// reordering a row changes what the effect does. In the echo row, for example, index 0 is the
// delay in milliseconds (500 by default) and index 1 the decay.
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
    {AUDIO_DSP_CHORUS,
     8,
     {{0.5f, 0, 1},
      {0.5f, 0, 1},
      {0.5f, 0, 1},
      {0.5f, 0, 1},
      {40, 0.1f, 100},
      {0.8f, 0, 20},
      {0.03f, 0, 1},
      {0, 0, 1}}},
    {AUDIO_DSP_REVERB, 5, {{0.5f, 0, 1}, {0.5f, 0, 1}, {0.33f, 0, 1}, {0.66f, 0, 1}, {1, 0, 1}}},
};

const audio_type_params *audio_type_params_of(int32_t type)
{
    for (const audio_type_params &t : AUDIO_TYPES)
        if (t.type == type) return &t;
    // Null for types without a row, such as mixers, channel heads and custom units.
    return nullptr;
}

void audio_unit_reset(audio_dsp *u)
{
    // Delay lines are silenced but keep their size, so the next block need not allocate them
    // again. Parameters, links and the noise generator's state are left as they are.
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

float audio_lerp_line(const std::vector<float> &line, uint32_t frames, double back, uint32_t pos, int c)
{
    // `back` frames behind the write position, interpolated.
    double at = double(pos) - back;
    while (at < 0) at += frames;
    // The second frame wraps round the ring. With pos 2, back 5.5 and 8192 frames, `at` becomes
    // 8188.5, which blends frames 8188 and 8189 in halves. With back at 1 the frame at pos itself
    // gets weight 0.
    uint32_t i0 = uint32_t(at) % frames, i1 = (i0 + 1) % frames;
    float f = float(at - std::floor(at));
    return line[size_t(i0) * 2 + c] * (1 - f) + line[size_t(i1) * 2 + c] * f;
}

void audio_effect_oscillator(audio_dsp *u, const float *, float *out, uint32_t n)
{
    int32_t wave = int32_t(u->params[0]);
    // Phase is counted in cycles from 0 up to 1, so the step is the fraction of a cycle that
    // passes in one output frame.
    double step = double(u->params[1]) / AUDIO_MIX_RATE;
    for (uint32_t i = 0; i < n; i++) {
        double p = u->phase;
        float v;
        switch (wave) {
            case 0: v = float(std::sin(2 * AUDIO_PI * p)); break;
            case 1: v = p < 0.5 ? 1.0f : -1.0f; break;
            case 2: v = float(2 * p - 1); break;
            case 3: v = float(1 - 2 * p); break;
            // Triangle: -1 at phase 0, 0 at 0.25, 1 at 0.5, and back to 0 at 0.75.
            case 4: v = float(p < 0.5 ? 4 * p - 1 : 3 - 4 * p); break;
            default:
                // Noise from a linear congruential generator. Fifteen of its upper bits, 0 to
                // 32767, are scaled to -1 to 1; the state stays in the unit so the sequence runs
                // on across blocks.
                u->noise = u->noise * 214013u + 2531011u;
                v = float((u->noise >> 16) & 0x7FFF) / 16383.5f - 1.0f;
                break;
        }
        out[2 * i] = out[2 * i + 1] = v;
        // Only the fraction is kept, so the phase does not grow and lose precision in a long play.
        u->phase = p + step - std::floor(p + step);
    }
}

// Biquad of the coefficients b0 b1 b2 a1 a2 (a0 = 1).
void audio_biquad(audio_dsp *u, const double k[5], const float *in, float *out, uint32_t n)
{
    for (int c = 0; c < 2; c++) {
        // History is x[-1], x[-2], y[-1], y[-2] for each channel, and it carries over between
        // blocks so that block edges make no click.
        float *z = u->z[c];
        for (uint32_t i = 0; i < n; i++) {
            float x = in[2 * i + c];
            float y = float(k[0] * x + k[1] * z[0] + k[2] * z[1] - k[3] * z[2] - k[4] * z[3]);
            // The output feeds back through z[2] and z[3], so one NaN or infinity stored there
            // would spoil every later frame. A NaN input gives zeros for its own frame and the two
            // after it, then leaves the history.
            if (!std::isfinite(y)) y = 0;
            z[1] = z[0];
            z[0] = x;
            z[3] = z[2];
            z[2] = y;
            out[2 * i + c] = y;
        }
    }
}

double audio_omega(float hz)
{
    // Held just below half the mix rate, where sin(w) stays above zero. At half the rate or
    // beyond, alpha would vanish or turn negative, and audio_effect_parameq divides by sin(w).
    return 2 * AUDIO_PI * std::min(double(hz), 0.49 * AUDIO_MIX_RATE) / AUDIO_MIX_RATE;
}

void audio_effect_pass_filter(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    double w = audio_omega(u->params[0]), cw = std::cos(w);
    // The second parameter is the resonance Q: a higher one gives a smaller alpha and a sharper
    // peak at the cutoff. All coefficients are divided by a0 because audio_biquad takes a0 as 1.
    double alpha = std::sin(w) / (2 * double(u->params[1]));
    double a0 = 1 + alpha;
    double k[5];
    if (u->type == AUDIO_DSP_LOWPASS) {
        // The three b terms add up to 2(1 - cw) / a0, the same as 1 + a1 + a2, so a constant
        // signal passes at gain 1. In the high-pass branch they add up to 0 and block it.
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
    // The root is taken because a is applied once in the numerator and once in the denominator:
    // the gain at the centre is a squared, which is params[2]. At a gain of 1 both sides are equal
    // and the signal passes unchanged.
    double a = std::sqrt(double(u->params[2]));
    // Turns a bandwidth in octaves, params[1], into the filter's alpha.
    double alpha = sw * std::sinh(std::log(2.0) / 2 * double(u->params[1]) * w / sw);
    double a0 = 1 + alpha / a;
    double k[5] = {(1 + alpha * a) / a0, -2 * cw / a0, (1 - alpha * a) / a0, -2 * cw / a0,
                   (1 - alpha / a) / a0};
    audio_biquad(u, k, in, out, n);
}

void audio_effect_echo(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    uint32_t frames = std::max<uint32_t>(1, uint32_t(double(u->params[0]) * AUDIO_MIX_RATE / 1000));
    // The ring is exactly as long as the delay, so a changed delay needs a new line, and echoes
    // still sounding are dropped.
    if (u->line.size() != size_t(frames) * 2) {
        u->line.assign(size_t(frames) * 2, 0.0f);
        u->line_pos = 0;
    }
    float decay = u->params[1];
    for (uint32_t i = 0; i < n; i++) {
        for (int c = 0; c < 2; c++) {
            // The slot about to be overwritten holds the frame written one whole delay ago, so it
            // must be read first.
            float d = u->line[size_t(u->line_pos) * 2 + c];
            float y = in[2 * i + c] + d;
            out[2 * i + c] = y;
            // The old echo is stored again with the input, both scaled by the decay. A pulse of 1
            // at decay 0.5 comes back as 0.5, then 0.25, then 0.125.
            u->line[size_t(u->line_pos) * 2 + c] = in[2 * i + c] * decay + d * decay;
        }
        u->line_pos = (u->line_pos + 1) % frames;
    }
}

void audio_mod_line_ready(audio_dsp *u)
{
    // Allocates on first use only; later blocks find the size right and go on with the same line.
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
        // The delay sweeps between 1 frame and 1 + max_delay, up to 10 ms when params[2] is 1. At
        // phase 0 it is halfway.
        double back = 1 + max_delay * (1 + std::sin(2 * AUDIO_PI * u->phase)) / 2;
        for (int c = 0; c < 2; c++) {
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
                // The three taps share one sweep but sit a third of a cycle apart. A delay of 40
                // ms with depth 0.03 moves each by 1.2 ms either way.
                double back = 1 + base + depth * std::sin(2 * AUDIO_PI * (u->phase + tap / 3.0));
                // Keeps the read inside the ring and at least one frame behind the write position,
                // whose slot still holds old data at this point.
                back = std::clamp(back, 1.0, double(AUDIO_MOD_LINE_FRAMES - 2));
                wet += u->params[1 + tap] *
                       audio_lerp_line(u->line, AUDIO_MOD_LINE_FRAMES, back, u->line_pos, c);
            }
            // Written after the taps are read because the feedback needs their sum; dividing by 3
            // takes the average of the taps.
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
    // A level of 1 would divide by zero in the next line.
    float level = std::min(u->params[0], 0.999f);
    float k = 2 * level / (1 - level);
    // Soft clipping that raises quiet samples and leaves full scale at 1. At level 0.5, k is 2: an
    // input of 0.5 gives 1.5 / 2 = 0.75, and 1 gives 3 / 3 = 1.
    for (uint32_t i = 0; i < 2 * n; i++) out[i] = (1 + k) * in[i] / (1 + k * std::fabs(in[i]));
}

void audio_effect_normalize(audio_dsp *u, const float *in, float *out, uint32_t n)
{
    // The peak follower falls to nothing over the fade time.
    double fade_frames = std::max(1.0, double(u->params[0]) * AUDIO_MIX_RATE / 1000);
    float fall = float(1.0 / fade_frames);
    for (uint32_t i = 0; i < n; i++) {
        float peak = std::max(std::fabs(in[2 * i]), std::fabs(in[2 * i + 1]));
        // The level jumps up to a new peak at once but falls in a straight line, so the gain drops
        // without delay and recovers slowly.
        u->level = std::max(peak, u->level - fall);
        // Signals at or below the threshold pass unchanged, so near silence is not blown up. A
        // level of 0.25 gives a gain of 4, unless params[2] caps it lower. Both channels share the
        // gain, which keeps the stereo balance.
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
    // How many frames the delay grows per output frame. At pitch 2 it is -1: the delay shrinks by
    // one while the writer moves one on, so the head reads at double speed.
    double drift = 1 - double(u->params[0]);
    for (uint32_t i = 0; i < n; i++) {
        for (int c = 0; c < 2; c++) u->line[size_t(u->line_pos) * 2 + c] = in[2 * i + c];
        // The heads stay half a window apart and their gains add up to 1. At p1 = 0 the first head
        // is silent and can jump while the second, at 0.5, carries everything. At pitch 1 the
        // phase stands still and the result is a plain delay.
        double p1 = u->phase, p2 = p1 + 0.5 - std::floor(p1 + 0.5);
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
    if (u->comb[0][0].empty()) {
        for (int c = 0; c < 2; c++) {
            // The right channel's lines are 23 frames longer than the left's, so the two tails
            // differ although both are fed the same mono input.
            for (int i = 0; i < 4; i++) u->comb[c][i].assign(combs[i] + c * spread, 0.0f);
            for (int i = 0; i < 2; i++) u->allpass[c][i].assign(allpasses[i] + c * spread, 0.0f);
        }
    }
    // Feedback runs from 0.7 to 0.98, for instance 0.84 at the default of 0.5. It has to stay
    // below 1 or the tail would never die away.
    float feedback = 0.7f + 0.28f * u->params[0], damp = 0.4f * u->params[1];
    float wet = u->params[2], dry = u->params[3], width = u->params[4];
    // At width 1 each side hears only its own tail; at width 0 both factors are wet / 2 and the
    // tail is mono.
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
                // A one-pole low-pass inside the feedback loop, so high tones fade sooner than low
                // ones; more damping makes the tail duller.
                u->comb_store[c][k] = y * (1 - damp) + u->comb_store[c][k] * damp;
                b[p] = input + u->comb_store[c][k] * feedback;
                p = (p + 1) % uint32_t(b.size());
                acc += y;
            }
            for (int k = 0; k < 2; k++) {
                std::vector<float> &b = u->allpass[c][k];
                uint32_t &p = u->allpass_pos[c][k];
                float bo = b[p];
                // The allpass stages smear the sum of the combs into denser echoes. The line must
                // take the old acc before the next line replaces it.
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
// Searched by audio_pull. A type handled neither here nor by audio_pull itself would yield
// silence, so a new effect needs a row here as well as its parameters in AUDIO_TYPES.
const audio_effect_entry AUDIO_EFFECTS[] = {
    {AUDIO_DSP_OSCILLATOR, audio_effect_oscillator}, {AUDIO_DSP_LOWPASS, audio_effect_pass_filter},
    {AUDIO_DSP_HIGHPASS, audio_effect_pass_filter},  {AUDIO_DSP_ECHO, audio_effect_echo},
    {AUDIO_DSP_FLANGE, audio_effect_flange},         {AUDIO_DSP_DISTORTION, audio_effect_distortion},
    {AUDIO_DSP_NORMALIZE, audio_effect_normalize},   {AUDIO_DSP_PARAMEQ, audio_effect_parameq},
    {AUDIO_DSP_PITCHSHIFT, audio_effect_pitchshift}, {AUDIO_DSP_CHORUS, audio_effect_chorus},
    {AUDIO_DSP_REVERB, audio_effect_reverb},
};

// --- Sound reading ---

// Frames of a stream kept before the current position, for interpolation.
void audio_stream_fill(audio_slot *slot, uint64_t need_end)
{
    audio_sound *s = slot->sound;
    uint32_t frame_bytes = uint32_t(s->channels) * uint32_t(s->bits / 8);
    // Whole frames only, and at least one: 16384 bytes of 6-byte frames become 16380. A split
    // frame would shift the channels in everything read after it.
    uint32_t chunk = std::max(frame_bytes, s->decode_bytes - s->decode_bytes % frame_bytes);
    std::vector<uint8_t> raw(chunk);
    // Decodes chunk by chunk until the fifo reaches need_end, a timeline frame that is itself not
    // included. It may run past it by most of a chunk, which later calls use up.
    while (slot->fifo_base + slot->fifo.size() / size_t(s->channels) < need_end) {
        // Preset to silence, which is 128 in unsigned 8-bit data, so whatever the reader leaves
        // unfilled plays as silence.
        std::fill(raw.begin(), raw.end(), uint8_t(s->bits == 8 ? 128 : 0));
        if (slot->cursor)
            audio_cursor_read(slot->cursor.get(), s->channels, raw.data(), chunk);
        else if (s->pcm_read)
            s->pcm_read(s, raw.data(), chunk);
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
    // `at` must not lie before fifo_base. That holds because audio_read_sound drops frames only
    // after its loop, and only those behind the position.
    size_t i = size_t(at - slot->fifo_base) * size_t(s->channels);
    lr[0] = slot->fifo[i];
    // Mono goes to both sides; of sounds with more than two channels only the first two are heard.
    lr[1] = s->channels > 1 ? slot->fifo[i + 1] : lr[0];
}

void audio_memory_frame(const audio_sound *s, uint64_t at, float *lr)
{
    // No bounds check here: the caller must keep `at` below the sound's frame count.
    size_t i = size_t(at) * size_t(s->channels);
    lr[0] = s->samples[i];
    lr[1] = s->channels > 1 ? s->samples[i + 1] : lr[0];
}

// The sound reader of a slot: n frames at the channel frequency.
void audio_read_sound(audio_slot *slot, float *out, uint32_t n)
{
    audio_sound *s = slot->sound;
    // Sound frames passed per output frame. At half the mix rate it is 0.5, so every second output
    // frame falls midway between two sound frames.
    double step = double(slot->frequency) / AUDIO_MIX_RATE;
    for (uint32_t i = 0; i < n; i++) {
        // The rest of the block keeps the zeros audio_pull filled in beforehand.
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
            // The last frame blends into frame 0 if another loop follows, so the seam is smooth,
            // and otherwise into itself. For 100 frames, i0 = 99 pairs with 0 or with 99.
            uint64_t i1 = i0 + 1 < s->frames ? i0 + 1 : (slot->loop_count != 0 ? 0 : i0);
            audio_memory_frame(s, i0, a);
            audio_memory_frame(s, i1, b);
        }
        out[2 * i] = a[0] + (b[0] - a[0]) * f;
        out[2 * i + 1] = a[1] + (b[1] - a[1]) * f;
        slot->position = pos + step;
        if (s->stream) {
            // An endless stream has no length to compare with, so it neither loops nor ends here.
            if (!s->frames) continue;
            double played = double(slot->stream_origin) + slot->position;
            if (played >= double(s->frames)) {
                if (slot->loop_count == 0) {
                    slot->ended = true;
                } else {
                    // A positive count is used up loop by loop, so 2 plays the sound three times;
                    // a negative one is never lowered and loops without end.
                    if (slot->loop_count > 0) slot->loop_count--;
                    // The timeline position runs on over a loop and only the origin moves back.
                    // With 1000 frames and origin 0, reaching position 1000 sets the origin to
                    // -1000, which puts the sound position at 0 again.
                    slot->stream_origin -= int64_t(s->frames);
                }
            }
        } else {
            // A loop because one step can be longer than the sound: at 10 frames, position 25
            // wraps to 15 and then to 5, using up two loops.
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
            // A large step can put the position past everything decoded. Then the whole fifo goes,
            // fifo_base moves only by what was dropped, and the next fill decodes its way through
            // the gap.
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
    std::fill(in, in + 2 * n, 0.0f);
    // By index: a callback below may change the list.
    for (size_t k = 0; k < u->inputs.size(); k++) {
        // The result points to the input's own buffer, which stays valid for the block, so several
        // units can read one input without a copy.
        const float *x = audio_pull(u->inputs[k], n);
        for (uint32_t i = 0; i < 2 * n; i++) in[i] += x[i];
    }
}

void audio_head_output(audio_slot *slot, float *out, const float *in, uint32_t n)
{
    // Pan only lowers the opposite side and adds no boost. Volume 0.8 with pan 0.5 gives 0.4 on
    // the left and 0.8 on the right.
    float gl = slot->volume * std::min(1.0f, 1 - slot->pan);
    float gr = slot->volume * std::min(1.0f, 1 + slot->pan);
    for (uint32_t i = 0; i < n; i++) {
        out[2 * i] = in[2 * i] * gl;
        out[2 * i + 1] = in[2 * i + 1] * gr;
    }
    // The history ring gets the signal after volume and pan, and only for slots where it has been
    // allocated.
    if (slot->history.empty()) return;
    for (uint32_t i = 0; i < n; i++) {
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
    if (u->stamp == s->stamp) return out;
    // Set before the inputs are pulled, and with the output already cleared below, so a loop
    // leading back here returns at the check above instead of recursing forever.
    u->stamp = s->stamp;
    std::fill(out, out + 2 * n, 0.0f);
    // Inputs are not pulled for an inactive unit or a paused slot, so a sound reached only through
    // it keeps its position.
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
        // Asked again because a callback run while the inputs were summed may have stopped this
        // play.
        if (slot->playing) audio_head_output(slot, out, in, n);
        return out;
    }
    // Bypass comes after the inputs were summed: the sounds above go on, while the effect's own
    // state, or a custom unit's callback, rests.
    if (u->bypass || u->type == AUDIO_DSP_SYSTEM_HEAD || u->type == AUDIO_DSP_OUTPUT ||
        u->type == AUDIO_DSP_MIXER) {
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

void audio_slot_free_units(audio_slot *slot)
{
    if (slot->head) audio_unlink_all(slot->head);
    if (slot->source) audio_unlink_all(slot->source);
}

// Ends the play: the handle goes stale and the slot's units leave the graph.
void audio_slot_stop(audio_system_record *s, audio_slot *slot)
{
    // Makes a second stop harmless; without it `delayed`, the sound's play count and the
    // generation would change twice.
    if (!slot->playing) return;
    // `delayed` counts the playing slots whose delay has not run out, so it has to be lowered
    // before delay_frames is cleared.
    if (slot->delay_frames) s->delayed--;
    slot->playing = false;
    // Wraps to 1 and leaves out 0, the same value a fresh slot starts with.
    slot->generation = slot->generation == 0xFFFFFFFFu ? 1 : slot->generation + 1;
    audio_slot_free_units(slot);
    if (audio_sound *sound = slot->sound)
        if (--sound->plays == 0 && sound->release_when_idle) s->idle.push_back(sound);
    slot->sound = nullptr;
    slot->played_unit = nullptr;
    slot->delay_frames = 0;
    slot->ended = false;
    // Swapping with an empty vector gives the memory back, where clear() would keep it in the idle
    // slot.
    std::vector<float>().swap(slot->fifo);
    std::vector<float>().swap(slot->history);
    slot->cursor.reset();
}

void audio_finish_ended(audio_system_record *s)
{
    for (size_t i = 0; i < s->slots.size(); i++) {
        audio_slot *slot = &s->slots[i];
        if (!slot->playing || !slot->ended) continue;
        // The handle is made before the stop so that it names the play that ended. The callback is
        // queued, not run, so no end callback interrupts the mix. Plays stopped directly through
        // audio_slot_stop queue nothing.
        if (slot->end_fn) s->ended.push_back({audio_channel_handle(s, i), slot->end_fn, slot->user_data});
        audio_slot_stop(s, slot);
    }
}

// Frames until the next delayed channel starts (0: none waits).
uint64_t audio_next_start(audio_system_record *s)
{
    uint64_t next = 0;
    // Spares the walk over all slots in the common case that nothing waits.
    if (!s->delayed) return 0;
    for (audio_slot &slot : s->slots)
        if (slot.playing && slot.delay_frames && (!next || slot.delay_frames < next))
            next = slot.delay_frames;
    return next;
}

void audio_count_down_delays(audio_system_record *s, uint64_t frames)
{
    if (!s->delayed) return;
    for (audio_slot &slot : s->slots) {
        if (!slot.playing || !slot.delay_frames) continue;
        // Capped because the count is unsigned and would wrap round to a huge delay.
        slot.delay_frames -= std::min(slot.delay_frames, frames);
        if (!slot.delay_frames) {
            // The delay holds a play back through its paused flag, so running out means clearing
            // it; the next block then includes the channel.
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
        uint64_t next = audio_next_start(s);
        // Ends the block where the nearest delay runs out, so the play starts on its exact frame.
        // A delay of 100 cuts the chunk to 100 frames, and the channel sounds from the next
        // chunk's first frame.
        if (next && next < chunk) chunk = uint32_t(next);
        // A new stamp makes every unit's stored output out of date; without it audio_pull would
        // return the last block again.
        s->stamp++;
        const float *block = audio_pull(s->head, chunk);
        if (out) std::copy(block, block + 2 * chunk, out + size_t(done) * 2);
        if (s->wav) {
            // Sized for the largest chunk. The upper clamp stops at 32767 / 32768 because 1.0
            // would scale to 32768 and overflow 16 bits.
            int16_t pcm[AUDIO_BLOCK_FRAMES * 2];
            for (uint32_t i = 0; i < 2 * chunk; i++)
                pcm[i] = int16_t(std::lrint(std::clamp(block[i], -1.0f, 32767.0f / 32768) * 32768));
            // Counts the bytes really written, four per stereo frame, even if the write falls
            // short.
            s->wav_bytes += fwrite(pcm, 1, size_t(chunk) * 4, s->wav);
        }
        // Runs after the block has been pulled, since stopping a play unlinks units that
        // audio_sum_inputs may be walking.
        audio_finish_ended(s);
        audio_count_down_delays(s, chunk);
        done += chunk;
    }
    s->mixing = false;
    {
        // Changed under the mutex of the waiting side, so a waiter cannot check the count and then
        // miss the notification. It rises once per call, not once per block.
        std::lock_guard<std::mutex> g(s->passes_mutex);
        s->passes++;
    }
    s->pass_done.notify_all();
}
