// The video_source class: an Ogg movie in the image and audio pipelines.
#include "media/video_source.h"

#include "engine/log.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/vm.h"
#include "imaging/connector.h"
#include "imaging/image.h"
#include "media/audio_connector.h"
#include "media/ogg_theora.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "platform/os.h"
#include "platform/os_helpers.h"

#include <ogg/ogg.h>
#include <theora/theora.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr size_t VS_READ_STEP = 4096;
// A seek this close after an indexed key frame starts decoding at its page.
constexpr int64_t VS_KEYFRAME_REACH_MS = 2999;
// Largest picture decoded (per side, and in pixels).
constexpr int64_t VS_MAX_SIDE = 16384;
constexpr int64_t VS_MAX_PIXELS = int64_t(4096) * 4096;
// A seek by time bisects the file down to this many bytes, then reads on.
constexpr int64_t VS_BISECT_BYTES = 65536;
// How far from the end the last page is looked for (doubling up to the whole file).
constexpr int64_t VS_TAIL_BYTES = 65536;

// Y'CbCr to RGB terms over 0..255, truncated: (i - 16) x 1.164,
// (i - 128) x 1.596, x 0.813, x 0.391 and x 2.018.
struct vs_colour_tables {
    int16_t y[256], r_cr[256], g_cr[256], g_cb[256], b_cb[256];
};
vs_colour_tables vs_tables;

void vs_build_tables()
{
    for (int i = 0; i < 256; i++) {
        vs_tables.y[i] = int16_t((i - 16) * 1.164);
        vs_tables.r_cr[i] = int16_t((i - 128) * 1.596);
        vs_tables.g_cr[i] = int16_t((i - 128) * 0.813);
        vs_tables.g_cb[i] = int16_t((i - 128) * 0.391);
        vs_tables.b_cb[i] = int16_t((i - 128) * 2.018);
    }
}

uint8_t vs_clamp(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One pixel through the tables, each channel clamped to 0..255.
void vs_pixel(uint8_t y, uint8_t cb, uint8_t cr, uint8_t *rgb)
{
    int l = vs_tables.y[y];
    rgb[0] = vs_clamp(l + vs_tables.r_cr[cr]);
    rgb[1] = vs_clamp(l - vs_tables.g_cr[cr] - vs_tables.g_cb[cb]);
    rgb[2] = vs_clamp(l + vs_tables.b_cb[cb]);
}

struct vs_keyframe {
    int64_t offset;     // the page where the key frame's packet starts
    int64_t page_frame; // the granule frame of the first packet that starts on that page; 0: the first frame
};

} // namespace

// The open file's decoders: the video side reads the file through libogg
// in 4096-byte steps and knows the byte offset of every page; the sound
// side is a Vorbis file reader over a second handle of the same file.
struct video_source_media {
    // --- video (main thread) ---
    FILE *video_file = nullptr;
    ogg_sync_state sync;
    ogg_stream_state stream;
    bool stream_ready = false;
    int64_t sync_pos = 0;           // file offset of the sync buffer's unread bytes
    int64_t packet_page = -1;       // the last Theora page that begins a packet
    int64_t packet_page_frame = -1; // the granule frame of its first packet (0: the first frame, -1 unknown)
    long serial = -1;               // any value, negative too, once the stream is ready
    bool has_video = false;
    theora_info ti;
    theora_comment tc;
    theora_state td;
    bool decoder_ready = false;
    int headers = 0;
    bool headers_bad = false;
    int64_t frames_decoded = 0;    // counts decoded frames
    int64_t frames_at_reset = 0;   // the count when the decoder was last made fresh
    int64_t frames_converted = -1; // the count at the last conversion
    int64_t target = -1;           // ms; none right after opening
    int64_t last_frame_time = 0;   // ms of the newest decoded frame
    int64_t video_length = 0;      // ms
    int granule_shift = 0;
    int64_t landing_frame = -1; // after an index seek: the granule frame of the first packet
    // After a seek by time: packets are passed over undecoded until a key
    // frame whose granule frame is known (hunt_next: the next packet's, -1
    // until a packet with a granule position has come).
    bool hunting = false;
    int64_t hunt_next = -1;
    std::map<int64_t, vs_keyframe> keyframes; // by time in ms
    // --- sound (the lock guards these) ---
    lock_handle lock = nullptr;
    OggVorbis_File vorbis;
    bool has_audio = false;
    bool looping = false;
    int channels = 1;
    long rate = 22000;
    int64_t audio_length = 0; // ms
    audio_sound *sound = nullptr;
    audio_channel *channel = nullptr;
};

