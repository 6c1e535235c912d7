// The script-made texture: the hidden base class `texture` (type 35) with
// the constants that pick how a generator's values combine with the pixels
// (low four bits: 0 set, `add`, `max`, `min`, `multiply`, `subtract`) and
// which channels they touch (`r`, `g`, `b`, `alpha`, `rgb`, `rgba`), and
// `texture_2d` (type 149): an RGBA image that generators (gradients, noise,
// waves, stair steps), tone operations and colour maps fill, that a file
// can supply instead, and that can receive a rendering of an object.
//
// The image reaches the device through a texture slot of its own page whose
// regenerate callback uploads it; the first generator or pixel method makes
// the slot and the image (a zero width or height becomes 128), later ones
// reuse the slot. Naming a file shares that file's slot instead.
//
// Image rows are in memory order (the first row is the picture's bottom);
// vertical gradients and noise rows count from the first row.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

struct image_record;

constexpr int32_t TEXTURE_TYPE_ID = 35;
constexpr int32_t TEXTURE_2D_TYPE_ID = 149;

// Operations and channel bits of a generator's flags word.
enum : int32_t {
    TEXTURE_OP_SET = 0,
    TEXTURE_OP_ADD = 1,
    TEXTURE_OP_MAX = 2,
    TEXTURE_OP_MIN = 3,
    TEXTURE_OP_MULTIPLY = 4,
    TEXTURE_OP_SUBTRACT = 5,
    TEXTURE_OP_MASK = 15,
    TEXTURE_CHANNEL_R = 16,
    TEXTURE_CHANNEL_G = 32,
    TEXTURE_CHANNEL_B = 64,
    TEXTURE_CHANNEL_ALPHA = 128,
};

struct texture_2d_object {
    object_header header;
    int32_t width, height;
    uint8_t wrap_s, wrap_t; // stored for scripts
    wstring *filename;
    image_record *image; // RGBA, null until the first generator
    int32_t slot;        // texture slot, -1 none
};

// The record of a texture_2d (or of a script class derived from it); null
// for anything else.
texture_2d_object *texture_2d_of(object_header *object);

// Makes sure the object has its own slot and an RGBA image of width x
// height (a zero size becoming 128). False when the image cannot be made.
bool texture_2d_prepare(texture_2d_object *t);
// One generated value v (0..1) per pixel combined into the selected
// channels by the flags' operation; the slot is marked dirty.
typedef double (*texture_value_fn)(int32_t x, int32_t y, int32_t width, int32_t height, void *user);
void texture_2d_write_values(texture_2d_object *t, int32_t flags, texture_value_fn value, void *user);
// Regenerate callback of the object's own slot: uploads the image.
int texture_2d_upload_callback(int32_t slot, intptr_t object);

void register_texture_classes();
