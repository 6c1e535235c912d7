// APT1 stream format and drivers: the file and pass headers, padding to the
// work grid, the mode decision of each pass, and the encoder and decoder
// under the codec's lock.
#include "imaging/apt1.h"

#include "engine/log.h"
#include "platform/os_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// Created by the first call of either direction and kept for the process.
lock_handle codec_lock()
{
    // A local static is initialised once even when two threads arrive together, so both directions
    // share one mutex.
    static lock_handle lock = [] {
        lock_handle l = nullptr;
        mutex_create(&l);
        return l;
    }();
    return lock;
}

int32_t round_up(int32_t v, int32_t to)
{
    // The sum is formed in 64 bits so that adding to - 1 cannot overflow. With to = 128, 130
    // becomes 256 and 128 stays 128.
    return int32_t((int64_t(v) + to - 1) / to * to);
}

// truncate(quality x 100); percentages that do not fit a byte become 255.
int32_t quality_byte(float quality, bool *valid)
{
    int32_t percent = image_trunc(quality * 100.0f);
    *valid = percent >= 0 && percent <= 100;
    // The byte goes into the header even when the quality is not valid: 1.5 is stored as 150,
    // while 3.0 and negative percentages become 255.
    return percent >= 0 && percent <= 255 ? percent : 255;
}

// Padded plane set of the size within the codec's limit.
bool work_size(int32_t width, int32_t height, int32_t bpp, int32_t *pw, int32_t *ph)
{
    // Besides empty sizes, a negative result of image_byte_count is refused, before any rounding
    // is done.
    if (width <= 0 || height <= 0 || image_byte_count(width, height, bpp) < 0) return false;
    *pw = round_up(width, 128);
    *ph = round_up(height, 64);
    // The limit applies to the padded size, not the picture's own: 100 x 50 counts as 128 x 64.
    // The product is taken in 64 bits.
    return int64_t(*pw) * *ph * bpp <= APT_MAX_PADDED_BYTES;
}

void set_planes(apt_work *w, int32_t channel, int32_t planes)
{
    w->planes = planes;
    // With one plane, all three entries point at the same channel, so none keeps a pointer from
    // the pass before. For the alpha pass of an RGBA image each starts at byte 3 and steps by the
    // whole pixel.
    for (int32_t p = 0; p < 3; p++) w->plane[p] = {w->pixels + channel + std::min(p, planes - 1), w->bpp};
}

// Work planes to their start values: no direction flags, no predictor
// choices, nothing below.
void reset_work_planes(apt_work *w, bool encoder)
{
    // RGBA runs two passes on one apt_work, so the planes must be refilled for each pass or the
    // second would start from the first one's state.
    size_t n = size_t(int64_t(w->pw) * w->ph);
    w->choice.assign(n, 255);
    w->below.assign(n, 0);
    if (!encoder) return;
    w->direction.assign(n, 0);
    // Planes not in use shrink to no elements, so the alpha pass holds one symbol plane instead of
    // three.
    for (int32_t p = 0; p < 3; p++) w->symbols[p].assign(p < w->planes ? n : 0, 0);
}

// Visits the picture without its padding, row by row.
template <class F>
void for_each_real(apt_work *w, F f)
{
    for (int32_t y = 0; y < w->height; y++)
        for (int32_t x = 0; x < w->width; x++) f(x, y);
}

// Visits the padding too. In a freshly padded image it repeats edge pixels, so a test made on the
// real pixels holds there as well, but a change of values has to reach it separately.
template <class F>
void for_each_padded(apt_work *w, F f)
{
    for (int32_t y = 0; y < w->ph; y++)
        for (int32_t x = 0; x < w->pw; x++) f(x, y);
}

void plane_ranges(apt_work *w, uint8_t *lo, uint8_t *hi)
{
    // Starting from the opposite extremes lets the first pixel set both ends. work_size refuses
    // empty images, so at least one pixel is seen and lo <= hi.
    for (int32_t p = 0; p < w->planes; p++) {
        lo[p] = 255;
        hi[p] = 0;
    }
    for_each_real(w, [&](int32_t x, int32_t y) {
        for (int32_t p = 0; p < w->planes; p++) {
            uint8_t v = apt_at(w, p, x, y);
            lo[p] = std::min(lo[p], v);
            hi[p] = std::max(hi[p], v);
        }
    });
}