namespace
{

video_source_object *vs_cast(object_header *o)
{
    return o && object_base_type(o) == VIDEO_SOURCE_TYPE_ID ? reinterpret_cast<video_source_object *>(o)
                                                            : nullptr;
}

video_source_object *vs_of(object_header *o)
{
    return o && object_is_live(o) ? vs_cast(o) : nullptr;
}

// --- Video side ---

bool vs_read_more(video_source_media *d)
{
    char *buf = ogg_sync_buffer(&d->sync, long(VS_READ_STEP));
    if (!buf) return false;
    size_t got = fread(buf, 1, VS_READ_STEP, d->video_file);
    ogg_sync_wrote(&d->sync, long(got));
    return got > 0;
}

// The next page and its file offset; false at the end of the data.
bool vs_next_page(video_source_media *d, ogg_page *page, int64_t *offset)
{
    for (;;) {
        long n = ogg_sync_pageseek(&d->sync, page);
        if (n > 0) {
            *offset = d->sync_pos;
            d->sync_pos += n;
            return true;
        }
        if (n < 0) {
            d->sync_pos += -n; // bytes that are no page
            continue;
        }
        if (!vs_read_more(d)) return false;
    }
}

bool vs_size_ok(const theora_info &ti)
{
    int64_t w = ti.width, h = ti.height;
    return w > 0 && h > 0 && w <= VS_MAX_SIDE && h <= VS_MAX_SIDE && w * h <= VS_MAX_PIXELS &&
           ti.frame_width > 0 && ti.frame_height > 0 && int64_t(ti.offset_x) + ti.frame_width <= w &&
           int64_t(ti.offset_y) + ti.frame_height <= h;
}

int64_t vs_granule_frame(const video_source_media *d, int64_t granulepos)
{
    int shift = d->granule_shift;
    return (granulepos >> shift) + (granulepos & ((int64_t(1) << shift) - 1));
}

// One header packet; after the third the decoder starts.
void vs_header_packet(video_source_media *d, ogg_packet *op)
{
    if (d->headers_bad || theora_decode_header(&d->ti, &d->tc, op) < 0) {
        d->headers_bad = true;
        return;
    }
    if (++d->headers < 3) return;
    if (!vs_size_ok(d->ti) || theora_decode_init(&d->td, &d->ti) != 0) {
        d->headers_bad = true;
        return;
    }
    d->decoder_ready = true;
    d->granule_shift = std::clamp(theora_granule_shift(&d->ti), 0, 31);
}

// One video packet: decoded and counted; a key frame joins the index.
void vs_video_packet(video_source_media *d, ogg_packet *op)
{
    if (op->bytes > 0 && (op->packet[0] & 0x80)) return; // headers read again after a rewind
    bool key = theora_packet_iskeyframe(op) == 1;
    if (d->hunting) {
        int64_t frame = op->granulepos >= 0 ? vs_granule_frame(d, op->granulepos) : d->hunt_next;
        d->hunt_next = frame >= 0 ? frame + 1 : -1;
        if (!key || frame <= 0) return;
        d->hunting = false;
        d->landing_frame = frame; // decoding starts at this key frame
    }
    if (d->landing_frame > 0) {
        // Landed on an indexed page: the decoder is told the granule frame
        // of its first packet and counts on from there. (Frames before the
        // key frame decode against a grey picture and are never shown.)
        ogg_int64_t gp = ogg_int64_t(d->landing_frame) << d->granule_shift;
        theora_control(&d->td, TH_DECCTL_SET_GRANPOS, &gp, sizeof gp);
    }
    d->landing_frame = -1;
    if (theora_decode_packetin(&d->td, op) != 0) return;
    d->frames_decoded++;
    if (key && d->packet_page >= 0 && d->packet_page_frame >= 0) {
        double t = theora_granule_time(&d->td, d->td.granulepos);
        if (t >= 0)
            d->keyframes.emplace(int64_t(t * 1000), vs_keyframe{d->packet_page, d->packet_page_frame});
    }
}

// Reads the next page into the Theora stream. False at the end of the data.
bool vs_read_page(video_source_media *d)
{
    ogg_page page;
    int64_t offset = 0;
    if (!vs_next_page(d, &page, &offset)) return false;
    if (ogg_page_bos(&page) && !d->stream_ready && page.body_len >= 7 && page.body[0] == 0x80 &&
        memcmp(page.body + 1, "theora", 6) == 0) {
        d->serial = ogg_page_serialno(&page);
        d->has_video = ogg_stream_init(&d->stream, int(d->serial)) == 0;
        d->stream_ready = d->has_video;
    }
    if (!d->stream_ready || ogg_page_serialno(&page) != d->serial) {
        // A page that begins no stream while no video was found: the
        // streams have all begun and none is Theora.
        if (!ogg_page_bos(&page) && !d->stream_ready) d->headers_bad = true;
        return true;
    }
    if (!ogg_page_continued(&page) && d->headers >= 3) {
        // Every earlier packet is decoded: the decoder knows the frame
        // before this page's first packet (a fresh decoder: none yet).
        d->packet_page = offset;
        int64_t gp = d->td.granulepos;
        if (d->hunting)
            d->packet_page_frame = -1; // not known before the key frame
        else if (d->landing_frame >= 0)
            d->packet_page_frame = d->landing_frame; // the indexed page landed on
        else if (d->frames_decoded == d->frames_at_reset)
            d->packet_page_frame = 0; // decoding from the start
        else
            d->packet_page_frame = gp >= 0 ? vs_granule_frame(d, gp) + 1 : -1;
    }
    ogg_stream_pagein(&d->stream, &page);
    return true;
}

// One step of reading: the next Theora packet (a header, or a frame to
// decode), else the next page. False at the end of the data.
bool vs_step(video_source_media *d)
{
    ogg_packet op;
    int got = d->stream_ready ? ogg_stream_packetout(&d->stream, &op) : 0;
    if (got < 0) return true; // a gap in the data
    if (got == 0) return vs_read_page(d);
    if (d->headers < 3)
        vs_header_packet(d, &op);
    else if (d->decoder_ready)
        vs_video_packet(d, &op);
    return true;
}

// The first page of the video stream that starts at or after `from` and
// has a granule position: its offset and granule position. False when the
// data ends first.
bool vs_scan_page(video_source_media *d, int64_t from, int64_t *offset, int64_t *granule)
{
    if (fseeko(d->video_file, off_t(from), SEEK_SET) != 0) return false;
    ogg_sync_state s;
    ogg_sync_init(&s);
    int64_t pos = from; // offset of the sync state's next unread byte
    bool found = false;
    while (!found) {
        ogg_page page;
        long n = ogg_sync_pageseek(&s, &page);
        if (n < 0) {
            pos += -n;
        } else if (n > 0) {
            if (ogg_page_serialno(&page) == d->serial && ogg_page_granulepos(&page) >= 0) {
                *offset = pos;
                *granule = ogg_page_granulepos(&page);
                found = true;
            }
            pos += n;
        } else {
            char *buf = ogg_sync_buffer(&s, long(VS_READ_STEP));
            size_t got = buf ? fread(buf, 1, VS_READ_STEP, d->video_file) : 0;
            if (!got) break;
            ogg_sync_wrote(&s, long(got));
        }
    }
    ogg_sync_clear(&s);
    return found;
}

// The last page of the video stream whose granule position satisfies `ok`
// (true up to some page, false from there on), by bisection over the file.
template <typename Ok>
bool vs_last_page(video_source_media *d, Ok ok, int64_t *offset, int64_t *granule)
{
    int64_t lo = 0, hi = 0, off, gp;
    if (fseeko(d->video_file, 0, SEEK_END) == 0) hi = int64_t(ftello(d->video_file));
    bool found = false;
    // Every page that satisfies `ok` starts before hi; the best found lies before lo.
    while (hi - lo > VS_BISECT_BYTES) {
        int64_t mid = lo + (hi - lo) / 2;
        if (vs_scan_page(d, mid, &off, &gp) && off < hi && ok(gp)) {
            *offset = off, *granule = gp, found = true;
            lo = off + 1;
        } else {
            hi = mid;
        }
    }
    while (vs_scan_page(d, lo, &off, &gp) && ok(gp)) {
        *offset = off, *granule = gp, found = true;
        lo = off + 1;
    }
    return found;
}

// Where decoding for the target time starts: a page before the key frame of
// the last frame at or before the target. -1: from the start of the data.
int64_t vs_time_landing(video_source_media *d, int64_t target)
{
    int64_t off, gp;
    if (!d->decoder_ready) return -1;
    auto at_or_before = [&](int64_t g) { return theora_granule_time(&d->td, g) * 1000 <= double(target); };
    if (!vs_last_page(d, at_or_before, &off, &gp)) return -1;
    int64_t key = gp >> d->granule_shift;
    // The last page that completes a frame before the key frame: the key
    // frame's packet begins after that page's last complete packet.
    auto before_key = [&](int64_t g) { return vs_granule_frame(d, g) < key; };
    if (!vs_last_page(d, before_key, &off, &gp) || gp <= 0) return -1;
    return off;
}

// Moves the video reading to a byte offset with fresh page state.
void vs_seek_bytes(video_source_media *d, int64_t offset)
{
    ogg_sync_reset(&d->sync);
    if (d->stream_ready) ogg_stream_reset(&d->stream);
    fseeko(d->video_file, off_t(offset), SEEK_SET);
    d->sync_pos = offset;
    d->packet_page = -1;
}

void vs_reset_decoder(video_source_media *d)
{
    d->frames_at_reset = d->frames_decoded;
    if (!d->decoder_ready) return;
    theora_clear(&d->td);
    d->decoder_ready = theora_decode_init(&d->td, &d->ti) == 0;
}

// The granule position of the last Theora page (a look at the file's end).
int64_t vs_last_granule(video_source_media *d)
{
    int64_t size = 0;
    if (fseeko(d->video_file, 0, SEEK_END) == 0) size = int64_t(ftello(d->video_file));
    int64_t best = -1;
    for (int64_t tail = VS_TAIL_BYTES; best < 0; tail *= 2) {
        int64_t from = std::max<int64_t>(size - tail, 0);
        ogg_sync_state s;
        ogg_sync_init(&s);
        fseeko(d->video_file, off_t(from), SEEK_SET);
        for (;;) {
            char *buf = ogg_sync_buffer(&s, long(VS_READ_STEP * 16));
            size_t got = buf ? fread(buf, 1, VS_READ_STEP * 16, d->video_file) : 0;
            if (!got) break;
            ogg_sync_wrote(&s, long(got));
            ogg_page page;
            long n;
            while ((n = ogg_sync_pageseek(&s, &page)) != 0)
                if (n > 0 && ogg_page_serialno(&page) == d->serial && ogg_page_granulepos(&page) >= 0)
                    best = std::max<int64_t>(best, ogg_page_granulepos(&page));
        }
        ogg_sync_clear(&s);
        if (from == 0) break;
    }
    return best;
}

// Decoded Y'CbCr frame into the connector's image, the picture only; the
// image's rows are stored bottom row first.
void vs_convert(video_source_object *v, video_source_media *d)
{
    image_connector *c = v->image_out;
    if (!c || !image_connector_is(&c->header) || !c->image || !image_has_pixels(c->image)) return;
    if (!media_theora_picture(&d->td, &d->ti, int32_t(d->ti.offset_x), int32_t(d->ti.offset_y), c->image,
                              true, vs_pixel))
        return;
    // A new stamp for every frame, even two within one millisecond.
    int32_t now = int32_t(uint32_t(os_monotonic_ns() / 1000000u));
    image_connector_announce(c, now != c->stamp ? now : now + 1);
}

// Decodes on until the newest frame reaches past the target (or the data
// ends), then shows the newest frame.
void vs_pump(video_source_object *v, video_source_media *d)
{
    bool more = true;
    while (more && d->target >= d->last_frame_time) {
        int64_t before = d->frames_decoded;
        while (more && d->frames_decoded == before) more = vs_step(d);
        double t = theora_granule_time(&d->td, d->td.granulepos);
        if (t >= 0) d->last_frame_time = int64_t(t * 1000);
    }
    if (d->frames_decoded != d->frames_converted) {
        d->frames_converted = d->frames_decoded;
        vs_convert(v, d);
    }
}

// Whether a seek from the target `from` to the new one can go on decoding
// from the newest decoded frame: a step forward, not far, with no key frame
// known between that frame and the new target. Decoding from the key frame
// before the target again would reach the same frame through the same
// pictures (the frame shown is the first one past the target, and every
// frame up to the old target lies before it).
bool vs_steps_forward(const video_source_media *d, int64_t from)
{
    if (!d->decoder_ready || d->hunting || from < 0 || d->target < from) return false;
    if (d->target - d->last_frame_time > VS_KEYFRAME_REACH_MS) return false;
    auto next_key = d->keyframes.upper_bound(d->last_frame_time);
    return next_key == d->keyframes.end() || next_key->first > d->target;
}

void vs_seek_video(video_source_object *v, video_source_media *d, int64_t from)
{
    if (vs_steps_forward(d, from)) {
        vs_pump(v, d);
        return;
    }
    auto after = d->keyframes.lower_bound(d->target); // first entry not below the target
    bool near = after != d->keyframes.begin() && d->target - std::prev(after)->first <= VS_KEYFRAME_REACH_MS;
    vs_reset_decoder(d);
    if (near) {
        const auto &entry = *std::prev(after);
        vs_seek_bytes(d, entry.second.offset);
        d->last_frame_time = 0;
        d->landing_frame = entry.second.page_frame;
        d->hunting = false;
    } else {
        // No key frame known close before: find one by time in the file
        // (or start from the beginning near it).
        int64_t landing = vs_time_landing(d, d->target);
        vs_seek_bytes(d, std::max<int64_t>(landing, 0));
        d->last_frame_time = 0;
        d->landing_frame = -1;
        d->hunting = landing >= 0;
        d->hunt_next = -1;
    }
    d->frames_converted = d->frames_decoded;
    vs_pump(v, d);
}

// --- Sound side ---

int32_t vs_pcm_read(audio_sound *sound, void *data, uint32_t bytes)
{
    memset(data, 0, bytes);
    void *user = nullptr;
    audio_sound_get_user_data(sound, &user);
    video_source_media *d = static_cast<video_source_media *>(user);
    if (!d || !d->has_audio) return 0;
    lock_guard hold(d->lock);
    char *out = static_cast<char *>(data);
    uint32_t filled = 0;
    bool rewound = false;
    while (filled + 1 < bytes) {
        int section = 0;
        long got = ov_read(&d->vorbis, out + filled, int(std::min<uint32_t>(bytes - filled, 1u << 20)), 0, 2,
                           1, &section);
        if (got > 0) {
            filled += uint32_t(got);
            continue;
        }
        if (got == OV_HOLE) continue;
        if (got == 0 && d->looping && !rewound && ov_pcm_seek(&d->vorbis, 0) == 0) {
            rewound = true;
            continue;
        }
        break; // the end (or damaged data): silence from here
    }
    return 0;
}

int32_t vs_channel_ended(audio_channel *, void *user)
{
    if (video_source_object *v = vs_of(static_cast<object_header *>(user)))
        if (v->media) v->media->channel = nullptr;
    return 0;
}

// Plays the sound, paused, on the connector's channel, and takes it out
// of the mix so that it is heard only through an audio graph.
void vs_start_channel(video_source_object *v, video_source_media *d)
{
    audio_connector_object *c = audio_connector_own(&v->header);
    if (!audio_system || !d->sound || !c) return;
    if (audio_play_sound(audio_system, AUDIO_CHANNEL_REUSE, d->sound, true, &d->channel) != AUDIO_OK) {
        d->channel = nullptr;
        return;
    }
    audio_channel_set_user_data(d->channel, &v->header);
    audio_channel_set_end_callback(d->channel, vs_channel_ended);
    if (d->target > 0) audio_channel_set_position(d->channel, uint32_t(d->target));
    c->sound = d->sound;
    c->channel = d->channel;
    audio_connector_detach(c);
}

bool vs_open_sound(video_source_media *d, const std::string &path)
{
    // A failed open has closed its file and cleared the reader itself.
    if (ov_fopen(path.c_str(), &d->vorbis) != 0) return false;
    vorbis_info *vi = ov_info(&d->vorbis, -1);
    if (!vi || vi->channels < 1 || vi->channels > 8 || vi->rate < 1 || vi->rate > 384000) {
        ov_clear(&d->vorbis);
        return false;
    }
    d->has_audio = true;
    d->channels = vi->channels;
    d->rate = vi->rate;
    double total = ov_time_total(&d->vorbis, -1);
    d->audio_length = total > 0 ? int64_t(total * 1000) : 0;
    log_printf("Ogg logical stream %x is Vorbis %d channel %d Hz audio.\n",
               unsigned(ov_serialnumber(&d->vorbis, -1)), vi->channels, int(vi->rate));
    if (vorbis_comment *vc = ov_comment(&d->vorbis, -1)) {
        log_printf("Encoded by %s\n", vc->vendor ? vc->vendor : "");
        if (vc->comments > 0) {
            log_printf("Vorbis comment header:\n");
            for (int i = 0; i < vc->comments; i++)
                if (vc->user_comments && vc->user_comments[i]) log_printf("   %s\n", vc->user_comments[i]);
        }
    }
    return true;
}

void vs_media_free(video_source_media *d)
{
    if (!d) return;
    // Releasing the sound stops its channel: no PCM callback runs after it.
    if (d->sound) audio_sound_release(d->sound);
    if (d->has_audio) ov_clear(&d->vorbis);
    if (d->decoder_ready) theora_clear(&d->td);
    theora_info_clear(&d->ti);
    theora_comment_clear(&d->tc);
    if (d->stream_ready) ogg_stream_clear(&d->stream);
    ogg_sync_clear(&d->sync);
    if (d->video_file) fclose(d->video_file);
    if (d->lock) mutex_destroy(d->lock);
    delete d;
}

void vs_close(video_source_object *v)
{
    if (!v->media) return;
    if (audio_connector_object *c = audio_connector_own(&v->header)) {
        if (c->channel == v->media->channel) c->channel = nullptr;
        if (c->sound == v->media->sound) c->sound = nullptr;
    }
    vs_media_free(v->media);
    v->media = nullptr;
}

// --- Properties and methods ---

void vs_set_filename(object_header *o)
{
    if (video_source_object *v = vs_of(o)) video_source_open(v);
}

void vs_set_looping(object_header *o)
{
    video_source_object *v = vs_of(o);
    if (!v || !v->media) return;
    video_source_media *d = v->media;
    {
        lock_guard hold(d->lock);
        d->looping = v->looping != 0;
    }
    if (d->sound) audio_sound_set_loop_count(d->sound, v->looping ? -1 : 0);
    if (d->channel) audio_channel_set_loop_count(d->channel, v->looping ? -1 : 0);
}

void vs_set_time(object_header *o)
{
    if (video_source_object *v = vs_of(o)) video_source_seek(v, v->time);
}

void vs_native_length()
{
    video_source_object *v = vs_of(vm_pop_object());
    vm_push_real32(v ? float(video_source_length(v)) : 0.0f);
}

void vs_native_play()
{
    video_source_object *v = vs_of(vm_pop_object());
    if (!v || !v->media) return;
    if (!v->media->channel) vs_start_channel(v, v->media);
    if (v->media->channel) audio_channel_set_paused(v->media->channel, false);
}

void vs_native_pause()
{
    video_source_object *v = vs_of(vm_pop_object());
    if (v && v->media && v->media->channel) audio_channel_set_paused(v->media->channel, true);
}

void vs_native_stop()
{
    video_source_object *v = vs_of(vm_pop_object());
    if (!v || !v->media || !v->media->channel) return;
    audio_channel_stop(v->media->channel);
    v->media->channel = nullptr;
}

void vs_create(object_header *o)
{
    video_source_object *v = vs_cast(o);
    if (!v) return;
    v->audio_out = audio_connector_make(o);
    image_connector_create_owned(&v->own_image_out, nullptr);
    v->image_out = v->own_image_out;
}

void vs_destroyed(object_header *o)
{
    video_source_object *v = vs_cast(o);
    if (!v) return;
    vs_close(v);
    image_connector_release_owned(&v->own_image_out);
    v->image_out = nullptr;
}

// A copy opens the file again for itself, with connectors of its own.
void vs_cloned(object_header *, object_header *copy)
{
    video_source_object *v = vs_cast(copy);
    if (!v) return;
    v->media = nullptr;
    v->audio_out = audio_connector_own(copy);
    v->image_out = v->own_image_out;
    video_source_open(v);
}

} // namespace

