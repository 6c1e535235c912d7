// The FFmpeg-based movie backends: ".avi" and ".mov" files of known frames
// written with the movie layer, played back on an injected clock; the
// QuickTime writer; saved graphs and malformed files.
#include "media/movie_backends.h"

#include "imaging/image.h"
#include "media/media.h"
#include "platform/movie.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

struct rgb {
    uint8_t r, g, b;
};

// Any two of these differ by at least 70 in some channel, more than twice the tolerance of 24, so
// a pixel can match just one. Keep that gap when adding a colour, or a frame may be taken for
// another. The white and dark edge rows do match entries 6 and 7, which is why frames are
// identified by a middle pixel.
const rgb COLOURS[] = {
    {230, 30, 30},  {30, 200, 30},   {30, 30, 230}, {230, 230, 30}, {30, 220, 220},
    {220, 30, 220}, {240, 240, 240}, {20, 20, 20},  {120, 60, 10},  {10, 90, 160},
};
constexpr int COUNT = 10;
constexpr int FPS = 25;
// Equal to 1000 / FPS; the two must change together.
constexpr int FRAME_MS = 40;

// The time in milliseconds that the backends see. It moves only when a test moves it, so positions
// can be compared exactly.
int32_t fake_now;
int32_t fake_clock()
{
    return fake_now;
}

// The tolerance applies to each channel and allows for colours shifting on their way through a
// movie file. Pass 0 where the value must be exact, as for the black border.
bool near(const uint8_t *px, rgb c, int tolerance = 24)
{
    return std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance &&
           std::abs(px[2] - c.b) <= tolerance;
}

int colour_index(const uint8_t *px)
{
    // No match gives -1, which equals no frame number, so a garbled picture fails the comparison.
    for (int i = 0; i < COUNT; i++)
        if (near(px, COLOURS[i])) return i;
    return -1;
}

