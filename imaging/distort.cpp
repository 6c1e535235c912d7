// Displacement maps, brush splatter and tileable images.
#include "imaging/distort.h"

#include "engine/library/random.h"
#include "imaging/adjust.h"
#include "imaging/blit.h"
#include "imaging/filter.h"
#include "imaging/generate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Builds images by fetching pixels from displaced, rotated or wrapped positions. The distort
// functions take an offset per pixel from two maps, and the later two share distort_mapped,
// differing only in the offset function passed in. The splatter functions walk a jittered grid,
// read the maps at each point, tint a working copy of the brush and draw it with image_splat. The
// tile functions surround an image with its own opposite edges. Pixels are stored bottom row first
// while image_pixel counts rows from the top, so code that mixes both must convert between them.
static constexpr float DISTORT_BYTE_SCALE = 0.003921569f; // 1 / 255
static constexpr float DISTORT_RADIANS = 0.017453292f;    // per degree

// True when the map has pixels and the 1-based channel names one of its bytes.
static bool map_channel_ok(const image_record *map, int32_t channel)
{
    // The upper bound on the channel keeps the offset channel - 1 inside one pixel, so later reads
    // need no check of their own.
    return image_has_pixels(map) && channel >= 1 && channel <= map->bytes_per_pixel;
}

// v wrapped into 0..size - 1.
static int64_t wrap_into(int64_t v, int64_t size)
{
    // The remainder takes the sign of v in C++, so -1 with size 10 gives -1 and is lifted to 9.
    // The size must be above 0.
    v %= size;
    return v < 0 ? v + size : v;
}

// Works on RGBA images of equal size only and returns without a change otherwise. The whole
// destination is written: pixels outside the rectangle are copied straight from the source.
void image_distort(const image_record *source, int32_t x, int32_t y, int32_t w, int32_t h,
                   image_record *destination, const image_record *map_x, int32_t channel_x,
                   const image_record *map_y, int32_t channel_y, int32_t divisor)
{
    if (!image_has_pixels(source) || !image_has_pixels(destination) || divisor == 0) return;
    if (source->bytes_per_pixel != 4 || destination->bytes_per_pixel != 4 ||
        source->width != destination->width || source->height != destination->height)
        return;
    if (!map_channel_ok(map_x, channel_x) || !map_channel_ok(map_y, channel_y)) return;
    // Displacing an image into itself reads from a copy.
    image_record *copy = nullptr;
    if (source == destination) {
        copy = image_clone(source);
        if (!copy) return;
        // From here on all reads go to the copy, so pixels already written cannot be picked up
        // again as source.
        source = copy;
    }
    const int64_t width = source->width, height = source->height;
    const int64_t count_x = int64_t(map_x->width) * map_x->height;
    const int64_t count_y = int64_t(map_y->width) * map_y->height;
    // Each pointer starts at the chosen channel, so stepping by whole pixels stays on that
    // channel.
    const uint8_t *mx = map_x->pixels + channel_x - 1, *my = map_y->pixels + channel_y - 1;
    int64_t next = 0; // maps are read one pixel per displaced pixel
    for (int64_t i = 0; i < height; ++i) {
        // As coded, rows y + 1 to y + h - 1 and columns x + 1 to x + w are displaced. The sums are
        // made in 64 bits so that large arguments cannot overflow.
        const bool row_inside = y < i && i < int64_t(y) + h;
        for (int64_t j = 0; j < width; ++j) {
            int64_t column = j, row = i;
            if (row_inside && x < j && j <= int64_t(x) + w) {
                // Past the end of a map the pixel stays where it is.
                if (next < count_x && next < count_y) {
                    // Byte 128 means no shift. With divisor 4, a byte of 148 moves the reading
                    // position 5 columns on, while 130 gives 0 because integer division drops the
                    // fraction. A negative divisor reverses the direction.
                    column = j + (mx[next * map_x->bytes_per_pixel] - 128) / divisor;
                    row = i + (my[next * map_y->bytes_per_pixel] - 128) / divisor;
                    // Positions past the far side wrap round, while negative ones stop at 0: with
                    // width 100, column 103 becomes 3 and column -3 becomes 0.
                    if (column >= width) column %= width;
                    if (row >= height) row %= height;
                    column = std::max<int64_t>(column, 0);
                    row = std::max<int64_t>(row, 0);
                }
                // Advances for every displaced pixel, even after a map has run out. Both maps are
                // therefore read as one continuous run of pixels, whatever their own widths are.
                ++next;
            }
            std::memcpy(destination->pixels + (i * width + j) * 4,
                        source->pixels + (row * width + column) * 4, 4);
        }
    }
    image_free(copy);
}

