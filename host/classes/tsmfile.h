// The script class `tsmfile` (type 155): scripts open or create a
// publication archive by setting `filename`, add sources, resources by
// name, local files, literal text and the files an object tree references,
// set thumbnails and keywords, remove entries, list the entries and write
// the archive. Every method does nothing while no archive is open. Names
// reach the archive with '/' separators, as UTF-8. Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"
#include "formats/archive.h"

#include <cstdint>

constexpr int32_t TSMFILE_TYPE_ID = 155;

struct tsmfile_object {
    object_header header;
    wstring *filename;        // property `filename` (the field owns one reference)
    archive_context *archive; // the open archive, or null
};

// The flags argument of the add methods (the archive's entry flags).
enum : uint32_t {
    TSMFILE_LOAD_NOW = 0,
    TSMFILE_LOAD_ON_DEMAND = ARCHIVE_ON_DEMAND,
    TSMFILE_LOAD_ALWAYS_ON_DEMAND = ARCHIVE_ALWAYS_ON_DEMAND,
    TSMFILE_LOAD_FIRST = 0,
    TSMFILE_COMPRESSED = ARCHIVE_COMPRESSED,
    TSMFILE_ENCRYPTED = ARCHIVE_ENCRYPTED,
};

// Reads a local file whole and adds it under the name with the file's
// modification time. False (with an "error: " line naming the file) when
// the file cannot be opened or its size read or held.
bool tsmfile_add_local_file(archive_context *archive, uint32_t flags, const char16_t *name,
                            const char16_t *file);

// Registers `tsmfile` with its property, constants and methods; a
// released object's archive is closed without being written.
void register_tsmfile_classes();
