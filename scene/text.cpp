// The text class: properties, the cursor and selection, keyboard and mouse
// editing, markup wrapping and removal, and the clipboard.
#include "scene/text.h"

#include "engine/library/string_class.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "platform/window.h"
#include "render/scene.h"
#include "scene/style.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <string>

namespace
{

// One flag for the whole module, not one per object: a press sets it, a release clears it, and a
// move extends the selection of whichever text object receives it only while the flag is set.
bool text_dragging;
int32_t (*text_modifier_source)();

int32_t text_modifiers()
{
    // With no source installed the answer is 0, so shift and the control bits read as not held.
    return text_modifier_source ? text_modifier_source() : 0;
}

std::u16string text_string(const text_object *t)
{
    // Answers a copy. The editing functions change that copy together with the object's indices,
    // and the object's own string stays as it was until text_store.
    return wstring_units(t->text);
}

// Stores the edited string: in place when the object holds the only
// reference, else in a copy, so that other holders of the string keep theirs.
void text_store(text_object *t, const std::u16string &s)
{
    style_store_string(&t->text, s.c_str());
    t->dirty = 1;
}

bool is_high(char16_t c)
{
    // First unit of a surrogate pair. A pair is one character to the user, so deletions and cursor
    // steps test for it to take both units together.
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Every index inside the string, start <= end.
void text_clamp(text_object *t, int32_t length)
{
    // Clamping comes before the swap, and length itself is allowed because the cursor may stand
    // after the last unit. With length 6, a start of 9 and an end of 4 become 6 and 4, then 4 and
    // 6.
    t->cursor_char = std::clamp(t->cursor_char, 0, length);
    t->select_anchor = std::clamp(t->select_anchor, 0, length);
    t->select_start = std::clamp(t->select_start, 0, length);
    t->select_end = std::clamp(t->select_end, 0, length);
    if (t->select_start > t->select_end) std::swap(t->select_start, t->select_end);
}

void collapse_to(text_object *t, int32_t i)
{
    // Start equal to end is the empty selection; the anchor moves along so that a later shift move
    // selects from here.
    t->cursor_char = t->select_anchor = t->select_start = t->select_end = i;
}

bool delete_selection(text_object *t, std::u16string &s)
{
    // Needs indices that text_clamp has put inside s, since erase throws for a start past the end.
    // Only the passed copy is edited, so the caller has to store s when the answer is true. For
    // "abcdef" with selection 2 to 4 it leaves "abef" and the cursor at 2.
    if (t->select_start == t->select_end) return false;
    s.erase(size_t(t->select_start), size_t(t->select_end - t->select_start));
    collapse_to(t, t->select_start);
    return true;
}

void insert_at_cursor(text_object *t, std::u16string &s, const std::u16string &what)
{
    // To replace a selection, call delete_selection first; it leaves the cursor where the removed
    // text began.
    s.insert(size_t(t->cursor_char), what);
    collapse_to(t, t->cursor_char + int32_t(what.size()));
}

// Places the cursor at a local point by the lines of the last layout.
void locate(text_object *t, float x, float y)
{
    // Works on the object's stored string and the lines of the last build, not on an edit in
    // progress, so a caller that is changing the text must clamp the cursor afterwards. A point
    // above the first line matches no line and leaves the cursor alone.
    const std::vector<text_line> &lines = *t->lines;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].y > y) continue;
        const bool last = i + 1 == lines.size();
        // Goes on while the next line also starts at or above the point. A top of 0 on a later
        // line means it was not placed, because text_build_mesh stops placing below the object's
        // height, so the search ends on the last placed line.
        if (!last && lines[i + 1].y <= y && lines[i + 1].y != 0) continue;
        t->cursor_line = int32_t(i);
        float top = lines[i].y;
        const int32_t c = text_place_line(t, wstring_chars(t->text), wstring_length(t->text), int32_t(i),
                                          lines[i].x, &top, 1, x);
        // The last line answers at most the text length, and -1 means the line index did not
        // exist.
        if (c >= 0) t->cursor_char = std::min(c, wstring_length(t->text));
        return;
    }
}

