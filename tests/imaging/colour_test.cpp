// Colour matrices and their region operation, luminance, and the HSV / HSL
// conversions with their round trips.
#include "imaging/colour.h"

#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace
{

// Copies the three out-parameters into a vector, so that a test can compare a whole colour in one
// expectation. Nothing is clamped here: results below 0 or above 255 reach the caller as they are.
std::vector<float> applied(const color_matrix &m, float r, float g, float b)
{
    float out[3];
    color_matrix_apply(&m, r, g, b, &out[0], &out[1], &out[2]);
    return {out[0], out[1], out[2]};
}

// Weighted sum with the weights from the header. The saturation and hue tests take it before and
// after a transformation to show that brightness is kept.
float luminance(const std::vector<float> &c)
{
    return c[0] * COLOR_LUM_RED + c[1] * COLOR_LUM_GREEN + c[2] * COLOR_LUM_BLUE;
}

TEST(ColorMatrix, IdentityAndBuilders)
{
    color_matrix m;
    color_matrix_identity(&m);
    // The indices divisible by 5 are 0, 5, 10 and 15, the diagonal of a 4 x 4 matrix stored as 16
    // floats.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.m[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;
    EXPECT_EQ(applied(m, 1, 2, 3), (std::vector<float>{1, 2, 3}));

    color_matrix offset;
    color_matrix_identity(&offset);
    color_matrix_offset(&offset, 5);
    EXPECT_EQ(applied(offset, 1, 2, 3), (std::vector<float>{6, 7, 8}));

    color_matrix shear;
    color_matrix_identity(&shear);
    color_matrix_shear_blue(&shear, 2, 3);
    // Blue gains 2 times red and 3 times green: 3 + 2 + 6 = 11. Small integers are exact in a
    // float, so plain equality works.
    EXPECT_EQ(applied(shear, 1, 2, 3), (std::vector<float>{1, 2, 3 + 2 * 1 + 3 * 2}));

    // Quarter turns: each builder moves one pair of channels.
    struct Turn {
        // The first argument is the sine and the second the cosine, as the formulas beside the
        // table show.
        void (*build)(color_matrix *, float, float);
        std::vector<float> expected;
    };
    const Turn turns[] = {
        {color_matrix_rotate_red, {1, -3, 2}},   // g' = g c - b s, b' = g s + b c
        {color_matrix_rotate_green, {3, 2, -1}}, // r' = r c + b s, b' = b c - r s
        {color_matrix_rotate_blue, {-2, 1, 3}},  // r' = r c - g s, g' = r s + g c
    };
    for (const Turn &t : turns) {
        color_matrix r;
        color_matrix_identity(&r);
        // Sine 1 and cosine 0 make a quarter turn. For red, g' = 2 * 0 - 3 * 1 = -3 and b' = 2 * 1
        // + 3 * 0 = 2. Starting each turn from a new identity keeps the expected row about one
        // builder.
        t.build(&r, 1, 0);
        EXPECT_EQ(applied(r, 1, 2, 3), t.expected);
    }
}

TEST(ColorMatrix, MultiplyIsAFollowedByB)
{
    // The two operands are chosen so that their order shows in blue. Offset first gives 3 + 5 = 8,
    // then 8 + 2 * 6 = 20; shear first gives 3 + 2 * 1 = 5, then 5 + 5 = 10. The second argument
    // of the multiplication is therefore the one applied first.
    color_matrix a, b, ab, ba;
    color_matrix_identity(&a);
    color_matrix_offset(&a, 5);
    color_matrix_identity(&b);
    color_matrix_shear_blue(&b, 2, 0);
    color_matrix_multiply(&b, &a, &ab); // offset, then blue += 2 red
    color_matrix_multiply(&a, &b, &ba); // blue += 2 red, then offset
    EXPECT_EQ(applied(ab, 1, 2, 3), (std::vector<float>{6, 7, 8 + 2 * 6}));
    EXPECT_EQ(applied(ba, 1, 2, 3), (std::vector<float>{6, 7, 10}));
    // The result may be either operand.
    color_matrix_multiply(&b, &a, &a);
    EXPECT_EQ(applied(a, 1, 2, 3), applied(ab, 1, 2, 3));
    // The call above left the product in a, so a has to be rebuilt before the case where the
    // result goes into b. That call in turn overwrites b, which is why it comes last.
    color_matrix_identity(&a);
    color_matrix_offset(&a, 5);
    color_matrix_multiply(&b, &a, &b);
    EXPECT_EQ(applied(b, 1, 2, 3), applied(ab, 1, 2, 3));
}

TEST(ColorMatrix, Saturation)
{
    color_matrix keep;
    color_matrix_identity(&keep);
    color_matrix_saturation(&keep, 1);
    color_matrix identity;
    color_matrix_identity(&identity);
    // Compared without a tolerance: a factor of 1 must leave exact ones and zeros, with no
    // rounding residue.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(keep.m[i], identity.m[i]) << i;

    // Saturation 0: every channel is the luminance.
    color_matrix grey;
    color_matrix_identity(&grey);
    color_matrix_saturation(&grey, 0);
    const std::vector<float> out = applied(grey, 200, 100, 50);
    // The weights are spelled out instead of taken from the header, so a changed constant there
    // fails here. The sum is 61.72 + 60.94 + 4.1 = 126.76.
    const float lum = 200 * 0.3086f + 100 * 0.6094f + 50 * 0.082f;
    for (float c : out) EXPECT_NEAR(c, lum, 1e-3);
    // Saturation 2 pushes channels away from the luminance.
    color_matrix more;
    color_matrix_identity(&more);
    color_matrix_saturation(&more, 2);
    const std::vector<float> pushed = applied(more, 200, 100, 50);
    // With a luminance of 126.76, red at 200 lies above it and blue at 50 below, so moving
    // outwards takes red up and blue down. The matrix works on unclamped floats; clamping would
    // break the luminance check that follows.
    EXPECT_GT(pushed[0], 200);
    EXPECT_LT(pushed[2], 50);
    EXPECT_NEAR(luminance(pushed), luminance({200, 100, 50}), 1e-3);
}

TEST(ColorMatrix, HueRotationKeepsGreyAndLuminance)
{
    color_matrix zero;
    color_matrix_identity(&zero);
    color_matrix_hue_rotate(&zero, 0);
    // A turn by 0 may differ from the identity by float rounding, hence a tolerance where the
    // saturation test needs none.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(zero.m[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-6) << i;

    // The angles include turns beyond 180 degrees and a negative one, so neither needs to be
    // reduced by the caller.
    for (float degrees : {30.0f, 90.0f, 120.0f, 180.0f, 270.0f, -45.0f}) {
        SCOPED_TRACE(degrees);
        color_matrix m;
        color_matrix_identity(&m);
        color_matrix_hue_rotate(&m, degrees);
        // Equal channels lie on the axis of the turn, so grey must come back unchanged at any of
        // these angles.
        for (float c : applied(m, 100, 100, 100)) EXPECT_NEAR(c, 100, 1e-3);
        const std::vector<float> colour = applied(m, 200, 50, 30);
        EXPECT_NEAR(luminance(colour), luminance({200, 50, 30}), 1e-3);
    }
    // A third of a turn carries a pure red into the green part of the circle.
    color_matrix third;
    color_matrix_identity(&third);
    color_matrix_hue_rotate(&third, 120);
    // Just the order of the channels is checked, since keeping the luminance rules out a plain
    // swap of red and green.
    const std::vector<float> red = applied(third, 200, 0, 0);
    EXPECT_GT(red[1], red[0]);
    EXPECT_GT(red[1], red[2]);
}

TEST(ImageApplyColorMatrix, ClampsTruncatesAndKeepsAlpha)
{
    color_matrix identity;
    color_matrix_identity(&identity);
    image_ptr rgb = make_image(2, 1, IMAGE_RGB, {1, 2, 3, 250, 251, 252});
    image_ptr rgb_out = make_image(2, 1, IMAGE_RGB);
    image_apply_color_matrix(rgb.get(), 0, 0, 2, 1, rgb_out.get(), 0, 0, &identity);
    EXPECT_EQ(image_bytes(rgb_out.get()), image_bytes(rgb.get()));

    image_ptr rgba = make_image(1, 1, IMAGE_RGBA, {10, 20, 30, 40});
    // The destination alpha starts at 99 and the source has 40. The expected 99 shows that alpha
    // is neither transformed nor copied.
    image_ptr rgba_out = make_image(1, 1, IMAGE_RGBA, {0, 0, 0, 99});
    image_apply_color_matrix(rgba.get(), 0, 0, 1, 1, rgba_out.get(), 0, 0, &identity);
    EXPECT_EQ(image_bytes(rgba_out.get()), (std::vector<int>{10, 20, 30, 99}));

    // Results above 255 and below 0, and fractions.
    struct Case {
        float offset;
        int expected;
    };
    // The source channels are 10, so the sums are 300, -20, 10.75 and 9.75. The first two are
    // clamped to 255 and 0; the others lose their fraction, where rounding would give 11 and 10.
    for (Case c : {Case{290, 255}, Case{-30, 0}, Case{0.75f, 10}, Case{-0.25f, 9}}) {
        color_matrix m;
        color_matrix_identity(&m);
        color_matrix_offset(&m, c.offset);
        image_ptr source = make_image(1, 1, IMAGE_RGB, {10, 10, 10});
        image_ptr out = make_image(1, 1, IMAGE_RGB);
        image_apply_color_matrix(source.get(), 0, 0, 1, 1, out.get(), 0, 0, &m);
        EXPECT_EQ(image_bytes(out.get()), std::vector<int>(3, c.expected)) << c.offset;
    }

    // Only RGB into RGB and RGBA into RGBA.
    image_ptr mixed = make_image(1, 1, IMAGE_RGBA, {7, 7, 7, 7});
    image_apply_color_matrix(rgb.get(), 0, 0, 1, 1, mixed.get(), 0, 0, &identity);
    EXPECT_EQ(image_bytes(mixed.get()), (std::vector<int>{7, 7, 7, 7}));
    image_ptr grey = make_image(1, 1, IMAGE_LUMINANCE, {5});
    image_ptr grey_out = make_image(1, 1, IMAGE_LUMINANCE, {6});
    // Matching formats are not enough: luminance into luminance is refused too, and the 6 stays
    // instead of becoming 5.
    image_apply_color_matrix(grey.get(), 0, 0, 1, 1, grey_out.get(), 0, 0, &identity);
    EXPECT_EQ(image_bytes(grey_out.get()), std::vector<int>{6});

    // Clipped rectangle: the source's right pixel only, to the left.
    image_ptr clipped = make_image(2, 1, IMAGE_RGB);
    // The 5 x 5 request from column 1 shrinks to the single pixel that exists there. It lands at
    // the destination's origin, and the second destination pixel keeps its zeros.
    image_apply_color_matrix(rgb.get(), 1, 0, 5, 5, clipped.get(), 0, 0, &identity);
    EXPECT_EQ(image_bytes(clipped.get()), (std::vector<int>{250, 251, 252, 0, 0, 0}));
    // A null matrix is accepted; the call just has to return.
    image_apply_color_matrix(rgb.get(), 0, 0, 1, 1, clipped.get(), 0, 0, nullptr);
}

TEST(RgbLuminance, Table)
{
    struct Case {
        uint8_t r, g, b, expected;
    };
    // Sums are cut, not rounded: 100 red gives 30.86 and so 30, and (10, 20, 30) gives 3.086 +
    // 12.188 + 2.46 = 17.734 and so 17.
    const Case cases[] = {
        {255, 255, 255, 254}, // the real32 weights sum to just under 1
        {100, 0, 0, 30},      {0, 100, 0, 60}, {0, 0, 100, 8}, {0, 0, 0, 0}, {10, 20, 30, 17},
    };
    // The casts to int make a failure print numbers, because a stream writes uint8_t as a
    // character.
    for (const Case &c : cases)
        EXPECT_EQ(rgb_luminance(c.r, c.g, c.b), c.expected) << int(c.r) << "," << int(c.g) << "," << int(c.b);
}

TEST(ColourSpaces, RgbToHsv)
{
    struct Case {
        double r, g, b, h, s, v;
    };
    // Hue is a fraction of a full turn. For (0.5, 0.25, 0) the spread is 0.5, so the hue is (0.25
    // - 0) / 0.5 = 0.5 sectors, or 1/12 of a turn, and the saturation is 0.5 / 0.5 = 1.
    const Case cases[] = {
        {1, 0, 0, 0, 1, 1},
        {0, 1, 0, 1.0 / 3, 1, 1},
        {0, 0, 1, 2.0 / 3, 1, 1},
        {1, 0, 1, 5.0 / 6, 1, 1}, // red wins the tie; negative sector + 6
        {1, 1, 0, 1.0 / 6, 1, 1}, // red before green
        {0.5, 0.25, 0, 1.0 / 12, 1, 0.5},
        {0.5, 0.5, 0.5, 0, 0, 0.5},         // grey
        {0.5, 0.50005, 0.5, 0, 0, 0.50005}, // within 0.0001 of grey
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The start values lie outside the expected results, so an output left unwritten on the
        // grey or black path fails.
        double h = -9, s = -9, v = -9;
        rgb_to_hsv(c.r, c.g, c.b, &h, &s, &v);
        EXPECT_NEAR(h, c.h, 1e-12) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(s, c.s, 1e-12) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(v, c.v, 1e-12) << c.r << "," << c.g << "," << c.b;
    }
}

TEST(ColourSpaces, RgbToHslAndBack)
{
    struct Case {
        double r, g, b, h, s, l;
    };
    // Worked for (0.2, 0.4, 0.3): the lightness is (0.4 + 0.2) / 2 = 0.3, the saturation 0.2 / 0.6
    // = 1/3, and with green largest the hue is (2 + (0.3 - 0.2) / 0.2) / 6 = 5/12.
    const Case cases[] = {
        {0.5, 0.5, 0.5, -1, 0, 0.5}, // grey: hue -1
        {1, 0, 0, 0, 1, 0.5},
        {0, 0, 1, 2.0 / 3, 1, 0.5},
        {1, 0, 1, 5.0 / 6, 1, 0.5}, // negative hue + 1
        {0.75, 0.25, 0.25, 0, 0.5, 0.5},
        {1, 0.5, 0.5, 0, 1, 0.75}, // lightness above one half
        {0.2, 0.4, 0.3, 5.0 / 12, 1.0 / 3, 0.3},
    };
    for (const Case &c : cases) {
        double h, s, l;
        rgb_to_hsl(c.r, c.g, c.b, &h, &s, &l);
        EXPECT_NEAR(h, c.h, 1e-12) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(s, c.s, 1e-12) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(l, c.l, 1e-12) << c.r << "," << c.g << "," << c.b;
        double r, g, b;
        // The computed values go straight back in, so the grey row passes a hue of -1. With
        // saturation 0 the result must be the lightness in each channel whatever the hue.
        hsl_to_rgb(h, s, l, &r, &g, &b);
        EXPECT_NEAR(r, c.r, 1e-12);
        EXPECT_NEAR(g, c.g, 1e-12);
        EXPECT_NEAR(b, c.b, 1e-12);
    }
    double r, g, b;
    hsl_to_rgb(0, 1, 0.5, &r, &g, &b);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(g, 0);
    EXPECT_EQ(b, 0);
    hsl_to_rgb(0.3, 0, 0.25, &r, &g, &b);
    EXPECT_EQ(r, 0.25);
    EXPECT_EQ(g, 0.25);
    EXPECT_EQ(b, 0.25);
}

TEST(ColourSpaces, RoundTripsOverByteColours)
{
    // Every colour of a coarse byte grid comes back from HSL and HSV.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 51) {
                // The steps 15, 17 and 51 all divide 255, so each channel reaches both ends of its
                // range: 18 * 16 * 6 = 1728 colours.
                const double cr = r / 255.0, cg = g / 255.0, cb = b / 255.0;
                double h, s, l, rr, gg, bb;
                rgb_to_hsl(cr, cg, cb, &h, &s, &l);
                hsl_to_rgb(h, s, l, &rr, &gg, &bb);
                ASSERT_NEAR(rr, cr, 1e-9) << r << "," << g << "," << b;
                ASSERT_NEAR(gg, cg, 1e-9) << r << "," << g << "," << b;
                ASSERT_NEAR(bb, cb, 1e-9) << r << "," << g << "," << b;
                double hv, sv, v;
                // Two different bytes are at least 1/255, about 0.0039, apart. That is well above
                // the 0.0001 grey limit, so no coloured grid point is flattened to grey.
                rgb_to_hsv(cr, cg, cb, &hv, &sv, &v);
                ASSERT_GE(hv, 0);
                ASSERT_LT(hv, 1);
                // Rebuild from HSV by the usual sector formula.
                const double c = v * sv, h6 = hv * 6, x = c * (1 - std::fabs(std::fmod(h6, 2) - 1)),
                             m = v - c;
                // The range checks on the hue come first because this index needs them: a hue of
                // exactly 1 would give sector 6, past the last row of the table.
                const int sector = int(h6);
                // One row per sixth of the circle, with the largest channel at c, the middle one
                // at x and the smallest at 0. Adding m then raises them to the original
                // brightness.
                const double parts[6][3] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
                ASSERT_NEAR(parts[sector][0] + m, cr, 1e-9) << r << "," << g << "," << b;
                ASSERT_NEAR(parts[sector][1] + m, cg, 1e-9) << r << "," << g << "," << b;
                ASSERT_NEAR(parts[sector][2] + m, cb, 1e-9) << r << "," << g << "," << b;
            }
}

TEST(ColourSpaces, HueToChannel)
{
    struct Case {
        // Hue in sixths of a turn. The channel climbs from m1 to m2 over 0..1, stays at m2 until
        // 3, falls back by 4 and rests at m1 up to 6. At 3.5 it is 0.2 + 0.6 * (4 - 3.5) = 0.5,
        // and at -7, raised to -1, it is 0.2 - 0.6 = -0.4.
        double h6, expected;
    };
    // m1 = 0.2, m2 = 0.8.
    const Case cases[] = {
        {0, 0.2},   {0.5, 0.5}, {1, 0.8},   {2.5, 0.8}, {3, 0.8},
        {3.5, 0.5}, {4, 0.2},   {5.5, 0.2}, {7, 0.8}, // above 6: reduced by 6
        {-1, 0.2},                                    // below 0: raised by 6
        {-7, -0.4},                                   // raised once only: -1 ramps below m1
    };
    for (const Case &c : cases) EXPECT_NEAR(hsl_hue_to_channel(0.2, 0.8, c.h6), c.expected, 1e-12) << c.h6;
}

} // namespace
