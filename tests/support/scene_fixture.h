// What the scene and render tests share: the classes (registered once), a
// window record of the suite's size (its window is opened only when a test
// draws), and per test the render context with its scene lists, a 2D root
// object and the objects the test makes, freed newest first at the end
// together with the texture registry, the mesh cache and the recording
// device's log. A test draws on the recording null device
// (use_null_device) or on the offscreen OpenGL one (use_opengl).
#pragma once
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "host/window.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "render/visobj.h"
#include "scene/mesh_set.h"
#include "scene/motion.h"
#include "support/offscreen_gl.h"

#include "support/script_class.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

class SceneFixture : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { start_suite(64, 64); }
    static void TearDownTestSuite() { end_suite(); }
    // The classes and a window record of width x height.
    static void start_suite(int32_t width, int32_t height)
    {
        register_all_classes();
        window_width = width;
        window_height = height;
        window_record *w = window_global ? window_global : window_state_new();
        w->width = width;
        w->height = height;
    }
    // The window record goes, and the window layer lets the driver free
    // what it keeps per display.
    static void end_suite()
    {
        window_state_free();
        pw_shutdown();
    }
    // The machine is left as it is: a test that needs it fresh (or running a
    // program) resets it before calling this.
    void SetUp() override
    {
        render_init();
        render_scene_init();
        root = make(TYPE_OBJECT);
    }
    void TearDown() override
    {
        free_made();
        object_release_pending();
        mesh_cache_clear();
        motion_cache_clear();
        texture_registry_free();
        render_scene_free();
        render_free();
        device_null_reset();
    }
    // The objects the test made, newest first.
    void free_made()
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
    }
    object_header *make(int32_t type, object_header *parent = nullptr)
    {
        object_header *o = object_create(type);
        EXPECT_NE(o, nullptr) << type;
        if (o && parent) object_add_child(parent, o);
        made.push_back(o);
        return o;
    }
    // A camera under the root showing the world (null for none), of a class
    // derived from the hidden camera class as scripts make them; width x
    // height, the window's size unless given.
    visobj_camera *make_camera(object_header *world, float width = 0, float height = 0)
    {
        int32_t camera_type = script_class_named("fixture_camera", VISOBJ_CAMERA_TYPE_ID);
        visobj_camera *cam = visobj_camera_of(make(camera_type, root));
        EXPECT_NE(cam, nullptr);
        if (!cam) return nullptr;
        cam->base.width = width > 0 ? width : float(window_width);
        cam->base.height = height > 0 ? height : float(window_height);
        cam->world = world;
        return cam;
    }
    // The recording null device over the window, its log empty.
    void use_null_device()
    {
        render_device_set_create(RENDERER_NULL, device_null_create);
        render_set_renderer_type(RENDERER_NULL);
        ASSERT_EQ(render_create_device(), 0);
        render_set_client_size(window_width, window_height);
        render_set_viewport(0, 0, window_width, window_height);
        device_null_reset();
    }
    // The OpenGL device on the window, opened now when it is not yet.
    void use_opengl() { ASSERT_EQ(offscreen_gl_start(window_width, window_height), ""); }

    inline static int32_t window_width = 64, window_height = 64;
    object_header *root = nullptr;
    std::vector<object_header *> made;
};
