#include "engine/wstring.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

constexpr char16_t replacement = 0xFFFD;
constexpr int32_t expand_limit = 4096; // characters kept of an expanded text

// Room for `bytes` more bytes plus the terminator, by the buffer growth rule.
bool make_room(wstring *s, size_t bytes)
{
    size_t needed = size_t(s->length) + bytes + 2;
    if (bytes > size_t(INT32_MAX) || needed > size_t(INT32_MAX)) return false;
    if (int32_t(needed) > s->capacity) buffer_reserve(s, buffer_grow_capacity(s->capacity, int32_t(needed)));
    return s->capacity >= int32_t(needed);
}

char16_t *units_of(wstring *s)
{
    return reinterpret_cast<char16_t *>(s->data);
}

// Decodes n UTF-8 bytes and appends them; false (text unchanged) when the
// room cannot be had.
bool append_utf8_n(wstring *s, const char *text, size_t n)
{
    if (!text || n == 0) return true;
    // One unit per byte at most, plus the decoder's terminating unit.
    if (n > size_t(INT32_MAX) / 2 || !make_room(s, 2 * n)) return false;
    size_t units = utf8_to_utf16(text, n, units_of(s) + s->length / 2);
    s->length += int32_t(2 * units);
    buffer_terminate(s);
    return true;
}

wstring *new_from_units(const char16_t *units, int32_t count)
{
    return buffer_from_bytes(units, count > 0 ? count * 2 : 0);
}

// White space and case by ASCII rules plus the wide-character tables of the
// "C" locale (the process never changes its locale).
bool is_space(char16_t c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || iswspace(wint_t(c));
}

char16_t to_lower(char16_t c)
{
    if (c >= 'A' && c <= 'Z') return char16_t(c + 32);
    wint_t r = towlower(wint_t(c));
    return r <= 0xFFFF ? char16_t(r) : c;
}

char16_t to_upper(char16_t c)
{
    if (c >= 'a' && c <= 'z') return char16_t(c - 32);
    wint_t r = towupper(wint_t(c));
    return r <= 0xFFFF ? char16_t(r) : c;
}

wstring *map_units(wstring *s, char16_t (*map)(char16_t))
{
    if (!s) return s;
    char16_t *u = units_of(s);
    for (int32_t i = 0, n = s->length / 2; i < n; i++) u[i] = map(u[i]);
    return s;
}

// Backslashes to "/" from `from` on.
template <typename C>
void slashes_forward(C *text, size_t from, size_t n)
{
    for (size_t i = from; i < n; i++)
        if (text[i] == C('\\')) text[i] = C('/');
}

// A leading pair of backslashes (a network path) is kept.
template <typename C>
size_t network_prefix(const C *text, size_t n)
{
    return n >= 2 && text[0] == C('\\') && text[1] == C('\\') ? 2 : 0;
}

// The word at byte `at` of both texts is the same.
template <typename W>
bool same_bytes(const uint8_t *x, const uint8_t *y, size_t at)
{
    W p, q;
    memcpy(&p, x + at, sizeof p);
    memcpy(&q, y + at, sizeof q);
    return p == q;
}

uint64_t word_difference(const uint8_t *x, const uint8_t *y, size_t at)
{
    uint64_t p, q;
    memcpy(&p, x + at, 8);
    memcpy(&q, y + at, 8);
    return p ^ q;
}

// "00" to "99": the two digits of each number below 100.
constexpr std::array<char16_t, 200> digit_pairs = [] {
    std::array<char16_t, 200> pairs{};
    for (int i = 0; i < 100; i++) {
        pairs[size_t(2 * i)] = char16_t(u'0' + i / 10);
        pairs[size_t(2 * i + 1)] = char16_t(u'0' + i % 10);
    }
    return pairs;
}();

