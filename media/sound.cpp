// The sound class over the audio engine.
#include "media/sound.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "imaging/image_source.h"
#include "media/audio_resource.h"
#include "media/audio_writer.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>

// Plays script sound objects through one shared engine system and lends the same engine to image
// sources that draw waves. Setting the filename opens a stream. Playing it starts a paused
// channel, applies the object's settings and lets it run. The other setters and methods act on the
// stored sound and channel handles, which are null when there is nothing to act on, so each call
// tests them first. Registration has to come before any file is opened, because it creates the
// engine; without an engine, objects still exist but stay silent.
int32_t audio_output_type;
audio_system_record *audio_system;

sound_file_writer sound_write_file = audio_write_file;

static const int32_t SOUND_CHANNELS = 1000;
// Sound files are found through the resource layer and streamed: decoded
// on the audio side as they play.
static const uint32_t SOUND_STREAM_MODE = AUDIO_MODE_UTF16_NAME | 0xCA;
static const uint32_t SOUND_READ_MODE = SOUND_STREAM_MODE | AUDIO_MODE_OPEN_ONLY; // the same, to read data

// Callers test the result for null, so a script call on an unsuitable object does nothing or
// answers 0.
static sound_object *sound_of(object_header *o)
{
    return object_as<sound_object>(o, SOUND_TYPE_ID);
}

// priority x 256, truncated, within 0..256 (NaN reads as 0).
static int32_t sound_engine_priority(float priority)
{
    // The range is tested while the value is still a float, because converting an out-of-range
    // float or NaN to an integer is undefined. For example 0.5 gives 128, 0.999 gives 255 (from
    // 255.74) and 2 gives 256.
    float p = priority * 256;
    if (!(p > 0)) return 0;
    if (p >= 256) return 256;
    return int32_t(p);
}

// Stops the channel before releasing the sound it plays, then clears both handles, so a second
// call does nothing.
static void sound_forget(sound_object *s)
{
    if (s->channel) audio_channel_stop(s->channel);
    s->channel = nullptr;
    if (s->sound) audio_sound_release(s->sound);
    s->sound = nullptr;
}

// Expects the object to hold no sound, since the handle is overwritten without a release: the
// filename setter calls sound_forget first and the clone hook clears the field. On failure the
// handle stays null, and play then does nothing.
static void sound_open(sound_object *s)
{
    if (!s->filename || wstring_is_empty(s->filename) || !audio_system) return;
    audio_sound *sound = nullptr;
    if (audio_resource_open(audio_system, wstring_chars(s->filename), SOUND_STREAM_MODE, &sound) != AUDIO_OK)
        return;
    s->sound = sound;
    // Ties the sound to its object; sound_destroyed must clear this link before the object goes
    // away.
    audio_sound_set_user_data(sound, s);
    audio_sound_set_loop_count(sound, s->looping ? -1 : 0);
}

// --- Setters ---

static void sound_set_filename(object_header *o)
{
    sound_object *s = sound_of(o);
    if (!s) return;
    sound_forget(s);
    sound_open(s);
}

// The channel covers the playback already running, the sound covers later plays, so both are
// changed.
static void sound_set_looping(object_header *o)
{
    sound_object *s = sound_of(o);
    if (!s) return;
    int32_t count = s->looping ? -1 : 0;
    if (s->channel) audio_channel_set_loop_count(s->channel, count);
    if (s->sound) audio_sound_set_loop_count(s->sound, count);
}

// Touches only the current channel. Without one the value waits in the object, and the next play
// writes it into the sound's defaults.
static void sound_set_pan(object_header *o)
{
    sound_object *s = sound_of(o);
    if (!s) return;
    if (s->channel) audio_channel_set_pan(s->channel, s->pan);
}

static void sound_set_volume(object_header *o)
{
    sound_object *s = sound_of(o);
    if (!s) return;
    if (s->channel) audio_channel_set_volume(s->channel, s->volume);
}

