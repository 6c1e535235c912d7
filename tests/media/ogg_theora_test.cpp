// Ogg Theora writing and playback: movies of known frames written by the
// writer (and remuxed with a Vorbis track made here), played back on the
// audio channel's clock through a manual audio output.
#include "media/ogg_theora.h"

#include "engine/buffer.h"
#include "formats/archive.h"
#include "engine/library/resource_reader.h"
#include "host/classes/system_class.h"
#include "host/resource.h"
#include "imaging/image.h"
#include "media/media.h"
#include "media/movie_backends.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "engine/wstring.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <theora/theora.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Files are read through the runtime's resource lookup, as in the program.
static const bool runtime_hooks_lent =
    (system_install_runtime_hooks(), resource_reader_set(resource_read_named), true);

namespace
{

namespace fs = std::filesystem;

struct rgb {
    uint8_t r, g, b;
};

// One colour per frame, far apart from each other.
const rgb FRAME_COLOURS[] = {
    {230, 30, 30},  {30, 200, 30},   {30, 30, 230}, {230, 230, 30}, {30, 220, 220},
    {220, 30, 220}, {240, 240, 240}, {20, 20, 20},  {120, 60, 10},  {10, 90, 160},
};
// Ten frames of 40 ms make a 400 ms movie, the length most expected times below are derived from.
constexpr int FRAME_COUNT = 10;
constexpr int FPS = 25;
constexpr int FRAME_MS = 1000 / FPS;

// The default tolerance absorbs the loss of the codec and still tells the frame colours apart, as
// two of them differ by at least 70 in some channel.
bool near(const uint8_t *px, rgb c, int tolerance = 24)
{
    return std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance &&
           std::abs(px[2] - c.b) <= tolerance;
}

// The index of the frame colour the pixel shows, or -1.
int frame_index_of(const uint8_t *px)
{
    for (int i = 0; i < FRAME_COUNT; i++)
        if (near(px, FRAME_COLOURS[i])) return i;
    return -1;
}

// Every page of an Ogg file.
struct page_copy {
    // The page header followed directly by the body. read_packets splits them again from the
    // header's own segment count.
    std::vector<uint8_t> bytes;
    int serial;
    bool bos, eos;
    // libogg gives -1 here when no packet ends on the page.
    int64_t granule;
    int packets;
};

// Hands the whole file to libogg at once and copies the pages out one by one. The copy is needed
// because the header and body pointers of an ogg_page refer to the sync buffer, which is freed at
// the end.
std::vector<page_copy> read_pages(const std::vector<uint8_t> &file)
{
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buf = ogg_sync_buffer(&sync, long(file.size()));
    memcpy(buf, file.data(), file.size());
    ogg_sync_wrote(&sync, long(file.size()));
    std::vector<page_copy> pages;
    ogg_page page;
    // A result of 0 (no full page left) or -1 (bytes skipped to find a page) ends the list, so
    // pages after a damaged spot are not returned.
    while (ogg_sync_pageout(&sync, &page) == 1) {
        page_copy c;
        c.bytes.assign(page.header, page.header + page.header_len);
        c.bytes.insert(c.bytes.end(), page.body, page.body + page.body_len);
        c.serial = ogg_page_serialno(&page);
        c.bos = ogg_page_bos(&page);
        c.eos = ogg_page_eos(&page);
        c.granule = ogg_page_granulepos(&page);
        c.packets = ogg_page_packets(&page);
        pages.push_back(c);
    }
    ogg_sync_clear(&sync);
    return pages;
}

// The packets of one logical stream.
std::vector<std::vector<uint8_t>> read_packets(const std::vector<uint8_t> &file)
{
    std::vector<std::vector<uint8_t>> packets;
    ogg_stream_state os;
    bool started = false;
    for (const page_copy &c : read_pages(file)) {
        ogg_page page;
        page.header = const_cast<unsigned char *>(c.bytes.data());
        // Byte 26 of an Ogg page holds the number of segments, and the segment table follows the
        // 27 fixed bytes: a page with one segment has a 28-byte header.
        page.header_len = long(c.bytes[26]) + 27;
        page.body = page.header + page.header_len;
        page.body_len = long(c.bytes.size()) - page.header_len;
        // The first page's serial number sets up the stream. ogg_stream_pagein rejects pages with
        // another serial, so in a file of several streams only the first one's packets come out.
        if (!started) {
            ogg_stream_init(&os, c.serial);
            started = true;
        }
        ogg_stream_pagein(&os, &page);
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) == 1) packets.emplace_back(op.packet, op.packet + op.bytes);
    }
    // Without pages the stream state was never initialised and must not be cleared.
    if (started) ogg_stream_clear(&os);
    return packets;
}

