// The object source writer: golden texts of nested, flat and defaulted
// objects, every property type's value form, literals that read back
// exactly, names that cannot be written, saving, packaging, and the written
// source and package run by the real binary.
#include "engine/compiler/source_writer.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/compile.h"
#include "engine/compiler/lexer.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "formats/archive.h"
#include "host/resource.h"
#include "support/test_files.h"
#include "support/probe_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// These ids are handed out at run time, so they hold nothing useful until register_test_classes
// has run. The probe takes a free builtin id, the two script classes get theirs from
// class_new_dynamic.
int32_t probe_type, page_type, gadget_type;

// The `flatten` switch of a group, wherever the group class keeps it.
void set_flatten(object_header *group, uint8_t on)
{
    // The property registry gives the byte offset of the switch inside the object, so the tests
    // need no C++ definition of the class. 86 is the type id the tests make their group with, the
    // one written as "group".
    property_descriptor *p = find_property(atom_intern_name("flatten"), 86);
    // A failed ASSERT in a helper leaves only the helper, so the calling test goes on with the
    // switch unchanged.
    ASSERT_NE(p, nullptr);
    reinterpret_cast<uint8_t *>(group)[p->offset] = on;
}

// Both are null unless a test sets them, and TearDown puts them back to null. A test that leaves
// them alone therefore gets its paths written in full.
const char16_t *folder_path = nullptr;
const char16_t *folder_personal = nullptr;
// SOURCE_PATH_DOC selects the first folder and every other value the personal one.
const char16_t *test_folders(int32_t which)
{
    return which == SOURCE_PATH_DOC ? folder_path : folder_personal;
}

