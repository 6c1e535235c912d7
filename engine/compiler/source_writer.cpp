// The object source writer and packaging.
#include "engine/compiler/source_writer.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/datetime.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "formats/archive.h"
#include "platform/file_replace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// Turns a live object tree back into script text that the lexer can read, and either saves it,
// hands it out as a string or packs it into an archive with the files it names.
// object_write_source walks the tree: each object gives its children, then its properties through
// object_write_properties and source_value, then the output of an optional save hook. Text is
// gathered in a wstring and converted to UTF-8 just before it goes to a file or archive. Cached
// atoms and two result strings are module-wide state, so calls must not overlap.
// source_writer_install makes the three operations reachable from the object layer.
static const int32_t SOURCE_GROUP_TYPE = 86;
static const int32_t SOURCE_INDENT = 3;

// Both callbacks are optional. Without a path provider a filename is written as it stands, and
// without a hook lookup an object gives only its children and properties.
static source_path_fn source_paths;
static source_save_hook_lookup source_hook_lookup;
// -1 marks an atom not interned yet; source_atom fills it on first use.
static int32_t source_atom_filename = -1;
static int32_t source_atom_flatten = -1;
static wstring *source_qualified;     // object_qualified_name's shared result
static wstring *source_string_result; // save_as_string_from's kept result

// Appended to start.t after the packaged tree. It takes its pages from the children of an object
// called pages, which it does not declare itself. last_page starts at -1 so that the first
// assignment, current_page = 0, differs from it and renders a page without trying to stop an
// earlier one.
const char *const source_document_script = "instance object doc\r\n"
                                           "   property object p[] = pages.children()\r\n"
                                           "   property int last_page = -1\r\n"
                                           "   property int current_page\r\n"
                                           "      method on_set()\r\n"
                                           "         if .current_page<0\r\n"
                                           "            .current_page = 0\r\n"
                                           "         elseif .current_page>.p.length()-1\r\n"
                                           "            .current_page = .p.length()-1\r\n"
                                           "         end\r\n"
                                           "         if .last_page!=.current_page\r\n"
                                           "            if .last_page>=0\r\n"
                                           "               stop(.p[.last_page])\r\n"
                                           "            end\r\n"
                                           "            .last_page = .current_page\r\n"
                                           "            render_from(.p[.current_page])\r\n"
                                           "            play(.p[.current_page])\r\n"
                                           "         end\r\n"
                                           "      end\r\n"
                                           "   end\r\n"
                                           "   method on_key_down(int k, int mod)\r\n"
                                           "      if k==key.page_up\r\n"
                                           "         .current_page--\r\n"
                                           "      elseif k==key.page_down\r\n"
                                           "         .current_page++\r\n"
                                           "      end\r\n"
                                           "   end\r\n"
                                           "   .current_page = 0\r\n"
                                           "   .grab_focus()\r\n"
                                           "end\r\n";

void source_writer_set_path_provider(source_path_fn provider)
{
    source_paths = provider;
}

void source_writer_set_save_hook_lookup(source_save_hook_lookup lookup)
{
    source_hook_lookup = lookup;
}

// Interns the name on the first call and reuses the atom afterwards, so the property loops compare
// integers and do not look a string up each time.
static int32_t source_atom(int32_t *cached, const char *name)
{
    if (*cached < 0) *cached = atom_intern_name(name);
    return *cached;
}

// ---- text pieces ----

static void source_ascii(wstring *text, const char *ascii)
{
    wstring_append_utf8(text, ascii);
}

// n counts UTF-16 units while buffer_append takes bytes, hence the doubling. A count of zero or
// less appends nothing.
static void source_units(wstring *text, const char16_t *units, int32_t n)
{
    if (n > 0) buffer_append(text, units, n * 2);
}

static void source_end_line(wstring *text)
{
    source_ascii(text, "\r\n");
}

static void source_spaces(wstring *text, int32_t n)
{
    for (int32_t i = 0; i < n; i++) wstring_append_char(text, u' ');
}

static bool source_is_octal(char16_t c)
{
    return c >= u'0' && c <= u'7';
}

