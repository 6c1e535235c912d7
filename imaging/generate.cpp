// Fill, brick, cell, point, noise and colour-picker patterns, and normal maps.
#include "imaging/generate.h"

#include "engine/library/random.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

// Draws patterns straight into the pixel block of an image the caller already owns. Blocks, bricks
// and mortar go through the clipping fill, while the per-pixel patterns walk the block in storage
// order. The random patterns reseed the shared generator and then take draws in a fixed order, so
// adding, dropping or reordering a draw changes the picture a seed produces. Images that fail the
// pixel check are left untouched. The normal map is the one pattern here that reads a second
// image.
static constexpr uint32_t GEN_BLACK = 0x000000FF;
static constexpr uint32_t GEN_WHITE = 0xFFFFFFFF;
static constexpr int32_t GEN_MORTAR = 5;               // mortar line height and joint width
static constexpr int64_t GEN_CELL_MAX_SQUARE = 100000; // largest squared distance kept

// The next draw scaled to 0..1.
static float gen_draw()
{
    return float(random_next()) * GEN_DRAW_SCALE;
}

// The colour is unpacked with R first, and copying only bytes_per_pixel of the four bytes selects
// what each format gets: 0x11223344 writes 11 to a 1-byte pixel and 11 22 33 to an RGB pixel.
// Because the rectangle is clipped first, callers may pass ones that overhang the image.
void image_fill_color(image_record *image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
{
    if (!image_rect_clip(image, &x, &y, &w, &h)) return;
    const uint8_t bytes[4] = {uint8_t(colour >> 24), uint8_t(colour >> 16), uint8_t(colour >> 8),
                              uint8_t(colour)};
    const int32_t bpp = image->bytes_per_pixel;
    for (int32_t row = y; row < y + h; ++row) {
        uint8_t *p = image_pixel(image, x, row);
        for (int32_t i = 0; i < w; ++i, p += bpp) std::memcpy(p, bytes, size_t(bpp));
    }
}

void image_brick(image_record *image, uint32_t courses, uint32_t bricks_per_course)
{
    if (!image_has_pixels(image)) return;
    const int32_t width = image->width, height = image->height;
    image_fill_color(image, 0, 0, width, height, GEN_BLACK);
    // Tested after the black fill, so zero courses give a plain black image, and before the
    // divisions by courses below.
    if (courses == 0) return;
    // With more courses than rows the mortar lines start on every row.
    if (courses > uint32_t(height)) {
        image_fill_color(image, 0, 0, width, height, GEN_WHITE);
        return;
    }
    const int32_t course_height = int32_t(height / courses);
    for (uint32_t i = 0; i < courses; ++i) {
        // Multiplying before dividing spreads the remainder over the courses: height 200 with 3
        // courses puts the tops at 0, 66 and 133, where adding up a course height of 66 would give
        // 132 for the last. The product needs 64 bits.
        const int32_t top = int32_t(int64_t(i) * height / courses);
        image_fill_color(image, 0, top, width, GEN_MORTAR, GEN_WHITE);
        if (bricks_per_course == 0) continue;
        // With more bricks than columns the joints start on every column.
        if (bricks_per_course > uint32_t(width)) {
            image_fill_color(image, 0, top, width, course_height, GEN_WHITE);
            continue;
        }
        const int32_t brick = int32_t(width / bricks_per_course);
        // Width 100 with 4 bricks gives a brick of 25 and a shift of 12, so odd courses have
        // joints at 12, 37, 62 and 87. A joint that passes the right edge is cut by the fill.
        const int32_t shift = (i & 1) ? brick / 2 : 0;
        for (uint32_t j = 0; j < bricks_per_course; ++j)
            image_fill_color(image, shift + int32_t(int64_t(j) * width / bricks_per_course), top, GEN_MORTAR,
                             course_height, GEN_WHITE);
    }
}

// A random position: column then storage row, each the size times a draw.
// A draw of 32767 gives the width or the height itself.
struct gen_point {
    int32_t column, row;
};

// Two separate statements keep the column as the first draw and the row as the second; swapping
// them would change the patterns of existing seeds.
static gen_point gen_random_point(const image_record *image)
{
    gen_point p;
    p.column = int32_t(float(image->width) * gen_draw());
    p.row = int32_t(float(image->height) * gen_draw());
    return p;
}

// Writes value into the colour channels of the pixel and 255 into RGBA alpha.
static void gen_write_grey(uint8_t *p, int32_t bpp, uint8_t value)
{
    const int32_t colours = bpp == 4 ? 3 : bpp;
    for (int32_t c = 0; c < colours; ++c) p[c] = value;
    if (bpp == 4) p[3] = 255;
}

// Works in two passes: the first parks each pixel's truncated distance in its first byte and
// tracks the extremes, the second reads that byte back and stretches it. The second pass cannot be
// merged into the first because the extremes are known only after the last pixel.
void image_cell(image_record *image, uint32_t point_count, uint32_t seed, uint8_t wrap)
{
    if (!image_has_pixels(image) || point_count > GEN_CELL_MAX_POINTS) return;
    std::vector<gen_point> points;
    try {
        points.resize(point_count);
    } catch (const std::bad_alloc &) {
        return;
    }
    // Seeding comes after the checks and the allocation, so a refused call leaves the shared
    // generator as it was.
    random_seed(seed);
    for (gen_point &p : points) p = gen_random_point(image);

    const int32_t width = image->width, height = image->height, bpp = image->bytes_per_pixel;
    float smallest = 1e30f, largest = 0.0f;
    uint8_t *p = image->pixels;
    for (int32_t f = 0; f < height; ++f)
        for (int32_t i = 0; i < width; ++i, p += bpp) {
            int64_t best = GEN_CELL_MAX_SQUARE;
            for (const gen_point &q : points) {
                int64_t dx = std::abs(int64_t(i) - q.column), dy = std::abs(int64_t(f) - q.row);
                if (wrap) {
                    // Takes the shorter way round: at width 100, columns 2 and 95 are 93 apart
                    // directly but 7 across the edge.
                    if (dx > width / 2) dx = width - dx;
                    if (dy > height / 2) dy = height - dy;
                }
                // The squares are 64-bit because a very flat image can be wider than 46340 pixels,
                // beyond which a 32-bit square overflows.
                best = std::min(best, dx * dx + dy * dy);
            }
            const float distance = std::sqrt(float(best));
            p[0] = uint8_t(int32_t(distance));
            smallest = std::min(smallest, distance);
            largest = std::max(largest, distance);
        }

    p = image->pixels;
    // If all distances are equal, as in a 1 x 1 image, the divisor is 0 and the quotient is NaN or
    // minus infinity. image_trunc turns both into INT32_MIN, whose low byte is 0, so the result is
    // black.
    for (int64_t n = int64_t(width) * height; n > 0; --n, p += bpp)
        gen_write_grey(p, bpp,
                       uint8_t(image_trunc((float(p[0]) - smallest) / (largest - smallest) * 255.0f)));
}

void image_points(image_record *image, uint32_t count, uint32_t seed)
{
    if (!image_has_pixels(image)) return;
    const int32_t bpp = image->bytes_per_pixel;
    std::memset(image->pixels, 255, size_t(image_byte_count(image->width, image->height, bpp)));
    random_seed(seed);
    for (uint32_t n = 0; n < count; ++n) {
        const gen_point q = gen_random_point(image);
        // A column equal to the width would hit the next memory row, and a row equal to the height
        // would lie past the block. The skip comes after both draws, so later points keep their
        // positions, and the skipped point still counts.
        if (q.column >= image->width || q.row >= image->height) continue; // a draw of 32767
        std::memset(image->pixels + (int64_t(q.row) * image->width + q.column) * bpp, 0, size_t(bpp));
    }
}

void image_noise(image_record *image, int32_t seed, int32_t columns, int32_t rows)
{
    random_seed(uint32_t(seed));
    if (!image_has_pixels(image) || columns <= 0 || rows <= 0) return;
    // The division drops the remainder: width 100 with 3 columns gives blocks of 33, and column 99
    // keeps its old pixels.
    const int32_t block_w = image->width / columns, block_h = image->height / rows;
    if (block_w <= 0 || block_h <= 0) return;
    for (int32_t bx = 0; bx < columns; ++bx)
        for (int32_t by = 0; by < rows; ++by) {
            uint32_t colour = 255;
            // R, G and B take one draw each, in that order. A 1-byte image uses three draws per
            // block as well, so its blocks show the R values an RGB image would get.
            for (int shift = 24; shift >= 8; shift -= 8)
                colour |= uint32_t(int32_t(gen_draw() * 255.0f)) << shift;
            image_fill_color(image, bx * block_w, by * block_h, block_w, block_h, colour);
        }
}

void image_picker(image_record *image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
{
    if (!image || (image->format != IMAGE_RGB && image->format != IMAGE_RGBA)) return;
    // Clipping replaces w and h before the gradient is computed, so the gradient spans the visible
    // part: if 60 of 100 columns remain, the colour is reached at the 60th.
    if (!image_rect_clip(image, &x, &y, &w, &h)) return;
    const int32_t bpp = image->bytes_per_pixel;
    const float k = bpp == 4 ? 256.0f : 255.0f;
    // A rectangle one pixel wide or high divides by 1 instead of 0.
    const float across = float(std::max(w - 1, 1)), up = float(std::max(h - 1, 1));
    const float channel[3] = {float(colour >> 24), float((colour >> 16) & 255), float((colour >> 8) & 255)};
    for (int32_t r = 0; r < h; ++r) { // r = 0 is the rectangle's bottom row
        const float t = float(r) / up;
        const float white = t * k / across;
        uint8_t *p = image_pixel(image, x, y + h - 1 - r);
        for (int32_t c = 0; c < w; ++c, p += bpp) {
            const float tc = t * (float(c) / across);
            // The white share (w - c) / (w - 1) exceeds 1 at the left edge: with w = 256 on RGB
            // the top left sum is 256. The minimum keeps the value within a byte before the cast.
            for (int32_t n = 0; n < 3; ++n)
                p[n] = uint8_t(std::min(float(w - c) * white + tc * channel[n], 255.0f));
        }
    }
}

void image_normalize(const image_record *height, image_record *destination, uint8_t wrap)
{
    if (!image_has_pixels(height) || !image_has_pixels(destination)) return;
    if (destination->format != IMAGE_RGB && destination->format != IMAGE_RGBA) return;
    const int32_t width = height->width, rows = height->height, hb = height->bytes_per_pixel;
    const int32_t db = destination->bytes_per_pixel;
    const int64_t count = int64_t(width) * rows;
    const int64_t limit = std::min(count, int64_t(destination->width) * destination->height);
    auto at = [&](int64_t index) { return int32_t(height->pixels[index * hb]); };
    for (int64_t i = 0; i < limit; ++i) {
        const int32_t x = int32_t(i % width), y = int32_t(i / width);
        int64_t right, below;
        // Only the value 1 wraps here, whereas image_cell accepts any nonzero value.
        if (wrap == 1) {
            const int32_t nx = x == 0 ? width - 1 : x == width - 1 ? 0 : x + 1;
            const int32_t ny = y == 0 ? rows - 1 : y == rows - 1 ? 0 : y + 1;
            right = int64_t(y) * width + nx;
            below = int64_t(ny) * width + x;
        } else {
            // The last column's neighbour is the next pixel in storage order
            // (the very last pixel's is the first), the last row's is row 0.
            right = (i + 1) % count;
            // Adding width steps to the next memory row, which is the row above in the picture
            // because rows are stored bottom-up.
            below = y == rows - 1 ? x : i + width;
        }
        // Equal neighbours give 0 and so the byte 128. Heights 200 and 73 differ by 127, which
        // gives 128 * (1 + 0.498) = 191.7, stored as 191.
        const double dx = (at(i) - at(right)) / 255.0, dy = (at(i) - at(below)) / 255.0;
        uint8_t *p = destination->pixels + i * db;
        p[0] = uint8_t(image_trunc(128 * (1 + dy)));
        p[1] = uint8_t(image_trunc(128 * (1 + dx)));
        p[2] = 255;
    }
}
