// The font registry and glyph cache: families and faces from fontconfig, the
// face a style gets, size buckets and weight rounding, glyph metrics against
// FreeType's own, synthetic slant and emboldening, missing glyphs, failures
// and flushing. The fonts are Debian's DejaVu and Liberation packages.
#include "app/classes.h"
#include "scene/font.h"
#include "scene/style.h"

#include "engine/log.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "render/texture.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// The message handler is a lambda that captures nothing, so it can only write to a variable at
// namespace scope. SetUp empties the list, so an index or size checked in a test counts that
// test's messages alone.
std::vector<std::string> reported;

class FontTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { register_all_classes(); }
    static void TearDownTestSuite()
    {
        // Runs once after the last test, not between tests. Glyphs cached by one test are
        // therefore still there in the next, and a test that looks at the cache's size must first
        // read it or flush.
        font_caches_flush_glyphs();
        texture_registry_free();
    }
    void SetUp() override
    {
        reported.clear();
        set_error_message_handler([](const char *text) { reported.push_back(text); });
    }
    void TearDown() override
    {
        // The handler goes first, so a message raised while the objects are freed is not recorded.
        set_error_message_handler(nullptr);
        for (object_header *o : made) object_free(o);
        made.clear();
    }
    // The fixture owns the style: it is listed in made and freed in TearDown. A test must not free
    // it, nor keep the pointer past its own end.
    style_object *make_style()
    {
        object_header *o = object_create(STYLE_TYPE_ID);
        made.push_back(o);
        return style_of(o);
    }
    // Runs the property's setter by hand after the test has stored the field itself. Tests that
    // assign a field and do not call this leave the setter's work undone, and some rely on that.
    // The ASSERT leaves only this helper, not the calling test.
    static void written(style_object *s, const char *property)
    {
        property_descriptor *p = find_property(atom_intern_name(property), STYLE_TYPE_ID);
        ASSERT_NE(p, nullptr) << property;
        if (p->setter) p->setter(&s->header);
    }
    // Only "family" selects the family field; every other name stores into fontname. The text is
    // stored before the setter runs, because the setter takes no value and must find it in the
    // style.
    static void write_text(style_object *s, const char *property, const char *text)
    {
        wstring **field = std::string(property) == "family" ? &s->family : &s->fontname;
        style_store_string(field, to_utf16(text).c_str());
        written(s, property);
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    // An empty fontname gives an empty result.
    static std::string file_of(const style_object *s)
    {
        const std::string path = to_utf8(s->fontname);
        return path.substr(path.rfind('/') + 1);
    }
    std::vector<object_header *> made;
};

} // namespace

TEST_F(FontTest, FamiliesListTheInstalledFacesOnce)
{
    const font_family *f = font_family_find(u"DejaVu Sans");
    ASSERT_NE(f, nullptr);
    // Faces are keyed by their full name, not by file or style, so the regular face has the same
    // key as its family.
    const auto regular = f->faces.find(u"DejaVu Sans");
    const auto bold = f->faces.find(u"DejaVu Sans Bold");
    ASSERT_NE(regular, f->faces.end());
    ASSERT_NE(bold, f->faces.end());
    EXPECT_EQ(regular->second.weight, 400);
    EXPECT_FALSE(regular->second.italic);
    EXPECT_EQ(bold->second.weight, 700);
    EXPECT_TRUE(f->faces.at(u"DejaVu Sans Oblique").italic);
    EXPECT_NE(to_utf8(regular->second.path).find("/DejaVuSans.ttf"), std::string::npos);
    // Condensed faces form their own family, so they never stand in for
    // the regular ones.
    EXPECT_EQ(f->faces.count(u"DejaVu Sans Condensed"), 0u);
    ASSERT_NE(font_family_find(u"DejaVu Sans Condensed"), nullptr);
    ASSERT_NE(font_family_find(u"Liberation Serif"), nullptr);
    EXPECT_EQ(font_family_find(u"No Such Family"), nullptr);

    const std::vector<std::u16string> names = font_family_names();
    int dejavu = 0;
    // Each match adds one to the count. The family has several faces, so a list built per face
    // would give more than 1 here.
    for (const auto &n : names) dejavu += n == u"DejaVu Sans";
    EXPECT_EQ(dejavu, 1);
}

