// The video class on the offscreen OpenGL context: Theora, AVI and QuickTime
// movies of known frames, made here, play on screen and the frame read back
// at each step matches the source frame of that time (pause, stop, seek, the
// end of the movie, looping, scaling). The video_writer class writes ".ogg"
// and ".mov" files from a texture that FFmpeg's libraries read back.
#include "media/video.h"
#include "media/video_writer.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "host/window.h"
#include "imaging/image.h"
#include "media/media.h"
#include "media/movie_backends.h"
#include "media/ogg_theora.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "platform/lazy_lib.h"
#include "platform/os_helpers.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/texture_class.h"
#include "support/manual_audio.h"
#include "support/movie_fixture.h"
#include "support/offscreen_gl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// The window is larger than the movie on both sides, so a test can also read pixels the picture
// must not cover, such as x = 210 beside a picture stretched to 200.
constexpr int32_t WIN_W = 256, WIN_H = 128;
// At 10 frames per second each frame lasts 100 ms, so time t shows frame t / 100: 250 ms is frame
// 2 and 850 ms is frame 8. The expected frames in the playback tests follow from this.
constexpr int W = 64, H = 48, FPS = 10, FRAMES = 10; // a 1 s movie

// One colour per frame, in frame order, so the list must hold at least FRAMES entries. Two colours
// always differ by more than 60 in some channel, twice the tolerance of 30 that colour_index uses.
// The nearest pair, {30, 30, 230} and {10, 90, 160}, is 70 apart in blue. Keep that distance when
// changing a colour, since encoding shifts the values.
const std::vector<movie_fixture_rgb> COLOURS = {
    {230, 30, 30},  {30, 200, 30},  {30, 30, 230}, {230, 230, 30}, {30, 220, 220},
    {220, 30, 220}, {200, 120, 60}, {20, 20, 20},  {120, 60, 10},  {10, 90, 160}};

// Milliseconds of the injected clock. It is not reset between tests and only advance() moves it,
// so tests can rely on differences but not on the absolute value.
int32_t fake_now = 1000;
int32_t fake_clock()
{
    return fake_now;
}

// Maps a pixel read from the screen back to the frame it came from, or -1 when no frame colour is
// near. The colour is packed as red, green, blue and an opaque alpha from the high byte down, so
// {230, 30, 30} becomes 0xE61E1EFF. The first match wins.
int colour_index(uint32_t px)
{
    for (size_t i = 0; i < COLOURS.size(); i++) {
        uint32_t c =
            uint32_t(COLOURS[i].r) << 24 | uint32_t(COLOURS[i].g) << 16 | uint32_t(COLOURS[i].b) << 8 | 0xFF;
        if (colour_near(px, c, 30)) return int(i);
    }
    return -1;
}

// The helpers are public because the step table in VideoPlayback calls them through a plain
// VideoTest pointer, which C++ does not allow for protected members even inside a derived test.
class VideoTest : public ::testing::Test
{
  public:
    // GoogleTest calls this once for each suite built on the fixture, so VideoTest and
    // VideoPlayback each get their own setup and teardown of the classes, the audio and the window
    // state.
    static void SetUpTestSuite()
    {
        register_classes_with_manual_audio();
        window_record *w = window_state_new();
        w->width = WIN_W;
        w->height = WIN_H;
    }
    static void TearDownTestSuite()
    {
        media_close_all();
        window_state_free();
        pw_shutdown();
    }

    void SetUp() override
    {
        // mkdtemp writes the unique suffix over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/video_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        media_backends_install();
        movie_backends_clock = fake_clock;
        ASSERT_NE(audio_system, nullptr);
        vm_reset();
        render_init();
        render_scene_init();
        root = object_create(TYPE_OBJECT);
        ASSERT_EQ(offscreen_gl_start(WIN_W, WIN_H), "");
    }
    void TearDown() override
    {
        // Objects go in reverse order of creation, and the root they may hang under goes last. An
        // object that a test frees itself has to leave this list first, or it would be freed
        // twice.
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
        object_free(root);
        texture_registry_free();
        render_scene_free();
        render_free();
        // Setting KEEP in the environment leaves the written movies on disk for inspection.
        if (!getenv("KEEP")) fs::remove_all(dir);
    }

    std::string file(const std::string &name) { return (dir / name).string(); }

