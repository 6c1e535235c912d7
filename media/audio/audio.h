// Audio engine: one system with a float mixer, sounds decoded by libsndfile
// (or made by the caller: record targets and streams fed by a PCM callback),
// channels that play a sound or a unit, and a graph of DSP units pulled once
// per mix block. Output goes to an SDL2 audio device, to nothing (the null
// output mixes in real time and throws the result away), to a WAV file, or
// to the caller (manual output: nothing mixes until audio_output_pump).
//
// The graph: the system head has the output unit as input 0, whose input 0
// is the mixer unit; every playing channel's head is an input of the mixer;
// a channel's head has its source unit (the sound reader, or the unit that
// audio_play_dsp plays) as input 0. Graph changes take effect at the next
// mix block. Every unit mixes the output channel count (2) at the mixer rate.
//
// Every call takes the engine lock, so any thread may call; the mixer holds
// it while it mixes, and custom unit and PCM callbacks run inside the mix on
// the mixing thread. Channel end callbacks run inside audio_system_update on
// the caller's thread, outside the lock. Calls answer AUDIO_OK or an error.
//
// A channel handle is a value, not a pointer into memory: it names one play
// of one slot, and every call on a channel that has stopped (or whose slot
// has been reused) answers AUDIO_ERR_INVALID_HANDLE and changes nothing.
#pragma once
#include <cstddef>
#include <cstdint>

struct audio_system_record;
struct audio_sound;
struct audio_channel;
struct audio_dsp;

enum : int32_t {
    AUDIO_OK = 0,
    AUDIO_ERR_INVALID_HANDLE = 1, // null or stale handle, or a released system
    AUDIO_ERR_INVALID_PARAM = 2,  // argument out of range, or NaN
    AUDIO_ERR_FILE = 3,           // the file cannot be opened or decoded
    AUDIO_ERR_FORMAT = 4,         // sample format not supported
    AUDIO_ERR_NO_CHANNEL = 5,     // every channel busy with a more important play
    AUDIO_ERR_NOT_READY = 6,      // the system is not initialised (or already is)
    AUDIO_ERR_MEMORY = 7,
    AUDIO_ERR_OUTPUT = 8,      // the output cannot be opened
    AUDIO_ERR_UNSUPPORTED = 9, // the operation does not apply to this sound or unit
    AUDIO_ERR_CYCLE = 10,      // the connection would close a loop in the unit graph
};

// Output types. Automatic, and the codes 6, 7 and 10 that name device
// outputs, open the SDL2 audio device and fall back to the null output when
// none opens.
enum : int32_t {
    AUDIO_OUTPUT_AUTO = 0,
    AUDIO_OUTPUT_NOSOUND = 2,
    AUDIO_OUTPUT_WAV_FILE = 32, // mixes on audio_output_pump, 16-bit PCM into a file
    AUDIO_OUTPUT_MANUAL = 33,   // mixes on audio_output_pump only
};

// Mode word bits of audio_sound_create.
enum : uint32_t {
    AUDIO_MODE_LOOP_OFF = 0x1,
    AUDIO_MODE_LOOP = 0x2, // loops endlessly until a loop count is set
    AUDIO_MODE_2D = 0x8,
    AUDIO_MODE_SOFTWARE = 0x40,
    AUDIO_MODE_STREAM = 0x80,
    AUDIO_MODE_USER = 0x400,       // made by the caller from audio_sound_info
    AUDIO_MODE_OPEN_ONLY = 0x2000, // opened to read data only
    AUDIO_MODE_UTF16_NAME = 0x1000000,
};

// Sample formats of audio_sound_info.
enum : int32_t {
    AUDIO_FORMAT_PCM8 = 1,
    AUDIO_FORMAT_PCM16 = 2,
};

// Units of audio_sound_get_length.
enum : uint32_t {
    AUDIO_UNIT_MS = 1,
    AUDIO_UNIT_PCM = 2, // frames (one sample per channel)
    AUDIO_UNIT_PCM_BYTES = 8,
};

