// APT1 numeric core: quantiser steps and tables, the colour transform of
// three-plane passes, the prefilter, and the hierarchical prediction that
// turns every pyramid pixel into a symbol and back. Encoder and decoder run
// the same prediction on the same reconstructed values.
#include "imaging/apt1.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

// Works in place on the planes of one apt_work, which also holds the steps, the matrix, the sign
// counts and the predictor choices shared between calls. For three-plane passes the matrix is
// derived from untouched colours before the forward transform overwrites them, and the inverse
// runs after all pixels are rebuilt. Levels go from coarse to fine, because a block's corners must
// be rebuilt before its centre, and its centre before its top and left pixels. One template codes
// in both directions and replaces each pixel with its rebuilt value, so encoder and decoder must
// visit pixels in the same order. Plane 0 goes first, since later planes reuse its choices.
inline int32_t clamp_to(int32_t v, int32_t low, int32_t high)
{
    return v < low ? low : v > high ? high : v;
}

} // namespace

// ---- Quantisation ----

void apt_quant_steps(int32_t quality, uint8_t steps[12])
{
    // Integer halving makes qualities 99 and 100 both give 0, which selects a step of 1
    // everywhere.
    int32_t b = (100 - quality) / 2;
    if (b <= 0) {
        memset(steps, 1, 12);
        return;
    }
    // The three lines meet at their joints: b = 25 gives 25 on either side, and b = 40 gives 55 on
    // either side. Quality 0 gives b = 50 and a top step of 105.
    int32_t s = b >= 40 ? 5 * b - 145 : b > 25 ? 2 * b - 25 : b;
    steps[11] = uint8_t(s);
    // Each step is about four fifths of the next, truncated after adding 0.6666. From 25 the chain
    // runs 20, 16, 13, 11, 9 and so on down to 3, where it stays. A step of 1 maps to itself, so
    // no entry becomes 0.
    for (int32_t k = 10; k >= 0; k--) steps[k] = uint8_t(int32_t(steps[k + 1] * 0.8 + 0.6666));
}

int32_t apt_threshold(int32_t step, int32_t high)
{
    // Grows with the step but flattens above 16 and again above 32. Step 5 gives 15, step 6 gives
    // 17 and then 16, and step 25 gives 55, then 35, then 32. Step 1 gives 7, which the last line
    // turns into 1, so only four equal neighbours count as flat there.
    int32_t x = 2 * step + 5;
    if (x >= 16) x = (x - 16) / 2 + 16;
    if (x > 32) x = (x - 32) / 8 + 32;
    return std::min(high, x > 7 ? x : 1);
}

void apt_quant_build(apt_quant *t, int32_t step, int32_t high)
{
    // A step of 0 would divide by zero below.
    step = std::max(step, 1);
    t->step = step;
    // From a prediction u the bins run from -(u / step) to (high - u) / step, at most nbins of
    // them, so a bin number modulo nbins is unambiguous. With step 10, high 255 and u = 100 they
    // run from -10 to 15, exactly 26.
    t->nbins = high / step + 1;
    t->threshold = apt_threshold(step, high);
    for (int32_t j = -255; j <= 255; j++) t->q[j + 255] = int16_t(j / step); // toward zero: a dead zone
    t->r[256] = 0;
    for (int32_t k = 1; k <= 256; k++) {
        t->r[256 + k] = k * step + (step - 1) / 2; // the middle of the bin
        t->r[256 - k] = -t->r[256 + k];
    }
    // The largest positive bin that prediction u can reach. The decoder takes any larger remainder
    // as a negative bin.
    for (int32_t u = 0; u < 256; u++) t->e[u] = int16_t((high - u) / step);
}

// The counts decide how signs map to symbols, so both sides have to clear them at the same points
// of the stream.
void apt_reset_statistics(apt_work *w)
{
    memset(w->neg, 0, sizeof w->neg);
    memset(w->pos, 0, sizeof w->pos);
}

