// What the tests of a device drawing on the offscreen window share: the
// window opened once per suite (a machine without one fails the tests, it
// does not skip them), the objects a test makes (shaders with their
// programs, techniques and uniforms) freed with the texture registry and
// the render context at the end, and colours compared with llvmpipe's
// rounding.
#pragma once
#include "engine/machine/atom.h"
#include "engine/machine/object.h"
#include "engine/wstring.h"
#include "render/context.h"
#include "render/shader.h"
#include "render/texture.h"
#include "support/offscreen_gl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

class DeviceFixture : public ::testing::Test
{
  protected:
    static void start_suite(int32_t width, int32_t height)
    {
        window_ready = offscreen_window_start(width, height);
    }
    static void TearDownTestSuite() { offscreen_window_end(); }
    void SetUp() override { ASSERT_TRUE(window_ready) << "no window can be made here"; }
    void TearDown() override { free_all(); }
    // The objects made, newest last, then the textures and the context.
    void free_all()
    {
        for (object_header *o : made) object_free(o);
        made.clear();
        texture_registry_free();
        render_free();
    }
    object_header *make(int32_t type, object_header *parent = nullptr, const char *name = nullptr)
    {
        object_header *o = object_create(type);
        if (name) o->name = atom_intern_name(name);
        if (parent) object_add_child(parent, o);
        made.push_back(o);
        return o;
    }
    // A program of the type under the shader with one technique of the
    // profile and text.
    object_header *stage(object_header *shader, int32_t type, int32_t profile, const char *text)
    {
        object_header *program = make(type, shader);
        auto *t = reinterpret_cast<technique_object *>(make(TECHNIQUE_TYPE_ID, program));
        t->profile = uint8_t(profile);
        t->program = wstring_from_utf8(text);
        technique_program_changed(&t->header);
        return program;
    }

    inline static bool window_ready = false;
    std::vector<object_header *> made;
};

inline bool device_colour_near(uint32_t a, uint32_t b)
{
    return colour_near(a, b, 2);
}
#define EXPECT_COLOR(actual, expected)                                                                       \
    EXPECT_PRED2(device_colour_near, actual, expected)                                                       \
        << std::hex << "0x" << (actual) << " vs 0x" << (expected)