// Builds the class set shared by all tests of the suite. The application's classes are registered
// before a free id is looked for, and probe must exist before gadget can name it as its parent.
void register_test_classes()
{
    ASSERT_TRUE(compiler_init());
    register_all_classes();
    probe_type = probe_free_builtin_id();
    const int32_t P = probe_type;
    register_class(P, int32_t(sizeof(probe_object)), atom_intern_name("probe"), nullptr);
    set_parent_class(P, TYPE_OBJECT);
    // The registry lists a class's properties newest first: registered here
    // in the reverse of the order they are written.
    register_array_property("items", P, offsetof(probe_object, items), TYPE_INT32, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
    register_property("link", P, offsetof(probe_object, link), TYPE_OBJECT, nullptr, nullptr);
    // Transient properties are kept out of written source. The tests fill this one in to show that
    // neither its value nor its name appears.
    register_transient_property("password", P, offsetof(probe_object, password), TYPE_STRING, nullptr, 0);
    register_property("filename", P, offsetof(probe_object, filename), TYPE_STRING, nullptr, 0);
    register_property("text", P, offsetof(probe_object, text), TYPE_STRING, nullptr, 0);
    register_property("when", P, offsetof(probe_object, when), TYPE_DATETIME, nullptr, 0);
    // The non-zero defaults here and on r64 and i32 show that a value is compared with its
    // registered default, not with zero. A fresh probe holds these values and still writes no
    // property lines.
    register_property("tint", P, offsetof(probe_object, tint), TYPE_COLOR, nullptr, 0xFF8000FFu);
    register_property("flag", P, offsetof(probe_object, flag), TYPE_BOOL, nullptr, 0);
    register_property("r64", P, offsetof(probe_object, r64), TYPE_REAL64, nullptr, -0.25);
    register_property("r32", P, offsetof(probe_object, r32), TYPE_REAL32, nullptr, 0);
    register_property("u64", P, offsetof(probe_object, u64), TYPE_UINT64, nullptr, 0);
    register_property("u32", P, offsetof(probe_object, u32), TYPE_UINT32, nullptr, 0);
    register_property("u16", P, offsetof(probe_object, u16), TYPE_UINT16, nullptr, 0);
    register_property("u8", P, offsetof(probe_object, u8), TYPE_UINT8, nullptr, 0);
    register_property("i64", P, offsetof(probe_object, i64), TYPE_INT64, nullptr, 0);
    // With 42 as the default, an object whose i32 is 42 writes no line for it, while 8 gives ".i32
    // = 8".
    register_property("i32", P, offsetof(probe_object, i32), TYPE_INT32, nullptr, 42);
    register_property("i16", P, offsetof(probe_object, i16), TYPE_INT16, nullptr, 0);
    register_property("i8", P, offsetof(probe_object, i8), TYPE_INT8, nullptr, 0);

    // Script classes: page (object) and gadget (probe), each with fields.
    class_record *page = class_new_dynamic(atom_intern_name("page"));
    page_type = page->type_id;
    set_parent_class(page_type, TYPE_OBJECT);
    // Fields come out newest first, like registered properties: title is added before number, so
    // the packaged definition lists number first.
    class_add_field(atom_intern_name("title"), page_type, TYPE_STRING);
    class_add_field(atom_intern_name("number"), page_type, TYPE_INT32);
    class_record *gadget = class_new_dynamic(atom_intern_name("gadget"));
    gadget_type = gadget->type_id;
    // As a child class of probe, a gadget inherits filename and may be cast to probe_object. It is
    // also why is_probe has to climb the parent chain.
    set_parent_class(gadget_type, P);
    // A one-dimensional int32 array, which the package writes as "property int32 scores[]".
    class_add_field(atom_intern_name("scores"), gadget_type, type_make_array(TYPE_INT32, 1));

    // The writer asks this callback for the system folders when it writes a filename, so a test
    // can change them by setting the two pointers.
    source_writer_set_path_provider(test_folders);
}

std::string utf8(const wstring *s)
{
    return wstring_to_utf8(s);
}

// The writer appends to a buffer that the caller owns, so the text is copied out before the buffer
// is freed. A null or unnamed object leaves the buffer empty and gives "".
std::string source_of(object_header *o)
{
    wstring *text = wstring_new();
    object_write_source(text, o, 0, false, nullptr);
    std::string out = utf8(text);
    wstring_free(text);
    return out;
}

// Walks from the object's class up through its parents, so a gadget counts as a probe. TearDown
// relies on this before it touches the string fields, which a plain object does not have.
bool is_probe(const object_header *o)
{
    for (const class_record *c = o->cls; c; c = c->parent)
        if (c->type_id == probe_type) return true;
    return false;
}

// Objects made for one test and released at its end.
class SourceWriter : public testing::Test
{
  protected:
    // Once for the whole suite, because the class registry is global and outlives each test.
    static void SetUpTestSuite() { register_test_classes(); }
    void TearDown() override
    {
        // Newest first, so objects that were made under a parent are released before that parent.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            // Liveness is tested first because is_probe reads the object's class pointer, which
            // must not be done on an object already released.
            if (object_is_live(*it) && is_probe(*it)) {
                auto *p = reinterpret_cast<probe_object *>(*it);
                wstring_free(p->text);
                wstring_free(p->filename);
                wstring_free(p->password);
                // Cleared before object_free so that the object does not go into its release with
                // pointers to freed strings.
                p->text = p->filename = p->password = nullptr;
            }
            object_free(*it);
        }
        made.clear();
        folder_path = folder_personal = nullptr;
    }

    // Creates an object and records it in made, so TearDown releases it and a test must not free
    // it itself. A null name leaves the object unnamed, which the writer treats as not to be
    // written.
    object_header *make(int32_t type, const char *name, object_header *parent = nullptr)
    {
        object_header *o = object_create(type);
        EXPECT_NE(o, nullptr);
        if (name) o->name = atom_intern_name(name);
        if (parent) object_add_child(parent, o);
        made.push_back(o);
        return o;
    }
    // The cast works because the header stands at the start of probe_object; the tests go back the
    // other way with &p->header.
    probe_object *probe(const char *name, object_header *parent = nullptr)
    {
        return reinterpret_cast<probe_object *>(make(probe_type, name, parent));
    }

    std::vector<object_header *> made;
};

