/*
 * Checks how texture slots get their pixels: a slot is registered with a size and callbacks,
 * placed in a rectangle of a shared atlas page, and filled by an upload that adds a border around
 * the picture. The device's update and create entries are replaced by functions that record
 * uploads and can fail on demand, so tests compare the exact bytes sent. Looking a slot up runs
 * its regenerate callback when it is unplaced or dirty, and giving up its area runs the release
 * callback. The recordings and counters are globals reset before each fixture test. The file cache
 * and the loading of image files into slots are covered at the end.
 */
#include "render/texture.h"

#include "engine/machine/atom.h"
#include "engine/wstring.h"
#include "engine/library/resource_reader.h"
#include "host/classes/system_class.h"
#include "host/resource.h"
#include "imaging/image_fixture.h"
#include "imaging/imagefile.h"
#include "render/context.h"
#include "render/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// Files are read through the runtime's resource lookup, as in the program.
static const bool runtime_hooks_lent =
    (system_install_runtime_hooks(), resource_reader_set(resource_read_named), true);

namespace
{

// One texture_update the device received, with a copy of its pixels.
struct upload {
    // Kept to compare identity with a page's texture; the record itself stays owned by the page.
    texture_record *texture;
    int32_t x, y, width, height;
    std::vector<uint8_t> pixels;
};
// Grows with each upload, so a reference into it is good only until the next one.
std::vector<upload> uploads;
// How many of the coming texture creations fail. It counts down, so a test can watch one failure
// and then a successful retry.
int creates_failing = 0;

int capture_update(texture_record *record, int32_t x, int32_t y, int32_t width, int32_t height,
                   const void *pixels)
{
    // Rows arrive packed without padding, so the byte count is width * height * bytes per pixel.
    // The copy lets a test read the pixels after the sender's buffer is gone.
    const size_t n = size_t(width) * size_t(height) * size_t(texture_format_bytes(record->format));
    const uint8_t *p = static_cast<const uint8_t *>(pixels);
    uploads.push_back({record, x, y, width, height, std::vector<uint8_t>(p, p + n)});
    return 0;
}

int counting_create(texture_record *)
{
    if (creates_failing > 0) {
        creates_failing--;
        return 1;
    }
    return 0;
}

// A result other than 0 makes filling_regenerate() fail with that value before it uploads
// anything.
struct callback_log {
    int regenerations = 0;
    int releases = 0;
    int result = 0;
};
callback_log callbacks;

// Regenerates by uploading a picture of the slot's size filled with 0x55.
int filling_regenerate(int32_t slot, intptr_t)
{
    // Counted before the failure check, so a failed attempt shows up in the count too.
    callbacks.regenerations++;
    if (callbacks.result != 0) return callbacks.result;
    texture_slot *s = texture_slot_get(slot);
    // Sized from the slot as it is now: 2 x 2 RGBA takes 16 bytes. The upload then places the slot
    // if it has no area yet.
    std::vector<uint8_t> picture(size_t(s->width) * s->height * texture_format_bytes(s->format), 0x55);
    return texture_slot_upload(slot, picture.data());
}
void counting_release(int32_t, intptr_t)
{
    callbacks.releases++;
}

struct texture_test : testing::Test {
    void SetUp() override
    {
        render_init();
        device_null_create();
        // The replacements must follow device_null_create(), which fills in the device's own
        // entries; calling it again later brings the recording ones back.
        render_global->ops.texture_update = capture_update;
        render_global->ops.texture_create = counting_create;
        device_null_reset();
        uploads.clear();
        callbacks = {};
        creates_failing = 0;
    }
    void TearDown() override
    {
        // The registry goes before the render state, because texture records are freed through the
        // device held there.
        texture_registry_free();
        render_free();
    }

