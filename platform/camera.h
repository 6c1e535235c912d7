// Video capture devices: the Video4Linux2 capture nodes of the machine
// (/dev/video*), or fake devices that produce numbered test frames.
//
// Devices are numbered 0, 1, ... in the order of their node numbers; only
// nodes that capture video and stream count. A device is opened into a
// camera_stream, its offered frame sizes and current format read, a format
// set, and then it streams: a thread of the stream converts every frame the
// device delivers into BGR bytes, rows bottom-up (the packed 24-bit layout
// the capture layer above expects), and hands it to the frame callback.
//
// Fake devices replace the machine's devices after camera_use_fake, or when
// the environment variable TESMOR_FAKE_CAMERAS holds a count (0..20) when
// the devices are listed: that many devices named "Fake Camera N" offering 160 x 120,
// 320 x 240 and 640 x 480 in BGR24 and YUYV, and 1280 x 720 in MJPEG only,
// 320 x 240 BGR24 by default,
// delivering a frame every 30 ms. Frame n of a fake device is filled with
// camera_fake_colour(n); frames are numbered from 1 per start.
//
// Listing and opening: main thread. The frame callback runs on the stream's
// thread (or on the caller's thread for camera_fake_deliver), never after
// camera_detach or camera_close returned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t camera_fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// The pixel formats the conversion understands (the kernel's codes).
constexpr uint32_t CAMERA_BGR24 = camera_fourcc('B', 'G', 'R', '3');   // B, G, R
constexpr uint32_t CAMERA_RGB24 = camera_fourcc('R', 'G', 'B', '3');   // R, G, B
constexpr uint32_t CAMERA_BGR32 = camera_fourcc('B', 'G', 'R', '4');   // B, G, R, x
constexpr uint32_t CAMERA_XBGR32 = camera_fourcc('X', 'R', '2', '4');  // B, G, R, x
constexpr uint32_t CAMERA_XRGB555 = camera_fourcc('X', 'R', '1', '5'); // 16-bit LE x:1 r:5 g:5 b:5
constexpr uint32_t CAMERA_RGB555 = camera_fourcc('R', 'G', 'B', 'O');  // the same layout
constexpr uint32_t CAMERA_RGB565 = camera_fourcc('R', 'G', 'B', 'P');  // 16-bit LE r:5 g:6 b:5
constexpr uint32_t CAMERA_YUYV = camera_fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t CAMERA_YVYU = camera_fourcc('Y', 'V', 'Y', 'U');
constexpr uint32_t CAMERA_UYVY = camera_fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t CAMERA_YUV420 = camera_fourcc('Y', 'U', '1', '2'); // planes Y, U, V (4:2:0)
constexpr uint32_t CAMERA_YVU420 = camera_fourcc('Y', 'V', '1', '2'); // planes Y, V, U (4:2:0)
constexpr uint32_t CAMERA_YVU410 = camera_fourcc('Y', 'V', 'U', '9'); // planes Y, V, U (4:1:0)
constexpr uint32_t CAMERA_Y41P = camera_fourcc('Y', '4', '1', 'P');   // packed 4:1:1, 12 bytes per 8 pixels
constexpr uint32_t CAMERA_AYUV32 = camera_fourcc('A', 'Y', 'U', 'V'); // A, Y, U, V
constexpr uint32_t CAMERA_GREY = camera_fourcc('G', 'R', 'E', 'Y');
constexpr uint32_t CAMERA_MJPEG = camera_fourcc('M', 'J', 'P', 'G'); // one JPEG picture per frame

// A range of frame sizes: from the minimum in steps of (step_width,
// step_height); one size has minimum = maximum.
struct camera_size_range {
    int32_t min_width, min_height;
    int32_t max_width, max_height;
    int32_t step_width, step_height;
};

// A pixel format and frame size. bytes_per_line is the stride of the first
// plane (0 for packed rows); image_size the bytes of one frame (0: computed).
struct camera_format {
    uint32_t fourcc;
    int32_t width, height;
    int32_t bytes_per_line;
    int32_t image_size;
};

