/*
 * Checks the atom table, which numbers distinct names in the order they are first interned and
 * leads from text to id and from id back to text and record. The table is shared by the whole
 * process and keeps its names between tests. Tests that expect new atoms therefore compare ids
 * with an atom_count() read just beforehand, and their names must not have been interned earlier.
 * Numbering from zero can't be checked that way, so a global environment interns a few names
 * before the first test and a test later compares the recorded ids.
 */
#include "engine/machine/atom.h"

#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The first names interned in this process, before any test runs. Only in
// a process that runs nothing but this file's suite (as ctest runs each test
// file): the other suites of the folder's executable need the compiler's
// atoms to come first.
std::vector<int32_t> fresh_ids;
// Stays -1 when the environment interned nothing, which tells the numbering test to skip; a real
// count can't be negative.
int32_t fresh_count_before = -1;

// Counts the tests selected to run, so other suites linked into the executable don't matter once a
// filter leaves them with none. The name is a C string and is wrapped in std::string to compare
// characters, not pointers.
bool only_atoms_run()
{
    const testing::UnitTest *unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); i++) {
        const testing::TestSuite *suite = unit->GetTestSuite(i);
        if (suite->test_to_run_count() > 0 && std::string(suite->name()) != "Atoms") return false;
    }
    return true;
}

// GoogleTest sets up global environments before the first test, so these names get their ids
// whatever order the tests run in.
struct fresh_table_env : testing::Environment {
    void SetUp() override
    {
        if (!only_atoms_run()) return;
        fresh_count_before = atom_count();
        for (const char *name : {"alpha", "beta", "alpha", "gamma"})
            fresh_ids.push_back(atom_intern_name(name));
    }
};
// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the environment, so it must not be deleted here.
[[maybe_unused]] testing::Environment *const fresh_env =
    testing::AddGlobalTestEnvironment(new fresh_table_env);

// Gives "<null>" for an id without text, so a comparison fails instead of reading through a null
// pointer. The conversion stops at the first zero unit, so it can't check text beyond one.
std::u16string text_of(int32_t id)
{
    const wstring *s = atom_text(id);
    return s ? std::u16string(wstring_chars(s)) : u"<null>";
}

// Frees the text at the end of the scope, also when a failed ASSERT returns from the test early.
struct owned_wstring {
    wstring *s;
    explicit owned_wstring(const char16_t *text) : s(wstring_from_wide(text)) {}
    ~owned_wstring() { wstring_free(s); }
};

TEST(Atoms, FreshTableNumbersFromZeroInFirstInterningOrder)
{
    if (fresh_count_before < 0) GTEST_SKIP() << "runs only in a process of its own";
    EXPECT_EQ(fresh_count_before, 0);
    EXPECT_EQ(fresh_ids, (std::vector<int32_t>{0, 1, 0, 2}));
    EXPECT_EQ(text_of(0), u"alpha");
    EXPECT_EQ(text_of(2), u"gamma");
}

TEST(Atoms, InterningIsIdempotentAndCaseSensitive)
{
    // Names no other test of the process interns.
    int32_t base = atom_count();
    owned_wstring upper(u"Atoms_Case_Name"), lower(u"atoms_case_name");
    int32_t a = atom_intern(upper.s);
    int32_t b = atom_intern(lower.s);
    EXPECT_EQ(a, base);
    EXPECT_EQ(b, base + 1);
    EXPECT_EQ(atom_intern(upper.s), a);
    EXPECT_EQ(atom_intern_name("atoms_case_name"), b);
    EXPECT_EQ(atom_find(lower.s), b);
    EXPECT_EQ(atom_count(), base + 2);

    atom_record *record = atom_record_of(b);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->id, b);
    EXPECT_EQ(record->text, atom_text(b));
    EXPECT_EQ(record->symbols, nullptr);
    // The table keeps its own copy of the text.
    EXPECT_NE(record->text, lower.s);
}

TEST(Atoms, FindNeverInterns)
{
    owned_wstring never(u"never_interned_name");
    int32_t before = atom_count();
    // Asked twice because a lookup that wrongly added the name would still return -1 the first
    // time and an id the second.
    EXPECT_EQ(atom_find(never.s), -1);
    EXPECT_EQ(atom_find(never.s), -1);
    EXPECT_EQ(atom_count(), before);
}

