// Decoding: files and files in memory through libsndfile, user sounds,
// and the sound calls.
#include "media/audio/internal.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "engine/wstring.h"

// --- Decoding ---

int32_t audio_bits_of(int format)
{
    // The mask drops the container and byte order. Compressed formats such as Vorbis have no
    // sample width and count as 16 bits. Float and double count as 32, the width of the integers
    // audio_sound_read_data writes for them.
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

// --- File bytes: libsndfile reads them through a cursor ---

sf_count_t audio_file_length(void *user)
{
    return static_cast<audio_file_cursor *>(user)->sound->file_size;
}

// Returns the new place, or -1 with the cursor left where it was.
sf_count_t audio_file_seek(sf_count_t offset, int whence, void *user)
{
    auto *c = static_cast<audio_file_cursor *>(user);
    sf_count_t size = c->sound->file_size;
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? c->pos : size;
    // The overflow test comes before the sum is formed. The end itself is a valid place: in 100
    // bytes, SEEK_END with offset 0 gives 100 and with offset 1 gives -1.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0 || base + offset > size) return -1;
    c->pos = base + offset;
    return c->pos;
}

sf_count_t audio_file_read(void *out, sf_count_t count, void *user)
{
    auto *c = static_cast<audio_file_cursor *>(user);
    const audio_sound *s = c->sound;
    // Cut to what is left, so a read at the end returns 0.
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, s->file_size - c->pos));
    if (n == 0) return 0;
    // Without a descriptor the bytes are those held in memory.
    if (s->fd < 0) {
        memcpy(out, s->file.data() + c->pos, size_t(n));
        c->pos += n;
        return n;
    }
    // The file's own offset is never used: every cursor reads at its own place.
    sf_count_t done = 0;
    while (done < n) {
        ssize_t got =
            pread(s->fd, static_cast<uint8_t *>(out) + done, size_t(n - done), off_t(c->pos + done));
        // A signal may interrupt the read before any byte arrives, which is no failure. An error
        // or the end of the file stops the loop, and the bytes read so far are still returned.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    c->pos += done;
    return done;
}

