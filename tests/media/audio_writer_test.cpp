// The audio file writers (WAV bytes, Ogg Vorbis decoded back with
// vorbisfile, the choice by extension, bad arguments), sound.save_as through
// them, and the audio_writer class recording a graph through the manual
// output: capture, leading silence, write, empty, failures, destruction.
#include "media/audio_writer.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "host/classes/system_class.h"
#include "host/resource.h"
#include "media/sound.h"
#include "engine/wstring.h"
#include "support/manual_audio.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// Files are read through the runtime's resource lookup, as in the program.
static const bool runtime_hooks_lent =
    (system_install_runtime_hooks(), resource_reader_set(resource_read_named), true);

namespace
{

// The folder is made on the first call and shared by the tests of this process; the static holder
// removes it with its contents at exit. Tests reuse names inside it, so a later write replaces an
// earlier file, as tone.ogg is replaced for each case.
std::string scratch()
{
    static const struct folder {
        std::string path;
        folder()
        {
            // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array
            // and not a pointer to a literal. The result points into that array, so it is copied
            // into path before the constructor returns.
            char pattern[] = "/tmp/audio_writer_test.XXXXXX";
            const char *made = mkdtemp(pattern);
            path = made ? made : "/tmp/audio_writer_test.unmade";
        }
        ~folder() { std::filesystem::remove_all(path); }
    } holder;
    return holder.path;
}

// A file that cannot be opened and an empty file both give an empty vector; a caller that must
// tell them apart checks the size or the path itself.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    // An int, not a char: EOF has to stay distinct from the byte 0xFF, or a binary file would seem
    // to end early.
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
    fclose(f);
    return bytes;
}

// Puts n bytes together with the lowest first: 44 AC 00 00 gives 0xAC44, which is 44100. n may be
// 4 at most, as v holds 32 bits. Nothing is bounds-checked here, so the file's size has to be
// asserted before fields are read.
uint32_t le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
    return v;
}

// ok stays false when the file cannot be opened, with the numbers at zero and the lists empty. A
// stream that breaks off later still has ok set and shows up as too few samples.
struct decoded {
    bool ok = false;
    int channels = 0;
    long rate = 0, nominal = 0;
    std::vector<float> samples; // interleaved
    std::vector<std::string> comments;
};

decoded decode_ogg(const std::string &path)
{
    decoded d;
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0) return d;
    vorbis_info *vi = ov_info(&vf, -1);
    d.channels = vi->channels;
    d.rate = vi->rate;
    d.nominal = vi->bitrate_nominal;
    // The info and the comments belong to vf and go with ov_clear, so what the tests need is
    // copied out before it.
    vorbis_comment *vc = ov_comment(&vf, -1);
    for (int i = 0; i < vc->comments; i++) d.comments.emplace_back(vc->user_comments[i]);
    // Each call gives at most 4096 frames and often fewer, so the loop goes on until 0 (the end)
    // or a negative value (an error). The decoder keeps one array per channel; the samples are
    // interleaved here to line up with the order of the PCM input.
    for (;;) {
        float **pcm = nullptr;
        int section = 0;
        long n = ov_read_float(&vf, &pcm, 4096, &section);
        if (n <= 0) break;
        for (long f = 0; f < n; f++)
            for (int c = 0; c < d.channels; c++) d.samples.push_back(pcm[c][f]);
    }
    ov_clear(&vf);
    d.ok = true;
    return d;
}

// --- File writers ---

