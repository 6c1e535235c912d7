// The capture layer below the device table: frame conversion of every
// pixel format to BGR rows bottom-up, the fake devices (listing, format
// negotiation, numbered frames by hand and from their thread) and, where the
// machine has capture nodes, the Video4Linux2 path.
#include "platform/camera.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// BGR of a few studio-range colours as camera_convert computes them.
const bytes WHITE = {255, 255, 255}, BLACK = {0, 0, 0}, RED = {0, 0, 255};

// Joins pixel groups in the order given. For expected pictures that means the bottom row comes
// first.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One source frame and the picture it must become. The format lists the fourcc, width, height and
// bytes per row, where 0 means rows without padding.
struct convert_case {
    const char *what;
    camera_format format;
    bytes src;
    bytes expected; // BGR, the bottom row first
};

TEST(CameraConvert, EveryFormatGivesBgrRowsBottomUp)
{
    // In BGR24 the source rows are 1 to 6 and 7 to 12, so the result starts with 7. The 16-bit
    // formats are little-endian: 0x00, 0x7C reads as 0x7C00, red in XRGB555. In YUV, luma 235 and
    // 16 with chroma 128 are white and black, and Y 81, U 90, V 240 is red. YUYV at width 3 takes
    // two 4-byte pairs and drops the last pixel. With padding, YUV420 rows of 4 luma bytes have
    // chroma rows of 2.
    const std::vector<convert_case> cases = {
        {"BGR24",
         {CAMERA_BGR24, 2, 2, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}},
        {"RGB24", {CAMERA_RGB24, 2, 1, 0, 0}, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {"BGR32", {CAMERA_BGR32, 1, 2, 0, 0}, {1, 2, 3, 99, 4, 5, 6, 99}, {4, 5, 6, 1, 2, 3}},
        {"XBGR32", {CAMERA_XBGR32, 2, 1, 0, 0}, {1, 2, 3, 99, 4, 5, 6, 99}, {1, 2, 3, 4, 5, 6}},
        {"XRGB555 red green blue black",
         {CAMERA_XRGB555, 4, 1, 0, 0},
         {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0, 0},
         {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0}},
        {"RGB555", {CAMERA_RGB555, 1, 1, 0, 0}, {0xFF, 0x7F}, {255, 255, 255}},
        {"RGB565 red green blue white",
         {CAMERA_RGB565, 4, 1, 0, 0},
         {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF},
         {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255}},
        {"YUYV", {CAMERA_YUYV, 2, 1, 0, 0}, {235, 128, 16, 128}, cat({WHITE, BLACK})},
        {"YUYV odd width",
         {CAMERA_YUYV, 3, 1, 0, 0},
         {235, 128, 16, 128, 81, 90, 16, 240},
         cat({WHITE, BLACK, RED})},
        {"YVYU", {CAMERA_YVYU, 2, 1, 0, 0}, {81, 240, 81, 90}, cat({RED, RED})},
        {"UYVY", {CAMERA_UYVY, 2, 1, 0, 0}, {128, 235, 128, 16}, cat({WHITE, BLACK})},
        {"UYVY colour", {CAMERA_UYVY, 2, 1, 0, 0}, {90, 81, 240, 81}, cat({RED, RED})},
        {"YUV420",
         {CAMERA_YUV420, 2, 2, 0, 0},
         {235, 16, 16, 235, 128, 128},
         cat({BLACK, WHITE, WHITE, BLACK})},
        {"YUV420 plane order",
         {CAMERA_YUV420, 2, 2, 0, 0},
         {81, 81, 81, 81, 90, 240},
         cat({RED, RED, RED, RED})},
        {"YVU420 plane order",
         {CAMERA_YVU420, 2, 2, 0, 0},
         {81, 81, 81, 81, 240, 90},
         cat({RED, RED, RED, RED})},
        {"YVU410",
         {CAMERA_YVU410, 4, 1, 0, 0},
         {235, 235, 16, 16, 128, 128},
         cat({WHITE, WHITE, BLACK, BLACK})},
        {"Y41P",
         {CAMERA_Y41P, 8, 1, 0, 0},
         {128, 235, 128, 16, 90, 235, 240, 16, 81, 81, 81, 81},
         cat({WHITE, BLACK, WHITE, BLACK, RED, RED, RED, RED})},
        {"AYUV32", {CAMERA_AYUV32, 1, 1, 0, 0}, {7, 235, 128, 128}, WHITE},
        {"GREY", {CAMERA_GREY, 3, 1, 0, 0}, {0, 100, 255}, {0, 0, 0, 100, 100, 100, 255, 255, 255}},
        {"YUYV with padded rows",
         {CAMERA_YUYV, 2, 2, 8, 0},
         {235, 128, 235, 128, 9, 9, 9, 9, 16, 128, 16, 128},
         cat({BLACK, BLACK, WHITE, WHITE})},
        {"YUV420 with padded rows",
         {CAMERA_YUV420, 2, 2, 4, 0},
         {235, 235, 0, 0, 16, 16, 0, 0, 128, 0, 128, 0},
         cat({BLACK, BLACK, WHITE, WHITE})},
    };
    for (const convert_case &c : cases) {
        // The filler 0xEE occurs in no expected picture, so a byte the conversion leaves unwritten
        // shows up in the comparison.
        bytes dst(c.expected.size(), 0xEE);
        ASSERT_EQ(camera_convert(&c.format, c.src.data(), c.src.size(), dst.data()), 0) << c.what;
        EXPECT_EQ(dst, c.expected) << c.what;
        EXPECT_TRUE(camera_can_convert(c.format.fourcc)) << c.what;
    }
}

// Each case breaks one rule about size or shape and must return -1 with the output untouched, so a
// caller can keep its previous picture after a bad frame.
TEST(CameraConvert, RefusesFramesThatDoNotHoldTheirFormat)
{
    // BGR24 at 2 x 2 needs 12 bytes, so 11 fail. YUYV at 2 x 2 with a stride of 8 needs 8 + 4 =
    // 12, as the last row may omit its padding. A BGR24 row of 2 pixels takes 6 bytes, more than a
    // stride of 5. YUV420 at 2 x 2 needs 4 + 1 + 1 = 6. The width of 16385 comes with enough
    // bytes, so the width itself is what gets refused.
    const struct {
        const char *what;
        camera_format format;
        size_t size;
    } cases[] = {
        {"one byte short", {CAMERA_BGR24, 2, 2, 0, 0}, 11},
        {"last padded row may end early, but not inside the row", {CAMERA_YUYV, 2, 2, 8, 0}, 11},
        {"stride shorter than a row", {CAMERA_BGR24, 2, 2, 5, 0}, 100},
        {"planar chroma missing", {CAMERA_YUV420, 2, 2, 0, 0}, 5},
        {"planar stride shorter than a row", {CAMERA_YVU420, 4, 2, 2, 0}, 100},
        {"unknown format", {camera_fourcc('H', '2', '6', '4'), 2, 2, 0, 0}, 100},
        {"no JPEG picture", {CAMERA_MJPEG, 2, 2, 0, 0}, 100},
        {"zero width", {CAMERA_BGR24, 0, 2, 0, 0}, 100},
        {"negative height", {CAMERA_GREY, 2, -1, 0, 0}, 100},
        {"too wide", {CAMERA_GREY, 16385, 1, 0, 0}, 20000},
        {"negative stride", {CAMERA_GREY, 2, 1, -4, 0}, 100},
    };
    // One case claims 20000 bytes although this buffer holds 100, so it has to be refused before
    // any pixel is read.
    const bytes src(100, 200);
    for (const auto &c : cases) {
        bytes dst(64, 0xEE);
        EXPECT_EQ(camera_convert(&c.format, src.data(), c.size, dst.data()), -1) << c.what;
        EXPECT_EQ(dst, bytes(64, 0xEE)) << c.what;
    }
    // The counterpart of the 11-byte case above: the same format with one byte more is accepted,
    // which pins the limit from both sides.
    const camera_format ok{CAMERA_YUYV, 2, 2, 8, 0};
    bytes dst(12);
    EXPECT_EQ(camera_convert(&ok, src.data(), 12, dst.data()), 0) << "a padded frame whose last row is whole";
    EXPECT_FALSE(camera_can_convert(camera_fourcc('H', '2', '6', '4')));
    EXPECT_TRUE(camera_can_convert(CAMERA_MJPEG));
}

TEST(CameraConvert, FrameBytes)
{
    // Widths round up to whole pixel groups. YUYV at 3 x 2 takes 4 pixels of 2 bytes per row, 8 x
    // 2 = 16. Y41P at width 9 takes two 12-byte groups, 24. YUV420 at 3 x 3 has 9 luma bytes and
    // two 2 x 2 chroma planes, 9 + 4 + 4 = 17. YVU410 at 4 x 4 has 16 + 1 + 1 = 18. An empty
    // picture or an unknown format gives 0.
    const struct {
        uint32_t fourcc;
        int32_t w, h;
        size_t bytes;
    } cases[] = {
        {CAMERA_BGR24, 4, 3, 36},
        {CAMERA_XBGR32, 4, 3, 48},
        {CAMERA_YUYV, 3, 2, 16},
        {CAMERA_Y41P, 9, 1, 24},
        {CAMERA_YUV420, 3, 3, 17},
        {CAMERA_YVU410, 4, 4, 18},
        {CAMERA_GREY, 5, 1, 5},
        {CAMERA_GREY, 0, 1, 0},
        {camera_fourcc('H', '2', '6', '4'), 4, 4, 0},
        {CAMERA_MJPEG, 4, 4, 4 * 4 * 3 * 2 + 65536}, // the most one picture takes
    };
    for (const auto &c : cases)
        EXPECT_EQ(camera_frame_bytes(c.fourcc, c.w, c.h), c.bytes) << c.w << "x" << c.h;
}

// A w x h JPEG picture made by ffmpeg, left half red and right half blue.
bytes jpeg_picture(int w, int h)
{
    char folder[] = "/tmp/camera_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the array must be writable. On failure the
    // result is empty, which the caller checks for.
    if (!mkdtemp(folder)) return {};
    // Each half is w / 2 wide, so w has to be even for the joined picture to be w wide: 64 gives
    // two halves of 32.
    const std::string path = std::string(folder) + "/frame.jpg",
                      half = std::to_string(w / 2) + "x" + std::to_string(h);
    // The default Huffman option makes ffmpeg write the standard JPEG tables. A decoder can
    // therefore fill them in by itself when without_huffman_tables has cut them out.
    const std::string make = "ffmpeg -nostdin -v error -y -filter_complex 'color=c=0xDC1414:s=" + half +
                             "[a];color=c=0x1414DC:s=" + half +
                             "[b];[a][b]hstack' -frames:v 1 -q:v 2 -huffman default '" + path + "'";
    bytes picture;
    // A missing ffmpeg or a failed run gives a status other than 0 and leaves the picture empty.
    if (std::system(make.c_str()) == 0)
        if (FILE *f = fopen(path.c_str(), "rb")) {
            uint8_t buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) picture.insert(picture.end(), buf, buf + n);
            fclose(f);
        }
    // The file goes first because rmdir removes only empty directories. Both calls also run when
    // ffmpeg failed.
    remove(path.c_str());
    rmdir(folder);
    return picture;
}

