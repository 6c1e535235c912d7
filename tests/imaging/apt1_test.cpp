/*
 * Checks an image codec from the outside and layer by layer. The helpers build seeded or patterned
 * images, encode them to byte vectors and decode them back, so that tests can compare pixels,
 * header fields and exact stream bytes. Other tests call the quantiser, colour transform,
 * prefilter, entropy coder and bit reader directly. The damage tests alter or cut good streams and
 * compare what is logged to stderr, which therefore has to be captured around the decoding call.
 * Random data comes from one shared generator that is reseeded before use, which keeps cases
 * repeatable but makes the order of seeding and drawing matter.
 */
#include "imaging/apt1.h"

#include "engine/library/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

struct image {
    int32_t format, width, height;
    bytes pixels;
};

int32_t bpp_of(int32_t format)
{
    return image_format_bytes(format);
}

// Reseeds the shared generator, so the same arguments give the same image whichever tests ran
// before. A caller that needs its own random sequence has to seed after calling this, not before.
image random_image(int32_t format, int32_t w, int32_t h, uint32_t seed)
{
    random_seed(seed);
    // The cast to size_t comes first so that the whole product is computed in size_t rather than
    // in 32 bits.
    image im{format, w, h, bytes(size_t(w) * h * bpp_of(format))};
    for (uint8_t &b : im.pixels) b = uint8_t(random_next() & 0xFF);
    return im;
}

image flat_image(int32_t format, int32_t w, int32_t h, uint8_t value)
{
    return {format, w, h, bytes(size_t(w) * h * bpp_of(format), value)};
}

// Each channel its own slope, so channels differ.
// Flat with scattered small steps: small residuals, so one-plane flags
// bytes carry symbols 1 and 2 (the values that share a code).
image sparse_image(int32_t format, int32_t w, int32_t h, uint32_t seed)
{
    image im = flat_image(format, w, h, 100);
    // About one byte in nine is redrawn as 98 to 102. A draw of 2 gives 100 + 2 - 2 and leaves the
    // byte at 100, so slightly fewer bytes really change.
    random_seed(seed);
    for (uint8_t &b : im.pixels)
        if (random_next() % 9 == 0) b = uint8_t(100 + random_next() % 5 - 2);
    return im;
}

// Per pixel in x the channels climb by 3, 6, 9 and 12, per row by 8, 6, 4 and 2. At x = 1, y = 0,
// channel 2 holds 9 + 80 = 89. Values wrap at 256, so larger images also contain sharp edges:
// channel 0 reaches 255 at x = 85 and drops to 2 at x = 86.
image gradient_image(int32_t format, int32_t w, int32_t h)
{
    int32_t n = bpp_of(format);
    image im{format, w, h, bytes(size_t(w) * h * n)};
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++)
            for (int32_t c = 0; c < n; c++)
                im.pixels[(size_t(y) * w + x) * n + c] =
                    uint8_t((x * (c + 1) * 3 + y * (4 - c) * 2 + 40 * c) % 256);
    return im;
}

// Takes ownership of the buffer: the contents are copied out and the buffer is freed, so the
// caller must not use b afterwards. b must not be null.
bytes to_bytes(byte_buffer *b)
{
    bytes out(b->data, b->data + b->length);
    buffer_free(b);
    return out;
}

// Quality is a fraction here, 1.0 being lossless, while the stream stores it as a percentage byte.
bytes encode(const image &im, float quality)
{
    return to_bytes(apt_encode(im.pixels.data(), im.format, im.width, im.height, quality));
}

// Result of one decode. When ok is false the pixels are empty, and the other fields should not be
// relied on.
struct decoded {
    bool ok = false;
    image im{};
    float quality = -1;
    apt_stream_info info{};
};

// Wraps the bytes in a temporary buffer, decodes them and copies the pixels out. A null result
// from the decoder is the failure signal and leaves ok false.
decoded decode(const bytes &stream)
{
    byte_buffer *b = buffer_from_bytes(stream.data(), int32_t(stream.size()));
    decoded d;
    uint8_t *px = apt_decode_with_info(b, &d.im.format, &d.im.width, &d.im.height, &d.quality, &d.info);
    // The stream buffer can go before the pixels are read, because the decoder returns them in a
    // separate block that is released with free below.
    buffer_free(b);
    if (!px) return d;
    d.ok = true;
    d.im.pixels.assign(px, px + size_t(d.im.width) * d.im.height * bpp_of(d.im.format));
    free(px);
    return d;
}

bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Builds the 18 bytes that start a stream: magic at 0, format at 4, the constant 8 at 8, quality
// at 9, height at 10 and width at 14. Height precedes width, the reverse of the encoder's
// arguments. The damage tests patch bytes at these offsets.
bytes file_header(uint32_t format, uint8_t quality, uint32_t height, uint32_t width)
{
    bytes h = {'A', 'P', 'T', '1'};
    for (bytes part : {be32(format), bytes{8, quality}, be32(height), be32(width)})
        h.insert(h.end(), part.begin(), part.end());
    return h;
}

