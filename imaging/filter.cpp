// Convolution, box and weighted blurs, and the multi-scale retinex.
#include "imaging/filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

// ---- 3 x 3 convolution ----

static inline uint8_t kernel_value(int64_t sum, int32_t divisor)
{
    // A zero divisor turns the filter into a threshold: a positive sum gives 255, anything else 0.
    if (divisor == 0) return sum > 0 ? 255 : 0;
    // The quotient is clamped and its fraction dropped: sum 1000 with divisor 9 gives 111, and a
    // sum of -20 with divisor 9 gives 0. A negative divisor flips the sign, so only negative sums
    // then give visible values.
    long double v = static_cast<long double>(sum) / divisor;
    if (v <= 0) return 0;
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v);
}

// Clips the rectangle against both images, trims it away from the source's edge rows, then runs
// the kernel over the first three bytes of each pixel. The pixel sizes may differ, since each side
// steps by its own; a fourth destination byte is left as it was.
void image_kernel(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                  image_record *destination, int32_t dx, int32_t dy, int32_t divisor, const int32_t k[9])
{
    image_region r;
    if (!k || !image_region_clip(source, x, y, w, h, destination, dx, dy, &r)) return;
    const int32_t sb = source->bytes_per_pixel, db = destination->bytes_per_pixel;
    if ((sb != 3 && sb != 4) || (db != 3 && db != 4)) return;
    // Keep the source's top and bottom image rows out of the rectangle.
    if (r.sy == 0) {
        r.sy = 1;
        r.dy += 1;
        r.h -= 1;
    }
    // The trim above moves sy up and h down by one each, so sy + h is unchanged and this test
    // still detects a rectangle that reaches the last row. A rectangle lying wholly in the edge
    // rows ends up with h below 1.
    if (r.sy + r.h == source->height) r.h -= 1;
    if (r.h < 1) return;
    // Filtering an image into itself reads from a copy, so every output
    // pixel sees the original neighbours.
    image_record *copy = nullptr;
    const image_record *from = source;
    if (source == destination) {
        copy = image_clone(source);
        if (!copy) return;
        from = copy;
    }
    const ptrdiff_t stride = ptrdiff_t(from->width) * sb;
    for (int32_t j = 0; j < r.h; ++j) { // j = 0 is the rectangle's bottom row
        const uint8_t *row = image_pixel(from, r.sx, r.sy + r.h - 1 - j);
        uint8_t *out = image_pixel(destination, r.dx, r.dy + r.h - 1 - j);
        // An offset of 0 repeats the centre row or column, so neighbours outside the rectangle are
        // never read, even where the source has pixels there. The rectangle's border is therefore
        // filtered as if its own edge pixels continued outwards.
        const ptrdiff_t down = j == 0 ? 0 : -stride;
        const ptrdiff_t up = j == r.h - 1 ? 0 : stride;
        for (int32_t i = 0; i < r.w; ++i) {
            const ptrdiff_t left = i == 0 ? 0 : -sb;
            const ptrdiff_t right = i == r.w - 1 ? 0 : sb;
            for (int c = 0; c < 3; ++c) {
                const uint8_t *q = row + ptrdiff_t(i) * sb + c;
                // k[0] to k[2] weigh the row at down, k[3] to k[5] the current row and k[6] to
                // k[8] the row at up. The products are widened to 64 bits because nine full-range
                // int32 weights times 255 would overflow 32 bits.
                int64_t sum = int64_t(k[0]) * q[down + left] + int64_t(k[1]) * q[down] +
                              int64_t(k[2]) * q[down + right] + int64_t(k[3]) * q[left] +
                              int64_t(k[4]) * q[0] + int64_t(k[5]) * q[right] + int64_t(k[6]) * q[up + left] +
                              int64_t(k[7]) * q[up] + int64_t(k[8]) * q[up + right];
                out[ptrdiff_t(i) * db + c] = kernel_value(sum, divisor);
            }
        }
    }
    image_free(copy);
}

// ---- Box blur ----