// Digits of the magnitude, after a '-' when negative. Two digits a step,
// which halves the chain of divisions.
wstring *decimal_text(uint64_t magnitude, bool negative)
{
    char16_t units[21]; // the 20 digits of the largest magnitude and a sign
    char16_t *p = units + 21;
    while (magnitude >= 100) {
        size_t pair = size_t(magnitude % 100) * 2;
        magnitude /= 100;
        *--p = digit_pairs[pair + 1];
        *--p = digit_pairs[pair];
    }
    if (magnitude >= 10) {
        *--p = digit_pairs[size_t(magnitude) * 2 + 1];
        *--p = digit_pairs[size_t(magnitude) * 2];
    } else {
        *--p = char16_t(u'0' + magnitude);
    }
    if (negative) *--p = u'-';
    return new_from_units(p, int32_t(units + 21 - p));
}

bool matches_at(const char16_t *text, const char16_t *pattern, int32_t at, int32_t n)
{
    return memcmp(text + at, pattern, size_t(n) * 2) == 0;
}

// Continuation-byte range allowed right after a lead byte, so that overlong
// forms, encoded surrogates and values past U+10FFFF are refused at once.
struct lead_rule {
    int extra;         // continuation bytes that follow
    uint8_t low, high; // range of the first continuation byte
    uint32_t bits;     // value bits of the lead
};

bool lead_rule_of(uint8_t c, lead_rule &r)
{
    if (c >= 0xC2 && c <= 0xDF)
        r = {1, 0x80, 0xBF, uint32_t(c & 0x1F)};
    else if (c == 0xE0)
        r = {2, 0xA0, 0xBF, 0};
    else if (c == 0xED)
        r = {2, 0x80, 0x9F, 0xD};
    else if (c >= 0xE1 && c <= 0xEF)
        r = {2, 0x80, 0xBF, uint32_t(c & 0x0F)};
    else if (c == 0xF0)
        r = {3, 0x90, 0xBF, 0};
    else if (c >= 0xF1 && c <= 0xF3)
        r = {3, 0x80, 0xBF, uint32_t(c & 0x07)};
    else if (c == 0xF4)
        r = {3, 0x80, 0x8F, 4};
    else
        return false;
    return true;
}

// Per-thread result buffer of wstring_to_utf8, freed when its thread ends.
struct utf8_result {
    byte_buffer *buffer = nullptr;
    ~utf8_result() { buffer_free(buffer); }
};

thread_local utf8_result utf8_out;

// Appends the units of a UTF-8 text (the environment's values) to units.
void append_utf8_units(std::vector<char16_t> &units, const char *text)
{
    size_t n = strlen(text);
    size_t at = units.size();
    units.resize(at + n + 1);
    units.resize(at + utf8_to_utf16(text, n, units.data() + at));
}

} // namespace

// ---- conversion ----

size_t utf8_to_utf16(const char *in, size_t n, char16_t *out)
{
    const auto *p = reinterpret_cast<const uint8_t *>(in);
    size_t i = 0, w = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Plain ASCII, sixteen bytes at a time, each widened to its unit.
        for (; i + 16 <= n; i += 16, w += 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            if (_mm_movemask_epi8(bytes)) break;
            __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + w), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + w + 8), _mm_unpackhi_epi8(bytes, zero));
        }
#endif
        // Plain ASCII, eight bytes at a time.
        for (uint64_t eight; i + 8 <= n; i += 8, w += 8) {
            std::memcpy(&eight, p + i, sizeof eight);
            if (eight & 0x8080808080808080u) break;
            for (size_t k = 0; k < 8; k++) out[w + k] = char16_t(p[i + k]);
        }
        if (i >= n) break;
        uint8_t c = p[i];
        if (c < 0x80) {
            out[w++] = c;
            i++;
            continue;
        }
        lead_rule r;
        if (!lead_rule_of(c, r)) { // stray continuation, C0/C1 or F5..FF
            out[w++] = replacement;
            i++;
            continue;
        }
        // Take the longest well-formed prefix; a cut-off sequence becomes one
        // replacement and decoding resumes at the byte that broke it.
        uint32_t value = r.bits;
        size_t j = i + 1;
        int got = 0;
        for (; got < r.extra && j < n; got++, j++) {
            uint8_t low = got == 0 ? r.low : 0x80, high = got == 0 ? r.high : 0xBF;
            if (p[j] < low || p[j] > high) break;
            value = (value << 6) | (p[j] & 0x3F);
        }
        i = j;
        if (got < r.extra) {
            out[w++] = replacement;
        } else {
            w += size_t(utf16_put_code(value, out + w));
        }
    }
    out[w] = 0;
    return w;
}