// A Vorbis stream of a 440 Hz tone, as Ogg pages.
std::vector<page_copy> vorbis_tone_pages(int rate, int channels, double seconds)
{
    vorbis_info vi;
    vorbis_info_init(&vi);
    EXPECT_EQ(vorbis_encode_init_vbr(&vi, channels, rate, 0.3f), 0);
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block vb;
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    // The serial number keeps these pages apart from the video's once mux has interleaved the two
    // streams.
    ogg_stream_init(&os, 4242);
    ogg_packet h[3];
    vorbis_analysis_headerout(&vd, &vc, &h[0], &h[1], &h[2]);
    // The three header packets go in first and are flushed before sound is encoded. Sound data
    // then begins on a fresh page, as Vorbis in Ogg requires, and mux can tell the header pages by
    // their granule position of 0.
    for (ogg_packet &p : h) ogg_stream_packetin(&os, &p);
    std::vector<uint8_t> bytes;
    ogg_page page;
    auto keep = [&](const ogg_page &pg) {
        bytes.insert(bytes.end(), pg.header, pg.header + pg.header_len);
        bytes.insert(bytes.end(), pg.body, pg.body + pg.body_len);
    };
    while (ogg_stream_flush(&os, &page) > 0) keep(page);
    int total = int(rate * seconds);
    // The loop runs once more when done reaches total: n is then 0, which tells the encoder that
    // the input has ended, and done++ leaves the loop. At 22050 Hz and 0.4 s, total is 8820: eight
    // blocks of 1024, one of 628, then the end mark.
    for (int done = 0; done <= total;) {
        int n = std::min(1024, total - done);
        if (n <= 0) {
            vorbis_analysis_wrote(&vd, 0);
            done++;
        } else {
            float **buf = vorbis_analysis_buffer(&vd, n);
            // The phase is taken from the position in the whole tone, done + i, so the sine runs
            // on without a jump between blocks. The encoder's buffer has one array per channel.
            for (int i = 0; i < n; i++)
                for (int c = 0; c < channels; c++)
                    buf[c][i] = 0.5f * float(std::sin(2 * M_PI * 440.0 * (done + i) / rate));
            vorbis_analysis_wrote(&vd, n);
            done += n;
        }
        // Drains what the encoder has ready before more input is given. The pass after the end
        // mark brings out the last packets, which is why this stands outside the branch.
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet op;
            while (vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                while (ogg_stream_pageout(&os, &page) > 0) keep(page);
            }
        }
    }
    while (ogg_stream_flush(&os, &page) > 0) keep(page);
    // Teardown runs against the setup order: the block goes before the DSP state it belongs to,
    // and the vorbis_info that state refers to goes last.
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return read_pages(bytes);
}

// Both streams' first pages, then the other headers, then the data pages
// alternately.
std::vector<uint8_t> mux(const std::vector<page_copy> &video, const std::vector<page_copy> &audio)
{
    std::vector<uint8_t> out;
    auto put = [&](const page_copy &p) { out.insert(out.end(), p.bytes.begin(), p.bytes.end()); };
    // Ogg wants the beginning pages of all streams ahead of any other page. Both lists therefore
    // need at least one page.
    put(video[0]);
    put(audio[0]);
    size_t v = 1, a = 1;
    while (v < video.size() && video[v].granule == 0) put(video[v++]);
    while (a < audio.size() && audio[a].granule == 0) put(audio[a++]);
    // When one stream runs out, the rest of the other follows alone. Pages are alternated by count
    // and not by time.
    while (v < video.size() || a < audio.size()) {
        if (v < video.size()) put(video[v++]);
        if (a < audio.size()) put(audio[a++]);
    }
    return out;
}

