/*
 * Calls the string methods through their native function pointers and compares what comes back
 * with tables of expected values. A test pushes the receiver and arguments onto the VM stack, runs
 * the native, then pops a string, number or array and drops the reference it received. The base
 * fixture starts the compiler and class tables once per suite, resets the VM before each test and
 * checks afterwards that the stack is empty. One derived fixture adds a temporary folder for the
 * file methods, the other a global scope, a program buffer and a compile hook for eval. The
 * checksum and base64 helpers are called directly, without the VM.
 */
#include "engine/library/string_class.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/compile.h"
#include "engine/compiler/lexer.h"
#include "engine/library/numeric.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"

#include "support/native_call.h"
#include "support/test_files.h"
#include "support/static_areas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace
{

// A string argument: "<null>" stands for the null string.
const char *const NUL = "<null>";

// The marker is compared by content, so a test cannot pass the literal text "<null>" as an
// ordinary string. The size is handed over with the data, which lets a text with zero units inside
// arrive whole.
wstring *make_string(const std::string &text)
{
    return text == NUL ? nullptr : wstring_from_utf8_n(text.data(), text.size());
}

// Inverse of make_string: a null string comes back as the marker, so an expected value can tell
// null from an empty text.
std::string text_of(const wstring *s)
{
    if (!s) return NUL;
    byte_buffer *b = string_utf8_of(s);
    // Built from pointer and length, because a zero unit inside the text would end a C string
    // early. The copy must be made before the buffer is freed.
    std::string out(reinterpret_cast<const char *>(b->data), size_t(b->length));
    buffer_free(b);
    return out;
}

// An argument pushed for a native: a string (with the reference the native
// takes over), an int32 or a real64.
using arg = std::variant<std::string, int32_t, double>;

// The alternative held by the variant decides the push, so the C++ type of a literal in a row
// matters: 2 goes as an int32, 2.5 as a real64 and "2" as a string.
void push_arg(const arg &a)
{
    if (const auto *s = std::get_if<std::string>(&a)) {
        wstring *w = make_string(*s);
        // Pushing does not count a reference, so the one the native will drop has to be set here.
        // A null string has no count and is pushed as it is.
        if (w) w->refcount = 1;
        vm_push_string(w);
    } else if (const auto *i = std::get_if<int32_t>(&a)) {
        vm_push_int32(*i);
    } else {
        vm_push_real64(std::get<double>(a));
    }
}

// Looks the method up by interned name and receiver type. A missing method is recorded as a
// failure without ending the test, and the null returned is what the callers below test before
// calling.
native_function native_of(const char *name, int32_t type)
{
    method_descriptor *m = find_method(atom_intern_name(name), type);
    EXPECT_NE(m, nullptr) << name;
    return m ? m->native : nullptr;
}

class string_class : public ::testing::Test
{
  protected:
    // Runs once for each suite built on this fixture, so the initialisers are called again when
    // the files and eval suites start in the same process.
    static void SetUpTestSuite()
    {
        lexer_init();
        symbols_init();
        register_all_classes();
        parser_init();
    }

    // Starting from a reset stack makes the check in TearDown speak about this test alone.
    void SetUp() override { vm_reset(); }

    // Every native leaves the stack as it found it once its results are popped.
    void TearDown() override
    {
        // The stack is empty when its pointer is back at the top. A native that leaves an argument
        // behind, or a test that forgets to pop a result, fails here rather than in a later test.
        EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top());
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    // Calls a string method with its receiver and arguments in order.
    static void call(const char *name, const std::vector<arg> &args, int32_t type = TYPE_STRING)
    {
        // The arguments go on in the order given, so the receiver lies deepest and the last
        // argument on top. Methods of other types, such as the number formats, are found by
        // passing their type.
        native_function f = native_of(name, type);
        for (const arg &a : args) push_arg(a);
        if (f) f();
    }

    // Calls a variadic method: the extra arguments go last first, then the
    // receiver, then their count.
    static void call_variadic(const char *name, const std::string &receiver,
                              const std::vector<std::string> &extra)
    {
        native_function f = native_of(name, TYPE_STRING);
        // The index is tested before it is decremented, so the unsigned counter stops at 0 and an
        // empty list pushes nothing. With receiver "a" and extras "b", "cd" the stack receives
        // "cd", "b", "a", 2: the count leaves the receiver out.
        for (size_t i = extra.size(); i-- > 0;) push_arg(extra[i]);
        push_arg(receiver);
        vm_push_int32(int32_t(extra.size()));
        if (f) f();
    }

    // Takes over the reference that came with the result. The text is copied out first, since
    // dropping the last reference may free the string.
    static std::string pop_text()
    {
        wstring *s = native_pop_string_result();
        std::string t = text_of(s);
        vm_string_unref(s);
        return t;
    }

    // One call and one popped string, for methods whose result is a single string. Values left on
    // the stack beyond that show up in TearDown.
    static std::string string_result(const char *name, const std::vector<arg> &args,
                                     int32_t type = TYPE_STRING)
    {
        call(name, args, type);
        return pop_text();
    }

    // The ARRAY a method pushed, as its elements under keys 0, 1, 2...
    static std::vector<std::string> pop_pieces()
    {
        // The stack holds a pointer to the object header, which is cast back to the array around
        // it.
        auto *a = reinterpret_cast<array_object *>(vm_pop_object());
        std::vector<std::string> out;
        if (!a) return out;
        EXPECT_EQ(a->element_type, TYPE_STRING);
        // Walks as many keys as there are elements, so a hole in the numbering is met as a missing
        // slot. It is reported and stands as "?" in the list instead of being dereferenced.
        for (int64_t k = 0; k < array_count(a->table); k++) {
            void *slot = array_get_index(a->table, k);
            EXPECT_NE(slot, nullptr) << k;
            out.push_back(slot ? text_of(*reinterpret_cast<wstring **>(slot)) : "?");
        }
        // The popped array belongs to the caller; the pieces have been copied into the vector, so
        // it can go.
        array_destroy(a);
        return out;
    }
};

// Mostly limits: starts and counts that are negative, past the end or zero, and null in each
// string position. The expected value for a null receiver is the empty text, or its digest for
// md5, not null.
TEST_F(string_class, methods_giving_strings)
{
    struct row {
        const char *method;
        std::vector<arg> args;
        const char *expected;
    };
    // The fourth value of a replace row is the start index, and the result begins there: text
    // before it is dropped, a negative start counts as 0 and a start at the end gives "". Matches
    // do not overlap, so "aaaa" with "aa" replaced gives "bb". An empty or null pattern matches
    // nothing, while a null replacement deletes. For mid the two numbers are start and count, and
    // a count reaching past the end is cut: 3, 10 on "hello" gives "lo".
    const row rows[] = {
        // From index 2 on: "cabc" with its b replaced.
        {"replace", {"abcabc", "b", "X", 2, 0}, "caXc"},
        {"replace", {"abcabc", "b", "X", 0, 0}, "aXcaXc"},
        {"replace", {"abcabc", "bc", "", 1, 0}, "a"},
        {"replace", {"aaaa", "aa", "b", 0, 0}, "bb"},
        {"replace", {"abc", "", "X", 1, 0}, "bc"},
        {"replace", {"abc", NUL, "X", 0, 0}, "abc"},
        {"replace", {"abc", "b", NUL, 0, 0}, "ac"},
        {"replace", {"abc", "b", "X", -5, 0}, "aXc"},
        {"replace", {"abc", "b", "X", 3, 0}, ""},
        {"replace", {NUL, "b", "X", 0, 0}, ""},
        {"left", {"hello", 2}, "he"},
        {"left", {"hello", -3}, ""},
        {"left", {"hello", 99}, "hello"},
        {"left", {NUL, 2}, ""},
        {"right", {"hello", 3}, "llo"},
        {"right", {"hello", 99}, "hello"},
        {"right", {"hello", -1}, ""},
        {"mid", {"hello", 1, 3}, "ell"},
        {"mid", {"hello", 3, 10}, "lo"},
        {"mid", {"hello", 9, 1}, ""},
        {"mid", {"hello", -1, 2}, ""},
        {"mid", {"hello", 4, 1}, "o"},
        {"mid", {"hello", 5, 1}, ""},
        {"mid", {"hello", 0, -1}, ""},
        {"mid", {NUL, 0, 1}, ""},
        {"right", {"hello", 0}, ""},
        {"right", {NUL, 2}, ""},
        {"lower", {"MiXeD 1!"}, "mixed 1!"},
        {"upper", {"MiXeD 1!"}, "MIXED 1!"},
        {"lower", {NUL}, ""},
        {"trim", {" \t padded \r\n"}, "padded"},
        {"trim", {"   "}, ""},
        {"trim", {NUL}, ""},
        {"md5", {""}, "D41D8CD98F00B204E9800998ECF8427E"},
        {"md5", {NUL}, "D41D8CD98F00B204E9800998ECF8427E"},
        {"md5", {"abc"}, "900150983CD24FB0D6963F7D28E17F72"},
        {"md5", {"message digest"}, "F96B697D7CB7938D525A2F31AAF161D0"},
        {"md5", {"\xc3\xa4"}, "8419B71C87A225A2C70B50486FBEE545"},
    };
    for (const row &r : rows) {
        std::string got = string_result(r.method, r.args);
        EXPECT_EQ(got, r.expected) << r.method << " of " << std::get<std::string>(r.args[0]);
    }
}

TEST_F(string_class, replace_keeps_zero_units)
{
    // Texts loaded from files may hold zero units; the pieces between the
    // matches keep them.
    using namespace std::string_literals;
    // These fields are std::string and the rows use the s suffix, because a plain C string would
    // end at the first zero. In the last row the zero is itself the pattern.
    struct row {
        std::string text, pattern, replacement, expected;
    };
    const row rows[] = {
        {"A\0B\0"s, "B", "C", "A\0C\0"s},
        {"\0x\0"s, "x", "yy", "\0yy\0"s},
        {"a\0b"s, "\0"s, "-", "a-b"},
    };
    for (const row &r : rows)
        EXPECT_EQ(string_result("replace", {r.text, r.pattern, r.replacement, 0, 0}), r.expected);
}

TEST_F(string_class, concat_joins_every_argument_in_order)
{
    // The null in the middle adds nothing, and the order of the result shows that the extras
    // pushed last first are read back in call order.
    call_variadic("concat", "a", {"b", "cd", NUL, "e"});
    EXPECT_EQ(pop_text(), "abcde");
    call_variadic("concat", NUL, {});
    EXPECT_EQ(pop_text(), "");
    call_variadic("concat", "only", {});
    EXPECT_EQ(pop_text(), "only");
}

// The digit count is held between 0 and 15: 20 gives fifteen decimals and -4 gives none. With no
// decimals, exact halves go to the even neighbour, so 2.5 becomes "2" and -1.5 becomes "-2".
TEST_F(string_class, number_formats)
{
    struct row {
        const char *method;
        double x;
        int32_t digits;
        // Null where only the length is checked: 1e300 has 301 digits before the point, then the
        // point and 15 decimals, 317 characters in total.
        const char *expected;
    };
    const row rows[] = {
        {"format_decimal", 2.5, 20, "2.500000000000000"},
        {"format_decimal", 3.14159, 2, "3.14"},
        {"format_decimal", -1.5, 0, "-2"},
        {"format_decimal", 2.5, -4, "2"},
        {"format_scientific", 1234.5, 2, "1.23e+03"},
        {"format_scientific", 0.5, 20, "5.000000000000000e-01"},
        {"format_decimal", 1e300, 15, nullptr},
    };
    for (const row &r : rows) {
        // The number itself is the receiver here, so the method is looked up under the numeric
        // type instead of the string type.
        std::string got = string_result(r.method, {r.x, r.digits}, NUMERIC_TYPE_ID);
        if (r.expected)
            EXPECT_EQ(got, r.expected) << r.method << " " << r.x;
        else
            EXPECT_EQ(got.size(), 301u + 1 + 15);
    }
}

TEST_F(string_class, searches_and_measures)
{
    struct row {
        const char *method;
        std::vector<arg> args;
        int32_t expected;
    };
    // Positions count from the start of the whole text even when the search starts later: "bc"
    // sought from 2 in "abcabc" is found at 4. The backward search from 3 passes over the match at
    // 4 and gives 1. Not found is -1, which is also the answer for an empty pattern or a null
    // text. Lengths count UTF-16 units, not bytes.
    const row rows[] = {
        {"instr", {"abcabc", "bc", 0, 0}, 1},
        {"instr", {"abcabc", "bc", 2, 0}, 4},
        {"instr", {"abcabc", "x", 0, 0}, -1},
        {"instr", {"abcabc", "", 0, 0}, -1},
        {"instr", {NUL, "a", 0, 0}, -1},
        {"instrrev", {"abcabc", "bc", 5, 0}, 4},
        {"instrrev", {"abcabc", "bc", 3, 0}, 1},
        {"instrrev", {"abcabc", "x", 5, 0}, -1},
        {"length", {"h\xc3\xa9llo"}, 5},
        {"length", {"\xf0\x9f\x98\x80"}, 2}, // one character outside the BMP is two units
        {"length", {NUL}, 0},
    };
    for (const row &r : rows) {
        call(r.method, r.args);
        EXPECT_EQ(vm_pop_int32(), r.expected) << r.method << " " << std::get<std::string>(r.args[0]);
    }
}

// Only the first character decides, so "7up" is a digit and " a" is none of the three. Empty and
// null texts have no first character and answer false throughout.
TEST_F(string_class, classification_of_the_first_character)
{
    struct row {
        const char *text;
        bool alpha, digit, punct;
    };
    const row rows[] = {
        {"abc", true, false, false}, {"7up", false, true, false}, {"!x", false, false, true},
        {" a", false, false, false}, {"", false, false, false},   {NUL, false, false, false},
    };
    for (const row &r : rows) {
        // The text is pushed anew for each method, because the native uses up the reference it is
        // given. The result is compared as a number, so true has to be exactly 1.
        call("isalpha", {r.text});
        EXPECT_EQ(vm_pop_uint8(), r.alpha) << r.text;
        call("isdigit", {r.text});
        EXPECT_EQ(vm_pop_uint8(), r.digit) << r.text;
        call("ispunct", {r.text});
        EXPECT_EQ(vm_pop_uint8(), r.punct) << r.text;
    }
}

// The two methods cut at the same places, but dsplit also keeps each separator as an element of
// its own, so n pieces become 2n - 1 entries: "a,b,,c" gives 4 and 7.
TEST_F(string_class, split_and_dsplit)
{
    struct row {
        const char *text;
        std::vector<std::string> separators;
        std::vector<std::string> split, dsplit;
    };
    // Neighbouring separators and one at the end produce empty pieces. With no separator, or an
    // empty one, the text stays in one piece, and an empty or null text still gives one empty
    // piece rather than an empty array.
    const std::vector<row> rows = {
        {"a,b,,c", {","}, {"a", "b", "", "c"}, {"a", ",", "b", ",", "", ",", "c"}},
        // Only the last separator counts.
        {"a;b,c;d", {",", ";"}, {"a", "b,c", "d"}, {"a", ";", "b,c", ";", "d"}},
        {"a;b,c;d", {";", ","}, {"a;b", "c;d"}, {"a;b", ",", "c;d"}},
        {"x--y--", {"--"}, {"x", "y", ""}, {"x", "--", "y", "--", ""}},
        {"no separator", {}, {"no separator"}, {"no separator"}},
        {"a,b", {""}, {"a,b"}, {"a,b"}},
        {"", {","}, {""}, {""}},
        {NUL, {","}, {""}, {""}},
    };
    for (const row &r : rows) {
        call_variadic("split", r.text, r.separators);
        EXPECT_EQ(pop_pieces(), r.split) << r.text;
        call_variadic("dsplit", r.text, r.separators);
        EXPECT_EQ(pop_pieces(), r.dsplit) << r.text;
    }
}

TEST_F(string_class, join_stops_at_the_first_missing_key)
{
    array_object *strings = array_new(TYPE_STRING, 1);
    // Key 2 is left out on purpose. Joining counts up from 0 and ends at that gap, so "three" must
    // not appear although the array holds it.
    for (int64_t key : {0, 1, 3}) {
        wstring *s = wstring_from_utf8(key == 0 ? "zero" : key == 1 ? "one" : "three");
        // The count stands for the reference held by the array slot the pointer is stored in.
        s->refcount = 1;
        *reinterpret_cast<wstring **>(array_at_index(strings->table, key)) = s;
    }
    // Elements that are not strings are joined as their decimal text, so 10, 20 and 30 with "+"
    // give "10+20+30".
    array_object *numbers = array_new(TYPE_INT32, 1);
    for (int32_t i = 0; i < 3; i++)
        *reinterpret_cast<int32_t *>(array_at_index(numbers->table, i)) = (i + 1) * 10;
    array_object *empty = array_new(TYPE_STRING, 1);

    struct row {
        array_object *array;
        const char *separator;
        const char *expected;
    };
    // A null separator puts nothing between the elements, and both an empty array and a null one
    // give the empty text.
    const row rows[] = {
        {strings, ", ", "zero, one"}, {strings, NUL, "zeroone"}, {numbers, "+", "10+20+30"}, {empty, ",", ""},
        {nullptr, ",", ""},
    };
    for (const row &r : rows) {
        // Found under the array type, with the array pushed first and the separator on top. The
        // first array serves two rows and is destroyed after the loop, so join must leave it
        // intact.
        native_function f = native_of("join", TYPE_ARRAY);
        vm_push_object(r.array ? &r.array->header : nullptr);
        push_arg(std::string(r.separator));
        if (f) f();
        EXPECT_EQ(pop_text(), r.expected) << r.separator;
    }
    array_destroy(strings);
    array_destroy(numbers);
    array_destroy(empty);
}

TEST_F(string_class, kept_results_are_not_changed_under_a_holder)
{
    // A caller keeping the first result holds a reference; the next call must
    // not write into it.
    call("left", {"first", 3});
    // This reference is kept across the next call, which is what forces that call to write
    // somewhere else.
    wstring *kept = native_pop_string_result();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(text_of(kept), "fir");
    EXPECT_EQ(string_result("left", {"second", 2}), "se");
    EXPECT_EQ(text_of(kept), "fir");
    vm_string_unref(kept);
    // Without a holder the same string is reused; a result that is itself the
    // receiver is read before it is overwritten.
    call("upper", {"abc"});
    wstring *a = native_pop_string_result();
    // The method still holds a reference of its own, so the string outlives this. From here the
    // pointer is only compared as an address.
    vm_string_unref(a);
    call("upper", {"def"});
    wstring *b = native_pop_string_result();
    EXPECT_EQ(a, b);
    // The native drops one reference to its receiver. Without this extra one the test's own would
    // be used up and the read of b below would not be covered by it.
    vm_string_ref(b); // pass it on as the receiver
    vm_push_string(b);
    native_of("lower", TYPE_STRING)();
    EXPECT_EQ(pop_text(), "def");
    // The receiver keeps its capitals: lower wrote its result into another string and did not
    // convert b in place.
    EXPECT_EQ(text_of(b), "DEF");
    vm_string_unref(b);
}

// A result popped as the machine pops it and then dropped leaves nothing
// behind: a fresh text is held by the register alone (freed with it), and a
// method's own string goes back to the method for its next call. A result
// pushed with a reference too many was never freed, so a loop calling one
// of these methods grew without bound.
TEST_F(string_class, dropped_results_are_freed_or_reused)
{
    struct row {
        const char *method;
        std::vector<arg> args;
        int32_t type;
        bool methods_own; // the method's one string, reused from call to call
    };
    const row rows[] = {
        {"left", {"abcdef", 2}, TYPE_STRING, true},
        {"right", {"abcdef", 2}, TYPE_STRING, true},
        {"mid", {"abcdef", 1, 3}, TYPE_STRING, true},
        {"trim", {"  ab  "}, TYPE_STRING, true},
        {"upper", {"ab"}, TYPE_STRING, true},
        {"lower", {"AB"}, TYPE_STRING, true},
        {"replace", {"abcabc", "b", "X", 0, 0}, TYPE_STRING, false},
        {"md5", {"abc"}, TYPE_STRING, false},
        {"encrypt", {"abc", "key"}, TYPE_STRING, false},
        {"format_decimal", {2.5, 2}, NUMERIC_TYPE_ID, false},
    };
    for (const row &r : rows) {
        call(r.method, r.args, r.type);
        wstring *first = native_pop_string_result();
        ASSERT_NE(first, nullptr) << r.method;
        // A method's own string has two holders at this point, the method and the popped result. A
        // fresh text has only the popped result, so dropping that frees it.
        EXPECT_EQ(first->refcount, r.methods_own ? 2 : 1) << r.method;
        vm_string_unref(first);
        // A fresh text is gone after the unref, so there is no address left to compare with.
        if (!r.methods_own) continue;
        // Dropping the result took the count from 2 back to 1, which tells the method that nobody
        // else reads the string and it may be overwritten.
        call(r.method, r.args, r.type);
        wstring *second = native_pop_string_result();
        EXPECT_EQ(second, first) << r.method;
        vm_string_unref(second);
    }
}

// The methods that write into strings of their own: a result a variable
// keeps while the next is made sends the next into another string, which
// serves again once dropped; one made while both are held is a third. No
// held text ever changes.
TEST_F(string_class, held_results_leave_the_methods_other_string_to_reuse)
{
    // Three argument lists for the same method and the three texts they must give. The lengths
    // vary, down to empty, so a reused string also has to take on its new length.
    struct row {
        const char *method;
        std::vector<arg> first, second, third;
        const char *texts[3];
    };
    const row rows[] = {
        {"mid", {"abcdef", 1, 2}, {"abcdef", 3, 2}, {"abcdef", 0, 9}, {"bc", "de", "abcdef"}},
        {"left", {"abcdef", 1}, {"xyz", 3}, {"q", 0}, {"a", "xyz", ""}},
        {"right", {"abcdef", 2}, {"xyz", 9}, {"pq", 1}, {"ef", "xyz", "q"}},
        {"upper", {"ab"}, {"Cd"}, {"e"}, {"AB", "CD", "E"}},
        {"lower", {"AB"}, {"cD"}, {""}, {"ab", "cd", ""}},
        {"trim", {" a "}, {"b  "}, {"\tc"}, {"a", "b", "c"}},
    };
    for (const row &r : rows) {
        // While a is held, the second call must use another string b. Once b is dropped the same
        // call has to return b again, and with both held the third call needs a string that is
        // neither.
        call(r.method, r.first);
        wstring *a = native_pop_string_result();
        call(r.method, r.second);
        wstring *b = native_pop_string_result();
        ASSERT_TRUE(a && b) << r.method;
        EXPECT_NE(a, b) << r.method;
        vm_string_unref(b);
        call(r.method, r.second);
        wstring *again = native_pop_string_result();
        EXPECT_EQ(again, b) << r.method;
        call(r.method, r.third);
        wstring *c = native_pop_string_result();
        EXPECT_TRUE(c != a && c != again) << r.method;
        // The texts are read only after the last call, so a call that wrote into a held string
        // would be caught here.
        EXPECT_EQ(text_of(a), r.texts[0]) << r.method;
        EXPECT_EQ(text_of(again), r.texts[1]) << r.method;
        EXPECT_EQ(text_of(c), r.texts[2]) << r.method;
        vm_string_unref(a);
        vm_string_unref(again);
        vm_string_unref(c);
    }
}

TEST_F(string_class, pieces_keep_zero_units)
{
    using namespace std::string_literals;
    // The expected value is a std::string so that its zeros count in the comparison. A zero unit
    // counts as a character like the others: two from the left of "\0\0x" are both zeros.
    struct row {
        const char *method;
        std::vector<arg> args;
        std::string expected;
    };
    const row rows[] = {
        {"mid", {"a\0b\0c"s, 1, 3}, "\0b\0"s},
        {"left", {"\0\0x"s, 2}, "\0\0"s},
        {"right", {"x\0y"s, 2}, "\0y"s},
        {"upper", {"a\0b"s}, "A\0B"s},
    };
    for (const row &r : rows) EXPECT_EQ(string_result(r.method, r.args), r.expected) << r.method;
}

TEST_F(string_class, assign_changes_the_text_for_every_holder)
{
    // The native drops one of the two references, leaving the test's own, so the changed text can
    // be read through the pointer it had before the call.
    wstring *target = wstring_from_utf8("old");
    target->refcount = 2; // one for the test, one the native drops
    vm_push_string(target);
    push_arg(std::string("new text"));
    native_of("assign", TYPE_STRING)();
    EXPECT_EQ(text_of(target), "new text");
    EXPECT_EQ(target->refcount, 1);
    vm_string_unref(target);
    // With a null target there is nothing to change. The call must still take both arguments off
    // the stack, which TearDown checks.
    call("assign", {NUL, "ignored"});
}

TEST_F(string_class, debug_writes_a_line)
{
    // The text is written to standard error as UTF-8 followed by a newline, so an empty text still
    // makes a line.
    struct row {
        const char *text;
        const char *line;
    };
    const row rows[] = {{"hello \xc3\xa4", "hello \xc3\xa4\n"}, {"", "\n"}, {NUL, "(null}\n"}};
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        call("debug", {r.text});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
    }
}