TEST_F(FontTest, TheFaceChosenForFamilySlantAndWeight)
{
    // Among faces of the wanted slant the nearest weight wins: 900 is 200 away from 700 and 500
    // from 400, so it takes the bold oblique. 550 is 150 from both 400 and 700, which makes it the
    // tie.
    const struct {
        const char *family;
        bool italic;
        int32_t weight;
        const char *file;
    } rows[] = {
        {"DejaVu Sans", false, 400, "DejaVuSans.ttf"},
        {"DejaVu Sans", false, 700, "DejaVuSans-Bold.ttf"},
        {"DejaVu Sans", true, 400, "DejaVuSans-Oblique.ttf"},
        {"DejaVu Sans", true, 900, "DejaVuSans-BoldOblique.ttf"},
        {"DejaVu Sans", false, 550, "DejaVuSans-Bold.ttf"}, // a tie goes to the later face
        {"DejaVu Sans", false, 100, "DejaVuSans.ttf"},
        {"Liberation Sans", false, 700, "LiberationSans-Bold.ttf"},
        {"Liberation Serif", true, 400, "LiberationSerif-Italic.ttf"},
        {"DejaVu Sans Condensed", false, 400, "DejaVuSansCondensed.ttf"},
    };
    for (const auto &r : rows) {
        style_object *s = make_style();
        // Slant and weight are stored directly, without their setters, and before the family: the
        // family's setter picks the face and reads both. Set afterwards, they would not affect the
        // file checked below.
        s->italic = r.italic;
        s->bold = r.weight;
        write_text(s, "family", r.family);
        EXPECT_EQ(file_of(s), r.file) << r.family << " " << r.italic << " " << r.weight;
        EXPECT_NE(s->font_atom, 0);
        EXPECT_TRUE(s->change_mask & STYLE_BIT_FONT);
    }

    // Writing bold or italic chooses again.
    style_object *s = make_style();
    write_text(s, "family", "DejaVu Sans");
    // The field holds a weight, not a flag. No family write follows, so the new face can only come
    // from the setter of bold itself, and below from that of italic.
    s->bold = 700;
    written(s, "bold");
    EXPECT_EQ(file_of(s), "DejaVuSans-Bold.ttf");
    s->italic = 1;
    written(s, "italic");
    EXPECT_EQ(file_of(s), "DejaVuSans-BoldOblique.ttf");
    EXPECT_TRUE(reported.empty());
}

TEST_F(FontTest, SizeBucketsAndWeightRounding)
{
    // Between buckets a size mostly goes up, as 5 to 6 and 300 to 512, but 13 and 14 come down to
    // 12 while 14.5 goes on to 16. Sizes under the smallest bucket, negative ones included, give
    // 4.
    const struct {
        float size;
        int32_t bucket;
    } sizes[] = {{0.5f, 4},   {4, 4},   {5, 6},   {8.5f, 9},  {11, 11},   {11.5f, 12}, {13, 12}, {14, 12},
                 {14.5f, 16}, {20, 24}, {33, 48}, {100, 128}, {256, 256}, {300, 512},  {-3, 4}};
    for (const auto &r : sizes) EXPECT_EQ(font_size_bucket(r.size), r.bucket) << r.size;
    // Rounds to the nearest hundred with halves going up, then keeps the result within 100 to 900:
    // 649 gives 600, 650 gives 700, and 951 would round to 1000 but stops at 900.
    const struct {
        int32_t weight, rounded;
    } weights[] = {{649, 600},  {650, 700}, {1200, 900}, {0, 100},
                   {-500, 100}, {49, 100},  {400, 400},  {951, 900}};
    for (const auto &r : weights) EXPECT_EQ(font_weight_round(r.weight), r.rounded) << r.weight;
}