struct OggTheora : ::testing::Test {
    fs::path dir;
    std::vector<media_record *> records;

    void SetUp() override
    {
        char templ[] = "/tmp/ogg_theora_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        ASSERT_EQ(audio_system_create(&audio_system), AUDIO_OK);
        // With the manual output sound is mixed only when a test pumps it, so movie time moves by
        // exact steps and does not depend on the machine's speed.
        ASSERT_EQ(audio_system_set_output(audio_system, AUDIO_OUTPUT_MANUAL), AUDIO_OK);
        ASSERT_EQ(audio_system_init(audio_system, 32, 0), AUDIO_OK);
        media_backends_install();
        media_yuv_tables_init();
    }

    void TearDown() override
    {
        // Movies are closed while the engine still exists, since their sound and clock run on its
        // channels. This also covers records that a failed assertion left open.
        media_close_all();
        audio_system_release(audio_system);
        audio_system = nullptr;
        fs::remove_all(dir);
    }

    std::u16string path(const char *name) { return to_utf16((dir / name).string()); }

    media_record *record()
    {
        media_record *m = media_new();
        records.push_back(m);
        return m;
    }

    // Writes `count` frames of solid colours (frame i: FRAME_COLOURS[i]); with
    // split, the bottom half of every frame is dark; with noise, the left
    // half is random, so frames are large and spread over many pages.
    int write_movie(const char *name, int w, int h, int count, bool split = false, bool noise = false)
    {
        media_record *m = record();
        // Size, rate and quality are read from the record when the writer opens, so they are set
        // first.
        m->width = w;
        m->height = h;
        m->frames_per_second = FPS;
        m->quality = 0.9f;
        m->bit_rate = 0;
        if (media_writer_open(m, path(name).c_str()) != 0) return -1;
        image_record *img = image_new(w, h, IMAGE_RGB, nullptr);
        for (int f = 0; f < count; f++) {
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    uint8_t *px = img->pixels + (size_t(y) * w + x) * 3;
                    rgb c = split && y >= h / 2 ? rgb{20, 20, 20} : FRAME_COLOURS[f % FRAME_COUNT];
                    // Only the left half gets noise, because shown() samples at three quarters of
                    // the width and still has to find the plain frame colour there.
                    if (noise && x < w / 2) {
                        // Noise that slides one pixel a frame: large frames,
                        // few of them key frames.
                        uint32_t v = uint32_t(x + f) * 2654435761u ^ uint32_t(y) * 40503u;
                        v ^= v >> 13;
                        v *= 0x5bd1e995u;
                        c = rgb{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
                    }
                    px[0] = c.r;
                    px[1] = c.g;
                    px[2] = c.b;
                }
            // On a failed frame only the image is freed here. The record stays open until TearDown
            // closes it.
            if (media_write_frame(m, img) != 0) {
                image_free(img);
                return -1;
            }
        }
        image_free(img);
        // The writer is closed first to finish the file, and its result is kept because
        // media_close then resets the record.
        int r = media_writer_close(m);
        media_close(m);
        return r;
    }

    // Mixes `ms` milliseconds of output and updates the movie; the peak of
    // the output goes to *peak.
    void advance(media_record *m, int ms, float *peak = nullptr)
    {
        // Each step mixes 441 stereo frames, 10 ms at 44100 Hz, and then updates the movie, so
        // pictures are checked at that spacing. Times are rounded up to whole steps: 25 ms would
        // mix 30.
        for (int done = 0; done < ms; done += 10) {
            std::vector<float> out(441 * 2);
            audio_output_pump(audio_system, out.data(), 441);
            // The peak only grows from the value passed in, so a caller can gather it over several
            // calls and has to start it at 0.
            if (peak)
                for (float v : out) *peak = std::max(*peak, std::fabs(v));
            media_update(m);
        }
    }

    // The frame colour at a point of the right half.
    int shown(media_record *m)
    {
        const image_record *img = m->frame_image;
        // For a 64x48 movie this is row 24, column 48, with three bytes to a pixel.
        return frame_index_of(img->pixels + (size_t(img->height / 2) * img->width + img->width * 3 / 4) * 3);
    }
};

