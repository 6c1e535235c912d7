// Text editing through the sending methods a script forwards its key and
// mouse events to: typing, surrogate pairs, cursor moves over markup,
// selection with shift, the clipboard, deleting, overwriting, wrapping and
// removing markup, and indices outside the text.
#include "text_fixture.h"

#include "platform/window.h"

namespace
{

// Drives the text object the way a script would: each test sets a string, places the cursor or a
// selection, sends events and checks the text, cursor and selection fields afterwards. The sending
// methods are looked up by name and called natively with their arguments pushed on the machine's
// stack. Key modifiers travel separately through this variable, which the installed source reads
// while a key is handled. The helpers key, type and at end with a build, so the layout fits the
// edited text; tests that use call directly build before they read laid-out values.
int32_t modifier_bits;

class TextEditTest : public TextFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture creates t, so this has to run before t can take the focus.
        TextFixture::SetUp();
        modifier_bits = 0;
        // The lambda captures nothing and reads the namespace variable at each query, so whatever
        // key() stores there is seen by the next event.
        text_set_modifier_source([] { return modifier_bits; });
        object_set_focus(&t->base.base.header);
    }
    void TearDown() override
    {
        text_set_modifier_source(nullptr);
        TextFixture::TearDown();
    }
    // The stack order is object, strings, reals, integers, whatever the order of the braces at the
    // call. It suits only methods whose parameters are grouped that way.
    void call(const char *method, std::vector<int32_t> ints = {}, std::vector<std::u16string> texts = {},
              std::vector<float> reals = {})
    {
        method_descriptor *m = find_method(atom_intern_name(method), TEXT_TYPE_ID);
        // A failed assertion returns from this helper alone; the calling test goes on.
        ASSERT_NE(m, nullptr) << method;
        vm_push_object(&t->base.base.header);
        for (const std::u16string &s : texts) {
            wstring *w = wstring_from_wide(s.c_str());
            w->refcount = 1;
            vm_push_string(w);
        }
        for (float r : reals) vm_push_real32(r);
        for (int32_t i : ints) vm_push_int32(i);
        m->native();
    }
    void key(int32_t code, int32_t bits = 0)
    {
        modifier_bits = bits;
        call("send_keydown", {code});
        // Cleared right after the call, so a later click or typed character sees no leftover shift
        // or control.
        modifier_bits = 0;
        build(0);
    }
    void type(const std::u16string &s)
    {
        // Each UTF-16 unit is sent as its own event, so a character that needs a surrogate pair
        // must go through call as one code point instead.
        for (char16_t c : s) call("send_keypress", {c});
        build(0);
    }
    void at(int32_t cursor)
    {
        // Two equal ends make an empty selection, which places the cursor and drops any earlier
        // selection.
        call("select_range", {cursor, cursor});
        build(0);
    }
};

// SHIFT and CONTROL are modifier bits and the rest key codes; BACKSPACE and SHIFT are both 8 but
// never share a parameter.
constexpr int32_t BACKSPACE = 8, ENTER = 13, DEL = 127, UP = 273, DOWN = 274, RIGHT = 275, LEFT = 276,
                  INSERT = 277, HOME = 278, END = 279, SHIFT = 8, CONTROL = 0x20;

} // namespace

TEST_F(TextEditTest, TypingShowsTheCursorAfterTheCharacter)
{
    build(0);
    EXPECT_FLOAT_EQ(t->cursor_height, 20); // no lines: the style's size
    type(u"a");
    EXPECT_EQ(string(), u"a");
    EXPECT_EQ(t->cursor_char, 1);
    EXPECT_NEAR(t->cursor_x, advance(base, u"a"), 1e-3);
    EXPECT_FLOAT_EQ(t->cursor_width, 2);
    // Control characters are not typed; the escaped brackets are.
    call("send_keypress", {7});
    // 9001 is U+2329, the character that stands for a literal opening angle bracket.
    call("send_keypress", {9001});
    EXPECT_EQ(string(), u"a\u2329");
}

TEST_F(TextEditTest, SurrogatePairsStayWhole)
{
    // The code point is stored as two units, so with the x the cursor stands at 3. LEFT then goes
    // to 2 and, over the whole pair, to 0.
    call("send_keypress", {0x1F600});
    call("send_keypress", {'x'});
    build(0);
    EXPECT_EQ(string(), u"\U0001F600x");
    EXPECT_EQ(t->cursor_char, 3);
    key(LEFT);
    EXPECT_EQ(t->cursor_char, 2);
    key(LEFT);
    EXPECT_EQ(t->cursor_char, 0);
    key(RIGHT);
    EXPECT_EQ(t->cursor_char, 2);
    key(BACKSPACE);
    EXPECT_EQ(string(), u"x");
    key(DEL);
    EXPECT_EQ(string(), u"");
}

