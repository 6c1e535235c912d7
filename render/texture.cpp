// Texture records, texture slots, atlas pages and the texture cache.
#include "render/texture.h"

#include "engine/machine/atom.h"
#include "engine/ds/avltree.h"
#include "engine/ds/pool.h"
#include "engine/wstring.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "render/context.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace
{

// Sides above this are refused, so every footprint, page size and byte
// count below stays far inside 32 bits.
constexpr int32_t TEXTURE_MAX_SIDE = 32768;
constexpr int32_t ATLAS_MIN_PAGE = 512;

// The index is the slot number. Entries are added at the end and never removed singly, and holding
// pointers means a slot's address stays the same when the vector grows.
std::vector<texture_slot *> texture_slots;
// Indexed by atlas_page::id. A freed page leaves a null entry, so every loop over this must test
// for null.
std::vector<atlas_page *> atlas_pages;
// Outlives the tree: texture_registry_free hands the records back here and keeps the pool for the
// next cache.
block_pool *texture_cache_pool;
avl_tree *texture_cache_tree;

texture_slot *texture_slot_at(int32_t slot)
{
    if (slot < 0 || size_t(slot) >= texture_slots.size()) return nullptr;
    return texture_slots[size_t(slot)];
}

// Yields a multiple of 4 that is at least side + 4, so the side + 3 pixels of a bordered upload
// always fit. A side of 100 gives 107 / 4 * 4 = 104, and 101 gives 108.
int32_t texture_footprint(int32_t side)
{
    return (side + 7) / 4 * 4;
}

// Must follow every change to the free list. The two maxima may come from different rectangles, so
// they can only rule a page out; a page that passes may still have no room.
void atlas_recompute_largest(atlas_page *page)
{
    page->largest_free_width = 0;
    page->largest_free_height = 0;
    for (const atlas_rect &r : page->free_rects) {
        page->largest_free_width = std::max(page->largest_free_width, r.width);
        page->largest_free_height = std::max(page->largest_free_height, r.height);
    }
}

// Inserting at the front shifts every index and invalidates references into the list, so a caller
// must be done with its current element first.
void atlas_push_free(atlas_page *page, atlas_rect r)
{
    page->free_rects.insert(page->free_rects.begin(), r);
}

// Leaves the page's entry in atlas_pages and the page pointers of its slots alone; the caller has
// to clear both.
void atlas_page_destroy(atlas_page *page)
{
    texture_record_free(page->texture);
    delete page;
}

// The page starts without free rectangles. atlas_allocate adds the remainder of a shared page,
// while an own page keeps an empty list and so never takes in a second slot.
atlas_page *atlas_page_new(int32_t format, int32_t width, int32_t height)
{
    atlas_page *page = new atlas_page{};
    page->format = format;
    page->width = width;
    page->height = height;
    // Read before the push, so that it equals the index the page is about to get.
    page->id = int32_t(atlas_pages.size());
    if (atlas_pages.capacity() == 0) atlas_pages.reserve(64);
    atlas_pages.push_back(page);
    return page;
}

// Records both directions of the link, slot to page and page to slot, but does not touch the free
// rectangles.
void atlas_place(texture_slot *s, atlas_page *page, int32_t slot, int32_t x, int32_t y)
{
    s->page = page;
    s->x = x;
    s->y = y;
    page->slots.push_back(slot);
}

// Takes the slot's footprint from the first free rectangle of the page that
// holds it, splitting the rectangle; false when none does.
bool atlas_take_from_page(atlas_page *page, texture_slot *s, int32_t slot, int32_t w4, int32_t h4)
{
    std::vector<atlas_rect> &rects = page->free_rects;
    for (size_t i = 0; i < rects.size(); i++) {
        // A copy, because the branches below change or erase the element while its old position
        // and size are still needed.
        atlas_rect r = rects[i];
        if (r.width < w4 || r.height < h4) continue;
        atlas_place(s, page, slot, r.x, r.y);
        if (r.width == w4 && r.height == h4) {
            rects.erase(rects.begin() + ptrdiff_t(i));
        } else if (r.width == w4) {
            rects[i].y += h4, rects[i].height -= h4;
        } else if (r.height == h4) {
            rects[i].x += w4, rects[i].width -= w4;
        } else {
            // Cuts below the slot first. Taking 104 x 64 from a free 512 x 512 at (0, 0) leaves
            // (0, 64, 512, 448) here and pushes (104, 0, 408, 64), the strip to the right. The
            // element is shrunk before the push because the push moves it.
            rects[i].y += h4, rects[i].height -= h4;
            atlas_push_free(page, {r.x + w4, r.y, r.width - w4, h4});
        }
        atlas_recompute_largest(page);
        return true;
    }
    return false;
}

// Copies one pixel of bpp bytes (or writes zeros when src is null).
void texture_put_pixel(uint8_t *dst, const uint8_t *src, int32_t bpp)
{
    if (src)
        memcpy(dst, src, size_t(bpp));
    else
        memset(dst, 0, size_t(bpp));
}

// Fills one row of the bordered picture from a picture row (null: an all
// zero row): left border, the row, right border, one zero pixel.
void texture_border_row(uint8_t *out, const uint8_t *row, int32_t width, int32_t bpp, bool copy_edges)
{
    const size_t row_bytes = size_t(width) * size_t(bpp);
    // With a width of 0 there is no edge pixel, and the right-edge address below would fall before
    // the row.
    const bool edges = row && copy_edges && width > 0;
    texture_put_pixel(out, edges ? row : nullptr, bpp);
    // An alpha row still has its own pixels copied; only its border pixels are zero. A null row is
    // cleared whole.
    if (row && row_bytes)
        memcpy(out + bpp, row, row_bytes);
    else
        memset(out + bpp, 0, row_bytes);
    texture_put_pixel(out + bpp + row_bytes, edges ? row + row_bytes - bpp : nullptr, bpp);
    memset(out + 2 * size_t(bpp) + row_bytes, 0, size_t(bpp));
}

// Builds the (width + 3) x (height + 3) picture with its replicated border
// in the scratch buffer; null when it cannot be allocated.
const uint8_t *texture_build_bordered(const texture_slot *s, const uint8_t *pixels)
{
    const int32_t bpp = texture_format_bytes(s->format);
    const int32_t w = s->width, h = s->height;
    // One pixel of border on the left, one on the right and one zero pixel make the 3. A 2 x 2
    // picture becomes 5 x 5 with its pixels in rows and columns 1 and 2.
    const size_t out_row = size_t(w + 3) * size_t(bpp);
    const size_t in_row = size_t(w) * size_t(bpp);
    uint8_t *out = static_cast<uint8_t *>(scratch_buffer(out_row * size_t(h + 3)));
    if (!out) return nullptr;
    // Alpha pictures get a zero border all round; colour pictures repeat
    // their edge pixels so filtering at the edge samples the picture.
    const bool copy_edges = s->format != TEXTURE_FORMAT_ALPHA;
    texture_border_row(out, copy_edges ? pixels : nullptr, w, bpp, copy_edges);
    for (int32_t y = 0; y < h; y++)
        texture_border_row(out + out_row * size_t(y + 1), pixels + in_row * size_t(y), w, bpp, copy_edges);
    // Reads row h - 1, which exists because texture_slot_prepare_upload refuses a height of 0 or
    // less.
    texture_border_row(out + out_row * size_t(h + 1), copy_edges ? pixels + in_row * size_t(h - 1) : nullptr,
                       w, bpp, copy_edges);
    memset(out + out_row * size_t(h + 2), 0, out_row);
    return out;
}

// Places the slot and makes its page texture; the slot, or null.
texture_slot *texture_slot_prepare_upload(int32_t slot)
{
    texture_slot *s = texture_slot_at(slot);
    // A slot registered with TEXTURE_FORMAT_NONE stops here until texture_slot_set_format gives it
    // a real format.
    if (!s || s->height <= 0 || texture_format_bytes(s->format) == 0) return nullptr;
    if (!s->page && atlas_allocate(slot) != 0) return nullptr;
    atlas_page *page = s->page;
    if (!page->texture) {
        // Only an own page gets mipmaps. On a shared page the smaller levels would blend
        // neighbouring pictures into each other.
        const int32_t flags = (s->flags & TEXTURE_SLOT_OWN_PAGE) ? TEXTURE_MIPMAPS : 0;
        page->texture = texture_record_create(page->format, page->width, page->height, flags);
        // The slot keeps its place on the page, so a later upload only has to try the texture
        // again.
        if (!page->texture) return nullptr;
    }
    return s;
}

int texture_slot_upload_with(int32_t slot, const void *pixels, bool bordered)
{
    texture_slot *s = texture_slot_prepare_upload(slot);
    if (!s) return -1;
    texture_record *texture = s->page->texture;
    // An own page is exactly the size of the picture, so the upload starts at (0, 0) and has no
    // border, whatever the value of bordered.
    if (s->flags & TEXTURE_SLOT_OWN_PAGE) {
        s->flags &= ~TEXTURE_SLOT_DIRTY;
        return render_texture_update(texture, 0, 0, s->width, s->height, pixels) == 0 ? 0 : -1;
    }
    // Null pixels only make sure the slot has its place and page texture.
    if (!pixels) return 0;
    const void *area = pixels;
    if (bordered) {
        area = texture_build_bordered(s, static_cast<const uint8_t *>(pixels));
        if (!area) return -1;
    }
    // Both kinds of upload fill the same rectangle. Raw pixels must therefore hold (width + 3) *
    // (height + 3) pixels, not width * height.
    return render_texture_update(texture, s->x, s->y, s->width + 3, s->height + 3, area) == 0 ? 0 : -1;
}

int texture_cache_compare(const void *search_key, const void *node_key)
{
    // Compared rather than subtracted, since the difference of two distant atoms could overflow.
    int32_t a = *static_cast<const int32_t *>(search_key);
    int32_t b = *static_cast<const int32_t *>(node_key);
    return a < b ? -1 : a > b ? 1 : 0;
}

void texture_cache_free_record(void *record)
{
    pool_free(texture_cache_pool, record);
}

} // namespace

