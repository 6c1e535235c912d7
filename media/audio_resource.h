// Sound files named by scripts, read through the resource reader
// (engine/library/resource_reader.h: archives, the download cache, URLs, local
// files), and the engine decodes the bytes from memory.
//
// Main thread only.
#pragma once
#include "engine/buffer.h"
#include "media/audio/audio.h"

#include <cstdint>

// Opens a file named by a script that lies on disk as a plain file, found
// the way the resource reader finds plain files: a descriptor the caller
// closes, or -1 when there is none (then the reader is asked). Without an
// opener lent (or after lending null) the name is opened as given while no
// resource reader is installed; with one installed every file then comes
// through the reader.
typedef int (*audio_resource_file_opener)(const char *name);
void audio_resource_set_opener(audio_resource_file_opener opener);

// The whole content of the named sound file, or null: a new buffer the
// caller frees with buffer_free.
byte_buffer *audio_resource_read(const char16_t *name);

// A sound from the named file with the mode (the name bit of the mode word
// is ignored: the name is always UTF-16 here). A stream of a plain file
// reads the file as it plays (audio_sound_open_file); anything else is read
// whole through audio_resource_read (audio_sound_open_memory).
// AUDIO_ERR_FILE when the file is found nowhere, else the engine's answer.
// A missing file, or one that is no sound (AUDIO_ERR_FILE, AUDIO_ERR_FORMAT),
// logs one "warn: " line naming it and the reason.
int32_t audio_resource_open(audio_system_record *system, const char16_t *name, uint32_t mode,
                            audio_sound **sound);
