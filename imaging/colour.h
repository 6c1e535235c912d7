// Colour arithmetic of the image library: 4 x 4 colour matrices (built and
// composed so that hue rotation keeps luminance), the region operation that
// applies one, the luminance of a pixel, and RGB <-> HSV / HSL.
#pragma once
#include "imaging/image.h"

// Sixteen real32 values, four rows of four. A colour is a row vector: row 0
// holds what red contributes to the output red, green and blue (m[0..2]),
// row 1 green's (m[4..6]), row 2 blue's (m[8..10]), row 3 the offsets
// (m[12..14]); m[3], m[7], m[11] are 0 and m[15] is 1.
struct color_matrix {
    float m[16];
};

// Luminance weights of red, green and blue.
constexpr float COLOR_LUM_RED = 0.3086f;
constexpr float COLOR_LUM_GREEN = 0.6094f;
constexpr float COLOR_LUM_BLUE = 0.082f;

void color_matrix_identity(color_matrix *m);
// result = a followed by b: result[i][j] = sum over k of a[i][k] b[k][j].
// result may be a or b.
void color_matrix_multiply(const color_matrix *b, const color_matrix *a, color_matrix *result);

// Each builder makes its own matrix B and replaces m by m followed by B.
// B: the offsets m[12], m[13], m[14] = t.
void color_matrix_offset(color_matrix *m, float t);
// B: saturation s about the luminance axis (1 keeps, 0 gives grey).
void color_matrix_saturation(color_matrix *m, float s);
// B: rotation about the red axis (m[5] = cos, m[6] = sin, m[9] = -sin, m[10] = cos).
void color_matrix_rotate_red(color_matrix *m, float sine, float cosine);
// B: rotation about the green axis (m[0] = cos, m[2] = -sin, m[8] = sin, m[10] = cos).
void color_matrix_rotate_green(color_matrix *m, float sine, float cosine);
// B: rotation about the blue axis (m[0] = cos, m[1] = sin, m[4] = -sin, m[5] = cos).
void color_matrix_rotate_blue(color_matrix *m, float sine, float cosine);
// B: blue gains dr times red and dg times green (m[2] = dr, m[6] = dg).
void color_matrix_shear_blue(color_matrix *m, float dr, float dg);
// m followed by a rotation of hue by degrees that keeps luminance.
void color_matrix_hue_rotate(color_matrix *m, float degrees);
// (r, g, b) times m, in real32.
void color_matrix_apply(const color_matrix *m, float r, float g, float b, float *out_r, float *out_g,
                        float *out_b);

// Region operation (clipping of image_region_clip): every pixel's colour
// times m, clamped to 0..255 and truncated. RGB into RGB and RGBA into RGBA
// only; an RGBA destination keeps its own alpha.
void image_apply_color_matrix(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                              image_record *destination, int32_t dx, int32_t dy, const color_matrix *m);

// (r 0.3086 + g 0.6094 + b 0.082) truncated.
uint8_t rgb_luminance(uint8_t r, uint8_t g, uint8_t b);

// Channels in 0..1. HSV: h and s are 0 for a colour within 0.0001 of grey.
void rgb_to_hsv(double r, double g, double b, double *h, double *s, double *v);
// HSL: a grey colour has s 0 and h -1.
void rgb_to_hsl(double r, double g, double b, double *h, double *s, double *l);
void hsl_to_rgb(double h, double s, double l, double *r, double *g, double *b);
// One channel of hsl_to_rgb from m1, m2 and the hue times 6 (shifted).
double hsl_hue_to_channel(double m1, double m2, double h6);