TEST_F(string_class, debugbreak_without_a_debugger_does_nothing)
{
    // Registered under no type, so it takes neither receiver nor arguments. Coming back from the
    // call with the stack unchanged is the whole test.
    native_of("debugbreak", TYPE_NONE)();
}

// --- files ---

class string_class_files : public string_class
{
  protected:
    // A new folder for each test, so files left by one test cannot satisfy another.
    std::string folder;

    void SetUp() override
    {
        string_class::SetUp();
        // Has to be a writable array: mkdtemp replaces the six X characters in place with the name
        // it has created.
        char name[] = "/tmp/string_class_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }

    void TearDown() override
    {
        // rmdir removes only an empty folder, so a file name used by a test has to be in this list
        // or the folder stays behind. Names that were never created are simply not found.
        for (const char *f : {"/a.txt", "/b.bin", "/c.txt", "/empty.txt", "/$(touch x).txt"})
            unlink((folder + f).c_str());
        rmdir(folder.c_str());
        string_class::TearDown();
    }
};

TEST_F(string_class_files, save_load_and_write)
{
    const std::string a = folder + "/a.txt";
    // The accented letter and the character outside the BMP show that the text goes to disk as
    // UTF-8 and comes back unchanged.
    call("save_string", {a, "h\xc3\xa9llo\nw\xf0\x9f\x98\x80rld"});
    EXPECT_EQ(read_file(a, NUL), "h\xc3\xa9llo\nw\xf0\x9f\x98\x80rld");
    EXPECT_EQ(string_result("load_string", {a}), "h\xc3\xa9llo\nw\xf0\x9f\x98\x80rld");

    // Replacing a longer file leaves nothing of the old text.
    call("save_string", {a, "ab"});
    EXPECT_EQ(read_file(a, NUL), "ab");

    // An empty text makes an empty file.
    call("save_string", {a, ""});
    EXPECT_EQ(read_file(a, NUL), "");
    EXPECT_EQ(string_result("load_string", {a}), "");

    // UTF-16 units as they are, little-endian, no mark, no terminator.
    const std::string b = folder + "/b.bin";
    call("write_string", {b, "A\xc3\xa9\xf0\x9f\x98\x80"});
    // The length is given because the bytes contain zeros. "A" is 41 00, the accented letter e9
    // 00, and the last character the surrogate pair D83D DE00, stored as 3d d8 00 de: four units,
    // eight bytes.
    EXPECT_EQ(read_file(b, NUL), std::string("A\0\xe9\0\x3d\xd8\x00\xde", 8));
    call("write_string", {b, ""});
    EXPECT_EQ(read_file(b, NUL), "");

    // A path taken from a script is a file name, never a command.
    const std::string odd = folder + "/$(touch x).txt";
    call("save_string", {odd, "odd"});
    EXPECT_EQ(read_file(odd, NUL), "odd");
    // A shell given this path would have run the touch and left a file called x in the current
    // directory.
    EXPECT_NE(access("x", F_OK), 0);
}

// A file that cannot be written logs one line and leaves nothing behind;
// no name at all is ignored.
TEST_F(string_class_files, failures_log_one_line_and_write_nothing)
{
    struct row {
        const char *method;
        std::string path;
        std::string line;
    };
    // Both writers report in the same form, with the system's reason at the end. An empty or null
    // path expects an empty line field, meaning no output at all.
    const row rows[] = {
        {"save_string", folder + "/missing/folder/a.txt",
         "err: Unable to write \"" + folder + "/missing/folder/a.txt\": No such file or directory.\n"},
        {"write_string", folder + "/missing/folder/a.txt",
         "err: Unable to write \"" + folder + "/missing/folder/a.txt\": No such file or directory.\n"},
        {"save_string", "", ""},
        {"save_string", NUL, ""},
        {"write_string", folder, "err: Unable to write \"" + folder + "\": Is a directory.\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        call(r.method, {r.path, "text"});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line) << r.method << " " << r.path;
    }
    // Checked after the whole table, so neither a partial file nor a newly made "missing" folder
    // may remain.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // A path with a zero unit inside would name another file: not opened.
    call("save_string", {folder + "/c.txt" + std::string(1, '\0') + "/d", "x"});
    EXPECT_EQ(read_file(folder + "/c.txt", NUL), NUL);

    // A failed load gives null, while an existing empty file gives the empty text, as the test
    // above shows. A folder counts as unreadable.
    const std::string loads[] = {"", NUL, folder + "/none.txt", folder};
    for (const std::string &p : loads) EXPECT_EQ(string_result("load_string", {p}), NUL) << p;
}

TEST_F(string_class_files, load_goes_through_the_installed_reader)
{
    // The lambda captures nothing, so it can be passed as a plain function. It answers for one
    // name with the 11 bytes of "from loader"; returning false for other names makes the load give
    // null.
    resource_reader_set([](const char16_t *name, byte_buffer *out, int64_t *) {
        if (to_utf8(name) != "res/name.txt") return false;
        buffer_set_bytes(out, "from loader", 11);
        return true;
    });
    EXPECT_EQ(string_result("load_string", {"res/name.txt"}), "from loader");
    EXPECT_EQ(string_result("load_string", {"res/other.txt"}), NUL);
    // The reader is set globally, so it has to be taken out again or later loads would still go
    // through it.
    resource_reader_set(nullptr);
}

// --- checksums, digest, base64 ---

TEST(string_checksums, crc32_vectors)
{
    // The usual check value of CRC-32 for the nine digits.
    EXPECT_EQ(string_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(string_crc32("", 0), 0u);
    EXPECT_EQ(string_crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST_F(string_class, crc32_of_the_utf16_bytes)
{
    struct row {
        const char *text;
        uint32_t crc;
    };
    // The method hashes the stored units, not UTF-8: "a" goes in as the two bytes 61 00, so its
    // value differs from the CRC-32 of a single byte. Null and empty both feed no bytes and give
    // 0.
    const row rows[] = {{"", 0}, {NUL, 0}, {"a", 0x3D3F4819u}, {"Hello", 0x1A4F710Fu}};
    for (const row &r : rows) {
        call("crc32", {r.text});
        EXPECT_EQ(vm_pop_uint32(), r.crc) << r.text;
    }
}

TEST(string_checksums, md5_vectors)
{
    struct row {
        const char *text;
        const char *digest;
    };
    // The two longest texts need a second 64-byte block: 62 bytes plus the padding mark and the
    // 8-byte length come to 71, and 80 bytes exceed one block by themselves.
    const row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const row &r : rows) {
        uint8_t d[16];
        string_md5(r.text, strlen(r.text), d);
        // Two digits for each of 16 bytes and the terminator. Each snprintf may write three
        // characters, and its closing zero is overwritten by the next pair.
        char hex[33];
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, r.digest) << r.text;
    }
}

TEST(string_checksums, base64_vectors)
{
    // Growing one byte at a time covers the three endings: one byte left over gives two "=", two
    // give one, and a full group of three gives none.
    const std::pair<const char *, const char *> rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : rows) {
        size_t n = strlen(plain);
        EXPECT_EQ(string_base64_length(n), strlen(encoded));
        // The length does not count the terminator, hence the extra byte. Filling with "?" makes
        // the string comparison fail if the encoder does not write the closing zero itself.
        std::string out(string_base64_length(n) + 1, '?');
        EXPECT_EQ(string_base64_encode(reinterpret_cast<const uint8_t *>(plain), n, out.data()),
                  strlen(encoded));
        EXPECT_STREQ(out.c_str(), encoded);
        std::string text = encoded;
        // Decoding overwrites the encoded text in place and returns the number of bytes, so the
        // plain text is then read from the front of the same buffer.
        EXPECT_EQ(string_base64_decode(text.data()), int64_t(n)) << encoded;
        EXPECT_EQ(text.substr(0, n), plain);
    }
    // Every byte value survives.
    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    std::string enc(string_base64_length(all.size()) + 1, 0);
    string_base64_encode(reinterpret_cast<const uint8_t *>(all.data()), all.size(), enc.data());
    // 256 bytes make 86 groups, or 344 characters, in a string of 345. The first character outside
    // the alphabet must therefore be the terminator at index 344.
    EXPECT_EQ(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 0),
              enc.size() - 1);
    EXPECT_EQ(string_base64_decode(enc.data()), 256);
    EXPECT_EQ(enc.substr(0, 256), all);
}

TEST(string_checksums, base64_rejects_bad_text)
{
    // Covers lengths that are not a multiple of four, padding in the wrong place and characters
    // outside the alphabet. "Zm9v!AAA" starts with a good group and is still refused whole, and
    // the last text has four bytes, so its length alone does not rule it out.
    const char *bad[] = {"Z", "Zm9", "Zm9v!AAA", "=AAA", "A=AA", "Zm 9v", "Zm9v\n", "\xc3\xa4\xc3\xa4"};
    for (const char *b : bad) {
        // Copied because the decoder needs a writable buffer.
        std::string text = b;
        EXPECT_EQ(string_base64_decode(text.data()), -1) << b;
    }
    EXPECT_EQ(string_base64_decode(nullptr), -1);
}

// --- encryption ---

TEST_F(string_class, encrypt_decrypt_round_trips)
{
    struct row {
        size_t characters;
        size_t base64_length;
    };
    // Blocks of 32 + 16 * ceil(n / 16) bytes.
    const row rows[] = {{0, 44}, {1, 64}, {15, 64}, {16, 64}, {17, 88}};
    for (const row &r : rows) {
        std::string text;
        for (size_t i = 0; i < r.characters; i++) text += char('A' + i % 26);
        std::string sealed = string_result("encrypt", {text, "pass phrase"});
        EXPECT_EQ(sealed.size(), r.base64_length) << r.characters;
        EXPECT_EQ(string_result("decrypt", {sealed, "pass phrase"}), text) << r.characters;
        // The phrases differ only in the case of the last letter. A wrong phrase must give null,
        // not garbled text.
        EXPECT_EQ(string_result("decrypt", {sealed, "pass phrasE"}), NUL) << r.characters;
    }
}

TEST_F(string_class, encryption_details)
{
    // Padding is by UTF-8 bytes: 6 characters of 2 bytes and 5 of 1 fill 17 bytes.
    std::string wide = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x84\xc3\x96\xc3\x9c"
                       "abcde";
    std::string sealed = string_result("encrypt", {wide, "\xe2\x82\xac"});
    // The text has 11 characters but 17 bytes. Padding by characters would fill one block of 16
    // and give 64 characters here instead of 88.
    EXPECT_EQ(sealed.size(), 88u);
    EXPECT_EQ(string_result("decrypt", {sealed, "\xe2\x82\xac"}), wide);
    // Two calls differ (new vector) and both decrypt.
    std::string again = string_result("encrypt", {wide, "\xe2\x82\xac"});
    EXPECT_NE(again, sealed);
    EXPECT_EQ(string_result("decrypt", {again, "\xe2\x82\xac"}), wide);
    // A null receiver is the empty text; trailing spaces are lost.
    EXPECT_EQ(string_result("decrypt", {string_result("encrypt", {NUL, "k"}), "k"}), "");
    EXPECT_EQ(string_result("decrypt", {string_result("encrypt", {"tail  ", "k"}), "k"}), "tail");

    struct row {
        std::string text;
        const char *why;
    };
    // "QUJD" is valid base64 but only 3 bytes long. Cutting four characters leaves 84, still whole
    // groups, and the changed row swaps one letter for another of the alphabet. Both therefore
    // decode cleanly and have to be refused by the decryption itself.
    const row bad[] = {
        {"", "empty"},
        {NUL, "null"},
        {"not base64!", "bad character"},
        {"QUJD", "too short"},
        {sealed.substr(0, sealed.size() - 4), "cut"},
        {sealed.substr(0, 5) + (sealed[5] == 'A' ? "B" : "A") + sealed.substr(6), "changed"},
    };
    for (const row &b : bad) EXPECT_EQ(string_result("decrypt", {b.text, "\xe2\x82\xac"}), NUL) << b.why;

    // A pass phrase holding a zero unit is refused both ways: cut at the zero
    // it would open what "a" followed by anything else sealed.
    using namespace std::string_literals;
    std::string under_a = string_result("encrypt", {"text", "a"});
    // The second phrase is a lone zero and the third is "a" with a zero at its end, which a C
    // string could not tell from "a". Null is expected from both methods.
    for (const std::string &pass : {"a\0b"s, "\0"s, "a\0"s}) {
        EXPECT_EQ(string_result("encrypt", {"text", pass}), NUL);
        EXPECT_EQ(string_result("decrypt", {under_a, pass}), NUL);
    }
    // The right phrase still opens the text, so the refusals above were due to the phrases and not
    // to a damaged text.
    EXPECT_EQ(string_result("decrypt", {under_a, "a"}), "text");
}

// --- eval ---

// What the compile driver does for a source string: a new global scope,
// the error count reset, unresolved names reported at the end.
syntax_node *test_compile_string(const wstring *text, const char *file_name)
{
    // Parser state and the error count from an earlier text are cleared first, as the count alone
    // decides below whether this text compiled.
    parser_reset();
    lex_state.error_count = 0;
    scope_push_global();
    lex_begin(wstring_chars(text), file_name);
    // Loads the first token, which the parser expects to find ready when it starts.
    next_token();
    syntax_node *root = syntax_node_new(NODE_FILE_ROOT, 1);
    root->literal.file_name = file_name;
    parse_program(&root->children[NODE_LEFT]);
    // The root gets its symbol only if parsing went well. The count is tested again after
    // unresolved names are reported, because a call to an unknown method is an error found only
    // then.
    if (lex_state.error_count == 0) root->symbol = symbol_file_root();
    symbols_report_unresolved();
    if (lex_state.error_count == 0) return root;
    parser_free_tree(root); // a failed compile leaves nothing that points into it
    return nullptr;
}

// The eval step the compile driver installs: compile, then run the fragment.
void test_eval_text(const wstring *text, const char *file_name, byte_buffer *program)
{
    // A failed compile returns null, so nothing of the text is run, not even the statements before
    // the error.
    if (syntax_node *root = test_compile_string(text, file_name)) compile_run_fragment(root, program);
}

class string_class_eval : public string_class
{
  protected:
    // The code buffer the VM runs from. Its length after an eval shows how much code the text left
    // behind.
    byte_buffer *program = nullptr;

