// Perlin gradient noise and its octave sums.
#include "render/noise.h"

#include "engine/library/random.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace
{

// Must stay a power of two: cells are wrapped with a mask of NOISE_SIZE - 1.
constexpr int NOISE_SIZE = 256;
constexpr int NOISE_TABLE = NOISE_SIZE + NOISE_SIZE + 2;

// The second half repeats the first so corner lookups never wrap.
int32_t noise_permutation[NOISE_TABLE];
// One direction per entry, of length 1 or, rarely, 0. All zero until the first noise_rebuild, so
// noise_at gives 0 for finite coordinates before any image has been made.
float noise_gradient[NOISE_TABLE][3];
// Weight of each octave. A rebuild writes only as many entries as it has octaves; later ones may
// be left from an earlier image.
float noise_exponent[NOISE_MAX_OCTAVES];
float noise_frequency = 1;

// Draws new random tables, so it advances the shared random generator and changes what noise_at
// returns from then on. octaves must not exceed NOISE_MAX_OCTAVES.
void noise_rebuild(float h, float lacunarity, int octaves)
{
    noise_frequency = 1;
    for (int i = 0; i < octaves; i++) {
        // Each weight is the octave's frequency to the power -h: with h 1 and lacunarity 2 the
        // weights are 1, 0.5, 0.25 and so on.
        noise_exponent[i] = std::pow(noise_frequency, -h);
        noise_frequency *= lacunarity;
    }
    for (int i = 0; i < NOISE_SIZE; i++) {
        noise_permutation[i] = i;
        float *g = noise_gradient[i];
        for (int k = 0; k < 3; k++)
            g[k] = float(random_next() % (NOISE_SIZE + NOISE_SIZE) - NOISE_SIZE) / NOISE_SIZE;
        float len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        // A vector drawn as 0, 0, 0 has no direction and is left as it is, which avoids a division
        // by zero.
        if (len > 0)
            for (int k = 0; k < 3; k++) g[k] /= len;
    }
    // Entries are only swapped, so each number from 0 to 255 still occurs exactly once.
    for (int i = NOISE_SIZE - 1; i > 0; i--) {
        int j = random_next() % NOISE_SIZE;
        int32_t t = noise_permutation[i];
        noise_permutation[i] = noise_permutation[j];
        noise_permutation[j] = t;
    }
    // Must come after the shuffle, so that entry 256 + i equals the final entry i. Lookups add two
    // numbers of at most 255 and so reach index 510 at most.
    for (int i = 0; i < NOISE_SIZE + 2; i++) {
        noise_permutation[NOISE_SIZE + i] = noise_permutation[i];
        for (int k = 0; k < 3; k++) noise_gradient[NOISE_SIZE + i][k] = noise_gradient[i][k];
    }
}

// Lower and upper cell of one coordinate and the offsets from both. A
// coordinate too large for an integer cell (or not finite) falls into cell 0.
void noise_cell(float t, int *lower, int *upper, float *f0, float *f1)
{
    // 4096 is 16 times the table size, so the shift leaves the cell unchanged but makes truncation
    // round down for coordinates above -4096. For -0.25 the sum is 4095.75: lower cell 255, upper
    // cell 0, offsets 0.75 and -0.25.
    double s = double(t) + 4096.0;
    double whole = std::trunc(s);
    // Checked before the conversion below, which is undefined for values an int64_t cannot hold.
    if (!std::isfinite(whole) || std::fabs(whole) > 9.0e15) {
        *lower = 0;
        *f0 = 0;
    } else {
        *lower = int(int64_t(whole) & (NOISE_SIZE - 1));
        *f0 = float(s - whole);
    }
    *upper = (*lower + 1) & (NOISE_SIZE - 1);
    *f1 = *f0 - 1;
}

float noise_curve(float f)
{
    // Runs from 0 to 1 with zero slope at both ends, so neighbouring cells join without a visible
    // crease; 0.25 gives 0.15625 and 0.5 gives 0.5.
    return f * f * (3 - 2 * f);
}

float noise_lerp(float t, float a, float b)
{
    return a + t * (b - a);
}

float noise_dot(int index, float x, float y, float z)
{
    const float *g = noise_gradient[index];
    return x * g[0] + y * g[1] + z * g[2];
}

enum noise_kind { NOISE_FBM, NOISE_TURBULENCE, NOISE_MULTIFRACTAL, NOISE_HETERO, NOISE_HYBRID };

// Sums the octaves for one point, multiplying the coordinates by lacunarity after each. It reads
// the weights left by noise_rebuild, which must have run with the same lacunarity and at least as
// many octaves.
float noise_pixel(noise_kind kind, float lacunarity, int octaves, float offset, float x, float y, float z)
{
    float v = 0, w = 0;
    for (int k = 0; k < octaves; k++) {
        float n = noise_at(x, y, z);
        switch (kind) {
            case NOISE_FBM: v += n * noise_exponent[k]; break;
            case NOISE_TURBULENCE: v += std::fabs(n * noise_exponent[k]); break;
            case NOISE_MULTIFRACTAL: v += offset * noise_frequency * n; break;
            // The first octave sets the base value, and each later one adds in proportion to the
            // sum so far, so low areas stay smooth and high ones grow rough. With v 1, n + offset
            // 1 and weight 0.5, v becomes 1.5.
            case NOISE_HETERO: v = k == 0 ? n + offset : v + v * (n + offset) * noise_exponent[k]; break;
            case NOISE_HYBRID:
                if (k == 0) {
                    v = w = (n + offset) * noise_exponent[0];
                } else {
                    // w is the previous octave's contribution and scales this one. Capping it at 1
                    // keeps strong octaves from amplifying the following ones.
                    if (w > 1) w = 1;
                    float g = (n + offset) * noise_exponent[k] * w;
                    v += g;
                    w = g;
                }
                break;
        }
        x *= lacunarity;
        y *= lacunarity;
        z *= lacunarity;
    }
    if (kind == NOISE_HYBRID && octaves > 0) v = v * 0.5f - 1;
    return v;
}

// Fills a malloc'ed buffer of width times height floats, row by row, scaled to 0 to 1; the caller
// owns it. Null for an empty size, a byte count that overflows, or no memory.
float *noise_image(noise_kind kind, float h, float lacunarity, int octaves, float offset, int width,
                   int height)
{
    if (width < 1 || height < 1) return nullptr;
    size_t count = size_t(width) * size_t(height);
    if (count > SIZE_MAX / sizeof(float)) return nullptr;
    float *out = static_cast<float *>(std::malloc(count * sizeof(float)));
    if (!out) return nullptr;
    // The weight table has NOISE_MAX_OCTAVES entries. With 0 octaves every pixel is 0, and so is
    // the image.
    octaves = octaves < 0 ? 0 : octaves > NOISE_MAX_OCTAVES ? NOISE_MAX_OCTAVES : octaves;
    // Once per image and before the first pixel, so all pixels share the same tables.
    noise_rebuild(h, lacunarity, octaves);
    // About 129 pixels span one noise cell in the first octave.
    const float step = 0.007751938f; // 1 / 129
    float smallest = FLT_MAX, largest = -FLT_MAX;
    for (int i = 0; i < height; i++)
        for (int j = 0; j < width; j++) {
            float v = noise_pixel(kind, lacunarity, octaves, offset, j * step + 1, i * step + 1, 0.5f);
            out[size_t(i) * width + j] = v;
            // A NaN fails both comparisons and so leaves the limits untouched; the loop below
            // turns such a pixel into 0.
            if (v < smallest) smallest = v;
            if (v > largest) largest = v;
        }
    // An image of one value (or none finite) becomes all 0.
    float range = largest - smallest;
    for (size_t i = 0; i < count; i++) {
        // Stretches the values to the full range: with limits -0.5 and 1.5, a value of 0 becomes
        // 0.25.
        float v = range > 0 && std::isfinite(range) ? (out[i] - smallest) / range : 0;
        out[i] = std::isfinite(v) ? v : 0;
    }
    return out;
}

} // namespace