// Needs a level from 1 to 6: level 1 takes steps 10 and 11, level 6 takes steps 0 and 1. Coarse
// levels thus get the finer steps, as their errors spread into every prediction made from them.
// The encoder calls this itself; a decoder must call it before the first apt_decode_pixel of a
// level.
void apt_level_begin(apt_work *w, int32_t level)
{
    apt_quant_build(&w->centre_quant, w->steps[12 - 2 * level], w->high);
    apt_quant_build(&w->edge_quant, w->steps[13 - 2 * level], w->high);
}

// ---- Prediction ----

const uint8_t apt_predictor_table[81] = {
    0, 0,  7,  0,  0,  1,  10, 1,  1, //
    0, 0,  12, 0,  0,  12, 2,  3,  8, //
    9, 11, 6,  2,  14, 12, 2,  2,  8, //
    0, 0,  2,  0,  0,  4,  11, 11, 1, //
    0, 0,  13, 0,  5,  0,  13, 0,  0, //
    1, 11, 11, 4,  0,  0,  2,  0,  0, //
    8, 2,  2,  12, 12, 2,  6,  11, 9, //
    8, 3,  2,  12, 0,  0,  12, 0,  0, //
    1, 1,  10, 1,  0,  0,  7,  0,  0, //
};

namespace
{

// The four neighbours of a pyramid pixel (all at distance h and already
// rebuilt) and its two diagonal neighbours where they exist.
struct neighbours {
    int32_t a, b, c, d;
    int32_t d3, d4;
    bool has3, has4;
};

// (x, y) is the centre of the block even when the pixel sought is its top or left one. The order
// a, b, c, d goes round the pixel, so a faces c and b faces d, which the predictors rely on.
void find_neighbours(const apt_work *w, int32_t p, int32_t kind, int32_t x, int32_t y, int32_t h,
                     neighbours *n)
{
    int32_t s = 2 * h;
    // Only equality is tested, so a block's far edge may touch pw or ph but must not pass it. With
    // pw = 8 and h = 1, the block at x = 7 would need column 8 and reads column 6 instead.
    bool right = x + h == w->pw, bottom = y + h == w->ph;
    bool first_col = x == h, first_row = y == h;
    // Corners; a missing right column or bottom row repeats the left / top one.
    int32_t left_x = x - h, right_x = right ? x - h : x + h;
    int32_t top_y = y - h, bottom_y = bottom ? y - h : y + h;
    int32_t tl = apt_at(w, p, left_x, top_y), tr = apt_at(w, p, right_x, top_y);
    int32_t bl = apt_at(w, p, left_x, bottom_y), br = apt_at(w, p, right_x, bottom_y);
    n->has3 = n->has4 = false;
    n->d3 = n->d4 = 0;
    switch (kind) {
        case APT_CENTRE:
            *n = {tl, tr, br, bl, 0, 0, false, false};
            if (!first_row && !right) n->has3 = true, n->d3 = apt_at(w, p, x, y - s);
            if (!first_col && !bottom) n->has4 = true, n->d4 = apt_at(w, p, x - s, y);
            break;
        case APT_TOP:
            *n = {tl, first_row ? tl : apt_at(w, p, x, y - s), tr, apt_at(w, p, x, y), 0, 0, false, false};
            if (!first_col && !first_row) n->has3 = true, n->d3 = apt_at(w, p, x - h, y - s);
            if (!right && !first_row) n->has4 = true, n->d4 = apt_at(w, p, x + h, y - s);
            break;
        default: // APT_LEFT
            *n = {first_col ? tl : apt_at(w, p, x - s, y), tl, apt_at(w, p, x, y), bl, 0, 0, false, false};
            if (!first_col && !first_row) n->has3 = true, n->d3 = apt_at(w, p, x - s, y - h);
            if (!right && !first_row) n->has4 = true, n->d4 = apt_at(w, p, x, y - h);
            break;
    }
}

// Predictors 1 and 2 average facing neighbours and 7 to 10 adjacent ones, all rounding down. 3 and
// 4 use a diagonal neighbour and fall back to an average when it doesn't exist. Anything else, 0
// included, is the rounded mean of all four.
int32_t predict(int32_t k, const neighbours &n)
{
    switch (k) {
        case 1: return (n.b + n.d) >> 1;
        case 2: return (n.a + n.c) >> 1;
        case 3: return n.has3 ? n.d3 : (n.a + n.b) >> 1;
        case 4: return n.has4 ? n.d4 : (n.a + n.d) >> 1;
        case 5:
        case 11: return n.a;
        case 7: return (n.b + n.c) >> 1;
        case 8: return (n.c + n.d) >> 1;
        case 9: return (n.a + n.d) >> 1;
        case 10: return (n.a + n.b) >> 1;
        case 12: return n.c;
        case 13: return n.b;
        case 14: return n.d;
        default: return (n.a + n.b + n.c + n.d + 2) >> 2;
    }
}

// One base-3 digit of the predictor table's index. Four equal neighbours give 27 + 9 + 3 + 1 = 40,
// the middle of the 81 entries.
inline int32_t compare(int32_t x, int32_t y)
{
    return x < y ? 2 : x == y ? 1 : 0;
}

// Plane 0's choice of the predictor the later planes use here: the one that
// would have come closest to the rebuilt value.
int32_t later_predictor(int32_t k, int32_t value, int32_t prediction, const neighbours &n)
{
    // Starting from plane 0's own predictor and replacing it only on a strictly smaller error
    // makes ties resolve alike on both sides. With neighbours 10, 20, 30, 40, k = 0 and a rebuilt
    // value of 31, the mean 25 misses by 6 and predictor 1 gives 30; predictor 12 also gives 30
    // but comes later and doesn't replace it.
    int32_t best = k, error = std::abs(value - prediction);
    static const int32_t candidates[] = {1, 2, 7, 8, 9, 10, 11, 12, 13, 14, 3, 4};
    for (int32_t c : candidates) {
        if (error == 0) break;
        if ((c == 3 && !n.has3) || (c == 4 && !n.has4)) continue;
        int32_t e = std::abs(value - predict(c, n));
        if (e < error) {
            error = e;
            best = c;
        }
    }
    return best;
}

// Codes (encoder) or rebuilds (decoder) one pixel of plane p of the block
// centred at (x, y).
template <bool DECODE>
void code_pixel(apt_work *w, int32_t p, int32_t kind, int32_t x, int32_t y, int32_t h, int32_t symbol)
{
    const apt_quant &t = kind == APT_CENTRE ? w->centre_quant : w->edge_quant;
    int32_t px = kind == APT_LEFT ? x - h : x, py = kind == APT_TOP ? y - h : y;
    int64_t at = apt_index(w, px, py);
    uint8_t &pixel = apt_at(w, p, px, py);
    neighbours n;
    find_neighbours(w, p, kind, x, y, h, &n);

    int32_t k, u;
    if (p == 0) {
        k = apt_predictor_table[27 * compare(n.a, n.b) + 9 * compare(n.b, n.c) + 3 * compare(n.c, n.d) +
                                compare(n.d, n.a)];
        int32_t spread = std::max({n.a, n.b, n.c, n.d}) - std::min({n.a, n.b, n.c, n.d});
        // In a flat neighbourhood the mean replaces the table's choice. This comes before the test
        // for 6, so flat areas spend no direction bit.
        if (spread < t.threshold && k != 3 && k != 4 && k != 5) k = 0;
        if (k == 6) {
            int32_t p2 = predict(2, n), p1 = predict(1, n);
            bool second;
            if constexpr (DECODE) {
                second = apt_bits_get(&w->reader, 1) == 0;
            } else {
                // Compares against the original pixel, which is overwritten further down. The
                // decoder reads a 0 bit as the second predictor, so direction 2 has to be sent as
                // 0 and 3 as 1. Entries where no choice arises are left untouched here.
                second = std::abs(pixel - p2) < std::abs(pixel - p1);
                w->direction[size_t(at)] = second ? 2 : 3;
            }
            k = second ? 2 : 1;
        }
    } else {
        k = w->choice[size_t(at)];
        if (k > 14 || k == 6) k = 0;
    }
    u = predict(k, n);

    int32_t nbins = t.nbins, q, r;
    if constexpr (DECODE) {
        // Undoes the encoder's interleaving: odd symbols count up from 1, even ones count down
        // from nbins. Symbol 0 yields nbins, which ends as bin 0 either way: mirrored it becomes
        // 0, and unmirrored it exceeds e[u] and has nbins subtracted.
        r = (symbol & 1) ? (symbol + 1) >> 1 : nbins - (symbol >> 1);
        if (r != 0 && w->neg[p][u] > w->pos[p][u]) r = nbins - r;
        q = r > t.e[u] ? r - nbins : r;
        // nbins is at most 256 for byte values, so this bound also keeps q + 256 inside the r
        // table.
        q = clamp_to(q, -nbins, nbins); // only a damaged stream leaves the bins
    } else {
        // A pixel outside the real image is coded as its own prediction, so it costs only symbol 0
        // and leaves the counts alone.
        int32_t value = apt_is_real(w, px, py) ? pixel : u;
        q = t.q[value - u + 255];
        r = q < 0 ? q + nbins : q;
        // Where negative bins have been more frequent for this prediction, the two signs swap
        // places so that the likelier one gets the smaller symbol of each pair.
        if (r != 0 && w->neg[p][u] > w->pos[p][u]) r = nbins - r;
        // With step 10, high 255, u = 100 and a value of 85, q is -1, r is 25 and the symbol is 2.
        // The decoder gets 25 back, sees that it exceeds e[100] = 15, returns to -1 and rebuilds
        // 100 - 14 = 86. Had the signs been swapped, the symbol would be 1.
        w->symbols[p][size_t(at)] = uint8_t(r == 0 ? 0 : r <= nbins / 2 ? 2 * r - 1 : 2 * (nbins - r));
    }
    if (q > 0)
        w->pos[p][u]++;
    else if (q < 0)
        w->neg[p][u]++;
    int32_t value = clamp_to(u + t.r[q + 256], w->low, w->high);
    // The encoder stores the rebuilt value too, since later predictions must start from what the
    // decoder will have.
    pixel = uint8_t(value);

    if (p == 0 && w->planes == 3) w->choice[size_t(at)] = uint8_t(later_predictor(k, value, u, n));
}

} // namespace

