// The engine's string: a byte_buffer of UTF-16 code units (length in bytes,
// always followed by a zero unit), plus helpers on plain texts for paths.
#pragma once
#include "engine/buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// A null wstring reads as an empty text wherever a row allows null.
wstring *wstring_new();
void wstring_free(wstring *s);
wstring *wstring_from_utf8(const char *text);
wstring *wstring_from_utf8_n(const char *text, size_t n);
wstring *wstring_from_wide(const char16_t *text);
// The text of n ASCII characters (every byte below 128), each widened.
wstring *wstring_from_ascii_n(const char *text, size_t n);
wstring *wstring_copy(const wstring *s);
// A new string of a's units then b's, made at its final size at once; null
// reads as "".
wstring *wstring_joined(const wstring *a, const wstring *b);
// The decimal text of an integer, as "%lld" and "%llu" write it.
wstring *wstring_from_int64(int64_t v);
wstring *wstring_from_uint64(uint64_t v);
wstring *wstring_expand_env(const char16_t *text);

wstring *wstring_set_utf8(wstring *s, const char *text);
wstring *wstring_set_wide(wstring *s, const char16_t *text);
wstring *wstring_assign(wstring *s, const wstring *other);
wstring *wstring_append_utf8(wstring *s, const char *text);
wstring *wstring_append_wide(wstring *s, const char16_t *text);
wstring *wstring_append_wide_n(wstring *s, const char16_t *text, int32_t n);
wstring *wstring_append_char(wstring *s, char16_t c);
wstring *wstring_append(wstring *s, const wstring *other);
wstring *wstring_insert_char(wstring *s, int32_t index, char16_t c);
wstring *wstring_clear(wstring *s);
wstring *wstring_lower_in_place(wstring *s);
wstring *wstring_upper_in_place(wstring *s);
wstring *wstring_to_forward_slashes(wstring *s);
wstring *wstring_to_backslashes(wstring *s);

// The text as units (never null; "" for a null string). Inline: every
// string method asks for them.
extern const char16_t wstring_empty_units[1];
inline const char16_t *wstring_chars(const wstring *s)
{
    return s && s->data ? reinterpret_cast<const char16_t *>(s->data) : wstring_empty_units;
}
inline int32_t wstring_length(const wstring *s)
{
    return s ? s->length / 2 : 0;
}
inline bool wstring_is_empty(const wstring *s)
{
    return wstring_length(s) == 0;
}
wstring *wstring_left(const wstring *s, int32_t n);
wstring *wstring_right(const wstring *s, int32_t n);
wstring *wstring_from_index(const wstring *s, int32_t i);
wstring *wstring_mid(const wstring *s, int32_t i, int32_t n);
wstring *wstring_trim(const wstring *s);
// Equal texts: at once for the same record or different lengths, else
// by their units (wstring_same_units, for texts of equal lengths).
bool wstring_same_units(const wstring *a, const wstring *b);
inline bool wstring_equals(const wstring *a, const wstring *b)
{
    if (a == b) return true;
    const int32_t bytes = a ? a->length : 0;
    if (bytes != (b ? b->length : 0)) return false;
    // Texts of 4 to 8 units (most keys) as two words that may overlap,
    // here; the others by wstring_same_units.
    if (bytes >= 8 && bytes <= 16) {
        uint64_t p[2], q[2];
        memcpy(&p[0], a->data, 8);
        memcpy(&q[0], b->data, 8);
        memcpy(&p[1], a->data + bytes - 8, 8);
        memcpy(&q[1], b->data + bytes - 8, 8);
        return ((p[0] ^ q[0]) | (p[1] ^ q[1])) == 0;
    }
    return wstring_same_units(a, b);
}
// The first of four units (as one word of each text, the first unit
// lowest) that differs or is zero in p, by its bit 15 of the answer (0
// when none): exact for the lowest such unit, all that is used.
inline uint64_t wstring_units_ending(uint64_t p, uint64_t q)
{
    constexpr uint64_t ones = 0x0001000100010001ull, highs = 0x8000800080008000ull;
    const uint64_t d = p ^ q;
    return ((d | ((d & ~highs) + ~highs)) | ((p - ones) & ~p)) & highs;
}
// Order of the units up to the first zero unit (a text's terminator or a
// zero inside it) of each, unsigned; null reads as "". Texts of 4 units
// or more both are ordered here by their first four units when they
// differ (or end) there, and when the fewer units are 8 at most by the
// last four of those and the unit after them; else from the fifth by
// wstring_compare_past_four. The others by wstring_compare_units.
int wstring_compare_units(const wstring *a, const wstring *b);
int wstring_compare_past_four(const wstring *a, const wstring *b);
inline int wstring_compare(const wstring *a, const wstring *b)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (a && b && a != b) {
        const int32_t n = a->length < b->length ? a->length : b->length; // bytes both have
        if (n >= 8) {
            uint64_t p, q;
            memcpy(&p, a->data, 8);
            memcpy(&q, b->data, 8);
            uint64_t ends = wstring_units_ending(p, q);
            if (!ends && n <= 16) {
                memcpy(&p, a->data + n - 8, 8);
                memcpy(&q, b->data + n - 8, 8);
                ends = wstring_units_ending(p, q);
                if (!ends) {
                    uint16_t x, y;
                    memcpy(&x, a->data + n, 2);
                    memcpy(&y, b->data + n, 2);
                    return int(x) - int(y);
                }
            }
            if (ends) {
                const int shift = __builtin_ctzll(ends) & ~15;
                return int(uint16_t(p >> shift)) - int(uint16_t(q >> shift));
            }
            return wstring_compare_past_four(a, b);
        }
    }