int32_t step_right(const std::u16string &s, int32_t c)
{
    const int32_t n = int32_t(s.size());
    // On a character, moves over it and over the tags right behind it; on a tag, moves over tags
    // alone. With "a", a three-unit tag and "c", index 0 goes to 4.
    if (c < n && s[size_t(c)] != u'<')
        c += c + 1 < n && is_high(s[size_t(c)]) && is_low(s[size_t(c) + 1]) ? 2 : 1;
    while (c < n && s[size_t(c)] == u'<') {
        const size_t close = s.find(u'>', size_t(c));
        // An unclosed tag reaches to the end of the text, as it does in read_tag.
        c = close == std::u16string::npos ? n : int32_t(close) + 1;
    }
    return std::min(c, n);
}

int32_t step_left(const std::u16string &s, int32_t c)
{
    // After the decrement c names the character the cursor will stand before; if that is a tag's
    // '>', the loop goes on to the character before the tag.
    c--;
    if (c > 0 && is_low(s[size_t(c)]) && is_high(s[size_t(c) - 1])) c--;
    while (c > 0 && s[size_t(c)] == u'>') {
        const size_t open = s.rfind(u'<', size_t(c));
        if (open == std::u16string::npos) break;
        // The unit before '<' may end another tag, hence the loop. A tag at index 0 gives -1,
        // which the final max turns into 0.
        c = int32_t(open) - 1;
    }
    return std::max(c, 0);
}

bool is_break(char16_t c)
{
    return c == u' ' || c == 10;
}

int32_t word_right(const std::u16string &s, int32_t c)
{
    // Steps once, passes the breaks, then the word, and so stops at word ends: in "ab cd", 0 goes
    // to 2 and 2 goes to 5.
    const int32_t n = int32_t(s.size());
    c = step_right(s, c);
    while (c < n && is_break(s[size_t(c)])) c = step_right(s, c);
    while (c < n && !is_break(s[size_t(c)])) c = step_right(s, c);
    return c;
}

int32_t word_left(const std::u16string &s, int32_t c)
{
    // The first loop tests the unit at the cursor and the second the unit before it, so the result
    // is a word start: in "ab cd", 5 goes to 3 and 3 goes to 0.
    c = step_left(s, c);
    while (c > 0 && is_break(s[size_t(c)])) c = step_left(s, c);
    while (c > 0 && !is_break(s[size_t(c) - 1])) c = step_left(s, c);
    return c;
}

// Selection after a cursor move: from the anchor with shift, else collapsed.
void select_after_move(text_object *t, bool shift)
{
    // Expects cursor_char to have moved already. The anchor stays put, so the selection can grow
    // on either side of it and shrink again.
    if (shift) {
        t->select_start = std::min(t->select_anchor, t->cursor_char);
        t->select_end = std::max(t->select_anchor, t->cursor_char);
    } else {
        collapse_to(t, t->cursor_char);
    }
}

float line_step_down(const text_object *t)
{
    // Distance from the top of the cursor's line to a point 2 units inside the next one. With
    // height 20 and descent -5 the next top is 25 lower, so the step is 27. Without a valid line
    // the recorded cursor height stands in.
    const std::vector<text_line> &lines = *t->lines;
    if (t->cursor_line < 0 || size_t(t->cursor_line) >= lines.size()) return t->cursor_height + 2;
    const text_line &l = lines[size_t(t->cursor_line)];
    return l.height - l.descent + 2;
}

void clipboard_copy(text_object *t, const std::u16string &s)
{
    // An empty selection leaves the clipboard as it was. Markup inside the selection is copied
    // with the text.
    if (t->select_start < t->select_end)
        pw_clipboard_set_text(
            s.substr(size_t(t->select_start), size_t(t->select_end - t->select_start)).c_str());
}

void clipboard_paste(text_object *t, std::u16string &s)
{
    // Markup copied from a text object also comes back escaped, so pasting it shows the tags as
    // characters.
    const std::u16string pasted = pw_clipboard_text();
    // Outside text shows literally: it can open no tag.
    const std::u16string safe = text_escape_markup(pasted.c_str(), int32_t(pasted.size()));
    delete_selection(t, s);
    insert_at_cursor(t, s, safe);
}

