// What the text tests share: the scene fixture, a root with a base style
// of DejaVu Sans at 20 units, a text object under it, and advances
// measured from the face itself.
#pragma once
#include "support/scene_fixture.h"
#include "scene/font.h"
#include "scene/style.h"
#include "scene/text.h"

#include "engine/machine/atom.h"
#include "engine/wstring.h"

#include <string>
#include <vector>

// Gives every text test a fresh scene with one style and one text object that uses it, and the
// means to change both and measure the result. The style helpers store a value and then run the
// property's setter, as a plain store would leave the setter's work undone. Changing the string
// only marks the text dirty; build must follow before lines, boxes or mesh are read.
class TextFixture : public SceneFixture
{
  protected:
    static constexpr int32_t SIZE = 128;
    static void SetUpTestSuite() { start_suite(SIZE, SIZE); }
    void SetUp() override
    {
        // The machine is reset before any object is made on it.
        vm_reset();
        SceneFixture::SetUp();
        base = make_style("base", root);
        set_text(base, "family", "DejaVu Sans");
        set_real(base, "fontsize", 20);
        t = text_of(make(TEXT_TYPE_ID, root));
        t->style = &base->header;
    }
    // The style states of the freed objects go, and the glyphs' slots before
    // the texture registry.
    void TearDown() override
    {
        // The focus goes first, since a test may have focused the text freed next.
        object_set_focus(nullptr);
        free_made();
        text_prune_states();
        font_caches_flush_glyphs();
        SceneFixture::TearDown();
    }
    style_object *make_style(const char *name, object_header *parent)
    {
        style_object *s = style_of(make(STYLE_TYPE_ID, parent));
        // Tags find a style by this name, so a style named b answers to <b>.
        s->header.name = atom_intern_name(name);
        return s;
    }
    static void written(style_object *s, const char *property)
    {
        property_descriptor *p = find_property(atom_intern_name(property), STYLE_TYPE_ID);
        ASSERT_NE(p, nullptr) << property;
        if (p->setter) p->setter(&s->header);
    }
    static void set_text(style_object *s, const char *property, const char *text)
    {
        // Any property other than "family" is stored as the font name.
        style_store_string(std::string(property) == "family" ? &s->family : &s->fontname,
                           to_utf16(text).c_str());
        written(s, property);
    }
    template <typename T>
    static void set_field(style_object *s, T style_object::*field, T value, const char *property)
    {
        s->*field = value;
        written(s, property);
    }
    static void set_real(style_object *s, const char *property, float v)
    {
        // The offset locates the field but its type is not checked; the name must be that of a
        // float property.
        property_descriptor *p = find_property(atom_intern_name(property), STYLE_TYPE_ID);
        ASSERT_NE(p, nullptr);
        *reinterpret_cast<float *>(reinterpret_cast<uint8_t *>(s) + p->offset) = v;
        written(s, property);
    }
    // Writes one byte only. A wider field such as bold needs set_field.
    static void set_byte(style_object *s, const char *property, uint8_t v)
    {
        property_descriptor *p = find_property(atom_intern_name(property), STYLE_TYPE_ID);
        ASSERT_NE(p, nullptr);
        *(reinterpret_cast<uint8_t *>(s) + p->offset) = v;
        written(s, property);
    }
    void set_string(const std::u16string &s)
    {
        style_store_string(&t->text, s.c_str());
        t->dirty = 1;
    }
    std::u16string string() const { return wstring_units(t->text); }
    // The advance of the text in the style, glyph by glyph from the face.
    static float advance(style_object *s, const std::u16string &text)
    {
        float x = 0, scale, baseline;
        for (char16_t c : text) {
            const glyph *g = style_glyph(s, c, &scale, &baseline);
            // Kerning is a factor on the advance and tracking a fixed addition; a character
            // without a glyph adds nothing.
            if (g) x += g->advance * s->kerning * scale + s->tracking;
        }
        return x;
    }
    // A width of 0 means no wrapping. The old mesh is freed first, as the text keeps just one.
    void build(float width, float height = 1000)
    {
        mesh_set_free(t->mesh);
        t->mesh = nullptr;
        text_build_mesh(t, width, height);
    }
    std::vector<int32_t> line_starts() const
    {
        std::vector<int32_t> starts;
        for (const text_line &l : *t->lines) starts.push_back(l.first);
        return starts;
    }

    style_object *base = nullptr;
    text_object *t = nullptr;
};
