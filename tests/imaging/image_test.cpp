// The image record: making, copying, converting, resizing, cropping and
// expanding images, and the clipping rule every rectangle goes through.
#include "imaging/image.h"

#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// Labels for SCOPED_TRACE. A code outside the four known formats prints as its decimal value, so
// 0x1900 shows up as 6400.
std::string format_name(int32_t format)
{
    switch (format) {
        case IMAGE_ALPHA: return "ALPHA";
        case IMAGE_LUMINANCE: return "LUMINANCE";
        case IMAGE_RGB: return "RGB";
        case IMAGE_RGBA: return "RGBA";
        default: return std::to_string(format);
    }
}

// Goes through image_new with a null block, so the function has to supply the pixels itself. A
// refused request gives a null image. A zero-area request still gives a valid image with its size,
// format and bytes per pixel filled in, but with a null pixel pointer.
TEST(ImageNew, SizesAndFormats)
{
    struct Case {
        int32_t width, height, format;
        bool made;
        int32_t bytes_per_pixel;
        bool has_pixels;
    };
    const Case cases[] = {
        {0, 0, IMAGE_RGBA, true, 4, false}, // the valid empty image
        {4, 4, IMAGE_RGB, true, 3, true},
        {3, 2, IMAGE_ALPHA, true, 1, true},
        {3, 2, IMAGE_LUMINANCE, true, 1, true},
        {0, 7, IMAGE_RGB, true, 3, false}, // zero area: no pixels
        {2, 2, 0x1900, false, 0, false},   // unknown format
        {2, 2, 0, false, 0, false},
        {-1, 5, IMAGE_RGB, false, 0, false},            // negative sizes are refused
        {-3, -4, IMAGE_RGB, false, 0, false},           // (their product would be positive)
        {100000, 100000, IMAGE_ALPHA, false, 0, false}, // over the byte limit
        {40000, 20000, IMAGE_RGBA, false, 0, false},    // 3.2e9 bytes: over int32
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + format_name(c.format));
        image_ptr image(image_new(c.width, c.height, c.format, nullptr));
        // ASSERT stops the test when an expected image is missing, because the field checks below
        // would read through null.
        ASSERT_EQ(image != nullptr, c.made);
        // A case that was rightly refused has no fields to compare.
        if (!image) continue;
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(image->format, c.format);
        EXPECT_EQ(image->bytes_per_pixel, c.bytes_per_pixel);
        EXPECT_EQ(image->type, 0);
        EXPECT_EQ(image->pixels != nullptr, c.has_pixels);
        EXPECT_EQ(image_has_pixels(image.get()), c.has_pixels);
    }
    // 4 x 4 RGB: 48 zero bytes.
    image_ptr rgb(image_new(4, 4, IMAGE_RGB, nullptr));
    EXPECT_EQ(image_bytes(rgb.get()), std::vector<int>(48, 0));
}

// The block handed to image_new comes from malloc. Once an image has adopted it, the test no
// longer frees it.
TEST(ImageNew, TakesOverAGivenBlockOnlyWhenItKeepsPixels)
{
    auto *block = static_cast<uint8_t *>(malloc(6));
    for (int i = 0; i < 6; ++i) block[i] = uint8_t(i + 1);
    image_ptr image(image_new(3, 2, IMAGE_LUMINANCE, block));
    ASSERT_TRUE(image);
    // Equal pointers show that the block was adopted and not copied.
    EXPECT_EQ(image->pixels, block);
    // Pixel memory holds the bottom row first, while image_bytes lists the top row first. The
    // block 1 to 6 is therefore bottom row 1, 2, 3 and top row 4, 5, 6, and reads back as 4, 5, 6,
    // 1, 2, 3.
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{4, 5, 6, 1, 2, 3}));

    // Zero area or an unknown format: the block stays the caller's.
    auto *kept = static_cast<uint8_t *>(malloc(4));
    image_ptr empty(image_new(0, 2, IMAGE_RGBA, kept));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->pixels, nullptr);
    // The same block is offered a second time, which is valid only because the zero-area image
    // above did not keep it.
    EXPECT_EQ(image_new(1, 1, 0x1234, kept), nullptr);
    // The single free matches the single malloc. Had either call taken the block, this would
    // release memory that another owner still holds.
    free(kept);
}

