// Noise images: range, the relation of the octave sums, state rebuilds.
#include "render/noise.h"

#include "engine/library/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using image_ptr = std::unique_ptr<float, decltype(&std::free)>;

// Takes ownership of an image and releases it with free(). Null is fine, since unique_ptr does not
// call its deleter for null.
static image_ptr hold(float *p)
{
    return image_ptr(p, &std::free);
}

TEST(Noise, EveryKindSpansZeroToOne)
{
    const int w = 40, h = 30;
    // The size is constant, so the lambdas can use it without capturing and still convert to
    // function pointers.
    float *(*kinds[])(int) = {
        [](int o) { return noise_fbm_image(0.5f, 2, o, w, h); },
        [](int o) { return noise_turbulence_image(0.5f, 2, o, w, h); },
        [](int o) { return noise_multifractal_image(0.5f, 2, o, 0.7f, w, h); },
        [](int o) { return noise_hetero_multifractal_image(0.5f, 2, o, 0.7f, w, h); },
        [](int o) { return noise_hybrid_multifractal_image(0.5f, 2, o, 0.7f, w, h); },
    };
    for (int k = 0; k < 5; k++)
        for (int octaves : {1, 4, 16, 40}) {
            image_ptr img = hold(kinds[k](octaves));
            ASSERT_TRUE(img) << k;
            // Both start outside 0 to 1, so the first value replaces them.
            float lo = 2, hi = -1;
            for (int i = 0; i < w * h; i++) {
                lo = std::fmin(lo, img.get()[i]);
                hi = std::fmax(hi, img.get()[i]);
            }
            // Exact comparison is intended: the smallest value must map to 0 and the largest to 1,
            // whatever the octave count.
            EXPECT_EQ(lo, 0) << k << " " << octaves;
            EXPECT_EQ(hi, 1) << k << " " << octaves;
        }
}

TEST(Noise, OneOctaveFbmAndMultifractalAreOneField)
{
    const int w = 16, h = 16;
    // The same seed before each image gives all three the same underlying noise.
    random_seed(7);
    image_ptr fbm = hold(noise_fbm_image(0.3f, 2.5f, 1, w, h));
    random_seed(7);
    image_ptr multi = hold(noise_multifractal_image(0.3f, 2.5f, 1, 2.0f, w, h));
    random_seed(7);
    image_ptr inverted = hold(noise_multifractal_image(0.3f, 2.5f, 1, -2.0f, w, h));
    for (int i = 0; i < w * h; i++) {
        EXPECT_NEAR(fbm.get()[i], multi.get()[i], 1e-5) << i;
        // A negative offset mirrors the picture, so 0.2 becomes 0.8.
        EXPECT_NEAR(fbm.get()[i], 1 - inverted.get()[i], 1e-5) << i;
    }
}

TEST(Noise, EachImageRebuildsTheStateFromTheGenerator)
{
    random_seed(3);
    image_ptr a = hold(noise_fbm_image(0.5f, 2, 3, 8, 8));
    // Made without reseeding, so it continues the random sequence and must differ from the first.
    image_ptr b = hold(noise_fbm_image(0.5f, 2, 3, 8, 8));
    random_seed(3);
    image_ptr again = hold(noise_fbm_image(0.5f, 2, 3, 8, 8));
    int differ = 0;
    for (int i = 0; i < 64; i++) {
        differ += a.get()[i] != b.get()[i];
        EXPECT_EQ(a.get()[i], again.get()[i]);
    }
    // Only more than half must differ, since single values may coincide.
    EXPECT_GT(differ, 32);
}

TEST(Noise, LatticePointsAreZeroAndBadSizesAnswerNull)
{
    // The image is dropped at once; the call is needed to build the state that noise_at reads.
    hold(noise_fbm_image(0.5f, 2, 1, 2, 2));
    for (float x : {0.0f, 1.0f, 17.0f, -3.0f}) EXPECT_FLOAT_EQ(noise_at(x, 2, 5), 0);
    // Coordinates beyond the integer range, NaN and infinity must still give a finite number.
    EXPECT_TRUE(std::isfinite(noise_at(1e30f, NAN, INFINITY)));
    EXPECT_EQ(noise_fbm_image(0.5f, 2, 1, 0, 5), nullptr);
    EXPECT_EQ(noise_turbulence_image(0.5f, 2, 1, 5, -1), nullptr);
    // Lowest and highest are the same here, so a plain stretch would divide 0 by 0.
    image_ptr one = hold(noise_fbm_image(0.5f, 2, 1, 1, 1)); // one value: all 0
    ASSERT_TRUE(one);
    EXPECT_EQ(one.get()[0], 0);
}
