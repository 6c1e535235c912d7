// Sound files through the resource layer's loader.
#include "media/audio_resource.h"

#include "engine/log.h"
#include "engine/wstring.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

byte_buffer *audio_resource_local_file(const char *name, int64_t *file_time)
{
    if (file_time) *file_time = 0;
    std::ifstream in(name, std::ios::binary);
    if (!in) return nullptr;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > size_t(INT32_MAX)) return nullptr;
    return buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
}

audio_resource_loader audio_resource_load = audio_resource_local_file;

} // namespace

void audio_resource_set_loader(audio_resource_loader loader)
{
    audio_resource_load = loader ? loader : audio_resource_local_file;
}

byte_buffer *audio_resource_read(const char16_t *name)
{
    if (!name || !name[0]) return nullptr;
    const std::string narrow = to_utf8(name);
    return audio_resource_load(narrow.c_str(), nullptr);
}

int32_t audio_resource_open(audio_system_record *system, const char16_t *name, uint32_t mode,
                            audio_sound **sound)
{
    if (!sound) return AUDIO_ERR_INVALID_PARAM;
    *sound = nullptr;
    byte_buffer *bytes = audio_resource_read(name);
    // A file the script named that gives no sound says so once, with the reason.
    if (!bytes) {
        if (name && name[0]) log_printf("warn: Sound file \"%ls\" not loaded: file not found\n", name);
        return AUDIO_ERR_FILE;
    }
    const int32_t opened = audio_sound_open_memory(system, bytes->data, size_t(bytes->length),
                                                   mode & ~AUDIO_MODE_UTF16_NAME, sound);
    buffer_free(bytes);
    if (opened == AUDIO_ERR_FILE || opened == AUDIO_ERR_FORMAT)
        log_printf("warn: Sound file \"%ls\" not loaded: damaged or not a sound file of a known format\n",
                   name);
    return opened;
}
