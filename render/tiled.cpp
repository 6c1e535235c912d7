// Tiled off-screen rendering.
#include "render/tiled.h"

#include "render/context.h"
#include "render/scene.h"
#include "render/texture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

// OpenGL's codes for 24-bit BGR pixels of unsigned bytes.
constexpr int32_t TILED_PIXEL_BGR = 0x80E0;
constexpr int32_t TILED_UNSIGNED_BYTE = 0x1401;

// The sum is made in 64 bits so that a large a cannot overflow. 1000 pixels in steps of 240 need 5
// tiles; a divisor of zero or less gives 0, which tile_render_begin_tile takes as nothing to draw.
int32_t tile_ceil_div(int32_t a, int32_t b)
{
    return b > 0 ? int32_t((int64_t(a) + b - 1) / b) : 0;
}

// Also starts again at the first tile, so changing a size in the middle of a pass loses its
// progress.
void tile_recompute(tile_render_context *c)
{
    c->columns = tile_ceil_div(c->image_width, c->inner_width);
    c->rows = tile_ceil_div(c->image_height, c->inner_height);
    c->current_tile = 0;
}

// The tile the device draws into: a render target of the tile's size, or
// null when the device has none (or draws into targets by copying the
// window's frame buffer, which is no larger than the window).
texture_record *tiled_make_target(int32_t width, int32_t height)
{
    // The caller has already checked that render_global is not null.
    render_context *c = render_global;
    if (!c->ops.set_render_target || !c->ops.texture_create) return nullptr;
    texture_record *target = texture_record_create(TEXTURE_FORMAT_RGB, width, height, TEXTURE_RENDER_TARGET);
    if (!target) return nullptr;
    if (target->device_handle) {
        // frame_buffer is only examined after binding. On success the target stays bound, and the
        // caller has to unbind and free it; on failure both happen here.
        render_set_render_target(target);
        if (target->frame_buffer > 0) return target;
        render_set_render_target(nullptr);
    }
    texture_record_free(target);
    return nullptr;
}

// The pointers are cleared so that the job never holds freed memory between renderings.
void tiled_free_buffers(tiled_render_job *job)
{
    std::free(job->band_buffer);
    std::free(job->tile_buffer);
    job->band_buffer = job->tile_buffer = nullptr;
}

} // namespace

tile_render_context *tile_render_new()
{
    tile_render_context *c = static_cast<tile_render_context *>(std::calloc(1, sizeof(tile_render_context)));
    if (!c) return nullptr;
    // The inner sizes stay 0 until tile_render_set_tile_size is called, so a new context has no
    // tiles. A current tile of -1 means that no pass is running.
    c->tile_width = c->tile_height = 256;
    c->row_order = TILE_ORDER_BOTTOM_TO_TOP;
    c->current_tile = -1;
    return c;
}

void tile_render_free(tile_render_context *context)
{
    std::free(context);
}

void tile_render_set_tile_size(tile_render_context *c, int32_t width, int32_t height, int32_t border)
{
    // At least one pixel has to remain inside the borders, or the old settings stay. A tile of 256
    // with a border of 8 has an inner size of 240.
    if (!c || border < 0 || int64_t(width) - 2 * int64_t(border) < 1 ||
        int64_t(height) - 2 * int64_t(border) < 1)
        return;
    c->tile_width = width;
    c->tile_height = height;
    c->border = border;
    c->inner_width = width - 2 * border;
    c->inner_height = height - 2 * border;
    tile_recompute(c);
}

void tile_render_set_image_size(tile_render_context *c, int32_t width, int32_t height)
{
    if (!c || width < 0 || height < 0) return;
    c->image_width = width;
    c->image_height = height;
    tile_recompute(c);
}

// The buffer remains the caller's. It has to hold width * height * 3 bytes of the largest tile,
// because tile_render_end_tile clears that much whatever the format; null skips the reading.
void tile_render_set_buffer(tile_render_context *c, int32_t pixel_format, int32_t pixel_type, void *buffer)
{
    if (!c) return;
    c->pixel_format = pixel_format;
    c->pixel_type = pixel_type;
    c->buffer = buffer;
}

void tile_render_set_row_order(tile_render_context *c, int32_t order)
{
    if (c && (order == TILE_ORDER_TOP_TO_BOTTOM || order == TILE_ORDER_BOTTOM_TO_TOP)) c->row_order = order;
}

