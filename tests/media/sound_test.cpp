// The sound class on the engine's manual output: opening files through the
// filename setter, playing with the object's volume, pan, tempo, priority,
// looping and delay, the channel methods, copying decoded samples through
// save_as, and copies and destruction of playing objects.
#include "media/sound.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "formats/archive.h"
#include "host/resource.h"
#include "host/startup.h"
#include "media/audio_resource.h"
#include "support/manual_audio.h"
#include "support/test_files.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// A 16-bit WAV of `frames` frames, each holding `value` on every channel.
std::string make_wav(const std::string &name, uint16_t channels, uint32_t rate, uint32_t frames,
                     int16_t value)
{
    // Removed when the program ends.
    static const struct scratch {
        std::string path;
        // One folder serves the whole program, made on the first call to make_wav, so two tests
        // that use the same file name would write to the same path.
        scratch()
        {
            // mkdtemp writes the chosen letters over the X's, so the pattern must be a writable
            // array and not a pointer to a literal.
            char pattern[] = "/tmp/sound_test.XXXXXX";
            const char *made = mkdtemp(pattern);
            path = made ? made : "/tmp/sound_test.unmade";
        }
        ~scratch() { std::filesystem::remove_all(path); }
    } folder_holder;
    // Widening to size_t before the multiplication keeps a large frame count from overflowing 32
    // bits. Since the samples are all equal, neither channel order nor resampling changes the
    // level a test expects.
    return wav_file_write(folder_holder.path + "/" + name, channels, 16, int(rate),
                          std::vector<int32_t>(size_t(frames) * channels, value));
}

// What one or more calls of capture_write were given. quality starts at -5, outside the 0 to 1
// range that save_as passes on, so a writer that was never called cannot look like a match.
struct saved_file {
    int calls = 0;
    std::u16string name;
    int32_t channels = 0, bits = 0;
    float rate = 0, quality = -5;
    std::vector<int16_t> samples;
};
// Where capture_write records. It must point at a live saved_file for as long as capture_write is
// installed as the writer, because the function does not test it for null.
saved_file *saved;

// Stands in for the real file writer: it records its arguments, returns 0 and touches no disk.
// calls adds up over several calls, while the other fields keep only the latest one.
int capture_write(const char16_t *name, int32_t channels, int32_t bits, float rate, const void *data,
                  uint32_t bytes, float quality)
{
    saved->calls++;
    saved->name = name;
    saved->channels = channels;
    saved->bits = bits;
    saved->rate = rate;
    saved->quality = quality;
    const auto *p = static_cast<const int16_t *>(data);
    // bytes counts bytes and the samples are 16-bit, hence the halving: 300 stereo frames arrive
    // as 1200 bytes and become 600 samples. They are copied so the test can look at them after the
    // call returns.
    saved->samples.assign(p, p + bytes / 2);
    return 0;
}

