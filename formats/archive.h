// Publication archives: named resources packed into one EBML document
// (DocType "tesmor") with a list of source locations for entries it does not
// store. Opening an archive merges its entries into the global
// resource_index, so every loader finds archive content by name. Archives
// are rewritten whole by tsm_commit.
//
// The resource layer (name aliases, fetching from sources, URL streams, the
// cache folder) plugs in through archive_hooks; without them names are only
// lower-cased with '/' separators and nothing is fetched from outside.
#pragma once
#include "engine/buffer.h"
#include "engine/ds/avltree.h"
#include "formats/ebml.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

// archive_entry::flags
enum : uint32_t {
    ARCHIVE_ON_DEMAND = 1u << 0,        // not stored: fetched from the sources when needed
    ARCHIVE_ALWAYS_ON_DEMAND = 1u << 1, // ... and loading it does not make the archive dirty
    ARCHIVE_COMPRESSED = 1u << 8,       // stored packed with bzip2
    ARCHIVE_ENCRYPTED = 1u << 9,        // stored and restored only
};

// Element IDs of the archive document.
enum : uint32_t {
    TSM_ID_EBML = 0x1A45DFA3,
    TSM_ID_DOC_TYPE = 0x4282,
    TSM_ID_DOC_TYPE_VERSION = 0x4287,
    TSM_ID_SOURCES = 0x11A2CF79,
    TSM_ID_SOURCE = 0x328E8B,
    TSM_ID_DIRECTORY = 0x1911CED7,
    TSM_ID_ENTRY = 0x7D16,
    TSM_ID_NAME = 0x83,
    TSM_ID_ON_DEMAND = 0xBA,
    TSM_ID_ALWAYS_ON_DEMAND = 0xBB,
    TSM_ID_LENGTH = 0xF0,
    TSM_ID_FILE_TIME = 0xF1,
    TSM_ID_OFFSET = 0xF2,
    TSM_ID_COMPRESSED = 0xB8,
    TSM_ID_ENCRYPTED = 0xB9,
    TSM_ID_THUMBNAIL = 0x6305,
    TSM_ID_KEYWORDS = 0x7D10,
    TSM_ID_KEYWORD = 0x84,
    TSM_ID_DATA = 0x155C03FA,
    TSM_ID_BLOB = 0x612D,
    TSM_ID_BLOB_DATA = 0x546C,
};

constexpr uint32_t TSM_DOC_TYPE_VERSION = 0x10000;

struct archive_context;

// One named resource of an archive, or a loose file (archive null). An entry
// may be held by its archive and by the resource_index at once; it is freed
// when neither holds it.
struct archive_entry {
    char *name;               // normalised resource name (owned)
    uint32_t flags;           // ARCHIVE_*
    archive_context *archive; // owner; null for a loose file or once the archive is closed
    int64_t length;           // unpacked data length
    int64_t blob_offset;      // offset of the Blob element from the data position; -1 when not stored
    char *thumbnail;          // name of a thumbnail resource, or null (owned)
    avl_tree *keywords;       // set of texts (keys copied), or null
    int64_t file_time;        // modification time as a datetime value
    byte_buffer *data;        // unpacked content once loaded (owned)
    byte_buffer *packed_data; // content as written by the last commit (owned)
    uint32_t holders;         // ARCHIVE_HELD_BY_* (internal)
};

enum : uint32_t {
    ARCHIVE_HELD_BY_ARCHIVE = 1,
    ARCHIVE_HELD_BY_INDEX = 2,
};

struct archive_source {
    char *text;
    archive_source *next;
};

struct archive_context {
    wstring *path;             // file path or URL given when opened or created (may be null)
    ebml_stream stream;        // document type "tesmor", version 0x10000 for a new archive
    bool has_stream;           // the stream reads the opened document
    archive_source *sources;   // in insertion order, without duplicates
    avl_tree *entries;         // archive_entry by name
    archive_entry *last_added; // target of tsm_add_keyword and tsm_set_thumbnail
    int64_t data_position;     // stream position of the first byte inside Data; -1 when none
    uint8_t dirty;             // set by every change and by loading (unless always on demand)
};