static void sound_set_priority(object_header *o)
{
    sound_object *s = sound_of(o);
    if (!s) return;
    int32_t p = sound_engine_priority(s->priority);
    if (s->channel) audio_channel_set_priority(s->channel, p);
    // The defaults can only be written as a group, so the other three are read first and put back
    // unchanged beside the new priority.
    float frequency, volume, pan;
    if (s->sound && audio_sound_get_defaults(s->sound, &frequency, &volume, &pan, nullptr) == AUDIO_OK)
        audio_sound_set_defaults(s->sound, frequency, volume, pan, p);
}

// Works from the sound's default frequency, not the channel's current one, so repeated changes do
// not multiply up: with a default of 44100, tempo 2 and then 1.5 gives 66150. The default itself
// is never scaled.
static void sound_set_tempo(object_header *o)
{
    sound_object *s = sound_of(o);
    if (!s) return;
    float frequency;
    if (s->channel && s->sound &&
        audio_sound_get_defaults(s->sound, &frequency, nullptr, nullptr, nullptr) == AUDIO_OK)
        audio_channel_set_frequency(s->channel, frequency * s->tempo);
}

// --- Methods ---

static void sound_native_length()
{
    sound_object *s = sound_of(vm_pop_object());
    // Stays 0 when no sound is open; a result is pushed in any case, as the method is registered
    // with one.
    uint32_t ms = 0;
    if (s && s->sound) audio_sound_get_length(s->sound, &ms, AUDIO_UNIT_MS);
    vm_push_real32(float(ms));
}

static void sound_play(sound_object *s)
{
    if (!s || !s->sound) return;
    int32_t p = sound_engine_priority(s->priority);
    float frequency = 0;
    audio_sound_get_defaults(s->sound, &frequency, nullptr, nullptr, nullptr);
    // Volume, pan and priority go into the defaults before the channel is made, so it starts with
    // them. The frequency is put back as read; tempo is applied to the channel alone.
    audio_sound_set_defaults(s->sound, frequency, s->volume, s->pan, p);
    audio_channel *channel = nullptr;
    // Started paused (the true argument), so that tempo and delay are in place before anything is
    // heard.
    if (audio_play_sound(audio_system, AUDIO_CHANNEL_FREE, s->sound, true, &channel) != AUDIO_OK) {
        s->channel = nullptr;
        return;
    }
    s->channel = channel;
    audio_channel_set_frequency(channel, frequency * s->tempo);
    // The engine counts the delay down in mixed output, so nothing outlives
    // the object waiting to unpause it.
    if (s->delay)
        audio_channel_start_after(channel, s->delay);
    else
        audio_channel_set_paused(channel, false);
}

static void sound_native_play()
{
    sound_play(sound_of(vm_pop_object()));
}

static void sound_native_pause()
{
    sound_object *s = sound_of(vm_pop_object());
    if (s && s->channel) audio_channel_set_paused(s->channel, true);
}

static void sound_native_unpause()
{
    sound_object *s = sound_of(vm_pop_object());
    if (s && s->channel) audio_channel_set_paused(s->channel, false);
}

static void sound_native_stop()
{
    sound_object *s = sound_of(vm_pop_object());
    if (!s) return;
    if (s->channel) audio_channel_stop(s->channel);
    // With the handle cleared, tell answers 0 and seek and the channel setters do nothing, while
    // the open sound can be played again.
    s->channel = nullptr;
}

static void sound_native_tell()
{
    sound_object *s = sound_of(vm_pop_object());
    uint32_t ms = 0;
    if (s && s->channel) audio_channel_get_position(s->channel, &ms);
    vm_push_real32(float(ms));
}

static void sound_native_seek()
{
    // Arguments come off the stack last first: the time, then the object.
    float ms = vm_pop_real32();
    sound_object *s = sound_of(vm_pop_object());
    // Negative and NaN times seek to the start; times beyond 32 bits are past any end.
    if (!s || !s->channel || ms >= 4294967296.0f) return;
    // NaN passes the range test above, since its comparisons are false, and fails this one too, so
    // it becomes 0. Fractions are cut: 1500.7 seeks to 1500.
    audio_channel_set_position(s->channel, ms > 0 ? uint32_t(ms) : 0);
}