// Running mean state shared by the lines of one pass: the clamped positions
// entering and leaving the window, and the division by 2r + 1.
struct box_pass {
    int64_t radius;
    uint64_t size;        // 2r + 1
    // Borrowed from the caller, which must keep the table alive and unresized while lines are
    // processed.
    const uint8_t *table; // sum / size for sums below 256 * size, or null
    std::vector<int32_t> enter, leave;
};

// Precomputes, for a line of n samples, which sample joins and which drops out after each output.
// With n = 5 and radius 2, enter is 3, 4, 4, 4, 4 and leave is 0, 0, 0, 1, 2; the repeats stand
// for positions beyond the ends.
static void box_pass_init(box_pass *p, int32_t n, int64_t radius, const uint8_t *table)
{
    p->radius = radius;
    p->size = uint64_t(2 * radius + 1);
    p->table = table;
    p->enter.resize(size_t(n));
    p->leave.resize(size_t(n));
    for (int32_t x = 0; x < n; ++x) {
        p->enter[size_t(x)] = int32_t(std::min<int64_t>(x + radius + 1, n - 1));
        p->leave[size_t(x)] = int32_t(std::max<int64_t>(x - radius, 0));
    }
}

// One line of n samples spaced step apart: the window sum starts over the
// clamped positions -r..r and then slides.
static void box_line(const box_pass &p, const uint8_t *in, uint8_t *out, int32_t n, ptrdiff_t step)
{
    // Positions below 0 repeat sample 0 (r + 1 times with position 0 itself),
    // positions past the end repeat the last sample.
    const int64_t last = n - 1;
    const int64_t inside = std::min(p.radius, last);
    // The starting weights always add up to 2r + 1: r + 1 for sample 0, one for each further
    // sample inside, and r - last for the end sample if the window is longer than the line.
    uint64_t sum = uint64_t(p.radius + 1) * in[0];
    for (int64_t i = 1; i <= inside; ++i) sum += in[i * step];
    if (p.radius > last) sum += uint64_t(p.radius - last) * in[last * step];
    for (int32_t x = 0; x < n; ++x) {
        // The sum covers 2r + 1 bytes, so it is at most 255 * size and stays within the table. For
        // samples 10, 20, 30 and radius 1 the sums are 40, 60 and 80, giving 13, 20 and 26.
        out[x * step] = p.table ? p.table[sum] : uint8_t(sum / p.size);
        sum += in[p.enter[size_t(x)] * step];
        // The leaving sample is read after earlier outputs have been written, so in and out must
        // be different buffers.
        sum -= in[p.leave[size_t(x)] * step];
    }
}

// Blurs rows from the image into temp, then columns from temp back into the image, each channel on
// its own. The cost per sample does not depend on the radius, because each line uses a sliding
// sum.
static void box_blur(image_record *image, int32_t radius, int32_t bpp)
{
    if (!image_has_pixels(image) || image->bytes_per_pixel != bpp || radius < 1) return;
    const int32_t width = image->width, height = image->height;
    const int64_t bytes = image_byte_count(width, height, bpp);
    std::vector<uint8_t> table, temp;
    box_pass across, down;
    try {
        // Small radii replace the division by a lookup of 256 * size bytes; radius 1 needs 768
        // entries, and entry 40 holds 13. For larger radii the table stays empty and box_line
        // divides.
        if (radius <= FILTER_BOX_TABLE_MAX_RADIUS) {
            const uint64_t size = uint64_t(2 * int64_t(radius) + 1);
            table.resize(size_t(256 * size));
            for (uint64_t i = 0; i < table.size(); ++i) table[size_t(i)] = uint8_t(i / size);
        }
        temp.resize(size_t(bytes));
        box_pass_init(&across, width, radius, table.empty() ? nullptr : table.data());
        box_pass_init(&down, height, radius, table.empty() ? nullptr : table.data());
    } catch (const std::bad_alloc &) {
        // Everything is allocated before the first pixel is written, so running out of memory
        // leaves the image unchanged.
        return;
    }
    uint8_t *pixels = image->pixels;
    const ptrdiff_t row = ptrdiff_t(width) * bpp;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t c = 0; c < bpp; ++c)
            box_line(across, pixels + y * row + c, temp.data() + y * row + c, width, bpp);
    for (int32_t x = 0; x < width; ++x)
        for (int32_t c = 0; c < bpp; ++c)
            box_line(down, temp.data() + ptrdiff_t(x) * bpp + c, pixels + ptrdiff_t(x) * bpp + c, height,
                     row);
}

