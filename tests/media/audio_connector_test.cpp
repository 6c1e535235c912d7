// Audio graphs of script objects on the engine's manual output: connectors
// and source detaching, effect parameters clamped into range, the equaliser's
// chain of bands, oscillator and microphone sources, chains whose end still
// names the source's channel, rewiring, copies and destruction.
#include "media/audio_connector.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "media/sound.h"
#include "support/manual_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// The tests build audio graphs from script objects and check the stored properties against the
// engine units behind them. Input goes in as a script would give it, through set(), which writes a
// field and runs its setter, and call(), which runs a native off the VM stack. Results are read
// from a unit's parameters and inputs, or heard through pump(), which mixes on demand. An object's
// audio_out connector carries the units and the source's channel down a chain, and join() puts the
// end of that chain into the mix. make() and join() record what they touch, and TearDown stops the
// channels before it frees the objects.
class AudioGraph : public ::testing::Test
{
  protected:
    // Classes and audio system are set up once and shared by the tests of the suite, so a channel
    // left playing by one test would be heard in the next.
    static void SetUpTestSuite() { register_classes_with_manual_audio(); }
    void SetUp() override
    {
        ASSERT_NE(audio_system, nullptr);
        vm_reset();
    }
    void TearDown() override
    {
        // A channel whose play has already ended answers with an error code, which is ignored
        // here.
        for (audio_channel *c : joined) audio_channel_stop(c);
        for (object_header *o : made) object_free(o);
        // Freed objects are held until this call, which also clears the references others hold to
        // them.
        object_release_pending();
        // A fault left on the VM stack by a native run during the test shows up here.
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    std::vector<object_header *> made;
    std::vector<audio_channel *> joined;

    // Looks the class up as a script would, with hidden classes left out, and records the object
    // for TearDown. When the class or the object is missing the test is marked failed and null
    // comes back.
    object_header *make(const char *class_name)
    {
        class_record *c = find_class_by_name(atom_intern_name(class_name), false);
        EXPECT_NE(c, nullptr) << class_name;
        object_header *o = c ? object_create(c->type_id) : nullptr;
        EXPECT_NE(o, nullptr) << class_name;
        if (o) made.push_back(o);
        return o;
    }
    // Writes a property as a script does: the field, then its setter.
    template <typename T>
    static void set(object_header *o, const char *property, T value)
    {
        property_descriptor *p = find_property(atom_intern_name(property), o->type_id);
        ASSERT_NE(p, nullptr) << property;
        // T comes from the argument, so the caller must pass the field's own type, such as
        // uint8_t(1) or 1.0f. The check compares widths, and an int has the same width as a float.
        ASSERT_EQ(size_t(p->size), sizeof(T)) << property;
        *reinterpret_cast<T *>(reinterpret_cast<char *>(o) + p->offset) = value;
        // A property may have no setter, and then writing the field is all there is to do.
        if (p->setter) p->setter(o);
    }
    // Reads the field itself without going through a getter, so it shows what a setter stored. A
    // missing property fails the test and gives a zero value.
    template <typename T>
    static T get(object_header *o, const char *property)
    {
        property_descriptor *p = find_property(atom_intern_name(property), o->type_id);
        EXPECT_NE(p, nullptr) << property;
        return p ? *reinterpret_cast<T *>(reinterpret_cast<char *>(o) + p->offset) : T();
    }
    static audio_connector_object *out_of(object_header *o)
    {
        return get<audio_connector_object *>(o, "audio_out");
    }
    // Hands the upstream object's audio_out to the downstream object's audio_in, the way a script
    // joins two of them. A null upstream cuts the chain.
    static void connect(object_header *downstream, object_header *upstream)
    {
        set(downstream, "audio_in",
            upstream ? out_of(upstream) : static_cast<audio_connector_object *>(nullptr));
    }
    // The native finds its object on top of the VM stack. No other arguments are pushed, so this
    // suits methods that take none.
    static void call(object_header *o, const char *method)
    {
        method_descriptor *m = find_method(atom_intern_name(method), o->type_id);
        ASSERT_NE(m, nullptr) << method;
        vm_push_object(o);
        m->native();
    }
    // What an audio output object does with the end of a chain: the chain's
    // output passes through the source channel's head into the mix.
    void join(audio_connector_object *c)
    {
        audio_dsp *head = nullptr;
        ASSERT_EQ(audio_channel_get_dsp_head(c->channel, &head), AUDIO_OK);
        // Sources start out detached, with nothing under their head and the head outside the
        // mixer, so both links have to be made for sound to pass.
        audio_dsp_add_input(head, c->output_unit);
        audio_dsp_add_input(audio_connector_mixer(), head);
        // Recorded so that TearDown stops the play before its units are freed.
        joined.push_back(c->channel);
    }
    // Frames are interleaved stereo: index 2 * n is the left sample of frame n and the one after
    // it the right.
    static std::vector<float> pump(uint32_t frames)
    {
        std::vector<float> out(size_t(frames) * 2);
        EXPECT_EQ(audio_output_pump(audio_system, out.data(), frames), AUDIO_OK);
        return out;
    }
    // v starts at -1, so a read that fails does not pass for a stored 0.
    static float param(audio_dsp *unit, int32_t index)
    {
        float v = -1;
        EXPECT_EQ(audio_dsp_get_parameter(unit, index, &v), AUDIO_OK);
        return v;
    }
    // Gives the inputs as a whole list, so that a test can compare number, order and identity at
    // once.
    static std::vector<audio_dsp *> inputs(audio_dsp *unit)
    {
        int32_t n = 0;
        audio_dsp_get_num_inputs(unit, &n);
        std::vector<audio_dsp *> list(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; i++) audio_dsp_get_input(unit, i, &list[size_t(i)]);
        return list;
    }
    // An oscillator giving a constant 1 for half a second (a 1 Hz square wave).
    object_header *constant_source()
    {
        // At 1 Hz and 44100 frames a second the wave stays at +1 for its first 22050 frames, so a
        // test must read its samples before that many have been pulled.
        object_header *osc = make("dsp_oscillator");
        set(osc, "type", uint8_t(1));
        set(osc, "rate", 1.0f);
        return osc;
    }
};

TEST_F(AudioGraph, ClassesTakeTheirIdsParentsAndPropertyOrder)
{
    // own lists the properties a class adds itself, in declared order, and a parent of 17 is the
    // DSP row above. A hidden class is found only by a lookup that asks for hidden ones.
    struct Case {
        const char *name;
        int32_t type, parent;
        bool hidden;
        std::vector<std::string> own;
    } cases[] = {
        {"AUDIO_CONNECTOR", 15, TYPE_OBJECT, true, {}},
        {"DSP", 17, TYPE_OBJECT, true, {"bypass", "audio_in", "audio_out"}},
        {"dsp_oscillator", 65, TYPE_OBJECT, false, {"type", "rate", "audio_out"}},
        {"dsp_lowpass", 61, 17, false, {"cutoff", "resonance"}},
        {"dsp_highpass", 59, 17, false, {"cutoff", "resonance"}},
        {"dsp_echo", 56, 17, false, {"delay", "decay_ratio"}},
        {"dsp_flange", 58, 17, false, {"drymix", "wetmix", "depth", "rate"}},
        {"dsp_distortion", 55, 17, false, {"level"}},
        {"dsp_normalize", 64, 17, false, {"fadetime", "threshold", "maxamp"}},
        {"dsp_parameq", 67, 17, false, {"center", "bandwidth", "gain"}},
        {"dsp_pitchshift", 68, 17, false, {"pitch"}},
        {"dsp_chorus",
         54,
         17,
         false,
         {"drymix", "wetmix1", "wetmix2", "wetmix3", "delay", "rate", "depth", "feedback"}},
        {"dsp_reverb", 69, 17, false, {"roomsize", "damp", "wetmix", "drymix", "width"}},
        {"dsp_microphone", 62, TYPE_OBJECT, false, {"audio_out"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first lookup leaves hidden classes out and must fail for exactly those. The second
        // includes them, so it must find each row.
        EXPECT_EQ(find_class_by_name(atom_intern_name(c.name), false) == nullptr, c.hidden);
        class_record *r = find_class_by_name(atom_intern_name(c.name), true);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type_id, c.type);
        ASSERT_NE(r->parent, nullptr);
        EXPECT_EQ(r->parent->type_id, c.parent);
        std::vector<std::string> names;
        for (property_descriptor *p = r->properties; p; p = p->next) {
            // The list is linked with the newest property first, so putting each name in front
            // brings back the order of declaration.
            names.insert(names.begin(), wstring_to_utf8(atom_text(p->name)));
            bool is_out = names.front() == "audio_out";
            // In these rows audio_out, the connector an object makes for itself, is the one
            // property with the transient flag.
            EXPECT_EQ((p->flags & PROPERTY_TRANSIENT) != 0, is_out) << names.front();
            if (is_out || names.front() == "audio_in") {
                EXPECT_EQ(p->value_type, AUDIO_CONNECTOR_TYPE_ID);
            }
        }
        EXPECT_EQ(names, c.own);
    }
    class_record *eq = find_class(DSP_EQ_TYPE_ID);
    ASSERT_NE(eq, nullptr);
    int n = 0;
    // The list starts at the property declared last, so n = 0 meets gain19 and n = 19 meets gain0.
    for (property_descriptor *p = eq->properties; p; p = p->next, n++)
        EXPECT_EQ(wstring_to_utf8(atom_text(p->name)), "gain" + std::to_string(19 - n));
    EXPECT_EQ(n, 20);
    struct Constant {
        const char *name;
        uint64_t value;
    } waveforms[] = {{"sine", 0},     {"square", 1},   {"saw_up", 2},
                     {"saw_down", 3}, {"triangle", 4}, {"noise", 5}};
    for (const Constant &k : waveforms) {
        // The constants belong to the oscillator's class and are looked up within it.
        class_constant *c = find_constant(atom_intern_name(k.name), DSP_OSCILLATOR_TYPE_ID);
        ASSERT_NE(c, nullptr) << k.name;
        EXPECT_EQ(c->value, k.value);
        EXPECT_EQ(c->value_type, TYPE_UINT8);
    }
}

TEST_F(AudioGraph, EffectParametersAreStoredClampedAndSentToTheUnit)
{
    // A unit refuses a value out of range and keeps its old one, so the object has to clamp before
    // it sends. A cutoff of 30000 is stored as 22000, a NAN gain falls to the lower limit 0.05,
    // and a value in range passes as it is. The limits may be tighter than the unit's: the
    // high-pass object stops at 10 where the unit takes 1. index is the unit's own number for the
    // parameter.
    struct Case {
        const char *cls, *property;
        float written, stored;
        int32_t index;
    } cases[] = {
        {"dsp_lowpass", "cutoff", 30000, 22000, 0},
        {"dsp_lowpass", "resonance", 4, 4, 1},
        {"dsp_highpass", "cutoff", 0, 10, 0},
        {"dsp_echo", "delay", 5, 10, 0},
        {"dsp_echo", "decay_ratio", 1.5f, 1, 1},
        {"dsp_flange", "depth", 0, 0.01f, 2},
        {"dsp_flange", "rate", 7, 7, 3},
        {"dsp_distortion", "level", -3, 0, 0},
        {"dsp_normalize", "maxamp", 1e6f, 100000, 2},
        {"dsp_parameq", "gain", NAN, 0.05f, 2},
        {"dsp_parameq", "center", 19, 20, 0},
        {"dsp_pitchshift", "pitch", 1.5f, 1.5f, 0},
        {"dsp_chorus", "feedback", 2, 1, 7},
        {"dsp_chorus", "delay", 0, 0.1f, 4},
        {"dsp_reverb", "width", -1, 0, 4},
        {"dsp_reverb", "roomsize", 0.25f, 0.25f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + "." + c.property);
        object_header *e = make(c.cls);
        audio_connector_object *out = out_of(e);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out->input_unit, nullptr);
        // These effects are one unit each, so the chain enters and leaves by the same one.
        EXPECT_EQ(out->input_unit, out->output_unit);
        set(e, c.property, c.written);
        EXPECT_EQ(get<float>(e, c.property), c.stored);
        // Field and unit must agree exactly, or a script would read back a setting that is not the
        // one at work.
        EXPECT_EQ(param(out->input_unit, c.index), c.stored);
    }
}

TEST_F(AudioGraph, EqualiserIsAChainOfTwentyBands)
{
    object_header *eq = make("dsp_eq");
    // The object is viewed through its own struct to reach the units of the single bands, which no
    // property gives out.
    auto *bands = reinterpret_cast<dsp_eq_object *>(eq);
    audio_connector_object *out = out_of(eq);
    // The connector spans the whole chain: a source enters at band 0 and listeners take band 19.
    EXPECT_EQ(out->input_unit, bands->units[0]);
    EXPECT_EQ(out->output_unit, bands->units[19]);
    const float centres[] = {31,   44,   63,   88,   125,  180,  250,  355,   500,   710,
                             1000, 1400, 2000, 2800, 4000, 5600, 8000, 11300, 16000, 22000};
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(param(bands->units[i], 0), centres[i]) << i;
        EXPECT_EQ(param(bands->units[i], 1), 0.5f) << i;
        // Each band takes the one before it and nothing else. Band 0 has no input until something
        // is connected to the equaliser.
        EXPECT_EQ(inputs(bands->units[i]),
                  i ? std::vector<audio_dsp *>{bands->units[i - 1]} : std::vector<audio_dsp *>{})
            << i;
    }
    set(eq, "gain5", 3.0f);
    EXPECT_EQ(param(bands->units[5], 2), 3.0f);
    // The neighbouring band keeps its gain of 1, so a gain property reaches its own band alone.
    EXPECT_EQ(param(bands->units[6], 2), 1.0f);
    set(eq, "gain5", 0.0f);
    EXPECT_EQ(get<float>(eq, "gain5"), 0.05f);
    EXPECT_EQ(param(bands->units[5], 2), 0.05f);