void apt_encode_level(apt_work *w, int32_t plane, int32_t level)
{
    apt_level_begin(w, level);
    int32_t s = 1 << level, h = s / 2;
    for (int32_t y = h; y < w->ph; y += s)
        for (int32_t x = h; x < w->pw; x += s)
            for (int32_t kind : {APT_CENTRE, APT_TOP, APT_LEFT})
                code_pixel<false>(w, plane, kind, x, y, h, 0);
}

// The caller must follow the encoder's order: blocks row by row, and centre, top, left within
// each. A direction bit may be read from w->reader during the call, so the reader must stand at
// that bit.
void apt_decode_pixel(apt_work *w, int32_t plane, int32_t kind, int32_t cx, int32_t cy, int32_t level,
                      int32_t symbol)
{
    code_pixel<true>(w, plane, kind, cx, cy, 1 << (level - 1), symbol & 0xFF);
}

// ---- Colour transform ----

namespace
{

// A fixed orthonormal transform (grey, red - blue, green against the rest)
// for covariances the closed form cannot take apart.
const int32_t fallback_matrix[9] = {18918, 18918, 18918, 23170, 0, -23170, 13377, -26754, 13377};

bool orthonormal(const int32_t m[9])
{
    // Entries are fixed point with 32768 as 1.0. Each row's product with itself must be near 1 and
    // with another row near 0, which is what lets the inverse use the transpose.
    for (int32_t i = 0; i < 3; i++)
        for (int32_t j = i; j < 3; j++) {
            double dot = 0;
            for (int32_t k = 0; k < 3; k++) dot += double(m[3 * i + k]) * m[3 * j + k];
            dot /= 32768.0 * 32768.0;
            if (!(std::fabs(dot - (i == j ? 1.0 : 0.0)) < 0.01)) return false;
        }
    return true;
}

inline double forward_value(const double m[3], const double c[3], int64_t offset)
{
    // Halving makes the projection fit a byte, and the last 0.5 rounds once the result is
    // truncated. White through the fallback's grey row gives about 220.8 + 0.5, stored as 221.
    return 0.5 * (m[0] * c[0] + m[1] * c[1] + m[2] * c[2]) + double(offset) + 0.5;
}

bool saturates(const apt_work *w, const int32_t matrix[9])
{
    int64_t offsets[3];
    apt_pca_offsets(matrix, offsets);
    double m[9];
    for (int32_t i = 0; i < 9; i++) m[i] = matrix[i] / 32768.0;
    for (int32_t y = 0; y < w->height; y++)
        for (int32_t x = 0; x < w->width; x++) {
            double c[3] = {double(apt_at(w, 0, x, y)), double(apt_at(w, 1, x, y)),
                           double(apt_at(w, 2, x, y))};
            for (int32_t k = 0; k < 3; k++) {
                double v = forward_value(m + 3 * k, c, offsets[k]);
                // Values between -1 and 0 or between 255 and 256 still land on 0 or 255 when
                // stored, so only those beyond count as lost.
                if (v <= -1.0 || v >= 256.0) return true;
            }
        }
    return false;
}

} // namespace

