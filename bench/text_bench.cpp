// Text beside Pango: a 100 KB marked-up text (words with a bold, larger run
// every few words) laid out at a width of 800 in DejaVu Sans 14. Ours lays
// it out and builds its glyph quads, underlines and boxes (the per-frame
// work of a text object; the glyph cache is warm); Pango lays out the same
// text with its markup and renders it into a cairo image of its height.
// Prints both times per run and the ratio (ours / Pango).
#include "app/classes.h"
#include "bench/collecting_reporter.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "scene/font.h"
#include "scene/style.h"
#include "scene/text.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <string>

namespace
{

// Compares the layout of one generated text by our text object and by Pango. Our side sets up the
// object and its styles once and rebuilds only the mesh in the timed loop, while the Pango side
// creates its layout, font and surfaces anew in each iteration. Both report their line counts as
// counters, which shows whether they broke the text alike, and main forms the ratio from the times
// the reporter kept.
constexpr int WIDTH = 800;
constexpr size_t TEXT_BYTES = 100 * 1024;

const char *const words[] = {"lorem",      "ipsum", "dolor",  "sit",  "amet",    "consectetur",
                             "adipiscing", "elit",  "sed",    "do",   "eiusmod", "tempor",
                             "incididunt", "ut",    "labore", "magna"};

// The same text in our markup and in Pango's.
void make_texts(std::u16string *ours, std::string *pango)
{
    std::string a, b;
    // The size limit counts our markup, tags included; Pango's string comes out longer because its
    // span tags are longer.
    for (size_t i = 0; a.size() < TEXT_BYTES; i++) {
        // Picks words in a fixed, scattered order, so each call makes the same text: i = 4 gives
        // (28 + 1) % 16 = 13, "ut". The 16 must stay the length of words.
        const char *w = words[(i * 7 + i / 3) % 16];
        if (i % 9 == 4) {
            a += std::string("<big>") + w + "</big>";
            b += std::string("<span size=\"large\" weight=\"bold\">") + w + "</span>";
        } else {
            a += w;
            b += w;
        }
        // Every fortieth word ends a line by force; the other breaks come from wrapping at the
        // width.
        const char *gap = i % 40 == 39 ? "\n" : " ";
        a += gap;
        b += gap;
    }
    *ours = to_utf16(a);
    *pango = b;
}

struct our_text {
    object_header *object;
    text_object *t;
};

our_text make_ours(const std::u16string &text)
{
    // The benchmark library may call the benchmark function several times to settle the iteration
    // count, and the classes must exist before the first object_create.
    static bool registered = false;
    if (!registered) register_all_classes();
    registered = true;
    object_header *o = object_create(TEXT_TYPE_ID);
    text_object *t = text_of(o);
    style_object *base = style_of(object_create(STYLE_TYPE_ID));
    style_store_string(&base->family, u"DejaVu Sans");
    style_set_family(base);
    base->fontsize = 14;
    style_object *big = style_of(object_create(STYLE_TYPE_ID));
    // The name is what ties this style to the <big> tag in the text, as a child of the text
    // object.
    big->header.name = atom_intern_name("big");
    big->fontsize = 17;
    // The size is written straight into the field, so its bit in the change mask is set by hand.
    big->change_mask |= STYLE_BIT_FONTSIZE;
    big->bold = 700;
    style_store_string(&big->family, u"DejaVu Sans");
    style_set_family(big);
    object_add_child(o, &big->header);
    t->style = &base->header;
    style_store_string(&t->text, text.c_str());
    return {o, t};
}

void ours(benchmark::State &state)
{
    std::u16string text;
    std::string markup;
    make_texts(&text, &markup);
    our_text o = make_ours(text);
    size_t quads = 0;
    for (auto _ : state) {
        // Drops the mesh of the previous round, so that each iteration builds a new one; the
        // pointer is cleared because the set it named is gone. Freeing is part of the measured
        // time.
        mesh_set_free(o.t->mesh);
        o.t->mesh = nullptr;
        // The huge height keeps the text from being limited vertically; only the width constrains
        // it.
        text_build_mesh(o.t, WIDTH, 1e9f);
        quads = size_t(text_last_quad_count());
        benchmark::DoNotOptimize(o.t->mesh);
    }
    state.counters["quads"] = double(quads);
    state.counters["lines"] = double(o.t->lines->size());
}

void with_pango(benchmark::State &state)
{
    std::u16string text;
    std::string markup;
    make_texts(&text, &markup);
    size_t lines = 0;
    for (auto _ : state) {
        // A 1 x 1 surface is enough to create and measure the layout. The surface to draw on has
        // to wait, since its height is known only after the layout.
        cairo_surface_t *measure = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
        cairo_t *m = cairo_create(measure);
        PangoLayout *layout = pango_cairo_create_layout(m);
        // The px suffix makes 14 a size in pixels; without it Pango would read points.
        PangoFontDescription *font = pango_font_description_from_string("DejaVu Sans 14px");
        pango_layout_set_font_description(layout, font);
        // Pango takes the width in its own units, PANGO_SCALE to a pixel: 800 x 1024 = 819200.
        pango_layout_set_width(layout, WIDTH * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
        pango_layout_set_markup(layout, markup.c_str(), int(markup.size()));
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        lines = size_t(pango_layout_get_line_count(layout));
        // A height of 0 is raised to 1, so the surface always has a row to draw on.
        cairo_surface_t *surface =
            cairo_image_surface_create(CAIRO_FORMAT_A8, WIDTH, height > 0 ? height : 1);
        cairo_t *cr = cairo_create(surface);
        pango_cairo_show_layout(cr, layout);
        cairo_surface_flush(surface);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        pango_font_description_free(font);
        g_object_unref(layout);
        cairo_destroy(m);
        cairo_surface_destroy(measure);
    }
    state.counters["lines"] = double(lines);
}

} // namespace

// Names and unit are both relied on later: main looks the results up by name, and the reporter's
// division by 1e3 expects milliseconds.
BENCHMARK(ours)->Name("text/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(with_pango)->Name("text/pango")->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double a = reporter.seconds["text/ours"], b = reporter.seconds["text/pango"];
    // Both times must be present, which also keeps the division from meeting a zero.
    if (a > 0 && b > 0)
        printf("100 KB of marked-up text: ours %.1f ms, Pango %.1f ms, ratio (ours / Pango) %.2f\n", a * 1e3,
               b * 1e3, a / b);
    benchmark::Shutdown();
    return 0;
}
