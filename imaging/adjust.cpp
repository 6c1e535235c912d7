// Tone and colour adjustments: table lookups and the adjustments built on
// them, inversion, black and white, hue/saturation/lightness, the histogram
// chart and the colour search.
#include "imaging/adjust.h"

#include "engine/library/color.h"
#include "imaging/colour.h"

#include <cmath>
#include <cstring>

namespace
{

// f(source pixel, destination pixel) over a region whose source and
// destination are both RGB or RGBA; with copy_alpha an RGBA destination
// takes the source alpha of an RGBA source.
template <class F>
void for_colour_pair(const image_region &r, int32_t sb, int32_t db, bool copy_alpha, F f)
{
    // The byte counts become template arguments here, outside the pixel loop. A pair with a 1-byte
    // side matches no branch, so nothing is written.
    if (sb == 3 && db == 3)
        image_region_for_each<3, 3>(r, f);
    else if (sb == 3 && db == 4)
        image_region_for_each<3, 4>(r, f);
    else if (sb == 4 && db == 3)
        image_region_for_each<4, 3>(r, f);
    else if (sb == 4 && db == 4 && copy_alpha)
        image_region_for_each<4, 4>(r, [&f](const uint8_t *s, uint8_t *d) {
            // The alpha copy follows f, so f must confine itself to d[0..2].
            f(s, d);
            d[3] = s[3];
        });
    else if (sb == 4 && db == 4)
        image_region_for_each<4, 4>(r, f);
}

// Clips the region; false when it is empty or the source is not RGB or RGBA
// (or the destination is 1-byte).
bool colour_region(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                   image_record *destination, int32_t dx, int32_t dy, image_region *r)
{
    // The next line reads through both image pointers, so it may run only after the clip has
    // succeeded.
    if (!image_region_clip(source, x, y, w, h, destination, dx, dy, r)) return false;
    return source->bytes_per_pixel != 1 && destination->bytes_per_pixel != 1;
}

// A real clamped to 0..255 and truncated; NaN gives 0.
inline uint8_t clamp_byte(long double v)
{
    // Written as a negated test because NaN fails every comparison; v <= 0 would let it through to
    // the cast, which is undefined for values a byte cannot hold.
    if (!(v > 0)) return 0;
    return v >= 255 ? 255 : uint8_t(v);
}

// exp((v + 255) / 255 - 1): the exponent in double, so that 0 gives exactly 1.
inline long double tone_exp(int32_t v)
{
    // Turns a setting into a growth factor: 0 gives 1, 255 gives e (about 2.718) and -255 gives
    // about 0.368. Callers that subtract 1 rely on the exact 1, so that a setting of 0 adds
    // nothing.
    return expl((long double) ((v + 255.0) * 0.00392156862745098 - 1.0));
}

// Histograms of a rectangle of an RGB or RGBA image: luminance into hist[0],
// or with per_channel R, G and B into hist[0..2]. Returns the pixel count, 0
// when the clipped rectangle is empty or the format is not a colour one.
int64_t rect_histograms(const image_record *image, int32_t x, int32_t y, int32_t w, int32_t h,
                        bool per_channel, int64_t hist[3][256])
{
    // Cleared before the early returns, so the bins are defined even when the result is 0. The
    // size is spelled out because hist is a pointer here, and sizeof hist would measure the
    // pointer.
    memset(hist, 0, sizeof(int64_t) * 3 * 256);
    // The clip rewrites x, y, w and h, so the loop and the returned count both use the clipped
    // rectangle.
    if (!image_rect_clip(image, &x, &y, &w, &h)) return 0;
    const int32_t bpp = image->bytes_per_pixel;
    if (bpp != 3 && bpp != 4) return 0;
    for (int32_t j = 0; j < h; ++j) {
        const uint8_t *p = image_pixel(image, x, y + j);
        for (int32_t i = 0; i < w; ++i, p += bpp) {
            if (per_channel) {
                ++hist[0][p[0]];
                ++hist[1][p[1]];
                ++hist[2][p[2]];
            } else {
                ++hist[0][rgb_luminance(p[0], p[1], p[2])];
            }
        }
    }
    // Widened before multiplying, so a large area does not overflow 32 bits. The count equals the
    // sum of each filled histogram, which histogram_bounds relies on.
    return int64_t(w) * h;
}

// The first bins at which the running sum reaches 1 % and 99 % of n.
void histogram_bounds(const int64_t *hist, int64_t n, int32_t *low, int32_t *high)
{
    // For n > 0 and bins that sum to n, both bounds are found and low <= high. With n = 200, low
    // is the first bin where the sum reaches 2 and high where it reaches 198. With n = 50 the
    // limits are 0.5 and 49.5, which pick the first and last occupied bins.
    int64_t sum = 0;
    *low = *high = -1;
    for (int32_t i = 0; i < 256; ++i) {
        sum += hist[i];
        // -1 marks a bound not yet found; without that test each later bin would overwrite it.
        if (*low < 0 && double(sum) >= double(n) * 0.01) *low = i;
        if (*high < 0 && double(sum) >= double(n) * 0.99) *high = i;
    }
}

// The stretch of low..high over 0..256; equal bounds send values below them
// to 0, above to 255 and the bound itself to 0.
void stretch_table(int32_t low, int32_t high, uint8_t *table)
{
    // With low = 50 and high = 200, i = 125 gives 75 / 150 * 256 = 128 and i = 199 gives 254. The
    // bound 200 gives 256, which clamp_byte brings to 255, and values under 50 turn negative and
    // become 0.
    for (int32_t i = 0; i < 256; ++i) {
        // A channel holding a single value, say 90, arrives with both bounds at 90, where the
        // formula below would divide by zero.
        if (low == high)
            table[i] = i > low ? 255 : 0;
        else
            table[i] = clamp_byte((long double) (i - low) / (high - low) * 256);
    }
}

} // namespace

