// Blits with blend modes, masked blits, channel copies and the rotate-zoom
// resampling. Each format pair and blend mode is its own loop, picked from a
// table before the loop starts.
#include "imaging/blit.h"

#include "imaging/colour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace
{

using region_fn = void (*)(const image_region &);

// Modes 0..12 on one channel.
template <int M>
inline int blend_byte(int d, int s)
{
    if constexpr (M == 1)
        return (d * s) >> 8;
    else if constexpr (M == 2)
        return 255 - (((255 - s) * (255 - d)) >> 8);
    else if constexpr (M == 3)
        return std::min(d, s);
    else if constexpr (M == 4)
        return std::max(d, s);
    else if constexpr (M == 5)
        return s > d ? s - d : d - s;
    else if constexpr (M == 6)
        return d + s - (d * s) / 128;
    else if constexpr (M == 7)
        return d >= 128 ? 255 - (((255 - s) * (255 - d)) >> 7) : (d * s) >> 7;
    else if constexpr (M == 8)
        return s >= 128 ? 255 - (((255 - s) * (255 - d)) >> 7) : (d * s) >> 7;
    else if constexpr (M == 9) {
        int m = (d * s) >> 8;
        int k = ((255 - d) * (255 - s)) >> 8;
        return m + ((d * (255 - k - m)) >> 8);
    } else if constexpr (M == 10)
        return std::min(d + s, 255);
    else if constexpr (M == 11)
        return s > d ? s - d : 0;
    else if constexpr (M == 12)
        return d | s;
    else
        return s;
}

// Modes 13..16 on a whole pixel: the combined HSL colour, each channel in
// 0..1 times 255 (not truncated; a grey pixel's hue -1 can leave 0..255).
template <int M>
inline void blend_hsl(const uint8_t *s, const uint8_t *d, double *out)
{
    const double k = M == 16 ? 0.00390625 : 0.00392156862745098;
    double sh, ss, sl, dh, ds, dl;
    rgb_to_hsl(s[0] * k, s[1] * k, s[2] * k, &sh, &ss, &sl);
    rgb_to_hsl(d[0] * k, d[1] * k, d[2] * k, &dh, &ds, &dl);
    double h = dh, sat = ds, l = dl;
    if constexpr (M == 13)
        h = sh;
    else if constexpr (M == 14)
        sat = ss;
    else if constexpr (M == 15)
        l = sl;
    else {
        h = sh;
        sat = ss;
    }
    hsl_to_rgb(h, sat, l, &out[0], &out[1], &out[2]);
    out[0] *= 255;
    out[1] *= 255;
    out[2] *= 255;
}

// The blended value of R, G and B for mode M, as reals.
template <int M>
inline void blend_values(const uint8_t *s, const uint8_t *d, double *v)
{
    if constexpr (M >= 13) {
        blend_hsl<M>(s, d, v);
    } else {
        for (int c = 0; c < 3; ++c) v[c] = blend_byte<M>(d[c], s[c]);
    }
}

// Same-format blend of R, G, B; an RGBA destination takes the source alpha.
template <int M, int B>
void blt_blend(const image_region &r)
{
    image_region_for_each<B, B>(r, [](const uint8_t *s, uint8_t *d) {
        if constexpr (M >= 13) {
            double v[3];
            blend_hsl<M>(s, d, v);
            for (int c = 0; c < 3; ++c) d[c] = uint8_t(image_trunc(v[c]));
        } else {
            for (int c = 0; c < 3; ++c) d[c] = uint8_t(blend_byte<M>(d[c], s[c]));
        }
        if constexpr (B == 4) d[3] = s[3];
    });
}

template <int B, size_t... M>
constexpr std::array<region_fn, IMAGE_BLEND_MODES> blt_blend_table(std::index_sequence<M...>)
{
    return {{&blt_blend<int(M), B>...}};
}

constexpr auto blt_blend_3 = blt_blend_table<3>(std::make_index_sequence<IMAGE_BLEND_MODES>());
constexpr auto blt_blend_4 = blt_blend_table<4>(std::make_index_sequence<IMAGE_BLEND_MODES>());

// The mask of a masked blit: one byte per pixel at channel offset `channel`.
struct mask_view {
    const image_record *image;
    int32_t x, y, channel;
};

inline uint8_t mask_mix(double v, uint8_t d, float a)
{
    return uint8_t(image_trunc(float(v) * a + float(d) * (1.0f - a)));
}

// Calls f(source pixel, destination pixel, a) for the pixels of the region
// whose mask position lies inside the mask image, a = mask byte / 255.
template <int SB, int DB, class F>
void masked_for_each(const image_region &r, const mask_view &m, F f)
{
    const image_record *mi = m.image;
    const int32_t mb = mi->bytes_per_pixel;
    for (int32_t j = 0; j < r.h; ++j) {
        int64_t my = int64_t(m.y) + (r.h - 1 - j);
        if (my < 0 || my >= mi->height) continue;
        const uint8_t *mrow = mi->pixels + (mi->height - 1 - my) * ptrdiff_t(mi->width) * mb + m.channel;
        const uint8_t *s = r.src + j * r.src_stride;
        uint8_t *d = r.dst + j * r.dst_stride;
        for (int32_t i = 0; i < r.w; ++i, s += SB, d += DB) {
            int64_t mx = int64_t(m.x) + i;
            if (mx < 0 || mx >= mi->width) continue;
            f(s, d, mrow[mx * mb] * 0.003921569f);
        }
    }
}

using masked_fn = void (*)(const image_region &, const mask_view &);

template <int M, int B>
void blt_alpha_blend(const image_region &r, const mask_view &m)
{
    masked_for_each<B, B>(r, m, [](const uint8_t *s, uint8_t *d, float a) {
        double v[3];
        blend_values<M>(s, d, v);
        for (int c = 0; c < 3; ++c) d[c] = mask_mix(v[c], d[c], a);
        if constexpr (B == 4) d[3] = mask_mix(s[3], d[3], a);
    });
}

template <int B, size_t... M>
constexpr std::array<masked_fn, IMAGE_BLEND_MODES> blt_alpha_table(std::index_sequence<M...>)
{
    return {{&blt_alpha_blend<int(M), B>...}};
}

constexpr auto blt_alpha_3 = blt_alpha_table<3>(std::make_index_sequence<IMAGE_BLEND_MODES>());
constexpr auto blt_alpha_4 = blt_alpha_table<4>(std::make_index_sequence<IMAGE_BLEND_MODES>());

// Source byte into the first N channels of the destination.
template <int SB, int DB, int N>
void blt_alpha_copy(const image_region &r, const mask_view &m)
{
    masked_for_each<SB, DB>(r, m, [](const uint8_t *s, uint8_t *d, float a) {
        for (int c = 0; c < N; ++c) d[c] = mask_mix(SB == 1 ? s[0] : s[c], d[c], a);
        if constexpr (SB == 3 && DB == 4) d[3] = mask_mix(255, d[3], a);
    });
}

} // namespace

