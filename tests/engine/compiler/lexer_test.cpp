#include "engine/compiler/lexer.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> messages;

void collect_message(const char *text)
{
    messages.push_back(text);
}

// The first interning of this process happens here, so the table is fresh.
bool lexer_init_in_order()
{
    static bool in_order = lexer_init();
    return in_order;
}

// Printable form of a string literal: ASCII as is, other units as \x{hex}.
std::string show_units(const wstring *s)
{
    std::string out;
    const char16_t *u = wstring_chars(s);
    for (int32_t i = 0; i < wstring_length(s); i++) {
        if (u[i] >= 32 && u[i] < 127) {
            out += char(u[i]);
        } else {
            char hex[16];
            snprintf(hex, sizeof hex, "\\x{%x}", unsigned(u[i]));
            out += hex;
        }
    }
    return out;
}

std::string show_token(token_code t)
{
    char text[64];
    switch (t) {
        case TOK_UINT32_LIT: snprintf(text, sizeof text, "u32:%u", lex_state.value32); return text;
        case TOK_UINT64_LIT:
            snprintf(text, sizeof text, "u64:%llu", (unsigned long long) lex_state.value64);
            return text;
        case TOK_REAL64_LIT: snprintf(text, sizeof text, "r:%.15g", lex_state.real_value); return text;
        case TOK_STRING_LIT: return "s[" + show_units(lex_state.string_buffer) + "]";
        default: break;
    }
    if (t >= TOK_IDENTIFIER) {
        const wstring *name = atom_text(t);
        EXPECT_TRUE(wstring_equals(name, lex_state.identifier));
        return "id:" + to_utf8(name);
    }
    return lex_token_spellings[t];
}

struct lexed {
    std::string tokens;
    std::vector<std::string> messages;
    int32_t end_line;
};

class Lexer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(lexer_init_in_order());
        messages.clear();
        set_error_message_handler(collect_message);
        lex_state.error_count = 0;
        lex_state.token = TOK_ERR;
    }
    void TearDown() override { set_error_message_handler(nullptr); }

    // Lexes the whole text up to EOF (bounded, so a lexer that stops
    // advancing fails instead of hanging). With its length given, the text
    // ends at its size, as a compile's text does; else at its first 0 unit.
    lexed lex_all(const std::string &source_utf8, bool with_length = false)
    {
        text = to_utf16(source_utf8);
        lex_begin(text.c_str(), "test.t", with_length ? int32_t(text.size()) : -1);
        messages.clear();
        lex_state.error_count = 0;
        lexed out;
        for (int i = 0; i < 1000; i++) {
            token_code t = lex_next_token();
            if (!out.tokens.empty()) out.tokens += ' ';
            out.tokens += show_token(t);
            if (t == TOK_EOF) break;
        }
        out.messages = messages;
        out.end_line = lex_state.line;
        EXPECT_EQ(lex_state.error_count, int32_t(messages.size()));
        return out;
    }

    std::u16string text;
};

