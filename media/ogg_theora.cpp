// Ogg Theora playback (with Vorbis sound) and Theora writing.
#include "media/ogg_theora.h"

#include "engine/log.h"
#include "engine/library/random.h"
#include "engine/wstring.h"
#include "platform/file_replace.h"
#include "platform/os_helpers.h"
#include "engine/machine/runtime_hooks.h"
#include "engine/library/resource_reader.h"
#include "imaging/image.h"
#include "media/media.h"
#include "media/sound.h"
#include "media/audio/audio.h"

#include <oggz/oggz.h>
#include <theora/theora.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

media_yuv_table_set media_yuv;
static bool media_yuv_built;

static uint8_t media_clamp_byte(double v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

void media_yuv_tables_init()
{
    if (media_yuv_built) return;
    media_yuv_table_set &t = media_yuv;
    for (int i = 0; i < 256; i++) {
        t.y_r[i] = int32_t(0.257 * i);
        t.y_g[i] = int32_t(0.504 * i);
        t.y_b[i] = int32_t(0.098 * i);
        t.cb_r[i] = int32_t(-0.148 * i);
        t.cb_g[i] = int32_t(-0.291 * i);
        t.cb_b[i] = int32_t(0.439 * i);
        t.cr_r[i] = int32_t(0.439 * i);
        t.cr_g[i] = int32_t(-0.368 * i);
        t.cr_b[i] = int32_t(-0.071 * i);
        t.y_term[i] = 76309 * (i - 16);
        t.r_cr[i] = 104597 * (i - 128);
        t.g_cr[i] = 53279 * (i - 128);
        t.g_cb[i] = 25675 * (i - 128);
        t.b_cb[i] = 132201 * (i - 128);
    }
    for (int i = 0; i < 1024; i++) t.clamp[i] = uint8_t(i < 384 ? 0 : i >= 384 + 256 ? 255 : i - 384);
    media_yuv_built = true;
}

void media_rgb_to_ycbcr(uint8_t r, uint8_t g, uint8_t b, uint8_t *y, uint8_t *cb, uint8_t *cr)
{
    const media_yuv_table_set &t = media_yuv;
    *y = media_clamp_byte(t.y_r[r] + t.y_g[g] + t.y_b[b] + 16);
    *cb = media_clamp_byte(128 + t.cb_r[r] + t.cb_g[g] + t.cb_b[b]);
    *cr = media_clamp_byte(128 + t.cr_r[r] + t.cr_g[g] + t.cr_b[b]);
}

static uint8_t media_yuv_clamp(int32_t fixed)
{
    int32_t v = (fixed >> 16) + 384;
    return media_yuv.clamp[v < 0 ? 0 : v > 1023 ? 1023 : v];
}

void media_ycbcr_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t *rgb)
{
    const media_yuv_table_set &t = media_yuv;
    int32_t l = t.y_term[y];
    rgb[0] = media_yuv_clamp(l + t.r_cr[cr]);
    rgb[1] = media_yuv_clamp(l - t.g_cr[cr] - t.g_cb[cb]);
    rgb[2] = media_yuv_clamp(l + t.b_cb[cb]);
}

bool media_theora_picture(theora_state *decoder, const theora_info *info, int32_t x0, int32_t y0,
                          image_record *image, bool bottom_up, media_ycbcr_pixel_fn pixel)
{
    // Chroma subsampling of the pixel format, as shifts of the luma position.
    int32_t xs, ys;
    switch (info->pixelformat) {
        case OC_PF_420: xs = 1, ys = 1; break;
        case OC_PF_422: xs = 1, ys = 0; break;
        case OC_PF_444: xs = 0, ys = 0; break;
        default: return false;
    }
    yuv_buffer yuv;
    if (theora_decode_YUVout(decoder, &yuv) != 0 || !yuv.y || !yuv.u || !yuv.v) return false;
    if (!image || !image->pixels || image->bytes_per_pixel != 3) return false;
    int32_t w = image->width, h = image->height;
    // The planes must hold the picture, each chroma sample standing for
    // (1 << xs) x (1 << ys) luma samples.
    if (w <= 0 || h <= 0 || x0 < 0 || y0 < 0 || int64_t(x0) + w > yuv.y_width ||
        int64_t(y0) + h > yuv.y_height || yuv.y_stride < yuv.y_width ||
        ((int64_t(x0) + w - 1) >> xs) >= yuv.uv_width || ((int64_t(y0) + h - 1) >> ys) >= yuv.uv_height ||
        yuv.uv_stride < yuv.uv_width)
        return false;
    for (int32_t r = 0; r < h; r++) {
        int32_t ly = y0 + r;
        const uint8_t *yrow = yuv.y + ptrdiff_t(ly) * yuv.y_stride;
        const uint8_t *cbrow = yuv.u + ptrdiff_t(ly >> ys) * yuv.uv_stride;
        const uint8_t *crrow = yuv.v + ptrdiff_t(ly >> ys) * yuv.uv_stride;
        uint8_t *out = image->pixels + size_t(bottom_up ? h - 1 - r : r) * size_t(w) * 3;
        for (int32_t c = 0; c < w; c++) {
            int32_t lx = x0 + c;
            pixel(yrow[lx], cbrow[lx >> xs], crrow[lx >> xs], out + size_t(c) * 3);
        }
    }
    return true;
}

void media_stamp_frame(media_record *m)
{
    int32_t now = clock_ms();
    m->frame_stamp = now > m->frame_stamp ? now : m->frame_stamp + 1;
}

// --- Player ---

