// Image files: reading and writing image records as TGA, JPEG (libjpeg), PNG
// (libpng), image documents (".tsm", ".tesmor-publication": an EBML document whose
// pixels are an APT1 stream) and tagged image files (".jwi": an APT1 stream
// in a tagged container, read only). image_load and image_save choose the
// format by the file name's extension (case-insensitive).
//
// Every reader checks counts and lengths against the bytes it has before it
// allocates or copies and answers bad input with null. image_load logs one
// "warn: " line naming the file and the reason when it gives no image (an
// unknown extension, a missing file, damaged data); the readers of one
// format log nothing (the archive and container readers log their own read
// errors).
// Savers write a temporary file beside the target and move it over the
// target only when every byte is written, so a failed save leaves an old
// file as it was. Main thread only.
#pragma once
#include "engine/buffer.h"
#include "imaging/image.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct archive_context;

// Characters of the path buffers (terminator included).
constexpr int32_t IMAGE_PATH_CAPACITY = 2048;

// TGA header fields.
constexpr int32_t TGA_HEADER_SIZE = 18;

// Image document element IDs (the EBML header, data and blob IDs are the
// archive's own).
enum : uint32_t {
    IMAGE_DOC_ID_IMAGE = 0x4E9A,
    IMAGE_DOC_ID_WIDTH = 0x82,
    IMAGE_DOC_ID_HEIGHT = 0xDF,
    IMAGE_DOC_ID_FORMAT = 0xD5,
    IMAGE_DOC_ID_QUALITY = 0xD6,
    IMAGE_DOC_ID_PIXELS = 0x89,
};

// Tags of tagged image files.
constexpr uint32_t JWI_TAG = 0x6A776920;        // "jwi "
constexpr uint32_t JWI_TAG_PACKED = 0x6A77695A; // "jwiZ"

// --- By extension ---

// Loads the file, expanding a leading "%path_doc%" or "%path_personal%" with
// the system object's property of that name (unset: empty). path is a
// buffer of at least IMAGE_PATH_CAPACITY characters: when no loader of the
// extension gives an image, the name with its extension replaced by ".tsm"
// is tried, and on success that expanded name is copied back into path.
// Null for a name without an extension in its last component, or one whose
// expansion does not fit the buffer.
image_record *image_load(char16_t *path);
// Saves by the extension (no alias expansion): 0, or -1 for a name without
// extension, ".jwi", an unknown extension or a failed save. quality (0..1)
// matters for image documents and JPEG only.
int32_t image_save(const char16_t *path, const image_record *image, float quality);

// --- One format each ---

// Through the resource lookup (a loose file or an open archive).
image_record *image_load_tga(const char16_t *path);
// Through the archive reader (a path or an http, https or ftp address).
image_record *image_load_tsm(const char16_t *path);
// Through the tagged container reader (and so the resource lookup).
image_record *image_load_jwi(const char16_t *path);
// A local file only.
image_record *image_load_jpeg(const char16_t *path);
// Through the resource lookup (a loose file or an open archive).
image_record *image_load_png(const char16_t *path);

// 1-, 3- and 4-byte images of at most 65535 x 65535 pixels; -1 otherwise or
// when the file cannot be written.
int32_t image_save_tga(const image_record *image, const char16_t *path);
// Any image with pixels; the file gets read and write permission for the
// owner only.
int32_t image_save_tsm(const image_record *image, const char16_t *path, float quality);
// ALPHA (written grey), RGB and RGBA (written as RGB) images; quality is
// clamped to 0..1 and written as the JPEG quality (quality * 100) truncated.
int32_t image_save_jpeg(const char16_t *path, const image_record *image, float quality);
// 1-byte (grey), RGB and RGBA images, 8 bits a channel; quality is not used.
int32_t image_save_png(const char16_t *path, const image_record *image, float quality);

// --- The decoders behind the loaders, over data already read ---

// A whole TGA file. Rows are stored bottom-up unless the descriptor's bit 5
// marks a top-down file; missing pixels of a short file stay 0. A header
// promising more than 128 pixels per packet-sized piece of the data it
// carries is refused as damaged.
image_record *image_decode_tga(const uint8_t *data, size_t size);
// A whole tagged image file.
image_record *image_decode_jwi(const byte_buffer *file);
// A JPEG stream from the file's position; 1-component files give ALPHA
// images, 3-component files RGB images, anything else (or a file libjpeg
// rejects) null. The file is not closed.
image_record *image_decode_jpeg(FILE *file);
// A whole PNG file: grey files give ALPHA images, colour files RGB images,
// and files with an alpha channel or a transparent colour RGBA images (16
// bits a channel are cut to 8, palettes expanded); damaged files, or files
// whose header promises more pixels than their data can hold, give null.
image_record *image_decode_png(const uint8_t *data, size_t size);
// The image of an open image document (positions at its data); the archive
// stays open.
image_record *image_read_document(archive_context *archive);
