// The image record: allocation, copies, format conversion, resizing,
// cropping, canvas changes and the shared clipping rule.
#include "imaging/image.h"

#include "imaging/blit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Creates, copies, converts and reshapes image records and clips rectangles against them. A format
// code is first turned into a pixel size, where 0 marks an unknown code, then the byte count is
// checked, and only then is memory allocated. Operations that change the size or format fill a
// fresh record and move its block into the old one at the end, so a failed allocation leaves the
// image as it was. After such a move the record's address still holds, but pointers into its
// former pixels do not. The region helpers pair the clipping arithmetic with a pixel check, so
// their callers test one result.
int32_t image_format_bytes(int32_t format)
{
    switch (format) {
        case IMAGE_ALPHA:
        case IMAGE_LUMINANCE: return 1;
        case IMAGE_RGB: return 3;
        case IMAGE_RGBA: return 4;
        default: return 0;
    }
}

// A size of 30000 x 30000 passes the first limit with 900 million pixels but fails the second at 3
// bytes each. Without the first test, two dimensions near 2^31 times 4 bytes would overflow even
// 64 bits. A zero dimension gives 0, not -1, which is what lets image_new make empty images.
int64_t image_byte_count(int32_t width, int32_t height, int32_t bytes_per_pixel)
{
    if (width < 0 || height < 0) return -1;
    if (bytes_per_pixel != 1 && bytes_per_pixel != 3 && bytes_per_pixel != 4) return -1;
    // width * height < 2^62 cannot overflow; test it before multiplying by
    // the pixel size.
    int64_t count = int64_t(width) * height;
    if (count > IMAGE_MAX_BYTES) return -1;
    count *= bytes_per_pixel;
    return count > IMAGE_MAX_BYTES ? -1 : count;
}

// Also requires bytes_per_pixel to agree with the format code, since callers choose a layout by
// one and step through memory by the other.
bool image_has_pixels(const image_record *image)
{
    return image && image->pixels && image->width > 0 && image->height > 0 &&
           image_format_bytes(image->format) == image->bytes_per_pixel;
}

image_record *image_new(int32_t width, int32_t height, int32_t format, uint8_t *pixels)
{
    int32_t bpp = image_format_bytes(format);
    if (bpp == 0) return nullptr;
    int64_t bytes = image_byte_count(width, height, bpp);
    if (bytes < 0) return nullptr;
    // The zeroed record already has type 0 and a null pixel pointer, which is all an empty image
    // needs.
    auto *image = static_cast<image_record *>(calloc(1, sizeof(image_record)));
    if (!image) return nullptr;
    if (bytes > 0) {
        if (!pixels) pixels = static_cast<uint8_t *>(calloc(size_t(bytes), 1));
        // Still null here only if the allocation above failed, so this exit never loses a block
        // passed in by the caller.
        if (!pixels) {
            free(image);
            return nullptr;
        }
        image->pixels = pixels;
    }
    image->width = width;
    image->height = height;
    image->format = format;
    image->bytes_per_pixel = bpp;
    return image;
}

// The block is released with free, so a block handed to image_new must come from malloc or calloc.
void image_free(image_record *image)
{
    if (!image) return;
    free(image->pixels);
    free(image);
}

image_record *image_clone(const image_record *image)
{
    if (!image) return nullptr;
    image_record *copy = image_new(image->width, image->height, image->format, nullptr);
    // A record that states a size but fails the pixel check is cloned as a zero-filled image of
    // that size.
    if (copy && copy->pixels && image_has_pixels(image))
        memcpy(copy->pixels, image->pixels,
               size_t(image_byte_count(copy->width, copy->height, copy->bytes_per_pixel)));
    return copy;
}

// Moves the size, format and pixels of fresh into image (whose old block is
// freed) and frees the fresh record; the address of image stays valid.
static void image_take(image_record *image, image_record *fresh)
{
    // The old block goes first, so callers must have finished reading it. Only the record of fresh
    // is freed at the end, because its block now belongs to image. The type field is not moved and
    // keeps its old value.
    free(image->pixels);
    image->width = fresh->width;
    image->height = fresh->height;
    image->format = fresh->format;
    image->bytes_per_pixel = fresh->bytes_per_pixel;
    image->pixels = fresh->pixels;
    free(fresh);
}

void image_assign(image_record *destination, const image_record *source)
{
    if (!destination || !source || destination == source) return;
    if (destination->bytes_per_pixel == source->bytes_per_pixel && destination->width == source->width &&
        destination->height == source->height) {
        image_blt(source, 0, 0, source->width, source->height, destination, 0, 0, 0);
        return;
    }
    image_record *copy = image_clone(source);
    // The clone is complete before the old pixels are released, so a failed copy changes nothing.
    // On success, pointers into destination's old block are dangling.
    if (copy) image_take(destination, copy);
}

