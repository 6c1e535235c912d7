// Tone and colour adjustments: the lookup tables each one builds (read off a
// 256-pixel ramp), the format pairs, the histogram-driven stretches, the
// histogram chart and the colour search.
#include "imaging/adjust.h"

#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace
{

using region_op = std::function<void(const image_record *, image_record *)>;

// The table an operation applies to one channel: a 256-pixel ramp of the
// format run through it, channel c read back.
std::vector<int> table_of(int32_t format, int c, const region_op &op)
{
    image_ptr ramp = make_ramp(256, format);
    image_ptr out = make_image(256, 1, format);
    op(ramp.get(), out.get());
    std::vector<int> bytes = image_bytes(out.get()), table;
    for (int i = 0; i < 256; ++i) table.push_back(bytes[size_t(i * out->bytes_per_pixel + c)]);
    return table;
}

std::vector<int> identity_table()
{
    std::vector<int> t;
    for (int i = 0; i < 256; ++i) t.push_back(i);
    return t;
}

// Samples of a table at 0, 15, 30, ..., 255.
std::vector<int> every_15th(const std::vector<int> &t)
{
    std::vector<int> out;
    for (size_t i = 0; i < t.size(); i += 15) out.push_back(t[i]);
    return out;
}

region_op brightness_contrast(int32_t b, int32_t c, int32_t d, int32_t s, int32_t h)
{
    return [=](const image_record *src, image_record *dst) {
        image_brightness_contrast(src, 0, 0, 256, 1, dst, 0, 0, b, c, d, s, h);
    };
}

TEST(ImageApplyLut, FormatPairs)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = uint8_t(255 - i);
    struct Case {
        int32_t from;
        std::vector<int> s;
        int32_t to;
        std::vector<int> d, expected;
    };
    const Case cases[] = {
        {IMAGE_ALPHA, {100}, IMAGE_LUMINANCE, {5}, {155}},
        {IMAGE_LUMINANCE, {100}, IMAGE_ALPHA, {5}, {155}},
        {IMAGE_ALPHA, {100}, IMAGE_RGB, {1, 2, 3}, {155, 155, 155}},
        {IMAGE_LUMINANCE, {100}, IMAGE_RGB, {1, 2, 3}, {155, 155, 155}},
        {IMAGE_ALPHA, {100}, IMAGE_RGBA, {1, 2, 3, 4}, {1, 2, 3, 155}},         // into A only
        {IMAGE_LUMINANCE, {100}, IMAGE_RGBA, {1, 2, 3, 4}, {155, 155, 155, 4}}, // A unchanged
        {IMAGE_RGB, {10, 20, 30}, IMAGE_LUMINANCE, {5}, {5}},                   // nothing
        {IMAGE_RGB, {10, 20, 30}, IMAGE_RGB, {1, 2, 3}, {245, 235, 225}},
        {IMAGE_RGB, {10, 20, 30}, IMAGE_RGBA, {1, 2, 3, 4}, {245, 235, 225, 4}},
        {IMAGE_RGBA, {10, 20, 30, 40}, IMAGE_RGB, {1, 2, 3}, {245, 235, 225}},
        {IMAGE_RGBA, {10, 20, 30, 40}, IMAGE_RGBA, {1, 2, 3, 4}, {245, 235, 225, 40}}, // source alpha
        {IMAGE_RGBA, {10, 20, 30, 40}, IMAGE_ALPHA, {5}, {5}},
    };
    for (const Case &c : cases) {
        image_ptr source = make_image(1, 1, c.from, c.s);
        image_ptr destination = make_image(1, 1, c.to, c.d);
        image_apply_lut(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, table);
        EXPECT_EQ(image_bytes(destination.get()), c.expected) << std::hex << c.from << " -> " << c.to;
    }
}