// ---- Map-driven displacement of distort2 and distort_vector2 ----

// Gives the displacement (columns, storage rows) for the two map bytes.
using distort_offsets = void (*)(int32_t b1, int32_t b2, int32_t amount, int64_t *ox, int64_t *oy);

// Each byte gives a signed part of amount around 128: with amount 100, byte 0 gives about -50 and
// byte 255 about 49.8, so amount is the whole span and not the reach to one side.
static void offsets_xy(int32_t b1, int32_t b2, int32_t amount, int64_t *ox, int64_t *oy)
{
    *ox = image_trunc(float(amount) * (float(b1 - 128) * DISTORT_BYTE_SCALE));
    *oy = image_trunc(float(amount) * (float(b2 - 128) * DISTORT_BYTE_SCALE));
}

// 256 directions of 1.40625 degrees, made on first use.
static float angle_cos[256], angle_sin[256];
// Set only after both tables are filled; offsets_vector reads them just when it is true.
static bool angle_table_made;

// The first byte is a direction and the second a length. Byte 64 is 90 degrees, which shifts by
// rows only, and a length byte of 255 means the full amount. The length is made an integer before
// the direction is applied. b1 indexes the tables, so it must lie in 0..255.
static void offsets_vector(int32_t b1, int32_t b2, int32_t amount, int64_t *ox, int64_t *oy)
{
    if (!angle_table_made) {
        for (int i = 0; i < 256; ++i) {
            const double radians = double(float(i) * 1.40625f * DISTORT_RADIANS);
            angle_cos[i] = float(std::cos(radians));
            angle_sin[i] = float(std::sin(radians));
        }
        angle_table_made = true;
    }
    const int32_t length = image_trunc(float(amount) * (float(b2) * DISTORT_BYTE_SCALE));
    *ox = -int64_t(image_trunc(float(length) * angle_cos[b1]));
    *oy = image_trunc(float(length) * angle_sin[b1]);
}

// The map byte at column x of top-down row y, or -1 outside the map.
static int32_t map_byte(const image_record *map, int64_t x, int64_t y, int32_t channel)
{
    // -1 cannot be a byte value, so the caller can tell a position outside the map from a real 0.
    if (x < 0 || x >= map->width || y < 0 || y >= map->height) return -1;
    return image_pixel(map, int32_t(x), int32_t(y))[channel - 1];
}

