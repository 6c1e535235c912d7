// video_source: Theora movies of known frames (written by the Ogg writer)
// decoded into image_out at the times written into `time`, the picture
// cropped from the coded frame, the image reaching an effect chain, and a
// Vorbis-only file whose sound reaches the mix through an audio_2d.
#include "media/video_source.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "imaging/connector.h"
#include "imaging/image.h"
#include "media/audio_2d.h"
#include "media/audio_connector.h"
#include "media/audio_writer.h"
#include "media/media.h"
#include "media/movie_backends.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "platform/os_helpers.h"
#include "support/manual_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

struct rgb {
    uint8_t r, g, b;
};
const rgb COLOURS[] = {{230, 30, 30},  {30, 200, 30},  {30, 30, 230}, {230, 230, 30}, {30, 220, 220},
                       {220, 30, 220}, {200, 120, 60}, {20, 20, 20},  {120, 60, 10},  {10, 90, 160}};
constexpr int FPS = 10;

int colour_index(const uint8_t *px)
{
    for (int i = 0; i < 10; i++)
        if (std::abs(px[0] - COLOURS[i].r) <= 30 && std::abs(px[1] - COLOURS[i].g) <= 30 &&
            std::abs(px[2] - COLOURS[i].b) <= 30)
            return i;
    return -1;
}

size_t open_descriptors()
{
    return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

struct VideoSource : ::testing::Test {
    fs::path dir;
    std::vector<object_header *> made;

    static void SetUpTestSuite() { register_classes_with_manual_audio(); }
    void SetUp() override
    {
        char templ[] = "/tmp/video_source_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        media_backends_install();
        vm_reset();
    }
    void TearDown() override
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
        media_close_all();
        fs::remove_all(dir);
    }
    std::string file(const char *name) { return (dir / name).string(); }

    // `count` frames of w x h at FPS: frame f is COLOURS[f % 10] with the
    // top row white, written by the Ogg Theora writer.
    void write_theora(const char *name, int w, int h, int count)
    {
        media_record *m = media_new();
        m->width = w;
        m->height = h;
        m->frames_per_second = FPS;
        m->quality = 0.9f;
        m->bit_rate = 1200000;
        ASSERT_EQ(media_writer_open(m, to_utf16(file(name)).c_str()), 0);
        image_record *img = image_new(w, h, IMAGE_RGB, nullptr);
        for (int f = 0; f < count; f++) {
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    uint8_t *p = img->pixels + (size_t(y) * w + x) * 3;
                    rgb c = y < 4 ? rgb{255, 255, 255} : COLOURS[f % 10];
                    p[0] = c.r, p[1] = c.g, p[2] = c.b;
                }
            ASSERT_EQ(media_write_frame(m, img), 0);
        }
        image_free(img);
        ASSERT_EQ(media_writer_close(m), 0);
        media_close(m);
    }

    video_source_object *source(const std::string &path, bool looping = false)
    {
        auto *v = reinterpret_cast<video_source_object *>(object_create(VIDEO_SOURCE_TYPE_ID));
        EXPECT_NE(v, nullptr);
        made.push_back(&v->header);
        v->looping = looping;
        v->filename = wstring_from_wide(to_utf16(path).c_str());
        v->filename->refcount = 1;
        find_property(atom_intern_name("filename"), VIDEO_SOURCE_TYPE_ID)->setter(&v->header);
        return v;
    }
    static void set_time(video_source_object *v, uint32_t ms)
    {
        v->time = ms;
        find_property(atom_intern_name("time"), VIDEO_SOURCE_TYPE_ID)->setter(&v->header);
    }
    // The frame in the middle of the image (rows are stored bottom first).
    static int shown(const video_source_object *v)
    {
        const image_record *img = v->image_out->image;
        return colour_index(img->pixels + (size_t(img->height / 2) * img->width + img->width / 2) * 3);
    }
    static void call(video_source_object *v, const char *method)
    {
        vm_push_object(&v->header);
        find_method(atom_intern_name(method), VIDEO_SOURCE_TYPE_ID)->native();
    }
};