// A double-quoted literal the lexer reads back as exactly these units:
// backslash and quote escaped, newline, return and tab as \n \r \t, other
// control characters and unpaired surrogates as octal escapes. An octal
// escape reads every octal digit that follows it, so a digit 0-7 right
// after one is written as an octal escape too.
static void source_literal(wstring *text, const char16_t *s, int32_t n)
{
    wstring_append_char(text, u'"');
    // Tells whether the unit just written was an octal escape. For unit 1 followed by the digit 7,
    // plain output would be \17, which reads back as one unit; with the flag set the digit becomes
    // \67 and the text is \1\67. A digit 8 or 9 cannot extend an escape and stays plain.
    bool after_octal = false;
    for (int32_t i = 0; i < n; i++) {
        char16_t c = s[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        bool low = c >= 0xDC00 && c <= 0xDFFF;
        // A proper surrogate pair is copied whole and both units are consumed here, so a high or
        // low half that reaches the octal test below is unpaired.
        if (high && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            source_units(text, s + i, 2);
            i++;
            after_octal = false;
            continue;
        }
        const char *escape = nullptr;
        switch (c) {
            case u'"': escape = "\\\""; break;
            case u'\\': escape = "\\\\"; break;
            case u'\n': escape = "\\n"; break;
            case u'\r': escape = "\\r"; break;
            case u'\t': escape = "\\t"; break;
            default: break;
        }
        bool octal = !escape && (c < 0x20 || c == 0x7F || high || low || (after_octal && source_is_octal(c)));
        if (escape) {
            source_ascii(text, escape);
        } else if (octal) {
            // The longest escape comes from the unit 0xDFFF, which gives \157777: seven characters
            // and the terminator, well inside the array.
            char digits[12];
            snprintf(digits, sizeof digits, "\\%o", unsigned(c));
            source_ascii(text, digits);
        } else {
            wstring_append_char(text, c);
        }
        // Must be updated for each unit, plain ones included, or a later digit would be escaped
        // without need. In the text \1 then a then 7, the a clears the flag and the 7 stays as it
        // is.
        after_octal = octal;
    }
    wstring_append_char(text, u'"');
}

// True when the lexer reads the name's text as one identifier of this very
// atom: identifier characters only, no upper case (the lexer lower-cases),
// and no keyword.
static bool source_name_ok(int32_t atom)
{
    // Atoms of zero or below count as having no text, so an unnamed object or property is refused
    // through the same empty-length test.
    const wstring *text = atom > 0 ? atom_text(atom) : nullptr;
    int32_t n = wstring_length(text);
    if (n == 0) return false;
    const char16_t *u = wstring_chars(text);
    std::string ascii;
    for (int32_t i = 0; i < n; i++) {
        char16_t c = u[i];
        bool start = c == u'$' || c == u'?' || c == u'_' || (c >= u'a' && c <= u'z');
        // A digit is accepted anywhere but in first place: page2 passes, 2page does not. An
        // upper-case letter or any unit outside ASCII is refused too.
        if (!start && !(i > 0 && c >= u'0' && c <= u'9')) return false;
        // The narrowing loses nothing, because the test above let only ASCII units through.
        ascii += char(c);
    }
    // A name spelled like a fixed token would be read as that token and not as an identifier, so
    // it is refused.
    for (int32_t code = 0; code < TOKEN_FIXED_COUNT; code++)
        if (ascii == lex_token_spellings[code]) return false;
    return true;
}

static void source_warn_name(const object_header *object)
{
    log_printf("warn: object '%ls' of type %ls is not a script name, not written\n",
               object_name_string(object), type_name_string(object));
}

// ---- qualified names ----

// Appends ".name" for the group and each object from it down to the object
// (up to the root when the group is not an ancestor); false when a name on
// the way cannot be written.
static bool source_append_qualified(wstring *text, object_header *object, object_header *group)
{
    // Collected from the object upwards and then written in reverse, because parents can be
    // followed only towards the root. An object box inside the group g gives .g.box; with a null
    // group the walk runs to the root.
    std::vector<object_header *> chain;
    for (object_header *o = object; o; o = o->parent) {
        chain.push_back(o);
        if (o == group) break;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // On false, the names before the refused one are already in the text. Callers that build a
        // line drop that line as a whole.
        if (!source_name_ok((*it)->name)) return false;
        wstring_append_char(text, u'.');
        wstring_append(text, atom_text((*it)->name));
    }
    return true;
}

// Gives one shared string that the next call clears and refills, so a caller that needs the name
// for longer must copy it. A null object gives an empty string.
wstring *object_qualified_name(object_header *object, object_header *group)
{
    if (!source_qualified) source_qualified = wstring_new();
    wstring_clear(source_qualified);
    if (object) source_append_qualified(source_qualified, object, group);
    return source_qualified;
}

// ---- property values ----

static bool source_field_readable(const object_header *object, const property_descriptor *p)
{
    // Guards the raw read in source_field: the field must be 1 to 8 bytes long and lie wholly
    // inside the instance. The size is subtracted from the limit, not added to the offset, so a
    // huge offset cannot overflow the sum. An object without a class has limit 0 and no field
    // passes.
    int32_t limit = object->cls ? object->cls->instance_size : 0;
    return p->offset >= 0 && p->size > 0 && p->size <= 8 && p->offset <= limit - p->size;
}

static uint64_t source_field(const object_header *object, const property_descriptor *p)
{
    // Starts at zero because a field shorter than 8 bytes fills only part of the variable; on a
    // little-endian machine those are the low bytes, which is what the masks and casts of the
    // callers expect. Call it only after source_field_readable has accepted the property.
    uint64_t value = 0;
    memcpy(&value, reinterpret_cast<const uint8_t *>(object) + p->offset, size_t(p->size));
    return value;
}

static bool source_differs(uint64_t value, const property_descriptor *p)
{
    // Compares only the bytes the field has. For a one-byte field the mask is 0xFF, so a stored
    // 0xFF equals a default held as a 64-bit -1. Size 8 needs its own case, since shifting a
    // 64-bit value by 64 is undefined.
    uint64_t mask = p->size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * p->size)) - 1;
    return (value & mask) != (p->default_value & mask);
}

