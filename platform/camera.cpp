// Video capture over Video4Linux2, and fake devices for tests.
#include "platform/camera.h"
#include "platform/jpeg_errors.h"

#include <linux/videodev2.h>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace
{

// Captures video from V4L2 nodes or from fake devices and hands each frame to a callback as
// tightly packed B, G, R rows, bottom row first. A caller lists devices with camera_count, opens
// one by index, settles a format, then calls camera_prepare and camera_start; camera_stop also
// undoes the preparation, so a restart must prepare again. Frames come from a thread per stream,
// or from camera_fake_deliver when the fake interval is zero, and both routes end in
// camera_convert. The device tables are shared under camera_table_lock, while each stream's
// frame_lock covers its callback and streaming state.
constexpr int32_t CAMERA_MAX_SIDE = 16384;
constexpr int32_t CAMERA_FAKE_MAX = 20;
constexpr uint32_t CAMERA_FAKE_INTERVAL_MS = 30;
constexpr int CAMERA_BUFFERS = 4;

// ---- conversion ----

inline uint8_t camera_clip(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One pixel of studio-range YUV (BT.601) as B, G, R.
inline void camera_yuv_pixel(int y, int u, int v, uint8_t *out)
{
    // Fixed-point arithmetic with 8 fraction bits; adding 128 rounds to nearest before the shift.
    // Luma 16 with neutral chroma 128 gives 0, and luma 235 gives (298 * 219 + 128) >> 8 = 255.
    // Values outside the studio range can leave 0..255, hence the clipping.
    const int c = 298 * (y - 16), d = u - 128, e = v - 128;
    out[0] = camera_clip((c + 516 * d + 128) >> 8);
    out[1] = camera_clip((c - 100 * d - 208 * e + 128) >> 8);
    out[2] = camera_clip((c + 409 * e + 128) >> 8);
}

// The layout picks the converter: packed formats go through their row function, planar ones
// through camera_convert_planar, and JPEG through the decoder. That is why row is null for the
// last two.
enum camera_layout { LAYOUT_PACKED, LAYOUT_PLANAR, LAYOUT_JPEG };

struct camera_format_info {
    uint32_t fourcc;
    camera_layout layout;
    int32_t pixels_per_group; // packed: pixels that share one group of bytes
    int32_t group_bytes;
    int32_t chroma_shift; // planar: log2 of the chroma subsampling on each axis
    // Converts `width` pixels of one row (packed) into B, G, R bytes.
    void (*row)(const uint8_t *src, int32_t width, uint8_t *dst);
};

void row_bgr24(const uint8_t *s, int32_t w, uint8_t *d)
{
    memcpy(d, s, size_t(w) * 3);
}
void row_rgb24(const uint8_t *s, int32_t w, uint8_t *d)
{
    for (int32_t i = 0; i < w; i++, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
}
void row_bgr32(const uint8_t *s, int32_t w, uint8_t *d)
{
    for (int32_t i = 0; i < w; i++, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
}
inline uint8_t camera_expand5(unsigned v)
{
    // The top bits are repeated in the low ones so that the full range is reached: 31 becomes 248
    // | 7 = 255 and 0 stays 0. A plain shift would stop at 248.
    return uint8_t(v << 3 | v >> 2);
}
inline uint8_t camera_expand6(unsigned v)
{
    return uint8_t(v << 2 | v >> 4);
}
void row_rgb555(const uint8_t *s, int32_t w, uint8_t *d)
{
    for (int32_t i = 0; i < w; i++, s += 2, d += 3) {
        // The 16-bit pixel is put together byte by byte, low byte first, so neither the host's
        // byte order nor the alignment of s matters.
        const unsigned p = unsigned(s[0]) | unsigned(s[1]) << 8;
        d[0] = camera_expand5(p & 31), d[1] = camera_expand5(p >> 5 & 31),
        d[2] = camera_expand5(p >> 10 & 31);
    }
}
void row_rgb565(const uint8_t *s, int32_t w, uint8_t *d)
{
    for (int32_t i = 0; i < w; i++, s += 2, d += 3) {
        const unsigned p = unsigned(s[0]) | unsigned(s[1]) << 8;
        d[0] = camera_expand5(p & 31), d[1] = camera_expand6(p >> 5 & 63), d[2] = camera_expand5(p >> 11);
    }
}
// 4:2:2 packed: two pixels in four bytes, Y0 at y0, Y1 at y0 + 2.
template <int Y0, int U, int V>
void row_422(const uint8_t *s, int32_t w, uint8_t *d)
{
    for (int32_t i = 0; i < w; i += 2, s += 4, d += 6) {
        camera_yuv_pixel(s[Y0], s[U], s[V], d);
        // With an odd width the last group holds one wanted pixel. Writing its second one would
        // run past the row, and on the last row written past the end of dst.
        if (i + 1 < w) camera_yuv_pixel(s[Y0 + 2], s[U], s[V], d + 3);
    }
}
// U0 Y0 V0 Y1 U4 Y2 V4 Y3 Y4 Y5 Y6 Y7: eight pixels in twelve bytes.
void row_y41p(const uint8_t *s, int32_t w, uint8_t *d)
{
    static const int y_at[8] = {1, 3, 5, 7, 8, 9, 10, 11};
    // The inner loop stops at w inside a group: a width of 10 reads two groups and takes just two
    // pixels from the second. Each chroma pair serves four neighbouring pixels.
    for (int32_t i = 0; i < w; i += 8, s += 12)
        for (int32_t k = 0; k < 8 && i + k < w; k++, d += 3) {
            const int u = k < 4 ? s[0] : s[4], v = k < 4 ? s[2] : s[6];
            camera_yuv_pixel(s[y_at[k]], u, v, d);
        }
}
void row_ayuv(const uint8_t *s, int32_t w, uint8_t *d)
{
    for (int32_t i = 0; i < w; i++, s += 4, d += 3) camera_yuv_pixel(s[1], s[2], s[3], d);
}
void row_grey(const uint8_t *s, int32_t w, uint8_t *d)
{
    for (int32_t i = 0; i < w; i++, d += 3) d[0] = d[1] = d[2] = s[i];
}

const camera_format_info camera_formats[] = {
    {CAMERA_BGR24, LAYOUT_PACKED, 1, 3, 0, row_bgr24},
    {CAMERA_RGB24, LAYOUT_PACKED, 1, 3, 0, row_rgb24},
    {CAMERA_BGR32, LAYOUT_PACKED, 1, 4, 0, row_bgr32},
    {CAMERA_XBGR32, LAYOUT_PACKED, 1, 4, 0, row_bgr32},
    {CAMERA_XRGB555, LAYOUT_PACKED, 1, 2, 0, row_rgb555},
    {CAMERA_RGB555, LAYOUT_PACKED, 1, 2, 0, row_rgb555},
    {CAMERA_RGB565, LAYOUT_PACKED, 1, 2, 0, row_rgb565},
    {CAMERA_YUYV, LAYOUT_PACKED, 2, 4, 0, row_422<0, 1, 3>},
    {CAMERA_YVYU, LAYOUT_PACKED, 2, 4, 0, row_422<0, 3, 1>},
    {CAMERA_UYVY, LAYOUT_PACKED, 2, 4, 0, row_422<1, 0, 2>},
    {CAMERA_Y41P, LAYOUT_PACKED, 8, 12, 0, row_y41p},
    {CAMERA_AYUV32, LAYOUT_PACKED, 1, 4, 0, row_ayuv},
    {CAMERA_GREY, LAYOUT_PACKED, 1, 1, 0, row_grey},
    {CAMERA_YUV420, LAYOUT_PLANAR, 0, 0, 1, nullptr},
    {CAMERA_YVU420, LAYOUT_PLANAR, 0, 0, 1, nullptr},
    {CAMERA_YVU410, LAYOUT_PLANAR, 0, 0, 2, nullptr},
    {CAMERA_MJPEG, LAYOUT_JPEG, 0, 0, 0, nullptr},
};

// Returns null for a format that is not in the table, which is how camera_can_convert decides. The
// pointer refers to the static table and needs no release.
const camera_format_info *camera_format_find(uint32_t fourcc)
{
    for (const camera_format_info &f : camera_formats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

int64_t camera_packed_row_bytes(const camera_format_info *f, int32_t width)
{
    // Rounds up to whole groups, since a group cannot be split. YUYV at width 5 takes (5 + 1) / 2
    // = 3 groups, or 12 bytes. Only for packed formats: the others have pixels_per_group 0, which
    // would divide by zero.
    return (int64_t(width) + f->pixels_per_group - 1) / f->pixels_per_group * f->group_bytes;
}

// Planar 4:2:0 or 4:1:0: the chroma planes follow the luma plane, each with
// the luma stride divided by the subsampling (V4L2's rule).
int camera_convert_planar(const camera_format_info *f, const camera_format *fmt, const uint8_t *src,
                          size_t size, uint8_t *dst)
{
    const int32_t w = fmt->width, h = fmt->height, shift = f->chroma_shift;
    // A bytes_per_line of 0 means that rows have no padding. The chroma stride then comes from the
    // rounded-up chroma width instead of from the luma stride.
    const int64_t stride = fmt->bytes_per_line > 0 ? fmt->bytes_per_line : w;
    const int64_t cw = (int64_t(w) + (1 << shift) - 1) >> shift,
                  ch = (int64_t(h) + (1 << shift) - 1) >> shift;
    const int64_t cstride = fmt->bytes_per_line > 0 ? stride >> shift : cw;
    if (stride < w || cstride < cw) return -1;
    const int64_t luma = stride * h, chroma = cstride * ch;
    // Checked before any pixel is read. A 640 x 480 picture in 4:2:0 without padding needs 307200
    // + 2 * 76800 = 460800 bytes; a shorter frame is refused whole.
    if (int64_t(size) < luma + 2 * chroma) return -1;
    const bool u_first = fmt->fourcc == CAMERA_YUV420;
    // YUV420 stores U before V, while the two YVU formats store V first. Only the plane addresses
    // differ, so one loop serves all three.
    const uint8_t *up = src + luma + (u_first ? 0 : chroma), *vp = src + luma + (u_first ? chroma : 0);
    for (int32_t y = 0; y < h; y++) {
        const uint8_t *yr = src + y * stride;
        const uint8_t *ur = up + (y >> shift) * cstride, *vr = vp + (y >> shift) * cstride;
        // Source rows run from the top and the destination from the bottom: row 0 lands in the
        // last row of dst.
        uint8_t *d = dst + size_t(h - 1 - y) * size_t(w) * 3;
        for (int32_t x = 0; x < w; x++, d += 3) camera_yuv_pixel(yr[x], ur[x >> shift], vr[x >> shift], d);
    }
    return 0;
}

// ---- Motion-JPEG ----

// One JPEG picture of exactly w x h into BGR rows, bottom-up. Frames of
// webcams often leave out the Huffman tables: the decoder then takes the
// standard ones. Only plain C locals live across the jump.
int camera_convert_jpeg(const uint8_t *src, size_t size, int32_t w, int32_t h, uint8_t *dst)
{
    if (size < 4 || size > size_t(UINT32_MAX)) return -1;
    jpeg_decompress_struct info;
    jpeg_guard errors;
    info.err = jpeg_guard_init(&errors);
    // A libjpeg error that reaches the guard's jump comes back here with a nonzero value, so the
    // decoder is released in one place and the frame is reported as unusable.
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&info);
        return -1;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, src, static_cast<unsigned long>(size));
    // The size is compared before decoding, because dst has room for exactly w x h pixels and a
    // picture of another size would not fit its rows.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width != JDIMENSION(w) ||
        info.image_height != JDIMENSION(h)) {
        jpeg_destroy_decompress(&info);
        return -1;
    }
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        // output_scanline is the row about to be read and libjpeg advances it, so the target
        // address is worked out anew for each call.
        JSAMPROW row = dst + size_t(h - 1 - int32_t(info.output_scanline)) * size_t(w) * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return 0;
}

// A w x h picture of one colour as a JPEG picture (a fake device's frame).
bool camera_encode_jpeg(int32_t w, int32_t h, uint32_t colour, std::vector<uint8_t> *out)
{
    // One row is enough, since all rows are alike. The colour is 0xRRGGBB and is stored here as R,
    // G, B to match JCS_RGB below, not in the B, G, R order of converted frames.
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int32_t x = 0; x < w; x++)
        row[size_t(x) * 3] = uint8_t(colour >> 16), row[size_t(x) * 3 + 1] = uint8_t(colour >> 8),
                        row[size_t(x) * 3 + 2] = uint8_t(colour);
    jpeg_compress_struct info;
    jpeg_guard errors;
    unsigned char *bytes = nullptr;
    unsigned long length = 0;
    info.err = jpeg_guard_init(&errors);
    if (setjmp(errors.back)) {
        jpeg_destroy_compress(&info);
        free(bytes);
        return false;
    }
    jpeg_create_compress(&info);
    // libjpeg allocates the output buffer and may replace it as it grows, updating bytes and
    // length. The caller frees it, hence the free after the copy into out.
    jpeg_mem_dest(&info, &bytes, &length);
    info.image_width = JDIMENSION(w);
    info.image_height = JDIMENSION(h);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    JSAMPROW r = row.data();
    for (int32_t y = 0; y < h; y++) jpeg_write_scanlines(&info, &r, 1);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    out->assign(bytes, bytes + length);
    free(bytes);
    return true;
}

} // namespace

bool camera_can_convert(uint32_t fourcc)
{
    return camera_format_find(fourcc) != nullptr;
}

size_t camera_frame_bytes(uint32_t fourcc, int32_t width, int32_t height)
{
    const camera_format_info *f = camera_format_find(fourcc);
    // 0 stands for an unknown format or an unusable size, and callers test for it. The side limit
    // also keeps the products below well inside 64 bits.
    if (!f || width < 1 || height < 1 || width > CAMERA_MAX_SIDE || height > CAMERA_MAX_SIDE) return 0;
    if (f->layout == LAYOUT_PACKED) return size_t(camera_packed_row_bytes(f, width) * height);
    // A JPEG picture of 8-bit samples stays below twice its pixels' bytes
    // (plus its headers).
    if (f->layout == LAYOUT_JPEG) return size_t(int64_t(width) * height * 3 * 2 + 65536);
    const int s = f->chroma_shift;
    // Chroma sides round up, so an odd edge still has samples. A 5 x 3 picture in 4:2:0 has 3 x 2
    // chroma planes: 15 + 2 * 6 = 27 bytes.
    const int64_t cw = (int64_t(width) + (1 << s) - 1) >> s, ch = (int64_t(height) + (1 << s) - 1) >> s;
    return size_t(int64_t(width) * height + 2 * cw * ch);
}

// Checks format and sizes before it reads anything, and returns -1 on refusal. dst must hold width
// * height * 3 bytes; its size is not passed, so the caller has to guarantee it. A JPEG that fails
// midway may leave dst partly written.
int camera_convert(const camera_format *fmt, const uint8_t *src, size_t size, uint8_t *dst)
{
    const camera_format_info *f = fmt ? camera_format_find(fmt->fourcc) : nullptr;
    if (!f || !src || !dst) return -1;
    const int32_t w = fmt->width, h = fmt->height;
    if (w < 1 || h < 1 || w > CAMERA_MAX_SIDE || h > CAMERA_MAX_SIDE || fmt->bytes_per_line < 0) return -1;
    if (f->layout == LAYOUT_PLANAR) return camera_convert_planar(f, fmt, src, size, dst);
    if (f->layout == LAYOUT_JPEG) return camera_convert_jpeg(src, size, w, h, dst);
    const int64_t row = camera_packed_row_bytes(f, w);
    const int64_t stride = fmt->bytes_per_line > 0 ? fmt->bytes_per_line : row;
    // The last row needs no padding after it. YUYV at 640 x 480 with a stride of 2048 needs 2048 *
    // 479 + 1280 bytes, not 2048 * 480.
    if (stride < row || int64_t(size) < stride * (h - 1) + row) return -1;
    for (int32_t y = 0; y < h; y++) f->row(src + y * stride, w, dst + size_t(h - 1 - y) * size_t(w) * 3);
    return 0;
}

// ---- devices and streams ----

struct camera_stream {
    int32_t index = -1;
    // After camera_open exactly one of fd and fake is 0 or more, and the code tells the two kinds
    // of stream apart by them.
    int fd = -1;       // V4L2 node; -1 for a fake device
    int32_t fake = -1; // index into the fake table
    camera_format format{};
    std::vector<std::pair<void *, size_t>> buffers; // mmap'd V4L2 buffers
    // Sized by camera_prepare for the format of that moment, which is one reason why the format
    // cannot be set while the stream is prepared.
    std::vector<uint8_t> scratch;                   // the converted frame
    std::vector<uint8_t> raw;                       // a fake device's frame before conversion
    uint32_t frame_number = 0;
    bool prepared = false, streaming = false;
    std::mutex frame_lock; // held while a frame is converted and handed over
    camera_frame_fn fn = nullptr;
    void *user = nullptr;
    int stop_fd = -1; // eventfd that ends the thread
    std::thread thread;
};

namespace
{

struct camera_node {
    std::string path;
    std::string name;
};

enum camera_mode { MODE_SYSTEM, MODE_FAKE };

// Also guards the mode and the list of nodes, which camera_name and camera_open read after
// camera_count has filled it.
std::mutex camera_table_lock; // the fake table and its streaming pointers
camera_mode camera_current_mode = MODE_SYSTEM;
std::vector<camera_node> camera_nodes;            // the last listing of the machine
std::vector<camera_fake_device> camera_fakes;     // the fake devices in use
std::vector<camera_stream *> camera_fake_streams; // the started stream of each fake
uint32_t camera_fake_interval = 0;
bool camera_env_fakes = false; // the fakes came from the environment

// Repeats a call that a signal interrupted, so callers see real failures only, with errno still
// set.
int camera_ioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do r = ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

// The nodes /dev/videoN in the order of N.
std::vector<std::pair<long, std::string>> camera_video_nodes()
{
    std::vector<std::pair<long, std::string>> found;
    DIR *dir = opendir("/dev");
    if (!dir) return found;
    while (dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, "video", 5) != 0) continue;
        const char *digits = e->d_name + 5;
        // Accepts digits alone, at most six, so the number fits a long and names such as
        // video-dec0 are passed over.
        if (!*digits || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 6) continue;
        found.emplace_back(strtol(digits, nullptr, 10), std::string("/dev/") + e->d_name);
    }
    closedir(dir);
    // Sorts by number first, so that video2 comes before video10; sorting by name would swap them.
    std::sort(found.begin(), found.end());
    return found;
}