// The byte count is width times height times bytes per pixel, or -1 when the request is refused.
// Zero area is a valid count of 0, so callers have to tell 0 from -1.
TEST(ImageByteCount, LimitsAndRefusals)
{
    EXPECT_EQ(image_byte_count(4, 4, 3), 48);
    EXPECT_EQ(image_byte_count(0, 9, 4), 0);
    EXPECT_EQ(image_byte_count(-1, 9, 4), -1);
    // Two bytes per pixel belongs to none of the four formats, which use 1, 3 or 4.
    EXPECT_EQ(image_byte_count(2, 2, 2), -1);
    // The limit is inclusive: a product of exactly INT32_MAX is still accepted.
    EXPECT_EQ(image_byte_count(INT32_MAX, 1, 1), INT32_MAX);
    EXPECT_EQ(image_byte_count(INT32_MAX, 1, 3), -1);
    // The full product is about 1.8e19, too large even for a signed 64-bit integer, so the refusal
    // cannot rest on one plain int64_t multiplication.
    EXPECT_EQ(image_byte_count(INT32_MAX, INT32_MAX, 4), -1);
    // 23171 squared is 536,895,241, and four times that is 2,147,580,964, which is 97,317 above
    // INT32_MAX.
    EXPECT_EQ(image_byte_count(23171, 23171, 4), -1); // 2.1e9 bytes, just over
}

TEST(ImageClone, CopiesIntoAFreshBlock)
{
    image_ptr a = make_image(2, 1, IMAGE_RGBA, {1, 2, 3, 4, 5, 6, 7, 8});
    image_ptr b(image_clone(a.get()));
    ASSERT_TRUE(b);
    // The copy needs its own block, otherwise changing or freeing one image would affect the
    // other.
    EXPECT_NE(b->pixels, a->pixels);
    EXPECT_EQ(b->width, 2);
    EXPECT_EQ(b->height, 1);
    EXPECT_EQ(b->format, IMAGE_RGBA);
    EXPECT_EQ(image_bytes(b.get()), image_bytes(a.get()));
    image_ptr empty(image_new(0, 0, IMAGE_RGB, nullptr));
    image_ptr empty_copy(image_clone(empty.get()));
    ASSERT_TRUE(empty_copy);
    // Cloning an empty image gives a new record without pixels, unlike cloning null, which gives
    // null.
    EXPECT_EQ(empty_copy->pixels, nullptr);
    EXPECT_EQ(image_clone(nullptr), nullptr);
}

