// Reading the bytes of a named resource. Every module that reads a resource
// by name (script sources and includes, load_string, images, fonts, meshes,
// motions, sounds, video, tagged containers) asks here; the host installs
// its lookup once at start-up (loose files, open publications, the download
// cache, URLs). Until then, and after installing null, a name is read as a
// local regular file.
//
// Names are the runtime's string text: zero-terminated UTF-16. The bytes are
// always the caller's. Main thread only.
#pragma once
#include "engine/buffer.h"

#include <cstdint>

// Fills out (given empty) with the whole content and *file_time (when not
// null) with its modification time as a datetime value (0 when unknown),
// and answers true; false when the resource is found nowhere or cannot be
// read whole.
typedef bool (*resource_reader)(const char16_t *name, byte_buffer *out, int64_t *file_time);
// Installs the reader; answers the one it replaces (null: the default).
resource_reader resource_reader_set(resource_reader reader);
// Whether a reader other than the local-file default is installed.
bool resource_reader_installed();

// The installed reader's answer for the name (a null name is found nowhere).
bool resource_read(const char16_t *name, byte_buffer *out, int64_t *file_time);
// The same as a new buffer the caller frees, or null.
byte_buffer *resource_read_new(const char16_t *name, int64_t *file_time);

// The default reader: the name as a local regular file (anything else, such
// as a folder or a device, is missing).
bool resource_read_local_file(const char16_t *name, byte_buffer *out, int64_t *file_time);
