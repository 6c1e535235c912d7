// Ogg movies: a player for an Ogg file with one Theora video stream and
// optionally one Vorbis audio stream, and a writer that encodes RGB frames
// into an Ogg Theora file (video only). The player sends its sound through a
// user-fed stream of the audio engine (`audio_system`, media/sound.h) and
// shows the queued video frame that matches the position of that channel, so
// the audio channel is the clock: with a manual audio output, pumping the
// output moves the movie on.
//
// Both share the colour-conversion tables, which video_source uses too.
// Threads: the main thread (update, play, stop, seek, tell) and the audio
// engine's mixing thread (the stream's PCM callback, which also pumps video)
// meet under the record's own lock; no audio engine call is made while that
// lock is held, so the engine lock and the record lock never cross.
#pragma once
#include <cstdint>
#include <string>

#include <theora/theora.h>

struct media_record;
struct image_record;

// Colour tables: RGB to Y'CbCr (each entry truncated) and Y'CbCr to RGB in
// 16.16 fixed point, with a clamp table indexed by value + 384.
struct media_yuv_table_set {
    int32_t y_r[256], y_g[256], y_b[256];
    int32_t cb_r[256], cb_g[256], cb_b[256];
    int32_t cr_r[256], cr_g[256], cr_b[256];
    int32_t y_term[256]; // 76309 x (Y' - 16)
    int32_t r_cr[256];   // 104597 x (Cr - 128)
    int32_t g_cr[256];   // 53279 x (Cr - 128)
    int32_t g_cb[256];   // 25675 x (Cb - 128)
    int32_t b_cb[256];   // 132201 x (Cb - 128)
    uint8_t clamp[1024]; // 384 zeros, 0..255, 384 x 255
};
extern media_yuv_table_set media_yuv;

// Builds the tables once per run (later calls do nothing).
void media_yuv_tables_init();
// One RGB pixel to Y', Cb, Cr (tables must be built).
void media_rgb_to_ycbcr(uint8_t r, uint8_t g, uint8_t b, uint8_t *y, uint8_t *cb, uint8_t *cr);
// One Y'CbCr sample to packed R, G, B (tables must be built).
void media_ycbcr_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t *rgb);

// One pixel's conversion: Y', Cb, Cr to packed R, G, B.
typedef void (*media_ycbcr_pixel_fn)(uint8_t y, uint8_t cb, uint8_t cr, uint8_t *rgb);
// The decoder's newest frame, in the stream's pixel format (4:2:0, 4:2:2 or
// 4:4:4), converted pixel by pixel: its picture at (x0, y0), the image's
// width x height, into the RGB image's rows (the first picture row into the
// image's first row, or with bottom_up into its last). False, with the image
// untouched, when there is no frame or its planes do not hold that picture.
bool media_theora_picture(theora_state *decoder, const theora_info *info, int32_t x0, int32_t y0,
                          image_record *image, bool bottom_up, media_ycbcr_pixel_fn pixel);

// The Ogg player: 0 with the player slots filled, -1 when the file (or the
// resource of that name) is missing, holds no Theora stream, its headers are
// incomplete or its picture is too large.
int media_ogg_open(media_record *m, const char16_t *name);
// The Ogg Theora writer: width, height, quality, frames per second and bit
// rate come from the record. 0 with write_frame, close_writer and close
// filled, -1 on failure.
int media_ogg_writer_open(media_record *m, const char16_t *name);

// Shared with the other movie backends: the stamp of a newly shown frame
// (clock_ms, but always later than the previous stamp, so consumers see
// every frame).
void media_stamp_frame(media_record *m);

// Largest picture the player accepts (per side, and in pixels).
constexpr int32_t MEDIA_OGG_MAX_SIDE = 16384;
constexpr int64_t MEDIA_OGG_MAX_PIXELS = int64_t(4096) * 4096;
// Decoded frames waiting to be shown are held to this many bytes (but at
// least the minimum count); beyond it a due frame that a later one
// supersedes is given up, else the new frame is dropped.
constexpr int64_t MEDIA_OGG_MAX_QUEUED_BYTES = int64_t(64) << 20;
constexpr int32_t MEDIA_OGG_MIN_QUEUED_FRAMES = 8;
