// Text layout: markup tags and style states, line breaking, alignment,
// glyph placement, and the mesh of glyph quads, underlines, selection and
// cursor; the render hook and link routing of text objects.
#include "scene/text.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/events.h"
#include "engine/machine/mouse_route.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "render/context.h"
#include "render/material.h"
#include "render/texture.h"
#include "render/redraw.h"
#include "scene/fill.h"
#include "scene/font.h"
#include "scene/stroke.h"
#include "scene/style.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// Names and values are interned as atoms, so comparing two integers compares the strings.
struct attr_pair {
    int32_t name, value; // atoms
    bool operator==(const attr_pair &o) const { return name == o.name && value == o.value; }
};

// One open tag. The style belongs to the scene and is only borrowed here; entry 0 of the stack is
// the text object's own style, without attributes.
struct tag_entry {
    style_object *style;
    std::vector<attr_pair> attributes;
};

// Owns the merged style and the copies, which state_free releases. copies, sources and
// entry_attributes run parallel to the tag stack, one element per level, and pairs lists the
// attributes of all levels from bottom to top.
struct text_style_state {
    style_object *style;                        // the merged fields; `attributes` holds the tag attributes
    std::vector<style_object *> copies;         // of the stack's styles, in stack order
    std::vector<const object_header *> sources; // the styles copied (compared by identity only)
    std::vector<std::vector<attr_pair>> entry_attributes;
    std::vector<attr_pair> pairs;
    int32_t holds; // hit boxes naming the state
    // Build number of the last layout that asked for the state; text_prune_states can spare those
    // of the current build.
    uint32_t last_build;
};

// A glyph waiting to become a quad: x is the pen position and y the baseline. text_place_line
// collects these so that add_glyph_groups can sort them by atlas page.
struct glyph_placement {
    const glyph *g;
    int32_t slot;
    float x, y, scale;
    uint32_t color;
};

struct highlight_rect {
    float x, y, width, height;
    uint32_t color;
};

// Shared by apply_tag, state_of_stack and text_layout_line, and set up by text_build_mesh. Two
// layouts can therefore not be interleaved.
std::vector<tag_entry> layout_stack;
// Null entries are free. Never destroyed: states live for the run.
std::vector<text_style_state *> &layout_states = *new std::vector<text_style_state *>();
std::vector<glyph_placement> layout_placements;
std::vector<highlight_rect> layout_highlights;
uint32_t layout_build_count;
int32_t layout_quads;

constexpr uint32_t SELECTION_COLOR = 0xFF820078u;

style_object *state_style(int32_t state)
{
    // Negative, out-of-range and freed indices answer null, so callers have to test the result.
    return state >= 0 && size_t(state) < layout_states.size() && layout_states[size_t(state)]
               ? layout_states[size_t(state)]->style
               : nullptr;
}

void state_hold(int32_t state, int32_t delta)
{
    // Invalid indices are ignored, so a box with state -1 can be added and released without harm
    // to the counts.
    if (state >= 0 && size_t(state) < layout_states.size() && layout_states[size_t(state)])
        layout_states[size_t(state)]->holds += delta;
}

void state_free(text_style_state *s)
{
    // The sources are left alone, as they belong to the scene.
    object_free(&s->style->header);
    for (style_object *c : s->copies) object_free(&c->header);
    delete s;
}

void set_attribute(array_object *a, int32_t name, int32_t value)
{
    if (!a) return;
    void *slot = array_slot_by_key(&a->header, atom_text(name), ARRAY_SLOT_CREATE);
    // Nothing is written when no slot could be made or when the answer is the shared zero slot.
    if (!slot || slot == array_zero_slot()) return;
    wstring *old = nullptr;
    memcpy(&old, slot, sizeof old);
    // The slot gets a copy of its own with one reference; the old string gives up its reference
    // only after the new pointer is in place.
    wstring *text = wstring_copy(atom_text(value));
    text->refcount = 1;
    memcpy(slot, &text, sizeof text);
    vm_string_unref(old);
}

bool state_matches(const text_style_state *s)
{
    if (s->copies.size() != layout_stack.size()) return false;
    size_t pair_count = 0;
    for (size_t i = 0; i < layout_stack.size(); i++) {
        const tag_entry &e = layout_stack[i];
        // The same style object is not enough: a script may have changed it since the copy was
        // made. The look is therefore compared with the copy, and a changed style leads to a new
        // state.
        if (s->sources[i] != &e.style->header || !style_same_look(s->copies[i], e.style)) return false;
        if (s->entry_attributes[i] != e.attributes) return false;
        pair_count += e.attributes.size();
    }
    return pair_count == s->pairs.size();
}