// grey of a colour pixel: the mean of R, G and B, truncated.
static inline uint8_t convert_grey(const uint8_t *p)
{
    // The bytes are summed as int, so three times 255 gives 765 without wrapping. Channels 10, 20
    // and 31 sum to 61 and give 20.
    return uint8_t((p[0] + p[1] + p[2]) * 0.3333333333333333);
}

// The pixel sizes are template arguments and must match the two blocks; f handles one pixel and
// the loop does the stepping.
template <int SB, int DB, class F>
static void convert_pixels(const uint8_t *s, uint8_t *d, int64_t count, F f)
{
    for (int64_t i = 0; i < count; ++i, s += SB, d += DB) f(s, d);
}

void image_convert_format(image_record *image, int32_t format)
{
    if (!image || format == image->format) return;
    int32_t bpp = image_format_bytes(format);
    if (bpp == 0 || image_format_bytes(image->format) == 0) return;
    // With no pixels to convert, only the format and pixel size are relabelled.
    if (!image_has_pixels(image)) {
        image->format = format;
        image->bytes_per_pixel = bpp;
        return;
    }
    image_record *fresh = image_new(image->width, image->height, format, nullptr);
    if (!fresh) return;
    const uint8_t *s = image->pixels;
    uint8_t *d = fresh->pixels;
    int64_t n = int64_t(image->width) * image->height;
    int32_t from = image->format;
    // The branches rely on equal formats having returned above: a 1-byte target here means ALPHA
    // to LUMINANCE or back, a plain copy. ALPHA to RGBA writes the alpha byte alone, and the
    // colour stays 0 because image_new zero-fills the block.
    if (from == IMAGE_ALPHA || from == IMAGE_LUMINANCE) {
        if (bpp == 1)
            memcpy(d, s, size_t(n));
        else if (bpp == 3)
            convert_pixels<1, 3>(s, d, n, [](const uint8_t *p, uint8_t *q) { q[0] = q[1] = q[2] = p[0]; });
        else if (from == IMAGE_ALPHA)
            convert_pixels<1, 4>(s, d, n, [](const uint8_t *p, uint8_t *q) { q[3] = p[0]; });
        else
            convert_pixels<1, 4>(s, d, n, [](const uint8_t *p, uint8_t *q) {
                q[0] = q[1] = q[2] = p[0];
                q[3] = 255;
            });
    } else if (from == IMAGE_RGB) {
        if (bpp == 1)
            convert_pixels<3, 1>(s, d, n, [](const uint8_t *p, uint8_t *q) { q[0] = convert_grey(p); });
        else
            convert_pixels<3, 4>(s, d, n, [](const uint8_t *p, uint8_t *q) {
                memcpy(q, p, 3);
                q[3] = 255;
            });
    } else {
        if (bpp == 1)
            convert_pixels<4, 1>(s, d, n, [](const uint8_t *p, uint8_t *q) { q[0] = convert_grey(p); });
        else
            convert_pixels<4, 3>(s, d, n, [](const uint8_t *p, uint8_t *q) { memcpy(q, p, 3); });
    }
    image_take(image, fresh);
}

// Returns 0 on failure too, so a caller that needs to know must compare the width and height
// afterwards. A new width or height of 0 is accepted and leaves an empty image of that size.
int32_t image_resize(image_record *image, int32_t width, int32_t height)
{
    if (!image || (width == image->width && height == image->height)) return 0;
    image_record *fresh = image_new(width, height, image->format, nullptr);
    if (!fresh) return 0;
    if (image_has_pixels(image) && image_has_pixels(fresh)) image_resample(image, fresh);
    image_take(image, fresh);
    return 0;
}

image_record *image_crop(image_record *image, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // The clip rewrites x, y, w and h, and the copy below uses the clipped values: in an image 100
    // wide, x = 90 with w = 20 becomes w = 10. A null image fails here and is returned as null.
    if (!image_rect_clip(image, &x, &y, &w, &h)) return image;
    image_record *fresh = image_new(w, h, image->format, nullptr);
    if (!fresh) return image;
    image_blt(image, x, y, w, h, fresh, 0, 0, 0);
    image_take(image, fresh);
    return image;
}