int32_t texture_format_bytes(int32_t format)
{
    switch (format) {
        case TEXTURE_FORMAT_ALPHA: return 1;
        case TEXTURE_FORMAT_RGB: return 3;
        case TEXTURE_FORMAT_RGBA: return 4;
        default: return 0;
    }
}

int32_t texture_format_of_image(int32_t image_format)
{
    switch (image_format) {
        case IMAGE_ALPHA: return TEXTURE_FORMAT_ALPHA;
        case IMAGE_RGB: return TEXTURE_FORMAT_RGB;
        case IMAGE_RGBA: return TEXTURE_FORMAT_RGBA;
        default: return TEXTURE_FORMAT_NONE;
    }
}

// Device textures alive and their level-0 texels, read by the statistics
// timer's thread.
static std::atomic<int32_t> texture_live_records;
// Updated separately from the record count, so a reader on another thread may see one of them
// changed before the other.
static std::atomic<int64_t> texture_live_texels;

void texture_statistics(int32_t *objects, int64_t *level0_texels)
{
    if (objects) *objects = texture_live_records.load();
    if (level0_texels) *level0_texels = texture_live_texels.load();
}

texture_record *texture_record_create(int32_t format, int32_t width, int32_t height, int32_t flags)
{
    texture_record *record = new texture_record{};
    // Done before the flags are stored, so the device's texture_create already sees the corrected
    // value.
    if (flags & TEXTURE_RENDER_TARGET) flags &= ~TEXTURE_MIPMAPS;
    record->format = format;
    record->width = width;
    record->height = height;
    record->flags = flags;
    render_context *c = render_global;
    // The counters are raised only after this check, so a refused texture is never counted. A
    // record made without a device is counted like the others.
    if (c && c->ops.texture_create && c->ops.texture_create(record) != 0) {
        delete record;
        return nullptr;
    }
    texture_live_records++;
    texture_live_texels += int64_t(width) * int64_t(height);
    return record;
}

