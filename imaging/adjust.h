// Tone and colour adjustments: point operations on the pixels of a
// rectangle. Each takes the source rectangle (x, y, w, h) of the source image
// and a destination position (dx, dy) in top-down coordinates, clipped as by
// image_region_clip; nothing happens when the clipped size is empty, an
// image is missing, or the format pair is not handled.
//
// Format pairs of the table lookups, inversion and black and white (1-byte
// is ALPHA or LUMINANCE):
//   ALPHA source:     1-byte gets the table value; RGB gets it in R, G, B;
//                     RGBA in A only.
//   LUMINANCE source: 1-byte gets the table value; RGB and RGBA in R, G, B.
//   RGB source:       RGB and RGBA get R, G, B; RGBA keeps its alpha.
//   RGBA source:      the same, except that the lookups copy the source
//                     alpha into an RGBA destination.
// Only image_apply_lut handles 1-byte sources.
#pragma once
#include "engine/library/vecmath.h"
#include "imaging/image.h"

// Every written channel c becomes table[c] (256 entries).
void image_apply_lut(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy, const uint8_t *table);
// R, G and B each through its own table; RGB and RGBA sources only.
void image_apply_rgb_luts(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                          image_record *destination, int32_t dx, int32_t dy, const uint8_t *red,
                          const uint8_t *green, const uint8_t *blue);

// step = 255 / levels (127 when larger, and for levels <= 0);
// table[i] = step trunc(i / step).
void image_posterise(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy, int32_t levels);
// One table from the five settings (0 each gives the identity): contrast
// about 127, brightness, darkening, and the shadow and highlight tone curves
// in percent.
void image_brightness_contrast(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                               image_record *destination, int32_t dx, int32_t dy, int32_t brightness,
                               int32_t contrast, int32_t darkening, int32_t shadow, int32_t highlight);
// Colour temperature through K = exp((t + 255) / 255 - 1): red becomes
// 255 - K (255 - red) and blue blue K, so t > 0 turns the picture towards
// blue and t < 0 towards red; green is unchanged.
void image_temperature(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                       image_record *destination, int32_t dx, int32_t dy, int32_t t);
// Each channel scaled by 1 - g + g channel / 255 of the colour word
// 0xRRGGBBAA, g = amount / 512; the low eight bits of the truncated product
// are stored (amounts 0..512 stay within 0..255).
void image_tint(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                image_record *destination, int32_t dx, int32_t dy, int32_t amount, uint32_t colour);
// Colour matrix: offset lightness / 2, saturation saturation / 100, hue
// rotation hue / 2 degrees. RGB into RGB and RGBA into RGBA only.
void image_hsl(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
               image_record *destination, int32_t dx, int32_t dy, int32_t hue, int32_t saturation,
               int32_t lightness);
// Stretches the luminance between its 1 % and 99 % points over 0..256 on all
// three channels; nothing when they meet. RGB and RGBA sources only.
void image_auto_color(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                      image_record *destination, int32_t dx, int32_t dy);
// The same stretch per channel, from one histogram per channel.
void image_auto_contrast(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                         image_record *destination, int32_t dx, int32_t dy);
// 255 - c on R, G, B; an RGBA destination keeps its alpha.
void image_invert(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                  image_record *destination, int32_t dx, int32_t dy);
// R / 3 + G / 3 + B / 3 (integer divisions) into R, G and B.
void image_black_white(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                       image_record *destination, int32_t dx, int32_t dy);
// Draws a smoothed R, G, B histogram chart of the rectangle, 255 columns by
// 127 rows, into the destination at (dx, dy). Both images RGB or RGBA, and
// the chart wholly inside the destination, else nothing is drawn.
void image_histogram(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy);
// Scans the clipped rectangle of an RGB or RGBA image from its bottom row up,
// each row left to right, for a pixel whose R, G, B equal those of the colour
// word (alpha ignored). On a match *found_x gets its column, *found_y its
// top-down row, and the result is true; otherwise both are left alone.
bool image_find_color(const image_record *image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour,
                      int32_t *found_x, int32_t *found_y);

// The cubic Bezier point at t of the four control points, componentwise in
// real32: c = 3 (p1 - p0), b = 3 (p2 - p1) - c, a = p3 - p0 - c - b,
// a t^3 + b t^2 + c t + p0.
vec3 image_curve_point(const vec3 *p0, const vec3 *p1, const vec3 *p2, const vec3 *p3, float t);