// Channel index of audio_play_sound / audio_play_dsp.
enum : int32_t {
    AUDIO_CHANNEL_FREE = -1,  // a free channel (or the least important busy one)
    AUDIO_CHANNEL_REUSE = -2, // the channel already in *channel when it still plays, else a free one
};

// Unit types of audio_dsp_create_by_type; the parameters of each are listed
// at audio_dsp_set_parameter.
enum : int32_t {
    AUDIO_DSP_CUSTOM = 0,
    AUDIO_DSP_OSCILLATOR = 2,
    AUDIO_DSP_LOWPASS = 3,
    AUDIO_DSP_HIGHPASS = 5,
    AUDIO_DSP_ECHO = 6,
    AUDIO_DSP_FLANGE = 7,
    AUDIO_DSP_DISTORTION = 8,
    AUDIO_DSP_NORMALIZE = 9,
    AUDIO_DSP_PARAMEQ = 10,
    AUDIO_DSP_PITCHSHIFT = 11,
    AUDIO_DSP_CHORUS = 12,
    AUDIO_DSP_REVERB = 13,
    // Units the engine makes for itself.
    AUDIO_DSP_SYSTEM_HEAD = 100,
    AUDIO_DSP_OUTPUT = 101,
    AUDIO_DSP_MIXER = 102,
    AUDIO_DSP_CHANNEL_HEAD = 103,
    AUDIO_DSP_SOUND_SOURCE = 104,
};

// Spectrum windows.
enum : int32_t {
    AUDIO_WINDOW_RECT = 0,
    AUDIO_WINDOW_TRIANGLE = 1,
    AUDIO_WINDOW_HAMMING = 2,
    AUDIO_WINDOW_HANN = 3,
    AUDIO_WINDOW_BLACKMAN = 4,
};

constexpr int32_t AUDIO_MIX_RATE = 44100;
constexpr int32_t AUDIO_MIX_CHANNELS = 2;
constexpr int32_t AUDIO_BLOCK_FRAMES = 512;     // longest mix block
constexpr int32_t AUDIO_HISTORY_FRAMES = 16384; // wave data kept per channel
constexpr int32_t AUDIO_MAX_CHANNELS = 4095;

// A custom unit's processing: `in` holds the sum of the unit's inputs,
// `out` receives its output; both are frames x channels interleaved floats.
// Runs on the mixing thread. Answers 0.
typedef int32_t (*audio_dsp_read_fn)(audio_dsp *unit, const float *in, float *out, uint32_t frames,
                                     int32_t channels);
// A user stream's source: fills `bytes` bytes of interleaved PCM at the
// sound's format. Runs on the mixing thread. Answers 0.
typedef int32_t (*audio_pcm_read_fn)(audio_sound *sound, void *data, uint32_t bytes);
// Runs in audio_system_update after the channel ended by itself (its sound
// ran out with no loops left); the handle is already stale. Answers 0.
typedef int32_t (*audio_channel_end_fn)(audio_channel *channel, void *user_data);

// What a user-made sound (AUDIO_MODE_USER) is made of.
struct audio_sound_info {
    uint32_t length_bytes;        // whole sound; a stream without a length never ends
    int32_t channels;             // 1..8
    int32_t frequency;            // default frequency in Hz, 1..384000
    int32_t format;               // AUDIO_FORMAT_*
    uint32_t decode_buffer_bytes; // streams: bytes asked of pcm_read at a time (0: 16384)
    audio_pcm_read_fn pcm_read;   // streams (AUDIO_MODE_STREAM) only
    void *user_data;              // the sound's user data
};

// --- System ---

