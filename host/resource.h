// Resource lookup: every named resource (script sources, images, meshes,
// fonts, media, tagged containers) is read whole through resource_load. A
// readable local file comes first, then the global resource_index of the
// open publication archives, whose entries that are not stored are fetched
// from the archive's sources.
//
// Names are normalised once: lower case, '/' separators, and a name under
// the application's folder (the system property `path`) stored as
// "%path_doc%/..." (under `path_personal` as "%path_personal%/..."), so that
// archives are independent of the machine. On this case-sensitive file
// system a name is opened as spelled, then lower-cased, then by a
// case-insensitive walk of its folders; index keys stay lower-cased.
//
// Main thread only: the alias buffers and the index are unguarded.
#pragma once
#include "engine/buffer.h"

#include <cstdint>

struct archive_context;

// --- Set-up ---

// The system properties `path` (the application's folder) and
// `path_personal` (the user's documents folder) as fixed texts; null or
// empty clears one.
void resource_set_paths(const char16_t *path, const char16_t *path_personal);
// Makes the folders follow two string fields (the system object's `path`
// and `path_personal`): each alias call takes their current texts, so a
// script that changes `system.path` moves the alias with it. A null field
// pointer, or a field holding null, stands for no folder.
void resource_follow_paths(wstring *const *path, wstring *const *path_personal);
// The cache folder of --cacheto ('/' separators), or null for none.
void resource_set_cache_directory(const char16_t *folder);
// The cache folder (UTF-8), or null when none is set.
const char *resource_cache_directory();
// Called after each piece of a long read (the main loop's progress pump).
void resource_set_progress_hook(void (*pump)());
// Lends the resource layer to the archives (aliases, sources, URL documents,
// the cache folder), installs resource_read_named as the resource reader of
// every module (engine/library/resource_reader.h) and the local opener of sound
// streams, and installs the object source writer (save_from,
// save_as_string_from, package_from) with the system paths.
void resource_install();

// --- Lookup ---

// The content, or null when the name is found nowhere. The name text is
// lower-cased with '/' separators in place. The buffer belongs to the
// resource_index entry: it stays valid until that name is loaded or
// replaced again, or the index is cleared; callers that keep it copy it.
byte_buffer *resource_load(char *name, uint32_t flags);
// The same for a wide name (at most 2048 bytes in UTF-8; a longer one is
// not found).
byte_buffer *resource_load_w(const char16_t *name, uint32_t flags);
// The resource reader the host installs: resource_load_w's content copied
// into out (given empty) with its file time (datetime value, 0 when
// unknown); false when not found.
bool resource_read_named(const char16_t *name, byte_buffer *out, int64_t *file_time);

// --- Aliases (results valid until the next call of the same function) ---

// Lower-cases the name and turns '\' into '/' in place; the name under
// `path` (at a '/' boundary) is abbreviated to "%path_doc%", else under
// `path_personal` to "%path_personal%". Returns the name or the alias buffer.
const char *path_to_doc_alias(char *name);
// Lower-cases and turns '\' into '/' in place; a leading "%path_doc%" or
// "%path_personal%" is replaced by the lower-cased folder and logged as
// "%s <- %s\n" (expanded, given). Returns the expansion buffer or the name.
const char *path_from_doc_alias(char *name);

// The content of an archive entry from outside the archive (a new buffer the
// caller frees) with its file time: the expanded name as a local file, the
// cache copy, then each of the archive's sources (URL prefix or folder).
byte_buffer *tsm_fetch_from_sources(archive_context *archive, const char *name, int64_t *file_time);

// --- Reading resources as streams ---

// A read position over a resource's bytes (the buffer is not owned).
struct membuf_stream {
    const byte_buffer *buffer;
    int32_t position; // 0 .. buffer length
};

// Copies up to count bytes from the read position: the count copied.
int32_t membuf_read(membuf_stream *stream, void *destination, int32_t count);
// Advances the read position, at most to the end: the count skipped.
int32_t membuf_skip(membuf_stream *stream, int32_t count);
// origin 0 start, 1 current position, 2 end. A target past the end leaves
// the position at the end (reads then answer 0 bytes); a target before the
// start is refused. 0, or -1 when refused.
int32_t membuf_seek(membuf_stream *stream, int64_t offset, int32_t origin);
// One line including its newline, at most capacity - 1 bytes, terminated,
// with trailing white space removed: the destination, or null at the end
// (or when capacity leaves no room for a byte).
char *membuf_gets(char *destination, int32_t capacity, membuf_stream *stream);
