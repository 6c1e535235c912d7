// Script objects and the object tree: the header every object starts with,
// object creation (defaults, array properties, init callbacks, script
// initializers), the tree operations, copying and destruction, and the
// script class `object` (type 14) from which every other class derives.
//
// Every object lives in one tree: at most one parent and an ordered list of
// children. Objects are zero-filled blocks of their class's instance size
// taken from block pools; the class's fields follow the header at the
// offsets its properties give. Main thread only.
#pragma once
#include "engine/buffer.h"
#include "engine/ds/pool.h"

#include <cstddef>
#include <cstdint>

struct class_record;
struct method_descriptor;
struct symbol_record;

struct object_header {
    int32_t type_id;       // the object's type id
    int32_t name;          // name atom; 0 when unnamed
    object_header *parent; // parent in the object tree, or null
    pooled_list children;  // children in drawing and iteration order; null when none
    class_record *cls;     // the class of type_id
};

// A children list may also name objects whose parent is another object (the
// objects added to a proxy). The tree below an object is made of the
// children whose parent it is: walks of the tree (drawing, saving, copying,
// descendants, destroying) follow only those.
inline bool object_tree_child(const object_header *parent, const object_header *child)
{
    return child && child->parent == parent;
}

// --- Creation ---

// A new object of the type: an ARRAY for a type id with dimension bits;
// otherwise the class's instance, zero-filled, with its property defaults
// and array properties, the init callbacks from the most derived level up,
// and for a script-defined class its Init methods from the base-most script
// class down, after which the object joins the instance lists of its
// script class levels and of its nearest built-in ancestor. Null when the
// type has no class, or when memory ran out (for the object, its table or
// a node of its lists: the object made so far is then released).
object_header *object_create(int32_t type_id);

// A zero-filled live object of at least size bytes (and at least the
// header) with the type id and class stored and nothing else done: for
// modules that lay out objects of their own (ARRAY).
object_header *object_allocate(class_record *cls, int32_t type_id, int32_t size);

// Object memory is taken from the system in regions, which objects of one
// block size share and which are kept for reuse once their objects are
// released. The limit caps the bytes all regions may take (0, the default,
// caps nothing): past it creation fails as when the system runs out of
// memory, answering null. The bytes the regions take now.
void object_set_memory_limit(size_t bytes);
size_t object_memory_in_use();

// --- Tree ---

// Appends the child unless it already is a child of the parent, moving it
// from another parent first. Refused (false, nothing changes) when either is
// null, when the parent is the child itself or lies below it, since the
// tree would then close into a loop, and when memory for the list ran out.
bool object_add_child(object_header *parent, object_header *child);
// True when other is the object itself or lies anywhere below it.
bool object_is_descendant(const object_header *object, const object_header *other);
// Takes the object out of its parent's children (if any) and clears its parent.
void object_detach(object_header *object);
// Moves the object under new_parent (null: leaves it without a parent).
// Refused (false, nothing changes) when new_parent is the object or lies
// below it, or when memory for the list ran out.
bool object_set_parent(object_header *object, object_header *new_parent);
// Removes child from the parent's children and clears its parent; false
// (nothing changes) when it is not a child of that parent.
bool object_remove_child(object_header *parent, object_header *child);
// The first child with the name whose base built-in type is base_type, else
// the same search among the children of each ancestor in turn; null if none.
object_header *object_find_named_child_up(object_header *object, int32_t name, int32_t base_type);

// A copy made with object_create (so defaults, init callbacks and script
// initializers run for it) carrying the source's name and property values:
// strings are copied, array properties keep the copy's own arrays, other
// fields (object and variant references too) are copied as they are. With
// deep, every descendant is copied as well, mirrored under the copy; a
// child that is the object itself is reported ("Recursive cloning not
// permitted.") and skipped. Null for no object.
object_header *object_clone_tree(object_header *object, bool deep);

// Runs for each class level of that type id met while copying an object,
// after the level's properties are copied: for classes whose state lives
// outside their properties (the path elements of a shape). A hook is added once.
typedef void (*object_clone_hook)(object_header *source, object_header *copy);
void object_add_clone_hook(int32_t type_id, object_clone_hook hook);

// --- Destruction ---

// Releases the object: it leaves its parent's children and every class
// instance list, stops being the focus or render root, every destroy hook
// runs for it, its children are detached (kept, with no parent), the
// ARRAYs its creation made for its array properties are destroyed (an
// ARRAY releases its own elements), and it is no longer live. Strings and
// variants held in its fields are not released. Its memory is set aside:
// once enough released objects have gathered, the references live objects
// hold to them (object fields, elements of ARRAYs of objects) and the
// script variables of the machine's static areas that name them are
// cleared, and their memory goes back to the pools, so a stale reference
// never names a newer object. While releases are held (below) the memory is
// kept until they are let go. An object that object_create did not make (or
// that is released already) is left alone, and a kept one (object_keep) too.
void object_free(object_header *object);
// Clears the references to every released object now and gives their
// memory back to the pools (object_free does this once per batch). While
// releases are held it does nothing: the memory waits for the outermost
// object_release_held.
void object_release_pending();
// The script `destroy`: the same as object_free.
void object_destroy(object_header *object);
// Destroys every descendant, leaving the object itself.
void object_destroy_children(object_header *object);

// Runs for every object that is about to be released, while it is still
// intact (its parent and class are readable). Subsystems that keep object
// references of their own (event queue, mouse routing, tweens, timers)
// clear them here. Hooks run in the order they were added; adding the same
// hook twice adds it once.
typedef void (*object_destroy_hook)(object_header *object);
void object_add_destroy_hook(object_destroy_hook hook);
// The same for a hook that has work only for objects of one class and of
// the classes derived from it (type_id names a class): it runs for those
// alone, so that destroying other objects does not call it.
void object_add_destroy_hook_for(int32_t type_id, object_destroy_hook hook);
// Drops the hooks added for one class (the class modules add them as they
// register), keeping those for every object: with classes_reset, for tests.
void object_drop_class_destroy_hooks();