// When every real pixel of every plane is its plane's minimum or maximum,
// maps the padded planes to 0 (minimum) and 1 (maximum).
bool binary_planes(apt_work *w)
{
    bool binary = true;
    for_each_real(w, [&](int32_t x, int32_t y) {
        for (int32_t p = 0; p < w->planes; p++) {
            uint8_t v = apt_at(w, p, x, y);
            if (v != w->range_min[p] && v != w->range_max[p]) binary = false;
        }
    });
    // The first walk only tests; pixels change once all have qualified, so the other modes still
    // find the original values after a failure.
    if (!binary) return false;
    for_each_padded(w, [&](int32_t x, int32_t y) {
        for (int32_t p = 0; p < w->planes; p++) {
            uint8_t &v = apt_at(w, p, x, y);
            // The second test sees what the first has stored, which matters only when the maximum
            // is 0. A plane of zeros thus becomes all 1 and is restored from range_max, also 0; a
            // plane of 90 throughout becomes all 0 and is restored from range_min.
            if (v == w->range_min[p]) v = 0;
            if (v == w->range_max[p]) v = 1;
        }
    });
    return true;
}

void write_pass_header(const apt_work *w, byte_buffer *out)
{
    // decode_pass reads the fields in this same order, so the two must change together. The length
    // varies: the matrix appears only in transform mode, and the ranges take two bytes per plane.
    buffer_put_u8(out, uint8_t(w->planes));
    buffer_put_u8(out, uint8_t(w->mode));
    if (w->mode == APT_MODE_TRANSFORM)
        for (int32_t v : w->matrix) buffer_put_u32(out, uint32_t(v));
    for (uint8_t s : w->steps) buffer_put_u8(out, s);
    for (int32_t p = 0; p < w->planes; p++) {
        buffer_put_u8(out, w->range_min[p]);
        buffer_put_u8(out, w->range_max[p]);
    }
    // These bound the values as coded, after transform or binary mapping, while the ranges above
    // describe the source planes.
    buffer_put_u8(out, uint8_t(w->low));
    buffer_put_u8(out, uint8_t(w->high));
}

// Codes `planes` planes starting at `channel`; false when the output
// buffer could not grow.
bool encode_pass(apt_work *w, byte_buffer *out, int32_t channel, int32_t planes)
{
    set_planes(w, channel, planes);
    reset_work_planes(w, true);
    // The ranges must come from the untouched pixels: binary_planes compares against them and the
    // decoder restores binary planes from them.
    plane_ranges(w, w->range_min, w->range_max);
    // binary_planes rewrites the pixels when it succeeds, so the quality test has to come first
    // and keep it from running on lossy passes.
    bool binary = w->quality == 100 && binary_planes(w);

    // 80 up to quality 10, then one less per point: quality 50 gives 40 and 90 gives 0.
    int32_t threshold = w->quality < 10 ? 80 : 90 - w->quality;
    uint8_t coded_min[3], coded_max[3];
    if (planes == 3 && w->quality < 100) {
        w->mode = APT_MODE_TRANSFORM;
        apt_pca_matrix(w, w->matrix);
        apt_pca_forward(w);
        // The first transformed plane is filtered at the threshold and the other two at twice
        // that. The coded ranges are measured afterwards because the pixels now hold different
        // values.
        for (int32_t p = 0; p < 3; p++) apt_prefilter(w, p, p == 0 ? threshold : 2 * threshold);
        plane_ranges(w, coded_min, coded_max);
    } else {
        w->mode = planes == 3 ? APT_MODE_THREE : APT_MODE_PLAIN;
        // Three planes reach this branch only at quality 100, so plane 0 is the only one that can
        // need the filter here.
        if (w->quality < 100) apt_prefilter(w, 0, threshold);
        memcpy(coded_min, w->range_min, sizeof coded_min);
        memcpy(coded_max, w->range_max, sizeof coded_max);
    }
    w->low = 255;
    w->high = 0;
    for (int32_t p = 0; p < planes; p++) {
        w->low = std::min<int32_t>(w->low, coded_min[p]);
        w->high = std::max<int32_t>(w->high, coded_max[p]);
    }
    // Overrides the mode and bounds chosen above, since the planes now hold just 0 and 1. The
    // header still carries the source ranges, which turn them back into real values.
    if (binary) {
        w->low = 0;
        w->high = 1;
        w->mode = planes == 1 ? APT_MODE_BINARY1 : APT_MODE_BINARY3;
    }
    apt_quant_steps(w->quality, w->steps);

    int32_t before = out->length;
    write_pass_header(w, out);
    // The put calls report nothing here, so a length that has not moved is taken as the sign that
    // the buffer could not grow.
    if (out->length == before) return false;
    apt_bits_start_write(&w->writer, out);
    for (apt_coder &c : w->coders) apt_coder_reset(&c);
    // The decoder resets the statistics at the start of each pass as well; both sides have to
    // begin a pass from the same state.
    apt_reset_statistics(w);
    // All levels of one plane, 6 down to 1, are handled before the next plane, and the body is
    // written only after the last of them.
    for (int32_t p = 0; p < planes; p++)
        for (int32_t level = 6; level >= 1; level--) apt_encode_level(w, p, level);
    apt_encode_body(w);
    // Write failures collect in the writer's flag, so one test at the end covers the whole pass.
    return !w->writer.failed;
}