static void distort_mapped(const image_record *source, image_record *destination, int32_t x, int32_t y,
                           int32_t w, int32_t h, const image_record *map1, int32_t map1_x, int32_t map1_y,
                           int32_t channel1, const image_record *map2, int32_t map2_x, int32_t map2_y,
                           int32_t channel2, int32_t amount, distort_offsets offsets)
{
    // The same image as source and destination is refused because the loop reads the source while
    // it writes the destination.
    if (!image_has_pixels(source) || !image_has_pixels(destination) || source == destination ||
        source->format != destination->format)
        return;
    if (!map_channel_ok(map1, channel1) || !map_channel_ok(map2, channel2)) return;
    // A rectangle starting left of or above the image reads the maps from
    // the part that stays inside.
    int64_t m1x = map1_x, m1y = map1_y, m2x = map2_x, m2y = map2_y;
    // For x = -10 the maps are read from column 10, which belongs to image column 0; the given map
    // starts are replaced, not added to. This must come before the clipping, which overwrites x
    // and y.
    if (x < 0) m1x = m2x = -int64_t(x);
    if (y < 0) m1y = m2y = -int64_t(y);
    if (!image_rect_clip(destination, &x, &y, &w, &h)) return;
    // The whole source is copied first, so the area outside the rectangle shows it unchanged; the
    // loop then rewrites only the rectangle.
    image_blt(source, 0, 0, source->width, source->height, destination, 0, 0, 0);
    const int32_t bpp = destination->bytes_per_pixel;
    const int64_t sw = source->width, sh = source->height;
    for (int32_t r = 0; r < h; ++r) { // r = 0 is the rectangle's bottom row
        // Turns the bottom-up count r into the row from the top that image_pixel and the maps use.
        const int32_t top = h - 1 - r;
        uint8_t *out = image_pixel(destination, x, y + top);
        for (int32_t c = 0; c < w; ++c, out += bpp) {
            const int32_t b1 = map_byte(map1, m1x + c, m1y + top, channel1);
            const int32_t b2 = map_byte(map2, m2x + c, m2y + top, channel2);
            int64_t ox = 0, oy = 0;
            // If either map has no byte here, both offsets stay 0 and the pixel comes from its own
            // place.
            if (b1 >= 0 && b2 >= 0) offsets(b1, b2, amount, &ox, &oy);
            const int64_t column = std::clamp<int64_t>(int64_t(x) + c + ox, 0, sw - 1);
            // Storage row of the same pixel: with sh 100, y 10, h 20 and r 0 it is 70, which is
            // row 29 from the top. A positive oy therefore reads from higher up in the picture.
            int64_t row = (sh - y - h + r) + oy;
            // Columns stop at the nearest edge, but a row outside the image on either side reads
            // storage row 0, the bottom row.
            if (row >= sh || row < 0) row = 0;
            std::memcpy(out, source->pixels + (row * sw + column) * bpp, size_t(bpp));
        }
    }
}

// The first map shifts along columns and the second along rows.
void image_distort2(const image_record *source, image_record *destination, int32_t x, int32_t y, int32_t w,
                    int32_t h, const image_record *map1, int32_t map1_x, int32_t map1_y, int32_t channel1,
                    const image_record *map2, int32_t map2_x, int32_t map2_y, int32_t channel2,
                    int32_t amount)
{
    distort_mapped(source, destination, x, y, w, h, map1, map1_x, map1_y, channel1, map2, map2_x, map2_y,
                   channel2, amount, offsets_xy);
}

// The first map gives the direction and the second the distance, both read at the same place in
// the rectangle.
void image_distort_vector2(const image_record *source, image_record *destination, int32_t x, int32_t y,
                           int32_t w, int32_t h, const image_record *map1, int32_t map1_x, int32_t map1_y,
                           int32_t channel1, const image_record *map2, int32_t map2_x, int32_t map2_y,
                           int32_t channel2, int32_t amount)
{
    distort_mapped(source, destination, x, y, w, h, map1, map1_x, map1_y, channel1, map2, map2_x, map2_y,
                   channel2, amount, offsets_vector);
}

// ---- Splats ----

// Channel c of the brush's bilinear sample at (X, Y) (column X, top-down row
// Y - 1), truncated; neighbours past the image repeat its edge.
static uint8_t splat_sample(const image_record *brush, float X, float Y, int32_t xi, int32_t yi, int32_t c)
{
    // Clamping both neighbours lets a sample on the last column or row mix that pixel with itself
    // instead of reading outside the brush.
    const int32_t x0 = std::clamp(xi, 0, brush->width - 1), x1 = std::clamp(xi + 1, 0, brush->width - 1);
    const int32_t y0 = std::clamp(yi - 1, 0, brush->height - 1), y1 = std::clamp(yi, 0, brush->height - 1);
    // The fractions weigh the far neighbours: with fx 0.25, values 100 and 200 mix to 125.
    const float fx = X - float(xi), fy = Y - float(yi);
    const float top = (1 - fx) * image_pixel(brush, x0, y0)[c] + fx * image_pixel(brush, x1, y0)[c];
    const float bottom = (1 - fx) * image_pixel(brush, x0, y1)[c] + fx * image_pixel(brush, x1, y1)[c];
    return uint8_t((1 - fy) * top + fy * bottom);
}