    // Registers without placing: the slot has no page until atlas_allocate() or an upload.
    static int32_t slot(int32_t format, int32_t w, int32_t h, int32_t flags = 0)
    {
        return texture_slot_register(format, w, h, 0, filling_regenerate, counting_release, flags);
    }
    // Places the slot but uploads nothing, so its page may still have no texture.
    static int32_t placed(int32_t format, int32_t w, int32_t h, int32_t flags = 0)
    {
        int32_t s = slot(format, w, h, flags);
        EXPECT_EQ(atlas_allocate(s), 0);
        return s;
    }
    static std::vector<std::vector<int32_t>> rects(const atlas_page *page)
    {
        // Keeps the order of the page's list, so comparisons against it also pin the order in
        // which splits add rectangles.
        std::vector<std::vector<int32_t>> out;
        for (const atlas_rect &r : page->free_rects) out.push_back({r.x, r.y, r.width, r.height});
        return out;
    }
    // Free rectangles never overlap each other or a placed footprint, and
    // with the footprints they cover the page exactly.
    static void expect_page_tiled(const atlas_page *page)
    {
        std::vector<atlas_rect> all = page->free_rects;
        for (int32_t n : page->slots) {
            const texture_slot *s = texture_slot_get(n);
            // A footprint is the size plus four, rounded up to a multiple of four: 1 gives 8, 505
            // gives 512 and 600 gives 604.
            all.push_back({s->x, s->y, (s->width + 7) / 4 * 4, (s->height + 7) / 4 * 4});
        }
        // 64 bits, so that summing the rectangles of a large page cannot overflow.
        int64_t area = 0;
        for (size_t i = 0; i < all.size(); i++) {
            const atlas_rect &a = all[i];
            EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.width <= page->width &&
                        a.y + a.height <= page->height);
            area += int64_t(a.width) * a.height;
            for (size_t j = i + 1; j < all.size(); j++) {
                const atlas_rect &b = all[j];
                // Two rectangles are apart when one lies wholly beside, above or below the other;
                // sharing an edge is allowed.
                bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                             b.y + b.height <= a.y;
                EXPECT_TRUE(apart) << i << " overlaps " << j;
            }
        }
        // Rectangles inside the page that do not overlap and add up to its full area must cover it
        // without a gap.
        EXPECT_EQ(area, int64_t(page->width) * page->height);
    }
};

TEST(next_power_of_two, rounds_up_to_a_power)
{
    // Pairs of input and result. 0 gives 1, and 0x80000000 is the largest power that fits in 32
    // bits.
    const uint32_t cases[][2] = {{0, 1},
                                 {1, 1},
                                 {2, 2},
                                 {3, 4},
                                 {512, 512},
                                 {513, 1024},
                                 {1000, 1024},
                                 {0x40000001u, 0x80000000u},
                                 {0x80000000u, 0x80000000u}};
    for (const auto &c : cases) EXPECT_EQ(next_power_of_two(c[0]), c[1]) << c[0];
}

TEST_F(texture_test, small_pictures_share_a_page_with_guillotine_splits)
{
    int32_t a = placed(TEXTURE_FORMAT_RGBA, 1, 1);
    const texture_slot *sa = texture_slot_get(a);
    ASSERT_NE(sa->page, nullptr);
    EXPECT_EQ(sa->page->width, 512);
    EXPECT_EQ(sa->page->height, 512);
    EXPECT_EQ(sa->x, 0);
    EXPECT_EQ(sa->y, 0);
    // The 8 x 8 footprint at the corner splits the page in two: a strip below over the full width,
    // then the rest of the row to its right, 512 - 8 = 504 wide.
    EXPECT_EQ(rects(sa->page), (std::vector<std::vector<int32_t>>{{0, 8, 512, 504}, {8, 0, 504, 8}}));
    EXPECT_EQ(sa->page->largest_free_width, 512);
    EXPECT_EQ(sa->page->largest_free_height, 504);

    int32_t b = placed(TEXTURE_FORMAT_RGBA, 1, 1);
    const texture_slot *sb = texture_slot_get(b);
    EXPECT_EQ(sb->page, sa->page);
    EXPECT_EQ(sb->x, 0);
    // The second picture goes to the strip below, the first in the list, although the 504 x 8 rest
    // of the first row would fit it too.
    EXPECT_EQ(sb->y, 8);
    expect_page_tiled(sa->page);

    // Another format never shares the page.
    int32_t c = placed(TEXTURE_FORMAT_RGB, 1, 1);
    EXPECT_NE(texture_slot_get(c)->page, sa->page);
    EXPECT_EQ(atlas_page_count(), 2);

    // Many pictures of assorted sizes keep the page tiled.
    for (int i = 0; i < 40; i++) placed(TEXTURE_FORMAT_RGBA, 3 + i * 7 % 50, 5 + i * 13 % 60);
    for (int32_t p = 0; p < atlas_page_count(); p++)
        if (atlas_page *page = atlas_page_get(p)) expect_page_tiled(page);
}