// Packs a string of '0' / '1' most significant bit first, zero-padded.
bytes pack_bits(const std::string &bits)
{
    // Rounds up to whole bytes: 9 bits need (9 + 7) / 8 = 2. The ninth bit, index 8, then lands in
    // the top bit of the second byte.
    bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Ends the capture begun by CaptureStderr and returns its text. Googletest allows one stderr
// capture at a time, so each start needs this call before the next one.
std::string capture_end()
{
    return testing::internal::GetCapturedStderr();
}

const int32_t all_formats[] = {IMAGE_ALPHA, IMAGE_LUMINANCE, IMAGE_RGB, IMAGE_RGBA};

// ---- Round trips ----

TEST(Apt1RoundTrip, FullQualityIsLossless)
{
    struct size {
        int32_t w, h;
    };
    // Covers a single pixel, sides just below and above 64, narrow strips, and 128 x 64, which is
    // the plane size that even a 1 x 1 image is padded to.
    const size sizes[] = {{1, 1}, {63, 65}, {130, 7}, {128, 64}, {200, 3}};
    for (int32_t format : all_formats)
        for (size s : sizes) {
            const image cases[] = {random_image(format, s.w, s.h, 11), flat_image(format, s.w, s.h, 0),
                                   flat_image(format, s.w, s.h, 77), gradient_image(format, s.w, s.h),
                                   sparse_image(format, s.w, s.h, 12)};
            for (const image &im : cases) {
                decoded d = decode(encode(im, 1.0f));
                ASSERT_TRUE(d.ok) << format << " " << s.w << "x" << s.h;
                EXPECT_EQ(d.im.format, format);
                EXPECT_EQ(d.im.width, s.w);
                EXPECT_EQ(d.im.height, s.h);
                EXPECT_FLOAT_EQ(d.quality, 1.0f);
                EXPECT_TRUE(d.im.pixels == im.pixels) << format << " " << s.w << "x" << s.h;
            }
        }
}

// Largest error a lossy pass allows per coded plane: the prefilter moves a
// pixel by at most its threshold, the quantiser by at most the largest step
// less one (its dead zone).
int32_t plane_bound(int32_t quality, int32_t plane)
{
    // Quality 50 gives t = 40 and a largest step of 25, so the bound is 40 + 24 = 64 for plane 0
    // and 80 + 24 = 104 for the others. At 99, t is -9 and is clamped to 0, the steps are 1, and
    // the bound becomes 0.
    uint8_t steps[12];
    apt_quant_steps(quality, steps);
    int32_t t = quality < 10 ? 80 : 90 - quality;
    return std::max(0, plane == 0 ? t : 2 * t) + steps[11] - 1;
}

// Colour error bound through the inverse transform (transpose, times two).
double colour_bound(int32_t quality, const int32_t m[9], int32_t channel)
{
    // The starting 1.0 leaves room for rounding the final sum, and the 0.5 added per plane for
    // rounding in the forward transform. With the fallback matrix at quality 99, channel 0 gets 1
    // + 2 * (0.577 + 0.707 + 0.408) * 0.5, about 2.7, although quantisation itself loses nothing
    // there.
    double bound = 1.0;
    for (int32_t k = 0; k < 3; k++)
        bound += 2.0 * std::abs(m[3 * k + channel]) / 32768.0 * (plane_bound(quality, k) + 0.5);
    return bound;
}

TEST(Apt1RoundTrip, LossyErrorsStayWithinTheBounds)
{
    for (int32_t format : all_formats)
        for (int32_t quality : {0, 5, 30, 50, 80, 95, 99}) {
            const image cases[] = {random_image(format, 70, 66, 5), gradient_image(format, 150, 40)};
            for (const image &im : cases) {
                decoded d = decode(encode(im, float(quality) / 100));
                ASSERT_TRUE(d.ok);
                ASSERT_EQ(d.im.pixels.size(), im.pixels.size());
                int32_t n = bpp_of(format);
                for (int32_t c = 0; c < n; c++) {
                    // The first three channels of colour images pass through the transform, so
                    // errors of all three planes mix in each. Alpha and one-channel images are
                    // coded as a plane of their own and take the plain bound for plane 0.
                    double bound = n >= 3 && c < 3 ? colour_bound(quality, d.info.pass[0].matrix, c)
                                                   : plane_bound(quality, 0);
                    int32_t worst = 0;
                    for (size_t i = size_t(c); i < im.pixels.size(); i += size_t(n))
                        worst = std::max(worst, std::abs(d.im.pixels[i] - im.pixels[i]));
                    EXPECT_LE(worst, bound)
                        << "format " << format << " quality " << quality << " channel " << c;
                    if (n == 1 && quality == 99) {
                        EXPECT_EQ(worst, 0);
                    }
                }
            }
        }
}

TEST(Apt1RoundTrip, SmoothImagesDecodeClose)
{
    for (int32_t format : all_formats) {
        int32_t n = bpp_of(format);
        // The ramp is kept from wrapping: its largest value, in channel 3 at x = y = 95, is (380 +
        // 190) / 3 + 60 = 250. A wrap would add hard edges, and the limit on the mean error is
        // meant for smooth content.
        image im{format, 96, 96, bytes(size_t(96 * 96 * n))};
        for (int32_t y = 0; y < 96; y++)
            for (int32_t x = 0; x < 96; x++)
                for (int32_t c = 0; c < n; c++)
                    im.pixels[size_t((y * 96 + x) * n + c)] = uint8_t((x * (c + 1) + 2 * y) / 3 + 20 * c);
        for (float quality : {0.8f, 0.5f}) {
            bytes stream = encode(im, quality);
            decoded d = decode(stream);
            ASSERT_TRUE(d.ok);
            double total = 0;
            for (size_t i = 0; i < im.pixels.size(); i++) total += std::abs(d.im.pixels[i] - im.pixels[i]);
            EXPECT_LT(total / double(im.pixels.size()), 3.0) << format << " " << quality;
        }
    }
}

// ---- Stream format ----

TEST(Apt1Stream, TinyImageIsCodedExactly)
{
    image im = flat_image(IMAGE_LUMINANCE, 1, 1, 7);
    bytes stream = encode(im, 1.0f);

    // File header, then the pass header: one plane, binary (min = max = 7),
    // steps 1, range 7..7, low 0, high 1.
    bytes expected = file_header(0x1909, 100, 1, 1);
    // With one plane the pass header takes 2 + 12 + 2 + 2 = 18 bytes: planes and mode, twelve
    // steps, one minimum and maximum, then low and high. No matrix is stored in this mode.
    bytes pass = {1, APT_MODE_BINARY1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7, 7, 0, 1};
    expected.insert(expected.end(), pass.begin(), pass.end());

    // The padded 128 x 64 plane is all 0. Coder headers: triple bit, then
    // the model; "0 0000" is a raw model of width 0.
    const std::string empty = "0"
                              "0"
                              "0000";
    // One 0x30 flags byte: raw model, w = 6, then the byte itself.
    const std::string one_flag = "0"
                                 "0"
                                 "0110";
    // Several 0x30: explicit code of one symbol (L = 0), listed in 6 bits.
    const std::string many_flags = "0"
                                   "1"
                                   "0000"
                                   "0"
                                   "0110"
                                   "110000";
    // Each level writes the headers of its eight coders first, four for centre pairs and four for
    // edge pairs, and its symbols after them. By bit count, one flags byte is cheaper raw (6 + 6
    // bits against 17), but two are cheaper with the explicit code (17 against 6 + 12), which is
    // why the single centre pair and the two edge pairs differ.
    std::string bits = empty; // coarse grid: two zero symbols
    // Level 6: one centre pair (coder 3) and two edge pairs (coder 7), all
    // below bits set; the centre flags byte is the only coded symbol.
    bits += repeat(empty, 3) + one_flag + repeat(empty, 3) + many_flags + "110000";
    // Level 5: four centre pairs, eight edge pairs, codes of no bits.
    bits += repeat(empty, 3) + many_flags + repeat(empty, 3) + many_flags;
    // Level 4: sixteen centre pairs with flags 0 (raw width 0) and nothing
    // below them; levels 3 to 1 are not visited.
    bits += repeat(empty, 8 * 4);
    // The parts add up to 6 + 65 + 70 + 192 = 333 bits. The last term is eight empty headers for
    // each of levels 4 to 1, since unvisited levels still write theirs. Packing pads this to 42
    // bytes, so the whole stream is 18 + 18 + 42 = 78 bytes.
    bytes body = pack_bits(bits);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(stream, expected);

    decoded d = decode(stream);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.im.pixels, bytes{7});
}