void apt_pca_matrix(const apt_work *w, int32_t matrix[9])
{
    double n = 0, s[3] = {}, ss[3][3] = {};
    for (int32_t y = 0; y < w->height; y++)
        for (int32_t x = 0; x < w->width; x++) {
            double c[3] = {double(apt_at(w, 0, x, y)), double(apt_at(w, 1, x, y)),
                           double(apt_at(w, 2, x, y))};
            n += 1;
            for (int32_t i = 0; i < 3; i++) {
                s[i] += c[i];
                for (int32_t j = i; j < 3; j++) ss[i][j] += c[i] * c[j];
            }
        }
    double m[3] = {s[0] / n, s[1] / n, s[2] / n};
    auto cov = [&](int32_t i, int32_t j) { return ss[i][j] / n - m[i] * m[j]; };
    double a = cov(0, 0), b = cov(1, 1), c = cov(2, 2), f = cov(0, 1), g = cov(0, 2), d = cov(1, 2);

    // Eigenvalues of the covariance in closed form, largest first.
    double A = -(a + b + c);
    // A and B are coefficients of the characteristic cubic; p and r below are those of its form
    // without the square term.
    double B = (a + b) * c + a * b - d * d - f * f - g * g;
    double p = std::fabs(3 * B - A * A) / 9;
    double r = (c * f * f + b * g * g + a * d * d - a * b * c - 2 * d * f * g) + (2.0 / 27.0) * A * A * A -
               (1.0 / 3.0) * A * B;
    const double pi = double(3.1415927f);
    // The clamp stops rounding errors from pushing the argument outside the domain of acos.
    double theta = std::acos(std::clamp(-r / (2 * std::sqrt(p * p * p)), -1.0, 1.0));
    double lambda[3] = {2 * std::sqrt(p) * std::cos(theta / 3) - A / 3,
                        -A / 3 - 2 * std::sqrt(p) * std::cos((theta - pi) / 3),
                        -A / 3 - 2 * std::sqrt(p) * std::cos((theta + pi) / 3)};
    // The largest eigenvalue comes first, so plane 0 carries the most variance and steers the
    // predictors of the other two.
    std::sort(lambda, lambda + 3, [](double x, double y) { return x > y; });

    bool finite = true;
    for (int32_t k = 0; k < 3; k++) {
        double l = lambda[k];
        double D = a - l, E = (b - l) * g, G = f * d;
        // Solves the first two eigenvector equations with the first component fixed at 1. An
        // eigenvector whose first component is 0 has no such form and makes the divisor vanish.
        double z = (f * f - D * (b - l)) / (E - G);
        double yy = (f * g - D * d) / (G - E);
        double h = 1 / std::sqrt(z * z + yy * yy + 1);
        double v[3] = {h, yy * h, z * h};
        if (v[0] + v[1] + v[2] < 0)
            for (double &e : v) e = -e;
        for (int32_t j = 0; j < 3; j++) {
            // Once a component isn't finite, it and all later entries become 0, because converting
            // such a value to an integer is undefined.
            if (!std::isfinite(v[j])) finite = false;
            matrix[3 * k + j] = finite ? int32_t(v[j] * 32768) : 0;
        }
    }
    // A degenerate covariance (identical or constant channels) divides by
    // zero above, and nearly equal eigenvalues give vectors that are not
    // orthogonal, which the decoder's transpose would not undo. The offsets
    // centre only rows whose positive and negative parts balance, so a row
    // that would push a real pixel outside a byte loses that pixel; the
    // fallback's rows are all balanced or all positive and never do.
    if (!finite || !orthonormal(matrix) || saturates(w, matrix))
        memcpy(matrix, fallback_matrix, sizeof fallback_matrix);
}