class Sound : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { register_classes_with_manual_audio(); }
    void SetUp() override
    {
        ASSERT_NE(audio_system, nullptr);
        vm_reset();
        s = make();
    }
    // s is null when SetUp stopped at its assertion. The play is stopped first, then the file is
    // let go through the setter, and only then is the object freed, so no sound of this test is
    // left in the mix for the next one.
    void TearDown() override
    {
        if (s) {
            if (s->channel) audio_channel_stop(s->channel);
            set_filename(s, nullptr);
            object_free(&s->header);
        }
        // Catches a native method that upset the VM stack during the test, even if the test's own
        // expectations passed.
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    sound_object *s = nullptr;

    // Uses EXPECT because gtest's ASSERT macros return without a value and so work only in void
    // functions. The cast relies on the header being the first member of sound_object.
    static sound_object *make()
    {
        object_header *o = object_create(SOUND_TYPE_ID);
        EXPECT_NE(o, nullptr);
        return reinterpret_cast<sound_object *>(o);
    }
    // Runs only the reaction to an assignment: the field must already hold the new value when this
    // is called. A property without a setter is accepted and nothing happens.
    static void run_setter(sound_object *x, const char *property)
    {
        property_descriptor *p = find_property(atom_intern_name(property), SOUND_TYPE_ID);
        ASSERT_NE(p, nullptr) << property;
        if (p->setter) p->setter(&x->header);
    }
    // Does what an assignment in a program would: drops the object's reference to the old name,
    // stores a new string holding one reference for the object, then runs the setter. A null path
    // leaves the field null, whereas "" stores an empty string, and the setter runs in both cases.
    static void set_filename(sound_object *x, const char *path)
    {
        vm_string_unref(x->filename);
        x->filename = nullptr;
        if (path) {
            x->filename = wstring_from_utf8(path);
            x->filename->refcount = 1;
        }
        run_setter(x, "filename");
    }
    // T is deduced from the field and from the value, and the two must agree exactly. That is why
    // callers write 1.0f for a float field and uint8_t(1) for looping. The property name must
    // belong to the same field, as nothing here checks that.
    template <typename T>
    static void set(sound_object *x, T sound_object::*field, T value, const char *property)
    {
        x->*field = value;
        run_setter(x, property);
    }
    // Native methods take no C++ arguments: the object they work on is pushed on the VM stack. A
    // result stays there, so a method that answers a value must go through call_real, which pops
    // it.
    static void call(sound_object *x, const char *method)
    {
        method_descriptor *m = find_method(atom_intern_name(method), SOUND_TYPE_ID);
        ASSERT_NE(m, nullptr) << method;
        vm_push_object(&x->header);
        m->native();
    }
    static float call_real(sound_object *x, const char *method)
    {
        call(x, method);
        return vm_pop_real32();
    }
    // The object goes on the stack before the argument, the same order save_as needs below.
    static void seek(sound_object *x, float ms)
    {
        vm_push_object(&x->header);
        vm_push_real32(ms);
        find_method(atom_intern_name("seek"), SOUND_TYPE_ID)->native();
    }
    // Asking for frames is what moves playback on. The result is interleaved stereo: frame n has
    // its left sample at 2n and its right at 2n + 1, so index 10 is the left of frame 5 and 11 its
    // right.
    static std::vector<float> pump(uint32_t frames)
    {
        std::vector<float> out(size_t(frames) * 2);
        EXPECT_EQ(audio_output_pump(audio_system, out.data(), frames), AUDIO_OK);
        return out;
    }
    static int32_t channel_priority(audio_channel *c)
    {
        // Starts at -1, which no clamped priority can be, so a failed query shows up in the
        // comparison.
        int32_t p = -1;
        audio_channel_get_priority(c, &p);
        return p;
    }
};

TEST_F(Sound, ClassLayoutAndDefaults)
{
    class_record *c = find_class(SOUND_TYPE_ID);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, find_class(TYPE_OBJECT));
    std::vector<std::string> names;
    // The list is walked from its head and each name is put in front of the earlier ones, so the
    // expected order is the reverse of the links: "delay" is met first and ends up last.
    for (property_descriptor *p = c->properties; p; p = p->next)
        names.insert(names.begin(), wstring_to_utf8(atom_text(p->name)));
    EXPECT_EQ(names, (std::vector<std::string>{"bpm", "channels", "filename", "looping", "pan", "pitch",
                                               "priority", "tempo", "volume", "delay"}));
    EXPECT_EQ(s->priority, 0.5f);
    EXPECT_EQ(s->tempo, 1.0f);
    EXPECT_EQ(s->pitch, 1.0f);
    EXPECT_EQ(s->volume, 1.0f);
    EXPECT_EQ(s->pan, 0.0f);
    EXPECT_EQ(s->delay, 0u);
    EXPECT_EQ(s->sound, nullptr);
}

TEST_F(Sound, WithoutAFileEveryMethodAnswersZeroOrDoesNothing)
{
    // Three ways to have no sound: no name at all, an empty name, and a name that cannot be
    // opened.
    for (const char *name : {static_cast<const char *>(nullptr), "", "/nonexistent/file.wav"}) {
        set_filename(s, name);
        EXPECT_EQ(s->sound, nullptr);
        EXPECT_EQ(call_real(s, "length"), 0.0f);
        EXPECT_EQ(call_real(s, "tell"), 0.0f);
        for (const char *m : {"play", "pause", "unpause", "stop"}) call(s, m);
        seek(s, 100);
        EXPECT_EQ(s->channel, nullptr);
    }
}