// An object with nothing to say still gets its two lines, so that it exists when the source is
// read back. An unnamed object and a null pointer give no text at all, not an empty block.
TEST_F(SourceWriter, ADefaultObjectWritesItsInstanceAndEndLinesOnly)
{
    EXPECT_EQ(source_of(&probe("plain")->header), "instance probe plain\r\nend\r\n");
    EXPECT_EQ(source_of(make(TYPE_OBJECT, "bare")), "instance object bare\r\nend\r\n");
    EXPECT_EQ(source_of(make(TYPE_OBJECT, nullptr)), "");
    EXPECT_EQ(source_of(nullptr), "");
}

// Children first, then the object's own lines; CR LF and three spaces per
// level; every property type in its value form; transient, array, default
// and null values left out.
TEST_F(SourceWriter, NestedInstancesWithEveryValueForm)
{
    probe_object *top = probe("top");
    probe_object *child = probe("child", &top->header);
    make(TYPE_OBJECT, "leaf", &child->header);
    make(TYPE_OBJECT, nullptr, &child->header); // unnamed: left out with what is below it
    child->i32 = 8;
    // child and top link to each other. A link is written as the target's name and not as a nested
    // block, so the cycle cannot make the writer recurse without end.
    child->link = &top->header;
    // 0x12345678 is 305419896 in decimal and comes out as that number, while the 0xFF0000FF given
    // to top comes out as color.red.
    child->tint = 0x12345678u;

    top->i8 = -3;
    top->i16 = -300;
    top->i32 = 42; // the default
    top->i64 = -9000000000LL;
    // The unsigned values are too large for the signed type of the same width. Read as signed, 200
    // would be written as -56, 60000 as -5536, 4000000000 as -294967296 and UINT64_MAX as -1.
    top->u8 = 200;
    top->u16 = 60000;
    top->u32 = 4000000000u;
    top->u64 = UINT64_MAX;
    // Reals are written with six significant digits, trailing zeros kept: 1.5 gives 1.50000 and
    // 1e20 gives 1.00000e+20.
    top->r32 = 1.5f;
    top->r64 = 1e20;
    top->flag = 1;
    top->tint = 0xFF0000FFu;
    top->when = 86400;
    top->text = wstring_from_utf8("say \"hi\"");
    top->password = wstring_from_utf8("secret");
    top->link = &child->header;

    EXPECT_EQ(source_of(&top->header), "instance probe top\r\n"
                                       "   instance probe child\r\n"
                                       "      instance object leaf\r\n"
                                       "      end\r\n"
                                       "      .i32 = 8\r\n"
                                       "      .tint = 305419896\r\n"
                                       "      .link = top\r\n"
                                       "   end\r\n"
                                       "   .i8 = -3\r\n"
                                       "   .i16 = -300\r\n"
                                       "   .i64 = -9000000000\r\n"
                                       "   .u8 = 200\r\n"
                                       "   .u16 = 60000\r\n"
                                       "   .u32 = 4000000000\r\n"
                                       "   .u64 = 18446744073709551615\r\n"
                                       "   .r32 = 1.50000\r\n"
                                       "   .r64 = 1.00000e+20\r\n"
                                       "   .flag = 1\r\n"
                                       "   .tint = color.red\r\n"
                                       "   .when = 86400\r\n"
                                       "   .text = \"say \\\"hi\\\"\"\r\n"
                                       "   .link = child\r\n"
                                       "end\r\n");

    // An empty string is still written; a real that is no number is not.
    wstring_free(top->text);
    top->text = wstring_new();
    child->r64 = NAN;
    child->r32 = INFINITY;
    // The warnings are printed while the text is being made, so the capture has to enclose both
    // calls.
    testing::internal::CaptureStderr();
    std::string text = source_of(&child->header);
    std::string whole = source_of(&top->header);
    std::string log = testing::internal::GetCapturedStderr();
    // Neither .r32 nor .r64 may appear, since a literal for infinity or NaN could not be read back
    // as a number.
    EXPECT_EQ(text.find(".r"), std::string::npos) << text;
    EXPECT_NE(log.find("warn: child.r32 is not a finite number, not written\n"), std::string::npos) << log;
    EXPECT_NE(whole.find("   .text = \"\"\r\n"), std::string::npos);
}