    // Frame f: COLOURS[f] with the top 8 rows white, from either writer.
    void write_movie(const std::string &name)
    {
        // The length test keeps the subtraction from wrapping below zero for short names. Any name
        // without the ".ogg" ending goes to the fixture writer.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".ogg") {
            media_record *m = media_new();
            m->width = W;
            m->height = H;
            m->frames_per_second = FPS;
            m->quality = 0.9f;
            m->bit_rate = 1200000;
            // The ASSERT macros return from this helper only. The calling test carries on after a
            // failure here and then reports missing or wrong frames as well.
            ASSERT_EQ(media_writer_open(m, to_utf16(file(name)).c_str()), 0);
            // One image serves the whole movie and is repainted for each frame, so the writer must
            // be finished with its pixels when media_write_frame returns.
            image_record *img = image_new(W, H, IMAGE_RGB, nullptr);
            for (int f = 0; f < FRAMES; f++) {
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        // Rows are tightly packed with three bytes per pixel: (32, 24) starts at
                        // byte (24 * 64 + 32) * 3 = 4704.
                        uint8_t *p = img->pixels + (size_t(y) * W + x) * 3;
                        movie_fixture_rgb c = y < 8 ? movie_fixture_rgb{255, 255, 255} : COLOURS[size_t(f)];
                        p[0] = c.r, p[1] = c.g, p[2] = c.b;
                    }
                ASSERT_EQ(media_write_frame(m, img), 0);
            }
            image_free(img);
            ASSERT_EQ(media_writer_close(m), 0);
            media_close(m);
        } else {
            ASSERT_TRUE(movie_fixture_write(file(name), W, H, FPS, FRAMES, COLOURS, 0));
        }
    }

    // Makes a video the scene walk will reach, by hanging it under root, and records it for
    // TearDown. The null check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    video_object *video(float x = 0, float y = 0)
    {
        auto *v = reinterpret_cast<video_object *>(object_create(VIDEO_TYPE_ID));
        EXPECT_NE(v, nullptr);
        object_add_child(root, &v->base.base.header);
        made.push_back(&v->base.base.header);
        v->base.x = x;
        v->base.y = y;
        return v;
    }
    // The setter receives only the object, so the caller stores the new value in the field first
    // and then calls this to make it take effect.
    static void set(video_object *v, const char *property)
    {
        find_property(atom_intern_name(property), VIDEO_TYPE_ID)->setter(&v->base.base.header);
    }
    static void set_filename(video_object *v, const std::string &name)
    {
        // The field owns one reference: the old string gives its own up, and the new one starts
        // with a count of 1. The setter runs only once the new name is in place.
        vm_string_unref(v->filename);
        v->filename = wstring_from_wide(to_utf16(name).c_str());
        v->filename->refcount = 1;
        set(v, "filename");
    }
    // Pushes the receiver and runs the native method, which takes its operands from the VM stack.
    // A method that returns a number leaves it there, so use call_real for those to keep the stack
    // balanced.
    static void call(video_object *v, const char *method)
    {
        vm_push_object(&v->base.base.header);
        find_method(atom_intern_name(method), VIDEO_TYPE_ID)->native();
    }
    static float call_real(video_object *v, const char *method)
    {
        call(v, method);
        return vm_pop_real32();
    }
    static void seek(video_object *v, float ms)
    {
        // The receiver goes on the stack first, then the argument. Swapping the pushes would hand
        // the method its operands in the wrong places.
        vm_push_object(&v->base.base.header);
        vm_push_real32(ms);
        find_method(atom_intern_name("seek"), VIDEO_TYPE_ID)->native();
    }

    // Moves the movie's clock on: mixed sound for Ogg movies (the audio
    // channel is their clock), the injected clock for the others.
    void advance(bool ogg, int ms)
    {
        if (ogg) {
            // Converts milliseconds to sample frames and mixes them a block at a time. The last
            // block is cut to what is left, so the total is exact apart from the fraction of a
            // sample lost in the division.
            for (int frames = ms * AUDIO_MIX_RATE / 1000; frames > 0; frames -= AUDIO_BLOCK_FRAMES)
                audio_output_pump(audio_system, nullptr, uint32_t(std::min(frames, AUDIO_BLOCK_FRAMES)));
        } else {
            fake_now += ms;
        }
    }

    // Draws one frame and reads the pixel at (x, y), y from the window's top.
    uint32_t draw_and_read(int32_t x, int32_t y)
    {
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
        // The read happens before the frame ends, while the drawn picture is still current. OpenGL
        // counts rows from the bottom, so y = 2 from the top becomes row 128 - 1 - 2 = 125.
        uint32_t px = gl_pixel(x, WIN_H - 1 - y);
        render_end_frame();
        return px;
    }
    // Samples the middle of an unscaled movie placed at the origin, (32, 24), which lies well
    // below the 8 white rows. It also draws, so calling it gives the player a chance to move on.
    int shown_frame() { return colour_index(draw_and_read(W / 2, H / 2)); }

    fs::path dir;
    object_header *root = nullptr;
    std::vector<object_header *> made;
};