TEST_F(TextEditTest, CursorMovesSkipMarkup)
{
    set_string(u"ab<b>cd</b> ef gh");
    // The c is at 5, the closing tag at 7 to 10 and the length is 17. RIGHT from 1 passes b and
    // then the tag, landing on 5 rather than 2; LEFT from 11 passes the tag and d, landing on 6.
    // With control, a word runs on through its tags, so 0 goes to 11.
    const struct {
        int32_t from, key, bits, to;
    } rows[] = {
        {1, RIGHT, 0, 5},        {5, RIGHT, 0, 6},         {6, RIGHT, 0, 11},       {11, LEFT, 0, 6},
        {6, LEFT, 0, 5},         {5, LEFT, 0, 1},          {0, LEFT, 0, 0},         {17, RIGHT, 0, 17},
        {0, RIGHT, CONTROL, 11}, {11, RIGHT, CONTROL, 14}, {14, LEFT, CONTROL, 12}, {12, LEFT, CONTROL, 0},
        {13, HOME, 0, 0},        {3, END, 0, 17},
    };
    for (const auto &r : rows) {
        at(r.from);
        key(r.key, r.bits);
        EXPECT_EQ(t->cursor_char, r.to) << r.from << " key " << r.key;
    }
}

TEST_F(TextEditTest, ShiftSelectsFromTheAnchor)
{
    set_string(u"abcd");
    at(1);
    key(RIGHT, SHIFT);
    key(RIGHT, SHIFT);
    EXPECT_EQ(t->select_start, 1);
    EXPECT_EQ(t->select_end, 3);
    key(LEFT, SHIFT);
    EXPECT_EQ(t->select_end, 2);
    // Without shift the cursor moves on from 2 to 3, and both ends and the anchor meet there.
    key(RIGHT);
    EXPECT_EQ(t->select_start, 3);
    EXPECT_EQ(t->select_end, 3);
    EXPECT_EQ(t->select_anchor, 3);
    // A selection draws one highlight on its line.
    call("select_range", {0, 2});
    build(0);
    int highlights = 0;
    for (size_t i = 0; i < t->mesh->groups.size(); i++) {
        const mesh_group *g = t->mesh->groups[i];
        // Index 0 and negative indices are ruled out before the material is looked up by its
        // colour.
        if (g->material_index > 0 && t->mesh->materials[size_t(g->material_index)].diffuse == 0xFF820078u)
            highlights++;
    }
    EXPECT_EQ(highlights, 1);
}

TEST_F(TextEditTest, ClipboardCopyCutAndPaste)
{
    set_string(u"one two");
    call("select_range", {0, 3});
    key('c', CONTROL);
    EXPECT_EQ(pw_clipboard_text(), u"one");
    key('x', CONTROL);
    EXPECT_EQ(string(), u" two");
    EXPECT_EQ(t->cursor_char, 0);
    at(4);
    key('v', CONTROL);
    EXPECT_EQ(string(), u" twoone");
    EXPECT_EQ(t->cursor_char, 7);
    // Without the control bits the letters do nothing here.
    key('v');
    // Letters are typed by send_keypress; a bare send_keydown of one changes nothing.
    EXPECT_EQ(string(), u" twoone");
    // Pasted markup shows literally and opens no tag.
    make_style("b", root);
    pw_clipboard_set_text(u"<b>x</b>");
    call("select_all");
    call("clipboard_paste");
    // The style named b exists, so real brackets would open a tag; the paste swaps them for the
    // escaped pair.
    EXPECT_EQ(string(), u"\u2329b\u232Ax\u2329/b\u232A");
    call("select_range", {0, 3});
    call("clipboard_cut");
    EXPECT_EQ(pw_clipboard_text(), u"\u2329b\u232A");
    call("clipboard_copy"); // an empty selection leaves the clipboard alone
    EXPECT_EQ(pw_clipboard_text(), u"\u2329b\u232A");
}

TEST_F(TextEditTest, DeletingAroundMarkupAndAtTheEnds)
{
    const struct {
        const char *what;
        std::u16string text;
        int32_t cursor, key;
        std::u16string after;
        int32_t cursor_after;
    } rows[] = {
        {"backspace at 0 does nothing", u"ab", 0, BACKSPACE, u"ab", 0},
        {"backspace after a closing tag", u"<b>cd</b>", 9, BACKSPACE, u"<b>c</b>", 4},
        {"delete at a tag", u"ab<b>cd</b>", 2, DEL, u"ab<b>d</b>", 5},
        {"delete at the end does nothing", u"ab", 2, DEL, u"ab", 2},
        {"backspace joins lines", u"ab\ncd", 3, BACKSPACE, u"abcd", 2},
        {"tab inserts three spaces", u"ab", 1, 9, u"a   b", 4},
        {"enter inserts a line feed", u"ab", 1, ENTER, u"a\nb", 2},
    };
    // Backspace from 9 steps over the closing tag and removes d at 4; delete at 2 steps over the
    // opening tag and removes c at 5. The cursor ends where the character was.
    for (const auto &r : rows) {
        set_string(r.text);
        at(r.cursor);
        key(r.key);
        EXPECT_EQ(string(), r.after) << r.what;
        EXPECT_EQ(t->cursor_char, r.cursor_after) << r.what;
    }
    t->multiline = 0;
    set_string(u"ab");
    at(1);
    key(ENTER);
    EXPECT_EQ(string(), u"ab");
}