void image_blt(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
               image_record *destination, int32_t dx, int32_t dy, int32_t mode)
{
    image_region r;
    if (!image_region_clip(source, sx, sy, w, h, destination, dx, dy, &r)) return;
    const int32_t sb = source->bytes_per_pixel, db = destination->bytes_per_pixel;
    const bool known_mode = mode >= 0 && mode < IMAGE_BLEND_MODES;
    if (sb == 1) {
        if (db == 1)
            image_region_for_each<1, 1>(r, [](const uint8_t *s, uint8_t *d) { d[0] = s[0]; });
        else if (db == 3)
            image_region_for_each<1, 3>(r, [](const uint8_t *s, uint8_t *d) { d[0] = d[1] = d[2] = s[0]; });
        else
            image_region_for_each<1, 4>(r, [](const uint8_t *s, uint8_t *d) { d[3] = s[0]; });
    } else if (sb == 3) {
        if (db == 3 && known_mode)
            blt_blend_3[mode](r);
        else if (db == 4)
            image_region_for_each<3, 4>(r, [](const uint8_t *s, uint8_t *d) {
                memcpy(d, s, 3);
                d[3] = 255;
            });
    } else {
        if (db == 3)
            image_region_for_each<4, 3>(r, [](const uint8_t *s, uint8_t *d) { memcpy(d, s, 3); });
        else if (db == 4 && known_mode)
            blt_blend_4[mode](r);
    }
}

