// The outputs of a system: an SDL device, the null output (a thread that
// mixes a block per block time and drops it), a WAV file or the manual pump
// (both mixed by audio_output_pump), and the capture device of a recording.
#include "media/audio/internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace
{

// The null output: mixes a block per block time and drops it.
void audio_null_run(audio_system_record *s)
{
    using clock = std::chrono::steady_clock;
    auto block = std::chrono::microseconds(int64_t(AUDIO_BLOCK_FRAMES) * 1000000 / AUDIO_MIX_RATE);
    auto next = clock::now() + block;
    std::unique_lock<std::mutex> wait(s->null_mutex);
    while (!s->null_stop) {
        if (s->null_wake.wait_until(wait, next, [s] { return s->null_stop; })) break;
        next += block;
        wait.unlock();
        {
            audio_guard guard(audio_lock);
            audio_mix(s, nullptr, AUDIO_BLOCK_FRAMES);
        }
        wait.lock();
    }
}

} // namespace

void audio_wav_header(FILE *f, uint64_t data_bytes)
{
    uint32_t bytes = uint32_t(std::min<uint64_t>(data_bytes, 0xFFFFFFFFu - 36));
    uint8_t h[44];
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

bool audio_device_output(int32_t type)
{
    return type == AUDIO_OUTPUT_AUTO || type == 6 || type == 7 || type == 10;
}
namespace
{

void audio_device_pull(void *user, float *out, uint32_t frames)
{
    audio_guard guard(audio_lock);
    audio_mix(static_cast<audio_system_record *>(user), out, frames);
}

void audio_capture_push(void *user, const int16_t *frames, uint32_t frame_count)
{
    auto *s = static_cast<audio_system_record *>(user);
    audio_guard guard(audio_lock);
    if (s->record_target) audio_record_push(s, frames, frame_count);
}

} // namespace

namespace
{

// Outputs the mixer does not push itself (neither a WAV file nor the manual
// pump) get the null output's thread; called under audio_lock.
void audio_null_start(audio_system_record *s)
{
    if (s->output_type == AUDIO_OUTPUT_MANUAL || s->output_type == AUDIO_OUTPUT_WAV_FILE) return;
    s->null_stop = false;
    s->null_thread = std::thread(audio_null_run, s);
}

} // namespace

// A device output waits for the first play: until then nothing plays, and
// there is nothing to mix (nor a sound device or its library to load).
void audio_outputs_start(audio_system_record *s)
{
    if (audio_device_output(s->output_type))
        s->output_pending = true;
    else
        audio_null_start(s);
}

void audio_outputs_demand(audio_system_record *s)
{
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(s) || !s->output_pending || s->mixing) return;
        s->output_pending = false;
    }
    // The device's thread calls audio_device_pull, which takes audio_lock,
    // while it holds the device's own lock; opening and starting the device
    // take that lock too, so they run without audio_lock.
    pa_device *device =
        pa_open_playback(AUDIO_MIX_RATE, AUDIO_MIX_CHANNELS, AUDIO_BLOCK_FRAMES, audio_device_pull, s);
    if (device) pa_start(device);
    audio_guard guard(audio_lock);
    s->device = device;
    if (!device) audio_null_start(s);
}

int32_t audio_system_wait_mixed(audio_system_record *s, uint32_t max_ms)
{
    uint64_t before;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(s)) return AUDIO_ERR_INVALID_HANDLE;
        if (s->mixing) return AUDIO_ERR_NOT_READY;
        if (!s->device && !s->null_thread.joinable()) return AUDIO_OK;
        std::lock_guard<std::mutex> g(s->passes_mutex);
        before = s->passes;
    }
    std::unique_lock<std::mutex> wait(s->passes_mutex);
    s->pass_done.wait_for(wait, std::chrono::milliseconds(max_ms), [&] { return s->passes != before; });
    return AUDIO_OK;
}

void audio_outputs_stop(audio_system_record *s, pa_device *device, pa_device *capture)
{
    pa_close(capture);
    pa_close(device);
    if (s->null_thread.joinable()) {
        {
            std::lock_guard<std::mutex> g(s->null_mutex);
            s->null_stop = true;
        }
        s->null_wake.notify_all();
        s->null_thread.join();
    }
}

pa_device *audio_capture_open(audio_system_record *s, int32_t rate, int32_t channels)
{
    return pa_open_capture(rate, channels, AUDIO_BLOCK_FRAMES, audio_capture_push, s);
}
