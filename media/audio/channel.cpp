// Plays on channels: finding a slot, starting a play, and the channel calls.
#include "media/audio/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <fftw3.h>

#include <type_traits>

// A slot for a new play of the given priority: a free one, else the least
// important busy one that is not more important than the new play.
int32_t audio_find_slot(audio_system_record *s, int32_t index, audio_channel **channel, int32_t priority)
{
    // Reuse takes back the caller's own slot whatever its priority. A handle that no longer names
    // a live play, or names one in another system, falls through to the ordinary search.
    if (index == AUDIO_CHANNEL_REUSE && channel && *channel) {
        audio_system_record *owner = nullptr;
        audio_slot *slot = audio_slot_of(*channel, &owner);
        if (slot && owner == s) {
            audio_slot_stop(s, slot);
            return int32_t(slot - s->slots.data());
        }
    }
    // A larger number means less important. For a new play of priority 128 and busy slots of 100,
    // 128 and 200, the first is out of reach, the second becomes the victim, then the third
    // replaces it. Among equals the first slot found is kept.
    int32_t victim = -1;
    for (size_t i = 0; i < s->slots.size(); i++) {
        if (!s->slots[i].playing) return int32_t(i);
        if (s->slots[i].priority >= priority &&
            (victim < 0 || s->slots[i].priority > s->slots[size_t(victim)].priority))
            victim = int32_t(i);
    }
    // Nothing is stopped until the scan has shown that no slot is free. The result stays -1 when
    // every slot is more important than the new play.
    if (victim >= 0) audio_slot_stop(s, &s->slots[size_t(victim)]);
    return victim;
}

