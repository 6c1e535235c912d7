// Movie reading and writing over libavformat, libavcodec, libswscale and
// libswresample.
#include "platform/movie.h"

#include "platform/file_replace.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{

// Most samples the PCM queue keeps; older ones are dropped beyond it.
constexpr size_t MOVIE_PCM_MAX_SAMPLES = size_t(4) << 20;

// FFmpeg's own log lines would go to stderr, which is the debug channel.
void movie_quiet()
{
    // The log level is process-wide, so one call covers every reader and writer; call_once keeps
    // that true when movies are opened from several threads.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Both open paths and each decoded frame pass through here before sizes reach a buffer
// calculation. The arguments are 64-bit and the side limits are tested first, so w * h is
// multiplied only once both factors are known to be small.
bool movie_size_ok(int64_t w, int64_t h)
{
    return w > 0 && h > 0 && w <= MOVIE_MAX_SIDE && h <= MOVIE_MAX_SIDE && w * h <= MOVIE_MAX_PIXELS;
}

} // namespace

// State of one movie being played. Pictures and sound share a single demuxer, so whichever of
// movie_next_frame and movie_next_audio reads a packet takes it from the other. The struct owns
// its pointers, and movie_close can release it at any stage of opening because unset ones stay
// null.
struct movie_reader {
    AVFormatContext *format = nullptr;
    AVCodecContext *video = nullptr;
    AVCodecContext *audio = nullptr;
    int video_index = -1;
    int audio_index = -1;
    SwsContext *scale = nullptr;
    SwrContext *resample = nullptr;
    AVFrame *frame = nullptr;
    AVFrame *audio_frame = nullptr;
    AVPacket *packet = nullptr;
    movie_info info{};
    // First timestamp of the video stream, in that stream's time base. It is subtracted when a
    // frame time is reported and added back when seeking, so callers see times that begin at 0.
    int64_t start_pts = 0;
    // Time of the last converted frame, the base for guessing the next when a frame has no
    // timestamp. At -1 the guess comes out as 0.
    int64_t last_ms = -1;
    bool flushed = false;    // the demuxer ended and the decoder was told
    int64_t audio_from = -1; // after a seek: the first sample (at the audio rate) kept
    int64_t audio_start_pts = 0;
    std::vector<int16_t> pcm; // queued samples from pcm_head on
    // Reading moves this index forward instead of erasing from the front; movie_pcm_push reclaims
    // the space later. It never passes pcm.size().
    size_t pcm_head = 0;
};

namespace
{

// Returns 0 and hands the opened decoder to the caller, who must free it. On failure the
// half-built context is freed here and *out stays untouched.
int movie_open_decoder(AVFormatContext *format, int index, AVCodecContext **out)
{
    AVStream *st = format->streams[index];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx) return AVERROR(ENOMEM);
    int err = avcodec_parameters_to_context(ctx, st->codecpar);
    if (err >= 0) err = avcodec_open2(ctx, codec, nullptr);
    if (err < 0) {
        avcodec_free_context(&ctx);
        return err;
    }
    *out = ctx;
    return 0;
}

// Appends n interleaved values, counted singly and not per channel pair. info.audio_channels must
// be nonzero, which holds while the audio decoder exists.
void movie_pcm_push(movie_reader *r, const int16_t *samples, size_t n)
{
    // Compacts once at least half of the vector has been read, so the number of values moved never
    // exceeds the number already consumed. With 1000 stored and 500 read, the remaining 500 move
    // to the front.
    if (r->pcm_head > 0 && r->pcm_head * 2 >= r->pcm.size()) {
        r->pcm.erase(r->pcm.begin(), r->pcm.begin() + ptrdiff_t(r->pcm_head));
        r->pcm_head = 0;
    }
    size_t queued = r->pcm.size() - r->pcm_head;
    if (queued + n > MOVIE_PCM_MAX_SAMPLES) {
        // Makes room by giving up the oldest sound. With a limit of 4194304, 4194000 queued and
        // 2048 arriving, 1744 are dropped.
        size_t drop = std::min(queued, queued + n - MOVIE_PCM_MAX_SAMPLES);
        // Drops whole sample groups only; an odd count in stereo would swap left and right for all
        // that follows.
        drop -= drop % size_t(r->info.audio_channels);
        r->pcm_head += drop;
        if (n > MOVIE_PCM_MAX_SAMPLES) return;
    }
    // If memory runs out, this block of sound is lost and playback goes on with what was queued.
    try {
        r->pcm.insert(r->pcm.end(), samples, samples + n);
    } catch (const std::bad_alloc &) {
    }
}