// Fills the write entry of the table below; cursors are opened for reading only.
sf_count_t audio_file_write(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t audio_file_tell(void *user)
{
    return static_cast<audio_file_cursor *>(user)->pos;
}

// The entries go by position, so they must keep the order of SF_VIRTUAL_IO: length, seek, read,
// write, tell.
SF_VIRTUAL_IO audio_file_io = {audio_file_length, audio_file_seek, audio_file_read, audio_file_write,
                               audio_file_tell};

// A negative fd means there is no file to close; audio_open_file_bytes sets it after closing the
// file itself.
audio_sound::~audio_sound()
{
    if (fd >= 0) close(fd);
}

// A file sound opened only to read its data is decoded whole: its data is
// read out at once.
bool audio_streams(uint32_t mode)
{
    return (mode & AUDIO_MODE_STREAM) && !(mode & AUDIO_MODE_OPEN_ONLY);
}

// User streams set `stream` too, but their samples come from pcm_read, so they have no file to
// open a cursor on.
bool audio_is_file_stream(const audio_sound *sound)
{
    return sound->stream && !(sound->mode & AUDIO_MODE_USER);
}

// Each cursor has its own place and decoder, so several plays can read one sound independently.
// The sound must outlive the cursor, which points to it.
std::unique_ptr<audio_file_cursor> audio_cursor_open(const audio_sound *sound, SF_INFO *info)
{
    // Kept on the heap because libsndfile holds on to this address and passes it to the callbacks
    // for as long as the decoder is open.
    auto c = std::make_unique<audio_file_cursor>();
    c->sound = sound;
    SF_INFO unused{};
    if (!info) info = &unused;
    *info = SF_INFO{};
    c->decoder = sf_open_virtual(&audio_file_io, SFM_READ, info, c.get());
    if (!c->decoder) return nullptr;
    return c;
}

// Fills the buffer with 16-bit frames and goes back to the start whenever the file ends. A request
// for 1000 frames from a file of 300 reads 300 three times and then 100. The caller clears the
// buffer first, as a failed read leaves the rest untouched.
void audio_cursor_read(audio_file_cursor *c, int32_t channels, void *data, uint32_t bytes)
{
    auto *out = static_cast<short *>(data);
    // Only whole frames are written: 4096 bytes in stereo are 1024 frames, and odd bytes at the
    // end are left alone.
    sf_count_t frames = sf_count_t(bytes / (uint32_t(channels) * 2));
    bool restarted = false;
    while (frames > 0) {
        sf_count_t got = sf_readf_short(c->decoder, out, frames);
        if (got < 0) got = 0;
        out += got * channels;
        frames -= got;
        // Leaves before the seek below, so the next call decodes on from this place.
        if (frames == 0) break;
        if (got == 0 && restarted) break; // nothing more to decode; the rest stays silent
        // One empty read may just mean the cursor stood at the end. A second one straight after
        // going back means the file gives nothing, and without this the loop would never finish.
        restarted = got == 0;
        if (sf_seek(c->decoder, 0, SEEK_SET) < 0) break;
    }
}

// The file's frame count is only a hint when decoding whole, so a file that
// claims more than it holds cannot make us allocate it.
int32_t audio_open_file_bytes(audio_sound *sound, bool stream)
{
    SF_INFO info{};
    std::unique_ptr<audio_file_cursor> probe = audio_cursor_open(sound, &info);
    if (!probe) return AUDIO_ERR_FILE;
    // Later code divides by the rate and the channel count, so neither may be zero.
    if (info.channels < 1 || info.channels > AUDIO_MAX_SOUND_CHANNELS || info.samplerate < 1 ||
        info.samplerate > AUDIO_MAX_FREQUENCY)
        return AUDIO_ERR_FORMAT;
    sound->channels = info.channels;
    sound->rate = info.samplerate;
    if (stream) {
        // Each play decodes 16-bit frames as it goes; the length is the header's.
        sound->bits = 16;
        sound->stream = true;
        // Zero stands for a length the header does not give.
        sound->frames = info.frames > 0 ? uint64_t(info.frames) : 0;
        return AUDIO_OK;
    }
    sound->bits = audio_bits_of(info.format);
    const sf_count_t chunk = 4096;
    std::vector<float> &data = sound->samples;
    // Reserves at most 4194304 frames whatever the header says; a longer file makes the vector
    // grow as it is decoded.
    if (info.frames > 0)
        data.reserve(size_t(std::min<sf_count_t>(info.frames, 1 << 22)) * size_t(info.channels));
    // Each pass adds room for a chunk, decodes into it and cuts off what was not filled. A file of
    // 10000 frames takes passes of 4096, 4096 and 1808, and the short one ends the loop.
    for (;;) {
        size_t at = data.size();
        data.resize(at + size_t(chunk) * size_t(info.channels));
        sf_count_t got = sf_readf_float(probe->decoder, data.data() + at, chunk);
        data.resize(at + size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
        if (got < chunk) break;
    }
    // The decoder reads through the sound's bytes or descriptor, so it has to go before they do.
    probe.reset();
    // The length is what was really decoded, not the header's figure.
    sound->frames = data.size() / size_t(info.channels);
    // Decoded: the bytes are no longer needed.
    std::vector<uint8_t>().swap(sound->file);
    if (sound->fd >= 0) close(sound->fd);
    // Keeps the destructor from closing the same descriptor again.
    sound->fd = -1;
    sound->file_size = 0;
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
    // A partial frame at the end is dropped: 1001 bytes of 16-bit stereo give 250 frames.
    sound->frames = info->length_bytes / frame_bytes;
    if (mode & AUDIO_MODE_STREAM) {
        // A user stream has no other source of samples. Its length may be zero, unlike that of the
        // sound held in memory below.
        if (!info->pcm_read) return AUDIO_ERR_INVALID_PARAM;
        sound->stream = true;
        sound->pcm_read = info->pcm_read;
        // At least one whole frame must fit in the buffer. Zero keeps the sound's preset size.
        if (info->decode_buffer_bytes) sound->decode_bytes = std::max(info->decode_buffer_bytes, frame_bytes);
        return AUDIO_OK;
    }
    if (!sound->frames) return AUDIO_ERR_INVALID_PARAM;
    try {
        // The samples start as silence.
        sound->samples.assign(size_t(sound->frames) * size_t(sound->channels), 0.0f);
    } catch (const std::bad_alloc &) {
        return AUDIO_ERR_MEMORY;
    }
    return AUDIO_OK;
}

// Called under the lock, once the caller has taken the sound out of s->sounds. The plays are
// stopped while the sound still exists, and every other reference is dropped before the delete.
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

// The sound reads the open file (its own from now on): a stream as it
// plays, otherwise decoded whole now.
int32_t audio_take_file(audio_sound *s, int fd)
{
    struct stat st;
    // Only a regular file has a size known in advance and can be read at any offset, which the
    // cursors need; a pipe offers neither.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The sound does not own the descriptor yet, so it is closed here. After the assignment
        // below the sound's destructor does that, also when decoding fails.
        close(fd);
        return AUDIO_ERR_FILE;
    }
    s->fd = fd;
    s->file_size = sf_count_t(st.st_size);
    return audio_open_file_bytes(s, audio_streams(s->mode));
}
} // namespace