TEST_F(texture_test, new_pages_are_sized_by_the_footprint)
{
    const struct {
        int32_t width, height;
        int32_t page_width, page_height;
        // A strip of zero width or height is left out of the list. 600 x 10 has the footprint 604
        // x 16; the page grows to the next power of two, 1024, but does not go below 512 in
        // height. That leaves 1024 x 496 below and 1024 - 604 = 420 to the right.
        std::vector<std::vector<int32_t>> free_rects;
    } cases[] = {
        {600, 10, 1024, 512, {{0, 16, 1024, 496}, {604, 0, 420, 16}}},
        {505, 10, 512, 512, {{0, 16, 512, 496}}}, // as wide as the page
        {10, 505, 512, 512, {{16, 0, 496, 512}}}, // as tall as the page
        {505, 505, 512, 512, {}},                 // fills it
        {1000, 2000, 1024, 2048, {{0, 2004, 1024, 44}, {1004, 0, 20, 2004}}},
    };
    for (const auto &c : cases) {
        // Drops the pages of the previous case, whose free space could otherwise take this
        // picture.
        texture_registry_free();
        int32_t s = placed(TEXTURE_FORMAT_RGB, c.width, c.height);
        const atlas_page *page = texture_slot_get(s)->page;
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->width, c.page_width) << c.width << "x" << c.height;
        EXPECT_EQ(page->height, c.page_height) << c.width << "x" << c.height;
        EXPECT_EQ(rects(page), c.free_rects) << c.width << "x" << c.height;
    }
}

TEST_F(texture_test, a_full_page_sends_the_next_picture_to_a_new_page)
{
    int32_t a = placed(TEXTURE_FORMAT_RGBA, 505, 505);
    int32_t b = placed(TEXTURE_FORMAT_RGBA, 1, 1);
    EXPECT_NE(texture_slot_get(a)->page, texture_slot_get(b)->page);
    // Page numbers start at 0, and the 505 x 505 picture has filled page 0 completely.
    EXPECT_EQ(texture_slot_get(b)->page->id, 1);
    // A page with room in width and height overall but no single rectangle
    // big enough is skipped too.
    int32_t c = placed(TEXTURE_FORMAT_RGBA, 300, 300);
    // The second page holds an 8 x 8 footprint and, below it, one of 304 x 304. That leaves 512 x
    // 200 at the bottom and 208 x 304 at the side. The new footprint of 304 x 256 passes against
    // the largest width, 512, and the largest height, 304, but fits neither rectangle.
    int32_t d = placed(TEXTURE_FORMAT_RGBA, 300, 250);
    EXPECT_NE(texture_slot_get(c)->page, texture_slot_get(d)->page);
    for (int32_t p = 0; p < atlas_page_count(); p++) expect_page_tiled(atlas_page_get(p));
}

