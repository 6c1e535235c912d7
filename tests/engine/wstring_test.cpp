/*
 * Runs the wide string functions and the UTF-8/UTF-16 converters through tables of inputs and
 * exact expected results. A typical test builds a string from a row, hands it to the function,
 * then compares the units and often checks the terminator bytes. Strings sit in owning pointers,
 * so a function that makes a new string gets an owner of its own, while one that changes its
 * argument must return that same pointer. Lengths and capacities read from the record are in
 * bytes, but wstring_length counts units. The environment tests set process-wide variables before
 * they expand anything.
 */
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using wptr = wstring_ptr;

// A null text in a table stands for a null wstring.
wptr make(const char16_t *text)
{
    // Only a pointer goes in, so the text ends at its first zero unit. Tests that need a zero
    // inside a string append unit by unit or go through buffer_from_bytes instead.
    return wptr(text ? wstring_from_wide(text) : nullptr);
}

// Copies by length rather than up to a zero, so embedded zeros and anything after them take part
// in the comparison.
std::u16string text_of(const wstring *s)
{
    return std::u16string(wstring_chars(s), size_t(wstring_length(s)));
}

bool terminated(const wstring *s)
{
    // The length is in bytes and leaves out the two-byte terminator. For one euro sign it is 2, so
    // the capacity must be at least 4 and bytes 2 and 3 must be zero. The capacity test comes
    // before the reads, so a string without room for the terminator fails here instead of being
    // read past its end. The string must not be null.
    return s->length % 2 == 0 && s->capacity >= s->length + 2 && s->data[s->length] == 0 &&
           s->data[s->length + 1] == 0;
}

// A text (null for a null wstring) and what an operation makes of it.
struct text_case {
    const char16_t *text;
    std::u16string expected;
};

} // namespace

// ---- conversions ----

TEST(wstring_convert, utf8_to_utf16)
{
    // The expected number of U+FFFD follows one rule: a cut-off but so far valid sequence gives a
    // single one, and a byte that can neither start nor continue a valid sequence gives one of its
    // own. So E2 82 at the end gives one, while E0 80 AF gives three, because 80 may not follow E0
    // and then 80 and AF are both stray.
    struct row {
        const char *name;
        // A std::string rather than a pointer, so that the row with an embedded zero keeps all
        // three of its bytes.
        std::string in;
        std::u16string out;
    } rows[] = {
        {"empty", "", u""},
        {"ascii", "Az", u"Az"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes, one unit", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes, a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"highest value", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"embedded zero kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"stray continuation", "a\x80z", u"a\uFFFDz"},
        {"bad lead FF", "\xFF", u"\uFFFD"},
        {"bad lead F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four bytes", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "a\xE2\x82", u"a\uFFFD"},
        {"truncated four bytes at the end", "\xF0\x9F\x98", u"\uFFFD"},
        {"lone lead at the end", "\xC3", u"\uFFFD"},
        {"truncated before ascii", "\xE2\x82z", u"\uFFFDz"},
        {"truncated before a lead", "\xC3\xE2\x82\xAC", u"\uFFFD\u20AC"},
    };
    for (const row &r : rows) {
        // The input sits in a block of exactly its size, so any read past it shows.
        std::vector<char> exact(r.in.begin(), r.in.end());
        // For the empty row the vector's data pointer may be null, so the counted forms have to
        // cope with a null pointer and size 0.
        wptr s(wstring_from_utf8_n(exact.data(), exact.size()));
        EXPECT_EQ(text_of(s.get()), r.out) << r.name;
        EXPECT_TRUE(terminated(s.get())) << r.name;
        EXPECT_EQ(to_utf16(std::string_view(exact.data(), exact.size())), r.out) << r.name;
        // The zero-terminated forms would stop after "a" in the embedded-zero row and could not
        // match its three expected units, so that row is tried with the counted forms only.
        if (r.in.find('\0') == std::string::npos) {
            wptr z(wstring_from_utf8(r.in.c_str()));
            EXPECT_EQ(text_of(z.get()), r.out) << r.name;
            EXPECT_EQ(to_utf16(r.in.c_str()), r.out) << r.name;
        }
    }
}

// Long ASCII runs are widened in blocks: a character of two, three or four
// bytes, a stray byte or a cut-off sequence at any place before, inside or
// after a block, with ASCII up to the end or not, comes out as it does alone.
TEST(wstring_convert, utf8_to_utf16_around_ascii_blocks)
{
    // Each piece is given with what it converts to when it stands alone. The last one, E2 82,
    // lacks its third byte, and the ASCII letter or the end that follows must not be swallowed
    // with it.
    const struct {
        std::string bytes;
        std::u16string units;
    } pieces[] = {
        {"\xC3\xA9", u"\u00E9"}, {"\xE2\x82\xAC", u"\u20AC"}, {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\x80", u"\uFFFD"},     {"\xE2\x82", u"\uFFFD"},
    };
    for (const auto &piece : pieces)
        for (size_t before = 0; before < 40; before++)
            for (size_t after : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(33)}) {
                std::string in;
                std::u16string out;
                // The letters repeat every 26 places, which is no multiple of 16, so a 16-byte
                // block that is copied twice, skipped or put at the wrong offset changes the text.
                // Lengths 0 to 39 put the piece at every offset within such a block. The comma
                // keeps both appends in the loop's one statement.
                for (size_t k = 0; k < before; k++) in += char('A' + k % 26), out += char16_t('A' + k % 26);
                in += piece.bytes;
                out += piece.units;
                // Lower case here and upper case before the piece, so a mismatch shows which side
                // of it went wrong. The lengths 15, 16 and 17 end just short of, at and just past
                // 16 bytes, and 33 goes one past 32.
                for (size_t k = 0; k < after; k++) in += char('a' + k % 26), out += char16_t('a' + k % 26);
                std::vector<char> exact(in.begin(), in.end());
                // The message starts with the piece's unit count, which is 2 for the surrogate
                // pair and 1 for the others.
                EXPECT_EQ(to_utf16(std::string_view(exact.data(), exact.size())), out)
                    << piece.units.size() << " after " << before << " then " << after;
            }
}

