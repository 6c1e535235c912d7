// The audio_writer class and the WAV and Ogg Vorbis file writers.
#include "media/audio_writer.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/library/random.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "engine/machine/runtime_hooks.h"
#include "media/sound.h"
#include "platform/file_replace.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace
{

// Records the sound passing through a mixer unit and saves it as a WAV or Ogg Vorbis file. The
// mixing thread converts blocks to 16-bit samples and appends them to the object's capture buffer;
// a write pauses the input channel, swaps in an empty buffer under the lock, trims leading silence
// and hands the rest to the file writers. The file name's extension picks the format. The file
// writers hold no shared state of their own, so they also serve PCM data from elsewhere. Creation
// makes the unit and buffer, and destruction first detaches the object from the unit.
constexpr int32_t WAV_HEADER_BYTES = 44;
constexpr uint32_t AUDIO_WRITER_PAUSE_WAIT_MS = 100;
constexpr uint32_t OGG_STEP_BYTES = 4096;
constexpr float OGG_QUALITY_LOW = -0.1f, OGG_QUALITY_HIGH = 1;

// Guards every writer's capture buffer: the mixing thread appends, the main
// thread takes or empties. Nothing calls into the engine while holding it,
// since the mixing thread holds the engine lock when it takes this one.
std::mutex audio_writer_lock;

// The text after the last '.', compared without regard to ASCII case.
bool audio_writer_has_extension(const char16_t *name, const char *extension)
{
    // Only the last dot counts: "take.1.WAV" is compared as "WAV". Only the name is folded to
    // lower case, so the extension passed in must already be lower case.
    const char16_t *dot = nullptr;
    for (const char16_t *p = name; *p; p++)
        if (*p == u'.') dot = p;
    if (!dot) return false;
    const char16_t *e = dot + 1;
    for (; *e && *extension; e++, extension++) {
        char16_t c = *e >= u'A' && *e <= u'Z' ? char16_t(*e + 32) : *e;
        if (c != char16_t(*extension)) return false;
    }
    // Both must end together, which turns down "wave" and "wa" when "wav" is wanted.
    return !*e && !*extension;
}

// A rate as a whole number of Hz, truncated; NaN and negatives give 0.
uint32_t audio_writer_whole_rate(float rate, uint32_t highest)
{
    // The negated comparison catches NaN too, since NaN compares false with everything.
    if (!(rate > 0)) return 0;
    // float(highest) rounds up for both limits in use, 0xFFFFFFFF becoming 4294967296, so the test
    // has to be >= to keep the cast within range. Infinity gives the limit.
    return rate >= float(highest) ? highest : uint32_t(rate);
}

// Writes the low bytes of the value, lowest first, whatever the machine's own order: 44100 is
// 0xAC44, so four bytes come out as 44 AC 00 00.
void put_le(uint8_t *at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) at[i] = uint8_t(v >> (8 * i));
}

// One sample of the PCM data as a real in -1..1.
float audio_writer_sample(const uint8_t *p, int32_t bytes)
{
    switch (bytes) {
        // 8-bit PCM is unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255 gives about
        // 0.992.
        case 1: return (float(p[0]) - 128) / 128;
        case 3: {
            // The three bytes go into the top of the word, so that the shift back down carries the
            // sign: FF FF FF becomes 0xFFFFFF00 and then -1.
            int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            return float(v) / 8388608;
        }
        case 4: {
            int32_t v;
            memcpy(&v, p, 4);
            // A double holds every 32-bit value exactly, so rounding happens once, in the final
            // cast.
            return float(double(v) / 2147483648.0);
        }
        // Reached for two bytes: audio_write_ogg lets through only 8, 16, 24 and 32 bits.
        default: {
            int16_t v;
            memcpy(&v, p, 2);
            return float(v) / 32768;
        }
    }
}

// --- The class ---

audio_writer_object *writer_of(object_header *o)
{
    return object_as<audio_writer_object>(o, AUDIO_WRITER_TYPE_ID);
}