void camera_list_system()
{
    // The list is rebuilt from nothing, so an index may mean another device after a new listing,
    // and name pointers from the old one are no longer valid.
    camera_nodes.clear();
    for (const auto &[number, path] : camera_video_nodes()) {
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (camera_ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // One physical device can have several nodes. capabilities describes the whole device
            // and device_caps this node, so the latter is used when present; otherwise a node that
            // cannot capture could be listed.
            const uint32_t caps =
                (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
                // The name is bounded by the size of the field, so it is read correctly even
                // without a closing zero.
                const char *card = reinterpret_cast<const char *>(cap.card);
                camera_nodes.push_back({path, std::string(card, strnlen(card, sizeof cap.card))});
            }
        }
        close(fd);
    }
}

camera_fake_device camera_env_device(int32_t n)
{
    camera_fake_device d;
    // The device keeps just a pointer to its name, so the text has static storage. n must be below
    // CAMERA_FAKE_MAX, which the caller checks.
    static char names[CAMERA_FAKE_MAX][32];
    snprintf(names[n], sizeof names[n], "Fake Camera %d", int(n + 1));
    d.name = names[n];
    d.sizes = {{160, 120, 160, 120, 1, 1}, {320, 240, 320, 240, 1, 1}, {640, 480, 640, 480, 1, 1}};
    d.fourccs = {CAMERA_BGR24, CAMERA_YUYV};
    d.initial = {CAMERA_BGR24, 320, 240, 0, 0};
    // MJPEG is missing from fourccs, so 1280 x 720 is its only size, and the other two formats do
    // not offer that size.
    d.only_in = {{CAMERA_MJPEG, {1280, 720, 1280, 720, 1, 1}}};
    return d;
}