void image_blt_alpha(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy, int32_t mode,
                     const image_record *mask, int32_t mask_x, int32_t mask_y, int32_t mask_channel)
{
    if (!image_has_pixels(mask) || mask_channel < 1 || mask_channel > mask->bytes_per_pixel) return;
    image_region r;
    if (!image_region_clip(source, sx, sy, w, h, destination, dx, dy, &r)) return;
    const mask_view m = {mask, mask_x, mask_y, mask_channel - 1};
    const int32_t sb = source->bytes_per_pixel, db = destination->bytes_per_pixel;
    const int32_t blend = mode >= 0 && mode < IMAGE_BLEND_MODES ? mode : 0;
    if (sb == 1) {
        if (db == 1)
            blt_alpha_copy<1, 1, 1>(r, m);
        else if (db == 3)
            blt_alpha_copy<1, 3, 3>(r, m);
        else
            blt_alpha_copy<1, 4, 4>(r, m);
    } else if (sb == 3) {
        if (db == 3)
            blt_alpha_3[blend](r, m);
        else if (db == 4)
            blt_alpha_copy<3, 4, 3>(r, m);
    } else {
        if (db == 3)
            blt_alpha_copy<4, 3, 3>(r, m);
        else if (db == 4)
            blt_alpha_4[blend](r, m);
    }
}

void image_blt_channel(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                       int32_t source_channel, image_record *destination, int32_t dx, int32_t dy,
                       int32_t destination_channel)
{
    image_region r;
    if (!image_region_clip(source, sx, sy, w, h, destination, dx, dy, &r)) return;
    const int32_t sb = source->bytes_per_pixel, db = destination->bytes_per_pixel;
    if (source_channel < 1 || source_channel > sb || destination_channel < 1 || destination_channel > db)
        return;
    const int32_t sc = source_channel - 1, dc = destination_channel - 1;
    for (int32_t j = 0; j < r.h; ++j) {
        const uint8_t *s = r.src + j * r.src_stride + sc;
        uint8_t *d = r.dst + j * r.dst_stride + dc;
        for (int32_t i = 0; i < r.w; ++i) d[i * db] = s[i * sb];
    }
}