// After a seek: how many of the frame's first `got` samples lie before the
// time sought (the seek lands on a key frame before it).
size_t movie_audio_skip(movie_reader *r, const AVFrame *f, int got)
{
    if (r->audio_from < 0 || got <= 0) return 0;
    int64_t ts = f->best_effort_timestamp;
    // Without a timestamp the frame cannot be placed, so trimming is given up and sound is kept
    // from here on.
    if (ts == AV_NOPTS_VALUE) {
        r->audio_from = -1;
        return 0;
    }
    AVStream *st = r->format->streams[r->audio_index];
    int64_t first = av_rescale_q(ts - r->audio_start_pts, st->time_base, AVRational{1, r->info.audio_rate});
    // Both numbers count samples at the audio rate. If 66150 is sought and the frame starts at
    // 65536 with 1024 samples, skip is 614 and the last 410 are kept. A frame starting at 64512
    // gives 1638, which is clamped to 1024, so the whole frame goes.
    int64_t skip = r->audio_from - first;
    // The target lies in or before this frame, so later frames need no trimming. Otherwise
    // audio_from stays set for the next one.
    if (skip < got) r->audio_from = -1;
    return size_t(std::clamp<int64_t>(skip, 0, got));
}

// Decodes one audio packet into the PCM queue; errors drop the packet.
void movie_decode_audio(movie_reader *r, const AVPacket *packet)
{
    if (!r->audio || avcodec_send_packet(r->audio, packet) < 0) return;
    std::vector<int16_t> out;
    // One packet may yield several frames or none, so the decoder is drained until it has nothing
    // more to give.
    while (avcodec_receive_frame(r->audio, r->audio_frame) == 0) {
        AVFrame *f = r->audio_frame;
        if (f->nb_samples > 0 && f->nb_samples < (1 << 20)) {
            // An upper bound that includes samples the resampler still holds; swr_convert reports
            // how many it really wrote.
            int room = swr_get_out_samples(r->resample, f->nb_samples);
            if (room > 0) {
                out.resize(size_t(room) * size_t(r->info.audio_channels));
                uint8_t *dst = reinterpret_cast<uint8_t *>(out.data());
                int got = swr_convert(r->resample, &dst, room, const_cast<const uint8_t **>(f->extended_data),
                                      f->nb_samples);
                size_t skip = movie_audio_skip(r, f, got);
                if (got > 0 && size_t(got) > skip)
                    movie_pcm_push(r, out.data() + skip * size_t(r->info.audio_channels),
                                   (size_t(got) - skip) * size_t(r->info.audio_channels));
            }
        }
        av_frame_unref(f);
    }
}

// Fills the audio half of the reader. On false it may leave some of it allocated, and the caller
// must then run movie_drop_audio.
bool movie_open_audio(movie_reader *r)
{
    if (r->audio_index < 0 || movie_open_decoder(r->format, r->audio_index, &r->audio) < 0) return false;
    AVCodecContext *a = r->audio;
    if (a->sample_rate <= 0 || a->sample_rate > 384000 || a->ch_layout.nb_channels <= 0) return false;
    // Mono stays mono and anything wider is mixed to stereo, so info.audio_channels is 1 or 2
    // while sound is present.
    int channels = a->ch_layout.nb_channels >= 2 ? 2 : 1;
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, channels);
    // Output is interleaved 16-bit at the source's own rate. Only format and layout change, which
    // lets movie_audio_skip compare output counts with positions at that rate.
    int err = swr_alloc_set_opts2(&r->resample, &out_layout, AV_SAMPLE_FMT_S16, a->sample_rate, &a->ch_layout,
                                  a->sample_fmt, a->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (err < 0 || swr_init(r->resample) < 0) return false;
    r->audio_frame = av_frame_alloc();
    if (!r->audio_frame) return false;
    r->info.has_audio = true;
    AVStream *st = r->format->streams[r->audio_index];
    r->audio_start_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    r->info.audio_channels = channels;
    r->info.audio_rate = a->sample_rate;
    return true;
}