TEST_F(FontTest, GlyphMetricsAreFreeTypesOwn)
{
    style_object *s = make_style();
    write_text(s, "family", "DejaVu Sans");
    // Size 20 falls in bucket 24, so the glyph is rasterised at 24 pixels and the returned scale,
    // 20 / 24, shrinks it to the asked size. The glyph's own metrics stay in bucket pixels.
    s->fontsize = 20;
    float scale = 0, baseline = 0;
    const glyph *g = style_glyph(s, 'A', &scale, &baseline);
    ASSERT_NE(g, nullptr);
    EXPECT_FLOAT_EQ(scale, 20.0f / 24.0f);
    EXPECT_FLOAT_EQ(baseline, -6.0f);
    EXPECT_EQ(g->size, 24);
    EXPECT_GE(g->slot, 0);

    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    ASSERT_EQ(FT_New_Face(library, to_utf8(s->fontname).c_str(), 0, &face), 0);
    // The reference must use the bucket's 24 pixels, not the style's 20, and load unhinted
    // outlines, since hinting can change the advance and the bitmap. A width of 0 means the same
    // as the height.
    FT_Set_Pixel_Sizes(face, 0, 24);
    ASSERT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, 'A'), FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING), 0);
    ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
    // FreeType gives the advance in 26.6 fixed point, 64 units to a pixel. The bitmap fields are
    // valid only because FT_Render_Glyph has run.
    EXPECT_FLOAT_EQ(g->advance, float(face->glyph->advance.x) / 64.0f);
    EXPECT_EQ(g->left, face->glyph->bitmap_left);
    EXPECT_EQ(g->top, face->glyph->bitmap_top);
    EXPECT_EQ(g->pitch, face->glyph->bitmap.pitch);
    EXPECT_EQ(g->rows, int32_t(face->glyph->bitmap.rows));
    // The glyph slot belongs to the face, so all comparisons with it have to come before this
    // call.
    FT_Done_Face(face);
    FT_Done_FreeType(library);

    // The same key is served from the cache.
    EXPECT_EQ(style_glyph(s, 'A', &scale, &baseline), g);
}