#endif
    return wstring_compare_units(a, b);
}
uint32_t wstring_hash(const wstring *s);
int32_t wstring_find(const wstring *text, const wstring *pattern, int32_t start);
int32_t wstring_find_reverse(const wstring *text, const wstring *pattern, int32_t start);
// UTF-8 form in a buffer owned by this module, one per thread, valid until the
// next call on the same thread.
const char *wstring_to_utf8(const wstring *s);

// UTF-8 <-> UTF-16 with surrogate pairs; malformed input becomes U+FFFD.
// utf8_to_utf16 decodes exactly n bytes (a zero byte is a character) and
// writes a zero unit after them: out needs room for n + 1 units. Returns the
// units written, the zero unit not counted. Each malformed sequence (bad lead,
// cut-off, overlong, encoded surrogate, above U+10FFFF) gives one U+FFFD per
// maximal ill-formed part; nothing past in + n is read.
size_t utf8_to_utf16(const char *in, size_t n, char16_t *out);
// Appends the UTF-8 form of n units to out (a std::string-like sink is not
// used so that callers in C style can size their own buffers): returns the
// bytes needed, writing at most out_size of them. Only whole characters are
// written, and a zero byte follows them when all fit with room to spare. A
// lone surrogate becomes U+FFFD. out may be null to ask for the size.
size_t utf16_to_utf8(const char16_t *in, size_t n, char *out, size_t out_size);
size_t wide_length(const char16_t *text);

// The character at units[i] of n units: a surrogate pair gives its code point
// and *units 2, anything else (a lone surrogate too) itself and *units 1.
inline uint32_t utf16_code_at(const char16_t *units, size_t n, size_t i, int32_t *count)
{
    const uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        *count = 2;
        return 0x10000 + ((c - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00);
    }
    *count = 1;
    return c;
}
// Writes the UTF-16 form of a code point (at most U+10FFFF) to out: returns
// the units written, 1 or 2.
inline int32_t utf16_put_code(uint32_t c, char16_t *out)
{
    if (c < 0x10000) {
        out[0] = char16_t(c);
        return 1;
    }
    c -= 0x10000;
    out[0] = char16_t(0xD800 + (c >> 10));
    out[1] = char16_t(0xDC00 + (c & 0x3FF));
    return 2;
}

// The same conversions on whole texts, by the same rules. A view is converted
// whole (zeros included), a string all its units, a zero-terminated text up
// to its zero; null reads as "".
std::u16string to_utf16(std::string_view text);
std::u16string to_utf16(const char *text);
std::string to_utf8(std::u16string_view text);
std::string to_utf8(const char16_t *text);
std::string to_utf8(const wstring *s);
// All the units of a string (zeros included); null reads as "".
std::u16string wstring_units(const wstring *s);

// Owns a string and frees it with wstring_free.
struct wstring_deleter {
    void operator()(wstring *s) const { wstring_free(s); }
};
using wstring_ptr = std::unique_ptr<wstring, wstring_deleter>;

uint32_t fnv1_hash(const void *bytes, size_t count);
char *ascii_rtrim(char *text);
// A resource name's index form, in place: ASCII letters lower-cased and
// backslashes turned into '/'. Returns name.
char *ascii_normalise_name(char *name);
char *ascii_to_forward_slashes(char *text);
char16_t *wide_to_forward_slashes(char16_t *text);