// Conversion of one frame into width x height BGR pixels, rows bottom-up
// (dst holds width * height * 3 bytes). The source must hold the whole frame
// as its format, sizes and stride say (a Motion-JPEG frame: one JPEG picture
// of that size, its Huffman tables may be left out); -1 (dst untouched) for
// an unknown format, a size below 1 or above 16384 pixels, a stride shorter
// than a row, or too few source bytes (a JPEG picture that does not decode,
// or has another size).
int camera_convert(const camera_format *format, const uint8_t *src, size_t size, uint8_t *dst);
// True for the formats camera_convert understands.
bool camera_can_convert(uint32_t fourcc);
// Bytes of one frame of that format and size with packed rows (the most a
// Motion-JPEG frame takes); 0 for an unknown format.
size_t camera_frame_bytes(uint32_t fourcc, int32_t width, int32_t height);

// --- Devices ---

// Lists the devices anew; their number.
int32_t camera_count();
// Name of device i of the last listing (UTF-8); empty for an unknown index.
const char *camera_name(int32_t index);

struct camera_stream;

// Why a step of the stream failed.
enum camera_error : int32_t {
    CAMERA_OK = 0,
    CAMERA_NO_DEVICE = -1,     // the index names no device, or it cannot be opened
    CAMERA_NO_CAPTURE = -2,    // the device offers no streaming capture
    CAMERA_NO_FORMAT = -3,     // its current format cannot be read
    CAMERA_REFUSED = -4,       // the format asked for was not taken
    CAMERA_NO_BUFFERS = -5,    // no frame buffers could be had
    CAMERA_NOT_STARTED = -6,   // streaming or its thread did not start
    CAMERA_CANNOT_CONVERT = -7 // the device's format is not one camera_convert knows
};

// Opens device i of the last listing.
camera_error camera_open(int32_t index, camera_stream **stream);
// Stops streaming (waiting for the thread) and closes; null does nothing.
void camera_close(camera_stream *stream);
// The frame size ranges the device offers in formats camera_convert knows.
std::vector<camera_size_range> camera_sizes(camera_stream *stream);
// The current format.
camera_error camera_get_format(camera_stream *stream, camera_format *format);
// Asks for the format; CAMERA_OK when the device took that pixel format
// (*accepted, unless null, then holds what it took, whose size may differ).
// Refused while the stream has buffers or streams.
camera_error camera_set_format(camera_stream *stream, uint32_t fourcc, int32_t width, int32_t height,
                               camera_format *accepted);

// The frame callback: a converted frame of the current format's size.
typedef void (*camera_frame_fn)(void *user, const uint8_t *bgr, size_t size);
// Makes the frame buffers of the current format (CAMERA_NO_BUFFERS,
// CAMERA_CANNOT_CONVERT).
camera_error camera_prepare(camera_stream *stream);
// Starts streaming into the callback (CAMERA_NOT_STARTED).
camera_error camera_start(camera_stream *stream, camera_frame_fn fn, void *user);
// No callback reaches the user once this returns.
void camera_detach(camera_stream *stream);
// Stops streaming and waits for the stream's thread; the stream may be
// closed or started again.
void camera_stop(camera_stream *stream);

// --- Fake devices ---

// A size range a fake device offers in one pixel format only.
struct camera_fake_format_sizes {
    uint32_t fourcc;
    camera_size_range sizes;
};

struct camera_fake_device {
    const char *name;
    std::vector<camera_size_range> sizes; // offered in every format of fourccs
    std::vector<uint32_t> fourccs; // pixel formats it takes (BGR24, RGB24, YUYV, UYVY, GREY, YUV420, MJPEG)
    camera_format initial;         // the current format before anything is set
    std::vector<camera_fake_format_sizes> only_in = {}; // more sizes, each in one format
};

// Replaces the machine's devices by these (copied); interval_ms 0 delivers
// frames only through camera_fake_deliver. Streams open on the old devices
// must be closed first.
void camera_use_fake(const camera_fake_device *devices, int32_t count, uint32_t interval_ms);
// Back to the machine's devices (and TESMOR_FAKE_CAMERAS).
void camera_use_system();
// Delivers the next numbered frame of the started stream of fake device i
// to its callback on the caller's thread; the frame's number, or -1 when
// that device is not streaming.
int32_t camera_fake_deliver(int32_t index);
// The colour of fake frame n, 0xRRGGBB.
uint32_t camera_fake_colour(uint32_t frame_number);