TEST_F(OggTheora, ColourTablesRoundTrip)
{
    uint8_t y, cb, cr;
    // Black has luma 16 and neutral chroma 128, so the conversion uses the video range and not the
    // full 0 to 255.
    media_rgb_to_ycbcr(0, 0, 0, &y, &cb, &cr);
    EXPECT_EQ(y, 16);
    EXPECT_EQ(cb, 128);
    EXPECT_EQ(cr, 128);
    // The clamp table is offset by 384: index 384 + v holds v limited to 0..255. Index 383 stands
    // for -1 and gives 0, and 1023 stands for 639 and gives 255.
    EXPECT_EQ(media_yuv.clamp[0], 0);
    EXPECT_EQ(media_yuv.clamp[383], 0);
    EXPECT_EQ(media_yuv.clamp[384 + 200], 200);
    EXPECT_EQ(media_yuv.clamp[1023], 255);
    const rgb cases[] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},  {0, 255, 0},
                         {0, 0, 255}, {128, 64, 200},  {17, 240, 99}};
    for (rgb c : cases) {
        media_rgb_to_ycbcr(c.r, c.g, c.b, &y, &cb, &cr);
        uint8_t back[3];
        media_ycbcr_to_rgb(y, cb, cr, back);
        // Integer YCbCr cannot hold each RGB value exactly, so a difference of up to 6 per channel
        // is allowed.
        EXPECT_TRUE(near(back, c, 6)) << int(c.r) << "," << int(c.g) << "," << int(c.b) << " -> "
                                      << int(back[0]) << "," << int(back[1]) << "," << int(back[2]);
    }
}

TEST_F(OggTheora, WriterPagesAndHeaders)
{
    // Neither side is a multiple of 16, so the coded frame must be larger than the picture: 60x38
    // is coded as 64x48.
    ASSERT_EQ(write_movie("w.ogg", 60, 38, 5), 0);
    std::vector<uint8_t> file = read_file_bytes(dir / "w.ogg");
    std::vector<page_copy> pages = read_pages(file);
    ASSERT_GE(pages.size(), 3u);
    // The first page holds the identification header alone.
    EXPECT_TRUE(pages[0].bos);
    EXPECT_EQ(pages[0].packets, 1);
    EXPECT_TRUE(pages.back().eos);
    std::vector<std::vector<uint8_t>> packets = read_packets(file);
    // Three headers and exactly the frames written.
    ASSERT_EQ(packets.size(), 3u + 5u);
    theora_info ti;
    theora_comment tc;
    theora_info_init(&ti);
    theora_comment_init(&tc);
    // libtheora takes the three headers in their stream order and expects the beginning-of-stream
    // flag on the first alone.
    for (int i = 0; i < 3; i++) {
        ogg_packet op{};
        op.packet = packets[size_t(i)].data();
        op.bytes = long(packets[size_t(i)].size());
        op.b_o_s = i == 0;
        EXPECT_EQ(theora_decode_header(&ti, &tc, &op), 0);
    }
    EXPECT_EQ(ti.frame_width, 60u);
    EXPECT_EQ(ti.frame_height, 38u);
    EXPECT_EQ(ti.width, 64u);
    EXPECT_EQ(ti.height, 48u);
    // With chroma at half resolution, an odd offset would place the picture between two chroma
    // samples.
    EXPECT_EQ(ti.offset_x % 2, 0u);
    EXPECT_EQ(ti.offset_y % 2, 0u);
    EXPECT_EQ(ti.fps_numerator, uint32_t(FPS));
    theora_comment_clear(&tc);
    theora_info_clear(&ti);
}

