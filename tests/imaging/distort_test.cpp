// Displacement maps, splats and splatter, and tileable images.
#include "imaging/distort.h"

#include "imaging/filter.h"
#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Pixel at column j of storage row i.
const uint8_t *at(const image_record *image, int32_t j, int32_t i)
{
    return image->pixels + (ptrdiff_t(i) * image->width + j) * image->bytes_per_pixel;
}

// An image whose pixel at (column j, storage row i) reads j, i, 10 i + j
// (and 255 for RGBA): every pixel tells where it came from.
image_ptr coordinates(int32_t width, int32_t height, int32_t format)
{
    image_ptr image = make_image(width, height, format);
    for (int32_t i = 0; i < height; ++i)
        for (int32_t j = 0; j < width; ++j) {
            uint8_t *p = const_cast<uint8_t *>(at(image.get(), j, i));
            p[0] = uint8_t(j);
            p[1] = uint8_t(i);
            p[2] = uint8_t(10 * i + j);
            if (image->bytes_per_pixel == 4) p[3] = 255;
        }
    return image;
}

image_ptr constant(int32_t width, int32_t height, int32_t format, int value)
{
    return make_image(width, height, format,
                      std::vector<int>(size_t(width * height * image_format_bytes(format)), value));
}

// Checks that destination pixel (j, i) holds source pixel where(j, i).
void expect_moved(const image_record *dest, const image_record *source,
                  const std::function<std::pair<int, int>(int, int)> &where)
{
    for (int32_t i = 0; i < dest->height; ++i)
        for (int32_t j = 0; j < dest->width; ++j) {
            auto [sj, si] = where(j, i);
            SCOPED_TRACE(std::to_string(j) + "," + std::to_string(i));
            EXPECT_EQ(0, std::memcmp(at(dest, j, i), at(source, sj, si), size_t(dest->bytes_per_pixel)));
        }
}

// ---- image_distort ----

TEST(ImageDistort, DisplacementByMapBytes)
{
    struct Case {
        const char *name;
        int map_x, map_y, divisor;
        std::function<std::pair<int, int>(int, int)> where;
    };
    const Case cases[] = {
        {"128 keeps", 128, 128, 1,
         [](int j, int i) {
             return std::pair{j, i};
         }},
        {"right, wrapping", 129, 128, 1,
         [](int j, int i) {
             return std::pair{(j + 1) % 4, i};
         }},
        {"down, below 0 is 0", 128, 127, 1,
         [](int j, int i) {
             return std::pair{j, std::max(i - 1, 0)};
         }},
        {"far past the width", 255, 128, 1,
         [](int j, int i) {
             return std::pair{(j + 127) % 4, i};
         }},
        {"far up", 128, 255, 1,
         [](int j, int i) {
             return std::pair{j, (i + 127) % 3};
         }},
        {"divided, toward zero", 125, 131, 2,
         [](int j, int i) {
             return std::pair{std::max(j - 1, 0), (i + 1) % 3};
         }},
        {"negative divisor", 129, 128, -1,
         [](int j, int i) {
             return std::pair{std::max(j - 1, 0), i};
         }},
    };
    image_ptr source = coordinates(4, 3, IMAGE_RGBA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        image_ptr mx = constant(4, 3, IMAGE_LUMINANCE, c.map_x),
                  my = constant(4, 3, IMAGE_LUMINANCE, c.map_y);
        image_ptr dest = make_image(4, 3, IMAGE_RGBA);
        // x < j <= x + w and y < i < y + h: (-1, -1, 4, 4) takes every pixel.
        image_distort(source.get(), -1, -1, 4, 4, dest.get(), mx.get(), 1, my.get(), 1, c.divisor);
        expect_moved(dest.get(), source.get(), c.where);
    }
}

