// Text layout: line breaks, markup, alignment, style states, links and the
// glyph quads of marked-up strings, with widths measured from the face; and
// the ink a drawn text leaves on the offscreen OpenGL context.
#include "text_fixture.h"

#include "engine/machine/array.h"
#include "render/material.h"
#include "support/offscreen_gl.h"

#include <cmath>

namespace
{

// Lays out strings whose breaks, runs and positions can be worked out by hand, and compares the
// text's lines, hit boxes and mesh with widths summed from the face. Indices count UTF-16 units of
// the raw string, markup included, and a run's end is exclusive. Styles are looked up by tag name
// and merged into states, which the boxes refer to. The drawing tests derive from this class and
// go on to read pixels back.
class TextLayoutTest : public TextFixture
{
};

} // namespace

TEST_F(TextLayoutTest, LineBreaksAndQuadsOfMarkedUpStrings)
{
    // This style sits under the text itself, while other tests put theirs under the root; tags
    // find both.
    style_object *big = make_style("big", &t->base.base.header);
    set_real(big, "fontsize", 40);
    const float hello = advance(base, u"hello"), hello_w = advance(base, u"hello w");
    const float abcde = advance(base, u"abcde");
    // Starts are raw string indices, and quads count drawn glyphs: "hello world" has 10, as the
    // space has none. With room for "hello w" the o overflows, and the break goes back to the
    // word's start at 6. In the last row the second line also starts at 6, the tag's own bracket,
    // so the tag moves down with its word.
    struct row {
        const char *what;
        std::u16string text;
        float width;
        bool multiline;
        std::vector<int32_t> starts;
        int32_t quads;
    } rows[] = {
        {"one line without a width", u"hello world", 0, true, {0}, 10},
        {"breaks before the word that overflows", u"hello world", hello_w, true, {0, 6}, 10},
        {"a line feed ends the line", u"ab\ncd", 0, true, {0, 3}, 4},
        {"multiline false keeps the first line", u"ab\ncd", 0, false, {0}, 2},
        {"a long word breaks at the overflowing character", u"abcdefghij", abcde + 0.5f, true, {0, 5}, 10},
        {"a width below one glyph stops at once", u"abc", 1, true, {0}, 0},
        {"tags are not drawn", u"hello <big>world</big>", 0, true, {0}, 10},
        {"a tag naming nothing changes nothing", u"<nothing>abc</nothing>", 0, true, {0}, 3},
        {"escaped angle brackets are drawn", u"\u2329b\u232A", 0, true, {0}, 3},
        {"tabs and returns are ignored", u"a\tb\rc", 0, true, {0}, 3},
        {"a tagged word wraps with its tag", u"hello <big>w</big>", hello + 5, true, {0, 6}, 6},
    };
    for (const row &r : rows) {
        t->multiline = r.multiline;
        set_string(r.text);
        build(r.width);
        EXPECT_EQ(line_starts(), r.starts) << r.what;
        EXPECT_EQ(text_last_quad_count(), r.quads) << r.what;
    }

    // The measured extent is the widest line and the sum of line heights.
    t->multiline = 1;
    set_string(u"hello\nhello world");
    build(0);
    EXPECT_NEAR(t->base.native_width, advance(base, u"hello world"), 1e-3);
    // Two lines of 20 units each.
    EXPECT_FLOAT_EQ(t->base.native_height, 40);
}

