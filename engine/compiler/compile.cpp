// The compile driver. A compile saves the lexer's position, sets the file
// name and line, parses the text into a file root under its flags and
// restores the outer position, so includes and run-time compiles nest.
//
// What a compile leaves behind: file names are interned (one copy per
// distinct name, since symbols and unresolved entries point to them), and a
// tree is kept only while something outside it points into it; every other
// tree, with its file-root symbol, is freed once its compile is done with it.
#include "engine/compiler/compile.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/ds/pool.h"
#include "engine/compiler/parser.h"
#include "engine/library/string_class.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace
{

object_header *compile_system_object;
object_header *compile_program_object;

int32_t compile_depth; // compiles running; 1 for the outermost one

// Interned file names and kept trees live for the process; held through
// pointers that are never destroyed, so no exit-time destructor runs while
// something may still print a file name.
std::unordered_set<std::string> *compile_names;
std::vector<syntax_node *> *compile_kept;
// Roots of nested compiles that failed: not part of any tree, released when
// the outermost compile ends (entries on the unresolved list may point into
// them until then).
std::vector<syntax_node *> compile_failed_nested;
// Set once nodes the parser parked may be referenced (a failed compile left
// declarations behind): from then on they are never freed.
bool compile_parked_referenced;

// The file-root symbol that eval trees share: the type pass reads it right
// after the compile, and the string class frees eval trees itself.
symbol_record *compile_eval_root_symbol;
// The identifier node of LOAD_TO that load_to makes the current self node.
// Variables declared at the top level of a loaded source point to it.
syntax_node *compile_load_target;

const char *compile_intern_name(const char *name)
{
    if (!compile_names) compile_names = new std::unordered_set<std::string>;
    return compile_names->insert(name ? name : "").first->c_str();
}

// Methods and script classes declared so far. A failed compile that added
// some leaves symbols, handler bindings or classes pointing into the nodes
// it dropped, so those nodes must outlive it.
int64_t compile_declaration_count()
{
    int64_t n = 0;
    for (int32_t id = TYPE_FIRST_SCRIPT; find_class(id); id++) n++;
    for (int32_t id = 0, count = atom_count(); id < count; id++)
        if (const atom_record *a = atom_record_of(id))
            for (const symbol_record *s = a->symbols; s; s = s->next_of_same_name)
                n += s->kind == SYMBOL_METHOD;
    return n;
}

// Memory of a source and of its UTF-16 form, freed with free(). A large
// one is backed by huge pages: filling it then takes one page fault rather
// than one every 4 KB, which costs more than the reading itself. Such a
// block is not given back when its compile ends: the largest one is kept as
// a spare, its pages already there, for the next large text or the
// program's code (compile_take_memory), since clearing fresh huge pages
// costs more than what is written into them.
constexpr size_t COMPILE_HUGE_TEXT = POOL_HUGE_PAGE / 8;
struct compile_block {
    void *memory;
    size_t bytes;
};
std::vector<compile_block> compile_text_blocks; // huge blocks handed out for texts
compile_block compile_spare;

size_t compile_huge_bytes(size_t bytes)
{
    return (bytes + POOL_HUGE_PAGE - 1) & ~(POOL_HUGE_PAGE - 1);
}

void *compile_text_memory(size_t bytes)
{
    if (bytes < COMPILE_HUGE_TEXT) return malloc(bytes);
    size_t huge = compile_huge_bytes(bytes);
    void *memory = compile_take_memory(huge);
    if (!memory) memory = pool_slab_memory(POOL_HUGE_PAGE, huge);
    if (memory) compile_text_blocks.push_back({memory, huge});
    return memory;
}

// The entry of a huge text block handed out, or end().
std::vector<compile_block>::iterator compile_text_block(const void *memory)
{
    auto it = compile_text_blocks.begin();
    while (it != compile_text_blocks.end() && it->memory != memory) ++it;
    return it;
}

// A text block that moved (realloc freed it): no longer one of ours.
void compile_text_forget(const void *memory)
{
    auto it = compile_text_block(memory);
    if (it != compile_text_blocks.end()) compile_text_blocks.erase(it);
}

// Frees text memory, keeping a huge block as the spare (the larger of it
// and the spare held before; the other is freed).
void compile_text_free(void *memory)
{
    auto it = memory ? compile_text_block(memory) : compile_text_blocks.end();
    if (it == compile_text_blocks.end()) {
        free(memory);
        return;
    }
    compile_block block = *it;
    compile_text_blocks.erase(it);
    if (block.bytes < compile_spare.bytes) {
        free(block.memory);
        return;
    }
    free(compile_spare.memory);
    compile_spare = block;
}

// Frees a source's buffer and the separate memory of its UTF-16 form.
void compile_text_release(byte_buffer *bytes, void *own)
{
    compile_text_free(own);
    if (bytes) {
        compile_text_free(bytes->data);
        bytes->data = nullptr;
        bytes->length = bytes->capacity = 0;
    }
    buffer_free(bytes);
}

// Where the UTF-16 form of n source bytes starts in their buffer, and the
// bytes the buffer needs for both (the units with the newline and the zero).
size_t compile_units_offset(size_t n)
{
    return (n + 7) & ~size_t(7);
}
size_t compile_text_room(size_t n)
{
    return compile_units_offset(n) + (n + 2) * sizeof(char16_t);
}

// Reads a regular file whole; anything else (missing, a folder, a device, a
// path with a zero unit inside) counts as missing.
bool compile_read_local_file(const wstring *path, byte_buffer *out)
{
    int32_t n = wstring_length(path);
    if (n == 0 || wide_length(wstring_chars(path)) != size_t(n)) return false;
    int fd = open(wstring_to_utf8(path), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    void *memory_given = nullptr;
    // Room for the whole file at once, so that a large one is not copied as
    // the buffer grows (the size is a hint: reading goes on to the end). An
    // empty buffer gets room for the file's UTF-16 form behind it as well.
    if (ok && st.st_size > 0 && st.st_size < INT32_MAX / 2) {
        size_t room = compile_text_room(size_t(st.st_size));
        bool fresh = out->length == 0 && room < size_t(INT32_MAX) && out->capacity < int32_t(room);
        void *memory = fresh ? compile_text_memory(room) : nullptr;
        memory_given = memory;
        if (memory) {
            free(out->data);
            out->data = static_cast<uint8_t *>(memory);
            out->capacity = int32_t(room);
        } else {
            buffer_reserve(out, out->length + int32_t(st.st_size) + 2);
        }
    }
    char block[65536];
    while (ok) {
        ssize_t got = read(fd, block, sizeof block);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        int32_t before = out->length;
        if (buffer_append(out, block, int32_t(got))->length != before + got) ok = false;
    }
    close(fd);
    // A file that grew while it was read moved its buffer: the block handed
    // out is gone.
    if (memory_given && out->data != memory_given) compile_text_forget(memory_given);
    return ok;
}

// Position of a message about the compile that is running (one line less
// when the lexer stands on the newline it has already counted).
void compile_report(const char *format, const char16_t *text)
{
    error_message(format, parser_file_name(), parser_line(), text);
    lex_state.error_count++;
}

// The node's children and itself, once each (trees share nodes after
// node_copy), without recursion: trees may be deep.
template <typename F>
void compile_each_node(const syntax_node *root, F visit)
{
    node_each_once_while(const_cast<syntax_node *>(root),
                         [&visit](const syntax_node *n) { return visit(n); });
}

void compile_keep(syntax_node *root)
{
    if (!compile_kept) compile_kept = new std::vector<syntax_node *>;
    compile_kept->push_back(root);
}

// Releases a tree nothing refers to; keeps it when something may.
void compile_drop(syntax_node *root)
{
    if (!root) return;
    if (compile_tree_is_referenced(root) || symbols_unresolved_first()) {
        compile_keep(root);
        return;
    }
    std::vector<symbol_record *> roots;
    compile_each_node(root, [&](const syntax_node *n) {
        if (n->kind == NODE_FILE_ROOT && n->symbol && n->symbol->kind == SYMBOL_FILE_ROOT &&
            n->symbol != compile_eval_root_symbol)
            roots.push_back(n->symbol);
        return true;
    });
    for (symbol_record *s : roots) symbol_free(s);
    node_free_tree(root);
}

// The end of an outermost compile: the nodes the parser parked (and the
// roots of failed compiles) are freed in one pass when nothing can refer
// to them, else kept for good.
void compile_finish(syntax_node *failed_root, int64_t declarations_before)
{
    std::vector<syntax_node *> dropped;
    dropped.swap(compile_failed_nested);
    if (failed_root) dropped.push_back(failed_root);
    bool referenced =
        compile_parked_referenced || (!dropped.empty() && compile_declaration_count() != declarations_before);
    for (syntax_node *n : dropped) referenced = referenced || compile_tree_is_referenced(n);
    if (referenced) compile_parked_referenced = true;
    // Names left unresolved point into their nodes until they are reported;
    // what the parser parked meanwhile waits for a later compile.
    if (referenced || symbols_unresolved_first()) {
        for (syntax_node *n : dropped) compile_keep(n);
        return;
    }
    syntax_node *all = nullptr; // file roots, so a list only when there are several
    for (syntax_node *n : dropped) node_append_sequence(&all, n);
    parser_free_tree(all);
}

// Flag 4: the system object and then the program object become the first
// variables of static area 1, holding the objects.
void compile_declare_global_objects()
{
    object_header *objects[2] = {compile_system_object, compile_program_object};
    const char *names[2] = {"system", "program"};
    for (int i = 0; i < 2; i++) {
        object_header *o = objects[i];
        int32_t name = o && o->name > 0 ? o->name : atom_intern_name(names[i]);
        symbol_record *s = declare_variable(name, o ? o->type_id : TYPE_OBJECT);
        if (s && s->offset >= 0 && s->offset + int32_t(sizeof o) <= VM_STATIC_AREA_SIZE)
            std::memcpy(reinterpret_cast<void *>(uintptr_t(vm_static_area(1) + uint64_t(s->offset))), &o,
                        sizeof o);
    }
}

// Static areas are fixed blocks of the machine: a compile that placed
// variables beyond them fails rather than have its code write past them.
void compile_check_static_areas()
{
    if (symbols_toplevel_frame_size() > VM_STATIC_AREA_SIZE || symbols_static2_size() > VM_STATIC_AREA_SIZE) {
        error_message("%s(%d) : error: too many variables", parser_file_name(), parser_line());
        lex_state.error_count++;
    }
}

// --- Hooks of the modules that compile at run time ---

syntax_node *compile_include(const wstring *path)
{
    return compile_file(path, COMPILE_INCLUDE);
}

// eval: compile_string, with the tree's file-root symbols replaced by the
// shared one so that the string class can free the tree with node_free_tree.
syntax_node *compile_eval(const wstring *text, const char *file_name)
{
    syntax_node *root = compile_string(text, file_name);
    if (!root) return nullptr;
    if (!compile_eval_root_symbol) compile_eval_root_symbol = symbol_file_root();
    std::vector<syntax_node *> file_roots;
    compile_each_node(root, [&](const syntax_node *n) {
        if (n->kind == NODE_FILE_ROOT && n->symbol && n->symbol->kind == SYMBOL_FILE_ROOT &&
            n->symbol != compile_eval_root_symbol)
            file_roots.push_back(const_cast<syntax_node *>(n));
        return true;
    });
    for (syntax_node *n : file_roots) {
        if (n == root) compile_eval_root_symbol->frame_size = n->symbol->frame_size;
        symbol_free(n->symbol);
        n->symbol = compile_eval_root_symbol;
    }
    return root;
}

// The text of `eval`, compiled and run inside the program's code.
void compile_eval_and_run(const wstring *text, const char *file_name, byte_buffer *program)
{
    if (syntax_node *root = compile_eval(text, file_name)) compile_run_fragment(root, program);
}

// load_to and load_as_string_to: the source is compiled as the body of the
// object held by LOAD_TO, so the objects it declares become its children;
// its code joins the program's code (handlers may live there) and runs once.
bool compile_load(object_header *object, const wstring *source, bool is_text, symbol_record *load_to)
{
    byte_buffer *program = vm_state.program;
    if (!object || !load_to || !program) return false;
    if (!compile_load_target) compile_load_target = syntax_node_new(NODE_IDENTIFIER, 0);
    compile_load_target->atom = load_to->name;
    compile_load_target->type = load_to->type;
    compile_load_target->symbol = load_to;
    if (!load_to->member_tree) load_to->member_tree = symbol_node_new(load_to->name, load_to);

    symbol_parse_state outer = symbol_state;
    symbol_state = symbol_parse_state{};
    symbol_state.self_node = compile_load_target;
    syntax_node *root = nullptr;
    if (is_text) {
        // Like a file, the text gets the newline that ends its last statement.
        wstring *text = wstring_copy(source);
        int32_t n = wstring_length(text);
        if (text && (n == 0 || wstring_chars(text)[n - 1] != u'\n')) text = wstring_append_char(text, u'\n');
        if (text) root = compile_string(text, "load_as_string_to");
        wstring_free(text);
    } else {
        root = compile_file(source, COMPILE_SOURCE);
    }
    symbol_state = outer;
    if (!root) return false;

    bool ok = false;
    int32_t start = program->length;
    if (compile_check_types(root)) {
        codegen_reset_peephole();
        ok = compile_generate_code(root, program);
        if (ok && program->length > start) vm_run_code(program, start, nullptr, false);
    }
    compile_drop(root);
    return ok;
}

} // namespace

// --- Set-up ---

bool compiler_init()
{
    static int32_t state; // 0 not run, 1 ready, -1 the token atoms were out of order
    if (state != 0) return state > 0;
    if (!lexer_init()) {
        state = -1;
        return false;
    }
    symbols_init();
    parser_init();
    double pi = 3.1415927410125732;
    double e = 2.718281828459045;
    int64_t bits;
    std::memcpy(&bits, &pi, sizeof bits);
    declare_constant(atom_intern_name("pi"), TYPE_REAL64, bits);
    std::memcpy(&bits, &e, sizeof bits);
    declare_constant(atom_intern_name("e"), TYPE_REAL64, bits);
    string_class_set_compiler(compile_eval_and_run);
    object_set_load_hook(compile_load);
    parser_include_hook = compile_include;
    state = 1;
    return true;
}

void *compile_take_memory(size_t bytes)
{
    if (!compile_spare.memory || compile_spare.bytes < bytes) return nullptr;
    void *memory = compile_spare.memory;
    compile_spare = {};
    return memory;
}

void compile_set_global_objects(object_header *system_object, object_header *program_object)
{
    compile_system_object = system_object;
    compile_program_object = program_object;
}

// --- Compiles ---

syntax_node *compile_file(const wstring *path, int32_t flags)
{
    // The file is looked up first, so that a name the reader does not find (or one it
    // refuses) is reported as not found at any depth; "nesting too deep" is
    // only ever said of a file that was found.
    byte_buffer *bytes = buffer_new();
    bool loaded = bytes && !wstring_is_empty(path) &&
                  (resource_reader_installed() ? resource_read(wstring_chars(path), bytes, nullptr)
                                               : compile_read_local_file(path, bytes));
    // The text takes two bytes a unit, plus the newline and the zero unit.
    if (loaded && bytes->length > INT32_MAX / 2 - 4) loaded = false;
    // The UTF-16 form goes behind the bytes when their buffer has the room
    // (the local reader makes it), else into memory of its own.
    char16_t *text = nullptr;
    void *own = nullptr;
    if (loaded) {
        size_t n = size_t(bytes->length);
        if (size_t(bytes->capacity) >= compile_text_room(n))
            text = reinterpret_cast<char16_t *>(bytes->data + compile_units_offset(n));
        else
            text = static_cast<char16_t *>(own = compile_text_memory((n + 2) * sizeof(char16_t)));
    }
    if (!text) {
        compile_text_release(bytes, nullptr);
        compile_report("%s(%d) : error: file '%ls' not found", wstring_chars(path));
        return nullptr;
    }
    if (compile_depth >= COMPILE_MAX_INCLUDE_DEPTH) {
        compile_text_release(bytes, own);
        error_message("%s(%d) : error: nesting too deep", parser_file_name(), parser_line());
        lex_state.error_count++;
        return nullptr;
    }
    size_t units = utf8_to_utf16(reinterpret_cast<const char *>(bytes->data), size_t(bytes->length), text);
    text[units] = u'\n';
    text[units + 1] = 0;
    lexer_mark outer = lex_save();
    lex_state.file_name = compile_intern_name(wstring_to_utf8(path));
    lex_state.line = 1;
    syntax_node *root = compile_buffer(text, flags, int32_t(units + 1));
    compile_text_release(bytes, own);
    lex_restore(outer);
    return root;
}

syntax_node *compile_string(const wstring *text, const char *file_name)
{
    lexer_mark outer = lex_save();
    lex_state.file_name = compile_intern_name(file_name);
    lex_state.line = 1;
    syntax_node *root = compile_buffer(wstring_chars(text), COMPILE_SOURCE, wstring_length(text));
    lex_restore(outer);
    return root;
}

syntax_node *compile_buffer(const char16_t *text, int32_t flags, int32_t length)
{
    bool outermost = compile_depth == 0;
    int64_t declarations = outermost ? compile_declaration_count() : 0;
    compile_depth++;
    lex_state.identifier = lex_state.identifier ? wstring_clear(lex_state.identifier) : wstring_new();
    lex_state.string_buffer =
        lex_state.string_buffer ? wstring_clear(lex_state.string_buffer) : wstring_new();
    if (outermost) parser_reset();
    if (flags & COMPILE_RESET_ERRORS) lex_state.error_count = 0;
    scope_record *outer_scope = scope_current();
    if (flags & COMPILE_GLOBAL_SCOPE) scope_push_global();
    if (flags & COMPILE_RESET_GLOBALS) {
        symbols_reset_globals();
        compile_declare_global_objects();
    }

    lex_state.input = text ? text : u"";
    lex_state.end = text && length >= 0 ? text + length : nullptr;
    next_token();
    syntax_node *root = syntax_node_new(NODE_FILE_ROOT, 1);
    root->literal.file_name = lex_state.file_name;
    parse_program(&root->children[NODE_LEFT]);

    // Closing the compile's global scope binds its last forward uses.
    if (flags & COMPILE_GLOBAL_SCOPE)
        while (scope_current() && scope_current() != outer_scope) scope_pop();
    if (lex_state.error_count == 0) compile_check_static_areas();
    if (lex_state.error_count == 0) root->symbol = symbol_file_root();
    if (flags & COMPILE_REPORT_UNRESOLVED) symbols_report_unresolved();
    compile_depth--;

    bool ok = lex_state.error_count == 0;
    if (!outermost) {
        if (!ok) compile_failed_nested.push_back(root);
    } else {
        compile_finish(ok ? nullptr : root, declarations);
    }
    return ok ? root : nullptr;
}

// --- Trees ---

bool compile_tree_is_referenced(const syntax_node *root)
{
    bool referenced = false;
    compile_each_node(root, [&](const syntax_node *n) {
        switch (n->kind) {
            case NODE_METHOD:         // symbols, handler bindings and event lists
            case NODE_DEFINE:         // the class's Init and its self node
            case NODE_INSTANCE:       // members point to the object's self node
            case NODE_PROPERTY_BLOCK: // property handlers
            case NODE_TIMING:         // scheduled blocks point into the code
                referenced = true;
                return false;
            default: return true;
        }
    });
    return referenced;
}

void compile_release_tree(syntax_node *root)
{
    compile_drop(root);
}

void compile_run_fragment(syntax_node *root, byte_buffer *program)
{
    if (!root || !program) {
        compile_release_tree(root);
        return;
    }
    int32_t start = program->length;
    bool keep = compile_tree_is_referenced(root);
    if (compile_check_types(root)) {
        codegen_reset_peephole();
        if (compile_generate_code(root, program) && program->length > start) {
            int32_t end = program->length;
            vm_run_code(program, start, nullptr, false);
            keep = keep || program->length != end;
        }
    }
    if (!keep && program->length > start) vm_code_truncate(program, start);
    compile_release_tree(root);
}

int32_t compile_kept_tree_count()
{
    return compile_kept ? int32_t(compile_kept->size()) : 0;
}

int32_t compile_file_name_count()
{
    return compile_names ? int32_t(compile_names->size()) : 0;
}
