// Colour matrices, luminance and the HSV / HSL conversions.
#include "imaging/colour.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

// Builds 4 x 4 colour matrices, runs them over image pixels, and converts single colours to
// luminance, HSV and HSL. Each builder puts its few entries into a fresh identity and multiplies
// that on after the caller's matrix, so the caller's matrix must be initialised first and the
// order of builder calls changes the result. A finished matrix is applied to a clipped region
// pixel by pixel. The HSV and HSL conversions work on channels scaled to 0..1, the matrix and
// luminance code for images on bytes.
void color_matrix_identity(color_matrix *m)
{
    memset(m->m, 0, sizeof m->m);
    m->m[0] = m->m[5] = m->m[10] = m->m[15] = 1.0f;
}

void color_matrix_multiply(const color_matrix *b, const color_matrix *a, color_matrix *result)
{
    // The product is gathered in a local because the builders pass m as both a and result; writing
    // in place would overwrite entries still to be read.
    color_matrix t;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a->m[4 * i + k] * b->m[4 * k + j];
            t.m[4 * i + j] = sum;
        }
    *result = t;
}

// m followed by the identity with the listed entries replaced.
static void color_matrix_then_entries(color_matrix *m, std::initializer_list<std::pair<int, float>> entries)
{
    color_matrix b;
    color_matrix_identity(&b);
    for (auto [index, value] : entries) b.m[index] = value;
    color_matrix_multiply(&b, m, m);
}

// Bytes are not scaled before the matrix is applied, so t counts in byte steps there: 20 raises
// each channel by 20.
void color_matrix_offset(color_matrix *m, float t)
{
    color_matrix_then_entries(m, {{12, t}, {13, t}, {14, t}});
}

void color_matrix_saturation(color_matrix *m, float s)
{
    // Each output column sums to (1 - s) + s = 1, so greys stay put. With s = 0.5, red contributes
    // 0.6543 to red and 0.1543 to green and blue.
    const float wr = (1 - s) * COLOR_LUM_RED, wg = (1 - s) * COLOR_LUM_GREEN, wb = (1 - s) * COLOR_LUM_BLUE;
    color_matrix_then_entries(
        m, {{0, wr + s}, {1, wr}, {2, wr}, {4, wg}, {5, wg + s}, {6, wg}, {8, wb}, {9, wb}, {10, wb + s}});
}

void color_matrix_rotate_red(color_matrix *m, float sine, float cosine)
{
    color_matrix_then_entries(m, {{5, cosine}, {6, sine}, {9, -sine}, {10, cosine}});
}

void color_matrix_rotate_green(color_matrix *m, float sine, float cosine)
{
    color_matrix_then_entries(m, {{0, cosine}, {2, -sine}, {8, sine}, {10, cosine}});
}

void color_matrix_rotate_blue(color_matrix *m, float sine, float cosine)
{
    color_matrix_then_entries(m, {{0, cosine}, {1, sine}, {4, -sine}, {5, cosine}});
}

void color_matrix_shear_blue(color_matrix *m, float dr, float dg)
{
    color_matrix_then_entries(m, {{2, dr}, {6, dg}});
}

void color_matrix_hue_rotate(color_matrix *m, float degrees)
{
    // Turn the grey axis onto blue, shear so that the plane of equal
    // luminance is level, rotate about blue, and undo the shear and turns.
    const float root_two_thirds = float(std::sqrt(2.0) * 0.5773502691896257);
    color_matrix h;
    color_matrix_identity(&h);
    // These two turns take (1, 1, 1) first to (1, 0, 1.414), then to (0, 0, 1.732).
    color_matrix_rotate_red(&h, 0.70710677f, 0.70710677f);
    color_matrix_rotate_green(&h, -0.57735026f, root_two_thirds);
    float lr, lg, lb;
    color_matrix_apply(&h, COLOR_LUM_RED, COLOR_LUM_GREEN, COLOR_LUM_BLUE, &lr, &lg, &lb);
    // The turned weights give luminance as a dot product, so after the shear blue equals luminance
    // / lb, which a rotation about blue cannot change.
    const float dr = lr / lb, dg = lg / lb;
    color_matrix_shear_blue(&h, dr, dg);
    const float radians = degrees * 0.017453292f;
    color_matrix_rotate_blue(&h, std::sin(radians), std::cos(radians));
    // The undo steps must run in reverse order: shear, green, red.
    color_matrix_shear_blue(&h, -dr, -dg);
    color_matrix_rotate_green(&h, 0.57735026f, root_two_thirds);
    color_matrix_rotate_red(&h, -0.70710677f, 0.70710677f);
    color_matrix_multiply(&h, m, m);
}

void color_matrix_apply(const color_matrix *m, float r, float g, float b, float *out_r, float *out_g,
                        float *out_b)
{
    const float *e = m->m;
    *out_r = r * e[0] + g * e[4] + b * e[8] + e[12];
    *out_g = r * e[1] + g * e[5] + b * e[9] + e[13];
    *out_b = r * e[2] + g * e[6] + b * e[10] + e[14];
}

