// Colour values and the script class `color` (alias `colour`).
//
// A colour is the uint32 0xRRGGBBAA, kept in memory as a little-endian word:
// its bytes in memory order are alpha, blue, green, red. The class exposes
// the channels as properties and carries 148 named colour constants; the
// pixel operations below are the per-pixel steps of the image effects.
#pragma once
#include <cstdint>

constexpr int32_t COLOR_TYPE_ID = 47;

inline uint8_t color_red(uint32_t c)
{
    return uint8_t(c >> 24);
}
inline uint8_t color_green(uint32_t c)
{
    return uint8_t(c >> 16);
}
inline uint8_t color_blue(uint32_t c)
{
    return uint8_t(c >> 8);
}
inline uint8_t color_alpha(uint32_t c)
{
    return uint8_t(c);
}
inline uint32_t color_make(uint8_t r, uint8_t g, uint8_t b, uint8_t alpha)
{
    return uint32_t(r) << 24 | uint32_t(g) << 16 | uint32_t(b) << 8 | alpha;
}

// One named colour of the class constants.
struct color_named {
    const char *name;
    uint32_t value;
};
// The 148 named colours in their registration order (transparent last).
extern const color_named color_named_table[];
extern const int32_t color_named_count;

// --- Pixel operations (channels read as bytes, results cut to integers and
// kept within 0..255; alpha is kept unless said otherwise) ---

// r, g, b = 0.239 r + 0.686 g + 0.075 b.
uint32_t pixel_to_grey(uint32_t colour);
// With l = (0.299 r + 0.587 g + 0.114 b) / 255: r = min(1, l + 0.191),
// g = max(0, l - 0.054), b = max(0, l - 0.221), each times 255.
uint32_t pixel_sepia(uint32_t colour);
// Each of r, g, b: min(1, (factor + 1) c / 255) times 255.
uint32_t pixel_brighten(uint32_t colour, double factor);
// Each of r, g, b: max(0, c / 255 - factor c / 255) times 255.
uint32_t pixel_darken(uint32_t colour, double factor);
// n key colours evenly spaced over 0..255; all four channels interpolated
// between the two keys around v. One key gives that key; no key (n < 1)
// leaves *out as it is.
void pixel_gradient_lookup(uint32_t *out, uint8_t v, const uint32_t *keys, int32_t n);
// n key colours at ascending positions in 0..1; t = v / 255 clamped to the
// first and last position, interpolated in the first segment holding t. One
// key gives that key; no key leaves *out as it is; positions out of order
// that leave t in no segment give the last key.
void pixel_palette_interpolate(uint32_t *out, uint8_t v, const uint32_t *keys, const float *positions,
                               int32_t n);

// Registers one named constant of type color on `color`.
void color_register_constant(const char *name, uint32_t value);

// Registers `color` (type 47, parent object), its alias `colour`, the
// channel properties, to_gray_scale/to_grey_scale and the named colours.
void color_register_class();