TEST_F(SourceWriter, FilenamesUnderTheSystemFoldersAreWrittenRelative)
{
    // A path that begins with one of these folders has that part replaced by a system property,
    // and the rest, with its leading slash, becomes the literal. /opt/App/images/a.png turns into
    // system.path + "/images/a.png". The comparison respects case, so /opt/app/lower.png stays
    // whole, and the rest is still escaped, as the quote in b"q.png shows.
    folder_path = u"/opt/App";
    folder_personal = u"/home/u/Documents";
    struct {
        const char *file, *line;
    } cases[] = {
        {"/opt/App/images/a.png", "   .filename = system.path + \"/images/a.png\"\r\n"},
        {"/home/u/Documents/b\"q.png", "   .filename = system.path_personal + \"/b\\\"q.png\"\r\n"},
        {"/opt/app/lower.png", "   .filename = \"/opt/app/lower.png\"\r\n"},
        {"relative.png", "   .filename = \"relative.png\"\r\n"},
    };
    probe_object *p = probe("pic");
    for (const auto &c : cases) {
        wstring_free(p->filename);
        p->filename = wstring_from_utf8(c.file);
        EXPECT_EQ(source_of(&p->header), std::string("instance probe pic\r\n") + c.line + "end\r\n")
            << c.file;
    }
    // Only a property named filename is written this way.
    p->text = wstring_from_utf8("/opt/App/x");
    EXPECT_NE(source_of(&p->header).find("   .text = \"/opt/App/x\"\r\n"), std::string::npos);
}

// A flat group: no blocks for it or below it, qualified names relative to it.
TEST_F(SourceWriter, FlatGroupsWriteQualifiedAssignments)
{
    probe_object *top = probe("scene");
    // c1 hangs below the group and c2 below c1, so the switch has to carry down two levels and not
    // just to direct children.
    object_header *group = make(86, "g", &top->header);
    probe_object *c1 = probe("c1", group);
    probe_object *c2 = probe("c2", &c1->header);
    set_flatten(group, 1);
    c1->i32 = 8;
    c2->i8 = 1;
    c2->link = &c1->header;
    // top lies outside the flat group, so its link is written with the bare name c2. The link from
    // c2 to c1 is inside the group and needs the qualified form .g.c1.
    top->link = &c2->header;

    EXPECT_EQ(source_of(&top->header), "instance probe scene\r\n"
                                       "   .g.c1.c2.i8 = 1\r\n"
                                       "   .g.c1.c2.link = .g.c1\r\n"
                                       "   .g.c1.i32 = 8\r\n"
                                       "   .g.flatten = 1\r\n"
                                       "   .link = c2\r\n"
                                       "end\r\n");
    // The name relative to an object still includes that object's own name, here .g. With a null
    // base the path begins at the outermost parent, .scene.
    EXPECT_EQ(utf8(object_qualified_name(&c2->header, group)), ".g.c1.c2");
    EXPECT_EQ(utf8(object_qualified_name(&c2->header, nullptr)), ".scene.g.c1.c2");

    // With the switch off, the same objects go back to nested blocks and bare link names. The
    // .flatten line disappears too, as the value is again the default.
    set_flatten(group, 0);
    EXPECT_EQ(source_of(group), "instance group g\r\n"
                                "   instance probe c1\r\n"
                                "      instance probe c2\r\n"
                                "         .i8 = 1\r\n"
                                "         .link = c1\r\n"
                                "      end\r\n"
                                "      .i32 = 8\r\n"
                                "   end\r\n"
                                "end\r\n");
}