// Returns the reader to its silent state. The free calls accept null and reset the pointers, so it
// may run after a partial open or more than once. Samples already queued stay readable.
void movie_drop_audio(movie_reader *r)
{
    avcodec_free_context(&r->audio);
    swr_free(&r->resample);
    av_frame_free(&r->audio_frame);
    // With -1 no packet matches the audio stream any more, so movie_next_frame passes over sound
    // packets.
    r->audio_index = -1;
    r->info.has_audio = false;
    r->info.audio_channels = 0;
    r->info.audio_rate = 0;
}

} // namespace

// Returns null on failure. A nonzero *error means the file could not be opened or the arguments or
// first allocation failed; null with *error 0 means the file did open but no reader could be set
// up for its pictures.
movie_reader *movie_open(const char *path, int *error)
{
    movie_quiet();
    int dummy;
    if (!error) error = &dummy;
    *error = AVERROR(EINVAL);
    if (!path) return nullptr;
    movie_reader *r = new (std::nothrow) movie_reader();
    if (!r) return nullptr;
    // On failure this frees the format context and nulls it, so movie_close has nothing to close
    // twice.
    int err = avformat_open_input(&r->format, path, nullptr, nullptr);
    if (err < 0) {
        *error = err;
        movie_close(r);
        return nullptr;
    }
    *error = 0;
    if (avformat_find_stream_info(r->format, nullptr) < 0) {
        movie_close(r);
        return nullptr;
    }
    r->video_index = av_find_best_stream(r->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (r->video_index < 0 || movie_open_decoder(r->format, r->video_index, &r->video) < 0 ||
        !movie_size_ok(r->video->width, r->video->height)) {
        movie_close(r);
        return nullptr;
    }
    r->frame = av_frame_alloc();
    r->packet = av_packet_alloc();
    if (!r->frame || !r->packet) {
        movie_close(r);
        return nullptr;
    }
    // The output size is fixed here for the life of the reader; callers size their RGB buffer from
    // it as width * height * 3 bytes.
    r->info.width = r->video->width;
    r->info.height = r->video->height;
    AVStream *st = r->format->streams[r->video_index];
    r->start_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // The container's duration counts microseconds, so 2500000 becomes 2500 ms. The video stream's
    // own length is the fallback, and with neither known duration_ms stays 0.
    if (r->format->duration != AV_NOPTS_VALUE && r->format->duration > 0)
        r->info.duration_ms = r->format->duration / (AV_TIME_BASE / 1000);
    else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        r->info.duration_ms = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000});
    // Passing the video index prefers a sound stream that belongs with the chosen pictures.
    r->audio_index = av_find_best_stream(r->format, AVMEDIA_TYPE_AUDIO, -1, r->video_index, nullptr, 0);
    if (!movie_open_audio(r))
        movie_drop_audio(r); // a movie whose sound cannot be decoded still plays its pictures
    return r;
}

// Accepts null and readers that failed partway through movie_open.
void movie_close(movie_reader *r)
{
    if (!r) return;
    sws_freeContext(r->scale);
    movie_drop_audio(r);
    avcodec_free_context(&r->video);
    av_frame_free(&r->frame);
    av_packet_free(&r->packet);
    avformat_close_input(&r->format);
    delete r;
}

const movie_info *movie_get_info(const movie_reader *r)
{
    return r ? &r->info : nullptr;
}

namespace
{

// Writes r->frame into rgb as packed 24-bit rows and works out its time. Returns 1 when shown, or
// an error that makes movie_next_frame skip the frame.
int movie_convert_frame(movie_reader *r, uint8_t *rgb, int64_t *time_ms)
{
    AVFrame *f = r->frame;
    if (f->width <= 0 || f->height <= 0 || !movie_size_ok(f->width, f->height) || f->format < 0)
        return AVERROR_INVALIDDATA;
    // The scaler is reused until the frame's size or pixel format changes. The target stays at
    // info's size, so a stream that changes resolution midway still fits the caller's buffer.
    r->scale =
        sws_getCachedContext(r->scale, f->width, f->height, AVPixelFormat(f->format), r->info.width,
                             r->info.height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!r->scale) return AVERROR(EINVAL);
    uint8_t *dst[4] = {rgb, nullptr, nullptr, nullptr};
    int dst_stride[4] = {r->info.width * 3, 0, 0, 0};
    if (sws_scale(r->scale, f->data, f->linesize, 0, f->height, dst, dst_stride) <= 0) return AVERROR(EINVAL);
    AVStream *st = r->format->streams[r->video_index];
    int64_t ts = f->best_effort_timestamp;
    int64_t ms;
    // One past the previous time keeps reported times rising when the stream gives none.
    if (ts == AV_NOPTS_VALUE)
        ms = r->last_ms + 1;
    else
        ms = av_rescale_q(ts - r->start_pts, st->time_base, AVRational{1, 1000});
    r->last_ms = ms;
    if (time_ms) *time_ms = std::max<int64_t>(ms, 0);
    return 1;
}

} // namespace