TEST(ImageAssign, SameShapeCopiesBytesAndKeepsTheFormat)
{
    image_ptr alpha = make_image(8, 8, IMAGE_ALPHA);
    // The largest value is 3 * 63 = 189, so nothing wraps and all 64 bytes differ. A shifted or
    // reordered copy would show.
    for (int i = 0; i < 64; ++i) alpha->pixels[i] = uint8_t(3 * i);
    image_ptr lum = make_image(8, 8, IMAGE_LUMINANCE);
    uint8_t *block = lum->pixels;
    // Width, height and bytes per pixel agree here, so the bytes go into the existing block and
    // only the format codes differ. The destination keeps its own format, so alpha values become
    // luminance values unchanged.
    image_assign(lum.get(), alpha.get());
    EXPECT_EQ(lum->format, IMAGE_LUMINANCE);
    EXPECT_EQ(lum->pixels, block);
    EXPECT_EQ(image_bytes(lum.get()), image_bytes(alpha.get()));

    // RGBA into RGBA copies the alpha bytes too.
    image_ptr a = make_image(1, 2, IMAGE_RGBA, {1, 2, 3, 4, 5, 6, 7, 8});
    image_ptr b = make_image(1, 2, IMAGE_RGBA, {9, 9, 9, 9, 9, 9, 9, 9});
    image_assign(b.get(), a.get());
    EXPECT_EQ(image_bytes(b.get()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ImageAssign, OtherShapeTakesSourceSizeAndFormat)
{
    image_ptr source = make_image(2, 1, IMAGE_RGB, {1, 2, 3, 4, 5, 6});
    image_ptr destination = make_image(3, 3, IMAGE_ALPHA);
    // The record must stay at its address while its contents are replaced, because other holders
    // of the pointer would otherwise be left with a stale one.
    image_record *address = destination.get();
    image_assign(destination.get(), source.get());
    EXPECT_EQ(destination.get(), address);
    EXPECT_EQ(destination->width, 2);
    EXPECT_EQ(destination->height, 1);
    EXPECT_EQ(destination->format, IMAGE_RGB);
    EXPECT_EQ(destination->bytes_per_pixel, 3);
    // The destination gets its own block of the source's size and does not share the source's
    // pixels.
    EXPECT_NE(destination->pixels, source->pixels);
    EXPECT_EQ(image_bytes(destination.get()), image_bytes(source.get()));
    // Null images and self-assignment do nothing.
    image_assign(destination.get(), nullptr);
    image_assign(nullptr, source.get());
    // With the same image on both sides, releasing the destination's block before copying would
    // destroy the source too. The check below shows that the bytes survive.
    image_assign(destination.get(), destination.get());
    EXPECT_EQ(image_bytes(destination.get()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(ImageConvertFormat, EveryPair)
{
    // One pixel per source format, each converted into every other format.
    struct Case {
        int32_t from;
        std::vector<int> pixel;
        int32_t to;
        std::vector<int> expected;
    };
    // The table covers all twelve ordered pairs of different formats, plus two more RGB sums.
    // Colour becomes grey by an integer mean: (1 + 1 + 0) / 3 gives 0. ALPHA is treated in two
    // ways: going to RGB its value fills the three colours, but going to RGBA it becomes the alpha
    // of a black pixel. LUMINANCE fills the colours in both cases and gets alpha 255.
    const Case cases[] = {
        {IMAGE_ALPHA, {200}, IMAGE_LUMINANCE, {200}},
        {IMAGE_ALPHA, {200}, IMAGE_RGB, {200, 200, 200}},
        {IMAGE_ALPHA, {200}, IMAGE_RGBA, {0, 0, 0, 200}},
        {IMAGE_LUMINANCE, {200}, IMAGE_ALPHA, {200}},
        {IMAGE_LUMINANCE, {200}, IMAGE_RGB, {200, 200, 200}},
        {IMAGE_LUMINANCE, {200}, IMAGE_RGBA, {200, 200, 200, 255}},
        {IMAGE_RGB, {30, 60, 91}, IMAGE_ALPHA, {60}}, // 181 / 3 truncated
        {IMAGE_RGB, {30, 60, 91}, IMAGE_LUMINANCE, {60}},
        {IMAGE_RGB, {255, 255, 255}, IMAGE_LUMINANCE, {255}},
        {IMAGE_RGB, {1, 1, 0}, IMAGE_LUMINANCE, {0}},
        {IMAGE_RGB, {30, 60, 91}, IMAGE_RGBA, {30, 60, 91, 255}},
        {IMAGE_RGBA, {30, 60, 91, 7}, IMAGE_ALPHA, {60}}, // alpha ignored
        {IMAGE_RGBA, {30, 60, 91, 7}, IMAGE_LUMINANCE, {60}},
        {IMAGE_RGBA, {30, 60, 91, 7}, IMAGE_RGB, {30, 60, 91}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(format_name(c.from) + " -> " + format_name(c.to));
        image_ptr image = make_image(1, 1, c.from, c.pixel);
        image_record *address = image.get();
        image_convert_format(image.get(), c.to);
        EXPECT_EQ(image.get(), address);
        EXPECT_EQ(image->format, c.to);
        // The image is a single pixel, so the length of the expected list is also the bytes per
        // pixel.
        EXPECT_EQ(image->bytes_per_pixel, int32_t(c.expected.size()));
        EXPECT_EQ(image_bytes(image.get()), c.expected);
    }
}

TEST(ImageConvertFormat, SameOrUnknownFormatChangesNothing)
{
    image_ptr image = make_image(2, 1, IMAGE_RGB, {1, 2, 3, 4, 5, 6});
    uint8_t *block = image->pixels;
    image_convert_format(image.get(), IMAGE_RGB);
    EXPECT_EQ(image->pixels, block);
    // An unknown target format is ignored and nothing is reported, so a caller learns of it only
    // by looking at the format afterwards.
    image_convert_format(image.get(), 0x1234);
    EXPECT_EQ(image->pixels, block);
    EXPECT_EQ(image->format, IMAGE_RGB);
    EXPECT_EQ(image_bytes(image.get()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // An empty image just changes its format.
    image_ptr empty(image_new(0, 0, IMAGE_RGB, nullptr));
    image_convert_format(empty.get(), IMAGE_ALPHA);
    EXPECT_EQ(empty->format, IMAGE_ALPHA);
    EXPECT_EQ(empty->bytes_per_pixel, 1);
    // There is no result to check for a null image; the call only has to return.
    image_convert_format(nullptr, IMAGE_RGB);
}

TEST(ImageResize, SameSizeOrBadSizeChangesNothing)
{
    image_ptr image = make_image(2, 2, IMAGE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    uint8_t *block = image->pixels;
    // The last pair would need 70000 * 70000 * 3 bytes, about 14.7e9, which is over the limit.
    // Such a size has to be refused before the old block is given up, so that the pointer and the
    // size stay as they were.
    for (auto [w, h] : {std::pair{2, 2}, {-1, 2}, {2, -5}, {70000, 70000}}) {
        EXPECT_EQ(image_resize(image.get(), w, h), 0);
        EXPECT_EQ(image->pixels, block);
        EXPECT_EQ(image->width, 2);
        EXPECT_EQ(image->height, 2);
    }
    EXPECT_EQ(image_resize(nullptr, 3, 3), 0);
    // To a zero size: an empty image.
    image_resize(image.get(), 0, 3);
    // A zero width is accepted, unlike a negative one: the old pixels go, and the requested height
    // 3 is still recorded.
    EXPECT_EQ(image->width, 0);
    EXPECT_EQ(image->height, 3);
    EXPECT_EQ(image->pixels, nullptr);
}

TEST(ImageResize, ResamplesEveryFormat)
{
    // A 2 x 2 picture enlarged to 4 x 4 and a 4 x 4 one reduced to 2 x 2.
    // Destination pixel (i, j), j counted from the bottom, samples column
    // i / 2 and top-down row (2 - j / 2) - 1 between the four neighbours,
    // those past an edge taken from the edge. The real32 sine of -180 degrees
    // (not quite 0) moves a position on a whole pixel a hair back, so the
    // interpolation takes 0.9999999 of it and one comes off (29 for 30).
    const std::vector<int> small = {10, 20, 30, 40};
    // Traced for the third row: its position lies halfway between 10 and 30, but the hair's shift
    // makes 20 come out as 19. In the last column the position is 1.5, whose right neighbour is
    // past the edge, so the edge value stands in and 20 stays 20.
    const std::vector<int> enlarged = {
        10, 15, 20, 20, //
        10, 15, 20, 20, //
        19, 25, 29, 30, //
        29, 35, 39, 40, //
    };
    std::vector<int> large;
    for (int i = 1; i <= 16; ++i) large.push_back(10 * i);
    // The reduced picture samples columns 0 and 2 of top-down rows 1 and 3. The bottom row maps to
    // row 4 - 0 - 1 = 3 and the row above it to 4 - 2 - 1 = 1, which gives 50, 70, 130 and 150
    // before truncation.
    const std::vector<int> reduced = {49, 70, 129, 150}; // every second pixel, 50 and 130 as 49 and 129
    for (int32_t format : {IMAGE_LUMINANCE, IMAGE_ALPHA, IMAGE_RGB, IMAGE_RGBA}) {
        SCOPED_TRACE(format_name(format));
        const int bpp = image_format_bytes(format);
        // Repeats each grey value once per channel, so a single list of numbers serves all four
        // formats and every channel has to resample exactly like the grey one.
        auto spread = [bpp](const std::vector<int> &grey) {
            std::vector<int> out;
            for (int v : grey) out.insert(out.end(), size_t(bpp), v);
            return out;
        };
        image_ptr up = make_image(2, 2, format, spread(small));
        image_record *address = up.get();
        image_resize(up.get(), 4, 4);
        EXPECT_EQ(up.get(), address);
        EXPECT_EQ(up->width, 4);
        EXPECT_EQ(up->height, 4);
        EXPECT_EQ(up->format, format);
        EXPECT_EQ(image_bytes(up.get()), spread(enlarged));

        image_ptr down = make_image(4, 4, format, spread(large));
        image_resize(down.get(), 2, 2);
        EXPECT_EQ(image_bytes(down.get()), spread(reduced));
    }
}

// All neighbours hold 77, so any mix of them is 77 as well, whatever the weights. A different byte
// means that a pixel was skipped or that a read went outside the source. The ratios shrink and
// grow the 5 x 4 source, and 3 x 12 does both at once.
TEST(ImageResize, UniformPictureStaysUniform)
{
    // Every destination pixel is written, whatever the ratio.
    for (auto [w, h] : {std::pair{7, 3}, {1, 1}, {16, 9}, {3, 12}}) {
        image_ptr image = make_image(5, 4, IMAGE_RGB, std::vector<int>(60, 77));
        image_resize(image.get(), w, h);
        EXPECT_EQ(image_bytes(image.get()), std::vector<int>(size_t(w * h * 3), 77)) << w << "x" << h;
    }
}

// A 10 x 10 LUMINANCE image whose pixel at (x, y) top-down is 10 y + x.
image_ptr numbered(int32_t w, int32_t h)
{
    std::vector<int> bytes;
    // The bytes are made top row first, the order make_image takes. The factor stays 10 whatever
    // the width, so in a 6 x 4 image the bottom right pixel is 35. Sizes up to 10 x 10 reach at
    // most 99 and fit a byte.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bytes.push_back(10 * y + x);
    return make_image(w, h, IMAGE_LUMINANCE, bytes);
}

TEST(ImageCrop, ClippedRectangles)
{
    struct Case {
        int32_t x, y, w, h;
        int32_t width, height;
        std::vector<int> expected;
    };
    // The rectangle's y counts from the top. Parts outside are cut off and not filled: columns -2
    // to 2 leave columns 0 to 2, and a start of 8 with width 5 leaves 10 - 8 = 2 columns.
    const Case cases[] = {
        {-2, -2, 5, 5, 3, 3, {0, 1, 2, 10, 11, 12, 20, 21, 22}}, // top-left 3 x 3
        {3, 4, 2, 3, 2, 3, {43, 44, 53, 54, 63, 64}},
        {8, 8, 5, 5, 2, 2, {88, 89, 98, 99}}, // cut at the far edges
        {9, 0, 1, 2, 1, 2, {9, 19}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        image_ptr image = numbered(10, 10);
        image_record *address = image.get();
        // Cropping works in place and returns the record it was given.
        EXPECT_EQ(image_crop(image.get(), c.x, c.y, c.w, c.h), address);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(image->format, IMAGE_LUMINANCE);
        EXPECT_EQ(image_bytes(image.get()), c.expected);
    }
}

TEST(ImageCrop, OutsideOrEmptyRectangleLeavesTheImage)
{
    // The second rectangle ends exactly at column 0 and the fourth exactly at row 0, so both clip
    // to nothing although they touch the image. Nothing left after clipping means no crop, not an
    // empty image.
    const int32_t rects[][4] = {{10, 0, 3, 3},  {-5, 0, 5, 3}, {0, 12, 3, 3},
                                {0, -4, 10, 4}, {2, 2, 0, 5},  {2, 2, -3, 5}};
    for (const auto &r : rects) {
        image_ptr image = numbered(10, 10);
        uint8_t *block = image->pixels;
        image_crop(image.get(), r[0], r[1], r[2], r[3]);
        EXPECT_EQ(image->pixels, block);
        EXPECT_EQ(image->width, 10);
        EXPECT_EQ(image->height, 10);
    }
    // With null the return value is again the argument.
    EXPECT_EQ(image_crop(nullptr, 0, 0, 1, 1), nullptr);
}

// A border is added on both sides of an axis, so a size changes by twice the argument: with 2 and
// 1 a 4 x 4 image becomes 4 + 2 * 2 = 8 wide and 4 + 2 * 1 = 6 high. New pixels are zero, and a
// negative border cuts instead.
TEST(ImageExpandCanvas, BordersGrowAndShrink)
{
    // 4 x 4 RGB whose pixel (x, y) has every byte 10 y + x + 1.
    auto picture = [] {
        std::vector<int> bytes;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) bytes.insert(bytes.end(), 3, 10 * y + x + 1);
        return make_image(4, 4, IMAGE_RGB, bytes);
    };
    // The three bytes of a pixel are equal in this picture, so the first of each triple is enough
    // to compare.
    auto grey = [](const image_record *image) {
        std::vector<int> out = image_bytes(image), g;
        for (size_t i = 0; i < out.size(); i += 3) g.push_back(out[i]);
        return g;
    };
    {
        image_ptr image = picture();
        image_record *address = image.get();
        // The result is 0 here and also for the null image below, so it does not tell whether the
        // canvas changed.
        EXPECT_EQ(image_expand_canvas(image.get(), 2, 1), 0);
        EXPECT_EQ(image.get(), address);
        EXPECT_EQ(image->width, 8);
        EXPECT_EQ(image->height, 6);
        EXPECT_EQ(grey(image.get()), (std::vector<int>{
                                         0, 0, 0,  0,  0,  0,  0, 0, //
                                         0, 0, 1,  2,  3,  4,  0, 0, //
                                         0, 0, 11, 12, 13, 14, 0, 0, //
                                         0, 0, 21, 22, 23, 24, 0, 0, //
                                         0, 0, 31, 32, 33, 34, 0, 0, //
                                         0, 0, 0,  0,  0,  0,  0, 0, //
                                     }));
    }
    {
        image_ptr image = picture();
        image_expand_canvas(image.get(), -1, -1);
        EXPECT_EQ(image->width, 2);
        EXPECT_EQ(image->height, 2);
        // One pixel is gone on every side, leaving columns and rows 1 and 2. Pixel (1, 1) holds 10
        // + 1 + 1 = 12.
        EXPECT_EQ(grey(image.get()), (std::vector<int>{12, 13, 22, 23}));
    }
    {
        // Mixed signs: one column more on each side, one row less.
        image_ptr image = picture();
        image_expand_canvas(image.get(), 1, -1);
        EXPECT_EQ(image->width, 6);
        EXPECT_EQ(image->height, 2);
        EXPECT_EQ(grey(image.get()), (std::vector<int>{0, 11, 12, 13, 14, 0, 0, 21, 22, 23, 24, 0}));
    }
    // Both zero, or a size that would vanish: unchanged.
    for (auto [bx, by] : {std::pair{0, 0}, {-2, 0}, {0, -3}, {INT32_MAX, 0}}) {
        image_ptr image = picture();
        uint8_t *block = image->pixels;
        image_expand_canvas(image.get(), bx, by);
        EXPECT_EQ(image->pixels, block);
        EXPECT_EQ(image->width, 4);
        EXPECT_EQ(image->height, 4);
    }
    EXPECT_EQ(image_expand_canvas(nullptr, 1, 1), 0);
    // An empty image gains a zero canvas.
    image_ptr empty(image_new(0, 0, IMAGE_ALPHA, nullptr));
    image_expand_canvas(empty.get(), 1, 2);
    // The 0 x 0 image becomes 2 wide and 4 high, which is 8 bytes of ALPHA.
    EXPECT_EQ(image_bytes(empty.get()), std::vector<int>(8, 0));
}

// A start below the minimum moves up to it and the size loses the difference: x = -5 with w = 8
// becomes x = 0 with w = 3. Then a size reaching past the far edge is cut to the distance left, so
// x = 7 with w = 5 becomes 10 - 7 = 3. Sizes are not raised to zero: below 1 they mean nothing is
// left, and the callers have to test for that.
TEST(ImageClipRects, TheFourSteps)
{
    struct Case {
        int32_t x, y, w, h;
        int32_t cx, cy, cw, ch;
    };
    // Against a 10 x 8 image.
    const Case cases[] = {
        {2, 3, 4, 2, 2, 3, 4, 2},  // inside
        {-5, 1, 8, 2, 0, 1, 3, 2}, // loses five columns
        {1, -2, 3, 5, 1, 0, 3, 3},
        {7, 6, 5, 5, 7, 6, 3, 2}, // cut at the far edges
        {-3, -3, 20, 20, 0, 0, 10, 8},
        {12, 0, 3, 3, 12, 0, -2, 3}, // wholly right: width < 1
        {-9, 0, 4, 3, 0, 0, -5, 3},  // wholly left
        {0, 0, 0, 0, 0, 0, 0, 0},
        {INT32_MAX, 0, INT32_MAX, 1, INT32_MAX, 0, 10 - INT32_MAX, 1}, // no overflow
        {INT32_MIN, 0, INT32_MAX, 1, 0, 0, -1, 1},
        {INT32_MIN, 0, INT32_MIN, 1, 0, 0, INT32_MIN, 1}, // saturates
    };
    for (const Case &c : cases) {
        // The function writes through its pointers, so it works on copies and the case keeps its
        // input for the messages.
        int32_t x = c.x, y = c.y, w = c.w, h = c.h;
        image_clip_rects(&x, &y, &w, &h, 0, 0, 10, 8);
        EXPECT_EQ(x, c.cx) << c.x << "," << c.y << "," << c.w << "," << c.h;
        EXPECT_EQ(y, c.cy) << c.x << "," << c.y << "," << c.w << "," << c.h;
        EXPECT_EQ(w, c.cw) << c.x << "," << c.y << "," << c.w << "," << c.h;
        EXPECT_EQ(h, c.ch) << c.x << "," << c.y << "," << c.w << "," << c.h;
    }
}

TEST(ImageRegionClip, EachSideClipsWithoutMovingTheOther)
{
    image_ptr source = numbered(6, 4);
    image_ptr destination = numbered(5, 5);
    // The record starts without values, so its fields are read only after an ASSERT_TRUE on the
    // call.
    image_region r;
    // Source clipped: its first remaining column lands at dx.
    ASSERT_TRUE(image_region_clip(source.get(), -2, 1, 4, 2, destination.get(), 3, 1, &r));
    // Two source columns are lost, but the destination column stays 3. Had it moved along to 5, it
    // would lie outside the 5-wide destination and nothing would be left.
    EXPECT_EQ(r.sx, 0);
    EXPECT_EQ(r.dx, 3);
    EXPECT_EQ(r.w, 2);
    EXPECT_EQ(r.h, 2);
    EXPECT_EQ(r.src[0], 20); // bottom-left of the source rectangle
    // The stride leads to the next row up, so the region is walked from the bottom row to the top
    // one.
    EXPECT_EQ(r.src[r.src_stride], 10);
    // Destination clipped: the source origin stays.
    ASSERT_TRUE(image_region_clip(source.get(), 1, 0, 4, 3, destination.get(), -1, 3, &r));
    EXPECT_EQ(r.sx, 1);
    EXPECT_EQ(r.dx, 0);
    EXPECT_EQ(r.w, 3);
    EXPECT_EQ(r.h, 2);
    // Cut to two rows, the source rectangle covers rows 0 and 1, so its bottom-left pixel is (1,
    // 1) with the value 11. In the destination, rows 3 and 4 remain, and (0, 4) holds 40.
    EXPECT_EQ(r.src[0], 11);
    EXPECT_EQ(r.dst[0], 40);
    // Empty after clipping, or a missing image.
    EXPECT_FALSE(image_region_clip(source.get(), 6, 0, 2, 2, destination.get(), 0, 0, &r));
    EXPECT_FALSE(image_region_clip(source.get(), 0, 0, 2, 2, destination.get(), 5, 0, &r));
    EXPECT_FALSE(image_region_clip(nullptr, 0, 0, 2, 2, destination.get(), 0, 0, &r));
    image_ptr empty(image_new(0, 0, IMAGE_LUMINANCE, nullptr));
    EXPECT_FALSE(image_region_clip(source.get(), 0, 0, 2, 2, empty.get(), 0, 0, &r));
}

TEST(IsPowerOfTwo, Table)
{
    // Zero needs its own test, because the usual check that n & (n - 1) is 0 accepts it. The top
    // bit alone counts as a power of two only when the value is unsigned.
    const std::pair<uint32_t, bool> cases[] = {{0, false},          {1, true},           {2, true},
                                               {3, false},          {6, false},          {2048, true},
                                               {0x80000000u, true}, {0xFFFFFFFFu, false}};
    for (auto [n, expected] : cases) EXPECT_EQ(is_power_of_two(n), expected) << n;
}

} // namespace