// Runs under the lock, with either a sound or a unit; the unit is used only when the sound is
// null. Each error return comes before the slot is changed and before *channel is written.
int32_t audio_start_play(audio_system_record *s, int32_t index, audio_sound *sound, audio_dsp *unit,
                         bool paused, audio_channel **channel)
{
    if (!s->initialised || s->mixing) return AUDIO_ERR_NOT_READY;
    // A play of a file stream reads the file with a decoder of its own.
    std::unique_ptr<audio_file_cursor> cursor;
    if (sound && audio_is_file_stream(sound)) {
        // Opened before the search for a slot, because the search may stop another play: a file
        // that cannot be decoded then costs nobody a slot.
        cursor = audio_cursor_open(sound);
        if (!cursor) return AUDIO_ERR_FILE;
    }
    if (index != AUDIO_CHANNEL_FREE && index != AUDIO_CHANNEL_REUSE) return AUDIO_ERR_INVALID_PARAM;
    int32_t priority = sound ? sound->default_priority : AUDIO_DEFAULT_PRIORITY;
    int32_t found = audio_find_slot(s, index, channel, priority);
    if (found < 0) return AUDIO_ERR_NO_CHANNEL;
    audio_slot *slot = &s->slots[size_t(found)];
    // The head and the source are built only for a slot that has none, so later plays in the slot
    // can use the same pair.
    if (!slot->head) {
        slot->head = audio_unit_new(s, AUDIO_DSP_CHANNEL_HEAD);
        // The slot number also marks the unit as the slot's own, which makes audio_play_refusal
        // turn it down as a unit to play.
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
    // The slot's former play may have left user data and an end callback; they must not carry over
    // to this one.
    slot->user_data = nullptr;
    slot->end_fn = nullptr;
    slot->position = 0;
    slot->fifo_base = 0;
    slot->stream_origin = 0;
    // Two samples a frame, all zero, so wave data and spectrum read silence for the time before
    // this play began.
    slot->history.assign(size_t(AUDIO_HISTORY_FRAMES) * 2, 0.0f);
    slot->history_pos = 0;
    if (sound) {
        // The slot owns the decoder from here on. For a sound held in memory or a user stream the
        // cursor is null.
        slot->cursor = std::move(cursor);
        // audio_sound_release_when_idle frees a sound at once only while this count is zero, so it
        // has to cover every play that uses the sound.
        sound->plays++;
        // The defaults are copied into the slot, so changing them on the sound later leaves the
        // fields of this play as they are.
        slot->volume = sound->default_volume;
        slot->pan = sound->default_pan;
        slot->frequency = sound->default_frequency;
        slot->priority = sound->default_priority;
        slot->loop_count = sound->loop_count;
        audio_link(slot->head, slot->source);
    } else {
        // A unit has no defaults of its own: it starts at full volume, in the centre, at the mix
        // rate and without looping.
        slot->volume = 1;
        slot->pan = 0;
        slot->frequency = float(AUDIO_MIX_RATE);
        slot->priority = AUDIO_DEFAULT_PRIORITY;
        slot->loop_count = 0;
        unit->active = true;
        audio_link(slot->head, unit);
    }
    // This completes the chain: the source or the played unit is linked to the head, and the head
    // to the mixer.
    audio_link(s->mixer, slot->head);
    if (channel) *channel = audio_channel_handle(s, size_t(found));
    return AUDIO_OK;
}

// --- Channels ---

namespace
{

// What refuses a play of a sound or of a unit, before any slot is taken:
// AUDIO_OK when it may go on. Under the lock.
int32_t audio_play_refusal(audio_system_record *system, int32_t index, audio_sound *sound, audio_dsp *unit)
{
    if (!audio_system_ok(system) || (!sound && !unit)) return AUDIO_ERR_INVALID_HANDLE;
    if (sound) {
        // The sound is checked before its system field is read, since the pointer may belong to a
        // sound already released.
        if (!audio_sound_ok(sound) || sound->system != system) return AUDIO_ERR_INVALID_HANDLE;
        if (sound->mode & AUDIO_MODE_OPEN_ONLY) return AUDIO_ERR_UNSUPPORTED;
    } else {
        if (!audio_unit_ok(unit) || unit->system != system) return AUDIO_ERR_INVALID_HANDLE;
        // These units already have a place in the graph, as part of a slot or of the system
        // itself, so they cannot be played as a source.
        if (unit->slot >= 0 || unit == system->head || unit == system->output_unit || unit == system->mixer)
            return AUDIO_ERR_UNSUPPORTED;
    }
    if (!system->initialised || system->mixing) return AUDIO_ERR_NOT_READY;
    if (index != AUDIO_CHANNEL_FREE && index != AUDIO_CHANNEL_REUSE) return AUDIO_ERR_INVALID_PARAM;
    return AUDIO_OK;
}

// A play that will not be refused opens the device output first, without
// the lock (see audio_outputs_demand), then plays under it.
int32_t audio_play(audio_system_record *system, int32_t index, audio_sound *sound, audio_dsp *unit,
                   bool paused, audio_channel **channel)
{
    {
        audio_guard guard(audio_lock);
        int32_t refused = audio_play_refusal(system, index, sound, unit);
        if (refused != AUDIO_OK) return refused;
    }
    audio_outputs_demand(system);
    audio_guard guard(audio_lock);
    // The lock was let go while the output opened, so another thread may have released the sound,
    // the unit or the system. The first answer no longer counts.
    int32_t refused = audio_play_refusal(system, index, sound, unit);
    if (refused != AUDIO_OK) return refused;
    // A local copy carries the old handle in for reuse and the new one out, and lets the caller
    // pass no channel at all.
    audio_channel *found = channel ? *channel : nullptr;
    int32_t r = audio_start_play(system, index, sound, unit, paused, &found);
    // A play that fails at this point clears the caller's handle, while the refusals above leave
    // it as it was.
    if (channel) *channel = r == AUDIO_OK ? found : nullptr;
    return r;
}

} // namespace

int32_t audio_play_sound(audio_system_record *system, int32_t index, audio_sound *sound, bool paused,
                         audio_channel **channel)
{
    return audio_play(system, index, sound, nullptr, paused, channel);
}

int32_t audio_play_dsp(audio_system_record *system, int32_t index, audio_dsp *unit, bool paused,
                       audio_channel **channel)
{
    return audio_play(system, index, nullptr, unit, paused, channel);
}

// The body of every channel call: the lock, the slot of a live play, or
// AUDIO_ERR_INVALID_HANDLE.
#define AUDIO_CHANNEL_BODY(channel, system, slot)                                                            \
    audio_guard guard(audio_lock);                                                                           \
    audio_system_record *system = nullptr;                                                                   \
    audio_slot *slot = audio_slot_of(channel, &system);                                                      \
    if (!slot) return AUDIO_ERR_INVALID_HANDLE

namespace
{

// One field of a live play, read or written under the lock.
template <typename T>
int32_t audio_channel_read(audio_channel *channel, T audio_slot::*field, T *out)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    // With a null out the call still tells whether the play is live.
    if (out) *out = slot->*field;
    return AUDIO_OK;
}

// Numbers are refused when NaN (or outside low..high with `strict`), else clamped.
template <typename T>
int32_t audio_channel_write(audio_channel *channel, T audio_slot::*field, T value, T low, T high, bool strict)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if constexpr (std::is_floating_point_v<T>) {
        // Infinity is refused along with NaN. A NaN would slip through the range test and the
        // clamp, since every comparison with it is false.
        if (!std::isfinite(value)) return AUDIO_ERR_INVALID_PARAM;
    }
    // A volume of 1.5 is not strict and becomes 1.0; a priority above AUDIO_MAX_PRIORITY is strict
    // and leaves the field unchanged.
    if (strict && (value < low || value > high)) return AUDIO_ERR_INVALID_PARAM;
    slot->*field = std::clamp(value, low, high);
    return AUDIO_OK;
}

