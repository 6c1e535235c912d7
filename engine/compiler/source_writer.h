// The object source writer: an object tree written back as script source
// that recreates it when compiled and run. Each named object becomes an
// `instance` block (children first, then its own property lines with the
// values that differ from the class defaults), lines end with CR LF and
// nest three spaces per level. A `group` with `flatten` set is written in
// flat mode: no blocks below it, only assignments to qualified names.
//
// String values are written as literals the lexer reads back exactly
// (backslash, quote and control characters escaped); names are written
// only when the lexer reads them as one identifier, any other object is
// left out with a "warn: " line. Transient properties are never written.
//
// Packaging writes a publication archive whose start file "start.t" holds
// the definitions of the script classes used, the tree and a fixed
// page-turning document script, with every file the tree names.
//
// Main thread only.
#pragma once
#include "engine/buffer.h"

#include <cstdint>

struct object_header;
struct class_record;
struct archive_context;

// Where the writer gets the system object's folders.
enum : int32_t {
    SOURCE_PATH_DOC = 0,      // system property `path`
    SOURCE_PATH_PERSONAL = 1, // system property `path_personal`
};
// Answers the folder's text, or null when unset.
typedef const char16_t *(*source_path_fn)(int32_t which);
void source_writer_set_path_provider(source_path_fn provider);

// Lines a visual object adds to its own block (its render hooks' source
// form): appended to text, each beginning with prefix.
typedef void (*source_save_hook)(wstring *text, object_header *object, const wstring *prefix);
// The visual-object layer answers the hook of an object, or null.
typedef source_save_hook (*source_save_hook_lookup)(object_header *object);
void source_writer_set_save_hook_lookup(source_save_hook_lookup lookup);

// Appends the object's block at the depth (nothing for no object or an
// unnamed one). flat and group carry flat mode down the tree.
void object_write_source(wstring *text, object_header *object, int32_t depth, bool flat,
                         object_header *group);
// Appends one line per property of cls and its ancestors (root first) that
// differs from its default; indent is the text before each line.
void object_write_properties(wstring *text, object_header *object, class_record *cls, const wstring *indent,
                             bool flat, object_header *group);
// ".name" for the group and each object from it down to the object: a
// shared string, rewritten by every call.
wstring *object_qualified_name(object_header *object, object_header *group);
// Adds every file a `filename` property of the tree names to the archive.
void collect_referenced_files(archive_context *archive, object_header *object);

// `save_from`: writes the object's source to the file as UTF-8, replacing it
// only once the whole text is written. 0, or -1 with a "warn: " line.
int32_t object_save_from(object_header *object, const wstring *file_name);
// `save_as_string_from`: the source in a string the writer keeps and reuses
// when no one else holds it.
wstring *object_save_as_string_from(object_header *object);
// `package_from`: writes the package archive. 0, or -1 with a "warn: " line.
int32_t object_package_from(object_header *object, const wstring *file_name);

// The page-turning document script that packages append after the tree.
extern const char *const source_document_script;

// Installs the writer behind save_from, save_as_string_from and package_from.
void source_writer_install();