TEST_F(texture_test, sizes_no_page_can_hold_are_refused)
{
    // INT32_MAX stands for sizes where adding the border would overflow 32 bits.
    const int32_t sizes[][2] = {{-1, 4}, {4, -1}, {40000, 4}, {4, 40000}, {INT32_MAX, INT32_MAX}};
    for (const auto &size : sizes) {
        int32_t s = slot(TEXTURE_FORMAT_RGBA, size[0], size[1]);
        EXPECT_EQ(atlas_allocate(s), -1) << size[0] << "x" << size[1];
        // Null pixels are fine here because placing fails before they are read.
        EXPECT_EQ(texture_slot_upload(s, nullptr), -1);
        EXPECT_EQ(texture_slot_get(s)->page, nullptr);
    }
    // A refused size must not leave an empty page behind.
    EXPECT_EQ(atlas_page_count(), 0);
    EXPECT_EQ(atlas_allocate(-1), -1);
    // The slot count is one past the last valid number.
    EXPECT_EQ(atlas_allocate(texture_slot_count()), -1);
}

TEST_F(texture_test, bordered_upload_replicates_colour_edges_and_zeroes_alpha_borders)
{
    // A 2 x 2 RGB picture, one byte per channel numbered by pixel.
    int32_t rgb = slot(TEXTURE_FORMAT_RGB, 2, 2);
    const uint8_t picture[] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    ASSERT_EQ(texture_slot_upload(rgb, picture), 0);
    ASSERT_EQ(uploads.size(), 1u);
    // Not to be used after the next upload, which may move the vector's elements.
    const upload &u = uploads[0];
    EXPECT_EQ(u.texture, texture_slot_get(rgb)->page->texture);
    // A 2 x 2 picture is sent as 5 x 5: one pixel before it and two after it on each axis.
    EXPECT_EQ(std::vector<int32_t>({u.x, u.y, u.width, u.height}), std::vector<int32_t>({0, 0, 5, 5}));
    std::vector<uint8_t> first;
    // The three channels of a pixel are equal, so the first byte of each is enough. Row one reads
    // 1, 1, 2, 2, 0: the copied left edge, the picture, the copied right edge and a zero.
    for (size_t i = 0; i < u.pixels.size(); i += 3) first.push_back(u.pixels[i]);
    EXPECT_EQ(first, (std::vector<uint8_t>{1, 1, 2, 2, 0, //
                                           1, 1, 2, 2, 0, //
                                           3, 3, 4, 4, 0, //
                                           3, 3, 4, 4, 0, //
                                           0, 0, 0, 0, 0}));

    // An alpha picture at (0, 8) of a page: the border is zero all round.
    int32_t a0 = placed(TEXTURE_FORMAT_ALPHA, 1, 1);
    int32_t alpha = slot(TEXTURE_FORMAT_ALPHA, 2, 1);
    const uint8_t bytes[] = {9, 7};
    ASSERT_EQ(texture_slot_upload(alpha, bytes), 0);
    const upload &v = uploads.back();
    EXPECT_EQ(texture_slot_get(alpha)->page, texture_slot_get(a0)->page);
    EXPECT_EQ(std::vector<int32_t>({v.x, v.y, v.width, v.height}), std::vector<int32_t>({0, 8, 5, 4}));
    EXPECT_EQ(v.pixels, (std::vector<uint8_t>{0, 0, 0, 0, 0, //
                                              0, 9, 7, 0, 0, //
                                              0, 0, 0, 0, 0, //
                                              0, 0, 0, 0, 0}));
}

TEST_F(texture_test, raw_upload_takes_the_callers_border_unchanged)
{
    int32_t s = slot(TEXTURE_FORMAT_ALPHA, 1, 1);
    // A 1 x 1 picture with its border is 1 + 3 = 4 pixels on a side, so 16 alpha bytes.
    std::vector<uint8_t> area(16);
    for (size_t i = 0; i < area.size(); i++) area[i] = uint8_t(i + 1);
    ASSERT_EQ(texture_slot_upload_raw(s, area.data()), 0);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].width, 4);
    EXPECT_EQ(uploads[0].height, 4);
    EXPECT_EQ(uploads[0].pixels, area);
}