TEST_F(OggTheora, WriterRefusesBadSettingsAndFrames)
{
    struct settings {
        int w, h, fps;
        const char *name;
    };
    // One case each for zero width, negative height, zero frame rate, a folder that does not exist
    // and a width beyond what the writer accepts.
    const settings bad[] = {
        {0, 48, 25, "a.ogg"},     {64, -1, 25, "b.ogg"},
        {64, 48, 0, "c.ogg"},     {64, 48, 25, "missing/folder/d.ogg"},
        {20000, 16, 25, "e.ogg"},
    };
    for (const settings &s : bad) {
        media_record *m = record();
        m->width = s.w;
        m->height = s.h;
        m->frames_per_second = s.fps;
        EXPECT_EQ(media_writer_open(m, path(s.name).c_str()), -1) << s.name;
    }
    media_record *m = record();
    m->width = 32;
    m->height = 32;
    m->frames_per_second = 10;
    ASSERT_EQ(media_writer_open(m, path("ok.ogg").c_str()), 0);
    image_record *small = image_new(16, 32, IMAGE_RGB, nullptr);
    image_record *rgba = image_new(32, 32, IMAGE_RGBA, nullptr);
    // A wrong size, a wrong pixel format and a null image are refused in turn. The writer must
    // survive this: the record's own frame image, which fits, is accepted next and the file closes
    // normally.
    EXPECT_EQ(media_write_frame(m, small), -1);
    EXPECT_EQ(media_write_frame(m, rgba), -1);
    EXPECT_EQ(media_write_frame(m, nullptr), -1);
    EXPECT_EQ(media_write_frame(m, m->frame_image), 0);
    EXPECT_EQ(media_writer_close(m), 0);
    EXPECT_EQ(media_write_frame(m, m->frame_image), -1); // closed
    EXPECT_EQ(media_writer_close(m), -1);
    image_free(small);
    image_free(rgba);
}

TEST_F(OggTheora, FramesFollowTheClock)
{
    ASSERT_EQ(write_movie("clock.ogg", 64, 48, FRAME_COUNT), 0);
    media_record *m = record();
    ASSERT_EQ(media_open(m, path("clock.ogg").c_str()), 0);
    EXPECT_EQ(m->width, 64);
    EXPECT_EQ(m->height, 48);
    EXPECT_EQ(m->has_video, 1);
    EXPECT_EQ(m->has_audio, 0);
    uint32_t len = 0;
    ASSERT_EQ(media_length(m, &len), 0);
    EXPECT_EQ(len, uint32_t(FRAME_COUNT * FRAME_MS));
    ASSERT_EQ(media_play(m), 0);
    int32_t stamp = m->frame_stamp;
    // The loop ends before 400 ms, so the end of the movie plays no part here.
    for (int t = 10; t < FRAME_COUNT * FRAME_MS; t += 10) {
        advance(m, 10);
        uint32_t now = 0;
        ASSERT_EQ(media_tell(m, &now), 0);
        EXPECT_NEAR(int(now), t, 1);
        // The frame shown is the one whose time has come (allowing the clock's
        // rounding at each frame boundary).
        int expect = int(now) / FRAME_MS;
        int got = shown(m);
        // The previous frame is accepted only in the first two milliseconds of a new one: at 80 or
        // 81 ms frame 1 may still stand for frame 2, at 82 ms it may not.
        EXPECT_TRUE(got == expect || (got == expect - 1 && int(now) % FRAME_MS <= 1))
            << "at " << now << ": " << got;
        EXPECT_GE(m->frame_stamp, stamp);
        stamp = m->frame_stamp;
    }
    // Pausing stops the clock.
    ASSERT_EQ(media_stop(m), 0);
    uint32_t before = 0, after = 0;
    media_tell(m, &before);
    // Output is still mixed and the movie still updated for 100 ms, so an unchanged time comes
    // from the stop itself.
    advance(m, 100);
    media_tell(m, &after);
    EXPECT_EQ(before, after);
}

TEST_F(OggTheora, PictureNotMultipleOf16KeepsItsRows)
{
    ASSERT_EQ(write_movie("split.ogg", 60, 38, 3, true), 0);
    media_record *m = record();
    ASSERT_EQ(media_open(m, path("split.ogg").c_str()), 0);
    ASSERT_EQ(m->width, 60);
    ASSERT_EQ(m->height, 38);
    // Makes sure the picture of time 0 is decoded before its pixels are read.
    ASSERT_EQ(media_seek(m, 0), 0);
    const uint8_t *px = m->frame_image->pixels;
    // Top row first: the coloured half, then the dark half.
    EXPECT_TRUE(near(px + (2 * 60 + 30) * 3, FRAME_COLOURS[0]));
    // The dark half starts at row 19, so row 35 lies well inside it. A picture cut from the wrong
    // end of the padded 48-row frame would shift or swap the halves.
    EXPECT_TRUE(near(px + (35 * 60 + 30) * 3, {20, 20, 20}));
    // The two opposite corners touch the edge of the visible area, where coding errors are larger,
    // hence the tolerance of 40.
    EXPECT_TRUE(near(px, FRAME_COLOURS[0], 40));
    EXPECT_TRUE(near(px + (37 * 60 + 59) * 3, {20, 20, 20}, 40));
}

