// The script class `string`. Natives pop their arguments last first, then
// the receiver, and own the references of the strings they popped; a string
// they push carries one reference for the code that pops it.
#include "engine/library/string_class.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/crypt.h"
#include "engine/log.h"
#include "engine/library/numeric.h"
#include "engine/ds/pool.h"
#include "engine/machine/types.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "platform/file_replace.h"

#include <botan/hash.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Results of these methods are written into strings of the method's own,
// a few a method, each reused while no one else holds a reference to it: a
// result a variable keeps while the next one is made leaves another free.
constexpr int32_t STRING_KEPT_SLOTS = 4;
struct string_kept {
    wstring *slots[STRING_KEPT_SLOTS];
    int32_t next; // the slot a new string replaces when all are held
};
string_kept string_kept_left;
string_kept string_kept_lower;
string_kept string_kept_mid;
string_kept string_kept_right;
string_kept string_kept_trim;
string_kept string_kept_upper;

// Pushes a new string (null stays null) that nothing else holds: the
// popping code's hold is its only reference.
void string_push_new(wstring *s)
{
    if (s) s->refcount = 0;
    vm_push_string(s);
}

// The method's string that only the module holds, or null.
wstring *string_kept_free(const string_kept &kept)
{
    for (wstring *s : kept.slots)
        if (s && s->refcount <= 1) return s;
    return nullptr;
}

// Pushes fresh as one of the method's strings: its count is the module's
// one reference, the popping code takes its own, so once that is dropped a
// later call finds it free to reuse. The string it replaces stays with
// whoever holds it.
void string_push_kept_new(string_kept &kept, wstring *fresh)
{
    int32_t at = kept.next;
    for (int32_t i = 0; i < STRING_KEPT_SLOTS; i++)
        if (!kept.slots[i]) {
            at = i;
            break;
        }
    kept.next = (at + 1) % STRING_KEPT_SLOTS;
    vm_string_unref(kept.slots[at]);
    kept.slots[at] = fresh;
    if (fresh) fresh->refcount = 1;
    vm_push_string(fresh);
}

// Pushes one of the method's strings holding the text of fresh.
void string_push_kept(string_kept &kept, wstring *fresh)
{
    if (!fresh) fresh = wstring_new();
    wstring *free = string_kept_free(kept);
    if (free && fresh) {
        wstring_assign(free, fresh);
        wstring_free(fresh);
        vm_push_string(free);
        return;
    }
    string_push_kept_new(kept, fresh);
}

// Pushes one of the method's strings holding count units from units,
// written into a free one without a new block.
void string_push_kept_units(string_kept &kept, const char16_t *units, int32_t count)
{
    if (wstring *free = string_kept_free(kept)) {
        vm_push_string(buffer_set_bytes(free, units, count * 2));
        return;
    }
    string_push_kept(kept, buffer_from_bytes(units, count * 2));
}

// Pushes one of the method's strings holding the text changed in place by
// map (a null text reads as "").
void string_push_kept_mapped(string_kept &kept, const wstring *text, wstring *(*map)(wstring *) )
{
    if (wstring *free = string_kept_free(kept)) {
        vm_push_string(map(wstring_assign(free, text)));
        return;
    }
    string_push_kept(kept, map(text ? wstring_copy(text) : wstring_new()));
}

// Appends units [from, to) of text to out, zero units included (a text
// loaded from a file may hold them; a zero-terminated append would cut it).
void string_append_range(wstring *out, const wstring *text, int32_t from, int32_t to)
{
    if (to > from) buffer_append(out, wstring_chars(text) + from, (to - from) * 2);
}

// --- methods ---

void string_concat()
{
    int32_t count = vm_pop_int32();
    vm_string_arg self = vm_pop_string();
    wstring *out = wstring_copy(self);
    if (!out) out = wstring_new();
    for (int32_t i = 0; i < count; i++) {
        vm_string_arg piece = vm_pop_string();
        wstring_append(out, piece);
    }
    string_push_new(out);
}

void string_replace()
{
    vm_pop_int32(); // kept for the signature; has no effect
    int32_t start = vm_pop_int32();
    vm_string_arg replacement = vm_pop_string();
    vm_string_arg pattern = vm_pop_string();
    vm_string_arg self = vm_pop_string();
    int32_t length = wstring_length(self);
    if (start < 0) start = 0;
    wstring *out = wstring_new();
    if (!self || start >= length) {
        string_push_new(out);
        return;
    }
    int32_t at = start, plen = wstring_length(pattern);
    if (plen > 0) {
        for (int32_t found; (found = wstring_find(self, pattern, at)) >= 0; at = found + plen) {
            string_append_range(out, self, at, found);
            wstring_append(out, replacement);
        }
    }
    string_append_range(out, self, at, length);
    string_push_new(out);
}