TEST_F(texture_test, a_page_of_its_own_has_mipmaps_and_takes_the_picture_as_is)
{
    int32_t s = slot(TEXTURE_FORMAT_RGBA, 3, 2, TEXTURE_SLOT_OWN_PAGE);
    // Marked dirty first, so that the check below proves the upload clears the flag.
    texture_slot_mark_dirty(s);
    std::vector<uint8_t> picture(3 * 2 * 4, 0xAB);
    ASSERT_EQ(texture_slot_upload(s, picture.data()), 0);
    const texture_slot *ts = texture_slot_get(s);
    // The page is exactly as large as the picture, with no border and no rounding to a power of
    // two, and its empty free list leaves no room to share.
    EXPECT_EQ(ts->page->width, 3);
    EXPECT_EQ(ts->page->height, 2);
    EXPECT_TRUE(ts->page->free_rects.empty());
    EXPECT_EQ(ts->page->texture->flags, TEXTURE_MIPMAPS);
    EXPECT_EQ(ts->flags & TEXTURE_SLOT_DIRTY, 0);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(std::vector<int32_t>({uploads[0].x, uploads[0].y, uploads[0].width, uploads[0].height}),
              std::vector<int32_t>({0, 0, 3, 2}));
    EXPECT_EQ(uploads[0].pixels, picture);
    // Freeing its only slot frees the page; the page's number stays empty.
    texture_slot_free_area(s);
    EXPECT_EQ(atlas_page_count(), 1);
    // The entry goes null while the count stays at 1, so code walking the pages by number has to
    // check for null.
    EXPECT_EQ(atlas_page_get(0), nullptr);
    EXPECT_EQ(ts->page, nullptr);
    EXPECT_EQ(callbacks.releases, 1);
}

TEST_F(texture_test, uploads_fail_without_a_usable_slot_or_page_texture)
{
    const uint8_t pixel[4] = {};
    EXPECT_EQ(texture_slot_upload(-1, pixel), -1);
    EXPECT_EQ(texture_slot_upload(texture_slot_count(), pixel), -1);
    EXPECT_EQ(texture_slot_upload(slot(TEXTURE_FORMAT_RGBA, 4, 0), pixel), -1); // height 0
    EXPECT_EQ(texture_slot_upload(slot(TEXTURE_FORMAT_NONE, 1, 1), pixel), -1); // no format
    // Format 7 is none of the known ones, and the raw path has to refuse it as well.
    EXPECT_EQ(texture_slot_upload_raw(slot(7, 1, 1), pixel), -1);               // unknown format
    creates_failing = 1;
    int32_t s = slot(TEXTURE_FORMAT_RGBA, 1, 1);
    EXPECT_EQ(texture_slot_upload(s, pixel), -1);
    // None of the refusals above may have sent pixels to the device.
    EXPECT_TRUE(uploads.empty());
    // The next attempt makes the page texture.
    EXPECT_EQ(texture_slot_upload(s, pixel), 0);
    EXPECT_EQ(uploads.size(), 1u);
}