TEST(AudioFiles, WavHeaderDescribesTheDataWhichFollowsUnchanged)
{
    // block is channels * bits / 8, and byte_rate is block times the whole part of the rate. Six
    // channels of 24 bits make 18 bytes, and 18 * 48000 is 864000. The rate 8000.9 checks that the
    // fraction is cut off, not rounded up to 8001.
    struct Case {
        int32_t channels, bits;
        float rate;
        uint32_t bytes;
        uint32_t byte_rate, block;
    } cases[] = {
        {2, 16, 44100, 176400, 176400, 4},
        {1, 8, 8000.9f, 801, 8000, 1},
        {6, 24, 48000, 36, 864000, 18},
        {1, 16, 22050, 0, 44100, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> data(c.bytes);
        // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before it
        // repeats, so a lost, added or swapped byte shows up in the final comparison.
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
        std::string path = scratch() + "/header.wav";
        ASSERT_EQ(
            audio_write_file(to_utf16(path).c_str(), c.channels, c.bits, c.rate, data.data(), c.bytes, 0.5f),
            0);
        std::vector<uint8_t> f = read_file(path);
        // The odd length of 801 gets no padding byte: the file is 44 + 801 = 845 bytes. The last
        // case has no data, where an empty vector's data() may be null, and the header alone is
        // still expected.
        ASSERT_EQ(f.size(), 44 + size_t(c.bytes));
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
        // The RIFF size leaves out its own 8 leading bytes, so it is the 44 header bytes less 8,
        // plus the data.
        EXPECT_EQ(le(f, 4, 4), c.bytes + 36);
        EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le(f, 16, 4), 16u);
        EXPECT_EQ(le(f, 20, 2), 1u);
        EXPECT_EQ(le(f, 22, 2), uint32_t(c.channels));
        EXPECT_EQ(le(f, 24, 4), uint32_t(c.rate));
        EXPECT_EQ(le(f, 28, 4), c.byte_rate);
        EXPECT_EQ(le(f, 32, 2), c.block);
        EXPECT_EQ(le(f, 34, 2), uint32_t(c.bits));
        EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "data");
        EXPECT_EQ(le(f, 40, 4), c.bytes);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + 44));
    }
}

