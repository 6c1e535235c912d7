// The script lexer. The parser pulls one token at a time; the value of the
// last literal and identifier stays in lex_state until the next token.
#include "engine/compiler/lexer.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/wstring.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

const char *const lex_token_spellings[TOKEN_FIXED_COUNT] = {
    "ERR",         "EOF",        "NL",       "absorb",     "allow",   "and",        "as",       "=",
    "at",          "bilinear",   "&",        "~",          "|",       "^",          "case",     ":",
    ",",           "comment",    "constant", "--",         "define",  "deny",       "/",        ".",
    "else",        "elseif",     "end",      "==",         "event",   "every",      "exitloop", ">",
    ">=",          "if",         "in",       "++",         "include", "instance",   "int",      "int16",
    "int32",       "int64",      "int8",     "is",         "label",   "[",          "{",        "linear",
    "local",       "&&",         "!",        "||",         "loop",    "(",          "<<",       "<",
    "<=",          "method",     "-",        "-=",         "%",       "*",          "!=",       "noconsume",
    "none",        "not",        "or",       "package",    "parent",  "permission", "+",        "+=",
    "property",    "public",     "raise",    "..",         "]",       "}",          "real",     "real32",
    "real64",      "REAL64_LIT", "resource", "resume",     "return",  "returns",    ")",        ">>",
    "self",        "step",       "string",   "STRING_LIT", "switch",  "tween",      "uint",     "uint16",
    "uint32",      "UINT32_LIT", "uint64",   "UINT64_LIT", "uint8",   "variant",    "with",     "wstring",
    "WSTRING_LIT", "xor",        "yield",
};

lexer_state lex_state = {};
lex_expects_fn lex_expects_handler = nullptr;

static const char16_t lex_empty_text[1] = {0};

// Exponents are accumulated only up to this magnitude: 10 to this power is
// already infinite (or its inverse zero), and a longer digit run must not
// overflow the counter.
static const int32_t LEX_EXPONENT_LIMIT = 1000000;

static const char *lex_file_name()
{
    return lex_state.file_name ? lex_state.file_name : "";
}

static void lex_ensure_buffers()
{
    if (!lex_state.identifier) lex_state.identifier = wstring_new();
    if (!lex_state.string_buffer) lex_state.string_buffer = wstring_new();
}

// Reports one lexer error (the format carries the "%s(%d)" prefix), counts it
// and gives the error token.
[[gnu::noinline, gnu::cold]] static token_code lex_error(const char *format, int32_t line)
{
    error_message(format, lex_file_name(), line);
    lex_state.error_count++;
    return TOK_ERR;
}

bool lexer_init()
{
    bool in_order = true;
    for (int32_t code = 0; code < TOKEN_FIXED_COUNT; code++)
        if (atom_intern_name(lex_token_spellings[code]) != code) in_order = false;
    lex_ensure_buffers();
    return in_order;
}

void lex_begin(const char16_t *text, const char *file_name, int32_t length)
{
    lex_state.input = text ? text : lex_empty_text;
    lex_state.end = text && length >= 0 ? text + length : nullptr;
    lex_state.file_name = file_name;
    lex_state.line = 1;
}

lexer_mark lex_save()
{
    return lexer_mark{lex_state.input,     lex_state.end,     lex_state.token,   lex_state.line,
                      lex_state.file_name, lex_state.value32, lex_state.value64, lex_state.real_value};
}

void lex_restore(const lexer_mark &mark)
{
    lex_state.input = mark.input;
    lex_state.end = mark.end;
    lex_state.token = mark.token;
    lex_state.line = mark.line;
    lex_state.file_name = mark.file_name;
    lex_state.value32 = mark.value32;
    lex_state.value64 = mark.value64;
    lex_state.real_value = mark.real_value;
}

int32_t hex_digit_value(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return 0;
}

double real_pow_int(double base, int32_t exponent)
{
    // Widened first: the magnitude of INT32_MIN does not fit an int32.
    int64_t e = exponent;
    uint64_t n = e < 0 ? uint64_t(-e) : uint64_t(e);
    double result = 1.0;
    double square = base;
    while (n) {
        if (n & 1) result *= square;
        square *= square;
        n >>= 1;
    }
    return e < 0 ? 1.0 / result : result;
}

