// The named-image cache: each image named by file name (the texture images
// of materials) is loaded once and the same image_record is handed to every
// later request, after checking the texture limits the caller asks for.
// Entries and their images stay for the life of the process; callers use an
// entry's image and never free it. Main thread only.
#pragma once
#include "imaging/image.h"

#include <cstdint>

// Limit flags of image_cache_get, tested in this order.
enum : int32_t {
    IMAGE_CACHE_MAX_2048 = 0x01,    // width and height at most 2048
    IMAGE_CACHE_ROW_POWER = 0x02,   // width a power of two, height exactly 1
    IMAGE_CACHE_POWERS = 0x04,      // width and height powers of two
    IMAGE_CACHE_SQUARE = 0x08,      // width equals height
    IMAGE_CACHE_MAKE_POWERS = 0x10, // resize the cached image to the next powers of two
};

constexpr int32_t IMAGE_CACHE_MAX_SIDE = 2048;

struct image_cache_entry {
    int32_t atom;        // the interned file name
    image_record *image; // owned by the entry; never null
};

// The entry for the file name, loaded through image_load on first request
// (a failed load adds nothing, so the next request tries again). A failed
// limit check reports its text through error_message and gives null; the
// entry stays cached as it is. Null for a null or empty name.
image_cache_entry *image_cache_get(const char16_t *name, int32_t flags);
// The entry of a name atom, or null.
image_cache_entry *image_cache_lookup(int32_t atom);