TEST(ImageApplyRgbLuts, ColourSourcesOnly)
{
    uint8_t red[256], green[256], blue[256];
    for (int i = 0; i < 256; ++i) {
        red[i] = uint8_t(i / 2);
        green[i] = uint8_t(255 - i);
        blue[i] = 7;
    }
    auto run = [&](int32_t from, std::vector<int> s, int32_t to, std::vector<int> d) {
        image_ptr source = make_image(1, 1, from, s);
        image_ptr destination = make_image(1, 1, to, d);
        image_apply_rgb_luts(source.get(), 0, 0, 1, 1, destination.get(), 0, 0, red, green, blue);
        return image_bytes(destination.get());
    };
    EXPECT_EQ(run(IMAGE_RGB, {100, 100, 100}, IMAGE_RGB, {0, 0, 0}), (std::vector<int>{50, 155, 7}));
    EXPECT_EQ(run(IMAGE_RGBA, {100, 100, 100, 9}, IMAGE_RGBA, {0, 0, 0, 1}),
              (std::vector<int>{50, 155, 7, 9}));
    EXPECT_EQ(run(IMAGE_RGB, {100, 100, 100}, IMAGE_RGBA, {0, 0, 0, 1}), (std::vector<int>{50, 155, 7, 1}));
    EXPECT_EQ(run(IMAGE_LUMINANCE, {100}, IMAGE_RGB, {1, 2, 3}), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(run(IMAGE_ALPHA, {100}, IMAGE_RGBA, {1, 2, 3, 4}), (std::vector<int>{1, 2, 3, 4}));
}

TEST(ImagePosterise, Levels)
{
    auto posterised = [](int32_t levels) {
        return table_of(IMAGE_LUMINANCE, 0, [levels](const image_record *s, image_record *d) {
            image_posterise(s, 0, 0, 256, 1, d, 0, 0, levels);
        });
    };
    // Four levels: step 63.75.
    std::vector<int> four(256);
    for (int i = 0; i < 256; ++i)
        four[size_t(i)] = i < 64 ? 0 : i < 128 ? 63 : i < 192 ? 127 : i < 255 ? 191 : 255;
    EXPECT_EQ(posterised(4), four);
    // Two levels or fewer: step 127 (so 254 and 255 give 254).
    std::vector<int> two(256);
    for (int i = 0; i < 256; ++i) two[size_t(i)] = i < 127 ? 0 : i < 254 ? 127 : 254;
    for (int32_t levels : {2, 1, 0, -3}) EXPECT_EQ(posterised(levels), two) << levels;
    EXPECT_EQ(posterised(255), identity_table());
}

TEST(ImageBrightnessContrast, Tables)
{
    EXPECT_EQ(table_of(IMAGE_LUMINANCE, 0, brightness_contrast(0, 0, 0, 0, 0)), identity_table());
    struct Case {
        int32_t b, c, d, s, h;
        std::vector<int> samples; // at 0, 15, ..., 255
    };
    const Case cases[] = {
        // Brightness up adds (e - 1)(256 - i) / 2, down scales by e.
        {50,
         0,
         0,
         0,
         0,
         {27, 41, 54, 67, 81, 94, 107, 121, 134, 148, 161, 174, 188, 201, 214, 228, 241, 255}},
        {-50, 0, 0, 0, 0, {0, 12, 24, 36, 49, 61, 73, 86, 98, 110, 123, 135, 147, 160, 172, 184, 197, 209}},
        // Contrast about 127.
        {0, 40, 0, 0, 0, {0, 0, 13, 31, 48, 66, 83, 101, 118, 136, 153, 171, 189, 206, 224, 241, 255, 255}},
        {0,
         -40,
         0,
         0,
         0,
         {18, 31, 44, 56, 69, 82, 95, 108, 121, 133, 146, 159, 172, 185, 197, 210, 223, 236}},
        // Darkening subtracts (e - 1)(256 - i) above 0, scales below.
        {0, 0, 30, 0, 0, {0, 0, 1, 18, 35, 52, 69, 86, 103, 119, 136, 153, 170, 187, 204, 221, 238, 254}},
        {0, 0, -30, 0, 0, {0, 16, 33, 49, 66, 83, 99, 116, 133, 149, 166, 183, 199, 216, 233, 249, 255, 255}},
        // The tone curves: 225 t (1 - t)^2 for shadows, 225 t^2 (1 - t) for highlights.
        {0,
         0,
         0,
         100,
         0,
         {0, 26, 50, 71, 90, 107, 123, 137, 149, 161, 172, 183, 193, 204, 215, 227, 240, 255}},
        {0,
         0,
         0,
         0,
         100,
         {0, 15, 32, 50, 69, 88, 108, 127, 146, 164, 182, 198, 212, 225, 236, 245, 251, 255}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(every_15th(table_of(IMAGE_LUMINANCE, 0, brightness_contrast(c.b, c.c, c.d, c.s, c.h))),
                  c.samples)
            << c.b << " " << c.c << " " << c.d << " " << c.s << " " << c.h;
    // Extreme settings stay within the bytes (infinite or NaN steps clamp).
    const std::vector<int> bright =
        table_of(IMAGE_LUMINANCE, 0, brightness_contrast(INT32_MAX, INT32_MAX, 0, 0, 0));
    const std::vector<int> dark = table_of(IMAGE_LUMINANCE, 0, brightness_contrast(0, 0, INT32_MAX, 0, 0));
    EXPECT_EQ(bright[255], 255);
    EXPECT_EQ(dark[0], 0);
}

TEST(ImageCurvePoint, CubicBezier)
{
    const vec3 p0 = {0, 0, 1}, p1 = {0, 75, 1}, p2 = {175, 0, 1}, p3 = {255, 0, 1};
    vec3 a = image_curve_point(&p0, &p1, &p2, &p3, 0);
    EXPECT_FLOAT_EQ(a.x, 0);
    EXPECT_FLOAT_EQ(a.y, 0);
    vec3 b = image_curve_point(&p0, &p1, &p2, &p3, 1);
    EXPECT_FLOAT_EQ(b.x, 255);
    EXPECT_FLOAT_EQ(b.y, 0);
    EXPECT_FLOAT_EQ(b.z, 1);
    vec3 m = image_curve_point(&p0, &p1, &p2, &p3, 0.5f);
    EXPECT_FLOAT_EQ(m.x, 97.5f);
    EXPECT_FLOAT_EQ(m.y, 28.125f);
    EXPECT_FLOAT_EQ(m.z, 1);
}

TEST(ImageTemperature, Tables)
{
    auto temperature = [](int32_t t, int c) {
        return table_of(IMAGE_RGB, c, [t](const image_record *s, image_record *d) {
            image_temperature(s, 0, 0, 256, 1, d, 0, 0, t);
        });
    };
    // t = 0: K is exactly 1.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(temperature(0, c), identity_table()) << c;
    // t = 60: K = 1.2653; red 255 - K (255 - i), blue i K, green kept.
    const std::vector<int> red = temperature(60, 0), green = temperature(60, 1), blue = temperature(60, 2);
    EXPECT_EQ(green, identity_table());
    const int at[] = {0, 51, 102, 153, 204, 255};
    const int red_at[] = {0, 0, 61, 125, 190, 255};
    const int blue_at[] = {0, 64, 129, 193, 255, 255};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(red[size_t(at[k])], red_at[k]) << at[k];
        EXPECT_EQ(blue[size_t(at[k])], blue_at[k]) << at[k];
    }
    // t = -60 the other way: red lifted, blue lowered.
    EXPECT_EQ(temperature(-60, 0)[0], 53);
    EXPECT_EQ(temperature(-60, 2)[255], 201);
}

TEST(ImageTint, Tables)
{
    auto tinted = [](std::vector<int> pixel, int32_t amount, uint32_t colour) {
        image_ptr image = make_image(1, 1, IMAGE_RGB, pixel);
        image_tint(image.get(), 0, 0, 1, 1, image.get(), 0, 0, amount, colour);
        return image_bytes(image.get());
    };
    EXPECT_EQ(tinted({200, 100, 50}, 0, 0x123456FF), (std::vector<int>{200, 100, 50}));
    EXPECT_EQ(tinted({255, 255, 255}, 512, 0xFF000000), (std::vector<int>{255, 0, 0}));
    // Half strength towards (128, 255, 0): factors 0.751, 1, 0.5.
    EXPECT_EQ(tinted({200, 200, 200}, 256, 0x80FF00FF), (std::vector<int>{150, 200, 100}));
    // Outside 0..512 the low eight bits are kept: factor 2 makes 400, stored as 144.
    EXPECT_EQ(tinted({200, 100, 10}, -512, 0x000000FF), (std::vector<int>{144, 200, 20}));
    // Alpha of an RGBA image is copied from the source.
    image_ptr rgba = make_image(1, 1, IMAGE_RGBA, {200, 100, 50, 33});
    image_ptr out = make_image(1, 1, IMAGE_RGBA);
    image_tint(rgba.get(), 0, 0, 1, 1, out.get(), 0, 0, 512, 0xFF000000);
    EXPECT_EQ(image_bytes(out.get()), (std::vector<int>{200, 0, 0, 33}));
}

TEST(ImageHsl, Adjustments)
{
    auto adjusted = [](std::vector<int> pixel, int32_t h, int32_t s, int32_t l) {
        image_ptr image = make_image(1, 1, IMAGE_RGBA, pixel);
        image_hsl(image.get(), 0, 0, 1, 1, image.get(), 0, 0, h, s, l);
        return image_bytes(image.get());
    };
    for (const std::vector<int> &colour :
         {std::vector<int>{200, 100, 50, 9}, {0, 0, 0, 9}, {255, 255, 255, 9}, {17, 240, 99, 9}}) {
        const std::vector<int> out = adjusted(colour, 0, 100, 0);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[size_t(c)], colour[size_t(c)], 1) << c;
        EXPECT_EQ(out[3], 9); // alpha kept
    }
    // Saturation 0: the luminance, 61.33, in every channel.
    EXPECT_EQ(adjusted({100, 50, 0, 9}, 0, 0, 0), (std::vector<int>{61, 61, 61, 9}));
    // Lightness 20 adds 10.
    const std::vector<int> lighter = adjusted({100, 50, 0, 9}, 0, 100, 20);
    EXPECT_NEAR(lighter[0], 110, 1);
    EXPECT_NEAR(lighter[1], 60, 1);
    EXPECT_NEAR(lighter[2], 10, 1);
    // Hue 240 turns by 120 degrees: red becomes mostly green.
    const std::vector<int> turned = adjusted({200, 0, 0, 9}, 240, 100, 0);
    EXPECT_GT(turned[1], turned[0]);
    EXPECT_GT(turned[1], turned[2]);
    // RGB into RGBA is not a pair the matrix handles.
    image_ptr rgb = make_image(1, 1, IMAGE_RGB, {1, 2, 3});
    image_ptr rgba = make_image(1, 1, IMAGE_RGBA, {4, 5, 6, 7});
    image_hsl(rgb.get(), 0, 0, 1, 1, rgba.get(), 0, 0, 0, 0, 0);
    EXPECT_EQ(image_bytes(rgba.get()), (std::vector<int>{4, 5, 6, 7}));
}

TEST(ImageAutoColor, StretchesTheLuminance)
{
    // Greys 100 and 200 have luminance 99 and 199 (the weights sum to just
    // under 1): low 99, high 199, table (i - 99) / 100 * 256.
    image_ptr image = make_image(3, 1, IMAGE_RGB, {100, 100, 100, 200, 200, 200, 150, 120, 180});
    image_ptr out = make_image(3, 1, IMAGE_RGB);
    image_auto_color(image.get(), 0, 0, 3, 1, out.get(), 0, 0);
    EXPECT_EQ(image_bytes(out.get()), (std::vector<int>{2, 2, 2, 255, 255, 255, 130, 53, 207}));
    // A one-colour rectangle: low equals high, nothing happens.
    image_ptr flat = make_image(2, 2, IMAGE_RGBA, std::vector<int>(16, 80));
    image_ptr flat_out = make_image(2, 2, IMAGE_RGBA, std::vector<int>(16, 3));
    image_auto_color(flat.get(), 0, 0, 2, 2, flat_out.get(), 0, 0);
    EXPECT_EQ(image_bytes(flat_out.get()), std::vector<int>(16, 3));
    // 1-byte sources and empty rectangles do nothing.
    image_ptr grey = make_image(2, 1, IMAGE_LUMINANCE, {10, 200});
    image_ptr grey_out = make_image(2, 1, IMAGE_LUMINANCE, {1, 1});
    image_auto_color(grey.get(), 0, 0, 2, 1, grey_out.get(), 0, 0);
    image_auto_color(image.get(), 3, 0, 2, 1, out.get(), 0, 0);
    EXPECT_EQ(image_bytes(grey_out.get()), (std::vector<int>{1, 1}));
}

TEST(ImageAutoColor, CountsOnlyTheClippedRectangle)
{
    // Only the first two pixels lie inside the image: the third of the
    // rectangle would be outside and must not count.
    image_ptr image = make_image(2, 1, IMAGE_RGB, {100, 100, 100, 200, 200, 200});
    image_auto_color(image.get(), 0, 0, 3, 1, image.get(), 0, 0);
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{2, 2, 2, 255, 255, 255}));
}