// The picture without its Huffman table segments, as many webcams send it.
bytes without_huffman_tables(const bytes &jpeg)
{
    // The first two bytes are the start-of-image marker, which has no length field. The input must
    // hold at least these two.
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    // Walks the header segments, each 0xFF, a marker byte and a length. It stops at 0xDA, start of
    // scan, because the compressed data after it is not divided up this way.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        // The length is big-endian and counts its own two bytes but not the marker. With 0x00,
        // 0x1F it is 31, and the whole segment takes 33 bytes.
        size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // 0xC4 marks a Huffman table segment. Every other segment is copied whole, marker
        // included.
        if (jpeg[at + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
        at += 2 + length;
    }
    // From the scan on, everything is copied unchanged. If the walk ended early on something that
    // is no segment, the rest is kept as well.
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
    return out;
}

TEST(CameraConvert, MotionJpegFramesDecode)
{
    constexpr int W = 64, H = 48;
    const bytes picture = jpeg_picture(W, H);
    ASSERT_FALSE(picture.empty()) << "ffmpeg made no picture";
    const bytes bare = without_huffman_tables(picture);
    // A shorter result proves that tables were present and removed; otherwise both passes below
    // would test the same bytes.
    ASSERT_LT(bare.size(), picture.size());
    const camera_format format = {CAMERA_MJPEG, W, H, 0, 0};
    for (const bytes *frame : {&picture, &bare}) {
        bytes bgr(size_t(W) * H * 3, 0);
        ASSERT_EQ(camera_convert(&format, frame->data(), frame->size(), bgr.data()), 0);
        // The first and last rows are checked at x = 2 and x = 61, well away from the seam at x =
        // 32, where compression can blend the two colours.
        for (int y : {0, H - 1})
            for (int x : {2, W - 3}) {
                const uint8_t *p = bgr.data() + (size_t(y) * W + size_t(x)) * 3;
                bool left = x < W / 2;
                // Bytes are in BGR order, so blue is low on the left, where the picture is red
                // (220, 20, 20), and high on the right. The margin of 12 allows for lossy
                // compression and colour conversion.
                EXPECT_NEAR(p[0], left ? 20 : 220, 12) << x << "," << y;
                EXPECT_NEAR(p[1], 20, 12) << x << "," << y;
                EXPECT_NEAR(p[2], left ? 220 : 20, 12) << x << "," << y;
            }
    }
    // Another size, a cut picture and no picture at all are refused untouched.
    bytes bgr(size_t(W) * H * 3, 7);
    // The format asks for 49 rows while the picture has 48, so the size stored in the picture has
    // to be compared with the format.
    const camera_format other = {CAMERA_MJPEG, W, H + 1, 0, 0};
    EXPECT_EQ(camera_convert(&other, picture.data(), picture.size(), bgr.data()), -1);
    EXPECT_EQ(camera_convert(&format, picture.data(), picture.size() / 3, bgr.data()), -1);
    const bytes junk(500, 0x55);
    EXPECT_EQ(camera_convert(&format, junk.data(), junk.size(), bgr.data()), -1);
    // One buffer serves all three refusals, and a decoder that wrote part of a picture before
    // failing would have changed the 7s.
    EXPECT_EQ(bgr, bytes(size_t(W) * H * 3, 7));
}

// ---- fake devices ----

camera_fake_device fake(const char *name, std::vector<uint32_t> fourccs, camera_format initial)
{
    // Every fake made here offers a fixed 160 x 120 and a range from 320 x 240 to 640 x 480 in
    // steps of 160 x 120.
    return {name, {{160, 120, 160, 120, 1, 1}, {320, 240, 640, 480, 160, 120}}, std::move(fourccs), initial};
}

// Receives frames for the tests. The counter is atomic because a device thread may raise it while
// the test polls, but the bytes have no lock and may be read only when no frame can arrive, as
// after a delivery by hand or after camera_stop.
struct frame_log {
    std::atomic<int> count{0};
    bytes last;
    // A static function serves as the plain callback, and the log travels through the user
    // pointer. The log must therefore outlive the stream's deliveries.
    static void take(void *user, const uint8_t *bgr, size_t size)
    {
        auto *l = static_cast<frame_log *>(user);
        l->last.assign(bgr, bgr + size);
        // Counted after the copy, so a raised count means that frame's bytes were already stored.
        l->count++;
    }
};

class CameraFake : public ::testing::Test
{
  protected:
    // The choice of fake devices is global, so it is undone here to keep it from reaching the next
    // test.
    void TearDown() override { camera_use_system(); }
};

TEST_F(CameraFake, ListsNamesAndRefusesUnknownIndices)
{
    const camera_fake_device devices[] = {fake("Desk", {CAMERA_BGR24}, {CAMERA_BGR24, 160, 120, 0, 0}),
                                          fake("Door", {CAMERA_YUYV}, {CAMERA_YUYV, 320, 240, 0, 0})};
    camera_use_fake(devices, 2, 0);
    ASSERT_EQ(camera_count(), 2);
    EXPECT_STREQ(camera_name(0), "Desk");
    EXPECT_STREQ(camera_name(1), "Door");
    EXPECT_STREQ(camera_name(2), "");
    EXPECT_STREQ(camera_name(-1), "");
    for (int32_t index : {-1, 2, 1000}) {
        // Starts from a pointer that is not null, to show that a failed open sets it to null
        // itself instead of leaving it alone.
        camera_stream *s = reinterpret_cast<camera_stream *>(1);
        EXPECT_EQ(camera_open(index, &s), CAMERA_NO_DEVICE) << index;
        EXPECT_EQ(s, nullptr);
    }
}

TEST_F(CameraFake, TakesOnlyItsFormatsAndSnapsSizes)
{
    const camera_fake_device devices[] = {
        fake("Desk", {CAMERA_YUYV, CAMERA_GREY}, {CAMERA_YUYV, 160, 120, 0, 0})};
    camera_use_fake(devices, 1, 0);
    ASSERT_EQ(camera_count(), 1);
    camera_stream *s = nullptr;
    ASSERT_EQ(camera_open(0, &s), CAMERA_OK);
    EXPECT_EQ(camera_sizes(s).size(), 2u);
    camera_format f{};
    ASSERT_EQ(camera_get_format(s, &f), CAMERA_OK);
    EXPECT_EQ(f.fourcc, CAMERA_YUYV);
    // The device lists YUYV and GREY only, and a format outside its list is refused rather than
    // replaced by another.
    EXPECT_EQ(camera_set_format(s, CAMERA_BGR24, 160, 120, &f), CAMERA_REFUSED);
    EXPECT_EQ(camera_set_format(s, CAMERA_GREY, 0, 120, &f), CAMERA_REFUSED);
    // An impossible size is adjusted, not refused: 500 x 370 lands on the step grid at 320 + 160 =
    // 480 and 240 + 120 = 360. The caller has to read the result back from f.
    ASSERT_EQ(camera_set_format(s, CAMERA_GREY, 500, 370, &f), CAMERA_OK);
    EXPECT_EQ(f.fourcc, CAMERA_GREY);
    EXPECT_EQ(f.width, 480);
    EXPECT_EQ(f.height, 360);
    camera_close(s);
}

TEST_F(CameraFake, DeliversNumberedFramesUntilDetachedOrStopped)
{
    const camera_fake_device devices[] = {
        fake("Desk", {CAMERA_YUYV, CAMERA_BGR24}, {CAMERA_BGR24, 160, 120, 0, 0})};
    camera_use_fake(devices, 1, 0);
    ASSERT_EQ(camera_count(), 1);
    camera_stream *s = nullptr;
    ASSERT_EQ(camera_open(0, &s), CAMERA_OK);
    frame_log log;
    // camera_prepare has to come between opening and starting; until then a start reports
    // CAMERA_NOT_STARTED.
    EXPECT_EQ(camera_start(s, frame_log::take, &log), CAMERA_NOT_STARTED) << "no buffers yet";
    ASSERT_EQ(camera_prepare(s), CAMERA_OK);
    ASSERT_EQ(camera_start(s, frame_log::take, &log), CAMERA_OK);
    EXPECT_EQ(camera_set_format(s, CAMERA_YUYV, 160, 120, nullptr), CAMERA_REFUSED) << "not while streaming";
    for (int32_t n = 1; n <= 3; n++) {
        ASSERT_EQ(camera_fake_deliver(0), n);
        ASSERT_EQ(log.last.size(), size_t(160 * 120 * 3));
        const uint32_t c = camera_fake_colour(uint32_t(n));
        // The colour is 0xRRGGBB, so taking its bytes from the low end gives the BGR order of the
        // delivered frame.
        const bytes pixel = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
        // The frame has a single colour, so checking the first and last pixel shows that it was
        // filled from end to end.
        EXPECT_EQ(bytes(log.last.begin(), log.last.begin() + 3), pixel) << n;
        EXPECT_EQ(bytes(log.last.end() - 3, log.last.end()), pixel) << n;
    }
    EXPECT_NE(camera_fake_colour(1), camera_fake_colour(2));
    // Detaching cuts off the callback but not the device: the next delivery is still numbered 4
    // while the log stays at 3.
    camera_detach(s);
    EXPECT_EQ(camera_fake_deliver(0), 4);
    EXPECT_EQ(log.count.load(), 3);
    camera_stop(s);
    // Once the stream is stopped a delivery gives -1, the same answer as for a device that does
    // not exist.
    EXPECT_EQ(camera_fake_deliver(0), -1);
    EXPECT_EQ(camera_fake_deliver(7), -1);
    // Set up and started again, frames count from 1.
    camera_format f{};
    ASSERT_EQ(camera_set_format(s, CAMERA_YUYV, 160, 120, &f), CAMERA_OK);
    // The test prepares the stream again after the stop and format change. The device then starts
    // over at 1, while the log goes on from 3 to 4 because it is the same object.
    ASSERT_EQ(camera_prepare(s), CAMERA_OK);
    ASSERT_EQ(camera_start(s, frame_log::take, &log), CAMERA_OK);
    EXPECT_EQ(camera_fake_deliver(0), 1);
    EXPECT_EQ(log.count.load(), 4);
    camera_close(s);
}

TEST_F(CameraFake, ItsThreadDeliversUntilClosed)
{
    const camera_fake_device devices[] = {fake("Desk", {CAMERA_YUV420}, {CAMERA_YUV420, 160, 120, 0, 0})};
    // The last argument starts a delivering thread, so unlike in the tests above frames arrive
    // without camera_fake_deliver.
    camera_use_fake(devices, 1, 1);
    ASSERT_EQ(camera_count(), 1);
    for (int round = 0; round < 3; round++) {
        camera_stream *s = nullptr;
        ASSERT_EQ(camera_open(0, &s), CAMERA_OK);
        ASSERT_EQ(camera_prepare(s), CAMERA_OK);
        // The log lives for one round only, so a callback that came after camera_close could write
        // into a destroyed object.
        frame_log log;
        ASSERT_EQ(camera_start(s, frame_log::take, &log), CAMERA_OK);
        // Polls for three frames with 2000 sleeps of 1 ms, so a device that delivers nothing fails
        // the check below instead of hanging the test.
        for (int i = 0; i < 2000 && log.count.load() < 3; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Closing while frames arrive: nothing reaches the log afterwards.
        camera_close(s);
        const int seen = log.count.load();
        EXPECT_GE(seen, 3) << round;
        // The pause gives a late callback time to show itself. A count read directly after closing
        // could miss it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(log.count.load(), seen) << round;
    }
}

TEST_F(CameraFake, TheEnvironmentAsksForFakeDevices)
{
    // Whole numbers from 0 to 20 are taken as a count of fakes. 21, -1 and text such as 2x, which
    // merely begins with a number, fall back to the machine's own devices.
    const struct {
        const char *value;
        int32_t fakes; // -1: the machine's own devices
    } cases[] = {{"3", 3}, {"20", 20}, {"0", 0}, {"21", -1}, {"-1", -1}, {"2x", -1}, {"x", -1}, {"", -1}};
    camera_use_system();
    for (const auto &c : cases) {
        setenv("TESMOR_FAKE_CAMERAS", c.value, 1);
        // The variable changes on every pass with no other call in between, so camera_count has to
        // read it anew each time.
        const int32_t n = camera_count();
        if (c.fakes < 0) {
            // What the machine has cannot be known here, so only the name is checked. rfind with
            // position 0 matches at the start alone, which makes it a prefix test, and with no
            // devices the text is empty and passes.
            EXPECT_EQ(std::string(n > 0 ? camera_name(0) : "").rfind("Fake Camera", 0), std::string::npos)
                << c.value;
            continue;
        }
        EXPECT_EQ(n, c.fakes) << c.value;
        if (n == 0) continue;
        EXPECT_STREQ(camera_name(0), "Fake Camera 1");
        // Names count from 1 and indices from 0, so with 20 fakes the last one is index 19 and is
        // called Fake Camera 20.
        EXPECT_EQ(std::string(camera_name(n - 1)), "Fake Camera " + std::to_string(n));
        camera_stream *s = nullptr;
        ASSERT_EQ(camera_open(0, &s), CAMERA_OK);
        camera_format f{};
        ASSERT_EQ(camera_get_format(s, &f), CAMERA_OK);
        EXPECT_EQ(f.fourcc, CAMERA_BGR24);
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        camera_close(s);
    }
    unsetenv("TESMOR_FAKE_CAMERAS");
}

// ---- the machine's capture nodes ----

bool camera_machine_has_nodes()
{
    // If /dev cannot be opened the pointer is null, the loop does not run and the answer is false,
    // which makes the test below skip.
    DIR *dir = opendir("/dev");
    bool found = false;
    while (dir && !found)
        if (dirent *e = readdir(dir))
            found = strncmp(e->d_name, "video", 5) == 0;
        else
            break;
    if (dir) closedir(dir);
    return found;
}

TEST(CameraV4l2, OpensTheFirstDeviceAndStreamsAFrame)
{
    // The variable may be set in the environment the tests run in, and fake devices would then
    // stand in for the real ones.
    unsetenv("TESMOR_FAKE_CAMERAS");
    camera_use_system();
    if (!camera_machine_has_nodes()) GTEST_SKIP() << "no /dev/video* node on this machine";
    const int32_t n = camera_count();
    // A node alone is not enough: one /dev/video* entry may exist without being able to capture
    // and stream.
    if (n == 0) GTEST_SKIP() << "no /dev/video* node captures and streams";
    EXPECT_STRNE(camera_name(0), "");
    camera_stream *s = nullptr;
    ASSERT_EQ(camera_open(0, &s), CAMERA_OK);
    camera_format f{};
    ASSERT_EQ(camera_get_format(s, &f), CAMERA_OK);
    EXPECT_GT(f.width, 0);
    for (const camera_size_range &r : camera_sizes(s)) {
        EXPECT_LE(r.min_width, r.max_width);
        EXPECT_LE(r.min_height, r.max_height);
    }
    // Streaming is tried only if the device's current format can be converted and its buffers can
    // be set up. Otherwise the test ends after the checks above.
    if (camera_can_convert(f.fourcc) && camera_prepare(s) == CAMERA_OK) {
        frame_log log;
        ASSERT_EQ(camera_start(s, frame_log::take, &log), CAMERA_OK);
        for (int i = 0; i < 3000 && log.count.load() < 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Stopping comes before the log is read, because its bytes are not protected against a
        // frame arriving at the same time.
        camera_stop(s);
        // A camera that sends nothing within the wait does not fail the test. If a frame came, it
        // must be BGR rows without padding: 640 x 480 would give 921600 bytes.
        if (log.count.load() > 0) {
            EXPECT_EQ(log.last.size(), size_t(f.width) * size_t(f.height) * 3);
        }
    }
    camera_close(s);
}

} // namespace