TEST(ImageDistort, RectangleBoundsAndSequentialMaps)
{
    image_ptr source = coordinates(4, 3, IMAGE_RGBA);
    // Only j in 1..2 of storage row 1 lie in (0, 0, 2, 2). The maps are read
    // from their first pixel on, one per displaced pixel: +1 then -1.
    image_ptr mx = constant(4, 3, IMAGE_LUMINANCE, 128), my = constant(4, 3, IMAGE_LUMINANCE, 128);
    mx->pixels[0] = 129;
    mx->pixels[1] = 127;
    image_ptr dest = make_image(4, 3, IMAGE_RGBA);
    image_distort(source.get(), 0, 0, 2, 2, dest.get(), mx.get(), 1, my.get(), 1, 1);
    expect_moved(dest.get(), source.get(), [](int j, int i) {
        if (i == 1 && j == 1) return std::pair{2, 1};
        if (i == 1 && j == 2) return std::pair{1, 1};
        return std::pair{j, i};
    });

    // A 1-pixel map: the displaced pixels past its end stay in place.
    image_ptr tiny = constant(1, 1, IMAGE_LUMINANCE, 129);
    image_ptr dest2 = make_image(4, 3, IMAGE_RGBA);
    image_distort(source.get(), -1, -1, 4, 4, dest2.get(), tiny.get(), 1, tiny.get(), 1, 1);
    expect_moved(dest2.get(), source.get(), [](int j, int i) {
        return i == 0 && j == 0 ? std::pair{1, 1} : std::pair{j, i};
    });

    // The channel picks the byte of each map pixel: byte 2 of an RGB map.
    image_ptr rgb_map = make_image(4, 3, IMAGE_RGB, [] {
        std::vector<int> b;
        for (int k = 0; k < 12; ++k) b.insert(b.end(), {0, 129, 0});
        return b;
    }());
    image_ptr dest3 = make_image(4, 3, IMAGE_RGBA);
    image_distort(source.get(), -1, -1, 4, 4, dest3.get(), rgb_map.get(), 2, my.get(), 1, 1);
    expect_moved(dest3.get(), source.get(), [](int j, int i) { return std::pair{(j + 1) % 4, i}; });
}

TEST(ImageDistort, InPlaceAndRefusals)
{
    image_ptr mx = constant(4, 3, IMAGE_LUMINANCE, 129), my = constant(4, 3, IMAGE_LUMINANCE, 128);
    image_ptr source = coordinates(4, 3, IMAGE_RGBA);
    image_ptr same = coordinates(4, 3, IMAGE_RGBA);
    image_distort(same.get(), -1, -1, 4, 4, same.get(), mx.get(), 1, my.get(), 1, 1);
    expect_moved(same.get(), source.get(), [](int j, int i) { return std::pair{(j + 1) % 4, i}; });

    image_ptr rgb = coordinates(4, 3, IMAGE_RGB), small = make_image(2, 3, IMAGE_RGBA);
    const std::vector<std::function<void(image_record *)>> refused = {
        [&](image_record *d) { image_distort(source.get(), -1, -1, 4, 4, d, mx.get(), 1, my.get(), 1, 0); },
        [&](image_record *d) { image_distort(source.get(), -1, -1, 4, 4, d, mx.get(), 0, my.get(), 1, 1); },
        [&](image_record *d) { image_distort(source.get(), -1, -1, 4, 4, d, mx.get(), 1, my.get(), 2, 1); },
        [&](image_record *d) { image_distort(rgb.get(), -1, -1, 4, 4, d, mx.get(), 1, my.get(), 1, 1); },
        [&](image_record *d) { image_distort(source.get(), -1, -1, 4, 4, d, nullptr, 1, my.get(), 1, 1); },
    };
    for (const auto &call : refused) {
        image_ptr dest = make_image(4, 3, IMAGE_RGBA);
        call(dest.get());
        EXPECT_EQ(image_bytes(dest.get()), std::vector<int>(48, 0));
    }
    image_distort(source.get(), -1, -1, 4, 4, small.get(), mx.get(), 1, my.get(), 1, 1);
    EXPECT_EQ(image_bytes(small.get()), std::vector<int>(24, 0));
}

// ---- image_distort2 and image_distort_vector2 ----

using distort2_fn = void (*)(const image_record *, image_record *, int32_t, int32_t, int32_t, int32_t,
                             const image_record *, int32_t, int32_t, int32_t, const image_record *, int32_t,
                             int32_t, int32_t, int32_t);

