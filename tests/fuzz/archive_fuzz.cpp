// Opens any input as a publication archive held in memory (an archive stored
// inside another), then loads every entry it lists.
#include "formats/archive.h"

#include "engine/buffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    archive_entry *document = archive_entry_new("fuzz.tsm", 0);
    document->data = buffer_from_bytes(data, int32_t(size));
    resource_index_put(document);
    archive_context *a = tsm_open(u"fuzz.tsm");
    if (a) {
        std::vector<const char *> names;
        for (void *e = avlFirst(a->entries); e; e = avlNext(a->entries))
            names.push_back(static_cast<archive_entry *>(e)->name);
        for (const char *name : names) tsm_load_entry(a, name);
        tsm_seek_data(a);
        tsm_close(a);
    }
    resource_index_clear();
    return 0;
}