// Names the lexer would not read back as that one identifier are not
// written, nor anything below them, nor references to them.
TEST_F(SourceWriter, ObjectsWithUnwritableNamesAreLeftOutWithAWarning)
{
    probe_object *top = probe("top");
    // The names fail for different reasons: a capital letter, a space, two keywords, a leading
    // digit, a quote and a dot. Each would be lexed as something other than one identifier of that
    // spelling.
    const char *const bad[] = {"Upper", "two words", "end", "instance", "9lives", "x\"y", "a.b"};
    for (const char *name : bad) {
        object_header *o = make(TYPE_OBJECT, name, &top->header);
        // inner is a good name in itself, so its absence from the text shows that everything below
        // an unwritable object is dropped with it.
        make(TYPE_OBJECT, "inner", o);
    }
    probe_object *target = probe("Target", &top->header);
    probe("$ok_1?", &top->header);
    // A link line naming Target would refer to an object the source does not create, so the line
    // is left out along with the object.
    top->link = &target->header;
    testing::internal::CaptureStderr();
    std::string text = source_of(&top->header);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "instance probe top\r\n"
                    "   instance probe $ok_1?\r\n"
                    "   end\r\n"
                    "end\r\n");
    for (const char *name : bad)
        EXPECT_NE(log.find(std::string("warn: object '") + name + "' of type object is not a script name"),
                  std::string::npos)
            << name;
    EXPECT_NE(log.find("warn: object 'Target' of type probe is not a script name, not written\n"),
              std::string::npos);
}

// The lexer reads every written literal back to the very same units, and
// nothing after it turns into code.
TEST_F(SourceWriter, StringLiteralsReadBackExactly)
{
    // The fifth value tries to close its literal and add an assignment to i32. The explicit length
    // of 8 keeps the units after the embedded zero, where a plain pointer would stop at three. The
    // control character followed by 7 is split into two C++ literals because \x017 would be taken
    // as a single character; in the written source the digit must likewise not be drawn into the
    // escape before it.
    const std::u16string values[] = {
        u"plain",
        u"quote \" inside",
        u"back\\slash at end\\",
        u"\\\" escaped quote in the value",
        u"\\\"\r\n   .i32 = 99\r\n   .text = \"",
        u"lines\nand\rreturns\r\n\ttabs",
        std::u16string(u"nul\0zero", 8),
        u"\x01"
        u"7 octal digit after a control",
        u"\x1b[31m\x7f\x0b\x0c\x1a",
        u"caf\u00e9 \u20ac \U0001F600",
        std::u16string(u"lone \xD800 high", 12),
        std::u16string(u"lone \xDC00 low", 11),
        u"",
    };
    probe_object *p = probe("s");
    for (const std::u16string &v : values) {
        wstring_free(p->text);
        p->text = wstring_new();
        // The units are appended raw, with the length in bytes, two per unit. Going through UTF-8
        // would not do, as it has no form for a lone surrogate.
        buffer_append(p->text, v.data(), int32_t(v.size() * 2));
        wstring *text = wstring_new();
        object_write_source(text, &p->header, 0, false, nullptr);
        std::u16string source(wstring_chars(text), size_t(wstring_length(text)));
        wstring_free(text);

        // The count is global lexer state, so it is cleared to make the check below speak for this
        // literal alone.
        lex_state.error_count = 0;
        // The lexer gets a pointer without a length, so a zero unit inside the value has to reach
        // it as an escape and not as a raw zero that would end the source.
        lex_begin(source.c_str(), "literal");
        std::vector<token_code> tokens;
        std::u16string read;
        for (token_code t = lex_next_token(); t != TOK_EOF && t != TOK_ERR; t = lex_next_token()) {
            tokens.push_back(t);
            if (t == TOK_STRING_LIT)
                read.assign(wstring_chars(lex_state.string_buffer),
                            size_t(wstring_length(lex_state.string_buffer)));
        }
        EXPECT_EQ(lex_state.error_count, 0);
        EXPECT_EQ(read, v) << utf8(p->text);
        // instance probe s NL . text = "..." NL end NL
        const token_code expected[] = {TOK_INSTANCE,
                                       atom_intern_name("probe"),
                                       atom_intern_name("s"),
                                       TOK_NL,
                                       TOK_DOT,
                                       atom_intern_name("text"),
                                       TOK_ASSIGN,
                                       TOK_STRING_LIT,
                                       TOK_NL,
                                       TOK_END,
                                       TOK_NL};
        EXPECT_EQ(tokens, std::vector<token_code>(std::begin(expected), std::end(expected)));
    }
}