// A 0 unit is the end of the text only where the text ends; one before that
// is a NUL character of the source (a file read with a zero byte in it).
static bool lex_at_end(const char16_t *p)
{
    return *p == 0 && (!lex_state.end || p >= lex_state.end);
}
static bool lex_at_nul(const char16_t *p)
{
    return *p == 0 && !lex_at_end(p);
}

static void lex_report_nul()
{
    lex_error("%s(%d) : error: NUL character in source", lex_state.line);
}

static constexpr bool lex_is_digit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}
static bool lex_is_octal(char16_t c)
{
    return c >= u'0' && c <= u'7';
}
static bool lex_is_hex(char16_t c)
{
    return lex_is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
static constexpr bool lex_is_ident_start(char16_t c)
{
    return c == u'$' || c == u'?' || c == u'_' || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
static constexpr bool lex_is_ident_char(char16_t c)
{
    return lex_is_ident_start(c) || lex_is_digit(c);
}
// Blanks between tokens (a newline is a token of its own).
static constexpr bool lex_is_blank(char16_t c)
{
    return c == 9 || c == 11 || c == 12 || c == 13 || c == 32;
}
static constexpr char16_t lex_lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

// The tests above for every ASCII unit, made once at compile time: the
// scanner's loops look a unit up instead of comparing it with each range.
// Units from 128 up are none of these.
// LEX_SKIP: a unit that may start a comment or join a line.
enum : uint8_t { LEX_BLANK = 1, LEX_IDENT_START = 2, LEX_DIGIT = 4, LEX_SKIP = 8 };
struct lex_ascii_table {
    uint8_t classes[128];
    char16_t name_unit[128]; // a unit of a name as the name keeps it (lower case); 0: none
};
static constexpr lex_ascii_table lex_make_ascii_table()
{
    lex_ascii_table t{};
    for (char16_t c = 0; c < 128; c++) {
        t.classes[c] = uint8_t(
            (lex_is_blank(c) ? LEX_BLANK : 0) | (lex_is_ident_start(c) ? LEX_IDENT_START : 0) |
            (lex_is_digit(c) ? LEX_DIGIT : 0) | (c == u'/' || c == u';' || c == u'\\' ? LEX_SKIP : 0));
        t.name_unit[c] = lex_is_ident_char(c) ? lex_lower(c) : 0;
    }
    return t;
}
static constexpr lex_ascii_table lex_ascii = lex_make_ascii_table();
static uint8_t lex_class(char16_t c)
{
    return c < 128 ? lex_ascii.classes[c] : 0;
}

static token_code lex_integer(uint64_t value)
{
    lex_state.value64 = value;
    if ((value >> 32) == 0) {
        lex_state.value32 = uint32_t(value);
        return TOK_UINT32_LIT;
    }
    return TOK_UINT64_LIT;
}

// Binary, hexadecimal, decimal and real literals; p is at the first digit.
// Kept out of the scanner (as are strings and comments), so that the path
// of names, operators and blanks stays short.
[[gnu::noinline]] static token_code lex_number(const char16_t *&p)
{
    const char16_t *digits = p;
    uint64_t value = 0;
    if (p[0] == u'0' && p[1] == u'b') {
        p += 2;
        if (*p != u'0' && *p != u'1')
            return lex_error("%s(%d) : error: binary constants must have at least one digit", lex_state.line);
        while (*p == u'0' || *p == u'1') value = value * 2 + uint64_t(*p++ - u'0');
        return lex_integer(value);
    }
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'h')) {
        p += 2;
        if (!lex_is_hex(*p))
            return lex_error("%s(%d) : error: hex constants must have at least one hex digit",
                             lex_state.line);
        while (lex_is_hex(*p)) value = value * 16 + uint64_t(hex_digit_value(*p++));
        return lex_integer(value);
    }
    // Decimal digits wrap in 64 bits without a message.
    while (lex_is_digit(*p)) value = value * 10 + uint64_t(*p++ - u'0');

    bool fraction = *p == u'.' && lex_is_digit(p[1]);
    bool exponent = *p == u'e' || *p == u'E';
    if (*p == u'.' && !fraction) {
        if (p[1] == u'.') return lex_integer(value); // a range: 1..5
        p++;
        return lex_error("%s(%d) : error: invalid character after decimal point in real constant",
                         lex_state.line);
    }
    if (!fraction && !exponent) return lex_integer(value);

    // The real is the double nearest to the decimal text (digit by digit
    // sums of powers of 0.1 would be off in the last bits: 0.03125 was not
    // 2^-5), read after the checks below.
    std::string text;
    while (digits < p) text += char(*digits++);
    if (fraction) {
        text += *p++ == u'.' ? "." : "";
        while (lex_is_digit(*p)) text += char(*p++);
    }
    if (*p == u'e' || *p == u'E') {
        p++;
        bool negative = false;
        if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
        if (!lex_is_digit(*p))
            return lex_error("%s(%d) : error: invalid character in exponent value of real constant",
                             lex_state.line);
        int32_t e = 0;
        while (lex_is_digit(*p)) {
            if (e < LEX_EXPONENT_LIMIT) e = e * 10 + (*p - u'0');
            p++;
        }
        text += negative ? "e-" : "e";
        text += std::to_string(e);
    }
    double real = 0;
    auto read = std::from_chars(text.data(), text.data() + text.size(), real);
    if (read.ec == std::errc::result_out_of_range) {
        // Too large is infinite, too small zero: by the place of the first
        // non-zero digit and the exponent.
        size_t e_at = std::min(text.find('e'), text.size());
        int64_t place = 0, seen = 0; // digits before the point, from the first non-zero one
        bool point = false, nonzero = false;
        for (size_t i = 0; i < e_at; i++) {
            if (text[i] == '.') {
                point = true;
                continue;
            }
            nonzero = nonzero || text[i] != '0';
            if (!point && nonzero) seen++;
            if (point && !nonzero) place--;
        }
        place += seen;
        if (e_at < text.size()) place += std::stoll(text.substr(e_at + 1));
        real = place > 0 ? HUGE_VAL : 0.0;
    }
    lex_state.real_value = real;
    return TOK_REAL64_LIT;
}