TEST(AudioFiles, ExtensionChoosesTheWriterAndBadArgumentsWriteNothing)
{
    std::vector<int16_t> pcm(2000, 1000);
    // A folder with an extension in its name: for dir.wav/inside the choice must look at the last
    // part of the path only, where there is no extension.
    std::filesystem::create_directories(scratch() + "/dir.wav");
    struct Case {
        std::string name;
        int32_t channels, bits;
        int result;
        const char *magic; // first bytes of the file, null: no file
    } cases[] = {
        {"plain.wav", 2, 16, 0, "RIFF"},
        {"SHOUT.WAV", 2, 16, 0, "RIFF"},
        {"mixed.WaV", 1, 16, 0, "RIFF"},
        {"vorbis.ogg", 2, 16, 0, "OggS"},
        {"VORBIS2.OGG", 1, 16, 0, "OggS"},
        {"song.mp3", 2, 16, -1, nullptr},
        {"noextension", 2, 16, -1, nullptr},
        {"archive.wav.bak", 2, 16, -1, nullptr},
        {"dir.wav/inside", 2, 16, -1, nullptr},
        {"nochannels.wav", 0, 16, -1, nullptr},
        {"nobits.wav", 2, 0, -1, nullptr},
        {"oddbits.ogg", 2, 12, -1, nullptr},
        {"missing/folder/x.wav", 2, 16, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = scratch() + "/" + c.name;
        testing::internal::CaptureStderr();
        // The 4000 bytes are the whole of pcm, 2000 samples of two bytes. The log is captured only
        // to keep the expected warnings out of the test output.
        EXPECT_EQ(audio_write_file(to_utf16(path).c_str(), c.channels, c.bits, 44100, pcm.data(), 4000, 0.3f),
                  c.result);
        testing::internal::GetCapturedStderr();
        std::vector<uint8_t> f = read_file(path);
        if (c.magic) {
            ASSERT_GE(f.size(), 4u);
            EXPECT_EQ(std::string(f.begin(), f.begin() + 4), c.magic);
        } else {
            // A refused call must not leave even an empty file behind, so arguments have to be
            // checked before the file is created.
            EXPECT_FALSE(std::filesystem::is_regular_file(path));
        }
    }
    EXPECT_EQ(audio_write_file(nullptr, 2, 16, 44100, pcm.data(), 4000, 0), -1);
    EXPECT_EQ(audio_write_file(to_utf16(scratch() + "/null.wav").c_str(), 2, 16, 44100, nullptr, 4000, 0),
              -1);
}

TEST(AudioFiles, OggVorbisDecodesToTheSameLengthChannelsAndSound)
{
    // None of the frame counts is a multiple of a Vorbis block size, which is a power of two from
    // 64 up. The writer therefore has to mark the true end of the stream, or the decoded length
    // would come out rounded to whole blocks.
    struct Case {
        int32_t channels, bits;
        long rate;
        uint32_t frames;
    } cases[] = {{2, 16, 44100, 44100}, {1, 8, 22050, 5000}, {1, 24, 48000, 3001}, {3, 32, 32000, 4097}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        int32_t sb = c.bits / 8;
        std::vector<uint8_t> data(size_t(c.frames) * size_t(c.channels) * size_t(sb));
        std::vector<float> wanted;
        for (uint32_t f = 0; f < c.frames; f++)
            for (int32_t ch = 0; ch < c.channels; ch++) {
                // A 440 Hz tone at half scale. Adding ch moves each channel's phase by one radian,
                // so channels written in the wrong order would not match.
                double v = 0.5 * std::sin(2 * M_PI * 440 * f / double(c.rate) + ch);
                wanted.push_back(float(v));
                uint8_t *p = data.data() + (size_t(f) * size_t(c.channels) + size_t(ch)) * size_t(sb);
                if (sb == 1) {
                    // 8-bit PCM is unsigned with silence at 128: 0.25 * 127 is 31.75, rounded to
                    // 32 and stored as 160.
                    p[0] = uint8_t(std::lrint(v * 127) + 128);
                } else {
                    // The wider samples are signed, with full scale at 2^(bits - 1): 0.25 in 16
                    // bits is 8192, stored as 00 20. The 64-bit shift leaves room for the 32-bit
                    // case, and the unsigned cast gives the two's complement bytes of negative
                    // values.
                    int64_t s = std::lrint(v * double(int64_t(1) << (c.bits - 1)));
                    for (int32_t i = 0; i < sb; i++) p[i] = uint8_t(uint64_t(s) >> (8 * i));
                }
            }
        std::string path = scratch() + "/tone.ogg";
        testing::internal::CaptureStderr();
        ASSERT_EQ(audio_write_file(to_utf16(path).c_str(), c.channels, c.bits, float(c.rate), data.data(),
                                   uint32_t(data.size()), 0.6f),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "info: Saved to file " + path + "\n");
        decoded d = decode_ogg(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.rate, c.rate);
        // An exact match in samples, so both the channel count and the length in frames have to be
        // right before the sound itself is compared.
        ASSERT_EQ(d.samples.size(), wanted.size());
        double err = 0, power = 0;
        for (size_t i = 0; i < wanted.size(); i++) {
            err += (d.samples[i] - wanted[i]) * (d.samples[i] - wanted[i]);
            power += wanted[i] * wanted[i];
        }
        // Vorbis is lossy, so the energy of the error is compared with that of the tone: below 1
        // percent, or 20 dB down. A tone with its sign turned would score 4.
        EXPECT_LT(err / power, 0.01);
        EXPECT_EQ(d.comments, std::vector<std::string>{"ENCODER=Tesmor 1.0.0.0"});
    }
}

TEST(AudioFiles, OggQualityIsClampedAndFailuresAreLogged)
{
    std::vector<int16_t> pcm(8000, 0);
    // The nominal bit rate in the stream shows which quality the encoder really used, since the
    // quality itself is not read back. The lambda returns a value, so it uses EXPECT: a gtest
    // ASSERT can only stand in a function returning void.
    auto nominal = [&](float quality) {
        std::string path = scratch() + "/q.ogg";
        testing::internal::CaptureStderr();
        EXPECT_EQ(audio_write_ogg(to_utf16(path).c_str(), 1, 16, 44100, pcm.data(), 16000, quality), 0);
        testing::internal::GetCapturedStderr();
        return decode_ogg(path).nominal;
    };
    EXPECT_EQ(nominal(2), nominal(1));
    EXPECT_EQ(nominal(-1), nominal(-0.1f));
    // NaN compares false with every number, so where it ends up depends on how the clamp's tests
    // are written; it is expected at the lower end.
    EXPECT_EQ(nominal(NAN), nominal(-0.1f));
    // Without this line the checks above would also pass if the bit rate were the same for every
    // quality.
    EXPECT_NE(nominal(1), nominal(-0.1f));

    std::u16string missing = to_utf16(scratch() + "/no/such/folder.ogg");
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_write_ogg(missing.c_str(), 1, 16, 44100, pcm.data(), 16000, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warn: Unable to open file " + scratch() + "/no/such/folder.ogg\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_write_ogg(to_utf16(scratch() + "/rate.ogg").c_str(), 1, 16, 0, pcm.data(), 16000, 0), -1);
    // rfind with position 0 tests whether the text begins with the phrase. The number after the
    // minus sign is left open, as it is the encoder's own error code.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("warn: vorbis_encode_init_vbr failed, ret=-", 0),
              0u);
}

