// The device table over fake capture devices: listing, the 20 slots, the
// frame size choice, the format negotiation and its log lines, failed setups
// and their clean-up, and the newest frame copied on request.
#include "media/capture.h"

#include "imaging/image.h"
#include "platform/camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

// result is 0 for an exact match, 1 for the nearest size and -1 when there is none; in the last
// case the chosen size is not compared.
struct choose_case {
    const char *what;
    std::vector<camera_size_range> ranges;
    int32_t width, height;
    int32_t result, chosen_width, chosen_height;
};

TEST(CaptureChooseSize, NearestWidthOrExactMatch)
{
    // The fields are the smallest width and height, the largest width and height, then the two
    // steps. A single size has equal ends but still needs steps above zero, or it is not walked at
    // all.
    const camera_size_range vga = {640, 480, 640, 480, 1, 1}, hd = {1280, 720, 1280, 720, 1, 1};
    // Only the width decides what is nearest. For 1000, 1280 is 280 away and 640 is 360 away, so
    // 1280 wins; for 900 the distances are 380 and 260, so 640 wins. 700 is 100 from both 600 and
    // 800, and the first stays. In the stepped range 500 lies 20 from 480 and 140 from 640.
    const std::vector<choose_case> cases = {
        {"nearest width wins", {vga, hd}, 1000, 700, 1, 1280, 720},
        {"nearest width wins the other way", {vga, hd}, 900, 700, 1, 640, 480},
        {"exact match", {vga, hd}, 640, 480, 0, 640, 480},
        {"same width, other height is only nearest", {vga, hd}, 640, 360, 1, 640, 480},
        {"tie: the first found",
         {{600, 400, 600, 400, 1, 1}, {800, 600, 800, 600, 1, 1}},
         700,
         500,
         1,
         600,
         400},
        {"stepped range exact", {{160, 120, 640, 480, 160, 120}}, 480, 360, 0, 480, 360},
        {"stepped range nearest", {{160, 120, 640, 480, 160, 120}}, 500, 370, 1, 480, 360},
        {"stepped range stops at the maximum width",
         {{160, 120, 640, 480, 160, 120}},
         4000,
         3000,
         1,
         640,
         480},
        {"ranges without steps are not walked",
         {{640, 480, 640, 480, 0, 1}, {320, 240, 320, 240, 1, 0}},
         640,
         480,
         -1,
         0,
         0},
        {"no ranges", {}, 640, 480, -1, 0, 0},
    };
    for (const choose_case &c : cases) {
        int32_t w = 0, h = 0;
        EXPECT_EQ(capture_choose_size(c.ranges, c.width, c.height, &w, &h), c.result) << c.what;
        if (c.result >= 0) {
            EXPECT_EQ(w, c.chosen_width) << c.what;
            EXPECT_EQ(h, c.chosen_height) << c.what;
        }
    }
}

// Builds a fake camera offering two sizes unless told otherwise. The initial format is passed
// apart from the sizes and kinds, since a start without a size uses it as it stands.
camera_fake_device device(const char *name, std::vector<uint32_t> fourccs, camera_format initial,
                          std::vector<camera_size_range> sizes = {{640, 480, 640, 480, 1, 1},
                                                                  {1280, 720, 1280, 720, 1, 1}})
{
    return {name, std::move(sizes), std::move(fourccs), initial};
}

// A newline ends a line and does not begin another, so "a\nb\n" gives two lines, and a last line
// without a newline still counts. Empty text gives no lines, which lets the tests compare silence
// with an empty list.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class CaptureTest : public ::testing::Test
{
  protected:
    // The manager goes first, while the fake cameras it may still be streaming from exist; only
    // then is the system's camera source put back.
    void TearDown() override
    {
        webcam_manager_destroy();
        camera_use_system();
    }
    // With an interval of 0 a test hands over each frame itself through camera_fake_deliver. The
    // last test passes 1 to have frames arrive on their own.
    void use(const std::vector<camera_fake_device> &devices, uint32_t interval = 0)
    {
        camera_use_fake(devices.data(), int32_t(devices.size()), interval);
    }
    // Runs f and answers the debug lines it wrote.
    template <class F>
    static std::vector<std::string> logged(F f)
    {
        testing::internal::CaptureStderr();
        f();
        return lines_of(testing::internal::GetCapturedStderr());
    }
    // Packs the first three bytes with the first one highest, so the bytes 12 34 56 in hex read as
    // 0x123456. An RGB image can then be compared directly with a colour number.
    static uint32_t pixel(const image_record *image, int32_t x, int32_t y)
    {
        const uint8_t *p = image_pixel(image, x, y);
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    // Exchanges the outer bytes and keeps the middle one: 0x123456 becomes 0x563412, which is how
    // a BGR pixel reads through pixel().
    static uint32_t swapped(uint32_t c) { return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); }
};