// Copies the image into the padded grid: each row's last pixel repeated to
// the padded width, then the last row repeated to the padded height.
void pad_image(apt_work *w, const uint8_t *pixels)
{
    size_t bpp = size_t(w->bpp), row = size_t(w->width) * bpp, padded_row = size_t(w->pw) * bpp;
    // Rows must be filled from the top, because those below the picture copy its last row after
    // that row has received its right padding. For 100 x 50, columns 100 to 127 repeat column 99
    // and rows 50 to 63 repeat row 49.
    for (int32_t y = 0; y < w->ph; y++) {
        uint8_t *dst = w->pixels + size_t(y) * padded_row;
        if (y >= w->height) {
            memcpy(dst, w->pixels + size_t(w->height - 1) * padded_row, padded_row);
            continue;
        }
        memcpy(dst, pixels + size_t(y) * row, row);
        for (size_t x = size_t(w->width); x < size_t(w->pw); x++) memcpy(dst + x * bpp, dst + row - bpp, bpp);
    }
}

// Decodes one pass; `last` is false when another pass follows it.
const uint8_t *decode_pass(apt_work *w, const byte_buffer *stream, const uint8_t *cursor, int32_t channel,
                           int32_t planes, bool last, apt_stream_info *info)
{
    uint8_t n, mode;
    buffer_get_u8(stream, cursor, n);
    buffer_get_u8(stream, cursor, mode);
    // Only the combinations the encoder writes: a plane count that differs
    // from the format's layout would reach past the pixel.
    static const bool allowed[2][5] = {{true, false, false, true, false}, {true, true, true, false, true}};
    // The mode limit is tested before the lookup because mode indexes the table; planes == 3
    // selects the second row.
    if (n != planes || mode > 4 || !allowed[planes == 3][mode]) throw stream_error("Bad pass header");
    w->planes = planes;
    w->mode = mode;
    if (mode == APT_MODE_TRANSFORM)
        for (int32_t &v : w->matrix) {
            // Read as unsigned and cast back, mirroring the cast in write_pass_header, so negative
            // entries survive.
            uint32_t u;
            buffer_get_u32(stream, cursor, u);
            v = int32_t(u);
            // Rows are unit vectors scaled by 32768.
            if (v < -32768 || v > 32768) throw stream_error("Bad pass header");
        }
    for (uint8_t &s : w->steps) {
        buffer_get_u8(stream, cursor, s);
        if (s == 0) throw stream_error("Bad pass header");
    }
    for (int32_t p = 0; p < planes; p++) {
        buffer_get_u8(stream, cursor, w->range_min[p]);
        buffer_get_u8(stream, cursor, w->range_max[p]);
    }
    uint8_t low, high;
    buffer_get_u8(stream, cursor, low);
    buffer_get_u8(stream, cursor, high);
    w->low = low;
    w->high = high;
    // At most two passes are recorded. The entry is filled before the body is decoded, so it
    // remains readable when decoding fails later. The empty initialisers leave the matrix at zero
    // in modes that have none.
    if (info && info->passes < 2) {
        apt_pass_info &pi = info->pass[info->passes++];
        pi = {planes, mode, low, high, {}, {}, {}, {}};
        memcpy(pi.steps, w->steps, sizeof pi.steps);
        memcpy(pi.range_min, w->range_min, sizeof pi.range_min);
        memcpy(pi.range_max, w->range_max, sizeof pi.range_max);
        if (mode == APT_MODE_TRANSFORM) memcpy(pi.matrix, w->matrix, sizeof pi.matrix);
    }

    set_planes(w, channel, planes);
    reset_work_planes(w, false);
    apt_reset_statistics(w);
    apt_bits_start_read(&w->reader, stream, cursor);
    w->reader.more_passes = !last;
    apt_decode_body(w);
    // The returned cursor is where the next pass header starts.
    cursor = apt_bits_finish(&w->reader);

    if (mode == APT_MODE_TRANSFORM) apt_pca_inverse(w);
    // Only the real pixels are mapped back, as the padding is cropped by the caller. With a range
    // of 16 to 235, 0 becomes 16 and any other value 235.
    if (mode == APT_MODE_BINARY1 || mode == APT_MODE_BINARY3)
        for_each_real(w, [&](int32_t x, int32_t y) {
            for (int32_t p = 0; p < planes; p++) {
                uint8_t &v = apt_at(w, p, x, y);
                v = v == 0 ? w->range_min[p] : w->range_max[p];
            }
        });
    return cursor;
}

