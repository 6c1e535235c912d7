// Tagged containers "jwEX": a big-endian header, an optional typed property
// table and a table of data chunks, each stored as a block that may be
// packed. Older files without the magic hold a single packed block after an
// eight-byte tag and version. The system only reads this format.
#pragma once
#include "engine/buffer.h"

#include <cstdint>

constexpr uint32_t JWEX_MAGIC = 0x6A774558; // "jwEX"
constexpr uint32_t JWEX_EMPTY_VERSION = 0x10000;
constexpr int32_t JWEX_HEADER_SIZE = 56;
constexpr int32_t JWEX_BLOCK_HEAD_SIZE = 16;
constexpr uint32_t JWEX_NO_ATOM = 0xFFFFFFFF; // a string reference outside the string table

struct jwex_property {
    uint32_t key;
    uint32_t name;       // atom of the property's name
    uint32_t value_type; // TYPE_INT8 .. TYPE_STRING, or another type without value
    uint64_t value;      // integers sign- or zero-extended, reals as their bits, strings as the atom
};

struct jwex_chunk {
    int32_t kind; // as written; -1 for the single block of an older file
    uint32_t id;
    uint32_t mode; // compression mode of its block (0 stored, 1 zlib, 2 to 4 bzip2)
    uint64_t value_a;
    uint64_t value_b;  // the file's modification time for an older file
    byte_buffer *data; // unpacked (owned)
};

struct jwex_container {
    byte_buffer *source; // the whole file (a private copy)
    uint32_t magic;      // the first four bytes, big-endian
    uint32_t version;
    uint64_t header_value_1;
    uint64_t header_value_2;
    int32_t *strings; // distinct atoms, each once
    int32_t string_count, string_capacity;
    jwex_property *properties;
    int32_t property_count, property_capacity;
    jwex_chunk *chunks;
    int32_t chunk_count, chunk_capacity;
};

// The container of a resource (UTF-8 name, read through the resource reader
// of engine/library/resource_reader.h with its file time): an empty one (version 0x10000, no tables) for
// an empty resource; null when it is missing, shorter than four bytes, or a
// table or data block is cut off, damaged or cannot be unpacked. A read
// past the end of a table is logged as "An exception occurred: %s\n".
jwex_container *jw_open(const char *name);
// The same over content in memory (copied) with the file time older files report.
jwex_container *jw_open_buffer(const byte_buffer *source, int64_t file_time);
void jw_free(jwex_container *container);

// Reads the block at the cursor into destination, unpacked, and moves the
// cursor past it: false (cursor unchanged) when fewer than 16 bytes remain,
// the length is below 16 or beyond the source, the mode is unknown or the
// content does not unpack.
bool jw_read_chunk(const byte_buffer *source, const uint8_t *&cursor, byte_buffer *destination,
                   uint32_t *mode);

void jw_add_string(jwex_container *container, int32_t atom);
void jw_add_property(jwex_container *container, const jwex_property *property);
void jw_add_chunk(jwex_container *container, const jwex_chunk *chunk);