TEST_F(texture_test, freed_areas_merge_and_are_cleared)
{
    // A column of four page-wide pictures at y 0, 8, 16, 24, plus one to keep the page.
    std::vector<int32_t> column;
    // 505 x 1 has the footprint 512 x 8, so each picture takes a full row and the y positions
    // follow in steps of 8.
    for (int i = 0; i < 4; i++) column.push_back(placed(TEXTURE_FORMAT_RGBA, 505, 1));
    // Sits at y 32 and stops the page from being freed along with the last picture of the column.
    int32_t keeper = placed(TEXTURE_FORMAT_RGBA, 505, 1);
    atlas_page *page = texture_slot_get(keeper)->page;
    // placed() uploads nothing, so the page has no texture yet; the clearing uploads need one to
    // go to.
    page->texture = texture_record_create(TEXTURE_FORMAT_RGBA, 512, 512, 0);
    for (int i = 0; i < 4; i++) ASSERT_EQ(texture_slot_get(column[size_t(i)])->y, 8 * i);

    uploads.clear();
    texture_slot_free_area(column[1]);
    texture_slot_free_area(column[2]);
    ASSERT_EQ(uploads.size(), 2u);
    // Clearing covers the whole footprint, 512 x 8 at y 16, not just the area an upload would
    // write.
    EXPECT_EQ(std::vector<int32_t>({uploads[1].x, uploads[1].y, uploads[1].width, uploads[1].height}),
              std::vector<int32_t>({0, 16, 512, 8}));
    EXPECT_TRUE(
        std::all_of(uploads[1].pixels.begin(), uploads[1].pixels.end(), [](uint8_t b) { return b == 0; }));
    // Some free rectangle covers both freed areas.
    bool covered = false;
    // The freed rows span y 8 to 24. Unless they were merged, no single rectangle could cover
    // both.
    for (const atlas_rect &r : page->free_rects)
        covered |= r.x <= 0 && r.y <= 8 && r.x + r.width >= 512 && r.y + r.height >= 24;
    EXPECT_TRUE(covered);
    expect_page_tiled(page);
    EXPECT_EQ(callbacks.releases, 2);

    // Two of these four are freed already, so this also checks that freeing an unplaced slot
    // leaves the page intact.
    for (int32_t s : column) texture_slot_free_area(s);
    expect_page_tiled(page);
    // The last slot takes the page with it, whose entry turns null.
    texture_slot_free_area(keeper);
    EXPECT_EQ(atlas_page_get(0), nullptr);
}

// Two rectangles join only if the result is again a rectangle: same x and width while touching in
// y, or same y and height while touching in x. 8 x 8 at y 0 and 8 x 8 at y 8 give 8 x 16; next to
// a width of 12 they stay separate.
TEST(atlas_merge, joins_rectangles_sharing_a_whole_edge)
{
    const struct {
        const char *what;
        std::vector<atlas_rect> rects;
        bool merges;
        std::vector<int32_t> result; // the merged rectangle when it merges
    } cases[] = {
        {"first below the second", {{0, 8, 8, 8}, {0, 0, 8, 8}}, true, {0, 0, 8, 16}},
        {"first above the second", {{0, 0, 8, 8}, {0, 8, 8, 8}}, true, {0, 0, 8, 16}},
        {"first right of the second", {{8, 0, 8, 4}, {0, 0, 8, 4}}, true, {0, 0, 16, 4}},
        {"first left of the second", {{0, 0, 8, 4}, {8, 0, 8, 4}}, true, {0, 0, 16, 4}},
        {"widths differ", {{0, 0, 8, 8}, {0, 8, 12, 8}}, false, {}},
        {"a gap between", {{0, 0, 8, 8}, {0, 12, 8, 8}}, false, {}},
        {"corner only", {{0, 0, 8, 8}, {8, 8, 8, 8}}, false, {}},
    };
    for (const auto &c : cases) {
        // The merge needs nothing but the list, so a bare page without texture or slots will do.
        atlas_page page{};
        page.free_rects = c.rects;
        ASSERT_EQ(atlas_merge_free_rects(&page), c.merges) << c.what;
        if (!c.merges) {
            EXPECT_EQ(page.free_rects.size(), 2u) << c.what;
            continue;
        }
        ASSERT_EQ(page.free_rects.size(), 1u) << c.what;
        const atlas_rect &r = page.free_rects[0];
        EXPECT_EQ(std::vector<int32_t>({r.x, r.y, r.width, r.height}), c.result) << c.what;
    }
    EXPECT_FALSE(atlas_merge_free_rects(nullptr));
}