int32_t tile_render_get(const tile_render_context *c, int32_t code)
{
    if (!c) return 0;
    // Row and column mean something only during a pass and read as -1 outside it; the tile's width
    // and height keep their last values.
    const bool current = c->current_tile >= 0;
    switch (code) {
        case TILE_TILE_WIDTH: return c->tile_width;
        case TILE_TILE_HEIGHT: return c->tile_height;
        case TILE_BORDER: return c->border;
        case TILE_IMAGE_WIDTH: return c->image_width;
        case TILE_IMAGE_HEIGHT: return c->image_height;
        case TILE_ROWS: return c->rows;
        case TILE_COLUMNS: return c->columns;
        case TILE_CURRENT_ROW: return current ? c->current_row : -1;
        case TILE_CURRENT_COLUMN: return current ? c->current_column : -1;
        case TILE_CURRENT_TILE_WIDTH: return c->current_tile_width;
        case TILE_CURRENT_TILE_HEIGHT: return c->current_tile_height;
        case TILE_ROW_ORDER: return c->row_order;
        default: return 0;
    }
}

void tile_render_begin_tile(tile_render_context *c)
{
    if (!c) return;
    // At the start of a pass this turns -1 into tile 0 and picks up the current sizes.
    if (c->current_tile <= 0) tile_recompute(c);
    if (c->columns < 1 || c->rows < 1) return;
    const int32_t row = c->current_tile / c->columns;
    c->current_column = c->current_tile % c->columns;
    // Row 0 is the bottom of the picture. Going from top to bottom with 3 rows, the first row
    // drawn is therefore row 2.
    c->current_row = c->row_order == TILE_ORDER_BOTTOM_TO_TOP ? row : c->rows - row - 1;
    // The last column takes only what is left. For an image 1000 wide with inner size 240 and
    // border 8, the fifth tile is 16 + 1000 - 960 = 56 wide, 40 of it inside the borders.
    c->current_tile_width = c->current_column == c->columns - 1
                                ? 2 * c->border + c->image_width - (c->columns - 1) * c->inner_width
                                : c->tile_width;
    c->current_tile_height = c->current_row == c->rows - 1
                                 ? 2 * c->border + c->image_height - (c->rows - 1) * c->inner_height
                                 : c->tile_height;
    render_set_viewport(0, 0, c->current_tile_width, c->current_tile_height);
}

int tile_render_end_tile(tile_render_context *c)
{
    if (!c || c->current_tile < 0) return 0;
    if (c->buffer) {
        std::memset(c->buffer, 0, size_t(c->current_tile_width) * size_t(c->current_tile_height) * 3);
        // Only the current tile's inner area: the last row and column are
        // smaller than a whole tile.
        render_read_pixels(c->border, c->border, c->current_tile_width - 2 * c->border,
                           c->current_tile_height - 2 * c->border, c->pixel_format, c->pixel_type, c->buffer);
    }
    c->current_tile++;
    if (c->current_tile < c->rows * c->columns) return 1;
    // Marks the pass as finished, so the next tile_render_begin_tile starts over. The caller loops
    // for as long as 1 is returned.
    c->current_tile = -1;
    return 0;
}

void tiled_job_set_band_callback(tiled_render_job *job, tiled_band_fn fn)
{
    if (job) job->band_callback = fn;
}

// Nothing is checked here; visobj_render_tiled refuses a size that leaves no room inside the
// borders.
void tiled_job_set_tile_size(tiled_render_job *job, int32_t width, int32_t height, int32_t border)
{
    if (!job) return;
    job->tile_width = width;
    job->tile_height = height;
    job->border = border;
}

void tiled_job_set_output_size(tiled_render_job *job, int32_t width, int32_t height)
{
    if (!job) return;
    job->output_width = width;
    job->output_height = height;
}