// The state of the tag stack: the first equal one, else a new one.
int32_t state_of_stack()
{
    // Hit boxes name states by index, so existing entries must not move. A new state takes the
    // first hole, or goes to the end.
    int32_t free_index = -1;
    for (size_t i = 0; i < layout_states.size(); i++) {
        text_style_state *s = layout_states[i];
        if (!s) {
            if (free_index < 0) free_index = int32_t(i);
            continue;
        }
        if (state_matches(s)) {
            s->last_build = layout_build_count;
            return int32_t(i);
        }
    }
    if (layout_stack.empty()) return -1;
    style_object *merged = style_of(object_create(STYLE_TYPE_ID));
    if (!merged) return -1;
    text_style_state *s = new text_style_state{merged, {}, {}, {}, {}, 0, layout_build_count};
    const style_object *bottom = layout_stack[0].style;
    style_copy_fields(merged, bottom);
    // style_copy_fields leaves the opened font's atom out, so it is carried over here.
    merged->font_atom = bottom->font_atom;
    for (size_t i = 0; i < layout_stack.size(); i++) {
        const tag_entry &e = layout_stack[i];
        // Higher tags override just the fields named in their change mask; the rest shows through
        // from below.
        if (i > 0) style_merge(merged, e.style);
        for (const attr_pair &p : e.attributes) {
            s->pairs.push_back(p);
            // When two open tags give the same attribute, the inner value replaces the outer one
            // in the merged ARRAY, while pairs keeps both.
            set_attribute(merged->attributes, p.name, p.value);
        }
        style_object *copy = style_of(object_clone_tree(&e.style->header, false));
        // If cloning gives no style, a fresh one keeps the parallel lists complete.
        if (!copy) copy = style_of(object_create(STYLE_TYPE_ID));
        if (copy) {
            copy->change_mask = e.style->change_mask;
            copy->font_atom = e.style->font_atom;
        }
        s->copies.push_back(copy);
        s->sources.push_back(&e.style->header);
        s->entry_attributes.push_back(e.attributes);
    }
    for (style_object *c : s->copies)
        if (!c) {
            state_free(s);
            return -1;
        }
    if (free_index >= 0) {
        layout_states[size_t(free_index)] = s;
        return free_index;
    }
    layout_states.push_back(s);
    return int32_t(layout_states.size() - 1);
}

// --- characters and glyphs ---

struct char_metrics {
    const glyph *g;
    float scale, baseline, advance;
    bool macron; // drawn as a fallback letter with a dash above
};

int32_t code_at(const char16_t *text, int32_t length, int32_t i, int32_t *units)
{
    // A surrogate pair gives one code and 2 units. Tags are recognised by the raw unit '<', so the
    // characters 9001 and 9002 are drawn as brackets without ever opening a tag.
    const int32_t c = int32_t(utf16_code_at(text, size_t(length), size_t(i), units));
    if (c == 9001) return '<';
    if (c == 9002) return '>';
    return c;
}

int32_t macron_fallback(int32_t c)
{
    switch (c) {
        case 0x100: return 'A';
        case 0x101: return 'a';
        case 0x112: return 'E';
        case 0x113: return 'e';
        case 0x12A: return 'I';
        // The dotless i, because the dash is drawn where the dot would be.
        case 0x12B: return 0x131;
        case 0x14C: return 'O';
        case 0x14D: return 'o';
        case 0x16A: return 'U';
        case 0x16B: return 'u';
        default: return 0;
    }
}

bool char_glyph(style_object *st, int32_t c, char_metrics *m)
{
    m->macron = false;
    m->g = st ? style_glyph(st, c, &m->scale, &m->baseline) : nullptr;
    // The fallback is tried only when the font has no glyph for the character itself; without a
    // dotless i the plain one serves.
    if (!m->g && st) {
        if (int32_t f = macron_fallback(c)) {
            m->g = style_glyph(st, f, &m->scale, &m->baseline);
            if (!m->g && f == 0x131) m->g = style_glyph(st, 'i', &m->scale, &m->baseline);
            m->macron = m->g != nullptr;
        }
    }
    if (!m->g) return false;
    // Tracking is added after scaling. An advance of 10 with kerning 1, scale 0.5 and tracking 2
    // gives 7.
    m->advance = m->g->advance * st->kerning * m->scale + st->tracking;
    return true;
}

// --- markup ---

bool is_space(char16_t c)
{
    return c == u' ';
}

// Reads the tag at text[i] == '<'; answers the index after it.
int32_t read_tag(const char16_t *text, int32_t length, int32_t i, std::u16string *name,
                 std::vector<std::pair<std::u16string, std::u16string>> *attributes)
{
    // The name runs to the first space or '>'. Then come attributes, each a key with an optional
    // value, which stays empty without an '='.
    int32_t p = i + 1;
    name->clear();
    attributes->clear();
    while (p < length && text[p] != u' ' && text[p] != u'>') name->push_back(text[p++]);
    while (p < length && text[p] != u'>') {
        while (p < length && is_space(text[p])) p++;
        std::u16string key, value;
        while (p < length && text[p] != u'=' && text[p] != u'>' && !is_space(text[p]))
            key.push_back(text[p++]);
        while (p < length && is_space(text[p])) p++;
        if (p < length && text[p] == u'=') {
            p++;
            while (p < length && is_space(text[p])) p++;
            // Either quote character ends a quoted value, whichever opened it. Spaces and '>'
            // inside the quotes belong to the value.
            if (p < length && (text[p] == u'"' || text[p] == u'\'')) {
                p++;
                while (p < length && text[p] != u'"' && text[p] != u'\'') value.push_back(text[p++]);
                if (p < length) p++;
            } else {
                while (p < length && !is_space(text[p]) && text[p] != u'>') value.push_back(text[p++]);
            }
        }
        if (!key.empty()) attributes->emplace_back(key, value);
    }
    // An unclosed tag takes the rest of the text.
    return p < length ? p + 1 : length;
}