TEST(Apt1Stream, ModeDecision)
{
    image two_values = random_image(IMAGE_LUMINANCE, 50, 40, 3);
    // Only two distinct values remain, and neither is 0 or 255, so the binary mode has to carry
    // the real pair in the header. That is checked through range_min and range_max below.
    for (uint8_t &b : two_values.pixels) b = b < 128 ? 20 : 220;
    image grey = random_image(IMAGE_LUMINANCE, 50, 40, 4);
    image colour = random_image(IMAGE_RGB, 50, 40, 5);
    image colour_binary = colour;
    for (uint8_t &b : colour_binary.pixels) b = b & 0x80 ? 255 : 0;
    image rgba = random_image(IMAGE_RGBA, 50, 40, 6);
    // Touches the alpha bytes alone, at indices 3, 7, 11 and so on. The colours stay random, so
    // the two passes of one stream must choose their modes independently.
    for (size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = rgba.pixels[i] & 1 ? 255 : 0;

    // One encoding and the mode expected for each of its passes, in stream order. RGBA has two
    // entries, colour first and alpha second. The images are held by pointer and have to outlive
    // the table.
    struct expectation {
        const image *im;
        float quality;
        std::vector<int32_t> modes;
    };
    const expectation cases[] = {
        {&grey, 1.0f, {APT_MODE_PLAIN}},
        {&grey, 0.5f, {APT_MODE_PLAIN}},
        {&two_values, 1.0f, {APT_MODE_BINARY1}},
        {&two_values, 0.9f, {APT_MODE_PLAIN}},
        {&colour, 1.0f, {APT_MODE_THREE}},
        {&colour, 0.7f, {APT_MODE_TRANSFORM}},
        {&colour_binary, 1.0f, {APT_MODE_BINARY3}},
        {&rgba, 1.0f, {APT_MODE_THREE, APT_MODE_BINARY1}},
        {&rgba, 0.6f, {APT_MODE_TRANSFORM, APT_MODE_PLAIN}},
    };
    for (const expectation &e : cases) {
        bytes stream = encode(*e.im, e.quality);
        decoded d = decode(stream);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.info.passes, int32_t(e.modes.size()));
        for (int32_t i = 0; i < d.info.passes; i++) {
            const apt_pass_info &p = d.info.pass[i];
            EXPECT_EQ(p.mode, e.modes[size_t(i)]) << "quality " << e.quality << " pass " << i;
            bool binary = p.mode == APT_MODE_BINARY1 || p.mode == APT_MODE_BINARY3;
            // Binary planes are coded as 0 and 1 whatever the pixel values were, so low and high
            // are fixed.
            if (binary) {
                EXPECT_EQ(p.low, 0);
                EXPECT_EQ(p.high, 1);
            }
        }
        // The first pass header follows the file header directly.
        EXPECT_EQ(stream[18], d.info.pass[0].planes);
        EXPECT_EQ(stream[19], d.info.pass[0].mode);
    }

    decoded binary = decode(encode(two_values, 1.0f));
    EXPECT_EQ(binary.info.pass[0].range_min[0], 20);
    EXPECT_EQ(binary.info.pass[0].range_max[0], 220);

    // The transform matrix rows are unit vectors scaled by 32768.
    decoded transformed = decode(encode(colour, 0.7f));
    for (int32_t k = 0; k < 3; k++) {
        double norm = 0;
        for (int32_t j = 0; j < 3; j++)
            norm += std::pow(transformed.info.pass[0].matrix[3 * k + j] / 32768.0, 2);
        EXPECT_NEAR(norm, 1.0, 0.001);
    }
}