void text_keydown(text_object *t, int32_t key)
{
    // The cases edit this copy and the indices; the string is stored once after the switch, and
    // only if a case set changed.
    std::u16string s = text_string(t);
    const int32_t bits = text_modifiers();
    const bool shift = bits & 8;
    text_clamp(t, int32_t(s.size()));
    bool changed = false;
    switch (key) {
        case 8: // backspace
            if (delete_selection(t, s)) {
                changed = true;
                break;
            }
            // Moves the cursor in front of the tags it stands behind, so that the character before
            // them is erased and the tags survive. A '>' with no '<' before it is erased like an
            // ordinary character.
            while (t->cursor_char > 0 && s[size_t(t->cursor_char) - 1] == u'>') {
                const size_t open = s.rfind(u'<', size_t(t->cursor_char) - 1);
                if (open == std::u16string::npos) break;
                t->cursor_char = int32_t(open);
            }
            if (t->cursor_char > 0) {
                int32_t from = t->cursor_char - 1;
                if (from > 0 && is_low(s[size_t(from)]) && is_high(s[size_t(from) - 1])) from--;
                const bool line_feed = s[size_t(from)] == 10;
                s.erase(size_t(from), size_t(t->cursor_char - from));
                collapse_to(t, from);
                changed = true;
                t->preferred_x = t->cursor_x - 1;
                // Joining two lines puts the cursor on the upper one. No glyph's middle lies
                // beyond FLT_MAX, so locate answers the line's end, which is where the line feed
                // stood.
                if (line_feed) locate(t, FLT_MAX, t->cursor_y - 1);
            }
            break;
        case 9:
            delete_selection(t, s);
            // The layout gives a tab unit no width, so three spaces go in instead.
            insert_at_cursor(t, s, u"   ");
            changed = true;
            break;
        case 13:
            if (!t->multiline) break;
            delete_selection(t, s);
            insert_at_cursor(t, s, u"\n");
            changed = true;
            if (size_t(t->cursor_char) < s.size() && s[size_t(t->cursor_char)] == 10)
                locate(t, t->preferred_x, t->cursor_y + line_step_down(t));
            break;
        case 99:
            // Any one of the bits 0x20, 0x40 and 0x200 is enough.
            if (bits & 0x260) clipboard_copy(t, s);
            break;
        case 118:
            if (bits & 0x260) {
                clipboard_paste(t, s);
                changed = true;
            }
            break;
        case 120:
            if (bits & 0x260) {
                clipboard_copy(t, s);
                // Copying has to come first, as the deletion collapses the selection. With nothing
                // selected, changed stays false and the string is not stored.
                changed = delete_selection(t, s);
            }
            break;
        case 127: // delete
            if (delete_selection(t, s)) {
                changed = true;
                break;
            }
            // Passes over the tags at the cursor so that the character behind them is deleted and
            // the markup stays.
            if (size_t(t->cursor_char) < s.size() && s[size_t(t->cursor_char)] == u'<') {
                int32_t c = t->cursor_char;
                while (c < int32_t(s.size()) && s[size_t(c)] == u'<') {
                    const size_t close = s.find(u'>', size_t(c));
                    c = close == std::u16string::npos ? int32_t(s.size()) : int32_t(close) + 1;
                }
                collapse_to(t, c);
            }
            if (size_t(t->cursor_char) < s.size()) {
                const size_t at = size_t(t->cursor_char);
                const size_t n = at + 1 < s.size() && is_high(s[at]) && is_low(s[at + 1]) ? 2 : 1;
                s.erase(at, n);
                changed = true;
            }
            t->preferred_x = t->cursor_x - 1;
            break;
        case 273:
            // One unit above the top of the cursor's line lies in the line above; on the first
            // line nothing matches and the cursor stays. preferred_x is left alone, so the column
            // survives a pass through shorter lines.
            locate(t, t->preferred_x, t->cursor_y - 1);
            select_after_move(t, shift);
            break;
        case 274:
            locate(t, t->preferred_x, t->cursor_y + line_step_down(t));
            select_after_move(t, shift);
            break;
        case 275:
        case 276:
            if (key == 275)
                t->cursor_char = bits & 0x60 ? word_right(s, t->cursor_char) : step_right(s, t->cursor_char);
            else
                t->cursor_char = bits & 0x60 ? word_left(s, t->cursor_char) : step_left(s, t->cursor_char);
            t->preferred_x = t->cursor_x;
            // cursor_x still dates from the last layout. The flag makes the next placement of the
            // cursor put the new x into preferred_x.
            t->update_preferred_x = 1;
            select_after_move(t, shift);
            if (!shift) t->select_anchor = t->cursor_char;
            break;
        case 277: t->overwrite = !t->overwrite; break;
        case 278:
        case 279:
            if (t->cursor_line >= 0 && size_t(t->cursor_line) < t->lines->size()) {
                const text_line &l = (*t->lines)[size_t(t->cursor_line)];
                // The lines come from the last layout and may not fit the current string, hence
                // the clamp. The last line's end is length + 1, so its end position is the text
                // length.
                t->cursor_char = std::clamp(key == 278 ? l.first : l.end - 1, 0, int32_t(s.size()));
            }
            t->update_preferred_x = 1;
            select_after_move(t, shift);
            break;
        default: break;
    }
    if (changed) text_store(t, s);
    // locate may have set the cursor by the old, longer string, so the indices are fitted to the
    // edited one.
    text_clamp(t, int32_t(s.size()));
}