// Returns 1 with a picture in rgb, 0 at the end, or a negative error. The decoder is asked first
// and fed only when it wants input, since one packet can release several frames. Sound packets met
// on the way are decoded into the PCM queue.
int movie_next_frame(movie_reader *r, uint8_t *rgb, int64_t *time_ms)
{
    if (!r || !rgb) return AVERROR(EINVAL);
    for (;;) {
        int err = avcodec_receive_frame(r->video, r->frame);
        if (err == 0) {
            int got = movie_convert_frame(r, rgb, time_ms);
            av_frame_unref(r->frame);
            if (got == 1) return 1;
            continue; // a frame that cannot be shown is skipped
        }
        if (err == AVERROR_EOF) return 0;
        if (err != AVERROR(EAGAIN)) return err;
        // The decoder wants more input but the demuxer has none, so this is the end too.
        if (r->flushed) return 0;
        err = av_read_frame(r->format, r->packet);
        // Any read failure counts as the end. The null packet puts the decoder into draining, and
        // the loop then collects the frames it was holding back until it reports EOF.
        if (err < 0) {
            avcodec_send_packet(r->video, nullptr);
            r->flushed = true;
            continue;
        }
        if (r->packet->stream_index == r->video_index)
            avcodec_send_packet(r->video, r->packet); // a damaged packet is dropped
        else if (r->packet->stream_index == r->audio_index)
            movie_decode_audio(r, r->packet);
        av_packet_unref(r->packet);
    }
}

void movie_drop_sound(movie_reader *r)
{
    if (r) movie_drop_audio(r);
}

// Reads ahead for sound alone: 1 after an audio packet was handled, 0 at the end or without sound,
// negative on a read error. Video packets passed on the way are discarded undecoded. A result of 1
// does not promise new samples, as the packet may be damaged or trimmed after a seek.
int movie_next_audio(movie_reader *r)
{
    if (!r || !r->audio || r->flushed) return 0;
    for (;;) {
        int err = av_read_frame(r->format, r->packet);
        if (err < 0) {
            r->flushed = true;
            return err == AVERROR_EOF ? 0 : err;
        }
        bool sound = r->packet->stream_index == r->audio_index;
        if (sound) movie_decode_audio(r, r->packet);
        av_packet_unref(r->packet);
        if (sound) return 1;
    }
}

