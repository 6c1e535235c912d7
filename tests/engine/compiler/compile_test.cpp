/*
 * Drives the compiler from source text to executed code and checks the resulting trees, messages,
 * symbols and variable values. The fixture installs an in-memory source reader and a message
 * collector before each test, hands the compiler two global objects, and undoes all of it
 * afterwards. Tests go through its helpers, which compile a file or a text and remember the tree
 * for release; a run then type-checks that tree, generates code and executes the top-level
 * statements. Results are read straight from the VM's first static area at the offset the compiler
 * gave each variable. Parser, lexer, reader and static areas are process-wide, so tests that
 * compile repeatedly reset them between cases.
 */
#include "engine/compiler/compile.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/static_areas.h"

namespace
{

// Collected here and not in the fixture because the handler is a plain function with no context
// argument. Order matters: tests compare the whole list, so an extra or repeated message also
// fails them.
std::vector<std::string> messages;
void capture_message(const char *text)
{
    messages.push_back(text);
}

// Sources served by the test's resource reader, by path.
std::map<std::string, std::string> sources;
// Returning false is how a path missing from the map becomes a "not found" error. The bytes are
// appended by explicit size, so zero bytes inside a source reach the compiler.
bool serve_source(const char16_t *path, byte_buffer *out, int64_t *)
{
    auto it = sources.find(to_utf8(path));
    if (it == sources.end()) return false;
    buffer_append(out, it->second.data(), int32_t(it->second.size()));
    return true;
}

int32_t A(const char *name)
{
    return atom_intern_name(name);
}

// Holds a converted text for the length of one helper call. The length is passed along, so a zero
// byte in the text does not shorten it. Do not copy an instance: both destructors would free the
// same string.
struct owned_wstring {
    wstring *s;
    explicit owned_wstring(const std::string &text) : s(wstring_from_utf8_n(text.data(), text.size())) {}
    ~owned_wstring() { wstring_free(s); }
};

class compile_test : public ::testing::Test
{
  protected:
    // Trees that TearDown releases. A test that releases a tree itself must also take it out of
    // here, or it is released twice.
    std::vector<syntax_node *> roots;
    object_header *system_object = nullptr;
    object_header *program_object = nullptr;

    // Runs once for the whole suite. The baseline is marked last, when the built-in constants and
    // the classes are already registered.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(compiler_init());
        register_all_classes();
        parser_mark_baseline();
    }

    // Leaves every test with empty messages, no sources and the in-memory reader in place. The
    // global objects are created anew each time, since TearDown frees them.
    void SetUp() override
    {
        zero_static_areas(); // each program's static variables start at 0
        messages.clear();
        sources.clear();
        set_error_message_handler(capture_message);
        resource_reader_set(serve_source);
        system_object = named_object("system");
        program_object = named_object("program");
        compile_set_global_objects(system_object, program_object);
        // A count left over from an earlier test would make compiles that do not reset it return
        // null without any message.
        lex_state.error_count = 0;
    }

    // The order matters. Trees go before the parser state is reset, and the compiler's pointers to
    // the two global objects are cleared before the objects are freed. The message handler is
    // removed last, so anything reported during the clean-up is still captured.
    void TearDown() override
    {
        for (syntax_node *r : roots) compile_release_tree(r);
        parser_reset_all(nullptr);
        resource_reader_set(nullptr);
        compile_set_global_objects(nullptr, nullptr);
        object_free(system_object);
        object_free(program_object);
        set_error_message_handler(nullptr);
    }

    // The caller owns the result and must pass it to object_free.
    static object_header *named_object(const char *name)
    {
        object_header *o = object_create(TYPE_OBJECT);
        o->name = A(name);
        return o;
    }

    // Passes null through without recording it, so a failed compile can be wrapped in an
    // expectation just like a successful one.
    syntax_node *keep(syntax_node *root)
    {
        if (root) roots.push_back(root);
        return root;
    }

    // Compiles by path, through whichever reader is installed at the moment. The default flags are
    // those of a program's start file, which also declare the two global objects.
    syntax_node *file(const char *path, int32_t flags = COMPILE_START_FILE)
    {
        owned_wstring p(path);
        return keep(compile_file(p.s, flags));
    }

    // The name stands where a file name would in messages, as in "eval(3) : error: ...".
    syntax_node *string(const std::string &text, const char *name = "eval")
    {
        owned_wstring t(text);
        return keep(compile_string(t.s, name));
    }