void image_apply_lut(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy, const uint8_t *table)
{
    image_region r;
    if (!table || !image_region_clip(source, x, y, w, h, destination, dx, dy, &r)) return;
    const int32_t sb = source->bytes_per_pixel, db = destination->bytes_per_pixel;
    // The format matters only for a 4-byte destination: there an ALPHA source changes the
    // transparency and leaves the colour alone, while luminance does the reverse. Into 1 or 3
    // bytes both are written alike.
    if (sb == 1) {
        if (db == 1)
            image_region_for_each<1, 1>(r, [table](const uint8_t *s, uint8_t *d) { d[0] = table[s[0]]; });
        else if (db == 3)
            image_region_for_each<1, 3>(
                r, [table](const uint8_t *s, uint8_t *d) { d[0] = d[1] = d[2] = table[s[0]]; });
        else if (source->format == IMAGE_ALPHA)
            image_region_for_each<1, 4>(r, [table](const uint8_t *s, uint8_t *d) { d[3] = table[s[0]]; });
        else
            image_region_for_each<1, 4>(
                r, [table](const uint8_t *s, uint8_t *d) { d[0] = d[1] = d[2] = table[s[0]]; });
        return;
    }
    // A colour source with a 1-byte destination passes the clip but finds no branch in
    // for_colour_pair, so it leaves the destination unchanged.
    for_colour_pair(r, sb, db, true, [table](const uint8_t *s, uint8_t *d) {
        d[0] = table[s[0]];
        d[1] = table[s[1]];
        d[2] = table[s[2]];
    });
}

void image_apply_rgb_luts(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                          image_record *destination, int32_t dx, int32_t dy, const uint8_t *red,
                          const uint8_t *green, const uint8_t *blue)
{
    image_region r;
    if (!red || !green || !blue || !colour_region(source, x, y, w, h, destination, dx, dy, &r)) return;
    // The true makes the source alpha travel along, as in image_apply_lut; image_invert and
    // image_black_white pass false.
    for_colour_pair(r, source->bytes_per_pixel, destination->bytes_per_pixel, true,
                    [red, green, blue](const uint8_t *s, uint8_t *d) {
                        d[0] = red[s[0]];
                        d[1] = green[s[1]];
                        d[2] = blue[s[2]];
                    });
}