int32_t image_expand_canvas(image_record *image, int32_t border_x, int32_t border_y)
{
    if (!image || (border_x == 0 && border_y == 0)) return 0;
    int64_t width = int64_t(image->width) + 2 * int64_t(border_x);
    int64_t height = int64_t(image->height) + 2 * int64_t(border_y);
    // Ruling out sizes of 0 or less also rules out a border of INT32_MIN, whose negation below
    // would overflow.
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return 0;
    image_record *fresh = image_new(int32_t(width), int32_t(height), image->format, nullptr);
    if (!fresh) return 0;
    if (image_has_pixels(image)) {
        // Old columns and rows that survive, and where they land: a positive
        // border moves them in, a negative one cuts as many on each side.
        int64_t bpp = image->bytes_per_pixel;
        int64_t first_col = std::max<int64_t>(0, -border_x);
        // With width 10 and border -2 the new width is 6, and old columns 2 to 7 land on 0 to 5.
        // With border 3 the new width is 16, and columns 0 to 9 land on 3 to 12.
        int64_t end_col = std::min<int64_t>(image->width, width - border_x);
        // These are memory rows counted from the bottom. No flip is needed because the same border
        // applies at the top and the bottom.
        int64_t first_row = std::max<int64_t>(0, -border_y);
        int64_t end_row = std::min<int64_t>(image->height, height - border_y);
        for (int64_t row = first_row; row < end_row && first_col < end_col; ++row) {
            const uint8_t *s = image->pixels + (row * image->width + first_col) * bpp;
            uint8_t *d = fresh->pixels + ((row + border_y) * width + first_col + border_x) * bpp;
            memcpy(d, s, size_t((end_col - first_col) * bpp));
        }
    }
    image_take(image, fresh);
    return 0;
}

static int32_t clip_saturate(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The left and top cuts come first, so the right and bottom tests see the shortened rectangle: x =
// -5, w = 20 against 0..10 becomes x = 0, w = 15, then w = 10. A rectangle entirely outside ends
// with a size of 0 or less, for example x = 120, w = 10 against 100 gives w = -20, so callers must
// test for a size below 1.
void image_clip_rects(int32_t *x, int32_t *y, int32_t *w, int32_t *h, int32_t min_x, int32_t min_y,
                      int32_t max_w, int32_t max_h)
{
    int64_t rx = *x, ry = *y, rw = *w, rh = *h;
    if (rx < min_x) {
        rw += rx - min_x;
        rx = 0;
    }
    if (ry < min_y) {
        rh += ry - min_y;
        ry = 0;
    }
    if (rx + rw > int64_t(min_x) + max_w) rw = int64_t(min_x) + max_w - rx;
    if (ry + rh > int64_t(min_y) + max_h) rh = int64_t(min_y) + max_h - ry;
    *x = clip_saturate(rx);
    *y = clip_saturate(ry);
    *w = clip_saturate(rw);
    *h = clip_saturate(rh);
}

bool is_power_of_two(uint32_t n)
{
    // Clearing the lowest set bit leaves 0 only for a single bit: 8 & 7 is 0, while 12 & 11 is 8.
    // Zero would pass that test as well and needs its own.
    return n != 0 && (n & (n - 1)) == 0;
}

// An empty result still overwrites the caller's rectangle; an image without pixels leaves it
// alone.
bool image_rect_clip(const image_record *image, int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
    if (!image_has_pixels(image)) return false;
    image_clip_rects(x, y, w, h, 0, 0, image->width, image->height);
    return *w >= 1 && *h >= 1;
}

bool image_region_clip(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                       image_record *destination, int32_t dx, int32_t dy, image_region *region)
{
    if (!image_has_pixels(source) || !image_has_pixels(destination)) return false;
    image_clip_rects(&sx, &sy, &w, &h, 0, 0, source->width, source->height);
    // Starts from the size left by the source clip. The source origin stays put when the
    // destination is cut on the left: sx = 10, dx = -3, w = 20 becomes dx = 0, w = 17 with sx
    // still 10, so source column 10 lands on destination column 0.
    image_clip_rects(&dx, &dy, &w, &h, 0, 0, destination->width, destination->height);
    // Must come before the pointers are formed, because sy + h - 1 is the rectangle's bottom row
    // only when h is at least 1. That row comes first in memory, which is why adding the positive
    // strides walks up the picture.
    if (w < 1 || h < 1) return false;
    *region = {image_pixel(source, sx, sy + h - 1),
               image_pixel(destination, dx, dy + h - 1),
               ptrdiff_t(source->width) * source->bytes_per_pixel,
               ptrdiff_t(destination->width) * destination->bytes_per_pixel,
               sx,
               sy,
               dx,
               dy,
               w,
               h};
    return true;
}
