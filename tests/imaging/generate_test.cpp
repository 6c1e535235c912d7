// Image generators: fill, bricks, cells, points, noise blocks, the colour
// picker and normal maps. The random patterns use the shared generator,
// whose sequence from seed 1 starts 41, 18467, 6334, 26500, 19169, 15724,
// 11478, 29358, 26962, 24464, 5705, 28145.
#include "imaging/generate.h"

#include "engine/library/random.h"
#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<int> repeat(const std::vector<int> &pixel, size_t n)
{
    std::vector<int> out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

TEST(ImageFillColor, BytesByFormatAndClipping)
{
    struct Case {
        int32_t format;
        std::vector<int> pixel;
    };
    const Case cases[] = {{IMAGE_RGBA, {17, 34, 51, 68}},
                          {IMAGE_RGB, {17, 34, 51}},
                          {IMAGE_LUMINANCE, {17}},
                          {IMAGE_ALPHA, {17}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        image_ptr image = make_image(3, 2, c.format);
        image_fill_color(image.get(), 1, 0, 1, 1, 0x11223344);
        std::vector<int> expected = repeat(std::vector<int>(c.pixel.size(), 0), 6);
        std::copy(c.pixel.begin(), c.pixel.end(), expected.begin() + long(c.pixel.size()));
        EXPECT_EQ(image_bytes(image.get()), expected);
    }
    // The rectangle is clipped to the image; outside it nothing happens.
    image_ptr image = make_image(3, 2, IMAGE_LUMINANCE);
    image_fill_color(image.get(), -1, -1, 2, 2, 0x09000000);
    image_fill_color(image.get(), 3, 0, 5, 5, 0xFF000000);
    image_fill_color(image.get(), 0, 2, 5, 5, 0xFF000000);
    image_fill_color(image.get(), 2, 1, 2000000000, 2000000000, 0x05000000);
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{9, 0, 0, 0, 0, 5}));
    image_fill_color(nullptr, 0, 0, 1, 1, 0);
}

TEST(ImageBrick, MortarLinesAndShiftedJoints)
{
    image_ptr image = make_image(64, 64, IMAGE_RGB);
    image_brick(image.get(), 4, 2);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const int shift = (y / 16) % 2 ? 16 : 0;
            const int along = x - shift;
            const bool white = y % 16 < 5 || (along >= 0 && along < 5) || (along >= 32 && along < 37);
            const uint8_t *p = image_pixel(image.get(), x, y);
            ASSERT_EQ(p[0], white ? 255 : 0) << x << "," << y;
            ASSERT_EQ(p[1], p[0]);
            ASSERT_EQ(p[2], p[0]);
        }
}

TEST(ImageBrick, DegenerateCounts)
{
    image_ptr image = make_image(4, 3, IMAGE_RGBA, std::vector<int>(48, 9));
    image_brick(image.get(), 0, 2); // no courses: black, opaque
    EXPECT_EQ(image_bytes(image.get()), repeat({0, 0, 0, 255}, 12));
    image_brick(image.get(), 7, 2); // more courses than rows: a line on every row
    EXPECT_EQ(image_bytes(image.get()), repeat({255, 255, 255, 255}, 12));
    image_brick(image.get(), 4000000000u, 4000000000u);
    EXPECT_EQ(image_bytes(image.get()), repeat({255, 255, 255, 255}, 12));

    // 8 x 10, one course, more bricks than columns: joints on every column.
    image_ptr wide = make_image(8, 10, IMAGE_LUMINANCE);
    image_brick(wide.get(), 1, 4000000000u);
    EXPECT_EQ(image_bytes(wide.get()), std::vector<int>(80, 255));
    image_brick(wide.get(), 1, 0); // no joints
    std::vector<int> lines(80, 0);
    std::fill(lines.begin(), lines.begin() + 40, 255);
    EXPECT_EQ(image_bytes(wide.get()), lines);
}