TEST_F(Sound, PlayMixesWithTheObjectsVolumeAndPan)
{
    // 44100 frames at 44100 Hz last 1000 ms, and 16384 / 32768 gives a level of 0.5.
    set_filename(s, make_wav("half.wav", 1, 44100, 44100, 16384).c_str());
    ASSERT_NE(s->sound, nullptr);
    EXPECT_EQ(call_real(s, "length"), 1000.0f);
    // Written straight to the fields without running the setters, so the play itself has to read
    // them from the object.
    s->volume = 0.5f;
    s->pan = 1;
    call(s, "play");
    ASSERT_NE(s->channel, nullptr);
    std::vector<float> out = pump(100);
    // Pan 1 puts everything on the right: the left is silent and the right holds 0.5 times the
    // volume 0.5, or 0.25.
    EXPECT_FLOAT_EQ(out[10], 0.0f);
    EXPECT_FLOAT_EQ(out[11], 0.25f);
    // The setters act on the playing channel at once.
    set(s, &sound_object::volume, 1.0f, "volume");
    set(s, &sound_object::pan, -1.0f, "pan");
    out = pump(10);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    call(s, "pause");
    EXPECT_EQ(pump(10)[0], 0.0f);
    call(s, "unpause");
    EXPECT_FLOAT_EQ(pump(10)[0], 0.5f);
    // stop clears the object's channel, so the handle is kept here to show that the engine no
    // longer accepts it.
    audio_channel *c = s->channel;
    call(s, "stop");
    EXPECT_EQ(s->channel, nullptr);
    EXPECT_EQ(audio_channel_set_paused(c, false), AUDIO_ERR_INVALID_HANDLE);
    EXPECT_EQ(pump(10)[0], 0.0f);
}

TEST_F(Sound, PriorityIsScaledTo256AndClamped)
{
    // The setter reaches a channel only while one is playing, so the play comes before the cases.
    set_filename(s, make_wav("prio.wav", 1, 44100, 4410, 1).c_str());
    call(s, "play");
    struct Case {
        float priority;
        int32_t engine;
    } cases[] = {{2, 256}, {-1, 0}, {0.5f, 128}, {0.999f, 255}, {1, 256}, {NAN, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.priority);
        set(s, &sound_object::priority, c.priority, "priority");
        EXPECT_EQ(channel_priority(s->channel), c.engine);
        // The sound's default priority must follow as well as the channel's, since later plays
        // start from it.
        int32_t sound_priority = -1;
        float frequency = 0;
        audio_sound_get_defaults(s->sound, &frequency, nullptr, nullptr, &sound_priority);
        EXPECT_EQ(sound_priority, c.engine);
        EXPECT_EQ(frequency, 44100.0f); // the other defaults are kept
    }
}

TEST_F(Sound, TempoScalesTheFilesFrequencyWhilePlayingOnly)
{
    set_filename(s, make_wav("tempo.wav", 2, 22050, 22050, 100).c_str());
    set(s, &sound_object::tempo, 3.0f, "tempo"); // stopped: nothing to change yet
    EXPECT_EQ(s->channel, nullptr);
    call(s, "play");
    // The tempo set while stopped takes effect at the play: 22050 * 3 = 66150.
    float f = 0;
    audio_channel_get_frequency(s->channel, &f);
    EXPECT_EQ(f, 66150.0f);
    set(s, &sound_object::tempo, 2.0f, "tempo");
    audio_channel_get_frequency(s->channel, &f);
    // Worked out from the file's own rate and not from the channel's current one: 22050 * 2 =
    // 44100, where scaling the running 66150 would give 132300.
    EXPECT_EQ(f, 44100.0f);
    float defaults = 0;
    audio_sound_get_defaults(s->sound, &defaults, nullptr, nullptr, nullptr);
    EXPECT_EQ(defaults, 22050.0f);
}