void text_keypress(text_object *t, int32_t c)
{
    // The window delivers a character beyond 0xFFFF as its two surrogate
    // units, one press each; they are typed one after the other.
    const bool printable = (c >= 32 && c != 127 && c <= 0x10FFFF) || c == 9001 || c == 9002;
    if (!printable) return;
    std::u16string s = text_string(t);
    text_clamp(t, int32_t(s.size()));
    char16_t pair[2];
    // A code up to 0xFFFF gives one unit and a larger one gives two; the cursor then advances by
    // that number.
    const std::u16string unit(pair, size_t(utf16_put_code(uint32_t(c), pair)));
    delete_selection(t, s);
    if (t->overwrite) {
        const size_t at = size_t(t->cursor_char);
        if (at < s.size()) {
            const size_t n = at + 1 < s.size() && is_high(s[at]) && is_low(s[at + 1]) ? 2 : 1;
            s.replace(at, n, unit);
            collapse_to(t, t->cursor_char + int32_t(unit.size()));
        }
    } else {
        insert_at_cursor(t, s, unit);
    }
    text_store(t, s);
    t->preferred_x = t->cursor_x - 1;
}

void text_apply_style(text_object *t, const std::u16string &open, const std::u16string &close)
{
    std::u16string s = text_string(t);
    text_clamp(t, int32_t(s.size()));
    // Without a selection both tags go in at the cursor, which ends up between them.
    if (t->select_start == t->select_end) t->select_start = t->select_end = t->cursor_char;
    const size_t a = size_t(t->select_start), b = size_t(t->select_end);
    s = s.substr(0, a) + open + s.substr(a, b - a) + close + s.substr(b);
    const int32_t n = int32_t(open.size());
    // Moves the indices past the opening tag so that they keep naming the same characters: with a
    // selection of 1 to 3 and an opening tag of 3 units it becomes 4 to 6.
    t->select_start += n, t->select_end += n, t->select_anchor += n, t->cursor_char += n;
    text_store(t, s);
}

void text_apply_style_range(text_object *t, const std::u16string &open, const std::u16string &close,
                            int32_t from, int32_t to)
{
    std::u16string s = text_string(t);
    const int32_t length = int32_t(s.size());
    text_clamp(t, length);
    // Equal ends mean no range. Otherwise the unit at `to` is included in the wrapped part.
    if (from == to || length == 0) return;
    if (from > to) std::swap(from, to);
    from = std::clamp(from, 0, length - 1);
    to = std::clamp(to, 0, length - 1);
    s = s.substr(0, size_t(from)) + open + s.substr(size_t(from), size_t(to - from + 1)) + close +
        s.substr(size_t(to) + 1);
    const int32_t o = int32_t(open.size()), c = int32_t(close.size());
    int32_t grow = 0;
    // A range around the selection's start moves it by the opening tag, and a range wholly before
    // it by both tags. With the selection at 4 and tags of 3 and 4 units, wrapping 2 to 5 adds 3
    // and wrapping 0 to 1 adds 7, while wrapping 4 to 5 adds nothing.
    if (from < t->select_start && to >= t->select_start)
        grow = o;
    else if (!(from >= t->select_start && t->select_start < to))
        grow = o + c;
    t->select_start += grow, t->select_end += grow, t->select_anchor += grow, t->cursor_char += grow;
    text_store(t, s);
    text_clamp(t, int32_t(s.size()));
}