// Draws the scene tile by tile, collects one row of tiles in the band buffer and passes each
// finished band to the callback, from the top of the picture down. The band buffer is reused for
// the next band and freed at the end, so the callback has to copy what it wants to keep. False is
// returned only before anything is drawn.
bool visobj_render_tiled(tiled_render_job *job, object_header *root, float scene_width, float scene_height)
{
    render_context *rc = render_global;
    if (!job || !rc || job->output_width < 1 || job->output_height < 1 || job->border < 0) return false;
    int32_t tile_w = job->tile_width, tile_h = job->tile_height;
    const int32_t b = job->border;
    if (int64_t(tile_w) - 2 * int64_t(b) < 1 || int64_t(tile_h) - 2 * int64_t(b) < 1) return false;
    const int64_t tile_bytes = int64_t(tile_w) * tile_h * 3,
                  band_bytes = int64_t(job->output_width) * tile_h * 3;
    if (tile_bytes > INT32_MAX || band_bytes > INT32_MAX) return false;
    job->tile_buffer = static_cast<uint8_t *>(std::malloc(size_t(tile_bytes)));
    job->band_buffer = static_cast<uint8_t *>(std::malloc(size_t(band_bytes)));
    if (!job->tile_buffer || !job->band_buffer) {
        tiled_free_buffers(job);
        return false;
    }
    job->tile_bytes = tile_bytes;
    job->band_bytes = band_bytes;

    const int32_t client_w = rc->client_width, client_h = rc->client_height;
    texture_record *target = tiled_make_target(tile_w, tile_h);
    // Drawn in the window's frame buffer, a tile cannot be larger than it.
    if (!target) {
        // Shrinks the tile only if the window is wider than both borders, since otherwise no inner
        // area would remain. The buffers were sized for the larger tile and still suffice.
        if (client_w > 2 * b) tile_w = std::min(tile_w, client_w);
        if (client_h > 2 * b) tile_h = std::min(tile_h, client_h);
    }
    tile_render_context *tiles = tile_render_new();
    if (!tiles) {
        if (target) render_set_render_target(nullptr);
        texture_record_free(target);
        tiled_free_buffers(job);
        return false;
    }
    tile_render_set_tile_size(tiles, tile_w, tile_h, b);
    tile_render_set_image_size(tiles, job->output_width, job->output_height);
    tile_render_set_buffer(tiles, TILED_PIXEL_BGR, TILED_UNSIGNED_BYTE, job->tile_buffer);
    tile_render_set_row_order(tiles, TILE_ORDER_TOP_TO_BOTTOM);
    tiles->left = 0;
    tiles->right = scene_width;
    tiles->bottom = 0;
    tiles->top = scene_height;

    const double sw = tiles->right - tiles->left, sh = tiles->top - tiles->bottom;
    const int32_t inner_w = tiles->inner_width, inner_h = tiles->inner_height;
    const size_t band_stride = size_t(job->output_width) * 3;
    int32_t band_row = 0;
    bool more = true;
    while (more) {
        tile_render_begin_tile(tiles);
        const int32_t column = tiles->current_column, row = tiles->current_row;
        const int32_t w = tiles->current_tile_width, h = tiles->current_tile_height;
        // The border reaches outside the tile's own area, so neighbouring tiles overlap. With a
        // scene 10 wide, 1000 output pixels, inner size 240 and border 8, column 1 starts at 10 *
        // (240 - 8) / 1000 = 2.32, and 256 pixels take it to 4.88.
        const double x0 = tiles->left + sw * (double(column) * inner_w - b) / job->output_width;
        const double x1 = x0 + sw * w / job->output_width;
        const double y0 = tiles->bottom + sh * (double(row) * inner_h - b) / job->output_height;
        const double y1 = y0 + sh * h / job->output_height;
        if (rc->ops.begin_frame) rc->ops.begin_frame();
        render_set_client_size(w, h);
        render_scene(root, true, float(x0), float(y0), float(x1 - x0), float(y1 - y0));
        render_set_client_size(client_w, client_h);
        more = tile_render_end_tile(tiles) != 0;
        const int32_t cw = w - 2 * b, ch = h - 2 * b;
        // Each column starts inner_w pixels after the one before: column 2 with an inner size of
        // 240 begins 1440 bytes into the row.
        uint8_t *into = job->band_buffer + size_t(column) * size_t(inner_w) * 3;
        // The rows in the tile buffer are taken to be cw * 3 bytes apart, so render_read_pixels
        // has to deliver them without padding.
        for (int32_t r = 0; r < ch; r++)
            std::memcpy(into + size_t(r) * band_stride, job->tile_buffer + size_t(r) * size_t(cw) * 3,
                        size_t(cw) * 3);
        // The last column completes a band. The top row is drawn first and may be the short one: a
        // height of 1000 with inner size 240 gives a band of 40 rows, then four of 240. band_row
        // counts the rows already delivered.
        if (column == tiles->columns - 1) {
            if (job->band_callback) job->band_callback(0, band_row, job->output_width, ch, job->band_buffer);
            band_row += ch;
        }
    }
    tile_render_free(tiles);
    if (target) {
        // The target is unbound before it is freed, so the device is not left drawing into a
        // texture that is gone.
        render_set_render_target(nullptr);
        texture_record_free(target);
    }
    tiled_free_buffers(job);
    return true;
}