void image_posterise(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy, int32_t levels)
{
    // With levels = 4 the step is 63.75: i = 100 gives trunc(1.57) = 1 step, stored as 63. The
    // table then holds 0, 63, 127 and 191, and 255 for i = 255 alone.
    double step = levels > 0 ? 255.0 / levels : 127.0;
    // Levels 1 and 2 (steps 255 and 127.5) both end up at 127 and give the values 0, 127 and 254.
    if (step > 127) step = 127;
    uint8_t table[256];
    for (int32_t i = 0; i < 256; ++i) table[i] = uint8_t(step * std::trunc(i / step));
    image_apply_lut(source, x, y, w, h, destination, dx, dy, table);
}

vec3 image_curve_point(const vec3 *p0, const vec3 *p1, const vec3 *p2, const vec3 *p3, float t)
{
    // One component of the curve. At t = 0 only q0 remains; at t = 1 the sum a + b + c + q0 comes
    // back to q3, apart from rounding.
    auto one = [t](float q0, float q1, float q2, float q3) {
        const float c = 3 * (q1 - q0);
        const float b = 3 * (q2 - q1) - c;
        const float a = q3 - q0 - c - b;
        return a * t * t * t + b * t * t + c * t + q0;
    };
    return {one(p0->x, p1->x, p2->x, p3->x), one(p0->y, p1->y, p2->y, p3->y),
            one(p0->z, p1->z, p2->z, p3->z)};
}

void image_brightness_contrast(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                               image_record *destination, int32_t dx, int32_t dy, int32_t brightness,
                               int32_t contrast, int32_t darkening, int32_t shadow, int32_t highlight)
{
    // The tone curves: shadows lift the dark end, highlights the bright end.
    static const vec3 shadow_curve[4] = {{0, 0, 0}, {0, 75, 0}, {175, 0, 0}, {255, 0, 0}};
    // Only the y parts reach the table. The shadow curve's y works out as 225 t (1 - t)^2, with
    // its peak of about 33 at t = 1/3; the highlight curve mirrors it with its peak at t = 2/3.
    // Both return to 0 at the ends, so these two settings leave black and white where they are.
    static const vec3 highlight_curve[4] = {{0, 0, 0}, {128, 0, 0}, {255, 75, 0}, {255, 0, 0}};
    const long double e_contrast = tone_exp(contrast);
    // Subtracting 1 gives a and b the sign of their setting, and 0 when the setting is 0.
    const long double a = tone_exp(brightness) - 1;
    const long double b = tone_exp(darkening) - 1;
    uint8_t table[256];
    for (int32_t i = 0; i < 256; ++i) {
        // The distance from the bright end. Weighting by n moves dark values most, weighting by i
        // moves bright values most and leaves 0 alone.
        const int32_t n = 256 - i;
        // Spreads the values about 127, which stays put. Contrast 100 gives a factor of about
        // 1.48, so 200 becomes 73 * 1.48 + 127, about 235.
        long double r = contrast != 0 ? (i - 127) * e_contrast + 127 : (long double) i;
        r += brightness >= 0 ? a * n * 0.5L : a * i;
        // A positive darkening takes most from the dark end: at 50, b is about 0.217 and i = 100
        // loses 156 * 0.217, giving 66. When negative, b is negative too, so the subtraction
        // brightens in proportion to i.
        r -= darkening > 0 ? b * n : b * i;
        const float t = float(i) * 0.003921569f;
        if (shadow != 0) {
            const vec3 p =
                image_curve_point(&shadow_curve[0], &shadow_curve[1], &shadow_curve[2], &shadow_curve[3], t);
            // The setting is a percentage of the curve's height: shadow 100 lifts i = 85 (t about
            // 1/3) by 33 to 118, and a negative setting lowers it.
            r += p.y * (shadow * 0.01L);
        }
        if (highlight != 0) {
            const vec3 p = image_curve_point(&highlight_curve[0], &highlight_curve[1], &highlight_curve[2],
                                             &highlight_curve[3], t);
            r += p.y * (highlight * 0.01L);
        }
        // Clamped once, after all terms, so a value pushed past 255 by one setting can still be
        // brought back by another.
        table[i] = clamp_byte(r);
    }
    image_apply_lut(source, x, y, w, h, destination, dx, dy, table);
}