    // A 1000 Hz sine boosted by its band; bypassing the equaliser bypasses every band.
    object_header *osc = make("dsp_oscillator");
    set(osc, "rate", 1000.0f);
    connect(eq, osc);
    set(eq, "gain10", 3.0f);
    join(out);
    call(osc, "start");
    // Looks at the second half of the samples, which leaves out the stretch in which the filters
    // are still settling.
    auto peak = [](const std::vector<float> &v) {
        float m = 0;
        for (size_t i = v.size() / 2; i < v.size(); i++) m = std::max(m, std::fabs(v[i]));
        return m;
    };
    // 8820 frames are 200 periods of the 1000 Hz tone. Band 10 is centred on it with a gain of 3
    // and the other bands stay at 1, so the peak has to rise well above the source's 1.
    EXPECT_GT(peak(pump(8820)), 2.0f);
    set(eq, "bypass", uint8_t(1));
    // With one band still working the boosted peak would remain, so a peak of 1 shows the bypass
    // went through the chain.
    EXPECT_NEAR(peak(pump(8820)), 1.0f, 0.01f);
}

TEST_F(AudioGraph, OscillatorIsSilentUntilItsChainJoinsTheMix)
{
    object_header *osc = make("dsp_oscillator");
    auto *o = reinterpret_cast<dsp_oscillator_object *>(osc);
    audio_connector_object *out = out_of(osc);
    // An oscillator holds a channel from its creation, before start is called, so chains can name
    // it and set its volume early.
    ASSERT_NE(out->channel, nullptr);
    EXPECT_EQ(out->output_unit, o->unit);
    // Detached: neither its head in the mixer nor the unit under its head.
    audio_dsp *head = nullptr;
    audio_channel_get_dsp_head(out->channel, &head);
    EXPECT_TRUE(inputs(head).empty());
    // The mixer is shared by the whole suite and may have other inputs, so the test looks for this
    // head instead of counting.
    for (audio_dsp *u : inputs(audio_connector_mixer())) EXPECT_NE(u, head);

    // The type is an unsigned byte, so the upper limit is the one that matters: 9 and 255 both
    // become 5, the last waveform.
    struct Case {
        uint8_t written, stored;
    } types[] = {{9, 5}, {4, 4}, {255, 5}, {0, 0}};
    for (const Case &c : types) {
        set(osc, "type", c.written);
        EXPECT_EQ(get<uint8_t>(osc, "type"), c.stored);
        EXPECT_EQ(param(o->unit, 0), float(c.stored));
    }
    // NAN is stored as the lower limit 1, like a rate of 0, and 30000 becomes 22000.
    struct Rate {
        float written, stored;
    } rates[] = {{0, 1}, {30000, 22000}, {NAN, 1}, {440, 440}};
    for (const Rate &c : rates) {
        set(osc, "rate", c.written);
        EXPECT_EQ(get<float>(osc, "rate"), c.stored);
        EXPECT_EQ(param(o->unit, 1), c.stored);
    }

    set(osc, "type", uint8_t(1));
    set(osc, "rate", 1.0f);
    call(osc, "start");
    // The oscillator has been started, but no path leads from it to the mixer. Index 10 is the
    // left sample of frame 5.
    EXPECT_EQ(pump(64)[10], 0.0f);
    join(out);
    EXPECT_EQ(pump(64)[10], 1.0f);
    call(osc, "stop");
    // The chain is still joined here, so the silence comes from stop alone.
    EXPECT_EQ(pump(64)[10], 0.0f);
}

