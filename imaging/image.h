// The image record: the one pixel container of the runtime, and the
// operations that make, copy, convert and reshape whole images.
//
// Rows are stored bottom-up (the first row in memory is the bottom row of the
// picture), packed without padding; a pixel's bytes are R, G, B (and A).
// Every operation on a part of an image takes its rectangle as (x, y, w, h)
// in top-down coordinates: x from the left column, y from the top row, so
// the rectangle occupies memory rows height - y - h .. height - y - 1.
//
// Pixel blocks are malloc'd and owned by their record; image_new takes over
// a block given to it and image_free frees it. Sizes are computed in 64 bits
// and images of more than IMAGE_MAX_BYTES bytes are refused. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// OpenGL pixel-format codes.
constexpr int32_t IMAGE_ALPHA = 0x1906;
constexpr int32_t IMAGE_RGB = 0x1907;
constexpr int32_t IMAGE_RGBA = 0x1908;
constexpr int32_t IMAGE_LUMINANCE = 0x1909;

// The largest pixel block an image may have, so every byte count and offset
// of a valid image fits a signed 32-bit integer.
constexpr int64_t IMAGE_MAX_BYTES = INT32_MAX;

struct image_record {
    int32_t width;           // pixels per row
    int32_t height;          // rows
    int32_t format;          // one of the four IMAGE_* codes
    int32_t bytes_per_pixel; // 1 for ALPHA and LUMINANCE, 3 for RGB, 4 for RGBA
    int32_t type;            // 0 for every image made here
    uint8_t *pixels;         // width * height * bytes_per_pixel bytes; null when empty
};

// 1, 3 or 4 for the four format codes, 0 for any other value.
int32_t image_format_bytes(int32_t format);
// width * height * bytes_per_pixel in 64 bits, or -1 when a dimension is
// negative, bytes_per_pixel is not 1, 3 or 4, or the count exceeds
// IMAGE_MAX_BYTES.
int64_t image_byte_count(int32_t width, int32_t height, int32_t bytes_per_pixel);
// True when the image exists and has a pixel block of at least one pixel.
bool image_has_pixels(const image_record *image);

// A new record of the format (bytes_per_pixel from it, type 0). With
// width * height > 0 it takes over `pixels` (a malloc'd block of
// width * height * bytes_per_pixel bytes), or allocates a zero-filled block
// when `pixels` is null; with a zero width or height it has no pixels and a
// given block is not taken. Null, without taking the block, for an unknown
// format, a negative dimension, a size over IMAGE_MAX_BYTES or a failed
// allocation.
image_record *image_new(int32_t width, int32_t height, int32_t format, uint8_t *pixels);
// Frees the pixel block and the record; null does nothing.
void image_free(image_record *image);
// Owns an image and frees it with image_free.
struct image_deleter {
    void operator()(image_record *image) const { image_free(image); }
};
using image_ptr = std::unique_ptr<image_record, image_deleter>;
// A new record with the same size and format and a copy of the pixels; null
// for a null image or a failed allocation.
image_record *image_clone(const image_record *image);
// Makes destination an exact copy of source. Same bytes per pixel, width and
// height: the bytes are copied in place and destination keeps its format code
// (ALPHA and LUMINANCE images copy into each other). Otherwise destination
// takes a fresh copy of source's size, format and pixels; when that copy
// cannot be allocated destination is left as it was.
void image_assign(image_record *destination, const image_record *source);
// Converts in place to another of the four formats (grey of a colour pixel is
// (r + g + b) / 3 truncated). Same or unknown format: nothing happens.
void image_convert_format(image_record *image, int32_t format);
// Replaces the pixels by a resampled copy of the new size (the rotate-zoom
// resampling with angle 0 and the steps old / new size on each axis; 1-byte
// images are resampled too). Same size, a negative or too large size: nothing
// happens. Returns 0.
int32_t image_resize(image_record *image, int32_t width, int32_t height);
// Cuts the image to the rectangle clipped against it; an empty clipped
// rectangle leaves the image unchanged. Returns image.
image_record *image_crop(image_record *image, int32_t x, int32_t y, int32_t w, int32_t h);
// Adds border_x columns on the left and on the right and border_y rows at the
// top and bottom (negative values remove them), keeping the old pixels
// centred; new pixels are 0. Nothing happens for a null image, both borders
// 0, or a new width or height that would be <= 0 (or too large). Returns 0.
int32_t image_expand_canvas(image_record *image, int32_t border_x, int32_t border_y);

// Clips the rectangle in place, in this order: x < min_x: w += x - min_x,
// x = 0; y < min_y: h += y - min_y, y = 0; x + w > min_x + max_w:
// w = min_x + max_w - x; y + h > min_y + max_h: h = min_y + max_h - y.
// Computed in 64 bits; results saturate to the int32 range.
void image_clip_rects(int32_t *x, int32_t *y, int32_t *w, int32_t *h, int32_t min_x, int32_t min_y,
                      int32_t max_w, int32_t max_h);
// True when n is not 0 and has exactly one bit set.
bool is_power_of_two(uint32_t n);

// Real to integer truncation towards zero; NaN and values out of range give
// INT32_MIN (as x86's cvttsd2si).
inline int32_t image_trunc(double v)
{
    return (v > -2147483649.0 && v < 2147483648.0) ? int32_t(v) : INT32_MIN;
}

// First byte of the pixel at column x of top-down row y (unchecked).
inline uint8_t *image_pixel(const image_record *image, int32_t x, int32_t y)
{
    return image->pixels + ((ptrdiff_t(image->height) - 1 - y) * image->width + x) * image->bytes_per_pixel;
}

// A source rectangle and a destination position clipped against their
// images: src and dst point at the bottom-left pixel of each rectangle, the
// strides step one memory row up.
struct image_region {
    const uint8_t *src;
    uint8_t *dst;
    ptrdiff_t src_stride;
    ptrdiff_t dst_stride;
    int32_t sx, sy; // clipped source rectangle origin, top-down
    int32_t dx, dy; // clipped destination position, top-down
    int32_t w, h;   // clipped size shared by both
};

// Clips (sx, sy, w, h) against source, then (dx, dy, w, h) against
// destination with the same w and h; neither clip moves the other origin.
// False (region untouched) when either image has no pixels or the clipped
// width or height is below 1.
bool image_region_clip(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                       image_record *destination, int32_t dx, int32_t dy, image_region *region);
// Clips (x, y, w, h) in place against one image; false when the image has
// no pixels or the clipped width or height is below 1.
bool image_rect_clip(const image_record *image, int32_t *x, int32_t *y, int32_t *w, int32_t *h);

// Calls f(source pixel, destination pixel) for every pixel of the region,
// rows from the bottom of the rectangle upward, pixels left to right. SB and
// DB are the bytes per pixel of the two images.
template <int SB, int DB, class F>
inline void image_region_for_each(const image_region &r, F f)
{
    for (int32_t j = 0; j < r.h; ++j) {
        const uint8_t *s = r.src + j * r.src_stride;
        uint8_t *d = r.dst + j * r.dst_stride;
        for (int32_t i = 0; i < r.w; ++i, s += SB, d += DB) f(s, d);
    }
}