TEST_F(Lexer, FixedTokensAreTheirAtoms)
{
    for (int32_t code = 0; code < TOKEN_FIXED_COUNT; code++) {
        const wstring *text = atom_text(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_EQ(to_utf8(text), lex_token_spellings[code]) << code;
        EXPECT_EQ(atom_intern_name(lex_token_spellings[code]), code);
    }
    EXPECT_TRUE(lexer_init()); // again: nothing new is interned
    EXPECT_GE(atom_intern_name("somename"), TOK_IDENTIFIER);
}

struct lex_case {
    const char *source;
    const char *tokens;
    std::vector<std::string> messages;
};

const lex_case lex_cases[] = {
    // Integers: 32 bits when the upper half is zero, decimal wraps in 64 bits.
    {"0 42 007", "u32:0 u32:42 u32:7 EOF", {}},
    {"4294967295 4294967296", "u32:4294967295 u64:4294967296 EOF", {}},
    {"18446744073709551615 18446744073709551616", "u64:18446744073709551615 u32:0 EOF", {}},
    {"0b101 0b0 0b102", "u32:5 u32:0 u32:2 u32:2 EOF", {}},
    {"0B1", "u32:0 id:b1 EOF", {}},
    {"0x1F 0hff 0xFFFFFFFFFF 0xa.5", "u32:31 u32:255 u64:1099511627775 u32:10 . u32:5 EOF", {}},
    {"0X1 0H2", "u32:0 id:x1 u32:0 id:h2 EOF", {}},
    {"0b2", "ERR u32:2 EOF", {"test.t(1) : error: binary constants must have at least one digit"}},
    {"\n0xg", "NL ERR id:g EOF", {"test.t(2) : error: hex constants must have at least one hex digit"}},
    {"0h", "ERR EOF", {"test.t(1) : error: hex constants must have at least one hex digit"}},
    // Reals.
    {"1.5 0.25 2e3 2E-2 1.5e+1 3.",
     "r:1.5 r:0.25 r:2000 r:0.02 r:15 ERR EOF",
     {"test.t(1) : error: invalid character after decimal point in real constant"}},
    {"0.1 007.5e1 1e400 1e-400 1e99999999999999", "r:0.1 r:75 r:inf r:0 r:inf EOF", {}},
    {"1..10 1.5.5", "u32:1 .. u32:10 r:1.5 . u32:5 EOF", {}},
    {"1.e3", "ERR id:e3 EOF", {"test.t(1) : error: invalid character after decimal point in real constant"}},
    {"2e \n2e+x 2E-",
     "ERR NL ERR id:x ERR EOF",
     {"test.t(1) : error: invalid character in exponent value of real constant",
      "test.t(2) : error: invalid character in exponent value of real constant",
      "test.t(2) : error: invalid character in exponent value of real constant"}},
    // Strings: three quote characters, each closed only by itself.
    {"\"abc\" 'a\"b`c' `x'y\"`", "s[abc] s[a\"b`c] s[x'y\"] EOF", {}},
    {"''", "s[] EOF", {}},
    {"\"\\101\\x41\\f\\n\\r\\t\\q\\\\\\\"\\'\"", "s[AA\\x{c}\\x{a}\\x{d}\\x{9}q\\\"'] EOF", {}},
    {"'\\0\\7\\08\\1234567\\x12345\\xAbc'", "s[\\x{0}\\x{7}\\x{0}8\\x{3977}\\x{2345}\\x{abc}] EOF", {}},
    {"'a\\xg' b", "ERR id:b EOF", {"test.t(1) : error: hex constants must have at least one hex digit"}},
    {"'\\x\\x'", "ERR EOF", {"test.t(1) : error: hex constants must have at least one hex digit"}},
    {"\"a\nb\" #", "s[a\\x{a}b] ERR EOF", {"test.t(2) : error: syntax error"}},
    {"'a\\\nb' #", "s[a\\x{a}b] ERR EOF", {"test.t(2) : error: syntax error"}},
    // plain runs between escapes and newlines are kept whole
    {"'plain run, \\t then\nmore text\\\\end' #",
     "s[plain run, \\x{9} then\\x{a}more text\\end] ERR EOF",
     {"test.t(2) : error: syntax error"}},
    {"\"abc", "ERR EOF", {"test.t(1) : error: unexpected end of file found"}},
    {"x\n'a\nb", "id:x NL ERR EOF", {"test.t(3) : error: unexpected end of file found"}},
    {"'abc\\", "ERR EOF", {"test.t(1) : error: unexpected end of file found"}},
    // Comments.
    {"a // c\nb", "id:a NL id:b EOF", {}},
    {"a ; c = 1\nb", "id:a NL id:b EOF", {}},
    {"// only", "EOF", {}},
    {"a /* x\ny */ b #", "id:a id:b ERR EOF", {"test.t(2) : error: syntax error"}},
    {"/**/x/***/", "id:x EOF", {}},
    {"a /* b */ */", "id:a * / EOF", {}},
    {"x\n/* open\n", "id:x NL ERR EOF", {"test.t(2) : error: unexpected end of file found in comment"}},
    {"/* open", "ERR EOF", {"test.t(0) : error: unexpected end of file found in comment"}},
    // Line joining and blanks.
    {"a \\\nb #", "id:a id:b ERR EOF", {"test.t(2) : error: syntax error"}},
    {"a \\\r\nb #", "id:a id:b ERR EOF", {"test.t(2) : error: syntax error"}},
    {"a \\ b", "id:a ERR id:b EOF", {"test.t(1) : error: syntax error"}},
    {"\\", "ERR EOF", {"test.t(1) : error: syntax error"}},
    {"\t\v\f\r a \r\n", "id:a NL EOF", {}},
    // Blanks other than spaces, then a comment, a join or a slash.
    {"a\t// c\nb", "id:a NL id:b EOF", {}},
    {"a\t/ b\r/c \t; d", "id:a / id:b / id:c EOF", {}},
    {"\r\n\t\\\n x", "NL id:x EOF", {}},
    {" \t /* c */\t\r;x\n1 \v\\ 2", "NL u32:1 ERR u32:2 EOF", {"test.t(2) : error: syntax error"}},
    // Identifiers and keywords, case-insensitive.
    {"If IF if MyVar myvar $a ?b _c9 9a", "if if if id:myvar id:myvar id:$a id:?b id:_c9 u32:9 id:a EOF", {}},
    {"ERR EOF NL String_Lit INT32 And", "id:err id:eof id:nl id:string_lit int32 and EOF", {}},
    // Operators, longest match first; "<>" is "!=".
    {"! != % & && ( ) * + ++ += , - -- -= . .. / : < << <= <> = == > >= >> [ ] ^ { | || } ~",
     "! != % & && ( ) * + ++ += , - -- -= . .. / : < << <= != = == > >= >> [ ] ^ { | || } ~ EOF",
     {}},
    {"+++<<=...|||&&&", "++ + << = .. . || | && & EOF", {}},
    // The end of the text: 0 and Ctrl-Z.
    {"a\x1a b", "id:a EOF", {}},
    // Characters that start no token: one message per character.
    {"# @", "ERR ERR EOF", {"test.t(1) : error: syntax error", "test.t(1) : error: syntax error"}},
    {"\xc3\xa9 \xf0\x9f\x98\x80 \xff",
     "ERR ERR ERR EOF",
     {"test.t(1) : error: syntax error", "test.t(1) : error: syntax error",
      "test.t(1) : error: syntax error"}},
    {"'\xc3\xa9\xff'", "s[\\x{e9}\\x{fffd}] EOF", {}},
};

TEST_F(Lexer, SourceToTokensAndMessages)
{
    for (const lex_case &c : lex_cases) {
        lexed out = lex_all(c.source);
        EXPECT_EQ(out.tokens, c.tokens) << c.source;
        EXPECT_EQ(out.messages, c.messages) << c.source;
    }
}

// A zero unit inside a text of known length is a NUL character of the
// source: reported once where it stands (in code each one is an error token;
// a comment or string holding one is one error token), and lexing goes on.
// In the cases '@' stands for the zero unit.
TEST_F(Lexer, NulCharactersBeforeTheEndAreReported)
{
    const std::string nul = "test.t(1) : error: NUL character in source";
    const lex_case cases[] = {
        {"a@b", "id:a ERR id:b EOF", {nul}},
        {"x\n@@",
         "id:x NL ERR ERR EOF",
         {"test.t(2) : error: NUL character in source", "test.t(2) : error: NUL character in source"}},
        {"// c@d@\nz", "ERR NL id:z EOF", {nul}},
        {"/* 1\n@ */ b", "ERR id:b EOF", {"test.t(2) : error: NUL character in source"}},
        {"/* @", "ERR EOF", {nul, "test.t(0) : error: unexpected end of file found in comment"}},
        {"'a@b@' c", "ERR id:c EOF", {nul}},
        {"'a\\@' c", "ERR id:c EOF", {nul}},
        {"'@", "ERR EOF", {nul, "test.t(1) : error: unexpected end of file found"}},
        {"1@", "u32:1 ERR EOF", {nul}},
    };
    for (const lex_case &c : cases) {
        std::string source = c.source;
        for (char &ch : source)
            if (ch == '@') ch = '\0';
        lexed out = lex_all(source, true);
        EXPECT_EQ(out.tokens, c.tokens) << c.source;
        EXPECT_EQ(out.messages, c.messages) << c.source;
        for (int i = 0; i < 2; i++) EXPECT_EQ(lex_next_token(), TOK_EOF) << c.source;
    }
    // Without a length the first zero unit is the end of the text.
    lexed out = lex_all(std::string("a\0b", 3));
    EXPECT_EQ(out.tokens, "id:a EOF");
    EXPECT_TRUE(out.messages.empty());
}

TEST_F(Lexer, LinesCountAcrossCommentsStringsAndJoins)
{
    lexed out = lex_all("a\n/* 1\n2\n */ 'x\ny' \\\n ; c\n// d\n\"\\\n\" #");
    EXPECT_EQ(out.tokens, "id:a NL s[x\\x{a}y] NL NL s[\\x{a}] ERR EOF");
    EXPECT_EQ(out.messages, std::vector<std::string>{"test.t(9) : error: syntax error"});
    EXPECT_EQ(out.end_line, 9);
}

// An identifier is the atom of its lower-case spelling, whether the name is
// new, was lexed before in another case, or was interned elsewhere first;
// thousands of distinct names each keep their own atom when met again.
TEST_F(Lexer, IdentifiersAreTheAtomsOfTheirLowerCaseNames)
{
    atom_intern_name("made_elsewhere_7");
    std::vector<std::string> names = {"MADE_elsewhere_7", "a", "A", "b_", "B_", "made_elsewhere_7"};
    for (int i = 0; i < 3000; i++) names.push_back((i % 2 ? "Name_" : "nAME_") + std::to_string(i));
    std::string source;
    for (int pass = 0; pass < 2; pass++)
        for (const std::string &name : names) source += name + (pass ? "\n" : " ");
    text = to_utf16(source);
    lex_begin(text.c_str(), "test.t", int32_t(text.size()));
    for (int pass = 0; pass < 2; pass++) {
        for (const std::string &name : names) {
            std::string lower = name;
            for (char &c : lower) c = char(tolower(c));
            token_code t = lex_next_token();
            wstring_ptr spelling(wstring_from_utf8_n(lower.data(), lower.size()));
            ASSERT_EQ(t, atom_find(spelling.get())) << name << " pass " << pass;
            EXPECT_TRUE(wstring_equals(lex_state.identifier, spelling.get())) << name;
            if (pass) {
                EXPECT_EQ(lex_next_token(), TOK_NL);
            }
        }
    }
    EXPECT_EQ(lex_next_token(), TOK_EOF);
    EXPECT_TRUE(messages.empty());
}

// Names longer than any before them grow the identifier buffer, shorter ones
// are written over a longer one; a name ends at the first unit that cannot
// be in one, whether a digit-led number, an operator or a unit beyond ASCII.
TEST_F(Lexer, NamesOfEveryLengthEndWhereTheirUnitsEnd)
{
    const struct {
        std::string name; // in the source, followed by `after`
        const char16_t *after;
        token_code next;
    } cases[] = {
        {"x", u" ", TOK_EOF},
        {std::string(7, 'Q'), u"+", TOK_PLUS},
        {"Ab" + std::string(62, 'z'), u"\u00e9", TOK_ERR},
        {"b", u"(", TOK_LPAREN},
        {std::string(65, 'M') + "9", u"..", TOK_DOT_DOT},
        {"_$?" + std::string(1000, 'k'), u"\n", TOK_NL},
        {"c2", u" ", TOK_EOF},
        {std::string(5000, 'W'), u"", TOK_EOF},
    };
    for (const auto &c : cases) {
        messages.clear();
        text = to_utf16(c.name) + c.after;
        lex_begin(text.c_str(), "test.t", int32_t(text.size()));
        std::string lower = c.name;
        for (char &u : lower) u = char(tolower(u));
        wstring_ptr spelling(wstring_from_utf8_n(lower.data(), lower.size()));
        EXPECT_EQ(lex_next_token(), atom_intern(spelling.get())) << c.name.size();
        EXPECT_TRUE(wstring_equals(lex_state.identifier, spelling.get())) << c.name.size();
        EXPECT_EQ(lex_next_token(), c.next) << c.name.size();
    }
}

TEST_F(Lexer, EndOfTextKeepsAnsweringEof)
{
    for (const char *source : {"", "'open", "/* open", "a\x1a"}) {
        lex_all(source);
        for (int i = 0; i < 3; i++) EXPECT_EQ(lex_next_token(), TOK_EOF) << source;
    }
    lex_state.input = nullptr;
    EXPECT_EQ(lex_next_token(), TOK_EOF);
}

// Arbitrary units (lone surrogates, quotes, backslashes, comment openers)
// never make the lexer read past the terminating 0 or stop advancing.
TEST_F(Lexer, ArbitraryUnitsAlwaysReachTheEnd)
{
    const char16_t alphabet[] = {u'\'', u'"', u'`',   u'\\',  u'/',   u'*', u';', u'\n',
                                 u'\r', u'0', u'x',   u'b',   u'e',   u'.', u'9', u'<',
                                 u'>',  u'a', 0xD800, 0xDC00, 0xFFFD, 26,   u' ', u'-'};
    uint32_t state = 1;
    for (int round = 0; round < 2000; round++) {
        std::u16string source;
        int32_t length = int32_t(round % 40);
        for (int32_t i = 0; i < length; i++) {
            state = state * 214013 + 2531011;
            source += alphabet[(state >> 16) % (sizeof alphabet / sizeof alphabet[0])];
        }
        lex_begin(source.c_str(), "fuzz.t");
        int tokens = 0;
        while (lex_next_token() != TOK_EOF) ASSERT_LE(++tokens, length + 1) << round;
        ASSERT_LE(lex_state.input, source.c_str() + source.size());
    }
}

TEST_F(Lexer, MessagesTakeSourceTextOnlyAsArguments)
{
    // A file name with format directives is printed as it is.
    text = to_utf16("#");
    lex_begin(text.c_str(), "%s%n%d.t");
    EXPECT_EQ(lex_next_token(), TOK_ERR);
    EXPECT_EQ(messages, std::vector<std::string>{"%s%n%d.t(1) : error: syntax error"});
}

TEST_F(Lexer, ExpectAndAccept)
{
    text = to_utf16("( x )\ny");
    lex_begin(text.c_str(), "test.t");
    next_token();
    EXPECT_FALSE(accept_token(TOK_RPAREN));
    EXPECT_TRUE(accept_token(TOK_LPAREN));
    EXPECT_TRUE(messages.empty());
    expect_token(TOK_RPAREN); // at x: reported, not advanced
    EXPECT_GE(lex_state.token, TOK_IDENTIFIER);
    EXPECT_EQ(messages, std::vector<std::string>{"test.t(1) : error: expects ')', not an identifier"});
    EXPECT_EQ(lex_state.error_count, 1);
    expect_token(TOK_RPAREN); // one error does not cascade
    EXPECT_EQ(messages.size(), 1u);

    struct expects_case {
        token_code current, expected;
        int32_t line;
        const char *message;
    };
    const expects_case cases[] = {
        {TOK_NL, TOK_END, 3, "test.t(2) : error: expects 'end', not 'NL'"},
        {TOK_ERR, TOK_IDENTIFIER, 3, "test.t(3) : error: expects an identifier"},
        {TOK_UINT32_LIT, TOK_IDENTIFIER, 3, "test.t(3) : error: expects an identifier, not 'UINT32_LIT'"},
    };
    for (const expects_case &c : cases) {
        messages.clear();
        lex_state.error_count = 0;
        lex_state.token = c.current;
        lex_state.line = c.line;
        expect_token(c.expected);
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_EQ(lex_state.error_count, 1);
    }
}

token_code reported_code = -1;
void record_expects(token_code code)
{
    reported_code = code;
}

TEST_F(Lexer, ExpectUsesTheInstalledReporter)
{
    text = to_utf16("x");
    lex_begin(text.c_str(), "test.t");
    next_token();
    lex_expects_handler = record_expects;
    expect_token(TOK_COMMA);
    lex_expects_handler = nullptr;
    EXPECT_EQ(reported_code, TOK_COMMA);
    EXPECT_TRUE(messages.empty());
    expect_token(lex_state.token); // matches: advances to EOF
    EXPECT_EQ(lex_state.token, TOK_EOF);
}

TEST_F(Lexer, SaveAndRestoreRewindOverNewlines)
{
    text = to_utf16("a 'first'\nb 7\n");
    lex_begin(text.c_str(), "test.t");
    next_token();
    next_token();
    lexer_mark mark = lex_save();
    while (lex_state.token != TOK_EOF) next_token();
    EXPECT_EQ(lex_state.line, 3);
    lex_restore(mark);
    EXPECT_EQ(lex_state.token, TOK_STRING_LIT);
    EXPECT_EQ(lex_state.line, 1);
    next_token();
    EXPECT_EQ(lex_state.token, TOK_NL);
    EXPECT_EQ(lex_state.line, 2);
}

// A real literal is the double nearest to its decimal text, as a reader of
// the source expects (and as other languages read it); beyond the range it
// is infinite or zero.
TEST_F(Lexer, RealLiteralsAreTheNearestDoubles)
{
    const std::string zeros(400, '0');
    const std::pair<std::string, double> cases[] = {
        {"0.03125", 0.03125},
        {"0.1", 0.1},
        {"0.3", 0.3},
        {"123.456e-2", 1.23456},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"18446744073709551616.5", 18446744073709551616.5}, // past 64 bits of integer part
        {"1e400", HUGE_VAL},
        {"0.0001e-400", 0.0},
        {"0e99999999", 0.0},
        {"1" + zeros + ".0", HUGE_VAL},
        {"1" + zeros + ".0e-800", 0.0},
        {"0." + zeros + "1e500", 1e99},
    };
    for (const auto &[source, value] : cases) {
        lexed out = lex_all(source);
        EXPECT_EQ(lex_state.error_count, 0) << source;
        text = to_utf16(source);
        lex_begin(text.c_str(), "test.t", -1);
        ASSERT_EQ(lex_next_token(), TOK_REAL64_LIT) << source;
        EXPECT_EQ(lex_state.real_value, value) << source << " read as " << out.tokens;
    }
}

TEST(LexerNumbers, HexDigitValue)
{
    const std::pair<char16_t, int32_t> cases[] = {
        {u'0', 0}, {u'9', 9}, {u'a', 10}, {u'f', 15}, {u'A', 10}, {u'F', 15},  {u'g', 0},
        {u'G', 0}, {u' ', 0}, {u'/', 0},  {u':', 0},  {u'@', 0},  {0xFF10, 0},
    };
    for (auto [c, v] : cases) EXPECT_EQ(hex_digit_value(c), v) << int(c);
}

TEST(LexerNumbers, RealPowInt)
{
    struct pow_case {
        double base;
        int32_t exponent;
        double result;
    };
    const pow_case cases[] = {
        {10, 0, 1},        {10, 3, 1000},     {2, 10, 1024},       {2, -2, 0.25}, {-3, 3, -27},
        {1, INT32_MIN, 1}, {1, INT32_MAX, 1}, {10, 400, HUGE_VAL}, {10, -400, 0},
    };
    for (const pow_case &c : cases)
        EXPECT_EQ(real_pow_int(c.base, c.exponent), c.result) << c.base << "^" << c.exponent;
}

} // namespace