// Goes over the target rectangle and works back to the brush position behind each pixel, so a
// rotated brush leaves no holes. Positions outside the brush part are skipped and keep the
// destination's pixel.
void image_splat(const image_record *brush, int32_t bx, int32_t by, int32_t bw, int32_t bh,
                 image_record *destination, int32_t dx, int32_t dy, int32_t dw, int32_t dh, float angle,
                 float zoom)
{
    if (bw <= 0 || bh <= 0 || dw <= 0 || dh <= 0 || !image_has_pixels(destination)) return;
    // Clipping may shrink bw and bh, and the scale and centre below are taken from the clipped
    // part.
    if (!image_rect_clip(brush, &bx, &by, &bw, &bh)) return;
    const int32_t bpp = brush->bytes_per_pixel;
    if (brush->format != destination->format || (bpp != 3 && bpp != 4)) return;
    // Brush pixels per destination pixel: a brush 64 wide drawn 32 wide at zoom 1 gives 2. A
    // larger zoom takes longer steps through the brush and so draws it smaller.
    const float s = float(bw) / float(dw) * zoom;
    // At angle 0 the turn is -180 degrees with cosine -1, which cancels the reversed u below, so X
    // grows with j while Y falls as i grows.
    const float theta = (angle - 180.0f) * DISTORT_RADIANS;
    const float cs = float(std::cos(double(theta))), sn = float(std::sin(double(theta)));
    const int32_t cx = bx + bw / 2, cy = by + bh / 2;
    int32_t r0 = by, rows = bh;
    // Y counts rows from 1, so row value 0 would stand for a row above the brush. A part that
    // starts at the top leaves it out; the end r1 stays at by + bh either way.
    if (by == 0) {
        r0 = 1;
        rows = bh - 1;
    }
    const int32_t r1 = r0 + rows;
    const int64_t width = destination->width, height = destination->height;
    for (int32_t i = 0; i < dh; ++i)
        for (int32_t j = 0; j < dw; ++j) {
            const float u = float(dw / 2 - j), v = float(i - dh / 2);
            const float X = float(cx) + u * s * cs + v * s * sn;
            const float Y = float(cy) + v * s * cs - u * s * sn;
            const int32_t xi = image_trunc(X), yi = image_trunc(Y);
            // The left bound is strict, so the first column of the brush part is never a sample's
            // base.
            if (!(bx < xi && xi < bx + bw)) continue;
            // Target positions wrap on both axes: column -3 in an image 100 wide is column 97. A
            // splat over an edge comes back in on the other side.
            uint8_t *t = image_pixel(destination, int32_t(wrap_into(int64_t(dx) + j, width)),
                                     int32_t(wrap_into(int64_t(dy) + i - 1, height)));
            if (bpp == 3) {
                // RGB has no alpha to blend with, so the sample replaces the destination pixel.
                if (r0 <= yi && yi < r1 - 1)
                    for (int32_t c = 0; c < 3; ++c) t[c] = splat_sample(brush, X, Y, xi, yi, c);
            } else if (r0 < yi && yi < r1) {
                // Coverage comes from the one brush pixel under the sample, while the colours are
                // interpolated. With alpha 128, 200 over 100 gives about 150. The destination's
                // alpha is left as it is.
                const float p = float(image_pixel(brush, xi, yi - 1)[3]) * DISTORT_BYTE_SCALE;
                for (int32_t c = 0; c < 3; ++c)
                    t[c] = uint8_t(p * float(splat_sample(brush, X, Y, xi, yi, c)) + (1 - p) * float(t[c]));
            }
        }
}

// ---- Splatter ----

// One splatter run: what image_splatter and image_splatter2 share.
struct splatter_run {
    image_record *destination;
    // Never drawn on: each tint starts from this untouched brush, so colours do not build up from
    // splat to splat.
    const image_record *brush;
    image_record *working;       // the brush tinted for each splat
    const image_record *maps[4]; // colour, density, rotation, scale
    int32_t width, height, bpp;  // of the destination before any widening
    int32_t tint;
};