TEST_F(TextLayoutTest, TagStylesChangeOnlyWhatTheyWrite)
{
    style_object *big = make_style("big", &t->base.base.header);
    set_real(big, "fontsize", 40);
    style_object *red = make_style("red", root);
    red->fontcolor = 0xFF0000FFu;
    written(red, "fontcolor");
    base->fontcolor = 0x112233FFu;
    written(base, "fontcolor");
    set_string(u"ab <big>cd</big> <red>ef</red>");
    build(0);
    ASSERT_EQ(t->lines->size(), 1u);
    const text_line &line = (*t->lines)[0];
    EXPECT_FLOAT_EQ(line.height, 40); // the tallest run
    ASSERT_EQ(line.box_count, 4);
    // The first run is 0 to 3 because the space before the tag belongs to it; <big> takes 3 to 7,
    // so its text starts at 8. The big run keeps the base colour and the red run the base size.
    const struct {
        int32_t first, end;
        float fontsize;
        uint32_t color;
    } runs[] = {{0, 3, 20, 0x112233FFu},
                {8, 10, 40, 0x112233FFu},
                {16, 17, 20, 0x112233FFu},
                {22, 24, 20, 0xFF0000FFu}};
    for (int i = 0; i < 4; i++) {
        const text_hit_box &b = (*t->boxes)[size_t(i)];
        EXPECT_EQ(b.first, runs[i].first) << i;
        EXPECT_EQ(b.end, runs[i].end) << i;
        const style_object *st = style_of(text_state_style(b.state));
        ASSERT_NE(st, nullptr);
        EXPECT_FLOAT_EQ(st->fontsize, runs[i].fontsize) << i;
        EXPECT_EQ(st->fontcolor, runs[i].color) << i;
        EXPECT_TRUE(wstring_equals(st->fontname, base->fontname)) << i;
    }
    // The big run is drawn at 40 units.
    EXPECT_GT((*t->boxes)[1].width, 1.8f * advance(base, u"cd"));

    // A style created and never written changes nothing.
    make_style("plain", root);
    // The style was never written to, so its own default colour and size must not replace those of
    // the base.
    set_string(u"<plain>ab</plain>");
    build(0);
    const style_object *st = style_of(text_state_style((*t->boxes)[0].state));
    EXPECT_EQ(st->fontcolor, 0x112233FFu);
    EXPECT_FLOAT_EQ(st->fontsize, 20);
}

// The state a text starts from copies the look of its bottom style: every
// field but the copy's own header, bookkeeping and attributes, the strings
// as copies the copy owns (a string someone else holds keeps its text).
TEST_F(TextLayoutTest, StyleCopyTakesTheLookAndKeepsItsOwnStrings)
{
    style_object *from = make_style("from", root), *to = make_style("to", root);
    const struct {
        float style_object::*field;
        float value;
    } reals[] = {{&style_object::fontsize, 31},    {&style_object::tracking, 2},
                 {&style_object::kerning, 0.5f},   {&style_object::voffset, 3},
                 {&style_object::aspect_ratio, 4}, {&style_object::linespacing, 1.5f},
                 {&style_object::indent_first, 5}, {&style_object::margin_left, 6},
                 {&style_object::margin_right, 7}, {&style_object::margin_bottom, 8},
                 {&style_object::margin_top, 9}};
    // The fields are assigned directly, without setters, so the masks and atoms set below are the
    // ones compared later.
    for (const auto &r : reals) from->*r.field = r.value;
    from->fontcolor = 0x11223344u;
    from->fontindex = 2;
    from->italic = 1;
    from->bold = 700;
    from->underline = 1;
    from->valign = 2;
    from->align = STYLE_ALIGN_RIGHT;
    from->bullet_style = &base->header;
    from->orphancount = 3;
    from->font_atom = atom_intern_name("from face");
    from->change_mask = STYLE_BIT_ALIGN;
    style_store_string(&from->fontname, u"Face");
    style_store_string(&from->family, u"Family");
    style_store_string(&from->bullet, u"*");

    // These differ from the source's values, so a copy that took them along would show.
    to->font_atom = atom_intern_name("to face");
    to->change_mask = STYLE_BIT_BOLD;
    // The field's old string is released before the pointer is replaced, or its reference would be
    // lost.
    vm_string_unref(to->bullet);
    wstring *shared = wstring_from_wide(u"shared");
    shared->refcount = 2; // the field's and this test's
    to->bullet = shared;
    array_object *attributes = to->attributes;

    style_copy_fields(to, from);
    for (const auto &r : reals) EXPECT_FLOAT_EQ(to->*r.field, r.value);
    EXPECT_EQ(to->fontcolor, 0x11223344u);
    EXPECT_EQ(to->fontindex, 2);
    EXPECT_EQ(to->italic, 1);
    EXPECT_EQ(to->bold, 700);
    EXPECT_EQ(to->underline, 1);
    EXPECT_EQ(to->valign, 2);
    EXPECT_EQ(to->align, STYLE_ALIGN_RIGHT);
    EXPECT_EQ(to->bullet_style, &base->header);
    EXPECT_EQ(to->orphancount, 3);
    EXPECT_EQ(to->header.name, atom_intern_name("to"));
    EXPECT_EQ(to->header.parent, root);
    EXPECT_EQ(to->font_atom, atom_intern_name("to face"));
    EXPECT_EQ(to->change_mask, STYLE_BIT_BOLD);
    EXPECT_EQ(to->attributes, attributes);
    const struct {
        wstring *style_object::*field;
        const char16_t *text;
    } strings[] = {{&style_object::fontname, u"Face"},
                   {&style_object::family, u"Family"},
                   {&style_object::bullet, u"*"}};
    for (const auto &r : strings) {
        ASSERT_NE(to->*r.field, nullptr);
        // Equal text behind different pointers proves a copy; a shared pointer would let an edit
        // of one style reach the other.
        EXPECT_NE(to->*r.field, from->*r.field);
        EXPECT_EQ(wstring_units(to->*r.field), r.text);
        EXPECT_EQ(wstring_units(from->*r.field), r.text);
        EXPECT_EQ((to->*r.field)->refcount, 1);
    }
    EXPECT_EQ(wstring_units(shared), u"shared");
    // The copy dropped the field's reference, taking the count from 2 to 1, and left the
    // characters alone for the remaining holder.
    EXPECT_EQ(shared->refcount, 1);
    vm_string_unref(shared);

    // A style copied onto itself stays as it is.
    wstring *face = from->fontname;
    // Releasing the target's strings before reading the source's would destroy them here, since
    // both are the same object.
    style_copy_fields(from, from);
    EXPECT_EQ(from->fontname, face);
    EXPECT_EQ(wstring_units(from->fontname), u"Face");
}