// A string literal; p is at the opening quote, which only the same quote
// character closes. A bad escape is reported once and the literal is still
// read to its end, so its remaining text does not turn into tokens.
[[gnu::noinline]] static token_code lex_string(const char16_t *&p)
{
    char16_t quote = *p++;
    wstring *out = lex_state.string_buffer;
    wstring_clear(out);
    bool bad = false;
    for (;;) {
        // A run of plain units (none of the quote, a backslash, a newline or
        // a 0 unit) goes into the text at once rather than unit by unit.
        const char16_t *run = p;
        while (*p != quote && *p != u'\\' && *p != u'\n' && *p != 0) p++;
        if (p != run) buffer_append(out, run, int32_t(p - run) * 2);
        char16_t c = *p;
        if (lex_at_end(p)) return lex_error("%s(%d) : error: unexpected end of file found", lex_state.line);
        p++;
        if (c == 0) {
            if (!bad) lex_report_nul();
            bad = true;
            continue;
        }
        if (c == quote) break;
        if (c != u'\\') {
            if (c == u'\n') lex_state.line++;
            wstring_append_char(out, c);
            continue;
        }
        c = *p;
        if (c == 0) continue; // reported above as the end of the text or a NUL
        if (lex_is_octal(c)) {
            uint32_t v = 0;
            while (lex_is_octal(*p)) v = (v * 8 + uint32_t(*p++ - u'0')) & 0xFFFF;
            wstring_append_char(out, char16_t(v));
            continue;
        }
        p++;
        if (c == u'x') {
            if (!lex_is_hex(*p)) {
                if (!bad)
                    lex_error("%s(%d) : error: hex constants must have at least one hex digit",
                              lex_state.line);
                bad = true;
                continue;
            }
            uint32_t v = 0;
            while (lex_is_hex(*p)) v = (v * 16 + uint32_t(hex_digit_value(*p++))) & 0xFFFF;
            wstring_append_char(out, char16_t(v));
            continue;
        }
        switch (c) {
            case u'f': c = 12; break;
            case u'n': c = 10; break;
            case u'r': c = 13; break;
            case u't': c = 9; break;
            case u'\n': lex_state.line++; break; // kept, and still a line of the source
            default: break;
        }
        wstring_append_char(out, c);
    }
    return bad ? TOK_ERR : TOK_STRING_LIT;
}