void string_instr_with(int32_t (*find)(const wstring *, const wstring *, int32_t))
{
    vm_pop_int32(); // kept for the signature; has no effect
    int32_t start = vm_pop_int32();
    vm_string_arg pattern = vm_pop_string();
    vm_string_arg self = vm_pop_string();
    vm_push_int32(find(self, pattern, start));
}

void string_instr()
{
    string_instr_with(wstring_find);
}
void string_instrrev()
{
    string_instr_with(wstring_find_reverse);
}

// Pieces of the text between occurrences of the last separator, with a
// copy of the separator between them when with_separators.
void string_split_with(bool with_separators)
{
    int32_t count = vm_pop_int32();
    vm_string_arg self = vm_pop_string();
    wstring *separator = nullptr;
    for (int32_t i = 0; i < count; i++) {
        vm_string_arg s = vm_pop_string();
        vm_string_unref(separator);
        separator = s.take();
    }
    array_object *array = array_new(TYPE_STRING, 1);
    if (!array) {
        vm_string_unref(separator);
        vm_push_object(nullptr);
        return;
    }
    int64_t key = 0;
    auto store = [&](wstring *piece) {
        if (!piece) piece = wstring_new();
        if (piece) array_store_string(array->table, key++, piece);
    };
    int32_t length = wstring_length(self), slen = wstring_length(separator), at = 0;
    if (slen > 0) {
        for (int32_t found; (found = wstring_find(self, separator, at)) >= 0; at = found + slen) {
            store(wstring_mid(self, at, found - at));
            if (with_separators) store(wstring_copy(separator));
        }
    }
    store(wstring_mid(self, at, length - at));
    vm_string_unref(separator);
    vm_push_object(&array->header);
}

void string_split()
{
    string_split_with(false);
}
void string_dsplit()
{
    string_split_with(true);
}

void string_left()
{
    int32_t n = vm_pop_int32();
    vm_string_arg self = vm_pop_string();
    int32_t length = wstring_length(self);
    string_push_kept_units(string_kept_left, wstring_chars(self), n < 0 ? 0 : n < length ? n : length);
}

void string_right()
{
    int32_t n = vm_pop_int32();
    vm_string_arg self = vm_pop_string();
    int32_t length = wstring_length(self);
    if (n > length) n = length;
    if (n < 0) n = 0;
    string_push_kept_units(string_kept_right, wstring_chars(self) + (length - n), n);
}

void string_mid()
{
    int32_t n = vm_pop_int32();
    int32_t start = vm_pop_int32();
    vm_string_arg self = vm_pop_string();
    int32_t length = wstring_length(self);
    if (n <= 0 || start < 0 || start >= length) start = n = 0;
    if (n > length - start) n = length - start;
    string_push_kept_units(string_kept_mid, wstring_chars(self) + start, n);
}

void string_length()
{
    vm_string_arg self = vm_pop_string();
    vm_push_int32(wstring_length(self));
}

void string_lower()
{
    vm_string_arg self = vm_pop_string();
    string_push_kept_mapped(string_kept_lower, self, wstring_lower_in_place);
}

void string_upper()
{
    vm_string_arg self = vm_pop_string();
    string_push_kept_mapped(string_kept_upper, self, wstring_upper_in_place);
}

void string_trim()
{
    vm_string_arg self = vm_pop_string();
    string_push_kept(string_kept_trim, wstring_trim(self));
}

// The elements under keys 0, 1, 2... up to the first missing one.
void string_join()
{
    vm_string_arg separator = vm_pop_string();
    object_header *object = vm_pop_object();
    auto *array = array_is_array(object) ? reinterpret_cast<array_object *>(object) : nullptr;
    wstring *out = wstring_new();
    if (array && array->table && out) {
        int32_t element_type = array->dimensions > 1 ? TYPE_ARRAY : array->element_type;
        int32_t kind = type_kind(element_type), size = type_size(element_type);
        for (int64_t key = 0;; key++) {
            void *slot = array_get_index(array->table, key);
            if (!slot) break;
            if (key > 0) wstring_append(out, separator);
            uint64_t payload = 0, text = 0;
            memcpy(&payload, slot, size_t(size > 8 ? 8 : size));
            int32_t element_kind = kind;
            // A variant element joins by its own kind and value.
            if (kind == KIND_VARIANT) {
                const auto *v = reinterpret_cast<const variant_record *>(uintptr_t(payload));
                element_kind = v ? variant_read(v, &payload) : KIND_VOID; // null joins as "".
            }
            if (element_kind == KIND_STRING) {
                wstring_append(out, reinterpret_cast<const wstring *>(uintptr_t(payload)));
            } else if (convert_value(&text, KIND_STRING, payload, element_kind)) {
                auto *s = reinterpret_cast<wstring *>(uintptr_t(text));
                wstring_append(out, s);
                wstring_free(s);
            }
        }
    }
    string_push_new(out);
}

