// Plays any input as an Ogg movie served from the resource index (as an
// archive member would be): open, play a little on a manual audio output,
// seek about, loop, close. Inputs whose Theora header declares a large
// picture are skipped so each run stays short.
#include "media/ogg_theora.h"

#include "support/theora_size.h"

#include "engine/buffer.h"
#include "formats/archive.h"
#include "media/media.h"
#include "media/sound.h"
#include "media/audio/audio.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

static const uint64_t fuzz_max_pixels = 1u << 16;

static bool fuzz_large(const uint8_t *data, size_t size)
{
    return theora_declares_large_picture(data, size, fuzz_max_pixels);
}

static void fuzz_play(media_record *m, int blocks)
{
    for (int i = 0; i < blocks; i++) {
        audio_output_pump(audio_system, nullptr, 512);
        media_update(m);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18) || fuzz_large(data, size)) return 0;
    static media_record *m;
    if (!audio_system) {
        audio_system_create(&audio_system);
        audio_system_set_output(audio_system, AUDIO_OUTPUT_MANUAL);
        audio_system_init(audio_system, 8, 0);
        m = media_new();
    }
    archive_entry *entry = archive_entry_new("fuzz.ogg", 0);
    if (!entry) return 0;
    entry->data = buffer_from_bytes(data, int32_t(size));
    entry->length = size;
    resource_index_put(entry);
    if (media_ogg_open(m, u"fuzz.ogg") == 0) {
        uint32_t ms = 0;
        media_length(m, &ms);
        media_play(m);
        fuzz_play(m, 8);
        media_seek(m, 100);
        fuzz_play(m, 4);
        media_seek(m, -5);
        media_seek(m, 1 << 30);
        m->looping = 1;
        fuzz_play(m, 8);
        media_tell(m, &ms);
        media_close(m);
    }
    resource_index_clear();
    return 0;
}
