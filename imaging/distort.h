// Texture making: displacement of pixels by the bytes of map images,
// scattering of a rotated, scaled and tinted brush over a grid, and making
// images tileable.
//
// Map images are read one byte per pixel, the byte at a 1-based channel
// number (1 is the first byte of the pixel, up to the map's bytes per
// pixel); a channel outside that range makes the operation do nothing. Map
// bytes that would lie outside a map count as 128 (no displacement) for the
// distortions.
#pragma once
#include "imaging/image.h"

// Grids above this are refused by the splatters.
constexpr uint32_t SPLATTER_MAX_GRID = 4096;
// Wrapped splats image_splatter2 keeps; later ones are not wrapped.
constexpr int32_t SPLATTER_WRAP_MAX = 1000;
// Columns image_splatter2 adds on each side while it draws.
constexpr int32_t SPLATTER_MARGIN = 30;

// 4-byte source and destination of the same size. Each pixel (column j,
// storage row i) with x < j <= x + w and y < i < y + h takes the source
// pixel displaced by (map_x byte - 128) / divisor columns and
// (map_y byte - 128) / divisor rows (maps read one pixel per displaced pixel
// from their first pixel), wrapped around the width and height; every other
// pixel copies the source. Divisor 0 does nothing. Source and destination
// may be the same image.
void image_distort(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                   image_record *destination, const image_record *map_x, int32_t channel_x,
                   const image_record *map_y, int32_t channel_y, int32_t divisor);
// Copies source into destination (distinct images of one format), then every
// pixel of the rectangle (clipped to the destination) takes the source pixel
// displaced by amount (byte - 128) / 255 columns (map1, read at the map's
// rectangle from (map1_x, map1_y)) and rows (map2).
void image_distort2(const image_record *source, image_record *destination, int32_t x, int32_t y, int32_t w,
                    int32_t h, const image_record *map1, int32_t map1_x, int32_t map1_y, int32_t channel1,
                    const image_record *map2, int32_t map2_x, int32_t map2_y, int32_t channel2,
                    int32_t amount);
// As image_distort2, with map1's byte an angle (256 steps of 1.40625
// degrees) and map2's the length amount byte / 255 of the displacement.
void image_distort_vector2(const image_record *source, image_record *destination, int32_t x, int32_t y,
                           int32_t w, int32_t h, const image_record *map1, int32_t map1_x, int32_t map1_y,
                           int32_t channel1, const image_record *map2, int32_t map2_x, int32_t map2_y,
                           int32_t channel2, int32_t amount);

// Rotated (angle in degrees), scaled resampling of the brush rectangle into
// the destination rectangle (dx, dy, dw, dh), whose pixels wrap around the
// destination's edges. RGB into RGB sets the sample; RGBA into RGBA mixes
// it into R, G, B by the brush alpha (destination alpha kept).
void image_splat(const image_record *brush, int32_t bx, int32_t by, int32_t bw, int32_t bh,
                 image_record *destination, int32_t dx, int32_t dy, int32_t dw, int32_t dh, float angle,
                 float zoom);
// Scatters the brush over a grid x grid lattice of the destination, each
// cell jittered by up to jitter pixels, placed by the density map's byte and
// rotated, scaled and tinted (amount tint) by the other maps at that
// position. The maps are read at the destination's bytes per pixel and
// width. The same seed and maps draw the same splatter.
void image_splatter(image_record *destination, const image_record *brush, const image_record *colour_map,
                    const image_record *density_map, const image_record *rotation_map,
                    const image_record *scale_map, uint32_t grid, uint32_t jitter, uint32_t seed,
                    uint32_t tint);
// As image_splatter, drawn into the destination widened by SPLATTER_MARGIN
// columns on each side (cut back at the end); splats reaching past the right
// edge are drawn again at the left so that the result tiles horizontally.
void image_splatter2(image_record *destination, const image_record *brush, const image_record *colour_map,
                     const image_record *density_map, const image_record *rotation_map,
                     const image_record *scale_map, uint32_t grid, uint32_t jitter, uint32_t seed,
                     uint32_t tint);

// Box blur of radius n of an RGB image as if it were tiled: the image is
// widened by n with borders holding the opposite edges, blurred and cut
// back. Other formats come back unchanged. Nothing for n < 1 or n larger
// than the width or height.
void image_box_blur_tile(image_record *image, int32_t n);
// n > 0: image becomes a copy of other, and other is widened by n with
// borders holding its opposite edges (nothing for n larger than other's
// width or height). n = 0: image is copied into other at (0, 0). n < 0:
// image becomes a copy of other, and other is narrowed by -n on each side.
void image_inset_tile(image_record *image, image_record *other, int32_t n);