int32_t audio_system_create(audio_system_record **system);
// Chooses the output before audio_system_init.
int32_t audio_system_set_output(audio_system_record *system, int32_t output_type);
// The file of the WAV-file output (UTF-8 path), before audio_system_init.
int32_t audio_system_set_output_file(audio_system_record *system, const char *path);
// Opens the output; max_channels 1..AUDIO_MAX_CHANNELS. Flags are kept for
// the callers' sake and mean nothing.
int32_t audio_system_init(audio_system_record *system, int32_t max_channels, uint32_t flags);
// Runs the end callbacks of channels that ended since the last call, and
// frees the sounds given up whose last play has ended.
int32_t audio_system_update(audio_system_record *system);
// Closes the output, stops every channel and frees every sound and unit of
// the system, then the system itself; channel handles of it go stale.
int32_t audio_system_release(audio_system_record *system);
// The sounds the system holds and its channels playing now (either may be null).
int32_t audio_system_get_usage(audio_system_record *system, int32_t *sounds, int32_t *channels_playing);
// The output type set by audio_system_set_output.
int32_t audio_system_get_output(audio_system_record *system, int32_t *output_type);
// True when an SDL audio device was opened (else a device type runs on the null output).
bool audio_system_has_device(audio_system_record *system);
int32_t audio_system_get_software_format(audio_system_record *system, int32_t *rate, int32_t *channels);
int32_t audio_system_get_dsp_head(audio_system_record *system, audio_dsp **head);

// Waits until the mixer has finished a pass begun after the call, at most
// max_ms, where the mixing runs on its own thread (a device, the null
// output): what was mixed before a change made just before the call is
// then all through the graph. Answers at once where nothing mixes on its
// own (the WAV-file output, the manual pump, a device not opened yet);
// AUDIO_ERR_NOT_READY from inside the mix.
int32_t audio_system_wait_mixed(audio_system_record *system, uint32_t max_ms);

// Mixes `frames` frames now (manual and WAV-file outputs; the others mix on
// their own and answer AUDIO_ERR_UNSUPPORTED). `out` (may be null) receives
// frames x 2 interleaved floats.
int32_t audio_output_pump(audio_system_record *system, float *out, uint32_t frames);

// --- Sounds ---

// A sound from a file (`name` is UTF-8, or UTF-16 with AUDIO_MODE_UTF16_NAME)
// or, with AUDIO_MODE_USER, from `info` (name unused). A file sound is decoded
// whole now, or with AUDIO_MODE_STREAM (and not AUDIO_MODE_OPEN_ONLY) as it
// plays: the file stays open and each play has a decoder of its own, so none
// of the sound is held in memory (16-bit frames; a channel position set on
// it moves that play's decoder). A
// user sound without AUDIO_MODE_STREAM holds length_bytes of silence that
// recording fills; with it, pcm_read feeds it while it plays.
int32_t audio_sound_create(audio_system_record *system, const void *name, uint32_t mode,
                           const audio_sound_info *info, audio_sound **sound);
// A sound from a whole file's bytes (any format libsndfile reads), copied,
// decoded whole or as a stream as audio_sound_create does. AUDIO_ERR_FILE
// when the bytes are no sound file.
int32_t audio_sound_open_memory(audio_system_record *system, const void *data, size_t bytes, uint32_t mode,
                                audio_sound **sound);
// The same from an open regular file, which the engine takes over (it closes
// it, also on failure); a stream reads it as it plays.
int32_t audio_sound_open_file(audio_system_record *system, int fd, uint32_t mode, audio_sound **sound);
// Stops the sound's channels and frees it.
int32_t audio_sound_release(audio_sound *sound);
// Gives the sound up: it is freed at once when no channel plays it, else by
// the audio_system_update after its last play ends. Plays that would never
// end by themselves (endless loops, paused without a start delay) stop now.
// The handle must not be used afterwards.
int32_t audio_sound_release_when_idle(audio_sound *sound);
// Defaults every new play starts with; priority 0 (most important) .. 256.
int32_t audio_sound_set_defaults(audio_sound *sound, float frequency, float volume, float pan,
                                 int32_t priority);
int32_t audio_sound_get_defaults(audio_sound *sound, float *frequency, float *volume, float *pan,
                                 int32_t *priority);
