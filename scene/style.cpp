// The style class: fields, change-mask setters, and the merge of tag styles.
#include "scene/style.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "scene/font.h"

#include <cstddef>

namespace
{

// Gives scripts a style whose property writes set bits in change_mask, so that a merge can lay
// just the marked fields over a running state. The bit numbers passed at registration must
// therefore agree with the STYLE_BIT masks the merge tests. Writes to the font properties also
// load or match a face at once. Copies between styles give each its own strings, through one
// helper that replaces a shared string instead of changing it.
template <int Bit>
void style_mark(object_header *object)
{
    if (style_object *s = style_of(object)) s->change_mask |= 1ull << Bit;
}

// The name and the index share one mark, so the merge takes both over together, along with the
// family. The mark stays whatever comes of the load.
void style_font_written(object_header *object)
{
    style_object *s = style_of(object);
    if (!s) return;
    s->change_mask |= STYLE_BIT_FONT;
    style_load_font(s, 400);
}

// Marks the field when style_set_family returns true, where the other hooks mark it on any write.
void style_family_written(object_header *object)
{
    style_object *s = style_of(object);
    if (s && style_set_family(s)) s->change_mask |= STYLE_BIT_FAMILY;
}

template <int Bit>
void style_face_written(object_header *object)
{
    style_object *s = style_of(object);
    if (!s) return;
    s->change_mask |= 1ull << Bit;
    style_match_font(s);
}

void style_copy_string(wstring **to, const wstring *from)
{
    style_store_string(to, wstring_chars(from));
}

} // namespace

style_object *style_of(object_header *object)
{
    return object_as<style_object>(object, STYLE_TYPE_ID);
}

void style_store_string(wstring **field, const char16_t *text)
{
    // Other holders of the string must not see its text change, so this field gives up its
    // reference and gets a new string below.
    if (*field && (*field)->refcount > 1) {
        vm_string_unref(*field);
        *field = nullptr;
    }
    if (!*field) {
        *field = wstring_new();
        (*field)->refcount = 1;
    }
    // The count is read before the text is set and written back after, because the field may hold
    // another string by then. It is at least 1, and null text is stored as an empty string.
    const int32_t count = (*field)->refcount < 1 ? 1 : (*field)->refcount;
    *field = wstring_set_wide(*field, text ? text : u"");
    (*field)->refcount = count;
}

// The strings a style owns; a copy gives each field a string of its own.
constexpr wstring *style_object::*style_owned_strings[] = {&style_object::fontname, &style_object::family,
                                                           &style_object::bullet};

void style_copy_fields(style_object *to, const style_object *from)
{
    if (to == from) return;
    // The whole struct is copied, then what belongs to the target is put back: header, font atom,
    // change mask, attributes and string pointers. A field added to the class is thus copied
    // unless it is kept back here.
    style_object copy = *from;
    copy.header = to->header;
    copy.font_atom = to->font_atom;
    copy.change_mask = to->change_mask;
    copy.attributes = to->attributes;
    for (wstring *style_object::*field : style_owned_strings) copy.*field = to->*field;
    *to = copy;
    // Text goes into the target's own strings. Had the pointers been taken over above, both styles
    // would hold one string without a reference for each.
    for (wstring *style_object::*field : style_owned_strings) style_copy_string(&(to->*field), from->*field);
}

void style_merge(style_object *state, const style_object *tag)
{
    // The state's own mask isn't touched, and fields not tested below, such as the margins and the
    // bullet, don't pass from the tag.
    const uint64_t m = tag->change_mask;
    if (m & STYLE_BIT_ALIGN) state->align = tag->align;
    if (m & STYLE_BIT_FONTCOLOR) state->fontcolor = tag->fontcolor;
    if (m & STYLE_BIT_FONTSIZE) state->fontsize = tag->fontsize;
    // Comes before the weight test: a tag with both a font and a weight loads the new font here,
    // then chooses the face again below from the family just copied.
    if (m & STYLE_BIT_FONT) {
        style_copy_string(&state->fontname, tag->fontname);
        state->fontindex = tag->fontindex;
        style_copy_string(&state->family, tag->family);
        state->font_atom = 0;
        style_load_font(state, 400);
    }
    if (m & STYLE_BIT_LINESPACING) state->linespacing = tag->linespacing;
    if (m & STYLE_BIT_KERNING) state->kerning = tag->kerning;
    if (m & STYLE_BIT_TRACKING) state->tracking = tag->tracking;
    // A new weight or slant chooses the family's face again (a bold tag
    // takes the bold face); a face without a family is opened as it is and
    // drawn emboldened or slanted.
    if (m & (STYLE_BIT_BOLD | STYLE_BIT_ITALIC)) {
        if (m & STYLE_BIT_BOLD) state->bold = tag->bold;
        if (m & STYLE_BIT_ITALIC) state->italic = tag->italic;
        if (wstring_is_empty(state->family))
            style_load_font(state, 400);
        else
            style_match_font(state);
    }
    if (m & STYLE_BIT_UNDERLINE) state->underline = tag->underline;
}