// Lands on a key frame at or before ms, so the next pictures may be earlier than asked and the
// caller decodes forward to the wanted one. Sound is trimmed to the exact sample instead. Negative
// times count as 0.
int movie_seek(movie_reader *r, int64_t ms)
{
    if (!r) return AVERROR(EINVAL);
    AVStream *st = r->format->streams[r->video_index];
    // Rounded down: the frame shown at ms is the one that began before it.
    int64_t ts = r->start_pts;
    // The 128-bit product cannot overflow for large times or fine time bases. With a 1/30 time
    // base, 50 ms gives 50 * 30 / 1000 = 1, the frame that began at 33 ms.
    if (st->time_base.num > 0 && st->time_base.den > 0)
        ts += int64_t(__int128(std::max<int64_t>(ms, 0)) * st->time_base.den /
                      (__int128(st->time_base.num) * 1000));
    int err = av_seek_frame(r->format, r->video_index, ts, AVSEEK_FLAG_BACKWARD);
    // Second try for streams where no key frame can be found: any frame is accepted as the landing
    // point.
    if (err < 0) err = av_seek_frame(r->format, r->video_index, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    // Drops frames from the old position and takes the decoder out of draining, without which it
    // would accept no packets after the end had been reached.
    avcodec_flush_buffers(r->video);
    if (r->audio) avcodec_flush_buffers(r->audio);
    r->flushed = false;
    r->last_ms = -1;
    r->pcm.clear();
    r->pcm_head = 0;
    // The first sample to keep: 1500 ms at 44100 Hz gives 66150. movie_audio_skip drops what comes
    // before it.
    r->audio_from = r->audio ? int64_t(std::max<int64_t>(ms, 0)) * r->info.audio_rate / 1000 : -1;
    return err < 0 ? err : 0;
}

// Takes up to max_samples single values from the queue and returns how many were copied, which can
// be fewer or 0. It does not decode; the queue is filled by movie_next_frame and movie_next_audio.
size_t movie_read_audio(movie_reader *r, int16_t *out, size_t max_samples)
{
    if (!r || !out) return 0;
    size_t n = std::min(max_samples, r->pcm.size() - r->pcm_head);
    if (n == 0) return 0;
    memcpy(out, r->pcm.data() + r->pcm_head, n * sizeof(int16_t));
    r->pcm_head += n;
    return n;
}

// --- Writer ---

struct movie_writer {
    AVFormatContext *format = nullptr;
    AVCodecContext *encoder = nullptr;
    AVStream *stream = nullptr;
    SwsContext *scale = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    // Timestamp of the next frame in encoder time base units; it grows by step per frame.
    int64_t pts = 0;
    int64_t step = 1;
    // The trailer may be written only after a successful header, so movie_writer_close checks this
    // first.
    bool header_written = false;
    int32_t width = 0, height = 0;
    // The movie is written beside its file and replaces it when closed whole.
    file_replace file;
};

namespace
{

// Compares without regard to ASCII case, but lowers only s, so ext must be given in lower case.
bool movie_ends_with(const std::string &s, const char *ext)
{
    size_t n = strlen(ext);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
        if (c != ext[i]) return false;
    }
    return true;
}

// Releases the FFmpeg objects and the writer without finishing the movie. The output is closed
// first because freeing the format context does not close it.
void movie_writer_free(movie_writer *w)
{
    if (w->format && w->format->pb) avio_closep(&w->format->pb);
    avformat_free_context(w->format);
    avcodec_free_context(&w->encoder);
    sws_freeContext(w->scale);
    av_frame_free(&w->frame);
    av_packet_free(&w->packet);
    delete w;
}

// Sends a frame (null: the end) and writes every packet that comes out.
int movie_encode(movie_writer *w, AVFrame *frame)
{
    int err = avcodec_send_frame(w->encoder, frame);
    if (err < 0) return err;
    for (;;) {
        err = avcodec_receive_packet(w->encoder, w->packet);
        // EAGAIN means the encoder wants another frame, and EOF means it is fully drained after
        // the null frame. Both are normal ends here.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
        if (err < 0) return err;
        if (w->packet->duration <= 0)
            w->packet->duration = w->step; // else the last sample of a QuickTime file lasts 0
        // Writing the header may change the stream's time base, so the packet is converted even
        // though both were set to the same value.
        av_packet_rescale_ts(w->packet, w->encoder->time_base, w->stream->time_base);
        w->packet->stream_index = w->stream->index;
        // The muxer takes over the packet's data and leaves it blank, so it can be reused without
        // an unref.
        err = av_interleaved_write_frame(w->format, w->packet);
        if (err < 0) return err;
    }
}

} // namespace