TEST_F(OggTheora, SeekShowsTheFrameOfTheTime)
{
    ASSERT_EQ(write_movie("seek.ogg", 64, 48, FRAME_COUNT), 0);
    media_record *m = record();
    ASSERT_EQ(media_open(m, path("seek.ogg").c_str()), 0);
    struct seek_case {
        int32_t ms;
        uint32_t tell;
        int frame;
    };
    // Times are held between 0 and the last millisecond: 5000 becomes 399 and -30 becomes 0. The
    // others fall on, inside or just past a frame start, as 130 / 40 gives frame 3 and 41 / 40
    // gives frame 1.
    const seek_case cases[] = {
        {200, 200, 5}, {0, 0, 0}, {399, 399, 9}, {5000, 399, 9}, {-30, 0, 0}, {130, 130, 3}, {41, 41, 1},
    };
    ASSERT_EQ(media_play(m), 0);
    for (const seek_case &c : cases) {
        ASSERT_EQ(media_seek(m, c.ms), 0);
        uint32_t t = 0;
        ASSERT_EQ(media_tell(m, &t), 0);
        EXPECT_EQ(t, c.tell) << c.ms;
        EXPECT_EQ(shown(m), c.frame) << c.ms;
    }
    // Playing on from a seek goes on from there.
    ASSERT_EQ(media_seek(m, 120), 0);
    advance(m, 50);
    // 120 + 50 ms is 170 ms, which lies in frame 4 (160 to 199 ms).
    EXPECT_EQ(shown(m), 4);
}

TEST_F(OggTheora, SeekInALongMovieFindsItsKeyFrame)
{
    // Key frames only every so often: a seek must go back to the key frame
    // before the time and decode from there, whether the movie lies in one
    // page or in many (the first packets after a landing carry no granule
    // position of their own).
    ASSERT_EQ(write_movie("long.ogg", 64, 48, 150), 0);
    // The noise makes the frames large enough to fill many pages, while long.ogg holds plain
    // colours that compress to very little.
    ASSERT_EQ(write_movie("pages.ogg", 96, 64, 150, false, true), 0);
    EXPECT_GT(read_pages(read_file_bytes(dir / "pages.ogg")).size(), 20u);
    {
        int keys = 0;
        std::vector<std::vector<uint8_t>> packets = read_packets(read_file_bytes(dir / "pages.ogg"));
        // The first three packets are headers. In a Theora frame packet, bit 0x40 of the first
        // byte is clear for a key frame; an empty packet repeats the previous frame and is not
        // counted.
        for (size_t i = 3; i < packets.size(); i++) keys += !packets[i].empty() && !(packets[i][0] & 0x40);
        EXPECT_LE(keys, 4); // so seeks must land well before their time
    }
    for (const char *name : {"long.ogg", "pages.ogg"}) {
        media_record *m = record();
        ASSERT_EQ(media_open(m, path(name).c_str()), 0);
        uint32_t len = 0;
        media_length(m, &len);
        EXPECT_EQ(len, 150u * FRAME_MS);
        // The order mixes jumps back and forth, the neighbours 128 and 129, and both ends of the
        // movie, so a decoder state left by one seek would show up in the next.
        for (int frame : {100, 37, 149, 64, 5, 128, 129, 0, 77}) {
            // The target lies 5 ms inside the frame, away from rounding at its start: frame 37 is
            // sought at 1485 ms and shows colour 7.
            ASSERT_EQ(media_seek(m, frame * FRAME_MS + 5), 0);
            EXPECT_EQ(shown(m), frame % FRAME_COUNT) << name << " " << frame;
        }
        // Playing on after a seek shows each frame in turn.
        ASSERT_EQ(media_seek(m, 90 * FRAME_MS), 0);
        media_play(m);
        // Nine steps of 40 ms lead from frame 90 to frame 99, so the colours run up to the last
        // without wrapping.
        for (int step = 0; step < 9; step++) {
            advance(m, FRAME_MS);
            uint32_t now = 0;
            media_tell(m, &now);
            EXPECT_EQ(shown(m), int(now) / FRAME_MS % FRAME_COUNT) << name << " " << now;
        }
    }
}

