// Neighbourhood filters of the image library: a 3 x 3 convolution over a
// rectangle, a running-sum box blur, a weighted blur of 1-byte images, and an
// automatic multi-scale retinex with colour restoration built on a recursive
// Gaussian.
#pragma once
#include "imaging/image.h"

// The weighted blur refuses larger radii (its sums would leave 64 bits).
constexpr int32_t FILTER_GAUSSIAN_MAX_RADIUS = 65535;
// The box blur divides through a table up to this radius and directly above
// it (any radius works; the table would grow with it).
constexpr int32_t FILTER_BOX_TABLE_MAX_RADIUS = 1024;

// Retinex settings.
constexpr int32_t RETINEX_LARGEST_SCALE = 240;
constexpr int32_t RETINEX_SCALE_COUNT = 3;
constexpr int32_t RETINEX_SCALE_MODE = 0; // 0 uniform, 1 low scales, 2 high scales
constexpr float RETINEX_VARIANCE_FACTOR = 1.2f;
constexpr double RETINEX_RESTORATION_FACTOR = 128.0;

// Region operation (clipping of image_region_clip): every colour channel of
// the rectangle becomes the 3 x 3 sum k[0] lower left, k[1] lower,
// k[2] lower right, k[3] left, k[4] centre, k[5] right, k[6] upper left,
// k[7] upper, k[8] upper right ("lower" is the row below in the picture)
// divided by divisor, clamped to 0..255 and truncated; divisor 0 makes
// positive sums 255 and others 0. Neighbours beyond the rectangle's edges
// repeat the edge pixel; a rectangle touching the source's top or bottom row
// leaves that row out. RGB or RGBA into RGB or RGBA, destination alpha is
// never written. Source and destination may be the same image.
void image_kernel(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                  image_record *destination, int32_t dx, int32_t dy, int32_t divisor, const int32_t k[9]);

// Box blur of radius r (a horizontal then a vertical running mean over
// 2r + 1 pixels, window positions clamped into the image, each pass
// truncated) for images of 1, 3 or 4 bytes per pixel; each does nothing
// unless the image's bytes per pixel match or for a radius below 1.
void image_box_blur_1(image_record *image, int32_t radius);
void image_box_blur_3(image_record *image, int32_t radius);
void image_box_blur_4(image_record *image, int32_t radius);
// 0 for radius <= 0 or a missing image (nothing done), -1 for an unknown
// format, else 0 after the blur of the image's format.
int32_t image_box_blur(image_record *image, int32_t radius);
// The blur for the image's bytes per pixel; nothing for a radius below 1.
void image_box_blur_by_depth(image_record *image, int32_t radius);

// Weighted blur of a 1-byte image in place: weights (a - |m|)^2 for the
// offsets m = -a..a, a horizontal then a vertical pass, each the integer
// mean of the taps inside the image. Nothing for a radius below 1 or above
// FILTER_GAUSSIAN_MAX_RADIUS, or an image of another depth.
void image_gaussian_1(image_record *image, int32_t radius);
// 0 for radius <= 0 or a missing image, -1 for RGB or RGBA, else 0 after
// image_gaussian_1.
int32_t image_gaussian(image_record *image, int32_t radius);

// The recursive Gaussian of Young and van Vliet.
struct gauss_coefficients {
    double q, b0, b1, b2, b3, B;
};
gauss_coefficients gauss_recursive_coefficients(double sigma);
// Filters n samples of in spaced stride apart into out (same spacing): a
// forward then a backward recursion.
void gauss_recursive_filter(int32_t n, const gauss_coefficients &c, const float *in, float *out,
                            int32_t stride);
// count scales spread up to largest (mode 0 uniform, 1 and 2 exponential).
void retinex_scales(float *scales, int32_t count, int32_t mode, int32_t largest);
// Multi-scale retinex with colour restoration on channels 0..2 of the
// pixels, in place; bytes_per_pixel of at least 3. When its buffers cannot be
// allocated the pixels stay as they were.
void image_auto_retinex(uint8_t *pixels, int32_t width, int32_t height, int32_t bytes_per_pixel);