// Sets up a Motion JPEG encoder and writes the header to the temporary file. Returns null with
// *error set on failure; otherwise the caller feeds frames and must end with movie_writer_close.
movie_writer *movie_writer_open(const char *path, int32_t width, int32_t height, int32_t fps,
                                int32_t codec_quality, int *error)
{
    movie_quiet();
    int dummy;
    if (!error) error = &dummy;
    *error = AVERROR(EINVAL);
    if (!path || !movie_size_ok(width, height) || fps <= 0) return nullptr;
    movie_writer *w = new (std::nothrow) movie_writer();
    if (!w) return nullptr;
    w->width = width;
    w->height = height;
    std::string name(path);
    // The name alone picks the container: .avi in any case gives AVI, everything else QuickTime.
    bool avi = movie_ends_with(name, ".avi");
    int err = avformat_alloc_output_context2(&w->format, nullptr, avi ? "avi" : "mov", path);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (err < 0 || !codec) {
        *error = err < 0 ? err : AVERROR_ENCODER_NOT_FOUND;
        movie_writer_free(w);
        return nullptr;
    }
    w->encoder = avcodec_alloc_context3(codec);
    w->stream = avformat_new_stream(w->format, nullptr);
    w->frame = av_frame_alloc();
    w->packet = av_packet_alloc();
    if (!w->encoder || !w->stream || !w->frame || !w->packet) {
        *error = AVERROR(ENOMEM);
        movie_writer_free(w);
        return nullptr;
    }
    // QuickTime files count in 1/600 second, AVI files in frames.
    AVRational base = avi ? AVRational{1, fps} : AVRational{1, 600};
    // At 30 fps a QuickTime frame lasts 600 / 30 = 20 ticks. The floor of 1 keeps timestamps
    // moving when fps is above 600.
    w->step = avi ? 1 : std::max<int64_t>(600 / fps, 1);
    AVCodecContext *e = w->encoder;
    e->width = width;
    e->height = height;
    e->pix_fmt = AV_PIX_FMT_YUVJ420P;
    e->time_base = base;
    e->framerate = AVRational{fps, 1};
    e->flags |= AV_CODEC_FLAG_QSCALE;
    int q = std::clamp(codec_quality, 0, 1024);
    // Maps quality to the encoder's quantiser, where lower is better: 1024 gives 2, 512 gives 2 +
    // 14 = 16, and 0 gives 31.
    e->global_quality = FF_QP2LAMBDA * (2 + (1024 - q) * 29 / 1024);
    // Some containers keep codec setup data in the file header instead of the packets, and the
    // encoder must know this before it is opened.
    if (w->format->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    err = avcodec_open2(e, codec, nullptr);
    if (err >= 0) err = avcodec_parameters_from_context(w->stream->codecpar, e);
    w->stream->time_base = base;
    w->frame->format = e->pix_fmt;
    w->frame->width = width;
    w->frame->height = height;
    if (err >= 0) err = av_frame_get_buffer(w->frame, 0);
    // The open failure is the caller's to report; a failure to finish is logged.
    if (err >= 0 && !file_replace_begin(&w->file, path, 0666, true)) err = AVERROR(w->file.error);
    w->file.quiet = false;
    if (err >= 0) err = avio_open(&w->format->pb, w->file.temp.c_str(), AVIO_FLAG_WRITE);
    if (err >= 0) err = avformat_write_header(w->format, nullptr);
    if (err < 0) {
        *error = err;
        movie_writer_free(w);
        return nullptr;
    }
    w->header_written = true;
    w->scale = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, e->pix_fmt, SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
    if (!w->scale) {
        *error = AVERROR(ENOMEM);
        // The unfinished movie never replaces the old one; the caller reports the failure.
        w->file.quiet = true;
        file_replace_fail(&w->file, ENOMEM);
        movie_writer_close(w);
        return nullptr;
    }
    *error = 0;
    return w;
}

// Encodes one picture of tightly packed RGB rows, width * 3 bytes each, at the size given on
// opening.
int movie_write_frame(movie_writer *w, const uint8_t *rgb)
{
    if (!w || !rgb) return AVERROR(EINVAL);
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame its own copy before it is overwritten.
    int err = av_frame_make_writable(w->frame);
    if (err < 0) return err;
    const uint8_t *src[4] = {rgb, nullptr, nullptr, nullptr};
    int src_stride[4] = {w->width * 3, 0, 0, 0};
    sws_scale(w->scale, src, src_stride, 0, w->height, w->frame->data, w->frame->linesize);
    w->frame->pts = w->pts;
    w->pts += w->step;
    return movie_encode(w, w->frame);
}

// Finishes the movie and frees the writer whatever the outcome, so w must not be used afterwards.
// The first error met is the one returned, while later steps still run to release what they hold.
int movie_writer_close(movie_writer *w)
{
    if (!w) return AVERROR(EINVAL);
    int err = 0;
    if (w->header_written) {
        // The null frame drains the encoder; its last packets must be written before the trailer.
        err = movie_encode(w, nullptr);
        int done = av_write_trailer(w->format);
        if (err >= 0) err = done;
    }
    if (w->format && w->format->pb) {
        // Closing flushes buffered output, so a failed write may first show up here. It has to
        // come before the temporary file takes the old one's place.
        int closed = avio_closep(&w->format->pb);
        if (err >= 0) err = closed;
    }
    // A system error keeps its number for the log line.
    if (err < 0 && -err < 4096) file_replace_fail(&w->file, -err);
    // An empty temp name means no replacement was begun. The flag tells file_replace_end whether
    // the movie is whole, and its own failure becomes the result only if nothing failed earlier.
    if (!w->file.temp.empty() && file_replace_end(&w->file, err >= 0) != 0 && err >= 0)
        err = AVERROR(w->file.error);
    movie_writer_free(w);
    return err < 0 ? err : 0;
}