int32_t audio_sound_get_length(audio_sound *sound, uint32_t *length, uint32_t unit);
// Channel count and bits per sample of the data audio_sound_read_data gives.
int32_t audio_sound_get_format(audio_sound *sound, int32_t *channels, int32_t *bits);
// Decoded PCM (unsigned 8-bit, or signed 16/24/32-bit little-endian) from
// the read position on; *read gets the bytes written, whole frames only.
int32_t audio_sound_read_data(audio_sound *sound, void *buffer, uint32_t bytes, uint32_t *read);
int32_t audio_sound_seek_data(audio_sound *sound, uint32_t pcm_frame);
// -1 endless, 0 plays once, n plays n + 1 times; new plays take it.
int32_t audio_sound_set_loop_count(audio_sound *sound, int32_t loop_count);
int32_t audio_sound_set_user_data(audio_sound *sound, void *user_data);
int32_t audio_sound_get_user_data(audio_sound *sound, void **user_data);

// --- Units ---

// A custom unit: `read` processes every block pulled through it (null:
// passes its input on). Units start inactive; an inactive unit gives silence.
int32_t audio_dsp_create(audio_system_record *system, const char *name, audio_dsp_read_fn read,
                         void *user_data, audio_dsp **unit);
int32_t audio_dsp_create_by_type(audio_system_record *system, int32_t type, audio_dsp **unit);
// Refused with AUDIO_ERR_CYCLE when `unit` already feeds `input` (or is it):
// the graph never holds a loop.
int32_t audio_dsp_add_input(audio_dsp *unit, audio_dsp *input);
// Frees a unit made by audio_dsp_create or audio_dsp_create_by_type: it
// leaves the graph, a channel playing it stops, and its handle goes stale.
// The engine's own units answer AUDIO_ERR_UNSUPPORTED; a call from inside
// the mix (a read callback) answers AUDIO_ERR_NOT_READY.
int32_t audio_dsp_release(audio_dsp *unit);
// Removes the connection between the two units whichever way it runs; with
// a null `other`, every connection of the unit.
int32_t audio_dsp_disconnect_from(audio_dsp *unit, audio_dsp *other);
int32_t audio_dsp_get_num_inputs(audio_dsp *unit, int32_t *count);
int32_t audio_dsp_get_input(audio_dsp *unit, int32_t index, audio_dsp **input);
int32_t audio_dsp_set_active(audio_dsp *unit, bool active);
// A bypassed unit passes its input on unchanged.
int32_t audio_dsp_set_bypass(audio_dsp *unit, bool bypass);
// Clears the unit's history (delay lines, filter state, oscillator phase).
int32_t audio_dsp_reset(audio_dsp *unit);
// Parameters (index: meaning, default, range):
//   oscillator  0 waveform 0 (0 sine, 1 square, 2 saw up, 3 saw down, 4 triangle, 5 noise), 1 rate 220 Hz
//   (1..22000) lowpass     0 cutoff 5000 Hz (1..22000), 1 resonance 1 (1..10) highpass    0 cutoff 5000 Hz
//   (1..22000), 1 resonance 1 (1..10) echo        0 delay 500 ms (10..5000), 1 decay ratio 0.5 (0..1) flange
//   0 dry 0.45, 1 wet 0.55, 2 depth 1 (0.01..1), 3 rate 0.1 Hz (0..20) distortion  0 level 0.5 (0..1)
//   normalize   0 fade time 5000 ms (0..20000), 1 threshold 0.1 (0..1), 2 max amp 20 (1..100000)
//   parameq     0 centre 8000 Hz (20..22000), 1 bandwidth 1 octave (0.2..5), 2 gain 1 (0.05..3)
//   pitchshift  0 pitch 1 (0.5..2)
//   chorus      0 dry 0.5, 1-3 wet taps 0.5, 4 delay 40 ms (0.1..100), 5 rate 0.8 Hz (0..20),
//               6 depth 0.03 (0..1), 7 feedback 0 (0..1)
//   reverb      0 room size 0.5, 1 damping 0.5, 2 wet 0.33, 3 dry 0.66, 4 width 1 (all 0..1)
// A value outside the range (or NaN) answers AUDIO_ERR_INVALID_PARAM.
int32_t audio_dsp_set_parameter(audio_dsp *unit, int32_t index, float value);
int32_t audio_dsp_get_parameter(audio_dsp *unit, int32_t index, float *value);
int32_t audio_dsp_get_type(audio_dsp *unit, int32_t *type);
int32_t audio_dsp_get_user_data(audio_dsp *unit, void **user_data);
// Takes the engine lock, so once it returns no read callback of the unit
// still runs with the earlier user data (the owner may then free it).
int32_t audio_dsp_set_user_data(audio_dsp *unit, void *user_data);

