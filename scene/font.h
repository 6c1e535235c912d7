// The font registry and the glyph cache: the installed font families with
// their faces (from fontconfig), the opened faces (FreeType), and per face
// the rendered glyphs keyed by character, pixel size, weight and synthetic
// slant, each glyph's coverage bitmap living in an alpha texture slot.
//
// Pixel sizes are bucketed and weights rounded so that one bitmap serves
// many sizes: a glyph's quad is drawn scaled by font size / bucket.
//
// fontconfig and FreeType are loaded at first use (platform/lazy_lib), so a
// script without text never maps them. Faces are never closed.
//
// Main thread only.
#pragma once
#include "engine/wstring.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct style_object;
struct FT_FaceRec_;

struct font_face {
    std::u16string full_name;
    std::u16string path; // forward slashes, environment variables expanded
    int32_t index;       // face index in the file
    bool italic;
    int32_t weight; // OpenType scale (400 regular, 700 bold)
};

struct font_family {
    std::u16string name;
    bool enumerated;                           // a style has used the family
    std::map<std::u16string, font_face> faces; // by full face name
};

struct glyph {
    int32_t code;
    int16_t size;    // pixel bucket
    int16_t weight;  // rounded weight
    uint8_t oblique; // synthetic slant
    int32_t pitch;   // bitmap bytes per row (the image width)
    int32_t rows;
    int32_t left;  // bearing right of the pen
    int32_t top;   // bearing above the baseline
    float advance; // pixels
    int32_t slot;  // alpha texture slot, -1 for an empty bitmap
    FT_FaceRec_ *face;
};

// Makes the module's maps and glyph pool (once).
void font_registry_init();
// The family names of the registry in order (the registry is filled at the
// first call).
std::vector<std::u16string> font_family_names();
// The family of that name, or null.
font_family *font_family_find(const char16_t *name);
// Lists every installed family once (later calls do nothing). Families are
// named as fontconfig names them most specifically, so condensed and light
// faces form families of their own.
void enum_system_fonts();

// The bucket of a pixel size: 4, 6, 8, 9, 10, 11, 12 (up to 14), 16, 24, 32,
// 48, 64, 128, 256, and 512 above 256.
int32_t font_size_bucket(float size);
// Weight rounded to hundreds within 100..900.
int32_t font_weight_round(int32_t weight);

// The factor every font size is multiplied by while a text is built.
void set_text_scale(float factor);

// Style font operations (see scene/style.h for the style record).
// Lists the faces of the style's family on its first use (true when this
// call listed them), then chooses the face.
bool style_set_family(style_object *style);
// Chooses the face of the style's family by italic flag and weight, sets
// the style's font name and index and opens it.
void style_match_font(style_object *style);
struct loaded_font;
// Opens the face named by the style's font name and index (falling back to
// the system's default font); the opened face or null. A face that opens
// nowhere is reported "Unable to load font \"<name>\"" through error_message.
loaded_font *style_load_font(style_object *style, int32_t weight);
// The glyph for a character in the style, rendered on first use; *scale the
// factor its quad is drawn by, *baseline the baseline offset. Null when the
// style has no usable face or the face lacks the character (not cached).
const glyph *style_glyph(style_object *style, int32_t c, float *scale, float *baseline);

// Empties every glyph cache (the bitmaps are rendered again on next use);
// the renderer reset calls it.
void font_caches_flush_glyphs();
// Number of glyphs cached over all faces (tests).
int32_t font_cached_glyph_count();