// A user sound is made from `info` and ignores the name; any other is made from the named file and
// ignores `info`.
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
        // An early answer only: the system may be released during decoding, so audio_sound_add
        // checks it again.
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) return AUDIO_ERR_INVALID_HANDLE;
    }
    // Decoding runs without the lock, so the mixer goes on meanwhile.
    auto *s = new audio_sound;
    // Set before the file is taken, since audio_take_file picks streaming or whole decoding from
    // it.
    s->mode = mode;
    int32_t r;
    if (mode & AUDIO_MODE_USER) {
        r = audio_user_sound(info, mode, s);
    } else {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        r = fd < 0 ? AUDIO_ERR_FILE : audio_take_file(s, fd);
    }
    return audio_sound_add(system, s, r, sound);
}

// Takes over the descriptor whatever the outcome, so the caller must not close it after an error
// either.
int32_t audio_sound_open_file(audio_system_record *system, int fd, uint32_t mode, audio_sound **sound)
{
    if (!sound) {
        if (fd >= 0) close(fd);
        return AUDIO_ERR_INVALID_PARAM;
    }
    *sound = nullptr;
    if (fd < 0) return AUDIO_ERR_FILE;
    {
        audio_guard guard(audio_lock);
        if (!audio_system_ok(system)) {
            close(fd);
            return AUDIO_ERR_INVALID_HANDLE;
        }
    }
    auto *s = new audio_sound;
    // This sound has a file. With the user bit left on, audio_is_file_stream would say no and its
    // plays would get no cursor.
    s->mode = mode & ~AUDIO_MODE_USER;
    return audio_sound_add(system, s, audio_take_file(s, fd), sound);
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
        // The bytes are copied, so the caller may free its buffer as soon as the call returns.
        s->file.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + bytes);
    } catch (const std::bad_alloc &) {
        r = AUDIO_ERR_MEMORY;
    }
    s->file_size = sf_count_t(s->file.size());
    if (r == AUDIO_OK) r = audio_open_file_bytes(s, audio_streams(mode));
    return audio_sound_add(system, s, r, sound);
}