const camera_format BGR_VGA = {CAMERA_BGR24, 640, 480, 0, 0};

TEST_F(CaptureTest, ListsTheDevicesWithTheirLines)
{
    use({device("Desk", {CAMERA_BGR24}, BGR_VGA), device("Door", {CAMERA_BGR24}, BGR_VGA)});
    int32_t n = -1;
    const std::vector<std::string> lines = logged([&] { n = capture_list_devices(); });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"info: Looking For Capture Devices.", "info: 0) Desk.",
                                               "info: 1) Door.", "info: 2 Device(s) found."}));
    EXPECT_STREQ(capture_get_device_name(1), "Door");
    // An index just past the end or below zero gives an empty string, not null.
    EXPECT_STREQ(capture_get_device_name(2), "");
    EXPECT_STREQ(capture_get_device_name(-1), "");
    // The fakes are replaced after a first listing, so the second one shows that the devices are
    // looked up again and not remembered.
    use({});
    EXPECT_EQ(logged([&] { n = capture_list_devices(); }),
              (std::vector<std::string>{"info: Looking For Capture Devices.", "info: 0 Device(s) found."}));
    EXPECT_EQ(n, 0);
}

TEST_F(CaptureTest, TwentySlotsAndNoOthers)
{
    // One camera more than there are slots: index 20 names a camera that exists, so its refusal
    // below can only come from the limit of the table.
    std::vector<camera_fake_device> many(21, device("Cam", {CAMERA_BGR24}, {CAMERA_BGR24, 160, 120, 0, 0}));
    use(many);
    logged([&] {
        // A size of 0 by 0 takes the camera's own format, hence the width of 160 checked
        // afterwards.
        for (int32_t i = 0; i < CAPTURE_MAX_DEVICES; i++) EXPECT_TRUE(capture_start_device(i, 0, 0)) << i;
    });
    for (int32_t i = 0; i < CAPTURE_MAX_DEVICES; i++) {
        EXPECT_TRUE(capture_is_device_setup(i)) << i;
        EXPECT_EQ(capture_device_width(i), 160) << i;
    }
    // Every call has to cope with an index outside the table by itself. Start refuses without a
    // line, the getters answer false, 0 or null, and only asking for pixels logs an error.
    for (int32_t index : {20, 21, -1, -20, INT32_MIN}) {
        std::vector<std::string> lines =
            logged([&] { EXPECT_FALSE(capture_start_device(index, 0, 0)) << index; });
        EXPECT_EQ(lines, std::vector<std::string>{}) << index;
        EXPECT_FALSE(capture_is_device_setup(index));
        EXPECT_EQ(capture_device_width(index), 0);
        EXPECT_EQ(capture_device_image(index), nullptr);
        EXPECT_EQ(capture_device_frame_time(index), 0);
        EXPECT_EQ(
            logged([&] { EXPECT_EQ(capture_get_pixels(index, true), -1); }),
            std::vector<std::string>{"err: Attempting to grab pixels from a device that is not setup."});
        capture_stop_device(index);
    }
}

