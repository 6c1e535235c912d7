// The regex class: compiling through the property setters, every match of
// a text, the first match from a start index (with its debug line), on
// ASCII, non-ASCII and surrogate-pair text, called on the virtual
// machine's stack.
#include "engine/library/regex_class.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class Regex : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Once per process: registration is not undone between tests.
        static const bool registered =
            (register_object_classes(), register_array_class(), regex_register_classes(), true);
        (void) registered;
    }
    void SetUp() override
    {
        vm_reset();
        r = make();
    }
    void TearDown() override
    {
        object_free(&r->header);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    static regex_object *make()
    {
        object_header *o = object_create(REGEX_TYPE_ID);
        EXPECT_NE(o, nullptr);
        return reinterpret_cast<regex_object *>(o);
    }
    static wstring *text(const char *utf8)
    {
        wstring *s = wstring_from_utf8(utf8);
        s->refcount = 1;
        return s;
    }
    // Writes a property the way compiled code does: the field takes the
    // value, then the setter runs.
    static void set_pattern(regex_object *x, const char *pattern)
    {
        vm_string_unref(x->pattern);
        x->pattern = pattern ? text(pattern) : nullptr;
        find_property(atom_intern_name("pattern"), REGEX_TYPE_ID)->setter(&x->header);
    }
    static void set_nocase(regex_object *x, bool on)
    {
        x->nocase = on;
        find_property(atom_intern_name("nocase"), REGEX_TYPE_ID)->setter(&x->header);
    }
    static void call(const char *name)
    {
        method_descriptor *m = find_method(atom_intern_name(name), REGEX_TYPE_ID);
        ASSERT_NE(m, nullptr) << name;
        m->native();
    }
    static std::vector<std::string> match(regex_object *x, const char *subject)
    {
        vm_push_object(&x->header);
        vm_push_string(text(subject));
        call("match");
        auto *a = reinterpret_cast<array_object *>(vm_pop_object());
        std::vector<std::string> out;
        EXPECT_NE(a, nullptr);
        if (!a) return out;
        EXPECT_EQ(a->element_type, TYPE_STRING);
        int32_t n = array_count(a->table);
        for (int64_t k = 0; k < n; k++) {
            uint64_t *slot = array_get_index(a->table, k);
            EXPECT_NE(slot, nullptr) << k;
            if (slot) out.push_back(wstring_to_utf8(reinterpret_cast<wstring *>(*slot)));
        }
        array_destroy(a);
        return out;
    }
    static std::pair<int32_t, int32_t> instr(regex_object *x, const char *subject, int32_t start)
    {
        vm_push_object(&x->header);
        vm_push_string(text(subject));
        vm_push_int32(start);
        testing::internal::CaptureStderr();
        call("instr");
        std::string line = testing::internal::GetCapturedStderr();
        int32_t end = vm_pop_int32();
        int32_t first = vm_pop_int32();
        EXPECT_EQ(line, "regex instr returns " + std::to_string(first) + " " + std::to_string(end) + "\n");
        return {first, end};
    }

    regex_object *r = nullptr;
};

using list = std::vector<std::string>;

} // namespace