namespace
{

struct ogg_frame {
    int32_t time; // ms
    uint8_t keyframe;
    image_record *image;
};

// Interleaved int16 samples waiting for the audio engine.
struct ogg_pcm_queue {
    int16_t *data = nullptr;
    size_t capacity = 0;
    size_t count = 0;
};

// Most samples the PCM queue holds (about 3 minutes of 48 kHz stereo);
// audio decoded beyond it is dropped rather than growing without bound.
constexpr size_t OGG_PCM_MAX_SAMPLES = size_t(16) << 20;
constexpr long OGG_READ_STEP = 4096;

// Where a Theora page starts and the granule position of its last frame.
struct ogg_page_entry {
    int64_t offset;
    int64_t granulepos;
};

// Most pages indexed (a file of 16 M pages is far larger than any movie).
constexpr size_t OGG_INDEX_MAX = size_t(16) << 20;

struct ogg_pending_packet {
    std::vector<uint8_t> data;
    bool keyframe;
    bool e_o_s;
};

constexpr size_t OGG_PENDING_MAX = 1024;

struct ogg_player {
    media_record *record = nullptr;
    ogg_pcm_queue pcm;
    int64_t audio_clock = 0;
    int64_t last_frame_time = 0;
    std::vector<uint8_t> memory; // the file's bytes when it came from the resource layer
    size_t memory_pos = 0;
    OGGZ *oggz = nullptr;
    bool first_packet = false;
    bool waiting_keyframe = false;
    std::atomic<bool> seeking{false}; // read by the mixing thread's update
    bool headers_bad = false;
    theora_info ti;
    theora_comment tc;
    theora_state td;
    int theora_headers = 0;
    bool theora_ready = false;
    long theora_serial = -1;
    int64_t duration_ms = 0;
    int64_t end_pos = 0;                    // bytes in the data
    std::vector<ogg_page_entry> page_index; // the Theora pages that end a frame
    int64_t first_granule = 0;              // granule frame of the first frame
    double start_time = 0;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    int vorbis_headers = 0;
    bool vorbis_ready = false;
    long vorbis_serial = -1;
    audio_sound *sound = nullptr;
    audio_channel *channel = nullptr;
    lock_handle lock = nullptr;
    std::vector<ogg_frame> frames; // [0, frames_used) queued in order; the rest spare
    size_t frames_used = 0;
    int32_t pic_width = 0, pic_height = 0, pic_x = 0, pic_y = 0;
    int granule_shift = 0;
    bool start_known = false;
    bool ignore_packets = false;  // oggz's own seeking reads packets we must not decode
    bool granule_known = true;    // false after a seek until a page end is seen
    int64_t keyframe_wanted = -1; // the key frame a seek must go back to
    int64_t keyframe_target = -1; // the key frame the current seek goes back to
    double frame_ms = 40;         // one frame's duration
    std::vector<ogg_pending_packet> pending;
};

ogg_player *ogg_player_of(media_record *m)
{
    return m ? static_cast<ogg_player *>(m->backend) : nullptr;
}

void ogg_pcm_append(ogg_pcm_queue *q, const int16_t *samples, size_t n)
{
    if (q->count + n > OGG_PCM_MAX_SAMPLES)
        n = q->count < OGG_PCM_MAX_SAMPLES ? OGG_PCM_MAX_SAMPLES - q->count : 0;
    if (!n) return;
    if (q->count + n > q->capacity) {
        size_t cap = n + 2 * q->count;
        int16_t *grown = static_cast<int16_t *>(realloc(q->data, cap * sizeof(int16_t)));
        if (!grown) return;
        q->data = grown;
        q->capacity = cap;
    }
    memcpy(q->data + q->count, samples, n * sizeof(int16_t));
    q->count += n;
}

void ogg_pcm_free(ogg_pcm_queue *q)
{
    free(q->data);
    *q = ogg_pcm_queue();
}

// Removes the first n queued frames, keeping their images for reuse.
void ogg_frames_remove_front(ogg_player *p, size_t n)
{
    n = std::min(n, p->frames_used);
    std::rotate(p->frames.begin(), p->frames.begin() + ptrdiff_t(n),
                p->frames.begin() + ptrdiff_t(p->frames_used));
    p->frames_used -= n;
}

void ogg_frames_free(ogg_player *p)
{
    for (ogg_frame &f : p->frames) image_free(f.image);
    p->frames.clear();
    p->frames_used = 0;
}

// The next free queue entry with an image of the picture size, or null
// when the queue is full of frames still to come (the new frame is dropped).
// A full queue first gives up a due frame that the next one supersedes.
ogg_frame *ogg_frame_take(ogg_player *p)
{
    size_t frame_bytes = std::max<size_t>(size_t(p->pic_width) * size_t(p->pic_height) * 3, 1);
    size_t limit =
        std::max<size_t>(MEDIA_OGG_MIN_QUEUED_FRAMES, size_t(MEDIA_OGG_MAX_QUEUED_BYTES) / frame_bytes);
    if (p->frames_used >= limit) {
        if (p->frames_used < 2 || p->frames[1].time > p->audio_clock) return nullptr;
        p->frames[1].keyframe |= p->frames[0].keyframe; // decodable from here on as well
        ogg_frames_remove_front(p, 1);
    }
    if (p->frames_used == p->frames.size()) {
        image_record *image = image_new(p->pic_width, p->pic_height, IMAGE_RGB, nullptr);
        if (!image) return nullptr;
        try {
            p->frames.push_back({0, 0, image});
        } catch (const std::bad_alloc &) {
            image_free(image);
            return nullptr;
        }
    }
    return &p->frames[p->frames_used++];
}

// Checks the stream's picture against the decoder's frame and our limits.
bool ogg_theora_size_ok(const theora_info &ti)
{
    int64_t w = ti.width, h = ti.height;
    if (w <= 0 || h <= 0 || w > MEDIA_OGG_MAX_SIDE || h > MEDIA_OGG_MAX_SIDE || w * h > MEDIA_OGG_MAX_PIXELS)
        return false;
    if (ti.frame_width == 0 || ti.frame_height == 0) return false;
    return int64_t(ti.offset_x) + ti.frame_width <= w && int64_t(ti.offset_y) + ti.frame_height <= h;
}

// The frame count a granule position stands for (key frame plus distance).
int64_t ogg_granule_frame(const ogg_player *p, int64_t granulepos)
{
    int shift = p->granule_shift;
    return (granulepos >> shift) + (granulepos & ((int64_t(1) << shift) - 1));
}

// Decodes one video packet and queues its frame.
void ogg_decode_video(ogg_player *p, ogg_packet *op)
{
    if (theora_decode_packetin(&p->td, op) != 0) return;
    double t = theora_granule_time(&p->td, p->td.granulepos);
    if (p->pic_width <= 0 || p->pic_height <= 0 || t < 0) return;
    ogg_frame *f = ogg_frame_take(p);
    if (!f) return;
    if (!media_theora_picture(&p->td, &p->ti, p->pic_x, p->pic_y, f->image, false, media_ycbcr_to_rgb)) {
        p->frames_used--; // the entry goes back unused
        return;
    }
    if (!p->start_known) {
        // The first frame starts the movie: its time is 0.
        p->start_time = t;
        p->start_known = true;
        p->first_granule = ogg_granule_frame(p, p->td.granulepos);
    }
    double ms = (t - p->start_time) * 1000.0;
    f->time = int32_t(std::clamp(std::round(ms), 0.0, double(INT32_MAX)));
    f->keyframe = theora_packet_iskeyframe(op) == 1;
    p->last_frame_time = f->time;
}

// After a seek the packets of the first page carry no granule position:
// they wait until the page's last packet tells where they are, and are then
// decoded from the first key frame among them on, each with its own granule
// position. A run without a key frame names the key frame to seek back to.
void ogg_resolve_pending(ogg_player *p, int64_t granulepos)
{
    int shift = p->granule_shift;
    int64_t last_frame = (granulepos >> shift) + (granulepos & ((int64_t(1) << shift) - 1));
    size_t n = p->pending.size();
    size_t first_key = n;
    for (size_t i = 0; i < n; i++)
        if (p->pending[i].keyframe) {
            first_key = i;
            break;
        }
    int64_t key = 0;
    if (first_key == n) {
        if (p->keyframe_target < 0 || (granulepos >> shift) >= p->keyframe_target) {
            p->keyframe_wanted = granulepos >> shift;
            p->pending.clear();
            return;
        }
        // Just before the key frame sought: these frames are decoded for
        // their positions only; the key frame that follows is shown.
        first_key = 0;
        key = granulepos >> shift;
    }
    p->granule_known = true;
    for (size_t i = first_key; i < n; i++) {
        ogg_pending_packet &q = p->pending[i];
        int64_t frame = last_frame - int64_t(n - 1 - i);
        if (q.keyframe) key = frame;
        ogg_packet op{};
        op.packet = q.data.empty() ? nullptr : q.data.data();
        op.bytes = long(q.data.size());
        op.e_o_s = q.e_o_s;
        op.granulepos = (key << shift) | (frame - key);
        op.packetno = 3;
        // The decoder counts frames itself: tell it where this one stands.
        ogg_int64_t gp = op.granulepos;
        theora_control(&p->td, TH_DECCTL_SET_GRANPOS, &gp, sizeof gp);
        ogg_decode_video(p, &op);
    }
    p->pending.clear();
}

int ogg_theora_packet(OGGZ *, oggz_packet *zp, long, void *user)
{
    ogg_player *p = static_cast<ogg_player *>(user);
    ogg_packet *op = &zp->op;
    if (p->ignore_packets) return 0;
    if (p->theora_headers < 3) {
        if (p->headers_bad || !theora_packet_isheader(op)) return 0;
        if (theora_decode_header(&p->ti, &p->tc, op) < 0) {
            p->headers_bad = true;
            return 0;
        }
        if (++p->theora_headers == 3) {
            if (!ogg_theora_size_ok(p->ti)) {
                p->headers_bad = true;
                return 0;
            }
            if (theora_decode_init(&p->td, &p->ti) != 0) {
                p->headers_bad = true;
                return 0;
            }
            p->granule_shift = std::clamp(theora_granule_shift(&p->ti), 0, 31);
            p->theora_ready = true;
        }
        return 0;
    }
    // Header packets read again after a rewind to byte 0.
    if (!p->theora_ready || (op->bytes > 0 && (op->packet[0] & 0x80))) return 0;
    if (p->granule_known) {
        ogg_decode_video(p, op);
        return OGGZ_STOP_OK; // one video packet per read
    }
    if (p->keyframe_wanted >= 0) return OGGZ_STOP_OK;
    if (p->pending.size() >= OGG_PENDING_MAX)
        p->pending.clear(); // no granule position for far too long: start over
    try {
        p->pending.push_back({std::vector<uint8_t>(op->packet, op->packet + std::max<long>(op->bytes, 0)),
                              theora_packet_iskeyframe(op) == 1, op->e_o_s != 0});
    } catch (const std::bad_alloc &) {
        p->pending.clear();
        return OGGZ_STOP_OK;
    }
    if (op->granulepos < 0) return 0;
    ogg_resolve_pending(p, op->granulepos);
    return OGGZ_STOP_OK;
}

int ogg_vorbis_packet(OGGZ *, oggz_packet *zp, long, void *user)
{
    ogg_player *p = static_cast<ogg_player *>(user);
    ogg_packet *op = &zp->op;
    if (p->ignore_packets) return 0;
    if (p->vorbis_headers < 3) {
        if (p->headers_bad) return 0;
        if (vorbis_synthesis_headerin(&p->vi, &p->vc, op) < 0) {
            p->headers_bad = true;
            return 0;
        }
        if (++p->vorbis_headers == 3) {
            if (vorbis_synthesis_init(&p->vd, &p->vi) != 0) {
                p->headers_bad = true;
                return 0;
            }
            vorbis_block_init(&p->vd, &p->vb);
            p->vorbis_ready = true;
        }
        return 0;
    }
    if (!p->vorbis_ready || (op->bytes > 0 && (op->packet[0] & 1))) return 0;
    if (vorbis_synthesis(&p->vb, op) == 0) vorbis_synthesis_blockin(&p->vd, &p->vb);
    float **pcm;
    int n;
    int channels = p->vi.channels;
    std::vector<int16_t> chunk;
    while ((n = vorbis_synthesis_pcmout(&p->vd, &pcm)) > 0) {
        chunk.resize(size_t(n) * size_t(channels));
        for (int i = 0; i < n; i++)
            for (int c = 0; c < channels; c++) {
                int32_t v = int32_t(pcm[c][i] * 32767.0f);
                chunk[size_t(i) * size_t(channels) + size_t(c)] = int16_t(std::clamp(v, -32768, 32767));
            }
        ogg_pcm_append(&p->pcm, chunk.data(), chunk.size());
        vorbis_synthesis_read(&p->vd, n);
    }
    return op->e_o_s ? OGGZ_STOP_OK : 0;
}

// The callback for packets of streams not yet identified.
int ogg_identify_packet(OGGZ *oggz, oggz_packet *zp, long serial, void *user)
{
    ogg_player *p = static_cast<ogg_player *>(user);
    ogg_packet *op = &zp->op;
    p->first_packet = true;
    if (!op->b_o_s || op->bytes < 7) return 0;
    if (!p->record->has_video && op->packet[0] == 0x80 && memcmp(op->packet + 1, "theora", 6) == 0) {
        p->record->has_video = 1;
        p->theora_serial = serial;
        oggz_set_read_callback(oggz, serial, ogg_theora_packet, p);
        return ogg_theora_packet(oggz, zp, serial, user);
    }
    if (!p->record->has_audio && op->packet[0] == 1 && memcmp(op->packet + 1, "vorbis", 6) == 0) {
        p->record->has_audio = 1;
        p->vorbis_serial = serial;
        oggz_set_read_callback(oggz, serial, ogg_vorbis_packet, p);
        return ogg_vorbis_packet(oggz, zp, serial, user);
    }
    return 0;
}

// Memory stream over the copy of a resource.
size_t ogg_memory_read(void *user, void *buf, size_t n)
{
    ogg_player *p = static_cast<ogg_player *>(user);
    size_t left = p->memory.size() - std::min(p->memory_pos, p->memory.size());
    n = std::min(n, left);
    if (n) memcpy(buf, p->memory.data() + p->memory_pos, n);
    p->memory_pos += n;
    return n;
}

int ogg_memory_seek(void *user, long offset, int whence)
{
    ogg_player *p = static_cast<ogg_player *>(user);
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? long(p->memory_pos) : long(p->memory.size());
    long to = base + offset;
    if (to < 0 || size_t(to) > p->memory.size()) return -1;
    p->memory_pos = size_t(to);
    return 0;
}

long ogg_memory_tell(void *user)
{
    return long(static_cast<ogg_player *>(user)->memory_pos);
}

// One read step: true while data came (or a callback stopped the read),
// false at the end of the data or on an error.
bool ogg_read_step(ogg_player *p)
{
    long got = oggz_read(p->oggz, OGG_READ_STEP);
    return got > 0 || got == OGGZ_ERR_STOP_OK;
}

// Fresh decoders, as at the start of the stream.
void ogg_reset_decoders(ogg_player *p)
{
    if (p->theora_ready) {
        theora_clear(&p->td);
        if (theora_decode_init(&p->td, &p->ti) != 0) p->theora_ready = false;
    }
    if (p->vorbis_ready) vorbis_synthesis_restart(&p->vd);
    p->pending.clear();
    p->keyframe_wanted = -1;
    p->keyframe_target = -1;
}

// Back to byte 0; the headers read again there are skipped.
void ogg_rewind(ogg_player *p)
{
    p->ignore_packets = true;
    oggz_seek(p->oggz, 0, SEEK_SET);
    p->ignore_packets = false;
    ogg_reset_decoders(p);
    p->granule_known = true;
}

// Reads bytes of the data at an offset (the file or the memory copy).
size_t ogg_read_at(ogg_player *p, FILE *file, int64_t offset, uint8_t *buf, size_t n)
{
    if (offset < 0) return 0;
    if (!file) {
        if (size_t(offset) >= p->memory.size()) return 0;
        n = std::min(n, p->memory.size() - size_t(offset));
        memcpy(buf, p->memory.data() + offset, n);
        return n;
    }
    if (fseeko(file, off_t(offset), SEEK_SET) != 0) return 0;
    return fread(buf, 1, n, file);
}

// Indexes the Theora pages by walking the page headers (bodies are skipped;
// damaged stretches are passed over to the next capture pattern).
void ogg_index_pages(ogg_player *p, const std::string &path)
{
    FILE *file = p->memory.empty() ? fopen(path.c_str(), "rb") : nullptr;
    if (p->memory.empty() && !file) return;
    uint8_t head[27 + 255];
    std::vector<uint8_t> chunk(65536);
    int64_t off = 0;
    while (p->page_index.size() < OGG_INDEX_MAX) {
        if (ogg_read_at(p, file, off, head, 27) < 27) break;
        if (memcmp(head, "OggS", 4) != 0) {
            size_t got = ogg_read_at(p, file, off + 1, chunk.data(), chunk.size());
            if (got < 4) break;
            size_t at = 0;
            while (at + 4 <= got && memcmp(chunk.data() + at, "OggS", 4) != 0) at++;
            off += 1 + int64_t(at);
            continue;
        }
        size_t segments = head[26];
        if (ogg_read_at(p, file, off + 27, head + 27, segments) < segments) break;
        int64_t body = 0;
        for (size_t i = 0; i < segments; i++) body += head[27 + i];
        uint64_t gp = 0;
        for (int i = 7; i >= 0; i--) gp = (gp << 8) | head[6 + i];
        uint32_t serial = uint32_t(head[14]) | uint32_t(head[15]) << 8 | uint32_t(head[16]) << 16 |
                          uint32_t(head[17]) << 24;
        if (serial == uint32_t(p->theora_serial) && int64_t(gp) >= 0) {
            try {
                p->page_index.push_back({off, int64_t(gp)});
            } catch (const std::bad_alloc &) {
                break;
            }
        }
        off += 27 + int64_t(segments) + body;
    }
    if (file) {
        if (fseeko(file, 0, SEEK_END) == 0) p->end_pos = int64_t(ftello(file));
        fclose(file);
    } else {
        p->end_pos = int64_t(p->memory.size());
    }
}

// The first indexed page whose last frame is at or after the granule frame
// (the index size when none is).
size_t ogg_page_of_frame(const ogg_player *p, int64_t frame)
{
    size_t lo = 0, hi = p->page_index.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (ogg_granule_frame(p, p->page_index[mid].granulepos) < frame)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Moves the demuxer so that decoding starts at or before the key frame of
// the time `to` (lock held); the frame queue is emptied. The page before the
// key frame's page is the landing point, since a packet may begin on one
// page and end on the next.
void ogg_seek_locked(ogg_player *p, int64_t to)
{
    p->frames_used = 0;
    size_t n = p->page_index.size();
    if (n && p->theora_ready) {
        int64_t target = p->first_granule + int64_t((double(to) + 0.5) / p->frame_ms);
        size_t i = std::min(ogg_page_of_frame(p, target), n - 1);
        int64_t key = p->page_index[i].granulepos >> p->granule_shift;
        if (key > target) key = i > 0 ? p->page_index[i - 1].granulepos >> p->granule_shift : 0;
        size_t j = ogg_page_of_frame(p, key);
        if (j > 1 && j <= n) {
            p->ignore_packets = true;
            int64_t got = int64_t(oggz_seek(p->oggz, oggz_off_t(p->page_index[j - 1].offset), SEEK_SET));
            p->ignore_packets = false;
            if (got >= 0) {
                ogg_reset_decoders(p);
                p->keyframe_target = key;
                p->granule_known = false;
                while (!p->granule_known && p->keyframe_wanted < 0 && ogg_read_step(p)) {
                }
                if (p->granule_known) return;
            }
        }
    }
    // Near the start, or the landing went wrong: decode from the beginning.
    ogg_rewind(p);
    p->frames_used = 0;
}

// Shows the queued frame that matches the clock (lock held). Reaching the
// end of the data never rewinds here: looping is the clock's business
// (update when the clock passes the duration, the PCM source at the end).
void ogg_pump_frames(ogg_player *p)
{
    media_record *m = p->record;
    for (;;) {
        if (!m->has_audio && p->frames_used < 5 && ogg_read_step(p)) continue;
        if (p->frames_used == 0) {
            if (ogg_read_step(p)) continue;
            return;
        }
        if (p->frames[0].time > p->audio_clock) {
            // Frames left over from before a loop rewind are later than the
            // newest one: drop them.
            int32_t last = p->frames[p->frames_used - 1].time;
            size_t drop = 0;
            while (p->frames_used - drop > 1 && p->frames[drop].time >= last) drop++;
            ogg_frames_remove_front(p, drop);
            return;
        }
        // Every frame due is passed over for the newest one, reading on
        // while the queue runs dry so that a late clock is caught up at once.
        bool key = false;
        for (;;) {
            size_t n = 0;
            while (n < p->frames_used && p->frames[n].time <= p->audio_clock)
                key |= p->frames[n++].keyframe != 0;
            ogg_frames_remove_front(p, n - 1);
            if (p->frames_used == 1 && ogg_read_step(p)) continue;
            break;
        }
        const ogg_frame &shown = p->frames[0];
        if (p->waiting_keyframe && !key) {
            ogg_frames_remove_front(p, 1);
            return;
        }
        p->waiting_keyframe = false;
        log_printf("   FRAME @%d ACTUAL @%d diff = %d\n", shown.time, int32_t(p->audio_clock),
                   int32_t(p->audio_clock - shown.time));
        if (m->frame_image && m->frame_image->pixels && shown.image->width == m->frame_image->width &&
            shown.image->height == m->frame_image->height)
            memcpy(m->frame_image->pixels, shown.image->pixels,
                   size_t(shown.image->width) * size_t(shown.image->height) * 3);
        media_stamp_frame(m);
        ogg_frames_remove_front(p, 1);
        return;
    }
}

int ogg_update(media_record *m)
{
    ogg_player *p = ogg_player_of(m);
    if (!p) return -1;
    if (!m->has_video || p->seeking) return 0;
    bool wrapped = false;
    if (p->channel) {
        uint32_t pos = 0;
        if (audio_channel_get_position(p->channel, &pos) == AUDIO_OK) {
            lock_guard hold(p->lock);
            p->audio_clock = pos;
            if (m->looping && p->audio_clock > p->duration_ms) {
                ogg_rewind(p);
                p->frames_used = 0;
                p->audio_clock = 0;
                wrapped = true;
            }
        }
    }
    // The silent stream of a movie without sound is longer than the movie:
    // start it again with the pictures. (Only the main thread updates such a
    // movie, so the engine may be called here.)
    if (wrapped && !m->has_audio) audio_channel_set_position(p->channel, 0);
    lock_guard hold(p->lock);
    ogg_pump_frames(p);
    return 0;
}

// The stream's PCM source (audio engine's mixing thread).
int32_t ogg_pcm_read(audio_sound *sound, void *data, uint32_t bytes)
{
    void *user = nullptr;
    audio_sound_get_user_data(sound, &user);
    media_record *m = static_cast<media_record *>(user);
    ogg_player *p = ogg_player_of(m);
    if (!p || !m->has_audio) {
        memset(data, 0, bytes);
        return 0;
    }
    size_t want = bytes / sizeof(int16_t);
    mutex_lock(p->lock);
    bool rewound = false;
    while (p->pcm.count < want) {
        if (!ogg_read_step(p)) {
            if (m->looping && !rewound) {
                ogg_rewind(p);
                rewound = true;
                continue;
            }
            memset(data, 0, bytes);
            if (p->pcm.count) memcpy(data, p->pcm.data, p->pcm.count * sizeof(int16_t));
            p->pcm.count = 0;
            mutex_unlock(p->lock);
            return 0;
        }
        mutex_unlock(p->lock);
        media_update(m);
        mutex_lock(p->lock);
    }
    if (want) {
        memcpy(data, p->pcm.data, want * sizeof(int16_t));
        memmove(p->pcm.data, p->pcm.data + want, (p->pcm.count - want) * sizeof(int16_t));
        p->pcm.count -= want;
    }
    if (bytes % sizeof(int16_t)) static_cast<uint8_t *>(data)[bytes - 1] = 0;
    mutex_unlock(p->lock);
    return 0;
}

int ogg_play(media_record *m)
{
    ogg_player *p = ogg_player_of(m);
    if (!p || !p->sound) return -1;
    if (!p->channel) {
        if (audio_play_sound(audio_system, AUDIO_CHANNEL_FREE, p->sound, true, &p->channel) != AUDIO_OK) {
            p->channel = nullptr;
            return -1;
        }
        audio_channel_set_user_data(p->channel, m);
        audio_channel_set_loop_count(p->channel, -1);
        // A seek before the first play placed the clock: start from there.
        int64_t start;
        {
            lock_guard hold(p->lock);
            start = p->audio_clock;
        }
        if (start > 0) audio_channel_set_position(p->channel, uint32_t(start));
    }
    return audio_channel_set_paused(p->channel, false) == AUDIO_OK ? 0 : -1;
}

int ogg_stop(media_record *m)
{
    ogg_player *p = ogg_player_of(m);
    if (!p) return -1;
    if (p->channel) audio_channel_set_paused(p->channel, true);
    return 0;
}

int ogg_seek(media_record *m, int32_t ms)
{
    ogg_player *p = ogg_player_of(m);
    if (!p) return -1;
    int64_t to = std::max<int64_t>(ms, 0);
    if (to > p->duration_ms) to = std::max<int64_t>(p->duration_ms - 1, 0);
    p->seeking = true;
    bool was_paused = true;
    if (p->channel) {
        audio_channel_get_paused(p->channel, &was_paused);
        audio_channel_set_paused(p->channel, true);
    }
    {
        lock_guard hold(p->lock);
        ogg_seek_locked(p, to);
        p->audio_clock = to;
        p->pcm.count = 0;
        p->waiting_keyframe = true;
        ogg_pump_frames(p);
    }
    if (p->channel) {
        audio_channel_set_position(p->channel, uint32_t(p->audio_clock));
        audio_channel_set_paused(p->channel, was_paused);
    }
    p->seeking = false;
    return 0;
}

int ogg_tell(media_record *m, uint32_t *ms)
{
    ogg_player *p = ogg_player_of(m);
    if (!p || !ms) return -1;
    *ms = 0;
    if (p->channel) {
        audio_channel_get_position(p->channel, ms);
    } else {
        // Not played yet: where a seek has put the clock.
        lock_guard hold(p->lock);
        *ms = uint32_t(std::clamp<int64_t>(p->audio_clock, 0, UINT32_MAX));
    }
    return 0;
}

int ogg_length(media_record *m, uint32_t *ms)
{
    ogg_player *p = ogg_player_of(m);
    if (!p || !ms) return -1;
    *ms = uint32_t(std::clamp<int64_t>(p->duration_ms, 0, UINT32_MAX));
    return 0;
}

void ogg_player_free(ogg_player *p)
{
    if (p->sound) audio_sound_release(p->sound); // stops the channel; no PCM callback runs after it
    p->sound = nullptr;
    p->channel = nullptr;
    {
        lock_guard hold(p->lock);
        if (p->oggz) oggz_close(p->oggz);
        p->oggz = nullptr;
        if (p->theora_ready) theora_clear(&p->td);
        theora_info_clear(&p->ti);
        theora_comment_clear(&p->tc);
        if (p->vorbis_ready) {
            vorbis_block_clear(&p->vb);
            vorbis_dsp_clear(&p->vd);
        }
        vorbis_comment_clear(&p->vc);
        vorbis_info_clear(&p->vi);
        ogg_pcm_free(&p->pcm);
        ogg_frames_free(p);
    }
    if (p->lock) mutex_destroy(p->lock);
    delete p;
}

int ogg_close(media_record *m)
{
    ogg_player *p = ogg_player_of(m);
    if (!p) return -1;
    if (p->channel) audio_channel_stop(p->channel);
    ogg_player_free(p);
    m->backend = nullptr;
    return 0;
}

// Opens the demuxer on the file, or on a memory copy of the resource.
bool ogg_open_demuxer(ogg_player *p, const char16_t *name)
{
    std::string path = to_utf8(name);
    p->oggz = oggz_open(path.c_str(), OGGZ_READ | OGGZ_AUTO);
    if (p->oggz) return true;
    const buffer_ptr data(resource_read_new(name, nullptr));
    if (!data || !data->data || data->length <= 0) return false;
    try {
        p->memory.assign(data->data, data->data + data->length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    p->oggz = oggz_new(OGGZ_READ | OGGZ_AUTO);
    if (!p->oggz) return false;
    oggz_io_set_read(p->oggz, ogg_memory_read, p);
    oggz_io_set_seek(p->oggz, ogg_memory_seek, p);
    oggz_io_set_tell(p->oggz, ogg_memory_tell, p);
    return true;
}

bool ogg_make_sound(ogg_player *p)
{
    media_record *m = p->record;
    if (!audio_system) return false;
    audio_sound_info info{};
    info.format = AUDIO_FORMAT_PCM16;
    info.decode_buffer_bytes = 16384;
    info.pcm_read = ogg_pcm_read;
    info.user_data = m;
    int64_t samples;
    if (m->has_audio) {
        info.channels = p->vi.channels;
        info.frequency = int32_t(std::min<long>(p->vi.rate, INT32_MAX));
        samples = int64_t(double(p->vi.rate) * double(p->duration_ms) / 1000.0);
    } else {
        info.channels = 1;
        info.frequency = 22000;
        samples = int64_t(22000.0 * double(p->duration_ms) / 1000.0) + 22000;
    }
    int64_t frame_bytes = int64_t(std::max(info.channels, 1)) * 2;
    int64_t max_samples = int64_t(UINT32_MAX) / frame_bytes;
    info.length_bytes = uint32_t(std::clamp<int64_t>(samples, 1, max_samples) * frame_bytes);
    return audio_sound_create(audio_system, nullptr, AUDIO_MODE_USER | AUDIO_MODE_STREAM | 0x4A, &info,
                              &p->sound) == AUDIO_OK;
}

} // namespace

int media_ogg_open(media_record *m, const char16_t *name)
{
    if (!m || !name) return -1;
    media_yuv_tables_init();
    ogg_player *p = new (std::nothrow) ogg_player();
    if (!p) return -1;
    p->record = m;
    theora_info_init(&p->ti);
    theora_comment_init(&p->tc);
    vorbis_info_init(&p->vi);
    vorbis_comment_init(&p->vc);
    mutex_create(&p->lock);
    m->has_audio = m->has_video = 0;
    auto fail = [&]() {
        ogg_player_free(p);
        m->has_audio = m->has_video = 0;
        return -1;
    };
    if (!ogg_open_demuxer(p, name)) return fail();
    oggz_set_read_callback(p->oggz, -1, ogg_identify_packet, p);
    while (!p->first_packet && ogg_read_step(p)) {
    }
    if (!m->has_video) return fail();
    // Headers: three Theora (and three Vorbis with sound).
    while (!p->headers_bad && (p->theora_headers < 3 || (m->has_audio && p->vorbis_headers < 3)) &&
           ogg_read_step(p)) {
    }
    if (p->headers_bad || !p->theora_ready || (m->has_audio && !p->vorbis_ready)) return fail();
    ogg_index_pages(p, to_utf8(name));
    ogg_rewind(p);
    ogg_frames_remove_front(p, p->frames_used);
    p->pcm.count = 0;
    if (p->ti.fps_numerator > 0 && p->ti.fps_denominator > 0)
        p->frame_ms = 1000.0 * p->ti.fps_denominator / p->ti.fps_numerator;
    p->pic_width = int32_t(p->ti.frame_width);
    p->pic_height = int32_t(p->ti.frame_height);
    p->pic_x = int32_t(p->ti.offset_x);
    p->pic_y = int32_t(p->ti.offset_y);
    image_record *frame = image_new(p->pic_width, p->pic_height, IMAGE_RGB, nullptr);
    if (!frame) return fail();
    // The first frame fixes the start time (its own time becomes 0).
    while (!p->start_known && ogg_read_step(p)) {
    }
    // The movie ends when its last frame does.
    if (p->start_known && !p->page_index.empty()) {
        int64_t last = ogg_granule_frame(p, p->page_index.back().granulepos);
        double ms = double(last - p->first_granule + 1) * p->frame_ms;
        p->duration_ms = int64_t(std::clamp(std::round(ms), 0.0, double(INT32_MAX)));
    }
    if (!ogg_make_sound(p)) {
        image_free(frame);
        return fail();
    }
    image_free(m->frame_image);
    m->frame_image = frame;
    m->width = p->pic_width;
    m->height = p->pic_height;
    m->frame_stamp = 0;
    m->backend = p;
    m->callbacks = media_callbacks{};
    m->callbacks.update = ogg_update;
    m->callbacks.play = ogg_play;
    m->callbacks.stop = ogg_stop;
    m->callbacks.seek = ogg_seek;
    m->callbacks.tell = ogg_tell;
    m->callbacks.length = ogg_length;
    m->callbacks.close = ogg_close;
    return 0;
}

// --- Writer ---

namespace
{

struct ogg_writer {
    // The movie is written beside its file and replaces it when closed whole.
    file_replace output;
    FILE *file = nullptr; // the stream over output's temporary file
    ogg_stream_state os;
    bool stream_ready = false;
    theora_info ti;
    theora_comment tc;
    theora_state te;
    bool encoder_ready = false;
    yuv_buffer yuv;
    std::vector<uint8_t> planes;
    int32_t coded_width = 0, coded_height = 0, pic_x = 0, pic_y = 0;
    // The newest frame's packet waits until the next frame or the close, so
    // that the last one written can carry the end-of-stream mark.
    ogg_packet pending;
    std::vector<uint8_t> pending_data;
    bool has_pending = false;
    bool failed = false;
};

ogg_writer *ogg_writer_of(media_record *m)
{
    return m ? static_cast<ogg_writer *>(m->backend) : nullptr;
}

bool ogg_write_page(ogg_writer *w, const ogg_page &page)
{
    if (fwrite(page.header, 1, size_t(page.header_len), w->file) != size_t(page.header_len) ||
        fwrite(page.body, 1, size_t(page.body_len), w->file) != size_t(page.body_len))
        w->failed = true;
    return !w->failed;
}

void ogg_write_pages(ogg_writer *w, bool flush)
{
    ogg_page page;
    while ((flush ? ogg_stream_flush(&w->os, &page) : ogg_stream_pageout(&w->os, &page)) > 0)
        ogg_write_page(w, page);
}

void ogg_submit_pending(ogg_writer *w, bool last)
{
    if (!w->has_pending) return;
    w->pending.packet = w->pending_data.data();
    w->pending.e_o_s = last ? 1 : 0;
    ogg_stream_packetin(&w->os, &w->pending);
    w->has_pending = false;
    ogg_write_pages(w, false);
}

void ogg_hold_packet(ogg_writer *w, const ogg_packet &op)
{
    w->pending = op;
    w->pending_data.assign(op.packet, op.packet + op.bytes);
    w->has_pending = true;
}

void ogg_writer_free(ogg_writer *w)
{
    if (w->encoder_ready) theora_clear(&w->te);
    theora_info_clear(&w->ti);
    theora_comment_clear(&w->tc);
    if (w->stream_ready) ogg_stream_clear(&w->os);
    delete w; // an unfinished file goes with the record
}

// Packed RGB rows (top first) into the picture area of the Y'CbCr planes.
void ogg_rgb_to_planes(ogg_writer *w, const image_record *image, int32_t width, int32_t height)
{
    for (int32_t r = 0; r < height; r++) {
        int32_t ly = w->pic_y + r;
        const uint8_t *in = image->pixels + size_t(r) * size_t(image->width) * 3;
        uint8_t *yrow = w->yuv.y + ptrdiff_t(ly) * w->yuv.y_stride;
        uint8_t *urow = w->yuv.u + ptrdiff_t(ly / 2) * w->yuv.uv_stride;
        uint8_t *vrow = w->yuv.v + ptrdiff_t(ly / 2) * w->yuv.uv_stride;
        for (int32_t c = 0; c < width; c += 2) {
            const uint8_t *a = in + size_t(c) * 3;
            const uint8_t *b = c + 1 < width ? a + 3 : a;
            int32_t lx = w->pic_x + c;
            uint8_t y0, y1, cb, cr, cb1, cr1;
            media_rgb_to_ycbcr(a[0], a[1], a[2], &y0, &cb, &cr);
            media_rgb_to_ycbcr(b[0], b[1], b[2], &y1, &cb1, &cr1);
            yrow[lx] = y0;
            if (c + 1 < width) yrow[lx + 1] = y1;
            urow[lx / 2] = cb;
            vrow[lx / 2] = cr;
        }
    }
}

int ogg_write_frame(media_record *m, image_record *image)
{
    ogg_writer *w = ogg_writer_of(m);
    if (!w || !w->file) return -1;
    if (!image || !image->pixels || image->bytes_per_pixel != 3 || image->width < m->width ||
        image->height < m->height)
        return -1;
    ogg_rgb_to_planes(w, image, m->width, m->height);
    if (theora_encode_YUVin(&w->te, &w->yuv) != 0) return -1;
    ogg_packet op;
    if (theora_encode_packetout(&w->te, 0, &op) <= 0) return -1;
    ogg_submit_pending(w, false);
    ogg_hold_packet(w, op);
    log_printf("frame\n");
    return w->failed ? -1 : 0;
}

int ogg_close_writer(media_record *m)
{
    ogg_writer *w = ogg_writer_of(m);
    if (!w) return -1;
    if (!w->has_pending && w->file && theora_encode_YUVin(&w->te, &w->yuv) == 0) {
        // Nothing was written: the blank picture becomes the one frame.
        ogg_packet op;
        if (theora_encode_packetout(&w->te, 1, &op) > 0) ogg_hold_packet(w, op);
    }
    ogg_submit_pending(w, true);
    ogg_write_pages(w, true);
    bool ok = w->file && file_replace_end(&w->output, !w->failed) == 0;
    w->file = nullptr;
    ogg_writer_free(w);
    m->backend = nullptr;
    m->callbacks.write_frame = nullptr;
    m->callbacks.close_writer = nullptr;
    m->callbacks.close = nullptr;
    return ok ? 0 : -1;
}

} // namespace

int media_ogg_writer_open(media_record *m, const char16_t *name)
{
    if (!m || !name) return -1;
    media_yuv_tables_init();
    if (m->width <= 0 || m->height <= 0 || m->width > MEDIA_OGG_MAX_SIDE || m->height > MEDIA_OGG_MAX_SIDE ||
        int64_t(m->width) * m->height > MEDIA_OGG_MAX_PIXELS || m->frames_per_second <= 0)
        return -1;
    ogg_writer *w = new (std::nothrow) ogg_writer();
    if (!w) return -1;
    theora_info_init(&w->ti);
    theora_comment_init(&w->tc);
    std::string path = to_utf8(name);
    w->file = file_replace_begin(&w->output, path.c_str()) ? file_replace_stream(&w->output) : nullptr;
    if (!w->file) {
        ogg_writer_free(w);
        return -1;
    }
    int serial = random_next() | (random_next() << 15);
    ogg_stream_init(&w->os, serial);
    w->stream_ready = true;
    w->coded_width = (m->width + 15) & ~15;
    w->coded_height = (m->height + 15) & ~15;
    w->pic_x = ((w->coded_width - m->width) / 2) & ~1;
    w->pic_y = ((w->coded_height - m->height) / 2) & ~1;
    theora_info &ti = w->ti;
    ti.width = uint32_t(w->coded_width);
    ti.height = uint32_t(w->coded_height);
    ti.frame_width = uint32_t(m->width);
    ti.frame_height = uint32_t(m->height);
    ti.offset_x = uint32_t(w->pic_x);
    ti.offset_y = uint32_t(w->pic_y);
    ti.fps_numerator = uint32_t(m->frames_per_second);
    ti.fps_denominator = 1;
    ti.aspect_numerator = 1;
    ti.aspect_denominator = 1;
    ti.colorspace = OC_CS_UNSPECIFIED;
    ti.pixelformat = OC_PF_420;
    ti.target_bitrate = std::max(m->bit_rate, 0);
    ti.quality = int(std::clamp(m->quality, 0.0f, 1.0f) * 63);
    ti.quick_p = 1;
    ti.dropframes_p = 0;
    ti.keyframe_auto_p = 1;
    ti.keyframe_frequency = 64;
    ti.keyframe_frequency_force = 64;
    ti.keyframe_data_target_bitrate = uint32_t(std::max(m->bit_rate, 0) * 1.5);
    ti.keyframe_auto_threshold = 80;
    ti.keyframe_mindistance = 8;
    ti.noise_sensitivity = 1;
    if (theora_encode_init(&w->te, &ti) != 0) {
        ogg_writer_free(w);
        return -1;
    }
    w->encoder_ready = true;
    ogg_packet op;
    ogg_page page;
    if (theora_encode_header(&w->te, &op) != 0) {
        ogg_writer_free(w);
        return -1;
    }
    ogg_stream_packetin(&w->os, &op);
    if (ogg_stream_pageout(&w->os, &page) != 1 || !ogg_write_page(w, page)) {
        ogg_writer_free(w);
        return -1;
    }
    theora_encode_comment(&w->tc, &op);
    ogg_stream_packetin(&w->os, &op);
    _ogg_free(op.packet); // the comment packet's memory is ours
    theora_encode_tables(&w->te, &op);
    ogg_stream_packetin(&w->os, &op);
    ogg_write_pages(w, true);
    size_t luma = size_t(w->coded_width) * size_t(w->coded_height);
    size_t chroma = luma / 4;
    image_record *frame = nullptr;
    try {
        w->planes.assign(luma + 2 * chroma, 128);
    } catch (const std::bad_alloc &) {
        ogg_writer_free(w);
        return -1;
    }
    std::fill(w->planes.begin(), w->planes.begin() + ptrdiff_t(luma), uint8_t(16));
    w->yuv.y_width = w->coded_width;
    w->yuv.y_height = w->coded_height;
    w->yuv.y_stride = w->coded_width;
    w->yuv.uv_width = w->coded_width / 2;
    w->yuv.uv_height = w->coded_height / 2;
    w->yuv.uv_stride = w->coded_width / 2;
    w->yuv.y = w->planes.data();
    w->yuv.u = w->planes.data() + luma;
    w->yuv.v = w->planes.data() + luma + chroma;
    frame = image_new(m->width, m->height, IMAGE_RGB, nullptr);
    if (!frame || w->failed) {
        image_free(frame);
        ogg_writer_free(w);
        return -1;
    }
    image_free(m->frame_image);
    m->frame_image = frame;
    m->backend = w;
    m->callbacks = media_callbacks{};
    m->callbacks.write_frame = ogg_write_frame;
    m->callbacks.close_writer = ogg_close_writer;
    // An abandoned writer is still finished and released when it is closed.
    m->callbacks.close = ogg_close_writer;
    return 0;
}