TEST_F(Sound, LoopingReachesTheSoundAndThePlayingChannel)
{
    set_filename(s, make_wav("loop.wav", 1, 44100, 100, 16384).c_str());
    call(s, "play");
    set(s, &sound_object::looping, uint8_t(1), "looping");
    // 5 is neither of the expected answers, so a query that writes nothing is noticed. A count of
    // -1 means looping without end and 0 means a single pass.
    int32_t loops = 5;
    audio_channel_get_loop_count(s->channel, &loops);
    EXPECT_EQ(loops, -1);
    EXPECT_FLOAT_EQ(pump(1000)[1998], 0.5f); // still going round
    set(s, &sound_object::looping, uint8_t(0), "looping");
    audio_channel_get_loop_count(s->channel, &loops);
    EXPECT_EQ(loops, 0);
    // With looping off the current pass runs out. 200 frames are more than the 100 the file holds,
    // so the play has ended by the next pump.
    pump(200);
    EXPECT_EQ(pump(10)[0], 0.0f);
    // A channel that ended by itself keeps its (now stale) handle.
    EXPECT_NE(s->channel, nullptr);
    EXPECT_EQ(call_real(s, "tell"), 0.0f);
    // The sound's own loop count follows too: the next play loops from the start.
    set(s, &sound_object::looping, uint8_t(1), "looping");
    call(s, "play");
    EXPECT_FLOAT_EQ(pump(1000)[1998], 0.5f);
}

TEST_F(Sound, DelayStartsThePlayThatManyMillisecondsOfOutputLater)
{
    set_filename(s, make_wav("delay.wav", 1, 44100, 44100, 16384).c_str());
    // Only play reads the delay, so writing the field is enough. 500 ms at 44100 Hz are 22050
    // frames.
    s->delay = 500;
    call(s, "play");
    // While it waits, the channel reports itself as paused.
    bool paused = false;
    audio_channel_get_paused(s->channel, &paused);
    EXPECT_TRUE(paused);
    // One frame more than the delay: frame 22049 is the last silent one and frame 22050 the first
    // that is heard.
    std::vector<float> out = pump(22051);
    EXPECT_EQ(out[22049 * 2], 0.0f);
    EXPECT_FLOAT_EQ(out[22050 * 2], 0.5f);
}

TEST_F(Sound, EachPlayTakesANewChannelAndTheEarlierGoesOn)
{
    set_filename(s, make_wav("twice.wav", 1, 44100, 44100, 8192).c_str());
    call(s, "play");
    // The second play overwrites the object's channel, so this copy is the only way left to reach
    // the first play.
    audio_channel *first = s->channel;
    pump(10);
    call(s, "play");
    EXPECT_NE(s->channel, first);
    EXPECT_FLOAT_EQ(pump(10)[0], 0.5f); // both at 0.25
    call(s, "stop");                    // forgets only the latest
    EXPECT_FLOAT_EQ(pump(10)[0], 0.25f);
    // The object no longer knows this play, so TearDown would not stop it and it would sound on
    // into the next test.
    audio_channel_stop(first);
}

TEST_F(Sound, SeekTruncatesToWholeMillisecondsWithinTheSound)
{
    set_filename(s, make_wav("seek.wav", 1, 44100, 88200, 1).c_str());
    call(s, "play");
    call(s, "pause");
    struct Case {
        float ms, tell;
    } cases[] = {{1500, 1500}, {250.9f, 250}, {-20, 0}, {NAN, 0}, {1999, 1999}, {2500, 1999}, {1e12f, 1999}};
    for (const Case &c : cases) {
        seek(s, c.ms);
        EXPECT_EQ(call_real(s, "tell"), c.tell) << c.ms;
    }
}