TEST_F(Regex, MatchEverySuccessiveMatch)
{
    struct {
        const char *pattern;
        bool nocase;
        const char *subject;
        list expected;
    } cases[] = {
        {"[0-9]+", false, "a1b22c333", {"1", "22", "333"}},
        {"[0-9]+", false, "abc", {}},
        {"[0-9]+", false, "", {}},
        {"abc", true, "xABCyabcAbC", {"ABC", "abc", "AbC"}},
        {"abc", false, "xABCyabc", {"abc"}},
        {"\xC3\x89t\xC3\xA9",
         true,
         "\xC3\xA9T\xC3\x89 \xC3\x89t\xC3\xA9",
         {"\xC3\xA9T\xC3\x89", "\xC3\x89t\xC3\xA9"}},
        {"\xCE\xA3+", true, "\xCF\x83\xCE\xA3x", {"\xCF\x83\xCE\xA3"}},
        {"[[:alpha:]]+", false, "1\xC3\xA9t\xC3\xA9 2", {"\xC3\xA9t\xC3\xA9"}},
        {"(ab|cd)+", false, "abcdxab", {"abcd", "ab"}},
        // Non-ASCII text: one character per code point.
        {"\xC3\xA9+",
         false,
         "a\xC3\xA9\xC3\xA9"
         "b\xC3\xA9",
         {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
        {"[^a-z]",
         false,
         "a\xE2\x82\xAC"
         "b",
         {"\xE2\x82\xAC"}},
        // Surrogate pairs: U+1F600 is one character, never split.
        {"\xF0\x9F\x98\x80+",
         false,
         "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "b\xF0\x9F\x98\x80",
         {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        {".", false, "a\xF0\x9F\x98\x80", {"a", "\xF0\x9F\x98\x80"}},
        {"b.d",
         false,
         "ab\xF0\x9F\x98\x80"
         "d",
         {"b\xF0\x9F\x98\x80"
          "d"}},
        // Empty matches: one per position, the end of the text included, and then stop.
        {"x*", false, "ab", {"", "", ""}},
        {"x*", false, "", {""}},
        {"[0-9]*", false, "a1", {"", "1", ""}},
        {"x*", false, "\xF0\x9F\x98\x80", {"", ""}},
        // Only the start of the text is a beginning.
        {"^a", false, "aaa", {"a"}},
        {"a$", false, "aaa", {"a"}},
        // A pattern that does not compile matches nothing.
        {"(", false, "(((", {}},
        {"[z-a]", false, "abc", {}},
    };
    for (const auto &c : cases) {
        set_nocase(r, c.nocase);
        set_pattern(r, c.pattern);
        EXPECT_EQ(match(r, c.subject), c.expected) << c.pattern << " on " << c.subject;
    }
}

TEST_F(Regex, NothingCompiledMatchesNothing)
{
    EXPECT_EQ(match(r, "abc"), list{});
    EXPECT_EQ(instr(r, "abc", 0), std::make_pair(-1, -1));
    set_pattern(r, "b");
    set_pattern(r, nullptr);
    EXPECT_EQ(match(r, "abc"), list{});
    // A null text reads as empty.
    set_pattern(r, "x*");
    vm_push_object(&r->header);
    vm_push_string(nullptr);
    call("match");
    auto *a = reinterpret_cast<array_object *>(vm_pop_object());
    EXPECT_EQ(array_count(a->table), 1);
    array_destroy(a);
}

TEST_F(Regex, NocaseRecompilesAtOnce)
{
    set_pattern(r, "abc");
    EXPECT_EQ(match(r, "ABC"), list{});
    set_nocase(r, true);
    EXPECT_EQ(match(r, "ABC"), list{"ABC"});
    EXPECT_EQ(instr(r, "xxAbC", 0), std::make_pair(2, 5));
    set_nocase(r, false);
    EXPECT_EQ(match(r, "ABC"), list{});
}

TEST_F(Regex, InstrFindsTheFirstMatchFromStart)
{
    struct {
        const char *pattern;
        const char *subject;
        int32_t start, first, end;
    } cases[] = {
        {"[0-9]+", "a1b22", 3, 3, 5},
        {"[0-9]+", "a1b22", 0, 1, 2},
        {"[0-9]+", "a1b22", 4, 4, 5},
        {"[0-9]+", "a1b22", 5, -1, -1},
        {"x*", "a1b22", 5, 5, 5}, // the end of the text is inside it
        // A start outside the text answers nothing.
        {"[0-9]+", "a1b22", 6, -1, -1},
        {"[0-9]+", "a1b22", -1, -1, -1},
        {"[0-9]+", "a1b22", INT32_MIN, -1, -1},
        {"[0-9]+", "a1b22", INT32_MAX, -1, -1},
        {"q", "a1b22", 0, -1, -1},
        // UTF-16 indexes around non-ASCII text and surrogate pairs.
        {"b",
         "\xC3\xA9\xC3\xA9"
         "b",
         0, 2, 3},
        {"\xF0\x9F\x98\x80",
         "a\xF0\x9F\x98\x80"
         "b\xF0\x9F\x98\x80",
         0, 1, 3},
        {"\xF0\x9F\x98\x80",
         "a\xF0\x9F\x98\x80"
         "b\xF0\x9F\x98\x80",
         2, 4, 6}, // from inside a pair
        {"b",
         "a\xF0\x9F\x98\x80"
         "b",
         2, 3, 4},
        // From a start past 0, ^ no longer matches.
        {"^a", "aaa", 1, -1, -1},
        {"^a", "aaa", 0, 0, 1},
    };
    for (const auto &c : cases) {
        set_pattern(r, c.pattern);
        EXPECT_EQ(instr(r, c.subject, c.start), std::make_pair(c.first, c.end))
            << c.pattern << " on " << c.subject << " from " << c.start;
    }
}

TEST_F(Regex, CopiesCompileTheirOwnExpression)
{
    set_pattern(r, "[0-9]+");
    auto *copy = reinterpret_cast<regex_object *>(object_clone_tree(&r->header, false));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(match(copy, "a1b22"), (list{"1", "22"}));
    // The source goes away first: the copy keeps working on its own record.
    object_free(&r->header);
    EXPECT_EQ(match(copy, "x333"), list{"333"});
    r = copy; // freed by the fixture
}

TEST_F(Regex, DirectInterface)
{
    set_pattern(r, "[a-z]+");
    std::vector<std::pair<int32_t, int32_t>> found;
    wstring *subject = text("AB cd EFG hij");
    int32_t n = regex_match_all(
        r, subject,
        [](int32_t start, int32_t length, void *user) {
            static_cast<std::vector<std::pair<int32_t, int32_t>> *>(user)->push_back({start, length});
        },
        &found);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(found, (std::vector<std::pair<int32_t, int32_t>>{{3, 2}, {10, 3}}));
    int32_t first, end;
    EXPECT_TRUE(regex_find(r, subject, 5, &first, &end));
    EXPECT_EQ(first, 10);
    EXPECT_EQ(end, 13);
    vm_string_unref(subject);
    // Releasing twice is harmless.
    regex_release(r);
    regex_release(r);
    EXPECT_EQ(r->expression, nullptr);
}
