// Barcode reading: EAN-13, EAN-8, UPC-A, UPC-E (with their +2 and +5
// add-ons) and Code 128 read from an image by ZBar's bar decoder and linear
// scanner. The image is walked as
// scan lines of luminance samples: five straight lines across its longer
// side, then shallow and steep diagonals that wrap around the left and
// right edges; the text of the last symbol decoded in walk order is the
// result. The image is only read. Main thread only (the decoder's handler
// writes one module result).
#pragma once
#include "imaging/image.h"

#include <cstdint>
#include <string>

// Called for every walked pixel with its column, its memory row (counted
// from the bottom) and its first byte; false stops the walk.
typedef bool (*barcode_walk_fn)(void *user, int32_t x, int32_t y, const uint8_t *pixel);

// Walks a width x height image of bytes_per_pixel bytes (1 when 0) and the
// row step row_bytes (at least width * bytes_per_pixel): the five straight
// lines, the shallow diagonals (starting every width / 4 columns, first up
// from row 0, then down from the top row) and the steep diagonals (every
// width / 8 columns, first down from the top row, then up from row 0).
// Spacings below one column count as one.
void barcode_walk(const uint8_t *pixels, int32_t width, int32_t height, int32_t bytes_per_pixel,
                  int32_t row_bytes, barcode_walk_fn feed, void *user);

// "NAME" + add-on + ":" + data of the last symbol decoded, for example
// "EAN-13:4006381333931", or "EAN-13+5:400638133393151234" for a code with
// a five-digit add-on (the add-on's digits after the code's); empty when
// nothing was decoded. ALPHA images are
// read by their byte, RGB and RGBA images by R + G + B; other formats (and
// images without pixels) give the empty text.
std::u16string barcode_read(const image_record *image);