// In system mode the environment may ask for fake devices.
void camera_apply_environment()
{
    const char *text = getenv("TESMOR_FAKE_CAMERAS");
    char *end = nullptr;
    const long n = text && *text ? strtol(text, &end, 10) : -1;
    // An unset, empty, out-of-range or partly numeric value such as 3x means no request, and fakes
    // made by an earlier request are dropped. 0 is a valid request: the fakes are active with no
    // device, which hides the real ones.
    if (n < 0 || n > CAMERA_FAKE_MAX || (end && *end)) {
        if (camera_env_fakes) {
            camera_fakes.clear();
            camera_fake_streams.clear();
            camera_env_fakes = false;
        }
        return;
    }
    // An unchanged count leaves the tables alone. Rebuilding them at each camera_count would clear
    // the pointers to started streams, and camera_fake_deliver could no longer reach them.
    if (camera_env_fakes && camera_fakes.size() == size_t(n)) return;
    camera_fakes.clear();
    for (int32_t i = 0; i < int32_t(n); i++) camera_fakes.push_back(camera_env_device(i));
    camera_fake_streams.assign(camera_fakes.size(), nullptr);
    camera_fake_interval = CAMERA_FAKE_INTERVAL_MS;
    camera_env_fakes = true;
}

bool camera_fakes_active()
{
    return camera_current_mode == MODE_FAKE || camera_env_fakes;
}