void string_debug()
{
    vm_string_arg self = vm_pop_string();
    if (self)
        log_printf("%ls\n", wstring_chars(self));
    else
        log_printf("(null}\n");
}

// Stops only when a debugger is attached: without one the trap would end the
// process.
bool string_debugger_attached()
{
    FILE *f = fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    long tracer = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "TracerPid:", 10) == 0) {
            tracer = strtol(line + 10, nullptr, 10);
            break;
        }
    fclose(f);
    return tracer != 0;
}

void string_debugbreak()
{
    if (string_debugger_attached()) raise(SIGTRAP);
}

void string_classify_with(int (*test)(wint_t))
{
    vm_string_arg self = vm_pop_string();
    vm_push_uint8(wstring_length(self) > 0 && test(wint_t(wstring_chars(self)[0])) ? 1 : 0);
}

void string_isalpha()
{
    string_classify_with(iswalpha);
}
void string_isdigit()
{
    string_classify_with(iswdigit);
}
void string_ispunct()
{
    string_classify_with(iswpunct);
}

// x with d digits after the point (d at most 15) in the notation of the
// conversion letter.
void string_format_with(char conversion)
{
    int32_t digits = vm_pop_int32();
    double x = vm_pop_real64();
    if (digits > 15) digits = 15;
    if (digits < 0) digits = 0;
    char format[16], text[400];
    const char pattern[] = {'%', '%', '.', '%', 'd', conversion, 0};
    snprintf(format, sizeof format, pattern, int(digits));
    snprintf(text, sizeof text, format, x);
    string_push_new(wstring_from_utf8(text));
}

void string_format_scientific()
{
    string_format_with('e');
}
void string_format_decimal()
{
    string_format_with('f');
}

// The path as UTF-8 for the system call, or null for an empty path or one
// with a zero unit inside (which would name another file).
const char *string_path_of(const wstring *path)
{
    int32_t n = wstring_length(path);
    if (n == 0 || wide_length(wstring_chars(path)) != size_t(n)) return nullptr;
    return wstring_to_utf8(path);
}

void string_load_string()
{
    vm_string_arg self = vm_pop_string();
    wstring *result = nullptr;
    // A name with a zero unit inside would name another file.
    if (!wstring_is_empty(self) && wide_length(wstring_chars(self)) == size_t(wstring_length(self))) {
        buffer_ptr bytes(buffer_new());
        if (bytes && resource_read(wstring_chars(self), bytes.get(), nullptr))
            result = wstring_from_utf8_n(reinterpret_cast<const char *>(bytes->data), size_t(bytes->length));
    }
    string_push_new(result);
}

// Creates or replaces the file at the path with the n bytes, whole: a file
// that cannot be written logs its line and an old one stays as it was.
void string_write_file(const wstring *path, const void *bytes, size_t n)
{
    const char *name = string_path_of(path);
    if (name) file_replace_whole(name, bytes, n);
}

void string_save_string()
{
    vm_string_arg text = vm_pop_string();
    vm_string_arg self = vm_pop_string();
    byte_buffer *bytes = string_utf8_of(text);
    if (bytes) string_write_file(self, bytes->data, size_t(bytes->length));
    buffer_free(bytes);
}

void string_write_string()
{
    vm_string_arg text = vm_pop_string();
    vm_string_arg self = vm_pop_string();
    int32_t n = wstring_length(text);
    byte_buffer *bytes = buffer_new_capacity(2 * n + 2, 0);
    if (!bytes) return;
    const char16_t *u = wstring_chars(text);
    for (int32_t i = 0; i < n; i++) {
        uint8_t pair[2] = {uint8_t(u[i] & 0xFF), uint8_t(u[i] >> 8)};
        buffer_append(bytes, pair, 2);
    }
    string_write_file(self, bytes->data, size_t(bytes->length));
    buffer_free(bytes);
}

void string_assign()
{
    vm_string_arg other = vm_pop_string();
    vm_string_arg self = vm_pop_string();
    if (self && self.get() != other.get()) wstring_assign(self.shared(), other);
}