TEST(ImageDistort2, OffsetsFromTwoMaps)
{
    struct Case {
        const char *name;
        distort2_fn fn;
        int map1, map2, amount;
        std::function<std::pair<int, int>(int, int)> where;
    };
    const Case cases[] = {
        {"amount 0", image_distort2, 0, 255, 0,
         [](int j, int i) {
             return std::pair{j, i};
         }},
        // amount 2 (0 - 128) / 255 = -1.004: one column left, at least 0.
        {"left", image_distort2, 0, 128, 2,
         [](int j, int i) {
             return std::pair{std::max(j - 1, 0), i};
         }},
        // amount 4 (255 - 128) / 255 = 1.99: one row up; past the top is row 0.
        {"up", image_distort2, 128, 255, 4,
         [](int j, int i) {
             return std::pair{j, i == 0 ? 1 : 0};
         }},
        {"length 0", image_distort_vector2, 77, 0, 9,
         [](int j, int i) {
             return std::pair{j, i};
         }},
        // Angle 0 with length 1: one column left (column - L cos).
        {"angle 0", image_distort_vector2, 0, 255, 1,
         [](int j, int i) {
             return std::pair{std::max(j - 1, 0), i};
         }},
        // Angle 64 (90 degrees): one row up (row + L sin).
        {"angle 90", image_distort_vector2, 64, 255, 1,
         [](int j, int i) {
             return std::pair{j, i == 0 ? 1 : 0};
         }},
        // Angle 128 (180 degrees) with length 2: two columns right, at most the last.
        {"angle 180", image_distort_vector2, 128, 255, 2,
         [](int j, int i) {
             return std::pair{std::min(j + 2, 2), i};
         }},
    };
    image_ptr source = coordinates(3, 2, IMAGE_RGB);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        image_ptr m1 = constant(3, 2, IMAGE_LUMINANCE, c.map1), m2 = constant(3, 2, IMAGE_LUMINANCE, c.map2);
        image_ptr dest = make_image(3, 2, IMAGE_RGB);
        c.fn(source.get(), dest.get(), 0, 0, 3, 2, m1.get(), 0, 0, 1, m2.get(), 0, 0, 1, c.amount);
        expect_moved(dest.get(), source.get(), c.where);
    }
}

TEST(ImageDistort2, MapOffsetsClippingAndRefusals)
{
    image_ptr source = coordinates(3, 2, IMAGE_RGB);
    // A rectangle starting at x = -1 reads map1 from column 1 for the first
    // column that remains. Map column 1 is 255: one column right.
    image_ptr m1 = constant(3, 2, IMAGE_LUMINANCE, 128), m2 = constant(3, 2, IMAGE_LUMINANCE, 128);
    for (int t = 0; t < 2; ++t) image_pixel(m1.get(), 1, t)[0] = 255;
    image_ptr dest = make_image(3, 2, IMAGE_RGB);
    image_distort2(source.get(), dest.get(), -1, 0, 3, 2, m1.get(), 0, 0, 1, m2.get(), 0, 0, 1, 4);
    expect_moved(dest.get(), source.get(), [](int j, int i) { return std::pair{j == 0 ? 1 : j, i}; });

    // Map positions outside the map do not displace.
    image_ptr tiny = constant(1, 1, IMAGE_LUMINANCE, 255);
    image_ptr dest2 = make_image(3, 2, IMAGE_RGB);
    image_distort2(source.get(), dest2.get(), 0, 0, 3, 2, tiny.get(), 0, 0, 1, tiny.get(), 0, 0, 1, 4);
    expect_moved(dest2.get(), source.get(), [](int j, int i) {
        return i == 1 && j == 0 ? std::pair{1, 0} : std::pair{j, i};
    });

    // The same image, different formats, a bad channel: nothing happens.
    image_ptr self = coordinates(3, 2, IMAGE_RGB);
    image_distort2(self.get(), self.get(), 0, 0, 3, 2, m1.get(), 0, 0, 1, m2.get(), 0, 0, 1, 4);
    EXPECT_EQ(image_bytes(self.get()), image_bytes(source.get()));
    for (distort2_fn fn : {image_distort2, image_distort_vector2}) {
        image_ptr rgba = make_image(3, 2, IMAGE_RGBA);
        fn(source.get(), rgba.get(), 0, 0, 3, 2, m1.get(), 0, 0, 1, m2.get(), 0, 0, 1, 4);
        EXPECT_EQ(image_bytes(rgba.get()), std::vector<int>(24, 0));
        image_ptr rgb = make_image(3, 2, IMAGE_RGB);
        fn(source.get(), rgb.get(), 0, 0, 3, 2, m1.get(), 0, 0, 2, m2.get(), 0, 0, 1, 4);
        fn(source.get(), rgb.get(), 5, 0, 3, 2, m1.get(), 0, 0, 1, m2.get(), 0, 0, 1, 4);
        EXPECT_EQ(image_bytes(rgb.get()), std::vector<int>(18, 0));
    }
}

// ---- image_splat ----