TEST_F(SourceWriter, SaveAsStringReusesItsResultWhileNoOneHoldsIt)
{
    probe_object *p = probe("x");
    wstring *first = object_save_as_string_from(&p->header);
    EXPECT_EQ(utf8(first), "instance probe x\r\nend\r\n");
    // The second call overwrites the buffer the first one returned, so first now holds the text of
    // y. A caller that wants to keep a result must take a reference or copy it.
    wstring *again = object_save_as_string_from(make(TYPE_OBJECT, "y"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(utf8(again), "instance object y\r\nend\r\n");
    // The reference makes the buffer count as held, so the next call has to allocate a fresh one
    // and leave this text as it is.
    vm_string_ref(again); // a script holds it now
    wstring *fresh = object_save_as_string_from(&p->header);
    EXPECT_NE(fresh, again);
    EXPECT_EQ(utf8(again), "instance object y\r\nend\r\n");
    vm_string_unref(again);
}

// A scratch folder, removed with everything in it at the end of the test.
struct scratch_folder {
    std::string path;
    scratch_folder()
    {
        // An unset or empty TMPDIR falls back to /tmp.
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/writer-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the real name. If it fails,
        // path stays empty; tests assert on that before using the folder, and the destructor then
        // skips the removal.
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~scratch_folder()
    {
        if (path.empty()) return;
        std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
};

TEST_F(SourceWriter, SaveFromReplacesTheFileOrWarns)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path;
    ASSERT_FALSE(folder.empty());
    probe_object *p = probe("saved");
    p->text = wstring_from_utf8("\u00e9t\u00e9");
    std::string path = folder + "/saved.t";
    // The old text is longer than the new, so overwriting without truncating would leave a tail
    // behind and the exact comparison would fail.
    write_file(path, "old content that is longer than the new one .........................");
    wstring *name = wstring_from_utf8(path.c_str());
    EXPECT_EQ(object_save_from(&p->header, name), 0);
    EXPECT_EQ(read_file(path), "instance probe saved\r\n   .text = \"\u00e9t\u00e9\"\r\nend\r\n");
    wstring_free(name);

    std::string bad = folder + "/no/such/folder/x.t";
    name = wstring_from_utf8(bad.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(object_save_from(&p->header, name), -1);
    std::string log = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix only, which leaves whatever follows the path in the
    // message open.
    EXPECT_EQ(log.rfind("warn: save_from could not write " + bad, 0), 0u) << log;
    wstring_free(name);
}

// ---- packaging ----

struct archive_listing {
    std::string start;
    std::vector<std::pair<std::string, uint32_t>> entries; // name, flags
};

archive_listing read_package(const std::string &path)
{
    archive_listing out;
    // Each byte becomes one UTF-16 unit, which is right for ASCII paths only.
    std::u16string wide(path.begin(), path.end());
    archive_context *a = tsm_open(wide.c_str());
    // An archive that does not open gives an empty listing, so the caller's comparisons fail with
    // a readable difference.
    if (!a) return out;
    for (void *p = avlFirst(a->entries); p; p = avlNext(a->entries)) {
        auto *e = static_cast<archive_entry *>(p);
        out.entries.emplace_back(e->name, e->flags);
    }
    byte_buffer *start = tsm_load_entry(a, "start.t");
    if (start) out.start.assign(reinterpret_cast<char *>(start->data), size_t(start->length));
    tsm_close(a);
    return out;
}

TEST_F(SourceWriter, PackageHoldsDefinitionsTreeDocumentScriptAndFiles)
{
    resource_install();
    // Set after resource_install so that test_folders is the provider in force. Both folders are
    // null in this test, so the tree carries the full path of Logo.png.
    source_writer_set_path_provider(test_folders);
    scratch_folder scratch;
    const std::string &folder = scratch.path;
    ASSERT_FALSE(folder.empty());
    // Contents that bzip2 shrinks, so the compressed flag survives the commit.
    write_file(folder + "/Logo.png", std::string(4000, 'p'));
    write_file(folder + "/tune.ogg", std::string(4000, 'o'));
    write_file(folder + "/clip.mov", std::string(4000, 'm'));
    write_file(folder + "/README", std::string(4000, 'r'));

    object_header *pages = make(TYPE_OBJECT, "pages");
    object_header *one = make(page_type, "one", pages);
    make(page_type, "two", pages);
    probe_object *g = reinterpret_cast<probe_object *>(make(gadget_type, "gear", one));
    g->filename = wstring_from_utf8((folder + "/Logo.png").c_str());
    const char *const files[] = {"/tune.ogg", "/clip.mov", "/README", "/missing.png"};
    // These probes have no names, so the tree in start.t does not mention them, yet their files
    // are still collected for the package.
    for (const char *f : files) probe(nullptr, pages)->filename = wstring_from_utf8((folder + f).c_str());
    probe(nullptr, pages)->password = wstring_from_utf8((folder + "/Logo.png").c_str());

    std::string path = folder + "/book.tsm";
    wstring *name = wstring_from_utf8(path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(object_package_from(pages, name), 0);
    std::string log = testing::internal::GetCapturedStderr();
    wstring_free(name);
    // Archive entries and the not-found warning use lower-case paths, while the tree text keeps
    // Logo.png as spelled. The cast matters because tolower is undefined for negative char values.
    std::string low = folder;
    for (char &c : low) c = char(tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(log.find("warn: " + low + "/missing.png not found\n"), std::string::npos) << log;

    archive_listing got = read_package(path);
    // Each script class once, in id order; then the tree; then the document script.
    std::string expected = "define object page\r\n"
                           "   property int32 number\r\n"
                           "   end\r\n"
                           "   property string title\r\n"
                           "   end\r\n"
                           "end\r\n"
                           "define probe gadget\r\n"
                           "   property int32 scores[]\r\n"
                           "   end\r\n"
                           "end\r\n"
                           "instance object pages\r\n"
                           "   instance page one\r\n"
                           "      instance gadget gear\r\n"
                           "         .filename = \"" +
                           folder +
                           "/Logo.png\"\r\n"
                           "      end\r\n"
                           "   end\r\n"
                           "   instance page two\r\n"
                           "   end\r\n"
                           "end\r\n";
    EXPECT_EQ(got.start, expected + source_document_script);
    // Compressed: everything but the .ogg file; no .mov, nothing missing,
    // nothing named only by a transient property.
    const uint32_t C = ARCHIVE_COMPRESSED;
    // The listing comes in name order: the full paths begin with a slash, which sorts before the s
    // of start.t.
    std::vector<std::pair<std::string, uint32_t>> entries = {
        {low + "/logo.png", C}, {low + "/readme", C}, {low + "/tune.ogg", 0}, {"start.t", C}};
    EXPECT_EQ(got.entries, entries);

    // An archive that cannot be written: -1 and a warning.
    name = wstring_from_utf8((folder + "/no/such/book.tsm").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(object_package_from(pages, name), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("warn: package_from could not write " + folder + "/no/such/book.tsm\n"),
              std::string::npos)
        << log;
    wstring_free(name);
    // Drops the global resource index so that later tests do not see what this one left in it.
    resource_index_clear();
}

// ---- through the real binary ----

struct run_result {
    // Stays -1 when no binary is set or when the command did not exit normally.
    int code = -1;
    std::string output; // standard output and the debug channel
};

// Runs tesmor headless in the folder; the binary comes from the test set-up.
run_result run_tesmor(const std::string &folder, const std::string &arguments, int seconds)
{
    run_result r;
    const char *binary = getenv("TESMOR_BINARY");
    if (!binary || !*binary) return r;
    // The cd makes relative names in a script resolve inside the folder. timeout ends a run that
    // does not finish by itself and then exits with 124. Both output streams go to run.txt, which
    // is read back below.
    std::string command = "cd '" + folder + "' && SDL_VIDEODRIVER=offscreen timeout " +
                          std::to_string(seconds) + " '" + binary + "' " + arguments + " > run.txt 2>&1";
    int status = system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = read_file(folder + "/run.txt");
    return r;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define REQUIRE_BINARY()                                                                                     \
    if (!getenv("TESMOR_BINARY")) GTEST_SKIP() << "TESMOR_BINARY is not set (run through ctest)"

// Written source, compiled again by load_as_string_to and load_to, gives
// the same values, however the string tries to break out of its literal.
TEST_F(SourceWriter, WrittenSourceCompilesBackToTheSameValues)
{
    REQUIRE_BINARY();
    scratch_folder scratch;
    const std::string &folder = scratch.path;
    // The script passes through two layers of escapes: C++ turns \\n into \n, which the script's
    // own lexer then reads as a line feed. The string ends in a backslash, a quote and a new line
    // with .n = 99, so if it broke out of its literal when read back, the copy's n would be 99 and
    // not 5.
    write_file(folder + "/round.t",
               "define object thing\n"
               "   property string s\n"
               "   end\n"
               "   property int n\n"
               "   end\n"
               "end\n"
               "instance thing top\n"
               "   .s = \"q\\\"uote \\\\back\\\\ nl\\ncr\\rtab\\tend\\001\\0012\\x7f\\\\n \\\\\\\"\\r\\n   "
               ".n = 99\\r\\n\"\n"
               "   .n = 5\n"
               "end\n"
               "instance object holder\n"
               "end\n"
               "instance object from_file\n"
               "end\n"
               "load_as_string_to(holder, save_as_string_from(top))\n"
               "thing copy = holder.child_first()\n"
               "if copy.s == top.s && copy.n == 5\n"
               "   debug(\"string copy same\")\n"
               "end\n"
               "save_from(top, \"saved.t\")\n"
               "load_to(from_file, \"saved.t\")\n"
               "thing again = from_file.child_first()\n"
               "if again.s == top.s && again.n == 5\n"
               "   debug(\"file copy same\")\n"
               "end\n"
               "system.quit()\n");
    run_result r = run_tesmor(folder, "round.t", 60);
    EXPECT_EQ(r.code, 0) << r.output;
    // Finding both lines next to each other shows that the string route and the file route each
    // passed, in that order.
    EXPECT_NE(r.output.find("string copy same\nfile copy same\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
}

// A package made by a script opens as a publication and its start file
// compiles and runs (it turns pages until the window closes, so the run is
// ended from outside).
TEST_F(SourceWriter, PackageRunsWithTesmor)
{
    REQUIRE_BINARY();
    scratch_folder scratch;
    const std::string &folder = scratch.path;
    write_file(folder + "/Cover.txt", std::string(100, 'c'));
    // Here filename is a property declared by the script class itself, and the file it names is
    // still packaged, stored as cover.txt.
    write_file(folder + "/make.t", "define object page\n"
                                   "   property string filename\n"
                                   "   end\n"
                                   "end\n"
                                   "instance object pages\n"
                                   "   instance page one\n"
                                   "      .filename = \"Cover.txt\"\n"
                                   "   end\n"
                                   "   instance page two\n"
                                   "   end\n"
                                   "end\n"
                                   "package_from(pages, \"book.tsm\")\n"
                                   "system.quit()\n");
    run_result made = run_tesmor(folder, "make.t", 60);
    // Fatal, because without the package the second run would have nothing to open.
    ASSERT_EQ(made.code, 0) << made.output;
    EXPECT_NE(made.output.find("Adding start.t to TSM book.tsm\n"), std::string::npos) << made.output;
    EXPECT_NE(made.output.find("Adding cover.txt to TSM book.tsm\n"), std::string::npos) << made.output;

    // Run from another folder: start-up moves to the package's own.
    mkdir((folder + "/elsewhere").c_str(), 0755);
    run_result ran = run_tesmor(folder + "/elsewhere", "../book.tsm", 5);
    // 124 is the status timeout gives when it had to stop the program, so it means the book was
    // still running after five seconds. Any other code means it ended on its own.
    EXPECT_EQ(ran.code, 124) << "ended before it was stopped:\n" << ran.output;
    EXPECT_EQ(ran.output.find("error"), std::string::npos) << ran.output;
}

} // namespace