TEST_F(CaptureTest, SetupAndStopSayWhatTheyDo)
{
    use({device("Desk", {CAMERA_BGR24}, BGR_VGA)});
    // The width 1000 is nearer to 1280 than to 640, so the setup goes on with 1280 by 720 and
    // names both sizes in its log.
    const std::vector<std::string> setup = logged([] { EXPECT_TRUE(capture_start_device(0, 1000, 700)); });
    EXPECT_EQ(setup, (std::vector<std::string>{
                         "info: Setting up device 0.",
                         "info: Desk.",
                         "info: Couldn't find preview pin, using SmartTee.",
                         "info: 1000 by 700 not supported closest supported size is 1280 720.",
                         "info: Setting capture size to 1280 by 720.",
                         "info: Media Type is RGB24 no conversion needed.",
                         "info: Device 0 is ready, setup complete.",
                     }));
    EXPECT_TRUE(capture_is_device_setup(0));
    EXPECT_EQ(capture_device_width(0), 1280);
    EXPECT_EQ(capture_device_height(0), 720);
    image_record *image = capture_device_image(0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->format, IMAGE_RGB);
    EXPECT_EQ(image->width, 1280);

    // The whole log is compared, so adding, dropping or reordering a step of the clean-up has to
    // be matched here.
    const std::vector<std::string> stop = logged([] { capture_stop_device(0); });
    EXPECT_EQ(stop, (std::vector<std::string>{
                        "info: Disconnecting device 0.",
                        "info: Freeing Grabber Callback.",
                        "info: Freeing Renderer.",
                        "info: Freeing Capture Source.",
                        "info: Freeing Grabber Filter.",
                        "info: Freeing Grabber.",
                        "info: Freeing Control.",
                        "info: Freeing Media Event.",
                        "info: Freeing Stream.",
                        "info: Removing filter Desk...",
                        "info: Filter Desk removed.",
                        "info: Freeing Capture Graph.",
                        "info: Freeing Main Graph.",
                        "info: Device 0 disconnected and freed.",
                    }));
    EXPECT_FALSE(capture_is_device_setup(0));
    EXPECT_EQ(capture_device_image(0), nullptr);
    // The first stop leaves the slot as if it had never been used, so a second stop finds nothing
    // to free and stays silent.
    EXPECT_EQ(logged([] { capture_stop_device(0); }), std::vector<std::string>{})
        << "a fresh record frees nothing";
}

TEST_F(CaptureTest, SizeAndFormatChoice)
{
    // Covers both ways to a format. With a size asked for, the kind comes from the device's list,
    // whose first entry wins even when the initial format is another kind. Without one, the
    // initial format is taken; a width of -5 counts as none although the height of 480 is valid.
    const struct {
        const char *what;
        std::vector<uint32_t> fourccs;
        camera_format initial;
        int32_t width, height;
        std::vector<std::string> lines; // between the name lines and the ready line
        int32_t got_width, got_height;
    } cases[] = {
        {"exact size",
         {CAMERA_BGR24},
         BGR_VGA,
         640,
         480,
         {"info: Setting capture size to 640 by 480.", "info: Media Type is RGB24 no conversion needed."},
         640,
         480},
        {"converted kind, named by the list",
         {CAMERA_YUYV},
         {CAMERA_YUYV, 640, 480, 0, 0},
         1280,
         720,
         {"info: Setting capture size to 1280 by 720.", "info: Media Type is YUY2 converted to RGB24."},
         1280,
         720},
        {"the list's order decides",
         {CAMERA_YUV420, CAMERA_GREY, CAMERA_UYVY},
         BGR_VGA,
         640,
         480,
         {"info: Setting capture size to 640 by 480.", "info: Media Type is IYUV converted to RGB24."},
         640,
         480},
        {"grey",
         {CAMERA_GREY},
         {CAMERA_GREY, 640, 480, 0, 0},
         640,
         480,
         {"info: Setting capture size to 640 by 480.", "info: Media Type is Y800 converted to RGB24."},
         640,
         480},
        {"no size asked: the device's own",
         {CAMERA_BGR24},
         {CAMERA_BGR24, 1280, 720, 0, 0},
         0,
         0,
         {"info: Default Format is set to 1280 by 720."},
         1280,
         720},
        {"a negative size asks for none",
         {CAMERA_BGR24},
         BGR_VGA,
         -5,
         480,
         {"info: Default Format is set to 640 by 480."},
         640,
         480},
    };
    for (const auto &c : cases) {
        use({device("Desk", c.fourccs, c.initial)});
        std::vector<std::string> lines =
            logged([&] { EXPECT_TRUE(capture_start_device(0, c.width, c.height)); });
        // Three fixed lines come first (the device number, its name, the preview pin) and the
        // ready line comes last. With fewer than four lines the range cut out below would be
        // invalid.
        ASSERT_GE(lines.size(), 4u) << c.what;
        EXPECT_EQ(lines.back(), "info: Device 0 is ready, setup complete.") << c.what;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end() - 1), c.lines) << c.what;
        EXPECT_EQ(capture_device_width(0), c.got_width) << c.what;
        EXPECT_EQ(capture_device_height(0), c.got_height) << c.what;
        // The device is stopped in each round, as a slot that is still ready would refuse the next
        // start.
        logged([] { capture_stop_device(0); });
    }
}

