// Decoding: files and files in memory through libsndfile, user sounds,
// and the sound calls.
#include "media/audio/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include "engine/wstring.h"

// --- Decoding ---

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
    if (info.frames > 0)
        data.reserve(size_t(std::min<sf_count_t>(info.frames, 1 << 22)) * size_t(info.channels));
    for (;;) {
        size_t at = data.size();
        data.resize(at + size_t(chunk) * size_t(info.channels));
        sf_count_t got = sf_readf_float(f, data.data() + at, chunk);
        data.resize(at + size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
        if (got < chunk) break;
    }
    sf_close(f);
    sound->frames = data.size() / size_t(info.channels);
    return AUDIO_OK;
}

// --- Files in memory: libsndfile reads them through these ---

sf_count_t audio_memory_length(void *user)
{
    return sf_count_t(static_cast<audio_sound *>(user)->file.size());
}

sf_count_t audio_memory_seek(sf_count_t offset, int whence, void *user)
{
    auto *s = static_cast<audio_sound *>(user);
    sf_count_t size = sf_count_t(s->file.size());
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->file_pos : size;
    sf_count_t target = base + offset;
    if (target < 0 || target > size) return -1;
    s->file_pos = target;
    return target;
}

sf_count_t audio_memory_read(void *out, sf_count_t count, void *user)
{
    auto *s = static_cast<audio_sound *>(user);
    sf_count_t left = sf_count_t(s->file.size()) - s->file_pos;
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    if (n > 0) memcpy(out, s->file.data() + s->file_pos, size_t(n));
    s->file_pos += n;
    return n;
}

sf_count_t audio_memory_write(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t audio_memory_tell(void *user)
{
    return static_cast<audio_sound *>(user)->file_pos;
}

SF_VIRTUAL_IO audio_memory_io = {audio_memory_length, audio_memory_seek, audio_memory_read,
                                 audio_memory_write, audio_memory_tell};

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
    sound->decoder = sf_open_virtual(&audio_memory_io, SFM_READ, &info, sound);
    if (!sound->decoder) return AUDIO_ERR_FILE;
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
    sf_close(sound->decoder);
    sound->decoder = nullptr;
    std::vector<uint8_t>().swap(sound->file);
    sound->frames = data.size() / size_t(info.channels);
    return AUDIO_OK;
}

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
    sound->frames = info->length_bytes / frame_bytes;
    if (mode & AUDIO_MODE_STREAM) {
        if (!info->pcm_read) return AUDIO_ERR_INVALID_PARAM;
        sound->stream = true;
        sound->pcm_read = info->pcm_read;
        if (info->decode_buffer_bytes) sound->decode_bytes = std::max(info->decode_buffer_bytes, frame_bytes);
        return AUDIO_OK;
    }
    if (!sound->frames) return AUDIO_ERR_INVALID_PARAM;
    try {
        sound->samples.assign(size_t(sound->frames) * size_t(sound->channels), 0.0f);
    } catch (const std::bad_alloc &) {
        return AUDIO_ERR_MEMORY;
    }
    return AUDIO_OK;
}

void audio_sound_free(audio_system_record *s, audio_sound *sound)
{
    sound->release_when_idle = false; // stopping its plays below must not queue it
    for (audio_slot &slot : s->slots)
        if (slot.playing && slot.sound == sound) audio_slot_stop(s, &slot);
    s->idle.erase(std::remove(s->idle.begin(), s->idle.end(), sound), s->idle.end());
    if (s->record_target == sound) s->record_target = nullptr;
    audio_live_sounds.erase(sound);
    delete sound;
}

// --- Sounds ---

namespace
{
int32_t audio_sound_add(audio_system_record *system, audio_sound *s, int32_t result, audio_sound **sound);
} // namespace