// Indices into splatter_run::maps; their order must match the list in which splatter stores the
// maps.
enum { MAP_COLOUR, MAP_DENSITY, MAP_ROTATION, MAP_SCALE };

// Byte k of the map pixel at (x, y) in storage order, addressed with the
// destination's width and bytes per pixel (positions clamped into the
// destination); 0 where the map has no such byte.
static uint8_t splatter_map(const splatter_run &s, int32_t which, int64_t x, int64_t y, int32_t k)
{
    const image_record *map = s.maps[which];
    // A map that is not there reads as 0: without a density map nothing is drawn, without a
    // rotation map the angle is 0, and without a scale map the scale is 1.
    if (!image_has_pixels(map)) return 0;
    x = std::clamp<int64_t>(x, 0, s.width - 1);
    y = std::clamp<int64_t>(y, 0, s.height - 1);
    // Uses the destination's row length, so a map lines up with the picture only if it has the
    // same width and format. The check against the map's own byte count keeps other sizes from
    // being read past their end.
    const int64_t offset = (y * s.width + x) * s.bpp + k;
    return offset < image_byte_count(map->width, map->height, map->bytes_per_pixel) ? map->pixels[offset] : 0;
}

// A placed splat: its sample position (column in the drawing image, storage
// row), angle, scale and colour word.
struct splat_entry {
    int64_t row, column;
    // Angle in degrees; the brush size is divided by scale, so a larger scale makes a smaller
    // splat.
    float angle, scale;
    uint32_t colour;
};

// Tints the brush with the splat's colour and draws it centred at column
// `column` of the (possibly widened) destination.
static void splatter_draw(const splatter_run &s, const splat_entry &e, int64_t column)
{
    const int32_t bw = s.brush->width, bh = s.brush->height;
    image_tint(s.brush, 0, 0, bw, bh, s.working, 0, 0, s.tint, e.colour);
    // The scale is at least 1 in every entry that splatter makes, so this never divides by zero. A
    // brush 64 wide at scale 2 is drawn 32 wide.
    const int32_t dw = image_trunc(float(bw) / e.scale), dh = image_trunc(float(bh) / e.scale);
    const int32_t dx = image_trunc(float(column) - float(dw) * 0.5f);
    // Turns the storage row into a row from the top and moves up by half the splat: height 256,
    // row 56, brush height 64 and scale 2 give 184. The height is the same in a widened image,
    // since only columns are added.
    const int32_t dy = image_trunc(float(s.height) - float(e.row) - float(bh) / e.scale * 0.5f);
    image_splat(s.working, 0, 0, bw, bh, s.destination, dx, dy, dw, dh, e.angle, e.scale);
}