TEST_F(TextLayoutTest, AlignmentAndUnderline)
{
    const float abc = advance(base, u"abc");
    const struct {
        uint8_t align;
        // The expected left edge: the room left over is 200 less the text's width, used whole for
        // right alignment and halved for centre.
        float x;
    } aligns[] = {
        {STYLE_ALIGN_LEFT, 0}, {STYLE_ALIGN_RIGHT, 200 - abc}, {STYLE_ALIGN_CENTRE, (200 - abc) / 2}};
    set_string(u"abc");
    for (const auto &a : aligns) {
        set_byte(base, "align", a.align);
        build(200);
        ASSERT_EQ(t->boxes->size(), 1u);
        EXPECT_NEAR((*t->boxes)[0].x, a.x, 1e-3) << int(a.align);
    }

    // Full alignment stretches wrapped lines, never the last one of a paragraph.
    set_byte(base, "align", STYLE_ALIGN_FULL);
    // One unit more than three words need, so "dd" wraps to index 9 and the first line has a slack
    // of 1.
    const float width = advance(base, u"aa bb cc") + 1;
    set_string(u"aa bb cc dd\nee ff");
    build(width);
    ASSERT_EQ(line_starts(), (std::vector<int32_t>{0, 9, 12}));
    const text_line &first = (*t->lines)[0];
    EXPECT_NEAR(first.slack, width - advance(base, u"aa bb cc"), 1e-3);
    // Three words have two gaps between them, so each gap takes half the slack. The trailing space
    // is widened too but is not counted in the slack, which is why the box below grows by 1.5
    // times.
    EXPECT_EQ(first.words, 3);
    // Each of the three spaces after a word takes half the slack.
    EXPECT_NEAR((*t->boxes)[0].width, advance(base, u"aa bb cc ") + 1.5f * first.slack, 1e-2);
    const text_line &last = (*t->lines)[2];
    // This flag marks the end of a paragraph, where stretching would pull a short line apart.
    EXPECT_TRUE(last.ended);

    // An underlined run gets a hairline two units below its box.
    set_byte(base, "align", STYLE_ALIGN_LEFT);
    style_object *under = make_style("u", root);
    set_byte(under, "underline", 1);
    set_string(u"ab <u>cd</u>");
    build(0);
    int lines = 0;
    for (const mesh_group *g : t->mesh->groups) {
        // Glyph quads and hairlines are separate groups of the same mesh, told apart by their
        // primitive.
        if (g->primitive != PRIMITIVE_LINES) continue;
        lines++;
        // Box 0 is the plain "ab ", box 1 the underlined run.
        const text_hit_box &b = (*t->boxes)[1];
        const vertex_textured *v = static_cast<const vertex_textured *>(g->vertices);
        // Two vertices must exist before both ends are read.
        ASSERT_GE(g->vertex_count, 2);
        EXPECT_NEAR(v[0].x, b.x, 1e-3);
        EXPECT_NEAR(v[1].x, b.x + b.width, 1e-3);
        EXPECT_NEAR(v[0].y, b.y + b.height + 2, 1e-3);
        EXPECT_NEAR(v[1].y, b.y + b.height + 2, 1e-3);
    }
    EXPECT_EQ(lines, 1);
}

