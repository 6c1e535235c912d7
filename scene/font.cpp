// Font families from fontconfig, faces opened with FreeType, and the glyph
// cache with its alpha texture slots.
#include "scene/font.h"

#include "engine/log.h"
#include "engine/machine/atom.h"
#include "engine/ds/pool.h"
#include "engine/machine/runtime_hooks.h"
#include "engine/library/resource_reader.h"
#include "platform/lazy_lib.h"
#include "render/texture.h"
#include "scene/style.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstring>
#include <tuple>

// The ordering compares all four fields, so one character has separate cache entries per size
// bucket, rounded weight and synthetic slant. The same values are stored in the glyph, from which
// font_regenerate_glyph rebuilds the key.
struct glyph_key {
    int32_t code;
    int16_t size;
    int16_t weight;
    uint8_t oblique;
    bool operator<(const glyph_key &o) const
    {
        return std::tie(code, size, weight, oblique) < std::tie(o.code, o.size, o.weight, o.oblique);
    }
};

// One opened face, found by the pair of font name atom and face index. Styles that name the same
// pair share it together with its glyph cache.
struct loaded_font {
    int32_t name_atom;
    int32_t face_index;
    FT_Face face;
    int32_t weight;       // asked for when opened
    FT_Encoding encoding; // the Unicode map when the face has one, else its first
    byte_buffer *bytes;   // the file of a memory face, kept for the face's life
    std::map<glyph_key, glyph *> *glyphs;
};

namespace
{

std::map<std::u16string, font_family> *font_families;
bool font_families_listed;
std::map<std::pair<int32_t, int32_t>, loaded_font *> *font_loaded;
block_pool *font_glyph_pool;
FT_Library font_library;
bool font_library_failed;
// These three remember what font_select last set. Glyph loading and regeneration both go through
// font_select, so the record matches FreeType's state; selecting a map or size elsewhere would
// break that.
FT_Face font_last_face;
FT_Encoding font_last_encoding;
int32_t font_last_size;
float font_text_scale = 1;

void font_maps_ensure()
{
    if (!font_families) font_families = new std::map<std::u16string, font_family>();
    if (!font_loaded) font_loaded = new std::map<std::pair<int32_t, int32_t>, loaded_font *>();
    if (!font_glyph_pool) font_glyph_pool = pool_create(int32_t(sizeof(glyph)));
}

// A failure is remembered, so later calls answer false at once and the warning is not repeated.
bool font_library_ready()
{
    if (font_library) return true;
    if (font_library_failed || !lazy_library_load(&lazy_lib_fonts)) {
        font_library_failed = true;
        return false;
    }
    if (FT_Init_FreeType(&font_library) != 0) {
        font_library = nullptr;
        font_library_failed = true;
        log_printf("warn: FreeType could not be initialised\n");
    }
    return font_library != nullptr;
}

std::u16string font_u16(const FcChar8 *text)
{
    return to_utf16(reinterpret_cast<const char *>(text));
}

// One listed face: entered under the most specific family name fontconfig
// gives (the last one), with its full name, file, index, slant and weight.
void font_add_pattern(FcPattern *p)
{
    FcChar8 *family = nullptr, *file = nullptr, *full = nullptr, *style = nullptr;
    // The loop stops at the first index without a name. With two names, index 2 fails and last
    // stays 1; the next call then fetches that name again.
    int last = 0;
    while (FcPatternGetString(p, FC_FAMILY, last + 1, &family) == FcResultMatch) last++;
    if (FcPatternGetString(p, FC_FAMILY, last, &family) != FcResultMatch || !family) return;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) return;
    std::u16string family_name = font_u16(family);
    if (family_name.empty() || family_name[0] == u'@') return;
    std::u16string full_name;
    if (FcPatternGetString(p, FC_FULLNAME, 0, &full) == FcResultMatch && full)
        full_name = font_u16(full);
    else {
        // Without a full name, one is made from family and style, such as "Family Bold", so that
        // faces of one family still get different keys.
        full_name = family_name;
        if (FcPatternGetString(p, FC_STYLE, 0, &style) == FcResultMatch && style)
            full_name += u" " + font_u16(style);
    }
    // A getter that finds no value leaves its variable alone, so these defaults describe an
    // upright regular face at index 0.
    int index = 0, slant = FC_SLANT_ROMAN, weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(p, FC_INDEX, 0, &index);
    FcPatternGetInteger(p, FC_SLANT, 0, &slant);
    FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
    font_family &f = (*font_families)[family_name];
    if (f.name.empty()) f.name = family_name;
    // The first face listed under a full name wins; later duplicates are dropped.
    if (f.faces.count(full_name)) return;
    wstring_ptr path(wstring_expand_env(to_utf16(reinterpret_cast<const char *>(file)).c_str()));
    wstring_to_forward_slashes(path.get());
    // Fontconfig has its own weight scale, on which regular is 80. Converting to the OpenType
    // scale, where regular is 400, lets style_match_font compare it with the weight a style asks
    // for.
    font_face face{full_name, wstring_chars(path.get()), index, slant != FC_SLANT_ROMAN,
                   FcWeightToOpenType(weight)};
    f.faces.emplace(full_name, face);
}