// The parameter is the file extension with its dot. It selects the writer in write_movie and,
// through the ogg flag, the clock that advance() moves.
class VideoPlayback : public VideoTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(VideoPlayback, FrameOnScreenFollowsTheMovie)
{
    const std::string name = std::string("clip") + GetParam();
    const bool ogg = std::string(GetParam()) == ".ogg";
    write_movie(name);
    video_object *v = video();
    set_filename(v, file(name));
    EXPECT_EQ(v->base.native_width, W);
    EXPECT_EQ(v->base.native_height, H);
    EXPECT_EQ(v->base.width, W);
    EXPECT_EQ(v->base.height, H);
    EXPECT_NEAR(call_real(v, "length"), 1000, 2);

    // The actions are lambdas without captures, since only those convert to a function pointer.
    // That is why the test, the video and the ogg flag arrive as arguments.
    struct step {
        const char *what;
        void (*act)(VideoTest *, video_object *, bool);
        int frame; // the frame on screen after it
        uint8_t state;
    };
    // The steps share one video and each starts from the time the last one left: 250 ms is frame
    // 2, 360 is frame 3, stopping holds 360, 470 is frame 4, and the seek to 720 gives frame 7.
    // Inserting or reordering a step changes the later expectations. The times stay clear of
    // multiples of 100, so small rounding cannot tip a frame over.
    const step steps[] = {
        {"opened", [](VideoTest *, video_object *, bool) {}, 0, 0},
        {"playing 250 ms",
         [](VideoTest *t, video_object *v, bool ogg) {
             call(v, "play");
             t->advance(ogg, 250);
         },
         2, 1},
        {"pause leaves it running",
         [](VideoTest *t, video_object *v, bool ogg) {
             call(v, "pause");
             t->advance(ogg, 110);
         },
         3, 1},
        {"stopped, the clock stands still",
         [](VideoTest *t, video_object *v, bool ogg) {
             call(v, "stop");
             t->advance(ogg, 300);
         },
         3, 0},
        {"play goes on from there",
         [](VideoTest *t, video_object *v, bool ogg) {
             call(v, "play");
             t->advance(ogg, 110);
         },
         4, 1},
        {"seek", [](VideoTest *, video_object *v, bool) { seek(v, 720); }, 7, 1},
        {"past the end the last frame stays",
         [](VideoTest *t, video_object *, bool ogg) {
             // Goes from 720 ms to 1920 ms in small moves with a draw after each, so the player
             // passes the end as it would in use. The state stays 1: reaching the end does not
             // count as stopping.
             for (int i = 0; i < 12; i++) {
                 t->advance(ogg, 100);
                 t->shown_frame();
             }
         },
         9, 1},
        {"rewind", [](VideoTest *, video_object *v, bool) { call(v, "rewind"); }, 0, 1},
    };
    for (const step &s : steps) {
        s.act(this, v, ogg);
        EXPECT_EQ(shown_frame(), s.frame) << s.what;
        EXPECT_EQ(v->state, s.state) << s.what;
    }
    // The picture is the right way up: its white band at the top.
    EXPECT_PRED3(colour_near, draw_and_read(W / 2, 2), 0xFFFFFFFFu, 30);
    // The rewind left frame 0 showing and no time has passed since, so the area below the band has
    // the first colour, 230, 30, 30.
    EXPECT_PRED3(colour_near, draw_and_read(W / 2, H - 2), 0xE61E1EFFu, 30);
    seek(v, 400);
    // The position must follow the seek at once, with no draw or clock movement in between.
    EXPECT_NEAR(call_real(v, "tell"), 400, 2);
}