int video_source_open(video_source_object *v)
{
    if (!v) return -1;
    vs_close(v);
    v->width = 0;
    v->height = 0;
    audio_connector_object *c = audio_connector_own(&v->header);
    if (!v->filename || wstring_length(v->filename) == 0 || !c || !v->image_out) return -1;
    std::string path = wstring_to_utf8(v->filename);
    video_source_media *d = new (std::nothrow) video_source_media();
    if (!d) return -1;
    theora_info_init(&d->ti);
    theora_comment_init(&d->tc);
    ogg_sync_init(&d->sync);
    mutex_create(&d->lock);
    d->video_file = fopen(path.c_str(), "rb");
    FILE *probe = d->video_file ? fopen(path.c_str(), "rb") : nullptr;
    if (!d->video_file || !probe) {
        if (probe) fclose(probe);
        vs_media_free(d);
        post_on_error(&v->header, "Unable to open %ls for playback.", wstring_chars(v->filename));
        return -1;
    }
    fclose(probe);
    // Video: the headers, then the length from the last page.
    while (!d->headers_bad && d->headers < 3 && vs_step(d)) {
    }
    if (d->has_video && d->decoder_ready) {
        int64_t gp = vs_last_granule(d);
        double t = gp >= 0 ? theora_granule_time(&d->td, gp) : 0;
        d->video_length = t > 0 ? int64_t(t * 1000) : 0;
        vs_seek_bytes(d, 0);
        v->width = int32_t(d->ti.frame_width);
        v->height = int32_t(d->ti.frame_height);
        image_connector_set_image(v->image_out, image_new(v->width, v->height, IMAGE_RGB, nullptr));
    } else {
        d->has_video = false;
        d->video_length = 0;
    }
    // Sound: a Vorbis reader of its own over the same file.
    d->looping = v->looping != 0;
    vs_open_sound(d, path);
    int64_t longest = std::max(d->video_length, d->audio_length);
    int64_t samples = int64_t(double(d->rate) * double(longest) / 1000.0);
    log_printf("vorbis_length=%I64d\n", d->audio_length);
    log_printf("theora_length=%I64d\n", d->video_length);
    log_printf("audio_length=%d\n", int32_t(std::min<int64_t>(samples, INT32_MAX)));
    if (audio_system) {
        audio_sound_info info{};
        info.format = AUDIO_FORMAT_PCM16;
        info.channels = d->channels;
        info.frequency = int32_t(d->rate);
        info.decode_buffer_bytes = 16384;
        info.pcm_read = vs_pcm_read;
        info.user_data = d;
        int64_t frame_bytes = int64_t(d->channels) * 2;
        info.length_bytes =
            uint32_t(std::clamp<int64_t>(samples, 1, int64_t(UINT32_MAX) / frame_bytes) * frame_bytes);
        if (audio_sound_create(audio_system, nullptr, 0x4CA, &info, &d->sound) != AUDIO_OK)
            d->sound = nullptr;
        else
            audio_sound_set_loop_count(d->sound, v->looping ? -1 : 0);
    }
    v->media = d;
    vs_start_channel(v, d);
    return 0;
}

