// The script lexer: turns zero-terminated UTF-16 source into tokens, one at a
// time, for the recursive-descent parser. Token codes and name atoms share one
// number space: the fixed tokens are interned first (lexer_init), so the atom
// of each spelling is its token code, and an identifier's token is its atom.
#pragma once
#include "engine/buffer.h"

#include <cstdint>

typedef int32_t token_code;

enum : token_code {
    TOK_ERR = 0, // "ERR": after a reported lexer error
    TOK_EOF = 1, // "EOF"
    TOK_NL = 2,  // "NL"
    TOK_ABSORB = 3,
    TOK_ALLOW = 4,
    TOK_AND = 5, // keyword and
    TOK_AS = 6,
    TOK_ASSIGN = 7, // =
    TOK_AT = 8,
    TOK_BILINEAR = 9,
    TOK_AMP = 10,   // &
    TOK_TILDE = 11, // ~
    TOK_BAR = 12,   // |
    TOK_CARET = 13, // ^
    TOK_CASE = 14,
    TOK_COLON = 15,   // :
    TOK_COMMA = 16,   // ,
    TOK_COMMENT = 17, // reserved, never produced
    TOK_CONSTANT = 18,
    TOK_MINUS_MINUS = 19, // --
    TOK_DEFINE = 20,
    TOK_DENY = 21,
    TOK_SLASH = 22, // /
    TOK_DOT = 23,   // .
    TOK_ELSE = 24,
    TOK_ELSEIF = 25,
    TOK_END = 26,
    TOK_EQ = 27, // ==
    TOK_EVENT = 28,
    TOK_EVERY = 29,
    TOK_EXITLOOP = 30,
    TOK_GT = 31, // >
    TOK_GE = 32, // >=
    TOK_IF = 33,
    TOK_IN = 34,
    TOK_PLUS_PLUS = 35, // ++
    TOK_INCLUDE = 36,
    TOK_INSTANCE = 37,
    TOK_INT = 38,
    TOK_INT16 = 39,
    TOK_INT32 = 40,
    TOK_INT64 = 41,
    TOK_INT8 = 42,
    TOK_IS = 43,
    TOK_LABEL = 44,
    TOK_LBRACKET = 45, // [
    TOK_LBRACE = 46,   // {
    TOK_LINEAR = 47,
    TOK_LOCAL = 48,
    TOK_AND_AND = 49, // &&
    TOK_BANG = 50,    // !
    TOK_BAR_BAR = 51, // ||
    TOK_LOOP = 52,
    TOK_LPAREN = 53, // (
    TOK_SHL = 54,    // <<
    TOK_LT = 55,     // <
    TOK_LE = 56,     // <=
    TOK_METHOD = 57,
    TOK_MINUS = 58,        // -
    TOK_MINUS_ASSIGN = 59, // -=
    TOK_PERCENT = 60,      // %
    TOK_STAR = 61,         // *
    TOK_NE = 62,           // != and <>
    TOK_NOCONSUME = 63,
    TOK_NONE = 64,
    TOK_NOT = 65,
    TOK_OR = 66,
    TOK_PACKAGE = 67,
    TOK_PARENT = 68,
    TOK_PERMISSION = 69,
    TOK_PLUS = 70,        // +
    TOK_PLUS_ASSIGN = 71, // +=
    TOK_PROPERTY = 72,
    TOK_PUBLIC = 73,
    TOK_RAISE = 74,
    TOK_DOT_DOT = 75,  // ..
    TOK_RBRACKET = 76, // ]
    TOK_RBRACE = 77,   // }
    TOK_REAL = 78,
    TOK_REAL32 = 79,
    TOK_REAL64 = 80,
    TOK_REAL64_LIT = 81, // value in lex_state.real_value
    TOK_RESOURCE = 82,   // reserved
    TOK_RESUME = 83,
    TOK_RETURN = 84,
    TOK_RETURNS = 85,
    TOK_RPAREN = 86, // )
    TOK_SHR = 87,    // >>
    TOK_SELF = 88,
    TOK_STEP = 89,
    TOK_STRING = 90,
    TOK_STRING_LIT = 91, // text in lex_state.string_buffer
    TOK_SWITCH = 92,
    TOK_TWEEN = 93,
    TOK_UINT = 94,
    TOK_UINT16 = 95,
    TOK_UINT32 = 96,
    TOK_UINT32_LIT = 97, // value in lex_state.value32
    TOK_UINT64 = 98,
    TOK_UINT64_LIT = 99, // value in lex_state.value64
    TOK_UINT8 = 100,
    TOK_VARIANT = 101,
    TOK_WITH = 102,
    TOK_WSTRING = 103,     // reserved
    TOK_WSTRING_LIT = 104, // reserved, never produced
    TOK_XOR = 105,
    TOK_YIELD = 106,
    TOK_IDENTIFIER = 107, // first identifier atom; every code >= this is one
};