// Most cameras offer their large sizes only as Motion-JPEG: such a size is
// used, its frames decoded.
TEST_F(CaptureTest, SizesOfferedOnlyAsMotionJpegAreUsed)
{
    camera_fake_device d =
        device("Desk", {CAMERA_YUYV}, {CAMERA_YUYV, 640, 480, 0, 0}, {{640, 480, 640, 480, 1, 1}});
    // 1280 by 720 exists for this one kind only, while the YUYV list ends at 640 by 480. The setup
    // has to look beyond the first kind to find the size.
    d.only_in = {{CAMERA_MJPEG, {1280, 720, 1280, 720, 1, 1}}};
    use({d});
    std::vector<std::string> lines = logged([] { EXPECT_TRUE(capture_start_device(0, 1280, 720)); });
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end() - 1),
              (std::vector<std::string>{"info: Setting capture size to 1280 by 720.",
                                        "info: Media Type is OTHER converted to RGB24."}));
    ASSERT_TRUE(capture_is_device_setup(0));
    EXPECT_EQ(capture_device_width(0), 1280);
    EXPECT_EQ(capture_device_height(0), 720);
    ASSERT_EQ(camera_fake_deliver(0), 1);
    EXPECT_EQ(capture_get_pixels(0, true), 0);
    image_record *image = capture_device_image(0);
    ASSERT_NE(image, nullptr);
    // Checks the left edge, the middle and the right edge of the centre row, so a frame decoded
    // only in part is noticed. JPEG and the colour conversion are lossy, so each channel may be
    // off by up to 6.
    for (int32_t x : {0, 640, 1279}) {
        uint32_t got = pixel(image, x, 360), want = camera_fake_colour(1);
        for (int shift : {16, 8, 0}) EXPECT_NEAR(int(got >> shift & 255), int(want >> shift & 255), 6) << x;
    }
    // A size the other kind has stays with that kind.
    logged([] { capture_stop_device(0); });
    lines = logged([] { EXPECT_TRUE(capture_start_device(0, 640, 480)); });
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], "info: Media Type is YUY2 converted to RGB24.");
    logged([] { capture_stop_device(0); });
}

TEST_F(CaptureTest, FailedSetupsStayNotReadyAndAreFreed)
{
    const uint32_t H264 = camera_fourcc('H', '2', '6', '4');
    use({device("Desk", {H264}, {H264, 640, 480, 0, 0}), device("Door", {CAMERA_BGR24}, BGR_VGA)});
    // Start answers true although the setup fails: the result does not mean that the device is
    // ready. capture_is_device_setup has to be asked for that.
    std::vector<std::string> lines = logged([] { EXPECT_TRUE(capture_start_device(0, 320, 240)); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "info: Setting up device 0.",
                         "info: Desk.",
                         "info: Couldn't find preview pin, using SmartTee.",
                         "info: 320 by 240 not supported closest supported size is 640 480.",
                         "info: Capture Device doesn't support 640 by 480.  Reverting to 640 by 480.",
                         "err: Unable to connect pins - RenderStream().",
                     }));
    EXPECT_FALSE(capture_is_device_setup(0));
    EXPECT_EQ(capture_device_image(0), nullptr);
    // Without a size asked for, a device whose own kind cannot be converted fails the same way.
    lines = logged([] { EXPECT_TRUE(capture_start_device(0, 0, 0)); });
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info: Disconnecting device 0.") << "the first try's leftovers are freed first";
    EXPECT_EQ(lines.back(), "err: Unable to connect pins - RenderStream().");
    // A failed setup keeps what it had built, so a stop still has something to free even though
    // the device was never ready.
    lines = logged([] { capture_stop_device(0); });
    EXPECT_EQ(lines.front(), "info: Disconnecting device 0.");
    EXPECT_EQ(lines.back(), "info: Device 0 disconnected and freed.");

    // An index past the devices.
    lines = logged([] { EXPECT_TRUE(capture_start_device(5, 0, 0)); });
    EXPECT_EQ(lines,
              (std::vector<std::string>{"err: device[5] not found - you have 2 devices available.",
                                        "info: This means that the last device you can use is device[1]."}));
    EXPECT_FALSE(capture_is_device_setup(5));
    EXPECT_EQ(logged([] { capture_stop_device(5); }), std::vector<std::string>{});
}

