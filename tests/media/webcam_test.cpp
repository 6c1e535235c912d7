// The webcam and webcam_source classes over fake capture devices: sources
// feeding an effect chain, shared devices, stop and restart, the frame tick,
// release while frames arrive, and the webcam drawing the newest frame on
// the offscreen OpenGL context.
#include "media/webcam.h"

#include "engine/machine/atom.h"
#include "engine/machine/types.h"
#include "host/classes/system_class.h"
#include "host/mainloop.h"
#include "imaging/connector.h"
#include "imaging/image.h"
#include "media/capture.h"
#include "platform/camera.h"
#include "platform/os_helpers.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The size range has equal minimum and maximum, so the device offers one size:
// small_device("Desk", 8, 4) can be set to 8 x 4 and nothing else, whatever a source asks for.
camera_fake_device small_device(const char *name, int32_t w, int32_t h)
{
    return {name, {{w, h, w, h, 1, 1}}, {CAMERA_BGR24}, {CAMERA_BGR24, w, h, 0, 0}};
}

// Packs the first three bytes of a pixel with byte 0 on top, so 0x12, 0x34, 0x56 gives 0x123456.
// That is the layout of camera_fake_colour, and the two can be compared directly.
uint32_t rgb_at(const image_record *image, int32_t x, int32_t y)
{
    const uint8_t *p = image_pixel(image, x, y);
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

class WebcamTest : public SceneFixture
{
  protected:
    void SetUp() override
    {
        vm_reset();
        SceneFixture::SetUp();
        use_fake_devices();
    }
    // Two fake devices, and the capture layer's lines held back.
    static void use_fake_devices()
    {
        // The index in this array is the device index used by the tests: 0 is 8 x 4, 1 is 16 x 8,
        // and higher indices do not exist.
        const camera_fake_device devices[] = {small_device("Desk", 8, 4), small_device("Door", 16, 8)};
        // With 0 as the last argument no thread runs, and frames arrive through
        // camera_fake_deliver. ReleasedWhileFramesArrive passes 1 to get a delivering thread.
        camera_use_fake(devices, 2, 0);
        // GoogleTest allows one stderr capture at a time and TearDown ends this one. A test that
        // ends it early has to begin another before it returns.
        testing::internal::CaptureStderr();
    }
    // The objects go before the capture manager, and the devices with it.
    void TearDown() override
    {
        free_made();
        webcam_manager_destroy();
        camera_use_system();
        testing::internal::GetCapturedStderr();
        SceneFixture::TearDown();
    }
    webcam_source_object *source(int32_t index)
    {
        auto *s = reinterpret_cast<webcam_source_object *>(make(WEBCAM_SOURCE_TYPE_ID));
        s->index = index;
        return s;
    }
    // An effect listening to the connector.
    effect_object *effect(int32_t type, image_connector *in)
    {
        // The input has to be in place before effect_set_image_in is called, because that call
        // receives just the effect's header and no connector.
        auto *e = reinterpret_cast<effect_object *>(make(type));
        e->image_in = in;
        effect_set_image_in(&e->header);
        return e;
    }
    // Runs a method the way its table entry is reached by name: self goes on the VM stack first,
    // since native() takes no parameters. The tests that call webcam_source_start or webcam_start
    // directly skip this lookup.
    static void call(const char *name, int32_t type, object_header *self)
    {
        vm_push_object(self);
        find_method(atom_intern_name(name), type)->native();
    }
};

TEST_F(WebcamTest, SourceFeedsAnEffectChain)
{
    webcam_source_object *s = source(0);
    EXPECT_EQ(s->updates, 100);
    ASSERT_NE(s->audio_out, nullptr);
    ASSERT_TRUE(image_connector_is(&s->image_out->header));
    effect_object *invert = effect(EFFECT_INVERT_TYPE_ID, s->image_out);

    call("start", WEBCAM_SOURCE_TYPE_ID, &s->header);
    EXPECT_EQ(s->width, 8);
    EXPECT_EQ(s->height, 4);
    EXPECT_EQ(webcam_sources_started(), 1);
    webcam_sources_update();
    EXPECT_EQ(s->image_out->stamp, 0) << "no frame yet: nothing announced";

    for (uint32_t n = 1; n <= 2; n++) {
        ASSERT_EQ(camera_fake_deliver(0), int32_t(n));
        webcam_sources_update();
        // The colour depends on the frame number, so a stale image from frame 1 would fail the
        // check for frame 2.
        const uint32_t c = camera_fake_colour(n);
        ASSERT_TRUE(image_has_pixels(s->image_out->image));
        // Pixel (7, 3) is the far corner of the 8 x 4 image, which shows that the copy reaches the
        // last column and row.
        EXPECT_EQ(rgb_at(s->image_out->image, 7, 3), c) << n;
        EXPECT_EQ(s->image_out->stamp, capture_device_frame_time(0));
        EXPECT_EQ(s->stamp, s->image_out->stamp);
        const image_record *out = invert->image_out->image;
        ASSERT_TRUE(image_has_pixels(out)) << n;
        EXPECT_EQ(out->width, 8);
        // Subtracting the whole number inverts each channel without a borrow, as no channel
        // exceeds 0xFF: 0xFFFFFF - 0x102030 = 0xEFDFCF.
        EXPECT_EQ(rgb_at(out, 0, 0), 0xFFFFFFu - c) << n;
    }
    // Without a new frame the chain is not run again.
    const int32_t stamp = invert->image_out->stamp;
    webcam_sources_update();
    EXPECT_EQ(invert->image_out->stamp, stamp);
}

TEST_F(WebcamTest, TwoSourcesShareOneDevice)
{
    webcam_source_object *a = source(1), *b = source(1);
    // Only the first source asks for a size. The second one gets its width of 16 from the device
    // that is already running.
    a->width = 16, a->height = 8;
    webcam_source_start(a);
    // Ending the capture here removes what the first start printed, so the next capture holds the
    // output of the second start alone.
    const std::string before = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    webcam_source_start(b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the ready device is not set up again";
    // TearDown ends a capture, so one must be running again from here on.
    testing::internal::CaptureStderr();
    EXPECT_EQ(b->width, 16);
    EXPECT_EQ(webcam_sources_started(), 2);
    webcam_source_start(b);
    EXPECT_EQ(webcam_sources_started(), 2) << "started once";

    ASSERT_EQ(camera_fake_deliver(1), 1);
    webcam_sources_update();
    EXPECT_EQ(rgb_at(a->image_out->image, 3, 3), camera_fake_colour(1));
    EXPECT_EQ(rgb_at(b->image_out->image, 3, 3), camera_fake_colour(1));
    EXPECT_NE(a->image_out->image, b->image_out->image) << "each connector owns its image";

    // Stopping one stops the device for both; the images keep the last frame.
    webcam_source_stop(a);
    EXPECT_FALSE(capture_is_device_setup(1));
    EXPECT_EQ(webcam_sources_started(), 1);
    webcam_sources_update();
    EXPECT_EQ(rgb_at(a->image_out->image, 15, 7), camera_fake_colour(1));
    EXPECT_EQ(rgb_at(b->image_out->image, 15, 7), camera_fake_colour(1));
    // The other one stops as well: it only leaves the list.
    webcam_source_stop(b);
    EXPECT_EQ(webcam_sources_started(), 0);
}

TEST_F(WebcamTest, StopBeforeStartOnlyLeavesTheList)
{
    webcam_source_object *s = source(0);
    webcam_source_stop(s);
    EXPECT_EQ(webcam_sources_started(), 0);
    EXPECT_FALSE(capture_is_device_setup(0));

    // A device that is not there: the size becomes 0, the source is listed
    // and the tick passes it by.
    webcam_source_object *missing = source(7);
    // Sizes other than 0 are set first, so that the zeros checked below must have been written by
    // the start.
    missing->width = 320, missing->height = 240;
    webcam_source_start(missing);
    EXPECT_EQ(missing->width, 0);
    EXPECT_EQ(missing->height, 0);
    EXPECT_EQ(webcam_sources_started(), 1);
    webcam_sources_update();
    EXPECT_EQ(missing->image_out->image, nullptr);
    webcam_source_stop(missing);
}

TEST_F(WebcamTest, RestartedCaptureDeliversAgain)
{
    webcam_source_object *s = source(0);
    for (int round = 0; round < 3; round++) {
        webcam_source_start(s);
        ASSERT_TRUE(capture_is_device_setup(0)) << round;
        // The fake device counts from 1 again after each restart. A result of 1 in every round
        // shows that the stop really ended the previous stream.
        ASSERT_EQ(camera_fake_deliver(0), 1) << round;
        webcam_sources_update();
        EXPECT_EQ(rgb_at(s->image_out->image, 0, 0), camera_fake_colour(1)) << round;
        const int32_t stamp = s->stamp;
        ASSERT_EQ(camera_fake_deliver(0), 2);
        webcam_sources_update();
        // The two frames are delivered with no wait between them, and still the second needs a
        // strictly later stamp.
        EXPECT_GT(s->stamp, stamp);
        EXPECT_EQ(rgb_at(s->image_out->image, 0, 0), camera_fake_colour(2)) << round;
        webcam_source_stop(s);
    }
}

TEST_F(WebcamTest, TheFrameTickPollsTheSources)
{
    // The global system object is swapped for one owned by the test. It has to be put back before
    // TearDown, which frees the made objects and would leave the global pointing at freed memory.
    system_object *saved = system_global;
    system_object *sys = reinterpret_cast<system_object *>(make(SYSTEM_TYPE_ID));
    system_global = sys;
    vm_state.program_started = true;
    webcam_source_object *s = source(0);
    webcam_source_start(s);
    ASSERT_EQ(camera_fake_deliver(0), 1);
    // The frame is already waiting, so the two ticks differ only in the time since the last one:
    // about 0 ms here, which is too early, and at least 25 ms in the second, which is past the 20
    // ms limit.
    sys->last_tick_time = uint32_t(clock_ms());
    app_idle_tick(0, 0, 0, 0);
    EXPECT_EQ(s->image_out->image, nullptr) << "less than 20 ms after the last tick";
    sys->last_tick_time = uint32_t(clock_ms()) - 25;
    app_idle_tick(0, 0, 0, 0);
    ASSERT_NE(s->image_out->image, nullptr);
    EXPECT_EQ(rgb_at(s->image_out->image, 0, 0), camera_fake_colour(1));
    vm_state.program_started = false;
    system_global = saved;
}

TEST_F(WebcamTest, ReleasedWhileFramesArrive)
{
    const camera_fake_device devices[] = {small_device("Desk", 32, 16)};
    // This replaces the devices from SetUp with a single one whose own thread delivers frames, so
    // releases below can overlap with a delivery.
    camera_use_fake(devices, 1, 1);
    for (int round = 0; round < 3; round++) {
        webcam_source_object *s = source(0);
        auto *w = reinterpret_cast<webcam_object *>(make(WEBCAM_TYPE_ID, root));
        effect(EFFECT_GREYSCALE_TYPE_ID, s->image_out);
        webcam_source_start(s);
        webcam_start(w);
        // Waits for a first frame for at least 2 seconds, 2000 sleeps of 1 ms, before giving up.
        // In round 1 the device is still running from round 0, so the wait may end at once.
        for (int i = 0; i < 2000 && capture_device_frame_time(0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        webcam_sources_update();
        EXPECT_NE(s->image_out->image, nullptr);
        // Released in the middle of capture, in either order.
        object_header *first = round % 2 ? &s->header : &w->base.base.header;
        object_header *second = round % 2 ? &w->base.base.header : &s->header;
        // Even rounds free the webcam first and odd rounds the source. The update after each
        // release would touch freed memory if a released source were still listed.
        for (object_header *o : {first, second}) {
            // The object must leave the list before it is freed here, or free_made would free it a
            // second time in TearDown.
            made.erase(std::find(made.begin(), made.end(), o));
            object_free(o);
            webcam_sources_update();
        }
        EXPECT_EQ(webcam_sources_started(), 0);
        EXPECT_TRUE(capture_is_device_setup(0)) << "the device keeps running";
        // Stopping after round 1 makes round 2 set the device up afresh, while round 1 joined one
        // that was already running.
        if (round == 1) capture_stop_device(0);
    }
}

TEST_F(WebcamTest, CopiesKeepTheirOwnConnectors)
{
    webcam_source_object *s = source(0);
    auto *copy = reinterpret_cast<webcam_source_object *>(object_clone_tree(&s->header, false));
    ASSERT_NE(copy, nullptr);
    // The copy was not created through make, so it is added by hand to be freed with the other
    // objects.
    made.push_back(&copy->header);
    EXPECT_NE(copy->image_out, s->image_out);
    EXPECT_NE(copy->audio_out, s->audio_out);
    EXPECT_TRUE(image_connector_is(&copy->image_out->header));
}

// --- drawn on the offscreen OpenGL context ---

class WebcamDrawTest : public WebcamTest
{
  protected:
    // The OpenGL device comes up before stderr is held back for the capture
    // layer (it holds back the device's own lines meanwhile).
    void SetUp() override
    {
        vm_reset();
        // The base fixture is called directly because WebcamTest::SetUp would begin the stderr
        // capture too early, and use_opengl could not hold back its own lines while that one is
        // open.
        SceneFixture::SetUp();
        use_opengl();
        use_fake_devices();
    }
    // Leaves the frame open so that the caller can read pixels. Each call has to be followed by
    // render_end_frame before the next.
    void frame()
    {
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
    }
    // Scene rows count from the top and gl_pixel rows from the bottom, so y = 0 reads row
    // window_height - 1.
    static uint32_t at(int32_t x, int32_t y) { return gl_pixel(x, window_height - 1 - y); }
    // Appends an opaque alpha byte: 0x123456 becomes 0x123456FF, the form gl_pixel results are
    // compared in.
    static uint32_t rgba(uint32_t rgb) { return rgb << 8 | 0xFF; }
};

TEST_F(WebcamDrawTest, ShowsTheNewestFrameAtItsNativeSize)
{
    auto *w = reinterpret_cast<webcam_object *>(make(WEBCAM_TYPE_ID, root));
    w->index = 1; // 16 x 8
    w->base.x = 10;
    w->base.y = 20;
    call("start", WEBCAM_TYPE_ID, &w->base.base.header);
    EXPECT_EQ(w->base.native_width, 16);
    EXPECT_EQ(w->base.native_height, 8);
    EXPECT_EQ(w->updates, 100);

    frame();
    EXPECT_EQ(at(12, 22), 0x000000FFu) << "nothing before the first frame";
    render_end_frame();
    for (uint32_t n = 1; n <= 3; n++) {
        ASSERT_EQ(camera_fake_deliver(1), int32_t(n));
        // The second pass delivers frames 2 and 3 before drawing and moves n to 3, so the loop
        // draws twice, showing frame 1 and then frame 3.
        if (n == 2) {
            ASSERT_EQ(camera_fake_deliver(1), int32_t(++n)) << "only the newest is shown";
        }
        frame();
        const uint32_t c = rgba(camera_fake_colour(n));
        // At (10, 20) with 16 x 8 pixels the webcam covers x 10 to 25 and y 20 to 27. These points
        // are two opposite corners and one inside; the next three lie one pixel beyond the left,
        // right and bottom edges.
        for (auto [x, y] : {std::pair{10, 20}, {25, 27}, {17, 23}})
            EXPECT_PRED3(colour_near, at(x, y), c, 1) << "frame " << n << " at " << x << "," << y;
        for (auto [x, y] : {std::pair{9, 22}, {26, 22}, {12, 28}})
            EXPECT_EQ(at(x, y), 0x000000FFu) << "frame " << n << " outside at " << x << "," << y;
        render_end_frame();
    }
    EXPECT_EQ(w->base.width, 16) << "a width of 0 took the native size";
    EXPECT_EQ(w->base.height, 8);

    // Stopped: the last frame stays on screen; started again it shows new ones.
    call("stop", WEBCAM_TYPE_ID, &w->base.base.header);
    EXPECT_FALSE(capture_is_device_setup(1));
    frame();
    EXPECT_PRED3(colour_near, at(12, 22), rgba(camera_fake_colour(3)), 1);
    render_end_frame();
    call("start", WEBCAM_TYPE_ID, &w->base.base.header);
    // The restarted device numbers its frames from 1, so the colour of frame 1 must replace the
    // colour of frame 3 that stayed on screen.
    ASSERT_EQ(camera_fake_deliver(1), 1);
    frame();
    EXPECT_PRED3(colour_near, at(12, 22), rgba(camera_fake_colour(1)), 1);
    render_end_frame();
}

TEST_F(WebcamDrawTest, ScalesToItsSize)
{
    auto *w = reinterpret_cast<webcam_object *>(make(WEBCAM_TYPE_ID, root));
    w->index = 0; // 8 x 4, asked for at 32 x 16 and shown at that size
    w->base.width = 32;
    w->base.height = 16;
    webcam_start(w);
    // The device has no 32 x 16 mode and stays at 8 x 4, so the picture is enlarged four times in
    // each direction when drawn.
    EXPECT_EQ(capture_device_width(0), 8);
    ASSERT_EQ(camera_fake_deliver(0), 1);
    frame();
    const uint32_t c = rgba(camera_fake_colour(1));
    EXPECT_PRED3(colour_near, at(1, 1), c, 1);
    EXPECT_PRED3(colour_near, at(30, 14), c, 1);
    // The drawn area ends at x = 31 and y = 15, so this point and the next lie outside it and must
    // show the clear colour.
    EXPECT_EQ(at(33, 5), 0x000000FFu);
    EXPECT_EQ(at(5, 17), 0x000000FFu);
    render_end_frame();
}

} // namespace