void image_box_blur_1(image_record *image, int32_t radius)
{
    box_blur(image, radius, 1);
}

void image_box_blur_3(image_record *image, int32_t radius)
{
    box_blur(image, radius, 3);
}

void image_box_blur_4(image_record *image, int32_t radius)
{
    box_blur(image, radius, 4);
}

// Only an unsupported format gives -1. A 0 does not prove that the image was blurred: it is also
// returned for a null image, a radius below 1, or when the blur gave up for lack of memory.
int32_t image_box_blur(image_record *image, int32_t radius)
{
    if (radius <= 0 || !image) return 0;
    switch (image->format) {
        case IMAGE_ALPHA:
        case IMAGE_LUMINANCE: image_box_blur_1(image, radius); return 0;
        case IMAGE_RGB: image_box_blur_3(image, radius); return 0;
        case IMAGE_RGBA: image_box_blur_4(image, radius); return 0;
        default: return -1;
    }
}

// Goes by the pixel size alone and ignores the format, so it also takes images that image_box_blur
// would reject.
void image_box_blur_by_depth(image_record *image, int32_t radius)
{
    if (!image || radius < 1) return;
    box_blur(image, radius, image->bytes_per_pixel);
}

// ---- Weighted blur of 1-byte images ----

// One line of n samples spaced step apart: the weighted mean of the taps
// that lie inside the line.
static void gaussian_line(const int64_t *weights, int32_t radius, const uint8_t *in, uint8_t *out, int32_t n,
                          ptrdiff_t step)
{
    for (int32_t x = 0; x < n; ++x) {
        // Tap k reads position x + k - radius, so these bounds keep that position within 0 to n -
        // 1. At x = 0 the taps start at the centre, k = radius.
        const int64_t first = std::max<int64_t>(0, int64_t(radius) - x);
        const int64_t last = std::min<int64_t>(2 * int64_t(radius), int64_t(radius) + n - 1 - x);
        int64_t sum = 0, total = 0;
        for (int64_t k = first; k <= last; ++k) {
            sum += weights[k] * in[(x + k - radius) * step];
            total += weights[k];
        }
        // Dividing by the weights actually used keeps the ends from darkening. Samples 10, 20, 30
        // with radius 2 give (4 * 10 + 1 * 20 + 0 * 30) / 5 = 12 at x = 0.
        out[x * step] = uint8_t(sum / total); // the centre tap always counts
    }
}

void image_gaussian_1(image_record *image, int32_t radius)
{
    if (!image_has_pixels(image) || image->bytes_per_pixel != 1 || radius < 1 ||
        radius > FILTER_GAUSSIAN_MAX_RADIUS)
        return;
    const int32_t width = image->width, height = image->height;
    std::vector<int64_t> weights;
    std::vector<uint8_t> temp;
    try {
        weights.resize(size_t(2 * radius + 1));
        temp.resize(size_t(int64_t(width) * height));
    } catch (const std::bad_alloc &) {
        return;
    }
    for (int32_t k = 0; k <= 2 * radius; ++k) {
        const int64_t m = std::abs(k - radius);
        // The weights fall off as a squared distance and are 0 at both ends: radius 2 gives 0, 1,
        // 4, 1, 0. Radius 1 gives 0, 1, 0, which leaves the image as it was.
        weights[size_t(k)] = (radius - m) * (radius - m);
    }
    for (int32_t y = 0; y < height; ++y)
        gaussian_line(weights.data(), radius, image->pixels + ptrdiff_t(y) * width,
                      temp.data() + ptrdiff_t(y) * width, width, 1);
    for (int32_t x = 0; x < width; ++x)
        gaussian_line(weights.data(), radius, temp.data() + x, image->pixels + x, height, width);
}