// Passes the block on and appends it to the capture. Mixing thread.
int32_t audio_writer_capture(audio_dsp *unit, const float *in, float *out, uint32_t frames, int32_t channels)
{
    size_t count = size_t(frames) * size_t(channels > 0 ? channels : 0);
    // The sound is passed on before any early return, so it goes on playing when there is nothing
    // to record into.
    std::copy(in, in + count, out);
    void *user = nullptr;
    // The user data is null once audio_writer_destroyed has detached the object.
    if (audio_dsp_get_user_data(unit, &user) != AUDIO_OK || !user) return 0;
    auto *w = static_cast<audio_writer_object *>(user);
    int32_t size = 0;
    {
        std::lock_guard<std::mutex> guard(audio_writer_lock);
        // Tested under the lock, because destruction sets the pointer to null under the same lock.
        if (!w->capture) return 0;
        // Converts in slices of 1024 samples to keep the stack use fixed: 1024 stereo frames are
        // 2048 samples and take two rounds.
        int16_t pcm[1024];
        for (size_t done = 0; done < count;) {
            size_t n = std::min(count - done, sizeof pcm / sizeof pcm[0]);
            // Samples beyond full scale are clipped: wrapped round they would
            // turn into loud clicks.
            for (size_t i = 0; i < n; i++) pcm[i] = int16_t(std::clamp(in[done + i], -1.0f, 1.0f) * 32767);
            buffer_append(w->capture, pcm, int32_t(n * sizeof pcm[0]));
            done += n;
        }
        // Stored under the same lock as the samples, so a write reads a count that goes with the
        // buffer it takes.
        w->capture_channels = channels;
        // Copied out so that the log call comes after the lock is released.
        size = w->capture->length;
    }
    log_printf("_wave_writer_dsp_read_callback (length=%d) size=%d\n", int(frames), size);
    return 0;
}

void audio_writer_create(object_header *o)
{
    audio_writer_object *w = writer_of(o);
    w->capture = buffer_new();
    // Room for the first second of stereo at 44100 Hz, so that early blocks need not grow the
    // buffer on the mixing thread.
    buffer_reserve(w->capture, AUDIO_WRITER_RESERVE_BYTES);
    w->dsp.audio_out = audio_connector_make(o);
    // Without an audio system or a unit the object still exists, with a null unit and an empty
    // capture.
    if (!audio_system ||
        audio_dsp_create(audio_system, "audio_writer", audio_writer_capture, o, &w->unit) != AUDIO_OK) {
        w->unit = nullptr;
        return;
    }
    // One unit serves as both ends of the connector, so sound enters and leaves the graph through
    // it.
    if (w->dsp.audio_out) {
        w->dsp.audio_out->input_unit = w->unit;
        w->dsp.audio_out->output_unit = w->unit;
    }
}

// The unit outlives the object: it must stop naming it before the capture goes.
void audio_writer_destroyed(object_header *o)
{
    if (object_base_type(o) != AUDIO_WRITER_TYPE_ID) return;
    audio_writer_object *w = writer_of(o);
    if (w->unit) audio_dsp_set_user_data(w->unit, nullptr);
    audio_dsp_release(w->unit);
    w->unit = nullptr;
    byte_buffer *capture;
    {
        // Only the pointer changes hands under the lock; the buffer is freed after it is released.
        std::lock_guard<std::mutex> guard(audio_writer_lock);
        capture = w->capture;
        w->capture = nullptr;
    }
    if (capture) buffer_free(capture);
}