loaded_font *font_find_loaded(int32_t atom, int32_t index)
{
    auto it = font_loaded->find({atom, index});
    return it == font_loaded->end() ? nullptr : it->second;
}

FT_Encoding font_preferred_encoding(FT_Face face)
{
    for (int i = 0; i < face->num_charmaps; i++)
        if (face->charmaps[i]->encoding == FT_ENCODING_UNICODE) return FT_ENCODING_UNICODE;
    return face->num_charmaps > 0 ? face->charmaps[0]->encoding : FT_ENCODING_NONE;
}

// Replaces whatever the map holds for the pair, so callers look with font_find_loaded first. The
// glyph map stays null until style_glyph needs it.
loaded_font *font_enter(int32_t atom, int32_t index, FT_Face face, int32_t weight, byte_buffer *bytes)
{
    loaded_font *f =
        new loaded_font{atom, index, face, weight, font_preferred_encoding(face), bytes, nullptr};
    (*font_loaded)[{atom, index}] = f;
    return f;
}

// Answers null for missing or empty bytes or data FreeType rejects, and leaves freeing to the
// caller. On success the bytes must outlive the face, because FreeType reads from them without
// copying.
FT_Face font_open_memory(byte_buffer *bytes, int32_t index)
{
    FT_Face face = nullptr;
    if (!bytes || bytes->length <= 0 ||
        FT_New_Memory_Face(font_library, bytes->data, bytes->length, index, &face) != 0)
        return nullptr;
    return face;
}

void font_report(const wstring *name)
{
    error_message("Unable to load font \"%s\"", wstring_to_utf8(name));
}

// Selects the face's map and the pixel size only when they change.
void font_select(loaded_font *f, int32_t bucket)
{
    // The pixel size belongs to the face, so a change of face sets it again even when the bucket
    // is the same: face A at 24 followed by face B at 24 needs both calls.
    if (f->face != font_last_face || f->encoding != font_last_encoding) {
        FT_Select_Charmap(f->face, f->encoding);
        font_last_face = f->face;
        font_last_encoding = f->encoding;
        FT_Set_Pixel_Sizes(f->face, 0, FT_UInt(bucket));
        font_last_size = bucket;
    } else if (bucket != font_last_size) {
        FT_Set_Pixel_Sizes(f->face, 0, FT_UInt(bucket));
        font_last_size = bucket;
    }
}

