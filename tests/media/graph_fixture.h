// What the tests of audio graph sinks share: the classes registered (in the
// empty registry each suite starts with) over the engine's manual output,
// objects made and written as a script does, and mixing on demand.
#pragma once
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "host/startup.h"
#include "media/audio_connector.h"
#include "media/sound.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

class GraphFixture : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        audio_output_type = AUDIO_OUTPUT_MANUAL;
        register_all_classes(); // in the empty registry each suite starts with
    }
    void SetUp() override
    {
        ASSERT_NE(audio_system, nullptr);
        vm_reset();
    }
    void TearDown() override
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
        object_release_pending();
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    std::vector<object_header *> made;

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
        ASSERT_EQ(size_t(p->size), sizeof(T)) << property;
        memcpy(reinterpret_cast<char *>(o) + p->offset, &value, sizeof(T));
        if (p->setter) p->setter(o);
    }
    template <typename T>
    static T get(object_header *o, const char *property)
    {
        property_descriptor *p = find_property(atom_intern_name(property), o->type_id);
        EXPECT_NE(p, nullptr) << property;
        T value{};
        if (p) memcpy(&value, reinterpret_cast<char *>(o) + p->offset, sizeof(T));
        return value;
    }
    static audio_connector_object *out_of(object_header *o)
    {
        return get<audio_connector_object *>(o, "audio_out");
    }
    static void call(object_header *o, const char *method)
    {
        method_descriptor *m = find_method(atom_intern_name(method), o->type_id);
        ASSERT_NE(m, nullptr) << method;
        vm_push_object(o);
        m->native();
    }
    static std::vector<float> pump(uint32_t frames)
    {
        std::vector<float> out(size_t(frames) * 2);
        EXPECT_EQ(audio_output_pump(audio_system, out.data(), frames), AUDIO_OK);
        return out;
    }
    // What an audio output object does with the end of a chain: the chain's
    // output passes through the source channel's head into the mix.
    static void join(audio_connector_object *c)
    {
        audio_dsp *head = nullptr;
        ASSERT_EQ(audio_channel_get_dsp_head(c->channel, &head), AUDIO_OK);
        ASSERT_EQ(audio_dsp_add_input(head, c->output_unit), AUDIO_OK);
        ASSERT_EQ(audio_dsp_add_input(audio_connector_mixer(), head), AUDIO_OK);
    }
    // A sine oscillator of the rate, started; not yet heard.
    object_header *sine(float rate)
    {
        object_header *osc = make("dsp_oscillator");
        set(osc, "type", uint8_t(0));
        set(osc, "rate", rate);
        call(osc, "start");
        return osc;
    }
};