// --- The class, and save_as ---

class AudioWriter : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { register_classes_with_manual_audio(); }
    void SetUp() override
    {
        ASSERT_NE(audio_system, nullptr);
        vm_reset();
        // make also puts the object on the made list, so TearDown frees it. The cast depends on
        // the object header lying at the very start of the writer.
        w = reinterpret_cast<audio_writer_object *>(make(AUDIO_WRITER_TYPE_ID));
    }
    void TearDown() override
    {
        // The destruction test sets w to null, so the writer is looked at only if it is still
        // there and live. Its name goes first, while the object holding it still exists.
        if (w && object_is_live(&w->dsp.header)) {
            vm_string_unref(w->filename);
            w->filename = nullptr;
        }
        // The channels are stopped before the objects are freed, so that no channel still plays
        // through a unit whose owner is going away.
        for (audio_channel *c : channels) audio_channel_stop(c);
        for (object_header *o : made) object_free(o);
        object_release_pending();
        // Checked after every test, so a native call that upsets the VM stack fails in the test
        // that made it.
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    audio_writer_object *w = nullptr;
    std::vector<object_header *> made;
    // source detaches its connectors from their channels, so the fixture keeps the channels here
    // and stops them itself.
    std::vector<audio_channel *> channels;

    object_header *make(int32_t type)
    {
        object_header *o = object_create(type);
        EXPECT_NE(o, nullptr);
        made.push_back(o);
        return o;
    }
    // The setter receives only the object and reads the new value from its field, so the field has
    // to be assigned before this call. A property without a setter is left as it is.
    static void run_setter(object_header *o, const char *property)
    {
        property_descriptor *p = find_property(atom_intern_name(property), o->type_id);
        ASSERT_NE(p, nullptr);
        if (p->setter) p->setter(o);
    }
    // Pushes the writer as the receiver, runs the native method and answers what it logged. gtest
    // allows one stderr capture at a time, so neither this nor pump may be called while another
    // capture is open.
    static std::string call(audio_writer_object *x, const char *method)
    {
        testing::internal::CaptureStderr();
        vm_push_object(&x->dsp.header);
        find_method(atom_intern_name(method), AUDIO_WRITER_TYPE_ID)->native();
        return testing::internal::GetCapturedStderr();
    }
    // Drops the reference to the old name before replacing it, then gives the new string the one
    // reference held by the field, which TearDown releases.
    static void set_filename(audio_writer_object *x, const std::string &name)
    {
        vm_string_unref(x->filename);
        x->filename = wstring_from_utf8(name.c_str());
        x->filename->refcount = 1;
    }
    // Nothing plays on its own in these tests: audio moves only when frames are pulled here, so
    // the amount captured is exact. The buffer holds two floats per frame.
    static std::string pump(uint32_t frames, std::vector<float> *out = nullptr)
    {
        std::vector<float> mixed(size_t(frames) * 2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(audio_output_pump(audio_system, mixed.data(), frames), AUDIO_OK);
        if (out) *out = mixed;
        return testing::internal::GetCapturedStderr();
    }
    // length counts bytes, so half of it is the number of samples: 2400 bytes are 1200 samples, or
    // 600 stereo frames. This is a copy, which stays valid after a write has emptied the capture.
    static std::vector<int16_t> captured(audio_writer_object *x)
    {
        const auto *p = reinterpret_cast<const int16_t *>(x->capture->data);
        return std::vector<int16_t>(p, p + x->capture->length / 2);
    }
    // A source whose samples the test chooses: a custom unit played on a
    // channel and detached, behind a connector of its own.
    audio_connector_object *source(audio_dsp_read_fn fill, void *user)
    {
        audio_connector_object *c = audio_connector_make(nullptr);
        made.push_back(&c->header);
        audio_dsp *unit = nullptr;
        EXPECT_EQ(audio_dsp_create(audio_system, "source", fill, user, &unit), AUDIO_OK);
        EXPECT_EQ(audio_play_dsp(audio_system, AUDIO_CHANNEL_FREE, unit, true, &c->channel), AUDIO_OK);
        audio_connector_detach(c);
        channels.push_back(c->channel);
        return c;
    }
    // The writer's chain into the mix through the source channel's head, as
    // an audio output object joins it.
    void record_from(audio_connector_object *c)
    {
        w->dsp.audio_in = c;
        run_setter(&w->dsp.header, "audio_in");
        audio_dsp *head = nullptr;
        audio_channel_get_dsp_head(c->channel, &head);
        // The head takes its input from the writer's last unit, so sound runs from the source
        // through the writer to the head, and from there to the mixer.
        audio_dsp_add_input(head, w->dsp.audio_out->output_unit);
        audio_dsp *h = nullptr, *o = nullptr, *mixer = nullptr;
        // The mixer is found by walking down from the system's head: its first input is o, and the
        // first input of o is the unit the channel head is joined to.
        audio_system_get_dsp_head(audio_system, &h);
        audio_dsp_get_input(h, 0, &o);
        audio_dsp_get_input(o, 0, &mixer);
        audio_dsp_add_input(mixer, head);
        // The pause is lifted only when the whole chain stands, so the writer captures the source
        // from its frame 0 and the tests can count on frame numbers.
        audio_channel_set_paused(c->channel, false);
    }
};

// Frames 0..silent-1 are 0, then the left side ramps and the right is -0.5.
struct ramp {
    // at runs on over all calls, so the signal continues across blocks and across pumps instead of
    // starting again.
    uint32_t silent = 0, at = 0;
    float scale = 1;
};

// With scale 1, frame 110 gives 10 / 100 = 0.1 on the left and -0.5 on the right. The left is 0 at
// each multiple of 100, so there the right side alone tells sound from silence.
int32_t ramp_fill(audio_dsp *unit, const float *, float *out, uint32_t frames, int32_t)
{
    void *user = nullptr;
    audio_dsp_get_user_data(unit, &user);
    auto *r = static_cast<ramp *>(user);
    for (uint32_t i = 0; i < frames; i++, r->at++) {
        bool on = r->at >= r->silent;
        out[2 * i] = on ? r->scale * float(r->at % 100) / 100 : 0;
        out[2 * i + 1] = on ? -0.5f * r->scale : 0;
    }
    return 0;
}

TEST_F(AudioWriter, CapturePassesTheAudioOnAndKeepsInt16Copies)
{
    EXPECT_EQ(w->capture->capacity >= AUDIO_WRITER_RESERVE_BYTES, true);
    // The writer is a chain of a single unit, which is both its entry and its exit.
    EXPECT_EQ(w->dsp.audio_out->input_unit, w->unit);
    EXPECT_EQ(w->dsp.audio_out->output_unit, w->unit);
    ramp r;
    r.scale = 2; // beyond full scale: clipped, not wrapped
    audio_connector_object *src = source(ramp_fill, &r);
    record_from(src);
    EXPECT_EQ(w->dsp.audio_out->channel, src->channel);
    std::vector<float> out;
    std::string log = pump(600, &out);
    // The 600 frames arrive as blocks of 512 and 88. A captured frame takes 4 bytes, so the logged
    // size is 2048 after the first and 2048 + 352 = 2400 after the second.
    EXPECT_EQ(log, "_wave_writer_dsp_read_callback (length=512) size=2048\n"
                   "_wave_writer_dsp_read_callback (length=88) size=2400\n");
    EXPECT_FLOAT_EQ(out[2 * 10], 0.2f);
    EXPECT_FLOAT_EQ(out[2 * 10 + 1], -1.0f);
    EXPECT_FLOAT_EQ(out[2 * 80], 1.6f); // the output is the input unchanged
    std::vector<int16_t> pcm = captured(w);
    ASSERT_EQ(pcm.size(), 1200u);
    // Conversion multiplies by 32767 and drops the fraction: 0.2 gives 6553. Frame 80 on the left
    // is 2 * 0.8 = 1.6, which is held at 32767 in the copy while the output above keeps 1.6.
    EXPECT_EQ(pcm[2 * 10], int16_t(0.2f * 32767));
    EXPECT_EQ(pcm[2 * 10 + 1], -32767);
    EXPECT_EQ(pcm[2 * 80], 32767);
    EXPECT_EQ(pcm[2 * 30], int16_t(0.6f * 32767));
}

TEST_F(AudioWriter, WriteSkipsLeadingSilenceAndEmptiesTheCapture)
{
    ramp r;
    r.silent = 100;
    audio_connector_object *src = source(ramp_fill, &r);
    record_from(src);
    pump(300);
    // Copied before the write, which empties the capture.
    std::vector<int16_t> pcm = captured(w);
    std::string path = scratch() + "/recorded.wav";
    set_filename(w, path);
    EXPECT_EQ(call(w, "write"), "_audio_writer_write_method\nPausing sound\ndone\n");
    bool paused = false;
    audio_channel_get_paused(src->channel, &paused);
    EXPECT_TRUE(paused);
    EXPECT_EQ(w->capture->length, 0);
    std::vector<uint8_t> f = read_file(path);
    // Of the 300 frames captured the first 100 are silent, which leaves 200 frames of 4 bytes.
    ASSERT_EQ(f.size(), 44u + 200 * 4);
    EXPECT_EQ(le(f, 22, 2), 2u);
    EXPECT_EQ(le(f, 24, 4), 44100u);
    EXPECT_EQ(le(f, 34, 2), 16u);
    EXPECT_EQ(le(f, 40, 4), 800u);
    // The first frame kept is the first with a non-zero sample: the right side of frame 100.
    EXPECT_EQ(std::memcmp(f.data() + 44, pcm.data() + 200, 800), 0);
    // Byte 46 is the second sample in the file, the right side of its first frame: -0.5 * 32767 is
    // -16383.5, cut to -16383.
    EXPECT_EQ(int16_t(le(f, 46, 2)), -16383);

    // Ogg Vorbis the same way.
    audio_channel_set_paused(src->channel, false);
    // The write paused the source, hence the restart above. The ramp is past its silence by now,
    // so all 1000 frames are kept and decode to 2000 samples.
    pump(1000);
    set_filename(w, scratch() + "/recorded.ogg");
    w->quality = 0.2f;
    EXPECT_EQ(call(w, "write"), "_audio_writer_write_method\nPausing sound\ninfo: Saved to file " +
                                    scratch() + "/recorded.ogg\ndone\n");
    decoded d = decode_ogg(scratch() + "/recorded.ogg");
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.samples.size(), 2000u);
}

