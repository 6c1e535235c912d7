// The script class `regex` over TRE's wide-character calls.
#include "engine/library/regex_class.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"

#include <tre/tre.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include <locale.h>

// Sub-match positions asked for on every execution; only the whole match is used.
static const size_t REGEX_SUBMATCHES = 32;

// A UTF-16 text as code points (TRE's wchar_t is 32 bits here), with the
// UTF-16 offset of every code point and of the end.
struct regex_wide_text {
    std::vector<wchar_t> chars;
    std::vector<int32_t> offsets;
};

// TRE folds case and classifies characters with the C library's wide
// character functions, which follow the thread's locale: in the plain C
// locale only ASCII letters have a case. Compiling and matching run under
// the Unicode C locale instead, whatever locale the process has set.
struct regex_ctype_scope {
    locale_t previous = nullptr;
    regex_ctype_scope()
    {
        static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        if (unicode) previous = uselocale(unicode);
    }
    ~regex_ctype_scope()
    {
        if (previous) uselocale(previous);
    }
    regex_ctype_scope(const regex_ctype_scope &) = delete;
    regex_ctype_scope &operator=(const regex_ctype_scope &) = delete;
};

static void regex_widen(const char16_t *units, int32_t n, regex_wide_text *out)
{
    out->chars.clear();
    out->offsets.clear();
    out->chars.reserve(size_t(n));
    out->offsets.reserve(size_t(n) + 1);
    for (int32_t i = 0; i < n;) {
        out->offsets.push_back(i);
        int32_t count; // a lone surrogate stays a character of its own
        const uint32_t c = utf16_code_at(units, size_t(n), size_t(i), &count);
        i += count;
        out->chars.push_back(wchar_t(c));
    }
    out->offsets.push_back(n);
}

void regex_release(regex_object *r)
{
    if (!r) return;
    if (r->expression && r->expression_owner == r) {
        auto *re = static_cast<regex_t *>(r->expression);
        tre_regfree(re);
        free(re);
    }
    r->expression = nullptr;
    r->expression_owner = nullptr;
}

void regex_compile(regex_object *r)
{
    if (!r) return;
    regex_release(r);
    if (!r->pattern) return;
    regex_wide_text pattern;
    regex_widen(wstring_chars(r->pattern), wstring_length(r->pattern), &pattern);
    auto *re = static_cast<regex_t *>(calloc(1, sizeof(regex_t)));
    if (!re) return;
    int flags = REG_EXTENDED | (r->nocase ? REG_ICASE : 0);
    regex_ctype_scope unicode;
    if (tre_regwncomp(re, pattern.chars.data(), pattern.chars.size(), flags) != REG_OK) {
        free(re);
        return;
    }
    r->expression = re;
    r->expression_owner = r;
}

// The object's own compiled expression, compiling it for a copy that still
// carries its source's; null when there is no pattern or it does not compile.
static const regex_t *regex_expression(regex_object *r)
{
    if (!r) return nullptr;
    if (r->expression_owner != r) regex_compile(r);
    return static_cast<const regex_t *>(r->expression);
}

// One execution on the code points from `from` on; true with the match in
// code points relative to `from`. Beyond the start of the text `^` does
// not match: the text there is a continuation, not a beginning.
static bool regex_exec(const regex_t *re, const regex_wide_text &text, size_t from, bool at_beginning,
                       regoff_t *start, regoff_t *end)
{
    regmatch_t matches[REGEX_SUBMATCHES];
    static const wchar_t nothing[1] = {0};
    const wchar_t *chars = from < text.chars.size() ? text.chars.data() + from : nothing;
    int eflags = at_beginning ? 0 : REG_NOTBOL;
    regex_ctype_scope unicode;
    if (tre_regwnexec(re, chars, text.chars.size() - from, REGEX_SUBMATCHES, matches, eflags) != REG_OK)
        return false;
    *start = matches[0].rm_so;
    *end = matches[0].rm_eo;
    return *start >= 0 && *end >= *start;
}