TEST_F(AudioGraph, ChainEndNamesTheSourceChannelAndEffectsCanBeBypassed)
{
    object_header *osc = constant_source();
    object_header *echo = make("dsp_echo");
    object_header *low = make("dsp_lowpass");
    connect(echo, osc);
    connect(low, echo);
    // The source's channel is handed on from one connector to the next, so whoever holds the end
    // of a chain can set volume and pan without knowing the source.
    EXPECT_EQ(out_of(low)->channel, out_of(osc)->channel);
    EXPECT_EQ(inputs(out_of(low)->input_unit), std::vector<audio_dsp *>{out_of(echo)->output_unit});
    set(echo, "bypass", uint8_t(1));
    set(low, "bypass", uint8_t(1));
    // Both effects are bypassed first, so what arrives is the plain 1 of the source, changed by
    // the channel settings below and nothing else.
    join(out_of(low));
    audio_channel_set_volume(out_of(low)->channel, 0.5f);
    audio_channel_set_pan(out_of(low)->channel, 1);
    call(osc, "start");
    std::vector<float> out = pump(100);
    // Frame 10 starts at index 20. The pan of 1 silences the left side, and the right keeps 1 x
    // 0.5.
    EXPECT_EQ(out[20], 0.0f);
    EXPECT_EQ(out[21], 0.5f);
    // The filter at work: a cutoff far below the signal's edge smooths its start.
    set(low, "bypass", uint8_t(0));
    set(low, "cutoff", 1.0f);
    // Without the filter this sample would be 0.5. With a 1 Hz cutoff the output has hardly left 0
    // after ten frames.
    EXPECT_LT(pump(100)[21], 0.1f);
}