// What the resource layer lends the archive. Null members fall back as noted.
struct archive_hooks {
    // Normalises a name in place (lower case, '/' separators) and returns the
    // normalised text: the same text or a buffer valid until the next call.
    // Null: lower case and '/' only.
    const char *(*to_doc_alias)(char *name);
    // The content of an entry from outside the archive (a new buffer the
    // caller frees) with its file time, or null. Null: nothing is found.
    byte_buffer *(*fetch_from_sources)(archive_context *archive, const char *name, int64_t *file_time);
    // The whole document behind an http/https/ftp URL (a new buffer), or null.
    byte_buffer *(*read_url)(const char *url);
    // The cache folder (UTF-8), or null when none is set.
    const char *(*cache_directory)();
};
void archive_set_hooks(const archive_hooks *hooks);

// --- Archives ---

// A new empty context: dirty, document type "tesmor", version 0x10000.
archive_context *tsm_new(const char16_t *path);
// An open archive; a new empty context when a local file does not exist; null
// when the document cannot be read. A file that cannot be opened for writing
// is opened read-only. Opening reads the index and leaves the context clean.
archive_context *tsm_open(const char16_t *path);
// Parses the document from the stream's current position: the context, or null.
archive_context *tsm_read_index(archive_context *context);
// The entry's data (owned by the entry), or null.
byte_buffer *tsm_load_entry(archive_context *context, const char *name);
void tsm_add_source(archive_context *context, const char *text);
// Adds or replaces an entry (its data copied) in the archive and the resource_index.
archive_entry *tsm_add_entry(archive_context *context, uint32_t flags, const char *name,
                             const byte_buffer *data, int64_t file_time);
// Adds a resource by name, its data taken from wherever it is known.
archive_entry *tsm_add_resource(archive_context *context, uint32_t flags, const char *name);
void tsm_add_keyword(archive_context *context, const char *text);
void tsm_set_thumbnail(archive_context *context, const char *name);
// Removes the entry from the archive (the resource_index keeps it).
void tsm_remove_entry(archive_context *context, const char *name);
// Writes the archive to its path when dirty: 0, or -1 with the old archive
// left in place. The new document is written and synced completely before
// the old one is moved to the ".bak" name and replaced.
int32_t tsm_commit(archive_context *context);
// Closes the stream and frees the context. Entries the resource_index holds
// stay there, detached (their loaded data stays usable).
void tsm_close(archive_context *context);
void tsm_free(archive_context *context);
// Clears the stream's error and positions it at the first byte inside Data
// (for readers of documents whose content follows the index): true when the
// document has a Data element.
bool tsm_seek_data(archive_context *context);

// --- The global resource index ---

// A new entry with the name (copied, not normalised again), blob offset -1,
// no archive and no holder.
archive_entry *archive_entry_new(const char *name, uint32_t flags);
// Frees an entry that no archive or index holds.
void archive_entry_free(archive_entry *entry);
archive_entry *resource_index_find(const char *normalised_name);
// Puts the entry in, replacing (and releasing) one of the same name.
void resource_index_put(archive_entry *entry);
// Releases every entry of the index.
void resource_index_clear();
// Owns a name text the archive module made; frees it with free.
struct archive_name_deleter {
    void operator()(char *name) const { free(name); }
};
using archive_name_ptr = std::unique_ptr<char, archive_name_deleter>;
// The normalised form of a name (through the hooks), as a new text; null
// when no memory is left.
archive_name_ptr archive_normalise_name(const char *name);
// True when a normalised name is a path below the cache folder: no leading
// '/', no alias, no empty, "." or ".." component. Other names are neither
// written to the cache nor read from it.
bool archive_cache_name_ok(const char *name);