// Applies a tag to the stack; true when the stack changed.
bool apply_tag(text_object *t, const std::u16string &name,
               const std::vector<std::pair<std::u16string, std::u16string>> &attributes)
{
    const bool closing = !name.empty() && name[0] == u'/';
    const std::u16string bare = closing ? name.substr(1) : name;
    if (bare.empty()) return false;
    wstring_ptr text(wstring_from_wide(bare.c_str()));
    // A name without an atom cannot be the name of any object, so the tag changes nothing.
    const int32_t atom = atom_find(text.get());
    if (atom <= 0) return false;
    style_object *style = style_of(object_find_named_child_up(&t->base.base.header, atom, STYLE_TYPE_ID));
    if (!style) return false;
    if (closing) {
        // Removes the innermost entry with this style, even when other tags opened after it:
        // closing a in the stack base, a, b leaves base, b. The loop stops above index 0, so the
        // text's own style cannot be closed.
        for (size_t i = layout_stack.size(); i-- > 1;)
            if (layout_stack[i].style == style) {
                layout_stack.erase(layout_stack.begin() + ptrdiff_t(i));
                return true;
            }
        return false;
    }
    tag_entry e{style, {}};
    for (const auto &a : attributes) {
        wstring_ptr k(wstring_from_wide(a.first.c_str())), v(wstring_from_wide(a.second.c_str()));
        e.attributes.push_back({atom_intern(k.get()), atom_intern(v.get())});
    }
    layout_stack.push_back(std::move(e));
    return true;
}

// What a line can go back to when it breaks: the position, the stack and
// state there, and the glyph count, height and descent before it.
struct break_point {
    int32_t position;
    // A whole copy, because tags read after the break point are read again for the next line and
    // must meet the stack they met the first time.
    std::vector<tag_entry> stack;
    int32_t state;
    int32_t glyphs;
    float height, descent;
};

void place_glyph(const char_metrics &m, float x, float baseline, uint32_t color)
{
    // A negative slot has no image in the atlas and gets no quad.
    if (m.g->slot < 0) return;
    layout_placements.push_back({m.g, m.g->slot, x, baseline, m.scale, color});
}

} // namespace

text_object *text_of(object_header *object)
{
    return object && object_base_type(object) == TEXT_TYPE_ID ? reinterpret_cast<text_object *>(object)
                                                              : nullptr;
}

std::u16string text_escape_markup(const char16_t *text, int32_t length)
{
    // Null text gives an empty string whatever the length. Each unit is replaced by one unit, so
    // lengths and indices stay valid.
    std::u16string out(text ? text : u"", text ? size_t(length) : 0);
    for (char16_t &c : out) {
        if (c == u'<') c = char16_t(9001);
        if (c == u'>') c = char16_t(9002);
    }
    return out;
}