void texture_record_free(texture_record *record)
{
    if (!record) return;
    render_context *c = render_global;
    if (c && c->ops.texture_release) c->ops.texture_release(record);
    texture_live_records--;
    // Uses the record's current size, so width and height must stay as they were at creation or
    // the total drifts.
    texture_live_texels -= int64_t(record->width) * int64_t(record->height);
    delete record;
}

uint32_t next_power_of_two(uint32_t n)
{
    // Without this case the decrement would wrap to all ones and the result would be 0.
    if (n == 0) return 1;
    // Stepping down first keeps exact powers unchanged: 512 becomes 511, fills to 511 and returns
    // 512, while 300 becomes 299, fills to 511 and also returns 512.
    n--;
    n |= n >> 16;
    n |= n >> 8;
    n |= n >> 4;
    n |= n >> 2;
    n |= n >> 1;
    return n + 1;
}

// The size is stored unchecked; atlas_allocate refuses one out of range when the slot is placed.
int32_t texture_slot_register(int32_t format, int32_t width, int32_t height, intptr_t user_data,
                              texture_regenerate_fn regenerate, texture_release_fn release, int32_t flags)
{
    if (texture_slots.size() >= size_t(INT32_MAX)) return -1;
    if (texture_slots.capacity() == 0) texture_slots.reserve(64);
    texture_slot *s = new texture_slot{};
    s->format = format;
    s->width = width;
    s->height = height;
    s->user_data = user_data;
    s->regenerate = regenerate;
    s->release = release;
    s->flags = flags;
    texture_slots.push_back(s);
    return int32_t(texture_slots.size() - 1);
}