static int64_t source_signed(uint64_t value, int32_t size)
{
    // The field was read zero-extended, so the sign has to be restored from its real width: a
    // one-byte 0xFF becomes -1, not 255.
    switch (size) {
        case 1: return int8_t(value);
        case 2: return int16_t(value);
        case 4: return int32_t(value);
        default: return int64_t(value);
    }
}

static const class_constant *source_color_constant(uint32_t value)
{
    class_record *color = find_class(TYPE_COLOR);
    // The first constant in list order wins when several share a value. One whose name the lexer
    // could not read back is passed over, and the caller falls back to the number if none is left.
    for (const class_constant *c = color ? color->constants : nullptr; c; c = c->next)
        if (c->value_type == TYPE_COLOR && uint32_t(c->value) == value && source_name_ok(c->name)) return c;
    return nullptr;
}

// The string value part; a `filename` under a system folder is written
// relative to it.
static void source_string_value(wstring *text, const property_descriptor *p, const wstring *value)
{
    const char16_t *u = wstring_chars(value);
    int32_t n = wstring_length(value);
    if (p->name == source_atom(&source_atom_filename, "filename") && source_paths) {
        static const struct {
            int32_t which;
            const char *expression;
        } folders[] = {{SOURCE_PATH_DOC, " = system.path + "},
                       {SOURCE_PATH_PERSONAL, " = system.path_personal + "}};
        for (const auto &f : folders) {
            const char16_t *folder = source_paths(f.which);
            int32_t length = folder ? int32_t(wide_length(folder)) : 0;
            // The folder length is in UTF-16 units and memcmp takes bytes. A folder that is
            // missing, empty or longer than the value cannot match, and the document folder is
            // tried before the personal one.
            if (length == 0 || length > n || memcmp(u, folder, size_t(length) * 2) != 0) continue;
            source_ascii(text, f.expression);
            // Only the rest after the folder goes into the literal. With a document folder of
            // /docs/ and the value /docs/a.png the line ends in system.path + "a.png".
            source_literal(text, u + length, n - length);
            return;
        }
    }
    source_ascii(text, " = ");
    source_literal(text, u, n);
}