// The passes of a format: (first channel, planes).
int32_t format_passes(int32_t format, int32_t passes[2][2])
{
    // Alpha gets a pass of its own, so it is not mixed into the colour transform.
    if (format == IMAGE_RGBA) {
        passes[0][0] = 0, passes[0][1] = 3;
        passes[1][0] = 3, passes[1][1] = 1;
        return 2;
    }
    passes[0][0] = 0;
    passes[0][1] = format == IMAGE_RGB ? 3 : 1;
    return 1;
}

} // namespace

byte_buffer *apt_encode(const uint8_t *pixels, int32_t format, int32_t width, int32_t height, float quality)
{
    lock_guard guard(codec_lock());
    bool valid;
    int32_t q = quality_byte(quality, &valid);
    byte_buffer *out = buffer_new();
    if (!out) return nullptr;
    // The header is written before the input is checked, so a refused image still yields a buffer
    // holding the header alone. Height comes before width, and the decoder reads the fields in the
    // same order.
    buffer_put_u32(out, uint32_t(APT_MAGIC));
    buffer_put_u32(out, uint32_t(format));
    buffer_put_u8(out, 8);
    buffer_put_u8(out, uint8_t(q));
    buffer_put_u32(out, uint32_t(height));
    buffer_put_u32(out, uint32_t(width));

    int32_t bpp = image_format_bytes(format), pw, ph;
    if (!valid || bpp == 0 || !pixels || !work_size(width, height, bpp, &pw, &ph)) return out;

    // Declared outside the try block so that the free below runs after success and failure alike.
    uint8_t *padded = nullptr;
    bool ok = false;
    try {
        auto w = std::make_unique<apt_work>();
        w->width = width;
        w->height = height;
        w->pw = pw;
        w->ph = ph;
        w->bpp = bpp;
        w->quality = q;
        // A separate copy even when no padding is needed: the passes work in place.
        padded = static_cast<uint8_t *>(malloc(size_t(int64_t(pw) * ph * bpp)));
        if (!padded) throw std::bad_alloc();
        w->pixels = padded;
        pad_image(w.get(), pixels);
        int32_t passes[2][2];
        int32_t count = format_passes(format, passes);
        ok = true;
        for (int32_t i = 0; i < count && ok; i++) ok = encode_pass(w.get(), out, passes[i][0], passes[i][1]);
    } catch (const std::bad_alloc &e) {
        log_printf("An exception occurred %s\n", e.what());
        ok = false;
    }
    free(padded);
    if (!ok) {
        // What could not be coded leaves the file header alone.
        out->length = APT_FILE_HEADER_SIZE;
        // The cut also drops a colour pass that succeeded when the alpha pass after it failed. The
        // end has moved, so the buffer is terminated again.
        buffer_terminate(out);
    }
    return out;
}