    // The evaluated code's static variables start at 0.
    static void SetUpTestSuite()
    {
        // This function hides the base version, so the base set-up has to be called by name.
        string_class::SetUpTestSuite();
        zero_static_areas();
    }

    void SetUp() override
    {
        string_class::SetUp();
        // As at start-up: a global scope whose first variables are the
        // system and program objects, and the program's (here empty) code.
        lex_state.error_count = 0;
        scope_push_global();
        symbols_reset_globals();
        // The order matters: these two take the first places among the globals, system before
        // program.
        declare_variable(atom_intern_name("system"), TYPE_OBJECT);
        declare_variable(atom_intern_name("program"), TYPE_OBJECT);
        program = buffer_new();
        vm_set_program_code(program);
        // The hook is global. It is installed for each test and removed in TearDown, so other
        // suites do not run with it.
        string_class_set_compiler(test_eval_text);
    }

    void TearDown() override
    {
        string_class_set_compiler(nullptr);
        // The VM has to let go of the buffer before it is freed, or it would keep a pointer to
        // released memory.
        vm_set_program_code(nullptr);
        vm_code_free(program);
        string_class::TearDown();
    }

    // The debug channel's text while eval runs the source.
    static std::string eval(const std::string &source)
    {
        // Compile errors and debug output both go to standard error, so one capture gets whichever
        // the text produced, in order.
        testing::internal::CaptureStderr();
        call("eval", {source});
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(string_class_eval, runs_loops_to_their_end)
{
    // The counter is never set, so the loop depends on the static areas having been zeroed: it
    // runs for 0 to 5 and appends six times. The variables declared here do not keep the code in
    // the buffer.
    EXPECT_EQ(eval("string s = \"\"\nint32 i\nloop i < 6\n  s = s.concat(\"x\")\n  i++\nend loop\n"
                   "s.debug()\n"),
              "xxxxxx\n");
    // Nothing declared: the code is gone again.
    EXPECT_EQ(program->length, 0);
    // A text without a final newline gets one.
    EXPECT_EQ(eval("debug(\"no newline\")"), "no newline\n");
    EXPECT_EQ(eval(""), "");
    EXPECT_EQ(program->length, 0);
}

TEST_F(string_class_eval, errors_run_nothing)
{
    struct row {
        const char *source;
        const char *message;
    };
    const row rows[] = {
        {"debug(\"before\")\nint32 = = 3\n", "eval(2) : error: expects"},
        {"debug(\"before\")\nno_such_method()\n", "eval(2) : error: method 'no_such_method' not defined\n"},
        {"debug(\"before\")\nx = 0x\n", "eval(2) : error: hex constants must have at least one hex digit\n"},
    };
    for (const row &r : rows) {
        std::string out = eval(r.source);
        // Compared as a prefix, since the first message goes on after the part given here.
        EXPECT_EQ(out.substr(0, strlen(r.message)), r.message) << r.source;
        // The word would appear only if the first line had run before the error was found.
        EXPECT_EQ(out.find("before"), std::string::npos) << r.source;
    }
    EXPECT_EQ(program->length, 0);
}

TEST_F(string_class_eval, keeps_the_code_of_what_it_declares)
{
    EXPECT_EQ(eval("method shout()\n  debug(\"from a method\")\nend method\n"), "");
    // This length is the baseline: the later text runs the method twice, and its own code has to
    // be removed again without touching the part kept here.
    int32_t kept = program->length;
    EXPECT_GT(kept, 0);
    // A later text calls the method: its code is still there.
    EXPECT_EQ(eval("shout()\nshout()\n"), "from a method\nfrom a method\n");
    EXPECT_EQ(program->length, kept);
}

TEST_F(string_class_eval, keeps_code_an_inner_eval_kept)
{
    // The outer text declares nothing, but the eval it runs keeps a method
    // behind the outer code: cutting the outer code would cut that too.
    EXPECT_EQ(eval("eval('method inner()\\n  debug(\"inner\")\\nend method\\n')\ndebug(\"outer\")\n"),
              "outer\n");
    EXPECT_GT(program->length, 0);
    int32_t kept = program->length;
    // Shows that the method's code is still usable and that the calling text leaves the kept
    // length as it was.
    EXPECT_EQ(eval("inner()\n"), "inner\n");
    EXPECT_EQ(program->length, kept);
}

TEST_F(string_class_eval, without_a_compiler_says_so)
{
    // Removes the hook that SetUp installed. A text then gives one error line, while an empty text
    // has nothing to compile and stays silent.
    string_class_set_compiler(nullptr);
    EXPECT_EQ(eval("debug(\"x\")\n"), "error: eval is not available\n");
    EXPECT_EQ(eval(""), "");
}

} // namespace
