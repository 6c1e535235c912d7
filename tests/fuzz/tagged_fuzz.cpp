// Reads any input as a tagged container.
#include "formats/tagged.h"

#include "engine/buffer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    byte_buffer *source = buffer_from_bytes(data, int32_t(size));
    jw_free(jw_open_buffer(source, 0));
    buffer_free(source);
    return 0;
}