// An identifier, lower-cased into lex_state.identifier; its atom is
// interned with the hash made on the way.
[[gnu::noinline]] static token_code lex_identifier(const char16_t *&p)
{
    wstring *out = lex_state.identifier;
    const char16_t *start = p;
    // One pass reads, lower-cases, hashes and writes the units over the last
    // identifier, as far as the buffer has room for them and the zero.
    char16_t *units = out && out->data ? reinterpret_cast<char16_t *>(out->data) : nullptr;
    int32_t room = units ? out->capacity / 2 - 1 : -1;
    uint32_t hash = atom_hash_start;
    int32_t n = 0;
    // Within the room the units are written as they are read; a longer name
    // is hashed on without writing.
    for (; n < room; n++) {
        char16_t c = start[n];
        if (c >= 128 || (c = lex_ascii.name_unit[c]) == 0) break;
        hash = atom_hash_step(hash, c);
        units[n] = c;
    }
    if (n >= room) {
        for (char16_t c = start[n]; c < 128 && (c = lex_ascii.name_unit[c]) != 0; c = start[++n])
            hash = atom_hash_step(hash, c);
    }
    p = start + n;
    if (n > room) {
        // A longer name than the buffer held: it grows, and the units are
        // written again (unit by unit, as far as it goes, when it cannot).
        if (out && out->capacity < 2 * n + 2) buffer_reserve(out, 2 * n + 2);
        units = out && out->capacity >= 2 * n + 2 ? reinterpret_cast<char16_t *>(out->data) : nullptr;
        if (!units) wstring_clear(out);
        for (int32_t i = 0; i < n; i++) {
            char16_t c = lex_lower(start[i]);
            if (units)
                units[i] = c;
            else
                wstring_append_char(out, c);
        }
    }
    if (units) {
        units[n] = 0;
        out->length = 2 * n;
    }
    return token_code(atom_intern_hashed(out, hash));
}

// Operators, longest match first; 0 when c starts none.
static token_code lex_operator(const char16_t *&p)
{
    char16_t c = p[0];
    char16_t n = p[1];
    token_code one = TOK_ERR;
    token_code two = TOK_ERR; // the two-unit form when the second unit matches
    switch (c) {
        case u'!':
            one = TOK_BANG;
            if (n == u'=') two = TOK_NE;
            break;
        case u'%': one = TOK_PERCENT; break;
        case u'&':
            one = TOK_AMP;
            if (n == u'&') two = TOK_AND_AND;
            break;
        case u'(': one = TOK_LPAREN; break;
        case u')': one = TOK_RPAREN; break;
        case u'*': one = TOK_STAR; break;
        case u'+':
            one = TOK_PLUS;
            if (n == u'+')
                two = TOK_PLUS_PLUS;
            else if (n == u'=')
                two = TOK_PLUS_ASSIGN;
            break;
        case u',': one = TOK_COMMA; break;
        case u'-':
            one = TOK_MINUS;
            if (n == u'-')
                two = TOK_MINUS_MINUS;
            else if (n == u'=')
                two = TOK_MINUS_ASSIGN;
            break;
        case u'.':
            one = TOK_DOT;
            if (n == u'.') two = TOK_DOT_DOT;
            break;
        case u'/': one = TOK_SLASH; break;
        case u':': one = TOK_COLON; break;
        case u'<':
            one = TOK_LT;
            if (n == u'<')
                two = TOK_SHL;
            else if (n == u'=')
                two = TOK_LE;
            else if (n == u'>')
                two = TOK_NE;
            break;
        case u'=':
            one = TOK_ASSIGN;
            if (n == u'=') two = TOK_EQ;
            break;
        case u'>':
            one = TOK_GT;
            if (n == u'=')
                two = TOK_GE;
            else if (n == u'>')
                two = TOK_SHR;
            break;
        case u'[': one = TOK_LBRACKET; break;
        case u']': one = TOK_RBRACKET; break;
        case u'^': one = TOK_CARET; break;
        case u'{': one = TOK_LBRACE; break;
        case u'|':
            one = TOK_BAR;
            if (n == u'|') two = TOK_BAR_BAR;
            break;
        case u'}': one = TOK_RBRACE; break;
        case u'~': one = TOK_TILDE; break;
        default: return TOK_ERR;
    }
    if (two != TOK_ERR) {
        p += 2;
        return two;
    }
    p += 1;
    return one;
}