// ---- fake frames ----

// Fills the stream's raw frame with the colour in its pixel format.
bool camera_fake_paint(camera_stream *s, uint32_t colour)
{
    const camera_format &f = s->format;
    if (f.fourcc == CAMERA_MJPEG) return camera_encode_jpeg(f.width, f.height, colour, &s->raw);
    const size_t bytes = camera_frame_bytes(f.fourcc, f.width, f.height);
    if (!bytes) return false;
    s->raw.assign(bytes, 0);
    const int r = colour >> 16 & 255, g = colour >> 8 & 255, b = colour & 255;
    // The reverse of camera_yuv_pixel, up to rounding. Colour 70, 150, 240 gives y = (30098 >> 8)
    // + 16 = 133, u = 51 + 128 = 179 and v = -41 + 128 = 87.
    const uint8_t y = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    const uint8_t u = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    const uint8_t v = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    uint8_t *p = s->raw.data();
    const size_t pixels = size_t(f.width) * size_t(f.height);
    switch (f.fourcc) {
        case CAMERA_BGR24:
            for (size_t i = 0; i < pixels; i++)
                p[3 * i] = uint8_t(b), p[3 * i + 1] = uint8_t(g), p[3 * i + 2] = uint8_t(r);
            return true;
        case CAMERA_RGB24:
            for (size_t i = 0; i < pixels; i++)
                p[3 * i] = uint8_t(r), p[3 * i + 1] = uint8_t(g), p[3 * i + 2] = uint8_t(b);
            return true;
        case CAMERA_GREY: memset(p, (r + g + b) / 3, bytes); return true;
        case CAMERA_YUYV:
        case CAMERA_UYVY: {
            // Both formats carry the same four values for two pixels of one colour; they differ in
            // whether luma or chroma comes first.
            const uint8_t group[2][4] = {{y, u, y, v}, {u, y, v, y}};
            for (size_t i = 0; i + 4 <= bytes; i += 4) memcpy(p + i, group[f.fourcc == CAMERA_UYVY], 4);
            return true;
        }
        case CAMERA_YUV420: {
            memset(p, y, pixels);
            // What is left after the luma plane is two chroma planes of equal size, so the halves
            // are exact for odd sides too.
            const size_t chroma = (bytes - pixels) / 2;
            memset(p + pixels, u, chroma);
            memset(p + pixels + chroma, v, chroma);
            return true;
        }
        default: return false;
    }
}