TEST_F(VideoSource, TimeChoosesTheFrame)
{
    write_theora("clip.ogg", 48, 32, 40); // 4 s, key frames every 64 frames at most
    video_source_object *v = source(file("clip.ogg"));
    ASSERT_NE(v->media, nullptr);
    EXPECT_EQ(v->width, 48);
    EXPECT_EQ(v->height, 32);
    ASSERT_NE(v->image_out->image, nullptr);
    EXPECT_EQ(v->image_out->image->width, 48);
    EXPECT_NEAR(video_source_length(v), 4000, 2);
    struct time_case {
        uint32_t ms;
        int frame;
        uint32_t stored;
    };
    const time_case cases[] = {
        {0, 0, 0},                                            // right after opening: the first frame
        {450, 4, 450},    {1230, 12, 1230}, {1230, 12, 1230}, // the same time again changes nothing
        {3950, 39, 3950}, {9000, 39, 3999}, // past the end: the last frame, the time held to length - 1
        {120, 1, 120},                      // back again
        {2050, 20, 2050}, {2990, 29, 2990}, // near an earlier frame: from the index
    };
    for (const time_case &c : cases) {
        set_time(v, c.ms);
        EXPECT_EQ(shown(v), c.frame % 10) << c.ms;
        EXPECT_EQ(v->time, c.stored) << c.ms;
    }
    // The white top row is the image's last stored row.
    const image_record *img = v->image_out->image;
    const uint8_t *top = img->pixels + (size_t(img->height - 1) * img->width + 5) * 3;
    EXPECT_GT(top[0], 220);
    EXPECT_GT(top[2], 220);
}

// Playing forward in small steps decodes each frame once: a step within
// the group of pictures goes on from the frame shown. A step back, or
// far ahead, still decodes from a key frame, and shows the right frame.
TEST_F(VideoSource, SmallStepsForwardDecodeOnFromTheFrameShown)
{
    write_theora("steps.ogg", 32, 16, 40); // 4 s, one frame every 100 ms
    video_source_object *v = source(file("steps.ogg"));
    ASSERT_NE(v->media, nullptr);
    set_time(v, 0);
    int64_t start = video_source_frames_decoded(v);
    for (uint32_t ms = 50; ms < 4000; ms += 50) {
        int64_t before = video_source_frames_decoded(v);
        set_time(v, ms);
        EXPECT_EQ(shown(v), int(ms / 100 % 10)) << ms;
        EXPECT_LE(video_source_frames_decoded(v) - before, 1) << ms;
    }
    EXPECT_LE(video_source_frames_decoded(v) - start, 40);
    for (uint32_t ms : {1210u, 1250u, 3990u, 20u, 60u}) {
        set_time(v, ms);
        EXPECT_EQ(shown(v), int(ms / 100 % 10)) << ms;
    }
}

// A seek far from every key frame met so far finds one near its target in
// the file: a five-minute movie is never decoded from its start.
TEST_F(VideoSource, SeekByTimeDecodesOnlyNearTheTarget)
{
    write_theora("long.ogg", 32, 16, 3000); // 300 s, a key frame at least every 64 frames
    video_source_object *v = source(file("long.ogg"));
    ASSERT_NE(v->media, nullptr);
    EXPECT_NEAR(video_source_length(v), 300000, 2);
    for (uint32_t ms : {290000u, 150050u, 299950u, 61000u, 5000u, 200000u}) {
        int64_t before = video_source_frames_decoded(v);
        set_time(v, ms);
        EXPECT_EQ(shown(v), int(ms / 100 % 10)) << ms;
        EXPECT_LE(video_source_frames_decoded(v) - before, 256) << ms;
    }
}

TEST_F(VideoSource, PictureIsCroppedFromTheCodedFrameAndReachesEffects)
{
    write_theora("odd.ogg", 33, 17, 5); // coded as 48 x 32
    video_source_object *v = source(file("odd.ogg"));
    EXPECT_EQ(v->width, 33);
    EXPECT_EQ(v->height, 17);
    // An effect chain listening to image_out computes on every new frame.
    auto *invert = reinterpret_cast<effect_object *>(object_create(EFFECT_INVERT_TYPE_ID));
    made.push_back(&invert->header);
    invert->image_in = v->image_out;
    find_property(atom_intern_name("image_in"), EFFECT_INVERT_TYPE_ID)->setter(&invert->header);
    set_time(v, 250);
    EXPECT_EQ(shown(v), 2);
    const image_record *out = invert->image_out->image;
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 33);
    const uint8_t *px = out->pixels + (size_t(8) * 33 + 16) * out->bytes_per_pixel;
    EXPECT_NEAR(px[0], 255 - COLOURS[2].r, 30);
    EXPECT_NEAR(px[2], 255 - COLOURS[2].b, 30);
}