// The form for pointers and callbacks, which have no range to check.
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
// Sounds themselves are limited to AUDIO_MAX_FREQUENCY, so one at the highest rate can still be
// sped up four times. Zero is accepted.
int32_t audio_channel_set_frequency(audio_channel *channel, float frequency)
{
    return audio_channel_write(channel, &audio_slot::frequency, frequency, 0.0f,
                               float(AUDIO_MAX_FREQUENCY) * 4, false);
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
// -1 loops without end and 0 does not loop, as audio_sound_add sets them from the mode.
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
// Holds for this play only: audio_start_play clears the callback when the slot is taken again.
int32_t audio_channel_set_end_callback(audio_channel *channel, audio_channel_end_fn callback)
{
    return audio_channel_write(channel, &audio_slot::end_fn, callback);
}
int32_t audio_channel_get_dsp_head(audio_channel *channel, audio_dsp **head)
{
    return audio_channel_read(channel, &audio_slot::head, head);
}
// Gives null when the channel plays a unit instead of a sound.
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
    // Pausing and resuming both cancel a pending delayed start. The system's `delayed` counts the
    // slots with a delay, so the two must change together.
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
    // This takes the lock again on the same thread, so it relies on a lock that allows nesting.
    if (!ms) return audio_channel_set_paused(channel, false);
    // Counted only when the slot had no delay yet; a second call just replaces the wait.
    if (!slot->delay_frames) s->delayed++;
    // At a mix rate of 48000, 250 ms would be 12000 frames. The product is taken in 64 bits
    // because a large ms would overflow 32.
    slot->delay_frames = uint64_t(ms) * AUDIO_MIX_RATE / 1000;
    // Zero stands for no delay, so a pending start needs at least one frame.
    if (!slot->delay_frames) slot->delay_frames = 1;
    // The play reads as paused while it waits; a nonzero delay_frames is what tells it from one
    // paused for good.
    slot->paused = true;
    return AUDIO_OK;
}