TEST_F(Sound, ChangingTheFileStopsThePlayAndReleasesTheSound)
{
    set_filename(s, make_wav("a.wav", 1, 44100, 44100, 16384).c_str());
    call(s, "play");
    audio_channel *c = s->channel;
    audio_sound *old = s->sound;
    // The engine's sound carries a pointer back to the object that opened it.
    void *user = nullptr;
    audio_sound_get_user_data(old, &user);
    EXPECT_EQ(user, s);
    set_filename(s, make_wav("b.wav", 2, 8000, 800, 1).c_str());
    EXPECT_EQ(s->channel, nullptr);
    EXPECT_EQ(audio_channel_stop(c), AUDIO_ERR_INVALID_HANDLE);
    // 800 frames at 8000 Hz last 100 ms, which shows that the length now comes from the second
    // file and not from the first, which lasts 1000 ms.
    EXPECT_EQ(call_real(s, "length"), 100.0f);
    EXPECT_EQ(pump(10)[0], 0.0f);
    set_filename(s, "");
    EXPECT_EQ(s->sound, nullptr);
}

TEST_F(Sound, SaveAsHandsTheDecodedSamplesToTheWriter)
{
    saved_file file;
    saved = &file;
    // The writer is a global shared with the other tests, and the archive test needs the real one,
    // so it is put back at the end.
    sound_file_writer before = sound_write_file;
    sound_write_file = capture_write;
    set_filename(s, make_wav("save.wav", 2, 22050, 300, -1234).c_str());
    // Quality is held to 0 to 1 before the writer sees it.
    struct Case {
        float quality, passed;
    } cases[] = {{0.4f, 0.4f}, {2, 1}, {-1, 0}};
    for (const Case &c : cases) {
        vm_push_object(&s->header);
        wstring *name = wstring_from_utf8("copy.OGG");
        name->refcount = 1;
        vm_push_string(name);
        vm_push_real32(c.quality);
        find_method(atom_intern_name("save_as"), SOUND_TYPE_ID)->native();
        EXPECT_EQ(file.quality, c.passed);
    }
    EXPECT_EQ(file.calls, 3);
    EXPECT_EQ(file.name, u"copy.OGG");
    EXPECT_EQ(file.channels, 2);
    EXPECT_EQ(file.bits, 16);
    EXPECT_EQ(file.rate, 22050.0f);
    // 300 frames of two channels.
    ASSERT_EQ(file.samples.size(), 600u);
    EXPECT_EQ(file.samples[0], -1234);
    EXPECT_EQ(file.samples[599], -1234);
    // Without an openable file nothing is written.
    set_filename(s, "/nonexistent.wav");
    vm_push_object(&s->header);
    wstring *name = wstring_from_utf8("x.wav");
    name->refcount = 1;
    vm_push_string(name);
    vm_push_real32(1);
    find_method(atom_intern_name("save_as"), SOUND_TYPE_ID)->native();
    EXPECT_EQ(file.calls, 3);
    sound_write_file = before;
    saved = nullptr;
}

// A file inside an open archive plays, and save_as writes a decoded copy of
// it, through the resource layer the runtime lends.
TEST_F(Sound, FilesInsideAnArchiveOpenThroughTheResourceLayer)
{
    const std::string wav = make_wav("packed.wav", 1, 8000, 800, 8192);
    // The bytes are taken into memory and the file is deleted, so the sound can only come from the
    // archive.
    const std::string bytes = read_file(wav);
    std::filesystem::remove(wav);
    const std::string folder = std::filesystem::path(wav).parent_path().string();
    archive_context *archive = tsm_new(to_utf16(folder + "/pub.tsm").c_str());
    byte_buffer *data = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    ASSERT_NE(tsm_add_entry(archive, 0, "sounds/inside.wav", data, 0), nullptr);
    buffer_free(data);
    resource_install();

    set_filename(s, "sounds/inside.wav");
    ASSERT_NE(s->sound, nullptr);
    EXPECT_EQ(call_real(s, "length"), 100.0f);
    call(s, "play");
    std::vector<float> out = pump(10);
    EXPECT_FLOAT_EQ(out[0], 0.25f); // 8192 / 32768, pan 0 at volume 1
    EXPECT_FLOAT_EQ(out[1], 0.25f);
    call(s, "stop");

    // The copy is the decoded samples, written by the real writer.
    const std::string copy = folder + "/copy.wav";
    vm_push_object(&s->header);
    wstring *name = wstring_from_utf8(copy.c_str());
    name->refcount = 1;
    vm_push_string(name);
    vm_push_real32(1);
    find_method(atom_intern_name("save_as"), SOUND_TYPE_ID)->native();
    // Equal byte for byte, header included: the packed file was already 16-bit PCM, so decoding
    // and writing it again loses nothing.
    EXPECT_EQ(read_file(copy), bytes);

    // A name found nowhere opens nothing.
    set_filename(s, "sounds/missing.wav");
    EXPECT_EQ(s->sound, nullptr);
    EXPECT_EQ(call_real(s, "length"), 0.0f);
    set_filename(s, nullptr);
    tsm_free(archive);
    resource_index_clear(); // the resource layer stays installed, as at start-up
}