// The value part of one property; false when nothing is to be written.
static bool source_value(wstring *text, const object_header *object, const property_descriptor *p, bool flat,
                         object_header *group)
{
    int32_t type = p->value_type;
    // Array-valued properties are never written, and neither is a field that cannot be read within
    // the instance. The caller then throws the started line away.
    if ((type & TYPE_DIMS_MASK) != 0 || type == TYPE_ARRAY || !source_field_readable(object, p)) return false;
    uint64_t value = source_field(object, p);
    char number[64];
    // Tested before the switch on the kind, so that a colour can be written by its constant name;
    // a value without one is written as an unsigned number.
    if (type == TYPE_COLOR) {
        if (!source_differs(value, p)) return false;
        const class_constant *c = source_color_constant(uint32_t(value));
        if (c) {
            source_ascii(text, " = color.");
            wstring_append(text, atom_text(c->name));
        } else {
            snprintf(number, sizeof number, " = %u", unsigned(uint32_t(value)));
            source_ascii(text, number);
        }
        return true;
    }
    switch (type_kind(type)) {
        case KIND_INT8:
        case KIND_INT16:
        case KIND_INT32:
        case KIND_INT64:
            // Numbers equal to the class default are left out. Strings and object references below
            // are not compared with a default; they are skipped only when null or not writable.
            if (!source_differs(value, p)) return false;
            snprintf(number, sizeof number, " = %lld", static_cast<long long>(source_signed(value, p->size)));
            break;
        case KIND_UINT8:
        case KIND_UINT16:
        case KIND_UINT32:
        case KIND_UINT64:
            if (!source_differs(value, p)) return false;
            snprintf(number, sizeof number, " = %llu", static_cast<unsigned long long>(value));
            break;
        case KIND_REAL32:
        case KIND_REAL64: {
            if (!source_differs(value, p)) return false;
            double real;
            if (p->size == 4) {
                float f;
                uint32_t bits = uint32_t(value);
                memcpy(&f, &bits, 4);
                real = f;
            } else {
                memcpy(&real, &value, 8);
            }
            // The lexer has no spelling for infinities and NaN.
            if (!std::isfinite(real)) {
                log_printf("warn: %ls.%ls is not a finite number, not written\n", object_name_string(object),
                           wstring_chars(atom_text(p->name)));
                return false;
            }
            // The # flag keeps the decimal point and trailing zeros, so 1 is written as 1.00000
            // and does not look like an integer.
            snprintf(number, sizeof number, " = %#g", real);
            break;
        }
        case KIND_STRING: {
            // The field holds the string pointer itself. Null writes nothing, while an empty
            // string is written as "".
            auto *s = reinterpret_cast<const wstring *>(uintptr_t(value));
            if (!s) return false;
            source_string_value(text, p, s);
            return true;
        }
        case KIND_OBJECT: {
            auto *target = reinterpret_cast<object_header *>(uintptr_t(value));
            // The liveness check comes before the name is read, because the short-circuit order
            // keeps a dead target's fields untouched. An unnamed target is dropped without a
            // warning.
            if (p->size != 8 || !target || !object_is_live(target) || target->name == 0) return false;
            // Built apart from the line, so a qualified name that fails halfway leaves no fragment
            // there. Flat mode writes the full dotted path from the group, nested mode the bare
            // name.
            wstring *name = wstring_new();
            bool ok = flat ? source_append_qualified(name, target, group) : source_name_ok(target->name);
            if (ok && !flat) wstring_append(name, atom_text(target->name));
            if (ok) {
                source_ascii(text, " = ");
                wstring_append(text, name);
            } else {
                source_warn_name(target);
            }
            wstring_free(name);
            return ok;
        }
        default: return false;
    }
    source_ascii(text, number);
    return true;
}