uint8_t *apt_decode_with_info(const byte_buffer *stream, int32_t *format, int32_t *width, int32_t *height,
                              float *quality, apt_stream_info *info)
{
    lock_guard guard(codec_lock());
    // Reset first, so a failed call does not leave a count from an earlier stream.
    if (info) info->passes = 0;
    uint8_t *out = nullptr;
    try {
        auto w = std::make_unique<apt_work>();
        const uint8_t *cursor = stream ? stream->data : nullptr;
        uint32_t magic, fmt, rows, cols;
        uint8_t depth, q;
        buffer_get_u32(stream, cursor, magic);
        // A stream of another kind is turned away without a log entry; the errors thrown further
        // down are logged.
        if (magic != uint32_t(APT_MAGIC)) return nullptr;
        buffer_get_u32(stream, cursor, fmt);
        buffer_get_u8(stream, cursor, depth); // always 8
        buffer_get_u8(stream, cursor, q);
        buffer_get_u32(stream, cursor, rows);
        buffer_get_u32(stream, cursor, cols);
        int32_t bpp = image_format_bytes(int32_t(fmt)), pw, ph;
        if (bpp == 0) throw stream_error("Unknown pixel format");
        // The stored sizes are unsigned, so they are checked against the signed limit before the
        // casts; a larger value would turn negative.
        if (rows > uint32_t(INT32_MAX) || cols > uint32_t(INT32_MAX) ||
            !work_size(int32_t(cols), int32_t(rows), bpp, &pw, &ph))
            throw stream_error("Image size out of range");
        w->width = int32_t(cols);
        w->height = int32_t(rows);
        w->pw = pw;
        w->ph = ph;
        w->bpp = bpp;
        w->quality = q;
        size_t padded_bytes = size_t(int64_t(pw) * ph * bpp);
        // Zero-filled, so bytes that no pass writes still have a defined value. The work record
        // only borrows this memory; out remains the owner.
        out = static_cast<uint8_t *>(calloc(padded_bytes, 1));
        if (!out) throw std::bad_alloc();
        w->pixels = out;

        int32_t passes[2][2];
        int32_t count = format_passes(int32_t(fmt), passes);
        // The cursor runs through the passes, each starting where the one before ended.
        for (int32_t i = 0; i < count; i++)
            cursor = decode_pass(w.get(), stream, cursor, passes[i][0], passes[i][1], i == count - 1, info);

        // When the size already fits the grid, the decoded buffer itself is returned. Otherwise
        // rows are packed together: a 100 pixel wide RGB image takes 300 bytes from each padded
        // row of 384.
        if (pw != w->width || ph != w->height) {
            size_t row = size_t(w->width) * bpp, padded_row = size_t(pw) * bpp;
            uint8_t *cropped = static_cast<uint8_t *>(malloc(row * size_t(w->height)));
            // out is replaced only after the copy, so this throw still lets the handler free the
            // padded buffer.
            if (!cropped) throw std::bad_alloc();
            for (int32_t y = 0; y < w->height; y++)
                memcpy(cropped + size_t(y) * row, out + size_t(y) * padded_row, row);
            free(out);
            out = cropped;
        }
        // The outputs are written only once decoding has succeeded, and each pointer may be null.
        if (format) *format = int32_t(fmt);
        if (width) *width = w->width;
        if (height) *height = w->height;
        if (quality) *quality = float(q) * 0.01f;
        return out;
    } catch (const std::exception &e) {
        log_printf("An exception occurred %s\n", e.what());
        // out may still be null here, which free accepts.
        free(out);
        return nullptr;
    }
}

uint8_t *apt_decode(const byte_buffer *stream, int32_t *format, int32_t *width, int32_t *height,
                    float *quality)
{
    return apt_decode_with_info(stream, format, width, height, quality, nullptr);
}

byte_buffer *apt_encode_image(const image_record *image, float quality)
{
    if (!image) return nullptr;
    // An image without pixels is not rejected here; apt_encode answers it with a header and no
    // passes.
    return apt_encode(image->pixels, image->format, image->width, image->height, quality);
}

image_record *apt_decode_image(const byte_buffer *stream, float *quality)
{
    int32_t format, width, height;
    float q;
    // The locals are set only on success, so the null test must come before they are read.
    uint8_t *pixels = apt_decode(stream, &format, &width, &height, &q);
    if (!pixels) return nullptr;
    // The pixels are freed here only when no record could be made; otherwise the record keeps
    // them.
    image_record *image = image_new(width, height, format, pixels);
    if (!image) {
        free(pixels);
        return nullptr;
    }
    // Written last, so the caller's value is untouched when decoding or creating the record fails.
    if (quality) *quality = q;
    return image;
}