// Must list the same formats as camera_fake_paint. camera_prepare asks it, so a fake stream in a
// format that cannot be painted is refused before it starts.
bool camera_fake_can_paint(uint32_t fourcc)
{
    static const uint32_t painted[] = {CAMERA_BGR24, CAMERA_RGB24,  CAMERA_GREY, CAMERA_YUYV,
                                       CAMERA_UYVY,  CAMERA_YUV420, CAMERA_MJPEG};
    return std::find(std::begin(painted), std::end(painted), fourcc) != std::end(painted);
}

// Converts and hands over one frame; the caller holds the frame lock.
void camera_hand_over(camera_stream *s, const uint8_t *data, size_t size)
{
    // fn is null after camera_detach; the stream then goes on running but its frames are dropped.
    // A frame that fails to convert is skipped in the same quiet way.
    if (!s->fn) return;
    if (camera_convert(&s->format, data, size, s->scratch.data()) != 0) return;
    s->fn(s->user, s->scratch.data(), s->scratch.size());
}

int32_t camera_fake_frame(camera_stream *s)
{
    // Held from the streaming check to the end of the callback, so camera_detach and camera_stop
    // wait for a frame in progress. The mutex is not recursive: the callback must not call either
    // of them on its own stream.
    std::lock_guard<std::mutex> hold(s->frame_lock);
    if (!s->streaming) return -1;
    // Numbers start at 1 after each start and also count frames that nobody receives. The number
    // decides the colour, so a test can tell which frame it got.
    const uint32_t n = ++s->frame_number;
    if (camera_fake_paint(s, camera_fake_colour(n))) camera_hand_over(s, s->raw.data(), s->raw.size());
    return int32_t(n);
}

// Waits for the stop event for up to timeout_ms; true when it came.
bool camera_wait_stop(int stop_fd, int timeout_ms)
{
    pollfd p{stop_fd, POLLIN, 0};
    // The event is never read, so it stays set and a later poll sees it as well. A failed or
    // interrupted poll counts as no stop.
    return poll(&p, 1, timeout_ms) > 0;
}

// The wait serves as both the frame timer and the stop check, so a stop does not have to sit out
// the interval. The first frame comes after one full interval.
void camera_fake_thread(camera_stream *s, uint32_t interval)
{
    while (!camera_wait_stop(s->stop_fd, int(interval))) camera_fake_frame(s);
}