// Base64 text of the encrypted UTF-8 bytes; null when the library fails.
wstring *string_encrypt_step(byte_buffer *plain, const char *pass)
{
    size_t n = 0;
    uint8_t *block = string_encrypt_passphrase(plain->data, size_t(plain->length), pass, &n);
    if (!block) return nullptr;
    wstring *result = nullptr;
    if (char *text = static_cast<char *>(malloc(string_base64_length(n) + 1))) {
        string_base64_encode(block, n, text);
        result = wstring_from_utf8(text);
        free(text);
    }
    free(block);
    return result;
}

// The decrypted text of base64 text (decoded in place); null when it does
// not decode, is too short or was not made with this pass phrase.
wstring *string_decrypt_step(byte_buffer *data, const char *pass)
{
    int64_t n = string_base64_decode(reinterpret_cast<char *>(data->data));
    if (n < int64_t(CRYPT_HEADER_SIZE)) return nullptr;
    size_t length = 0;
    char *text = string_decrypt_passphrase(data->data, size_t(n), pass, &length);
    if (!text) return nullptr;
    wstring *result = wstring_from_utf8_n(text, length);
    free(text);
    return result;
}

// Pops the pass phrase and the receiver, hands their UTF-8 forms to the step
// and pushes what it makes. The keys are made from the pass phrase as a
// zero-terminated text, so one holding a zero unit gives null: cut at the
// zero it would open what another pass phrase sealed.
void string_crypt_with(wstring *(*step)(byte_buffer *text, const char *pass))
{
    vm_string_arg pass = vm_pop_string();
    vm_string_arg self = vm_pop_string();
    if (wide_length(wstring_chars(pass)) != size_t(wstring_length(pass))) {
        vm_push_string(nullptr);
        return;
    }
    byte_buffer *text = string_utf8_of(self);
    byte_buffer *key = string_utf8_of(pass);
    wstring *result = text && key ? step(text, reinterpret_cast<const char *>(key->data)) : nullptr;
    buffer_free(text);
    buffer_free(key);
    string_push_new(result);
}

void string_encrypt()
{
    string_crypt_with(string_encrypt_step);
}
void string_decrypt()
{
    string_crypt_with(string_decrypt_step);
}

void string_crc32_method()
{
    vm_string_arg self = vm_pop_string();
    vm_push_uint32(self ? string_crc32(self->data, size_t(self->length)) : 0);
}

void string_md5_method()
{
    vm_string_arg self = vm_pop_string();
    byte_buffer *bytes = string_utf8_of(self);
    uint8_t digest[16];
    string_md5(bytes ? bytes->data : nullptr, bytes ? size_t(bytes->length) : 0, digest);
    buffer_free(bytes);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    string_push_new(wstring_from_utf8(hex));
}

// --- eval ---

string_compile_fn string_compiler;
// Compiles the text and runs it once inside the running program.
void string_eval()
{
    vm_string_arg self = vm_pop_string();
    if (wstring_is_empty(self)) return;
    byte_buffer *program = vm_state.program;
    if (!string_compiler || !program) {
        log_printf("error: eval is not available\n");
        return;
    }
    wstring *text = wstring_copy(self);
    if (!text) return;
    if (wstring_chars(text)[wstring_length(text) - 1] != u'\n') wstring_append_char(text, u'\n');
    string_compiler(text, "eval", program);
    wstring_free(text);
}

const char string_base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, -1 outside the alphabet.
int string_base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

// --- checksums, digest, base64 ---

uint32_t string_crc32(const void *bytes, size_t n)
{
    if (!bytes || n == 0) return 0;
    return uint32_t(crc32_z(0, static_cast<const Bytef *>(bytes), n));
}

void string_md5(const void *bytes, size_t n, uint8_t digest[16])
{
    memset(digest, 0, 16);
    try {
        auto md5 = Botan::HashFunction::create_or_throw("MD5");
        if (n) md5->update(static_cast<const uint8_t *>(bytes), n);
        md5->final(digest);
    } catch (...) {
    }
}

size_t string_base64_length(size_t n)
{
    return (n + 2) / 3 * 4;
}

