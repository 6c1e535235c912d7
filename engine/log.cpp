// The diagnostic channel and its formatter. Each conversion of a format is
// handed to snprintf on its own, with the argument read at its real type, so
// the Windows-style conversions (%ls with UTF-16 text, %I64d) can sit beside
// the standard ones.
#include "engine/log.h"

#include "engine/wstring.h"
#include "platform/os.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>

namespace
{

// Formats printf-style text into fixed buffers and sends it to the debug channel or to an
// installed error handler. format_text walks the format, rebuilds each directive and appends the
// result to a sink that stores what fits but counts everything. Log lines are then cut to a number
// of characters and written out; error messages go to the handler, or through the log when there
// is none. The handler pointer is the only shared state, and it has no lock.
const size_t LOG_BUFFER_BYTES = 8192;
// Counted in characters, not bytes. At four UTF-8 bytes each they take 4096 bytes, so a full line
// fits the format buffer.
const size_t LOG_CHANNEL_CHARACTERS = 1024;
const size_t ERROR_BUFFER_BYTES = 2048;

// Null until one is set; error_message then falls back to the log.
error_message_handler log_error_handler;

// With size 0 the sink only measures and out is never touched. Otherwise out stays terminated at
// pos, and total above pos means that text was cut.
struct format_sink {
    char *out;
    size_t size;
    size_t pos;   // bytes written; below size whenever size > 0
    size_t total; // bytes the whole text needs
};

void sink_add_bytes(format_sink *s, const char *bytes, size_t n)
{
    if (s->size > 0) {
        // One byte is kept for the terminator: size 8 and pos 5 leave room for 2. The subtraction
        // cannot wrap because pos stays below size.
        size_t room = s->size - 1 - s->pos;
        size_t k = n < room ? n : room;
        memcpy(s->out + s->pos, bytes, k);
        s->pos += k;
        s->out[s->pos] = 0;
    }
    s->total += n;
}

// One conversion rendered by snprintf straight into the free space.
template <typename T>
void sink_add_conversion(format_sink *s, const char *directive, T value)
{
    // snprintf accepts a null buffer with size 0 and still returns the length needed, which is how
    // measuring works.
    char *dst = s->size > 0 ? s->out + s->pos : nullptr;
    size_t room = s->size > 0 ? s->size - s->pos : 0;
    int r = snprintf(dst, room, directive, value);
    if (r < 0) {
        if (dst) *dst = 0; // an impossible width: the conversion prints nothing
        return;
    }
    size_t n = size_t(r);
    // snprintf returns the full length but writes at most room - 1 bytes. With room 4 and a result
    // of 10, pos moves by 3 and total by 10.
    if (room > 0) s->pos += n < room - 1 ? n : room - 1;
    s->total += n;
}

enum length_modifier {
    LEN_NONE,
    LEN_HH,
    LEN_H,
    LEN_L,
    LEN_LL,
    LEN_J,
    LEN_Z,
    LEN_T,
    LEN_LONG_DOUBLE,
    LEN_I64
};

// Longer modifiers are tested first; otherwise "hh" would match as "h" and leave the second h as
// the conversion. An "I" without "64" is no modifier and ends up as an unknown conversion.
const char *parse_length(const char *p, length_modifier *len)
{
    if (p[0] == 'h' && p[1] == 'h') return *len = LEN_HH, p + 2;
    if (p[0] == 'l' && p[1] == 'l') return *len = LEN_LL, p + 2;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') return *len = LEN_I64, p + 3;
    switch (*p) {
        case 'h': return *len = LEN_H, p + 1;
        case 'l': return *len = LEN_L, p + 1;
        case 'q': return *len = LEN_LL, p + 1;
        case 'j': return *len = LEN_J, p + 1;
        case 'z': return *len = LEN_Z, p + 1;
        case 't': return *len = LEN_T, p + 1;
        case 'L': return *len = LEN_LONG_DOUBLE, p + 1;
        default: return *len = LEN_NONE, p;
    }
}

// Saturating decimal digits.
const char *parse_number(const char *p, int *value)
{
    long long v = 0;
    // Capping after every digit keeps v * 10 + 9 within long long however many digits follow. No
    // digits at all give 0, so "%.f" means precision 0.
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT_MAX) v = INT_MAX;
    }
    *value = int(v);
    return p;
}