// Frame f: COLOURS[f], with a white top row and a dark bottom row so that
// the orientation can be seen.
std::vector<uint8_t> frame_pixels(int w, int h, int f)
{
    // Rows are packed with no padding, three bytes a pixel. With edge bands of 8 rows, a height of
    // more than 16 is needed for the frame's colour to show at all.
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            rgb c = COLOURS[f % COUNT];
            if (y < 8)
                c = {250, 250, 250};
            else if (y >= h - 8)
                c = {10, 10, 10};
            uint8_t *p = &px[(size_t(y) * w + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    return px;
}

struct MovieBackends : ::testing::Test {
    fs::path dir;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/movie_backends_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        media_backends_install();
        // The clock doesn't start at zero, so a position taken straight from it, and not from the
        // start of play, would show up as 1000 ms too much.
        fake_now = 1000;
        movie_backends_clock = fake_clock;
    }

    void TearDown() override
    {
        // Records are closed while their files still exist; an abandoned writer may have its file
        // to finish at this point.
        media_close_all();
        fs::remove_all(dir);
    }

    std::string file(const char *name) { return (dir / name).string(); }
    std::u16string wide(const char *name)
    {
        std::string s = file(name);
        // Widens byte by byte, which is right for ASCII names only.
        return std::u16string(s.begin(), s.end());
    }

    // A failed ASSERT here returns from this helper alone and the calling test runs on, so later
    // failures in that test may just follow from this one.
    void write_movie(const char *name, int w, int h, int fps, int count)
    {
        int err = 0;
        movie_writer *wr = movie_writer_open(file(name).c_str(), w, h, fps, 1024, &err);
        ASSERT_NE(wr, nullptr) << err;
        for (int f = 0; f < count; f++) ASSERT_EQ(movie_write_frame(wr, frame_pixels(w, h, f).data()), 0);
        // Closing is checked as well as writing, since a movie must be completed before it can be
        // read back.
        ASSERT_EQ(movie_writer_close(wr), 0);
    }

    // Moves the injected clock on and updates the movie.
    void advance(media_record *m, int ms)
    {
        // The clock moves first, so the update already sees the new time.
        fake_now += ms;
        media_update(m);
    }

    // The colour index in the middle of the picture; `border` skips the
    // QuickTime frame image's extra left column and top row.
    int shown(media_record *m, bool border)
    {
        const image_record *img = m->frame_image;
        // The record's width and height are those of the picture, while a row's length comes from
        // the image, which may be wider. For a bordered 64 by 48 movie this reads pixel (33, 25)
        // in rows of 67, at byte (25 * 67 + 33) * 3 = 5124.
        int x = m->width / 2 + (border ? 1 : 0), y = m->height / 2 + (border ? 1 : 0);
        return colour_index(img->pixels + (size_t(y) * img->width + x) * 3);
    }
};

TEST_F(MovieBackends, MovieLayerReadsWhatItWrote)
{
    write_movie("layer.mov", 64, 48, FPS, COUNT);
    int err = 0;
    movie_reader *r = movie_open(file("layer.mov").c_str(), &err);
    ASSERT_NE(r, nullptr) << err;
    const movie_info *info = movie_get_info(r);
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 48);
    EXPECT_FALSE(info->has_audio);
    EXPECT_NEAR(info->duration_ms, COUNT * FRAME_MS, 1);
    std::vector<uint8_t> rgb_frame(64 * 48 * 3);
    int64_t t = -1;
    for (int f = 0; f < COUNT; f++) {
        ASSERT_EQ(movie_next_frame(r, rgb_frame.data(), &t), 1);
        EXPECT_EQ(t, f * FRAME_MS);
        // The middle pixel, column 32 of row 24, clear of both edge bands.
        EXPECT_EQ(colour_index(&rgb_frame[(24 * 64 + 32) * 3]), f);
        EXPECT_TRUE(near(&rgb_frame[3 * 3], {250, 250, 250})); // top row first
        EXPECT_TRUE(near(&rgb_frame[(47 * 64 + 3) * 3], {10, 10, 10}));
    }
    EXPECT_EQ(movie_next_frame(r, rgb_frame.data(), &t), 0);
    // Asking again past the end must keep answering 0, not fail or start over.
    EXPECT_EQ(movie_next_frame(r, rgb_frame.data(), &t), 0);
    ASSERT_EQ(movie_seek(r, 200), 0);
    ASSERT_EQ(movie_next_frame(r, rgb_frame.data(), &t), 1);
    // A seek may land on a frame before the time asked for, so a caller that needs the exact frame
    // has to read on from there. It also works after the end was reached.
    EXPECT_LE(t, 200);
    movie_close(r);
}

TEST_F(MovieBackends, QuickTimeSampleDurationsFollowFrameRate)
{
    // Each frame lasts 600 / fps units of 1/600 second: 24 at 25 fps, 85 at 7.
    struct rate_case {
        int fps;
        int units;
    };
    // The division drops the fraction: 600 / 7 gives 85, so frame 1 starts at 85 / 600 s, or
    // (85000 + 300) / 600 = 142 ms. At 1000 fps it would give 0, and the duration is held at 1
    // unit, which puts frame 3 at 5 ms.
    for (rate_case c : {rate_case{25, 24}, rate_case{7, 85}, rate_case{1000, 1}}) {
        write_movie("rate.mov", 32, 32, c.fps, 4);
        movie_reader *r = movie_open(file("rate.mov").c_str(), nullptr);
        ASSERT_NE(r, nullptr);
        std::vector<uint8_t> px(32 * 32 * 3);
        for (int f = 0; f < 4; f++) {
            int64_t t = -1;
            ASSERT_EQ(movie_next_frame(r, px.data(), &t), 1);
            EXPECT_EQ(t, (int64_t(f) * c.units * 1000 + 300) / 600) << c.fps; // rounded to ms
        }
        // The next case writes to the same name, so the reader has to be gone by then.
        movie_close(r);
    }
}