// Places up to grid * grid splats and draws each at once, so later ones cover earlier ones. Width,
// height and pixel size are noted before any widening, because the maps are addressed by them.
static void splatter(image_record *destination, const image_record *brush, const image_record *colour_map,
                     const image_record *density_map, const image_record *rotation_map,
                     const image_record *scale_map, uint32_t grid, uint32_t jitter, uint32_t seed,
                     uint32_t tint, bool tiled)
{
    if (!image_has_pixels(destination) || !image_has_pixels(brush) || grid == 0 || grid > SPLATTER_MAX_GRID)
        return;
    splatter_run s = {destination,
                      brush,
                      image_clone(brush),
                      {colour_map, density_map, rotation_map, scale_map},
                      destination->width,
                      destination->height,
                      destination->bytes_per_pixel,
                      int32_t(tint)};
    if (!s.working) return;
    if (tiled) {
        image_expand_canvas(destination, SPLATTER_MARGIN, 0);
        // The new width is the sign that the widening worked; without the margins the column
        // shifts below would be wrong, so the run ends here.
        if (destination->width != s.width + 2 * SPLATTER_MARGIN) {
            image_free(s.working);
            return;
        }
    }
    // The seed fixes the layout: the same seed, maps and settings give the same splats, as long as
    // the order of the random draws below is not changed.
    random_seed(seed);
    // Integer steps: width 100 with grid 3 gives 33. A grid finer than the picture gives step 0,
    // and then only the jitter spreads the splats.
    const int64_t step_x = s.width / int64_t(grid), step_y = s.height / int64_t(grid);
    const int64_t half_jitter = jitter / 2;
    std::vector<splat_entry> wrapped;
    for (uint32_t gx = 0; gx < grid; ++gx) {
        // Columns are laid from the right edge leftwards, starting at the full width.
        const int64_t x = s.width - gx * step_x;
        for (uint32_t gy = 0; gy < grid; ++gy) {
            const int64_t y = gy * step_y;
            // Half the jitter is taken off so that shifts go both ways: with jitter 20, a draw of
            // 0 gives -10. The draws for jx and jy stand in separate statements, which fixes their
            // order.
            const int64_t jx = int64_t(float(random_next()) * GEN_DRAW_SCALE * float(jitter)) - half_jitter;
            const int64_t jy = int64_t(float(random_next()) * GEN_DRAW_SCALE * float(jitter)) - half_jitter;
            int64_t X = x - jx, Y = y + jy, map_x;
            if (tiled) {
                // X counts columns of the widened image and is held inside the picture between the
                // margins; map_x takes the margin off again, since the maps know nothing of it.
                X = std::clamp<int64_t>(X + SPLATTER_MARGIN, SPLATTER_MARGIN, s.width + SPLATTER_MARGIN - 1);
                Y = std::clamp<int64_t>(Y, 0, s.height - 1);
                map_x = X - SPLATTER_MARGIN;
            } else {
                // A point off the picture goes to 0, not to the nearest edge. A value equal to the
                // width passes, and splatter_map clamps it for the map reads.
                if (X > s.width || X < 0) X = 0;
                if (Y > s.height || Y < 0) Y = 0;
                map_x = X;
            }
            const uint8_t d = splatter_map(s, MAP_DENSITY, map_x, Y, 0);
            if (d == 0) continue;
            // Full density draws without using a random number. Otherwise the draw times density
            // must pass 0.5: density 204 is 0.8, so the scaled draw must be above 0.625. The extra
            // draw means that a change in the density map also moves the splats after it.
            if (d != 255 && !(float(random_next()) * GEN_DRAW_SCALE * (float(d) * DISTORT_BYTE_SCALE) > 0.5f))
                continue;
            splat_entry e;
            e.row = Y;
            e.column = X;
            // Byte 64 becomes about 90 degrees.
            e.angle = float(splatter_map(s, MAP_ROTATION, map_x, Y, 0)) * DISTORT_BYTE_SCALE * 360.0f;
            // The byte range maps to 1..2, which keeps the scale away from zero.
            e.scale = float(splatter_map(s, MAP_SCALE, map_x, Y, 0)) * DISTORT_BYTE_SCALE + 1.0f;
            e.colour = 0;
            for (int32_t k = 0; k < 4; ++k)
                e.colour = (e.colour << 8) | splatter_map(s, MAP_COLOUR, map_x, Y, k);
            splatter_draw(s, e, X);
            // X includes the margin, so the test already passes for splats whose half width comes
            // within SPLATTER_MARGIN of the picture's right edge. Once the list holds
            // SPLATTER_WRAP_MAX entries, later splats are drawn just once.
            if (tiled && float(s.width) < float(X) + float(brush->width) / e.scale * 0.5f &&
                int32_t(wrapped.size()) < SPLATTER_WRAP_MAX)
                wrapped.push_back(e);
        }
    }
    // Splats reaching past the right edge are drawn again on the left.
    for (const splat_entry &e : wrapped)
        if (e.column - s.width < s.width / 2) splatter_draw(s, e, e.column - s.width);
    // Cuts the margins off, so the destination has its former width again; the second drawing
    // above must be finished by then.
    if (tiled) image_expand_canvas(destination, -SPLATTER_MARGIN, 0);
    image_free(s.working);
}

