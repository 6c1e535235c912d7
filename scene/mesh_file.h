// Reading mesh files (".jw3", ".j3d"): big-endian, a 64-byte header, then
// three sections (geometry, materials, skeleton), each a 16-byte header
// {u64 size including the header, u32 tag, u32 flags whose pack mode tells
// the payload's compression} and its payload. The reader builds a mesh set
// from the geometry and materials and takes only the bone names from the
// skeleton.
//
// Files are read through the resource reader (engine/library/resource_reader.h: the
// host's lookup of local files, open archives, the cache and URLs). Every count and size in
// a file is checked against the bytes that remain before anything is
// allocated or copied; a damaged file logs one line and gives no mesh.
//
// Main thread only.
#pragma once
#include "engine/buffer.h"
#include "scene/mesh_set.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t MESH_FILE_HEADER_SIZE = 64;
constexpr int32_t MESH_SECTION_HEADER_SIZE = 16;

// A new mesh set from the file, or null: a missing file without a message
// of its own; a damaged one with "warn: Damaged mesh file \"<name>\": <why>\n"
// (why: "the file ends inside its header", "section N ends past the end of
// the file", "section N cannot be unpacked", or "<what> count N exceeds the
// data"), or "An exception occurred: Read past EOF\n" when a payload ends
// inside a record.
mesh_set *mesh_read_j3d(const char16_t *file_name);
// The same over bytes already read; file_name gives the texture folder and
// the messages.
mesh_set *mesh_read_j3d_bytes(const uint8_t *data, size_t size, const char16_t *file_name);

// The texture slot recorded for an image file's atom, made (and recorded)
// when missing: loaded from the file when first drawn. -1 when no slot can
// be made.
int32_t mesh_texture_slot(int32_t atom);

struct motion;
// A new motion from the file's skeleton section (skeleton kind 0 gives
// motion kind 1, kind 1 gives 2, kind 2 gives 3 without channels, others 0),
// or null with the same messages as mesh_read_j3d.
motion *motion_read_j3d(const char16_t *file_name);
motion *motion_read_j3d_bytes(const uint8_t *data, size_t size, const char16_t *file_name);