void audio_writer_write(audio_writer_object *w)
{
    log_printf("_audio_writer_write_method\n");
    // Without an input or a file name nothing is paused and the capture is kept for a later call.
    if (!w || !w->dsp.audio_in || !w->filename || wstring_is_empty(w->filename)) return;
    audio_connector_object *in = audio_connector_checked(&w->dsp.audio_in->header);
    if (!in) return;
    log_printf("Pausing sound\n");
    // Pausing comes before the wait, or new blocks would go on arriving behind it. The channel is
    // still paused on return.
    if (in->channel) audio_channel_set_paused(in->channel, true);
    // The blocks mixed before the pause reach the capture: at most 100 ms
    // for a mixer that runs on its own, nothing to wait for otherwise.
    if (audio_system) audio_system_wait_mixed(audio_system, AUDIO_WRITER_PAUSE_WAIT_MS);
    // These defaults stand when there is no audio system to ask.
    int32_t rate = AUDIO_MIX_RATE, mix_channels = AUDIO_MIX_CHANNELS;
    if (audio_system) audio_system_get_software_format(audio_system, &rate, &mix_channels);

    // Take the capture out under the lock; a fresh buffer goes on filling.
    byte_buffer *fresh = buffer_new();
    // Allocated before the lock is taken, so the mixing thread waits for no more than a pointer
    // swap.
    buffer_reserve(fresh, AUDIO_WRITER_RESERVE_BYTES);
    byte_buffer *taken;
    int32_t channels;
    {
        std::lock_guard<std::mutex> guard(audio_writer_lock);
        taken = w->capture;
        w->capture = fresh;
        // No block yet means a count of 0; the mixer's count then stands in, which keeps the
        // division by the frame size below valid.
        channels = w->capture_channels > 0 ? w->capture_channels : mix_channels;
    }
    if (!taken) return;

    // The file describes the capture: 16-bit samples at the unit's channel
    // count and the mixer's rate. Leading silent frames are left out.
    size_t frame_bytes = size_t(channels) * sizeof(int16_t);
    // Stereo frames are 4 bytes, so 400 bytes make 100 frames. If the first 10 are silent, writing
    // starts at byte 40 and covers 360 bytes.
    size_t frames = size_t(taken->length) / frame_bytes, first = 0;
    const uint8_t *data = taken->data;
    auto silent = [&](size_t f) {
        // A frame is silent only if each byte in all its channels is zero; one nonzero sample ends
        // the skipping. Silence later in the recording stays.
        for (size_t i = 0; i < frame_bytes; i++)
            if (data[f * frame_bytes + i]) return false;
        return true;
    };
    while (first < frames && silent(first)) first++;
    // Written or not, the recording is over: a refused extension or a file
    // that cannot be made loses it, as after a write.
    const char16_t *name = wstring_chars(w->filename);
    if (!audio_writer_has_extension(name, "wav") && !audio_writer_has_extension(name, "ogg"))
        log_printf("warn: Unable to write file %ls: only .wav and .ogg recordings can be written\n", name);
    else
        audio_write_file(name, channels, 16, float(rate), data + first * frame_bytes,
                         uint32_t((frames - first) * frame_bytes), w->quality);
    // After the swap the taken buffer belongs to this call alone, so it is freed without the lock.
    buffer_free(taken);
    log_printf("done\n");
}

void audio_writer_native_write()
{
    audio_writer_write(writer_of(vm_pop_object()));
}

void audio_writer_native_empty()
{
    audio_writer_object *w = writer_of(vm_pop_object());
    log_printf("_audio_writer_empty_method\n");
    if (!w || !w->dsp.audio_in) return;
    // The buffer is emptied in place under the lock, so recording goes on into the same one.
    std::lock_guard<std::mutex> guard(audio_writer_lock);
    if (w->capture) buffer_clear(w->capture);
}

// --- Ogg Vorbis ---

struct ogg_writer {
    // Borrowed: audio_write_ogg opens the stream and ends it through its file_replace record.
    FILE *file;
    // Once set it stays set, so ogg_encode can run to its end and report a failure from any page.
    bool failed = false;
    void page(const ogg_page &og)
    {
        if (fwrite(og.header, 1, size_t(og.header_len), file) != size_t(og.header_len) ||
            fwrite(og.body, 1, size_t(og.body_len), file) != size_t(og.body_len))
            failed = true;
    }
};

std::string audio_writer_encoder_text()
{
    std::string version = runtime_version_text();
    char text[128];
    snprintf(text, sizeof text, "Tesmor %s", version.c_str());
    return text;
}