void image_temperature(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                       image_record *destination, int32_t dx, int32_t dy, int32_t t)
{
    const long double k = tone_exp(t);
    uint8_t red[256], green[256], blue[256];
    for (int32_t i = 0; i < 256; ++i) {
        // Scales the distance from 255, so full red stays fixed, while the blue line scales from
        // 0. With t = 100, K is about 1.48: red 200 becomes 255 - 1.48 * 55 = 173 and blue 100
        // becomes 148.
        red[i] = clamp_byte(255 - k * (255 - i));
        // An identity table is needed because image_apply_rgb_luts does nothing when any of its
        // tables is null.
        green[i] = uint8_t(i);
        blue[i] = clamp_byte(i * k);
    }
    image_apply_rgb_luts(source, x, y, w, h, destination, dx, dy, red, green, blue);
}

void image_tint(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                image_record *destination, int32_t dx, int32_t dy, int32_t amount, uint32_t colour)
{
    const float g = float(amount) * 0.001953125f;
    const uint8_t channel[3] = {color_red(colour), color_green(colour), color_blue(colour)};
    uint8_t tables[3][256];
    for (int32_t c = 0; c < 3; ++c) {
        // Blends between no change (g = 0) and a full multiply by the colour (g = 1). Amount 256
        // gives g = 0.5; a colour channel of 51 is 0.2 of full, so k = 0.6 and a value of 201
        // becomes 120.
        const float k = 1 - g + g * channel[c] * 0.003921569f;
        for (int32_t i = 0; i < 256; ++i) tables[c][i] = uint8_t(image_trunc(i * k));
    }
    image_apply_rgb_luts(source, x, y, w, h, destination, dx, dy, tables[0], tables[1], tables[2]);
}

void image_hsl(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
               image_record *destination, int32_t dx, int32_t dy, int32_t hue, int32_t saturation,
               int32_t lightness)
{
    color_matrix m;
    // The matrix starts as the identity and the three settings are gathered in it before the
    // pixels are touched. Keep the order of the calls, since matrix operations in general do not
    // commute.
    color_matrix_identity(&m);
    color_matrix_offset(&m, float(lightness) * 0.5f);
    color_matrix_saturation(&m, float(saturation) * 0.01f);
    color_matrix_hue_rotate(&m, float(hue) * 0.5f);
    image_apply_color_matrix(source, x, y, w, h, destination, dx, dy, &m);
}

void image_auto_color(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                      image_record *destination, int32_t dx, int32_t dy)
{
    int64_t hist[3][256];
    // The histogram is complete before the first write, so source and destination may be the same
    // image. The count is also 0 for 1-byte sources, which ends the call.
    const int64_t n = rect_histograms(source, x, y, w, h, false, hist);
    if (n == 0) return;
    int32_t low, high;
    histogram_bounds(hist[0], n, &low, &high);
    // A flat area has both bounds in one bin. Stretching it would send that value to 0, so the
    // picture is left as it is.
    if (low >= high) return;
    uint8_t table[256];
    stretch_table(low, high, table);
    image_apply_lut(source, x, y, w, h, destination, dx, dy, table);
}

void image_auto_contrast(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                         image_record *destination, int32_t dx, int32_t dy)
{
    int64_t hist[3][256];
    const int64_t n = rect_histograms(source, x, y, w, h, true, hist);
    if (n == 0) return;
    uint8_t tables[3][256];
    for (int32_t c = 0; c < 3; ++c) {
        int32_t low, high;
        // The same n serves all three channels, since each pixel adds one to each histogram.
        histogram_bounds(hist[c], n, &low, &high);
        // Equal bounds are not skipped here, unlike in image_auto_color: a channel that is 90
        // throughout gets the value 0. The separate tables can also shift the balance between the
        // channels.
        stretch_table(low, high, tables[c]);
    }
    image_apply_rgb_luts(source, x, y, w, h, destination, dx, dy, tables[0], tables[1], tables[2]);
}