// True while the object was made by object_create and not yet released.
bool object_is_live(const object_header *object);
// Whether the address is a block of object memory, live or released (a
// string or other value never is).
bool object_in_object_memory(const void *p);

// Marks a live object to stay for the whole run (the system object, a
// module's shared result): releasing it is refused with the line "warn:
// object 'NAME' of type TYPE cannot be destroyed" and changes nothing, and
// destroying an ancestor's descendants only takes it out of their tree.
void object_keep(object_header *object);
bool object_is_kept(const object_header *object);

// While releases are held, released objects keep their memory (unlinked,
// no longer live) until the outermost object_release_held; then it is set
// aside as object_free does. Every run of script code (the top-level code
// and each block the machine runs) holds releases, and so do the event
// dispatch and other runners of script code, so code still running for a
// destroyed object reads valid memory, and a word of its registers or stack
// that names the object never names a newer one. Holds nest.
void object_hold_releases();
void object_release_held();
// The hold of a run of script code (the top-level code, a block the machine
// runs): while it is the only hold, object_release_unreached may give back,
// between two instructions, the memory of released objects that nothing
// names any more.
void object_hold_releases_for_run();
void object_release_held_by_run();
// Called by the machine after a native returns, when the registers in
// memory, its stack, the static areas and the saved frames are all the
// words of script code that may name an object. Once enough objects were
// released since the last look, and while the only hold is one run's,
// marks the released objects that any such word, any field or element of a
// live object, or a field of a marked one still names (any word whose bits
// fall inside the block counts, whatever its type: nothing is changed), and
// gives the memory of the others back. The marked ones stay as they are,
// readable through the references that name them, until the run is over.
void object_release_unreached();

// --- Elements of ARRAYs made on demand ---

// The key of the slot an ARRAY made an element for (the integer key, or the
// address of the table's own copy of a string key, with text set), kept
// beside the element's block while it stays a child of that array, so that
// releasing the element finds its slot without a search. Noting answers
// false when memory for it ran out (the element then has no key); leaving
// the array (its parent changes or it is released) forgets the key.
bool object_note_element_key(object_header *element, uint64_t key, bool text);
bool object_element_key(const object_header *element, uint64_t *key, bool *text);
void object_forget_element_key(const object_header *element);

// --- Names and class flags ---

// The name's text ("" for an unnamed object), or "(null)" for no object.
const char16_t *object_name_string(const object_header *object);
// The text of type_name of the object's type, or "(null)" for no object;
// valid until the next type_name.
const char16_t *type_name_string(const object_header *object);

bool object_is_visobj(const object_header *object);
bool object_is_visobj_2d(const object_header *object);
bool object_is_visobj_3d(const object_header *object);
bool object_is_camera(const object_header *object);
bool object_is_camera_and_3d(const object_header *object);
// The class's nearest built-in type; TYPE_NONE for no object.
int32_t object_base_type(const object_header *object);

// True when the object's class is the class of type_id or derives from it
// (type_id names a class: an id without array dimensions); false for no
// object. Whether the object is still live is object_is_live's question.
bool object_is_a(const object_header *object, int32_t type_id);
// The object as the record of its class when object_is_a, else null: the
// one checked way from an object (a native's receiver among them) to the
// fields of a class.
template <typename T>
inline T *object_as(object_header *object, int32_t type_id)
{
    return object_is_a(object, type_id) ? reinterpret_cast<T *>(object) : nullptr;
}

// --- Methods run over a tree ---

// For the object and then each descendant in pre-order: the native method
// of that name without parameters and results whose self type is a class
// other than `object`, then every script handler bound to that name in the
// object's own class that takes the object and returns nothing.
void object_invoke_recursive(object_header *object, int32_t method_name);
// True for the registered methods that run the script methods of their own
// name that way (the object class's play and stop).
bool object_method_runs_script_methods(const method_descriptor *method);

// --- Module state ---

// The object that receives the keyboard events, or null.
object_header *object_focus();
void object_set_focus(object_header *object);
// The root from which frames are drawn; null means the system object.
object_header *object_render_root();

// --- Services of later modules ---

// The object source writer: save_from, save_as_string_from and package_from
// call these. Until a writer is installed they do nothing (the string form
// gives an empty string).
struct object_source_writer {
    void (*save)(object_header *object, const wstring *file_name);
    // The source text; a string the writer keeps (the caller takes its own reference).
    wstring *(*save_as_string)(object_header *object);
    void (*package)(object_header *object, const wstring *file_name);
};
void object_set_source_writer(const object_source_writer *writer);

// Compiles script source into an object, for load_to and
// load_as_string_to. Before the call the top-level variable "LOAD_TO" of
// the object's type (load_to, in static area 1) holds the object. The
// compiler installs the hook: it makes that variable the instance target of
// the source's `instance`
// statements, compiles the file (flags 11) or the text (under the name
// "load_as_string_to"), runs the type pass, appends the code to the
// program's code buffer and runs it with the registers saved and restored.
// False when the compile failed. Without a hook both methods do nothing
// beyond setting the variable.
typedef bool (*object_load_hook)(object_header *object, const wstring *source, bool is_text,
                                 symbol_record *load_to);
void object_set_load_hook(object_load_hook hook);

// The script class `object` with the transient property `parent`, its
// methods and the global `focus`.
void register_object_classes();