TEST_F(MovieBackends, QualityMapsToCodecQuality)
{
    struct quality_case {
        float quality;
        int32_t codec;
    };
    // Quality moves in steps of a fifth: 0.39 still gives 256, 0.5 gives 512. The top step gives
    // 1023, and 1024 is kept for 1.0. Values outside 0 to 1 are clamped to the ends.
    const quality_case cases[] = {
        {-1.0f, 0},   {0.0f, 0},    {0.19f, 0},    {0.2f, 256},  {0.39f, 256}, {0.5f, 512},
        {0.79f, 768}, {0.8f, 1023}, {0.99f, 1023}, {1.0f, 1024}, {7.0f, 1024},
    };
    for (quality_case c : cases) EXPECT_EQ(quicktime_codec_quality(c.quality), c.codec) << c.quality;
    EXPECT_EQ(quicktime_available(), 1);
}

TEST_F(MovieBackends, AviPlaysOnTheClock)
{
    write_movie("clip.AVI", 64, 48, FPS, COUNT);
    media_record *m = media_new();
    ASSERT_EQ(media_open(m, wide("clip.AVI").c_str()), 0);
    EXPECT_EQ(m->width, 64);
    EXPECT_EQ(m->height, 48);
    EXPECT_EQ(m->frame_image->width, 64);
    EXPECT_EQ(m->frame_image->height, 48);
    EXPECT_EQ(m->has_video, 1);
    EXPECT_EQ(m->has_audio, 0);
    uint32_t len = 0;
    ASSERT_EQ(media_length(m, &len), 0);
    EXPECT_NEAR(int(len), COUNT * FRAME_MS, 1);
    ASSERT_EQ(media_play(m), 0);
    // Taken after play but before the first update, so the check at t = 0 proves that the update
    // itself delivers a frame.
    int32_t stamp = m->frame_stamp;
    // Half-frame steps look at each frame twice: t = 40 and t = 60 both give frame 1. The stamp
    // must have grown whenever a new frame begins, which is how a user of the record notices a
    // changed picture.
    for (int t = 0; t < COUNT * FRAME_MS; t += 20) {
        uint32_t now = 0;
        ASSERT_EQ(media_tell(m, &now), 0);
        // The position follows the clock to the millisecond and isn't rounded to the start of a
        // frame.
        EXPECT_EQ(int(now), t);
        media_update(m);
        EXPECT_EQ(shown(m, false), t / FRAME_MS) << t;
        if (t % FRAME_MS == 0) {
            EXPECT_GT(m->frame_stamp, stamp) << t;
            stamp = m->frame_stamp;
        }
        advance(m, 20);
    }
    // Paused, the position holds.
    ASSERT_EQ(media_stop(m), 0);
    // The clock runs on for 500 ms and the movie is updated, yet a stopped movie must not count
    // that time.
    uint32_t before = 0, after = 0;
    media_tell(m, &before);
    advance(m, 500);
    media_tell(m, &after);
    EXPECT_EQ(before, after);
}

TEST_F(MovieBackends, SeekAndTell)
{
    write_movie("seek.avi", 64, 48, FPS, COUNT);
    write_movie("seek.mov", 64, 48, FPS, COUNT);
    struct seek_case {
        const char *name;
        bool border;
        int32_t ms;
        uint32_t tell;
        int frame;
    };
    // A time past the end is cut to the length, 10 * 40 = 400 ms, and shows the last frame. A time
    // inside a frame is kept as given: 130 falls in frame 3, which covers 120 to 159, and tell
    // still answers 130.
    const seek_case cases[] = {
        {"seek.avi", false, 200, 200, 5}, {"seek.avi", false, 0, 0, 0},  {"seek.avi", false, 5000, 400, 9},
        {"seek.avi", false, 130, 130, 3}, {"seek.avi", false, -1, 0, 0}, // a negative time is the start
        {"seek.mov", true, 200, 200, 5},  {"seek.mov", true, 0, 0, 0},   {"seek.mov", true, 5000, 400, 9},
        {"seek.mov", true, 370, 370, 9},  {"seek.mov", true, -20, 0, 0},
    };
    for (const seek_case &c : cases) {
        media_record *m = media_new();
        ASSERT_EQ(media_open(m, wide(c.name).c_str()), 0);
        ASSERT_EQ(media_seek(m, c.ms), 0);
        // A value no case expects, so a tell that succeeds without writing its result is caught.
        uint32_t t = 99999;
        ASSERT_EQ(media_tell(m, &t), 0);
        EXPECT_EQ(t, c.tell) << c.name << " " << c.ms;
        // There was no play or update since the seek, so the seek itself must bring up the
        // picture.
        EXPECT_EQ(shown(m, c.border), c.frame) << c.name << " " << c.ms;
        // Playing on goes on from there.
        if (c.tell < 300) {
            // Two frames on from 200 is 280 ms, frame 7; from 130 it is 210 ms, frame 5. Later
            // starts are left out because they would run into the end.
            media_play(m);
            advance(m, 2 * FRAME_MS);
            EXPECT_EQ(shown(m, c.border), c.frame + 2) << c.name << " " << c.ms;
        }
        media_close(m);
    }
}