TEST(Apt1Stream, UncodableInputGivesTheFileHeaderAlone)
{
    // Sixteen by sixteen pixels at four bytes each, enough for every non-null case below, so a
    // rejection comes from the arguments and not from a short buffer.
    bytes px(16 * 16 * 4, 9);
    struct input {
        const uint8_t *pixels;
        int32_t format, width, height;
        float quality;
        uint8_t quality_byte;
    };
    // Width comes before height in these rows. The quality byte is still the percentage when it
    // fits, as 1.5 gives 150. A value of 300, a negative one and NaN all become 255.
    const input cases[] = {
        {px.data(), 0x1234, 16, 16, 1.0f, 100},    {px.data(), IMAGE_RGB, 16, 16, 1.5f, 150},
        {px.data(), IMAGE_RGB, 16, 16, 3.0f, 255}, {px.data(), IMAGE_RGB, 16, 16, -0.5f, 255},
        {px.data(), IMAGE_RGB, 16, 16, NAN, 255},  {nullptr, IMAGE_RGB, 16, 16, 1.0f, 100},
        {px.data(), IMAGE_RGB, 0, 16, 1.0f, 100},
    };
    for (const input &c : cases) {
        bytes stream = to_bytes(apt_encode(c.pixels, c.format, c.width, c.height, c.quality));
        EXPECT_EQ(stream,
                  file_header(uint32_t(c.format), c.quality_byte, uint32_t(c.height), uint32_t(c.width)));
        // Such a stream has no pass to decode.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode(stream).ok);
        capture_end();
    }
    // Truncation of the percentage: 0.57 codes as 57 in single precision.
    EXPECT_EQ(to_bytes(apt_encode(px.data(), IMAGE_RGB, 4, 4, 0.57f))[9], 57);
}

// ---- Quantisation and prediction ----