TEST(ImageCell, DistancesStretchedOverTheRange)
{
    // Seed 1 places the points at column 0 of storage rows 1 and 2 of a
    // 4 x 3 image. Rows below are top-down.
    struct Case {
        uint8_t wrap;
        std::vector<int> grey;
    };
    const Case cases[] = {
        // Distances 1, 1.41, 2.24, 3.16 on storage row 0 and 0, 1, 2, 3
        // above; truncated then stretched by 255 / 3.16.
        {0, {0, 80, 161, 241, 0, 80, 161, 241, 80, 80, 161, 241}},
        // Wrapped: column 3 is 1 from column 0, storage row 0 is 1 from row 2.
        {1, {0, 114, 228, 114, 0, 114, 228, 114, 114, 114, 228, 114}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.wrap));
        image_ptr grey = make_image(4, 3, IMAGE_LUMINANCE);
        image_cell(grey.get(), 2, 1, c.wrap);
        EXPECT_EQ(image_bytes(grey.get()), c.grey);
        image_ptr rgba = make_image(4, 3, IMAGE_RGBA);
        image_cell(rgba.get(), 2, 1, c.wrap);
        std::vector<int> expected;
        for (int v : c.grey) expected.insert(expected.end(), {v, v, v, 255});
        EXPECT_EQ(image_bytes(rgba.get()), expected);
    }
}

TEST(ImageCell, NoPointsAndLimits)
{
    // Every distance is the same (the cap): the stretch divides 0 by 0.
    image_ptr image = make_image(3, 2, IMAGE_RGB, std::vector<int>(18, 7));
    image_cell(image.get(), 0, 1, 0);
    EXPECT_EQ(image_bytes(image.get()), std::vector<int>(18, 0));
    image_ptr kept = make_image(3, 2, IMAGE_LUMINANCE, std::vector<int>(6, 7));
    image_cell(kept.get(), GEN_CELL_MAX_POINTS + 1, 1, 0);
    EXPECT_EQ(image_bytes(kept.get()), std::vector<int>(6, 7));
    image_cell(nullptr, 3, 1, 0);
}

TEST(ImagePoints, SeededBlackPixelsOnWhite)
{
    // Seed 1: (column, storage row) (0, 1), (0, 2), (2, 1).
    std::vector<int> expected = repeat({255, 255, 255}, 12);
    for (int pixel : {0, 4, 6}) // top-down positions
        for (int c = 0; c < 3; ++c) expected[size_t(pixel * 3 + c)] = 0;
    for (int run = 0; run < 2; ++run) {
        image_ptr image = make_image(4, 3, IMAGE_RGB);
        image_points(image.get(), 3, 1);
        EXPECT_EQ(image_bytes(image.get()), expected);
    }
    // A first draw of 32767 puts the point on the width: it is left out.
    random_seed(4028364353u);
    EXPECT_EQ(random_next(), 32767);
    image_ptr edge = make_image(4, 3, IMAGE_LUMINANCE);
    image_points(edge.get(), 1, 4028364353u);
    EXPECT_EQ(image_bytes(edge.get()), std::vector<int>(12, 255));
}

TEST(ImageNoise, BlocksColumnByColumnFromTheTop)
{
    const std::vector<int> c1 = {0, 143, 49}, c2 = {206, 149, 122}, c3 = {89, 228, 209}, c4 = {190, 44, 219};
    image_ptr image = make_image(2, 2, IMAGE_RGB);
    image_noise(image.get(), 1, 2, 2);
    std::vector<int> expected;
    for (const auto *c : {&c1, &c3, &c2, &c4}) expected.insert(expected.end(), c->begin(), c->end());
    EXPECT_EQ(image_bytes(image.get()), expected);

    // Blocks of 2 x 2 with alpha 255.
    image_ptr rgba = make_image(4, 2, IMAGE_RGBA);
    image_noise(rgba.get(), 1, 2, 1);
    expected.clear();
    for (int row = 0; row < 2; ++row)
        for (const auto *c : {&c1, &c1, &c2, &c2}) {
            expected.insert(expected.end(), c->begin(), c->end());
            expected.push_back(255);
        }
    EXPECT_EQ(image_bytes(rgba.get()), expected);

    // Columns equal to the width: blocks one pixel wide; the leftover
    // column of a width that does not divide stays as it was.
    image_ptr strip = make_image(3, 1, IMAGE_LUMINANCE, {7, 7, 7});
    image_noise(strip.get(), 1, 2, 1);
    EXPECT_EQ(image_bytes(strip.get()), (std::vector<int>{0, 206, 7}));

    // A block size of 0: nothing drawn.
    for (auto [columns, rows] : {std::pair{5, 1}, std::pair{0, 1}, std::pair{1, 0}, std::pair{-1, 1}}) {
        image_ptr kept = make_image(3, 1, IMAGE_LUMINANCE, {7, 7, 7});
        image_noise(kept.get(), 1, columns, rows);
        EXPECT_EQ(image_bytes(kept.get()), (std::vector<int>{7, 7, 7}));
    }
}

