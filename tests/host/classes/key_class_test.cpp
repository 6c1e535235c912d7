/*
 * Compares the key class's constants with a table of codes and puts text through the clipboard
 * natives as a script would: find the method by name and argument type, push the argument, call,
 * take the result. Each test begins on a reset machine, and teardown expects the stack to be empty
 * again. Strings a native returns come with a reference the test has to drop, which the reuse test
 * depends on.
 */
#include "host/classes/key_class.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "platform/window.h"
#include "support/native_call.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class KeyClass : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override { vm_reset(); }
    void TearDown() override
    {
        EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top());
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    static native_function native(const char *name, int32_t type)
    {
        method_descriptor *m = find_method(atom_intern_name(name), type);
        EXPECT_NE(m, nullptr) << name;
        return m ? m->native : nullptr;
    }

    static void to_clipboard(const char *utf8)
    {
        wstring *s = utf8 ? wstring_from_utf8(utf8) : nullptr;
        if (s) s->refcount = 1;
        vm_push_string(s);
        native("to_clipboard", TYPE_STRING)();
    }

    // from_clipboard's result, with the reference the caller now holds.
    static wstring *from_clipboard()
    {
        // The comma runs the native first and only then takes its result, which becomes the
        // function's value.
        return native("from_clipboard", TYPE_NONE)(), native_pop_string_result();
    }
};

TEST_F(KeyClass, ConstantsCarryTheKeyboardsCodes)
{
    struct row {
        const char *name;
        int32_t code;
    } rows[] = {
        {"backspace", 8},  {"tab", 9},           {"clear", 12},          {"return", 13},
        {"pause", 19},     {"escape", 27},       {"space", 32},          {"delete", 127},
        {"keypad_0", 256}, {"keypad_9", 265},    {"keypad_period", 266}, {"keypad_equals", 272},
        {"enter", 271},    {"up", 273},          {"left", 276},          {"page_down", 281},
        {"f1", 282},       {"f15", 296},         {"numlock", 300},       {"scroll_lock", 302},
        {"shift", 303},    {"left_shift", 303},  {"right_shift", 303},   {"right_ctrl", 304},
        {"left_alt", 307}, {"right_super", 311}, {"mode", 312},          {"break", 317},
        {"undo", 321},
    };
    class_record *k = find_class_by_name(atom_intern_name("key"), false);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type_id, 20);
    ASSERT_NE(k->parent, nullptr);
    EXPECT_EQ(k->parent->type_id, TYPE_OBJECT);
    for (const row &r : rows) {
        class_constant *c = find_constant(atom_intern_name(r.name), 20);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(c->value_type, TYPE_INT32) << r.name;
        EXPECT_EQ(int32_t(c->value), r.code) << r.name;
    }
    // Letters and digits come as their ASCII codes and have no names.
    EXPECT_EQ(find_constant(atom_intern_name("a"), 20), nullptr);
    // The rows above are a sample, so the total of 73 catches a constant that was added, lost or
    // registered twice.
    int count = 0;
    for (class_constant *c = k->constants; c; c = c->next) count++;
    EXPECT_EQ(count, 8 + 10 + 7 + 9 + 15 + 3 + 3 + 8 + 10);
}

TEST_F(KeyClass, ClipboardTextRoundTrips)
{
    // The second text holds a two-byte character and one beyond 16 bits, which needs a surrogate
    // pair; the third checks that the line break stays two characters.
    const char *texts[] = {"plain", "x\xc3\xa9\xf0\x9f\x98\x80", "two\r\nlines", ""};
    for (const char *t : texts) {
        to_clipboard(t);
        wstring *got = from_clipboard();
        EXPECT_STREQ(wstring_to_utf8(got), t);
        vm_string_unref(got);
    }
    // The loop ended on an empty text, so something else must be there first or the null case
    // would prove nothing.
    to_clipboard("before");
    to_clipboard(nullptr); // a null string is the empty text
    EXPECT_EQ(pw_clipboard_text(), u"");
}

TEST_F(KeyClass, ClipboardHelpersFillTheCallersString)
{
    pw_clipboard_set_text(u"from the editor");
    // At 23 characters this is longer than the 15 that replace it, so a leftover tail would show
    // in the comparison.
    wstring *s = wstring_from_utf8("old text that is longer");
    s = clipboard_get_text(s);
    EXPECT_STREQ(wstring_to_utf8(s), "from the editor");
    pw_clipboard_set_text(u"");
    s = clipboard_get_text(s);
    EXPECT_EQ(wstring_length(s), 0);
    wstring_free(s);

    // The clipboard is empty at this point, and a null argument must still yield a new string,
    // which the caller frees.
    wstring *made = clipboard_get_text(nullptr);
    ASSERT_NE(made, nullptr);
    wstring_free(made);
}

TEST_F(KeyClass, FromClipboardReusesItsStringUntilAScriptHoldsIt)
{
    pw_clipboard_set_text(u"one");
    wstring *first = from_clipboard();
    // With this reference gone the native may write into the same string again, hence the equal
    // pointers below.
    vm_string_unref(first); // let go at once
    pw_clipboard_set_text(u"two");
    wstring *second = from_clipboard();
    EXPECT_EQ(second, first);
    EXPECT_STREQ(wstring_to_utf8(second), "two");

    // Still held: the next call must leave the held text alone.
    pw_clipboard_set_text(u"three");
    wstring *third = from_clipboard();
    EXPECT_NE(third, second);
    EXPECT_STREQ(wstring_to_utf8(second), "two");
    EXPECT_STREQ(wstring_to_utf8(third), "three");
    vm_string_unref(second);
    vm_string_unref(third);
}

} // namespace