bool text_layout_line(text_object *t, const char16_t *text, int32_t length, int32_t *position, float width,
                      int32_t *state)
{
    // Takes units until a line feed, the end of the text or the width stops it. On entry
    // *position, *state and layout_stack must describe the line's start; after a line is appended
    // they describe the start of the next one, so successive calls can continue from each other.
    std::vector<text_line> &lines = *t->lines;
    std::vector<text_hit_box> &boxes = *t->boxes;
    text_line line{};
    line.first = *position;
    line.first_box = int32_t(boxes.size());
    // run_start is where the current stretch of one style state began; it becomes a hit box when a
    // tag or the line's end closes it.
    int32_t pos = *position, run_start = pos, complete_words = 0;
    float x = 0, height = 0, descent = 0, last_word_end_x = 0;
    int32_t glyphs = 0;
    bool in_word = false, tag_since_space = false;
    break_point word_break{}, tag_break{};
    auto add_box = [&](int32_t end) {
        // Empty runs get no box. The hold taken here is given back by text_release_boxes.
        if (end <= run_start) return;
        boxes.push_back({*state, run_start, end, 0, 0, 0, 0});
        state_hold(*state, 1);
    };
    auto grow = [&](const style_object *st, const char_metrics &m) {
        // The tallest style sets the line height: sizes 20 and 30 at a line spacing of 1.2 give
        // 36.
        height = std::max(height, st->linespacing * st->fontsize);
        descent = std::min(descent, m.scale * m.baseline);
    };
    auto finish = [&](int32_t end_index, float slack) {
        line.end = end_index;
        line.slack = slack;
        line.words = complete_words;
        line.glyphs = glyphs;
        const style_object *st = state_style(*state);
        // A line without glyphs takes its height from the current style, so blank lines keep their
        // space.
        line.height = height > 0 ? height : (st ? st->linespacing * st->fontsize : 0);
        line.descent = descent;
        line.box_count = int32_t(boxes.size()) - line.first_box;
        lines.push_back(line);
    };
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
    while (pos < length) {
        const char16_t c = text[pos];
        if (c == u'<') {
            const int32_t tag_start = pos;
            // Taken before the tag is applied, so that a line broken here starts the next one with
            // the tag itself.
            break_point before{tag_start, layout_stack, *state, glyphs, height, descent};
            // The run must be closed while *state is still the old one. Markup ends up in no box.
            if (tag_start != 0) add_box(tag_start);
            pos = read_tag(text, length, pos, &name, &attributes);
            if (apply_tag(t, name, attributes)) *state = state_of_stack();
            run_start = pos;
            tag_since_space = true;
            tag_break = std::move(before);
            // Between words the tag goes with the word that follows, so a break takes both to the
            // next line.
            if (!in_word) word_break = tag_break;
            continue;
        }
        if (c == 10) {
            if (in_word) complete_words++;
            add_box(pos);
            pos++;
            // Marks the end of a paragraph, whose last line is not stretched by justification.
            line.ended = 1;
            *position = pos;
            finish(pos, width - x);
            return true;
        }
        if (c == 9 || c == 13) {
            pos++;
            continue;
        }
        int32_t units;
        const int32_t code = code_at(text, length, pos, &units);
        style_object *st = state_style(*state);
        char_metrics m;
        if (!char_glyph(st, code, &m)) {
            pos += units;
            continue;
        }
        // The width test is not reached for spaces, so they may hang over the edge.
        // last_word_end_x remembers where the word ended, which keeps them out of the slack of a
        // wrapped line.
        if (c == u' ') {
            if (in_word) {
                complete_words++;
                last_word_end_x = x;
                in_word = false;
            }
            tag_since_space = false;
            x += m.advance;
            glyphs++;
            grow(st, m);
            pos += units;
            continue;
        }
        if (!in_word) {
            in_word = true;
            // After a tag the break point already lies at that tag, and moving it to the letter
            // would leave the tag on this line.
            if (!tag_since_space)
                word_break = break_point{pos, layout_stack, *state, glyphs, height, descent};
        }
        x += m.advance;
        glyphs++;
        // A width of zero or less turns wrapping off.
        if (width > 0 && x > width) {
            // A single word wider than the line is split in front of the character that does not
            // fit.
            if (complete_words == 0) {
                // Nothing breaks earlier: the line ends before this character.
                glyphs--;
                add_box(pos);
                *position = pos;
                finish(pos, width - x);
                return true;
            }
            // With a tag since the last space the line goes back to the latest tag, whose run was
            // boxed when the tag was read; otherwise it goes back to the word's first letter and
            // the run up to there still needs its box. With words 40 wide, spaces 10 and width
            // 100, "aaa bbb ccc" breaks at index 8 with a slack of 10.
            const break_point &b = tag_since_space ? tag_break : word_break;
            if (!tag_since_space) add_box(b.position);
            // Undoes the tags and metrics of the part that moves to the next line; without this
            // they would count twice.
            layout_stack = b.stack;
            *state = b.state;
            glyphs = b.glyphs;
            height = b.height;
            descent = b.descent;
            *position = b.position;
            finish(b.position, width - last_word_end_x);
            return true;
        }
        grow(st, m);
        pos += units;
    }
    if (in_word) complete_words++;
    add_box(pos);
    line.ended = 1;
    const bool any = pos > line.first || lines.empty();
    *position = pos;
    if (!any) return false;
    // One past the length, so that the cursor position end - 1 is behind the last character.
    finish(length + 1, width - x);
    return true;
}