int32_t image_gaussian(image_record *image, int32_t radius)
{
    if (radius <= 0 || !image) return 0;
    // Only the two colour formats are reported as unsupported; for others the result is 0 even if
    // image_gaussian_1 declines the image.
    if (image->format == IMAGE_RGB || image->format == IMAGE_RGBA) return -1;
    image_gaussian_1(image, radius);
    return 0;
}

// ---- Recursive Gaussian and retinex ----

gauss_coefficients gauss_recursive_coefficients(double sigma)
{
    gauss_coefficients c;
    // Maps sigma to the filter parameter q with a separate fit for each range; below 0.5 q is
    // constant, so smaller sigmas all filter alike.
    if (sigma >= 2.5)
        c.q = 0.98711 * sigma - 0.9633;
    else if (sigma >= 0.5)
        c.q = 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * sigma);
    else
        c.q = 0.1147705;
    const double q = c.q, q2 = q * q, q3 = q2 * q;
    c.b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
    c.b1 = 2.44413 * q + 2.85619 * q2 + 1.26661 * q3;
    c.b2 = -(1.4281 * q2 + 1.26661 * q3);
    c.b3 = 0.422205 * q3;
    // B is chosen so that B + (b1 + b2 + b3) / b0 is 1. A line of constant value therefore passes
    // through both recursions unchanged, apart from rounding.
    c.B = 1.0 - (c.b1 + c.b2 + c.b3) / c.b0;
    return c;
}

// Runs a forward and then a backward recursion over n samples spaced stride apart, with the same
// cost for any sigma. The input is fully read before the first output is written.
void gauss_recursive_filter(int32_t n, const gauss_coefficients &c, const float *in, float *out,
                            int32_t stride)
{
    if (n <= 0) return;
    std::vector<float> w1(size_t(n) + 3), w2(size_t(n) + 3);
    // The three extra leading entries act as samples before the line, all equal to the first one,
    // so the recursion starts settled instead of rising from 0.
    w1[0] = w1[1] = w1[2] = in[0];
    for (int32_t i = 0; i < n; ++i)
        w1[size_t(i) + 3] =
            float(c.B * in[ptrdiff_t(i) * stride] +
                  (c.b1 * w1[size_t(i) + 2] + c.b2 * w1[size_t(i) + 1] + c.b3 * w1[size_t(i)]) / c.b0);
    // The backward pass likewise starts from three copies of the last forward result.
    w2[size_t(n)] = w2[size_t(n) + 1] = w2[size_t(n) + 2] = w1[size_t(n) + 2];
    // The backward recursion reads the forward result at i, not i + 3.
    for (int32_t i = n - 1; i >= 0; --i) {
        const size_t k = size_t(i);
        w2[k] = out[ptrdiff_t(i) * stride] =
            float(c.B * w1[k] + (c.b1 * w2[k + 1] + c.b2 * w2[k + 2] + c.b3 * w2[k + 3]) / c.b0);
    }
}

void retinex_scales(float *scales, int32_t count, int32_t mode, int32_t largest)
{
    if (!scales || count <= 0) return;
    const int32_t half = largest / 2;
    if (count == 1) {
        scales[0] = float(half);
        return;
    }
    if (count == 2) {
        scales[0] = float(half);
        scales[1] = float(largest);
        return;
    }
    if (mode == 1 || mode == 2) {
        // Spaces the scales evenly in the logarithm; largest must exceed 2 for the step to be
        // finite. With largest 240 and count 3, mode 1 gives about 3, 8.2 and 40.4, while mode 2
        // measures the same kind of steps down from largest, starting at 239.
        const float step = float(std::log(largest - 2.0) / count);
        for (int32_t i = 0; i < count; ++i) {
            const double e = std::exp(double(float(i) * step));
            scales[i] = mode == 1 ? float(2.0 + e) : float(largest - e);
        }
        return;
    }
    // Any other mode spaces the scales evenly from 2, without reaching largest: 240 and count 3
    // give 2, 82 and 162.
    const float step = float(largest) / float(count);
    for (int32_t i = 0; i < count; ++i) scales[i] = 2.0f + float(i) * step;
}