texture_slot *texture_slot_get(int32_t slot)
{
    return texture_slot_at(slot);
}

int32_t texture_slot_count()
{
    return int32_t(texture_slots.size());
}

texture_slot *resource_get(int32_t slot)
{
    texture_slot *s = texture_slot_at(slot);
    if (!s) return nullptr;
    if (!s->page || (s->flags & TEXTURE_SLOT_DIRTY)) {
        // Cleared before the callback rather than after it, so a mark still set when the callback
        // returns is kept for the next call.
        s->flags &= ~TEXTURE_SLOT_DIRTY;
        if (s->regenerate && s->regenerate(slot, s->user_data) != 0) return nullptr;
    }
    // A slot that still has no page texture has nothing to draw with.
    if (!s->page || !s->page->texture) return nullptr;
    s->flags |= TEXTURE_SLOT_USED;
    return s;
}

void texture_slot_mark_dirty(int32_t slot)
{
    if (texture_slot *s = texture_slot_at(slot)) s->flags |= TEXTURE_SLOT_DIRTY;
}

void texture_slot_set_format(int32_t slot, int32_t format, int32_t width, int32_t height)
{
    texture_slot *s = texture_slot_at(slot);
    if (!s || (s->format == format && s->width == width && s->height == height)) return;
    // Has to run before the new size is stored, because the area given back is computed from the
    // old one. Going from 100 to 200 wide must return 104 pixels of width, not 204.
    texture_slot_free_area(slot);
    s->format = format;
    s->width = width;
    s->height = height;
}

int texture_slot_upload(int32_t slot, const void *pixels)
{
    return texture_slot_upload_with(slot, pixels, true);
}

int texture_slot_upload_raw(int32_t slot, const void *pixels)
{
    return texture_slot_upload_with(slot, pixels, false);
}

void texture_slot_free_area(int32_t slot)
{
    texture_slot *s = texture_slot_at(slot);
    if (!s || !s->page) return;
    atlas_page *page = s->page;
    // Called while the slot still has its page and position. A slot without a page returned above,
    // so its callback is not run.
    if (s->release) s->release(slot, s->user_data);
    std::vector<int32_t> &on_page = page->slots;
    on_page.erase(std::remove(on_page.begin(), on_page.end(), slot), on_page.end());
    if (!on_page.empty()) {
        const int32_t w4 = texture_footprint(s->width), h4 = texture_footprint(s->height);
        atlas_push_free(page, {s->x, s->y, w4, h4});
        const int32_t bpp = texture_format_bytes(page->format);
        // Clears the whole footprint. The next picture placed here may write only part of it, and
        // old pixels would otherwise remain around it.
        const void *zeros = bpp ? scratch_buffer_zeroed(size_t(w4) * size_t(h4), size_t(bpp)) : nullptr;
        if (page->texture && zeros) render_texture_update(page->texture, s->x, s->y, w4, h4, zeros);
        // Each merge can make another pair mergeable, so this repeats until none is left. It ends
        // because every merge removes one rectangle.
        while (atlas_merge_free_rects(page)) {
        }
        atlas_recompute_largest(page);
    } else {
        // The entry is set to null, not erased, because erasing would shift later pages away from
        // their ids.
        atlas_pages[size_t(page->id)] = nullptr;
        atlas_page_destroy(page);
    }
    // Format and size stay, so the slot can be placed again later.
    s->page = nullptr;
    s->x = 0;
    s->y = 0;
}