int32_t text_place_line(text_object *t, const char16_t *text, int32_t length, int32_t index, float x,
                        float *y, int32_t mode, float hit_x)
{
    std::vector<text_line> &lines = *t->lines;
    std::vector<text_hit_box> &boxes = *t->boxes;
    if (index < 0 || size_t(index) >= lines.size()) return -1;
    text_line &line = lines[size_t(index)];
    const bool focused = object_focus() == &t->base.base.header;
    // Mode 0 records the origin that mode 1 later reads, so a line must have been placed before it
    // can be hit-tested.
    if (mode == 0) {
        line.x = x;
        line.y = *y;
    }
    const float top = line.y;
    float baseline_y = top + line.height;
    // Becomes the next line's top once the descent is subtracted at the end: from 0, height 24 and
    // descent -6 give 30.
    if (mode == 0) *y = baseline_y;
    // Puts the glyphs on the same fraction of a unit in each line: 23.7 becomes 24.25. *y keeps
    // the unrounded value, so the rounding does not add up from line to line.
    baseline_y = std::floor(baseline_y + 0.5f) + 0.25f;
    float pen = mode == 0 ? x : line.x;
    float space_extra = 0, glyph_extra = 0;
    if (line.box_count > 0) {
        // The style of the line's first run aligns the whole line. A line without runs stays at
        // the left.
        const style_object *first = state_style(boxes[size_t(line.first_box)].state);
        const uint8_t align = first ? first->align : 0;
        if (align == STYLE_ALIGN_CENTRE) pen += line.slack / 2;
        if (align == STYLE_ALIGN_RIGHT) pen += line.slack;
        // The slack is shared among the gaps between words: 30 over 4 words adds 10 to each gap.
        // The last line of a paragraph keeps its natural spacing.
        if (align == STYLE_ALIGN_FULL && line.words > 1 && !line.ended)
            space_extra = line.slack / float(line.words - 1);
        if (align == STYLE_ALIGN_LOOSE && line.words > 1) {
            // Of the slack, 40 percent goes to the word gaps and 60 percent between the glyphs. A
            // slack of 30 with 4 words and 20 glyphs gives 4 per gap and 1 per glyph, and 3 x 4 +
            // 18 x 1 is 30 again.
            const float l = line.ended ? 0 : line.slack / float(line.words - 1);
            space_extra = 0.4f * l;
            if (line.glyphs > 2) glyph_extra = 0.6f * l * float(line.words - 1) / float(line.glyphs - 2);
        }
    }
    const int32_t cursor = t->cursor_char;
    const bool overwrite = t->overwrite != 0;
    const float cursor_height = line.height - line.descent;
    auto record_cursor = [&](float cx, float advance) {
        t->cursor_x = cx;
        // In overwrite mode the cursor covers the character it would replace.
        t->cursor_width = overwrite ? advance : 2;
        t->cursor_y = top;
        t->cursor_height = cursor_height;
        t->cursor_line = index;
        // Set by the horizontal cursor keys; the new column is known only now that the cursor has
        // been placed.
        if (t->update_preferred_x) {
            t->update_preferred_x = 0;
            t->preferred_x = cx;
        }
    };
    const int32_t sel_start = t->select_start, sel_end = t->select_end;
    const bool selecting = mode == 0 && focused && sel_start < sel_end;
    float sel_left = 0, sel_right = 0;
    bool sel_on_line = false;
    for (int32_t b = 0; b < line.box_count; b++) {
        text_hit_box &box = boxes[size_t(line.first_box + b)];
        style_object *st = state_style(box.state);
        if (mode == 0) {
            box.x = pen;
            box.y = top;
        }
        bool after_word = false;
        for (int32_t i = box.first; i < box.end && i < length;) {
            const char16_t c = text[i];
            int32_t units;
            const int32_t code = code_at(text, length, i, &units);
            char_metrics m{};
            float advance = 0;
            const bool drawn = !(c == 9 || c == 10 || c == 12 || c == 13) && char_glyph(st, code, &m);
            if (drawn) {
                advance = m.advance + glyph_extra;
                // Only the first space after a word is widened, because the slack was divided by
                // gaps and not by spaces.
                if (c == u' ' && after_word) advance += space_extra;
            }
            after_word = drawn && c != u' ';
            if (mode == 1) {
                // A point left of the glyph's middle means the position before it: at pen 10 with
                // advance 8, a hit at 13 answers this character and one at 15 goes on to the next.
                if (drawn && pen + advance / 2 > hit_x) return i;
            } else {
                if (i == cursor && focused) record_cursor(pen, drawn ? advance : 5);
                if (selecting && i >= sel_start && i < sel_end) {
                    // The line gets one rectangle, from the first selected character to the right
                    // edge of the last.
                    if (!sel_on_line) sel_left = pen;
                    sel_on_line = true;
                    sel_right = pen + advance;
                    // A selection that ends in a stretched space does not cover the added width; a
                    // further selected character moves the edge on anyway.
                    if (c == u' ') sel_right -= space_extra;
                }
                if (drawn && c != u' ') {
                    place_glyph(m, pen, baseline_y, st->fontcolor);
                    if (m.macron) {
                        char_metrics dash{};
                        if (char_glyph(st, '-', &dash) || char_glyph(st, '_', &dash)) {
                            const float a = st->italic ? 20.0f * float(M_PI) / 180.0f : 0;
                            // Height of the dash's upper edge above the baseline, in glyph units.
                            // A letter top of 20 and a dash 5 rows high give 26, so the dash fills
                            // 21 to 26 and leaves a gap of 1.
                            const float W = float(dash.g->rows) * 1.2f + float(m.g->top);
                            dash.scale = m.scale;
                            // Centres the dash over the letter's advance; for italic the 20 degree
                            // slant moves it right in proportion to its height.
                            place_glyph(dash,
                                        pen + m.scale * (W * std::sin(a) +
                                                         (m.g->advance - float(dash.g->pitch)) / 2 -
                                                         float(dash.g->left)),
                                        baseline_y - m.scale * (W - float(dash.g->top)), st->fontcolor);
                        }
                    }
                }
            }
            pen += advance;
            i += units;
        }
        if (mode == 0) {
            box.width = pen - box.x;
            box.height = line.height;
            // The end of a run belongs to no character inside it, so a cursor in front of a tag or
            // a line feed, or at the end of the text, is recorded here.
            if (box.end == cursor && focused) record_cursor(pen, 5);
        }
    }
    // The point lies right of all glyph middles. The answer is the line's end position, but not
    // before its first character.
    if (mode == 1) return std::max(line.first, line.end - 1);
    if (sel_on_line)
        layout_highlights.push_back(
            {sel_left, top, sel_right - sel_left, line.height - line.descent, SELECTION_COLOR});
    *y -= line.descent;
    // A final line feed produces no further line, so the cursor behind it is put at the start of
    // the row below.
    if (focused && size_t(index) + 1 == lines.size() && cursor >= length && length > 0 &&
        text[length - 1] == 10) {
        t->cursor_x = x;
        t->cursor_y = *y;
        t->cursor_line = index;
    }
    return -1;
}

