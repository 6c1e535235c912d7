// audio_reader and audio_2d: a WAV file streamed through the graph into the
// engine's WAV-file output, volume and the pan law, being heard only once
// joined, seeking and lengths, files from the resource reader, and what
// goes when the objects go.
#include "media/audio_2d.h"
#include "media/audio_resource.h"

#include "engine/library/resource_reader.h"
#include "media/graph_fixture.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The tests write a two-second stereo WAV once for the suite, stream it through audio_reader and
// audio_2d objects and compare the mixed samples with the frames the file was made from. reader()
// and output() build the two ends of a chain by writing properties, and pump() then pulls frames
// through it. Objects are collected in made, so one that is freed early has to leave that list as
// well. The first test also swaps the global audio_system, which ties the order in which objects,
// system and global are put away.
constexpr int32_t RATE = 44100;
constexpr int32_t FRAMES = 2 * RATE; // two seconds

// Distinct left and right ramps, so a swapped, shifted or scaled copy differs.
std::vector<int16_t> source_frames()
{
    std::vector<int16_t> pcm(size_t(FRAMES) * 2);
    for (int32_t i = 0; i < FRAMES; i++) {
        // The left side runs from -10000 to 9999 and then falls back: frame 540 holds 19980 -
        // 10000 = 9980, frame 541 holds 17 - 10000 = -9983.
        pcm[size_t(i) * 2] = int16_t((i * 37) % 20000 - 10000);
        // The right side falls from 6000 to -5999 and starts again: frame 1090 holds 6000 - 11990
        // = -5990, frame 1091 holds 5999.
        pcm[size_t(i) * 2 + 1] = int16_t(6000 - (i * 11) % 12000);
    }
    return pcm;
}

// ASSERT_NE returns from the enclosing function and so needs one returning void. A failure here
// leaves this helper but not its caller, which goes on without a file.
void write_wav(const std::string &path, const std::vector<int16_t> &pcm)
{
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // libsndfile counts frames here, not samples, hence the size halved for two channels.
    sf_writef_short(f, pcm.data(), sf_count_t(pcm.size() / 2));
    sf_close(f);
}

// Reports a file that does not open with EXPECT_NE, as ASSERT_NE cannot be used where a value is
// returned. The caller then gets an empty vector, which its size check catches.
std::vector<int16_t> read_wav(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    if (!f) return {};
    std::vector<int16_t> pcm(size_t(info.frames) * size_t(info.channels));
    sf_readf_short(f, pcm.data(), info.frames);
    sf_close(f);
    return pcm;
}

// A file that cannot be opened gives an empty vector, the same answer as an empty file.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    // c is an int so that EOF stays distinct from a byte of 0xFF.
    for (int c; (c = fgetc(f)) != EOF;) out.push_back(uint8_t(c));
    fclose(f);
    return out;
}

class AudioEnds : public GraphFixture
{
  protected:
    static std::string folder, wav;
    static std::vector<int16_t> pcm;

    static void SetUpTestSuite()
    {
        // This static method hides the base class's one of the same name, so the base set-up has
        // to be called by hand, and before the rest.
        GraphFixture::SetUpTestSuite();
        // mkdtemp writes the final name over the X's, so the pattern must be a writable array and
        // not a literal.
        char pattern[] = "/tmp/audio_2d_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        wav = folder + "/ramps.wav";
        pcm = source_frames();
        write_wav(wav, pcm);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder); }

    object_header *reader(const std::string &file)
    {
        object_header *r = make("audio_reader");
        wstring *name = wstring_from_utf8(file.c_str());
        // The string gets its count of one by hand before the property's setter sees it.
        name->refcount = 1;
        set(r, "filename", name);
        return r;
    }
    // Volume and pan are written before audio_in, so they are stored first and take effect at the
    // join. With a null source the object stays unjoined.
    object_header *output(object_header *source, float volume = 1, float pan = 0)
    {
        object_header *a = make("audio_2d");
        set(a, "volume", volume);
        set(a, "pan", pan);
        if (source) set(a, "audio_in", out_of(source));
        return a;
    }
    // Calls a method that leaves one real on the VM stack and pops it. Using it on a method
    // without a result would pop something else.
    static float real_method(object_header *o, const char *method)
    {
        call(o, method);
        return vm_pop_real32();
    }
    // Frees an object in the middle of a test. It must still be in made, and is taken out first so
    // that no later pass over made frees it again.
    void release(object_header *o)
    {
        made.erase(std::find(made.begin(), made.end(), o));
        object_free(o);
    }
    // Sums the squares of one side of interleaved stereo, side 0 being left and 1 right. The sum
    // is 0 exactly when that side is silent throughout.
    static double energy(const std::vector<float> &out, int side)
    {
        double e = 0;
        for (size_t i = size_t(side); i < out.size(); i += 2) e += double(out[i]) * out[i];
        return e;
    }
};