TEST_F(OggTheora, LoopingWrapsWithoutStaleFrames)
{
    ASSERT_EQ(write_movie("loop.ogg", 64, 48, FRAME_COUNT), 0);
    media_record *m = record();
    ASSERT_EQ(media_open(m, path("loop.ogg").c_str()), 0);
    m->looping = 1;
    ASSERT_EQ(media_play(m), 0);
    std::vector<int> seen;
    // 1000 ms is two passes of 400 ms and half of a third.
    for (int t = 0; t < 2 * FRAME_COUNT * FRAME_MS + 200; t += 10) {
        advance(m, 10);
        int f = shown(m);
        // Repeated sightings of a frame are stored once, so seen holds just the changes: 0 to 9, 0
        // to 9, then the start of the third pass.
        if (seen.empty() || seen.back() != f) seen.push_back(f);
    }
    // Two passes and the start of a third, each in order from frame 0.
    int wraps = 0;
    for (size_t i = 1; i < seen.size(); i++) {
        // A drop in the index is a wrap and must go straight from 9 to 0. Any other change must be
        // a step of one, which rules out skipped frames and old ones shown after the wrap.
        if (seen[i] < seen[i - 1]) {
            EXPECT_EQ(seen[i], 0);
            EXPECT_EQ(seen[i - 1], FRAME_COUNT - 1);
            wraps++;
        } else {
            EXPECT_EQ(seen[i], seen[i - 1] + 1);
        }
    }
    EXPECT_EQ(wraps, 2);
}

TEST_F(OggTheora, NotLoopingStaysOnTheLastFrame)
{
    ASSERT_EQ(write_movie("once.ogg", 64, 48, FRAME_COUNT), 0);
    media_record *m = record();
    ASSERT_EQ(media_open(m, path("once.ogg").c_str()), 0);
    ASSERT_EQ(media_play(m), 0);
    // Playback runs 600 ms past the end, long enough to notice a restart or a cleared picture.
    advance(m, FRAME_COUNT * FRAME_MS + 600);
    EXPECT_EQ(shown(m), FRAME_COUNT - 1);
}

TEST_F(OggTheora, VorbisTrackIsHeardAndIsTheClock)
{
    ASSERT_EQ(write_movie("video.ogg", 64, 48, FRAME_COUNT), 0);
    std::vector<page_copy> video = read_pages(read_file_bytes(dir / "video.ogg"));
    // The tone lasts 0.4 s like the pictures, so neither stream ends early.
    std::vector<page_copy> audio = vorbis_tone_pages(22050, 2, FRAME_COUNT * FRAME_MS / 1000.0);
    write_file(dir / "av.ogg", mux(video, audio));
    media_record *m = record();
    ASSERT_EQ(media_open(m, path("av.ogg").c_str()), 0);
    EXPECT_EQ(m->has_audio, 1);
    EXPECT_EQ(m->has_video, 1);
    ASSERT_EQ(media_play(m), 0);
    float peak = 0;
    // The checks keep 20 ms away from both ends, and the time may differ by 2 ms because it now
    // comes from the playing sound.
    for (int t = 20; t < FRAME_COUNT * FRAME_MS - 20; t += 20) {
        advance(m, 20, &peak);
        uint32_t now = 0;
        media_tell(m, &now);
        EXPECT_NEAR(int(now), t, 2);
        int f = shown(m);
        // The picture may be one frame behind the sound but never ahead of it.
        EXPECT_TRUE(f == int(now) / FRAME_MS || f == int(now) / FRAME_MS - 1) << now << ": " << f;
    }
    // The tone at half scale comes through the mixer.
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 1.0f);
    // A seek moves the channel too.
    ASSERT_EQ(media_seek(m, 240), 0);
    uint32_t now = 0;
    media_tell(m, &now);
    EXPECT_EQ(now, 240u);
    // 240 ms / 40 is frame 6, so the picture followed the sound's new position.
    EXPECT_EQ(shown(m), 6);
}