TEST_F(Sound, CopiesOpenTheirOwnSoundAndDestroyedObjectsPlayOn)
{
    set_filename(s, make_wav("copy.wav", 1, 44100, 44100, 8192).c_str());
    // The clone must open the file for itself. With a shared sound, freeing one object would
    // affect the other's playback.
    auto *copy = reinterpret_cast<sound_object *>(object_clone_tree(&s->header, false));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->sound, nullptr);
    EXPECT_NE(copy->sound, s->sound);
    EXPECT_EQ(copy->channel, nullptr);
    call(copy, "play");
    // Both pointers are read before the free, as the object cannot be asked afterwards.
    audio_sound *copied = copy->sound;
    audio_channel *playing = copy->channel;
    object_free(&copy->header);
    // Starts as a non-null pointer, so the null below proves the link was cleared. Left in place,
    // it would point at a freed object while the sound plays on.
    void *user = s;
    EXPECT_EQ(audio_sound_get_user_data(copied, &user), AUDIO_OK);
    EXPECT_EQ(user, nullptr);
    EXPECT_FLOAT_EQ(pump(10)[0], 0.25f);
    // The original still owns a working sound of its own.
    call(s, "play");
    // The copy's play is still in the mix at 0.25 and the original adds another 0.25.
    EXPECT_FLOAT_EQ(pump(10)[0], 0.5f);
    audio_channel_stop(playing);
    audio_sound_release(copied);
}

// The allocator's count of bytes in use, kept by the sanitizers' allocator
// (absent from a plain build).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// A long Ogg Vorbis file opens without being decoded and decodes as it plays:
// the memory held stays a small part of its decoded samples.
TEST_F(Sound, LongFilesStreamAsTheyPlay)
{
    // A weak symbol that nothing defines has a null address, so this tests whether the allocator's
    // counter is linked in.
    if (!__sanitizer_get_current_allocated_bytes) GTEST_SKIP() << "needs the sanitizers' allocator";
    char pattern[] = "/tmp/sound_stream.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern, path = folder + "/long.ogg";
    // Ten minutes of a 440 Hz tone, mono at 22050 Hz: 53 MB of samples decoded.
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=600 "
        "-c:a libvorbis -q:a 0 '" +
        path + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // 4 MiB, less than a twelfth of the decoded samples, so decoding the whole file into memory
    // would fail the checks below.
    const size_t limit = size_t(4) << 20;
    const size_t before = __sanitizer_get_current_allocated_bytes();
    // Growth since the start, held at 0: the counts are unsigned, and a total below the starting
    // one would wrap round to a huge number.
    auto held = [&] {
        size_t now = __sanitizer_get_current_allocated_bytes();
        return now > before ? now - before : 0;
    };
    set_filename(s, path.c_str());
    ASSERT_NE(s->sound, nullptr);
    EXPECT_NEAR(call_real(s, "length"), 600000.0f, 50.0f);
    EXPECT_LT(held(), limit) << "opened";
    auto loudest = [](int blocks) {
        float peak = 0;
        for (int b = 0; b < blocks; b++)
            for (float v : pump(AUDIO_BLOCK_FRAMES)) peak = std::max(peak, std::fabs(v));
        return peak;
    };
    call(s, "play");
    EXPECT_GT(loudest(86), 0.1f); // a second of output
    EXPECT_LT(held(), limit) << "playing";
    // A seek far into the file decodes on from there.
    seek(s, 300000);
    EXPECT_NEAR(call_real(s, "tell"), 300000.0f, 1.0f);
    EXPECT_GT(loudest(20), 0.1f);
    EXPECT_GT(call_real(s, "tell"), 300000.0f);
    EXPECT_LT(held(), limit) << "after the seek";
    call(s, "stop");
    // Lets go of the file before its folder is removed.
    set_filename(s, nullptr);
    std::filesystem::remove_all(folder);
}