TEST(ImageSplat, MirroredUnrotatedCopyWrappingAround)
{
    // Angle 180 means no rotation; u runs from the right, so the brush
    // shows mirrored left to right. The first brush row and the last
    // columns and rows of the 5 x 5 rectangle are not sampled.
    image_ptr brush = coordinates(5, 5, IMAGE_RGB);
    struct Case {
        int32_t dx, dy;
    };
    for (Case c : {Case{0, 1}, Case{3, 4}}) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        image_ptr dest = make_image(5, 5, IMAGE_RGB);
        image_splat(brush.get(), 0, 0, 5, 5, dest.get(), c.dx, c.dy, 5, 5, 180.0f, 1.0f);
        for (int t = 0; t < 5; ++t)
            for (int j = 0; j < 5; ++j) {
                SCOPED_TRACE(std::to_string(j) + "," + std::to_string(t));
                const uint8_t *p = image_pixel(dest.get(), (c.dx + j) % 5, (c.dy - 1 + t) % 5);
                if (j < 4 && t >= 1 && t <= 3) {
                    EXPECT_EQ(0, std::memcmp(p, image_pixel(brush.get(), 4 - j, t - 1), 3));
                } else {
                    EXPECT_EQ(p[0] | p[1] | p[2], 0);
                }
            }
    }
}

TEST(ImageSplat, AlphaBrushMixesIntoTheDestination)
{
    // RGBA: rows 2..4 of the rectangle; the brush alpha (255 on the left
    // half of the brush, 0 on the right) decides; destination alpha stays.
    image_ptr brush = coordinates(5, 5, IMAGE_RGBA);
    for (int t = 0; t < 5; ++t)
        for (int x = 0; x < 5; ++x) image_pixel(brush.get(), x, t)[3] = x < 3 ? 255 : 0;
    image_ptr dest = make_image(5, 5, IMAGE_RGBA, std::vector<int>(100, 200));
    image_splat(brush.get(), 0, 0, 5, 5, dest.get(), 0, 0, 5, 5, 180.0f, 1.0f);
    for (int t = 0; t < 5; ++t)
        for (int j = 0; j < 5; ++j) {
            SCOPED_TRACE(std::to_string(j) + "," + std::to_string(t));
            const uint8_t *p = image_pixel(dest.get(), j, (t + 4) % 5); // top-down row i - 1
            const int bx = 4 - j;
            if (j < 4 && t >= 2 && bx < 3) {
                EXPECT_EQ(0, std::memcmp(p, image_pixel(brush.get(), bx, t - 1), 3));
            } else {
                EXPECT_EQ(p[0], 200);
            }
            EXPECT_EQ(p[3], 200);
        }

    // Other format pairs and empty rectangles draw nothing.
    image_ptr rgb = make_image(5, 5, IMAGE_RGB);
    image_splat(brush.get(), 0, 0, 5, 5, rgb.get(), 0, 0, 5, 5, 180.0f, 1.0f);
    image_splat(brush.get(), 0, 0, 0, 5, rgb.get(), 0, 0, 5, 5, 180.0f, 1.0f);
    EXPECT_EQ(image_bytes(rgb.get()), std::vector<int>(75, 0));
}

// ---- Splatter ----

struct splatter_maps {
    image_ptr colour, density, rotation, scale;
};

splatter_maps maps_for(int32_t width, int32_t height, int density)
{
    return {constant(width, height, IMAGE_RGB, 255), constant(width, height, IMAGE_RGB, density),
            constant(width, height, IMAGE_RGB, 0), constant(width, height, IMAGE_RGB, 0)};
}

using splatter_fn = void (*)(image_record *, const image_record *, const image_record *, const image_record *,
                             const image_record *, const image_record *, uint32_t, uint32_t, uint32_t,
                             uint32_t);

void run(splatter_fn fn, image_record *dest, const image_record *brush, const splatter_maps &m, uint32_t grid,
         uint32_t jitter, uint32_t seed)
{
    fn(dest, brush, m.colour.get(), m.density.get(), m.rotation.get(), m.scale.get(), grid, jitter, seed, 0);
}