// Encodes the PCM data and writes every page; false when a write failed.
bool ogg_encode(ogg_writer &out, vorbis_info *vi, int32_t channels, int32_t sample_bytes, const uint8_t *data,
                uint32_t bytes)
{
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    std::string encoder = audio_writer_encoder_text();
    vorbis_comment_add_tag(&vc, "ENCODER", encoder.c_str());
    vorbis_dsp_state vd;
    vorbis_block vb;
    // The analysis state keeps a pointer to vi, which must already be set up by the encoder and
    // must outlive it.
    vorbis_analysis_init(&vd, vi);
    vorbis_block_init(&vd, &vb);
    random_seed(uint32_t(time(nullptr)));
    ogg_stream_state os;
    // The random number is the stream's serial number, seeded from the clock in whole seconds.
    ogg_stream_init(&os, random_next());

    ogg_packet header, comment, code;
    // A Vorbis stream must open with these three packets in this order. Flushing them puts the
    // audio data on a fresh page, as the format demands.
    vorbis_analysis_headerout(&vd, &vc, &header, &comment, &code);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comment);
    ogg_stream_packetin(&os, &code);
    ogg_page og;
    while (ogg_stream_flush(&os, &og)) out.page(og);

    // Whole frames per step, so a step never splits a frame.
    size_t frame_bytes = size_t(channels) * size_t(sample_bytes);
    // 16-bit stereo gives 4096 / 4 = 1024 frames a step. The minimum of 1 keeps the loop moving
    // when a single frame is larger than 4096 bytes.
    size_t step = std::max<size_t>(1, OGG_STEP_BYTES / frame_bytes);
    // Bytes left over after the last whole frame are not encoded.
    size_t total = bytes / frame_bytes, done = 0;
    // ended says the input has run out, eos that the page carrying the end mark has been written.
    // Either one stops the loop.
    bool eos = false, ended = false;
    while (!eos && !ended) {
        size_t n = std::min(step, total - done);
        if (n == 0) {
            // A count of 0 tells libvorbis that the input is over, so the blocks drained below
            // include the last one.
            vorbis_analysis_wrote(&vd, 0);
            ended = true;
        } else {
            // libvorbis wants one array per channel while the data is interleaved: in 16-bit
            // stereo, frame 3 of channel 1 is read at byte 3 * 4 + 2 = 14.
            float **buffer = vorbis_analysis_buffer(&vd, int(n));
            for (size_t f = 0; f < n; f++)
                for (int32_t c = 0; c < channels; c++)
                    buffer[c][f] = audio_writer_sample(
                        data + (done + f) * frame_bytes + size_t(c) * size_t(sample_bytes), sample_bytes);
            vorbis_analysis_wrote(&vd, int(n));
            done += n;
        }
        // One step may yield no block or several, so everything ready is drained before more
        // samples go in.
        while (!eos && vorbis_analysis_blockout(&vd, &vb) == 1) {
            // No packet is asked for here because the bitrate layer hands them out in the inner
            // loop.
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet op;
            while (!eos && vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                while (!eos && ogg_stream_pageout(&os, &og)) {
                    out.page(og);
                    eos = ogg_page_eos(&og) != 0;
                }
            }
        }
    }
    // The block is cleared before the analysis state it was made from; vi is left for the caller.
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    return !out.failed;
}

} // namespace

// --- File writers ---

int audio_write_wav(const char16_t *name, int32_t channels, int32_t bits, float rate, const void *data,
                    uint32_t bytes)
{
    // The bytes per frame go into a 16-bit header field, hence the limit of 0xFFFF.
    if (!name || channels < 1 || bits < 1 || uint64_t(channels) * uint64_t(bits) / 8 > 0xFFFF) return -1;
    // The RIFF size must fit its 32 bits, and there must be data to copy.
    if (bytes > 0xFFFFFFFFu - 36 || (bytes && !data)) return -1;
    file_replace out;
    if (!file_replace_begin(&out, to_utf8(name).c_str())) return -1;
    uint32_t hz = audio_writer_whole_rate(rate, 0xFFFFFFFFu);
    uint8_t h[WAV_HEADER_BYTES];
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    put_le(h + 4, bytes + 36, 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    // The format chunk has 16 bytes of content, and format 1 is plain PCM.
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, uint32_t(channels), 2);
    put_le(h + 24, hz, 4);
    // Bytes per second, multiplied in 64 bits to avoid overflow before the division: 44100 * 2 *
    // 16 / 8 = 176400.
    put_le(h + 28, uint32_t(uint64_t(hz) * uint64_t(channels) * uint64_t(bits) / 8), 4);
    put_le(h + 32, uint32_t(channels * bits / 8), 2);
    put_le(h + 34, uint32_t(bits), 2);
    memcpy(h + 36, "data", 4);
    put_le(h + 40, bytes, 4);
    file_replace_write(&out, h, sizeof h);
    file_replace_write(&out, data, bytes);
    return file_replace_end(&out, true);
}

