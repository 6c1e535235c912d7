// Lays out any input as the marked-up string of a text object (UTF-16
// units, two bytes each, after a first byte choosing the width), then
// edits it: tags are read, styles switched, lines broken and placed, and
// markup wrapped and removed at indices taken from the input.
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/object.h"
#include "scene/font.h"
#include "scene/style.h"
#include "scene/text.h"
#include "render/texture.h"

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>

namespace
{

text_object *fuzz_text()
{
    static text_object *t = nullptr;
    if (t) return t;
    register_all_classes();
    // The glyphs' texture slots live for the run, as in the runtime, which
    // frees them at shut-down; here that is at exit.
    std::atexit(texture_registry_free);
    object_header *o = object_create(TEXT_TYPE_ID);
    t = text_of(o);
    style_object *base = style_of(object_create(STYLE_TYPE_ID));
    style_store_string(&base->family, u"DejaVu Sans");
    style_set_family(base);
    base->fontsize = 12;
    t->style = &base->header;
    const char *names[] = {"b", "big", "u"};
    for (int i = 0; i < 3; i++) {
        style_object *s = style_of(object_create(STYLE_TYPE_ID));
        s->header.name = atom_intern_name(names[i]);
        s->fontsize = float(10 + 8 * i);
        s->underline = uint8_t(i == 2);
        s->change_mask = STYLE_BIT_FONTSIZE | STYLE_BIT_UNDERLINE;
        object_add_child(o, &s->header);
    }
    object_set_focus(o);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 16)) return 0;
    text_object *t = fuzz_text();
    std::u16string s;
    for (size_t i = 1; i + 1 < size; i += 2) s.push_back(char16_t(data[i] | data[i + 1] << 8));
    style_store_string(&t->text, s.c_str());
    const int32_t n = int32_t(s.size());
    t->cursor_char = n ? int32_t(data[0]) % (n + 3) - 1 : 0;
    t->select_start = 0;
    t->select_end = n / 2;
    t->multiline = data[0] & 1;
    mesh_set_free(t->mesh);
    t->mesh = nullptr;
    text_build_mesh(t, float(data[0]) * 4, float(data[0]) * 8);
    float y = 0;
    for (size_t i = 0; i < t->lines->size(); i++)
        text_place_line(t, s.c_str(), n, int32_t(i), 0, &y, 1, float(i * 7));
    text_prune_states(false);
    return 0;
}