TEST(Atoms, IdsNeverGivenOutHaveNoText)
{
    atom_intern_name("some_name");
    // Ids run from 0 to atom_count() - 1, so the count itself is the first invalid one above them.
    for (int32_t id : {-1, INT32_MIN, atom_count(), atom_count() + 1, INT32_MAX}) {
        EXPECT_EQ(atom_text(id), nullptr) << id;
        EXPECT_EQ(atom_record_of(id), nullptr) << id;
    }
}

TEST(Atoms, NarrowNamesAreUtf8)
{
    struct utf8_case {
        const char *utf8;
        const char16_t *utf16;
    };
    // The cases cover sequences of two, three and four bytes; the last becomes a surrogate pair,
    // D83D DE00. The first literal is split because the hex escape \x9F would otherwise take the
    // following "e" as another digit.
    const utf8_case cases[] = {
        {"gr\xC3\xBC\xC3\x9F"
         "e",
         u"gr\u00FC\u00DFe"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
        {"smile\xF0\x9F\x98\x80", u"smile\U0001F600"},
    };
    for (const utf8_case &c : cases) {
        int32_t id = atom_intern_name(c.utf8);
        EXPECT_EQ(text_of(id), c.utf16);
        owned_wstring wide(c.utf16);
        EXPECT_EQ(atom_find(wide.s), id);
    }
}

TEST(Atoms, NullAndEmptyAreTheEmptyName)
{
    int32_t id = atom_intern(nullptr);
    // The exact id depends on what was interned before, so the other spellings are compared with
    // this one.
    EXPECT_GE(id, 0);
    EXPECT_EQ(atom_intern_name(""), id);
    EXPECT_EQ(atom_intern_name(nullptr), id);
    EXPECT_EQ(atom_find(nullptr), id);
    EXPECT_EQ(text_of(id), u"");
}

TEST(Atoms, ManyNamesStayFindableBothWays)
{
    int32_t base = atom_count();
    wstring *scratch = wstring_new();
    for (int i = 0; i < 2000; i++) {
        wstring_set_utf8(scratch, ("v" + std::to_string(i)).c_str());
        ASSERT_EQ(atom_intern(scratch), base + i);
    }
    // Reusing the caller's text changes no atom.
    wstring_set_utf8(scratch, "changed");
    for (int i = 0; i < 2000; i++) {
        std::string name = "v" + std::to_string(i);
        // Widening char by char is correct because these names are plain ASCII.
        ASSERT_EQ(text_of(base + i), std::u16string(name.begin(), name.end()));
        wstring_set_utf8(scratch, name.c_str());
        ASSERT_EQ(atom_find(scratch), base + i);
    }
    wstring_free(scratch);
}

TEST(Atoms, RecordsAcrossBlockBoundariesKeepTheirPlace)
{
    // Enough names to fill several blocks of records and to grow the text
    // index more than once; records handed out earlier must not move.
    int32_t base = atom_count();
    const int32_t n = 5000;
    std::vector<atom_record *> records;
    wstring *scratch = wstring_new();
    for (int32_t i = 0; i < n; i++) {
        wstring_set_utf8(scratch, ("block_" + std::to_string(i)).c_str());
        int32_t id = atom_intern(scratch);
        ASSERT_EQ(id, base + i);
        records.push_back(atom_record_of(id));
        ASSERT_NE(records.back(), nullptr);
    }
    EXPECT_EQ(atom_count(), base + n);
    // A second pass, after all the names are in, compares the pointers saved while the table was
    // still growing.
    for (int32_t i = 0; i < n; i++) {
        ASSERT_EQ(atom_record_of(base + i), records[size_t(i)]) << i;
        ASSERT_EQ(records[size_t(i)]->id, base + i);
        std::string name = "block_" + std::to_string(i);
        ASSERT_EQ(text_of(base + i), std::u16string(name.begin(), name.end()));
        wstring_set_utf8(scratch, name.c_str());
        ASSERT_EQ(atom_find(scratch), base + i);
    }
    wstring_free(scratch);
    EXPECT_EQ(atom_record_of(base + n), nullptr);
}

TEST(Atoms, NamesDifferingOnlyInCaseOrLengthAreDistinct)
{
    struct name_case {
        const char16_t *text;
        const char16_t *same_as; // null = a new atom
    };
    // Order matters: the repeated "Casefold" must follow the entry that creates it. "casefol" and
    // "casefoldx" are one unit shorter and longer than "casefold", so a match on a common prefix
    // would show up.
    const name_case cases[] = {
        {u"Casefold", nullptr}, {u"casefold", nullptr},  {u"CASEFOLD", nullptr},
        {u"casefol", nullptr},  {u"casefoldx", nullptr}, {u"Casefold", u"Casefold"},
    };
    for (const name_case &c : cases) {
        owned_wstring text(c.text);
        int32_t before = atom_count();
        int32_t id = atom_intern(text.s);
        if (c.same_as) {
            owned_wstring other(c.same_as);
            EXPECT_EQ(id, atom_find(other.s));
            EXPECT_EQ(atom_count(), before);
        } else {
            EXPECT_EQ(id, before);
        }
        EXPECT_EQ(text_of(id), std::u16string(c.text));
    }
}

TEST(Atoms, NamesCompareUpToTheirFirstZeroUnit)
{
    // The table always took a name with a zero unit for the part before it.
    int32_t id = atom_intern_name("zero_cut");
    const char16_t units[] = {u'z', u'e', u'r', u'o', u'_', u'c', u'u', u't', 0, u'x'};
    wstring *s = wstring_new();
    // The size is in bytes: 20 bytes make the 10 units checked next, including the zero and the
    // "x" after it.
    buffer_append(s, units, int32_t(sizeof units));
    ASSERT_EQ(wstring_length(s), 10);
    EXPECT_EQ(atom_find(s), id);
    EXPECT_EQ(atom_intern(s), id);
    wstring_free(s);
}

// Texts of every length are kept whole and apart from the caller's, however
// many there are, and the hash a reader makes on the way finds the same atom.
TEST(Atoms, TextsOfAnyLengthAreKeptWholeAndFoundByTheirHash)
{
    struct {
        const char *what;
        int32_t length; // units of each name
        int32_t count;
    } cases[] = {
        {"one unit", 1, 50},
        {"short", 7, 3000},
        {"medium", 300, 400},
        {"a chunk's largest", 2030, 40},
        {"longer than that", 2100, 20},
        {"very long", 70000, 2},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<int32_t, std::u16string>> made; // atoms this case made
        for (int32_t i = 0; i < c.count; i++) {
            std::u16string name(size_t(c.length), u'a' + char16_t(c.length % 26));
            std::string n = std::to_string(i);
            // Writes the digits of i backwards from the end of the name to keep names distinct:
            // with length 7, i = 12 gives "hhhhh21". A name of one unit has room for the first
            // digit alone, so 1 and 10 to 19 all give "1", and the 50 rounds make 10 distinct
            // names.
            for (size_t k = 0; k < n.size() && k < name.size(); k++)
                name[name.size() - 1 - k] = char16_t(n[k]);
            owned_wstring w(name.c_str());
            // Builds the hash unit by unit, as a reader would. The plain atom_intern below must
            // then return the same id, which shows that both ways of hashing agree.
            uint32_t hash = atom_hash_start;
            for (char16_t unit : name) hash = atom_hash_step(hash, unit);
            int32_t before = atom_count();
            int32_t id = atom_intern_hashed(w.s, hash);
            ASSERT_GE(id, 0) << c.what;
            if (id == before) made.emplace_back(id, name); // names of one unit repeat
            EXPECT_EQ(atom_intern(w.s), id) << c.what;
            EXPECT_NE(atom_text(id), w.s) << c.what;
        }
        // Runs after the whole case is interned, so text damaged by a later name would be noticed.
        for (const auto &[id, name] : made) {
            const wstring *text = atom_text(id);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text_of(id), name) << c.what;
            EXPECT_EQ(atom_find(text), id) << c.what;
        }
    }
    // A name with a zero unit keeps all its units.
    const char16_t units[] = {u'k', u'e', u'p', u't', 0, u'w', u'h', u'o', u'l', u'e'};
    wstring *s = wstring_new();
    buffer_append(s, units, int32_t(sizeof units));
    // Lookup compares up to the zero, so "kept" must not be interned yet; otherwise this would
    // return that atom with its shorter text.
    int32_t id = atom_intern(s);
    ASSERT_GE(id, 0);
    EXPECT_EQ(wstring_length(atom_text(id)), 10);
    // Compares raw bytes because text_of would stop after "kept".
    EXPECT_EQ(std::memcmp(wstring_chars(atom_text(id)), units, sizeof units), 0);
    wstring_free(s);
}

} // namespace