TEST_F(AudioGraph, RewiringLeavesOnlyTheLatestSourceAndNullCutsTheChain)
{
    object_header *a = constant_source();
    object_header *b = make("dsp_oscillator");
    object_header *dist = make("dsp_distortion");
    audio_dsp *u = out_of(dist)->input_unit;
    connect(dist, a);
    // The second source must replace the first: a unit takes several inputs, so a setter that
    // merely added one would mix both.
    connect(dist, b);
    EXPECT_EQ(inputs(u), std::vector<audio_dsp *>{out_of(b)->output_unit});
    // The channel follows the new source, or volume and pan would go on steering the old one.
    EXPECT_EQ(out_of(dist)->channel, out_of(b)->channel);
    connect(dist, a);
    EXPECT_EQ(inputs(u), std::vector<audio_dsp *>{out_of(a)->output_unit});
    // Several downstream objects may take the same output.
    object_header *rev = make("dsp_reverb");
    connect(rev, a);
    // One output may feed several inputs. Connecting the reverb takes nothing away from the
    // distortion, which has the same source.
    EXPECT_EQ(inputs(out_of(rev)->input_unit), std::vector<audio_dsp *>{out_of(a)->output_unit});
    connect(dist, nullptr);
    EXPECT_TRUE(inputs(u).empty());
    // Objects that are not connectors are refused.
    object_header *other = make("sound");
    set(dist, "audio_in", reinterpret_cast<audio_connector_object *>(other));
    EXPECT_TRUE(inputs(u).empty());
    set(dist, "audio_in", out_of(dist)); // its own output: no loop is made
    EXPECT_TRUE(inputs(u).empty());
}

