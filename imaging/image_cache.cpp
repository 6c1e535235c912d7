// The named-image cache: an AVL dictionary of entries keyed by name atom.
#include "imaging/image_cache.h"

#include "engine/machine/atom.h"
#include "engine/ds/avltree.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "imaging/imagefile.h"

#include <cstdlib>
#include <cstring>

namespace
{

avl_tree *image_cache_tree;

// Keys are the entries' atoms, compared as integers.
int image_cache_compare(const void *search_key, const void *node_key)
{
    int32_t a = *static_cast<const int32_t *>(search_key), b = *static_cast<const int32_t *>(node_key);
    return a < b ? -1 : a > b ? 1 : 0;
}

// The smallest power of two >= n (n >= 1), or 0 when it does not fit an int32.
int32_t image_cache_next_power(int32_t n)
{
    int64_t p = 1;
    while (p < n) p <<= 1;
    return p > INT32_MAX ? 0 : int32_t(p);
}

bool image_cache_powers(const image_record *image)
{
    return is_power_of_two(uint32_t(image->width)) && is_power_of_two(uint32_t(image->height));
}

// The limit checks in the order they are tested: the flag, whether the image
// meets it, and the text reported when it does not.
const struct {
    int32_t flag;
    bool (*meets)(const image_record *image);
    const char *text;
} image_cache_limits[] = {
    {IMAGE_CACHE_MAX_2048,
     [](const image_record *i) {
         return i->width <= IMAGE_CACHE_MAX_SIDE && i->height <= IMAGE_CACHE_MAX_SIDE;
     },
     "Image \"%ls\" is too large\n"},
    {IMAGE_CACHE_ROW_POWER,
     [](const image_record *i) { return is_power_of_two(uint32_t(i->width)) && i->height == 1; },
     "The width of image \"%ls\" must be a power of two"},
    {IMAGE_CACHE_POWERS, image_cache_powers, "The width and height of image \"%ls\" must be a power of two"},
    {IMAGE_CACHE_SQUARE, [](const image_record *i) { return i->width == i->height; },
     "The width and height of image \"%ls\" must be the same"},
};

image_cache_entry *image_cache_load(const char16_t *name, int32_t atom)
{
    // The loader may rewrite its path buffer; the entry keeps the asked name.
    char16_t path[IMAGE_PATH_CAPACITY];
    size_t n = wide_length(name);
    if (n >= size_t(IMAGE_PATH_CAPACITY)) return nullptr;
    memcpy(path, name, (n + 1) * sizeof(char16_t));
    image_record *image = image_load(path);
    if (!image) return nullptr;
    auto *entry = static_cast<image_cache_entry *>(malloc(sizeof(image_cache_entry)));
    if (entry) {
        entry->atom = atom;
        entry->image = image;
        if (avlInsert(image_cache_tree, &entry->atom, entry) == 0) return entry;
    }
    free(entry);
    image_free(image);
    return nullptr;
}

} // namespace

image_cache_entry *image_cache_lookup(int32_t atom)
{
    if (!image_cache_tree) return nullptr;
    return static_cast<image_cache_entry *>(avlFind(image_cache_tree, &atom));
}

image_cache_entry *image_cache_get(const char16_t *name, int32_t flags)
{
    if (!image_cache_tree) image_cache_tree = avlNewTree(image_cache_compare, 0, 0);
    if (!image_cache_tree || !name || !*name) return nullptr;
    wstring *text = wstring_from_wide(name);
    if (!text) return nullptr;
    int32_t atom = atom_intern(text);
    wstring_free(text);

    image_cache_entry *entry = image_cache_lookup(atom);
    if (!entry) entry = image_cache_load(name, atom);
    if (!entry) return nullptr;

    image_record *image = entry->image;
    for (const auto &limit : image_cache_limits) {
        if (!(flags & limit.flag) || limit.meets(image)) continue;
        error_message(limit.text, name);
        return nullptr;
    }
    if ((flags & IMAGE_CACHE_MAKE_POWERS) && !image_cache_powers(image)) {
        int32_t w = image_cache_next_power(image->width), h = image_cache_next_power(image->height);
        if (w > 0 && h > 0) image_resize(image, w, h);
    }
    return entry;
}
