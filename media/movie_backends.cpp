// Movie playback of ".avi", ".mov" and ".m4v" files and QuickTime writing
// over platform/movie.
#include "media/movie_backends.h"

#include "engine/log.h"
#include "engine/wstring.h"
#include "platform/os_helpers.h"
#include "imaging/image.h"
#include "media/media.h"
#include "media/ogg_theora.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "platform/lazy_lib.h"
#include "platform/movie.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

movie_clock_fn movie_backends_clock = clock_ms;

namespace
{

// A clock jump longer than this seeks instead of decoding every frame between.
constexpr int64_t MOVIE_DECODE_AHEAD_MS = 5000;
constexpr uint32_t MOVIE_E_FAIL = 0x80004005u;
// A clock that goes back by more than this went round a looping sound.
constexpr int64_t MOVIE_WRAP_MS = 100;

struct movie_player {
    movie_reader *reader = nullptr;
    // The sound track: a second reader of the file feeds a stream of the
    // audio engine, whose channel position is then the movie's clock.
    movie_reader *sound_reader = nullptr;
    audio_sound *sound = nullptr;
    audio_channel *channel = nullptr;
    lock_handle lock = nullptr; // the sound reader: mixing thread and main thread
    bool sound_rewound = false; // the PCM source started the sound again (looping)
    int64_t last_clock = 0;     // the clock at the last update
    bool looping = false;       // copied for the mixing thread
    bool border = false;        // QuickTime frame image layout
    bool playing = false;
    int64_t position_ms = 0; // position at base_clock
    int32_t base_clock = 0;
    int64_t duration_ms = 0;
    std::vector<uint8_t> next; // the next decoded frame, not yet due
    int64_t next_time = 0;
    bool has_next = false;
    bool at_end = false;
};

movie_player *movie_player_of(media_record *m)
{
    return m ? static_cast<movie_player *>(m->backend) : nullptr;
}

int64_t movie_position(movie_player *p)
{
    if (p->channel) {
        uint32_t ms = 0;
        if (audio_channel_get_position(p->channel, &ms) == AUDIO_OK) return ms;
        // The sound ended by itself: the movie stands at its end.
        p->channel = nullptr;
        p->playing = false;
        p->position_ms = p->duration_ms;
        return p->position_ms;
    }
    if (!p->playing || p->sound) return p->position_ms;
    return p->position_ms + std::max<int64_t>(int64_t(movie_backends_clock()) - p->base_clock, 0);
}

void movie_rebase(movie_player *p, int64_t position)
{
    p->position_ms = position;
    p->base_clock = movie_backends_clock();
}

// Packed RGB rows into the frame image: as they are, or with the QuickTime
// border (each row: first pixel, the picture, last pixel, black; rows: the
// first source row twice, the rest, the last again, then black).
void movie_show(media_record *m, const movie_player *p, const uint8_t *rgb)
{
    image_record *img = m->frame_image;
    if (!img || !img->pixels) return;
    size_t w = size_t(m->width), h = size_t(m->height);
    if (!p->border) {
        memcpy(img->pixels, rgb, w * h * 3);
    } else {
        size_t out_w = w + 3;
        for (size_t row = 0; row < h + 3; row++) {
            uint8_t *out = img->pixels + row * out_w * 3;
            if (row == h + 2) {
                memset(out, 0, out_w * 3);
                continue;
            }
            size_t src_row = row == 0 ? 0 : std::min(row - 1, h - 1);
            const uint8_t *in = rgb + src_row * w * 3;
            memcpy(out, in, 3);
            memcpy(out + 3, in, w * 3);
            memcpy(out + (w + 1) * 3, in + (w - 1) * 3, 3);
            memset(out + (w + 2) * 3, 0, 3);
        }
    }
    media_stamp_frame(m);
}

// Decodes up to the position and shows the newest frame that is due; with
// show_first, the first frame after the position when none is due.
void movie_catch_up(media_record *m, movie_player *p, int64_t position, bool show_first)
{
    if (p->has_next && position - p->next_time > MOVIE_DECODE_AHEAD_MS) {
        movie_seek(p->reader, position);
        p->has_next = false;
        p->at_end = false;
    }
    std::vector<uint8_t> due;
    bool shown = false;
    for (;;) {
        if (!p->has_next) {
            if (p->at_end) break;
            if (movie_next_frame(p->reader, p->next.data(), &p->next_time) != 1) {
                p->at_end = true;
                break;
            }
            p->has_next = true;
        }
        if (p->next_time > position) break;
        due.swap(p->next);
        if (p->next.size() != due.size()) p->next.resize(due.size());
        p->has_next = false;
        shown = true;
    }
    if (shown)
        movie_show(m, p, due.data());
    else if (show_first && p->has_next)
        movie_show(m, p, p->next.data());
}

void movie_rewind(movie_player *p)
{
    movie_seek(p->reader, 0);
    p->has_next = false;
    p->at_end = false;
    movie_rebase(p, 0);
}

int movie_update(media_record *m)
{
    movie_player *p = movie_player_of(m);
    if (!p) return -1;
    p->looping = m->looping != 0;
    int64_t pos = movie_position(p);
    if (p->channel) {
        // The looping sound went round: the pictures start again too.
        if (pos + MOVIE_WRAP_MS < p->last_clock) {
            movie_seek(p->reader, 0);
            p->has_next = false;
            p->at_end = false;
        }
    } else if (m->looping && p->duration_ms > 0 && pos >= p->duration_ms) {
        movie_rewind(p);
        pos = 0;
    }
    p->last_clock = pos;
    movie_catch_up(m, p, pos, false);
    return 0;
}

// The stream's PCM source (the audio engine's mixing thread): 16-bit
// samples of the sound track; silence past its end unless looping.
int32_t movie_pcm_read(audio_sound *sound, void *data, uint32_t bytes)
{
    void *user = nullptr;
    audio_sound_get_user_data(sound, &user);
    movie_player *p = static_cast<movie_player *>(user);
    memset(data, 0, bytes);
    if (!p || !p->sound_reader) return 0;
    lock_guard hold(p->lock);
    int16_t *out = static_cast<int16_t *>(data);
    size_t want = bytes / sizeof(int16_t), got = 0;
    bool rewound = false;
    while (got < want) {
        got += movie_read_audio(p->sound_reader, out + got, want - got);
        if (got >= want) break;
        int more = movie_next_audio(p->sound_reader);
        if (more > 0) continue;
        if (!p->looping || rewound) break;
        movie_seek(p->sound_reader, 0);
        rewound = true;
    }
    return 0;
}

// Plays the stream on a channel, paused, from the position.
bool movie_start_channel(movie_player *p)
{
    if (audio_play_sound(audio_system, AUDIO_CHANNEL_FREE, p->sound, true, &p->channel) != AUDIO_OK) {
        p->channel = nullptr;
        return false;
    }
    audio_channel_set_loop_count(p->channel, p->looping ? -1 : 0);
    if (p->position_ms > 0 && audio_channel_set_position(p->channel, uint32_t(p->position_ms)) != AUDIO_OK) {
        audio_channel_stop(p->channel);
        p->channel = nullptr;
        return false;
    }
    return true;
}

int movie_play(media_record *m)
{
    movie_player *p = movie_player_of(m);
    if (!p) return -1;
    p->looping = m->looping != 0;
    if (p->sound) {
        if (!p->channel) {
            if (p->duration_ms > 0 && p->position_ms >= p->duration_ms) {
                // Played to the end: from the start again.
                lock_guard hold(p->lock);
                movie_seek(p->sound_reader, 0);
                p->position_ms = 0;
            }
            if (!movie_start_channel(p)) return -1;
            p->last_clock = p->position_ms;
        }
        p->playing = true;
        return audio_channel_set_paused(p->channel, false) == AUDIO_OK ? 0 : -1;
    }
    if (!p->playing) {
        movie_rebase(p, p->position_ms);
        p->playing = true;
    }
    return 0;
}

int movie_stop(media_record *m)
{
    movie_player *p = movie_player_of(m);
    if (!p) return -1;
    p->position_ms = std::min(movie_position(p), std::max<int64_t>(p->duration_ms, 0));
    p->playing = false;
    if (p->channel) audio_channel_set_paused(p->channel, true);
    return 0;
}

int movie_seek_to(media_record *m, int64_t target)
{
    movie_player *p = movie_player_of(m);
    if (!p) return -1;
    if (p->duration_ms > 0) target = std::min(target, p->duration_ms);
    if (movie_seek(p->reader, target) < 0 && target != 0) return -1;
    p->has_next = false;
    p->at_end = false;
    movie_rebase(p, target);
    if (p->sound_reader) {
        bool was_paused = true;
        if (p->channel) {
            audio_channel_get_paused(p->channel, &was_paused);
            audio_channel_set_paused(p->channel, true);
        }
        {
            lock_guard hold(p->lock);
            movie_seek(p->sound_reader, target);
        }
        if (p->channel) {
            if (audio_channel_set_position(p->channel, uint32_t(target)) != AUDIO_OK) {
                // Past the sound's end: the sound stops, the pictures stay.
                audio_channel_stop(p->channel);
                p->channel = nullptr;
                p->playing = false;
            } else {
                audio_channel_set_paused(p->channel, was_paused);
            }
        }
        p->last_clock = target;
    }
    movie_catch_up(m, p, target, true);
    return 0;
}

// The file backend reads the time as unsigned milliseconds.
int movie_avi_seek(media_record *m, int32_t ms)
{
    return movie_seek_to(m, int64_t(uint32_t(ms)));
}

// The QuickTime backend: a negative time goes to the beginning.
int movie_quicktime_seek(media_record *m, int32_t ms)
{
    return movie_seek_to(m, std::max<int64_t>(ms, 0));
}

int movie_tell(media_record *m, uint32_t *ms)
{
    movie_player *p = movie_player_of(m);
    if (!p || !ms) return -1;
    int64_t pos = movie_position(p);
    if (p->duration_ms > 0) pos = std::min(pos, p->duration_ms);
    *ms = uint32_t(std::clamp<int64_t>(pos, 0, UINT32_MAX));
    return 0;
}

int movie_length(media_record *m, uint32_t *ms)
{
    movie_player *p = movie_player_of(m);
    if (!p || !ms) return -1;
    *ms = uint32_t(std::clamp<int64_t>(p->duration_ms, 0, UINT32_MAX));
    return 0;
}

void movie_player_free(movie_player *p)
{
    // Releasing the sound stops its channel: no PCM callback runs after it.
    if (p->sound) audio_sound_release(p->sound);
    movie_close(p->sound_reader);
    movie_close(p->reader);
    if (p->lock) mutex_destroy(p->lock);
    delete p;
}

int movie_close_player(media_record *m)
{
    movie_player *p = movie_player_of(m);
    if (!p) return -1;
    movie_player_free(p);
    m->backend = nullptr;
    return 0;
}

// The sound track as a stream of the audio engine, fed by a reader of its
// own. Without an audio engine, or when it refuses the stream, the movie
// plays its pictures on the millisecond clock.
void movie_open_sound(movie_player *p, const char *path, const movie_info *info)
{
    if (!audio_system) return;
    movie_reader *r = movie_open(path, nullptr);
    const movie_info *ri = movie_get_info(r);
    if (!r || !ri->has_audio || ri->audio_channels != info->audio_channels ||
        ri->audio_rate != info->audio_rate) {
        movie_close(r);
        return;
    }
    audio_sound_info si{};
    si.format = AUDIO_FORMAT_PCM16;
    si.channels = ri->audio_channels;
    si.frequency = ri->audio_rate;
    si.decode_buffer_bytes = 16384;
    si.pcm_read = movie_pcm_read;
    si.user_data = p;
    int64_t frame_bytes = int64_t(si.channels) * 2;
    int64_t frames = info->duration_ms * int64_t(si.frequency) / 1000;
    si.length_bytes =
        uint32_t(std::clamp<int64_t>(frames, 0, int64_t(UINT32_MAX) / frame_bytes) * frame_bytes);
    if (audio_sound_create(audio_system, nullptr, AUDIO_MODE_USER | AUDIO_MODE_STREAM | 0x4A, &si,
                           &p->sound) != AUDIO_OK) {
        p->sound = nullptr;
        movie_close(r);
        return;
    }
    p->sound_reader = r;
}

// Opens the reader and fills the record; the caller logs failures.
int movie_player_open(media_record *m, const char16_t *name, bool border, int *error)
{
    *error = -EINVAL;
    if (!m || !name) return -1;
    std::string path = to_utf8(name);
    movie_reader *reader = movie_open(path.c_str(), error);
    if (!reader) return -1;
    const movie_info *info = movie_get_info(reader);
    movie_player *p = new (std::nothrow) movie_player();
    image_record *frame = nullptr;
    if (p) {
        try {
            p->next.resize(size_t(info->width) * size_t(info->height) * 3);
        } catch (const std::bad_alloc &) {
            delete p;
            p = nullptr;
        }
    }
    if (p)
        frame = border ? image_new(info->width + 3, info->height + 3, IMAGE_RGB, nullptr)
                       : image_new(info->width, info->height, IMAGE_RGB, nullptr);
    if (!p || !frame) {
        delete p;
        movie_close(reader);
        *error = 0;
        return -1;
    }
    p->reader = reader;
    p->border = border;
    p->duration_ms = info->duration_ms;
    p->looping = m->looping != 0;
    mutex_create(&p->lock);
    bool has_audio = info->has_audio;
    if (has_audio) movie_open_sound(p, path.c_str(), info);
    movie_drop_sound(reader);
    image_free(m->frame_image);
    m->frame_image = frame;
    m->width = info->width;
    m->height = info->height;
    m->has_video = 1;
    m->has_audio = has_audio ? 1 : 0;
    m->frame_stamp = 0;
    m->backend = p;
    m->callbacks = media_callbacks{};
    m->callbacks.update = movie_update;
    m->callbacks.play = movie_play;
    m->callbacks.stop = movie_stop;
    m->callbacks.seek = border ? movie_quicktime_seek : movie_avi_seek;
    m->callbacks.tell = movie_tell;
    m->callbacks.length = movie_length;
    m->callbacks.close = movie_close_player;
    return 0;
}

} // namespace