TEST(ImageAutoContrast, PerChannel)
{
    image_ptr image = make_image(2, 1, IMAGE_RGB, {10, 100, 40, 20, 200, 60});
    image_auto_contrast(image.get(), 0, 0, 2, 1, image.get(), 0, 0);
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{0, 0, 0, 255, 255, 255}));
    // 199 pixels of one colour between two others: the 1 % and 99 % points
    // both fall on it, so values below go to 0, above to 255, itself to 0.
    std::vector<int> bytes = {10, 100, 40};
    for (int i = 0; i < 199; ++i) bytes.insert(bytes.end(), {15, 150, 50});
    bytes.insert(bytes.end(), {20, 200, 60});
    image_ptr many = make_image(201, 1, IMAGE_RGB, bytes);
    image_auto_contrast(many.get(), 0, 0, 201, 1, many.get(), 0, 0);
    const std::vector<int> out = image_bytes(many.get());
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 6), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<int>(out.end() - 3, out.end()), (std::vector<int>{255, 255, 255}));
}

TEST(ImageInvertAndBlackWhite, FormatsAndAlpha)
{
    image_ptr rgba = make_image(1, 1, IMAGE_RGBA, {10, 20, 30, 40});
    image_invert(rgba.get(), 0, 0, 1, 1, rgba.get(), 0, 0);
    EXPECT_EQ(image_bytes(rgba.get()), (std::vector<int>{245, 235, 225, 40}));
    // From RGBA into RGBA the destination keeps its own alpha.
    image_ptr source = make_image(1, 1, IMAGE_RGBA, {10, 20, 30, 40});
    image_ptr destination = make_image(1, 1, IMAGE_RGBA, {0, 0, 0, 99});
    image_invert(source.get(), 0, 0, 1, 1, destination.get(), 0, 0);
    EXPECT_EQ(image_bytes(destination.get()), (std::vector<int>{245, 235, 225, 99}));
    image_black_white(source.get(), 0, 0, 1, 1, destination.get(), 0, 0);
    EXPECT_EQ(image_bytes(destination.get()), (std::vector<int>{19, 19, 19, 99})); // 3 + 6 + 10

    image_ptr rgb = make_image(1, 1, IMAGE_RGB, {10, 20, 31});
    image_black_white(rgb.get(), 0, 0, 1, 1, rgb.get(), 0, 0);
    EXPECT_EQ(image_bytes(rgb.get()), (std::vector<int>{19, 19, 19}));
    // 1-byte sources or destinations: nothing.
    image_ptr grey = make_image(1, 1, IMAGE_LUMINANCE, {50});
    image_ptr out = make_image(1, 1, IMAGE_RGB, {1, 2, 3});
    image_invert(grey.get(), 0, 0, 1, 1, out.get(), 0, 0);
    image_black_white(grey.get(), 0, 0, 1, 1, out.get(), 0, 0);
    EXPECT_EQ(image_bytes(out.get()), (std::vector<int>{1, 2, 3}));
    image_invert(rgb.get(), 0, 0, 1, 1, grey.get(), 0, 0);
    EXPECT_EQ(image_bytes(grey.get()), std::vector<int>{50});
}