TEST_P(VideoPlayback, LoopingWrapsToTheStart)
{
    const std::string name = std::string("loop") + GetParam();
    const bool ogg = std::string(GetParam()) == ".ogg";
    write_movie(name);
    video_object *v = video();
    v->looping = 1;
    set_filename(v, file(name));
    seek(v, 850);
    call(v, "play");
    EXPECT_EQ(shown_frame(), 8);
    advance(ogg, 250); // past the end
    // This draw lets the player notice the end before more time passes. The position is then 850 +
    // 250 + 120 = 1220 ms, which is frame 2 if the overrun of 100 ms is carried into the new round
    // and frame 1 if the round starts at this draw. The range below accepts both.
    shown_frame();
    advance(ogg, 120);
    int f = shown_frame();
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 3) << "back near the start";
}

// Playing writes nothing to standard output; the debug channel carries only
// the Ogg player's frame line.
TEST_P(VideoPlayback, PlayingWritesOnlyTheDebugLinesOfThePlayer)
{
    const std::string name = std::string("quiet") + GetParam();
    const bool ogg = std::string(GetParam()) == ".ogg";
    write_movie(name);
    // Capture starts after the movie is written, so the writer's messages do not count, and before
    // the video exists, so opening the file is covered as well as playing it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    video_object *v = video();
    set_filename(v, file(name));
    call(v, "play");
    for (int i = 0; i < 5; i++) {
        advance(ogg, 100);
        shown_frame();
    }
    call(v, "stop");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    size_t at = 0, frames = 0;
    // Walks the captured text line by line and accepts a last line without a newline. For the
    // other formats the ogg flag is false, so a single line of output fails the test.
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_TRUE(ogg && line.rfind("   FRAME @", 0) == 0) << line;
        frames++;
        at = end == std::string::npos ? err.size() : end + 1;
    }
    if (ogg) {
        EXPECT_GT(frames, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, VideoPlayback, ::testing::Values(".ogg", ".avi", ".mov"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Skips the dot, because GoogleTest accepts only letters, digits and
                             // underscores in parameter names.
                             return std::string(info.param + 1);
                         });

TEST_F(VideoTest, ScaledQuadAndFilesNotShown)
{
    write_movie("scaled.avi");
    // A width set beforehand stretches the picture.
    video_object *wide = video();
    wide->base.width = 200;
    set_filename(wide, file("scaled.avi"));
    EXPECT_EQ(wide->base.width, 200);
    EXPECT_EQ(wide->base.height, H);
    // Column 150 lies beyond the native width of 64, so a frame colour there shows the picture was
    // stretched. Column 210 is outside the 200 and must still be background.
    EXPECT_EQ(colour_index(draw_and_read(150, H / 2)), 0);
    EXPECT_PRED3(colour_near, draw_and_read(210, H / 2), 0x000000FFu, 8);
    // An empty name closes the movie and nothing is drawn.
    set_filename(wide, "");
    EXPECT_PRED3(colour_near, draw_and_read(150, H / 2), 0x000000FFu, 8);
    EXPECT_EQ(call_real(wide, "length"), 0);
    // A file that cannot be opened: length 0, nothing drawn, nothing crashes.
    for (const char *bad : {"missing.ogg", "missing.avi", "missing.mov", "no_extension"}) {
        video_object *v = video();
        set_filename(v, file(bad));
        EXPECT_EQ(call_real(v, "length"), 0) << bad;
        EXPECT_EQ(call_real(v, "tell"), 0) << bad;
        call(v, "play");
        seek(v, 100);
        // An unscaled movie at the origin would cover (30, 20), so plain background here means
        // nothing was drawn.
        EXPECT_PRED3(colour_near, draw_and_read(30, 20), 0x000000FFu, 8) << bad;
        // Freed inside the loop so that each name starts with a fresh video. video() appended it
        // last, so pop_back removes exactly this entry and TearDown will not free it again.
        object_free(&v->base.base.header);
        made.pop_back();
    }
}

// --- video_writer ---

struct copy_case {
    const char *what;
    int32_t x, y;
    int32_t rows;             // copied
    int32_t first_x, first_y; // page pixel that lands at the frame's top-left
    int32_t copied_width;
};

TEST(VideoWriterRegion, CopiesTheClippedRegionTopRowFirst)
{
    // A 6 x 4 RGBA page whose pixel (x, row from the top) holds x, row, 7, 255.
    constexpr int32_t PW = 6, PH = 4, FW = 4, FH = 3;
    std::vector<uint8_t> page(PW * PH * 4);
    for (int32_t r = 0; r < PH; r++)
        for (int32_t x = 0; x < PW; x++) {
            // The page is stored bottom row first, as OpenGL returns it: the top row, r = 0,
            // begins at byte 3 * 6 * 4 = 72. Each pixel holds its own position, which lets the
            // checks below tell where a copied pixel came from.
            uint8_t *p = &page[(size_t(PH - 1 - r) * PW + x) * 4];
            p[0] = uint8_t(x), p[1] = uint8_t(r), p[2] = 7, p[3] = 255;
        }
    // A negative offset is taken off the page's size, not the frame's: x = -3 leaves 6 - 3 = 3
    // columns and y = -2 leaves 4 - 2 = 2 rows, still starting at page pixel 0 and the frame's
    // top-left. At (4, 2) only 2 columns and 2 rows of the page remain.
    const copy_case cases[] = {
        {"origin: the frame is filled", 0, 0, 3, 0, 0, 4},
        {"near the corner: a smaller region", 4, 2, 2, 4, 2, 2},
        {"negative x shortens the rows", -3, 0, 3, 0, 0, 3},
        {"negative y shortens the columns", 0, -2, 2, 0, 0, 4},
        {"beyond the page: nothing", 6, 0, 0, 0, 0, 0},
    };
    for (const copy_case &c : cases) {
        // The value 99 occurs nowhere in the page, so a byte that still holds it was not written.
        std::vector<uint8_t> frame(FW * FH * 3, 99);
        EXPECT_EQ(video_writer_copy_region(page.data(), PW, PH, 4, c.x, c.y, frame.data(), FW, FH), c.rows)
            << c.what;
        for (int32_t r = 0; r < FH; r++)
            for (int32_t x = 0; x < FW; x++) {
                const uint8_t *p = &frame[(size_t(r) * FW + x) * 3];
                if (r < c.rows && x < c.copied_width) {
                    EXPECT_EQ(p[0], c.first_x + x) << c.what;
                    EXPECT_EQ(p[1], c.first_y + r) << c.what;
                    EXPECT_EQ(p[2], 7) << c.what;
                } else {
                    EXPECT_EQ(p[0], 99) << c.what << " keeps the rest at " << x << "," << r;
                }
            }
    }
    std::vector<uint8_t> frame(FW * FH * 3, 99);
    EXPECT_EQ(video_writer_copy_region(page.data(), PW, PH, 1, 0, 0, frame.data(), FW, FH), 0)
        << "alpha pages";
    EXPECT_EQ(frame[0], 99);
}

// What FFmpeg's libraries find in a movie file: frames, size and rate.
struct movie_facts {
    int frames = 0, width = 0, height = 0;
    double fps = 0;
};

// Returns zeros for whatever could not be read, so a missing or broken file shows up as failed
// comparisons in the caller. Frames are counted without decoding, as packets of the video stream.
movie_facts read_facts(const std::string &path)
{
    movie_facts f;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return f;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v >= 0) {
            AVStream *st = fmt->streams[v];
            f.width = st->codecpar->width;
            f.height = st->codecpar->height;
            // The average rate can be unknown, with a zero numerator. The stream's base rate
            // stands in then, and a zero denominator gives 0 instead of a division by zero.
            AVRational r = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
            f.fps = r.den ? double(r.num) / r.den : 0;
            AVPacket *pkt = av_packet_alloc();
            while (av_read_frame(fmt, pkt) >= 0) {
                // Adds 1 for a packet of the chosen stream and 0 for others. Every packet read
                // holds a reference, so it is released even when it is not counted.
                f.frames += pkt->stream_index == v;
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    avformat_close_input(&fmt);
    return f;
}

TEST_F(VideoTest, WriterRecordsTextureFrames)
{
    // A texture whose picture the writer takes frame by frame.
    texture_2d_object *t = texture_2d_of(object_create(TEXTURE_2D_TYPE_ID));
    ASSERT_NE(t, nullptr);
    made.push_back(&t->header);
    t->width = 64;
    t->height = 32;
    // The size must be set before this call. The image and the slot that paint uses are read only
    // after it has succeeded.
    ASSERT_TRUE(texture_2d_prepare(t));
    // Every frame differs (an encoder may leave a repeated frame empty);
    // the last one is 200, 40, 90.
    auto paint = [t](int f, int frames) {
        for (int32_t i = 0; i < 64 * 32; i++) {
            uint8_t *p = t->image->pixels + size_t(i) * 4;
            // Red rises by 30 per frame and ends at 200: five frames give 80, 110, 140, 170, 200.
            // More than seven frames would push the first below zero and wrap it.
            p[0] = uint8_t(200 - 30 * (frames - 1 - f)), p[1] = 40, p[2] = 90, p[3] = 255;
        }
        // The pixels were changed in memory, and without this mark the texture could keep the
        // previous picture, which is what the writer would then record.
        texture_slot_mark_dirty(t->slot);
    };
    struct writer_case {
        const char *name;
        uint32_t fps;
        int frames;
    };
    for (writer_case c : {writer_case{"out.ogg", 12, 5}, writer_case{"out.mov", 25, 4}}) {
        auto *w = reinterpret_cast<video_writer_object *>(object_create(VIDEO_WRITER_TYPE_ID));
        made.push_back(&w->header);
        // The defaults are checked before the case sets its own rate.
        EXPECT_EQ(w->fps, 15u);
        EXPECT_EQ(w->quality, 1.0f);
        w->filename = wstring_from_wide(to_utf16(file(c.name)).c_str());
        w->filename->refcount = 1;
        w->width = 48;
        w->height = 32;
        w->fps = c.fps;
        vm_push_object(&w->header);
        find_method(atom_intern_name("open"), VIDEO_WRITER_TYPE_ID)->native();
        ASSERT_NE(w->media, nullptr);
        for (int f = 0; f < c.frames; f++) {
            paint(f, c.frames);
            vm_push_object(&w->header);
            vm_push_object(&t->header);
            vm_push_int32(0);
            vm_push_int32(0);
            find_method(atom_intern_name("texture_frame"), VIDEO_WRITER_TYPE_ID)->native();
        }
        // Pixel (20, 16) of the 48 wide RGB frame. After the loop the writer's frame holds the
        // last picture painted, whose red is 200.
        const uint8_t *px = w->frame->pixels + (16 * 48 + 20) * 3;
        EXPECT_EQ(px[0], 200) << c.name;
        EXPECT_EQ(px[1], 40) << c.name;
        EXPECT_EQ(px[2], 90) << c.name;
        vm_push_object(&w->header);
        find_method(atom_intern_name("close"), VIDEO_WRITER_TYPE_ID)->native();
        // The movie is read only after close, when the container has been finished.
        movie_facts facts = read_facts(file(c.name));
        EXPECT_EQ(facts.frames, c.frames) << c.name;
        EXPECT_EQ(facts.width, 48) << c.name;
        EXPECT_EQ(facts.height, 32) << c.name;
        EXPECT_NEAR(facts.fps, double(c.fps), 0.01) << c.name;
    }
}

// A texture of any size (its own page, with mipmaps) gives the writer its own
// picture: sides that are not powers of two included.
TEST_F(VideoTest, WriterTakesTexturesOfEverySize)
{
    struct size_case {
        int32_t width, height;
    };
    for (size_case c : {size_case{100, 75}, size_case{320, 240}, size_case{33, 17}, size_case{64, 32},
                        size_case{250, 130}}) {
        texture_2d_object *t = texture_2d_of(object_create(TEXTURE_2D_TYPE_ID));
        ASSERT_NE(t, nullptr);
        made.push_back(&t->header);
        t->width = c.width;
        t->height = c.height;
        ASSERT_TRUE(texture_2d_prepare(t));
        // Smooth ramps: red across, green up the stored rows (bottom row first).
        for (int32_t y = 0; y < c.height; y++)
            for (int32_t x = 0; x < c.width; x++) {
                uint8_t *p = t->image->pixels + (size_t(y) * size_t(c.width) + size_t(x)) * 4;
                // Dividing by the size less one makes each ramp run from exactly 0 to 255, and
                // needs sides longer than one pixel. In the 33 x 17 case neighbours differ by at
                // least 7 across and 15 up, so a picture shifted by one pixel exceeds the
                // tolerance of 3.
                p[0] = uint8_t(x * 255 / (c.width - 1)), p[1] = uint8_t(y * 255 / (c.height - 1));
                p[2] = 128, p[3] = 255;
            }
        texture_slot_mark_dirty(t->slot);
        auto *w = reinterpret_cast<video_writer_object *>(object_create(VIDEO_WRITER_TYPE_ID));
        made.push_back(&w->header);
        std::string name = "sized" + std::to_string(c.width) + ".ogg";
        w->filename = wstring_from_wide(to_utf16(file(name)).c_str());
        w->filename->refcount = 1;
        w->width = c.width;
        w->height = c.height;
        vm_push_object(&w->header);
        find_method(atom_intern_name("open"), VIDEO_WRITER_TYPE_ID)->native();
        ASSERT_NE(w->frame, nullptr);
        vm_push_object(&w->header);
        vm_push_object(&t->header);
        vm_push_int32(0);
        vm_push_int32(0);
        find_method(atom_intern_name("texture_frame"), VIDEO_WRITER_TYPE_ID)->native();
        // The frame's top row is the image's last stored row.
        int worst = 0;
        for (int32_t r = 0; r < c.height; r++)
            for (int32_t x = 0; x < c.width; x++) {
                const uint8_t *got = w->frame->pixels + (size_t(r) * size_t(c.width) + size_t(x)) * 3;
                const uint8_t *want =
                    t->image->pixels + (size_t(c.height - 1 - r) * size_t(c.width) + size_t(x)) * 4;
                // Keeps the largest difference over the whole picture, so a bad size reports one
                // failure instead of thousands. Alpha is left out because the frame has only three
                // channels.
                for (int k = 0; k < 3; k++) worst = std::max(worst, std::abs(int(got[k]) - int(want[k])));
            }
        // Level 0 may have been scaled to powers of two: within rounding.
        EXPECT_LE(worst, 3) << c.width << " x " << c.height;
        vm_push_object(&w->header);
        find_method(atom_intern_name("close"), VIDEO_WRITER_TYPE_ID)->native();
    }
}

TEST_F(VideoTest, WriterRefusesWhatCannotBeWritten)
{
    auto *w = reinterpret_cast<video_writer_object *>(object_create(VIDEO_WRITER_TYPE_ID));
    made.push_back(&w->header);
    // close without open does nothing.
    vm_push_object(&w->header);
    find_method(atom_intern_name("close"), VIDEO_WRITER_TYPE_ID)->native();
    EXPECT_EQ(w->media, nullptr);
    w->filename = wstring_from_wide(to_utf16(file("zero.ogg")).c_str());
    w->filename->refcount = 1;
    w->width = 32;
    w->height = 16;
    // The name and size are valid, so the zero rate alone has to make open refuse.
    w->fps = 0;
    testing::internal::CaptureStderr();
    vm_push_object(&w->header);
    find_method(atom_intern_name("open"), VIDEO_WRITER_TYPE_ID)->native();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("warn: Unable to write " + file("zero.ogg") +
                       ": frame size 32x16 at 0 frames per second.\n"),
              std::string::npos)
        << log;
    // The refusal must come before the file is created, so no empty movie is left behind.
    EXPECT_FALSE(fs::exists(file("zero.ogg")));
    // Writing with what the refused open left in the object reports -1 and does not crash.
    EXPECT_EQ(media_write_frame(w->media, w->frame), -1);
}

TEST(QuickTimeAvailable, AsksWhetherTheLibrariesCanBeFound)
{
    static const char *const present[] = {"libc.so.6", nullptr};
    // The first name exists and the second does not, so the answer is true only when every name in
    // the null-terminated list can be found.
    static const char *const absent[] = {"libc.so.6", "libtesmor_not_installed.so.0", nullptr};
    lazy_library here = {"present", present, {}, 0};
    lazy_library missing = {"absent", absent, {}, 0};
    EXPECT_TRUE(lazy_library_findable(&here));
    EXPECT_FALSE(lazy_library_findable(&missing));
    EXPECT_EQ(here.state, 0) << "asking loads nothing";
    // This expects the QuickTime libraries to be installed on the machine that runs the tests.
    EXPECT_EQ(quicktime_available(), 1);
}

} // namespace
