// The script class `video_writer` (type 170): writes a movie file (Ogg
// Theora for ".ogg", QuickTime for ".mov" and ".m4v") from frames a script
// takes out of a texture. `open` makes a media record (media/media.h) and
// opens its writer; each `texture_frame` reads the texture's page back from
// the render device, copies a region of it into the frame image and appends
// that as the next movie frame; `close` finishes the file.
//
// Main thread only. A writer left open is finished by video_shutdown.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

struct image_record;
struct media_record;

constexpr int32_t VIDEO_WRITER_TYPE_ID = 170;
// The webcam class whose frames `webcam_frame` takes (and ignores).
constexpr int32_t VIDEO_WRITER_WEBCAM_TYPE_ID = 171;

struct video_writer_object {
    object_header header;
    wstring *filename;     // its extension chooses the writer
    int32_t width, height; // frame size in pixels
    float quality;         // 0..1
    uint32_t fps;          // frames per second
    media_record *media;   // the record of the last `open`
    image_record *frame; // RGBA-sized; the first width x height x 3 bytes are packed RGB rows, top row first
};

// Copies the region of a read-back page (page_width x page_height pixels of
// bytes_per_pixel 3 or 4, memory rows from the page's bottom) that starts
// at (x, y), y counted from the page's top, into the frame's top-left
// corner as packed RGB rows; the region is clipped to the page and to the
// frame. Other pixel sizes copy nothing. Answers the rows copied.
int32_t video_writer_copy_region(const uint8_t *page, int32_t page_width, int32_t page_height,
                                 int32_t bytes_per_pixel, int32_t x, int32_t y, uint8_t *frame,
                                 int32_t frame_width, int32_t frame_height);

void register_video_writer_class();