// Loads and renders the glyph of the key into the face's slot; the bitmap
// stays in the face's glyph slot until the next load.
bool font_render(loaded_font *f, const glyph_key &k, FT_UInt index)
{
    // Embedded bitmaps are refused because the slant and emboldening below work on outlines. Both
    // must come before FT_Render_Glyph turns the outline into a bitmap.
    if (FT_Load_Glyph(f->face, index, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return false;
    FT_GlyphSlot s = f->face->glyph;
    if (k.oblique) FT_GlyphSlot_Oblique(s);
    // One step at 800 and another at 900; a face that is not bold itself
    // asked for a bold weight (600 and up) gets at least one.
    int steps = (k.weight >= 800) + (k.weight >= 900);
    // For a face that is not bold, 600 and 700 give one step, 800 one and 900 two. A bold face
    // gets none at 700 but still two at 900.
    if (steps == 0 && k.weight >= 600 && !(f->face->style_flags & FT_STYLE_FLAG_BOLD)) steps = 1;
    for (int i = 0; i < steps; i++) FT_GlyphSlot_Embolden(s);
    return FT_Render_Glyph(s, FT_RENDER_MODE_NORMAL) == 0;
}

// Uploads the rendered coverage as pitch x rows alpha pixels.
int font_upload(int32_t slot, const FT_Bitmap &b)
{
    // The upload is a full pitch wide, padding included, which matches the pitch by rows size
    // style_glyph registers for the slot.
    const int32_t pitch = std::abs(b.pitch);
    if (b.pitch >= 0) return texture_slot_upload(slot, b.buffer);
    // With a negative pitch each next row lies earlier in memory. For pitch -8, row 2 is read from
    // 16 bytes before the buffer pointer and written at offset 16.
    std::vector<uint8_t> rows(size_t(pitch) * b.rows);
    for (uint32_t r = 0; r < b.rows; r++)
        memcpy(&rows[size_t(r) * pitch], b.buffer + ptrdiff_t(r) * b.pitch, size_t(pitch));
    return texture_slot_upload(slot, rows.data());
}

loaded_font *font_of_face(FT_Face face)
{
    for (auto &e : *font_loaded)
        if (e.second->face == face) return e.second;
    return nullptr;
}

// A glyph slot dropped from its page (a device change) renders its glyph again.
int font_regenerate_glyph(int32_t slot, intptr_t user_data)
{
    // The user data is the glyph registered by style_glyph. Other glyphs may have been drawn
    // since, so face, map and size are selected again before rendering. A null glyph, an unknown
    // face or a failed render answers -1.
    glyph *g = reinterpret_cast<glyph *>(user_data);
    loaded_font *f = g ? font_of_face(g->face) : nullptr;
    if (!f) return -1;
    font_select(f, g->size);
    const FT_UInt index = FT_Get_Char_Index(f->face, FT_ULong(g->code));
    if (index == 0 || !font_render(f, glyph_key{g->code, g->size, g->weight, g->oblique}, index)) return -1;
    return font_upload(slot, f->face->glyph->bitmap);
}

void font_release_glyph(glyph *g)
{
    // Blank glyphs have slot -1 and no texture. For the others the callback and user data are
    // cleared before the glyph goes back to the pool, or a later regeneration would follow a
    // pointer to released memory.
    if (g->slot >= 0) {
        if (texture_slot *s = texture_slot_get(g->slot)) {
            s->regenerate = nullptr;
            s->user_data = 0;
        }
        texture_slot_free_area(g->slot);
    }
    pool_free(font_glyph_pool, g);
}

} // namespace

void font_registry_init()
{
    font_maps_ensure();
}

// The names come out in the map's order, sorted by UTF-16 code units.
std::vector<std::u16string> font_family_names()
{
    enum_system_fonts();
    std::vector<std::u16string> names;
    for (const auto &e : *font_families) names.push_back(e.first);
    return names;
}

// A null name is looked up as the empty string. The pointer refers to the entry inside the map,
// and entries do not move when others are added.
font_family *font_family_find(const char16_t *name)
{
    enum_system_fonts();
    auto it = font_families->find(name ? name : u"");
    return it == font_families->end() ? nullptr : &it->second;
}

void enum_system_fonts()
{
    font_maps_ensure();
    if (font_families_listed) return;
    // Set before the attempt, so a failed library load leaves the list empty and is not tried
    // again.
    font_families_listed = true;
    if (!lazy_library_load(&lazy_lib_fonts)) return;
    FcPattern *all = FcPatternCreate();
    FcObjectSet *wanted = FcObjectSetBuild(FC_FAMILY, FC_FULLNAME, FC_STYLE, FC_FILE, FC_INDEX, FC_SLANT,
                                           FC_WEIGHT, static_cast<char *>(nullptr));
    // The empty pattern matches all fonts of the current configuration; the object set limits
    // which properties come back.
    FcFontSet *set = all && wanted ? FcFontList(nullptr, all, wanted) : nullptr;
    if (set)
        for (int i = 0; i < set->nfont; i++) font_add_pattern(set->fonts[i]);
    // The strings in the patterns belong to the set. font_add_pattern has converted them into its
    // own by now, so the set can go.
    if (set) FcFontSetDestroy(set);
    if (wanted) FcObjectSetDestroy(wanted);
    if (all) FcPatternDestroy(all);
}

// Picks the smallest bucket that is not below the size, so glyphs are mostly scaled down. The
// exception is 12, which also serves sizes up to 14: 13 gives 12, 15 gives 16, 20 gives 24. Above
// 256 the answer is 512.
int32_t font_size_bucket(float s)
{
    static const int32_t small[] = {4, 6, 8, 9, 10, 11};
    for (int32_t b : small)
        if (float(b) >= s) return b;
    if (s <= 14) return 12;
    static const int32_t large[] = {16, 24, 32, 48, 64, 128, 256};
    for (int32_t b : large)
        if (float(b) >= s) return b;
    return 512;
}

// Rounds to the nearest hundred within 100 to 900: 449 gives 400 and 450 gives 500. The 64-bit sum
// keeps the addition from overflowing near the largest int32_t.
int32_t font_weight_round(int32_t w)
{
    const int64_t n = (int64_t(w) + 50) / 100;
    if (n <= 0) return 100;
    if (n > 9) return 900;
    return int32_t(n * 100);
}

// Affects which bucket style_glyph renders from, not the size at which text is laid out.
void set_text_scale(float factor)
{
    font_text_scale = factor;
}

// Matches a font to the family already stored in the style. Answers true the first time a known
// family is set through here, and false afterwards or for an unknown family.
bool style_set_family(style_object *s)
{
    font_family *f = font_family_find(wstring_chars(s->family));
    bool listed = false;
    if (f && !f->enumerated) {
        f->enumerated = true;
        listed = true;
    }
    // A family no installed face belongs to is said once, when it is set.
    if (!wstring_is_empty(s->family) && (!f || f->faces.empty())) {
        const bool fallback = !f && !wstring_is_empty(runtime_default_font());
        log_printf("warn: Font family \"%ls\" not found: %s\n", wstring_chars(s->family),
                   fallback ? "text is drawn in the default font" : "text is not drawn");
    }
    style_match_font(s);
    return listed;
}

void style_match_font(style_object *s)
{
    if (wstring_is_empty(s->family)) return;
    font_family *f = font_family_find(wstring_chars(s->family));
    if (f && !f->faces.empty()) {
        // Stands when no face has the wanted slant: the first face by full name is then used
        // whatever its weight.
        const font_face *chosen = &f->faces.begin()->second;
        int64_t best = INT64_MAX;
        for (const auto &e : f->faces) {
            const font_face &face = e.second;
            if (face.italic != (s->italic != 0)) continue;
            const int64_t d = std::llabs(int64_t(face.weight) - s->bold);
            // On a tie the face later in full name order wins. Asked for 500 with faces of 400 and
            // 600, both are 100 away and the later name is taken.
            if (d <= best) {
                best = d;
                chosen = &face;
            }
        }
        style_store_string(&s->fontname, chosen->path.c_str());
        s->fontindex = chosen->index;
        style_load_font(s, chosen->weight);
        return;
    }
    const wstring *fallback = runtime_default_font();
    // The default font replaces an unknown family only. Without one, the style keeps the font it
    // had.
    if (f || wstring_is_empty(fallback)) return;
    style_store_string(&s->fontname, wstring_chars(fallback));
    s->fontindex = 0;
    style_load_font(s, 400);
}

// Resolves the style's font name and index to an opened face, reusing one already loaded. It tries
// the resource reader, then the name as a file path, then the runtime's default font. Null means
// nothing could be opened.
loaded_font *style_load_font(style_object *s, int32_t weight)
{
    font_maps_ensure();
    s->change_mask |= STYLE_BIT_FONT;
    if (wstring_is_empty(s->fontname)) {
        s->font_atom = 0;
        return nullptr;
    }
    // The atom stays set even if opening fails. style_glyph then finds no loaded face and answers
    // null, instead of trying and reporting again for each character.
    s->font_atom = atom_intern(s->fontname);
    if (loaded_font *f = font_find_loaded(s->font_atom, s->fontindex)) return f;
    if (!font_library_ready()) {
        font_report(s->fontname);
        return nullptr;
    }
    byte_buffer *bytes = resource_read_new(wstring_chars(s->fontname), nullptr);
    FT_Face face = font_open_memory(bytes, s->fontindex);
    if (!face) {
        // The bytes are of no use once the memory face has failed. Null here also records that a
        // face opened by path has no buffer to keep.
        buffer_free(bytes);
        bytes = nullptr;
        FT_New_Face(font_library, wstring_to_utf8(s->fontname), s->fontindex, &face);
    }
    if (!face) {
        const wstring *fallback = runtime_default_font();
        if (wstring_is_empty(fallback)) {
            font_report(s->fontname);
            return nullptr;
        }
        // The name is copied because the next line overwrites it, and the error message should
        // give the font that was asked for.
        const wstring_ptr failed(wstring_copy(s->fontname));
        style_store_string(&s->fontname, wstring_chars(fallback));
        s->font_atom = atom_intern(s->fontname);
        // The default font may have been opened for another style already; its face and glyph
        // cache are then shared.
        if (loaded_font *f = font_find_loaded(s->font_atom, s->fontindex)) return f;
        bytes = resource_read_new(wstring_chars(s->fontname), nullptr);
        face = font_open_memory(bytes, s->fontindex);
        if (!face) {
            buffer_free(bytes);
            font_report(failed.get());
            return nullptr;
        }
    }
    return font_enter(s->font_atom, s->fontindex, face, weight, bytes);
}

// Finds or renders the glyph of character c. Null means no usable face, no such character in it or
// a failed render. The glyph belongs to the cache and is valid until font_caches_flush_glyphs.
// Scale and baseline are written once a face is found, even if the glyph then is not.
const glyph *style_glyph(style_object *s, int32_t c, float *scale, float *baseline)
{
    font_maps_ensure();
    // An atom of 0 means no font has been resolved yet. A family takes precedence over a font name
    // set directly.
    if (!s->font_atom) {
        if (wstring_is_empty(s->family)) {
            if (!wstring_is_empty(s->fontname)) style_load_font(s, 400);
        } else {
            style_match_font(s);
        }
    }
    loaded_font *f = s->font_atom ? font_find_loaded(s->font_atom, s->fontindex) : nullptr;
    if (!f || !f->face) return nullptr;
    // The text scale raises the rendered resolution while the result keeps its size. For font size
    // 20 and text scale 2, 40 falls in bucket 48, so scale is 20 / 48, about 0.417, and baseline
    // is -12.
    const int32_t b = font_size_bucket(font_text_scale * s->fontsize);
    const int16_t w = int16_t(font_weight_round(s->bold));
    // A slant is synthesised only when the style wants italic and the face has none of its own.
    const uint8_t oblique = s->italic && !(f->face->style_flags & FT_STYLE_FLAG_ITALIC) ? 1 : 0;
    *scale = s->fontsize / float(b);
    *baseline = -float(b) * 0.25f;
    if (!f->glyphs) f->glyphs = new std::map<glyph_key, glyph *>();
    const glyph_key k{c, int16_t(b), w, oblique};
    auto hit = f->glyphs->find(k);
    if (hit != f->glyphs->end()) return hit->second;
    font_select(f, b);
    const FT_UInt index = FT_Get_Char_Index(f->face, FT_ULong(uint32_t(c)));
    // Index 0 is FreeType's answer for a character the face lacks. Nothing is cached for it.
    if (index == 0) return nullptr;
    if (!font_render(f, k, index)) return nullptr;
    const FT_GlyphSlot gs = f->face->glyph;
    glyph *g = static_cast<glyph *>(pool_alloc_zeroed(font_glyph_pool));
    g->code = c;
    g->size = int16_t(b);
    g->weight = w;
    g->oblique = oblique;
    g->pitch = std::abs(gs->bitmap.pitch);
    g->rows = int32_t(gs->bitmap.rows);
    // FreeType gives the advance in 1/64 pixel, so 640 becomes 10 pixels at the bucket size.
    g->advance = float(gs->advance.x) / 64.0f;
    g->left = gs->bitmap_left;
    g->top = gs->bitmap_top;
    g->face = f->face;
    g->slot = -1;
    // A space renders to an empty bitmap. It keeps slot -1 but is still cached, since its advance
    // is needed.
    if (g->pitch > 0 && g->rows > 0) {
        g->slot = texture_slot_register(TEXTURE_FORMAT_ALPHA, g->pitch, g->rows,
                                        reinterpret_cast<intptr_t>(g), font_regenerate_glyph, nullptr, 0);
        // The upload must happen before another glyph is loaded, because the bitmap lives in the
        // face's single glyph slot.
        if (g->slot >= 0) font_upload(g->slot, gs->bitmap);
    }
    f->glyphs->emplace(k, g);
    return g;
}

// Releases the glyphs and their texture areas but keeps faces and the emptied maps, so the next
// style_glyph renders afresh. Glyph pointers handed out earlier are invalid after this.
void font_caches_flush_glyphs()
{
    if (!font_loaded) return;
    for (auto &e : *font_loaded) {
        std::map<glyph_key, glyph *> *m = e.second->glyphs;
        if (!m) continue;
        for (auto &g : *m) font_release_glyph(g.second);
        m->clear();
    }
}

int32_t font_cached_glyph_count()
{
    int32_t n = 0;
    if (font_loaded)
        for (auto &e : *font_loaded)
            if (e.second->glyphs) n += int32_t(e.second->glyphs->size());
    return n;
}