void object_write_properties(wstring *text, object_header *object, class_record *cls, const wstring *indent,
                             bool flat, object_header *group)
{
    if (!text || !object || !cls) return;
    // Base class properties come first, so each class's lines follow those it inherits. A class
    // that is its own parent ends the recursion.
    if (cls->parent && cls->parent != cls)
        object_write_properties(text, object, cls->parent, indent, flat, group);
    for (const property_descriptor *p = cls->properties; p; p = p->next) {
        if ((p->flags & PROPERTY_TRANSIENT) || !source_name_ok(p->name)) continue;
        // Each property is built on its own copy of the indent and joined to the text only when
        // source_value succeeds, so a default or unwritable value leaves no trace. In flat mode a
        // line reads .g.box.x = 5, in nested mode .x = 5 one step deeper than the instance line.
        wstring *line = wstring_copy(indent);
        if (flat) {
            if (!source_append_qualified(line, object, group)) {
                // The path is the same for all properties of the object, so if it cannot be
                // written once there is no point in trying the next one.
                wstring_free(line);
                return;
            }
            wstring_append_char(line, u'.');
        } else {
            source_ascii(line, "   .");
        }
        wstring_append(line, atom_text(p->name));
        if (source_value(line, object, p, flat, group)) {
            source_end_line(line);
            wstring_append(text, line);
        }
        wstring_free(line);
    }
}

// ---- blocks ----

static bool source_flattens(object_header *object)
{
    if (object_base_type(object) != SOURCE_GROUP_TYPE) return false;
    const property_descriptor *p =
        find_property(source_atom(&source_atom_flatten, "flatten"), object->type_id);
    // A missing, unreadable or zero flatten property all mean that the group is written as an
    // ordinary nested block.
    return p && source_field_readable(object, p) && source_field(object, p) != 0;
}

static void source_type_line(wstring *text, object_header *object)
{
    source_ascii(text, "instance ");
    int32_t dims = 0;
    if ((object->type_id & TYPE_DIMS_MASK) != 0 && array_is_array(object)) {
        auto *a = reinterpret_cast<array_object *>(object);
        wstring_append(text, type_name(a->element_type));
        // At least one pair of brackets is written for an array, even if its dimension count is
        // below 1. A two-dimensional array called grid ends in grid[][] after its element type.
        dims = a->dimensions < 1 ? 1 : a->dimensions;
    } else {
        wstring_append(text, type_name(object->type_id));
    }
    wstring_append_char(text, u' ');
    wstring_append(text, atom_text(object->name));
    for (int32_t i = 0; i < dims; i++) source_ascii(text, "[]");
    source_end_line(text);
}

// Writes one object and everything below it. A null or unnamed object gives nothing; one whose
// name the lexer would not read back is logged and skipped together with its whole subtree. Pass
// flat as false and group as null at the top; the recursion sets them on meeting a flattening
// group.
void object_write_source(wstring *text, object_header *object, int32_t depth, bool flat, object_header *group)
{
    if (!text || !object || object->name == 0) return;
    if (!source_name_ok(object->name)) {
        source_warn_name(object);
        return;
    }
    // Set before the instance line is due, so the group itself gets no block either. The mode
    // holds for the whole subtree, and a flattening group further down keeps the outer one as the
    // start of its paths.
    if (!flat && source_flattens(object)) {
        flat = true;
        group = object;
    }
    wstring *indent = wstring_new();
    source_spaces(indent, SOURCE_INDENT * depth);
    if (!flat) {
        wstring_append(text, indent);
        source_type_line(text, object);
    }
    // Children come before the object's own properties, so a property that refers to a child
    // stands after that child's block. Flat children keep the same depth, because no block was
    // opened around them.
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
        if (object_tree_child(object, static_cast<object_header *>(n->item)))
            object_write_source(text, static_cast<object_header *>(n->item), flat ? depth : depth + 1, flat,
                                group);
    object_write_properties(text, object, object->cls, indent, flat, group);
    // Looked up for visual objects only, and called after the properties but before the closing
    // end, so its lines still belong to this object's block.
    source_save_hook hook =
        source_hook_lookup && object_is_visobj(object) ? source_hook_lookup(object) : nullptr;
    if (hook) {
        // The prefix carries what a hook line starts with: the indent plus the dotted path in flat
        // mode, or the indent one step deeper in nested mode. Neither form ends in a dot. It is
        // freed right after the call, so a hook must copy it to keep it.
        wstring *prefix = wstring_copy(indent);
        if (flat)
            source_append_qualified(prefix, object, group);
        else
            source_spaces(prefix, SOURCE_INDENT);
        hook(text, object, prefix);
        wstring_free(prefix);
    }
    if (!flat) {
        wstring_append(text, indent);
        source_ascii(text, "end");
        source_end_line(text);
    }
    wstring_free(indent);
}

