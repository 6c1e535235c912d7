// Keys that turn colour ranges of an RGBA image into transparency, and the
// red-eye reduction around a point. All work in place. The keys convert
// each pixel to HSV (channels / 255) and change only RGBA images; other
// formats are left alone.
#pragma once
#include "imaging/image.h"

// Where |h - hue_centre| < hue_tolerance: alpha becomes
// (offset - (value_weight v + saturation_weight s)) 256, clamped to 0..255
// and truncated, and R, G, B the pixel's luminance (0 when alpha is 0).
// Elsewhere alpha becomes 255.
void image_blue_key(image_record *image, float hue_centre, float hue_tolerance, float offset,
                    float saturation_weight, float value_weight);
// Where hue_low < h < hue_high and v <= value_high: alpha 0 below value_low,
// else (v - value_low) / (value_high - value_low) 255 truncated. Elsewhere
// 255. Colours are kept.
void image_chroma_key(image_record *image, float hue_low, float hue_high, float value_low, float value_high);
// Pixels whose blue exceeds red and green get alpha from a ramp over
// 2B - G - R: 255 below low, falling to 0 at high, 0 above; the others 255.
void image_blue_key_fast(image_record *image, int32_t low, int32_t high);
// Finds the radius around (x, y) (column, and Y with memory row height - Y)
// where the ratio green / red falls off, and lowers red inside it. RGB and
// RGBA images; the result is the number of rings treated, 0 when the point
// lies outside the image or the format is not handled.
int32_t image_red_eye(image_record *image, int32_t x, int32_t y);