TEST(ImagePicker, WhiteToColourOverBlack)
{
    image_ptr rgb = make_image(3, 3, IMAGE_RGB);
    image_picker(rgb.get(), 0, 0, 3, 3, 0xFF000000);
    EXPECT_EQ(image_bytes(rgb.get()),
              (std::vector<int>{255, 255, 255, 255, 255, 255, 255, 127, 127,  // top: white to red
                                191, 191, 191, 191, 127, 127, 191, 63,  63,   //
                                0,   0,   0,   0,   0,   0,   0,   0,   0})); // bottom: black

    // RGBA scales the white term by 256 and keeps alpha.
    image_ptr rgba = make_image(3, 3, IMAGE_RGBA, repeat({0, 0, 0, 7}, 9));
    image_picker(rgba.get(), 0, 0, 3, 3, 0xFF000000);
    EXPECT_EQ(image_bytes(rgba.get()),
              (std::vector<int>{255, 255, 255, 7, 255, 255, 255, 7, 255, 128, 128, 7, //
                                192, 192, 192, 7, 191, 128, 128, 7, 191, 64,  64,  7, //
                                0,   0,   0,   7, 0,   0,   0,   7, 0,   0,   0,   7}));

    // One column wide: the white term alone.
    image_ptr column = make_image(2, 3, IMAGE_RGB);
    image_picker(column.get(), 1, 0, 1, 3, 0x00FF0000);
    EXPECT_EQ(image_bytes(column.get()),
              (std::vector<int>{0, 0, 0, 255, 255, 255, 0, 0, 0, 127, 127, 127, 0, 0, 0, 0, 0, 0}));

    // 1-byte images are not drawn.
    image_ptr grey = make_image(2, 2, IMAGE_LUMINANCE);
    image_picker(grey.get(), 0, 0, 2, 2, 0xFFFFFFFF);
    EXPECT_EQ(image_bytes(grey.get()), std::vector<int>(4, 0));
}

TEST(ImageNormalize, DifferencesToTheNextPixel)
{
    // Height 3 x 2, top-down: 0 0 0 / 0 255 0 (the 255 at storage (1, 0)).
    image_ptr height = make_image(3, 2, IMAGE_LUMINANCE, {0, 0, 0, 0, 255, 0});
    struct Case {
        uint8_t wrap;
        std::vector<int> out;
    };
    const Case cases[] = {
        // The last column's neighbour is the next pixel in storage order,
        // the last row's is row 0; 128 (1 + 1) = 256 is stored as 0.
        {0, {128, 128, 255, 0, 128, 255, 128, 128, 255, 128, 0, 255, 0, 0, 255, 128, 128, 255}},
        // Wrapped: the first column's neighbour is the last column.
        {1, {128, 128, 255, 0, 128, 255, 128, 128, 255, 128, 128, 255, 0, 0, 255, 128, 128, 255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.wrap));
        image_ptr dest = make_image(3, 2, IMAGE_RGB);
        image_normalize(height.get(), dest.get(), c.wrap);
        EXPECT_EQ(image_bytes(dest.get()), c.out);
    }

    // A flat height image gives (128, 128, 255); RGBA alpha is kept.
    image_ptr flat = make_image(3, 3, IMAGE_RGBA, repeat({90, 1, 2, 3}, 9));
    image_ptr dest = make_image(3, 3, IMAGE_RGBA, repeat({0, 0, 0, 44}, 9));
    image_normalize(flat.get(), dest.get(), 0);
    EXPECT_EQ(image_bytes(dest.get()), repeat({128, 128, 255, 44}, 9));

    // A smaller destination gets only as many pixels as it holds.
    image_ptr small = make_image(2, 1, IMAGE_RGB);
    image_normalize(height.get(), small.get(), 0);
    EXPECT_EQ(image_bytes(small.get()), (std::vector<int>{128, 0, 255, 0, 0, 255}));

    // 1-byte destinations are not written.
    image_ptr grey = make_image(3, 2, IMAGE_LUMINANCE);
    image_normalize(height.get(), grey.get(), 0);
    EXPECT_EQ(image_bytes(grey.get()), std::vector<int>(6, 0));
}

} // namespace