size_t string_base64_encode(const uint8_t *in, size_t n, char *out)
{
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = string_base64_alphabet[v >> 18];
        *o++ = string_base64_alphabet[(v >> 12) & 63];
        *o++ = string_base64_alphabet[(v >> 6) & 63];
        *o++ = string_base64_alphabet[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        *o++ = string_base64_alphabet[v >> 18];
        *o++ = string_base64_alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        *o++ = string_base64_alphabet[v >> 18];
        *o++ = string_base64_alphabet[(v >> 12) & 63];
        *o++ = string_base64_alphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = 0;
    return size_t(o - out);
}

int64_t string_base64_decode(char *text)
{
    if (!text) return -1;
    const char *in = text;
    uint8_t *out = reinterpret_cast<uint8_t *>(text);
    int64_t produced = 0;
    while (*in) {
        int a = string_base64_value(in[0]);
        int b = a < 0 ? -1 : string_base64_value(in[1]);
        if (a < 0 || b < 0) return -1;
        // in[1] is not zero here, so in[2] and in[3] are inside the text.
        if (in[2] == '=') {
            out[produced++] = uint8_t(a << 2 | b >> 4);
            return produced;
        }
        int c = string_base64_value(in[2]);
        if (c < 0) return -1;
        if (in[3] == '=') {
            out[produced++] = uint8_t(a << 2 | b >> 4);
            out[produced++] = uint8_t(b << 4 | c >> 2);
            return produced;
        }
        int d = string_base64_value(in[3]);
        if (d < 0) return -1;
        out[produced++] = uint8_t(a << 2 | b >> 4);
        out[produced++] = uint8_t(b << 4 | c >> 2);
        out[produced++] = uint8_t(c << 6 | d);
        in += 4;
    }
    return produced;
}

byte_buffer *string_utf8_of(const wstring *s)
{
    size_t units = size_t(wstring_length(s));
    size_t need = utf16_to_utf8(wstring_chars(s), units, nullptr, 0);
    if (need >= size_t(INT32_MAX) - 2) return nullptr;
    byte_buffer *out = buffer_new_capacity(int32_t(need) + 2, 0);
    if (!out) return nullptr;
    utf16_to_utf8(wstring_chars(s), units, reinterpret_cast<char *>(out->data), need + 1);
    out->length = int32_t(need);
    buffer_terminate(out);
    return out;
}

void string_class_set_compiler(string_compile_fn compile)
{
    string_compiler = compile;
}

// --- registration ---

void string_class_register()
{
    const int32_t S = TYPE_STRING, I = TYPE_INT32;
    const int32_t strings = type_make_array(TYPE_STRING, 1);
    register_class(TYPE_STRING, int32_t(sizeof(wstring *)), atom_intern_name("string"), nullptr);
    set_parent_class(TYPE_STRING, TYPE_OBJECT);

    register_method("concat", string_concat, 1, S, 2, S, strings);
    register_method("replace", string_replace, 1, S, 5, S, S, S, I, I);
    register_method("instr", string_instr, 1, I, 4, S, S, I, I);
    register_method("instrrev", string_instrrev, 1, I, 4, S, S, I, I);
    register_method("split", string_split, 1, strings, 2, S, strings);
    register_method("dsplit", string_dsplit, 1, strings, 2, S, strings);
    register_method("left", string_left, 1, S, 2, S, I);
    register_method("length", string_length, 1, I, 1, S);
    register_method("lower", string_lower, 1, S, 1, S);
    register_method("mid", string_mid, 1, S, 3, S, I, I);
    register_method("right", string_right, 1, S, 2, S, I);
    register_method("trim", string_trim, 1, S, 1, S);
    register_method("upper", string_upper, 1, S, 1, S);
    register_method("eval", string_eval, 0, 1, S);
    register_method("join", string_join, 1, S, 2, TYPE_ARRAY, S);
    register_method("debug", string_debug, 0, 1, S);
    register_method("debugbreak", string_debugbreak, 0, 0);
    register_method("isalpha", string_isalpha, 1, TYPE_BOOL, 1, S);
    register_method("isdigit", string_isdigit, 1, TYPE_BOOL, 1, S);
    register_method("ispunct", string_ispunct, 1, TYPE_BOOL, 1, S);
    // On NUMERIC, with the number converted to real64 as the receiver.
    register_static_method("format_scientific", NUMERIC_TYPE_ID, string_format_scientific, 1, S, 2,
                           TYPE_REAL64, I);
    register_static_method("format_decimal", NUMERIC_TYPE_ID, string_format_decimal, 1, S, 2, TYPE_REAL64, I);
    register_method("load_string", string_load_string, 1, S, 1, S);
    register_method("save_string", string_save_string, 0, 2, S, S);
    register_method("write_string", string_write_string, 0, 2, S, S);
    register_method("assign", string_assign, 0, 2, S, S);
    register_method("encrypt", string_encrypt, 1, S, 2, S, S);
    register_method("decrypt", string_decrypt, 1, S, 2, S, S);
    register_method("crc32", string_crc32_method, 1, TYPE_UINT32, 1, S);
    register_method("md5", string_md5_method, 1, S, 1, S);
}
