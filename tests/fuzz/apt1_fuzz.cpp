// Decodes any input as an APT1 stream. Headers that declare large images are
// skipped so each run stays short: a tiny body may describe a huge picture.
#include "imaging/apt1.h"

#include "engine/buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

static uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    if (size >= APT_FILE_HEADER_SIZE) {
        uint64_t height = be32(data + 10), width = be32(data + 14);
        if (width * height > (1u << 16)) return 0;
    }
    byte_buffer *stream = buffer_from_bytes(data, int32_t(size));
    int32_t format, width, height;
    float quality;
    free(apt_decode(stream, &format, &width, &height, &quality));
    buffer_free(stream);
    return 0;
}