TEST_F(texture_test, set_format_gives_up_the_area_only_on_a_change)
{
    int32_t s = placed(TEXTURE_FORMAT_RGBA, 4, 4);
    // A second slot keeps the page in use when the first one leaves it.
    placed(TEXTURE_FORMAT_RGBA, 4, 4);
    texture_slot_set_format(s, TEXTURE_FORMAT_RGBA, 4, 4);
    EXPECT_NE(texture_slot_get(s)->page, nullptr);
    EXPECT_EQ(callbacks.releases, 0);
    // Each entry differs from the state before it in one property: the format, then the width,
    // then the height. One alone must be enough to give up the area.
    const struct {
        int32_t format, width, height;
    } changes[] = {{TEXTURE_FORMAT_RGB, 4, 4}, {TEXTURE_FORMAT_RGB, 5, 4}, {TEXTURE_FORMAT_RGB, 5, 6}};
    for (const auto &c : changes) {
        // The previous change left the slot without an area, so it is placed again to have
        // something to lose.
        ASSERT_EQ(atlas_allocate(s), 0);
        texture_slot_set_format(s, c.format, c.width, c.height);
        const texture_slot *ts = texture_slot_get(s);
        EXPECT_EQ(ts->page, nullptr);
        EXPECT_EQ(std::vector<int32_t>({ts->format, ts->width, ts->height}),
                  std::vector<int32_t>({c.format, c.width, c.height}));
    }
    EXPECT_EQ(callbacks.releases, 3);
}

TEST_F(texture_test, resource_get_regenerates_unplaced_and_dirty_slots)
{
    int32_t s = slot(TEXTURE_FORMAT_RGBA, 2, 2);
    // The slot has no page yet, so the lookup runs the callback, whose upload places it.
    texture_slot *ts = resource_get(s);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(callbacks.regenerations, 1);
    EXPECT_NE(ts->page, nullptr);
    EXPECT_TRUE(ts->flags & TEXTURE_SLOT_USED);

    EXPECT_EQ(resource_get(s), ts); // placed and clean: no callback
    EXPECT_EQ(callbacks.regenerations, 1);
    texture_slot_mark_dirty(s);
    EXPECT_EQ(resource_get(s), ts);
    EXPECT_EQ(callbacks.regenerations, 2);
    EXPECT_EQ(ts->flags & TEXTURE_SLOT_DIRTY, 0);

    // A device release unplaces everything; the next use regenerates.
    texture_pages_release();
    EXPECT_EQ(atlas_page_count(), 0);
    // The pages are gone but the slot remains, with its size and callbacks, which is what lets the
    // next lookup fill it again.
    EXPECT_EQ(ts->page, nullptr);
    EXPECT_EQ(resource_get(s), ts);
    EXPECT_EQ(callbacks.regenerations, 3);

    // A failing callback answers null, and so does a slot that stays blank.
    texture_slot_mark_dirty(s);
    callbacks.result = 1;
    EXPECT_EQ(resource_get(s), nullptr);
    // Without a regenerate callback nothing can place this slot, so looking it up fails.
    int32_t blank = texture_slot_register(TEXTURE_FORMAT_RGBA, 2, 2, 0, nullptr, nullptr, 0);
    EXPECT_EQ(resource_get(blank), nullptr);
    EXPECT_EQ(resource_get(-3), nullptr);
    texture_slot_mark_dirty(-3); // ignored
}

TEST_F(texture_test, texture_records_go_through_the_device)
{
    // Undoes the fixture's replacement, as the calls are to be counted by the null device here.
    device_null_create(); // recording texture_create again
    device_null_reset();
    texture_record *target =
        texture_record_create(TEXTURE_FORMAT_RGB, 64, 32, TEXTURE_MIPMAPS | TEXTURE_RENDER_TARGET);
    ASSERT_NE(target, nullptr);
    // A render target loses the mipmap flag it was created with.
    EXPECT_EQ(target->flags, TEXTURE_RENDER_TARGET);
    EXPECT_EQ(std::vector<int32_t>({target->format, target->width, target->height}),
              std::vector<int32_t>({TEXTURE_FORMAT_RGB, 64, 32}));
    texture_record_free(target);
    texture_record_free(nullptr);
    // One call for the creation and one for freeing target; freeing null adds none.
    ASSERT_EQ(device_null_calls.size(), 2u);
    EXPECT_EQ(device_null_calls[0].slot, 4);
    EXPECT_EQ(device_null_calls[1].slot, 5);

    render_global->ops.texture_create = counting_create;
    creates_failing = 1;
    // When the device refuses the texture, no record is handed out.
    EXPECT_EQ(texture_record_create(TEXTURE_FORMAT_RGB, 4, 4, 0), nullptr);

    // Without a device the record has no device texture but exists.
    render_release_device();
    texture_record *bare = texture_record_create(TEXTURE_FORMAT_ALPHA, 4, 4, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->device_handle, 0);
    texture_record_free(bare);
}

