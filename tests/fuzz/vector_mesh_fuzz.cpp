// Reads any input as a vector mesh file: the tagged container, then its
// command stream, with a private outline so every stroking path runs.
#include "engine/buffer.h"
#include "formats/tagged.h"
#include "scene/shape.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) return 0;
    byte_buffer *source = buffer_from_bytes(data, int32_t(size));
    jwex_container *c = jw_open_buffer(source, 0);
    if (c && c->magic == VECTOR_MESH_TAG && c->chunk_count > 0)
        mesh_set_free(vector_mesh_from_commands(c->chunks[0].data, 1.5f, 0x000000FF));
    jw_free(c);
    buffer_free(source);
    return 0;
}