// Draws straight onto the destination; splats over an edge come round through the wrapping in
// image_splat.
void image_splatter(image_record *destination, const image_record *brush, const image_record *colour_map,
                    const image_record *density_map, const image_record *rotation_map,
                    const image_record *scale_map, uint32_t grid, uint32_t jitter, uint32_t seed,
                    uint32_t tint)
{
    splatter(destination, brush, colour_map, density_map, rotation_map, scale_map, grid, jitter, seed, tint,
             false);
}

// Draws on a destination widened to the left and right for the time of the run, repeating splats
// near the right edge one picture width to the left.
void image_splatter2(image_record *destination, const image_record *brush, const image_record *colour_map,
                     const image_record *density_map, const image_record *rotation_map,
                     const image_record *scale_map, uint32_t grid, uint32_t jitter, uint32_t seed,
                     uint32_t tint)
{
    splatter(destination, brush, colour_map, density_map, rotation_map, scale_map, grid, jitter, seed, tint,
             true);
}

// ---- Tiles ----

// Fills the n-wide borders of an image widened by n with the opposite edges
// of the picture inside them (its corners with the opposite corners).
static void tile_borders(image_record *image, int32_t n)
{
    // W and H include the borders. For a 10 x 10 picture with n = 2 they are 14, and the first
    // call copies rows 2 and 3 to rows 12 and 13. Every source lies inside the picture and every
    // target in the border, so the copies do not disturb each other and their order is free.
    const int32_t W = image->width, H = image->height;
    image_blt(image, n, n, W - 2 * n, n, image, n, H - n, 0);
    image_blt(image, n, H - 2 * n, W - 2 * n, n, image, n, 0, 0);
    image_blt(image, W - 2 * n, n, n, H - 2 * n, image, 0, n, 0);
    image_blt(image, n, n, n, H - 2 * n, image, W - n, n, 0);
    image_blt(image, W - 2 * n, H - 2 * n, n, n, image, 0, 0, 0);
    image_blt(image, n, H - 2 * n, n, n, image, W - n, 0, 0);
    image_blt(image, W - 2 * n, n, n, n, image, 0, H - n, 0);
    image_blt(image, n, n, n, n, image, W - n, H - n, 0);
}

// Widens the image by n on every side and fills the borders; false when the
// border cannot be made (n < 1, n past the picture's width or height, or no
// memory), the image then unchanged.
static bool tile_widen(image_record *image, int32_t n)
{
    // With n past the width or height, the strips to copy would reach into the border that is
    // still unfilled.
    if (!image_has_pixels(image) || n < 1 || n > image->width || n > image->height) return false;
    const int32_t width = image->width;
    image_expand_canvas(image, n, n);
    // A width that has not grown by both borders means the widening failed.
    if (image->width != width + 2 * n) return false;
    tile_borders(image, n);
    return true;
}

void image_box_blur_tile(image_record *image, int32_t n)
{
    // The widened border is cut off again, so only RGB images change.
    if (!image || image->format != IMAGE_RGB) return;
    if (!tile_widen(image, n)) return;
    // Near an edge the blur now reads pixels from the opposite edge, so copies laid side by side
    // meet without a seam.
    image_box_blur_3(image, n);
    image_expand_canvas(image, -n, -n);
}

// The sign of n picks the work, and other is the image that changes shape: above 0 it gains
// wrapped borders, below 0 it loses -n pixels on each side. In both cases image first receives a
// copy of other as it was.
void image_inset_tile(image_record *image, image_record *other, int32_t n)
{
    if (!image || !other) return;
    if (n > 0) {
        // Checked before the copy, so a border that cannot be made leaves both images as they
        // were.
        if (!image_has_pixels(other) || n > other->width || n > other->height) return;
        if (image != other) image_assign(image, other);
        tile_widen(other, n);
    } else if (n == 0) {
        // Here the direction turns round: image is drawn onto other, at its top left position and
        // without any resizing.
        image_blt(image, 0, 0, image->width, image->height, other, 0, 0, 0);
    } else {
        if (image != other) image_assign(image, other);
        image_expand_canvas(other, n, n);
    }
}
