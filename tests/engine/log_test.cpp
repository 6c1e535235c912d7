/*
 * Checks text formatting and the two ways a message leaves the program: log lines on standard
 * error, and error messages that go to a handler if one is set. Formatting is tested through two
 * small variadic wrappers, one with a roomy buffer and one whose buffer the caller picks. Output
 * tests run a callable while standard error is captured and compare the bytes. The error handler
 * is shared state for the whole process, so the test that sets it also removes it. The last test
 * writes from several threads at once and looks for torn or lost lines.
 */
#include "engine/log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Besides returning the text, checks that the reported size equals the bytes written. That holds
// only for results that fit the 512-byte buffer, so longer ones belong in format_into.
std::string fmt(const char *format, ...)
{
    char out[512];
    va_list args;
    va_start(args, format);
    int needed = format_text(out, sizeof out, format, args);
    va_end(args);
    EXPECT_EQ(size_t(needed), strlen(out)) << format;
    return out;
}

// Hands back the needed size unchecked, so callers can pass a buffer that is too small, or none at
// all with size 0.
int format_into(char *out, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int needed = format_text(out, size, format, args);
    va_end(args);
    return needed;
}

// What one call writes to the debug channel (standard error).
template <typename F>
std::string channel_text(F call)
{
    // The capture must be ended by GetCapturedStderr before another begins, so calls to
    // channel_text cannot be nested.
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

size_t utf8_characters(const std::string &s)
{
    // Counts the bytes that are not of the form 10xxxxxx: C3 A9 is one character, and a run of
    // bare 0x80 bytes is none.
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string repeat(const std::string &piece, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += piece;
    return s;
}

TEST(FormatText, Conversions)
{
    char ptr_text[32];
    // The look of %p differs between platforms, so the expected text comes from the C library
    // itself.
    snprintf(ptr_text, sizeof ptr_text, "%p", static_cast<void *>(ptr_text));
    int count = -1;
    struct format_case {
        std::string got;
        std::string want;
    };
    // Entries of a braced list are evaluated in order, so the %n case has already stored 3 in
    // count when the next entry turns it into text.
    const format_case cases[] = {
        {fmt("plain text"), "plain text"},
        {fmt("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42), "42|   42|42   |00042|+42| 42"},
        {fmt("%i %u %o %x %X %#x", -7, 7u, 8u, 255u, 255u, 255u), "-7 7 10 ff FF 0xff"},
        {fmt("%hhd %hd %hhu %ld %lld %zu %td %jd", 300, 70000, 300, -5L, -6LL, size_t(7), ptrdiff_t(-8),
             intmax_t(9)),
         "44 4464 44 -5 -6 7 -8 9"},
        {fmt("%I64d", INT64_MIN), "-9223372036854775808"},
        {fmt("%I64u", UINT64_MAX), "18446744073709551615"},
        {fmt("%I64x %I64X %08I64x", uint64_t(0xDEADBEEFCAFEull), uint64_t(0xABCull), uint64_t(0x1F)),
         "deadbeefcafe ABC 0000001f"},
        {fmt("%I64d,%d", int64_t(-1), 5), "-1,5"},
        {fmt("%f %.2f %e %g %.3g", 1.5, 3.14159, 12345.678, 0.0001, 2.0 / 3),
         "1.500000 3.14 1.234568e+04 0.0001 0.667"},
        {fmt("%Lf", 2.25L), "2.250000"},
        {fmt("%*d|%-*d|%.*f|%*d", 4, 7, 3, 7, 2, 3.14159, -3, 1), "   7|7  |3.14|1  "},
        {fmt("%c%%%s|%.3s|%5s|%-5s|", 'x', "y", "abcdef", "ab", "ab"), "x%y|abc|   ab|ab   |"},
        {fmt("%ls", u"h\u00E9\U0001F600!"), "h\xC3\xA9\xF0\x9F\x98\x80!"},
        {fmt("%ls|%s", static_cast<const char16_t *>(nullptr), static_cast<const char *>(nullptr)),
         "(null)|(null)"},
        {fmt("%.3ls|%.1ls|%4ls|", u"abcdef", u"\U0001F600x", u"ab"), "abc||  ab|"},
        {fmt("%lc%lc%lc", int(u'a'), int(u'\u20AC'), 0xD800), "a\xE2\x82\xAC\xEF\xBF\xBD"},
        {fmt("%p", static_cast<void *>(ptr_text)), ptr_text},
        {fmt("abc%n|", &count), "abc|"},
        {std::to_string(count), "3"},
        {fmt("%y %S 50%"), "%y %S 50%"},
    };
    // Some expected values are wrapped: 300 as a signed char is 300 - 256 = 44, and 70000 as a
    // short is 70000 - 65536 = 4464. A precision on %ls counts output bytes, so one byte has no
    // room for a four-byte character and nothing is written.
    for (const format_case &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatText, CutsToFitOnCharacterBoundaries)
{
    char out[8192];
    struct cut_case {
        size_t size;
        std::string text;
        std::string want;
    };
    // The size includes the terminating zero. Size 4 leaves three bytes, too few for "ab" plus a
    // three-byte sign, so the whole sign is dropped; size 6 holds all five bytes.
    const cut_case cases[] = {
        {5, "abcdefgh", "abcd"},
        {4, "ab\xE2\x82\xAC", "ab"}, // the euro sign does not fit
        {6, "ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},
        {5, "a\xF0\x9F\x98\x80z", "a"},
        {6, "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80"},
        {1, "abc", ""},
        {8192, std::string(10000, 'a'), std::string(8191, 'a')},
    };
    for (const cut_case &c : cases) {
        int needed = format_into(out, c.size, "%s", c.text.c_str());
        // The answer is the full length even when the text was cut, 10000 for the last case, so a
        // caller can detect the cut.
        EXPECT_EQ(needed, int(c.text.size()));
        EXPECT_EQ(std::string(out), c.want);
    }
    // Without room only the needed size is answered.
    EXPECT_EQ(format_into(nullptr, 0, "%d-%ls", 123, u"xy"), 6);
}

TEST(LogPrintf, WritesTheFormattedLine)
{
    EXPECT_EQ(channel_text([] { log_printf("info: %s %d %ls\n", "loaded", 3, u"fil\u00E9"); }),
              "info: loaded 3 fil\xC3\xA9\n");
    EXPECT_EQ(channel_text([] { log_printf(""); }), "");
}

// Two limits apply one after the other. 3000 four-byte characters are first cut to the buffer,
// which holds 2047 of them, and then to the channel's 1024.
TEST(LogPrintf, ChannelCutsAt1024CharactersAndTheBufferAt8191Bytes)
{
    struct long_case {
        std::string text;
        std::string want;
    };
    // A cut line keeps its line end.
    const long_case cases[] = {
        {std::string(1024, 'a'), std::string(1024, 'a')},
        {std::string(2000, 'a'), std::string(1024, 'a') + "\n"},
        {std::string(2000, 'a') + "\n", std::string(1024, 'a') + "\n"},
        {repeat("\xC3\xA9", 2000), repeat("\xC3\xA9", 1024) + "\n"},
        // 12,000 bytes: past the buffer and past the channel's limit.
        {repeat("\xF0\x9F\x98\x80", 3000), repeat("\xF0\x9F\x98\x80", 1024) + "\n"},
        {std::string(10000, 'b'), std::string(1024, 'b') + "\n"},
        // Continuation bytes alone count as no character: only the buffer cuts.
        {"a" + std::string(9000, '\x80'), "a" + std::string(8189, '\x80') + "\n"},
    };
    for (const long_case &c : cases) {
        std::string got = channel_text([&] { log_printf("%s", c.text.c_str()); });
        EXPECT_EQ(got.size(), c.want.size());
        // Comparing inside EXPECT_TRUE keeps thousands of characters out of the failure output;
        // the size check above gives the first hint.
        EXPECT_TRUE(got == c.want);
        // 1024 characters and the line end make 1025.
        EXPECT_LE(utf8_characters(got), 1025u);
    }
}

// The handler is a lambda without captures, so it passes its results to the test through these two
// variables.
std::string handled_text;
int handled_calls;

TEST(ErrorMessage, HandlerThenLog)
{
    handled_text.clear();
    handled_calls = 0;
    set_error_message_handler([](const char *text) {
        handled_text = text;
        handled_calls++;
    });
    std::string err =
        channel_text([] { error_message("%s(%d) : error: %s", "main.t", 12, "unexpected end"); });
    // With a handler set the message goes there instead of to the channel, not to both.
    EXPECT_EQ(err, "");
    EXPECT_EQ(handled_calls, 1);
    EXPECT_EQ(handled_text, "main.t(12) : error: unexpected end");

    // The handler sees at most 2,047 bytes.
    std::string long_text(5000, 'x');
    error_message("%s", long_text.c_str());
    EXPECT_EQ(handled_text, std::string(2047, 'x'));

    // Clearing the handler sends messages to the log again, where a line end is added. It also
    // keeps later tests from reaching this handler.
    set_error_message_handler(nullptr);
    err = channel_text([] { error_message("%s(%d) : warning: %s", "main.t", 3, "unused"); });
    EXPECT_EQ(err, "main.t(3) : warning: unused\n");
    // The short and the long message make 2; the warning did not reach the removed handler.
    EXPECT_EQ(handled_calls, 2);
}

TEST(LogPrintf, ConcurrentLinesNeverInterleave)
{
    const int threads = 8, lines = 200;
    std::string got = channel_text([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
            workers.emplace_back([t] {
                // Lines of different lengths, so a torn write would show.
                std::string pad(size_t(50 + 40 * t), char('a' + t));
                for (int i = 0; i < lines; i++) log_printf("info: thread %d line %d %s\n", t, i, pad.c_str());
            });
        // Joining inside the captured call ensures that all lines are written before the capture
        // ends. The longest padding is 330 characters, so no line reaches the channel limit.
        for (std::thread &w : workers) w.join();
    });
    std::set<std::string> expected;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < lines; i++)
            expected.insert("info: thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(size_t(50 + 40 * t), char('a' + t)));
    std::set<std::string> seen;
    size_t start = 0, count = 0;
    for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, count++) {
        std::string line = got.substr(start, nl - start);
        ASSERT_TRUE(expected.count(line)) << "torn line: " << line.substr(0, 80);
        seen.insert(line);
    }
    // Nothing may follow the last line end, or the final line was cut short.
    EXPECT_EQ(start, got.size());
    EXPECT_EQ(count, size_t(threads * lines));
    // 1600 lines in total and 1600 different ones seen mean that each line arrived exactly once.
    EXPECT_EQ(seen.size(), expected.size());
}

} // namespace