    // Reads eight bytes from the variable's offset whatever its type, so for a narrower variable
    // the rest belongs to its neighbours and the caller must cut it off. The copy through memcpy
    // also works for offsets that are not multiples of eight, which int32 variables can have.
    static uint64_t static1_word(const symbol_record *s)
    {
        uint64_t v = 0;
        std::memcpy(&v, reinterpret_cast<const void *>(uintptr_t(vm_static_area(1) + uint64_t(s->offset))),
                    8);
        return v;
    }

    // Type pass, code and one run of the top-level code, as start-up does.
    bool run(syntax_node *root, byte_buffer **code_out = nullptr)
    {
        // A null root counts as a failed run, so callers can pass a compile's result on directly.
        if (!root || !compile_check_types(root)) return false;
        byte_buffer *code = buffer_new();
        bool ok = compile_generate_code(root, code);
        if (ok) vm_run_main(code);
        // The code is handed over only on success; the caller must then detach it from the VM with
        // vm_set_program_code(nullptr) and free it, in that order. On failure code_out is left
        // untouched.
        if (code_out && ok) {
            *code_out = code;
        } else {
            // Detached first, so the VM does not keep pointing at freed code.
            vm_set_program_code(nullptr);
            vm_code_free(code);
        }
        return ok;
    }

    // Programs that ran leave their variables behind: later tests read
    // variables before their first assignment as zero.
    static void clear_static_areas()
    {
        for (int32_t area : {1, 2})
            std::memset(reinterpret_cast<void *>(uintptr_t(vm_static_area(area))), 0, VM_STATIC_AREA_SIZE);
    }

    // Keeps the low 32 bits of the word, which are the variable's own four bytes on a
    // little-endian machine. An unknown name fails the test but does not stop it, and yields 0.
    int32_t int32_variable(const char *name)
    {
        symbol_record *s = find_variable(A(name));
        EXPECT_NE(s, nullptr) << name;
        return s ? int32_t(static1_word(s)) : 0;
    }
};

// --- Set-up ---

TEST_F(compile_test, InitDeclaresPiAndEOnceAndInstallsTheHooks)
{
    EXPECT_TRUE(compiler_init()); // a second call answers as the first
    // Compared exactly, so the precision counts: this pi is the single-precision value widened to
    // double, while e has full double precision.
    struct {
        const char *name;
        double value;
    } constants[] = {{"pi", 3.1415927410125732}, {"e", 2.718281828459045}};
    for (const auto &c : constants) {
        int32_t found = 0;
        // Walks the whole chain of symbols sharing the name and does not stop at the first hit, so
        // a constant declared again by the second compiler_init would show up as a count of 2.
        for (symbol_record *s = atom_record_of(A(c.name))->symbols; s; s = s->next_of_same_name) {
            if (s->kind != SYMBOL_CONSTANT) continue;
            found++;
            double v;
            // The symbol's value field holds the bits of the double, so they are copied and not
            // converted.
            std::memcpy(&v, &s->value, sizeof v);
            EXPECT_EQ(s->type, TYPE_REAL64);
            EXPECT_EQ(s->scope, 0);
            EXPECT_EQ(v, c.value) << c.name;
        }
        EXPECT_EQ(found, 1) << c.name;
    }
    // Include statements reach the compile driver through this hook.
    EXPECT_NE(parser_include_hook, nullptr);
}

// --- Flags ---

TEST_F(compile_test, Flag1AloneResetsTheErrorCount)
{
    // The same correct source is compiled twice with two old errors on the count. Without the
    // reset flag the old count alone makes the result null; with it the compile succeeds. Neither
    // reports a message.
    lex_state.error_count = 2;
    EXPECT_EQ(keep(compile_buffer(u"int32 a = 1\n", COMPILE_GLOBAL_SCOPE)), nullptr);
    lex_state.error_count = 2;
    EXPECT_NE(keep(compile_buffer(u"int32 a = 1\n", COMPILE_RESET_ERRORS | COMPILE_GLOBAL_SCOPE)), nullptr);
    EXPECT_TRUE(messages.empty());
}