TEST(ImageSplatter, GridOfSplats)
{
    // 8 x 8, grid 2, no jitter: cells at x = 8 and 4, storage rows 0 and 4.
    // A 3 x 3 white brush leaves two pixels of its middle row per splat:
    // top-down rows 6 (storage row 0) and 2 (storage row 4), columns
    // 7 and 0 (wrapped) for x = 8, 3 and 4 for x = 4.
    image_ptr brush = constant(3, 3, IMAGE_RGB, 255);
    image_ptr dest = make_image(8, 8, IMAGE_RGB);
    run(image_splatter, dest.get(), brush.get(), maps_for(8, 8, 255), 2, 0, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const bool drawn = (y == 2 || y == 6) && (x == 7 || x == 0 || x == 3 || x == 4);
            EXPECT_EQ(image_pixel(dest.get(), x, y)[0] != 0, drawn);
        }

    // A density of 0 never places a splat.
    image_ptr empty = make_image(8, 8, IMAGE_RGB);
    run(image_splatter, empty.get(), brush.get(), maps_for(8, 8, 0), 2, 0, 1);
    EXPECT_EQ(image_bytes(empty.get()), std::vector<int>(192, 0));
}

TEST(ImageSplatter, SeededAndTinted)
{
    // Density 200 draws against a random number; jitter moves the cells.
    image_ptr brush = constant(5, 5, IMAGE_RGB, 200);
    splatter_maps m = maps_for(32, 32, 200);
    image_ptr a = make_image(32, 32, IMAGE_RGB), b = make_image(32, 32, IMAGE_RGB),
              c = make_image(32, 32, IMAGE_RGB);
    run(image_splatter, a.get(), brush.get(), m, 4, 6, 7);
    run(image_splatter, b.get(), brush.get(), m, 4, 6, 7);
    run(image_splatter, c.get(), brush.get(), m, 4, 6, 8);
    EXPECT_EQ(image_bytes(a.get()), image_bytes(b.get()));
    EXPECT_NE(image_bytes(a.get()), image_bytes(c.get()));
    EXPECT_NE(image_bytes(a.get()), std::vector<int>(3072, 0));

    // Tint 512 with a red colour map keeps red and clears green and blue.
    splatter_maps red = maps_for(8, 8, 255);
    for (int i = 0; i < 64; ++i)
        std::memcpy(red.colour->pixels + i * 3, std::vector<uint8_t>{255, 0, 0}.data(), 3);
    image_ptr brush3 = constant(3, 3, IMAGE_RGB, 255);
    image_ptr dest = make_image(8, 8, IMAGE_RGB);
    image_splatter(dest.get(), brush3.get(), red.colour.get(), red.density.get(), red.rotation.get(),
                   red.scale.get(), 2, 0, 1, 512);
    const uint8_t *p = image_pixel(dest.get(), 3, 2);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(image_bytes(brush3.get()), std::vector<int>(27, 255)); // the brush itself is not tinted
}

TEST(ImageSplatter, NothingToDo)
{
    image_ptr brush = constant(3, 3, IMAGE_RGB, 255);
    splatter_maps m = maps_for(8, 8, 255);
    for (splatter_fn fn : {image_splatter, image_splatter2})
        for (uint32_t grid : {0u, SPLATTER_MAX_GRID + 1}) {
            image_ptr dest = make_image(8, 8, IMAGE_RGB);
            run(fn, dest.get(), brush.get(), m, grid, 0, 1);
            EXPECT_EQ(image_bytes(dest.get()), std::vector<int>(192, 0));
        }
    // Maps smaller than the destination read as 0 where they end: nothing.
    splatter_maps small = maps_for(1, 1, 255);
    image_ptr dest = make_image(8, 8, IMAGE_RGB);
    run(image_splatter, dest.get(), brush.get(), small, 2, 0, 1);
    EXPECT_EQ(image_bytes(dest.get()), std::vector<int>(192, 0));
    run(image_splatter, dest.get(), nullptr, m, 2, 0, 1);
}

TEST(ImageSplatter2, WrapsSplatsOnTheRightToTheLeft)
{
    // One cell at the right edge: drawn there and again across the left
    // edge; the destination keeps its size.
    image_ptr brush = constant(9, 9, IMAGE_RGB, 255);
    image_ptr dest = make_image(64, 16, IMAGE_RGB);
    run(image_splatter2, dest.get(), brush.get(), maps_for(64, 16, 255), 1, 0, 1);
    ASSERT_EQ(dest->width, 64);
    ASSERT_EQ(dest->height, 16);
    for (int x : {0, 1, 2, 61, 62, 63}) EXPECT_NE(image_pixel(dest.get(), x, 13)[0], 0) << x;
    for (int x : {8, 32, 54}) EXPECT_EQ(image_pixel(dest.get(), x, 13)[0], 0) << x;
}