int32_t audio_sound_create(audio_system_record *system, const void *name, uint32_t mode,
                           const audio_sound_info *info, audio_sound **sound)
{
    if (!sound) return AUDIO_ERR_INVALID_PARAM;
    *sound = nullptr;
    std::string path;
    if (!(mode & AUDIO_MODE_USER)) {
        if (!name) return AUDIO_ERR_INVALID_PARAM;
        path = mode & AUDIO_MODE_UTF16_NAME ? to_utf8(static_cast<const char16_t *>(name))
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
        s->file.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + bytes);
    } catch (const std::bad_alloc &) {
        r = AUDIO_ERR_MEMORY;
    }
    if (r == AUDIO_OK) r = audio_open_memory(s, (mode & AUDIO_MODE_STREAM) != 0);
    return audio_sound_add(system, s, r, sound);
}

namespace
{

// A sound just made (or refused with `result`) joins the system.
int32_t audio_sound_add(audio_system_record *system, audio_sound *s, int32_t result, audio_sound **sound)
{
    if (result != AUDIO_OK) {
        delete s;
        return result;
    }
    s->default_frequency = float(s->rate);
    uint32_t mode = s->mode;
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
    if (s->mixing) return AUDIO_ERR_NOT_READY;
    s->sounds.erase(std::find(s->sounds.begin(), s->sounds.end(), sound));
    audio_sound_free(s, sound);
    return AUDIO_OK;
}

int32_t audio_sound_release_when_idle(audio_sound *sound)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (sound->release_when_idle) return AUDIO_OK;
    audio_system_record *s = sound->system;
    // A play nobody can reach any more that would never end by itself.
    for (audio_slot &slot : s->slots)
        if (slot.playing && slot.sound == sound && !s->mixing &&
            (slot.loop_count < 0 || (slot.paused && !slot.delay_frames)))
            audio_slot_stop(s, &slot);
    sound->release_when_idle = true;
    if (sound->plays == 0) {
        if (s->mixing) {
            s->idle.push_back(sound);
        } else {
            s->sounds.erase(std::find(s->sounds.begin(), s->sounds.end(), sound));
            audio_sound_free(s, sound);
        }
    }
    return AUDIO_OK;
}

int32_t audio_sound_set_defaults(audio_sound *sound, float frequency, float volume, float pan,
                                 int32_t priority)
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

int32_t audio_sound_get_defaults(audio_sound *sound, float *frequency, float *volume, float *pan,
                                 int32_t *priority)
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
        case AUDIO_UNIT_MS: v = sound->frames * 1000 / uint64_t(sound->rate); break;
        case AUDIO_UNIT_PCM: v = sound->frames; break;
        case AUDIO_UNIT_PCM_BYTES:
            v = sound->frames * uint64_t(sound->channels) * uint64_t(sound->bits / 8);
            break;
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

int32_t audio_sound_read_data(audio_sound *sound, void *buffer, uint32_t bytes, uint32_t *read)
{
    audio_guard guard(audio_lock);
    if (read) *read = 0;
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (sound->stream) return AUDIO_ERR_UNSUPPORTED;
    if (!buffer && bytes) return AUDIO_ERR_INVALID_PARAM;
    uint32_t width = uint32_t(sound->bits / 8);
    uint32_t frame_bytes = width * uint32_t(sound->channels);
    uint64_t frames =
        std::min<uint64_t>(bytes / frame_bytes, sound->frames - std::min(sound->read_pos, sound->frames));
    auto *out = static_cast<uint8_t *>(buffer);
    const float *in = sound->samples.data() + size_t(sound->read_pos) * size_t(sound->channels);
    for (uint64_t i = 0; i < frames * uint64_t(sound->channels); i++) {
        double v = std::clamp(double(in[i]), -1.0, 1.0);
        uint8_t *at = out + i * width;
        if (width == 1) {
            *at = uint8_t(std::clamp(std::lrint(v * 128) + 128, 0L, 255L));
            continue;
        }
        double scale = std::ldexp(1.0, int(width) * 8 - 1);
        int64_t x = std::clamp(int64_t(std::llrint(v * scale)), int64_t(-scale), int64_t(scale) - 1);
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
    if (pcm_frame > sound->frames) return AUDIO_ERR_INVALID_PARAM;
    sound->read_pos = pcm_frame;
    return AUDIO_OK;
}

int32_t audio_sound_set_loop_count(audio_sound *sound, int32_t loop_count)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (loop_count < -1) return AUDIO_ERR_INVALID_PARAM;
    sound->loop_count = loop_count;
    return AUDIO_OK;
}