void text_release_boxes(text_object *t)
{
    if (!t->boxes) return;
    // Lowers the counts without freeing states; text_prune_states does that later, so a new layout
    // of the same text can find its states again.
    for (const text_hit_box &b : *t->boxes) state_hold(b.state, -1);
    t->boxes->clear();
}

void text_prune_states(bool keep_recent)
{
    // Taken by reference so that a freed entry becomes null in place. Other indices stay valid,
    // and only the empty tail is cut off.
    for (text_style_state *&s : layout_states)
        if (s && s->holds <= 0 && !(keep_recent && s->last_build == layout_build_count)) {
            state_free(s);
            s = nullptr;
        }
    while (!layout_states.empty() && !layout_states.back()) layout_states.pop_back();
}

int32_t text_state_count()
{
    int32_t n = 0;
    for (const text_style_state *s : layout_states) n += s != nullptr;
    return n;
}

object_header *text_state_style(int32_t state)
{
    style_object *s = state_style(state);
    return s ? &s->header : nullptr;
}

int32_t text_last_quad_count()
{
    return layout_quads;
}

namespace
{

render_material text_base_material()
{
    // Unlit, without depth or culling, and coloured by its vertices. add_glyph_groups puts the
    // atlas page into texture slot 0.
    render_material m = render_material_default;
    m.draw_mode = DRAW_MODE_VERTEX_COLOR;
    m.texture_slot[0] = m.texture_slot[1] = -1;
    m.ambient = m.diffuse = 0xFFFFFFFFu;
    m.lighting = m.depth_test = m.depth_write = m.cull = m.normalize = 0;
    return m;
}

vertex_colored colored(float x, float y, uint32_t rgba, float u, float v)
{
    vertex_colored out = {x, y, 0, 0, 0, 0, 0, u, v};
    vertex_set_color(&out, rgba);
    return out;
}

void add_glyph_groups(mesh_set *set)
{
    // Refers to placements by index, so they are sorted without being moved.
    struct keyed {
        const atlas_page *page;
        size_t index;
    };
    std::vector<keyed> order;
    for (size_t i = 0; i < layout_placements.size(); i++) {
        const texture_slot *s = resource_get(layout_placements[i].slot);
        if (s && s->page) order.push_back({s->page, i});
    }
    // Stable, so glyphs on one page keep their text order where they overlap.
    std::stable_sort(order.begin(), order.end(),
                     [](const keyed &a, const keyed &b) { return a.page->id < b.page->id; });
    std::vector<vertex_colored> vertices;
    std::vector<uint32_t> indices;
    for (size_t i = 0; i < order.size();) {
        const atlas_page *page = order[i].page;
        vertices.clear();
        indices.clear();
        int32_t page_slot = -1;
        for (; i < order.size() && order[i].page == page; i++) {
            const glyph_placement &p = layout_placements[order[i].index];
            const texture_slot *s = texture_slot_get(p.slot);
            // Any slot of the page will do, as the material needs it only to reach the page's
            // texture.
            page_slot = p.slot;
            const float W = float(page->width), H = float(page->height), s_ = p.scale;
            // y grows downwards and glyph tops are measured upwards from the baseline, hence the
            // minus. The quad is 0.4 glyph units larger on each side: x 10, left 1 and scale 0.5
            // put its edge at 10.3.
            const float left = p.x + s_ * (float(p.g->left) - 0.4f);
            const float right = p.x + s_ * (float(p.g->left + p.g->pitch) + 0.4f);
            const float top = p.y + s_ * (-float(p.g->top) - 0.4f);
            const float bottom = p.y + s_ * (float(p.g->rows - p.g->top) + 0.4f);
            // Texture coordinates are fractions of the page: a slot at x 10, 8 wide on a page of
            // 256, runs from 10.4 / 256 to 19.4 / 256.
            const float u0 = (float(s->x) + 0.4f) / W, u1 = (float(s->x + s->width) + 1.4f) / W;
            const float v0 = (float(s->y) + 0.4f) / H, v1 = (float(s->y + s->height) + 1.4f) / H;
            const uint32_t base = uint32_t(vertices.size());
            vertices.push_back(colored(left, top, p.color, u0, v0));
            vertices.push_back(colored(left, bottom, p.color, u0, v1));
            vertices.push_back(colored(right, bottom, p.color, u1, v1));
            vertices.push_back(colored(right, top, p.color, u1, v0));
            // Two triangles share the diagonal from corner 0 to corner 2. The base restarts at 0
            // for each page because the vertex list does.
            for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(base + k);
        }
        render_material m = text_base_material();
        m.texture_slot[0] = page_slot;
        set->materials.push_back(m);
        mesh_set_add_group_of(set, int32_t(set->materials.size() - 1), PRIMITIVE_TRIANGLES,
                              VERTEX_FORMAT_COLORED, vertices.data(), int32_t(vertices.size()),
                              indices.data(), int32_t(indices.size()));
        layout_quads += int32_t(vertices.size() / 4);
    }
}

void add_underlines(text_object *t, mesh_set *set)
{
    for (const text_hit_box &b : *t->boxes) {
        const style_object *st = state_style(b.state);
        // Boxes on lines that were not placed still have width 0 and are skipped.
        if (!st || !st->underline || b.width <= 0) continue;
        // The box height reaches from the top to the baseline, so the line is drawn 2 units below
        // the baseline.
        const double y = double(b.y) + double(b.height) + 2;
        flat_point_list points = {{double(b.x), y, 1, 0}, {double(b.x + b.width), y, 1, 1}};
        stroke_request r{
            set, &points,       false, b.width, 1, STROKE_CAP_BUTT, STROKE_JOIN_ROUND, STROKE_TYPE_STRETCH,
            10,  st->fontcolor, -1};
        shape_stroke_mesh(&r);
    }
}

void add_highlights(mesh_set *set)
{
    // Brings equal colours together so that each colour is filled as one path.
    std::stable_sort(layout_highlights.begin(), layout_highlights.end(),
                     [](const highlight_rect &a, const highlight_rect &b) { return a.color < b.color; });
    for (size_t i = 0; i < layout_highlights.size();) {
        const uint32_t color = layout_highlights[i].color;
        flat_point_list points;
        float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
        for (; i < layout_highlights.size() && layout_highlights[i].color == color; i++) {
            const highlight_rect &h = layout_highlights[i];
            if (h.width <= 0 || h.height <= 0) continue;
            const double x0 = h.x, y0 = h.y, x1 = h.x + h.width, y1 = h.y + h.height;
            points.push_back({x0, y0, 1, 0});
            points.push_back({x1, y0, 1, 1});
            points.push_back({x1, y1, 1, 1});
            points.push_back({x0, y1, 1, 1});
            min_x = std::min(min_x, h.x), min_y = std::min(min_y, h.y);
            max_x = std::max(max_x, h.x + h.width), max_y = std::max(max_y, h.y + h.height);
        }
        // Without this test a colour whose rectangles were all empty would pass infinite bounds
        // on.
        if (!points.empty())
            shape_fill_path(points, set, FILL_RULE_NONZERO, color, -1, -1, min_x, min_y, max_x - min_x,
                            max_y - min_y);
    }
}

void add_cursor(text_object *t, mesh_set *set)
{
    const float x = t->cursor_x, y = t->cursor_y, w = t->cursor_width, h = t->cursor_height;
    const vertex_colored v[4] = {colored(x, y, 0xFFFFFFFFu, 0, 0), colored(x, y + h, 0xFFFFFFFFu, 0, 1),
                                 colored(x + w, y + h, 0xFFFFFFFFu, 1, 1),
                                 colored(x + w, y, 0xFFFFFFFFu, 1, 0)};
    const uint32_t ix[6] = {0, 1, 2, 0, 2, 3};
    // Uses material 0, which text_build_mesh adds first. It is built white, and text_render gives
    // it the blinking colour.
    mesh_group *g = mesh_set_add_group_of(set, 0, PRIMITIVE_TRIANGLES, VERTEX_FORMAT_COLORED, v, 4, ix, 6);
    if (g) g->name = atom_intern_name("cursor");
}

} // namespace

