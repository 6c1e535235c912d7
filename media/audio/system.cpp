// Systems, the unit calls and recording.
#include "media/audio/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// --- System ---

int32_t audio_system_create(audio_system_record **system)
{
    // Only a null out pointer is refused; the system returned has no units or channels and is not
    // mixed until audio_system_init has run.
    if (!system) return AUDIO_ERR_INVALID_PARAM;
    audio_guard guard(audio_lock);
    auto *s = new audio_system_record;
    do {
        // Serial 0 is never handed out: when the counter yields 0, the loop goes round once more
        // and takes the next value.
        s->serial = audio_next_serial++;
    } while (!s->serial);
    audio_live_systems.insert(s);
    *system = s;
    return AUDIO_OK;
}

int32_t audio_system_set_output(audio_system_record *system, int32_t output_type)
{
    // The output type can change only before audio_system_init, which picks the WAV file or the
    // output's thread from it. The value is stored as given, without a range check.
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (system->initialised) return AUDIO_ERR_NOT_READY;
    system->output_type = output_type;
    return AUDIO_OK;
}

int32_t audio_system_set_output_file(audio_system_record *system, const char *path)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (system->initialised) return AUDIO_ERR_NOT_READY;
    // A null path is stored as an empty one, which audio_system_init refuses with AUDIO_ERR_OUTPUT
    // if the output is a WAV file; other outputs ignore the path.
    system->output_path = path ? path : "";
    return AUDIO_OK;
}

int32_t audio_system_init(audio_system_record *system, int32_t max_channels, uint32_t flags)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    audio_system_record *s = system;
    if (s->initialised) return AUDIO_ERR_NOT_READY;
    if (max_channels < 1 || max_channels > AUDIO_MAX_CHANNELS) return AUDIO_ERR_INVALID_PARAM;
    // The file is opened before any unit is made, so a missing path or a failed open leaves the
    // system uninitialised and init can be called again.
    if (s->output_type == AUDIO_OUTPUT_WAV_FILE) {
        if (s->output_path.empty()) return AUDIO_ERR_OUTPUT;
        s->wav = fopen(s->output_path.c_str(), "wb");
        if (!s->wav) return AUDIO_ERR_OUTPUT;
        // Reserves the 44 header bytes with a data size of 0, so that mixed samples follow them;
        // audio_system_release rewrites the header once the size is known.
        audio_wav_header(s->wav, 0);
    }
    // One slot for each channel. This runs once per system, because a second init is refused
    // above.
    s->slots.resize(size_t(max_channels));
    s->head = audio_unit_new(s, AUDIO_DSP_SYSTEM_HEAD);
    s->output_unit = audio_unit_new(s, AUDIO_DSP_OUTPUT);
    s->mixer = audio_unit_new(s, AUDIO_DSP_MIXER);
    s->head->name = "system head";
    s->output_unit->name = "output";
    s->mixer->name = "mixer";
    s->head->active = s->output_unit->active = s->mixer->active = true;
    // The second argument is the input of the first, so sound flows from the mixer through the
    // output unit to the head.
    audio_link(s->head, s->output_unit);
    audio_link(s->output_unit, s->mixer);
    s->initialised = true;
    // Comes last because it may start the null output's thread, which mixes through the units made
    // above. That thread takes audio_lock for each block, so it cannot mix before this call
    // returns.
    audio_outputs_start(s);
    return AUDIO_OK;
}

int32_t audio_system_update(audio_system_record *system)
{
    // Ended plays are moved to this local list under the lock and reported after it is released. A
    // slow callback then does not hold up a thread that wants to mix, and ends queued meanwhile
    // wait for the next update.
    std::vector<audio_pending_end> due;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
        due.swap(system->ended);
        std::vector<audio_sound *> idle;
        // The idle list is emptied before the loop, which then walks a local copy that nothing
        // else can change.
        idle.swap(system->idle);
        for (audio_sound *sound : idle) {
            // The sound leaves the system's list before it is freed; otherwise
            // audio_system_release would delete it a second time.
            system->sounds.erase(std::find(system->sounds.begin(), system->sounds.end(), sound));
            audio_sound_free(system, sound);
        }
    }
    for (const audio_pending_end &e : due) e.fn(e.channel, e.user_data);
    return AUDIO_OK;
}

