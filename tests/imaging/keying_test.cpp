// Blue-screen, chroma and fast blue keys, and red-eye reduction.
#include "imaging/keying.h"

#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

struct KeyCase {
    std::vector<int> in, out; // one RGBA pixel
};

void check_keys(const std::function<void(image_record *)> &key, const std::vector<KeyCase> &cases)
{
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        image_ptr image = make_image(1, 1, IMAGE_RGBA, c.in);
        key(image.get());
        EXPECT_EQ(image_bytes(image.get()), c.out);
    }
}

// The script defaults: hue centre 0.666666 (0x3F2AAA9F), tolerance 0.1,
// offset 1.9, both weights 1.
const float blue_centre = [] {
    const uint32_t bits = 0x3F2AAA9F;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}();

TEST(ImageBlueKey, AlphaFromSaturationAndValue)
{
    check_keys([](image_record *im) { image_blue_key(im, blue_centre, 0.1f, 1.9f, 1.0f, 1.0f); },
               {
                   {{0, 0, 255, 200}, {0, 0, 0, 0}},           // (1.9 - 2) 256 < 0
                   {{0, 0, 128, 9}, {10, 10, 10, 101}},        // (1.9 - 1.502) 256 = 101.9; grey 10
                   {{100, 100, 200, 9}, {108, 108, 108, 157}}, // s 0.5, v 0.784
                   {{255, 0, 0, 9}, {255, 0, 0, 255}},         // hue 0: opaque, colour kept
                   {{80, 80, 80, 3}, {80, 80, 80, 255}},       // grey has hue 0
               });
}

TEST(ImageChromaKey, ValueRamp)
{
    check_keys([](image_record *im) { image_chroma_key(im, 0.6f, 0.7f, 0.1f, 0.9f); },
               {
                   {{0, 0, 128, 9}, {0, 0, 128, 128}}, // (0.502 - 0.1) / 0.8 255 = 128.1
                   {{0, 0, 20, 9}, {0, 0, 20, 0}},     // v below the low value
                   {{0, 0, 255, 9}, {0, 0, 255, 255}}, // v above the high value
                   {{255, 0, 0, 9}, {255, 0, 0, 255}}, // hue outside 0.6..0.7
                   {{0, 255, 0, 9}, {0, 255, 0, 255}},
               });
    // An empty value range keys the one value it holds to 0 (0 / 0).
    check_keys([](image_record *im) { image_chroma_key(im, 0.6f, 0.7f, 1.0f, 1.0f); },
               {{{0, 0, 255, 9}, {0, 0, 255, 0}}, {{0, 0, 128, 9}, {0, 0, 128, 0}}});
}

TEST(ImageBlueKeyFast, RampOverTwiceBlueLessRedAndGreen)
{
    check_keys([](image_record *im) { image_blue_key_fast(im, 16, 120); },
               {
                   {{0, 0, 10, 9}, {0, 0, 10, 245}},         // index 20: 100 / 104 255 = 245.2
                   {{0, 0, 5, 9}, {0, 0, 5, 255}},           // index 10, below the ramp
                   {{0, 0, 8, 9}, {0, 0, 8, 255}},           // index 16, its start
                   {{0, 0, 60, 9}, {0, 0, 60, 0}},           // index 120, its end
                   {{10, 10, 200, 9}, {10, 10, 200, 0}},     // index 380
                   {{200, 10, 100, 9}, {200, 10, 100, 255}}, // blue not the largest
                   {{50, 0, 50, 9}, {50, 0, 50, 255}},       // blue only equal to red
               });
    // A ramp of no width, and bounds beyond the table.
    check_keys([](image_record *im) { image_blue_key_fast(im, 20, 20); },
               {{{0, 0, 10, 9}, {0, 0, 10, 0}}, {{0, 0, 9, 9}, {0, 0, 9, 255}}});
    check_keys([](image_record *im) { image_blue_key_fast(im, -5000, 2000000000); },
               {{{0, 0, 255, 9}, {0, 0, 255, 254}}});
}