TEST_F(TextLayoutTest, HeightLimitsThePlacedLines)
{
    set_string(u"ab\ncd\nef");
    // Lines are 20 high and one is placed while its top lies above the limit: at 30 the second
    // line, with its top at 20, still is, but at 20 it is not. The first is placed even at 0.
    // Layout keeps all three lines whatever is drawn.
    const struct {
        float height;
        int32_t quads;
    } rows[] = {{0, 2}, {20, 2}, {30, 4}, {1000, 6}};
    for (const auto &r : rows) {
        build(0, r.height);
        EXPECT_EQ(t->lines->size(), 3u);
        EXPECT_EQ(text_last_quad_count(), r.quads) << r.height;
    }
}

TEST_F(TextLayoutTest, AttributesAndStateLifetime)
{
    style_object *link = make_style("link", root);
    set_real(link, "fontsize", 20);
    // The bracket inside the quoted value must not end the tag, or the run would start too early.
    set_string(u"go <link href=\"a>b\" id=7>here</link> now");
    build(0);
    ASSERT_GE(t->boxes->size(), 2u);
    const text_hit_box &b = (*t->boxes)[1];
    EXPECT_EQ(std::u16string(u"go <link href=\"a>b\" id=7>here</link> now")
                  .substr(size_t(b.first), size_t(b.end - b.first)),
              u"here");
    style_object *st = style_of(text_state_style(b.state));
    ASSERT_NE(st, nullptr);
    auto attribute = [&](const char *name) {
        wstring_ptr key(wstring_from_utf8(name));
        void *slot = array_slot_by_key(&st->attributes->header, key.get(), 0);
        wstring *value = nullptr;
        // The slot holds a string pointer, copied out without taking a reference; the array keeps
        // its ownership. With no slot the value stays null.
        if (slot) memcpy(&value, slot, sizeof value);
        return to_utf8(value);
    };
    EXPECT_EQ(attribute("href"), "a>b");
    EXPECT_EQ(attribute("id"), "7");

    // Two look-alike link styles keep states of their own.
    style_object *other = make_style("other", root);
    // The same size as link, so the two styles differ only in identity, and equal looks alone must
    // not make them share a state.
    set_real(other, "fontsize", 20);
    set_string(u"<link>a</link><other>b</other>");
    build(0);
    ASSERT_EQ(t->boxes->size(), 2u);
    EXPECT_NE((*t->boxes)[0].state, (*t->boxes)[1].state);

    // A style whose property changes every frame leaves no states behind.
    set_string(u"<link>a</link>");
    build(0);
    const int32_t settled = text_state_count();
    for (int i = 0; i < 20; i++) {
        // Sizes run from 10 to 29, each needing a new state. Unless the previous one is dropped,
        // the count would grow by about 20; one extra is allowed.
        set_real(link, "fontsize", 10 + float(i));
        build(0);
    }
    EXPECT_LE(text_state_count(), settled + 1);
}

// --- pixels ---

namespace
{

// Draws the scene for tests that read pixels. The frame is left open, so a test reads first and
// ends the frame itself if it draws again.
class TextDrawTest : public TextLayoutTest
{
  protected:
    void frame()
    {
        // Opaque black; the ink test compares every pixel with this exact value.
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
    }
};

} // namespace