TEST(ImageHistogram, Chart)
{
    // 1024 pixels: 24 of red 100 and 1000 of red 255, green and blue 0.
    // Scaled by 1024 / 1024 the smoothed red bins are h[98] = 24, h[99] = 48,
    // h[100] = 24 and h[253] = 1000 (bin 254 keeps its count 0); green and
    // blue have h[0] = 1024. Each bar's column is set to 255 where it is
    // taller than the row, and a bar's last column is cleared to 0 where the
    // next one is not.
    std::vector<int> bytes;
    for (int i = 0; i < 1024; ++i) bytes.insert(bytes.end(), {i < 24 ? 100 : 255, 0, 0});
    image_ptr source = make_image(32, 32, IMAGE_RGB, bytes);
    image_ptr chart = make_image(256, 129, IMAGE_RGB, std::vector<int>(size_t(256 * 129 * 3), 7));
    image_histogram(source.get(), 0, 0, 32, 32, chart.get(), 1, 2);

    std::vector<int> expected(size_t(256 * 129 * 3), 7);
    auto at = [&](int x, int y, int c) -> int & { return expected[size_t((y * 256 + x) * 3 + c)]; };
    for (int r = 0; r < 127; ++r) {
        const int y = 2 + 126 - r, x0 = 1;
        at(x0 + 0, y, 1) = 0;
        at(x0 + 0, y, 2) = 0;
        if (r < 24) {
            at(x0 + 98, y, 0) = 255;
            at(x0 + 99, y, 0) = 255;
            at(x0 + 100, y, 0) = 0;
        } else if (r < 48) {
            at(x0 + 99, y, 0) = 0;
        }
        at(x0 + 253, y, 0) = 0;
    }
    EXPECT_EQ(image_bytes(chart.get()), expected);
}