void apt_pca_offsets(const int32_t matrix[9], int64_t offsets[3])
{
    for (int32_t k = 0; k < 3; k++) {
        int64_t positive = 0, negative = 0;
        for (int32_t j = 0; j < 3; j++) {
            int64_t v = matrix[3 * k + j];
            if (v > 0)
                positive += v;
            else
                negative -= v;
        }
        // A row without positive entries would otherwise divide by zero.
        if (positive == 0) positive = 1;
        // Derived from the integer matrix alone, so both sides get the same offsets. The
        // fallback's row 23170, 0, -23170 gives 128, placing equal red and blue mid-range.
        offsets[k] = negative * 128 / positive;
    }
}

void apt_pca_forward(apt_work *w)
{
    int64_t offsets[3];
    apt_pca_offsets(w->matrix, offsets);
    double m[9];
    for (int32_t i = 0; i < 9; i++) m[i] = w->matrix[i] / 32768.0;
    for (int32_t y = 0; y < w->ph; y++)
        for (int32_t x = 0; x < w->pw; x++) {
            double c[3];
            // All three inputs are copied first, because the loop below overwrites them in place.
            for (int32_t j = 0; j < 3; j++) c[j] = apt_at(w, j, x, y);
            for (int32_t k = 0; k < 3; k++) {
                // Stored as a byte: saturated, never wrapped.
                apt_at(w, k, x, y) = uint8_t(std::clamp(forward_value(m + 3 * k, c, offsets[k]), 0.0, 255.0));
            }
        }
}