TEST_F(AudioWriter, WriteAndEmptyNeedAnInputAndAFailedWriteEndsTheRecordingToo)
{
    ramp r;
    r.silent = 0;
    // Without an input both methods log their own name and stop there; no "Pausing sound" follows.
    EXPECT_EQ(call(w, "write"), "_audio_writer_write_method\n");
    EXPECT_EQ(call(w, "empty"), "_audio_writer_empty_method\n");
    audio_connector_object *src = source(ramp_fill, &r);
    record_from(src);
    pump(100);
    EXPECT_EQ(w->capture->length, 400);
    // No file name: nothing happens, the capture stays.
    EXPECT_EQ(call(w, "write"), "_audio_writer_write_method\n");
    EXPECT_EQ(w->capture->length, 400);
    // A refused extension or a file that cannot be made: nothing is written,
    // one line says why, the capture is emptied all the same and "done" is
    // logged.
    const std::string mp3 = scratch() + "/take.mp3", missing = scratch() + "/no/such/folder.wav";
    struct Case {
        std::string name, log;
    } cases[] = {
        {mp3, "warn: Unable to write file " + mp3 + ": only .wav and .ogg recordings can be written\n"},
        {missing, "err: Unable to write \"" + missing + "\": No such file or directory.\n"},
    };
    for (const Case &c : cases) {
        set_filename(w, c.name);
        // The order of the lines matters: the source is paused before the file is tried, so a
        // failed write leaves it paused too and the loop has to start it again below.
        EXPECT_EQ(call(w, "write"), "_audio_writer_write_method\nPausing sound\n" + c.log + "done\n");
        EXPECT_EQ(w->capture->length, 0);
        EXPECT_FALSE(std::filesystem::exists(c.name));
        audio_channel_set_paused(src->channel, false);
        pump(10);
        EXPECT_EQ(w->capture->length, 40) << "recording goes on afresh";
    }
    EXPECT_EQ(call(w, "empty"), "_audio_writer_empty_method\n");
    EXPECT_EQ(w->capture->length, 0);
}

