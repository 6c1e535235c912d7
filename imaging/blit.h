// Moving pixels from a rectangle of one image into another: plain and
// blended copies, copies through a mask, channel copies and rotated, scaled
// resampling.
//
// Every operation takes the source rectangle (sx, sy, w, h) and the
// destination position in top-down coordinates, clips the rectangle against
// the source and then the position with the same size against the
// destination (image_region_clip), and does nothing when the clipped size is
// empty or an image is missing. Rows are processed from the bottom of the
// rectangle upward; source and destination may be the same image only when
// the rectangles do not overlap.
#pragma once
#include "imaging/image.h"

// Blend modes, per colour channel with d the destination and s the source
// byte: 0 s; 1 multiply (d s) >> 8; 2 screen; 3 darker; 4 lighter;
// 5 difference; 6 exclusion d + s - d s / 128; 7 overlay; 8 hard light;
// 9 soft light; 10 add (saturating); 11 s - d when positive; 12 d | s;
// 13 hue, 14 saturation, 15 lightness of s over d; 16 hue and saturation of s
// with the lightness of d.
constexpr int32_t IMAGE_BLEND_MODES = 17;

// Copies or combines the rectangle. 1-byte source: the byte into a 1-byte
// destination, into R, G and B of RGB, into A only of RGBA. RGB into RGB and
// RGBA into RGBA blend R, G, B by the mode (RGBA takes the source alpha); a
// mode outside 0..16 changes nothing there. RGB into RGBA copies R, G, B and
// sets A to 255; RGBA into RGB copies R, G, B; colour into 1-byte does nothing.
void image_blt(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
               image_record *destination, int32_t dx, int32_t dy, int32_t mode);

// As image_blt, mixed into the destination through byte (mask_channel - 1) of
// the mask pixels at (mask_x, mask_y, w, h) (top-down, w and h as clipped):
// with a = mask byte / 255, a channel becomes v a + d (1 - a) truncated. A
// 1-byte source writes its byte into every channel of the destination (A
// included); modes 1..16 blend where image_blt blends, every other mode
// takes s; into RGBA an RGB source mixes A towards 255, an RGBA source
// towards its own alpha.
// A channel outside 1..mask bytes per pixel does nothing; pixels whose mask
// position lies outside the mask image are left unchanged.
void image_blt_alpha(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                     image_record *destination, int32_t dx, int32_t dy, int32_t mode,
                     const image_record *mask, int32_t mask_x, int32_t mask_y, int32_t mask_channel);

// Copies byte (source_channel - 1) of every source pixel into byte
// (destination_channel - 1) of the destination pixel (channels count from 1:
// R, G, B, A; a 1-byte image has channel 1 only). A channel outside an
// image's range writes nothing.
void image_blt_channel(const image_record *source, int32_t sx, int32_t sy, int32_t w, int32_t h,
                       int32_t source_channel, image_record *destination, int32_t dx, int32_t dy,
                       int32_t destination_channel);

// Rotated, scaled resampling of the source rectangle (sx, sy, sw, sh) into the
// destination rectangle (dx, dy, dw, dh), each clipped against its own image.
// Angle in degrees; zoom multiplies the step through the source (sw / dw),
// which is used on both axes; the turn is about the rectangles' centres.
// Each destination pixel is interpolated from the four source pixels around
// its position, those past an edge of the source rectangle taken from the
// edge; a position outside the rectangle on both axes leaves the pixel
// unchanged. RGB into RGB and RGBA into RGBA only.
void image_rotate_zoom(const image_record *source, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                       image_record *destination, int32_t dx, int32_t dy, int32_t dw, int32_t dh, float angle,
                       float zoom);

// The whole source resampled onto the whole destination (same bytes per
// pixel, 1-byte images included) by the steps of image_rotate_zoom with
// angle 0 and the steps old / new width and old / new height. Unlike
// image_rotate_zoom every destination pixel is written: a position that falls
// outside the source by rounding takes the nearest pixel inside it.
void image_resample(const image_record *source, image_record *destination);