void camera_v4l2_thread(camera_stream *s)
{
    for (;;) {
        pollfd p[2] = {{s->fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
        const int r = poll(p, 2, 500);
        if (r < 0 && errno == EINTR) continue;
        // The stop event is looked at before the frame, so a steady flow of frames cannot delay a
        // stop. An error or hang-up on the device also ends the thread; the stream still counts as
        // streaming until camera_stop.
        if (r < 0 || (p[1].revents & POLLIN) || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
        if (!(p[0].revents & POLLIN)) continue;
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (camera_ioctl(s->fd, VIDIOC_DQBUF, &buf) != 0) {
            // The node is opened non-blocking, so a buffer that is not ready after all gives
            // EAGAIN, and the loop goes back to waiting.
            if (errno == EAGAIN) continue;
            return; // the device went away
        }
        // A buffer that the driver marked as damaged is not shown, but it is still queued again
        // below.
        if (buf.index < s->buffers.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
            std::lock_guard<std::mutex> hold(s->frame_lock);
            // The byte count comes from the driver, so it is capped at the mapped length to keep
            // the conversion inside the mapping.
            const size_t used = std::min<size_t>(buf.bytesused, s->buffers[buf.index].second);
            camera_hand_over(s, static_cast<const uint8_t *>(s->buffers[buf.index].first), used);
        }
        // Returned only after the callback is done, because the driver may overwrite the buffer
        // once it is queued. Without this step the driver would run out of buffers and frames
        // would stop.
        if (camera_ioctl(s->fd, VIDIOC_QBUF, &buf) != 0) return;
    }
}

void camera_release_buffers(camera_stream *s)
{
    // The mappings go first, since a driver may refuse to free buffers that are still mapped.
    for (auto &[address, length] : s->buffers) munmap(address, length);
    s->buffers.clear();
    if (s->fd >= 0 && s->prepared) {
        // The count stays 0, which asks the driver to free its buffers.
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        camera_ioctl(s->fd, VIDIOC_REQBUFS, &req);
    }
    s->prepared = false;
}

camera_error camera_v4l2_prepare(camera_stream *s)
{
    v4l2_requestbuffers req{};
    req.count = CAMERA_BUFFERS;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant another number than the one asked for and writes it back to count,
    // which the loop below follows.
    if (camera_ioctl(s->fd, VIDIOC_REQBUFS, &req) != 0 || req.count < 1) return CAMERA_NO_BUFFERS;
    // Set as soon as the driver holds buffers, so that after a later failure
    // camera_release_buffers frees them along with the mappings made so far.
    s->prepared = true;
    for (uint32_t i = 0; i < req.count; i++) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (camera_ioctl(s->fd, VIDIOC_QUERYBUF, &buf) != 0) return CAMERA_NO_BUFFERS;
        void *address = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, buf.m.offset);
        if (address == MAP_FAILED) return CAMERA_NO_BUFFERS;
        s->buffers.emplace_back(address, buf.length);
        if (camera_ioctl(s->fd, VIDIOC_QBUF, &buf) != 0) return CAMERA_NO_BUFFERS;
    }
    return CAMERA_OK;
}

// The sizes a fake device offers in the format (all of them: 0).
std::vector<camera_size_range> camera_fake_sizes(const camera_fake_device &d, uint32_t fourcc)
{
    std::vector<camera_size_range> sizes;
    // A format adds the general sizes only if the device lists it; sizes tied to one format are
    // added below. An empty result means that the device does not offer the format.
    if (fourcc == 0 || std::find(d.fourccs.begin(), d.fourccs.end(), fourcc) != d.fourccs.end())
        sizes = d.sizes;
    for (const camera_fake_format_sizes &o : d.only_in)
        if (fourcc == 0 || o.fourcc == fourcc) sizes.push_back(o.sizes);
    return sizes;
}

// The offered size in the format nearest to the one asked for (what a driver does).
void camera_fake_snap(const camera_fake_device &d, uint32_t fourcc, int32_t *width, int32_t *height)
{
    int64_t best = -1;
    int32_t bw = *width, bh = *height;
    for (const camera_size_range &r : camera_fake_sizes(d, fourcc)) {
        auto snap = [](int32_t v, int32_t lo, int32_t hi, int32_t step) {
            v = std::clamp(v, lo, hi);
            // Rounds down to a step counted from the minimum: with minimum 100 and step 16, 150
            // becomes 100 + 48 = 148. A step of 0 leaves just the minimum.
            return step > 0 ? lo + (v - lo) / step * step : lo;
        };
        const int32_t w = snap(*width, r.min_width, r.max_width, r.step_width);
        const int32_t h = snap(*height, r.min_height, r.max_height, r.step_height);
        const int64_t distance = std::abs(int64_t(w) - *width) + std::abs(int64_t(h) - *height);
        // A tie keeps the earlier entry. With 160 x 120, 320 x 240 and 640 x 480 on offer, 400 x
        // 300 gives distances 420, 140 and 420, so 320 x 240 wins.
        if (best < 0 || distance < best) best = distance, bw = w, bh = h;
    }
    *width = bw, *height = bh;
}

} // namespace

uint32_t camera_fake_colour(uint32_t n)
{
    // Each channel wraps at 256 and moves at its own pace, so neighbouring frames differ clearly.
    // Frame 1 is 70, 150, 240; at frame 6 red has wrapped from 270 to 14.
    return ((n * 40 + 30) & 255) << 16 | ((n * 90 + 60) & 255) << 8 | ((n * 150 + 90) & 255);
}

// This call refreshes the device list, and camera_name and camera_open work on what it left.
// Without it, system mode has no devices to open.
int32_t camera_count()
{
    std::lock_guard<std::mutex> hold(camera_table_lock);
    if (camera_current_mode == MODE_SYSTEM) camera_apply_environment();
    if (camera_fakes_active()) return int32_t(camera_fakes.size());
    camera_list_system();
    return int32_t(camera_nodes.size());
}

const char *camera_name(int32_t index)
{
    std::lock_guard<std::mutex> hold(camera_table_lock);
    if (camera_fakes_active())
        return index >= 0 && size_t(index) < camera_fakes.size() && camera_fakes[index].name
                   ? camera_fakes[index].name
                   : "";
    // The pointer belongs to the list and lasts until the next listing. A bad index gives an empty
    // string, not null.
    return index >= 0 && size_t(index) < camera_nodes.size() ? camera_nodes[index].name.c_str() : "";
}

