// Texture records, texture slots and the texture atlas.
//
// A texture_record is one device texture, made and freed through the
// device's texture slots. Everything that draws a picture gets it through a
// texture slot: an entry of a global registry that owns a rectangle on an
// atlas page (one shared device texture of one format) and refills its
// pixels through a regenerate callback when it is first drawn, when its
// owner marks it dirty, or after the device dropped every page. A slot may
// ask for a page of its own instead (an ordinary texture with mipmaps).
//
// On a shared page a slot of width x height takes a footprint of
// ((width + 7) / 4 * 4) x ((height + 7) / 4 * 4) pixels: its picture lies at
// (x + 1, y + 1) with a replicated one-pixel border around it. Pages are
// powers of two of at least 512 each way, packed by a guillotine
// free-rectangle allocator.
//
// The texture cache maps file-name atoms to slots, so every user of one
// image file shares its slot. Slot numbers are never reused.
//
// Main thread only (the bordered upload uses the shared scratch buffer).
#pragma once
#include <cstdint>
#include <vector>

// Texture and slot formats.
enum : int32_t {
    TEXTURE_FORMAT_NONE = 0, // a slot whose callback sets the format later
    TEXTURE_FORMAT_ALPHA = 1,
    TEXTURE_FORMAT_RGB = 2,
    TEXTURE_FORMAT_RGBA = 3,
};

// texture_record::flags
enum : int32_t {
    TEXTURE_MIPMAPS = 1,
    TEXTURE_RENDER_TARGET = 2, // never has mipmaps
};

struct texture_record {
    int32_t format;        // TEXTURE_FORMAT_*
    int32_t width, height; // pixels
    int32_t flags;         // TEXTURE_MIPMAPS, TEXTURE_RENDER_TARGET
    int32_t byte_size;     // filled by the device
    uint8_t has_alpha;     // set by the device's update: some alpha below 255
    int32_t device_handle; // the device's texture name
    int32_t device_format; // the device's pixel format code
    int32_t frame_buffer;  // render-target objects of the device
    int32_t depth_buffer;
};

// 1, 3 or 4 bytes per pixel for formats 1..3; 0 for any other value.
int32_t texture_format_bytes(int32_t format);

// The texture records alive and their level-0 texels (any thread).
void texture_statistics(int32_t *objects, int64_t *level0_texels);

// A new record (the mipmap bit is cleared when the render-target bit is
// set), given to the device's texture_create; null when the device refuses
// it. Without a device (or without that slot) the record comes back with no
// device texture.
texture_record *texture_record_create(int32_t format, int32_t width, int32_t height, int32_t flags);
// The device's texture_release when it has one, then frees the record. Null
// does nothing.
void texture_record_free(texture_record *record);

// Regenerate callback: refills the slot (usually set_format + upload);
// non-zero means failure. The user data is the one given at registration:
// a file atom or an owner object, hence an integer wide enough for both.
typedef int (*texture_regenerate_fn)(int32_t slot, intptr_t user_data);
// Told when the slot's area on its page is given up.
typedef void (*texture_release_fn)(int32_t slot, intptr_t user_data);

// texture_slot::flags
enum : int32_t {
    TEXTURE_SLOT_DIRTY = 1,
    TEXTURE_SLOT_USED = 2,     // drawn since it was placed
    TEXTURE_SLOT_OWN_PAGE = 4, // a page of its own instead of a shared one
};

struct atlas_rect {
    int32_t x, y, width, height;
};

struct atlas_page;

struct texture_slot {
    int32_t format;        // TEXTURE_FORMAT_*
    int32_t x, y;          // top-left of the slot's area on its page
    int32_t width, height; // picture size
    atlas_page *page;      // null while unplaced
    intptr_t user_data;
    texture_regenerate_fn regenerate;
    texture_release_fn release;
    int32_t flags; // TEXTURE_SLOT_*
};