int atlas_allocate(int32_t slot)
{
    texture_slot *s = texture_slot_at(slot);
    if (!s) return -1;
    if (s->page) return 0;
    // A side of 0 is accepted here. The limit applies to the picture: 32768 has a footprint of
    // 32772 and gets a page side of 65536.
    if (s->width < 0 || s->height < 0 || s->width > TEXTURE_MAX_SIDE || s->height > TEXTURE_MAX_SIDE)
        return -1;
    if (s->flags & TEXTURE_SLOT_OWN_PAGE) {
        atlas_place(s, atlas_page_new(s->format, s->width, s->height), slot, 0, 0);
        return 0;
    }
    const int32_t w4 = texture_footprint(s->width), h4 = texture_footprint(s->height);
    for (atlas_page *page : atlas_pages) {
        if (!page || page->format != s->format) continue;
        // A quick rejection by picture size; atlas_take_from_page makes the exact test with the
        // footprint.
        if (s->width > page->largest_free_width || s->height > page->largest_free_height) continue;
        if (atlas_take_from_page(page, s, slot, w4, h4)) return 0;
    }
    // A 100 x 600 picture has a footprint of 104 x 604 and opens a 512 x 1024 page, leaving (104,
    // 0, 408, 604) to its right and (0, 604, 512, 420) below it.
    const int32_t pw = std::max(ATLAS_MIN_PAGE, int32_t(next_power_of_two(uint32_t(w4))));
    const int32_t ph = std::max(ATLAS_MIN_PAGE, int32_t(next_power_of_two(uint32_t(h4))));
    atlas_page *page = atlas_page_new(s->format, pw, ph);
    atlas_place(s, page, slot, 0, 0);
    // The slot fills the page, as sides of 505 to 508 do with their footprint of 512, so there is
    // nothing to add to the free list.
    if (w4 == pw && h4 == ph) {
    } else if (w4 == pw) {
        atlas_push_free(page, {0, h4, pw, ph - h4});
    } else if (h4 == ph) {
        atlas_push_free(page, {w4, 0, pw - w4, ph});
    } else {
        atlas_push_free(page, {w4, 0, pw - w4, h4});
        atlas_push_free(page, {0, h4, pw, ph - h4});
    }
    atlas_recompute_largest(page);
    return 0;
}

bool atlas_merge_free_rects(atlas_page *page)
{
    if (!page) return false;
    std::vector<atlas_rect> &rects = page->free_rects;
    for (size_t i = 0; i < rects.size(); i++) {
        const atlas_rect r = rects[i];
        for (size_t j = i + 1; j < rects.size(); j++) {
            atlas_rect &c = rects[j];
            bool merged = false;
            // Two rectangles merge only along a complete shared side. With r (0, 64, 512, 448) and
            // c (0, 0, 512, 64), r.y equals the bottom of c, and c grows to (0, 0, 512, 512).
            if (r.x == c.x && r.width == c.width) {
                if (r.y == c.y + c.height) {
                    c.height += r.height, merged = true;
                } else if (r.y + r.height == c.y) {
                    c.y -= r.height, c.height += r.height, merged = true;
                }
            } else if (r.y == c.y && r.height == c.height) {
                if (r.x == c.x + c.width) {
                    c.width += r.width, merged = true;
                } else if (r.x + r.width == c.x) {
                    c.x -= r.width, c.width += r.width, merged = true;
                }
            }
            if (merged) {
                // The later rectangle has absorbed this one. The erase shifts the list and makes c
                // invalid, so the search stops here and the caller starts again.
                rects.erase(rects.begin() + ptrdiff_t(i));
                return true;
            }
        }
    }
    return false;
}

int32_t atlas_page_count()
{
    return int32_t(atlas_pages.size());
}