int32_t audio_system_release(audio_system_record *system)
{
    // Shuts down in three steps: detach the devices under the lock, stop the output threads
    // without it, then take it again to free what they were using.
    pa_device *device, *capture;
    {
        audio_guard guard(audio_lock);
        // A release from inside a mix is refused, since the mix still uses the units and slots
        // that would be deleted here.
        if (!audio_system_ok(system) || system->mixing) return AUDIO_ERR_INVALID_HANDLE;
        device = system->device;
        capture = system->capture;
        system->device = system->capture = nullptr;
        // With no target, audio_capture_push drops the frames that still arrive until the capture
        // device is closed.
        system->record_target = nullptr;
    }
    // Runs without audio_lock: the null thread and the device callbacks take that lock, so joining
    // the thread while holding it could wait for ever.
    audio_outputs_stop(system, device, capture);
    audio_guard guard(audio_lock);
    audio_system_record *s = system;
    if (s->wav) {
        // Writes the final data size over the 0 from init. The size field has 32 bits, so
        // audio_wav_header caps the count at 4294967259 bytes, which leaves room for the 36 it
        // adds.
        audio_wav_header(s->wav, s->wav_bytes);
        fclose(s->wav);
    }
    for (audio_slot &slot : s->slots) slot.cursor.reset(); // they read the sounds
    for (audio_sound *sound : s->sounds) {
        audio_live_sounds.erase(sound);
        delete sound;
    }
    // Covers the head, output and mixer units as well, which audio_dsp_release does not let
    // callers free one by one.
    for (audio_dsp *u : s->units) {
        audio_live_units.erase(u);
        delete u;
    }
    audio_live_systems.erase(s);
    delete s;
    return AUDIO_OK;
}

int32_t audio_system_get_usage(audio_system_record *system, int32_t *sounds, int32_t *channels_playing)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    // Includes idle sounds, which stay in the list until the next audio_system_update frees them.
    // Either out pointer may be null if that count is not wanted.
    if (sounds) *sounds = int32_t(system->sounds.size());
    if (channels_playing) {
        int32_t n = 0;
        for (const audio_slot &slot : system->slots) n += slot.playing ? 1 : 0;
        *channels_playing = n;
    }
    return AUDIO_OK;
}

int32_t audio_system_get_output(audio_system_record *system, int32_t *output_type)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    // Gives the type that was set, even when the device failed to open and the null output runs in
    // its place; audio_system_has_device tells the two apart.
    if (output_type) *output_type = system->output_type;
    return AUDIO_OK;
}

bool audio_system_has_device(audio_system_record *system)
{
    // Also false between init and the first play, as a device output is opened only on demand.
    audio_guard guard(audio_lock);
    return audio_system_ok(system) && system->device != nullptr;
}

int32_t audio_system_get_software_format(audio_system_record *system, int32_t *rate, int32_t *channels)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    // The mix format is fixed at build time, so this answers before init too.
    if (rate) *rate = AUDIO_MIX_RATE;
    if (channels) *channels = AUDIO_MIX_CHANNELS;
    return AUDIO_OK;
}

int32_t audio_system_get_dsp_head(audio_system_record *system, audio_dsp **head)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system) || !head) return AUDIO_ERR_INVALID_HANDLE;
    // The head is made by audio_system_init, so there is nothing to return before it.
    if (!system->initialised) return AUDIO_ERR_NOT_READY;
    *head = system->head;
    return AUDIO_OK;
}

int32_t audio_output_pump(audio_system_record *system, float *out, uint32_t frames)
{
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    // The mixing test catches a call made from within a mix, for instance by a unit's read
    // function, which would start a second mix inside the first.
    if (!system->initialised || system->mixing) return AUDIO_ERR_NOT_READY;
    // The other outputs are mixed by a device or by the null thread; pumping them as well would
    // take blocks out of their stream.
    if (system->output_type != AUDIO_OUTPUT_MANUAL && system->output_type != AUDIO_OUTPUT_WAV_FILE)
        return AUDIO_ERR_UNSUPPORTED;
    audio_mix(system, out, frames);
    return AUDIO_OK;
}

// --- Units ---

