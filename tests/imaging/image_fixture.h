// Small test images written as the picture reads: rows top-down, each row's
// pixels left to right, every byte of a pixel in turn.
#pragma once
#include "imaging/image.h"

#include <cstring>
#include <memory>
#include <vector>

// A new image holding the bytes (top-down rows); a zero-filled one when
// bytes is empty.
inline image_ptr make_image(int32_t width, int32_t height, int32_t format, const std::vector<int> &bytes = {})
{
    image_ptr image(image_new(width, height, format, nullptr));
    if (!image || bytes.empty()) return image;
    const size_t row = size_t(width) * image->bytes_per_pixel;
    for (int32_t y = 0; y < height; ++y)
        for (size_t i = 0; i < row && y * row + i < bytes.size(); ++i)
            image->pixels[(height - 1 - y) * row + i] = uint8_t(bytes[y * row + i]);
    return image;
}

// The image's bytes, top-down rows.
inline std::vector<int> image_bytes(const image_record *image)
{
    std::vector<int> out;
    if (!image || !image->pixels) return out;
    const size_t row = size_t(image->width) * image->bytes_per_pixel;
    for (int32_t y = image->height - 1; y >= 0; --y)
        for (size_t i = 0; i < row; ++i) out.push_back(image->pixels[y * row + i]);
    return out;
}

// A width x 1 image of the format whose pixel i has every byte i: with
// width 256 an operation's result spells out its lookup table.
inline image_ptr make_ramp(int32_t width, int32_t format)
{
    image_ptr image(image_new(width, 1, format, nullptr));
    for (int32_t i = 0; i < width; ++i)
        memset(image->pixels + i * image->bytes_per_pixel, i, size_t(image->bytes_per_pixel));
    return image;
}
