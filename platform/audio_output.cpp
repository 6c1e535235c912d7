// Sound devices through SDL2.
#include "platform/audio_output.h"

#include "platform/lazy_lib.h"

#include <SDL2/SDL.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Opens the default playback or capture device and moves sample blocks between SDL's audio thread
// and the caller's callback. Both open functions fill a pa_device and pass it to pa_open, which
// holds one use of the SDL audio subsystem for it; pa_close gives back both. SDL receives the
// pa_device as userdata, so the object must stay at its address until the device is closed.
// Playback also chooses a driver first, when the environment names none.
struct pa_device {
    SDL_AudioDeviceID id = 0;
    int32_t channels = 0;
    pa_pull_fn pull = nullptr;
    pa_push_fn push = nullptr;
    void *user = nullptr;
    std::vector<int16_t> pcm; // capture: the block, aligned
};

namespace
{

bool pa_path_exists(const std::string &path)
{
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

const char *pa_pick_driver()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime ? runtime : "";
    // PULSE_SERVER can name a server that has no socket in the runtime folder, so the variable
    // alone is enough.
    if (getenv("PULSE_SERVER") || (!folder.empty() && pa_path_exists(folder + "/pulse/native")))
        return "pulseaudio";
    if (!folder.empty() && pa_path_exists(folder + "/pipewire-0")) return "pipewire";
    if (DIR *d = opendir("/dev/snd")) {
        bool playback = false;
        while (dirent *e = readdir(d)) {
            size_t n = strlen(e->d_name);
            // ALSA names end in p for playback and c for capture: pcmC0D0p counts, pcmC0D0c does
            // not.
            if (strncmp(e->d_name, "pcmC", 4) == 0 && n && e->d_name[n - 1] == 'p') playback = true;
        }
        closedir(d);
        if (playback) return "alsa";
    }
    return nullptr;
}

void pa_playback_callback(void *user, Uint8 *stream, int len)
{
    // len is in bytes and a frame has one float per channel: 4096 bytes in stereo are 4096 / (4 *
    // 2) = 512 frames.
    auto *d = static_cast<pa_device *>(user);
    d->pull(d->user, reinterpret_cast<float *>(stream),
            uint32_t(len) / (sizeof(float) * uint32_t(d->channels)));
}

void pa_capture_callback(void *user, Uint8 *stream, int len)
{
    auto *d = static_cast<pa_device *>(user);
    d->pcm.resize(size_t(len) / 2);
    memcpy(d->pcm.data(), stream, d->pcm.size() * 2);
    d->push(d->user, d->pcm.data(), uint32_t(len) / (2 * uint32_t(d->channels)));
}

// SDL counts the audio subsystem's users, so each device holds one.
pa_device *pa_open(bool capture, int32_t rate, SDL_AudioFormat format, int32_t channels,
                   uint32_t block_frames, pa_device *d)
{
    // pa_open owns d from here: each failure path deletes it, so callers just pass the result on.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        delete d;
        return nullptr;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = format;
    want.channels = uint8_t(channels);
    want.samples = uint16_t(block_frames);
    want.callback = capture ? pa_capture_callback : pa_playback_callback;
    want.userdata = d;
    // Set before the device opens, because both callbacks divide by it.
    d->channels = channels;
    // SDL converts from or to what the hardware has.
    d->id = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &have, 0);
    if (!d->id) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        delete d;
        return nullptr;
    }
    return d;
}

} // namespace

pa_device *pa_open_playback(int32_t rate, int32_t channels, uint32_t block_frames, pa_pull_fn pull,
                            void *user)
{
    if (!pull || channels < 1) return nullptr;
    // SDL is loaded with the first device (platform/lazy_lib.h).
    if (!lazy_library_load(&lazy_lib_sdl)) return nullptr;
    const char *chosen = getenv("SDL_AUDIODRIVER");
    // An empty variable counts as unset.
    if (!chosen || !*chosen) {
        chosen = pa_pick_driver();
        if (!chosen) return nullptr;
        SDL_SetHint(SDL_HINT_AUDIODRIVER, chosen);
    }
    auto *d = new pa_device;
    d->pull = pull;
    d->user = user;
    return pa_open(false, rate, AUDIO_F32SYS, channels, block_frames, d);
}

pa_device *pa_open_capture(int32_t rate, int32_t channels, uint32_t block_frames, pa_push_fn push, void *user)
{
    if (!push || channels < 1 || !lazy_library_load(&lazy_lib_sdl)) return nullptr;
    auto *d = new pa_device;
    d->push = push;
    d->user = user;
    return pa_open(true, rate, AUDIO_S16SYS, channels, block_frames, d);
}

void pa_start(pa_device *device)
{
    if (device) SDL_PauseAudioDevice(device->id, 0);
}

void pa_close(pa_device *device)
{
    if (!device) return;
    // Closing comes first, since the callback uses the object deleted below.
    SDL_CloseAudioDevice(device->id);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    delete device;
}