void apt_pca_inverse(apt_work *w)
{
    int64_t offsets[3];
    apt_pca_offsets(w->matrix, offsets);
    int64_t products[3][3][256];
    for (int32_t k = 0; k < 3; k++)
        for (int32_t j = 0; j < 3; j++)
            for (int32_t u = 0; u < 256; u++)
                products[k][j][u] = 2 * int64_t(w->matrix[3 * k + j]) * (u - offsets[k]);
    for (int32_t y = 0; y < w->height; y++)
        for (int32_t x = 0; x < w->width; x++) {
            int32_t v[3] = {apt_at(w, 0, x, y), apt_at(w, 1, x, y), apt_at(w, 2, x, y)};
            for (int32_t j = 0; j < 3; j++) {
                // Sums down a column of the matrix, which applies the transpose; 16384 is half a
                // unit and rounds the shift. White stored as 221, 128, 128 gives 8361756 + 16384,
                // which shifts down to 255 in each channel.
                int64_t sum = products[0][j][v[0]] + products[1][j][v[1]] + products[2][j][v[2]] + 16384;
                int64_t c = sum >> 15;
                c = c < w->range_min[j] ? w->range_min[j] : c > w->range_max[j] ? w->range_max[j] : c;
                apt_at(w, j, x, y) = uint8_t(c);
            }
        }
}