// --- Channels ---

// Plays the sound (or the unit) on a channel; see AUDIO_CHANNEL_*. The
// channel takes the sound's defaults and loop count; a played unit becomes
// active and is the channel head's input 0.
int32_t audio_play_sound(audio_system_record *system, int32_t index, audio_sound *sound, bool paused,
                         audio_channel **channel);
int32_t audio_play_dsp(audio_system_record *system, int32_t index, audio_dsp *unit, bool paused,
                       audio_channel **channel);
int32_t audio_channel_stop(audio_channel *channel);
int32_t audio_channel_set_paused(audio_channel *channel, bool paused);
int32_t audio_channel_get_paused(audio_channel *channel, bool *paused);
// Keeps the channel paused for the next `ms` milliseconds of mixed output,
// then unpauses it (a set_paused in between cancels the wait).
int32_t audio_channel_start_after(audio_channel *channel, uint32_t ms);
int32_t audio_channel_set_volume(audio_channel *channel, float volume); // clamped to 0..1
int32_t audio_channel_get_volume(audio_channel *channel, float *volume);
int32_t audio_channel_set_pan(audio_channel *channel, float pan);             // clamped to -1..1
int32_t audio_channel_set_frequency(audio_channel *channel, float frequency); // Hz, negative reads as 0
int32_t audio_channel_get_frequency(audio_channel *channel, float *frequency);
int32_t audio_channel_set_priority(audio_channel *channel, int32_t priority); // 0..256
int32_t audio_channel_get_priority(audio_channel *channel, int32_t *priority);
// Milliseconds into the sound (at its own sample rate); a position past the
// end answers AUDIO_ERR_INVALID_PARAM.
int32_t audio_channel_set_position(audio_channel *channel, uint32_t ms);
int32_t audio_channel_get_position(audio_channel *channel, uint32_t *ms);
int32_t audio_channel_set_loop_count(audio_channel *channel, int32_t loop_count);
int32_t audio_channel_get_loop_count(audio_channel *channel, int32_t *loop_count);
int32_t audio_channel_set_user_data(audio_channel *channel, void *user_data);
int32_t audio_channel_set_end_callback(audio_channel *channel, audio_channel_end_fn callback);
int32_t audio_channel_get_dsp_head(audio_channel *channel, audio_dsp **head);
int32_t audio_channel_get_current_sound(audio_channel *channel, audio_sound **sound);
// The last `count` output samples of the channel head (after volume and
// pan) for output channel `channel_offset`, oldest first; count 1..16384.
int32_t audio_channel_get_wave_data(audio_channel *channel, float *out, int32_t count,
                                    int32_t channel_offset);
// `count` magnitudes (a power of two, 64..8192) from 0 Hz up to half the
// mixer rate, over the last 2 x count samples of that output channel; a full
// scale sine gives about 1 in its band.
int32_t audio_channel_get_spectrum(audio_channel *channel, float *out, int32_t count, int32_t channel_offset,
                                   int32_t window);

// --- Recording ---

// Records into a user-made sound (not a stream) from its start, wrapping
// round with `loop`, else stopping at its end. With a device output the
// SDL capture device feeds it; otherwise only audio_record_push does.
int32_t audio_record_start(audio_system_record *system, audio_sound *sound, bool loop);
int32_t audio_record_stop(audio_system_record *system);
// Writes captured frames (interleaved int16 at the target's channel count)
// into the record target; nothing while not recording.
int32_t audio_record_push(audio_system_record *system, const int16_t *frames, uint32_t frame_count);
