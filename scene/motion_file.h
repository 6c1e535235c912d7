// Motion files besides mesh files: the system's own motion document (EBML,
// DocType "tesmor", extension ".tsm") with per-bone keys or quantised
// bezier curves, and HTR text for motion-capture tools.
//
// Readers get the bytes through the resource reader (engine/library/resource_reader.h:
// the host's lookup of local files, open archives, the cache and URLs), so nothing is
// ever opened for writing to read it. Every size in a document is checked
// against the bytes that remain before anything is allocated or copied; a
// damaged document logs "An exception occurred: <why>\n" (why: "File
// corrupted", "First resource is not a package\n" or "Read past EOF") and
// gives no motion.
//
// Writers create the file themselves; a failure returns -1 and removes
// what was written.
//
// Main thread only.
#pragma once
#include "engine/buffer.h"
#include "formats/ebml.h"
#include "scene/motion.h"

#include <cstddef>
#include <cstdint>

// Element IDs of the motion document.
enum : uint32_t {
    MOTION_ID_PACKAGE = 0x612D,
    MOTION_ID_MOTION = 0x349984,
    MOTION_ID_KIND = 0x3D9C99,
    MOTION_ID_BONE = 0x64EC,
    MOTION_ID_NAME = 0xD0,
    MOTION_ID_PARENT = 0xD1,
    MOTION_ID_BASE_POSITION = 0xD3,
    MOTION_ID_BASE_ROTATION = 0xD6,
    MOTION_ID_BASE_SCALE = 0xDA,
    MOTION_ID_POSITION_VALUE = 0xC6,
    MOTION_ID_ROTATION_VALUE = 0xC7,
    MOTION_ID_SCALE_VALUE = 0xC8,
    MOTION_ID_POSITION_ROTATION_KEY = 0xC9,
    MOTION_ID_POSITION_KEY = 0xC3,
    MOTION_ID_ROTATION_KEY = 0xC4,
    MOTION_ID_SCALE_KEY = 0xC5,
};

// The curve blob IDs in document order: position x, y, z; rotation x, y,
// z, w; scale x, y, z.
extern const uint32_t motion_curve_ids[10];

// A new motion from a motion document, or null (missing: no message).
motion *motion_read_tsm(const char16_t *file_name);
motion *motion_read_tsm_bytes(const uint8_t *data, size_t size);
// Writes a motion document: keys at quality 1 and above; below 1, curves
// fitted to a copy of the motion (the motion itself is left as it is).
// 0, or -1 when the file cannot be created or written.
int motion_write_tsm(motion *m, const char16_t *file_name, float quality);

// A new motion of kind 4 from HTR text, or null when the file is missing.
motion *motion_read_htr(const char16_t *file_name);
motion *motion_read_htr_bytes(const uint8_t *data, size_t size);
// Writes HTR text: -1 before anything is written when a channel has scale
// keys, rotation and position key counts differ, or channels differ in key
// count; -1 when the file cannot be written; else 0.
int motion_write_htr(motion *m, const char16_t *file_name);

// One curve blob body (size, then 12 bytes per segment and 20 more).
void motion_curve_write_quantized(ebml_stream *s, const bezier_segment *segments, int32_t count);
// Reads a curve blob body of the given size into *segments: 0, or -1 (the
// stream's error set to -3) when the size is not 12 n + 20.
int motion_curve_read_quantized(ebml_stream *s, int64_t size, int32_t *count,
                                std::vector<bezier_segment> *segments);