// ---- saving ----

static std::string source_file_name(const wstring *file_name)
{
    return wstring_to_utf8(file_name);
}

// Replaces the file whole, so a failure never leaves a cut file. 0 or the
// error number.
static int source_replace_file(const std::string &path, const std::string &bytes)
{
    file_replace out;
    if (!file_replace_begin(&out, path.c_str(), 0644, true)) return out.error;
    file_replace_write(&out, bytes.data(), bytes.size());
    return file_replace_end(&out, true) == 0 ? 0 : out.error;
}

// Builds the whole text in memory before the file is touched. Gives 0 on success and -1 for a null
// object or a failed write, the latter also logged with its error number.
int32_t object_save_from(object_header *object, const wstring *file_name)
{
    if (!object) return -1;
    wstring *text = wstring_new();
    object_write_source(text, object, 0, false, nullptr);
    std::string bytes = to_utf8(text);
    wstring_free(text);
    int error = source_replace_file(source_file_name(file_name), bytes);
    if (error == 0) return 0;
    log_printf("warn: save_from could not write %ls (errno=%d)\n", wstring_chars(file_name), error);
    return -1;
}

// The module holds the one reference to the result. A caller that wants to keep the string must
// take a reference of its own before the next call, which otherwise clears the same string and
// writes over it. A null object gives an empty string.
wstring *object_save_as_string_from(object_header *object)
{
    // Reused while the previous result is held by no one but this module.
    if (source_string_result && source_string_result->refcount > 1) {
        // Someone else still holds the last result, so only this module's reference is given up
        // and a new string is made; the holder's text stays as it was.
        vm_string_unref(source_string_result);
        source_string_result = nullptr;
    }
    if (!source_string_result) {
        source_string_result = wstring_new();
        if (!source_string_result) return nullptr;
    }
    source_string_result->refcount = 1;
    wstring_clear(source_string_result);
    object_write_source(source_string_result, object, 0, false, nullptr);
    source_string_result->refcount = 1;
    return source_string_result;
}

// ---- packaging ----