camera_error camera_open(int32_t index, camera_stream **out)
{
    *out = nullptr;
    std::lock_guard<std::mutex> hold(camera_table_lock);
    if (camera_fakes_active()) {
        if (index < 0 || size_t(index) >= camera_fakes.size()) return CAMERA_NO_DEVICE;
        camera_stream *s = new camera_stream;
        s->index = index;
        s->fake = index;
        s->format = camera_fakes[index].initial;
        *out = s;
        return CAMERA_OK;
    }
    if (index < 0 || size_t(index) >= camera_nodes.size()) return CAMERA_NO_DEVICE;
    const int fd = open(camera_nodes[index].path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return CAMERA_NO_DEVICE;
    v4l2_capability cap{};
    // The node is asked again, because it may have changed since the listing. A failed query
    // counts as no capabilities.
    const uint32_t caps = camera_ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0 ? 0
                          : (cap.capabilities & V4L2_CAP_DEVICE_CAPS)  ? cap.device_caps
                                                                       : cap.capabilities;
    camera_stream *s = new camera_stream;
    s->index = index;
    s->fd = fd;
    *out = s;
    // The stream is handed out with CAMERA_NO_CAPTURE too, so the caller must still close it. Its
    // format is all zero at this point, and camera_prepare refuses it until camera_get_format or
    // camera_set_format has filled it in.
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING) ? CAMERA_OK : CAMERA_NO_CAPTURE;
}

void camera_close(camera_stream *s)
{
    if (!s) return;
    // Ends the thread and releases the mappings before the node is closed and the object deleted,
    // since the thread uses both.
    camera_stop(s);
    if (s->fd >= 0) close(s->fd);
    delete s;
}

std::vector<camera_size_range> camera_sizes(camera_stream *s)
{
    std::vector<camera_size_range> sizes;
    if (!s) return sizes;
    if (s->fake >= 0) {
        std::lock_guard<std::mutex> hold(camera_table_lock);
        // The table may have been replaced since the stream was opened, so the index is checked
        // again.
        if (size_t(s->fake) < camera_fakes.size()) sizes = camera_fake_sizes(camera_fakes[s->fake], 0);
        return sizes;
    }
    // The driver ends both lists by failing the query; the fixed limits bound the loops if it
    // never does. Sizes shared by several formats appear once for each.
    for (uint32_t i = 0; i < 256; i++) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (camera_ioctl(s->fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        if (!camera_can_convert(desc.pixelformat)) continue;
        for (uint32_t k = 0; k < 1024; k++) {
            v4l2_frmsizeenum e{};
            e.index = k;
            e.pixel_format = desc.pixelformat;
            if (camera_ioctl(s->fd, VIDIOC_ENUM_FRAMESIZES, &e) != 0) break;
            if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                const int32_t w = int32_t(std::min<uint32_t>(e.discrete.width, CAMERA_MAX_SIDE));
                const int32_t h = int32_t(std::min<uint32_t>(e.discrete.height, CAMERA_MAX_SIDE));
                sizes.push_back({w, h, w, h, 1, 1});
                continue;
            }
            const v4l2_frmsize_stepwise &st = e.stepwise;
            const bool continuous = e.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
            auto side = [](uint32_t v) { return int32_t(std::min<uint32_t>(v, CAMERA_MAX_SIDE)); };
            sizes.push_back({side(st.min_width), side(st.min_height), side(st.max_width), side(st.max_height),
                             continuous ? 1 : side(st.step_width), continuous ? 1 : side(st.step_height)});
            // A stepwise or continuous answer covers the whole format in one entry, so there is
            // nothing more to ask.
            break;
        }
    }
    return sizes;
}

camera_error camera_get_format(camera_stream *s, camera_format *format)
{
    if (!s) return CAMERA_NO_DEVICE;
    if (s->fake >= 0) {
        *format = s->format;
        return CAMERA_OK;
    }
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (camera_ioctl(s->fd, VIDIOC_G_FMT, &f) != 0) return CAMERA_NO_FORMAT;
    // The driver's values are unsigned; capping them keeps a huge one from turning negative.
    const auto side = [](uint32_t v) { return int32_t(std::min<uint32_t>(v, INT32_MAX)); };
    *format = {f.fmt.pix.pixelformat, side(f.fmt.pix.width), side(f.fmt.pix.height),
               side(f.fmt.pix.bytesperline), side(f.fmt.pix.sizeimage)};
    s->format = *format;
    return CAMERA_OK;
}

camera_error camera_set_format(camera_stream *s, uint32_t fourcc, int32_t width, int32_t height,
                               camera_format *accepted)
{
    if (!s) return CAMERA_NO_DEVICE;
    camera_format unused{};
    if (!accepted) accepted = &unused;
    // Drivers refuse a new format while buffers are allocated, and the scratch frame has the old
    // size, so the stream must be stopped first.
    if (s->streaming || s->prepared || width < 1 || height < 1) return CAMERA_REFUSED;
    if (s->fake >= 0) {
        std::lock_guard<std::mutex> hold(camera_table_lock);
        if (size_t(s->fake) >= camera_fakes.size()) return CAMERA_NO_DEVICE;
        const camera_fake_device &d = camera_fakes[s->fake];
        if (camera_fake_sizes(d, fourcc).empty()) return CAMERA_REFUSED;
        camera_fake_snap(d, fourcc, &width, &height);
        s->format = {fourcc, width, height, 0, 0};
        *accepted = s->format;
        return CAMERA_OK;
    }
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = uint32_t(width);
    f.fmt.pix.height = uint32_t(height);
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may answer with another format or size. Another format is refused, but another
    // size is accepted, so callers must use the size in accepted.
    if (camera_ioctl(s->fd, VIDIOC_S_FMT, &f) != 0 || f.fmt.pix.pixelformat != fourcc) return CAMERA_REFUSED;
    return camera_get_format(s, accepted) == CAMERA_OK ? CAMERA_OK : CAMERA_REFUSED;
}

