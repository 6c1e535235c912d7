// The audio engine through the manual output: decoding WAV files the test
// writes, mixing with volume, pan and frequency, loop counts and end
// callbacks, positions and delays, the unit graph with custom and built-in
// units, wave data and spectrum, recording, user streams, stale handles and
// channel stealing, and the WAV-file output.
#include "media/audio/audio.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

// The test's scratch folder, removed when the program ends.
struct scratch_folder {
    // Empty when the folder could not be made, and the destructor then removes nothing.
    std::string path;
    scratch_folder()
    {
        char pattern[] = "/tmp/audio_test.XXXXXX";
        const char *made = mkdtemp(pattern);
        path = made ? made : "";
    }
    ~scratch_folder()
    {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};

// The folder is made at the first call and shared by the tests of this process. The static object
// takes it away at exit, along with the files in it.
std::string temp_folder()
{
    static scratch_folder folder;
    return folder.path;
}

// A PCM WAV file of the given integer samples (interleaved) in the test's folder.
std::string write_wav(const std::string &name, int channels, int bits, int rate,
                      const std::vector<int32_t> &samples)
{
    // Two calls with the same name would write to the same path, so the tests use distinct ones.
    return wav_file_write(temp_folder() + "/" + name, channels, bits, rate, samples);
}

// n frames of one 16-bit value per channel.
std::vector<int32_t> constant(int frames, std::vector<int32_t> frame)
{
    std::vector<int32_t> out;
    // Whole frames are appended, so constant(2, {a, b}) gives a b a b.
    for (int i = 0; i < frames; i++) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Each test gets a system of its own with eight channels and the manual output. No thread mixes
// behind the test's back, so what it reads between two pumps stands still.
class Audio : public ::testing::Test
{
  protected:
    audio_system_record *sys = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(audio_system_create(&sys), AUDIO_OK);
        // The output has to be chosen before the system is initialised and is refused afterwards.
        ASSERT_EQ(audio_system_set_output(sys, AUDIO_OUTPUT_MANUAL), AUDIO_OK);
        ASSERT_EQ(audio_system_init(sys, 8, 0), AUDIO_OK);
    }
    void TearDown() override
    {
        if (sys) {
            // Units and sounds a test leaves behind go with the system, so most tests do not
            // release them.
            EXPECT_EQ(audio_system_release(sys), AUDIO_OK);
        }
    }

    // A failure is reported but not fatal here, and the caller gets null.
    audio_sound *load(const std::string &path, uint32_t mode = 0xCA)
    {
        audio_sound *s = nullptr;
        EXPECT_EQ(audio_sound_create(sys, path.c_str(), mode, nullptr, &s), AUDIO_OK) << path;
        return s;
    }
    // A mono 44100 Hz sound holding one value for n frames (loops off).
    audio_sound *dc(int32_t value, int frames = 4096, int channels = 1)
    {
        std::vector<int32_t> frame(size_t(channels), value);
        // The counter runs on across tests, since they share one folder and a sound may still be
        // reading an earlier file.
        static int counter = 0;
        std::string name = "dc" + std::to_string(counter++) + ".wav";
        // The value appears in the mix divided by 32768, so 16384 is heard as 0.5. A mono sound
        // reaches both sides at that level.
        audio_sound *s = load(write_wav(name, channels, 16, 44100, constant(frames, frame)), 0x49);
        return s;
    }
    // Starting paused lets a test set frequency, position or a chain before the first frame is
    // pulled.
    audio_channel *play(audio_sound *s, bool paused = false)
    {
        audio_channel *c = nullptr;
        EXPECT_EQ(audio_play_sound(sys, AUDIO_CHANNEL_FREE, s, paused, &c), AUDIO_OK);
        return c;
    }
    std::vector<float> pump(uint32_t frames)
    {
        // The buffer is filled with a value no mix here gives, so samples the pump failed to write
        // stand out.
        std::vector<float> out(size_t(frames) * 2, -99.0f);
        EXPECT_EQ(audio_output_pump(sys, out.data(), frames), AUDIO_OK);
        return out;
    }
    // Walks down from the system's head: its input is the output unit, whose input is the mixer
    // that channel heads hang on.
    audio_dsp *mixer()
    {
        audio_dsp *head = nullptr, *output = nullptr, *mix = nullptr;
        EXPECT_EQ(audio_system_get_dsp_head(sys, &head), AUDIO_OK);
        EXPECT_EQ(audio_dsp_get_input(head, 0, &output), AUDIO_OK);
        EXPECT_EQ(audio_dsp_get_input(output, 0, &mix), AUDIO_OK);
        return mix;
    }
};

// --- Decoding ---

TEST_F(Audio, DecodesPcmFormatsAndReadsThemBackUnchanged)
{
    struct Case {
        int channels, bits, rate;
        // Lowest and highest values of each width are among the samples, where mistakes with the
        // sign or a lost byte show first.
        std::vector<int32_t> samples;
    } cases[] = {
        {1, 8, 8000, {-128, -1, 0, 1, 127, 64}},
        {2, 16, 44100, {-32768, 32767, 0, -1, 1000, -1000}},
        {1, 24, 22050, {-8388608, 8388607, 0, 12345, -54321, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        // Decoded whole (a stream hands out 16-bit frames as it plays).
        audio_sound *s = load(
            write_wav("fmt" + std::to_string(c.bits) + ".wav", c.channels, c.bits, c.rate, c.samples), 0x4A);
        ASSERT_NE(s, nullptr);
        int32_t channels = 0, bits = 0;
        EXPECT_EQ(audio_sound_get_format(s, &channels, &bits), AUDIO_OK);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(bits, c.bits);
        // ms starts at 99 because the expected answer is 0 in these rows: six frames at 8000 Hz
        // are 0.75 ms, cut to 0. A call that wrote nothing would be noticed.
        uint32_t frames = 0, bytes = 0, ms = 99;
        uint32_t want_frames = uint32_t(c.samples.size()) / uint32_t(c.channels);
        audio_sound_get_length(s, &frames, AUDIO_UNIT_PCM);
        audio_sound_get_length(s, &bytes, AUDIO_UNIT_PCM_BYTES);
        audio_sound_get_length(s, &ms, AUDIO_UNIT_MS);
        EXPECT_EQ(frames, want_frames);
        EXPECT_EQ(bytes, uint32_t(c.samples.size()) * uint32_t(c.bits / 8));
        EXPECT_EQ(ms, want_frames * 1000 / uint32_t(c.rate));
        float frequency = 0;
        // A caller may pass null for the defaults it does not want.
        audio_sound_get_defaults(s, &frequency, nullptr, nullptr, nullptr);
        EXPECT_EQ(frequency, float(c.rate));

        // Seven bytes more than the sound holds, filled with 0xEE. The read asks for the whole
        // buffer, must give back just the data, and must leave the rest as it was.
        std::vector<uint8_t> back(bytes + 7, 0xEE);
        uint32_t read = 0;
        EXPECT_EQ(audio_sound_read_data(s, back.data(), uint32_t(back.size()), &read), AUDIO_OK);
        ASSERT_EQ(read, bytes);
        for (size_t i = 0; i < c.samples.size(); i++) {
            int32_t v = 0;
            int w = c.bits / 8;
            // The bytes are put together lowest first, as a WAV file stores them.
            for (int b = 0; b < w; b++) v |= int32_t(back[i * size_t(w) + size_t(b)]) << (8 * b);
            // 8-bit samples are unsigned around 128. Wider ones need their sign bit carried up:
            // 24-bit 0xFFFFFF has bit 23 set, and taking away 1 << 24 gives -1.
            if (c.bits == 8)
                v -= 128;
            else if (v & (1 << (c.bits - 1)))
                v -= 1 << c.bits;
            EXPECT_EQ(v, c.samples[i]) << "sample " << i;
        }
        EXPECT_EQ(back[bytes], 0xEE); // nothing written past the data
        // The cursor is at the end; seeking brings it back, whole frames only.
        EXPECT_EQ(audio_sound_read_data(s, back.data(), bytes, &read), AUDIO_OK);
        // Reading at the end is no error. It succeeds with a count of 0, which is how a caller
        // knows it is done.
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(audio_sound_seek_data(s, 1), AUDIO_OK);
        uint32_t frame_bytes = uint32_t(c.channels * c.bits / 8);
        // One byte short of two frames gives a single whole frame, so the cursor is never left in
        // the middle of one.
        EXPECT_EQ(audio_sound_read_data(s, back.data(), frame_bytes * 2 - 1, &read), AUDIO_OK);
        EXPECT_EQ(read, frame_bytes);
        // The cursor cannot be put past the last frame.
        EXPECT_EQ(audio_sound_seek_data(s, want_frames + 1), AUDIO_ERR_INVALID_PARAM);
        EXPECT_EQ(audio_sound_release(s), AUDIO_OK);
    }
}

TEST_F(Audio, FilesThatAreMissingOrNotAudioGiveNoSound)
{
    std::string junk = temp_folder() + "/junk.wav";
    FILE *f = fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("RIFF\x10\0\0\0WAVEfmt nonsense", f);
    fclose(f);
    // The folder itself is the third case: the path exists but is not a file to decode.
    for (const std::string &path : {temp_folder() + "/missing.wav", junk, temp_folder()}) {
        // Starts as a pointer that is not null, to prove that a failed call clears it.
        audio_sound *s = reinterpret_cast<audio_sound *>(1);
        EXPECT_EQ(audio_sound_create(sys, path.c_str(), 0xCA, nullptr, &s), AUDIO_ERR_FILE) << path;
        EXPECT_EQ(s, nullptr);
    }
}

TEST_F(Audio, Utf16NamesOpenTheSameFile)
{
    // The accented letter is two bytes in UTF-8 and one unit in the UTF-16 name built below.
    std::string path = write_wav("caf\xC3\xA9.wav", 1, 16, 44100, constant(10, {100}));
    std::u16string wide;
    // The folder's path is plain ASCII, so widening it byte by byte is correct.
    for (char ch : temp_folder() + "/caf") wide.push_back(char16_t(ch));
    wide += u"\u00E9.wav";
    audio_sound *s = nullptr;
    // The mode has one more bit than load()'s, 0x1000000, and with it the name is read as UTF-16.
    ASSERT_EQ(audio_sound_create(sys, wide.c_str(), 0x10000CA, nullptr, &s), AUDIO_OK);
    uint32_t frames = 0;
    audio_sound_get_length(s, &frames, AUDIO_UNIT_PCM);
    EXPECT_EQ(frames, 10u);
}

// --- Mixing ---

TEST_F(Audio, VolumeAndPanScaleEachOutputChannel)
{
    // Values out of range are brought back into it: volume 2 acts as 1, volume -1 as 0 and pan -3
    // as -1. A pan of 0.5 halves the left side and leaves the right whole.
    struct Case {
        float volume, pan, left, right;
    } cases[] = {
        {1, 0, 0.5f, 0.5f},     {0.5f, 0, 0.25f, 0.25f}, {1, -1, 0.5f, 0}, {1, 1, 0, 0.5f},
        {1, 0.5f, 0.25f, 0.5f}, {2, -3, 0.5f, 0},        {-1, 0, 0, 0},
    };
    audio_sound *s = dc(16384, 44100);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume << " " << c.pan);
        audio_channel *ch = play(s);
        EXPECT_EQ(audio_channel_set_volume(ch, c.volume), AUDIO_OK);
        EXPECT_EQ(audio_channel_set_pan(ch, c.pan), AUDIO_OK);
        std::vector<float> out = pump(16);
        // Index 20 is the left sample of frame 10 and 21 the right.
        EXPECT_FLOAT_EQ(out[20], c.left);
        EXPECT_FLOAT_EQ(out[21], c.right);
        // A channel left running would be added to the output of the next row.
        audio_channel_stop(ch);
    }
    audio_channel *ch = play(s);
    // NAN is refused instead of clamped, and the volume of 1 from the start of the play stays.
    EXPECT_EQ(audio_channel_set_volume(ch, NAN), AUDIO_ERR_INVALID_PARAM);
    float v = 0;
    audio_channel_get_volume(ch, &v);
    EXPECT_EQ(v, 1.0f);
}

TEST_F(Audio, TwoChannelsAddUpAndStereoKeepsItsSides)
{
    audio_sound *mono = dc(8192, 2000);                      // 0.25
    std::vector<int32_t> lr = constant(2000, {3277, -6554}); // about 0.1, -0.2
    audio_sound *two = load(write_wav("lr.wav", 2, 16, 44100, lr), 0x49);
    play(mono);
    play(two);
    std::vector<float> out = pump(100);
    // Frame 50: the mono sound adds its 0.25 to both sides, while the stereo one adds about 0.1 on
    // the left and takes about 0.2 away on the right.
    EXPECT_NEAR(out[100], 0.25f + 3277 / 32768.0f, 1e-6);
    EXPECT_NEAR(out[101], 0.25f - 6554 / 32768.0f, 1e-6);
}

TEST_F(Audio, FrequencyStepsThroughTheSoundWithInterpolation)
{
    // A ramp: frame i holds i * 8.
    std::vector<int32_t> ramp;
    // The highest frame holds 3999 * 8 = 31992, still within 16 bits.
    for (int i = 0; i < 4000; i++) ramp.push_back(i * 8);
    audio_sound *s = load(write_wav("ramp.wav", 1, 16, 44100, ramp), 0x49);
    struct Case {
        float frequency;
        double frames_per_output;
    } cases[] = {{44100, 1}, {88200, 2}, {22050, 0.5}, {11025, 0.25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frequency);
        // Paused until the frequency is set, so that the first frame is already stepped at the new
        // rate.
        audio_channel *ch = play(s, true);
        audio_channel_set_frequency(ch, c.frequency);
        audio_channel_set_paused(ch, false);
        std::vector<float> out = pump(1000);
        // At half speed, output frame 501 falls on 250.5 in the sound, between 2000 and 2008, and
        // must give 2004 / 32768. At double speed frame 999 reads frame 1998, within the ramp.
        for (int k : {0, 1, 3, 501, 999})
            EXPECT_NEAR(out[size_t(k) * 2], k * c.frames_per_output * 8 / 32768, 1e-6) << k;
        uint32_t ms = 0;
        audio_channel_get_position(ch, &ms);
        // The position counts frames of the sound and not of the output: 1000 output frames at
        // double speed are 2000 frames, 45 ms, and at half speed 500 frames, 11 ms.
        EXPECT_EQ(ms, uint32_t(1000 * c.frames_per_output * 1000 / 44100));
        audio_channel_stop(ch);
    }
}

TEST_F(Audio, PausedChannelsAreSilentAndKeepTheirPlace)
{
    audio_sound *s = dc(16384, 44100);
    audio_channel *ch = play(s, true);
    bool paused = false;
    audio_channel_get_paused(ch, &paused);
    EXPECT_TRUE(paused);
    std::vector<float> out = pump(300);
    EXPECT_EQ(out[598], 0.0f);
    // Starts at 7 so that the 0 is seen to be written.
    uint32_t ms = 7;
    audio_channel_get_position(ch, &ms);
    EXPECT_EQ(ms, 0u);
    audio_channel_set_paused(ch, false);
    out = pump(441);
    // The first frame after the pause is heard at once and in full.
    EXPECT_EQ(out[0], 0.5f);
    audio_channel_get_position(ch, &ms);
    EXPECT_EQ(ms, 10u);
}

TEST_F(Audio, StartAfterWaitsExactlyThatMuchMixedOutput)
{
    audio_sound *s = dc(16384, 44100);
    audio_channel *ch = play(s, true);
    ASSERT_EQ(audio_channel_start_after(ch, 20), AUDIO_OK); // 882 frames
    std::vector<float> out = pump(1000);
    // The start is exact to the frame: 881 is the last silent one and 882 the first heard,
    // although that lies in the middle of a block.
    EXPECT_EQ(out[881 * 2], 0.0f);
    EXPECT_EQ(out[882 * 2], 0.5f);
    // Unpausing by hand ends the wait at once.
    audio_channel *other = play(s, true);
    audio_channel_start_after(other, 500);
    audio_channel_set_paused(other, false);
    out = pump(4);
    // The first channel is still playing, so the two values of 0.5 add up to 1. With the wait of
    // 500 ms still in force it would be 0.5.
    EXPECT_EQ(out[0], 1.0f);
}

TEST_F(Audio, PositionsMoveWithinTheSoundOnly)
{
    audio_sound *s = dc(16384, 44100); // one second
    audio_channel *ch = play(s, true);
    struct Case {
        uint32_t ms;
        int32_t result;
        // The position read back after the call. 1000 ms is frame 44100, just past the end, so it
        // is refused and 999 stays.
        uint32_t after;
    } cases[] = {
        {250, AUDIO_OK, 250}, {999, AUDIO_OK, 999}, {1000, AUDIO_ERR_INVALID_PARAM, 999}, {0, AUDIO_OK, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(audio_channel_set_position(ch, c.ms), c.result) << c.ms;
        uint32_t ms = 0;
        // A position is rounded up to a whole frame, so the same value can be read back: 999 ms is
        // frame 44055.9, kept as 44056, which gives 999 again. Rounded down it would give 998.
        audio_channel_get_position(ch, &ms);
        EXPECT_EQ(ms, c.after) << c.ms;
    }
}

// --- Loops and ends ---

struct EndLog {
    std::vector<std::pair<audio_channel *, void *>> calls;
};
// The log of the running test. The callback finds it here because its user argument carries the
// tag whose delivery is being checked.
EndLog *end_log;

// Stores what it was given and leaves the checks to the test, which looks once the update has
// returned.
int32_t record_end(audio_channel *channel, void *user)
{
    end_log->calls.push_back({channel, user});
    return 0;
}

TEST_F(Audio, LoopCountsDecideHowOftenTheSoundPlays)
{
    EndLog log;
    end_log = &log;
    audio_sound *s = dc(16384, 100);
    struct Case {
        int32_t loops;
        // The count says how often the sound is repeated, so it plays one time more: 3 gives 4 x
        // 100 frames. With -1 it goes on until stopped.
        uint32_t audible_frames; // then silence; 0: still playing after 2000
    } cases[] = {{0, 100}, {1, 200}, {3, 400}, {-1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loops);
        log.calls.clear();
        audio_sound_set_loop_count(s, c.loops);
        audio_channel *ch = play(s);
        // Its address is what matters: the callback must hand back this same pointer.
        int tag = 0;
        audio_channel_set_user_data(ch, &tag);
        audio_channel_set_end_callback(ch, record_end);
        std::vector<float> out = pump(2000);
        if (c.audible_frames) {
            EXPECT_EQ(out[size_t(c.audible_frames - 1) * 2], 0.5f);
            EXPECT_EQ(out[size_t(c.audible_frames) * 2], 0.0f);
            EXPECT_TRUE(log.calls.empty()); // callbacks wait for the update
            EXPECT_EQ(audio_system_update(sys), AUDIO_OK);
            ASSERT_EQ(log.calls.size(), 1u);
            EXPECT_EQ(log.calls[0].first, ch);
            EXPECT_EQ(log.calls[0].second, &tag);
            // The handle is dead once the play has ended, though nothing stopped it.
            EXPECT_EQ(audio_channel_set_volume(ch, 1), AUDIO_ERR_INVALID_HANDLE);
        } else {
            EXPECT_EQ(out[1999 * 2], 0.5f);
            audio_system_update(sys);
            EXPECT_TRUE(log.calls.empty());
            // The endless play has to be stopped by hand, or it would be heard in whatever
            // follows.
            audio_channel_stop(ch);
            audio_system_update(sys);
            EXPECT_TRUE(log.calls.empty()); // stopping is not ending
        }
    }
    end_log = nullptr;
}

TEST_F(Audio, ChannelLoopCountOverridesTheSoundsForThatPlay)
{
    audio_sound *s = dc(16384, 100);
    audio_channel *ch = play(s);
    // dc() makes sounds without loops, so the second hundred frames come from the channel's own
    // count.
    audio_channel_set_loop_count(ch, 1);
    std::vector<float> out = pump(300);
    EXPECT_EQ(out[199 * 2], 0.5f);
    EXPECT_EQ(out[200 * 2], 0.0f);
    // The play is over by now, and the dead handle is reported before the bad count is looked at.
    // The sound is still alive, so there the same -2 is refused as a parameter.
    EXPECT_EQ(audio_channel_set_loop_count(ch, -2), AUDIO_ERR_INVALID_HANDLE);
    EXPECT_EQ(audio_sound_set_loop_count(s, -2), AUDIO_ERR_INVALID_PARAM);
}

// --- Handles and channel choice ---

TEST_F(Audio, StaleHandlesNeverReachALaterPlay)
{
    audio_sound *s = dc(16384);
    audio_channel *first = play(s);
    EXPECT_EQ(audio_channel_stop(first), AUDIO_OK);
    // The new play takes the slot just freed but gets another handle, so the old one can be told
    // apart from it.
    audio_channel *second = play(s); // same slot
    EXPECT_NE(first, second);
    EXPECT_EQ(audio_channel_set_volume(first, 0), AUDIO_ERR_INVALID_HANDLE);
    EXPECT_EQ(audio_channel_stop(first), AUDIO_ERR_INVALID_HANDLE);
    float v = 0;
    // The volume is still 1, so setting the old handle to 0 did not reach the play now in the
    // slot.
    audio_channel_get_volume(second, &v);
    EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(audio_channel_set_paused(nullptr, true), AUDIO_ERR_INVALID_HANDLE);
    // Releasing the sound stops its channels.
    EXPECT_EQ(audio_sound_release(s), AUDIO_OK);
    EXPECT_EQ(audio_channel_set_volume(second, 0), AUDIO_ERR_INVALID_HANDLE);
    // A second release of the same sound is answered with an error.
    EXPECT_EQ(audio_sound_release(s), AUDIO_ERR_INVALID_HANDLE);
}

TEST_F(Audio, ReuseTakesTheGivenChannelAndBusyChannelsGoToMoreImportantPlays)
{
    audio_sound *s = dc(16384);
    std::vector<audio_channel *> busy;
    // Takes up the eight channels SetUp asked for, so the next play has to push one out or fail.
    for (int i = 0; i < 8; i++) busy.push_back(play(s));
    // A higher number means less important, so 200 makes this the first channel to be given up.
    audio_channel_set_priority(busy[3], 200);
    // Priority 128 finds only channel 3 (200) less important.
    audio_channel *c = nullptr;
    ASSERT_EQ(audio_play_sound(sys, AUDIO_CHANNEL_FREE, s, false, &c), AUDIO_OK);
    EXPECT_EQ(audio_channel_stop(busy[3]), AUDIO_ERR_INVALID_HANDLE);
    // Now every channel is 128: a play of 129 finds none, one of 128 takes one.
    audio_sound_set_defaults(s, 44100, 1, 0, 129);
    // Not null at first, to show that a play that finds no channel clears the result.
    audio_channel *none = reinterpret_cast<audio_channel *>(1);
    EXPECT_EQ(audio_play_sound(sys, AUDIO_CHANNEL_FREE, s, false, &none), AUDIO_ERR_NO_CHANNEL);
    EXPECT_EQ(none, nullptr);
    // Reuse stops the given channel and plays in its place.
    audio_channel *reused = busy[5];
    // The sound's priority is 129 by now and the channel's is 128, yet the play succeeds: a
    // channel named for reuse is taken whatever its priority.
    ASSERT_EQ(audio_play_sound(sys, AUDIO_CHANNEL_REUSE, s, false, &reused), AUDIO_OK);
    EXPECT_EQ(audio_channel_stop(busy[5]), AUDIO_ERR_INVALID_HANDLE);
    // The variable now holds the handle of the new play, as the old one in busy[5] has gone stale.
    EXPECT_EQ(audio_channel_set_volume(reused, 1), AUDIO_OK);
    EXPECT_EQ(audio_play_sound(sys, 3, s, false, &c), AUDIO_ERR_INVALID_PARAM);
}

// --- Graph ---

struct CustomLog {
    // calls counts blocks while frames adds up their lengths, so a test can see both how much was
    // mixed and in how many pieces.
    int calls = 0;
    uint32_t frames = 0;
    int32_t channels = 0;
    float first_in = 0;
};

// Doubles its input and notes what it was handed. The log is asked for in each block and not
// remembered, so a unit whose user data is replaced reports to the new one from the next block on.
int32_t double_it(audio_dsp *unit, const float *in, float *out, uint32_t frames, int32_t channels)
{
    void *user = nullptr;
    audio_dsp_get_user_data(unit, &user);
    auto *log = static_cast<CustomLog *>(user);
    log->calls++;
    log->frames += frames;
    log->channels = channels;
    log->first_in = in[0];
    // The buffers are interleaved, so frames times channels samples have to be written.
    for (uint32_t i = 0; i < frames * uint32_t(channels); i++) out[i] = in[i] * 2;
    return 0;
}

TEST_F(Audio, GraphHasTheMixerTwoLevelsDownAndChannelHeadsOnIt)
{
    audio_dsp *mix = mixer();
    int32_t type = 0, count = -1;
    audio_dsp_get_type(mix, &type);
    EXPECT_EQ(type, AUDIO_DSP_MIXER);
    audio_dsp_get_num_inputs(mix, &count);
    EXPECT_EQ(count, 0);
    audio_sound *s = dc(16384);
    audio_channel *ch = play(s);
    audio_dsp *head = nullptr, *source = nullptr, *input = nullptr;
    audio_channel_get_dsp_head(ch, &head);
    audio_dsp_get_num_inputs(mix, &count);
    // Playing put the channel's head under the mixer, where there was nothing before.
    EXPECT_EQ(count, 1);
    audio_dsp_get_input(mix, 0, &input);
    EXPECT_EQ(input, head);
    audio_dsp_get_input(head, 0, &source);
    audio_dsp_get_type(source, &type);
    EXPECT_EQ(type, AUDIO_DSP_SOUND_SOURCE);
    audio_sound *current = nullptr;
    audio_channel_get_current_sound(ch, &current);
    EXPECT_EQ(current, s);
    // A head has the source as its one input, so index 1 is out of range.
    EXPECT_EQ(audio_dsp_get_input(head, 1, &input), AUDIO_ERR_INVALID_PARAM);
    // The play's end takes its units out of the graph.
    audio_channel_stop(ch);
    audio_dsp_get_num_inputs(mix, &count);
    EXPECT_EQ(count, 0);
}

TEST_F(Audio, DetachedSourceIsHeardOnlyThroughAChainBackToItsHead)
{
    audio_sound *s = dc(8192, 44100); // 0.25
    audio_channel *ch = play(s);
    audio_dsp *mix = mixer(), *head = nullptr, *source = nullptr;
    audio_channel_get_dsp_head(ch, &head);
    audio_dsp_get_input(head, 0, &source);
    // Detach: the head leaves the mixer, the source leaves the head.
    audio_dsp_disconnect_from(head, mix);
    audio_dsp_disconnect_from(source, head);
    EXPECT_EQ(pump(64)[10], 0.0f);
    uint32_t ms = 0;
    audio_channel_get_position(ch, &ms);
    EXPECT_EQ(ms, 0u); // nothing pulls the source

    CustomLog log;
    audio_dsp *twice = nullptr;
    ASSERT_EQ(audio_dsp_create(sys, "twice", double_it, &log, &twice), AUDIO_OK);
    // The chain becomes source, twice, head, mixer. Volume and pan are applied at the head, which
    // is why the chain has to come back through it.
    audio_dsp_add_input(twice, source);
    audio_dsp_add_input(head, twice);
    audio_dsp_add_input(mix, head);
    EXPECT_EQ(pump(64)[10], 0.0f); // units start inactive
    // The inactive unit's callback is not run, and its input is not passed on either.
    EXPECT_EQ(log.calls, 0);
    audio_dsp_set_active(twice, true);
    audio_channel_set_volume(ch, 0.5f);
    std::vector<float> out = pump(1000);
    EXPECT_FLOAT_EQ(out[10], 0.25f); // 0.25 x 2 x 0.5
    EXPECT_EQ(log.frames, 1000u);
    // 1000 frames are mixed as 512 and 488. The earlier pumps add nothing, since the unit was
    // inactive then.
    EXPECT_EQ(log.calls, 2); // blocks of at most 512 frames
    EXPECT_EQ(log.channels, 2);
    EXPECT_FLOAT_EQ(log.first_in, 0.25f);
    audio_dsp_set_bypass(twice, true);
    // A bypassed unit hands its input on without running the callback: 0.25 x 0.5, with the
    // doubling gone and the count still at 2.
    EXPECT_FLOAT_EQ(pump(8)[0], 0.125f);
    EXPECT_EQ(log.calls, 2);
}

TEST_F(Audio, ReplacedUnitUserDataReachesTheNextBlock)
{
    CustomLog first, second;
    audio_dsp *osc = nullptr, *custom = nullptr;
    audio_dsp_create_by_type(sys, AUDIO_DSP_OSCILLATOR, &osc);
    ASSERT_EQ(audio_dsp_create(sys, "twice", double_it, &first, &custom), AUDIO_OK);
    audio_dsp_add_input(custom, osc);
    audio_dsp_set_active(custom, true);
    audio_channel *ch = nullptr;
    ASSERT_EQ(audio_play_dsp(sys, AUDIO_CHANNEL_FREE, osc, false, &ch), AUDIO_OK);
    audio_dsp *head = nullptr;
    audio_channel_get_dsp_head(ch, &head);
    // Playing a unit puts it straight under the head, so that link is replaced by one through the
    // custom unit.
    audio_dsp_disconnect_from(head, osc);
    audio_dsp_add_input(head, custom);
    pump(100);
    EXPECT_EQ(audio_dsp_set_user_data(custom, &second), AUDIO_OK);
    void *user = nullptr;
    audio_dsp_get_user_data(custom, &user);
    EXPECT_EQ(user, &second);
    pump(100);
    // 100 frames fit in one block, so each log sees one call: the first pump went to the old data
    // and the second to the new.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    // An address that belongs to no unit has to be recognised as such and refused.
    int not_a_unit = 0;
    EXPECT_EQ(audio_dsp_set_user_data(reinterpret_cast<audio_dsp *>(&not_a_unit), nullptr),
              AUDIO_ERR_INVALID_HANDLE);
    EXPECT_EQ(audio_dsp_set_user_data(nullptr, nullptr), AUDIO_ERR_INVALID_HANDLE);
}

TEST_F(Audio, UnitsSharedByTwoPathsRunOncePerBlockAndLoopsAreRefused)
{
    CustomLog log;
    audio_dsp *osc = nullptr, *custom = nullptr, *a = nullptr, *b = nullptr;
    audio_dsp_create_by_type(sys, AUDIO_DSP_OSCILLATOR, &osc);
    audio_dsp_set_parameter(osc, 0, 1); // square: +1 first half
    audio_dsp_set_parameter(osc, 1, 10);
    audio_dsp_create(sys, "twice", double_it, &log, &custom);
    // Units without a callback give out the sum of their inputs.
    audio_dsp_create(sys, "a", nullptr, nullptr, &a);
    audio_dsp_create(sys, "b", nullptr, nullptr, &b);
    for (audio_dsp *u : {custom, a, b}) audio_dsp_set_active(u, true);
    audio_dsp_add_input(custom, osc);
    audio_dsp_add_input(a, custom);
    audio_dsp_add_input(b, custom);
    // custom now reaches a by two ways, directly and through b, which is allowed because neither
    // leads back.
    audio_dsp_add_input(a, b);
    EXPECT_EQ(audio_dsp_add_input(b, a), AUDIO_ERR_CYCLE); // would close a loop
    audio_channel *ch = nullptr;
    // There is no channel to reuse yet, as ch is null, and the play is given one all the same.
    ASSERT_EQ(audio_play_dsp(sys, AUDIO_CHANNEL_REUSE, osc, true, &ch), AUDIO_OK);
    audio_dsp *head = nullptr, *first = nullptr;
    audio_channel_get_dsp_head(ch, &head);
    audio_dsp_get_input(head, 0, &first);
    EXPECT_EQ(first, osc);
    audio_dsp_disconnect_from(head, osc);
    audio_dsp_add_input(head, a);
    audio_channel_set_paused(ch, false);
    std::vector<float> out = pump(100);
    // Both paths use the one result. Run twice for a block, a unit with a memory, such as an echo,
    // would move on too fast.
    EXPECT_EQ(log.calls, 1);
    // The square wave gives 1 and custom makes it 2. b passes that 2 on, and a adds it to the 2 it
    // takes directly.
    EXPECT_FLOAT_EQ(out[0], 4.0f); // a = custom + b, b = custom
}

TEST_F(Audio, ConnectionsThatWouldCloseALoopAreRefused)
{
    audio_dsp *u[4] = {};
    for (audio_dsp *&unit : u) ASSERT_EQ(audio_dsp_create(sys, "u", nullptr, nullptr, &unit), AUDIO_OK);
    // A chain u0 <- u1 <- u2 <- u3 (each takes the next as its input).
    for (int i = 0; i < 3; i++) ASSERT_EQ(audio_dsp_add_input(u[i], u[i + 1]), AUDIO_OK);
    // Each row asks that unit take input. u3 taking u0 would close the whole chain and u1 taking
    // itself is the shortest loop, while u0 taking u3 only adds a shorter way in the same
    // direction.
    struct row {
        int unit, input;
        int32_t result;
    } rows[] = {
        {3, 0, AUDIO_ERR_CYCLE}, {2, 0, AUDIO_ERR_CYCLE}, {3, 1, AUDIO_ERR_CYCLE},
        {1, 1, AUDIO_ERR_CYCLE}, {0, 3, AUDIO_OK},        {0, 2, AUDIO_OK}, // a second path is no loop
    };
    for (const row &r : rows)
        EXPECT_EQ(audio_dsp_add_input(u[r.unit], u[r.input]), r.result) << r.unit << " <- " << r.input;
    // The mixer and a channel head join the check like any unit.
    audio_channel *ch = nullptr;
    // This puts u0 under a channel head and the head under the mixer, so both stand above u3 and
    // must be refused as its inputs.
    ASSERT_EQ(audio_play_dsp(sys, AUDIO_CHANNEL_FREE, u[0], true, &ch), AUDIO_OK);
    audio_dsp *head = nullptr;
    audio_channel_get_dsp_head(ch, &head);
    EXPECT_EQ(audio_dsp_add_input(u[3], head), AUDIO_ERR_CYCLE);
    EXPECT_EQ(audio_dsp_add_input(u[3], mixer()), AUDIO_ERR_CYCLE);
}

TEST_F(Audio, ReleasedUnitsLeaveTheGraphAndEndTheirPlay)
{
    audio_dsp *osc = nullptr, *pass = nullptr;
    audio_dsp_create_by_type(sys, AUDIO_DSP_OSCILLATOR, &osc);
    audio_dsp_create(sys, "pass", nullptr, nullptr, &pass);
    audio_dsp_set_active(pass, true);
    audio_dsp_add_input(pass, osc);
    audio_channel *ch = nullptr;
    ASSERT_EQ(audio_play_dsp(sys, AUDIO_CHANNEL_FREE, osc, false, &ch), AUDIO_OK);
    // Releasing the unit does two things at once: the play that had it as its source ends, and the
    // units it fed lose that input.
    EXPECT_EQ(audio_dsp_release(osc), AUDIO_OK);
    bool paused = false;
    EXPECT_EQ(audio_channel_get_paused(ch, &paused), AUDIO_ERR_INVALID_HANDLE); // the play ended
    int32_t inputs = -1;
    EXPECT_EQ(audio_dsp_get_num_inputs(pass, &inputs), AUDIO_OK);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(audio_dsp_release(osc), AUDIO_ERR_INVALID_HANDLE);
    // The mixer belongs to the system and cannot be taken out of it.
    EXPECT_EQ(audio_dsp_release(mixer()), AUDIO_ERR_UNSUPPORTED);
    std::vector<float> out = pump(64);
    // With its source gone the graph must still mix, and give silence.
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(Audio, BuiltInUnitsCheckTheirParameters)
{
    struct Case {
        int32_t type, index;
        // fallback is what a new unit starts with, and low and high are the limits, both of which
        // are accepted themselves.
        float fallback, low, high;
    } cases[] = {
        {AUDIO_DSP_LOWPASS, 0, 5000, 1, 22000},  {AUDIO_DSP_HIGHPASS, 0, 5000, 1, 22000},
        {AUDIO_DSP_ECHO, 0, 500, 10, 5000},      {AUDIO_DSP_FLANGE, 2, 1, 0.01f, 1},
        {AUDIO_DSP_NORMALIZE, 2, 20, 1, 100000}, {AUDIO_DSP_PARAMEQ, 1, 1, 0.2f, 5},
        {AUDIO_DSP_PITCHSHIFT, 0, 1, 0.5f, 2},   {AUDIO_DSP_CHORUS, 4, 40, 0.1f, 100},
        {AUDIO_DSP_REVERB, 2, 0.33f, 0, 1},      {AUDIO_DSP_OSCILLATOR, 1, 220, 1, 22000},
        {AUDIO_DSP_DISTORTION, 0, 0.5f, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        audio_dsp *u = nullptr;
        ASSERT_EQ(audio_dsp_create_by_type(sys, c.type, &u), AUDIO_OK);
        float v = 0;
        audio_dsp_get_parameter(u, c.index, &v);
        EXPECT_FLOAT_EQ(v, c.fallback);
        // High is written first and low second, so that low is the value every refused write below
        // has to leave in place.
        EXPECT_EQ(audio_dsp_set_parameter(u, c.index, c.high), AUDIO_OK);
        EXPECT_EQ(audio_dsp_set_parameter(u, c.index, c.low), AUDIO_OK);
        // Just above the limit for small and large ranges alike: a high of 1 gives 2.01 and one of
        // 22000 gives 22221. Unlike volume and pan, such a value is refused and not clamped.
        EXPECT_EQ(audio_dsp_set_parameter(u, c.index, c.high * 1.01f + 1), AUDIO_ERR_INVALID_PARAM);
        EXPECT_EQ(audio_dsp_set_parameter(u, c.index, NAN), AUDIO_ERR_INVALID_PARAM);
        // 8 is past the last parameter of even the chorus, which has eight, numbered from 0.
        EXPECT_EQ(audio_dsp_set_parameter(u, 8, 0), AUDIO_ERR_INVALID_PARAM);
        audio_dsp_get_parameter(u, c.index, &v);
        EXPECT_FLOAT_EQ(v, c.low);
    }
    audio_dsp *u = reinterpret_cast<audio_dsp *>(1);
    // 4 is not a type that can be created this way, and the result is cleared although it started
    // out as something else.
    EXPECT_EQ(audio_dsp_create_by_type(sys, 4, &u), AUDIO_ERR_INVALID_PARAM);
    EXPECT_EQ(u, nullptr);
}

// A unit of the type fed by a played oscillator; answers the output of `frames` frames.
std::vector<float> run_effect(audio_system_record *sys, audio_dsp *osc, audio_dsp *fx, uint32_t frames)
{
    audio_channel *ch = nullptr;
    // The play begins before the effect is in place, which is harmless to the result because
    // nothing is mixed until the pump below.
    audio_play_dsp(sys, AUDIO_CHANNEL_FREE, osc, false, &ch);
    audio_dsp *head = nullptr;
    audio_channel_get_dsp_head(ch, &head);
    audio_dsp_disconnect_from(head, osc);
    audio_dsp_add_input(fx, osc);
    audio_dsp_set_active(fx, true);
    audio_dsp_add_input(head, fx);
    std::vector<float> out(size_t(frames) * 2);
    audio_output_pump(sys, out.data(), frames);
    // Stopped so that the next run on the same system is heard alone. The two units stay until the
    // system is released.
    audio_channel_stop(ch);
    return out;
}

// from counts samples and not frames: in stereo 8000 stands for frame 4000.
double peak(const std::vector<float> &v, size_t from)
{
    double p = 0;
    for (size_t i = from; i < v.size(); i++) p = std::max(p, double(std::fabs(v[i])));
    return p;
}

TEST_F(Audio, FiltersPassTheirBandAndStopTheOther)
{
    struct Case {
        int32_t type;
        float tone, cutoff;
        // Both limits are needed: a filter that stopped everything would pass a lone upper limit,
        // and one that did nothing a lone lower one.
        double low, high; // expected peak range after settling
    } cases[] = {
        {AUDIO_DSP_LOWPASS, 100, 2000, 0.9, 1.1},
        {AUDIO_DSP_LOWPASS, 10000, 200, 0, 0.01},
        {AUDIO_DSP_HIGHPASS, 10000, 200, 0.9, 1.1},
        {AUDIO_DSP_HIGHPASS, 50, 5000, 0, 0.01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.tone);
        audio_dsp *osc = nullptr, *fx = nullptr;
        audio_dsp_create_by_type(sys, AUDIO_DSP_OSCILLATOR, &osc);
        audio_dsp_set_parameter(osc, 1, c.tone);
        audio_dsp_create_by_type(sys, c.type, &fx);
        audio_dsp_set_parameter(fx, 0, c.cutoff);
        // The first 4000 of the 8192 frames are left out, because a filter's start can be louder
        // or softer than its steady output.
        double p = peak(run_effect(sys, osc, fx, 8192), 8000);
        EXPECT_GE(p, c.low);
        EXPECT_LE(p, c.high);
    }
}

TEST_F(Audio, EchoRepeatsAfterItsDelayScaledByTheDecay)
{
    // A one-frame click through the echo.
    std::vector<int32_t> click(4410, 0);
    // One frame of 0.5 among zeros, so anything heard later is a repeat. The sound lasts 4410
    // frames and keeps playing through both pumps.
    click[0] = 16384;
    audio_sound *s = load(write_wav("click.wav", 1, 16, 44100, click), 0x49);
    audio_channel *ch = play(s, true);
    audio_dsp *head = nullptr, *source = nullptr, *echo = nullptr;
    audio_channel_get_dsp_head(ch, &head);
    audio_dsp_get_input(head, 0, &source);
    audio_dsp_create_by_type(sys, AUDIO_DSP_ECHO, &echo);
    audio_dsp_set_parameter(echo, 0, 20); // 882 frames
    audio_dsp_set_parameter(echo, 1, 0.5f);
    audio_dsp_disconnect_from(head, source);
    audio_dsp_add_input(echo, source);
    audio_dsp_set_active(echo, true);
    audio_dsp_add_input(head, echo);
    audio_channel_set_paused(ch, false);
    std::vector<float> out = pump(2000);
    // The click itself passes at full level, then comes back every 882 frames at half the level
    // before: 0.5, 0.25, 0.125.
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[882 * 2], 0.25f);
    EXPECT_FLOAT_EQ(out[1764 * 2], 0.125f);
    EXPECT_EQ(out[881 * 2], 0.0f);
    // Reset forgets the repeat still due at frame 2646.
    audio_dsp_reset(echo);
    out = pump(1000);
    // The second pump starts at frame 2000, so the repeat due at 2646 would fall on its frame 646,
    // with a level of 0.0625.
    EXPECT_EQ(out[646 * 2], 0.0f);
}

// --- Wave data and spectrum ---

TEST_F(Audio, WaveDataIsTheHeadsLatestOutputPerSide)
{
    audio_sound *s = dc(16384, 44100);
    audio_channel *ch = play(s);
    audio_channel_set_pan(ch, 1);
    pump(100);
    // Twice as many values as have been mixed, to see how the part before the play is filled.
    std::vector<float> left(200, -1), right(200, -1);
    EXPECT_EQ(audio_channel_get_wave_data(ch, left.data(), 200, 0), AUDIO_OK);
    EXPECT_EQ(audio_channel_get_wave_data(ch, right.data(), 200, 1), AUDIO_OK);
    // The data is taken after the pan, so the left side is silent here.
    EXPECT_EQ(left[199], 0.0f);
    EXPECT_EQ(right[199], 0.5f);
    // The newest value stands last: 100 mixed frames fill 100 to 199, and the places before them
    // are 0.
    EXPECT_EQ(right[100], 0.5f);
    EXPECT_EQ(right[99], 0.0f); // before the play began
    // There are two sides, so 2 is refused, and so is a request for no values at all.
    EXPECT_EQ(audio_channel_get_wave_data(ch, left.data(), 200, 2), AUDIO_ERR_INVALID_PARAM);
    EXPECT_EQ(audio_channel_get_wave_data(ch, left.data(), 0, 0), AUDIO_ERR_INVALID_PARAM);
}

TEST_F(Audio, SpectrumPeaksInTheBandOfASine)
{
    // 256 bins over 0..22050 Hz: bin 32 is centred on 2756.25 Hz.
    audio_dsp *osc = nullptr;
    audio_dsp_create_by_type(sys, AUDIO_DSP_OSCILLATOR, &osc);
    audio_dsp_set_parameter(osc, 1, 2756.25f);
    audio_channel *ch = nullptr;
    audio_play_dsp(sys, AUDIO_CHANNEL_FREE, osc, false, &ch);
    // Pumped long enough for the analysis to see the sine throughout and none of the silence
    // before it.
    pump(4096);
    for (int32_t window : {AUDIO_WINDOW_RECT, AUDIO_WINDOW_TRIANGLE, AUDIO_WINDOW_HANN}) {
        SCOPED_TRACE(window);
        std::vector<float> bins(256);
        ASSERT_EQ(audio_channel_get_spectrum(ch, bins.data(), 256, 0, window), AUDIO_OK);
        size_t top = size_t(std::max_element(bins.begin(), bins.end()) - bins.begin());
        EXPECT_EQ(top, 32u);
        // A sine of full scale measures about 1 under each of the three windows, so the level lost
        // to a window's shape is made up for.
        EXPECT_NEAR(bins[32], 1.0, 0.05);
        EXPECT_LT(bins[100], 0.05);
    }
    // Larger than the sizes asked for below, so the calls are refused for their arguments and not
    // for lack of room.
    std::vector<float> bins(8192);
    EXPECT_EQ(audio_channel_get_spectrum(ch, bins.data(), 100, 0, 1), AUDIO_ERR_INVALID_PARAM);
    EXPECT_EQ(audio_channel_get_spectrum(ch, bins.data(), 256, 0, 9), AUDIO_ERR_INVALID_PARAM);
}

// --- Recording and user sounds ---

TEST_F(Audio, RecordingFillsAUserSoundAndWrapsOnlyWhenLooping)
{
    audio_sound_info info{};
    info.length_bytes = 4 * 2 * 2; // 4 stereo frames
    info.channels = 2;
    info.frequency = 44100;
    info.format = AUDIO_FORMAT_PCM16;
    audio_sound *target = nullptr;
    ASSERT_EQ(audio_sound_create(sys, nullptr, 0x44A, &info, &target), AUDIO_OK);
    // Six stereo frames, two more than the sound holds.
    const int16_t frames[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        bool loop;
        // Without the loop the first four frames stay and the last two are dropped. With it, those
        // two go back to the start and replace frames one and two, leaving 5 to 8 behind them.
        std::vector<int16_t> want;
    } cases[] = {{false, {1, 2, 3, 4, 5, 6, 7, 8}}, {true, {9, 10, 11, 12, 5, 6, 7, 8}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loop);
        ASSERT_EQ(audio_record_start(sys, target, c.loop), AUDIO_OK);
        // The length is given in frames, so 6 covers the twelve values.
        audio_record_push(sys, frames, 6);
        audio_record_stop(sys);
        audio_record_push(sys, frames + 10, 1); // not recording: ignored
        std::vector<int16_t> back(8);
        uint32_t read = 0;
        // The row before left the reading cursor at the end, so it has to be brought back.
        audio_sound_seek_data(target, 0);
        audio_sound_read_data(target, back.data(), 16, &read);
        EXPECT_EQ(read, 16u);
        EXPECT_EQ(back, c.want);
    }
    audio_sound *file = dc(1);
    // A sound that came from a file cannot be recorded into.
    EXPECT_EQ(audio_record_start(sys, file, true), AUDIO_ERR_UNSUPPORTED);
    info.format = 7;
    audio_sound *bad = nullptr;
    EXPECT_EQ(audio_sound_create(sys, nullptr, 0x44A, &info, &bad), AUDIO_ERR_FORMAT);
}

struct StreamFeed {
    // Runs on from one call to the next and is not set back by a loop or a position, so a sample's
    // value tells how many were fetched before it.
    int16_t next = 0;
    uint32_t calls = 0;
};

int32_t feed_ramp(audio_sound *sound, void *data, uint32_t bytes)
{
    void *user = nullptr;
    audio_sound_get_user_data(sound, &user);
    auto *feed = static_cast<StreamFeed *>(user);
    feed->calls++;
    auto *out = static_cast<uint8_t *>(data);
    // Stops before an odd last byte, which would be half a sample.
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        int16_t v = feed->next++;
        // Copied as bytes, so nothing is assumed about how the buffer is aligned.
        memcpy(out + i, &v, 2);
    }
    return 0;
}

TEST_F(Audio, UserStreamsPlayWhatTheirCallbackGivesUntilTheirLength)
{
    StreamFeed feed;
    audio_sound_info info{};
    info.length_bytes = 3000 * 2; // mono frames
    info.channels = 1;
    info.frequency = 44100;
    info.format = AUDIO_FORMAT_PCM16;
    // Room for 512 mono frames, so the 3000 frames need at least six calls, which is checked
    // below.
    info.decode_buffer_bytes = 1024;
    info.pcm_read = feed_ramp;
    info.user_data = &feed;
    audio_sound *s = nullptr;
    ASSERT_EQ(audio_sound_create(sys, nullptr, 0x4CA, &info, &s), AUDIO_OK);
    // No repeats, so the stream ends at its length although the callback could go on.
    audio_sound_set_loop_count(s, 0);
    audio_channel *ch = play(s);
    std::vector<float> out = pump(4000);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    // The last frame inside the length is still heard, and on both sides, since the stream is
    // mono. The next one is silent.
    EXPECT_FLOAT_EQ(out[2999 * 2], 2999 / 32768.0f);
    EXPECT_FLOAT_EQ(out[2999 * 2 + 1], 2999 / 32768.0f);
    EXPECT_EQ(out[3000 * 2], 0.0f);
    EXPECT_GE(feed.calls, 6u);
    // The play ended during the pump, and its handle is dead without a call to the update.
    EXPECT_EQ(audio_channel_stop(ch), AUDIO_ERR_INVALID_HANDLE); // ended
    // The data exists only as the callback gives it, so there is nothing to read back.
    EXPECT_EQ(audio_sound_read_data(s, &feed, 2, nullptr), AUDIO_ERR_UNSUPPORTED);
    // In this mode the callback is the only source of data, and a sound without one is refused.
    info.pcm_read = nullptr;
    audio_sound *bad = nullptr;
    EXPECT_EQ(audio_sound_create(sys, nullptr, 0x4CA, &info, &bad), AUDIO_ERR_INVALID_PARAM);
}

TEST_F(Audio, UserStreamsLoopOverTheirLengthAndTakeAPositionAsTheirNewOrigin)
{
    StreamFeed feed;
    audio_sound_info info{};
    info.length_bytes = 1000 * 2;
    info.channels = 1;
    info.frequency = 44100;
    info.format = AUDIO_FORMAT_PCM16;
    info.pcm_read = feed_ramp;
    info.user_data = &feed;
    audio_sound *s = nullptr;
    ASSERT_EQ(audio_sound_create(sys, nullptr, 0x4CA, &info, &s), AUDIO_OK);
    // One repeat of 1000 frames makes 2000 in all.
    audio_sound_set_loop_count(s, 1);
    audio_channel *ch = play(s);
    std::vector<float> out = pump(2100);
    // The callback's data runs on; the length only counts the loops.
    EXPECT_FLOAT_EQ(out[1999 * 2], 1999 / 32768.0f);
    EXPECT_EQ(out[2000 * 2], 0.0f);
    EXPECT_EQ(audio_channel_stop(ch), AUDIO_ERR_INVALID_HANDLE);

    ch = play(s, true);
    // The callback cannot be moved to another place, so the position serves as the point from
    // which later frames are counted.
    ASSERT_EQ(audio_channel_set_position(ch, 10), AUDIO_OK); // 441 frames in
    audio_channel_set_paused(ch, false);
    pump(100);
    uint32_t ms = 0;
    audio_channel_get_position(ch, &ms);
    // 541 frames are 12.27 ms, cut to 12.
    EXPECT_EQ(ms, (441 + 100) * 1000 / 44100);
    // 23 ms would be frame 1014.3, outside the 1000. The length limits the position even though
    // the data runs on.
    EXPECT_EQ(audio_channel_set_position(ch, 23), AUDIO_ERR_INVALID_PARAM); // past 1000 frames
}

TEST_F(Audio, OpenOnlySoundsReadButDoNotPlay)
{
    // The mask takes away the bit that marks a UTF-16 name, since load() passes a plain char path.
    // What remains is 0x20CA.
    audio_sound *s = load(write_wav("ro.wav", 1, 16, 44100, constant(10, {5})), 0x10020CA & ~0x1000000u);
    audio_channel *ch = nullptr;
    EXPECT_EQ(audio_play_sound(sys, AUDIO_CHANNEL_FREE, s, false, &ch), AUDIO_ERR_UNSUPPORTED);
    int16_t v[10];
    uint32_t read = 0;
    audio_sound_read_data(s, v, sizeof v, &read);
    // Ten frames of two bytes, read from a sound that cannot be played.
    EXPECT_EQ(read, 20u);
    EXPECT_EQ(v[9], 5);
}

// --- Systems and outputs ---

TEST(AudioSystem, CallsBeforeInitAndAfterReleaseAreRefused)
{
    audio_system_record *s = nullptr;
    ASSERT_EQ(audio_system_create(&s), AUDIO_OK);
    audio_dsp *u = nullptr;
    // Between creation and initialisation the system exists but has nothing to hold units or mix
    // with. The answer is not-ready, distinct from the invalid handle given after its release.
    EXPECT_EQ(audio_dsp_create_by_type(s, AUDIO_DSP_ECHO, &u), AUDIO_ERR_NOT_READY);
    EXPECT_EQ(audio_output_pump(s, nullptr, 10), AUDIO_ERR_NOT_READY);
    // A system needs at least one channel. The failed call leaves it as it was, so it can still be
    // given an output and initialised.
    EXPECT_EQ(audio_system_init(s, 0, 0), AUDIO_ERR_INVALID_PARAM);
    EXPECT_EQ(audio_system_set_output(s, AUDIO_OUTPUT_NOSOUND), AUDIO_OK);
    ASSERT_EQ(audio_system_init(s, 1000, 0), AUDIO_OK);
    EXPECT_EQ(audio_system_init(s, 1000, 0), AUDIO_ERR_NOT_READY);
    // The output cannot be exchanged once the system runs on it.
    EXPECT_EQ(audio_system_set_output(s, AUDIO_OUTPUT_MANUAL), AUDIO_ERR_NOT_READY);
    int32_t type = -1, rate = 0, channels = 0;
    audio_system_get_output(s, &type);
    audio_system_get_software_format(s, &rate, &channels);
    EXPECT_EQ(type, AUDIO_OUTPUT_NOSOUND);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);
    EXPECT_FALSE(audio_system_has_device(s));
    // This output mixes by itself and takes no pump.
    EXPECT_EQ(audio_output_pump(s, nullptr, 10), AUDIO_ERR_UNSUPPORTED); // mixes on its own
    EXPECT_EQ(audio_dsp_create_by_type(s, AUDIO_DSP_ECHO, &u), AUDIO_OK);
    EXPECT_EQ(audio_system_release(s), AUDIO_OK);
    // The unit went with its system, and its old handle is recognised as dead.
    EXPECT_EQ(audio_dsp_set_active(u, true), AUDIO_ERR_INVALID_HANDLE);
    EXPECT_EQ(audio_system_update(s), AUDIO_ERR_INVALID_HANDLE);
    EXPECT_EQ(audio_system_release(s), AUDIO_ERR_INVALID_HANDLE);
}

TEST(AudioSystem, WavFileOutputHoldsEveryPumpedFrame)
{
    std::string path = temp_folder() + "/out.wav";
    audio_system_record *s = nullptr;
    ASSERT_EQ(audio_system_create(&s), AUDIO_OK);
    audio_system_set_output(s, AUDIO_OUTPUT_WAV_FILE);
    // The failure is not final: with a file named, the same system initialises at the next call.
    EXPECT_EQ(audio_system_init(s, 4, 0), AUDIO_ERR_OUTPUT); // no file named
    audio_system_set_output_file(s, path.c_str());
    ASSERT_EQ(audio_system_init(s, 4, 0), AUDIO_OK);
    audio_dsp *osc = nullptr;
    audio_dsp_create_by_type(s, AUDIO_DSP_OSCILLATOR, &osc);
    audio_dsp_set_parameter(osc, 0, 1); // square
    audio_dsp_set_parameter(osc, 1, 100);
    audio_channel *ch = nullptr;
    audio_play_dsp(s, AUDIO_CHANNEL_FREE, osc, false, &ch);
    audio_channel_set_volume(ch, 0.5f);
    // With this output the frames go to the file, so the caller need not supply a buffer. The
    // lengths are not multiples of a block, and a frame lost or doubled between the two pumps
    // would change the file's size.
    EXPECT_EQ(audio_output_pump(s, nullptr, 1000), AUDIO_OK);
    EXPECT_EQ(audio_output_pump(s, nullptr, 234), AUDIO_OK);
    // The file is read after the release, when the system is done with it.
    ASSERT_EQ(audio_system_release(s), AUDIO_OK);

    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(100000);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    // 44 bytes of header and 1234 frames of two 16-bit samples.
    ASSERT_EQ(bytes.size(), 44u + 1234 * 4);
    // Puts together a 32-bit number stored lowest byte first.
    auto u32 = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    EXPECT_EQ(memcmp(bytes.data(), "RIFF", 4), 0);
    // The RIFF size leaves out its own first eight bytes, so it is the data plus 36. The data size
    // itself stands at offset 40.
    EXPECT_EQ(u32(4), 36u + 1234 * 4);
    EXPECT_EQ(u32(24), 44100u);
    EXPECT_EQ(u32(40), 1234u * 4);
    int16_t first, late;
    memcpy(&first, &bytes[44], 2);
    // At 100 Hz a period is 441 frames, so frame 300 lies in the half where the wave is -1. Two
    // more bytes lead to the right sample.
    memcpy(&late, &bytes[44 + 300 * 4 + 2], 2); // right side, second half of the period
    // The square wave's 1 at volume 0.5 is written as 0.5 x 32768.
    EXPECT_EQ(first, 16384);
    EXPECT_EQ(late, -16384);
}

// A unit that counts its blocks and, in its first, asks for a wait from
// inside the mix.
struct counting {
    // Both are atomic because with the null output the mixer's thread writes them while the test
    // reads. inside stays -1 until the first block has run.
    std::atomic<int> blocks{0};
    std::atomic<int32_t> inside{-1};
    audio_system_record *system = nullptr;
};

int32_t count_blocks(audio_dsp *unit, const float *, float *out, uint32_t frames, int32_t channels)
{
    void *user = nullptr;
    audio_dsp_get_user_data(unit, &user);
    auto *c = static_cast<counting *>(user);
    // fetch_add gives the count before adding, so the wait is tried in the first block alone. A
    // wait for a pass from inside that pass could not be met, so the call has to return an error
    // instead of blocking.
    if (c->blocks.fetch_add(1) == 0) c->inside = audio_system_wait_mixed(c->system, 1000);
    // The input is ignored and silence written, as the unit has to fill its output itself.
    std::fill(out, out + size_t(frames) * size_t(channels), 0.0f);
    return 0;
}

// Waiting for the mixer ends after a pass where a thread mixes on its own
// (the null output) and at once where nothing does (the manual pump).
TEST(AudioSystem, WaitingForTheMixerEndsAfterAPassOrAtOnce)
{
    for (int32_t output : {AUDIO_OUTPUT_NOSOUND, AUDIO_OUTPUT_MANUAL}) {
        SCOPED_TRACE(output);
        // Declared before the system is created and alive until after its release, because the
        // mixer may call count_blocks with its address up to then.
        counting c;
        ASSERT_EQ(audio_system_create(&c.system), AUDIO_OK);
        audio_system_set_output(c.system, output);
        ASSERT_EQ(audio_system_init(c.system, 4, 0), AUDIO_OK);
        audio_dsp *unit = nullptr;
        ASSERT_EQ(audio_dsp_create(c.system, "counter", count_blocks, &c, &unit), AUDIO_OK);
        audio_channel *ch = nullptr;
        ASSERT_EQ(audio_play_dsp(c.system, AUDIO_CHANNEL_FREE, unit, false, &ch), AUDIO_OK);
        // Nothing mixes by itself here, so one block is pumped by hand to let the callback try its
        // wait.
        if (output == AUDIO_OUTPUT_MANUAL) audio_output_pump(c.system, nullptr, 10);
        // Taken before the wait, so that with the null output a block mixed during it can be told
        // from the ones before.
        int before = c.blocks;
        // A limit that only guards against a hang: a pass takes one block's time.
        EXPECT_EQ(audio_system_wait_mixed(c.system, 60000), AUDIO_OK);
        if (output == AUDIO_OUTPUT_NOSOUND)
            EXPECT_GT(c.blocks, before);
        else
            EXPECT_EQ(c.blocks, before);
        // Holds for both outputs, because by now at least one block has been mixed in either case.
        EXPECT_EQ(c.inside, AUDIO_ERR_NOT_READY);
        EXPECT_EQ(audio_system_release(c.system), AUDIO_OK);
        // The limit of 0 plays no part here: the released system is refused before there is any
        // waiting.
        EXPECT_EQ(audio_system_wait_mixed(c.system, 0), AUDIO_ERR_INVALID_HANDLE);
    }
}

// The device opens at the first play (sound or unit), not at initialisation:
// a program that plays nothing opens no device.
TEST(AudioSystem, DeviceOutputWorksOnSdlsDummyDriverFromTheFirstPlay)
{
    // SDL takes its driver from this variable when audio is opened, so it must be set before the
    // first play. The dummy driver needs no sound hardware.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    audio_system_record *s = nullptr;
    ASSERT_EQ(audio_system_create(&s), AUDIO_OK);
    ASSERT_EQ(audio_system_init(s, 16, 0), AUDIO_OK);
    EXPECT_FALSE(audio_system_has_device(s));
    audio_dsp *osc = nullptr;
    ASSERT_EQ(audio_dsp_create_by_type(s, AUDIO_DSP_OSCILLATOR, &osc), AUDIO_OK);
    EXPECT_FALSE(audio_system_has_device(s)); // making a unit plays nothing
    audio_channel *ch = nullptr;
    // A play that starts paused opens the device as well.
    ASSERT_EQ(audio_play_dsp(s, AUDIO_CHANNEL_FREE, osc, true, &ch), AUDIO_OK);
    EXPECT_TRUE(audio_system_has_device(s));
    // A refused play opens nothing either.
    audio_system_record *other = nullptr;
    ASSERT_EQ(audio_system_create(&other), AUDIO_OK);
    ASSERT_EQ(audio_system_init(other, 16, 0), AUDIO_OK);
    audio_dsp *other_osc = nullptr;
    ASSERT_EQ(audio_dsp_create_by_type(other, AUDIO_DSP_OSCILLATOR, &other_osc), AUDIO_OK);
    // 12345 is no valid way of choosing a channel, so the play fails on its arguments, before a
    // device is opened.
    EXPECT_EQ(audio_play_dsp(other, 12345, other_osc, false, nullptr), AUDIO_ERR_INVALID_PARAM);
    EXPECT_FALSE(audio_system_has_device(other));
    EXPECT_EQ(audio_system_release(other), AUDIO_OK);
    EXPECT_EQ(audio_system_release(s), AUDIO_OK);
    // The environment belongs to the whole process, so the setting is taken back for the tests
    // that follow.
    unsetenv("SDL_AUDIODRIVER");
}

} // namespace
