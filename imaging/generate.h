// Image generators: draw into an existing image without a source image, or
// derive a normal map from a height image. Colours are words 0xRRGGBBAA.
// The random patterns seed and draw from the runtime's one generator
// (engine/random.h), so a seed always gives the same pattern; a draw is
// scaled to 0..1 by GEN_DRAW_SCALE.
#pragma once
#include "imaging/image.h"

constexpr float GEN_DRAW_SCALE = 0.00003051851f; // 1 / 32767

// At most this many points are kept by image_cell; larger counts are
// refused (nothing is drawn).
constexpr uint32_t GEN_CELL_MAX_POINTS = 1u << 20;

// Fills the rectangle (top-down, clipped to the image): 1-byte formats get
// the R byte, RGB the R, G, B bytes, RGBA all four.
void image_fill_color(image_record *image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
// Black with white mortar: a line 5 rows high at the top of each course and
// joints 5 columns wide, shifted by half a brick in odd courses.
void image_brick(image_record *image, uint32_t courses, uint32_t bricks_per_course);
// Distance to the nearest of point_count random points (wrapping around the
// edges when wrap is not 0), stretched over 0..255 into every channel; RGBA
// alpha 255.
void image_cell(image_record *image, uint32_t point_count, uint32_t seed, uint8_t wrap);
// White, with count random pixels set to 0 in every byte.
void image_points(image_record *image, uint32_t count, uint32_t seed);
// columns x rows blocks of width / columns by height / rows pixels, each of
// one random colour (alpha 255), drawn column of blocks by column of blocks
// from the top. Nothing but the seeding for a block size of 0.
void image_noise(image_record *image, int32_t seed, int32_t columns, int32_t rows);
// Colour-picker square in the rectangle of an RGB or RGBA image: the top row
// runs from white to the colour, every column darkens to black at the
// bottom. Alpha is not written.
void image_picker(image_record *image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
// Normal map of the first bytes of height into an RGB or RGBA destination:
// R from the vertical and G from the horizontal difference to the next
// pixel, B 255 (alpha not written). wrap 1 takes the neighbours across the
// edges. The destination is written pixel by pixel in storage order, as far
// as both images have pixels.
void image_normalize(const image_record *height, image_record *destination, uint8_t wrap);