TEST_F(VideoSource, SoundOnlyFilePlaysThroughAnAudioGraph)
{
    // One second of a 440 Hz tone as Ogg Vorbis.
    std::vector<int16_t> tone(44100);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(i) / 44100));
    ASSERT_EQ(audio_write_ogg(to_utf16(file("tone.ogg")).c_str(), 1, 16, 44100, tone.data(),
                              uint32_t(tone.size() * 2), 0.5f),
              0);
    video_source_object *v = source(file("tone.ogg"));
    ASSERT_NE(v->media, nullptr);
    EXPECT_EQ(v->width, 0);
    EXPECT_EQ(v->height, 0);
    EXPECT_NEAR(video_source_length(v), 1000, 5);
    auto *out = reinterpret_cast<audio_2d_object *>(object_create(AUDIO_2D_TYPE_ID));
    made.push_back(&out->base.base.header);
    out->audio_in = v->audio_out;
    find_property(atom_intern_name("audio_in"), AUDIO_2D_TYPE_ID)->setter(&out->base.base.header);
    std::vector<float> mixed(AUDIO_BLOCK_FRAMES * 2);
    auto loudest = [&](int blocks) {
        float peak = 0;
        for (int b = 0; b < blocks; b++) {
            audio_output_pump(audio_system, mixed.data(), AUDIO_BLOCK_FRAMES);
            for (float s : mixed) peak = std::max(peak, std::fabs(s));
        }
        return peak;
    };
    EXPECT_LT(loudest(4), 0.01f) << "silent until play";
    call(v, "play");
    EXPECT_GT(loudest(8), 0.2f);
    call(v, "pause");
    loudest(1);
    EXPECT_LT(loudest(4), 0.01f);
    call(v, "stop");
}

TEST_F(VideoSource, MovieWithSoundHasBoth)
{
    // A small Theora movie with a Vorbis track (kept as a fuzzing seed).
    const char *top = getenv("TESMOR_SOURCE_DIR");
    ASSERT_NE(top, nullptr);
    video_source_object *v = source(std::string(top) + "/tests/fuzz/ogg/theora_vorbis.ogg");
    ASSERT_NE(v->media, nullptr);
    EXPECT_GT(v->width, 0);
    EXPECT_GT(v->height, 0);
    int64_t length = video_source_length(v);
    EXPECT_GT(length, 0);
    set_time(v, 0);
    int32_t first = v->image_out->stamp;
    set_time(v, uint32_t(length / 2));
    EXPECT_NE(v->image_out->stamp, first) << "a new frame";
    set_time(v, uint32_t(length) + 500);
    EXPECT_EQ(v->time, uint32_t(length - 1));
    auto *out = reinterpret_cast<audio_2d_object *>(object_create(AUDIO_2D_TYPE_ID));
    made.push_back(&out->base.base.header);
    out->audio_in = v->audio_out;
    find_property(atom_intern_name("audio_in"), AUDIO_2D_TYPE_ID)->setter(&out->base.base.header);
    set_time(v, 0);
    call(v, "play");
    std::vector<float> mixed(AUDIO_BLOCK_FRAMES * 2);
    float peak = 0;
    for (int b = 0; b < 8; b++) {
        audio_output_pump(audio_system, mixed.data(), AUDIO_BLOCK_FRAMES);
        for (float x : mixed) peak = std::max(peak, std::fabs(x));
    }
    EXPECT_GT(peak, 0.01f);
    call(v, "stop");
}

