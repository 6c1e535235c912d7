// Movie fixtures for the video tests: QuickTime (".mov") and AVI files of
// solid-colour frames with an optional sine tone as their sound track,
// written with FFmpeg's libraries (JPEG pictures, 16-bit PCM sound).
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Makes a small movie by filling raw frames, encoding them and interleaving the packets into a
// container. The streams and encoders are set up first, then the header is written, then each
// picture is followed by its own slice of sound, and at the end the encoders are drained before
// the trailer. One flag carries a failure through the later steps, so that they are skipped and
// control still reaches the common clean-up.
struct movie_fixture_rgb {
    uint8_t r, g, b;
};

// Encodes a frame (null: the end) and writes what comes out.
inline bool movie_fixture_encode(AVFormatContext *fmt, AVCodecContext *enc, AVStream *st, AVFrame *frame,
                                 AVPacket *pkt)
{
    // A null frame puts the encoder in draining mode, after which it accepts no more frames.
    if (avcodec_send_frame(enc, frame) < 0) return false;
    for (;;) {
        int err = avcodec_receive_packet(enc, pkt);
        // Both mean success here: the encoder wants another frame, or it has given its last
        // packet.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) return false;
        // Set before the rescaling, while one tick of the encoder's time base still is one frame.
        if (pkt->duration <= 0 && enc->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1; // one frame
        // The muxer may choose its own time base when the header is written. Frame 3 at 10 fps
        // becomes 180 if the stream counts in 1/600 s.
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        // The call takes over the packet's data and leaves it blank, so the same packet serves the
        // next round.
        if (av_interleaved_write_frame(fmt, pkt) < 0) return false;
    }
}

// `count` frames of w x h at fps, frame f of colour colours[f % n]; with
// the top 8 rows white; with tone_hz > 0, a mono 44100 Hz sine of that frequency (amplitude 0.5) as
// long as the pictures. True when the whole file was written.
inline bool movie_fixture_write(const std::string &path, int w, int h, int fps, int count,
                                const std::vector<movie_fixture_rgb> &colours, double tone_hz)
{
    AVFormatContext *fmt = nullptr;
    // With no format named, the container follows from the file name's extension.
    if (avformat_alloc_output_context2(&fmt, nullptr, nullptr, path.c_str()) < 0) return false;
    bool ok = true;
    const AVCodec *vcodec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *venc = avcodec_alloc_context3(vcodec);
    AVStream *vst = avformat_new_stream(fmt, nullptr);
    venc->width = w;
    venc->height = h;
    // The full-range variant of YUV 4:2:0, in which luma 255 is white.
    venc->pix_fmt = AV_PIX_FMT_YUVJ420P;
    // One tick per frame, so a frame's number is its timestamp.
    venc->time_base = AVRational{1, fps};
    venc->framerate = AVRational{fps, 1};
    venc->flags |= AV_CODEC_FLAG_QSCALE;
    venc->global_quality = FF_QP2LAMBDA * 2;
    // Some containers keep codec setup data in the file header rather than in the packets. The
    // encoder must know this before it is opened.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ok = ok && avcodec_open2(venc, vcodec, nullptr) >= 0 &&
         avcodec_parameters_from_context(vst->codecpar, venc) >= 0;
    vst->time_base = venc->time_base;
    AVCodecContext *aenc = nullptr;
    AVStream *ast = nullptr;
    const int rate = 44100;
    if (ok && tone_hz > 0) {
        const AVCodec *acodec = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        aenc = avcodec_alloc_context3(acodec);
        ast = avformat_new_stream(fmt, nullptr);
        aenc->sample_rate = rate;
        aenc->sample_fmt = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&aenc->ch_layout, 1);
        // One tick per sample, so sound timestamps are sample numbers.
        aenc->time_base = AVRational{1, rate};
        ok = avcodec_open2(aenc, acodec, nullptr) >= 0 &&
             avcodec_parameters_from_context(ast->codecpar, aenc) >= 0;
        ast->time_base = aenc->time_base;
    }
    // The header describes the streams, so both must be complete before it is written.
    ok = ok && avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(fmt, nullptr) >= 0;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    frame->format = venc->pix_fmt;
    frame->width = w;
    frame->height = h;
    ok = ok && av_frame_get_buffer(frame, 0) >= 0;
    AVFrame *sound = av_frame_alloc();
    // Whole samples per picture: 1764 at 25 fps. A frame rate that divides 44100 makes the sound
    // exactly as long as the pictures.
    const int per_frame = rate / fps;
    if (aenc) {
        sound->format = AV_SAMPLE_FMT_S16;
        sound->nb_samples = per_frame;
        sound->sample_rate = rate;
        av_channel_layout_default(&sound->ch_layout, 1);
        ok = ok && av_frame_get_buffer(sound, 0) >= 0;
    }
    for (int f = 0; ok && f < count; f++) {
        // The encoder may still hold the last frame's buffer. This gives the frame a buffer of its
        // own when it does, so that the fill below cannot change a picture already sent.
        ok = av_frame_make_writable(frame) >= 0;
        // The list must not be empty, as its size is the divisor. With two colours, frames 0, 1, 2
        // take colours 0, 1, 0.
        const movie_fixture_rgb c = colours[size_t(f) % colours.size()];
        // The weights add up to 1, so a grey keeps its value: 100, 100, 100 gives a luma of 100.
        double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
        double cb = 128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
        double cr = 128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
        // The top 8 rows are white, so that the picture's orientation shows.
        for (int row = 0; row < h; row++)
            memset(frame->data[0] + row * frame->linesize[0], row < 8 ? 255 : int(y + 0.5), size_t(w));
        // The chroma planes have half the size each way, rounded up for odd sizes. Their first 4
        // rows cover the 8 white rows, and 128 means no colour.
        for (int row = 0; row < (h + 1) / 2; row++) {
            memset(frame->data[1] + row * frame->linesize[1], row < 4 ? 128 : int(cb + 0.5),
                   size_t((w + 1) / 2));
            memset(frame->data[2] + row * frame->linesize[2], row < 4 ? 128 : int(cr + 0.5),
                   size_t((w + 1) / 2));
        }
        frame->pts = f;
        ok = ok && movie_fixture_encode(fmt, venc, vst, frame, pkt);
        if (aenc && ok) {
            ok = av_frame_make_writable(sound) >= 0;
            int16_t *s = reinterpret_cast<int16_t *>(sound->data[0]);
            for (int i = 0; i < per_frame; i++) {
                // Counted from the start of the movie, not of the slice, so the sine runs on
                // without a click: at 25 fps frame 2 begins at sample 3528.
                int64_t n = int64_t(f) * per_frame + i;
                // 16383 is half of the 16-bit maximum.
                s[i] = int16_t(std::lround(16383.0 * std::sin(2 * M_PI * tone_hz * double(n) / rate)));
            }
            sound->pts = int64_t(f) * per_frame;
            ok = ok && movie_fixture_encode(fmt, aenc, ast, sound, pkt);
        }
    }
    // Draining writes the packets an encoder still holds, which must happen before the trailer
    // closes the file.
    ok = ok && movie_fixture_encode(fmt, venc, vst, nullptr, pkt);
    if (aenc) ok = ok && movie_fixture_encode(fmt, aenc, ast, nullptr, pkt);
    if (fmt->pb) {
        ok = av_write_trailer(fmt) >= 0 && ok;
        avio_closep(&fmt->pb);
    }
    av_frame_free(&frame);
    av_frame_free(&sound);
    av_packet_free(&pkt);
    avcodec_free_context(&venc);
    // Without a tone this pointer is null, which the call accepts.
    avcodec_free_context(&aenc);
    // Frees the streams too, as they belong to the format context.
    avformat_free_context(fmt);
    return ok;
}