size_t utf16_to_utf8(const char16_t *in, size_t n, char *out, size_t out_size)
{
    size_t needed = 0;
    bool fits = true;
    for (size_t i = 0; i < n; i++) {
        int32_t units;
        uint32_t c = utf16_code_at(in, n, i, &units);
        i += size_t(units - 1);
        if (c >= 0xD800 && c <= 0xDFFF) c = replacement; // a lone surrogate has no UTF-8 form
        uint8_t bytes[4];
        size_t len;
        if (c < 0x80) {
            bytes[0] = uint8_t(c);
            len = 1;
        } else if (c < 0x800) {
            bytes[0] = uint8_t(0xC0 | (c >> 6));
            bytes[1] = uint8_t(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            bytes[0] = uint8_t(0xE0 | (c >> 12));
            bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = uint8_t(0x80 | (c & 0x3F));
            len = 3;
        } else {
            bytes[0] = uint8_t(0xF0 | (c >> 18));
            bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = uint8_t(0x80 | (c & 0x3F));
            len = 4;
        }
        // Only whole characters are written.
        if (fits && out && needed + len <= out_size)
            memcpy(out + needed, bytes, len);
        else
            fits = false;
        needed += len;
    }
    if (fits && out && needed < out_size) out[needed] = 0;
    return needed;
}

size_t wide_length(const char16_t *text)
{
    size_t n = 0;
    if (text)
        while (text[n]) n++;
    return n;
}

std::u16string to_utf16(std::string_view text)
{
    // One unit per byte at most, plus the decoder's terminating unit.
    std::u16string out(text.size() + 1, u'\0');
    out.resize(utf8_to_utf16(text.data(), text.size(), out.data()));
    return out;
}

std::string to_utf8(std::u16string_view text)
{
    size_t need = utf16_to_utf8(text.data(), text.size(), nullptr, 0);
    std::string out(need + 1, '\0');
    utf16_to_utf8(text.data(), text.size(), out.data(), out.size());
    out.resize(need);
    return out;
}

std::u16string to_utf16(const char *text)
{
    return to_utf16(text ? std::string_view(text) : std::string_view());
}

std::string to_utf8(const char16_t *text)
{
    return to_utf8(std::u16string_view(text, wide_length(text)));
}

std::string to_utf8(const wstring *s)
{
    return to_utf8(std::u16string_view(wstring_chars(s), size_t(wstring_length(s))));
}

std::u16string wstring_units(const wstring *s)
{
    return std::u16string(wstring_chars(s), size_t(wstring_length(s)));
}

// ---- making and freeing ----

wstring *wstring_new()
{
    return buffer_new();
}

void wstring_free(wstring *s)
{
    buffer_free(s);
}

wstring *wstring_from_utf8(const char *text)
{
    return wstring_from_utf8_n(text, text ? strlen(text) : 0);
}

wstring *wstring_from_utf8_n(const char *text, size_t n)
{
    // One unit per byte at most: decoded in place behind the record.
    wstring *s =
        text && n > 0 && n <= size_t(INT32_MAX / 2 - 8) ? buffer_new_joint(int32_t(2 * n)) : wstring_new();
    if (s) append_utf8_n(s, text, n);
    return s;
}

wstring *wstring_from_wide(const char16_t *text)
{
    size_t n = wide_length(text);
    if (n > size_t(INT32_MAX - 2) / 2) return wstring_new();
    return new_from_units(text, int32_t(n));
}

wstring *wstring_from_ascii_n(const char *text, size_t n)
{
    char16_t units[64];
    if (n > std::size(units)) return wstring_from_utf8_n(text, n);
    for (size_t i = 0; i < n; i++) units[i] = char16_t(static_cast<unsigned char>(text[i]));
    return buffer_from_bytes(units, int32_t(n * 2));
}

wstring *wstring_copy(const wstring *s)
{
    return buffer_clone(s);
}

wstring *wstring_joined(const wstring *a, const wstring *b)
{
    return buffer_joined(a, b);
}

wstring *wstring_from_int64(int64_t v)
{
    // The magnitude of the most negative value fits the unsigned range.
    uint64_t magnitude = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    return decimal_text(magnitude, v < 0);
}

wstring *wstring_from_uint64(uint64_t v)
{
    return decimal_text(v, false);
}

wstring *wstring_expand_env(const char16_t *text)
{
    size_t n = wide_length(text);
    std::vector<char16_t> out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const char16_t *close =
            text[i] == '%' ? std::char_traits<char16_t>::find(text + i + 1, n - i - 1, u'%') : nullptr;
        if (!close) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = size_t(close - text);
        // Converted here rather than by wstring_to_utf8, whose per-thread
        // result the caller may still be holding.
        std::string name(utf16_to_utf8(text + i + 1, end - i - 1, nullptr, 0), '\0');
        utf16_to_utf8(text + i + 1, end - i - 1, name.data(), name.size());
        const char *value = name.empty() ? nullptr : getenv(name.c_str());
        if (value) {
            append_utf8_units(out, value);
            i = end + 1;
        } else {
            // Unknown names stay as written; the closing "%" may open the next name.
            out.insert(out.end(), text + i, text + end);
            i = end;
        }
    }
    size_t keep = out.size() < size_t(expand_limit) ? out.size() : size_t(expand_limit);
    if (keep < out.size() && keep > 0 && out[keep - 1] >= 0xD800 && out[keep - 1] <= 0xDBFF)
        keep--; // no half pair
    return wstring_to_forward_slashes(new_from_units(out.data(), int32_t(keep)));
}