// Takes ap by reference so the caller's list advances. Types narrower than int arrive promoted, so
// they are read as int and cut back: 300 with hh gives 44. Everything is widened to long long, so
// one "ll" directive prints them all.
long long read_signed(va_list &ap, length_modifier len)
{
    switch (len) {
        case LEN_HH: return static_cast<signed char>(va_arg(ap, int));
        case LEN_H: return static_cast<short>(va_arg(ap, int));
        case LEN_L: return va_arg(ap, long);
        case LEN_LL:
        case LEN_LONG_DOUBLE: return va_arg(ap, long long);
        case LEN_J: return va_arg(ap, intmax_t);
        case LEN_Z: return va_arg(ap, ssize_t);
        case LEN_T: return va_arg(ap, ptrdiff_t);
        case LEN_I64: return va_arg(ap, int64_t);
        default: return va_arg(ap, int);
    }
}

// Reading at the true width zero-extends the value: -1 passed as an int to %x prints ffffffff, not
// sixteen digits.
unsigned long long read_unsigned(va_list &ap, length_modifier len)
{
    switch (len) {
        case LEN_HH: return static_cast<unsigned char>(va_arg(ap, unsigned));
        case LEN_H: return static_cast<unsigned short>(va_arg(ap, unsigned));
        case LEN_L: return va_arg(ap, unsigned long);
        case LEN_LL:
        case LEN_LONG_DOUBLE: return va_arg(ap, unsigned long long);
        case LEN_J: return va_arg(ap, uintmax_t);
        case LEN_Z: return va_arg(ap, size_t);
        case LEN_T: return static_cast<unsigned long long>(va_arg(ap, ptrdiff_t));
        case LEN_I64: return va_arg(ap, uint64_t);
        default: return va_arg(ap, unsigned);
    }
}

// %n: the count of bytes so far, stored at the width its modifier names.
void store_count(va_list &ap, length_modifier len, size_t count)
{
    // Capped at INT_MAX first, then narrowed to the target type, so a count of 300 stored through
    // hh becomes 44.
    long long n = count > size_t(INT_MAX) ? INT_MAX : (long long) count;
    switch (len) {
        case LEN_HH: *va_arg(ap, signed char *) = static_cast<signed char>(n); break;
        case LEN_H: *va_arg(ap, short *) = static_cast<short>(n); break;
        case LEN_L: *va_arg(ap, long *) = long(n); break;
        case LEN_LL:
        case LEN_LONG_DOUBLE: *va_arg(ap, long long *) = n; break;
        case LEN_J: *va_arg(ap, intmax_t *) = n; break;
        case LEN_Z: *va_arg(ap, ssize_t *) = ssize_t(n); break;
        case LEN_T: *va_arg(ap, ptrdiff_t *) = ptrdiff_t(n); break;
        case LEN_I64: *va_arg(ap, int64_t *) = n; break;
        default: *va_arg(ap, int *) = int(n); break;
    }
}

// A cut that split a multi-byte character drops the partial character.
size_t trim_partial_character(const char *text, size_t end)
{
    // Steps back over at most three continuation bytes to find the lead byte, then compares the
    // bytes present with the length it announces. For E2 82, cut from a three-byte character, i
    // stops at 1, need is 3 and only 2 are there, so the result is 0.
    size_t i = end;
    while (i > 0 && end - i < 3 && (uint8_t(text[i - 1]) & 0xC0) == 0x80) i--;
    if (i == 0) return end;
    uint8_t lead = uint8_t(text[i - 1]);
    // An ASCII byte, or yet another continuation byte, starts no partial character, so the end
    // stays.
    if (lead < 0xC0) return end;
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return end - (i - 1) < need ? i - 1 : end;
}