// Sums, for the first three channels, the log ratio of each pixel to its blurred surroundings over
// several scales, weights it by colour, and stretches the result back to bytes. The pixels keep
// their original values until the last loop, because the earlier steps still read them.
void image_auto_retinex(uint8_t *pixels, int32_t width, int32_t height, int32_t bytes_per_pixel)
{
    if (!pixels || width <= 0 || height <= 0 || bytes_per_pixel < 3) return;
    const int64_t n = int64_t(width) * height;
    const int64_t total = n * bytes_per_pixel;
    if (total > IMAGE_MAX_BYTES) return;
    std::vector<float> result, in, out;
    try {
        result.assign(size_t(total), 0.0f);
        in.resize(size_t(n));
        out.assign(size_t(n), 0.0f);
    } catch (const std::bad_alloc &) {
        return;
    }
    float scales[RETINEX_SCALE_COUNT];
    retinex_scales(scales, RETINEX_SCALE_COUNT, RETINEX_SCALE_MODE, RETINEX_LARGEST_SCALE);
    const float weight = 1.0f / float(RETINEX_SCALE_COUNT);
    const int32_t bpp = bytes_per_pixel;

    for (int32_t channel = 0; channel < 3; ++channel) {
        // The added 1 keeps black pixels away from log(0). The buffer is reloaded for each channel
        // because the scales overwrite it.
        for (int64_t i = 0; i < n; ++i) in[size_t(i)] = float(pixels[i * bpp + channel]) + 1.0f;
        for (float scale : scales) {
            const gauss_coefficients c = gauss_recursive_coefficients(scale);
            for (int32_t y = 0; y < height; ++y)
                gauss_recursive_filter(width, c, &in[size_t(y) * size_t(width)],
                                       &out[size_t(y) * size_t(width)], 1);
            // The columns of this scale, and the rows of the next one, work
            // on the row-filtered data.
            std::memcpy(in.data(), out.data(), size_t(n) * sizeof(float));
            std::fill(out.begin(), out.end(), 0.0f);
            // Columns are filtered by stepping a full row width between samples.
            for (int32_t x = 0; x < width; ++x)
                gauss_recursive_filter(height, c, &in[size_t(x)], &out[size_t(x)], width);
            for (int64_t i = 0; i < n; ++i) {
                float &r = result[size_t(i * bpp + channel)];
                r = float(r + weight * (std::log(pixels[i * bpp + channel] + 1.0) -
                                        std::log(double(out[size_t(i)]))));
            }
        }
    }

    // Colour restoration.
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t *p = pixels + i * bpp;
        // The 3 matches the 1 added to each of the three channels, so the weight below is the log
        // of the factor times the channel's share of the pixel's total. For a grey pixel that
        // share is one third.
        const double l = std::log(double(p[0]) + p[1] + p[2] + 3.0);
        for (int32_t c = 0; c < 3; ++c) {
            float &r = result[size_t(i * bpp + c)];
            r = float((std::log((p[c] + 1.0) * RETINEX_RESTORATION_FACTOR) - l) * r);
        }
    }

    // Stretch mean +- 1.2 standard deviations onto 0..255.
    double sum = 0, squares = 0;
    for (float r : result) {
        sum += r;
        squares += double(r) * r;
    }
    const float mean = float(sum / double(total));
    const float inverse = float(1.0 / double(total));
    // Variance is the mean square minus the squared mean. Rounding can push it slightly below 0,
    // which would make the square root NaN, hence the clamp.
    const float var = std::max(0.0f, float(squares * inverse - double(mean) * mean));
    const float spread = float(RETINEX_VARIANCE_FACTOR * std::sqrt(double(var)));
    const float low = mean - spread;
    float range = (mean + spread) - low;
    // With no spread there is nothing to stretch; a range of 1 avoids dividing by zero.
    if (range == 0.0f) range = 1.0f;
    for (int64_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < 3; ++c) {
            const float v = (result[size_t(i * bpp + c)] - low) / range * 255.0f;
            // The negated comparison also sends NaN to 0, which a plain v <= 0 test would let
            // through to the byte conversion. A value equal to the mean lands near 127, the middle
            // of the range.
            pixels[i * bpp + c] = !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : uint8_t(v);
        }
}