camera_error camera_prepare(camera_stream *s)
{
    if (!s) return CAMERA_NO_DEVICE;
    if (s->streaming) return CAMERA_NO_BUFFERS;
    // Drops what an earlier preparation left, so the function can be called again without leaking
    // buffers.
    camera_release_buffers(s);
    const camera_format &f = s->format;
    if (!camera_can_convert(f.fourcc) || (s->fake >= 0 && !camera_fake_can_paint(f.fourcc)) ||
        !camera_frame_bytes(f.fourcc, f.width, f.height))
        return CAMERA_CANNOT_CONVERT;
    // Allocated here so that the frame thread has a buffer of the right size and need not allocate
    // it for each frame.
    s->scratch.assign(size_t(f.width) * size_t(f.height) * 3, 0);
    if (s->fake >= 0) {
        s->prepared = true;
        return CAMERA_OK;
    }
    const camera_error e = camera_v4l2_prepare(s);
    if (e != CAMERA_OK) camera_release_buffers(s);
    return e;
}

camera_error camera_start(camera_stream *s, camera_frame_fn fn, void *user)
{
    // camera_prepare must have succeeded. Failures of the next two steps leave the stream
    // prepared, so the start can be tried again.
    if (!s || !s->prepared || s->streaming) return CAMERA_NOT_STARTED;
    s->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (s->stop_fd < 0) return CAMERA_NOT_STARTED;
    if (s->fd >= 0) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (camera_ioctl(s->fd, VIDIOC_STREAMON, &type) != 0) {
            close(s->stop_fd);
            s->stop_fd = -1;
            return CAMERA_NOT_STARTED;
        }
    }
    {
        // The callback and the streaming flag are in place before the thread exists; otherwise the
        // first frames could be lost.
        std::lock_guard<std::mutex> hold(s->frame_lock);
        s->fn = fn;
        s->user = user;
        s->frame_number = 0;
        s->streaming = true;
    }
    try {
        if (s->fd >= 0) {
            s->thread = std::thread(camera_v4l2_thread, s);
        } else {
            std::lock_guard<std::mutex> hold(camera_table_lock);
            // Lets camera_fake_deliver find the stream by index. A second stream started on the
            // same device takes over the slot.
            if (size_t(s->fake) < camera_fake_streams.size()) camera_fake_streams[s->fake] = s;
            // With an interval of 0 there is no thread, and frames come only when
            // camera_fake_deliver asks for them.
            if (camera_fake_interval > 0)
                s->thread = std::thread(camera_fake_thread, s, camera_fake_interval);
        }
    } catch (const std::system_error &) {
        // Unwinding has already released the table lock, which camera_stop takes itself. That call
        // also drops the buffers, so the stream must be prepared again.
        camera_stop(s);
        return CAMERA_NOT_STARTED;
    }
    return CAMERA_OK;
}

void camera_detach(camera_stream *s)
{
    if (!s) return;
    // Waits for a callback in progress, so once this returns the old callback and its user pointer
    // are no longer used. The stream itself keeps running.
    std::lock_guard<std::mutex> hold(s->frame_lock);
    s->fn = nullptr;
    s->user = nullptr;
}

void camera_stop(camera_stream *s)
{
    if (!s) return;
    if (s->stop_fd >= 0) {
        const uint64_t one = 1;
        if (write(s->stop_fd, &one, sizeof one) < 0) {
            // The thread still ends at its next poll timeout check below.
        }
    }
    // The join comes before the event is closed and the buffers go, because the thread uses both.
    // No lock is held here, since the thread may need frame_lock to finish its last frame.
    if (s->thread.joinable()) s->thread.join();
    if (s->stop_fd >= 0) close(s->stop_fd);
    s->stop_fd = -1;
    if (s->fake >= 0) {
        std::lock_guard<std::mutex> hold(camera_table_lock);
        // The slot is cleared only if it is still this stream's: the table may have been replaced,
        // or another stream may have taken it.
        if (size_t(s->fake) < camera_fake_streams.size() && camera_fake_streams[s->fake] == s)
            camera_fake_streams[s->fake] = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(s->frame_lock);
        s->streaming = false;
    }
    if (s->fd >= 0 && s->prepared) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        camera_ioctl(s->fd, VIDIOC_STREAMOFF, &type);
    }
    // Leaves the stream open but unprepared, ready for another format. The function may be called
    // again or on a stream that never started.
    camera_release_buffers(s);
}

void camera_use_fake(const camera_fake_device *devices, int32_t count, uint32_t interval_ms)
{
    std::lock_guard<std::mutex> hold(camera_table_lock);
    camera_current_mode = MODE_FAKE;
    camera_env_fakes = false;
    // A negative count is treated as 0, which leaves fake mode on with no devices. The
    // descriptions are copied, but the names they point to must outlive their use.
    camera_fakes.assign(devices, devices + std::max<int32_t>(count, 0));
    camera_fake_streams.assign(camera_fakes.size(), nullptr);
    camera_fake_interval = interval_ms;
}

void camera_use_system()
{
    std::lock_guard<std::mutex> hold(camera_table_lock);
    camera_current_mode = MODE_SYSTEM;
    camera_env_fakes = false;
    camera_fakes.clear();
    camera_fake_streams.clear();
}

int32_t camera_fake_deliver(int32_t index)
{
    camera_stream *s = nullptr;
    {
        // The lock is dropped before the frame is made, so a callback that calls camera_name does
        // not block on it. The callback runs on the caller's thread, and -1 means that no stream
        // is started on that device.
        std::lock_guard<std::mutex> hold(camera_table_lock);
        if (index >= 0 && size_t(index) < camera_fake_streams.size()) s = camera_fake_streams[index];
    }
    return s ? camera_fake_frame(s) : -1;
}