float noise_at(float x, float y, float z)
{
    int bx0, bx1, by0, by1, bz0, bz1;
    float rx0, rx1, ry0, ry1, rz0, rz1;
    noise_cell(x, &bx0, &bx1, &rx0, &rx1);
    noise_cell(y, &by0, &by1, &ry0, &ry1);
    noise_cell(z, &bz0, &bz1, &rz0, &rz1);
    // Each corner's gradient is found by chained lookups: permute the x cell, add the y cell,
    // permute again, add the z cell. The same cell thus gives the same gradient every time until
    // the tables are rebuilt.
    int i = noise_permutation[bx0], j = noise_permutation[bx1];
    int b00 = noise_permutation[i + by0], b10 = noise_permutation[j + by0];
    int b01 = noise_permutation[i + by1], b11 = noise_permutation[j + by1];
    float sx = noise_curve(rx0), sy = noise_curve(ry0), sz = noise_curve(rz0);
    // Each corner contributes its gradient times the offset from that corner. The eight results
    // are blended along x, then y, then z; a and b are reused for the upper z layer.
    float a = noise_lerp(sx, noise_dot(b00 + bz0, rx0, ry0, rz0), noise_dot(b10 + bz0, rx1, ry0, rz0));
    float b = noise_lerp(sx, noise_dot(b01 + bz0, rx0, ry1, rz0), noise_dot(b11 + bz0, rx1, ry1, rz0));
    float c = noise_lerp(sy, a, b);
    a = noise_lerp(sx, noise_dot(b00 + bz1, rx0, ry0, rz1), noise_dot(b10 + bz1, rx1, ry0, rz1));
    b = noise_lerp(sx, noise_dot(b01 + bz1, rx0, ry1, rz1), noise_dot(b11 + bz1, rx1, ry1, rz1));
    float d = noise_lerp(sy, a, b);
    return noise_lerp(sz, c, d);
}

// The offset passed on is 0 because this sum does not use one; the same holds for turbulence.
float *noise_fbm_image(float h, float lacunarity, int octaves, int width, int height)
{
    return noise_image(NOISE_FBM, h, lacunarity, octaves, 0, width, height);
}

float *noise_turbulence_image(float h, float lacunarity, int octaves, int width, int height)
{
    return noise_image(NOISE_TURBULENCE, h, lacunarity, octaves, 0, width, height);
}

float *noise_multifractal_image(float h, float lacunarity, int octaves, float offset, int width, int height)
{
    return noise_image(NOISE_MULTIFRACTAL, h, lacunarity, octaves, offset, width, height);
}

float *noise_hetero_multifractal_image(float h, float lacunarity, int octaves, float offset, int width,
                                       int height)
{
    return noise_image(NOISE_HETERO, h, lacunarity, octaves, offset, width, height);
}

float *noise_hybrid_multifractal_image(float h, float lacunarity, int octaves, float offset, int width,
                                       int height)
{
    return noise_image(NOISE_HYBRID, h, lacunarity, octaves, offset, width, height);
}
