// Reads any input as each kind of image file: TGA, JPEG, tagged image file
// and image document (served from the resource index, as an archive
// member would be). Inputs whose headers declare large pictures are skipped
// so each run stays short: a tiny body may describe a huge picture.
#include "imaging/imagefile.h"

#include "engine/buffer.h"
#include "formats/archive.h"
#include "imaging/apt1.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

static const uint64_t fuzz_max_pixels = 1u << 16;

static uint32_t be16(const uint8_t *p)
{
    return uint32_t(p[0]) << 8 | p[1];
}
static uint32_t be32(const uint8_t *p)
{
    return be16(p) << 16 | be16(p + 2);
}

static bool fuzz_large(const uint8_t *data, size_t size)
{
    if (size >= size_t(TGA_HEADER_SIZE) &&
        uint64_t(data[12] | data[13] << 8) * uint32_t(data[14] | data[15] << 8) > fuzz_max_pixels)
        return true;
    for (size_t i = 0; i + 9 <= size; i++) {
        // A JPEG frame header: FF C0..CF except the table markers C4, C8, CC.
        if (data[i] == 0xFF && (data[i + 1] & 0xF0) == 0xC0 && data[i + 1] != 0xC4 && data[i + 1] != 0xC8 &&
            data[i + 1] != 0xCC && uint64_t(be16(data + i + 5)) * be16(data + i + 7) > fuzz_max_pixels)
            return true;
        // An APT1 stream header, stored as it is.
        if (i + APT_FILE_HEADER_SIZE <= size && be32(data + i) == uint32_t(APT_MAGIC) &&
            uint64_t(be32(data + i + 10)) * be32(data + i + 14) > fuzz_max_pixels)
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20) || fuzz_large(data, size)) return 0;
    image_free(image_decode_tga(data, size));

    byte_buffer *file = buffer_from_bytes(data, int32_t(size));
    image_free(image_decode_jwi(file));

    if (size > 0) {
        FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "rb");
        if (stream) {
            image_free(image_decode_jpeg(stream));
            fclose(stream);
        }
    }

    archive_entry *entry = archive_entry_new("fuzz.tsm", 0);
    if (entry) {
        entry->data = file;
        entry->length = file->length;
        file = nullptr;
        resource_index_put(entry);
        image_free(image_load_tsm(u"fuzz.tsm"));
        resource_index_clear();
    }
    buffer_free(file);
    return 0;
}
