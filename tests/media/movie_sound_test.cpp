// Sound tracks of ".mov" and ".avi" movies: a generated tone reaches the
// WAV-file output of the audio engine from the first mixed block on, with
// its frequency, and the pictures follow the sound's clock.
#include "media/movie_backends.h"

#include "engine/wstring.h"
#include "imaging/image.h"
#include "media/media.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "platform/os_helpers.h"
#include "support/movie_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// The movies cycle through these ten colours, so with 20 frames a colour stands for two frames:
// frame 12 shows index 2. Two entries differ by at least 70 in some channel, more than twice the
// matching tolerance of 28, so a pixel cannot match two of them.
const std::vector<movie_fixture_rgb> COLOURS = {
    {230, 30, 30},  {30, 200, 30},   {30, 30, 230}, {230, 230, 30}, {30, 220, 220},
    {220, 30, 220}, {240, 240, 240}, {20, 20, 20},  {120, 60, 10},  {10, 90, 160}};
constexpr int FPS = 10;
constexpr int FRAMES = 20; // 2 s
constexpr double TONE_HZ = 440;

int colour_index(const uint8_t *px)
{
    for (size_t i = 0; i < COLOURS.size(); i++)
        if (std::abs(px[0] - COLOURS[i].r) <= 28 && std::abs(px[1] - COLOURS[i].g) <= 28 &&
            std::abs(px[2] - COLOURS[i].b) <= 28)
            return int(i);
    return -1;
}

struct MovieSound : ::testing::TestWithParam<const char *> {
    fs::path dir;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/movie_sound_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        media_backends_install();
        ASSERT_EQ(audio_system_create(&audio_system), AUDIO_OK);
        // The output kind and its file are chosen before audio_system_init, which starts the
        // engine with them.
        ASSERT_EQ(audio_system_set_output(audio_system, AUDIO_OUTPUT_WAV_FILE), AUDIO_OK);
        ASSERT_EQ(audio_system_set_output_file(audio_system, (dir / "out.wav").c_str()), AUDIO_OK);
        ASSERT_EQ(audio_system_init(audio_system, 16, 0), AUDIO_OK);
    }
    void TearDown() override
    {
        media_close_all();
        // output() may have released the engine already and left the pointer null, so the check
        // prevents a second release.
        if (audio_system) audio_system_release(audio_system);
        audio_system = nullptr;
        fs::remove_all(dir);
    }

    // The left channel of the WAV output once the engine is released.
    std::vector<int16_t> output()
    {
        audio_system_release(audio_system);
        audio_system = nullptr;
        std::ifstream in(dir / "out.wav", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<int16_t> left;
        // Samples start after the 44-byte WAV header, four bytes to a 16-bit stereo frame, low
        // byte first: 0x10, 0x27 gives 10000. The uint8_t casts stop sign extension from spoiling
        // the high byte, and an incomplete last frame is dropped.
        for (size_t at = 44; at + 4 <= bytes.size(); at += 4)
            left.push_back(int16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8));
        return left;
    }

    int shown(media_record *m)
    {
        // A picture 3 pixels wider than the movie moves the sample point by one in both
        // directions: for 64x48 it reads (33, 25) instead of (32, 24).
        bool border = m->frame_image->width == m->width + 3;
        int x = m->width / 2 + border, y = m->height / 2 + border;
        return colour_index(m->frame_image->pixels + (size_t(y) * m->frame_image->width + x) * 3);
    }
};