namespace
{

// The four-pixel interpolation of the rows above (a0, a1: top-down row
// yi - 1, columns xi and xi + 1) and below (b0, b1: row yi), untruncated.
template <int B>
inline void bilinear(const uint8_t *a0, const uint8_t *a1, const uint8_t *b0, const uint8_t *b1, float fx,
                     float fy, float *out)
{
    for (int c = 0; c < B; ++c)
        out[c] = (1 - fy) * ((1 - fx) * a0[c] + fx * a1[c]) + fy * ((1 - fx) * b0[c] + fx * b1[c]);
}

// The resampling over rectangles already clipped against their images.
// c_x, n_x are the cosine and sine times the horizontal step, c_y, n_y times
// the vertical one. The source position (X, Y) of a destination pixel stands
// for column xi = floor X and top-down row yi - 1 (yi = floor Y) and is
// interpolated from the four pixels at columns xi, xi + 1 and rows yi - 1,
// yi. Neighbours outside the source rectangle are clamped into it, so the
// last column and row, and positions a rounding error outside an edge,
// sample the picture like the inner ones instead of leaving holes or taking
// the next row. A position outside the rectangle on both axes leaves the
// destination pixel unchanged, unless fill_all.
template <int B>
void resample(const image_record *src, int32_t sx, int32_t sy, int32_t sw, int32_t sh, image_record *dst,
              int32_t dx, int32_t dy, int32_t dw, int32_t dh, float c_x, float n_x, float c_y, float n_y,
              bool fill_all)
{
    const int32_t cx = sx + sw / 2, cy = sy + sh / 2;
    const int32_t hw = dw / 2, hh = dh / 2;
    const int32_t last_col = sx + sw - 1, last_row = sy + sh - 1;
    for (int32_t j = 0; j < dh; ++j) {
        uint8_t *d = image_pixel(dst, dx, dy + dh - 1 - j);
        const int32_t v = j - hh;
        for (int32_t i = 0; i < dw; ++i, d += B) {
            const int32_t u = hw - i;
            const float X = float(u) * c_x + float(cx) + float(v) * n_y;
            const float Y = (float(v) * c_y + float(cy)) - float(u) * n_x;
            if (!(X > -1e9f && X < 1e9f && Y > -1e9f && Y < 1e9f)) continue; // also NaN
            const float fx0 = std::floor(X), fy0 = std::floor(Y);
            const int32_t xi = int32_t(fx0), yi = int32_t(fy0);
            const bool in_x = sx <= xi && xi <= last_col;
            const bool in_y = sy <= yi - 1 && yi - 1 <= last_row;
            if (!fill_all && !in_x && !in_y) continue;
            const int32_t c0 = std::clamp(xi, sx, last_col), c1 = std::clamp(xi + 1, sx, last_col);
            const int32_t r0 = std::clamp(yi - 1, sy, last_row), r1 = std::clamp(yi, sy, last_row);
            float value[B];
            bilinear<B>(image_pixel(src, c0, r0), image_pixel(src, c1, r0), image_pixel(src, c0, r1),
                        image_pixel(src, c1, r1), X - fx0, Y - fy0, value);
            for (int c = 0; c < B; ++c) d[c] = uint8_t(std::min(value[c], 255.0f));
        }
    }
}

void resample_clipped(const image_record *src, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                      image_record *dst, int32_t dx, int32_t dy, int32_t dw, int32_t dh, float angle,
                      float step_x, float step_y, bool fill_all)
{
    const float theta = (angle - 180.0f) * 0.017453292f;
    const float cs = std::cos(theta), sn = std::sin(theta);
    const float c_x = cs * step_x, n_x = sn * step_x, c_y = cs * step_y, n_y = sn * step_y;
    switch (src->bytes_per_pixel) {
        case 1: resample<1>(src, sx, sy, sw, sh, dst, dx, dy, dw, dh, c_x, n_x, c_y, n_y, fill_all); break;
        case 3: resample<3>(src, sx, sy, sw, sh, dst, dx, dy, dw, dh, c_x, n_x, c_y, n_y, fill_all); break;
        default: resample<4>(src, sx, sy, sw, sh, dst, dx, dy, dw, dh, c_x, n_x, c_y, n_y, fill_all); break;
    }
}

} // namespace

void image_rotate_zoom(const image_record *source, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                       image_record *destination, int32_t dx, int32_t dy, int32_t dw, int32_t dh, float angle,
                       float zoom)
{
    if (!source || !destination || source->bytes_per_pixel != destination->bytes_per_pixel ||
        source->bytes_per_pixel == 1)
        return;
    if (!image_rect_clip(source, &sx, &sy, &sw, &sh) || !image_rect_clip(destination, &dx, &dy, &dw, &dh))
        return;
    const float step = float(sw) / float(dw) * zoom;
    resample_clipped(source, sx, sy, sw, sh, destination, dx, dy, dw, dh, angle, step, step, false);
}

void image_resample(const image_record *source, image_record *destination)
{
    if (!image_has_pixels(source) || !image_has_pixels(destination) ||
        source->bytes_per_pixel != destination->bytes_per_pixel)
        return;
    resample_clipped(source, 0, 0, source->width, source->height, destination, 0, 0, destination->width,
                     destination->height, 0.0f, float(source->width) / float(destination->width),
                     float(source->height) / float(destination->height), true);
}