TEST_F(VideoSource, FilesThatCannotBePlayed)
{
    std::vector<uint8_t> junk(5000, 0x4F);
    FILE *f = fopen(file("junk.ogg").c_str(), "wb");
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
    for (const std::string &name : {file("missing.ogg"), file("junk.ogg"), std::string()}) {
        video_source_object *v = source(name);
        EXPECT_EQ(v->width, 0) << name;
        EXPECT_EQ(video_source_length(v), 0) << name;
        set_time(v, 500);
        call(v, "play");
        call(v, "stop");
        vm_push_object(&v->header);
        find_method(atom_intern_name("length"), VIDEO_SOURCE_TYPE_ID)->native();
        EXPECT_EQ(vm_pop_real32(), 0) << name;
    }
    // A chained file whose second link has damaged headers (a fuzzing
    // seed): the Vorbis reader refuses it, and nothing opened stays open.
    const char *top = getenv("TESMOR_SOURCE_DIR");
    ASSERT_NE(top, nullptr);
    const size_t descriptors = open_descriptors();
    video_source_object *chained =
        source(std::string(top) + "/tests/fuzz/video_source/damaged_second_link.ogg");
    EXPECT_NE(chained->media, nullptr);
    EXPECT_EQ(video_source_length(chained), 0);
    object_free(&chained->header);
    made.pop_back();
    EXPECT_EQ(open_descriptors(), descriptors);

    // Every cut of a real movie opens or fails without harm.
    write_theora("whole.ogg", 32, 16, 12);
    std::vector<char> bytes;
    {
        FILE *in = fopen(file("whole.ogg").c_str(), "rb");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        fclose(in);
    }
    for (size_t cut = 0; cut < bytes.size(); cut += bytes.size() / 13 + 1) {
        FILE *out = fopen(file("cut.ogg").c_str(), "wb");
        fwrite(bytes.data(), 1, cut, out);
        fclose(out);
        video_source_object *v = source(file("cut.ogg"));
        set_time(v, 300);
        set_time(v, 100000);
        object_free(&v->header);
        made.pop_back();
    }
}

// ffmpeg (with libtheora) encodes a smooth picture in each Theora pixel
// format; both Ogg paths (the movie player and video_source) decode it as
// ffmpeg's own decode does: PSNR above 40 dB.
TEST_F(VideoSource, EveryPixelFormatDecodesAsFfmpegDoes)
{
    constexpr int W = 96, H = 64;
    {
        std::ofstream ppm(file("source.ppm"), std::ios::binary);
        ppm << "P6\n" << W << " " << H << "\n255\n";
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const char px[3] = {char(40 + x * 180 / (W - 1)), char(30 + y * 190 / (H - 1)),
                                    char(200 - (x + y) * 150 / (W + H - 2))};
                ppm.write(px, 3);
            }
    }
    auto read_all = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // PSNR of a top-row-first picture against the reference.
    auto psnr = [](const std::vector<uint8_t> &ref, const uint8_t *got) {
        double sum = 0;
        for (size_t i = 0; i < ref.size(); i++) sum += (double(ref[i]) - got[i]) * (double(ref[i]) - got[i]);
        double mse = sum / double(ref.size());
        return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
    };
    for (const char *format : {"yuv420p", "yuv422p", "yuv444p"}) {
        std::string clip = file((std::string(format) + ".ogg").c_str());
        std::string reference = file((std::string(format) + ".rgb").c_str());
        std::string encode = "ffmpeg -nostdin -v error -y -loop 1 -framerate 10 -i '" + file("source.ppm") +
                             "' -frames:v 3 -pix_fmt " + format + " -c:v libtheora -q:v 10 '" + clip + "'";
        ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
        std::string decode = "ffmpeg -nostdin -v error -y -i '" + clip +
                             "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + reference + "'";
        ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
        std::vector<uint8_t> ref = read_all(reference);
        ASSERT_EQ(ref.size(), size_t(W * H * 3)) << format;

        media_record *m = media_new();
        ASSERT_EQ(media_open(m, to_utf16(clip).c_str()), 0) << format;
        ASSERT_EQ(m->width, W);
        ASSERT_EQ(media_seek(m, 0), 0);
        EXPECT_GT(psnr(ref, m->frame_image->pixels), 40.0) << "player, " << format;
        media_close(m);

        video_source_object *v = source(clip);
        ASSERT_EQ(v->width, W) << format;
        set_time(v, 0);
        const image_record *img = v->image_out->image;
        std::vector<uint8_t> top_first(ref.size());
        for (int r = 0; r < H; r++)
            memcpy(top_first.data() + size_t(r) * W * 3, img->pixels + size_t(H - 1 - r) * W * 3,
                   size_t(W) * 3);
        EXPECT_GT(psnr(ref, top_first.data()), 40.0) << "video_source, " << format;
    }
}

} // namespace