// Bytes of text that make up at most max_chars UTF-8 characters.
size_t channel_length(const char *text, size_t max_chars)
{
    // Only bytes that start a character are counted, and the loop stops at the start of the one
    // after the limit. Continuation bytes of the last allowed character are thus included and the
    // cut never splits it.
    size_t chars = 0, i = 0;
    for (; text[i]; i++) {
        if ((uint8_t(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) break;
        chars++;
    }
    return i;
}

} // namespace

// Returns the length the whole text needs, like snprintf, so a result of at least size tells the
// caller that it was cut. A null out only measures.
int format_text(char *out, size_t size, const char *format, va_list args)
{
    format_sink s = {out, out ? size : 0, 0, 0};
    if (s.size > 0) out[0] = 0;
    va_list ap;
    // The copy leaves the caller's list unread. It is also a real va_list object that the readers
    // can take by reference, where a parameter of an array type would have decayed to a pointer.
    va_copy(ap, args);
    const char *p = format ? format : "";
    while (*p) {
        if (*p != '%') {
            const char *next = strchr(p, '%');
            size_t n = next ? size_t(next - p) : strlen(p);
            sink_add_bytes(&s, p, n);
            p += n;
            continue;
        }
        // Remembers the percent sign so that an unknown or unfinished directive can be copied as
        // written.
        const char *start = p++;
        if (*p == '%') {
            sink_add_bytes(&s, "%", 1);
            p++;
            continue;
        }

        // Flags, width and precision are passed on as written ('*' resolved).
        char flags[8] = "";
        size_t nflags = 0;
        // The test of *p is needed because strchr also finds the terminator. Repeated flags are
        // dropped, so at most six are stored and the array keeps space for its own terminator.
        while (*p && strchr("-+ #0'", *p)) {
            if (!memchr(flags, *p, nflags) && nflags < sizeof flags - 1) flags[nflags++] = *p;
            p++;
        }
        int width = -1, precision = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            // A negative '*' width means left-justified: -5 becomes the flag '-' and width 5.
            // INT_MIN has no positive counterpart and is clamped.
            if (width < 0) {
                if (!memchr(flags, '-', nflags)) flags[nflags++] = '-';
                width = width == INT_MIN ? INT_MAX : -width;
            }
            p++;
        } else if (*p >= '0' && *p <= '9') {
            p = parse_number(p, &width);
        }
        flags[nflags] = 0;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                precision = va_arg(ap, int); // negative: as if none were given
                p++;
            } else {
                p = parse_number(p, &precision);
            }
        }
        length_modifier len;
        p = parse_length(p, &len);
        char conv = *p;
        // The format ended inside a directive, as in "50%". p must stay on the terminator, so the
        // loop is left here before the step below.
        if (!conv) {
            sink_add_bytes(&s, start, size_t(p - start));
            break;
        }
        p++;

        // Six flags and two ten-digit numbers fit both arrays with space to spare.
        char prefix[40], directive[64];
        int k = snprintf(prefix, sizeof prefix, "%%%s", flags);
        if (width >= 0) k += snprintf(prefix + k, sizeof prefix - size_t(k), "%d", width);
        // Characters, pointers and converted UTF-16 text take no precision.
        auto make_spec = [&](const char *modifier, char c, bool with_precision) {
            // The original length modifier is replaced by the one matching the widened argument:
            // "%08I64d" becomes "%08lld". Each call overwrites the same buffer, so a directive
            // must be used before the next is made.
            if (with_precision && precision >= 0)
                snprintf(directive, sizeof directive, "%s.%d%s%c", prefix, precision, modifier, c);
            else
                snprintf(directive, sizeof directive, "%s%s%c", prefix, modifier, c);
            return directive;
        };

        switch (conv) {
            case 'd':
            case 'i': sink_add_conversion(&s, make_spec("ll", conv, true), read_signed(ap, len)); break;
            case 'o':
            case 'u':
            case 'x':
            case 'X': sink_add_conversion(&s, make_spec("ll", conv, true), read_unsigned(ap, len)); break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // A float argument arrives as double, so only L needs another type.
                if (len == LEN_LONG_DOUBLE)
                    sink_add_conversion(&s, make_spec("L", conv, true), va_arg(ap, long double));
                else
                    sink_add_conversion(&s, make_spec("", conv, true), va_arg(ap, double));
                break;
            case 'c':
                if (len == LEN_L) {
                    char16_t unit = char16_t(va_arg(ap, int));
                    sink_add_conversion(&s, make_spec("", 's', false),
                                        to_utf8(std::u16string_view(&unit, 1)).c_str());
                } else {
                    sink_add_conversion(&s, make_spec("", 'c', false), va_arg(ap, int));
                }
                break;
            case 's':
                if (len == LEN_L) {
                    const char16_t *text = va_arg(ap, const char16_t *);
                    if (!text) {
                        // Precision still applies to the placeholder: "%.2ls" prints "(n".
                        sink_add_conversion(&s, make_spec("", 's', true), "(null)");
                        break;
                    }
                    // The precision counts UTF-16 units and never splits a pair.
                    size_t n = wide_length(text);
                    // text[n] is readable because the precision is below the length. For "A"
                    // followed by a surrogate pair and precision 2, the cut would fall inside the
                    // pair, so n drops to 1.
                    if (precision >= 0 && size_t(precision) < n) {
                        n = size_t(precision);
                        if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF && text[n] >= 0xDC00 &&
                            text[n] <= 0xDFFF)
                            n--;
                    }
                    // The cut is already made, and snprintf would count bytes, so precision is
                    // left out. The width still counts UTF-8 bytes.
                    sink_add_conversion(&s, make_spec("", 's', false),
                                        to_utf8(std::u16string_view(text, n)).c_str());
                } else {
                    const char *text = va_arg(ap, const char *);
                    // With a precision, snprintf reads no further than that many bytes, so such
                    // text needs no terminator.
                    sink_add_conversion(&s, make_spec("", 's', true), text ? text : "(null)");
                }
                break;
            case 'p': sink_add_conversion(&s, make_spec("", 'p', false), va_arg(ap, void *)); break;
            // The count includes bytes that did not fit in out.
            case 'n': store_count(ap, len, s.total); break;
            default:
                // Unknown conversions are printed as written.
                sink_add_bytes(&s, start, size_t(p - start));
                break;
        }
    }
    va_end(ap);
    // Only a cut text can end in a partial character made here. total keeps the full length, so
    // the return value is unaffected.
    if (s.size > 0 && s.total > s.pos) {
        s.pos = trim_partial_character(out, s.pos);
        out[s.pos] = 0;
    }
    return s.total > size_t(INT_MAX) ? INT_MAX : int(s.total);
}

