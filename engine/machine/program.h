// The program object and proxies.
//
// The program object is the one instance of the hidden class `program`: the
// start name, working directory, command-line arguments and manifest of the
// running program, its syntax tree and the code buffer every compile of the
// program writes into.
//
// A proxy lends its class's event handlers to other objects: the objects
// added to it, or the object named by `from` and its descendants, within
// the proxy's depth range. Event lookup walks the global list of acting
// proxies kept here. The objects added to a proxy join its children list but
// keep their own parent: they are not part of the proxy's tree, so drawing,
// saving and destroying still reach them through their parents only.
#pragma once
#include "engine/machine/array.h"
#include "engine/buffer.h"
#include "engine/machine/object.h"
#include "engine/ds/pool.h"

#include <cstdint>

struct syntax_node;

constexpr int32_t TYPE_PROGRAM = 25;
constexpr int32_t TYPE_PROXY = 132;

struct program_object {
    object_header header;
    wstring *name;          // the start name
    wstring *path;          // the working directory at start-up
    array_object *args;     // string[]: every command-line argument, index 0 first
    array_object *manifest; // string[]: manifest entries
    syntax_node *tree;      // the program's syntax tree
    byte_buffer *code;      // the program's compiled code
};

struct proxy_object {
    object_header header;
    object_header *from;  // root of the covered subtree; null: the proxy itself
    uint32_t level_start; // covered depths below the root, inclusive
    uint32_t level_end;
};

// --- Program ---

// The program object (null before register_program_class).
program_object *program_instance();
byte_buffer *program_code();
// The program's code buffer; handler code is found in it too.
void program_set_code(byte_buffer *code);
syntax_node *program_tree();
void program_set_tree(syntax_node *tree);
// Fill the properties (start-up).
void program_set_name(const char16_t *text);
void program_set_path(const char16_t *text);
void program_add_argument(const char16_t *text);
void program_add_manifest_entry(const char16_t *text);

// --- Proxies ---

// The proxies that currently act, in the order they joined.
pooled_list proxy_list();
// True when the proxy covers the object: the object is the proxy's root
// (`from`, or the proxy itself without one) or lies below it, through the
// tree or through the objects listed as the root proxy's children, at a
// depth within the range.
bool proxy_covers(const proxy_object *proxy, const object_header *object);
// The methods `add` and `remove` and the setter of `from`: `add` lists the
// object among the proxy's children without changing its parent.
void proxy_add(proxy_object *proxy, object_header *object);
void proxy_remove(proxy_object *proxy, object_header *object);
void proxy_set_from(proxy_object *proxy, object_header *from);

// The hidden class `program` and its one object, named "program".
void register_program_class();
// The class `proxy`.
void register_proxy_class();
