// Tiled off-screen rendering: draws a visual subtree into an output image of
// any size, tile by tile, and hands it on in horizontal bands (the printer
// sends each band on). Each tile is drawn into a device render target of the
// tile's size (a frame-buffer object on the OpenGL device), so the output
// does not depend on the window's size; a device without render targets
// draws the tiles in the window's frame buffer, with the tiles held to the
// window's client size. Only the OpenGL device reads pixels back; elsewhere
// the bands stay black.
//
// Output pixels are 24-bit BGR bytes; bands come bottom first, their rows
// bottom-up (the frame buffer's order), each row output width x 3 bytes.
// Memory: one tile buffer and one band (output width x tile height) at a
// time, plus the device's tile target.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"

#include <cstdint>

enum : int32_t {
    TILE_ORDER_TOP_TO_BOTTOM = 112,
    TILE_ORDER_BOTTOM_TO_TOP = 113,
};

// Query codes of tile_render_get.
enum : int32_t {
    TILE_TILE_WIDTH = 100,
    TILE_TILE_HEIGHT = 101,
    TILE_BORDER = 102,
    TILE_IMAGE_WIDTH = 103,
    TILE_IMAGE_HEIGHT = 104,
    TILE_ROWS = 105,
    TILE_COLUMNS = 106,
    TILE_CURRENT_ROW = 107,    // -1 when no tile is current
    TILE_CURRENT_COLUMN = 108, // -1 likewise
    TILE_CURRENT_TILE_WIDTH = 109,
    TILE_CURRENT_TILE_HEIGHT = 110,
    TILE_ROW_ORDER = 111,
};

struct tile_render_context {
    int32_t image_width, image_height;
    int32_t tile_width, tile_height; // including the border
    int32_t inner_width, inner_height;
    int32_t border; // pixels on each side that overlap the neighbours
    int32_t pixel_format, pixel_type;
    void *buffer;                    // a tile's inner pixels are read here
    double left, right, bottom, top; // the scene rectangle of the whole output
    int32_t row_order;
    int32_t rows, columns;
    int32_t current_tile; // -1 when no tiling is in progress
    int32_t current_tile_width, current_tile_height;
    int32_t current_row, current_column;
};

// Every function of the context does nothing (answers 0) for a null context.
// Tile sizes whose inner size is below one pixel, and negative image sizes,
// are refused (the context keeps what it had).
tile_render_context *tile_render_new();
void tile_render_free(tile_render_context *context);
void tile_render_set_tile_size(tile_render_context *context, int32_t width, int32_t height, int32_t border);
void tile_render_set_image_size(tile_render_context *context, int32_t width, int32_t height);
void tile_render_set_buffer(tile_render_context *context, int32_t pixel_format, int32_t pixel_type,
                            void *buffer);
// Only 112 and 113.
void tile_render_set_row_order(tile_render_context *context, int32_t order);
int32_t tile_render_get(const tile_render_context *context, int32_t code);
// Starts the current tile: its row, column and size; the viewport becomes
// (0, 0, tile width, tile height).
void tile_render_begin_tile(tile_render_context *context);
// Reads the tile's inner pixels (current size minus the border on each
// side, rows packed) into the buffer after clearing it; 1 when more tiles
// follow, 0 after the last one.
int tile_render_end_tile(tile_render_context *context);

// Band callback: (first, first row, width, rows, pixels); the result is not
// used.
typedef int (*tiled_band_fn)(int32_t first, int32_t first_row, int32_t width, int32_t rows,
                             const uint8_t *pixels);

struct tiled_render_job {
    int32_t tile_width, tile_height, border;
    int32_t output_width, output_height;
    tiled_band_fn band_callback;
    // Owned by visobj_render_tiled during a run; the byte sizes stay
    // afterwards (what the run held at once).
    uint8_t *band_buffer;
    uint8_t *tile_buffer;
    int64_t band_bytes, tile_bytes;
};

void tiled_job_set_band_callback(tiled_render_job *job, tiled_band_fn fn);
void tiled_job_set_tile_size(tiled_render_job *job, int32_t width, int32_t height, int32_t border);
void tiled_job_set_output_size(tiled_render_job *job, int32_t width, int32_t height);

// Renders the subtree of root, the scene rectangle (0, 0, scene width,
// scene height), into the job's output and calls the band callback per band.
// False without a render context, for an unusable job (no output, a tile
// without inner pixels) or when a buffer cannot be allocated; the callback
// is then not called. The viewport is left at the last tile's size (the
// caller restores it); the client size and the render target are restored.
bool visobj_render_tiled(tiled_render_job *job, object_header *root, float scene_width, float scene_height);