struct atlas_page {
    int32_t format;
    int32_t width, height;              // powers of two >= 512, or a single slot's size
    int32_t largest_free_width;         // greatest width among the free rectangles
    int32_t largest_free_height;        // greatest height among them (taken separately)
    std::vector<atlas_rect> free_rects; // newest first
    std::vector<int32_t> slots;         // slot numbers placed on the page
    texture_record *texture;            // made on the first upload
    int32_t id;                         // index in the page array
};

// A new slot (the next index); it stays unplaced until its first upload or
// its first resource_get. -1 only when the registry cannot grow.
int32_t texture_slot_register(int32_t format, int32_t width, int32_t height, intptr_t user_data,
                              texture_regenerate_fn regenerate, texture_release_fn release, int32_t flags);
// The slot record without regenerating it; null for an unknown number.
texture_slot *texture_slot_get(int32_t slot);
// Number of registered slots.
int32_t texture_slot_count();
// For drawing: an unplaced or dirty slot first has its dirty bit cleared and
// its regenerate callback run (when it has one); a failure answers null.
// Otherwise, or after success, the used bit is set and the slot returned.
// Null for an unknown number.
texture_slot *resource_get(int32_t slot);
void texture_slot_mark_dirty(int32_t slot);
// When the format, width or height changes: gives up the slot's area and
// stores the new values. Unchanged values keep the slot placed.
void texture_slot_set_format(int32_t slot, int32_t format, int32_t width, int32_t height);
// Places the slot when it has no page, makes the page's texture on first use
// and uploads the picture (width x height pixels of the slot's format, rows
// in memory order) with its replicated border; a page of its own takes the
// picture as it is and the slot's dirty bit is cleared. -1 for an unknown
// slot, a slot of height 0 or an unknown format, null pixels, or when the
// page texture cannot be made.
int texture_slot_upload(int32_t slot, const void *pixels);
// The same, but on a shared page the caller's pixels, which already carry
// the border, fill the (width + 3) x (height + 3) area at (x, y) unchanged.
int texture_slot_upload_raw(int32_t slot, const void *pixels);
// Gives the slot's area back to its page (the release callback is told);
// the last slot of a page frees the page. The slot becomes unplaced.
void texture_slot_free_area(int32_t slot);
// Places the slot on a page (a new one when no page has room). 0, or -1 for
// an unknown slot or a size that no page can hold.
int atlas_allocate(int32_t slot);
// One merge of two adjacent free rectangles of the page; true when it merged.
bool atlas_merge_free_rects(atlas_page *page);
// Number of entries of the page array (freed pages stay as null entries).
int32_t atlas_page_count();
// Page of that index, or null (freed or unknown).
atlas_page *atlas_page_get(int32_t id);
// Unplaces every slot and frees every page with its texture; the page count
// becomes 0. The devices call it when they are released or reset.
void texture_pages_release();

// The least power of two not below n (1 for 0 and 1).
uint32_t next_power_of_two(uint32_t n);

// --- Texture cache: file-name atom -> slot ---
struct texture_cache_record {
    int32_t atom;
    int32_t slot;
    int32_t width, height;
    bool load_failed; // the file gave no picture: not read again until its name is set again
};
// Makes the cache; start-up calls it once (later calls do nothing). The
// other cache calls make it when it is missing.
void texture_cache_init();
// Records the file's slot; an atom already present is updated.
void texture_cache_add(int32_t atom, int32_t slot, int32_t width, int32_t height);
int32_t texture_cache_find_slot(int32_t atom); // -1 when absent
texture_cache_record *texture_cache_find(int32_t atom);

// The regenerate callback of slots that show an image file (user data = the
// file's atom): loads it with image_load, sets the slot's format and size
// from the image and uploads it. -1 when the file cannot be loaded or its
// pixel format is not alpha, RGB or RGBA.
int texture_load_image_callback(int32_t slot, intptr_t user_data);
// The picture of the image file named by the atom (image_load), or null.
struct image_record;
image_record *texture_load_image_file(int32_t atom);
// Slot format of an image pixel format code (IMAGE_ALPHA/RGB/RGBA), else 0.
int32_t texture_format_of_image(int32_t image_format);

// Frees every page, slot and cache record (shut-down and tests).
void texture_registry_free();