int64_t video_source_frames_decoded(const video_source_object *v)
{
    return v && v->media ? v->media->frames_decoded : 0;
}

int64_t video_source_length(const video_source_object *v)
{
    return v && v->media ? std::max(v->media->video_length, v->media->audio_length) : 0;
}

void video_source_seek(video_source_object *v, uint32_t ms)
{
    if (!v || !v->media) return;
    video_source_media *d = v->media;
    int64_t longest = video_source_length(v);
    int64_t to = ms;
    if (to > longest) to = longest > 0 ? longest - 1 : 0;
    v->time = uint32_t(to);
    if (to == d->target) return;
    int64_t from = d->target;
    d->target = to;
    if (d->has_audio) {
        log_printf("Vorbis wanted %d\n", int32_t(to));
        lock_guard hold(d->lock);
        if (ov_time_seek(&d->vorbis, double(to) / 1000.0) == 0) {
            double at = ov_time_tell(&d->vorbis);
            if (at >= 0) d->target = int64_t(std::llround(at * 1000));
        }
        log_printf("Vorbis actual %d\n", int32_t(d->target));
    }
    if (d->has_video) vs_seek_video(v, d, from);
    if (d->channel) audio_channel_set_position(d->channel, uint32_t(d->target));
}

void register_video_source_class()
{
    vs_build_tables();
    const int32_t V = VIDEO_SOURCE_TYPE_ID;
    register_class(V, int32_t(sizeof(video_source_object)), atom_intern_name("video_source"), vs_create);
    set_parent_class(V, TYPE_OBJECT);
    register_property("filename", V, int32_t(offsetof(video_source_object, filename)), TYPE_STRING,
                      vs_set_filename, nullptr);
    register_property("looping", V, int32_t(offsetof(video_source_object, looping)), TYPE_BOOL,
                      vs_set_looping, 0);
    register_property("width", V, int32_t(offsetof(video_source_object, width)), TYPE_INT32, nullptr, 0);
    register_property("height", V, int32_t(offsetof(video_source_object, height)), TYPE_INT32, nullptr, 0);
    register_property("time", V, int32_t(offsetof(video_source_object, time)), TYPE_UINT32, vs_set_time, 0);
    register_transient_property("audio_out", V, int32_t(offsetof(video_source_object, audio_out)),
                                AUDIO_CONNECTOR_TYPE_ID, nullptr, nullptr);
    register_transient_property("image_out", V, int32_t(offsetof(video_source_object, image_out)),
                                IMAGE_CONNECTOR_TYPE_ID, nullptr, nullptr);
    register_method("length", vs_native_length, 1, TYPE_REAL32, 1, V);
    register_method("play", vs_native_play, 0, 1, V);
    register_method("pause", vs_native_pause, 0, 1, V);
    register_method("stop", vs_native_stop, 0, 1, V);
    object_add_destroy_hook_for(VIDEO_SOURCE_TYPE_ID, vs_destroyed);
    object_add_clone_hook(V, vs_cloned);
}