TEST_F(AudioGraph, DetachingASoundSourceRoutesItThroughTheConnector)
{
    char pattern[] = "/tmp/audio_connector_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/quarter.wav";
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // One channel of 16-bit samples gives 8820 bytes. That and 36 + 8820 = 8856 fit in 16
        // bits, so the upper two bytes of both sizes in the header can be written as 0.
        const uint32_t frames = 4410, bytes = frames * 2;
        const unsigned char header[44] = {'R',
                                          'I',
                                          'F',
                                          'F',
                                          uint8_t(36 + bytes),
                                          uint8_t((36 + bytes) >> 8),
                                          0,
                                          0,
                                          'W',
                                          'A',
                                          'V',
                                          'E',
                                          'f',
                                          'm',
                                          't',
                                          ' ',
                                          16,
                                          0,
                                          0,
                                          0,
                                          1,
                                          0,
                                          1,
                                          0,
                                          0x44,
                                          0xAC,
                                          0,
                                          0,
                                          0x88,
                                          0x58,
                                          1,
                                          0,
                                          2,
                                          0,
                                          16,
                                          0,
                                          'd',
                                          'a',
                                          't',
                                          'a',
                                          uint8_t(bytes),
                                          uint8_t(bytes >> 8),
                                          0,
                                          0};
        fwrite(header, 1, sizeof header, f);
        // 8192 / 32768 is 0.25, the value looked for at the end.
        std::vector<int16_t> samples(frames, 8192);
        fwrite(samples.data(), 2, samples.size(), f);
        fclose(f);
    }
    // A connector without an owner, filled in by hand below. It is an object itself, so its header
    // goes into made to be freed with the rest.
    audio_connector_object *c = audio_connector_make(nullptr);
    ASSERT_NE(c, nullptr);
    made.push_back(&c->header);
    ASSERT_EQ(audio_sound_create(audio_system, path.c_str(), 0xCA, nullptr, &c->sound), AUDIO_OK);
    // Started paused, so no frame is pulled between the play and the detaching.
    ASSERT_EQ(audio_play_sound(audio_system, AUDIO_CHANNEL_FREE, c->sound, true, &c->channel), AUDIO_OK);
    audio_dsp *head = nullptr, *source = nullptr;
    audio_channel_get_dsp_head(c->channel, &head);
    // The source has to be fetched before the detaching, which leaves the head without inputs. It
    // is compared with output_unit afterwards.
    audio_dsp_get_input(head, 0, &source);
    audio_connector_detach(c);
    EXPECT_EQ(c->output_unit, source);
    EXPECT_TRUE(inputs(head).empty());
    // Unpaused on purpose, so that the silence and the position of 0 below come from the missing
    // path and not from the pause.
    audio_channel_set_paused(c->channel, false);
    EXPECT_EQ(pump(64)[10], 0.0f);
    uint32_t ms = 5;
    audio_channel_get_position(c->channel, &ms);
    EXPECT_EQ(ms, 0u); // nothing pulls it yet
    object_header *pitch = make("dsp_pitchshift");
    set(pitch, "audio_in", c);
    set(pitch, "bypass", uint8_t(1));
    join(out_of(pitch));
    // The source starts from its beginning once the bypassed pitch unit leads to the mixer, and
    // its 0.25 arrives unchanged.
    EXPECT_EQ(pump(64)[10], 0.25f);
    // A connector without a channel detaches nothing.
    audio_connector_object *empty = audio_connector_make(nullptr);
    made.push_back(&empty->header);
    audio_connector_detach(empty);
    EXPECT_EQ(empty->output_unit, nullptr);
    // The play is ended before the sound under it is released. TearDown stops this channel once
    // more through joined and ignores the error.
    audio_channel_stop(c->channel);
    audio_sound_release(c->sound);
    std::filesystem::remove_all(pattern);
}

