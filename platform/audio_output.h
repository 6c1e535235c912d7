// Sound devices through SDL2: the only part of the audio engine that talks to
// the system. SDL is loaded with the first device; where it cannot be, no
// device opens (with the loader's warning). A playback device pulls interleaved float frames from its
// callback; a capture device hands interleaved 16-bit frames to its callback.
// Callbacks run on the device's own thread.
#pragma once

#include <cstdint>

struct pa_device;
typedef void (*pa_pull_fn)(void *user, float *out, uint32_t frames);
typedef void (*pa_push_fn)(void *user, const int16_t *frames, uint32_t frame_count);

// The default playback device at that rate and channel count, called for
// blocks of block_frames; nullptr when there is none. When the environment
// names no SDL driver, a sound server is tried when its socket exists, else
// ALSA when the machine has a playback device, else nothing (asking ALSA on
// a machine without sound hardware writes to standard error, which is the
// program's debug channel). The device starts paused.
pa_device *pa_open_playback(int32_t rate, int32_t channels, uint32_t block_frames, pa_pull_fn pull,
                            void *user);
// The default capture device, or nullptr. Starts paused.
pa_device *pa_open_capture(int32_t rate, int32_t channels, uint32_t block_frames, pa_push_fn push,
                           void *user);
void pa_start(pa_device *device);
// Closes the device; no callback runs once it returns. Null does nothing.
void pa_close(pa_device *device);