namespace
{

// One field of a live sound or unit, read or written under the lock.
template <typename R, typename T>
int32_t audio_field_read(R *record, bool (*live)(R *), T R::*field, T *out)
{
    // The live check and the access share one lock, so the record cannot be deleted between them.
    // On a dead handle the out value is left untouched.
    audio_guard guard(audio_lock);
    if (!live(record) || !out) return AUDIO_ERR_INVALID_HANDLE;
    *out = record->*field;
    return AUDIO_OK;
}

template <typename R, typename T>
int32_t audio_field_write(R *record, bool (*live)(R *), T R::*field, T value)
{
    // T is deduced from both the field and the value, so a value of another type does not compile
    // instead of being converted.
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
    // Mixing runs under the same lock, so the change falls between two blocks and not inside one.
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

int32_t audio_dsp_create(audio_system_record *system, const char *name, audio_dsp_read_fn read,
                         void *user_data, audio_dsp **unit)
{
    // The out pointer is cleared before the system is checked, so a failed call leaves null there
    // and not an old unit.
    audio_guard guard(audio_lock);
    if (!unit) return AUDIO_ERR_INVALID_PARAM;
    *unit = nullptr;
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    if (!system->initialised) return AUDIO_ERR_NOT_READY;
    // The new unit has no links yet; it is heard only once it is played or added as an input with
    // audio_dsp_add_input.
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
    // The type must have a parameter table, whose default values fill the new unit. Types without
    // one are refused.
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
    // Refuses links that would close a loop, which a mix could never finish walking. If B is
    // already an input of A, adding A as an input of B gives AUDIO_ERR_CYCLE.
    if (unit == input || audio_feeds(unit, input)) return AUDIO_ERR_CYCLE;
    audio_link(unit, input);
    return AUDIO_OK;
}

int32_t audio_dsp_release(audio_dsp *unit)
{
    audio_guard guard(audio_lock);
    if (!audio_unit_ok(unit)) return AUDIO_ERR_INVALID_HANDLE;
    audio_system_record *s = unit->system;
    // A unit's read function may run inside a mix that is still walking the graph, so no unit can
    // be deleted then.
    if (s->mixing) return AUDIO_ERR_NOT_READY;
    // Types from AUDIO_DSP_SYSTEM_HEAD upward are not the caller's to free; audio_system_release
    // deletes them with the system.
    if (unit->type >= AUDIO_DSP_SYSTEM_HEAD) return AUDIO_ERR_UNSUPPORTED;
    // A channel that plays the unit ends with it.
    for (audio_slot &slot : s->slots)
        if (slot.playing && slot.played_unit == unit) audio_slot_stop(s, &slot);
    // The links go before the memory does, or neighbouring units would keep a pointer to a deleted
    // one.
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
    // A null other unit means every link of this one.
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
    // The lock is not held between audio_dsp_get_num_inputs and this call, so the index is checked
    // again here and a list that shrank meanwhile gives an error.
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
    // Written as a negated range so that NaN fails too: both comparisons are false for it, and the
    // negation refuses it. The two limits themselves are accepted.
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

// --- Recording ---

int32_t audio_record_start(audio_system_record *system, audio_sound *sound, bool loop)
{
    int32_t rate, channels;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system) || !audio_sound_ok(sound) || sound->system != system)
            return AUDIO_ERR_INVALID_HANDLE;
        // The target must be a user sound held in memory, because audio_record_push writes
        // straight into its samples; a stream is refused.
        if (!(sound->mode & AUDIO_MODE_USER) || sound->stream) return AUDIO_ERR_UNSUPPORTED;
        // Replaces any earlier target and starts again at its first frame.
        system->record_target = sound;
        system->record_loop = loop;
        system->record_pos = 0;
        // Without an open sound device no capture device is opened either; frames then come from
        // calls to audio_record_push.
        if (!system->device || system->capture) return AUDIO_OK;
        // Copied while the lock is held, as the sound may be released once it is let go.
        rate = sound->rate;
        channels = sound->channels;
    }
    pa_device *capture = audio_capture_open(system, rate, channels);
    if (!capture) return AUDIO_OK; // no capture device: recording stays silent
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    system->capture = capture;
    pa_start(capture);
    return AUDIO_OK;
}

int32_t audio_record_stop(audio_system_record *system)
{
    pa_device *capture;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
        system->record_target = nullptr;
        // The capture device is detached under the lock but closed after it, because its callback
        // takes audio_lock too.
        capture = system->capture;
        system->capture = nullptr;
    }
    pa_close(capture);
    return AUDIO_OK;
}

int32_t audio_record_push(audio_system_record *system, const int16_t *frames, uint32_t frame_count)
{
    // audio_capture_push calls this with audio_lock already held, so the lock must allow its owner
    // to take it again.
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    audio_sound *t = system->record_target;
    // No target is not an error: a device may deliver frames after a recording has filled its
    // sound or been stopped.
    if (!t || !frame_count) return AUDIO_OK;
    if (!frames) return AUDIO_ERR_INVALID_PARAM;
    size_t channels = size_t(t->channels);
    for (uint32_t i = 0; i < frame_count; i++) {
        // The end is tested before a write, not after. With a sound of 4 frames and a push of 6, a
        // loop puts the last two over frames 0 and 1 and leaves the position at 2; without a loop
        // they are dropped and the target is cleared.
        if (system->record_pos >= t->frames) {
            if (!system->record_loop) {
                system->record_target = nullptr;
                break;
            }
            system->record_pos = 0;
        }
        // Scales 16-bit samples to floats from -1 up to just under 1: -32768 becomes -1 and 16384
        // becomes 0.5. The input must be interleaved with the target's channel count.
        for (size_t c = 0; c < channels; c++)
            t->samples[size_t(system->record_pos) * channels + c] = float(frames[i * channels + c]) / 32768;
        system->record_pos++;
    }
    return AUDIO_OK;
}