// Skips blanks, comments and joined lines up to the next token's first unit.
// False after a reported error (end of text inside a block comment, or a
// backslash that joins no line).
[[gnu::noinline]] static bool lex_skip_comments(const char16_t *&p)
{
    bool nul = false; // a NUL inside a comment: reported once, the comment still skipped
    for (;;) {
        char16_t c = *p;
        if (lex_class(c) & LEX_BLANK) {
            p++;
        } else if (c == u'/' && p[1] == u'*') {
            p += 2;
            for (;;) {
                if (lex_at_end(p)) {
                    lex_error("%s(%d) : error: unexpected end of file found in comment", lex_state.line - 1);
                    return false;
                }
                if (*p == 0 && !nul) {
                    lex_report_nul();
                    nul = true;
                }
                if (p[0] == u'*' && p[1] == u'/') break;
                if (*p == u'\n') lex_state.line++;
                p++;
            }
            p += 2;
        } else if ((c == u'/' && p[1] == u'/') || c == u';') {
            while (!lex_at_end(p) && *p != u'\n') { // the newline is the next token
                if (*p == 0 && !nul) {
                    lex_report_nul();
                    nul = true;
                }
                p++;
            }
        } else if (c == u'\\') {
            if (p[1] == u'\n') {
                p += 2;
            } else if (p[1] == u'\r' && p[2] == u'\n') {
                p += 3;
            } else {
                p++;
                lex_error("%s(%d) : error: syntax error", lex_state.line);
                return false;
            }
            lex_state.line++;
        } else {
            return !nul;
        }
    }
}

static token_code lex_scan(const char16_t *&p)
{
    // The spaces that most tokens follow are skipped here; other blanks,
    // comments and joined lines by lex_skip_comments. One lookup of the
    // unit after the spaces tells both that and what token it starts.
    const char16_t *q = p; // a local, so the loop keeps it in a register
    while (*q == u' ') q++;
    p = q;
    uint8_t classes = lex_class(*q);
    if (classes & (LEX_BLANK | LEX_SKIP)) {
        if (!lex_skip_comments(p)) return TOK_ERR;
        classes = lex_class(*p);
    }
    char16_t c = *p;
    // Names and numbers first: the most common tokens, and no unit of the
    // tests below starts one.
    if (classes & LEX_IDENT_START) return lex_identifier(p);
    if (classes & LEX_DIGIT) return lex_number(p);
    if (lex_at_nul(p)) {
        p++;
        lex_report_nul();
        return TOK_ERR;
    }
    if (c == 0 || c == 26) return TOK_EOF; // stays put: the end answers EOF again
    if (c == u'\n') {
        p++;
        lex_state.line++;
        return TOK_NL;
    }
    if (c == u'"' || c == u'\'' || c == u'`') return lex_string(p);
    token_code op = lex_operator(p);
    if (op != TOK_ERR) return op;
    // One character, one message: a surrogate pair is skipped whole.
    p++;
    if (c >= 0xD800 && c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) p++;
    return lex_error("%s(%d) : error: syntax error", lex_state.line);
}

token_code lex_next_token()
{
    if (!lex_state.input) lex_state.input = lex_empty_text;
    lex_ensure_buffers();
    const char16_t *p = lex_state.input;
    token_code token = lex_scan(p);
    lex_state.input = p;
    return token;
}

void next_token()
{
    lex_state.token = lex_next_token();
}

// The plain "expects" report for one token code, used until the parser
// installs its own reporter.
static void lex_report_expects(token_code expected)
{
    if (lex_state.error_count != 0) return;
    token_code current = lex_state.token;
    int32_t line = current == TOK_NL ? lex_state.line - 1 : lex_state.line;
    bool expected_fixed = expected >= 0 && expected < TOKEN_FIXED_COUNT;
    const char *expected_open = expected_fixed ? " '" : " an identifier";
    const char *expected_text = expected_fixed ? lex_token_spellings[expected] : "";
    const char *expected_close = expected_fixed ? "'" : "";
    const char *current_open = "";
    const char *current_text = "";
    const char *current_close = "";
    if (current >= TOKEN_FIXED_COUNT || current < 0) {
        current_open = ", not an identifier";
    } else if (current != TOK_ERR) {
        current_open = ", not '";
        current_text = lex_token_spellings[current];
        current_close = "'";
    }
    error_message("%s(%d) : error: expects%s%s%s%s%s%s", lex_file_name(), line, expected_open, expected_text,
                  expected_close, current_open, current_text, current_close);
    lex_state.error_count++;
}

void expect_token(token_code code)
{
    if (lex_state.token == code) {
        next_token();
        return;
    }
    if (lex_expects_handler)
        lex_expects_handler(code);
    else
        lex_report_expects(code);
}

bool accept_token(token_code code)
{
    if (lex_state.token != code) return false;
    next_token();
    return true;
}