TEST_F(AudioGraph, MicrophonePlaysWhatIsRecordedOnceStarted)
{
    object_header *mic = make("dsp_microphone");
    audio_connector_object *out = out_of(mic);
    ASSERT_NE(out->sound, nullptr);
    ASSERT_NE(out->channel, nullptr);
    int32_t channels = 0, bits = 0;
    audio_sound_get_format(out->sound, &channels, &bits);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(bits, 16);
    uint32_t bytes = 0;
    audio_sound_get_length(out->sound, &bytes, AUDIO_UNIT_PCM_BYTES);
    // 35280 bytes are 8820 stereo frames of four bytes each.
    EXPECT_EQ(bytes, 35280u);
    bool paused = false;
    audio_channel_get_paused(out->channel, &paused);
    // The channel exists from creation but waits, so nothing is heard before start even when the
    // chain is joined.
    EXPECT_TRUE(paused);
    join(out);
    std::vector<int16_t> frames(200, 16384); // 100 stereo frames of 0.5
    EXPECT_EQ(audio_record_push(audio_system, frames.data(), 100), AUDIO_OK);
    EXPECT_EQ(pump(8)[0], 0.0f); // not recording yet, and paused
    // start begins the recording and also lets the paused channel run, which is why the next push
    // is heard.
    call(mic, "start");
    EXPECT_EQ(audio_record_push(audio_system, frames.data(), 100), AUDIO_OK);
    // 20 frames more than were pushed, to see where the recorded part ends.
    std::vector<float> heard = pump(120);
    EXPECT_EQ(heard[0], 0.5f);
    // The right sample of frame 99 is the last one recorded. The left sample of frame 100 follows
    // it and is silent.
    EXPECT_EQ(heard[2 * 99 + 1], 0.5f);
    EXPECT_EQ(heard[2 * 100], 0.0f);
    call(mic, "stop");
    audio_channel_get_paused(out->channel, &paused);
    EXPECT_TRUE(paused);
    std::vector<int16_t> loud(200, 32000);
    audio_record_push(audio_system, loud.data(), 100); // no longer recording
    // Starting and stopping again after a stop must work too. A native that upset the VM stack on
    // the way would show in TearDown.
    call(mic, "start");
    call(mic, "stop");
}

