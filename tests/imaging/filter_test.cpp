// Neighbourhood filters: the 3 x 3 convolution, the box blur, the weighted
// blur of 1-byte images, the recursive Gaussian and the retinex.
#include "imaging/filter.h"

#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

// Every pixel's byte c, top-down rows.
std::vector<int> channel(const image_record *image, int c)
{
    std::vector<int> all = image_bytes(image), out;
    for (size_t i = size_t(c); i < all.size(); i += size_t(image->bytes_per_pixel)) out.push_back(all[i]);
    return out;
}

// ---- Convolution ----

// 3 x 4 RGB source: R = 10 * (storage row) + column, G = R + 100, B = 200.
image_ptr kernel_source()
{
    std::vector<int> bytes;
    for (int t = 0; t < 4; ++t)
        for (int c = 0; c < 3; ++c) {
            const int r = 10 * (3 - t) + c;
            bytes.insert(bytes.end(), {r, r + 100, 200});
        }
    return make_image(3, 4, IMAGE_RGB, bytes);
}

TEST(ImageKernel, WeightsEdgesAndDivisor)
{
    // The rectangle covers the whole source, so its top and bottom image
    // rows stay out: only top-down rows 1 and 2 are written. Neighbours
    // past the rectangle's edges repeat the edge pixel.
    struct Case {
        const char *name;
        int32_t divisor;
        int32_t k[9];
        std::vector<int> red; // top-down rows 1 and 2
    };
    const Case cases[] = {
        {"centre", 1, {0, 0, 0, 0, 1, 0, 0, 0, 0}, {20, 21, 22, 10, 11, 12}},
        {"lower", 1, {0, 1, 0, 0, 0, 0, 0, 0, 0}, {10, 11, 12, 10, 11, 12}},
        {"right", 1, {0, 0, 0, 0, 0, 1, 0, 0, 0}, {21, 22, 22, 11, 12, 12}},
        {"upper left", 1, {0, 0, 0, 0, 0, 0, 1, 0, 0}, {20, 20, 21, 20, 20, 21}},
        {"mean", 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {17, 17, 18, 13, 14, 15}},
        {"edge", 1, {0, 0, 0, -1, 2, 0, 0, 0, 0}, {20, 22, 23, 10, 12, 13}},
        {"halved", 2, {0, 0, 0, 0, 3, 0, 0, 0, 0}, {30, 31, 33, 15, 16, 18}},
        {"negative clamps to 0", 1, {0, 0, 0, 0, -1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"divisor 0, positive", 0, {0, 0, 0, 0, 1, 0, 0, 0, 0}, {255, 255, 255, 255, 255, 255}},
        {"divisor 0, negative", 0, {0, 0, 0, 0, -1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    image_ptr source = kernel_source();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        image_ptr dest = make_image(3, 4, IMAGE_RGB);
        image_kernel(source.get(), 0, 0, 3, 4, dest.get(), 0, 0, c.divisor, c.k);
        std::vector<int> red = channel(dest.get(), 0);
        EXPECT_EQ(std::vector<int>(red.begin(), red.begin() + 3), std::vector<int>(3, 0));
        EXPECT_EQ(std::vector<int>(red.begin() + 3, red.begin() + 9), c.red);
        EXPECT_EQ(std::vector<int>(red.begin() + 9, red.end()), std::vector<int>(3, 0));
    }
}

TEST(ImageKernel, ChannelsClampAndAlphaIsKept)
{
    image_ptr source = kernel_source();
    image_ptr dest = make_image(3, 4, IMAGE_RGBA);
    for (int i = 0; i < 12; ++i) dest->pixels[i * 4 + 3] = 77;
    const int32_t triple[9] = {0, 0, 0, 0, 3, 0, 0, 0, 0};
    image_kernel(source.get(), 0, 0, 3, 4, dest.get(), 0, 0, 1, triple);
    EXPECT_EQ(channel(dest.get(), 0), (std::vector<int>{0, 0, 0, 60, 63, 66, 30, 33, 36, 0, 0, 0}));
    EXPECT_EQ(channel(dest.get(), 1), (std::vector<int>{0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0}));
    EXPECT_EQ(channel(dest.get(), 2), (std::vector<int>{0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0}));
    EXPECT_EQ(channel(dest.get(), 3), std::vector<int>(12, 77));
}

TEST(ImageKernel, ClippingInPlaceAndFormats)
{
    const int32_t centre[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    const int32_t mean[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    image_ptr source = kernel_source();

    // A rectangle starting left of the image loses that column; the
    // destination position does not move.
    image_ptr dest = make_image(3, 4, IMAGE_RGB);
    image_kernel(source.get(), -1, 0, 3, 4, dest.get(), 0, 0, 1, centre);
    EXPECT_EQ(channel(dest.get(), 0), (std::vector<int>{0, 0, 0, 20, 21, 0, 10, 11, 0, 0, 0, 0}));

    // Filtering into the source itself gives what a separate destination gets.
    image_ptr apart = make_image(3, 4, IMAGE_RGB);
    image_kernel(source.get(), 0, 0, 3, 4, apart.get(), 0, 0, 9, mean);
    image_ptr same = kernel_source();
    image_kernel(same.get(), 0, 0, 3, 4, same.get(), 0, 0, 9, mean);
    std::vector<int> a = image_bytes(apart.get()), s = image_bytes(same.get()),
                     orig = image_bytes(source.get());
    EXPECT_EQ(std::vector<int>(s.begin() + 9, s.begin() + 27),
              std::vector<int>(a.begin() + 9, a.begin() + 27));
    EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + 9), std::vector<int>(orig.begin(), orig.begin() + 9));

    // 1-byte images on either side, a rectangle outside, no kernel: nothing.
    image_ptr grey = make_image(3, 4, IMAGE_LUMINANCE, std::vector<int>(12, 9));
    image_ptr target = make_image(3, 4, IMAGE_RGB);
    image_kernel(grey.get(), 0, 0, 3, 4, target.get(), 0, 0, 1, centre);
    image_kernel(source.get(), 0, 0, 3, 4, grey.get(), 0, 0, 1, centre);
    image_kernel(source.get(), 5, 0, 3, 4, target.get(), 0, 0, 1, centre);
    image_kernel(source.get(), 0, 0, 3, 4, target.get(), 0, 0, 1, nullptr);
    EXPECT_EQ(image_bytes(target.get()), std::vector<int>(36, 0));
    EXPECT_EQ(image_bytes(grey.get()), std::vector<int>(12, 9));
}

// ---- Box blur ----

TEST(ImageBoxBlur, RunningMeansWithClampedWindows)
{
    struct Case {
        int32_t width, height, radius;
        std::vector<int> in, out; // top-down
    };
    const Case cases[] = {
        // Horizontal means, truncated, then vertical means of those.
        {3, 2, 1, {60, 120, 255, 0, 30, 90}, {56, 110, 163, 33, 75, 116}},
        // A radius larger than the image repeats the edge pixels.
        {3, 2, 5, {60, 120, 255, 0, 30, 90}, {90, 103, 116, 80, 93, 105}},
        // With and without the division table (radius above its limit).
        {3, 1, 1000, {0, 30, 90}, {44, 44, 45}},
        {3, 1, 2000, {0, 30, 90}, {44, 44, 45}},
        {2, 2, 3000, {200, 200, 200, 200}, {200, 200, 200, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("radius " + std::to_string(c.radius));
        image_ptr image = make_image(c.width, c.height, IMAGE_LUMINANCE, c.in);
        EXPECT_EQ(image_box_blur(image.get(), c.radius), 0);
        EXPECT_EQ(image_bytes(image.get()), c.out);
    }
}

TEST(ImageBoxBlur, EveryChannelOfEachFormat)
{
    // R carries the pattern, G and B are constant, A (RGBA) the pattern too.
    const std::vector<int> pattern = {60, 120, 255, 0, 30, 90}, blurred = {56, 110, 163, 33, 75, 116};
    for (int32_t format : {IMAGE_RGB, IMAGE_RGBA}) {
        SCOPED_TRACE(format);
        const int bpp = format == IMAGE_RGB ? 3 : 4;
        std::vector<int> bytes;
        for (int v : pattern) {
            bytes.insert(bytes.end(), {v, 0, 255});
            if (bpp == 4) bytes.push_back(v);
        }
        image_ptr image = make_image(3, 2, format, bytes);
        image_box_blur_by_depth(image.get(), 1);
        EXPECT_EQ(channel(image.get(), 0), blurred);
        EXPECT_EQ(channel(image.get(), 1), std::vector<int>(6, 0));
        EXPECT_EQ(channel(image.get(), 2), std::vector<int>(6, 255));
        if (bpp == 4) {
            EXPECT_EQ(channel(image.get(), 3), blurred);
        }
    }
}

TEST(ImageBoxBlur, NothingToDo)
{
    const std::vector<int> pattern = {60, 120, 255, 0, 30, 90};
    image_ptr image = make_image(3, 2, IMAGE_LUMINANCE, pattern);
    EXPECT_EQ(image_box_blur(image.get(), 0), 0);
    EXPECT_EQ(image_box_blur(image.get(), -4), 0);
    EXPECT_EQ(image_box_blur(nullptr, 3), 0);
    image_box_blur_by_depth(image.get(), 0);
    image_box_blur_3(image.get(), 2); // the member for another depth
    image_box_blur_4(image.get(), 2);
    EXPECT_EQ(image_bytes(image.get()), pattern);

    image_record odd = *image;
    odd.format = 0x1234;
    EXPECT_EQ(image_box_blur(&odd, 1), -1);
    EXPECT_EQ(image_bytes(image.get()), pattern);

    image_ptr empty(image_new(0, 0, IMAGE_RGB, nullptr));
    EXPECT_EQ(image_box_blur(empty.get(), 2), 0);
}

// ---- Weighted blur ----

TEST(ImageGaussian, WeightedMeansOfTheTapsInside)
{
    // Radius 2: weights 0, 1, 4, 1, 0.
    image_ptr image = make_image(3, 2, IMAGE_LUMINANCE, {30, 90, 255, 0, 60, 120});
    EXPECT_EQ(image_gaussian(image.get(), 2), 0);
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{36, 97, 199, 18, 69, 130}));

    // Radius 1 weighs 0, 1, 0: unchanged; so is a uniform image.
    const std::vector<int> pattern = {30, 90, 255, 0, 60, 120};
    image_ptr same = make_image(3, 2, IMAGE_ALPHA, pattern);
    EXPECT_EQ(image_gaussian(same.get(), 1), 0);
    EXPECT_EQ(image_bytes(same.get()), pattern);
    image_ptr flat = make_image(4, 3, IMAGE_LUMINANCE, std::vector<int>(12, 77));
    image_gaussian(flat.get(), 3);
    EXPECT_EQ(image_bytes(flat.get()), std::vector<int>(12, 77));
}

TEST(ImageGaussian, RefusedCases)
{
    const std::vector<int> rgb(18, 50);
    image_ptr colour = make_image(3, 2, IMAGE_RGB, rgb);
    EXPECT_EQ(image_gaussian(colour.get(), 2), -1);
    image_ptr rgba = make_image(3, 2, IMAGE_RGBA);
    EXPECT_EQ(image_gaussian(rgba.get(), 2), -1);
    EXPECT_EQ(image_gaussian(colour.get(), 0), 0);
    EXPECT_EQ(image_gaussian(nullptr, 2), 0);
    image_gaussian_1(colour.get(), 2);
    EXPECT_EQ(image_bytes(colour.get()), rgb);
    // A radius whose weight sums would leave 64 bits is refused.
    const std::vector<int> pattern = {30, 90, 255, 0, 60, 120};
    image_ptr grey = make_image(3, 2, IMAGE_LUMINANCE, pattern);
    EXPECT_EQ(image_gaussian(grey.get(), FILTER_GAUSSIAN_MAX_RADIUS + 1), 0);
    EXPECT_EQ(image_bytes(grey.get()), pattern);
}

// ---- Recursive Gaussian and retinex ----

TEST(RetinexScales, SpreadModes)
{
    float s[3];
    retinex_scales(s, 3, 0, 240);
    EXPECT_EQ(s[0], 2.0f);
    EXPECT_EQ(s[1], 82.0f);
    EXPECT_EQ(s[2], 162.0f);
    retinex_scales(s, 1, 0, 240);
    EXPECT_EQ(s[0], 120.0f);
    retinex_scales(s, 2, 0, 240);
    EXPECT_EQ(s[0], 120.0f);
    EXPECT_EQ(s[1], 240.0f);
    // Exponential spreads: 238^(i / 3) above 2, or below 240.
    retinex_scales(s, 3, 1, 240);
    EXPECT_NEAR(s[0], 3.0, 1e-5);
    EXPECT_NEAR(s[1], 2 + std::cbrt(238.0), 1e-4);
    EXPECT_NEAR(s[2], 2 + std::cbrt(238.0 * 238.0), 1e-3);
    retinex_scales(s, 3, 2, 240);
    EXPECT_NEAR(s[0], 239.0, 1e-5);
    EXPECT_NEAR(s[2], 240 - std::cbrt(238.0 * 238.0), 1e-3);
}

TEST(GaussRecursive, CoefficientsAndResponse)
{
    EXPECT_NEAR(gauss_recursive_coefficients(2.5).q, 1.504475, 1e-9); // the first formula
    EXPECT_NEAR(gauss_recursive_coefficients(1.0).q, 3.97156 - 4.14554 * std::sqrt(1 - 0.26891), 1e-12);
    EXPECT_EQ(gauss_recursive_coefficients(0.3).q, 0.1147705);
    const gauss_coefficients c = gauss_recursive_coefficients(2.0);
    EXPECT_NEAR(c.B + (c.b1 + c.b2 + c.b3) / c.b0, 1.0, 1e-12);

    // A constant line stays constant.
    std::vector<float> in(20, 5.0f), out(20, 0.0f);
    gauss_recursive_filter(20, c, in.data(), out.data(), 1);
    for (float v : out) EXPECT_NEAR(v, 5.0f, 1e-4);

    // An impulse spreads symmetrically about a point three samples later
    // (the backward pass reads the forward result three samples back).
    std::vector<float> impulse(41, 0.0f), response(41, 0.0f);
    impulse[15] = 1.0f;
    gauss_recursive_filter(41, c, impulse.data(), response.data(), 1);
    size_t peak = 0;
    for (size_t i = 0; i < response.size(); ++i)
        if (response[i] > response[peak]) peak = i;
    EXPECT_EQ(peak, 18u);
    EXPECT_NEAR(response[16], response[20], 0.02);

    // Strided samples: every other value of the buffer, the others untouched.
    std::vector<float> wide(40, 5.0f), wide_out(40, -1.0f);
    gauss_recursive_filter(20, c, wide.data(), wide_out.data(), 2);
    for (size_t i = 0; i < wide_out.size(); ++i) EXPECT_NEAR(wide_out[i], i % 2 ? -1.0f : 5.0f, 1e-4);
}

TEST(ImageAutoRetinex, StretchesAFixture)
{
    // 4 x 3 RGB fixture (storage order).
    const std::vector<int> in = {10,  20,  30,  200, 40,  40,  90,  90,  90,  30,  160, 60,
                                 250, 250, 240, 5,   5,   80,  120, 60,  200, 70,  70,  10,
                                 0,   0,   0,   40,  200, 220, 180, 180, 20,  100, 50,  25};
    std::vector<uint8_t> pixels(in.begin(), in.end());
    image_auto_retinex(pixels.data(), 4, 3, 3);
    // Worked through independently in real32 from the same steps.
    const std::vector<int> expected = {56,  72,  86,  255, 113, 105, 184, 167, 160, 103, 219, 128,
                                       255, 240, 225, 42,  32,  161, 199, 129, 225, 164, 147, 47,
                                       0,   0,   0,   116, 225, 226, 236, 218, 76,  193, 118, 73};
    EXPECT_EQ(std::vector<int>(pixels.begin(), pixels.end()), expected);
}

TEST(ImageAutoRetinex, OnlyThreeOrMoreBytesPerPixel)
{
    std::vector<uint8_t> grey = {10, 200, 30, 40};
    image_auto_retinex(grey.data(), 2, 2, 1);
    EXPECT_EQ(grey, (std::vector<uint8_t>{10, 200, 30, 40}));
    image_auto_retinex(nullptr, 2, 2, 3);
    image_auto_retinex(grey.data(), 0, 2, 3);
    // With four bytes per pixel the fourth byte is left alone.
    std::vector<uint8_t> rgba = {10, 20, 30, 7, 200, 40, 40, 8, 90, 90, 90, 9, 30, 160, 60, 10};
    image_auto_retinex(rgba.data(), 2, 2, 4);
    EXPECT_EQ(rgba[3], 7);
    EXPECT_EQ(rgba[7], 8);
    EXPECT_EQ(rgba[11], 9);
    EXPECT_EQ(rgba[15], 10);
}

} // namespace