void text_remove_style_range(text_object *t, int32_t from, int32_t to)
{
    std::u16string s = text_string(t);
    text_clamp(t, int32_t(s.size()));
    if (from == to) return;
    if (from > to) std::swap(from, to);
    from = std::clamp(from, 0, int32_t(s.size()));
    to = std::clamp(to, 0, int32_t(s.size()));
    bool in_tag = false, quoted = false, changed = false;
    int32_t tag_start = 0;
    // Removes the tags that both open and close inside the range; one that is cut off by either
    // end stays. A '>' between quotes does not end a tag.
    for (int32_t i = from; i < to && i < int32_t(s.size()); i++) {
        const char16_t c = s[size_t(i)];
        if (!in_tag) {
            if (c == u'<') in_tag = true, quoted = false, tag_start = i;
            continue;
        }
        if (c == u'"' || c == u'\'') {
            quoted = !quoted;
            continue;
        }
        if (c != u'>' || quoted) continue;
        const int32_t n = i + 1 - tag_start;
        s.erase(size_t(tag_start), size_t(n));
        for (int32_t *p : {&t->cursor_char, &t->select_anchor, &t->select_start, &t->select_end}) {
            // An index behind the tag moves back by its length, and one inside it falls to its
            // start. For a tag at 1 of 3 units, 4 and 2 both become 1.
            if (*p >= tag_start + n)
                *p -= n;
            else if (*p > tag_start)
                *p = tag_start;
        }
        to -= n;
        // The loop's increment brings i back to tag_start, which now holds the unit that followed
        // the tag.
        i = tag_start - 1;
        in_tag = false;
        changed = true;
    }
    if (changed) text_store(t, s);
}

// --- natives ---

text_object *popped_self()
{
    // The object was pushed before its arguments, so natives pop the arguments first. Null lines
    // mean that text_init has not run or text_destroyed has, and the call is then ignored.
    text_object *t = text_of(vm_pop_object());
    if (t && !t->lines) return nullptr;
    if (t) t->dirty = 1;
    return t;
}

void native_mouse(int which)
{
    vm_pop_int32();
    // Arguments come off the stack in reverse, so y is taken before x.
    const float y = vm_pop_real32(), x = vm_pop_real32();
    text_object *t = popped_self();
    if (!t) return;
    text_clamp(t, wstring_length(t->text));
    if (which == 0) { // up
        text_dragging = false;
        t->preferred_x = x;
    } else if (which == 1) { // down
        locate(t, x, y);
        // A press drops the old selection and sets the anchor from which a drag selects.
        t->select_anchor = t->select_start = t->select_end = t->cursor_char;
        t->preferred_x = x;
        text_dragging = true;
    } else if (text_dragging) {
        locate(t, x, y);
        select_after_move(t, true);
    }
}

void native_send_mouse_up()
{
    native_mouse(0);
}
void native_send_mouse_down()
{
    native_mouse(1);
}
void native_send_mouse_move()
{
    native_mouse(2);
}

void native_send_keydown()
{
    const int32_t key = vm_pop_int32();
    if (text_object *t = popped_self()) text_keydown(t, key);
}

void native_send_keypress()
{
    const int32_t c = vm_pop_int32();
    if (text_object *t = popped_self()) text_keypress(t, c);
}

void native_send_keyup()
{
    // Nothing to do, but both arguments must still leave the stack.
    vm_pop_int32();
    vm_pop_object();
}

void native_apply_style()
{
    vm_string_arg close = vm_pop_string(), open = vm_pop_string();
    if (text_object *t = popped_self()) text_apply_style(t, wstring_units(open), wstring_units(close));
}

void native_apply_style_range()
{
    const int32_t to = vm_pop_int32(), from = vm_pop_int32();
    vm_string_arg close = vm_pop_string(), open = vm_pop_string();
    if (text_object *t = popped_self())
        text_apply_style_range(t, wstring_units(open), wstring_units(close), from, to);
}

void native_remove_style_range()
{
    const int32_t to = vm_pop_int32(), from = vm_pop_int32();
    if (text_object *t = popped_self()) text_remove_style_range(t, from, to);
}

void native_select_all()
{
    text_object *t = popped_self();
    if (!t) return;
    // The anchor sits at the start and the cursor at the end, so a following shift move changes
    // the end.
    t->select_anchor = t->select_start = 0;
    t->select_end = t->cursor_char = wstring_length(t->text);
}

void native_select_range()
{
    const int32_t to = vm_pop_int32(), from = vm_pop_int32();
    text_object *t = popped_self();
    if (!t) return;
    // The direction is kept: 5 to 2 leaves the anchor at 5 and the cursor at 2, with the selection
    // running from 2 to 5.
    t->select_anchor = from;
    t->cursor_char = to;
    t->select_start = std::min(from, to);
    t->select_end = std::max(from, to);
    text_clamp(t, wstring_length(t->text));
}

void native_clipboard_copy()
{
    text_object *t = popped_self();
    if (!t) return;
    text_clamp(t, wstring_length(t->text));
    clipboard_copy(t, text_string(t));
}