TEST_F(TextDrawTest, InkLiesWhereTheGlyphsAre)
{
    use_opengl();
    base->fontcolor = 0xFFFFFFFFu;
    written(base, "fontcolor");
    set_string(u"HH");
    t->base.x = 30;
    t->base.y = 40;
    t->base.width = 100;
    t->base.height = 100;
    frame();
    const float w = advance(base, u"HH");
    // The box from the baseline up by the cap height of 'H' at 20 units.
    float scale, baseline;
    const glyph *h = style_glyph(base, 'H', &scale, &baseline);
    ASSERT_NE(h, nullptr);
    // The baseline is taken as the bottom of the 20-unit line.
    const float base_y = 40 + 20; // top + line height
    // The left edge starts at the glyph's own bearing, not at the pen position; rounding goes
    // outward on the right, top and bottom.
    const int32_t left = int32_t(30 + scale * h->left), right = int32_t(std::ceil(30 + w));
    const int32_t top = int32_t(std::floor(base_y - scale * h->top)), bottom = int32_t(std::ceil(base_y));
    int inside = 0, outside = 0;
    for (int32_t y = 0; y < SIZE; y++)
        for (int32_t x = 0; x < SIZE; x++) {
            // Pixel rows are read from the bottom up while the scene counts down from the top, so
            // row 0 is read as 127.
            const bool ink = gl_pixel(x, SIZE - 1 - y) != 0x000000FFu;
            // One pixel of margin on each side takes in the soft edges of the glyphs.
            const bool in_box = x >= left - 1 && x <= right + 1 && y >= top - 1 && y <= bottom + 1;
            if (ink && in_box) inside++;
            if (ink && !in_box) outside++;
        }
    // Needed beside the check below, which an empty picture would also pass.
    EXPECT_GT(inside, 40);
    EXPECT_EQ(outside, 0);
}

TEST_F(TextDrawTest, BoldTagsDrawBolderGlyphs)
{
    use_opengl();
    base->fontcolor = 0xFFFFFFFFu;
    written(base, "fontcolor");
    style_object *b = make_style("b", root);
    // Bold is a 32-bit weight, so it is set through the typed helper; set_byte would write only
    // part of 700.
    set_field(b, &style_object::bold, int32_t(700), "bold");
    t->base.x = 4;
    t->base.y = 20;
    t->base.width = 120;
    t->base.height = 100;
    // The ink of the text: the sum of the red channel over the window.
    auto ink = [this](const std::u16string &text) {
        set_string(text);
        frame();
        int64_t sum = 0;
        for (int32_t y = 0; y < SIZE; y++)
            for (int32_t x = 0; x < SIZE; x++) sum += gl_pixel(x, y) >> 24;
        // Ended only after the pixels are summed, so the next call can begin a new frame.
        render_end_frame();
        return sum;
    };
    struct row {
        const char *what;
        const char *family, *file;
    } rows[] = {
        // The family's bold face is chosen for the tagged run.
        {"a family with a bold face", "DejaVu Sans", nullptr},
        // A face named by its file alone has no bold sibling: it is emboldened.
        {"a font file", "", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    };
    // The order matters: the first row uses the family set up by the fixture, and the second
    // replaces it on the same base style.
    for (const row &r : rows) {
        if (r.file) {
            set_text(base, "family", r.family);
            set_text(base, "fontname", r.file);
        }
        const int64_t plain = ink(u"HHHH"), bold = ink(u"<b>HHHH</b>");
        EXPECT_GT(plain, 0) << r.what;
        EXPECT_GT(double(bold), 1.2 * double(plain)) << r.what << ": " << bold << " vs " << plain;
        ASSERT_FALSE(t->boxes->empty());
        const style_object *st = style_of(text_state_style((*t->boxes)[0].state));
        ASSERT_NE(st, nullptr);
        // The state's font name contains "Bold" just when the family supplied such a face; the
        // emboldened file keeps its name.
        EXPECT_EQ(to_utf8(st->fontname).find("Bold") != std::string::npos, !r.file) << to_utf8(st->fontname);
        // Plain text around the tag keeps its weight.
        EXPECT_EQ(ink(u"HHHH<b></b>"), plain) << r.what;
    }
}