TEST(ImageHistogram, DrawsNothingWhenTheChartDoesNotFit)
{
    image_ptr source = make_image(2, 1, IMAGE_RGB, {0, 10, 20, 0, 10, 21});
    struct Case {
        int32_t width, height, dx, dy;
    };
    for (Case c : {Case{254, 127, 0, 0}, Case{255, 126, 0, 0}, Case{300, 200, -1, 0}, Case{300, 200, 0, -1},
                   Case{300, 200, 46, 0}, Case{300, 200, 0, 74}}) {
        image_ptr chart =
            make_image(c.width, c.height, IMAGE_RGB, std::vector<int>(size_t(c.width * c.height * 3), 7));
        image_histogram(source.get(), 0, 0, 2, 1, chart.get(), c.dx, c.dy);
        EXPECT_EQ(image_bytes(chart.get()), std::vector<int>(size_t(c.width * c.height * 3), 7))
            << c.width << "x" << c.height << " at " << c.dx << "," << c.dy;
    }
    // Exactly fitting, it draws.
    image_ptr chart = make_image(255, 127, IMAGE_RGBA, std::vector<int>(255 * 127 * 4, 7));
    image_histogram(source.get(), 0, 0, 2, 1, chart.get(), 0, 0);
    EXPECT_NE(image_bytes(chart.get()), std::vector<int>(255 * 127 * 4, 7));
    // 1-byte images on either side.
    image_ptr grey = make_image(2, 1, IMAGE_LUMINANCE, {1, 2});
    image_ptr grey_chart = make_image(255, 127, IMAGE_LUMINANCE, std::vector<int>(255 * 127, 7));
    image_histogram(source.get(), 0, 0, 2, 1, grey_chart.get(), 0, 0);
    EXPECT_EQ(image_bytes(grey_chart.get()), std::vector<int>(255 * 127, 7));
    image_ptr rgb_chart = make_image(255, 127, IMAGE_RGB, std::vector<int>(255 * 127 * 3, 7));
    image_histogram(grey.get(), 0, 0, 2, 1, rgb_chart.get(), 0, 0);
    EXPECT_EQ(image_bytes(rgb_chart.get()), std::vector<int>(255 * 127 * 3, 7));
}

