// Blits: the blend modes, format pairs and clipping of image_blt, masked
// blits, channel copies and the rotate-zoom resampling.
#include "imaging/blit.h"

#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace
{

// One RGB pixel d blended with one RGB pixel s in the mode.
std::vector<int> blend(int32_t mode, std::vector<int> d, std::vector<int> s)
{
    image_ptr destination = make_image(1, 1, IMAGE_RGB, d);
    image_ptr source = make_image(1, 1, IMAGE_RGB, s);
    image_blt(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, mode);
    return image_bytes(destination.get());
}

TEST(ImageBlt, ChannelBlendModes)
{
    struct Case {
        int32_t mode;
        int d, s, expected;
    };
    const Case cases[] = {
        {0, 10, 200, 200},  {1, 255, 255, 254}, {1, 100, 50, 19}, // (d s) >> 8
        {2, 0, 0, 1},       {2, 100, 50, 131},                    // 255 - (((255 - s)(255 - d)) >> 8)
        {3, 100, 50, 50},   {3, 50, 100, 50},   {4, 100, 50, 100},   {4, 50, 100, 100},
        {5, 100, 50, 50},   {5, 50, 100, 50},   {6, 255, 255, 2},    {6, 100, 50, 111}, // d + s - d s / 128
        {7, 100, 200, 156}, {7, 200, 100, 189}, // by d: multiply below 128, screen above
        {8, 100, 200, 189}, {8, 200, 100, 156}, // the same by s
        {9, 255, 0, 254},   {9, 100, 50, 62},   {10, 200, 100, 255}, {10, 100, 50, 150},
        {11, 100, 40, 0},   {11, 40, 100, 60},  {12, 15, 240, 255},  {12, 5, 3, 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(blend(c.mode, {c.d, c.d, c.d}, {c.s, c.s, c.s}), std::vector<int>(3, c.expected))
            << "mode " << c.mode << " d " << c.d << " s " << c.s;
}

TEST(ImageBlt, HslBlendModes)
{
    // Source red-ish (200, 40, 40) over destination blue-ish (40, 80, 160).
    const std::vector<int> d = {40, 80, 160}, s = {200, 40, 40};
    EXPECT_EQ(blend(13, d, s), (std::vector<int>{160, 40, 40})); // hue of s
    EXPECT_EQ(blend(14, d, s), (std::vector<int>{33, 77, 166})); // saturation of s
    EXPECT_EQ(blend(15, d, s), (std::vector<int>{48, 96, 192})); // lightness of s
    EXPECT_EQ(blend(16, d, s), (std::vector<int>{166, 33, 33})); // hue and saturation, 1/256 scale
    // A grey source has hue -1, used as it is: blue comes out at -200, whose
    // low eight bits are 56.
    EXPECT_EQ(blend(13, d, {100, 100, 100}), (std::vector<int>{160, 40, 56}));
    // Grey over grey keeps the destination's lightness in modes 13 and 14,
    // but 90 / 255 * 255 comes back as 89.99999999999999, truncated to 89.
    EXPECT_EQ(blend(13, {90, 90, 90}, {10, 10, 10}), (std::vector<int>{89, 89, 89}));
    EXPECT_EQ(blend(14, {10, 10, 10}, {90, 90, 90}), (std::vector<int>{10, 10, 10}));
}

TEST(ImageBlt, ModeOutsideTheRangeChangesNothing)
{
    for (int32_t mode : {-1, 17, 1000})
        EXPECT_EQ(blend(mode, {1, 2, 3}, {200, 200, 200}), (std::vector<int>{1, 2, 3})) << mode;
    image_ptr destination = make_image(1, 1, IMAGE_RGBA, {1, 2, 3, 4});
    image_ptr source = make_image(1, 1, IMAGE_RGBA, {9, 9, 9, 9});
    image_blt(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, 17);
    EXPECT_EQ(image_bytes(destination.get()), (std::vector<int>{1, 2, 3, 4}));
}

TEST(ImageBlt, RgbaIntoRgbaTakesTheSourceAlphaInEveryMode)
{
    for (int32_t mode = 0; mode < IMAGE_BLEND_MODES; ++mode) {
        image_ptr destination = make_image(1, 1, IMAGE_RGBA, {100, 150, 200, 10});
        image_ptr source = make_image(1, 1, IMAGE_RGBA, {50, 60, 70, 222});
        image_blt(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, mode);
        EXPECT_EQ(destination->pixels[3], 222) << "mode " << mode;
    }
    // And the colour follows the mode as for RGB (multiply here).
    image_ptr destination = make_image(1, 1, IMAGE_RGBA, {100, 150, 200, 10});
    image_ptr source = make_image(1, 1, IMAGE_RGBA, {50, 60, 70, 222});
    image_blt(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, 1);
    EXPECT_EQ(image_bytes(destination.get()), (std::vector<int>{19, 35, 54, 222}));
}

TEST(ImageBlt, FormatPairs)
{
    struct Case {
        int32_t from;
        std::vector<int> source;
        int32_t to;
        std::vector<int> destination, expected;
        int32_t mode;
    };
    const Case cases[] = {
        {IMAGE_LUMINANCE, {77}, IMAGE_LUMINANCE, {5}, {77}, 0},
        {IMAGE_ALPHA, {77}, IMAGE_LUMINANCE, {5}, {77}, 3}, // the mode does not matter
        {IMAGE_ALPHA, {77}, IMAGE_RGB, {1, 2, 3}, {77, 77, 77}, 0},
        {IMAGE_LUMINANCE, {77}, IMAGE_RGB, {1, 2, 3}, {77, 77, 77}, 99},
        {IMAGE_LUMINANCE, {77}, IMAGE_RGBA, {1, 2, 3, 4}, {1, 2, 3, 77}, 0}, // alpha only
        {IMAGE_ALPHA, {77}, IMAGE_RGBA, {1, 2, 3, 4}, {1, 2, 3, 77}, 0},
        {IMAGE_RGB, {10, 20, 30}, IMAGE_LUMINANCE, {5}, {5}, 0}, // nothing
        {IMAGE_RGB, {10, 20, 30}, IMAGE_ALPHA, {5}, {5}, 0},
        {IMAGE_RGB, {10, 20, 30}, IMAGE_RGBA, {1, 2, 3, 4}, {10, 20, 30, 255}, 1}, // copied, mode ignored
        {IMAGE_RGBA, {10, 20, 30, 40}, IMAGE_RGB, {1, 2, 3}, {10, 20, 30}, 1},
        {IMAGE_RGBA, {10, 20, 30, 40}, IMAGE_ALPHA, {5}, {5}, 0},
        {IMAGE_RGBA, {10, 20, 30, 40}, IMAGE_RGBA, {1, 2, 3, 4}, {10, 20, 30, 40}, 0},
    };
    for (const Case &c : cases) {
        image_ptr source = make_image(1, 1, c.from, c.source);
        image_ptr destination = make_image(1, 1, c.to, c.destination);
        image_blt(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, c.mode);
        EXPECT_EQ(image_bytes(destination.get()), c.expected) << std::hex << c.from << " -> " << c.to;
    }
}

TEST(ImageBlt, RectanglesAndClipping)
{
    // Source 3 x 2 LUMINANCE (top-down 1 2 3 / 4 5 6) into a 4 x 3 one.
    struct Case {
        int32_t sx, sy, w, h, dx, dy;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0, 0, 3, 2, 1, 1, {0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6}},
        {1, 1, 2, 1, 0, 0, {5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // sx = -3: three columns narrower, source column 0 lands at dx.
        {-3, 0, 5, 1, 1, 0, {0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Destination clipped: the source origin stays where it was.
        {0, 0, 3, 2, -1, -1, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0, 0, 3, 2, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
        // Clipped to nothing.
        {3, 0, 2, 2, 0, 0, std::vector<int>(12, 0)},
        {0, 0, 3, 2, 4, 0, std::vector<int>(12, 0)},
        {0, -2, 3, 2, 0, 0, std::vector<int>(12, 0)},
        {0, 0, 0, 2, 0, 0, std::vector<int>(12, 0)},
    };
    image_ptr source = make_image(3, 2, IMAGE_LUMINANCE, {1, 2, 3, 4, 5, 6});
    for (const Case &c : cases) {
        image_ptr destination = make_image(4, 3, IMAGE_LUMINANCE);
        image_blt(source.get(), c.sx, c.sy, c.w, c.h, destination.get(), c.dx, c.dy, 0);
        EXPECT_EQ(image_bytes(destination.get()), c.expected)
            << c.sx << "," << c.sy << "," << c.w << "," << c.h << " -> " << c.dx << "," << c.dy;
    }
    // Missing images do nothing.
    image_ptr destination = make_image(4, 3, IMAGE_LUMINANCE);
    image_blt(nullptr, 0, 0, 1, 1, destination.get(), 0, 0, 0);
    image_blt(source.get(), 0, 0, 1, 1, nullptr, 0, 0, 0);
    image_ptr empty(image_new(0, 0, IMAGE_LUMINANCE, nullptr));
    image_blt(empty.get(), 0, 0, 1, 1, destination.get(), 0, 0, 0);
    EXPECT_EQ(image_bytes(destination.get()), std::vector<int>(12, 0));
}

TEST(ImageBlt, WithinOneImage)
{
    image_ptr image = make_image(4, 1, IMAGE_RGB, {1, 1, 1, 2, 2, 2, 0, 0, 0, 0, 0, 0});
    image_blt(image.get(), 0, 0, 2, 1, image.get(), 2, 0, 0);
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}));
}

// Masked blit of one source pixel into one destination pixel.
std::vector<int> masked(int32_t from, std::vector<int> s, int32_t to, std::vector<int> d, int32_t mode,
                        int mask_byte)
{
    image_ptr source = make_image(1, 1, from, s);
    image_ptr destination = make_image(1, 1, to, d);
    image_ptr mask = make_image(1, 1, IMAGE_LUMINANCE, {mask_byte});
    image_blt_alpha(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, mode, mask.get(), 0, 0, 1);
    return image_bytes(destination.get());
}

TEST(ImageBltAlpha, MaskMix)
{
    struct Case {
        int32_t from;
        std::vector<int> s;
        int32_t to;
        std::vector<int> d;
        int32_t mode;
        int mask;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {IMAGE_RGB, {200, 200, 200}, IMAGE_RGB, {40, 40, 40}, 0, 0, {40, 40, 40}},      // mask 0: unchanged
        {IMAGE_RGB, {200, 200, 200}, IMAGE_RGB, {40, 40, 40}, 0, 255, {200, 200, 200}}, // mask 255: the value
        {IMAGE_RGB, {200, 100, 0}, IMAGE_RGB, {40, 40, 40}, 0, 128, {120, 70, 19}},     // v a + d (1 - a)
        {IMAGE_RGB, {255, 255, 255}, IMAGE_RGB, {255, 255, 255}, 1, 255, {254, 254, 254}}, // plain blend
                                                                                           // value
        {IMAGE_RGB, {200, 40, 40}, IMAGE_RGB, {40, 80, 160}, 13, 255, {160, 40, 40}},
        {IMAGE_RGB, {100, 100, 100}, IMAGE_RGB, {40, 80, 160}, 13, 255, {160, 40, 56}},
        {IMAGE_RGB, {200, 200, 200}, IMAGE_RGB, {40, 40, 40}, 99, 255, {200, 200, 200}}, // other modes: s
        {IMAGE_RGB, {200, 200, 200}, IMAGE_RGB, {40, 40, 40}, -4, 128, {120, 120, 120}},
        {IMAGE_LUMINANCE, {200}, IMAGE_LUMINANCE, {40}, 0, 128, {120}},
        {IMAGE_ALPHA, {200}, IMAGE_RGB, {40, 0, 255}, 5, 255, {200, 200, 200}},
        {IMAGE_ALPHA, {200}, IMAGE_RGBA, {40, 0, 255, 10}, 0, 128, {120, 100, 227, 105}}, // all four
        {IMAGE_RGB, {200, 200, 200}, IMAGE_LUMINANCE, {40}, 0, 255, {40}},                // nothing
        {IMAGE_RGBA, {200, 200, 200, 0}, IMAGE_ALPHA, {40}, 0, 255, {40}},
        {IMAGE_RGB, {200, 100, 0}, IMAGE_RGBA, {40, 40, 40, 0}, 1, 128, {120, 70, 19, 128}}, // A towards 255
        {IMAGE_RGB, {200, 100, 0}, IMAGE_RGBA, {40, 40, 40, 0}, 1, 0, {40, 40, 40, 0}},
        {IMAGE_RGBA, {200, 100, 0, 7}, IMAGE_RGB, {40, 40, 40}, 1, 255, {200, 100, 0}},
        {IMAGE_RGBA,
         {255, 100, 0, 250},
         IMAGE_RGBA,
         {255, 40, 40, 50},
         1,
         128,
         {254, 27, 19, 150}}, // blend, A mixed
    };
    for (const Case &c : cases)
        EXPECT_EQ(masked(c.from, c.s, c.to, c.d, c.mode, c.mask), c.expected)
            << std::hex << c.from << " -> " << c.to << std::dec << " mode " << c.mode << " mask " << c.mask;
}

TEST(ImageBltAlpha, MaskChannelAndPosition)
{
    image_ptr source = make_image(2, 1, IMAGE_RGB, {200, 200, 200, 100, 100, 100});
    image_ptr rgba_mask = make_image(1, 1, IMAGE_RGBA, {0, 0, 0, 255});
    auto run = [&](const image_record *mask, int32_t mx, int32_t my, int32_t channel) {
        image_ptr destination = make_image(2, 1, IMAGE_RGB, {1, 1, 1, 2, 2, 2});
        image_blt_alpha(source.get(), 0, 0, 2, 1, destination.get(), 0, 0, 0, mask, mx, my, channel);
        return image_bytes(destination.get());
    };
    // The channel counts from 1 up to the mask's bytes per pixel.
    EXPECT_EQ(run(rgba_mask.get(), 0, 0, 4), (std::vector<int>{200, 200, 200, 2, 2, 2}));
    EXPECT_EQ(run(rgba_mask.get(), 0, 0, 1), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(run(rgba_mask.get(), 0, 0, 5), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(run(rgba_mask.get(), 0, 0, 0), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    // The mask is not clipped: positions outside it leave the pixel alone.
    EXPECT_EQ(run(rgba_mask.get(), -1, 0, 4), (std::vector<int>{1, 1, 1, 100, 100, 100}));
    EXPECT_EQ(run(rgba_mask.get(), 0, 1, 4), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(run(nullptr, 0, 0, 1), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    // Rows of the mask are read top-down like the rectangle.
    image_ptr column = make_image(1, 2, IMAGE_LUMINANCE, {255, 0});
    image_ptr tall = make_image(1, 2, IMAGE_LUMINANCE, {10, 20});
    image_ptr destination = make_image(1, 2, IMAGE_LUMINANCE, {1, 2});
    image_blt_alpha(tall.get(), 0, 0, 1, 2, destination.get(), 0, 0, 0, column.get(), 0, 0, 1);
    EXPECT_EQ(image_bytes(destination.get()), (std::vector<int>{10, 2}));
}

TEST(ImageBltChannel, OneChannelIntoOne)
{
    struct Case {
        int32_t from;
        std::vector<int> s;
        int32_t sc;
        int32_t to;
        std::vector<int> d;
        int32_t dc;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {IMAGE_RGB, {10, 20, 30}, 1, IMAGE_RGB, {1, 2, 3}, 3, {1, 2, 10}},
        {IMAGE_RGBA, {10, 20, 30, 40}, 2, IMAGE_LUMINANCE, {5}, 1, {20}},
        {IMAGE_LUMINANCE, {9}, 1, IMAGE_RGBA, {1, 2, 3, 4}, 4, {1, 2, 3, 9}},
        {IMAGE_RGB, {10, 20, 30}, 4, IMAGE_RGBA, {1, 2, 3, 4}, 1, {1, 2, 3, 4}}, // RGB has no channel 4
        {IMAGE_RGB, {10, 20, 30}, 0, IMAGE_RGB, {1, 2, 3}, 1, {1, 2, 3}},
        {IMAGE_RGB, {10, 20, 30}, 1, IMAGE_LUMINANCE, {5}, 2, {5}},
    };
    for (const Case &c : cases) {
        image_ptr source = make_image(1, 1, c.from, c.s);
        image_ptr destination = make_image(1, 1, c.to, c.d);
        image_blt_channel(source.get(), 0, 0, 1, 1, c.sc, destination.get(), 0, 0, c.dc);
        EXPECT_EQ(image_bytes(destination.get()), c.expected) << c.sc << " -> " << c.dc;
    }
    // Over a clipped rectangle.
    image_ptr source = make_image(2, 2, IMAGE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    image_ptr destination = make_image(2, 2, IMAGE_LUMINANCE);
    image_blt_channel(source.get(), 0, -1, 2, 2, 2, destination.get(), 1, 0, 1);
    EXPECT_EQ(image_bytes(destination.get()), (std::vector<int>{0, 2, 0, 0}));
}

// 4 x 4 RGB picture whose pixel (x, y) has every byte 10 (4 y + x + 1).
image_ptr picture()
{
    std::vector<int> bytes;
    for (int i = 1; i <= 16; ++i) bytes.insert(bytes.end(), 3, 10 * i);
    return make_image(4, 4, IMAGE_RGB, bytes);
}

std::vector<int> rotate_zoomed(float angle, float zoom)
{
    image_ptr source = picture();
    image_ptr destination = make_image(4, 4, IMAGE_RGB, std::vector<int>(48, 1));
    image_rotate_zoom(source.get(), 0, 0, 4, 4, destination.get(), 0, 0, 4, 4, angle, zoom);
    std::vector<int> bytes = image_bytes(destination.get()), grey;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        EXPECT_TRUE(bytes[i] == bytes[i + 1] && bytes[i] == bytes[i + 2]);
        grey.push_back(bytes[i]);
    }
    return grey;
}

TEST(ImageRotateZoom, AnglesAndScales)
{
    // The source, top-down:  10  20  30  40 /  50  60  70  80 /
    //                        90 100 110 120 / 130 140 150 160.
    // Angle 0: the picture itself; where the real32 sine of -180 degrees
    // (not quite 0) puts a position a hair before a whole row, the
    // interpolation weight 0.9999999 takes one off.
    EXPECT_EQ(rotate_zoomed(0, 1), (std::vector<int>{
                                       10, 20, 30, 40,     //
                                       49, 59, 70, 80,     //
                                       89, 100, 110, 120,  //
                                       129, 140, 150, 160, //
                                   }));
    // A quarter turn about the centre point (2, 2): the left column becomes
    // the top row; positions are pixel corners, so the turned picture sits
    // one row up and its last row repeats.
    EXPECT_EQ(rotate_zoomed(90, 1), (std::vector<int>{
                                        140, 100, 60, 20, //
                                        150, 110, 70, 30, //
                                        160, 120, 80, 40, //
                                        160, 120, 80, 40, //
                                    }));
    // A half turn, one column and row over for the same reason; the corner
    // position outside the source on both axes is left as it was (1).
    EXPECT_EQ(rotate_zoomed(180, 1), (std::vector<int>{
                                         120, 120, 110, 100, //
                                         80, 80, 70, 60,     //
                                         40, 40, 30, 20,     //
                                         1, 40, 30, 20,      //
                                     }));
    // Zoom 2: the source at half size about the centre; around it the edge
    // pixels stretch along the axis still inside the source, and corners
    // outside it on both axes stay 1.
    EXPECT_EQ(rotate_zoomed(0, 2), (std::vector<int>{
                                       1, 10, 30, 1,       //
                                       49, 49, 70, 80,     //
                                       129, 129, 150, 160, //
                                       1, 1, 149, 160,     //
                                   }));
    // Zoom 0.5: the middle of the source, interpolated, fills the destination.
    EXPECT_EQ(rotate_zoomed(0, 0.5f), (std::vector<int>{
                                          39, 45, 50, 55,     //
                                          59, 65, 70, 75,     //
                                          80, 85, 90, 95,     //
                                          100, 105, 110, 115, //
                                      }));
}

TEST(ImageRotateZoom, FormatsAndRectangles)
{
    // 1-byte images and mixed pairs change nothing.
    image_ptr grey = make_image(2, 2, IMAGE_LUMINANCE, {1, 2, 3, 4});
    image_ptr grey_out = make_image(2, 2, IMAGE_LUMINANCE);
    image_rotate_zoom(grey.get(), 0, 0, 2, 2, grey_out.get(), 0, 0, 2, 2, 0, 1);
    EXPECT_EQ(image_bytes(grey_out.get()), std::vector<int>(4, 0));
    image_ptr rgb = picture();
    image_ptr rgba = make_image(4, 4, IMAGE_RGBA);
    image_rotate_zoom(rgb.get(), 0, 0, 4, 4, rgba.get(), 0, 0, 4, 4, 0, 1);
    EXPECT_EQ(image_bytes(rgba.get()), std::vector<int>(64, 0));

    // RGBA resamples alpha like the colours; only the destination rectangle
    // is written.
    image_ptr source = make_image(2, 2, IMAGE_RGBA, std::vector<int>(16, 90));
    image_ptr destination = make_image(4, 4, IMAGE_RGBA);
    image_rotate_zoom(source.get(), 0, 0, 2, 2, destination.get(), 1, 1, 2, 2, 0, 1);
    std::vector<int> expected(64, 0);
    for (int y = 1; y <= 2; ++y)
        for (int x = 1; x <= 2; ++x)
            for (int c = 0; c < 4; ++c) expected[size_t((y * 4 + x) * 4 + c)] = 90;
    EXPECT_EQ(image_bytes(destination.get()), expected);

    // Empty rectangles and non-numbers do nothing.
    image_ptr out = make_image(4, 4, IMAGE_RGB);
    image_rotate_zoom(rgb.get(), 0, 0, 0, 4, out.get(), 0, 0, 4, 4, 0, 1);
    image_rotate_zoom(rgb.get(), 0, 0, 4, 4, out.get(), 4, 0, 4, 4, 0, 1);
    image_rotate_zoom(rgb.get(), 0, 0, 4, 4, out.get(), 0, 0, 4, 4, 0,
                      std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(image_bytes(out.get()), std::vector<int>(48, 0));
    // A huge zoom throws every position but the centre far outside.
    image_rotate_zoom(rgb.get(), 0, 0, 4, 4, out.get(), 0, 0, 4, 4, 0, 1e30f);
    std::vector<int> centre(48, 0);
    for (int c = 0; c < 3; ++c) centre[size_t((1 * 4 + 2) * 3 + c)] = 70;
    EXPECT_EQ(image_bytes(out.get()), centre);
}

} // namespace