// ---- Prefilter ----

namespace
{

// Holds positions, not values, so it's stale once elements have been removed.
struct extremes {
    int32_t max_at, min_at;
};

// Positions of the largest and smallest of the first n values; only a
// strictly larger (smaller) value moves them.
extremes find_extremes(const int32_t *v, int32_t n)
{
    extremes e = {0, 0};
    for (int32_t i = 1; i < n; i++) {
        if (v[i] > v[e.max_at]) e.max_at = i;
        if (v[i] < v[e.min_at]) e.min_at = i;
    }
    return e;
}

void remove_extremes(int32_t *v, int32_t *n, extremes e)
{
    // The higher position goes first so that the lower one remains valid. Both coincide only when
    // all values searched are equal, and then a single element is removed.
    int32_t first = std::max(e.max_at, e.min_at), second = std::min(e.max_at, e.min_at);
    memmove(v + first, v + first + 1, size_t(*n - first - 1) * sizeof *v);
    (*n)--;
    if (second != first) {
        memmove(v + second, v + second + 1, size_t(*n - second - 1) * sizeof *v);
        (*n)--;
    }
}

} // namespace

void apt_prefilter(apt_work *w, int32_t p, int32_t threshold)
{
    if (threshold < 0) return; // every neighbourhood's spread exceeds it
    int32_t pw = w->pw, ph = w->ph;
    // Filtering reads from this copy, so a pixel already changed doesn't influence its neighbours.
    // The outermost rows and columns stay as they are.
    std::vector<uint8_t> source(size_t(int64_t(pw) * ph));
    for (int32_t y = 0; y < ph; y++)
        for (int32_t x = 0; x < pw; x++) source[size_t(apt_index(w, x, y))] = apt_at(w, p, x, y);
    for (int32_t y = 1; y + 1 < ph; y++)
        for (int32_t x = 1; x + 1 < pw; x++) {
            int32_t v[9], n = 9;
            for (int32_t j = 0; j < 3; j++)
                for (int32_t i = 0; i < 3; i++)
                    v[3 * j + i] = source[size_t(apt_index(w, x - 1 + i, y - 1 + j))];
            extremes e = find_extremes(v, 9);
            if (v[e.max_at] - v[e.min_at] > threshold) continue;
            remove_extremes(v, &n, e);
            // The fixed counts 7, 5 and 3 assume two removals each time. If equal values cause
            // only one, what remains in range is still that same value.
            remove_extremes(v, &n, find_extremes(v, 7));
            e = find_extremes(v, 5);
            if (threshold >= 40) {
                remove_extremes(v, &n, e);
                e = find_extremes(v, 3);
            }
            int32_t own = source[size_t(apt_index(w, x, y))];
            // Limits the pixel to its neighbourhood's middle values. For 50, 50, 51, 51, 52, 52,
            // 53, 54, 60 with 60 in the centre, a threshold of 20 leaves 51 to 53 and stores 53;
            // from 40 up, one more round leaves 51 to 52 and stores 52.
            apt_at(w, p, x, y) = uint8_t(clamp_to(own, v[e.min_at], v[e.max_at]));
        }
}