TEST(ImageFindColor, BottomRowFirstAlphaIgnored)
{
    // 3 x 2 RGBA, top-down; 0x112233 at (2, 0) and (1, 1) with different alpha.
    image_ptr image = make_image(3, 2, IMAGE_RGBA, {0, 0, 0, 0, 9,    9,    9,    9,   0x11, 0x22, 0x33, 1, //
                                                    5, 5, 5, 5, 0x11, 0x22, 0x33, 200, 0,    0,    0,    0});
    int32_t x = -1, y = -1;
    EXPECT_TRUE(image_find_color(image.get(), 0, 0, 3, 2, 0x112233FF, &x, &y));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1); // top-down row of the bottom row
    EXPECT_TRUE(image_find_color(image.get(), -4, -4, 10, 5, 0x11223300, &x, &y));
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 0);
    // Not found: the outputs are left alone.
    x = y = 77;
    EXPECT_FALSE(image_find_color(image.get(), 0, 0, 3, 2, 0x123456FF, &x, &y));
    EXPECT_FALSE(image_find_color(image.get(), 2, 1, 1, 1, 0x112233FF, &x, &y));
    EXPECT_EQ(x, 77);
    EXPECT_EQ(y, 77);
    image_ptr grey = make_image(1, 1, IMAGE_LUMINANCE, {0x11});
    EXPECT_FALSE(image_find_color(grey.get(), 0, 0, 1, 1, 0x11111100, &x, &y));
    EXPECT_FALSE(image_find_color(nullptr, 0, 0, 1, 1, 0, &x, &y));
}

} // namespace