// Destroyed objects give their sounds back: at once when nothing plays
// them, else once their last play ends (a play that would never end, looping
// or paused, stops at the destroy). Rounds of making and destroying leave
// the engine holding what it held before.
TEST_F(Sound, DestroyedObjectsFreeTheirSoundsOnceTheirPlaysEnd)
{
    const std::string wav = make_wav("short.wav", 1, 44100, 441, 8192); // 10 ms
    int32_t sounds_before = -1, channels_before = -1;
    // The baseline for the whole test. Every round is compared with it and not with the round
    // before, so even one sound left behind per round is seen.
    ASSERT_EQ(audio_system_get_usage(audio_system, &sounds_before, &channels_before), AUDIO_OK);
    struct Case {
        const char *what;
        bool play, looping, pause, run_out;
        uint32_t delay;
        bool kept; // held by the engine until its play ends
    } cases[] = {
        {"never played", false, false, false, false, 0, false},
        {"played to its end", true, false, false, true, 0, false},
        {"playing once", true, false, false, false, 0, true},
        {"waiting for its delay", true, false, false, false, 5, true},
        {"looping", true, true, false, false, 0, false},
        {"paused", true, false, true, false, 0, false},
    };
    const int32_t count = 20;
    for (const Case &c : cases)
        for (int round = 0; round < 3; round++) {
            std::vector<sound_object *> made;
            for (int32_t i = 0; i < count; i++) {
                sound_object *x = make();
                // Fields are set before the file is opened and the sound played, so both steps
                // find them in place.
                x->looping = c.looping;
                x->delay = c.delay;
                set_filename(x, wav.c_str());
                if (c.play) call(x, "play");
                if (c.pause) call(x, "pause");
                made.push_back(x);
            }
            // 500 frames outlast the 441 of the file, so these plays have ended before the objects
            // are destroyed.
            if (c.run_out) pump(500);
            for (sound_object *x : made) {
                // The name is dropped without running the setter, which would stop the play and
                // release the sound. The destroy itself has to deal with both, and that is what is
                // tested.
                vm_string_unref(x->filename);
                x->filename = nullptr;
                object_free(&x->header);
            }
            // Run before counting, here and after the long pump, so that sounds whose plays have
            // ended are given back first.
            sound_system_update();
            int32_t sounds = -1, channels = -1;
            audio_system_get_usage(audio_system, &sounds, &channels);
            EXPECT_EQ(sounds, sounds_before + (c.kept ? count : 0)) << c.what;
            EXPECT_EQ(channels, channels_before + (c.kept ? count : 0)) << c.what;
            if (c.kept) {
                // 5 ms are about 221 frames, so frame 299 is past the delay, and it is also before
                // frame 441, where an undelayed play ends.
                std::vector<float> out = pump(300); // past the delay, before the end
                EXPECT_NE(out[2 * 299], 0.0f) << c.what << ": the plays go on";
            }
            // The delayed plays end last, near frame 662 (221 + 441), and 300 + 1000 frames go
            // well beyond that.
            pump(1000);
            sound_system_update();
            audio_system_get_usage(audio_system, &sounds, &channels);
            EXPECT_EQ(sounds, sounds_before) << c.what;
            EXPECT_EQ(channels, channels_before) << c.what;
        }
}

} // namespace