TEST_F(CaptureTest, AReadyDeviceIsNotStartedAgain)
{
    use({device("Desk", {CAMERA_BGR24}, BGR_VGA)});
    logged([] { ASSERT_TRUE(capture_start_device(0, 640, 480)); });
    image_record *image = capture_device_image(0);
    std::vector<std::string> lines = logged([] { EXPECT_FALSE(capture_start_device(0, 1280, 720)); });
    EXPECT_EQ(lines, std::vector<std::string>{});
    // The same image pointer and the old width show that the refused start changed nothing;
    // callers holding the image can go on using it.
    EXPECT_EQ(capture_device_image(0), image);
    EXPECT_EQ(capture_device_width(0), 640);
    ASSERT_EQ(camera_fake_deliver(0), 1) << "still streaming";
}

TEST_F(CaptureTest, NewestFrameOnRequest)
{
    // A frame of 4 by 2 pixels is small enough to check its first and last pixel, at 0, 0 and 3,
    // 1.
    use({device("Desk", {CAMERA_BGR24}, BGR_VGA, {{4, 2, 4, 2, 1, 1}})});
    logged([] { ASSERT_TRUE(capture_start_device(0, 4, 2)); });
    image_record *image = capture_device_image(0);
    ASSERT_NE(image, nullptr);
    // A time of 0 means that no frame has arrived since the start. Asking for pixels then still
    // answers 0, as -1 is kept for a device that is not set up.
    EXPECT_EQ(capture_device_frame_time(0), 0) << "no frame yet";
    EXPECT_EQ(capture_get_pixels(0, true), 0);
    EXPECT_EQ(pixel(image, 0, 0), 0u) << "no frame: the image stays as it was";

    int32_t last_stamp = 0;
    // Three frames come in without one being fetched, so the copy after the loop shows that the
    // newest replaces the older ones and they do not queue up.
    for (uint32_t n = 1; n <= 3; n++) {
        ASSERT_EQ(camera_fake_deliver(0), int32_t(n));
        const int32_t stamp = capture_device_frame_time(0);
        // The times must strictly rise, so that a caller comparing with the last time it saw
        // cannot miss a frame delivered within the same millisecond.
        EXPECT_GT(stamp, last_stamp) << "every frame is later, even in the same millisecond";
        last_stamp = stamp;
    }
    EXPECT_EQ(capture_get_pixels(0, true), 0);
    EXPECT_EQ(pixel(image, 0, 0), camera_fake_colour(3)) << "the newest frame, RGB";
    EXPECT_EQ(pixel(image, 3, 1), camera_fake_colour(3));

    // The flag was cleared: changing the image shows no copy happens.
    image_pixel(image, 0, 0)[0] = 1;
    // With no new frame the call still answers 0 but leaves the image alone, so the byte set to 1
    // by hand survives.
    EXPECT_EQ(capture_get_pixels(0, true), 0);
    EXPECT_EQ(image_pixel(image, 0, 0)[0], 1);

    ASSERT_EQ(camera_fake_deliver(0), 4);
    // The flag only chooses the byte order: false copies the new frame as it came, with blue
    // first.
    EXPECT_EQ(capture_get_pixels(0, false), 0);
    EXPECT_EQ(pixel(image, 1, 0), swapped(camera_fake_colour(4))) << "without the swap the bytes stay BGR";
}

TEST_F(CaptureTest, StopAndStartWhileFramesArrive)
{
    // Frames arrive by themselves every interval, so starts and stops run against a live stream.
    // The YUYV format brings the conversion to RGB into play as well.
    use({device("Desk", {CAMERA_YUYV}, {CAMERA_YUYV, 64, 48, 0, 0}, {{64, 48, 64, 48, 1, 1}})}, 1);
    for (int round = 0; round < 4; round++) {
        logged([] { ASSERT_TRUE(capture_start_device(0, 64, 48)); });
        ASSERT_TRUE(capture_is_device_setup(0));
        // Waits for the first frame, for 2000 rounds of at least 1 ms, so a stream that never
        // starts fails the check below and does not hang the test. This relies on the frame time
        // being 0 again after each restart.
        for (int i = 0; i < 2000 && capture_device_frame_time(0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_NE(capture_device_frame_time(0), 0) << round;
        EXPECT_EQ(capture_get_pixels(0, true), 0);
        logged([] { capture_stop_device(0); });
    }
    // This device is left running on purpose: the manager has to end the stream itself. The slot
    // can still be asked about afterwards, and TearDown then calls the shut-down a second time.
    logged([] { ASSERT_TRUE(capture_start_device(0, 64, 48)); });
    // Shut-down with a device streaming.
    logged([] { webcam_manager_destroy(); });
    EXPECT_FALSE(capture_is_device_setup(0));
}

} // namespace