TEST(Apt1Quant, StepsFollowTheQuality)
{
    struct row {
        int32_t quality;
        uint8_t steps[12];
    };
    const row rows[] = {
        {0, {10, 12, 15, 19, 23, 28, 35, 43, 54, 67, 84, 105}},
        {50, {3, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 25}},
        {80, {3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 10}},
        {95, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
        {99, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {100, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const row &r : rows) {
        uint8_t steps[12];
        apt_quant_steps(r.quality, steps);
        EXPECT_EQ(0, memcmp(steps, r.steps, 12)) << r.quality;
    }
    // Pairs of a step and its threshold, with a second argument of 255 that is too high to cap any
    // of them. The check after the loop repeats step 105 with a cap of 30 and gets 30 instead of
    // 42.
    const int32_t thresholds[][2] = {{1, 1},   {2, 9},   {3, 11},  {6, 16},
                                     {10, 20}, {25, 32}, {50, 35}, {105, 42}};
    for (auto t : thresholds) EXPECT_EQ(apt_threshold(t[0], 255), t[1]) << t[0];
    EXPECT_EQ(apt_threshold(105, 30), 30);
}

TEST(Apt1Quant, TablesHaveADeadZoneAndMidBinReconstruction)
{
    apt_quant t;
    // Step 4 over a range of 200: 200 / 4 + 1 = 51 bins.
    apt_quant_build(&t, 4, 200);
    EXPECT_EQ(t.nbins, 51);
    // q is indexed by residual plus 255, so that -255 maps to 0. A residual of 3 falls in the dead
    // zone and is lost entirely, an error of step less one, which is the quantiser share that
    // plane_bound allows for.
    EXPECT_EQ(t.q[255 + 3], 0);
    EXPECT_EQ(t.q[255 - 3], 0);
    EXPECT_EQ(t.q[255 + 9], 2);
    EXPECT_EQ(t.q[255 - 9], -2);
    // r is indexed by bin number plus 256. Bin 2 covers residuals 8 to 11 and is rebuilt as 9, its
    // middle rounded down, so a residual of 9 survives exactly while 11 comes back 2 too small.
    EXPECT_EQ(t.r[256 + 2], 9);
    EXPECT_EQ(t.r[256 - 2], -9);
    EXPECT_EQ(t.r[256], 0);
    EXPECT_EQ(t.e[0], 50);
    EXPECT_EQ(t.e[199], 0);
    EXPECT_EQ(t.threshold, 13);
}

TEST(Apt1Quant, FlatNeighbourhoodsPickPredictorFive)
{
    // Index 40 is the middle of the range 0 to 80 and stands for the flat case. Both ends of that
    // range give 0.
    EXPECT_EQ(apt_predictor_table[40], 5);
    EXPECT_EQ(apt_predictor_table[0], 0);
    EXPECT_EQ(apt_predictor_table[22], 14);
    EXPECT_EQ(apt_predictor_table[80], 0);
}

// ---- Colour transform ----

struct plane_fixture {
    // The work area points into the pixels vector below. Nothing may make that vector reallocate,
    // and a copied fixture would still point at the original's pixels. Tests therefore write
    // elements in place or assign the same number of bytes.
    std::unique_ptr<apt_work> w = std::make_unique<apt_work>();
    bytes pixels;
    plane_fixture(int32_t width, int32_t height)
    {
        w->width = w->pw = width;
        w->height = w->ph = height;
        w->bpp = 3;
        w->planes = 3;
        pixels.assign(size_t(width) * height * 3, 0);
        w->pixels = pixels.data();
        // The planes are interleaved: plane p starts at byte p and advances by 3.
        for (int32_t p = 0; p < 3; p++) w->plane[p] = {pixels.data() + p, 3};
    }
};

TEST(Apt1Transform, ForwardSaturatesInsteadOfWrapping)
{
    // Rows (2, 2, -1) / 3, (2, -1, 2) / 3, (-1, 2, 2) / 3: the first row's
    // offset is 31, and pure blue drives it to -11.
    plane_fixture f(1, 1);
    const int32_t m[9] = {21845, 21845, -10922, 21845, -10922, 21845, -10922, 21845, 21845};
    memcpy(f.w->matrix, m, sizeof m);
    int64_t offsets[3];
    apt_pca_offsets(m, offsets);
    EXPECT_EQ(offsets[0], 31);
    f.pixels = {0, 0, 255};
    // The transform reads the matrix from the work area and overwrites the pixels. Blue
    // contributes -255 / 3 = -85, halved to -42.5, and adding 31 gives about -11. Kept as a plain
    // byte that would wrap to 245, hence the check for 0.
    apt_pca_forward(f.w.get());
    EXPECT_EQ(f.pixels[0], 0);
}

TEST(Apt1Transform, MatrixIsOrthonormalOrTheFallback)
{
    // Grey (identical channels: no closed form), correlated colours inside
    // the byte range, and colours whose unbalanced rows would saturate.
    plane_fixture grey(32, 32), colour(32, 32), saturated(32, 32);
    random_seed(21);
    // All three images have the same size, so one index serves them all. In the colour image red
    // spans 60 to 187, green 70 to 196 and blue 138 to 180, so no byte wraps. The saturated image
    // uses the full range of red, and its blue falls as red rises.
    for (size_t i = 0; i < grey.pixels.size(); i += 3) {
        uint8_t g = uint8_t(random_next());
        grey.pixels[i] = grey.pixels[i + 1] = grey.pixels[i + 2] = g;
        int32_t r = random_next() & 0xFF;
        colour.pixels[i] = uint8_t(60 + r / 2);
        colour.pixels[i + 1] = uint8_t(colour.pixels[i] / 2 + (random_next() & 63) + 40);
        colour.pixels[i + 2] = uint8_t(200 - colour.pixels[i] / 3);
        saturated.pixels[i] = uint8_t(r);
        saturated.pixels[i + 1] = uint8_t(r / 2 + (random_next() & 63));
        saturated.pixels[i + 2] = uint8_t(255 - r / 3);
    }
    // Divided by 32768, the rows are about (0.577, 0.577, 0.577), (0.707, 0, -0.707) and (0.408,
    // -0.816, 0.408): the grey axis and two directions at right angles to it. They are valid for
    // any image, which makes them usable when no matrix can be derived.
    const int32_t fallback[9] = {18918, 18918, 18918, 23170, 0, -23170, 13377, -26754, 13377};
    int32_t m[9];
    apt_pca_matrix(grey.w.get(), m);
    EXPECT_EQ(0, memcmp(m, fallback, sizeof m));
    apt_pca_matrix(saturated.w.get(), m);
    EXPECT_EQ(0, memcmp(m, fallback, sizeof m));

    apt_pca_matrix(colour.w.get(), m);
    EXPECT_NE(0, memcmp(m, fallback, sizeof m));
    for (int32_t i = 0; i < 3; i++) {
        for (int32_t j = 0; j < 3; j++) {
            double dot = 0;
            for (int32_t k = 0; k < 3; k++) dot += double(m[3 * i + k]) * m[3 * j + k] / (32768.0 * 32768.0);
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 0.001);
        }
        // A principal direction is equally valid with its sign flipped. Requiring a non-negative
        // row sum settles the choice, so that brighter pixels do not map to smaller values.
        EXPECT_GE(m[3 * i] + m[3 * i + 1] + m[3 * i + 2], 0);
    }
    // The first row is the direction of largest variance: red here.
    EXPECT_GT(std::abs(m[0]), std::abs(m[2]));
}

TEST(Apt1Transform, PrefilterSmoothsOnlyBelowTheThreshold)
{
    plane_fixture f(5, 5);
    // Plane 0 is every third byte, hence the factor 3. The checked positions have equal row and
    // column, so they do not depend on the argument order of apt_at.
    for (int32_t i = 0; i < 25; i++) f.pixels[size_t(i) * 3] = 100;
    f.pixels[size_t(2 * 5 + 2) * 3] = 110; // a small bump in the middle
    f.pixels[size_t(1 * 5 + 1) * 3] = 180; // a large one, next to it
    apt_work *w = f.w.get();
    apt_prefilter(w, 0, 5); // the bump's window spreads 80: kept
    EXPECT_EQ(apt_at(w, 0, 2, 2), 110);
    // Works on what the first call left behind. Had that call already smoothed the bump, this one
    // would prove nothing, so the check between the two is needed.
    apt_prefilter(w, 0, 100); // trimmed to the middle values: flattened
    EXPECT_EQ(apt_at(w, 0, 2, 2), 100);
    EXPECT_EQ(apt_at(w, 0, 1, 1), 100);
    EXPECT_EQ(apt_at(w, 0, 0, 0), 100); // border kept
}

// ---- Entropy coder ----

struct coded {
    std::string bits;
    bytes data;
};

// Reverses pack_bits for the first n bits, leaving the padding of the last byte out of
// comparisons. data must hold at least n bits.
std::string to_bit_string(const bytes &data, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += (data[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

// Runs one coder stage: collect, header, emit.
bytes code_sequence(apt_coder *c, const std::vector<int32_t> &symbols, int32_t *bit_count)
{
    byte_buffer *out = buffer_new();
    apt_bit_writer w;
    apt_bits_start_write(&w, out);
    // Clears what an earlier sequence left, so tests can reuse one coder. The coder belongs to the
    // caller, who can inspect the chosen mode, code lengths and triples after the call.
    apt_coder_reset(c);
    for (int32_t s : symbols) apt_coder_collect(c, s);
    apt_coder_write_header(c, &w);
    // Emission must repeat exactly the symbols that were collected, in the same order, because the
    // header already describes a model built from them.
    for (int32_t s : symbols) apt_coder_emit(c, &w, s);
    *bit_count = (out->length * 8) + w.count;
    // Flushing pads the last byte. The bit count is taken before it, as whole bytes written plus
    // bits still pending, so that it excludes the padding.
    apt_bits_flush(&w);
    return to_bytes(out);
}

std::vector<int32_t> decode_sequence(const bytes &data, size_t n)
{
    byte_buffer *in = buffer_from_bytes(data.data(), int32_t(data.size()));
    apt_bit_reader r;
    apt_bits_start_read(&r, in, in->data);
    testing::internal::CaptureStderr(); // the last code may be peeked past the end
    auto c = std::make_unique<apt_coder>();
    apt_coder_read_header(c.get(), &r);
    std::vector<int32_t> out;
    // The coded data holds no symbol count, so the caller supplies n. This also drops the filler
    // symbols that complete a last triple.
    for (size_t i = 0; i < n; i++) out.push_back(apt_coder_decode(c.get(), &r));
    const uint8_t *end = apt_bits_finish(&r);
    capture_end();
    // The reader must stop exactly at the end of the data. Stopping anywhere else would make
    // whatever follows this section in a stream start at the wrong byte.
    EXPECT_EQ(end, in->data + in->length);
    buffer_free(in);
    return out;
}

TEST(Apt1Entropy, ExplicitCodeBitsAreExact)
{
    // Five symbols of equal frequency above 3: an explicit code, lengths
    // 2, 2, 3, 3, 2 (16, 17, 18, 19, 20), listed by length then value.
    std::vector<int32_t> symbols;
    for (int32_t i = 0; i < 20; i++)
        for (int32_t s = 16; s <= 20; s++) symbols.push_back(s);
    auto c = std::make_unique<apt_coder>();
    int32_t n;
    bytes data = code_sequence(c.get(), symbols, &n);
    EXPECT_FALSE(c->triple);
    EXPECT_EQ(c->literal.mode, 1);
    // Lengths 2, 2, 2, 3, 3 fill the code space exactly, as 3/4 + 2/8 = 1. Codes are handed out in
    // listed order, so 20 gets 10 before 18 and 19 get 110 and 111. The header is 60 bits and each
    // round of five symbols 12, in all 60 + 20 * 12 = 300 bits, against 506 for raw five-bit
    // symbols.
    std::string header = "0" // no triple mode
                         "1"
                         "0011"
                         "0"
                         "0101" // code, L 3, explicit, w 5
                         "00000000"
                         "00000011"
                         "00000010" // codes of length 1, 2, 3
                         "10000"
                         "10001"
                         "10100"
                         "10010"
                         "10011"; // 16 17 20 18 19
    std::string expected = header + repeat("00"
                                           "01"
                                           "110"
                                           "111"
                                           "10",
                                           20);
    ASSERT_EQ(n, int32_t(expected.size()));
    EXPECT_EQ(to_bit_string(data, expected.size()), expected);
    EXPECT_EQ(decode_sequence(data, symbols.size()), symbols);
}

TEST(Apt1Entropy, TripleModeBitsAreExact)
{
    // vA 5 (16 times), vB 7: triples 555 555 | 7 5 9 | 555 555 555 | 7 (+ 5 5)
    // give the codes 27 (a run of two), 15, 28 (a run of three), 17.
    std::vector<int32_t> symbols = {5, 5, 5, 5, 5, 5, 7, 5, 9, 5, 5, 5, 5, 5, 5, 5, 5, 5, 7};
    auto c = std::make_unique<apt_coder>();
    int32_t n;
    bytes data = code_sequence(c.get(), symbols, &n);
    EXPECT_TRUE(c->triple);
    // A triple is a base-three number with vA as 2, vB as 1 and other values as 0. So 7 5 9 is 9 +
    // 6 + 0 = 15, and 7 5 5 is 9 + 6 + 2 = 17. A lone all-vA triple is 26, and a run of n of them
    // is 25 + n, giving 27 and 28 here.
    EXPECT_EQ(c->triples, (std::vector<uint8_t>{27, 15, 28, 17}));
    // The header takes 27 bits. A value that is neither vA nor vB follows its triple's code at
    // once, as 1001 for the 9 comes right after 01111. The total is 27 + 5 + 5 + 4 + 5 + 5 = 51
    // bits.
    std::string expected = "1"
                           "00000101"
                           "00000111" // triple mode, vA, vB
                           "0"
                           "0100" // literal: raw, w 4 (only 9)
                           "0"
                           "0101" // triple codes: raw, w 5
                           "11011"
                           "01111"
                           "1001"
                           "11100"
                           "10001";
    ASSERT_EQ(n, int32_t(expected.size()));
    EXPECT_EQ(to_bit_string(data, expected.size()), expected);
    EXPECT_EQ(decode_sequence(data, symbols.size()), symbols);
}

TEST(Apt1Entropy, TripleRunsAndModeLimits)
{
    auto c = std::make_unique<apt_coder>();
    int32_t n;
    // 39 all-vA triples: a run of 38 is code 63, the 39th starts anew.
    std::vector<int32_t> runs(39 * 3, 4);
    runs.insert(runs.end(), {6, 6, 6});
    bytes data = code_sequence(c.get(), runs, &n);
    EXPECT_TRUE(c->triple);
    // 25 + 38 = 63 is the largest code that fits in six bits, so a longer run has to be split. The
    // triple of 6s is all vB, or 9 + 3 + 1 = 13.
    EXPECT_EQ(c->triples, (std::vector<uint8_t>{63, 26, 13}));
    EXPECT_EQ(decode_sequence(data, runs.size()), runs);

    // One value repeated, nothing else: no triple mode, a code of no bits.
    std::vector<int32_t> same(40, 9);
    code_sequence(c.get(), same, &n);
    EXPECT_FALSE(c->triple);
    EXPECT_EQ(c->literal.length, 0);
    // All zeros: a raw model of width 0, no bits per symbol.
    std::vector<int32_t> zeros(500, 0);
    code_sequence(c.get(), zeros, &n);
    EXPECT_EQ(c->literal.mode, 0);
    EXPECT_EQ(c->literal.width, 0);
    EXPECT_EQ(n, 1 + 1 + 4);
    // Two dominant values but too few of them.
    std::vector<int32_t> few = {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 3};
    code_sequence(c.get(), few, &n);
    EXPECT_FALSE(c->triple);
}

TEST(Apt1Entropy, RandomSequencesRoundTrip)
{
    auto c = std::make_unique<apt_coder>();
    // Seeded once for all shapes and trials, so adding or removing a draw anywhere in the loop
    // changes every later sequence. The coder is reused as well, which also tests that its reset
    // is complete.
    random_seed(99);
    // Uniform bytes, skewed small values (implicit codes), sparse values
    // with long zero stretches (triple mode), and long codes that need the
    // length limit.
    for (int32_t shape = 0; shape < 4; shape++)
        for (int32_t trial = 0; trial < 5; trial++) {
            std::vector<int32_t> symbols;
            int32_t count = 1 + random_next() % 3000;
            int32_t fib[2] = {1, 1};
            for (int32_t i = 0; i < count; i++) {
                int32_t r = random_next();
                switch (shape) {
                    case 0: symbols.push_back(r & 0xFF); break;
                    case 1: symbols.push_back(std::min(r % 16, r % 23)); break;
                    // One draw in ten gives a value from 1 to 200. Of the rest, one in seven gives
                    // 3 and the others 0, so 0 and 3 dominate.
                    case 2: symbols.push_back(r % 10 == 0 ? 1 + r % 200 : r % 7 == 0 ? 3 : 0); break;
                    default: break;
                }
            }
            if (shape == 3) {
                // Fibonacci frequencies make a code deeper than 12 bits.
                symbols.clear();
                // Twenty symbols occur 1, 1, 2, 3, 5 and so on up to 6765 times, 17710 in all. An
                // unlimited prefix code would go 19 levels deep for these counts. Shape 3 ignores
                // the random draws, so its five trials use the same sequence.
                for (int32_t s = 0; s < 20; s++) {
                    for (int32_t k = 0; k < fib[0]; k++) symbols.push_back(s * 7);
                    int32_t next = fib[0] + fib[1];
                    fib[0] = fib[1];
                    fib[1] = next;
                }
                std::reverse(symbols.begin(), symbols.end());
            }
            int32_t n;
            bytes data = code_sequence(c.get(), symbols, &n);
            ASSERT_EQ(decode_sequence(data, symbols.size()), symbols) << "shape " << shape;
            if (shape == 3) {
                EXPECT_LE(c->literal.length, 12);
            }
        }
}

TEST(Apt1Entropy, ReaderGivesBackUnreadBytesAndPadsPastTheEnd)
{
    bytes data = {0xA5, 0x0F, 0xF0, 0x33};
    byte_buffer *in = buffer_from_bytes(data.data(), int32_t(data.size()));
    apt_bit_reader r;
    apt_bits_start_read(&r, in, in->data);
    EXPECT_EQ(apt_bits_get(&r, 3), 0x5u);     // 101
    EXPECT_EQ(apt_bits_peek(&r, 12), 0x287u); // 0 0101 | 0000 111: fetches a second byte
    // Peeking loads bytes without consuming bits. Three bits are used at this point, but two bytes
    // have been fetched, and this gap is what apt_bits_finish has to undo.
    EXPECT_EQ(r.offset, 2);
    apt_bits_skip(&r, 2);
    // 5 bits used: the rest of byte 0 is dropped, byte 1 is given back.
    EXPECT_EQ(apt_bits_finish(&r), in->data + 1);

    apt_bits_start_read(&r, in, in->data + 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(apt_bits_get(&r, 8), 0x33u);
    // Reading past the end yields zero bits and one log line instead of an error. The made-up
    // bytes still count towards the position, so the finish below reports 3 + 1 + 1 = 5.
    EXPECT_EQ(apt_bits_get(&r, 16), 0u); // the terminator, then a made-up byte
    EXPECT_EQ(capture_end(), "info: Ignoring exception\n");
    EXPECT_EQ(apt_bits_finish(&r), in->data + 5);
    buffer_free(in);
}

// ---- Damaged streams ----

TEST(Apt1Decode, WrongMagicIsRefusedQuietly)
{
    bytes good = encode(random_image(IMAGE_RGB, 20, 20, 1), 1.0f);
    bytes bad = good;
    // Changes the last byte of the magic. Data of another kind is not treated as an error, so the
    // refusal logs nothing, unlike the damaged headers in the next test.
    bad[3] = '2';
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode(bad).ok);
    // A whole stream decodes without reading past its end.
    EXPECT_TRUE(decode(good).ok);
    EXPECT_EQ(capture_end(), "");
}

TEST(Apt1Decode, BadHeadersAreRefusedWithTheirMessage)
{
    // Quality 0.5 on RGB selects the transform mode, so the pass header holds a matrix. The
    // offsets below rely on that: planes at 18, mode at 19, matrix from 20 to 55 and the first
    // step at 56.
    bytes good = encode(random_image(IMAGE_RGB, 20, 20, 1), 0.5f);
    struct damage {
        size_t at;
        std::vector<uint8_t> value;
        const char *log;
    };
    // The second height, 0x80000000, is negative as a signed number. The size 65536 x 65536 has
    // two positive sides, but their product of 2^32 does not fit in 32 bits. The matrix entry is
    // 0x00010000, or 65536.
    const damage cases[] = {
        {4, {0, 0, 0x19, 0x05}, "An exception occurred Unknown pixel format\n"},
        {10, {0, 0, 0, 0}, "An exception occurred Image size out of range\n"},
        {10, {0x80, 0, 0, 0}, "An exception occurred Image size out of range\n"},
        {10, {0, 1, 0, 0, 0, 1, 0, 0}, "An exception occurred Image size out of range\n"},
        {18, {1}, "An exception occurred Bad pass header\n"},          // planes
        {19, {3}, "An exception occurred Bad pass header\n"},          // binary mode with three planes
        {19, {9}, "An exception occurred Bad pass header\n"},          // no such mode
        {20, {0, 1, 0, 0}, "An exception occurred Bad pass header\n"}, // matrix entry past 32768
        {56, {0}, "An exception occurred Bad pass header\n"},          // a zero step
    };
    for (const damage &d : cases) {
        bytes bad = good;
        std::copy(d.value.begin(), d.value.end(), bad.begin() + long(d.at));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode(bad).ok) << d.at;
        EXPECT_EQ(capture_end(), d.log) << d.at;
    }
}

TEST(Apt1Decode, TruncatedHeadersAreRefused)
{
    bytes good = encode(random_image(IMAGE_RGBA, 9, 9, 2), 0.5f);
    // Every cut inside the file header or the first pass header (18 + 2 +
    // 36 + 12 + 6 + 2 bytes). A byte field just past the data reads the
    // buffer's terminator as 0, so a pass header cut there may also fail
    // its checks; only the last byte, high, passes as 0.
    for (size_t n = 0; n < 75; n++) {
        bytes cut(good.begin(), good.begin() + long(n));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode(cut).ok) << n;
        std::string log = capture_end();
        if (n < 18) {
            EXPECT_EQ(log, "An exception occurred Read past EOF\n") << n;
        } else {
            EXPECT_TRUE(log == "An exception occurred Read past EOF\n" ||
                        log == "An exception occurred Bad pass header\n")
                << n;
        }
    }
    testing::internal::CaptureStderr();
    // A null stream is reported in the same way as one that ends too early.
    EXPECT_FALSE(apt_decode(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(capture_end(), "An exception occurred Read past EOF\n");
}

TEST(Apt1Decode, TruncatedBodiesDecodeFromZeroBits)
{
    image im = gradient_image(IMAGE_LUMINANCE, 100, 90);
    bytes good = encode(im, 1.0f);
    // Headers take 36 bytes for this one-plane image, so keeping 40 leaves four bytes of body.
    // Either cut still gives a full-size image, and the log has a single line however many bytes
    // are lacking.
    for (size_t keep : {good.size() / 2, size_t(40)}) {
        bytes cut(good.begin(), good.begin() + long(keep));
        testing::internal::CaptureStderr();
        decoded d = decode(cut);
        std::string log = capture_end();
        ASSERT_TRUE(d.ok) << keep;
        EXPECT_EQ(d.im.width, 100);
        EXPECT_EQ(log, "info: Ignoring exception\n") << keep;
    }
    // An RGBA stream cut inside its first pass loses the alpha pass header.
    bytes rgba = encode(random_image(IMAGE_RGBA, 30, 30, 8), 1.0f);
    // The alpha pass follows the coded colour data, so its header lies beyond this cut.
    // Coefficient bits may be padded with zeros, but a header may not, and the whole decode fails.
    bytes cut(rgba.begin(), rgba.begin() + long(rgba.size() / 3));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode(cut).ok);
    EXPECT_EQ(capture_end(), "An exception occurred Read past EOF\n");
}

TEST(Apt1Decode, CorruptedBodiesNeverCrash)
{
    for (int32_t format : all_formats) {
        bytes good = encode(random_image(format, 70, 20, 4), format == IMAGE_RGB ? 0.6f : 1.0f);
        // Must follow random_image, which reseeds the generator. Seeding by format gives each
        // format its own repeatable damage.
        random_seed(uint32_t(format));
        for (int32_t trial = 0; trial < 30; trial++) {
            bytes bad = good;
            for (int32_t k = 0; k < 1 + trial % 4; k++) {
                // Damage starts after the 18-byte file header, so the image size stays known and
                // can be checked when decoding succeeds. XOR with 1 to 255 is non-zero, so each
                // hit changes its byte.
                size_t at = 18 + size_t(random_next()) % (bad.size() - 18);
                bad[at] ^= uint8_t(1 + random_next() % 255);
            }
            testing::internal::CaptureStderr();
            decoded d = decode(bad);
            capture_end();
            // Either outcome is accepted, because altered data may still form a valid stream. The
            // test requires that decoding returns and that any image it yields has the full size.
            if (d.ok) {
                EXPECT_EQ(d.im.pixels.size(), size_t(70 * 20 * bpp_of(format)));
            }
        }
    }
}

// ---- Drivers ----

TEST(Apt1Image, RecordsRoundTrip)
{
    image im = random_image(IMAGE_RGBA, 33, 17, 12);
    image_record *record = image_new(33, 17, IMAGE_RGBA, nullptr);
    memcpy(record->pixels, im.pixels.data(), im.pixels.size());
    // The record stays with the caller. The stream and the decoded record are new objects, and
    // each of the three is released separately below.
    byte_buffer *stream = apt_encode_image(record, 1.0f);
    float quality = 0;
    image_record *back = apt_decode_image(stream, &quality);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 33);
    EXPECT_EQ(back->height, 17);
    EXPECT_EQ(back->format, IMAGE_RGBA);
    EXPECT_FLOAT_EQ(quality, 1.0f);
    EXPECT_EQ(0, memcmp(back->pixels, record->pixels, im.pixels.size()));
    image_free(back);
    image_free(record);
    buffer_free(stream);
    EXPECT_EQ(apt_encode_image(nullptr, 1.0f), nullptr);
}

TEST(Apt1Image, CallsFromSeveralThreadsAgree)
{
    image im = random_image(IMAGE_RGB, 80, 70, 13);
    // Computed before any thread starts, as the reference for the parallel results.
    bytes expected = encode(im, 0.7f);
    // Sized up front so that each thread writes its own element and the vector is not reallocated
    // while threads run.
    std::vector<bytes> results(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while threads run.
    // Decoding runs alongside encoding so that state shared between calls would be exercised in
    // both directions. Results are compared only after every thread has been joined.
    for (size_t i = 0; i < results.size(); i++)
        threads.emplace_back([&, i] {
            bytes stream = to_bytes(apt_encode(im.pixels.data(), im.format, im.width, im.height, 0.7f));
            byte_buffer *b = buffer_from_bytes(stream.data(), int32_t(stream.size()));
            int32_t f, w, h;
            float q;
            free(apt_decode(b, &f, &w, &h, &q));
            buffer_free(b);
            results[i] = stream;
        });
    for (std::thread &t : threads) t.join();
    for (const bytes &r : results) EXPECT_EQ(r, expected);
}

} // namespace