TEST_F(AudioGraph, CopiesGetTheirOwnConnectorAndDestroyedOwnersTakeTheirs)
{
    object_header *osc = constant_source();
    object_header *low = make("dsp_lowpass");
    set(low, "cutoff", 300.0f);
    connect(low, osc);
    // The cutoff and the connection are made before the copy, so the checks below show which of
    // them the copy takes over.
    object_header *copy = object_clone_tree(low, false);
    ASSERT_NE(copy, nullptr);
    made.push_back(copy);
    audio_connector_object *own = out_of(copy);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, out_of(low));
    // The copied object must not go on using the original's connector, or freeing one of the two
    // would silence the other.
    EXPECT_EQ(own->owner, copy);
    EXPECT_NE(own->input_unit, out_of(low)->input_unit);
    // The copy has a unit of its own, so the stored cutoff has to be sent to it again.
    EXPECT_EQ(param(own->input_unit, 0), 300.0f);
    // audio_in is kept by the copy: both filters now listen to the same oscillator.
    EXPECT_EQ(inputs(own->input_unit), std::vector<audio_dsp *>{out_of(osc)->output_unit});
    EXPECT_EQ(own->channel, out_of(osc)->channel);

    object_header *osc_copy = object_clone_tree(osc, false);
    ASSERT_NE(osc_copy, nullptr);
    made.push_back(osc_copy);
    EXPECT_NE(out_of(osc_copy), out_of(osc));
    // A copied source gets a play of its own, so the two can be started and stopped apart. The
    // type it was given before, 1, is sent to the new unit.
    EXPECT_NE(out_of(osc_copy)->channel, out_of(osc)->channel);
    EXPECT_EQ(param(reinterpret_cast<dsp_oscillator_object *>(osc_copy)->unit, 0), 1.0f);

    object_header *mic = make("dsp_microphone");
    object_header *mic_copy = object_clone_tree(mic, false);
    made.push_back(mic_copy);
    // Two microphones sharing one sound would record over each other.
    EXPECT_NE(out_of(mic_copy)->sound, out_of(mic)->sound);

    // Destroying a source releases its connector; the downstream reference clears.
    audio_connector_object *gone = out_of(osc);
    object_free(osc);
    // The connector stops being live together with its owner, while its memory lasts until the
    // pending release below. The question has to be asked before that release.
    EXPECT_FALSE(object_is_live(&gone->header));
    object_release_pending();
    // The filter's field is cleared, so it does not keep a pointer to the released connector.
    EXPECT_EQ(get<audio_connector_object *>(low, "audio_in"), nullptr);
    // More than one block is mixed with the source gone, to show that the remaining graph no
    // longer reaches for it.
    pump(600);
    // A connector destroyed on its own leaves its owner without one.
    object_free(&out_of(copy)->header);
    object_release_pending();
    // From here on the copy has neither connector nor unit, and its setters must cope with that.
    // The cutoff is still stored in the field.
    EXPECT_EQ(audio_connector_own(copy), nullptr);
    set(copy, "audio_in", out_of(low));
    set(copy, "bypass", uint8_t(1));
    set(copy, "cutoff", 5.0f);
    EXPECT_EQ(get<float>(copy, "cutoff"), 5.0f);
}

} // namespace