TEST(wstring_convert, units_keep_every_unit)
{
    // The counted constructors keep the zeros: the two-zero row has length 2, not 0. The last row
    // is a lone high surrogate, which must come back unchanged and not as U+FFFD, since no
    // conversion takes place.
    const std::u16string rows[] = {
        u"", u"Az", std::u16string(u"a\0b", 3), std::u16string(u"\0\0", 2), u"\U0001F600", u"\xD800"};
    for (const std::u16string &in : rows) {
        wptr s(wstring_new());
        // Appending one unit at a time is a way in that neither stops at a zero nor looks at
        // surrogates, so the string holds exactly the units of the row.
        for (char16_t c : in) wstring_append_char(s.get(), c);
        EXPECT_EQ(wstring_units(s.get()), in) << to_utf8(in);
    }
    EXPECT_EQ(wstring_units(nullptr), u"");
}

TEST(wstring_convert, code_points_of_units)
{
    // Reading one character at a time: a pair is one code point, a lone or
    // misordered surrogate and a high one cut off at the end stand alone.
    const struct {
        std::u16string units;
        // Index of the unit to read from, counted in units. The row with "x" in front reads at 1,
        // where the high surrogate is the last unit and has no partner to read.
        size_t at;
        uint32_t code;
        // How many units the character took, which is how far a caller steps to reach the next
        // one: 2 for a proper pair, otherwise 1.
        int32_t count;
    } rows[] = {
        {u"a", 0, 'a', 1},          {u"\U0001F600", 0, 0x1F600, 2},  {u"\U0010FFFF", 0, 0x10FFFF, 2},
        {u"x\xD83D", 1, 0xD83D, 1}, {u"\xDE00\xD83D", 0, 0xDE00, 1}, {u"\xD83Dz", 0, 0xD83D, 1},
    };
    for (const auto &r : rows) {
        int32_t count = 0;
        EXPECT_EQ(utf16_code_at(r.units.data(), r.units.size(), r.at, &count), r.code) << r.at;
        EXPECT_EQ(count, r.count);
        // A lone surrogate is only checked on the way in. Writing back is tried for real
        // characters, where it must give the same units again.
        if (r.code >= 0xD800 && r.code <= 0xDFFF) continue;
        char16_t out[2];
        // The pair fills both units of out and leaves no room for a terminator, so the text is
        // built from the returned count. For 0x1F600, subtracting 0x10000 leaves 0xF600; its upper
        // ten bits are 0x3D and its lower ten 0x200, which gives D83D and DE00.
        const int32_t n = utf16_put_code(r.code, out);
        EXPECT_EQ(std::u16string(out, size_t(n)), r.units.substr(r.at, size_t(r.count)));
    }
}