TEST_F(FontTest, SlantAndEmboldeningAreSyntheticOnlyWhereNeeded)
{
    float scale, baseline;
    // An upright-only family asked for italic gets its first face, slanted.
    style_object *light = make_style();
    light->italic = 1;
    light->fontsize = 16;
    write_text(light, "family", "DejaVu Sans Light");
    EXPECT_EQ(file_of(light), "DejaVuSans-ExtraLight.ttf");
    const glyph *slanted = style_glyph(light, 'l', &scale, &baseline);
    ASSERT_NE(slanted, nullptr);
    EXPECT_EQ(slanted->oblique, 1);
    // A family with an italic face needs no synthetic slant.
    style_object *oblique = make_style();
    oblique->italic = 1;
    oblique->fontsize = 16;
    write_text(oblique, "family", "DejaVu Sans");
    const glyph *real = style_glyph(oblique, 'l', &scale, &baseline);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->oblique, 0);

    // Weights 800 and 900 embolden a bold face once and twice; a face that
    // is not bold is emboldened once from 600 up, as at 800.
    struct row {
        // The files are named directly, so no family lookup can swap in another face when the
        // weight changes. The advances are filled in by the loop below.
        const char *file;
        float advance[4]; // at 400, 700, 800, 900
    } rows[] = {{"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", {}},
                {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", {}}};
    const int32_t weights[] = {400, 700, 800, 900};
    for (row &r : rows) {
        style_object *s = make_style();
        write_text(s, "fontname", r.file);
        s->fontsize = 32;
        for (int i = 0; i < 4; i++) {
            // Assigned without running the setter, which could choose a face again; the same file
            // has to serve all four weights.
            s->bold = weights[i];
            const glyph *g = style_glyph(s, 'H', &scale, &baseline);
            ASSERT_NE(g, nullptr) << r.file;
            // The glyph records the weight asked for, not that of the face, so the bold file gives
            // separate glyphs for 400 and 700 even though they look alike.
            EXPECT_EQ(g->weight, weights[i]);
            r.advance[i] = g->advance;
        }
    }
    // Emboldening widens the advance, so comparing advances shows how often it was applied. The
    // bold face gives 400 = 700 < 800 < 900, the regular one 400 < 700 = 800 < 900.
    const float *bold = rows[0].advance, *regular = rows[1].advance;
    EXPECT_EQ(bold[0], bold[1]);
    EXPECT_LT(bold[1], bold[2]);
    EXPECT_LT(bold[2], bold[3]);
    EXPECT_LT(regular[0], regular[1]);
    EXPECT_EQ(regular[1], regular[2]);
    EXPECT_LT(regular[2], regular[3]);
}

TEST_F(FontTest, MissingGlyphsAndFacesAndFlushing)
{
    style_object *s = make_style();
    write_text(s, "family", "DejaVu Sans");
    s->fontsize = 12;
    float scale, baseline;
    ASSERT_NE(style_glyph(s, 'x', &scale, &baseline), nullptr);
    // Read after the first glyph and not assumed to be 1, because earlier tests may have left
    // glyphs in the cache.
    const int32_t cached = font_cached_glyph_count();
    // A character the face lacks gives nothing and is not remembered.
    EXPECT_EQ(style_glyph(s, 0x10FFFD, &scale, &baseline), nullptr);
    EXPECT_EQ(style_glyph(s, 0x10FFFD, &scale, &baseline), nullptr);
    EXPECT_EQ(font_cached_glyph_count(), cached);

    // A face that opens nowhere is reported; the style then has no glyphs.
    style_object *broken = make_style();
    write_text(broken, "fontname", "/nonexistent/font.ttf");
    // The message comes from the setter, before any glyph is asked for.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to load font \"/nonexistent/font.ttf\"");
    broken->fontsize = 12;
    EXPECT_EQ(style_glyph(broken, 'x', &scale, &baseline), nullptr);

    // An unknown family leaves the font as it was.
    style_object *unknown = make_style();
    write_text(unknown, "family", "No Such Family");
    // The family text was stored, but the setter found no match: fontname stays empty, as in a new
    // style, and the family bit is not raised.
    EXPECT_TRUE(wstring_is_empty(unknown->fontname));
    EXPECT_FALSE(unknown->change_mask & STYLE_BIT_FAMILY);

    // Flushing drops the glyphs but leaves the style usable. The next request rasterises 'x' again
    // without the font being written anew, and it becomes the sole entry.
    font_caches_flush_glyphs();
    EXPECT_EQ(font_cached_glyph_count(), 0);
    const glyph *again = style_glyph(s, 'x', &scale, &baseline);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(font_cached_glyph_count(), 1);
}

// A face read through the resource reader keeps its own copy of the bytes:
// the reader's buffer may go at once, and a file that is no font is
// reported without touching what the reader served.
namespace
{
// Borrowed from the test that sets it, which also frees the buffer and resets this to null. It
// sits at namespace scope because the reader callback has no argument to carry it.
byte_buffer *served_face;
bool serve_face(const char16_t *name, byte_buffer *out, int64_t *)
{
    const std::u16string n = name;
    if (n == u"served/face.ttf") return buffer_assign(out, served_face);
    // The length 10 covers the ten characters without the terminating zero.
    if (n == u"served/notafont.ttf") return buffer_set_bytes(out, "not a font", 10);
    return false;
}
} // namespace

TEST_F(FontTest, FacesReadThroughTheResourceReaderOwnTheirBytes)
{
    style_object *family = make_style();
    // Used only to find the path of a real installed face, whose bytes are then served under an
    // invented name.
    write_text(family, "family", "DejaVu Sans");
    byte_buffer *file = buffer_new();
    ASSERT_TRUE(resource_read_local_file(wstring_chars(family->fontname), file, nullptr));
    served_face = file;
    const resource_reader prior = resource_reader_set(serve_face);

    // Two styles with the same bad name give two messages, so a failed face is reported each time
    // it is written and not just once.
    for (int i = 0; i < 2; i++) {
        style_object *bad = make_style();
        write_text(bad, "fontname", "served/notafont.ttf");
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"Unable to load font \"served/notafont.ttf\"",
                                                  "Unable to load font \"served/notafont.ttf\""}));

    style_object *s = make_style();
    write_text(s, "fontname", "served/face.ttf");
    s->fontsize = 14;
    float scale, baseline;
    ASSERT_NE(style_glyph(s, 'x', &scale, &baseline), nullptr);
    resource_reader_set(prior);
    // Zeroing before freeing makes the check certain: a face still reading this memory would find
    // zeros, where freed memory might by chance keep its old bytes.
    memset(file->data, 0, size_t(file->length));
    buffer_free(file);
    served_face = nullptr;
    // 'Q' has not been asked for with this face, so the glyph cache cannot answer and the outline
    // has to come from the font data.
    EXPECT_NE(style_glyph(s, 'Q', &scale, &baseline), nullptr); // read from the face's own copy
    EXPECT_EQ(reported.size(), 2u);
}