TEST_F(AudioWriter, DestroyedWriterStopsCapturingAndCopiesRecordOnTheirOwn)
{
    ramp r;
    audio_connector_object *src = source(ramp_fill, &r);
    record_from(src);
    auto *copy = reinterpret_cast<audio_writer_object *>(object_clone_tree(&w->dsp.header, false));
    ASSERT_NE(copy, nullptr);
    made.push_back(&copy->dsp.header);
    EXPECT_NE(copy->unit, w->unit);
    EXPECT_NE(copy->capture, w->capture);
    EXPECT_EQ(copy->dsp.audio_out->output_unit, copy->unit);
    // The copy's new unit is joined to the source as well, so it does not depend on the original's
    // connection.
    int32_t n = 0;
    audio_dsp_get_num_inputs(copy->unit, &n);
    EXPECT_EQ(n, 1);
    // The handle is kept past the object's end to check that it is refused as invalid afterwards.
    audio_dsp *unit = w->unit;
    object_free(&w->dsp.header);
    w = nullptr;
    std::vector<float> out;
    // The writer's unit went with it: nothing is captured or mixed through it.
    EXPECT_EQ(pump(64, &out), "");
    // The ramp has no silence here, so frame 5 would be -0.5 on the right if sound still got
    // through.
    EXPECT_FLOAT_EQ(out[2 * 5 + 1], 0.0f);
    void *user = &r;
    EXPECT_EQ(audio_dsp_get_user_data(unit, &user), AUDIO_ERR_INVALID_HANDLE);
}

