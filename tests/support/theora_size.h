// For the fuzz targets that play Ogg movies: whether the input holds a
// Theora identification header ("\x80theora", 3 version bytes, then the
// frame size in 16-pixel macroblocks as two big-endian 16-bit counts)
// declaring a picture of more than max_pixels, which would make a run slow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

inline bool theora_declares_large_picture(const uint8_t *data, size_t size, uint64_t max_pixels)
{
    for (size_t i = 0; i + 14 <= size; i++)
        if (data[i] == 0x80 && memcmp(data + i + 1, "theora", 6) == 0) {
            uint64_t w = uint64_t(data[i + 10] << 8 | data[i + 11]) * 16;
            uint64_t h = uint64_t(data[i + 12] << 8 | data[i + 13]) * 16;
            if (w * h > max_pixels) return true;
        }
    return false;
}