TEST_F(MovieBackends, QuickTimeFrameImageHasABorder)
{
    write_movie("border.mov", 64, 48, FPS, 3);
    media_record *m = media_new();
    ASSERT_EQ(media_open(m, wide("border.mov").c_str()), 0);
    ASSERT_EQ(m->width, 64);
    ASSERT_EQ(m->height, 48);
    const image_record *img = m->frame_image;
    // Three columns and rows more than the picture, which sits at columns 1 to 64 and rows 1 to
    // 48. Columns 0 and 65 copy their neighbours and column 66 is black; rows follow the same
    // pattern with 0, 49 and 50.
    ASSERT_EQ(img->width, 67);
    ASSERT_EQ(img->height, 51);
    auto px = [&](int x, int y) { return img->pixels + (size_t(y) * 67 + x) * 3; };
    // Opening shows the first frame.
    EXPECT_EQ(colour_index(px(33, 25)), 0);
    // Stops before row 50, which is black all along and is checked below.
    for (int y = 0; y < 50; y++) {
        // Compared byte for byte, as the border must copy the decoded pixels and not merely
        // resemble them.
        EXPECT_EQ(memcmp(px(0, y), px(1, y), 3), 0) << y;   // left edge repeated
        EXPECT_EQ(memcmp(px(65, y), px(64, y), 3), 0) << y; // right edge repeated
        EXPECT_TRUE(near(px(66, y), {0, 0, 0}, 0)) << y;    // black last column
    }
    for (int x = 0; x < 67; x++) {
        EXPECT_EQ(memcmp(px(x, 0), px(x, 1), 3), 0) << x;   // top row repeated
        EXPECT_EQ(memcmp(px(x, 49), px(x, 48), 3), 0) << x; // bottom row repeated
        EXPECT_TRUE(near(px(x, 50), {0, 0, 0}, 0)) << x;    // black last row
    }
    // The bright band at row 1 and the dark one at row 48 show that the picture is upright inside
    // its border.
    EXPECT_TRUE(near(px(10, 1), {250, 250, 250}));
    EXPECT_TRUE(near(px(10, 48), {10, 10, 10}));
}

TEST_F(MovieBackends, LoopingRestartsAtTheEnd)
{
    write_movie("loop.mov", 64, 48, FPS, COUNT);
    media_record *m = media_new();
    ASSERT_EQ(media_open(m, wide("loop.mov").c_str()), 0);
    m->looping = 1;
    media_play(m);
    // 390 ms is still within the last frame, which begins at 360. The next 10 ms reach the length
    // of 400 exactly, and that already counts as the end, so frame 0 is shown.
    advance(m, COUNT * FRAME_MS - 10);
    EXPECT_EQ(shown(m, true), COUNT - 1);
    advance(m, 10);
    EXPECT_EQ(shown(m, true), 0);
    advance(m, 3 * FRAME_MS);
    EXPECT_EQ(shown(m, true), 3);
    // Without looping the last frame stays.
    m->looping = 0;
    // The flag is read while playing, so clearing it needs no new play. From 120 ms this goes far
    // beyond the end, and the position stays at 400.
    advance(m, 2000);
    EXPECT_EQ(shown(m, true), COUNT - 1);
    uint32_t t = 0;
    media_tell(m, &t);
    EXPECT_EQ(t, uint32_t(COUNT * FRAME_MS));
}