bool style_same_look(const style_object *a, const style_object *b)
{
    // Strings are compared by content. Layout fields such as linespacing and the margins are left
    // out, so styles that differ in just those count as alike.
    return a->fontcolor == b->fontcolor && wstring_equals(a->fontname, b->fontname) &&
           a->fontindex == b->fontindex && a->fontsize == b->fontsize && a->tracking == b->tracking &&
           a->kerning == b->kerning && a->italic == b->italic && a->bold == b->bold &&
           a->underline == b->underline && a->valign == b->valign && a->align == b->align;
}

void register_style_class()
{
    const int32_t T = STYLE_TYPE_ID, R = TYPE_REAL32, U8 = TYPE_UINT8;
    register_class(T, int32_t(sizeof(style_object)), atom_intern_name("style"), nullptr);
    set_parent_class(T, TYPE_OBJECT);
#define STYLE_AT(field) int32_t(offsetof(style_object, field))
    register_property("fontcolor", T, STYLE_AT(fontcolor), TYPE_COLOR, style_mark<0>, 0x000000FFu);
    // Shares storage with fontcolor: one byte at the same offset, which on a little-endian machine
    // is the low byte of the colour. The default 0x000000FF thus agrees with 255 here.
    register_property("alpha", T, STYLE_AT(fontcolor), U8, style_mark<1>, 255);
    register_property("fontname", T, STYLE_AT(fontname), TYPE_STRING, style_font_written, 0);
    register_property("fontindex", T, STYLE_AT(fontindex), TYPE_INT32, style_font_written, 0);
    register_property("family", T, STYLE_AT(family), TYPE_STRING, style_family_written, 0);
    register_property("fontsize", T, STYLE_AT(fontsize), R, style_mark<4>, 0);
    register_property("tracking", T, STYLE_AT(tracking), R, style_mark<5>, 0);
    register_property("kerning", T, STYLE_AT(kerning), R, style_mark<6>, 1);
    register_property("italic", T, STYLE_AT(italic), TYPE_BOOL, style_face_written<7>, 0);
    register_property("bold", T, STYLE_AT(bold), TYPE_INT32, style_face_written<8>, 400);
    register_property("underline", T, STYLE_AT(underline), U8, style_mark<9>, 0);
    register_property("valign", T, STYLE_AT(valign), U8, style_mark<10>, 0);
    register_property("voffset", T, STYLE_AT(voffset), R, style_mark<11>, 0);
    register_property("aspect_ratio", T, STYLE_AT(aspect_ratio), R, style_mark<12>, 0);
    register_property("linespacing", T, STYLE_AT(linespacing), R, style_mark<13>, 1);
    register_property("align", T, STYLE_AT(align), U8, style_mark<14>, 0);
    register_property("bullet_style", T, STYLE_AT(bullet_style), T, style_mark<15>, nullptr);
    register_property("bullet", T, STYLE_AT(bullet), TYPE_STRING, style_mark<16>, 0);
    register_property("orphancount", T, STYLE_AT(orphancount), U8, style_mark<17>, 0);
    register_property("indent_first", T, STYLE_AT(indent_first), R, style_mark<18>, 0);
    register_property("margin_left", T, STYLE_AT(margin_left), R, style_mark<19>, 0);
    register_property("margin_right", T, STYLE_AT(margin_right), R, style_mark<20>, 0);
    register_property("margin_top", T, STYLE_AT(margin_top), R, style_mark<22>, 0);
    register_property("margin_bottom", T, STYLE_AT(margin_bottom), R, style_mark<21>, 0);
    property_descriptor *attributes =
        register_array_property("attributes", T, STYLE_AT(attributes), TYPE_STRING, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
    if (attributes) attributes->flags |= PROPERTY_TRANSIENT;
#undef STYLE_AT
    // align_centre and align_center give the same value, so scripts may use either spelling.
    const struct {
        const char *name;
        uint8_t value;
    } aligns[] = {{"align_left", STYLE_ALIGN_LEFT},     {"align_centre", STYLE_ALIGN_CENTRE},
                  {"align_center", STYLE_ALIGN_CENTRE}, {"align_right", STYLE_ALIGN_RIGHT},
                  {"align_full", STYLE_ALIGN_FULL},     {"align_loose", STYLE_ALIGN_LOOSE}};
    for (const auto &a : aligns) register_constant(a.name, T, U8, a.value);
    // fontconfig and FreeType load at the first family or face a style
    // names, so a script without text never maps them.
    font_registry_init();
}