TEST_F(OggTheora, FilesThatCannotPlayAreRefused)
{
    std::vector<page_copy> audio = vorbis_tone_pages(22050, 1, 0.2);
    std::vector<uint8_t> vorbis_only;
    // A valid Ogg file with sound but no video stream.
    for (const page_copy &p : audio) vorbis_only.insert(vorbis_only.end(), p.bytes.begin(), p.bytes.end());
    write_file(dir / "sound.ogg", vorbis_only);
    write_file(dir / "text.ogg", std::vector<uint8_t>(5000, 'x'));
    write_file(dir / "empty.ogg", std::vector<uint8_t>());
    ASSERT_EQ(write_movie("good.ogg", 64, 48, 4), 0);
    std::vector<uint8_t> good = read_file_bytes(dir / "good.ogg");
    std::vector<page_copy> pages = read_pages(good);
    write_file(dir / "headonly.ogg", pages[0].bytes); // identification header only
    std::vector<uint8_t> flipped = good;
    // Every seventh byte from offset 60 on is changed. The bytes before it stay, so the file still
    // begins like an Ogg stream and the damage is met further in.
    for (size_t i = 60; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    write_file(dir / "damaged.ogg", flipped);
    for (const char *name : {"sound.ogg", "text.ogg", "empty.ogg", "headonly.ogg", "nothing-here.ogg"}) {
        media_record *m = record();
        EXPECT_EQ(media_open(m, path(name).c_str()), -1) << name;
        // A refused file leaves no backend on the record, and updating such a record reports -1.
        EXPECT_EQ(m->backend, nullptr);
        EXPECT_EQ(media_update(m), -1);
    }
    // Damaged data may or may not open; it plays without harm either way.
    media_record *m = record();
    if (media_open(m, path("damaged.ogg").c_str()) == 0) {
        media_play(m);
        advance(m, 300);
        media_seek(m, 100);
        advance(m, 100);
    }
}

TEST_F(OggTheora, ResourceInAnArchivePlaysFromMemory)
{
    ASSERT_EQ(write_movie("packed.ogg", 64, 48, FRAME_COUNT), 0);
    std::vector<uint8_t> bytes = read_file_bytes(dir / "packed.ogg");
    // With the file gone from the disk, only the archive entry can supply the movie.
    fs::remove(dir / "packed.ogg");
    archive_context *archive = tsm_new(path("pub.tsm").c_str());
    byte_buffer *data = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    ASSERT_NE(tsm_add_entry(archive, 0, "movies/in_archive_clip.ogg", data, 0), nullptr);
    // The test gives up its buffer before the movie is opened, so playback cannot depend on it.
    buffer_free(data);
    media_record *m = record();
    ASSERT_EQ(media_open(m, u"movies/in_archive_clip.ogg"), 0);
    uint32_t len = 0;
    media_length(m, &len);
    EXPECT_EQ(len, uint32_t(FRAME_COUNT * FRAME_MS));
    ASSERT_EQ(media_seek(m, 170), 0);
    EXPECT_EQ(shown(m), 4);
    // The movie is closed before the archive its data came from is freed. The resource index is
    // cleared last, so that the entry's name is not found by later tests.
    media_close(m);
    tsm_free(archive);
    resource_index_clear();
}

TEST_F(OggTheora, CloseIsHarmlessTwiceAndReopens)
{
    ASSERT_EQ(write_movie("twice.ogg", 64, 48, 3), 0);
    media_record *m = record();
    ASSERT_EQ(media_open(m, path("twice.ogg").c_str()), 0);
    media_play(m);
    advance(m, 30);
    EXPECT_EQ(media_close(m), 0);
    // Closing a closed record succeeds without effect, while playing it fails. The record itself
    // stays valid and can be opened again.
    EXPECT_EQ(media_close(m), 0);
    EXPECT_EQ(media_play(m), -1);
    ASSERT_EQ(media_open(m, path("twice.ogg").c_str()), 0);
    EXPECT_EQ(m->width, 64);
}

} // namespace