std::string AudioEnds::folder, AudioEnds::wav;
std::vector<int16_t> AudioEnds::pcm;

// The mix goes to a WAV file: a system of that output stands in for the
// runtime's while the rows run, each row its own file.
TEST_F(AudioEnds, StreamedFileReachesTheWavOutputScaledByVolumeAndPan)
{
    struct row {
        float volume, pan;
        // The pan takes level from the side it moves away from and leaves the other whole, then
        // the volume scales both: pan 0.25 gives 0.75 and 1, while volume 0.8 with pan 1 gives 0
        // and 0.8.
        float left, right; // gains the pan law gives each side
    } rows[] = {
        {1, 0, 1, 1}, {0.5f, 0, 0.5f, 0.5f}, {1, -0.5f, 1, 0.5f}, {1, 0.25f, 0.75f, 1}, {0.8f, 1, 0, 0.8f},
    };
    audio_system_record *runtime = audio_system;
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "volume " << r.volume << " pan " << r.pan);
        std::string out_path = folder + "/out" + std::to_string(n++) + ".wav";
        audio_system_record *file_output = nullptr;
        ASSERT_EQ(audio_system_create(&file_output), AUDIO_OK);
        audio_system_set_output(file_output, AUDIO_OUTPUT_WAV_FILE);
        audio_system_set_output_file(file_output, out_path.c_str());
        ASSERT_EQ(audio_system_init(file_output, 16, 0), AUDIO_OK);
        // The swap comes after the checks on creating and initialising the new system, so a
        // failure there returns with the runtime's system still in place. The objects made below
        // must find the new one.
        audio_system = file_output;

        object_header *source = reader(wav);
        output(source, r.volume, r.pan);
        call(source, "start");
        const uint32_t frames = 3000;
        pump(frames);
        // Newest first, so the audio_2d goes before the reader it listens to. Both must go while
        // their system still exists, and made is emptied so that they are not freed twice.
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
        audio_system_release(file_output);
        audio_system = runtime;

        std::vector<int16_t> written = read_wav(out_path);
        ASSERT_EQ(written.size(), size_t(frames) * 2);
        int worst = 0;
        for (size_t i = 0; i < written.size(); i++) {
            // Even samples are left and odd ones right, in the file as in pcm.
            double expect = double(pcm[i]) * (i % 2 ? r.right : r.left);
            worst = std::max(worst, int(std::fabs(double(written[i]) - expect) + 0.5));
        }
        // At full volume and centre the samples must come through unchanged. A scaled row may be
        // one step off through rounding.
        EXPECT_LE(worst, r.volume == 1 && r.pan == 0 ? 0 : 1);
    }
}

TEST_F(AudioEnds, HeardOnlyOnceJoinedAndStoredSettingsApplyThen)
{
    object_header *source = reader(wav);
    call(source, "start");
    std::vector<float> out = pump(1024);
    EXPECT_EQ(energy(out, 0) + energy(out, 1), 0.0); // no audio_2d yet: silent
    object_header *a = output(nullptr, 0.5f, -1);
    // The handle is kept by itself because it is tried again at the end, when the objects are
    // gone.
    audio_channel *channel = out_of(source)->channel;
    float volume = -1;
    audio_channel_get_volume(channel, &volume);
    EXPECT_FLOAT_EQ(volume, 1); // stored only, nothing to apply it to
    set(a, "audio_in", out_of(source));
    audio_channel_get_volume(channel, &volume);
    EXPECT_FLOAT_EQ(volume, 0.5f);
    out = pump(1024);
    EXPECT_GT(energy(out, 0), 0.0);
    EXPECT_EQ(energy(out, 1), 0.0); // pan -1: left only
    // The same chain set again is not mixed twice.
    std::vector<float> before = pump(512);
    call(source, "stop");
    // The play has gone through 1024 + 512 frames, so it is put back to where before began.
    // 1024000 / 44100 gives 23 ms, a few frames short of 1024, hence the tolerance of a tenth. A
    // chain mixed twice would show four times the energy.
    audio_channel_set_position(channel, 1024 * 1000 / RATE);
    set(a, "audio_in", out_of(source));
    call(source, "start");
    std::vector<float> again = pump(512);
    EXPECT_NEAR(energy(again, 0), energy(before, 0), energy(before, 0) * 0.1);
    // Gone with the audio_2d: silent again; gone with the reader: its play ended.
    release(a);
    out = pump(512);
    EXPECT_EQ(energy(out, 0), 0.0);
    release(source);
    bool paused = false;
    EXPECT_EQ(audio_channel_get_paused(channel, &paused), AUDIO_ERR_INVALID_HANDLE);
}