TEST_P(MovieSound, ToneStartsWithThePicturesAndKeepsItsPitch)
{
    std::string name = (dir / (std::string("tone") + GetParam())).string();
    ASSERT_TRUE(movie_fixture_write(name, 64, 48, FPS, FRAMES, COLOURS, TONE_HZ));
    media_record *m = media_new();
    ASSERT_EQ(media_open(m, to_utf16(name).c_str()), 0);
    EXPECT_EQ(m->has_audio, 1);
    ASSERT_EQ(media_play(m), 0);
    // One second of sound, a block at a time, the pictures updated after each.
    const int blocks = AUDIO_MIX_RATE / AUDIO_BLOCK_FRAMES;
    // -2 differs from the -1 of an unknown colour, so a failure tells whether the picture was ever
    // sampled.
    int frame_at_half = -2;
    uint32_t tell_at_half = 0;
    for (int b = 0; b < blocks; b++) {
        ASSERT_EQ(audio_output_pump(audio_system, nullptr, AUDIO_BLOCK_FRAMES), AUDIO_OK);
        media_update(m);
        // By now blocks / 2 + 1 blocks are mixed, which is why half_ms adds one.
        if (b == blocks / 2) {
            frame_at_half = shown(m);
            media_tell(m, &tell_at_half);
        }
    }
    // The clock is the sound's: half a second of mixing is half a second of movie.
    const double half_ms = 1000.0 * (blocks / 2 + 1) * AUDIO_BLOCK_FRAMES / AUDIO_MIX_RATE;
    EXPECT_NEAR(double(tell_at_half), half_ms, 1000.0 * AUDIO_BLOCK_FRAMES / AUDIO_MIX_RATE + 1);
    EXPECT_EQ(frame_at_half, int(half_ms * FPS / 1000) % int(COLOURS.size()));

    std::vector<int16_t> left = output();
    ASSERT_GT(left.size(), size_t(AUDIO_MIX_RATE / 2));
    // Samples under 1000, about 3% of full scale, count as silence. If all are, first ends at
    // left.size() and the range assertion below stops the test.
    size_t first = 0;
    while (first < left.size() && std::abs(left[first]) < 1000) first++;
    EXPECT_LT(first, size_t(AUDIO_BLOCK_FRAMES)) << "the tone starts within one block of the first frame";
    // Rising zero crossings over half a second give the frequency.
    size_t from = first + 100, to = from + AUDIO_MIX_RATE / 2;
    ASSERT_LT(to, left.size());
    int rising = 0;
    for (size_t i = from + 1; i < to; i++) rising += left[i - 1] < 0 && left[i] >= 0;
    // 440 Hz crosses zero upwards 220 times in half a second. One crossing more or less changes
    // the result by 2 Hz, so the tolerance allows three.
    EXPECT_NEAR(rising * 2.0, TONE_HZ, 6);
}

TEST_P(MovieSound, SeekMovesSoundAndPicturesTogether)
{
    std::string name = (dir / (std::string("seek") + GetParam())).string();
    ASSERT_TRUE(movie_fixture_write(name, 64, 48, FPS, FRAMES, COLOURS, TONE_HZ));
    media_record *m = media_new();
    ASSERT_EQ(media_open(m, to_utf16(name).c_str()), 0);
    // The seek comes before play, so the picture has to change without the clock running: 1250 ms
    // at 10 fps is frame 12, colour 2.
    ASSERT_EQ(media_seek(m, 1250), 0);
    EXPECT_EQ(shown(m), 12 % int(COLOURS.size()));
    ASSERT_EQ(media_play(m), 0);
    for (int b = 0; b < 20; b++) {
        audio_output_pump(audio_system, nullptr, AUDIO_BLOCK_FRAMES);
        media_update(m);
    }
    uint32_t at = 0;
    ASSERT_EQ(media_tell(m, &at), 0);
    double expected = 1250 + 1000.0 * 20 * AUDIO_BLOCK_FRAMES / AUDIO_MIX_RATE;
    EXPECT_NEAR(double(at), expected, 15);
    EXPECT_EQ(shown(m), int(expected * FPS / 1000) % int(COLOURS.size()));
    // Paused, the clock stands.
    ASSERT_EQ(media_stop(m), 0);
    // Mixing goes on while the movie is stopped, which shows that the engine's own progress does
    // not move the movie's clock.
    for (int b = 0; b < 10; b++) audio_output_pump(audio_system, nullptr, AUDIO_BLOCK_FRAMES);
    uint32_t still = 0;
    media_tell(m, &still);
    EXPECT_NEAR(double(still), double(at), 15);
    // A negative time goes to the start.
    ASSERT_EQ(media_seek(m, -500), 0);
    media_tell(m, &at);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(shown(m), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, MovieSound, ::testing::Values(".mov", ".avi"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may not contain a dot, so ".mov" becomes "mov".
                             return std::string(info.param + 1);
                         });

} // namespace
