// The `style` class: how text looks (font, size, colour, spacing,
// alignment, margins). Every setter records a bit in the style's change
// mask, so that a style named by a markup tag overrides only the fields a
// script wrote (style_merge). The setters of the font fields choose and open
// the face (scene/font.h).
//
// Main thread only.
#pragma once
#include "engine/machine/array.h"
#include "engine/machine/object.h"

#include <cstdint>

constexpr int32_t STYLE_TYPE_ID = 143;

// Change-mask bits.
enum : uint64_t {
    STYLE_BIT_FONTCOLOR = 1ull << 0,
    STYLE_BIT_ALPHA = 1ull << 1,
    STYLE_BIT_FONT = 1ull << 2,
    STYLE_BIT_FAMILY = 1ull << 3,
    STYLE_BIT_FONTSIZE = 1ull << 4,
    STYLE_BIT_TRACKING = 1ull << 5,
    STYLE_BIT_KERNING = 1ull << 6,
    STYLE_BIT_ITALIC = 1ull << 7,
    STYLE_BIT_BOLD = 1ull << 8,
    STYLE_BIT_UNDERLINE = 1ull << 9,
    STYLE_BIT_LINESPACING = 1ull << 13,
    STYLE_BIT_ALIGN = 1ull << 14,
};

enum : uint8_t {
    STYLE_ALIGN_LEFT = 0,
    STYLE_ALIGN_CENTRE = 1,
    STYLE_ALIGN_RIGHT = 2,
    STYLE_ALIGN_FULL = 3,
    STYLE_ALIGN_LOOSE = 4,
};

struct style_object {
    object_header header;
    int32_t font_atom; // atom of the opened font name, 0 none
    uint64_t change_mask;
    uint32_t fontcolor; // 0xRRGGBBAA; `alpha` is its low byte
    wstring *fontname;
    int32_t fontindex;
    wstring *family;
    float fontsize;
    float tracking;
    float kerning;
    uint8_t italic;
    int32_t bold; // weight
    uint8_t underline;
    uint8_t valign;
    float voffset;
    float aspect_ratio;
    float linespacing;
    uint8_t align;
    object_header *bullet_style;
    wstring *bullet;
    uint8_t orphancount;
    float indent_first;
    float margin_left;
    float margin_right;
    float margin_bottom;
    float margin_top;
    array_object *attributes; // ARRAY of string
};

// The style record of an object of class style (or a subclass), else null.
style_object *style_of(object_header *object);

// Stores the text in a string field the object owns: in place when the
// field holds the only reference, else in a new string (the shared one loses
// the field's reference), so other holders keep their text.
void style_store_string(wstring **field, const char16_t *text);

// Copies every field but the header, the loaded-font atom, the change mask
// and the attributes ARRAY (strings are copied).
void style_copy_fields(style_object *to, const style_object *from);
// Merges the fields of a tag style that its change mask names into a text
// state (alignment, colour, size, font, line spacing, kerning and tracking,
// weight and slant, underline); a font change reopens the face.
void style_merge(style_object *state, const style_object *tag);
// The fields the layout compares to tell states apart.
bool style_same_look(const style_object *a, const style_object *b);

// Registers class style, its properties and alignment constants.
void register_style_class();