int media_avi_open(media_record *m, const char16_t *name)
{
    int error;
    if (movie_player_open(m, name, false, &error) == 0) return 0;
    log_printf("warn: Couldn't add Source, hr=%08x.\n", MOVIE_E_FAIL);
    return -1;
}

int media_graph_open(media_record *m, const char16_t *name)
{
    (void) m;
    (void) name;
    // A saved filter graph is a Windows structured-storage document naming
    // Windows filters; nothing here can build it.
    log_printf("warn: Couldn't load graph file, hr=%08x.\n", MOVIE_E_FAIL);
    return -1;
}

int media_quicktime_open(media_record *m, const char16_t *name)
{
    int error;
    if (movie_player_open(m, name, true, &error) == 0) {
        movie_seek_to(m, 0);
        return 0;
    }
    if (error != 0)
        log_printf("warn: OpenMovieFile failed, err=%d.\n", error);
    else
        log_printf("warn: Could not get movie from file.\n");
    return -1;
}

// --- QuickTime writer ---

namespace
{

struct movie_recorder {
    movie_writer *writer = nullptr;
};

int movie_writer_frame(media_record *m, image_record *image)
{
    movie_recorder *r = m ? static_cast<movie_recorder *>(m->backend) : nullptr;
    if (!r || !r->writer) return -1;
    if (!image) image = m->frame_image;
    if (!image || !image->pixels || image->bytes_per_pixel != 3 || image->width != m->width ||
        image->height != m->height)
        return -1;
    return movie_write_frame(r->writer, image->pixels) < 0 ? -1 : 0;
}

int movie_writer_finish(media_record *m)
{
    movie_recorder *r = m ? static_cast<movie_recorder *>(m->backend) : nullptr;
    if (!r) return -1;
    int err = movie_writer_close(r->writer);
    delete r;
    m->backend = nullptr;
    m->callbacks.write_frame = nullptr;
    m->callbacks.close_writer = nullptr;
    m->callbacks.close = nullptr;
    return err < 0 ? -1 : 0;
}

} // namespace