TEST_F(TextEditTest, OverwriteMode)
{
    set_string(u"abc");
    at(1);
    key(INSERT);
    type(u"X");
    EXPECT_EQ(string(), u"aXc");
    // At the end there is nothing to overwrite, so Y is dropped rather than appended.
    at(3);
    type(u"Y");
    EXPECT_EQ(string(), u"aXc");
    at(0);
    // The cursor covers the glyph it would replace, instead of the 2 units of insert mode.
    EXPECT_NEAR(t->cursor_width, advance(base, u"a"), 1e-3);
}

TEST_F(TextEditTest, UpAndDownAndTheMouse)
{
    set_string(u"abc\ndef");
    // Index 5 is in the second line, which starts at 4. The column reached depends on glyph
    // widths, so only its range is checked.
    at(5);
    key(UP);
    EXPECT_EQ(t->cursor_line, 0);
    EXPECT_GE(t->cursor_char, 0);
    EXPECT_LE(t->cursor_char, 3);
    key(DOWN);
    EXPECT_EQ(t->cursor_line, 1);
    EXPECT_GE(t->cursor_char, 4);

    // A press right of a glyph's middle places the cursor after it; a drag selects.
    const float a = advance(base, u"a");
    call("send_mouse_down", {1}, {}, {a * 0.75f, 5});
    EXPECT_EQ(t->cursor_char, 1);
    // Past the end of the first line the drag stops at 3, before the line feed.
    call("send_mouse_move", {1}, {}, {advance(base, u"abc") + 10, 5});
    EXPECT_EQ(t->select_start, 1);
    EXPECT_EQ(t->select_end, 3);
    call("send_mouse_up", {1}, {}, {0, 0});
    call("send_mouse_move", {1}, {}, {0, 5});
    EXPECT_EQ(t->select_end, 3); // no longer dragging
}

TEST_F(TextEditTest, WrappingAndRemovingMarkup)
{
    set_string(u"one two");
    call("select_range", {4, 7});
    call("apply_style", {}, {u"<b>", u"</b>"});
    EXPECT_EQ(string(), u"one <b>two</b>");
    // The selection keeps covering "two", moved by the 3 units of the opening tag.
    EXPECT_EQ(t->select_start, 7);
    EXPECT_EQ(t->select_end, 10);

    set_string(u"one two");
    at(6);
    // The last index is included here, so 0 to 2 is "one", while select_range excludes its end.
    // The cursor moves by both tags: 6 + 3 + 4 = 13.
    call("apply_style_range", {0, 2}, {u"<i>", u"</i>"});
    EXPECT_EQ(string(), u"<i>one</i> two");
    EXPECT_EQ(t->cursor_char, 13);
    call("apply_style_range", {-10, 99}, {u"<u>", u"</u>"}); // held to the text
    EXPECT_EQ(string(), u"<u><i>one</i> two</u>");

    // The bracket inside the quotes does not end the tag, so 11 and 4 units of markup go and the
    // cursor moves from 18 to 3.
    set_string(u"a<b x=\"1>2\">c</b>d");
    at(18);
    call("remove_style_range", {0, 18});
    EXPECT_EQ(string(), u"acd");
    EXPECT_EQ(t->cursor_char, 3);

    // Ranges outside the text are held to it.
    set_string(u"abc");
    call("select_range", {-5, 100});
    EXPECT_EQ(t->select_start, 0);
    EXPECT_EQ(t->select_end, 3);
    EXPECT_EQ(t->cursor_char, 3);
    key(BACKSPACE);
    EXPECT_EQ(string(), u"");
}

TEST_F(TextEditTest, ASharedStringIsCopiedBeforeAnEdit)
{
    set_string(u"abc");
    wstring *shared = t->text;
    shared->refcount = 2; // another holder
    at(3);
    type(u"d");
    EXPECT_EQ(string(), u"abcd");
    EXPECT_NE(t->text, shared);
    EXPECT_EQ(to_utf8(shared), "abc");
    // The edit gave up the text's hold, leaving the one count this test frees.
    EXPECT_EQ(shared->refcount, 1);
    wstring_free(shared);
}
