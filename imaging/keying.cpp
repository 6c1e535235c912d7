// Blue-screen and chroma keys, and red-eye reduction.
#include "imaging/keying.h"

#include "imaging/colour.h"

#include <cmath>

static constexpr double KEY_CHANNEL_SCALE = 0.00392156862745098; // 1 / 255

static bool key_image(const image_record *image)
{
    return image_has_pixels(image) && image->format == IMAGE_RGBA;
}

static int64_t pixel_count(const image_record *image)
{
    return int64_t(image->width) * image->height;
}

static void pixel_hsv(const uint8_t *p, double *h, double *s, double *v)
{
    rgb_to_hsv(p[0] * KEY_CHANNEL_SCALE, p[1] * KEY_CHANNEL_SCALE, p[2] * KEY_CHANNEL_SCALE, h, s, v);
}

// v clamped to 0..255 and truncated; NaN gives 0.
static uint8_t clamp_byte(double v)
{
    if (!(v > 0)) return 0;
    return v >= 255 ? 255 : uint8_t(v);
}

void image_blue_key(image_record *image, float hue_centre, float hue_tolerance, float offset,
                    float saturation_weight, float value_weight)
{
    if (!key_image(image)) return;
    uint8_t *p = image->pixels;
    for (int64_t i = pixel_count(image); i > 0; --i, p += 4) {
        double h, s, v;
        pixel_hsv(p, &h, &s, &v);
        if (std::fabs(h - hue_centre) < hue_tolerance) {
            const uint8_t alpha = clamp_byte((offset - (value_weight * v + saturation_weight * s)) * 256);
            const uint8_t grey = alpha ? rgb_luminance(p[0], p[1], p[2]) : 0;
            p[0] = p[1] = p[2] = grey;
            p[3] = alpha;
        } else {
            p[3] = 255;
        }
    }
}

void image_chroma_key(image_record *image, float hue_low, float hue_high, float value_low, float value_high)
{
    if (!key_image(image)) return;
    uint8_t *p = image->pixels;
    for (int64_t i = pixel_count(image); i > 0; --i, p += 4) {
        double h, s, v;
        pixel_hsv(p, &h, &s, &v);
        if (hue_low < h && h < hue_high && v <= value_high) {
            // An empty value range (low equal to high) makes 0 / 0, which
            // truncates to 0.
            p[3] = v < value_low
                       ? 0
                       : uint8_t(image_trunc((v - value_low) / (double(value_high) - value_low) * 255));
        } else {
            p[3] = 255;
        }
    }
}

void image_blue_key_fast(image_record *image, int32_t low, int32_t high)
{
    if (!key_image(image)) return;
    uint8_t table[512];
    for (int32_t i = 0; i < 512; ++i) {
        if (i < low)
            table[i] = 255;
        else if (i <= high)
            table[i] = uint8_t(image_trunc(double(int64_t(high) - i) / double(int64_t(high) - low) * 255));
        else
            table[i] = 0;
    }
    uint8_t *p = image->pixels;
    for (int64_t i = pixel_count(image); i > 0; --i, p += 4)
        p[3] = (p[2] <= p[0] || p[2] <= p[1]) ? 255 : table[2 * p[2] - p[1] - p[0]];
}

// ---- Red-eye reduction ----

// Calls f(gx, gy) for the positions of the square ring of half-size e around
// the point: the point itself for e = 0, else the ring's 8e border positions,
// row by row.
template <class F>
static void red_eye_ring(int32_t e, F f)
{
    if (e == 0) {
        f(0, 0);
        return;
    }
    for (int32_t gy = -e; gy <= e; ++gy) {
        if (gy == -e || gy == e) {
            for (int32_t gx = -e; gx <= e; ++gx) f(gx, gy);
        } else {
            f(-e, gy);
            f(e, gy);
        }
    }
}

// The pixel at (column, Y) with memory row height - Y, or null when the
// position is not inside (0 < column < width, 0 < Y < height).
static uint8_t *red_eye_pixel(image_record *image, int64_t column, int64_t y)
{
    if (column <= 0 || column >= image->width || y <= 0 || y >= image->height) return nullptr;
    return image->pixels + ((image->height - y) * image->width + column) * image->bytes_per_pixel;
}

int32_t image_red_eye(image_record *image, int32_t x, int32_t y)
{
    if (!image_has_pixels(image) || (image->format != IMAGE_RGB && image->format != IMAGE_RGBA)) return 0;
    if (x < 0 || x > image->width || y < 0 || y > image->height) return 0;

    int32_t radius = 0;
    for (int32_t e = 0; e * 8 <= 792; ++e) {
        double sum = 0;
        red_eye_ring(e, [&](int32_t gx, int32_t gy) {
            if (const uint8_t *p = red_eye_pixel(image, int64_t(x) + gx, int64_t(y) + gy))
                sum += p[1] / (p[0] + 1.0);
        });
        if (sum / (8 * e + 1) > 0.5) {
            radius = e;
            break;
        }
    }

    for (int32_t i = 0; i <= radius; ++i) {
        red_eye_ring(i, [&](int32_t gx, int32_t gy) {
            uint8_t *p = red_eye_pixel(image, int64_t(x) + gx, int64_t(y) + gy);
            if (!p) return;
            double u = p[1] / (p[0] + 1.0);
            // With radius 0 the distance is 0 / 0 and never counts.
            if (radius > 0) {
                const double r = std::sqrt(double(gx) * gx + double(gy) * gy) / radius;
                if (r > 1) u = u + r - 0.6;
            }
            if (u < 1) p[0] = uint8_t((p[2] * 0.3 + p[0] * 0.05 + p[1] * 0.6) * (1 - u) + p[0] * u);
        });
    }
    return radius + 1;
}