// ---- changing in place ----

wstring *wstring_set_utf8(wstring *s, const char *text)
{
    if (!s) return s;
    wstring_clear(s);
    append_utf8_n(s, text, text ? strlen(text) : 0);
    return s;
}

wstring *wstring_set_wide(wstring *s, const char16_t *text)
{
    size_t n = wide_length(text);
    if (n > size_t(INT32_MAX - 2) / 2) return s;
    return buffer_set_bytes(s, text, int32_t(n * 2));
}

wstring *wstring_assign(wstring *s, const wstring *other)
{
    return buffer_assign(s, other);
}

wstring *wstring_append_utf8(wstring *s, const char *text)
{
    if (s) append_utf8_n(s, text, text ? strlen(text) : 0);
    return s;
}

wstring *wstring_append_wide(wstring *s, const char16_t *text)
{
    return wstring_append_wide_n(s, text, INT32_MAX);
}

wstring *wstring_append_wide_n(wstring *s, const char16_t *text, int32_t n)
{
    int32_t count = 0;
    if (text)
        while (count < n && text[count]) count++;
    if (count > (INT32_MAX - 2) / 2) return s;
    return buffer_append(s, text, count * 2);
}

wstring *wstring_append_char(wstring *s, char16_t c)
{
    return buffer_append(s, &c, 2);
}

wstring *wstring_append(wstring *s, const wstring *other)
{
    return buffer_append_buffer(s, other);
}

wstring *wstring_insert_char(wstring *s, int32_t index, char16_t c)
{
    if (!s) return s;
    if (index < 0) index = 0;
    if (index > s->length / 2) index = s->length / 2;
    return buffer_insert(s, index * 2, &c, 2);
}

wstring *wstring_clear(wstring *s)
{
    return buffer_clear(s);
}

wstring *wstring_lower_in_place(wstring *s)
{
    return map_units(s, to_lower);
}

wstring *wstring_upper_in_place(wstring *s)
{
    return map_units(s, to_upper);
}