TEST_F(AudioWriter, SoundSaveAsWritesTheDecodedSamples)
{
    // 600 samples are 300 stereo frames, or 1200 bytes. The values rise from -15000 to 14950, so
    // no two are alike.
    std::vector<int16_t> pcm(600);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t(i * 50 - 15000);
    std::string original = scratch() + "/original.wav";
    ASSERT_EQ(audio_write_wav(to_utf16(original).c_str(), 2, 16, 22050, pcm.data(), 1200), 0);
    auto *s = reinterpret_cast<sound_object *>(make(SOUND_TYPE_ID));
    s->filename = wstring_from_utf8(original.c_str());
    s->filename->refcount = 1;
    run_setter(&s->header, "filename");
    ASSERT_NE(s->sound, nullptr);
    struct Case {
        const char *name;
        bool written;
    } cases[] = {{"copy.wav", true}, {"copy.ogg", true}, {"copy.aiff", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = scratch() + "/" + c.name;
        wstring *name = wstring_from_utf8(path.c_str());
        name->refcount = 1;
        // The receiver goes on the stack first, then the arguments in order: the file name and the
        // quality.
        vm_push_object(&s->header);
        vm_push_string(name);
        vm_push_real32(0.5f);
        testing::internal::CaptureStderr();
        find_method(atom_intern_name("save_as"), SOUND_TYPE_ID)->native();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::filesystem::exists(path), c.written);
    }
    // Whole files are compared, so the channels, bits and rate in the header have to survive
    // loading and saving along with the samples.
    EXPECT_EQ(read_file(scratch() + "/copy.wav"), read_file(original));
    decoded d = decode_ogg(scratch() + "/copy.ogg");
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.rate, 22050);
    EXPECT_EQ(d.samples.size(), 600u);
    vm_string_unref(s->filename);
    s->filename = nullptr;
    run_setter(&s->header, "filename");
}

} // namespace