// Reads from a second handle of its own, opened for reading and released at the end, so the
// object's playing stream is not disturbed.
static void sound_save_as(sound_object *s, const wstring *name, float quality)
{
    if (!s || !s->filename || !audio_system) return;
    // Clamps to 0..1, with NaN falling through both tests to 0.
    quality = quality > 1 ? 1 : quality > 0 ? quality : 0;
    audio_sound *copy = nullptr;
    if (audio_resource_open(audio_system, wstring_chars(s->filename), SOUND_READ_MODE, &copy) != AUDIO_OK)
        return;
    int32_t channels = 0, bits = 0;
    float frequency = 0;
    uint32_t samples = 0, got = 0;
    audio_sound_get_format(copy, &channels, &bits);
    audio_sound_get_defaults(copy, &frequency, nullptr, nullptr, nullptr);
    audio_sound_get_length(copy, &samples, AUDIO_UNIT_PCM);
    // Computed in 64 bits so the product does not wrap before the limit check below. Two channels
    // of 16 bits with 44100 samples give 176400 bytes.
    uint64_t bytes = uint64_t(channels) * uint64_t(bits) * samples / 8;
    // The read call takes a 32-bit byte count, so longer sounds get no buffer.
    void *data = bytes && bytes <= 0xFFFFFFFFu ? malloc(size_t(bytes)) : nullptr;
    if (data) audio_sound_read_data(copy, data, uint32_t(bytes), &got);
    // Passes the count actually read, which may be less than the buffer holds.
    if (sound_write_file)
        sound_write_file(wstring_chars(name), channels, bits, frequency, data, got, quality);
    free(data);
    audio_sound_release(copy);
}

static void sound_native_save_as()
{
    float quality = vm_pop_real32();
    vm_string_arg name = vm_pop_string();
    sound_save_as(sound_of(vm_pop_object()), name, quality);
}

// --- Object life ---

// A destroyed object's sound plays on to its end, no longer naming the
// object, and is freed then (at once when it is not playing).
static void sound_destroyed(object_header *o)
{
    sound_object *s = object_base_type(o) == SOUND_TYPE_ID ? sound_of(o) : nullptr;
    if (!s) return;
    if (s->sound) {
        // Unlinks the object first, because the sound may outlive it until playback ends.
        audio_sound_set_user_data(s->sound, nullptr);
        audio_sound_release_when_idle(s->sound);
    }
    s->sound = nullptr;
    s->channel = nullptr;
}

// A copy opens its own sound: sharing the original's handles would let one
// object release the sound the other still plays.
static void sound_cloned(object_header *, object_header *copy)
{
    sound_object *s = sound_of(copy);
    if (!s) return;
    // The copied handles still belong to the original, so they are dropped without being stopped
    // or released.
    s->sound = nullptr;
    s->channel = nullptr;
    sound_open(s);
}

void sound_system_update()
{
    if (audio_system) audio_system_update(audio_system);
}

void sound_system_release()
{
    if (audio_system) audio_system_release(audio_system);
    audio_system = nullptr;
}

// The wave drawing of image sources reads sound files through the engine.
static bool sound_wave_ready()
{
    return audio_system != nullptr;
}

static void *sound_wave_open(const char16_t *name)
{
    audio_sound *sound = nullptr;
    if (!audio_system || audio_resource_open(audio_system, name, SOUND_READ_MODE, &sound) != AUDIO_OK)
        return nullptr;
    return sound;
}

static void sound_wave_close(void *sound)
{
    audio_sound_release(static_cast<audio_sound *>(sound));
}

// Stops at the first query that fails, so on false some of the outputs may already be filled; use
// them only on true.
static bool sound_wave_describe(void *sound, uint32_t *ms, uint32_t *frames, uint32_t *bytes,
                                int32_t *channels, int32_t *bits)
{
    auto *s = static_cast<audio_sound *>(sound);
    return audio_sound_get_length(s, ms, AUDIO_UNIT_MS) == AUDIO_OK &&
           audio_sound_get_length(s, frames, AUDIO_UNIT_PCM) == AUDIO_OK &&
           audio_sound_get_length(s, bytes, AUDIO_UNIT_PCM_BYTES) == AUDIO_OK &&
           audio_sound_get_format(s, channels, bits) == AUDIO_OK;
}