namespace
{

// A sound just made (or refused with `result`) joins the system.
int32_t audio_sound_add(audio_system_record *system, audio_sound *s, int32_t result, audio_sound **sound)
{
    // Every way of making a sound ends here, failed ones too, so this is the one place that
    // deletes them.
    if (result != AUDIO_OK) {
        delete s;
        return result;
    }
    // By default a sound plays at the rate it was made with.
    s->default_frequency = float(s->rate);
    uint32_t mode = s->mode;
    s->loop_count = mode & AUDIO_MODE_LOOP ? -1 : 0;
    audio_guard guard(audio_lock);
    if (!audio_system_ok(system)) {
        delete s;
        return AUDIO_ERR_INVALID_HANDLE;
    }
    s->system = system;
    // From here other calls can find the sound, so its fields are filled in before this.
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
    // The mixer may be using the sound, so nothing is released and the caller has to try again.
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
    // Set only after the loop, so that stopping those plays does not queue the sound for release
    // while it is still in use here.
    sound->release_when_idle = true;
    if (sound->plays == 0) {
        // During mixing the sound is only put in the idle queue, as freeing it would take it away
        // under the mixer.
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
    // Everything is checked before anything is stored, so a refused call changes no default. A
    // priority out of range is refused, while volume and pan are clamped.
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
        // Rounded down: 66150 frames at 44100 Hz are 1500 ms.
        case AUDIO_UNIT_MS: v = sound->frames * 1000 / uint64_t(sound->rate); break;
        case AUDIO_UNIT_PCM: v = sound->frames; break;
        case AUDIO_UNIT_PCM_BYTES:
            // Counts bytes at the sound's stated width, the form audio_sound_read_data gives out,
            // not the floats kept in memory.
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
    // Takes the whole frames that fit or those that are left, whichever is fewer. A buffer of 10
    // bytes gets two frames of 16-bit stereo, 8 bytes.
    uint64_t frames =
        std::min<uint64_t>(bytes / frame_bytes, sound->frames - std::min(sound->read_pos, sound->frames));
    auto *out = static_cast<uint8_t *>(buffer);
    const float *in = sound->samples.data() + size_t(sound->read_pos) * size_t(sound->channels);
    for (uint64_t i = 0; i < frames * uint64_t(sound->channels); i++) {
        // Decoded floats may go beyond full scale and would not fit the integer range.
        double v = std::clamp(double(in[i]), -1.0, 1.0);
        uint8_t *at = out + i * width;
        // 8-bit samples are unsigned around 128: silence is 128, -1 gives 0, and 1 would give 256
        // and is cut to 255.
        if (width == 1) {
            *at = uint8_t(std::clamp(std::lrint(v * 128) + 128, 0L, 255L));
            continue;
        }
        // For 16 bits the scale is 32768: -1 gives -32768, while 1 would give 32768 and is cut to
        // 32767.
        double scale = std::ldexp(1.0, int(width) * 8 - 1);
        int64_t x = std::clamp(int64_t(std::llrint(v * scale)), int64_t(-scale), int64_t(scale) - 1);
        // The lowest byte goes first, so 0x1234 is stored as 34 12 on any machine.
        for (uint32_t b = 0; b < width; b++) at[b] = uint8_t(uint64_t(x) >> (8 * b));
    }
    // The next call reads on from here. At the end a call succeeds with zero bytes.
    sound->read_pos += frames;
    if (read) *read = uint32_t(frames * frame_bytes);
    return AUDIO_OK;
}

int32_t audio_sound_seek_data(audio_sound *sound, uint32_t pcm_frame)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (sound->stream) return AUDIO_ERR_UNSUPPORTED;
    // The place just past the last frame is allowed; a read from there returns nothing.
    if (pcm_frame > sound->frames) return AUDIO_ERR_INVALID_PARAM;
    sound->read_pos = pcm_frame;
    return AUDIO_OK;
}

// Used by plays started afterwards, since a running play has its own copy in its slot.
int32_t audio_sound_set_loop_count(audio_sound *sound, int32_t loop_count)
{
    audio_guard guard(audio_lock);
    if (!audio_sound_ok(sound)) return AUDIO_ERR_INVALID_HANDLE;
    if (loop_count < -1) return AUDIO_ERR_INVALID_PARAM;
    sound->loop_count = loop_count;
    return AUDIO_OK;
}