int32_t quicktime_codec_quality(float quality)
{
    float q = quality == quality ? std::clamp(quality, 0.0f, 1.0f) : 0.0f;
    if (q < 0.2f) return 0;
    if (q < 0.4f) return 256;
    if (q < 0.6f) return 512;
    if (q < 0.8f) return 768;
    if (q < 1.0f) return 1023;
    return 1024;
}

int media_quicktime_writer_open(media_record *m, const char16_t *name)
{
    if (!m || !name) return -1;
    int error = -EINVAL;
    movie_writer *writer = nullptr;
    if (m->frames_per_second > 0) {
        std::string path = to_utf8(name);
        writer = movie_writer_open(path.c_str(), m->width, m->height, m->frames_per_second,
                                   quicktime_codec_quality(m->quality), &error);
    }
    if (!writer) {
        log_printf("warn: CreateMovieFile failed, err=%d.\n", error);
        return -1;
    }
    movie_recorder *r = new (std::nothrow) movie_recorder();
    image_record *frame = image_new(m->width, m->height, IMAGE_RGB, nullptr);
    if (!r || !frame) {
        delete r;
        image_free(frame);
        movie_writer_close(writer);
        return -1;
    }
    r->writer = writer;
    image_free(m->frame_image);
    m->frame_image = frame;
    m->backend = r;
    m->callbacks = media_callbacks{};
    m->callbacks.write_frame = movie_writer_frame;
    m->callbacks.close_writer = movie_writer_finish;
    // An abandoned writer is still finished and released when it is closed.
    m->callbacks.close = movie_writer_finish;
    return 0;
}

int quicktime_available()
{
    return lazy_library_findable(&lazy_lib_ffmpeg) ? 1 : 0;
}

void media_backends_install()
{
    media_open_directshow_file = media_avi_open;
    media_open_directshow_graph = media_graph_open;
    media_open_quicktime_player = media_quicktime_open;
    media_open_quicktime_writer = media_quicktime_writer_open;
    media_open_ogg_player = media_ogg_open;
    media_open_ogg_writer = media_ogg_writer_open;
}