wstring *wstring_to_forward_slashes(wstring *s)
{
    if (!s) return s;
    size_t n = size_t(s->length / 2);
    slashes_forward(units_of(s), network_prefix(units_of(s), n), n);
    return s;
}

wstring *wstring_to_backslashes(wstring *s)
{
    if (!s) return s;
    char16_t *u = units_of(s);
    for (int32_t i = 0, n = s->length / 2; i < n; i++)
        if (u[i] == '/') u[i] = '\\';
    return s;
}

// ---- reading ----

const char16_t wstring_empty_units[1] = {0};

wstring *wstring_left(const wstring *s, int32_t n)
{
    int32_t len = wstring_length(s);
    return new_from_units(wstring_chars(s), n < len ? n : len);
}

wstring *wstring_right(const wstring *s, int32_t n)
{
    int32_t len = wstring_length(s);
    if (n <= 0) return wstring_new();
    if (n > len) n = len;
    return new_from_units(wstring_chars(s) + (len - n), n);
}

wstring *wstring_from_index(const wstring *s, int32_t i)
{
    int32_t len = wstring_length(s);
    return wstring_mid(s, i, len - (i > 0 ? i : 0));
}

wstring *wstring_mid(const wstring *s, int32_t i, int32_t n)
{
    int32_t len = wstring_length(s);
    if (n <= 0 || i < 0 || i >= len) return wstring_new();
    if (n > len - i) n = len - i;
    return new_from_units(wstring_chars(s) + i, n);
}

wstring *wstring_trim(const wstring *s)
{
    if (!s) return nullptr;
    const char16_t *u = wstring_chars(s);
    int32_t end = wstring_length(s), start = 0;
    while (end > 0 && is_space(u[end - 1])) end--;
    while (start < end && is_space(u[start])) start++;
    return wstring_mid(s, start, end - start);
}

bool wstring_same_units(const wstring *a, const wstring *b)
{
    int32_t n = wstring_length(a);
    const auto *x = reinterpret_cast<const uint8_t *>(wstring_chars(a));
    const auto *y = reinterpret_cast<const uint8_t *>(wstring_chars(b));
    size_t bytes = size_t(n) * 2;
    if (bytes > 64) return memcmp(x, y, bytes) == 0;
    if (bytes > 16) {
        // Up to 32 units by words, the last one overlapping the ones
        // before: cheaper than a call of the library's compare.
        for (size_t at = 0; at + 8 < bytes; at += 8)
            if (word_difference(x, y, at)) return false;
        return word_difference(x, y, bytes - 8) == 0;
    }
    // Short texts (most keys) as two words that may overlap: cheaper than a
    // call of the library's compare.
    if (bytes >= 8) return same_bytes<uint64_t>(x, y, 0) && same_bytes<uint64_t>(x, y, bytes - 8);
    if (bytes >= 4) return same_bytes<uint32_t>(x, y, 0) && same_bytes<uint32_t>(x, y, bytes - 4);
    return bytes == 0 || same_bytes<uint16_t>(x, y, 0);
}

namespace
{

// The units of x and y from `at` on, n the units both have (at least 4;
// the units before `at` the same and not zero), four at a time (the last
// four read again where they overlap the ones before, known to go on),
// then the unit after them, the shorter text's terminator.
int compare_words(const char16_t *x, const char16_t *y, uint32_t at, uint32_t n)
{
    auto ending = [&](uint32_t from, int *result) {
        uint64_t p, q;
        memcpy(&p, x + from, 8);
        memcpy(&q, y + from, 8);
        uint64_t ends = wstring_units_ending(p, q);
        if (!ends) return false;
        uint32_t i = from + uint32_t(__builtin_ctzll(ends)) / 16;
        *result = int(x[i]) - int(y[i]);
        return true;
    };
    int result;
    for (; at + 4 < n; at += 4)
        if (ending(at, &result)) return result;
    if (ending(n - 4, &result)) return result;
    return int(x[n]) - int(y[n]);
}

uint32_t common_units(const wstring *a, const wstring *b)
{
    const uint32_t la = a ? uint32_t(a->length) / 2 : 0, lb = b ? uint32_t(b->length) / 2 : 0;
    return la < lb ? la : lb;
}

} // namespace