TEST_F(MovieBackends, QuickTimeWriterWritesFrames)
{
    media_record *w = media_new();
    // The writer takes its size, rate and quality from the record, so they are set before the
    // open, which then supplies a frame image to draw in.
    w->width = 48;
    w->height = 32;
    w->frames_per_second = 10;
    w->quality = 0.9f;
    ASSERT_EQ(media_writer_open(w, wide("out.m4v").c_str()), 0);
    ASSERT_NE(w->frame_image, nullptr);
    for (int f = 0; f < 4; f++) {
        std::vector<uint8_t> px = frame_pixels(48, 32, f);
        // The writer's image has no border, so a packed frame of 48 * 32 * 3 = 4608 bytes fits it
        // row for row.
        memcpy(w->frame_image->pixels, px.data(), px.size());
        ASSERT_EQ(media_write_frame(w, w->frame_image), 0);
    }
    // A frame of another size is refused, but the writer stays usable and can still be closed
    // properly.
    image_record *wrong = image_new(16, 16, IMAGE_RGB, nullptr);
    EXPECT_EQ(media_write_frame(w, wrong), -1);
    image_free(wrong);
    ASSERT_EQ(media_writer_close(w), 0);
    // Once closed, the writer takes neither a frame nor a second close.
    EXPECT_EQ(media_write_frame(w, w->frame_image), -1);
    EXPECT_EQ(media_writer_close(w), -1);

    media_record *m = media_new();
    ASSERT_EQ(media_open(m, wide("out.m4v").c_str()), 0);
    uint32_t len = 0;
    media_length(m, &len);
    // Four frames at 10 fps make 400 ms, so the refused frames added nothing to the file.
    EXPECT_EQ(len, 400u);
    for (int f = 0; f < 4; f++) {
        // Aims at the middle of each 100 ms frame, where rounding at a frame's edge can't change
        // the answer.
        ASSERT_EQ(media_seek(m, f * 100 + 50), 0);
        EXPECT_EQ(shown(m, true), f) << f;
    }
}

TEST_F(MovieBackends, AbandonedWriterIsFinishedOnClose)
{
    media_record *w = media_new();
    w->width = 32;
    w->height = 32;
    w->frames_per_second = 25;
    ASSERT_EQ(media_writer_open(w, wide("left.mov").c_str()), 0);
    ASSERT_EQ(media_write_frame(w, w->frame_image), 0);
    ASSERT_EQ(media_close(w), 0); // no close_writer: the file is still completed
    media_record *m = media_new();
    // Opening the file is the proof that it was completed, since a movie cut off before its end is
    // refused, as the malformed files below show.
    EXPECT_EQ(media_open(m, wide("left.mov").c_str()), 0);
}

TEST_F(MovieBackends, WriterRefusesBadSettings)
{
    struct settings {
        int w, h, fps;
        const char *name;
    };
    // Each entry breaks one thing: width, height, a zero rate, a negative rate, and last a good
    // setting with a folder that doesn't exist. All end in the same warning and -1.
    const settings bad[] = {
        {0, 32, 25, "a.mov"},
        {32, -4, 25, "b.mov"},
        {32, 32, 0, "c.mov"},
        {32, 32, -5, "d.mov"},
        {32, 32, 25, "no/such/folder/e.mov"},
    };
    for (const settings &s : bad) {
        media_record *w = media_new();
        w->width = s.w;
        w->height = s.h;
        w->frames_per_second = s.fps;
        testing::internal::CaptureStderr();
        EXPECT_EQ(media_writer_open(w, wide(s.name).c_str()), -1) << s.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("warn: CreateMovieFile failed, err="), std::string::npos) << log;
    }
}