TEST_F(compile_test, Flag2OpensAGlobalScopeForTheCompileOnly)
{
    // The scope is compared by pointer: the compile must put back the very record that was
    // current, and yet its variables stay findable in scope 0.
    scope_record *before = scope_current();
    ASSERT_NE(string("int32 first = 1\n"), nullptr);
    EXPECT_EQ(scope_current(), before);
    symbol_record *first = find_variable(A("first"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->scope, 0);
    // A later compile sees it and places its own variables after it.
    ASSERT_NE(string("int32 second = first\n"), nullptr);
    symbol_record *second = find_variable(A("second"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->base, SYMBOL_BASE_STATIC_1);
    // The first variable is an int32 and takes 4 bytes, so anything nearer would overlap it.
    // Alignment may push the second one further, hence no exact offset.
    EXPECT_GE(second->offset, first->offset + 4);
}

TEST_F(compile_test, Flag4DeclaresTheSystemThenTheProgramObjectFirst)
{
    sources["start.t"] = "int32 after = 1\n";
    ASSERT_NE(file("start.t"), nullptr);
    // Each object variable is an 8-byte pointer, so system sits at 0, program at 8, and the first
    // variable of the source at 16.
    struct {
        const char *name;
        object_header *object;
        int32_t offset;
    } expected[] = {{"system", system_object, 0}, {"program", program_object, 8}};
    for (const auto &e : expected) {
        symbol_record *s = find_variable(A(e.name));
        ASSERT_NE(s, nullptr) << e.name;
        EXPECT_EQ(s->base, SYMBOL_BASE_STATIC_1);
        EXPECT_EQ(s->offset, e.offset) << e.name;
        // Nothing has been run at this point, so it is the compile itself that stores the object
        // pointers in the static area.
        EXPECT_EQ(static1_word(s), uint64_t(uintptr_t(e.object))) << e.name;
    }
    EXPECT_EQ(find_variable(A("after"))->offset, 16);

    // Missing objects still hold their places, as null variables.
    compile_set_global_objects(nullptr, nullptr);
    ASSERT_NE(file("start.t"), nullptr);
    // A second start-file compile lays its variables out from 0 again and overwrites the pointer
    // stored there by the first. The fixture still holds both objects and frees them in TearDown.
    EXPECT_EQ(find_variable(A("system"))->offset, 0);
    EXPECT_EQ(static1_word(find_variable(A("system"))), 0u);
    EXPECT_EQ(find_variable(A("program"))->offset, 8);
}

TEST_F(compile_test, Flag8ReportsWhatStayedUnresolvedInOrder)
{
    const char *source = "int32 a = 1\nnowhere(a)\nghost = 2\n";
    sources["u.t"] = source;
    // Without flag 8 the names stay on the list for a later report.
    EXPECT_NE(file("u.t", COMPILE_RESET_ERRORS | COMPILE_GLOBAL_SCOPE), nullptr);
    EXPECT_TRUE(messages.empty());
    EXPECT_NE(symbols_unresolved_first(), nullptr);
    // Empties the list left by the first compile; its messages are dropped, so those checked below
    // come from the second compile alone.
    symbols_report_unresolved();
    messages.clear();

    EXPECT_EQ(file("u.t", COMPILE_SOURCE), nullptr);
    EXPECT_EQ(messages, (std::vector<std::string>{"u.t(2) : error: method 'nowhere' not defined",
                                                  "u.t(3) : error: object 'ghost' not defined"}));
    EXPECT_EQ(symbols_unresolved_first(), nullptr);
}

TEST_F(compile_test, ForwardUsesBindWhenTheCompileEnds)
{
    ASSERT_NE(string("int32 r = later(2)\nmethod later(int32 x) returns int32\n  return x + 1\nend method\n"),
              nullptr);
    EXPECT_TRUE(messages.empty());
}

TEST_F(compile_test, StartFileCallingAnUndefinedMethodDoesNotCompile)
{
    // Two valid statements come before the bad call. One unresolved name is enough to reject the
    // whole file, so there is no tree to run and they have no effect.
    sources["start.t"] = "int32 ran = 1\nran = 2\nnot_defined_anywhere(ran)\n";
    EXPECT_EQ(file("start.t"), nullptr);
    EXPECT_EQ(messages,
              std::vector<std::string>{"start.t(3) : error: method 'not_defined_anywhere' not defined"});
}

// --- Files ---

TEST_F(compile_test, MissingFilesAreReportedAtTheAskingPosition)
{
    struct {
        const char *path;
        const char *message;
    } cases[] = {
        {"", "(1) : error: file '' not found"},
        {"absent.t", "(1) : error: file 'absent.t' not found"},
    };
    for (const auto &c : cases) {
        messages.clear();
        // The error is reported at the position of whoever asked for the file, not inside the
        // missing one. With no current file name the message starts directly with the line, "(1)".
        lex_state.file_name = nullptr;
        lex_state.line = 1;
        lex_state.token = TOK_IDENTIFIER;
        lex_state.error_count = 0;
        EXPECT_EQ(file(c.path), nullptr);
        EXPECT_EQ(lex_state.error_count, 1);
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
    }
}

TEST_F(compile_test, LocalFilesAreReadWithoutAReader)
{
    // With no reader installed, paths are opened on disk.
    resource_reader_set(nullptr);
    char folder[] = "/tmp/compile_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/local.t";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is compiled.
    std::ofstream(path) << "int32 from_disk = 7"; // no final newline: the driver adds one
    ASSERT_NE(file(path.c_str()), nullptr);
    EXPECT_TRUE(messages.empty());
    // A folder is no source file.
    EXPECT_EQ(file(folder), nullptr);
    EXPECT_EQ(messages.size(), 1u);
    unlink(path.c_str());
    rmdir(folder);
}

TEST_F(compile_test, SourceBytesOfAnyKindCompileOrFailCleanly)
{
    // The text with a zero byte is built with an explicit length, because a std::string made from
    // a plain literal ends at the first zero.
    struct {
        const char *what;
        std::string bytes;
        bool compiles;
    } cases[] = {
        {"no final newline", "int32 a = 1", true},
        {"carriage returns", "int32 a = 1\r\nint32 b = 2\r\n", true},
        {"zero byte inside the text", std::string("int32 a = 1\n\0 garbage (", 24), false},
        {"malformed UTF-8", "int32 a = 1\n\xff\xfe\n", false},
        {"UTF-8 in a string", "string s = \"gr\xc3\xbc\xc3\x9f\"\n", true},
        {"unterminated comment", "int32 a = 1\n/* open", false},
        {"empty", "", true},
    };
    for (const auto &c : cases) {
        messages.clear();
        sources["bytes.t"] = c.bytes;
        EXPECT_EQ(file("bytes.t") != nullptr, c.compiles) << c.what;
        // Ties messages to the outcome in both directions: a failure must say something, and a
        // success, even of an empty file, must say nothing.
        EXPECT_EQ(messages.empty(), c.compiles) << c.what;
    }
}

// A zero byte does not end a source file or string early and silently: it
// is an error at its line, and the compile fails.
TEST_F(compile_test, NulCharactersFailTheCompileAtTheirLine)
{
    struct {
        const char *what;
        std::string bytes;
        bool from_file;
        std::vector<std::string> expected;
    } cases[] = {
        {"between statements",
         std::string("int32 a = 1\n\0int32 b = 2\n", 25),
         true,
         {"nul.t(2) : error: NUL character in source"}},
        {"in a comment",
         std::string("int32 a = 1 // x\0y\nint32 b = 2\n", 31),
         true,
         {"nul.t(1) : error: NUL character in source"}},
        {"in a string",
         std::string("string s = \"ab\0cd\"\n", 19),
         true,
         {"nul.t(1) : error: NUL character in source"}},
        {"in an eval text",
         std::string("int32 c = 1\n\n\0", 14),
         false,
         {"eval(3) : error: NUL character in source"}},
    };
    for (const auto &c : cases) {
        messages.clear();
        lex_state.error_count = 0;
        syntax_node *root = nullptr;
        if (c.from_file) {
            sources["nul.t"] = c.bytes;
            root = file("nul.t");
        } else {
            root = string(c.bytes);
        }
        EXPECT_EQ(root, nullptr) << c.what;
        EXPECT_EQ(messages, c.expected) << c.what;
        // Drops what this case declared before the next one compiles.
        parser_reset_all(nullptr);
    }
}

// --- Includes ---

TEST_F(compile_test, IncludedFilesJoinTheIncludersScope)
{
    sources["lib.inc"] =
        "int32 shared = 4\nmethod twice(int32 x) returns int32\n  return x * 2\nend method\n";
    // The first statement calls a method defined at the end, which in turn uses a variable from
    // the include. It runs before the included initializer, so it returns 0 + 1 = 1; the later
    // call gives twice(4) = 8.
    sources["main.t"] = "int32 before = shared_later()\ninclude \"lib.inc\"\nint32 result = twice(shared)\n"
                        "method shared_later() returns int32\n  return shared + 1\nend method\n";
    syntax_node *root = file("main.t");
    ASSERT_NE(root, nullptr) << (messages.empty() ? "" : messages[0]);
    ASSERT_TRUE(run(root));
    EXPECT_EQ(int32_variable("result"), 8);
    EXPECT_EQ(int32_variable("before"), 1); // shared was still 0 when it ran
}

TEST_F(compile_test, IncludeErrorsCarryTheirOwnPositions)
{
    // Errors found while parsing come before unresolved names, which are reported when the
    // outermost compile ends. That is why bad.inc(2) precedes main.t(2), although the call stands
    // ahead of the include. Each message names the file its text came from.
    struct {
        const char *what;
        std::map<std::string, std::string> files;
        std::vector<std::string> expected;
    } cases[] = {
        {"missing file",
         {{"main.t", "int32 a = 1\n\ninclude \"missing.inc\"\n"}},
         {"main.t(3) : error: file 'missing.inc' not found"}},
        {"error before a correct include",
         {{"main.t", "int32 a = 0x\ninclude \"ok.inc\"\n"}, {"ok.inc", "int32 fine = 1\n"}},
         {"main.t(1) : error: hex constants must have at least one hex digit"}},
        {"error inside, and a use in the includer",
         {{"main.t", "\nnever_defined()\ninclude \"bad.inc\"\n"},
          {"bad.inc", "int32 ok = 1\nint32 bad = 0b\n"}},
         {"bad.inc(2) : error: binary constants must have at least one digit",
          "main.t(2) : error: method 'never_defined' not defined"}},
        {"missing file in an included file",
         {{"main.t", "int32 a = 1\ninclude \"a.inc\"\n"}, {"a.inc", "\n\ninclude \"gone.inc\"\n"}},
         {"a.inc(3) : error: file 'gone.inc' not found"}},
        {"include names a constant string only",
         {{"main.t", "string n = \"x\"\ninclude n\n"}},
         {"main.t(2) : error: non constant string value on RHS"}},
        {"a file that includes itself",
         {{"main.t", "include \"main.t\"\n"}},
         {"main.t(1) : error: nesting too deep"}},
    };
    for (const auto &c : cases) {
        messages.clear();
        sources = c.files;
        // A position that no case can produce itself, so finding it afterwards proves it was
        // restored even though the compile failed.
        lex_state.file_name = "outer.t";
        lex_state.line = 9;
        EXPECT_EQ(file("main.t"), nullptr) << c.what;
        EXPECT_EQ(messages, c.expected) << c.what;
        // The asking compile's position is back.
        EXPECT_STREQ(lex_state.file_name, "outer.t");
        EXPECT_EQ(lex_state.line, 9);
        parser_reset_all(nullptr);
    }
}

// --- Run-time compiles ---

TEST_F(compile_test, EvalAndLoadToCompileIntoTheRunningProgram)
{
    // The first eval adds 1 + 2 + 3 + 4 to total, giving 10. The second begins with a valid
    // assignment of 100, but its next line does not parse, so total stays 10 and one message is
    // left. The program carries on, and the two loads add their objects as children of holder, in
    // call order.
    sources["start.t"] = "int32 total = 0\n"
                         "eval(\"loop int32 i = 1 .. 4\\n  total = total + i\\nend loop\")\n"
                         "eval(\"total = 100\\ntotal = total +\")\n" // fails: nothing of it runs
                         "object holder\n"
                         "holder.load_as_string_to(\"object loaded_child\")\n"
                         "holder.load_to(\"child.inc\")\n";
    sources["child.inc"] = "object from_file\n";
    byte_buffer *code = nullptr;
    ASSERT_TRUE(run(file("start.t"), &code)) << (messages.empty() ? "" : messages[0]);
    EXPECT_EQ(int32_variable("total"), 10);
    EXPECT_EQ(messages.size(), 1u);
    symbol_record *holder = find_variable(A("holder"));
    ASSERT_NE(holder, nullptr);
    // An object variable's word is the pointer to the object, so the children can be inspected
    // without going through the VM.
    auto *object = reinterpret_cast<object_header *>(uintptr_t(static1_word(holder)));
    ASSERT_NE(object, nullptr);
    std::vector<std::string> names;
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
        names.push_back(wstring_to_utf8(atom_text(static_cast<object_header *>(n->item)->name)));
    EXPECT_EQ(names, (std::vector<std::string>{"loaded_child", "from_file"}));
    vm_set_program_code(nullptr);
    vm_code_free(code);
}

TEST_F(compile_test, RepeatedCompilesKeepOnlyWhatIsReferenced)
{
    // kept_each is how many trees one compile leaves behind. A declared method stays callable
    // after its compile, so its tree has to outlive the release.
    struct {
        const char *what;
        const char *text;
        int32_t kept_each;
    } cases[] = {
        {"plain statements", "int32 x = 1\nx = x + 1\n", 0},
        {"a failed compile", "int32 y = (1 +\n", 0},
        {"a method", "method m()\nend method\n", 1},
        // Last: its dropped nodes stay referenced, so from now on they are kept.
        {"a failed compile that declared a method", "method half_done()\n  int32 y = (1 +\nend method\n", 1},
    };
    // Nodes from the pool: a tree that is not kept gives all of them back.
    bool pool = syntax_pool_use(true);
    for (const auto &c : cases) {
        int32_t names = compile_file_name_count();
        int32_t kept = compile_kept_tree_count();
        int64_t nodes = syntax_node_live_count();
        // The helper has also recorded each of these trees in roots, though they are released
        // right here. Clearing roots afterwards keeps TearDown from releasing them again. Failed
        // compiles pass null.
        for (int i = 0; i < 20; i++) compile_release_tree(string(c.text, "eval"));
        roots.clear();
        // Twenty compiles share one name, so they may add one entry at most, and only when the
        // table was empty before.
        EXPECT_EQ(compile_file_name_count(), names + (names == 0 ? 1 : 0)) << c.what;
        EXPECT_EQ(compile_kept_tree_count(), kept + 20 * c.kept_each) << c.what;
        // Kept trees hold on to their nodes, so the live count can return to its old value only
        // where nothing is kept.
        if (c.kept_each == 0) {
            EXPECT_EQ(syntax_node_live_count(), nodes) << c.what;
        }
    }
    // Puts back the pool setting that was in force before the test.
    syntax_pool_use(pool);
    // The method the failed compiles declared can still be looked up.
    messages.clear();
    EXPECT_NE(string("half_done()\n"), nullptr);
    EXPECT_TRUE(messages.empty());
}

// A string built from a long chain of literal terms (strings and numbers,
// as a generator of sources writes them) comes out whole and in order; a
// constant used as a term keeps its own text.
TEST_F(compile_test, LongLiteralConcatenationsJoinEveryTerm)
{
    const int32_t terms = 100000;
    // The text goes out in pieces: a debug line holds at most 1023 bytes.
    std::string source = "method show(string s)\n"
                         "  int32 n = s.length()\n"
                         "  debug(\"length \" + n)\n"
                         "  loop int32 from = 0 .. n - 1 step 1000\n"
                         "    debug(s.mid(from, 1000))\n"
                         "  end loop\n"
                         "end method\n"
                         "constant string k = \"<k>\"\n"
                         "show(\"start\"";
    std::string expected = "start";
    // Term 0 is "start"; odd terms are letters and even ones numbers, so the text begins
    // "startb2d4". Every thousandth term is the constant k. That check must come first, since
    // multiples of 1000 are even and would otherwise become the number 0.
    for (int32_t i = 1; i < terms; i++) {
        if (i % 1000 == 0) {
            source += " + k";
            expected += "<k>";
        } else if (i % 2) {
            std::string piece(1, char('a' + i % 26));
            source += " + \"" + piece + "\"";
            expected += piece;
        } else {
            source += " + " + std::to_string(i % 100);
            expected += std::to_string(i % 100);
        }
    }
    // The second call uses k again after the long join. It must still be "<k>", so the result is
    // "<k>!" with length 4.
    source += ")\nshow(k + \"!\")\n";
    syntax_node *root = string(source, "long.t");
    ASSERT_NE(root, nullptr) << (messages.empty() ? "" : messages[0]);
    // The program's debug output goes to stderr, so it is captured around the run only.
    testing::internal::CaptureStderr();
    bool ran = run(root);
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(messages.empty());
    std::string pieces;
    // Cuts the expected text just as the program's loop does, in pieces of 1000 with a shorter
    // last one if need be, each followed by the newline of its debug line.
    for (size_t at = 0; at < expected.size(); at += 1000) pieces += expected.substr(at, 1000) + "\n";
    std::string want = "length " + std::to_string(expected.size()) + "\n" + pieces + "length 4\n<k>!\n";
    EXPECT_EQ(printed.size(), want.size());
    // Compared as a bool, so a mismatch does not print both of these very long strings.
    EXPECT_TRUE(printed == want) << "the joined text differs";
}

TEST_F(compile_test, VariablesBeyondTheStaticAreaFailTheCompile)
{
    std::string text;
    // An int64 takes 8 bytes, so this is one variable more than the area can hold.
    for (int i = 0; i < VM_STATIC_AREA_SIZE / 8 + 1; i++) text += "int64 v" + std::to_string(i) + "\n";
    EXPECT_EQ(string(text, "big.t"), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("big.t("), std::string::npos);
    EXPECT_NE(messages[0].find(" : error: too many variables"), std::string::npos);
}

// Sources of any size come whole, from a loader or from disk: large ones
// are read into memory of another kind, which must change nothing.
TEST_F(compile_test, LargeSourcesCompileWholeFromAnyOrigin)
{
    char folder[] = "/tmp/compile_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Comment lines pad the text to its size behind a method that measures a
    // multi-byte string; a NUL on the last line is reported at that line.
    auto source = [](size_t bytes, bool nul) {
        // The string has six characters in ten UTF-8 bytes, so a length of 6 shows that it was
        // decoded and not counted in bytes.
        std::string text = "method count() returns int32\n  string s = \"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\"\n"
                           "  return s.length()\nend method\n";
        int32_t lines = 4;
        std::string pad = "// " + std::string(60, 'x') + "\n";
        while (text.size() + pad.size() < bytes) {
            text += pad;
            lines++;
        }
        text += "int32 last = count()\n";
        lines++;
        if (nul) text += std::string("\0int32 after = 1\n", 17);
        return std::make_pair(text, lines + 1);
    };
    struct {
        const char *what;
        size_t bytes;
        bool from_disk;
    } cases[] = {
        {"small, loaded", 1000, false},
        {"small, from disk", 1000, true},
        {"above a quarter MB, loaded", 300000, false},
        {"above a quarter MB, from disk", 300000, true},
        {"above 2 MB, loaded", 2300000, false},
        {"above 2 MB, from disk", 2300000, true},
    };
    for (const auto &c : cases) {
        for (bool nul : {false, true}) {
            messages.clear();
            lex_state.error_count = 0;
            auto [text, nul_line] = source(c.bytes, nul);
            std::string path = c.from_disk ? std::string(folder) + "/big.t" : std::string("big.t");
            // Set on every pass, because the disk cases remove the reader and the loaded ones need
            // it back.
            resource_reader_set(c.from_disk ? nullptr : serve_source);
            if (c.from_disk)
                std::ofstream(path, std::ios::binary) << text;
            else
                sources[path] = text;
            syntax_node *root = file(path.c_str());
            if (nul) {
                EXPECT_EQ(root, nullptr) << c.what;
                std::vector<std::string> expected = {path + "(" + std::to_string(nul_line) +
                                                     ") : error: NUL character in source"};
                EXPECT_EQ(messages, expected) << c.what;
            } else {
                ASSERT_NE(root, nullptr) << c.what << (messages.empty() ? "" : messages[0]);
                ASSERT_TRUE(run(root)) << c.what;
                // The variable gets its value from the method at the very top while standing on
                // the last full line, so both ends of the text must have arrived intact.
                EXPECT_EQ(int32_variable("last"), 6) << c.what;
            }
            parser_reset_all(nullptr);
        }
    }
    clear_static_areas();
    unlink((std::string(folder) + "/big.t").c_str());
    rmdir(folder);
}

// A program of many small methods and a call of each, which adds their
// results into `sum`; its text and the sum it must give.
std::pair<std::string, int64_t> many_methods(int32_t methods)
{
    std::string text;
    int64_t expected = 0;
    for (int32_t i = 0; i < methods; i++) {
        std::string n = std::to_string(i);
        // Both branches of the if and the loop are there to make the code jump. The loop adds 1 +
        // 2 = 3 to b.
        text += "method f" + n + "(int32 a) returns int32\n  int32 b = a * " + n +
                " + 1\n  if b > 100\n    b = b - 3\n  else\n    b = b + 3\n  end if\n"
                "  loop int32 k = 1 .. 2\n    b += k\n  end loop\n  return b\nend method\n";
        // Repeats the method's arithmetic in C++, with i % 7 as the argument. For i = 5: 5 * 5 + 1
        // = 26, not above 100, so 29, and the loop makes it 32. For i = 20: 6 * 20 + 1 = 121, so
        // 118, then 121. A change to the generated text must be made here too.
        int64_t b = int64_t(i % 7) * i + 1;
        b = b > 100 ? b - 3 : b + 3;
        expected += b + 3;
    }
    text += "int64 sum = 0\n";
    for (int32_t i = 0; i < methods; i++)
        text += "sum += f" + std::to_string(i) + "(" + std::to_string(i % 7) + ")\n";
    return {text, expected};
}

// A program whose code outgrows the first buffers many times over (its
// code moves as it grows) runs as written.
TEST_F(compile_test, LargeProgramsRunWhateverTheirCodeSize)
{
    // The small program is the control: if only the large one gives a wrong sum, the cause lies in
    // its size and not in the generated source.
    for (int32_t methods : {10, 3000}) {
        auto [text, expected] = many_methods(methods);
        messages.clear();
        syntax_node *root = string(text, "many.t");
        ASSERT_NE(root, nullptr) << methods << (messages.empty() ? "" : messages[0]);
        byte_buffer *code = nullptr;
        ASSERT_TRUE(run(root, &code)) << methods << (messages.empty() ? "" : messages[0]);
        symbol_record *sum = find_variable(A("sum"));
        ASSERT_NE(sum, nullptr);
        EXPECT_EQ(int64_t(static1_word(sum)), expected) << methods;
        // run handed the code over, so it is detached and freed here before the next program is
        // compiled.
        vm_set_program_code(nullptr);
        vm_code_free(code);
        parser_reset_all(nullptr);
    }
    clear_static_areas();
}

// The huge-page block a large source file was read into outlives its
// compile, for the next large text or a large program's code: it is handed
// out once and only to a request it can hold, whole and writable, and a
// program whose code moves into it runs as written.
TEST_F(compile_test, LargeSourceMemoryIsKeptForLaterUse)
{
    while (void *held = compile_take_memory(0)) free(held); // what earlier tests left
    char folder[] = "/tmp/compile_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/many.t";
    auto [text, expected] = many_methods(3000);
    // Guards the test's premise: with a shorter text no such block would be used, and the checks
    // below would say nothing about it.
    ASSERT_GT(text.size(), size_t(1) << 19); // read into huge pages
    std::ofstream(path, std::ios::binary) << text;
    resource_reader_set(nullptr);
    // After the first case the code has taken the block, so even a request for 0 bytes gets
    // nothing. The second asks for 128 MB, more than the block holds, and is refused. The third
    // asks for 2 MB and gets it.
    struct {
        bool generate; // the code takes the block
        size_t ask;
        bool given;
    } const cases[] = {
        {true, 0, false},
        {false, size_t(64) << 21, false},
        {false, size_t(1) << 21, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "generate " << c.generate << " ask " << c.ask);
        messages.clear();
        syntax_node *root = file(path.c_str());
        ASSERT_NE(root, nullptr) << (messages.empty() ? "" : messages[0]);
        if (c.generate) {
            byte_buffer *code = nullptr;
            ASSERT_TRUE(run(root, &code)) << (messages.empty() ? "" : messages[0]);
            symbol_record *sum = find_variable(A("sum"));
            ASSERT_NE(sum, nullptr);
            EXPECT_EQ(int64_t(static1_word(sum)), expected);
            vm_set_program_code(nullptr);
            vm_code_free(code);
        }
        void *block = compile_take_memory(c.ask);
        EXPECT_EQ(block != nullptr, c.given);
        if (block) {
            // Writes every byte asked for, which would fault if the block were shorter or
            // read-only. The receiver owns the block and releases it with plain free.
            std::memset(block, 0x5a, c.ask);
            free(block);
            EXPECT_EQ(compile_take_memory(0), nullptr); // handed out once
        }
        parser_reset_all(nullptr);
    }
    // The sums computed by the run are still in the static area and are wiped for the tests that
    // follow.
    clear_static_areas();
    unlink(path.c_str());
    rmdir(folder);
}

} // namespace