// ---- Tiles ----

TEST(ImageBoxBlurTile, BlursAsIfTiled)
{
    // 2 x 2, radius 1: every window takes the opposite column and row.
    image_ptr image = make_image(2, 2, IMAGE_RGB, {30, 5, 5, 120, 5, 5, 0, 5, 5, 90, 5, 5});
    image_box_blur_tile(image.get(), 1);
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{70, 5, 5, 40, 5, 5, 80, 5, 5, 50, 5, 5}));

    // Against the middle of a plain blur of the image laid out 3 x 3.
    image_ptr pic = coordinates(5, 4, IMAGE_RGB);
    for (int k = 0; k < 60; ++k) pic->pixels[k] = uint8_t(k * 37 % 256);
    image_ptr tiled = make_image(15, 12, IMAGE_RGB);
    for (int ty = 0; ty < 12; ++ty)
        for (int tx = 0; tx < 15; ++tx)
            std::memcpy(image_pixel(tiled.get(), tx, ty), image_pixel(pic.get(), tx % 5, ty % 4), 3);
    image_box_blur_3(tiled.get(), 3);
    image_box_blur_tile(pic.get(), 3);
    ASSERT_EQ(pic->width, 5);
    ASSERT_EQ(pic->height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(0, std::memcmp(image_pixel(pic.get(), x, y), image_pixel(tiled.get(), x + 5, y + 4), 3))
                << x << "," << y;
}

TEST(ImageBoxBlurTile, UnchangedCases)
{
    const std::vector<int> rgba = {30, 5, 5, 1, 120, 5, 5, 2, 0, 5, 5, 3, 90, 5, 5, 4};
    image_ptr image = make_image(2, 2, IMAGE_RGBA, rgba);
    image_box_blur_tile(image.get(), 1);
    EXPECT_EQ(image_bytes(image.get()), rgba);
    const std::vector<int> rgb = {30, 5, 5, 120, 5, 5, 0, 5, 5, 90, 5, 5};
    image_ptr pic = make_image(2, 2, IMAGE_RGB, rgb);
    for (int32_t n : {0, -1, 3, INT32_MIN, INT32_MAX}) {
        image_box_blur_tile(pic.get(), n);
        EXPECT_EQ(image_bytes(pic.get()), rgb) << n;
        EXPECT_EQ(pic->width, 2);
    }
    image_box_blur_tile(nullptr, 1);
}

TEST(ImageInsetTile, WidenCopyOrNarrow)
{
    const std::vector<int> abcd = {1, 2, 3, 4};
    // n > 0: image becomes other, other grows a border of its opposite edges.
    image_ptr image = make_image(1, 1, IMAGE_LUMINANCE, {9});
    image_ptr other = make_image(2, 2, IMAGE_LUMINANCE, abcd);
    image_inset_tile(image.get(), other.get(), 1);
    EXPECT_EQ(image_bytes(image.get()), abcd);
    EXPECT_EQ(image_bytes(other.get()), (std::vector<int>{4, 3, 4, 3, 2, 1, 2, 1, 4, 3, 4, 3, 2, 1, 2, 1}));

    // n < 0: image becomes other, other loses -n on each side.
    image_ptr copy = make_image(1, 1, IMAGE_LUMINANCE);
    image_inset_tile(copy.get(), other.get(), -1);
    EXPECT_EQ(copy->width, 4);
    EXPECT_EQ(image_bytes(other.get()), (std::vector<int>{1, 2, 3, 4}));

    // n = 0: image is copied into other at (0, 0).
    image_ptr small = make_image(1, 1, IMAGE_LUMINANCE, {7});
    image_inset_tile(small.get(), other.get(), 0);
    EXPECT_EQ(image_bytes(other.get()), (std::vector<int>{7, 2, 3, 4}));

    // A border wider than other: nothing happens.
    image_ptr kept = make_image(1, 1, IMAGE_LUMINANCE, {9});
    image_inset_tile(kept.get(), other.get(), 3);
    EXPECT_EQ(image_bytes(kept.get()), std::vector<int>{9});
    EXPECT_EQ(image_bytes(other.get()), (std::vector<int>{7, 2, 3, 4}));

    // The same image on both sides widens it in place.
    image_inset_tile(other.get(), other.get(), 1);
    EXPECT_EQ(other->width, 4);
    image_inset_tile(nullptr, other.get(), 1);
}

} // namespace
