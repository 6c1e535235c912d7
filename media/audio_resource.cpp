// Sound files through the resource reader.
#include "media/audio_resource.h"

#include "engine/log.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

namespace
{

int audio_resource_open_local(const char *name)
{
    return resource_reader_installed() ? -1 : open(name, O_RDONLY | O_CLOEXEC);
}

audio_resource_file_opener audio_resource_open_file = audio_resource_open_local;

} // namespace

void audio_resource_set_opener(audio_resource_file_opener opener)
{
    audio_resource_open_file = opener ? opener : audio_resource_open_local;
}

byte_buffer *audio_resource_read(const char16_t *name)
{
    if (!name || !name[0]) return nullptr;
    return resource_read_new(name, nullptr);
}

// Logs why a named file gave no sound (a damaged file or an unknown format);
// hands the engine's answer on.
static int32_t audio_resource_said(int32_t opened, const char16_t *name)
{
    if (opened == AUDIO_ERR_FILE || opened == AUDIO_ERR_FORMAT)
        log_printf("warn: Sound file \"%ls\" not loaded: damaged or not a sound file of a known format\n",
                   name);
    return opened;
}

int32_t audio_resource_open(audio_system_record *system, const char16_t *name, uint32_t mode,
                            audio_sound **sound)
{
    if (!sound) return AUDIO_ERR_INVALID_PARAM;
    *sound = nullptr;
    if (!name || !name[0]) return AUDIO_ERR_FILE;
    mode &= ~AUDIO_MODE_UTF16_NAME;
    if ((mode & AUDIO_MODE_STREAM) && !(mode & AUDIO_MODE_OPEN_ONLY)) {
        struct stat st;
        int fd = audio_resource_open_file(to_utf8(name).c_str());
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            return audio_resource_said(audio_sound_open_file(system, fd, mode, sound), name);
        if (fd >= 0) close(fd);
    }
    byte_buffer *bytes = audio_resource_read(name);
    // A file the script named that gives no sound says so once, with the reason.
    if (!bytes) {
        log_printf("warn: Sound file \"%ls\" not loaded: file not found\n", name);
        return AUDIO_ERR_FILE;
    }
    const int32_t opened = audio_sound_open_memory(system, bytes->data, size_t(bytes->length), mode, sound);
    buffer_free(bytes);
    return audio_resource_said(opened, name);
}
