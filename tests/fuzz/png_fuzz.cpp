// Reads any input as a PNG file. Inputs whose header declares a large
// picture are skipped so each run stays short (a valid file of that size
// decodes slowly, not wrongly).
#include "imaging/imagefile.h"

#include <cstddef>
#include <cstdint>

static const uint64_t fuzz_max_pixels = 1u << 16;

static uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    // The signature (8 bytes), the header chunk's length and type, then width and height.
    if (size >= 24 && uint64_t(be32(data + 16)) * be32(data + 20) > fuzz_max_pixels) return 0;
    image_free(image_decode_png(data, size));
    return 0;
}