void native_clipboard_cut()
{
    text_object *t = popped_self();
    if (!t) return;
    std::u16string s = text_string(t);
    text_clamp(t, int32_t(s.size()));
    clipboard_copy(t, s);
    if (delete_selection(t, s)) text_store(t, s);
}

void native_clipboard_paste()
{
    text_object *t = popped_self();
    if (!t) return;
    std::u16string s = text_string(t);
    text_clamp(t, int32_t(s.size()));
    clipboard_paste(t, s);
    text_store(t, s);
}

void native_escape_markup()
{
    vm_string_arg in = vm_pop_string();
    const std::u16string out = text_escape_markup(wstring_chars(in), wstring_length(in));
    vm_push_string(wstring_from_wide(out.c_str())); // the popping code's hold is its reference
}

void text_mark_dirty(object_header *object)
{
    if (text_object *t = text_of(object)) t->dirty = 1;
}

void text_init(object_header *object)
{
    text_object *t = text_of(object);
    if (!t) return;
    // The record holds plain pointers, so text_destroyed must delete both vectors.
    t->lines = new std::vector<text_line>();
    t->boxes = new std::vector<text_hit_box>();
    t->dirty = 1;
    t->cursor_width = 2;
    visobj_hooks &h = t->base.base.hooks;
    // A render hook that is already set is kept.
    if (!h.render_hook) h.render_hook = text_render;
}

void text_destroyed(object_header *object)
{
    text_object *t = text_of(object);
    if (!t || !t->lines) return;
    // Must come before the boxes are deleted, since it walks them to drop their holds on the style
    // states.
    text_release_boxes(t);
    delete t->boxes;
    delete t->lines;
    t->boxes = nullptr;
    // The null makes a second call return early and later natives ignore the object.
    t->lines = nullptr;
    mesh_set_free(t->mesh);
    t->mesh = nullptr;
}

} // namespace

void text_set_modifier_source(int32_t (*source)())
{
    text_modifier_source = source;
}

void register_text_classes()
{
    const int32_t T = TEXT_TYPE_ID, R = TYPE_REAL32, I = TYPE_INT32, S = TYPE_STRING;
    // Both names share one type id, one record and one init function.
    register_class(T, int32_t(sizeof(text_object)), atom_intern_name("text"), text_init);
    register_class(T, int32_t(sizeof(text_object)), atom_intern_name("text_2d"), text_init);
    set_parent_class(T, VISOBJ_2D_TYPE_ID);
    register_property("text", T, int32_t(offsetof(text_object, text)), S, text_mark_dirty, 0);
    register_property("style", T, int32_t(offsetof(text_object, style)), STYLE_TYPE_ID, text_mark_dirty,
                      nullptr);
    register_property("multiline", T, int32_t(offsetof(text_object, multiline)), TYPE_BOOL, text_mark_dirty,
                      1);
    register_transient_property("cursor_char", T, int32_t(offsetof(text_object, cursor_char)), I, nullptr, 0);

    // The listed types follow the push order, the object first; the native pops them backwards, so
    // a change here needs the same change there.
    register_method("send_mouse_up", native_send_mouse_up, 0, 4, T, R, R, I);
    register_method("send_mouse_down", native_send_mouse_down, 0, 4, T, R, R, I);
    register_method("send_mouse_move", native_send_mouse_move, 0, 4, T, R, R, I);
    register_method("send_keydown", native_send_keydown, 0, 2, T, I);
    register_method("send_keypress", native_send_keypress, 0, 2, T, I);
    register_method("send_keyup", native_send_keyup, 0, 2, T, I);
    register_method("apply_style", native_apply_style, 0, 3, T, S, S);
    register_method("apply_style_range", native_apply_style_range, 0, 5, T, S, S, I, I);
    register_method("remove_style_range", native_remove_style_range, 0, 3, T, I, I);
    register_method("select_all", native_select_all, 0, 1, T);
    register_method("select_range", native_select_range, 0, 3, T, I, I);
    register_method("clipboard_copy", native_clipboard_copy, 0, 1, T);
    register_method("clipboard_cut", native_clipboard_cut, 0, 1, T);
    register_method("clipboard_paste", native_clipboard_paste, 0, 1, T);
    register_method("escape_markup", native_escape_markup, 1, S, 1, S);

    object_add_destroy_hook_for(TEXT_TYPE_ID, text_destroyed);
    render_scene_set_text_links(text_route_links);
}