int wstring_compare_units(const wstring *a, const wstring *b)
{
    // Unit by unit over the terminated texts (a zero unit ends a text); a
    // null text reads as "". Texts of four units or more by words.
    if (a == b) return 0;
    const char16_t *x = wstring_chars(a), *y = wstring_chars(b);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint32_t n = common_units(a, b);
    if (n >= 4) return compare_words(x, y, 0, n);
#endif
    while (*x && *x == *y) x++, y++;
    return int(*x) - int(*y);
}

int wstring_compare_past_four(const wstring *a, const wstring *b)
{
    return compare_words(wstring_chars(a), wstring_chars(b), 4, common_units(a, b));
}

uint32_t wstring_hash(const wstring *s)
{
    return s ? fnv1_hash(s->data, size_t(s->length)) : fnv1_hash(nullptr, 0);
}

// Positions are tried by the pattern's first unit alone, the rest of it
// compared only where that one matches.
int32_t wstring_find(const wstring *text, const wstring *pattern, int32_t start)
{
    int32_t len = wstring_length(text), plen = wstring_length(pattern);
    if (!text || plen == 0 || start < 0 || start >= len) return -1;
    const char16_t *t = wstring_chars(text), *p = wstring_chars(pattern);
    const char16_t first = p[0];
    for (int32_t at = start, last = len - plen; at <= last; at++)
        if (t[at] == first && matches_at(t + 1, p + 1, at, plen - 1)) return at;
    return -1;
}

int32_t wstring_find_reverse(const wstring *text, const wstring *pattern, int32_t start)
{
    int32_t len = wstring_length(text), plen = wstring_length(pattern);
    if (!text || plen == 0 || start < 0 || plen > len) return -1;
    if (start > len - plen) start = len - plen;
    const char16_t *t = wstring_chars(text), *p = wstring_chars(pattern);
    const char16_t first = p[0];
    for (int32_t at = start; at >= 0; at--)
        if (t[at] == first && matches_at(t + 1, p + 1, at, plen - 1)) return at;
    return -1;
}

const char *wstring_to_utf8(const wstring *s)
{
    byte_buffer *&out = utf8_out.buffer;
    if (!out) out = buffer_new();
    if (!out) return "";
    size_t n = size_t(wstring_length(s));
    size_t needed = utf16_to_utf8(wstring_chars(s), n, nullptr, 0);
    buffer_clear(out);
    if (needed > size_t(INT32_MAX - 2)) return "";
    buffer_reserve(out, buffer_grow_capacity(out->capacity, int32_t(needed + 2)));
    if (size_t(out->capacity) < needed + 2) return "";
    utf16_to_utf8(wstring_chars(s), n, reinterpret_cast<char *>(out->data), needed + 1);
    out->length = int32_t(needed);
    buffer_terminate(out);
    return reinterpret_cast<const char *>(out->data);
}

// ---- plain texts ----

uint32_t fnv1_hash(const void *bytes, size_t count)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint32_t h = 0;
    for (size_t i = 0; i < count; i++) h = (h * 16777619u) ^ p[i];
    return h;
}

char *ascii_rtrim(char *text)
{
    if (!text) return text;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || (text[n - 1] >= '\t' && text[n - 1] <= '\r'))) n--;
    text[n] = 0;
    return text;
}

char *ascii_normalise_name(char *name)
{
    for (char *p = name; p && *p; p++) {
        if (*p == '\\')
            *p = '/';
        else if (*p >= 'A' && *p <= 'Z')
            *p = char(*p - 'A' + 'a');
    }
    return name;
}

char *ascii_to_forward_slashes(char *text)
{
    if (!text) return text;
    size_t n = strlen(text);
    slashes_forward(text, network_prefix(text, n), n);
    return text;
}

char16_t *wide_to_forward_slashes(char16_t *text)
{
    if (!text) return text;
    size_t n = wide_length(text);
    slashes_forward(text, 0, n);
    return text + n;
}