static uint32_t sound_wave_read(void *sound, uint32_t first, void *out, uint32_t bytes)
{
    auto *s = static_cast<audio_sound *>(sound);
    uint32_t got = 0;
    // A failed seek leaves the count at 0, so the caller sees an empty read.
    if (audio_sound_seek_data(s, first) == AUDIO_OK) audio_sound_read_data(s, out, bytes, &got);
    return got;
}

static const image_source_wave_reader sound_wave_reader = {
    sound_wave_ready, sound_wave_open, sound_wave_close, sound_wave_describe, sound_wave_read};

void register_sound_classes()
{
    image_source_set_wave_reader(&sound_wave_reader);
    // An existing system is kept when this runs again. The output type is handed over before
    // initialisation, and a system that fails to initialise is released and nulled, so the null
    // tests elsewhere cover that case too.
    if (!audio_system && audio_system_create(&audio_system) == AUDIO_OK) {
        audio_system_set_output(audio_system, audio_output_type);
        if (audio_system_init(audio_system, SOUND_CHANNELS, 0) != AUDIO_OK) {
            audio_system_release(audio_system);
            audio_system = nullptr;
        }
    }
    const int32_t S = SOUND_TYPE_ID;
    register_class(S, int32_t(sizeof(sound_object)), atom_intern_name("sound"), nullptr);
    set_parent_class(S, TYPE_OBJECT);
    object_add_destroy_hook_for(SOUND_TYPE_ID, sound_destroyed);
    object_add_clone_hook(S, sound_cloned);
    // Properties registered with a null setter are only stored. A new delay therefore takes effect
    // at the next play, not on a channel already waiting.
    register_property("bpm", S, int32_t(offsetof(sound_object, bpm)), TYPE_REAL32, nullptr, 0.0);
    register_property("channels", S, int32_t(offsetof(sound_object, channels)), TYPE_UINT32, nullptr, 0);
    register_property("filename", S, int32_t(offsetof(sound_object, filename)), TYPE_STRING,
                      sound_set_filename, nullptr);
    register_property("looping", S, int32_t(offsetof(sound_object, looping)), TYPE_BOOL, sound_set_looping,
                      0);
    register_property("pan", S, int32_t(offsetof(sound_object, pan)), TYPE_REAL32, sound_set_pan, 0.0);
    register_property("pitch", S, int32_t(offsetof(sound_object, pitch)), TYPE_REAL32, nullptr, 1.0);
    register_property("priority", S, int32_t(offsetof(sound_object, priority)), TYPE_REAL32,
                      sound_set_priority, 0.5);
    register_property("tempo", S, int32_t(offsetof(sound_object, tempo)), TYPE_REAL32, sound_set_tempo, 1.0);
    register_property("volume", S, int32_t(offsetof(sound_object, volume)), TYPE_REAL32, sound_set_volume,
                      1.0);
    register_property("delay", S, int32_t(offsetof(sound_object, delay)), TYPE_UINT32, nullptr, 0);
    // After the function come the number of results and their types, then the number of arguments
    // and their types, with the object counted first. Each native function must pop and push
    // exactly what is declared here.
    register_method("length", sound_native_length, 1, TYPE_REAL32, 1, S);
    register_method("play", sound_native_play, 0, 1, S);
    register_method("pause", sound_native_pause, 0, 1, S);
    register_method("stop", sound_native_stop, 0, 1, S);
    register_method("unpause", sound_native_unpause, 0, 1, S);
    register_method("tell", sound_native_tell, 1, TYPE_REAL32, 1, S);
    register_method("seek", sound_native_seek, 0, 2, S, TYPE_REAL32);
    register_method("save_as", sound_native_save_as, 0, 3, S, TYPE_STRING, TYPE_REAL32);
}