int audio_write_ogg(const char16_t *name, int32_t channels, int32_t bits, float rate, const void *data,
                    uint32_t bytes, float quality)
{
    // Refuses sample widths that audio_writer_sample has no case for, before a file is begun.
    if (!name || channels < 1 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || (bytes && !data))
        return -1;
    file_replace file;
    FILE *f =
        file_replace_begin(&file, to_utf8(name).c_str(), 0666, true) ? file_replace_stream(&file) : nullptr;
    if (!f) {
        log_printf("warn: Unable to open file %ls\n", name);
        return -1;
    }
    // The negated test sends NaN to the low end as well: -3 becomes -0.1, 5 becomes 1 and 0.4
    // stays.
    quality = !(quality >= OGG_QUALITY_LOW) ? OGG_QUALITY_LOW : std::min(quality, OGG_QUALITY_HIGH);
    vorbis_info vi;
    vorbis_info_init(&vi);
    // The rate is capped at 0x7FFFFFFF because long has 32 bits on some platforms. libvorbis
    // answers nonzero for a combination it cannot encode.
    int ret = vorbis_encode_init_vbr(&vi, channels, long(audio_writer_whole_rate(rate, 0x7FFFFFFF)), quality);
    if (ret) {
        log_printf("warn: vorbis_encode_init_vbr failed, ret=%d\n", ret);
        vorbis_info_clear(&vi);
        return -1; // the record removes its file
    }
    ogg_writer out{f};
    bool ok = ogg_encode(out, &vi, channels, bits / 8, static_cast<const uint8_t *>(data), bytes);
    vorbis_info_clear(&vi);
    // The encoder's result is passed on, so a failed page write also decides how the file is
    // ended.
    if (file_replace_end(&file, ok) != 0) {
        log_printf("warn: Unable to write file %ls\n", name);
        return -1;
    }
    log_printf("info: Saved to file %ls\n", name);
    return 0;
}

int audio_write_file(const char16_t *name, int32_t channels, int32_t bits, float rate, const void *data,
                     uint32_t bytes, float quality)
{
    // Checked first because the extension test reads the name without a check of its own.
    if (!name) return -1;
    if (audio_writer_has_extension(name, "wav"))
        return audio_write_wav(name, channels, bits, rate, data, bytes);
    if (audio_writer_has_extension(name, "ogg"))
        return audio_write_ogg(name, channels, bits, rate, data, bytes, quality);
    return -1;
}

void register_audio_writer_class()
{
    const int32_t W = AUDIO_WRITER_TYPE_ID;
    register_class(W, int32_t(sizeof(audio_writer_object)), atom_intern_name("audio_writer"),
                   audio_writer_create);
    set_parent_class(W, DSP_TYPE_ID);
    object_add_destroy_hook_for(AUDIO_WRITER_TYPE_ID, audio_writer_destroyed);
    // Both properties are bound to field offsets, so scripts set the very fields that
    // audio_writer_write reads.
    register_property("filename", W, int32_t(offsetof(audio_writer_object, filename)), TYPE_STRING, nullptr,
                      nullptr);
    register_property("quality", W, int32_t(offsetof(audio_writer_object, quality)), TYPE_REAL32, nullptr,
                      0.0);
    register_method("write", audio_writer_native_write, 0, 1, W);
    register_method("empty", audio_writer_native_empty, 0, 1, W);
}