namespace
{
void log_vprintf(const char *format, va_list args)
{
    char text[LOG_BUFFER_BYTES];
    int total = format_text(text, sizeof text, format, args);
    size_t n = channel_length(text, LOG_CHANNEL_CHARACTERS);
    // Nothing to write; this also keeps text[n - 1] below within the array.
    if (n == 0) return;
    // A cut line still ends the line, so the next message starts on its own.
    bool cut = text[n] != 0 || size_t(total) >= sizeof text;
    if (cut && text[n - 1] != '\n') {
        // Only long runs of stray continuation bytes, which do not count as characters, can fill
        // the buffer this far. The last byte then gives way to the newline.
        if (n == sizeof text - 1) n--;
        text[n++] = '\n';
    }
    os_debug_write(text, n);
}
} // namespace

// An uncut message is written as it is, so callers supply their own newline.
void log_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vprintf(format, args);
    va_end(args);
}

void error_message(const char *format, ...)
{
    // Longer messages are cut without notice, as the returned length is not used. The buffer lives
    // on the stack, so a handler must copy the text to keep it.
    char text[ERROR_BUFFER_BYTES];
    va_list args;
    va_start(args, format);
    format_text(text, sizeof text, format, args);
    va_end(args);
    text[sizeof text - 1] = 0;
    // The handler gets the text without an added newline. The log path passes it as an argument to
    // "%s", so percent signs in the finished message are not read as directives again.
    if (log_error_handler)
        log_error_handler(text);
    else
        log_printf("%s\n", text);
}

// Replaces the previous handler; null brings back the log output.
void set_error_message_handler(error_message_handler handler)
{
    log_error_handler = handler;
}
