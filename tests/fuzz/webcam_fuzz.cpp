// Converts any bytes as a capture frame: the first byte picks the pixel
// format, the next ones the width, height and row stride, the rest is the
// frame. Then the frame size choice walks ranges read from the same bytes,
// limited the way the capture layer limits what a device reports.
#include "media/capture.h"
#include "platform/camera.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

static const uint32_t fuzz_formats[] = {
    CAMERA_BGR24,  CAMERA_RGB24, CAMERA_BGR32,  CAMERA_XBGR32, CAMERA_XRGB555, CAMERA_RGB555,
    CAMERA_RGB565, CAMERA_YUYV,  CAMERA_YVYU,   CAMERA_UYVY,   CAMERA_YUV420,  CAMERA_YVU420,
    CAMERA_YVU410, CAMERA_Y41P,  CAMERA_AYUV32, CAMERA_GREY,   CAMERA_MJPEG,   0x34363248, // H264: refused
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    const size_t count = sizeof fuzz_formats / sizeof fuzz_formats[0];
    camera_format f{};
    f.fourcc = fuzz_formats[data[0] % count];
    f.width = int32_t(data[1] % 64) - 2;
    f.height = int32_t(data[2] % 64) - 2;
    f.bytes_per_line = int32_t(data[3]) * 2 - 8;
    std::vector<uint8_t> dst(size_t(std::max(f.width, 0)) * size_t(std::max(f.height, 0)) * 3 + 1);
    camera_convert(&f, data + 4, size - 4, dst.data());

    std::vector<camera_size_range> ranges;
    for (size_t at = 4; at + 12 <= size && ranges.size() < 8; at += 12) {
        auto side = [&](size_t i) { return int32_t((data[at + i] | data[at + i + 1] << 8) % 16385); };
        ranges.push_back({side(0), side(2), side(4), side(6), side(8) % 64, side(10) % 64});
    }
    int32_t w = 0, h = 0;
    capture_choose_size(ranges, int32_t(data[1]) * 8, int32_t(data[2]) * 8, &w, &h);
    return 0;
}