static void source_collect_classes(object_header *object, std::vector<int32_t> &ids)
{
    // Walks from the object's class to the root, so script classes used only as a base are found
    // as well. A class that is its own parent ends the walk.
    for (class_record *c = object->cls; c; c = c->parent == c ? nullptr : c->parent) {
        int32_t id = c->type_id & TYPE_ELEMENT_MASK;
        // Built-in classes need no define. The search keeps each id once, however many objects
        // share the class.
        if (id > TYPE_LAST_BUILTIN && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
        if (object_tree_child(object, static_cast<object_header *>(n->item)))
            source_collect_classes(static_cast<object_header *>(n->item), ids);
}

// "define parent class", one "property type name" block per own property,
// "end".
static void source_write_define(wstring *text, class_record *cls)
{
    // Writes the declaration only: property names and types, with no default values and no method
    // bodies. The values set on the objects come later, from object_write_source.
    source_ascii(text, "define ");
    wstring_append(text, type_name(cls->parent ? cls->parent->type_id : TYPE_OBJECT));
    wstring_append_char(text, u' ');
    wstring_append(text, type_name(cls->type_id));
    source_end_line(text);
    for (const property_descriptor *p = cls->properties; p; p = p->next) {
        // Properties owned by another class are left to that class's own define.
        if (p->owner && p->owner != cls) continue;
        source_ascii(text, "   property ");
        // An array property is declared with its brackets after the name.
        int32_t dims = array_type_dims(p->value_type);
        wstring_append(text, type_name(dims > 0 ? array_type_element(p->value_type) : p->value_type));
        wstring_append_char(text, u' ');
        wstring_append(text, atom_text(p->name));
        for (int32_t i = 0; i < dims; i++) source_ascii(text, "[]");
        source_end_line(text);
        source_ascii(text, "   end");
        source_end_line(text);
    }
    source_ascii(text, "end");
    source_end_line(text);
}

static bool source_has_extension(const std::string &name, const char *extension)
{
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder name, so a.b/file has no extension. The
    // comparison ignores case: CLIP.MOV counts as .mov.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    return strcasecmp(name.c_str() + dot, extension) == 0;
}

// Adds one named file; a file found nowhere is reported and left out.
static void source_add_file(archive_context *archive, const wstring *file)
{
    std::string name = wstring_to_utf8(file);
    // Movie files are left out of the archive without a message, though the property that names
    // them is still written.
    if (source_has_extension(name, ".mov") || source_has_extension(name, ".m4v")) return;
    // Ogg files are stored as they are, since their audio is already compressed; everything else
    // is marked for compression.
    uint32_t flags = source_has_extension(name, ".ogg") ? 0u : uint32_t(ARCHIVE_COMPRESSED);
    archive_name_ptr normal = archive_normalise_name(name.c_str());
    if (!normal) return;
    // The archive layer reports a known name it cannot load itself.
    bool known = resource_index_find(normal.get()) != nullptr;
    archive_entry *e = tsm_add_resource(archive, flags, name.c_str());
    if (!e || !e->data) {
        // An entry without data is taken out again, so a missing file leaves no empty entry in the
        // package.
        tsm_remove_entry(archive, normal.get());
        if (!known) log_printf("warn: %s not found\n", normal.get());
    }
}

// Looks at the filename property of each class in the chain and then goes down the tree. Only
// readable, non-transient string properties with a non-empty value count; other properties that
// happen to hold a path are not followed.
void collect_referenced_files(archive_context *archive, object_header *object)
{
    if (!archive || !object) return;
    int32_t filename = source_atom(&source_atom_filename, "filename");
    for (class_record *c = object->cls; c; c = c->parent == c ? nullptr : c->parent) {
        for (const property_descriptor *p = c->properties; p; p = p->next) {
            if (p->name != filename || (p->flags & PROPERTY_TRANSIENT) || p->value_type != TYPE_STRING ||
                !source_field_readable(object, p))
                continue;
            auto *s = reinterpret_cast<const wstring *>(uintptr_t(source_field(object, p)));
            if (!wstring_is_empty(s)) source_add_file(archive, s);
        }
    }
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
        if (object_tree_child(object, static_cast<object_header *>(n->item)))
            collect_referenced_files(archive, static_cast<object_header *>(n->item));
}

int32_t object_package_from(object_header *object, const wstring *file_name)
{
    if (!object) return -1;
    archive_context *archive = tsm_new(wstring_chars(file_name));
    if (!archive) {
        log_printf("warn: package_from could not make %ls\n", wstring_chars(file_name));
        return -1;
    }
    wstring *text = wstring_new();
    std::vector<int32_t> ids;
    ids.reserve(64);
    source_collect_classes(object, ids);
    // Makes the order of the definitions depend on the class ids and not on where the objects sit
    // in the tree.
    std::sort(ids.begin(), ids.end());
    for (int32_t id : ids)
        if (class_record *c = find_class(id)) source_write_define(text, c);
    collect_referenced_files(archive, object);
    object_write_source(text, object, 0, false, nullptr);
    source_ascii(text, source_document_script);
    std::string bytes = to_utf8(text);
    wstring_free(text);
    byte_buffer *start = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    archive_entry *entry =
        start ? tsm_add_entry(archive, ARCHIVE_COMPRESSED, "start.t", start, datetime_now()) : nullptr;
    buffer_free(start);
    // The commit runs only if start.t was added, and success needs both. The archive is closed
    // either way, so each path after tsm_new releases it.
    int32_t result = entry && tsm_commit(archive) == 0 ? 0 : -1;
    tsm_close(archive);
    if (result != 0) log_printf("warn: package_from could not write %ls\n", wstring_chars(file_name));
    return result;
}

// ---- installation ----

static void source_method_save(object_header *object, const wstring *file_name)
{
    object_save_from(object, file_name);
}

static void source_method_package(object_header *object, const wstring *file_name)
{
    object_package_from(object, file_name);
}

void source_writer_install()
{
    // Static because the object layer is given its address, and the table must outlive this call.
    static const object_source_writer writer = {source_method_save, object_save_as_string_from,
                                                source_method_package};
    object_set_source_writer(&writer);
}