static inline uint8_t matrix_channel(long double v)
{
    // Clamping comes before the cast, since converting an out-of-range value to uint8_t is
    // undefined.
    if (!(v > 0)) return 0; // also NaN
    return v >= 255 ? 255 : uint8_t(v);
}

template <int B>
static void apply_matrix(const image_region &r, const color_matrix *m)
{
    long double e[16];
    for (int i = 0; i < 16; ++i) e[i] = m->m[i];
    image_region_for_each<B, B>(r, [&e](const uint8_t *s, uint8_t *d) {
        // All three channels are read before the first write, so d may be the same pixel as s.
        const long double red = s[0], green = s[1], blue = s[2];
        d[0] = matrix_channel(red * e[0] + green * e[4] + blue * e[8] + e[12]);
        d[1] = matrix_channel(red * e[1] + green * e[5] + blue * e[9] + e[13]);
        d[2] = matrix_channel(red * e[2] + green * e[6] + blue * e[10] + e[14]);
    });
}

void image_apply_color_matrix(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                              image_record *destination, int32_t dx, int32_t dy, const color_matrix *m)
{
    image_region r;
    if (!m || !image_region_clip(source, sx, sy, w, h, destination, dx, dy, &r)) return;
    const int32_t sb = source->bytes_per_pixel;
    if (sb != destination->bytes_per_pixel) return;
    if (sb == 3)
        apply_matrix<3>(r, m);
    else if (sb == 4)
        apply_matrix<4>(r, m);
}

uint8_t rgb_luminance(uint8_t r, uint8_t g, uint8_t b)
{
    // The real32 weights in double arithmetic: they sum to just under 1, so
    // white gives 254.
    return uint8_t(r * double(COLOR_LUM_RED) + g * double(COLOR_LUM_GREEN) + b * double(COLOR_LUM_BLUE));
}

// The hue sector of the largest channel (ties to r, then g), before scaling.
static double hue_sector(double r, double g, double b, double largest, double d)
{
    // d must not be 0; both callers return early for greys. Red gives -1..1, green 1..3, blue
    // 3..5.
    if (r == largest) return (g - b) / d;
    if (g == largest) return (b - r) / d + 2;
    return (r - g) / d + 4;
}

void rgb_to_hsv(double r, double g, double b, double *h, double *s, double *v)
{
    const double largest = std::fmax(r, std::fmax(g, b)), smallest = std::fmin(r, std::fmin(g, b));
    *v = largest;
    const double d = largest - smallest;
    // This also keeps largest above 0 for the division below when channels are not negative.
    if (d <= 0.0001) {
        *h = 0;
        *s = 0;
        return;
    }
    *s = d / largest;
    double hue = hue_sector(r, g, b, largest, d);
    // Only the red sector can go negative: (1, 0, 0.5) gives -0.5, then 5.5, and h = 0.9167.
    if (r == largest && hue < 0) hue += 6;
    *h = hue * 0.16666666666666666;
}

void rgb_to_hsl(double r, double g, double b, double *h, double *s, double *l)
{
    const double largest = std::fmax(r, std::fmax(g, b)), smallest = std::fmin(r, std::fmin(g, b));
    *l = (largest + smallest) * 0.5;
    // Equality covers black and white, the colours for which a saturation divisor would be 0.
    if (largest == smallest) {
        *s = 0;
        *h = -1;
        return;
    }
    const double d = largest - smallest;
    *s = *l <= 0.5 ? d / (largest + smallest) : d / (2 - largest - smallest);
    double hue = hue_sector(r, g, b, largest, d) * 0.16666666666666666;
    if (hue < 0) hue += 1;
    *h = hue;
}

double hsl_hue_to_channel(double m1, double m2, double h6)
{
    // One wrap is enough for h in 0..1, where the shifted values run from -2 to 8.
    if (h6 > 6)
        h6 -= 6;
    else if (h6 < 0)
        h6 += 6;
    if (h6 < 1) return m1 + h6 * (m2 - m1);
    if (h6 < 3) return m2;
    if (h6 < 4) return m1 + (m2 - m1) * (4 - h6);
    return m1;
}

void hsl_to_rgb(double h, double s, double l, double *r, double *g, double *b)
{
    if (s == 0) {
        *r = *g = *b = l;
        return;
    }
    const double m2 = l <= 0.5 ? l * (s + 1) : l + s - l * s;
    // l is the midpoint of m1 and m2. For h = 0.25, s = 1, l = 0.5 they are 0 and 1, and the
    // sectors 3.5, 1.5 and -0.5 give (0.5, 1, 0).
    const double m1 = 2 * l - m2;
    *r = hsl_hue_to_channel(m1, m2, 6 * h + 2);
    *g = hsl_hue_to_channel(m1, m2, 6 * h);
    *b = hsl_hue_to_channel(m1, m2, 6 * h - 2);
}