int32_t audio_channel_set_position(audio_channel *channel, uint32_t ms)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    if (!slot->sound) return AUDIO_ERR_UNSUPPORTED;
    audio_sound *sound = slot->sound;
    // Rounded up, so the position reads back as the milliseconds written.
    uint64_t frame = (uint64_t(ms) * uint64_t(sound->rate) + 999) / 1000;
    // A frame count of zero means the length is unknown, and then no upper limit applies. As for
    // the rounding, 1 ms at 44100 Hz becomes frame 45, which reads back as 1 ms, where frame 44
    // would read back as 0.
    if (sound->frames && frame >= sound->frames && !(sound->stream && frame == 0))
        return AUDIO_ERR_INVALID_PARAM;
    if (sound->stream) {
        // A file stream decodes on from the new place.
        if (slot->cursor && sf_seek(slot->cursor->decoder, sf_count_t(frame), SEEK_SET) < 0)
            return AUDIO_ERR_INVALID_PARAM;
        // Frames decoded ahead belong to the old place and are dropped. The position then counts
        // from zero again, with stream_origin holding where that zero lies. A failed seek returns
        // before any of this changes.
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
    // A play of a unit has no position and reports 0.
    if (!slot->sound) return AUDIO_OK;
    double frame = slot->position;
    // A stream at 44100 Hz moved to frame 44100 and played 441 frames further stands at 44541,
    // which is 1010 ms. The result is capped because converting a double too large for uint32_t is
    // undefined.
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
    // Copies the newest frames, oldest first, from a ring whose oldest frame is at history_pos. In
    // a ring of 8 with history_pos 2, a count of 3 reads frames 7, 0 and 1. Adding the ring size
    // before taking off the count keeps the unsigned sum from going below zero.
    for (int32_t i = 0; i < count; i++) {
        uint32_t at = (slot->history_pos + uint32_t(AUDIO_HISTORY_FRAMES - count + i)) % AUDIO_HISTORY_FRAMES;
        out[i] = slot->history[size_t(at) * 2 + size_t(channel_offset)];
    }
    return AUDIO_OK;
}

int32_t audio_channel_get_spectrum(audio_channel *channel, float *out, int32_t count, int32_t channel_offset,
                                   int32_t window)
{
    AUDIO_CHANNEL_BODY(channel, s, slot);
    // A power of two shares no bit with the number below it, so the & test leaves 64, 128 and so
    // on up to 8192.
    if (!out || count < 64 || count > 8192 || (count & (count - 1)) || channel_offset < 0 ||
        channel_offset >= AUDIO_MIX_CHANNELS || window < AUDIO_WINDOW_RECT || window > AUDIO_WINDOW_BLACKMAN)
        return AUDIO_ERR_INVALID_PARAM;
    // A real transform of n samples gives n / 2 + 1 bins, so a count of 1024 takes 2048 samples
    // and the last of the 1025 bins is not returned. The largest count needs a history of 16384
    // frames.
    size_t n = size_t(count) * 2;
    double *x = static_cast<double *>(fftw_malloc(sizeof(double) * n));
    auto *spectrum = static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
    // Planning is not thread-safe in FFTW; every call here holds the engine lock.
    fftw_plan plan = x && spectrum ? fftw_plan_dft_r2c_1d(int(n), x, spectrum, FFTW_ESTIMATE) : nullptr;
    // Reached when either buffer or the plan could not be made; freeing a null buffer does
    // nothing.
    if (!plan) {
        fftw_free(x);
        fftw_free(spectrum);
        return AUDIO_ERR_MEMORY;
    }
    double weight = 0;
    for (size_t i = 0; i < n; i++) {
        // t runs from 0 at the oldest sample to 1 at the newest, so the windows span the samples
        // exactly.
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
        weight += w;
    }
    fftw_execute(plan);
    // Dividing by half the window's sum makes levels comparable between windows. With no window
    // and n of 2048, a full-scale sine centred on a bin has magnitude 1024, and 1024 * 2 / 2048
    // gives 1.
    for (int32_t i = 0; i < count; i++)
        out[i] = float(std::hypot(spectrum[i][0], spectrum[i][1]) * 2 / weight);
    // Destroying a plan needs the lock just as making one does; in FFTW only executing is
    // thread-safe.
    fftw_destroy_plan(plan);
    fftw_free(x);
    fftw_free(spectrum);
    return AUDIO_OK;
}
