// libFuzzer target over the compiler's front end: the bytes are a script
// source (UTF-8), lexed and parsed as a start file is, and every run throws
// the compile away again so that runs do not build on each other.
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

void fuzz_quiet(const char *) {}

// What the start-up leaves for the compiler: the token atoms, the event
// table, the classes of the type keywords and a few object classes with a
// property, a constant and the two global objects, and the constants pi and e.
bool fuzz_setup()
{
    lexer_init();
    symbols_init();
    events_init(); // the built-in events: handlers are bound as in the running system
    static const struct {
        type_id id;
        const char *name;
    } types[] = {
        {TYPE_INT8, "int8"},     {TYPE_INT16, "int16"},   {TYPE_INT32, "int32"},     {TYPE_INT32, "int"},
        {TYPE_INT64, "int64"},   {TYPE_UINT8, "uint8"},   {TYPE_UINT16, "uint16"},   {TYPE_UINT32, "uint32"},
        {TYPE_UINT32, "uint"},   {TYPE_UINT64, "uint64"}, {TYPE_REAL32, "real32"},   {TYPE_REAL32, "real"},
        {TYPE_REAL64, "real64"}, {TYPE_STRING, "string"}, {TYPE_VARIANT, "variant"}, {TYPE_BOOL, "bool"},
        {TYPE_COLOR, "color"},
    };
    for (const auto &t : types) register_class(t.id, type_size(t.id), atom_intern_name(t.name), nullptr);
    register_class(TYPE_OBJECT, sizeof(object_header), atom_intern_name("object"), nullptr);
    register_class_hidden(TYPE_ARRAY, sizeof(object_header) + 16, atom_intern_name("ARRAY"), nullptr);
    set_parent_class(TYPE_ARRAY, TYPE_OBJECT);
    register_constant("red", TYPE_COLOR, TYPE_COLOR, 0xFF0000FFu);
    register_property("r", TYPE_COLOR, 3, TYPE_UINT8, nullptr, 0);
    register_transient_property("parent", TYPE_OBJECT, int32_t(offsetof(object_header, parent)), TYPE_OBJECT,
                                nullptr, nullptr);
    const int32_t visual = 150;
    register_class(visual, int32_t(sizeof(object_header)) + 8, atom_intern_name("image"), nullptr);
    set_parent_class(visual, TYPE_OBJECT);
    register_property("x", visual, int32_t(sizeof(object_header)), TYPE_INT32, nullptr, 0);
    register_method("length", nullptr, 1, TYPE_INT32, 1, TYPE_STRING);
    register_class(151, int32_t(sizeof(object_header)), atom_intern_name("system"), nullptr);
    register_class(152, int32_t(sizeof(object_header)), atom_intern_name("program"), nullptr);

    scope_push_global();
    declare_constant(atom_intern_name("pi"), TYPE_REAL64, 0x400921FB60000000);
    declare_constant(atom_intern_name("e"), TYPE_REAL64, 0x4005BF0A8B145769);
    scope_pop();

    set_error_message_handler(fuzz_quiet);
    parser_init();
    parser_mark_baseline();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = fuzz_setup();
    (void) ready;

    // The compile driver's form of a source: UTF-16 with a newline appended,
    // its length known (so zero bytes inside are NUL characters, not its end).
    std::vector<char16_t> text(size + 2);
    size_t units = utf8_to_utf16(reinterpret_cast<const char *>(data), size, text.data());
    text[units] = u'\n';
    text[units + 1] = 0;

    // A start-file compile: error count 0, a new global scope, new globals.
    lex_state.error_count = 0;
    scope_push_global();
    symbols_reset_globals();
    parser_reset();
    lex_begin(text.data(), "fuzz.t", int32_t(units + 1));
    next_token();
    syntax_node *root = syntax_node_new(NODE_FILE_ROOT, 1);
    root->literal.file_name = "fuzz.t";
    parse_program(&root->children[NODE_LEFT]);

    // Throw it all away: scopes, unresolved names, symbols, the tree, and the
    // event bindings of its handlers.
    parser_reset_all(root);
    for (int32_t e = 0; e < EVENT_COUNT; e++) event_row_of(e)->bindings = nullptr;
    return 0;
}