TEST_F(texture_test, the_cache_maps_file_atoms_to_slots)
{
    texture_cache_init();
    const int32_t atom = atom_intern_name("cache_test_file.tga");
    EXPECT_EQ(texture_cache_find_slot(atom), -1);
    EXPECT_EQ(texture_cache_find(atom), nullptr);
    // The cache stores the numbers as given: slot 5 is not registered here and no such file is
    // created.
    texture_cache_add(atom, 5, 16, 8);
    ASSERT_NE(texture_cache_find(atom), nullptr);
    EXPECT_EQ(texture_cache_find(atom)->width, 16);
    EXPECT_EQ(texture_cache_find_slot(atom), 5);
    texture_cache_add(atom, 6, 32, 32); // updates the entry
    // Adding an atom again replaces its slot and size, so one file keeps one entry.
    EXPECT_EQ(texture_cache_find_slot(atom), 6);
    EXPECT_EQ(texture_cache_find(atom)->height, 32);
}

TEST_F(texture_test, the_image_file_callback_loads_sizes_and_uploads)
{
    // A writable array, because mkdtemp() replaces the X characters in place.
    char pattern[] = "/tmp/texture_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const struct {
        const char *file;
        int32_t format, width, height;
        int32_t slot_format; // 0: the load fails
    } cases[] = {
        {"rgba.tga", IMAGE_RGBA, 3, 2, TEXTURE_FORMAT_RGBA},
        {"rgb.tga", IMAGE_RGB, 5, 1, TEXTURE_FORMAT_RGB},
        {"alpha.tga", IMAGE_ALPHA, 2, 2, TEXTURE_FORMAT_ALPHA},
        {"missing.tga", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const std::string path = folder + "/" + c.file;
        // Widens byte by byte, which is correct as long as the path is plain ASCII.
        const std::u16string wide(path.begin(), path.end());
        if (c.slot_format) {
            image_ptr image = make_image(c.width, c.height, c.format);
            ASSERT_EQ(image_save_tga(image.get(), wide.c_str()), 0);
        }
        const int32_t atom = atom_intern_name(path.c_str());
        // Starts with no format and a size of 0 x 0; the callback takes both from the file before
        // it uploads. The atom of the path is the value handed to the callback.
        int32_t s =
            texture_slot_register(TEXTURE_FORMAT_NONE, 0, 0, atom, texture_load_image_callback, nullptr, 0);
        texture_slot *ts = resource_get(s);
        if (!c.slot_format) {
            EXPECT_EQ(ts, nullptr) << c.file;
            continue;
        }
        ASSERT_NE(ts, nullptr) << c.file;
        EXPECT_EQ(std::vector<int32_t>({ts->format, ts->width, ts->height}),
                  std::vector<int32_t>({c.slot_format, c.width, c.height}))
            << c.file;
        // Shows that the bordered upload was used: a picture 3 wide arrives as 6, one of 5 as 8.
        EXPECT_EQ(uploads.back().width, c.width + 3) << c.file;
    }
    // An atom that names nothing fails before a file is looked for.
    EXPECT_EQ(texture_load_image_callback(0, -1), -1); // no such atom
    EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}

} // namespace