constexpr int32_t TOKEN_FIXED_COUNT = 107;

// The spelling of each fixed token in code order (UTF-8, ASCII only).
extern const char *const lex_token_spellings[TOKEN_FIXED_COUNT];

// Lexer state: compiler globals, main thread only. A compile sets input,
// file_name and line 1, then calls next_token for the first token.
struct lexer_state {
    const char16_t *input;  // next unread code unit; the text ends with 0
    const char16_t *end;    // the text's terminating 0 unit when its length is
                            // known (a 0 unit before it is a NUL character in
                            // the source); null: the first 0 unit ends the text
    token_code token;       // the current token the parser looks at
    int32_t line;           // 1 at the start of each file or string
    const char *file_name;  // narrow name used in messages
    wstring *identifier;    // text of the last identifier, lower-cased
    wstring *string_buffer; // text of the last string literal
    uint32_t value32;       // value of the last UINT32_LIT
    uint64_t value64;       // value of the last UINT64_LIT
    double real_value;      // value of the last REAL64_LIT
    int32_t error_count;    // compile errors so far (shared with the parser)
};

extern lexer_state lex_state;

// Where the lexer stands: what a nested compile (include, eval) saves and
// restores around itself, and what a speculative parse rewinds to. The line is
// part of it, so rewinding over a newline does not skew later line numbers.
struct lexer_mark {
    const char16_t *input;
    const char16_t *end;
    token_code token;
    int32_t line;
    const char *file_name;
    uint32_t value32;
    uint64_t value64;
    double real_value;
};

lexer_mark lex_save();
void lex_restore(const lexer_mark &mark);

// Interns the 107 token spellings in code order (into a fresh table they get
// atoms 0..106) and makes the identifier and string buffers. Safe to call
// again. The compiler's initialisation calls it before anything else interns;
// false means some spelling did not get its code (the table was not fresh).
bool lexer_init();

// Starts lexing a text: input, file name, line 1. Does not read a token.
// With a length (in units) the text ends at text[length], and a 0 unit
// before that is reported as "%s(%d) : error: NUL character in source"; with
// -1 the first 0 unit ends it.
void lex_begin(const char16_t *text, const char *file_name, int32_t length = -1);

// The next token from the input position; TOK_ERR after a reported error.
// At the end of the text it keeps answering TOK_EOF and never reads past the
// terminating 0 unit. A NUL character before the end (in code, a comment or a
// string) is reported once where it stands and lexing goes on after it.
token_code lex_next_token();

// Reads the next token into lex_state.token.
void next_token();

// Advances when the current token is `code`; otherwise reports "expects" with
// that one code through lex_expects_handler (the parser installs its own
// reporter there) and does not advance.
void expect_token(token_code code);

// Advances only when the current token is `code`; reports nothing.
bool accept_token(token_code code);

// The "expects" reporter used by expect_token. The statement parser installs
// its own (it knows about speculative parses). While none is installed a plain
// reporter is used: after the first counted error it is silent, otherwise it
// reports "expects '<token>'" (", not ..." as for the parser) and counts one.
typedef void (*lex_expects_fn)(token_code expected);
extern lex_expects_fn lex_expects_handler;

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', 0 for anything else.
int32_t hex_digit_value(char16_t c);

// base ** exponent by repeated squaring; a negative exponent gives
// 1 / base ** -exponent.
double real_pow_int(double base, int32_t exponent);