int32_t regex_match_all(regex_object *r, const wstring *text, regex_match_callback found, void *user)
{
    const regex_t *re = regex_expression(r);
    if (!re) return 0;
    regex_wide_text wide;
    regex_widen(wstring_chars(text), wstring_length(text), &wide);
    size_t length = wide.chars.size();
    int32_t count = 0;
    size_t offset = 0;
    // The end of the text is the last place a match (an empty one) can start.
    while (offset <= length) {
        regoff_t start, end;
        if (!regex_exec(re, wide, offset, offset == 0, &start, &end)) break;
        size_t first = offset + size_t(start), last = offset + size_t(end);
        if (last > length) break;
        found(wide.offsets[first], wide.offsets[last] - wide.offsets[first], user);
        count++;
        offset = last == first ? last + 1 : last;
    }
    return count;
}

bool regex_find(regex_object *r, const wstring *text, int32_t start, int32_t *first, int32_t *end)
{
    *first = -1;
    *end = -1;
    int32_t n = wstring_length(text);
    if (start < 0 || start > n) return false;
    const regex_t *re = regex_expression(r);
    if (!re) return false;
    // The text from start is taken on its own, so a start inside a
    // surrogate pair cannot shift the code points after it.
    regex_wide_text wide;
    regex_widen(wstring_chars(text) + start, n - start, &wide);
    regoff_t s, e;
    if (!regex_exec(re, wide, 0, start == 0, &s, &e) || size_t(e) > wide.chars.size()) return false;
    *first = start + wide.offsets[size_t(s)];
    *end = start + wide.offsets[size_t(e)];
    return true;
}

// --- Natives ---

static void regex_setter(object_header *object)
{
    regex_compile(reinterpret_cast<regex_object *>(object));
}

static void regex_destroyed(object_header *object)
{
    if (object_base_type(object) == REGEX_TYPE_ID) regex_release(reinterpret_cast<regex_object *>(object));
}

struct regex_collect {
    array_object *array;
    const char16_t *text;
    int64_t next_key;
};

static void regex_store_match(int32_t start, int32_t length, void *user)
{
    auto *c = static_cast<regex_collect *>(user);
    wstring *piece = wstring_append_wide_n(wstring_new(), c->text + start, length);
    if (piece) array_store_string(c->array->table, c->next_key++, piece);
}

static void regex_native_match()
{
    vm_string_arg text = vm_pop_string();
    auto *r = object_as<regex_object>(vm_pop_object(), REGEX_TYPE_ID);
    array_object *array = array_new(TYPE_STRING, 1);
    if (array) {
        regex_collect collect = {array, wstring_chars(text), 0};
        regex_match_all(r, text, regex_store_match, &collect);
    }
    vm_push_object(array ? &array->header : nullptr);
}

static void regex_native_instr()
{
    int32_t start = vm_pop_int32();
    vm_string_arg text = vm_pop_string();
    auto *r = object_as<regex_object>(vm_pop_object(), REGEX_TYPE_ID);
    int32_t first, end;
    regex_find(r, text, start, &first, &end);
    log_printf("regex instr returns %d %d\n", first, end);
    vm_push_int32(first);
    vm_push_int32(end);
}

void regex_register_classes()
{
    const int32_t R = REGEX_TYPE_ID;
    register_class(R, int32_t(sizeof(regex_object)), atom_intern_name("regex"), nullptr);
    set_parent_class(R, TYPE_OBJECT);
    object_add_destroy_hook_for(REGEX_TYPE_ID, regex_destroyed);
    register_property("pattern", R, int32_t(offsetof(regex_object, pattern)), TYPE_STRING, regex_setter,
                      nullptr);
    register_property("nocase", R, int32_t(offsetof(regex_object, nocase)), TYPE_BOOL, regex_setter, 0);
    register_method("match", regex_native_match, 1, type_make_array(TYPE_STRING, 1), 2, R, TYPE_STRING);
    register_method("instr", regex_native_instr, 2, TYPE_INT32, TYPE_INT32, 3, R, TYPE_STRING, TYPE_INT32);
}