TEST_F(AudioEnds, LengthTellAndSeek)
{
    object_header *empty = make("audio_reader");
    EXPECT_EQ(real_method(empty, "length"), 0.0f);
    EXPECT_EQ(real_method(empty, "tell"), 0.0f);
    // seek takes a value, so the call is made by hand with the object pushed before its argument.
    // On a reader without a file it has nothing to move and must return quietly.
    vm_push_object(empty);
    vm_push_real32(100);
    find_method(atom_intern_name("seek"), AUDIO_READER_TYPE_ID)->native();

    object_header *missing = reader(folder + "/none.wav");
    EXPECT_EQ(out_of(missing)->sound, nullptr);
    EXPECT_EQ(out_of(missing)->channel, nullptr);
    EXPECT_EQ(real_method(missing, "length"), 0.0f);

    object_header *source = reader(wav);
    output(source);
    EXPECT_EQ(real_method(source, "length"), 2000.0f);
    // 250.7 is cut to 250, and the two values after it are ignored, so tell still answers 250 for
    // them.
    for (float ms : {1500.0f, 250.7f, -3.0f, NAN}) {
        vm_push_object(source);
        vm_push_real32(ms);
        find_method(atom_intern_name("seek"), AUDIO_READER_TYPE_ID)->native();
        // NAN fails the comparison as -3 does, so both expect the place left by the row before.
        float expect = ms >= 0 ? std::trunc(ms) : 250;
        EXPECT_NEAR(real_method(source, "tell"), expect, 1) << ms;
    }
    // After a seek the stream decodes on from there.
    call(source, "start");
    std::vector<float> out = pump(64);
    // 250 ms is exactly 11025 frames, and the 999 added for rounding up changes nothing here.
    const size_t first = size_t((250 * RATE + 999) / 1000); // the frame a position rounds up to
    EXPECT_NEAR(out[0] * 32768, pcm[first * 2], 1.5);
    EXPECT_NEAR(out[1] * 32768, pcm[first * 2 + 1], 1.5);
}

bool archive_only(const char16_t *name, byte_buffer *out, int64_t *)
{
    if (std::u16string(name) != u"inside/the/archive.wav") return false;
    // A plain function carries no state of its own, so the path comes through an environment
    // variable, which must be set before the first lookup.
    const std::vector<uint8_t> bytes = file_bytes(std::string(getenv("AUDIO_2D_TEST_WAV")));
    return buffer_set_bytes(out, bytes.data(), int32_t(bytes.size()));
}

TEST_F(AudioEnds, FilesComeThroughTheResourceReader)
{
    setenv("AUDIO_2D_TEST_WAV", wav.c_str(), 1);
    // Both readers are made while archive_only is installed, and the earlier one is put back
    // before the checks so that a failure cannot leave it behind.
    const resource_reader prior = resource_reader_set(archive_only);
    object_header *inside = reader("inside/the/archive.wav");
    object_header *raw_path = reader(wav); // the reader does not know it
    resource_reader_set(prior);
    EXPECT_NE(out_of(inside)->sound, nullptr);
    // The path exists on disk, yet an installed resource reader that refuses it leaves the object
    // without a sound: there is no second try at the file system.
    EXPECT_EQ(out_of(raw_path)->sound, nullptr);
    output(inside);
    call(inside, "start");
    std::vector<float> out = pump(16);
    // out[2] is the left sample of the second frame, 37 - 10000 = -9963 in the source.
    EXPECT_NEAR(out[2] * 32768, pcm[2], 0.5);
}

TEST_F(AudioEnds, ChainsThatWouldLoopAreRefused)
{
    object_header *source = reader(wav);
    object_header *a = make("dsp_echo");
    object_header *b = make("dsp_lowpass");
    set(a, "audio_in", out_of(source));
    set(b, "audio_in", out_of(a));
    set(a, "audio_in", out_of(b)); // a would feed itself through b
    audio_dsp *a_unit = out_of(a)->input_unit, *b_unit = out_of(b)->input_unit;
    int32_t n = -1;
    audio_dsp_get_num_inputs(a_unit, &n);
    EXPECT_EQ(n, 0); // the old input was dropped, the loop not made
    audio_dsp *in = nullptr;
    // The refusal leaves the rest of the chain alone: b still takes a.
    audio_dsp_get_input(b_unit, 0, &in);
    EXPECT_EQ(in, a_unit);
    output(b);
    call(source, "start");
    pump(1024); // ends: no loop to follow
}

} // namespace