atlas_page *atlas_page_get(int32_t id)
{
    if (id < 0 || size_t(id) >= atlas_pages.size()) return nullptr;
    return atlas_pages[size_t(id)];
}

void texture_pages_release()
{
    // Slots let go of their pages before these are deleted, so none keeps a dangling pointer.
    // Release callbacks are not run here, unlike in texture_slot_free_area. The slots stay
    // registered, and the next resource_get regenerates them.
    for (texture_slot *s : texture_slots) {
        s->page = nullptr;
        s->x = 0;
        s->y = 0;
    }
    for (atlas_page *page : atlas_pages)
        if (page) atlas_page_destroy(page);
    atlas_pages.clear();
}

void texture_cache_init()
{
    // Pool and tree are tested separately because after texture_registry_free only the tree is
    // missing.
    if (!texture_cache_pool) texture_cache_pool = pool_create(int32_t(sizeof(texture_cache_record)));
    if (!texture_cache_tree) texture_cache_tree = avlNewTree(texture_cache_compare, 0, 0);
}

texture_cache_record *texture_cache_find(int32_t atom)
{
    texture_cache_init();
    return static_cast<texture_cache_record *>(avlFind(texture_cache_tree, &atom));
}

int32_t texture_cache_find_slot(int32_t atom)
{
    texture_cache_record *record = texture_cache_find(atom);
    return record ? record->slot : -1;
}

void texture_cache_add(int32_t atom, int32_t slot, int32_t width, int32_t height)
{
    texture_cache_record *record = texture_cache_find(atom);
    if (!record) {
        record = static_cast<texture_cache_record *>(pool_alloc_zeroed(texture_cache_pool));
        if (!record) return;
        record->atom = atom;
        // The key points into the record itself, so the atom must not change while the record is
        // in the tree.
        if (avlInsert(texture_cache_tree, &record->atom, record) != 0) {
            pool_free(texture_cache_pool, record);
            return;
        }
    }
    // Reached for new and known atoms alike. load_failed is left as it is; in a new record it is
    // false from the zeroed allocation.
    record->slot = slot;
    record->width = width;
    record->height = height;
}

image_record *texture_load_image_file(int32_t atom)
{
    const wstring *name = atom_text(atom);
    if (!name) return nullptr;
    // image_load may write a longer name back, so it gets a buffer of its own.
    char16_t path[IMAGE_PATH_CAPACITY] = {};
    const int32_t length = wstring_length(name);
    // Requiring a length below the capacity leaves at least one zero of the cleared buffer as the
    // terminator.
    if (length <= 0 || length >= IMAGE_PATH_CAPACITY) return nullptr;
    memcpy(path, wstring_chars(name), size_t(length) * sizeof(char16_t));
    return image_load(path);
}

int texture_load_image_callback(int32_t slot, intptr_t user_data)
{
    // A slot without a page asks again on every draw: a file that failed
    // is neither read nor reported again each frame.
    texture_cache_record *record = texture_cache_find(int32_t(user_data));
    if (record && record->load_failed) return -1;
    image_record *image = texture_load_image_file(int32_t(user_data));
    if (!image) {
        // Remembered only for an atom in the cache; without a record the file is tried again on
        // every call.
        if (record) record->load_failed = true;
        return -1;
    }
    int result = -1;
    const int32_t format = texture_format_of_image(image->format);
    if (format != TEXTURE_FORMAT_NONE && image_has_pixels(image)) {
        // Comes before the upload because the slot may still have another size or format. A change
        // gives up its old area, and the upload then places it afresh.
        texture_slot_set_format(slot, format, image->width, image->height);
        result = texture_slot_upload(slot, image->pixels);
    }
    // Reached whether or not the upload worked; the pixels must live until the upload has
    // returned.
    image_free(image);
    return result;
}

void texture_registry_free()
{
    // Must come before the slots are deleted, since it writes to each of them.
    texture_pages_release();
    for (texture_slot *s : texture_slots) delete s;
    texture_slots.clear();
    texture_slots.shrink_to_fit();
    atlas_pages.shrink_to_fit();
    if (texture_cache_tree) avlFreeTree(texture_cache_tree, texture_cache_free_record);
    texture_cache_tree = nullptr;
}