void image_invert(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                  image_record *destination, int32_t dx, int32_t dy)
{
    image_region r;
    if (!colour_region(source, x, y, w, h, destination, dx, dy, &r)) return;
    for_colour_pair(r, source->bytes_per_pixel, destination->bytes_per_pixel, false,
                    [](const uint8_t *s, uint8_t *d) {
                        // The result stays within 0..255, and inverting twice gives the original
                        // value back.
                        d[0] = uint8_t(255 - s[0]);
                        d[1] = uint8_t(255 - s[1]);
                        d[2] = uint8_t(255 - s[2]);
                    });
}

void image_black_white(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                       image_record *destination, int32_t dx, int32_t dy)
{
    image_region r;
    if (!colour_region(source, x, y, w, h, destination, dx, dy, &r)) return;
    // Dividing before adding keeps the sum within 255 but drops each remainder: 255 in all three
    // gives 255, 100 gives 99 and 2 gives 0.
    for_colour_pair(
        r, source->bytes_per_pixel, destination->bytes_per_pixel, false,
        [](const uint8_t *s, uint8_t *d) { d[0] = d[1] = d[2] = uint8_t(s[0] / 3 + s[1] / 3 + s[2] / 3); });
}

void image_histogram(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy)
{
    constexpr int32_t columns = 255, rows = 127;
    if (!image_has_pixels(destination)) return;
    const int32_t db = destination->bytes_per_pixel;
    // The chart is written without clipping, so this test is what keeps it inside the destination.
    // The sums are in 64 bits because dx or dy near the 32-bit limit would overflow.
    if (db == 1 || dx < 0 || dy < 0 || int64_t(destination->width) < int64_t(dx) + columns ||
        int64_t(destination->height) < int64_t(dy) + rows)
        return;
    int64_t hist[3][256];
    const int64_t n = rect_histograms(source, x, y, w, h, true, hist);
    // n is the divisor below, so an empty count has to stop here.
    if (n == 0) return;
    // Smoothed and scaled to 1024 per pixel; in increasing order each bin
    // reads neighbours not yet replaced. Bins 254 and 255 keep their counts.
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t i = 0; i < 254; ++i)
            hist[c][i] = (hist[c][i] + 2 * hist[c][i + 1] + hist[c][i + 2]) * 1024 / n;
    // Values spread evenly over the bins give 4 * 1024 / 256 = 16 rows per column. Taller columns
    // are cut off at the top, as r ends at 126.
    for (int32_t r = 0; r < rows; ++r) {
        // r counts upwards from the base of the chart while image rows count downwards, so r = 0
        // lands on row dy + 126.
        uint8_t *row = image_pixel(destination, dx, dy + rows - 1 - r);
        for (int32_t c = 0; c < columns; ++c)
            for (int32_t ch = 0; ch < 3; ++ch) {
                // Each channel draws into its own byte, so overlapping columns mix their colours.
                // Where a column falls short of its left neighbour, the neighbour's byte is set
                // back to 0: heights 20 then 5 darken rows 5 to 19 of the first. Other bytes keep
                // what the destination held, alpha included.
                if (hist[ch][c] > r)
                    row[c * db + ch] = 255;
                else if (c >= 1 && hist[ch][c - 1] > r)
                    row[(c - 1) * db + ch] = 0;
            }
    }
}

bool image_find_color(const image_record *image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour,
                      int32_t *found_x, int32_t *found_y)
{
    if (!image_rect_clip(image, &x, &y, &w, &h)) return false;
    const int32_t bpp = image->bytes_per_pixel;
    if (bpp != 3 && bpp != 4) return false;
    const uint8_t red = color_red(colour), green = color_green(colour), blue = color_blue(colour);
    for (int32_t j = 0; j < h; ++j) {
        // With y = 10 and h = 5 the rows run from 14 up to 10. Among several matches the lowest
        // row wins, and within it the leftmost pixel.
        const int32_t row = y + h - 1 - j;
        const uint8_t *p = image_pixel(image, x, row);
        for (int32_t i = 0; i < w; ++i, p += bpp)
            if (p[0] == red && p[1] == green && p[2] == blue) {
                // Either pointer may be null when the caller does not need that coordinate.
                if (found_x) *found_x = x + i;
                if (found_y) *found_y = row;
                return true;
            }
    }
    return false;
}