TEST(wstring_convert, utf16_to_utf8)
{
    // EF BF BD is U+FFFD in UTF-8, and each unpaired surrogate turns into one. In the "high then
    // ascii" row the literals are split because a hex escape takes in every hex digit after it, so
    // an A written directly behind would become part of the number.
    struct row {
        const char *name;
        std::u16string in;
        std::string out;
    } rows[] = {
        {"empty", u"", ""},
        {"ascii", u"Az", "Az"},
        {"two bytes", u"\u00E9", "\xC3\xA9"},
        {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"highest value", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate", u"a\xD800", "a\xEF\xBF\xBD"},
        {"lone low surrogate", u"\xDC00z", "\xEF\xBF\xBDz"},
        {"high then ascii",
         u"\xD83D"
         u"A",
         "\xEF\xBF\xBD"
         "A"},
        {"pair reversed", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const row &r : rows) {
        wptr s(wstring_new());
        for (char16_t c : r.in) wstring_append_char(s.get(), c);
        // The result is copied into a std::string at once, because it points into a buffer that
        // the next call on this thread writes over.
        EXPECT_EQ(std::string(wstring_to_utf8(s.get())), r.out) << r.name;
        // With no sink and size 0 the call only measures. The size it gives leaves out a
        // terminator, so a caller must add one byte when it allocates.
        EXPECT_EQ(utf16_to_utf8(r.in.data(), r.in.size(), nullptr, 0), r.out.size()) << r.name;
        EXPECT_EQ(to_utf8(r.in), r.out) << r.name;
        EXPECT_EQ(to_utf8(s.get()), r.out) << r.name;
    }
    EXPECT_STREQ(wstring_to_utf8(nullptr), "");

    // A short sink gets whole characters only, and the answer is still the full size.
    const std::u16string text = u"a\u00E9\u20AC";
    char out[8];
    // The fill makes untouched bytes visible, so the checks below can tell what was written and
    // what was not.
    memset(out, 'x', sizeof out);
    // The three characters take 1, 2 and 3 bytes, 6 in all. After the first two, one of the 4
    // bytes is left, which is too little for the euro sign, so it is dropped whole. That last byte
    // keeps its 'x': a cut result gets no terminator here and must not be read as a C string.
    EXPECT_EQ(utf16_to_utf8(text.data(), text.size(), out, 4), 6u);
    EXPECT_EQ(std::string(out, 4), "a\xC3\xA9x");
    // Seven bytes hold the 6 of the text and a zero. The comparison below reads up to that zero,
    // which the call has to write because the fill put an 'x' there.
    EXPECT_EQ(utf16_to_utf8(text.data(), text.size(), out, 7), 6u);
    EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC");
}

// How much of a text each form converts: a view and a string whole, a
// zero-terminated text up to its zero, null as "".
TEST(wstring_convert, whole_text_forms)
{
    const std::u16string with_zero(u"a\0\u00E9", 3);
    wptr s(wstring_new());
    for (char16_t c : with_zero) wstring_append_char(s.get(), c);
    // Three units become four bytes, 61 00 C3 A9, with the zero kept as an ordinary character.
    EXPECT_EQ(to_utf8(s.get()), std::string("a\0\xC3\xA9", 4));
    EXPECT_EQ(to_utf8(std::u16string_view(with_zero)), std::string("a\0\xC3\xA9", 4));
    EXPECT_EQ(to_utf8(with_zero.c_str()), "a");
    // The casts pick the overload. A bare nullptr fits both pointer forms equally well and would
    // not compile.
    EXPECT_EQ(to_utf8(static_cast<const char16_t *>(nullptr)), "");
    EXPECT_EQ(to_utf8(static_cast<const wstring *>(nullptr)), "");
    EXPECT_EQ(to_utf16(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
    EXPECT_EQ(to_utf16("a\0b"), u"a");
    EXPECT_EQ(to_utf16(static_cast<const char *>(nullptr)), u"");
}

TEST(wstring_convert, utf8_result_buffer_per_thread)
{
    wptr first = make(u"first");
    wptr second = make(u"second \u00E9");
    const char *a = wstring_to_utf8(first.get());
    const char *b = wstring_to_utf8(second.get());
    // Equal pointers mean that the second call reused the first one's storage, so a now reads as
    // the second text too. Code that needs two results at once must copy the first.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "second \xC3\xA9");

    const char *other_result = nullptr;
    std::string other_text;
    std::thread worker([&] {
        wptr s = make(u"worker");
        other_result = wstring_to_utf8(s.get());
        // Copied while the thread still runs, since its buffer need not outlive it. After the join
        // only the address in other_result is compared, and it is never read through.
        other_text = other_result;
    });
    worker.join();
    EXPECT_NE(other_result, b);
    EXPECT_EQ(other_text, "worker");
    EXPECT_STREQ(b, "second \xC3\xA9"); // this thread's result is untouched
}

// ---- making and changing ----

TEST(wstring_build, making_and_changing)
{
    wptr s(wstring_from_utf8(""));
    EXPECT_EQ(s->length, 0);
    EXPECT_TRUE(terminated(s.get()));
    // An empty string starts with room for 64 bytes, the figure from which the later capacity
    // checks count their doublings.
    EXPECT_EQ(s->capacity, 64);
    wptr euro(wstring_from_utf8("\xE2\x82\xAC"));
    EXPECT_EQ(euro->length, 2);

    struct row {
        const char *name;
        // A plain function pointer is enough because none of these lambdas captures anything. The
        // table of growing texts further down does capture, and so uses std::function.
        wstring *(*op)(wstring *);
        // What "abc" becomes. Positions for insert_char are clamped, so 9 acts as 3 and -3 as 0.
        // The count of append_wide_n is only an upper limit: 10 stops at the end of "de", and -1
        // adds nothing. In the "own text" and "itself" rows the source lies inside the string
        // being changed, so it must not be overwritten or released before it is read.
        std::u16string expected;
    } rows[] = {
        {"set_utf8", [](wstring *t) { return wstring_set_utf8(t, "x\xC3\xA9"); }, u"x\u00E9"},
        {"set_utf8 null", [](wstring *t) { return wstring_set_utf8(t, nullptr); }, u""},
        {"set_wide", [](wstring *t) { return wstring_set_wide(t, u"wide"); }, u"wide"},
        {"set_wide own text", [](wstring *t) { return wstring_set_wide(t, wstring_chars(t) + 1); }, u"bc"},
        {"assign null", [](wstring *t) { return wstring_assign(t, nullptr); }, u""},
        {"append_utf8", [](wstring *t) { return wstring_append_utf8(t, "\xF0\x9F\x98\x80"); },
         u"abc\U0001F600"},
        {"append_wide", [](wstring *t) { return wstring_append_wide(t, u"de"); }, u"abcde"},
        {"append_wide_n short", [](wstring *t) { return wstring_append_wide_n(t, u"defg", 2); }, u"abcde"},
        {"append_wide_n long", [](wstring *t) { return wstring_append_wide_n(t, u"de", 10); }, u"abcde"},
        {"append_wide_n negative", [](wstring *t) { return wstring_append_wide_n(t, u"de", -1); }, u"abc"},
        {"append_char", [](wstring *t) { return wstring_append_char(t, u'\u00E9'); }, u"abc\u00E9"},
        {"append null", [](wstring *t) { return wstring_append(t, nullptr); }, u"abc"},
        {"append itself", [](wstring *t) { return wstring_append(t, t); }, u"abcabc"},
        {"insert_char front", [](wstring *t) { return wstring_insert_char(t, 0, u'z'); }, u"zabc"},
        {"insert_char middle", [](wstring *t) { return wstring_insert_char(t, 2, u'z'); }, u"abzc"},
        {"insert_char past the end", [](wstring *t) { return wstring_insert_char(t, 9, u'z'); }, u"abcz"},
        {"insert_char negative", [](wstring *t) { return wstring_insert_char(t, -3, u'z'); }, u"zabc"},
        {"clear", [](wstring *t) { return wstring_clear(t); }, u""},
    };
    for (const row &r : rows) {
        wptr t = make(u"abc");
        // Getting the same pointer back lets calls be chained and means that the owner still holds
        // the right address, even when the units were moved or rewritten.
        EXPECT_EQ(r.op(t.get()), t.get()) << r.name;
        EXPECT_EQ(text_of(t.get()), r.expected) << r.name;
        EXPECT_TRUE(terminated(t.get())) << r.name;
    }

    wptr copy(wstring_copy(euro.get()));
    EXPECT_EQ(text_of(copy.get()), u"\u20AC");
    wptr from_null(wstring_copy(nullptr));
    EXPECT_TRUE(wstring_is_empty(from_null.get()));
    // Null reads as an empty string: length 0 and a readable zero unit, so readers of a string
    // need no null test of their own.
    EXPECT_TRUE(wstring_is_empty(nullptr));
    EXPECT_EQ(wstring_length(nullptr), 0);
    EXPECT_EQ(wstring_chars(nullptr)[0], 0);
    wstring_free(nullptr);
}

TEST(wstring_build, made_texts_grow_by_every_path)
{
    // Texts made at a known size hold their units right behind the record;
    // each way of changing one keeps the text whole when it outgrows that
    // room (the units move to a block of their own) or not.
    const std::u16string tail(60, u'z');
    const std::string tail8(60, 'z');
    // Shared by all rows as a source, so append and assign must leave it unchanged.
    wptr other(wstring_from_wide(tail.c_str()));
    struct row {
        const char *what;
        std::function<wstring *(wstring *)> change;
        std::u16string expected;
    } rows[] = {
        {"append_utf8", [&](wstring *s) { return wstring_append_utf8(s, tail8.c_str()); }, u"text" + tail},
        {"append_wide", [&](wstring *s) { return wstring_append_wide(s, tail.c_str()); }, u"text" + tail},
        {"append_wide_n", [&](wstring *s) { return wstring_append_wide_n(s, tail.c_str(), 30); },
         u"text" + tail.substr(0, 30)},
        {"append", [&](wstring *s) { return wstring_append(s, other.get()); }, u"text" + tail},
        {"append itself",
         [](wstring *s) {
             // Five doublings take 4 units to 128, or 256 bytes. In each round the source and the
             // target are the same string, and its units may move while they are being copied.
             for (int i = 0; i < 5; i++) wstring_append(s, s);
             return s;
         },
         [] {
             std::u16string v = u"text";
             for (int i = 0; i < 5; i++) v += v;
             return v;
         }()},
        {"append_char",
         [](wstring *s) {
             // Ends at 44 units, 88 bytes before the terminator, reached one unit at a time, so
             // the room runs out in the middle of the loop and not on the first call.
             for (int i = 0; i < 40; i++) wstring_append_char(s, u'é');
             return s;
         },
         u"text" + std::u16string(40, u'é')},
        {"insert_char",
         [](wstring *s) {
             // Position 1 stays fixed, so each call pushes "ext" and the earlier dashes one unit
             // along, across the move to a larger block as well.
             for (int i = 0; i < 40; i++) wstring_insert_char(s, 1, u'-');
             return s;
         },
         u"t" + std::u16string(40, u'-') + u"ext"},
        {"set_utf8", [&](wstring *s) { return wstring_set_utf8(s, tail8.c_str()); }, tail},
        {"set_wide", [&](wstring *s) { return wstring_set_wide(s, tail.c_str()); }, tail},
        {"assign", [&](wstring *s) { return wstring_assign(s, other.get()); }, tail},
        {"clear", [](wstring *s) { return wstring_clear(s); }, u""},
        {"upper", [](wstring *s) { return wstring_upper_in_place(s); }, u"TEXT"},
    };
    // All five makers give "text", so one table of changes serves them all. In the last two the
    // sources are temporaries freed at the end of the return statement, so the result must hold
    // units of its own. The mid case takes 4 units from index 2 of "a text!".
    const std::function<wstring *()> makers[] = {
        [] { return wstring_from_utf8("text"); },
        [] { return wstring_from_wide(u"text"); },
        [] { return wstring_from_ascii_n("text", 4); },
        [] { return wstring_mid(make(u"a text!").get(), 2, 4); },
        [] { return wstring_joined(make(u"te").get(), make(u"xt").get()); },
    };
    for (const auto &made : makers) {
        for (const row &r : rows) {
            // A new string for each row, because a change may move the units out for good and the
            // next row has to start with them behind the record.
            wptr s(made());
            ASSERT_EQ(text_of(s.get()), u"text");
            // One past the record is the first byte after it, so this shows that the units share
            // its block. It has to be checked before the change, which may move them.
            EXPECT_EQ(s->data, reinterpret_cast<uint8_t *>(s.get() + 1)) << r.what;
            EXPECT_EQ(r.change(s.get()), s.get()) << r.what;
            EXPECT_EQ(text_of(s.get()), r.expected) << r.what;
            EXPECT_TRUE(terminated(s.get())) << r.what;
            // A second growth starts from whatever state the change left: units already in their
            // own block, or still behind the record as they may be after clear and upper.
            wstring_append(s.get(), other.get());
            EXPECT_EQ(text_of(s.get()), r.expected + tail) << r.what;
            EXPECT_TRUE(terminated(s.get())) << r.what;
        }
    }
}

TEST(wstring_build, many_appends_keep_the_text)
{
    wptr s(wstring_new());
    std::u16string expected;
    for (int i = 0; i < 5000; i++) {
        char16_t c = char16_t('a' + i % 26);
        wstring_append_char(s.get(), c);
        expected += c;
    }
    EXPECT_EQ(text_of(s.get()), expected);
    // The seventh doubling gives 8192, which is too small for 10,002 bytes, and the eighth gives
    // 16384.
    EXPECT_EQ(s->capacity, 16384); // 10,002 bytes by doubling from 64
}

TEST(wstring_build, joined_texts_are_made_at_their_final_size)
{
    const std::u16string long_text(40, u'x'); // 80 bytes: past the first 64
    struct row {
        const char16_t *a, *b;
        std::u16string expected;
        // In bytes, terminator included. 19 units need 38 + 2 = 40 and fit the line room, while 20
        // units need 42 and go to 64. Then 42 units need 86 and get 128, and 80 units need 162 and
        // get 256.
        int32_t capacity;
    } rows[] = {
        {u"ab", u"cd", u"abcd", BUFFER_LINE_ROOM},
        {nullptr, u"cd", u"cd", BUFFER_LINE_ROOM},
        {u"ab", nullptr, u"ab", BUFFER_LINE_ROOM},
        {nullptr, nullptr, u"", BUFFER_LINE_ROOM},
        {u"", u"", u"", BUFFER_LINE_ROOM},
        {u"😀", u"é", u"😀é", BUFFER_LINE_ROOM},
        {u"abcdefghi", u"jklmnopqrs", u"abcdefghijklmnopqrs", BUFFER_LINE_ROOM}, // 19 units: a line's room
        {u"abcdefghij", u"klmnopqrst", u"abcdefghijklmnopqrst", 64},
        {long_text.c_str(), u"yz", long_text + u"yz", 128},
        {long_text.c_str(), long_text.c_str(), long_text + long_text, 256},
    };
    for (const row &r : rows) {
        wptr a = make(r.a), b = make(r.b);
        wptr joined(wstring_joined(a.get(), b.get()));
        // Only for the failure message, with a null part spelled out so that it differs from an
        // empty one.
        std::u16string where =
            std::u16string(u"[") + (r.a ? r.a : u"null") + u"] [" + (r.b ? r.b : u"null") + u"]";
        EXPECT_EQ(text_of(joined.get()), r.expected) << to_utf8(where);
        EXPECT_TRUE(terminated(joined.get())) << to_utf8(where);
        // The capacity appending both to an empty string would reach, or
        // the smallest room right behind the record that holds them.
        EXPECT_EQ(joined->capacity, r.capacity) << to_utf8(where);
        // Both sides are truth values: units right behind the record up to 64 bytes, and in a
        // block of their own above that.
        EXPECT_EQ(joined->data == reinterpret_cast<uint8_t *>(joined.get() + 1), r.capacity <= 64)
            << to_utf8(where);
        // The count is 0 although an owning pointer already holds the string, so that owner is not
        // counted.
        EXPECT_EQ(joined->refcount, 0);
        // Even when the other part is null or empty, the result is a new string. Handing back one
        // of the parts would give it two owners, and it would be freed twice.
        EXPECT_NE(joined.get(), a.get());
        EXPECT_NE(joined.get(), b.get());
    }
    // The parts are left as they were, and the join is a string of its own.
    wptr a = make(u"left"), b = make(u"right");
    wptr joined(wstring_joined(a.get(), b.get()));
    wstring_append_char(joined.get(), u'!');
    EXPECT_EQ(text_of(a.get()), u"left");
    EXPECT_EQ(text_of(b.get()), u"right");
    EXPECT_EQ(text_of(joined.get()), u"leftright!");
}

TEST(wstring_build, integer_texts_match_the_printf_forms)
{
    // Values where the number of digits or the integer width changes. INT64_MIN is the special
    // one: its positive counterpart does not fit in int64_t, so negating it as a signed value
    // would overflow.
    const int64_t signed_values[] = {0,
                                     1,
                                     -1,
                                     9,
                                     10,
                                     -10,
                                     99,
                                     100,
                                     -101,
                                     127,
                                     -128,
                                     255,
                                     32767,
                                     -32768,
                                     65535,
                                     999999999,
                                     1000000000,
                                     INT32_MAX,
                                     INT32_MIN,
                                     int64_t(INT32_MAX) + 1,
                                     int64_t(INT32_MIN) - 1,
                                     UINT32_MAX,
                                     999999999999999999,
                                     1000000000000000000,
                                     -1000000000000000000,
                                     INT64_MAX,
                                     INT64_MIN,
                                     INT64_MIN + 1,
                                     INT64_MAX - 1};
    for (int64_t v : signed_values) {
        // The longest text is INT64_MIN with 19 digits and a sign, 21 bytes with the zero, so 32
        // is enough. The largest unsigned value has 20 digits and needs the same.
        char expected[32];
        snprintf(expected, sizeof expected, "%lld", static_cast<long long>(v));
        wptr text(wstring_from_int64(v));
        EXPECT_EQ(to_utf8(text.get()), expected) << expected;
        EXPECT_TRUE(terminated(text.get())) << expected;
    }
    // Values above INT64_MAX would come out negative if they passed through a signed type.
    // 10000000000000000000 is the smallest with 20 digits, and the value one below it has 19.
    const uint64_t unsigned_values[] = {0,
                                        1,
                                        9,
                                        10,
                                        4294967295u,
                                        4294967296u,
                                        UINT64_MAX,
                                        UINT64_MAX - 1,
                                        10000000000000000000u,
                                        9999999999999999999u,
                                        uint64_t(INT64_MAX) + 1};
    for (uint64_t v : unsigned_values) {
        char expected[32];
        snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
        wptr text(wstring_from_uint64(v));
        EXPECT_EQ(to_utf8(text.get()), expected) << expected;
        EXPECT_TRUE(terminated(text.get())) << expected;
    }
    // Every power of ten and its neighbours, both signs.
    for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, -p, -p - 1, 1 - p}) {
            // The loop's bound lets p reach 10^17, so the last multiplication gives 10^18 and
            // cannot overflow. 10^18 itself, its negative and 10^18 - 1 stand in the signed table
            // above.
            char expected[32];
            snprintf(expected, sizeof expected, "%lld", static_cast<long long>(v));
            wptr text(wstring_from_int64(v));
            ASSERT_EQ(to_utf8(text.get()), expected);
        }
}

// ---- reading ----

TEST(wstring_read, substrings)
{
    enum op { left, right, from_index, mid };
    struct row {
        op what;
        const char16_t *text;
        // For left and right, i is a count; for from_index and mid it is the start. Only mid reads
        // n, and the other rows hold 0 there.
        int32_t i, n;
        // Too large a count is cut to what is there, so mid from 3 for 5 in "abcde" gives "de". A
        // negative start or count gives an empty text and is not moved up to 0, unlike the
        // position of insert_char.
        std::u16string expected;
    } rows[] = {
        {mid, u"abcde", 3, 5, u"de"},       {mid, u"abcde", 1, 2, u"bc"},
        {mid, u"abcde", 5, 1, u""},         {mid, u"abcde", 1, 0, u""},
        {mid, u"abcde", 1, -2, u""},        {mid, u"abcde", -1, 2, u""},
        {mid, nullptr, 0, 2, u""},          {left, u"abc", 2, 0, u"ab"},
        {left, u"abc", 3, 0, u"abc"},       {left, u"abc", 5, 0, u"abc"},
        {left, u"abc", 0, 0, u""},          {left, u"abc", -1, 0, u""},
        {left, nullptr, 2, 0, u""},         {right, u"abc", 2, 0, u"bc"},
        {right, u"abc", 5, 0, u"abc"},      {right, u"abc", 0, 0, u""},
        {right, u"abc", -1, 0, u""},        {right, nullptr, 2, 0, u""},
        {from_index, u"abc", 0, 0, u"abc"}, {from_index, u"abc", 1, 0, u"bc"},
        {from_index, u"abc", 3, 0, u""},    {from_index, u"abc", 7, 0, u""},
        {from_index, u"abc", -1, 0, u""},   {from_index, nullptr, 0, 0, u""},
    };
    for (const row &r : rows) {
        wptr s = make(r.text);
        wptr got(r.what == left         ? wstring_left(s.get(), r.i)
                 : r.what == right      ? wstring_right(s.get(), r.i)
                 : r.what == from_index ? wstring_from_index(s.get(), r.i)
                                        : wstring_mid(s.get(), r.i, r.n));
        // Even a null source or an out-of-range request gives a real, empty string. The assertion
        // stops the test here, because the terminator check reads through the pointer.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(text_of(got.get()), r.expected) << int(r.what) << " " << r.i << " " << r.n;
        EXPECT_TRUE(terminated(got.get()));
    }
}

TEST(wstring_read, trim)
{
    const text_case rows[] = {
        {u"  ab c \t\n", u"ab c"},
        {u"\v\fx\r", u"x"},
        {u"x", u"x"},
        {u"    ", u""},
        {u"", u""},
        {u"\u00A0x\u3000", u"\u00A0x\u3000"}, // outside ASCII only what the "C" locale says
    };
    for (const text_case &r : rows) {
        wptr s = make(r.text);
        // The trimmed text has its own owner next to that of s, so it must be a separate string
        // and the source stays as it was.
        wptr t(wstring_trim(s.get()));
        EXPECT_EQ(text_of(t.get()), r.expected);
        EXPECT_TRUE(terminated(t.get()));
    }
    // Null stays null here, whereas the substring functions turn it into an empty string.
    EXPECT_EQ(wstring_trim(nullptr), nullptr);
}

TEST(wstring_read, equals_and_compare)
{
    struct row {
        const char16_t *a, *b;
        bool equal;
        // Only the sign is compared in this table, so the rows do not depend on the size of the
        // difference. Null and empty count as the same text, and a text that is the beginning of
        // another sorts before it.
        int sign;
    } rows[] = {
        {nullptr, nullptr, true, 0},       {nullptr, u"", true, 0},   {u"", nullptr, true, 0},
        {nullptr, u"a", false, -1},        {u"a", nullptr, false, 1}, {u"a", u"b", false, -1},
        {u"ab", u"a", false, 1},           {u"a", u"ab", false, -1},  {u"abc", u"abc", true, 0},
        {u"\uFFFF", u"a", false, 1},       // units compare unsigned
        {u"\xD800", u"\uE000", false, -1}, // code-unit order, not code-point order
        {u"B", u"a", false, -1},           // no case folding
    };
    for (const row &r : rows) {
        wptr a = make(r.a), b = make(r.b);
        EXPECT_EQ(wstring_equals(a.get(), b.get()), r.equal);
        int c = wstring_compare(a.get(), b.get());
        // Reduces any result to -1, 0 or 1.
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << (r.a ? "a" : "null") << " vs " << (r.b ? "b" : "null");
    }
    // Texts of every short length and past it (the words up to 32 units and
    // the library compare after them): equal to a copy, and unequal
    // when any one unit differs (in its low or its high byte).
    for (size_t n = 0; n <= 40; n++) {
        std::u16string text;
        for (size_t i = 0; i < n; i++) text += char16_t(u'a' + i);
        wptr a = make(text.c_str()), same = make(text.c_str());
        EXPECT_TRUE(wstring_equals(a.get(), same.get())) << n;
        for (size_t i = 0; i < n; i++)
            for (char16_t flip : {char16_t(0x0001), char16_t(0x0100)}) {
                std::u16string other = text;
                // Flips one bit in the low or the high byte. The units start at 0x61, so neither
                // flip can produce a zero, which would make the string built from this text
                // shorter than intended.
                other[i] = char16_t(other[i] ^ flip);
                wptr b = make(other.c_str());
                EXPECT_FALSE(wstring_equals(a.get(), b.get())) << n << " at " << i;
            }
    }
}

// Ordered compares of texts drawn from a few units (zero among them, and
// units with the high bit) answer as one unit at a time over the
// terminated texts does, at every length around the compare's words (4 units and more).
TEST(wstring_read, compare_is_unit_by_unit)
{
    // A zero ends an ordered compare early, while 0x7FFF, 0x8000 and 0xFFFF would sort wrongly if
    // units were taken as signed.
    const char16_t units[] = {u'a', u'b', 0, 0x8000, 0xFFFF, 0x7FFF};
    // A fixed seed repeats the same texts on each run, so the index in a failure message is enough
    // to find the case again.
    uint32_t seed = 1217;
    // Unsigned arithmetic wraps at 32 bits by definition. The upper half is used because the low
    // bits of such a generator repeat after a short cycle.
    auto next = [&] { return (seed = seed * 214013 + 2531011) >> 16; };
    for (int32_t i = 0; i < 20000; i++) {
        std::u16string x, y;
        size_t nx = next() % 19, ny = next() % 19;
        for (size_t k = 0; k < nx; k++) x += units[next() % 6];
        // y mostly x's prefix with a change, so that the texts share words
        y = x.substr(0, std::min(nx, ny));
        while (y.size() < ny) y += units[next() % 6];
        if (!y.empty() && next() % 2) y[next() % y.size()] = units[next() % 6];
        // The size is given in bytes, two for each unit, so zeros inside the text are kept where
        // make would cut it.
        wptr a(buffer_from_bytes(x.data(), int32_t(x.size() * 2)));
        wptr b(buffer_from_bytes(y.data(), int32_t(y.size() * 2)));
        const char16_t *p = x.c_str(), *q = y.c_str();
        while (*p && *p == *q) p++, q++;
        // The loop above stops at a zero in x or at the first difference, and equal nonzero units
        // mean that y has not ended either, so it never runs past the terminators. The exact
        // difference is expected here, not just its sign: 0xFFFF against 'a' gives 65535 - 97 =
        // 65438.
        int want = int(*p) - int(*q);
        EXPECT_EQ(wstring_compare(a.get(), b.get()), want) << i;
        EXPECT_EQ(wstring_compare(a.get(), a.get()), 0);
        // Equality looks at the whole length, zeros included, while the ordered compare stops at a
        // shared zero. With 'a', 0, 'b' against 'a' the compare gives 0, yet the strings are not
        // equal, so one cannot stand in for the other.
        EXPECT_EQ(wstring_equals(a.get(), b.get()), x == y) << i;
    }
}

TEST(wstring_read, find_and_find_reverse)
{
    // An empty or null pattern is never found, not even at 0, and a negative start finds nothing
    // in either direction. A pattern longer than the text gives -1 whatever the start.
    struct row {
        bool reverse;
        const char16_t *text, *pattern;
        // The first index tried. A forward search goes up from it, and a reverse one goes down to
        // 0 and gives the highest match at or below it. "xa" in "xaxa" from 3 is lowered to 4 - 2
        // = 2 and matches there; from 1 it fails at 1 and matches at 0.
        int32_t start, expected;
        // clang-format off
    } rows[] = {
        {false, u"xaxa", u"a", 2, 3},
        {false, u"xaxa", u"a", 4, -1},
        {true, u"xaxa", u"a", 10, 3},
        {false, u"xaxa", u"a", 0, 1},
        {true, u"xaxa", u"a", 2, 1},
        {true, u"xaxa", u"a", 0, -1},
        {false, u"xaxa", u"xa", 1, 2},
        {true, u"xaxa", u"xa", 3, 2},  // start lowered to length - pattern length
        {true, u"xaxa", u"xa", 1, 0},
        {false, u"xaxa", u"a", -1, -1},
        {true, u"xaxa", u"a", -1, -1},
        {false, u"xaxa", u"", 0, -1},
        {true, u"xaxa", u"", 3, -1},
        {false, u"xaxa", nullptr, 0, -1},
        {false, nullptr, u"a", 0, -1},
        {true, nullptr, u"a", 0, -1},
        {false, u"ab", u"abc", 0, -1},
        {true, u"ab", u"abc", 5, -1},
        {false, u"abc", u"abc", 0, 0},
        {true, u"abc", u"abc", 9, 0},
        {false, u"abcabd", u"abd", 0, 3},
        // the first unit matching where the rest does not
        {false, u"aaab", u"ab", 0, 2},
        {true, u"abxab", u"abx", 9, 0},
        {true, u"baab", u"ab", 2, 2},
        {false, u"one two", u" ", 4, -1},
        {false, u"one two", u"two", 3, 4},
    };
    // clang-format on
    for (const row &r : rows) {
        wptr text = make(r.text), pattern = make(r.pattern);
        int32_t got = r.reverse ? wstring_find_reverse(text.get(), pattern.get(), r.start)
                                : wstring_find(text.get(), pattern.get(), r.start);
        EXPECT_EQ(got, r.expected) << (r.reverse ? "reverse " : "") << r.start;
    }
}

TEST(wstring_read, case_mapping)
{
    // The characters @, [, ` and { sit directly outside the ranges A-Z and a-z, so a range test
    // that is off by one would change them.
    struct row {
        const char16_t *text;
        std::u16string lower, upper;
    } rows[] = {
        {u"Hello World 123", u"hello world 123", u"HELLO WORLD 123"},
        {u"@AZ[`az{", u"@az[`az{", u"@AZ[`AZ{"},
        {u"\u00C9\u00E9\u0391", u"\u00C9\u00E9\u0391",
         u"\u00C9\u00E9\u0391"}, // the "C" locale maps ASCII only
        {u"", u"", u""},
    };
    for (const row &r : rows) {
        // Two strings from the same text, because both mappings rewrite their argument.
        wptr lo = make(r.text), up = make(r.text);
        EXPECT_EQ(wstring_lower_in_place(lo.get()), lo.get());
        EXPECT_EQ(wstring_upper_in_place(up.get()), up.get());
        EXPECT_EQ(text_of(lo.get()), r.lower);
        EXPECT_EQ(text_of(up.get()), r.upper);
    }
    EXPECT_EQ(wstring_lower_in_place(nullptr), nullptr);
    EXPECT_EQ(wstring_upper_in_place(nullptr), nullptr);
}

TEST(wstring_read, slashes)
{
    struct row {
        const char *text;
        // Exactly two leading backslashes are kept, as in a network path, and later ones are
        // turned. Three in a row therefore become two backslashes and a slash, and a single
        // leading one is turned as well.
        const char *forward;     // wstring_to_forward_slashes and ascii_to_forward_slashes
        const char *all_forward; // wide_to_forward_slashes
        const char *backslashes; // wstring_to_backslashes
    } rows[] = {
        {"\\\\server\\share\\a", "\\\\server/share/a", "//server/share/a", "\\\\server\\share\\a"},
        {"a\\b/c", "a/b/c", "a/b/c", "a\\b\\c"},
        {"\\a\\b", "/a/b", "/a/b", "\\a\\b"},
        {"\\\\", "\\\\", "//", "\\\\"},
        {"\\\\\\x", "\\\\/x", "///x", "\\\\\\x"},
        {"//x", "//x", "//x", "\\\\x"},
        {"", "", "", ""},
    };
    for (const row &r : rows) {
        wptr f(wstring_from_utf8(r.text));
        EXPECT_EQ(std::string(wstring_to_utf8(wstring_to_forward_slashes(f.get()))), r.forward) << r.text;
        wptr b(wstring_from_utf8(r.text));
        EXPECT_EQ(std::string(wstring_to_utf8(wstring_to_backslashes(b.get()))), r.backslashes) << r.text;
        std::string narrow = r.text;
        EXPECT_EQ(std::string(ascii_to_forward_slashes(narrow.data())), r.forward) << r.text;
        // Widens byte by byte, which gives the right units only because the rows are plain ASCII.
        std::u16string wide(r.text, r.text + strlen(r.text));
        // The returned pointer is the place of the terminating zero, so a caller gets the length
        // without a second scan.
        char16_t *end = wide_to_forward_slashes(wide.data());
        EXPECT_EQ(end, wide.data() + wide.size());
        EXPECT_EQ(wide, std::u16string(r.all_forward, r.all_forward + strlen(r.all_forward))) << r.text;
    }
    EXPECT_EQ(wstring_to_forward_slashes(nullptr), nullptr);
    EXPECT_EQ(wstring_to_backslashes(nullptr), nullptr);
}

TEST(wstring_read, fnv1_hash_values)
{
    // h = 0; per byte: h = h x 16777619 (0x01000193) mod 2^32, then h ^= byte.
    struct row {
        std::string bytes;
        uint32_t hash;
    } rows[] = {
        {"", 0},
        {"a", 0x61},                 // 0 x p = 0, ^ 0x61
        {"ab", 0x610098D1},          // 0x61 x p = 0x610098B3, ^ 0x62
        {"abc", 0x84F09160},         // 0x610098D1 x p = 0xD1000000 + 0xB3F09103 = 0x84F09103, ^ 0x63
        {std::string("\0\0", 2), 0}, // zero bytes keep 0
    };
    // The hash starts from 0, so leading zero bytes leave it at 0 and texts that differ only in
    // them collide. A caller has to compare the bytes after a match.
    for (const row &r : rows) EXPECT_EQ(fnv1_hash(r.bytes.data(), r.bytes.size()), r.hash) << r.bytes;
    EXPECT_EQ(fnv1_hash(nullptr, 0), 0u);

    // wstring_hash covers the UTF-16 bytes without the terminator: "a" is 61 00.
    wptr a = make(u"a");
    // The byte 61 gives 0x61. The zero byte then multiplies that to 0x610098B3 and changes nothing
    // in the exclusive or. The same letter hashed as one narrow byte is 0x61, so hashes of narrow
    // and wide texts cannot be mixed.
    EXPECT_EQ(wstring_hash(a.get()), 0x610098B3u);
    EXPECT_EQ(wstring_hash(nullptr), 0u);
}

TEST(wstring_read, ascii_normalise_name)
{
    // Backslashes become slashes and A-Z becomes a-z in one pass. The accented capital stays a
    // capital, since its bytes C3 89 are outside the ASCII letters.
    const struct {
        const char *text, *normal;
    } rows[] = {
        {"", ""},
        {"Data\\Pics\\A.PNG", "data/pics/a.png"},
        {"\\\\server\\Share", "//server/share"}, // no network prefix kept
        {"%Path_Doc%/x", "%path_doc%/x"},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"}, // only ASCII letters change
    };
    for (const auto &r : rows) {
        // The function writes into its argument, so it works on a copy of the literal.
        std::string text = r.text;
        EXPECT_EQ(std::string(ascii_normalise_name(text.data())), r.normal) << r.text;
    }
    EXPECT_EQ(ascii_normalise_name(nullptr), nullptr);
}

TEST(wstring_read, ascii_rtrim)
{
    struct row {
        // Blanks are cut at the end only. Leading and inner ones stay, and a text of nothing but
        // blanks becomes empty.
        const char *text, *expected;
    } rows[] = {{"ab \t\r\n", "ab"}, {"  a b", "  a b"}, {"   ", ""}, {"", ""}};
    for (const row &r : rows) {
        std::string s = r.text;
        EXPECT_STREQ(ascii_rtrim(s.data()), r.expected);
    }
}

// ---- environment ----

TEST(wstring_env, expand_env)
{
    // The last argument 1 replaces a value that the process may have inherited, so the results do
    // not depend on who starts the tests.
    setenv("TESMOR_T_DIR", "C:\\data", 1);
    setenv("TESMOR_T_ACCENT", "caf\xC3\xA9", 1);
    setenv("TESMOR_T_EMPTY", "", 1);
    // Makes sure that the name is missing even if the surrounding environment defines it.
    unsetenv("TESMOR_T_UNKNOWN");
    std::string long_value(3000, 'v');
    setenv("TESMOR_T_LONG", long_value.c_str(), 1);

    // A variable that is set but empty is replaced by nothing, while an unknown name stays with
    // both its percent signs. Backslashes are turned in the text and in the inserted value alike,
    // apart from a leading pair. In the "50% of" row the second percent sign must still be able to
    // open a name, although an earlier one stands before it.
    const text_case rows[] = {
        {u"%TESMOR_T_DIR%\\sub\\file", u"C:/data/sub/file"},
        {u"x%TESMOR_T_ACCENT%y", u"xcaf\u00E9y"},
        {u"[%TESMOR_T_EMPTY%]", u"[]"},
        {u"%TESMOR_T_UNKNOWN%", u"%TESMOR_T_UNKNOWN%"},
        {u"a%TESMOR_T_UNKNOWN%b%TESMOR_T_ACCENT%", u"a%TESMOR_T_UNKNOWN%bcaf\u00E9"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"50% of %TESMOR_T_ACCENT%", u"50% of caf\u00E9"},
        {u"\\\\srv\\%TESMOR_T_EMPTY%x", u"\\\\srv/x"},
        {u"$HOME and ${HOME}", u"$HOME and ${HOME}"}, // only the %NAME% form
        {u"", u""},
        {nullptr, u""},
    };
    for (const text_case &r : rows) {
        // Null also has to give a real string, since the terminator check below reads through the
        // pointer.
        wptr s(wstring_expand_env(r.text));
        EXPECT_EQ(text_of(s.get()), r.expected);
        EXPECT_TRUE(terminated(s.get()));
    }

    // Two values of 3000 units make 6000, and the result stops at 4096 units. One value alone
    // would stay under that limit.
    wptr cut(wstring_expand_env(u"%TESMOR_T_LONG%%TESMOR_T_LONG%"));
    EXPECT_EQ(wstring_length(cut.get()), 4096);

    // The caller's wstring_to_utf8 result survives an expansion.
    wptr held = make(u"held");
    // p points into this thread's conversion buffer. If the expansion used wstring_to_utf8 for its
    // own work, it would write over the text that p refers to.
    const char *p = wstring_to_utf8(held.get());
    wptr other(wstring_expand_env(u"%TESMOR_T_DIR%"));
    EXPECT_STREQ(p, "held");
}