TEST_F(MovieBackends, SavedGraphsAreRefused)
{
    std::ofstream(file("graph.grf")) << "not a structured storage file";
    media_record *m = media_new();
    testing::internal::CaptureStderr();
    EXPECT_EQ(media_open(m, wide("graph.grf").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warn: Couldn't load graph file, hr=80004005.\n");
    // A failed open must leave no backend behind in the record.
    EXPECT_EQ(m->backend, nullptr);
}

TEST_F(MovieBackends, MalformedFilesFailCleanly)
{
    write_movie("good.avi", 64, 48, FPS, COUNT);
    write_movie("good.mov", 64, 48, FPS, COUNT);
    std::vector<char> avi, mov;
    {
        // The inner block closes both streams once the bytes are copied.
        std::ifstream a(file("good.avi"), std::ios::binary), q(file("good.mov"), std::ios::binary);
        avi.assign(std::istreambuf_iterator<char>(a), {});
        mov.assign(std::istreambuf_iterator<char>(q), {});
    }
    auto put = [&](const char *name, const std::vector<char> &bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is whole before a movie is opened from it.
        std::ofstream(file(name), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    };
    put("empty.avi", {});
    put("text.avi", std::vector<char>(3000, 'z'));
    // Cut inside the opening bytes, so the file begins like a real movie but holds no frames.
    put("head.avi", std::vector<char>(avi.begin(), avi.begin() + 40));
    put("text.mov", std::vector<char>(3000, 'z'));
    put("head.mov", std::vector<char>(mov.begin(), mov.begin() + 30));
    struct bad_case {
        const char *name;
        const char *log;
    };
    // The log has to start with the text given. The AVI messages are complete, while the QuickTime
    // ones stop before the error number, and "head.mov" may fail with any warning.
    const bad_case cases[] = {
        {"empty.avi", "warn: Couldn't add Source, hr=80004005.\n"},
        {"text.avi", "warn: Couldn't add Source, hr=80004005.\n"},
        {"head.avi", "warn: Couldn't add Source, hr=80004005.\n"},
        {"missing.avi", "warn: Couldn't add Source, hr=80004005.\n"},
        {"text.mov", "warn: OpenMovieFile failed, err="},
        {"head.mov", "warn: "},
        {"missing.mov", "warn: OpenMovieFile failed, err="},
    };
    for (const bad_case &c : cases) {
        media_record *m = media_new();
        testing::internal::CaptureStderr();
        EXPECT_EQ(media_open(m, wide(c.name).c_str()), -1) << c.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.rfind(c.log, 0), 0u) << c.name << ": " << log;
        EXPECT_EQ(m->backend, nullptr);
        // With no backend the update slot is empty, so using the record after a failed open
        // answers -1.
        EXPECT_EQ(media_update(m), -1);
    }
    // Damaged middles may open; playing them does no harm.
    std::vector<char> damaged = mov;
    // The first third is kept so that the file still looks like a movie. After that every fifth
    // byte changes, as XOR with a nonzero value can't leave it as it was: 3000 bytes would have
    // 400 altered, from offset 1000 on.
    for (size_t i = mov.size() / 3; i < mov.size(); i += 5) damaged[i] = char(damaged[i] ^ 0x6B);
    put("damaged.mov", damaged);
    damaged = avi;
    for (size_t i = avi.size() / 3; i < avi.size(); i += 5) damaged[i] = char(damaged[i] ^ 0x6B);
    put("damaged.avi", damaged);
    for (const char *name : {"damaged.mov", "damaged.avi"}) {
        media_record *m = media_new();
        // Captured only to keep warnings out of the test's output; which ones appear depends on
        // where the damage falls.
        testing::internal::CaptureStderr();
        if (media_open(m, wide(name).c_str()) == 0) {
            media_play(m);
            // 30 steps of 20 ms make 600 ms, beyond the 400 ms of the undamaged movie, so the end
            // is passed as well. The seek then goes back into the damaged data.
            for (int i = 0; i < 30; i++) advance(m, 20);
            media_seek(m, 100);
            advance(m, 100);
        }
        testing::internal::GetCapturedStderr();
    }
}

} // namespace