void text_build_mesh(text_object *t, float width, float height)
{
    layout_quads = 0;
    // Without a base style no mesh is built, which text_render checks for.
    style_object *base = style_of(t->style);
    if (!base || !t->lines || !t->boxes) return;
    // Must come before the first state_of_stack, which stamps states with this number.
    layout_build_count++;
    layout_stack.clear();
    layout_stack.push_back({base, {}});
    // The old boxes still hold their states here, and releasing them frees nothing, so an
    // unchanged text finds its previous states.
    int32_t state = state_of_stack();
    text_release_boxes(t);
    t->lines->clear();
    const char16_t *text = wstring_chars(t->text);
    const int32_t length = wstring_length(t->text);
    int32_t position = 0;
    float widest = 0, total = 0;
    while (position < length) {
        const int32_t before = position;
        if (!text_layout_line(t, text, length, &position, width, &state)) break;
        const text_line &l = t->lines->back();
        // The slack is what the line leaves free, so a width of 200 with a slack of 30 means 170
        // used.
        widest = std::max(widest, width - l.slack);
        total += l.height;
        // A line that took no units, as when one character is wider than the object, would repeat
        // forever. A single-line text stops after its first line.
        if (position <= before || !t->multiline) break;
    }
    t->base.native_width = widest;
    t->base.native_height = total;

    if (!t->mesh) t->mesh = mesh_set_alloc();
    mesh_set *set = t->mesh;
    // Has to be material 0, since the cursor's group and the blinking refer to that index.
    set->materials.push_back(text_base_material());
    layout_placements.clear();
    layout_highlights.clear();
    const bool focused = object_focus() == &t->base.base.header;
    // Starting values for a cursor that no line records, as with an empty text or an index inside
    // a tag.
    if (focused) {
        t->cursor_x = 0;
        t->cursor_y = 0;
        t->cursor_width = 2;
        t->cursor_height = base->fontsize;
        t->cursor_line = 0;
    }
    float y = 0;
    for (size_t i = 0; i < t->lines->size(); i++) {
        text_place_line(t, text, length, int32_t(i), 0, &y, 0, 0);
        // The remaining lines keep a top of 0 and boxes without width; locate and add_underlines
        // rely on that.
        if (y > height) break;
    }
    t->cursor_char = std::clamp(t->cursor_char, 0, length);
    add_glyph_groups(set);
    add_underlines(t, set);
    add_highlights(set);
    if (focused) add_cursor(t, set);
    // Lets go of the scene's styles, which may be destroyed before the next layout.
    layout_stack.clear();
    text_prune_states(true);
}

