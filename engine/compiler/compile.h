// The compile driver: turns a source file or a string into a syntax tree
// under a set of flags, reports the names left unresolved, and wires the
// compiler into the modules that compile at run time (eval, load_to,
// include). The type pass (compile_check_types, typepass.h) and the code
// step (compile_generate_code, codegen.h) are the caller's next two steps.
//
// Every compiler message goes through error_message as
// "%s(%d) : error: ..." or "%s(%d) : warning: ..." with the file name given
// to the compile and the line; errors add one to lex_state.error_count.
// One compiler per process, main thread only.
#pragma once
#include "engine/buffer.h"

#include <cstddef>
#include <cstdint>

struct syntax_node;
struct object_header;
struct symbol_record;

// compile_file flags.
enum : int32_t {
    COMPILE_RESET_ERRORS = 1,      // error count to 0 first
    COMPILE_GLOBAL_SCOPE = 2,      // a global scope (id 0) for this compile, closed at its end
    COMPILE_RESET_GLOBALS = 4,     // new globals; system and program objects declared first
    COMPILE_REPORT_UNRESOLVED = 8, // report and drop every name left unresolved at the end
    COMPILE_START_FILE = 15,       // the start script
    COMPILE_SOURCE = 11,           // source strings and object sources loaded at run time
    COMPILE_INCLUDE = 0,           // `include`: parsed in the including compile's scope
};

// Bound on files included inside each other (a file that includes itself
// would otherwise recurse until the machine stack is gone). Beyond it the
// include reports "%s(%d) : error: nesting too deep".
constexpr int32_t COMPILE_MAX_INCLUDE_DEPTH = 32;

// Sets the compiler up once per process, before any class is registered:
// the token atoms (false when they did not get their fixed codes, i.e. some
// atom was interned first), the symbol pools, the parser's reporter, the
// global constants pi and e, and the run-time compile hooks of the string
// class (eval), the object module (load_to, load_as_string_to) and the
// parser (include). Later calls only answer as the first did.
bool compiler_init();

// Compiles a file, read through the resource reader (engine/library/resource_reader.h;
// without one installed, the path is read here as a local file into memory
// with room for its UTF-16 form). An empty path, or one not found,
// reports "%s(%d) : error: file '%ls' not found" at the position of the
// compile that asked for it and gives null. Otherwise the UTF-8 bytes are
// compiled as text with a newline appended, under the path as file name.
syntax_node *compile_file(const wstring *path, int32_t flags);
// Compiles source text under the file name with flags 11.
syntax_node *compile_string(const wstring *text, const char *file_name);
// Compiles zero-terminated UTF-16 text under the current file name and line
// (the two callers above set them). Gives the file root (kind 9), or null
// when the error count is not 0 at the end. With a length (in units) the
// text ends at text[length] and a 0 unit before that is an error ("NUL
// character in source"); with -1 the first 0 unit ends the text.
syntax_node *compile_buffer(const char16_t *text, int32_t flags, int32_t length = -1);

// Releases a tree that a compile gave: it is freed with its file-root
// symbol unless something outside it still points into it (methods, event
// handlers, class bodies, object bodies and timed blocks), in which case it
// is kept for the life of the program. Null does nothing.
void compile_release_tree(syntax_node *root);
// True when the tree holds a construct that symbols, classes or generated
// code keep pointing into (the reason compile_release_tree keeps a tree).
bool compile_tree_is_referenced(const syntax_node *root);
// Runs a compiled fragment once inside the running program (string eval, a
// host's evaluation request): types it, appends its code to the program's
// code and runs that with the machine saved around it. Unless the fragment
// declared something that points into its code, or the code it ran left
// more code behind it, the code is cut off again. Releases the tree.
void compile_run_fragment(syntax_node *root, byte_buffer *program);

// Memory of at least `bytes` bytes backed by huge pages and already faulted
// in (not zeroed): the block that held a large source compiled before, kept
// once its compile ended. Null when no such block of that size is held. It
// is the caller's, freed with free(); the code generator moves a large
// program's code there.
void *compile_take_memory(size_t bytes);

// The system object and the program object that flag 4 declares as the
// first two variables of static area 1, named by their object names
// ("system" and "program" while an object is missing, which then leaves its
// variable null). The generated code finds the system object at offset 0.
void compile_set_global_objects(object_header *system_object, object_header *program_object);

// Count of trees kept because something points into them, and of distinct
// file names kept (both for tests: repeated compiles must not grow them).
int32_t compile_kept_tree_count();
int32_t compile_file_name_count();