TEST(ImageKeys, OnlyRgbaImages)
{
    const std::vector<std::function<void(image_record *)>> keys = {
        [](image_record *im) { image_blue_key(im, blue_centre, 0.1f, 1.9f, 1.0f, 1.0f); },
        [](image_record *im) { image_chroma_key(im, 0.6f, 0.7f, 0.1f, 0.9f); },
        [](image_record *im) { image_blue_key_fast(im, 16, 120); },
    };
    for (const auto &key : keys) {
        image_ptr rgb = make_image(2, 1, IMAGE_RGB, {0, 0, 255, 0, 0, 10});
        key(rgb.get());
        EXPECT_EQ(image_bytes(rgb.get()), (std::vector<int>{0, 0, 255, 0, 0, 10}));
        image_ptr grey = make_image(2, 1, IMAGE_LUMINANCE, {3, 4});
        key(grey.get());
        EXPECT_EQ(image_bytes(grey.get()), (std::vector<int>{3, 4}));
        key(nullptr);
    }
}

// ---- Red eye ----

const std::vector<int> skin = {200, 150, 120}, red = {200, 20, 20};

// 9 x 9 skin with a red 3 x 3 patch at columns 3..5, top-down rows 2..4,
// around the point (4, 4) (column 4, top-down row 3).
image_ptr eye_image(int32_t format)
{
    image_ptr image = make_image(9, 9, format);
    const int bpp = image->bytes_per_pixel;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            const std::vector<int> &c = (x >= 3 && x <= 5 && y >= 2 && y <= 4) ? red : skin;
            uint8_t *p = image_pixel(image.get(), x, y);
            for (int i = 0; i < 3; ++i) p[i] = uint8_t(c[size_t(i)]);
            if (bpp == 4) p[3] = 33;
        }
    return image;
}

TEST(ImageRedEye, RadiusSearchAndCorrection)
{
    for (int32_t format : {IMAGE_RGB, IMAGE_RGBA}) {
        SCOPED_TRACE(format);
        image_ptr image = eye_image(format);
        // Rings 0 and 1 are red (mean green / red 0.1); ring 2 is skin (0.7).
        EXPECT_EQ(image_red_eye(image.get(), 4, 4), 3);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x) {
                SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
                const uint8_t *p = image_pixel(image.get(), x, y);
                const bool patch = x >= 3 && x <= 5 && y >= 2 && y <= 4;
                // Ring 2 on the axes lies at distance 1 of the radius: its
                // red falls; further out the green / red ratio passes 1.
                const bool axis = (y == 3 && (x == 2 || x == 6)) || (x == 4 && (y == 1 || y == 5));
                EXPECT_EQ(p[0], patch ? 45 : axis ? 183 : 200);
                EXPECT_EQ(p[1], patch ? 20 : 150);
                EXPECT_EQ(p[2], patch ? 20 : 120);
                if (format == IMAGE_RGBA) {
                    EXPECT_EQ(p[3], 33);
                }
            }
    }
}

TEST(ImageRedEye, NoRadiusTreatsTheCentreOnly)
{
    image_ptr image = make_image(9, 9, IMAGE_RGB);
    for (int i = 0; i < 81; ++i)
        std::memcpy(image->pixels + i * 3, std::vector<uint8_t>{200, 20, 20}.data(), 3);
    EXPECT_EQ(image_red_eye(image.get(), 4, 4), 1);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(image_pixel(image.get(), x, y)[0], x == 4 && y == 3 ? 45 : 200);
}

TEST(ImageRedEye, PointsOutsideAndOtherFormats)
{
    image_ptr image = eye_image(IMAGE_RGB);
    const std::vector<int> before = image_bytes(image.get());
    EXPECT_EQ(image_red_eye(image.get(), 10, 4), 0);
    EXPECT_EQ(image_red_eye(image.get(), 4, -1), 0);
    EXPECT_EQ(image_red_eye(image.get(), -1, 4), 0);
    EXPECT_EQ(image_red_eye(image.get(), 4, 10), 0);
    EXPECT_EQ(image_bytes(image.get()), before);
    // The edge itself is accepted; positions on it are not inside.
    EXPECT_GT(image_red_eye(image.get(), 9, 9), 0);
    EXPECT_GT(image_red_eye(image.get(), 0, 0), 0);
    image_ptr grey = make_image(3, 3, IMAGE_LUMINANCE);
    EXPECT_EQ(image_red_eye(grey.get(), 1, 1), 0);
    EXPECT_EQ(image_red_eye(nullptr, 1, 1), 0);
}

} // namespace