void text_render(object_header *object)
{
    text_object *t = text_of(object);
    if (!t || !t->lines) return;
    const bool focused = object_focus() == object;
    const style_object *st = style_of(t->style);
    // An empty text is still laid out while focused, so that its cursor shows.
    if ((wstring_is_empty(t->text) && !focused) || !st || wstring_is_empty(st->fontname)) {
        t->base.native_width = t->base.native_height = 0;
        return;
    }
    const float *m = t->base.base.world.m;
    // Lengths of the matrix's first two rows; the larger wins, so scales of 2 and 3 give 3.
    t->world_scale = std::max(std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]),
                              std::sqrt(m[4] * m[4] + m[5] * m[5] + m[6] * m[6]));
    t->dirty = 0;
    mesh_set_free(t->mesh);
    t->mesh = nullptr;
    const float context_scale = render_global ? render_global->scale_x : 1;
    // Applies to the whole module, so it is set back to 1 as soon as the layout is done.
    set_text_scale(std::fabs(t->world_scale * (context_scale > 0 ? context_scale : 1)));
    text_build_mesh(t, t->base.width, t->base.height);
    set_text_scale(1);
    if (!t->mesh) return;
    if (focused && render_global && render_global->clock && !t->mesh->materials.empty()) {
        render_request_redraw(); // the caret blinks with the frame clock
        // Milliseconds within the current second; the detour through int64_t keeps a long running
        // time in range before the unsigned conversion.
        const uint32_t ms = uint32_t(int64_t(render_global->clock->time * 1000.0f)) % 1000u;
        // Rises to 250 at half a second and falls again: 250 ms gives 125, 500 gives 250 and 750
        // gives 125. Alpha stays at 180.
        const uint32_t k = ms < 500 ? ms / 2 : 500 - ms / 2;
        const uint32_t blink = k << 24 | k << 16 | k << 8 | 180u;
        t->mesh->materials[0].diffuse = blink;
        // The vertices carry their own colour, so changing the material alone would leave the
        // cursor white.
        for (mesh_group *g : t->mesh->groups)
            if (g->material_index == 0 && g->vertex_format == VERTEX_FORMAT_COLORED) {
                vertex_colored *v = static_cast<vertex_colored *>(g->vertices);
                for (int32_t i = 0; i < g->vertex_count; i++) vertex_set_color(&v[i], blink);
            }
    }
    const float nw = t->base.native_width, nh = t->base.native_height;
    // Zero only for the queue call; the extent measured by text_build_mesh is put back afterwards.
    t->base.native_width = t->base.native_height = 0;
    render_queue_mesh_set_2d(object, t->mesh, false);
    t->base.native_width = nw;
    t->base.native_height = nh;
}

bool text_route_links(object_header *object, int32_t event, int32_t local_x, int32_t local_y, int32_t buttons,
                      int32_t delta)
{
    text_object *t = text_of(object);
    if (!t || !t->boxes) return false;
    for (const text_hit_box &b : *t->boxes) {
        // Edges count as inside, so on a shared edge the earlier box wins, and no later box is
        // looked at.
        if (float(local_x) < b.x || float(local_x) > b.x + b.width || float(local_y) < b.y ||
            float(local_y) > b.y + b.height)
            continue;
        if (b.state < 0 || size_t(b.state) >= layout_states.size() || !layout_states[size_t(b.state)])
            return false;
        text_style_state *s = layout_states[size_t(b.state)];
        bool stop = false;
        // Goes from the text's own style to the innermost tag. A handler that sets stop does not
        // keep the remaining copies from getting the event; the flag only becomes the answer.
        for (style_object *copy : s->copies) {
            event_binding *binding = event_find_handler(event, &copy->header);
            if (!binding) continue;
            // Each copy receives the attributes of the whole stack before its handler runs, so the
            // handler can read them from the style it is called on.
            for (const attr_pair &p : s->pairs) set_attribute(copy->attributes, p.name, p.value);
            deliver_mouse_event(event, buttons, local_y, &copy->header, binding, local_x, delta, &stop);
        }
        return stop;
    }
    return false;
}
